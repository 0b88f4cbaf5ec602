/*
 * CatalogLayouts.h: the `catalog` verb's listing, each volume in its own file system's layout
 * (DOS 3.3 as CATALOG prints it, ProDOS as CATALOG under BASIC.SYSTEM, Pascal as the Filer's
 * extended list, HFS as a Finder list view, CP/M with user numbers, a plain column layout for the
 * rest), and the unit each file system counts an entry's space in, which `ls -l` shares.
 *
 * Calls the disk-image library and the command line's formatting helpers. Called by ReadVerbs.
 */
#ifndef KORVANE_CLI_CATALOGLAYOUTS_H
#define KORVANE_CLI_CATALOGLAYOUTS_H

#include "ImageSession.h"

#include <string>
#include <vector>

namespace korvane {

/* The bytes of the unit A2File::GetBlocksUsed counts in on a file system: 256 or 512. */
int CatalogUnitSize(DiskImgLib::DiskImg::FSFormat format);

/* The column title for that unit: "Sectors" or "Blocks". */
const char* CatalogUnitName(DiskImgLib::DiskImg::FSFormat format);

/* "N blocks used, N free, of N (N KB free)" in the volume's own units; empty when unknown. */
std::string SpaceFooterText(const DiskImgLib::DiskFS* pDiskFS);

/*
 * The catalog of every volume in the session: per volume, and per folder on file systems that
 * keep folders, a title, the column titles where the layout has them, one line per entry and a
 * line of used and free space. Lines carry no trailing blanks.
 */
std::vector<std::string> CatalogLines(ImageSession& session);

}  // namespace korvane

#endif  // KORVANE_CLI_CATALOGLAYOUTS_H
