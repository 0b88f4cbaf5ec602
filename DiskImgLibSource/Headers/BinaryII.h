/*
 * BinaryII.h: Binary II archives (.bny, .bqy) shown as a read-only volume: the archive
 * (DiskFSBinaryII) and its files and folders (A2FileBinaryII). Each file is a 128-byte header
 * followed by its data padded to 128 bytes; squeezed files (.bqy) are expanded when opened.
 *
 * Reads the whole archive through the image's data descriptor; calls the DiskFS framework and the
 * NuFX layer's SQueeze expander. Called by the analysis tables in DiskImgAnalysis.cpp.
 */
#ifndef DISKIMG_BINARYII_H
#define DISKIMG_BINARYII_H

#include "DiskImgPriv.h"

#include <string>
#include <vector>

namespace DiskImgLib {

class A2FDArchive;

class DiskFSBinaryII : public DiskFS {
public:
    static constexpr int kHeaderLen = 128;
    static constexpr int kMaxNameLen = 64;
    static constexpr char kFssep = ':';      // the volume's paths; stored names use '/'
    /* No squeezed file expands past this (larger than any ProDOS file). */
    static constexpr size_t kMaxExpandedLen = 16 * 1024 * 1024;

    DiskFSBinaryII() : fDamaged(false) {}
    ~DiskFSBinaryII() override = default;

    /* kDIErrNone when the data starts with a Binary II header. */
    static DIError TestArchive(GenericFD* pGFD, di_off_t length);

    DIError Initialize(DiskImg* pImg, InitMode initMode) override;
    const char* GetVolumeName() const override { return fVolumeName.c_str(); }
    const char* GetVolumeID() const override { return fVolumeID.c_str(); }
    const char* GetBareVolumeName() const override { return fVolumeName.c_str(); }
    bool GetReadWriteSupported() const override { return false; }
    bool GetFSDamaged() const override { return fDamaged; }
    DIError GetFreeSpaceCount(long* pTotalUnits, long* pFreeUnits, int* pUnitSize) const override;

private:
    DIError LoadEntries();

    std::string fVolumeName;
    std::string fVolumeID;
    bool fDamaged;
};

class A2FileBinaryII : public A2File {
public:
    explicit A2FileBinaryII(DiskFS* pDiskFS) : A2File(pDiskFS) {}
    ~A2FileBinaryII() override;

    const char* GetFileName() const override { return fFileName.c_str(); }
    const char* GetPathName() const override { return fPathName.c_str(); }
    char GetFssep() const override { return DiskFSBinaryII::kFssep; }
    uint32_t GetFileType() const override { return fFileType; }
    uint32_t GetAuxType() const override { return fAuxType; }
    uint32_t GetAccess() const override { return fAccess; }
    time_t GetCreateWhen() const override { return fCreateWhen; }
    time_t GetModWhen() const override { return fModWhen; }
    di_off_t GetDataLength() const override { return fDataLength; }
    di_off_t GetDataSparseLength() const override { return fDataLength; }
    di_off_t GetRsrcLength() const override { return -1; }
    di_off_t GetRsrcSparseLength() const override { return -1; }
    bool IsDirectory() const override { return fIsDir; }
    bool IsVolumeDirectory() const override { return fIsVolumeDir; }
    DIError Open(A2FileDescr** ppOpenFile, bool readOnly, bool rsrcFork = false) override;
    void CloseDescr(A2FileDescr* pOpenFile) override;
    A2File* GetParent() const override { return fpParent; }
    bool IsFileOpen() const override { return fpOpenFile != nullptr; }
    void Dump() const override;
    void SetParent(A2File* pParent) override { fpParent = pParent; }

    /* Reads the file's bytes, expanding squeezed data. */
    DIError ReadData(std::vector<uint8_t>* pData) const;

    std::string fFileName;
    std::string fPathName;
    bool fIsDir = false;
    bool fIsVolumeDir = false;
    bool fSqueezed = false;
    uint32_t fFileType = 0;
    uint32_t fAuxType = 0;
    uint32_t fAccess = 0;
    time_t fCreateWhen = 0;
    time_t fModWhen = 0;
    di_off_t fDataLength = 0;       // expanded length
    di_off_t fDataOffset = 0;       // where the stored data starts in the archive
    di_off_t fStoredLength = 0;     // bytes stored
    A2File* fpParent = nullptr;
    A2FDArchive* fpOpenFile = nullptr;
};

}  // namespace DiskImgLib

#endif  // DISKIMG_BINARYII_H
