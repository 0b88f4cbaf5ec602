/*
 * Pascal.h: Apple Pascal volumes: a flat directory at the front of the volume (blocks 2 up to the
 * header's next block) followed by files that each occupy one contiguous run of 512-byte blocks.
 *
 * Reads, writes and formats. All block I/O goes through the DiskImg block calls in ProDOS block order.
 * Called by the analysis tables (TestFS, the factory), by DiskImg::FormatImage (Format) and by the
 * application's name checks (IsValidFileName).
 */
#ifndef DISKIMG_PASCAL_H
#define DISKIMG_PASCAL_H

#include "DiskImgPriv.h"

namespace DiskImgLib {

/* Bootstrap blocks laid down by Format: blocks 0 and 1 of a 140 KB disk, block 0 of an 800 KB disk. */
extern const uint8_t gPascal525Block0[512];
extern const uint8_t gPascal525Block1[512];
extern const uint8_t gPascal35Block0[512];

class A2FilePascal;
class A2FDPascal;

class DiskFSPascal : public DiskFS {
public:
    DiskFSPascal();
    ~DiskFSPascal() override;

    static DIError TestFS(DiskImg* pImg, DiskImg::SectorOrder* pOrder, DiskImg::FSFormat* pFormat,
                          FSLeniency leniency);

    DIError Initialize(DiskImg* pImg, InitMode initMode) override;
    DIError Format(DiskImg* pImg, const char* volName) override;
    DIError NormalizePath(const char* path, char fssep, char* normalizedBuf,
                          int* pNormalizedBufLen) override;
    DIError CreateFile(const CreateParms* pParms, A2File** ppNewFile) override;
    DIError DeleteFile(A2File* pFile) override;
    DIError RenameFile(A2File* pFile, const char* newName) override;
    DIError SetFileInfo(A2File* pFile, uint32_t fileType, uint32_t auxType,
                        uint32_t accessFlags) override;
    DIError RenameVolume(const char* newName) override;
    const char* GetVolumeName() const override { return fVolumeName; }
    const char* GetVolumeID() const override { return fVolumeID; }
    const char* GetBareVolumeName() const override { return fVolumeName; }
    bool GetReadWriteSupported() const override { return true; }
    bool GetFSDamaged() const override
    {
        EnsureUsageScan();
        return !fDiskIsGood;
    }
    DIError GetFreeSpaceCount(long* pTotalUnits, long* pFreeUnits, int* pUnitSize) const override;
    DIError CheckSpaceFor(const CreateParms* pParms, const uint8_t* data, size_t dataLen, const uint8_t* rsrc,
                          size_t rsrcLen, const A2File* pReplaced, di_off_t* pBytesNeeded) override;

    static bool IsValidFileName(const char* name);
    static bool IsValidVolumeName(const char* name);
    /* Turns a host path into a Pascal name; outBuf holds at least kMaxFileName + 1 bytes. */
    static void DoNormalizePath(const char* path, char fssep, char* outBuf);

    uint16_t GetTotalBlocks() const { return fTotalBlocks; }
    /* The blocks of the largest unused area between the files (0 when the volume is full). */
    long GetLargestFreeArea() const;

    /* Layout constants. */
    static constexpr int kBlkSize = 512;
    static constexpr long kVolHeaderBlock = 2;
    static constexpr int kDirectoryEntryLen = 26;
    static constexpr int kMaxVolNameLen = 7;
    static constexpr int kMinNextBlock = 3;       // a directory of one block
    static constexpr int kMaxNextBlock = 34;      // a directory of 32 blocks
    static constexpr int kFormatNextBlock = 6;    // four directory blocks when formatted
    static constexpr uint16_t kFormatDateSet = 0xA87B;  // 7 November 1984

    /* Files the directory can hold when it ends at nextBlock. */
    static int MaxFilesForNextBlock(int nextBlock) {
        int cap = (nextBlock * kBlkSize - 2 * kBlkSize) / kDirectoryEntryLen - 1;
        return cap > 0 ? cap : 0;
    }

private:
    DIError LoadVolHeader();
    DIError ProcessCatalog();
    void ScanFileUsage();
    void SetBlockUsage(long block, VolumeUsage::ChunkPurpose purpose);
    void CheckDiskIsGood();
    DIError FinishUsageScan() override;
    DIError LoadCatalog();
    DIError SaveCatalog();
    void FreeCatalog();
    uint8_t* FindDirEntry(const A2FilePascal* pFile) const;
    DIError FindLargestFreeArea(int* pPrevIdx, A2FilePascal** ppPrevFile, long* pBlocks = nullptr) const;
    DIError MakeFileNameUnique(char* fileName);
    DIError WriteFormat(const char* volName);
    DIError WriteBootBlocks();
    void SetVolumeID();
    int MaxFiles() const { return MaxFilesForNextBlock(fNextBlock); }
    /* End of the space files may use: the header's total, but never past the image. */
    long GetAllocEnd() const;

    uint16_t fStartBlock;
    uint16_t fNextBlock;
    char fVolumeName[kMaxVolNameLen + 1];
    char fVolumeID[kMaxVolNameLen + 16];
    uint16_t fTotalBlocks;
    uint16_t fNumFiles;
    uint16_t fAccessWhen;
    uint16_t fDateSetWhen;
    uint16_t fStuff1;
    uint16_t fStuff2;
    bool fDiskIsGood;
    bool fEarlyDamage;
    uint8_t* fDirectory;

    friend class A2FilePascal;
    friend class A2FDPascal;
};

class A2FilePascal : public A2File {
public:
    /* File kinds as stored in the directory. */
    enum FileType {
        kTypeUntyped = 0,
        kTypeBad = 1,
        kTypeCode = 2,
        kTypeText = 3,
        kTypeInfo = 4,
        kTypeData = 5,
        kTypeGraf = 6,
        kTypeFoto = 7,
        kTypeSecureDir = 8,
    };

    static constexpr int kMaxFileName = 15;
    static constexpr int kMaxExtensionLen = 5;
    static constexpr const char* kInvalidNameChars = "$=?,[#:";

    explicit A2FilePascal(DiskFS* pDiskFS);
    ~A2FilePascal() override;

    const char* GetFileName() const override { return fFileName; }
    const char* GetPathName() const override { return fFileName; }
    char GetFssep() const override { return '\0'; }
    uint32_t GetFileType() const override;
    uint32_t GetAuxType() const override { return 0; }
    uint32_t GetAccess() const override { return 0xC3; }
    time_t GetCreateWhen() const override { return 0; }
    time_t GetModWhen() const override;
    di_off_t GetDataLength() const override { return fLength; }
    di_off_t GetDataSparseLength() const override { return fLength; }
    di_off_t GetRsrcLength() const override { return -1; }
    di_off_t GetRsrcSparseLength() const override { return -1; }
    long GetBlocksUsed() const override { return fNextBlock > fStartBlock ? fNextBlock - fStartBlock : 0; }
    DIError Open(A2FileDescr** ppOpenFile, bool readOnly, bool rsrcFork = false) override;
    void CloseDescr(A2FileDescr* pOpenFile) override;
    bool IsFileOpen() const override { return fpOpenFile != nullptr; }
    void Dump() const override;

    /* ProDOS file type to Pascal file kind. */
    static FileType ConvertFileType(uint32_t prodosType);
    static time_t ConvertPascalDate(uint16_t pascalDate);
    static uint16_t ConvertPascalDate(time_t unixDate);

    uint16_t fStartBlock;
    uint16_t fNextBlock;
    uint32_t fFileType;
    char fFileName[kMaxFileName + 1];
    uint16_t fBytesRemaining;
    uint16_t fModWhen;
    di_off_t fLength;

private:
    A2FDPascal* fpOpenFile;
};

class A2FDPascal : public A2FileDescr {
public:
    explicit A2FDPascal(A2File* pFile)
        : A2FileDescr(pFile), fOffset(0), fOpenEOF(0), fOpenBlocksUsed(0), fModified(false) {}

    DIError Read(void* buf, size_t len, size_t* pActual = nullptr) override;
    DIError Write(const void* buf, size_t len, size_t* pActual = nullptr) override;
    DIError Seek(di_off_t offset, DIWhence whence) override;
    di_off_t Tell() override { return fOffset; }
    DIError Close() override;
    DIError GetStorage(long sectorIdx, long* pTrack, long* pSector) const override;
    DIError GetStorage(long blockIdx, long* pBlock) const override;
    long GetSectorCount() const override;
    long GetBlockCount() const override;

private:
    di_off_t fOffset;
    di_off_t fOpenEOF;
    di_off_t fOpenBlocksUsed;
    bool fModified;

    friend class A2FilePascal;
};

}  // namespace DiskImgLib

#endif  // DISKIMG_PASCAL_H
