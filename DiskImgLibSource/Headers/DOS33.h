/*
 * DOS33.h: Apple DOS 3.3 and DOS 3.2 volumes (13, 16 or 32 sectors per track).
 *
 * DiskFSDOS33 reads the VTOC and the catalog chain into the volume's file list, works out each file's
 * length from its type, checks the VTOC bitmap against what the files use, and writes: sector
 * allocation, file creation and one-shot writing, deletion, renaming, type and lock changes, the volume
 * number and formatting. A2FileDOS is one catalog entry, A2FDDOS one open file.
 *
 * Reads and writes only through DiskImg's track/sector calls, in DOS sector order. Called by the
 * analysis tables (TestFS, the factory), by the dual-volume containers (which run it on 32-sector halves
 * of an 800 KB disk) and by ProDOS (DOS volumes hidden at the end of an 800 KB disk).
 */
#ifndef DISKIMG_DOS33_H
#define DISKIMG_DOS33_H

#include "DiskImgPriv.h"

#include <string>
#include <vector>

namespace DiskImgLib {

class A2FileDOS;
class A2FDDOS;

class DiskFSDOS33 : public DiskFS {
public:
    /* One (track, sector) address as stored on disk. */
    struct TrackSector {
        uint8_t track;
        uint8_t sector;
    };

    static constexpr int kMaxCatalogSectors = 64;
    static constexpr int kCatalogEntriesPerSect = 7;
    static constexpr int kSctSize = 256;
    static constexpr int kVTOCTrack = 17;
    static constexpr int kVTOCSector = 0;
    static constexpr int kMaxTSPairs = 0x7a;          // T/S pairs per T/S list sector
    static constexpr int kMaxTSIterations = 32;       // a chain reaching this many lists loops
    static constexpr int kMaxBitmapTracks = 50;       // the VTOC bitmap covers tracks 0 to 49
    static constexpr uint8_t kEntryDeleted = 0xff;
    static constexpr int kDefaultVolumeNum = 254;
    static constexpr int kStorageSeedling = 1;        // the only storage kind a DOS file has

    DiskFSDOS33();
    ~DiskFSDOS33() override;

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

    const char* GetVolumeName() const override { return fDiskVolumeName; }
    const char* GetVolumeID() const override { return fDiskVolumeID; }
    const char* GetBareVolumeName() const override;
    bool GetReadWriteSupported() const override { return true; }
    bool GetFSDamaged() const override
    {
        EnsureUsageScan();
        return !fDiskIsGood;
    }
    /* Where the catalog chain turned back on itself, when reading stopped for that. */
    const std::string& GetCatalogLoop() const { return fCatalogLoop; }
    DIError GetFreeSpaceCount(long* pTotalUnits, long* pFreeUnits, int* pUnitSize) const override;
    DIError CheckSpaceFor(const CreateParms* pParms, const uint8_t* data, size_t dataLen, const uint8_t* rsrc,
                          size_t rsrcLen, const A2File* pReplaced, di_off_t* pBytesNeeded) override;

    /* Numbers the volume (0 to 255) and rebuilds its name and ID. */
    void SetDiskVolumeNum(int volNum);
    int GetDiskVolumeNum() const { return fDiskVolumeNum; }

    /* True when the loaded VTOC marks the sector used. */
    bool GetSectorUseEntry(long track, int sector) const;

    /* Turns DOS catalog characters (high-bit, inverse, flashing) into plain ASCII, in place. */
    static void LowerASCII(uint8_t* buf, long len);

    static bool IsValidFileName(const char* name);
    static bool IsValidVolumeName(const char* name);

private:
    friend class A2FileDOS;
    friend class A2FDDOS;

    /* Reading (DOS33.cpp). */
    DIError ReadVTOC();
    void UpdateVolumeNum();
    DIError LoadVolBitmap();
    DIError SaveVolBitmap();
    void FreeVolBitmap() { fVTOCLoaded = false; }
    /* Frees the volume bitmap when it goes out of scope (after a successful LoadVolBitmap). */
    struct VolBitmapRelease {
        DiskFSDOS33* fs;
        ~VolBitmapRelease() { fs->FreeVolBitmap(); }
    };
    DIError ScanVolBitmap();
    DIError ReadCatalog();
    DIError ProcessCatalogSector(int catTrack, int catSect, const uint8_t* sctBuf);
    void GetFileLengths();
    DIError ComputeLength(A2FileDOS* pFile, const std::vector<TrackSector>& tsList);
    void MarkFileUsage(const std::vector<TrackSector>& tsList, const std::vector<TrackSector>& indexList);
    void FixVolumeUsageMap();
    void SetSectorUsage(long track, long sector, VolumeUsage::ChunkPurpose purpose);
    bool CheckDiskIsGood();
    DIError FinishUsageScan() override;
    bool IsInRange(long track, long sector) const;
    long GetBitmapTracks() const;

    /* Writing (DOS33Write.cpp). */
    DIError AllocSector(TrackSector* pTS);
    /* The free sectors AllocSector can hand out, from the loaded VTOC. */
    long AllocatableSectors() const;
    void SetSectorUseEntry(long track, int sector, bool inUse);
    void FreeTrackSectors(const std::vector<TrackSector>& list);
    DIError GetFreeCatalogEntry(TrackSector* pCatSect, int* pEntry, uint8_t* sctBuf, A2FileDOS** ppPrevEntry);
    void CreateDirEntry(uint8_t* sctBuf, int entryNum, const char* fileName, TrackSector tsSect,
                        uint8_t typeByte, uint32_t access);
    DIError MakeFileNameUnique(char* fileName);
    void DoNormalizePath(const char* path, char fssep, char* outBuf);
    DIError CreateEmptyBlockMap(bool withDOS);
    DIError WriteDOSTracks();

    int fFirstCatalogTrack;
    int fFirstCatalogSector;
    int fVTOCVolumeNumber;
    int fVTOCNumTracks;
    int fVTOCNumSectors;
    int fDiskVolumeNum;
    char fDiskVolumeName[8];
    char fDiskVolumeID[32];
    uint8_t fVTOC[kSctSize];
    bool fVTOCLoaded;
    TrackSector fCatalogSectors[kMaxCatalogSectors];
    bool fDiskIsGood;
    std::string fCatalogLoop;
};

class A2FileDOS : public A2File {
public:
    /* The catalog's type byte, bit 7 removed. */
    enum FileType {
        kTypeUnknown = -1,
        kTypeText = 0x00,
        kTypeInteger = 0x01,
        kTypeApplesoft = 0x02,
        kTypeBinary = 0x04,
        kTypeS = 0x08,
        kTypeReloc = 0x10,
        kTypeA2 = 0x20,
        kTypeB2 = 0x40,
    };
    static constexpr int kMaxFileName = 30;

    explicit A2FileDOS(DiskFS* pDiskFS);
    ~A2FileDOS() override;

    const char* GetFileName() const override { return fFileName; }
    const char* GetPathName() const override { return fFileName; }
    char GetFssep() const override { return '\0'; }
    uint32_t GetFileType() const override;
    uint32_t GetAuxType() const override { return fAuxType; }
    uint32_t GetAccess() const override { return fLocked ? 0x01 : 0xc3; }
    time_t GetCreateWhen() const override { return 0; }
    time_t GetModWhen() const override { return 0; }
    di_off_t GetDataLength() const override { return fLength; }
    di_off_t GetDataSparseLength() const override { return fSparseLength; }
    di_off_t GetRsrcLength() const override { return -1; }
    di_off_t GetRsrcSparseLength() const override { return -1; }
    long GetBlocksUsed() const override { return fLengthInSectors; }
    DIError Open(A2FileDescr** ppOpenFile, bool readOnly, bool rsrcFork = false) override;
    void CloseDescr(A2FileDescr* pOpenFile) override;
    bool IsFileOpen() const override { return fpOpenFile != nullptr; }
    void Dump() const override;

    /* DOS-side facts, for callers that show or check them. */
    FileType GetDOSType() const { return fFileType; }
    int GetLengthInSectors() const { return fLengthInSectors; }
    bool GetLocked() const { return fLocked; }
    int GetDataOffset() const { return fDataOffset; }

    static bool IsValidType(long proDOSType);
    /* DOS type byte for a ProDOS type; large Integer, Applesoft and binary files become S. */
    static uint8_t ConvertFileType(long proDOSType, di_off_t length);
    /* The 30-byte catalog form of a name (high-bit upper case, padded with high-bit spaces), NUL-ended. */
    static void MakeDOSName(char* buf, const char* name);

private:
    friend class DiskFSDOS33;
    friend class A2FDDOS;

    DIError LoadTSList(std::vector<DiskFSDOS33::TrackSector>* pTSList,
                       std::vector<DiskFSDOS33::TrackSector>* pIndexList = nullptr);
    DIError ExtractTSPairs(const uint8_t* sctBuf, DiskFSDOS33::TrackSector* pPairs, int* pLastNonZero);
    static FileType TypeFromByte(uint8_t typeByte);
    static uint8_t TypeByteFromProDOS(long proDOSType);
    static FileType FileTypeFromProDOS(long proDOSType) { return TypeFromByte(TypeByteFromProDOS(proDOSType)); }
    DiskFSDOS33* GetDOSFS() const { return static_cast<DiskFSDOS33*>(fpDiskFS); }

    int16_t fTSListTrack;
    int16_t fTSListSector;
    uint16_t fLengthInSectors;
    bool fLocked;
    char fFileName[kMaxFileName + 1];
    FileType fFileType;
    DiskFSDOS33::TrackSector fCatTS;
    int fCatEntryNum;
    uint16_t fAuxType;
    uint16_t fDataOffset;
    di_off_t fLength;
    di_off_t fSparseLength;
    A2FDDOS* fpOpenFile;
};

class A2FDDOS : public A2FileDescr {
public:
    explicit A2FDDOS(A2File* pFile)
        : A2FileDescr(pFile), fOffset(0), fOpenEOF(0), fOpenSectorsUsed(0), fModified(false),
          fReadOnly(true) {}

    DIError Read(void* buf, size_t len, size_t* pActual = nullptr) override;
    DIError Write(const void* buf, size_t len, size_t* pActual = nullptr) override;
    DIError Seek(di_off_t offset, DIWhence whence) override;
    di_off_t Tell() override { return fOffset; }
    DIError Close() override;
    DIError GetStorage(long sectorIdx, long* pTrack, long* pSector) const override;
    DIError GetStorage(long blockIdx, long* pBlock) const override;
    long GetSectorCount() const override { return fTSCount; }
    long GetBlockCount() const override { return (fTSCount + 1) / 2; }

private:
    friend class A2FileDOS;
    friend class DiskFSDOS33;

    static constexpr size_t kMaxWriteLen = 16 * 1024 * 1024;

    A2FileDOS* GetDOSFile() const { return static_cast<A2FileDOS*>(fpFile); }

    std::vector<DiskFSDOS33::TrackSector> fTSList;
    int fTSCount = 0;
    std::vector<DiskFSDOS33::TrackSector> fIndexList;
    int fIndexCount = 0;
    di_off_t fOffset;
    di_off_t fOpenEOF;
    int fOpenSectorsUsed;
    bool fModified;
    bool fReadOnly;
};

}  // namespace DiskImgLib

#endif  // DISKIMG_DOS33_H
