/*
 * Opening and analysing a 32 MB unadorned image against one plain read of the same file, with the
 * peak memory the open adds; and 256-byte sector reads through each sector-order translation.
 */
#include "DiskImg.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

using namespace DiskImgLib;

namespace {

// Times opening, analysing and sector reading on 32 MB image files that the program generates for
// itself in the temporary folder. ImagePath writes the plain file and CompressedPath writes gzip
// and ZIP copies of the same contents, each on its first call, and the benchmarks then open them
// read-only by path. Because the benchmarks share these files, main deletes them only after the
// whole run has ended.
constexpr long kImageSize = 32L * 1024 * 1024;

const std::string& ImagePath()
{
    // The initialiser of a function-level static runs once, so later calls return the stored path
    // without writing again. The process id in the name keeps simultaneous runs apart.
    static std::string path = [] {
        std::string p = (std::filesystem::temp_directory_path() / ("korvane-bench-" + std::to_string(getpid()) + ".po")).string();
        std::vector<char> block(512);
        std::ofstream out(p, std::ios::binary);
        for (long i = 0; i < kImageSize / 512; i++) {
            // Each block starts 7 higher than the one before, modulo 256, so neighbours differ:
            // block 1 starts with 7, and block 37 with 259 & 0xff = 3.
            for (int j = 0; j < 512; j++)
                block[j] = (char) ((i * 7 + j) & 0xff);
            out.write(block.data(), 512);
        }
        // The stream is destroyed as the lambda returns, which flushes and closes the file before
        // a caller can open it.
        return p;
    }();
    return path;
}

long PeakRssKB()
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

void BM_ReadFileOnce(benchmark::State& state)
{
    // With a 1 MB buffer, one pass over the file takes 32 full reads and a last one that returns 0
    // and ends the loop.
    std::vector<char> buf(1 << 20);
    for (auto _ : state) {
        FILE* fp = fopen(ImagePath().c_str(), "rb");
        size_t total = 0, got;
        while ((got = fread(buf.data(), 1, buf.size(), fp)) > 0)
            total += got;
        fclose(fp);
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(state.iterations() * kImageSize);
}
BENCHMARK(BM_ReadFileOnce)->Unit(benchmark::kMicrosecond);

void BM_OpenAndAnalyze(benchmark::State& state)
{
    long rssBefore = PeakRssKB();
    for (auto _ : state) {
        // Declared before the DiskFS made from it, so the DiskFS is destroyed first at the end of
        // each iteration.
        DiskImg img;
        if (img.OpenImage(ImagePath().c_str(), '/', true) != kDIErrNone || img.AnalyzeImage() != kDIErrNone) {
            state.SkipWithError("open failed");
            break;
        }
        std::unique_ptr<DiskFS> pDiskFS(img.OpenAppropriateDiskFS(true));
        benchmark::DoNotOptimize(pDiskFS.get());
    }
    // The peak is a high-water mark for the whole process and never falls, so this counts only
    // growth beyond what earlier work had already reached.
    state.counters["peak_rss_growth_kb"] = (double) (PeakRssKB() - rssBefore);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpenAndAnalyze)->Unit(benchmark::kMicrosecond);

/* The same 32 MB image gzip- or ZIP-compressed, made once with the library's own writers. */
const std::string& CompressedPath(DiskImg::OuterFormat outer)
{
    static std::string paths[2];
    // Slot 0 is gzip and slot 1 takes anything else, so a third format would need its own slot. An
    // empty string marks a copy not yet made.
    std::string& path = paths[outer == DiskImg::kOuterFormatGzip ? 0 : 1];
    if (path.empty()) {
        path = ImagePath() + (outer == DiskImg::kOuterFormatGzip ? ".po.gz" : ".zip");
        DiskImg img;
        img.CreateImage(path.c_str(), nullptr, outer, DiskImg::kFileFormatUnadorned, DiskImg::kPhysicalFormatSectors,
                        nullptr, DiskImg::kSectorOrderProDOS, DiskImg::kFormatGenericProDOSOrd, kImageSize / 512,
                        true);
        std::vector<uint8_t> block(512);
        // Must stay the same formula as in ImagePath, so that the compressed and plain images hold
        // equal bytes, here 65,536 blocks.
        for (long i = 0; i < kImageSize / 512; i++) {
            for (int j = 0; j < 512; j++)
                block[j] = (uint8_t) ((i * 7 + j) & 0xff);
            img.WriteBlock(i, block.data());
        }
        img.CloseImage();
    }
    return path;
}

void BM_OpenCompressed(benchmark::State& state)
{
    DiskImg::OuterFormat outer = (DiskImg::OuterFormat) state.range(0);
    // Fetched before the timed loop, so compressing the image is not measured.
    const std::string& path = CompressedPath(outer);
    for (auto _ : state) {
        DiskImg img;
        if (img.OpenImage(path.c_str(), '/', true) != kDIErrNone || img.AnalyzeImage() != kDIErrNone) {
            state.SkipWithError("open failed");
            break;
        }
    }
    // Counts uncompressed bytes, which makes the rate comparable with BM_ReadFileOnce.
    state.SetBytesProcessed(state.iterations() * kImageSize);
    state.SetLabel(DiskImg::ToString(outer));
}
BENCHMARK(BM_OpenCompressed)->Arg(DiskImg::kOuterFormatGzip)->Arg(DiskImg::kOuterFormatZip)->Unit(benchmark::kMillisecond);

void BM_SectorReads(benchmark::State& state)
{
    DiskImg::SectorOrder imageOrder = (DiskImg::SectorOrder) state.range(0);
    DiskImg::SectorOrder fsOrder = (DiskImg::SectorOrder) state.range(1);
    DiskImg img;
    if (img.OpenImage(ImagePath().c_str(), '/', true) != kDIErrNone || img.AnalyzeImage() != kDIErrNone) {
        state.SkipWithError("open failed");
        return;
    }
    uint8_t sct[256];
    long numTracks = img.GetNumTracks();
    long done = 0;
    for (auto _ : state) {
        // Samples every sixteenth track and reads 16 sectors from it, so a visited track adds 16 *
        // 256 = 4,096 bytes to the total.
        for (long t = 0; t < numTracks; t += 16) {
            for (int s = 0; s < 16; s++)
                benchmark::DoNotOptimize(img.ReadTrackSectorSwapped(t, s, sct, imageOrder, fsOrder));
            done += 16;
        }
    }
    state.SetBytesProcessed(done * 256);
    state.SetLabel(std::string(DiskImg::ToString(imageOrder)) + " <- " + DiskImg::ToString(fsOrder));
}
// Each pair is the image's order, then the file system's. The first pair has equal orders and
// serves as the baseline for those that differ.
BENCHMARK(BM_SectorReads)
    ->Args({ DiskImg::kSectorOrderProDOS, DiskImg::kSectorOrderProDOS })
    ->Args({ DiskImg::kSectorOrderProDOS, DiskImg::kSectorOrderDOS })
    ->Args({ DiskImg::kSectorOrderDOS, DiskImg::kSectorOrderProDOS })
    ->Args({ DiskImg::kSectorOrderPhysical, DiskImg::kSectorOrderCPM })
    ->Args({ DiskImg::kSectorOrderDOS, DiskImg::kSectorOrderPhysical });

}  // namespace

int main(int argc, char** argv)
{
    Global::AppInit();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::remove(CompressedPath(DiskImg::kOuterFormatGzip).c_str());
    std::remove(CompressedPath(DiskImg::kOuterFormatZip).c_str());
    std::remove(ImagePath().c_str());
    return 0;
}
