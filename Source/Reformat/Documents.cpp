/*
 * Documents.cpp: AppleWorks word processor and Merlin source.
 */
#include "Documents.h"

#include "Text.h"

namespace korvane::reformat {

namespace {

constexpr size_t kAWPHeaderLen = 300;
constexpr size_t kAWPMinVersionOffset = 183;
constexpr uint8_t kAWPBlankLine = 0xD0;
constexpr uint8_t kAWPTab = 0x16;
constexpr uint8_t kAWPLineEndsWithCR = 0x80;
constexpr int kMerlinColumns[] = { 0, 9, 15, 26 };  // label, opcode, operand, comment

}  // namespace

bool AppleWorksWPToText(std::span<const uint8_t> data, std::string* pOut, std::string* pError)
{
    pOut->clear();
    if (data.size() < kAWPHeaderLen + 2) {
        *pError = "an AppleWorks document starts with a 300-byte header; this file has " +
                  std::to_string(data.size()) + " bytes";
        return false;
    }
    size_t off = kAWPHeaderLen + (data[kAWPMinVersionOffset] != 0 ? 2 : 0);
    while (off + 2 <= data.size()) {
        const uint8_t b0 = data[off], b1 = data[off + 1];
        off += 2;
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
        const uint8_t flags = data[off + 1];
        const size_t len = std::min<size_t>(flags & 0x7F, (size_t) b1 - 2);
        for (size_t i = 0; i < len; i++) {
            const uint8_t c = data[off + 2 + i];
            if (c == kAWPTab)
                pOut->push_back('\t');
            else if (c >= 0x20)
                AppendAppleChar(pOut, c);
            // Other codes below $20 switch bold, underline and the like on and off.
        }
        if (flags & kAWPLineEndsWithCR)
            pOut->push_back('\n');
        off += b1;
    }
    *pError = "the document ends without its end mark";
    return false;
}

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

std::string MerlinToText(std::span<const uint8_t> data)
{
    std::string out;
    std::string line;
    int field = 0;
    bool comment = false;
    bool quote = false;
    auto finish = [&]() {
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
            line.resize(std::max<size_t>(line.size() + 1, (size_t) kMerlinColumns[field]), ' ');
            if (field == 3)
                comment = true;
            continue;
        }
        const uint8_t c = b & 0x7F;
        if (field == 2 && (c == '"' || c == '\''))
            quote = !quote;
        if (c == ';' && !quote && field >= 1 && field < 3) {
            // A comment straight after the operand: to the comment column.
            line.resize(std::max<size_t>(line.size() + 1, (size_t) kMerlinColumns[3]), ' ');
            comment = true;
        }
        AppendAppleChar(&line, c);
    }
    if (!line.empty())
        finish();
    return out;
}

}  // namespace korvane::reformat
