/*
 * MakeSeeds.cpp: writes the seed corpus of the plain-container fuzzer with the library's own
 * image writers: a sector image, a nibble image, a Sim //e HDV file and a DiskCopy 4.2 file.
 *
 *   core_make_seeds CORPUS_ROOT     (writes CORPUS_ROOT/fuzz_containers/)
 */
#include "DiskImgDetail.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using namespace DiskImgLib;

namespace {

// One row of the table in main, which drives the whole run: MakeImage builds the row's image in a
// temporary directory, and main copies it to the corpus only once it has been closed without
// error. The name serves as the file name in both places and labels the messages. A zero in blocks
// picks creation by tracks and sectors instead of by block count.
struct Seed {
    const char* name;
    DiskImg::FileFormat fileFormat;
    DiskImg::PhysicalFormat physical;
    DiskImg::SectorOrder order;
    DiskImg::FSFormat fs;
    long blocks;  // 0: 35 tracks of 16 sectors
};

/* Creates and formats one image at path; false (with a message) on failure. */
bool MakeImage(const std::string& path, const Seed& s)
{
    DiskImg img;
    DIError err;
    if (s.blocks == 0) {
        err = img.CreateImage(path.c_str(), nullptr, DiskImg::kOuterFormatNone, s.fileFormat, s.physical,
                              DiskImg::GetStdNibbleDescr(DiskImg::kNibbleDescrDOS33Std), s.order,
                              DiskImg::kFormatGenericPhysicalOrd, 35, 16, false);
    } else {
        err = img.CreateImage(path.c_str(), nullptr, DiskImg::kOuterFormatNone, s.fileFormat, s.physical, nullptr,
                              s.order, DiskImg::kFormatGenericProDOSOrd, s.blocks, false);
    }
    // Formatting as DOS 3.3 passes no volume name; the ProDOS seeds are all named SEED.
    if (err == kDIErrNone)
        err = img.FormatImage(s.fs, s.fs == DiskImg::kFormatDOS33 ? nullptr : "SEED");
    // Closed here and not left to the destructor, so a failure while closing counts against the
    // seed.
    if (err == kDIErrNone)
        err = img.CloseImage();
    if (err != kDIErrNone)
        fprintf(stderr, "%s: %s\n", s.name, DIStrError(err));
    return err == kDIErrNone;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: core_make_seeds CORPUS_ROOT\n");
        return 2;
    }
    if (Global::AppInit() != kDIErrNone)
        return 1;
    const std::filesystem::path out = std::filesystem::path(argv[1]) / "fuzz_containers";
    std::filesystem::create_directories(out);
    const std::filesystem::path work = std::filesystem::temp_directory_path() / "core-make-seeds";
    std::filesystem::create_directories(work);

    // The last column counts blocks of 512 bytes: 280 is 143,360 bytes of disk and 1600 is
    // 819,200, before any container header.
    const Seed seeds[] = {
        {"prodos.po", DiskImg::kFileFormatUnadorned, DiskImg::kPhysicalFormatSectors, DiskImg::kSectorOrderProDOS,
         DiskImg::kFormatProDOS, 280},
        {"dos33.nib", DiskImg::kFileFormatUnadorned, DiskImg::kPhysicalFormatNib525_6656,
         DiskImg::kSectorOrderPhysical, DiskImg::kFormatDOS33, 0},
        {"prodos.hdv", DiskImg::kFileFormatSim2eHDV, DiskImg::kPhysicalFormatSectors, DiskImg::kSectorOrderProDOS,
         DiskImg::kFormatProDOS, 64},
        {"prodos.dc42", DiskImg::kFileFormatDiskCopy42, DiskImg::kPhysicalFormatSectors, DiskImg::kSectorOrderProDOS,
         DiskImg::kFormatProDOS, 1600},
    };
    int status = 0;
    for (const Seed& s : seeds) {
        const std::filesystem::path tmp = work / s.name;
        // Clears what an interrupted run may have left; a missing file is not an error here.
        std::filesystem::remove(tmp);
        // A failed seed sets the status and is skipped, so the others are still tried and an older
        // copy in the corpus stays as it was.
        if (!MakeImage(tmp.string(), s)) {
            status = 1;
            continue;
        }
        std::filesystem::copy_file(tmp, out / s.name, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::remove(tmp);
        printf("fuzz_containers/%s: %ju bytes\n", s.name, (uintmax_t) std::filesystem::file_size(out / s.name));
    }
    std::filesystem::remove(work);
    return status;
}
