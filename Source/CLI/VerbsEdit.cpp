/*
 * VerbsEdit.cpp: mkdir, settype, setaccess and rename-volume.
 */
#include "VerbsEdit.h"

#include "FileTypeConverter.h"
#include "MacRoman.h"
#include "TransferRunner.h"

#include <cctype>
#include <ctime>

using namespace DiskImgLib;

namespace korvane {

namespace {

/* Hex digits with an optional "$" or "0x" in front; false when anything else is there. */
bool ParseHex(const std::string& text, uint64_t max, uint32_t* pValue, bool* pHadPrefix = nullptr)
{
    // Works on a copy, so the prefix can be cut off and one loop can read all the accepted forms.
    // A lone "$" leaves no digits and is refused, and a lone "0x" fails at the "x".
    std::string digits = text;
    bool prefix = false;
    if (!digits.empty() && digits[0] == '$') {
        digits.erase(0, 1);
        prefix = true;
    } else if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        digits.erase(0, 2);
        prefix = true;
    }
    if (pHadPrefix != nullptr)
        *pHadPrefix = prefix;
    // Eight digits fill 32 bits, so the 64-bit sum below cannot overflow before it is compared
    // with max.
    if (digits.empty() || digits.size() > 8)
        return false;
    uint64_t value = 0;
    for (char ch : digits) {
        if (!isxdigit((unsigned char) ch))
            return false;
        // Each digit shifts the earlier ones up by four bits: "C3" gives 12, then 12 * 16 + 3 =
        // 195. The casts to unsigned char are needed because the ctype functions are undefined for
        // negative values.
        value = value * 16 + (uint64_t) (isdigit((unsigned char) ch) ? ch - '0' : tolower((unsigned char) ch) - 'a' + 10);
    }
    if (value > max)
        return false;
    *pValue = (uint32_t) value;
    return true;
}

/* Four characters as a four-character code (Mac OS Roman). */
bool ParseFourCC(const std::string& text, uint32_t* pCode)
{
    // The length is tested after the conversion, so an accented letter that takes two bytes in
    // UTF-8 counts as one character of the code.
    bool exact = true;
    const std::string bytes = UTF8ToMacRoman(text, &exact);
    if (!exact || bytes.size() != 4)
        return false;
    *pCode = MakeFourCC(bytes[0], bytes[1], bytes[2], bytes[3]);
    return true;
}

// Lets the parsers tell text that must be hex from text that could also be a name or a code. It
// follows the same prefix rules as ParseHex but does not check the digits after it.
bool HasHexPrefix(const std::string& text)
{
    return (!text.empty() && text[0] == '$') || (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'));
}

/* Looks the entry up for a change of its type or access; writes the error line when it cannot. */
bool EntryAttributes(KVNDocument& doc, const std::string& image, const std::string& path, FileAttributes* pAttrs,
                     int* pExit)
{
    std::optional<KVNError> error;
    std::optional<FileAttributes> attrs = doc.attributesOfItemAtPath(CleanImagePath(path), &error);
    // A path such as "/" cleans to nothing and would mean the volume itself, so it is reported as
    // not found, like a missing entry.
    if (!attrs || CleanImagePath(path).empty()) {
        *pExit = Fail(image, path + ": " + DIStrError(kDIErrFileNotFound));
        return false;
    }
    *pAttrs = *attrs;
    return true;
}

// The last step of settype and setaccess. The change is flushed only when the document accepted
// it, and the error line shows the path as the user typed it.
int Apply(KVNDocument& doc, const std::string& image, const std::string& path, const FileAttributes& attrs)
{
    std::optional<KVNError> error;
    if (!doc.setAttributes(attrs, CleanImagePath(path), &error))
        return Fail(image, path + ": " + (error ? error->localizedFailureReason() : std::string("refused")));
    return FlushDocument(doc, image);
}

/* ---------------------------------------------------------------------------------------------- */

int RunMkdir(const std::string& image, const std::string& rawPath)
{
    // OpenDocument stores a status only when it fails, and has then already written the error
    // line, so the verbs simply return it.
    int status = kExitOK;
    std::shared_ptr<KVNDocument> doc = OpenDocument(image, true, &status);
    if (!doc)
        return status;
    const std::string path = CleanImagePath(rawPath);
    if (path.empty())
        return Fail(image, "no folder name given");
    if (doc->fileExistsAtPath(path))
        return Fail(image, path + ": already exists");
    // Splits at the last slash: "A/B/C" has parent "A/B" and name "C". A path without a slash has
    // an empty parent, which stands for the top of the volume.
    const size_t slash = path.rfind('/');
    const std::string parent = slash == std::string::npos ? std::string() : path.substr(0, slash);
    if (!doc->isHierarchical(parent))
        return Fail(image, "this volume has no folders");
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // Parent folders are not created along the way; a missing one ends the verb. The top level
    // needs no such check.
    if (!parent.empty() && !doc->isDirectory(parent))
        return Fail(image, parent + ": no such folder in the image");
    // The name is checked against the parent because the document's rules are asked for by
    // location.
    if (!doc->validateFileName(name, parent))
        return Fail(image, name + ": not a valid folder name on this volume");
    FileAttributes attrs;
    attrs.fileCreationDate = attrs.fileModificationDate = (int64_t) time(nullptr);
    // Cleared first so that an error found after the call below belongs to that call and not to an
    // earlier check.
    doc->clearLastError();
    if (!doc->createDirectoryAtPath(path, &attrs))
        return Fail(image, path + ": cannot create the folder: " +
                               (doc->lastError() ? doc->lastError()->localizedFailureReason() : std::string("refused")));
    return FlushDocument(*doc, image);
}

int RunSetType(const std::string& image, const std::string& path, const std::string& typeText,
               const std::string& auxText)
{
    int status = kExitOK;
    std::shared_ptr<KVNDocument> doc = OpenDocument(image, true, &status);
    if (!doc)
        return status;
    // The format is looked up at the entry's path, not once for the image, and it decides how both
    // texts are read. That is why the image must be open before the arguments can be parsed.
    const bool hfs = doc->diskFormatAtPath(CleanImagePath(path)) == DiskImg::kFormatMacHFS;
    uint32_t type = 0, aux = 0;
    if (!ParseFileType(typeText, hfs, &type))
        return UsageError(typeText + ": not a file type (hex such as 06 or $06, or a name such as BIN" +
                          std::string(hfs ? ", or a four-character code)" : ")"));
    if (!ParseAuxType(auxText, hfs, &aux))
        return UsageError(auxText + ": not an aux type (hex up to FFFF" +
                          std::string(hfs ? ", or a four-character code)" : ")"));
    // Starts from the entry's current attributes, so that the fields this verb does not set are
    // handed back as they were.
    FileAttributes attrs;
    if (!EntryAttributes(*doc, image, path, &attrs, &status))
        return status;
    // Folders are refused before anything is changed. RunSetAccess has no such test and takes
    // folders too.
    if (doc->isDirectory(CleanImagePath(path)))
        return Fail(image, path + ": is a folder; folders keep their type");
    attrs.fileTypes = type;
    attrs.auxTypes = aux;
    return Apply(*doc, image, path, attrs);
}

int RunSetAccess(const std::string& image, const std::string& path, const std::string& accessText)
{
    // Access text means the same on every volume, so it is parsed before the image is opened and a
    // typing error never touches the file.
    uint32_t access = 0;
    if (!ParseAccess(accessText, &access))
        return UsageError(accessText + ": not access bits (letters from dnbiwr, or hex such as C3)");
    int status = kExitOK;
    std::shared_ptr<KVNDocument> doc = OpenDocument(image, true, &status);
    if (!doc)
        return status;
    FileAttributes attrs;
    if (!EntryAttributes(*doc, image, path, &attrs, &status))
        return status;
    attrs.filePermissions = access;
    return Apply(*doc, image, path, attrs);
}

int RunRenameVolume(const std::string& image, const std::string& name)
{
    int status = kExitOK;
    std::shared_ptr<KVNDocument> doc = OpenDocument(image, true, &status);
    if (!doc)
        return status;
    // The volume name is not an entry's attribute, so this goes through its own document call. As
    // in the other verbs, the flush follows only on success.
    std::optional<KVNError> error;
    if (!doc->setVolumeName(name, &error))
        return Fail(image, "cannot name the volume \"" + name + "\": " +
                               (error ? error->localizedFailureReason() : std::string("refused")));
    return FlushDocument(*doc, image);
}

}  // namespace

// Tries a four-character code, then hex, then a name, and the first match wins. On HFS "2000" is
// therefore a code made of four characters, and the number has to be written "$2000".
bool ParseFileType(const std::string& text, bool hfs, uint32_t* pType)
{
    if (hfs && !HasHexPrefix(text) && ParseFourCC(text, pType))
        return true;
    // Outside HFS the limit is one byte: "06" gives 6, but "BAD" is 0xBAD, which is too large, and
    // goes on to the name search.
    if (ParseHex(text, hfs ? 0xffffffffu : 0xffu, pType))
        return true;
    // A prefix promises hex, so "$" followed by bad or too many digits is an error and is not
    // looked up as a name.
    if (HasHexPrefix(text))
        return false;
    // A type name, as the listings show them ("BIN", "TXT", "WP").
    for (uint32_t t = 0; t < 256; t++) {
        std::string name = gFileTypeNames[t];
        // Table entries that begin with "$" are not names that can be typed; such types are given
        // in hex.
        if (name[0] == '$')
            continue;
        // Spaces at the end of a table name are dropped, so a two-letter name matches without
        // them.
        while (!name.empty() && name.back() == ' ')
            name.pop_back();
        // Sizes are compared first, because std::equal here reads as many characters from the text
        // as the name has.
        if (name.size() == text.size() &&
            std::equal(name.begin(), name.end(), text.begin(), [](char a, char b) { return toupper((unsigned char) a) == toupper((unsigned char) b); })) {
            *pType = t;
            return true;
        }
    }
    return false;
}

// Has no name table, so text that is neither a code on HFS nor hex is refused. Outside HFS the
// limit is two bytes: "$2000" is 8192, and "10000" is too large.
bool ParseAuxType(const std::string& text, bool hfs, uint32_t* pAux)
{
    if (hfs && !HasHexPrefix(text) && ParseFourCC(text, pAux))
        return true;
    return ParseHex(text, hfs ? 0xffffffffu : 0xffffu, pAux);
}

bool ParseAccess(const std::string& text, uint32_t* pAccess)
{
    if (text.empty())
        return false;
    // A prefix settles the meaning before the letters are considered: "$DB" is 0xDB.
    if (HasHexPrefix(text))
        return ParseHex(text, 0xff, pAccess);
    // Letters win over plain hex where both could apply: "db" means destroy and backup, 0x80 +
    // 0x20 = 0xA0. Only lower case counts as letters, so "DB" falls through to hex and gives 0xDB.
    if (text.find_first_not_of("dnbiwr-") == std::string::npos) {
        uint32_t access = 0;
        // Bits are combined with or, so order and repeats do not matter: "rw" and "wrw" both give
        // 0x03. Text made only of dashes gives 0, no access bits at all.
        for (char ch : text) {
            switch (ch) {
            case 'd': access |= 0x80; break;
            case 'n': access |= 0x40; break;
            case 'b': access |= 0x20; break;
            case 'i': access |= 0x04; break;
            case 'w': access |= 0x02; break;
            case 'r': access |= 0x01; break;
            default: break;
            }
        }
        *pAccess = access;
        return true;
    }
    return ParseHex(text, 0xff, pAccess);
}

// Each block registers one verb in the same way. Parsing only stores an action in *pAction; the
// verb itself runs when the caller invokes that action.
void AddEditVerbs(CLI::App& app, VerbAction* pAction)
{
    {
        struct Options {
            std::string image, path;
        };
        // CLI11 writes the parsed values into these strings after this function has returned, so
        // they live on the heap and the callback shares their ownership.
        auto opts = std::make_shared<Options>();
        CLI::App* cmd = app.add_subcommand("mkdir", "Create a folder inside an image");
        cmd->add_option("IMAGE", opts->image, "Disk image file")->required();
        cmd->add_option("PATH", opts->path, "The new folder (\"/\"-separated)")->required();
        // The inner lambda takes its own share of opts, so the stored action stays valid even if
        // it outlives the callback.
        cmd->callback([opts, pAction]() { *pAction = [opts]() { return RunMkdir(opts->image, opts->path); }; });
    }
    {
        struct Options {
            std::string image, path, type, aux;
        };
        auto opts = std::make_shared<Options>();
        CLI::App* cmd = app.add_subcommand("settype", "Change a file's type and aux type (hex; four-character codes on HFS)");
        cmd->add_option("IMAGE", opts->image, "Disk image file")->required();
        cmd->add_option("PATH", opts->path, "File inside the image")->required();
        cmd->add_option("TYPE", opts->type, "File type: hex (06, $06) or a name (BIN); HFS: a type code")->required();
        cmd->add_option("AUX", opts->aux, "Aux type: hex ($2000); HFS: a creator code")->required();
        cmd->callback([opts, pAction]() {
            *pAction = [opts]() { return RunSetType(opts->image, opts->path, opts->type, opts->aux); };
        });
    }
    {
        struct Options {
            std::string image, path, access;
        };
        // ACCESS is kept as text here. RunSetAccess parses it later, so a bad value is reported by
        // the verb and not by the command-line parser.
        auto opts = std::make_shared<Options>();
        CLI::App* cmd = app.add_subcommand("setaccess", "Change an entry's access bits (dnbiwr letters or hex)");
        cmd->add_option("IMAGE", opts->image, "Disk image file")->required();
        cmd->add_option("PATH", opts->path, "File or folder inside the image")->required();
        cmd->add_option("ACCESS", opts->access, "Letters from dnbiwr (destroy, rename, backup, invisible, write, read), "
                                               "or hex with $ or 0x")->required();
        cmd->callback([opts, pAction]() {
            *pAction = [opts]() { return RunSetAccess(opts->image, opts->path, opts->access); };
        });
    }
    {
        struct Options {
            std::string image, name;
        };
        auto opts = std::make_shared<Options>();
        CLI::App* cmd = app.add_subcommand("rename-volume", "Give the volume a new name");
        cmd->add_option("IMAGE", opts->image, "Disk image file")->required();
        cmd->add_option("NAME", opts->name, "The new volume name")->required();
        cmd->callback([opts, pAction]() { *pAction = [opts]() { return RunRenameVolume(opts->image, opts->name); }; });
    }
}

}  // namespace korvane
