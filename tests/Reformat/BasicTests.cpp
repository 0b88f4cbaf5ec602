/*
 * Applesoft and Integer BASIC: listings of programs built byte by byte from the token formats, the
 * tokenizer's crunching rules, and listings that tokenize back to themselves.
 */
#include "Basic.h"

#include <gtest/gtest.h>

using namespace korvane::reformat;

namespace {

/* One Applesoft line at addr: link, number, body, NUL. */
void AddLine(std::vector<uint8_t>* prog, uint16_t number, const std::vector<uint8_t>& body, uint16_t base = 0x0801)
{
    // The link is the address of the following line: load address, bytes so far, 4 for link and
    // number, the body and its NUL. For HOME alone at 0x0801 that gives 0x0807. The base is the
    // address of the whole program and has to be the same for all its lines.
    const uint16_t next = (uint16_t) (base + prog->size() + 4 + body.size() + 1);
    prog->push_back((uint8_t) next);
    prog->push_back((uint8_t) (next >> 8));
    prog->push_back((uint8_t) number);
    prog->push_back((uint8_t) (number >> 8));
    prog->insert(prog->end(), body.begin(), body.end());
    prog->push_back(0);
}

std::vector<uint8_t> Chars(const std::string& s)
{
    return std::vector<uint8_t>(s.begin(), s.end());
}

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Each keyword token brings its own blank on both sides, so two keywords in a row, such as = and
// PEEK, list with two blanks between them. After REM and DATA the bytes are shown as they are, and
// a colon or an open quote there has no effect.
TEST(Applesoft, ListsKeywordsWithBlanksOnBothSides)
{
    std::vector<uint8_t> prog;
    AddLine(&prog, 10, { 0x97 });                                                    // HOME
    AddLine(&prog, 20, Cat({ { 0xBA }, Chars("\"HI, THERE\";A$") }));               // PRINT
    AddLine(&prog, 30, Cat({ { 0x81 }, Chars("I"), { 0xD0 }, Chars("1"), { 0xC1 }, Chars("10") }));  // FOR = TO
    AddLine(&prog, 40, Cat({ { 0xB2 }, Chars(" ANY:THING \"GOES") }));              // REM
    AddLine(&prog, 50, Cat({ { 0x83 }, Chars(" 1,TWO, 3") }));                      // DATA
    AddLine(&prog, 63999, Cat({ Chars("X"), { 0xD0, 0xE2 }, Chars("(49152)") }));   // = PEEK
    // A link of zero marks the end of the program.
    prog.push_back(0);
    prog.push_back(0);
    EXPECT_EQ(ListApplesoft(prog),
              "10  HOME \n"
              "20  PRINT \"HI, THERE\";A$\n"
              "30  FOR I = 1 TO 10\n"
              "40  REM  ANY:THING \"GOES\n"
              "50  DATA  1,TWO, 3\n"
              "63999 X =  PEEK (49152)\n");
}

TEST(Applesoft, DamagedProgramListsUpToTheDamage)
{
    std::vector<uint8_t> prog;
    AddLine(&prog, 10, { 0x97 });
    AddLine(&prog, 20, Cat({ { 0xBA }, Chars("\"CUT") }));
    // Without its NUL the last line runs into the end of the data. The lister must stop there,
    // keep the lines before it and add a note in brackets.
    prog.resize(prog.size() - 1);  // line 20 loses its end
    const std::string listing = ListApplesoft(prog);
    EXPECT_EQ(listing.substr(0, 11), "10  HOME \n[");
    EXPECT_NE(listing.find("line 20 has no end"), std::string::npos) << listing;
    // A control character and a byte that is no token stay visible.
    std::vector<uint8_t> odd;
    AddLine(&odd, 1, { 0xBA, '"', 0x04, '"', 0xF0 });
    // Control characters appear as their Unicode control pictures, and an unknown byte as its hex
    // value in braces.
    EXPECT_EQ(ListApplesoft(odd), "1  PRINT \"\u2404\"{$F0}\n");
}

// The program is linked for 0x4001, so a check tied to the usual 0x0801 would miss it. The last
// input has three bytes, too few for even a link and a line number.
TEST(Applesoft, RecognisesProgramsFromAnyLoadAddress)
{
    std::vector<uint8_t> prog;
    AddLine(&prog, 10, { 0x97 }, 0x4001);
    EXPECT_TRUE(LooksLikeApplesoft(prog));
    EXPECT_FALSE(LooksLikeApplesoft(Chars("HELLO THERE, THIS IS TEXT")));
    EXPECT_FALSE(LooksLikeApplesoft(std::vector<uint8_t>{ 0x10, 0x00, 0x0A }));
}

struct CrunchCase {
    const char* name;
    const char* source;
    std::vector<uint8_t> body;  // the tokenized line after link and number
};

/* Test names show the case, not the bytes of its parameter. */
void PrintTo(const CrunchCase& c, std::ostream* os)
{
    *os << c.name;
}

// Empty on purpose: it only gives TEST_P its parameter type.
class ApplesoftCrunch : public ::testing::TestWithParam<CrunchCase> {};

TEST_P(ApplesoftCrunch, TokenizesAsTheInterpreterDoes)
{
    const CrunchCase& c = GetParam();
    std::vector<uint8_t> prog;
    std::vector<TokenizeError> errors;
    ASSERT_TRUE(TokenizeApplesoft(c.source, &prog, &errors)) << (errors.empty() ? "" : errors[0].message);
    // The shortest result is 7 bytes: link and number take 4, the closing NUL 1 and the zero link
    // at the end 2. This must hold before the body is cut out, 4 bytes from the front and 3 from
    // the back.
    ASSERT_GE(prog.size(), 7u);
    const std::vector<uint8_t> body(prog.begin() + 4, prog.end() - 3);
    EXPECT_EQ(body, c.body);
    EXPECT_EQ(prog[prog.size() - 3], 0);
    const uint16_t link = (uint16_t) (prog[0] | prog[1] << 8);
    // With a single line the link must point at the zero link that ends the program. For "10 print
    // x" the result has 9 bytes, and the link is 0x0801 + 7 = 0x0808.
    EXPECT_EQ(link, 0x0801 + prog.size() - 2);
}

// Blanks are dropped before keywords are matched, so "A TO B" reads as ATOB, and only the O after
// AT keeps it from becoming the keyword AT. A colon inside quotes does not end DATA. One blank
// directly after REM or DATA is not stored, so "REM  A" keeps one of its two. The names become
// test names, so they must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Rules, ApplesoftCrunch, ::testing::Values(
    CrunchCase{ "BlanksDropped", "10 P R I N T  A B", { 0xBA, 'A', 'B' } },
    CrunchCase{ "QuestionMarkIsPrint", "10 ?\"X\"", { 0xBA, '"', 'X', '"' } },
    CrunchCase{ "StringsKeptAsTyped", "10 PRINT \"print  to\"", { 0xBA, '"', 'p', 'r', 'i', 'n', 't', ' ', ' ', 't', 'o', '"' } },
    CrunchCase{ "ATBeforeNIsATN", "10 X=ATN(1)", { 'X', 0xD0, 0xE1, '(', '1', ')' } },
    CrunchCase{ "ATBeforeOIsANameThenTO", "10 FOR I=A TO B", { 0x81, 'I', 0xD0, 'A', 0xC1, 'B' } },
    CrunchCase{ "AT", "10 DRAW 1 AT 5,6", { 0x94, '1', 0xC5, '5', ',', '6' } },
    CrunchCase{ "FirstKeywordInTableOrderWins", "10 HGR2:ONERR GOTO 9", { 0x90, ':', 0xA5, 0xAB, '9' } },
    CrunchCase{ "KeywordsInsideNames", "10 SCORE=1", { 'S', 'C', 0xCE, 'E', 0xD0, '1' } },
    CrunchCase{ "RemKeepsEverything", "10 REM  A:B \"C", { 0xB2, ' ', 'A', ':', 'B', ' ', '"', 'C' } },
    CrunchCase{ "DataKeepsBlanksUntilColon", "10 DATA A B,\"C:D\" :PRINT", { 0x83, 'A', ' ', 'B', ',', '"', 'C', ':', 'D', '"', ' ', ':', 0xBA } },
    CrunchCase{ "LowercaseKeywords", "10 print x", { 0xBA, 'X' } }),
    [](const ::testing::TestParamInfo<CrunchCase>& i) { return std::string(i.param.name); });

// The source is written with exactly the blanks the lister puts out. The tokenizer drops them and
// the lister adds them again, so a change of spacing on one side alone breaks this test.
TEST(Applesoft, ListingTokenizesBackToItself)
{
    const std::string source =
        "10  HOME \n"
        "20  PRINT \"HELLO, WORLD\": PRINT  TAB( 5);A$\n"
        "30  FOR I = 1 TO 10 STEP 2: NEXT I\n"
        "40  IF A$ = \"Y\" AND  NOT Q THEN  GOSUB 1000\n"
        "50  REM THE BLANKS  HERE  STAY\n"
        "60  DATA 1, 2 ,THREE,\"FOUR:FIVE\"\n"
        "70 X =  PEEK ( - 16384) + 3 * 2 ^ 4 / 1\n"
        "80  ON X GOTO 10,20,30: HGR2 : HCOLOR= 3: HPLOT 0,0 TO 279,191\n"
        "90 A$ =  LEFT$ (B$,3) +  MID$ (B$,2,1) +  CHR$ (13) +  STR$ ( ATN (1))\n"
        "100  DRAW 1 AT 5,6: ONERR  GOTO 100\n"
        "110  PRINT \"\u240F\u241B\u2713\u2418\u240EDONE\"\n"  // MouseText between Ctrl-O ESC and Ctrl-X Ctrl-N
        "63999  END \n";
    std::vector<uint8_t> prog;
    std::vector<TokenizeError> errors;
    ASSERT_TRUE(TokenizeApplesoft(source, &prog, &errors));
    EXPECT_EQ(ListApplesoft(prog), source);
}

TEST(Applesoft, ControlCharactersRoundTripAndNulIsRefused)
{
    // A listing shows ctrl-D in a string as its control picture; tokenizing the listing restores it.
    const std::string source = "10  PRINT \"\u2404CATALOG\"\n";
    std::vector<uint8_t> prog;
    std::vector<TokenizeError> errors;
    ASSERT_TRUE(TokenizeApplesoft(source, &prog, &errors));
    // Link, number, the PRINT token and the quote take bytes 0 to 5, so the first character of the
    // string is at 6.
    EXPECT_EQ(prog[6], 0x04);
    EXPECT_EQ(ListApplesoft(prog), source);
    // A NUL (found by fuzzing) would end the line inside its text.
    EXPECT_FALSE(TokenizeApplesoft(std::string("10 \x07\x00 \x14 ", 8), &prog, &errors));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].sourceLine, 1u);
    // The picture of NUL would turn into the same zero byte, so it is refused too.
    EXPECT_FALSE(TokenizeApplesoft("10 PRINT \"\u2400\"\n", &prog, &errors));
}

TEST(Applesoft, RefusesLinesThatDoNotTokenizeWithTheirNumbers)
{
    const std::string source =
        "10 PRINT\n"
        "PRINT \"NO NUMBER\"\n"
        "\n"
        "64000 END\n"
        "5 GOTO 10\n"
        "20 PRINT \"caf\xC3\xA9\"\n";
    std::vector<uint8_t> prog;
    std::vector<TokenizeError> errors;
    EXPECT_FALSE(TokenizeApplesoft(source, &prog, &errors));
    EXPECT_TRUE(prog.empty());
    ASSERT_EQ(errors.size(), 4u);
    std::vector<size_t> lines;
    for (const auto& e : errors)
        lines.push_back(e.sourceLine);
    // Sorted so that the test does not depend on the order in which the errors are found.
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<size_t>{ 2, 4, 5, 6 }));
}

std::vector<uint8_t> IntLine(uint16_t number, const std::vector<uint8_t>& body)
{
    std::vector<uint8_t> line{ (uint8_t) (body.size() + 4), (uint8_t) number, (uint8_t) (number >> 8) };
    line.insert(line.end(), body.begin(), body.end());
    line.push_back(0x01);
    return line;
}

// Names and string text have the high bit set, which keeps them apart from the tokens below 0x80:
// H is stored as 0xC8.
std::vector<uint8_t> Hi(const std::string& s)
{
    std::vector<uint8_t> out;
    for (char c : s)
        out.push_back((uint8_t) c | 0x80);
    return out;
}

// A number is a digit with the high bit set and then its value in two bytes, low byte first. The
// value alone decides what is listed: B1 2C 01 gives 300. After a letter the same kind of digit
// belongs to the name, as in X1.
TEST(IntegerBASIC, ListsNumbersNamesStringsAndKeywords)
{
    const std::vector<uint8_t> prog = Cat({
        IntLine(10, Cat({ { 0x61, 0x28 }, Hi("HI"), { 0x29 } })),                        // PRINT "HI"
        IntLine(20, Cat({ Hi("X1"), { 0x71, 0xB5, 0x05, 0x00 } })),                       // X1=5
        IntLine(100, Cat({ { 0x55 }, Hi("I"), { 0x56, 0xB1, 0x01, 0x00, 0x57, 0xB1, 0x0A, 0x00 } })),  // FOR I=1 TO 10
        IntLine(110, Cat({ { 0x60 }, Hi("A"), { 0x16, 0xB1, 0x2C, 0x01, 0x25, 0xB1, 0x0A, 0x00 } })),  // IF A=300 THEN 10
        IntLine(120, Cat({ Hi("R"), { 0x71, 0x2F, 0x3F, 0xB4, 0x28, 0x00, 0x72 } })),      // R=RND(40)
        IntLine(130, Cat({ { 0x5D }, Hi(" ANY THING") })),                                // REM
        IntLine(32767, { 0x5F, 0xB1, 0x0A, 0x00 }),                                       // GOTO 10
    });
    // A keyword takes a blank before it unless one is there, and one after it when it ends in a
    // letter; other tokens print bare: the spacing of the machine's own listings.
    const std::vector<uint8_t> spaced = IntLine(
        10, Cat({ Hi("Q"), { 0x71, 0x38, 0x32, 0x3F, 0xB0, 0x00, 0x00, 0x72, 0x13, 0xB2, 0x14, 0x00, 0x72, 0x15,
                             0xB6, 0x06, 0x00, 0x03, 0x60 },
                  Hi("Q"), { 0x1C, 0xB0, 0x00, 0x00, 0x25 }, Hi("Q"), { 0x71, 0xB0, 0x00, 0x00, 0x03, 0x66 }, Hi("D"),
                  { 0x03, 0x6C }, Hi("Q"), { 0x6D }, Hi("Q"), { 0x12, 0xB5, 0x05, 0x00, 0x6E, 0xB0, 0x00, 0x00, 0x03 },
                  Hi("P"), { 0x71 }, Hi("Q"), { 0x03, 0x5B } }));
    // PDL gets blanks on both sides, COLOR= gets none after it because it does not end in a
    // letter, and RETURN at the end of the line leaves no trailing blank.
    EXPECT_EQ(ListIntegerBASIC(spaced), "   10 Q=( PDL (0)-20)/6: IF Q<0 THEN Q=0: COLOR=D: VLIN Q,Q+5 AT 0:P=Q: RETURN\n");
    EXPECT_TRUE(LooksLikeIntegerBASIC(prog));
    EXPECT_EQ(ListIntegerBASIC(prog),
              "   10 PRINT \"HI\"\n"
              "   20 X1=5\n"
              "  100 FOR I=1 TO 10\n"
              "  110 IF A=300 THEN 10\n"
              "  120 R= RND (40)\n"
              "  130 REM  ANY THING\n"
              "32767 GOTO 10\n");
}

TEST(IntegerBASIC, DamagedLineStopsTheListing)
{
    std::vector<uint8_t> prog = Cat({ IntLine(10, { 0x51 }), IntLine(20, { 0x51 }) });
    prog.back() = 0x00;  // line 20 loses its end token
    const std::string listing = ListIntegerBASIC(prog);
    EXPECT_EQ(listing.substr(0, 10), "   10 END\n") << listing;
    EXPECT_NE(listing.find("line 20 does not end"), std::string::npos) << listing;
    // The length byte claims 64 bytes where only 3 are left, so the lister must check it against
    // the data before it reads on.
    prog = Cat({ IntLine(10, { 0x51 }), { 0x40, 0x14, 0x00 } });  // a length past the end
    EXPECT_NE(ListIntegerBASIC(prog).find("does not fit the file"), std::string::npos);
}

}  // namespace
