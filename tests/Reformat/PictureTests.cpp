/*
 * Pictures: screens filled from known patterns must decode to those pixels; packed forms built here
 * must decode to the screen they were packed from.
 */
#include "Pictures.h"
#include "Png.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>

using namespace korvane::reformat;

namespace {

constexpr uint32_t kViolet = 0xFF44FD, kGreen = 0x14F53C, kBlue = 0x14CFFD, kOrange = 0xFF6A3C;
constexpr uint32_t kWhite = 0xFFFFFF, kBlack = 0x000000;

/* A hi-res page whose every line holds the two bytes even, odd in turn. */
std::vector<uint8_t> HiResPage(uint8_t even, uint8_t odd)
{
    std::vector<uint8_t> page(8192, 0);
    for (int y = 0; y < 192; y++) {
        for (int c = 0; c < 40; c++)
            page[HiResRowOffset(y) + (size_t) c] = (c % 2 == 0) ? even : odd;
    }
    return page;
}

struct HiResCase {
    const char* name;
    uint8_t even, odd;
    uint32_t color;
};

/* Test names show the case, not the bytes of its parameter. */
void PrintTo(const HiResCase& c, std::ostream* os)
{
    *os << c.name;
}

class HiResColors : public ::testing::TestWithParam<HiResCase> {};

TEST_P(HiResColors, SolidFillsShowTheirColour)
{
    const HiResCase& c = GetParam();
    RGBImage img;
    std::string err;
    ASSERT_TRUE(DecodeHiRes(HiResPage(c.even, c.odd), true, &img, &err)) << err;
    ASSERT_EQ(img.width, 280);
    ASSERT_EQ(img.height, 192);
    // Away from the edges every dot of a solid fill has the fill's colour.
    for (int y : { 0, 1, 63, 64, 191 }) {
        for (int x = 2; x < 278; x++)
            ASSERT_EQ(img.Get(x, y), c.color) << "x=" << x << " y=" << y;
    }
}

INSTANTIATE_TEST_SUITE_P(Fills, HiResColors, ::testing::Values(
    HiResCase{ "Black", 0x00, 0x00, kBlack }, HiResCase{ "Violet", 0x55, 0x2A, kViolet },
    HiResCase{ "Green", 0x2A, 0x55, kGreen }, HiResCase{ "Blue", 0xD5, 0xAA, kBlue },
    HiResCase{ "Orange", 0xAA, 0xD5, kOrange }, HiResCase{ "White", 0x7F, 0x7F, kWhite }),
    [](const ::testing::TestParamInfo<HiResCase>& i) { return std::string(i.param.name); });

TEST(HiRes, LineLayoutAndMonochrome)
{
    // One lit dot at x = 7 * 3 + 2 on line 100; the 8184-byte form (no final screen hole) reads too.
    std::vector<uint8_t> page(8184, 0);
    page[HiResRowOffset(100) + 3] = 0x04;
    EXPECT_EQ(HiResRowOffset(1), 0x400u);
    EXPECT_EQ(HiResRowOffset(8), 0x80u);
    EXPECT_EQ(HiResRowOffset(64), 0x28u);
    EXPECT_EQ(HiResRowOffset(191), 0x1FD0u);
    RGBImage mono, color;
    std::string err;
    ASSERT_TRUE(DecodeHiRes(page, false, &mono, &err)) << err;
    ASSERT_TRUE(DecodeHiRes(page, true, &color, &err)) << err;
    for (int y = 0; y < 192; y++) {
        for (int x = 0; x < 280; x++) {
            const bool lit = (x == 23 && y == 100);
            ASSERT_EQ(mono.Get(x, y), lit ? kWhite : kBlack) << x << "," << y;
            ASSERT_EQ(color.Get(x, y), lit ? kGreen : kBlack) << x << "," << y;  // odd column, palette 0
        }
    }
    page.resize(8000);
    EXPECT_FALSE(DecodeHiRes(page, true, &mono, &err));
    EXPECT_NE(err.find("8000"), std::string::npos);
}

TEST(DoubleHiRes, ColoursFromFourDotGroups)
{
    // Every 4-dot group set to one value: dots run aux bits 0-6, main bits 0-6 across each column.
    for (uint8_t v = 0; v < 16; v++) {
        std::vector<uint8_t> file(16384, 0);
        for (int y = 0; y < 192; y++) {
            for (int c = 0; c < 40; c++) {
                uint8_t aux = 0, main = 0;
                for (int k = 0; k < 14; k++) {
                    const int dot = c * 14 + k;
                    if ((v >> (dot % 4)) & 1)
                        (k < 7 ? aux : main) |= (uint8_t) (1 << (k % 7));
                }
                file[HiResRowOffset(y) + (size_t) c] = aux;
                file[8192 + HiResRowOffset(y) + (size_t) c] = main;
            }
        }
        RGBImage img, mono;
        std::string err;
        ASSERT_TRUE(DecodeDoubleHiRes(file, true, &img, &err)) << err;
        ASSERT_TRUE(DecodeDoubleHiRes(file, false, &mono, &err)) << err;
        ASSERT_EQ(img.width, 140);
        ASSERT_EQ(mono.width, 560);
        const uint8_t lores = (uint8_t) (((v << 1) | (v >> 3)) & 0xF);
        EXPECT_EQ(img.Get(70, 96), kLoResColors[lores]) << "value " << (int) v;
        EXPECT_EQ(mono.Get(4, 10), ((v >> 0) & 1) ? kWhite : kBlack);
        EXPECT_EQ(mono.Get(5, 10), ((v >> 1) & 1) ? kWhite : kBlack);
    }
    // The pure dot patterns of the four "primary" double hi-res colours.
    EXPECT_EQ(kLoResColors[(1 << 1) & 0xF], 0x604EBDu);  // first dot alone: dark blue
    EXPECT_EQ(kLoResColors[1], 0xE31E60u);               // fourth dot alone: magenta
}

TEST(LoRes, BlocksFromNibbles)
{
    std::vector<uint8_t> page(1024, 0);
    page[TextRowOffset(0) + 0] = 0x1F;   // top block white (15), bottom magenta (1)
    page[TextRowOffset(23) + 39] = 0xC0;  // bottom-right block green
    RGBImage img, dbl;
    std::string err;
    ASSERT_TRUE(DecodeLoRes(page, &img, &err)) << err;
    EXPECT_EQ(img.width, 280);
    EXPECT_EQ(img.Get(0, 0), kWhite);
    EXPECT_EQ(img.Get(6, 3), kWhite);
    EXPECT_EQ(img.Get(0, 4), 0xE31E60u);
    EXPECT_EQ(img.Get(7, 0), kBlack);
    EXPECT_EQ(img.Get(279, 191), kGreen);
    EXPECT_EQ(img.Get(279, 187), kBlack);
    // Double lo-res: the aux page's block sits left, its colour number rotated one bit.
    std::vector<uint8_t> two(2048, 0);
    two[TextRowOffset(0)] = 0x08;         // aux: stored 8 shows as colour 1
    two[1024 + TextRowOffset(0)] = 0x01;  // main: colour 1
    ASSERT_TRUE(DecodeDoubleLoRes(two, &dbl, &err)) << err;
    EXPECT_EQ(dbl.width, 560);
    EXPECT_EQ(dbl.Get(0, 0), 0xE31E60u);
    EXPECT_EQ(dbl.Get(7, 0), 0xE31E60u);
    EXPECT_EQ(dbl.Get(14, 0), kBlack);
}

/* A super hi-res screen: palette 0 holds grey levels, palette 1 red levels; line y uses palette y % 2;
 * lines 100 up are 640 mode. Pixel bytes are a known pattern. */
std::vector<uint8_t> SHRScreen(bool with640)
{
    std::vector<uint8_t> s(32768, 0);
    for (int i = 0; i < 32000; i++)
        s[(size_t) i] = (uint8_t) (i * 7);
    for (int y = 0; y < 200; y++)
        s[0x7D00 + (size_t) y] = (uint8_t) ((y % 2) | (with640 && y >= 100 ? 0x80 : 0));
    for (int c = 0; c < 16; c++) {
        const uint16_t grey = (uint16_t) (c << 8 | c << 4 | c), red = (uint16_t) (c << 8);
        s[0x7E00 + 2 * (size_t) c] = (uint8_t) grey;
        s[0x7E00 + 2 * (size_t) c + 1] = (uint8_t) (grey >> 8);
        s[0x7E20 + 2 * (size_t) c] = (uint8_t) red;
        s[0x7E20 + 2 * (size_t) c + 1] = (uint8_t) (red >> 8);
    }
    return s;
}

uint32_t Expected320(const std::vector<uint8_t>& s, int x, int y)
{
    const uint8_t b = s[(size_t) y * 160 + (size_t) x / 2];
    const uint32_t v = (x % 2 == 0) ? b >> 4 : b & 0xF;
    return y % 2 == 0 ? v * 17 * 0x010101 : (v * 17) << 16;
}

TEST(SuperHiRes, PalettesAndScanLineControlBytes)
{
    const std::vector<uint8_t> s = SHRScreen(false);
    RGBImage img;
    std::string err;
    ASSERT_TRUE(DecodeSuperHiRes(s, &img, &err)) << err;
    ASSERT_EQ(img.width, 320);
    ASSERT_EQ(img.height, 200);
    for (int y = 0; y < 200; y += 13) {
        for (int x = 0; x < 320; x++)
            ASSERT_EQ(img.Get(x, y), Expected320(s, x, y)) << x << "," << y;
    }
}

TEST(SuperHiRes, Mixed640LinesAndFillMode)
{
    std::vector<uint8_t> s = SHRScreen(true);
    RGBImage img;
    std::string err;
    ASSERT_TRUE(DecodeSuperHiRes(s, &img, &err)) << err;
    ASSERT_EQ(img.width, 640);
    EXPECT_EQ(img.Get(0, 0), Expected320(s, 0, 0));  // a 320 line is doubled
    EXPECT_EQ(img.Get(1, 0), Expected320(s, 0, 0));
    EXPECT_EQ(img.Get(639, 2), Expected320(s, 319, 2));
    // 640 mode: four dots a byte, leftmost in bits 7-6, the dot's column picking palette entries 8-11,
    // 12-15, 0-3, 4-7.
    const int y = 150;  // palette 0, grey: entry n is n * 17 on each channel
    for (int x = 0; x < 640; x++) {
        const uint8_t b = s[(size_t) y * 160 + (size_t) x / 4];
        const int j = x % 4;
        const uint32_t entry = (uint32_t) (((j + 2) % 4) * 4 + ((b >> (6 - 2 * j)) & 3));
        ASSERT_EQ(img.Get(x, y), entry * 17 * 0x010101) << x;
    }
    // Fill mode: a 0 dot repeats the colour to its left.
    std::vector<uint8_t> f = SHRScreen(false);
    f[0x7D00] = 0x20;
    f[0] = 0x50;
    f[1] = 0x00;
    ASSERT_TRUE(DecodeSuperHiRes(f, &img, &err)) << err;
    for (int x = 0; x < 4; x++)
        EXPECT_EQ(img.Get(x, 0), 5u * 17 * 0x010101) << x;
}

TEST(PackBytes, ExpandsEachFlagForm)
{
    const std::vector<uint8_t> packed{
        0x02, 'A', 'B', 'C',  // three as they are
        0x43, 'D',            // D four times
        0x81, 1, 2, 3, 4,     // 1 2 3 4 twice
        0xC0, 'E',            // E four times
    };
    std::vector<uint8_t> out;
    size_t used = 0;
    ASSERT_TRUE(UnpackBytes(packed, 100, &out, &used));
    EXPECT_EQ(used, packed.size());
    EXPECT_EQ(std::string(out.begin(), out.end()), std::string("ABCDDDD\1\2\3\4\1\2\3\4EEEE"));
    // Cut short, or expanding past the limit: refused, never read past the input.
    EXPECT_FALSE(UnpackBytes(std::vector<uint8_t>{ 0x05, 'A' }, 100, &out, &used));
    EXPECT_FALSE(UnpackBytes(std::vector<uint8_t>{ 0x81, 1, 2 }, 100, &out, &used));
    EXPECT_FALSE(UnpackBytes(std::vector<uint8_t>{ 0xFF, 0 }, 100, &out, &used));
    const std::vector<uint8_t> screen = SHRScreen(true);
    const std::vector<uint8_t> repacked = PackBytes(screen);
    ASSERT_TRUE(UnpackBytes(repacked, 32768, &out, &used));
    EXPECT_EQ(out, screen);
}

TEST(SuperHiRes, PackedScreenAPFAndPaintworks)
{
    const std::vector<uint8_t> screen = SHRScreen(false);
    RGBImage direct, img;
    std::string err;
    ASSERT_TRUE(DecodeSuperHiRes(screen, &direct, &err));
    ASSERT_TRUE(DecodePackedSuperHiRes(PackBytes(screen), &img, &err)) << err;
    EXPECT_EQ(img.rgb, direct.rgb);
    std::vector<uint8_t> cut = PackBytes(screen);
    cut.resize(cut.size() / 2);
    EXPECT_FALSE(DecodePackedSuperHiRes(cut, &img, &err));

    // APF: a NOTE block to skip, then MAIN with two palettes and each line packed on its own.
    std::vector<uint8_t> mainBlock{ 0x00, 0x00, 0x40, 0x01, 0x02, 0x00 };  // mode, 320 dots, 2 palettes
    mainBlock.insert(mainBlock.end(), screen.begin() + 0x7E00, screen.begin() + 0x7E40);
    mainBlock.push_back(200);
    mainBlock.push_back(0);
    std::vector<uint8_t> lines;
    for (int y = 0; y < 200; y++) {
        const std::vector<uint8_t> packed =
            PackBytes(std::span<const uint8_t>(screen).subspan((size_t) y * 160, 160));
        mainBlock.push_back((uint8_t) packed.size());
        mainBlock.push_back((uint8_t) (packed.size() >> 8));
        mainBlock.push_back((uint8_t) (y % 2));
        mainBlock.push_back(0);
        lines.insert(lines.end(), packed.begin(), packed.end());
    }
    mainBlock.insert(mainBlock.end(), lines.begin(), lines.end());
    auto block = [](const std::string& name, const std::vector<uint8_t>& data) {
        const size_t len = 4 + 1 + name.size() + data.size();
        std::vector<uint8_t> b{ (uint8_t) len, (uint8_t) (len >> 8), (uint8_t) (len >> 16), 0, (uint8_t) name.size() };
        for (char c : name)
            b.push_back((uint8_t) c);
        b.insert(b.end(), data.begin(), data.end());
        return b;
    };
    std::vector<uint8_t> apf = block("NOTE", { 1, 2, 3 });
    const std::vector<uint8_t> m = block("MAIN", mainBlock);
    apf.insert(apf.end(), m.begin(), m.end());
    ASSERT_TRUE(DecodeAPF(apf, &img, &err)) << err;
    EXPECT_EQ(img.rgb, direct.rgb);
    apf[0] = 0xFF;  // the first block's length now runs past the end
    EXPECT_FALSE(DecodeAPF(apf, &img, &err));

    // Paintworks: palette, background word, patterns, then the packed 160-byte lines (palette 0 only).
    std::vector<uint8_t> pw(screen.begin() + 0x7E00, screen.begin() + 0x7E20);
    pw.resize(0x222, 0);
    const std::vector<uint8_t> packed = PackBytes(std::span<const uint8_t>(screen).first(32000));
    pw.insert(pw.end(), packed.begin(), packed.end());
    ASSERT_TRUE(DecodePaintworks(pw, &img, &err)) << err;
    ASSERT_EQ(img.width, 320);
    ASSERT_EQ(img.height, 200);
    for (int y : { 0, 1, 199 }) {
        for (int x = 0; x < 320; x++) {
            const uint8_t b = screen[(size_t) y * 160 + (size_t) x / 2];
            const uint32_t v = (x % 2 == 0) ? b >> 4 : b & 0xF;
            ASSERT_EQ(img.Get(x, y), v * 17 * 0x010101) << x << "," << y;  // every line uses the one palette
        }
    }
}

TEST(MacPaint, PackBitsLinesOfBlackDots)
{
    std::vector<uint8_t> file(512, 0);
    // Line 0: 72 bytes of 0x80 as a run; every other line: 0xFF then 71 literal zeros.
    file.push_back((uint8_t) (int8_t) -71);
    file.push_back(0x80);
    for (int y = 1; y < 720; y++) {
        file.push_back(0);
        file.push_back(0xFF);
        file.push_back((uint8_t) (int8_t) -70);
        file.push_back(0x00);
    }
    RGBImage img;
    std::string err;
    ASSERT_TRUE(DecodeMacPaint(file, &img, &err)) << err;
    ASSERT_EQ(img.width, 576);
    ASSERT_EQ(img.height, 720);
    EXPECT_EQ(img.Get(0, 0), kBlack);
    EXPECT_EQ(img.Get(1, 0), kWhite);
    EXPECT_EQ(img.Get(8, 0), kBlack);
    EXPECT_EQ(img.Get(7, 719), kBlack);
    EXPECT_EQ(img.Get(8, 719), kWhite);
    file.resize(file.size() - 40);
    EXPECT_FALSE(DecodeMacPaint(file, &img, &err));
    EXPECT_NE(err.find("line 710 of 720"), std::string::npos) << err;
}

TEST(Png, WritesAndReadsBack)
{
    RGBImage img;
    img.Resize(3, 2);
    img.Set(0, 0, 0x123456);
    img.Set(2, 1, 0xFFFFFF);
    std::vector<uint8_t> png;
    std::string err;
    ASSERT_TRUE(EncodePNG(img, &png, &err)) << err;
    EXPECT_EQ(std::vector<uint8_t>(png.begin(), png.begin() + 4), (std::vector<uint8_t>{ 0x89, 'P', 'N', 'G' }));
    RGBImage back;
    ASSERT_TRUE(DecodePNG(png, &back, &err)) << err;
    EXPECT_EQ(back.width, 3);
    EXPECT_EQ(back.rgb, img.rgb);
    // Past 256 colours the file is RGB; either way the pixels come back exactly.
    for (int colors : { 256, 300 }) {
        img.Resize(colors, 2);
        for (int x = 0; x < colors; x++)
            img.Set(x, x % 2, (uint32_t) x * 0x010203);
        ASSERT_TRUE(EncodePNG(img, &png, &err)) << err;
        EXPECT_EQ(png[25], colors <= 256 ? 3 : 2) << "colour type";
        ASSERT_TRUE(DecodePNG(png, &back, &err)) << err;
        EXPECT_EQ(back.rgb, img.rgb) << colors;
    }
}

TEST(Png, RefusesDamagedFiles)
{
    RGBImage img;
    img.Resize(40, 30);
    for (int y = 0; y < 30; y++)
        img.Set(y, y, 0xFF8000);
    std::vector<uint8_t> good;
    std::string err;
    ASSERT_TRUE(EncodePNG(img, &good, &err)) << err;
    // Offsets: signature 8, IHDR chunk 8..33 (its colour type at 25), PLTE from 33.
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> damage;
        const char* reason;
    };
    const Case cases[] = {
        { "signature", [](std::vector<uint8_t>& f) { f[1] = 'X'; }, "not a PNG file" },
        { "cut short", [](std::vector<uint8_t>& f) { f.resize(f.size() - 13); }, "ends early" },
        { "byte of picture data", [](std::vector<uint8_t>& f) { f[f.size() - 20] ^= 1; }, "checksum" },
        { "no header", [](std::vector<uint8_t>& f) { f.erase(f.begin() + 8, f.begin() + 33); }, "header is missing" },
        { "grey colour type", [](std::vector<uint8_t>& f) {
              f[25] = 0;
              const uLong crc = crc32(0, &f[12], 17);
              for (int i = 0; i < 4; i++)
                  f[29 + i] = (uint8_t) (crc >> (24 - 8 * i));
          }, "not an 8-bit RGB PNG" },
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bad = good;
        c.damage(bad);
        RGBImage back;
        err.clear();
        EXPECT_FALSE(DecodePNG(bad, &back, &err)) << c.what;
        EXPECT_NE(err.find(c.reason), std::string::npos) << c.what << ": " << err;
    }
}

}  // namespace
