/*
 * Pictures.h: Apple II and IIgs screen pictures (and MacPaint) decoded to RGB.
 *
 * Hi-res: 280x192, colour as an NTSC monitor shows it (two lit neighbours are white, a lone dot takes
 * the colour of its column's phase and of its byte's palette bit, a dark dot between two dots of one
 * colour takes that colour) or monochrome. Double hi-res: 560x192 monochrome or 140x192 in 16 colours.
 * Lo-res 40x48 and double lo-res 80x48 blocks, each drawn 7x4 or 3.5x4 (so 280x192 and 560x192).
 * Super hi-res: 320 or 640 pixels a line from the scan-line control bytes and 16 palettes; a picture
 * with any 640-mode line is drawn 640 wide, its 320-mode lines doubled.
 *
 * Calls Png's RGBImage. Called by the converter table.
 */
#ifndef KORVANE_REFORMAT_PICTURES_H
#define KORVANE_REFORMAT_PICTURES_H

#include "Png.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace korvane::reformat {

/* The 16 lo-res colours (also the double hi-res ones, in lo-res order), as 0xRRGGBB. */
extern const uint32_t kLoResColors[16];

/* The offset in a hi-res page of the first byte of screen line y (0 to 191). */
size_t HiResRowOffset(int y);
/* The offset in a text/lo-res page of the first byte of text row r (0 to 23). */
size_t TextRowOffset(int r);

/* Expands PackBytes data; false when it is cut short or would pass outLimit bytes. */
bool UnpackBytes(std::span<const uint8_t> packed, size_t outLimit, std::vector<uint8_t>* pOut, size_t* pUsed);
/* Packs bytes in the PackBytes form (for tests and writers). */
std::vector<uint8_t> PackBytes(std::span<const uint8_t> raw);

bool DecodeHiRes(std::span<const uint8_t> data, bool color, RGBImage* pImage, std::string* pError);
bool DecodeDoubleHiRes(std::span<const uint8_t> data, bool color, RGBImage* pImage, std::string* pError);
bool DecodeLoRes(std::span<const uint8_t> data, RGBImage* pImage, std::string* pError);
bool DecodeDoubleLoRes(std::span<const uint8_t> data, RGBImage* pImage, std::string* pError);
/* An unpacked 32 KB super hi-res screen (pixels, SCBs, palettes). */
bool DecodeSuperHiRes(std::span<const uint8_t> data, RGBImage* pImage, std::string* pError);
/* A PackBytes-packed 32 KB screen ($C0/$0001). */
bool DecodePackedSuperHiRes(std::span<const uint8_t> data, RGBImage* pImage, std::string* pError);
/* An Apple Preferred Format picture ($C0/$0002): its MAIN block. */
bool DecodeAPF(std::span<const uint8_t> data, RGBImage* pImage, std::string* pError);
/* A Paintworks picture ($C0/$0000): palette, background, patterns, packed 320-pixel lines. */
bool DecodePaintworks(std::span<const uint8_t> data, RGBImage* pImage, std::string* pError);
/* A MacPaint document: 512-byte header, PackBits lines of 576 dots, 720 lines. */
bool DecodeMacPaint(std::span<const uint8_t> data, RGBImage* pImage, std::string* pError);

}  // namespace korvane::reformat

#endif  // KORVANE_REFORMAT_PICTURES_H
