/*
 * OzDOS.h: 800 KB disks holding two 400 KB DOS 3.3 volumes of 50 tracks of 32 sectors, interleaved:
 * each 512-byte block holds one 256-byte sector of each volume, the first volume in the first half.
 *
 * DiskFSOzDOS holds no files: it opens each volume as a sub-volume, a DiskImg over the whole disk with
 * paired-sector access to one half of every block (DiskImg::SetPairedSectors), analysed on its own.
 * Reads through DiskImg's track/sector calls; calls the DiskFSContainer helpers (Container.cpp).
 * Called by the analysis tables (TestFS, the factory).
 */
#ifndef DISKIMG_OZDOS_H
#define DISKIMG_OZDOS_H

#include "DiskImgDetail.h"

namespace DiskImgLib {

class DiskFSOzDOS : public DiskFSContainer {
public:
    static constexpr long kExpectedNumBlocks = 1600;
    static constexpr int kNumTracks = 50;       // per volume, 32-sector tracks
    static constexpr int kNumSectors = 32;
    static constexpr int kDiskSectors = 3200;   // every 256-byte sector of the disk

    DiskFSOzDOS() = default;
    ~DiskFSOzDOS() override = default;

    static DIError TestFS(DiskImg* pImg, DiskImg::SectorOrder* pOrder, DiskImg::FSFormat* pFormat,
                          FSLeniency leniency);

    DIError Initialize(DiskImg* pImg, InitMode initMode) override;
    const char* GetVolumeName() const override { return "[OzDOS]"; }
    const char* GetVolumeID() const override { return "[OzDOS]"; }
    const char* GetBareVolumeName() const override { return nullptr; }
    bool GetReadWriteSupported() const override { return false; }
    bool GetFSDamaged() const override { return false; }
    DIError GetFreeSpaceCount(long*, long*, int*) const override { return kDIErrNotSupported; }

protected:
    const char* GetDebugName() override { return "OzDOS"; }

private:
    /* Checks the VTOC and the catalog chain of the volume in half sectorOffset (0 or 1) of each block. */
    static DIError TestImageHalf(DiskImg* pImg, int sectorOffset, DiskImg::SectorOrder imageOrder);
    static DIError TestImage(DiskImg* pImg, DiskImg::SectorOrder imageOrder);
};

}  // namespace DiskImgLib

#endif  // DISKIMG_OZDOS_H
