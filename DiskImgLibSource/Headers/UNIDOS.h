/*
 * UNIDOS.h: 800 KB disks holding two 400 KB DOS 3.3 volumes of 50 tracks of 32 sectors, the first in
 * the first half of the disk and the second in the second half; also the single 400 KB "wide" DOS
 * volume (TestWideFS), which the analysis then reads as a plain DOS 3.3 volume.
 *
 * DiskFSUNIDOS holds no files: it opens each half as a sub-volume (a DiskImg over the half's tracks,
 * analysed on its own, normally DiskFSDOS33). Reads through DiskImg's track/sector calls; calls the
 * DiskFSContainer helpers (Container.cpp). Called by the analysis tables (TestFS, TestWideFS, factory).
 */
#ifndef DISKIMG_UNIDOS_H
#define DISKIMG_UNIDOS_H

#include "DiskImgDetail.h"

namespace DiskImgLib {

class DiskFSUNIDOS : public DiskFSContainer {
public:
    static constexpr long kExpectedNumBlocks = 1600;   // the whole 800 KB disk
    static constexpr long kWideNumBlocks = 800;        // one half, or a 400 KB disk
    static constexpr int kNumTracks = 50;              // per volume, 32-sector tracks
    static constexpr int kNumSectors = 32;
    static constexpr int kSectorsPerVolume = kNumTracks * kNumSectors;

    DiskFSUNIDOS() = default;
    ~DiskFSUNIDOS() override = default;

    static DIError TestFS(DiskImg* pImg, DiskImg::SectorOrder* pOrder, DiskImg::FSFormat* pFormat,
                          FSLeniency leniency);
    static DIError TestWideFS(DiskImg* pImg, DiskImg::SectorOrder* pOrder, DiskImg::FSFormat* pFormat,
                              FSLeniency leniency);

    DIError Initialize(DiskImg* pImg, InitMode initMode) override;
    const char* GetVolumeName() const override { return "[UNIDOS]"; }
    const char* GetVolumeID() const override { return "[UNIDOS]"; }
    const char* GetBareVolumeName() const override { return nullptr; }
    bool GetReadWriteSupported() const override { return false; }
    bool GetFSDamaged() const override { return false; }
    DIError GetFreeSpaceCount(long*, long*, int*) const override { return kDIErrNotSupported; }

protected:
    const char* GetDebugName() override { return "UNIDOS"; }

private:
    /* Checks the VTOC of one half (wide track offset 0 or 50) and scores its catalog chain. */
    static DIError TestImageHalf(DiskImg* pImg, int trackOffset, DiskImg::SectorOrder imageOrder,
                                 int* pGoodCount);
};

}  // namespace DiskImgLib

#endif  // DISKIMG_UNIDOS_H
