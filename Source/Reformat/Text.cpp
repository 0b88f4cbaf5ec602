/*
 * Text.cpp: file-system text rules to UTF-8 and back.
 */
#include "Text.h"

#include "MacRoman.h"

#include <iterator>
#include <numeric>

namespace korvane::reformat {

namespace {

constexpr uint8_t kCR = 0x0D;
constexpr uint8_t kLF = 0x0A;
constexpr uint8_t kDLE = 0x10;
constexpr uint8_t kCtrlZ = 0x1A;
constexpr size_t kPascalHeaderLen = 1024;
constexpr size_t kPascalPageLen = 1024;
constexpr size_t kDOSSectorLen = 256;
constexpr size_t kDOSMaxRecordLen = 32767;

void AppendUTF8(std::string* pOut, uint32_t cp)
{
    if (cp < 0x80) {
        pOut->push_back((char) cp);
    } else if (cp < 0x800) {
        pOut->push_back((char) (0xC0 | (cp >> 6)));
        pOut->push_back((char) (0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        pOut->push_back((char) (0xE0 | (cp >> 12)));
        pOut->push_back((char) (0x80 | ((cp >> 6) & 0x3F)));
        pOut->push_back((char) (0x80 | (cp & 0x3F)));
    } else {
        pOut->push_back((char) (0xF0 | (cp >> 18)));
        pOut->push_back((char) (0x80 | ((cp >> 12) & 0x3F)));
        pOut->push_back((char) (0x80 | ((cp >> 6) & 0x3F)));
        pOut->push_back((char) (0x80 | (cp & 0x3F)));
    }
}

constexpr uint8_t kInverseOn = 0x0F;   // Ctrl-O
constexpr uint8_t kInverseOff = 0x0E;  // Ctrl-N
constexpr uint8_t kMouseTextOn = 0x1B;  // ESC
constexpr uint8_t kMouseTextOff = 0x18;  // Ctrl-X

/* MouseText, @ to _: closed and open apple, pointer, hourglass, check marks, running man, arrows,
 * bars and corners, checkerboards, folder, diamond, close box. */
constexpr uint32_t kMouseText[32] = {
    0x1F34E, 0x1F34F, 0x1FBB0, 0x231B,  0x2713,  0x1FBB1, 0x1FBB2, 0x1FBB3,  // @ A B C D E F G
    0x2190,  0x2026,  0x2193,  0x2191,  0x2594,  0x21B2,  0x2588,  0x1FBB5,  // H I J K L M N O
    0x1FBB6, 0x1FBB7, 0x1FBB8, 0x2500,  0x1FB7C, 0x2192,  0x1FB95, 0x1FB96,  // P Q R S T U V W
    0x1FBB9, 0x1FBBA, 0x2595,  0x25C6,  0x1FB80, 0x1FBBB, 0x1FBBC, 0x258F,   // X Y Z [ \ ] ^ _
};

/* DOS text in which a byte with the high bit clear is a screen code: inverse or flashing. */
void AppendDOSLineText(std::string* pOut, std::span<const uint8_t> bytes)
{
    ScreenTextWriter writer;
    for (uint8_t b : bytes) {
        if (b & 0x80) {
            const uint8_t ch = b & 0x7F;
            if (ch == kCR) {
                pOut->push_back('\n');
                writer.EndLine();
            } else {
                writer.Append(pOut, ch);
            }
        } else {
            AppendScreenChar(pOut, b);
        }
    }
}

/* Most bytes carry the high bit, as DOS writes text; a file of plain ASCII is read as plain ASCII. */
bool HighBitText(std::span<const uint8_t> bytes)
{
    size_t high = 0;
    for (uint8_t b : bytes)
        high += (b & 0x80) != 0;
    return high * 2 > bytes.size();
}

/* Lines of 7-bit characters; CR ends a line. */
void AppendLineText(std::string* pOut, std::span<const uint8_t> bytes, ScreenTextWriter* pWriter)
{
    for (uint8_t b : bytes) {
        const uint8_t ch = b & 0x7F;
        if (ch == kCR) {
            pOut->push_back('\n');
            pWriter->EndLine();
        } else {
            pWriter->Append(pOut, ch);
        }
    }
}

void AppendLineText(std::string* pOut, std::span<const uint8_t> bytes)
{
    ScreenTextWriter writer;
    AppendLineText(pOut, bytes, &writer);
}

/* Each written record (up to its first NUL) under a heading with its number. */
void AppendRecords(std::string* pOut, std::span<const uint8_t> data, size_t recLen)
{
    for (size_t start = 0, rec = 0; start < data.size(); start += recLen, rec++) {
        std::span<const uint8_t> r = data.subspan(start, std::min(recLen, data.size() - start));
        size_t end = 0;
        while (end < r.size() && r[end] != 0)
            end++;
        if (end == 0)
            continue;  // a record never written
        *pOut += "--- record " + std::to_string(rec) + " ---\n";
        AppendLineText(pOut, r.first(end));
        if (pOut->back() != '\n')
            pOut->push_back('\n');
    }
}

}  // namespace

uint32_t MouseTextSymbol(uint8_t ch)
{
    return ch >= 0x40 && ch <= 0x5F ? kMouseText[ch - 0x40] : 0;
}

namespace {

/* The character a MouseText symbol stands for, or 0. */
uint8_t MouseTextChar(uint32_t cp)
{
    for (size_t i = 0; i < std::size(kMouseText); i++) {
        if (kMouseText[i] == cp)
            return (uint8_t) (0x40 + i);
    }
    return 0;
}

/* Whether the control characters of a line so far leave inverse and MouseText on. */
bool MouseTextActive(const std::string& line)
{
    const size_t inverse = line.find_last_of({ (char) kInverseOn, (char) kInverseOff });
    const size_t mouse = line.find_last_of({ (char) kMouseTextOn, (char) kMouseTextOff });
    return inverse != std::string::npos && line[inverse] == (char) kInverseOn && mouse != std::string::npos &&
           line[mouse] == (char) kMouseTextOn;
}

}  // namespace

void ScreenTextWriter::Append(std::string* pOut, uint8_t ch)
{
    ch &= 0x7F;
    if (ch == kInverseOn)
        fInverse = true;
    else if (ch == kInverseOff)
        fInverse = false;
    else if (ch == kMouseTextOn)
        fMouseText = true;
    else if (ch == kMouseTextOff)
        fMouseText = false;
    if (fInverse && fMouseText && MouseTextSymbol(ch) != 0)
        AppendUTF8(pOut, MouseTextSymbol(ch));
    else
        AppendAppleChar(pOut, ch);
}

void AppendScreenChar(std::string* pOut, uint8_t code)
{
    if (code >= 0x40) {
        AppendAppleChar(pOut, code >= 0x60 ? code - 0x40 : code);  // flashing: shown plain
        return;
    }
    const uint8_t ch = code < 0x20 ? code + 0x40 : code;  // inverse @A-Z[\]^_, then space to ?
    if (ch >= 'A' && ch <= 'Z')
        AppendUTF8(pOut, 0x1F170 + (ch - 'A'));
    else if (ch == '0')
        AppendUTF8(pOut, 0x24FF);
    else if (ch >= '1' && ch <= '9')
        AppendUTF8(pOut, 0x2776 + (ch - '1'));
    else
        pOut->push_back((char) ch);
}

void AppendAppleChar(std::string* pOut, uint8_t ch)
{
    ch &= 0x7F;
    if (ch == '\t' || ch == '\n' || ch == '\f')
        pOut->push_back((char) ch);
    else if (ch < 0x20)
        AppendUTF8(pOut, 0x2400 + ch);
    else if (ch == 0x7F)
        AppendUTF8(pOut, 0x2421);
    else
        pOut->push_back((char) ch);
}

size_t GuessDOSRecordLength(std::span<const uint8_t> data)
{
    // A random-access file written by DOS has each record at a multiple of its length, with NULs
    // between the end of one record's text and the start of the next. The record length divides the
    // start of every run of text that follows a NUL, and no run is longer than a record. One gap alone
    // is a sequential file with old bytes after its end.
    size_t gcd = 0;
    size_t gaps = 0;
    std::vector<size_t> starts{ 0 };
    for (size_t i = 1; i < data.size(); i++) {
        if (data[i - 1] == 0 && data[i] != 0) {
            gcd = std::gcd(gcd, i);
            gaps++;
            starts.push_back(i);
        }
    }
    // DOS takes record lengths up to 32767; a larger common divisor only says the records are few.
    if (gaps < 2 || gcd < 2 || gcd > kDOSMaxRecordLen)
        return 0;
    for (size_t s : starts) {
        size_t end = s;
        while (end < data.size() && data[end] != 0)
            end++;
        if (end - s > gcd)
            return 0;
    }
    return gcd;
}

std::string DOSTextToUTF8(std::span<const uint8_t> data)
{
    std::string out;
    out.reserve(data.size());
    const size_t recLen = GuessDOSRecordLength(data);
    if (recLen > 0) {
        AppendRecords(&out, data, recLen);
        return out;
    }
    auto runEnd = [&](size_t start) {
        size_t end = start;
        while (end < data.size() && data[end] != 0)
            end++;
        return end;
    };
    const size_t end = runEnd(0);
    // Text beyond the sector that holds the end of the first run is not what that sector kept from
    // before: the file was written by position, records of a length that cannot be told. Each such
    // run is shown under its byte position. (With nothing at byte 0, nothing is left over at all.)
    std::vector<size_t> starts;
    for (size_t i = end + 1; i < data.size(); i++) {
        if (data[i] != 0 && data[i - 1] == 0 && (end == 0 || i / kDOSSectorLen > end / kDOSSectorLen))
            starts.push_back(i);
    }
    if (starts.empty()) {
        if (HighBitText(data.first(end)))
            AppendDOSLineText(&out, data.first(end));
        else
            AppendLineText(&out, data.first(end));
        return out;
    }
    if (end > 0)
        starts.insert(starts.begin(), 0);
    for (size_t start : starts) {
        out += "--- at byte " + std::to_string(start) + " ---\n";
        AppendLineText(&out, data.subspan(start, runEnd(start) - start));
        if (out.back() != '\n')
            out.push_back('\n');
    }
    return out;
}

std::string ProDOSTextToUTF8(std::span<const uint8_t> data, uint32_t recordLength)
{
    std::string out;
    out.reserve(data.size());
    if (recordLength == 0) {
        AppendLineText(&out, data);
        return out;
    }
    AppendRecords(&out, data, recordLength);
    return out;
}

bool PascalTextToUTF8(std::span<const uint8_t> data, std::string* pOut, std::string* pError)
{
    pOut->clear();
    if (data.size() < kPascalHeaderLen || (data.size() - kPascalHeaderLen) % kPascalPageLen != 0) {
        *pError = "a Pascal text file is a 1024-byte header and whole 1024-byte pages; this one has " +
                  std::to_string(data.size()) + " bytes";
        return false;
    }
    bool lineStart = true;
    ScreenTextWriter writer;
    for (size_t i = kPascalHeaderLen; i < data.size(); i++) {
        const uint8_t b = data[i];
        if (b == 0)
            continue;  // page padding after the last whole line
        if (lineStart && b == kDLE) {
            if (i + 1 < data.size()) {
                const uint8_t n = data[++i];
                if (n >= 32)
                    pOut->append(n - 32, ' ');
            }
            lineStart = false;
            continue;
        }
        lineStart = ((b & 0x7F) == kCR);
        AppendLineText(pOut, data.subspan(i, 1), &writer);
    }
    return true;
}

std::string CPMTextToUTF8(std::span<const uint8_t> data)
{
    std::string out;
    out.reserve(data.size());
    for (size_t i = 0; i < data.size(); i++) {
        const uint8_t ch = data[i] & 0x7F;
        if (ch == kCtrlZ)
            break;
        if (ch == kCR) {
            out.push_back('\n');
            if (i + 1 < data.size() && (data[i + 1] & 0x7F) == kLF)
                i++;
        } else {
            AppendAppleChar(&out, ch);
        }
    }
    return out;
}

std::string MacTextToUTF8(std::span<const uint8_t> data)
{
    std::string bytes(data.begin(), data.end());
    for (char& c : bytes) {
        if (c == '\r')
            c = '\n';
    }
    const std::string utf8 = MacRomanToUTF8(bytes);
    std::string out;
    out.reserve(utf8.size());
    for (unsigned char c : utf8) {
        if (c < 0x20 || c == 0x7F)
            AppendAppleChar(&out, c);
        else
            out.push_back((char) c);
    }
    return out;
}

std::vector<std::string> HostTextLines(const std::string& text, size_t* pReplaced, std::vector<size_t>* pLines)
{
    std::vector<std::string> lines;
    std::string cur;
    *pReplaced = 0;
    for (size_t i = 0; i < text.size(); i++) {
        const unsigned char c = (unsigned char) text[i];
        if (c == '\r' || c == '\n') {
            lines.push_back(cur);
            cur.clear();
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
                i++;
        } else if (c < 0x80) {
            cur.push_back((char) c);
        } else if (c == 0xE2 && i + 2 < text.size() && (unsigned char) text[i + 1] == 0x90 &&
                   ((unsigned char) text[i + 2] & 0xC0) == 0x80 && ((unsigned char) text[i + 2] & 0x3F) <= 0x21 &&
                   ((unsigned char) text[i + 2] & 0x3F) != 0x20) {
            // A control picture (U+2400 to U+241F, U+2421) is the control character it shows.
            const unsigned low = (unsigned char) text[i + 2] & 0x3F;
            cur.push_back(low == 0x21 ? (char) 0x7F : (char) low);
            i += 2;
        } else {
            // One character per UTF-8 sequence: a MouseText symbol where the line has switched
            // MouseText on (as ScreenTextWriter shows it) is the character it stands for; anything
            // else a '?' (an ellipsis or an arrow of ordinary text stays one).
            const int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
            uint32_t cp = c & (0x3F >> extra);
            size_t k = 0;
            for (; k < (size_t) extra && i + 1 < text.size() && ((unsigned char) text[i + 1] & 0xC0) == 0x80; k++)
                cp = cp << 6 | ((unsigned char) text[++i] & 0x3F);
            while (i + 1 < text.size() && ((unsigned char) text[i + 1] & 0xC0) == 0x80)
                i++;
            const uint8_t mouse = k == (size_t) extra && MouseTextActive(cur) ? MouseTextChar(cp) : 0;
            if (mouse != 0) {
                cur.push_back((char) mouse);
                continue;
            }
            cur.push_back('?');
            (*pReplaced)++;
            if (pLines && (pLines->empty() || pLines->back() != lines.size() + 1))
                pLines->push_back(lines.size() + 1);
        }
    }
    if (!cur.empty())
        lines.push_back(cur);
    return lines;
}

std::vector<uint8_t> HostTextToDOS(const std::string& text, size_t* pReplaced)
{
    std::vector<uint8_t> out;
    for (const std::string& line : HostTextLines(text, pReplaced)) {
        for (char c : line) {
            if (c == 0) {
                c = '?';  // a NUL would end a DOS text file
                (*pReplaced)++;
            }
            out.push_back((uint8_t) c | 0x80);
        }
        out.push_back(kCR | 0x80);
    }
    return out;
}

std::vector<uint8_t> HostTextToProDOS(const std::string& text, size_t* pReplaced)
{
    std::vector<uint8_t> out;
    for (const std::string& line : HostTextLines(text, pReplaced)) {
        out.insert(out.end(), line.begin(), line.end());
        out.push_back(kCR);
    }
    return out;
}

std::vector<uint8_t> HostTextToCPM(const std::string& text, size_t* pReplaced)
{
    constexpr size_t kRecordLen = 128;
    std::vector<uint8_t> out;
    for (const std::string& line : HostTextLines(text, pReplaced)) {
        out.insert(out.end(), line.begin(), line.end());
        out.push_back(kCR);
        out.push_back(kLF);
    }
    // CP/M counts records, not bytes: ^Z marks where the text ends inside the last one.
    do {
        out.push_back(kCtrlZ);
    } while (out.size() % kRecordLen != 0);
    return out;
}

bool HostTextToPascal(const std::string& text, std::vector<uint8_t>* pOut, size_t* pReplaced,
                      std::string* pError)
{
    std::vector<uint8_t>& out = *pOut;
    out.assign(kPascalHeaderLen, 0);
    std::vector<uint8_t> page;
    size_t lineNum = 0;
    for (const std::string& line : HostTextLines(text, pReplaced)) {
        lineNum++;
        std::vector<uint8_t> enc;
        size_t blanks = 0;
        while (blanks < line.size() && line[blanks] == ' ')
            blanks++;
        // DLE and a count of blanks plus 32; a count byte holds at most 223 blanks.
        if (blanks >= 2) {
            const size_t n = std::min<size_t>(blanks, 255 - 32);
            enc.push_back(kDLE);
            enc.push_back((uint8_t) (n + 32));
            enc.insert(enc.end(), line.begin() + n, line.end());
        } else {
            enc.assign(line.begin(), line.end());
        }
        enc.push_back(kCR);
        // A page holds whole lines and must end with at least one NUL.
        if (enc.size() > kPascalPageLen - 1) {
            *pError = "line " + std::to_string(lineNum) + " is longer than a Pascal text page holds (" +
                      std::to_string(kPascalPageLen - 2) + " characters)";
            return false;
        }
        if (page.size() + enc.size() > kPascalPageLen - 1) {
            page.resize(kPascalPageLen, 0);
            out.insert(out.end(), page.begin(), page.end());
            page.clear();
        }
        page.insert(page.end(), enc.begin(), enc.end());
    }
    if (!page.empty() || out.size() == kPascalHeaderLen) {
        page.resize(kPascalPageLen, 0);
        out.insert(out.end(), page.begin(), page.end());
    }
    return true;
}

}  // namespace korvane::reformat
