/* Apple Pascal volumes: formatting, creating, writing, deleting, renaming; read back through a fresh open. */
#include "PascalTestUtil.h"

#include <gtest/gtest.h>

using namespace DiskImgLib;
using namespace pcf;

namespace {

// The two supported sizes differ in their boot code: the 280-block disk fills blocks 0 and 1, the
// 1600-block disk has code in block 0 and leaves block 1 zero. The raw bytes are checked first and
// then the same volume through a normal open, so an error shared by formatter and reader cannot
// hide.
TEST(PascalFormat, FreshVolumes) {
    struct Case {
        long blocks;
        const uint8_t* block0;
        bool block1Zero;
    } cases[] = {
        { 280, gPascal525Block0, false },
        { 1600, gPascal35Block0, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.blocks);
        std::vector<uint8_t> buf = MakePascalImage(c.blocks, "TEST");
        EXPECT_EQ(0, memcmp(c.block0, RawBlock(buf, 0), 512));
        if (c.block1Zero) {
            EXPECT_EQ(std::vector<uint8_t>(512, 0), std::vector<uint8_t>(RawBlock(buf, 1), RawBlock(buf, 1) + 512));
        } else {
            EXPECT_EQ(0, memcmp(gPascal525Block1, RawBlock(buf, 1), 512));
        }
        EXPECT_EQ(0, RawShort(buf, 0, 0x00));
        // The header is laid out like a file entry, with the next-block field at offset 2. It
        // holds 6 because the directory ends with block 5 and file data may start right after it.
        EXPECT_EQ(6, RawShort(buf, 0, 0x02));
        EXPECT_EQ(0, RawShort(buf, 0, 0x04));
        EXPECT_EQ(4, RawDirEntry(buf, 0)[6]);
        EXPECT_EQ(0, memcmp("TEST", RawDirEntry(buf, 0) + 7, 4));
        // Offset 0x0E holds the volume size in blocks and 0x10 the number of files.
        EXPECT_EQ(c.blocks, RawShort(buf, 0, 0x0E));
        EXPECT_EQ(0, RawShort(buf, 0, 0x10));
        EXPECT_EQ(0, RawShort(buf, 0, 0x12));
        // Formatting stamps a fixed date, which decodes to 7 November 1984, so a fresh image does
        // not depend on the day it was made.
        EXPECT_EQ(0xA87B, RawShort(buf, 0, 0x14));

        OpenVolume vol;
        ASSERT_EQ(kDIErrNone, vol.Open(buf, true));
        EXPECT_EQ(DiskImg::kFormatPascal, vol.img->GetFSFormat());
        EXPECT_STREQ("TEST", vol.fs->GetVolumeName());
        EXPECT_STREQ("TEST", vol.fs->GetBareVolumeName());
        EXPECT_STREQ("Pascal TEST:", vol.fs->GetVolumeID());
        EXPECT_EQ(0, vol.fs->GetFileCount());
        EXPECT_TRUE(vol.fs->GetReadWriteSupported());
        EXPECT_FALSE(vol.fs->GetFSDamaged());
        long total = 0, freeUnits = 0;
        int unit = 0;
        ASSERT_EQ(kDIErrNone, vol.fs->GetFreeSpaceCount(&total, &freeUnits, &unit));
        EXPECT_EQ(c.blocks, total);
        // Two boot blocks and four directory blocks are never free, even on an empty volume.
        EXPECT_EQ(c.blocks - 6, freeUnits);
        EXPECT_EQ(512, unit);
        EXPECT_EQ(-1, vol.fs->GetFSNumBlocks());
    }
}

// This goes the whole way through a host file: create, format, write and close, then open again
// with a second DiskImg that has to recognise the format from the file alone.
TEST(PascalFormat, ThroughImageCreationOnAHostFile) {
    TempDir dir;
    const std::string path = dir.File("new.po");
    {
        DiskImg img;
        ASSERT_EQ(kDIErrNone, img.CreateImage(path.c_str(), nullptr, DiskImg::kOuterFormatNone,
                                              DiskImg::kFileFormatUnadorned, DiskImg::kPhysicalFormatSectors,
                                              nullptr, DiskImg::kSectorOrderProDOS,
                                              DiskImg::kFormatGenericProDOSOrd, 280, false));
        ASSERT_EQ(kDIErrNone, img.FormatImage(DiskImg::kFormatPascal, "NEWVOL"));
        // Formatting switches the image from the generic format to Pascal, so the matching DiskFS
        // can be opened at once, without another AnalyzeImage.
        EXPECT_EQ(DiskImg::kFormatPascal, img.GetFSFormat());
        std::unique_ptr<DiskFS> pFS(img.OpenAppropriateDiskFS(false));
        ASSERT_EQ(kDIErrNone, pFS->Initialize(&img, DiskFS::kInitModeFull));
        ASSERT_EQ(kDIErrNone, WriteNewFile(pFS.get(), "NOTES.TEXT", 0x03, Pattern(3000, 1)));
        // The DiskFS must be gone before CloseImage, and both must be done before the file is
        // opened a second time below.
        pFS.reset();
        ASSERT_EQ(kDIErrNone, img.CloseImage());
    }
    DiskImg img;
    ASSERT_EQ(kDIErrNone, img.OpenImage(path.c_str(), '/', true));
    ASSERT_EQ(kDIErrNone, img.AnalyzeImage());
    ASSERT_EQ(DiskImg::kFormatPascal, img.GetFSFormat());
    std::unique_ptr<DiskFS> pFS(img.OpenAppropriateDiskFS(false));
    ASSERT_EQ(kDIErrNone, pFS->Initialize(&img, DiskFS::kInitModeFull));
    EXPECT_STREQ("NEWVOL", pFS->GetVolumeName());
    std::vector<uint8_t> data;
    ASSERT_EQ(kDIErrNone, ReadWhole(FindFile(pFS.get(), "NOTES.TEXT"), &data));
    EXPECT_EQ(Pattern(3000, 1), data);
    pFS.reset();
    img.CloseImage();
}

// A refused format must leave no trace: no DiskFS still counted on the image and not one changed
// byte. The names cover empty, 8 characters, a space and a colon.
TEST(PascalFormat, Refusals) {
    for (const char* name : { "", "EIGHTCHR", "BAD NAME", "A:B" }) {
        std::vector<uint8_t> buf(280 * 512, 0);
        DiskImg img;
        ASSERT_EQ(kDIErrNone, img.OpenImageFromBufferRW(buf.data(), (long) buf.size()));
        ASSERT_EQ(kDIErrNone, img.AnalyzeImage());
        ASSERT_EQ(kDIErrNone, img.OverrideFormat(DiskImg::kPhysicalFormatSectors, DiskImg::kFormatGenericProDOSOrd,
                                                 DiskImg::kSectorOrderProDOS));
        EXPECT_EQ(kDIErrInvalidArg, img.FormatImage(DiskImg::kFormatPascal, name)) << name;
        EXPECT_EQ(0, img.GetDiskFSRefCnt());
        img.CloseImage();
        // The comparison comes after the close, so data held back and written late would be
        // noticed too.
        EXPECT_EQ(std::vector<uint8_t>(280 * 512, 0), buf);
    }
    // Only the two floppy sizes have bootstraps.
    std::vector<uint8_t> buf(560 * 512, 0);
    DiskImg img;
    ASSERT_EQ(kDIErrNone, img.OpenImageFromBufferRW(buf.data(), (long) buf.size()));
    ASSERT_EQ(kDIErrNone, img.AnalyzeImage());
    ASSERT_EQ(kDIErrNone, img.OverrideFormat(DiskImg::kPhysicalFormatSectors, DiskImg::kFormatGenericProDOSOrd,
                                             DiskImg::kSectorOrderProDOS));
    EXPECT_NE(kDIErrNone, img.FormatImage(DiskImg::kFormatPascal, "BIG"));
    EXPECT_EQ(0, img.GetDiskFSRefCnt());
    // The image must not claim to be Pascal after a format that failed.
    EXPECT_NE(DiskImg::kFormatPascal, img.GetFSFormat());
    img.CloseImage();
    EXPECT_EQ(std::vector<uint8_t>(560 * 512, 0), buf);
}

// Formatting keeps the case of the name as given, while renaming turns it to upper case. Renaming
// "myvol" to itself therefore does change the disk.
TEST(PascalFormat, VolumeNameCaseAndRename) {
    std::vector<uint8_t> buf = MakePascalImage(280, "myvol");
    EXPECT_EQ(0, memcmp("myvol", RawDirEntry(buf, 0) + 7, 5));
    {
        OpenVolume vol;
        ASSERT_EQ(kDIErrNone, vol.Open(buf, false));
        EXPECT_STREQ("myvol", vol.fs->GetVolumeName());
        ASSERT_EQ(kDIErrNone, vol.fs->RenameVolume("myvol"));
        EXPECT_STREQ("MYVOL", vol.fs->GetVolumeName());
        EXPECT_STREQ("Pascal MYVOL:", vol.fs->GetVolumeID());
        // Eight characters, none at all and an embedded space are refused. The raw check after
        // this block shows that MYVOL is still on the disk after all three.
        EXPECT_EQ(kDIErrInvalidArg, vol.fs->RenameVolume("TOOLONGX"));
        EXPECT_EQ(kDIErrInvalidArg, vol.fs->RenameVolume(""));
        EXPECT_EQ(kDIErrInvalidArg, vol.fs->RenameVolume("A B"));
    }
    EXPECT_EQ(0, memcmp("MYVOL", RawDirEntry(buf, 0) + 7, 5));
    {
        OpenVolume vol;
        ASSERT_EQ(kDIErrNone, vol.Open(buf, false));
        ASSERT_EQ(kDIErrNone, vol.fs->RenameVolume("AB"));
    }
    // Only the new name's bytes change; the rest of the 7-byte field keeps the old ones.
    EXPECT_EQ(2, RawDirEntry(buf, 0)[6]);
    EXPECT_EQ(0, memcmp("ABVOL", RawDirEntry(buf, 0) + 7, 5));
    OpenVolume vol;
    ASSERT_EQ(kDIErrNone, vol.Open(buf, true));
    EXPECT_STREQ("AB", vol.fs->GetVolumeName());
    EXPECT_EQ(kDIErrAccessDenied, vol.fs->RenameVolume("CD"));
}

// Two files are followed from creation to the raw directory. The first is created and written in
// separate steps, so the state in between can be checked; the second must start where the first
// one ended.
TEST(PascalWrite, LayoutOfNewFiles) {
    std::vector<uint8_t> buf = MakePascalImage(280, "LAYOUT");
    {
        OpenVolume vol;
        ASSERT_EQ(kDIErrNone, vol.Open(buf, false));
        DiskFS::CreateParms parms = {};
        parms.pathName = "first.data";
        parms.storageType = 1;
        // 0xF4 maps to the graf kind, checked below both in the raw entry and through the reopened
        // volume.
        parms.fileType = 0xF4;
        A2File* pFile = nullptr;
        ASSERT_EQ(kDIErrNone, vol.fs->CreateFile(&parms, &pFile));
        EXPECT_STREQ("FIRST.DATA", pFile->GetPathName());
        EXPECT_EQ(6, AsPascal(pFile)->fStartBlock);
        EXPECT_EQ(7, AsPascal(pFile)->fNextBlock);    // one block held until written
        EXPECT_EQ(0, pFile->GetDataLength());
        // The count and the entry are already in buf while the volume is open: CreateFile writes
        // the directory itself and does not wait for a close.
        EXPECT_EQ(1, RawShort(buf, 0, 0x10));
        EXPECT_EQ(7, RawShort(buf, 1, 0x02));

        A2FileDescr* pDescr = nullptr;
        ASSERT_EQ(kDIErrNone, pFile->Open(&pDescr, false, false));
        const std::vector<uint8_t> data = Pattern(1000, 2);
        ASSERT_EQ(kDIErrNone, pDescr->Write(data.data(), data.size(), nullptr));
        ASSERT_EQ(kDIErrNone, pDescr->Close());
        EXPECT_EQ(1000, pFile->GetDataLength());
        // 1000 bytes need two blocks, so the end moves from 7 to 8. Length and end block are
        // checked after Close, when the write is complete.
        EXPECT_EQ(8, AsPascal(pFile)->fNextBlock);

        ASSERT_EQ(kDIErrNone, WriteNewFile(vol.fs.get(), "SECOND.TEXT", 0x04, Pattern(512, 4), &pFile));
        // Starting at 8 shows that the allocator uses the first file's final size and not the
        // single block it held at first.
        EXPECT_EQ(8, AsPascal(pFile)->fStartBlock);
        EXPECT_EQ(9, AsPascal(pFile)->fNextBlock);
        EXPECT_EQ(280 - 9, FreeBlocks(vol.fs.get()));
    }

    // The directory as another reader sees it: entries in block order with their fields.
    EXPECT_EQ(2, RawShort(buf, 0, 0x10));
    EXPECT_EQ(6, RawShort(buf, 1, 0x00));
    EXPECT_EQ(8, RawShort(buf, 1, 0x02));
    EXPECT_EQ(A2FilePascal::kTypeGraf, RawShort(buf, 1, 0x04));
    EXPECT_EQ(10, RawDirEntry(buf, 1)[6]);
    // The name field is 15 bytes wide and its unused part must be zero, so no stray memory gets
    // onto the disk.
    EXPECT_EQ(0, memcmp("FIRST.DATA\0\0\0\0\0", RawDirEntry(buf, 1) + 7, 15));
    // The field counts the bytes used in the last block: 1000 less one full block of 512 is 488.
    EXPECT_EQ(488, RawShort(buf, 1, 0x16));
    EXPECT_NE(0, RawShort(buf, 1, 0x18));
    EXPECT_EQ(8, RawShort(buf, 2, 0x00));
    EXPECT_EQ(9, RawShort(buf, 2, 0x02));
    EXPECT_EQ(A2FilePascal::kTypeData, RawShort(buf, 2, 0x04));    // BIN has no kind: data
    // A file that exactly fills its last block stores 512 here, not 0.
    EXPECT_EQ(512, RawShort(buf, 2, 0x16));
    // The partial last block is padded with zeros.
    EXPECT_EQ(0, memcmp(Pattern(1000, 2).data(), RawBlock(buf, 6), 1000));
    EXPECT_EQ(std::vector<uint8_t>(24, 0), std::vector<uint8_t>(RawBlock(buf, 7) + 488, RawBlock(buf, 7) + 512));

    OpenVolume vol;
    ASSERT_EQ(kDIErrNone, vol.Open(buf, true));
    EXPECT_FALSE(vol.fs->GetFSDamaged());
    A2File* pFirst = FindFile(vol.fs.get(), "FIRST.DATA");
    ASSERT_NE(nullptr, pFirst);
    EXPECT_EQ(1000, pFirst->GetDataLength());
    EXPECT_EQ(0xF4u, pFirst->GetFileType());
    time_t now = time(nullptr);
    EXPECT_LE(pFirst->GetModWhen(), now);
    // The entry keeps the day alone, so the time read back is local midnight and may lie almost a
    // day in the past. Two days of slack also cover a test run that crosses midnight.
    EXPECT_GT(pFirst->GetModWhen(), now - 2 * 86400);
    std::vector<uint8_t> got;
    ASSERT_EQ(kDIErrNone, ReadWhole(pFirst, &got));
    EXPECT_EQ(Pattern(1000, 2), got);
    ASSERT_EQ(kDIErrNone, ReadWhole(FindFile(vol.fs.get(), "SECOND.TEXT"), &got));
    EXPECT_EQ(Pattern(512, 4), got);
}

// A new file goes into the largest run of free blocks, and the first one wins a tie. In the first
// case the gaps are 10 blocks at 10 and 250 at 30, so block 30 is chosen. In the second all three
// gaps, at 6, 20 and 270, are 10 blocks long and 6 wins. In the third, 190 blocks at 10 beat 10
// blocks at 270.
TEST(PascalWrite, LargestGapWinsAndTiesGoEarly) {
    struct Case {
        const char* what;
        // Each pair is a first block and the block after the last one, in ascending order as the
        // directory needs them.
        std::vector<std::pair<uint16_t, uint16_t>> runs;
        uint16_t expectStart;
        int expectIndex;    // position of the new file in the list
    } cases[] = {
        { "gap after the last file", { { 6, 10 }, { 20, 30 } }, 30, 2 },
        { "equal gaps: the first one", { { 16, 20 }, { 30, 270 } }, 6, 0 },
        { "gap between files", { { 6, 10 }, { 200, 270 } }, 10, 1 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> buf = MakePascalImage(280, "GAPS");
        int idx = 1;
        for (auto [first, next] : c.runs) {
            std::string name = "F" + std::to_string(idx);
            PutRawEntry(buf, idx++, first, next, A2FilePascal::kTypeData, name.c_str(), 512);
        }
        SetRawFileCount(buf, (uint16_t) c.runs.size());
        {
            OpenVolume vol;
            ASSERT_EQ(kDIErrNone, vol.Open(buf, false));
            // The handmade directory has to be accepted as sound first; otherwise the later checks
            // would say nothing about allocation.
            ASSERT_FALSE(vol.fs->GetFSDamaged());
            A2File* pNew = nullptr;
            ASSERT_EQ(kDIErrNone, WriteNewFile(vol.fs.get(), "NEW", 0x00, Pattern(2000), &pNew));
            EXPECT_EQ(c.expectStart, AsPascal(pNew)->fStartBlock);
        }
        OpenVolume vol;
        ASSERT_EQ(kDIErrNone, vol.Open(buf, true));
        EXPECT_FALSE(vol.fs->GetFSDamaged());
        std::vector<std::string> names = FileNames(vol.fs.get());
        ASSERT_EQ(c.runs.size() + 1, names.size());
        EXPECT_EQ("NEW", names[c.expectIndex]);
        // The directory stays sorted by block, so the new entry is inserted and not simply added
        // at the end. Raw entry numbers are one higher than list positions because entry 0 is the
        // volume header.
        EXPECT_EQ(c.expectStart, RawShort(buf, c.expectIndex + 1, 0x00));
        // 2000 bytes round up to four blocks.
        EXPECT_EQ(c.expectStart + 4, RawShort(buf, c.expectIndex + 1, 0x02));
        std::vector<uint8_t> got;
        ASSERT_EQ(kDIErrNone, ReadWhole(FindFile(vol.fs.get(), "NEW"), &got));
        EXPECT_EQ(Pattern(2000), got);
    }
}

TEST(PascalWrite, OutOfSpace) {
    std::vector<uint8_t> buf = MakePascalImage(280, "FULL");
    // The two entries leave blocks 200 to 209 as the only gap on the disk.
    PutRawEntry(buf, 1, 6, 200, A2FilePascal::kTypeData, "BIG", 512);
    PutRawEntry(buf, 2, 210, 280, A2FilePascal::kTypeData, "END", 512);
    SetRawFileCount(buf, 2);
    {
        OpenVolume vol;
        ASSERT_EQ(kDIErrNone, vol.Open(buf, false));
        // The best gap is 10 blocks: 5121 bytes need 11.
        EXPECT_EQ(kDIErrDiskFull, WriteNewFile(vol.fs.get(), "TOOBIG", 0x00, Pattern(5121)));
        A2File* pFile = FindFile(vol.fs.get(), "TOOBIG");
        ASSERT_NE(nullptr, pFile);
        // Creating the file succeeded and only the write failed, so TOOBIG remains as an empty
        // file holding one block. A caller that wants it gone has to delete it.
        EXPECT_EQ(200, AsPascal(pFile)->fStartBlock);
        EXPECT_EQ(201, AsPascal(pFile)->fNextBlock);
        EXPECT_EQ(0, pFile->GetDataLength());
        // TOOBIG still holds block 200, so nine blocks are left, and this file needs exactly nine.
        EXPECT_EQ(kDIErrNone, WriteNewFile(vol.fs.get(), "FITS", 0x00, Pattern(9 * 512)));
        EXPECT_EQ(0, FreeBlocks(vol.fs.get()));
        EXPECT_EQ(kDIErrDiskFull, WriteNewFile(vol.fs.get(), "NOROOM", 0x00, Pattern(1)));
        // With no free block creation itself fails, so unlike TOOBIG this file leaves no entry
        // behind.
        EXPECT_EQ(nullptr, FindFile(vol.fs.get(), "NOROOM"));
    }
    OpenVolume vol;
    ASSERT_EQ(kDIErrNone, vol.Open(buf, true));
    EXPECT_FALSE(vol.fs->GetFSDamaged());
    EXPECT_EQ((std::vector<std::string>{ "BIG", "TOOBIG", "FITS", "END" }), FileNames(vol.fs.get()));
    EXPECT_EQ(0, FindFile(vol.fs.get(), "TOOBIG")->GetDataLength());
    // FITS ends exactly where END begins; END ends at the volume's last block.
    std::vector<uint8_t> got;
    ASSERT_EQ(kDIErrNone, ReadWhole(FindFile(vol.fs.get(), "FITS"), &got));
    EXPECT_EQ(Pattern(9 * 512), got);
    ASSERT_EQ(kDIErrNone, ReadWhole(FindFile(vol.fs.get(), "END"), &got));
    // END runs from block 210 to 279, which is 70 full blocks.
    EXPECT_EQ(70u * 512, got.size());
}

// Four directory blocks are 2048 bytes, room for 78 entries of 26 bytes; one is the volume header,
// which leaves 77 for files.
TEST(PascalWrite, DirectoryHolds77Files) {
    std::vector<uint8_t> buf = MakePascalImage(280, "MANY");
    {
        OpenVolume vol;
        ASSERT_EQ(kDIErrNone, vol.Open(buf, false));
        for (int i = 0; i < 77; i++) {
            std::string name = "FILE" + std::to_string(i);
            // Every file is at most 176 bytes and so takes one block. The disk stays mostly empty,
            // and the refusal below can only come from the directory. Length and seed vary with i
            // so that mixed-up files would be noticed.
            ASSERT_EQ(kDIErrNone, WriteNewFile(vol.fs.get(), name.c_str(), 0x04, Pattern(100 + i, i))) << i;
        }
        EXPECT_EQ(kDIErrVolumeDirFull, WriteNewFile(vol.fs.get(), "ONEMORE", 0x04, Pattern(10)));
        EXPECT_EQ(77, vol.fs->GetFileCount());
    }
    OpenVolume vol;
    ASSERT_EQ(kDIErrNone, vol.Open(buf, true));
    EXPECT_FALSE(vol.fs->GetFSDamaged());
    ASSERT_EQ(77, vol.fs->GetFileCount());
    std::vector<uint8_t> got;
    ASSERT_EQ(kDIErrNone, ReadWhole(FindFile(vol.fs.get(), "FILE76"), &got));
    EXPECT_EQ(Pattern(176, 76), got);
    EXPECT_EQ(280 - 6 - 77, FreeBlocks(vol.fs.get()));
}

// The three files take two blocks each: A has 6 and 7, B has 8 and 9, C has 10 and 11. Deleting
// removes a directory entry and lowers the count; the data of the other files stays where it is.
TEST(PascalWrite, DeleteFirstAndLast) {
    std::vector<uint8_t> buf = MakePascalImage(280, "DEL");
    {
        OpenVolume vol;
        ASSERT_EQ(kDIErrNone, vol.Open(buf, false));
        for (const char* name : { "A", "B", "C" })
            ASSERT_EQ(kDIErrNone, WriteNewFile(vol.fs.get(), name, 0x04, Pattern(1024, name[0])));
        // Last entry: nothing moves, the old slot keeps its bytes.
        ASSERT_EQ(kDIErrNone, vol.fs->DeleteFile(FindFile(vol.fs.get(), "C")));
        EXPECT_EQ(2, RawShort(buf, 0, 0x10));
        // The stale entry for C is harmless because readers stop at the count in the header.
        EXPECT_EQ(10, RawShort(buf, 3, 0x00));
        EXPECT_EQ('C', RawDirEntry(buf, 3)[7]);
        // First entry: the others move up; its blocks become a gap.
        ASSERT_EQ(kDIErrNone, vol.fs->DeleteFile(FindFile(vol.fs.get(), "A")));
        EXPECT_EQ(1, RawShort(buf, 0, 0x10));
        // B's entry is now in the first slot but still points to block 8: entries move, blocks do
        // not.
        EXPECT_EQ(8, RawShort(buf, 1, 0x00));
        EXPECT_EQ('B', RawDirEntry(buf, 1)[7]);
        EXPECT_EQ(kDIErrInvalidArg, vol.fs->DeleteFile(nullptr));
    }
    OpenVolume vol;
    ASSERT_EQ(kDIErrNone, vol.Open(buf, false));
    EXPECT_EQ((std::vector<std::string>{ "B" }), FileNames(vol.fs.get()));
    EXPECT_EQ(280 - 6 - 2, FreeBlocks(vol.fs.get()));
    // The freed blocks 6 and 7 are a gap, but the one after B is larger.
    A2File* pNew = nullptr;
    ASSERT_EQ(kDIErrNone, WriteNewFile(vol.fs.get(), "D", 0x04, Pattern(10), &pNew));
    // The gap at 6 is two blocks and the one from 10 to the end is 270, so the freed space is
    // passed over.
    EXPECT_EQ(10, AsPascal(pNew)->fStartBlock);
    // An open file cannot be deleted.
    A2FileDescr* pDescr = nullptr;
    ASSERT_EQ(kDIErrNone, pNew->Open(&pDescr, true, false));
    // Even a descriptor opened for reading blocks deleting and renaming.
    EXPECT_EQ(kDIErrFileOpen, vol.fs->DeleteFile(pNew));
    EXPECT_EQ(kDIErrFileOpen, vol.fs->RenameFile(pNew, "E"));
    pDescr->Close();
}

TEST(PascalWrite, UniqueNames) {
    std::vector<uint8_t> buf = MakePascalImage(280, "UNIQ");
    OpenVolume vol;
    ASSERT_EQ(kDIErrNone, vol.Open(buf, false));
    ASSERT_EQ(kDIErrNone, WriteNewFile(vol.fs.get(), "HELLO.TEXT", 0x04, Pattern(10)));
    // Names are turned to upper case before they are compared, so a request in lower case meets
    // the existing file.
    EXPECT_EQ(kDIErrFileExists, WriteNewFile(vol.fs.get(), "hello.text", 0x04, Pattern(10)));

    // With this parameter set, a clash is settled by adding a number instead of failing. The
    // number goes before a short extension, so that HELLO.TEXT becomes HELLO1.TEXT and keeps its
    // ending.
    vol.fs->SetParameter(DiskFS::kParmCreateUnique, 1);
    struct Case {
        const char* request;
        const char* expect;
    } cases[] = {
        { "HELLO.TEXT", "HELLO1.TEXT" },
        { "HELLO.TEXT", "HELLO2.TEXT" },
        { "ABCDEFGHIJ.TEXT", "ABCDEFGHIJ.TEXT" },
        { "ABCDEFGHIJ.TEXT", "ABCDEFGHI1.TEXT" },      // 15 characters: the digit replaces the end of the base
        { "NOEXTENSION", "NOEXTENSION" },
        { "NOEXTENSION", "NOEXTENSION1" },
        { "LONGNAMEWITHOUT", "LONGNAMEWITHOUT" },
        { "LONGNAMEWITHOUT", "LONGNAMEWITHOU1" },
        { "X.LONGEXT", "X.LONGEXT" },
        { "X.LONGEXT", "X.LONGEXT1" },                 // 8-character extension: not kept aside
    };
    // The rows build on one another: the second HELLO.TEXT becomes HELLO2.TEXT because the row
    // before it took HELLO1.TEXT. Running them out of order would change the results.
    for (const Case& c : cases) {
        A2File* pFile = nullptr;
        ASSERT_EQ(kDIErrNone, WriteNewFile(vol.fs.get(), c.request, 0x04, Pattern(10), &pFile)) << c.request;
        EXPECT_STREQ(c.expect, pFile->GetPathName());
    }
}

TEST(PascalWrite, RenameAndChangeKind) {
    std::vector<uint8_t> buf = MakePascalImage(280, "REN");
    {
        OpenVolume vol;
        ASSERT_EQ(kDIErrNone, vol.Open(buf, false));
        A2File* pFile = nullptr;
        ASSERT_EQ(kDIErrNone, WriteNewFile(vol.fs.get(), "OLDNAME.TEXT", 0x03, Pattern(700), &pFile));
        // Renaming does not repair a name the way creation does: a space or an empty name is
        // refused instead of being stripped or replaced.
        EXPECT_EQ(kDIErrInvalidArg, vol.fs->RenameFile(pFile, "BAD NAME"));
        EXPECT_EQ(kDIErrInvalidArg, vol.fs->RenameFile(pFile, ""));
        EXPECT_EQ(kDIErrInvalidArg, vol.fs->RenameFile(nullptr, "X"));
        ASSERT_EQ(kDIErrNone, vol.fs->RenameFile(pFile, "new.code"));
        EXPECT_STREQ("NEW.CODE", pFile->GetFileName());
        // Of the three values only the file type has a place in a Pascal entry. The aux type
        // 0x1234 and access 0x01 are accepted without an error but not kept, as the next checks
        // show.
        ASSERT_EQ(kDIErrNone, vol.fs->SetFileInfo(pFile, 0x02, 0x1234, 0x01));
        EXPECT_EQ(0x02u, pFile->GetFileType());
        EXPECT_EQ(0u, pFile->GetAuxType());
        EXPECT_EQ(0xC3u, pFile->GetAccess());
        EXPECT_EQ(kDIErrInvalidArg, vol.fs->SetFileInfo(nullptr, 0x02, 0, 0));
    }
    EXPECT_EQ(8, RawDirEntry(buf, 1)[6]);
    // The new name is shorter than OLDNAME.TEXT, so leftovers would be visible here. Renaming a
    // file clears the rest of its field, unlike renaming a volume.
    EXPECT_EQ(0, memcmp("NEW.CODE\0\0\0\0\0\0\0", RawDirEntry(buf, 1) + 7, 15));
    OpenVolume vol;
    ASSERT_EQ(kDIErrNone, vol.Open(buf, true));
    A2File* pFile = FindFile(vol.fs.get(), "NEW.CODE");
    ASSERT_NE(nullptr, pFile);
    EXPECT_EQ(0x02u, pFile->GetFileType());
    std::vector<uint8_t> got;
    ASSERT_EQ(kDIErrNone, ReadWhole(pFile, &got));
    EXPECT_EQ(Pattern(700), got);
}

// An empty file still holds one block, with no data counted in it. Such entries must be read back
// as sound files of length 0, without a damage flag or a note on the image.
TEST(PascalWrite, EmptyFilesStayReadable) {
    std::vector<uint8_t> buf = MakePascalImage(280, "EMPTY");
    {
        OpenVolume vol;
        ASSERT_EQ(kDIErrNone, vol.Open(buf, false));
        ASSERT_EQ(kDIErrNone, WriteNewFile(vol.fs.get(), "ZERO", 0x04, {}));
        // Created, opened for writing and closed without a write.
        DiskFS::CreateParms parms = {};
        parms.pathName = "UNWRITTEN";
        parms.storageType = 1;
        A2File* pFile = nullptr;
        ASSERT_EQ(kDIErrNone, vol.fs->CreateFile(&parms, &pFile));
        A2FileDescr* pDescr = nullptr;
        ASSERT_EQ(kDIErrNone, pFile->Open(&pDescr, false, false));
        ASSERT_EQ(kDIErrNone, pDescr->Close());
        ASSERT_EQ(kDIErrNone, WriteNewFile(vol.fs.get(), "AFTER", 0x04, Pattern(600)));
    }
    OpenVolume vol;
    ASSERT_EQ(kDIErrNone, vol.Open(buf, false));
    EXPECT_FALSE(vol.fs->GetFSDamaged());
    EXPECT_STREQ("", vol.img->GetNotes());
    for (const char* name : { "ZERO", "UNWRITTEN" }) {
        A2File* pFile = FindFile(vol.fs.get(), name);
        ASSERT_NE(nullptr, pFile) << name;
        EXPECT_EQ(0, pFile->GetDataLength()) << name;
        EXPECT_EQ(A2File::kFileGood, pFile->GetQuality()) << name;
    }
    // ZERO holds block 6, so UNWRITTEN starts at 7: closing without a write did not give back or
    // move either block.
    EXPECT_EQ(7, AsPascal(FindFile(vol.fs.get(), "UNWRITTEN"))->fStartBlock);
    std::vector<uint8_t> got;
    ASSERT_EQ(kDIErrNone, ReadWhole(FindFile(vol.fs.get(), "AFTER"), &got));
    EXPECT_EQ(Pattern(600), got);
}

// A file takes its data in a single write while it is still empty. The test tries a later write
// both on a file finished earlier and through the descriptor that has just written.
TEST(PascalWrite, OneWritePerNewFile) {
    std::vector<uint8_t> buf = MakePascalImage(280, "ONCE");
    OpenVolume vol;
    ASSERT_EQ(kDIErrNone, vol.Open(buf, false));
    A2File* pFile = nullptr;
    ASSERT_EQ(kDIErrNone, WriteNewFile(vol.fs.get(), "DONE", 0x04, Pattern(100), &pFile));
    A2FileDescr* pDescr = nullptr;
    // Opening a finished file for writing is allowed; the refusal comes with the write.
    ASSERT_EQ(kDIErrNone, pFile->Open(&pDescr, false, false));
    std::vector<uint8_t> more = Pattern(50);
    EXPECT_NE(kDIErrNone, pDescr->Write(more.data(), more.size(), nullptr));
    ASSERT_EQ(kDIErrNone, pDescr->Close());

    DiskFS::CreateParms parms = {};
    parms.pathName = "TWICE";
    parms.storageType = 1;
    ASSERT_EQ(kDIErrNone, vol.fs->CreateFile(&parms, &pFile));
    ASSERT_EQ(kDIErrNone, pFile->Open(&pDescr, false, false));
    ASSERT_EQ(kDIErrNone, pDescr->Write(more.data(), more.size(), nullptr));
    EXPECT_NE(kDIErrNone, pDescr->Write(more.data(), more.size(), nullptr));
    // A write of no bytes counts as a second write too.
    EXPECT_NE(kDIErrNone, pDescr->Write(nullptr, 0, nullptr));
    ASSERT_EQ(kDIErrNone, pDescr->Close());
    // The refused writes must change neither the length nor, as checked last, the contents of
    // DONE.
    EXPECT_EQ(50, pFile->GetDataLength());
    std::vector<uint8_t> got;
    ASSERT_EQ(kDIErrNone, ReadWhole(FindFile(vol.fs.get(), "DONE"), &got));
    EXPECT_EQ(Pattern(100), got);
}

TEST(PascalWrite, ReadOnlyImageRefusesChanges) {
    std::vector<uint8_t> buf = MakePascalImage(280, "RO");
    {
        OpenVolume vol;
        ASSERT_EQ(kDIErrNone, vol.Open(buf, false));
        ASSERT_EQ(kDIErrNone, WriteNewFile(vol.fs.get(), "KEEP", 0x04, Pattern(100)));
    }
    // A copy of the whole image is kept, so the last line can prove that none of the refused calls
    // touched a byte.
    const std::vector<uint8_t> before = buf;
    OpenVolume vol;
    ASSERT_EQ(kDIErrNone, vol.Open(buf, true));
    A2File* pFile = FindFile(vol.fs.get(), "KEEP");
    EXPECT_EQ(kDIErrAccessDenied, WriteNewFile(vol.fs.get(), "NEW", 0x04, Pattern(10)));
    EXPECT_EQ(kDIErrAccessDenied, vol.fs->DeleteFile(pFile));
    EXPECT_EQ(kDIErrAccessDenied, vol.fs->RenameFile(pFile, "OTHER"));
    EXPECT_EQ(kDIErrAccessDenied, vol.fs->SetFileInfo(pFile, 0x02, 0, 0));
    EXPECT_EQ(kDIErrAccessDenied, vol.fs->RenameVolume("NEWVOL"));
    A2FileDescr* pDescr = nullptr;
    // Opening for writing is refused at the open already, before any data is offered.
    EXPECT_EQ(kDIErrAccessDenied, pFile->Open(&pDescr, false, false));
    EXPECT_EQ(before, buf);
}

// Pascal volumes have neither folders nor resource forks, so both storage types are refused at
// creation. The name itself is valid, which leaves the storage type as the reason.
TEST(PascalWrite, FoldersAndForkedFilesAreRefused) {
    std::vector<uint8_t> buf = MakePascalImage(280, "FLAT");
    const std::vector<uint8_t> before = buf;
    OpenVolume vol;
    ASSERT_EQ(kDIErrNone, vol.Open(buf, false));
    for (int storage : { (int) A2FileProDOS::kStorageDirectory, (int) A2FileProDOS::kStorageExtended }) {
        DiskFS::CreateParms parms = {};
        parms.pathName = "NEW";
        parms.fssep = ':';
        parms.storageType = storage;
        A2File* pFile = nullptr;
        EXPECT_EQ(kDIErrInvalidArg, vol.fs->CreateFile(&parms, &pFile)) << storage;
        // The caller's pointer must stay null on failure, so that it cannot be mistaken for a new
        // file.
        EXPECT_EQ(nullptr, pFile);
    }
    EXPECT_EQ(0, vol.fs->GetFileCount());
    EXPECT_EQ(before, buf);
}

}  // namespace
