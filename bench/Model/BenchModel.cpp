/*
 * Model benchmarks on a generated 32 MB ProDOS volume with 4,000 files in 40 folders: exporting
 * every file to a host folder (against cp -r of the same bytes between host folders), adding 4,000
 * host files to a fresh volume, and rebuilding the document's tree.
 */
#include "BenchDocuments.h"
#include "FileOperations.h"
#include "KVNDocument.h"
#include "ModelLog.h"
#include "Notifications.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

using DiskImgLib::DiskImg;

namespace {

// Times exporting, importing and tree building on one generated volume, with cp -r as the
// yardstick for the export. The benchmarks share a Workload that GetWorkload() builds on first
// use: it fills a volume through KVNDocument, flushes it, then exports it to make the matching
// host tree. The export reads the volume, cp reads the host tree, and the import carries the host
// tree into a new volume. main() sets up the main thread, the log sink and the module first, and
// deletes the work folder last.
constexpr int kFolders = 40;
constexpr int kFilesPerFolder = 100;
// Exactly 13 blocks of 512 bytes. With one index block per file, 4,000 files take 56,000 blocks,
// which leaves room for the folders within kVolumeBlocks. Raising this size or the file counts can
// fill the volume.
constexpr size_t kFileSize = 6656;
constexpr uint32_t kVolumeBlocks = 65535;

struct Workload {
    std::string dir;
    std::string image;                 // the 4,000-file volume
    std::string hostTree;              // the same files on the host
    // imagePaths and hostPaths run in step: the same index names the same item on the volume and
    // on the host. Each holds 4,040 entries, every folder directly ahead of its 100 files.
    std::vector<std::string> imagePaths, hostPaths, exportPaths;
    uint64_t totalBytes = 0;
};

// The lambda runs once, on the first call, and later calls return the same object. Benchmarks call
// this before their timing loop so that the build is not measured. A failed step aborts the
// program, as no benchmark could run without the volume.
Workload& GetWorkload()
{
    static Workload w = [] {
        Workload w;
        char tmpl[] = "/tmp/korvane-bench-XXXXXX";
        // mkdtemp() writes the final name into its argument, so the template must be a writable
        // array.
        w.dir = mkdtemp(tmpl);
        w.image = w.dir + "/big.po";
        w.hostTree = w.dir + "/host";
        if (!benchcommon::NewProDOSVolume(w.image, kVolumeBlocks))
            abort();
        auto doc = std::make_shared<KVNDocument>();
        std::optional<KVNError> error;
        if (!doc->readFromURL(w.image, "", &error))
            abort();
        std::vector<uint8_t> data(kFileSize);
        FileAttributes attrs;
        attrs.fileTypes = 0x06;
        attrs.auxTypes = 0x2000;
        attrs.filePermissions = 0xC3;
        attrs.fileCreationDate = attrs.fileModificationDate = 1600000000;
        for (int d = 0; d < kFolders; d++) {
            const std::string folder = "DIR" + std::to_string(d);
            doc->createDirectoryAtPath(folder, &attrs);
            w.imagePaths.push_back(folder);
            w.hostPaths.push_back(w.hostTree + "/" + folder);
            for (int f = 0; f < kFilesPerFolder; f++) {
                // The sum is cut to one byte: i = 40, f = 3, d = 2 gives 285, stored as 29. Files
                // with equal f + d have equal contents.
                for (size_t i = 0; i < data.size(); i++)
                    data[i] = (uint8_t) (i * 7 + f + d);
                const std::string path = folder + "/FILE" + std::to_string(f);
                if (!doc->createFileAtPath(path, data, &attrs, false))
                    abort();
                w.imagePaths.push_back(path);
                w.hostPaths.push_back(w.hostTree + "/" + path);
                w.totalBytes += kFileSize;
            }
        }
        // The benchmarks open the image again by its path, so the files must have reached it by
        // then.
        doc->flush();
        // The host copy of the same files, made by the export itself.
        auto op = std::make_shared<ReadFromArchiveWriteToFinderOperation>(w.imagePaths, doc, w.hostPaths);
        op->setDestinationRoot(w.hostTree);
        // failures() is read straight after start(), here and in the benchmarks, so the code
        // relies on start() returning only once the work is done.
        op->start();
        if (!op->failures().empty())
            abort();
        return w;
    }();
    return w;
}

void BM_ExtractAllFiles(benchmark::State& state)
{
    Workload& w = GetWorkload();
    auto doc = std::make_shared<KVNDocument>();
    std::optional<KVNError> error;
    if (!doc->openForReading(w.image, &error)) {
        state.SkipWithError("cannot open the volume");
        return;
    }
    int run = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // A new folder for each run, so an export never meets files left by an earlier one. The
        // destination list is built while the clock is stopped.
        const std::string out = w.dir + "/export" + std::to_string(run++);
        std::vector<std::string> dest;
        dest.reserve(w.imagePaths.size());
        for (const std::string& p : w.imagePaths)
            dest.push_back(out + "/" + p);
        state.ResumeTiming();
        auto op = std::make_shared<ReadFromArchiveWriteToFinderOperation>(w.imagePaths, doc, dest);
        op->setDestinationRoot(out);
        op->start();
        state.PauseTiming();
        if (!op->failures().empty())
            state.SkipWithError("export failed");
        std::filesystem::remove_all(out);
        state.ResumeTiming();
    }
    state.SetBytesProcessed((int64_t) state.iterations() * (int64_t) w.totalBytes);
    // Counts the 4,000 files only, though the operation is also given the 40 folder paths.
    state.SetItemsProcessed((int64_t) state.iterations() * kFolders * kFilesPerFolder);
}

void BM_CopyHostTreeWithCp(benchmark::State& state)
{
    Workload& w = GetWorkload();
    int run = 0;
    for (auto _ : state) {
        // The target must not exist yet: cp -r would then put the tree inside it, as a subfolder,
        // instead of copying to that name.
        const std::string out = w.dir + "/cp" + std::to_string(run++);
        const std::string cmd = "cp -r '" + w.hostTree + "' '" + out + "'";
        if (system(cmd.c_str()) != 0)
            state.SkipWithError("cp -r failed");
        state.PauseTiming();
        std::filesystem::remove_all(out);
        state.ResumeTiming();
    }
    state.SetBytesProcessed((int64_t) state.iterations() * (int64_t) w.totalBytes);
    state.SetItemsProcessed((int64_t) state.iterations() * kFolders * kFilesPerFolder);
}

void BM_AddHostFiles(benchmark::State& state)
{
    Workload& w = GetWorkload();
    const std::string image = w.dir + "/fresh.po";
    for (auto _ : state) {
        state.PauseTiming();
        if (!benchcommon::NewProDOSVolume(image, kVolumeBlocks)) {
            state.SkipWithError("cannot create the volume");
            break;
        }
        auto doc = std::make_shared<KVNDocument>();
        std::optional<KVNError> error;
        doc->readFromURL(image, "", &error);
        state.ResumeTiming();
        // Sources come first and destinations last, so the two lists stand in the opposite order
        // to the export's.
        auto op = std::make_shared<ReadFromFinderWriteToArchiveOperation>(w.hostPaths, w.imagePaths, doc);
        op->start();
        // Kept inside the timed part so that the cost of writing out pending changes counts
        // towards the import.
        doc->flush();
        state.PauseTiming();
        if (!op->failures().empty())
            state.SkipWithError("import failed");
        doc.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed((int64_t) state.iterations() * kFolders * kFilesPerFolder);
    state.SetBytesProcessed((int64_t) state.iterations() * (int64_t) w.totalBytes);
}

void BM_RebuildTree(benchmark::State& state)
{
    Workload& w = GetWorkload();
    auto doc = std::make_shared<KVNDocument>();
    std::optional<KVNError> error;
    if (!doc->readFromURL(w.image, "", &error)) {
        state.SkipWithError("cannot open the volume");
        return;
    }
    for (auto _ : state) {
        doc->rebuildTree();
        benchmark::DoNotOptimize(doc->arrayOfRootObjects().size());
    }
    // Folders are nodes of the tree too, so this is 40 * 101 = 4,040 items, not 4,000.
    state.SetItemsProcessed((int64_t) state.iterations() * (kFolders * (kFilesPerFolder + 1)));
}

BENCHMARK(BM_ExtractAllFiles)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
// cp works in a child process, whose CPU time the default clock would miss; wall time also keeps
// this figure comparable with the export's.
BENCHMARK(BM_CopyHostTreeWithCp)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_AddHostFiles)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_RebuildTree)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    MainThread::SetMainThread();
    // Discards log messages, which would otherwise mix with the timing and the results table.
    SetLogSink([](const std::string&) {});
    InitOstrelModule();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // If the chosen filter ran no benchmark, this call builds the workload itself before it is
    // deleted.
    const std::string dir = GetWorkload().dir;
    std::filesystem::remove_all(dir);
    ShutdownOstrelModule();
    return 0;
}
