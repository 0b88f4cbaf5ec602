/*
 * bench_hfs_listing: whole-process `korvane ls` and `korvane ls --json` of HFS volumes made by the
 * library's own writer, run in turns, with the median and best wall time of each, the peak resident
 * memory of the process and what it read from the image file (bytes through read calls, and the
 * number of those calls).
 *
 *   bench_hfs_listing [RUNS [KEEP_DIR [PROGRAM...]]]
 *
 * Volumes: 3,000 files in 10 folders on 20 MB; 16,000 files in 200 folders on 64 MB; and 500 files
 * in 5 folders on a 2 GB volume in a sparse file (nothing but the catalog is written). RUNS defaults
 * to 21. With KEEP_DIR the images are made there once and kept (for tracing by hand, or for timing
 * several builds on the same images); each PROGRAM (default: the korvane built with this benchmark)
 * is timed on the same images, in turns with the others, so that a change in the machine's load falls
 * on all of them.
 */
#include "BenchPrograms.h"
#include "BenchVolumes.h"

#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace DiskImgLib;

namespace {

struct Volume {
    const char* name;
    long blocks;
    int folders;
    int files;
    size_t fileBytes;   // each file's data length
};

constexpr Volume kVolumes[] = {
    { "hfs3000-20m.hfs", 40960, 10, 3000, 700 },
    { "hfs16000-64m.hfs", 131072, 200, 16000, 300 },
    { "hfs500-2g.hfs", 4194304, 5, 500, 2000 },
};

void Fail(const std::string& what)
{
    fprintf(stderr, "bench_hfs_listing: %s\n", what.c_str());
    exit(1);
}

/* Folders "Folder N", files "Folder N:File number M" spread over them in turn, one write each. */
void BuildImage(const std::string& path, const Volume& v)
{
    benchcommon::BuildImageFile(path, v.blocks, DiskImg::kFormatMacHFS, "Bench", [&](DiskFS* pFS) {
        for (int d = 0; d < v.folders; d++)
            benchcommon::CreateFolder(pFS, "Folder " + std::to_string(d), 1700000000);
        for (int i = 0; i < v.files; i++) {
            const std::string name = "Folder " + std::to_string(i % v.folders) + ":File number " + std::to_string(i);
            benchcommon::WriteOneFile(pFS, name, (uint32_t) i, 1700000000 + i * 60,
                                      benchcommon::FileBytes(v.fileBytes + (size_t) (i % 13) * 17, i, 0));
        }
    });
}

struct Run {
    double seconds = 0;
    long maxRssKB = 0;
    long long readBytes = 0;   // bytes through read calls (rchar)
    long long readCalls = 0;   // read calls (syscr)
};

/* One field ("rchar: N") of the process's I/O counts. */
long long IoField(const std::string& io, const char* field)
{
    const size_t at = io.find(field);
    return at == std::string::npos ? -1 : atoll(io.c_str() + at + strlen(field) + 1);
}

/* Runs PROGRAM ls [--json] IMAGE once, its output thrown away. */
Run RunOnce(const std::string& program, bool json, const std::string& image)
{
    std::vector<std::string> args = { program, "ls" };
    if (json)
        args.push_back("--json");
    args.push_back(image);
    Run r;
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = benchcommon::Spawn(args);
    if (pid < 0)
        Fail("cannot start " + program);
    // Waited for without reaping first, so that its I/O counts can still be read.
    siginfo_t info;
    if (waitid(P_PID, (id_t) pid, &info, WEXITED | WNOWAIT) != 0)
        Fail("waitid failed");
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::ifstream in("/proc/" + std::to_string(pid) + "/io");
    const std::string io((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    r.readBytes = IoField(io, "rchar");
    r.readCalls = IoField(io, "syscr");
    int status = 0;
    struct rusage usage = {};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        Fail(program + " ls failed on " + image);
    r.maxRssKB = usage.ru_maxrss;
    return r;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    Global::AppInit();
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 21;
    const bool keep = argc > 2;
    const std::string dir = keep ? std::string(argv[2]) : benchcommon::MakeRunDir("korvane-bench-hfslist-");
    std::filesystem::create_directories(dir);
    std::vector<std::string> programs;
    for (int i = 3; i < argc; i++)
        programs.push_back(argv[i]);
    if (programs.empty())
        programs.push_back(KORVANE_BIN);

    for (const Volume& v : kVolumes) {
        const std::string image = dir + "/" + v.name;
        if (!std::filesystem::exists(image)) {
            printf("making %s (%d files in %d folders)...\n", v.name, v.files, v.folders);
            fflush(stdout);
            // Made in a child process: a program started from this one counts this one's memory
            // in its own peak until it execs, so this one stays small.
            const pid_t maker = fork();
            if (maker == 0) {
                BuildImage(image, v);
                _exit(0);
            }
            int status = 0;
            if (maker < 0 || waitpid(maker, &status, 0) != maker || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
                Fail("cannot make " + image);
        }
        for (bool json : { false, true }) {
            std::vector<std::vector<Run>> results(programs.size());
            for (int i = 0; i < runs; i++)
                for (size_t p = 0; p < programs.size(); p++)
                    results[p].push_back(RunOnce(programs[p], json, image));
            for (size_t p = 0; p < programs.size(); p++) {
                std::vector<double> secs;
                long rss = 0;
                for (const Run& r : results[p]) {
                    secs.push_back(r.seconds);
                    rss = std::max(rss, r.maxRssKB);
                }
                const Run& last = results[p].back();
                printf("%-18s %-9s median %7.2f ms  best %7.2f ms  peak RSS %6ld KB  read %9lld bytes in %5lld calls"
                       "  [%s]\n",
                       v.name, json ? "ls --json" : "ls", Median(secs) * 1e3,
                       *std::min_element(secs.begin(), secs.end()) * 1e3, rss, last.readBytes, last.readCalls,
                       programs[p].c_str());
            }
            fflush(stdout);
        }
    }
    if (!keep)
        std::filesystem::remove_all(dir);
    Global::AppCleanup();
    return 0;
}
