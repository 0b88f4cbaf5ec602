/* Disk images inside NuFX archives: archives made elsewhere, refusals, and our own rewrites. */
#include "DiskImgDetail.h"
#include "Fixtures.h"
#include "NufxLib.h"
#include "Sha256.h"
#include "TestUtil.h"

#include <gtest/gtest.h>

using namespace DiskImgLib;

namespace {

std::string Fixture(const std::string& name)
{
    return testcommon::FixturePath("nufx/" + name);
}

bool HaveFixtures()
{
    // One file stands for the whole folder: if it is there, the tests expect the other fixtures
    // too.
    return std::filesystem::exists(Fixture("fixt800.po"));
}

std::vector<uint8_t> ReadAllData(DiskImg& img)
{
    // These are the bytes of the disk inside, already unpacked, not those of the archive. The
    // check is an EXPECT because ASSERT cannot be used in a function that returns a value.
    std::vector<uint8_t> out((size_t) img.GetDataLength());
    EXPECT_EQ(img.CopyBytesOut(out.data(), 0, (int) out.size()), kDIErrNone);
    return out;
}

int CountFiles(const std::filesystem::path& dir)
{
    int n = 0;
    // Only the folder's direct entries are counted, whether files or folders.
    for (auto& e : std::filesystem::directory_iterator(dir)) {
        (void) e;
        n++;
    }
    return n;
}

}  // namespace

TEST(NuFXWrapper, ArchivesFromAnotherArchiver)
{
    if (!HaveFixtures())
        GTEST_SKIP() << "no fixtures folder at " << KORVANE_FIXTURES_DIR;
    // The same two disks are packed in four ways each, so every archive must unpack to the plain
    // image named beside it, whatever its compression.
    struct Case {
        const char* archive;
        const char* disk;
        const char* compression;
    } cases[] = {
        { "fixt140_stored.sdk", "fixt140.po", "uncompressed" }, { "fixt140_lzw2.sdk", "fixt140.po", "LZW/2" },
        { "fixt140_deflate.sdk", "fixt140.po", "deflate" }, { "fixt140_bzip2.sdk", "fixt140.po", "bzip2" },
        { "fixt800_stored.sdk", "fixt800.po", "uncompressed" }, { "fixt800_lzw2.sdk", "fixt800.po", "LZW/2" },
        { "fixt800_deflate.sdk", "fixt800.po", "deflate" }, { "fixt800_bzip2.sdk", "fixt800.po", "bzip2" },
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> expect = testutil::ReadFile(Fixture(c.disk));
        DiskImg img;
        ASSERT_EQ(img.OpenImage(Fixture(c.archive).c_str(), '/', true), kDIErrNone) << c.archive;
        EXPECT_EQ(img.GetFileFormat(), DiskImg::kFileFormatNuFX);
        EXPECT_EQ(img.GetSectorOrder(), DiskImg::kSectorOrderProDOS);
        // The compression name may be null, so that is ruled out before the text is compared.
        ASSERT_NE(img.GetContainerCompression(), nullptr);
        EXPECT_STREQ(img.GetContainerCompression(), c.compression);
        EXPECT_EQ(ReadAllData(img), expect) << c.archive;
    }
}

TEST(NuFXWrapper, FileArchivesOpenAsArchiveVolumes)
{
    if (!HaveFixtures())
        GTEST_SKIP() << "no fixtures folder at " << KORVANE_FIXTURES_DIR;
    testutil::TempDir dir;
    // Here the archive itself becomes the volume: the file system is reported as NuFX and there
    // are no blocks to read, unlike the single-disk archives above.
    for (const char* name : { "files_only.shk", "two_disks.shk" }) {
        DiskImg img;
        ASSERT_EQ(img.OpenImage(Fixture(name).c_str(), '/', true), kDIErrNone) << name;
        EXPECT_EQ(img.GetFSFormat(), DiskImg::kFormatNuFX) << name;
        EXPECT_FALSE(img.GetHasBlocks()) << name;
        // Without an extension the probe finds the same.
        std::string bare = dir.File(std::string("noext_") + std::to_string(strlen(name)));
        // The copy's name carries the length of the original name (14 and 13), which keeps the two
        // copies apart and leaves no extension to give the format away.
        std::filesystem::copy_file(Fixture(name), bare, std::filesystem::copy_options::overwrite_existing);
        DiskImg probed;
        ASSERT_EQ(probed.OpenImage(bare.c_str(), '/', true), kDIErrNone) << name;
        EXPECT_EQ(probed.GetFSFormat(), DiskImg::kFormatNuFX) << name;
    }
}

TEST(NuFXWrapper, NewArchiveHoldsOneRecordAfterEachFlush)
{
    testutil::TempDir dir;
    std::string path = dir.File("new.sdk");
    std::vector<uint8_t> blocks = testutil::NumberedSectors(16 * 512);
    {
        // The scope closes the image before the archive is examined with NufxLib.
        DiskImg img;
        ASSERT_EQ(img.CreateImage(path.c_str(), nullptr, DiskImg::kOuterFormatNone, DiskImg::kFileFormatNuFX,
                                  DiskImg::kPhysicalFormatSectors, nullptr, DiskImg::kSectorOrderProDOS,
                                  DiskImg::kFormatGenericProDOSOrd, 280L, false),
                  kDIErrNone);
        ASSERT_EQ(img.WriteBlocks(20, 16, blocks.data()), kDIErrNone);
        // The flush writes the archive once with the first blocks in it. The later write and the
        // close then make it be written again, and that second pass has to replace the record
        // instead of adding one.
        ASSERT_EQ(img.FlushImage(DiskImg::kFlushAll), kDIErrNone);
        ASSERT_EQ(img.WriteBlocks(100, 16, blocks.data()), kDIErrNone);
        ASSERT_EQ(img.CloseImage(), kDIErrNone);
    }
    EXPECT_EQ(CountFiles(dir.Path()), 1);   // no temporary file left behind

    // The archive is read through NufxLib directly, so its structure is checked without relying on
    // the DiskImg code that wrote it.
    NuArchive* pArchive = nullptr;
    ASSERT_EQ(NuOpenRO(path.c_str(), &pArchive), kNuErrNone);
    NuAttr count = 0;
    ASSERT_EQ(NuGetAttr(pArchive, kNuAttrNumRecords, &count), kNuErrNone);
    EXPECT_EQ(count, 1u);
    NuRecordIdx idx = 0;
    const NuRecord* pRecord = nullptr;
    ASSERT_EQ(NuGetRecordIdxByPosition(pArchive, 0, &idx), kNuErrNone);
    ASSERT_EQ(NuGetRecord(pArchive, idx, &pRecord), kNuErrNone);
    // No name was given to CreateImage, so the record is named after the file: new.sdk gives
    // NEW.DISK.
    EXPECT_STREQ(pRecord->filenameMOR, "NEW.DISK");
    // For a disk image these two fields hold the number of blocks and the block size: 280 blocks
    // of 512 bytes, as asked for at creation.
    EXPECT_EQ(pRecord->recExtraType, 280u);
    EXPECT_EQ(pRecord->recStorageType, 512);
    // Without this flag a record with no disk thread would pass, as the loop would then check
    // nothing.
    bool foundDisk = false;
    for (uint32_t i = 0; i < NuRecordGetNumThreads(pRecord); i++) {
        const NuThread* pThread = NuGetThread(pRecord, i);
        if (NuGetThreadID(pThread) == kNuThreadIDDiskImage) {
            foundDisk = true;
            // No compression was chosen, so this is the default.
            EXPECT_EQ(pThread->thThreadFormat, kNuThreadFormatLZW2);
        }
    }
    EXPECT_TRUE(foundDisk);
    // pRecord belongs to the open archive, so it must not be used after this call.
    NuClose(pArchive);

    DiskImg img;
    ASSERT_EQ(img.OpenImage(path.c_str(), '/', true), kDIErrNone);
    std::vector<uint8_t> data = ReadAllData(img);
    // Blocks 20 to 35 were in the first version of the archive and blocks 100 to 115 came with the
    // second, so both checks together show that rewriting kept the earlier data.
    EXPECT_EQ(0, memcmp(&data[20 * 512], blocks.data(), blocks.size()));
    EXPECT_EQ(0, memcmp(&data[100 * 512], blocks.data(), blocks.size()));
    EXPECT_EQ(CountFiles(dir.Path()), 1);   // a read-only open makes no temporary file
}

TEST(NuFXWrapper, CompressionSettingIsUsed)
{
    testutil::TempDir dir;
    std::string path = dir.File("deflate.shk");
    {
        DiskImg img;
        // The setting is made before the image is created. With 6 the disk thread must come out as
        // deflate, not as the LZW/2 that the test above gets by default.
        img.SetNuFXCompressType(6);
        ASSERT_EQ(img.CreateImage(path.c_str(), "MYDISK", DiskImg::kOuterFormatNone, DiskImg::kFileFormatNuFX,
                                  DiskImg::kPhysicalFormatSectors, nullptr, DiskImg::kSectorOrderProDOS,
                                  DiskImg::kFormatGenericProDOSOrd, 1600L, false),
                  kDIErrNone);
        // No block was written, so creating and closing alone must leave a complete archive.
        ASSERT_EQ(img.CloseImage(), kDIErrNone);
    }
    NuArchive* pArchive = nullptr;
    ASSERT_EQ(NuOpenRO(path.c_str(), &pArchive), kNuErrNone);
    NuRecordIdx idx = 0;
    const NuRecord* pRecord = nullptr;
    ASSERT_EQ(NuGetRecordIdxByPosition(pArchive, 0, &idx), kNuErrNone);
    ASSERT_EQ(NuGetRecord(pArchive, idx, &pRecord), kNuErrNone);
    // A name passed to CreateImage is used as it is and takes the place of the one made from the
    // file name.
    EXPECT_STREQ(pRecord->filenameMOR, "MYDISK");
    for (uint32_t i = 0; i < NuRecordGetNumThreads(pRecord); i++) {
        const NuThread* pThread = NuGetThread(pRecord, i);
        // A record can hold other threads besides the disk, and the compression setting is checked
        // only on the disk thread.
        if (NuGetThreadID(pThread) == kNuThreadIDDiskImage) {
            EXPECT_EQ(pThread->thThreadFormat, kNuThreadFormatDeflate);
        }
    }
    NuClose(pArchive);
}

TEST(NuFXWrapper, ArchivesFromOtherToolsOpenOrFailCleanly)
{
    // A disk archive from an early archiver (version 1 record, storage type 2, disk length 0),
    // and a crafted one whose thread format is no format at all.
    const std::string early = testcommon::FixturePath("images/realworld/CPAM51A.SHK");
    const std::string crafted = testcommon::FixturePath("found-by-fuzzing/nufx-thread-format.shk");
    // Both files are needed; if either is absent the whole test is skipped.
    if (!std::filesystem::exists(early) || !std::filesystem::exists(crafted))
        GTEST_SKIP() << "no fixtures folder at " << KORVANE_FIXTURES_DIR;
    {
        DiskImg img;
        ASSERT_EQ(img.OpenImage(early.c_str(), '/', true), kDIErrNone);
        EXPECT_EQ(img.GetFileFormat(), DiskImg::kFileFormatNuFX);
        // The length stored in the archive is 0, so the size has to be found another way: 280
        // blocks of 512 bytes make 143360.
        EXPECT_EQ(img.GetDataLength(), 143360);
        // No plain copy of this disk is compared; the digest fixes its whole contents instead.
        EXPECT_EQ(testcommon::Sha256(ReadAllData(img)),
            "a6ffc3f6f0aa9d845e618eea9e9976c31c41e57bf20ec464ec06fc68a185f9e0");
    }
    {
        DiskImg img;
        // Only a refusal is required, and which error comes back is left open.
        EXPECT_NE(img.OpenImage(crafted.c_str(), '/', true), kDIErrNone);
    }
}
