/*
 * bench_dos33: a full 140 KB DOS 3.3 disk made by the library's writer (a full catalog of 105 files
 * of every type filling the disk), opened fresh, catalogued and every file read. Reports files/s.
 */
#include "DiskImgDetail.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

using namespace DiskImgLib;

namespace {

// Measures how fast a full DOS 3.3 disk held in memory can be catalogued, with and without reading
// its files. FullDisk formats a buffer once, fills it through AddFile and hands out the finished
// bytes; OpenAndWalk opens those bytes afresh in each iteration and walks the file list. The two
// benchmarks differ only in the flag that turns reading on. The count comes from 15 catalog
// sectors of 7 entries each.
constexpr int kNumFiles = 105;     // every entry of the 15 catalog sectors

bool AddFile(DiskFS* pFS, const char* name, uint32_t type, uint32_t aux, const std::vector<uint8_t>& data)
{
    DiskFS::CreateParms parms = {};
    parms.pathName = name;
    parms.storageType = DiskFSDOS33::kStorageSeedling;
    parms.fileType = type;
    parms.auxType = aux;
    parms.access = 0xc3;
    A2File* pFile = nullptr;
    A2FileDescr* pOpen = nullptr;
    // Open is reached only when CreateFile succeeded, since pFile is null until then.
    if (pFS->CreateFile(&parms, &pFile) != kDIErrNone || pFile->Open(&pOpen, false) != kDIErrNone)
        return false;
    const bool ok = pOpen->Write(data.data(), data.size()) == kDIErrNone;
    // Close comes first in the expression so that the file is closed even after a failed write;
    // success needs both.
    return pOpen->Close() == kDIErrNone && ok;
}

/* 528 free sectors: 105 T/S lists and 423 data sectors, spread over the files. */
const std::vector<uint8_t>& FullDisk()
{
    static const std::vector<uint8_t> disk = [] {
        std::vector<uint8_t> bytes(143360, 0);
        DiskImg img;
        img.OpenImageFromBufferRW(bytes.data(), (long) bytes.size());
        img.AnalyzeImage();
        // The buffer is all zeros and has no file system to detect, so the sector layout is set by
        // hand before formatting.
        img.OverrideFormat(DiskImg::kPhysicalFormatSectors, DiskImg::kFormatGenericDOSOrd, DiskImg::kSectorOrderDOS);
        if (img.FormatImage(DiskImg::kFormatDOS33, nullptr) != kDIErrNone) {
            fprintf(stderr, "format failed\n");
            abort();
        }
        std::unique_ptr<DiskFS> pFS(img.OpenAppropriateDiskFS(false));
        pFS->Initialize(&img, DiskFS::kInitModeFull);
        const uint32_t types[] = { 0x04, 0x06, 0xfc, 0xfa, 0xf2 };
        // Bytes taken up ahead of the data for the type at the same index. Subtracting them below
        // makes header plus data fill whole sectors: 4 sectors of type 0x06 leave 1024 - 4 = 1020
        // bytes.
        const int headers[] = { 0, 4, 2, 2, 0 };
        int dataLeft = 528 - kNumFiles;
        for (int i = 0; i < kNumFiles; i++) {
            // Dividing what is left by the files still to come uses up the remainder: 423 sectors
            // give the first 102 files 4 each and the last three 5 each.
            const int sectors = dataLeft / (kNumFiles - i);
            dataLeft -= sectors;
            std::vector<uint8_t> data((size_t) sectors * 256 - headers[i % 5]);
            // Values run from 0xa0 to 0xfe, so there is no zero byte, which would end a DOS text
            // file early.
            for (size_t j = 0; j < data.size(); j++)
                data[j] = (uint8_t) (0xa0 + (i + j) % 0x5f);
            const std::string name = "FILE." + std::to_string(i);
            if (!AddFile(pFS.get(), name.c_str(), types[i % 5], 0x2000, data)) {
                fprintf(stderr, "writing %s failed\n", name.c_str());
                abort();
            }
        }
        long total, freeUnits;
        int unit;
        pFS->GetFreeSpaceCount(&total, &freeUnits, &unit);
        // Confirms the sector arithmetic above: a wrong header size or share would leave sectors
        // free.
        if (freeUnits != 0) {
            fprintf(stderr, "disk not full: %ld free\n", freeUnits);
            abort();
        }
        // The file system goes before the image it works on, and both are finished before the
        // bytes are handed out.
        pFS.reset();
        img.CloseImage();
        return bytes;
    }();
    return disk;
}

void OpenAndWalk(benchmark::State& state, bool readFiles)
{
    const std::vector<uint8_t>& disk = FullDisk();
    // Ample for one whole file, as the largest holds 5 * 256 = 1,280 bytes.
    std::vector<uint8_t> buf(65536);
    int64_t files = 0, bytes = 0;
    for (auto _ : state) {
        DiskImg img;
        img.OpenImageFromBufferRO(disk.data(), (long) disk.size());
        img.AnalyzeImage();
        std::unique_ptr<DiskFS> pFS(img.OpenAppropriateDiskFS(false));
        if (pFS == nullptr || pFS->Initialize(&img, DiskFS::kInitModeFull) != kDIErrNone) {
            state.SkipWithError("volume did not open");
            break;
        }
        for (A2File* pFile = pFS->GetNextFile(nullptr); pFile != nullptr; pFile = pFS->GetNextFile(pFile)) {
            files++;
            if (!readFiles)
                continue;
            A2FileDescr* pOpen = nullptr;
            if (pFile->Open(&pOpen, true) != kDIErrNone) {
                state.SkipWithError("open failed");
                break;
            }
            size_t actual = 0;
            pOpen->Read(buf.data(), (size_t) pFile->GetDataLength(), &actual);
            bytes += (int64_t) actual;
            pOpen->Close();
        }
        benchmark::DoNotOptimize(files);
    }
    state.SetItemsProcessed(files);
    state.SetBytesProcessed(bytes);
    // kIsRate divides the total by the elapsed time.
    state.counters["files/s"] = benchmark::Counter((double) files, benchmark::Counter::kIsRate);
}

void BM_CatalogFullDisk(benchmark::State& state) { OpenAndWalk(state, false); }
void BM_CatalogAndReadFullDisk(benchmark::State& state) { OpenAndWalk(state, true); }

}  // namespace

BENCHMARK(BM_CatalogFullDisk)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CatalogAndReadFullDisk)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
