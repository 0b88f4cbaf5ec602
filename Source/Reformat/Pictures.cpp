/*
 * Pictures.cpp: screen layouts and picture file forms to RGB.
 */
#include "Pictures.h"

#include <algorithm>

namespace korvane::reformat {

// Decodes Apple II, IIgs and MacPaint picture data into RGB images. Each decoder checks the size
// or header, sizes the image, then sets every pixel; on failure it returns false with a message.
// Hi-res and lo-res forms find their interleaved rows through two offset functions, and this table
// of lo-res colour numbers also serves double hi-res. The super hi-res, APF and Paintworks
// decoders share one line drawer and one palette reader, and packed input goes through UnpackBytes
// first. MacPaint has its own run-length decoding.
const uint32_t kLoResColors[16] = {
    0x000000, 0xE31E60, 0x604EBD, 0xFF44FD, 0x00A360, 0x9C9C9C, 0x14CFFD, 0xD0C3FF,
    0x607203, 0xFF6A3C, 0x9C9C9C, 0xFFA0D0, 0x14F53C, 0xD0DD8D, 0x72FFD0, 0xFFFFFF,
};

namespace {

constexpr uint32_t kBlack = 0x000000;
constexpr uint32_t kWhite = 0xFFFFFF;
constexpr size_t kHiResPageLen = 0x2000;
constexpr size_t kHiResMinLen = 8184;  // the last 8 bytes are a screen hole, often not saved
constexpr size_t kLoResMinLen = 1016;  // up to the end of the last text row
constexpr size_t kLoResPageLen = 0x400;
constexpr size_t kSHRLen = 0x8000;
constexpr size_t kSHRBytesPerLine = 160;
constexpr size_t kSCBOffset = 0x7D00;
constexpr size_t kPaletteOffset = 0x7E00;
constexpr int kSHRLines = 200;
constexpr size_t kPaintworksHeaderLen = 0x222;  // palette, background colour, 16 patterns
constexpr int kPaintworksMaxLines = 396;
constexpr size_t kMacPaintHeaderLen = 512;
constexpr int kMacPaintWidth = 576;
constexpr int kMacPaintHeight = 720;

/* Hi-res dot colours by column phase (even, odd) and palette bit. */
uint32_t HiResColor(int x, bool palette)
{
    static const uint32_t kColors[2][2] = { { 0xFF44FD, 0x14F53C }, { 0x14CFFD, 0xFF6A3C } };
    // The palette bit picks the pair and the column's parity the colour within it, so one bit
    // pattern changes colour when moved by one dot.
    return kColors[palette ? 1 : 0][x & 1];
}

uint32_t IIgsColor(uint16_t w)
{
    const uint32_t r = (w >> 8) & 0xF, g = (w >> 4) & 0xF, b = w & 0xF;
    // Multiplying by 17 repeats the hex digit, which maps 0 to 15 onto 0 to 255 exactly: $0F80
    // becomes FF8800.
    return (r * 17) << 16 | (g * 17) << 8 | (b * 17);
}

// Little-endian with no bounds check; callers make sure beforehand that both bytes exist.
uint16_t Short(std::span<const uint8_t> d, size_t off)
{
    return (uint16_t) (d[off] | d[off + 1] << 8);
}

uint32_t Long(std::span<const uint8_t> d, size_t off)
{
    return (uint32_t) d[off] | (uint32_t) d[off + 1] << 8 | (uint32_t) d[off + 2] << 16 | (uint32_t) d[off + 3] << 24;
}

// Rotates within four bits: 8 becomes 1 and 9 becomes 3. The value must be below 16, or its upper
// bits would leak into the result.
uint8_t Rol4(uint8_t v)
{
    return (uint8_t) (((v << 1) | (v >> 3)) & 0x0F);
}

/* One super hi-res line of bytes to pixels, with a 16-colour palette (as RGB) and the line's SCB. */
void DrawSHRLine(std::span<const uint8_t> bytes, const uint32_t* palette, uint8_t scb, int y, int outWidth,
                 RGBImage* pImage)
{
    const bool mode640 = (scb & 0x80) != 0;
    const bool fill = (scb & 0x20) != 0;
    // Drops pixels past the right edge. A line's bytes may hold more pixels than the image is
    // wide: 5 pixels at two a byte need 3 bytes, which hold 6.
    auto put = [pImage, y](int x, uint32_t c) {
        if (x < pImage->width)
            pImage->Set(x, y, c);
    };
    if (mode640) {
        // Whole-number scale, kept at 1 or more because a line padded to full bytes can hold more
        // pixels than outWidth and the division would give 0. The bytes must not be empty.
        const int scale = std::max(1, outWidth / (int) (bytes.size() * 4));
        for (size_t i = 0; i < bytes.size(); i++) {
            for (int j = 0; j < 4; j++) {
                const int v = (bytes[i] >> (6 - 2 * j)) & 3;
                // In 640 mode each of the four dots in a byte has its own four palette entries:
                // the first uses 8 to 11, the second 12 to 15, the third 0 to 3 and the fourth 4
                // to 7.
                const uint32_t c = palette[((j + 2) % 4) * 4 + v];
                for (int s = 0; s < scale; s++)
                    put(((int) i * 4 + j) * scale + s, c);
            }
        }
        return;
    }
    // A 160-byte line holds 320 pixels here, so in a 640-wide image each is drawn twice and the
    // line still fills the width.
    const int scale = std::max(1, outWidth / (int) (bytes.size() * 2));
    // Fill starts afresh on each line: zeros at the left edge show palette colour 0 until another
    // value appears.
    uint32_t last = palette[0];
    for (size_t i = 0; i < bytes.size(); i++) {
        for (int j = 0; j < 2; j++) {
            const int v = j == 0 ? bytes[i] >> 4 : bytes[i] & 0x0F;
            uint32_t c = palette[v];
            if (fill && v == 0)
                c = last;  // fill mode: colour 0 repeats the dot to its left
            last = c;
            for (int s = 0; s < scale; s++)
                put(((int) i * 2 + j) * scale + s, c);
        }
    }
}

// Reads 32 bytes, sixteen little-endian colour words, from off; the caller checks that they are
// there.
void ReadPalette(std::span<const uint8_t> d, size_t off, uint32_t* pColors)
{
    for (int i = 0; i < 16; i++)
        pColors[i] = IIgsColor(Short(d, off + 2 * (size_t) i));
}

}  // namespace

// Rows are interleaved three ways: by line within a group of eight, by group within a third, and
// by third of the screen. Row 100 gives 4 * $400 + 4 * $80 + 1 * $28 = $1228. Valid for y from 0
// to 191.
size_t HiResRowOffset(int y)
{
    return (size_t) ((y & 7) * 0x400 + ((y >> 3) & 7) * 0x80 + (y >> 6) * 0x28);
}

// The same interleave for 24 text rows. Row 23 starts at 7 * $80 + 2 * $28 = 976, and its 40 bytes
// end at 1016, which is kLoResMinLen.
size_t TextRowOffset(int r)
{
    return (size_t) ((r & 7) * 0x80 + (r >> 3) * 0x28);
}

// The top two bits of each flag byte choose the form and the low six hold the count less one, so
// $43 $00 expands to four zeros. True means only that no form was cut short or overran outLimit:
// input that ends early also succeeds, so callers needing an exact size must compare it
// themselves.
bool UnpackBytes(std::span<const uint8_t> packed, size_t outLimit, std::vector<uint8_t>* pOut, size_t* pUsed)
{
    std::vector<uint8_t>& out = *pOut;
    out.clear();
    out.reserve(outLimit);
    size_t i = 0;
    while (i < packed.size() && out.size() < outLimit) {
        const uint8_t flag = packed[i++];
        const size_t count = (size_t) (flag & 0x3F) + 1;
        // Each case tests its output against this before inserting, so the result cannot grow past
        // outLimit.
        const size_t room = outLimit - out.size();
        switch (flag >> 6) {
        case 0:  // count bytes as they are
            if (i + count > packed.size() || count > room)
                return false;
            out.insert(out.end(), packed.begin() + (long) i, packed.begin() + (long) (i + count));
            i += count;
            break;
        case 1:  // one byte, count times
            if (i + 1 > packed.size() || count > room)
                return false;
            out.insert(out.end(), count, packed[i]);
            i += 1;
            break;
        case 2:  // four bytes, count times
            if (i + 4 > packed.size() || count * 4 > room)
                return false;
            for (size_t k = 0; k < count; k++)
                out.insert(out.end(), packed.begin() + (long) i, packed.begin() + (long) i + 4);
            i += 4;
            break;
        default:  // one byte, count times four
            if (i + 1 > packed.size() || count * 4 > room)
                return false;
            out.insert(out.end(), count * 4, packed[i]);
            i += 1;
            break;
        }
    }
    // The number of input bytes used is reported only on success; a caller that has no need of it
    // passes null.
    if (pUsed)
        *pUsed = i;
    return true;
}

// Writes only two of the four forms UnpackBytes reads, single-byte runs and literals, each
// covering at most 64 bytes. AA AA AA BB packs to 42 AA 00 BB.
std::vector<uint8_t> PackBytes(std::span<const uint8_t> raw)
{
    std::vector<uint8_t> out;
    size_t i = 0;
    while (i < raw.size()) {
        size_t run = 1;
        while (i + run < raw.size() && run < 64 && raw[i + run] == raw[i])
            run++;
        // A run costs two bytes, so a pair would save nothing and is left to the literals.
        if (run >= 3) {
            out.push_back((uint8_t) (0x40 | (run - 1)));
            out.push_back(raw[i]);
            i += run;
            continue;
        }
        // Literals up to the next run of three.
        size_t n = 0;
        // At least one literal is always taken: three equal bytes at i would have been packed as a
        // run above. That keeps n - 1 below from wrapping.
        while (i + n < raw.size() && n < 64) {
            if (i + n + 2 < raw.size() && raw[i + n] == raw[i + n + 1] && raw[i + n] == raw[i + n + 2])
                break;
            n++;
        }
        out.push_back((uint8_t) (n - 1));
        out.insert(out.end(), raw.begin() + (long) i, raw.begin() + (long) (i + n));
        i += n;
    }
    return out;
}

// Each row is expanded to 280 dots before any is coloured, because a dot's colour depends on both
// its neighbours.
bool DecodeHiRes(std::span<const uint8_t> data, bool color, RGBImage* pImage, std::string* pError)
{
    if (data.size() < kHiResMinLen || data.size() > kHiResPageLen) {
        *pError = "a hi-res picture holds 8184 to 8192 bytes, not " + std::to_string(data.size());
        return false;
    }
    pImage->Resize(280, 192);
    bool bits[280];
    bool pal[280];
    for (int y = 0; y < 192; y++) {
        const size_t row = HiResRowOffset(y);
        for (int c = 0; c < 40; c++) {
            // The last row, 191, starts at 8144 and ends at 8184, so the shortest accepted file
            // still covers every visible byte.
            const uint8_t b = row + (size_t) c < data.size() ? data[row + (size_t) c] : 0;
            for (int k = 0; k < 7; k++) {
                // The low bit is the leftmost dot, and bit 7 is not a dot but the palette choice
                // for all seven.
                bits[c * 7 + k] = (b >> k) & 1;
                pal[c * 7 + k] = (b & 0x80) != 0;
            }
        }
        for (int x = 0; x < 280; x++) {
            uint32_t rgb = kBlack;
            const bool left = x > 0 && bits[x - 1];
            const bool right = x < 279 && bits[x + 1];
            if (!color) {
                rgb = bits[x] ? kWhite : kBlack;
            } else if (bits[x]) {
                // Two lit dots side by side read as white; only a lone dot has a colour.
                rgb = (left || right) ? kWhite : HiResColor(x, pal[x]);
            } else if (left && right) {
                rgb = HiResColor(x - 1, pal[x - 1]);  // a dark dot between two of one colour shows it
            }
            pImage->Set(x, y, rgb);
        }
    }
    return true;
}

// Colour output is 140 pixels wide, one for each four dots, and black and white is 560, so the
// caller must take the width from the image.
bool DecodeDoubleHiRes(std::span<const uint8_t> data, bool color, RGBImage* pImage, std::string* pError)
{
    // The auxiliary bank's 8 KB first, then the main bank's.
    if (data.size() != 2 * kHiResPageLen) {
        *pError = "a double hi-res picture holds 16384 bytes, not " + std::to_string(data.size());
        return false;
    }
    std::span<const uint8_t> aux = data.first(kHiResPageLen);
    std::span<const uint8_t> main = data.subspan(kHiResPageLen);
    pImage->Resize(color ? 140 : 560, 192);
    bool dots[560];
    for (int y = 0; y < 192; y++) {
        const size_t row = HiResRowOffset(y);
        for (int c = 0; c < 40; c++) {
            for (int k = 0; k < 7; k++) {
                // Each column is seven auxiliary dots followed by seven main ones, 14 in all, and
                // 40 columns make 560. Bit 7 is not used.
                dots[c * 14 + k] = (aux[row + (size_t) c] >> k) & 1;
                dots[c * 14 + 7 + k] = (main[row + (size_t) c] >> k) & 1;
            }
        }
        if (!color) {
            for (int x = 0; x < 560; x++)
                pImage->Set(x, y, dots[x] ? kWhite : kBlack);
            continue;
        }
        // Four dots make a pixel; the first dot is the low bit. The double hi-res phase is one dot
        // ahead of lo-res, so the value rotated left by one is the lo-res colour number.
        for (int p = 0; p < 140; p++) {
            // With only the fourth dot lit, v is 8, which rotates to 1 and picks lo-res colour 1.
            const uint8_t v = (uint8_t) (dots[4 * p] | dots[4 * p + 1] << 1 | dots[4 * p + 2] << 2 | dots[4 * p + 3] << 3);
            pImage->Set(p, y, kLoResColors[Rol4(v)]);
        }
    }
    return true;
}

namespace {

// Draws one column of 24 bytes as 48 blocks, each 4 lines high, filling 192 lines. blockX is the
// distance between output columns and blockW the width drawn. The page must hold at least 1016
// bytes.
void DrawLoResColumn(std::span<const uint8_t> page, int col, int blockX, int blockW, int outCol, RGBImage* pImage,
                     bool rotate)
{
    for (int r = 0; r < 24; r++) {
        const uint8_t b = page[TextRowOffset(r) + (size_t) col];
        for (int half = 0; half < 2; half++) {
            // The low half of the byte is the upper block and the high half the lower one.
            uint8_t v = half == 0 ? b & 0x0F : b >> 4;
            if (rotate)
                v = Rol4(v);
            const uint32_t c = kLoResColors[v];
            for (int dy = 0; dy < 4; dy++) {
                for (int dx = 0; dx < blockW; dx++)
                    pImage->Set(outCol * blockX + dx, (r * 2 + half) * 4 + dy, c);
            }
        }
    }
}

}  // namespace

bool DecodeLoRes(std::span<const uint8_t> data, RGBImage* pImage, std::string* pError)
{
    if (data.size() < kLoResMinLen || data.size() > kLoResPageLen) {
        *pError = "a lo-res picture holds 1016 to 1024 bytes, not " + std::to_string(data.size());
        return false;
    }
    pImage->Resize(280, 192);
    for (int col = 0; col < 40; col++)
        DrawLoResColumn(data, col, 7, 7, col, pImage, false);
    return true;
}

bool DecodeDoubleLoRes(std::span<const uint8_t> data, RGBImage* pImage, std::string* pError)
{
    // The auxiliary page first; each of its blocks sits left of the main block of the same column,
    // and its colour numbers are rotated one bit, as the hardware shows them.
    if (data.size() != 2 * kLoResPageLen) {
        *pError = "a double lo-res picture holds 2048 bytes, not " + std::to_string(data.size());
        return false;
    }
    pImage->Resize(560, 192);
    for (int col = 0; col < 40; col++) {
        // Auxiliary columns take the even output positions and main columns the odd ones: 80
        // blocks of 7 pixels fill the 560.
        DrawLoResColumn(data.first(kLoResPageLen), col, 7, 7, col * 2, pImage, true);
        DrawLoResColumn(data.subspan(kLoResPageLen), col, 7, 7, col * 2 + 1, pImage, false);
    }
    return true;
}

bool DecodeSuperHiRes(std::span<const uint8_t> data, RGBImage* pImage, std::string* pError)
{
    if (data.size() != kSHRLen) {
        *pError = "a super hi-res screen holds 32768 bytes, not " + std::to_string(data.size());
        return false;
    }
    bool any640 = false;
    // One 640-mode line makes the whole image 640 wide; the drawer then doubles the pixels of the
    // 320-mode lines.
    for (int y = 0; y < kSHRLines; y++)
        any640 = any640 || (data[kSCBOffset + (size_t) y] & 0x80) != 0;
    const int width = any640 ? 640 : 320;
    pImage->Resize(width, kSHRLines);
    uint32_t palettes[16][16];
    // Sixteen palettes of 32 bytes fill the screen's last 512 bytes, from $7E00 to $8000.
    for (int p = 0; p < 16; p++)
        ReadPalette(data, kPaletteOffset + 32 * (size_t) p, palettes[p]);
    for (int y = 0; y < kSHRLines; y++) {
        const uint8_t scb = data[kSCBOffset + (size_t) y];
        DrawSHRLine(data.subspan((size_t) y * kSHRBytesPerLine, kSHRBytesPerLine), palettes[scb & 0x0F], scb, y,
                    width, pImage);
    }
    return true;
}

bool DecodePackedSuperHiRes(std::span<const uint8_t> data, RGBImage* pImage, std::string* pError)
{
    std::vector<uint8_t> screen;
    // The size is tested as well because UnpackBytes also succeeds when the input runs out before
    // the limit.
    if (!UnpackBytes(data, kSHRLen, &screen, nullptr) || screen.size() != kSHRLen) {
        *pError = "the packed data does not expand to a 32768-byte super hi-res screen";
        return false;
    }
    return DecodeSuperHiRes(screen, pImage, pError);
}

// Walks the blocks to the first one named MAIN, then reads that block in order: mode, width,
// palettes, line directory and packed lines. Other blocks are passed over by their length.
bool DecodeAPF(std::span<const uint8_t> data, RGBImage* pImage, std::string* pError)
{
    // Blocks: a 4-byte length (counting itself), a length-prefixed name, the block's data.
    size_t off = 0;
    std::span<const uint8_t> main;
    while (off + 5 <= data.size()) {
        const uint32_t len = Long(data, off);
        const uint8_t nameLen = data[off + 4];
        // The minimum covers the length field, the name's count byte and the name, which keeps the
        // name inside the block and makes the offset advance each time round. Comparing with what
        // is left of the file avoids an addition that could overflow.
        if (len < 5u + nameLen || len > data.size() - off) {
            *pError = "a block at offset " + std::to_string(off) + " claims " + std::to_string(len) +
                      " bytes, past the end of the file";
            return false;
        }
        const std::string name(data.begin() + (long) off + 5, data.begin() + (long) off + 5 + nameLen);
        if (name == "MAIN") {
            main = data.subspan(off + 5 + nameLen, len - 5 - nameLen);
            break;
        }
        off += len;
    }
    // A MAIN block with no data also ends here.
    if (main.empty()) {
        *pError = "the picture has no MAIN block";
        return false;
    }
    size_t p = 0;
    // Tests for n more bytes from the current p, so p must be moved on before the next part is
    // tested.
    auto need = [&](size_t n) { return p + n <= main.size(); };
    if (!need(6)) {
        *pError = "the MAIN block is cut short";
        return false;
    }
    const uint16_t masterMode = Short(main, 0);
    const uint16_t pixels = Short(main, 2);
    const uint16_t numTables = Short(main, 4);
    p = 6;
    // The 2 added to the palettes is the line count that follows them; both are read below without
    // another check.
    if (pixels == 0 || pixels > 1280 || numTables == 0 || numTables > 16 || !need(32u * numTables + 2)) {
        *pError = "the MAIN block's header is not a picture's (" + std::to_string(pixels) + " pixels a line, " +
                  std::to_string(numTables) + " palettes)";
        return false;
    }
    uint32_t palettes[16][16];
    for (uint16_t t = 0; t < numTables; t++)
        ReadPalette(main, p + 32 * (size_t) t, palettes[t]);
    p += 32 * (size_t) numTables;
    const uint16_t lines = Short(main, p);
    p += 2;
    if (lines == 0 || lines > 1024 || !need(4 * (size_t) lines)) {
        *pError = "the MAIN block's line directory does not fit (" + std::to_string(lines) + " lines)";
        return false;
    }
    // The directory has four bytes a line, the packed length and then the mode word. The packed
    // lines follow it back to back, so p must move on by each packed length to find the next.
    const size_t dir = p;
    p += 4 * (size_t) lines;
    const bool master640 = (masterMode & 0x80) != 0;
    pImage->Resize(pixels, lines);
    std::vector<uint8_t> lineBytes;
    for (uint16_t y = 0; y < lines; y++) {
        const uint16_t packedLen = Short(main, dir + 4 * (size_t) y);
        // The low byte of the mode word acts as the SCB, and bit 7 of the master mode turns 640
        // mode on for each line.
        const uint8_t scb = (uint8_t) (Short(main, dir + 4 * (size_t) y + 2) | (master640 ? 0x80 : 0));
        // Rounds up to whole bytes: 321 pixels take 161 bytes at two a byte, and 322 take 81 at
        // four.
        const size_t rawLen = (scb & 0x80) ? (pixels + 3) / 4 : (pixels + 1) / 2;
        if (!need(packedLen) || !UnpackBytes(main.subspan(p, packedLen), rawLen, &lineBytes, nullptr) ||
            lineBytes.size() != rawLen) {
            *pError = "line " + std::to_string(y) + " of the picture does not unpack to " + std::to_string(rawLen) +
                      " bytes";
            return false;
        }
        p += packedLen;
        // Only numTables palettes were filled in, so a number beyond them falls back to palette 0
        // and does not read an unset one.
        const int table = (scb & 0x0F) < numTables ? (scb & 0x0F) : 0;
        DrawSHRLine(lineBytes, palettes[table], scb, y, pixels, pImage);
    }
    return true;
}

bool DecodePaintworks(std::span<const uint8_t> data, RGBImage* pImage, std::string* pError)
{
    if (data.size() <= kPaintworksHeaderLen) {
        *pError = "a Paintworks picture is a 546-byte header and packed lines; this file has " +
                  std::to_string(data.size()) + " bytes";
        return false;
    }
    std::vector<uint8_t> pixels;
    // The limit is 396 * 160 = 63360 bytes; a shorter picture is accepted as long as it has one
    // full line.
    const size_t limit = kSHRBytesPerLine * kPaintworksMaxLines;
    if (!UnpackBytes(data.subspan(kPaintworksHeaderLen), limit, &pixels, nullptr) ||
        pixels.size() < kSHRBytesPerLine) {
        *pError = "the packed lines of the picture are damaged";
        return false;
    }
    // A last line of fewer than 160 bytes is dropped by the division.
    const int lines = (int) (pixels.size() / kSHRBytesPerLine);
    uint32_t palette[16];
    ReadPalette(data, 0, palette);
    pImage->Resize(320, lines);
    for (int y = 0; y < lines; y++)
        DrawSHRLine(std::span<const uint8_t>(pixels).subspan((size_t) y * kSHRBytesPerLine, kSHRBytesPerLine),
                    palette, 0, y, 320, pImage);
    return true;
}

// Unpacks the whole bitmap before sizing the image, so a file that is cut short leaves *pImage
// untouched.
bool DecodeMacPaint(std::span<const uint8_t> data, RGBImage* pImage, std::string* pError)
{
    if (data.size() <= kMacPaintHeaderLen) {
        *pError = "a MacPaint document is a 512-byte header and packed lines; this file has " +
                  std::to_string(data.size()) + " bytes";
        return false;
    }
    constexpr size_t kBytesPerLine = kMacPaintWidth / 8;
    std::vector<uint8_t> bits;
    bits.reserve(kBytesPerLine * kMacPaintHeight);
    size_t i = kMacPaintHeaderLen;
    const size_t total = kBytesPerLine * kMacPaintHeight;
    while (bits.size() < total && i < data.size()) {
        // The count byte is signed: 2 means three bytes follow as they are, -2 means the next byte
        // three times, and -128 does nothing.
        const int8_t n = (int8_t) data[i++];
        if (n >= 0) {
            const size_t count = (size_t) n + 1;
            // Leaves the loop without an error of its own; the size test after it then reports how
            // many full lines were read.
            if (i + count > data.size() || bits.size() + count > total)
                break;
            bits.insert(bits.end(), data.begin() + (long) i, data.begin() + (long) (i + count));
            i += count;
        } else if (n != -128) {
            const size_t count = (size_t) (1 - n);
            if (i >= data.size() || bits.size() + count > total)
                break;
            bits.insert(bits.end(), count, data[i++]);
        }
    }
    if (bits.size() < total) {
        *pError = "the picture's packed lines end at line " + std::to_string(bits.size() / kBytesPerLine) +
                  " of 720";
        return false;
    }
    pImage->Resize(kMacPaintWidth, kMacPaintHeight);
    for (int y = 0; y < kMacPaintHeight; y++) {
        for (int x = 0; x < kMacPaintWidth; x++) {
            // The high bit is the leftmost pixel: x = 10 is in byte 1 and is shifted down by 5. A
            // set bit is black.
            const bool black = (bits[(size_t) y * kBytesPerLine + (size_t) x / 8] >> (7 - x % 8)) & 1;
            pImage->Set(x, y, black ? kBlack : kWhite);
        }
    }
    return true;
}

}  // namespace korvane::reformat
