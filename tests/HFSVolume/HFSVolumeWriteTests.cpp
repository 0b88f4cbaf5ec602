/*
 * Changing HFS volumes: every test checks the image's bytes with the independent checker and reads
 * what it wrote back through a fresh open of those bytes.
 */
#include "HFSVolumeTestUtil.h"

#include <algorithm>
#include <map>
#include <random>
#include <set>

namespace hfsvoltest {
namespace {

// Writes one file per case through one Volume, then opens a second Volume over the same bytes and
// compares everything there, so nothing cached by the writing side can hide a loss. Expected fork
// contents are regenerated from the case index, i for the data fork and i + 100 for the resource
// fork, and must use the same seeds in both loops.
TEST(HFSVolumeWrite, BothForksTypesAndDatesSurviveAFreshOpen)
{
    // A rsrcLen of 0 means no resource fork at all: AddFile gets a null pointer, the file is
    // created as kFile, and GetRsrcLength must report -1 rather than 0.
    struct Case {
        const char* name;
        size_t dataLen, rsrcLen;
        uint32_t fileType, auxType;
    };
    // The lengths sit on both sides of the 512-byte block (511, 512, 513, and 1025 for two blocks
    // and one). Small type values are ProDOS types with an aux type; the others are four-character
    // type and creator codes, which must come back unchanged through the same two fields.
    const Case cases[] = {
        { "Empty", 0, 0, 0x00, 0x0000 },
        { "One byte", 1, 0, 0x04, 0x0000 },
        { "Block less one", 511, 3, 0x06, 0x2000 },
        { "Block", 512, 512, 0xB3, 0x0100 },
        { "Block and one", 513, 1025, Code("TEXT"), Code("ttxt") },
        { "Big", 300000, 70000, Code("APPL"), Code("KVNE") },
        { "Zero in code", 1000, 0, 0x00, 0x1234 },    // 'p', 0, 0x12, 0x34
    };
    const time_t created = 1700000000;
    // Declared outside the inner scope because the Volume works directly on this buffer, which has
    // to outlive it and is opened again below.
    std::vector<uint8_t> bytes = MakeFormatted(1600);
    {
        Volume vol;
        ASSERT_EQ(vol.Open(bytes), kDIErrNone);
        for (size_t i = 0; i < std::size(cases); i++) {
            const Case& c = cases[i];
            const std::vector<uint8_t> data = Pattern(c.dataLen, (unsigned) i);
            const std::vector<uint8_t> rsrc = Pattern(c.rsrcLen, (unsigned) i + 100);
            A2File* pFile = nullptr;
            ASSERT_EQ(AddFile(vol.FS(), c.name, data, c.rsrcLen ? &rsrc : nullptr, &pFile, c.fileType, c.auxType,
                              created + (time_t) i),
                      kDIErrNone)
                << c.name;
            EXPECT_EQ(pFile->GetDataLength(), (di_off_t) c.dataLen);
            EXPECT_EQ(pFile->GetRsrcLength(), c.rsrcLen ? (di_off_t) c.rsrcLen : -1);
        }
        // Every change has reached the image already: the bytes check out before the volume closes.
        EXPECT_HFS_CONSISTENT(bytes);
    }
    // Checked again because the Volume has now been destroyed, and closing may write to the image
    // too.
    EXPECT_HFS_CONSISTENT(bytes);

    Volume vol;
    ASSERT_EQ(vol.Open(bytes), kDIErrNone);
    for (size_t i = 0; i < std::size(cases); i++) {
        const Case& c = cases[i];
        A2File* pFile = vol.File(c.name);
        ASSERT_NE(pFile, nullptr) << c.name;
        EXPECT_EQ(ReadFork(pFile), Pattern(c.dataLen, (unsigned) i)) << c.name;
        // For the cases without a resource fork the expected pattern has length 0, so the read
        // must give an empty vector.
        EXPECT_EQ(ReadFork(pFile, true), Pattern(c.rsrcLen, (unsigned) i + 100)) << c.name;
        EXPECT_EQ(pFile->GetDataLength(), (di_off_t) c.dataLen);
        EXPECT_EQ(pFile->GetRsrcLength(), c.rsrcLen ? (di_off_t) c.rsrcLen : -1) << c.name;
        EXPECT_EQ(pFile->GetFileType(), c.fileType) << c.name;
        EXPECT_EQ(pFile->GetAuxType(), c.auxType) << c.name;
        EXPECT_EQ(pFile->GetAccess(), 0xC3u);
        // Writing the forks does not move the dates the file was created with.
        EXPECT_EQ(pFile->GetCreateWhen(), created + (time_t) i) << c.name;
        EXPECT_EQ(pFile->GetModWhen(), created + (time_t) i) << c.name;
    }
    A2FileHFS* pCode = vol.File("Zero in code");
    // The code is built from 'p' (0x70), the file type 0x00 and the two aux bytes 0x12 and 0x34.
    // Its second byte is zero, so handling it as a C string would lose the aux type.
    EXPECT_EQ(pCode->fType, 0x70001234u);
    EXPECT_EQ(pCode->fCreator, Code("pdos"));
}

// Walks one 1000-byte file through the rules of an open fork: exclusive use, sizes, clamped seeks
// and short reads. The steps depend on each other, since each read starts where the seek before it
// left the position.
TEST(HFSVolumeWrite, DescriptorRules)
{
    std::vector<uint8_t> bytes = MakeFormatted(1600);
    Volume vol;
    ASSERT_EQ(vol.Open(bytes), kDIErrNone);
    A2File* pFile = nullptr;
    ASSERT_EQ(AddFile(vol.FS(), "F", Pattern(1000), nullptr, &pFile), kDIErrNone);

    A2FileDescr* pOpen = nullptr;
    ASSERT_EQ(pFile->Open(&pOpen, true), kDIErrNone);
    A2FileDescr* pSecond = nullptr;
    // One open fork blocks a second open, even when both are read-only, and blocks deletion as
    // well.
    EXPECT_EQ(pFile->Open(&pSecond, true), kDIErrImageAlreadyOpen);
    EXPECT_EQ(vol.FS()->DeleteFile(pFile), kDIErrFileOpen);
    // 1000 bytes round up to two 512-byte blocks, which are four 256-byte sectors.
    EXPECT_EQ(pOpen->GetBlockCount(), 2);
    EXPECT_EQ(pOpen->GetSectorCount(), 4);
    long blk;
    EXPECT_EQ(pOpen->GetStorage(0, &blk), kDIErrNotSupported);

    // The library clamps seeks to the fork.
    EXPECT_EQ(pOpen->Seek(5000, kSeekSet), kDIErrNone);
    EXPECT_EQ(pOpen->Tell(), 1000);
    EXPECT_EQ(pOpen->Seek(-10, kSeekCur), kDIErrNone);
    // The clamped position 1000 less 10 gives 990, so exactly 10 bytes are left for the read that
    // follows.
    EXPECT_EQ(pOpen->Tell(), 990);
    uint8_t buf[64];
    // Asking for 64 bytes with 10 left is an error when the caller passes no place for the actual
    // count. With one, as below, the same request succeeds and reports 10.
    EXPECT_EQ(pOpen->Read(buf, sizeof(buf)), kDIErrReadPastEOF);
    ASSERT_EQ(pOpen->Seek(-10, kSeekEnd), kDIErrNone);
    size_t actual = 0;
    EXPECT_EQ(pOpen->Read(buf, sizeof(buf), &actual), kDIErrNone);
    EXPECT_EQ(actual, 10u);
    // The position is now at the end of the fork, where a read of zero bytes still succeeds.
    EXPECT_EQ(pOpen->Read(buf, 0), kDIErrNone);
    EXPECT_EQ(pOpen->Close(), kDIErrNone);
    EXPECT_FALSE(pFile->IsFileOpen());
    EXPECT_EQ(vol.FS()->GetNextFile(nullptr)->Open(&pOpen, true), kDIErrGeneric);   // a folder
}

/* A progress listener that says stop cancels the read. */
TEST(HFSVolumeWrite, ProgressCanCancel)
{
    std::vector<uint8_t> bytes = MakeFormatted(1600);
    Volume vol;
    ASSERT_EQ(vol.Open(bytes), kDIErrNone);
    A2File* pFile = nullptr;
    ASSERT_EQ(AddFile(vol.FS(), "F", Pattern(4000), nullptr, &pFile), kDIErrNone);
    A2FileDescr* pOpen = nullptr;
    ASSERT_EQ(pFile->Open(&pOpen, true), kDIErrNone);
    // The callback refuses on its first call, so the read must return the cancel error to its
    // caller instead of reporting success.
    pOpen->SetProgressUpdater([](A2FileDescr*, void*, di_off_t, di_off_t) { return false; }, 4000, nullptr);
    std::vector<uint8_t> buf(4000);
    EXPECT_EQ(pOpen->Read(buf.data(), buf.size()), kDIErrCancelled);
    pOpen->Close();
}

/* A fork left open when the volume goes away is closed, and what it wrote is kept. */
TEST(HFSVolumeWrite, OpenForkIsClosedWithTheVolume)
{
    std::vector<uint8_t> bytes = MakeFormatted(1600);
    {
        Volume vol;
        ASSERT_EQ(vol.Open(bytes), kDIErrNone);
        A2File* pFile = nullptr;
        // Create is used rather than AddFile because the test needs to hold the descriptor itself
        // and leave it open.
        ASSERT_EQ(Create(vol.FS(), "Left open", kFile, 0x06, 0, &pFile), kDIErrNone);
        A2FileDescr* pOpen = nullptr;
        ASSERT_EQ(pFile->Open(&pOpen, false), kDIErrNone);
        // There is no Close after this write on purpose. Leaving the scope runs the Volume
        // destructor, which drops the file system before the image, and that has to finish the
        // fork while the image can still take writes.
        ASSERT_EQ(pOpen->Write(Pattern(5000).data(), 5000), kDIErrNone);
    }
    EXPECT_HFS_CONSISTENT(bytes);
    Volume vol;
    ASSERT_EQ(vol.Open(bytes), kDIErrNone);
    ASSERT_NE(vol.File("Left open"), nullptr);
    EXPECT_EQ(ReadFork(vol.File("Left open")), Pattern(5000));
}

// Access values are ProDOS access bits: 0xC3 allows delete, rename, write and read, 0x01 allows
// reading only, and 0x04 adds invisible. So 0xC7 is an unlocked hidden file and 0x05 a locked
// hidden one. Values are set through SetFileInfo and through Create, then checked after a fresh
// open.
TEST(HFSVolumeWrite, SetFileInfoAndAccess)
{
    std::vector<uint8_t> bytes = MakeFormatted(1600);
    {
        Volume vol;
        ASSERT_EQ(vol.Open(bytes), kDIErrNone);
        A2File* pFile = nullptr;
        ASSERT_EQ(AddFile(vol.FS(), "Retype", Pattern(10), nullptr, &pFile), kDIErrNone);
        ASSERT_EQ(vol.FS()->SetFileInfo(pFile, Code("TEXT"), Code("ttxt"), 0xC3), kDIErrNone);
        EXPECT_EQ(pFile->GetFileType(), Code("TEXT"));
        EXPECT_EQ(pFile->GetAuxType(), Code("ttxt"));
        ASSERT_EQ(AddFile(vol.FS(), "Locked", Pattern(10), nullptr, &pFile), kDIErrNone);
        ASSERT_EQ(vol.FS()->SetFileInfo(pFile, 0x06, 0x2000, 0x01), kDIErrNone);
        EXPECT_EQ(pFile->GetAccess(), 0x01u);
        ASSERT_EQ(AddFile(vol.FS(), "Hidden", Pattern(10), nullptr, &pFile), kDIErrNone);
        ASSERT_EQ(vol.FS()->SetFileInfo(pFile, 0x04, 0x0000, 0xC7), kDIErrNone);
        // Here the access bits go in at creation, so the create path has to store both the lock
        // and the hidden flag without a later SetFileInfo.
        ASSERT_EQ(Create(vol.FS(), "Locked hidden", kFile, 0x00, 0, nullptr, 0, 0x05), kDIErrNone);
        // A folder keeps no type: the call succeeds and changes nothing.
        ASSERT_EQ(Create(vol.FS(), "Folder", kDir, 0x0F, 0, &pFile), kDIErrNone);
        EXPECT_EQ(vol.FS()->SetFileInfo(pFile, 0x06, 0x1234, 0x01), kDIErrNone);
        // The folder was created with type 0x0F and then asked to become 0x06, yet it reports 0
        // both times it is checked.
        EXPECT_EQ(pFile->GetFileType(), 0u);
        EXPECT_EQ(vol.FS()->SetFileInfo(nullptr, 0, 0, 0), kDIErrInvalidArg);
    }
    EXPECT_HFS_CONSISTENT(bytes);

    Volume vol;
    ASSERT_EQ(vol.Open(bytes), kDIErrNone);
    struct Expect {
        const char* path;
        uint32_t type, aux, access;
    };
    // The folder is expected with 0xC3 although 0x01 was asked for, which shows the ignored call
    // left its access alone too.
    const Expect expects[] = {
        { "Retype", Code("TEXT"), Code("ttxt"), 0xC3 },
        { "Locked", 0x06, 0x2000, 0x01 },
        { "Hidden", 0x04, 0x0000, 0xC7 },
        { "Locked hidden", 0x00, 0x0000, 0x05 },
        { "Folder", 0, 0, 0xC3 },
    };
    for (const Expect& e : expects) {
        A2File* pFile = vol.File(e.path);
        ASSERT_NE(pFile, nullptr) << e.path;
        EXPECT_EQ(pFile->GetFileType(), e.type) << e.path;
        EXPECT_EQ(pFile->GetAuxType(), e.aux) << e.path;
        EXPECT_EQ(pFile->GetAccess(), e.access) << e.path;
    }
}

TEST(HFSVolumeWrite, NestedFoldersAreMadeAndOrdered)
{
    std::vector<uint8_t> bytes = MakeFormatted(1600);
    {
        Volume vol;
        ASSERT_EQ(vol.Open(bytes), kDIErrNone);
        // Missing folders on the way are made first.
        ASSERT_EQ(Create(vol.FS(), "A:B:F"), kDIErrNone);
        // One Create call made three entries. The list puts each folder directly before its
        // contents, which the orders checked below also rely on.
        EXPECT_EQ(vol.Paths(), (std::vector<std::string>{ "A", "A:B", "A:B:F" }));
        ASSERT_EQ(Create(vol.FS(), "C", kDir), kDIErrNone);
        // A lower-case name goes between the folders it sorts between, after A's subtree.
        ASSERT_EQ(Create(vol.FS(), "b"), kDIErrNone);
        // The folders' stored case replaces the case asked for; '/' paths work too.
        ASSERT_EQ(Create(vol.FS(), "a/b/E", kFile, 0x06, 0, nullptr, 0, 0xC3, '/'), kDIErrNone);
        // Names are compared without regard to case, so "b" falls between "A" and "C"; by byte
        // value it would come after "C". The file asked for as "a/b/E" lands in the existing A:B
        // and sorts ahead of F.
        EXPECT_EQ(vol.Paths(), (std::vector<std::string>{ "A", "A:B", "A:B:E", "A:B:F", "b", "C" }));
        EXPECT_EQ(vol.File("A:B:E")->GetParent(), vol.File("A:B"));
        // The error tells what was being created: a clash gives one code for a file and another
        // for a folder. The folder clash is found even though "a:b" differs in case from "A:B".
        EXPECT_EQ(Create(vol.FS(), "A:B:F"), kDIErrFileExists);
        EXPECT_EQ(Create(vol.FS(), "a:b", kDir), kDIErrDirectoryExists);
        EXPECT_EQ(Create(vol.FS(), "b:X"), kDIErrInvalidCreateReq);   // b is a file
    }
    EXPECT_HFS_CONSISTENT(bytes);
    Volume vol;
    ASSERT_EQ(vol.Open(bytes), kDIErrNone);
    EXPECT_EQ(vol.Paths(), (std::vector<std::string>{ "A", "A:B", "A:B:E", "A:B:F", "b", "C" }));
    EXPECT_TRUE(vol.File("A:B")->IsDirectory());
    EXPECT_EQ(vol.File("A:B:F")->GetParent(), vol.File("A:B"));
    // The first entry in the list is the volume directory, and it is the parent of everything at
    // the top level.
    EXPECT_EQ(vol.File("A")->GetParent(), vol.FS()->GetNextFile(nullptr));
}

/* Folders as deep as the scan enters; one level more is refused instead of making the volume unreadable. */
TEST(HFSVolumeWrite, DeepestFolders)
{
    std::vector<uint8_t> bytes = MakeFormatted(1600);
    std::string path;
    // Builds "0:1:2:..." with one folder for each allowed level. Digits repeat after 9, which is
    // no clash because each name lies in a different parent.
    for (int i = 0; i < DiskFSHFS::kMaxDirectoryDepth; i++)
        path += (i == 0 ? "" : ":") + std::to_string(i % 10);
    {
        Volume vol;
        ASSERT_EQ(vol.Open(bytes), kDIErrNone);
        // Creates every folder on the path and a file in the last one. A file there is allowed,
        // since only folders count toward the depth limit.
        ASSERT_EQ(Create(vol.FS(), (path + ":file").c_str()), kDIErrNone);
        EXPECT_EQ(Create(vol.FS(), (path + ":dir").c_str(), kDir), kDIErrInvalidCreateReq);
        // Here the folder too many is only implied by the path, so the limit must also hold for
        // folders made on the way.
        EXPECT_EQ(Create(vol.FS(), (path + ":dir:file").c_str()), kDIErrInvalidCreateReq);
    }
    EXPECT_HFS_CONSISTENT(bytes);
    Volume vol;
    ASSERT_EQ(vol.Open(bytes), kDIErrNone);
    // The volume directory, one folder per level and the one file. A larger count would mean a
    // refused create had left something behind.
    EXPECT_EQ(vol.FS()->GetFileCount(), 1 + DiskFSHFS::kMaxDirectoryDepth + 1);
    EXPECT_NE(vol.File((path + ":file").c_str()), nullptr);

    // A folder one level deeper, made by another writer, is refused as a loop would be.
    ASSERT_EQ(hfs_mkdir(vol.FS()->GetHfsVol(), (":" + path + ":dir").c_str()), 0) << HfsErrorText();
    // The extra folder was made directly through the library volume, so the open DiskFSHFS has not
    // judged it. Only a close and a new open make the scan meet it.
    vol.Close();
    EXPECT_EQ(vol.Open(bytes), kDIErrDirectoryLoop);
}

TEST(HFSVolumeWrite, RenameFilesFoldersAndVolume)
{
    std::vector<uint8_t> bytes = MakeFormatted(1600, "Old Name");
    {
        Volume vol;
        ASSERT_EQ(vol.Open(bytes), kDIErrNone);
        ASSERT_EQ(Create(vol.FS(), "Dir:Sub:Deep"), kDIErrNone);
        ASSERT_EQ(Create(vol.FS(), "Dir:Other"), kDIErrNone);
        ASSERT_EQ(AddFile(vol.FS(), "Loose", Pattern(700)), kDIErrNone);

        ASSERT_EQ(vol.FS()->RenameFile(vol.File("Dir"), "Folder"), kDIErrNone);
        // Renaming the folder must also change the path of each entry below it, at both depths.
        EXPECT_EQ(vol.Paths(), (std::vector<std::string>{ "Folder", "Folder:Other", "Folder:Sub",
                                                          "Folder:Sub:Deep", "Loose" }));
        ASSERT_EQ(vol.FS()->RenameFile(vol.File("Loose"), "loose \xa5"), kDIErrNone);
        EXPECT_STREQ(vol.File("loose \xa5")->GetFileName(), "loose \xa5");

        struct Bad {
            A2File* pFile;
            const char* name;
            DIError err;
        };
        // One character over the 31 that HFS allows for a file name.
        const std::string tooLong(32, 'x');
        // Each of these must fail and leave the volume as it was, which the name and path checks
        // after the loop confirm. The volume directory is refused here because its name is changed
        // through RenameVolume.
        const Bad bad[] = {
            { vol.File("Folder:Other"), "Sub", kDIErrGeneric },   // taken
            { vol.File("Folder:Other"), "a:b", kDIErrInvalidArg },
            { vol.File("Folder:Other"), "", kDIErrInvalidArg },
            { vol.File("Folder:Other"), tooLong.c_str(), kDIErrInvalidArg },
            { vol.File("Folder:Other"), "sub", kDIErrGeneric },   // taken whatever the case
            { vol.FS()->GetNextFile(nullptr), "Vol", kDIErrInvalidArg },
            { nullptr, "x", kDIErrInvalidArg },
        };
        for (const Bad& b : bad)
            EXPECT_EQ(vol.FS()->RenameFile(b.pFile, b.name), b.err) << b.name;
        EXPECT_STREQ(vol.File("Folder:Other")->GetFileName(), "Other");
        EXPECT_EQ(vol.Paths(), (std::vector<std::string>{ "Folder", "Folder:Other", "Folder:Sub",
                                                          "Folder:Sub:Deep", "loose \xa5" }));
        // The new name matches the old one when case is ignored, so the check for a taken name
        // must not count the file itself.
        ASSERT_EQ(vol.FS()->RenameFile(vol.File("Folder:Other"), "OTHER"), kDIErrNone);   // a new case

        // A volume named like a folder does not hide the folder from path lookups.
        ASSERT_EQ(vol.FS()->RenameVolume("Folder"), kDIErrNone);
        EXPECT_STREQ(vol.FS()->GetVolumeID(), "HFS Folder");
        EXPECT_STREQ(vol.FS()->GetNextFile(nullptr)->GetFileName(), "Folder");
        EXPECT_FALSE(vol.FS()->GetFileByName("Folder")->IsVolumeDirectory());
        // HFS volume names are limited to 27 characters, fewer than file names, so 28 is the first
        // length to fail.
        EXPECT_EQ(vol.FS()->RenameVolume(std::string(28, 'v').c_str()), kDIErrInvalidArg);
        EXPECT_EQ(vol.FS()->RenameVolume("a:b"), kDIErrInvalidArg);
        ASSERT_EQ(Create(vol.FS(), "Folder:New"), kDIErrNone);
        // Creating by path has to resolve "Folder" to the folder as well, not to the volume
        // directory that now has the same name.
        EXPECT_EQ(vol.File("Folder:New")->GetParent(), vol.File("Folder"));
    }
    EXPECT_HFS_CONSISTENT(bytes);
    Volume vol;
    ASSERT_EQ(vol.Open(bytes), kDIErrNone);
    EXPECT_STREQ(vol.FS()->GetVolumeName(), "Folder");
    EXPECT_EQ(vol.Paths(), (std::vector<std::string>{ "Folder", "Folder:New", "Folder:OTHER", "Folder:Sub",
                                                      "Folder:Sub:Deep", "loose \xa5" }));
    EXPECT_EQ(ReadFork(vol.File("loose \xa5")), Pattern(700));
}

TEST(HFSVolumeWrite, DeleteFreesSpace)
{
    std::vector<uint8_t> bytes = MakeFormatted(1600);
    long freeBefore;
    {
        Volume vol;
        ASSERT_EQ(vol.Open(bytes), kDIErrNone);
        freeBefore = vol.FreeBlocks();
        const std::vector<uint8_t> rsrc = Pattern(20000, 9);
        ASSERT_EQ(AddFile(vol.FS(), "Dir:File", Pattern(100000), &rsrc), kDIErrNone);
        // In 512-byte blocks the data fork needs 196 and the resource fork 40, 236 together, so a
        // drop of more than 230 proves both forks took space.
        EXPECT_LT(vol.FreeBlocks(), freeBefore - 230);

        // A folder can be deleted only once it is empty, so the file has to go first in the two
        // deletes below.
        EXPECT_EQ(vol.FS()->DeleteFile(vol.File("Dir")), kDIErrGeneric);   // not empty
        EXPECT_EQ(vol.Paths(), (std::vector<std::string>{ "Dir", "Dir:File" }));
        EXPECT_EQ(vol.FS()->DeleteFile(vol.FS()->GetNextFile(nullptr)), kDIErrInvalidArg);
        ASSERT_EQ(vol.FS()->DeleteFile(vol.File("Dir:File")), kDIErrNone);
        ASSERT_EQ(vol.FS()->DeleteFile(vol.File("Dir")), kDIErrNone);
        EXPECT_TRUE(vol.Paths().empty());
    }
    EXPECT_HFS_CONSISTENT(bytes);
    Volume vol;
    ASSERT_EQ(vol.Open(bytes), kDIErrNone);
    EXPECT_TRUE(vol.Paths().empty());
    // The count must match the blank volume exactly, so a block lost from either fork would show.
    EXPECT_EQ(vol.FreeBlocks(), freeBefore);
}

// Entries listed when the volume was opened (the scan's own) are renamed and deleted like the ones
// made since; their paths follow renames of the folders above them.
TEST(HFSVolumeWrite, EntriesListedAtOpenChangeLikeNewOnes)
{
    std::vector<uint8_t> bytes = MakeFormatted(1600, "Listed");
    {
        Volume vol;
        ASSERT_EQ(vol.Open(bytes), kDIErrNone);
        ASSERT_EQ(Create(vol.FS(), "Dir:Sub:Deep"), kDIErrNone);
        ASSERT_EQ(AddFile(vol.FS(), "Dir:Sub:File", Pattern(300)), kDIErrNone);
        ASSERT_EQ(AddFile(vol.FS(), "Loose", Pattern(700)), kDIErrNone);
    }
    // 31 characters is the longest file name HFS allows. It also makes the paths below the folder
    // much longer than they were under "Dir".
    const std::string longName(31, 'L');
    const std::vector<std::string> expected{ longName, longName + ":Sub", longName + ":Sub:Deeper",
                                             longName + ":Sub:File", "New" };
    {
        Volume vol;
        ASSERT_EQ(vol.Open(bytes), kDIErrNone);
        ASSERT_EQ(vol.FS()->RenameFile(vol.File("Dir"), longName.c_str()), kDIErrNone);
        // Looks the file up by its path under the new folder name straight after the rename, so
        // the entries from the scan must already have followed it.
        ASSERT_EQ(vol.FS()->RenameFile(vol.File((longName + ":Sub:Deep").c_str()), "Deeper"), kDIErrNone);
        ASSERT_EQ(vol.FS()->DeleteFile(vol.File("Loose")), kDIErrNone);
        ASSERT_EQ(Create(vol.FS(), "Gone"), kDIErrNone);
        ASSERT_EQ(vol.FS()->DeleteFile(vol.File("Gone")), kDIErrNone);
        ASSERT_EQ(Create(vol.FS(), "New"), kDIErrNone);
        EXPECT_EQ(vol.Paths(), expected);
        EXPECT_EQ(vol.File((longName + ":Sub:File").c_str())->GetParent(), vol.File((longName + ":Sub").c_str()));
    }
    EXPECT_HFS_CONSISTENT(bytes);
    Volume vol;
    ASSERT_EQ(vol.Open(bytes), kDIErrNone);
    EXPECT_EQ(vol.Paths(), expected);
}

TEST(HFSVolumeWrite, UniqueNames)
{
    std::vector<uint8_t> bytes = MakeFormatted(1600);
    Volume vol;
    ASSERT_EQ(vol.Open(bytes), kDIErrNone);
    // From here on a file whose name is taken gets a number instead of an error. The setting
    // belongs to this open file system, so all the cases use the same Volume.
    vol.FS()->SetParameter(DiskFS::kParmCreateUnique, 1);
    // 27 letters and ".txt" fill all 31 characters. To add a digit the stem must lose a letter: 26
    // + 1 + 4 is 31 again, and the extension survives.
    const std::string long31 = std::string(27, 'L') + ".txt";
    struct Case {
        const char* path;
        const char* expected;
    };
    const std::string long31a = std::string(26, 'L') + "1.txt";
    // The order matters, since each clash depends on the files made by earlier rows. "NAME"
    // collides with "name", and "NAME1" with "name1", so it ends up as "NAME2".
    const Case cases[] = {
        { "name", "name" },
        { "name", "name1" },
        { "NAME", "NAME2" },            // taken whatever the case
        { "file.txt", "file.txt" },
        { "file.txt", "file1.txt" },
        { ".hidden", ".hidden" },
        { ".hidden", ".hidden1" },      // a leading dot is no extension
        { long31.c_str(), long31.c_str() },
        { long31.c_str(), long31a.c_str() },
    };
    for (const Case& c : cases) {
        A2File* pFile = nullptr;
        ASSERT_EQ(Create(vol.FS(), c.path, kFile, 0x06, 0, &pFile), kDIErrNone) << c.path;
        EXPECT_STREQ(pFile->GetFileName(), c.expected);
    }
    // Folders are not renamed: a clash is an error.
    ASSERT_EQ(Create(vol.FS(), "Dir", kDir), kDIErrNone);
    EXPECT_EQ(Create(vol.FS(), "Dir", kDir), kDIErrDirectoryExists);
    vol.Close();
    EXPECT_HFS_CONSISTENT(bytes);
}

TEST(HFSVolumeWrite, ReadOnlyImageRefusesEveryChange)
{
    std::vector<uint8_t> bytes = MakeFormatted(1600, "Locked");
    {
        Volume vol;
        ASSERT_EQ(vol.Open(bytes), kDIErrNone);
        ASSERT_EQ(AddFile(vol.FS(), "Dir:File", Pattern(1000)), kDIErrNone);
    }
    // Copied only after the writing Volume is gone, so the buffer holds its final state and any
    // later difference comes from the read-only session.
    const std::vector<uint8_t> before = bytes;
    {
        Volume vol;
        ASSERT_EQ(vol.Open(bytes, true), kDIErrNone);
        A2File* pFile = vol.File("Dir:File");
        ASSERT_NE(pFile, nullptr);
        EXPECT_EQ(Create(vol.FS(), "New"), kDIErrAccessDenied);
        EXPECT_EQ(vol.FS()->DeleteFile(pFile), kDIErrAccessDenied);
        EXPECT_EQ(vol.FS()->RenameFile(pFile, "Other"), kDIErrAccessDenied);
        EXPECT_EQ(vol.FS()->SetFileInfo(pFile, 0x04, 0, 0xC3), kDIErrAccessDenied);
        EXPECT_EQ(vol.FS()->RenameVolume("Other"), kDIErrAccessDenied);
        A2FileDescr* pOpen = nullptr;
        // Opening the fork for writing succeeds even on a read-only image; the refusal comes only
        // with the write.
        ASSERT_EQ(pFile->Open(&pOpen, false), kDIErrNone);
        EXPECT_EQ(pOpen->Write("x", 1), kDIErrWriteFailed);
        pOpen->Close();
        EXPECT_EQ(ReadFork(pFile), Pattern(1000));
    }
    EXPECT_TRUE(bytes == before);
}

// A 1600-block image is 819200 bytes, so 900 KB (921600) can never fit, while 400 KB fits only if
// the space taken by the failed file is given back.
TEST(HFSVolumeWrite, FullVolume)
{
    std::vector<uint8_t> bytes = MakeFormatted(1600);
    {
        Volume vol;
        ASSERT_EQ(vol.Open(bytes), kDIErrNone);
        A2File* pFile = nullptr;
        EXPECT_EQ(AddFile(vol.FS(), "Too big", Pattern(900 * 1024), nullptr, &pFile), kDIErrWriteFailed);
        // The failed write used up all the free space before it stopped, and the partial file
        // stays on the volume until it is deleted.
        EXPECT_EQ(vol.FreeBlocks(), 0);
        // AddFile hands back the file before it writes the forks, so the pointer is usable here
        // even though the call failed.
        ASSERT_NE(pFile, nullptr);
        ASSERT_EQ(vol.FS()->DeleteFile(pFile), kDIErrNone);
        ASSERT_EQ(AddFile(vol.FS(), "Fits", Pattern(400 * 1024)), kDIErrNone);
    }
    EXPECT_HFS_CONSISTENT(bytes);
    Volume vol;
    ASSERT_EQ(vol.Open(bytes), kDIErrNone);
    EXPECT_EQ(vol.Paths(), std::vector<std::string>{ "Fits" });
    EXPECT_EQ(ReadFork(vol.File("Fits")), Pattern(400 * 1024));
}

/* Mac OS Roman names are kept byte for byte and listed in catalog order. */
TEST(HFSVolumeWrite, MacRomanNames)
{
    // The first and third names start with a small and a capital A umlaut in Mac Roman, bytes that
    // plain byte order would put after "Zebra". The slash in "a/b" is an ordinary character
    // because the path separator is ':'.
    const std::vector<std::string> names = { "\x8a" "rger", "Apfel", "\x80" "rmel", "Zebra", "\xa5 bullet", "a/b" };
    std::vector<uint8_t> bytes = MakeFormatted(1600);
    {
        Volume vol;
        ASSERT_EQ(vol.Open(bytes), kDIErrNone);
        for (const std::string& n : names)
            ASSERT_EQ(AddFile(vol.FS(), n.c_str(), Pattern(n.size())), kDIErrNone) << n;
    }
    EXPECT_HFS_CONSISTENT(bytes);
    Volume vol;
    ASSERT_EQ(vol.Open(bytes), kDIErrNone);
    std::vector<std::string> expected = names;
    // The expected order comes from the same comparison the file system offers for names, so the
    // test needs no hand-made list.
    std::stable_sort(expected.begin(), expected.end(), [](const std::string& a, const std::string& b) {
        return DiskFSHFS::CompareMacFileNames(a.c_str(), b.c_str()) < 0;
    });
    EXPECT_EQ(vol.Paths(), expected);
    EXPECT_EQ(ReadFork(vol.File("\x8a" "rger")), Pattern(5));
}

TEST(HFSVolumeWrite, ScanCanBeCancelled)
{
    std::vector<uint8_t> bytes = MakeFormatted(1600);
    {
        Volume vol;
        ASSERT_EQ(vol.Open(bytes), kDIErrNone);
        ASSERT_EQ(Create(vol.FS(), "A"), kDIErrNone);
    }
    // Volume is not used here because its Open analyzes and scans in one call, while the callback
    // has to be set between the two.
    DiskImg img;
    ASSERT_EQ(img.OpenImageFromBufferRO(bytes.data(), (long) bytes.size()), kDIErrNone);
    ASSERT_EQ(img.AnalyzeImage(), kDIErrNone);
    // Returning false stops the scan, so the first call that carries a message cancels it; a call
    // with a null message lets it go on.
    img.SetScanProgressCallback([](void*, const char* msg, int) { return msg == nullptr; }, nullptr);
    {
        // The inner scope destroys the file system before the image is closed below.
        std::unique_ptr<DiskFS> pFS(img.OpenAppropriateDiskFS(false));
        EXPECT_EQ(pFS->Initialize(&img, DiskFS::kInitModeFull), kDIErrCancelled);
    }
    EXPECT_EQ(img.CloseImage(), kDIErrNone);
}

/*
 * Thousands of creates and deletes in a few folders: leaves split and merge, the index grows and
 * shrinks. After each round the bytes must check out and a fresh open must list exactly what is left.
 */
TEST(HFSVolumeWrite, ManyCreatesAndDeletes)
{
    std::vector<uint8_t> bytes = MakeFormatted(16384, "Churn");   // 8 MB
    // The fixed seed lets a failing run be repeated with the same build.
    std::mt19937 rng(1234);
    // The model of what the volume should hold, kept across rounds. It contains files only.
    // Generated names use lower-case letters in fixed folder names, so the set's case-sensitive
    // order never treats as different two names that HFS would consider equal.
    std::set<std::string> present;
    const char* folders[] = { "", "Alpha:", "Alpha:Beta:", "Gamma:" };
    uint32_t peakNodes = 0, peakDepth = 0;

    for (int round = 0; round < 3; round++) {
        {
            Volume vol;
            ASSERT_EQ(vol.Open(bytes), kDIErrNone);
            // Create.
            for (int i = 0; i < 1200; i++) {
                // At most 19 characters, as in "f0_" with five digits and eleven x's, so the names
                // stay well under the limit of 31. The varying tail gives catalog records of
                // different sizes.
                std::string name = std::string(folders[rng() % 4]) + "f" + std::to_string(round) + "_" +
                                   std::to_string(rng() % 100000) + std::string(rng() % 12, 'x');
                // The same name can come up twice within a round, and creating it again would fail
                // with a file-exists error.
                if (present.count(name) != 0)
                    continue;
                // 0, 700 or 1400 bytes: an empty fork, two blocks or three.
                const size_t len = (size_t) (rng() % 3) * 700;
                ASSERT_EQ(AddFile(vol.FS(), name.c_str(), Pattern(len, (unsigned) name.size())), kDIErrNone) << name;
                present.insert(name);
            }
            // Taken while the volume is still open and before any delete, so it measures the
            // catalog at its largest for the round.
            const HFSCheck::Report grown = HFSCheck::Check(bytes);
            EXPECT_TRUE(grown.ok()) << grown.Text();
            peakNodes = std::max(peakNodes, grown.catNodesUsed);
            peakDepth = std::max(peakDepth, grown.catDepth);
            // Delete about two thirds, in random order.
            std::vector<std::string> names(present.begin(), present.end());
            std::shuffle(names.begin(), names.end(), rng);
            // Integer division, so 1200 names give 800 deletes. The count comes from the copied
            // list, which does not shrink while entries are erased from the set. Files left over
            // from earlier rounds are in it too.
            for (size_t i = 0; i < names.size() * 2 / 3; i++) {
                A2File* pFile = vol.File(names[i].c_str());
                ASSERT_NE(pFile, nullptr) << names[i];
                ASSERT_EQ(vol.FS()->DeleteFile(pFile), kDIErrNone) << names[i];
                present.erase(names[i]);
            }
        }
        // Runs after the Volume above has been destroyed, so it also covers what closing wrote.
        const HFSCheck::Report shrunk = HFSCheck::Check(bytes);
        EXPECT_TRUE(shrunk.ok()) << shrunk.Text();
        EXPECT_LT(shrunk.catNodesUsed, peakNodes);   // emptied leaves were merged or freed

        Volume vol;
        ASSERT_EQ(vol.Open(bytes), kDIErrNone);
        std::set<std::string> listed;
        for (const std::string& p : vol.Paths()) {
            // The folders were made on the way to the files and are never deleted, so they are
            // left out before comparing with the set.
            if (!vol.File(p.c_str())->IsDirectory())
                listed.insert(p);
        }
        EXPECT_EQ(listed, present) << "round " << round;
        for (const std::string& p : present) {
            A2File* pFile = vol.File(p.c_str());
            // The content seed was the length of the full path, so it can be worked out again
            // here; the fork length was not recorded and is taken from the file.
            EXPECT_EQ(ReadFork(pFile), Pattern((size_t) pFile->GetDataLength(), (unsigned) p.size()));
        }
    }
    // A depth of 2 means at least one index level above the leaves. Without it the test would not
    // have exercised the index at all.
    EXPECT_GE(peakDepth, 2u);   // the catalog grew an index
}

}  // namespace
}  // namespace hfsvoltest
