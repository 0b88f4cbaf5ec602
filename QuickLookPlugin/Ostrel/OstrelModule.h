/*
 * OstrelModule.h: the plug-ins' catalog module. It keeps one process-wide current image
 * (primaryPlatter): a request starts the module, opens its image, loads all records (the volume is
 * opened and discarded inside the load) and shuts everything down again. One request at a time.
 *
 * Calls the disk-image library's public interface and the record code of Source/Catalog
 * (KVNReader.h). Called by the preview and metadata programs.
 *
 * The application's module (Source/Catalog/Ostrel.h) has functions of the same names. These live
 * in an inline namespace, so callers use the plain names while the two modules' symbols stay
 * apart and a program may link both; a single source file includes one of the two headers only.
 */
#ifndef KORVANE_QUICKLOOK_OSTRELMODULE_H
#define KORVANE_QUICKLOOK_OSTRELMODULE_H

#include "DiskImg.h"
#include "KVNReader.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

inline namespace OstrelPlugin {

/* Installs MsgHandler, starts the library and makes a new current image. */
DiskImgLib::DIError InitOstrelModule();

/* Stops the library and deletes the current image. */
void ShutdownOstrelModule();

/* The library's debug handler: checks its arguments and discards the message. */
void MsgHandler(const char* file, int line, const char* msg);

/*
 * Opens the host file for reading and analyses it, writing no messages. On success *pFormat is the
 * file system found; an unknown file system or sector order gives kDIErrUnsupportedFSFmt.
 */
DiskImgLib::DIError OpenDiskArchive(DiskImgLib::DiskImg* pDiskImg, const char* pathName,
                                    DiskImgLib::DiskImg::FSFormat* pFormat);

/* OpenDiskArchive on the current image. */
DiskImgLib::DIError OpenPlatter(const char* pathName);

/* The file system OpenPlatter found. */
uint32_t getDiskFormat();

/* Closes the current image. */
DiskImgLib::DIError ClosePlatter();

/* The current image; null before the module starts and after it stops. */
DiskImgLib::DiskImg* GetPrimaryPlatter();

/*
 * Mounts the image's volume, loads its records as the application's loader does and deletes the
 * volume again. Null when no volume is recognised, reading it fails or memory runs out.
 */
DataRecord* LoadDiskFSContents(DiskImgLib::DiskImg* pDiskImg, const char* volName, uint32_t* pCount);

/* LoadDiskFSContents on the current image with no volume name. */
DataRecord* LoadDiskContents(uint32_t* pCount);

/*
 * One request's image, as the plug-ins' documents hold it: the module started, the image opened and
 * all its records loaded. Destroying it frees the records, closes the image and stops the library,
 * exactly once per request.
 */
class PlatterRequest {
public:
    /*
     * Null when the image does not open (*pErr, when given, has the reason) or gives no records
     * (*pErr is kDIErrNone, and the log receives "Problem reading records from the disk image").
     */
    static std::unique_ptr<PlatterRequest> open(const std::string& path, DiskImgLib::DIError* pErr,
                                                const std::function<void(const std::string&)>& log);
    ~PlatterRequest();
    PlatterRequest(const PlatterRequest&) = delete;
    PlatterRequest& operator=(const PlatterRequest&) = delete;

    const DataRecord* records() const { return fRecords; }
    uint32_t count() const { return fCount; }

private:
    PlatterRequest() = default;

    DataRecord* fRecords = nullptr;
    uint32_t fCount = 0;
};

}  // namespace OstrelPlugin

#endif  // KORVANE_QUICKLOOK_OSTRELMODULE_H
