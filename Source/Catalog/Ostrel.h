/*
 * Ostrel.h: the application's catalog module. Starts and stops the disk-image library, opens and
 * analyses an image file, closes it again, and PlatterWrapper, which owns one opened image and its
 * mounted volume for a document's life. The records themselves come from KVNReader.h.
 *
 * Calls the disk-image library's public interface. Called by the document model, the application's
 * start-up and shut-down, and the tests. The plug-in programs use their own variant (OstrelModule).
 */
#ifndef KORVANE_CATALOG_OSTREL_H
#define KORVANE_CATALOG_OSTREL_H

#include "DiskImg.h"
#include "KVNReader.h"

#include <cstdint>
#include <string>

/* Installs MsgHandler as the library's debug handler and starts the library. */
DiskImgLib::DIError InitOstrelModule();

/* Stops the library. */
void ShutdownOstrelModule();

/* The library's debug handler: checks its arguments and discards the message. */
void MsgHandler(const char* file, int line, const char* msg);

/*
 * Opens the host file read-write and analyses it. On success *pFormat is the file system found;
 * an image whose file system or sector order stays unknown gives kDIErrUnsupportedFSFmt.
 */
DiskImgLib::DIError OpenDiskArchive(DiskImgLib::DiskImg* pDiskImg, const char* pathName,
                                    DiskImgLib::DiskImg::FSFormat* pFormat);

/* Deletes the volume when one is given, then closes (but does not delete) the image. */
void CloseDiskArchive(DiskImgLib::DiskImg* pDiskImg, DiskImgLib::DiskFS* pDiskFS);

/*
 * One opened image and its mounted top-level volume; deletes the volume, then the image.
 */
class PlatterWrapper {
public:
    PlatterWrapper() = default;
    ~PlatterWrapper();
    PlatterWrapper(const PlatterWrapper&) = delete;
    PlatterWrapper& operator=(const PlatterWrapper&) = delete;

    /* Opens, analyses and mounts the image at the path, reading its whole volume. */
    bool preparePlatterWithPath(const std::string& path);

    const std::string& pathName() const { return fPathName; }
    void setPathName(const std::string& path) { fPathName = path; }
    DiskImgLib::DiskImg* cppDiskImg() const { return fpDiskImg; }
    DiskImgLib::DiskFS* cppPrimaryDiskFS() const { return fpPrimaryDiskFS; }
    uint32_t diskFormat() const { return fDiskFormat; }
    void setDiskFormat(uint32_t format) { fDiskFormat = format; }

private:
    void Release();

    std::string fPathName;
    DiskImgLib::DiskImg* fpDiskImg = nullptr;
    DiskImgLib::DiskFS* fpPrimaryDiskFS = nullptr;
    uint32_t fDiskFormat = DiskImgLib::DiskImg::kFormatUnknown;
};

#endif  // KORVANE_CATALOG_OSTREL_H
