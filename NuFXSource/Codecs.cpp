/*
 * Codecs.cpp: choosing a codec by thread format, and the length bounds of each format.
 */
#include "NufxCodecs.h"

#include <cstring>

namespace NuFX {

NuError ExpandThreadData(uint16_t format, const uint8_t* in, size_t inLen, uint8_t* out,
    size_t outLen, bool checkCRC, const char** pWhy)
{
    switch (format) {
    case kNuThreadFormatUncompressed:
        if (inLen < outLen) {
            if (pWhy != nullptr)
                *pWhy = "stored thread shorter than its length";
            return kNuErrBadData;
        }
        if (outLen > 0)
            memcpy(out, in, outLen);
        return kNuErrNone;
    case kNuThreadFormatHuffmanSQ:
        return ExpandSqueeze(in, inLen, out, outLen, checkCRC, pWhy);
    case kNuThreadFormatLZW1:
        return ExpandLZW1(in, inLen, out, outLen, checkCRC, pWhy);
    case kNuThreadFormatLZW2:
        return ExpandLZW2(in, inLen, out, outLen, pWhy);
    case kNuThreadFormatDeflate:
        return ExpandDeflate(in, inLen, out, outLen, pWhy);
    case kNuThreadFormatBzip2:
        return ExpandBzip2(in, inLen, out, outLen, pWhy);
    default:
        if (pWhy != nullptr)
            *pWhy = "thread format not supported";
        return kNuErrBadFormat;
    }
}

bool CanCompress(NuThreadFormat format)
{
    switch (format) {
    case kNuThreadFormatUncompressed:
    case kNuThreadFormatLZW1:
    case kNuThreadFormatLZW2:
    case kNuThreadFormatDeflate:
    case kNuThreadFormatBzip2:
        return true;
    default:
        return false;
    }
}

NuError CompressThreadData(NuThreadFormat format, const uint8_t* in, size_t len,
    std::vector<uint8_t>* pOut)
{
    switch (format) {
    case kNuThreadFormatUncompressed:
        pOut->assign(in, in + len);
        return kNuErrNone;
    case kNuThreadFormatLZW1:
        return CompressLZW1(in, len, pOut);
    case kNuThreadFormatLZW2:
        return CompressLZW2(in, len, pOut);
    case kNuThreadFormatDeflate:
        return CompressDeflate(in, len, pOut);
    case kNuThreadFormatBzip2:
        return CompressBzip2(in, len, pOut);
    default:
        return kNuErrBadFormat;
    }
}

uint64_t MaxExpandedLength(uint16_t format, uint64_t compLen)
{
    switch (format) {
    case kNuThreadFormatUncompressed:
        return compLen;
    case kNuThreadFormatLZW1:
    case kNuThreadFormatLZW2:
        // Every 4096-byte chunk costs at least a 2-byte header and a byte of data.
        return (compLen / 3 + 1) * kNuLZWChunkSize;
    case kNuThreadFormatHuffmanSQ:
        // A symbol costs at least one bit, and two symbols repeat a byte at most 255 times.
        return compLen * 8 * 128 + 256;
    case kNuThreadFormatDeflate:
        // deflate's best case is 258 bytes for one bit, about 1032:1.
        return compLen * 1032 + 1024;
    case kNuThreadFormatBzip2:
        // A block of at least 32 bytes holds at most 900,000 runs of up to 255 bytes + 4.
        return (compLen / 32 + 1) * (900000ull / 5 * 259);
    default:
        return 0;
    }
}

} // namespace NuFX
