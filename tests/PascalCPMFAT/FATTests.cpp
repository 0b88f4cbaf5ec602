/* MS-DOS FAT volumes: recognition from block 0 and the notice file that stands in for the volume. */
#include "TestHelpers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

using namespace DiskImgLib;
using namespace pcf;

namespace {

// The shapes vary three things: the 0xAA55 signature, the boot sector fields and the partition
// table. That shows which combinations are enough for recognition.
enum Block0 { kBootSector, kPartitionTable, kNoSignature, kBadTable, kTableNoBootSector, kBootSectorBadStatus };

/* An image of numBlocks blocks whose block 0 holds one of the shapes above. */
std::vector<uint8_t> MakeImage(long numBlocks, Block0 shape) {
    std::vector<uint8_t> buf((size_t) numBlocks * 512, 0);
    uint8_t* b0 = buf.data();
    // The signature is stored as 0x55, 0xAA. It is set for every shape, and kNoSignature later
    // overwrites it with the two bytes swapped.
    PutShortLE(b0 + 510, 0xAA55);
    switch (shape) {
    case kBootSector:
        b0[0] = 0xEB;
        memcpy(b0 + 3, "MSDOS5.0", 8);
        PutShortLE(b0 + 11, 512);
        break;
    case kPartitionTable:
        b0[0] = 0xFA;
        PutShortLE(b0 + 11, 512);
        // The table starts at byte 446 with 16 bytes per entry: status at 0, type at 4, first
        // sector at 8 and sector count at 12. For 2048 blocks the partition starts at 63 and has
        // 1985 sectors.
        b0[446] = 0x80;
        b0[446 + 4] = 0x06;
        PutLongLE(b0 + 446 + 8, 63);
        PutLongLE(b0 + 446 + 12, (uint32_t) numBlocks - 63);
        break;
    case kNoSignature:
        b0[0] = 0xEB;
        PutShortLE(b0 + 11, 512);
        PutShortLE(b0 + 510, 0x55AA);
        break;
    case kBadTable:
        b0[0] = 0x33;
        PutShortLE(b0 + 11, 1024);
        // This is the status of the second entry, and 1 is neither 0 (inactive) nor 0x80 (active).
        // With a sector size of 1024 as well, neither the table nor the boot sector fields hold
        // up.
        b0[446 + 16] = 0x01;
        break;
    case kTableNoBootSector:
        b0[0] = 0x33;
        PutShortLE(b0 + 11, 0x1234);
        // The third entry is used and the first two stay zero, so a check that looked at the first
        // entry alone would miss it.
        b0[446 + 32] = 0x80;
        b0[446 + 32 + 4] = 0x0C;
        break;
    case kBootSectorBadStatus:
        b0[0] = 0xEB;
        PutShortLE(b0 + 11, 512);
        // The status is invalid, but the jump byte and the sector size are right, so the image is
        // still expected to be recognised by its boot sector.
        b0[446] = 0x7F;
        break;
    }
    return buf;
}

// 720 blocks is the smallest size at which block 0 alone is enough, so 719 is refused with the
// same contents. Smaller images need a consistent FAT as well, which
// FloppiesFollowWhatTheVolumeHolds covers.
TEST(FATRecognition, Block0AndSize) {
    struct Case {
        const char* what;
        long blocks;
        Block0 shape;
        bool isFAT;
    } cases[] = {
        { "boot sector without a table", 1600, kBootSector, true },
        { "partition table", 2048, kPartitionTable, true },
        { "table, no boot sector", 1440, kTableNoBootSector, true },
        { "boot sector, table with a bad status", 1440, kBootSectorBadStatus, true },
        { "smallest size", 720, kBootSector, true },
        { "one block too small", 719, kBootSector, false },
        { "floppy", 280, kBootSector, false },
        { "no 0xAA55", 1600, kNoSignature, false },
        { "bad table and bad sector size", 1600, kBadTable, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> buf = MakeImage(c.blocks, c.shape);
        DiskImg img;
        ASSERT_EQ(kDIErrNone, img.OpenImageFromBufferRO(buf.data(), (long) buf.size()));
        ASSERT_EQ(kDIErrNone, img.AnalyzeImage());
        EXPECT_EQ(c.isFAT, img.GetFSFormat() == DiskImg::kFormatMSDOS);
        DiskImg::SectorOrder order = DiskImg::kSectorOrderProDOS;
        DiskImg::FSFormat format = DiskImg::kFormatUnknown;
        // The direct call must agree with the analysis above. Since format starts as unknown, the
        // check below shows that TestFS filled it in.
        EXPECT_EQ(c.isFAT ? kDIErrNone : kDIErrFilesystemNotFound,
                  DiskFSFAT::TestFS(&img, &order, &format, DiskFS::kLeniencyHigh));
        if (c.isFAT) {
            EXPECT_EQ(DiskImg::kFormatMSDOS, format);
        }
    }
}

/* A 160 KB FAT12 floppy built here: boot sector, two FATs, a root with a 3000-byte file and a folder. */
std::vector<uint8_t> MakeFloppy(uint8_t statedClusterSectors, uint8_t fatMedia = 0xFE) {
    // With one sector per cluster, sector 0 is the boot sector, 1 and 2 are the FATs, 3 to 6 the
    // root and 7 onwards the data. Cluster n is therefore sector 7 + (n - 2).
    std::vector<uint8_t> img(320 * 512, 0);
    uint8_t* b0 = img.data();
    b0[0] = 0xEB;
    b0[1] = 0x3C;
    b0[2] = 0x90;
    memcpy(b0 + 3, "MSDOS5.0", 8);
    PutShortLE(b0 + 11, 512);
    // This changes the statement in the boot sector and nothing else, as the data is laid out with
    // one sector per cluster regardless. Given 2, the 3000-byte file would need 3 clusters, but
    // its chain has 6.
    b0[13] = statedClusterSectors;
    PutShortLE(b0 + 14, 1);    // reserved
    b0[16] = 2;                // FATs
    PutShortLE(b0 + 17, 64);   // root entries: 4 sectors
    PutShortLE(b0 + 19, 320);
    // The first byte of each FAT repeats this media byte. Passing another fatMedia makes the two
    // disagree, which is enough for the floppy to be refused.
    b0[21] = 0xFE;
    PutShortLE(b0 + 22, 1);    // sectors per FAT
    PutShortLE(b0 + 510, 0xAA55);
    // Clusters 2-7 hold the file (6 of 512 bytes), cluster 8 the folder; data starts at sector 7.
    const uint16_t links[] = { 3, 4, 5, 6, 7, 0xFFF, 0xFFF };
    for (int copy = 0; copy < 2; copy++) {
        uint8_t* fat = img.data() + (1 + copy) * 512;
        fat[0] = fatMedia;
        fat[1] = fat[2] = 0xFF;
        for (uint32_t n = 2; n <= 8; n++) {
            const uint16_t v = links[n - 2];
            // Two 12-bit entries share three bytes. An even cluster takes the first byte and the
            // low half of the second, an odd one the rest, so the masks keep the neighbour's half.
            // Clusters 2 and 3, with links 3 and 4, become 0x03, 0x40, 0x00.
            const size_t at = n * 3 / 2;
            if (n & 1) {
                fat[at] = (uint8_t) ((fat[at] & 0x0F) | ((v & 0x0F) << 4));
                fat[at + 1] = (uint8_t) (v >> 4);
            } else {
                fat[at] = (uint8_t) v;
                fat[at + 1] = (uint8_t) ((fat[at + 1] & 0xF0) | (v >> 8));
            }
        }
    }
    uint8_t* root = img.data() + 3 * 512;
    memcpy(root, "BIG     TXT", 11);
    PutShortLE(root + 26, 2);
    // 3000 bytes need 6 clusters of 512 (3072 bytes), which matches the chain from 2 to 7.
    PutLongLE(root + 28, 3000);
    memcpy(root + 32, "SUB        ", 11);
    root[32 + 11] = 0x10;
    PutShortLE(root + 32 + 26, 8);
    // The folder is cluster 8, six after the first data cluster, which makes it sector 13.
    uint8_t* sub = img.data() + (7 + 6) * 512;
    memcpy(sub, ".          ", 11);
    sub[11] = 0x10;
    memcpy(sub + 32, "..         ", 11);
    sub[32 + 11] = 0x10;
    return img;
}

// At 320 blocks these images are below the 720 that block 0 alone requires, so acceptance depends
// on the FAT. The last case clears both copies, 1024 bytes from sector 1, and keeps the boot
// sector.
TEST(FATRecognition, FloppiesFollowWhatTheVolumeHolds) {
    struct Case {
        const char* what;
        std::vector<uint8_t> image;
        bool isFAT;
        const char* note;  // part of the notes, or "" for none
    } cases[] = {
        { "consistent floppy", MakeFloppy(1), true, "" },
        { "boot sector says 2 sectors per cluster", MakeFloppy(2), true,
          "says 2 sectors per cluster, but the volume's files and folders use 1" },
        { "FAT's media byte disagrees", MakeFloppy(1, 0xF9), false, "" },
        { "boot sector but no FAT", [] { auto f = MakeFloppy(1); memset(f.data() + 512, 0, 1024); return f; }(),
          false, "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DiskImg img;
        ASSERT_EQ(kDIErrNone, img.OpenImageFromBufferRO(c.image.data(), (long) c.image.size()));
        ASSERT_EQ(kDIErrNone, img.AnalyzeImage());
        EXPECT_EQ(c.isFAT, img.GetFSFormat() == DiskImg::kFormatMSDOS);
        if (!c.isFAT)
            continue;
        DiskFS* pFS = img.OpenAppropriateDiskFS(false);
        ASSERT_NE(pFS, nullptr);
        ASSERT_EQ(kDIErrNone, pFS->Initialize(&img, DiskFS::kInitModeFull));
        // GetNotes may return null, from which a std::string can't be built.
        const std::string notes = img.GetNotes() != nullptr ? img.GetNotes() : "";
        // An empty note means that the cluster warning must be absent. Other notes are allowed.
        if (c.note[0] == '\0') {
            EXPECT_EQ(notes.find("sectors per cluster"), std::string::npos) << notes;
        } else {
            EXPECT_NE(notes.find(c.note), std::string::npos) << notes;
        }
        delete pFS;
    }
}

TEST(FATRecognition, NeverInsideAnotherVolume) {
    // 4000 blocks leave 2000 for the inner volume, well above the 720-block limit, so its size
    // can't be the reason for the refusal.
    std::vector<uint8_t> buf = MakeImage(4000, kBootSector);
    // The same boot sector again at block 2000, where a partition would start.
    memcpy(&buf[2000 * 512], buf.data(), 512);
    DiskImg parent;
    ASSERT_EQ(kDIErrNone, parent.OpenImageFromBufferRO(buf.data(), (long) buf.size()));
    ASSERT_EQ(kDIErrNone, parent.AnalyzeImage());
    ASSERT_EQ(DiskImg::kFormatMSDOS, parent.GetFSFormat());
    DiskImg sub;
    // The inner image covers blocks 2000 to 3999 of the parent. Its block 0 is a copy of the one
    // just recognised, so being inside another volume is the one difference that counts.
    ASSERT_EQ(kDIErrNone, sub.OpenImage(&parent, 2000, 2000));
    ASSERT_EQ(kDIErrNone, sub.AnalyzeImage());
    EXPECT_NE(DiskImg::kFormatMSDOS, sub.GetFSFormat());
    DiskImg::SectorOrder order = DiskImg::kSectorOrderProDOS;
    DiskImg::FSFormat format = DiskImg::kFormatUnknown;
    EXPECT_EQ(kDIErrFilesystemNotFound, DiskFSFAT::TestFS(&sub, &order, &format, DiskFS::kLeniencyHigh));
    // The inner image reads through its parent, so it is closed while the parent is still open.
    sub.CloseImage();
}

TEST(FATVolume, NoticeFile) {
    std::vector<uint8_t> buf = MakeImage(1600, kBootSector);
    OpenVolume vol;
    ASSERT_EQ(kDIErrNone, vol.Open(buf, true));
    ASSERT_EQ(DiskImg::kFormatMSDOS, vol.img->GetFSFormat());
    EXPECT_STREQ("[MS-DOS]", vol.fs->GetVolumeName());
    EXPECT_STREQ("[MS-DOS]", vol.fs->GetBareVolumeName());
    EXPECT_STREQ("FATxx [MS-DOS]", vol.fs->GetVolumeID());
    EXPECT_FALSE(vol.fs->GetReadWriteSupported());
    EXPECT_FALSE(vol.fs->GetFSDamaged());
    EXPECT_EQ(1600, vol.fs->GetFSNumBlocks());
    // The value -5 can't be a real count, so finding it again after the call proves that the
    // failed call did not write to total.
    long total = -5, freeUnits = -5;
    int unit = -5;
    EXPECT_EQ(kDIErrNotSupported, vol.fs->GetFreeSpaceCount(&total, &freeUnits, &unit));
    EXPECT_EQ(-5, total);
    EXPECT_EQ(kDIErrNotSupported, vol.fs->RenameVolume("X"));
    EXPECT_EQ(nullptr, vol.fs->GetNextSubVolume(nullptr));

    const DiskFS::VolumeUsage* pUsage = vol.fs->GetVolumeUsage();
    EXPECT_EQ(0, pUsage->GetActualFreeChunks());
    DiskFS::VolumeUsage::ChunkState cs;
    // First, middle and last block. With the contents unknown, each block counts as used, so that
    // nothing on the volume is offered as free.
    for (long block : { 0L, 800L, 1599L }) {
        ASSERT_EQ(kDIErrNone, pUsage->GetChunkState(block, &cs));
        EXPECT_TRUE(cs.isUsed && cs.isMarkedUsed);
        EXPECT_EQ(DiskFS::VolumeUsage::kPurposeUnknown, cs.purpose);
    }

    ASSERT_EQ(1, vol.fs->GetFileCount());
    A2File* pFile = vol.fs->GetNextFile(nullptr);
    EXPECT_STREQ("(not supported)", pFile->GetFileName());
    EXPECT_STREQ("(not supported)", pFile->GetPathName());
    EXPECT_EQ('\0', pFile->GetFssep());
    EXPECT_EQ(0u, pFile->GetFileType());
    EXPECT_EQ(0xC3u, pFile->GetAccess());
    EXPECT_EQ(0, pFile->GetModWhen());
    EXPECT_EQ(-1, pFile->GetRsrcLength());
    EXPECT_EQ(A2File::kFileGood, pFile->GetQuality());

    // The text is compared byte by byte, including the CRLF line ends. 1600 blocks are 819200
    // bytes, which is 0.78 MB when divided by 1048576.
    const std::string expect =
        "The FAT12/16/32 and NTFS filesystems are not supported.  Ostrel knows\r\n"
        "how to recognize MS-DOS and Windows volumes so that it can identify\r\n"
        "PC data on removable media, but it does not know how to view or extract\r\n"
        "files from them.\r\n"
        "\r\n"
        "Some information about this FAT volume:\r\n"
        "\r\n"
        "  Volume name : '[MS-DOS]'\r\n"
        "  Volume size : 1600 blocks (0.78MB)\r\n"
        "\r\n"
        "(Ostrel limits itself to 8GB, so larger volume sizes may not be shown.)\r\n";
    // The reads and seeks below take their sizes from expect, so a different length has to end the
    // test here.
    ASSERT_EQ((di_off_t) expect.size(), pFile->GetDataLength());
    EXPECT_EQ((di_off_t) expect.size(), pFile->GetDataSparseLength());

    A2FileDescr* pDescr = nullptr;
    EXPECT_EQ(kDIErrForkNotFound, pFile->Open(&pDescr, true, true));
    EXPECT_NE(kDIErrNone, pFile->Open(&pDescr, false, false));
    ASSERT_EQ(kDIErrNone, pFile->Open(&pDescr, true, false));
    A2FileDescr* pOther = nullptr;
    EXPECT_EQ(kDIErrImageAlreadyOpen, pFile->Open(&pOther, true, false));
    // Both counts round up, so a last part of a sector or block counts as a whole one.
    EXPECT_EQ((long) (expect.size() + 255) / 256, pDescr->GetSectorCount());
    EXPECT_EQ((long) (expect.size() + 511) / 512, pDescr->GetBlockCount());
    long block, track, sector;
    // The notice is made up and not stored on the volume, so it has a size in blocks but no block
    // or track to point to.
    EXPECT_EQ(kDIErrNotSupported, pDescr->GetStorage(0, &block));
    EXPECT_EQ(kDIErrNotSupported, pDescr->GetStorage(0, &track, &sector));
    EXPECT_EQ(kDIErrNotSupported, pDescr->Write("x", 1, nullptr));

    std::string got(expect.size(), '\0');
    // The second read has no Seek before it, so the text matches only if the first one moved the
    // position by 100.
    ASSERT_EQ(kDIErrNone, pDescr->Read(&got[0], 100, nullptr));
    ASSERT_EQ(kDIErrNone, pDescr->Read(&got[100], expect.size() - 100, nullptr));
    EXPECT_EQ(expect, got);
    ASSERT_EQ(kDIErrNone, pDescr->Seek(-10, kSeekEnd));
    char tail[64];
    // Ten bytes are left. Asking for 11 without a count pointer fails and must not move the
    // position, and the read with a count then returns the ten.
    EXPECT_EQ(kDIErrReadPastEOF, pDescr->Read(tail, 11, nullptr));
    EXPECT_EQ((di_off_t) expect.size() - 10, pDescr->Tell());
    size_t actual = 0;
    ASSERT_EQ(kDIErrNone, pDescr->Read(tail, sizeof(tail), &actual));
    EXPECT_EQ(10u, actual);
    EXPECT_EQ(0, memcmp(tail, expect.data() + expect.size() - 10, 10));

    const di_off_t len = (di_off_t) expect.size();
    // The rows run in order on one descriptor, and each starts where the last successful seek
    // ended. The fifth row goes back to 0, which is why moving by len from the current position
    // works in the seventh. One more byte then fails.
    struct SeekCase {
        di_off_t offset;
        DIWhence whence;
        DIError result;
    } seeks[] = {
        { len, kSeekSet, kDIErrNone }, { len + 1, kSeekSet, kDIErrInvalidArg },
        { 0, kSeekEnd, kDIErrNone },   { 1, kSeekEnd, kDIErrInvalidArg },
        { -len, kSeekEnd, kDIErrNone }, { -len - 1, kSeekEnd, kDIErrInvalidArg },
        { len, kSeekCur, kDIErrNone },  { 1, kSeekCur, kDIErrInvalidArg },
    };
    for (const SeekCase& s : seeks) {
        di_off_t before = pDescr->Tell();
        EXPECT_EQ(s.result, pDescr->Seek(s.offset, s.whence)) << s.offset << " " << s.whence;
        if (s.result != kDIErrNone) {
            // A refused seek must leave the position where it was, or the relative rows would
            // start from the wrong place.
            EXPECT_EQ(before, pDescr->Tell());
        }
    }
    EXPECT_EQ(kDIErrNone, pDescr->Close());
    EXPECT_FALSE(pFile->IsFileOpen());
}

TEST(FATFixtures, PCFloppyFromAnotherTool) {
    const std::string dir = FixtureDir();
    if (dir.empty())
        GTEST_SKIP() << "outside fixtures not present";
    std::vector<uint8_t> disk = ReadFile(dir + "/msdos-ren-del.img");
    // 163840 bytes are 320 blocks, the size that MakeFloppy builds too.
    ASSERT_EQ(163840u, disk.size());
    {
        // Its boot sector says 2 sectors per cluster; its files and folders use 1.
        DiskImg img;
        ASSERT_EQ(kDIErrNone, img.OpenImage((dir + "/msdos-ren-del.img").c_str(), '/', true));
        ASSERT_EQ(kDIErrNone, img.AnalyzeImage());
        EXPECT_EQ(DiskImg::kFormatMSDOS, img.GetFSFormat());
        DiskFS* pFS = img.OpenAppropriateDiskFS(false);
        ASSERT_NE(pFS, nullptr);
        ASSERT_EQ(kDIErrNone, pFS->Initialize(&img, DiskFS::kInitModeFull));
        EXPECT_NE(std::string(img.GetNotes()).find("says 2 sectors per cluster, but the volume's files and "
                                                   "folders use 1"),
                  std::string::npos);
        delete pFS;
        img.CloseImage();
    }
    // Its boot sector, on media of 720 KB, is recognised.
    disk.resize(1440 * 512, 0);
    OpenVolume vol;
    ASSERT_EQ(kDIErrNone, vol.Open(disk, true));
    ASSERT_EQ(DiskImg::kFormatMSDOS, vol.img->GetFSFormat());
    std::vector<uint8_t> notice;
    ASSERT_EQ(kDIErrNone, ReadWhole(vol.fs->GetNextFile(nullptr), &notice));
    std::string text(notice.begin(), notice.end());
    // 1440 blocks are 737280 bytes, or 0.703 MB, shown as 0.70. The size in the notice is thus
    // that of the image and not the one stated in the boot sector.
    EXPECT_NE(std::string::npos, text.find("  Volume size : 1440 blocks (0.70MB)\r\n"));
}

/* Writes the floppies built here as seeds for the FAT fuzz target when asked to. */
TEST(FATFuzzSeeds, WriteWhenRequested) {
    // Without the variable the test is skipped, so a normal run writes nothing. The directory must
    // exist, as opening a stream does not create it.
    const char* out = getenv("KORVANE_FAT_SEED_DIR");
    if (out == nullptr)
        GTEST_SKIP() << "set KORVANE_FAT_SEED_DIR to write fuzz seeds";
    // The seed has the wrong cluster size in its boot sector, so it leads into the code that
    // compares that value with the files and folders.
    const std::vector<uint8_t> floppy = MakeFloppy(2);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement.
    std::ofstream(std::string(out) + "/floppy-160k.img", std::ios::binary)
        .write(reinterpret_cast<const char*>(floppy.data()), (std::streamsize) floppy.size());
}

}  // namespace
