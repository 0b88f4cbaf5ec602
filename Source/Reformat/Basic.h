/*
 * Basic.h: Applesoft and Integer BASIC programs listed the way the Apple II's LIST prints them, and
 * Applesoft source text tokenized into a program.
 *
 * Listings: Applesoft puts the line number, a blank, then each keyword with a blank on both sides;
 * Integer BASIC right-aligns the line number in five columns and puts blanks around keywords that start
 * or end with a letter. Neither wraps at the screen's width. A damaged program lists up to the damage and
 * ends with a note line starting "[listing stops".
 *
 * Calls Text's character mapping. Called by the converter table and the command line's import.
 */
#ifndef KORVANE_REFORMAT_BASIC_H
#define KORVANE_REFORMAT_BASIC_H

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace korvane::reformat {

/* The Applesoft keyword of a token ($80 to $EA), or null. */
const char* ApplesoftKeyword(uint8_t token);

/* The Applesoft listing of a program loaded at baseAddr ($0801 unless the file says otherwise). */
std::string ListApplesoft(std::span<const uint8_t> program, uint16_t baseAddr = 0x0801);
/* The Integer BASIC listing of a program. */
std::string ListIntegerBASIC(std::span<const uint8_t> program);

/* true when the bytes hold at least one well-formed line of the dialect. */
bool LooksLikeApplesoft(std::span<const uint8_t> program);
bool LooksLikeIntegerBASIC(std::span<const uint8_t> program);

/* A source line that does not tokenize. */
struct TokenizeError {
    size_t sourceLine;  // 1-based line of the source text
    std::string message;
};

/*
 * Tokenizes Applesoft source (one program line per text line, each starting with its line number;
 * blank lines skipped) into a program loaded at baseAddr. Blanks outside strings, REM and DATA are
 * dropped; the one blank a listing shows after REM and DATA is layout, so a listing tokenizes back to
 * itself. Lowercase letters outside strings, REM and DATA are read as uppercase. Refused: a missing or
 * out-of-range line number (0 to 63999), a line number not above the one before, a NUL in a line
 * (it would end the line early; control pictures stand for control characters), and a program too big
 * to load below $9600. Returns false with every refused line in *pErrors.
 */
bool TokenizeApplesoft(const std::string& source, std::vector<uint8_t>* pProgram,
                       std::vector<TokenizeError>* pErrors, uint16_t baseAddr = 0x0801);

}  // namespace korvane::reformat

#endif  // KORVANE_REFORMAT_BASIC_H
