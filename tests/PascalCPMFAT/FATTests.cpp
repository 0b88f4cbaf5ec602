/* MS-DOS FAT volumes: recognition from block 0 and the notice file that stands in for the volume. */
#include "TestHelpers.h"

#include <gtest/gtest.h>

using namespace DiskImgLib;
using namespace pcf;

namespace {

// Checks that FAT volumes are recognised from block 0 and the image size alone, and that such a
// volume shows one read-only text file saying it is not supported. MakeImage builds a zeroed image
// whose block 0 takes one of the shapes below, and the recognition tests pair these shapes with
// sizes on both sides of the limit. Other tests cover a volume nested in another one, the notice
// file's text, reads and seeks, and a floppy image from outside, which is skipped if not present.
enum Block0 { kBootSector, kPartitionTable, kNoSignature, kBadTable, kTableNoBootSector, kBootSectorBadStatus };

/* An image of numBlocks blocks whose block 0 holds one of the shapes above. */
std::vector<uint8_t> MakeImage(long numBlocks, Block0 shape) {
    // The rest of the image stays zero, so there is no file allocation table or directory, and a
    // positive result can only rest on block 0 and the size.
    std::vector<uint8_t> buf((size_t) numBlocks * 512, 0);
    uint8_t* b0 = buf.data();
    // Stored low byte first, this puts 0x55 at offset 510 and 0xAA at 511. It is set for every
    // shape, and kNoSignature overwrites it below.
    PutShortLE(b0 + 510, 0xAA55);
    switch (shape) {
    case kBootSector:
        // A jump opcode and a sector size of 512 at offset 11 make the boot sector. The four table
        // entries from offset 446 stay zero.
        b0[0] = 0xEB;
        memcpy(b0 + 3, "MSDOS5.0", 8);
        PutShortLE(b0 + 11, 512);
        break;
    case kPartitionTable:
        b0[0] = 0xFA;
        PutShortLE(b0 + 11, 512);
        // The first 16-byte table entry: status at its start, type at byte 4, first sector at byte
        // 8 and length at byte 12. For 2048 blocks the length is 2048 - 63 = 1985.
        b0[446] = 0x80;
        b0[446 + 4] = 0x06;
        PutLongLE(b0 + 446 + 8, 63);
        PutLongLE(b0 + 446 + 12, (uint32_t) numBlocks - 63);
        break;
    case kNoSignature:
        b0[0] = 0xEB;
        PutShortLE(b0 + 11, 512);
        // The same two bytes in swapped order. All else matches a good boot sector, so the
        // signature alone decides this case.
        PutShortLE(b0 + 510, 0x55AA);
        break;
    case kBadTable:
        b0[0] = 0x33;
        PutShortLE(b0 + 11, 1024);
        // The second entry gets a status other than 0 or 0x80, which spoils the table, while the
        // sector size of 1024 rules out the boot sector. Both have to fail for the image to be
        // refused.
        b0[446 + 16] = 0x01;
        break;
    case kTableNoBootSector:
        b0[0] = 0x33;
        PutShortLE(b0 + 11, 0x1234);
        // Uses the third entry, so a check that looked only at the first one would not see the
        // active partition. The sector size is nonsense on purpose.
        b0[446 + 32] = 0x80;
        b0[446 + 32 + 4] = 0x0C;
        break;
    case kBootSectorBadStatus:
        b0[0] = 0xEB;
        PutShortLE(b0 + 11, 512);
        // Spoils the table but leaves the boot sector good, and one of the two is enough for
        // recognition.
        b0[446] = 0x7F;
        break;
    }
    return buf;
}

// The limit is 720 blocks, or 360 KB: 720 passes and 719 does not, with the same block 0.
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
        // The probe is also called directly, so its own verdict is tested apart from the choice
        // AnalyzeImage makes among all formats.
        EXPECT_EQ(c.isFAT ? kDIErrNone : kDIErrFilesystemNotFound,
                  DiskFSFAT::TestFS(&img, &order, &format, DiskFS::kLeniencyHigh));
        if (c.isFAT) {
            EXPECT_EQ(DiskImg::kFormatMSDOS, format);
        }
    }
}

TEST(FATRecognition, NeverInsideAnotherVolume) {
    std::vector<uint8_t> buf = MakeImage(4000, kBootSector);
    // The same boot sector again at block 2000, where a partition would start.
    memcpy(&buf[2000 * 512], buf.data(), 512);
    DiskImg parent;
    ASSERT_EQ(kDIErrNone, parent.OpenImageFromBufferRO(buf.data(), (long) buf.size()));
    ASSERT_EQ(kDIErrNone, parent.AnalyzeImage());
    ASSERT_EQ(DiskImg::kFormatMSDOS, parent.GetFSFormat());
    DiskImg sub;
    // The part has 2000 blocks, well above the minimum, and starts with a valid boot sector. Its
    // being inside a parent image is thus the only ground for refusal.
    ASSERT_EQ(kDIErrNone, sub.OpenImage(&parent, 2000, 2000));
    ASSERT_EQ(kDIErrNone, sub.AnalyzeImage());
    EXPECT_NE(DiskImg::kFormatMSDOS, sub.GetFSFormat());
    DiskImg::SectorOrder order = DiskImg::kSectorOrderProDOS;
    DiskImg::FSFormat format = DiskImg::kFormatUnknown;
    EXPECT_EQ(kDIErrFilesystemNotFound, DiskFSFAT::TestFS(&sub, &order, &format, DiskFS::kLeniencyHigh));
    // The part reads through its parent and is closed first. The declaration order gives the same
    // sequence if an assertion leaves the test early.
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
    // The -5 values are markers: a refused call must leave the caller's total untouched.
    long total = -5, freeUnits = -5;
    int unit = -5;
    EXPECT_EQ(kDIErrNotSupported, vol.fs->GetFreeSpaceCount(&total, &freeUnits, &unit));
    EXPECT_EQ(-5, total);
    EXPECT_EQ(kDIErrNotSupported, vol.fs->RenameVolume("X"));
    EXPECT_EQ(nullptr, vol.fs->GetNextSubVolume(nullptr));

    const DiskFS::VolumeUsage* pUsage = vol.fs->GetVolumeUsage();
    EXPECT_EQ(0, pUsage->GetActualFreeChunks());
    DiskFS::VolumeUsage::ChunkState cs;
    // First, middle and last block stand for the whole volume: all are reported in use, with no
    // purpose known, so that nothing looks free.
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

    // The size line is computed from the image: 1600 * 512 bytes are 800 KB, or 0.78 MB. Lines end
    // in CR LF, and these bytes count towards the file length checked below.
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
    ASSERT_EQ((di_off_t) expect.size(), pFile->GetDataLength());
    EXPECT_EQ((di_off_t) expect.size(), pFile->GetDataSparseLength());

    A2FileDescr* pDescr = nullptr;
    // Both refused opens come before the successful one, so neither can be mistaken for the
    // "already open" error tested after it.
    EXPECT_EQ(kDIErrForkNotFound, pFile->Open(&pDescr, true, true));
    EXPECT_NE(kDIErrNone, pFile->Open(&pDescr, false, false));
    ASSERT_EQ(kDIErrNone, pFile->Open(&pDescr, true, false));
    A2FileDescr* pOther = nullptr;
    EXPECT_EQ(kDIErrImageAlreadyOpen, pFile->Open(&pOther, true, false));
    // The text lives in no disk block, so the counts are just its length rounded up, and asking
    // where it is stored is refused.
    EXPECT_EQ((long) (expect.size() + 255) / 256, pDescr->GetSectorCount());
    EXPECT_EQ((long) (expect.size() + 511) / 512, pDescr->GetBlockCount());
    long block, track, sector;
    EXPECT_EQ(kDIErrNotSupported, pDescr->GetStorage(0, &block));
    EXPECT_EQ(kDIErrNotSupported, pDescr->GetStorage(0, &track, &sector));
    EXPECT_EQ(kDIErrNotSupported, pDescr->Write("x", 1, nullptr));

    std::string got(expect.size(), '\0');
    // Two reads in a row show that the position carries on from byte 100.
    ASSERT_EQ(kDIErrNone, pDescr->Read(&got[0], 100, nullptr));
    ASSERT_EQ(kDIErrNone, pDescr->Read(&got[100], expect.size() - 100, nullptr));
    EXPECT_EQ(expect, got);
    ASSERT_EQ(kDIErrNone, pDescr->Seek(-10, kSeekEnd));
    char tail[64];
    // A read past the end without a place for the actual count fails and leaves the position
    // alone. With one, the same request is cut to the 10 bytes left.
    EXPECT_EQ(kDIErrReadPastEOF, pDescr->Read(tail, 11, nullptr));
    EXPECT_EQ((di_off_t) expect.size() - 10, pDescr->Tell());
    size_t actual = 0;
    ASSERT_EQ(kDIErrNone, pDescr->Read(tail, sizeof(tail), &actual));
    EXPECT_EQ(10u, actual);
    EXPECT_EQ(0, memcmp(tail, expect.data() + expect.size() - 10, 10));

    const di_off_t len = (di_off_t) expect.size();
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
    // The cases run in sequence on one descriptor, so their order matters. The successful seek to
    // -len from the end leaves the position at 0, which is what makes len from the current
    // position valid, and after it one more byte is too far.
    for (const SeekCase& s : seeks) {
        di_off_t before = pDescr->Tell();
        EXPECT_EQ(s.result, pDescr->Seek(s.offset, s.whence)) << s.offset << " " << s.whence;
        if (s.result != kDIErrNone) {
            // A refused seek must not move the position.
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
    // 163840 bytes are 320 blocks, fewer than the 720 required.
    ASSERT_EQ(163840u, disk.size());
    {
        // A 160 KB floppy is below the size PC media are looked for at.
        DiskImg img;
        ASSERT_EQ(kDIErrNone, img.OpenImage((dir + "/msdos-ren-del.img").c_str(), '/', true));
        ASSERT_EQ(kDIErrNone, img.AnalyzeImage());
        EXPECT_NE(DiskImg::kFormatMSDOS, img.GetFSFormat());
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
    EXPECT_NE(std::string::npos, text.find("  Volume size : 1440 blocks (0.70MB)\r\n"));
}

}  // namespace
