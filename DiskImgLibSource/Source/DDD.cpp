/*
 * DDD.cpp: DDD compressed 140 KB disks.
 *
 * File: a 4-byte signature, then a bit stream: 3 zero bits, the disk volume number, 35 coded tracks
 * and an end marker. A track is its 20 favourite byte values followed by codes until 4096 bytes are
 * produced: a 0 bit and a literal byte, a short code for a favourite, or the run escape with a value
 * and a count. Byte values travel least significant bit first.
 */
#include "DDD.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace DiskImgLib {

namespace {

/* Codes of the 20 favourites, in stream order (first bit first). */
constexpr const char* kFavoriteCodes[WrapperDDD::kNumFavorites] = {
    "1100",   "1001",   "11111",  "11110",  "11100",  "11011",   "11010",
    "10110",  "10101",  "111011", "101111", "101001", "101000",  "100011",
    "100010", "100001", "100000", "1110101", "1011101", "1011100",
};

/* The run escape, 11101001 in stream order, emitted as the byte 0x97 least significant bit first. */
constexpr uint8_t kRunEscape = 0x97;

struct FavoriteTables {
    uint8_t enc[WrapperDDD::kNumFavorites];     // code bits, first stream bit in bit 0
    uint8_t encLen[WrapperDDD::kNumFavorites];  // 4, 4, 5 x 7, 6 x 8, 7 x 3
    uint8_t dec[WrapperDDD::kNumFavorites];     // code without its leading 1, first bit most significant
};

constexpr FavoriteTables MakeFavoriteTables()
{
    FavoriteTables tables {};
    for (int i = 0; i < WrapperDDD::kNumFavorites; i++) {
        const char* code = kFavoriteCodes[i];
        int len = 0;
        uint8_t enc = 0, dec = 0;
        for (; code[len] != '\0'; len++) {
            const int bit = code[len] == '1' ? 1 : 0;
            enc |= (uint8_t) (bit << len);
            if (len > 0)
                dec = (uint8_t) ((dec << 1) | bit);
        }
        tables.enc[i] = enc;
        tables.encLen[i] = (uint8_t) len;
        tables.dec[i] = dec;
    }
    return tables;
}

constexpr FavoriteTables kFavoriteTables = MakeFavoriteTables();
constexpr const uint8_t* kFavoriteBitEnc = kFavoriteTables.enc;
constexpr const uint8_t* kFavoriteBitEncLen = kFavoriteTables.encLen;
constexpr const uint8_t* kFavoriteBitDec = kFavoriteTables.dec;

static_assert(kFavoriteTables.enc[0] == 0x03 && kFavoriteTables.encLen[0] == 4 && kFavoriteTables.dec[0] == 0x4,
              "favourite 0 is 1100");
static_assert(kFavoriteTables.encLen[19] == 7 && kFavoriteTables.dec[19] == 0x1c, "favourite 19 is 1011100");

/* Favourites whose codes are 3, 4, 5 and 6 bits long after their leading 1. */
struct CodeGroup {
    int first;
    int last;
};
constexpr CodeGroup kCodeGroups[] = { { 0, 1 }, { 2, 8 }, { 9, 16 }, { 17, 19 } };

}  // namespace

/* ---------------------------------------------------------------------------------------------- */
/* Bit buffer */

uint8_t WrapperDDD::BitBuffer::GetBits(int numBits)
{
    assert(numBits >= 1 && numBits <= 8);
    assert(fBitCount >= 0 && fBitCount <= 7);
    assert(fpGFD != nullptr);

    uint8_t result = 0;
    for (int i = 0; i < numBits; i++) {
        if (fBitCount == 0) {
            if (fpGFD->Read(&fBits, 1) != kDIErrNone) {
                fIOFailure = true;
                fBits = 0;
            }
            fBitCount = 8;
        }
        result = (uint8_t) ((result << 1) | (fBits >> 7));
        fBits = (uint8_t) (fBits << 1);
        fBitCount--;
    }
    return result;
}

void WrapperDDD::BitBuffer::PutBits(uint8_t bits, int numBits)
{
    assert(numBits >= 1 && numBits <= 8);
    assert(fBitCount >= 0 && fBitCount <= 7);
    assert(fpGFD != nullptr);

    for (int i = 0; i < numBits; i++) {
        fBits |= (uint8_t) (((bits >> i) & 1) << (7 - fBitCount));
        if (++fBitCount == 8) {
            if (fpGFD->Write(&fBits, 1) != kDIErrNone)
                fIOFailure = true;
            fBits = 0;
            fBitCount = 0;
        }
    }
}

uint8_t WrapperDDD::BitBuffer::Reverse(uint8_t val)
{
    uint8_t result = 0;
    for (int i = 0; i < 8; i++) {
        result = (uint8_t) ((result << 1) | (val & 1));
        val >>= 1;
    }
    return result;
}

/* ---------------------------------------------------------------------------------------------- */
/* Container */

DIError WrapperDDD::Test(GenericFD* pGFD, di_off_t /*wrappedLength*/)
{
    LOGI("Testing for DDD");
    DIError dierr = pGFD->Rewind();
    if (dierr != kDIErrNone)
        return dierr;
    dierr = CheckForRuns(pGFD);
    if (dierr != kDIErrNone)
        return dierr;

    auto pScratch = std::make_unique<GFDBuffer>();
    dierr = pScratch->Open(nullptr, kDiskLen, true, false, false);
    if (dierr != kDIErrNone)
        return dierr;
    dierr = pGFD->Rewind();
    if (dierr != kDIErrNone)
        return dierr;
    int16_t volNum;
    return UnpackDisk(pGFD, pScratch.get(), &volNum);
}

/*
 * Compressed streams never hold long stretches of zero bytes; six in a row outside the last 256
 * bytes (where the end marker and padding may sit) says the file is something else.
 */
DIError WrapperDDD::CheckForRuns(GenericFD* pGFD)
{
    constexpr int kRunThreshold = 5;
    constexpr size_t kScanChunk = 8192;

    DIError dierr = pGFD->Seek(0, kSeekEnd);
    if (dierr != kDIErrNone)
        return dierr;
    const di_off_t fileLen = pGFD->Tell();
    dierr = pGFD->Rewind();
    if (dierr != kDIErrNone)
        return dierr;

    di_off_t remain = fileLen - kMaxExcessBytes;
    uint8_t buf[kScanChunk];
    while (remain > 0) {
        const size_t chunk = remain < (di_off_t) kScanChunk ? (size_t) remain : kScanChunk;
        dierr = pGFD->Read(buf, chunk);
        if (dierr != kDIErrNone)
            return dierr;
        int count = 0;
        for (size_t j = 1; j < chunk; j++) {
            if (buf[j - 1] == 0 && buf[j] == 0) {
                if (++count >= kRunThreshold) {
                    LOGI(" DDD found run of >= %d of 0x%02x, bailing", count + 1, buf[j]);
                    return kDIErrGeneric;
                }
            } else {
                count = 0;
            }
        }
        remain -= (di_off_t) chunk;
    }
    LOGI(" DDD CheckForRuns scan complete, no long runs found");
    return kDIErrNone;
}

DIError WrapperDDD::Prep(GenericFD* pGFD, di_off_t /*wrappedLength*/, bool /*readOnly*/, di_off_t* pLength,
                         DiskImg::PhysicalFormat* pPhysical, DiskImg::SectorOrder* pOrder,
                         int16_t* pDiskVolNum, LinearBitmap** /*ppBadBlockMap*/, GenericFD** ppNewGFD)
{
    LOGI("Prepping for DDD");
    assert(*ppNewGFD == nullptr);

    auto pData = std::make_unique<GFDBuffer>();
    DIError dierr = pData->Open(nullptr, kDiskLen, true, false, false);
    if (dierr != kDIErrNone)
        return dierr;
    dierr = pGFD->Rewind();
    if (dierr != kDIErrNone)
        return dierr;
    int16_t volNum = DiskImg::kVolumeNumNotSet;
    dierr = UnpackDisk(pGFD, pData.get(), &volNum);
    if (dierr != kDIErrNone)
        return dierr;

    fDiskVolumeNum = volNum;
    *pLength = kDiskLen;
    *pPhysical = DiskImg::kPhysicalFormatSectors;
    *pOrder = DiskImg::kSectorOrderDOS;
    *pDiskVolNum = volNum;
    *ppNewGFD = pData.release();
    return kDIErrNone;
}

DIError WrapperDDD::Create(di_off_t length, DiskImg::PhysicalFormat physical, DiskImg::SectorOrder order,
                           int16_t dosVolumeNum, GenericFD* /*pWrapperGFD*/, di_off_t* pWrappedLength,
                           GenericFD** pDataFD)
{
    assert(length == kDiskLen);
    assert(physical == DiskImg::kPhysicalFormatSectors);
    assert(order == DiskImg::kSectorOrderDOS);
    (void) physical;
    (void) order;
    if (length != kDiskLen) {
        LOGI("  DDD can't create %ld bytes", (long) length);
        return kDIErrInvalidArg;
    }
    if (dosVolumeNum != DiskImg::kVolumeNumNotSet && (dosVolumeNum < 0 || dosVolumeNum > 255)) {
        LOGI("  DDD invalid volume number %d", dosVolumeNum);
        return kDIErrInvalidArg;
    }

    auto pData = std::make_unique<GFDBuffer>();
    DIError dierr = pData->Open(nullptr, kDiskLen, true, false, false);
    if (dierr != kDIErrNone)
        return dierr;
    fDiskVolumeNum = dosVolumeNum == DiskImg::kVolumeNumNotSet ? 254 : dosVolumeNum;
    *pWrappedLength = 0;    // the stream is written at the first flush
    *pDataFD = pData.release();
    return kDIErrNone;
}

DIError WrapperDDD::Flush(GenericFD* pWrapperGFD, GenericFD* pDataGFD, di_off_t dataLen, di_off_t* pWrappedLen)
{
    assert(dataLen == kDiskLen);
    (void) dataLen;

    // Pack into memory first: the container is only touched once the whole stream exists.
    GFDBuffer packed;
    DIError dierr = PackToBuffer(pDataGFD, fDiskVolumeNum, &packed);
    if (dierr != kDIErrNone)
        return dierr;

    const di_off_t packedLen = packed.Tell();
    dierr = ReplaceContainerBytes(pWrapperGFD, (const uint8_t*) packed.GetBuffer(), (size_t) packedLen);
    if (dierr != kDIErrNone) {
        LOGI("  DDD write of %ld bytes failed (err=%d)", (long) packedLen, dierr);
        return dierr;
    }
    *pWrappedLen = packedLen;
    LOGI("  DDD compressed from %d to %ld", (int) kDiskLen, (long) packedLen);
    return kDIErrNone;
}

/* ---------------------------------------------------------------------------------------------- */
/* Decompression */

DIError WrapperDDD::UnpackDisk(GenericFD* pGFD, GenericFD* pNewGFD, int16_t* pDiskVolNum)
{
    uint8_t sig[4];
    DIError dierr = pGFD->Read(sig, sizeof(sig));
    if (dierr != kDIErrNone)
        return dierr;

    BitBuffer bitBuffer;
    bitBuffer.SetFile(pGFD);
    const uint8_t zeroes = bitBuffer.GetBits(3);
    if (zeroes != 0) {
        LOGI(" DDD bits not zero, this isn't a DDD II file (0x%02x)", zeroes);
        return kDIErrGeneric;
    }
    const uint8_t volNum = BitBuffer::Reverse(bitBuffer.GetBits(8));
    LOGI(" DDD found disk volume num = %d", volNum);

    dierr = pNewGFD->Rewind();
    if (dierr != kDIErrNone)
        return dierr;
    uint8_t trackBuf[kTrackLen];
    for (int track = 0; track < kNumTracks; track++) {
        if (!UnpackTrack(&bitBuffer, trackBuf)) {
            LOGI(" DDD failed unpacking track %d", track);
            return kDIErrBadCompressedData;
        }
        if (bitBuffer.IOFailure()) {
            LOGI(" DDD failure or EOF on input file");
            return kDIErrBadCompressedData;
        }
        dierr = pNewGFD->Write(trackBuf, kTrackLen);
        if (dierr != kDIErrNone)
            return dierr;
    }

    // The end marker and perhaps some padding follow; much more than that is not one of ours.
    uint8_t excess[kMaxExcessBytes + 16];
    size_t actual = 0;
    if (pGFD->Read(excess, sizeof(excess), &actual) == kDIErrNone && actual > 0) {
        if (actual > (size_t) kMaxExcessBytes) {
            LOGI(" DDD looks like too much data in input file (%lu extra)", (unsigned long) actual);
            return kDIErrBadCompressedData;
        }
        LOGI(" DDD excess bytes (%lu) within normal parameters", (unsigned long) actual);
    }
    LOGI(" DDD looks like a DDD archive!");
    *pDiskVolNum = volNum;
    return kDIErrNone;
}

/*
 * Decodes one track. A short stream reads as zero bits with the failure flag set; decoding stops
 * there and the caller reports it.
 */
bool WrapperDDD::UnpackTrack(BitBuffer* pBitBuffer, uint8_t* trackBuf)
{
    uint8_t favorites[kNumFavorites];
    for (int i = 0; i < kNumFavorites; i++)
        favorites[i] = BitBuffer::Reverse(pBitBuffer->GetBits(8));

    int outPos = 0;
    while (outPos < kTrackLen) {
        if (pBitBuffer->IOFailure())
            return true;
        if (pBitBuffer->GetBits(1) == 0) {
            trackBuf[outPos++] = BitBuffer::Reverse(pBitBuffer->GetBits(8));
            continue;
        }

        uint8_t val = pBitBuffer->GetBits(2);
        int found = -1;
        for (const CodeGroup& group : kCodeGroups) {
            val = (uint8_t) ((val << 1) | pBitBuffer->GetBits(1));
            for (int f = group.first; f <= group.last; f++) {
                if (val == kFavoriteBitDec[f]) {
                    found = f;
                    break;
                }
            }
            if (found >= 0)
                break;
        }
        if (found >= 0) {
            trackBuf[outPos++] = favorites[found];
            continue;
        }

        // The run escape: one more bit of it, then the value and the count.
        (void) pBitBuffer->GetBits(1);
        const uint8_t runVal = BitBuffer::Reverse(pBitBuffer->GetBits(8));
        int runLen = BitBuffer::Reverse(pBitBuffer->GetBits(8));
        if (runLen == 0)
            runLen = kMaxRun;
        if (outPos + runLen > kTrackLen) {
            LOGI(" DDD overrun in RLE");
            return false;
        }
        memset(trackBuf + outPos, runVal, (size_t) runLen);
        outPos += runLen;
    }
    return true;
}

/* ---------------------------------------------------------------------------------------------- */
/* Compression */

DIError WrapperDDD::PackDisk(GenericFD* pSrcGFD, GenericFD* pDstGFD, int16_t diskVolNum)
{
    GFDBuffer packed;
    DIError dierr = PackToBuffer(pSrcGFD, diskVolNum, &packed);
    if (dierr != kDIErrNone)
        return dierr;
    return pDstGFD->Write(packed.GetBuffer(), (size_t) packed.Tell());
}

/* The whole stream for the disk at pSrcGFD's start, in pPacked, its position at the end. */
DIError WrapperDDD::PackToBuffer(GenericFD* pSrcGFD, int16_t diskVolNum, GFDBuffer* pPacked)
{
    assert(diskVolNum >= 0 && diskVolNum <= 255);
    if (diskVolNum < 0 || diskVolNum > 255) {
        LOGI(" DDD invalid volume number %d", diskVolNum);
        return kDIErrInvalidArg;
    }

    std::unique_ptr<uint8_t[]> disk(new (std::nothrow) uint8_t[kDiskLen]);
    if (disk == nullptr)
        return kDIErrMalloc;
    DIError dierr = pSrcGFD->Rewind();
    if (dierr != kDIErrNone)
        return dierr;
    for (int track = 0; track < kNumTracks; track++) {
        dierr = pSrcGFD->Read(disk.get() + (size_t) track * kTrackLen, kTrackLen);
        if (dierr != kDIErrNone) {
            LOGI(" DDD error during read (err=%d)", dierr);
            return dierr;
        }
    }

    // A zero byte that is neither a favourite nor part of a run is a literal of nine zero bits; a
    // few of them after a run of zeros can make six zero bytes in a row, which the reader takes
    // for a file that is not compressed. Such a disk is coded again with those bytes as short runs,
    // which every reader expands to the same bytes.
    dierr = PackStream(disk.get(), diskVolNum, false, pPacked);
    if (dierr == kDIErrNone && CheckForRuns(pPacked) != kDIErrNone) {
        LOGI(" DDD stream would hold six zero bytes in a row, coding lone zero bytes as runs");
        dierr = PackStream(disk.get(), diskVolNum, true, pPacked);
    }
    if (dierr == kDIErrNone)
        dierr = pPacked->Seek(0, kSeekEnd);    // the run scan leaves the position short of the end
    return dierr;
}

/* Codes the disk into a fresh memory descriptor, which ends where the stream ends. */
DIError WrapperDDD::PackStream(const uint8_t* disk, int16_t diskVolNum, bool zeroRuns, GFDBuffer* pPacked)
{
    pPacked->Close();
    DIError dierr = pPacked->Open(nullptr, kDiskLen + kDiskLen / 4, true, true, false);
    if (dierr != kDIErrNone)
        return dierr;

    uint8_t sig[4];
    PutLongLE(sig, kSignature);
    dierr = pPacked->Write(sig, sizeof(sig));
    if (dierr != kDIErrNone)
        return dierr;

    BitBuffer bitBuffer;
    bitBuffer.SetFile(pPacked);
    bitBuffer.PutBits(0, 3);
    bitBuffer.PutBits((uint8_t) diskVolNum, 8);
    for (int track = 0; track < kNumTracks; track++)
        PackTrack(disk + (size_t) track * kTrackLen, &bitBuffer, zeroRuns);

    // End marker: 8 zero bits (only completed bytes go out), then one zero byte of its own.
    bitBuffer.PutBits(0, 8);
    const uint8_t zero = 0;
    dierr = pPacked->Write(&zero, 1);
    if (dierr == kDIErrNone && bitBuffer.IOFailure()) {
        LOGI(" DDD write failed inside the bit stream");
        dierr = kDIErrWriteFailed;
    }
    if (dierr == kDIErrNone)
        dierr = pPacked->Truncate();
    return dierr;
}

/* Length of the run that starts at pos, or 0 when fewer than four equal bytes start there. */
int WrapperDDD::RunLength(const uint8_t* trackBuf, int pos)
{
    if (pos > kTrackLen - kMinRun)
        return 0;
    const uint8_t val = trackBuf[pos];
    if (trackBuf[pos + 1] != val || trackBuf[pos + 2] != val || trackBuf[pos + 3] != val)
        return 0;
    int len = kMinRun;
    while (pos + len < kTrackLen && len < kMaxRun && trackBuf[pos + len] == val)
        len++;
    return len;
}

/* Counts the bytes the coder will see one by one, skipping runs whole. */
void WrapperDDD::ComputeFreqCounts(const uint8_t* trackBuf, uint16_t* freqCounts)
{
    memset(freqCounts, 0, 256 * sizeof(uint16_t));
    int pos = 0;
    while (pos < kTrackLen) {
        const int run = RunLength(trackBuf, pos);
        if (run > 0) {
            pos += run;
        } else {
            freqCounts[trackBuf[pos]]++;
            pos++;
        }
    }
}

/* The 20 values with the highest counts, ties to the higher value; 255 once every count is 0. */
void WrapperDDD::ComputeFavorites(uint16_t* freqCounts, uint8_t* favorites)
{
    for (int fav = 0; fav < kNumFavorites; fav++) {
        int best = 0;
        for (int v = 1; v < 256; v++) {
            if (freqCounts[v] >= freqCounts[best])
                best = v;
        }
        favorites[fav] = (uint8_t) best;
        freqCounts[best] = 0;
    }
}

void WrapperDDD::PackTrack(const uint8_t* trackBuf, BitBuffer* pBitBuf, bool zeroRuns)
{
    uint16_t freqCounts[256];
    uint8_t favorites[kNumFavorites];
    ComputeFreqCounts(trackBuf, freqCounts);
    ComputeFavorites(freqCounts, favorites);

    // Where each byte value's code lies, so the walk below does not search the favourites.
    int favIndex[256];
    for (int v = 0; v < 256; v++)
        favIndex[v] = -1;
    for (int fav = kNumFavorites - 1; fav >= 0; fav--)
        favIndex[favorites[fav]] = fav;

    for (int fav = 0; fav < kNumFavorites; fav++)
        pBitBuf->PutBits(favorites[fav], 8);

    int pos = 0;
    while (pos < kTrackLen) {
        const int run = RunLength(trackBuf, pos);
        if (run > 0) {
            pBitBuf->PutBits(kRunEscape, 8);
            pBitBuf->PutBits(trackBuf[pos], 8);
            pBitBuf->PutBits((uint8_t) (run == kMaxRun ? 0 : run), 8);
            pos += run;
            continue;
        }
        const uint8_t val = trackBuf[pos];
        const int fav = favIndex[val];
        if (zeroRuns && val == 0 && fav < 0) {
            // At most three zeros follow here, or they would have been a run.
            int count = 1;
            while (pos + count < kTrackLen && trackBuf[pos + count] == 0)
                count++;
            pBitBuf->PutBits(kRunEscape, 8);
            pBitBuf->PutBits(0, 8);
            pBitBuf->PutBits((uint8_t) count, 8);
            pos += count;
            continue;
        }
        pos++;
        if (fav >= 0) {
            pBitBuf->PutBits(kFavoriteBitEnc[fav], kFavoriteBitEncLen[fav]);
        } else {
            pBitBuf->PutBits(0, 1);
            pBitBuf->PutBits(val, 8);
        }
    }
}

}  // namespace DiskImgLib
