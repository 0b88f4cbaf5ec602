/*
 * Png.h: an RGB picture in memory, and its PNG file form.
 *
 * Calls zlib. Called by the picture converters.
 */
#ifndef KORVANE_REFORMAT_PNG_H
#define KORVANE_REFORMAT_PNG_H

#include <cstdint>
#include <string>
#include <vector>

namespace korvane::reformat {

struct RGBImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;  // width * height * 3, rows top to bottom

    void Resize(int w, int h)
    {
        width = w;
        height = h;
        rgb.assign((size_t) w * h * 3, 0);
    }
    void Set(int x, int y, uint32_t color)
    {
        uint8_t* p = &rgb[((size_t) y * width + x) * 3];
        p[0] = (uint8_t) (color >> 16);
        p[1] = (uint8_t) (color >> 8);
        p[2] = (uint8_t) color;
    }
    uint32_t Get(int x, int y) const
    {
        const uint8_t* p = &rgb[((size_t) y * width + x) * 3];
        return (uint32_t) p[0] << 16 | (uint32_t) p[1] << 8 | p[2];
    }
};

/* The picture as a PNG file (indexed when it has at most 256 colours); false with the reason when
 * it cannot be made (an empty picture). */
bool EncodePNG(const RGBImage& image, std::vector<uint8_t>* pPNG, std::string* pError);

/* Reads a PNG of 8-bit RGB or of palette indexes (1 to 8 bits, as EncodePNG writes them) back as
 * RGB; false with the reason for any other kind or a damaged file. For tests and previews. */
bool DecodePNG(const std::vector<uint8_t>& png, RGBImage* pImage, std::string* pError);

}  // namespace korvane::reformat

#endif  // KORVANE_REFORMAT_PNG_H
