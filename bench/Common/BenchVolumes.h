/*
 * Pieces the volume benchmarks share: file contents made from the file's number, a failure check that
 * ends the program, a volume created on a host file, one file written in one piece, an image opened
 * and listed as a program does, and one plain read of the image file.
 */
#ifndef KORVANE_BENCH_COMMON_BENCHVOLUMES_H
#define KORVANE_BENCH_COMMON_BENCHVOLUMES_H

#include "DiskImgDetail.h"

#include <benchmark/benchmark.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace benchcommon {

using namespace DiskImgLib;

/* len bytes that differ for every file number i, each with the bits of orMask set. */
inline std::vector<uint8_t> FileBytes(size_t len, int i, uint8_t orMask)
{
    std::vector<uint8_t> data(len);
    uint32_t x = (uint32_t) i * 2654435761u + 1;
    for (uint8_t& b : data) {
        x = x * 1103515245u + 12345u;
        b = (uint8_t) ((x >> 16) | orMask);
    }
    return data;
}

/* Ends the benchmark program on a failure: its figures would mean nothing. */
inline void Check(DIError dierr, const char* what)
{
    if (dierr != kDIErrNone) {
        fprintf(stderr, "%s: %s failed: %s\n", program_invocation_short_name, what, DIStrError(dierr));
        exit(1);
    }
}

/* A fresh folder for this run's images, named with the process id. */
inline std::string MakeRunDir(const std::string& prefix)
{
    const std::string dir = (std::filesystem::temp_directory_path() / (prefix + std::to_string(getpid()))).string();
    std::filesystem::create_directories(dir);
    return dir;
}

/* A benchmark program's main: starts the library, makes *pDir (named prefix and the process id),
   runs the benchmarks and removes the folder, unless KORVANE_BENCH_KEEP is set. */
inline int RunInRunDir(int argc, char** argv, const std::string& prefix, std::string* pDir)
{
    Global::AppInit();
    *pDir = MakeRunDir(prefix);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (getenv("KORVANE_BENCH_KEEP") == nullptr)
        std::filesystem::remove_all(*pDir);
    else
        printf("images kept in %s\n", pDir->c_str());
    Global::AppCleanup();
    return 0;
}

/* Creates an image file of numBlocks blocks in ProDOS order and formats it; returns it open with its volume. */
inline void CreateVolume(const std::string& path, long numBlocks, DiskImg::FSFormat format, const char* volName,
                         DiskImg* pImg, std::unique_ptr<DiskFS>* pFS)
{
    std::filesystem::remove(path);
    Check(pImg->CreateImage(path.c_str(), nullptr, DiskImg::kOuterFormatNone, DiskImg::kFileFormatUnadorned,
                            DiskImg::kPhysicalFormatSectors, nullptr, DiskImg::kSectorOrderProDOS,
                            DiskImg::kFormatGenericProDOSOrd, numBlocks, true),
          "CreateImage");
    Check(pImg->FormatImage(format, volName), "FormatImage");
    pFS->reset(pImg->OpenAppropriateDiskFS(false));
    Check(*pFS != nullptr ? kDIErrNone : kDIErrUnsupportedFSFmt, "OpenAppropriateDiskFS");
    Check((*pFS)->Initialize(pImg, DiskFS::kInitModeFull), "Initialize");
}

/* Creates and formats the image file, fills its volume with fill(DiskFS*), and closes it. */
template <class Fill>
void BuildImageFile(const std::string& path, long numBlocks, DiskImg::FSFormat format, const char* volName, Fill fill)
{
    DiskImg img;
    std::unique_ptr<DiskFS> fs;
    CreateVolume(path, numBlocks, format, volName, &img, &fs);
    fill(fs.get());
    fs.reset();
    Check(img.CloseImage(), "CloseImage");
}

/* Creates one folder (type 0x0f), dated `when`. */
inline void CreateFolder(DiskFS* pFS, const std::string& path, time_t when)
{
    DiskFS::CreateParms parms = {};
    parms.pathName = path.c_str();
    parms.fssep = ':';
    parms.storageType = A2FileProDOS::kStorageDirectory;
    parms.fileType = 0x0f;
    parms.access = 0xc3;
    parms.createWhen = parms.modWhen = when;
    A2File* pFile = nullptr;
    Check(pFS->CreateFile(&parms, &pFile), "CreateFile (folder)");
}

/* Creates one plain file (type 0x06) and writes its data in one call. */
inline void WriteOneFile(DiskFS* pFS, const std::string& path, uint32_t auxType, time_t when,
                         const std::vector<uint8_t>& data)
{
    DiskFS::CreateParms parms = {};
    parms.pathName = path.c_str();
    parms.fssep = ':';
    parms.storageType = A2FileProDOS::kStorageSeedling;
    parms.fileType = 0x06;
    parms.auxType = auxType;
    parms.access = 0xc3;
    parms.createWhen = parms.modWhen = when;
    A2File* pFile = nullptr;
    Check(pFS->CreateFile(&parms, &pFile), "CreateFile");
    A2FileDescr* pOpen = nullptr;
    Check(pFile->Open(&pOpen, false), "Open");
    Check(pOpen->Write(data.data(), data.size()), "Write");
    Check(pOpen->Close(), "Close");
}

/* A ProDOS volume of numBlocks blocks with `folders` folders DIR0.. and `files` one-block files
   spread over them in turn (each 100 bytes, dated a minute apart). */
inline void BuildFoldersVolume(const std::string& path, long numBlocks, int folders, int files)
{
    BuildImageFile(path, numBlocks, DiskImg::kFormatProDOS, "LISTING", [&](DiskFS* pFS) {
        for (int d = 0; d < folders; d++)
            CreateFolder(pFS, "DIR" + std::to_string(d), 1700000000);
        for (int i = 0; i < files; i++) {
            const std::string name = "DIR" + std::to_string(i % folders) + ":F" + std::to_string(i);
            WriteOneFile(pFS, name, (uint32_t) i, 1700000000 + i * 60, FileBytes(100, i, 0));
        }
    });
}

/* Opens the image file read-only, analyses it and scans its volume in full, sub-volumes included. */
inline std::unique_ptr<DiskFS> OpenListed(DiskImg* pImg, const std::string& path)
{
    Check(pImg->OpenImage(path.c_str(), '/', true), "OpenImage");
    Check(pImg->AnalyzeImage(), "AnalyzeImage");
    std::unique_ptr<DiskFS> fs(pImg->OpenAppropriateDiskFS(false));
    Check(fs != nullptr ? kDIErrNone : kDIErrFilesystemNotFound, "OpenAppropriateDiskFS");
    fs->SetSubVolumeScanMode(DiskFS::kSubVolScanFull);
    Check(fs->Initialize(pImg, DiskFS::kInitModeFull), "Initialize");
    return fs;
}

/* One plain read of the image file into the buffer; the bytes read. */
inline long ReadImageOnce(const std::string& path, std::vector<uint8_t>* pBuf)
{
    FILE* fp = fopen(path.c_str(), "rb");
    const size_t got = fread(pBuf->data(), 1, pBuf->size(), fp);
    fclose(fp);
    return (long) got;
}

/* The plain read as a benchmark: bytes/s of reading the whole image file. */
inline void TimeImageReads(benchmark::State& state, const std::string& path, size_t imageSize)
{
    std::vector<uint8_t> buf(imageSize);
    for (auto _ : state)
        benchmark::DoNotOptimize(ReadImageOnce(path, &buf));
    state.SetBytesProcessed((int64_t) state.iterations() * (int64_t) buf.size());
}

}  // namespace benchcommon

#endif
