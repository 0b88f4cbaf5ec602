/*
 * Disasm.cpp: opcode tables and the instruction walker.
 */
#include "Disasm.h"

#include <cstdio>

namespace korvane::reformat {

namespace {

// Turns 6502, 65C02 or 65816 machine code into text, going straight through the bytes without
// following jumps. Disassemble looks up each opcode in a single 65816 table, asks Exists whether
// the chosen CPU has it, gets the operand's size from OperandLen and formats the operand by its
// addressing mode. Known absolute addresses and ProDOS call numbers gain a comment from two name
// tables. The only state carried from one instruction to the next is the position and the two
// 65816 register widths, so an immediate's length depends on the REP and SEP instructions listed
// before it.
enum Mode : uint8_t {
    kImp, kAcc, kImmM, kImmX, kImm8, kImm16, kDp, kDpX, kDpY, kDpInd, kDpIndX, kDpIndY, kDpIndL, kDpIndLY,
    kAbs, kAbsX, kAbsY, kLong, kLongX, kAbsInd, kAbsIndX, kAbsIndL, kRel, kRelL, kSr, kSrIndY, kBlock,
};

// The index in kOps is the opcode. The mode decides both the operand's length, in OperandLen, and
// its printed form, in Disassemble, so a new mode needs a case in each.
struct Op {
    const char* mnem;
    Mode mode;
};

// The 65816 set; the 6502 and 65C02 are subsets of it, chosen by the masks below.
const Op kOps[256] = {
    {"BRK",kImp},{"ORA",kDpIndX},{"COP",kImm8},{"ORA",kSr},{"TSB",kDp},{"ORA",kDp},{"ASL",kDp},{"ORA",kDpIndL},
    {"PHP",kImp},{"ORA",kImmM},{"ASL",kAcc},{"PHD",kImp},{"TSB",kAbs},{"ORA",kAbs},{"ASL",kAbs},{"ORA",kLong},
    {"BPL",kRel},{"ORA",kDpIndY},{"ORA",kDpInd},{"ORA",kSrIndY},{"TRB",kDp},{"ORA",kDpX},{"ASL",kDpX},{"ORA",kDpIndLY},
    {"CLC",kImp},{"ORA",kAbsY},{"INC",kAcc},{"TCS",kImp},{"TRB",kAbs},{"ORA",kAbsX},{"ASL",kAbsX},{"ORA",kLongX},
    {"JSR",kAbs},{"AND",kDpIndX},{"JSL",kLong},{"AND",kSr},{"BIT",kDp},{"AND",kDp},{"ROL",kDp},{"AND",kDpIndL},
    {"PLP",kImp},{"AND",kImmM},{"ROL",kAcc},{"PLD",kImp},{"BIT",kAbs},{"AND",kAbs},{"ROL",kAbs},{"AND",kLong},
    {"BMI",kRel},{"AND",kDpIndY},{"AND",kDpInd},{"AND",kSrIndY},{"BIT",kDpX},{"AND",kDpX},{"ROL",kDpX},{"AND",kDpIndLY},
    {"SEC",kImp},{"AND",kAbsY},{"DEC",kAcc},{"TSC",kImp},{"BIT",kAbsX},{"AND",kAbsX},{"ROL",kAbsX},{"AND",kLongX},
    {"RTI",kImp},{"EOR",kDpIndX},{"WDM",kImm8},{"EOR",kSr},{"MVP",kBlock},{"EOR",kDp},{"LSR",kDp},{"EOR",kDpIndL},
    {"PHA",kImp},{"EOR",kImmM},{"LSR",kAcc},{"PHK",kImp},{"JMP",kAbs},{"EOR",kAbs},{"LSR",kAbs},{"EOR",kLong},
    {"BVC",kRel},{"EOR",kDpIndY},{"EOR",kDpInd},{"EOR",kSrIndY},{"MVN",kBlock},{"EOR",kDpX},{"LSR",kDpX},{"EOR",kDpIndLY},
    {"CLI",kImp},{"EOR",kAbsY},{"PHY",kImp},{"TCD",kImp},{"JML",kLong},{"EOR",kAbsX},{"LSR",kAbsX},{"EOR",kLongX},
    {"RTS",kImp},{"ADC",kDpIndX},{"PER",kRelL},{"ADC",kSr},{"STZ",kDp},{"ADC",kDp},{"ROR",kDp},{"ADC",kDpIndL},
    {"PLA",kImp},{"ADC",kImmM},{"ROR",kAcc},{"RTL",kImp},{"JMP",kAbsInd},{"ADC",kAbs},{"ROR",kAbs},{"ADC",kLong},
    {"BVS",kRel},{"ADC",kDpIndY},{"ADC",kDpInd},{"ADC",kSrIndY},{"STZ",kDpX},{"ADC",kDpX},{"ROR",kDpX},{"ADC",kDpIndLY},
    {"SEI",kImp},{"ADC",kAbsY},{"PLY",kImp},{"TDC",kImp},{"JMP",kAbsIndX},{"ADC",kAbsX},{"ROR",kAbsX},{"ADC",kLongX},
    {"BRA",kRel},{"STA",kDpIndX},{"BRL",kRelL},{"STA",kSr},{"STY",kDp},{"STA",kDp},{"STX",kDp},{"STA",kDpIndL},
    {"DEY",kImp},{"BIT",kImmM},{"TXA",kImp},{"PHB",kImp},{"STY",kAbs},{"STA",kAbs},{"STX",kAbs},{"STA",kLong},
    {"BCC",kRel},{"STA",kDpIndY},{"STA",kDpInd},{"STA",kSrIndY},{"STY",kDpX},{"STA",kDpX},{"STX",kDpY},{"STA",kDpIndLY},
    {"TYA",kImp},{"STA",kAbsY},{"TXS",kImp},{"TXY",kImp},{"STZ",kAbs},{"STA",kAbsX},{"STZ",kAbsX},{"STA",kLongX},
    {"LDY",kImmX},{"LDA",kDpIndX},{"LDX",kImmX},{"LDA",kSr},{"LDY",kDp},{"LDA",kDp},{"LDX",kDp},{"LDA",kDpIndL},
    {"TAY",kImp},{"LDA",kImmM},{"TAX",kImp},{"PLB",kImp},{"LDY",kAbs},{"LDA",kAbs},{"LDX",kAbs},{"LDA",kLong},
    {"BCS",kRel},{"LDA",kDpIndY},{"LDA",kDpInd},{"LDA",kSrIndY},{"LDY",kDpX},{"LDA",kDpX},{"LDX",kDpY},{"LDA",kDpIndLY},
    {"CLV",kImp},{"LDA",kAbsY},{"TSX",kImp},{"TYX",kImp},{"LDY",kAbsX},{"LDA",kAbsX},{"LDX",kAbsY},{"LDA",kLongX},
    {"CPY",kImmX},{"CMP",kDpIndX},{"REP",kImm8},{"CMP",kSr},{"CPY",kDp},{"CMP",kDp},{"DEC",kDp},{"CMP",kDpIndL},
    {"INY",kImp},{"CMP",kImmM},{"DEX",kImp},{"WAI",kImp},{"CPY",kAbs},{"CMP",kAbs},{"DEC",kAbs},{"CMP",kLong},
    {"BNE",kRel},{"CMP",kDpIndY},{"CMP",kDpInd},{"CMP",kSrIndY},{"PEI",kDpInd},{"CMP",kDpX},{"DEC",kDpX},{"CMP",kDpIndLY},
    {"CLD",kImp},{"CMP",kAbsY},{"PHX",kImp},{"STP",kImp},{"JML",kAbsIndL},{"CMP",kAbsX},{"DEC",kAbsX},{"CMP",kLongX},
    {"CPX",kImmX},{"SBC",kDpIndX},{"SEP",kImm8},{"SBC",kSr},{"CPX",kDp},{"SBC",kDp},{"INC",kDp},{"SBC",kDpIndL},
    {"INX",kImp},{"SBC",kImmM},{"NOP",kImp},{"XBA",kImp},{"CPX",kAbs},{"SBC",kAbs},{"INC",kAbs},{"SBC",kLong},
    {"BEQ",kRel},{"SBC",kDpIndY},{"SBC",kDpInd},{"SBC",kSrIndY},{"PEA",kImm16},{"SBC",kDpX},{"INC",kDpX},{"SBC",kDpIndLY},
    {"SED",kImp},{"SBC",kAbsY},{"PLX",kImp},{"XCE",kImp},{"JSR",kAbsIndX},{"SBC",kAbsX},{"INC",kAbsX},{"SBC",kLongX},
};

// One row of 16 bits per high nibble: bit n set when opcode (row << 4 | n) exists.
const uint16_t k6502Rows[16] = {
    0x6763, 0x6363, 0x7773, 0x6363, 0x7763, 0x6363, 0x7763, 0x6363,
    0x7572, 0x2773, 0x7777, 0x7773, 0x7773, 0x6363, 0x7773, 0x6363,
};
// Opcodes the 65C02 has beyond the 6502 rows above. Exists searches this list only after the row
// test fails, and only for that CPU.
const uint8_t k65C02Extra[] = {
    0x04, 0x0C, 0x12, 0x14, 0x1A, 0x1C, 0x32, 0x34, 0x3A, 0x3C, 0x52, 0x5A, 0x64, 0x72,
    0x74, 0x7A, 0x7C, 0x80, 0x89, 0x92, 0x9C, 0x9E, 0xB2, 0xD2, 0xDA, 0xF2, 0xFA,
};

// Decides whether kOps may be used for an opcode on this CPU. Without it, an opcode only the 65816
// has would be listed as real code for the older processors, with the wrong length for what
// follows.
bool Exists(uint8_t op, CPU cpu)
{
    if (cpu == CPU::M65816)
        return true;
    // The high nibble picks the row and the low nibble the bit. For $A9, row $A is 0x7777 and bit
    // 9 is set, so it exists. For $80, row 8 is 0x7572 and bit 0 is clear, so BRA is left to the
    // 65C02 list.
    if ((k6502Rows[op >> 4] >> (op & 0xF)) & 1)
        return true;
    if (cpu == CPU::M65C02) {
        for (uint8_t x : k65C02Extra) {
            if (x == op)
                return true;
        }
    }
    return false;
}

struct Named {
    uint16_t addr;
    const char* name;
};

// Matched by exact address, so a neighbour such as $C001 gets no name. The search goes from front
// to back and does not rely on the sorting; if an address were entered twice, the first entry
// would win.
const Named kAddresses[] = {
    {0x03D0, "DOS warm start"}, {0x03D3, "DOS cold start"}, {0x03D6, "DOS file manager"},
    {0x03D9, "DOS RWTS"}, {0x03EA, "DOS reconnect I/O"},
    {0xBF00, "ProDOS MLI"},
    {0xC000, "KBD"}, {0xC010, "KBDSTRB"}, {0xC020, "TAPEOUT"}, {0xC030, "SPKR"},
    {0xC050, "TXTCLR"}, {0xC051, "TXTSET"}, {0xC052, "MIXCLR"}, {0xC053, "MIXSET"},
    {0xC054, "LOWSCR"}, {0xC055, "HISCR"}, {0xC056, "LORES"}, {0xC057, "HIRES"},
    {0xC061, "BUTN0"}, {0xC062, "BUTN1"}, {0xC064, "PADDL0"}, {0xC070, "PTRIG"},
    {0xC080, "language card"}, {0xC081, "ROMIN"}, {0xC083, "LCBANK2"}, {0xC08B, "LCBANK1"},
    {0xD39A, "Applesoft BLTU2"}, {0xD412, "Applesoft ERROR"}, {0xD566, "Applesoft RUN"},
    {0xD683, "Applesoft STKINI"}, {0xDB3A, "Applesoft STROUT"}, {0xDD67, "Applesoft FRMNUM"},
    {0xDEBE, "Applesoft CHKCOM"}, {0xE10C, "Applesoft AYINT"}, {0xE752, "Applesoft GETADR"},
    {0xE7BE, "Applesoft FADD"}, {0xED24, "Applesoft LINPRT"}, {0xF3D8, "Applesoft HGR2"},
    {0xF3E2, "Applesoft HGR"}, {0xF3F2, "Applesoft HCLR"}, {0xF457, "Applesoft HPLOT"},
    {0xF800, "PLOT"}, {0xF819, "HLINE"}, {0xF828, "VLINE"}, {0xF832, "CLRSCR"}, {0xF836, "CLRTOP"},
    {0xF847, "GBASCALC"}, {0xF85F, "NEXTCOL"}, {0xF864, "SETCOL"}, {0xF871, "SCRN"},
    {0xF88E, "INSDS1"}, {0xF8D0, "INSTDSP"}, {0xF940, "PRNTYX"}, {0xF941, "PRNTAX"},
    {0xF948, "PRBLNK"}, {0xF94A, "PRBL2"}, {0xFA43, "STEP"}, {0xFA62, "RESET"}, {0xFAA6, "PWRUP"},
    {0xFB1E, "PREAD"}, {0xFB2F, "INIT"}, {0xFB39, "SETTXT"}, {0xFB40, "SETGR"}, {0xFB4B, "SETWND"},
    {0xFBC1, "BASCALC"}, {0xFBDD, "BELL1"}, {0xFBF4, "ADVANCE"}, {0xFBFD, "VIDOUT"},
    {0xFC10, "BS"}, {0xFC1A, "UP"}, {0xFC22, "VTAB"}, {0xFC24, "VTABZ"}, {0xFC42, "CLREOP"},
    {0xFC58, "HOME"}, {0xFC62, "CR"}, {0xFC66, "LF"}, {0xFC70, "SCROLL"}, {0xFC9C, "CLREOL"},
    {0xFC9E, "CLREOLZ"}, {0xFCA8, "WAIT"}, {0xFD0C, "RDKEY"}, {0xFD18, "RDKEY1"}, {0xFD1B, "KEYIN"},
    {0xFD35, "RDCHAR"}, {0xFD67, "GETLNZ"}, {0xFD6A, "GETLN"}, {0xFD6F, "GETLN1"},
    {0xFD8B, "CROUT1"}, {0xFD8E, "CROUT"}, {0xFD92, "PRA1"}, {0xFDDA, "PRBYTE"}, {0xFDE3, "PRHEX"},
    {0xFDED, "COUT"}, {0xFDF0, "COUT1"}, {0xFE2C, "MOVE"}, {0xFE80, "SETINV"}, {0xFE84, "SETNORM"},
    {0xFE89, "SETKBD"}, {0xFE93, "SETVID"}, {0xFECD, "WRITE"}, {0xFEFD, "READ"}, {0xFF2D, "PRERR"},
    {0xFF3A, "BELL"}, {0xFF3F, "IOREST"}, {0xFF4A, "IOSAVE"}, {0xFF59, "OLDRST"}, {0xFF65, "MON"},
    {0xFF69, "MONZ"}, {0xFFA7, "GETNUM"}, {0xFFC7, "ZMODE"},
};

struct MLI {
    uint8_t call;
    const char* name;
};

// Keyed by the byte that follows JSR $BF00 in the code, not by an address.
const MLI kMLICalls[] = {
    {0x40, "ALLOC_INTERRUPT"}, {0x41, "DEALLOC_INTERRUPT"}, {0x65, "QUIT"}, {0x80, "READ_BLOCK"},
    {0x81, "WRITE_BLOCK"}, {0x82, "GET_TIME"}, {0xC0, "CREATE"}, {0xC1, "DESTROY"}, {0xC2, "RENAME"},
    {0xC3, "SET_FILE_INFO"}, {0xC4, "GET_FILE_INFO"}, {0xC5, "ON_LINE"}, {0xC6, "SET_PREFIX"},
    {0xC7, "GET_PREFIX"}, {0xC8, "OPEN"}, {0xC9, "NEWLINE"}, {0xCA, "READ"}, {0xCB, "WRITE"},
    {0xCC, "CLOSE"}, {0xCD, "FLUSH"}, {0xCE, "SET_MARK"}, {0xCF, "GET_MARK"}, {0xD0, "SET_EOF"},
    {0xD1, "GET_EOF"}, {0xD2, "SET_BUF"}, {0xD3, "GET_BUF"},
};

// Counts the operand bytes without the opcode. BRK has mode kImp, so the byte after it is decoded
// as an opcode of its own.
int OperandLen(Mode m, CPU cpu, bool m8, bool x8)
{
    switch (m) {
    case kImp: case kAcc: return 0;
    // An accumulator immediate has two bytes only on a 65816 with a 16-bit accumulator. The index
    // register immediates on the next line follow x8 in the same way, and the other CPUs use one
    // byte whatever the flags say.
    case kImmM: return (cpu == CPU::M65816 && !m8) ? 2 : 1;
    case kImmX: return (cpu == CPU::M65816 && !x8) ? 2 : 1;
    case kImm8: case kDp: case kDpX: case kDpY: case kDpInd: case kDpIndX: case kDpIndY: case kDpIndL:
    case kDpIndLY: case kRel: case kSr: case kSrIndY: return 1;
    case kImm16: case kAbs: case kAbsX: case kAbsY: case kAbsInd: case kAbsIndX: case kAbsIndL: case kRelL:
    case kBlock: return 2;
    case kLong: case kLongX: return 3;
    }
    // Every mode returns inside the switch; this line covers only a value outside the enum.
    return 0;
}

// The format must use unsigned conversions and at most two of them; when it uses one, the spare
// argument is ignored. Text beyond 63 characters would be cut, so this is meant for short pieces.
void Appendf(std::string* pOut, const char* fmt, unsigned a, unsigned b = 0)
{
    char buf[64];
    snprintf(buf, sizeof(buf), fmt, a, b);
    *pOut += buf;
}

}  // namespace

// Null means the number is not in the table, and Disassemble then prints its own note for an
// unknown call.
const char* MLICallName(uint8_t call)
{
    for (const MLI& m : kMLICalls) {
        if (m.call == call)
            return m.name;
    }
    return nullptr;
}

// Null means no name, in which case the instruction is listed without a comment.
const char* AppleAddressName(uint16_t addr)
{
    for (const Named& n : kAddresses) {
        if (n.addr == addr)
            return n.name;
    }
    return nullptr;
}

std::string Disassemble(std::span<const uint8_t> code, uint32_t loadAddr, CPU cpu)
{
    std::string out;
    // A guess at the listing's size that saves regrowing the string; a longer listing still works.
    out.reserve(code.size() * 36);
    // Both registers are taken as 8 bits wide at the start. Code that is entered with 16-bit
    // registers has its immediates read one byte short until a REP in the listing says otherwise.
    bool m8 = true, x8 = true;
    // Printed addresses wrap at 24 bits on the 65816 and at 16 bits on the others, matching the
    // six or four digits chosen below.
    const unsigned addrMask = cpu == CPU::M65816 ? 0xFFFFFF : 0xFFFF;
    const int addrDigits = cpu == CPU::M65816 ? 6 : 4;
    size_t pc = 0;
    static const char kHex[] = "0123456789ABCDEF";
    // Writes the address and n bytes in hex. It does not check the range, so the caller must make
    // sure that at + n is within the code.
    auto emitBytes = [&](size_t at, int n) {
        const unsigned addr = (unsigned) ((loadAddr + at) & addrMask);
        // Goes from the highest digit to the lowest: shifts 12, 8, 4, 0 for four digits, starting
        // at 20 for six.
        for (int shift = 4 * (addrDigits - 1); shift >= 0; shift -= 4)
            out += kHex[(addr >> shift) & 0xF];
        out += "- ";
        const size_t start = out.size();
        for (int i = 0; i < n; i++) {
            out += kHex[code[at + (size_t) i] >> 4];
            out += kHex[code[at + (size_t) i] & 0xF];
            out += ' ';
        }
        // A byte takes three characters and the longest instruction has four bytes, so padding to
        // 12 lines up the mnemonics.
        if (out.size() - start < 12)
            out.append(12 - (out.size() - start), ' ');
    };
    while (pc < code.size()) {
        const uint8_t opcode = code[pc];
        const Op& op = kOps[opcode];
        if (!Exists(opcode, cpu)) {
            // An opcode the CPU lacks uses up a single byte, and decoding resumes at the very next
            // one.
            emitBytes(pc, 1);
            out += "???\n";
            pc++;
            continue;
        }
        const int n = OperandLen(op.mode, cpu, m8, x8);
        // The operand would pass the end of the code. The bytes that remain are still shown, and
        // the listing ends here.
        if (pc + 1 + (size_t) n > code.size()) {
            emitBytes(pc, (int) (code.size() - pc));
            out += "???              ; cut short by the end of the file\n";
            break;
        }
        unsigned v = 0;
        // Operands are stored low byte first: 20 ED FD gives v = $FDED, which lists as JSR $FDED
        // with the name COUT.
        for (int i = 0; i < n; i++)
            v |= (unsigned) code[pc + 1 + (size_t) i] << (8 * i);
        emitBytes(pc, 1 + n);
        std::string operand;
        // The address of the following instruction, from which relative branches are measured.
        const unsigned next = (unsigned) (loadAddr + pc + 1 + (size_t) n);
        // The digits follow the operand's size, so a zero page operand prints as $05 and an
        // absolute one as $0005. With no operand hv is made but not used.
        const char* hexN = n == 1 ? "%02X" : n == 2 ? "%04X" : "%06X";
        std::string hv;
        Appendf(&hv, hexN, v);
        switch (op.mode) {
        case kImp: break;
        case kAcc: operand = "A"; break;
        case kImmM: case kImmX: case kImm8: case kImm16: operand = "#$" + hv; break;
        case kDp: case kAbs: case kLong: operand = "$" + hv; break;
        case kDpX: case kAbsX: case kLongX: operand = "$" + hv + ",X"; break;
        case kDpY: case kAbsY: operand = "$" + hv + ",Y"; break;
        case kDpInd: case kAbsInd: operand = "($" + hv + ")"; break;
        case kDpIndX: case kAbsIndX: operand = "($" + hv + ",X)"; break;
        case kDpIndY: operand = "($" + hv + "),Y"; break;
        case kDpIndL: case kAbsIndL: operand = "[$" + hv + "]"; break;
        case kDpIndLY: operand = "[$" + hv + "],Y"; break;
        case kSr: operand = "$" + hv + ",S"; break;
        case kSrIndY: operand = "($" + hv + ",S),Y"; break;
        // The two bytes print in the order they are stored, the first being the low half of v.
        case kBlock: Appendf(&operand, "$%02X,$%02X", v & 0xFF, v >> 8); break;
        // The offset is a signed byte counted from the next instruction. D0 FE at $0300 has next =
        // $0302 and offset -2, so it prints BNE $0300. The mask drops the bank and wraps the
        // target within 64K.
        case kRel: Appendf(&operand, cpu == CPU::M65816 ? "$%04X" : "$%04X", (next + (unsigned) (int8_t) v) & 0xFFFF); break;
        // The same sum with a signed 16-bit offset, taken from the end of a three-byte
        // instruction.
        case kRelL: Appendf(&operand, "$%04X", (next + (unsigned) (int16_t) v) & 0xFFFF); break;
        }
        std::string text = std::string(op.mnem) + (operand.empty() ? "" : " " + operand);
        const char* name = nullptr;
        // Only two-byte absolute operands are looked up. Immediates, zero page and long addresses
        // get no name, and with an index the name is that of the base address.
        if ((op.mode == kAbs || op.mode == kAbsX || op.mode == kAbsY || op.mode == kAbsInd) && n == 2)
            name = AppleAddressName((uint16_t) v);
        if (name) {
            // Comments start at column 17 of the text, or one blank after an instruction that is
            // already that long.
            text.resize(std::max<size_t>(text.size() + 1, 17), ' ');
            text += "; ";
            text += name;
        }
        out += text;
        out += '\n';
        // Done after the instruction is printed, so the new widths apply from the next one. After
        // C2 30 both registers are 16 bits wide, and A9 34 12 lists as LDA #$1234. A width changed
        // in code that is jumped to is not followed, since only listing order counts.
        if (cpu == CPU::M65816 && (opcode == 0xC2 || opcode == 0xE2)) {
            const bool set = opcode == 0xE2;  // SEP makes registers 8 bits wide, REP 16
            // Bit $20 of the operand stands for the accumulator and bit $10 for the index
            // registers; a bit that is clear leaves its width as it was.
            if (v & 0x20)
                m8 = set;
            if (v & 0x10)
                x8 = set;
        }
        pc += 1 + (size_t) n;
        // JSR $BF00 is followed by the call number and the address of its parameter list.
        if (opcode == 0x20 && v == 0xBF00 && pc + 3 <= code.size()) {
            // These three bytes are data, and decoding them as instructions would throw off the
            // lines after them. After 20 00 BF, the byte 65 prints as DFB $65 with the name QUIT.
            // If fewer than three bytes are left, they are decoded as ordinary code.
            emitBytes(pc, 1);
            out += "DFB $";
            Appendf(&out, "%02X", code[pc]);
            const char* call = MLICallName(code[pc]);
            out += call ? std::string("          ; ") + call : std::string("          ; unknown MLI call");
            out += '\n';
            emitBytes(pc + 1, 2);
            Appendf(&out, "DA $%04X         ; parameter list\n", (unsigned) (code[pc + 1] | code[pc + 2] << 8));
            // Resumes at the instruction after the parameter list's address.
            pc += 3;
        }
    }
    return out;
}

}  // namespace korvane::reformat
