/*
 * bench_prodos: a 32 MB ProDOS volume with 4,000 files in 200 folders, made by the library's own
 * writer. Measures opening, analysing and the full scan, reading every fork, and writing the files
 * into a fresh volume, each beside one plain read of the whole image file; and the peak memory of
 * listing the volume, measured in a child process. The end of the output sets the figures against
 * the read of the image file from the same run (medians when --benchmark_repetitions is given).
 */
#include "BenchVolumes.h"
#include "DiskImgDetail.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace DiskImgLib;

namespace {

constexpr long kVolumeBlocks = 65536;
constexpr int kFolders = 200;
constexpr int kFilesPerFolder = 20;

std::string gDir;
std::string gImagePath;
int64_t gForkBytesPerPass = 0;
int gFilesPerPass = 0;

/* Read calls and bytes read by this process so far, from /proc/self/io; false where there is none. */
bool GetHostReads(long long* pCalls, long long* pBytes)
{
    FILE* fp = fopen("/proc/self/io", "r");
    if (fp == nullptr)
        return false;
    char line[128];
    int found = 0;
    while (fgets(line, sizeof(line), fp) != nullptr) {
        if (sscanf(line, "syscr: %lld", pCalls) == 1 || sscanf(line, "rchar: %lld", pBytes) == 1)
            found++;
    }
    fclose(fp);
    return found == 2;
}

size_t FileSize(int i)
{
    static const size_t sizes[10] = { 100, 700, 2000, 4500, 8000, 300, 12000, 1200, 20000, 3000 };
    if (i % 200 == 199)
        return 160 * 1024;     // a tree now and then
    return sizes[i % 10] + (size_t) (i % 7) * 13;
}

/* Bytes that are never zero, so no block is left out as sparse. */
std::vector<uint8_t> FileData(int i)
{
    return benchcommon::FileBytes(FileSize(i), i, 1);
}

using benchcommon::Check;

/* Creates and formats a 32 MB image file; returns it open with its volume. */
void CreateVolume(const std::string& path, DiskImg* pImg, std::unique_ptr<DiskFS>* pFS)
{
    benchcommon::CreateVolume(path, kVolumeBlocks, DiskImg::kFormatProDOS, "BENCH", pImg, pFS);
}

/* Writes the 4,000 files; returns how many. */
int WriteFiles(DiskFS* pFS)
{
    int count = 0;
    for (int d = 0; d < kFolders; d++) {
        for (int f = 0; f < kFilesPerFolder; f++, count++) {
            std::string path = "DIR" + std::to_string(d / 20) + ":SUB" + std::to_string(d) + ":FILE" +
                               std::to_string(f);
            benchcommon::WriteOneFile(pFS, path, 0, time(nullptr), FileData(count));
        }
    }
    return count;
}

void MakeBenchVolume()
{
    if (!gImagePath.empty())
        return;
    gDir = benchcommon::MakeRunDir("korvane-bench-prodos-");
    gImagePath = gDir + "/vol32m.po";
    benchcommon::BuildImageFile(gImagePath, kVolumeBlocks, DiskImg::kFormatProDOS, "BENCH", WriteFiles);
}

struct OpenVolume {
    DiskImg img;
    std::unique_ptr<DiskFS> fs;
    void Open() { fs = benchcommon::OpenListed(&img, gImagePath); }
};

void BM_ReadImageFileOnce(benchmark::State& state)
{
    MakeBenchVolume();
    benchcommon::TimeImageReads(state, gImagePath, (size_t) kVolumeBlocks * 512);
}
BENCHMARK(BM_ReadImageFileOnce)->Unit(benchmark::kMillisecond);

void BM_OpenAnalyzeInitialize(benchmark::State& state)
{
    MakeBenchVolume();
    long files = 0;
    long long calls0 = 0, bytes0 = 0, calls1 = 0, bytes1 = 0;
    bool haveReads = GetHostReads(&calls0, &bytes0);
    for (auto _ : state) {
        OpenVolume vol;
        vol.Open();
        files = vol.fs->GetFileCount();
    }
    haveReads = haveReads && GetHostReads(&calls1, &bytes1);
    state.counters["entries"] = (double) files;
    if (haveReads && state.iterations() > 0) {
        // What one open costs the host: read calls and bytes, from the process's I/O counters.
        state.counters["host_reads"] = (double) (calls1 - calls0) / (double) state.iterations();
        state.counters["host_KB"] = (double) (bytes1 - bytes0) / 1024.0 / (double) state.iterations();
    }
}
BENCHMARK(BM_OpenAnalyzeInitialize)->Unit(benchmark::kMillisecond);

/* The same scan with the image already in memory: what the file system itself costs. */
void BM_OpenAnalyzeInitializeFromMemory(benchmark::State& state)
{
    MakeBenchVolume();
    std::vector<uint8_t> bytes((size_t) kVolumeBlocks * 512);
    benchcommon::ReadImageOnce(gImagePath, &bytes);
    for (auto _ : state) {
        DiskImg img;
        Check(img.OpenImageFromBufferRO(bytes.data(), (long) bytes.size()), "OpenImageFromBufferRO");
        Check(img.AnalyzeImage(), "AnalyzeImage");
        std::unique_ptr<DiskFS> fs(img.OpenAppropriateDiskFS(false));
        Check(fs->Initialize(&img, DiskFS::kInitModeFull), "Initialize");
    }
}
BENCHMARK(BM_OpenAnalyzeInitializeFromMemory)->Unit(benchmark::kMillisecond);

void BM_ReadEveryFork(benchmark::State& state)
{
    MakeBenchVolume();
    OpenVolume vol;
    vol.Open();
    std::vector<uint8_t> buf(256 * 1024);
    int64_t bytes = 0;
    for (auto _ : state) {
        for (A2File* p = vol.fs->GetNextFile(nullptr); p != nullptr; p = vol.fs->GetNextFile(p)) {
            if (p->IsDirectory())
                continue;
            A2FileDescr* pOpen = nullptr;
            Check(p->Open(&pOpen, true), "Open");
            size_t len = (size_t) p->GetDataLength();
            Check(pOpen->Read(buf.data(), len), "Read");
            pOpen->Close();
            bytes += (int64_t) len;
        }
    }
    if (state.iterations() > 0)
        gForkBytesPerPass = bytes / (int64_t) state.iterations();
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_ReadEveryFork)->Unit(benchmark::kMillisecond);

void BM_WriteFilesIntoFreshVolume(benchmark::State& state)
{
    MakeBenchVolume();
    const std::string path = gDir + "/write.po";
    int64_t files = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto pImg = std::make_unique<DiskImg>();
        std::unique_ptr<DiskFS> fs;
        CreateVolume(path, pImg.get(), &fs);
        state.ResumeTiming();
        int written = WriteFiles(fs.get());
        files += written;
        gFilesPerPass = written;
        state.PauseTiming();
        fs.reset();
        Check(pImg->CloseImage(), "CloseImage");
        state.ResumeTiming();
    }
    state.SetItemsProcessed(files);
}
BENCHMARK(BM_WriteFilesIntoFreshVolume)->Unit(benchmark::kMillisecond)->Iterations(2);

/* Peak memory of opening and listing the volume, above the process's own baseline. */
void ReportListingMemory()
{
    int fds[2];
    if (pipe(fds) != 0)
        return;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        struct rusage before, after;
        getrusage(RUSAGE_SELF, &before);
        long entries = 0;
        {
            OpenVolume vol;
            vol.Open();
            for (A2File* p = vol.fs->GetNextFile(nullptr); p != nullptr; p = vol.fs->GetNextFile(p)) {
                (void) p->GetPathName();
                entries++;
            }
        }
        getrusage(RUSAGE_SELF, &after);
        long result[3] = { before.ru_maxrss, after.ru_maxrss, entries };
        (void) !write(fds[1], result, sizeof(result));
        _exit(0);
    }
    close(fds[1]);
    long result[3] = { 0, 0, 0 };
    (void) !read(fds[0], result, sizeof(result));
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    printf("listing %ld entries: peak RSS %ld KB -> %ld KB (delta %ld KB)\n", result[2], result[0], result[1],
           result[1] - result[0]);
}

/* The console output, keeping each benchmark's time per iteration for the summary. */
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    SummaryReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Color : OO_None) {}

    void ReportRuns(const std::vector<Run>& reports) override
    {
        for (const Run& run : reports) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred && run.time_unit == benchmark::kMillisecond)
                fTimes[run.run_name.function_name].push_back(run.GetAdjustedRealTime());
        }
        ConsoleReporter::ReportRuns(reports);
    }

    /* Median time per iteration in ms, or 0 when the benchmark did not run. */
    double Median(const std::string& name) const
    {
        auto it = fTimes.find(name);
        if (it == fTimes.end() || it->second.empty())
            return 0;
        std::vector<double> t = it->second;
        std::sort(t.begin(), t.end());
        return t[t.size() / 2];
    }

    void PrintSummary() const
    {
        const double readOnce = Median("BM_ReadImageFileOnce");
        if (readOnce <= 0)
            return;
        printf("\nAgainst one read of the image file (%.2f ms):\n", readOnce);
        if (double open = Median("BM_OpenAnalyzeInitialize"); open > 0)
            printf("  open, analyse, full scan: %.2f ms = %.3f of the read (target below 0.1)\n", open,
                   open / readOnce);
        if (double mem = Median("BM_OpenAnalyzeInitializeFromMemory"); mem > 0)
            printf("  the same from memory:     %.2f ms = %.3f of the read\n", mem, mem / readOnce);
        if (double forks = Median("BM_ReadEveryFork"); forks > 0 && gForkBytesPerPass > 0) {
            const double imageSpeed = (double) kVolumeBlocks * 512 / readOnce;
            const double forkSpeed = (double) gForkBytesPerPass / forks;
            printf("  reading every fork: %.0f MB/s = %.2f of the read's speed (target at least 0.5)\n",
                   forkSpeed / 1000.0, forkSpeed / imageSpeed);
        }
        if (double write = Median("BM_WriteFilesIntoFreshVolume"); write > 0 && gFilesPerPass > 0)
            printf("  writing %d files into a fresh volume: %.0f files/s\n", gFilesPerPass,
                   gFilesPerPass * 1000.0 / write);
    }

private:
    std::map<std::string, std::vector<double>> fTimes;
};

}  // namespace

int main(int argc, char** argv)
{
    Global::AppInit();
    // The summary needs the console output; another format asked for is left as it is.
    bool otherFormat = false;
    for (int i = 1; i < argc; i++)
        otherFormat = otherFormat || strncmp(argv[i], "--benchmark_format", 18) == 0;
    benchmark::Initialize(&argc, argv);
    MakeBenchVolume();
    // The child starts from a small heap: fork before the benchmarks fill it.
    ReportListingMemory();
    if (otherFormat) {
        benchmark::RunSpecifiedBenchmarks();
    } else {
        SummaryReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        reporter.PrintSummary();
    }
    benchmark::Shutdown();
    std::filesystem::remove_all(gDir);
    Global::AppCleanup();
    return 0;
}
