// bench_hfs: creating 3,000 files in a fresh 20 MB HFS volume held in memory, listing the whole
// catalog of that volume folder by folder and in one walk, and, for scale, a plain read of the same
// 20 MB buffer.

#include "hfs.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t kBlocks = 40960;  // 20 MB
constexpr int kFiles = 3000;
constexpr int kFolders = 10;

struct Medium {
    std::vector<uint8_t> data = std::vector<uint8_t>(kBlocks * 512, 0);
    long reads = 0;  // blocks read through the callback
    static long Callback(void* cookie, int op, unsigned long block, void* buf) {
        Medium* m = static_cast<Medium*>(cookie);
        if (op == HFS_CB_VOLSIZE) return long(kBlocks);
        if (block >= kBlocks) return -1;
        if (op == HFS_CB_READ) {
            memcpy(buf, m->data.data() + block * 512, 512);
            ++m->reads;
        }
        if (op == HFS_CB_WRITE) memcpy(m->data.data() + block * 512, buf, 512);
        return op == HFS_CB_SEEK ? long(block) : 0;
    }
};

std::string FolderPath(int d) { return "Bench:Folder " + std::to_string(d); }
std::string FilePath(int i) { return FolderPath(i % kFolders) + ":File number " + std::to_string(i); }

// Creates the folders and files; with flushEach the volume is flushed after every file, as the
// disk-image library does after each change.
bool Populate(hfsvolume* vol, bool flushEach) {
    for (int d = 0; d < kFolders; ++d)
        if (hfs_mkdir(vol, FolderPath(d).c_str()) != 0) return false;
    for (int i = 0; i < kFiles; ++i) {
        hfsfilehandle* f = hfs_create(vol, FilePath(i).c_str(), "TEXT", "ttxt");
        if (!f || hfs_write(f, "hello", 5) != 5 || hfs_close(f) != 0) return false;
        if (flushEach && hfs_flush(vol) != 0) return false;
    }
    return true;
}

void BM_Create3000Files(benchmark::State& state) {
    const bool flushEach = state.range(0) != 0;
    for (auto _ : state) {
        state.PauseTiming();
        Medium m;
        if (hfs_callback_format(Medium::Callback, &m, 0, "Bench") != 0) state.SkipWithError(hfs_error);
        state.ResumeTiming();
        hfsvolume* vol = hfs_callback_open(Medium::Callback, &m, HFS_MODE_RDWR);
        if (!vol || !Populate(vol, flushEach)) {
            state.SkipWithError(hfs_error ? hfs_error : "create failed");
            break;
        }
        hfs_callback_close(vol);
    }
    state.SetItemsProcessed(state.iterations() * kFiles);
    state.SetLabel(flushEach ? "files/s, flush after each" : "files/s, one flush at the end");
}
BENCHMARK(BM_Create3000Files)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

const Medium& Populated() {
    static Medium m = [] {
        Medium p;
        hfs_callback_format(Medium::Callback, &p, 0, "Bench");
        hfsvolume* vol = hfs_callback_open(Medium::Callback, &p, HFS_MODE_RDWR);
        Populate(vol, false);
        hfs_callback_close(vol);
        return p;
    }();
    return m;
}

size_t ListDir(hfsvolume* vol, const std::string& path) {
    size_t n = 0;
    hfsdirhandle* d = hfs_opendir(vol, path.c_str());
    if (!d) return 0;
    std::vector<std::string> sub;
    hfsdirent ent;
    while (hfs_readdir(d, &ent) == 0) {
        ++n;
        if (ent.flags & HFS_ISDIR) sub.push_back(path + ent.name + ":");
    }
    hfs_closedir(d);
    for (const std::string& s : sub) n += ListDir(vol, s);
    return n;
}

// Reads the whole medium block by block through the callback, without the library.
uint64_t PlainRead(Medium& m) {
    uint8_t buf[512];
    uint64_t sum = 0;
    for (unsigned long b = 0; b < kBlocks; ++b) {
        Medium::Callback(&m, HFS_CB_READ, b, buf);
        sum += buf[b % 512];
    }
    return sum;
}

// Seconds for the best of a few plain reads.
double PlainReadSeconds(Medium& m) {
    double best = 1e9;
    for (int i = 0; i < 20; ++i) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(PlainRead(m));
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

// Mounts the populated volume and lists every folder recursively. "vs_plain_read" is the best listing
// over the best plain read of the medium in the same run; "blocks_read" the blocks the library
// fetched through the callback for one listing (its cache reads 7 blocks ahead on every miss).
void BM_ListCatalog(benchmark::State& state) {
    Medium m = Populated();
    const double plainSeconds = PlainReadSeconds(m);
    size_t entries = 0;
    double best = 1e9;
    long reads = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        m.reads = 0;
        hfsvolume* vol = hfs_callback_open(Medium::Callback, &m, HFS_MODE_RDONLY);
        entries = ListDir(vol, "Bench:");
        hfs_callback_close(vol);
        reads = m.reads;
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    if (entries != size_t(kFiles + kFolders)) state.SkipWithError("listing incomplete");
    state.SetItemsProcessed(state.iterations() * int64_t(entries));
    state.counters["vs_plain_read"] = best / plainSeconds;
    state.counters["blocks_read"] = double(reads);
    state.SetLabel("entries/s, mount and full listing");
}
BENCHMARK(BM_ListCatalog)->Unit(benchmark::kMillisecond);

// Mounts the populated volume and walks its catalog once, leaf by leaf: the same entries as
// BM_ListCatalog (and the volume's own record), without a search from the root for each folder.
void BM_WalkCatalog(benchmark::State& state) {
    Medium m = Populated();
    size_t entries = 0;
    long reads = 0;
    for (auto _ : state) {
        m.reads = 0;
        entries = 0;
        hfsvolume* vol = hfs_callback_open(Medium::Callback, &m, HFS_MODE_RDONLY);
        if (hfs_walkcatalog(vol, [](void* n, const hfsdirent*) { return ++*static_cast<size_t*>(n), 0; }, &entries) != 0)
            state.SkipWithError(hfs_error);
        hfs_callback_close(vol);
        reads = m.reads;
    }
    if (entries != size_t(kFiles + kFolders + 1)) state.SkipWithError("walk incomplete");
    state.SetItemsProcessed(state.iterations() * int64_t(entries));
    state.counters["blocks_read"] = double(reads);
    state.SetLabel("entries/s, mount and one catalog walk");
}
BENCHMARK(BM_WalkCatalog)->Unit(benchmark::kMillisecond);

// The same 20 MB read block by block through the callback, without the library.
void BM_PlainRead20MB(benchmark::State& state) {
    Medium m = Populated();
    for (auto _ : state) benchmark::DoNotOptimize(PlainRead(m));
    state.SetBytesProcessed(state.iterations() * int64_t(kBlocks * 512));
}
BENCHMARK(BM_PlainRead20MB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
