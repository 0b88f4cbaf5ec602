/*
 * FocusDrive.h: FocusDrive hard-disk cards, whose blocks 0 to 2 hold a table of up to 30 partitions
 * (start block, length) and their names. DiskFSFocusDrive holds no files: it opens every partition
 * as a sub-volume, or a placeholder carrying the partition's name when it cannot be used.
 *
 * Reads the container's blocks in ProDOS block order and opens child images through DiskImg; calls
 * the DiskFSContainer helpers (Container.cpp). Called by the analysis tables (TestFS, the factory).
 */
#ifndef DISKIMG_FOCUSDRIVE_H
#define DISKIMG_FOCUSDRIVE_H

#include "DiskImgDetail.h"

namespace DiskImgLib {

class DiskFSFocusDrive : public DiskFSPartitioned {
public:
    static constexpr int kMaxPartitions = 30;
    static constexpr int kPartNameLen = 32;
    static constexpr const char* kSignature = "Parsons Engin.";
    static constexpr int kSignatureLen = 14;
    static constexpr int kBlkSize = 512;
    static constexpr long kMinBlocks = 2048;
    static constexpr int kMapBlocks = 3;

    /* Blocks 0 to 2, unpacked (little-endian on disk). */
    struct PartitionMap {
        uint8_t partCount;
        struct Entry {
            uint32_t startBlock;
            uint32_t blockCount;
            uint32_t unknown1;
            uint32_t unknown2;
            char name[kPartNameLen + 1];    // all 32 bytes count; the terminator is added
        } entry[kMaxPartitions];
    };

    DiskFSFocusDrive() : DiskFSPartitioned("[FocusDrive]") {}
    ~DiskFSFocusDrive() override = default;

    static DIError TestFS(DiskImg* pImg, DiskImg::SectorOrder* pOrder, DiskImg::FSFormat* pFormat,
                          FSLeniency leniency);


    /* buf holds the three map blocks in order. */
    static void UnpackPartitionMap(const uint8_t* buf, PartitionMap* pMap);

protected:
    const char* GetDebugName() override { return "FocusDrive"; }

private:
    static void DumpPartitionMap(const PartitionMap* pMap);

    DIError FindSubVolumes() override;
};

}  // namespace DiskImgLib

#endif  // DISKIMG_FOCUSDRIVE_H
