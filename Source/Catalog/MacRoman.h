/*
 * MacRoman.h: the one place where names read from images (Mac OS Roman bytes) become UTF-8 text,
 * and where text typed by a user becomes Mac OS Roman bytes for an image.
 *
 * Calls nothing. Called by the programs and by every reader of catalog records.
 */
#ifndef KORVANE_CATALOG_MACROMAN_H
#define KORVANE_CATALOG_MACROMAN_H

#include <string>
#include <string_view>

/* Mac OS Roman bytes as UTF-8; bytes below 0x80 are ASCII and pass unchanged. */
std::string MacRomanToUTF8(std::string_view macRoman);
/* The same appended to *pOut (a listing converts every path into one buffer). */
void AppendMacRomanAsUTF8(std::string* pOut, std::string_view macRoman);

/*
 * UTF-8 text as Mac OS Roman. A character with no Mac OS Roman form, or a malformed UTF-8 sequence,
 * becomes '?' and clears *pExact when that is given.
 */
std::string UTF8ToMacRoman(std::string_view utf8, bool* pExact = nullptr);

#endif  // KORVANE_CATALOG_MACROMAN_H
