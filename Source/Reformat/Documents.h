/*
 * Documents.h: AppleWorks word-processor documents and Merlin assembler source as plain text.
 *
 * AppleWorks: a 300-byte header (two more bytes when the file was saved by version 3.0 or later,
 * byte 183 non-zero), then line records: text (a paragraph), blank line, or command (ruler, page
 * break: not shown); $FFFF ends the file. Merlin: high-bit text whose fields are parted by $A0 and
 * whose literal blanks are $20; lines are laid out in label, opcode, operand and comment columns.
 *
 * AppleWorks data base: a header (its length, the category count at 35, the record count at 36, the
 * report count at 38, 22-byte category names from 357), 600-byte report records, then records: a
 * length word, category entries (a count of bytes and the bytes; $81-$9E skip that many less $80
 * categories; $FF ends the record), $FFFF after the last. A date entry is $C0 and "YYMDD" (the month a
 * letter, A for January), a time $D4 and "HMM" (the hour a letter, A for midnight). When the file holds
 * one record more than its header counts, the first is the standard values, not data.
 *
 * AppleWorks spreadsheet: a 300-byte header (two more bytes when byte 242, the version, is not 0), then
 * rows: a length word ($FFFF ends the file), the row number, cell entries (a count of bytes and the
 * bytes; $81-$FE skip that many less $80 columns; $FF ends the row). A label cell's first byte has bit 7
 * clear and the text follows; a value cell's first byte has bit 7 set and bytes 2 to 9 hold the value
 * (a SANE double); tokens after them are a formula, shown by the value it last had.
 *
 * Both read strictly: a byte the format does not allow stops the conversion with a note naming its
 * offset, after the rows read so far.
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
/* CSV: a row of category names, then a row per record. false when the header cannot be read. */
bool AppleWorksDBToCSV(std::span<const uint8_t> data, std::string* pOut, std::string* pError);
/* CSV: one line per row from row 1 to the last, one field per column from A to the last used. */
bool AppleWorksSSToCSV(std::span<const uint8_t> data, std::string* pOut, std::string* pError);

/* true when the bytes read as Merlin source (high-bit lines with $A0 field marks). */
bool LooksLikeMerlin(std::span<const uint8_t> data);
std::string MerlinToText(std::span<const uint8_t> data);

}  // namespace korvane::reformat

#endif  // KORVANE_REFORMAT_DOCUMENTS_H
