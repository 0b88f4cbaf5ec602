/*
 * MakeSeeds.cpp: writes the seed corpora of the track fuzzers with the tests' fixture builders.
 *
 *   tracks_make_seeds CORPUS_ROOT     (CORPUS_ROOT/fuzz_trackstar/, .../fuzz_ddd/, .../fuzz_fdi/, ...)
 */
#include "DiskImgDetail.h"
#include "TracksTestUtil.h"

#include <cstdio>
#include <string>
#include <sys/stat.h>

namespace trktest {
// Writes seeds for the TrackStar, DDD, FDI and 3.5-inch nibble fuzzers, each in the input form its
// fuzzer expects. A DOS 3.3 disk is first created through the library in a temporary file and cut
// into raw tracks, which feed the TrackStar and 5.25-inch FDI seeds; the other seeds use generated
// patterns. main needs the library started and all 35 tracks before it writes anything, and
// returns 1 if either is lacking.
std::function<void(const char*)> gDebugListener;
}

using namespace DiskImgLib;

namespace {

std::string gRoot;

void Put(const char* target, const char* name, const std::vector<uint8_t>& data)
{
    const std::string dir = gRoot + "/" + target;
    // Makes only the last directory level, so CORPUS_ROOT must exist. An error for a directory
    // that is already there is harmless and ignored.
    mkdir(dir.c_str(), 0755);
    trktest::WriteFile(dir + "/" + name, data);
    printf("%s/%s: %zu bytes\n", target, name, data.size());
}

/* The 35 tracks of a DOS 3.3 disk written through the library's nibble layer. */
std::vector<std::vector<uint8_t>> DOSTracks()
{
    // Declared before img so that the directory outlives the image, and it lasts until the
    // finished file has been read back.
    trktest::TempDir dir;
    const std::string path = dir.File("seed.nb2");
    DiskImg img;
    // Each step runs only if the one before it succeeded. CloseImage comes last so that the file
    // is complete before it is read; any failure gives an empty list, which main catches by its
    // size.
    if (img.CreateImage(path.c_str(), nullptr, DiskImg::kOuterFormatNone, DiskImg::kFileFormatUnadorned,
                        DiskImg::kPhysicalFormatNib525_6384, DiskImg::GetStdNibbleDescr(DiskImg::kNibbleDescrDOS33Std),
                        DiskImg::kSectorOrderPhysical, DiskImg::kFormatGenericPhysicalOrd, 35, 16, false) != kDIErrNone ||
        img.FormatImage(DiskImg::kFormatDOS33, nullptr) != kDIErrNone ||
        trktest::PutFile(&img, "SEED", trktest::Pattern(3000, 1)) != kDIErrNone || img.CloseImage() != kDIErrNone)
        return {};
    std::vector<uint8_t> nib = trktest::ReadFile(path);
    std::vector<std::vector<uint8_t>> tracks;
    // Tracks are stored back to back, 6384 bytes each, so track 17 starts at byte 108528.
    for (size_t t = 0; t < 35; t++)
        tracks.emplace_back(nib.begin() + (long) (t * 6384), nib.begin() + (long) ((t + 1) * 6384));
    return tracks;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: tracks_make_seeds CORPUS_ROOT\n");
        return 2;
    }
    gRoot = argv[1];
    if (Global::AppInit() != kDIErrNone)
        return 1;
    const std::vector<std::vector<uint8_t>> tracks = DOSTracks();
    if (tracks.size() != 35)
        return 1;

    // TrackStar: a length field and one track's bytes, laid out by the fuzzer on every record.
    {
        // The length goes low byte first: 6384 is 0x18f0, stored as 0xf0, 0x18. The fuzzer reads
        // it back the same way, and its modulo 6526 leaves it unchanged.
        std::vector<uint8_t> seed = { (uint8_t) (6384 & 0xff), (uint8_t) (6384 >> 8) };
        seed.insert(seed.end(), tracks[17].begin(), tracks[17].end());
        Put("fuzz_trackstar", "dos-track", seed);
        // A zero length field makes the fuzzer use 6525 bytes per record, so these 3000 bytes
        // repeat twice and then supply another 525.
        std::vector<uint8_t> full = { 0, 0 };
        full.insert(full.end(), tracks[1].begin(), tracks[1].begin() + 3000);
        Put("fuzz_trackstar", "full-length-short-input", full);
    }

    // DDD: a packed disk of mixed tracks, and disk contents for the round trip.
    {
        std::vector<uint8_t> disk(143360, 0);
        for (size_t t = 0; t < 35; t++) {
            // Tracks 1 and 20 get pattern data. Track 20 would also satisfy t % 3 == 2, so this
            // test has to come first. Tracks matching neither test stay zero.
            if (t == 1 || t == 20) {
                std::vector<uint8_t> p = trktest::Pattern(4096, (uint32_t) t);
                std::copy(p.begin(), p.end(), disk.begin() + (long) (t * 4096));
            } else if (t % 3 == 2) {
                // Repeats an eight-character text and sets the high bit in every second run of 128
                // bytes: bytes 0 to 127 are plain, 128 to 255 have it set.
                for (size_t i = 0; i < 4096; i++)
                    disk[t * 4096 + i] = (uint8_t) ("CATALOG "[i % 8] | (i & 0x80));
            }
        }
        // src reads the disk in place, while dst starts at one byte and has to grow as the packer
        // writes.
        GFDBuffer src, dst;
        src.Open(disk.data(), (di_off_t) disk.size(), false, false, true);
        dst.Open(nullptr, 1, true, true, false);
        if (WrapperDDD::PackDisk(&src, &dst, 254) != kDIErrNone)
            return 1;
        const uint8_t* p = (const uint8_t*) dst.GetBuffer();
        // The position after packing is the packed length, so only bytes actually written go into
        // the seed.
        Put("fuzz_ddd", "mixed-disk", std::vector<uint8_t>(p, p + dst.Tell()));
        // The leading 0x00 selects the fuzzer's round trip and 0x2a is the volume number, 42. The
        // 600 pattern bytes from track 1 and 300 zeros are then repeated to fill the disk.
        std::vector<uint8_t> raw = { 0x00, 0x2a };
        raw.insert(raw.end(), disk.begin() + 4096, disk.begin() + 4096 + 600);
        raw.insert(raw.end(), 300, 0x00);
        Put("fuzz_ddd", "round-trip", raw);
    }

    // FDI: small 5.25-inch and 3.5-inch files, Huffman-coded.
    {
        trktest::PulseTrackOptions huff;
        huff.coding = trktest::StreamCoding::kHuffman;
        std::vector<trktest::FDITrack> one = { { 0, trktest::PulseTrackFromBytes(tracks[0], 2000, huff) } };
        Put("fuzz_fdi", "525-one-track", trktest::MakeFDI(1, 0, 0, one));

        // Copies the Huffman setting, so the index and min/max options added here do not affect
        // the 3.5-inch seed, which uses huff again.
        trktest::PulseTrackOptions indexed = huff;
        indexed.minMax = true;
        std::vector<uint32_t> pulses = trktest::CellsToPulses(trktest::BytesToCells(tracks[17]));
        std::vector<uint32_t> avg;
        // Adds one index entry per pulse, keeping both lists the same length. Pulses 9, 49, 89 and
        // so on get 0x1010, the rest 0x8080.
        for (size_t i = 0; i < pulses.size(); i++) {
            avg.push_back(pulses[i] * 2000);
            indexed.index.push_back(i % 40 == 9 ? 0x1010 : 0x8080);
        }
        // The first track is left empty, so the data belongs to the second.
        std::vector<trktest::FDITrack> two = { {}, { 0, trktest::MakePulseTrackData(avg, indexed) } };
        Put("fuzz_fdi", "525-index-minmax", trktest::MakeFDI(1, 1, 0, two));

        // Twelve 512-byte sectors are what a track in the outermost 3.5-inch zone holds.
        std::vector<uint8_t> blocks = trktest::Pattern(12 * 512, 3);
        std::vector<uint8_t> t35 = trktest::MakeTrack35(0, 0, blocks.data(), 30);
        t35.insert(t35.end(), 150, 0xff);
        std::vector<trktest::FDITrack> cyl = { { 0, trktest::PulseTrackFromBytes(t35, 1000, huff) }, {} };
        Put("fuzz_fdi", "35-one-side", trktest::MakeFDI(2, 0, 1, cyl));
    }

    // 3.5-inch tracks: cylinder, side, then the track's disk bytes.
    {
        for (int cyl : { 0, 70 }) {
            // Sized for twelve sectors, the most any cylinder has; cylinder 70 lies in the
            // innermost zone and needs only eight.
            std::vector<uint8_t> blocks = trktest::Pattern(12 * 512, (uint32_t) cyl);
            std::vector<trktest::Sector35Layout> layout;
            std::vector<uint8_t> t = trktest::MakeTrack35(cyl, 1, blocks.data(), 20, &layout);
            std::vector<uint8_t> seed = { (uint8_t) cyl, 1 };
            seed.insert(seed.end(), t.begin(), t.end());
            Put("fuzz_nibble35", cyl == 0 ? "zone0" : "zone4", seed);
            if (cyl == 0) {
                // The 2 skips the cylinder and side bytes in front of the track, since the
                // layout's offsets count from the track's start. The intact seed is already
                // written, so this changes one byte in the third sector's data for a second seed.
                seed[2 + layout[2].dataStart + 5] = 0xaa;
                Put("fuzz_nibble35", "zone0-damaged", seed);
            }
        }
    }
    return 0;
}
