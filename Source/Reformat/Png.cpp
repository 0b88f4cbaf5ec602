/*
 * Png.cpp: PNG writing and reading through libpng, in memory.
 */
#include "Png.h"

#include <png.h>

#include <cstring>

namespace korvane::reformat {

namespace {

struct WriteState {
    std::vector<uint8_t>* pOut;
};

void WriteData(png_structp png, png_bytep data, png_size_t len)
{
    auto* st = static_cast<WriteState*>(png_get_io_ptr(png));
    st->pOut->insert(st->pOut->end(), data, data + len);
}

void FlushData(png_structp) {}

/*
 * The picture as palette indexes when it has at most 256 colours (every Apple II picture does):
 * a third of the bytes to compress, and a smaller file.
 */
bool ToPalette(const RGBImage& image, std::vector<uint32_t>* pColors, std::vector<uint8_t>* pIndexes)
{
    constexpr size_t kSlots = 1024;  // open addressing, kept under a quarter full
    uint32_t keys[kSlots];
    uint8_t values[kSlots];
    bool used[kSlots] = {};
    const size_t n = (size_t) image.width * image.height;
    pIndexes->resize(n);
    uint32_t last = 0xFFFFFFFF;
    uint8_t lastIndex = 0;
    for (size_t i = 0; i < n; i++) {
        const uint8_t* p = &image.rgb[i * 3];
        const uint32_t c = (uint32_t) p[0] << 16 | (uint32_t) p[1] << 8 | p[2];
        if (c != last) {
            size_t h = (c * 2654435761u) >> 22;
            while (used[h] && keys[h] != c)
                h = (h + 1) % kSlots;
            if (!used[h]) {
                if (pColors->size() == 256)
                    return false;
                used[h] = true;
                keys[h] = c;
                values[h] = (uint8_t) pColors->size();
                pColors->push_back(c);
            }
            last = c;
            lastIndex = values[h];
        }
        (*pIndexes)[i] = lastIndex;
    }
    return true;
}

struct ReadState {
    const std::vector<uint8_t>* pIn;
    size_t pos;
};

void ReadData(png_structp png, png_bytep data, png_size_t len)
{
    auto* st = static_cast<ReadState*>(png_get_io_ptr(png));
    if (st->pos + len > st->pIn->size())
        png_error(png, "the PNG data ends early");
    memcpy(data, st->pIn->data() + st->pos, len);
    st->pos += len;
}

void ErrorFn(png_structp png, png_const_charp msg)
{
    auto* pError = static_cast<std::string*>(png_get_error_ptr(png));
    *pError = msg;
    png_longjmp(png, 1);
}

void WarnFn(png_structp, png_const_charp) {}

}  // namespace

bool EncodePNG(const RGBImage& image, std::vector<uint8_t>* pPNG, std::string* pError)
{
    pPNG->clear();
    if (image.width <= 0 || image.height <= 0) {
        *pError = "the picture is empty";
        return false;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, pError, ErrorFn, WarnFn);
    if (!png) {
        *pError = "libpng could not start";
        return false;
    }
    png_infop info = png_create_info_struct(png);
    WriteState st{ pPNG };
    std::vector<png_const_bytep> rows((size_t) image.height);
    std::vector<uint32_t> colors;
    std::vector<uint8_t> indexes;
    const bool indexed = ToPalette(image, &colors, &indexes);
    std::vector<png_color> plte;
    for (uint32_t c : colors)
        plte.push_back({ (png_byte) (c >> 16), (png_byte) (c >> 8), (png_byte) c });
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        pPNG->clear();
        return false;
    }
    png_set_write_fn(png, &st, WriteData, FlushData);
    // Apple II pictures are flat colour: fast run-length deflate of unfiltered rows packs them well.
    png_set_compression_level(png, 1);
    png_set_compression_strategy(png, 3 /* Z_RLE */);
    png_set_filter(png, 0, PNG_FILTER_NONE);
    png_set_IHDR(png, info, (png_uint_32) image.width, (png_uint_32) image.height, 8,
                 indexed ? PNG_COLOR_TYPE_PALETTE : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (indexed)
        png_set_PLTE(png, info, plte.data(), (int) plte.size());
    png_write_info(png, info);
    for (int y = 0; y < image.height; y++) {
        rows[(size_t) y] = indexed ? indexes.data() + (size_t) y * image.width
                                   : image.rgb.data() + (size_t) y * image.width * 3;
    }
    png_write_rows(png, const_cast<png_bytepp>(rows.data()), (png_uint_32) image.height);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

bool DecodePNG(const std::vector<uint8_t>& data, RGBImage* pImage, std::string* pError)
{
    if (data.size() < 8 || png_sig_cmp(data.data(), 0, 8) != 0) {
        *pError = "not a PNG file";
        return false;
    }
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, pError, ErrorFn, WarnFn);
    if (!png) {
        *pError = "libpng could not start";
        return false;
    }
    png_infop info = png_create_info_struct(png);
    ReadState st{ &data, 0 };
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_set_read_fn(png, &st, ReadData);
    png_read_info(png, info);
    if (png_get_color_type(png, info) == PNG_COLOR_TYPE_PALETTE) {
        png_set_palette_to_rgb(png);
        png_read_update_info(png, info);
    }
    if (png_get_bit_depth(png, info) != 8 || png_get_color_type(png, info) != PNG_COLOR_TYPE_RGB) {
        png_destroy_read_struct(&png, &info, nullptr);
        *pError = "not an 8-bit RGB PNG";
        return false;
    }
    pImage->Resize((int) png_get_image_width(png, info), (int) png_get_image_height(png, info));
    for (int y = 0; y < pImage->height; y++)
        png_read_row(png, pImage->rgb.data() + (size_t) y * pImage->width * 3, nullptr);
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

}  // namespace korvane::reformat
