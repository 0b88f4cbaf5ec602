/*
 * bench_open: opening images for listing.
 *
 * Open: one open of a 32 MB ProDOS volume with 16,000 files in 32 folders (open, analyse,
 * Initialize), its bytes read by positioned reads (a plain host file) or through the read-only map,
 * with a full scan or a listing scan (allocation checks put off).
 *
 * Ls: whole `korvane ls` and `ls --json` processes on that volume, an 800 KB ProDOS disk and a
 * 256 MB HFS volume of 3,000 files, output thrown away. peak_kb is the process's peak resident
 * size; over_start_kb is that less the peak of `korvane --version` (the program alone), that is
 * what opening and listing the image kept. The empty 140 KB disk shows the fixed cost of a listing.
 * KORVANE_BENCH_KEEP=1 keeps the images; KORVANE_BENCH_KORVANE=PROGRAM runs another build's korvane
 * (to compare two builds on the same images).
 */
#include "BenchPrograms.h"
#include "BenchVolumes.h"
#include "GFDMapped.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

using namespace DiskImgLib;

namespace {

std::string gDir;

const std::string& ProDOS16k()
{
    static std::string path;
    if (path.empty()) {
        path = gDir + "/files16000.po";
        benchcommon::BuildFoldersVolume(path, 65535, 32, 16000);
    }
    return path;
}

const std::string& ProDOS800k()
{
    static std::string path;
    if (path.empty()) {
        path = gDir + "/disk800k.po";
        benchcommon::BuildFoldersVolume(path, 1600, 4, 200);
    }
    return path;
}

const std::string& EmptyProDOS140k()
{
    static std::string path;
    if (path.empty()) {
        path = gDir + "/empty140k.po";
        benchcommon::BuildFoldersVolume(path, 280, 0, 0);
    }
    return path;
}

const std::string& LargeHFS()
{
    static std::string path;
    if (path.empty()) {
        path = gDir + "/vol256m.hfs";
        benchcommon::BuildImageFile(path, 524288, DiskImg::kFormatMacHFS, "Large", [](DiskFS* pFS) {
            for (int i = 0; i < 3000; i++) {
                const std::string name = "Folder " + std::to_string(i % 15) + ":File " + std::to_string(i);
                benchcommon::WriteOneFile(pFS, name, 0x2000, 1700000000, benchcommon::FileBytes(2000, i, 0));
            }
        });
    }
    return path;
}

/* One open of the 16k volume: range(0) 1 = mapped, range(1) 1 = listing scan. */
void Open(benchmark::State& state)
{
    const std::string& path = ProDOS16k();
    const bool mapped = state.range(0) != 0;
    const DiskFS::InitMode mode = state.range(1) != 0 ? DiskFS::kInitModeListing : DiskFS::kInitModeFull;
    for (auto _ : state) {
        std::unique_ptr<GFDFile> pFile;
        if (mapped)
            pFile = std::make_unique<GFDMapped>();
        else
            pFile = std::make_unique<GFDFile>();
        benchcommon::Check(pFile->Open(path.c_str(), true), "Open");
        DiskImg img;
        benchcommon::Check(img.OpenImageFromGFD(pFile.release(), path.c_str(), true), "OpenImageFromGFD");
        benchcommon::Check(img.AnalyzeImage(), "AnalyzeImage");
        std::unique_ptr<DiskFS> fs(img.OpenAppropriateDiskFS(false));
        fs->SetSubVolumeScanMode(DiskFS::kSubVolScanFull);
        benchcommon::Check(fs->Initialize(&img, mode), "Initialize");
        benchmark::DoNotOptimize(fs->GetFileCount());
    }
}
BENCHMARK(Open)
    ->ArgNames({ "mapped", "listing" })
    ->Args({ 0, 0 })
    ->Args({ 1, 0 })
    ->Args({ 1, 1 })
    ->Unit(benchmark::kMillisecond);

/* Peak resident KB of one run of korvane with these arguments. */
long PeakKB(std::vector<std::string> args)
{
    const char* other = getenv("KORVANE_BENCH_KORVANE");
    args.insert(args.begin(), other != nullptr && other[0] != '\0' ? other : KORVANE_BIN);
    struct rusage usage = {};
    if (benchcommon::Wait(benchcommon::Spawn(args), &usage) != 0)
        return -1;
    return usage.ru_maxrss;
}

void Ls(benchmark::State& state, const std::string& (*image)(), bool json)
{
    const std::string& path = image();
    std::vector<std::string> args = { "ls" };
    if (json)
        args.push_back("--json");
    args.push_back(path);
    const long startKB = PeakKB({ "--version" });
    long peak = 0;
    for (auto _ : state) {
        const long kb = PeakKB(args);
        if (kb < 0) {
            state.SkipWithError("korvane ls failed");
            break;
        }
        peak = std::max(peak, kb);
    }
    state.counters["peak_kb"] = (double) peak;
    state.counters["over_start_kb"] = (double) (peak - startKB);
    state.counters["image_kb"] = (double) (std::filesystem::file_size(path) / 1024);
}
BENCHMARK_CAPTURE(Ls, prodos32m_16k, ProDOS16k, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Ls, prodos32m_16k_json, ProDOS16k, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Ls, prodos140k_empty, EmptyProDOS140k, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Ls, prodos800k_json, ProDOS800k, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Ls, hfs256m_json, LargeHFS, true)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    return benchcommon::RunInRunDir(argc, argv, "korvane-bench-open-", &gDir);
}
