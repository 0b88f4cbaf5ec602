/*
 * The bit-stream unit: disk bytes read from circular bit tracks as the controller reads them, and
 * bytes written back into their slots without moving any other bit.
 */
#include "WozBits.h"
#include "WozTestUtil.h"

#include <gtest/gtest.h>

using namespace DiskImgLib;

namespace {

/* True when b is a rotation of a. */
bool IsRotation(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    if (a.size() != b.size())
        return false;
    std::vector<uint8_t> twice(a);
    twice.insert(twice.end(), a.begin(), a.end());
    return std::search(twice.begin(), twice.end(), b.begin(), b.end()) != twice.end();
}

const std::vector<std::vector<uint8_t>>& KnownTracks()
{
    static const std::vector<std::vector<uint8_t>> tracks =
        woztest::MakeNibbleTracks(woztest::SectorImage(35, 16, 7), 16);
    return tracks;
}

struct DecodeCase {
    const char* name;
    int syncBits;
    size_t rotate;   // disk bytes moved from the front to the end before laying out
};

/* Test names show the case, not the bytes of its parameter. */
void PrintTo(const DecodeCase& c, std::ostream* os)
{
    *os << c.name;
}

class WozBitsDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(WozBitsDecode, OneRevolutionGivesTheTrackBytes)
{
    const DecodeCase& c = GetParam();
    const std::vector<uint8_t>& nibbles = KnownTracks().at(17);
    std::vector<uint8_t> turned(nibbles.begin() + (long) c.rotate, nibbles.end());
    turned.insert(turned.end(), nibbles.begin(), nibbles.begin() + (long) c.rotate);
    const woztest::BitTrack bits = woztest::ToBits(turned, c.syncBits);

    WozBits::NibbleTrack track;
    WozBits::DecodeTrack(bits.bytes.data(), bits.bitCount, 10000, &track);
    EXPECT_EQ(track.bitCount, bits.bitCount);
    EXPECT_FALSE(track.truncated);
    EXPECT_FALSE(track.lastSlotShort);
    ASSERT_EQ(track.nibbles.size(), nibbles.size());
    EXPECT_TRUE(IsRotation(nibbles, track.nibbles));
    // The slots cover the revolution exactly: each at least a byte long, in order around the track.
    uint64_t total = 0;
    for (size_t i = 0; i < track.slotStart.size(); i++) {
        const uint32_t next = track.slotStart[(i + 1) % track.slotStart.size()];
        const uint32_t len = (next + bits.bitCount - track.slotStart[i]) % bits.bitCount;
        EXPECT_GE(len, 8u);
        total += len;
    }
    EXPECT_EQ(total, bits.bitCount);
}

// 6384 laid-out bytes: the data field of sector 15 ends near byte 6330; 6200 puts one across the end.
INSTANTIATE_TEST_SUITE_P(Tracks, WozBitsDecode,
                         ::testing::Values(DecodeCase { "Sync10", 10, 0 }, DecodeCase { "Sync9", 9, 0 },
                                           DecodeCase { "Sync8", 8, 0 }, DecodeCase { "Sync10Wrapped", 10, 6200 },
                                           DecodeCase { "Sync9Wrapped", 9, 3000 },
                                           DecodeCase { "Sync10SplitField", 10, 120 }),
                         [](const ::testing::TestParamInfo<DecodeCase>& info) { return info.param.name; });

TEST(WozBits, ReaderWrapsAndSkipsZeros)
{
    // 18 bits: 00 11010101 000 10101. The second byte starts after three zeros and takes the two
    // zeros and the one at the track's start to make 10101001.
    woztest::BitTrack t;
    woztest::AppendBits(&t, 0x0, 2);
    woztest::AppendBits(&t, 0xd5, 8);
    woztest::AppendBits(&t, 0x0, 3);
    woztest::AppendBits(&t, 0x15, 5);
    WozBits::BitReader reader(t.bytes.data(), t.bitCount);
    uint8_t nib = 0;
    ASSERT_TRUE(reader.ReadNibble(&nib));
    EXPECT_EQ(nib, 0xd5);
    EXPECT_EQ(reader.GetPosition(), 10u);
    ASSERT_TRUE(reader.ReadNibble(&nib));
    EXPECT_EQ(nib, 0xa9);
    EXPECT_EQ(reader.GetPosition(), 21u);
    // The next revolution is framed differently: bits 3 to 10 (1010101 0) make 0xaa.
    ASSERT_TRUE(reader.ReadNibble(&nib));
    EXPECT_EQ(nib, 0xaa);
    EXPECT_EQ(reader.GetPosition(), 29u);
}

TEST(WozBits, EmptyTrackHasNoBytes)
{
    std::vector<uint8_t> zeros(6400, 0);
    WozBits::NibbleTrack track;
    WozBits::DecodeTrack(zeros.data(), 51200, 10000, &track);
    EXPECT_TRUE(track.nibbles.empty());
    WozBits::BitReader reader(zeros.data(), 51200);
    uint8_t nib;
    EXPECT_FALSE(reader.ReadNibble(&nib));
}

TEST(WozBits, LongTrackIsTruncated)
{
    const woztest::BitTrack bits = woztest::ToBits(KnownTracks().at(0), 10);
    WozBits::NibbleTrack track;
    WozBits::DecodeTrack(bits.bytes.data(), bits.bitCount, 100, &track);
    EXPECT_EQ(track.nibbles.size(), 100u);
    EXPECT_TRUE(track.truncated);
}

TEST(WozBits, PatchKeepsEveryOtherBit)
{
    const woztest::BitTrack bits = woztest::ToBits(KnownTracks().at(5), 10);
    WozBits::NibbleTrack track;
    WozBits::DecodeTrack(bits.bytes.data(), bits.bitCount, 10000, &track);
    ASSERT_FALSE(track.nibbles.empty());

    std::vector<uint8_t> changed = track.nibbles;
    // A run of bytes in the middle, one at the end of the list and one at its start.
    for (size_t i = 1000; i < 1343; i++)
        changed[i] = (uint8_t) (0x96 + (i % 0x60)) | 0x80;
    changed.front() = 0xd5;
    changed.back() = 0xaa;
    std::vector<uint8_t> patched = bits.bytes;
    ASSERT_TRUE(WozBits::PatchTrack(patched.data(), track, changed.data(), changed.size()));

    // Every bit outside the changed slots is as it was.
    auto inChangedSlot = [&](uint32_t bit) {
        for (size_t i = 0; i < changed.size(); i++) {
            if (changed[i] == track.nibbles[i])
                continue;
            const uint32_t begin = track.slotStart[i];
            const uint32_t next = track.slotStart[(i + 1) % changed.size()];
            const uint32_t len = (next + track.bitCount - begin) % track.bitCount;
            if ((bit + track.bitCount - begin) % track.bitCount < len)
                return true;
        }
        return false;
    };
    for (uint32_t b = 0; b < bits.bitCount; b += 7) {
        if (!inChangedSlot(b)) {
            ASSERT_EQ(WozBits::GetBit(patched.data(), b), WozBits::GetBit(bits.bytes.data(), b)) << "bit " << b;
        }
    }

    WozBits::NibbleTrack again;
    WozBits::DecodeTrack(patched.data(), bits.bitCount, 10000, &again);
    EXPECT_EQ(again.bitCount, bits.bitCount);
    EXPECT_TRUE(IsRotation(changed, again.nibbles));
}

TEST(WozBits, PatchRefusesBytesThatCannotBeRead)
{
    const woztest::BitTrack bits = woztest::ToBits(KnownTracks().at(5), 10);
    WozBits::NibbleTrack track;
    WozBits::DecodeTrack(bits.bytes.data(), bits.bitCount, 10000, &track);
    std::vector<uint8_t> changed = track.nibbles;
    std::vector<uint8_t> patched = bits.bytes;

    changed[10] = 0x55;   // no high bit: the controller would not stop there
    EXPECT_FALSE(WozBits::PatchTrack(patched.data(), track, changed.data(), changed.size()));
    EXPECT_EQ(patched, bits.bytes);

    changed[10] = track.nibbles[10];
    EXPECT_FALSE(WozBits::PatchTrack(patched.data(), track, changed.data(), changed.size() - 1));

    WozBits::NibbleTrack shortEnd = track;
    shortEnd.lastSlotShort = true;
    changed.back() = 0xfe;
    EXPECT_FALSE(WozBits::PatchTrack(patched.data(), shortEnd, changed.data(), changed.size()));
    EXPECT_EQ(patched, bits.bytes);
}

TEST(WozBits, WriterLaysOutSyncBytes)
{
    WozBits::BitWriter w;
    w.PutSync(3);
    w.PutNibble(0xd5);
    w.PutSync(1, 9);
    EXPECT_EQ(w.GetBitCount(), 30u + 8u + 9u);
    ASSERT_EQ(w.GetBytes().size(), 6u);
    // 11111111 00 11111111 00 11111111 00 11010101 11111111 0 (padded)
    const uint8_t expected[] = { 0xff, 0x3f, 0xcf, 0xf3, 0x57, 0xfc };
    EXPECT_EQ(0, memcmp(w.GetBytes().data(), expected, sizeof(expected)));
}

}  // namespace

namespace {

/* Where the decode starts, found byte by byte: just after the first 0xff followed by two zeros. */
uint32_t StartByteByByte(const std::vector<uint8_t>& bits, uint32_t bitCount)
{
    WozBits::BitReader reader(bits.data(), bitCount);
    uint8_t nib = 0;
    while (reader.GetPosition() < bitCount) {
        if (!reader.ReadNibble(&nib))
            return UINT32_MAX;
        if (nib == WozBits::kSyncByte && !reader.PeekBit(0) && !reader.PeekBit(1))
            return reader.GetPhase();
    }
    return UINT32_MAX;   // no self-sync byte
}

}  // namespace

TEST(WozBits, StartIsTheFirstSelfSyncByteWhereverItLies)
{
    // A track of 9-bit syncs and data with one 10-bit sync byte: at the start, in the middle, among
    // the last bytes of the track, and as the track's very last byte (its zeros after the wrap).
    const std::vector<uint8_t>& data = KnownTracks()[3];
    for (size_t at : { (size_t) 0, (size_t) 100, data.size() / 2, data.size() - 3, data.size() - 2, data.size() - 1 }) {
        WozBits::BitWriter w;
        for (size_t i = 0; i < data.size(); i++) {
            w.PutNibble(i == at ? WozBits::kSyncByte : data[i] == WozBits::kSyncByte ? 0xfe : data[i]);
            w.PutBits(0, i == at ? 2 : data[i] == WozBits::kSyncByte ? 1 : 0);
        }
        const std::vector<uint8_t> bits = w.GetBytes();
        const uint32_t expected = StartByteByByte(bits, w.GetBitCount());
        ASSERT_NE(expected, UINT32_MAX) << at;
        std::vector<uint8_t> out(8000);
        uint32_t phase = 0;
        (void) WozBits::DecodeTrackNibbles(bits.data(), w.GetBitCount(), out.size(), out.data(), nullptr, &phase);
        EXPECT_EQ(phase, expected) << "sync byte at " << at;
    }
}

TEST(WozBits, TracksOfAByteOrTwoEndTheSearch)
{
    // A revolution shorter than a run of bytes, or one byte in a word of bits: the search for a
    // sync byte still ends (both found by fuzzing).
    const std::vector<uint8_t> ones = { 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff };
    const std::vector<uint8_t> oneByte = { 0, 0, 0, 0, 0, 0, 0, 0xff };
    const struct {
        const std::vector<uint8_t>* bits;
        uint32_t bitCount;
    } cases[] = { { &ones, 2 }, { &ones, 8 }, { &ones, 9 }, { &ones, 10 }, { &ones, 17 }, { &ones, 64 },
                  { &oneByte, 64 } };
    for (const auto& c : cases) {
        std::vector<uint8_t> out(16);
        uint32_t phase = 0;
        const size_t n = WozBits::DecodeTrackNibbles(c.bits->data(), c.bitCount, out.size(), out.data(), nullptr,
                                                     &phase);
        EXPECT_GE(n, 1u) << c.bitCount;
        EXPECT_LT(phase, c.bitCount) << c.bitCount;
    }
}
