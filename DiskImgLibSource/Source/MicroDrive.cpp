/*
 * MicroDrive.cpp: MicroDrive partition tables. Recognition reads the signature and the two counts
 * in block 0; initialisation opens the partitions of the first table, then those of the second.
 *
 * A partition whose blocks cannot hold a volume (it starts past the end of the disk, holds no blocks,
 * or overlaps a partition already listed) is skipped with a warning note; the others still open.
 */
#include "DiskImgDetail.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace DiskImgLib {

namespace {

constexpr int kMagicOffset = 0;
constexpr int kCylsOffset = 2;
constexpr int kRes1Offset = 4;
constexpr int kHeadsOffset = 6;
constexpr int kSectsOffset = 8;
constexpr int kRes2Offset = 10;
constexpr int kNumPart1Offset = 12;
constexpr int kNumPart2Offset = 13;
constexpr int kRomVersionOffset = 24;
constexpr int kStart1Offset = 32;
constexpr int kLength1Offset = 64;
constexpr int kStart2Offset = 128;
constexpr int kLength2Offset = 160;
constexpr uint32_t kLengthMask = 0x00ffffff;     // the top byte of a length is not part of it

}  // namespace

void DiskFSMicroDrive::UnpackPartitionMap(const uint8_t* buf, PartitionMap* pMap)
{
    pMap->magic = GetShortLE(buf + kMagicOffset);
    pMap->cyls = GetShortLE(buf + kCylsOffset);
    pMap->res1 = GetShortLE(buf + kRes1Offset);
    pMap->heads = GetShortLE(buf + kHeadsOffset);
    pMap->sects = GetShortLE(buf + kSectsOffset);
    pMap->res2 = GetShortLE(buf + kRes2Offset);
    pMap->numPart1 = buf[kNumPart1Offset];
    pMap->numPart2 = buf[kNumPart2Offset];
    pMap->romVersion = GetShortLE(buf + kRomVersionOffset);
    for (int i = 0; i < kMaxNumParts; i++) {
        pMap->partitionStart1[i] = GetLongLE(buf + kStart1Offset + i * 4);
        pMap->partitionLength1[i] = GetLongLE(buf + kLength1Offset + i * 4) & kLengthMask;
        pMap->partitionStart2[i] = GetLongLE(buf + kStart2Offset + i * 4);
        pMap->partitionLength2[i] = GetLongLE(buf + kLength2Offset + i * 4) & kLengthMask;
    }
}

void DiskFSMicroDrive::DumpPartitionMap(const PartitionMap* pMap)
{
    LOGI(" MicroDrive partition map:");
    LOGI("    cyls=%d res1=%d heads=%d sects=%d", pMap->cyls, pMap->res1, pMap->heads, pMap->sects);
    LOGI("    res2=%d numPart1=%d numPart2=%d", pMap->res2, pMap->numPart1, pMap->numPart2);
    LOGI("    romVersion=ROM%02d", pMap->romVersion);
    for (int i = 0; i < pMap->numPart1 && i < kMaxNumParts; i++) {
        LOGI("    %2d: startLBA=%8lu length=%lu", i, (unsigned long) pMap->partitionStart1[i],
             (unsigned long) pMap->partitionLength1[i]);
    }
    for (int i = 0; i < pMap->numPart2 && i < kMaxNumParts; i++) {
        LOGI("    %2d: startLBA=%8lu length=%lu", i + kMaxNumParts, (unsigned long) pMap->partitionStart2[i],
             (unsigned long) pMap->partitionLength2[i]);
    }
}

/* ---------------------------------------------------------------------------------------------- */
/* Recognition */

DIError DiskFSMicroDrive::TestFS(DiskImg* pImg, DiskImg::SectorOrder* pOrder, DiskImg::FSFormat* pFormat,
                                 FSLeniency /*leniency*/)
{
    DIError dierr = [pImg]() -> DIError {
        if (!pImg->GetHasBlocks() || pImg->GetNumBlocks() < kMinBlocks || pImg->GetParentImg() != nullptr)
            return kDIErrFilesystemNotFound;

        uint8_t blkBuf[kBlkSize];
        DIError err = pImg->ReadBlockSwapped(0, blkBuf, DiskImg::kSectorOrderProDOS, DiskImg::kSectorOrderProDOS);
        if (err != kDIErrNone)
            return err;
        if (GetShortLE(blkBuf + kMagicOffset) != kPartitionSignature) {
            LOGI(" MicroDrive partition signature not found in first part block");
            return kDIErrFilesystemNotFound;
        }
        const int numPart1 = blkBuf[kNumPart1Offset];
        const int numPart2 = blkBuf[kNumPart2Offset];
        if (numPart1 < 1 || numPart1 > kMaxNumParts || numPart2 > kMaxNumParts) {
            LOGI(" MicroDrive unreasonable partCount values %d/%d", numPart1, numPart2);
            return kDIErrFilesystemNotFound;
        }
        LOGI(" MicroDrive partition map count = %d/%d", numPart1, numPart2);
        return kDIErrNone;
    }();

    if (dierr == kDIErrNone) {
        *pOrder = DiskImg::kSectorOrderProDOS;
        *pFormat = DiskImg::kFormatMicroDrive;
    } else if (dierr == kDIErrFilesystemNotFound) {
        LOGI("  FS didn't find valid MicroDrive");
    }
    return dierr;
}

/* ---------------------------------------------------------------------------------------------- */
/* Sub-volumes */

DIError DiskFSMicroDrive::FindSubVolumes()
{
    uint8_t blkBuf[kBlkSize];
    DIError dierr = fpImg->ReadBlock(0, blkBuf);
    if (dierr != kDIErrNone)
        return dierr;
    PartitionMap map;
    UnpackPartitionMap(blkBuf, &map);
    DumpPartitionMap(&map);

    // The counts were checked by the test, but the container may have been forced onto this image.
    const int numPart1 = std::min<int>(map.numPart1, kMaxNumParts);
    const int numPart2 = std::min<int>(map.numPart2, kMaxNumParts);
    // Block 0 is the map: a partition from there would hold the disk again.
    std::vector<std::pair<long, long>> listedRanges;    // [start, end) of every partition listed
    for (int i = 0; i < numPart1; i++) {
        dierr = AddPartition(i, (long) map.partitionStart1[i], (long) map.partitionLength1[i], nullptr, nullptr, 1,
                             &listedRanges);
        if (dierr != kDIErrNone)
            return dierr;
    }
    for (int i = 0; i < numPart2; i++) {
        dierr = AddPartition(i + kMaxNumParts, (long) map.partitionStart2[i], (long) map.partitionLength2[i],
                             nullptr, nullptr, 1, &listedRanges);
        if (dierr != kDIErrNone)
            return dierr;
    }
    return kDIErrNone;
}

}  // namespace DiskImgLib
