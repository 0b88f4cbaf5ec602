/*
 * GFDMapped.h: a host file opened only for reading, read partly through a private, read-only memory
 * map: a read there is a copy from memory instead of a system call.
 *
 * A fault maps more than the page read (the 64 KB around it, or the whole large page, up to 2 MB,
 * the page cache holds it in), and a page once mapped stays counted against the process. Reads
 * therefore come from the map only within one 2 MB region of the file, the one read first (the
 * start of a volume, where its directory and allocation map lie); reads elsewhere go through pread,
 * so what the map holds in memory stays within those 2 MB (and one 64 KB window at their edge)
 * whatever the image's size. Dropping pages to read elsewhere through the map costs more than the
 * preads it saves: a listing's reads go back and forth across the volume, and on a virtual machine
 * a fault costs more than a small pread.
 *
 * The map covers the size the file had when it was opened. Reads past it (the file grew), reads of
 * a file that cannot be mapped (not a regular file, empty, or mmap refused) and every read after a
 * fault in the map go through positioned reads on the same descriptor, as a GFDFile does. A file cut
 * short under us makes the pages past its new end fault (SIGBUS): the copy from the map is guarded,
 * the fault is caught on the copying thread, the map is dropped and the read is answered by pread,
 * which sees the file as it now is. Faults anywhere else go on to the handler that was there before.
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
    /* True while the map stands (for tests and measurements). */
    bool IsMapped() const { return fMap != nullptr; }

private:
    static constexpr size_t kRegionSize = 2 * 1024 * 1024;

    void Unmap();
    /* Whether the read may come from the map: it lies in the region read through (the first read's). */
    bool ClaimRegion(size_t offset, size_t length);

    const uint8_t* fMap = nullptr;
    size_t fMapLen = 0;
    int64_t fHeldRegion = -1;   // the 2 MB region of the file read through the map
};

}  // namespace DiskImgLib

#endif
