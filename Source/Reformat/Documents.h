/*
 * Documents.h: AppleWorks word-processor documents and Merlin assembler source as plain text.
 *
 * AppleWorks: a 300-byte header (two more bytes when the file was saved by version 3.0 or later,
 * byte 183 non-zero), then line records: text (a paragraph), blank line, or command (ruler, page
 * break: not shown); $FFFF ends the file. Merlin: high-bit text whose fields are parted by $A0 and
 * whose literal blanks are $20; lines are laid out in label, opcode, operand and comment columns.
 *
 * Calls Text's character mapping. Called by the converter table.
 */
#ifndef KORVANE_REFORMAT_DOCUMENTS_H
#define KORVANE_REFORMAT_DOCUMENTS_H

#include <cstdint>
#include <span>
#include <string>

namespace korvane::reformat {

bool AppleWorksWPToText(std::span<const uint8_t> data, std::string* pOut, std::string* pError);

/* true when the bytes read as Merlin source (high-bit lines with $A0 field marks). */
bool LooksLikeMerlin(std::span<const uint8_t> data);
std::string MerlinToText(std::span<const uint8_t> data);

}  // namespace korvane::reformat

#endif  // KORVANE_REFORMAT_DOCUMENTS_H
