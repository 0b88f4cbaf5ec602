/*
 * ProDOSFormat.cpp: laying down an empty ProDOS volume: boot blocks, a four-block volume directory
 * and the volume bitmap. Other blocks are left as they are.
 */
#include "DiskImgDetail.h"

#include <cstring>

namespace DiskImgLib {

namespace {

constexpr int kVolDirBlocks = 4;          // blocks 2 to 5
constexpr int kFormatBitmapStart = 6;

/*
 * The boot loader, assembled from the 6502 source at the end of this file. One loader serves every
 * medium: it reads through the slot's ProDOS block driver when the slot has one, and with its own
 * sector reader from a Disk II, whose boot ROM loads only the first 256 bytes.
 */
#define KORVANE_PRODOS_BOOT_LOADER \
    0x01, 0xd8, 0x86, 0x43, 0x8a, 0x4a, 0x4a, 0x4a, 0x4a, 0x09, 0xc0, 0x85, 0x61, 0xa9, 0x00, 0x85, \
    0x60, 0x85, 0x44, 0xa0, 0xff, 0xb1, 0x60, 0xc8, 0xaa, 0xf0, 0x03, 0x4c, 0x00, 0x09, 0x85, 0x63, \
    0xa9, 0x9f, 0x85, 0x60, 0xa9, 0x09, 0x85, 0x61, 0xa6, 0x43, 0xa9, 0x09, 0x85, 0x45, 0xa9, 0x02, \
    0x85, 0x67, 0x20, 0x3a, 0x08, 0xb0, 0xfb, 0x4c, 0x02, 0x09, 0xa9, 0x80, 0x85, 0x68, 0xc6, 0x68, \
    0xd0, 0x02, 0x38, 0x60, 0xbd, 0x8c, 0xc0, 0x10, 0xfb, 0xc9, 0xd5, 0xd0, 0xf7, 0xbd, 0x8c, 0xc0, \
    0x10, 0xfb, 0xc9, 0xaa, 0xd0, 0xf3, 0xbd, 0x8c, 0xc0, 0x10, 0xfb, 0xc9, 0x96, 0xd0, 0xea, 0xa0, \
    0x03, 0xbd, 0x8c, 0xc0, 0x10, 0xfb, 0x38, 0x2a, 0x85, 0x66, 0xbd, 0x8c, 0xc0, 0x10, 0xfb, 0x25, \
    0x66, 0x99, 0x69, 0x00, 0x88, 0x10, 0xea, 0xa5, 0x6a, 0xc5, 0x67, 0xd0, 0xc1, 0xa5, 0x63, 0x4a, \
    0xc5, 0x6b, 0xd0, 0xba, 0xbd, 0x8c, 0xc0, 0x10, 0xfb, 0xc9, 0xd5, 0xd0, 0xf7, 0xbd, 0x8c, 0xc0, \
    0x10, 0xfb, 0xc9, 0xaa, 0xd0, 0xf3, 0xbd, 0x8c, 0xc0, 0x10, 0xfb, 0xc9, 0xad, 0xd0, 0x9f, 0xa0, \
    0x56, 0xa9, 0x00, 0x88, 0x84, 0x65, 0xbc, 0x8c, 0xc0, 0x10, 0xfb, 0x59, 0xd6, 0x02, 0xa4, 0x65, \
    0x99, 0x00, 0x0f, 0xd0, 0xee, 0x84, 0x65, 0xbc, 0x8c, 0xc0, 0x10, 0xfb, 0x59, 0xd6, 0x02, 0xa4, \
    0x65, 0x91, 0x44, 0xc8, 0xd0, 0xef, 0xbc, 0x8c, 0xc0, 0x10, 0xfb, 0x59, 0xd6, 0x02, 0xf0, 0x03, \
    0x4c, 0x3e, 0x08, 0xa8, 0xa2, 0x56, 0xca, 0x30, 0xfb, 0xb1, 0x44, 0x5e, 0x00, 0x0f, 0x2a, 0x5e, \
    0x00, 0x0f, 0x2a, 0x91, 0x44, 0xc8, 0xd0, 0xee, 0xa6, 0x43, 0x18, 0x60, 0x85, 0x67, 0x20, 0x3a, \
    0x08, 0xb0, 0x09, 0xe6, 0x45, 0xe6, 0x67, 0xe6, 0x67, 0x4c, 0x3a, 0x08, 0x60, 0x00, 0x00, 0x00, \
    0x85, 0x60, 0xa9, 0x01, 0x85, 0x42, 0xa9, 0x02, 0x85, 0x46, 0x84, 0x47, 0xa9, 0x0c, 0x20, 0x9a, \
    0x09, 0xb0, 0x38, 0xa9, 0x04, 0x85, 0x6d, 0xa9, 0x0c, 0x85, 0x6e, 0xa0, 0x10, 0xb1, 0x6d, 0xc9, \
    0xff, 0xd0, 0x0e, 0xa0, 0x06, 0xb1, 0x6d, 0xd9, 0xdf, 0x09, 0xd0, 0x05, 0x88, 0x10, 0xf6, 0x30, \
    0x29, 0xa5, 0x6d, 0x18, 0x69, 0x27, 0x85, 0x6d, 0x90, 0x02, 0xe6, 0x6e, 0xc9, 0xff, 0xd0, 0xdb, \
    0xad, 0x02, 0x0c, 0xac, 0x03, 0x0c, 0xd0, 0xc0, 0xaa, 0xd0, 0xbd, 0xa0, 0x00, 0xb9, 0xe6, 0x09, \
    0xf0, 0x06, 0x20, 0xed, 0xfd, 0xc8, 0xd0, 0xf5, 0xf0, 0xfe, 0xa0, 0x11, 0xb1, 0x6d, 0x85, 0x46, \
    0xc8, 0xb1, 0x6d, 0x85, 0x47, 0xa9, 0x0e, 0x20, 0x9a, 0x09, 0xb0, 0xdf, 0xa0, 0x00, 0x84, 0x6f, \
    0xa9, 0x20, 0x85, 0x70, 0xa4, 0x6f, 0xb9, 0x00, 0x0e, 0x85, 0x46, 0xb9, 0x00, 0x0f, 0x85, 0x47, \
    0x05, 0x46, 0xf0, 0x11, 0xa5, 0x70, 0x20, 0x9a, 0x09, 0xb0, 0xc0, 0xe6, 0x6f, 0xa5, 0x70, 0x69, \
    0x02, 0xc9, 0xc0, 0x90, 0xdd, 0xa6, 0x43, 0x4c, 0x00, 0x20, 0x85, 0x45, 0x6c, 0x60, 0x00, 0xa5, \
    0x47, 0x4a, 0xa5, 0x46, 0x6a, 0x4a, 0x4a, 0x0a, 0x85, 0x64, 0xa5, 0x63, 0xc5, 0x64, 0xf0, 0x1e, \
    0x90, 0x04, 0xc6, 0x63, 0xb0, 0x02, 0xe6, 0x63, 0xa5, 0x63, 0x29, 0x03, 0x0a, 0x05, 0x43, 0xaa, \
    0xbd, 0x81, 0xc0, 0xa9, 0x28, 0x20, 0xa8, 0xfc, 0xbd, 0x80, 0xc0, 0x4c, 0xaa, 0x09, 0xa6, 0x43, \
    0xa5, 0x46, 0x29, 0x07, 0x0a, 0x0a, 0xc9, 0x10, 0x90, 0x02, 0xe9, 0x0f, 0x4c, 0xec, 0x08, 0x26, \
    0x50, 0x52, 0x4f, 0x44, 0x4f, 0x53, 0xce, 0xcf, 0xa0, 0xd0, 0xd2, 0xcf, 0xc4, 0xcf, 0xd3, 0x8d, \
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,

}  // namespace

const uint8_t DiskFSProDOS::gFloppyBlock0[kBlkSize] = { KORVANE_PRODOS_BOOT_LOADER };
const uint8_t DiskFSProDOS::gHDBlock0[kBlkSize] = { KORVANE_PRODOS_BOOT_LOADER };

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

/*
 * Boot loader source (6502). Block 0 is loaded at $0800 and entered at $0801 with X = slot * 16.
 *
 * ; Block 0 of a new volume: finds the system file PRODOS in the volume directory, loads it at $2000
 * ; and starts it there, with the boot unit in $43 and X. Block devices are read through their ProDOS
 * ; driver; a Disk II (no driver: $CnFF = 0) through the sector reader in the first page, the only
 * ; page its boot ROM loads, which then fetches the second. All the loader's own variables sit at
 * ; $60-$70, clear of the driver parameters at $42-$47.
 * CMD = $42
 * UNIT = $43
 * BUF = $44
 * BLK = $46
 * DRV = $60
 * SLOTX = UNIT
 * CURPH = $63
 * TGT = $64
 * IDX = $65
 * TMP = $66
 * WSEC = $67
 * TRIES = $68
 * FLD = $69
 * EPTR = $6D
 * BIDX = $6F
 * ECNT = $70
 * DIRBUF = $0C00
 * IDXBUF = $0E00
 * AUX = $0F00
 * TBL = $02D6
 * LOAD = $2000
 * WAIT = $FCA8
 * COUT = $FDED
 * Q6L = $C08C
 * PHOFF = $C080
 * PHON = $C081
 *         .org $0800
 *         .byte $01
 * ENTRY   CLD
 *         STX UNIT
 *         TXA
 *         LSR A
 *         LSR A
 *         LSR A
 *         LSR A
 *         ORA #$C0
 *         STA DRV+1
 *         LDA #$00
 *         STA DRV
 *         STA BUF
 *         LDY #$FF
 *         LDA (DRV),Y
 *         INY
 *         TAX
 *         BEQ DISK2
 *         JMP HDDEV
 * DISK2   STA CURPH
 *         LDA #<D2BLK
 *         STA DRV
 *         LDA #>D2BLK
 *         STA DRV+1
 *         LDX SLOTX
 *         LDA #$09
 *         STA BUF+1
 *         LDA #$02
 *         STA WSEC
 * HALF    JSR RDSECT
 *         BCS HALF
 *         JMP MAIN
 * ; Reads physical sector WSEC of the current track into (BUF), with the boot ROM's decoding table at
 * ; $0356; carry set when the sector is not found.
 * RDSECT  LDA #$80
 *         STA TRIES
 * RA0     DEC TRIES
 *         BNE RA1
 *         SEC
 *         RTS
 * RA1     LDA Q6L,X
 *         BPL RA1
 * RA2     CMP #$D5
 *         BNE RA1
 * RA3     LDA Q6L,X
 *         BPL RA3
 *         CMP #$AA
 *         BNE RA2
 * RA4     LDA Q6L,X
 *         BPL RA4
 *         CMP #$96
 *         BNE RA2
 *         LDY #$03
 * RA5     LDA Q6L,X
 *         BPL RA5
 *         SEC
 *         ROL A
 *         STA TMP
 * RA6     LDA Q6L,X
 *         BPL RA6
 *         AND TMP
 *         STA FLD,Y
 *         DEY
 *         BPL RA5
 *         LDA FLD+1
 *         CMP WSEC
 *         BNE RA0
 *         LDA CURPH
 *         LSR A
 *         CMP FLD+2
 *         BNE RA0
 * RD2     LDA Q6L,X
 *         BPL RD2
 * RD3     CMP #$D5
 *         BNE RD2
 * RD4     LDA Q6L,X
 *         BPL RD4
 *         CMP #$AA
 *         BNE RD3
 * RD5     LDA Q6L,X
 *         BPL RD5
 *         CMP #$AD
 *         BNE RA0
 *         LDY #$56
 *         LDA #$00
 * RD6     DEY
 *         STY IDX
 * RD7     LDY Q6L,X
 *         BPL RD7
 *         EOR TBL,Y
 *         LDY IDX
 *         STA AUX,Y
 *         BNE RD6
 * RD8     STY IDX
 * RD9     LDY Q6L,X
 *         BPL RD9
 *         EOR TBL,Y
 *         LDY IDX
 *         STA (BUF),Y
 *         INY
 *         BNE RD8
 * RDA     LDY Q6L,X
 *         BPL RDA
 *         EOR TBL,Y
 *         BEQ PN0
 *         JMP RA0
 * PN0     TAY
 * PN1     LDX #$56
 * PN2     DEX
 *         BMI PN1
 *         LDA (BUF),Y
 *         LSR AUX,X
 *         ROL A
 *         LSR AUX,X
 *         ROL A
 *         STA (BUF),Y
 *         INY
 *         BNE PN2
 *         LDX SLOTX
 *         CLC
 *         RTS
 * ; Reads physical sectors A and A+2, the two halves of a block.
 * RD2SEC  STA WSEC
 *         JSR RDSECT
 *         BCS R2X
 *         INC BUF+1
 *         INC WSEC
 *         INC WSEC
 *         JMP RDSECT
 * R2X     RTS
 *         .org $0900
 * HDDEV   STA DRV
 * MAIN    LDA #$01
 *         STA CMD
 *         LDA #$02
 * DIRNXT  STA BLK
 *         STY BLK+1
 *         LDA #>DIRBUF
 *         JSR RDBLKTO
 *         BCS FAIL
 *         LDA #<DIRBUF+4
 *         STA EPTR
 *         LDA #>DIRBUF
 *         STA EPTR+1
 * ENT1    LDY #$10
 *         LDA (EPTR),Y
 *         CMP #$FF
 *         BNE ENTNXT
 *         LDY #$06
 * NC1     LDA (EPTR),Y
 *         CMP NAME,Y
 *         BNE ENTNXT
 *         DEY
 *         BPL NC1
 *         BMI FOUND
 * ENTNXT  LDA EPTR
 *         CLC
 *         ADC #$27
 *         STA EPTR
 *         BCC EN2
 *         INC EPTR+1
 * EN2     CMP #$FF
 *         BNE ENT1
 *         LDA DIRBUF+2
 *         LDY DIRBUF+3
 *         BNE DIRNXT
 *         TAX
 *         BNE DIRNXT
 * FAIL    LDY #$00
 * FL1     LDA MSG,Y
 *         BEQ HANG
 *         JSR COUT
 *         INY
 *         BNE FL1
 * HANG    BEQ HANG
 * FOUND   LDY #$11
 *         LDA (EPTR),Y
 *         STA BLK
 *         INY
 *         LDA (EPTR),Y
 *         STA BLK+1
 *         LDA #>IDXBUF
 *         JSR RDBLKTO
 *         BCS FAIL
 *         LDY #$00
 *         STY BIDX
 *         LDA #>LOAD
 * SP1     STA ECNT
 *         LDY BIDX
 *         LDA IDXBUF,Y
 *         STA BLK
 *         LDA IDXBUF+$100,Y
 *         STA BLK+1
 *         ORA BLK
 *         BEQ GO
 *         LDA ECNT
 *         JSR RDBLKTO
 *         BCS FAIL
 *         INC BIDX
 *         LDA ECNT
 *         ADC #$02
 *         CMP #$C0
 *         BCC SP1
 * GO      LDX SLOTX
 *         JMP LOAD
 * ; Reads block BLK into the two pages from the one in A; carry set on failure.
 * RDBLKTO STA BUF+1
 *         JMP (DRV)
 * ; Disk II: block BLK is sectors 2k and 2k+1 of track BLK/8 (k = BLK mod 8) in ProDOS order, the
 * ; physical sectors 4k and 4k+2, less 15 when that passes 15.
 * D2BLK   LDA BLK+1
 *         LSR A
 *         LDA BLK
 *         ROR A
 *         LSR A
 *         LSR A
 *         ASL A
 *         STA TGT
 * SK1     LDA CURPH
 *         CMP TGT
 *         BEQ SKD
 *         BCC SKUP
 *         DEC CURPH
 *         BCS SKST
 * SKUP    INC CURPH
 * SKST    LDA CURPH
 *         AND #$03
 *         ASL A
 *         ORA SLOTX
 *         TAX
 *         LDA PHON,X
 *         LDA #$28
 *         JSR WAIT
 *         LDA PHOFF,X
 *         JMP SK1
 * SKD     LDX SLOTX
 *         LDA BLK
 *         AND #$07
 *         ASL A
 *         ASL A
 *         CMP #$10
 *         BCC DB1
 *         SBC #$0F
 * DB1     JMP RD2SEC
 * NAME    .byte $26
 *         .asc "PRODOS"
 * MSG     .hiasc "NO PRODOS"
 *         .byte $8D,$00
 */
