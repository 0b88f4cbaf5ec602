/*
 * BenchNuFX.cpp: LZW/2 compression and expansion of an 800 KB disk, and gzip and ZIP open of a
 * 32 MB image, each beside memcpy and zlib's own deflate and inflate of the same bytes in the
 * same run.
 *
 * The 800 KB disk is the shared fixt800.po (a ProDOS disk with files) when present, else a
 * generated ProDOS-like mix of text, zeros and random blocks. The 32 MB image is that disk
 * repeated, written as .po.gz and .zip by the library's own writers; the zlib reference for
 * each open inflates the very stream in that file from memory into the same 32 MB. Every codec
 * expands into a buffer allocated once outside the timing and is checked against the original
 * bytes; LZW/2 is also timed on the same disk's stream as another archiver wrote it. Rates are
 * MB/s (10^6 bytes) of uncompressed data, the "MB" counter; a summary of the ratios follows the
 * table.
 */
#include "DiskImg.h"
#include "NufxCodecs.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

using namespace DiskImgLib;

namespace {

using Bytes = std::vector<uint8_t>;
constexpr size_t kDiskSize = 819200;
constexpr size_t kBigSize = 32u * 1024 * 1024;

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

bool gDiskIsFixture = false;

const Bytes& Disk()
{
    static const Bytes disk = [] {
        Bytes data(kDiskSize);
        FILE* fp = fopen(KORVANE_FIXTURES_DIR "/nufx/fixt800.po", "rb");
        if (fp != nullptr) {
            size_t got = fread(data.data(), 1, data.size(), fp);
            fclose(fp);
            if (got == data.size()) {
                gDiskIsFixture = true;
                return data;
            }
        }
        return GeneratedDisk();
    }();
    return disk;
}

const Bytes& BigImage()
{
    static const Bytes image = [] {
        Bytes data(kBigSize);
        for (size_t off = 0; off < kBigSize; off += kDiskSize)
            memcpy(data.data() + off, Disk().data(), std::min(kDiskSize, kBigSize - off));
        return data;
    }();
    return image;
}

const Bytes& Data(size_t size) { return size == kDiskSize ? Disk() : BigImage(); }

Bytes ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/* The big image written by the library as .po.gz or .zip, made once and removed at exit. */
std::string gPaths[2];

const std::string& CompressedPath(DiskImg::OuterFormat outer)
{
    const bool gzip = outer == DiskImg::kOuterFormatGzip;
    std::string& path = gPaths[gzip ? 0 : 1];
    if (path.empty()) {
        path = (std::filesystem::temp_directory_path() /
                   ("korvane-bench-nufx-" + std::to_string(getpid()) + (gzip ? ".po.gz" : ".zip")))
                   .string();
        DiskImg img;
        const Bytes& data = BigImage();
        if (img.CreateImage(path.c_str(), nullptr, outer, DiskImg::kFileFormatUnadorned,
                DiskImg::kPhysicalFormatSectors, nullptr, DiskImg::kSectorOrderProDOS,
                DiskImg::kFormatGenericProDOSOrd, static_cast<long>(kBigSize / 512),
                true) != kDIErrNone ||
            img.WriteBlocks(0, static_cast<int>(kBigSize / 512), data.data()) != kDIErrNone ||
            img.CloseImage() != kDIErrNone) {
            fprintf(stderr, "cannot write %s\n", path.c_str());
        }
    }
    return path;
}

void RemoveCompressed()
{
    for (const std::string& path : gPaths) {
        if (!path.empty())
            std::filesystem::remove(path);
    }
}

/* The deflate stream inside each file, for zlib to inflate from memory. Both opens check a
 * CRC-32 of the result: zlib's gzip reader does it itself, the ZIP member's is computed after. */
struct Stream {
    Bytes bytes;        // what zlib is given
    int windowBits;     // 16 + 15: gzip wrapper; -15: raw deflate
    uint32_t crc = 0;   // ZIP: the member's CRC-32 from its local header
};

const Stream& FileStream(DiskImg::OuterFormat outer)
{
    static Stream streams[2];
    const bool gzip = outer == DiskImg::kOuterFormatGzip;
    Stream& s = streams[gzip ? 0 : 1];
    if (s.bytes.empty()) {
        Bytes file = ReadFile(CompressedPath(outer));
        if (gzip) {
            s = {file, 16 + MAX_WBITS};
        } else if (file.size() >= 30) {
            // One member: its local header at 0, the data after the name and extra field.
            auto get16 = [&](size_t at) {
                return static_cast<size_t>(file[at] | (file[at + 1] << 8));
            };
            const size_t compSize = get16(18) | (get16(20) << 16);
            const size_t start = 30 + get16(26) + get16(28);
            if (start + compSize <= file.size())
                s = {Bytes(file.begin() + start, file.begin() + start + compSize), -MAX_WBITS,
                    static_cast<uint32_t>(get16(14) | (get16(16) << 16))};
        }
    }
    return s;
}

bool Inflate(const Stream& s, Bytes* pOut)
{
    z_stream z{};
    if (inflateInit2(&z, s.windowBits) != Z_OK)
        return false;
    z.next_in = const_cast<Bytef*>(s.bytes.data());
    z.avail_in = static_cast<uInt>(s.bytes.size());
    z.next_out = pOut->data();
    z.avail_out = static_cast<uInt>(pOut->size());
    const int zerr = inflate(&z, Z_FINISH);
    bool ok = zerr == Z_STREAM_END && z.total_out == pOut->size();
    inflateEnd(&z);
    if (ok && s.windowBits < 0)
        ok = crc32(0, pOut->data(), static_cast<uInt>(pOut->size())) == s.crc;
    return ok;
}

void Report(benchmark::State& state, size_t size, size_t packedSize)
{
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
    state.counters["MB"] = benchmark::Counter(static_cast<double>(size) / 1e6,
        benchmark::Counter::kIsIterationInvariantRate);
    if (packedSize > 0)
        state.counters["ratio%"] =
            100.0 * static_cast<double>(packedSize) / static_cast<double>(size);
}

void Memcpy(benchmark::State& state, size_t size)
{
    const Bytes& data = Data(size);
    Bytes out(size);
    for (auto _ : state) {
        memcpy(out.data(), data.data(), size);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    Report(state, size, 0);
}

void ZlibDeflate(benchmark::State& state, size_t size)
{
    const Bytes& data = Data(size);
    Bytes packed(compressBound(size));
    uLongf packedLen = 0;
    for (auto _ : state) {
        packedLen = packed.size();
        if (compress2(packed.data(), &packedLen, data.data(), size, Z_DEFAULT_COMPRESSION) != Z_OK)
            state.SkipWithError("deflate failed");
        benchmark::DoNotOptimize(packed.data());
    }
    Report(state, size, packedLen);
}

/* zlib's stream of the same bytes, made once per size (the benchmark body runs several times). */
const Bytes& ZlibPacked(size_t size)
{
    static std::map<size_t, Bytes> packed;
    Bytes& p = packed[size];
    if (p.empty()) {
        const Bytes& data = Data(size);
        p.resize(compressBound(size));
        uLongf len = p.size();
        compress2(p.data(), &len, data.data(), size, Z_DEFAULT_COMPRESSION);
        p.resize(len);
    }
    return p;
}

void ZlibInflate(benchmark::State& state, size_t size)
{
    const Bytes& data = Data(size);
    const Bytes& packed = ZlibPacked(size);
    Bytes out(size);
    for (auto _ : state) {
        uLongf outLen = out.size();
        if (uncompress(out.data(), &outLen, packed.data(), packed.size()) != Z_OK || outLen != size)
            state.SkipWithError("inflate failed");
        benchmark::DoNotOptimize(out.data());
    }
    if (out != data)
        state.SkipWithError("inflate round trip differs");
    Report(state, size, packed.size());
}

void LZW2Compress(benchmark::State& state)
{
    const Bytes& disk = Disk();
    Bytes packed;
    for (auto _ : state) {
        NuFX::CompressLZW2(disk.data(), disk.size(), &packed);
        benchmark::DoNotOptimize(packed.data());
    }
    Report(state, kDiskSize, packed.size());
}

void LZW2Expand(benchmark::State& state)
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
    Report(state, kDiskSize, packed.size());
}

/* The LZW/2 disk thread of fixt800_lzw2.sdk, the same disk written by another archiver (its
 * choice of chunks to store and of table clears may differ from ours); empty when absent. */
const Bytes& OtherArchiverStream()
{
    static const Bytes stream = [] {
        Bytes bytes;
        const char* path = KORVANE_FIXTURES_DIR "/nufx/fixt800_lzw2.sdk";
        NuArchive* pArchive = nullptr;
        NuRecordIdx recordIdx;
        const NuRecord* pRecord;
        if (NuOpenRO(path, &pArchive) != kNuErrNone)
            return bytes;
        if (NuGetRecordIdxByPosition(pArchive, 0, &recordIdx) == kNuErrNone &&
            NuGetRecord(pArchive, recordIdx, &pRecord) == kNuErrNone) {
            for (uint32_t i = 0; i < NuRecordGetNumThreads(pRecord); i++) {
                const NuThread* pThread = NuGetThread(pRecord, i);
                if (NuGetThreadID(pThread) == kNuThreadIDDiskImage &&
                    pThread->thThreadFormat == kNuThreadFormatLZW2) {
                    Bytes file = ReadFile(path);
                    const size_t at = static_cast<size_t>(pThread->fileOffset);
                    const size_t len = pThread->thCompThreadEOF;
                    if (at + len <= file.size())
                        bytes.assign(file.begin() + at, file.begin() + at + len);
                    break;
                }
            }
        }
        NuClose(pArchive);
        return bytes;
    }();
    return stream;
}

void LZW2ExpandOther(benchmark::State& state)
{
    const Bytes& disk = Disk();
    const Bytes& packed = OtherArchiverStream();
    if (packed.empty() || !gDiskIsFixture) {
        state.SkipWithError("fixt800_lzw2.sdk or fixt800.po not found");
        return;
    }
    Bytes out(disk.size());
    for (auto _ : state) {
        if (NuFX::ExpandLZW2(packed.data(), packed.size(), out.data(), out.size()) != kNuErrNone)
            state.SkipWithError("LZW/2 expansion failed");
        benchmark::DoNotOptimize(out.data());
    }
    if (out != disk)
        state.SkipWithError("LZW/2 expansion differs from fixt800.po");
    Report(state, kDiskSize, packed.size());
}

/* The whole archive path on fixt800_lzw2.sdk: open the archive, extract its disk thread (read,
 * LZW/2 expansion and the record's data CRC), close. Run exactly 100 times. */
void LZW2ArchiveExtract(benchmark::State& state)
{
    const Bytes& disk = Disk();
    const char* path = KORVANE_FIXTURES_DIR "/nufx/fixt800_lzw2.sdk";
    if (OtherArchiverStream().empty() || !gDiskIsFixture) {
        state.SkipWithError("fixt800_lzw2.sdk or fixt800.po not found");
        return;
    }
    Bytes out(disk.size());
    for (auto _ : state) {
        NuArchive* pArchive = nullptr;
        NuRecordIdx recordIdx;
        const NuRecord* pRecord = nullptr;
        NuDataSink* pSink = nullptr;
        bool ok = NuOpenRO(path, &pArchive) == kNuErrNone &&
            NuGetRecordIdxByPosition(pArchive, 0, &recordIdx) == kNuErrNone &&
            NuGetRecord(pArchive, recordIdx, &pRecord) == kNuErrNone &&
            NuCreateDataSinkForBuffer(true, kNuConvertOff, out.data(),
                static_cast<uint32_t>(out.size()), &pSink) == kNuErrNone;
        bool found = false;
        for (uint32_t i = 0; ok && i < NuRecordGetNumThreads(pRecord); i++) {
            const NuThread* pThread = NuGetThread(pRecord, i);
            if (NuGetThreadID(pThread) == kNuThreadIDDiskImage) {
                ok = NuExtractThread(pArchive, pThread->threadIdx, pSink) == kNuErrNone;
                found = true;
                break;
            }
        }
        if (pSink != nullptr)
            NuFreeDataSink(pSink);
        if (pArchive != nullptr)
            NuClose(pArchive);
        if (!ok || !found) {
            state.SkipWithError("extracting the disk thread failed");
            return;
        }
        benchmark::DoNotOptimize(out.data());
    }
    if (out != disk)
        state.SkipWithError("extracted disk differs from fixt800.po");
    Report(state, kDiskSize, OtherArchiverStream().size());
}

void LZW1Expand(benchmark::State& state)
{
    const Bytes& disk = Disk();
    Bytes packed, out(disk.size());
    NuFX::CompressLZW1(disk.data(), disk.size(), &packed);
    for (auto _ : state) {
        if (NuFX::ExpandLZW1(packed.data(), packed.size(), out.data(), out.size(), true) !=
            kNuErrNone)
            state.SkipWithError("LZW/1 expansion failed");
        benchmark::DoNotOptimize(out.data());
    }
    if (out != disk)
        state.SkipWithError("LZW/1 round trip differs");
    Report(state, kDiskSize, packed.size());
}

/* zlib alone on the stream inside the file the open below reads, with its CRC-32 check. */
void InflateFileStream(benchmark::State& state, DiskImg::OuterFormat outer)
{
    const Stream& s = FileStream(outer);
    Bytes out(kBigSize);
    for (auto _ : state) {
        if (!Inflate(s, &out))
            state.SkipWithError("inflate of the file's stream failed");
        benchmark::DoNotOptimize(out.data());
    }
    if (out != BigImage())
        state.SkipWithError("inflated stream differs from the image");
    Report(state, kBigSize, s.bytes.size());
}

/* Opening the file as a disk image: read, inflate, CRC and analysis. */
void OpenCompressed(benchmark::State& state, DiskImg::OuterFormat outer)
{
    const std::string& path = CompressedPath(outer);
    for (auto _ : state) {
        DiskImg img;
        if (img.OpenImage(path.c_str(), '/', true) != kDIErrNone ||
            img.AnalyzeImage() != kDIErrNone) {
            state.SkipWithError("open failed");
            break;
        }
    }
    Report(state, kBigSize, static_cast<size_t>(std::filesystem::file_size(path)));
}

/* The console table, then the ratios that matter, taken from the medians when repeated. */
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            auto mb = run.counters.find("MB");
            if (run.error_occurred || mb == run.counters.end())
                continue;
            const std::string name = run.run_name.str();
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (median || (run.run_type == Run::RT_Iteration && !fFromMedian[name])) {
                fRate[name] = mb->second.value;
                fFromMedian[name] = median;
            }
        }
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        const std::pair<const char*, const char*> kPairs[] = {
            {"800KB/LZW2 expand", "800KB/zlib inflate"},
            {"800KB/LZW2 expand, other archiver's stream", "800KB/zlib inflate"},
            {"800KB/LZW2 expand", "800KB/memcpy"},
            {"800KB/LZW2 archive extract x100", "800KB/zlib inflate"},
            {"800KB/LZW1 expand", "800KB/zlib inflate"},
            {"800KB/LZW2 compress", "800KB/zlib deflate"},
            {"32MB/gzip open", "32MB/zlib inflate of the .gz"},
            {"32MB/ZIP open", "32MB/zlib inflate+CRC of the .zip member"},
            {"32MB/gzip open", "32MB/memcpy"},
        };
        bool header = false;
        for (const auto& [a, b] : kPairs) {
            if (fRate.count(a) == 0 || fRate.count(b) == 0 || fRate[b] <= 0)
                continue;
            if (!header)
                printf("\nRatios in this run (MB/s over MB/s):\n");
            header = true;
            printf("  %-42s / %-42s %8.3f  (%.0f / %.0f)\n", a, b, fRate[a] / fRate[b], fRate[a],
                fRate[b]);
        }
    }

private:
    std::map<std::string, double> fRate;
    std::map<std::string, bool> fFromMedian;
};

void Register()
{
    using Fn = std::function<void(benchmark::State&)>;
    const std::pair<const char*, Fn> kSmall[] = {
        {"800KB/memcpy", [](benchmark::State& s) { Memcpy(s, kDiskSize); }},
        {"800KB/LZW2 compress", LZW2Compress},
        {"800KB/LZW2 expand", LZW2Expand},
        {"800KB/LZW2 expand, other archiver's stream", LZW2ExpandOther},
        {"800KB/LZW1 expand", LZW1Expand},
        {"800KB/zlib deflate", [](benchmark::State& s) { ZlibDeflate(s, kDiskSize); }},
        {"800KB/zlib inflate", [](benchmark::State& s) { ZlibInflate(s, kDiskSize); }},
    };
    for (const auto& [name, fn] : kSmall)
        benchmark::RegisterBenchmark(name, fn);
    benchmark::RegisterBenchmark("800KB/LZW2 archive extract x100", LZW2ArchiveExtract)
        ->Iterations(100);

    const auto gz = DiskImg::kOuterFormatGzip;
    const auto zip = DiskImg::kOuterFormatZip;
    const std::pair<const char*, Fn> kBig[] = {
        {"32MB/memcpy", [](benchmark::State& s) { Memcpy(s, kBigSize); }},
        {"32MB/zlib deflate", [](benchmark::State& s) { ZlibDeflate(s, kBigSize); }},
        {"32MB/zlib inflate", [](benchmark::State& s) { ZlibInflate(s, kBigSize); }},
        {"32MB/zlib inflate of the .gz", [=](benchmark::State& s) { InflateFileStream(s, gz); }},
        {"32MB/gzip open", [=](benchmark::State& s) { OpenCompressed(s, gz); }},
        {"32MB/zlib inflate+CRC of the .zip member",
            [=](benchmark::State& s) { InflateFileStream(s, zip); }},
        {"32MB/ZIP open", [=](benchmark::State& s) { OpenCompressed(s, zip); }},
    };
    for (const auto& [name, fn] : kBig)
        benchmark::RegisterBenchmark(name, fn)->Unit(benchmark::kMillisecond);
}

} // namespace

int main(int argc, char** argv)
{
    Global::AppInit();
    Register();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    RemoveCompressed();
    Global::AppCleanup();
    return 0;
}
