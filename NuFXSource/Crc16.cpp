/*
 * Crc16.cpp: the CRC-16 (polynomial 0x1021) that NuFX headers and threads carry.
 *
 * Whole threads of several hundred kilobytes go through it on every extraction, so it works
 * sixteen bytes at a time: table k holds the CRC of byte i followed by k zero bytes, and as the
 * register is only 16 bits wide its old value folds into the first two bytes of each group.
 */
#include "NufxCodecs.h"

#include <array>

namespace NuFX {

namespace {

constexpr int kSlices = 16;
using CRCTables = std::array<std::array<uint16_t, 256>, kSlices>;

constexpr CRCTables MakeCRCTables()
{
    CRCTables t{};
    for (unsigned i = 0; i < 256; i++) {
        uint16_t crc = static_cast<uint16_t>(i << 8);
        for (int bit = 0; bit < 8; bit++)
            crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                                 : static_cast<uint16_t>(crc << 1);
        t[0][i] = crc;
    }
    for (int k = 1; k < kSlices; k++) {
        for (unsigned i = 0; i < 256; i++) {
            const uint16_t prev = t[k - 1][i];
            t[k][i] = static_cast<uint16_t>((prev << 8) ^ t[0][prev >> 8]);
        }
    }
    return t;
}

constexpr CRCTables kCRCTables = MakeCRCTables();

} // namespace

uint16_t CalcCRC16(uint16_t seed, const uint8_t* data, size_t len)
{
    const auto& t = kCRCTables;
    uint32_t crc = seed;
    size_t i = 0;
    for (; i + kSlices <= len; i += kSlices) {
        const uint8_t* p = data + i;
        uint32_t next = t[kSlices - 1][p[0] ^ (crc >> 8)] ^ t[kSlices - 2][p[1] ^ (crc & 0xff)];
        for (int k = 2; k < kSlices; k++)
            next ^= t[kSlices - 1 - k][p[k]];
        crc = next;
    }
    for (; i < len; i++)
        crc = ((crc << 8) & 0xffff) ^ t[0][((crc >> 8) ^ data[i]) & 0xff];
    return static_cast<uint16_t>(crc);
}

} // namespace NuFX
