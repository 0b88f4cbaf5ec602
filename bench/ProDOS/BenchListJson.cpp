/*
 * bench_prodos_listjson: `korvane ls --json` of ProDOS volumes of 1,000, 4,000 and 16,000 files in
 * 32 folders, timed as whole processes (start-up, open, scan, JSON, exit) with the output thrown
 * away. The volumes are made by the library's own writer, each file one block of data. The
 * entries/s column should stay level as the volume grows. KORVANE_BENCH_KEEP=1 keeps the images
 * for profiling (instructions: valgrind --tool=callgrind korvane ls --json IMAGE) and for
 * compare-listings.sh, which checks that two builds list them, and every fixture, byte for byte alike.
 */
#include "BenchVolumes.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

extern char** environ;

using namespace DiskImgLib;

namespace {

constexpr long kVolumeBlocks = 65535;
constexpr int kFolders = 32;

std::string gDir;

const std::string& VolumeWith(int files)
{
    static std::map<int, std::string> paths;
    std::string& path = paths[files];
    if (path.empty()) {
        path = gDir + "/files" + std::to_string(files) + ".po";
        benchcommon::BuildImageFile(path, kVolumeBlocks, DiskImg::kFormatProDOS, "LISTING", [&](DiskFS* pFS) {
            for (int d = 0; d < kFolders; d++)
                benchcommon::CreateFolder(pFS, "DIR" + std::to_string(d), 1700000000);
            for (int i = 0; i < files; i++) {
                const std::string name = "DIR" + std::to_string(i % kFolders) + ":F" + std::to_string(i);
                benchcommon::WriteOneFile(pFS, name, (uint32_t) i, 1700000000 + i * 60,
                                          benchcommon::FileBytes(100, i, 0));
            }
        });
    }
    return path;
}

/* Runs korvane ls --json IMAGE with standard output to /dev/null; its exit status. */
int RunListing(const std::string& image)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const char* argv[] = { KORVANE_BIN, "ls", "--json", image.c_str(), nullptr };
    pid_t pid;
    int status = -1;
    if (posix_spawn(&pid, KORVANE_BIN, &actions, nullptr, const_cast<char**>(argv), environ) == 0)
        waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&actions);
    return status;
}

void ListJson(benchmark::State& state)
{
    const int files = (int) state.range(0);
    const std::string& image = VolumeWith(files);
    for (auto _ : state) {
        if (RunListing(image) != 0) {
            state.SkipWithError("korvane ls --json failed");
            break;
        }
    }
    // Entries listed per second of whole-process time: flat cost per entry keeps it level.
    state.counters["entries/s"] =
        benchmark::Counter(files + kFolders, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(ListJson)->Arg(1000)->Arg(4000)->Arg(16000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    Global::AppInit();
    gDir = benchcommon::MakeRunDir("korvane-bench-listjson-");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (getenv("KORVANE_BENCH_KEEP") == nullptr)
        std::filesystem::remove_all(gDir);
    else
        printf("images kept in %s\n", gDir.c_str());
    Global::AppCleanup();
    return 0;
}
