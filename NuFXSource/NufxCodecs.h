/*
 * NufxCodecs.h: the thread codecs of the NuFX library, as plain C++ functions over memory.
 *
 * The archive code calls these to expand a thread into the caller's buffer and to compress new
 * threads; the tests, fuzzers and benchmarks call them directly. Expanders write exactly outLen
 * bytes and fail with kNuErrBadData when the input ends early, refers to data it never defined
 * or would produce more than outLen bytes, so a stream that lies about its length can neither
 * overrun the output nor make the expander allocate more than a fixed working set. On failure
 * *pWhy (when not null) points at a static text saying what was wrong.
 *
 * Uses zlib and libbz2 for deflate and bzip2; nothing else.
 */
#ifndef NUFXLIB_NUFXCODECS_H
#define NUFXLIB_NUFXCODECS_H

#include "NufxLib.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace NuFX {

/* CRC-16 with polynomial 0x1021 (XMODEM form, MSB first, no final inversion). */
uint16_t CalcCRC16(uint16_t seed, const uint8_t* data, size_t len);

/* Seeds: master and record headers and the LZW/1 data CRC start at 0, thread CRCs at 0xffff. */
constexpr uint16_t kNuHeaderCRCSeed = 0x0000;
constexpr uint16_t kNuThreadCRCSeed = 0xffff;

/* LZW/1 and LZW/2 work on 4096-byte chunks; the last one is padded with zeros. */
constexpr size_t kNuLZWChunkSize = 4096;
constexpr uint8_t kNuLZWDefaultVolume = 0xfe;

NuError ExpandLZW1(const uint8_t* in, size_t inLen, uint8_t* out, size_t outLen,
    bool checkCRC, const char** pWhy = nullptr);
NuError ExpandLZW2(const uint8_t* in, size_t inLen, uint8_t* out, size_t outLen,
    const char** pWhy = nullptr);
NuError ExpandSqueeze(const uint8_t* in, size_t inLen, uint8_t* out, size_t outLen,
    bool checkCRC, const char** pWhy = nullptr);
/* SQueeze data of unknown expanded length (stand-alone squeezed files): expands up to the end
 * symbol into *pOut, failing with kNuErrBadData when it would exceed maxLen bytes. */
NuError ExpandSqueezeToEnd(const uint8_t* in, size_t inLen, size_t maxLen,
    std::vector<uint8_t>* pOut, bool checkCRC, const char** pWhy = nullptr);
NuError ExpandDeflate(const uint8_t* in, size_t inLen, uint8_t* out, size_t outLen,
    const char** pWhy = nullptr);
NuError ExpandBzip2(const uint8_t* in, size_t inLen, uint8_t* out, size_t outLen,
    const char** pWhy = nullptr);

/* Compressors replace the contents of *pOut. */
NuError CompressLZW1(const uint8_t* in, size_t len, std::vector<uint8_t>* pOut);
NuError CompressLZW2(const uint8_t* in, size_t len, std::vector<uint8_t>* pOut);
NuError CompressDeflate(const uint8_t* in, size_t len, std::vector<uint8_t>* pOut);
NuError CompressBzip2(const uint8_t* in, size_t len, std::vector<uint8_t>* pOut);

/* Dispatch on a thread format as stored (any value; unknown ones give kNuErrBadFormat).
 * Uncompressed input must hold at least outLen bytes. */
NuError ExpandThreadData(uint16_t format, const uint8_t* in, size_t inLen, uint8_t* out,
    size_t outLen, bool checkCRC, const char** pWhy = nullptr);
/* kNuErrBadFormat for formats that can only be read. */
NuError CompressThreadData(NuThreadFormat format, const uint8_t* in, size_t len,
    std::vector<uint8_t>* pOut);
bool CanCompress(NuThreadFormat format);

/* Largest output a stream of compLen bytes in this format can honestly produce, or 0 when the
 * format has no useful bound. Used to refuse headers that claim impossible lengths. */
uint64_t MaxExpandedLength(uint16_t format, uint64_t compLen);

} // namespace NuFX

#endif /* NUFXLIB_NUFXCODECS_H */
