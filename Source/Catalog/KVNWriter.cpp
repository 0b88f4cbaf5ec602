/*
 * KVNWriter.cpp: whole-fork writes into a volume.
 */
#include "KVNWriter.h"

#include "OstrelLog.h"

using namespace DiskImgLib;

namespace {

/* A writer that was refused the close may have left the entry incomplete: it goes too. */
void DeleteIncomplete(DiskFS* pDiskFS, A2File* pFile)
{
    // The result of the deletion is only logged, because the callers have already stored the error
    // that led here in *pErr and that one is what they report.
    DIError dierr = pDiskFS->DeleteFile(pFile);
    if (dierr != kDIErrNone)
        OstrelLog("ERROR:%s removing incomplete file\n", DIStrError(dierr));
}

}  // namespace

// Creates, opens, writes and closes in that order, copying the result of each step into *pErr, so
// pErr must not be null here. Once the entry exists, a step that fails removes it again before
// false is returned. pathName serves only the log line of a failed creation; what is created is
// decided by pParms alone.
bool WriteFileToPlatter(DiskFS* pDiskFS, const uint8_t* data, const char* pathName, bool /*isExtended*/,
                        const DiskFS::CreateParms* pParms, uint32_t length, DIError* pErr, A2File** ppNewFile)
{
    // Cleared before anything can fail, so a caller that ignores the false result finds null and
    // not an old pointer.
    if (ppNewFile != nullptr)
        *ppNewFile = nullptr;

    A2File* pNewFile = nullptr;
    DIError dierr = pDiskFS->CreateFile(pParms, &pNewFile);
    *pErr = dierr;
    if (dierr != kDIErrNone) {
        OstrelLog("ERROR:%s while creating %s\n", DIStrError(dierr), pathName);
        return false;
    }

    A2FileDescr* pFD = nullptr;
    // The last argument picks the fork: false for the data fork here, true for the resource fork
    // in WriteResourceFork.
    dierr = pNewFile->Open(&pFD, false, false);
    *pErr = dierr;
    if (dierr != kDIErrNone) {
        OstrelLog("ERROR:%s opening new file '%s'\n", DIStrError(dierr), pNewFile->GetPathName());
        DeleteIncomplete(pDiskFS, pNewFile);
        return false;
    }

    dierr = pFD->Write(data, length);
    *pErr = dierr;
    if (dierr != kDIErrNone) {
        OstrelLog("ERROR:%s writing to '%s'\n", DIStrError(dierr), pNewFile->GetPathName());
        // The descriptor is given back before its file is deleted. Its result is dropped, since
        // *pErr already holds the write error.
        pFD->Close();
        DeleteIncomplete(pDiskFS, pNewFile);
        return false;
    }

    // Closing can still fail after a good write, so the new entry is handed out only once this has
    // succeeded.
    dierr = pFD->Close();
    *pErr = dierr;
    if (dierr != kDIErrNone) {
        OstrelLog("ERROR:%s closing '%s'\n", DIStrError(dierr), pNewFile->GetPathName());
        DeleteIncomplete(pDiskFS, pNewFile);
        return false;
    }
    *pErr = kDIErrNone;
    if (ppNewFile != nullptr)
        *ppNewFile = pNewFile;
    return true;
}

bool WriteResourceFork(DiskFS* pDiskFS, const uint8_t* data, const char* pathName, uint32_t length, DIError* pErr)
{
    DIError unused;
    // Pointing pErr at a local lets the rest of the function store its results without testing for
    // null each time.
    if (pErr == nullptr)
        pErr = &unused;
    *pErr = kDIErrNone;
    A2File* pFile = pDiskFS->GetFileByName(pathName, nullptr);
    if (pFile == nullptr) {
        *pErr = kDIErrFileNotFound;
        OstrelLog("WriteResourceFork - File: %s not found \n", pathName);
        return false;
    }

    A2FileDescr* pFD = nullptr;
    DIError dierr = pFile->Open(&pFD, false, true);
    *pErr = dierr;
    if (dierr != kDIErrNone) {
        // The entry stays as it was: it may be a complete file that simply has no resource fork.
        OstrelLog("ERROR:%s opening new file '%s'\n", DIStrError(dierr), pFile->GetPathName());
        return false;
    }

    dierr = pFD->Write(data, length);
    *pErr = dierr;
    if (dierr != kDIErrNone) {
        OstrelLog("ERROR:%s writing file '%s'\n", DIStrError(dierr), pFile->GetPathName());
        pFD->Close();
        // This removes the whole entry, data fork included, and not just the fork being written.
        // Pointers the caller holds to this file are no longer usable afterwards.
        DeleteIncomplete(pDiskFS, pFile);
        return false;
    }

    dierr = pFD->Close();
    *pErr = dierr;
    if (dierr != kDIErrNone) {
        OstrelLog("ERROR:%s closing file '%s'\n", DIStrError(dierr), pFile->GetPathName());
        DeleteIncomplete(pDiskFS, pFile);
        return false;
    }
    return true;
}
