/*
 * AllocationRepair.cpp: rewriting a volume's allocation map from what its files really use, for
 * `korvane check --fix-bitmap`. ProDOS and DOS: the full scan has already filled the usage map
 * (files, folders, boot and system areas, the map itself); each chunk is marked as it is used. HFS:
 * the raw B*-trees' extents give the use (HFSCheck.cpp). Nothing but the map (and HFS's free count)
 * changes, and nothing is done on a volume whose damage a new map would not mend.
 */
#include "DOS33.h"
#include "HFS.h"
#include "VolumeCheck.h"
#include "ProDOS.h"

#include <algorithm>

namespace DiskImgLib {

DIError DiskFS::RebuildAllocationMap(bool, std::vector<AllocationChange>*)
{
    return kDIErrNotSupported;
}

namespace {

/* Chunks used twice, or damaged entries: the map cannot be made right by marking chunks. */
bool HasDamageBeyondTheMap(const DiskFS* fs, const DiskFS::VolumeUsage* usage)
{
    long markedNotUsed = 0, usedNotMarked = 0, conflicts = 0;
    usage->CountMismatches(&markedNotUsed, &usedNotMarked, &conflicts);
    if (conflicts > 0)
        return true;
    for (A2File* f = fs->GetNextFile(nullptr); f != nullptr; f = fs->GetNextFile(f)) {
        if (f->GetQuality() == A2File::kFileDamaged)
            return true;
    }
    return false;
}

/* Whether the map can be rebuilt: a usage map by blocks (or by sectors), no damage beyond the map,
   and a writable image when the change is to be made. */
DIError CheckRebuildable(DiskFS* fs, bool byBlocks, bool apply)
{
    const DiskFS::VolumeUsage* usage = fs->GetVolumeUsage();
    if (!usage->IsCreated() || usage->GetByBlocks() != byBlocks)
        return kDIErrNotSupported;
    if (HasDamageBeyondTheMap(fs, usage))
        return kDIErrDamagedFilesystem;
    if (apply && fs->GetDiskImg()->GetReadOnly())
        return kDIErrAccessDenied;
    return kDIErrNone;
}

}  // namespace

DIError DiskFSProDOS::RebuildAllocationMap(bool apply, std::vector<AllocationChange>* pChanges)
{
    pChanges->clear();
    DIError dierr = CheckRebuildable(this, true, apply);
    if (dierr != kDIErrNone)
        return dierr;
    dierr = LoadVolBitmap();
    if (dierr != kDIErrNone)
        return dierr;
    for (long block = 0; block < fTotalBlocks; block++) {
        VolumeUsage::ChunkState state;
        if (GetVolumeUsage()->GetChunkState(block, &state) != kDIErrNone)
            break;
        if (state.isUsed == GetBlockUseEntry(block))
            continue;
        pChanges->push_back({ block, state.isUsed });
        if (apply)
            SetBlockUseEntry(block, state.isUsed);
    }
    if (apply && !pChanges->empty())
        dierr = SaveVolBitmap();
    FreeVolBitmap();
    return dierr;
}

DIError DiskFSDOS33::RebuildAllocationMap(bool apply, std::vector<AllocationChange>* pChanges)
{
    pChanges->clear();
    DIError dierr = CheckRebuildable(this, false, apply);
    if (dierr != kDIErrNone)
        return dierr;
    dierr = LoadVolBitmap();
    if (dierr != kDIErrNone)
        return dierr;
    const long tracks = std::min<long>(fpImg->GetNumTracks(), GetBitmapTracks());
    const int sectors = fpImg->GetNumSectPerTrack();
    for (long track = 0; track < tracks; track++) {
        for (int sector = 0; sector < sectors; sector++) {
            VolumeUsage::ChunkState state;
            if (GetVolumeUsage()->GetChunkState(track, sector, &state) != kDIErrNone)
                continue;
            if (state.isUsed == state.isMarkedUsed)
                continue;
            pChanges->push_back({ track * sectors + sector, state.isUsed });
            if (apply)
                SetSectorUseEntry(track, sector, state.isUsed);
        }
    }
    if (apply && !pChanges->empty())
        dierr = SaveVolBitmap();
    FreeVolBitmap();
    return dierr;
}

/* HFS: the bitmap by allocation block, from the extents of every fork and of the two tree files as
   the raw trees give them; the master directory block's free count follows it. */
DIError DiskFSHFS::RebuildAllocationMap(bool apply, std::vector<AllocationChange>* pChanges)
{
    pChanges->clear();
    HFSCheckResult result;
    DIError dierr = CheckHFSVolume(fpImg, &result);
    if (dierr != kDIErrNone)
        return dierr;
    if (!result.allocationKnown) {
        LOGI(" HFS bitmap left alone: %s", result.damageReason.c_str());
        return kDIErrDamagedFilesystem;
    }
    if (apply && fpImg->GetReadOnly())
        return kDIErrAccessDenied;
    for (long a : result.usedNotMarked)
        pChanges->push_back({ a, true });
    for (long a : result.markedNotUsed)
        pChanges->push_back({ a, false });
    std::sort(pChanges->begin(), pChanges->end(),
              [](const AllocationChange& x, const AllocationChange& y) { return x.chunk < y.chunk; });
    if (apply && (!pChanges->empty() || result.mdbFreeBlocks != result.usedFreeBlocks))
        dierr = WriteHFSAllocation(fpImg, result);
    return dierr;
}

}  // namespace DiskImgLib
