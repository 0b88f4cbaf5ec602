/*
 * Container.cpp: what the dual-volume and partitioned volumes share: placeholder volumes for
 * partitions that cannot be used, and a usage map that marks the whole container as embedded.
 */
#include "DiskImgDetail.h"

#include <memory>

namespace DiskImgLib {

DIError DiskFSContainer::CreatePlaceholder(long startBlock, long numBlocks, const char* partName,
                                           const char* partType, DiskImg** ppNewImg, DiskFS** ppNewFS)
{
    LOGI(" %s/CrPl creating placeholder for %ld +%ld", GetDebugName(), startBlock, numBlocks);
    if (startBlock > fpImg->GetNumBlocks()) {
        LOGI(" %s/CrPl start block out of range (%ld vs %ld)", GetDebugName(), startBlock,
             fpImg->GetNumBlocks());
        return kDIErrBadPartition;
    }
    // A partition that runs past the end of the container is cut at its end.
    if (numBlocks <= 0 || startBlock + numBlocks > fpImg->GetNumBlocks())
        numBlocks = fpImg->GetNumBlocks() - startBlock;
    if (numBlocks <= 0)
        return kDIErrBadPartition;

    auto pNewImg = std::make_unique<DiskImg>();
    if (partName != nullptr) {
        if (partType != nullptr)
            pNewImg->AddNote(DiskImg::kNoteInfo, "Partition name='%s' type='%s'.", partName, partType);
        else
            pNewImg->AddNote(DiskImg::kNoteInfo, "Partition name='%s'.", partName);
    }

    DIError dierr = pNewImg->OpenImage(fpImg, startBlock, numBlocks);
    if (dierr != kDIErrNone) {
        LOGI(" %s/CrPl: OpenImage(%ld,%ld) failed (err=%d)", GetDebugName(), startBlock, numBlocks, dierr);
        return dierr;
    }
    dierr = pNewImg->AnalyzeImage();
    if (dierr != kDIErrNone) {
        LOGI(" %s/CrPl: analysis failed (err=%d)", GetDebugName(), dierr);
        return dierr;
    }
    if (pNewImg->GetFSFormat() != DiskImg::kFormatUnknown) {
        dierr = pNewImg->OverrideFormat(pNewImg->GetPhysicalFormat(), DiskImg::kFormatUnknown,
                                        pNewImg->GetSectorOrder());
        if (dierr != kDIErrNone) {
            LOGI(" %s/CrPl: unable to override to unknown", GetDebugName());
            return dierr;
        }
    }

    std::unique_ptr<DiskFS> pNewFS(pNewImg->OpenAppropriateDiskFS(true));
    if (pNewFS == nullptr) {
        LOGI(" %s/CrPl: OpenAppropriateDiskFS failed", GetDebugName());
        return kDIErrUnsupportedFSFmt;
    }
    dierr = pNewFS->Initialize(pNewImg.get(), kInitModeFull);
    if (dierr != kDIErrNone) {
        LOGI(" %s/CrPl: init failed (err=%d)", GetDebugName(), dierr);
        return dierr;
    }
    *ppNewFS = pNewFS.release();
    *ppNewImg = pNewImg.release();
    return kDIErrNone;
}

void DiskFSContainer::SetVolumeUsageMap()
{
    long numBlocks = fpImg->GetNumBlocks();
    if (fVolumeUsage.Create(numBlocks) != kDIErrNone)
        return;
    VolumeUsage::ChunkState cstate;
    cstate.isUsed = true;
    cstate.isMarkedUsed = true;
    cstate.purpose = VolumeUsage::kPurposeEmbedded;
    for (long block = 0; block < numBlocks; block++)
        fVolumeUsage.SetChunkState(block, &cstate);
}

}  // namespace DiskImgLib
