/*
 * StoredNames.cpp: stored names as path components, tree paths, case folding.
 */
#include "StoredNames.h"

#include <algorithm>
#include <clocale>
#include <cstring>
#include <cwchar>
#include <cwctype>

using namespace DiskImgLib;

namespace {

constexpr char kEscape = '%';
constexpr char kHexDigits[] = "0123456789ABCDEF";

/* HFS cannot hold ":" in a name, so "/" takes its place in a path, as the Mac itself shows it. */
bool SwapsSlashForColon(uint32_t fsFormat)
{
    return fsFormat == DiskImg::kFormatMacHFS;
}

bool NeedsEscape(unsigned char ch)
{
    return ch == (unsigned char) kEscape || ch == '/' || ch < 0x20 || ch == 0x7f;
}

int HexValue(char ch)
{
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    if (ch >= 'A' && ch <= 'F')
        return ch - 'A' + 10;
    if (ch >= 'a' && ch <= 'f')
        return ch - 'a' + 10;
    return -1;
}

/* UTF-8 as code points; a byte that does not start a well-formed sequence stands for itself. */
std::u32string DecodeUTF8(std::string_view text)
{
    std::u32string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const unsigned char lead = (unsigned char) text[i];
        const size_t extra = lead >= 0xf0 ? 3 : lead >= 0xe0 ? 2 : lead >= 0xc0 ? 1 : 0;
        char32_t cp = extra == 0 ? lead : (char32_t) (lead & (0x3f >> extra));
        bool wellFormed = i + extra < text.size();
        for (size_t k = 1; wellFormed && k <= extra; k++) {
            const unsigned char cont = (unsigned char) text[i + k];
            wellFormed = (cont & 0xc0) == 0x80;
            cp = cp << 6 | (cont & 0x3f);
        }
        if (!wellFormed) {
            out += (char32_t) (0xDC00 | lead);  // a lone surrogate marks a raw byte
            i++;
        } else {
            out += cp;
            i += extra + 1;
        }
    }
    return out;
}

void AppendUTF8(std::string& out, char32_t cp)
{
    if (cp >= 0xDC80 && cp <= 0xDCFF) {
        out += (char) (cp & 0xff);  // a raw byte kept by DecodeUTF8
    } else if (cp < 0x80) {
        out += (char) cp;
    } else if (cp < 0x800) {
        out += (char) (0xC0 | (cp >> 6));
        out += (char) (0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += (char) (0xE0 | (cp >> 12));
        out += (char) (0x80 | ((cp >> 6) & 0x3F));
        out += (char) (0x80 | (cp & 0x3F));
    } else {
        out += (char) (0xF0 | (cp >> 18));
        out += (char) (0x80 | ((cp >> 12) & 0x3F));
        out += (char) (0x80 | ((cp >> 6) & 0x3F));
        out += (char) (0x80 | (cp & 0x3F));
    }
}

char32_t Lower(char32_t cp)
{
    if (cp >= 0xDC80 && cp <= 0xDCFF)
        return cp;
    return (char32_t) towlower((wint_t) cp);
}

/* Appends a stored name written by the path rule. */
void AppendPathComponent(std::string* pOut, std::string_view name, uint32_t fsFormat)
{
    std::string& out = *pOut;
    if (SwapsSlashForColon(fsFormat)) {
        const size_t at = out.size();
        out += name;
        std::replace(out.begin() + (long) at, out.end(), '/', ':');
        return;
    }
    // Runs of bytes that stand for themselves go in whole; names rarely hold anything else.
    size_t start = 0;
    for (size_t i = 0; i < name.size(); i++) {
        const auto byte = (unsigned char) name[i];
        if (!NeedsEscape(byte))
            continue;
        out.append(name.data() + start, i - start);
        out += kEscape;
        out += kHexDigits[byte >> 4];
        out += kHexDigits[byte & 0x0f];
        start = i + 1;
    }
    out.append(name.data() + start, name.size() - start);
}

}  // namespace

std::string PathComponentFromName(std::string_view name, uint32_t fsFormat)
{
    std::string out;
    out.reserve(name.size());
    AppendPathComponent(&out, name, fsFormat);
    return out;
}

std::string NameFromPathComponent(std::string_view component, uint32_t fsFormat)
{
    std::string out;
    out.reserve(component.size());
    if (SwapsSlashForColon(fsFormat)) {
        for (char ch : component)
            out += ch == ':' ? '/' : ch;
        return out;
    }
    for (size_t i = 0; i < component.size(); i++) {
        // "%00" stays as it is: no stored name holds a NUL, which would end it.
        if (component[i] == kEscape && i + 2 < component.size() && HexValue(component[i + 1]) >= 0 &&
            HexValue(component[i + 2]) >= 0 && (HexValue(component[i + 1]) | HexValue(component[i + 2])) != 0) {
            out += (char) (HexValue(component[i + 1]) << 4 | HexValue(component[i + 2]));
            i += 2;
        } else {
            out += component[i];
        }
    }
    return out;
}

std::string CanonicalTreePath(std::string_view treePath, uint32_t fsFormat)
{
    std::string out;
    size_t start = 0;
    while (true) {
        const size_t end = treePath.find('/', start);
        const std::string_view comp = treePath.substr(start, end == std::string_view::npos ? end : end - start);
        out += PathComponentFromName(NameFromPathComponent(comp, fsFormat), fsFormat);
        if (end == std::string_view::npos)
            return out;
        out += '/';
        start = end + 1;
    }
}

std::string DisplayName(std::string_view utf8)
{
    std::string out;
    out.reserve(utf8.size());
    for (char ch : utf8) {
        const auto byte = (unsigned char) ch;
        if (byte < 0x20)
            AppendUTF8(out, 0x2400 + byte);
        else if (byte == 0x7f)
            AppendUTF8(out, 0x2421);
        else
            out += ch;
    }
    return out;
}

std::vector<std::string> StoredComponents(const A2File* pFile)
{
    std::vector<std::string> comps;
    const char* path = pFile->GetPathName();
    const std::string raw = path != nullptr ? path : "";
    const char fssep = pFile->GetFssep();
    if (fssep == '\0') {
        comps.push_back(raw);
        return comps;
    }
    size_t start = 0;
    while (true) {
        const size_t pos = raw.find(fssep, start);
        comps.push_back(raw.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
        if (pos == std::string::npos)
            break;
        start = pos + 1;
    }
    return comps;
}

uint32_t VolumeFormat(const DiskFS* pDiskFS)
{
    const DiskImg* pImg = pDiskFS != nullptr ? pDiskFS->GetDiskImg() : nullptr;
    return pImg != nullptr ? (uint32_t) pImg->GetFSFormat() : (uint32_t) DiskImg::kFormatUnknown;
}

std::string TreePathOfEntry(const A2File* pFile)
{
    std::string out;
    AppendTreePathOfEntry(&out, pFile);
    return out;
}

void AppendTreePathOfEntry(std::string* pOut, const A2File* pFile)
{
    // The components as StoredComponents splits them, each written into the one result.
    const uint32_t fsFormat = VolumeFormat(pFile->GetDiskFS());
    const char* path = pFile->GetPathName();
    const std::string_view raw = path != nullptr ? path : "";
    const char fssep = pFile->GetFssep();
    std::string& out = *pOut;
    // A path none of whose components needs a byte written otherwise is the stored path with
    // "/" for the separator, what nearly every entry has.
    const bool swapsSlash = SwapsSlashForColon(fsFormat);
    const bool plain = std::none_of(raw.begin(), raw.end(), [&](char ch) {
        const auto byte = (unsigned char) ch;
        return (fssep == '\0' || ch != fssep) && (swapsSlash ? ch == '/' : NeedsEscape(byte));
    });
    if (plain) {
        const size_t at = out.size();
        out += raw;
        if (fssep != '\0' && fssep != '/')
            std::replace(out.begin() + (long) at, out.end(), fssep, '/');
        return;
    }
    out.reserve(out.size() + raw.size() + 8);
    size_t start = 0;
    while (true) {
        const size_t pos = fssep == '\0' ? std::string_view::npos : raw.find(fssep, start);
        AppendPathComponent(&out, raw.substr(start, pos == std::string_view::npos ? pos : pos - start), fsFormat);
        if (pos == std::string_view::npos)
            break;
        out += '/';
        start = pos + 1;
    }
}

char VolumeSeparator(const DiskFS* pDiskFS)
{
    if (pDiskFS == nullptr)
        return '\0';
    A2File* pFirst = pDiskFS->GetNextFile(nullptr);
    if (pFirst != nullptr)
        return pFirst->GetFssep();
    const uint32_t fmt = VolumeFormat(pDiskFS);
    return fmt == DiskImg::kFormatProDOS || fmt == DiskImg::kFormatMacHFS ? ':' : '\0';
}

bool VolumePathFromTreePath(const std::string& treePath, const DiskFS* pDiskFS, std::string* pOut, char* pFssep)
{
    const uint32_t fsFormat = VolumeFormat(pDiskFS);
    const char fssep = VolumeSeparator(pDiskFS);
    if (pFssep != nullptr)
        *pFssep = fssep;
    pOut->clear();
    size_t start = 0;
    bool first = true;
    while (start <= treePath.size()) {
        size_t end = treePath.find('/', start);
        if (end == std::string::npos)
            end = treePath.size();
        const std::string name = NameFromPathComponent(std::string_view(treePath).substr(start, end - start), fsFormat);
        if (!first) {
            if (fssep == '\0')
                return false;
            *pOut += fssep;
        }
        if (fssep != '\0' && name.find(fssep) != std::string::npos)
            return false;
        *pOut += name;
        first = false;
        start = end + 1;
    }
    return true;
}

std::string FoldCase(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char32_t cp : DecodeUTF8(text))
        AppendUTF8(out, Lower(cp));
    return out;
}

namespace {

/* True when the named locale category orders and folds as plain code points ("C", "POSIX", "C.UTF-8"). */
bool IsCodePointLocale(int category)
{
    const char* name = setlocale(category, nullptr);
    if (name == nullptr)
        return false;
    for (const char* plain : { "C", "POSIX", "C.UTF-8", "C.utf8" }) {
        if (strcmp(name, plain) == 0)
            return true;
    }
    return false;
}

}  // namespace

Collator::Collator() : fCodePointOrder(IsCodePointLocale(LC_COLLATE) && IsCodePointLocale(LC_CTYPE))
{
}

template <typename Char>
bool Collator::WriteQuickKeyAs(std::string_view text, Char* out) const
{
    if (!fCodePointOrder || !std::all_of(text.begin(), text.end(), [](char c) { return (unsigned char) c < 0x80; }))
        return false;
    // These locales lower only A-Z among ASCII letters and transform text into itself.
    for (char c : text)
        *out++ = c >= 'A' && c <= 'Z' ? (Char) (c - 'A' + 'a') : (Char) c;
    return true;
}

bool Collator::WriteQuickKey(std::string_view text, wchar_t* out) const
{
    return WriteQuickKeyAs(text, out);
}

bool Collator::WriteQuickKey(std::string_view text, char* out) const
{
    return WriteQuickKeyAs(text, out);
}

void Collator::AppendKey(std::wstring* pOut, std::string_view text) const
{
    const size_t at = pOut->size();
    pOut->resize(at + text.size());
    if (WriteQuickKey(text, pOut->data() + at))
        return;
    pOut->resize(at);
    const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return (unsigned char) c < 0x80; });
    // The folded text has at most one code point per byte: short ones are folded on the stack.
    wchar_t shortText[128];
    std::wstring longText;
    wchar_t* folded = shortText;
    if (text.size() >= std::size(shortText)) {
        longText.resize(text.size() + 1);
        folded = longText.data();
    }
    size_t len = 0;
    if (ascii) {
        // Plain ASCII, what nearly every path is: each byte is its code point, and only the
        // capital letters have a lower case (which the locale gives).
        for (char c : text)
            folded[len++] = c >= 'A' && c <= 'Z' ? (wchar_t) Lower((char32_t) c) : (wchar_t) c;
    } else {
        for (char32_t cp : DecodeUTF8(text)) {
            const char32_t lower = Lower(cp);
            // A raw byte sorts as itself, as the text ordering always did.
            folded[len++] = (wchar_t) (lower >= 0xDC80 && lower <= 0xDCFF ? (lower & 0xff) : lower);
        }
    }
    folded[len] = L'\0';
    // One transformation into a buffer that is nearly always large enough.
    wchar_t shortKey[512];
    const size_t need = wcsxfrm(shortKey, folded, std::size(shortKey));
    if (need == (size_t) -1) {
        pOut->append(folded, len);
    } else if (need < std::size(shortKey)) {
        pOut->append(shortKey, need);
    } else {
        const size_t at = pOut->size();
        pOut->resize(at + need + 1);
        wcsxfrm(pOut->data() + at, folded, need + 1);
        pOut->resize(at + need);
    }
}

std::wstring CollationKey(std::string_view text)
{
    std::wstring key;
    Collator().AppendKey(&key, text);
    return key;
}
