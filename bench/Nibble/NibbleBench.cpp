/*
 * Decoding a whole 35-track .nib image into its 560 sectors, and picking its descriptor.
 * The image is made once with the library's own creator, with every sector filled.
 */
#include "DiskImg.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

using namespace DiskImgLib;

namespace {

// Writes the image to a temporary folder, reads the file back and deletes the folder. If making
// the folder, creating the image or closing it fails, the result is empty, which the size check in
// BM_DecodeAllSectors turns into an error.
std::vector<uint8_t> MakeImage()
{
    std::string tmpl = (std::filesystem::temp_directory_path() / "korvane-bench-XXXXXX").string();
    std::vector<char> dir(tmpl.begin(), tmpl.end());
    dir.push_back('\0');
    if (mkdtemp(dir.data()) == nullptr)
        return {};
    const std::string path = std::string(dir.data()) + "/bench.nib";
    std::vector<uint8_t> bytes;
    {
        // This block ends the life of img before the folder is removed.
        DiskImg img;
        if (img.CreateImage(path.c_str(), nullptr, DiskImg::kOuterFormatNone, DiskImg::kFileFormatUnadorned,
                            DiskImg::kPhysicalFormatNib525_6656,
                            DiskImg::GetStdNibbleDescr(DiskImg::kNibbleDescrDOS33Std), DiskImg::kSectorOrderPhysical,
                            DiskImg::kFormatGenericPhysicalOrd, 35, 16, false) == kDIErrNone) {
            uint8_t buf[256];
            for (long t = 0; t < 35; t++) {
                for (int s = 0; s < 16; s++) {
                    // For t = 1, s = 2 and i = 3 the sum is 7 + 26 + 87 = 120. As 29 is odd, the
                    // 256 bytes of a sector take every value once.
                    for (int i = 0; i < 256; i++)
                        buf[i] = (uint8_t) (t * 7 + s * 13 + i * 29);
                    img.WriteTrackSector(t, s, buf);
                }
            }
            if (img.CloseImage() == kDIErrNone) {
                std::ifstream in(path, std::ios::binary);
                bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            }
        }
    }
    std::filesystem::remove_all(dir.data());
    return bytes;
}

const std::vector<uint8_t>& Image()
{
    // AppInit runs here because BENCHMARK_MAIN supplies main, so Image() has to be called before a
    // DiskImg is made. The static vector also keeps the buffer given to OpenImageFromBufferRO in
    // place until the program ends.
    static const std::vector<uint8_t> image = [] {
        Global::AppInit();
        return MakeImage();
    }();
    return image;
}

void BM_DecodeAllSectors(benchmark::State& state)
{
    const std::vector<uint8_t>& image = Image();
    DiskImg img;
    // 35 tracks of 6,656 bytes make 232,960. The tests run left to right, so analysis follows only
    // a good open and the descriptor is asked for last.
    if (image.size() != 232960 || img.OpenImageFromBufferRO(image.data(), (long) image.size()) != kDIErrNone ||
        img.AnalyzeImage() != kDIErrNone || img.GetNibbleDescr() == nullptr) {
        state.SkipWithError("could not make or open the image");
        return;
    }
    uint8_t buf[256];
    for (auto _ : state) {
        for (long t = 0; t < 35; t++) {
            for (int s = 0; s < 16; s++) {
                if (img.ReadTrackSectorSwapped(t, s, buf, DiskImg::kSectorOrderPhysical,
                                               DiskImg::kSectorOrderPhysical) != kDIErrNone) {
                    state.SkipWithError("sector unreadable");
                    return;
                }
                benchmark::DoNotOptimize(buf);
            }
        }
    }
    // The rate is for the encoded image, 232,960 bytes per pass, and not the 560 * 256 = 143,360
    // bytes decoded.
    state.SetBytesProcessed((int64_t) state.iterations() * (int64_t) image.size());
    state.SetItemsProcessed((int64_t) state.iterations() * 560);
}
BENCHMARK(BM_DecodeAllSectors)->Unit(benchmark::kMillisecond);

void BM_OpenAndAnalyze(benchmark::State& state)
{
    const std::vector<uint8_t>& image = Image();
    for (auto _ : state) {
        // A new object each pass, so construction, opening, analysis and destruction are all
        // timed.
        DiskImg img;
        if (img.OpenImageFromBufferRO(image.data(), (long) image.size()) != kDIErrNone ||
            img.AnalyzeImage() != kDIErrNone) {
            state.SkipWithError("could not open the image");
            return;
        }
        benchmark::DoNotOptimize(img.GetNibbleDescr());
    }
    state.SetBytesProcessed((int64_t) state.iterations() * (int64_t) image.size());
}
BENCHMARK(BM_OpenAndAnalyze)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
