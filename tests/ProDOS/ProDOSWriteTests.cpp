/*
 * Writing ProDOS volumes: creating files and folders, one-piece fork writes with every storage
 * kind and sparse blocks, full disks and full directories, renames, type changes, deletion and
 * volume renaming. Every test reads back through a fresh open of the image bytes.
 */
#include "ProDOSTestUtil.h"

using namespace prodostest;

// Builds six folder trees and one forked file, checks them through a second open, deletes
// everything there, and checks through a third open that the volume is back where it began. File
// lengths grow in steps of 97 bytes from 0 to 119 * 97 = 11543, so the set holds an empty file,
// one-block files and files that need an index block. The twenty files in each SUB also overflow
// its first directory block, which has room for twelve.
TEST(ProDOSWrite, RoundTripManyFilesAndFolders)
{
    std::vector<uint8_t> bytes = MakeFormatted(1600, "ROUND.TRIP");
    long freeAtStart;
    {
        Volume vol;
        ASSERT_EQ(vol.Open(bytes), kDIErrNone);
        freeAtStart = vol.FreeBlocks();
        // A fresh volume already uses 7 blocks: two boot blocks, four blocks of volume directory
        // and one bitmap block. One bitmap block maps 4096 blocks, so it is enough for 1600.
        EXPECT_EQ(freeAtStart, 1600 - 7);
        for (int d = 0; d < 6; d++) {
            for (int f = 0; f < 20; f++) {
                std::string path = "D" + std::to_string(d) + ":SUB:F" + std::to_string(f);
                size_t len = (size_t) (d * 20 + f) * 97;
                // The seed d * 100 + f differs for every file, so data that ends up in the wrong
                // file shows as wrong contents and not just as a wrong length.
                ASSERT_EQ(AddFile(vol.FS(), path.c_str(), Pattern(len, d * 100 + f), 0x06, 0x2000 + f), kDIErrNone)
                    << path;
            }
        }
        std::vector<uint8_t> rsrc = Pattern(9000, 77);
        ASSERT_EQ(AddFile(vol.FS(), "FORKED", Pattern(3, 78), 0xb3, 0x1234, &rsrc), kDIErrNone);
    }

    {
        Volume vol;
        ASSERT_EQ(vol.Open(bytes), kDIErrNone);
        EXPECT_FALSE(vol.FS()->GetFSDamaged()) << vol.Notes();
        ExpectBitmapMatchesUsage(vol);
        // The volume directory counts as a file here: 1 for it, 12 folders, 120 plain files and
        // FORKED make 134.
        EXPECT_EQ(vol.FS()->GetFileCount(), 1 + 6 * 2 + 120 + 1);
        for (int d = 0; d < 6; d++) {
            EXPECT_EQ(vol.File(("D" + std::to_string(d)).c_str())->GetAccess(), 0xe3u);
            for (int f = 0; f < 20; f++) {
                std::string path = "D" + std::to_string(d) + ":SUB:F" + std::to_string(f);
                A2File* pFile = vol.File(path.c_str());
                ASSERT_NE(pFile, nullptr) << path;
                EXPECT_EQ(pFile->GetAuxType(), 0x2000u + f);
                EXPECT_EQ(ReadFork(pFile), Pattern((size_t) (d * 20 + f) * 97, d * 100 + f)) << path;
            }
        }
        A2File* pForked = vol.File("FORKED");
        EXPECT_EQ(ReadFork(pForked, true), Pattern(9000, 77));
        EXPECT_EQ(pForked->GetDataLength(), 3);

        // Delete everything again, contents before their folders.
        std::vector<A2File*> all;
        // The pointers are gathered before anything is deleted, so the walk does not have to step
        // on from an entry that is gone. The walk lists a folder ahead of its contents, which is
        // why the deletion below runs backwards: a folder that still holds files is refused.
        for (A2File* p = vol.FS()->GetNextFile(nullptr); p != nullptr; p = vol.FS()->GetNextFile(p))
            if (!p->IsVolumeDirectory())
                all.push_back(p);
        for (auto it = all.rbegin(); it != all.rend(); ++it)
            ASSERT_EQ(vol.FS()->DeleteFile(*it), kDIErrNone);
        EXPECT_EQ(vol.FreeBlocks(), freeAtStart);
    }

    Volume vol;
    ASSERT_EQ(vol.Open(bytes), kDIErrNone);
    EXPECT_EQ(vol.FS()->GetFileCount(), 1);
    EXPECT_EQ(vol.FreeBlocks(), freeAtStart);
    ExpectBitmapMatchesUsage(vol);
    // Block 2 is the first block of the volume directory. Its header starts at offset 4, and the
    // count of active entries lies 0x21 bytes into it, so deletion must have counted the stored
    // value down to 0 as well.
    EXPECT_EQ(GetShortLE(Block(bytes, 2) + 0x25), 0);
}

// Writes one file for each way a fork can be stored and compares the directory entry, the sparse
// length and the contents after a new open. The sparse length counts only the bytes that blocks on
// the disk stand for, while the data length still includes the holes.
TEST(ProDOSWrite, StorageKindsAndSparseBlocks)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
        int storage;
        int blocksUsed;
        long sparseLen;
    };
    // TAILED is 400 blocks long. Its first 129K are 258 blocks of zeros, which is all 256 blocks
    // of the first index block and two more of the second, so both a missing index block and holes
    // inside a present one are covered. The other 142 blocks hold data.
    std::vector<uint8_t> tailed(200 * 1024, 0);
    std::vector<uint8_t> tail = Pattern(tailed.size() - 129 * 1024, 9);
    std::copy(tail.begin(), tail.end(), tailed.begin() + 129 * 1024);
    // SIX.HUNDRED takes two data blocks and one index block. ALL.ZEROS shrinks to a seedling with
    // one block, although 200K would otherwise need a tree, and that block gives the sparse length
    // of 512. TAILED takes a master index, one index block and 142 data blocks, and its sparse
    // length is 204800 - 132096 = 72704.
    Case cases[] = {
        { "ZERO.LEN", {}, A2FileProDOS::kStorageSeedling, 1, 0 },
        { "SIX.HUNDRED", Pattern(600, 1), A2FileProDOS::kStorageSapling, 3, 600 },
        { "ALL.ZEROS", std::vector<uint8_t>(200 * 1024, 0), A2FileProDOS::kStorageSeedling, 1, 512 },
        { "TAILED", tailed, A2FileProDOS::kStorageTree, 1 + 1 + 142, (long) tailed.size() - 258 * 512 },
    };
    std::vector<uint8_t> bytes = MakeFormatted(1600);
    {
        Volume vol;
        ASSERT_EQ(vol.Open(bytes), kDIErrNone);
        for (Case& c : cases)
            ASSERT_EQ(AddFile(vol.FS(), c.name, c.data), kDIErrNone) << c.name;
    }
    Volume vol;
    ASSERT_EQ(vol.Open(bytes), kDIErrNone);
    ExpectBitmapMatchesUsage(vol);
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        A2FileProDOS* pFile = vol.File(c.name);
        ASSERT_NE(pFile, nullptr);
        EXPECT_EQ(pFile->fDirEntry.storageType, c.storage);
        EXPECT_EQ(pFile->fDirEntry.blocksUsed, c.blocksUsed);
        EXPECT_EQ(pFile->GetDataLength(), (di_off_t) c.data.size());
        EXPECT_EQ(pFile->GetDataSparseLength(), c.sparseLen);
        EXPECT_EQ(ReadFork(pFile), c.data);
    }
    // The first 129K of TAILED are holes: the first master index entry is 0.
    const uint8_t* master = Block(bytes, vol.File("TAILED")->fDirEntry.keyPointer);
    // An index block keeps the low bytes of its pointers in the first 256 bytes and the high bytes
    // in the second 256, so entry n is put together from bytes n and n + 256.
    EXPECT_EQ(master[0] | (master[256] << 8), 0);
    EXPECT_NE(master[1] | (master[257] << 8), 0);
}

// With the parameter at 0, blocks of zeros are written like any others: 4096 bytes take 8 data
// blocks and an index block, 9 in all. With the default setting the test above sees such a file
// shrink to one block.
TEST(ProDOSWrite, SparseAllocationCanBeTurnedOff)
{
    std::vector<uint8_t> bytes = MakeFormatted(280);
    {
        Volume vol;
        ASSERT_EQ(vol.Open(bytes), kDIErrNone);
        vol.FS()->SetParameter(DiskFS::kParmProDOSAllocSparse, 0);
        ASSERT_EQ(AddFile(vol.FS(), "ZEROS", std::vector<uint8_t>(4096, 0)), kDIErrNone);
    }
    Volume vol;
    ASSERT_EQ(vol.Open(bytes), kDIErrNone);
    EXPECT_EQ(vol.File("ZEROS")->fDirEntry.blocksUsed, 9);
    EXPECT_EQ(vol.File("ZEROS")->GetDataSparseLength(), 4096);
}

// Missing folders on the path are made by the add itself, and later adds find them whatever case
// the caller uses. The paths also fix the listing order: the volume directory first, then each
// folder directly before its contents.
TEST(ProDOSWrite, FoldersAreCreatedOnTheWayAndKeepTheirCase)
{
    std::vector<uint8_t> bytes = MakeFormatted(280);
    {
        Volume vol;
        ASSERT_EQ(vol.Open(bytes), kDIErrNone);
        ASSERT_EQ(AddFile(vol.FS(), "Dir1:Dir2:Notes.txt", Pattern(10)), kDIErrNone);
        // Asked for in another case, the existing folder's own case is used.
        A2File* pFile = nullptr;
        ASSERT_EQ(AddFile(vol.FS(), "DIR1:dir2:More", Pattern(20), 0x04, 0, nullptr, &pFile), kDIErrNone);
        EXPECT_STREQ(pFile->GetPathName(), "Dir1:Dir2:More");
    }
    Volume vol;
    ASSERT_EQ(vol.Open(bytes), kDIErrNone);
    std::vector<std::string> want = { ":TEST.VOL", "Dir1", "Dir1:Dir2", "Dir1:Dir2:Notes.txt", "Dir1:Dir2:More" };
    EXPECT_EQ(vol.Paths(), want);
    A2File* pDir = vol.File("DIR1:DIR2");
    EXPECT_EQ(pDir->GetFileType(), 0x0fu);
    EXPECT_EQ(pDir->GetAccess(), 0xe3u);
    // The subdirectory header points back at its entry.
    const uint8_t* key = Block(bytes, static_cast<A2FileProDOS*>(pDir)->fDirEntry.keyPointer);
    // The header follows 4 bytes of block links. Its first byte holds the storage type E in the
    // high half and the name length in the low half, here 4 for Dir2.
    EXPECT_EQ(key[4], 0xe4);
    // Parent block, parent entry number and parent entry length tie the folder to its own entry.
    // The stored entry number counts from one and fParentDirIdx from zero, hence the + 1. A folder
    // whose entry moved without these fields would point at the wrong place.
    EXPECT_EQ(GetShortLE(key + 0x27), static_cast<A2FileProDOS*>(pDir)->fParentDirBlock);
    EXPECT_EQ(key[0x29], static_cast<A2FileProDOS*>(pDir)->fParentDirIdx + 1);
    EXPECT_EQ(key[0x2a], 0x27);
}

// Names that differ only in case count as duplicates, and files and folders report that with
// different errors. The parameters are changed between the calls on the same open volume, so the
// order of the steps matters.
TEST(ProDOSWrite, NamesDuplicatesAndUniqueNames)
{
    std::vector<uint8_t> bytes = MakeFormatted(280);
    Volume vol;
    ASSERT_EQ(vol.Open(bytes), kDIErrNone);
    DiskFS* fs = vol.FS();
    A2File* pFile = nullptr;
    ASSERT_EQ(Create(fs, "Hello.txt", A2FileProDOS::kStorageSeedling, 0x04, 0, &pFile), kDIErrNone);
    EXPECT_STREQ(pFile->GetFileName(), "Hello.txt");
    EXPECT_EQ(Create(fs, "HELLO.TXT", A2FileProDOS::kStorageSeedling), kDIErrFileExists);
    ASSERT_EQ(Create(fs, "SUB", A2FileProDOS::kStorageDirectory, 0x0f), kDIErrNone);
    EXPECT_EQ(Create(fs, "sub", A2FileProDOS::kStorageDirectory, 0x0f), kDIErrDirectoryExists);

    fs->SetParameter(DiskFS::kParmCreateUnique, 1);
    ASSERT_EQ(Create(fs, "READ.ME", A2FileProDOS::kStorageSeedling, 0x04, 0, &pFile), kDIErrNone);
    ASSERT_EQ(Create(fs, "READ.ME", A2FileProDOS::kStorageSeedling, 0x04, 0, &pFile), kDIErrNone);
    // The number goes in front of the extension, so READ.ME becomes READ1.ME and keeps its ending.
    EXPECT_STREQ(pFile->GetFileName(), "READ1.ME");
    ASSERT_EQ(Create(fs, "ABCDEFGHIJKL.TX", A2FileProDOS::kStorageSeedling, 0x04, 0, &pFile), kDIErrNone);
    ASSERT_EQ(Create(fs, "ABCDEFGHIJKL.TX", A2FileProDOS::kStorageSeedling, 0x04, 0, &pFile), kDIErrNone);
    // ABCDEFGHIJKL.TX already has the full 15 characters, so the number replaces the L before the
    // extension instead of lengthening the name.
    EXPECT_STREQ(pFile->GetFileName(), "ABCDEFGHIJK1.TX");

    fs->SetParameter(DiskFS::kParmCreateUnique, 0);
    // This affects names given from now on. Hello.txt was made before it and still has its lower
    // case after the reopen below.
    fs->SetParameter(DiskFS::kParmProDOSAllowLowerCase, 0);
    ASSERT_EQ(Create(fs, "Quiet.txt", A2FileProDOS::kStorageSeedling, 0x04, 0, &pFile), kDIErrNone);
    EXPECT_STREQ(pFile->GetFileName(), "QUIET.TXT");
    // The volume is closed by hand because it shares a scope with the second one, which must open
    // the finished bytes.
    vol.Close();

    Volume again;
    ASSERT_EQ(again.Open(bytes), kDIErrNone);
    // Comparing with strcmp makes the lookup exact, so these checks fail if the stored case is
    // lost.
    EXPECT_NE(again.FS()->GetFileByName("Hello.txt", strcmp), nullptr);
    EXPECT_NE(again.FS()->GetFileByName("QUIET.TXT", strcmp), nullptr);
    EXPECT_NE(again.FS()->GetFileByName("READ1.ME", strcmp), nullptr);
}

// Needs no disk image: the name functions are static, and NormalizePath runs on a DiskFSProDOS
// that has no volume open.
TEST(ProDOSWrite, NameRulesAndNormalizing)
{
    struct Valid {
        const char* name;
        bool file, volume;
    } valid[] = {
        { "A", true, true },         { "ABCDEFGHIJKLMNO", true, true }, { "ABCDEFGHIJKLMNOP", false, false },
        { "", false, false },        { "1ABC", false, false },          { "MY FILE", true, false },
        { "TRAIL ", false, false },  { "a.b.c", true, true },           { "BAD!", false, false },
        { "Disk 1", true, false },   { "Disk.1", true, true },
    };
    for (const Valid& v : valid) {
        EXPECT_EQ(DiskFSProDOS::IsValidFileName(v.name), v.file) << v.name;
        EXPECT_EQ(DiskFSProDOS::IsValidVolumeName(v.name), v.volume) << v.name;
    }

    struct Norm {
        const char* in;
        char fssep;
        const char* out;
    } norms[] = {
        { "my file!.txt", '/', "my file.txt" },
        { "123", '/', "A123" },
        { "!!!", '/', "Z" },
        { "dir/sub dir/file", '/', "dir:sub dir:file" },
        { "averyveryverylongname.txt", '/', "averyveryve.txt" },
        { "averyveryverylongnamewithoutext", '/', "averyveryverylo" },
        { "a/b", '\0', "ab" },
    };
    DiskFSProDOS fs;
    for (const Norm& n : norms) {
        char buf[64];
        // The length goes in as the buffer size and comes back as the size needed, with the
        // terminating NUL counted.
        int len = sizeof(buf);
        ASSERT_EQ(fs.NormalizePath(n.in, n.fssep, buf, &len), kDIErrNone) << n.in;
        EXPECT_STREQ(buf, n.out);
        EXPECT_EQ(len, (int) strlen(n.out) + 1);
        int small = 0;
        // A null buffer of size 0 fails but still reports the size needed, so a caller can ask
        // first and allocate afterwards.
        EXPECT_EQ(fs.NormalizePath(n.in, n.fssep, nullptr, &small), kDIErrWritePastEOF);
        EXPECT_EQ(small, len);
    }

    // Lower-case bits round-trip through both forms.
    char upper[16], lower[16];
    DiskFSProDOS::UpperCaseName(upper, "Mixed Case.x");
    EXPECT_STREQ(upper, "MIXED.CASE.X");
    // The upper-case form turns the blank into a dot, so only the bits can tell it from the real
    // dot before the x. Both bit layouts, chosen by the last argument, must bring the blank back.
    uint16_t gs = DiskFSProDOS::GenerateLowerCaseBits(upper, "Mixed Case.x", false);
    DiskFSProDOS::GenerateLowerCaseName(upper, lower, gs, false);
    EXPECT_STREQ(lower, "Mixed Case.x");
    uint16_t aw = DiskFSProDOS::GenerateLowerCaseBits(upper, "Mixed Case.x", true);
    DiskFSProDOS::GenerateLowerCaseName(upper, lower, aw, true);
    EXPECT_STREQ(lower, "Mixed Case.x");
    EXPECT_EQ(DiskFSProDOS::GenerateLowerCaseBits("ABC", "ABC", false), 0);
}

// The volume directory has a fixed four blocks of 13 entries, and its header takes one of them,
// which leaves 51. A subdirectory grows instead: its first block holds 12 files, and the
// thirteenth adds a block and makes it 1024 bytes long.
TEST(ProDOSWrite, VolumeDirectoryFillsAndSubdirectoryGrows)
{
    std::vector<uint8_t> bytes = MakeFormatted(280);
    {
        Volume vol;
        ASSERT_EQ(vol.Open(bytes), kDIErrNone);
        for (int i = 0; i < 51; i++)
            ASSERT_EQ(Create(vol.FS(), ("F" + std::to_string(i)).c_str(), A2FileProDOS::kStorageSeedling), kDIErrNone);
        EXPECT_EQ(Create(vol.FS(), "ONE.MORE", A2FileProDOS::kStorageSeedling), kDIErrVolumeDirFull);
        ASSERT_EQ(vol.FS()->DeleteFile(vol.File("F0")), kDIErrNone);
        ASSERT_EQ(Create(vol.FS(), "SUB", A2FileProDOS::kStorageDirectory, 0x0f), kDIErrNone);
        for (int i = 0; i < 13; i++)
            ASSERT_EQ(Create(vol.FS(), ("SUB:G" + std::to_string(i)).c_str(), A2FileProDOS::kStorageSeedling),
                      kDIErrNone);
        EXPECT_EQ(vol.File("SUB")->GetDataLength(), 1024);
    }
    Volume vol;
    ASSERT_EQ(vol.Open(bytes), kDIErrNone);
    ExpectBitmapMatchesUsage(vol);
    A2FileProDOS* pSub = vol.File("SUB");
    EXPECT_EQ(pSub->GetDataLength(), 1024);
    EXPECT_EQ(pSub->fDirEntry.blocksUsed, 2);
    // The deleted slot was reused: SUB is listed where F0 was.
    EXPECT_EQ(vol.Paths()[1], "SUB");
    // SUB at index 1 is followed by its 13 files at 2 to 14, so the next entry of the volume
    // directory, F1, comes at 15.
    EXPECT_EQ(vol.Paths()[15], "F1");
    EXPECT_EQ(vol.FS()->GetFileCount(), 1 + 51 + 13);
}

// Of 273 free blocks FITS takes 200 for data and one for its index, and creating TOO.BIG takes one
// more. The 71 left cannot hold 100 blocks of data, so the write must fail.
TEST(ProDOSWrite, DiskFullLeavesTheVolumeConsistent)
{
    std::vector<uint8_t> bytes = MakeFormatted(280);
    {
        Volume vol;
        ASSERT_EQ(vol.Open(bytes), kDIErrNone);
        const long freeBefore = vol.FreeBlocks();
        ASSERT_EQ(AddFile(vol.FS(), "FITS", Pattern(200 * 512)), kDIErrNone);
        A2File* pFile = nullptr;
        ASSERT_EQ(Create(vol.FS(), "TOO.BIG", A2FileProDOS::kStorageSeedling, 0x06, 0, &pFile), kDIErrNone);
        EXPECT_EQ(WriteFork(pFile, Pattern(100 * 512)), kDIErrDiskFull);
        // The failed write has to give back whatever it took: only the 201 blocks of FITS and the
        // one block TOO.BIG got at its creation stay in use.
        EXPECT_EQ(vol.FreeBlocks(), freeBefore - 201 - 1);
    }
    Volume vol;
    ASSERT_EQ(vol.Open(bytes), kDIErrNone);
    EXPECT_FALSE(vol.FS()->GetFSDamaged()) << vol.Notes();
    ExpectBitmapMatchesUsage(vol);
    EXPECT_EQ(vol.File("TOO.BIG")->GetDataLength(), 0);
    EXPECT_EQ(ReadFork(vol.File("FITS")), Pattern(200 * 512));
}

// The second argument of Open asks for reading only: true here reads, false writes. A fork that
// already has data refuses another write even through a descriptor opened for writing, with a
// different error than a read-only descriptor gives.
TEST(ProDOSWrite, ForksAreWrittenOnceAndOnlyWhenOpenForWriting)
{
    std::vector<uint8_t> bytes = MakeFormatted(280);
    Volume vol;
    ASSERT_EQ(vol.Open(bytes), kDIErrNone);
    A2File* pFile = nullptr;
    ASSERT_EQ(AddFile(vol.FS(), "ONCE", Pattern(100), 0x06, 0, nullptr, &pFile), kDIErrNone);
    A2FileDescr* pOpen = nullptr;
    ASSERT_EQ(pFile->Open(&pOpen, true), kDIErrNone);
    EXPECT_EQ(pOpen->Write("x", 1), kDIErrAccessDenied);
    // The refused open must leave pOpen alone, because the Close below still goes through the
    // first descriptor.
    EXPECT_EQ(pFile->Open(&pOpen, true), kDIErrImageAlreadyOpen);
    EXPECT_EQ(vol.FS()->DeleteFile(pFile), kDIErrFileOpen);
    ASSERT_EQ(pOpen->Close(), kDIErrNone);
    ASSERT_EQ(pFile->Open(&pOpen, false), kDIErrNone);
    EXPECT_EQ(pOpen->Write("y", 1), kDIErrInvalidArg);
    ASSERT_EQ(pOpen->Close(), kDIErrNone);
    EXPECT_EQ(ReadFork(pFile), Pattern(100));
}

TEST(ProDOSWrite, RenameTypeAccessAndVolumeName)
{
    std::vector<uint8_t> bytes = MakeFormatted(280);
    {
        Volume vol;
        ASSERT_EQ(vol.Open(bytes), kDIErrNone);
        DiskFS* fs = vol.FS();
        ASSERT_EQ(AddFile(fs, "FILE", Pattern(50)), kDIErrNone);
        ASSERT_EQ(AddFile(fs, "OTHER", Pattern(60)), kDIErrNone);
        ASSERT_EQ(AddFile(fs, "DIR:INNER", Pattern(70)), kDIErrNone);

        // A rename that changes only the case must not trip over the file's own entry as a
        // duplicate. File() ignores case, so the lines below still find the file as FILE.
        EXPECT_EQ(fs->RenameFile(vol.File("FILE"), "file"), kDIErrNone);    // case only
        EXPECT_EQ(fs->RenameFile(vol.File("FILE"), "Other"), kDIErrFileExists);
        EXPECT_EQ(fs->RenameFile(vol.File("FILE"), "bad!"), kDIErrInvalidArg);
        EXPECT_EQ(fs->RenameFile(fs->GetNextFile(nullptr), "VOL"), kDIErrInvalidArg);
        EXPECT_EQ(fs->RenameFile(vol.File("DIR"), "Folder"), kDIErrNone);
        // Renaming a folder must also refresh the paths of the files in it, which are already held
        // in memory.
        EXPECT_NE(vol.FS()->GetFileByName("Folder:INNER", strcmp), nullptr);

        // The type has to fit in one byte and the aux type in two, so 0x100 and 0x10000 are the
        // first values refused. The volume directory, first in the file list, takes no changes
        // here.
        EXPECT_EQ(fs->SetFileInfo(vol.File("OTHER"), 0x100, 0, 0xc3), kDIErrInvalidArg);
        EXPECT_EQ(fs->SetFileInfo(vol.File("OTHER"), 0x04, 0x10000, 0xc3), kDIErrInvalidArg);
        EXPECT_EQ(fs->SetFileInfo(fs->GetNextFile(nullptr), 0x04, 0, 0xc3), kDIErrAccessDenied);
        EXPECT_EQ(fs->SetFileInfo(vol.File("OTHER"), 0xfc, 0x0801, 0x21), kDIErrNone);

        EXPECT_EQ(fs->RenameVolume("Has Space"), kDIErrInvalidArg);
        EXPECT_EQ(fs->RenameVolume("New.Name"), kDIErrNone);
        EXPECT_STREQ(fs->GetVolumeName(), "New.Name");
        EXPECT_STREQ(fs->GetVolumeID(), "ProDOS /New.Name");
    }
    Volume vol;
    ASSERT_EQ(vol.Open(bytes), kDIErrNone);
    EXPECT_FALSE(vol.FS()->GetFSDamaged()) << vol.Notes();
    EXPECT_STREQ(vol.FS()->GetVolumeName(), "New.Name");
    EXPECT_STREQ(vol.FS()->GetNextFile(nullptr)->GetPathName(), ":New.Name");
    A2File* pFile = vol.FS()->GetFileByName("file", strcmp);
    ASSERT_NE(pFile, nullptr);
    EXPECT_EQ(ReadFork(pFile), Pattern(50));
    A2File* pOther = vol.File("OTHER");
    EXPECT_EQ(pOther->GetFileType(), 0xfcu);
    EXPECT_EQ(pOther->GetAuxType(), 0x0801u);
    EXPECT_EQ(pOther->GetAccess(), 0x21u);
    A2File* pInner = vol.FS()->GetFileByName("Folder:INNER", strcmp);
    ASSERT_NE(pInner, nullptr);
    EXPECT_EQ(ReadFork(pInner), Pattern(70));
}

// The first half shows that a refused deletion leaves the folder usable. The second half opens the
// same bytes read-only, where reading still works and each kind of change ends in the same error.
TEST(ProDOSWrite, NonEmptyFolderIsNotDeletedAndReadOnlyImageRefusesAll)
{
    std::vector<uint8_t> bytes = MakeFormatted(280);
    {
        Volume vol;
        ASSERT_EQ(vol.Open(bytes), kDIErrNone);
        ASSERT_EQ(AddFile(vol.FS(), "DIR:KEEP", Pattern(700)), kDIErrNone);
        EXPECT_EQ(vol.FS()->DeleteFile(vol.File("DIR")), kDIErrAccessDenied);
        EXPECT_EQ(vol.FS()->DeleteFile(vol.FS()->GetNextFile(nullptr)), kDIErrNone);   // the volume stays
        // The volume directory, DIR and KEEP: asking to delete the volume directory succeeds but
        // removes nothing.
        EXPECT_EQ(vol.FS()->GetFileCount(), 3);
    }
    Volume vol;
    ASSERT_EQ(vol.Open(bytes, true), kDIErrNone);
    ExpectBitmapMatchesUsage(vol);
    EXPECT_EQ(ReadFork(vol.File("DIR:KEEP")), Pattern(700));
    DiskFS* fs = vol.FS();
    EXPECT_EQ(Create(fs, "NEW", A2FileProDOS::kStorageSeedling), kDIErrAccessDenied);
    EXPECT_EQ(fs->DeleteFile(vol.File("DIR:KEEP")), kDIErrAccessDenied);
    EXPECT_EQ(fs->RenameFile(vol.File("DIR:KEEP"), "X"), kDIErrAccessDenied);
    EXPECT_EQ(fs->SetFileInfo(vol.File("DIR:KEEP"), 4, 0, 0xc3), kDIErrAccessDenied);
    EXPECT_EQ(fs->RenameVolume("X"), kDIErrAccessDenied);
    A2FileDescr* pOpen = nullptr;
    // Opening a file for writing is refused at once, before any data is offered.
    EXPECT_EQ(vol.File("DIR:KEEP")->Open(&pOpen, false), kDIErrAccessDenied);
}

/* The room the space rule names is exactly the room the writer then takes, for every file shape. */
TEST(ProDOSSpaceRule, NamesWhatTheWriterTakes)
{
    // Only blocks 0, 136 and 273 of this file hold data, since 70000 / 512 is 136 and 139999 / 512
    // is 273. The first two fall under the first index block and the last under the second, so the
    // room needed is 3 data blocks, 2 index blocks and a master index.
    std::vector<uint8_t> sparse(140000, 0);
    sparse[0] = 1;
    sparse[70000] = 2;
    sparse.back() = 3;
    const std::vector<uint8_t> rsrc = Pattern(700, 5);
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
        const std::vector<uint8_t>* rsrc;
    };
    const Case cases[] = {
        { "EMPTY", {}, nullptr },
        { "ONE", { 'x' }, nullptr },
        { "BLOCK", Pattern(512), nullptr },
        { "SAPLING", Pattern(513), nullptr },
        { "TREE", Pattern(140000), nullptr },
        { "SPARSE", sparse, nullptr },
        { "ZEROS", std::vector<uint8_t>(5000, 0), nullptr },
        { "FORKED", Pattern(1000), &rsrc },
        // The thirteenth entry of a folder needs a second directory block.
        { "DIR:F13", { 'y' }, nullptr },
    };
    std::vector<uint8_t> bytes = MakeFormatted(1600);
    Volume vol;
    ASSERT_EQ(vol.Open(bytes), kDIErrNone);
    ASSERT_EQ(Create(vol.FS(), "DIR", A2FileProDOS::kStorageDirectory), kDIErrNone);
    // Twelve files and the header fill the folder's only block, so DIR:F13 has to pay for a
    // directory block as well as its own data block.
    for (int i = 1; i <= 12; i++)
        ASSERT_EQ(AddFile(vol.FS(), ("DIR:F" + std::to_string(i)).c_str(), { 'z' }), kDIErrNone);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DiskFS::CreateParms parms = {};
        parms.pathName = c.name;
        parms.fssep = ':';
        parms.storageType = c.rsrc != nullptr ? A2FileProDOS::kStorageExtended : A2FileProDOS::kStorageSeedling;
        parms.fileType = 0x06;
        // Starts at a value no file can need, so a check that forgets to set it fails the
        // comparison below.
        di_off_t needed = -1;
        ASSERT_EQ(vol.FS()->CheckSpaceFor(&parms, c.data.data(), c.data.size(), c.rsrc ? c.rsrc->data() : nullptr,
                                          c.rsrc ? c.rsrc->size() : 0, nullptr, &needed),
                  kDIErrNone);
        const long freeBefore = vol.FreeBlocks();
        ASSERT_EQ(AddFile(vol.FS(), c.name, c.data, 0x06, 0, c.rsrc), kDIErrNone);
        // CheckSpaceFor answers in bytes, so the drop in free blocks is scaled by the block size.
        EXPECT_EQ(needed, (di_off_t) (freeBefore - vol.FreeBlocks()) * kBlk);
    }
}

/* Entries read by the scan share the volume's memory; deleting, renaming and adding files among
 * them must work after either open, over enough entries to fill several pieces of that memory. */
TEST(ProDOSWrite, ScannedEntriesCanBeDeletedRenamedAndJoinedByNewOnes)
{
    // The mode applies to the middle open, where the changes are made. The volume is built before
    // and verified after through default opens, so both rounds are judged alike.
    for (DiskFS::InitMode mode : { DiskFS::kInitModeFull, DiskFS::kInitModeListing }) {
        SCOPED_TRACE(mode == DiskFS::kInitModeFull ? "full open" : "listing open");
        std::vector<uint8_t> bytes = MakeFormatted(3200, "MANY");
        constexpr int kFiles = 400;
        {
            Volume vol;
            ASSERT_EQ(vol.Open(bytes), kDIErrNone);
            for (int f = 0; f < kFiles; f++) {
                std::string path = "D" + std::to_string(f % 4) + ":F" + std::to_string(f);
                ASSERT_EQ(AddFile(vol.FS(), path.c_str(), Pattern(40 + f, f)), kDIErrNone) << path;
            }
        }
        {
            Volume vol;
            ASSERT_EQ(vol.Open(bytes, false, mode), kDIErrNone);
            ASSERT_EQ(vol.FS()->GetFileCount(), 1 + 4 + kFiles);
            for (int f = 0; f < kFiles; f += 3) {
                std::string path = "D" + std::to_string(f % 4) + ":F" + std::to_string(f);
                ASSERT_EQ(vol.FS()->DeleteFile(vol.File(path.c_str())), kDIErrNone) << path;
            }
            // The new name is given without a folder, and the file stays in D1. F1 is not a
            // multiple of 3, so it has survived the deletions.
            ASSERT_EQ(vol.FS()->RenameFile(vol.File("D1:F1"), "RENAMED"), kDIErrNone);
            for (int f = 0; f < 50; f++) {
                std::string path = "D" + std::to_string(f % 4) + ":NEW" + std::to_string(f);
                ASSERT_EQ(AddFile(vol.FS(), path.c_str(), Pattern(7 + f, 1000 + f)), kDIErrNone) << path;
            }
            // NEW2 was added during this open, so this deletes an entry that did not come from the
            // scan.
            ASSERT_EQ(vol.FS()->DeleteFile(vol.File("D2:NEW2")), kDIErrNone);
        }
        Volume vol;
        ASSERT_EQ(vol.Open(bytes), kDIErrNone);
        EXPECT_FALSE(vol.FS()->GetFSDamaged()) << vol.Notes();
        ExpectBitmapMatchesUsage(vol);
        // Every third file from F0 to F399 is gone, which is (400 + 2) / 3 = 134 files, and 49 of
        // the 50 new ones remain: 405 - 134 + 49 = 320.
        EXPECT_EQ(vol.FS()->GetFileCount(), 1 + 4 + kFiles - (kFiles + 2) / 3 + 49);
        for (int f = 0; f < kFiles; f++) {
            std::string path = "D" + std::to_string(f % 4) + ":F" + std::to_string(f);
            A2File* pFile = vol.File(f == 1 ? "D1:RENAMED" : path.c_str());
            if (f % 3 == 0) {
                EXPECT_EQ(pFile, nullptr) << path;
                continue;
            }
            ASSERT_NE(pFile, nullptr) << path;
            EXPECT_EQ(ReadFork(pFile), Pattern(40 + f, f)) << path;
        }
        EXPECT_EQ(vol.File("D2:NEW2"), nullptr);
        EXPECT_EQ(ReadFork(vol.File("D3:NEW3")), Pattern(10, 1003));
    }
}
