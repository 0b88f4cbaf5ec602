/*
 * Basic.cpp: Applesoft and Integer BASIC listers, and the Applesoft tokenizer.
 */
#include "Basic.h"

#include "Text.h"

#include <cctype>
#include <cstring>

namespace korvane::reformat {

namespace {

// Turns stored Applesoft and Integer BASIC programs into readable text, and Applesoft text back
// into a stored program. Both listers step through the bytes one line at a time, check that a line
// fits before printing it, and stop with a note at the first damage. The tokenizer splits the
// source into lines, checks their numbers, and has CrunchApplesoft turn the rest into tokens with
// the same keyword table the lister indexes, so both directions agree on spelling. The two
// LooksLike tests judge a program by its first line alone. Nothing is kept between calls.
constexpr uint8_t kFirstToken = 0x80;
// Sizes the keyword table: $EA - $80 + 1 = 107 entries. Bytes from $EB up have no keyword, and
// ListApplesoft shows them as hex in braces.
constexpr uint8_t kLastToken = 0xEA;
constexpr uint8_t kTokenREM = 0xB2;
constexpr uint8_t kTokenDATA = 0x83;
constexpr uint8_t kTokenPRINT = 0xBA;
constexpr uint8_t kTokenAT = 0xC5;
constexpr unsigned kMaxLineNumber = 63999;
constexpr uint32_t kProgramTop = 0x9600;  // HIMEM with DOS or ProDOS loaded

// The position gives the token, and the order is also the search order of CrunchApplesoft, where
// the first match wins. HGR2 must stay ahead of HGR, ONERR ahead of ON and NOTRACE ahead of NOT,
// or the longer word would never be found.
const char* const kApplesoftKeywords[kLastToken - kFirstToken + 1] = {
    "END", "FOR", "NEXT", "DATA", "INPUT", "DEL", "DIM", "READ",                          // $80
    "GR", "TEXT", "PR#", "IN#", "CALL", "PLOT", "HLIN", "VLIN",                           // $88
    "HGR2", "HGR", "HCOLOR=", "HPLOT", "DRAW", "XDRAW", "HTAB", "HOME",                   // $90
    "ROT=", "SCALE=", "SHLOAD", "TRACE", "NOTRACE", "NORMAL", "INVERSE", "FLASH",         // $98
    "COLOR=", "POP", "VTAB", "HIMEM:", "LOMEM:", "ONERR", "RESUME", "RECALL",             // $A0
    "STORE", "SPEED=", "LET", "GOTO", "RUN", "IF", "RESTORE", "&",                        // $A8
    "GOSUB", "RETURN", "REM", "STOP", "ON", "WAIT", "LOAD", "SAVE",                       // $B0
    "DEF", "POKE", "PRINT", "CONT", "LIST", "CLEAR", "GET", "NEW",                        // $B8
    "TAB(", "TO", "FN", "SPC(", "THEN", "AT", "NOT", "STEP",                              // $C0
    "+", "-", "*", "/", "^", "AND", "OR", ">",                                            // $C8
    "=", "<", "SGN", "INT", "ABS", "USR", "FRE", "SCRN(",                                 // $D0
    "PDL", "POS", "SQR", "RND", "LOG", "EXP", "COS", "SIN",                               // $D8
    "TAN", "ATN", "PEEK", "LEN", "STR$", "VAL", "ASC", "CHR$",                            // $E0
    "LEFT$", "RIGHT$", "MID$",                                                            // $E8
};

/* Integer BASIC tokens $00 to $7F; several share a spelling (the interpreter keeps the context). */
const char* const kIntegerTokens[128] = {
    "HIMEM:", "", "_", ":", "LOAD", "SAVE", "CON", "RUN",                  // $00
    "RUN", "DEL", ",", "NEW", "CLR", "AUTO", ",", "MAN",                   // $08
    "HIMEM:", "LOMEM:", "+", "-", "*", "/", "=", "#",                      // $10
    ">=", ">", "<=", "<>", "<", "AND", "OR", "MOD",                        // $18
    "^", "+", "(", ",", "THEN", "THEN", ",", ",",                          // $20
    "\"", "\"", "(", "!", "!", "(", "PEEK", "RND",                         // $28
    "SGN", "ABS", "PDL", "RNDX", "(", "+", "-", "NOT",                     // $30
    "(", "=", "#", "LEN(", "ASC(", "SCRN(", ",", "(",                      // $38
    "$", "$", "(", ",", ",", ";", ";", ";",                                // $40
    ",", ",", ",", "TEXT", "GR", "CALL", "DIM", "DIM",                     // $48
    "TAB", "END", "INPUT", "INPUT", "INPUT", "FOR", "=", "TO",             // $50
    "STEP", "NEXT", ",", "RETURN", "GOSUB", "REM", "LET", "GOTO",          // $58
    "IF", "PRINT", "PRINT", "PRINT", "POKE", ",", "COLOR=", "PLOT",        // $60
    ",", "HLIN", ",", "AT", "VLIN", ",", "AT", "VTAB",                     // $68
    "=", "=", ")", ")", "LIST", ",", "LIST", "POP",                        // $70
    "NODSP", "NODSP", "NOTRACE", "DSP", "DSP", "TRACE", "PR#", "IN#",      // $78
};
// Closes a line. Its entry in kIntegerTokens is empty, and the lister's loops stop one byte before
// it.
constexpr uint8_t kIntEndOfLine = 0x01;
// Strings have separate opening and closing tokens, though both are spelled as the same quote
// mark, so the end of a string is found by its token.
constexpr uint8_t kIntOpenQuote = 0x28;
constexpr uint8_t kIntCloseQuote = 0x29;
constexpr uint8_t kIntREM = 0x5D;

// Low byte first, so 01 08 reads as $0801. There is no bounds check: the caller must know that off
// + 1 is inside the span.
uint16_t GetShortLE(std::span<const uint8_t> d, size_t off)
{
    return (uint16_t) (d[off] | d[off + 1] << 8);
}

std::string Hex2(unsigned v)
{
    static const char kDigits[] = "0123456789ABCDEF";
    return std::string{ kDigits[(v >> 4) & 0xF], kDigits[v & 0xF] };
}

}  // namespace

const char* ApplesoftKeyword(uint8_t token)
{
    if (token < kFirstToken || token > kLastToken)
        return nullptr;
    return kApplesoftKeywords[token - kFirstToken];
}

// A line is a two-byte link, a two-byte number, the text and a zero byte. For example, 07 08 0A 00
// BA 00 lists as 10, two blanks, PRINT and a blank: one blank follows the number, and the keyword
// brings its own on both sides.
std::string ListApplesoft(std::span<const uint8_t> program, uint16_t /*baseAddr*/)
{
    // Lines are walked by their ends, not their links: LOAD relinks a program wherever it lands, so
    // the links of a file saved elsewhere would mislead.
    std::string out;
    out.reserve(program.size() * 2);
    size_t off = 0;
    while (true) {
        if (off + 2 > program.size())
            break;  // no final zero link: the file simply ends
        // A zero link marks the end of the program; bytes after it are not listed.
        if (GetShortLE(program, off) == 0)
            break;
        if (off + 4 > program.size()) {
            out += "[listing stops at offset " + std::to_string(off) + ": the file ends inside a line header]\n";
            break;
        }
        const unsigned lineNum = GetShortLE(program, off + 2);
        size_t end = off + 4;
        // The scan starts past the header because a line number below 256 has a zero high byte,
        // which would look like the end of the line.
        while (end < program.size() && program[end] != 0)
            end++;
        if (end >= program.size()) {
            out += "[listing stops at offset " + std::to_string(off) + ": line " + std::to_string(lineNum) +
                   " has no end]\n";
            break;
        }
        out += std::to_string(lineNum);
        out += ' ';
        ScreenTextWriter writer;  // control characters typed into strings act as LIST prints them
        for (size_t i = off + 4; i < end; i++) {
            const uint8_t b = program[i];
            // Quotes and REM are not tracked here: a byte of $80 or more is expanded as a token
            // wherever it stands in the line.
            if (b < 0x80) {
                writer.Append(&out, b);
            } else if (const char* kw = ApplesoftKeyword(b)) {
                out += ' ';
                out += kw;
                out += ' ';
            } else {
                out += "{$" + Hex2(b) + "}";
            }
        }
        out += '\n';
        off = end + 1;
    }
    return out;
}

bool LooksLikeApplesoft(std::span<const uint8_t> program)
{
    if (program.size() < 2)
        return false;
    const unsigned link = GetShortLE(program, 0);
    // A zero link with at most one byte after it counts as Applesoft; with more bytes behind it
    // the data is taken for something else.
    if (link == 0)
        return program.size() <= 3;  // an empty program
    // Four header bytes and the closing zero make the shortest possible line.
    if (program.size() < 5)
        return false;
    size_t end = 4;
    while (end < program.size() && program[end] != 0)
        end++;
    if (end >= program.size())
        return false;
    // The first link points one past the first line's end, whatever the load address was.
    const unsigned lineLen = (unsigned) (end + 1);
    // The link minus the line length is the load address: link $0807 with a six-byte line gives
    // $0801, inside the accepted $0200 to $BF00. The first test keeps the unsigned subtraction
    // from wrapping.
    return link > lineLen && link - lineLen >= 0x0200 && link - lineLen <= 0xBF00;
}

// A line is a length byte that counts itself, a two-byte number, the tokens and $01. For example,
// 05 0A 00 51 01 lists as END after a 10 padded to five columns.
std::string ListIntegerBASIC(std::span<const uint8_t> program)
{
    std::string out;
    out.reserve(program.size() * 2);
    size_t off = 0;
    while (off < program.size()) {
        const uint8_t lineLen = program[off];
        if (lineLen == 0)
            break;
        // Length, number and end token take four bytes, the least a line can have. The test also
        // ensures that off moves forward and that the subspan stays inside the program.
        if (lineLen < 4 || off + lineLen > program.size()) {
            out += "[listing stops at offset " + std::to_string(off) + ": a line of " + std::to_string(lineLen) +
                   " bytes does not fit the file]\n";
            break;
        }
        std::span<const uint8_t> line = program.subspan(off, lineLen);
        if (line[lineLen - 1] != kIntEndOfLine) {
            out += "[listing stops at offset " + std::to_string(off) + ": line " +
                   std::to_string(GetShortLE(line, 1)) + " does not end with its end-of-line token]\n";
            break;
        }
        std::string num = std::to_string(GetShortLE(line, 1));
        if (num.size() < 5)
            out.append(5 - num.size(), ' ');
        out += num;
        out += ' ';
        ScreenTextWriter writer;
        bool inName = false;  // inside a variable name, digits are part of it
        bool kwBlank = false;  // the last thing written is a keyword's trailing blank
        for (size_t i = 3; i < (size_t) lineLen - 1; i++) {
            const uint8_t b = line[i];
            kwBlank = false;
            if (b >= 0x80) {
                const uint8_t ch = b & 0x7F;
                // A digit with its high bit set has two readings. Inside a name it is text, so C1
                // B1 prints A1; elsewhere it opens a three-byte number, so B1 0A 00 prints 10,
                // taken from the last two bytes.
                if (!inName && ch >= '0' && ch <= '9') {
                    // A number: the first digit as written, then its value.
                    if (i + 2 >= (size_t) lineLen - 1) {
                        // The value would run into the end-of-line token. The note starts with a
                        // line break because part of this line is already in the output.
                        out += "\n[listing stops at offset " + std::to_string(off + i) + ": a number is cut short]\n";
                        return out;
                    }
                    out += std::to_string(GetShortLE(line, i + 1));
                    // Skips the two value bytes; the loop's own increment passes the first digit.
                    i += 2;
                    continue;
                }
                inName = std::isalnum(ch) != 0;
                writer.Append(&out, ch);
                continue;
            }
            inName = false;
            if (b == kIntOpenQuote) {
                out += '"';
                // Bytes between the quote tokens are copied without a token lookup. The loop
                // leaves i on the closing token, which the outer increment then passes.
                for (i++; i < (size_t) lineLen - 1 && line[i] != kIntCloseQuote; i++)
                    writer.Append(&out, line[i]);
                if (i < (size_t) lineLen - 1)
                    out += '"';
                continue;
            }
            // b is below $80 here, so it stays within the 128 entries. For an empty spelling kw[0]
            // is the terminating zero, and neither letter test holds.
            const char* kw = kIntegerTokens[b];
            const bool alphaStart = std::isalpha((unsigned char) kw[0]) != 0;
            const size_t kwLen = strlen(kw);
            const bool alphaEnd = kwLen > 0 && std::isalpha((unsigned char) kw[kwLen - 1]) != 0;
            // Keeps adjacent keywords one blank apart: the blank after the first also serves as
            // the blank before the second.
            if (alphaStart && !out.empty() && out.back() != ' ')
                out += ' ';
            out += kw;
            if (alphaEnd) {
                out += ' ';
                kwBlank = true;
            }
            if (b == kIntREM) {
                // A remark takes the rest of the line as text. The flag stays set only for an
                // empty remark, so a blank that the remark itself ends with is not trimmed below.
                kwBlank = i + 1 >= (size_t) lineLen - 1;
                for (i++; i < (size_t) lineLen - 1; i++)
                    writer.Append(&out, line[i]);
            }
        }
        // The blank after a keyword only separates it from what follows.
        if (!out.empty() && out.back() == ' ' && kwBlank)
            out.pop_back();
        out += '\n';
        off += lineLen;
    }
    return out;
}

bool LooksLikeIntegerBASIC(std::span<const uint8_t> program)
{
    if (program.size() < 4)
        return false;
    const uint8_t lineLen = program[0];
    // The length is compared with the size before it is used to find the end token.
    return lineLen >= 4 && lineLen <= program.size() && program[lineLen - 1] == kIntEndOfLine;
}

namespace {

/* Crunches the text after a line number into tokens. */
std::vector<uint8_t> CrunchApplesoft(const std::string& text)
{
    // The order of the tests below matters: quotes come before DATA mode, so a colon inside a
    // quoted DATA item does not end the statement, and both come before blanks are dropped.
    std::vector<uint8_t> out;
    const size_t n = text.size();
    auto upper = [](char c) { return (char) std::toupper((unsigned char) c); };
    bool dataMode = false;
    size_t i = 0;
    while (i < n) {
        const char c = text[i];
        if (c == '"') {
            out.push_back((uint8_t) c);
            // Copies through the closing quote, or to the end of the line when there is none.
            for (i++; i < n; i++) {
                out.push_back((uint8_t) text[i]);
                if (text[i] == '"') {
                    i++;
                    break;
                }
            }
            continue;
        }
        if (dataMode) {
            if (c == ':')
                dataMode = false;
            out.push_back((uint8_t) c);
            i++;
            continue;
        }
        if (c == ' ') {
            i++;
            continue;
        }
        const char u = upper(c);
        if (u == '?') {
            out.push_back(kTokenPRINT);
            i++;
            continue;
        }
        // In ASCII this range is the ten digits, the colon and the semicolon. No keyword starts
        // with one of them, so they skip the search.
        if (u >= '0' && u <= ';') {
            out.push_back((uint8_t) u);
            i++;
            continue;
        }
        // The first keyword in token order that matches here wins; blanks inside it are skipped.
        int token = -1;
        size_t next = i;
        for (unsigned t = kFirstToken; t <= kLastToken && token < 0; t++) {
            const char* kw = kApplesoftKeywords[t - kFirstToken];
            size_t j = i;
            size_t k = 0;
            for (; kw[k] != '\0'; k++, j++) {
                // Skipping blanks before each letter finds G O T O, but it also lets A TO match
                // AT. The O test below rejects that match, so A is stored as a name and TO is
                // found on a later pass.
                while (j < n && text[j] == ' ')
                    j++;
                if (j >= n || upper(text[j]) != kw[k])
                    break;
            }
            if (kw[k] != '\0')
                continue;
            // "AT" followed by N is ATN; followed by O it is a name ending in A, then TO.
            if (t == kTokenAT && j < n && (upper(text[j]) == 'N' || upper(text[j]) == 'O'))
                continue;
            token = (int) t;
            next = j;
        }
        if (token < 0) {
            // One character is stored before the search restarts, so keywords are found inside
            // longer names: SCORE becomes S, C, the OR token $CE and E.
            out.push_back((uint8_t) u);
            i++;
            continue;
        }
        out.push_back((uint8_t) token);
        i = next;
        if (token == kTokenREM || token == kTokenDATA) {
            if (i < n && text[i] == ' ')
                i++;  // the blank a listing shows after the keyword
            if (token == kTokenREM) {
                // The remark is copied as typed to the end of the line, so its case, blanks,
                // quotes and colons survive.
                out.insert(out.end(), text.begin() + (long) i, text.end());
                break;
            }
            dataMode = true;
        }
    }
    return out;
}

}  // namespace

bool TokenizeApplesoft(const std::string& source, std::vector<uint8_t>* pProgram,
                       std::vector<TokenizeError>* pErrors, uint16_t baseAddr)
{
    std::vector<uint8_t>& prog = *pProgram;
    prog.clear();
    pErrors->clear();
    size_t replaced = 0;
    std::vector<size_t> replacedLines;
    const std::vector<std::string> lines = HostTextLines(source, &replaced, &replacedLines);
    // These numbers go into sourceLine unchanged, while the loop below adds 1 to its own
    // zero-based index.
    for (size_t li : replacedLines)
        pErrors->push_back({ li, "the line holds characters with no Apple II form" });
    // Starts below zero so that line number 0 is accepted as the first line.
    long lastNum = -1;
    for (size_t li = 0; li < lines.size(); li++) {
        const std::string& line = lines[li];
        size_t i = 0;
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            i++;
        if (i == line.size())
            continue;
        unsigned long num = 0;
        size_t digits = 0;
        while (i < line.size() && (std::isdigit((unsigned char) line[i]) || line[i] == ' ')) {
            if (line[i] != ' ') {
                num = num * 10 + (unsigned long) (line[i] - '0');
                // The cap keeps a long run of digits from overflowing num and still leaves it
                // above 63999, so the line is refused.
                if (num > 999999)
                    num = 999999;
                digits++;
            }
            i++;
        }
        if (digits == 0) {
            pErrors->push_back({ li + 1, "the line does not start with a line number" });
            continue;
        }
        if (num > kMaxLineNumber) {
            pErrors->push_back({ li + 1, "line number " + std::to_string(num) + " is above 63999" });
            continue;
        }
        if ((long) num <= lastNum) {
            pErrors->push_back({ li + 1, "line number " + std::to_string(num) + " does not follow " +
                                             std::to_string(lastNum) });
            continue;
        }
        if (line.find('\0') != std::string::npos) {
            pErrors->push_back({ li + 1, "line " + std::to_string(num) + " holds a NUL, which ends a program line" });
            continue;
        }
        // Only an accepted line moves lastNum, so the lines after a refused one are compared with
        // the last good number.
        lastNum = (long) num;
        const std::vector<uint8_t> body = CrunchApplesoft(line.substr(i));
        const size_t start = prog.size();
        // The link holds the address just past this line: at $0801, a first line with a one-byte
        // body gives $0801 + 0 + 4 + 1 + 1 = $0807.
        const uint32_t next = baseAddr + (uint32_t) (start + 4 + body.size() + 1);
        prog.push_back((uint8_t) next);
        prog.push_back((uint8_t) (next >> 8));
        prog.push_back((uint8_t) num);
        prog.push_back((uint8_t) (num >> 8));
        prog.insert(prog.end(), body.begin(), body.end());
        prog.push_back(0);
    }
    // Two zero bytes form the null link at which ListApplesoft stops.
    prog.push_back(0);
    prog.push_back(0);
    // The sum is the address after the last byte, so a program ending exactly at $95FF still fits.
    // The test waits until there are no other errors, since refused lines would make the size
    // wrong.
    if (pErrors->empty() && baseAddr + prog.size() > kProgramTop) {
        pErrors->push_back({ lines.size(), "the program (" + std::to_string(prog.size()) +
                                               " bytes) does not fit in memory below $9600" });
    }
    if (!pErrors->empty()) {
        // A caller gets either the whole program or an empty one, never the part made from the
        // accepted lines.
        prog.clear();
        return false;
    }
    return true;
}

}  // namespace korvane::reformat
