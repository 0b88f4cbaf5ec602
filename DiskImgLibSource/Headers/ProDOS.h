/*
 * ProDOS.h: ProDOS volumes: the volume (DiskFSProDOS), its entries (A2FileProDOS) and open forks
 * (A2FDProDOS).
 *
 * ProDOS.cpp recognises and reads a volume (header, bitmap, the directory tree, the usage check and
 * DOS volumes hidden in the tail of an 800K disk) and reads forks; ProDOSWrite.cpp allocates, creates,
 * writes, renames and deletes; ProDOSFormat.cpp lays down an empty volume with its boot blocks.
 *
 * Calls only the image's block interface (DiskImg) and the DiskFS framework. Called by the analysis
 * tables in DiskImgAnalysis.cpp and, through DiskFS, by everything that lists or changes a volume.
 */
#ifndef DISKIMG_PRODOS_H
#define DISKIMG_PRODOS_H

#include "DiskImgPriv.h"

#include <memory>
#include <string>
#include <vector>

namespace DiskImgLib {

// Models a volume as three cooperating classes. The volume object holds the header fields and the
// block bitmap, each entry object holds one decoded directory record, and an open descriptor holds
// a flat list of block numbers for one fork. Storage type and key block lead from one to the next:
// LoadBlockList turns them into the list that the descriptor works from. Changes that take or
// release blocks go through the volume's bitmap, which must be loaded first, then saved and freed.
// The classes are friends because they share this private state.
class A2FileProDOS;
class A2FDProDOS;

/* Memory for the file objects a volume's scan creates, taken from the system in a few large,
   pre-faulted chunks instead of one allocation per entry. A slot is given back only when the
   arena goes away, so the arena must outlive every object placed in it. */
class FileObjectArena {
public:
    FileObjectArena() = default;
    ~FileObjectArena();
    FileObjectArena(const FileObjectArena&) = delete;
    FileObjectArena& operator=(const FileObjectArena&) = delete;

    /* 16-byte aligned memory of size bytes, or nullptr when no chunk can be had. */
    void* Allocate(size_t size);

private:
    struct Chunk {
        void* base;
        size_t size;
    };
    std::vector<Chunk> fChunks;
    uint8_t* fNext = nullptr;
    size_t fLeft = 0;
};

class DiskFSProDOS : public DiskFS {
public:
    static constexpr int kBlkSize = 512;
    static constexpr int kVolHeaderBlock = 2;
    static constexpr int kMaxVolNameLen = 15;
    // 13 entries of 39 bytes take 507 bytes; with the 4 bytes of previous and next block links in
    // front, 511 of the 512 bytes are used.
    static constexpr int kEntriesPerBlock = 13;
    static constexpr int kEntryLength = 0x27;
    static constexpr int kMaxDirectoryDepth = 64;
    static constexpr int kMaxCatalogIterations = 1024;
    // Block numbers and the volume total are 16-bit on disk, so a volume ends at 65535 x 512 =
    // 33,553,920 bytes, one block short of 32 MB.
    static constexpr long kMaxTotalBlocks = 65535;

    /* Decoded header entry of a directory key block. */
    struct DirHeader {
        uint8_t storageType;
        char dirName[kMaxVolNameLen + 1];
        uint32_t createWhen;
        uint8_t version;
        uint8_t minVersion;
        uint8_t access;
        uint8_t entryLength;
        uint8_t entriesPerBlock;
        uint16_t fileCount;
        // This and the next two fields have meaning only in a subdirectory header. A volume header
        // uses the same bytes for the bitmap pointer and the total block count.
        uint16_t parentPointer;
        uint8_t parentEntry;
        uint8_t parentEntryLength;
    };

    DiskFSProDOS();
    ~DiskFSProDOS() override;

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
    DIError RebuildAllocationMap(bool apply, std::vector<AllocationChange>* pChanges) override;

    const char* GetVolumeName() const override { return fVolumeName; }
    const char* GetVolumeID() const override { return fVolumeID.c_str(); }
    const char* GetBareVolumeName() const override { return fVolumeName; }
    bool GetReadWriteSupported() const override { return true; }
    bool GetFSDamaged() const override
    {
        EnsureUsageScan();
        return !fDiskIsGood;
    }
    long GetFSNumBlocks() const override { return fTotalBlocks; }
    DIError GetFreeSpaceCount(long* pTotalUnits, long* pFreeUnits, int* pUnitSize) const override;
    DIError CheckSpaceFor(const CreateParms* pParms, const uint8_t* data, size_t dataLen, const uint8_t* rsrc,
                          size_t rsrcLen, const A2File* pReplaced, di_off_t* pBytesNeeded) override;

    static bool IsValidFileName(const char* name);
    static bool IsValidVolumeName(const char* name);

    /* Name conversion shared by the reader, the writer and formatting. */
    static void UpperCaseName(char* upperBuf, const char* name);
    // Names are kept in upper case and the original case travels in these flags. With at most 15
    // characters, one bit for each fits in 16 bits.
    static uint16_t GenerateLowerCaseBits(const char* upperName, const char* lowerName,
                                          bool forAppleWorks);
    // The reverse of GenerateLowerCaseBits; lowerBuf needs room for the name and its NUL.
    static void GenerateLowerCaseName(const char* upperName, char* lowerBuf, uint16_t flags,
                                      bool fromAppleWorks);

    long GetNumBitmapBlocks() const {
        // A total of zero would quietly give zero bitmap blocks, so the volume header has to be
        // loaded before this is called.
        assert(fTotalBlocks > 0);
        // One 512-byte bitmap block covers 4096 volume blocks, rounded up: 1600 blocks need 5695 /
        // 4096 = 1, 4097 need 2 and 65535 need 16. The sum is done in int, so the 16-bit total
        // cannot wrap.
        return (fTotalBlocks + 4095) / 4096;
    }
    bool GetBlockUseEntry(long block) const;

    /* The boot loaders written to block 0 by Format. */
    static const uint8_t gFloppyBlock0[kBlkSize];
    static const uint8_t gHDBlock0[kBlkSize];

private:
    friend class A2FileProDOS;
    friend class A2FDProDOS;

    /* Holds the entries the directory scan creates; the destructor empties the file list before
       the arena goes. */
    FileObjectArena fFileArena;

    /* Reading (ProDOS.cpp). */
    DIError LoadVolHeader();
    DIError GetDirHeader(const uint8_t* blkBuf, DirHeader* pHeader);
    DIError RecursiveDirAdd(A2File* pParent, uint16_t dirBlock, const char* basePath, int depth);
    DIError SlurpEntries(A2File* pParent, const DirHeader* pHeader, const uint8_t* blkBuf, bool isKeyBlock,
                         int* pFoundCount, const char* basePath, uint16_t thisBlock, int depth);
    DIError ReadExtendedInfo(A2FileProDOS* pFile);
    DIError ScanVolBitmap(bool markNow);
    void MarkBitmapInUsage();
    DIError ScanFileUsage();
    void ScanBlockList(long blockCount, const uint16_t* blockList, long indexCount,
                       const uint16_t* indexList, long* pSparseCount);
    void SetBlockUsage(long block, VolumeUsage::ChunkPurpose purpose);
    bool CheckDiskIsGood();
    DIError FinishUsageScan() override;
    bool ScanForExtraEntries() const;
    void ScanForSubVolumes();
    DIError FindSubVolume(long startBlock, long numBlocks, DiskImg** ppDiskImg, DiskFS** ppDiskFS);
    void MarkSubVolumeBlocks(long startBlock, long numBlocks);
    bool DirBlockSeen(long block) const;
    void MarkDirBlockSeen(long block);
    A2File* PrefetchIndexBlocks(A2File* pFirst);
    DIError ReadIndexBlock(uint16_t block, uint8_t* buf, const uint8_t** ppData) const;

    /* The volume bitmap, held for one operation (ProDOS.cpp / ProDOSWrite.cpp). */
    DIError LoadVolBitmap();
    // Const, and fills the caller's vector, so a query can look at the bitmap without disturbing
    // fBlockUseMap in the middle of an operation.
    DIError ReadVolBitmap(std::vector<uint8_t>* pMap) const;
    // Must come before FreeVolBitmap, or the allocations made in memory are lost.
    DIError SaveVolBitmap();
    void FreeVolBitmap();
    long AllocBlock();
    // The disk format marks a free block with a 1 bit, the opposite sense of inUse.
    void SetBlockUseEntry(long block, bool inUse);
    DIError FreeBlocks(long blockCount, const uint16_t* blockList);

    /* Writing (ProDOSWrite.cpp). */
    static DIError DoNormalizePath(const char* path, char fssep, std::string* pNormalized);
    static bool NameExistsInDir(const uint8_t* dirBuf, long dirLen, const char* upperName);
    // Edits upperName in place, so the buffer must have room for a full 15-character name and its
    // NUL, not just for the name passed in.
    static DIError MakeFileNameUnique(const uint8_t* dirBuf, long dirLen, char* upperName);
    // *ppDirEntry is a position inside the directory bytes of *pDirBuf; resizing that vector
    // afterwards would leave it dangling.
    DIError AllocDirEntry(A2FDProDOS* pOpenDir, std::vector<uint8_t>* pDirBuf, uint8_t** ppDirEntry,
                          uint16_t* pDirKeyBlock, int* pDirEntrySlot, uint16_t* pDirBlock);
    static const uint8_t* GetPrevDirEntry(const uint8_t* dirBuf, const uint8_t* entry);
    // The parent's block and slot are needed because a new subdirectory's header records where its
    // own entry lives. The three outputs supply the key pointer, block count and EOF for the new
    // entry.
    DIError AllocInitialFileStorage(const CreateParms* pParms, const char* upperName, uint16_t dirBlock,
                                    int dirEntrySlot, long* pKeyBlock, int* pBlocksUsed, int* pEOF);
    DIError WriteBlockOrLog(long block, const uint8_t* buf);
    // Each entry stores its full path as a string, so renaming a directory leaves the paths of
    // everything beneath it stale until they are rebuilt.
    void RegeneratePathName(A2FileProDOS* pFile);
    A2FileProDOS* FindFileByKeyBlock(A2File* pStart, uint16_t keyBlock);
    bool HasChildren(const A2File* pDir) const;
    DIError CreateFileInternal(const CreateParms* pParms, A2File** ppNewFile, int depth);

    /* Formatting (ProDOSFormat.cpp). */
    DIError WriteBootBlocks();
    DIError CreateEmptyBlockMap();

    char fVolumeName[kMaxVolNameLen + 1];
    std::string fVolumeID;
    uint8_t fAccess;
    uint32_t fCreateWhen;
    uint32_t fModWhen;
    uint16_t fBitMapPointer;
    uint16_t fTotalBlocks;
    uint16_t fFileCount;
    uint8_t* fBlockUseMap;
    long fAllocHint;        // lowest bitmap byte that may hold a free block, while the bitmap is loaded
    std::vector<uint8_t> fBlockUseMapOnDisk;   // the bitmap as last read or written, so only changed blocks are saved
    bool fDiskIsGood;
    bool fEarlyDamage;
    bool fBitmapMarksPending = false;   // the bitmap read at the open is not yet in the usage map

    /* Directory blocks already read during this scan; a second visit is a loop or a cross-link. */
    std::vector<bool> fDirBlocksSeen;

    /* Index blocks of a batch of files, read ahead in block order during the usage scan. */
    struct IndexPrefetch {
        std::vector<long> blocks;           // ascending
        std::unique_ptr<uint8_t[]> data;    // kBlkSize bytes per entry of blocks
        std::vector<DIError> results;
        mutable size_t next = 0;            // the entry after the last one found: files mostly come in block order
    };
    IndexPrefetch fIndexPrefetch;
};

class A2FileProDOS : public A2File {
public:
    static constexpr int kMaxFileName = 15;

    // These values fit in the high four bits of an entry's first byte, whose low four bits hold
    // the name length: 0x25 is a sapling with a five-character name.
    enum StorageType {
        kStorageDeleted = 0,
        // The key block is the data itself, so the fork is at most 512 bytes.
        kStorageSeedling = 1,
        // The key block is an index of 256 block numbers, enough for 256 x 512 = 131,072 bytes.
        kStorageSapling = 2,
        // The key block is a master index that points to index blocks, adding a second level.
        kStorageTree = 3,
        kStoragePascalVolume = 4,
        // The key block holds a small record for each of the data and resource forks; see
        // ExtendedInfo.
        kStorageExtended = 5,
        kStorageDirectory = 13,
        kStorageSubdirHeader = 14,
        kStorageVolumeDirHeader = 15,
    };

    struct DirEntry {
        int storageType;
        char fileName[kMaxFileName + 1];
        uint8_t fileType;
        uint16_t keyPointer;
        uint16_t blocksUsed;
        uint32_t eof;
        uint32_t createWhen;
        uint8_t version;
        uint8_t minVersion;
        uint8_t access;
        uint16_t auxType;
        uint32_t modWhen;
        uint16_t headerPointer;
    };

    struct ExtendedInfo {
        uint8_t storageType;
        uint16_t keyBlock;
        uint16_t blocksUsed;
        uint32_t eof;
    };

    /* Offsets within a 39-byte file entry. */
    static constexpr int kEntryStorage = 0x00;
    static constexpr int kEntryName = 0x01;
    static constexpr int kEntryFileType = 0x10;
    static constexpr int kEntryKeyPointer = 0x11;
    static constexpr int kEntryBlocksUsed = 0x13;
    // Three bytes wide, as the next field starts at 0x18, so no fork can exceed 16,777,215 bytes
    // although eof is held in 32 bits.
    static constexpr int kEntryEOF = 0x15;
    static constexpr int kEntryCreateWhen = 0x18;
    static constexpr int kEntryVersion = 0x1C;
    static constexpr int kEntryMinVersion = 0x1D;
    static constexpr int kEntryAccess = 0x1E;
    static constexpr int kEntryAuxType = 0x1F;
    static constexpr int kEntryModWhen = 0x21;
    // The last two bytes of the entry: 0x25 + 2 = 0x27, the entry length. They name the key block
    // of the directory that holds the entry.
    static constexpr int kEntryHeaderPointer = 0x25;

    explicit A2FileProDOS(DiskFS* pDiskFS);
    ~A2FileProDOS() override;

    /* An object comes from the heap (plain new) or from a volume's arena (new (pArena)); delete
       works on both: an arena slot is left for the arena to release. */
    static void* operator new(size_t size);
    static void* operator new(size_t size, FileObjectArena* pArena);
    static void operator delete(void* p);
    static void operator delete(void* p, FileObjectArena* pArena);

    const char* GetFileName() const override { return fDirEntry.fileName; }
    const char* GetPathName() const override { return fPathName.c_str(); }
    char GetFssep() const override { return ':'; }
    uint32_t GetFileType() const override { return fDirEntry.fileType; }
    uint32_t GetAuxType() const override { return fDirEntry.auxType; }
    uint32_t GetAccess() const override { return fDirEntry.access; }
    time_t GetCreateWhen() const override { return ConvertProDate(fDirEntry.createWhen); }
    time_t GetModWhen() const override { return ConvertProDate(fDirEntry.modWhen); }
    di_off_t GetDataLength() const override;
    di_off_t GetDataSparseLength() const override;
    di_off_t GetRsrcLength() const override;
    di_off_t GetRsrcSparseLength() const override;
    long GetBlocksUsed() const override { return fDirEntry.blocksUsed; }
    bool IsDirectory() const override {
        return fDirEntry.storageType == kStorageDirectory || fDirEntry.storageType == kStorageVolumeDirHeader;
    }
    bool IsVolumeDirectory() const override {
        return fDirEntry.storageType == kStorageVolumeDirHeader && fpParent == nullptr;
    }
    DIError Open(A2FileDescr** ppOpenFile, bool readOnly, bool rsrcFork = false) override;
    void CloseDescr(A2FileDescr* pOpenFile) override;
    A2File* GetParent() const override { return fpParent; }
    void SetParent(A2File* pParent) override { fpParent = pParent; }
    bool IsFileOpen() const override { return fpOpenFile != nullptr; }
    void Dump() const override;

    // The two overloads differ only in argument type, so pass a real uint32_t or time_t; a plain
    // int literal would be ambiguous.
    static time_t ConvertProDate(uint32_t proDate);
    static uint32_t ConvertProDate(time_t when);

    static void InitDirEntry(DirEntry* pEntry, const uint8_t* entryBuf);
    void SetPathName(const char* basePath, const char* fileName);

    /* Builds the block list of one fork; the index outputs are optional. */
    DIError LoadBlockList(int storageType, uint16_t keyBlock, long eof, long* pBlockCount,
                          std::vector<uint16_t>* pBlockList, long* pIndexBlockCount = nullptr,
                          std::vector<uint16_t>* pIndexBlockList = nullptr);
    // Directories have no index blocks: their blocks are chained by links at the start of each
    // one, so they need a walk of their own.
    DIError LoadDirectoryBlockList(uint16_t keyBlock, long eof, long* pBlockCount,
                                   std::vector<uint16_t>* pBlockList);
    DIError ValidateBlockList(const uint16_t* list, long count);

    DirEntry fDirEntry;
    uint16_t fParentDirBlock;
    int fParentDirIdx;
    // This and fExtRsrc apply only to kStorageExtended entries; for other types the key block and
    // EOF in fDirEntry describe the single fork.
    ExtendedInfo fExtData;
    ExtendedInfo fExtRsrc;
    di_off_t fSparseDataEof;
    di_off_t fSparseRsrcEof;
    std::string fPathName;
    // A single pointer serves both forks, so the entry tracks one open descriptor at a time.
    A2FDProDOS* fpOpenFile;
    A2File* fpParent;
};

class A2FDProDOS : public A2FileDescr {
public:
    // Block 1 lies in the boot area and never belongs to a file, which makes it usable as an end
    // marker. 0 would not do, because it stands for a hole.
    static constexpr uint16_t kInvalidBlockNum = 1;

    explicit A2FDProDOS(A2File* pFile)
        : A2FileDescr(pFile), fModified(false), fBlockCount(0), fOpenEOF(0), fOpenBlocksUsed(0),
          fOpenStorageType(0), fOpenRsrcFork(false), fOffset(0), fOpenReadOnly(true) {}

    DIError Read(void* buf, size_t len, size_t* pActual = nullptr) override;
    DIError Write(const void* buf, size_t len, size_t* pActual = nullptr) override;
    DIError Seek(di_off_t offset, DIWhence whence) override;
    di_off_t Tell() override { return fOffset; }
    DIError Close() override;
    DIError GetStorage(long sectorIdx, long* pTrack, long* pSector) const override;
    DIError GetStorage(long blockIdx, long* pBlock) const override;
    // Each 512-byte block counts as two 256-byte sectors.
    long GetSectorCount() const override { return fBlockCount * 2; }
    long GetBlockCount() const override { return fBlockCount; }

private:
    friend class A2FileProDOS;
    friend class DiskFSProDOS;

    DIError WriteDirectory(const void* buf, size_t len);
    DiskFSProDOS* GetProDOSFS() const;

    bool fModified;
    long fBlockCount;
    std::vector<uint16_t> fBlockList;   // fBlockCount entries, then kInvalidBlockNum
    di_off_t fOpenEOF;
    uint16_t fOpenBlocksUsed;
    int fOpenStorageType;
    // Tells which fork the descriptor is on, and so whether the sizes of an extended file belong
    // in fExtRsrc or fExtData.
    bool fOpenRsrcFork;
    di_off_t fOffset;
    bool fOpenReadOnly;     // opened for reading only: Write is refused
};

}  // namespace DiskImgLib

#endif  // DISKIMG_PRODOS_H
