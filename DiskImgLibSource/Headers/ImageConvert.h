/*
 * ImageConvert.h: the volume of one image written into a new image of another container or sector
 * order, sector for sector (5.25-inch disks) or block for block, in the file system's own order, so
 * that nothing of the volume is reinterpreted. Used by `korvane convert` and the window's Save As.
 *
 * Calls the library's image creation and the format tables.
 */
#ifndef DISKIMG_IMAGECONVERT_H
#define DISKIMG_IMAGECONVERT_H

#include "DiskImg.h"

#include <string>
#include <vector>

namespace DiskImgLib {

/* Takes an outer layer's extension (".gz", ".zip", from the table) off the end of a lower-case file
   name; the layer, or none when the name ends in none. */
DiskImg::OuterFormat TakeOuterLayer(std::string* pName);

/* The generic format whose sectors are addressed in this order (an image laid down for a file system of that order). */
DiskImg::FSFormat GenericFormatFor(DiskImg::SectorOrder order);

/*
 * The creation row a destination names: with a non-empty format name that name (optionally ending in
 * an outer layer's extension, "po.gz"), else the destination file's extensions. *pOuter receives the
 * outer layer. Null when nothing is named.
 */
const CreateFacts* ConvertTargetFor(const std::string& dstPath, const std::string& formatName,
                                    DiskImg::FSFormat fsFormat, DiskImg::OuterFormat* pOuter);

/* Whether the container can hold the image's volume; *pWhy says why not. */
bool ContainerHolds(const CreateFacts& facts, const DiskImg& src, std::string* pWhy);

/* The creation rows that can hold the volume of an open, analysed image (for a Save As chooser). */
std::vector<const CreateFacts*> ContainersForVolume(const DiskImg& src);

/*
 * Writes the volume of the image at srcPath into a new image at dstPath, through a temporary file
 * beside it that is read back as the same file system before it takes dstPath's name (an existing
 * dstPath is replaced only then). Unreadable sectors refuse the conversion unless force is set; they
 * are then written as zeros and named in *pDropped. false with the reason in *pWhy.
 */
bool ConvertImageFile(const std::string& srcPath, const std::string& dstPath, const CreateFacts& facts,
                      DiskImg::OuterFormat outer, bool force, std::vector<std::string>* pDropped, std::string* pWhy);

}  // namespace DiskImgLib

#endif  // DISKIMG_IMAGECONVERT_H
