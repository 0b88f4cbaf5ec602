/*
 * Whole-program extraction benchmark: builds a 32 MB ProDOS volume holding 2,100 files in 21
 * folders (a few with resource forks), then times `korvane extract` of all of it into a fresh host
 * folder, several runs, and prints each run and the median wall time.
 *
 *   bench_extract [RUNS [KEEP_DIR [PROGRAM]]]
 * RUNS defaults to 7; with KEEP_DIR the image is left there (for tracing the program by hand)
 * instead of in a temporary folder; PROGRAM times another korvane build on the same image.
 */
#include "BenchDocuments.h"
#include "BenchPrograms.h"
#include "KVNDocument.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kFolders = 21;
constexpr int kFilesPerFolder = 100;
constexpr uint32_t kVolumeBlocks = 65535;

/* File sizes from 1 to 28 KB, mean about 14 KB, so that the files fill most of the volume. */
size_t SizeOf(int n)
{
    return 1024 + (size_t) ((n * 7919) % 27) * 1024 + (size_t) (n % 500);
}

void Fail(const std::string& what)
{
    fprintf(stderr, "bench_extract: %s\n", what.c_str());
    exit(1);
}

void BuildImage(const std::string& image)
{
    if (!benchcommon::NewProDOSVolume(image, kVolumeBlocks))
        Fail("cannot create " + image);
    std::optional<KVNError> error;
    auto doc = std::make_shared<KVNDocument>();
    if (!doc->readFromURL(image, "", &error))
        Fail("cannot open " + image);
    FileAttributes attrs;
    attrs.fileTypes = 0x06;
    attrs.auxTypes = 0x2000;
    attrs.filePermissions = 0xC3;
    attrs.fileCreationDate = attrs.fileModificationDate = 1600000000;
    for (int d = 0; d < kFolders; d++) {
        const std::string folder = "DIR" + std::to_string(d);
        if (!doc->createDirectoryAtPath(folder, &attrs))
            Fail("cannot create " + folder);
        for (int f = 0; f < kFilesPerFolder; f++) {
            const int n = d * kFilesPerFolder + f;
            std::vector<uint8_t> data(SizeOf(n));
            uint32_t x = (uint32_t) n * 2654435761u + 1;
            for (uint8_t& b : data) {
                x = x * 1103515245u + 12345u;
                b = (uint8_t) (x >> 16);
            }
            const std::string path = folder + "/FILE" + std::to_string(f);
            bool ok;
            if (f % 25 == 0) {
                const std::vector<uint8_t> rsrc(600, (uint8_t) n);
                ok = doc->createFileAtPath(path, data, &attrs, true, &rsrc);
            } else {
                ok = doc->createFileAtPath(path, data, &attrs, false);
            }
            if (!ok)
                Fail("cannot write " + path);
        }
    }
    doc->flush();
}

double RunExtract(const std::string& program, const std::string& image, const std::string& out)
{
    const auto start = std::chrono::steady_clock::now();
    const int status = benchcommon::Wait(benchcommon::Spawn({ program, "extract", image, "-C", out }));
    const auto end = std::chrono::steady_clock::now();
    if (status != 0)
        Fail("korvane extract failed");
    return std::chrono::duration<double, std::milli>(end - start).count();
}

}  // namespace

int main(int argc, char** argv)
{
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 7;
    const bool keep = argc > 2;
    const std::string program = argc > 3 ? argv[3] : KORVANE_BIN;
    std::string dir;
    if (keep) {
        dir = argv[2];
        std::filesystem::create_directories(dir);
    } else {
        char tmpl[] = "/tmp/korvane-bench-extract-XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            Fail("cannot make a temporary folder");
        dir = tmpl;
    }
    const std::string image = dir + "/extract.po";
    BuildImage(image);
    sync();

    std::vector<double> times;
    for (int i = 0; i < runs; i++) {
        const std::string out = dir + "/out" + std::to_string(i);
        times.push_back(RunExtract(program, image, out));
        std::filesystem::remove_all(out);
        // The removal leaves the host file system work to do later; flushed here, it does not
        // weigh on the next run.
        sync();
        printf("run %d: %.1f ms\n", i + 1, times.back());
    }
    std::sort(times.begin(), times.end());
    printf("korvane extract, %d files in %d folders, 32 MB volume: median %.1f ms, best %.1f ms (%d runs)\n",
           kFolders * kFilesPerFolder, kFolders, times[times.size() / 2], times.front(), runs);
    if (!keep)
        std::filesystem::remove_all(dir);
    return 0;
}
