/*
 * Nibble35.cpp: 3.5-inch GCR tracks into 512-byte blocks.
 *
 * Address field: D5 AA 96, then track, sector, side, format and checksum as 6-and-2 disk bytes, then
 * DE AA. Data field: D5 AA AD, the sector number, 699 disk bytes (175 groups: a byte of top bits
 * and three low-six-bit values, the last group two), a 4-byte checksum and DE AA.
 */
#include "Nibble35.h"

#include <cstring>

namespace DiskImgLib {

namespace {

// Indexed by six-bit value. Neither 0xd5 nor 0xaa is in the table, so encoded data can't contain a
// field prolog.
constexpr uint8_t kDiskBytes62[64] = {
    0x96, 0x97, 0x9a, 0x9b, 0x9d, 0x9e, 0x9f, 0xa6, 0xa7, 0xab, 0xac, 0xad, 0xae, 0xaf, 0xb2, 0xb3,
    0xb4, 0xb5, 0xb6, 0xb7, 0xb9, 0xba, 0xbb, 0xbc, 0xbd, 0xbe, 0xbf, 0xcb, 0xcd, 0xce, 0xcf, 0xd3,
    0xd6, 0xd7, 0xd9, 0xda, 0xdb, 0xdc, 0xdd, 0xde, 0xdf, 0xe5, 0xe6, 0xe7, 0xe9, 0xea, 0xeb, 0xec,
    0xed, 0xee, 0xef, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf9, 0xfa, 0xfb, 0xfc, 0xfd, 0xfe, 0xff,
};

// Lies outside the valid range 0..63, so one compare tells a bad disk byte from a decoded value.
constexpr uint8_t kInvalid = 0xff;

struct InvTable {
    uint8_t inv[256];
};

constexpr InvTable MakeInvTable()
{
    InvTable table {};
    // The value-initialised table holds zeros, and 0 is the valid decoding of 0x96, so every entry
    // has to be set to kInvalid before the 64 real ones go in.
    for (int i = 0; i < 256; i++)
        table.inv[i] = kInvalid;
    for (int i = 0; i < 64; i++)
        table.inv[kDiskBytes62[i]] = (uint8_t) i;
    return table;
}

/* Six-bit value of each disk byte, kInvalid for bytes that are not 6-and-2 disk bytes. */
constexpr InvTable kInvDiskBytes62 = MakeInvTable();

constexpr uint8_t kAddrProlog[3] = { 0xd5, 0xaa, 0x96 };
constexpr uint8_t kDataProlog[3] = { 0xd5, 0xaa, 0xad };
constexpr uint8_t kEpilog[2] = { 0xde, 0xaa };
constexpr int kDataPrologSearchLen = 48;    // the data prolog starts within pos .. pos + 47
constexpr uint8_t kWorkFill = 0xa9;

inline uint8_t Inv(uint8_t diskByte)
{
    return kInvDiskBytes62.inv[diskByte];
}

// Callers pass positions up to the last byte of the track, so pos + 1 and pos + 2 may lie past its
// end; the circular buffer lets a field straddle that point.
inline bool Matches3(const ConstCircularBufferAccess& buffer, long pos, const uint8_t* pattern)
{
    return buffer[pos] == pattern[0] && buffer[pos + 1] == pattern[1] && buffer[pos + 2] == pattern[2];
}

}  // namespace

// Each zone of 16 cylinders has one sector per track fewer than the zone outside it: with a
// maximum of 12, cylinders 0-15 have 12 and cylinders 64-79 have 8.
int Nibble35::SectorsPerTrack35(int cyl)
{
    assert(cyl >= 0 && cyl < kCylindersPerDisk);
    return kMaxSectorsPerTrack - cyl / 16;
}

// Blocks run through the sectors of head 0, then head 1, then the next cylinder. With 12 sectors
// in the outer zone, cyl 17, head 1, sect 3 gives 384 for zone 0, 22 for cylinder 16, 11 for head
// 0 and 3 for the sector: block 420.
int Nibble35::CylHeadSect35ToBlock(int cyl, int head, int sect)
{
    assert(cyl >= 0 && cyl < kCylindersPerDisk);
    assert(head >= 0 && head < kHeadsPerCylinder);
    assert(sect >= 0 && sect < SectorsPerTrack35(cyl));

    // Whole zones of 16 cylinders below this one, then the cylinders of this zone.
    int block = 0;
    const int zone = cyl / 16;
    for (int z = 0; z < zone; z++)
        block += 16 * kHeadsPerCylinder * (kMaxSectorsPerTrack - z);
    block += (cyl % 16) * kHeadsPerCylinder * SectorsPerTrack35(cyl);
    if (head == 1)
        block += SectorsPerTrack35(cyl);
    block += sect;
    assert(block < kNumBlocks);
    return block;
}

// Scans from startPos for an address field that decodes, names a sector this cylinder can have and
// passes its checksum. Returns the position just after its ten bytes, or -1 when the track runs
// out. The result can be trackLen or more if the field crosses the end; *pSector is set only on
// success.
long Nibble35::FindNextSector35(const ConstCircularBufferAccess& buffer, long startPos, int cyl, int head,
                                int* pSector)
{
    const long trackLen = buffer.GetLength();
    // The head is in bit 5, and bit 0 carries the part of the cylinder number that doesn't fit the
    // six-bit track value. Cylinder 70, head 1 has track 6 and side 33.
    const int expectedSide = head * 32 + cyl / 64;
    for (long a = startPos; a < trackLen; a++) {
        if (!Matches3(buffer, a, kAddrProlog))
            continue;

        uint8_t hdr[5];
        bool garbled = false;
        for (int i = 0; i < 5; i++) {
            hdr[i] = Inv(buffer[a + 3 + i]);
            if (hdr[i] == kInvalid)
                garbled = true;
        }
        if (garbled) {
            LOGI("Nib35: garbled address header found");
            continue;
        }
        const uint8_t track = hdr[0], sector = hdr[1], side = hdr[2], format = hdr[3], checksum = hdr[4];
        // A wrong side value is only logged; the range and checksum tests below decide whether the
        // header is used.
        if (side != expectedSide)
            LOGI("Nib35: unexpected value for side: %d on cyl=%d head=%d", side, cyl, head);
        // A six-bit value can be as high as 63, and the caller uses the sector as an array index
        // and buffer offset, so it must be bounded here.
        if (sector >= SectorsPerTrack35(cyl)) {
            LOGI("Nib35: invalid value for sector: %d (cyl=%d)", sector, cyl);
            continue;
        }
        const uint8_t computed = (uint8_t) (track ^ sector ^ side ^ format);
        if (checksum != computed) {
            LOGI("Nib35: unexpected checksum: 0x%02x vs. 0x%02x", checksum, computed);
            continue;
        }
        if (buffer[a + 8] != kEpilog[0] || buffer[a + 9] != kEpilog[1])
            LOGI("Nib35: invalid address epilog");
        *pSector = sector;
        return a + 10;
    }
    return -1;
}

// The first disk byte holds the top two bits of all three sums, and the low six bits follow in the
// order c3, c2, c1. For c1 = 0xc5, the low two bits of the first value are 3 and the last value is
// 5: 3 << 6 | 5.
bool Nibble35::UnpackChecksum35(const ConstCircularBufferAccess& buffer, long pos, uint32_t* pChecksum)
{
    uint8_t vals[4];
    for (int i = 0; i < 4; i++) {
        vals[i] = Inv(buffer[pos + i]);
        if (vals[i] == kInvalid) {
            LOGI("nib25: found invalid disk byte in checksum");
            return false;
        }
    }
    const uint8_t t = vals[0];
    const uint32_t c1 = (uint32_t) ((t & 0x03) << 6 | vals[3]);
    const uint32_t c2 = (uint32_t) ((t & 0x0c) << 4 | vals[2]);
    const uint32_t c3 = (uint32_t) ((t & 0x30) << 2 | vals[1]);
    *pChecksum = c1 << 16 | c2 << 8 | c3;
    return true;
}

// Decodes the data field that follows the address field ending at pos. A true result means only
// that all bytes were readable: the caller must compare the two checksums itself. On false,
// sectorBuf may be partly written.
bool Nibble35::DecodeNibbleSector35(const ConstCircularBufferAccess& buffer, long pos, uint8_t* sectorBuf,
                                    uint32_t* pStoredChecksum, uint32_t* pComputedChecksum,
                                    long* pDataStart)
{
    long start = -1;
    // The short window makes a sector without a nearby data field fail, instead of being paired
    // with one much further along the track.
    for (long p = pos; p < pos + kDataPrologSearchLen; p++) {
        if (Matches3(buffer, p, kDataProlog)) {
            start = p + 4;   // past the prolog and the sector number
            break;
        }
    }
    if (start < 0) {
        LOGI("nib25: could not find start of data field");
        return false;
    }

    uint32_t c1 = 0, c2 = 0, c3 = 0;
    uint8_t* out = sectorBuf;
    long in = start;
    for (int k = 0; k < kChunkSize35; k++) {
        const bool last = (k == kChunkSize35 - 1);
        // The last group has no third data byte: 174 * 3 + 2 = 524 bytes out of 174 * 4 + 3 = 699
        // disk bytes. Its vals[3] stays 0 and passes the validity test.
        const int count = last ? 3 : 4;
        uint8_t raw[4] = { 0, 0, 0, 0 };
        uint8_t vals[4] = { 0, 0, 0, 0 };
        for (int i = 0; i < count; i++) {
            raw[i] = buffer[in + i];
            vals[i] = Inv(raw[i]);
        }
        for (int i = 0; i < count; i++) {
            if (vals[i] == kInvalid) {
                LOGI("Nib25: found invalid disk byte in sector data at %d", (int) (in - start));
                LOGI("       (one of 0x%02x 0x%02x 0x%02x 0x%02x)", raw[0], raw[1], raw[2], raw[3]);
                return false;
            }
        }
        in += count;

        // The first value of a group supplies bits 6 and 7 of the other three, with the first data
        // byte's pair highest.
        const uint8_t t = vals[0];
        const uint32_t x = (uint32_t) ((t & 0x30) << 2 | vals[1]);
        const uint32_t y = (uint32_t) ((t & 0x0c) << 4 | vals[2]);
        const uint32_t z = (uint32_t) ((t & 0x03) << 6 | vals[3]);

        // Rotate c1 left; the bit that leaves bit 7 comes back as bit 0 and as the carry.
        c1 = (c1 & 0xff) << 1;
        // For example, c1 = 0x81 shifts to 0x102, so the carry is 1 and c1 becomes 0x03.
        const uint32_t carry = (c1 & 0x100) ? 1 : 0;
        c1 = (c1 | carry) & 0xff;

        // Order matters from here: each byte is unmasked with one sum, then its plain value is
        // added to another, which unmasks the next byte. v feeds c3, w feeds c2 and u feeds c1, so
        // one wrong byte disturbs what follows.
        const uint32_t v = (x ^ c1) & 0xff;
        *out++ = (uint8_t) v;
        c3 = c3 + v + carry;

        const uint32_t w = (y ^ (c3 & 0xff)) & 0xff;
        *out++ = (uint8_t) w;
        // c3 is at most 255 + 255 + 1 here, so a single carry bit is enough. It must be taken
        // before c3 is masked.
        c2 = c2 + w + (c3 > 0xff ? 1 : 0);
        c3 &= 0xff;

        if (last)
            break;

        const uint32_t u = (z ^ (c2 & 0xff)) & 0xff;
        *out++ = (uint8_t) u;
        c1 = (c1 + u + (c2 > 0xff ? 1 : 0)) & 0xff;
        c2 &= 0xff;
    }
    assert(out - sectorBuf == kSectorLen);
    // The last group leaves a carry in c2; the recorded checksum bytes are 8 bits each.
    *pComputedChecksum = (c1 & 0xff) << 16 | (c2 & 0xff) << 8 | (c3 & 0xff);

    if (!UnpackChecksum35(buffer, start + kOffsetToChecksum, pStoredChecksum)) {
        LOGI("Nib35: failure reading checksum");
        return false;
    }
    if (buffer[start + kOffsetToChecksum + 4] != kEpilog[0] || buffer[start + kOffsetToChecksum + 5] != kEpilog[1])
        LOGI("nib25: WARNING: data epilog not found");
    // The field may have been found past the end of the buffer, so the position is reduced to a
    // true offset within the track.
    if (pDataStart != nullptr)
        *pDataStart = start % buffer.GetLength();
    return true;
}

// Reads 524 bytes, tags first, and writes 699 data disk bytes plus the 4 of the checksum. The sums
// must be updated in exactly the decoder's order, or the sector won't read back.
void Nibble35::EncodeNibbleSector35(const uint8_t* sectorBuf, uint8_t* out)
{
    // The decoder's running sums, run over the plain bytes: each value goes out XORed with the sum
    // the decoder will hold when it reads it back.
    uint32_t c1 = 0, c2 = 0, c3 = 0;
    const uint8_t* in = sectorBuf;
    uint8_t* dst = out;
    for (int k = 0; k < kChunkSize35; k++) {
        const bool last = (k == kChunkSize35 - 1);
        c1 = (c1 & 0xff) << 1;
        const uint32_t carry = (c1 & 0x100) ? 1 : 0;
        c1 = (c1 | carry) & 0xff;

        const uint32_t v = *in++;
        const uint32_t x = (v ^ c1) & 0xff;
        c3 = c3 + v + carry;

        const uint32_t w = *in++;
        const uint32_t y = (w ^ (c3 & 0xff)) & 0xff;
        c2 = c2 + w + (c3 > 0xff ? 1 : 0);
        c3 &= 0xff;

        uint32_t z = 0;
        if (!last) {
            const uint32_t u = *in++;
            z = (u ^ (c2 & 0xff)) & 0xff;
            c1 = (c1 + u + (c2 > 0xff ? 1 : 0)) & 0xff;
            c2 &= 0xff;
        }
        // With x = 0xc1, y = 0x82 and z = 0x43 the top bits 3, 2 and 1 pack to 0x39, and the low
        // parts follow as 1, 2 and 3. In the last group z is 0, so its two bits are clear.
        const uint8_t top = (uint8_t) ((x >> 6) << 4 | (y >> 6) << 2 | (z >> 6));
        *dst++ = kDiskBytes62[top];
        *dst++ = kDiskBytes62[x & 0x3f];
        *dst++ = kDiskBytes62[y & 0x3f];
        if (!last)
            *dst++ = kDiskBytes62[z & 0x3f];
    }
    assert(dst - out == kOffsetToChecksum);
    c1 &= 0xff;
    // The last group skips the step that masks c2, so it may still hold a carry, which would push
    // the table index below out of place.
    c2 &= 0xff;
    c3 &= 0xff;
    *dst++ = kDiskBytes62[(c1 >> 6) | (c2 >> 6) << 2 | (c3 >> 6) << 4];
    *dst++ = kDiskBytes62[c3 & 0x3f];
    *dst++ = kDiskBytes62[c2 & 0x3f];
    *dst++ = kDiskBytes62[c1 & 0x3f];
}

// Writes ten bytes to out. The checksum is the XOR of the four values before it, as
// FindNextSector35 recomputes it.
void Nibble35::EncodeAddressField35(int cyl, int head, int sect, uint8_t format, uint8_t* out)
{
    assert(cyl >= 0 && cyl < kCylindersPerDisk && head >= 0 && head < kHeadsPerCylinder);
    const uint8_t track = (uint8_t) (cyl & 0x3f);
    const uint8_t side = (uint8_t) (head * 32 + cyl / 64);
    const uint8_t fmt = (uint8_t) (format & 0x3f);
    memcpy(out, kAddrProlog, 3);
    out[3] = kDiskBytes62[track];
    out[4] = kDiskBytes62[sect & 0x3f];
    out[5] = kDiskBytes62[side];
    out[6] = kDiskBytes62[fmt];
    out[7] = kDiskBytes62[(track ^ sect ^ side ^ fmt) & 0x3f];
    memcpy(out + 8, kEpilog, 2);
}

// out must have room for 4 + kEncodedSectorLen + 2 bytes.
void Nibble35::EncodeDataField35(int sect, const uint8_t* sectorBuf, uint8_t* out)
{
    memcpy(out, kDataProlog, 3);
    out[3] = kDiskBytes62[sect & 0x3f];
    EncodeNibbleSector35(sectorBuf, out + 4);
    memcpy(out + 4 + kEncodedSectorLen, kEpilog, 2);
}

DIError Nibble35::UnpackNibbleTrack35(const uint8_t* trackBuf, long trackLen, uint8_t* outputBuf, int cyl,
                                      int head, LinearBitmap* pBadBlockMap)
{
    return UnpackNibbleTrack35(trackBuf, trackLen, outputBuf, cyl, head, pBadBlockMap, nullptr, nullptr);
}

// Goes once round the track and places each sector by the number in its address field, so physical
// order doesn't matter. Missing or damaged sectors are reported through pBadBlockMap, not the
// return value, and a missing one leaves its part of outputBuf untouched. pDataStarts, if given,
// needs kMaxSectorsPerTrack entries on every cylinder, since all are reset to -1.
DIError Nibble35::UnpackNibbleTrack35(const uint8_t* trackBuf, long trackLen, uint8_t* outputBuf, int cyl,
                                      int head, LinearBitmap* pBadBlockMap, long* pDataStarts,
                                      uint8_t* tagsOut)
{
    assert(cyl >= 0 && cyl < kCylindersPerDisk && head >= 0 && head < kHeadsPerCylinder);
    const int numSectors = SectorsPerTrack35(cyl);
    bool seen[kMaxSectorsPerTrack] = {};
    if (pDataStarts != nullptr) {
        for (int i = 0; i < kMaxSectorsPerTrack; i++)
            pDataStarts[i] = -1;
    }

    auto markBad = [&](int sect) {
        if (pBadBlockMap != nullptr)
            pBadBlockMap->Set(CylHeadSect35ToBlock(cyl, head, sect));
    };

    // With no track data the scan is skipped, and the final loop marks every sector bad.
    if (trackBuf != nullptr && trackLen > 0) {
        const ConstCircularBufferAccess buffer(trackBuf, trackLen);
        uint8_t work[kSectorLen];
        long pos = 0;
        while (pos < trackLen) {
            int sector = -1;
            pos = FindNextSector35(buffer, pos, cyl, head, &sector);
            if (pos < 0)
                break;
            // The first copy that decodes is kept. pos is already beyond this address field, so
            // continuing still moves forward.
            if (seen[sector]) {
                LOGI("Nib35: WARNING: found two copies of sect %d on cyl=%d head=%d", sector, cyl, head);
                continue;
            }
            memset(work, kWorkFill, sizeof(work));
            uint32_t stored = 0, computed = 0;
            long dataStart = -1;
            // seen stays false here, so a later readable copy can still supply the sector;
            // otherwise the final loop marks it bad.
            if (!DecodeNibbleSector35(buffer, pos, work, &stored, &computed, &dataStart))
                continue;
            seen[sector] = true;
            // The tag bytes come first in the decoded sector and are left out of the block data.
            // Data with a wrong checksum is copied too, but its block is marked below.
            memcpy(outputBuf + sector * kDataLen, work + kTagLen, kDataLen);
            if (pDataStarts != nullptr)
                pDataStarts[sector] = dataStart;
            if (tagsOut != nullptr)
                memcpy(tagsOut + sector * kTagLen, work, kTagLen);
            if (stored != computed) {
                LOGI("Nib35: checksum mismatch: 0x%06x vs. 0x%06x", stored, computed);
                LOGI("Nib35:  marking cyl=%d head=%d sect=%d (block=%d)", cyl, head, sector,
                     CylHeadSect35ToBlock(cyl, head, sector));
                markBad(sector);
            }
        }
    }

    // Runs only to this cylinder's sector count, because CylHeadSect35ToBlock doesn't accept
    // higher sector numbers.
    for (int sect = 0; sect < numSectors; sect++) {
        if (!seen[sect]) {
            LOGI("Nib35: didn't find cyl=%d head=%d sect=%d (block=%d)", cyl, head, sect,
                 CylHeadSect35ToBlock(cyl, head, sect));
            markBad(sect);
        }
    }
    return kDIErrNone;
}

}  // namespace DiskImgLib
