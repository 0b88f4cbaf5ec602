/*
 * Gutenberg.h: data disks of the Gutenberg word processor, read only: a chain of catalog sectors
 * from track 17 sector 7, and files kept as chains of sectors carrying 250 bytes of text each.
 * DiskFSGutenberg lists the files, A2FileGutenberg is one catalog entry and A2FDGutenberg one open file.
 *
 * Reads through DiskImg's track/sector calls in DOS sector order; borrows the DOS character rule
 * (DiskFSDOS33::LowerASCII). Called by the analysis tables (TestFS, the factory).
 */
#ifndef DISKIMG_GUTENBERG_H
#define DISKIMG_GUTENBERG_H

#include "DiskImgPriv.h"

namespace DiskImgLib {

class A2FileGutenberg;
class A2FDGutenberg;

// The volume is never changed: GetReadWriteSupported is false here, and A2FDGutenberg's Write
// refuses every call.
class DiskFSGutenberg : public DiskFS {
public:
    /* One (track, sector) address as stored on disk. */
    struct TrackSector {
        // Both halves are single bytes, so neither number can exceed 255.
        uint8_t track;
        uint8_t sector;
    };

    // Sizes fCatalogSectors, so a walk along the catalog chain must stop at 64 sectors. With 15
    // entries in each, that is room for 960 entries.
    static constexpr int kMaxCatalogSectors = 64;
    static constexpr int kCatalogEntriesPerSect = 15;
    static constexpr int kSctSize = 256;
    static constexpr int kCatalogTrack = 17;
    static constexpr int kCatalogSector = 7;
    static constexpr int kMaxVolNameLen = 9;
    // Six of a sector's 256 bytes are not text, so file positions advance by 250 per sector:
    // offset 600 is text byte 100 of the third sector in the chain, and three sectors carry at
    // most 750 bytes.
    static constexpr int kSectorDataLen = 250;        // text bytes carried by each file sector

    DiskFSGutenberg();
    ~DiskFSGutenberg() override = default;

    static DIError TestFS(DiskImg* pImg, DiskImg::SectorOrder* pOrder, DiskImg::FSFormat* pFormat,
                          FSLeniency leniency);

    DIError Initialize(DiskImg* pImg, InitMode initMode) override;
    // The name getters return pointers into this object, so the text lasts only as long as the
    // volume does.
    const char* GetVolumeName() const override { return fDiskVolumeName; }
    const char* GetVolumeID() const override { return fDiskVolumeID; }
    const char* GetBareVolumeName() const override { return fDiskVolumeName; }
    bool GetReadWriteSupported() const override { return false; }
    bool GetFSDamaged() const override { return !fDiskIsGood; }
    DIError GetFreeSpaceCount(long* pTotalUnits, long* pFreeUnits, int* pUnitSize) const override;

private:
    friend class A2FDGutenberg;

    DIError ReadCatalog();
    void ProcessCatalogSector(int catTrack, int catSect, const uint8_t* sctBuf);
    void GetFileLengths();

    char fDiskVolumeName[kMaxVolNameLen + 1];
    // Leaves 15 characters for text around a name of full length, plus the terminator.
    char fDiskVolumeID[kMaxVolNameLen + 16];
    TrackSector fCatalogSectors[kMaxCatalogSectors];
    bool fDiskIsGood;
};

class A2FileGutenberg : public A2File {
public:
    static constexpr int kMaxFileName = 12;

    explicit A2FileGutenberg(DiskFS* pDiskFS);
    ~A2FileGutenberg() override;

    const char* GetFileName() const override { return fFileName; }
    const char* GetPathName() const override { return fFileName; }
    // There are no folders, hence no separator, and GetPathName returns the bare file name.
    char GetFssep() const override { return '\0'; }
    // Type, aux type, access and dates are the same constants for every file; none of them comes
    // from the catalog entry.
    uint32_t GetFileType() const override { return 0x04; }
    uint32_t GetAuxType() const override { return 0; }
    uint32_t GetAccess() const override { return 0xc3; }
    time_t GetCreateWhen() const override { return 0; }
    time_t GetModWhen() const override { return 0; }
    di_off_t GetDataLength() const override { return fLength; }
    di_off_t GetDataSparseLength() const override { return fSparseLength; }
    // -1 says that there is no resource fork, where 0 could be taken for an empty one.
    di_off_t GetRsrcLength() const override { return -1; }
    di_off_t GetRsrcSparseLength() const override { return -1; }
    long GetBlocksUsed() const override { return fLengthInSectors; }
    DIError Open(A2FileDescr** ppOpenFile, bool readOnly, bool rsrcFork = false) override;
    void CloseDescr(A2FileDescr* pOpenFile) override;
    bool IsFileOpen() const override { return fpOpenFile != nullptr; }
    void Dump() const override;

    int GetTrack() const { return fTrack; }
    int GetSector() const { return fSector; }
    int GetSectorCount() const { return fLengthInSectors; }

private:
    friend class DiskFSGutenberg;
    friend class A2FDGutenberg;

    uint8_t fTrack;
    uint8_t fSector;
    uint16_t fLengthInSectors;
    char fFileName[kMaxFileName + 1];
    int fCatEntryNum;
    di_off_t fLength;
    di_off_t fSparseLength;
    // Null while the file is closed. One pointer means that one descriptor at a time can be
    // tracked.
    A2FDGutenberg* fpOpenFile;
};

class A2FDGutenberg : public A2FileDescr {
public:
    // Length and sector count start at zero and have no setter; A2FileGutenberg is a friend and
    // can fill them in directly.
    explicit A2FDGutenberg(A2File* pFile) : A2FileDescr(pFile), fOffset(0), fOpenEOF(0), fOpenSectorsUsed(0) {}

    DIError Read(void* buf, size_t len, size_t* pActual = nullptr) override;
    DIError Write(const void*, size_t, size_t* = nullptr) override { return kDIErrNotSupported; }
    // Without seeking, a descriptor is read forward from offset 0.
    DIError Seek(di_off_t, DIWhence) override { return kDIErrNotSupported; }
    di_off_t Tell() override { return kDIErrNotSupported; }
    DIError Close() override;
    DIError GetStorage(long, long*, long*) const override { return kDIErrInvalidIndex; }
    DIError GetStorage(long, long*) const override { return kDIErrInvalidIndex; }
    long GetSectorCount() const override { return fOpenSectorsUsed; }
    // Two 256-byte sectors make a block, and an odd one counts as a whole block: 5 sectors give (5
    // + 1) / 2 = 3, and 0 give 0.
    long GetBlockCount() const override { return (fOpenSectorsUsed + 1) / 2; }

private:
    friend class A2FileGutenberg;

    di_off_t fOffset;
    di_off_t fOpenEOF;
    long fOpenSectorsUsed;
};

}  // namespace DiskImgLib

#endif  // DISKIMG_GUTENBERG_H
