/*
 * HexDump.cpp: the hex dump.
 */
#include "HexDump.h"

namespace korvane::reformat {

// Formats each group of up to sixteen bytes as one line, filling a short last line with blanks so
// that its character column stays aligned.
std::string HexDump(std::span<const uint8_t> data, uint32_t startOffset)
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(data.size() / 16 * 78 + 80);
    for (size_t line = 0; line < data.size(); line += 16) {
        const uint32_t off = startOffset + (uint32_t) line;
        // Six hex digits show the low 24 bits of the offset, so $1000010 prints as 000010.
        for (int shift = 20; shift >= 0; shift -= 4)
            out += kDigits[(off >> shift) & 0xF];
        out += ": ";
        std::string chars;
        for (size_t i = 0; i < 16; i++) {
            if (line + i < data.size()) {
                const uint8_t b = data[line + i];
                out += kDigits[b >> 4];
                out += kDigits[b & 0xF];
                const uint8_t c = b & 0x7F;
                chars += (c >= 0x20 && c < 0x7F) ? (char) c : '.';
            } else {
                out += "  ";
            }
            // Widens the gap after the eighth byte, splitting the line into two halves.
            out += i == 7 ? "  " : " ";
        }
        out += ' ';
        out += chars;
        out += '\n';
    }
    return out;
}

}  // namespace korvane::reformat
