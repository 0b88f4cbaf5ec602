/*
 * The bit-stream decoder: the input's first four bytes choose a bit count (at most the bits the rest
 * holds) and a start, the rest is the track. Decoding with and without slots must agree and start
 * where a byte-by-byte search finds the first self-sync byte, a decode from the first one's start
 * must repeat it, and patching every byte back in (changed where it can
 * be) must keep the bit count and read back as the patched bytes.
 */
#include "WozBits.h"

#include <cstdlib>
#include <cstring>
#include <vector>

using namespace DiskImgLib;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 5)
        return 0;
    const uint32_t avail = (uint32_t) std::min<size_t>((size - 4) * 8, 1u << 20);
    const uint32_t pick = (uint32_t) data[0] | (uint32_t) data[1] << 8 | (uint32_t) data[2] << 16;
    const uint32_t bitCount = 1 + pick % avail;
    const bool changeBytes = data[3] & 1;
    std::vector<uint8_t> bits(data + 4, data + 4 + (bitCount + 7) / 8);

    WozBits::NibbleTrack track;
    WozBits::DecodeTrack(bits.data(), bitCount, 8000, &track);
    if (track.nibbles.size() != track.slotStart.size())
        abort();
    std::vector<uint8_t> only(8000);
    uint32_t phase = 0;
    const size_t n = WozBits::DecodeTrackNibbles(bits.data(), bitCount, only.size(), only.data(), nullptr, &phase);
    if (n != track.nibbles.size() || memcmp(only.data(), track.nibbles.data(), n) != 0)
        abort();
    if (track.nibbles.empty())
        return 0;
    if (phase != track.slotStart[0])
        abort();
    {
        // The start is just after the first self-sync byte, as a byte-by-byte search finds it.
        WozBits::BitReader reader(bits.data(), bitCount);
        uint8_t nib = 0;
        while (reader.GetPosition() < bitCount && reader.ReadNibble(&nib)) {
            if (nib == WozBits::kSyncByte && !reader.PeekBit(0) && !reader.PeekBit(1)) {
                if (reader.GetPhase() != phase)
                    abort();
                break;
            }
        }
    }
    for (uint8_t b : track.nibbles) {
        if ((b & 0x80) == 0)
            abort();
    }

    WozBits::NibbleTrack again;
    WozBits::DecodeTrack(bits.data(), bitCount, 8000, &again, phase);
    if (again.nibbles != track.nibbles)
        abort();

    std::vector<uint8_t> changed = track.nibbles;
    if (changeBytes) {
        for (size_t i = 0; i + 1 < changed.size(); i += 3)
            changed[i] = (uint8_t) (0x96 + (i % 0x69));
    }
    std::vector<uint8_t> patched = bits;
    if (!WozBits::PatchTrack(patched.data(), track, changed.data(), changed.size()))
        return 0;
    WozBits::NibbleTrack back;
    WozBits::DecodeTrack(patched.data(), bitCount, 8000, &back, phase);
    if (back.bitCount != bitCount)
        abort();
    // With stable framing and no truncation, the bytes read back as written.
    if (!track.truncated && !track.lastSlotShort && back.nibbles != changed)
        abort();
    return 0;
}
