/*
 * FAT.h: recognition of PC volumes (FAT12/16/32, NTFS, or a PC partition table) from block 0 alone.
 *
 * Nothing of the FAT file system is read: a recognised volume is shown read-only, holding one made-up
 * file whose text tells the user what the image is. Reads through the DiskImg block calls; called by
 * the analysis tables (TestFS, the factory).
 */
#ifndef DISKIMG_FAT_H
#define DISKIMG_FAT_H

#include "DiskImgPriv.h"

#include <functional>

namespace DiskImgLib {

// Presents a recognised PC volume as a read-only DiskFS with text held in memory in place of its
// real files. DiskFSFAT keeps the names and block count, and answers questions about damage,
// writing and free space with fixed values. A2FileFAT holds the text buffer and its length, and
// A2FDFAT adds a read position over that file. The file has one slot for a descriptor, and its
// open state is simply whether that slot is filled.
class A2FileFAT;
class A2FDFAT;

class DiskFSFAT : public DiskFS {
public:
    static constexpr int kBlkSize = 512;
    // 720 blocks of 512 bytes are 368,640 bytes, the size of a 360 KB floppy.
    static constexpr long kMinBlocks = 720;
    // Little-endian value: the sector's last two bytes, at offsets 510 and 511, are 0x55 and then
    // 0xAA.
    static constexpr uint16_t kSignature = 0xAA55;
    static constexpr int kNumPartitions = 4;

    /* One PC partition table entry; the CHS fields stay raw. */
    struct PartitionEntry {
        uint8_t driveNum;           // status: 0x80 active, 0x00 inactive
        uint8_t startCHS[3];
        uint8_t type;
        uint8_t endCHS[3];
        uint32_t startLBA;
        uint32_t size;
    };
    // Unpacked form, not an overlay. On disk the table starts at offset 446, and four 16-byte
    // entries end at 510, where the signature begins; here it follows firstByte directly.
    struct MasterBootRecord {
        uint8_t firstByte;
        PartitionEntry parTab[kNumPartitions];
    };
    // Must be filled field by field. On disk bytesPerSector sits at odd offset 11 (3 + 8), but
    // alignment normally moves it to 12 in this struct, so casting a sector buffer would misread
    // it and later fields.
    struct BootSector {
        uint8_t jump[3];
        uint8_t oemName[8];
        uint16_t bytesPerSector;
        uint8_t sectPerCluster;
        uint16_t reservedSectors;
        uint8_t numFAT;
        uint16_t numRootDirEntries;
        // Sixteen bits reach only 65,535 sectors; a larger volume stores 0 here and its count in
        // bigNumSectors.
        uint16_t numSectors;
        uint8_t mediaDescriptor;
        // Zero on FAT32, which keeps its 32-bit FAT size beyond the fields unpacked here.
        uint16_t numFATSectors;
        uint16_t sectorsPerTrack;
        uint16_t numHeads;
        uint32_t numHiddenSectors;
        uint32_t bigNumSectors;
    };

    // Both strings are terminated at once, so the name getters return empty text rather than
    // garbage before Initialize.
    DiskFSFAT() : fTotalBlocks(0) {
        fVolumeName[0] = '\0';
        fVolumeID[0] = '\0';
    }
    ~DiskFSFAT() override = default;

    static DIError TestFS(DiskImg* pImg, DiskImg::SectorOrder* pOrder, DiskImg::FSFormat* pFormat,
                          FSLeniency leniency);

    DIError Initialize(DiskImg* pImg, InitMode initMode) override;
    const char* GetVolumeName() const override { return fVolumeName; }
    const char* GetVolumeID() const override { return fVolumeID; }
    const char* GetBareVolumeName() const override { return fVolumeName; }
    bool GetReadWriteSupported() const override { return false; }
    bool GetFSDamaged() const override { return false; }
    long GetFSNumBlocks() const override { return (long) fTotalBlocks; }
    DIError GetFreeSpaceCount(long*, long*, int*) const override { return kDIErrNotSupported; }

private:
    static void UnpackMBR(const uint8_t* buf, MasterBootRecord* pOut);
    static void UnpackBootSector(const uint8_t* buf, BootSector* pOut);
    /*
     * A FAT12 floppy: the boot sector, the first FAT, the root directory and the image agree.
     * *pClusterSectors gets the sectors per cluster the volume really uses: the boot sector's value,
     * or another one when the root's files and folders only make sense with that one.
     */
    static bool CheckFloppy(const BootSector& bs, long numBlocks,
                            const std::function<DIError(long, uint8_t*)>& readBlock, int* pClusterSectors);
    static DIError TestImage(DiskImg* pImg, DiskImg::SectorOrder imageOrder);
    void SetVolumeUsageMap();

    char fVolumeName[16];
    char fVolumeID[32];
    uint32_t fTotalBlocks;
};

class A2FileFAT : public A2File {
public:
    static constexpr int kMaxFileName = 31;

    explicit A2FileFAT(DiskFS* pDiskFS) : A2File(pDiskFS), fLength(0), fFakeFileBuf(nullptr), fpOpenFile(nullptr) {
        fFileName[0] = '\0';
    }
    ~A2FileFAT() override;

    const char* GetFileName() const override { return fFileName; }
    const char* GetPathName() const override { return fFileName; }
    // NUL means there is no path separator: the list is flat, and path and name are the same
    // string.
    char GetFssep() const override { return '\0'; }
    uint32_t GetFileType() const override { return 0; }
    uint32_t GetAuxType() const override { return 0; }
    // The access bits read as unlocked, yet the descriptor's Write still refuses; writability does
    // not follow from this value.
    uint32_t GetAccess() const override { return 0xC3; }
    time_t GetCreateWhen() const override { return 0; }
    time_t GetModWhen() const override { return 0; }
    di_off_t GetDataLength() const override { return fLength; }
    di_off_t GetDataSparseLength() const override { return fLength; }
    // -1 means no resource fork, as opposed to 0 for an empty one.
    di_off_t GetRsrcLength() const override { return -1; }
    di_off_t GetRsrcSparseLength() const override { return -1; }
    DIError Open(A2FileDescr** ppOpenFile, bool readOnly, bool rsrcFork = false) override;
    void CloseDescr(A2FileDescr* pOpenFile) override;
    bool IsFileOpen() const override { return fpOpenFile != nullptr; }
    void Dump() const override;

    void SetFakeFile(const void* buf, long len);
    // Null until a text has been set.
    const uint8_t* GetFakeFileBuf() const { return fFakeFileBuf; }

    char fFileName[kMaxFileName + 1];
    di_off_t fLength;

private:
    uint8_t* fFakeFileBuf;
    A2FDFAT* fpOpenFile;
};

class A2FDFAT : public A2FileDescr {
public:
    explicit A2FDFAT(A2File* pFile) : A2FileDescr(pFile), fOffset(0) {}

    DIError Read(void* buf, size_t len, size_t* pActual = nullptr) override;
    DIError Write(const void*, size_t, size_t* = nullptr) override { return kDIErrNotSupported; }
    DIError Seek(di_off_t offset, DIWhence whence) override;
    di_off_t Tell() override { return fOffset; }
    DIError Close() override;
    // The text has no place on the disk, so neither form can map an index to a sector or block.
    DIError GetStorage(long, long*, long*) const override { return kDIErrNotSupported; }
    DIError GetStorage(long, long*) const override { return kDIErrNotSupported; }
    long GetSectorCount() const override;
    long GetBlockCount() const override;

private:
    di_off_t fOffset;
};

}  // namespace DiskImgLib

#endif  // DISKIMG_FAT_H
