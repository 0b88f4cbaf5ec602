/*
 * HFS.h: Macintosh HFS volumes: the volume (DiskFSHFS), its entries (A2FileHFS) and open forks
 * (A2FDHFS).
 *
 * Only the master directory block is read here; the catalog, the forks and every change go through
 * the hfs library, which sees the image's 512-byte blocks through the callback LibHFSCB. HFS.cpp
 * recognises and lists a volume and reads and writes forks; HFSWrite.cpp creates, deletes, renames,
 * retypes and formats.
 *
 * Calls the image's block interface (DiskImg), the DiskFS framework and the hfs library. Called by the
 * analysis tables in DiskImgAnalysis.cpp, by DiskImg::FormatImage (Format) and by the application's
 * name checks (IsValidFileName, IsValidVolumeName).
 */
#ifndef DISKIMG_HFS_H
#define DISKIMG_HFS_H

#include "DiskImgPriv.h"
#include "hfs.h"

#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace DiskImgLib {

class A2FileHFS;
class A2FDHFS;

/*
 * Memory for the entries a scan makes and their path texts, handed out from a few large blocks that
 * go with the volume: a listing of thousands of entries then makes a few dozen allocations instead
 * of several per entry. Nothing is given back before the store goes; a deleted entry's memory stays.
 */
class HFSEntryStore {
public:
    HFSEntryStore() = default;
    HFSEntryStore(const HFSEntryStore&) = delete;
    HFSEntryStore& operator=(const HFSEntryStore&) = delete;

    /* `size` bytes aligned for any object; throws std::bad_alloc like operator new. */
    void* Allocate(size_t size)
    {
        size = (size + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
        if (size > fLeft)
            NewBlock(size);
        void* p = fNext;
        fNext += size;
        fLeft -= size;
        return p;
    }
    /* A copy of `base`, `sep` and `name` (base and sep left out when base is empty), NUL-terminated. */
    const char* JoinPath(const char* base, size_t baseLen, char sep, const char* name, size_t nameLen);

private:
    static constexpr size_t kBlockBytes = 64 * 1024;
    /* Starts a block that holds at least `size` bytes. */
    void NewBlock(size_t size);
    std::vector<std::unique_ptr<std::max_align_t[]>> fBlocks;
    char* fNext = nullptr;
    size_t fLeft = 0;
};

/* The hfs library's text for its last failure, or errno's when the library left none. */
const char* HfsErrorText();

class DiskFSHFS : public DiskFS {
public:
    static constexpr int kBlkSize = 512;
    static constexpr long kMasterDirBlock = 2;
    static constexpr uint16_t kSignature = 0x4244;     // "BD"
    static constexpr int kMaxVolumeName = 27;
    static constexpr int kMaxFileName = 31;
    static constexpr long kMinTestBlocks = 800;        // a 400 KB disk, the smallest HFS medium
    static constexpr int kMaxDirectoryDepth = 128;
    static constexpr uint32_t kMacEpochDelta = 2082844800;  // seconds from 1904 to 1970

    /* The master directory block, unpacked. */
    struct MasterDirBlock {
        uint16_t drSigWord;
        uint32_t drCrDate;
        uint32_t drLsMod;
        uint16_t drAtrb;
        uint16_t drNmFls;
        uint16_t drVBMSt;
        uint16_t drAllocPtr;
        uint16_t drNmAlBlks;
        uint32_t drAlBlkSiz;
        uint32_t drClpSiz;
        uint16_t drAlBlSt;
        uint32_t drNxtCNID;
        uint16_t drFreeBks;
        uint8_t drVN[kMaxVolumeName + 1];     // length byte, then the characters
        uint32_t drVolBkUp;
        uint16_t drVSeqNum;
        uint32_t drWrCnt;
        uint32_t drXTClpSiz;
        uint32_t drCTClpSiz;
        uint16_t drNmRtDirs;
        uint32_t drFilCnt;
        uint32_t drDirCnt;
        uint32_t drFndrInfo[8];
        uint16_t drEmbedSigWord;
        uint32_t drEmbedExtent;             // first block (high half) and block count (low half)
        uint32_t drXTFlSize;
        uint32_t drCTFlSize;
        uint16_t drXTExtRec[6];             // first three extents of the extents file (start, count)
        uint16_t drCTExtRec[6];             // the same for the catalog file
    };

    /* A master directory block of a volume this test accepts (its size aside). */
    static bool IsValidMDB(const MasterDirBlock& mdb);
    /* Blocks the volume needs: its allocation area, the alternate MDB and the block after it. */
    static int64_t VolumeBlocks(const MasterDirBlock& mdb);
    /* The first block past the catalog and extents files' first extents and the bitmap. */
    static int64_t CatalogEndBlock(const MasterDirBlock& mdb);

    DiskFSHFS();
    ~DiskFSHFS() override;

    static DIError TestFS(DiskImg* pImg, DiskImg::SectorOrder* pOrder, DiskImg::FSFormat* pFormat,
                          FSLeniency leniency);

    DIError Initialize(DiskImg* pImg, InitMode initMode) override;
    DIError Format(DiskImg* pImg, const char* volName) override;
    DIError NormalizePath(const char* path, char fssep, char* normalizedBuf,
                          int* pNormalizedBufLen) override;
    DIError CreateFile(const CreateParms* pParms, A2File** ppNewFile) override;
    DIError DeleteFile(A2File* pFile) override;
    DIError RenameFile(A2File* pFile, const char* newName) override;
    DIError SetFileInfo(A2File* pFile, uint32_t fileType, uint32_t auxType, uint32_t accessFlags) override;
    DIError RenameVolume(const char* newName) override;
    const char* GetVolumeName() const override { return fVolumeName; }
    const char* GetVolumeID() const override { return fVolumeID.c_str(); }
    const char* GetBareVolumeName() const override { return fVolumeName; }
    bool GetReadWriteSupported() const override { return true; }
    bool GetFSDamaged() const override { return !fDiskIsGood; }
    long GetFSNumBlocks() const override { return (long) fTotalBlocks; }
    DIError GetFreeSpaceCount(long* pTotalUnits, long* pFreeUnits, int* pUnitSize) const override;
    DIError CheckSpaceFor(const CreateParms* pParms, const uint8_t* data, size_t dataLen, const uint8_t* rsrc,
                          size_t rsrcLen, const A2File* pReplaced, di_off_t* pBytesNeeded) override;
    /* From the raw trees, not the hfs library (AllocationRepair.cpp, HFSCheck.cpp). */
    DIError RebuildAllocationMap(bool apply, std::vector<AllocationChange>* pChanges) override;

    static bool IsValidFileName(const char* name);
    static bool IsValidVolumeName(const char* name);
    /* Name order of the catalog: by collation weight while both go on, then by the bytes. */
    static int CompareMacFileNames(const char* str1, const char* str2);
    /* The block callback handed to the hfs library; the cookie is the volume. */
    static long LibHFSCB(void* vThis, int op, unsigned long block, void* buf);

    static void UnpackMDB(const uint8_t* buf, MasterDirBlock* pMDB);
    /* Host path to HFS path: ':' between components, each at most 31 characters. */
    static DIError DoNormalizePath(const char* path, char fssep, std::string* pNormalized);

    hfsvolume* GetHfsVol() const { return fHfsVol; }
    uint32_t GetAllocBlockSize() const { return fAllocBlockSize; }
    uint32_t GetNumAllocBlocks() const { return fNumAllocBlocks; }
    uint32_t GetNumFiles() const { return fNumFiles; }
    uint32_t GetNumDirectories() const { return fNumDirectories; }

private:
    friend class A2FileHFS;
    friend class A2FDHFS;

    /* Reading (HFS.cpp). */
    static DIError TestImage(DiskImg* pImg, DiskImg::SectorOrder imageOrder);
    DIError LoadVolHeader();
    void DumpVolHeader() const;
    void SetVolumeID();
    /* The list from one walk of the catalog; *pListed false when it must be read folder by folder. */
    DIError AddFilesFromWalk(bool* pListed);
    DIError RecursiveDirAdd(A2File* pParent, const char* basePath, int depth);
    void NoteDamage(const char* what);
    int64_t LocalTimeOffset();
    const uint8_t* ScanBlock(unsigned long block);
    void EndScan();

    /* Writing (HFSWrite.cpp). */
    DIError CreateFileInternal(const CreateParms* pParms, A2File** ppNewFile);
    DIError MakeFileNameUnique(std::string* pLibPath);
    void InsertSorted(A2FileHFS* pNewFile, A2FileHFS* pParent);
    static bool IsInside(const A2File* pFile, const A2File* pFolder);
    A2File* FindFolder(const char* path);
    void RegeneratePathName(A2FileHFS* pFile);
    DIError CheckWritable() const override;
    void FlushLibVolume(const char* what);

    hfsvolume* fHfsVol;
    char fVolumeName[kMaxVolumeName + 1];
    std::string fVolumeID;
    uint32_t fTotalBlocks;
    uint32_t fAllocBlockSize;
    uint32_t fNumAllocBlocks;
    uint32_t fCreatedDateTime;
    uint32_t fModifiedDateTime;
    uint32_t fNumFiles;
    uint32_t fNumDirectories;
    int64_t fLocalTimeOffset;
    bool fDiskIsGood;
    /* Folder ids met during the scan; a second meeting means the catalog is damaged. */
    std::set<unsigned long> fSeenDirIds;
    /* The folder CreateFile found last; cleared when that entry is deleted. */
    A2File* fpFolderHint;

    /*
     * The blocks of the library's current transfer: it seeks once and then reads consecutive blocks
     * one call at a time, so they are fetched from the image in one piece. Dropped at the next seek
     * or write, so nothing outlives one transfer.
     */
    static constexpr int kRunBlocks = 8;
    uint8_t fRunBuf[kRunBlocks * kBlkSize];
    unsigned long fRunStart;
    int fRunCount;

    /*
     * While Initialize mounts and lists the volume, the image is read in pieces of 64 blocks that
     * stay until the scan ends (not for nibble images, whose blocks are decoded one by one). The
     * catalog walk takes the leaves in key order, which jumps about the catalog file, and a listing
     * folder by folder comes back to the same index nodes for every folder: with the pieces, each
     * part of the catalog is read from the image once. Only the catalog and extents files (and the
     * master directory and bitmap blocks) are read, so the pieces hold at most what of them the scan
     * touched, up to the limit below, and go when the scan ends. Writes during the scan update the
     * piece they fall in. An unreadable piece is remembered with no data and read as outside the scan.
     */
    static constexpr unsigned long kScanPieceBlocks = 64;
    static constexpr size_t kMaxScanPieces = 512;     // 16 MB
    bool fScanning;
    std::unordered_map<unsigned long, std::unique_ptr<uint8_t[]>> fScanPieces;
    unsigned long fLastPiece;                           // the piece read from last, when it has data
    const uint8_t* fLastPieceData;

    /* The scan's entries and their paths; declared last so that it goes after the file list. */
    HFSEntryStore fEntryStore;
};

class A2FileHFS : public A2File {
public:
    static constexpr uint32_t kLockedAccess = 0x01;
    static constexpr uint32_t kUnlockedAccess = 0xC3;
    static constexpr uint32_t kInvisibleAccess = 0x04;
    static constexpr uint32_t kPdosCreator = 0x70646f73;  // "pdos"

    explicit A2FileHFS(DiskFS* pDiskFS);
    ~A2FileHFS() override;
    A2FileHFS(const A2FileHFS&) = delete;
    A2FileHFS& operator=(const A2FileHFS&) = delete;

    /*
     * Entries come from the heap or from a volume's entry store; `delete` frees the former and
     * leaves the latter to the store. A word before each object says which it is.
     */
    static void* operator new(size_t size);
    static void* operator new(size_t size, HFSEntryStore& store);
    static void operator delete(void* p);
    static void operator delete(void* p, HFSEntryStore& store);

    const char* GetFileName() const override { return fFileName; }
    const char* GetPathName() const override { return fpPathName; }
    char GetFssep() const override { return ':'; }
    uint32_t GetFileType() const override;
    uint32_t GetAuxType() const override;
    uint32_t GetAccess() const override { return fAccess; }
    time_t GetCreateWhen() const override { return fCreateWhen; }
    time_t GetModWhen() const override { return fModWhen; }
    di_off_t GetDataLength() const override { return fDataLength; }
    di_off_t GetDataSparseLength() const override { return fDataLength; }
    di_off_t GetRsrcLength() const override { return fRsrcLength; }
    di_off_t GetRsrcSparseLength() const override { return fRsrcLength; }
    long GetBlocksUsed() const override {
        const long unit = (long) static_cast<const DiskFSHFS*>(fpDiskFS)->GetAllocBlockSize() / 512;
        auto blocks = [unit](di_off_t len) {
            return len <= 0 || unit <= 0 ? 0 : (long) ((len + unit * 512 - 1) / (unit * 512)) * unit;
        };
        return fIsDir ? 0 : blocks(fDataLength) + blocks(fRsrcLength);
    }
    bool IsDirectory() const override { return fIsDir; }
    bool IsVolumeDirectory() const override { return fIsVolumeDir; }
    DIError Open(A2FileDescr** ppOpenFile, bool readOnly, bool rsrcFork = false) override;
    void CloseDescr(A2FileDescr* pOpenFile) override;
    A2File* GetParent() const override { return fpParent; }
    bool IsFileOpen() const override { return fpOpenFile != nullptr; }
    void Dump() const override;
    void SetParent(A2File* pParent) override { fpParent = pParent; }

    /* ProDOS file type and aux type to a Mac type and creator (4 characters and a NUL each). */
    static void ConvertTypeToHFS(uint32_t fileType, uint32_t auxType, char* pMacType, char* pMacCreator);
    /* Access bits from the catalog's locked flag and Finder flags. */
    static uint32_t AccessFromFlags(int flags, int fdflags);

    void InitEntry(const hfsdirent* pDirEntry);
    void SetFileName(const char* name);
    /* basePath, ':' and fileName, or fileName alone under the root. */
    void SetPathName(const char* basePath, const char* fileName);
    /* The same for the entry's own name, the text kept in `store`. */
    void SetPathName(std::string_view basePath, HFSEntryStore& store);
    void SetPathName(std::string path);
    /* The path the hfs library takes: ':' and the entry's path. */
    std::string GetLibHFSPathName() const;

    bool fIsDir;
    bool fIsVolumeDir;
    uint32_t fType;
    uint32_t fCreator;
    char fFileName[DiskFSHFS::kMaxFileName + 1];
    const char* fpPathName;     // fPathName's text, fFileName's, or a path in the volume's entry store
    std::string fPathName;
    di_off_t fDataLength;
    di_off_t fRsrcLength;
    time_t fCreateWhen;
    time_t fModWhen;
    uint32_t fAccess;
    A2File* fpParent;
    A2FDHFS* fpOpenFile;
};

class A2FDHFS : public A2FileDescr {
public:
    A2FDHFS(A2File* pFile, hfsfilehandle* pHfsFile)
        : A2FileDescr(pFile), fHfsFile(pHfsFile), fModified(false) {}
    ~A2FDHFS() override;

    DIError Read(void* buf, size_t len, size_t* pActual = nullptr) override;
    DIError Write(const void* buf, size_t len, size_t* pActual = nullptr) override;
    DIError Seek(di_off_t offset, DIWhence whence) override;
    di_off_t Tell() override;
    DIError Close() override;
    DIError GetStorage(long sectorIdx, long* pTrack, long* pSector) const override;
    DIError GetStorage(long blockIdx, long* pBlock) const override;
    long GetSectorCount() const override;
    long GetBlockCount() const override;

private:
    friend class A2FileHFS;

    hfsfilehandle* fHfsFile;
    bool fModified;
};

}  // namespace DiskImgLib

#endif  // DISKIMG_HFS_H
