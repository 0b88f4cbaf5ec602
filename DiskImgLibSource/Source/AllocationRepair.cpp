/*
 * AllocationRepair.cpp: rewriting a volume's allocation map from what its files really use, for
 * `korvane check --fix-bitmap`. The full scan has already filled the usage map (files, folders,
 * boot and system areas, the map itself); each chunk is marked as it is used. Nothing but the map
 * changes, and nothing is done on a volume whose damage a new map would not mend.
 */
#include "DOS33.h"
#include "ProDOS.h"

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

}  // namespace DiskImgLib
