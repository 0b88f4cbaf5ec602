/*
 * Disasm.h: a 6502, 65C02 or 65816 disassembly of a binary, one instruction a line, with ProDOS MLI
 * calls (JSR $BF00 and the call number and parameter list after it) and common monitor, Applesoft and
 * I/O addresses named in a comment.
 *
 * On the 65816 the width of immediate operands follows REP and SEP of the M and X bits; a listing
 * starts in 8-bit mode. Bytes the chosen processor has no instruction for show as "???".
 *
 * Calls nothing. Called by the converter table.
 */
#ifndef KORVANE_REFORMAT_DISASM_H
#define KORVANE_REFORMAT_DISASM_H

#include <cstdint>
#include <span>
#include <string>

namespace korvane::reformat {

enum class CPU { M6502, M65C02, M65816 };

std::string Disassemble(std::span<const uint8_t> code, uint32_t loadAddr, CPU cpu);

/* The name of a ProDOS MLI call number, or null. */
const char* MLICallName(uint8_t call);
/* The name of a well-known Apple II address (monitor, Applesoft, DOS, soft switches), or null. */
const char* AppleAddressName(uint16_t addr);

}  // namespace korvane::reformat

#endif  // KORVANE_REFORMAT_DISASM_H
