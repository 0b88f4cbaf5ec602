/*
 * GFDMapped.h: a host file opened only for reading, whose bytes are read through a private,
 * read-only memory map, so that a read is a copy from memory instead of a system call and only
 * the pages a reader touches are brought in.
 *
 * The map covers the size the file had when it was opened. Reads past it (the file grew), reads of
 * a file that cannot be mapped (not a regular file, empty, or mmap refused) and every read after a
 * fault in the map go through positioned reads on the same descriptor, as a GFDFile does. A file cut
 * short under us makes the pages past its new end fault (SIGBUS): the copy from the map is guarded,
 * the fault is caught on the copying thread, the map is dropped and the read is answered by pread,
 * which sees the file as it now is. Faults anywhere else go on to the handler that was there before.
 * A fault maps more than the page read: the 64 KB around it, or the whole large page the page cache
 * holds it in (up to 2 MB). So that a listing reading blocks across a large volume does not keep
 * most of it resident, the map lets go of all its pages whenever a read leaves the 2 MB region (or
 * the regions, for a read that spans more) it last read in: for block-sized reads what the map
 * holds in memory stays near 2 MB (plus one 64 KB window at a region's edge), whatever the image's
 * size. The pages are the file's and
 * unchanged, so nothing is lost; a later read faults them back in from the page cache.
 * Uses GFDFile. Chosen by DiskImg::OpenImage for read-only opens.
 */
#ifndef DISKIMG_GFDMAPPED_H
#define DISKIMG_GFDMAPPED_H

#include "DiskImgPriv.h"

namespace DiskImgLib {

class GFDMapped : public GFDFile {
public:
    GFDMapped() = default;
    ~GFDMapped() override;

    /* Opens for reading only (readOnly must be true) and maps the file when it can. */
    DIError Open(const char* pathName, bool readOnly) override;
    DIError Read(void* buf, size_t length, size_t* pActual = nullptr) override;
    DIError Close() override;
    /* A read costs only its copy while the map stands. */
    bool GetInMemory() const override { return fMap != nullptr; }
    /* True while the bytes come from the map (for tests and measurements). */
    bool IsMapped() const { return fMap != nullptr; }

private:
    static constexpr size_t kRegionSize = 2 * 1024 * 1024;

    void Unmap();
    /* Lets go of the map's pages when a read leaves the regions read last. */
    void NoteTouched(size_t offset, size_t length);

    const uint8_t* fMap = nullptr;
    size_t fMapLen = 0;
    int64_t fHeldFirst = -1;    // the 2 MB regions of the file read since the pages were last let go
    int64_t fHeldLast = -1;
};

}  // namespace DiskImgLib

#endif
