/*
 * Squeeze.cpp: expansion of SQueeze threads (thread format 1).
 *
 * The data is a Huffman code over the output of a run-length pass. The stream may start with
 * the stand-alone header (0x76 0xff, a 16-bit sum of the output bytes, a NUL-terminated name);
 * ShrinkIt's own threads leave it out. Then come the node count (16 bits), the nodes (two 16-bit
 * children each: >= 0 is a node index, < 0 is a leaf holding -(symbol + 1), symbol 256 meaning
 * end of data) and the code bits, least significant bit first. In the run-length pass 0x90 n
 * repeats the previous byte n - 1 more times, and 0x90 0 stands for 0x90 itself.
 */
#include "NufxBytes.h"
#include "NufxCodecs.h"

#include <vector>

namespace NuFX {

namespace {

constexpr uint8_t kMagic0 = 0x76;
constexpr uint8_t kMagic1 = 0xff;
constexpr unsigned kMaxNodes = 257;
constexpr int kEndSymbol = 256;
constexpr uint8_t kRunMark = 0x90;

inline NuError Fail(const char** pWhy, const char* why)
{
    if (pWhy != nullptr)
        *pWhy = why;
    return kNuErrBadData;
}

} // namespace

namespace {

/*
 * The decoder behind both entry points. With a fixed output (pGrow null) it writes exactly outLen
 * bytes into out and the end symbol before that is an error; with pGrow it appends to *pGrow until
 * the end symbol, at most outLen bytes.
 */
NuError ExpandCore(const uint8_t* in, size_t inLen, uint8_t* out, size_t outLen,
    std::vector<uint8_t>* pGrow, bool checkCRC, const char** pWhy)
{
    size_t pos = 0;
    bool haveSum = false;
    uint16_t storedSum = 0;

    if (inLen >= 4 && in[0] == kMagic0 && in[1] == kMagic1) {
        storedSum = GetShortLE(in + 2);
        haveSum = true;
        pos = 4;
        while (pos < inLen && in[pos] != '\0')
            pos++;
        if (pos == inLen)
            return Fail(pWhy, "SQueeze header name has no end");
        pos++;
    }

    if (inLen - pos < 2)
        return Fail(pWhy, "SQueeze tree cut short");
    const unsigned nodeCount = GetShortLE(in + pos);
    pos += 2;
    if (nodeCount > kMaxNodes)
        return Fail(pWhy, "SQueeze tree has too many nodes");
    if ((inLen - pos) / 4 < nodeCount)
        return Fail(pWhy, "SQueeze tree cut short");

    int16_t nodes[kMaxNodes][2];
    for (unsigned i = 0; i < nodeCount; i++) {
        for (int side = 0; side < 2; side++) {
            int16_t v = static_cast<int16_t>(GetShortLE(in + pos));
            pos += 2;
            if (v >= 0 ? static_cast<unsigned>(v) >= nodeCount : -(v + 1) > kEndSymbol)
                return Fail(pWhy, "SQueeze tree node out of range");
            nodes[i][side] = v;
        }
    }

    size_t outPos = 0;
    uint32_t sum = 0;
    bool runPending = false;
    bool haveLast = false;
    uint8_t last = 0;
    uint64_t bitPos = static_cast<uint64_t>(pos) * 8;
    const uint64_t bitEnd = static_cast<uint64_t>(inLen) * 8;

    // Output bytes go through put(); with a growable output it appends.
    auto put = [&](uint8_t c) {
        if (pGrow != nullptr)
            pGrow->push_back(c);
        else
            out[outPos] = c;
        outPos++;
    };

    while (outPos < outLen) {
        int symbol;
        if (nodeCount == 0) {
            symbol = kEndSymbol;    // an empty tree codes nothing but the end
        } else {
            int node = 0;
            unsigned steps = 0;
            for (;;) {
                if (bitPos >= bitEnd)
                    return Fail(pWhy, "SQueeze data cut short");
                int bit = (in[bitPos >> 3] >> (bitPos & 7)) & 1;
                bitPos++;
                int16_t v = nodes[node][bit];
                if (v < 0) {
                    symbol = -(v + 1);
                    break;
                }
                // A well-formed tree is never deeper than its node count; a loop would be.
                if (++steps > nodeCount)
                    return Fail(pWhy, "SQueeze tree has a loop");
                node = v;
            }
        }
        if (symbol == kEndSymbol) {
            if (pGrow != nullptr)
                break;
            return Fail(pWhy, "SQueeze data ends early");
        }

        const uint8_t c = static_cast<uint8_t>(symbol);
        if (runPending) {
            runPending = false;
            if (c == 0) {
                put(kRunMark);
                sum += kRunMark;
                last = kRunMark;
                haveLast = true;
            } else {
                if (!haveLast)
                    return Fail(pWhy, "SQueeze run with nothing to repeat");
                size_t count = static_cast<size_t>(c) - 1;
                if (count > outLen - outPos)
                    return Fail(pWhy, "SQueeze data expands past its length");
                for (size_t i = 0; i < count; i++)
                    put(last);
                sum += static_cast<uint32_t>(last) * static_cast<uint32_t>(count);
            }
        } else if (c == kRunMark) {
            runPending = true;
        } else {
            put(c);
            sum += c;
            last = c;
            haveLast = true;
        }
    }

    if (checkCRC && haveSum && static_cast<uint16_t>(sum) != storedSum) {
        if (pWhy != nullptr)
            *pWhy = "SQueeze checksum mismatch";
        return kNuErrBadDataCRC;
    }
    if (pGrow != nullptr && outPos == outLen && nodeCount != 0) {
        // Full: only the end symbol may follow.
        int node = 0;
        for (unsigned steps = 0; steps <= nodeCount; steps++) {
            if (bitPos >= bitEnd)
                return Fail(pWhy, "SQueeze data cut short");
            int16_t v = nodes[node][(in[bitPos >> 3] >> (bitPos & 7)) & 1];
            bitPos++;
            if (v < 0) {
                if (-(v + 1) != kEndSymbol)
                    return Fail(pWhy, "SQueeze data expands past its limit");
                break;
            }
            node = v;
        }
    }
    return kNuErrNone;
}

} // namespace

NuError ExpandSqueeze(const uint8_t* in, size_t inLen, uint8_t* out, size_t outLen,
    bool checkCRC, const char** pWhy)
{
    return ExpandCore(in, inLen, out, outLen, nullptr, checkCRC, pWhy);
}

NuError ExpandSqueezeToEnd(const uint8_t* in, size_t inLen, size_t maxLen,
    std::vector<uint8_t>* pOut, bool checkCRC, const char** pWhy)
{
    pOut->clear();
    return ExpandCore(in, inLen, nullptr, maxLen, pOut, checkCRC, pWhy);
}

} // namespace NuFX
