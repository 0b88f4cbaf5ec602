/*
 * OzDOS.cpp: the interleaved layout of 800 KB dual DOS disks.
 *
 * Recognition sees the disk as 16-sector tracks: wide sector (t, s) of the volume in half h of each
 * block is 16-sector track 4t + (2s + h) / 16, sector (2s + h) mod 16.
 */
#include "DiskImgDetail.h"

namespace DiskImgLib {

namespace {

constexpr int kVTOCCatTrackOffset = 0x01;
constexpr int kVTOCCatSectOffset = 0x02;
constexpr int kVTOCMaxTSPairsOffset = 0x27;
constexpr int kVTOCNumTracksOffset = 0x34;
constexpr int kVTOCNumSectorsOffset = 0x35;
constexpr int kCatNextTrackOffset = 0x01;
constexpr int kCatNextSectOffset = 0x02;
constexpr uint8_t kMaxTSPairs = 0x7a;
constexpr int kVTOCWideTrack = 17;
constexpr int kMaxCatalogSectors = 64;
constexpr int kMinGoodLinks = 4;        // a half needs more well-linked catalog sectors than this

DIError ReadPairedSector(DiskImg* pImg, int sectorOffset, int track, int sector, uint8_t* buf,
                         DiskImg::SectorOrder imageOrder)
{
    if (track < 0 || track >= DiskFSOzDOS::kNumTracks || sector < 0 || sector >= DiskFSOzDOS::kNumSectors)
        return kDIErrInvalidTrack;
    const int paired = 2 * sector + sectorOffset;
    const long track16 = 4L * track + paired / 16;
    // An image already read as 32-sector tracks holds the same sectors two 16-sector tracks a track.
    if (pImg->GetNumSectPerTrack() == DiskFSOzDOS::kNumSectors) {
        return pImg->ReadTrackSectorSwapped(track16 / 2, (int) (track16 % 2) * 16 + paired % 16, buf, imageOrder,
                                            DiskImg::kSectorOrderDOS);
    }
    return pImg->ReadTrackSectorSwapped(track16, paired % 16, buf, imageOrder, DiskImg::kSectorOrderDOS);
}

/* Opens the image of DOS volume idx: the whole disk, read through one half of every sector pair. */
DIError OpenPairedImage(DiskImg* pParent, int idx, DiskImg* pNewImg)
{
    // The whole disk as 16-sector tracks; pairing halves it into one volume's sectors.
    if (!pParent->GetHasSectors() ||
        (long) pParent->GetNumTracks() * pParent->GetNumSectPerTrack() != DiskFSOzDOS::kDiskSectors) {
        LOGI(" OzSub: parent geometry %ld/%d does not hold %d sectors", pParent->GetNumTracks(),
             pParent->GetNumSectPerTrack(), DiskFSOzDOS::kDiskSectors);
        return kDIErrUnsupportedFSFmt;
    }
    DIError dierr = pNewImg->OpenImage(pParent, 0, 0, DiskFSOzDOS::kDiskSectors);
    if (dierr != kDIErrNone) {
        LOGI(" OzSub: OpenImage(%d,0,%d) failed (err=%d)", 0, DiskFSOzDOS::kDiskSectors, dierr);
        return dierr;
    }
    LOGI(" OzSub: testing for recognizable volume in idx=%d", idx);
    // The first volume shown is the one in the second 256 bytes of each pair, the second in the first.
    pNewImg->SetPairedSectors(true, 1 - idx);
    return kDIErrNone;
}

}  // namespace

/* ---------------------------------------------------------------------------------------------- */
/* Recognition */

DIError DiskFSOzDOS::TestImageHalf(DiskImg* pImg, int sectorOffset, DiskImg::SectorOrder imageOrder)
{
    uint8_t sctBuf[256];
    DIError dierr = ReadPairedSector(pImg, sectorOffset, kVTOCWideTrack, 0, sctBuf, imageOrder);
    if (dierr != kDIErrNone)
        return dierr;

    int catTrack = sctBuf[kVTOCCatTrackOffset];
    int catSect = sctBuf[kVTOCCatSectOffset];
    if (sctBuf[kVTOCMaxTSPairsOffset] != kMaxTSPairs || sctBuf[kVTOCNumTracksOffset] != kNumTracks ||
        sctBuf[kVTOCNumSectorsOffset] != kNumSectors || catTrack >= kNumTracks || catSect >= kNumSectors) {
        LOGI("  OzDOS header test %d failed", sectorOffset);
        return kDIErrFilesystemNotFound;
    }

    int foundGood = 0;
    int iterations = 0;
    while (catTrack != 0 && catSect != 0) {
        if (iterations >= kMaxCatalogSectors) {
            LOGI("  OzDOS directory links cause a loop");
            return kDIErrDirectoryLoop;
        }
        if (ReadPairedSector(pImg, sectorOffset, catTrack, catSect, sctBuf, imageOrder) != kDIErrNone)
            break;
        const int nextTrack = sctBuf[kCatNextTrackOffset];
        const int nextSect = sctBuf[kCatNextSectOffset];
        if (nextTrack == catTrack && nextSect == catSect - 1)
            foundGood++;
        catTrack = nextTrack;
        catSect = nextSect;
        iterations++;
    }
    LOGI(" OzDOS foundGood=%d off=%d swap=%d", foundGood, sectorOffset, imageOrder);
    return foundGood > kMinGoodLinks ? kDIErrNone : kDIErrFilesystemNotFound;
}

DIError DiskFSOzDOS::TestImage(DiskImg* pImg, DiskImg::SectorOrder imageOrder)
{
    LOGI(" OzDOS checking first half (swap=%d)", imageOrder);
    DIError dierr = TestImageHalf(pImg, 0, imageOrder);
    if (dierr != kDIErrNone)
        return dierr;
    LOGI(" OzDOS checking second half (swap=%d)", imageOrder);
    return TestImageHalf(pImg, 1, imageOrder);
}

DIError DiskFSOzDOS::TestFS(DiskImg* pImg, DiskImg::SectorOrder* pOrder, DiskImg::FSFormat* pFormat,
                            FSLeniency /*leniency*/)
{
    if (!pImg->GetHasSectors() || pImg->GetNumBlocks() != kExpectedNumBlocks)
        return kDIErrFilesystemNotFound;

    if (*pOrder != DiskImg::kSectorOrderUnknown && TestImage(pImg, *pOrder) == kDIErrNone) {
        LOGI(" OzDOS accepted FirstTry value");
        *pFormat = DiskImg::kFormatOzDOS;
        return kDIErrNone;
    }

    DiskImg::SectorOrder ordering[DiskImg::kSectorOrderMax];
    DiskImg::GetSectorOrderArray(ordering, *pOrder);
    for (DiskImg::SectorOrder order : ordering) {
        if (order == DiskImg::kSectorOrderUnknown)
            continue;
        if (TestImage(pImg, order) == kDIErrNone) {
            *pOrder = order;
            *pFormat = DiskImg::kFormatOzDOS;
            return kDIErrNone;
        }
    }
    LOGI(" OzDOS didn't find valid FS");
    return kDIErrFilesystemNotFound;
}

/* ---------------------------------------------------------------------------------------------- */
/* Sub-volumes */

DIError DiskFSOzDOS::Initialize(DiskImg* pImg, InitMode /*initMode*/)
{
    return InitializeDualDOS(pImg, OpenPairedImage, "OzSub");
}

}  // namespace DiskImgLib
