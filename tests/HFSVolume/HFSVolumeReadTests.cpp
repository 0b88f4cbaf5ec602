/*
 * Recognition, the master directory block, the type and name rules and the block callback.
 */
#include "HFSVolumeTestUtil.h"

#include <cstdlib>

namespace hfsvoltest {
namespace {

// Byte position of the master directory block, which sits in block 2 of the image. The kMdb
// constants below count from its start, so a test adds the two, and the fields are big-endian.
constexpr int kMdbOffset = 2 * kBlk;
constexpr int kMdbCrDate = 0x02;
constexpr int kMdbNmAlBlks = 0x12;
constexpr int kMdbAlBlkSiz = 0x14;
constexpr int kMdbFreeBks = 0x22;
constexpr int kMdbVN = 0x24;

// Runs only the image analysis and opens no DiskFS, so a caller learns what the recognition test
// decided and nothing about whether a catalog can be listed. The expectations here don't stop the
// function: after a failed open it still returns whatever format the image reports.
DiskImg::FSFormat AnalyzedFormat(std::vector<uint8_t>& bytes)
{
    DiskImg img;
    EXPECT_EQ(img.OpenImageFromBufferRO(bytes.data(), (long) bytes.size()), kDIErrNone);
    EXPECT_EQ(img.AnalyzeImage(), kDIErrNone);
    DiskImg::FSFormat format = img.GetFSFormat();
    EXPECT_EQ(img.CloseImage(), kDIErrNone);
    return format;
}

// The volume directory is the first entry of the list and, on a fresh volume, the only one, hence
// the null GetNext at the end. A resource length of -1 stands for no resource fork, as distinct
// from an empty one.
TEST(HFSVolumeRecognition, FormattedVolumeIsFoundAndListed)
{
    std::vector<uint8_t> bytes = MakeFormatted(1600, "Disk One");
    Volume vol;
    ASSERT_EQ(vol.Open(bytes, true), kDIErrNone);
    EXPECT_EQ(vol.Img()->GetFSFormat(), DiskImg::kFormatMacHFS);
    EXPECT_STREQ(vol.FS()->GetVolumeName(), "Disk One");
    EXPECT_STREQ(vol.FS()->GetBareVolumeName(), "Disk One");
    EXPECT_STREQ(vol.FS()->GetVolumeID(), "HFS Disk One");
    EXPECT_EQ(vol.FS()->GetFSNumBlocks(), 1600);
    EXPECT_FALSE(vol.FS()->GetFSDamaged());
    EXPECT_TRUE(vol.FS()->GetReadWriteSupported());

    A2File* pVolDir = vol.FS()->GetNextFile(nullptr);
    ASSERT_NE(pVolDir, nullptr);
    EXPECT_TRUE(pVolDir->IsVolumeDirectory());
    EXPECT_TRUE(pVolDir->IsDirectory());
    EXPECT_STREQ(pVolDir->GetFileName(), "Disk One");
    EXPECT_EQ(pVolDir->GetAccess(), 0xC3u);
    EXPECT_EQ(pVolDir->GetRsrcLength(), -1);
    EXPECT_EQ(pVolDir->GetNext(), nullptr);
}

/* Master directory blocks that must not pass as HFS. */
TEST(HFSVolumeRecognition, BadMasterDirectoryBlocksAreRefused)
{
    // One patch to a good volume: the bytes are laid over the master directory block at the given
    // offset from its start.
    struct Case {
        const char* what;
        int offset;
        std::vector<uint8_t> bytes;
    };
    // Each case breaks one rule. The byte at kMdbVN is the length of the volume name, whose limit
    // is 27, so 0 and 28 fall just outside at either end. An allocation block must be a whole
    // number of 512-byte blocks and not empty: 0x03E8 is 1000, which 512 does not divide.
    const Case cases[] = {
        { "name length 0", kMdbVN, { 0 } },
        { "name length 28", kMdbVN, { 28 } },
        { "allocation block size 1000", kMdbAlBlkSiz, { 0, 0, 0x03, 0xE8 } },
        { "allocation block size 0", kMdbAlBlkSiz, { 0, 0, 0, 0 } },
        { "MFS signature", 0, { 0xD2, 0xD7 } },
    };
    const std::vector<uint8_t> good = MakeFormatted(1600);
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes = good;
        memcpy(bytes.data() + kMdbOffset + c.offset, c.bytes.data(), c.bytes.size());
        EXPECT_NE(AnalyzedFormat(bytes), DiskImg::kFormatMacHFS) << c.what;
    }
    // The control: the same image without a patch passes, so each refusal above comes from its
    // patch and not from the way the image is built.
    std::vector<uint8_t> bytes = good;
    EXPECT_EQ(AnalyzedFormat(bytes), DiskImg::kFormatMacHFS);
}

/* Volumes of sizes no formatter of ours makes still open, down to a 400 KB disk. */
TEST(HFSVolumeRecognition, SmallVolumesOpen)
{
    // 800 blocks of 512 bytes are 400 KB, the smallest size accepted; 799 tests the other side of
    // that limit.
    const struct {
        long blocks;
        bool hfs;
    } cases[] = { { 1500, true }, { 1024, true }, { 800, true }, { 799, false } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.blocks);
        std::vector<uint8_t> bytes = MakeFormatted(1600);
        // The volume keeps its first allocation blocks and ends where the image does.
        const uint16_t keep = (uint16_t) (c.blocks - 4 - 2);
        // Six blocks lie outside the allocation area, four before it and two after, so 1600 blocks
        // give 1594 allocation blocks of one block each. For 1500 blocks keep is 1494 and the free
        // count drops by 1594 - 1494 = 100. This holds because the blocks cut from the end of a
        // freshly formatted volume are all free.
        const uint16_t freeBks = GetShortBE(bytes.data() + kMdbOffset + kMdbFreeBks);
        PutShortBE(bytes.data() + kMdbOffset + kMdbNmAlBlks, keep);
        PutShortBE(bytes.data() + kMdbOffset + kMdbFreeBks, (uint16_t) (freeBks - (1594 - keep)));
        bytes.resize((size_t) c.blocks * kBlk);
        // The alternate is the second last block of the image, so the copy has to wait until the
        // image has its new size and the main block has its new counts; otherwise the two would
        // disagree.
        memcpy(bytes.data() + (c.blocks - 2) * kBlk, bytes.data() + kMdbOffset, kBlk);   // the alternate MDB
        if (!c.hfs) {
            EXPECT_NE(AnalyzedFormat(bytes), DiskImg::kFormatMacHFS);
            continue;
        }
        Volume vol;
        ASSERT_EQ(vol.Open(bytes), kDIErrNone);
        EXPECT_EQ(vol.Img()->GetFSFormat(), DiskImg::kFormatMacHFS);
        EXPECT_FALSE(vol.FS()->GetFSDamaged());
        ASSERT_EQ(AddFile(vol.FS(), "Small", Pattern(5000)), kDIErrNone);
        // Closing and opening again makes the read below come from the image bytes, not from
        // anything the first volume still held in memory.
        vol.Close();
        ASSERT_EQ(vol.Open(bytes, true), kDIErrNone);
        ASSERT_NE(vol.File("Small"), nullptr);
        EXPECT_EQ(ReadFork(vol.File("Small")), Pattern(5000));
        const HFSCheck::Report report = HFSCheck::Check(bytes);
        EXPECT_TRUE(report.ok()) << report.Text();
    }
}

/* A truncated image file whose catalog survived lists, reads what it holds, says so and is read-only. */
TEST(HFSVolumeRecognition, TruncatedImageListsWhatItHolds)
{
    // Late needs 586 blocks for its 300000 bytes, more than the 400 the cut image keeps, so it
    // can't be read whole wherever it was placed. Early is small and written first, so it lies
    // ahead of the cut.
    std::vector<uint8_t> bytes = MakeFormatted(1600);
    {
        Volume vol;
        ASSERT_EQ(vol.Open(bytes), kDIErrNone);
        ASSERT_EQ(AddFile(vol.FS(), "Early", Pattern(3000, 1)), kDIErrNone);
        ASSERT_EQ(AddFile(vol.FS(), "Late", Pattern(300000, 2)), kDIErrNone);
    }
    bytes.resize(400 * kBlk);   // the start of Late's data and everything after it are gone
    Volume vol;
    // Opened for writing, so the refusal of the new file further down comes from the damage found
    // and not from a read-only open.
    ASSERT_EQ(vol.Open(bytes), kDIErrNone);
    EXPECT_EQ(vol.Img()->GetFSFormat(), DiskImg::kFormatMacHFS);
    EXPECT_NE(vol.Notes().find("The image ends before the HFS volume does (400 of 1600 blocks)"), std::string::npos)
        << vol.Notes();
    EXPECT_TRUE(vol.FS()->GetFSDamaged());
    EXPECT_EQ(vol.Paths(), (std::vector<std::string>{ "Early", "Late" }));
    EXPECT_EQ(ReadFork(vol.File("Early")), Pattern(3000, 1));
    // ReadFork hands the read error back through its last argument; the listing still shows Late,
    // and only reading it fails.
    DIError err = kDIErrNone;
    ReadFork(vol.File("Late"), false, &err);
    EXPECT_NE(err, kDIErrNone);
    EXPECT_EQ(AddFile(vol.FS(), "New", Pattern(10)), kDIErrDamagedFilesystem);

    // Cut inside the catalog, it is not taken for HFS.
    bytes.resize(10 * kBlk);
    EXPECT_NE(AnalyzedFormat(bytes), DiskImg::kFormatMacHFS);
}

/* An HFS volume followed by a few bytes that are no whole block (a trailer another tool wrote). */
TEST(HFSVolumeRecognition, BytesAfterTheVolumeAreKept)
{
    // The image is 2880 whole blocks plus 84 bytes. The block count must leave the odd bytes out,
    // and a write through the volume must leave them at the end unchanged.
    std::vector<uint8_t> bytes = MakeFormatted(2880);
    const std::vector<uint8_t> trailer(84, 0xA5);
    bytes.insert(bytes.end(), trailer.begin(), trailer.end());
    {
        Volume vol;
        ASSERT_EQ(vol.Open(bytes), kDIErrNone);
        EXPECT_EQ(vol.Img()->GetFileFormat(), DiskImg::kFileFormatUnadorned);
        EXPECT_EQ(vol.Img()->GetNumBlocks(), 2880);
        ASSERT_EQ(AddFile(vol.FS(), "Kept", Pattern(4000)), kDIErrNone);
    }
    EXPECT_TRUE(std::equal(trailer.begin(), trailer.end(), bytes.end() - 84));
    Volume vol;
    ASSERT_EQ(vol.Open(bytes, true), kDIErrNone);
    EXPECT_EQ(ReadFork(vol.File("Kept")), Pattern(4000));

    // The same length without an HFS volume in it is no disk image.
    std::vector<uint8_t> other(bytes.size(), 0);
    DiskImg img;
    EXPECT_EQ(img.OpenImageFromBufferRO(other.data(), (long) other.size()), kDIErrUnrecognizedImage);
}

// Naming the format by hand does not skip recognition. The override succeeds on a good volume, and
// once the first signature byte is cleared it fails, although the plain analysis before it still
// returns no error.
TEST(HFSVolumeRecognition, OverrideRunsTheTest)
{
    std::vector<uint8_t> bytes = MakeFormatted(1600);
    {
        DiskImg img;
        ASSERT_EQ(img.OpenImageFromBufferRO(bytes.data(), (long) bytes.size()), kDIErrNone);
        ASSERT_EQ(img.AnalyzeImage(), kDIErrNone);
        EXPECT_EQ(img.OverrideFormat(DiskImg::kPhysicalFormatSectors, DiskImg::kFormatMacHFS,
                                     DiskImg::kSectorOrderProDOS),
                  kDIErrNone);
        EXPECT_EQ(img.CloseImage(), kDIErrNone);
    }
    bytes[kMdbOffset] = 0;   // no signature
    DiskImg img;
    ASSERT_EQ(img.OpenImageFromBufferRO(bytes.data(), (long) bytes.size()), kDIErrNone);
    ASSERT_EQ(img.AnalyzeImage(), kDIErrNone);
    EXPECT_EQ(img.OverrideFormat(DiskImg::kPhysicalFormatSectors, DiskImg::kFormatMacHFS,
                                 DiskImg::kSectorOrderProDOS),
              kDIErrFilesystemNotFound);
    EXPECT_EQ(img.CloseImage(), kDIErrNone);
}

TEST(HFSVolumeRecognition, HeaderOnlyReadsTheMasterDirectoryBlockAlone)
{
    std::vector<uint8_t> bytes = MakeFormatted(1600, "Header");
    Volume vol;
    // Opened for writing, so that the kDIErrNotReady below can't be put down to a read-only image.
    // In this mode the name is known but GetHfsVol stays null.
    ASSERT_EQ(vol.Open(bytes, false, DiskFS::kInitModeHeaderOnly), kDIErrNone);
    EXPECT_STREQ(vol.FS()->GetVolumeName(), "Header");
    EXPECT_EQ(vol.FS()->GetFileCount(), 1);
    EXPECT_EQ(vol.FS()->GetHfsVol(), nullptr);
    // Without the library volume nothing can change.
    EXPECT_EQ(Create(vol.FS(), "X"), kDIErrNotReady);
}

/* The volume directory's dates are the MDB's local dates made true host times. */
TEST(HFSVolumeRecognition, VolumeDatesFollowTheLocalZone)
{
    std::vector<uint8_t> bytes = MakeFormatted(1600);
    // Larger than a signed 32-bit number can hold, so the date also has to be handled as unsigned
    // all the way.
    const uint32_t macDate = 3000000000u;
    PutLongBE(bytes.data() + kMdbOffset + kMdbCrDate, macDate);

    // The value is copied because the pointer from getenv may no longer be good once setenv has
    // run. The null check is kept apart from the copy, so that an unset TZ is unset again at the
    // end and not left as an empty string.
    const char* oldTZ = getenv("TZ");
    const std::string savedTZ = oldTZ != nullptr ? oldTZ : "";
    struct Zone {
        const char* tz;
        long offset;   // seconds to add to UTC for local time
    };
    // POSIX zone strings count hours west of UTC, so their sign is the reverse of the offset: EST5
    // is -18000 seconds and JST-9 is +32400. Taking the offset away turns local time into UTC, so
    // under EST5 the expected time is 18000 seconds later than under UTC0.
    for (const Zone& z : { Zone{ "UTC0", 0 }, Zone{ "EST5", -5 * 3600 }, Zone{ "JST-9", 9 * 3600 } }) {
        setenv("TZ", z.tz, 1);
        tzset();
        Volume vol;
        ASSERT_EQ(vol.Open(bytes, true), kDIErrNone);
        EXPECT_EQ(vol.FS()->GetNextFile(nullptr)->GetCreateWhen(),
                  (time_t) ((int64_t) macDate - DiskFSHFS::kMacEpochDelta - z.offset))
            << z.tz;
    }
    // The zone belongs to the whole process, so it must be put back, with tzset to apply it, or
    // later tests would run in the last zone of the loop.
    if (oldTZ != nullptr)
        setenv("TZ", savedTZ.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(HFSVolumeTypes, ProDOSTypesToMacCodes)
{
    struct Case {
        uint32_t fileType, auxType;
        uint32_t macType, macCreator;
    };
    // The general form is the byte 'p' (0x70), the type byte and the two aux bytes under creator
    // pdos: 0x06 with 0x2000 gives 0x70062000. Types 0x00 and 0x04 get BINA and TEXT, but only
    // with aux 0. A type above 0xFF or an aux above 0xFFFF can't be a ProDOS pair, so both values
    // pass through as they are, as in the last two cases.
    const Case cases[] = {
        { 0x00, 0x0000, Code("BINA"), Code("pdos") },
        { 0x04, 0x0000, Code("TEXT"), Code("pdos") },
        { 0x06, 0x2000, 0x70062000, Code("pdos") },
        { 0x04, 0x0001, 0x70040001, Code("pdos") },
        { 0xFF, 0xFFFF, 0x70FFFFFF, Code("pdos") },
        { 0x00, 0x1234, 0x70001234, Code("pdos") },
        { Code("TEXT"), Code("ttxt"), Code("TEXT"), Code("ttxt") },
        { 0x06, 0x10000, 0x00000006, 0x00010000 },
    };
    for (const Case& c : cases) {
        // Four characters and a terminator. The filler shows that the conversion writes all four,
        // and the checks on index 4 that the result still ends as a string.
        char type[5] = "????";
        char creator[5] = "????";
        A2FileHFS::ConvertTypeToHFS(c.fileType, c.auxType, type, creator);
        EXPECT_EQ(GetLongBE((const uint8_t*) type), c.macType) << std::hex << c.fileType << "/" << c.auxType;
        EXPECT_EQ(GetLongBE((const uint8_t*) creator), c.macCreator) << std::hex << c.fileType;
        EXPECT_EQ(type[4], '\0');
        EXPECT_EQ(creator[4], '\0');
    }
}

TEST(HFSVolumeTypes, MacCodesToProDOSTypes)
{
    struct Case {
        uint32_t macType, macCreator;
        uint32_t fileType, auxType;
    };
    // Only creator pdos is decoded; with another creator both codes come back unchanged. Two hex
    // digits in either case followed by two spaces give the type, so "B3  " is 0xB3, and "zz  "
    // falls back to 0. Read in the 'p' form, "p   " would have been type 0x20 with aux 0x2020.
    const Case cases[] = {
        { 0x70062000, Code("pdos"), 0x06, 0x2000 },
        { Code("BINA"), Code("pdos"), 0x00, 0x0000 },
        { Code("TEXT"), Code("pdos"), 0x04, 0x0000 },
        { Code("PSYS"), Code("pdos"), 0xFF, 0x0000 },
        { Code("PS16"), Code("pdos"), 0xB3, 0x0000 },
        { Code("APPL"), Code("pdos"), 0x00, 0x0000 },
        { Code("B3  "), Code("pdos"), 0xB3, 0x0000 },
        { Code("b3  "), Code("pdos"), 0xB3, 0x0000 },
        { Code("zz  "), Code("pdos"), 0x00, 0x0000 },
        { Code("p   "), Code("pdos"), 0x00, 0x0000 },    // two spaces win over the leading 'p'
        { Code("TEXT"), Code("ttxt"), Code("TEXT"), Code("ttxt") },
        { 0, 0, 0, 0 },
    };
    for (const Case& c : cases) {
        // No file system is needed: the two getters work from fType and fCreator alone, set here
        // directly.
        A2FileHFS file(nullptr);
        file.fType = c.macType;
        file.fCreator = c.macCreator;
        EXPECT_EQ(file.GetFileType(), c.fileType) << std::hex << c.macType;
        EXPECT_EQ(file.GetAuxType(), c.auxType) << std::hex << c.macType;
    }
}

TEST(HFSVolumeTypes, AccessFromCatalogFlags)
{
    // 0xC3 is the ProDOS access byte for delete, rename, write and read. Locking leaves read alone
    // (0x01), invisibility adds 0x04, and the unrelated Finder flag 0x0100 in the last case
    // changes nothing.
    EXPECT_EQ(A2FileHFS::AccessFromFlags(0, 0), 0xC3u);
    EXPECT_EQ(A2FileHFS::AccessFromFlags(HFS_ISLOCKED, 0), 0x01u);
    EXPECT_EQ(A2FileHFS::AccessFromFlags(0, HFS_FNDR_ISINVISIBLE), 0xC7u);
    EXPECT_EQ(A2FileHFS::AccessFromFlags(HFS_ISLOCKED, (short) (HFS_FNDR_ISINVISIBLE | 0x0100)), 0x05u);
}

TEST(HFSVolumeNames, NormalizePath)
{
    const std::string forty = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijkl.txt";   // 42 characters
    struct Case {
        const char* path;
        char fssep;
        const char* expected;   // null: refused
    };
    // A name may have 31 characters. A short extension survives the cut, so 27 characters are kept
    // in front of the 4 of ".txt"; the 8 of ".longext" are too many, and that name is simply cut
    // at 31. These strings are named variables because the cases hold bare pointers into them.
    const std::string longExt = forty.substr(0, 27) + ".txt";
    const std::string longNoExt = std::string(40, 'n') + ".longext";   // too long to count as one
    const std::string cutNoExt(31, 'n');
    // The separator becomes a colon, and a colon that is not the separator becomes an underscore,
    // since it can't be part of an HFS name. A separator of '\0' means the path is a single name.
    // Empty components are dropped, and a path with nothing else is refused.
    const Case cases[] = {
        { "DOCS/CHAP1", '/', "DOCS:CHAP1" },
        { "a:b/c", '/', "a_b:c" },
        { "a:b", ':', "a:b" },
        { "a:b", '\0', "a_b" },
        { "/lead//double/", '/', "lead:double" },
        { forty.c_str(), '/', longExt.c_str() },
        { longNoExt.c_str(), '/', cutNoExt.c_str() },
        { "", '/', nullptr },
        { "///", '/', nullptr },
    };
    for (const Case& c : cases) {
        std::string out;
        DIError dierr = DiskFSHFS::DoNormalizePath(c.path, c.fssep, &out);
        if (c.expected == nullptr) {
            EXPECT_EQ(dierr, kDIErrInvalidArg) << c.path;
        } else {
            EXPECT_EQ(dierr, kDIErrNone) << c.path;
            EXPECT_EQ(out, c.expected) << c.path;
        }
    }

    // The buffer contract: too small gives the size needed.
    DiskFSHFS fs;
    // The length goes in as the buffer size and comes out as the size needed: 10 characters and
    // the terminator make 11. The second call passes that same value back with a buffer of exactly
    // that size.
    int len = 0;
    EXPECT_EQ(fs.NormalizePath("DOCS/CHAP1", '/', nullptr, &len), kDIErrWritePastEOF);
    EXPECT_EQ(len, 11);
    char buf[11];
    EXPECT_EQ(fs.NormalizePath("DOCS/CHAP1", '/', buf, &len), kDIErrNone);
    EXPECT_STREQ(buf, "DOCS:CHAP1");
}

TEST(HFSVolumeNames, ValidNamesAndOrder)
{
    // File names may have 1 to 31 bytes and volume names 1 to 27. The colon is refused as the path
    // separator, while bytes above 0x7F, spaces, slashes and dots are accepted.
    EXPECT_TRUE(DiskFSHFS::IsValidFileName("a"));
    EXPECT_TRUE(DiskFSHFS::IsValidFileName(std::string(31, 'x').c_str()));
    EXPECT_TRUE(DiskFSHFS::IsValidFileName("\x8a\xa5 /.."));
    EXPECT_FALSE(DiskFSHFS::IsValidFileName(std::string(32, 'x').c_str()));
    EXPECT_FALSE(DiskFSHFS::IsValidFileName(""));
    EXPECT_FALSE(DiskFSHFS::IsValidFileName("a:b"));
    EXPECT_FALSE(DiskFSHFS::IsValidFileName(nullptr));
    EXPECT_TRUE(DiskFSHFS::IsValidVolumeName(std::string(27, 'v').c_str()));
    EXPECT_FALSE(DiskFSHFS::IsValidVolumeName(std::string(28, 'v').c_str()));
    EXPECT_FALSE(DiskFSHFS::IsValidVolumeName("v:"));
    EXPECT_FALSE(DiskFSHFS::IsValidVolumeName(""));

    struct Case {
        const char* a;
        const char* b;
        int sign;
    };
    // The order goes by a weight for each character, not by byte value: 0x80 is greater than 'Z'
    // as a byte, yet it sorts before it, next to A.
    const Case cases[] = {
        { "abc", "ABC", 0 },
        { "b", "A", 1 },
        { "b", "C", -1 },
        { "ab", "abc", -1 },        // a shorter name sorts first
        { "\x80", "A", 1 },         // A with diaeresis follows A
        { "\x80", "\x8a", 0 },      // upper and lower case share a weight
        { "Z", "\x80", 1 },
        { "a:b", "a:b", 0 },
    };
    for (const Case& c : cases) {
        // Only the sign of the result is compared, reduced to -1, 0 or 1, so the comparison may
        // return any size of number.
        int r = DiskFSHFS::CompareMacFileNames(c.a, c.b);
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
    }
}

TEST(HFSVolumeCallback, MapsOntoImageBlocks)
{
    std::vector<uint8_t> bytes = MakeFormatted(1600);
    Volume vol;
    ASSERT_EQ(vol.Open(bytes, true), kDIErrNone);
    uint8_t buf[kBlk];
    // The callback takes the DiskFS as its context. A size query returns the number of blocks, a
    // read returns 0, a seek returns the block it went to, and failure is -1 for all of them.
    // Blocks count from 0, so 1599 is the last one and 1600 is already out of range.
    EXPECT_EQ(DiskFSHFS::LibHFSCB(vol.FS(), HFS_CB_VOLSIZE, 0, nullptr), 1600);
    EXPECT_EQ(DiskFSHFS::LibHFSCB(vol.FS(), HFS_CB_READ, 2, buf), 0);
    EXPECT_EQ(memcmp(buf, bytes.data() + 2 * kBlk, kBlk), 0);
    EXPECT_EQ(DiskFSHFS::LibHFSCB(vol.FS(), HFS_CB_READ, 1600, buf), -1);
    EXPECT_EQ(DiskFSHFS::LibHFSCB(vol.FS(), HFS_CB_READ, 2, nullptr), -1);
    EXPECT_EQ(DiskFSHFS::LibHFSCB(vol.FS(), HFS_CB_SEEK, 1599, nullptr), 1599);
    EXPECT_EQ(DiskFSHFS::LibHFSCB(vol.FS(), HFS_CB_SEEK, 1600, nullptr), -1);
    // The image is read-only: a write fails, and the bytes stay.
    EXPECT_EQ(DiskFSHFS::LibHFSCB(vol.FS(), HFS_CB_WRITE, 5, buf), -1);
}

}  // namespace
}  // namespace hfsvoltest
