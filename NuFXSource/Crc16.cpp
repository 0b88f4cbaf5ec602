/*
 * Crc16.cpp: the CRC-16 (polynomial 0x1021) that NuFX headers and threads carry.
 */
#include "NufxCodecs.h"

#include <array>

namespace NuFX {

namespace {

// Entry i is what the CRC register becomes when byte i is shifted out of its top eight bits. For i
// = 1, 0x0100 reaches 0x8000 after seven shifts, and the eighth drops that bit and leaves 0x1021.
constexpr std::array<uint16_t, 256> MakeCRCTable()
{
    std::array<uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; i++) {
        uint16_t crc = static_cast<uint16_t>(i << 8);
        for (int bit = 0; bit < 8; bit++)
            crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                                 : static_cast<uint16_t>(crc << 1);
        table[i] = crc;
    }
    return table;
}

constexpr std::array<uint16_t, 256> kCRCTable = MakeCRCTable();

} // namespace

// The result can be passed back as the next seed to carry on over split data, as the LZW/1 code
// does chunk by chunk. With len 0 the seed comes back unchanged.
uint16_t CalcCRC16(uint16_t seed, const uint8_t* data, size_t len)
{
    uint16_t crc = seed;
    for (size_t i = 0; i < len; i++)
        crc = static_cast<uint16_t>((crc << 8) ^ kCRCTable[((crc >> 8) ^ data[i]) & 0xff]);
    return crc;
}

} // namespace NuFX
