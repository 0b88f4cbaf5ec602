/*
 * PackBytes from arbitrary bytes: the decoder with a limit from the first byte; the packed screen,
 * APF and Paintworks decoders on the rest.
 */
#include "Pictures.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

using namespace korvane::reformat;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    std::span<const uint8_t> rest(data + 1, size - 1);
    std::vector<uint8_t> out;
    size_t used = 0;
    const size_t limit = (size_t) data[0] * 64;
    if (UnpackBytes(rest, limit, &out, &used) && (out.size() > limit || used > rest.size()))
        abort();
    RGBImage img;
    std::string err;
    (void) DecodePackedSuperHiRes(rest, &img, &err);
    (void) DecodeAPF(rest, &img, &err);
    (void) DecodePaintworks(rest, &img, &err);
    // What PackBytes packs, UnpackBytes gives back.
    const std::vector<uint8_t> packed = PackBytes(rest);
    if (!UnpackBytes(packed, rest.size(), &out, &used) || out != std::vector<uint8_t>(rest.begin(), rest.end()))
        abort();
    return 0;
}
