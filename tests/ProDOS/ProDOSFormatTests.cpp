/*
 * Formatting ProDOS volumes: the layout of blocks 0 to 5 and the bitmap for floppy and hard-disk
 * sizes, the block-count limit, volume names, and formatting through image creation on disk.
 */
#include "ProDOSTestUtil.h"

#include <filesystem>
#include <unistd.h>

using namespace prodostest;

TEST(ProDOSFormat, LayoutBySize)
{
    struct Case {
        long imageBlocks;
        // The block count in the header is a 16-bit field, so an image of 65536 blocks is
        // formatted as 65535 and its last block stays outside the volume.
        long totalBlocks;
        // One bitmap block has 4096 bits, one for each volume block: 1600 blocks need one, 65535
        // need 16.
        long bitmapBlocks;
        // Selects the expected boot block and the expected filling of block 1. The 800-block size
        // counts as a hard disk here.
        bool floppy;
    } cases[] = {
        { 280, 280, 1, true },
        { 1600, 1600, 1, true },
        { 800, 800, 1, false },
        { 65536, 65535, 16, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.imageBlocks);
        std::vector<uint8_t> bytes = MakeFormatted(c.imageBlocks, "FMT");
        EXPECT_EQ(memcmp(Block(bytes, 0), c.floppy ? DiskFSProDOS::gFloppyBlock0 : DiskFSProDOS::gHDBlock0, kBlk), 0);
        const uint8_t* b1 = Block(bytes, 1);
        // On a floppy block 1 is all zeros. Otherwise it holds 'B' at even offsets and 'H' at odd
        // ones.
        for (int i = 0; i < kBlk; i++)
            ASSERT_EQ(b1[i], c.floppy ? 0 : ((i & 1) ? 'H' : 'B')) << i;

        const uint8_t* hdr = Block(bytes, 2);
        EXPECT_EQ(GetShortLE(hdr + 0), 0);
        EXPECT_EQ(GetShortLE(hdr + 2), 3);
        // Storage type 0xf for a volume header in the high nibble, and the length of "FMT" in the
        // low one.
        EXPECT_EQ(hdr[4], 0xf3);
        EXPECT_EQ(memcmp(hdr + 5, "FMT", 3), 0);
        EXPECT_EQ(hdr[0x22], 0xe3);
        // 0x27 is the entry length of 39 bytes and 0x0d the 13 entries in a block: 4 + 13 * 39 =
        // 511, which just fits in 512.
        EXPECT_EQ(hdr[0x23], 0x27);
        EXPECT_EQ(hdr[0x24], 0x0d);
        EXPECT_EQ(GetShortLE(hdr + 0x27), 6);
        EXPECT_EQ(GetShortLE(hdr + 0x29), c.totalBlocks);
        // Blocks 2 to 5 form a doubly linked chain that ends with a next link of 0; the bitmap
        // begins right after it at block 6.
        for (int b = 3; b <= 5; b++) {
            EXPECT_EQ(GetShortLE(Block(bytes, b) + 0), b - 1);
            EXPECT_EQ(GetShortLE(Block(bytes, b) + 2), b == 5 ? 0 : b + 1);
        }

        Volume vol;
        ASSERT_EQ(vol.Open(bytes), kDIErrNone);
        EXPECT_FALSE(vol.FS()->GetFSDamaged()) << vol.Notes();
        EXPECT_EQ(vol.FS()->GetFSNumBlocks(), c.totalBlocks);
        EXPECT_EQ(vol.FS()->GetNumBitmapBlocks(), c.bitmapBlocks);
        // A fresh volume uses two boot blocks, four directory blocks and the bitmap, so 280 blocks
        // leave 273 free and 65535 leave 65513.
        EXPECT_EQ(vol.FreeBlocks(), c.totalBlocks - 6 - c.bitmapBlocks);
        EXPECT_STREQ(vol.Notes().c_str(), "");
        // An empty volume still has one entry in its list, the volume directory, and formatting
        // must have given it a creation date.
        EXPECT_TRUE(vol.FS()->GetNextFile(nullptr)->GetCreateWhen() > 0);
    }
}

TEST(ProDOSFormat, VolumeNames)
{
    std::vector<uint8_t> bytes(1600 * kBlk, 0);
    DiskImg img;
    ASSERT_EQ(img.OpenImageFromBufferRW(bytes.data(), (long) bytes.size()), kDIErrNone);
    ASSERT_EQ(img.AnalyzeImage(), kDIErrNone);
    // The buffer is all zeros, so there is no filesystem to recognise. Format and sector order are
    // therefore set by hand before FormatImage is called.
    ASSERT_EQ(img.OverrideFormat(DiskImg::kPhysicalFormatSectors, DiskImg::kFormatGenericProDOSOrd,
                                 DiskImg::kSectorOrderProDOS),
              kDIErrNone);
    // A space is refused, and so is a leading digit on the next line. The third call uses the same
    // image, so a refused name must leave it ready for formatting.
    EXPECT_EQ(img.FormatImage(DiskImg::kFormatProDOS, "Disk 1"), kDIErrInvalidArg);
    EXPECT_EQ(img.FormatImage(DiskImg::kFormatProDOS, "1Disk"), kDIErrInvalidArg);
    EXPECT_EQ(img.FormatImage(DiskImg::kFormatProDOS, "Disk.1"), kDIErrNone);
    ASSERT_EQ(img.CloseImage(), kDIErrNone);

    Volume vol;
    ASSERT_EQ(vol.Open(bytes), kDIErrNone);
    // The name comes back in mixed case although the directory stores it in capitals, as the next
    // line checks in the raw block. The case is kept apart from the name.
    EXPECT_STREQ(vol.FS()->GetVolumeName(), "Disk.1");
    EXPECT_EQ(memcmp(Block(bytes, 2) + 5, "DISK.1", 6), 0);

    // With false as the last argument the case is not kept, and the name reads back in capitals.
    std::vector<uint8_t> upper = MakeFormatted(280, "Mixed", false);
    Volume upperVol;
    ASSERT_EQ(upperVol.Open(upper), kDIErrNone);
    EXPECT_STREQ(upperVol.FS()->GetVolumeName(), "MIXED");
}

TEST(ProDOSFormat, CreatedImageFileIsFormattedAndReopens)
{
    // The process id in the folder name keeps test runs going on at the same time from sharing a
    // file.
    std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                ("korvane-prodos-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "new.po").string();
    // Creation has to start from a path that does not exist, even if an earlier run left its file
    // behind.
    std::filesystem::remove(path);
    {
        DiskImg img;
        ASSERT_EQ(img.CreateImage(path.c_str(), nullptr, DiskImg::kOuterFormatNone, DiskImg::kFileFormatUnadorned,
                                  DiskImg::kPhysicalFormatSectors, nullptr, DiskImg::kSectorOrderProDOS,
                                  DiskImg::kFormatGenericProDOSOrd, 1600, true),
                  kDIErrNone);
        ASSERT_EQ(img.FormatImage(DiskImg::kFormatProDOS, "NEW.DISK"), kDIErrNone);
        std::unique_ptr<DiskFS> fs(img.OpenAppropriateDiskFS(false));
        ASSERT_NE(fs, nullptr);
        ASSERT_EQ(fs->Initialize(&img, DiskFS::kInitModeFull), kDIErrNone);
        ASSERT_EQ(AddFile(fs.get(), "HELLO", Pattern(1234)), kDIErrNone);
        // The filesystem works through img, so it is released before the image is closed.
        fs.reset();
        ASSERT_EQ(img.CloseImage(), kDIErrNone);
    }
    // A second object reads everything back from the host file, so the name and contents must
    // really have reached the disk.
    Volume vol;
    ASSERT_EQ(vol.OpenPath(path, true), kDIErrNone);
    EXPECT_STREQ(vol.FS()->GetVolumeName(), "NEW.DISK");
    EXPECT_EQ(ReadFork(vol.File("HELLO")), Pattern(1234));
    // Lets go of the host file before its folder is deleted.
    vol.Close();
    std::filesystem::remove_all(dir);
}
