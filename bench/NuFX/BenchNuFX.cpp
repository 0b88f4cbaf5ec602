/*
 * BenchNuFX.cpp: LZW/2 compression and expansion of an 800 KB disk, against memcpy and zlib's
 * deflate and inflate of the same bytes. The disk is the shared fixt800.po when present, else a
 * generated ProDOS-like mix of text, zeros and random blocks. Rates are in MB/s (10^6 bytes)
 * of uncompressed data, shown as the "MB" rate counter.
 */
#include "NufxCodecs.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
constexpr size_t kDiskSize = 819200;

Bytes GeneratedDisk()
{
    Bytes disk(kDiskSize, 0);
    std::mt19937 rng(800);
    static const char kText[] = "10 PRINT \"APPLE II\"\r20 GOTO 10\rTHE QUICK BROWN FOX\r";
    for (size_t block = 0; block < kDiskSize / 512; block++) {
        uint8_t* p = disk.data() + block * 512;
        switch (rng() % 4) {
        case 0:
            for (size_t i = 0; i < 512; i++)
                p[i] = static_cast<uint8_t>(kText[(i + rng() % 3) % (sizeof(kText) - 1)]);
            break;
        case 1:
            for (size_t i = 0; i < 512; i++)
                p[i] = static_cast<uint8_t>(rng());
            break;
        default:
            break;  // free blocks
        }
    }
    return disk;
}

const Bytes& Disk()
{
    static const Bytes disk = [] {
        Bytes data(kDiskSize);
        FILE* fp = fopen(KORVANE_FIXTURES_DIR "/nufx/fixt800.po", "rb");
        if (fp != nullptr) {
            size_t got = fread(data.data(), 1, data.size(), fp);
            fclose(fp);
            if (got == data.size())
                return data;
        }
        return GeneratedDisk();
    }();
    return disk;
}

void Report(benchmark::State& state, size_t packedSize)
{
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kDiskSize);
    state.counters["MB"] = benchmark::Counter(static_cast<double>(kDiskSize) / 1e6,
        benchmark::Counter::kIsIterationInvariantRate);
    if (packedSize > 0)
        state.counters["ratio%"] = 100.0 * static_cast<double>(packedSize) / kDiskSize;
}

void BM_Memcpy(benchmark::State& state)
{
    const Bytes& disk = Disk();
    Bytes out(disk.size());
    for (auto _ : state) {
        memcpy(out.data(), disk.data(), disk.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    Report(state, 0);
}

void BM_LZW2Compress(benchmark::State& state)
{
    const Bytes& disk = Disk();
    Bytes packed;
    for (auto _ : state) {
        NuFX::CompressLZW2(disk.data(), disk.size(), &packed);
        benchmark::DoNotOptimize(packed.data());
    }
    Report(state, packed.size());
}

void BM_LZW2Expand(benchmark::State& state)
{
    const Bytes& disk = Disk();
    Bytes packed, out(disk.size());
    NuFX::CompressLZW2(disk.data(), disk.size(), &packed);
    for (auto _ : state) {
        if (NuFX::ExpandLZW2(packed.data(), packed.size(), out.data(), out.size()) != kNuErrNone)
            state.SkipWithError("LZW/2 expansion failed");
        benchmark::DoNotOptimize(out.data());
    }
    if (out != disk)
        state.SkipWithError("LZW/2 round trip differs");
    Report(state, packed.size());
}

void BM_ZlibDeflate(benchmark::State& state)
{
    const Bytes& disk = Disk();
    Bytes packed(compressBound(kDiskSize));
    uLongf packedLen = 0;
    for (auto _ : state) {
        packedLen = packed.size();
        compress2(packed.data(), &packedLen, disk.data(), disk.size(), Z_DEFAULT_COMPRESSION);
        benchmark::DoNotOptimize(packed.data());
    }
    Report(state, packedLen);
}

void BM_ZlibInflate(benchmark::State& state)
{
    const Bytes& disk = Disk();
    Bytes packed(compressBound(kDiskSize)), out(disk.size());
    uLongf packedLen = packed.size();
    compress2(packed.data(), &packedLen, disk.data(), disk.size(), Z_DEFAULT_COMPRESSION);
    for (auto _ : state) {
        uLongf outLen = out.size();
        uncompress(out.data(), &outLen, packed.data(), packedLen);
        benchmark::DoNotOptimize(out.data());
    }
    Report(state, packedLen);
}

BENCHMARK(BM_Memcpy);
BENCHMARK(BM_LZW2Compress);
BENCHMARK(BM_LZW2Expand);
BENCHMARK(BM_ZlibDeflate);
BENCHMARK(BM_ZlibInflate);

} // namespace

BENCHMARK_MAIN();
