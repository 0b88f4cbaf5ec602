/*
 * RDOS.h: 35-track floppies of the RDOS operating system, read only, in three variants: RDOS 3.3
 * (16 sectors, ProDOS sector order), RDOS 3.2 (13 sectors, physical order) and RDOS 3 (a 16-sector
 * disk of which 13 sectors per track are used, physical order). The catalog fills track 1 sectors 0
 * to 10; each file is one run of sectors numbered linearly from track 0 sector 0.
 *
 * DiskFSRDOS lists the files, A2FileRDOS is one catalog entry and A2FDRDOS one open file. Reads through
 * DiskImg's track/sector calls; borrows the DOS character rule (DiskFSDOS33::LowerASCII). Called by the
 * analysis tables (TestFS, the factory).
 */
#ifndef DISKIMG_RDOS_H
#define DISKIMG_RDOS_H

#include "DiskImgPriv.h"

namespace DiskImgLib {

class A2FileRDOS;
class A2FDRDOS;

class DiskFSRDOS : public DiskFS {
public:
    static constexpr int kSctSize = 256;
    static constexpr int kNumTracks = 35;
    static constexpr int kCatTrack = 1;
    static constexpr int kCatSectors = 11;
    static constexpr int kDirEntryLen = 32;
    static constexpr int kNumDirEntries = kCatSectors * kSctSize / kDirEntryLen;

    DiskFSRDOS() : fSectorsPerTrack(0) { fVolumeName[0] = '\0'; }
    ~DiskFSRDOS() override = default;

    static DIError TestFS(DiskImg* pImg, DiskImg::SectorOrder* pOrder, DiskImg::FSFormat* pFormat,
                          FSLeniency leniency);

    DIError Initialize(DiskImg* pImg, InitMode initMode) override;
    const char* GetVolumeName() const override { return fVolumeName; }
    const char* GetVolumeID() const override { return fVolumeName; }
    const char* GetBareVolumeName() const override { return nullptr; }
    bool GetReadWriteSupported() const override { return false; }
    bool GetFSDamaged() const override { return false; }
    DIError GetFreeSpaceCount(long*, long*, int*) const override { return kDIErrNotSupported; }

    int GetOurSectPerTrack() const { return fSectorsPerTrack; }

private:
    DIError ReadCatalog();
    void ScanFileUsage();
    void SetSectorUsage(long track, long sector, VolumeUsage::ChunkPurpose purpose);

    char fVolumeName[10];
    int fSectorsPerTrack;
};

class A2FileRDOS : public A2File {
public:
    /* The catalog's type character. */
    enum FileType { kTypeUnknown = 0, kTypeApplesoft = 1, kTypeBinary = 2, kTypeText = 3 };
    static constexpr int kMaxFileName = 24;

    explicit A2FileRDOS(DiskFS* pDiskFS)
        : A2File(pDiskFS), fFileType(kTypeUnknown), fNumSectors(0), fLoadAddress(0), fLength(0),
          fStartSector(0), fpOpenFile(nullptr) {
        fFileName[0] = '\0';
    }
    ~A2FileRDOS() override;

    const char* GetFileName() const override { return fFileName; }
    const char* GetPathName() const override { return fFileName; }
    char GetFssep() const override { return '\0'; }
    uint32_t GetFileType() const override;
    uint32_t GetAuxType() const override { return fLoadAddress; }
    uint32_t GetAccess() const override { return 0xc3; }
    time_t GetCreateWhen() const override { return 0; }
    time_t GetModWhen() const override { return 0; }
    di_off_t GetDataLength() const override { return fLength; }
    di_off_t GetDataSparseLength() const override { return fLength; }
    di_off_t GetRsrcLength() const override { return -1; }
    di_off_t GetRsrcSparseLength() const override { return -1; }
    long GetBlocksUsed() const override { return fNumSectors; }
    DIError Open(A2FileDescr** ppOpenFile, bool readOnly, bool rsrcFork = false) override;
    void CloseDescr(A2FileDescr* pOpenFile) override;
    bool IsFileOpen() const override { return fpOpenFile != nullptr; }
    void Dump() const override;

    char fFileName[kMaxFileName + 1];
    FileType fFileType;
    uint16_t fNumSectors;
    uint16_t fLoadAddress;
    uint16_t fLength;
    uint16_t fStartSector;

private:
    A2FDRDOS* fpOpenFile;
};

class A2FDRDOS : public A2FileDescr {
public:
    explicit A2FDRDOS(A2File* pFile) : A2FileDescr(pFile), fOffset(0) {}

    DIError Read(void* buf, size_t len, size_t* pActual = nullptr) override;
    DIError Write(const void*, size_t, size_t* = nullptr) override { return kDIErrNotSupported; }
    DIError Seek(di_off_t offset, DIWhence whence) override;
    di_off_t Tell() override { return fOffset; }
    DIError Close() override;
    DIError GetStorage(long sectorIdx, long* pTrack, long* pSector) const override;
    DIError GetStorage(long blockIdx, long* pBlock) const override;
    long GetSectorCount() const override;
    long GetBlockCount() const override;

private:
    di_off_t fOffset;
};

}  // namespace DiskImgLib

#endif  // DISKIMG_RDOS_H
