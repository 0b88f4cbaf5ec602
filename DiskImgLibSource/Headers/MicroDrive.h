/*
 * MicroDrive.h: MicroDrive hard-disk cards, whose block 0 holds two tables of up to eight partitions
 * each (start block and length). DiskFSMicroDrive holds no files: it opens every partition as a
 * sub-volume, or a placeholder when the partition cannot be used.
 *
 * Reads the container's blocks in ProDOS block order and opens child images through DiskImg; calls
 * the DiskFSContainer helpers (Container.cpp). Called by the analysis tables (TestFS, the factory).
 */
#ifndef DISKIMG_MICRODRIVE_H
#define DISKIMG_MICRODRIVE_H

#include "DiskImgDetail.h"

namespace DiskImgLib {

class DiskFSMicroDrive : public DiskFSPartitioned {
public:
    static constexpr int kMaxNumParts = 8;
    static constexpr uint16_t kPartitionSignature = 0xccca;
    static constexpr int kBlkSize = 512;
    static constexpr long kMinBlocks = 2048;

    /* Block 0, unpacked (little-endian on disk). */
    struct PartitionMap {
        uint16_t magic;
        uint16_t cyls;
        uint16_t res1;
        uint16_t heads;
        uint16_t sects;
        uint16_t res2;
        uint8_t numPart1;
        uint8_t numPart2;
        uint16_t romVersion;
        uint32_t partitionStart1[kMaxNumParts];
        uint32_t partitionLength1[kMaxNumParts];     // low 24 bits only
        uint32_t partitionStart2[kMaxNumParts];
        uint32_t partitionLength2[kMaxNumParts];     // low 24 bits only
    };

    DiskFSMicroDrive() : DiskFSPartitioned("[MicroDrive]") {}
    ~DiskFSMicroDrive() override = default;

    static DIError TestFS(DiskImg* pImg, DiskImg::SectorOrder* pOrder, DiskImg::FSFormat* pFormat,
                          FSLeniency leniency);


    static void UnpackPartitionMap(const uint8_t* buf, PartitionMap* pMap);

protected:
    const char* GetDebugName() override { return "MicroDrive"; }

private:
    static void DumpPartitionMap(const PartitionMap* pMap);

    DIError FindSubVolumes() override;
};

}  // namespace DiskImgLib

#endif  // DISKIMG_MICRODRIVE_H
