/*
 * FDI images: pulse tracks made here from the disk bytes of volumes the library wrote (and, when the
 * shared fixtures are present, from the bit streams of a disk another tool recorded), decoded back to
 * the same sectors and blocks; the geometry rules; damaged and lying files.
 */
#include "FDI.h"
#include "Fixtures.h"
#include "Nibble35.h"
#include "TracksTestUtil.h"

#include <gtest/gtest.h>

using namespace DiskImgLib;

namespace {

constexpr uint32_t kCell525 = 2000;     // time units per bit cell at 250 kbit/s
// Half of kCell525, because a 3.5-inch drive records its bits twice as fast, at 500 kbit/s.
constexpr uint32_t kCell35 = 1000;
constexpr size_t kNb2TrackLen = 6384;

/* A DOS 3.3 disk written through the library's nibble layer: its 35 tracks, sectors and one file. */
struct DOSNibbleDisk {
    // Raw disk bytes, kNb2TrackLen per track. A failed build leaves this or `sectors` empty, and
    // that is the only sign of failure a test gets.
    std::vector<std::vector<uint8_t>> tracks;
    std::vector<uint8_t> sectors;       // 143,360 bytes in DOS order
    std::vector<uint8_t> content;
};

// Built on the first call and shared by the tests that follow, so the disk is formatted and
// written only once per run. The reference is const, and tests that damage a track work on a copy.
const DOSNibbleDisk& GetDOSNibbleDisk()
{
    // The gtest ASSERT macros need a function returning void, so this lambda reports trouble by
    // returning the disk as far as it got. Callers check the sizes.
    static DOSNibbleDisk disk = [] {
        DOSNibbleDisk d;
        trktest::TempDir dir;
        const std::string path = dir.File("dos.nb2");
        d.content = trktest::Pattern(30000, 21);
        {
            DiskImg img;
            // A number other than the usual 254, so that reading 123 back from the pulses shows it
            // came from the recorded tracks and not from a default.
            img.SetDOSVolumeNum(123);
            // The steps depend on each other, and || stops at the first that fails. Closing is
            // part of the chain because the file is read from disk straight afterwards.
            if (img.CreateImage(path.c_str(), nullptr, DiskImg::kOuterFormatNone, DiskImg::kFileFormatUnadorned,
                                DiskImg::kPhysicalFormatNib525_6384,
                                DiskImg::GetStdNibbleDescr(DiskImg::kNibbleDescrDOS33Std), DiskImg::kSectorOrderPhysical,
                                DiskImg::kFormatGenericPhysicalOrd, 35, 16, false) != kDIErrNone ||
                img.FormatImage(DiskImg::kFormatDOS33, nullptr) != kDIErrNone ||
                trktest::PutFile(&img, "PULSES", d.content) != kDIErrNone || img.CloseImage() != kDIErrNone)
                return d;
        }
        std::vector<uint8_t> nib = trktest::ReadFile(path);
        // 35 tracks of 6384 bytes make 223,440 bytes; with any other size the slices below would
        // not line up with the tracks.
        if (nib.size() != 35 * kNb2TrackLen)
            return d;
        // Track t is the slice from t * 6384 up to (t + 1) * 6384, so track 2 is bytes 12768 to
        // 19151.
        for (int t = 0; t < 35; t++)
            d.tracks.emplace_back(nib.begin() + (long) (t * kNb2TrackLen), nib.begin() + (long) ((t + 1) * kNb2TrackLen));
        // The reference sectors come from reading the nibble file back through the library, so the
        // pulse tests compare two ways of reading the same tracks.
        DiskImg img;
        if (img.OpenImage(path.c_str(), '/', true) == kDIErrNone && img.AnalyzeImage() == kDIErrNone)
            d.sectors = trktest::ReadDOSOrderDisk(&img);
        return d;
    }();
    return disk;
}

/* A pulse track that decodes: track 0 of the DOS disk, Huffman-coded. */
const std::vector<uint8_t>& GoodTrack()
{
    // Coded once and then copied into each test file; the geometry cases alone use it several
    // hundred times.
    static std::vector<uint8_t> data = [] {
        trktest::PulseTrackOptions opts;
        opts.coding = trktest::StreamCoding::kHuffman;
        return trktest::PulseTrackFromBytes(GetDOSNibbleDisk().tracks[0], kCell525, opts);
    }();
    return data;
}

/* Opens FDI bytes through a .fdi file, as a user would. */
struct FDIImage {
    // Declared before the image so that it is destroyed after it: the image is gone before its
    // directory is.
    trktest::TempDir dir;
    DiskImg img;
    // Kept for the test to check, since a constructor cannot use ASSERT. Refusal is the expected
    // result in many cases, so a failed open is not reported here.
    DIError openErr = kDIErrGeneric;

    explicit FDIImage(const std::vector<uint8_t>& file) {
        const std::string path = dir.File("disk.fdi");
        trktest::WriteFile(path, file);
        // Opened with the read-only argument false, so a read-only image afterwards is the
        // library's own decision for this format.
        openErr = img.OpenImage(path.c_str(), '/', false);
    }
};

/* A 5.25-inch DOS 3.3 disk comes back sector for sector, however its streams are stored. */
TEST(FDI, DOSDiskThroughPulses)
{
    // The two size checks below catch a disk that could not be built, before its tracks are
    // indexed.
    const DOSNibbleDisk& disk = GetDOSNibbleDisk();
    ASSERT_EQ(disk.tracks.size(), 35u);
    ASSERT_EQ(disk.sectors.size(), 143360u);

    struct Case {
        const char* what;
        // The three settings vary how the same pulses are stored; the expected sectors are the
        // same in every case.
        trktest::StreamCoding coding;
        bool minMax;
        bool weakPulses;
    } cases[] = {
        { "raw average only", trktest::StreamCoding::kRaw, false, false },
        { "Huffman with minimum and maximum", trktest::StreamCoding::kHuffman, true, false },
        { "raw with an index stream and weak pulses", trktest::StreamCoding::kRaw, true, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<trktest::FDITrack> tracks;
        for (int t = 0; t < 35; t++) {
            trktest::PulseTrackOptions opts;
            opts.coding = c.coding;
            opts.minMax = c.minMax;
            // Pulse lengths come back counted in bit cells, and the scaling by kCell525 below
            // turns them into time: a pulse of 3 cells becomes 6000 units.
            std::vector<uint32_t> pulses = trktest::CellsToPulses(trktest::BytesToCells(disk.tracks[t]));
            std::vector<uint32_t> avg;
            for (size_t i = 0; i < pulses.size(); i++) {
                // Puts an extra entry before pulses 7, 57, 107 and so on, half as long as the
                // pulse it precedes. A 2-cell pulse of 4000 units gets a false one of 2000 in
                // front. If the decoder counted these, the bits after them would shift and the
                // sectors would not read.
                if (c.weakPulses && i % 50 == 7) {
                    // A pulse seen on no revolution: it must never count.
                    avg.push_back(pulses[i] * kCell525 / 2);
                    opts.index.push_back(0x0000);
                }
                avg.push_back(pulses[i] * kCell525);
                // One index entry goes with each average entry, false pulses included, so the two
                // streams stay in step. Without weak pulses the index stays empty.
                if (c.weakPulses)
                    opts.index.push_back(0x8080);
            }
            tracks.push_back({ 0, trktest::MakePulseTrackData(avg, opts) });
        }
        // The first three numbers are disk type, last track and last head, the last two counted
        // from 0: 34 and 0 mean 35 tracks on one side.
        FDIImage fdi(trktest::MakeFDI(1, 34, 0, tracks));
        ASSERT_EQ(fdi.openErr, kDIErrNone);
        EXPECT_EQ(fdi.img.GetFileFormat(), DiskImg::kFileFormatFDI);
        EXPECT_TRUE(fdi.img.GetReadOnly());
        ASSERT_EQ(fdi.img.AnalyzeImage(), kDIErrNone);
        EXPECT_EQ(fdi.img.GetNibbleNumTracks(), 35);
        // Stops the test here on null, because the next line reads through the pointer.
        ASSERT_NE(fdi.img.GetNibbleDescr(), nullptr);
        EXPECT_STREQ(fdi.img.GetNibbleDescr()->description, "DOS 3.3 Standard");
        EXPECT_EQ(fdi.img.GetDOSVolumeNum(), 123);
        EXPECT_EQ(fdi.img.GetFSFormat(), DiskImg::kFormatDOS33);
        EXPECT_EQ(trktest::ReadDOSOrderDisk(&fdi.img), disk.sectors);
        EXPECT_EQ(trktest::GetFile(&fdi.img, "PULSES"), disk.content);

        // Read-only: nothing may be written, and a flush has nothing to do.
        uint8_t buf[256] = {};
        EXPECT_NE(fdi.img.WriteTrackSector(1, 0, buf), kDIErrNone);
        EXPECT_EQ(fdi.img.CloseImage(), kDIErrNone);
    }
}

/* Which tracks an FDI file yields, and which files are refused. */
TEST(FDI, Geometry525)
{
    // Builders for the case table: a track with data, a track with none, and a list that picks one
    // or the other by track number.
    auto good = [] { return trktest::FDITrack { 0, GoodTrack() }; };
    auto blank = [] { return trktest::FDITrack {}; };
    auto disk = [&](int count, const std::function<bool(int)>& isGood) {
        std::vector<trktest::FDITrack> tracks;
        for (int t = 0; t < count; t++)
            tracks.push_back(isGood(t) ? good() : blank());
        return tracks;
    };
    auto all = [](int) { return true; };

    // A readable track past 34 gives a 40-track image; if those are all blank, the image has 35.
    // The last two cases sit on either side of the limit for blank tracks: the even tracks from 0
    // to 34 are 18 good ones, which is enough, and dropping track 34 leaves 17, which is not.
    struct Case {
        const char* what;
        int type, lastTrack, lastHead;
        std::vector<trktest::FDITrack> tracks;
        DIError expect;
        // Compared only when the open succeeds; refused files carry 0.
        int numTracks;
    } cases[] = {
        { "35 good tracks", 1, 34, 0, disk(35, all), kDIErrNone, 35 },
        { "last track 45 is read as 40", 1, 45, 0, disk(46, all), kDIErrNone, 40 },
        { "last track 50", 1, 50, 0, disk(51, all), kDIErrUnsupportedImageFeature, 0 },
        { "two heads", 1, 34, 1, disk(35, all), kDIErrUnsupportedImageFeature, 0 },
        { "8-inch disk", 0, 34, 0, disk(35, all), kDIErrUnsupportedImageFeature, 0 },
        { "40 tracks, 35 to 39 blank", 1, 39, 0, disk(40, [](int t) { return t < 35; }), kDIErrNone, 35 },
        { "37 tracks, 36 good", 1, 36, 0, disk(37, [](int t) { return t != 35; }), kDIErrNone, 40 },
        { "36 tracks, all good", 1, 35, 0, disk(36, all), kDIErrNone, 40 },
        { "20 tracks", 1, 19, 0, disk(20, all), kDIErrNone, 35 },
        { "17 of 35 blank", 1, 34, 0, disk(35, [](int t) { return t % 2 == 0; }), kDIErrNone, 35 },
        { "18 of 35 blank", 1, 34, 0, disk(35, [](int t) { return t % 2 == 0 && t != 34; }), kDIErrNibbleConversion, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FDIImage fdi(trktest::MakeFDI(c.type, c.lastTrack, c.lastHead, c.tracks));
        ASSERT_EQ(fdi.openErr, c.expect);
        if (c.expect != kDIErrNone)
            continue;
        EXPECT_EQ(fdi.img.GetNibbleNumTracks(), c.numTracks);
        ASSERT_EQ(fdi.img.AnalyzeImage(), kDIErrNone);
        // Larger than the roughly 6384 bytes a track decodes to; `len` tells how much of it each
        // read filled.
        std::vector<uint8_t> buf(6656);
        long len = 0;
        for (int t = 0; t < c.numTracks; t++) {
            ASSERT_EQ(fdi.img.ReadNibbleTrack(t, buf.data(), &len), kDIErrNone) << t;
            // Tracks the file never listed count as blank too: with 20 tracks in the file, 20 to
            // 34 are read as blank. The size test comes first so that the list is not indexed past
            // its end.
            const bool isBlank = (size_t) t >= c.tracks.size() || c.tracks[t].data.empty();
            if (isBlank) {
                // A blank track still has a full length, filled with sync bytes, so reading it is
                // not an error.
                EXPECT_EQ(len, 6384) << t;
                EXPECT_TRUE(std::all_of(buf.begin(), buf.begin() + len, [](uint8_t b) { return b == 0xff; })) << t;
            } else {
                // The decoder has to find the byte boundaries again in a stream of bits, so the
                // length may be off by a few bytes.
                EXPECT_NEAR(len, 6384, 4) << t;
            }
        }
    }
}

/* Damaged or lying files end the open with an error, or mark the track as unreadable. */
TEST(FDI, DamagedFiles)
{
    // A file whose only track is the given one. A nonzero `descr` lets a case state a track
    // descriptor that does not fit the data.
    auto oneTrack = [](std::vector<uint8_t> data, uint16_t descr = 0) {
        return trktest::MakeFDI(1, 0, 0, { trktest::FDITrack { descr, std::move(data) } });
    };
    std::vector<uint8_t> rawTrack = trktest::PulseTrackFromBytes(GetDOSNibbleDisk().tracks[0], kCell525);
    const std::vector<uint8_t> goodFile = oneTrack(GoodTrack());
    // Faults in the header or the track descriptors have errors of their own. Faults inside a
    // track's data all end as kDIErrNibbleConversion, since the single track then counts as blank.
    struct Case {
        const char* what;
        std::vector<uint8_t> file;
        DIError expect;
    } cases[] = {
        { "one good track", oneTrack(GoodTrack()), kDIErrNone },
        { "version 1.0", trktest::MakeFDI(1, 0, 0, { { 0, GoodTrack() } }, 0x0100), kDIErrUnexpectedContents },
        { "short header", std::vector<uint8_t>(goodFile.begin(), goodFile.begin() + 300),
          kDIErrUnexpectedContents },
        { "unexpected descriptor 0x1234", oneTrack({}, 0x1234), kDIErrUnsupportedImageFeature },
        { "track type 0x01 with data", oneTrack(std::vector<uint8_t>(512, 1), 0x0102), kDIErrUnsupportedImageFeature },
        { "pulse descriptor without data", oneTrack({}, 0x8000), kDIErrUnsupportedImageFeature },
        { "track data past the end", oneTrack(GoodTrack(), (uint16_t) (0x8000 | 0x3000)), kDIErrReadPastEOF },
        // A track that fails to decode is blank; one track of one is too many.
        { "63 pulses",
          [] {
              // Each pulse is well formed and two cells long, but 63 of them cover only 126 cells,
              // where a real track has about 50,000.
              std::vector<uint8_t> d = trktest::MakePulseTrackData(std::vector<uint32_t>(63, 4000));
              return trktest::MakeFDI(1, 0, 0, { { 0, d } });
          }(),
          kDIErrNibbleConversion },
        { "stream past the track",
          [&] {
              // Bytes 4 to 6 of the track data hold the average stream's size, high byte first,
              // with the stream's coding in the top two bits. Writing 0x3f into byte 4 enlarges
              // the size and leaves the coding bits at zero.
              std::vector<uint8_t> d = rawTrack;
              d[4] = 0x3f;    // average stream claims about 4 MB
              return oneTrack(d);
          }(),
          kDIErrNibbleConversion },
        { "raw stream of the wrong size",
          [&] {
              std::vector<uint8_t> d = rawTrack;
              // Only the stated size changes; the data stays. If the byte is below 4 it wraps, for
              // example 2 becomes 254, and the size is still wrong.
              d[6] = (uint8_t) (d[6] - 4);
              return oneTrack(d);
          }(),
          kDIErrNibbleConversion },
        { "Huffman stream one byte too long",
          [] {
              std::vector<uint8_t> d = GoodTrack();
              // Read with the coding bits still in it, so that adding 1 and storing it back keeps
              // the coding. The mask 0x3fffff below takes them off where the plain length is
              // needed.
              const uint32_t size = (uint32_t) d[4] << 16 | (uint32_t) d[5] << 8 | d[6];
              const uint32_t grown = size + 1;
              d[4] = (uint8_t) (grown >> 16);
              d[5] = (uint8_t) (grown >> 8);
              d[6] = (uint8_t) grown;
              // The average stream starts after a 16-byte header, so this puts the extra byte
              // right at its end. The streams behind it move along by one and still agree with the
              // grown size; only the surplus byte is wrong.
              d.insert(d.begin() + 16 + (long) (size & 0x3fffff), 0x00);
              return trktest::MakeFDI(1, 0, 0, { { 0, d } });
          }(),
          kDIErrNibbleConversion },
        { "compression 2",
          [&] {
              std::vector<uint8_t> d = rawTrack;
              // Replaces the two coding bits with binary 10 and keeps the size bits as they were.
              d[4] = (uint8_t) ((d[4] & 0x3f) | 0x80);
              return oneTrack(d);
          }(),
          kDIErrNibbleConversion },
        { "all pulses zero",
          [] { return trktest::MakeFDI(1, 0, 0, { { 0, trktest::MakePulseTrackData(std::vector<uint32_t>(5000, 0)) } }); }(),
          kDIErrNibbleConversion },
        { "unsupported 3-inch disk", trktest::MakeFDI(3, 0, 0, { { 0, GoodTrack() } }), kDIErrUnsupportedImageFeature },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FDIImage fdi(c.file);
        EXPECT_EQ(fdi.openErr, c.expect);
        if (c.expect == kDIErrNone) {
            EXPECT_EQ(fdi.img.AnalyzeImage(), kDIErrNone);
        }
    }
}

/* A run of zero bits too long for a disk byte gives a byte without its top bit; it reads as 0xff. */
TEST(FDI, BytesWithoutTopBitBecomeSync)
{
    const DOSNibbleDisk& disk = GetDOSNibbleDisk();
    std::vector<trktest::FDITrack> tracks;
    for (int t = 0; t < 35; t++) {
        // A sync byte takes ten cells, so the position 10 * 20 used below is the boundary after
        // the twentieth one.
        std::vector<uint8_t> cells = trktest::BytesToCells(disk.tracks[t]);
        // In the gap before sector 0: four more zero cells after a sync byte.
        cells.insert(cells.begin() + 10 * 20, { 0, 0, 0, 0 });
        // The added cells stretch one pulse per track: from the last 1 of a sync byte over its two
        // zeros to the next 1 is 3 cells, and now 7, or 14000 units instead of 6000.
        std::vector<uint32_t> pulses = trktest::CellsToPulses(cells);
        for (uint32_t& p : pulses)
            p *= kCell525;
        tracks.push_back({ 0, trktest::MakePulseTrackData(pulses) });
    }
    // Must exist before the image is made, because the tracks are decoded, and the message
    // written, while the file is being opened.
    trktest::DebugCapture capture;
    FDIImage fdi(trktest::MakeFDI(1, 34, 0, tracks));
    ASSERT_EQ(fdi.openErr, kDIErrNone);
    EXPECT_TRUE(capture.Saw("FDI: fixed"));
    ASSERT_EQ(fdi.img.AnalyzeImage(), kDIErrNone);
    std::vector<uint8_t> buf(6656);
    long len = 0;
    for (int t = 0; t < 35; t++) {
        ASSERT_EQ(fdi.img.ReadNibbleTrack(t, buf.data(), &len), kDIErrNone);
        EXPECT_TRUE(std::all_of(buf.begin(), buf.begin() + len, [](uint8_t b) { return (b & 0x80) != 0; })) << t;
    }
    // The long pulse lies in a gap, so no sector may be lost to it.
    EXPECT_EQ(trktest::ReadDOSOrderDisk(&fdi.img), disk.sectors);
}

/* ---------------------------------------------------------------------------------------------- */
/* 3.5-inch disks */

/* One side's track padded with sync bytes to the number of bit cells a revolution holds at that zone. */
std::vector<uint8_t> Track35Data(int cyl, int head, const uint8_t* blocks, const std::function<void(std::vector<uint8_t>&, const std::vector<trktest::Sector35Layout>&)>& damage = nullptr)
{
    // One entry for each zone of 16 cylinders. The zones hold 12, 11, 10, 9 and 8 sectors a side,
    // which makes 6250 cells per sector in each of them.
    static const int kCellsPerRev[5] = { 75000, 68750, 62500, 56250, 50000 };
    // Records where each sector ended up in the track, so that `damage` can aim at a byte of a
    // chosen sector.
    std::vector<trktest::Sector35Layout> layout;
    std::vector<uint8_t> bytes = trktest::MakeTrack35(cyl, head, blocks, 30, &layout);
    if (damage)
        damage(bytes, layout);
    // Counted in cells and not bytes, since a sync byte takes ten cells and other bytes eight.
    size_t cells = trktest::BytesToCells(bytes).size();
    // Stops when another sync byte would not fit, at most nine cells short. With 74,985 cells on
    // cylinder 0, one byte is added, giving 74,995. A track already full gets none.
    while (cells + 10 <= (size_t) kCellsPerRev[cyl / 16]) {
        bytes.push_back(0xff);
        cells += 10;
    }
    trktest::PulseTrackOptions opts;
    opts.coding = trktest::StreamCoding::kHuffman;
    return trktest::PulseTrackFromBytes(bytes, kCell35, opts);
}

/* An 800 KB ProDOS volume made here comes back block for block. */
TEST(FDI, ProDOS800KThroughPulses)
{
    trktest::TempDir dir;
    const std::string path = dir.File("big.po");
    std::vector<uint8_t> content = trktest::Pattern(200000, 31);
    {
        DiskImg img;
        ASSERT_EQ(img.CreateImage(path.c_str(), nullptr, DiskImg::kOuterFormatNone, DiskImg::kFileFormatUnadorned,
                                  DiskImg::kPhysicalFormatSectors, nullptr, DiskImg::kSectorOrderProDOS,
                                  DiskImg::kFormatGenericProDOSOrd, 1600L, false),
                  kDIErrNone);
        ASSERT_EQ(img.FormatImage(DiskImg::kFormatProDOS, "FDI.TEST"), kDIErrNone);
        ASSERT_EQ(trktest::PutFile(&img, "WIDE.FILE", content), kDIErrNone);
        ASSERT_EQ(img.CloseImage(), kDIErrNone);
    }
    // The volume was closed at the end of the block above, so the file is complete when it is read
    // here.
    const std::vector<uint8_t> blocks = trktest::ReadFile(path);
    ASSERT_EQ(blocks.size(), 819200u);

    std::vector<trktest::FDITrack> tracks;
    for (int cyl = 0; cyl < 80; cyl++) {
        // The file lists both sides of a cylinder before the next cylinder, so the loops must stay
        // nested this way round.
        for (int head = 0; head < 2; head++) {
            // The sectors of one side are consecutive blocks, so the first block is enough to find
            // them: side 1 of cylinder 0 starts at block 12, cylinder 1 at block 24.
            const int first = Nibble35::CylHeadSect35ToBlock(cyl, head, 0);
            tracks.push_back({ 0, Track35Data(cyl, head, &blocks[(size_t) first * 512]) });
        }
    }
    FDIImage fdi(trktest::MakeFDI(2, 79, 1, tracks));
    ASSERT_EQ(fdi.openErr, kDIErrNone);
    // Unlike a 5.25-inch file, which stays a nibble image, a 3.5-inch one is presented as plain
    // blocks in ProDOS order.
    EXPECT_EQ(fdi.img.GetPhysicalFormat(), DiskImg::kPhysicalFormatSectors);
    EXPECT_EQ(fdi.img.GetSectorOrder(), DiskImg::kSectorOrderProDOS);
    ASSERT_EQ(fdi.img.AnalyzeImage(), kDIErrNone);
    EXPECT_EQ(fdi.img.GetNumBlocks(), 1600);
    EXPECT_EQ(fdi.img.GetFSFormat(), DiskImg::kFormatProDOS);
    uint8_t buf[512];
    for (long b = 0; b < 1600; b++) {
        ASSERT_EQ(fdi.img.ReadBlock(b, buf), kDIErrNone) << b;
        ASSERT_EQ(memcmp(buf, &blocks[(size_t) b * 512], 512), 0) << b;
    }
    EXPECT_EQ(trktest::GetFile(&fdi.img, "WIDE.FILE"), content);
}

/* Damaged sectors and blank tracks show as bad blocks; cylinders the file lacks are zero, not bad. */
TEST(FDI, BadBlocks35)
{
    // Two cylinders with two sides of 12 sectors: 48 blocks, all from the outermost zone.
    std::vector<uint8_t> blocks = trktest::Pattern(4 * 12 * 512, 41);
    auto blockOf = [](int cyl, int head, int sect) { return Nibble35::CylHeadSect35ToBlock(cyl, head, sect); };
    std::vector<trktest::FDITrack> tracks;
    // Cylinder 0: side 1 sector 3 has a changed data byte; cylinder 1: side 0 is blank.
    tracks.push_back({ 0, Track35Data(0, 0, &blocks[0]) });
    tracks.push_back({ 0, Track35Data(0, 1, &blocks[12 * 512],
                                      [](std::vector<uint8_t>& bytes, const std::vector<trktest::Sector35Layout>& layout) {
                                          // Swaps in another valid disk byte, 0x96 or 0x97,
                                          // whichever differs from what is there. The byte itself
                                          // still decodes, so it takes the sector's checksum to
                                          // show the damage.
                                          uint8_t& b = bytes[layout[3].dataStart + 321];
                                          b = b == 0x96 ? 0x97 : 0x96;
                                      }) });
    // No data at all: side 0 of cylinder 1, which is blocks 24 to 35.
    tracks.push_back({});
    tracks.push_back({ 0, Track35Data(1, 1, &blocks[36 * 512]) });
    FDIImage fdi(trktest::MakeFDI(2, 1, 1, tracks));
    ASSERT_EQ(fdi.openErr, kDIErrNone);
    ASSERT_EQ(fdi.img.AnalyzeImage(), kDIErrNone);

    uint8_t buf[512];
    for (int b = 0; b < 48; b++) {
        // Block 15, from the changed byte, and 24 to 35, from the blank side. The other blocks
        // must read correctly, including the neighbours of block 15 on the same track.
        const bool bad = b == blockOf(0, 1, 3) || (b >= blockOf(1, 0, 0) && b <= blockOf(1, 0, 11));
        DIError dierr = fdi.img.ReadBlock(b, buf);
        if (bad) {
            EXPECT_EQ(dierr, kDIErrReadFailed) << b;
        } else {
            ASSERT_EQ(dierr, kDIErrNone) << b;
            EXPECT_EQ(memcmp(buf, &blocks[(size_t) b * 512], 512), 0) << b;
        }
    }
    // Block 14 is good and 15 is bad: one bad block fails the whole read.
    EXPECT_EQ(fdi.img.ReadBlocks(14, 2, std::vector<uint8_t>(1024).data()), kDIErrReadFailed);
    // The first block after the two recorded cylinders, one in the middle and the last of the
    // disk.
    for (long b : { 48L, 500L, 1599L }) {
        ASSERT_EQ(fdi.img.ReadBlock(b, buf), kDIErrNone) << b;
        EXPECT_TRUE(std::all_of(buf, buf + 512, [](uint8_t v) { return v == 0; })) << b;
    }
}

// A 3.5-inch file must have two heads. Cylinders past 79 are dropped if there are only a few of
// them, while a last track of 90 is refused. One readable track is enough to open the file, so the
// limit on blank tracks that 5.25-inch disks have does not apply.
TEST(FDI, Geometry35)
{
    std::vector<uint8_t> blocks(12 * 512, 0);
    const std::vector<uint8_t> track = Track35Data(0, 0, blocks.data());
    struct Case {
        const char* what;
        int lastTrack, lastHead;
        DIError expect;
    } cases[] = {
        { "one head", 0, 0, kDIErrUnsupportedImageFeature },
        { "last track 90", 90, 1, kDIErrUnsupportedImageFeature },
        { "last track 85 is read as 79", 85, 1, kDIErrNone },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Two sides per cylinder, blank unless filled in; last track 85 gives 172 entries, of
        // which only the first gets data.
        std::vector<trktest::FDITrack> tracks(2 * (c.lastTrack + 1));
        tracks[0].data = track;
        FDIImage fdi(trktest::MakeFDI(2, c.lastTrack, c.lastHead, tracks));
        EXPECT_EQ(fdi.openErr, c.expect);
        if (c.expect == kDIErrNone) {
            ASSERT_EQ(fdi.img.AnalyzeImage(), kDIErrNone);
            uint8_t buf[512];
            EXPECT_EQ(fdi.img.ReadBlock(0, buf), kDIErrNone);
            // The file lists this cylinder without data, so its blocks are bad. In BadBlocks35 the
            // file ends before it, and the same block reads as zeros.
            EXPECT_EQ(fdi.img.ReadBlock(1599, buf), kDIErrReadFailed);   // cylinder 79 is blank
        }
    }
}

/* ---------------------------------------------------------------------------------------------- */
/* A disk recorded by another tool */

/* The bit cells of one track of a WOZ 2 file, empty when it has none. */
std::vector<uint8_t> WozTrackCells(const std::vector<uint8_t>& woz, int track)
{
    // Each byte is widened before the shift, so that a top byte of 0x80 or more does not overflow
    // an int. Callers make sure that four bytes are there.
    auto le32 = [&](size_t off) {
        return (uint32_t) woz[off] | (uint32_t) woz[off + 1] << 8 | (uint32_t) woz[off + 2] << 16 |
               (uint32_t) woz[off + 3] << 24;
    };
    if (woz.size() < 12 || memcmp(woz.data(), "WOZ2", 4) != 0)
        return {};
    // Zero can stand for "not found", because the first chunk's data cannot start before offset
    // 20.
    size_t tmap = 0, trks = 0;
    // Chunks follow a 12-byte header, each with a 4-byte name and a 4-byte length ahead of its
    // data. The step is at least 8, so even an empty chunk moves the scan on.
    for (size_t pos = 12; pos + 8 <= woz.size();) {
        const uint32_t len = le32(pos + 4);
        if (memcmp(&woz[pos], "TMAP", 4) == 0)
            tmap = pos + 8;
        if (memcmp(&woz[pos], "TRKS", 4) == 0)
            trks = pos + 8;
        pos += 8 + (size_t) len;
    }
    if (tmap == 0 || trks == 0 || tmap + 160 > woz.size())
        return {};
    // The map has one entry for each quarter track, hence the factor 4: track 17 is entry 68. The
    // value 0xff marks a position with nothing recorded.
    const uint8_t idx = woz[tmap + track * 4];
    if (idx == 0xff || trks + idx * 8 + 8 > woz.size())
        return {};
    // The 8-byte track entry starts with a 16-bit block number, counted in 512-byte units from the
    // start of the file: block 3 is offset 1536. The bit count is in its last four bytes.
    const size_t start = (size_t) (woz[trks + idx * 8] | woz[trks + idx * 8 + 1] << 8) * 512;
    const uint32_t bitCount = le32(trks + idx * 8 + 4);
    // Rounded up to whole bytes: 51,001 bits need 6376 bytes.
    if (bitCount == 0 || start + (bitCount + 7) / 8 > woz.size())
        return {};
    std::vector<uint8_t> cells(bitCount);
    // The first cell is the top bit of each byte: cell 10 is byte 1 shifted right by 5.
    for (uint32_t b = 0; b < bitCount; b++)
        cells[b] = (woz[start + b / 8] >> (7 - b % 8)) & 1;
    return cells;
}

TEST(FDI, DiskRecordedElsewhere)
{
    const std::vector<uint8_t> woz = trktest::ReadFile(testcommon::FixturePath("images/a2kit/dos33-bigfiles.woz"));
    const std::vector<uint8_t> dsk = trktest::ReadFile(testcommon::FixturePath("images/a2kit/dos33-bigfiles.do"));
    // These files are optional, so the test is skipped without them and does not fail.
    if (woz.empty() || dsk.size() != 143360)
        GTEST_SKIP() << "shared fixtures not present";

    std::vector<trktest::FDITrack> tracks;
    for (int t = 0; t < 35; t++) {
        std::vector<uint32_t> pulses = trktest::CellsToPulses(WozTrackCells(woz, t));
        // WozTrackCells returns an empty list for a track it cannot find. Stopping here keeps such
        // a track from going into the file as a blank one.
        ASSERT_GT(pulses.size(), 1000u) << t;
        for (uint32_t& p : pulses)
            p *= kCell525;
        trktest::PulseTrackOptions opts;
        opts.coding = trktest::StreamCoding::kHuffman;
        tracks.push_back({ 0, trktest::MakePulseTrackData(pulses, opts) });
    }
    FDIImage fdi(trktest::MakeFDI(1, 34, 0, tracks));
    ASSERT_EQ(fdi.openErr, kDIErrNone);
    ASSERT_EQ(fdi.img.AnalyzeImage(), kDIErrNone);
    EXPECT_EQ(fdi.img.GetFSFormat(), DiskImg::kFormatDOS33);
    // Every sector reads; the recording and its sector copy were made apart and differ in a few
    // sectors by a few bytes (the same ones whatever reads the bits).
    const std::vector<uint8_t> got = trktest::ReadDOSOrderDisk(&fdi.img);
    ASSERT_EQ(got.size(), dsk.size());
    int differing = 0;
    // 35 tracks of 16 sectors; `bytes` counts the differences within one sector, `differing` the
    // sectors that have any.
    for (size_t s = 0; s < 560; s++) {
        int bytes = 0;
        for (size_t i = 0; i < 256; i++)
            bytes += got[s * 256 + i] != dsk[s * 256 + i];
        differing += bytes != 0;
        // The message names track and sector: s = 275 is shown as 17/3.
        EXPECT_LE(bytes, 16) << "sector " << s / 16 << "/" << s % 16;
    }
    // Both limits together allow at most four sectors of 16 bytes, so a sector that failed to
    // decode would not pass as a difference between the copies.
    EXPECT_LE(differing, 4);

    DiskImg sect;
    ASSERT_EQ(sect.OpenImageFromBufferRO(dsk.data(), (long) dsk.size()), kDIErrNone);
    ASSERT_EQ(sect.AnalyzeImage(), kDIErrNone);
    // The catalogs must agree as well. The check after this one is needed because two empty lists
    // would also be equal.
    EXPECT_EQ(trktest::FileNames(&fdi.img), trktest::FileNames(&sect));
    EXPECT_FALSE(trktest::FileNames(&sect).empty());
}

}  // namespace
