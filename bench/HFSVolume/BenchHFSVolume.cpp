/*
 * bench_hfsvolume: a 20 MB HFS volume holding 3,000 files in 15 folders, made by the library's own
 * writer. Measures listing it (open, analyse, full Initialize) beside one plain read of the image
 * file, and creating the 3,000 files into a fresh volume through CreateFile and one Write each.
 */
#include "BenchVolumes.h"
#include "DiskImgDetail.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

using namespace DiskImgLib;

namespace {

constexpr long kVolumeBlocks = 40960;    // 20 MB
constexpr int kFolders = 15;
constexpr int kFilesPerFolder = 200;

std::string gDir;
std::string gImagePath;

using benchcommon::Check;

std::vector<uint8_t> FileData(int i)
{
    static const size_t sizes[8] = { 100, 700, 2000, 4500, 6000, 300, 3000, 1200 };
    return benchcommon::FileBytes(sizes[i % 8] + (size_t) (i % 7) * 13, i, 0);
}

/* Creates and formats an image file; returns it open with its volume. */
void CreateVolume(const std::string& path, DiskImg* pImg, std::unique_ptr<DiskFS>* pFS)
{
    benchcommon::CreateVolume(path, kVolumeBlocks, DiskImg::kFormatMacHFS, "Bench", pImg, pFS);
}

/* Writes the 3,000 files; returns how many. */
int WriteFiles(DiskFS* pFS)
{
    int count = 0;
    for (int d = 0; d < kFolders; d++) {
        for (int f = 0; f < kFilesPerFolder; f++, count++) {
            const std::string path = "Folder " + std::to_string(d) + ":File " + std::to_string(f);
            benchcommon::WriteOneFile(pFS, path, 0x2000, 1700000000, FileData(count));
        }
    }
    return count;
}

void MakeBenchVolume()
{
    if (!gImagePath.empty())
        return;
    gDir = benchcommon::MakeRunDir("korvane-bench-hfs-");
    gImagePath = gDir + "/vol20m.hfs";
    benchcommon::BuildImageFile(gImagePath, kVolumeBlocks, DiskImg::kFormatMacHFS, "Bench", WriteFiles);
}

long ReadImageOnce(std::vector<uint8_t>* pBuf)
{
    return benchcommon::ReadImageOnce(gImagePath, pBuf);
}

/* Seconds for one plain read of the image file, the best of a few. */
double ReadSeconds()
{
    std::vector<uint8_t> buf((size_t) kVolumeBlocks * 512);
    double best = 1e9;
    for (int i = 0; i < 20; i++) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(ReadImageOnce(&buf));
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

/* Seconds for reading every block of the image through DiskImg, one block at a time. */
double BlockReadSeconds()
{
    DiskImg img;
    Check(img.OpenImage(gImagePath.c_str(), '/', true), "OpenImage");
    Check(img.AnalyzeImage(), "AnalyzeImage");
    uint8_t blk[512];
    double best = 1e9;
    for (int i = 0; i < 5; i++) {
        const auto start = std::chrono::steady_clock::now();
        for (long b = 0; b < kVolumeBlocks; b++)
            Check(img.ReadBlock(b, blk), "ReadBlock");
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    Check(img.CloseImage(), "CloseImage");
    return best;
}

void BM_ReadImageFileOnce(benchmark::State& state)
{
    MakeBenchVolume();
    benchcommon::TimeImageReads(state, gImagePath, (size_t) kVolumeBlocks * 512);
}
BENCHMARK(BM_ReadImageFileOnce)->Unit(benchmark::kMillisecond);

/* Opens, analyses and fully lists the image once, as a program does; returns the entry count. */
__attribute__((noinline)) long ListVolumeOnce()
{
    long entries = 0;
    DiskImg img;
    {
        std::unique_ptr<DiskFS> fs = benchcommon::OpenListed(&img, gImagePath);
        entries = fs->GetFileCount();
    }
    Check(img.CloseImage(), "CloseImage");
    return entries;
}

/*
 * The whole listing as a program does it. "vs_read" is its best time over the best time of one plain
 * read of the file; "vs_block_read" over reading every block through the image.
 */
void BM_ListVolume(benchmark::State& state)
{
    MakeBenchVolume();
    const double readSeconds = ReadSeconds();
    const double blockReadSeconds = BlockReadSeconds();
    long entries = 0;
    double best = 1e9;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        entries = ListVolumeOnce();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.counters["entries"] = (double) entries;
    state.counters["vs_read"] = best / readSeconds;
    state.counters["vs_block_read"] = best / blockReadSeconds;
    state.SetItemsProcessed((int64_t) state.iterations() * entries);
}
BENCHMARK(BM_ListVolume)->Unit(benchmark::kMillisecond);

void BM_CreateFilesIntoFreshVolume(benchmark::State& state)
{
    MakeBenchVolume();
    const std::string path = gDir + "/write.hfs";
    int64_t files = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto pImg = std::make_unique<DiskImg>();
        std::unique_ptr<DiskFS> fs;
        CreateVolume(path, pImg.get(), &fs);
        state.ResumeTiming();
        files += WriteFiles(fs.get());
        state.PauseTiming();
        fs.reset();
        Check(pImg->CloseImage(), "CloseImage");
        state.ResumeTiming();
    }
    state.SetItemsProcessed(files);
}
BENCHMARK(BM_CreateFilesIntoFreshVolume)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

int main(int argc, char** argv)
{
    Global::AppInit();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!gDir.empty())
        std::filesystem::remove_all(gDir);
    Global::AppCleanup();
    return 0;
}
