/*
 * CodecTests.cpp: the thread codecs on their own: round trips over edge sizes and patterns, and
 * streams that are cut short, damaged or lying about their length.
 */
#include "NufxCodecs.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

using namespace NuFXTest;

namespace {

struct Codec {
    const char* name;
    NuThreadFormat format;
};

constexpr Codec kWritableCodecs[] = {
    {"LZW/1", kNuThreadFormatLZW1},
    {"LZW/2", kNuThreadFormatLZW2},
    {"deflate", kNuThreadFormatDeflate},
    {"bzip2", kNuThreadFormatBzip2},
};

Bytes Compress(NuThreadFormat format, const Bytes& in)
{
    Bytes out;
    EXPECT_EQ(NuFX::CompressThreadData(format, in.data(), in.size(), &out), kNuErrNone);
    return out;
}

NuError Expand(NuThreadFormat format, const Bytes& in, size_t outLen, Bytes* pOut,
    bool checkCRC = true)
{
    pOut->assign(outLen, 0xcc);
    return NuFX::ExpandThreadData(format, in.data(), in.size(), pOut->data(), outLen, checkCRC);
}

} // namespace

TEST(NuFXCRC, MatchesTheXmodemCheckValue)
{
    const char* text = "123456789";
    EXPECT_EQ(NuFX::CalcCRC16(0, reinterpret_cast<const uint8_t*>(text), 9), 0x31c3);
    // Seeding carries on: two halves give the same CRC as the whole.
    uint16_t half = NuFX::CalcCRC16(0xffff, reinterpret_cast<const uint8_t*>(text), 4);
    EXPECT_EQ(NuFX::CalcCRC16(half, reinterpret_cast<const uint8_t*>(text) + 4, 5),
        NuFX::CalcCRC16(0xffff, reinterpret_cast<const uint8_t*>(text), 9));
}

TEST(NuFXCRC, MatchesABitwiseReferenceAtEveryLengthAndOffset)
{
    // The fast path takes the bytes in groups; every length, start offset and seed must give
    // what a plain bit-at-a-time CRC gives.
    auto reference = [](uint16_t crc, const uint8_t* p, size_t len) {
        for (size_t i = 0; i < len; i++) {
            crc = static_cast<uint16_t>(crc ^ (p[i] << 8));
            for (int bit = 0; bit < 8; bit++)
                crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                                     : static_cast<uint16_t>(crc << 1);
        }
        return crc;
    };
    Bytes data(80);
    uint32_t x = 12345;
    for (uint8_t& b : data) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    for (uint16_t seed : {uint16_t{0}, uint16_t{0xffff}, uint16_t{0x1234}}) {
        for (size_t offset = 0; offset < 8; offset++) {
            for (size_t len = 0; offset + len <= data.size(); len++) {
                ASSERT_EQ(NuFX::CalcCRC16(seed, data.data() + offset, len),
                    reference(seed, data.data() + offset, len))
                    << "seed " << seed << ", offset " << offset << ", length " << len;
            }
        }
    }
}

TEST(NuFXCodecs, RoundTripEdgeSizesAndPatterns)
{
    const size_t sizes[] = {0, 1, 4095, 4096, 4097, 143360};
    const Pattern patterns[] = {Pattern::Zeros, Pattern::Text, Pattern::Random, Pattern::Disk};
    for (const Codec& codec : kWritableCodecs) {
        for (size_t size : sizes) {
            for (Pattern pattern : patterns) {
                SCOPED_TRACE(testing::Message() << codec.name << " size " << size << " pattern "
                                                << static_cast<int>(pattern));
                Bytes in = MakeData(pattern, size, static_cast<uint32_t>(size + 7));
                Bytes packed = Compress(codec.format, in);
                Bytes out;
                ASSERT_EQ(Expand(codec.format, packed, in.size(), &out), kNuErrNone);
                ASSERT_EQ(out, in);
                if (size >= 4096 && (pattern == Pattern::Zeros || pattern == Pattern::Text)) {
                    EXPECT_LT(packed.size(), in.size() / 2);
                }
            }
        }
    }
}

TEST(NuFXCodecs, RoundTripAn800KDisk)
{
    // Long enough for LZW/2 to fill and clear its table many times.
    Bytes disk = MakeData(Pattern::Disk, 819200, 800);
    for (const Codec& codec : kWritableCodecs) {
        SCOPED_TRACE(codec.name);
        Bytes packed = Compress(codec.format, disk);
        Bytes out;
        ASSERT_EQ(Expand(codec.format, packed, disk.size(), &out), kNuErrNone);
        EXPECT_TRUE(out == disk);
        EXPECT_LT(packed.size(), disk.size());
    }
}

TEST(NuFXCodecs, LZW2StringsOlderThanTheExpansionHistoryRoundTrip)
{
    // Strings of one pattern are defined, then about 100 KB of another pattern (few enough codes
    // that the table does not fill) push their bytes out of the expander's history, then the
    // first pattern comes back and its old strings are used again.
    auto repeat = [](Bytes* out, size_t period, uint32_t seed, size_t total) {
        Bytes pattern(period);
        for (size_t i = 0; i < period; i++)
            pattern[i] = static_cast<uint8_t>((i * seed + (i >> 2)) | 1);
        for (size_t n = 0; n < total; n += period)
            out->insert(out->end(), pattern.begin(), pattern.end());
    };
    Bytes in;
    repeat(&in, 311, 37, 3000);
    repeat(&in, 53, 101, 100000);
    repeat(&in, 311, 37, 3000);
    Bytes packed = Compress(kNuThreadFormatLZW2, in);
    Bytes out;
    ASSERT_EQ(Expand(kNuThreadFormatLZW2, packed, in.size(), &out), kNuErrNone);
    EXPECT_TRUE(out == in);
}

TEST(NuFXCodecs, LZWStoresChunksThatDontShrink)
{
    // Random bytes cost more as LZW codes than as they are: every chunk is stored, so the
    // stream is the data plus a few header bytes per chunk.
    Bytes in = MakeData(Pattern::Random, 5 * 4096, 3);
    EXPECT_EQ(Compress(kNuThreadFormatLZW1, in).size(), in.size() + 4 + 5 * 3);
    EXPECT_EQ(Compress(kNuThreadFormatLZW2, in).size(), in.size() + 2 + 5 * 2);
}

TEST(NuFXCodecs, SqueezeExpandsEncodedData)
{
    const size_t sizes[] = {0, 1, 4095, 4097, 143360};
    for (bool withHeader : {false, true}) {
        for (size_t size : sizes) {
            for (Pattern pattern : {Pattern::Text, Pattern::Disk, Pattern::Random}) {
                SCOPED_TRACE(testing::Message() << "header " << withHeader << " size " << size
                                                << " pattern " << static_cast<int>(pattern));
                Bytes in = MakeData(pattern, size, static_cast<uint32_t>(size));
                // Bytes 0x90 exercise the escape of the run-length pass.
                if (size > 10)
                    memset(in.data() + 3, 0x90, 5);
                Bytes packed = SqueezeEncode(in, withHeader);
                Bytes out;
                ASSERT_EQ(Expand(kNuThreadFormatHuffmanSQ, packed, in.size(), &out), kNuErrNone);
                ASSERT_EQ(out, in);
            }
        }
    }
}

TEST(NuFXCodecs, SqueezeChecksumAndTreeFaults)
{
    Bytes in = MakeData(Pattern::Text, 3000, 5);
    Bytes packed = SqueezeEncode(in, true);
    Bytes out;

    Bytes badSum = packed;
    badSum[2] ^= 0x01;
    EXPECT_EQ(Expand(kNuThreadFormatHuffmanSQ, badSum, in.size(), &out), kNuErrBadDataCRC);
    EXPECT_EQ(Expand(kNuThreadFormatHuffmanSQ, badSum, in.size(), &out, false), kNuErrNone);

    // A tree whose root points at itself must not spin forever.
    const Bytes loop = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff};
    EXPECT_EQ(Expand(kNuThreadFormatHuffmanSQ, loop, 10, &out), kNuErrBadData);
    // Child index past the node count, and more nodes than symbols allow.
    const Bytes badChild = {0x01, 0x00, 0x05, 0x00, 0xfe, 0xff, 0x00};
    EXPECT_EQ(Expand(kNuThreadFormatHuffmanSQ, badChild, 10, &out), kNuErrBadData);
    const Bytes tooMany = {0x02, 0x01, 0x00};
    EXPECT_EQ(Expand(kNuThreadFormatHuffmanSQ, tooMany, 10, &out), kNuErrBadData);
}

TEST(NuFXCodecs, LengthsThatLieAreRefused)
{
    Bytes in = MakeData(Pattern::Text, 10000, 11);
    Bytes squeezed = SqueezeEncode(in, false);
    struct Case {
        NuThreadFormat format;
        Bytes packed;
    } cases[] = {
        {kNuThreadFormatLZW1, Compress(kNuThreadFormatLZW1, in)},
        {kNuThreadFormatLZW2, Compress(kNuThreadFormatLZW2, in)},
        {kNuThreadFormatDeflate, Compress(kNuThreadFormatDeflate, in)},
        {kNuThreadFormatBzip2, Compress(kNuThreadFormatBzip2, in)},
        {kNuThreadFormatHuffmanSQ, squeezed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "format " << c.format);
        Bytes out;
        // Claiming more than the stream holds: it runs out.
        EXPECT_EQ(Expand(c.format, c.packed, in.size() + 4096, &out), kNuErrBadData);
        // Claiming less: streams that know their end must not spill past the buffer.
        if (c.format == kNuThreadFormatDeflate || c.format == kNuThreadFormatBzip2) {
            EXPECT_EQ(Expand(c.format, c.packed, in.size() - 1, &out), kNuErrBadData);
        }
    }
}

TEST(NuFXCodecs, TruncatedAndDamagedStreamsFailCleanly)
{
    Bytes in = MakeData(Pattern::Disk, 3 * 4096 + 100, 21);
    std::mt19937 rng(99);
    for (const Codec& codec : kWritableCodecs) {
        SCOPED_TRACE(codec.name);
        const Bytes packed = Compress(codec.format, in);
        Bytes out;
        // Every cut short of the end fails (LZW/2 may end a few bits early only at the very end).
        for (size_t cut = 0; cut + 2 < packed.size(); cut += 1 + packed.size() / 300) {
            Bytes cutShort(packed.begin(), packed.begin() + static_cast<long>(cut));
            EXPECT_NE(Expand(codec.format, cutShort, in.size(), &out), kNuErrNone) << "cut " << cut;
        }
        // Flipped bytes: either an error or exactly outLen bytes, and never a crash (run the
        // tests under the sanitizers to see the rest).
        for (int trial = 0; trial < 200; trial++) {
            Bytes damaged = packed;
            damaged[rng() % damaged.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
            Expand(codec.format, damaged, in.size(), &out);
            EXPECT_EQ(out.size(), in.size());
        }
    }
}

TEST(NuFXCodecs, HandMadeLZWFaults)
{
    Bytes out;
    // LZW/2: volume, delimiter, chunk claiming 4096 LZW bytes, length, then 9-bit code 0x1ff
    // (undefined: the table is empty).
    const Bytes undefinedCode = {0xfe, 0xdb, 0x00, 0x90, 0x08, 0x00, 0xff, 0x01};
    EXPECT_EQ(Expand(kNuThreadFormatLZW2, undefinedCode, 4096, &out), kNuErrBadData);

    // LZW/1: CRC, volume, delimiter, chunk of 4096 with LZW, first code 0x100 (clear) which
    // LZW/1 never uses.
    const Bytes clearInLZW1 = {0x00, 0x00, 0x00, 0xdb, 0x00, 0x10, 0x01, 0x00, 0x01};
    EXPECT_EQ(Expand(kNuThreadFormatLZW1, clearInLZW1, 4096, &out), kNuErrBadData);

    // RLE run that would spill past its 4096-byte chunk: stored (no LZW) chunk of 51 RLE bytes,
    // 17 runs of 256.
    Bytes spill = {0xfe, 0xdb, 51, 0x00};
    for (int i = 0; i < 17; i++)
        spill.insert(spill.end(), {0xdb, 0x41, 0xff});
    EXPECT_EQ(Expand(kNuThreadFormatLZW2, spill, 4096, &out), kNuErrBadData);

    // A chunk claiming more than 4096 bytes.
    const Bytes bigChunk = {0xfe, 0xdb, 0x01, 0x10};
    EXPECT_EQ(Expand(kNuThreadFormatLZW2, bigChunk, 4096, &out), kNuErrBadData);
}

TEST(NuFXCodecs, LZW1DataCRCIsChecked)
{
    Bytes in = MakeData(Pattern::Text, 9000, 4);
    Bytes packed = Compress(kNuThreadFormatLZW1, in);
    packed[0] ^= 0x40;     // the stored CRC
    Bytes out;
    EXPECT_EQ(Expand(kNuThreadFormatLZW1, packed, in.size(), &out), kNuErrBadDataCRC);
    EXPECT_EQ(Expand(kNuThreadFormatLZW1, packed, in.size(), &out, false), kNuErrNone);
    EXPECT_EQ(out, in);
}

TEST(NuFXCodecs, BoundsRefuseImpossibleClaims)
{
    EXPECT_EQ(NuFX::MaxExpandedLength(kNuThreadFormatUncompressed, 100), 100u);
    // A few hundred bytes can't honestly become a gigabyte in any format.
    for (NuThreadFormat format : {kNuThreadFormatLZW1, kNuThreadFormatLZW2,
             kNuThreadFormatHuffmanSQ, kNuThreadFormatDeflate, kNuThreadFormatBzip2}) {
        EXPECT_LT(NuFX::MaxExpandedLength(format, 300), 1u << 30) << format;
    }
    // ... while real streams stay within their bound.
    Bytes zeros(819200, 0);
    for (const Codec& codec : kWritableCodecs) {
        Bytes packed = Compress(codec.format, zeros);
        EXPECT_GE(NuFX::MaxExpandedLength(codec.format, packed.size()), zeros.size()) << codec.name;
    }
    Bytes squeezed = SqueezeEncode(zeros, false);
    EXPECT_GE(NuFX::MaxExpandedLength(kNuThreadFormatHuffmanSQ, squeezed.size()), zeros.size());
}
