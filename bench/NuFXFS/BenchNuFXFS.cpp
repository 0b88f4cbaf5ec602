/*
 * BenchNuFXFS.cpp: listing a NuFX file archive of 500 records (4 MB) as a volume: open the image,
 * initialise the volume and walk every entry's name, types and lengths. Listing reads the record
 * and thread headers only, so the time does not depend on the threads' data.
 *
 * The archive is made once with the archive library itself (500 records in 25 folders, each with
 * an 8 KB data fork, a tenth also with a resource fork; the data is random, so it is stored), in a
 * temporary folder removed at the end. Reports records/s and the time of one listing; the target
 * is a listing in under 20 ms.
 */
#include "DiskImg.h"
#include "NufxLib.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace DiskImgLib;

namespace {

constexpr int kRecords = 500;
constexpr size_t kForkSize = 8192;

struct Fixture {
    std::filesystem::path dir;
    std::string path;
    std::vector<std::vector<uint8_t>> buffers;

    Fixture()
    {
        char tmpl[] = "/tmp/bench-nufxfs-XXXXXX";
        dir = mkdtemp(tmpl);
        path = (dir / "big.shk").string();
        const std::string temp = (dir / "tmp_XXXXXX").string();
        NuArchive* pArchive = nullptr;
        if (NuOpenRW(path.c_str(), temp.c_str(), kNuOpenCreat, &pArchive) != kNuErrNone)
            abort();
        std::mt19937 rng(42);
        for (int i = 0; i < kRecords; i++) {
            const std::string name = "FOLDER" + std::to_string(i % 25) + ":FILE." + std::to_string(i);
            NuFileDetails details = {};
            details.fileSysID = kNuFileSysProDOS;
            details.fileSysInfo = ':';
            details.storageNameMOR = name.c_str();
            details.access = 0xe3;
            details.fileType = 0x06;
            details.extraType = 0x2000;
            details.storageType = 1;
            NuRecordIdx idx = 0;
            if (NuAddRecord(pArchive, &details, &idx) != kNuErrNone)
                abort();
            const int forks = i % 10 == 0 ? 2 : 1;
            for (int f = 0; f < forks; f++) {
                buffers.emplace_back(kForkSize);
                for (uint8_t& b : buffers.back())
                    b = (uint8_t) rng();
                NuDataSource* pSource = nullptr;
                if (NuCreateDataSourceForBuffer(kNuThreadFormatUncompressed, 0, buffers.back().data(), 0,
                                                (long) kForkSize, nullptr, &pSource) != kNuErrNone ||
                    NuAddThread(pArchive, idx, f == 0 ? kNuThreadIDDataFork : kNuThreadIDRsrcFork, pSource,
                                nullptr) != kNuErrNone)
                    abort();
            }
        }
        if (NuFlush(pArchive, nullptr) != kNuErrNone || NuClose(pArchive) != kNuErrNone)
            abort();
        buffers.clear();
    }
    ~Fixture() { std::filesystem::remove_all(dir); }
};

Fixture& TheArchive()
{
    static Fixture fixture;
    return fixture;
}

void BM_ListFileArchive(benchmark::State& state)
{
    const std::string& path = TheArchive().path;
    long entries = 0;
    for (auto _ : state) {
        DiskImg img;
        if (img.OpenImage(path.c_str(), '/', true) != kDIErrNone || img.AnalyzeImage() != kDIErrNone) {
            state.SkipWithError("archive doesn't open");
            return;
        }
        std::unique_ptr<DiskFS> pFS(img.OpenAppropriateDiskFS(false));
        if (pFS == nullptr) {
            state.SkipWithError("no volume");
            return;
        }
        pFS->SetSubVolumeScanMode(DiskFS::kSubVolScanFull);
        if (pFS->Initialize(&img, DiskFS::kInitModeFull) != kDIErrNone) {
            state.SkipWithError("volume doesn't initialise");
            return;
        }
        entries = 0;
        uint64_t sum = 0;
        for (A2File* pFile = pFS->GetNextFile(nullptr); pFile != nullptr; pFile = pFS->GetNextFile(pFile)) {
            sum += (uint64_t) pFile->GetDataLength() + pFile->GetFileType() + pFile->GetPathName()[0];
            entries++;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.counters["entries"] = (double) entries;
    state.counters["archive_MB"] = (double) std::filesystem::file_size(path) / 1e6;
    state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_ListFileArchive)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
