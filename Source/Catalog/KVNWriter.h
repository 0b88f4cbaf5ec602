/*
 * KVNWriter.h: the file writer. Two plain functions write whole forks into a mounted volume:
 * WriteFileToPlatter creates an entry and writes its data fork in one piece, WriteResourceFork
 * writes the resource fork of an entry that exists. Failures are written as "ERROR:" lines through
 * the catalog's log and reported by a flag (and, for the data fork, the DIError).
 *
 * A failed write removes the entry being written, so a failed copy never leaves a half-written
 * file on the volume.
 *
 * Calls the disk-image library's DiskFS, A2File and A2FileDescr. Called by the document's
 * createFileAtPath and writeResourceFork.
 */
#ifndef KORVANE_CATALOG_KVNWRITER_H
#define KORVANE_CATALOG_KVNWRITER_H

#include "DiskImg.h"

#include <cstdint>

/*
 * Creates the entry described by the parameters and writes its data fork. The extended flag is not
 * consulted (the parameters' storageType says whether the entry gets a resource fork). When
 * ppNewFile is given it receives the new entry on success.
 */
bool WriteFileToPlatter(DiskImgLib::DiskFS* pDiskFS, const uint8_t* data, const char* pathName, bool isExtended,
                        const DiskImgLib::DiskFS::CreateParms* pParms, uint32_t length, DiskImgLib::DIError* pErr,
                        DiskImgLib::A2File** ppNewFile = nullptr);

/* Writes the resource fork of the entry at the path (the volume's own form); pErr gets the reason. */
bool WriteResourceFork(DiskImgLib::DiskFS* pDiskFS, const uint8_t* data, const char* pathName, uint32_t length,
                       DiskImgLib::DIError* pErr = nullptr);

#endif  // KORVANE_CATALOG_KVNWRITER_H
