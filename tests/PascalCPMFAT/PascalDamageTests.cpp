/* Apple Pascal volumes with directories that lie: damaged volumes open read-only with a note, or fail cleanly. */
#include "PascalTestUtil.h"

#include <gtest/gtest.h>

using namespace DiskImgLib;
using namespace pcf;

namespace {

// Builds Pascal volumes in memory whose directory entries contradict each other, the header or the
// image, and pins down how the library answers. VolumeWith formats an image, marks its data blocks
// and plants the entries; a test may then patch header fields before OpenVolume opens the buffer,
// and notes, quality, lengths and error codes are compared. A block's bytes repeat its number, so
// what a read returns shows which blocks it came from. Runs are half-open: first 6 and next 10
// cover blocks 6 to 9.
struct Entry {
    uint16_t first, next;
    uint16_t bytesInLast;
};

/* A formatted 280-block volume whose directory holds exactly these entries, each block marked. */
std::vector<uint8_t> VolumeWith(const std::vector<Entry>& entries) {
    std::vector<uint8_t> buf = MakePascalImage(280, "BAD");
    // Marking starts at block 6 so the boot blocks and the directory just written by the formatter
    // stay intact. The mark is the low byte of the block number, so block 279 carries 23.
    for (long block = 6; block < 280; block++)
        memset(RawBlock(buf, block), (int) (block & 0xFF), 512);
    // Slot 0 is the volume header, so files begin at slot 1 and the first entry given is named F1.
    int idx = 1;
    for (const Entry& e : entries) {
        std::string name = "F" + std::to_string(idx);
        PutRawEntry(buf, idx++, e.first, e.next, A2FilePascal::kTypeData, name.c_str(), e.bytesInLast);
    }
    // The header has its own file count, which must agree with the entries. Tests that want a
    // wrong count overwrite it after this call.
    SetRawFileCount(buf, (uint16_t) entries.size());
    return buf;
}

TEST(PascalDamage, BadRunsMakeTheVolumeReadOnly) {
    struct Case {
        const char* what;
        std::vector<Entry> entries;
        const char* badFile;
        A2File::FileQuality quality;
        // Whole blocks before the last, times 512, plus the bytes in the last: 8 to 12 with 100
        // gives 3 * 512 + 100 = 1636. An empty or backward run has length 0, and 600 bytes in the
        // last block count as 512.
        di_off_t badLength;
        const char* note;
    } cases[] = {
        { "no blocks", { { 6, 10, 512 }, { 20, 20, 512 } }, "F2", A2File::kFileDamaged, 0,
          "- WARNING: One or more files are damaged.\n"
          "- WARNING: 'F2' is damaged: its blocks 20 to 20 run backwards or are empty.\n" },
        { "overlaps the previous file", { { 6, 10, 512 }, { 8, 12, 100 } }, "F2", A2File::kFileDamaged,
          3 * 512 + 100,
          "- WARNING: One or more files are damaged.\n"
          "- WARNING: 'F2' is damaged: it starts at block 8, inside the blocks before it (up to 9).\n" },
        { "overlaps the directory", { { 4, 8, 512 } }, "F1", A2File::kFileDamaged, 4 * 512,
          "- WARNING: One or more files are damaged.\n"
          "- WARNING: 'F1' is damaged: it starts at block 4, inside the blocks before it (up to 5).\n" },
        { "runs backwards", { { 30, 20, 512 }, { 40, 41, 512 } }, "F1", A2File::kFileDamaged, 0,
          "- WARNING: One or more files are damaged.\n"
          "- WARNING: 'F1' is damaged: its blocks 30 to 20 run backwards or are empty.\n" },
        // The length stays as the directory gives it; the blocks past the end cannot be read.
        { "ends past the image", { { 6, 10, 512 }, { 270, 300, 512 } }, "F2", A2File::kFileDamaged, 30 * 512,
          "- WARNING: One or more files are damaged.\n"
          "- WARNING: 'F2' is damaged: its blocks 280 to 299 lie past the end of the image (280 blocks).\n" },
        { "last block overfull", { { 6, 10, 600 } }, "F1", A2File::kFileSuspicious, 4 * 512,
          "- WARNING: One or more files look suspicious.\n" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> buf = VolumeWith(c.entries);
        // The image is opened directly on buf, so a stray write would show up as a difference from
        // this copy.
        const std::vector<uint8_t> before = buf;
        OpenVolume vol;
        // Opened for writing, so the refusals below come from the damage and not from the way the
        // volume was opened.
        ASSERT_EQ(kDIErrNone, vol.Open(buf, false));
        EXPECT_TRUE(vol.fs->GetFSDamaged());
        EXPECT_STREQ(c.note, vol.img->GetNotes());
        A2File* pBad = FindFile(vol.fs.get(), c.badFile);
        ASSERT_NE(nullptr, pBad);
        EXPECT_EQ(c.quality, pBad->GetQuality());
        EXPECT_EQ(c.badLength, pBad->GetDataLength());

        // Every file inside the image still reads, and only from its own blocks; one that runs past
        // the end fails to read rather than handing out something else.
        for (A2File* pFile = vol.fs->GetNextFile(nullptr); pFile != nullptr; pFile = vol.fs->GetNextFile(pFile)) {
            std::vector<uint8_t> data;
            // The next block may equal 280, as that is one past the last block of the image. The
            // run 270 to 300 goes beyond it, and its read must fail as a whole.
            if (AsPascal(pFile)->fNextBlock > 280) {
                EXPECT_NE(kDIErrNone, ReadWhole(pFile, &data)) << pFile->GetPathName();
                continue;
            }
            ASSERT_EQ(kDIErrNone, ReadWhole(pFile, &data)) << pFile->GetPathName();
            uint16_t first = AsPascal(pFile)->fStartBlock;
            for (size_t i = 0; i < data.size(); i++) {
                // Byte 1600 of the file starting at block 8 belongs to block 8 + 3 = 11. A file of
                // length 0 gives no bytes, so nothing is compared.
                long block = first + (long) (i / 512);
                if (block >= 6) {    // blocks before 6 are the boot blocks and the directory
                    ASSERT_EQ((uint8_t) (block & 0xFF), data[i]) << pFile->GetPathName() << " @" << i;
                }
            }
        }

        // Writing of any kind is refused; renaming the volume is still allowed.
        EXPECT_EQ(kDIErrDamagedFilesystem, WriteNewFile(vol.fs.get(), "NEW", 0x04, Pattern(10)));
        EXPECT_EQ(kDIErrDamagedFilesystem, vol.fs->DeleteFile(pBad));
        EXPECT_EQ(kDIErrDamagedFilesystem, vol.fs->RenameFile(pBad, "X"));
        EXPECT_EQ(kDIErrDamagedFilesystem, vol.fs->SetFileInfo(pBad, 0x02, 0, 0));
        A2FileDescr* pDescr = nullptr;
        // The first flag asks for read-only access. ReadWhole passes true and gets the same file
        // open where its blocks exist; passing false asks to write and is refused.
        EXPECT_EQ(kDIErrDamagedFilesystem, pBad->Open(&pDescr, false, false));
        EXPECT_EQ(before, buf);
    }
}

/* A listing open puts the checks off: a change asked for first is refused as on a full open, and
   the notes are a full open's. */
TEST(PascalDamage, ListingOpenRefusesChangesAsAFullOpen) {
    std::vector<uint8_t> buf = VolumeWith({ { 6, 10, 512 }, { 8, 12, 100 } });
    const std::vector<uint8_t> before = buf;
    OpenVolume full, light;
    std::vector<uint8_t> fullBuf = buf;
    ASSERT_EQ(kDIErrNone, full.Open(fullBuf, false));
    ASSERT_EQ(kDIErrNone, light.Open(buf, false, DiskFS::kInitModeListing));
    EXPECT_TRUE(light.fs->GetUsageScanPending());
    // The first change forces the postponed scan, which finds blocks 8 and 9 claimed by both
    // files, and the write is then refused. The pending flag is therefore true before this call
    // and false after it.
    EXPECT_EQ(kDIErrDamagedFilesystem, WriteNewFile(light.fs.get(), "NEW", 0x04, Pattern(10)));
    EXPECT_FALSE(light.fs->GetUsageScanPending());
    EXPECT_STREQ(full.img->GetNotes(), light.img->GetNotes());
    EXPECT_EQ(before, buf);
}

TEST(PascalDamage, FileCountBeyondTheDirectory) {
    std::vector<Entry> entries;
    // One-block files fill the 77 file slots of the directory: F1 lies in block 6 and F77 in block
    // 82.
    for (uint16_t i = 0; i < 77; i++)
        entries.push_back({ (uint16_t) (6 + i), (uint16_t) (7 + i), 512 });
    std::vector<uint8_t> buf = VolumeWith(entries);
    // The entries themselves stay sound, so the count alone must set the damaged flag and produce
    // the single note.
    SetRawFileCount(buf, 100);
    OpenVolume vol;
    ASSERT_EQ(kDIErrNone, vol.Open(buf, false));
    EXPECT_EQ(77, vol.fs->GetFileCount());
    EXPECT_TRUE(vol.fs->GetFSDamaged());
    EXPECT_STREQ("- WARNING: Pascal fNumFiles (100) exceeds max files (77); trimming.\n", vol.img->GetNotes());
    EXPECT_EQ(kDIErrDamagedFilesystem, vol.fs->DeleteFile(FindFile(vol.fs.get(), "F1")));
    std::vector<uint8_t> data;
    ASSERT_EQ(kDIErrNone, ReadWhole(FindFile(vol.fs.get(), "F77"), &data));
    // F77 is the last slot that survives the trimming, and its block 82 is filled with the value
    // 82.
    EXPECT_EQ(std::vector<uint8_t>(512, 82), data);
}

TEST(PascalDamage, DirectoryEndsOutOfRange) {
    struct Case {
        uint16_t nextBlock;
        const char* note;
    } cases[] = {
        { 40, "- WARNING: Pascal directory is too big (40 blocks); trimming.\n" },
        { 0xFFFF, "- WARNING: Pascal directory is too big (65535 blocks); trimming.\n" },
        { 2, "- WARNING: Pascal fNumFiles (3) exceeds max files (0); trimming.\n" },
        { 0, "- WARNING: Pascal fNumFiles (3) exceeds max files (0); trimming.\n" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nextBlock);
        std::vector<uint8_t> buf = VolumeWith({ { 40, 41, 512 } });
        // Offset 2 of the header is the block after the directory, at the same place as a file
        // entry's next block. Values 2 and 0 leave no directory blocks, hence the maximum of 0
        // files in the note.
        PutShortLE(RawDirEntry(buf, 0) + 2, c.nextBlock);
        SetRawFileCount(buf, 3);
        OpenVolume vol;
        EXPECT_EQ(kDIErrDamagedFilesystem, vol.Open(buf, true));
        // OpenVolume keeps the image when initialising the file system fails, so the notes can
        // still be read here.
        EXPECT_STREQ(c.note, vol.img->GetNotes());
    }
}

TEST(PascalDamage, TotalBlocksBeyondTheImage) {
    // A header that claims more blocks than the image has: new files still go where the image has room.
    std::vector<uint8_t> buf = VolumeWith({ { 6, 10, 512 }, { 250, 280, 512 } });
    // Offset 0x0E holds the volume's total block count.
    PutShortLE(RawDirEntry(buf, 0) + 0x0E, 1600);
    {
        OpenVolume vol;
        ASSERT_EQ(kDIErrNone, vol.Open(buf, false));
        EXPECT_FALSE(vol.fs->GetFSDamaged());
        // The files take blocks 6 to 9 and 250 to 279, which leaves 10 to 249, or 240 blocks.
        // Counting up to the claimed 1600 would add 1320 blocks that the image does not have.
        EXPECT_EQ(240, FreeBlocks(vol.fs.get()));
        A2File* pFile = nullptr;
        ASSERT_EQ(kDIErrNone, WriteNewFile(vol.fs.get(), "INSIDE", 0x04, Pattern(5000), &pFile));
        EXPECT_EQ(10, AsPascal(pFile)->fStartBlock);
    }
    // The inner volume has been closed by the end of its scope, so this second open shows that the
    // new file reached the buffer.
    OpenVolume vol;
    ASSERT_EQ(kDIErrNone, vol.Open(buf, true));
    EXPECT_FALSE(vol.fs->GetFSDamaged());
    std::vector<uint8_t> data;
    ASSERT_EQ(kDIErrNone, ReadWhole(FindFile(vol.fs.get(), "INSIDE"), &data));
    EXPECT_EQ(Pattern(5000), data);
}

TEST(PascalDamage, SuspiciousEndPastTheVolume) {
    std::vector<uint8_t> buf = VolumeWith({ { 6, 10, 512 }, { 190, 250, 512 } });
    // The header now claims 200 blocks while the image keeps 280. The run 190 to 250 leaves the
    // volume but not the image, so the file is only suspicious and its 60 blocks still read, yet
    // the volume counts as damaged.
    PutShortLE(RawDirEntry(buf, 0) + 0x0E, 200);
    OpenVolume vol;
    ASSERT_EQ(kDIErrNone, vol.Open(buf, true));
    EXPECT_TRUE(vol.fs->GetFSDamaged());
    EXPECT_EQ(A2File::kFileSuspicious, FindFile(vol.fs.get(), "F2")->GetQuality());
    EXPECT_STREQ("- WARNING: One or more files look suspicious.\n", vol.img->GetNotes());
    std::vector<uint8_t> data;
    ASSERT_EQ(kDIErrNone, ReadWhole(FindFile(vol.fs.get(), "F2"), &data));
    EXPECT_EQ(60u * 512, data.size());
}

}  // namespace
