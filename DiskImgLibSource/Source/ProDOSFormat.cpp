/*
 * ProDOSFormat.cpp: laying down an empty ProDOS volume: boot blocks, a four-block volume directory
 * and the volume bitmap. Other blocks are left as they are.
 */
#include "DiskImgDetail.h"

#include <cstring>

namespace DiskImgLib {

namespace {

constexpr int kBlkSize = DiskFSProDOS::kBlkSize;
constexpr int kVolDirBlocks = 4;          // blocks 2 to 5
constexpr int kFormatBitmapStart = 6;


}  // namespace

const uint8_t DiskFSProDOS::gFloppyBlock0[kBlkSize] = { 0x01, 0x38, 0xb0, 0xfe };
const uint8_t DiskFSProDOS::gHDBlock0[kBlkSize] = { 0x01, 0x38, 0xb0, 0xfe };

DIError DiskFSProDOS::Format(DiskImg* pImg, const char* volName)
{
    if (volName == nullptr || !IsValidVolumeName(volName))
        return kDIErrInvalidArg;
    assert(fpImg == nullptr);
    SetDiskImg(pImg);
    LOGI(" ProDOS formatting disk image");

    DIError dierr = [&]() -> DIError {
        DIError err = fpImg->OverrideFormat(fpImg->GetPhysicalFormat(), DiskImg::kFormatGenericProDOSOrd,
                                            fpImg->GetSectorOrder());
        if (err != kDIErrNone)
            return err;

        long totalBlocks = fpImg->GetNumBlocks();
        if (totalBlocks > 65536 || totalBlocks < kFormatBitmapStart + 1) {
            LOGI(" ProDOS: rejecting format req blocks=%ld", totalBlocks);
            assert(totalBlocks <= 65536);
            return kDIErrInvalidArg;
        }
        if (totalBlocks == 65536) {
            LOGI(" ProDOS: trimming FS size from 65536 to 65535");
            totalBlocks = 65535;
        }

        LOGI(" ProDOS  (not zeroing blocks)");
        err = WriteBootBlocks();
        if (err != kDIErrNone)
            return err;

        uint8_t blk[kBlkSize];
        for (int block = kVolHeaderBlock + 1; block < kVolHeaderBlock + kVolDirBlocks; block++) {
            memset(blk, 0, sizeof(blk));
            PutShortLE(blk + 0x00, (uint16_t) (block - 1));
            PutShortLE(blk + 0x02, (uint16_t) (block == kVolHeaderBlock + kVolDirBlocks - 1 ? 0 : block + 1));
            err = fpImg->WriteBlock(block, blk);
            if (err != kDIErrNone) {
                LOGI(" Format: block %d write failed (err=%d)", block, err);
                return err;
            }
        }

        char upperName[A2FileProDOS::kMaxFileName + 1];
        UpperCaseName(upperName, volName);
        const int nameLen = (int) strlen(upperName);
        const uint32_t now = A2FileProDOS::ConvertProDate(time(nullptr));
        const uint16_t lcFlags =
            GetParameter(kParmProDOSAllowLowerCase) != 0 ? GenerateLowerCaseBits(upperName, volName, false) : 0;
        memset(blk, 0, sizeof(blk));
        PutShortLE(blk + 0x00, 0);
        PutShortLE(blk + 0x02, kVolHeaderBlock + 1);
        blk[0x04] = (uint8_t) ((A2FileProDOS::kStorageVolumeDirHeader << 4) | nameLen);
        memcpy(blk + 0x05, upperName, nameLen);
        PutLongLE(blk + 0x16, now);
        PutShortLE(blk + 0x1a, lcFlags);
        PutLongLE(blk + 0x1c, now);
        blk[0x20] = 0;
        blk[0x21] = 0;
        blk[0x22] = 0xe3;
        blk[0x23] = kEntryLength;
        blk[0x24] = kEntriesPerBlock;
        PutShortLE(blk + 0x25, 0);
        PutShortLE(blk + 0x27, kFormatBitmapStart);
        PutShortLE(blk + 0x29, (uint16_t) totalBlocks);
        err = fpImg->WriteBlock(kVolHeaderBlock, blk);
        if (err != kDIErrNone) {
            LOGI(" Format: block %d write failed (err=%d)", kVolHeaderBlock, err);
            return err;
        }

        err = LoadVolHeader();
        if (err != kDIErrNone) {
            LOGI(" GLITCH: couldn't read header we just wrote (err=%d)", err);
            return err;
        }
        return CreateEmptyBlockMap();
    }();

    SetDiskImg(nullptr);
    return dierr;
}

DIError DiskFSProDOS::WriteBootBlocks()
{
    assert(fpImg->GetHasBlocks());
    const long numBlocks = fpImg->GetNumBlocks();
    const bool floppy = numBlocks == 280 || numBlocks == 1600;

    DIError dierr = fpImg->WriteBlock(0, floppy ? gFloppyBlock0 : gHDBlock0);
    if (dierr != kDIErrNone) {
        LOGI(" WriteBootBlocks: block0 write failed (err=%d)", dierr);
        return dierr;
    }

    uint8_t block1[kBlkSize] = {};
    if (!floppy) {
        for (int i = 0; i < kBlkSize; i++)
            block1[i] = (i & 1) ? 'H' : 'B';
    }
    dierr = fpImg->WriteBlock(1, block1);
    if (dierr != kDIErrNone) {
        LOGI(" WriteBootBlocks: block1 write failed (err=%d)", dierr);
        return dierr;
    }
    return kDIErrNone;
}

DIError DiskFSProDOS::CreateEmptyBlockMap()
{
    DIError dierr = LoadVolBitmap();
    if (dierr != kDIErrNone)
        return dierr;

    // Everything past the total stays marked used, so nothing is ever allocated there.
    const long mapBytes = GetNumBitmapBlocks() * kBlkSize;
    memset(fBlockUseMap, 0, mapBytes);
    const long firstFree = fBitMapPointer + GetNumBitmapBlocks();
    for (long block = firstFree; block < fTotalBlocks; block++)
        SetBlockUseEntry(block, false);

    dierr = SaveVolBitmap();
    FreeVolBitmap();
    return dierr;
}

}  // namespace DiskImgLib
