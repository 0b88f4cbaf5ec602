/*
 * MakeSeeds.cpp: writes the seed corpus of fuzz_hfs_volume with the library's own HFS writer.
 *
 *   hfs_volume_make_seeds CORPUS_DIR
 *
 * Each seed is an 800 KB volume cut after its last block in use (the alternate master directory
 * block at the end is left out); the fuzz target fills the rest with zeros.
 */
#include "DiskImgDetail.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

using namespace DiskImgLib;

namespace {

// Matches the disk size the fuzz target pads its inputs to: 1600 blocks of 512 bytes are 819200
// bytes.
constexpr long kBlocks = 1600;

// Ends the program with status 1 at the first failed library call, so WriteSeed never gets as far
// as saving a volume that was only partly built.
void Check(DIError dierr, const char* what)
{
    if (dierr != kDIErrNone) {
        fprintf(stderr, "hfs_volume_make_seeds: %s: %s\n", what, DIStrError(dierr));
        exit(1);
    }
}

void AddFile(DiskFS* pFS, const std::string& path, size_t dataLen, size_t rsrcLen, uint32_t type, uint32_t aux)
{
    DiskFS::CreateParms parms = {};
    parms.pathName = path.c_str();
    parms.fssep = ':';
    parms.storageType = rsrcLen ? A2FileProDOS::kStorageExtended : A2FileProDOS::kStorageSeedling;
    parms.fileType = type;
    parms.auxType = aux;
    parms.access = 0xC3;
    parms.createWhen = parms.modWhen = 1700000000;
    A2File* pFile = nullptr;
    Check(pFS->CreateFile(&parms, &pFile), path.c_str());
    // Fork 0 is the data fork and fork 1 the resource fork. A fork of length 0 is not opened, so a
    // file with both lengths 0 is only created.
    for (int fork = 0; fork < 2; fork++) {
        const size_t len = fork ? rsrcLen : dataLen;
        if (len == 0)
            continue;
        std::vector<uint8_t> data(len);
        // The pattern repeats every 256 bytes and runs one higher in the resource fork, which
        // tells the forks apart: at i = 37, 259 wraps to 3 in the data fork and 260 to 4 in the
        // resource fork.
        for (size_t i = 0; i < len; i++)
            data[i] = (uint8_t) (i * 7 + fork);
        A2FileDescr* pOpen = nullptr;
        Check(pFile->Open(&pOpen, false, fork == 1), "Open");
        Check(pOpen->Write(data.data(), data.size()), "Write");
        pOpen->Close();
    }
}

void WriteSeed(const std::string& dir, const char* name, void (*fill)(DiskFS*))
{
    std::vector<uint8_t> bytes((size_t) kBlocks * 512, 0);
    {
        DiskImg img;
        Check(img.OpenImageFromBufferRW(bytes.data(), (long) bytes.size()), "OpenImageFromBufferRW");
        Check(img.AnalyzeImage(), "AnalyzeImage");
        // A buffer of zeros holds no volume for the analysis to find, so the layout is set by
        // hand, as blocks in ProDOS order, before formatting.
        Check(img.OverrideFormat(DiskImg::kPhysicalFormatSectors, DiskImg::kFormatGenericProDOSOrd,
                                 DiskImg::kSectorOrderProDOS),
              "OverrideFormat");
        Check(img.FormatImage(DiskImg::kFormatMacHFS, "Seed"), "FormatImage");
        {
            // The file system is destroyed before its image is closed, and the image is closed
            // before bytes is trimmed, so the scan below sees the finished volume.
            std::unique_ptr<DiskFS> pFS(img.OpenAppropriateDiskFS(false));
            Check(pFS->Initialize(&img, DiskFS::kInitModeFull), "Initialize");
            fill(pFS.get());
        }
        Check(img.CloseImage(), "CloseImage");
    }
    // Starts below the last two blocks, because the alternate master directory block would stop
    // the scan at once and keep nearly the whole disk.
    size_t end = (size_t) (kBlocks - 2) * 512;
    while (end > 0 && bytes[end - 1] == 0)
        end--;
    // Rounds up to a whole block, so an end of 5000 becomes 5120.
    end = (end + 511) / 512 * 512;
    const std::string path = dir + "/" + name;
    FILE* fp = fopen(path.c_str(), "wb");
    if (fp == nullptr || fwrite(bytes.data(), 1, end, fp) != end) {
        fprintf(stderr, "hfs_volume_make_seeds: cannot write %s\n", path.c_str());
        exit(1);
    }
    fclose(fp);
    printf("%s: %zu bytes\n", path.c_str(), end);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: hfs_volume_make_seeds CORPUS_DIR\n");
        return 2;
    }
    Global::AppInit();
    const std::string dir = argv[1];
    WriteSeed(dir, "empty.hfs", [](DiskFS*) {});
    WriteSeed(dir, "nested.hfs", [](DiskFS* pFS) {
        AddFile(pFS, "Docs:Letters:Note", 300, 0, 0x04, 0x0000);
        AddFile(pFS, "Docs:Picture", 1500, 700, 0x70646f73, 0x3f3f3f3f);
        AddFile(pFS, "Docs:Program", 2000, 300, 0x06, 0x2000);
        AddFile(pFS, "\x8a" "rger", 10, 0, 0x54455854, 0x74747874);
    });
    WriteSeed(dir, "many.hfs", [](DiskFS* pFS) {
        // Puts twenty files in each of three folders, from 0 to 177 bytes long.
        for (int i = 0; i < 60; i++)
            AddFile(pFS, "Folder " + std::to_string(i % 3) + ":File " + std::to_string(i), (size_t) i * 3, 0, 0x06, 0);
    });
    WriteSeed(dir, "fragmented.hfs", [](DiskFS* pFS) {
        // Growing two files in turn splits their forks into many extents.
        for (int i = 0; i < 8; i++) {
            AddFile(pFS, "A" + std::to_string(i), 2100, 0, 0x06, 0);
            AddFile(pFS, "B" + std::to_string(i), 2100, 1100, 0x06, 0);
        }
        // Frees the space of one file among the sixteen before the much larger Long is added. A
        // missing A3 is reported through Check like any other error.
        A2File* pFile = pFS->GetFileByName("A3");
        Check(pFile != nullptr ? pFS->DeleteFile(pFile) : kDIErrFileNotFound, "DeleteFile");
        AddFile(pFS, "Long", 30000, 9000, 0x06, 0);
    });
    Global::AppCleanup();
    return 0;
}
