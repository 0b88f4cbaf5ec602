/*
 * MakeSeeds.cpp: writes the seed corpora of the WOZ fuzzers with the tests' own builders.
 *
 *   woz_make_seeds CORPUS_ROOT     (CORPUS_ROOT/fuzz_woz_chunks/, CORPUS_ROOT/fuzz_woz_bits/)
 */
#include "DiskImgDetail.h"
#include "WozTestUtil.h"

#include <cstdio>
#include <string>
#include <sys/stat.h>

using namespace DiskImgLib;

namespace {

// Builds valid and near-valid disk images in memory and writes each as one seed file under a root
// directory taken from the command line. Nibble tracks are made once and shared: three of them
// become small container files, and others go out as raw bit streams behind the four-byte header
// the bit-stream fuzzer reads. The root must be set before the first seed is written, since every
// path is built from it.
std::string gRoot;

void Put(const char* target, const char* name, const std::vector<uint8_t>& data)
{
    const std::string dir = gRoot + "/" + target;
    // The result is ignored, so a directory left by an earlier run is no obstacle. Only the last
    // path component is created, so the root must exist by now.
    mkdir(dir.c_str(), 0755);
    trktest::WriteFile(dir + "/" + name, data);
    printf("%s/%s: %zu bytes\n", target, name, data.size());
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2 || Global::AppInit() != kDIErrNone) {
        fprintf(stderr, "usage: woz_make_seeds CORPUS_ROOT\n");
        return 2;
    }
    gRoot = argv[1];
    mkdir(gRoot.c_str(), 0755);

    const std::vector<std::vector<uint8_t>> tracks16 = woztest::MakeNibbleTracks(woztest::SectorImage(35, 16, 1), 16);
    const std::vector<std::vector<uint8_t>> tracks13 = woztest::MakeNibbleTracks(woztest::SectorImage(35, 13, 2), 13);
    // Tracks up to 20 are indexed below, so an empty set must stop the run here.
    if (tracks16.empty() || tracks13.empty())
        return 1;

    // Small files: the tracks the analysis looks at (1, 16, 17) mapped, the others left empty.
    auto small = [&](const std::vector<std::vector<uint8_t>>& tracks, int version, int syncBits) {
        woztest::WozSpec spec;
        spec.fileVersion = version;
        int rec = 0;
        for (int t : { 1, 16, 17 }) {
            spec.tracks.push_back(woztest::ToBits(tracks[t], syncBits));
            // The map has four entries per track and holds record numbers: tracks 1, 16 and 17 set
            // entries 4, 64 and 68 to 0, 1 and 2.
            spec.tmap[t * 4] = (uint8_t) rec++;
        }
        spec.meta = "title\tSeed\npublisher\tKorvane tests\n";
        return spec;
    };
    Put("fuzz_woz_chunks", "woz2-16", woztest::BuildWoz(small(tracks16, 2, 10)));
    Put("fuzz_woz_chunks", "woz1-16", woztest::BuildWoz(small(tracks16, 1, 9)));
    Put("fuzz_woz_chunks", "woz2-13", woztest::BuildWoz(small(tracks13, 2, 10)));
    woztest::WozSpec flux = small(tracks16, 2, 10);
    flux.flux = std::vector<uint8_t>(160, 0xff);
    // Entry 4 is track 1, so both maps name record 0.
    flux.flux[4] = 0;
    flux.extraChunks.emplace_back("WRIT", std::vector<uint8_t>(16, 1));
    Put("fuzz_woz_chunks", "woz2-flux-writ", woztest::BuildWoz(flux));
    // Track 17 recorded as flux timings only.
    woztest::WozSpec fluxOnly = small(tracks16, 2, 10);
    fluxOnly.flux = std::vector<uint8_t>(160, 0xff);
    // The record number is read from tmap three times, so tmap's entry is cleared last. Entry 68
    // moves record 2 from one map to the other.
    fluxOnly.flux[17 * 4] = fluxOnly.tmap[17 * 4];
    fluxOnly.tracks[fluxOnly.tmap[17 * 4]] = woztest::FluxOf(fluxOnly.tracks[fluxOnly.tmap[17 * 4]]);
    fluxOnly.tmap[17 * 4] = 0xff;
    Put("fuzz_woz_chunks", "woz2-flux-only", woztest::BuildWoz(fluxOnly));

    // A 3.5-inch disk with its first cylinder recorded.
    woztest::WozSpec disk35;
    disk35.diskType = 2;
    disk35.sides = 2;
    std::vector<uint8_t> blocks = trktest::Pattern(12 * 512, 3);
    for (int head = 0; head < 2; head++) {
        // Here neighbouring entries are the two sides of cylinder 0.
        disk35.tmap[head] = (uint8_t) head;
        disk35.tracks.push_back(woztest::ToBits(trktest::MakeTrack35(0, head, blocks.data()), 10));
    }
    Put("fuzz_woz_chunks", "woz2-35", woztest::BuildWoz(disk35));

    // Bit tracks: four bytes choosing the bit count (the whole track here) and whether to change bytes.
    for (int i = 0; i < 3; i++) {
        const woztest::BitTrack t = woztest::ToBits(tracks16[(size_t) i * 10], 8 + i);
        // The fuzzer adds 1 to this number, hence the minus 1: 51000 bits are stored as 50999,
        // bytes 37 C7 00. Only the low bit of the fourth byte counts, so just the middle seed has
        // its bytes changed.
        std::vector<uint8_t> seed = { (uint8_t) (t.bitCount - 1), (uint8_t) ((t.bitCount - 1) >> 8),
                                      (uint8_t) ((t.bitCount - 1) >> 16), (uint8_t) i };
        seed.insert(seed.end(), t.bytes.begin(), t.bytes.end());
        Put("fuzz_woz_bits", ("track-sync" + std::to_string(8 + i)).c_str(), seed);
    }
    const woztest::BitTrack t35 = woztest::ToBits(trktest::MakeTrack35(20, 1, blocks.data()), 10);
    std::vector<uint8_t> seed35 = { (uint8_t) (t35.bitCount - 1), (uint8_t) ((t35.bitCount - 1) >> 8),
                                    (uint8_t) ((t35.bitCount - 1) >> 16), 1 };
    seed35.insert(seed35.end(), t35.bytes.begin(), t35.bytes.end());
    Put("fuzz_woz_bits", "track-35", seed35);
    return 0;
}
