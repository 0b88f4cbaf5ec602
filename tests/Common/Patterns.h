/*
 * File contents for the volume suites: bytes that differ by position and seed, so a fork read back
 * from the wrong place or in the wrong order does not match by chance.
 */
#ifndef KORVANE_TESTS_COMMON_PATTERNS_H
#define KORVANE_TESTS_COMMON_PATTERNS_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace testcommon {

/*
 * len bytes of a linear congruential sequence started at seed * 2654435761 + offset, each with the
 * bits of orMask set (1 keeps every byte non-zero, 0x80 keeps every byte high).
 */
inline std::vector<uint8_t> LcgBytes(size_t len, uint32_t seed, uint32_t offset, uint8_t orMask)
{
    std::vector<uint8_t> data(len);
    uint32_t x = seed * 2654435761u + offset;
    for (size_t i = 0; i < len; i++) {
        x = x * 1103515245u + 12345u;
        data[i] = (uint8_t) ((x >> 16) | orMask);
    }
    return data;
}

}  // namespace testcommon

#endif
