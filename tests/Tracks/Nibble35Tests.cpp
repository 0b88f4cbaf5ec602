/*
 * 3.5-inch GCR decoding: block numbering, whole tracks encoded here from known blocks, and the
 * damage each sector can carry.
 */
#include "Nibble35.h"
#include "TracksTestUtil.h"

#include <gtest/gtest.h>

using namespace DiskImgLib;

namespace {

TEST(Nibble35, BlockNumbering)
{
    struct Case {
        int cyl, head, sect, block;
    } cases[] = {
        { 0, 0, 0, 0 }, { 0, 1, 0, 12 }, { 1, 0, 0, 24 }, { 15, 1, 11, 383 },
        { 16, 0, 0, 384 }, { 32, 0, 0, 736 }, { 64, 0, 0, 1344 }, { 79, 1, 7, 1599 },
    };
    for (const Case& c : cases)
        EXPECT_EQ(Nibble35::CylHeadSect35ToBlock(c.cyl, c.head, c.sect), c.block) << c.cyl << "/" << c.head << "/" << c.sect;
    for (int cyl : { 0, 15, 16, 31, 32, 47, 48, 63, 64, 79 })
        EXPECT_EQ(Nibble35::SectorsPerTrack35(cyl), 12 - cyl / 16) << cyl;
}

struct TrackFixture {
    int cyl, head;
    std::vector<uint8_t> blocks;        // what each sector holds
    std::vector<uint8_t> track;
    std::vector<trktest::Sector35Layout> layout;

    TrackFixture(int c, int h) : cyl(c), head(h) {
        blocks = trktest::Pattern((size_t) trktest::SectorsPerTrack35(cyl) * 512, (uint32_t) (cyl * 2 + head + 1));
        track = trktest::MakeTrack35(cyl, head, blocks.data(), 40, &layout);
    }
    int Block(int sect) const { return Nibble35::CylHeadSect35ToBlock(cyl, head, sect); }
};

/* Every zone decodes, from either side, to the blocks it was made from. */
TEST(Nibble35, TracksDecodeInEveryZone)
{
    for (int cyl : { 0, 20, 40, 50, 70 }) {
        for (int head : { 0, 1 }) {
            SCOPED_TRACE(std::to_string(cyl) + "/" + std::to_string(head));
            TrackFixture fx(cyl, head);
            std::vector<uint8_t> out(12 * 512, 0);
            LinearBitmap bad(1600);
            ASSERT_EQ(Nibble35::UnpackNibbleTrack35(fx.track.data(), (long) fx.track.size(), out.data(), cyl, head, &bad),
                      kDIErrNone);
            EXPECT_EQ(memcmp(out.data(), fx.blocks.data(), fx.blocks.size()), 0);
            for (long b = 0; b < 1600; b++)
                ASSERT_FALSE(bad.IsSet(b)) << b;
        }
    }
}

/* A sector whose fields run past the end of the stored track continues at its start. */
TEST(Nibble35, FieldsWrapAroundTheTrack)
{
    TrackFixture fx(3, 1);
    const size_t split = fx.layout[4].dataStart + 300;    // in the middle of sector 4's data
    std::rotate(fx.track.begin(), fx.track.begin() + (long) split, fx.track.end());
    std::vector<uint8_t> out(12 * 512, 0);
    LinearBitmap bad(1600);
    Nibble35::UnpackNibbleTrack35(fx.track.data(), (long) fx.track.size(), out.data(), fx.cyl, fx.head, &bad);
    EXPECT_EQ(memcmp(out.data(), fx.blocks.data(), fx.blocks.size()), 0);
    EXPECT_FALSE(bad.IsSet(fx.Block(4)));
}

/* What each kind of damage does to the output and the bad-block map. */
TEST(Nibble35, DamagedSectors)
{
    const int kSect = 5;
    struct Case {
        const char* what;
        std::function<void(TrackFixture&)> damage;
        bool blockBad;          // sector 5's block is marked
        bool dataCopied;        // sector 5's output holds its (possibly damaged) decoded data
        bool dataIntact;        // ... and that data is what was recorded
    } cases[] = {
        { "changed data byte",
          [](TrackFixture& fx) {
              uint8_t& b = fx.track[fx.layout[kSect].dataStart + 100];
              b = b == 0x96 ? 0x97 : 0x96;   // still a disk byte, so only the checksum sees it
          },
          true, true, false },
        { "byte without a value in the data",
          [](TrackFixture& fx) { fx.track[fx.layout[kSect].dataStart + 10] = 0xaa; }, true, false, false },
        { "byte without a value in the checksum",
          [](TrackFixture& fx) { fx.track[fx.layout[kSect].dataStart + 699 + 1] = 0xaa; }, true, false, false },
        { "no address field",
          [](TrackFixture& fx) { fx.track[fx.layout[kSect].addrStart] = 0xff; }, true, false, false },
        { "bad address checksum",
          [](TrackFixture& fx) {
              uint8_t& b = fx.track[fx.layout[kSect].addrStart + 7];
              b = b == 0x96 ? 0x97 : 0x96;
          },
          true, false, false },
        { "no data prolog",
          [](TrackFixture& fx) { fx.track[fx.layout[kSect].dataStart - 2] = 0xff; }, true, false, false },
        { "wrong side in the address field",
          [](TrackFixture& fx) {
              // Side 1 recorded on side 0, checksum made to agree.
              const size_t a = fx.layout[kSect].addrStart;
              const int track = fx.cyl & 0x3f, side = 32, format = 0x22;
              fx.track[a + 5] = trktest::kDiskBytes62[side];
              fx.track[a + 7] = trktest::kDiskBytes62[track ^ kSect ^ side ^ format];
          },
          false, true, true },
        { "missing data epilog", [](TrackFixture& fx) { fx.track[fx.layout[kSect].dataStart + 703] = 0xff; },
          false, true, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TrackFixture fx(2, 0);
        c.damage(fx);
        std::vector<uint8_t> out(12 * 512, 0xe5);
        LinearBitmap bad(1600);
        Nibble35::UnpackNibbleTrack35(fx.track.data(), (long) fx.track.size(), out.data(), fx.cyl, fx.head, &bad);

        EXPECT_EQ(bad.IsSet(fx.Block(kSect)), c.blockBad);
        const uint8_t* got = out.data() + kSect * 512;
        const uint8_t* want = fx.blocks.data() + kSect * 512;
        if (!c.dataCopied) {
            EXPECT_TRUE(std::all_of(got, got + 512, [](uint8_t b) { return b == 0xe5; })) << "output changed";
        } else {
            EXPECT_EQ(memcmp(got, want, 512) == 0, c.dataIntact);
        }
        for (int s = 0; s < 12; s++) {
            if (s == kSect)
                continue;
            EXPECT_FALSE(bad.IsSet(fx.Block(s))) << s;
            EXPECT_EQ(memcmp(out.data() + s * 512, fx.blocks.data() + s * 512, 512), 0) << s;
        }
    }
}

/* Two copies of a sector: the first one counts. */
TEST(Nibble35, DuplicateSectorKeepsFirstCopy)
{
    TrackFixture fx(0, 0);
    std::vector<uint8_t> other = trktest::Pattern(512, 99);
    uint8_t tags[12] = {};
    trktest::AppendSector35(fx.track, 0, 0, 5, tags, other.data());
    std::vector<uint8_t> out(12 * 512, 0);
    LinearBitmap bad(1600);
    Nibble35::UnpackNibbleTrack35(fx.track.data(), (long) fx.track.size(), out.data(), 0, 0, &bad);
    EXPECT_EQ(memcmp(out.data() + 5 * 512, fx.blocks.data() + 5 * 512, 512), 0);
    EXPECT_FALSE(bad.IsSet(5));
}

/* Nothing on the track, or nothing at all: every sector is marked, nothing is read. */
TEST(Nibble35, EmptyTracksMarkEverySector)
{
    std::vector<uint8_t> blank(6384, 0xff);
    for (long len : { 6384L, 1L, 0L }) {
        std::vector<uint8_t> out(12 * 512, 0x33);
        LinearBitmap bad(1600);
        EXPECT_EQ(Nibble35::UnpackNibbleTrack35(blank.data(), len, out.data(), 79, 1, &bad), kDIErrNone);
        for (int s = 0; s < 8; s++)
            EXPECT_TRUE(bad.IsSet(Nibble35::CylHeadSect35ToBlock(79, 1, s))) << len << " " << s;
        EXPECT_FALSE(bad.IsSet(Nibble35::CylHeadSect35ToBlock(79, 0, 0)));
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0x33; }));
    }
}

}  // namespace
