/* Creating images: the geometry a request yields, the creation rules, and the files written. */
#include "DiskImgDetail.h"
#include "TestUtil.h"

#include <cerrno>
#include <gtest/gtest.h>

using namespace DiskImgLib;

// Each test asks CreateImage for an image in its own temporary directory, then judges the outcome
// by the returned error, the geometry the DiskImg reports or the bytes on the host disk. A created
// file is read back only once the DiskImg that made it has been closed or destroyed. The
// table-driven tests use a fresh DiskImg for each row, so no state carries over. The last test
// goes the full way round: create, write blocks, close, reopen read-only, analyze and read.
TEST(Create, BlankProDOSOrderImage)
{
    testutil::TempDir dir;
    // Skipping the format or not must give the same zero-filled file. Each pass needs its own
    // name, because CreateImage refuses a path that already exists.
    for (bool skipFormat : { true, false }) {
        std::string path = dir.File(skipFormat ? "quick.po" : "full.po");
        DiskImg img;
        ASSERT_EQ(img.CreateImage(path.c_str(), nullptr, DiskImg::kOuterFormatNone, DiskImg::kFileFormatUnadorned,
                                  DiskImg::kPhysicalFormatSectors, nullptr, DiskImg::kSectorOrderProDOS,
                                  DiskImg::kFormatGenericProDOSOrd, 280L, skipFormat),
                  kDIErrNone);
        // 280 blocks of 512 bytes are 143360 bytes; at 8 blocks a track that makes 35 tracks.
        EXPECT_EQ(img.GetNumTracks(), 35);
        // A new image counts as changed although nothing has been written to it through this
        // object yet.
        EXPECT_TRUE(img.GetDirtyFlag());
        ASSERT_EQ(img.CloseImage(), kDIErrNone);
        std::vector<uint8_t> file = testutil::ReadFile(path);
        EXPECT_EQ(file, std::vector<uint8_t>(143360, 0)) << path;
    }
}

TEST(Create, ExistingFileIsLeftAlone)
{
    testutil::TempDir dir;
    std::string path = dir.File("exists.po");
    // Ten bytes of 0x77 match neither the size nor the zeros of a new image, so truncating or
    // overwriting the file would show in the last comparison.
    testutil::WriteFile(path, std::vector<uint8_t>(10, 0x77));
    DiskImg img;
    // The host's errno comes back as the DIError itself, hence the cast on EEXIST.
    EXPECT_EQ(img.CreateImage(path.c_str(), nullptr, DiskImg::kOuterFormatNone, DiskImg::kFileFormatUnadorned,
                              DiskImg::kPhysicalFormatSectors, nullptr, DiskImg::kSectorOrderProDOS,
                              DiskImg::kFormatGenericProDOSOrd, 280L, true),
              (DIError) EEXIST);
    EXPECT_EQ(testutil::ReadFile(path), std::vector<uint8_t>(10, 0x77));
}

TEST(Create, RequestRules)
{
    testutil::TempDir dir;
    // The prodosfs row names a real file system. Creation takes only a generic ordering here;
    // FormatImage puts a file system on the image afterwards.
    struct Case {
        const char* name;
        DiskImg::FileFormat fileFormat;
        DiskImg::PhysicalFormat physical;
        DiskImg::SectorOrder order;
        DiskImg::FSFormat format;
        long blocks;
        DIError expect;
    } cases[] = {
        { "dc1601", DiskImg::kFileFormatDiskCopy42, DiskImg::kPhysicalFormatSectors, DiskImg::kSectorOrderProDOS,
          DiskImg::kFormatGenericProDOSOrd, 1601, kDIErrInvalidCreateReq },
        { "dcphys", DiskImg::kFileFormatDiskCopy42, DiskImg::kPhysicalFormatSectors, DiskImg::kSectorOrderPhysical,
          DiskImg::kFormatGenericProDOSOrd, 1600, kDIErrInvalidCreateReq },
        { "hdvdos", DiskImg::kFileFormatSim2eHDV, DiskImg::kPhysicalFormatSectors, DiskImg::kSectorOrderDOS,
          DiskImg::kFormatGenericDOSOrd, 1600, kDIErrInvalidCreateReq },
        { "prodosfs", DiskImg::kFileFormatUnadorned, DiskImg::kPhysicalFormatSectors, DiskImg::kSectorOrderProDOS,
          DiskImg::kFormatProDOS, 280, kDIErrInvalidCreateReq },
        { "unknownorder", DiskImg::kFileFormatUnadorned, DiskImg::kPhysicalFormatSectors,
          DiskImg::kSectorOrderUnknown, DiskImg::kFormatGenericProDOSOrd, 280, kDIErrInvalidCreateReq },
        { "davex", DiskImg::kFileFormatDavex, DiskImg::kPhysicalFormatSectors, DiskImg::kSectorOrderProDOS,
          DiskImg::kFormatGenericProDOSOrd, 280, kDIErrInvalidCreateReq },
        { "hdv.hdv", DiskImg::kFileFormatSim2eHDV, DiskImg::kPhysicalFormatSectors, DiskImg::kSectorOrderProDOS,
          DiskImg::kFormatGenericProDOSOrd, 1600, kDIErrNone },
    };
    for (const Case& c : cases) {
        std::string path = dir.File(c.name);
        DiskImg img;
        EXPECT_EQ(img.CreateImage(path.c_str(), nullptr, DiskImg::kOuterFormatNone, c.fileFormat, c.physical,
                                  nullptr, c.order, c.format, c.blocks, true),
                  c.expect) << c.name;
        // A refused request must not leave an empty or partial file behind.
        if (c.expect != kDIErrNone) {
            EXPECT_FALSE(std::filesystem::exists(path)) << c.name;
        }
    }
    std::vector<uint8_t> hdv = testutil::ReadFile(dir.File("hdv.hdv"));
    // The header takes 15 bytes: 13 of signature and 2 of block count. With 1600 blocks the file
    // is 15 + 819200 = 819215 bytes long.
    ASSERT_EQ(hdv.size(), 15u + 1600u * 512u);
    EXPECT_EQ(memcmp(hdv.data(), "SIMSYSTEM_HDV", 13), 0);
    // The count is little-endian: 1600 is 0x0640, stored as 0x40 then 0x06.
    EXPECT_EQ(GetShortLE(&hdv[13]), 1600);
}

TEST(Create, GeometryFromBlockCount)
{
    testutil::TempDir dir;
    // Tracks need a block count that divides by 8: 1000 / 8 = 125. 1001 leaves one over, so the
    // image is known by blocks alone and its track count is -1.
    struct Case {
        long blocks;
        bool hasSectors;
        long tracks;
    } cases[] = { { 1000, true, 125 }, { 1001, false, -1 } };
    for (const Case& c : cases) {
        std::string path = dir.File("g" + std::to_string(c.blocks));
        DiskImg img;
        ASSERT_EQ(img.CreateImage(path.c_str(), nullptr, DiskImg::kOuterFormatNone, DiskImg::kFileFormatUnadorned,
                                  DiskImg::kPhysicalFormatSectors, nullptr, DiskImg::kSectorOrderProDOS,
                                  DiskImg::kFormatGenericProDOSOrd, c.blocks, true),
                  kDIErrNone);
        EXPECT_EQ(img.GetHasSectors(), c.hasSectors);
        EXPECT_EQ(img.GetNumTracks(), c.tracks);
        EXPECT_EQ(img.GetNumBlocks(), c.blocks);
    }
}

TEST(Create, ImageReopensWithWrittenData)
{
    testutil::TempDir dir;
    std::string path = dir.File("data.po");
    {
        DiskImg img;
        ASSERT_EQ(img.CreateImage(path.c_str(), nullptr, DiskImg::kOuterFormatNone, DiskImg::kFileFormatUnadorned,
                                  DiskImg::kPhysicalFormatSectors, nullptr, DiskImg::kSectorOrderProDOS,
                                  DiskImg::kFormatGenericProDOSOrd, 280L, false),
                  kDIErrNone);
        // The 2048 bytes fill blocks 10 to 13. Block 11 starts 512 bytes into the buffer, which is
        // where the sector numbered 2 begins.
        std::vector<uint8_t> blocks = testutil::NumberedSectors(4 * 512);
        ASSERT_EQ(img.WriteBlocks(10, 4, blocks.data()), kDIErrNone);
        ASSERT_EQ(img.CloseImage(), kDIErrNone);
    }
    DiskImg img;
    ASSERT_EQ(img.OpenImage(path.c_str(), '/', true), kDIErrNone);
    ASSERT_EQ(img.AnalyzeImage(), kDIErrNone);
    uint8_t blk[512];
    // The same order is given twice, so the sectors must come back in the order they were written.
    ASSERT_EQ(img.ReadBlockSwapped(11, blk, DiskImg::kSectorOrderProDOS, DiskImg::kSectorOrderProDOS), kDIErrNone);
    EXPECT_EQ(blk[0], 2);   // the third 256-byte sector written
}
