/*
 * Resources.h: the resources of a resource fork listed one a line: type, ID, size and name. Reads the
 * Apple IIgs form (little-endian, version 0; names from the rResName resources) of ProDOS extended
 * files and the Macintosh form (big-endian) of HFS files. A IIgs type the toolbox defines shows its
 * name after its number ("$8001 rIcon").
 *
 * Calls MacRoman. Called by the converter table.
 */
#ifndef KORVANE_REFORMAT_RESOURCES_H
#define KORVANE_REFORMAT_RESOURCES_H

#include <cstdint>
#include <span>
#include <string>

namespace korvane::reformat {

/* The toolbox's name of a IIgs resource type ("rIcon" for $8001), or null. */
const char* IIgsResourceTypeName(uint16_t type);

bool ListIIgsResources(std::span<const uint8_t> fork, std::string* pOut, std::string* pError);
bool ListMacResources(std::span<const uint8_t> fork, std::string* pOut, std::string* pError);

}  // namespace korvane::reformat

#endif  // KORVANE_REFORMAT_RESOURCES_H
