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
 * Every chunk's compressed data starts on a byte boundary. The expanders work in a fixed-size
 * history buffer, write whole chunks straight into the output, and bound every read and write
 * by the real lengths.
 */
#include "NufxBytes.h"
#include "NufxCodecs.h"

#include <algorithm>
#include <bit>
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

/* Expands rleLen bytes of RLE data into exactly one 4096-byte chunk. Literal stretches between
 * delimiters are found with memchr and copied whole, runs are memsets. */
NuError UnRLE(const uint8_t* in, size_t rleLen, uint8_t delim, uint8_t* out, const char** pWhy)
{
    const uint8_t* ip = in;
    const uint8_t* const end = in + rleLen;
    size_t outPos = 0;
    while (ip < end) {
        const uint8_t* d = static_cast<const uint8_t*>(memchr(ip, delim, end - ip));
        const size_t literal = static_cast<size_t>((d != nullptr ? d : end) - ip);
        if (literal > kChunk - outPos)
            return Fail(pWhy, "RLE data expands past its chunk");
        memcpy(out + outPos, ip, literal);
        outPos += literal;
        if (d == nullptr)
            break;
        if (end - d < 3)
            return Fail(pWhy, "RLE run cut short");
        const size_t count = static_cast<size_t>(d[2]) + 1;
        if (count > kChunk - outPos)
            return Fail(pWhy, "RLE data expands past its chunk");
        memset(out + outPos, d[1], count);
        outPos += count;
        ip = d + 3;
    }
    if (outPos != kChunk)
        return Fail(pWhy, "RLE data doesn't fill its chunk");
    return kNuErrNone;
}

inline bool RunOfFourAt(const uint8_t* p)
{
    uint32_t v;
    memcpy(&v, p, sizeof(v));
    return v == p[0] * 0x01010101u;
}

/* RLE-encodes one 4096-byte chunk. Returns the encoded length, or kChunk when encoding doesn't
 * make it shorter (the chunk is then kept as it is). out must hold kChunk bytes.
 * Runs of four or more equal bytes (at most 256) and every delimiter byte become a
 * (delimiter, byte, count - 1) triple; the stretches between them are copied as they are. */
size_t DoRLE(const uint8_t* in, uint8_t delim, uint8_t* out)
{
    size_t inPos = 0, outPos = 0;
    while (inPos < kChunk) {
        size_t end = inPos;
        while (end < kChunk && in[end] != delim && !(end + 4 <= kChunk && RunOfFourAt(in + end)))
            end++;
        if (end > inPos) {
            const size_t literal = end - inPos;
            if (outPos + literal >= kChunk)
                return kChunk;
            memcpy(out + outPos, in + inPos, literal);
            outPos += literal;
            inPos = end;
            if (inPos == kChunk)
                break;
        }
        const uint8_t c = in[inPos];
        const size_t limit = std::min(kMaxRun, kChunk - inPos);
        size_t run = 1;
        while (run < limit && in[inPos + run] == c)
            run++;
        if (outPos + 3 >= kChunk)
            return kChunk;
        out[outPos++] = delim;
        out[outPos++] = c;
        out[outPos++] = static_cast<uint8_t>(run - 1);
        inPos += run;
    }
    return outPos;
}

/* ---------------------------------------------------------------------------------------------- */
/* LZW expansion */

inline uint64_t LoadLE64(const uint8_t* p)
{
    uint64_t v;
    memcpy(&v, p, sizeof(v));
    if constexpr (std::endian::native == std::endian::big)
        v = __builtin_bswap64(v);
    return v;
}

/* Copies len bytes from src to dst in 16-byte pieces. src + len <= dst, and both may be
 * overrun by up to 15 bytes (the bytes past len are scratch the caller writes again later). */
inline void CopyString(uint8_t* dst, const uint8_t* src, size_t len)
{
    size_t i = 0;
    do {
        uint8_t piece[16];
        memcpy(piece, src + i, 16);
        memcpy(dst + i, piece, 16);
        i += 16;
    } while (i < len);
}

/*
 * The expander decodes every chunk into a history buffer, and the table records where each
 * string last appeared there (a string is its prefix's bytes followed by one more, so it sits
 * whole in the output wherever its prefix was written and the next code followed). Expanding a
 * code is then a copy of earlier output instead of a walk down its prefix chain. The history
 * keeps the latest kHistKeep bytes when it fills; a string last seen before that is rebuilt from
 * its prefix chain, which the table keeps too.
 */
class LZWExpander {
public:
    LZWExpander()
    {
        for (uint32_t c = 0; c < kFirstCode; c++)
            fLength[c] = 1;
        memset(fPos, 0, sizeof(fPos));
        memset(fHist, 0, sizeof(fHist));
    }

    /* Empties the table; the history goes too, as nothing can refer to it any more. */
    void Reset()
    {
        fNext = kFirstCode;
        fOldCode = -1;
        fBase += fFilled;
        fFilled = 0;
    }

    /*
     * Decodes codes from in[*pPos...inLen) until exactly outLen (at most kChunk) bytes are
     * decoded, then moves *pPos to the byte after the last code. *pData points at the bytes,
     * valid until the next call.
     */
    NuError DecodeChunk(const uint8_t* in, size_t inLen, size_t* pPos, size_t outLen, bool lzw2,
        const uint8_t** pData, const char** pWhy)
    {
        MakeRoom();
        const uint32_t start = fFilled;
        uint8_t* const hist = fHist;
        uint8_t* const out = hist + start;
        const uint64_t base = fBase;
        const uint64_t outAt = base + start;    // stream position of out[0]

        const uint8_t* ip = in + *pPos;
        const uint8_t* const iend = in + inLen;
        uint64_t bits = 0;
        unsigned count = 0;     // valid bits in `bits`, low bits first
        size_t outPos = 0;

        uint32_t next = fNext;
        int32_t oldCode = fOldCode;
        uint64_t oldPos = fOldPos;
        uint32_t oldLen = fOldLen;

        while (outPos < outLen) {
            // The decoder adds its entry one code later than the compressor did, hence +1;
            // 9 bits up to 0x1ff, then one more for each doubling, 12 at most.
            const unsigned width =
                static_cast<unsigned>(std::bit_width(std::min(next + 1, kTableSize - 1)));
            if (count < width) {
                if (iend - ip >= 8) {
                    bits |= LoadLE64(ip) << count;
                    ip += (63 - count) >> 3;
                    count |= 56;
                } else {
                    while (count <= 56 && ip < iend) {
                        bits |= static_cast<uint64_t>(*ip++) << count;
                        count += 8;
                    }
                    if (count < width)
                        return Fail(pWhy, "LZW data cut short");
                }
            }
            const uint32_t code = static_cast<uint32_t>(bits) & ((1u << width) - 1);
            bits >>= width;
            count -= width;

            uint32_t len;
            if (code < kClearCode) {
                out[outPos] = static_cast<uint8_t>(code);
                len = 1;
                if (oldCode < 0) {
                    // First code after a reset: a plain byte, and no string to add yet.
                    oldCode = static_cast<int32_t>(code);
                    oldPos = outAt + outPos;
                    oldLen = 1;
                    outPos++;
                    continue;
                }
            } else if (code == kClearCode) {
                if (!lzw2)
                    return Fail(pWhy, "LZW/1 data holds a clear code");
                next = kFirstCode;
                oldCode = -1;
                continue;
            } else if (oldCode < 0) {
                return Fail(pWhy, "LZW data starts with a string code");
            } else if (code < next) {
                len = fLength[code];
                if (len > outLen - outPos)
                    return Fail(pWhy, "LZW data expands past its chunk");
                const uint64_t at = fPos[code];
                if (at >= base) {
                    CopyString(out + outPos, hist + (at - base), len);
                } else {
                    // Seen too long ago: write it backwards from its last byte.
                    uint8_t* p = out + outPos + len - 1;
                    uint32_t c = code;
                    while (c >= kFirstCode) {
                        *p-- = fSuffix[c];
                        c = fPrefix[c];
                    }
                    *p = static_cast<uint8_t>(c);
                }
                fPos[code] = outAt + outPos;
            } else if (code == next && next < kTableSize) {
                // The string being defined right now: the previous one plus its own first
                // byte. The previous one is the output just before this.
                len = oldLen + 1;
                if (len > outLen - outPos)
                    return Fail(pWhy, "LZW data expands past its chunk");
                const uint8_t* const old = hist + (oldPos - base);
                CopyString(out + outPos, old, oldLen);
                out[outPos + oldLen] = old[0];
            } else {
                return Fail(pWhy, "LZW code refers to an undefined string");
            }

            if (next < kTableSize) {
                // The previous string plus this one's first byte, which follows it in the
                // history.
                fPrefix[next] = static_cast<uint16_t>(oldCode);
                fSuffix[next] = out[outPos];
                fLength[next] = static_cast<uint16_t>(oldLen + 1);
                fPos[next] = oldPos;
                next++;
            }
            oldCode = static_cast<int32_t>(code);
            oldPos = outAt + outPos;
            oldLen = len;
            outPos += len;
        }

        SaveState(next, oldCode, oldPos, oldLen);
        fFilled = start + static_cast<uint32_t>(outLen);
        // Bytes fetched minus whole bytes still unused: the byte after the last code.
        *pPos = static_cast<size_t>(ip - in) - (count >> 3);
        *pData = out;
        return kNuErrNone;
    }

private:
    static constexpr uint32_t kHistSize = 64 * 1024;
    static constexpr uint32_t kHistKeep = 32 * 1024;
    static constexpr uint32_t kHistSlack = 64;      // room for CopyString's overrun

    void SaveState(uint32_t next, int32_t oldCode, uint64_t oldPos, uint32_t oldLen)
    {
        fNext = next;
        fOldCode = oldCode;
        fOldPos = oldPos;
        fOldLen = oldLen;
    }

    /* Makes room for one more chunk, keeping the latest kHistKeep bytes of history. Table
     * positions are stream positions, so moving the history only moves its base: a string whose
     * position falls below the base has scrolled out. The last string is in the previous chunk,
     * well inside what is kept. */
    void MakeRoom()
    {
        if (fFilled + kChunk <= kHistSize)
            return;
        const uint32_t shift = fFilled - kHistKeep;
        memmove(fHist, fHist + shift, kHistKeep);
        fFilled = kHistKeep;
        fBase += shift;
    }

    uint32_t fNext = kFirstCode;
    int32_t fOldCode = -1;
    uint64_t fOldPos = 0;       // stream position where the last code's string was written
    uint32_t fOldLen = 0;
    uint32_t fFilled = 0;       // bytes of history
    uint64_t fBase = 0;         // stream position of fHist[0]
    uint16_t fLength[kTableSize];
    uint64_t fPos[kTableSize];  // stream position of each string's latest copy
    uint16_t fPrefix[kTableSize];
    uint8_t fSuffix[kTableSize];
    uint8_t fHist[kHistSize + kHistSlack];
};

/* ---------------------------------------------------------------------------------------------- */
/* LZW compression */

class LZWCompressor {
public:
    /* Most bytes one chunk's codes can take: one code per input byte plus the link and clear
     * codes, 12 bits each, and room for the bit writer's 8-byte stores. */
    static constexpr size_t kMaxOutput = (kChunk + 4) * 12 / 8 + 16;

    explicit LZWCompressor(bool lzw2) : fLZW2(lzw2) { Reset(); }

    void Reset()
    {
        memset(fSlots, 0, sizeof(fSlots));
        fNext = kFirstCode;
        fPending = -1;
    }

    /*
     * Compresses one chunk's bytes into out (kMaxOutput bytes), ending on a byte boundary, and
     * returns the length. Stops early and returns `limit` once the codes reach `limit` bytes:
     * such a chunk is stored instead, and the table is reset after it.
     */
    size_t CompressChunk(const uint8_t* in, size_t len, uint8_t* out, size_t limit)
    {
        if (len == 0)
            return 0;
        fOut = out;
        fBits = 0;
        fCount = 0;
        uint32_t w = in[0];
        if (fPending >= 0) {
            // LZW/2: the string that links the previous chunk's last code to this chunk.
            AddString(static_cast<uint32_t>(fPending), in[0]);
            fPending = -1;
        }
        for (size_t i = 1; i < len; i++) {
            const uint8_t c = in[i];
            const uint32_t key = (w << 8) | c;
            uint32_t slot = Hash(key);
            uint32_t e;
            while ((e = fSlots[slot]) != kEmpty && (e >> 12) != key)
                slot = (slot + 1) & (kHashSize - 1);
            if (e != kEmpty) {
                w = e & 0xfff;
                continue;
            }
            Put(w, CodeWidth(fNext));
            if (static_cast<size_t>(fOut - out) >= limit)
                return limit;
            AddStringAt(slot, key);
            w = c;
        }
        Put(w, CodeWidth(fNext));
        if (fLZW2)
            fPending = static_cast<int32_t>(w);
        if (fCount > 0)
            *fOut++ = static_cast<uint8_t>(fBits);
        return std::min(static_cast<size_t>(fOut - out), limit);
    }

private:
    static constexpr uint32_t kHashSize = 8192;
    static constexpr uint32_t kEmpty = 0;   // a slot holds key << 12 | code, and codes are >= 0x101

    static uint32_t Hash(uint32_t key) { return (key * 2654435761u) >> (32 - 13); }

    /* Appends a code, least significant bit first: the whole 64-bit buffer is stored and the
     * output moves on by its complete bytes (kMaxOutput leaves room for the spare ones). */
    void Put(uint32_t code, int width)
    {
        fBits |= static_cast<uint64_t>(code) << fCount;
        fCount += width;
        uint64_t le = fBits;
        if constexpr (std::endian::native == std::endian::big)
            le = __builtin_bswap64(le);
        memcpy(fOut, &le, sizeof(le));
        fOut += fCount >> 3;
        fBits >>= fCount & ~7;
        fCount &= 7;
    }

    void AddString(uint32_t prefix, uint8_t c)
    {
        const uint32_t key = (prefix << 8) | c;
        uint32_t slot = Hash(key);
        while (fSlots[slot] != kEmpty)
            slot = (slot + 1) & (kHashSize - 1);
        AddStringAt(slot, key);
    }

    /* Enters key in the empty slot its lookup ended on. */
    void AddStringAt(uint32_t slot, uint32_t key)
    {
        if (fNext >= kTableSize)
            return;     // LZW/1 only: a full table just stops growing
        fSlots[slot] = (key << 12) | fNext++;
        if (fLZW2 && fNext == kLZW2ClearAt) {
            Put(kClearCode, CodeWidth(fNext));
            memset(fSlots, 0, sizeof(fSlots));
            fNext = kFirstCode;
        }
    }

    bool fLZW2;
    uint32_t fNext = kFirstCode;
    int32_t fPending = -1;
    uint8_t* fOut = nullptr;
    uint64_t fBits = 0;
    int fCount = 0;
    uint32_t fSlots[kHashSize];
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
    uint8_t lzw[LZWCompressor::kMaxOutput];
    uint16_t crc = kNuHeaderCRCSeed;

    if (!lzw2) {
        out.insert(out.end(), {0, 0});      // CRC, filled in below
    }
    out.push_back(kNuLZWDefaultVolume);
    out.push_back(kRLEDelim);

    for (size_t offset = 0; offset < len; offset += kChunk) {
        // Whole chunks are read in place; the last one is padded with zeros.
        const uint8_t* whole = in + offset;
        if (len - offset < kChunk) {
            LoadChunk(in, len, offset, chunk);
            whole = chunk;
        }
        if (!lzw2)
            crc = CalcCRC16(crc, whole, kChunk);

        size_t rleLen = DoRLE(whole, kRLEDelim, rle);
        const uint8_t* stage = (rleLen == kChunk) ? whole : rle;

        if (!lzw2)
            compressor->Reset();
        const size_t lzwLen = compressor->CompressChunk(stage, rleLen, lzw, rleLen);
        const bool useLZW = lzwLen < rleLen;

        uint8_t hdr[4];
        if (lzw2) {
            if (useLZW) {
                PutShortLE(hdr, static_cast<uint16_t>(rleLen | 0x8000));
                PutShortLE(hdr + 2, static_cast<uint16_t>(lzwLen + 4));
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
            out.insert(out.end(), lzw, lzw + lzwLen);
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

        // Whole chunks go straight into the output; the padded last one through `chunk`.
        const size_t room = std::min(kChunk, outLen - outPos);
        uint8_t* dest = (room == kChunk) ? out + outPos : chunk;
        const uint8_t* data;
        if (lzwFlag) {
            expander->Reset();
            NuError err = expander->DecodeChunk(in, inLen, &pos, rleLen, false, &data, pWhy);
            if (err != kNuErrNone)
                return err;
        } else {
            if (inLen - pos < rleLen)
                return Fail(pWhy, "LZW/1 stored chunk cut short");
            data = in + pos;
            pos += rleLen;
        }
        if (rleLen == kChunk) {
            memcpy(dest, data, kChunk);
        } else {
            NuError err = UnRLE(data, rleLen, delim, dest, pWhy);
            if (err != kNuErrNone)
                return err;
        }
        crc = CalcCRC16(crc, dest, kChunk);
        if (dest == chunk)
            memcpy(out + outPos, chunk, room);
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
    uint8_t chunk[kChunk];

    for (size_t outPos = 0; outPos < outLen; outPos += kChunk) {
        if (inLen - pos < 2)
            return Fail(pWhy, "LZW/2 chunk header cut short");
        const uint16_t word = GetShortLE(in + pos);
        pos += 2;
        const size_t rleLen = word & 0x1fff;
        const bool lzw = (word & 0x8000) != 0;
        if (rleLen > kChunk)
            return Fail(pWhy, "LZW/2 chunk claims more than 4096 bytes");

        // Whole chunks go straight into the output; the padded last one through `chunk`.
        const size_t room = std::min(kChunk, outLen - outPos);
        uint8_t* dest = (room == kChunk) ? out + outPos : chunk;
        const uint8_t* data;
        if (lzw) {
            // The stored chunk length is not trusted (some archivers wrote it wrong); the
            // codes themselves say where the chunk ends.
            if (inLen - pos < 2)
                return Fail(pWhy, "LZW/2 chunk header cut short");
            pos += 2;
            NuError err = expander->DecodeChunk(in, inLen, &pos, rleLen, true, &data, pWhy);
            if (err != kNuErrNone)
                return err;
        } else {
            if (inLen - pos < rleLen)
                return Fail(pWhy, "LZW/2 stored chunk cut short");
            data = in + pos;
            pos += rleLen;
            expander->Reset();
        }
        if (rleLen == kChunk) {
            memcpy(dest, data, kChunk);
        } else {
            NuError err = UnRLE(data, rleLen, delim, dest, pWhy);
            if (err != kNuErrNone)
                return err;
        }
        if (dest == chunk)
            memcpy(out + outPos, chunk, room);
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
