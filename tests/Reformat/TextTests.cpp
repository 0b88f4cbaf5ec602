/*
 * Text rules of each file system, and host text imported back.
 */
#include "Text.h"

#include <gtest/gtest.h>

using namespace korvane::reformat;

namespace {

std::vector<uint8_t> HighBit(const std::string& s)
{
    std::vector<uint8_t> out;
    for (char c : s)
        out.push_back((uint8_t) c | 0x80);
    return out;
}

std::vector<uint8_t> Bytes(const std::string& s)
{
    return std::vector<uint8_t>(s.begin(), s.end());
}

TEST(Text, DOSSequentialEndsAtTheFirstNul)
{
    std::vector<uint8_t> data = HighBit("HELLO\rWORLD\r");
    data.push_back(0);
    const std::vector<uint8_t> junk = HighBit("OLD SECTOR");
    data.insert(data.end(), junk.begin(), junk.end());
    EXPECT_EQ(DOSTextToUTF8(data), "HELLO\nWORLD\n");
    EXPECT_EQ(GuessDOSRecordLength(HighBit("A\rB\r")), 0u);
}

TEST(Text, DOSInverseAndFlashingCharacters)
{
    // High-bit text with screen codes inside: inverse "OK" and "7", inverse "!", flashing "A".
    std::vector<uint8_t> data = HighBit("SAY IT ");
    for (uint8_t b : { 0x0F, 0x0B, 0x37, 0x21, 0x41 })
        data.push_back(b);
    data.push_back(0x8D);
    EXPECT_EQ(DOSTextToUTF8(data), "SAY IT \U0001F17E\U0001F17A\u277C!A\n");
    // A DOS file saved without the high bit is plain ASCII, not inverse text.
    const std::string plain = "PLAIN 7\r";
    EXPECT_EQ(DOSTextToUTF8(std::vector<uint8_t>(plain.begin(), plain.end())), "PLAIN 7\n");
}

TEST(Text, MouseTextWherePrinted)
{
    // Ctrl-O (inverse) and ESC (MouseText) before characters from @ to _: their symbols; Ctrl-N,
    // Ctrl-X or a line end switch back. The control characters stay as their pictures.
    const struct Case {
        const char* what;
        std::string text;
        const char* shown;
    } cases[] = {
        { "symbols", "\x0F\x1B@AB\x18\x0E.", "\u240F\u241B\U0001F34E\U0001F34F\U0001FBB0\u2418\u240E." },
        { "last of the set", "\x0F\x1B_^]", "\u240F\u241B\u258F\U0001FBBC\U0001FBBB" },
        { "lower case stays", "\x0F\x1B" "ab", "\u240F\u241Bab" },
        { "MouseText off", "\x0F\x1B\x18" "A", "\u240F\u241B\u2418" "A" },
        { "no inverse", "\x1B" "A", "\u241B" "A" },
        { "no MouseText", "\x0F" "A", "\u240F" "A" },
        { "line end resets", "\x0F\x1B\rA", "\u240F\u241B\nA" },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ProDOSTextToUTF8(Bytes(c.text), 0), c.shown) << c.what;
        EXPECT_EQ(DOSTextToUTF8(HighBit(c.text)), c.shown) << c.what << " (DOS)";
        // Imported back, the text is the bytes it came from.
        size_t replaced = 99;
        EXPECT_EQ(HostTextToProDOS(c.shown, &replaced), Bytes(c.text + "\r")) << c.what;
        EXPECT_EQ(replaced, 0u) << c.what;
    }
    // Ordinary text with the same symbols keeps them as symbols (a '?' each) when imported.
    size_t replaced = 0;
    EXPECT_EQ(HostTextToProDOS("WAIT\u2026 \u2190", &replaced), Bytes("WAIT? ?\r"));
    EXPECT_EQ(replaced, 2u);
    // Screen codes $40-$5F with the high bit clear are flashing or MouseText by the machine: plain.
    std::vector<uint8_t> dos = HighBit("X");
    dos.push_back(0x40);
    dos.push_back(0x5F);
    EXPECT_EQ(DOSTextToUTF8(dos), "X@_");
    EXPECT_EQ(MouseTextSymbol('A'), 0x1F34Fu);
    EXPECT_EQ(MouseTextSymbol('a'), 0u);
}

TEST(Text, DOSRandomAccessShowsRecords)
{
    // Records of 32 bytes; record 1 was never written.
    std::vector<uint8_t> data(32 * 4, 0);
    const std::vector<uint8_t> r0 = HighBit("FIRST\r"), r2 = HighBit("THIRD\r"), r3 = HighBit("FOURTH\r");
    std::copy(r0.begin(), r0.end(), data.begin());
    std::copy(r2.begin(), r2.end(), data.begin() + 64);
    std::copy(r3.begin(), r3.end(), data.begin() + 96);
    EXPECT_EQ(GuessDOSRecordLength(data), 32u);
    EXPECT_EQ(DOSTextToUTF8(data), "--- record 0 ---\nFIRST\n--- record 2 ---\nTHIRD\n--- record 3 ---\nFOURTH\n");
}

TEST(Text, DOSRandomAccessWithOneRecordShowsItsPosition)
{
    // Record 2000 of 128 bytes alone, as OPEN F,L128 then WRITE F,R2000 leaves it (sparse before it).
    std::vector<uint8_t> data(256000, 0);
    const std::vector<uint8_t> rec = HighBit("HELLO FROM TREE 1\r");
    data.insert(data.end(), rec.begin(), rec.end());
    EXPECT_EQ(DOSTextToUTF8(data), "--- at byte 256000 ---\nHELLO FROM TREE 1\n");
    // Text at the start and one record in a later sector: both shown, nothing lost.
    std::vector<uint8_t> two = HighBit("FIRST\r");
    two.resize(1024, 0);
    two.insert(two.end(), rec.begin(), rec.end());
    EXPECT_EQ(DOSTextToUTF8(two), "--- at byte 0 ---\nFIRST\n--- at byte 1024 ---\nHELLO FROM TREE 1\n");
    // Records 2000 and 4000 of 127 bytes: their common divisor is no record length DOS takes.
    std::vector<uint8_t> far(254000, 0);
    far.insert(far.end(), rec.begin(), rec.end());
    far.resize(508000, 0);
    far.insert(far.end(), rec.begin(), rec.end());
    EXPECT_EQ(GuessDOSRecordLength(far), 0u);
    EXPECT_EQ(DOSTextToUTF8(far), "--- at byte 254000 ---\nHELLO FROM TREE 1\n--- at byte 508000 ---\nHELLO FROM TREE 1\n");
}

TEST(Text, ProDOSRecordsFromTheAuxType)
{
    std::vector<uint8_t> data = Bytes("ONE\r");
    data.resize(10, 0);
    const std::vector<uint8_t> two = Bytes("TWO\rXX");
    data.insert(data.end(), two.begin(), two.end());
    data.resize(20, 0);
    EXPECT_EQ(ProDOSTextToUTF8(data, 10), "--- record 0 ---\nONE\n--- record 1 ---\nTWO\nXX\n");
    EXPECT_EQ(ProDOSTextToUTF8(Bytes("A\rB\tC\r"), 0), "A\nB\tC\n");
}

TEST(Text, ControlCharactersBecomeControlPictures)
{
    // Ctrl-D (a DOS command's lead-in), ESC and DEL must not reach a terminal as they are.
    std::vector<uint8_t> data{ 0x84, 0xC1, 0x1B, 0x7F, 0x8D };
    EXPECT_EQ(ProDOSTextToUTF8(data, 0), "\u2404A\u241B\u2421\n");
}

TEST(Text, PascalHeaderPagesAndBlankCompression)
{
    std::vector<uint8_t> data(1024, 0xEE);  // the header is the editor's, never text
    std::vector<uint8_t> page = Bytes("PROGRAM X;\r");
    page.push_back(0x10);
    page.push_back(32 + 4);
    const std::vector<uint8_t> rest = Bytes("BEGIN\rEND.\r");
    page.insert(page.end(), rest.begin(), rest.end());
    page.resize(1024, 0);
    data.insert(data.end(), page.begin(), page.end());
    std::string out, err;
    ASSERT_TRUE(PascalTextToUTF8(data, &out, &err)) << err;
    EXPECT_EQ(out, "PROGRAM X;\n    BEGIN\nEND.\n");
    data.resize(1500);
    EXPECT_FALSE(PascalTextToUTF8(data, &out, &err));
    EXPECT_NE(err.find("1500"), std::string::npos);
}

TEST(Text, CPMLineEndsAndEndOfFile)
{
    std::vector<uint8_t> data = Bytes("A\r\nB\r\n");
    data.push_back(0x1A);
    data.push_back('Z');
    EXPECT_EQ(CPMTextToUTF8(data), "A\nB\n");
}

TEST(Text, MacRomanToUTF8)
{
    EXPECT_EQ(MacTextToUTF8(std::vector<uint8_t>{ 'C', 'a', 'f', 0x8E, '\r', 0xA5 }), "Caf\u00E9\n\u2022");
}

TEST(Import, DOSAndProDOSText)
{
    size_t replaced = 0;
    EXPECT_EQ(HostTextToDOS("HI\nTHERE\n", &replaced), HighBit("HI\rTHERE\r"));
    EXPECT_EQ(HostTextToProDOS("A\r\nB", &replaced), Bytes("A\rB\r"));
    EXPECT_EQ(replaced, 0u);
    EXPECT_EQ(HostTextToProDOS("\xE2\x82\xAC" "5\n", &replaced), Bytes("?5\r"));
    EXPECT_EQ(replaced, 1u);
}

TEST(Import, CPMTextEndsWithCtrlZInItsLastRecord)
{
    size_t replaced = 0;
    const std::vector<uint8_t> file = HostTextToCPM("A\nB\n", &replaced);
    ASSERT_EQ(file.size(), 128u);
    EXPECT_EQ(std::vector<uint8_t>(file.begin(), file.begin() + 7), Bytes("A\r\nB\r\n\x1A"));
    EXPECT_EQ(file.back(), 0x1A);
    EXPECT_EQ(CPMTextToUTF8(file), "A\nB\n");
    EXPECT_EQ(HostTextToCPM(std::string(127, 'X'), &replaced).size(), 256u);  // CR LF spill into a second record
}

TEST(Import, PascalTextReadsBackAndFillsPages)
{
    std::string text;
    for (int i = 0; i < 200; i++)
        text += std::string((size_t) (i % 7), ' ') + "LINE " + std::to_string(i) + "\n";
    std::vector<uint8_t> file;
    size_t replaced = 0;
    std::string err, back;
    ASSERT_TRUE(HostTextToPascal(text, &file, &replaced, &err)) << err;
    EXPECT_EQ(file.size() % 1024, 0u);
    EXPECT_GT(file.size(), 2048u);  // more than one page
    for (size_t page = 1024; page < file.size(); page += 1024)
        EXPECT_EQ(file[page + 1023], 0) << "a page must end with padding";
    ASSERT_TRUE(PascalTextToUTF8(file, &back, &err)) << err;
    EXPECT_EQ(back, text);
    // Two or more leading blanks are packed, one is not.
    ASSERT_TRUE(HostTextToPascal("   X\n Y\n", &file, &replaced, &err));
    EXPECT_EQ(std::vector<uint8_t>(file.begin() + 1024, file.begin() + 1024 + 8),
              (std::vector<uint8_t>{ 0x10, 35, 'X', '\r', ' ', 'Y', '\r', 0 }));
    EXPECT_FALSE(HostTextToPascal(std::string(1100, 'A'), &file, &replaced, &err));
    EXPECT_NE(err.find("line 1"), std::string::npos);
}

}  // namespace
