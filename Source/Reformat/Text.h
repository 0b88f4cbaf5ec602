/*
 * Text.h: the text rules of each Apple II file system, to UTF-8 with LF line ends, and host text back
 * into DOS, ProDOS and Pascal text files.
 *
 * Characters: the high bit is dropped; CR ends a line; tab, LF and form feed pass; every other control
 * character becomes its Unicode control picture (U+2400 + code, DEL as U+2421), so nothing invisible or
 * terminal-moving reaches the output. In DOS text (high bit set), a byte with the high bit clear is
 * what the screen shows for it: inverse letters become the negative squared letters (U+1F170 on),
 * inverse digits the negative circled digits (U+24FF, U+2776 on); other inverse and all flashing
 * characters show plain. A byte from $40 to $5F with the high bit clear is a flashing character on
 * most machines and MouseText on an enhanced IIe or IIc with the alternate character set; the file
 * cannot tell which, so it shows as the plain character.
 *
 * MouseText is shown where a program prints it: after Ctrl-O (inverse on) and ESC (MouseText on), each
 * character from @ to _ shows its MouseText symbol until Ctrl-N, Ctrl-X or the end of the line (the
 * symbols below, mostly from the Symbols for Legacy Computing block). The control characters stay as
 * their pictures, so the text comes back as it was when imported; the symbols come back as the
 * characters they stand for.
 *
 * Calls the Mac OS Roman table. Called by the converter table and the programs' imports.
 */
#ifndef KORVANE_REFORMAT_TEXT_H
#define KORVANE_REFORMAT_TEXT_H

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace korvane::reformat {

/* Appends one 7-bit Apple II character as UTF-8 (control characters as control pictures). */
void AppendAppleChar(std::string* pOut, uint8_t ch);
/* Appends what the text screen shows for a screen code below $80 (inverse or flashing). */
void AppendScreenChar(std::string* pOut, uint8_t code);

/* The MouseText symbol of a character from @ to _ (as UTF-32); 0 for any other character. */
uint32_t MouseTextSymbol(uint8_t ch);

/* Writes 7-bit characters as AppendAppleChar does, keeping the inverse and MouseText switches that
 * the control characters set; a line end (CR, or EndLine) turns both off. */
class ScreenTextWriter {
public:
    void Append(std::string* pOut, uint8_t ch);
    void EndLine() { fInverse = fMouseText = false; }

private:
    bool fInverse = false;
    bool fMouseText = false;
};

/* The record length a DOS random-access text file shows (0 for a sequential file). */
size_t GuessDOSRecordLength(std::span<const uint8_t> data);

/* DOS text: ends at the first NUL; a sparse random-access file is shown record by record (by byte
 * position when too few records tell their length). */
std::string DOSTextToUTF8(std::span<const uint8_t> data);
/* ProDOS text; a record length above 0 shows the records (each up to its first CR or NUL). */
std::string ProDOSTextToUTF8(std::span<const uint8_t> data, uint32_t recordLength);
/* Pascal text: a 1024-byte header, then 1024-byte pages of CR-ended lines, DLE n = n-32 blanks. */
bool PascalTextToUTF8(std::span<const uint8_t> data, std::string* pOut, std::string* pError);
/* CP/M text: CR LF line ends, ^Z ends the file. */
std::string CPMTextToUTF8(std::span<const uint8_t> data);
/* Mac text: Mac OS Roman, CR line ends. */
std::string MacTextToUTF8(std::span<const uint8_t> data);

/* Host UTF-8 text (LF, CR LF or CR line ends) as 7-bit ASCII lines; control pictures become the
 * control characters they show (so exported text comes back as it was); each other character with no
 * ASCII form becomes '?' and is counted in *pReplaced; the 1-based numbers of such lines go to *pLines. */
std::vector<std::string> HostTextLines(const std::string& text, size_t* pReplaced,
                                       std::vector<size_t>* pLines = nullptr);

/* Host text as a DOS text file (high bit set, CR line ends). */
std::vector<uint8_t> HostTextToDOS(const std::string& text, size_t* pReplaced);
/* Host text as a ProDOS text file (CR line ends). */
std::vector<uint8_t> HostTextToProDOS(const std::string& text, size_t* pReplaced);
/* Host text as a CP/M text file (CR LF line ends, ^Z after the text up to the next 128-byte record). */
std::vector<uint8_t> HostTextToCPM(const std::string& text, size_t* pReplaced);
/* Host text as a Pascal text file (header, pages, leading blanks as DLE); false when a line is longer
 * than a page holds. */
bool HostTextToPascal(const std::string& text, std::vector<uint8_t>* pOut, size_t* pReplaced,
                      std::string* pError);

}  // namespace korvane::reformat

#endif  // KORVANE_REFORMAT_TEXT_H
