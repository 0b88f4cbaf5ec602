/*
 * Pieces the document-level benchmarks share: a fresh, empty ProDOS volume made through the document.
 */
#ifndef KORVANE_BENCH_COMMON_BENCHDOCUMENTS_H
#define KORVANE_BENCH_COMMON_BENCHDOCUMENTS_H

#include "KVNDocument.h"

#include <filesystem>
#include <string>

namespace benchcommon {

/* Creates (replacing any file there) an empty ProDOS volume of numBlocks blocks in ProDOS order. */
inline bool NewProDOSVolume(const std::string& path, uint32_t numBlocks)
{
    NewImageAttributes attrs;
    attrs.fileFormat = DiskImgLib::DiskImg::kFileFormatUnadorned;
    attrs.sectorOrder = DiskImgLib::DiskImg::kSectorOrderProDOS;
    attrs.fsFormat = DiskImgLib::DiskImg::kFormatProDOS;
    std::optional<KVNError> error;
    std::filesystem::remove(path);
    return KVNDocument::createPlatterAtPath(path, attrs, numBlocks, &error);
}

}  // namespace benchcommon

#endif  // KORVANE_BENCH_COMMON_BENCHDOCUMENTS_H
