/*
 * NufxBytes.h: little-endian field access for the NuFX units (NuFX stores every number low
 * byte first).
 */
#ifndef NUFXLIB_NUFXBYTES_H
#define NUFXLIB_NUFXBYTES_H

#include <cstdint>

namespace NuFX {

inline uint16_t GetShortLE(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t GetLongLE(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
        (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline void PutShortLE(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutLongLE(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

} // namespace NuFX

#endif /* NUFXLIB_NUFXBYTES_H */
