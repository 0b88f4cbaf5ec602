/*
 * FileTypeConverter.cpp: type texts, the HFS code mapping, the formatters and two text operations.
 */
#include "FileTypeConverter.h"

#include "MacRoman.h"
#include "ModelLog.h"

#include "DiskImg.h"

#include <cctype>
#include <cstdio>
#include <mutex>

using DiskImgLib::DiskImg;

// Translates between the type and aux type an image entry holds, the Mac type and creator codes a
// host file carries, and the texts shown for both. A transfer between volumes runs through the
// host form: codes are derived from the source entry first, then mapped to what the destination's
// type family can hold. The original type values travel along with the codes, so details the codes
// cannot express survive the trip. The formatters check and parse typed hex numbers and
// four-character codes; their only shared state is a beep handler behind a mutex.
const char* const gFileTypeNames[256] = {
    /* 00 */ "NON", "BAD", "PCD", "PTX", "TXT", "PDA", "BIN", "FNT",
    /* 08 */ "FOT", "BA3", "DA3", "WPF", "SOS", "$0D", "$0E", "DIR",
    /* 10 */ "RPD", "RPI", "AFD", "AFM", "AFR", "SCL", "PFS", "$17",
    /* 18 */ "$18", "ADB", "AWP", "ASP", "$1C", "$1D", "$1E", "$1F",
    /* 20 */ "TDM", "IPS", "UPV", "$23", "$24", "$25", "$26", "$27",
    /* 28 */ "$28", "3SD", "8SC", "8OB", "8IC", "8LD", "P8C", "$2F",
    /* 30 */ "$30", "$31", "$32", "$33", "$34", "$35", "$36", "$37",
    /* 38 */ "$38", "$39", "$3A", "$3B", "$3C", "$3D", "$3E", "$3F",
    /* 40 */ "DIC", "OCR", "FTD", "$43", "$44", "$45", "$46", "$47",
    /* 48 */ "$48", "$49", "$4A", "$4B", "$4C", "$4D", "$4E", "$4F",
    /* 50 */ "GWP", "GSS", "GDB", "DRW", "GDP", "HMD", "EDU", "STN",
    /* 58 */ "HLP", "COM", "CFG", "ANM", "MUM", "ENT", "DVU", "FIN",
    /* 60 */ "$60", "$61", "$62", "$63", "$64", "$65", "$66", "$67",
    /* 68 */ "$68", "$69", "$6A", "BIO", "$6C", "TDR", "PRE", "HDV",
    /* 70 */ "$70", "$71", "$72", "$73", "$74", "$75", "$76", "$77",
    /* 78 */ "$78", "$79", "$7A", "$7B", "$7C", "$7D", "$7E", "$7F",
    /* 80 */ "$80", "$81", "$82", "$83", "$84", "$85", "$86", "$87",
    /* 88 */ "$88", "$89", "$8A", "$8B", "$8C", "$8D", "$8E", "$8F",
    /* 90 */ "$90", "$91", "$92", "$93", "$94", "$95", "$96", "$97",
    /* 98 */ "$98", "$99", "$9A", "$9B", "$9C", "$9D", "$9E", "$9F",
    /* A0 */ "WP ", "$A1", "$A2", "$A3", "$A4", "$A5", "$A6", "$A7",
    /* A8 */ "$A8", "$A9", "$AA", "GSB", "TDF", "BDF", "$AE", "$AF",
    /* B0 */ "SRC", "OBJ", "LIB", "S16", "RTL", "EXE", "PIF", "TIF",
    /* B8 */ "NDA", "CDA", "TOL", "DVR", "LDF", "FST", "$BE", "DOC",
    /* C0 */ "PNT", "PIC", "ANI", "PAL", "$C4", "OOG", "SCR", "CDV",
    /* C8 */ "FON", "FND", "ICN", "$CB", "$CC", "$CD", "$CE", "$CF",
    /* D0 */ "$D0", "$D1", "$D2", "$D3", "$D4", "MUS", "INS", "MDI",
    /* D8 */ "SND", "$D9", "$DA", "DBM", "$DC", "DDD", "$DE", "$DF",
    /* E0 */ "LBR", "$E1", "ATK", "$E3", "$E4", "$E5", "$E6", "$E7",
    /* E8 */ "$E8", "$E9", "$EA", "$EB", "$EC", "$ED", "R16", "PAS",
    /* F0 */ "CMD", "$F1", "$F2", "$F3", "$F4", "$F5", "$F6", "$F7",
    /* F8 */ "$F8", "OS ", "INT", "IVR", "BAS", "VAR", "REL", "SYS",
};

namespace {

constexpr uint32_t kCodeBINA = MakeFourCC('B', 'I', 'N', 'A');
constexpr uint32_t kCodeTEXT = MakeFourCC('T', 'E', 'X', 'T');
constexpr uint32_t kCodePS16 = MakeFourCC('P', 'S', '1', '6');
constexpr uint32_t kCodeMIDI = MakeFourCC('M', 'I', 'D', 'I');
constexpr uint32_t kCodeAIFF = MakeFourCC('A', 'I', 'F', 'F');
constexpr uint32_t kCodeAIFC = MakeFourCC('A', 'I', 'F', 'C');
constexpr uint32_t kCodePSYS = MakeFourCC('P', 'S', 'Y', 'S');
constexpr uint32_t kCodePdos = MakeFourCC('p', 'd', 'o', 's');
constexpr uint32_t kCodeDImg = MakeFourCC('d', 'I', 'm', 'g');
constexpr uint32_t kCodeDCpy = MakeFourCC('d', 'C', 'p', 'y');
// 0x70 is the letter p in the highest byte; the type byte and the two aux type bytes are added
// below it.
constexpr uint32_t kCodeLowerP = 0x70000000;

bool IsHexDigit(int ch)
{
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
}

// The caller must have checked the character with IsHexDigit, because anything that is neither a
// decimal digit nor a lower-case letter from a to f is computed as an upper-case one.
int HexValue(int ch)
{
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    if (ch >= 'a' && ch <= 'f')
        return ch - 'a' + 10;
    return ch - 'A' + 10;
}

// Guards gBeep, which can be replaced on one thread while a formatter on another is about to call
// it.
std::mutex gBeepLock;
std::function<void()> gBeep;

/* Number of characters of a UTF-8 text (continuation bytes do not count). */
size_t CountCharacters(const std::string& text)
{
    size_t count = 0;
    for (unsigned char ch : text) {
        // Continuation bytes have the form 10xxxxxx, so a two-byte letter such as C3 A9 counts
        // once, through its lead byte.
        if ((ch & 0xc0) != 0x80)
            count++;
    }
    return count;
}

}  // namespace

std::string FileTypeConverter::stringWithFileType(uint32_t fileType)
{
    // The table has exactly 256 names, so a larger value, such as a four-character HFS code, must
    // be caught before indexing.
    if (fileType > 0xff)
        return "???";
    return gFileTypeNames[fileType];
}

namespace {

/* The type a host file without type information takes on a volume of diskFormat. */
uint32_t PlainFileType(uint32_t diskFormat)
{
    const DiskImgLib::FSFacts* pFS = DiskImgLib::FindFSFacts((DiskImg::FSFormat) diskFormat);
    // A format without an entry in the facts table falls back to type 0x00, which is shown as NON.
    return pFS != nullptr ? pFS->plainFileType : 0x00;
}

}  // namespace

// The family decides how the converters read a type pair: as Apple II type and aux type, or as Mac
// type and creator. An unknown format counts as kNone.
DiskImgLib::TypeFamily FileTypeConverter::typeFamily(uint32_t diskFormat)
{
    const DiskImgLib::FSFacts* pFS = DiskImgLib::FindFSFacts((DiskImg::FSFormat) diskFormat);
    return pFS != nullptr ? pFS->types : DiskImgLib::TypeFamily::kNone;
}

std::string FileTypeConverter::fileSystemText(uint32_t diskFormat)
{
    // Only the file systems whose types the application maps are named.
    if (typeFamily(diskFormat) == DiskImgLib::TypeFamily::kNone)
        return "Unknown";
    return DiskImg::ToString((DiskImg::FSFormat) diskFormat);
}

TypeDictionary FileTypeConverter::convertFileType(uint32_t fileType, uint32_t auxType, uint32_t diskFormat)
{
    TypeDictionary dict;
    dict.fileSystem = fileSystemText(diskFormat);
    // On a Mac-coded volume a type of at most 0xff is a ProDOS type and falls through to the
    // three-letter names. Larger values are real codes, and the aux type then holds the creator.
    if (typeFamily(diskFormat) == DiskImgLib::TypeFamily::kMacCodes && fileType > 0xff) {
        dict.fileTypes = fileTypeForHFSTypeCode(fileType);
        dict.auxTypes = fileTypeForHFSTypeCode(auxType);
        return dict;
    }
    // %04X sets a minimum width, so a full 32-bit value prints as nine characters with the dollar
    // sign and still fits the buffer.
    char aux[16];
    snprintf(aux, sizeof(aux), "$%04X", auxType);
    dict.fileTypes = stringWithFileType(fileType);
    dict.auxTypes = aux;
    return dict;
}

std::string FileTypeConverter::convertAccess(uint32_t access)
{
    // The table order is the display order, from the highest bit down. Bits 0x10 and 0x08 have no
    // letter and do not show. For example, 0xC3 gives dn--wr.
    static const struct {
        uint32_t bit;
        char letter;
    } kBits[] = { { 0x80, 'd' }, { 0x40, 'n' }, { 0x20, 'b' }, { 0x04, 'i' }, { 0x02, 'w' }, { 0x01, 'r' } };
    std::string text;
    for (const auto& b : kBits)
        text += (access & b.bit) != 0 ? b.letter : '-';
    return text;
}

// The special pairs are tested first; everything else is packed behind a p, so type 0x06 with aux
// type 0x2000 becomes 0x70062000. PSYS and PS16 drop the aux type, which is why
// osxFileAttributesToFileSystemFormat also consults the kept exact values.
uint32_t FileTypeConverter::getTypeCodeForFileType(uint32_t fileType, uint32_t auxType)
{
    if (fileType == 0xe0 && auxType == 0x0005)
        return kCodeDImg;
    if (fileType == 0x00 && auxType == 0x0000)
        return kCodeBINA;
    if (fileType == 0x04 && auxType == 0x0000)
        return kCodeTEXT;
    // An aux type whose high byte is 0xdb takes the packed form instead, which keeps it: 0xdb07
    // becomes 0x70b3db07.
    if (fileType == 0xb3 && ((auxType >> 8) & 0xff) != 0xdb)
        return kCodePS16;
    if (fileType == 0xd7 && auxType == 0x0000)
        return kCodeMIDI;
    if (fileType == 0xd8 && auxType == 0x0000)
        return kCodeAIFF;
    if (fileType == 0xd8 && auxType == 0x0001)
        return kCodeAIFC;
    if (fileType == 0xff)
        return kCodePSYS;
    return kCodeLowerP + (fileType & 0xff) * 0x10000 + (auxType & 0xffff);
}

uint32_t FileTypeConverter::getCreatorCodeForFileType(uint32_t fileType, uint32_t auxType)
{
    // Must single out the same pair as getTypeCodeForFileType, because mapHfsTypes recognises dImg
    // only together with dCpy.
    return fileType == 0xe0 && auxType == 0x0005 ? kCodeDCpy : kCodePdos;
}

// The reverse of the two functions above. The general codes such as TEXT are accepted with any
// creator, while the packed and hexadecimal forms count only under pdos. A pair that matches
// nothing becomes type 0x00 with aux type 0x0000.
AppleIIType FileTypeConverter::mapHfsTypes(uint32_t typeCode, uint32_t creatorCode)
{
    if (typeCode == kCodeDImg && creatorCode == kCodeDCpy)
        return { 0xe0, 0x0005 };
    if (typeCode == kCodeBINA)
        return { 0x00, 0x0000 };
    if (typeCode == kCodeTEXT)
        return { 0x04, 0x0000 };
    if (typeCode == kCodeMIDI)
        return { 0xd7, 0x0000 };
    if (typeCode == kCodeAIFF)
        return { 0xd8, 0x0000 };
    if (typeCode == kCodeAIFC)
        return { 0xd8, 0x0001 };
    if (creatorCode == kCodePdos) {
        // PS16 and PSYS must be tested before the packed form below. Otherwise PS16 would be
        // unpacked as type 0x53, the letter S, with aux type 0x3136.
        if (typeCode == kCodePS16)
            return { 0xb3, 0x0000 };
        if (typeCode == kCodePSYS)
            return { 0xff, 0x0000 };
        // Two trailing spaces (0x2020) mark the other notation, in which the first two characters
        // spell the type in hex: 06 followed by two spaces gives type 0x06. Any other ending is
        // read as the packed form, with the type in the second byte and the aux type in the last
        // two.
        if ((typeCode & 0xffff) != 0x2020)
            return { (typeCode >> 16) & 0xff, typeCode & 0xffff };
        const int c0 = (int) (typeCode >> 24), c1 = (int) ((typeCode >> 16) & 0xff);
        if (IsHexDigit(c0) && IsHexDigit(c1))
            return { (uint32_t) (HexValue(c0) * 16 + HexValue(c1)), 0x0000 };
        KVNLog("  Unexpected: pdos + %0x", typeCode);
        return { 0x00, 0x0000 };
    }
    return { 0x00, 0x0000 };
}

HFSCodes FileTypeConverter::hfsCodesForFileType(uint32_t fileType, uint32_t auxType, uint32_t diskFormat)
{
    // An HFS entry holds its codes, except that one with the ProDOS creator shows the ProDOS type
    // they stand for; those go back to the codes the HFS writer stores for them. No codes stay none.
    const bool proDOSTyped = fileType <= 0xff && auxType <= 0xffff && (fileType != 0 || auxType != 0);
    // A zero pair on a Mac-coded volume is returned as zeros, whereas on other volumes it becomes
    // BINA with pdos.
    if (typeFamily(diskFormat) == DiskImgLib::TypeFamily::kMacCodes && !proDOSTyped)
        return { fileType, auxType };
    return { getTypeCodeForFileType(fileType, auxType), getCreatorCodeForFileType(fileType, auxType) };
}

FileAttributes FileTypeConverter::osxFileAttributesFromFileSystemFormat(const FileAttributes& attrs,
                                                                         uint32_t diskFormat)
{
    // The copy keeps the original type and aux type next to the new codes. The way back compares
    // them with the codes to recover the exact values.
    FileAttributes out = attrs;
    HFSCodes codes = hfsCodesForFileType(attrs.fileTypes.value_or(0), attrs.auxTypes.value_or(0), diskFormat);
    out.fileHFSTypeCode = codes.typeCode;
    out.fileHFSCreatorCode = codes.creatorCode;
    return out;
}

// Settles the type in stages: first from the codes, then from the kept exact values where they
// still agree with the codes, and last by what the volume can store for the file's length. The
// later stages override the earlier ones, so their order matters.
FileAttributes FileTypeConverter::osxFileAttributesToFileSystemFormat(const FileAttributes& hostAttrs,
                                                                       uint32_t diskFormat)
{
    FileAttributes out = hostAttrs;
    // A missing code is treated as zero here; noCodes below tells truly absent codes from codes
    // that are present but zero.
    const uint32_t typeCode = hostAttrs.fileHFSTypeCode.value_or(0);
    const uint32_t creatorCode = hostAttrs.fileHFSCreatorCode.value_or(0);
    const DiskImgLib::TypeFamily family = typeFamily(diskFormat);
    AppleIIType mapped;
    if (family == DiskImgLib::TypeFamily::kMacCodes)
        mapped = { typeCode, creatorCode };
    else if (typeCode == 0 && creatorCode == 0 && family == DiskImgLib::TypeFamily::kAppleII)
        mapped = { PlainFileType(diskFormat), 0x0000 };
    else
        mapped = mapHfsTypes(typeCode, creatorCode);
    out.fileTypes = mapped.fileType;
    out.auxTypes = mapped.auxType;
    // 195 is 0xC3, shown as dn--wr; it stands only when the host file brings no access bits of its
    // own.
    out.filePermissions = 195;

    // The codes cannot carry every aux type (PSYS, PS16) or the access bits; the kept exact values can.
    // Without Finder information at all (a sidecar or AppleSingle file with only the ProDOS file
    // information), the kept values are all there is.
    const bool noCodes = !hostAttrs.fileHFSTypeCode && !hostAttrs.fileHFSCreatorCode;
    if (hostAttrs.fileTypes && hostAttrs.auxTypes) {
        // The kept values are trusted only if they still produce the codes on the file. A file
        // with PSYS, pdos and a kept 0xff/0x2000 gets its aux type 0x2000 back, where the codes
        // alone give 0x0000. If the codes were changed since, they no longer match and the mapped
        // type stays.
        HFSCodes exact = hfsCodesForFileType(*hostAttrs.fileTypes, *hostAttrs.auxTypes, diskFormat);
        if ((exact.typeCode == typeCode && exact.creatorCode == creatorCode) ||
            (noCodes && family == DiskImgLib::TypeFamily::kAppleII)) {
            out.fileTypes = *hostAttrs.fileTypes;
            out.auxTypes = *hostAttrs.auxTypes;
        } else if (noCodes && family == DiskImgLib::TypeFamily::kMacCodes) {
            // An HFS volume takes the codes that stand for the ProDOS type.
            out.fileTypes = exact.typeCode;
            out.auxTypes = exact.creatorCode;
        }
    }
    if (hostAttrs.filePermissions)
        out.filePermissions = *hostAttrs.filePermissions;

    // A type that cannot record the file's length (a DOS 3.3 B file over 64 KB) gives way to one
    // that keeps it whole.
    if (family == DiskImgLib::TypeFamily::kAppleII && !hostAttrs.isDirectory.value_or(false)) {
        // An unknown file size counts as zero, and an entry not marked as a folder counts as a
        // file.
        const uint32_t stored = DiskImgLib::FSStoredFileType((DiskImg::FSFormat) diskFormat, *out.fileTypes,
                                                             hostAttrs.fileSize.value_or(0));
        if (stored != *out.fileTypes) {
            out.fileTypes = stored;
            // The aux type belonged to the type just given up, so it is reset along with it.
            out.auxTypes = 0x0000;
        }
    }
    return out;
}

FileAttributes FileTypeConverter::attributesFromFileSystemFormat(const FileAttributes& attrs, uint32_t srcFormat,
                                                                 uint32_t destFormat)
{
    // The inner call must use the source format and the outer one the destination format, since
    // each reads the type pair by its volume's family. For example, TEXT with a foreign creator
    // from a Mac-coded volume arrives on an Apple II volume as 0x04/0x0000.
    return osxFileAttributesToFileSystemFormat(osxFileAttributesFromFileSystemFormat(attrs, srcFormat), destFormat);
}

std::string FileTypeConverter::fileTypeForHFSTypeCode(uint32_t code)
{
    std::string chars;
    // Takes the highest byte first, so 0x54455854 reads as TEXT. The bytes are Mac Roman and are
    // converted so that the text is valid UTF-8.
    for (int shift = 24; shift >= 0; shift -= 8)
        chars += (char) ((code >> shift) & 0xff);
    return "'" + MacRomanToUTF8(chars) + "'";
}

std::optional<std::string> DiskFormatTransformer::transformedValue(const std::optional<uint32_t>& value) const
{
    if (!value)
        return std::nullopt;
    return FileTypeConverter::fileSystemText(*value);
}

/* ---------------------------------------------------------------------------------------------- */

const char* const HexFormatter::kHexDigits = "0123456789abcdefABCDEF";

// Numbers are padded to at least four lower-case digits, so 0x801 shows as 0801. Text passes
// through unchanged, and a value of any other kind gives an empty string.
std::string HexFormatter::stringForObjectValue(const FormatterValue& value) const
{
    if (const uint32_t* num = std::get_if<uint32_t>(&value)) {
        char buf[16];
        snprintf(buf, sizeof(buf), "%04x", *num);
        return buf;
    }
    if (const std::string* text = std::get_if<std::string>(&value))
        return *text;
    return std::string();
}

// Reads the first run of hex digits and ignores what surrounds it, so $2000 gives 0x2000. Without
// any digit there is no value. Past eight digits the leading ones are shifted out of the 32 bits.
std::optional<uint32_t> HexFormatter::numberFromHexString(const std::string& text)
{
    auto [pos, len] = rangeOfCharactersFromSet(text, kHexDigits);
    if (pos == std::string::npos || len == 0)
        return std::nullopt;
    uint32_t value = 0;
    for (size_t i = pos; i < pos + len; i++)
        value = value * 16 + (uint32_t) HexValue(text[i]);
    return value;
}

// On failure the caller's value is left untouched and the error text is emptied. The value pointer
// must not be null, but the error pointer may be.
bool HexFormatter::getObjectValue(std::optional<uint32_t>* pValue, const std::string& text, std::string* pError) const
{
    std::optional<uint32_t> value = numberFromHexString(text);
    if (!value) {
        if (pError != nullptr)
            pError->clear();
        return false;
    }
    *pValue = value;
    return true;
}

bool HexFormatter::isPartialStringValid(const std::string& partial, std::string* pError) const
{
    if (pError != nullptr)
        pError->clear();
    // Four digits are the limit, which keeps typed values within 0xFFFF. Being too long is refused
    // with an empty error text, and because this test comes first, a long text with bad characters
    // gives no message either. An empty text is accepted.
    if (CountCharacters(partial) >= 5)
        return false;
    for (unsigned char ch : partial) {
        if (!IsHexDigit(ch)) {
            if (pError != nullptr)
                *pError = "Must be a hexdecimal value";
            return false;
        }
    }
    return true;
}

std::string MacTypeFormatter::stringForObjectValue(const FormatterValue& value) const
{
    if (const std::string* text = std::get_if<std::string>(&value))
        return *text;
    return std::string();
}

// Accepts any text, so the rules for a code apply only through isPartialStringValid while it is
// being typed.
bool MacTypeFormatter::getObjectValue(std::string* pValue, const std::string& text, std::string* /*pError*/) const
{
    *pValue = text;
    return true;
}

bool MacTypeFormatter::isPartialStringValid(const std::string& partial, std::string* pError) const
{
    if (pError != nullptr)
        pError->clear();
    if (CountCharacters(partial) > 4)
        return false;
    for (unsigned char ch : partial) {
        // The range test comes first, so bytes of multi-byte characters are refused whatever the
        // locale says. Spaces and punctuation are refused too.
        if (ch >= 0x80 || !isalnum(ch)) {
            fprintf(stdout, "MacType/Creator code contains invalid character.\n");
            fflush(stdout);
            std::function<void()> beep;
            {
                std::lock_guard<std::mutex> lock(gBeepLock);
                // The handler is copied under the lock and called after its release; a handler
                // that itself calls SetBeepHandler would otherwise block on the mutex.
                beep = gBeep;
            }
            if (beep)
                beep();
            if (pError != nullptr)
                *pError = "Invalid MacType/Creator code entered";
            return false;
        }
    }
    return true;
}

// Returns the previous handler so that a caller can put it back later. An empty function turns the
// beep off.
std::function<void()> MacTypeFormatter::SetBeepHandler(std::function<void()> beep)
{
    std::lock_guard<std::mutex> lock(gBeepLock);
    std::function<void()> old = std::move(gBeep);
    gBeep = std::move(beep);
    return old;
}

// Gives the start and length of the first unbroken run of characters from the set: $2000 with the
// hex digits gives 1 and 4. With no match the start is npos and the length 0, so callers must test
// before using the start.
std::pair<size_t, size_t> rangeOfCharactersFromSet(const std::string& text, const std::string& set)
{
    size_t start = text.find_first_of(set);
    if (start == std::string::npos)
        return { std::string::npos, 0 };
    size_t end = text.find_first_not_of(set, start);
    if (end == std::string::npos)
        end = text.size();
    return { start, end - start };
}

int postOrderSort(const std::string& text, const std::string& other)
{
    // The comparison is reversed to sort in descending order. A path is greater than its own
    // prefix, so A/B comes before A and a folder's contents precede the folder, as deleting
    // requires.
    int cmp = text.compare(other);
    return cmp < 0 ? 1 : (cmp > 0 ? -1 : 0);
}
