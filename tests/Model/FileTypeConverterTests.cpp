/*
 * Type texts, the HFS code mapping in both directions, the formatters and the text operations.
 */
#include "FileTypeConverter.h"

#include "DiskImg.h"

#include <gtest/gtest.h>

using DiskImgLib::DiskImg;

namespace {

// Held as uint32_t because the case tables keep the format in a field of that type, next to plain
// numbers and HFS codes.
constexpr uint32_t kProDOS = DiskImg::kFormatProDOS;
constexpr uint32_t kDOS33 = DiskImg::kFormatDOS33;
constexpr uint32_t kPascal = DiskImg::kFormatPascal;
constexpr uint32_t kHFS = DiskImg::kFormatMacHFS;

TEST(FileTypeConverter, TypeNames)
{
    struct Case {
        uint32_t type;
        const char* text;
    } cases[] = {
        { 0x00, "NON" }, { 0x04, "TXT" }, { 0x0D, "$0D" }, { 0x0F, "DIR" }, { 0xA0, "WP " }, { 0xB3, "S16" },
        { 0xF9, "OS " }, { 0xFC, "BAS" }, { 0xFF, "SYS" }, { 0x17, "$17" }, { 300, "???" }, { 256, "???" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(FileTypeConverter::stringWithFileType(c.type), c.text) << c.type;
}

TEST(FileTypeConverter, TypeDictionary)
{
    // The text of the type and aux depends on the value as well as the format. On HFS a
    // four-character code is shown in single quotes, while the small value 0x04 on the same format
    // still gives "TXT" and "$0000". A format without a name must not stop the other two texts
    // from being filled in, as the last row shows.
    struct Case {
        uint32_t type, aux, format;
        const char *typeText, *auxText, *fsText;
    } cases[] = {
        { 0x06, 0x2000, kDOS33, "BIN", "$2000", "DOS 3.3" },
        { 0x04, 0x0000, kProDOS, "TXT", "$0000", "ProDOS" },
        { 0xFF, 0xABCD, kPascal, "SYS", "$ABCD", "Pascal" },
        { MakeFourCC('T', 'E', 'X', 'T'), MakeFourCC('t', 't', 'x', 't'), kHFS, "'TEXT'", "'ttxt'", "HFS" },
        { 0x04, 0x0000, kHFS, "TXT", "$0000", "HFS" },
        { 0x06, 0x0000, DiskImg::kFormatCPM, "BIN", "$0000", "Unknown" },
    };
    for (const Case& c : cases) {
        TypeDictionary d = FileTypeConverter::convertFileType(c.type, c.aux, c.format);
        EXPECT_EQ(d.fileTypes, c.typeText);
        EXPECT_EQ(d.auxTypes, c.auxText);
        EXPECT_EQ(d.fileSystem, c.fsText);
    }
}

// A bit that is set shows its letter and a clear bit shows a dash in the same place, so the text
// is six characters long for every value here. Going from 0xC3 to 0xE3 adds 0x20 and turns on b;
// going from 0xE3 to 0xE7 adds 0x04 and turns on i.
TEST(FileTypeConverter, AccessText)
{
    EXPECT_EQ(FileTypeConverter::convertAccess(0xC3), "dn--wr");
    EXPECT_EQ(FileTypeConverter::convertAccess(0xE3), "dnb-wr");
    EXPECT_EQ(FileTypeConverter::convertAccess(0x00), "------");
    EXPECT_EQ(FileTypeConverter::convertAccess(0xE7), "dnbiwr");
}

TEST(FileTypeConverter, AppleIIToHFSCodes)
{
    const uint32_t pdos = MakeFourCC('p', 'd', 'o', 's');
    // The general form packs the letter p (0x70), the type byte and the two aux bytes, high byte
    // first: 0xB3 with 0xDB03 becomes 0x70B3DB03. Some pairs have a code of their own that goes
    // before the packed form, and the aux type can decide it: 0x04 with aux 0 is TEXT, but with
    // aux 1 it is 0x70040001. The last row also changes the creator.
    struct Case {
        uint32_t type, aux, typeCode, creator;
    } cases[] = {
        { 0x00, 0x0000, MakeFourCC('B', 'I', 'N', 'A'), pdos },
        { 0x04, 0x0000, MakeFourCC('T', 'E', 'X', 'T'), pdos },
        { 0x04, 0x0001, 0x70040001, pdos },
        { 0x06, 0x2000, MakeFourCC('p', 0x06, 0x20, 0x00), pdos },
        { 0xB3, 0xDB03, 0x70B3DB03, pdos },
        { 0xB3, 0x0100, MakeFourCC('P', 'S', '1', '6'), pdos },
        { 0xD7, 0x0000, MakeFourCC('M', 'I', 'D', 'I'), pdos },
        { 0xD8, 0x0000, MakeFourCC('A', 'I', 'F', 'F'), pdos },
        { 0xD8, 0x0001, MakeFourCC('A', 'I', 'F', 'C'), pdos },
        { 0xFF, 0x2000, MakeFourCC('P', 'S', 'Y', 'S'), pdos },
        { 0xE0, 0x0005, MakeFourCC('d', 'I', 'm', 'g'), MakeFourCC('d', 'C', 'p', 'y') },
    };
    for (const Case& c : cases) {
        HFSCodes codes = FileTypeConverter::hfsCodesForFileType(c.type, c.aux, kProDOS);
        EXPECT_EQ(codes.typeCode, c.typeCode) << std::hex << c.type << " " << c.aux;
        EXPECT_EQ(codes.creatorCode, c.creator) << std::hex << c.type << " " << c.aux;
    }
    // HFS keeps its codes as they are.
    HFSCodes hfs = FileTypeConverter::hfsCodesForFileType(MakeFourCC('A', 'P', 'P', 'L'), MakeFourCC('t', 't', 'x', 't'), kHFS);
    // The packed form has room for one type byte and two aux bytes, so a full four-character code
    // sent through it would lose data. The format argument is what keeps these two values out of
    // it.
    EXPECT_EQ(hfs.typeCode, MakeFourCC('A', 'P', 'P', 'L'));
    EXPECT_EQ(hfs.creatorCode, MakeFourCC('t', 't', 'x', 't'));
}

TEST(FileTypeConverter, HFSCodesToAppleII)
{
    const uint32_t pdos = MakeFourCC('p', 'd', 'o', 's');
    const uint32_t ttxt = MakeFourCC('t', 't', 'x', 't');
    // The creator decides which rules apply. BINA, TEXT, MIDI and AIFC are recognised here without
    // pdos, while PSYS, the packed p form and two hex digits followed by two spaces need it. Hex
    // digits may be in either case. Codes that match no rule give type 0 and aux 0, the same
    // result as BINA, so a caller can't tell the two apart. PS16 comes back with aux 0 although
    // 0xB3 with aux 0x0100 maps to it, so this direction does not undo the other for every pair.
    struct Case {
        uint32_t typeCode, creator, type, aux;
    } cases[] = {
        { MakeFourCC('B', 'I', 'N', 'A'), ttxt, 0x00, 0x0000 },
        { MakeFourCC('T', 'E', 'X', 'T'), ttxt, 0x04, 0x0000 },
        { MakeFourCC('M', 'I', 'D', 'I'), 0, 0xD7, 0x0000 },
        { MakeFourCC('A', 'I', 'F', 'C'), 0, 0xD8, 0x0001 },
        { MakeFourCC('P', 'S', '1', '6'), pdos, 0xB3, 0x0000 },
        { MakeFourCC('P', 'S', 'Y', 'S'), pdos, 0xFF, 0x0000 },
        { MakeFourCC('p', 0x06, 0x20, 0x00), pdos, 0x06, 0x2000 },
        { MakeFourCC('0', '6', ' ', ' '), pdos, 0x06, 0x0000 },
        { MakeFourCC('f', 'F', ' ', ' '), pdos, 0xFF, 0x0000 },
        { MakeFourCC('x', 'y', ' ', ' '), pdos, 0x00, 0x0000 },  // "Unexpected"
        { MakeFourCC('A', 'P', 'P', 'L'), ttxt, 0x00, 0x0000 },
        { MakeFourCC('P', 'S', 'Y', 'S'), ttxt, 0x00, 0x0000 },  // PSYS only with pdos
        { MakeFourCC('d', 'I', 'm', 'g'), MakeFourCC('d', 'C', 'p', 'y'), 0xE0, 0x0005 },
    };
    for (const Case& c : cases) {
        // The format is not an argument here: the result is an Apple II type pair, and HFS volumes
        // have to be handled before this call.
        AppleIIType t = FileTypeConverter::mapHfsTypes(c.typeCode, c.creator);
        EXPECT_EQ(t.fileType, c.type) << std::hex << c.typeCode;
        EXPECT_EQ(t.auxType, c.aux) << std::hex << c.typeCode;
    }
}

TEST(FileTypeConverter, HostAttributesBothWays)
{
    // Copied out and back in, a BIN file keeps type and aux; the host codes are p, 06, 20, 00 / pdos.
    FileAttributes image;
    image.fileTypes = 0x06;
    image.auxTypes = 0x2000;
    FileAttributes host = FileTypeConverter::osxFileAttributesFromFileSystemFormat(image, kProDOS);
    EXPECT_EQ(*host.fileHFSTypeCode, MakeFourCC('p', 0x06, 0x20, 0x00));
    EXPECT_EQ(*host.fileHFSCreatorCode, MakeFourCC('p', 'd', 'o', 's'));
    // Just the two host codes are carried over, so the type and aux checked below must have been
    // worked out from the codes and not copied from the original image attributes.
    FileAttributes in;
    in.fileHFSTypeCode = host.fileHFSTypeCode;
    in.fileHFSCreatorCode = host.fileHFSCreatorCode;
    FileAttributes back = FileTypeConverter::osxFileAttributesToFileSystemFormat(in, kProDOS);
    EXPECT_EQ(*back.fileTypes, 0x06u);
    EXPECT_EQ(*back.auxTypes, 0x2000u);
    // 195 is 0xC3, shown as "dn--wr" by convertAccess. It is filled in because the incoming
    // attributes hold no permissions.
    EXPECT_EQ(*back.filePermissions, 195u);

    // APPL/ttxt: type 0 on the Apple II volumes, kept as it is on HFS; missing codes count as 0.
    FileAttributes appl;
    appl.fileHFSTypeCode = MakeFourCC('A', 'P', 'P', 'L');
    appl.fileHFSCreatorCode = MakeFourCC('t', 't', 'x', 't');
    for (uint32_t fmt : { kProDOS, kDOS33, kPascal }) {
        FileAttributes a = FileTypeConverter::osxFileAttributesToFileSystemFormat(appl, fmt);
        EXPECT_EQ(*a.fileTypes, 0u);
        EXPECT_EQ(*a.auxTypes, 0u);
    }
    // For HFS the same two result fields hold whole four-character codes instead of a type byte
    // and a 16-bit aux type, so their meaning depends on the format passed in.
    FileAttributes onHFS = FileTypeConverter::osxFileAttributesToFileSystemFormat(appl, kHFS);
    EXPECT_EQ(*onHFS.fileTypes, MakeFourCC('A', 'P', 'P', 'L'));
    EXPECT_EQ(*onHFS.auxTypes, MakeFourCC('t', 't', 'x', 't'));
    // The result must hold a value even when nothing came in, since callers dereference the
    // optional.
    FileAttributes none = FileTypeConverter::osxFileAttributesToFileSystemFormat(FileAttributes(), kProDOS);
    EXPECT_EQ(*none.fileTypes, 0u);
}

TEST(FileTypeConverter, KeptExactInfoWinsWhenItMatchesTheCodes)
{
    // PSYS cannot carry the aux type of a SYS file; the kept exact values can.
    FileAttributes host;
    host.fileHFSTypeCode = MakeFourCC('P', 'S', 'Y', 'S');
    host.fileHFSCreatorCode = MakeFourCC('p', 'd', 'o', 's');
    // These values agree with the codes: 0xFF with aux 0x2000 maps to PSYS and pdos. From the
    // codes alone the aux type would come back as 0.
    host.fileTypes = 0xFF;
    host.auxTypes = 0x2000;
    // Differs from the 195 used when permissions are missing, so the check shows that the given
    // value was kept.
    host.filePermissions = 0x21;
    FileAttributes a = FileTypeConverter::osxFileAttributesToFileSystemFormat(host, kProDOS);
    EXPECT_EQ(*a.fileTypes, 0xFFu);
    EXPECT_EQ(*a.auxTypes, 0x2000u);
    EXPECT_EQ(*a.filePermissions, 0x21u);

    // A type changed by another host tool no longer matches the kept values: the codes win.
    host.fileHFSTypeCode = MakeFourCC('T', 'E', 'X', 'T');
    // The attributes still hold 0xFF and 0x2000, but those map to PSYS and not to TEXT, so type
    // and aux are taken from the codes as 0x04 and 0. The permissions stay, because no code
    // expresses them and so none can contradict them.
    a = FileTypeConverter::osxFileAttributesToFileSystemFormat(host, kProDOS);
    EXPECT_EQ(*a.fileTypes, 0x04u);
    EXPECT_EQ(*a.auxTypes, 0u);
    EXPECT_EQ(*a.filePermissions, 0x21u);
}

TEST(FileTypeConverter, DiskFormatTransformer)
{
    DiskFormatTransformer t;
    EXPECT_EQ(*t.transformedValue(kProDOS), "ProDOS");
    EXPECT_EQ(*t.transformedValue(kHFS), "HFS");
    EXPECT_EQ(*t.transformedValue(99), "Unknown");
    // No value in gives no value out, which differs from an unknown number: that one still gets a
    // text.
    EXPECT_FALSE(t.transformedValue(std::nullopt));
    EXPECT_FALSE(DiskFormatTransformer::allowsReverseTransformation());
}

TEST(Formatters, HexFormatter)
{
    HexFormatter f;
    std::string error;
    EXPECT_EQ(f.stringForObjectValue(uint32_t(0x2a)), "002a");
    EXPECT_EQ(f.stringForObjectValue(std::string("zz")), "zz");
    // The monostate stands for a field without a value, which shows as empty text and not as
    // "0000".
    EXPECT_EQ(f.stringForObjectValue(std::monostate()), "");
    EXPECT_TRUE(f.isPartialStringValid("1f2A", &error));
    // Five digits exceed the limit of four. This refusal leaves the message empty, whereas a wrong
    // character sets one, so a caller must go by the return value and not by the error text.
    EXPECT_FALSE(f.isPartialStringValid("12345", &error));
    EXPECT_EQ(error, "");
    EXPECT_FALSE(f.isPartialStringValid("1g", &error));
    EXPECT_EQ(error, "Must be a hexdecimal value");
    std::optional<uint32_t> value;
    // The parser picks the hex digits out of the surrounding text, so it accepts input that
    // isPartialStringValid would refuse.
    EXPECT_TRUE(f.getObjectValue(&value, "xx2000yy", &error));
    EXPECT_EQ(*value, 0x2000u);
    // Cleared so that the last check can show that neither failed call stored a number.
    value.reset();
    EXPECT_FALSE(f.getObjectValue(&value, "", &error));
    EXPECT_FALSE(f.getObjectValue(&value, "zzz", &error));
    EXPECT_FALSE(value);
}

TEST(Formatters, MacTypeFormatter)
{
    MacTypeFormatter f;
    int beeps = 0;
    // The handler holds a reference to the local counter, so the old one must be put back before
    // this test ends; a later beep would otherwise write to a dead variable.
    auto old = MacTypeFormatter::SetBeepHandler([&beeps]() { beeps++; });
    std::string error;
    EXPECT_TRUE(f.isPartialStringValid("TEXT", &error));
    EXPECT_FALSE(f.isPartialStringValid("TEXTS", &error));
    EXPECT_EQ(error, "");
    EXPECT_EQ(beeps, 0);
    // Capturing starts just before the one call that prints. GoogleTest allows a single stdout
    // capture at a time, and GetCapturedStdout ends it.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(f.isPartialStringValid("TE T", &error));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "MacType/Creator code contains invalid character.\n");
    EXPECT_EQ(error, "Invalid MacType/Creator code entered");
    EXPECT_EQ(beeps, 1);
    std::string value;
    // A code shorter than four characters is accepted and returned as typed, without padding.
    EXPECT_TRUE(f.getObjectValue(&value, "ab", &error));
    EXPECT_EQ(value, "ab");
    MacTypeFormatter::SetBeepHandler(old);
}

TEST(TextOperations, RangeAndPostOrder)
{
    // The pair is a start and a length, not a start and an end: the run "12ab3" begins at index 2
    // and has 5 characters, ending before the q.
    auto r = rangeOfCharactersFromSet("xx12ab3q", "0123456789abcdef");
    EXPECT_EQ(r.first, 2u);
    EXPECT_EQ(r.second, 5u);
    r = rangeOfCharactersFromSet("zz", "0123");
    EXPECT_EQ(r.first, std::string::npos);
    EXPECT_EQ(r.second, 0u);

    // Sorted with the reversed ordering, contents come before the folders that hold them.
    std::vector<std::string> paths = { "A", "A/B", "A/B/C", "B" };
    // The three-way result is turned into a strict "comes before" test. Equal paths give 0 and
    // therefore false, which std::sort requires; a comparator that returned true for equals would
    // be undefined behaviour.
    std::sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) { return postOrderSort(a, b) < 0; });
    EXPECT_EQ(paths, (std::vector<std::string>{ "B", "A/B/C", "A/B", "A" }));
    EXPECT_EQ(postOrderSort("a", "a"), 0);
}

}  // namespace
