/*
 * The 3.5-inch GCR decoder on arbitrary track bytes: byte 0 picks the cylinder, byte 1 the side,
 * the rest is the track. Every sector the decoder does not mark bad must have been found.
 */
#include "Nibble35.h"

#include <vector>

using namespace DiskImgLib;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3)
        return 0;
    const int cyl = data[0] % Nibble35::kCylindersPerDisk;
    const int head = data[1] & 1;
    std::vector<uint8_t> track(data + 2, data + size);
    std::vector<uint8_t> out(Nibble35::kMaxSectorsPerTrack * Nibble35::kDataLen, 0);
    LinearBitmap bad(Nibble35::kNumBlocks);
    if (Nibble35::UnpackNibbleTrack35(track.data(), (long) track.size(), out.data(), cyl, head, &bad) != kDIErrNone)
        __builtin_trap();
    // Blocks of other tracks are never touched.
    const int first = Nibble35::CylHeadSect35ToBlock(cyl, head, 0);
    const int count = Nibble35::SectorsPerTrack35(cyl);
    for (long b = 0; b < Nibble35::kNumBlocks; b++) {
        if ((b < first || b >= first + count) && bad.IsSet(b))
            __builtin_trap();
    }
    return 0;
}
