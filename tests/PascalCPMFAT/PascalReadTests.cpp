/* Apple Pascal volumes: recognition, names, dates, kinds, reading, and disks made by other tools. */
#include "PascalTestUtil.h"

#include <gtest/gtest.h>

using namespace DiskImgLib;
using namespace pcf;

namespace {

/* Local midnight of a calendar day. */
time_t LocalDay(int year, int month, int day) {
    // Zeroing the struct leaves hour, minute and second at midnight. tm_year counts from 1900 and
    // tm_mon from 0, so 7 November 1984 goes in as 84, 10, 7.
    struct tm tmbuf = {};
    tmbuf.tm_year = year - 1900;
    tmbuf.tm_mon = month - 1;
    tmbuf.tm_mday = day;
    // With -1, mktime works out itself whether daylight saving applies on that day. A fixed 0
    // could put summer dates an hour away from local midnight.
    tmbuf.tm_isdst = -1;
    return mktime(&tmbuf);
}

/* A Pascal text file as plain text: no header page, indents expanded, lines ending in LF. */
std::vector<uint8_t> TextExportLF(const std::vector<uint8_t>& raw) {
    std::vector<uint8_t> out;
    // The header page is the first two blocks, 1024 bytes. A file no longer than that gives empty
    // text.
    for (size_t i = 1024; i < raw.size(); i++) {
        uint8_t ch = raw[i];
        // 0x10 starts an indent and the byte after it holds the number of spaces plus 32: 0x10
        // 0x24 becomes 4 spaces, and a count byte of 32 or less becomes none. A 0x10 in the last
        // position has no count byte, so it drops through to the last branch and is copied as it
        // is.
        if (ch == 0x10 && i + 1 < raw.size()) {
            out.insert(out.end(), raw[i + 1] > 32 ? raw[i + 1] - 32 : 0, ' ');
            i++;
        } else if (ch == '\r') {
            out.push_back('\n');
        } else if (ch != 0) {
            // Zero bytes are dropped because they are the filler at the end of text pages, not
            // text.
            out.push_back(ch);
        }
    }
    return out;
}

// Both checks run over one table because they share their character rules and differ in length: up
// to 15 characters for a file, up to 7 for a volume. Space and the characters $ = ? , [ # : are
// refused, while ! and ~ pass and 0x7F does not.
TEST(PascalNames, FileAndVolumeNameRules) {
    struct Case {
        const char* name;
        bool validFile;
        bool validVolume;
    } cases[] = {
        { "", false, false },
        { "A", true, true },
        { "hello", true, true },            // lower case is accepted
        { "SEVEN77", true, true },
        { "EIGHT888", true, false },        // 8 characters: too long for a volume
        { "ABCDEFGHIJKLMNO", true, false },  // 15 characters
        { "ABCDEFGHIJKLMNOP", false, false },
        { "MY FILE", false, false },
        { "A$", false, false }, { "A=", false, false }, { "A?", false, false }, { "A,", false, false },
        { "A[", false, false }, { "A#", false, false }, { "A:", false, false },
        { "!~.TEXT", true, true },
        { "A\x7f", false, false },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.validFile, DiskFSPascal::IsValidFileName(c.name)) << c.name;
        EXPECT_EQ(c.validVolume, DiskFSPascal::IsValidVolumeName(c.name)) << c.name;
    }
    // A null name has to come back as invalid instead of being dereferenced.
    EXPECT_FALSE(DiskFSPascal::IsValidFileName(nullptr));
}

// The expected results come from a few steps: drop everything up to the last separator, remove
// characters a name may not hold, turn letters to upper case and cut at 15. If nothing is left the
// name becomes BLANK. For "dir/my file:1" with '/', the part "my file:1" loses its space and colon
// and ends as MYFILE1. The cut takes no account of an extension, so the long name in the table
// loses its ".text".
TEST(PascalNames, NormalizePath) {
    struct Case {
        const char* path;
        char fssep;
        const char* expect;
    } cases[] = {
        { "dir/my file:1", '/', "MYFILE1" },
        { "$$$", '\0', "BLANK" },
        { "", '\0', "BLANK" },
        { "a/b/", '/', "BLANK" },
        { "hello.text", '\0', "HELLO.TEXT" },
        { "a very long file name.text", '\0', "AVERYLONGFILENA" },
        { "dir/sub", '\0', "DIR/SUB" },     // no separator: '/' is an ordinary character
        { "x\x80y\x01z", '\0', "XYZ" },
    };
    for (const Case& c : cases) {
        // 15 characters and the terminator, the longest result there can be.
        char buf[16];
        DiskFSPascal::DoNormalizePath(c.path, c.fssep, buf);
        EXPECT_STREQ(c.expect, buf) << c.path;
    }

    DiskFSPascal fs;
    int len = 0;
    // The length is passed both ways: the buffer size goes in, the size needed comes out. A null
    // buffer with size 0 is the way to ask, and "hello" needs 6 because the terminator counts.
    EXPECT_EQ(kDIErrWritePastEOF, fs.NormalizePath("hello", '\0', nullptr, &len));
    EXPECT_EQ(6, len);
    // Five bytes would hold the letters but not the terminator, so this is the largest buffer that
    // still has to be refused.
    char small[5];
    len = sizeof(small);
    EXPECT_EQ(kDIErrWritePastEOF, fs.NormalizePath("hello", '\0', small, &len));
    EXPECT_EQ(6, len);
    char exact[6];
    len = sizeof(exact);
    EXPECT_EQ(kDIErrNone, fs.NormalizePath("hello", '\0', exact, &len));
    EXPECT_STREQ("HELLO", exact);
    EXPECT_EQ(6, len);
}

// A date word holds the month in bits 0 to 3, the day in bits 4 to 8 and the year in bits 9 to 15.
// 0xA87B splits into month 11, day 7 and year 84. Years below 40 count from 2000 and the others
// from 1900, so 39 is 2039, 40 is 1940 and 105 is 2005.
TEST(PascalDates, PascalToTime) {
    struct Case {
        uint16_t date;
        int year, month, day;    // year 0: no date
    } cases[] = {
        { 0xA87B, 1984, 11, 7 },
        { (uint16_t) (3 | 17 << 4 | 81 << 9), 1981, 3, 17 },
        { (uint16_t) (6 | 1 << 4 | 10 << 9), 2010, 6, 1 },
        { (uint16_t) (1 | 1 << 4 | 39 << 9), 2039, 1, 1 },
        { (uint16_t) (1 | 1 << 4 | 40 << 9), 1940, 1, 1 },
        { (uint16_t) (2 | 2 << 4 | 100 << 9), 2000, 2, 2 },
        { (uint16_t) (2 | 2 << 4 | 105 << 9), 2005, 2, 2 },
        { (uint16_t) (0 | 5 << 4 | 90 << 9), 0, 0, 0 },    // month 0: no date
        { 0, 0, 0, 0 },
    };
    for (const Case& c : cases) {
        // Rows without a date expect 0 directly; passing year 0 to LocalDay would ask mktime for a
        // real day in the distant past.
        time_t expect = c.year == 0 ? 0 : LocalDay(c.year, c.month, c.day);
        EXPECT_EQ(expect, A2FilePascal::ConvertPascalDate(c.date)) << std::hex << c.date;
    }
}

TEST(PascalDates, TimeToPascal) {
    // Zero and the small negative values mean that no time is known, and they become the empty
    // date word instead of a day around 1970.
    EXPECT_EQ(0, A2FilePascal::ConvertPascalDate((time_t) 0));
    EXPECT_EQ(0, A2FilePascal::ConvertPascalDate((time_t) -1));
    EXPECT_EQ(0, A2FilePascal::ConvertPascalDate((time_t) -2));

    // The added hour must vanish, since the word has no room for a time of day.
    uint16_t d2005 = A2FilePascal::ConvertPascalDate(LocalDay(2005, 7, 14) + 3600);
    EXPECT_EQ(7, d2005 & 0x0F);
    EXPECT_EQ(14, (d2005 >> 4) & 0x1F);
    // Writing stores the year modulo 100: 2005 gives 5, not 105, though the reading direction
    // accepts both.
    EXPECT_EQ(5, d2005 >> 9);
    uint16_t d1999 = A2FilePascal::ConvertPascalDate(LocalDay(1999, 12, 31) + 60);
    EXPECT_EQ(99, d1999 >> 9);
    // Round trip through both conversions lands on local midnight of the same day.
    EXPECT_EQ(LocalDay(2005, 7, 14), A2FilePascal::ConvertPascalDate(d2005));
}

// The table is checked in both directions, so a kind must survive the trip to its ProDOS type and
// back. Unknown values fall back differently: an unknown kind reports type 0x00, while an unknown
// ProDOS type becomes a data file.
TEST(PascalKinds, KindsAndProDOSTypes) {
    struct Case {
        uint16_t kind;
        uint32_t prodosType;
    } cases[] = {
        { 0, 0x00 }, { 1, 0x01 }, { 2, 0x02 }, { 3, 0x03 }, { 4, 0xF3 },
        { 5, 0x05 }, { 6, 0xF4 }, { 7, 0x08 }, { 8, 0xF5 },
    };
    DiskFSPascal fs;
    A2FilePascal file(&fs);
    for (const Case& c : cases) {
        // The field is set directly, so the conversion can be tested without an image or a
        // directory entry.
        file.fFileType = c.kind;
        EXPECT_EQ(c.prodosType, file.GetFileType()) << c.kind;
        EXPECT_EQ(c.kind, (uint16_t) A2FilePascal::ConvertFileType(c.prodosType)) << c.kind;
    }
    file.fFileType = 9;
    EXPECT_EQ(0x00u, file.GetFileType());
    file.fFileType = 0x0103;    // the whole word is compared
    EXPECT_EQ(0x00u, file.GetFileType());
    // 0x04 and 0x06 are the ordinary ProDOS text and binary types. Neither has a Pascal kind of
    // its own, so even text files copied from ProDOS arrive as data.
    for (uint32_t other : { 0x04u, 0x06u, 0xFFu, 0x1234u })
        EXPECT_EQ(A2FilePascal::kTypeData, A2FilePascal::ConvertFileType(other)) << other;
}

// The image is built in a known sector order and then opened without being told which. Recognition
// has to find the order by itself, and a file's contents must come back intact through it.
TEST(PascalRecognition, EverySectorOrder) {
    struct Case {
        long blocks;
        DiskImg::SectorOrder order;
    } cases[] = {
        { 280, DiskImg::kSectorOrderProDOS },
        { 280, DiskImg::kSectorOrderDOS },
        { 280, DiskImg::kSectorOrderPhysical },
        { 1600, DiskImg::kSectorOrderProDOS },
        { 1600, DiskImg::kSectorOrderDOS },
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> buf = MakePascalImage(c.blocks, "ORDER", c.order);
        {
            // The inner scope ends the writable volume before the buffer is opened again, so the
            // second pass sees only what really reached the buffer.
            OpenVolume vol;
            ASSERT_EQ(kDIErrNone, vol.Open(buf, false)) << c.order;
            A2File* pFile = nullptr;
            // 700 bytes need two blocks, so sectors mixed up inside the file data would show as
            // well as those in the directory.
            ASSERT_EQ(kDIErrNone, WriteNewFile(vol.fs.get(), "PROBE", 0x04, Pattern(700, 3), &pFile));
        }
        OpenVolume vol;
        ASSERT_EQ(kDIErrNone, vol.Open(buf, true)) << c.order;
        EXPECT_EQ(DiskImg::kFormatPascal, vol.img->GetFSFormat());
        EXPECT_EQ(c.order, vol.img->GetSectorOrder());
        EXPECT_STREQ("ORDER", vol.fs->GetVolumeName());
        std::vector<uint8_t> data;
        A2File* pFile = FindFile(vol.fs.get(), "PROBE");
        ASSERT_NE(nullptr, pFile);
        ASSERT_EQ(kDIErrNone, ReadWhole(pFile, &data));
        EXPECT_EQ(Pattern(700, 3), data);
    }
}

// Each row spoils one byte of a header that is otherwise valid. The image is made afresh for every
// row so that a refusal can be put down to that one byte.
TEST(PascalRecognition, HeaderChecks) {
    struct Case {
        const char* what;
        int offset;
        uint8_t value;
    } cases[] = {
        { "first block not zero", 0x00, 1 },
        { "first block high byte", 0x01, 1 },
        { "kind not zero", 0x04, 2 },
        { "kind high byte", 0x05, 1 },
        { "name length 0", 0x06, 0 },
        { "name length 8", 0x06, 8 },
        { "bad name character", 0x07, ' ' },
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> buf = MakePascalImage(280, "TEST");
        // The header words are little-endian, so offsets 0 and 1 make the first block 1 and 256. A
        // name length of 8 is one more than a volume name may have.
        RawDirEntry(buf, 0)[c.offset] = c.value;
        DiskImg img;
        ASSERT_EQ(kDIErrNone, img.OpenImageFromBufferRO(buf.data(), (long) buf.size()));
        DiskImg::SectorOrder order = DiskImg::kSectorOrderProDOS;
        DiskImg::FSFormat format = DiskImg::kFormatUnknown;
        // TestFS is called directly with the lenient setting, which shows that these checks are
        // not relaxed even there.
        EXPECT_EQ(kDIErrFilesystemNotFound, DiskFSPascal::TestFS(&img, &order, &format, DiskFS::kLeniencyHigh))
            << c.what;
    }
}

TEST(PascalRead, PiecesPastTheEndAndSeeks) {
    std::vector<uint8_t> buf = MakePascalImage(280, "READ");
    const std::vector<uint8_t> content = Pattern(1000, 9);
    {
        OpenVolume vol;
        ASSERT_EQ(kDIErrNone, vol.Open(buf, false));
        ASSERT_EQ(kDIErrNone, WriteNewFile(vol.fs.get(), "DATA", 0x06, content));
    }
    OpenVolume vol;
    ASSERT_EQ(kDIErrNone, vol.Open(buf, true));
    A2File* pFile = FindFile(vol.fs.get(), "DATA");
    ASSERT_NE(nullptr, pFile);
    A2FileDescr* pDescr = nullptr;
    ASSERT_EQ(kDIErrNone, pFile->Open(&pDescr, true, false));

    std::vector<uint8_t> got(1000);
    // No count pointer is passed here, so a read must deliver everything it was asked for or fail.
    ASSERT_EQ(kDIErrNone, pDescr->Read(got.data(), 300, nullptr));
    ASSERT_EQ(kDIErrNone, pDescr->Read(got.data() + 300, 500, nullptr));    // crosses a block
    EXPECT_EQ(800, pDescr->Tell());
    // Position 800 plus 201 is one byte past the end. The read fails as a whole and the position
    // stays at 800, so the caller can try again.
    EXPECT_EQ(kDIErrReadPastEOF, pDescr->Read(got.data() + 800, 201, nullptr));
    EXPECT_EQ(800, pDescr->Tell());
    size_t actual = 0;
    // With a count pointer the same situation is a short read: 500 asked, 200 delivered. At the
    // end of the file this form succeeds with a count of 0.
    ASSERT_EQ(kDIErrNone, pDescr->Read(got.data() + 800, 500, &actual));
    EXPECT_EQ(200u, actual);
    EXPECT_EQ(content, got);
    ASSERT_EQ(kDIErrNone, pDescr->Read(got.data(), 10, &actual));
    EXPECT_EQ(0u, actual);

    // The rows form a sequence, each starting where the one before it ended, so their order
    // matters. Positions 0 to 1000 are allowed, the end itself included. A refused seek leaves the
    // position alone, which is why 1001 from the start still reports 1000.
    struct SeekCase {
        di_off_t offset;
        DIWhence whence;
        DIError expect;
        di_off_t position;    // after the seek
    } seeks[] = {
        { 0, kSeekSet, kDIErrNone, 0 },
        { 1000, kSeekSet, kDIErrNone, 1000 },
        { 1001, kSeekSet, kDIErrInvalidArg, 1000 },
        { -1, kSeekSet, kDIErrInvalidArg, 1000 },
        { 0, kSeekEnd, kDIErrNone, 1000 },
        { -1000, kSeekEnd, kDIErrNone, 0 },
        { -1001, kSeekEnd, kDIErrInvalidArg, 0 },
        { 1, kSeekEnd, kDIErrInvalidArg, 0 },
        { 600, kSeekCur, kDIErrNone, 600 },
        { 400, kSeekCur, kDIErrNone, 1000 },
        { 1, kSeekCur, kDIErrInvalidArg, 1000 },
        { -1001, kSeekCur, kDIErrInvalidArg, 1000 },
    };
    for (const SeekCase& s : seeks) {
        EXPECT_EQ(s.expect, pDescr->Seek(s.offset, s.whence)) << s.offset << " " << s.whence;
        EXPECT_EQ(s.position, pDescr->Tell());
    }
    // Byte 512 is the first one of the second block, where an error in splitting the offset into
    // block and remainder would show.
    ASSERT_EQ(kDIErrNone, pDescr->Seek(512, kSeekSet));
    uint8_t one = 0;
    ASSERT_EQ(kDIErrNone, pDescr->Read(&one, 1, nullptr));
    EXPECT_EQ(content[512], one);

    long block = 0;
    // 1000 bytes take two blocks of 512, or four sectors of 256. The file starts at block 6, so
    // index 1 is block 7 and index 2 is out of range.
    EXPECT_EQ(2, pDescr->GetBlockCount());
    EXPECT_EQ(4, pDescr->GetSectorCount());
    EXPECT_EQ(kDIErrNone, pDescr->GetStorage(1, &block));
    EXPECT_EQ(7, block);
    EXPECT_EQ(kDIErrInvalidIndex, pDescr->GetStorage(2, &block));
    long track = -1, sector = -1;
    EXPECT_EQ(kDIErrNone, pDescr->GetStorage(3, &track, &sector));    // second half of block 7
    EXPECT_EQ(0, track);
    EXPECT_EQ(15, sector);
    EXPECT_EQ(kDIErrInvalidIndex, pDescr->GetStorage(4, &track, &sector));

    // A file has one descriptor at a time. The refused open must leave pDescr untouched, because
    // the next line closes the first descriptor through it.
    EXPECT_EQ(kDIErrImageAlreadyOpen, pFile->Open(&pDescr, true, false));
    EXPECT_EQ(kDIErrNone, pDescr->Close());
    // The last argument asks for the resource fork, which Pascal files lack. The failure must not
    // leave the file marked as open.
    EXPECT_EQ(kDIErrForkNotFound, pFile->Open(&pDescr, true, true));
    EXPECT_FALSE(pFile->IsFileOpen());
}

TEST(PascalRead, EntryFieldsAsReported) {
    std::vector<uint8_t> buf = MakePascalImage(280, "FIELDS");
    // 3 blocks with 10 bytes in the last: 2 * 512 + 10.
    PutRawEntry(buf, 1, 6, 9, A2FilePascal::kTypeCode, "PROG.CODE", 10, 0xA87B);
    // The next-block field is exclusive: 9 and 10 describe the single block 9. A full last block
    // is stored as 512, giving a length of 512.
    PutRawEntry(buf, 2, 9, 10, A2FilePascal::kTypeFoto, "PIC.FOTO", 512, 0);
    // The freshly formatted header still says zero files; without this count the two entries would
    // not be read.
    SetRawFileCount(buf, 2);
    OpenVolume vol;
    ASSERT_EQ(kDIErrNone, vol.Open(buf, true));
    EXPECT_FALSE(vol.fs->GetFSDamaged());
    ASSERT_EQ((std::vector<std::string>{ "PROG.CODE", "PIC.FOTO" }), FileNames(vol.fs.get()));
    A2File* pCode = FindFile(vol.fs.get(), "PROG.CODE");
    EXPECT_EQ(1034, pCode->GetDataLength());
    EXPECT_EQ(1034, pCode->GetDataSparseLength());
    // A length of -1 means there is no resource fork, as opposed to an empty one.
    EXPECT_EQ(-1, pCode->GetRsrcLength());
    EXPECT_EQ(-1, pCode->GetRsrcSparseLength());
    EXPECT_EQ(0x02u, pCode->GetFileType());
    // The entry has no field for an aux type, access bits or a creation date, so fixed values are
    // reported. Its single date serves as the modification time.
    EXPECT_EQ(0u, pCode->GetAuxType());
    EXPECT_EQ(0xC3u, pCode->GetAccess());
    EXPECT_EQ(0, pCode->GetCreateWhen());
    EXPECT_EQ(LocalDay(1984, 11, 7), pCode->GetModWhen());
    EXPECT_EQ('\0', pCode->GetFssep());
    A2File* pFoto = FindFile(vol.fs.get(), "PIC.FOTO");
    EXPECT_EQ(512, pFoto->GetDataLength());
    EXPECT_EQ(0x08u, pFoto->GetFileType());
    EXPECT_EQ(0, pFoto->GetModWhen());
    EXPECT_EQ(280 - 6 - 4, FreeBlocks(vol.fs.get()));

    // Usage: boot blocks, directory, then the two files; the rest free.
    const DiskFS::VolumeUsage* pUsage = vol.fs->GetVolumeUsage();
    DiskFS::VolumeUsage::ChunkState cs;
    struct UsageCase {
        long block;
        bool used;
        DiskFS::VolumeUsage::ChunkPurpose purpose;
    } usage[] = {
        { 0, true, DiskFS::VolumeUsage::kPurposeSystem },
        { 1, true, DiskFS::VolumeUsage::kPurposeSystem },
        { 2, true, DiskFS::VolumeUsage::kPurposeVolumeDir },
        { 5, true, DiskFS::VolumeUsage::kPurposeVolumeDir },
        { 6, true, DiskFS::VolumeUsage::kPurposeUserData },
        { 9, true, DiskFS::VolumeUsage::kPurposeUserData },
        { 10, false, DiskFS::VolumeUsage::kPurposeUnknown },
        { 279, false, DiskFS::VolumeUsage::kPurposeUnknown },
    };
    // The sampled blocks sit on the edges of each area: 2 and 5 bound the directory, 6 and 9 the
    // file data, and 10 is the first free block.
    for (const UsageCase& u : usage) {
        ASSERT_EQ(kDIErrNone, pUsage->GetChunkState(u.block, &cs));
        EXPECT_EQ(u.used, cs.isUsed) << u.block;
        if (u.used) {
            EXPECT_EQ(u.purpose, cs.purpose) << u.block;
        }
    }
}

/* Disks written by the real Pascal system, read in place. */
class PascalFixtures : public testing::Test {
protected:
    // Skipping in SetUp keeps the test body from running, so the tests below may rely on fDir
    // being set.
    void SetUp() override {
        fDir = FixtureDir();
        if (fDir.empty())
            GTEST_SKIP() << "outside fixtures not present";
    }
    std::string fDir;
};

TEST_F(PascalFixtures, BlankDisk) {
    DiskImg img;
    ASSERT_EQ(kDIErrNone, img.OpenImage((fDir + "/pascal-blank.do").c_str(), '/', true));
    ASSERT_EQ(kDIErrNone, img.AnalyzeImage());
    EXPECT_EQ(DiskImg::kFormatPascal, img.GetFSFormat());
    EXPECT_EQ(DiskImg::kSectorOrderDOS, img.GetSectorOrder());
    std::unique_ptr<DiskFS> pFS(img.OpenAppropriateDiskFS(false));
    ASSERT_NE(nullptr, pFS);
    ASSERT_EQ(kDIErrNone, pFS->Initialize(&img, DiskFS::kInitModeFull));
    EXPECT_STREQ("BLANK", pFS->GetVolumeName());
    EXPECT_STREQ("Pascal BLANK:", pFS->GetVolumeID());
    EXPECT_EQ(0, pFS->GetFileCount());
    EXPECT_FALSE(pFS->GetFSDamaged());
    // The other tool's listing: 274 unused, 6 used.
    EXPECT_EQ(274, FreeBlocks(pFS.get()));
    EXPECT_STREQ("", img.GetNotes());
    // The DiskFS works on img, so it has to go before the image is closed.
    pFS.reset();
    img.CloseImage();
}

TEST_F(PascalFixtures, SmallFilesMatchOtherTools) {
    const std::string path = fDir + "/pascal-smallfiles.do";
    auto expect = ReadExpectByPath(path + ".expect.tsv");
    auto hashes = ReadFileHashes(path + ".files.sha256");
    ASSERT_EQ(3u, expect.size());

    DiskImg img;
    ASSERT_EQ(kDIErrNone, img.OpenImage(path.c_str(), '/', true));
    ASSERT_EQ(kDIErrNone, img.AnalyzeImage());
    ASSERT_EQ(DiskImg::kFormatPascal, img.GetFSFormat());
    std::unique_ptr<DiskFS> pFS(img.OpenAppropriateDiskFS(false));
    ASSERT_EQ(kDIErrNone, pFS->Initialize(&img, DiskFS::kInitModeFull));
    EXPECT_FALSE(pFS->GetFSDamaged());
    // Directory order, as the other tool lists it.
    EXPECT_EQ((std::vector<std::string>{ "HELLO.TEXT", "TEST2.TEXT", "TEST3.TEXT" }), FileNames(pFS.get()));
    // 280 blocks less 6 for boot and directory leaves 274; the three files take 12 of them.
    EXPECT_EQ(262, FreeBlocks(pFS.get()));

    for (A2File* pFile = pFS->GetNextFile(nullptr); pFile != nullptr; pFile = pFS->GetNextFile(pFile)) {
        SCOPED_TRACE(pFile->GetPathName());
        auto it = expect.find(pFile->GetPathName());
        ASSERT_NE(expect.end(), it);
        // Column 1 of the listing is the Pascal kind number, column 3 the length in bytes.
        EXPECT_EQ(std::stoul(it->second[1]), AsPascal(pFile)->fFileType);
        EXPECT_EQ(0x03u, pFile->GetFileType());
        EXPECT_EQ(std::stoll(it->second[3]), pFile->GetDataLength());
        EXPECT_EQ(LocalDay(1981, 3, 17), pFile->GetModWhen());    // 17-Mar-81 in the listing
        std::vector<uint8_t> data;
        ASSERT_EQ(kDIErrNone, ReadWhole(pFile, &data));
        // The reference hash was taken from exported plain text, so the raw pages must pass
        // through TextExportLF before they can be compared.
        EXPECT_EQ(hashes[std::string(pFile->GetPathName()) + "#text-export-LF"], Sha256(TextExportLF(data)));
    }
    pFS.reset();
    img.CloseImage();
}

}  // namespace
