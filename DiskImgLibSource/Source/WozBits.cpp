/*
 * WozBits.cpp: circular bit-stream reading and writing of floppy tracks.
 */
#include "WozBits.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace DiskImgLib {
namespace WozBits {

BitReader::BitReader(const uint8_t* bits, uint32_t bitCount)
    : fBits(bits), fBitCount(bitCount), fByteLen((bitCount + 7) / 8), fPos(0), fPhase(0)
{
    assert(bits != nullptr && bitCount > 0);
}

bool BitReader::ReadBit()
{
    const bool bit = GetBit(fBits, fPhase);
    fPos++;
    if (++fPhase == fBitCount)
        fPhase = 0;
    return bit;
}

bool BitReader::PeekBit(uint32_t n) const
{
    return GetBit(fBits, (uint32_t) ((fPhase + (uint64_t) n) % fBitCount));
}

bool BitReader::ReadNibble(uint8_t* pNibble)
{
    // Fast path: the next 57 or more bits in one word, when they lie before the track's end.
    const uint32_t byteIdx = fPhase >> 3;
    if (byteIdx + 8 <= fByteLen) {
        uint64_t word;
        memcpy(&word, fBits + byteIdx, sizeof(word));
        word = __builtin_bswap64(word) << (fPhase & 7);
        if (word != 0) {
            const uint32_t lead = (uint32_t) __builtin_clzll(word);
            const uint32_t used = lead + 8;
            if (used <= 64 - (fPhase & 7) && fPhase + used <= fBitCount) {
                *pNibble = (uint8_t) ((word << lead) >> 56);
                fPos += used;
                fPhase += used;
                if (fPhase == fBitCount)
                    fPhase = 0;
                return true;
            }
        }
    }

    // Bit by bit, across the end of the track; a revolution of zeros means there is nothing to read.
    uint32_t reg = 0;
    uint64_t zeros = 0;
    while (reg == 0) {
        if (ReadBit())
            reg = 1;
        else if (++zeros > fBitCount)
            return false;
    }
    while ((reg & 0x80) == 0)
        reg = reg << 1 | (ReadBit() ? 1 : 0);
    *pNibble = (uint8_t) reg;
    return true;
}

size_t BitReader::ReadNibbleRun(uint8_t* out, uint32_t* slots, size_t max, uint64_t end)
{
    const uint32_t byteIdx = fPhase >> 3;
    if (byteIdx + 8 > fByteLen)
        return 0;
    uint64_t word;
    memcpy(&word, fBits + byteIdx, sizeof(word));
    word = __builtin_bswap64(word) << (fPhase & 7);
    // Bits of the word that are real and lie before the track's end.
    const uint32_t limit = std::min<uint32_t>(64 - (fPhase & 7), fBitCount - fPhase);
    uint32_t consumed = 0;
    size_t count = 0;
    while (count < max && word != 0 && fPos + consumed < end) {
        const uint32_t lead = (uint32_t) __builtin_clzll(word);
        const uint32_t used = lead + 8;
        if (consumed + used > limit)
            break;
        out[count] = (uint8_t) ((word << lead) >> 56);
        if (slots != nullptr)
            slots[count] = fPhase + consumed;
        count++;
        consumed += used;
        word = used < 64 ? word << used : 0;
    }
    fPos += consumed;
    fPhase += consumed;
    if (fPhase == fBitCount)
        fPhase = 0;
    return count;
}

namespace {

/*
 * One revolution from the first self-sync byte (or from where the first revolution ends): its bytes
 * into out and, when slots is given, where each byte's slot starts. Returns the byte count.
 */
size_t DecodeRevolution(const uint8_t* bits, uint32_t bitCount, size_t maxNibbles, uint8_t* out, uint32_t* slots,
                        int64_t startPhase, bool* pTruncated, bool* pLastShort, uint32_t* pStartPhase)
{
    *pTruncated = *pLastShort = false;
    *pStartPhase = 0;
    if (bits == nullptr || bitCount == 0 || maxNibbles == 0)
        return 0;

    BitReader reader(bits, bitCount);
    uint8_t nib;
    if (startPhase >= 0) {
        reader.SetPhase((uint32_t) (startPhase % bitCount));
    } else {
        // First pass: find a self-sync byte, after which the framing is the controller's. Without
        // one, the framing after a revolution is the best there is.
        while (reader.GetPosition() < bitCount) {
            if (!reader.ReadNibble(&nib))
                return 0;    // no one bit at all
            if (nib == kSyncByte && !reader.PeekBit(0) && !reader.PeekBit(1))
                break;
        }
    }
    *pStartPhase = reader.GetPhase();

    const uint64_t end = reader.GetPosition() + bitCount;
    size_t count = 0;
    while (reader.GetPosition() < end) {
        if (count == maxNibbles) {
            *pTruncated = true;
            return count;
        }
        const size_t run = reader.ReadNibbleRun(out + count, slots != nullptr ? slots + count : nullptr,
                                                maxNibbles - count, end);
        if (run > 0) {
            count += run;
            continue;
        }
        const uint32_t slot = reader.GetPhase();
        if (!reader.ReadNibble(&nib))
            break;
        out[count] = nib;
        if (slots != nullptr)
            slots[count] = slot;
        count++;
    }
    *pLastShort = reader.GetPosition() > end;
    return count;
}

}  // namespace

void DecodeTrack(const uint8_t* bits, uint32_t bitCount, size_t maxNibbles, NibbleTrack* pOut, int64_t startPhase)
{
    NibbleTrack& out = *pOut;
    out = NibbleTrack();
    out.bitCount = bitCount;
    // A byte takes at least 8 bits; one more for the byte that may straddle the revolution's end.
    const size_t room = std::min<size_t>(maxNibbles, bitCount / 8 + 1);
    out.nibbles.resize(room);
    out.slotStart.resize(room);
    uint32_t phase = 0;
    const size_t n = DecodeRevolution(bits, bitCount, room, out.nibbles.data(), out.slotStart.data(), startPhase,
                                      &out.truncated, &out.lastSlotShort, &phase);
    out.nibbles.resize(n);
    out.slotStart.resize(n);
    if (room < maxNibbles)
        out.truncated = false;   // room was the most a revolution can hold
}

size_t DecodeTrackNibbles(const uint8_t* bits, uint32_t bitCount, size_t maxNibbles, uint8_t* out,
                          bool* pTruncated, uint32_t* pStartPhase)
{
    bool truncated = false, lastShort = false;
    uint32_t phase = 0;
    const size_t n = DecodeRevolution(bits, bitCount, maxNibbles, out, nullptr, -1, &truncated, &lastShort, &phase);
    if (pTruncated != nullptr)
        *pTruncated = truncated;
    if (pStartPhase != nullptr)
        *pStartPhase = phase;
    return n;
}

bool PatchTrack(uint8_t* bits, const NibbleTrack& track, const uint8_t* newNibbles, size_t newCount)
{
    const size_t count = track.nibbles.size();
    if (newCount != count || track.bitCount == 0)
        return false;
    const uint32_t bitCount = track.bitCount;

    // Check every change before the first bit is written.
    for (size_t i = 0; i < count; i++) {
        if (newNibbles[i] == track.nibbles[i])
            continue;
        if ((newNibbles[i] & 0x80) == 0)
            return false;
        if (i == count - 1 && (track.lastSlotShort || track.truncated))
            return false;
    }

    for (size_t i = 0; i < count; i++) {
        if (newNibbles[i] == track.nibbles[i])
            continue;
        const uint32_t begin = track.slotStart[i];
        const uint32_t next = i + 1 < count ? track.slotStart[i + 1] : track.slotStart[0];
        uint32_t slotLen = (next + bitCount - begin) % bitCount;
        if (slotLen == 0)
            slotLen = bitCount;    // a track of a single byte
        assert(slotLen >= 8);
        uint32_t pos = begin;
        for (uint32_t z = 0; z < slotLen - 8; z++) {
            PutBit(bits, pos, false);
            pos = pos + 1 == bitCount ? 0 : pos + 1;
        }
        for (int b = 7; b >= 0; b--) {
            PutBit(bits, pos, (newNibbles[i] >> b) & 1);
            pos = pos + 1 == bitCount ? 0 : pos + 1;
        }
    }
    return true;
}

uint32_t FluxToBits(const uint8_t* flux, size_t len, int cellTicks, std::vector<uint8_t>* pBits)
{
    assert(cellTicks > 0);
    BitWriter w;
    uint64_t ticks = 0;
    for (size_t i = 0; i < len; i++) {
        ticks += flux[i];
        if (flux[i] == 0xff)
            continue;
        const uint64_t cells = std::max<uint64_t>(1, (ticks + (uint64_t) cellTicks / 2) / (uint64_t) cellTicks);
        ticks = 0;
        // The ticks of all bytes together bound the zero bits: about 8 per byte at 4 us cells.
        for (uint64_t z = 1; z < cells; z++)
            w.PutBits(0, 1);
        w.PutBits(1, 1);
    }
    *pBits = w.GetBytes();
    return w.GetBitCount();
}

void BitWriter::PutBits(uint32_t value, int count)
{
    for (int b = count - 1; b >= 0; b--) {
        if ((fBitCount & 7) == 0)
            fBytes.push_back(0);
        if ((value >> b) & 1)
            fBytes.back() |= (uint8_t) (0x80 >> (fBitCount & 7));
        fBitCount++;
    }
}

void BitWriter::PutSync(int count, int bitsEach)
{
    assert(bitsEach >= 8);
    for (int i = 0; i < count; i++) {
        PutBits(kSyncByte, 8);
        PutBits(0, bitsEach - 8);
    }
}

void BitWriter::PutNibbles(const uint8_t* nibbles, size_t count)
{
    for (size_t i = 0; i < count; i++)
        PutNibble(nibbles[i]);
}

}  // namespace WozBits
}  // namespace DiskImgLib
