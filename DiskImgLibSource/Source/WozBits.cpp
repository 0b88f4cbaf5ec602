/*
 * WozBits.cpp: circular bit-stream reading and writing of floppy tracks.
 */
#include "WozBits.h"

#include <cassert>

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
        const uint8_t* p = fBits + byteIdx;
        uint64_t word = 0;
        for (int i = 0; i < 8; i++)
            word = word << 8 | p[i];
        word <<= (fPhase & 7);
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

void DecodeTrack(const uint8_t* bits, uint32_t bitCount, size_t maxNibbles, NibbleTrack* pOut)
{
    NibbleTrack& out = *pOut;
    out = NibbleTrack();
    out.bitCount = bitCount;
    if (bits == nullptr || bitCount == 0 || maxNibbles == 0)
        return;

    BitReader reader(bits, bitCount);
    uint8_t nib;
    // First pass: find a self-sync byte, after which the framing is the controller's. Without one,
    // the framing after a revolution is the best there is.
    while (reader.GetPosition() < bitCount) {
        if (!reader.ReadNibble(&nib))
            return;    // no one bit at all
        if (nib == kSyncByte && !reader.PeekBit(0) && !reader.PeekBit(1))
            break;
    }

    const uint64_t start = reader.GetPosition();
    const uint64_t end = start + bitCount;
    out.nibbles.reserve(bitCount / 8 + 1);
    out.slotStart.reserve(bitCount / 8 + 1);
    while (reader.GetPosition() < end) {
        if (out.nibbles.size() == maxNibbles) {
            out.truncated = true;
            break;
        }
        const uint32_t slot = (uint32_t) (reader.GetPosition() % bitCount);
        if (!reader.ReadNibble(&nib))
            break;
        out.nibbles.push_back(nib);
        out.slotStart.push_back(slot);
    }
    if (!out.truncated && reader.GetPosition() > end)
        out.lastSlotShort = true;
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
