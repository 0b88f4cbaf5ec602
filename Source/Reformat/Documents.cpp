/*
 * Documents.cpp: AppleWorks word processor and Merlin source.
 */
#include "Documents.h"

#include "Text.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

namespace korvane::reformat {

namespace {

// Turns AppleWorks word processor, data base and spreadsheet files and Merlin source into plain
// text or CSV. The three AppleWorks readers check the header first, then walk length-prefixed
// records from the front, testing each length against the file before reading what it covers. The
// word processor reader returns false on a damaged record; the two CSV readers return false only
// for a header they cannot accept, and later trouble becomes a bracketed note after the rows
// already decoded. The Merlin pair stands apart: one function judges a sample of the bytes, the
// other lays fields out in columns and cannot fail.
constexpr size_t kAWHeaderLen = 300;  // word processor and spreadsheet
constexpr size_t kAWPMinVersionOffset = 183;
constexpr uint8_t kAWPBlankLine = 0xD0;
constexpr uint8_t kAWPTab = 0x16;
constexpr uint8_t kAWPLineEndsWithCR = 0x80;
constexpr int kMerlinColumns[] = { 0, 9, 15, 26 };  // label, opcode, operand, comment

constexpr size_t kADBCategoryCount = 35;
constexpr size_t kADBRecordCount = 36;
constexpr size_t kADBReportCount = 38;
constexpr size_t kADBCategoryNames = 357;
constexpr size_t kADBCategoryNameLen = 22;
constexpr size_t kADBMaxCategories = 30;
constexpr size_t kADBReportLen = 600;
constexpr size_t kADBMaxReports = 20;
constexpr uint8_t kADBDate = 0xC0;
constexpr uint8_t kADBTime = 0xD4;
constexpr size_t kASPVersionOffset = 242;
constexpr size_t kASPMaxColumns = 127;
constexpr size_t kASPMaxRows = 9999;
constexpr size_t kASPValueLen = 10;  // flags, format, the 8-byte value
constexpr uint8_t kEndOfRecord = 0xFF;

// Reads a little-endian word and does no bounds check, so the caller must have shown that off + 1
// lies inside the data.
uint16_t Word(std::span<const uint8_t> d, size_t off)
{
    return (uint16_t) (d[off] | d[off + 1] << 8);
}

/* One CSV field: quoted when it holds a comma, a quote, a line end or blanks at either end. */
void AppendCSVField(std::string* pOut, const std::string& field)
{
    const bool quote = field.find_first_of(",\"\r\n") != std::string::npos ||
                       (!field.empty() && (field.front() == ' ' || field.back() == ' '));
    if (!quote) {
        *pOut += field;
        return;
    }
    *pOut += '"';
    for (char c : field) {
        // A quote inside a quoted field is doubled, so a"b is written as "a""b".
        if (c == '"')
            *pOut += '"';
        *pOut += c;
    }
    *pOut += '"';
}

void AppendCSVRow(std::string* pOut, const std::vector<std::string>& fields)
{
    for (size_t i = 0; i < fields.size(); i++) {
        if (i > 0)
            *pOut += ',';
        AppendCSVField(pOut, fields[i]);
    }
    *pOut += '\n';
}

std::string AppleString(std::span<const uint8_t> bytes)
{
    std::string s;
    for (uint8_t b : bytes)
        AppendAppleChar(&s, b);
    return s;
}

// The offset counts from the start of the file, so callers pass their read position as it stands.
std::string StopNote(size_t offset, const std::string& what)
{
    return "[conversion stops at offset " + std::to_string(offset) + ": " + what + "]\n";
}

bool IsDigit(uint8_t c)
{
    return c >= '0' && c <= '9';
}

/* Where the records of a word processor or spreadsheet file start: after the 300-byte header, and two
 * more bytes when the version byte of the header is not 0 (3.0 and later). */
bool AppleWorksBodyStart(std::span<const uint8_t> data, size_t versionOffset, const char* what, size_t* pOff,
                         std::string* pError)
{
    // The two extra bytes are asked for whatever the version, so the start offset set below, 300
    // or 302, never lies past the end of the data, and the version byte is sure to be readable.
    if (data.size() < kAWHeaderLen + 2) {
        *pError = std::string("an AppleWorks ") + what + " starts with a 300-byte header; this file has " +
                  std::to_string(data.size()) + " bytes";
        return false;
    }
    *pOff = kAWHeaderLen + (data[versionOffset] != 0 ? 2 : 0);
    return true;
}

/* A data base entry as text: a coded date or time as "Jan 5 85" or "13:05"; false when the code is
 * not well formed. */
bool ADBEntryText(std::span<const uint8_t> entry, std::string* pText)
{
    static const char* const kMonths[] = { "Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec" };
    // The first byte is read without a size check, so an entry must not be empty; the caller
    // passes only entries of 1 to 127 bytes.
    if (entry[0] == kADBDate) {
        // "YYMDD": the day may be 00 for a date of month and year only.
        if (entry.size() != 6 || !IsDigit(entry[1]) || !IsDigit(entry[2]) || entry[3] < 'A' || entry[3] > 'L' ||
            !IsDigit(entry[4]) || !IsDigit(entry[5]))
            return false;
        const int day = (entry[4] - '0') * 10 + (entry[5] - '0');
        if (day > 31)
            return false;
        *pText = kMonths[entry[3] - 'A'];
        // Day 00 is left out: the code bytes "85A00" give "Jan 85", while "85A05" gives "Jan 5
        // 85".
        if (day > 0)
            *pText += " " + std::to_string(day);
        *pText += " " + std::string(1, (char) entry[1]) + (char) entry[2];
        return true;
    }
    if (entry[0] == kADBTime) {
        // The hour letters A to X stand for 0 to 23. "N05" gives N - A = 13 and so "13:05"; the
        // minute digits are copied as they are once the tens digit is known to be 5 or less.
        if (entry.size() != 4 || entry[1] < 'A' || entry[1] > 'X' || !IsDigit(entry[2]) || entry[2] > '5' ||
            !IsDigit(entry[3]))
            return false;
        char buf[8];
        snprintf(buf, sizeof(buf), "%02d:%c%c", entry[1] - 'A', entry[2], entry[3]);
        *pText = buf;
        return true;
    }
    *pText = AppleString(entry);
    return true;
}

}  // namespace

// Each record starts with two bytes, and the second one decides its kind. On a false return *pOut
// still holds the text decoded up to the damage.
bool AppleWorksWPToText(std::span<const uint8_t> data, std::string* pOut, std::string* pError)
{
    pOut->clear();
    size_t off = 0;
    if (!AppleWorksBodyStart(data, kAWPMinVersionOffset, "document", &off, pError))
        return false;
    while (off + 2 <= data.size()) {
        const uint8_t b0 = data[off], b1 = data[off + 1];
        off += 2;
        // This test must come before the command test below, since $FF is above kAWPBlankLine and
        // the end mark would otherwise be skipped as a command.
        if (b0 == 0xFF && b1 == 0xFF)
            return true;
        if (b1 == kAWPBlankLine) {
            pOut->push_back('\n');
            continue;
        }
        if (b1 > kAWPBlankLine)
            continue;  // a command (ruler, margins, page break): layout, not text
        // A text record: 0, the count of bytes that follow (indent, CR flag and length, characters).
        if (b0 != 0 || b1 < 2 || off + b1 > data.size()) {
            *pError = "a line record at offset " + std::to_string(off - 2) + " is damaged";
            return false;
        }
        // The offset already points past the two record bytes, so the indent is at off and the
        // flags at off + 1; the check that b1 is at least 2 guarantees both are there.
        const uint8_t flags = data[off + 1];
        // The length in the flags byte is capped by what the record holds, so a wrong value cannot
        // pull in bytes of the next record. With b1 = 12 and flags $8A, the line has 10 characters
        // and ends with a CR.
        const size_t len = std::min<size_t>(flags & 0x7F, (size_t) b1 - 2);
        for (size_t i = 0; i < len; i++) {
            const uint8_t c = data[off + 2 + i];
            if (c == kAWPTab)
                pOut->push_back('\t');
            else if (c >= 0x20)
                AppendAppleChar(pOut, c);
            // Other codes below $20 switch bold, underline and the like on and off.
        }
        // A record without the CR flag adds no line end, so the next record's text continues the
        // same output line and a wrapped paragraph comes out whole.
        if (flags & kAWPLineEndsWithCR)
            pOut->push_back('\n');
        // Advances by the record's own count, not by len, so bytes after the counted characters
        // are passed over and the next record is found.
        off += b1;
    }
    *pError = "the document ends without its end mark";
    return false;
}

// Checks run from the cheapest fixed offsets to the variable part: header size, counts, stated
// length, then room for the reports. Only after them are the category names and records read. A
// record that fails ends the reading but keeps the rows before it.
bool AppleWorksDBToCSV(std::span<const uint8_t> data, std::string* pOut, std::string* pError)
{
    pOut->clear();
    if (data.size() < kADBCategoryNames) {
        *pError = "an AppleWorks data base starts with a header of at least " + std::to_string(kADBCategoryNames) +
                  " bytes; this file has " + std::to_string(data.size());
        return false;
    }
    const size_t cats = data[kADBCategoryCount];
    const size_t reports = data[kADBReportCount];
    // Three categories give 357 + 3 * 22 = 423 bytes; the length word may then say 423 or 421.
    const size_t headerLen = kADBCategoryNames + cats * kADBCategoryNameLen;
    const size_t statedLen = Word(data, 0);
    if (cats == 0 || cats > kADBMaxCategories) {
        *pError = "the header gives " + std::to_string(cats) + " categories (offset 35); a data base has 1 to 30";
        return false;
    }
    if (reports > kADBMaxReports) {
        *pError = "the header gives " + std::to_string(reports) + " reports (offset 38); a data base has at most 20";
        return false;
    }
    // The length word counts the header with or without itself.
    if (statedLen != headerLen && statedLen + 2 != headerLen) {
        *pError = "the header's length (offset 0) is " + std::to_string(statedLen) + " bytes; its " +
                  std::to_string(cats) + " categories make it " + std::to_string(headerLen);
        return false;
    }
    // The extra 2 leaves room for at least one record length word or the end mark.
    if (data.size() < headerLen + reports * kADBReportLen + 2) {
        *pError = "the file ends inside its header or report records";
        return false;
    }
    std::vector<std::string> names;
    for (size_t c = 0; c < cats; c++) {
        const size_t at = kADBCategoryNames + c * kADBCategoryNameLen;
        const size_t len = data[at];
        // A name slot is 22 bytes with the length in the first, so 21 characters is the longest
        // name that stays in its slot.
        if (len == 0 || len >= kADBCategoryNameLen) {
            *pError = "category name " + std::to_string(c + 1) + " at offset " + std::to_string(at) +
                      " has a length of " + std::to_string(len);
            return false;
        }
        names.push_back(AppleString(data.subspan(at + 1, len)));
    }

    // Every record is read before any is written, so that the count says whether the first holds the
    // standard values.
    std::vector<std::vector<std::string>> rows;
    // Also serves as the stop signal: once a note is set, the inner loop ends and the outer loop
    // breaks before the unfinished row is stored.
    std::string note;
    size_t off = headerLen + reports * kADBReportLen;
    for (;;) {
        if (off + 2 > data.size()) {
            note = StopNote(off, "the file ends without its end mark");
            break;
        }
        const size_t len = Word(data, off);
        if (len == 0xFFFF)
            break;
        const size_t end = off + 2 + len;
        // The length counts the closing $FF, so end - 1 is where that byte must be. A length of 0
        // is refused first, because end - 1 would then fall on the length word itself.
        if (len == 0 || end > data.size() || data[end - 1] != kEndOfRecord) {
            note = StopNote(off, "a record of " + std::to_string(len) + " bytes does not end with $FF inside the file");
            break;
        }
        // All fields exist and are empty from the start, so categories that are skipped or not
        // reached before the $FF come out as empty CSV fields and each row has the same width.
        std::vector<std::string> fields(cats);
        size_t cat = 0;
        size_t p = off + 2;
        while (p < end - 1 && note.empty()) {
            const uint8_t ctl = data[p];
            if (ctl >= 0x01 && ctl <= 0x7F) {
                // An entry may run up to the closing $FF but not over it, hence the comparison
                // with end - 1.
                if (cat >= cats || p + 1 + ctl > end - 1) {
                    note = StopNote(p, cat >= cats ? "an entry past the last category" : "an entry runs past its record");
                } else if (!ADBEntryText(data.subspan(p + 1, ctl), &fields[cat])) {
                    note = StopNote(p + 1, "a date or time entry that is not well formed");
                } else {
                    cat++;
                    p += 1 + ctl;
                }
            } else if (ctl >= 0x81 && ctl <= 0x9E) {
                // $83 skips three categories. Landing exactly on cats is allowed, as the record
                // may end there; a later entry would then be refused as past the last category.
                if (cat + (ctl - 0x80) > cats)
                    note = StopNote(p, "a skip past the last category");
                cat += ctl - 0x80;
                p++;
            } else {
                note = StopNote(p, "a byte that is not a category entry");
            }
        }
        if (!note.empty())
            break;
        rows.push_back(std::move(fields));
        off = end;
    }
    const size_t counted = Word(data, kADBRecordCount) & 0x7FFF;  // no data base holds 32768 records
    size_t first = 0;
    // After an early stop the number of rows proves nothing, so the count is compared only when
    // the end mark was reached. With a count of 12, 13 rows drop the first, 12 rows keep all, and
    // any other number adds a note.
    if (note.empty()) {
        if (rows.size() == counted + 1)
            first = 1;  // the standard values
        else if (rows.size() != counted)
            note = "[the header counts " + std::to_string(counted) + " records; the file holds " +
                   std::to_string(rows.size()) + "]\n";
    }
    AppendCSVRow(pOut, names);
    for (size_t r = first; r < rows.size(); r++)
        AppendCSVRow(pOut, rows[r]);
    *pOut += note;
    // The result is true even when a note was added: the caller learns of a partial conversion
    // from the text, not from the return value.
    return true;
}

namespace {

/* A value as a spreadsheet would write it: up to 15 significant digits, no trailing zeros. */
std::string ValueText(double v)
{
    char buf[32];
    // Fifteen digits hide binary rounding, so 0.1 prints as "0.1" and not as 0.10000000000000001.
    // The longest result, with sign, point and a three-digit exponent, fits the buffer.
    snprintf(buf, sizeof(buf), "%.15g", v);
    return buf;
}

// Counts in base 26 with no zero digit, which is why 1 is subtracted at each step. Column 0 is A,
// 25 is Z, 26 is AA, and 126, the last one allowed, is DW.
std::string ColumnName(size_t col)
{
    std::string s;
    for (size_t n = col + 1; n > 0; n = (n - 1) / 26)
        s.insert(s.begin(), (char) ('A' + (n - 1) % 26));
    return s;
}

}  // namespace

// Rows are gathered first and written afterwards, because the number of CSV fields per line is not
// known until the widest row has been seen.
bool AppleWorksSSToCSV(std::span<const uint8_t> data, std::string* pOut, std::string* pError)
{
    pOut->clear();
    size_t off = 0;
    if (!AppleWorksBodyStart(data, kASPVersionOffset, "spreadsheet", &off, pError))
        return false;
    std::map<size_t, std::vector<std::string>> rows;  // by row number
    size_t columns = 0, formulas = 0, notNumbers = 0;
    std::string note;
    size_t lastRow = 0;
    for (;;) {
        if (off + 2 > data.size()) {
            note = StopNote(off, "the file ends without its end mark");
            break;
        }
        const size_t len = Word(data, off);
        if (len == 0xFFFF)
            break;
        const size_t end = off + 2 + len;
        // The shortest row is 3 bytes: the two-byte row number and the closing $FF.
        if (len < 3 || end > data.size() || data[end - 1] != kEndOfRecord) {
            note = StopNote(off, "a row of " + std::to_string(len) + " bytes does not end with $FF inside the file");
            break;
        }
        const size_t rowNum = Word(data, off + 2);
        // Row numbers must rise strictly. As lastRow starts at 0, row 0 is refused by the same
        // test.
        if (rowNum <= lastRow || rowNum > kASPMaxRows) {
            note = StopNote(off + 2, rowNum > kASPMaxRows ? "row " + std::to_string(rowNum) + " is past the last row"
                                                          : "row " + std::to_string(rowNum) + " follows row " +
                                                                std::to_string(lastRow));
            break;
        }
        std::vector<std::string> cells;
        size_t p = off + 4;
        while (p < end - 1 && note.empty()) {
            const uint8_t ctl = data[p];
            if (ctl >= 0x01 && ctl <= 0x7F) {
                // The span is clipped at the closing $FF, and a size below ctl then reveals a cell
                // that was too long for its row.
                std::span<const uint8_t> cell = data.subspan(p + 1, std::min<size_t>(ctl, end - 1 - (p + 1)));
                if (cell.size() < ctl) {
                    note = StopNote(p, "a cell runs past its row");
                } else if (cells.size() >= kASPMaxColumns) {
                    note = StopNote(p, "a cell past column " + ColumnName(kASPMaxColumns - 1));
                } else if ((cell[0] & 0x80) == 0) {
                    // The first byte holds flags, not text; ctl is at least 1, so it is present
                    // even in a label with no characters.
                    cells.push_back(AppleString(cell.subspan(1)));
                } else if (cell.size() < kASPValueLen) {
                    note = StopNote(p, "a value cell of " + std::to_string(cell.size()) + " bytes");
                } else {
                    uint64_t bits = 0;
                    // Goes from the highest byte down, since the value is stored low byte first in
                    // bytes 2 to 9 of the cell.
                    for (int i = 7; i >= 0; i--)
                        bits = bits << 8 | cell[2 + (size_t) i];
                    const double v = std::bit_cast<double>(bits);
                    // Anything after the 10 fixed bytes is formula tokens, so the size alone tells
                    // a formula cell from a constant.
                    formulas += cell.size() > kASPValueLen;
                    notNumbers += !std::isfinite(v);
                    // An infinity or NaN leaves an empty field that still takes up its column, so
                    // the cells to its right do not shift.
                    cells.push_back(std::isfinite(v) ? ValueText(v) : std::string());
                }
                if (note.empty())
                    p += 1 + ctl;
            } else if (ctl >= 0x81 && ctl <= 0xFE && cells.size() + (ctl - 0x80) <= kASPMaxColumns) {
                // Skipped columns become empty cells. A skip that would pass column 127 fails the
                // condition above and ends in the note below.
                cells.resize(cells.size() + (ctl - 0x80));
                p++;
            } else {
                note = StopNote(p, "a byte that is not a cell entry");
            }
        }
        if (!note.empty())
            break;
        // Trailing empty cells are dropped before the width is measured, so they cannot widen the
        // whole table.
        while (!cells.empty() && cells.back().empty())
            cells.pop_back();
        columns = std::max(columns, cells.size());
        rows[rowNum] = std::move(cells);
        lastRow = rowNum;
        off = end;
    }
    for (size_t r = 1; r <= lastRow; r++) {
        // Each line gets the full width. A row number with no record yields only commas, ",," for
        // three columns, so CSV line numbers match the sheet's row numbers. The copy below fits
        // because columns is the largest cell count of all the rows.
        std::vector<std::string> fields(columns);
        auto it = rows.find(r);
        if (it != rows.end())
            std::copy(it->second.begin(), it->second.end(), fields.begin());
        AppendCSVRow(pOut, fields);
    }
    if (formulas > 0)
        *pOut += "[formula cells: " + std::to_string(formulas) + "; each shows the value last computed, not its formula]\n";
    if (notNumbers > 0)
        *pOut += "[value cells holding no number (an error or NA), left empty: " + std::to_string(notNumbers) + "]\n";
    *pOut += note;
    return true;
}

// Looks at no more than the first 4096 bytes, and wants one high-bit CR, one $A0 and at least nine
// bytes in ten with the high bit set. The remaining tenth leaves room for the literal $20 blanks;
// for a full sample the threshold is 3687 bytes.
bool LooksLikeMerlin(std::span<const uint8_t> data)
{
    size_t high = 0, separators = 0, lines = 0;
    const size_t n = std::min<size_t>(data.size(), 4096);
    for (size_t i = 0; i < n; i++) {
        high += (data[i] & 0x80) != 0;
        separators += data[i] == 0xA0;
        lines += data[i] == 0x8D;
    }
    return n > 0 && lines > 0 && separators > 0 && high * 10 >= n * 9;
}

// Works byte by byte with a small state: the current field number, and whether the position is
// inside a comment or a quoted string, where $A0 is a plain blank and not a field mark.
std::string MerlinToText(std::span<const uint8_t> data)
{
    std::string out;
    std::string line;
    int field = 0;
    bool comment = false;
    bool quote = false;
    auto finish = [&]() {
        // Removes the padding left by field marks with nothing after them. Resetting the state
        // here keeps an unclosed quote from affecting the next line.
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        out += line;
        out += '\n';
        line.clear();
        field = 0;
        comment = quote = false;
    };
    for (uint8_t b : data) {
        if (b == 0x8D || b == 0x0D) {
            finish();
            continue;
        }
        if (line.empty() && (b == (0x80 | '*') || b == (0x80 | ';')))
            comment = true;  // a whole-line comment keeps its own layout
        if (b == 0xA0 && !comment && !quote && field < 3) {
            field++;
            // Pads to the next column but always by at least one blank, so a long field cannot
            // touch its neighbour. A 5-character label is padded to column 9; a 10-character one
            // puts the opcode at column 11.
            line.resize(std::max<size_t>(line.size() + 1, (size_t) kMerlinColumns[field]), ' ');
            if (field == 3)
                comment = true;
            continue;
        }
        const uint8_t c = b & 0x7F;
        // Quotes count only in the operand field, and either mark flips the state.
        if (field == 2 && (c == '"' || c == '\''))
            quote = !quote;
        if (c == ';' && !quote && field >= 1 && field < 3) {
            // A comment straight after the operand: to the comment column.
            line.resize(std::max<size_t>(line.size() + 1, (size_t) kMerlinColumns[3]), ' ');
            comment = true;
        }
        AppendAppleChar(&line, c);
    }
    // Saves a last line that has no CR; after a final CR the line is empty and no extra blank line
    // is added.
    if (!line.empty())
        finish();
    return out;
}

}  // namespace korvane::reformat
