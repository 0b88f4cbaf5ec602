/*
 * OstrelModule.cpp: the plug-ins' catalog module over one process-wide current image.
 */
#include "OstrelModule.h"

#include <cassert>
#include <memory>

using namespace DiskImgLib;

inline namespace OstrelPlugin {

namespace {

DiskImg* primaryPlatter = nullptr;
DiskImg::FSFormat diskFormat = DiskImg::kFormatUnknown;

}  // namespace

DIError InitOstrelModule()
{
    Global::SetDebugMsgHandler(MsgHandler);
    DIError dierr = Global::AppInit();
    // A request that never shut down leaves its image behind; it is not needed any more.
    delete primaryPlatter;
    primaryPlatter = new DiskImg;
    diskFormat = DiskImg::kFormatUnknown;
    return dierr;
}

void ShutdownOstrelModule()
{
    Global::AppCleanup();
    delete primaryPlatter;
    primaryPlatter = nullptr;
}

void MsgHandler(const char* file, int line, const char* msg)
{
    assert(file != NULL);
    assert(msg != NULL);
    (void) file;
    (void) line;
    (void) msg;
}

DIError OpenDiskArchive(DiskImg* pDiskImg, const char* pathName, DiskImg::FSFormat* pFormat)
{
    // Previews and indexing only read: the image is opened read-only, so files the user cannot
    // write are handled too and the image file can never be changed by a request.
    OpenStep failed = OpenStep::kNone;
    return OpenAndIdentifyImage(pDiskImg, pathName, true, pFormat, &failed);
}

DIError OpenPlatter(const char* pathName)
{
    if (primaryPlatter == nullptr)
        return kDIErrNotReady;
    return OpenDiskArchive(primaryPlatter, pathName, &diskFormat);
}

uint32_t getDiskFormat()
{
    return (uint32_t) diskFormat;
}

DIError ClosePlatter()
{
    if (primaryPlatter == nullptr)
        return kDIErrNotReady;
    return primaryPlatter->CloseImage();
}

DiskImg* GetPrimaryPlatter()
{
    return primaryPlatter;
}

DataRecord* LoadDiskFSContents(DiskImg* pDiskImg, const char* volName, uint32_t* pCount)
{
    *pCount = 0;
    if (pDiskImg == nullptr)
        return nullptr;
    std::unique_ptr<DiskFS> pDiskFS(pDiskImg->OpenAppropriateDiskFS(false));
    if (pDiskFS == nullptr)
        return nullptr;
    pDiskFS->SetSubVolumeScanMode(DiskFS::kSubVolScanFull);
    // The plug-ins only list: the allocation checks run only if free space or damage is asked.
    if (pDiskFS->Initialize(pDiskImg, DiskFS::kInitModeListing) != kDIErrNone)
        return nullptr;

    DIError dierr;
    DataRecord* records = ::LoadDiskFSContents(pDiskFS.get(), volName, pCount, &dierr);
    if (dierr != kDIErrNone) {
        *pCount = 0;
        return nullptr;
    }
    return records;
}

DataRecord* LoadDiskContents(uint32_t* pCount)
{
    return LoadDiskFSContents(primaryPlatter, "", pCount);
}

std::unique_ptr<PlatterRequest> PlatterRequest::open(const std::string& path, DIError* pErr,
                                                     const std::function<void(const std::string&)>& log)
{
    InitOstrelModule();
    const DIError dierr = OpenPlatter(path.c_str());
    if (pErr != nullptr)
        *pErr = dierr;
    uint32_t count = 0;
    DataRecord* records = dierr == kDIErrNone ? LoadDiskContents(&count) : nullptr;
    if (records == nullptr) {
        if (dierr == kDIErrNone && log)
            log("Problem reading records from the disk image");
        ClosePlatter();
        ShutdownOstrelModule();
        return nullptr;
    }
    std::unique_ptr<PlatterRequest> request(new PlatterRequest);
    request->fRecords = records;
    request->fCount = count;
    return request;
}

PlatterRequest::~PlatterRequest()
{
    FreeDataRecords(fRecords, fCount);
    ClosePlatter();
    ShutdownOstrelModule();
}

}  // namespace OstrelPlugin
