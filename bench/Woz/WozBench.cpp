/*
 * WOZ images: every sector of a 35-track WOZ 2 file decoded from memory (open, analysis and 560
 * sector reads), and the open of a WOZ file next to the open of the same disk as a .nib file. The
 * disk is a DOS 3.3 volume about half full, made with the library's own writers; the recordings in
 * the shared fixtures are opened too, each beside a .nib made of its own tracks.
 */
#include "DiskImgDetail.h"
#include "TracksTestUtil.h"

#include <filesystem>

#include <benchmark/benchmark.h>

using namespace DiskImgLib;

namespace {

struct Workload {
    std::vector<uint8_t> woz;
    std::vector<uint8_t> nib;
    std::vector<uint8_t> sectors;   // the disk in physical order, track by track
};

/* A DOS 3.3 volume with files, created in the given container; its file's bytes. */
std::vector<uint8_t> MakeDisk(const std::string& path, DiskImg::FileFormat format, DiskImg::PhysicalFormat physical)
{
    DiskImg img;
    if (img.CreateImage(path.c_str(), nullptr, DiskImg::kOuterFormatNone, format, physical,
                        DiskImg::GetStdNibbleDescr(DiskImg::kNibbleDescrDOS33Std), DiskImg::kSectorOrderPhysical,
                        DiskImg::kFormatGenericPhysicalOrd, 35, 16, false) != kDIErrNone ||
        img.FormatImage(DiskImg::kFormatDOS33, nullptr) != kDIErrNone)
        return {};
    std::vector<uint8_t> text;
    for (int i = 0; i < 30000; i++)
        text.push_back((uint8_t) ("10 PRINT \"HELLO\"\r20 GOTO 10\r"[i % 28] | 0x80));
    trktest::PutFile(&img, "TEXT", text);
    trktest::PutFile(&img, "NOISE", trktest::Pattern(20000, 9));
    trktest::PutFile(&img, "MORE", trktest::Pattern(15000, 10));
    if (img.CloseImage() != kDIErrNone)
        return {};
    return trktest::ReadFile(path);
}

std::vector<uint8_t> ReadSectors(DiskImg* pImg)
{
    std::vector<uint8_t> out(35 * 16 * 256);
    for (int t = 0; t < 35; t++) {
        for (int s = 0; s < 16; s++) {
            if (pImg->ReadTrackSector(t, s, &out[(size_t) (t * 16 + s) * 256]) != kDIErrNone)
                return {};
        }
    }
    return out;
}

const Workload& GetWorkload()
{
    static Workload w = [] {
        Workload out;
        if (Global::AppInit() != kDIErrNone)
            return out;
        trktest::TempDir dir;
        out.woz = MakeDisk(dir.File("bench.woz"), DiskImg::kFileFormatWoz, DiskImg::kPhysicalFormatNib525_Var);
        out.nib = MakeDisk(dir.File("bench.nib"), DiskImg::kFileFormatUnadorned, DiskImg::kPhysicalFormatNib525_6656);
        DiskImg img;
        if (img.OpenImageFromBufferRO(out.woz.data(), (long) out.woz.size()) == kDIErrNone &&
            img.AnalyzeImage() == kDIErrNone)
            out.sectors = ReadSectors(&img);
        return out;
    }();
    return w;
}

void BM_WozDecodeEverySector(benchmark::State& state)
{
    const Workload& w = GetWorkload();
    if (w.sectors.empty()) {
        state.SkipWithError("workload could not be built");
        return;
    }
    for (auto _ : state) {
        DiskImg img;
        if (img.OpenImageFromBufferRO(w.woz.data(), (long) w.woz.size()) != kDIErrNone ||
            img.AnalyzeImage() != kDIErrNone) {
            state.SkipWithError("open failed");
            return;
        }
        std::vector<uint8_t> sectors = ReadSectors(&img);
        if (sectors != w.sectors) {
            state.SkipWithError("sectors differ");
            return;
        }
        benchmark::DoNotOptimize(sectors.data());
    }
    state.SetItemsProcessed(state.iterations() * 560);
    state.SetBytesProcessed(state.iterations() * (int64_t) w.woz.size());
}
BENCHMARK(BM_WozDecodeEverySector)->Unit(benchmark::kMillisecond);

/* Open and analysis only, of the WOZ file (arg 0) or the same disk as a .nib file (arg 1). */
void BM_Open(benchmark::State& state)
{
    const Workload& w = GetWorkload();
    const std::vector<uint8_t>& file = state.range(0) == 0 ? w.woz : w.nib;
    if (file.empty()) {
        state.SkipWithError("workload could not be built");
        return;
    }
    for (auto _ : state) {
        DiskImg img;
        if (img.OpenImageFromBufferRO(file.data(), (long) file.size()) != kDIErrNone ||
            img.AnalyzeImage() != kDIErrNone || img.GetFSFormat() != DiskImg::kFormatDOS33) {
            state.SkipWithError("open failed");
            return;
        }
        benchmark::DoNotOptimize(img.GetNumTracks());
    }
    state.SetLabel(state.range(0) == 0 ? "woz" : "nib");
    state.SetBytesProcessed(state.iterations() * (int64_t) file.size());
}
BENCHMARK(BM_Open)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

const char* const kFixtures[] = { "dos33-bigfiles.woz", "prodos-bigfiles.woz", "dos32-bigfiles.woz" };

/* A .nib file of the same disk: each track's decoded revolution, repeated to fill its 6656 bytes. */
std::vector<uint8_t> NibOfWoz(const std::vector<uint8_t>& woz)
{
    DiskImg img;
    if (img.OpenImageFromBufferRO(woz.data(), (long) woz.size()) != kDIErrNone || img.AnalyzeImage() != kDIErrNone)
        return {};
    std::vector<uint8_t> nib((size_t) 35 * DiskImg::kTrackLenNib525);
    std::vector<uint8_t> track(DiskImg::kTrackAllocSize);
    for (int t = 0; t < 35; t++) {
        long len = 0;
        if (img.ReadNibbleTrack(t, track.data(), &len) != kDIErrNone || len <= 0)
            return {};
        for (int i = 0; i < DiskImg::kTrackLenNib525; i++)
            nib[(size_t) t * DiskImg::kTrackLenNib525 + i] = track[(size_t) (i % len)];
    }
    return nib;
}

/* Open and analysis of a fixture recording (arg 1: 0 the WOZ file, 1 the same disk as a .nib). */
void BM_OpenFixture(benchmark::State& state)
{
    static std::vector<std::vector<uint8_t>> files[std::size(kFixtures)];
    const size_t which = (size_t) state.range(0);
    if (Global::AppInit() != kDIErrNone) {
        state.SkipWithError("library start failed");
        return;
    }
    const std::string path = std::string(KORVANE_FIXTURES_DIR) + "/images/a2kit/" + kFixtures[which];
    if (!std::filesystem::exists(path)) {
        state.SkipWithError("shared fixtures not present");
        return;
    }
    if (files[which].empty()) {
        files[which].push_back(trktest::ReadFile(path));
        files[which].push_back(NibOfWoz(files[which][0]));
    }
    const std::vector<uint8_t>& file = files[which][(size_t) state.range(1)];
    DiskImg::FSFormat expected = DiskImg::kFormatUnknown;
    for (auto _ : state) {
        DiskImg img;
        if (file.empty() || img.OpenImageFromBufferRO(file.data(), (long) file.size()) != kDIErrNone ||
            img.AnalyzeImage() != kDIErrNone || img.GetFSFormat() == DiskImg::kFormatUnknown ||
            (expected != DiskImg::kFormatUnknown && img.GetFSFormat() != expected)) {
            state.SkipWithError("open failed");
            return;
        }
        expected = img.GetFSFormat();
        benchmark::DoNotOptimize(img.GetNumTracks());
    }
    state.SetLabel(std::string(kFixtures[which]) + (state.range(1) == 0 ? "" : " as .nib"));
}
BENCHMARK(BM_OpenFixture)->ArgsProduct({ { 0, 1, 2 }, { 0, 1 } })->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
