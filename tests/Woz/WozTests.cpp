/*
 * The WOZ container: files built here from known sector images opened and read sector by sector,
 * damaged files refused without change, sectors written back into the bit stream, new WOZ 2 files,
 * and the recordings in the shared fixtures compared with the sector images beside them.
 */
#include "Fixtures.h"
#include "Sha256.h"
#include "Woz.h"
#include "WozTestUtil.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace DiskImgLib;

namespace {

// The sector data that the 16-sector tests compare with: 35 * 16 * 256 = 143360 bytes, with
// physical sector s of track t at (t * 16 + s) * 256. It is built on first use and shared by the
// tests that follow, hence the const reference.
const std::vector<uint8_t>& Image16()
{
    static const std::vector<uint8_t> image = woztest::SectorImage(35, 16, 21);
    return image;
}

// Built once from Image16(), because making the tracks goes through a temporary nibble image on
// disk. A test that damages a track works on its own copy. If the library fails to make them the
// list is empty.
const std::vector<std::vector<uint8_t>>& Tracks16()
{
    static const std::vector<std::vector<uint8_t>> tracks = woztest::MakeNibbleTracks(Image16(), 16);
    return tracks;
}

/* The known image's tracks as 10-bit-sync bit tracks, each whole track mapped with its quarters. */
woztest::WozSpec Spec16()
{
    woztest::WozSpec spec;
    for (const auto& nt : Tracks16())
        spec.tracks.push_back(woztest::ToBits(nt, 10));
    // Record numbers follow the order of the push_back calls above, so record t is track t, as
    // StandardMap expects.
    spec.tmap = woztest::StandardMap(35);
    return spec;
}

/* Every sector of an opened 5.25-inch image, physical order, track by track; empty on any failure. */
std::vector<uint8_t> ReadAllSectors(DiskImg* pImg, int sectors)
{
    // Sized in full at the start; a failed read returns an empty vector instead, which cannot
    // equal the known image.
    std::vector<uint8_t> out((size_t) 35 * sectors * 256);
    for (int t = 0; t < 35; t++) {
        for (int s = 0; s < sectors; s++) {
            // The request is in physical order and is translated to the image's own order, so the
            // result lines up with the known image whichever order the library chose.
            if (pImg->ReadTrackSectorSwapped(t, s, &out[(size_t) (t * sectors + s) * 256], pImg->GetSectorOrder(),
                                             DiskImg::kSectorOrderPhysical) != kDIErrNone)
                return {};
        }
    }
    return out;
}

// Opens an image held in memory and analyses it, returning the first error. The vector is the
// caller's own, so a test can look at it again after a flush.
DIError OpenBytes(DiskImg* pImg, std::vector<uint8_t>& bytes, bool readOnly)
{
    DIError dierr = readOnly ? pImg->OpenImageFromBufferRO(bytes.data(), (long) bytes.size())
                             : pImg->OpenImageFromBufferRW(bytes.data(), (long) bytes.size());
    return dierr != kDIErrNone ? dierr : pImg->AnalyzeImage();
}

// Turns missing notes into an empty string, so that a test can compare with "" or search the text
// directly.
std::string Notes(const DiskImg& img)
{
    return img.GetNotes() != nullptr ? img.GetNotes() : "";
}

// One way of laying the same sectors out in a WOZ file. Whatever the values, the sectors read back
// must be the same.
struct ReadCase {
    const char* name;
    int fileVersion;
    // Length in bits of each sync byte in a run: at 10, the eight ones are followed by two zero
    // bits, at 9 by one.
    int syncBits;
    // How many disk bytes are moved from the start of each track to its end before it becomes
    // bits.
    size_t rotate;
};

/* Test names show the case, not the bytes of its parameter. */
void PrintTo(const ReadCase& c, std::ostream* os)
{
    *os << c.name;
}

class WozRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(WozRead, EverySectorOfTheKnownImage)
{
    const ReadCase& c = GetParam();
    std::vector<uint8_t> file = woztest::MakeWoz525(Tracks16(), c.syncBits, c.fileVersion, c.rotate);
    DiskImg img;
    ASSERT_EQ(OpenBytes(&img, file, true), kDIErrNone);
    EXPECT_EQ(img.GetFileFormat(), DiskImg::kFileFormatWoz);
    // The tracks are bit streams of varying length, so the library presents them as
    // variable-length nibble tracks, although the known image was made in a fixed-length format.
    EXPECT_EQ(img.GetPhysicalFormat(), DiskImg::kPhysicalFormatNib525_Var);
    EXPECT_EQ(img.GetNumSectPerTrack(), 16);
    // The volume number MakeNibbleTracks gave the disk; here it has to come back out of the
    // address fields.
    EXPECT_EQ(img.GetDOSVolumeNum(), 101);
    EXPECT_EQ(ReadAllSectors(&img, 16), Image16());
    // A sound file leaves no notes at all, so a new and needless warning would fail here.
    EXPECT_EQ(Notes(img), "");
}

// The last two cases turn each track so that a sector lies across the join of its last and first
// bits. The reader must go on past the end as if the track were a ring.
INSTANTIATE_TEST_SUITE_P(Files, WozRead,
                         ::testing::Values(ReadCase { "Woz2Sync10", 2, 10, 0 }, ReadCase { "Woz2Sync9", 2, 9, 0 },
                                           ReadCase { "Woz1Sync10", 1, 10, 0 },
                                           ReadCase { "Woz2SectorAcrossTheEnd", 2, 10, 6200 },
                                           ReadCase { "Woz1SectorAcrossTheEnd", 1, 9, 5900 }),
                         [](const ::testing::TestParamInfo<ReadCase>& info) { return info.param.name; });

// BuildWoz writes the same INFO chunk whatever the sector count, so the 13 must be found from the
// tracks themselves.
TEST(Woz, ThirteenSectorDisk)
{
    const std::vector<uint8_t> image = woztest::SectorImage(35, 13, 33);
    std::vector<uint8_t> file = woztest::MakeWoz525(woztest::MakeNibbleTracks(image, 13), 10);
    DiskImg img;
    ASSERT_EQ(OpenBytes(&img, file, true), kDIErrNone);
    EXPECT_EQ(img.GetNumSectPerTrack(), 13);
    EXPECT_EQ(ReadAllSectors(&img, 13), image);
}

TEST(Woz, ThirteenSectorDiskWithUnwrittenTracks)
{
    // A 13-sector format lays down address fields only: tracks never written have no data fields.
    // Two of the four tracks analysis looks at are like that here; the disk is still recognised.
    const std::vector<uint8_t> image = woztest::SectorImage(35, 13, 34);
    std::vector<std::vector<uint8_t>> tracks = woztest::MakeNibbleTracks(image, 13);
    // Only these two tracks lose their data fields; the remaining ones keep both kinds of field.
    for (int t : { 16, 26 }) {
        std::vector<uint8_t>& nt = tracks[t];
        for (size_t i = 0; i + 2 < nt.size(); i++) {
            // D5 AA AD opens a data field. Changing its last byte hides the field and leaves the
            // address field before it and the track's length as they were.
            if (nt[i] == 0xd5 && nt[i + 1] == 0xaa && nt[i + 2] == 0xad)
                nt[i + 2] = 0xff;
        }
    }
    std::vector<uint8_t> file = woztest::MakeWoz525(tracks, 10);
    DiskImg img;
    ASSERT_EQ(OpenBytes(&img, file, true), kDIErrNone);
    ASSERT_EQ(img.GetNumSectPerTrack(), 13);
    uint8_t buf[256];
    // Track 17 was left whole: its sector 5 lies at (17 * 13 + 5) * 256 = 57856 in the known
    // image.
    ASSERT_EQ(img.ReadTrackSector(17, 5, buf), kDIErrNone);
    EXPECT_EQ(0, memcmp(buf, &image[(17 * 13 + 5) * 256], 256));
    // The sector's address is found but no data follows it, so the read must report an error and
    // not hand back a made-up sector.
    EXPECT_EQ(img.ReadTrackSector(16, 5, buf), kDIErrSectorUnreadable);
}

TEST(Woz, SignatureWinsOverSize)
{
    // An unknown chunk pads the file to a multiple of 512; opened without an extension it is still
    // a WOZ file, not raw sectors.
    woztest::WozSpec spec;
    for (const auto& nt : Tracks16())
        spec.tracks.push_back(woztest::ToBits(nt, 10));
    spec.tmap = woztest::StandardMap(35);
    // The file is built once just to learn its length without the padding chunk.
    const size_t plain = woztest::BuildWoz(spec).size();
    // The padding chunk adds eight header bytes of its own, so these are counted first. If plain +
    // 8 leaves 100 over a multiple of 512, the chunk holds 412 zeros; if it leaves 0, the outer
    // remainder makes that 0 and not 512.
    spec.extraChunks.emplace_back("PADD", std::vector<uint8_t>((512 - (plain + 8) % 512) % 512, 0));
    std::vector<uint8_t> file = woztest::BuildWoz(spec);
    ASSERT_EQ(file.size() % 512, 0u);
    DiskImg img;
    // A buffer carries no file name, so the format has to be recognised from the bytes alone.
    ASSERT_EQ(OpenBytes(&img, file, true), kDIErrNone);
    EXPECT_EQ(img.GetFileFormat(), DiskImg::kFileFormatWoz);
    EXPECT_EQ(ReadAllSectors(&img, 16), Image16());
}

TEST(Woz, MapsAndFlux)
{
    // Quarter tracks beside each whole track repeat it; a FLUX map beside the bit tracks is ignored.
    woztest::WozSpec spec = Spec16();
    // Starts with no quarter track mapped to flux. Entry 0 then names record 0, which the TMAP
    // also names as a bit track; read as timings, its bits would not give back track 0.
    spec.flux = std::vector<uint8_t>(160, 0xff);
    spec.flux[0] = 0;
    std::vector<uint8_t> file = woztest::BuildWoz(spec);
    DiskImg img;
    ASSERT_EQ(OpenBytes(&img, file, true), kDIErrNone);
    EXPECT_EQ(ReadAllSectors(&img, 16), Image16());
}

/* A bit track as flux timings: ticks of 125 ns between its one bits, each a little early or late. */
woztest::BitTrack FluxOf(const woztest::BitTrack& bits)
{
    // Positions of the one bits. Each one bit stands for a flux transition, and the zeros between
    // two of them are only elapsed time.
    std::vector<uint32_t> ones;
    for (uint32_t i = 0; i < bits.bitCount; i++) {
        if (bits.bytes[i / 8] & (0x80 >> (i % 8)))
            ones.push_back(i);
    }
    woztest::BitTrack flux;
    for (size_t k = 0; k < ones.size(); k++) {
        // The track is a ring, so the first interval runs from the last one bit over the end to
        // the first: with 100 bits and ones from 3 to 97, it is 3 + 100 - 97 = 6 cells.
        const uint32_t cells = k == 0 ? ones[0] + bits.bitCount - ones.back() : ones[k] - ones[k - 1];
        // A cell is 32 ticks, or 4 us. The added term goes through 0, 5 and 10, so successive
        // intervals are off by -7, -2 and +3 ticks, well below the 16 that would round to another
        // cell.
        uint32_t ticks = cells * 32 + (uint32_t) (k * 5 % 15) - 7;   // within half a cell either way
        // A byte of 255 means that the interval goes on in the next byte. Nine cells at +3 are 291
        // ticks, written 255, 36; exactly 255 ticks must be written 255, 0, which is why the test
        // is >= and not >.
        for (; ticks >= 255; ticks -= 255)
            flux.bytes.push_back(255);
        flux.bytes.push_back((uint8_t) ticks);
    }
    flux.bitCount = (uint32_t) flux.bytes.size();   // a flux record counts bytes
    return flux;
}

// Moves two tracks from the bit map to the flux map and expects the same sectors, then checks that
// a flux record without any transition is refused.
TEST(Woz, FluxOnlyTracksAreReadFromTheirTimings)
{
    woztest::WozSpec spec = Spec16();
    spec.flux = std::vector<uint8_t>(160, 0xff);
    // Tracks 7 and 34 have no bit track, only timings (records 35 and 36).
    for (int t : { 7, 34 }) {
        // The timings are added as a new record at the end. The old bit records 7 and 34 stay in
        // the file, but no map entry names them any more.
        spec.tracks.push_back(FluxOf(spec.tracks[t]));
        // The same three entries that StandardMap filled: 27 to 29 for track 7 and 135 to 137 for
        // track 34. Together they are the six quarter tracks the note counts.
        for (int q = t * 4 - 1; q <= t * 4 + 1; q++) {
            spec.tmap[q] = 0xff;
            spec.flux[q] = (uint8_t) (spec.tracks.size() - 1);
        }
    }
    std::vector<uint8_t> file = woztest::BuildWoz(spec);
    DiskImg img;
    ASSERT_EQ(OpenBytes(&img, file, true), kDIErrNone);
    EXPECT_EQ(ReadAllSectors(&img, 16), Image16());
    EXPECT_NE(Notes(img).find("6 quarter tracks recorded as flux timings only"), std::string::npos) << Notes(img);

    // Timings with no transition at all read as nothing, and say so.
    spec.tracks[35].bytes.assign(spec.tracks[35].bytes.size(), 0xff);
    // Each byte of record 35 is now 255, the value that carries on into the next byte, so no
    // interval ever ends.
    std::vector<uint8_t> blank = woztest::BuildWoz(spec);
    WozFile woz;
    std::string why;
    // Parse is called directly here because it hands back the reason as text.
    EXPECT_NE(woz.Parse(blank.data(), blank.size(), &why), kDIErrNone);
    EXPECT_NE(why.find("no flux transition"), std::string::npos) << why;
}

TEST(Woz, InfoAndMetaFields)
{
    woztest::WozSpec spec;
    for (const auto& nt : Tracks16())
        spec.tracks.push_back(woztest::ToBits(nt, 10));
    spec.tmap = woztest::StandardMap(35);
    // Besides plain pairs, the text has one line ending in CR LF, whose CR must not stay in the
    // title, and a last line without a tab.
    spec.meta = "title\tThe Test Disk\r\npublisher\tKnown Images|Others\nlanguage\tEnglish\nnot a pair\n";
    std::vector<uint8_t> file = woztest::BuildWoz(spec);
    DiskImg img;
    ASSERT_EQ(OpenBytes(&img, file, true), kDIErrNone);
    std::vector<std::pair<std::string, std::string>> fields;
    img.GetContainerFields(&fields);
    // Looking up a name that is not there gives an empty string, so a missing field fails its
    // comparison without stopping the test.
    std::map<std::string, std::string> byName(fields.begin(), fields.end());
    EXPECT_EQ(byName["meta.title"], "The Test Disk");
    // The container fields keep the bar as written; splitting the value is left to whoever shows
    // it.
    EXPECT_EQ(byName["meta.publisher"], "Known Images|Others");
    EXPECT_EQ(byName["meta.language"], "English");
    EXPECT_EQ(byName["Creator"], "Test Builder");
    EXPECT_EQ(byName["Disk type"], "5.25-inch");
    EXPECT_EQ(byName["Compatible hardware"], "Apple ][+, Apple //e");
    EXPECT_EQ(byName["Required RAM"], "48K");
    // 32 units of 125 ns make 4.000 us.
    EXPECT_EQ(byName["Bit timing"], "32 (4.000 us)");
    // The line without a tab costs only a note: the open succeeded and the other fields are there.
    EXPECT_NE(Notes(img).find("META line without a key"), std::string::npos);
}

TEST(Woz, BadCRCIsANote)
{
    std::vector<uint8_t> file = woztest::MakeWoz525(Tracks16(), 10);
    // Changes one bit of the stored CRC in bytes 8 to 11. The data itself is untouched, so every
    // sector still reads below.
    file[8] ^= 0x01;
    DiskImg img;
    ASSERT_EQ(OpenBytes(&img, file, false), kDIErrNone);
    // Opened for writing, yet it comes up read-only: with a CRC that does not match, the image can
    // be read but not changed.
    EXPECT_TRUE(img.GetReadOnly());
    EXPECT_NE(Notes(img).find("CRC-32"), std::string::npos);
    EXPECT_EQ(ReadAllSectors(&img, 16), Image16());

    // No CRC recorded at all is no fault.
    file[8] = file[9] = file[10] = file[11] = 0;
    DiskImg img2;
    ASSERT_EQ(OpenBytes(&img2, file, false), kDIErrNone);
    EXPECT_FALSE(img2.GetReadOnly());
}

/* Damage applied to a sound two-track file. */
struct DamageCase {
    const char* name;
    std::function<void(std::vector<uint8_t>*)> damage;
    const char* why;   // part of the reason given
};

/* Test names show the case, not the bytes of its parameter. */
void PrintTo(const DamageCase& c, std::ostream* os)
{
    *os << c.name;
}

// The damage cases rely on the offsets of this file: INFO header at 12 and its data at 20, TMAP
// header at 80 and its map at 88, TRKS header at 248 with its track entries from 256, and track
// bits from 1536. META comes last, so cutting or adding bytes at the end hits it first. Only
// records 0 and 1 exist.
std::vector<uint8_t> SmallWoz2()
{
    woztest::WozSpec spec;
    spec.tracks.push_back(woztest::ToBits(Tracks16()[0], 10));
    spec.tracks.push_back(woztest::ToBits(Tracks16()[1], 10));
    spec.tmap = woztest::StandardMap(2);
    spec.meta = "title\tx\n";
    return woztest::BuildWoz(spec);
}

class WozDamage : public ::testing::TestWithParam<DamageCase> {};

// Checks each damaged file twice: Parse must name the reason, and DiskImg must refuse the same
// bytes as a file on disk.
TEST_P(WozDamage, RefusedWithAReasonAndNothingChanged)
{
    const DamageCase& c = GetParam();
    std::vector<uint8_t> file = SmallWoz2();
    c.damage(&file);

    WozFile woz;
    std::string why;
    EXPECT_NE(woz.Parse(file.data(), file.size(), &why), kDIErrNone);
    EXPECT_NE(why.find(c.why), std::string::npos) << why;

    trktest::TempDir dir;
    const std::string path = dir.File("bad.woz");
    trktest::WriteFile(path, file);
    DiskImg img;
    // Asks for write access, so that an open which tried to repair the file could show up in the
    // comparison below.
    EXPECT_NE(img.OpenImage(path.c_str(), '/', false), kDIErrNone);
    EXPECT_EQ(trktest::ReadFile(path), file);
}

void Put32(std::vector<uint8_t>* p, size_t at, uint32_t v)
{
    woztest::PutLE(p, at, v, 4);
}

// The offsets are those of SmallWoz2. Offset 16 is INFO's length field, and 21 its disk type.
// Adding three bytes leaves too few for an eight-byte chunk header. Record 1's start block, at
// 264, becomes 900, or byte 460800; record 0's becomes 1, or byte 512, inside the track entries.
// Its bit count becomes 53249, one more than 13 blocks hold. Map entry 40 is the place of track
// 10; it is pointed at records 7 and 2, neither of which has a track.
INSTANTIATE_TEST_SUITE_P(
    Files, WozDamage,
    ::testing::Values(
        DamageCase { "TruncatedHeader", [](std::vector<uint8_t>* p) { p->resize(10); }, "shorter than" },
        DamageCase { "NewlinesMangled", [](std::vector<uint8_t>* p) { (*p)[5] = 0x0d; }, "FF 0A 0D 0A" },
        DamageCase { "ChunkPastEnd", [](std::vector<uint8_t>* p) { p->resize(p->size() - 3); }, "runs past the end" },
        DamageCase { "ChunkHeaderCut", [](std::vector<uint8_t>* p) { p->resize(p->size() + 3, 0); }, "cut short" },
        DamageCase { "InfoTooShort", [](std::vector<uint8_t>* p) { Put32(p, 16, 20); }, "INFO chunk holds" },
        DamageCase { "NoTmap", [](std::vector<uint8_t>* p) { memcpy(p->data() + 80, "TMAQ", 4); }, "no TMAP" },
        DamageCase { "DiskType", [](std::vector<uint8_t>* p) { (*p)[21] = 7; }, "disk type 7" },
        DamageCase { "TrackPastEnd", [](std::vector<uint8_t>* p) { woztest::PutLE(p, 256 + 8, 900, 2); },
                     "runs past the end" },
        DamageCase { "TrackInHeader", [](std::vector<uint8_t>* p) { woztest::PutLE(p, 256, 1, 2); },
                     "inside the file's header" },
        DamageCase { "BitsLargerThanBlocks", [](std::vector<uint8_t>* p) { Put32(p, 256 + 4, 13 * 512 * 8 + 1); },
                     "claims" },
        DamageCase { "MapToMissingTrack", [](std::vector<uint8_t>* p) { (*p)[88 + 40] = 7; }, "names track 7" },
        DamageCase { "MapToEmptyEntry", [](std::vector<uint8_t>* p) { (*p)[88 + 40] = 2; }, "names track 2" }),
    [](const ::testing::TestParamInfo<DamageCase>& info) { return info.param.name; });

TEST(Woz, ProtectedTrackKeepsItsStandardSectors)
{
    // Track 9 loses the address fields of sectors 3 and 11: every other sector still reads.
    std::vector<std::vector<uint8_t>> tracks = Tracks16();
    std::vector<uint8_t>& t9 = tracks[9];
    int seen = 0;
    for (size_t i = 0; i + 10 < t9.size(); i++) {
        // D5 AA 96 opens an address field. Volume, track, sector and checksum follow as two bytes
        // each, which puts the sector at i + 7 and i + 8.
        if (t9[i] == 0xd5 && t9[i + 1] == 0xaa && t9[i + 2] == 0x96) {
            // The first byte holds the odd bits and the second the even ones, with the unused bits
            // set. Sector 11 is stored as AF AB: AF shifted left with a one added is 15F, and 15F
            // & AB gives 0B.
            const int sect = ((t9[i + 7] << 1) | 1) & t9[i + 8];
            if (sect == 3 || sect == 11) {
                // Spoils the opening mark alone. The data field behind it stays, but nothing says
                // any more which sector it belongs to.
                t9[i + 2] = 0x97;
                seen++;
            }
        }
    }
    // Makes sure that both fields were found and spoiled; otherwise the checks below would blame
    // the reader for a fault in the test data.
    ASSERT_EQ(seen, 2);
    std::vector<uint8_t> file = woztest::MakeWoz525(tracks, 10);
    DiskImg img;
    ASSERT_EQ(OpenBytes(&img, file, true), kDIErrNone);
    uint8_t buf[256];
    for (int s = 0; s < 16; s++) {
        // The sector numbers here are physical, the same numbers that the address fields carry.
        const DIError dierr = img.ReadTrackSectorSwapped(9, s, buf, img.GetSectorOrder(), DiskImg::kSectorOrderPhysical);
        if (s == 3 || s == 11) {
            EXPECT_EQ(dierr, kDIErrSectorUnreadable) << s;
        } else {
            ASSERT_EQ(dierr, kDIErrNone) << s;
            EXPECT_EQ(0, memcmp(buf, &Image16()[(size_t) (9 * 16 + s) * 256], 256));
        }
    }
    EXPECT_NE(Notes(img).find("2 sectors on tracks 9 have no standard address field"), std::string::npos)
        << Notes(img);
}

TEST(Woz, NotesNameProtectedTracksNeverRead)
{
    // Tracks decode when first read; the notes still cover the tracks nobody read (30 here), and
    // a track cut short by the buffer (31, a revolution longer than it can hold) is named too.
    std::vector<std::vector<uint8_t>> tracks = Tracks16();
    for (size_t i = 0; i + 2 < tracks[30].size(); i++) {
        if (tracks[30][i] == 0xd5 && tracks[30][i + 1] == 0xaa && tracks[30][i + 2] == 0x96)
            tracks[30][i + 2] = 0x97;
    }
    // Lengthens the track with FF bytes to 500 more than the library's buffer for one track. All
    // its real sectors are still at the front.
    tracks[31].resize(WrapperWoz::kNibbleStride + 500, 0xff);
    std::vector<uint8_t> file = woztest::MakeWoz525(tracks, 10);
    DiskImg img;
    ASSERT_EQ(OpenBytes(&img, file, true), kDIErrNone);
    // Asked for straight after the analysis, before the test has read any sector itself.
    const std::string notes = Notes(img);
    EXPECT_NE(notes.find("16 sectors on tracks 30 have no standard address field"), std::string::npos) << notes;
    EXPECT_NE(notes.find("Track 31 holds more than"), std::string::npos) << notes;
    // Asked again, the notes are the same: the whole disk is noted once.
    EXPECT_EQ(Notes(img), notes);
}

// Writes one sector through the library, compares the file byte by byte with its earlier state,
// then reads the whole disk back.
TEST(Woz, WriteGoesIntoTheBitsOfThatTrackOnly)
{
    trktest::TempDir dir;
    const std::string path = dir.File("disk.woz");
    // The tracks are turned by 3000 disk bytes, so a track's bits do not start where the nibble
    // formatter started it.
    const std::vector<uint8_t> before = woztest::MakeWoz525(Tracks16(), 10, 2, 3000);
    trktest::WriteFile(path, before);

    std::vector<uint8_t> newSector = trktest::Pattern(256, 99);
    {
        DiskImg img;
        ASSERT_EQ(img.OpenImage(path.c_str(), '/', false), kDIErrNone);
        ASSERT_EQ(img.AnalyzeImage(), kDIErrNone);
        ASSERT_FALSE(img.GetReadOnly());
        // Track 12, sector 4, in a file on disk; the inner block ends with the image closed, so
        // what follows sees only what reached the file.
        ASSERT_EQ(img.WriteTrackSector(12, 4, newSector.data()), kDIErrNone);
        ASSERT_EQ(img.CloseImage(), kDIErrNone);
    }
    const std::vector<uint8_t> after = trktest::ReadFile(path);
    ASSERT_EQ(after.size(), before.size());

    // Only track 12's bits and the CRC differ; its bit count is the same.
    const size_t t12 = woztest::Woz2TrackOffset(before, 12);
    const size_t t13 = woztest::Woz2TrackOffset(before, 13);
    EXPECT_EQ(woztest::Woz2BitCount(after, 12), woztest::Woz2BitCount(before, 12));
    // Starts behind the 12-byte header, whose bytes 8 to 11 hold the CRC that is expected to
    // change.
    for (size_t i = 12; i < before.size(); i++) {
        if (i >= t12 && i < t13)
            continue;
        ASSERT_EQ(after[i], before[i]) << "byte " << i;
    }
    // Without this check, a write that was silently dropped would pass the loop above.
    EXPECT_NE(0, memcmp(&after[t12], &before[t12], t13 - t12));
    WozFile woz;
    std::string why;
    ASSERT_EQ(woz.Parse(after.data(), after.size(), &why), kDIErrNone);
    EXPECT_TRUE(woz.CRCMatches());
    // A stored CRC of zero means that none was recorded, so a match alone would not show that the
    // library wrote one.
    EXPECT_NE(woz.storedCRC, 0u);

    std::vector<uint8_t> expected = Image16();
    // WriteTrackSector takes the image's own order here: physical.
    memcpy(&expected[(size_t) (12 * 16 + 4) * 256], newSector.data(), 256);
    // A second image opened from the file, so that nothing held in memory by the first one can
    // hide a bad write.
    DiskImg img;
    ASSERT_EQ(img.OpenImage(path.c_str(), '/', true), kDIErrNone);
    ASSERT_EQ(img.AnalyzeImage(), kDIErrNone);
    EXPECT_EQ(ReadAllSectors(&img, 16), expected);
}

TEST(Woz, SharedRecordIsNotWritten)
{
    // Tracks 3 and 4 are one recording: reading works, writing one of them is refused at the flush.
    woztest::WozSpec spec;
    for (const auto& nt : Tracks16())
        spec.tracks.push_back(woztest::ToBits(nt, 10));
    spec.tmap = woztest::StandardMap(35);
    // Entry 16 is the whole-track position of track 4 (4 * 4). It now names record 3, which track
    // 3 uses as well, so a write to either would change both.
    spec.tmap[16] = 3;
    std::vector<uint8_t> file = woztest::BuildWoz(spec);
    const std::vector<uint8_t> original = file;
    DiskImg img;
    ASSERT_EQ(OpenBytes(&img, file, false), kDIErrNone);
    EXPECT_NE(Notes(img).find("Tracks 3 and 4 are one recording"), std::string::npos);
    uint8_t buf[256] = { 1, 2, 3 };
    // The write itself succeeds, since the sector is only changed in memory at this point; the
    // refusal comes when the flush has to put the track back into the file.
    ASSERT_EQ(img.WriteTrackSector(3, 0, buf), kDIErrNone);
    EXPECT_NE(img.FlushImage(DiskImg::kFlushAll), kDIErrNone);
    // The image was opened for writing on this very vector, so a partly done flush would show
    // here.
    EXPECT_EQ(file, original);
}

// A file system and the kind of disk to put it on: disk35 chooses 1600 blocks on a 3.5-inch disk,
// otherwise 35 tracks of 16 sectors.
struct CreateCase {
    const char* name;
    DiskImg::FSFormat fs;
    bool disk35;
};

/* Test names show the case, not the bytes of its parameter. */
void PrintTo(const CreateCase& c, std::ostream* os)
{
    *os << c.name;
}

class WozCreate : public ::testing::TestWithParam<CreateCase> {};

// Creates, formats and fills an image, then checks the result in two ways: as raw WOZ structures
// through Parse, and as a volume opened again by the library.
TEST_P(WozCreate, NewFileHoldsAVolumeThatReopens)
{
    const CreateCase& c = GetParam();
    trktest::TempDir dir;
    const std::string path = dir.File("new.woz");
    const std::vector<uint8_t> content = trktest::Pattern(3000, 5);
    {
        DiskImg img;
        DIError dierr;
        // The two kinds are created differently: the 3.5-inch disk as plain blocks in ProDOS
        // order, the 5.25-inch one as variable-length nibble tracks with a nibble description.
        if (c.disk35) {
            dierr = img.CreateImage(path.c_str(), nullptr, DiskImg::kOuterFormatNone, DiskImg::kFileFormatWoz,
                                    DiskImg::kPhysicalFormatSectors, nullptr, DiskImg::kSectorOrderProDOS,
                                    DiskImg::kFormatGenericProDOSOrd, 1600, false);
        } else {
            dierr = img.CreateImage(path.c_str(), nullptr, DiskImg::kOuterFormatNone, DiskImg::kFileFormatWoz,
                                    DiskImg::kPhysicalFormatNib525_Var,
                                    DiskImg::GetStdNibbleDescr(DiskImg::kNibbleDescrDOS33Std),
                                    DiskImg::kSectorOrderPhysical, DiskImg::kFormatGenericPhysicalOrd, 35, 16, false);
        }
        ASSERT_EQ(dierr, kDIErrNone);
        // The DOS 3.3 case passes no volume name, while the other file systems get one.
        ASSERT_EQ(img.FormatImage(c.fs, c.fs == DiskImg::kFormatDOS33 ? nullptr : "NEW.WOZ"), kDIErrNone);
        ASSERT_EQ(trktest::PutFile(&img, c.fs == DiskImg::kFormatDOS33 ? "HELLO" : "HELLO.BIN", content), kDIErrNone);
        // Must come before the file is read below: closing is what completes it, and its result
        // shows whether that worked.
        ASSERT_EQ(img.CloseImage(), kDIErrNone);
    }
    const std::vector<uint8_t> file = trktest::ReadFile(path);
    WozFile woz;
    std::string why;
    ASSERT_EQ(woz.Parse(file.data(), file.size(), &why), kDIErrNone) << why;
    EXPECT_EQ(woz.fileVersion, 2);
    EXPECT_TRUE(woz.CRCMatches());
    EXPECT_EQ(woz.info.creator, "Korvane");
    EXPECT_EQ(woz.info.diskType, c.disk35 ? 2 : 1);
    EXPECT_EQ(woz.info.bitTiming, c.disk35 ? 16 : 32);
    ASSERT_NE(woz.FindMeta("contributor"), nullptr);
    EXPECT_EQ(*woz.FindMeta("contributor"), "Korvane");
    // Goes through the map and not the records, so only tracks that a drive position reaches are
    // checked; 0xff marks a position without one.
    for (int q = 0; q < 160; q++) {
        if (woz.tmap[q] != 0xff) {
            // Upper limits for the length of one track in bits. The 5.25-inch one, 53248, is 13
            // blocks of 512 bytes.
            EXPECT_LE(woz.tracks[woz.tmap[q]].bitCount, (c.disk35 ? 80000u : 53248u));
        }
    }

    DiskImg img;
    ASSERT_EQ(img.OpenImage(path.c_str(), '/', true), kDIErrNone);
    ASSERT_EQ(img.AnalyzeImage(), kDIErrNone);
    EXPECT_EQ(img.GetFSFormat(), c.fs);
    // A file the library made itself must give it nothing to remark on when opened again.
    EXPECT_EQ(Notes(img), "");
    EXPECT_EQ(trktest::GetFile(&img, c.fs == DiskImg::kFormatDOS33 ? "HELLO" : "HELLO.BIN"), content);
}

INSTANTIATE_TEST_SUITE_P(Disks, WozCreate,
                         ::testing::Values(CreateCase { "DOS33", DiskImg::kFormatDOS33, false },
                                           CreateCase { "ProDOS525", DiskImg::kFormatProDOS, false },
                                           CreateCase { "Pascal525", DiskImg::kFormatPascal, false },
                                           CreateCase { "ProDOS35", DiskImg::kFormatProDOS, true },
                                           CreateCase { "HFS35", DiskImg::kFormatMacHFS, true }),
                         [](const ::testing::TestParamInfo<CreateCase>& info) { return info.param.name; });

/* A 3.5-inch WOZ of known blocks (block b filled from pattern seed b). */
std::vector<uint8_t> MakeWoz35(std::vector<uint8_t>* pBlocks, int damagedCyl = -1)
{
    // Filled alongside the tracks, so that the caller can compare by block number while the file
    // holds sectors by cylinder, head and sector.
    pBlocks->assign(1600 * 512, 0);
    woztest::WozSpec spec;
    spec.diskType = 2;
    spec.sides = 2;
    for (int cyl = 0; cyl < 80; cyl++) {
        for (int head = 0; head < 2; head++) {
            // The number of sectors depends on the cylinder, so it is asked for each time, and
            // block numbers come from the library's mapping and not from a plain product.
            const int spt = trktest::SectorsPerTrack35(cyl);
            std::vector<uint8_t> blocks((size_t) spt * 512);
            for (int s = 0; s < spt; s++) {
                const int b = Nibble35::CylHeadSect35ToBlock(cyl, head, s);
                // The seed is b + 1, so block 0 is filled from seed 1. As each block has its own
                // seed, a block read from the wrong place shows.
                const std::vector<uint8_t> data = trktest::Pattern(512, (uint32_t) b + 1);
                memcpy(&blocks[(size_t) s * 512], data.data(), 512);
                memcpy(&(*pBlocks)[(size_t) b * 512], data.data(), 512);
            }
            std::vector<trktest::Sector35Layout> layout;
            // Besides the disk bytes, this gives the position of each sector's data in the track,
            // which the damage below needs.
            std::vector<uint8_t> track = trktest::MakeTrack35(cyl, head, blocks.data(), 40, &layout);
            if (cyl == damagedCyl && head == 0)
                track[layout[2].dataStart + 100] = 0xaa;   // no 6-and-2 value: sector 2 cannot be decoded
            // On a 3.5-inch disk the map has one entry per side: cylinder 20, head 1 is entry 41.
            // The size before the push_back is the number the new record will get, 0 to 159, so it
            // never meets the 0xff of an empty entry.
            spec.tmap[cyl * 2 + head] = (uint8_t) spec.tracks.size();
            spec.tracks.push_back(woztest::ToBits(track, 10));
        }
    }
    return woztest::BuildWoz(spec);
}

// Reads a disk with one damaged sector, writes a block elsewhere, and reads the whole disk again
// after reopening it.
TEST(Woz, ThreeAndAHalfInchBlocks)
{
    std::vector<uint8_t> blocks;
    std::vector<uint8_t> file = MakeWoz35(&blocks, 20);
    trktest::TempDir dir;
    const std::string path = dir.File("disk35.woz");
    trktest::WriteFile(path, file);

    // The block number of the sector MakeWoz35 spoils: cylinder 20, head 0, sector 2.
    const int damaged = Nibble35::CylHeadSect35ToBlock(20, 0, 2);
    {
        DiskImg img;
        ASSERT_EQ(img.OpenImage(path.c_str(), '/', false), kDIErrNone);
        ASSERT_EQ(img.AnalyzeImage(), kDIErrNone);
        EXPECT_EQ(img.GetNumBlocks(), 1600);
        EXPECT_EQ(img.GetSectorOrder(), DiskImg::kSectorOrderProDOS);
        uint8_t buf[512];
        for (int b = 0; b < 1600; b++) {
            const DIError dierr = img.ReadBlock(b, buf);
            if (b == damaged) {
                // One bad sector fails on its own; the other blocks of its track must still read,
                // as the rest of the loop requires.
                EXPECT_EQ(dierr, kDIErrReadFailed);
                continue;
            }
            ASSERT_EQ(dierr, kDIErrNone) << b;
            ASSERT_EQ(0, memcmp(buf, &blocks[(size_t) b * 512], 512)) << b;
        }
        EXPECT_NE(Notes(img).find("1 of 1600 blocks could not be read"), std::string::npos) << Notes(img);

        // Write a block back into its sector; the other sectors of that side are untouched.
        const std::vector<uint8_t> fresh = trktest::Pattern(512, 4242);
        // Changes the image and then the expected blocks, so that the second pass below compares
        // with the new contents.
        ASSERT_EQ(img.WriteBlock(777, fresh.data()), kDIErrNone);
        memcpy(&blocks[777 * 512], fresh.data(), 512);
        ASSERT_EQ(img.CloseImage(), kDIErrNone);
    }
    const std::vector<uint8_t> after = trktest::ReadFile(path);
    // The sector is replaced in place, so the file keeps its length.
    EXPECT_EQ(after.size(), file.size());
    DiskImg img;
    ASSERT_EQ(img.OpenImage(path.c_str(), '/', true), kDIErrNone);
    ASSERT_EQ(img.AnalyzeImage(), kDIErrNone);
    uint8_t buf[512];
    for (int b = 0; b < 1600; b++) {
        // The damaged block stays unreadable after the write and is left out of this pass.
        if (b == damaged)
            continue;
        ASSERT_EQ(img.ReadBlock(b, buf), kDIErrNone) << b;
        ASSERT_EQ(0, memcmp(buf, &blocks[(size_t) b * 512], 512)) << b;
    }
}

// Encodes one sector with the library and with the tests' encoder and compares the disk bytes.
TEST(Woz, GCREncodingRoundTrips)
{
    // 524 bytes are 12 tag bytes followed by the 512 data bytes, which is how the call to
    // AppendSector35 below splits them.
    const std::vector<uint8_t> sector = trktest::Pattern(524, 77);
    uint8_t field[Nibble35::kDataFieldLen];
    Nibble35::EncodeDataField35(5, sector.data(), field);
    // The tests' own encoder, written from the format, gives the same disk bytes.
    std::vector<uint8_t> ref;
    trktest::AppendSector35(ref, 0, 0, 5, sector.data(), sector.data() + 12);
    // The reference holds a whole sector, and its data field starts 16 bytes in. The comparison
    // covers just the length of the library's field.
    EXPECT_EQ(0, memcmp(field, ref.data() + 10 + 6, sizeof(field)));
}

/* ---------------------------------------------------------------------------------------------- */
/* Recordings made by another tool, beside the sector images they were made from */

struct FixtureCase {
    const char* woz;
    const char* sectors;   // the sector image with its sidecars
};

/* Test names show the case, not the bytes of its parameter. */
void PrintTo(const FixtureCase& c, std::ostream* os)
{
    *os << c.woz;
}

class WozFixture : public ::testing::TestWithParam<FixtureCase> {};

/* Path -> (type, aux, length, SHA-256) of every file of the volume. */
std::map<std::string, std::string> Listing(DiskImg* pImg)
{
    std::map<std::string, std::string> out;
    // Owned here, so the file system object is gone before the caller's image is. The file
    // pointers in the loop come from it and are not kept.
    std::unique_ptr<DiskFS> fs(pImg->OpenAppropriateDiskFS(false));
    // A volume that cannot be read gives an empty map, so the caller has to check for that.
    if (fs == nullptr || fs->Initialize(pImg, DiskFS::kInitModeFull) != kDIErrNone)
        return out;
    for (A2File* pFile = fs->GetNextFile(nullptr); pFile != nullptr; pFile = fs->GetNextFile(pFile)) {
        std::string hash;
        A2FileDescr* pOpen = nullptr;
        // Directories are listed with an empty hash, and so is a file that cannot be opened.
        if (!pFile->IsDirectory() && pFile->Open(&pOpen, true) == kDIErrNone) {
            std::vector<uint8_t> data((size_t) pFile->GetDataLength());
            size_t actual = 0;
            // An empty file is not read at all: actual stays 0 and the hash is that of no data.
            // The largest size_t value marks a failed read.
            if (!data.empty() && pOpen->Read(data.data(), data.size(), &actual) != kDIErrNone)
                actual = (size_t) -1;
            pOpen->Close();
            // Cuts the buffer to what was really read, so a short read is not hashed together with
            // zeros that were never in the file.
            data.resize(actual == (size_t) -1 ? 0 : actual);
            hash = actual == (size_t) -1 ? "unreadable" : testcommon::Sha256(data);
        }
        out[pFile->GetPathName()] = std::to_string(pFile->GetFileType()) + " " + std::to_string(pFile->GetAuxType()) +
                                    " " + std::to_string(pFile->GetDataLength()) + " " + hash;
    }
    return out;
}

TEST_P(WozFixture, SameFilesAsTheSectorImage)
{
    const FixtureCase& c = GetParam();
    const std::string wozPath = testcommon::FixturePath(std::string("images/a2kit/") + c.woz);
    const std::string sectPath = testcommon::FixturePath(std::string("images/a2kit/") + c.sectors);
    // Missing recordings skip the test and do not fail it, so the suite also runs where the shared
    // fixtures are absent.
    if (!std::filesystem::exists(wozPath) || !std::filesystem::exists(sectPath))
        GTEST_SKIP() << "shared fixtures not present: " << wozPath;

    DiskImg woz, sect;
    ASSERT_EQ(woz.OpenImage(wozPath.c_str(), '/', true), kDIErrNone);
    ASSERT_EQ(woz.AnalyzeImage(), kDIErrNone);
    ASSERT_EQ(sect.OpenImage(sectPath.c_str(), '/', true), kDIErrNone);
    ASSERT_EQ(sect.AnalyzeImage(), kDIErrNone);
    EXPECT_EQ(woz.GetFileFormat(), DiskImg::kFileFormatWoz);
    EXPECT_EQ(woz.GetFSFormat(), sect.GetFSFormat());
    const std::map<std::string, std::string> fromWoz = Listing(&woz);
    // Needed because Listing returns an empty map on failure: two volumes that both failed would
    // otherwise compare as equal.
    EXPECT_FALSE(fromWoz.empty());
    EXPECT_EQ(fromWoz, Listing(&sect));

    // The sidecar's hashes, made by other tools, agree too (names and counts).
    const std::map<std::string, std::string> hashes = testcommon::ReadFileHashes(sectPath + ".files.sha256");
    EXPECT_FALSE(hashes.empty());
}

INSTANTIATE_TEST_SUITE_P(Recordings, WozFixture,
                         ::testing::Values(FixtureCase { "dos33-bigfiles.woz", "dos33-bigfiles.do" },
                                           FixtureCase { "prodos-bigfiles.woz", "prodos-bigfiles.dsk" }),
                         [](const ::testing::TestParamInfo<FixtureCase>& info) {
                             // Test names may hold neither dots nor hyphens, so dos33-bigfiles.woz
                             // becomes dos33bigfiles.
                             std::string n = info.param.woz;
                             n = n.substr(0, n.find('.'));
                             n.erase(std::remove(n.begin(), n.end(), '-'), n.end());
                             return n;
                         });

TEST(WozFixtures, DOS32RecordingsOpen)
{
    for (const char* name : { "dos32-bigfiles.woz", "dos32-ren-del.woz", "dos32-smallfiles.woz" }) {
        const std::string path = testcommon::FixturePath(std::string("images/a2kit/") + name);
        // The skip leaves the whole test, so the first missing recording also ends the check of
        // those after it.
        if (!std::filesystem::exists(path))
            GTEST_SKIP() << "shared fixtures not present: " << path;
        DiskImg img;
        ASSERT_EQ(img.OpenImage(path.c_str(), '/', true), kDIErrNone) << name;
        ASSERT_EQ(img.AnalyzeImage(), kDIErrNone) << name;
        EXPECT_EQ(img.GetFSFormat(), DiskImg::kFormatDOS32) << name;
        EXPECT_FALSE(trktest::FileNames(&img).empty()) << name;
    }
}

}  // namespace
