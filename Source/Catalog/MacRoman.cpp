/*
 * MacRoman.cpp: Mac OS Roman <-> UTF-8 through one 128-entry table of code points.
 */
#include "MacRoman.h"

#include <algorithm>
#include <cstdint>

namespace {

/* Unicode code point of each Mac OS Roman byte from 0x80 to 0xFF (0xDB is the euro sign). */
const char32_t kMacRomanHigh[128] = {
    0x00C4, 0x00C5, 0x00C7, 0x00C9, 0x00D1, 0x00D6, 0x00DC, 0x00E1,
    0x00E0, 0x00E2, 0x00E4, 0x00E3, 0x00E5, 0x00E7, 0x00E9, 0x00E8,
    0x00EA, 0x00EB, 0x00ED, 0x00EC, 0x00EE, 0x00EF, 0x00F1, 0x00F3,
    0x00F2, 0x00F4, 0x00F6, 0x00F5, 0x00FA, 0x00F9, 0x00FB, 0x00FC,
    0x2020, 0x00B0, 0x00A2, 0x00A3, 0x00A7, 0x2022, 0x00B6, 0x00DF,
    0x00AE, 0x00A9, 0x2122, 0x00B4, 0x00A8, 0x2260, 0x00C6, 0x00D8,
    0x221E, 0x00B1, 0x2264, 0x2265, 0x00A5, 0x00B5, 0x2202, 0x2211,
    0x220F, 0x03C0, 0x222B, 0x00AA, 0x00BA, 0x03A9, 0x00E6, 0x00F8,
    0x00BF, 0x00A1, 0x00AC, 0x221A, 0x0192, 0x2248, 0x2206, 0x00AB,
    0x00BB, 0x2026, 0x00A0, 0x00C0, 0x00C3, 0x00D5, 0x0152, 0x0153,
    0x2013, 0x2014, 0x201C, 0x201D, 0x2018, 0x2019, 0x00F7, 0x25CA,
    0x00FF, 0x0178, 0x2044, 0x20AC, 0x2039, 0x203A, 0xFB01, 0xFB02,
    0x2021, 0x00B7, 0x201A, 0x201E, 0x2030, 0x00C2, 0x00CA, 0x00C1,
    0x00CB, 0x00C8, 0x00CD, 0x00CE, 0x00CF, 0x00CC, 0x00D3, 0x00D4,
    0xF8FF, 0x00D2, 0x00DA, 0x00DB, 0x00D9, 0x0131, 0x02C6, 0x02DC,
    0x00AF, 0x02D8, 0x02D9, 0x02DA, 0x00B8, 0x02DD, 0x02DB, 0x02C7,
};

// Emits one, two or three bytes depending on the size of the code point. For example 0x00E9 takes
// the middle branch and gives 0xC3 0xA9, while 0x20AC takes the last and gives 0xE2 0x82 0xAC.
void AppendUTF8(std::string& out, char32_t cp)
{
    if (cp < 0x80) {
        out += (char) cp;
    } else if (cp < 0x800) {
        out += (char) (0xC0 | (cp >> 6));
        out += (char) (0x80 | (cp & 0x3F));
    } else {
        // The table holds nothing above the Basic Multilingual Plane.
        out += (char) (0xE0 | (cp >> 12));
        out += (char) (0x80 | ((cp >> 6) & 0x3F));
        out += (char) (0x80 | (cp & 0x3F));
    }
}

/* Decodes one UTF-8 sequence at text[pos]; returns false (and advances one byte) when malformed. */
bool DecodeUTF8(std::string_view text, size_t* pPos, char32_t* pCp)
{
    // *pPos must be below text.size(), which the loop in UTF8ToMacRoman ensures. The unsigned cast
    // matters where char is signed: bytes from 0x80 up would otherwise be negative and pass the
    // ASCII test.
    const auto b0 = (uint8_t) text[*pPos];
    int len;
    char32_t cp;
    if (b0 < 0x80) {
        *pCp = b0;
        (*pPos)++;
        return true;
    } else if ((b0 & 0xE0) == 0xC0) {
        // The high bits of the first byte give the sequence length, and the mask keeps its payload
        // bits: 0xC3 means two bytes with payload 3.
        len = 2;
        cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        cp = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        cp = b0 & 0x07;
    } else {
        (*pPos)++;
        return false;
    }
    // Checked before the loop, so that the loop can index the following bytes without its own
    // bounds test.
    if (*pPos + len > text.size()) {
        (*pPos)++;
        return false;
    }
    for (int i = 1; i < len; i++) {
        const auto b = (uint8_t) text[*pPos + i];
        // Stepping over the first byte only lets the byte that broke the sequence be decoded in
        // its own right: 0xC3 0x41 gives one failure and then 'A'.
        if ((b & 0xC0) != 0x80) {
            (*pPos)++;
            return false;
        }
        // Each following byte adds six bits: for 0xC3 0xA9 this is (3 << 6) | 0x29, which is 0xE9.
        cp = (cp << 6) | (b & 0x3F);
    }
    *pPos += len;
    *pCp = cp;
    return true;
}

}  // namespace

std::string MacRomanToUTF8(std::string_view macRoman)
{
    std::string out;
    AppendMacRomanAsUTF8(&out, macRoman);
    return out;
}

void AppendMacRomanAsUTF8(std::string* pOut, std::string_view macRoman)
{
    // Plain ASCII, what nearly every name is, reads the same in both.
    if (std::all_of(macRoman.begin(), macRoman.end(), [](char c) { return (uint8_t) c < 0x80; })) {
        pOut->append(macRoman);
        return;
    }
    pOut->reserve(pOut->size() + macRoman.size());
    for (char c : macRoman) {
        const auto b = (uint8_t) c;
        AppendUTF8(*pOut, b < 0x80 ? (char32_t) b : kMacRomanHigh[b - 0x80]);
    }
}

std::string UTF8ToMacRoman(std::string_view utf8, bool* pExact)
{
    std::string out;
    // Enough for the whole result, since each pass consumes at least one input byte and appends
    // exactly one.
    out.reserve(utf8.size());
    bool exact = true;
    size_t pos = 0;
    while (pos < utf8.size()) {
        char32_t cp;
        // The decoder has moved pos forward even on failure, so the loop ends. One broken sequence
        // can give several '?': a text ending in 0xE2 0x82 gives two.
        if (!DecodeUTF8(utf8, &pos, &cp)) {
            out += '?';
            exact = false;
            continue;
        }
        if (cp < 0x80) {
            out += (char) cp;
            continue;
        }
        int found = -1;
        // Searches the table backwards, from code point to index: 0x00E9 is found at 14 and
        // becomes byte 0x8E.
        for (int i = 0; i < 128; i++) {
            if (kMacRomanHigh[i] == cp) {
                found = i;
                break;
            }
        }
        // Characters are matched singly, without composing them first, so an 'e' followed by the
        // combining accent 0x0301 becomes "e?" and counts as inexact.
        if (found < 0) {
            out += '?';
            exact = false;
        } else {
            out += (char) (0x80 + found);
        }
    }
    if (pExact != nullptr)
        *pExact = exact;
    return out;
}
