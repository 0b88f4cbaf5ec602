/*
 * FocusDrive.cpp: FocusDrive partition tables. Recognition reads the signature and the partition
 * count in block 0; initialisation reads the three map blocks and opens the partitions in order.
 *
 * A partition whose blocks cannot hold a volume (it starts past the end of the disk, holds no blocks,
 * or overlaps a partition already listed) is skipped with a warning note; the others still open.
 */
#include "DiskImgDetail.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace DiskImgLib {

namespace {

constexpr int kPartCountOffset = 15;
constexpr int kEntryOffset = 32;       // block 0: 16 bytes per entry from here
constexpr int kEntryLen = 16;
constexpr int kNameOffset = 32;        // blocks 1 and 2: 32 bytes per name from here
constexpr int kNameAreaStart = DiskFSFocusDrive::kBlkSize;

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

void DiskFSFocusDrive::UnpackPartitionMap(const uint8_t* buf, PartitionMap* pMap)
{
    pMap->partCount = buf[kPartCountOffset];
    for (int i = 0; i < kMaxPartitions; i++) {
        const uint8_t* ent = buf + kEntryOffset + i * kEntryLen;
        pMap->entry[i].startBlock = GetLongLE(ent);
        pMap->entry[i].blockCount = GetLongLE(ent + 4);
        pMap->entry[i].unknown1 = GetLongLE(ent + 8);
        pMap->entry[i].unknown2 = GetLongLE(ent + 12);
        memcpy(pMap->entry[i].name, buf + kNameAreaStart + kNameOffset + i * kPartNameLen, kPartNameLen);
        pMap->entry[i].name[kPartNameLen] = '\0';
    }
}

void DiskFSFocusDrive::DumpPartitionMap(const PartitionMap* pMap)
{
    LOGI(" FocusDrive partition map (%d partitions):", pMap->partCount);
    for (int i = 0; i < pMap->partCount && i < kMaxPartitions; i++) {
        LOGI("  %2d: %8d %8d '%s'", i, (int) pMap->entry[i].startBlock, (int) pMap->entry[i].blockCount,
             pMap->entry[i].name);
    }
}

/* ---------------------------------------------------------------------------------------------- */
/* Recognition */

DIError DiskFSFocusDrive::TestFS(DiskImg* pImg, DiskImg::SectorOrder* pOrder, DiskImg::FSFormat* pFormat,
                                 FSLeniency /*leniency*/)
{
    DIError dierr = [pImg]() -> DIError {
        if (!pImg->GetHasBlocks() || pImg->GetNumBlocks() < kMinBlocks || pImg->GetParentImg() != nullptr)
            return kDIErrFilesystemNotFound;

        uint8_t blkBuf[kBlkSize];
        DIError err = pImg->ReadBlockSwapped(0, blkBuf, DiskImg::kSectorOrderProDOS, DiskImg::kSectorOrderProDOS);
        if (err != kDIErrNone)
            return err;
        if (memcmp(blkBuf, kSignature, kSignatureLen) != 0) {
            LOGI(" FocusDrive partition signature not found in first part block");
            return kDIErrFilesystemNotFound;
        }
        const int partCount = blkBuf[kPartCountOffset];
        if (partCount < 1 || partCount > kMaxPartitions) {
            LOGI(" FocusDrive partition count looks bad (%d)", partCount);
            return kDIErrFilesystemNotFound;
        }
        LOGI(" Looks like FocusDrive with %d partitions", partCount);
        return kDIErrNone;
    }();

    if (dierr == kDIErrNone) {
        *pOrder = DiskImg::kSectorOrderProDOS;
        *pFormat = DiskImg::kFormatFocusDrive;
    } else if (dierr == kDIErrFilesystemNotFound) {
        LOGI("  FS didn't find valid FocusDrive");
    }
    return dierr;
}

/* ---------------------------------------------------------------------------------------------- */
/* Sub-volumes */

DIError DiskFSFocusDrive::Initialize(DiskImg* pImg, InitMode /*initMode*/)
{
    SetDiskImg(pImg);
    LOGI("FocusDrive initializing (scanForSub=%d)", fScanMode);

    if (fScanMode != kSubVolScanOff) {
        DIError dierr = FindSubVolumes();
        if (dierr != kDIErrNone)
            return dierr;
    }
    SetVolumeUsageMap();
    return kDIErrNone;
}

DIError DiskFSFocusDrive::FindSubVolumes()
{
    uint8_t buf[kBlkSize * kMapBlocks];
    for (int block = 0; block < kMapBlocks; block++) {
        DIError dierr = fpImg->ReadBlock(block, buf + block * kBlkSize);
        if (dierr != kDIErrNone)
            return dierr;
    }
    auto pMap = std::make_unique<PartitionMap>();
    UnpackPartitionMap(buf, pMap.get());
    DumpPartitionMap(pMap.get());

    // The count was checked by the test, but the container may have been forced onto this image.
    const int partCount = std::min<int>(pMap->partCount, kMaxPartitions);
    fListedRanges.clear();
    for (int i = 0; i < partCount; i++) {
        MakePrintable(pMap->entry[i].name);
        DIError dierr = OpenVol(i, (long) pMap->entry[i].startBlock, (long) pMap->entry[i].blockCount,
                                pMap->entry[i].name);
        if (dierr != kDIErrNone)
            return dierr;
    }
    fListedRanges.clear();
    return kDIErrNone;
}

DIError DiskFSFocusDrive::OpenVol(int idx, long startBlock, long numBlocks, const char* name)
{
    const long totalBlocks = fpImg->GetNumBlocks();
    const char* reason = nullptr;
    if (startBlock >= totalBlocks)
        reason = "it starts past the end of the disk";
    else if (numBlocks == 0)
        reason = "it holds no blocks";
    else if (startBlock < kMapBlocks)    // the map: such a partition would hold the disk again
        reason = "it contains the partition map";
    else {
        const long end = std::min(startBlock + numBlocks, totalBlocks);
        for (const auto& range : fListedRanges) {
            if (startBlock < range.second && range.first < end) {
                reason = "it overlaps another partition";
                break;
            }
        }
    }
    if (reason != nullptr) {
        LOGI(" FocusDrive skipping partition %d (%ld +%ld): %s", idx, startBlock, numBlocks, reason);
        fpImg->AddNote(DiskImg::kNoteWarning, "Partition %d '%s' skipped as a %s: %s.", idx + 1, name,
                       DIStrError(kDIErrBadPartition), reason);
        return kDIErrNone;
    }

    DIError dierr = OpenSubVolume(startBlock, numBlocks, name);
    if (dierr == kDIErrCancelled)
        return dierr;
    if (dierr != kDIErrNone) {
        LOGI(" FocusDrive failed opening sub-volume %d", idx);
        DiskImg* pNewImg = nullptr;
        DiskFS* pNewFS = nullptr;
        dierr = CreatePlaceholder(startBlock, numBlocks, name, nullptr, &pNewImg, &pNewFS);
        if (dierr == kDIErrCancelled || dierr == kDIErrMalloc)
            return dierr;
        if (dierr != kDIErrNone) {
            // Even the placeholder could not be read; the other partitions still open.
            LOGI("  FocusDrive unable to create placeholder (err=%d)", dierr);
            fpImg->AddNote(DiskImg::kNoteWarning, "Partition %d '%s' could not be opened: %s.", idx + 1, name,
                           DIStrError(dierr));
            return kDIErrNone;
        }
        AddSubVolumeToList(pNewImg, pNewFS);
    }
    fListedRanges.emplace_back(startBlock, std::min(startBlock + numBlocks, totalBlocks));
    return kDIErrNone;
}

DIError DiskFSFocusDrive::OpenSubVolume(long startBlock, long numBlocks, const char* name)
{
    const long totalBlocks = fpImg->GetNumBlocks();
    LOGI("Adding %ld +%ld", startBlock, numBlocks);

    if (startBlock >= totalBlocks || numBlocks <= 0) {
        LOGI("FocusDrive start block out of range (%ld vs %ld)", startBlock, totalBlocks);
        return kDIErrBadPartition;
    }
    if (startBlock + numBlocks > totalBlocks) {
        LOGI("FocusDrive partition too large (%ld vs %ld avail)", numBlocks, totalBlocks - startBlock);
        fpImg->AddNote(DiskImg::kNoteInfo, "Reduced partition from %ld blocks to %ld.\n", numBlocks,
                       totalBlocks - startBlock);
        numBlocks = totalBlocks - startBlock;
    }

    auto pNewImg = std::make_unique<DiskImg>();
    DIError dierr = pNewImg->OpenImage(fpImg, startBlock, numBlocks);
    if (dierr != kDIErrNone) {
        LOGI(" FocusDriveSub: OpenImage(%ld,%ld) failed (err=%d)", startBlock, numBlocks, dierr);
        return dierr;
    }
    dierr = pNewImg->AnalyzeImage();
    if (dierr != kDIErrNone) {
        LOGI(" FocusDriveSub: analysis failed (err=%d)", dierr);
        return dierr;
    }

    std::unique_ptr<DiskFS> pNewFS;
    if (pNewImg->GetFSFormat() != DiskImg::kFormatUnknown &&
        pNewImg->GetSectorOrder() != DiskImg::kSectorOrderUnknown) {
        LOGI(" FocusDriveSub (%ld,%ld) analyze succeeded!", startBlock, numBlocks);
        pNewFS.reset(pNewImg->OpenAppropriateDiskFS(true));
        if (pNewFS == nullptr) {
            LOGI(" FocusDriveSub: OpenAppropriateDiskFS failed");
            return kDIErrUnsupportedFSFmt;
        }
    } else {
        LOGI(" FocusDriveSub (%ld,%ld): unable to identify filesystem", startBlock, numBlocks);
        pNewFS = std::make_unique<DiskFSUnknown>();
    }
    pNewImg->AddNote(DiskImg::kNoteInfo, "Partition name='%s'.", name);

    pNewFS->SetSubVolumeScanMode(kSubVolScanFull);
    const InitMode mode = fScanMode == kSubVolScanHeadersOnly ? kInitModeHeaderOnly : kInitModeFull;
    dierr = pNewFS->Initialize(pNewImg.get(), mode);
    if (dierr != kDIErrNone) {
        LOGI(" FocusDriveSub: error %d reading list of files from disk", dierr);
        return dierr;
    }
    AddSubVolumeToList(pNewImg.release(), pNewFS.release());
    return kDIErrNone;
}

}  // namespace DiskImgLib
