/*
 * UNIDOS.cpp: the two-halves layout of 800 KB dual DOS disks and the single wide DOS volume.
 *
 * Recognition sees the disk as 16-sector tracks: wide track t of a half is 16-sector tracks 2t and
 * 2t + 1, wide sector s lies in the first of them below 16 and in the second from 16 on.
 */
#include "DiskImgDetail.h"

namespace DiskImgLib {

namespace {

/* VTOC and catalog fields, as DOS lays them out. */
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
constexpr int kMinGoodCount = 3;        // chains scoring above this are accepted automatically

/* Reads wide sector (track, sector) of the half that starts at wide track trackOffset. */
DIError ReadWideSector(DiskImg* pImg, int trackOffset, int track, int sector, uint8_t* buf,
                       DiskImg::SectorOrder imageOrder)
{
    if (track < 0 || track >= DiskFSUNIDOS::kNumTracks || sector < 0 || sector >= DiskFSUNIDOS::kNumSectors)
        return kDIErrInvalidTrack;
    const long track16 = 2L * trackOffset + 2L * track + (sector > 15 ? 1 : 0);
    // An image already read as 32-sector tracks holds the same sectors two 16-sector tracks a track.
    if (pImg->GetNumSectPerTrack() == DiskFSUNIDOS::kNumSectors) {
        return pImg->ReadTrackSectorSwapped(track16 / 2, (int) (track16 % 2) * 16 + sector % 16, buf, imageOrder,
                                            DiskImg::kSectorOrderDOS);
    }
    return pImg->ReadTrackSectorSwapped(track16, sector % 16, buf, imageOrder, DiskImg::kSectorOrderDOS);
}

/* Opens the image of DOS volume idx: the half of the disk from its first track. */
DIError OpenHalfImage(DiskImg* pParent, int idx, DiskImg* pNewImg)
{
    // The analysis leaves the parent as 32-sector tracks, 50 to a half; an override leaves it as
    // 16-sector tracks, 100 to a half.
    const int spt = pParent->GetNumSectPerTrack();
    if (!pParent->GetHasSectors() || (spt != 16 && spt != DiskFSUNIDOS::kNumSectors) ||
        (long) pParent->GetNumTracks() * spt != 2L * DiskFSUNIDOS::kSectorsPerVolume) {
        LOGI(" UNISub: parent geometry %ld/%d is not two wide halves", pParent->GetNumTracks(), spt);
        return kDIErrUnsupportedFSFmt;
    }
    const long firstTrack = (long) idx * DiskFSUNIDOS::kSectorsPerVolume / spt;
    DIError dierr = pNewImg->OpenImage(pParent, firstTrack, 0, DiskFSUNIDOS::kSectorsPerVolume);
    if (dierr != kDIErrNone) {
        LOGI(" UNISub: OpenImage(%ld,0,%d) failed (err=%d)", firstTrack, DiskFSUNIDOS::kSectorsPerVolume, dierr);
        return dierr;
    }
    return kDIErrNone;
}

}  // namespace

/* ---------------------------------------------------------------------------------------------- */
/* Recognition */

DIError DiskFSUNIDOS::TestImageHalf(DiskImg* pImg, int trackOffset, DiskImg::SectorOrder imageOrder,
                                    int* pGoodCount)
{
    uint8_t sctBuf[256];
    DIError dierr = ReadWideSector(pImg, trackOffset, kVTOCWideTrack, 0, sctBuf, imageOrder);
    if (dierr != kDIErrNone)
        return dierr;

    int catTrack = sctBuf[kVTOCCatTrackOffset];
    int catSect = sctBuf[kVTOCCatSectOffset];
    if (sctBuf[kVTOCMaxTSPairsOffset] != kMaxTSPairs || sctBuf[kVTOCNumTracksOffset] != kNumTracks ||
        sctBuf[kVTOCNumSectorsOffset] != kNumSectors || catTrack >= kNumTracks || catSect >= kNumSectors) {
        LOGI("  UNI/Wide DOS header test failed");
        return kDIErrFilesystemNotFound;
    }

    int foundGood = 1;
    int iterations = 0;
    while (catTrack != 0 && catSect != 0) {
        if (iterations >= kMaxCatalogSectors) {
            LOGI("  WideDOS directory links cause a loop");
            return kDIErrDirectoryLoop;
        }
        if (ReadWideSector(pImg, trackOffset, catTrack, catSect, sctBuf, imageOrder) != kDIErrNone)
            break;
        const int nextTrack = sctBuf[kCatNextTrackOffset];
        const int nextSect = sctBuf[kCatNextSectOffset];
        if (nextTrack == catTrack && nextSect == catSect) {
            LOGI(" WideDOS detected self-reference on cat (%d,%d)", catTrack, catSect);
            break;
        }
        if (nextTrack == catTrack && nextSect == catSect - 1)
            foundGood++;
        catTrack = nextTrack;
        catSect = nextSect;
        iterations++;
    }
    LOGI(" WideDOS   foundGood=%d off=%d swap=%d", foundGood, trackOffset, imageOrder);
    *pGoodCount = foundGood;
    return kDIErrNone;
}

DIError DiskFSUNIDOS::TestFS(DiskImg* pImg, DiskImg::SectorOrder* pOrder, DiskImg::FSFormat* pFormat,
                             FSLeniency leniency)
{
    if (!pImg->GetHasSectors() || pImg->GetNumBlocks() != kExpectedNumBlocks)
        return kDIErrFilesystemNotFound;

    DiskImg::SectorOrder ordering[DiskImg::kSectorOrderMax];
    DiskImg::GetSectorOrderArray(ordering, *pOrder);
    DiskImg::SectorOrder bestOrder = DiskImg::kSectorOrderUnknown;
    int bestCount = 0;
    for (DiskImg::SectorOrder order : ordering) {
        if (order == DiskImg::kSectorOrderUnknown)
            continue;
        int count1 = 0, count2 = 0;
        LOGI(" UNIDOS checking first half (imageOrder=%d)", order);
        if (TestImageHalf(pImg, 0, order, &count1) != kDIErrNone)
            continue;
        LOGI(" UNIDOS checking second half (imageOrder=%d)", order);
        if (TestImageHalf(pImg, kNumTracks, order, &count2) != kDIErrNone)
            continue;
        const int count = count1 > count2 ? count1 : count2;
        if (count > bestCount) {    // a tie keeps the earlier order
            bestCount = count;
            bestOrder = order;
        }
    }

    if (bestCount > kMinGoodCount || (leniency == kLeniencyHigh && bestCount > 1)) {
        LOGI(" WideDOS test: bestCount=%d for order=%d", bestCount, bestOrder);
        *pOrder = bestOrder;
        *pFormat = DiskImg::kFormatUNIDOS;
        return kDIErrNone;
    }
    LOGI(" UNIDOS didn't find valid FS");
    return kDIErrFilesystemNotFound;
}

DIError DiskFSUNIDOS::TestWideFS(DiskImg* pImg, DiskImg::SectorOrder* pOrder, DiskImg::FSFormat* pFormat,
                                 FSLeniency leniency)
{
    if (!pImg->GetHasSectors() || pImg->GetNumBlocks() != kWideNumBlocks) {
        LOGI("  WideDOS ignoring volume (numBlocks=%ld)", pImg->GetNumBlocks());
        return kDIErrFilesystemNotFound;
    }

    DiskImg::SectorOrder ordering[DiskImg::kSectorOrderMax];
    DiskImg::GetSectorOrderArray(ordering, *pOrder);
    DiskImg::SectorOrder bestOrder = DiskImg::kSectorOrderUnknown;
    int bestCount = 0;
    for (DiskImg::SectorOrder order : ordering) {
        if (order == DiskImg::kSectorOrderUnknown)
            continue;
        int count = 0;
        if (TestImageHalf(pImg, 0, order, &count) != kDIErrNone)
            continue;
        if (count > bestCount) {
            bestCount = count;
            bestOrder = order;
        }
    }

    if (bestCount > kMinGoodCount || (leniency == kLeniencyHigh && bestCount > 1)) {
        LOGI(" UNI/Wide test: bestCount=%d for order=%d", bestCount, bestOrder);
        *pOrder = bestOrder;
        *pFormat = DiskImg::kFormatDOS33;
        return kDIErrNone;
    }
    LOGI(" UNI/Wide didn't find valid FS");
    return kDIErrFilesystemNotFound;
}

/* ---------------------------------------------------------------------------------------------- */
/* Sub-volumes */

DIError DiskFSUNIDOS::Initialize(DiskImg* pImg, InitMode /*initMode*/)
{
    return InitializeDualDOS(pImg, OpenHalfImage, "UNISub");
}

}  // namespace DiskImgLib
