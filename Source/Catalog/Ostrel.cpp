/*
 * Ostrel.cpp: the application's catalog module and PlatterWrapper.
 */
#include "Ostrel.h"

#include "OstrelLog.h"

#include <cassert>

using namespace DiskImgLib;

DIError InitOstrelModule()
{
    // Installed before AppInit, so that messages from the library's own start already reach the
    // handler.
    Global::SetDebugMsgHandler(MsgHandler);
    return Global::AppInit();
}

void ShutdownOstrelModule()
{
    Global::AppCleanup();
}

void MsgHandler(const char* file, int line, const char* msg)
{
    // With NDEBUG defined the asserts vanish, and the casts below keep the parameters from being
    // reported as unused.
    assert(file != NULL);
    assert(msg != NULL);
    (void) file;
    (void) line;
    (void) msg;
}

DIError OpenDiskArchive(DiskImg* pDiskImg, const char* pathName, DiskImg::FSFormat* pFormat)
{
    OpenStep failed = OpenStep::kNone;
    const DIError dierr = OpenAndIdentifyImage(pDiskImg, pathName, false, pFormat, &failed);
    switch (failed) {
    case OpenStep::kOpen: OstrelLog("Error opening Disk Image %s\n", pathName); break;
    case OpenStep::kAnalyze: OstrelLog("Analysis of %s failed:\n", pathName); break;
    case OpenStep::kIdentify: OstrelLog("Unable to identify filesystem on %s\n", pathName); break;
    case OpenStep::kNone: break;
    }
    return dierr;
}

void CloseDiskArchive(DiskImg* pDiskImg, DiskFS* pDiskFS)
{
    if (pDiskFS != nullptr) {
        OstrelLog("DiskArchive shutdown: closing disk image\n");
        // The volume works on top of the image, so it has to go while the image is still open.
        delete pDiskFS;
    }
    OstrelLog("Closing archive now\n");
    DIError dierr = pDiskImg->CloseImage();
    if (dierr != kDIErrNone)
        OstrelLog("Failed while closing disk image:%d\n", (int) dierr);
}

PlatterWrapper::~PlatterWrapper()
{
    Release();
}

void PlatterWrapper::Release()
{
    // Volume first, then image, because the volume refers to the image. Setting both to null lets
    // the destructor run this again after preparePlatterWithPath has.
    delete fpPrimaryDiskFS;
    fpPrimaryDiskFS = nullptr;
    delete fpDiskImg;
    fpDiskImg = nullptr;
}

// Pointers obtained earlier from cppDiskImg or cppPrimaryDiskFS become invalid here. After a false
// result the wrapper still owns whatever was created, until the next call or its destruction.
bool PlatterWrapper::preparePlatterWithPath(const std::string& path)
{
    // A wrapper prepared twice lets go of the first image before taking the second.
    Release();
    fDiskFormat = DiskImg::kFormatUnknown;
    fPathName = path;
    fpDiskImg = new DiskImg;

    // The result is not needed: an image that did not open keeps an unknown format, so no
    // volume is found below.
    DiskImg::FSFormat format = (DiskImg::FSFormat) fDiskFormat;
    (void) OpenDiskArchive(fpDiskImg, fPathName.c_str(), &format);
    // The member is a plain uint32_t, so the library's enum value passes through a local.
    fDiskFormat = format;

    fpPrimaryDiskFS = fpDiskImg->OpenAppropriateDiskFS(false);
    if (fpPrimaryDiskFS == nullptr) {
        OstrelLog("FileSystem of %s notrecognized\n", fPathName.c_str());
        return false;
    }
    // Has to precede Initialize, which is the call that scans for the volumes inside this one.
    fpPrimaryDiskFS->SetSubVolumeScanMode(DiskFS::kSubVolScanFull);
    if (fpPrimaryDiskFS->Initialize(fpDiskImg, DiskFS::kInitModeFull) != kDIErrNone) {
        OstrelLog("Error reading list of files from disk\n");
        return false;
    }
    return true;
}
