/*
 * HexDump.h: sixteen bytes a line, offset, hex and the characters (high bit dropped; '.' where a byte
 * is not printable).
 *
 * Calls nothing. Called by the converter table and the viewer.
 */
#ifndef KORVANE_REFORMAT_HEXDUMP_H
#define KORVANE_REFORMAT_HEXDUMP_H

#include <cstdint>
#include <span>
#include <string>

namespace korvane::reformat {

std::string HexDump(std::span<const uint8_t> data, uint32_t startOffset = 0);

}  // namespace korvane::reformat

#endif  // KORVANE_REFORMAT_HEXDUMP_H
