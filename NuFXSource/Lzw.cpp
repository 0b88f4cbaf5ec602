/*
 * Lzw.cpp: ShrinkIt's LZW/1 and LZW/2 thread formats.
 *
 * Both cut the data into 4096-byte chunks (the last padded with zeros). Each chunk is first
 * run-length encoded (delimiter, byte, count - 1), unless that doesn't shrink it, and the result
 * is then LZW-compressed, unless that doesn't shrink it either. LZW codes are 9 to 12 bits wide,
 * packed least significant bit first; code 0x100 is reserved (LZW/2 uses it to clear the table)
 * and new strings start at 0x101.
 *
 *   LZW/1 thread: CRC-16 of all padded chunks (seed 0), volume byte, RLE delimiter; then per
 *                 chunk: RLE length (16 bits), LZW flag (8 bits), data. The table starts empty
 *                 in every chunk.
 *   LZW/2 thread: volume byte, RLE delimiter; then per chunk: RLE length with bit 15 set when
 *                 LZW-compressed, and for those the chunk's byte count including this 4-byte
 *                 header (16 bits), then data. The table carries on from one compressed chunk
 *                 to the next (the first code of a chunk still adds the string that links it to
 *                 the previous chunk's last code); it is cleared by code 0x100, which the
 *                 compressor sends when the next free code reaches 0xfff, and after any chunk
 *                 that was stored without LZW.
 *
 * Every chunk's compressed data starts on a byte boundary. The expanders decode into a fixed
 * 4096-byte scratch per chunk and bound every read and write by the real lengths.
 */
#include "NufxBytes.h"
#include "NufxCodecs.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace NuFX {

namespace {

constexpr size_t kChunk = kNuLZWChunkSize;
constexpr uint32_t kClearCode = 0x100;
constexpr uint32_t kFirstCode = 0x101;
constexpr uint32_t kTableSize = 0x1000;
constexpr uint32_t kLZW2ClearAt = 0xfff;     // LZW/2 compressor clears when next code gets here
constexpr uint8_t kRLEDelim = 0xdb;
constexpr size_t kMaxRun = 256;

/* Width of the code sent while `next` is the next free table entry. */
inline int CodeWidth(uint32_t next)
{
    if (next < 0x200)
        return 9;
    if (next < 0x400)
        return 10;
    if (next < 0x800)
        return 11;
    return 12;
}

inline NuError Fail(const char** pWhy, const char* why)
{
    if (pWhy != nullptr)
        *pWhy = why;
    return kNuErrBadData;
}

/* ---------------------------------------------------------------------------------------------- */
/* Run-length pass */

/* Expands rleLen bytes of RLE data into exactly one 4096-byte chunk. */
NuError UnRLE(const uint8_t* in, size_t rleLen, uint8_t delim, uint8_t* out, const char** pWhy)
{
    size_t inPos = 0, outPos = 0;
    while (inPos < rleLen) {
        uint8_t c = in[inPos++];
        if (c != delim) {
            if (outPos >= kChunk)
                return Fail(pWhy, "RLE data expands past its chunk");
            out[outPos++] = c;
            continue;
        }
        if (rleLen - inPos < 2)
            return Fail(pWhy, "RLE run cut short");
        uint8_t value = in[inPos];
        size_t count = static_cast<size_t>(in[inPos + 1]) + 1;
        inPos += 2;
        if (count > kChunk - outPos)
            return Fail(pWhy, "RLE data expands past its chunk");
        memset(out + outPos, value, count);
        outPos += count;
    }
    if (outPos != kChunk)
        return Fail(pWhy, "RLE data doesn't fill its chunk");
    return kNuErrNone;
}

/* RLE-encodes one 4096-byte chunk. Returns the encoded length, or kChunk when encoding doesn't
 * make it shorter (the chunk is then kept as it is). out must hold kChunk bytes. */
size_t DoRLE(const uint8_t* in, uint8_t delim, uint8_t* out)
{
    size_t inPos = 0, outPos = 0;
    while (inPos < kChunk) {
        uint8_t c = in[inPos];
        size_t run = 1;
        while (run < kMaxRun && inPos + run < kChunk && in[inPos + run] == c)
            run++;
        if (run >= 4 || c == delim) {
            if (outPos + 3 >= kChunk)
                return kChunk;
            out[outPos++] = delim;
            out[outPos++] = c;
            out[outPos++] = static_cast<uint8_t>(run - 1);
        } else {
            if (outPos + run >= kChunk)
                return kChunk;
            memset(out + outPos, c, run);
            outPos += run;
        }
        inPos += run;
    }
    return outPos;
}

/* ---------------------------------------------------------------------------------------------- */
/* LZW expansion */

class LZWExpander {
public:
    void Reset()
    {
        fNext = kFirstCode;
        fOldCode = -1;
    }

    /*
     * Decodes codes from in[*pPos...inLen) until exactly outLen bytes are in out, then moves
     * *pPos to the byte after the last code.
     */
    NuError DecodeChunk(const uint8_t* in, size_t inLen, size_t* pPos, uint8_t* out,
        size_t outLen, bool lzw2, const char** pWhy)
    {
        uint64_t bitPos = static_cast<uint64_t>(*pPos) * 8;
        const uint64_t bitEnd = static_cast<uint64_t>(inLen) * 8;
        size_t outPos = 0;

        while (outPos < outLen) {
            // The decoder adds its entry one code later than the compressor did, hence +1.
            int width = CodeWidth(std::min(fNext + 1, kTableSize));
            if (bitEnd - bitPos < static_cast<uint64_t>(width))
                return Fail(pWhy, "LZW data cut short");
            size_t byte = static_cast<size_t>(bitPos >> 3);
            uint32_t window = in[byte];
            if (byte + 1 < inLen)
                window |= static_cast<uint32_t>(in[byte + 1]) << 8;
            if (byte + 2 < inLen)
                window |= static_cast<uint32_t>(in[byte + 2]) << 16;
            uint32_t code = (window >> (bitPos & 7)) & ((1u << width) - 1);
            bitPos += width;

            if (code == kClearCode) {
                if (!lzw2)
                    return Fail(pWhy, "LZW/1 data holds a clear code");
                Reset();
                continue;
            }

            if (fOldCode < 0) {
                // First code after a reset: a plain byte.
                if (code > 0xff)
                    return Fail(pWhy, "LZW data starts with a string code");
                out[outPos++] = static_cast<uint8_t>(code);
                fOldCode = static_cast<int32_t>(code);
                continue;
            }

            const uint32_t old = static_cast<uint32_t>(fOldCode);
            uint32_t len;
            uint8_t first;
            bool kwkwk = false;
            if (code < kFirstCode) {
                len = 1;
                first = static_cast<uint8_t>(code);
            } else if (code < fNext) {
                len = fLength[code];
                first = fFirst[code];
            } else if (code == fNext && fNext < kTableSize) {
                // The string being defined right now: the previous one plus its own first byte.
                kwkwk = true;
                len = Length(old) + 1;
                first = First(old);
            } else {
                return Fail(pWhy, "LZW code refers to an undefined string");
            }
            if (len > outLen - outPos)
                return Fail(pWhy, "LZW data expands past its chunk");

            // Write the string backwards from its last byte.
            uint8_t* p = out + outPos + len - 1;
            uint32_t c = code;
            if (kwkwk) {
                *p-- = first;
                c = old;
            }
            while (c >= kFirstCode) {
                *p-- = fSuffix[c];
                c = fPrefix[c];
            }
            *p = static_cast<uint8_t>(c);
            outPos += len;

            if (fNext < kTableSize) {
                fPrefix[fNext] = static_cast<uint16_t>(old);
                fSuffix[fNext] = first;
                fLength[fNext] = static_cast<uint16_t>(Length(old) + 1);
                fFirst[fNext] = First(old);
                fNext++;
            }
            fOldCode = static_cast<int32_t>(code);
        }

        *pPos = static_cast<size_t>((bitPos + 7) >> 3);
        return kNuErrNone;
    }

private:
    uint32_t Length(uint32_t code) const { return code < kFirstCode ? 1 : fLength[code]; }
    uint8_t First(uint32_t code) const
    {
        return code < kFirstCode ? static_cast<uint8_t>(code) : fFirst[code];
    }

    uint32_t fNext = kFirstCode;
    int32_t fOldCode = -1;
    uint16_t fPrefix[kTableSize];
    uint8_t fSuffix[kTableSize];
    uint16_t fLength[kTableSize];
    uint8_t fFirst[kTableSize];
};

/* ---------------------------------------------------------------------------------------------- */
/* LZW compression */

class BitWriter {
public:
    explicit BitWriter(std::vector<uint8_t>* pOut) : fpOut(pOut) {}
    void Put(uint32_t code, int width)
    {
        fBits |= static_cast<uint64_t>(code) << fCount;
        fCount += width;
        while (fCount >= 8) {
            fpOut->push_back(static_cast<uint8_t>(fBits));
            fBits >>= 8;
            fCount -= 8;
        }
    }
    void Align()
    {
        if (fCount > 0)
            fpOut->push_back(static_cast<uint8_t>(fBits));
        fBits = 0;
        fCount = 0;
    }

private:
    std::vector<uint8_t>* fpOut;
    uint64_t fBits = 0;
    int fCount = 0;
};

class LZWCompressor {
public:
    explicit LZWCompressor(bool lzw2) : fLZW2(lzw2) { Reset(); }

    void Reset()
    {
        memset(fKeys, 0xff, sizeof(fKeys));
        fNext = kFirstCode;
        fPending = -1;
    }

    /* Compresses one chunk's bytes onto *pOut, ending on a byte boundary. */
    void CompressChunk(const uint8_t* in, size_t len, std::vector<uint8_t>* pOut)
    {
        BitWriter bits(pOut);
        if (len == 0)
            return;
        uint32_t w = in[0];
        if (fPending >= 0) {
            // LZW/2: the string that links the previous chunk's last code to this chunk.
            AddString(static_cast<uint32_t>(fPending), in[0], &bits);
            fPending = -1;
        }
        for (size_t i = 1; i < len; i++) {
            const uint8_t c = in[i];
            const uint32_t key = (w << 8) | c;
            uint32_t slot = Hash(key);
            while (fKeys[slot] != kEmpty && fKeys[slot] != key)
                slot = (slot + 1) & (kHashSize - 1);
            if (fKeys[slot] == key) {
                w = fCodes[slot];
                continue;
            }
            bits.Put(w, CodeWidth(fNext));
            AddString(w, c, &bits);
            w = c;
        }
        bits.Put(w, CodeWidth(fNext));
        if (fLZW2)
            fPending = static_cast<int32_t>(w);
        bits.Align();
    }

private:
    static constexpr uint32_t kHashSize = 8192;
    static constexpr uint32_t kEmpty = 0xffffffff;

    static uint32_t Hash(uint32_t key) { return (key * 2654435761u) >> (32 - 13); }

    void AddString(uint32_t prefix, uint8_t c, BitWriter* pBits)
    {
        if (fNext >= kTableSize)
            return;     // LZW/1 only: a full table just stops growing
        const uint32_t key = (prefix << 8) | c;
        uint32_t slot = Hash(key);
        while (fKeys[slot] != kEmpty)
            slot = (slot + 1) & (kHashSize - 1);
        fKeys[slot] = key;
        fCodes[slot] = static_cast<uint16_t>(fNext++);
        if (fLZW2 && fNext == kLZW2ClearAt) {
            pBits->Put(kClearCode, CodeWidth(fNext));
            Reset();
        }
    }

    bool fLZW2;
    uint32_t fNext = kFirstCode;
    int32_t fPending = -1;
    uint32_t fKeys[kHashSize];
    uint16_t fCodes[kHashSize];
};

/* Copies the next 4096-byte chunk of the input, padding the last one with zeros. */
void LoadChunk(const uint8_t* in, size_t len, size_t offset, uint8_t* chunk)
{
    size_t n = std::min(kChunk, len - offset);
    memcpy(chunk, in + offset, n);
    memset(chunk + n, 0, kChunk - n);
}

NuError Compress(bool lzw2, const uint8_t* in, size_t len, std::vector<uint8_t>* pOut)
{
    std::vector<uint8_t>& out = *pOut;
    out.clear();
    out.reserve(len / 2 + 16);

    auto compressor = std::make_unique<LZWCompressor>(lzw2);
    uint8_t chunk[kChunk];
    uint8_t rle[kChunk];
    std::vector<uint8_t> lzw;
    lzw.reserve(kChunk + 16);
    uint16_t crc = kNuHeaderCRCSeed;

    if (!lzw2) {
        out.insert(out.end(), {0, 0});      // CRC, filled in below
    }
    out.push_back(kNuLZWDefaultVolume);
    out.push_back(kRLEDelim);

    for (size_t offset = 0; offset < len; offset += kChunk) {
        LoadChunk(in, len, offset, chunk);
        if (!lzw2)
            crc = CalcCRC16(crc, chunk, kChunk);

        size_t rleLen = DoRLE(chunk, kRLEDelim, rle);
        const uint8_t* stage = (rleLen == kChunk) ? chunk : rle;

        if (!lzw2)
            compressor->Reset();
        lzw.clear();
        compressor->CompressChunk(stage, rleLen, &lzw);
        const bool useLZW = lzw.size() < rleLen;

        uint8_t hdr[4];
        if (lzw2) {
            if (useLZW) {
                PutShortLE(hdr, static_cast<uint16_t>(rleLen | 0x8000));
                PutShortLE(hdr + 2, static_cast<uint16_t>(lzw.size() + 4));
                out.insert(out.end(), hdr, hdr + 4);
            } else {
                PutShortLE(hdr, static_cast<uint16_t>(rleLen));
                out.insert(out.end(), hdr, hdr + 2);
                compressor->Reset();    // the expander clears its table after a stored chunk
            }
        } else {
            PutShortLE(hdr, static_cast<uint16_t>(rleLen));
            hdr[2] = useLZW ? 1 : 0;
            out.insert(out.end(), hdr, hdr + 3);
        }
        if (useLZW)
            out.insert(out.end(), lzw.begin(), lzw.end());
        else
            out.insert(out.end(), stage, stage + rleLen);
    }

    if (!lzw2)
        PutShortLE(out.data(), crc);
    return kNuErrNone;
}

} // namespace

/* ---------------------------------------------------------------------------------------------- */

NuError ExpandLZW1(const uint8_t* in, size_t inLen, uint8_t* out, size_t outLen, bool checkCRC,
    const char** pWhy)
{
    if (inLen < 4)
        return Fail(pWhy, "LZW/1 header cut short");
    const uint16_t storedCRC = GetShortLE(in);
    const uint8_t delim = in[3];
    size_t pos = 4;

    auto expander = std::make_unique<LZWExpander>();
    uint8_t chunk[kChunk];
    uint8_t rle[kChunk];
    uint16_t crc = kNuHeaderCRCSeed;

    for (size_t outPos = 0; outPos < outLen; outPos += kChunk) {
        if (inLen - pos < 3)
            return Fail(pWhy, "LZW/1 chunk header cut short");
        const size_t rleLen = GetShortLE(in + pos);
        const uint8_t lzwFlag = in[pos + 2];
        pos += 3;
        if (rleLen > kChunk)
            return Fail(pWhy, "LZW/1 chunk claims more than 4096 bytes");
        if (lzwFlag > 1)
            return Fail(pWhy, "LZW/1 chunk has a bad LZW flag");

        uint8_t* stage = (rleLen == kChunk) ? chunk : rle;
        if (lzwFlag) {
            expander->Reset();
            NuError err = expander->DecodeChunk(in, inLen, &pos, stage, rleLen, false, pWhy);
            if (err != kNuErrNone)
                return err;
        } else {
            if (inLen - pos < rleLen)
                return Fail(pWhy, "LZW/1 stored chunk cut short");
            memcpy(stage, in + pos, rleLen);
            pos += rleLen;
        }
        if (rleLen != kChunk) {
            NuError err = UnRLE(rle, rleLen, delim, chunk, pWhy);
            if (err != kNuErrNone)
                return err;
        }
        crc = CalcCRC16(crc, chunk, kChunk);
        memcpy(out + outPos, chunk, std::min(kChunk, outLen - outPos));
    }

    if (checkCRC && crc != storedCRC) {
        if (pWhy != nullptr)
            *pWhy = "LZW/1 data CRC mismatch";
        return kNuErrBadDataCRC;
    }
    return kNuErrNone;
}

NuError ExpandLZW2(const uint8_t* in, size_t inLen, uint8_t* out, size_t outLen, const char** pWhy)
{
    if (inLen < 2)
        return Fail(pWhy, "LZW/2 header cut short");
    const uint8_t delim = in[1];
    size_t pos = 2;

    auto expander = std::make_unique<LZWExpander>();
    expander->Reset();
    uint8_t chunk[kChunk];
    uint8_t rle[kChunk];

    for (size_t outPos = 0; outPos < outLen; outPos += kChunk) {
        if (inLen - pos < 2)
            return Fail(pWhy, "LZW/2 chunk header cut short");
        const uint16_t word = GetShortLE(in + pos);
        pos += 2;
        const size_t rleLen = word & 0x1fff;
        const bool lzw = (word & 0x8000) != 0;
        if (rleLen > kChunk)
            return Fail(pWhy, "LZW/2 chunk claims more than 4096 bytes");

        uint8_t* stage = (rleLen == kChunk) ? chunk : rle;
        if (lzw) {
            // The stored chunk length is not trusted (some archivers wrote it wrong); the
            // codes themselves say where the chunk ends.
            if (inLen - pos < 2)
                return Fail(pWhy, "LZW/2 chunk header cut short");
            pos += 2;
            NuError err = expander->DecodeChunk(in, inLen, &pos, stage, rleLen, true, pWhy);
            if (err != kNuErrNone)
                return err;
        } else {
            if (inLen - pos < rleLen)
                return Fail(pWhy, "LZW/2 stored chunk cut short");
            memcpy(stage, in + pos, rleLen);
            pos += rleLen;
            expander->Reset();
        }
        if (rleLen != kChunk) {
            NuError err = UnRLE(rle, rleLen, delim, chunk, pWhy);
            if (err != kNuErrNone)
                return err;
        }
        memcpy(out + outPos, chunk, std::min(kChunk, outLen - outPos));
    }
    return kNuErrNone;
}

NuError CompressLZW1(const uint8_t* in, size_t len, std::vector<uint8_t>* pOut)
{
    return Compress(false, in, len, pOut);
}

NuError CompressLZW2(const uint8_t* in, size_t len, std::vector<uint8_t>* pOut)
{
    return Compress(true, in, len, pOut);
}

} // namespace NuFX
