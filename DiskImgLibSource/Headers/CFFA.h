/*
 * CFFA.h: CompactFlash cards of the CFFA interface, divided into fixed-size slots with no map: four
 * slots of 32 MB followed by up to two of up to 1 GB, or eight slots of 32 MB. DiskFSCFFA holds no
 * files: recognition probes the slots to tell the layouts apart, and initialisation opens every slot
 * as a sub-volume, or a placeholder when nothing is recognised in it.
 *
 * Reads the container's blocks in ProDOS block order and opens child images through DiskImg; calls
 * the DiskFSContainer helpers (Container.cpp). Called by the analysis tables (TestFS, the factory).
 */
#ifndef DISKIMG_CFFA_H
#define DISKIMG_CFFA_H

#include "DiskImgDetail.h"

namespace DiskImgLib {

class DiskFSCFFA : public DiskFSPartitioned {
public:
    static constexpr long kEarlyVolExpectedSize = 65536;     // a 32 MB slot, in blocks
    static constexpr long kOneGB = 2097152;                  // a large slot, in blocks
    static constexpr long kMinInterestingBlocks = 65536 + 1024;
    static constexpr int kMaxPartitions = 8;

    DiskFSCFFA() : DiskFSPartitioned("[CFFA]") {}
    ~DiskFSCFFA() override = default;

    static DIError TestFS(DiskImg* pImg, DiskImg::SectorOrder* pOrder, DiskImg::FSFormat* pFormat,
                          FSLeniency leniency);


protected:
    const char* GetDebugName() override { return "CFFA"; }

private:
    static DIError TestImage(DiskImg* pImg, DiskImg::FSFormat* pFormatFound);
    /* Opens a volume over a slot; only a recognised file system counts, an empty slot is an error. */
    static DIError OpenSlot(DiskImg* pImg, long startBlock, long numBlocks, InitMode initMode,
                            DiskImg** ppNewImg, DiskFS** ppNewFS);
    /* Opens a slot with a header-only scan and reports the size its volume claims, then closes it. */
    static DIError ProbeSlot(DiskImg* pImg, long startBlock, long numBlocks, long* pFSNumBlocks);

    DIError FindSubVolumes() override;
    DIError AddVolumeSeries(int firstIdx, int count, long blocksPerVolume, long* pStartBlock,
                            long* pTotalBlocksLeft);
};

}  // namespace DiskImgLib

#endif  // DISKIMG_CFFA_H
