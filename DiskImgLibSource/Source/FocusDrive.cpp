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
#include <utility>
#include <vector>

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
    // A partition that starts inside the map would hold the disk again.
    std::vector<std::pair<long, long>> listedRanges;    // [start, end) of every partition listed
    for (int i = 0; i < partCount; i++) {
        MakePrintable(pMap->entry[i].name);
        DIError dierr = AddPartition(i, (long) pMap->entry[i].startBlock, (long) pMap->entry[i].blockCount,
                                     pMap->entry[i].name, nullptr, kMapBlocks, &listedRanges);
        if (dierr != kDIErrNone)
            return dierr;
    }
    return kDIErrNone;
}

}  // namespace DiskImgLib
