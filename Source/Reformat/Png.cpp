/*
 * Png.cpp: PNG writing and reading in memory. The chunks are framed here; the picture data goes
 * through zlib's deflate and inflate, and the chunk checksums are zlib's CRC-32. Writing needs only
 * what the converters make (8-bit indexed or RGB, no interlace); reading takes any 8-bit RGB or
 * palette PNG of 1 to 8 bits, with every row filter.
 */
#include "Png.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace korvane::reformat {

namespace {

constexpr uint8_t kSignature[8] = { 0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n' };

constexpr uint8_t kColorTypeRGB = 2;
constexpr uint8_t kColorTypePalette = 3;

// IHDR's fields, after the chunk's length and type.
constexpr size_t kIHDRLength = 13;
constexpr size_t kWidthOffset = 0;
constexpr size_t kHeightOffset = 4;
constexpr size_t kBitDepthOffset = 8;
constexpr size_t kColorTypeOffset = 9;
constexpr size_t kCompressionOffset = 10;
constexpr size_t kFilterMethodOffset = 11;
constexpr size_t kInterlaceOffset = 12;

// The largest picture read back: far above any Apple II or Macintosh picture, far below what
// would exhaust memory.
constexpr uint64_t kMaxPixels = 64u * 1024 * 1024;

// A chunk's data is at most 2^31-1 bytes; the picture data is split into chunks well under that.
constexpr size_t kMaxIDATLength = 1u << 20;

void PutLongBE(std::vector<uint8_t>* pOut, uint32_t value)
{
    pOut->push_back((uint8_t) (value >> 24));
    pOut->push_back((uint8_t) (value >> 16));
    pOut->push_back((uint8_t) (value >> 8));
    pOut->push_back((uint8_t) value);
}

uint32_t GetLongBE(const uint8_t* p)
{
    return (uint32_t) p[0] << 24 | (uint32_t) p[1] << 16 | (uint32_t) p[2] << 8 | p[3];
}

/* One chunk: length, type, data, and the CRC-32 of type and data. */
void PutChunk(std::vector<uint8_t>* pOut, const char type[4], const uint8_t* data, size_t len)
{
    PutLongBE(pOut, (uint32_t) len);
    const size_t typeAt = pOut->size();
    pOut->insert(pOut->end(), type, type + 4);
    if (len > 0)
        pOut->insert(pOut->end(), data, data + len);
    const uLong crc = crc32(crc32(0L, Z_NULL, 0), pOut->data() + typeAt, (uInt) (len + 4));
    PutLongBE(pOut, (uint32_t) crc);
}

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

/* The rows, each after its filter byte (0: none), deflated into *pOut straight from the pixels. */
bool DeflateRows(const uint8_t* pixels, size_t rowBytes, size_t rows, std::vector<uint8_t>* pOut, std::string* pError)
{
    z_stream zs = {};
    // Apple II pictures are flat colour: fast run-length deflate of unfiltered rows packs them well.
    if (deflateInit2(&zs, 1, Z_DEFLATED, 15, 8, Z_RLE) != Z_OK) {
        *pError = "zlib could not start";
        return false;
    }
    pOut->resize(16 * 1024);  // doubled whenever deflate fills it
    zs.next_out = pOut->data();
    zs.avail_out = (uInt) pOut->size();
    // Deflates len bytes at p; with Z_FINISH, also everything still held back.
    auto feed = [&](const uint8_t* p, size_t len, int flush) {
        zs.next_in = const_cast<Bytef*>(p);
        zs.avail_in = (uInt) len;
        for (;;) {
            if (zs.avail_out == 0) {
                const size_t used = pOut->size();
                pOut->resize(used * 2);
                zs.next_out = pOut->data() + used;
                zs.avail_out = (uInt) used;
            }
            const int status = deflate(&zs, flush);
            if (status == Z_STREAM_END)
                return true;
            if (status != Z_OK && status != Z_BUF_ERROR)
                return false;
            if (flush == Z_NO_FLUSH && zs.avail_in == 0)
                return true;
        }
    };
    // One call per row: the row behind its filter byte, in a buffer used again for every row.
    std::vector<uint8_t> row(rowBytes + 1, 0);
    bool ok = true;
    for (size_t y = 0; ok && y < rows; y++) {
        memcpy(row.data() + 1, pixels + y * rowBytes, rowBytes);
        ok = feed(row.data(), row.size(), Z_NO_FLUSH);
    }
    ok = ok && feed(nullptr, 0, Z_FINISH);
    pOut->resize(zs.total_out);
    deflateEnd(&zs);
    if (!ok) {
        *pError = "zlib could not compress the picture";
        return false;
    }
    return true;
}

/* Paeth's predictor: whichever of left, up and upper-left is nearest to left + up - upper-left. */
uint8_t Paeth(uint8_t a, uint8_t b, uint8_t c)
{
    const int p = (int) a + b - c;
    const int pa = p > a ? p - a : a - p;
    const int pb = p > b ? p - b : b - p;
    const int pc = p > c ? p - c : c - p;
    if (pa <= pb && pa <= pc)
        return a;
    return pb <= pc ? b : c;
}

/* Undoes one row's filter in place; prev is the row above, already undone (zeros for the first). */
bool Unfilter(uint8_t filter, uint8_t* row, const uint8_t* prev, size_t len, size_t bpp)
{
    switch (filter) {
    case 0:
        return true;
    case 1:
        for (size_t i = bpp; i < len; i++)
            row[i] = (uint8_t) (row[i] + row[i - bpp]);
        return true;
    case 2:
        for (size_t i = 0; i < len; i++)
            row[i] = (uint8_t) (row[i] + prev[i]);
        return true;
    case 3:
        for (size_t i = 0; i < len; i++)
            row[i] = (uint8_t) (row[i] + (((i >= bpp ? row[i - bpp] : 0) + prev[i]) >> 1));
        return true;
    case 4:
        for (size_t i = 0; i < len; i++)
            row[i] = (uint8_t) (row[i] + Paeth(i >= bpp ? row[i - bpp] : 0, prev[i], i >= bpp ? prev[i - bpp] : 0));
        return true;
    default:
        return false;
    }
}

/* Inflates exactly `expected` bytes; more or fewer is a damaged file. */
bool InflateAll(const std::vector<uint8_t>& in, size_t expected, std::vector<uint8_t>* pOut, std::string* pError)
{
    z_stream zs = {};
    if (inflateInit(&zs) != Z_OK) {
        *pError = "zlib could not start";
        return false;
    }
    pOut->resize(expected + 1);  // one spare byte shows data past the picture's end
    zs.next_in = const_cast<Bytef*>(in.data());
    zs.avail_in = (uInt) in.size();
    zs.next_out = pOut->data();
    zs.avail_out = (uInt) pOut->size();
    const int status = inflate(&zs, Z_FINISH);
    const size_t got = zs.total_out;
    const std::string reason = zs.msg != nullptr ? zs.msg : "inflate failed";
    inflateEnd(&zs);
    if (status != Z_STREAM_END && status != Z_BUF_ERROR && status != Z_OK) {
        *pError = "the picture data is damaged (" + reason + ")";
        return false;
    }
    if (got != expected) {
        *pError = got < expected ? "the picture data ends early" : "the picture data is longer than the picture";
        return false;
    }
    pOut->resize(expected);
    return true;
}

}  // namespace

bool EncodePNG(const RGBImage& image, std::vector<uint8_t>* pPNG, std::string* pError)
{
    pPNG->clear();
    if (image.width <= 0 || image.height <= 0) {
        *pError = "the picture is empty";
        return false;
    }
    std::vector<uint32_t> colors;
    std::vector<uint8_t> indexes;
    const bool indexed = ToPalette(image, &colors, &indexes);
    const size_t rowBytes = (size_t) image.width * (indexed ? 1 : 3);
    std::vector<uint8_t> packed;
    if (!DeflateRows(indexed ? indexes.data() : image.rgb.data(), rowBytes, (size_t) image.height, &packed, pError))
        return false;

    pPNG->assign(kSignature, kSignature + sizeof(kSignature));
    std::vector<uint8_t> header;
    PutLongBE(&header, (uint32_t) image.width);
    PutLongBE(&header, (uint32_t) image.height);
    header.push_back(8);  // bits per sample
    header.push_back(indexed ? kColorTypePalette : kColorTypeRGB);
    header.push_back(0);  // deflate
    header.push_back(0);  // adaptive filtering (every row here says "none")
    header.push_back(0);  // not interlaced
    PutChunk(pPNG, "IHDR", header.data(), header.size());
    if (indexed) {
        std::vector<uint8_t> plte;
        for (uint32_t c : colors) {
            plte.push_back((uint8_t) (c >> 16));
            plte.push_back((uint8_t) (c >> 8));
            plte.push_back((uint8_t) c);
        }
        PutChunk(pPNG, "PLTE", plte.data(), plte.size());
    }
    for (size_t at = 0; at < packed.size(); at += kMaxIDATLength)
        PutChunk(pPNG, "IDAT", packed.data() + at, std::min(kMaxIDATLength, packed.size() - at));
    PutChunk(pPNG, "IEND", nullptr, 0);
    return true;
}

bool DecodePNG(const std::vector<uint8_t>& data, RGBImage* pImage, std::string* pError)
{
    if (data.size() < sizeof(kSignature) || memcmp(data.data(), kSignature, sizeof(kSignature)) != 0) {
        *pError = "not a PNG file";
        return false;
    }
    uint32_t width = 0, height = 0;
    uint8_t bitDepth = 0, colorType = 0;
    bool haveHeader = false, ended = false;
    std::vector<uint8_t> palette;
    std::vector<uint8_t> packed;
    size_t pos = sizeof(kSignature);
    while (!ended) {
        if (data.size() - pos < 12) {
            *pError = "the PNG data ends early";
            return false;
        }
        const uint32_t len = GetLongBE(&data[pos]);
        if (len > data.size() - pos - 12) {
            *pError = "the PNG data ends early";
            return false;
        }
        const uint8_t* type = &data[pos + 4];
        const uint8_t* body = &data[pos + 8];
        const uLong crc = crc32(crc32(0L, Z_NULL, 0), type, len + 4);
        if (crc != GetLongBE(body + len)) {
            *pError = "a PNG chunk's checksum is wrong";
            return false;
        }
        pos += 12 + (size_t) len;
        if (!haveHeader && memcmp(type, "IHDR", 4) != 0) {
            *pError = "the PNG header is missing";
            return false;
        }
        if (memcmp(type, "IHDR", 4) == 0) {
            if (haveHeader || len != kIHDRLength) {
                *pError = "the PNG header is damaged";
                return false;
            }
            haveHeader = true;
            width = GetLongBE(body + kWidthOffset);
            height = GetLongBE(body + kHeightOffset);
            bitDepth = body[kBitDepthOffset];
            colorType = body[kColorTypeOffset];
            const bool paletteDepth = bitDepth == 1 || bitDepth == 2 || bitDepth == 4 || bitDepth == 8;
            if (!(colorType == kColorTypeRGB && bitDepth == 8) && !(colorType == kColorTypePalette && paletteDepth)) {
                *pError = "not an 8-bit RGB PNG";
                return false;
            }
            if (body[kCompressionOffset] != 0 || body[kFilterMethodOffset] != 0) {
                *pError = "the PNG header is damaged";
                return false;
            }
            if (body[kInterlaceOffset] != 0) {
                *pError = "interlaced PNG files are not read";
                return false;
            }
            if (width == 0 || height == 0 || width > 0x7FFFFFFF || height > 0x7FFFFFFF ||
                (uint64_t) width * height > kMaxPixels) {
                *pError = "the PNG picture's size is out of range";
                return false;
            }
        } else if (memcmp(type, "PLTE", 4) == 0) {
            if (len == 0 || len % 3 != 0 || len > 256 * 3) {
                *pError = "the PNG palette is damaged";
                return false;
            }
            palette.assign(body, body + len);
        } else if (memcmp(type, "IDAT", 4) == 0) {
            packed.insert(packed.end(), body, body + len);
        } else if (memcmp(type, "IEND", 4) == 0) {
            ended = true;
        } else if ((type[0] & 0x20) == 0) {
            // An upper-case first letter marks a chunk the picture cannot be shown without.
            *pError = "the PNG file needs a chunk this reader does not know";
            return false;
        }
    }
    if (colorType == kColorTypePalette && palette.empty()) {
        *pError = "the PNG palette is missing";
        return false;
    }

    const size_t samples = colorType == kColorTypeRGB ? 3 : 1;
    const size_t rowBytes = ((size_t) width * samples * bitDepth + 7) / 8;
    const size_t bpp = colorType == kColorTypeRGB ? 3 : 1;  // filter distance, in whole bytes
    std::vector<uint8_t> raw;
    if (!InflateAll(packed, (rowBytes + 1) * height, &raw, pError))
        return false;

    pImage->Resize((int) width, (int) height);
    std::vector<uint8_t> zeros(rowBytes, 0);
    const uint8_t* prev = zeros.data();
    const size_t colors = palette.size() / 3;
    for (size_t y = 0; y < height; y++) {
        uint8_t* row = &raw[y * (rowBytes + 1)];
        if (!Unfilter(row[0], row + 1, prev, rowBytes, bpp)) {
            *pError = "a PNG row has an unknown filter";
            return false;
        }
        uint8_t* out = &pImage->rgb[y * width * 3];
        if (colorType == kColorTypeRGB) {
            memcpy(out, row + 1, rowBytes);
        } else {
            const unsigned mask = (1u << bitDepth) - 1;
            for (size_t x = 0; x < width; x++) {
                const size_t bit = x * bitDepth;
                const unsigned index = (row[1 + bit / 8] >> (8 - bitDepth - bit % 8)) & mask;
                if (index >= colors) {
                    *pError = "a PNG pixel names a colour the palette lacks";
                    return false;
                }
                memcpy(out + x * 3, &palette[index * 3], 3);
            }
        }
        prev = row + 1;
    }
    return true;
}

}  // namespace korvane::reformat
