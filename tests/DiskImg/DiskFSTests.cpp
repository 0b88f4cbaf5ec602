/* The volume framework: file-list order, lookups, parameters, qualities, usage maps, placeholders. */
#include "DiskImgDetail.h"
#include "TestUtil.h"

#include <gtest/gtest.h>
#include <string>

using namespace DiskImgLib;

namespace {

class FakeFile : public A2File {
public:
    FakeFile(DiskFS* pFS, std::string name, FakeFile* pParent, bool isDir)
        : A2File(pFS), fName(std::move(name)), fParent(pParent), fIsDir(isDir)
    {
        // The path is fixed at construction from the parent's finished path, so a parent must
        // exist before its children. FILE under DIR becomes "DIR:FILE", while a file without a
        // parent has its bare name as path.
        fPath = pParent != nullptr ? pParent->fPath + ":" + fName : fName;
    }
    const char* GetFileName() const override { return fName.c_str(); }
    const char* GetPathName() const override { return fPath.c_str(); }
    char GetFssep() const override { return ':'; }
    uint32_t GetFileType() const override { return 0; }
    uint32_t GetAuxType() const override { return 0; }
    uint32_t GetAccess() const override { return 0xC3; }
    time_t GetCreateWhen() const override { return 0; }
    time_t GetModWhen() const override { return 0; }
    di_off_t GetDataLength() const override { return 0; }
    di_off_t GetDataSparseLength() const override { return 0; }
    di_off_t GetRsrcLength() const override { return -1; }
    di_off_t GetRsrcSparseLength() const override { return -1; }
    bool IsDirectory() const override { return fIsDir; }
    DIError Open(A2FileDescr**, bool, bool) override { return kDIErrNotSupported; }
    void CloseDescr(A2FileDescr*) override {}
    A2File* GetParent() const override { return fParent; }
    bool IsFileOpen() const override { return false; }
    void Dump() const override {}

private:
    std::string fName;
    std::string fPath;
    FakeFile* fParent;
    bool fIsDir;
};

class FakeDescr : public A2FileDescr {
public:
    using A2FileDescr::A2FileDescr;
    DIError Read(void*, size_t, size_t*) override { return kDIErrNotSupported; }
    DIError Write(const void*, size_t, size_t*) override { return kDIErrNotSupported; }
    DIError Seek(di_off_t, DIWhence) override { return kDIErrNotSupported; }
    di_off_t Tell() override { return 0; }
    DIError Close() override { return kDIErrNone; }
    DIError GetStorage(long, long*, long*) const override { return kDIErrNotSupported; }
    DIError GetStorage(long, long*) const override { return kDIErrNotSupported; }
    long GetSectorCount() const override { return 0; }
    long GetBlockCount() const override { return 0; }
};

class FakeFS : public DiskFS {
public:
    // Only attaches the image and scans nothing, so the file list stays empty until a test calls
    // Add or Insert. Attaching is what raises the image's count of file systems.
    DIError Initialize(DiskImg* pImg, InitMode) override {
        SetDiskImg(pImg);
        return kDIErrNone;
    }
    const char* GetVolumeName() const override { return "FAKE"; }
    const char* GetVolumeID() const override { return "Fake /FAKE"; }
    const char* GetBareVolumeName() const override { return "FAKE"; }
    bool GetReadWriteSupported() const override { return false; }
    bool GetFSDamaged() const override { return false; }
    DIError GetFreeSpaceCount(long*, long*, int*) const override { return kDIErrNotSupported; }

    // Appends at the end of the list whatever the parent is. The caller has to add files in tree
    // order, as no sorting takes place here. The pointer returned is for later calls, and the
    // tests do not delete it themselves.
    FakeFile* Add(const char* name, FakeFile* pParent = nullptr, bool isDir = false) {
        FakeFile* pFile = new FakeFile(this, name, pParent, isDir);
        AddFileToList(pFile);
        return pFile;
    }
    // Places the file relative to pPrev instead of at the end. A null pPrev means the head of the
    // list, and a pPrev equal to pParent makes the file the first child.
    FakeFile* Insert(const char* name, FakeFile* pParent, A2File* pPrev, bool isDir = false) {
        FakeFile* pFile = new FakeFile(this, name, pParent, isDir);
        InsertFileInList(pFile, pPrev);
        return pFile;
    }
    void Delete(A2File* pFile) { DeleteFileFromList(pFile); }
    void AddSub(DiskImg* pImg, DiskFS* pFS) { AddSubVolumeToList(pImg, pFS); }

    // Walks the list the way a client does: null asks for the first file and a null result ends
    // the walk. Each name is followed by a space, so a full result ends in one and an empty list
    // gives an empty string.
    std::string Order() {
        std::string out;
        for (A2File* pFile = GetNextFile(nullptr); pFile != nullptr; pFile = GetNextFile(pFile))
            out += std::string(pFile->GetFileName()) + " ";
        return out;
    }
};

class FakeContainer : public DiskFSContainer {
public:
    // Attaches the image first and then fills in the usage map, so the map can be read as soon as
    // Initialize returns.
    DIError Initialize(DiskImg* pImg, InitMode) override {
        SetDiskImg(pImg);
        SetVolumeUsageMap();
        return kDIErrNone;
    }
    const char* GetVolumeName() const override { return "C"; }
    const char* GetVolumeID() const override { return "C"; }
    const char* GetBareVolumeName() const override { return "C"; }
    bool GetReadWriteSupported() const override { return false; }
    bool GetFSDamaged() const override { return false; }
    DIError GetFreeSpaceCount(long*, long*, int*) const override { return kDIErrNotSupported; }
    const char* GetDebugName() override { return "Fake"; }
    using DiskFSContainer::CreatePlaceholder;
};

}  // namespace

TEST(DiskFS, ListOrderKeepsSubtreesTogether)
{
    FakeFS fs;
    // Asking for the first file of an empty list gives null and is no error.
    EXPECT_EQ(fs.GetNextFile(nullptr), nullptr);
    EXPECT_EQ(fs.GetFileCount(), 0);
    // FakeFS does not override the block count, so this is the base class's answer of -1 for a
    // volume that states none.
    EXPECT_EQ(fs.GetFSNumBlocks(), -1);

    // The tree is A holding B and D, B holding C, and E beside A. Adding in this order lays the
    // list out depth first, with each directory directly ahead of its contents.
    FakeFile* a = fs.Add("A", nullptr, true);
    FakeFile* b = fs.Add("B", a, true);
    fs.Add("C", b);
    fs.Add("D", a);
    fs.Add("E");
    ASSERT_EQ(fs.Order(), "A B C D E ");

    fs.Insert("F", nullptr, a);      // after A's whole subtree
    fs.Insert("G", a, a);            // A's first child
    // H names B both as parent and as predecessor, so it goes straight after B and pushes C back,
    // in the same way as G went in after A.
    fs.Insert("H", b, b);
    EXPECT_EQ(fs.Order(), "A G B H C D F E ");
    fs.Insert("Z", nullptr, nullptr);
    EXPECT_EQ(fs.Order(), "Z A G B H C D F E ");

    // E is the last entry, so removing it has to move the end of the list back to F. LAST is then
    // appended there; with a stale end it would not show up in the walk.
    fs.Delete(fs.GetFileByName("E"));
    fs.Add("LAST");
    EXPECT_EQ(fs.Order(), "Z A G B H C D F LAST ");
    // Five files were added, four inserted, one deleted and one added again: 5 + 4 - 1 + 1 = 9.
    EXPECT_EQ(fs.GetFileCount(), 9);
}

TEST(DiskFS, FindByFullPathIgnoringCase)
{
    FakeFS fs;
    FakeFile* dir = fs.Add("DIR", nullptr, true);
    FakeFile* file = fs.Add("FILE", dir);
    // The stored path is "DIR:FILE", and the default comparison ignores case.
    EXPECT_EQ(fs.GetFileByName("dir:file"), file);
    // The whole path is compared, so a file inside a directory is not found by its bare name.
    EXPECT_EQ(fs.GetFileByName("file"), nullptr);
    // A caller can pass its own comparison. With strcmp the lower case path no longer matches.
    EXPECT_EQ(fs.GetFileByName("dir:file", strcmp), nullptr);
}

TEST(DiskFS, QualityRules)
{
    FakeFS fs;
    FakeFile* f = fs.Add("F");
    f->SetQuality(A2File::kFileDamaged);
    // The quality only gets worse through SetQuality: marking a damaged file as suspicious leaves
    // it damaged.
    f->SetQuality(A2File::kFileSuspicious);
    EXPECT_EQ(f->GetQuality(), A2File::kFileDamaged);
    bool damaged, suspicious;
    fs.ScanForDamagedFiles(&damaged, &suspicious);
    EXPECT_TRUE(damaged);
    // One damaged file sets both flags, because damage counts as suspicious too.
    EXPECT_TRUE(suspicious);
    // ResetQuality takes the file back to good from any worse state, which SetQuality refused to
    // do above.
    f->ResetQuality();
    EXPECT_EQ(f->GetQuality(), A2File::kFileGood);
    fs.ScanForDamagedFiles(&damaged, &suspicious);
    EXPECT_FALSE(damaged || suspicious);
}

TEST(DiskFS, ParametersReachSubVolumesAndImagesCountVolumes)
{
    // 143360 bytes are 35 tracks of 16 sectors of 256 bytes, or 280 blocks. The vector is declared
    // ahead of the image and so outlives it.
    std::vector<uint8_t> data(143360);
    DiskImg img;
    ASSERT_EQ(img.OpenImageFromBufferRO(data.data(), (long) data.size()), kDIErrNone);
    ASSERT_EQ(img.AnalyzeImage(), kDIErrNone);
    {
        // The volume lives in an inner scope so that it is gone before the count is checked for 0
        // and the image is closed.
        FakeFS fs;
        fs.Initialize(&img, DiskFS::kInitModeFull);
        EXPECT_EQ(img.GetDiskFSRefCnt(), 1);

        DiskImg* pSubImg = new DiskImg;
        // The sub-image is a window of 16 blocks starting at block 8, which is bytes 4096 to 12287
        // of the parent.
        ASSERT_EQ(pSubImg->OpenImage(&img, 8L, 16L), kDIErrNone);
        ASSERT_EQ(pSubImg->AnalyzeImage(), kDIErrNone);
        FakeFS* pSubFS = new FakeFS;
        pSubFS->Initialize(pSubImg, DiskFS::kInitModeFull);
        // Set before the sub-volume is attached: AddSub has to hand the current scan mode on to
        // the newcomer.
        fs.SetSubVolumeScanMode(DiskFS::kSubVolScanFull);
        // Passes both heap objects to the parent volume. The test does not delete them afterwards,
        // unlike the placeholders further down.
        fs.AddSub(pSubImg, pSubFS);
        EXPECT_EQ(pSubFS->GetSubVolumeScanMode(), DiskFS::kSubVolScanFull);

        // Here the sub-volume is already attached, so the change has to travel down to it at once.
        // The other parameter keeps its value of 1, which shows that only the named one is passed
        // on.
        fs.SetParameter(DiskFS::kParmProDOSAllocSparse, 0);
        EXPECT_EQ(pSubFS->GetParameter(DiskFS::kParmProDOSAllocSparse), 0);
        EXPECT_EQ(pSubFS->GetParameter(DiskFS::kParmProDOSAllowLowerCase), 1);
        EXPECT_EQ(fs.GetNextSubVolume(nullptr)->GetDiskFS(), pSubFS);

        // Read-only reaches the image under the sub-volume, not just the volume it is called on.
        fs.SetAllReadOnly(true);
        EXPECT_TRUE(pSubImg->GetReadOnly());
        EXPECT_EQ(fs.Flush(DiskImg::kFlushAll), kDIErrNone);
    }
    EXPECT_EQ(img.GetDiskFSRefCnt(), 0);
    EXPECT_EQ(img.CloseImage(), kDIErrNone);
}

TEST(DiskFS, DescriptorTrackSectorMath)
{
    std::vector<uint8_t> data(143360);
    DiskImg img;
    ASSERT_EQ(img.OpenImageFromBufferRO(data.data(), (long) data.size()), kDIErrNone);
    ASSERT_EQ(img.AnalyzeImage(), kDIErrNone);
    FakeFS fs;
    fs.Initialize(&img, DiskFS::kInitModeFull);
    // The descriptor gets its geometry by way of its file and that file's volume, which is why the
    // volume is attached to a 16-sector image first.
    FakeDescr descr(fs.Add("F"));
    long track, sector, block;
    bool secondHalf;
    // A block is two sectors, so the second half of block 5 is sector 5 * 2 + 1 = 11, still within
    // the 16 sectors of track 0.
    descr.BlockToTrackSector(5, true, &track, &sector);
    EXPECT_EQ(track, 0);
    EXPECT_EQ(sector, 11);
    // Track 1 sector 3 is sector 1 * 16 + 3 = 19 of the disk. Halved, that is block 9 with 1 left
    // over, hence the second half.
    descr.TrackSectorToBlock(1, 3, &block, &secondHalf);
    EXPECT_EQ(block, 9);
    EXPECT_TRUE(secondHalf);
}

TEST(VolumeUsage, SizesModesAndStates)
{
    DiskFS::VolumeUsage vu;
    EXPECT_EQ(vu.Create(0L), kDIErrInvalidArg);
    EXPECT_EQ(vu.Create(-1L), kDIErrInvalidArg);
    // The upper limit is 33554432 chunks, itself allowed. One more is refused, as are zero and
    // negative counts.
    EXPECT_EQ(vu.Create(33554433L), kDIErrInvalidArg);
    EXPECT_EQ(vu.Create(33554432L), kDIErrNone);

    // Create may be called again on a map that is already set up; the new size of 35 * 16 = 560
    // chunks replaces the old one, and all of them start out free.
    ASSERT_EQ(vu.Create(35L, 16L), kDIErrNone);
    EXPECT_EQ(vu.GetTotalChunks(), 560);
    EXPECT_EQ(vu.GetActualFreeChunks(), 560);
    DiskFS::VolumeUsage::ChunkState cs{};
    // Sectors run from 0 to 15, so 16 is outside the track.
    EXPECT_EQ(vu.GetChunkState(3, 16, &cs), kDIErrInvalidArg);
    // A map made with tracks and sectors refuses the call that takes a block number.
    EXPECT_EQ(vu.GetChunkState(3L, &cs), kDIErrInvalidArg);
    cs = { true, true, DiskFS::VolumeUsage::kPurposeUserData };
    ASSERT_EQ(vu.SetChunkState(3, 15, &cs), kDIErrNone);
    DiskFS::VolumeUsage::ChunkState back{};
    // Written by track and sector, read back by flat index: 3 * 16 + 15 = 63.
    ASSERT_EQ(vu.GetChunkStateIdx(63, &back), kDIErrNone);
    EXPECT_TRUE(back.isUsed && back.isMarkedUsed);
    EXPECT_EQ(vu.StateToChar(&back), 'F');

    // A chunk that is neither used nor marked cannot keep a purpose, so the stored state comes
    // back as unknown whatever was passed in.
    cs = { false, false, DiskFS::VolumeUsage::kPurposeUserData };
    ASSERT_EQ(vu.SetChunkStateIdx(10, &cs), kDIErrNone);
    ASSERT_EQ(vu.GetChunkStateIdx(10, &back), kDIErrNone);
    EXPECT_EQ(back.purpose, DiskFS::VolumeUsage::kPurposeUnknown);

    // A disagreement between the two flags decides the character before the purpose does: marked
    // but unused gives X, used but unmarked gives an exclamation mark even for a system chunk. The
    // purpose letter appears when both flags are set.
    struct { bool used, marked; DiskFS::VolumeUsage::ChunkPurpose purpose; char ch; } chars[] = {
        { false, false, DiskFS::VolumeUsage::kPurposeUnknown, '.' },
        { false, true, DiskFS::VolumeUsage::kPurposeUnknown, 'X' },
        { true, false, DiskFS::VolumeUsage::kPurposeSystem, '!' },
        { true, true, DiskFS::VolumeUsage::kPurposeConflict, '#' },
        { true, true, DiskFS::VolumeUsage::kPurposeEmbedded, 'E' },
    };
    for (auto& c : chars) {
        DiskFS::VolumeUsage::ChunkState st = { c.used, c.marked, c.purpose };
        EXPECT_EQ(vu.StateToChar(&st), c.ch);
    }

    DiskFS::VolumeUsage blocks;
    ASSERT_EQ(blocks.Create(280L), kDIErrNone);
    // The opposite of the check above: a map made from a plain block count refuses track and
    // sector.
    EXPECT_EQ(blocks.GetChunkState(1L, 1L, &cs), kDIErrInvalidArg);
}

TEST(Container, UnknownVolumesAndPlaceholders)
{
    DiskFSUnknown unknown;
    EXPECT_STREQ(unknown.GetVolumeName(), "[Unknown]");
    EXPECT_STREQ(unknown.GetVolumeID(), "Unknown FS");
    unknown.SetVolumeInfo("Apple_Free");
    EXPECT_STREQ(unknown.GetVolumeName(), "[Apple_Free]");
    EXPECT_STREQ(unknown.GetVolumeID(), "Unknown FS - Apple_Free");
    // A text of 65 characters is too long and is dropped as a whole, not cut, so the earlier name
    // stays.
    unknown.SetVolumeInfo(std::string(65, 'x').c_str());
    EXPECT_STREQ(unknown.GetVolumeName(), "[Apple_Free]");

    std::vector<uint8_t> data(819200);
    DiskImg img;
    ASSERT_EQ(img.OpenImageFromBufferRO(data.data(), (long) data.size()), kDIErrNone);
    ASSERT_EQ(img.AnalyzeImage(), kDIErrNone);
    FakeContainer container;
    container.Initialize(&img, DiskFS::kInitModeFull);
    // A container counts its whole area as taken, so no chunk is reported free.
    EXPECT_EQ(container.GetVolumeUsage()->GetActualFreeChunks(), 0);

    DiskImg* pNewImg = nullptr;
    DiskFS* pNewFS = nullptr;
    // The image has 819200 / 512 = 1600 blocks, so a partition starting at block 2000 lies outside
    // it. The null type is accepted as an argument here and in itself not the reason for the
    // error.
    EXPECT_EQ(container.CreatePlaceholder(2000, 10, "p", nullptr, &pNewImg, &pNewFS), kDIErrBadPartition);
    ASSERT_EQ(container.CreatePlaceholder(100, 280, "Part1", "Apple_HFS", &pNewImg, &pNewFS), kDIErrNone);
    // A placeholder volume stands for a partition whose contents are not read, so its file list is
    // empty.
    EXPECT_EQ(pNewFS->GetNextFile(nullptr), nullptr);
    EXPECT_STREQ(pNewImg->GetNotes(), "- Partition name='Part1' type='Apple_HFS'.\n");
    EXPECT_EQ(pNewImg->GetNumBlocks(), 280);
    // The caller owns both results. The volume goes first because it is attached to the image.
    delete pNewFS;
    delete pNewImg;
}
