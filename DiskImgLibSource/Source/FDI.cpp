/*
 * FDI.cpp: FDI flux-pulse images, read only.
 *
 * A pulse track is four streams of n values (average, minimum and maximum pulse lengths, and index
 * strengths), each raw or Huffman-coded. Turning them into disk bytes takes three steps: decompress
 * the streams; follow the drive's speed over one revolution to turn pulse lengths into counts of bit
 * cells (a one after each pulse, zeros between); and frame the bits into disk bytes the way a disk
 * controller does, each starting with a one bit.
 */
#include "FDI.h"
#include "Nibble35.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace DiskImgLib {

namespace {

/* Header fields. */
constexpr int kCreatorOffset = 27;
constexpr int kCreatorLen = 30;
constexpr int kCommentOffset = 59;
constexpr int kCommentLen = 80;
constexpr int kVersionOffset = 140;
constexpr int kLastTrackOffset = 142;
constexpr int kLastHeadOffset = 144;
constexpr int kDiskTypeOffset = 145;
constexpr int kRotSpeedOffset = 146;
constexpr int kFlagsOffset = 147;
constexpr int kTPIOffset = 148;
constexpr int kHeadWidthOffset = 149;

// Values of the type that GetTrackInfo reports. kTrackTypeUnexpected cannot clash with one read
// from a file, as descriptors yield types 0x00 to 0x0f, 0x80 and 0xc0 to 0xff.
constexpr int kTrackTypeBlank = 0x00;
constexpr int kTrackTypePulses = 0x80;
constexpr int kTrackTypeUnexpected = 0x7e;
constexpr long kPageSize = 256;

constexpr int kBitRate525 = 250000;
// A 4-byte pulse count followed by four 3-byte stream descriptions, 4 + 4 * 3.
constexpr int kPulseHeaderLen = 16;
constexpr int kNumSamples = 10;
constexpr uint32_t kRandMax = 32767;

/* Huffman trees of more leaves than 16-bit values can name are damage, not data. */
constexpr long kMaxHuffmanLeaves = 65536;

/*
 * The dither sequence of the pulse converter. Its state is shared by the whole process and never
 * reset, so decoding the same track twice may differ where the converter has to guess.
 */
uint32_t gRandState = 0;

uint32_t MyRand()
{
    // The state runs through 0 to 30, which gives 31 different values from 511 to 30 * 1023 + 511
    // = 31201, so a result stays below kRandMax. The first call in a process gives 1534.
    if (++gRandState >= 31) {
        gRandState = 0;
        return 511;
    }
    return gRandState * 1023 + 511;
}

/* Spreads a random value over a pulse's range, denser near the middle. */
inline uint32_t Shape(uint32_t x)
{
    // Slopes of 1, 2 and 4 over inputs 0 to 16383. The lower half of the inputs thus covers about
    // a quarter of the output range, with 8191 staying 8191, while 16382 gives 32761, just under
    // kRandMax.
    if (x <= 8191)
        return x;
    if (x <= 12285)
        return 2 * x - 8191;
    return 4 * x - 32767;
}

/* Bits written most significant first into a fixed buffer; too many set an overflow flag. */
class BitOutputBuffer {
public:
    // The buffer belongs to the caller and must outlive the object. It is cleared here because
    // WritePulse sets one bits and relies on the zeros already being there.
    BitOutputBuffer(uint8_t* buf, long len) : fBuf(buf), fCapacityBits((uint64_t) len * 8), fBitPos(0), fOverflow(false) {
        memset(fBuf, 0, (size_t) len);
    }

    /* zeros zero bits, then a one bit. */
    void WritePulse(uint32_t zeros) {
        if (fOverflow)
            return;
        // Computed in 64 bits, so a huge zero count is seen as an overrun and does not wrap round.
        // Two zeros at position 0 give end = 3: the one goes into bit 2 as 0x20, and writing
        // continues at 3.
        const uint64_t end = fBitPos + zeros + 1;
        if (end > fCapacityBits) {
            LOGI("Overran bit output buffer");
            fOverflow = true;
            return;
        }
        fBitPos = end - 1;
        fBuf[fBitPos >> 3] |= (uint8_t) (0x80 >> (fBitPos & 7));
        fBitPos = end;
    }

    /* The number of bits written, or -1 after an overflow. */
    long Finish() const { return fOverflow ? -1 : (long) fBitPos; }

private:
    uint8_t* fBuf;
    uint64_t fCapacityBits;
    uint64_t fBitPos;
    bool fOverflow;
};

/* Bits read most significant first, wrapping from the last bit to the first. */
class BitInputBuffer {
public:
    BitInputBuffer(const uint8_t* buf, long bitCount, long startBit)
        : fBuf(buf), fBitCount(bitCount), fPos(startBit), fWrapped(false), fConsumed(0) {
        assert(bitCount > 0 && startBit >= 0 && startBit < bitCount);
    }

    int GetBit() {
        // The wrap happens on the read after the last bit. A byte that ends exactly with the track
        // therefore leaves Wrapped() false until the next one starts.
        if (fPos >= fBitCount) {
            fPos = 0;
            fWrapped = true;
        }
        const int bit = (fBuf[fPos >> 3] >> (7 - (fPos & 7))) & 1;
        fPos++;
        fConsumed++;
        return bit;
    }
    uint8_t GetBits(int numBits) {
        uint8_t val = 0;
        for (int i = 0; i < numBits; i++)
            val = (uint8_t) ((val << 1) | GetBit());
        return val;
    }
    bool Wrapped() const { return fWrapped; }
    void ClearWrapped() { fWrapped = false; }
    long Consumed() const { return fConsumed; }
    void ResetConsumed() { fConsumed = 0; }

private:
    const uint8_t* fBuf;
    long fBitCount;
    long fPos;
    bool fWrapped;
    long fConsumed;
};

/* The last ten pulses' sizes and bit counts, which give the current length of a bit cell. */
class PulseSampleCollection {
public:
    void Create(uint32_t size, uint32_t bits) {
        for (int i = 0; i < kNumSamples; i++) {
            fSizes[i] = size;
            fBits[i] = bits;
        }
        fTotal = size * kNumSamples;
        fTotalDiv = bits * kNumSamples;
        fNext = 0;
    }
    void Add(uint32_t size, uint32_t bits) {
        // Swaps the oldest sample for the new one in the running totals, so the sums match the ten
        // stored entries without being added up again.
        fTotal = fTotal - fSizes[fNext] + size;
        fTotalDiv = fTotalDiv - fBits[fNext] + bits;
        fSizes[fNext] = size;
        fBits[fNext] = bits;
        fNext = (fNext + 1) % kNumSamples;
    }
    uint32_t GetTotal() const { return fTotal; }
    uint32_t GetTotalDiv() const { return fTotalDiv != 0 ? fTotalDiv : 1; }

private:
    uint32_t fSizes[kNumSamples] = {};
    uint32_t fBits[kNumSamples] = {};
    uint32_t fTotal = 0;
    uint32_t fTotalDiv = 1;
    int fNext = 0;
};

/* ---------------------------------------------------------------------------------------------- */
/* Stream decompression */

/* Bits of a byte range, most significant first. */
class StreamBits {
public:
    StreamBits(const uint8_t* buf, long len, long startByte) : fBuf(buf), fEndBit(len * 8), fPos(startByte * 8) {}
    /* The next bit, or -1 past the end. */
    int Next() {
        if (fPos >= fEndBit)
            return -1;
        const int bit = (fBuf[fPos >> 3] >> (7 - (fPos & 7))) & 1;
        fPos++;
        return bit;
    }
    /* The byte after the one holding the last bit read. */
    long NextByte() const { return (fPos + 7) / 8; }

private:
    const uint8_t* fBuf;
    long fEndBit;
    long fPos;
};

// Children are named by index and not by pointer, because the vector holding the nodes may move
// them as it grows.
struct HuffNode {
    int32_t left;
    int32_t right;
    int32_t leaf;   // index of the node's value, or -1 for an inner node
};

/*
 * Decodes a Huffman-coded stream of n values. Each sub-stream has a flags byte (signed values, the
 * shift, last sub-stream), a width byte, its code tree, the leaf values and n codes; its values are
 * shifted and ORed into the output. The sub-streams must use exactly the stream's bytes.
 */
bool ExpandHuffman(const uint8_t* in, long size, long n, uint32_t* out)
{
    // The sub-streams are ORed in, so the output has to start from zero.
    std::fill(out, out + n, 0u);
    std::vector<HuffNode> nodes;
    std::vector<int32_t> pending;
    std::vector<uint32_t> values;

    long pos = 0;
    for (;;) {
        if (pos + 2 > size) {
            LOGI("  FDI: overran input(1)");
            return false;
        }
        const uint8_t flags = in[pos];
        const bool wide = (in[pos + 1] & 0x80) != 0;
        const bool isSigned = (flags & 0x80) != 0;
        const int shift = flags & 0x1f;
        // True when everything but the sign flag is zero, so the last sub-stream has shift 0. Two
        // sub-streams with flags 0x08 and 0x00 can build 16-bit values from bytes: 0x12 << 8 ORed
        // with 0x34 gives 0x1234.
        const bool last = (flags & 0x7f) == 0;
        pos += 2;

        // The tree in pre-order: 1 is a leaf, 0 an inner node followed by its two subtrees.
        nodes.assign(1, HuffNode { -1, -1, -1 });
        pending.assign(1, 0);
        long numLeaves = 0;
        StreamBits treeBits(in, size, pos);
        // A list of nodes still to be read replaces recursion, so a deeply nested tree in a
        // damaged file does not use up the call stack. The bits 0, 1, 1 make an inner root with
        // leaf 0 on the left and leaf 1 on the right.
        while (!pending.empty()) {
            const int32_t idx = pending.back();
            pending.pop_back();
            const int bit = treeBits.Next();
            if (bit < 0) {
                LOGI("  FDI: overran input(1)");
                return false;
            }
            if (bit == 1) {
                if (numLeaves >= kMaxHuffmanLeaves) {
                    LOGI("  FDI: Huffman tree has too many leaves");
                    return false;
                }
                nodes[idx].leaf = (int32_t) numLeaves++;
            } else {
                // A tree of that many leaves has fewer nodes than this; more is a run of zero bits.
                if ((long) nodes.size() > 2 * kMaxHuffmanLeaves) {
                    LOGI("  FDI: Huffman tree has too many nodes");
                    return false;
                }
                const int32_t left = (int32_t) nodes.size();
                nodes.push_back(HuffNode { -1, -1, -1 });
                nodes.push_back(HuffNode { -1, -1, -1 });
                // The node is looked up by index after the two push_back calls, since a reference
                // taken before them could be left dangling by a reallocation.
                nodes[idx].left = left;
                nodes[idx].right = left + 1;
                // The left child is pushed last so that it is popped first, matching the pre-order
                // of the bits.
                pending.push_back(left + 1);
                pending.push_back(left);
            }
        }
        pos = treeBits.NextByte();

        const long valueLen = wide ? 2 : 1;
        if (pos + numLeaves * valueLen > size) {
            LOGI("  FDI: overran input(1)");
            return false;
        }
        values.resize((size_t) numLeaves);
        for (long i = 0; i < numLeaves; i++) {
            uint32_t v = wide ? GetShortBE(in + pos + i * 2) : in[pos + i];
            // Signed values are widened to 32 bits before the shift, so their sign fills the bits
            // above.
            if (isSigned)
                v = wide ? (uint32_t) (int32_t) (int16_t) v : (uint32_t) (int32_t) (int8_t) v;
            values[(size_t) i] = v;
        }
        pos += numLeaves * valueLen;

        StreamBits codeBits(in, size, pos);
        for (long i = 0; i < n; i++) {
            int32_t node = 0;
            // From the root, a one goes right and a zero left until a leaf is met. If the root
            // itself is the leaf, the loop does not run, and n equal values cost no bits at all.
            while (nodes[node].leaf < 0) {
                const int bit = codeBits.Next();
                if (bit < 0) {
                    LOGI("  FDI: overran input(2)");
                    return false;
                }
                node = bit ? nodes[node].right : nodes[node].left;
            }
            out[i] |= values[(size_t) nodes[node].leaf] << shift;
        }
        pos = std::max(pos, codeBits.NextByte());

        if (last)
            break;
    }
    if (pos != size) {
        LOGI("  FDI: warning: Huffman input %ld vs. %ld", pos, size);
        return false;
    }
    return true;
}

/* One stream into n values: raw big-endian (4 or 2 bytes each) or Huffman-coded. */
bool DecompressStream(const uint8_t* in, long size, int compression, long n, bool isIndex, uint32_t* out)
{
    switch (compression) {
    case 0: {
        const long width = isIndex ? 2 : 4;
        if (size != n * width) {
            LOGI(" FDI: raw stream is %ld bytes, expected %ld", size, n * width);
            return false;
        }
        for (long i = 0; i < n; i++)
            out[i] = isIndex ? GetShortBE(in + i * 2) : GetLongBE(in + i * 4);
        return true;
    }
    case 1:
        if (!ExpandHuffman(in, size, n, out))
            return false;
        if (isIndex) {
            for (long i = 0; i < n; i++)
                out[i] &= 0xffff;
        }
        return true;
    default:
        LOGI(" FDI: got weird compression format %d", compression);
        return false;
    }
}

/* ---------------------------------------------------------------------------------------------- */
/* Pulses to bits */

/*
 * Follows the drive over the pulses: the length of a bit cell comes from the last ten pulses, each
 * pulse's length is picked within its minimum and maximum (dithered where the recording is unsure),
 * and weak pulses, those seen on only some revolutions of the recording, count only sometimes. One
 * revolution is spent settling, the next one is written.
 */
bool ConvertPulsesToBits(const uint32_t* avg, const uint32_t* minP, const uint32_t* maxP, const uint32_t* idx,
                         long n, uint32_t maxIndex, uint32_t totalAvg, uint32_t bitRate, BitOutputBuffer* pOut)
{
    // c1 is the expected length of one bit cell and c4 that of four, reckoning with bitRate / 5
    // cells in a revolution. With totalAvg 8000000 at a rate of 250000, c1 is 160 and c4 is 640;
    // lower and upper allow 15 percent around c4, here 544 to 736.
    const uint32_t c1 = (uint32_t) (totalAvg * 5u) / bitRate;
    const uint32_t c4 = (uint32_t) (totalAvg * 20u) / bitRate;
    const uint32_t lower = c4 - c4 * 15 / 100;
    const uint32_t upper = c4 + c4 * 15 / 100;

    long start = -1;
    // The start pulse must be at full strength, as must the one before it, and its minimum length
    // at least about three quarters of a cell. It marks where a revolution begins and ends, and
    // the loop below counts turns by meeting it.
    for (long i = 1; i < n; i++) {
        if (idx[i] >= maxIndex && idx[i - 1] >= maxIndex && minP[i] >= c1 - c1 / 4) {
            start = i;
            break;
        }
    }
    if (start < 0) {
        LOGI(" FDI: no stable and long-enough pulse in track");
        return false;
    }

    PulseSampleCollection samples;
    samples.Create(c1, 1);
    // c stands one before start because the loop advances it before use. next is kept on the
    // following full-strength pulse, whose spread limits how far the current one may move.
    long c = start - 1;
    long next = start;
    // The start pulse raises this to 0 when first met, to 1 after the settling turn, and to 2 when
    // the written turn is complete.
    int revolution = -1;
    uint32_t ref = 0, adj = 0, jitter = 0;

    for (;;) {
        // The length of four cells according to the last ten pulses; working in fours loses less
        // to whole-number division. Outside the 15 percent band the measurement is dropped for c4,
        // so a run of odd pulses cannot lead the speed astray. With 640, minSize is 160 - 40 =
        // 120, three quarters of a cell.
        uint32_t avgSize = samples.GetTotal() * 4 / samples.GetTotalDiv();
        if (avgSize < lower || avgSize > upper)
            avgSize = c4;
        const uint32_t minSize = avgSize / 4 - avgSize / 16;
        if (minSize == 0) {
            // A bit cell shorter than one time unit: nothing to measure pulses against.
            LOGI(" FDI: bit cell too short (%u) in track", avgSize);
            return false;
        }

        uint32_t size = 0;
        // Pulses are added up until the sum reaches minSize, so one too short to be a cell of its
        // own merges with what follows. The revolution test ends the gathering once the written
        // turn is over.
        while (size < minSize && revolution <= 1) {
            c = (c + 1) % n;
            if (c == next) {
                // This search ends because the start pulse has full strength, so there is at least
                // one such pulse to find.
                do {
                    next = (next + 1) % n;
                } while (idx[next] < maxIndex);
            }

            // With maxIndex 4, a pulse of strength 1 is dropped when the draw exceeds 8191. Inside
            // this branch maxIndex is above zero, so it can serve as a divisor.
            if (idx[c] < maxIndex) {
                // Weak pulse: taken with a probability that grows with its strength.
                if (MyRand() > idx[c] * kRandMax / maxIndex)
                    continue;
                const uint32_t r = MyRand();
                uint32_t len;
                if (r <= 16382)
                    len = avg[c] - (avg[c] - minP[c]) * Shape(r) / kRandMax;
                else
                    len = avg[c] + (maxP[c] - avg[c]) * Shape(r - 16383) / kRandMax;
                // Lengths of weak pulses count from the last full-strength pulse and so overlap
                // the next one's interval. ref holds how much of that interval is already used,
                // which makes len - ref the new part. A weak pulse that does not fall between ref
                // and the next strong one is ignored.
                if (ref < len && (int32_t) adj >= 0 && (int64_t) len < (int64_t) avg[next] - (int64_t) adj) {
                    size += len - ref;
                    ref = len;
                }
            } else {
                // adj is how far the previous full-strength pulse was moved from its average.
                // Taking it off here keeps the shifts from adding up: a pulse moved 5 later makes
                // the next interval start 5 later, so a length of 100 becomes 95.
                const uint32_t a = avg[c] - adj;
                const uint32_t nextMaxDelta = maxP[next] - avg[next];
                const uint32_t nextMinDelta = avg[next] - minP[next];
                // The range is narrowed by the spread of the following pulse as well as by this
                // one's own, and lo is then lifted to ref, the part that weak pulses have already
                // used.
                uint32_t lo = (nextMaxDelta < a - minP[c]) ? a - nextMaxDelta : minP[c];
                lo = std::max(lo, ref);
                const uint32_t hi = (nextMinDelta < maxP[c] - avg[c]) ? a + nextMinDelta : maxP[c] - adj;
                const uint32_t r = MyRand();
                // The lower half of the draws moves the pulse earlier. adj is unsigned, so that
                // negative shift is held modulo 2^32, and a + adj still comes out smaller than a.
                if (r <= 16382)
                    adj = (uint32_t) -((a - lo) * Shape(r) / kRandMax);
                else
                    adj = (hi - a) * Shape(r - 16383) / kRandMax;
                const uint32_t len = a + adj;
                if (len < lo || len > hi)
                    LOGI("  FDI: avgPulse out of bounds: avg=%u min=%u max=%u", len, lo, hi);
                if (ref > len)
                    LOGI("  FDI: avgPulse < refPulse (%u %u)", len, ref);
                size += len - ref;
                ref = 0;
                if (c == start)
                    revolution++;
            }
        }

        // The pulse's length in bit cells, nudged by the phase error of the previous one.
        const uint32_t A = avgSize;
        // Whole multiples of A, four cells each, are taken off first, so a long gap needs no long
        // loop. With A = 640, a size of 1600 gives k = 1, R = 960 and bits = 4. X is then 3840 and
        // loses 1280 twice for 4 more, and the remaining 1280 adds 2, which makes 10 cells of 160.
        uint32_t R = size;
        uint32_t bits = 0;
        if (R >= 2 * A) {
            const uint32_t k = (R - 2 * A) / A + 1;
            R -= k * A;
            bits += 4 * k;
        }
        // In units of X one cell measures A, so q is a quarter of a cell.
        uint32_t X = 4 * R;
        const uint32_t q = A / 4;
        while (X >= 3 * A + q) {
            X -= 2 * A;
            bits += 2;
        }
        if (X >= 2 * A + q) {
            if (X > 3 * A - q)
                bits += 3;
            else if (X / 2 - jitter >= A + q)
                bits += 3;
            else
                bits += 2;
        } else {
            // Above 1.75 cells it is 2, below 1.25 it is 1, and between them the previous pulse's
            // error decides. With A = 640, a size of 250 gives X = 1000, inside the gap: a jitter
            // of 0 leaves 500 > 480 and counts 2, a jitter of 30 leaves 470 and counts 1. The
            // branch above treats 2.25 to 2.75 cells in the same way.
            if (X > 2 * A - q)
                bits += 2;
            else if (X < A + q)
                bits += 1;
            else if (X / 2 - jitter > A - q)
                bits += 2;
            else
                bits += 1;
        }

        // The choice above adds at least 1, so bits - 1 does not wrap; it is the number of zeros
        // before the one.
        if (revolution == 1)
            pOut->WritePulse(bits - 1);
        samples.Add(size, bits);
        if (revolution > 1)
            break;
        // The nominal length of the counted cells less the measured one. It is positive after a
        // pulse that came in short and wraps when negative, which the subtraction in the next
        // round undoes.
        jitter = bits * A / 4 - size;
    }
    return true;
}

/* ---------------------------------------------------------------------------------------------- */
/* Bits to disk bytes */

/*
 * Frames the bits as a disk controller does: a disk byte starts with a one, and up to two zero bits
 * between bytes (the tail of a sync byte) are passed over. The first pass finds the framing, the
 * second stores one revolution's bytes.
 */
long ConvertBitsToNibbles(const uint8_t* bits, long bitCount, uint8_t* out, long outLen)
{
    if (bitCount < 8) {
        LOGI(" FDI: only %ld bits in track", bitCount);
        return -1;
    }
    // Starting at three quarters, the first pass has the last quarter of the track in which to
    // fall into step on the sync bytes. It ends just past the wrap, and the second pass goes on
    // from that position with the framing it found.
    BitInputBuffer in(bits, bitCount, (bitCount / 4) * 3);

    for (;;) {
        uint8_t val = in.GetBits(8);
        if ((val & 0x80) == 0) {
            val = (uint8_t) ((val << 1) | in.GetBit());
            if ((val & 0x80) == 0) {
                if ((val & 0x40) == 0)
                    LOGI(" FDI: WARNING: more than 2 consecutive zeroes (sync)");
                (void) in.GetBit();
            }
        }
        if (in.Wrapped())
            break;
    }

    in.ClearWrapped();
    in.ResetConsumed();
    long count = 0;
    for (;;) {
        uint8_t val = in.GetBits(8);
        // Sync bytes are 8 ones and 2 zeros: read from the first zero, 00111111 takes in two more
        // bits and comes out as 11111111, after which reading is in step.
        if ((val & 0x80) == 0) {
            val = (uint8_t) ((val << 1) | in.GetBit());
            if ((val & 0x80) == 0) {
                val = (uint8_t) ((val << 1) | in.GetBit());
                if ((val & 0x80) == 0)
                    LOGI(" FDI: WARNING: more than 2 consecutive zeroes (read)");
            }
        }
        if (count >= outLen) {
            LOGI(" FDI: bits overflowed nibble buffer");
            return -1;
        }
        // val may still lack its top bit after three or more zeros; UnpackDisk525 replaces such
        // bytes.
        out[count++] = val;
        // The byte that crosses the end of the track is kept, which makes up for the few bits at
        // the front that the second pass began after.
        if (in.Wrapped())
            break;
    }

    if (in.Consumed() != bitCount)
        LOGI(" FDI: WARNING: consumed %ld of %ld bits", in.Consumed(), bitCount);
    LOGI("   FDI: consumed %ld of %ld (first=0x%02x last=0x%02x)", in.Consumed(), bitCount, out[0], out[count - 1]);
    return count;
}

/*
 * Gets the streams ready (absolute minimum and maximum, index strengths, the revolution's length)
 * and runs both conversions.
 */
long ConvertPulseStreamsToNibbles(std::vector<uint32_t>& avg, std::vector<uint32_t>& minP,
                                  std::vector<uint32_t>& maxP, std::vector<uint32_t>& idx, long n, bool hasMinMax,
                                  bool hasIndex, int bitRate, uint8_t* nibbleBuf, long nibbleBufLen)
{
    if (hasMinMax) {
        // The file stores the spread around the average; make them absolute.
        for (long i = 0; i < n; i++) {
            // maxP must be worked out first, since it needs the stored minP. With avg 100, minP 10
            // and maxP 4 the limits become 106 and 90; in the other order the 90 would be used in
            // place of the 10.
            maxP[i] = avg[i] + minP[i] - maxP[i];
            minP[i] = avg[i] - minP[i];
        }
    } else {
        minP = avg;
        maxP = avg;
    }

    if (!hasIndex) {
        LOGI(" FDI: HEY: using fake index stream");
        // The two bytes add up to 2 in each fake value, 0x02 + 0x00 and 0x01 + 0x01, so no pulse
        // counts as weak.
        idx.assign((size_t) n, 0x0200);
        idx[0] = 0x0101;
    }

    uint32_t maxIndex = 0;
    for (long i = 0; i < n; i++)
        maxIndex = std::max(maxIndex, (idx[i] & 0xff) + ((idx[i] >> 8) & 0xff));

    // Where the index hole was seen; only reported.
    long indexOffset = 0;
    long firstZero = -1;
    for (long i = 0; i < n && firstZero < 0; i++) {
        if ((idx[i] & 0xff) == 0)
            firstZero = i;
    }
    if (firstZero >= 0) {
        long high = -1;
        for (long k = 1; k <= n && high < 0; k++) {
            const long p = (firstZero + k) % n;
            if ((idx[p] >> 8) & 0xff)
                high = p;
        }
        if (high >= 0) {
            for (long k = 0; k < n; k++) {
                const long p = (high + k) % n;
                if ((idx[p] & 0xff) >= ((idx[p] >> 8) & 0xff)) {
                    indexOffset = p;
                    break;
                }
            }
        }
    }

    uint32_t totalAvg = 0;
    int weakBits = 0;
    for (long i = 0; i < n; i++) {
        // From here on idx holds the sum of the two bytes, the form ConvertPulsesToBits works
        // with, so the index hole search above, which needs them apart, must come first. Weak
        // pulses stay out of totalAvg because they lie within the intervals of the strong ones and
        // would be counted twice.
        idx[i] = (idx[i] & 0xff) + ((idx[i] >> 8) & 0xff);
        if (idx[i] < maxIndex)
            weakBits++;
        else
            totalAvg += avg[i];
    }
    LOGI("     FDI: maxIndex=%u indexOffset=%ld totalAvg=%u weakBits=%d", maxIndex, indexOffset, totalAvg, weakBits);

    std::vector<uint8_t> bitBuf(WrapperFDI::kBitBufferSize);
    BitOutputBuffer bitOut(bitBuf.data(), (long) bitBuf.size());
    if (!ConvertPulsesToBits(avg.data(), minP.data(), maxP.data(), idx.data(), n, maxIndex, totalAvg,
                             (uint32_t) bitRate, &bitOut)) {
        LOGI(" FDI: ConvertPulsesToBits() failed");
        return -1;
    }
    const long bitCount = bitOut.Finish();
    if (bitCount < 0) {
        LOGI(" FDI: overran output bit buffer");
        return -1;
    }
    LOGI("     FDI: converted pulses to %ld bits", bitCount);

    const long nibbleCount = ConvertBitsToNibbles(bitBuf.data(), bitCount, nibbleBuf, nibbleBufLen);
    if (nibbleCount < 0) {
        LOGI(" FDI: ConvertBitsToNibbles() failed");
        return -1;
    }
    return nibbleCount;
}

/* Bit rate of a 3.5-inch cylinder: the drive turns slower, and so records faster, on outer zones. */
int BitRate35(int cyl)
{
    // Rates drop by 31250 from one zone of 16 cylinders to the next. On the outermost,
    // ConvertPulsesToBits reckons with 375000 / 5 = 75000 cells a turn.
    if (cyl < 16)
        return 375000;
    if (cyl < 32)
        return 343750;
    if (cyl < 48)
        return 312500;
    if (cyl < 64)
        return 281250;
    if (cyl > 79)
        LOGI(" FDI: invalid 3.5 cylinder %d", cyl);
    return 250000;
}

}  // namespace

/* ---------------------------------------------------------------------------------------------- */
/* Pulse tracks */

long WrapperFDI::DecodePulseTrack(const uint8_t* inputBuf, long inputLen, int bitRate, uint8_t* nibbleBuf,
                                  long nibbleBufLen)
{
    // The result is the number of disk bytes, or -1 for a track that cannot be decoded, which the
    // callers replace with a blank one.
    if (inputLen < kPulseHeaderLen) {
        LOGI(" FDI: pulse track of %ld bytes is too short", inputLen);
        return -1;
    }
    const long n = (long) GetLongBE(inputBuf);
    // The count comes from the file and sizes the stream buffers below, so it is bounded before
    // use.
    if (n < kMinPulses || n > kMaxPulses) {
        LOGI(" FDI: bad pulse count %ld in track", n);
        return -1;
    }
    LOGI("  pulses: %ld", n);

    long streamSize[4];
    int streamComp[4];
    for (int s = 0; s < 4; s++) {
        // The top 2 bits of a field name the compression and the low 22 the size: 0x401000 is a
        // Huffman stream of 0x1000 bytes.
        const uint32_t field = Get24BE(inputBuf + 4 + 3 * s);
        streamSize[s] = (long) (field & 0x3fffff);
        streamComp[s] = (int) (field >> 22);
    }

    std::vector<uint32_t> streams[4];
    bool present[4] = { true, streamSize[1] > 0, streamSize[2] > 0, streamSize[3] > 0 };
    long offset = kPulseHeaderLen;
    for (int s = 0; s < 4; s++) {
        if (!present[s])
            continue;
        // Compared with what is left of the track, since the streams follow one another without
        // gaps. Bytes after the last stream are not looked at, as a track's length is given in
        // whole pages.
        if (streamSize[s] > inputLen - offset) {
            LOGI(" FDI: stream %d (%ld bytes at %ld) runs past the track (%ld)", s, streamSize[s], offset, inputLen);
            return -1;
        }
        try {
            streams[s].resize((size_t) n);
        } catch (const std::bad_alloc&) {
            return -1;
        }
        if (!DecompressStream(inputBuf + offset, streamSize[s], streamComp[s], n, s == 3, streams[s].data()))
            return -1;
        offset += streamSize[s];
    }

    return ConvertPulseStreamsToNibbles(streams[0], streams[1], streams[2], streams[3], n, present[1] && present[2],
                                        present[3], bitRate, nibbleBuf, nibbleBufLen);
}

/* ---------------------------------------------------------------------------------------------- */
/* Container */

WrapperFDI::WrapperFDI()
{
    memset(fHeaderBuf, 0, sizeof(fHeaderBuf));
    fNibbleTrackInfo.numTracks = 0;
    for (int i = 0; i < kMaxNibbleTracks525; i++) {
        fNibbleTrackInfo.length[i] = 0;
        fNibbleTrackInfo.offset[i] = 0;
    }
}

// Looks at the header alone, the signature first and then the minimum version. Nothing is kept, so
// Prep reads the header again.
DIError WrapperFDI::Test(GenericFD* pGFD, di_off_t /*wrappedLength*/)
{
    LOGI("Testing for FDI");
    uint8_t header[kHeaderLen];
    DIError dierr = pGFD->Rewind();
    if (dierr == kDIErrNone)
        dierr = pGFD->Read(header, sizeof(header));
    if (dierr != kDIErrNone)
        return dierr;
    if (memcmp(header, kFDIMagic, kFDIMagicLen) != 0) {
        LOGI("FDI: FDI signature not found");
        return kDIErrGeneric;
    }
    const uint16_t version = GetShortBE(header + kVersionOffset);
    if (version < kMinHeaderVersion) {
        LOGI("FDI: bad version 0x%.04x", version);
        return kDIErrGeneric;
    }
    return kDIErrNone;
}

// The top hex digit decides the layout. For 8 to b the low 14 bits are the page count, so 0x8123
// is a pulse track of 0x123 = 291 pages or 74496 bytes. For 0 and c to f the high byte is the type
// and the low byte the count: 0xd112 is type 0xd1 with 18 pages. Other digits give
// kTrackTypeUnexpected and size 0, which both unpackers refuse.
void WrapperFDI::GetTrackInfo(uint16_t trackDescr, int* pType, long* pSizePages)
{
    switch (trackDescr & 0xf000) {
    case 0x0000:
    case 0xc000:
    case 0xd000:
    case 0xe000:
    case 0xf000:
        *pType = trackDescr >> 8;
        *pSizePages = trackDescr & 0xff;
        break;
    case 0x8000:
    case 0x9000:
    case 0xa000:
    case 0xb000:
        *pType = kTrackTypePulses;
        *pSizePages = trackDescr & 0x3fff;
        break;
    default:
        LOGI("Unexpected trackDescr 0x%04x", trackDescr);
        *pType = kTrackTypeUnexpected;
        *pSizePages = 0;
        break;
    }
}

// The entry is the track number on 5.25-inch disks and cylinder * 2 + head on 3.5-inch ones.
uint16_t WrapperFDI::TrackDescr(int entry) const
{
    assert(entry >= 0 && entry < kMaxTrackEntries);
    return GetShortBE(fHeaderBuf + kTrackDescrOffset + 2 * entry);
}

void WrapperFDI::DumpHeader() const
{
    char creator[kCreatorLen + 1];
    char comment[kCommentLen + 1];
    memcpy(creator, fHeaderBuf + kCreatorOffset, kCreatorLen);
    creator[kCreatorLen] = '\0';
    memcpy(comment, fHeaderBuf + kCommentOffset, kCommentLen);
    comment[kCommentLen] = '\0';
    LOGI(" FDI header contents:");
    LOGI("  creator   : '%s'", creator);
    LOGI("  comment   : '%s'", comment);
    LOGI("  version   : 0x%04x", GetShortBE(fHeaderBuf + kVersionOffset));
    LOGI("  lastTrack : %d", GetShortBE(fHeaderBuf + kLastTrackOffset));
    LOGI("  lastHead  : %d", fHeaderBuf[kLastHeadOffset]);
    LOGI("  type      : %d", fHeaderBuf[kDiskTypeOffset]);
    LOGI("  rotSpeed  : %d rpm", fHeaderBuf[kRotSpeedOffset] + 128);
    LOGI("  flags     : 0x%02x", fHeaderBuf[kFlagsOffset]);
    LOGI("  tpi       : %d", fHeaderBuf[kTPIOffset]);
    LOGI("  headWidth : %d", fHeaderBuf[kHeadWidthOffset]);
}

// Decodes the whole disk into a memory buffer, as nibble tracks for 5.25-inch disks and as plain
// blocks for 3.5-inch ones. The outputs are set after unpacking has succeeded: until then the
// unique_ptr frees the buffer on an error return, and afterwards it belongs to the caller.
DIError WrapperFDI::Prep(GenericFD* pGFD, di_off_t wrappedLength, bool /*readOnly*/, di_off_t* pLength,
                         DiskImg::PhysicalFormat* pPhysical, DiskImg::SectorOrder* pOrder,
                         int16_t* /*pDiskVolNum*/, LinearBitmap** ppBadBlockMap, GenericFD** ppNewGFD)
{
    LOGI("Prepping for FDI");
    DIError dierr = pGFD->Rewind();
    if (dierr == kDIErrNone)
        dierr = pGFD->Read(fHeaderBuf, sizeof(fHeaderBuf));
    if (dierr != kDIErrNone)
        return dierr;
    if (memcmp(fHeaderBuf, kFDIMagic, kFDIMagicLen) != 0) {
        LOGI("FDI: FDI signature not found");
        return kDIErrGeneric;
    }
    DumpHeader();

    const int diskType = fHeaderBuf[kDiskTypeOffset];
    const int lastHead = fHeaderBuf[kLastHeadOffset];
    int lastTrack = GetShortBE(fHeaderBuf + kLastTrackOffset);

    if (diskType == kDiskType525) {
        LOGI(" FDI: decoding 5.25-inch disk");
        if (lastHead != 0 || lastTrack >= 50) {
            LOGI("FDI: bad params head=%d ltrack=%d", lastHead, lastTrack);
            return kDIErrUnsupportedImageFeature;
        }
        // Header values up to 49 are accepted but cut to this limit, because the track table and
        // goodTrack have room for kMaxNibbleTracks525 entries.
        if (lastTrack > kMaxNibbleTracks525 - 1) {
            LOGI("FDI: reducing hdr.lastTrack from %d to %d", lastTrack, kMaxNibbleTracks525 - 1);
            lastTrack = kMaxNibbleTracks525 - 1;
        }

        auto pData = std::make_unique<GFDBuffer>();
        dierr = pData->Open(nullptr, (di_off_t) kMaxNibbleTracks525 * kTrackAllocSize, true, false, false);
        if (dierr != kDIErrNone)
            return dierr;
        dierr = UnpackDisk525(pGFD, wrappedLength, pData.get(), lastTrack + 1);
        if (dierr != kDIErrNone)
            return dierr;
        *pLength = (di_off_t) kMaxNibbleTracks525 * kTrackAllocSize;
        *pPhysical = DiskImg::kPhysicalFormatNib525_Var;
        *pOrder = DiskImg::kSectorOrderPhysical;
        *ppNewGFD = pData.release();
        return kDIErrNone;
    }

    if (diskType == kDiskType35) {
        LOGI(" FDI: decoding 3.5-inch disk");
        if (lastHead != 1 || lastTrack >= 90) {
            LOGI("FDI: bad params head=%d ltrack=%d", lastHead, lastTrack);
            return kDIErrUnsupportedImageFeature;
        }
        if (lastTrack > kMaxCylinders35 - 1) {
            LOGI("FDI: reducing hdr.lastTrack from %d to %d", lastTrack, kMaxCylinders35 - 1);
            lastTrack = kMaxCylinders35 - 1;
        }

        auto pData = std::make_unique<GFDBuffer>();
        dierr = pData->Open(nullptr, (di_off_t) kNumBlocks35 * DiskImg::kBlockSize, true, false, false);
        if (dierr != kDIErrNone)
            return dierr;
        std::unique_ptr<LinearBitmap> pBadMap(new (std::nothrow) LinearBitmap(kNumBlocks35));
        if (pBadMap == nullptr)
            return kDIErrMalloc;
        dierr = UnpackDisk35(pGFD, wrappedLength, pData.get(), lastTrack + 1, pBadMap.get());
        if (dierr != kDIErrNone)
            return dierr;
        *pLength = (di_off_t) kNumBlocks35 * DiskImg::kBlockSize;
        *pPhysical = DiskImg::kPhysicalFormatSectors;
        *pOrder = DiskImg::kSectorOrderProDOS;
        *ppBadBlockMap = pBadMap.release();
        *ppNewGFD = pData.release();
        return kDIErrNone;
    }

    LOGI("FDI: unsupported disk type");
    return kDIErrUnsupportedImageFeature;
}

/* Reads the next size pages of track data, after checking that the file holds them. */
DIError WrapperFDI::ReadTrackData(GenericFD* pGFD, di_off_t wrappedLength, long sizePages, std::vector<uint8_t>* pBuf)
{
    const di_off_t want = (di_off_t) sizePages * kPageSize;
    const di_off_t pos = pGFD->Tell();
    if (pos < 0 || want > wrappedLength - pos) {
        LOGI("FDI: track data of %ld bytes at %ld runs past the end of the file (%ld)", (long) want, (long) pos,
             (long) wrappedLength);
        return kDIErrReadPastEOF;
    }
    // The buffer grows but does not shrink, so it may end in bytes of an earlier track. Callers go
    // by sizePages and not by its size().
    if (pBuf->size() < (size_t) want) {
        try {
            pBuf->resize((size_t) want);
        } catch (const std::bad_alloc&) {
            return kDIErrMalloc;
        }
    }
    return pGFD->Read(pBuf->data(), (size_t) want);
}

// Track data lies one after another behind the header, so tracks are read in order, including the
// pages of blank ones. Decoded tracks go into slots of kTrackAllocSize bytes. A pulse track that
// cannot be decoded is replaced by a blank one and counted, whereas an unknown type, a read error
// or an overlong track ends the whole conversion.
DIError WrapperFDI::UnpackDisk525(GenericFD* pGFD, di_off_t wrappedLength, GenericFD* pNewGFD, int numTracks)
{
    assert(numTracks > 0 && numTracks <= kMaxNibbleTracks525);
    DIError dierr = pGFD->Seek(kHeaderLen, kSeekSet);
    if (dierr != kDIErrNone) {
        LOGI("FDI: track seek failed (offset=%d)", kHeaderLen);
        return dierr;
    }

    std::vector<uint8_t> trackData;
    std::vector<uint8_t> nibbleBuf(kNibbleBufLen);
    bool goodTrack[kMaxNibbleTracks525] = {};
    int badTracks = 0;

    for (int t = 0; t < numTracks; t++) {
        int type;
        long sizePages;
        GetTrackInfo(TrackDescr(t), &type, &sizePages);
        LOGI("%2d.%d: t=0x%02x l=%ld (%ld)", t, 0, type, sizePages, sizePages * kPageSize);

        long nibbleLen = -1;
        if (sizePages > 0) {
            dierr = ReadTrackData(pGFD, wrappedLength, sizePages, &trackData);
            if (dierr != kDIErrNone)
                return dierr;
            if (type == kTrackTypePulses) {
                nibbleLen = DecodePulseTrack(trackData.data(), sizePages * kPageSize, kBitRate525, nibbleBuf.data(),
                                             (long) nibbleBuf.size());
                // A longer track would run into the slot of the next one.
                if (nibbleLen > kTrackAllocSize) {
                    LOGI(" FDI: decoded %ld nibbles, buffer is only %d", nibbleLen, kTrackAllocSize);
                    return kDIErrNibbleConversion;
                }
            } else if (type != kTrackTypeBlank) {
                LOGI("FDI: unexpected track type 0x%04x", type);
                return kDIErrUnsupportedImageFeature;
            }
        } else if (type != kTrackTypeBlank) {
            LOGI("FDI: unexpected track type 0x%04x", type);
            return kDIErrUnsupportedImageFeature;
        }

        if (nibbleLen > 0) {
            goodTrack[t] = true;
        } else {
            badTracks++;
            nibbleLen = kBlankTrackLen;
            memset(nibbleBuf.data(), 0xff, (size_t) nibbleLen);
        }

        // Bytes without their top bit cannot come off a disk; the nibble layer never sees them.
        int fixed = 0;
        for (long i = 0; i < nibbleLen; i++) {
            if ((nibbleBuf[i] & 0x80) == 0) {
                nibbleBuf[i] = 0xff;
                fixed++;
            }
        }
        if (fixed != 0)
            LOGI("   FDI: fixed %d bad nibbles", fixed);

        fNibbleTrackInfo.offset[t] = t * kTrackAllocSize;
        fNibbleTrackInfo.length[t] = (int) nibbleLen;
        dierr = pNewGFD->Seek(fNibbleTrackInfo.offset[t], kSeekSet);
        if (dierr == kDIErrNone)
            dierr = pNewGFD->Write(nibbleBuf.data(), (size_t) nibbleLen);
        if (dierr != kDIErrNone)
            return dierr;
        LOGI("  FDI: track %d: wrote %ld nibbles", t, nibbleLen);
    }

    LOGI(" FDI: %d of %d tracks bad or blank", badTracks, numTracks);
    // With 35 tracks, 17 bad ones are accepted and 18 are not. Tracks padded on further down do
    // not enter this count.
    if (badTracks > numTracks / 2) {
        LOGI("FDI: too many bad tracks");
        return kDIErrNibbleConversion;
    }

    // Tracks past the usual count are dropped when none of them could be decoded, so a 35-track
    // disk recorded with a few extra steps keeps its normal size. Their slots have been written
    // already but lie outside numTracks.
    if (numTracks > kTrackCount525) {
        bool anyGood = false;
        for (int t = kTrackCount525; t < numTracks; t++)
            anyGood = anyGood || goodTrack[t];
        if (!anyGood) {
            LOGI(" FDI: no good tracks past %d, reducing from %d", kTrackCount525, numTracks);
            numTracks = kTrackCount525;
        }
    }

    // The result has one of two sizes: a disk with 34 tracks is padded to 35, one with 36 to
    // kMaxNibbleTracks525.
    const int wantTracks = numTracks <= kTrackCount525 ? kTrackCount525 : kMaxNibbleTracks525;
    std::vector<uint8_t> blank(kBlankTrackLen, 0xff);
    for (int t = numTracks; t < wantTracks; t++) {
        fNibbleTrackInfo.offset[t] = t * kTrackAllocSize;
        fNibbleTrackInfo.length[t] = kBlankTrackLen;
        dierr = pNewGFD->Seek(fNibbleTrackInfo.offset[t], kSeekSet);
        if (dierr == kDIErrNone)
            dierr = pNewGFD->Write(blank.data(), blank.size());
        if (dierr != kDIErrNone)
            return dierr;
    }
    // Set last. The constructor leaves it at 0, and the track getters assert that it is positive,
    // so they are usable after a complete conversion.
    fNibbleTrackInfo.numTracks = wantTracks;
    return kDIErrNone;
}

// Writes the decoded sectors in sequence, cylinder by cylinder and head 0 before head 1, without
// seeking. A track must therefore write its full number of sectors even when it could not be read,
// or the blocks after it would move. Unreadable pulse data is not an error here; reporting bad
// blocks is left to pBadBlockMap.
DIError WrapperFDI::UnpackDisk35(GenericFD* pGFD, di_off_t wrappedLength, GenericFD* pNewGFD, int numCyls,
                                 LinearBitmap* pBadBlockMap)
{
    assert(numCyls > 0 && numCyls <= kMaxCylinders35);
    DIError dierr = pGFD->Seek(kHeaderLen, kSeekSet);
    if (dierr != kDIErrNone) {
        LOGI("FDI: track seek failed (offset=%d)", kHeaderLen);
        return dierr;
    }
    dierr = pNewGFD->Rewind();
    if (dierr != kDIErrNone)
        return dierr;

    std::vector<uint8_t> trackData;
    std::vector<uint8_t> nibbleBuf(kNibbleBufLen);
    std::vector<uint8_t> blocks(Nibble35::kMaxSectorsPerTrack * Nibble35::kDataLen);

    for (int cyl = 0; cyl < numCyls; cyl++) {
        for (int head = 0; head < Nibble35::kHeadsPerCylinder; head++) {
            const int entry = cyl * 2 + head;
            int type;
            long sizePages;
            GetTrackInfo(TrackDescr(entry), &type, &sizePages);
            LOGI("%2d.%d: t=0x%02x l=%ld (%ld)", cyl, head, type, sizePages, sizePages * kPageSize);

            long nibbleLen = -1;
            if (sizePages > 0) {
                dierr = ReadTrackData(pGFD, wrappedLength, sizePages, &trackData);
                if (dierr != kDIErrNone)
                    return dierr;
                if (type == kTrackTypePulses) {
                    nibbleLen = DecodePulseTrack(trackData.data(), sizePages * kPageSize, BitRate35(cyl),
                                                 nibbleBuf.data(), (long) nibbleBuf.size());
                    if (nibbleLen > kNibbleBufLen) {
                        LOGI(" FDI: decoded %ld nibbles, buffer is only %d", nibbleLen, kNibbleBufLen);
                        return kDIErrNibbleConversion;
                    }
                } else if (type != kTrackTypeBlank) {
                    LOGI("FDI: unexpected track type 0x%04x", type);
                    return kDIErrUnsupportedImageFeature;
                }
            } else if (type != kTrackTypeBlank) {
                LOGI("FDI: unexpected track type 0x%04x", type);
                return kDIErrUnsupportedImageFeature;
            }
            if (nibbleLen <= 0) {
                nibbleLen = kBlankTrackLen;
                memset(nibbleBuf.data(), 0xff, (size_t) nibbleLen);
            }
            LOGI(" FDI: track %d got %ld nibbles", entry, nibbleLen);

            const int numSectors = Nibble35::SectorsPerTrack35(cyl);
            // Cleared so that a sector the decoder does not fill holds zeros and not data of the
            // previous track.
            std::fill(blocks.begin(), blocks.end(), 0);
            (void) Nibble35::UnpackNibbleTrack35(nibbleBuf.data(), nibbleLen, blocks.data(), cyl, head,
                                                 pBadBlockMap);
            dierr = pNewGFD->Write(blocks.data(), (size_t) numSectors * Nibble35::kDataLen);
            if (dierr != kDIErrNone) {
                LOGI("FDI: failed writing disk blocks (%d * %d)", numSectors, Nibble35::kDataLen);
                return dierr;
            }
        }
    }
    return kDIErrNone;
}

int WrapperFDI::GetNibbleTrackLength(DiskImg::PhysicalFormat physical, int track) const
{
    assert(physical == DiskImg::kPhysicalFormatNib525_Var);
    assert(fNibbleTrackInfo.numTracks > 0);
    (void) physical;
    // A track out of range has length 0, while GetNibbleTrackOffset answers -1, because 0 is the
    // valid offset of the first track.
    if (track < 0 || track >= fNibbleTrackInfo.numTracks)
        return 0;
    return fNibbleTrackInfo.length[track];
}

int WrapperFDI::GetNibbleTrackOffset(DiskImg::PhysicalFormat physical, int track) const
{
    assert(physical == DiskImg::kPhysicalFormatNib525_Var);
    assert(fNibbleTrackInfo.numTracks > 0);
    (void) physical;
    if (track < 0 || track >= fNibbleTrackInfo.numTracks)
        return -1;
    return fNibbleTrackInfo.offset[track];
}

// Leaves the track table as UnpackDisk525 filled it.
void WrapperFDI::SetNibbleTrackLength(int track, int length)
{
    // FDI images are opened read-only; a track write never reaches the file.
    LOGI("  FDI: refusing to set length of track %d to %d", track, length);
}

}  // namespace DiskImgLib
