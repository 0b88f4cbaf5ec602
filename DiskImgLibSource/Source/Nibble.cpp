/*
 * Nibble.cpp: the 5.25-inch nibble layer of DiskImg.
 *
 * Turns recorded disk bytes into 256-byte sectors and back, through a table of recording
 * conventions (NibbleDescr), with one track cached per image. Also lays out fresh tracks for new
 * nibble images and picks the convention that fits an opened one.
 *
 * Called by DiskImg's sector access, analysis and creation; calls the image's container for track
 * offsets and lengths and CopyBytesOut/CopyBytesIn for the bytes.
 */
#include "DiskImgDetail.h"

#include <cstring>
#include <new>
#include <vector>

namespace DiskImgLib {

namespace {

/* Disk bytes of the 6-and-2 code, indexed by six-bit value. */
constexpr uint8_t kDiskBytes62[64] = {
    0x96, 0x97, 0x9a, 0x9b, 0x9d, 0x9e, 0x9f, 0xa6, 0xa7, 0xab, 0xac, 0xad, 0xae, 0xaf, 0xb2, 0xb3,
    0xb4, 0xb5, 0xb6, 0xb7, 0xb9, 0xba, 0xbb, 0xbc, 0xbd, 0xbe, 0xbf, 0xcb, 0xcd, 0xce, 0xcf, 0xd3,
    0xd6, 0xd7, 0xd9, 0xda, 0xdb, 0xdc, 0xdd, 0xde, 0xdf, 0xe5, 0xe6, 0xe7, 0xe9, 0xea, 0xeb, 0xec,
    0xed, 0xee, 0xef, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf9, 0xfa, 0xfb, 0xfc, 0xfd, 0xfe, 0xff,
};

/* Disk bytes of the 5-and-3 code, indexed by five-bit value. */
constexpr uint8_t kDiskBytes53[32] = {
    0xab, 0xad, 0xae, 0xaf, 0xb5, 0xb6, 0xb7, 0xba, 0xbb, 0xbd, 0xbe, 0xbf, 0xd6, 0xd7, 0xda, 0xdb,
    0xdd, 0xde, 0xdf, 0xea, 0xeb, 0xed, 0xee, 0xef, 0xf5, 0xf6, 0xf7, 0xfa, 0xfb, 0xfd, 0xfe, 0xff,
};

/* Inverse maps; 0xff marks bytes that are not disk bytes of that code. */
uint8_t kInvDiskBytes62[256];
// Both inverse tables start as all zeroes and become usable once CalcNibbleInvTables has run.
// Before that each disk byte would decode as value 0 and none would be rejected.
uint8_t kInvDiskBytes53[256];

// Three groups of 86 cover 258 positions, two more than the 256 data bytes, so the last two values
// carry bits of two bytes instead of three.
constexpr int kChunkSize62 = 86;       // values holding the low two bits of three data bytes
// That is 86 packed values, 256 values with the high six bits, and the checksum.
constexpr int kDataField62Len = 343;   // 342 values plus checksum
// Fifty-one groups of five bytes need three values each, which makes 153, and byte 255 takes one
// more.
constexpr int kThreeSize53 = 154;      // values holding the low three bits (plus two spare bits)
// This is the longer of the two data fields, so buffers that must hold either kind are sized by
// it.
constexpr int kDataField53Len = 411;   // 154 + 256 values plus checksum

// The distance counts from the first byte of the address prolog. FormatNibbles puts the data
// prolog at i+20: 14 bytes of address field and a gap of 6.
constexpr int kDataPrologSearchEnd = 50;   // data prolog must start within i+3 .. i+50

/* Standard recording conventions, in the order analysis tries them. */
const NibbleDescr kStdNibbleDescrs[DiskImg::kNibbleDescrMAX] = {
    { "DOS 3.3 Standard", 16,
      { 0xd5, 0xaa, 0x96 }, { 0xde, 0xaa, 0xeb }, 0x00, true, true, 2,
      { 0xd5, 0xaa, 0xad }, { 0xde, 0xaa, 0xeb }, 0x00, true, 2,
      kNibbleEnc62, kNibbleSpecialNone },
    { "DOS 3.3 Patched", 16,
      { 0xd5, 0xaa, 0x96 }, { 0xde, 0xaa, 0xeb }, 0x00, false, false, 0,
      { 0xd5, 0xaa, 0xad }, { 0xde, 0xaa, 0xeb }, 0x00, true, 0,
      kNibbleEnc62, kNibbleSpecialNone },
    { "DOS 3.3 Ignore Checksum", 16,
      { 0xd5, 0xaa, 0x96 }, { 0xde, 0xaa, 0xeb }, 0x00, false, false, 0,
      { 0xd5, 0xaa, 0xad }, { 0xde, 0xaa, 0xeb }, 0x00, false, 0,
      kNibbleEnc62, kNibbleSpecialNone },
    { "DOS 3.2 Standard", 13,
      { 0xd5, 0xaa, 0xb5 }, { 0xde, 0xaa, 0xeb }, 0x00, true, true, 2,
      { 0xd5, 0xaa, 0xad }, { 0xde, 0xaa, 0xeb }, 0x00, true, 2,
      kNibbleEnc53, kNibbleSpecialNone },
    { "DOS 3.2 Patched", 13,
      { 0xd5, 0xaa, 0xb5 }, { 0xde, 0xaa, 0xeb }, 0x00, false, false, 0,
      { 0xd5, 0xaa, 0xad }, { 0xde, 0xaa, 0xeb }, 0x00, true, 0,
      kNibbleEnc53, kNibbleSpecialNone },
    { "Muse DOS 3.2", 13,
      { 0xd5, 0xaa, 0xb5 }, { 0xde, 0xaa, 0xeb }, 0x00, true, true, 2,
      { 0xd5, 0xaa, 0xad }, { 0xde, 0xaa, 0xeb }, 0x00, true, 2,
      kNibbleEnc53, kNibbleSpecialMuse },
    { "RDOS 3.3", 16,
      { 0xd4, 0xaa, 0x96 }, { 0xde, 0xaa, 0xeb }, 0x00, true, true, 0,
      { 0xd5, 0xaa, 0xad }, { 0xde, 0xaa, 0xeb }, 0x00, true, 2,
      kNibbleEnc62, kNibbleSpecialSkipFirstAddrByte },
    { "RDOS 3.2", 13,
      { 0xd4, 0xaa, 0xb7 }, { 0xde, 0xaa, 0xeb }, 0x00, true, true, 2,
      { 0xd5, 0xaa, 0xad }, { 0xde, 0xaa, 0xeb }, 0x00, true, 2,
      kNibbleEnc53, kNibbleSpecialNone },
    { "Custom", 0,
      { 0x00, 0x00, 0x00 }, { 0x00, 0x00, 0x00 }, 0x00, false, false, 0,
      { 0x00, 0x00, 0x00 }, { 0x00, 0x00, 0x00 }, 0x00, false, 0,
      kNibbleEncUnknown, kNibbleSpecialNone },
};

/* 4-and-4 code of the address field. */
inline uint8_t Conv44(uint8_t b1, uint8_t b2)
{
    // The first byte carries the odd bits shifted right by one, the second the even bits, and all
    // other bits are ones. For 0xaa and 0xbb, 0xaa becomes 0x155, and masking with 0xbb gives
    // 0x11, which is 17.
    return (uint8_t) (((b1 << 1) | 1) & b2);
}

// The reverse of Conv44: OR with 0xaa sets the filler bits, including the top bit of both bytes.
// The value 0x11 becomes 0xaa, 0xbb. The circular buffer lets the pair straddle the end of the
// track.
inline void Put44(CircularBufferAccess& buf, long offset, uint8_t val)
{
    buf[offset] = (uint8_t) ((val >> 1) | 0xaa);
    buf[offset + 1] = (uint8_t) (val | 0xaa);
}

/* Low two bits of a data byte with the bits exchanged, as 6-and-2 stores them. */
inline uint8_t SwapLow2(uint8_t val)
{
    // Exchanging twice restores the bits, so encoder and decoder share this function. Bits above
    // the low two are dropped; 01 becomes 10, while 00 and 11 stay.
    return (uint8_t) (((val & 0x01) << 1) | ((val & 0x02) >> 1));
}

/*
 * Copies len bytes of the track starting at pos, continuing at the start of the track when the
 * field runs past its end. Returns a pointer into the track when no wrap was needed.
 */
const uint8_t* GetField(const uint8_t* trackBuf, long trackLen, long pos, int len, uint8_t* scratch)
{
    // The track length must be positive, which LoadNibbleTrack ensures. The result may point into
    // the track itself, so it holds only until the track buffer changes.
    pos %= trackLen;
    if (pos + len <= trackLen)
        return trackBuf + pos;
    // On a track of 6384 bytes, a field of 343 at 6200 takes 184 bytes from the end and 159 from
    // the start. The scratch buffer must have room for len bytes.
    ConstCircularBufferAccess cbuf(trackBuf, trackLen);
    for (int i = 0; i < len; i++)
        scratch[i] = cbuf[pos + i];
    return scratch;
}

/* Encodes 256 bytes as a 343-byte 6-and-2 data field. */
void EncodeNibble62(const uint8_t* data, uint8_t seed, uint8_t* out)
{
    uint8_t values[kChunkSize62 + 256];
    // Value k gathers the low bits of bytes k, k+86 and k+172, in bit pairs 0-1, 2-3 and 4-5.
    for (int k = 0; k < kChunkSize62; k++) {
        uint8_t val = SwapLow2(data[k]);
        val |= (uint8_t) (SwapLow2(data[k + kChunkSize62]) << 2);
        // For k = 84 and 85 the third byte would be 256 or 257, past the end of the data, so their
        // top pair stays zero.
        if (k + 2 * kChunkSize62 < 256)
            val |= (uint8_t) (SwapLow2(data[k + 2 * kChunkSize62]) << 4);
        values[k] = val;
    }
    for (int i = 0; i < 256; i++)
        values[kChunkSize62 + i] = data[i] >> 2;

    // Each value is stored XORed with the one before it, starting from the seed. With seed 0, the
    // values 1 and 3 are written as table entries 1 and 2, that is 0x97 and 0x9a.
    uint8_t prev = seed;
    for (int i = 0; i < kChunkSize62 + 256; i++) {
        out[i] = kDiskBytes62[(prev ^ values[i]) & 0x3f];
        prev = values[i];
    }
    // The last value is written once more without XOR. A decoder that has undone the chain holds
    // the same value, so comparing the two checks the whole field.
    out[kChunkSize62 + 256] = kDiskBytes62[prev & 0x3f];
}

/* Decodes a 343-byte 6-and-2 data field into 256 bytes. */
DIError DecodeNibble62(const uint8_t* field, const NibbleDescr* pDescr, uint8_t* data)
{
    // Values are decoded in full before any data byte is written, so a failed decode leaves the
    // caller's buffer untouched.
    uint8_t values[kChunkSize62 + 256];
    uint8_t prev = pDescr->dataChecksumSeed;
    for (int i = 0; i < kChunkSize62 + 256; i++) {
        uint8_t inv = kInvDiskBytes62[field[i]];
        // Six-bit values end at 0x3f, so the 0xff marker cannot be confused with a decoded one.
        if (inv == 0xff)
            return kDIErrInvalidDiskByte;
        // XOR with the previous result undoes the encoder's chain. One misread byte therefore
        // alters the values after it as well, and the error reaches the checksum.
        prev = (uint8_t) ((inv ^ prev) & 0x3f);
        values[i] = prev;
    }
    // The checksum byte has to be a disk byte of the code even for a convention that does not
    // compare it.
    uint8_t checksum = kInvDiskBytes62[field[kChunkSize62 + 256]];
    if (checksum == 0xff)
        return kDIErrInvalidDiskByte;
    // A convention with verification off accepts the mismatch and returns the data as decoded.
    if (checksum != prev && pDescr->dataVerifyChecksum) {
        LOGI("    NIB bad data checksum");
        return kDIErrBadChecksum;
    }

    // Byte 200 shows the mapping: k is 200 % 86 = 28 and the shift is 2 * 2 = 4, which selects the
    // pair the encoder stored for 28 + 172.
    for (int i = 0; i < 256; i++) {
        int k = i % kChunkSize62;
        int shift = (i / kChunkSize62) * 2;
        data[i] = (uint8_t) ((values[kChunkSize62 + i] << 2) | SwapLow2((uint8_t) (values[k] >> shift)));
    }
    return kDIErrNone;
}

/* Encodes 256 bytes as a 411-byte 5-and-3 data field. */
void EncodeNibble53(const uint8_t* data, uint8_t seed, uint8_t* out)
{
    // The high five bits of each byte go to one table and the low three to another. Bytes are
    // taken in groups of five, and within each run of 51 slots the groups are stored in reverse.
    uint8_t top[256];
    uint8_t threes[kThreeSize53];
    for (int i = 0; i <= 50; i++) {
        const uint8_t* d = data + 5 * i;
        top[50 - i] = d[0] >> 3;
        top[101 - i] = d[1] >> 3;
        top[152 - i] = d[2] >> 3;
        top[203 - i] = d[3] >> 3;
        top[254 - i] = d[4] >> 3;
        // Five bytes have fifteen low bits, which fill three five-bit values. Each value holds all
        // three bits of one of the first three bytes, then one bit each of the fourth and fifth.
        // Low bits 5 for d[0], 6 for d[3] and 3 for d[4] give 10110, or 0x16.
        threes[50 - i] = (uint8_t) ((d[0] & 7) << 2 | ((d[3] >> 2) & 1) << 1 | ((d[4] >> 2) & 1));
        threes[101 - i] = (uint8_t) ((d[1] & 7) << 2 | ((d[3] >> 1) & 1) << 1 | ((d[4] >> 1) & 1));
        threes[152 - i] = (uint8_t) ((d[2] & 7) << 2 | (d[3] & 1) << 1 | (d[4] & 1));
    }
    // The groups cover bytes 0 to 254, so the last byte is placed by itself and its low bits use a
    // value of their own.
    top[255] = data[255] >> 3;
    threes[153] = data[255] & 7;

    uint8_t prev = seed;
    int outIdx = 0;
    // The low-bit values go out from the highest index down, and the high-bit values below from
    // the lowest up. The XOR chain runs on across both, so the decoder has to read in exactly this
    // order.
    for (int i = kThreeSize53 - 1; i >= 0; i--) {
        out[outIdx++] = kDiskBytes53[(prev ^ threes[i]) & 0x1f];
        prev = threes[i];
    }
    for (int i = 0; i < 256; i++) {
        out[outIdx++] = kDiskBytes53[(prev ^ top[i]) & 0x1f];
        prev = top[i];
    }
    out[outIdx] = kDiskBytes53[prev & 0x1f];
}

/* Decodes a 411-byte 5-and-3 data field into 256 bytes. */
DIError DecodeNibble53(const uint8_t* field, const NibbleDescr* pDescr, uint8_t* data)
{
    uint8_t top[256];
    uint8_t threes[kThreeSize53];
    // One running value is carried through both loops, as in the encoder; starting again from the
    // seed for the second loop would garble the high bits.
    uint8_t prev = pDescr->dataChecksumSeed;
    int inIdx = 0;
    // The index runs downward because the low-bit values were written highest first.
    for (int i = kThreeSize53 - 1; i >= 0; i--) {
        uint8_t inv = kInvDiskBytes53[field[inIdx++]];
        if (inv == 0xff)
            return kDIErrInvalidDiskByte;
        prev = (uint8_t) ((inv ^ prev) & 0x1f);
        threes[i] = prev;
    }
    for (int i = 0; i < 256; i++) {
        uint8_t inv = kInvDiskBytes53[field[inIdx++]];
        if (inv == 0xff)
            return kDIErrInvalidDiskByte;
        prev = (uint8_t) ((inv ^ prev) & 0x1f);
        top[i] = prev;
    }
    uint8_t checksum = kInvDiskBytes53[field[inIdx]];
    if (checksum == 0xff)
        return kDIErrInvalidDiskByte;
    // As with 6-and-2, data is produced despite a mismatch when the convention does not verify,
    // and nothing is written when it does.
    if (checksum != prev && pDescr->dataVerifyChecksum) {
        LOGI("    NIB bad data checksum (0x%02x)", checksum ^ prev);
        return kDIErrBadChecksum;
    }

    for (int i = 0; i <= 50; i++) {
        // These are the three values that share the low bits of one group. For t0 = 0x16, bits 2
        // to 4 return 5 for d[0], bit 1 is the high low-order bit of d[3], and bit 0 that of d[4].
        uint8_t t0 = threes[50 - i], t1 = threes[101 - i], t2 = threes[152 - i];
        uint8_t* d = data + 5 * i;
        d[0] = (uint8_t) (top[50 - i] << 3 | ((t0 >> 2) & 7));
        d[1] = (uint8_t) (top[101 - i] << 3 | ((t1 >> 2) & 7));
        d[2] = (uint8_t) (top[152 - i] << 3 | ((t2 >> 2) & 7));
        d[3] = (uint8_t) (top[203 - i] << 3 | ((t0 >> 1) & 1) << 2 | ((t1 >> 1) & 1) << 1 | ((t2 >> 1) & 1));
        d[4] = (uint8_t) (top[254 - i] << 3 | (t0 & 1) << 2 | (t1 & 1) << 1 | (t2 & 1));
    }
    data[255] = (uint8_t) (top[255] << 3 | (threes[153] & 7));
    return kDIErrNone;
}

/* Length in disk bytes of a descriptor's data field, or 0 when this layer has no codec for it. */
int DataFieldLength(const NibbleDescr* pDescr)
{
    // Zero is the signal for an encoding that cannot be handled, such as that of the unfilled
    // "Custom" entry. Callers test for it before they read or write a field.
    switch (pDescr->encoding) {
    case kNibbleEnc62:
        return kDataField62Len;
    case kNibbleEnc53:
        return kDataField53Len;
    default:
        return 0;
    }
}

/* Decodes the data field that starts at pos of the track. */
DIError DecodeDataField(const uint8_t* trackBuf, long trackLen, long pos, const NibbleDescr* pDescr,
                        uint8_t* data)
{
    int fieldLen = DataFieldLength(pDescr);
    if (fieldLen == 0) {
        LOGI(" DI no data-field codec for encoding %d", (int) pDescr->encoding);
        return kDIErrNotSupported;
    }
    // It is used only when the field wraps around the end of the track, and it is large enough for
    // both codes.
    uint8_t scratch[kDataField53Len];
    const uint8_t* field = GetField(trackBuf, trackLen, pos, fieldLen, scratch);
    // Other encodings have already returned with length 0, so whatever is not 6-and-2 here is
    // 5-and-3.
    if (pDescr->encoding == kNibbleEnc62)
        return DecodeNibble62(field, pDescr, data);
    return DecodeNibble53(field, pDescr, data);
}

/*
 * The first start position at or after from whose leading address-prolog byte matches (the second
 * byte for conventions that ignore the first), or -1. Every sector lookup scans the whole track, so
 * the scan for the marker byte is left to memchr.
 */
long NextPrologCandidate(const uint8_t* trackBuf, long trackLen, long from, const NibbleDescr* pDescr)
{
    if (pDescr->special != kNibbleSpecialSkipFirstAddrByte) {
        // The start position must lie within the track. One byte is matched here; the caller
        // compares the rest through the circular buffer, because a prolog may continue at the
        // start of the track.
        const void* hit = memchr(trackBuf + from, pDescr->addrProlog[0], trackLen - from);
        return hit != nullptr ? (const uint8_t*) hit - trackBuf : -1;
    }
    // The candidate is the byte before a match of the second prolog byte, which may be the
    // track's first byte when the candidate is its last.
    if (from + 1 < trackLen) {
        // A second prolog byte found at 101 gives candidate 100. The search begins at from + 1, so
        // the result is never before from.
        const void* hit = memchr(trackBuf + from + 1, pDescr->addrProlog[1], trackLen - from - 1);
        if (hit != nullptr)
            return (const uint8_t*) hit - trackBuf - 1;
    }
    // Reached when no candidate lies before the last byte of the track. The second prolog byte
    // would then be byte 0.
    return trackBuf[0] == pDescr->addrProlog[1] ? trackLen - 1 : -1;
}

/*
 * Finds the data field of a sector on a track: the position of its first byte (just past the data
 * prolog), or -1. Stores the volume number of the matching address field in *pVol, and sets
 * *pAddrOnly (when given) when the sector's address field is there but no data field follows it.
 */
long FindNibbleSectorStart(const uint8_t* trackBuf, long trackLen, int track, int sector,
                           const NibbleDescr* pDescr, int* pVol, bool* pAddrOnly = nullptr)
{
    // A sector number is never matched beyond 15 in this layer, so callers limit a convention's
    // sector count to 16 as well.
    assert(sector >= 0 && sector < 16);
    const ConstCircularBufferAccess buffer(trackBuf, trackLen);
    const bool skipFirst = (pDescr->special == kNibbleSpecialSkipFirstAddrByte);
    // The descriptor holds three epilog bytes, so the count is forced into 0 to 3 to keep the
    // comparison inside the array, even for a caller's own descriptor.
    const int epilogCount = pDescr->addrEpilogVerifyCount < 0 ? 0
                            : pDescr->addrEpilogVerifyCount > 3 ? 3
                                                                : pDescr->addrEpilogVerifyCount;

    for (long i = 0; i < trackLen; i++) {
        // The scan jumps to the next possible prolog. After a continue the loop's increment moves
        // past the rejected candidate, so the search always advances and ends within one pass of
        // the track.
        i = NextPrologCandidate(trackBuf, trackLen, i, pDescr);
        if (i < 0)
            break;
        if (skipFirst) {
            // Some disks vary the first prolog byte; match only the other two.
            if (buffer[i + 1] != pDescr->addrProlog[1] || buffer[i + 2] != pDescr->addrProlog[2])
                continue;
        } else {
            if (trackBuf[i] != pDescr->addrProlog[0] || buffer[i + 1] != pDescr->addrProlog[1] ||
                buffer[i + 2] != pDescr->addrProlog[2])
                continue;
        }

        // Behind the three prolog bytes, volume, track, sector and checksum take two bytes each,
        // at i+3 to i+10. The epilog follows at i+11.
        int hdrVol = Conv44(buffer[i + 3], buffer[i + 4]);
        int hdrTrack = Conv44(buffer[i + 5], buffer[i + 6]);
        int hdrSector = Conv44(buffer[i + 7], buffer[i + 8]);
        int hdrChksum = Conv44(buffer[i + 9], buffer[i + 10]);

        if (pDescr->addrVerifyTrack && hdrTrack != track) {
            LOGI("  Track mismatch (T=%d) got T=%d,S=%d", track, hdrTrack, hdrSector);
            continue;
        }
        // The stored checksum is the XOR of the seed and the three numbers, so XOR over all of
        // them must be zero. With seed 0, volume 254, track 17 and sector 5 it is 0xea.
        if (pDescr->addrVerifyChecksum &&
            (pDescr->addrChecksumSeed ^ hdrVol ^ hdrTrack ^ hdrSector ^ hdrChksum) != 0) {
            LOGI("   Addr checksum mismatch (want T=%d,S=%d, got T=%d,S=%d)", track, sector, hdrTrack,
                 hdrSector);
            continue;
        }

        bool epilogOkay = true;
        for (int e = 0; e < epilogCount; e++) {
            if (buffer[i + 11 + e] != pDescr->addrEpilog[e]) {
                epilogOkay = false;
                break;
            }
        }
        if (!epilogOkay) {
            i += 3;  // the loop adds the fourth
            continue;
        }

        // The halving comes after the checksum test, since the checksum covers the number as
        // recorded. Beyond track 2 a recorded 6 means sector 3, and an odd number is not a sector.
        if (pDescr->special == kNibbleSpecialMuse && track > 2) {
            // Muse disks record doubled sector numbers beyond the first tracks.
            if (hdrSector & 1) {
                i += 3;
                continue;
            }
            hdrSector /= 2;
        }

        if (hdrSector == sector) {
            // The data prolog is looked for in a limited window, so that a sector without data
            // does not pick up the data field of a sector further along.
            for (long p = i + 3; p <= i + kDataPrologSearchEnd; p++) {
                if (buffer[p] == pDescr->dataProlog[0] && buffer[p + 1] == pDescr->dataProlog[1] &&
                    buffer[p + 2] == pDescr->dataProlog[2]) {
                    if (pVol != nullptr)
                        *pVol = hdrVol;
                    // The position is brought back into the track: with length 6384, a prolog
                    // found at 6382 gives 6385 % 6384 = 1.
                    return (p + 3) % trackLen;
                }
            }
            // The scan goes on, because another address field for the same sector may still lead
            // to data. The flag then stays set beside a valid position, so it has meaning only
            // when the result is -1.
            if (pAddrOnly != nullptr)
                *pAddrOnly = true;
        }
        i += 3;
    }
    return -1;
}

}  // namespace

/* ---------------------------------------------------------------------------------------------- */
/* Tables and descriptors */

void DiskImg::CalcNibbleInvTables()
{
    // This has to run before any sector is decoded. Filling with 0xff first leaves each byte
    // outside the code marked as invalid; running it again produces the same tables.
    memset(kInvDiskBytes62, 0xff, sizeof(kInvDiskBytes62));
    for (int i = 0; i < NELEM(kDiskBytes62); i++) {
        assert(kDiskBytes62[i] >= 0x96);
        kInvDiskBytes62[kDiskBytes62[i]] = (uint8_t) i;
    }
    memset(kInvDiskBytes53, 0xff, sizeof(kInvDiskBytes53));
    for (int i = 0; i < NELEM(kDiskBytes53); i++) {
        assert(kDiskBytes53[i] >= 0x96);
        kInvDiskBytes53[kDiskBytes53[i]] = (uint8_t) i;
    }
}

// The enum value is the index, so the table must keep the order of StdNibbleDescr. The pointer
// refers to static constant data that the caller does not own; an index out of range gives null.
const NibbleDescr* DiskImg::GetStdNibbleDescr(StdNibbleDescr idx)
{
    if ((int) idx < 0 || (int) idx >= (int) kNibbleDescrMAX)
        return nullptr;
    return &kStdNibbleDescrs[(int) idx];
}

// The image points at the entry in its descriptor table rather than copying it, so a later change
// to that entry takes effect at once.
void DiskImg::SetNibbleDescr(int idx)
{
    assert(idx >= 0 && idx < kNibbleDescrMAX);
    assert(fpNibbleDescrTable != nullptr && idx < fNumNibbleDescrEntries);
    fpNibbleDescr = &fpNibbleDescrTable[idx];
}

// Null deselects the current convention and leaves the table alone. Otherwise the descriptor is
// copied into the custom slot, and the caller's copy need not outlive the call. With a positive
// sector count, the slot is also tried by AnalyzeNibbleData instead of being skipped.
void DiskImg::SetCustomNibbleDescr(const NibbleDescr* pDescr)
{
    if (pDescr == nullptr) {
        fpNibbleDescr = nullptr;
        return;
    }
    assert(fpNibbleDescrTable != nullptr && fNumNibbleDescrEntries > kNibbleDescrCustom);
    fpNibbleDescrTable[kNibbleDescrCustom] = *pDescr;
    // The description must stay a string whatever the caller handed over.
    fpNibbleDescrTable[kNibbleDescrCustom].description[sizeof(pDescr->description) - 1] = '\0';
    fpNibbleDescr = &fpNibbleDescrTable[kNibbleDescrCustom];
}

/* ---------------------------------------------------------------------------------------------- */
/* Track geometry */

int DiskImg::GetNibbleTrackFormatLength() const
{
    // This is the nominal length of a freshly laid out track. For variable-length images it
    // differs from the limit in MaxNibbleTrackLength, which follows the largest slot.
    switch (fPhysical) {
    case kPhysicalFormatNib525_6656:
        return kTrackLenNib525;
    case kPhysicalFormatNib525_6384:
        return kTrackLenNb2525;
    case kPhysicalFormatNib525_Var:
        if (fFileFormat == kFileFormatTrackStar || fFileFormat == kFileFormatFDI || fFileFormat == kFileFormatWoz)
            return kTrackLenNb2525;
        assert(!"variable-length nibbles outside TrackStar, FDI or WOZ");
        return -1;
    default:
        assert(!"not a nibble format");
        return -1;
    }
}

// The container's answer is passed on unchecked, as is the length below; LoadNibbleTrack and
// SaveNibbleTrack test both before they touch any bytes.
int DiskImg::GetNibbleTrackOffset(long track) const
{
    assert(fpImageWrapper != nullptr);
    return fpImageWrapper->GetNibbleTrackOffset(fPhysical, (int) track);
}

int DiskImg::GetNibbleTrackLength(long track) const
{
    assert(fpImageWrapper != nullptr);
    return fpImageWrapper->GetNibbleTrackLength(fPhysical, (int) track);
}

int DiskImg::GetNibbleNumTracks() const
{
    // Just the variable-length format asks its container; the two fixed formats always have the
    // standard count, as does a variable one that has no container yet.
    if (fPhysical == kPhysicalFormatNib525_Var && fpImageWrapper != nullptr)
        return fpImageWrapper->GetNibbleNumTracks();
    return kTrackCount525;
}

/* Longest track a container of this image can hold. */
static int MaxNibbleTrackLength(DiskImg::PhysicalFormat physical)
{
    // An unknown format gives 0, which makes WriteNibbleTrack refuse any track for it.
    switch (physical) {
    case DiskImg::kPhysicalFormatNib525_6656:
        return DiskImg::kTrackLenNib525;
    case DiskImg::kPhysicalFormatNib525_6384:
        return DiskImg::kTrackLenNb2525;
    case DiskImg::kPhysicalFormatNib525_Var:
        return DiskImg::kTrackLenTrackStar525;
    default:
        return 0;
    }
}

/* ---------------------------------------------------------------------------------------------- */
/* Track cache */

DIError DiskImg::LoadNibbleTrack(long track, long* pTrackLen)
{
    assert(track >= 0 && track < kMaxNibbleTracks525);

    // The geometry is asked for even when the track is already cached, because the caller needs
    // the length. A track must fit the buffer and lie inside the data; with a negative fLength the
    // end is not checked.
    const long trackLen = GetNibbleTrackLength(track);
    const long trackOffset = GetNibbleTrackOffset(track);
    // The container's answers can come from a file header: check them before trusting them.
    if (trackLen <= 0 || trackLen > kTrackAllocSize || trackOffset < 0 ||
        (fLength >= 0 && trackOffset + trackLen > fLength)) {
        LOGI("  DI track %ld has bad geometry (off=%ld len=%ld, data=%ld)", track, trackOffset,
             trackLen, (long) fLength);
        return kDIErrReadFailed;
    }
    *pTrackLen = trackLen;

    // One track is kept, so reading all sectors of a track costs a single copy from the container.
    if (track == fNibbleTrackLoaded)
        return kDIErrNone;

    LOGI("  DI loading track %ld", track);
    // The cache is marked empty before its buffer is overwritten. If the copy failed midway, the
    // old track number would otherwise stand for mixed bytes.
    fNibbleTrackLoaded = -1;
    if (fNibbleTrackBuf == nullptr) {
        // The buffer has the maximum size from the start, so it can serve tracks of any accepted
        // length without being allocated again.
        fNibbleTrackBuf = new (std::nothrow) uint8_t[kTrackAllocSize];
        if (fNibbleTrackBuf == nullptr)
            return kDIErrMalloc;
    }

    DIError dierr = CopyBytesOut(fNibbleTrackBuf, trackOffset, (int) trackLen);
    if (dierr != kDIErrNone)
        return dierr;

    // The number is recorded after the copy has succeeded, which makes a failed load repeat the
    // read next time.
    fNibbleTrackLoaded = (int) track;
    return kDIErrNone;
}

DIError DiskImg::SaveNibbleTrack()
{
    // Saving writes the cached track back to its own place, so a load must have come first; the
    // caller changes fNibbleTrackBuf in between.
    if (fNibbleTrackLoaded < 0) {
        LOGI("ERROR: tried to save track without loading it first");
        return kDIErrInternal;
    }
    // The length is asked for again rather than remembered from the load, because WriteNibbleTrack
    // may have changed it since.
    const long trackLen = GetNibbleTrackLength(fNibbleTrackLoaded);
    const long trackOffset = GetNibbleTrackOffset(fNibbleTrackLoaded);
    if (trackLen <= 0 || trackLen > kTrackAllocSize || trackOffset < 0) {
        LOGI("  DI track %d has bad geometry (off=%ld len=%ld)", fNibbleTrackLoaded, trackOffset,
             trackLen);
        fNibbleTrackLoaded = -1;
        return kDIErrInternal;
    }
    DIError dierr = CopyBytesIn(fNibbleTrackBuf, trackOffset, (int) trackLen);
    if (dierr != kDIErrNone) {
        // The cached bytes were changed but not stored: drop them so reads see what is stored.
        fNibbleTrackLoaded = -1;
    }
    return dierr;
}

DIError DiskImg::ReadNibbleTrack(long track, uint8_t* buf, long* pTrackLen)
{
    long trackLen = 0;
    DIError dierr = LoadNibbleTrack(track, &trackLen);
    if (dierr != kDIErrNone) {
        LOGI("   DI ReadNibbleTrack: LoadNibbleTrack %ld failed", track);
        return dierr;
    }
    // The caller's buffer must have room for the longest track, up to kTrackAllocSize, since the
    // length is known only after the load.
    memcpy(buf, fNibbleTrackBuf, trackLen);
    *pTrackLen = trackLen;
    return kDIErrNone;
}

DIError DiskImg::WriteNibbleTrack(long track, const uint8_t* buf, long trackLen)
{
    long oldTrackLen = 0;
    // The load checks the track's geometry, allocates the buffer and makes this the cached track,
    // which SaveNibbleTrack relies on. It also supplies the old length used below.
    DIError dierr = LoadNibbleTrack(track, &oldTrackLen);
    if (dierr != kDIErrNone) {
        LOGI("   DI WriteNibbleTrack: LoadNibbleTrack %ld failed", track);
        return dierr;
    }

    // The length is tested before the buffer is touched, so a refused write leaves the cached
    // track as it was.
    const int maxLen = MaxNibbleTrackLength(fPhysical);
    if (trackLen > maxLen) {
        LOGI("ERROR: tried to write too-long track len (%ld vs %d)", trackLen, maxLen);
        return kDIErrInvalidArg;
    }
    if (trackLen <= 0) {
        LOGI("ERROR: tried to write empty track (len=%ld)", trackLen);
        return kDIErrInvalidArg;
    }

    // A shorter track leaves 0xff behind its end in the buffer instead of remains of the old one.
    if (trackLen < oldTrackLen)
        memset(fNibbleTrackBuf, 0xff, oldTrackLen);
    memcpy(fNibbleTrackBuf, buf, trackLen);
    // The container must learn the new length before the save, because SaveNibbleTrack asks it how
    // many bytes to store.
    fpImageWrapper->SetNibbleTrackLength((int) track, (int) trackLen);

    return SaveNibbleTrack();
}

/* ---------------------------------------------------------------------------------------------- */
/* Sectors */

DIError DiskImg::ReadNibbleSector(long track, int sector, void* buf, const NibbleDescr* pNibbleDescr)
{
    if (pNibbleDescr == nullptr) {
        LOGI(" DI ReadNibbleSector: pNibbleDescr is NULL, returning failure");
        return kDIErrUnreadableSectors;
    }
    // The sector must exist in the convention and also stay below 16, the limit asserted by
    // FindNibbleSectorStart. A 13-sector convention refuses sector 13.
    if (sector < 0 || sector >= pNibbleDescr->numSectors || sector >= 16) {
        LOGI(" DI ReadNibbleSector: bad sector number request");
        return kDIErrInvalidSector;
    }
    assert(IsNibbleFormat(fPhysical));
    assert(track >= 0 && track < GetNumTracks());

    long trackLen = 0;
    DIError dierr = LoadNibbleTrack(track, &trackLen);
    if (dierr != kDIErrNone) {
        LOGI("   DI ReadNibbleSector: LoadNibbleTrack %ld failed", track);
        return dierr;
    }

    int vol = 0;
    // No position means that no acceptable address field with data was found. A field that is
    // found but does not decode returns the decoder's own error instead.
    long pos = FindNibbleSectorStart(fNibbleTrackBuf, trackLen, (int) track, sector, pNibbleDescr, &vol);
    if (pos < 0)
        return kDIErrSectorUnreadable;

    return DecodeDataField(fNibbleTrackBuf, trackLen, pos, pNibbleDescr, (uint8_t*) buf);
}

DIError DiskImg::WriteNibbleSector(long track, int sector, const void* buf,
                                   const NibbleDescr* pNibbleDescr)
{
    assert(pNibbleDescr != nullptr);
    assert(IsNibbleFormat(fPhysical));
    assert(track >= 0 && track < GetNumTracks());
    assert(sector >= 0 && sector < pNibbleDescr->numSectors && sector < 16);
    assert(!fReadOnly);

    // The codec is checked before the track is loaded, so an unsupported encoding fails without
    // any change to the cache.
    const int fieldLen = DataFieldLength(pNibbleDescr);
    if (fieldLen == 0) {
        LOGI(" DI WriteNibbleSector: no data-field codec for encoding %d", (int) pNibbleDescr->encoding);
        return kDIErrNotSupported;
    }

    long trackLen = 0;
    DIError dierr = LoadNibbleTrack(track, &trackLen);
    if (dierr != kDIErrNone) {
        LOGI("   DI WriteNibbleSector: LoadNibbleTrack %ld failed", track);
        return dierr;
    }

    int vol = 0;
    // The new data replaces an existing data field. A sector that has an address field but no data
    // field gets -1 here and is refused.
    long pos = FindNibbleSectorStart(fNibbleTrackBuf, trackLen, (int) track, sector, pNibbleDescr, &vol);
    if (pos < 0)
        return kDIErrSectorUnreadable;

    uint8_t field[kDataField53Len];
    if (pNibbleDescr->encoding == kNibbleEnc62)
        EncodeNibble62((const uint8_t*) buf, pNibbleDescr->dataChecksumSeed, field);
    else
        EncodeNibble53((const uint8_t*) buf, pNibbleDescr->dataChecksumSeed, field);

    // Encoded fields of one code all have the same length, so the new one covers the old exactly.
    // Address fields, gaps and epilogs stay as they were, and the buffer wraps where the field
    // crosses the end of the track.
    CircularBufferAccess buffer(fNibbleTrackBuf, trackLen);
    for (int i = 0; i < fieldLen; i++)
        buffer[pos + i] = field[i];

    // The whole track is written back, not just the field. If that fails, the cache is dropped
    // along with the change.
    dierr = SaveNibbleTrack();
    if (dierr != kDIErrNone) {
        LOGI("   DI ReadNibbleSector: SaveNibbleTrack %ld failed", track);
        return dierr;
    }
    return kDIErrNone;
}

int DiskImg::TestNibbleTrack(int track, const NibbleDescr* pNibbleDescr, int* pVol, int* pAddrOnly)
{
    if (pAddrOnly != nullptr)
        *pAddrOnly = 0;
    assert(pNibbleDescr != nullptr);
    assert(track >= 0 && track < kTrackCount525);

    long trackLen = 0;
    // A track that cannot be loaded counts as having no good sectors, so analysis moves on instead
    // of failing.
    if (LoadNibbleTrack(track, &trackLen) != kDIErrNone) {
        LOGI("   DI FindNibbleSectorStart: LoadNibbleTrack failed");
        return 0;
    }

    const int numSectors = pNibbleDescr->numSectors > 16 ? 16 : pNibbleDescr->numSectors;
    int count = 0;
    for (int sector = 0; sector < numSectors; sector++) {
        int vol = 0;
        bool addrOnly = false;
        long pos = FindNibbleSectorStart(fNibbleTrackBuf, trackLen, track, sector, pNibbleDescr, &vol, &addrOnly);
        // The address-only count is raised just for sectors without a data field; one whose data
        // is found but damaged adds to neither count.
        if (pos < 0) {
            if (addrOnly && pAddrOnly != nullptr)
                (*pAddrOnly)++;
            continue;
        }
        // The volume is taken as soon as a data field is found, even if it does not decode. The
        // last such sector decides, and with none the caller's value is left alone.
        if (pVol != nullptr)
            *pVol = vol;
        uint8_t sctBuf[kSectorSize];
        // The decoded bytes are thrown away; the result matters because it shows that the disk
        // bytes, and the checksum where verified, fit the convention.
        if (DecodeDataField(fNibbleTrackBuf, trackLen, pos, pNibbleDescr, sctBuf) == kDIErrNone)
            count++;
    }

    LOGI("   Tests on track=%d with '%s' returning count=%d", track, pNibbleDescr->description, count);
    return count;
}

DIError DiskImg::AnalyzeNibbleData()
{
    assert(IsNibbleFormat(fPhysical));

    if (fPhysical == kPhysicalFormatNib525_Var) {
        fNumTracks = fpImageWrapper->GetNibbleNumTracks();
        assert(fNumTracks > 0);
    } else {
        fNumTracks = kTrackCount525;
    }
    // LoadNibbleTrack asserts this limit, so a container that reports more tracks has the rest
    // left out.
    if (fNumTracks > kMaxNibbleTracks525)
        fNumTracks = kMaxNibbleTracks525;

    // A match needs three of these tracks, so an image with fewer than 18 tracks cannot be
    // recognised: with 17 tracks, just 1 and 16 are tested.
    static constexpr int kTestTracks[] = { 1, 16, 17, 26 };
    // The first match wins, so order matters. The standard conventions come before the patched
    // ones, which check less and would also accept a standard disk.
    for (int i = 0; i < fNumNibbleDescrEntries; i++) {
        const NibbleDescr* pDescr = &fpNibbleDescrTable[i];
        if (pDescr->numSectors <= 0) {
            LOGI("  Skipping '%s'", pDescr->description);
            continue;
        }
        LOGI("  Trying '%s'", pDescr->description);

        // A 13-sector disk's format writes only address fields; data fields come with the first write
        // of each sector, so the tracks a new disk has not used yet hold no data field at all. Such a
        // track stands in for a good one as long as one test track does decode.
        int goodTracks = 0, blankTracks = 0;
        int vol = kVolumeNumNotSet;
        for (int track : kTestTracks) {
            if (track >= fNumTracks)
                continue;
            int addrOnly = 0;
            // The volume number is taken from track 17 alone. It stays kVolumeNumNotSet when no
            // data field is found there.
            int count = TestNibbleTrack(track, pDescr, track == 17 ? &vol : nullptr, &addrOnly);
            // Up to three bad sectors are tolerated: 13 of 16 or 10 of 13 are enough. The same
            // threshold applies to address fields on a blank track.
            if (count > pDescr->numSectors - 4)
                goodTracks++;
            else if (count == 0 && addrOnly > pDescr->numSectors - 4)
                blankTracks++;
        }

        // Two good tracks and one blank one are accepted, two good tracks alone are not, and four
        // blank ones are not either, since nothing would have shown that the data code fits.
        if (goodTracks >= 3 || (goodTracks >= 1 && goodTracks + blankTracks >= 3)) {
            LOGI("  Looks like '%s' (%d-sector), vol=%d", pDescr->description, pDescr->numSectors, vol);
            fpNibbleDescr = pDescr;
            fDOSVolumeNum = (int16_t) vol;
            return kDIErrNone;
        }
    }

    LOGI("AnalyzeNibbleData did not find matching NibbleDescr");
    return kDIErrUnreadableSectors;
}

/* ---------------------------------------------------------------------------------------------- */
/* Formatting */

DIError DiskImg::FormatNibbles(GenericFD* pGFD) const
{
    assert(pGFD != nullptr);
    assert(fHasNibbles);
    assert(fNumTracks > 0);
    assert(fpImageWrapper != nullptr);

    int allocLen, layoutLen;
    switch (fPhysical) {
    case kPhysicalFormatNib525_6656:
        // The first length is how many bytes each track takes in the output, the second how many
        // of them belong to the track. They differ for the variable-length format, whose slots are
        // larger than the layout.
        allocLen = layoutLen = kTrackLenNib525;
        break;
    case kPhysicalFormatNib525_6384:
        allocLen = layoutLen = kTrackLenNb2525;
        break;
    case kPhysicalFormatNib525_Var:
        allocLen = kTrackLenTrackStar525;
        layoutLen = kTrackLenNb2525;
        break;
    default:
        assert(!"not a nibble format");
        return kDIErrInternal;
    }

    std::vector<uint8_t> trackBuf(kTrackAllocSize);
    uint8_t dataField[kDataField53Len];
    int fieldLen = 0;
    const NibbleDescr* pDescr = fpNibbleDescr;
    if (fHasSectors) {
        // The address fields need the volume number and the data fields need a codec, so both are
        // required before anything is written. An image without sectors skips this and gets tracks
        // of plain 0xff.
        if (pDescr == nullptr || pDescr->numSectors != fNumSectPerTrack ||
            (pDescr->encoding != kNibbleEnc53 && pDescr->encoding != kNibbleEnc62) ||
            fDOSVolumeNum == kVolumeNumNotSet) {
            assert(!"FormatNibbles needs a matching descriptor and a volume number");
            return kDIErrInternal;
        }
        // Every sector of a fresh disk holds zeroes: encode the data field once.
        uint8_t zeroes[kSectorSize] = {};
        fieldLen = DataFieldLength(pDescr);
        if (pDescr->encoding == kNibbleEnc62)
            EncodeNibble62(zeroes, pDescr->dataChecksumSeed, dataField);
        else
            EncodeNibble53(zeroes, pDescr->dataChecksumSeed, dataField);
    }

    DIError dierr = pGFD->Rewind();
    if (dierr != kDIErrNone)
        return dierr;

    for (int track = 0; track < fNumTracks; track++) {
        // Filling with 0xff provides all the gaps, so the layout below just steps over them. It
        // also clears the fields of the previous track.
        memset(trackBuf.data(), 0xff, trackBuf.size());
        if (fHasSectors) {
            CircularBufferAccess buffer(trackBuf.data(), allocLen);
            // The layout begins after a leading gap of 48 bytes, which is part of the total
            // checked after the loop.
            long pos = 48;
            const uint8_t vol = (uint8_t) fDOSVolumeNum;
            for (int sector = 0; sector < fNumSectPerTrack; sector++) {
                for (int j = 0; j < 3; j++)
                    buffer[pos++] = pDescr->addrProlog[j];
                Put44(buffer, pos, vol);
                Put44(buffer, pos + 2, (uint8_t) track);
                Put44(buffer, pos + 4, (uint8_t) sector);
                // The checksum uses the same seed and XOR that FindNibbleSectorStart tests, so
                // fresh sectors can be found again with this descriptor.
                Put44(buffer, pos + 6, (uint8_t) (pDescr->addrChecksumSeed ^ vol ^ track ^ sector));
                pos += 8;
                for (int j = 0; j < 3; j++)
                    buffer[pos++] = pDescr->addrEpilog[j];
                pos += 6;  // gap of 0xff
                for (int j = 0; j < 3; j++)
                    buffer[pos++] = pDescr->dataProlog[j];
                for (int j = 0; j < fieldLen; j++)
                    buffer[pos++] = dataField[j];
                for (int j = 0; j < 3; j++)
                    buffer[pos++] = pDescr->dataEpilog[j];
                pos += 27;  // gap of 0xff
            }
            // A 6-and-2 sector takes 3+8+3+6+3+343+3+27 = 396 bytes, and 48 + 16 * 396 = 6384.
            // With 5-and-3 it is 464, and 48 + 13 * 464 = 6080. A change to any gap has to change
            // these totals too.
            if (!((fNumSectPerTrack == 16 && pos == 6384) || (fNumSectPerTrack == 13 && pos == 6080))) {
                assert(!"unexpected nibble track layout length");
                return kDIErrInternal;
            }
        }

        // The full slot is written each time, so tracks follow one another at a fixed distance and
        // any space behind the layout is 0xff.
        dierr = pGFD->Write(trackBuf.data(), allocLen);
        if (dierr != kDIErrNone) {
            LOGI(" DI FormatNibbles: write of track %d failed (err=%d)", track, dierr);
            return dierr;
        }
        // The container is told the laid-out length, not the slot size. A 13-sector track thus
        // ends in further 0xff bytes after its 6080; without sectors the whole slot counts as the
        // track.
        fpImageWrapper->SetNibbleTrackLength(track, fHasSectors ? layoutLen : allocLen);
    }
    return kDIErrNone;
}

}  // namespace DiskImgLib
