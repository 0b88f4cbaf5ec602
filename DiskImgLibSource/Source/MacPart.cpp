/*
 * MacPart.cpp: Apple partition maps. Recognition reads block 0 (driver descriptor record) and
 * block 1 (first map entry); initialisation opens every map entry as a sub-volume.
 *
 * A map entry whose blocks cannot hold a volume (it starts past the end of the disk, holds no blocks,
 * or overlaps a partition already opened) is skipped with a warning note; the other entries still open.
 */
#include "DiskImgDetail.h"

#include <cstring>
#include <utility>
#include <vector>

namespace DiskImgLib {

namespace {

/* Driver descriptor record offsets. */
constexpr int kDDRSigOffset = 0;
// The descriptor is read as big-endian 2-byte and 4-byte fields at these fixed offsets; the gaps
// between offsets give the widths, such as 2 bytes for the size at 2 and 4 bytes for the count at
// 4. Offsets 20 to 27 cover the first driver's entry alone.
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
// Bytes 2 and 3, between the signature and this count, are not unpacked.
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

// The map follows directly after the descriptor in block 0, so entry i sits in block 1 + i.
constexpr int kFirstMapBlock = 1;

/* Copies a fixed-size text field, always NUL-terminated (the last byte is given up for it). */
void CopyField(char* dst, const uint8_t* src, size_t size)
{
    // All size bytes are copied before the last is overwritten, so a name that fills its field
    // loses its final character. The size must be at least 1, and the source must hold that many
    // bytes.
    memcpy(dst, src, size);
    dst[size - 1] = '\0';
}

/* Control characters from the disk are not passed on to notes and volume names. */
void MakePrintable(char* str)
{
    // The walk stops at the first NUL, so the string must already be terminated, as CopyField
    // leaves it.
    for (; *str != '\0'; str++) {
        // Where plain char is signed, a byte such as 0x8e would be negative and pass the test for
        // values below 0x20; as unsigned it stays 142 and is kept.
        const unsigned char ch = (unsigned char) *str;
        if (ch < 0x20 || ch == 0x7f)
            *str = '?';
    }
}

}  // namespace

// Each field is assembled from its bytes rather than by overlaying a struct, so host byte order
// and struct padding do not matter. Nothing is judged here: TestFS checks the values, and buf must
// hold at least 28 bytes.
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

// TestFS uses this for the first entry and FindSubVolumes for each entry in turn. The signature
// and the count are stored as found, so callers must check them before relying on the rest.
void DiskFSMacPart::UnpackPartitionMap(const uint8_t* buf, PartitionMap* pMap)
{
    pMap->pmSig = GetShortBE(buf + kPMSigOffset);
    pMap->pmMapBlkCnt = GetLongBE(buf + kPMMapBlkCntOffset);
    pMap->pmPyPartStart = GetLongBE(buf + kPMPyPartStartOffset);
    pMap->pmPartBlkCnt = GetLongBE(buf + kPMPartBlkCntOffset);
    // The size of the destination array decides how many bytes are taken. The name starts at 16
    // and the type at 48, so an array longer than 32 bytes would run into the next field.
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
    // The casts make the arguments match %lu exactly, since a variadic call does not convert them
    // to the type the format expects.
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
    // The checks sit in a lambda so that each early return still reaches the common tail below,
    // which sets the outputs or logs the refusal.
    DIError dierr = [pImg]() -> DIError {
        // A partition of another image never holds a partition map of its own.
        if (!pImg->GetHasBlocks() || pImg->GetNumBlocks() < kMinBlocks || pImg->GetParentImg() != nullptr)
            return kDIErrFilesystemNotFound;

        uint8_t blkBuf[kBlkSize];
        // A read error is handed back as it is rather than as "not found", so a caller can tell a
        // failing image from one of another format.
        DIError err = pImg->ReadBlockSwapped(0, blkBuf, DiskImg::kSectorOrderProDOS, DiskImg::kSectorOrderProDOS);
        if (err != kDIErrNone)
            return err;
        DriverDescriptorRecord ddr;
        UnpackDDR(blkBuf, &ddr);
        if (ddr.sbSig != kDDRSignature)
            return kDIErrFilesystemNotFound;
        if (ddr.sbBlkSize != kBlkSize) {
            // A wrong block size is forgiven when the count is zero as well. Size 0 with count 0
            // goes on to the map check, but size 0 with count 1600 is refused.
            if (ddr.sbBlkSize == 0 && ddr.sbBlkCount == 0) {
                LOGI(" MacPart NOTE: found zeroed-out DDR, continuing anyway");
            } else {
                LOGI(" MacPart found 'ER' signature but blkSize=%d blkCount=%lu", ddr.sbBlkSize,
                     (unsigned long) ddr.sbBlkCount);
                return kDIErrFilesystemNotFound;
            }
        } else if (ddr.sbBlkCount == 0) {
            // A zero count with the right block size does no harm, because the partition walk
            // takes its length from the map and does not use this field.
            LOGI(" MacPart NOTE: found partially-zeroed-out DDR, continuing");
        }

        // The buffer can be reused because the descriptor has already been unpacked into its own
        // struct.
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
        // FindSubVolumes reads one block per counted entry, so this bound also limits that walk. A
        // count of 0 is refused too, since even the first entry should be counted.
        if (map.pmMapBlkCnt < 1 || map.pmMapBlkCnt > kMaxPartitions) {
            LOGI(" MacPart unreasonable pmMapBlkCnt value %lu", (unsigned long) map.pmMapBlkCnt);
            return kDIErrFilesystemNotFound;
        }
        return kDIErrNone;
    }();

    // The caller's order and format are written on success alone; after a failure they keep the
    // values they had.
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

DIError DiskFSMacPart::FindSubVolumes()
{
    uint8_t blkBuf[kBlkSize];
    // By now the image reads blocks in its own order, so the plain ReadBlock serves where TestFS
    // had to name the order.
    DIError dierr = fpImg->ReadBlock(kFirstMapBlock, blkBuf);
    if (dierr != kDIErrNone)
        return dierr;
    PartitionMap map;
    UnpackPartitionMap(blkBuf, &map);

    // The first entry's count decides the length of the whole walk.
    const uint32_t numEntries = map.pmMapBlkCnt;
    // The count comes from a fresh read, so it is bounded again before it controls the loop. Here
    // a bad value is an error in the partition map rather than a format that was not recognised.
    if (numEntries < 1 || numEntries > kMaxPartitions) {
        LOGI(" MacPart unreasonable pmMapBlkCnt value %lu", (unsigned long) numEntries);
        return kDIErrBadPartition;
    }

    // One list is shared by all AddPartition calls so that a later entry can be compared with
    // earlier ones. Ends are exclusive: 100 blocks from 64 give [64, 164), and a partition
    // starting at 164 does not overlap it.
    std::vector<std::pair<long, long>> listedRanges;    // [start, end) of every partition listed
    for (uint32_t i = 0; i < numEntries; i++) {
        const long block = kFirstMapBlock + (long) i;
        // Entry 0 is already unpacked from the read above. With a count of 3 the loop therefore
        // reads just blocks 2 and 3.
        if (i != 0) {
            dierr = fpImg->ReadBlock(block, blkBuf);
            if (dierr != kDIErrNone)
                return dierr;
            UnpackPartitionMap(blkBuf, &map);
        }
        DumpPartitionMap(block, &map);
        // The names are cleaned in place before AddPartition gets them, because that call is where
        // they leave this method.
        MakePrintable(map.pmPartName);
        MakePrintable(map.pmParType);

        // Block 0 starts the map: a partition from there would hold the disk again.
        dierr = AddPartition((int) i, (long) map.pmPyPartStart, (long) map.pmPartBlkCnt, map.pmPartName,
                             map.pmParType, 1, &listedRanges);
        // An error stops the walk at once, and partitions added by earlier rounds are not undone
        // here.
        if (dierr != kDIErrNone)
            return dierr;
    }
    return kDIErrNone;
}

}  // namespace DiskImgLib
