/*
 * CPM.h: Apple II CP/M volumes, read only: three reserved tracks, a 2 KB directory of 64 CP/M 2.2
 * entries at blocks 24 to 27, and files made of 1 KB allocation blocks listed by their extents.
 *
 * Reads through the DiskImg block calls in CP/M block order. Called by the analysis tables (TestFS,
 * the factory); nothing here writes to the image.
 */
#ifndef DISKIMG_CPM_H
#define DISKIMG_CPM_H

#include "DiskImgPriv.h"

#include <cstring>

namespace DiskImgLib {

class A2FileCPM;
class A2FDCPM;

class DiskFSCPM : public DiskFS {
public:
    static constexpr int kBlkSize = 512;
    static constexpr int kAllocBlockSize = 1024;
    static constexpr int kFullDirSize = 2048;
    static constexpr int kDirEntryLen = 32;
    static constexpr int kNumDirEntries = kFullDirSize / kDirEntryLen;
    static constexpr long kDirStartBlock = 24;        // after the three reserved tracks
    static constexpr int kDirFileNameLen = 11;        // 8 + 3, no dot
    static constexpr int kDirEntryBlockCount = 16;
    static constexpr int kNoDataByte = 0xE5;
    static constexpr int kMaxUserNumber = 31;         // files belong to users 0 to 31
    static constexpr int kMaxSpecialUser = 33;        // 32 and 33: CP/M 3 label and date stamps

    /* One directory entry, unpacked. */
    struct DirEntry {
        uint8_t userNumber;                         // 0xE5: unused
        char fileName[kDirFileNameLen + 1];         // high bits stripped
        uint16_t extent;                            // S2 * 32 + EX
        uint8_t S1;
        uint8_t records;                            // 128-byte records in this extent
        uint8_t blocks[kDirEntryBlockCount];
        bool readOnly;
        bool system;
        bool badBlockList;                          // a block number lies outside the volume
        bool zeroFilled;                            // all 32 bytes zero: never written, not a file
    };

    DiskFSCPM() : fDiskIsGood(false) { memset(fDirEntry, 0, sizeof(fDirEntry)); }
    ~DiskFSCPM() override = default;

    static DIError TestFS(DiskImg* pImg, DiskImg::SectorOrder* pOrder, DiskImg::FSFormat* pFormat,
                          FSLeniency leniency);

    DIError Initialize(DiskImg* pImg, InitMode initMode) override;
    const char* GetVolumeName() const override { return "CP/M"; }
    const char* GetVolumeID() const override { return "CP/M"; }
    const char* GetBareVolumeName() const override { return nullptr; }
    bool GetReadWriteSupported() const override { return false; }
    bool GetFSDamaged() const override { return !fDiskIsGood; }
    DIError GetFreeSpaceCount(long*, long*, int*) const override { return kDIErrNotSupported; }

    /* The unpacked directory, for the entries and their descriptors. */
    const DirEntry* GetDirEntry(int idx) const {
        assert(idx >= 0 && idx < kNumDirEntries);
        return &fDirEntry[idx];
    }
    /* Whether an entry is one extent of a file (in use, a file's user number, not zero-filled). */
    static bool IsFileExtent(const DirEntry& ent) {
        return ent.userNumber <= kMaxUserNumber && !ent.zeroFilled;
    }
    /* Number of 1 KB allocation blocks the image holds after the reserved tracks. */
    long GetNumAllocBlocks() const;
    /* The 512-byte image block holding half (0 or 1) of an allocation block, or -1 past the image. */
    long AllocBlockToBlock(int allocBlock, int half) const;

private:
    DIError ReadCatalog();
    void ScanFileUsage();
    void SetBlockUsage(long block, VolumeUsage::ChunkPurpose purpose);
    void FormatName(char* dstBuf, const char* srcBuf) const;
    di_off_t ComputeLength(const DirEntry& firstEnt) const;

    DirEntry fDirEntry[kNumDirEntries];
    bool fDiskIsGood;
};

class A2FileCPM : public A2File {
public:
    static constexpr int kMaxBareName = 12;                  // NAME.EXT
    static constexpr int kMaxFileName = 3 + kMaxBareName;    // "31:" in front

    A2FileCPM(DiskFS* pDiskFS, int dirIdx)
        : A2File(pDiskFS), fReadOnly(false), fLength(0), fDirIdx(dirIdx), fpOpenFile(nullptr) {
        fFileName[0] = '\0';
    }
    ~A2FileCPM() override;

    const char* GetFileName() const override { return fFileName; }
    const char* GetPathName() const override { return fFileName; }
    char GetFssep() const override { return '\0'; }
    uint32_t GetFileType() const override { return 0; }
    uint32_t GetAuxType() const override { return 0; }
    uint32_t GetAccess() const override { return fReadOnly ? 0x01 : 0xC3; }
    time_t GetCreateWhen() const override { return 0; }
    time_t GetModWhen() const override { return 0; }
    di_off_t GetDataLength() const override { return fLength; }
    di_off_t GetDataSparseLength() const override { return fLength; }
    di_off_t GetRsrcLength() const override { return -1; }
    di_off_t GetRsrcSparseLength() const override { return -1; }
    long GetBlocksUsed() const override;
    DIError Open(A2FileDescr** ppOpenFile, bool readOnly, bool rsrcFork = false) override;
    void CloseDescr(A2FileDescr* pOpenFile) override;
    bool IsFileOpen() const override { return fpOpenFile != nullptr; }
    void Dump() const override;

    int GetDirIdx() const { return fDirIdx; }

    char fFileName[kMaxFileName + 1];
    bool fReadOnly;
    di_off_t fLength;

private:
    int fDirIdx;
    A2FDCPM* fpOpenFile;
};

class A2FDCPM : public A2FileDescr {
public:
    explicit A2FDCPM(A2File* pFile) : A2FileDescr(pFile), fOffset(0), fBlockCount(0), fBlockList(nullptr) {}
    ~A2FDCPM() override { delete[] fBlockList; }

    DIError Read(void* buf, size_t len, size_t* pActual = nullptr) override;
    DIError Write(const void*, size_t, size_t* = nullptr) override { return kDIErrNotSupported; }
    DIError Seek(di_off_t offset, DIWhence whence) override;
    di_off_t Tell() override { return fOffset; }
    DIError Close() override;
    DIError GetStorage(long sectorIdx, long* pTrack, long* pSector) const override;
    DIError GetStorage(long blockIdx, long* pBlock) const override;
    long GetSectorCount() const override { return fBlockCount * 4; }
    long GetBlockCount() const override { return fBlockCount * 2; }

private:
    di_off_t fOffset;
    long fBlockCount;
    uint8_t* fBlockList;    // allocation block numbers in file order, then a 0xFF sentinel

    friend class A2FileCPM;
};

}  // namespace DiskImgLib

#endif  // DISKIMG_CPM_H
