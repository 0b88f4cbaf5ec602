/*
 * Container.cpp: what the dual-volume and partitioned volumes share: opening a range of blocks or a
 * DOS volume as a sub-volume, the checks that skip a partition that cannot hold a volume, placeholder
 * volumes for partitions that cannot be used, and a usage map that marks the whole container as embedded.
 */
#include "DiskImgDetail.h"

#include <algorithm>
#include <memory>
#include <string>

namespace DiskImgLib {

namespace {

/* "Partition 3", with the name and the type when the map gives them, to start a note. */
std::string PartitionLabel(int idx, const char* partName, const char* partType)
{
    // The index counts from zero but the label counts from one, so idx 2 with the name "Data" and
    // the type "HFS" gives "Partition 3 'Data' (HFS)". A null name or type is left out together
    // with its punctuation.
    std::string label = "Partition " + std::to_string(idx + 1);
    if (partName != nullptr)
        label += std::string(" '") + partName + "'";
    if (partType != nullptr)
        label += std::string(" (") + partType + ")";
    return label;
}

}  // namespace

/* ---------------------------------------------------------------------------------------------- */
/* Partitions */

DIError DiskFSContainer::OpenBlockVolume(DiskImg* pParent, long startBlock, long numBlocks, const char* partName,
                                         const char* partType, bool allowUnknown, InitMode initMode,
                                         const char* debugName, DiskImg** ppNewImg, DiskFS** ppNewFS)
{
    // The range must lie wholly inside the parent. With a parent of 100 blocks, (90,10) passes
    // because its end equals the block count, while (90,11) is refused. OpenPartition trims its
    // range before calling, so an overlong partition from there never fails here.
    if (startBlock < 0 || numBlocks <= 0 || startBlock + numBlocks > pParent->GetNumBlocks()) {
        LOGI(" %sSub: (%ld,%ld) outside the image", debugName, startBlock, numBlocks);
        return kDIErrBadPartition;
    }
    auto pNewImg = std::make_unique<DiskImg>();
    DIError dierr = pNewImg->OpenImage(pParent, startBlock, numBlocks);
    if (dierr != kDIErrNone) {
        LOGI(" %sSub: OpenImage(%ld,%ld) failed (err=%d)", debugName, startBlock, numBlocks, dierr);
        return dierr;
    }
    dierr = pNewImg->AnalyzeImage();
    if (dierr != kDIErrNone) {
        LOGI(" %sSub: analysis failed (err=%d)", debugName, dierr);
        return dierr;
    }

    // Declared after pNewImg on purpose: locals are destroyed in reverse order, so every early
    // return drops the volume while the image it was initialized on still exists.
    std::unique_ptr<DiskFS> pNewFS;
    if (pNewImg->GetFSFormat() != DiskImg::kFormatUnknown &&
        pNewImg->GetSectorOrder() != DiskImg::kSectorOrderUnknown) {
        LOGI(" %sSub (%ld,%ld) analyze succeeded!", debugName, startBlock, numBlocks);
        pNewFS.reset(pNewImg->OpenAppropriateDiskFS(allowUnknown));
        if (pNewFS == nullptr) {
            LOGI(" %sSub: OpenAppropriateDiskFS failed", debugName);
            return kDIErrUnsupportedFSFmt;
        }
    } else {
        LOGI(" %sSub (%ld,%ld): unable to identify filesystem", debugName, startBlock, numBlocks);
        // An unidentified range is an error unless the caller allows unknown volumes.
        // OpenPartition does allow them, so a partition with unrecognized contents is still
        // listed, as a DiskFSUnknown.
        if (!allowUnknown)
            return kDIErrUnsupportedFSFmt;
        auto pUnknown = std::make_unique<DiskFSUnknown>();
        // The note prints the name and the type together, so a caller that passes partType must
        // pass partName too.
        if (partType != nullptr) {
            pUnknown->SetVolumeInfo(partType);
            pNewImg->AddNote(DiskImg::kNoteInfo, "Partition name='%s' type='%s'.", partName, partType);
        }
        pNewFS = std::move(pUnknown);
    }
    // A map that gives types notes the unknown volumes only (above); a map that gives names only, all.
    if (partName != nullptr && partType == nullptr)
        pNewImg->AddNote(DiskImg::kNoteInfo, "Partition name='%s'.", partName);

    // The scan mode has to be set before Initialize, because that is where a container volume such
    // as DiskFSPartitioned reads it to decide whether to look for volumes nested inside itself.
    pNewFS->SetSubVolumeScanMode(kSubVolScanFull);
    dierr = pNewFS->Initialize(pNewImg.get(), initMode);
    if (dierr != kDIErrNone) {
        LOGI(" %sSub: error %d reading list of files from disk", debugName, dierr);
        return dierr;     // the volume goes first, then its image
    }
    *ppNewFS = pNewFS.release();
    *ppNewImg = pNewImg.release();
    // Both objects now belong to the caller. The output pointers are written only on this path;
    // after an error they keep whatever they held before.
    return kDIErrNone;
}

// Trims the range to the container, opens it with unknown contents allowed, and lists the result.
// Nothing is listed unless every step succeeds, so after an error the caller may try the same
// range again as a placeholder.
DIError DiskFSContainer::OpenPartition(long startBlock, long numBlocks, const char* partName,
                                       const char* partType)
{
    const long totalBlocks = fpImg->GetNumBlocks();
    LOGI(" %s adding %ld +%ld", GetDebugName(), startBlock, numBlocks);

    if (startBlock >= totalBlocks || numBlocks <= 0) {
        LOGI(" %s start block out of range (%ld vs %ld)", GetDebugName(), startBlock, totalBlocks);
        return kDIErrBadPartition;
    }
    // A partition that starts on the disk but runs off its end is shortened, not refused. On a
    // disk of 1600 blocks, a partition at 1000 with 800 blocks would end at 1800, so it is cut to
    // 600 and a note records the change.
    if (startBlock + numBlocks > totalBlocks) {
        LOGI(" %s partition too large (%ld vs %ld avail)", GetDebugName(), numBlocks, totalBlocks - startBlock);
        if (partType != nullptr) {
            fpImg->AddNote(DiskImg::kNoteInfo, "Reduced partition '%s' (%s) from %ld blocks to %ld.\n", partName,
                           partType, numBlocks, totalBlocks - startBlock);
        } else {
            fpImg->AddNote(DiskImg::kNoteInfo, "Reduced partition from %ld blocks to %ld.\n", numBlocks,
                           totalBlocks - startBlock);
        }
        numBlocks = totalBlocks - startBlock;
    }

    // The container's scan mode sets how much of each sub-volume is read: headers only if that was
    // asked for, otherwise everything.
    const InitMode mode = fScanMode == kSubVolScanHeadersOnly ? kInitModeHeaderOnly : kInitModeFull;
    DiskImg* pNewImg = nullptr;
    DiskFS* pNewFS = nullptr;
    DIError dierr = OpenBlockVolume(fpImg, startBlock, numBlocks, partName, partType, true, mode, GetDebugName(),
                                    &pNewImg, &pNewFS);
    if (dierr != kDIErrNone)
        return dierr;
    AddSubVolumeToList(pNewImg, pNewFS);
    return kDIErrNone;
}

// Fallback for a partition that OpenPartition could not open. Cancellation and lack of memory go
// straight back without a note. Any other failure leaves a warning on the container's image and is
// still returned, so that the caller knows nothing was listed for this range.
DIError DiskFSContainer::AddPlaceholder(int idx, long startBlock, long numBlocks, const char* partName,
                                        const char* partType)
{
    LOGI(" %s failed opening sub-volume %d", GetDebugName(), idx);
    DiskImg* pNewImg = nullptr;
    DiskFS* pNewFS = nullptr;
    DIError dierr = CreatePlaceholder(startBlock, numBlocks, partName, partType, &pNewImg, &pNewFS);
    if (dierr == kDIErrCancelled || dierr == kDIErrMalloc)
        return dierr;
    if (dierr != kDIErrNone) {
        LOGI("  %s unable to create placeholder (%ld, %ld) (err=%d)", GetDebugName(), startBlock, numBlocks,
             dierr);
        fpImg->AddNote(DiskImg::kNoteWarning, "%s could not be opened: %s.",
                       PartitionLabel(idx, partName, partType).c_str(), DIStrError(dierr));
        return dierr;
    }
    AddSubVolumeToList(pNewImg, pNewFS);
    return kDIErrNone;
}

// Handles one entry of a partition map so that a bad entry does not stop the rest: a skipped or
// unusable partition leaves a note and returns kDIErrNone. Errors come back only for cancellation,
// or when memory runs out while making the placeholder. The caller must pass the same
// pListedRanges for all partitions of a disk, since overlaps are found only against what it holds.
DIError DiskFSContainer::AddPartition(int idx, long startBlock, long numBlocks, const char* partName,
                                      const char* partType, long firstDataBlock,
                                      std::vector<std::pair<long, long>>* pListedRanges)
{
    const long totalBlocks = fpImg->GetNumBlocks();
    const char* reason = nullptr;
    // The tests run in order and the first that matches supplies the one reason shown in the note.
    if (startBlock >= totalBlocks)
        reason = "it starts past the end of the disk";
    else if (numBlocks == 0)
        reason = "it holds no blocks";
    else if (startBlock < firstDataBlock)    // such a partition would hold the disk again
        reason = "it contains the partition map";
    else {
        const long end = std::min(startBlock + numBlocks, totalBlocks);
        for (const auto& range : *pListedRanges) {
            // Ranges are half-open, from the first block up to but not including the end. Against
            // a listed (100,200), a partition at 150 with 100 blocks overlaps, since 150 < 200 and
            // 100 < 250. One starting at 200 merely touches it and is accepted.
            if (startBlock < range.second && range.first < end) {
                reason = "it overlaps another partition";
                break;
            }
        }
    }
    // A skipped partition is not added to pListedRanges, so it cannot cause a later one to be
    // rejected as overlapping.
    if (reason != nullptr) {
        LOGI(" %s skipping partition %d (%ld +%ld): %s", GetDebugName(), idx, startBlock, numBlocks, reason);
        fpImg->AddNote(DiskImg::kNoteWarning, "%s skipped as a %s: %s.",
                       PartitionLabel(idx, partName, partType).c_str(), DIStrError(kDIErrBadPartition), reason);
        return kDIErrNone;
    }

    DIError dierr = OpenPartition(startBlock, numBlocks, partName, partType);
    if (dierr == kDIErrCancelled)
        return dierr;
    if (dierr != kDIErrNone) {
        dierr = AddPlaceholder(idx, startBlock, numBlocks, partName, partType);
        if (dierr == kDIErrCancelled || dierr == kDIErrMalloc)
            return dierr;
        if (dierr != kDIErrNone)
            return kDIErrNone;    // nothing listed; the other partitions still open
    }
    // Reached for opened partitions and placeholders alike, so both block later overlaps. The end
    // is clipped as the opened range was: 1500 with 200 blocks on a disk of 1600 is stored as
    // (1500,1600).
    pListedRanges->emplace_back(startBlock, std::min(startBlock + numBlocks, totalBlocks));
    return kDIErrNone;
}

/* ---------------------------------------------------------------------------------------------- */
/* Dual DOS disks */

DIError DiskFSContainer::InitializeDualDOS(DiskImg* pImg, OpenDOSImageFunc openImage, const char* subName)
{
    SetDiskImg(pImg);
    if (fScanMode == kSubVolScanOff) {
        LOGI(" %s not scanning for sub-volumes", GetDebugName());
    } else {
        for (int idx = 0; idx < 2; idx++) {
            DIError dierr = OpenDOSVolume(idx, openImage, subName);
            // These two errors end the whole operation before the usage map is built. Any other
            // failure costs only the one volume, and even if both fail the disk itself still
            // opens, with two warnings.
            if (dierr == kDIErrCancelled || dierr == kDIErrMalloc)
                return dierr;
            if (dierr != kDIErrNone) {
                // The other volume is still worth showing.
                pImg->AddNote(DiskImg::kNoteWarning, "DOS volume %d of this disk could not be opened: %s.", idx + 1,
                              DIStrError(dierr));
            }
        }
    }
    SetVolumeUsageMap();
    return kDIErrNone;
}

// The callback decides which part of the parent makes up volume idx, and the steps after it are
// the same for every layout. Nothing is listed until the volume has initialized.
DIError DiskFSContainer::OpenDOSVolume(int idx, OpenDOSImageFunc openImage, const char* subName)
{
    auto pNewImg = std::make_unique<DiskImg>();
    DIError dierr = openImage(fpImg, idx, pNewImg.get());
    if (dierr != kDIErrNone)
        return dierr;
    dierr = pNewImg->AnalyzeImage();
    if (dierr != kDIErrNone) {
        LOGI(" %s: analysis failed (err=%d)", subName, dierr);
        return dierr;
    }
    // There is no fallback to an unknown volume here, unlike OpenBlockVolume with allowUnknown.
    // The error goes back to InitializeDualDOS, which turns it into a note.
    if (pNewImg->GetFSFormat() == DiskImg::kFormatUnknown ||
        pNewImg->GetSectorOrder() == DiskImg::kSectorOrderUnknown) {
        LOGI(" %s: unable to identify filesystem", subName);
        return kDIErrUnsupportedFSFmt;
    }
    LOGI(" UNISub %d succeeded!", idx);  // both kinds print these words

    std::unique_ptr<DiskFS> pNewFS(pNewImg->OpenAppropriateDiskFS());
    if (pNewFS == nullptr) {
        LOGI(" %s: OpenAppropriateDiskFS failed", subName);
        return kDIErrUnsupportedFSFmt;
    }
    dierr = pNewFS->Initialize(pNewImg.get(), kInitModeFull);
    if (dierr != kDIErrNone) {
        LOGI(" %s: error %d reading list of files from disk", subName, dierr);
        return dierr;
    }
    // The two volumes are told apart by their names: DOS001 and DOS002.
    if (pNewImg->GetFSFormat() == DiskImg::kFormatDOS33)
        static_cast<DiskFSDOS33*>(pNewFS.get())->SetDiskVolumeNum(idx + 1);
    AddSubVolumeToList(pNewImg.release(), pNewFS.release());
    return kDIErrNone;
}

/* ---------------------------------------------------------------------------------------------- */
/* Placeholders and the usage map */

DIError DiskFSContainer::CreatePlaceholder(long startBlock, long numBlocks, const char* partName,
                                           const char* partType, DiskImg** ppNewImg, DiskFS** ppNewFS)
{
    LOGI(" %s/CrPl creating placeholder for %ld +%ld", GetDebugName(), startBlock, numBlocks);
    // A start equal to the block count passes this test, but the trimming below then leaves zero
    // blocks and the range is refused there. A size of zero or less is taken as everything up to
    // the container's end.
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
    // Analysis may recognize the very filesystem whose volume has just failed to open. Forcing the
    // format to unknown, with the physical format and sector order kept, stops the next step from
    // choosing that filesystem again.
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

// The result is dropped deliberately, so a map that cannot be created does not make the container
// fail to open. It needs fpImg, so SetDiskImg must have run first.
void DiskFSContainer::SetVolumeUsageMap()
{
    (void) fVolumeUsage.CreateAllUsed(fpImg->GetNumBlocks(), VolumeUsage::kPurposeEmbedded);
}

/* ---------------------------------------------------------------------------------------------- */
/* Partitioned disks */

DIError DiskFSPartitioned::Initialize(DiskImg* pImg, InitMode /*initMode*/)
{
    SetDiskImg(pImg);
    LOGI("%s initializing (scanForSub=%d)", GetDebugName(), fScanMode);

    // The initMode argument is ignored; fScanMode alone controls the depth. Headers-only still
    // searches for sub-volumes, and OpenPartition then limits how each is read. An error from the
    // search returns before the usage map is set.
    if (fScanMode != kSubVolScanOff) {
        DIError dierr = FindSubVolumes();
        if (dierr != kDIErrNone)
            return dierr;
    }
    SetVolumeUsageMap();
    return kDIErrNone;
}

}  // namespace DiskImgLib
