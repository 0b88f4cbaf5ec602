/*
 * MakeMimeInfo.cpp: writes the desktop's MIME type file (shared-mime-info XML) for Apple II disk
 * images from the disk-image library's tables, so that the file names exactly the extensions and
 * signatures the library knows. Run by the build: korvane-mime-info OUTPUT.
 */
#include "DiskImg.h"

#include <cstdio>
#include <string>
#include <vector>

using namespace DiskImgLib;

namespace {

// Turns the library's extension, MIME type and outer-wrapper tables into XML, one mime-type
// element at a time. For a plain type, main writes the heading, WriteMagic adds the signature that
// MatchElements has folded into match elements, and the extensions naming that type follow as
// globs. Wrapper types come afterwards and pair the extensions with the wrapper's own. Everything
// goes to a temporary file that takes the output's name only after it has been closed without
// error.
std::string Hex(unsigned value)
{
    char buf[8];
    // Two digits at least, so 5 gives 0x05; MatchElements cuts off the 0x and relies on both
    // digits being there.
    snprintf(buf, sizeof(buf), "0x%02x", value);
    return buf;
}

/* Runs of whole bytes become one string match; masked bytes are byte matches. Nested: all must hold. */
std::vector<std::string> MatchElements(const MimeTypeFacts& mt)
{
    std::vector<std::string> matches;
    for (size_t i = 0; i < mt.signatureLen;) {
        const SignatureByte& first = mt.signature[i];
        // A string match written here has no mask, so a partly masked byte gets an element of its
        // own and ends any run before it.
        if (first.mask != 0xff) {
            matches.push_back("<match type=\"byte\" offset=\"" + std::to_string(first.offset) + "\" value=\"" +
                              Hex(first.value) + "\" mask=\"" + Hex(first.mask) + "\"");
            i++;
            continue;
        }
        std::string value;
        size_t j = i;
        // The run goes on while offsets stay consecutive: full bytes at 0, 1, 2 and 5 give one
        // match at 0 and another at 5. The first byte passes both tests, so j moves on and the
        // outer loop ends.
        while (j < mt.signatureLen && mt.signature[j].mask == 0xff &&
               mt.signature[j].offset == first.offset + (j - i)) {
            const uint8_t c = mt.signature[j].value;
            // Quotes, ampersands and angle brackets would break the XML attribute and a backslash
            // would start an escape, so these are written in hex like unprintable bytes: 0x0a
            // becomes \x0a.
            if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '&' && c != '<' && c != '>')
                value += (char) c;
            else
                value += "\\x" + Hex(c).substr(2);
            j++;
        }
        // The element is left unclosed; WriteMagic decides between /> and >.
        matches.push_back("<match type=\"string\" offset=\"" + std::to_string(first.offset) + "\" value=\"" + value +
                          "\"");
        i = j;
    }
    return matches;
}

void WriteMagic(FILE* fp, const MimeTypeFacts& mt)
{
    const std::vector<std::string> matches = MatchElements(mt);
    // A type with no signature gets no magic element. The closing loop also needs this, as size()
    // - 1 would wrap round at zero.
    if (matches.empty())
        return;
    fprintf(fp, "    <magic priority=\"60\">\n");
    std::string indent = "      ";
    for (size_t i = 0; i < matches.size(); i++) {
        fprintf(fp, "%s%s%s\n", indent.c_str(), matches[i].c_str(), i + 1 == matches.size() ? "/>" : ">");
        indent += "  ";
    }
    // The last match closed itself, so one fewer end tag is due. With two matches the indent
    // stands at 10, shrinks to 8, and less 2 puts the end tag at 6, under the first match.
    for (size_t i = matches.size() - 1; i > 0; i--) {
        indent.resize(indent.size() - 2);
        fprintf(fp, "%s</match>\n", indent.substr(2).c_str());
    }
    fprintf(fp, "    </magic>\n");
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s OUTPUT.xml\n", argv[0]);
        return 2;
    }
    const std::string tmp = std::string(argv[1]) + ".tmp";
    FILE* fp = fopen(tmp.c_str(), "w");
    if (fp == nullptr) {
        perror(tmp.c_str());
        return 1;
    }
    size_t numExts = 0, numTypes = 0, numOuter = 0;
    const ExtensionFacts* pExts = ExtensionTable(&numExts);
    const MimeTypeFacts* pTypes = MimeTypeTable(&numTypes);
    const OuterFacts* pOuter = OuterTable(&numOuter);

    fprintf(fp, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                "<!--\n"
                "  Apple II disk image types, known by their file extensions (and, where the format has one, by the\n"
                "  signature at its start). Written by the build from the disk-image library's tables.\n"
                "-->\n"
                "<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n");
    for (size_t t = 0; t < numTypes; t++) {
        const MimeTypeFacts& mt = pTypes[t];
        fprintf(fp, "  <mime-type type=\"%s\">\n    <comment>%s</comment>\n    <generic-icon name=\"%s\"/>\n"
                    "    <sub-class-of type=\"application/octet-stream\"/>\n",
                mt.type, mt.comment, mt.icon);
        WriteMagic(fp, mt);
        for (size_t e = 0; e < numExts; e++) {
            // The null test must come first, as a std::string cannot be built from a null pointer.
            if (pExts[e].mimeType != nullptr && std::string(pExts[e].mimeType) == mt.type)
                fprintf(fp, "    <glob pattern=\"*.%s\"/>\n", pExts[e].ext);
        }
        fprintf(fp, "  </mime-type>\n");
    }
    for (size_t o = 0; o < numOuter; o++) {
        const OuterFacts& of = pOuter[o];
        if (of.mimeType == nullptr)
            continue;
        fprintf(fp, "  <mime-type type=\"%s\">\n    <comment>%s</comment>\n    <generic-icon name=\"media-floppy\"/>\n"
                    "    <sub-class-of type=\"%s\"/>\n",
                of.mimeType, of.mimeComment, of.mimeParent);
        // An extension po inside a wrapper gz would give *.po.gz; extensions without a MIME type
        // are left out.
        for (size_t e = 0; e < numExts; e++) {
            if (pExts[e].mimeType != nullptr)
                fprintf(fp, "    <glob pattern=\"*.%s.%s\"/>\n", pExts[e].ext, of.ext);
        }
        fprintf(fp, "  </mime-type>\n");
    }
    fprintf(fp, "</mime-info>\n");
    // Closing writes out the last buffered bytes, so the rename waits for it to succeed; on
    // failure an earlier output file is not replaced by a partial one.
    if (fclose(fp) != 0 || rename(tmp.c_str(), argv[1]) != 0) {
        perror(argv[1]);
        remove(tmp.c_str());
        return 1;
    }
    return 0;
}
