/*
 * The converter table: which converter a file's type, aux type, system and bytes choose, and the
 * clear refusal of a file that is not what its type says.
 */
#include "Basic.h"
#include "Png.h"
#include "Reformat.h"

#include <gtest/gtest.h>

using namespace korvane::reformat;

namespace {

// Four-character Macintosh file types packed with the first letter in the high byte: 0x54 0x45
// 0x58 0x54 is "TEXT".
constexpr uint32_t kMacTEXT = 0x54455854, kMacPNTG = 0x504E5447;

// One file described by its catalog facts and by contents of a single repeated byte: length copies
// of fill. That is enough for choosing a converter, which need not succeed in converting it.
struct ChoiceCase {
    // Becomes the end of the test's name, so it must be unique in the table and hold only letters
    // and digits.
    const char* name;
    SourceSystem system;
    uint32_t type, aux;
    size_t length;
    uint8_t fill;
    const char* best;
};

/* Test names show the case, not the bytes of its parameter. */
void PrintTo(const ChoiceCase& c, std::ostream* os)
{
    *os << c.name;
}

class Choice : public ::testing::TestWithParam<ChoiceCase> {};

// The list is ordered by preference: the front is the converter used by default, and the order of
// the table behind it decides these results.
TEST_P(Choice, BestConverterByType)
{
    const ChoiceCase& c = GetParam();
    FileFacts f;
    f.system = c.system;
    f.fileType = c.type;
    f.auxType = c.aux;
    // Parentheses matter: braces would take the two values as a list of elements.
    const std::vector<uint8_t> data(c.length, c.fill);
    const std::vector<const Converter*> list = ApplicableConverters(f, data);
    ASSERT_FALSE(list.empty());
    EXPECT_STREQ(list.front()->id, c.best);
    EXPECT_STREQ(list.back()->id, "hex");  // the hex dump always applies, last
}

// Neighbouring cases differ in one fact to mark a boundary. At 2000 a DOS binary of 8184 bytes is
// a hi-res page, one of 8200 is code. A binary of 16384 bytes is double hi-res on ProDOS at 2000,
// but code on DOS or at 4000. With type 00 the bytes decide: 'A' gives text, zeros give the hex
// dump. At 70000 bytes, more than the 65536 a 16-bit address reaches, disassembly is not offered
// either.
INSTANTIATE_TEST_SUITE_P(Types, Choice, ::testing::Values(
    ChoiceCase{ "DOSText", SourceSystem::DOS, 0x04, 0, 10, 0xC1, "dos-text" },
    ChoiceCase{ "ProDOSText", SourceSystem::ProDOS, 0x04, 0, 10, 'A', "prodos-text" },
    ChoiceCase{ "PascalText", SourceSystem::Pascal, 0x03, 0, 2048, 0, "pascal-text" },
    ChoiceCase{ "CPMTextByContent", SourceSystem::CPM, 0x00, 0, 100, 'A', "cpm-text" },
    ChoiceCase{ "CPMBinary", SourceSystem::CPM, 0x00, 0, 100, 0x00, "hex" },
    ChoiceCase{ "MacText", SourceSystem::HFS, kMacTEXT, 0, 10, 'A', "mac-text" },
    ChoiceCase{ "MacPaint", SourceSystem::HFS, kMacPNTG, 0, 1000, 0, "macpaint" },
    ChoiceCase{ "Applesoft", SourceSystem::DOS, 0xFC, 0x0801, 10, 0, "applesoft" },
    ChoiceCase{ "Integer", SourceSystem::ProDOS, 0xFA, 0, 10, 0, "integer" },
    ChoiceCase{ "DOSHiResAt2000", SourceSystem::DOS, 0x06, 0x2000, 8184, 0, "hires-color" },
    ChoiceCase{ "DOSHiResAt4000", SourceSystem::DOS, 0x06, 0x4000, 8192, 0, "hires-color" },
    ChoiceCase{ "BinaryOfOtherLength", SourceSystem::DOS, 0x06, 0x2000, 8200, 0, "disasm-65c02" },
    ChoiceCase{ "BinaryElsewhere", SourceSystem::ProDOS, 0x06, 0x0800, 8192, 0, "disasm-65c02" },
    ChoiceCase{ "FOTHiRes", SourceSystem::ProDOS, 0x08, 0x0000, 8192, 0, "hires-color" },
    ChoiceCase{ "DoubleHiRes", SourceSystem::ProDOS, 0x06, 0x2000, 16384, 0, "dhr-color" },
    ChoiceCase{ "DOSBinaryOf16K", SourceSystem::DOS, 0x06, 0x2000, 16384, 0, "disasm-65c02" },
    ChoiceCase{ "BinaryOf16KAt4000", SourceSystem::ProDOS, 0x06, 0x4000, 16384, 0, "disasm-65c02" },
    ChoiceCase{ "LoRes", SourceSystem::DOS, 0x06, 0x0400, 1024, 0, "lores" },
    ChoiceCase{ "PIC", SourceSystem::ProDOS, 0xC1, 0x0000, 32768, 0, "shr" },
    ChoiceCase{ "PackedSHR", SourceSystem::ProDOS, 0xC0, 0x0001, 100, 0, "shr-packed" },
    ChoiceCase{ "APF", SourceSystem::ProDOS, 0xC0, 0x0002, 100, 0, "apf" },
    ChoiceCase{ "Paintworks", SourceSystem::ProDOS, 0xC0, 0x0000, 100, 0, "paintworks" },
    ChoiceCase{ "System", SourceSystem::ProDOS, 0xFF, 0x2000, 100, 0, "disasm-65c02" },
    ChoiceCase{ "S16", SourceSystem::ProDOS, 0xB3, 0x0000, 100, 0, "disasm-65816" },
    ChoiceCase{ "UntypedText", SourceSystem::ProDOS, 0x00, 0, 100, 'A', "plain-text" },
    ChoiceCase{ "UntypedBinary", SourceSystem::ProDOS, 0x00, 0, 100, 0x00, "hex" },
    ChoiceCase{ "BinaryLargerThanMemory", SourceSystem::ProDOS, 0x06, 0x2000, 70000, 0, "hex" }),
    [](const ::testing::TestParamInfo<ChoiceCase>& i) { return std::string(i.param.name); });

TEST(Table, WrongContentsGiveAClearError)
{
    FileFacts f;
    f.system = SourceSystem::ProDOS;
    f.fileType = 0xFC;
    const std::vector<uint8_t> notBasic{ 'J', 'U', 'S', 'T', ' ', 'T', 'E', 'X', 'T' };
    Output out;
    std::string err;
    // Taking the converter by its id skips the choice by type and contents, so Convert itself must
    // notice that the nine bytes are no program, and leave the text empty.
    EXPECT_FALSE(Convert(*FindConverter("applesoft"), f, notBasic, &out, &err));
    EXPECT_NE(err.find("Applesoft"), std::string::npos) << err;
    EXPECT_TRUE(out.text.empty());
    f.fileType = 0xC1;
    EXPECT_FALSE(Convert(*FindConverter("shr"), f, notBasic, &out, &err));
    // The message has to name the size a screen needs, 32768 bytes, against the nine given.
    EXPECT_NE(err.find("32768"), std::string::npos) << err;
}

TEST(Table, ConvertsToTextOrPNGWithTheRightExtension)
{
    FileFacts f;
    f.system = SourceSystem::DOS;
    f.fileType = 0xFC;
    f.auxType = 0x0801;
    std::vector<uint8_t> prog;
    std::vector<TokenizeError> errors;
    ASSERT_TRUE(TokenizeApplesoft("10 PRINT 1\n", &prog, &errors));
    Output out;
    std::string err;
    // BestOfFamily returns null when no converter of the family applies, as the Picture query
    // below shows, so the dereference relies on prog being a real program.
    ASSERT_TRUE(Convert(*BestOfFamily(f, prog, Family::Basic), f, prog, &out, &err)) << err;
    EXPECT_EQ(out.text, "10  PRINT 1\n");
    EXPECT_EQ(out.extension, ".bas.txt");
    EXPECT_EQ(BestOfFamily(f, prog, Family::Picture), nullptr);

    f.fileType = 0x06;
    f.auxType = 0x2000;
    // 0x7F sets all seven dots of every byte, so every pixel is lit and the colour rendering gives
    // white throughout, whichever pixel is sampled. A row of 40 bytes with seven dots each makes
    // the width of 280.
    const std::vector<uint8_t> page(8192, 0x7F);
    ASSERT_TRUE(Convert(*BestOfFamily(f, page, Family::Picture), f, page, &out, &err)) << err;
    EXPECT_TRUE(out.isPicture);
    EXPECT_EQ(out.extension, ".png");
    RGBImage img;
    ASSERT_TRUE(DecodePNG(out.png, &img, &err)) << err;
    EXPECT_EQ(img.width, 280);
    EXPECT_EQ(img.Get(100, 100), 0xFFFFFFu);
}

// Pins the numbers of the file system formats to the systems the converters know; 0 must give
// Unknown and not fall into one of the real systems.
TEST(Table, SystemsFromFileSystemFormats)
{
    EXPECT_EQ(SourceSystemForFSFormat(2), SourceSystem::DOS);     // DOS 3.3
    EXPECT_EQ(SourceSystemForFSFormat(1), SourceSystem::ProDOS);
    EXPECT_EQ(SourceSystemForFSFormat(4), SourceSystem::Pascal);
    EXPECT_EQ(SourceSystemForFSFormat(8), SourceSystem::CPM);
    EXPECT_EQ(SourceSystemForFSFormat(5), SourceSystem::HFS);
    EXPECT_EQ(SourceSystemForFSFormat(0), SourceSystem::Unknown);
}

}  // namespace
