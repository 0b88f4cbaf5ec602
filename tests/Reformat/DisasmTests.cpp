/*
 * Disassembly: instruction forms of each processor, MLI calls and named addresses.
 */
#include "Disasm.h"

#include <gtest/gtest.h>

using namespace korvane::reformat;

namespace {

// One row of the table: the bytes, the processor that decides how they are read, and the whole
// listing expected. The comparison is exact, so column spacing and the final newline count too.
struct DisCase {
    const char* name;
    CPU cpu;
    std::vector<uint8_t> code;
    const char* listing;
};

/* Test names show the case, not the bytes of its parameter. */
void PrintTo(const DisCase& c, std::ostream* os)
{
    *os << c.name;
}

class Disasm : public ::testing::TestWithParam<DisCase> {};

TEST_P(Disasm, ListsInstructions)
{
    const DisCase& c = GetParam();
    // The cases all load at $0300, and relative targets are worked out from there: in
    // RomNamesAndBranchTargets D0 FB sits at $0303, the next instruction is at $0305, and $FB is
    // -5, which gives BNE $0300.
    EXPECT_EQ(Disassemble(c.code, 0x0300, c.cpu), c.listing);
}

// In MLICall the bytes after the JSR are a command number and a parameter list address, not INY
// and BPL, and decoding resumes at $0306. In WidthsFollowREPAndSEP immediates start one byte wide.
// REP #$30 widens both the accumulator and the index registers, while SEP #$20 narrows just the
// accumulator, so LDY still takes $0ABC. A wrong width would shift the instructions after it.
INSTANTIATE_TEST_SUITE_P(Forms, Disasm, ::testing::Values(
    DisCase{ "ImmediateZeroPageIndirect", CPU::M6502, { 0xA9, 0x41, 0xB1, 0x06, 0x91, 0x08, 0xA1, 0x10 },
             "0300- A9 41       LDA #$41\n0302- B1 06       LDA ($06),Y\n0304- 91 08       STA ($08),Y\n"
             "0306- A1 10       LDA ($10,X)\n" },
    DisCase{ "RomNamesAndBranchTargets", CPU::M6502, { 0x20, 0xED, 0xFD, 0xD0, 0xFB, 0x6C, 0xF2, 0x03, 0x8D, 0x30, 0xC0 },
             "0300- 20 ED FD    JSR $FDED        ; COUT\n0303- D0 FB       BNE $0300\n"
             "0305- 6C F2 03    JMP ($03F2)\n0308- 8D 30 C0    STA $C030        ; SPKR\n" },
    DisCase{ "MLICall", CPU::M6502, { 0x20, 0x00, 0xBF, 0xC8, 0x10, 0x03, 0x60 },
             "0300- 20 00 BF    JSR $BF00        ; ProDOS MLI\n0303- C8          DFB $C8          ; OPEN\n"
             "0304- 10 03       DA $0310         ; parameter list\n0306- 60          RTS\n" },
    DisCase{ "NoSuchOpcodeOn6502", CPU::M6502, { 0x80, 0x02, 0xDA, 0x1A }, "0300- 80          ???\n0301- 02          ???\n0302- DA          ???\n0303- 1A          ???\n" },
    DisCase{ "Additions65C02", CPU::M65C02, { 0x80, 0x02, 0xDA, 0x1A, 0xB2, 0x12, 0x9C, 0x00, 0x20, 0x02 },
             "0300- 80 02       BRA $0304\n0302- DA          PHX\n0303- 1A          INC A\n"
             "0304- B2 12       LDA ($12)\n0306- 9C 00 20    STZ $2000\n0309- 02          ???\n" },
    DisCase{ "WidthsFollowREPAndSEP", CPU::M65816,
             { 0xA9, 0x12, 0xC2, 0x30, 0xA9, 0x34, 0x12, 0xA2, 0x78, 0x56, 0xE2, 0x20, 0xA9, 0x9A, 0xA0, 0xBC, 0x0A, 0x22, 0x00, 0x00, 0xE1 },
             "000300- A9 12       LDA #$12\n000302- C2 30       REP #$30\n000304- A9 34 12    LDA #$1234\n"
             "000307- A2 78 56    LDX #$5678\n00030A- E2 20       SEP #$20\n00030C- A9 9A       LDA #$9A\n"
             "00030E- A0 BC 0A    LDY #$0ABC\n000311- 22 00 00 E1 JSL $E10000\n" },
    DisCase{ "LongAndStackModes", CPU::M65816, { 0xBF, 0x00, 0x20, 0x01, 0xA3, 0x03, 0xB3, 0x05, 0x54, 0x01, 0x02, 0x82, 0xFD, 0xFF },
             "000300- BF 00 20 01 LDA $012000,X\n000304- A3 03       LDA $03,S\n000306- B3 05       LDA ($05,S),Y\n"
             "000308- 54 01 02    MVN $01,$02\n00030B- 82 FD FF    BRL $030B\n" },
    DisCase{ "CutShortByTheEnd", CPU::M6502, { 0xEA, 0x4C, 0x00 }, "0300- EA          NOP\n0301- 4C 00       ???              ; cut short by the end of the file\n" }),
    [](const ::testing::TestParamInfo<DisCase>& i) { return std::string(i.param.name); });

// Both lookups return null for a value without a name, so misses are compared as pointers and hits
// by their text.
TEST(Disasm, Names)
{
    EXPECT_STREQ(MLICallName(0xCA), "READ");
    EXPECT_EQ(MLICallName(0x00), nullptr);
    EXPECT_STREQ(AppleAddressName(0xFC58), "HOME");
    EXPECT_EQ(AppleAddressName(0x1234), nullptr);
}

}  // namespace
