/*
 * MacPart.h: Apple partition maps (a driver descriptor record in block 0, one map entry per block
 * from block 1). DiskFSMacPart holds no files: it opens every map entry as a sub-volume, a DiskImg
 * over the entry's blocks analysed on its own, or a placeholder when that cannot be used.
 *
 * Reads the container's blocks in ProDOS block order and opens child images through DiskImg; calls
 * the DiskFSContainer helpers (Container.cpp). Called by the analysis tables (TestFS, the factory).
 */
#ifndef DISKIMG_MACPART_H
#define DISKIMG_MACPART_H

#include "DiskImgDetail.h"

namespace DiskImgLib {

class DiskFSMacPart : public DiskFSPartitioned {
public:
    /* Block 0 of the device, as far as it is read. */
    struct DriverDescriptorRecord {
        uint16_t sbSig;
        uint16_t sbBlkSize;
        uint32_t sbBlkCount;
        uint16_t sbDevType;
        uint16_t sbDevId;
        uint32_t sbData;
        uint16_t sbDrvrCount;
        uint32_t ddBlock;
        uint16_t ddSize;
        uint16_t ddType;
    };

    /* One partition map entry (one block). */
    struct PartitionMap {
        uint16_t pmSig;
        uint32_t pmMapBlkCnt;
        uint32_t pmPyPartStart;
        uint32_t pmPartBlkCnt;
        char pmPartName[32];
        char pmParType[32];
        uint32_t pmLgDataStart;
        uint32_t pmDataCnt;
        uint32_t pmPartStatus;
        uint32_t pmLgBootStart;
        uint32_t pmBootSize;
        uint32_t pmBootAddr;
        uint32_t pmBootAddr2;
        uint32_t pmBootEntry;
        uint32_t pmBootEntry2;
        uint32_t pmBootCksum;
        char pmProcessor[16];
    };

    static constexpr uint16_t kDDRSignature = 0x4552;         // "ER"
    static constexpr uint16_t kPartitionSignature = 0x504d;   // "PM"
    static constexpr int kBlkSize = 512;
    static constexpr long kMinBlocks = 2048;
    static constexpr uint32_t kMaxPartitions = 256;

    DiskFSMacPart() : DiskFSPartitioned("[MacPartition]") {}
    ~DiskFSMacPart() override = default;

    static DIError TestFS(DiskImg* pImg, DiskImg::SectorOrder* pOrder, DiskImg::FSFormat* pFormat,
                          FSLeniency leniency);


    static void UnpackDDR(const uint8_t* buf, DriverDescriptorRecord* pDDR);
    static void UnpackPartitionMap(const uint8_t* buf, PartitionMap* pMap);

protected:
    const char* GetDebugName() override { return "MacPart"; }

private:
    static void DumpDDR(const DriverDescriptorRecord* pDDR);
    static void DumpPartitionMap(long block, const PartitionMap* pMap);

    DIError FindSubVolumes() override;
};

}  // namespace DiskImgLib

#endif  // DISKIMG_MACPART_H
