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
 * The kernel brings a read's neighbours in with it (a fault maps the whole 64 KB around it), so a
 * listing that reads blocks across a large volume would keep most of it resident. The map therefore
 * counts the 64 KB windows read since it was last trimmed and, before a window past 1 MB's worth,
 * lets go of all its pages (they are the file's and unchanged, so nothing is lost): what the map
 * holds in memory stays near 1 MB whatever the image's size.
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
    static constexpr size_t kWindowSize = 64 * 1024;
    static constexpr size_t kMaxWindows = 16;

    void Unmap();
    /* Records the windows a read covers, trimming the map first when it would hold too many. */
    void NoteTouched(size_t offset, size_t length);

    const uint8_t* fMap = nullptr;
    size_t fMapLen = 0;
    std::vector<bool> fWindowsTouched;
    size_t fTouchedCount = 0;
};

}  // namespace DiskImgLib

#endif
