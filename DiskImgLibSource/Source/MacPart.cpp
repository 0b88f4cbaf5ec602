/*
 * MacPart.cpp: Apple partition maps. Recognition reads block 0 (driver descriptor record) and
 * block 1 (first map entry); initialisation opens every map entry as a sub-volume.
 *
 * A map entry whose blocks cannot hold a volume (it starts past the end of the disk, holds no blocks,
 * or overlaps a partition already opened) is skipped with a warning note; the other entries still open.
 */
#include "DiskImgDetail.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace DiskImgLib {

namespace {

/* Driver descriptor record offsets. */
constexpr int kDDRSigOffset = 0;
constexpr int kDDRBlkSizeOffset = 2;
constexpr int kDDRBlkCountOffset = 4;
constexpr int kDDRDevTypeOffset = 8;
constexpr int kDDRDevIdOffset = 10;
constexpr int kDDRDataOffset = 12;
constexpr int kDDRDrvrCountOffset = 16;
constexpr int kDDRBlockOffset = 20;
constexpr int kDDRSizeOffset = 24;
constexpr int kDDRTypeOffset = 26;

/* Partition map entry offsets. */
constexpr int kPMSigOffset = 0;
constexpr int kPMMapBlkCntOffset = 4;
constexpr int kPMPyPartStartOffset = 8;
constexpr int kPMPartBlkCntOffset = 12;
constexpr int kPMPartNameOffset = 16;
constexpr int kPMParTypeOffset = 48;
constexpr int kPMLgDataStartOffset = 80;
constexpr int kPMDataCntOffset = 84;
constexpr int kPMPartStatusOffset = 88;
constexpr int kPMLgBootStartOffset = 92;
constexpr int kPMBootSizeOffset = 96;
constexpr int kPMBootAddrOffset = 100;
constexpr int kPMBootAddr2Offset = 104;
constexpr int kPMBootEntryOffset = 108;
constexpr int kPMBootEntry2Offset = 112;
constexpr int kPMBootCksumOffset = 116;
constexpr int kPMProcessorOffset = 120;

constexpr int kFirstMapBlock = 1;

/* Copies a fixed-size text field, always NUL-terminated (the last byte is given up for it). */
void CopyField(char* dst, const uint8_t* src, size_t size)
{
    memcpy(dst, src, size);
    dst[size - 1] = '\0';
}

/* Control characters from the disk are not passed on to notes and volume names. */
void MakePrintable(char* str)
{
    for (; *str != '\0'; str++) {
        const unsigned char ch = (unsigned char) *str;
        if (ch < 0x20 || ch == 0x7f)
            *str = '?';
    }
}

}  // namespace

void DiskFSMacPart::UnpackDDR(const uint8_t* buf, DriverDescriptorRecord* pDDR)
{
    pDDR->sbSig = GetShortBE(buf + kDDRSigOffset);
    pDDR->sbBlkSize = GetShortBE(buf + kDDRBlkSizeOffset);
    pDDR->sbBlkCount = GetLongBE(buf + kDDRBlkCountOffset);
    pDDR->sbDevType = GetShortBE(buf + kDDRDevTypeOffset);
    pDDR->sbDevId = GetShortBE(buf + kDDRDevIdOffset);
    pDDR->sbData = GetLongBE(buf + kDDRDataOffset);
    pDDR->sbDrvrCount = GetShortBE(buf + kDDRDrvrCountOffset);
    pDDR->ddBlock = GetLongBE(buf + kDDRBlockOffset);
    pDDR->ddSize = GetShortBE(buf + kDDRSizeOffset);
    pDDR->ddType = GetShortBE(buf + kDDRTypeOffset);
}

void DiskFSMacPart::UnpackPartitionMap(const uint8_t* buf, PartitionMap* pMap)
{
    pMap->pmSig = GetShortBE(buf + kPMSigOffset);
    pMap->pmMapBlkCnt = GetLongBE(buf + kPMMapBlkCntOffset);
    pMap->pmPyPartStart = GetLongBE(buf + kPMPyPartStartOffset);
    pMap->pmPartBlkCnt = GetLongBE(buf + kPMPartBlkCntOffset);
    CopyField(pMap->pmPartName, buf + kPMPartNameOffset, sizeof(pMap->pmPartName));
    CopyField(pMap->pmParType, buf + kPMParTypeOffset, sizeof(pMap->pmParType));
    pMap->pmLgDataStart = GetLongBE(buf + kPMLgDataStartOffset);
    pMap->pmDataCnt = GetLongBE(buf + kPMDataCntOffset);
    pMap->pmPartStatus = GetLongBE(buf + kPMPartStatusOffset);
    pMap->pmLgBootStart = GetLongBE(buf + kPMLgBootStartOffset);
    pMap->pmBootSize = GetLongBE(buf + kPMBootSizeOffset);
    pMap->pmBootAddr = GetLongBE(buf + kPMBootAddrOffset);
    pMap->pmBootAddr2 = GetLongBE(buf + kPMBootAddr2Offset);
    pMap->pmBootEntry = GetLongBE(buf + kPMBootEntryOffset);
    pMap->pmBootEntry2 = GetLongBE(buf + kPMBootEntry2Offset);
    pMap->pmBootCksum = GetLongBE(buf + kPMBootCksumOffset);
    CopyField(pMap->pmProcessor, buf + kPMProcessorOffset, sizeof(pMap->pmProcessor));
}

void DiskFSMacPart::DumpDDR(const DriverDescriptorRecord* pDDR)
{
    LOGI(" MacPart driver descriptor record");
    LOGI("  sbSig=0x%04x sbBlkSize=%d sbBlkCount=%lu", pDDR->sbSig, pDDR->sbBlkSize,
         (unsigned long) pDDR->sbBlkCount);
    LOGI("  sbDevType=%d sbDevId=%d sbData=%lu sbDrvrCount=%d", pDDR->sbDevType, pDDR->sbDevId,
         (unsigned long) pDDR->sbData, pDDR->sbDrvrCount);
    LOGI("  (first driver) ddBlock=%lu ddSize=%d ddType=%d", (unsigned long) pDDR->ddBlock, pDDR->ddSize,
         pDDR->ddType);
}

void DiskFSMacPart::DumpPartitionMap(long block, const PartitionMap* pMap)
{
    LOGI(" MacPart partition map: block=%ld", block);
    LOGI("  pmSig=0x%04x pmMapBlkCnt=%lu pmPyPartStart=%lu pmPartBlkCnt=%lu", pMap->pmSig,
         (unsigned long) pMap->pmMapBlkCnt, (unsigned long) pMap->pmPyPartStart,
         (unsigned long) pMap->pmPartBlkCnt);
    LOGI("  pmPartName='%s' pmParType='%s'", pMap->pmPartName, pMap->pmParType);
    LOGI("  pmLgDataStart=%lu pmDataCnt=%lu pmPartStatus=%lu", (unsigned long) pMap->pmLgDataStart,
         (unsigned long) pMap->pmDataCnt, (unsigned long) pMap->pmPartStatus);
    LOGI("  pmLgBootStart=%lu pmBootSize=%lu pmBootAddr=%lu pmBootAddr2=%lu",
         (unsigned long) pMap->pmLgBootStart, (unsigned long) pMap->pmBootSize,
         (unsigned long) pMap->pmBootAddr, (unsigned long) pMap->pmBootAddr2);
    LOGI("  pmBootEntry=%lu pmBootEntry2=%lu pmBootCksum=%lu pmProcessor='%s'",
         (unsigned long) pMap->pmBootEntry, (unsigned long) pMap->pmBootEntry2,
         (unsigned long) pMap->pmBootCksum, pMap->pmProcessor);
}

/* ---------------------------------------------------------------------------------------------- */
/* Recognition */

DIError DiskFSMacPart::TestFS(DiskImg* pImg, DiskImg::SectorOrder* pOrder, DiskImg::FSFormat* pFormat,
                              FSLeniency /*leniency*/)
{
    DIError dierr = [pImg]() -> DIError {
        // A partition of another image never holds a partition map of its own.
        if (!pImg->GetHasBlocks() || pImg->GetNumBlocks() < kMinBlocks || pImg->GetParentImg() != nullptr)
            return kDIErrFilesystemNotFound;

        uint8_t blkBuf[kBlkSize];
        DIError err = pImg->ReadBlockSwapped(0, blkBuf, DiskImg::kSectorOrderProDOS, DiskImg::kSectorOrderProDOS);
        if (err != kDIErrNone)
            return err;
        DriverDescriptorRecord ddr;
        UnpackDDR(blkBuf, &ddr);
        if (ddr.sbSig != kDDRSignature)
            return kDIErrFilesystemNotFound;
        if (ddr.sbBlkSize != kBlkSize) {
            if (ddr.sbBlkSize == 0 && ddr.sbBlkCount == 0) {
                LOGI(" MacPart NOTE: found zeroed-out DDR, continuing anyway");
            } else {
                LOGI(" MacPart found 'ER' signature but blkSize=%d blkCount=%lu", ddr.sbBlkSize,
                     (unsigned long) ddr.sbBlkCount);
                return kDIErrFilesystemNotFound;
            }
        } else if (ddr.sbBlkCount == 0) {
            LOGI(" MacPart NOTE: found partially-zeroed-out DDR, continuing");
        }

        err = pImg->ReadBlockSwapped(kFirstMapBlock, blkBuf, DiskImg::kSectorOrderProDOS,
                                     DiskImg::kSectorOrderProDOS);
        if (err != kDIErrNone)
            return err;
        PartitionMap map;
        UnpackPartitionMap(blkBuf, &map);
        if (map.pmSig != kPartitionSignature) {
            LOGI(" MacPart partition signature not found in first part block");
            return kDIErrFilesystemNotFound;
        }
        if (map.pmMapBlkCnt < 1 || map.pmMapBlkCnt > kMaxPartitions) {
            LOGI(" MacPart unreasonable pmMapBlkCnt value %lu", (unsigned long) map.pmMapBlkCnt);
            return kDIErrFilesystemNotFound;
        }
        return kDIErrNone;
    }();

    if (dierr == kDIErrNone) {
        *pOrder = DiskImg::kSectorOrderProDOS;
        *pFormat = DiskImg::kFormatMacPart;
    } else if (dierr == kDIErrFilesystemNotFound) {
        LOGI("  FS didn't find valid MacPart");
    }
    return dierr;
}

/* ---------------------------------------------------------------------------------------------- */
/* Sub-volumes */

DIError DiskFSMacPart::Initialize(DiskImg* pImg, InitMode /*initMode*/)
{
    SetDiskImg(pImg);
    LOGI("MacPart initializing (scanForSub=%d)", fScanMode);

    if (fScanMode != kSubVolScanOff) {
        DIError dierr = FindSubVolumes();
        if (dierr != kDIErrNone)
            return dierr;
    }
    SetVolumeUsageMap();
    return kDIErrNone;
}

DIError DiskFSMacPart::FindSubVolumes()
{
    uint8_t blkBuf[kBlkSize];
    DIError dierr = fpImg->ReadBlock(kFirstMapBlock, blkBuf);
    if (dierr != kDIErrNone)
        return dierr;
    PartitionMap map;
    UnpackPartitionMap(blkBuf, &map);

    // The first entry's count decides the length of the whole walk.
    const uint32_t numEntries = map.pmMapBlkCnt;
    if (numEntries < 1 || numEntries > kMaxPartitions) {
        LOGI(" MacPart unreasonable pmMapBlkCnt value %lu", (unsigned long) numEntries);
        return kDIErrBadPartition;
    }

    const long totalBlocks = fpImg->GetNumBlocks();
    std::vector<std::pair<long, long>> openedRanges;    // [start, end) of every partition listed
    for (uint32_t i = 0; i < numEntries; i++) {
        const long block = kFirstMapBlock + (long) i;
        if (i != 0) {
            dierr = fpImg->ReadBlock(block, blkBuf);
            if (dierr != kDIErrNone)
                return dierr;
            UnpackPartitionMap(blkBuf, &map);
        }
        DumpPartitionMap(block, &map);
        MakePrintable(map.pmPartName);
        MakePrintable(map.pmParType);

        const long start = (long) map.pmPyPartStart;
        const long count = (long) map.pmPartBlkCnt;
        const char* reason = nullptr;
        if (start >= totalBlocks)
            reason = "it starts past the end of the disk";
        else if (count == 0)
            reason = "it holds no blocks";
        else if (start < 1)    // block 0 starts the map: such a partition would hold the disk again
            reason = "it contains the partition map";
        else {
            const long end = std::min(start + count, totalBlocks);
            for (const auto& range : openedRanges) {
                if (start < range.second && range.first < end) {
                    reason = "it overlaps another partition";
                    break;
                }
            }
        }
        if (reason != nullptr) {
            LOGI(" MacPart skipping partition %u (%ld +%ld): %s", i, start, count, reason);
            fpImg->AddNote(DiskImg::kNoteWarning, "Partition %u '%s' (%s) skipped as a %s: %s.", i + 1,
                           map.pmPartName, map.pmParType, DIStrError(kDIErrBadPartition), reason);
            continue;
        }

        dierr = OpenSubVolume(&map);
        if (dierr == kDIErrCancelled)
            return dierr;
        if (dierr != kDIErrNone) {
            LOGI(" MacPart failed opening sub-volume %u", i);
            DiskImg* pNewImg = nullptr;
            DiskFS* pNewFS = nullptr;
            dierr = CreatePlaceholder(start, count, map.pmPartName, map.pmParType, &pNewImg, &pNewFS);
            if (dierr == kDIErrCancelled || dierr == kDIErrMalloc)
                return dierr;
            if (dierr != kDIErrNone) {
                // Even the placeholder could not be read; the other partitions still open.
                LOGI("  MacPart unable to create placeholder (err=%d)", dierr);
                fpImg->AddNote(DiskImg::kNoteWarning, "Partition %u '%s' (%s) could not be opened: %s.", i + 1,
                               map.pmPartName, map.pmParType, DIStrError(dierr));
                continue;
            }
            AddSubVolumeToList(pNewImg, pNewFS);
        }
        openedRanges.emplace_back(start, std::min(start + count, totalBlocks));
    }
    return kDIErrNone;
}

DIError DiskFSMacPart::OpenSubVolume(const PartitionMap* pMap)
{
    const long startBlock = (long) pMap->pmPyPartStart;
    long numBlocks = (long) pMap->pmPartBlkCnt;
    const long totalBlocks = fpImg->GetNumBlocks();
    LOGI("Adding '%s' (%s) %ld +%ld", pMap->pmPartName, pMap->pmParType, startBlock, numBlocks);

    if (startBlock >= totalBlocks || numBlocks <= 0) {
        LOGI("MacPart start block out of range (%ld vs %ld)", startBlock, totalBlocks);
        return kDIErrBadPartition;
    }
    if (startBlock + numBlocks > totalBlocks) {
        LOGI("MacPart partition too large (%ld vs %ld avail)", numBlocks, totalBlocks - startBlock);
        fpImg->AddNote(DiskImg::kNoteInfo, "Reduced partition '%s' (%s) from %ld blocks to %ld.\n",
                       pMap->pmPartName, pMap->pmParType, numBlocks, totalBlocks - startBlock);
        numBlocks = totalBlocks - startBlock;
    }

    auto pNewImg = std::make_unique<DiskImg>();
    DIError dierr = pNewImg->OpenImage(fpImg, startBlock, numBlocks);
    if (dierr != kDIErrNone) {
        LOGI(" MacPartSub: OpenImage(%ld,%ld) failed (err=%d)", startBlock, numBlocks, dierr);
        return dierr;
    }
    dierr = pNewImg->AnalyzeImage();
    if (dierr != kDIErrNone) {
        LOGI(" MacPartSub: analysis failed (err=%d)", dierr);
        return dierr;
    }

    std::unique_ptr<DiskFS> pNewFS;
    if (pNewImg->GetFSFormat() != DiskImg::kFormatUnknown &&
        pNewImg->GetSectorOrder() != DiskImg::kSectorOrderUnknown) {
        LOGI(" MacPartSub (%ld,%ld) analyze succeeded!", startBlock, numBlocks);
        pNewFS.reset(pNewImg->OpenAppropriateDiskFS(true));
        if (pNewFS == nullptr) {
            LOGI(" MacPartSub: OpenAppropriateDiskFS failed");
            return kDIErrUnsupportedFSFmt;
        }
    } else {
        LOGI(" MacPartSub (%ld,%ld): unable to identify filesystem", startBlock, numBlocks);
        auto pUnknown = std::make_unique<DiskFSUnknown>();
        pUnknown->SetVolumeInfo(pMap->pmParType);
        pNewImg->AddNote(DiskImg::kNoteInfo, "Partition name='%s' type='%s'.", pMap->pmPartName,
                         pMap->pmParType);
        pNewFS = std::move(pUnknown);
    }

    pNewFS->SetSubVolumeScanMode(kSubVolScanFull);
    const InitMode mode = fScanMode == kSubVolScanHeadersOnly ? kInitModeHeaderOnly : kInitModeFull;
    dierr = pNewFS->Initialize(pNewImg.get(), mode);
    if (dierr != kDIErrNone) {
        LOGI(" MacPartSub: error %d reading list of files from disk", dierr);
        return dierr;     // the volume goes first, then its image
    }
    AddSubVolumeToList(pNewImg.release(), pNewFS.release());
    return kDIErrNone;
}

}  // namespace DiskImgLib
