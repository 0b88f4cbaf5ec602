/*
 * MakeSeeds.cpp: writes the seed corpora of the partition, dual-volume, Gutenberg and RDOS fuzz
 * targets with the library's own writers and the tests' builders, in the targets' sparse form.
 *
 *   partitions_make_seeds CORPUS_ROOT     (CORPUS_ROOT/fuzz_macpart/, .../fuzz_cffa/, ...)
 */
#include "../../tests/DOSFamily/DOSFamilyBuilders.h"

#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace DiskImgLib;
using namespace partbuild;

namespace {

// Builds disk images from ProDOS, DOS and other volume builders and saves each one,
// sparse-encoded, in a directory named after the fuzz target that reads it. The partition and CFFA
// seeds are put together here from block layouts, while the dual-volume, Gutenberg and RDOS images
// come ready-made from the tests' builders. main must set the root and start the library before
// the Make functions run. Errors go to a shared counter and do not stop the run, so one bad seed
// does not hold back the others.
std::string gRoot;
int gFailures = 0;

// Counts a failure and returns normally, so the caller carries on with whatever the failed step
// left behind; main turns the count into the exit status.
void Check(DIError dierr, const char* what)
{
    if (dierr != kDIErrNone) {
        fprintf(stderr, "%s failed: %s\n", what, DIStrError(dierr));
        gFailures++;
    }
}

void Save(const char* target, const char* name, uint8_t selector, const std::vector<uint8_t>& image)
{
    const std::string dir = gRoot + "/" + target;
    // Creates one directory level only, so CORPUS_ROOT must already exist. The result is ignored
    // because the directory is there from the target's second seed onwards; a real failure shows
    // up in the write below.
    mkdir(dir.c_str(), 0755);
    const std::vector<uint8_t> seed = SparseEncode(selector, image);
    if (!WriteHostFile(dir + "/" + name, seed)) {
        fprintf(stderr, "cannot write %s/%s\n", dir.c_str(), name);
        gFailures++;
    }
    printf("%s/%s: %zu bytes\n", target, name, seed.size());
}

// Uses both seed and seed + 1 for file contents, so callers step by two (1, 3, 5 and so on) to
// give each volume different data.
std::vector<FileSpec> SomeFiles(unsigned seed)
{
    return { { "HELLO", 0x04, Pattern(700, seed) }, { "DATA", 0x06, Pattern(1500, seed + 1) } };
}

/* ProDOS volume bytes copied into an image at a block. */
void Place(std::vector<uint8_t>& img, long block, const std::vector<uint8_t>& vol)
{
    // The copy is cut at the end of the image. block must lie inside the image, because the size
    // subtraction is unsigned and would wrap to a huge count instead of going negative.
    memcpy(img.data() + block * kBlk, vol.data(), std::min(vol.size(), img.size() - block * kBlk));
}

void MakePartitionSeeds()
{
    std::vector<uint8_t> pro1, pro2, dos;
    Check(MakeProDOS(200, "PART.ONE", SomeFiles(1), &pro1), "ProDOS volume");
    Check(MakeProDOS(140, "PART.TWO", SomeFiles(3), &pro2), "ProDOS volume");
    Check(MakeDOS(35, 16, SomeFiles(5), &dos), "DOS volume");

    {
        std::vector<uint8_t> img(2048 * kBlk, 0);
        // The entries leave no gaps: 64 + 200 = 264, 264 + 140 = 404, 404 + 280 = 684, and 684 +
        // 1364 = 2048. The DOS volume takes 280 blocks because 35 tracks of 16 sectors make 560
        // sectors, two to a block.
        PutMacPartMap(img.data(), 2048, { { 64, 200, "One", "Apple_PRODOS" }, { 264, 140, "Two", "Apple_PRODOS" },
                                          { 404, 280, "Dos", "Apple_Unknown" }, { 684, 1364, "", "Apple_Free" } });
        Place(img, 64, pro1);
        Place(img, 264, pro2);
        Place(img, 404, dos);
        Save("fuzz_macpart", "three-volumes", 0, img);
        // The last partition runs past the end of the disk.
        PutMacPartEntry(img.data(), 4, 5, 684, 5000, "Long", "Apple_PRODOS");
        // The image still holds the three earlier volumes. This one is complete, ending at block
        // 884, although its entry claims blocks up to 5684 on a 2048-block disk.
        Place(img, 684, pro1);
        Save("fuzz_macpart", "reduced", 0, img);
    }
    {
        std::vector<uint8_t> img(2048 * kBlk, 0);
        // The two lists fill separate tables. The first ends at block 596 (456 + 140), so four
        // unused blocks lie before the second table's partition at 600.
        PutMicroDriveMap(img.data(), { { 256, 200, "", "" }, { 456, 140, "", "" } }, { { 600, 280, "", "" } });
        Place(img, 256, pro1);
        Place(img, 456, pro2);
        Place(img, 600, dos);
        Save("fuzz_microdrive", "two-tables", 0, img);
    }
    {
        std::vector<uint8_t> img(2048 * kBlk, 0);
        PutFocusDriveMap(img.data(), { { 16, 200, "First partition", "" }, { 216, 140, "Second", "" },
                                       { 356, 280, "DOS side", "" } });
        Place(img, 16, pro1);
        Place(img, 216, pro2);
        Place(img, 356, dos);
        Save("fuzz_focusdrive", "three-named", 0, img);
    }
}

void MakeCFFASeeds()
{
    struct Layout {
        const char* name;
        uint8_t selector;
        long blocks;
        // The eight-slot layouts jump from 65536 to 4 * 65536, which leaves the third and fourth
        // slots blank between formatted ones.
        std::vector<long> slots;     // start blocks of the 32 MB volumes
    } layouts[] = {
        { "short-slot2", 0, 66560, { 0 } },
        { "four-slot", 2, 4 * 65536, { 0, 65536 } },
        { "eight-slot", 5, 6 * 65536, { 0, 65536, 4 * 65536, 5 * 65536 } },
        { "eight-slot-tail", 6, 7 * 65536 + 1000, { 0, 65536, 4 * 65536, 5 * 65536 } },
    };
    for (const Layout& l : layouts) {
        TempDir dir;
        const std::string path = dir.File("cffa.po");
        {
            FILE* fp = fopen(path.c_str(), "wb");
            // Extending the empty file gives an image that reads as zeros without writing every
            // block. When this fails, the layout is counted as a failure and skipped.
            if (fp == nullptr || ftruncate(fileno(fp), l.blocks * kBlk) != 0) {
                Check(kDIErrWriteFailed, "sparse file");
                if (fp != nullptr)
                    fclose(fp);
                continue;
            }
            fclose(fp);
        }
        {
            // This scope ends before the file is read back, so the image has been flushed, closed
            // and destroyed by then.
            DiskImg img;
            Check(img.OpenImage(path.c_str(), '/', false), "open CFFA file");
            Check(img.AnalyzeImage(), "analyse CFFA file");
            int n = 1;
            for (long start : l.slots) {
                char name[16];
                snprintf(name, sizeof(name), "SLOT%d", n++);
                // n has already been incremented for the name, so n == 2 means the first slot:
                // SLOT1 gets the files and later slots are formatted empty.
                Check(FormatProDOSIn(&img, start, 65536, name, n == 2 ? SomeFiles(7) : std::vector<FileSpec>{}),
                      "slot volume");
            }
            // 66560 is 65536 + 1024, so this layout has a 1024-block remainder after its one full
            // slot, and that is formatted as a small volume.
            if (l.blocks == 66560)
                Check(FormatProDOSIn(&img, 65536, 1024, "SHORT"), "short slot");
            Check(img.FlushImage(DiskImg::kFlushAll), "flush");
            Check(img.CloseImage(), "close");
        }
        std::vector<uint8_t> bytes;
        if (!ReadHostFile(path, &bytes))
            Check(kDIErrReadFailed, "read CFFA file");
        Save("fuzz_cffa", l.name, l.selector, bytes);
    }
}

// Each builder refills the same vector, so an image has to be saved before the next call. The
// first two take a file set for each of their two volumes, the wide disk just one.
void MakeDualSeeds()
{
    std::vector<uint8_t> img;
    Check(MakeUNIDOS(SomeFiles(11), SomeFiles(13), &img), "UNIDOS");
    Save("fuzz_dualdos", "unidos", 1, img);
    Check(MakeOzDOS(SomeFiles(15), SomeFiles(17), &img), "OzDOS");
    Save("fuzz_dualdos", "ozdos", 1, img);
    Check(MakeWideDOS(SomeFiles(19), &img), "wide DOS");
    Save("fuzz_dualdos", "wide", 0, img);
}

void MakeDOSFamilySeeds()
{
    using namespace dosfamily;
    std::vector<GutenbergFile> gfiles = { { "LETTER", Pattern(600, 1) }, { "NOTES", Pattern(250, 2) },
                                          { "LONG", Pattern(4000, 3) } };
    Save("fuzz_gutenberg", "three-files", 0, MakeGutenberg("MY.DISK", gfiles));
    // Adds 14 files to the three above, making 17. Sizes grow by 50 bytes from 100 for F0 to 750
    // for F13.
    for (int i = 0; i < 14; i++)
        gfiles.push_back({ "F" + std::to_string(i), Pattern(100 + i * 50, 10 + i) });
    Save("fuzz_gutenberg", "two-catalog-sectors", 0, MakeGutenberg("BIG.DISK", gfiles, false));

    // One list serves all three variants. README's 513 bytes are one more than two 256-byte
    // sectors, so its last sector holds a single byte.
    const std::vector<RDOSFile> rfiles = { { "HELLO", 0xc1, 0x0801, Pattern(300, 4), 60 },
                                           { "PICTURE", 0xc2, 0x2000, Pattern(1000, 5), 70 },
                                           { "README", 0xd4, 0, Pattern(513, 6), 80 } };
    Save("fuzz_rdos", "rdos33", 0, MakeRDOS(RDOSVariant::k33, rfiles));
    Save("fuzz_rdos", "rdos32", 1, MakeRDOS(RDOSVariant::k32, rfiles));
    Save("fuzz_rdos", "rdos3", 0, MakeRDOS(RDOSVariant::k3, rfiles));
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s CORPUS_ROOT\n", argv[0]);
        return 2;
    }
    gRoot = argv[1];
    Global::AppInit();
    MakePartitionSeeds();
    MakeCFFASeeds();
    MakeDualSeeds();
    MakeDOSFamilySeeds();
    Global::AppCleanup();
    // Exits with 0 when all went well, 1 after any counted failure; wrong usage has already
    // returned 2.
    return gFailures == 0 ? 0 : 1;
}
