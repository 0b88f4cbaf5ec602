/*
 * PngCheckTests.cpp: the PNG writer and reader checked against another PNG implementation (libpng,
 * used by this test only): files written here must decode to the same pixels there, and files
 * written there with every row filter and palette depth must decode to the same pixels here.
 */
#include "Png.h"

#include <gtest/gtest.h>
#include <png.h>

#include <csetjmp>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using korvane::reformat::DecodePNG;
using korvane::reformat::EncodePNG;
using korvane::reformat::RGBImage;

struct Picture {
    const char* name;
    int width, height;
    uint32_t colors;  // distinct colours drawn; above 256 the file is RGB
    bool noise;       // pseudo-random pixels, which compress badly (the data spans several chunks)
};

RGBImage Draw(const Picture& p)
{
    RGBImage img;
    img.Resize(p.width, p.height);
    uint32_t seed = 12345;
    for (int y = 0; y < p.height; y++) {
        for (int x = 0; x < p.width; x++) {
            seed = seed * 1103515245u + 12345u;
            const uint32_t n = p.noise ? seed >> 8 : (uint32_t) (x / 7 + y * 3);
            img.Set(x, y, (n % p.colors) * 0x050301u + (p.noise ? (seed & 0xFF) << 16 : 0));
        }
    }
    return img;
}

/* libpng's reading of a file, as 8-bit RGB; empty with the reason on failure. */
std::vector<uint8_t> ReadWithLibpng(const std::vector<uint8_t>& file, int* pWidth, int* pHeight, std::string* pError)
{
    png_image image = {};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, file.data(), file.size())) {
        *pError = image.message;
        return {};
    }
    image.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) {
        *pError = image.message;
        return {};
    }
    *pWidth = (int) image.width;
    *pHeight = (int) image.height;
    return rgb;
}

class PngWritten : public testing::TestWithParam<Picture> {};

TEST_P(PngWritten, DecodesToTheSamePixelsInLibpng)
{
    const RGBImage img = Draw(GetParam());
    std::vector<uint8_t> file;
    std::string err;
    ASSERT_TRUE(EncodePNG(img, &file, &err)) << err;
    int width = 0, height = 0;
    const std::vector<uint8_t> rgb = ReadWithLibpng(file, &width, &height, &err);
    ASSERT_FALSE(rgb.empty()) << err;
    EXPECT_EQ(width, img.width);
    EXPECT_EQ(height, img.height);
    EXPECT_TRUE(rgb == img.rgb) << "libpng reads other pixels";
}

const Picture kPictures[] = {
    { "OnePixel", 1, 1, 1, false },
    { "HiRes", 280, 192, 6, false },
    { "SuperHiRes", 640, 200, 256, false },
    { "ManyColours", 300, 7, 300, false },
    { "NoiseOverSeveralChunks", 1024, 512, 1u << 24, true },
};

INSTANTIATE_TEST_SUITE_P(Pictures, PngWritten, testing::ValuesIn(kPictures),
                         [](const testing::TestParamInfo<Picture>& info) { return std::string(info.param.name); });

/* A file written by libpng: 8-bit RGB or palette indexes of `depth` bits, every row with one filter. */
struct Written {
    int colorType;
    int depth;
    int filter;  // PNG_FILTER_NONE, _SUB, _UP, _AVG or _PAETH
    const char* name;
};

bool WriteWithLibpng(const Written& w, const RGBImage& img, const std::vector<uint8_t>& indexes,
                     const std::vector<png_color>& palette, std::vector<uint8_t>* pFile)
{
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(
        png, pFile,
        [](png_structp p, png_bytep data, png_size_t len) {
            auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(p));
            out->insert(out->end(), data, data + len);
        },
        nullptr);
    png_set_filter(png, 0, w.filter);
    png_set_IHDR(png, info, (png_uint_32) img.width, (png_uint_32) img.height, w.depth, w.colorType,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (w.colorType == PNG_COLOR_TYPE_PALETTE)
        png_set_PLTE(png, info, palette.data(), (int) palette.size());
    png_write_info(png, info);
    if (w.colorType == PNG_COLOR_TYPE_PALETTE)
        png_set_packing(png);  // one index per byte in, packed to the depth in the file
    for (int y = 0; y < img.height; y++) {
        const uint8_t* row = w.colorType == PNG_COLOR_TYPE_PALETTE ? &indexes[(size_t) y * img.width]
                                                                   : &img.rgb[(size_t) y * img.width * 3];
        png_write_row(png, row);
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

class PngRead : public testing::TestWithParam<Written> {};

TEST_P(PngRead, ReadsLibpngFilesToTheSamePixels)
{
    const Written w = GetParam();
    // Odd width, so that packed rows end inside a byte; pseudo-random pixels, so that each filter's
    // predictor meets every case (Paeth's ties among them).
    const int width = 37, height = 23;
    const size_t colors = w.colorType == PNG_COLOR_TYPE_PALETTE ? (size_t) 1 << w.depth : 0;
    std::vector<png_color> palette;
    for (size_t i = 0; i < colors; i++)
        palette.push_back({ (png_byte) (i * 7), (png_byte) (255 - i), (png_byte) (i * 13) });
    RGBImage img;
    img.Resize(width, height);
    std::vector<uint8_t> indexes((size_t) width * height);
    uint32_t seed = 99;
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x++) {
            seed = seed * 1103515245u + 12345u;
            if (colors > 0) {
                const size_t i = (size_t) (seed >> 16) % colors;
                indexes[(size_t) y * width + x] = (uint8_t) i;
                img.Set(x, y, (uint32_t) palette[i].red << 16 | (uint32_t) palette[i].green << 8 | palette[i].blue);
            } else {
                // Mostly smooth, with jumps: both small and large differences between neighbours.
                const uint32_t jump = (seed >> 28) == 0 ? seed >> 8 : 0;
                img.Set(x, y, ((uint32_t) (x * 5 + y) << 16 | (uint32_t) (x * y) << 8 | (uint32_t) (x ^ y) * 9) ^ jump);
            }
        }
    }
    std::vector<uint8_t> file;
    ASSERT_TRUE(WriteWithLibpng(w, img, indexes, palette, &file));
    RGBImage back;
    std::string err;
    ASSERT_TRUE(DecodePNG(file, &back, &err)) << err;
    EXPECT_EQ(back.width, width);
    EXPECT_EQ(back.height, height);
    EXPECT_TRUE(back.rgb == img.rgb) << "other pixels than libpng wrote";
}

const Written kWritten[] = {
    { PNG_COLOR_TYPE_RGB, 8, PNG_FILTER_NONE, "RGBNone" },
    { PNG_COLOR_TYPE_RGB, 8, PNG_FILTER_SUB, "RGBSub" },
    { PNG_COLOR_TYPE_RGB, 8, PNG_FILTER_UP, "RGBUp" },
    { PNG_COLOR_TYPE_RGB, 8, PNG_FILTER_AVG, "RGBAverage" },
    { PNG_COLOR_TYPE_RGB, 8, PNG_FILTER_PAETH, "RGBPaeth" },
    { PNG_COLOR_TYPE_PALETTE, 8, PNG_FILTER_PAETH, "Palette8Paeth" },
    { PNG_COLOR_TYPE_PALETTE, 4, PNG_FILTER_AVG, "Palette4Average" },
    { PNG_COLOR_TYPE_PALETTE, 2, PNG_FILTER_SUB, "Palette2Sub" },
    { PNG_COLOR_TYPE_PALETTE, 1, PNG_FILTER_UP, "Palette1Up" },
};

INSTANTIATE_TEST_SUITE_P(Kinds, PngRead, testing::ValuesIn(kWritten),
                         [](const testing::TestParamInfo<Written>& info) { return std::string(info.param.name); });

}  // namespace
