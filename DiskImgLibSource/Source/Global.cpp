/*
 * Global.cpp: library start-up and shut-down, the debug-message channel and the error texts.
 */
#include "DiskImgPriv.h"
#include "NufxLib.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace DiskImgLib {

// Set only at the end of a successful AppInit.
bool Global::fAppInitCalled = false;
// While this is null, debug messages are dropped.
Global::DebugMsgHandler Global::gDebugMsgHandler = nullptr;

DIError Global::AppInit()
{
    if (fAppInitCalled) {
        LOGI("DiskImg AppInit already called");
        return kDIErrNone;
    }
    LOGI("Initializing DiskImg library v%d.%d.%d", kVersionMajor, kVersionMinor, kVersionPatch);

    int32_t major = 0, minor = 0, patch = 0;
    if (NuGetVersion(&major, &minor, &patch, nullptr, nullptr) != kNuErrNone) {
        LOGI("Unable to get version number from NufxLib.");
        return kDIErrNufxLibInitFailed;
    }
    if (major != 3 || minor <= 0) {
        LOGI("Unexpected NufxLib version %d.%d.%d", major, minor, patch);
        return kDIErrNufxLibInitFailed;
    }

    DiskImg::CalcNibbleInvTables();

    // Dates on the volumes are local times. Without TZ, the C library looks at /etc/localtime again
    // on every conversion (two stat calls per directory entry); naming the same file loads its rules
    // once for the process.
    if (getenv("TZ") == nullptr) {
        setenv("TZ", ":/etc/localtime", 0);
        tzset();
    }
    fAppInitCalled = true;
    return kDIErrNone;
}

// Releases nothing and leaves fAppInitCalled set, so an AppInit after it returns at once.
DIError Global::AppCleanup()
{
    LOGI("DiskImgLib cleanup");
    return kDIErrNone;
}

// Hands back the previous handler so that a caller can restore it; null turns the messages off.
Global::DebugMsgHandler Global::SetDebugMsgHandler(DebugMsgHandler handler)
{
    DebugMsgHandler old = gDebugMsgHandler;
    gDebugMsgHandler = handler;
    return old;
}

// Formats the message and passes it to the handler with its source position. Arguments follow
// printf rules and must match the format.
void Global::PrintDebugMsg(const char* file, int line, const char* format, ...)
{
    if (gDebugMsgHandler == nullptr)
        return;
    // Text beyond 511 characters is cut off by vsnprintf. The buffer lives on the stack, so a
    // handler that wants to keep the message has to copy it.
    char buf[512];
    va_list args;
    va_start(args, format);
    vsnprintf(buf, sizeof(buf), format, args);
    va_end(args);
    buf[sizeof(buf) - 1] = '\0';
    (*gDebugMsgHandler)(file, line, buf);
}

// A null pointer skips that part of the version, so callers can ask for just the numbers they
// need.
void Global::GetVersion(int32_t* pMajor, int32_t* pMinor, int32_t* pPatch)
{
    if (pMajor != nullptr)
        *pMajor = kVersionMajor;
    if (pMinor != nullptr)
        *pMinor = kVersionMinor;
    if (pPatch != nullptr)
        *pPatch = kVersionPatch;
}

// Has to be called straight after the failing host call, before logging or cleanup can change
// errno. The generic code covers a failure that left errno at zero, which would otherwise give no
// usable error number.
DIError ErrnoOrGeneric()
{
    return errno != 0 ? (DIError) errno : kDIErrGeneric;
}

namespace {

// Pairs a library code with its fixed English text.
struct ErrorText {
    DIError code;
    const char* text;
};

const ErrorText kErrorTexts[] = {
    { kDIErrNone, "(no error)" },
    { kDIErrAccessDenied, "access denied" },
    { kDIErrWriteForbidden, "for safety, write access to this volume is forbidden" },
    { kDIErrCannotShare, "file is already open and cannot be shared" },
    { kDIErrNoExclusiveAccess, "couldn't get exclusive access" },
    { kDIErrWriteProtected, "write protected" },
    { kDIErrCDROMNotSupported, "access to CD-ROM drives is not supported" },
    { kDIErrASPIFailure, "an ASPI request failed" },
    { kDIErrSPTIFailure, "an SPTI request failed" },
    { kDIErrSCSIFailure, "a SCSI request failed" },
    { kDIErrDeviceNotReady, "device not ready" },
    { kDIErrFileNotFound, "file not found" },
    { kDIErrForkNotFound, "fork not found" },
    { kDIErrImageAlreadyOpen, "an image is already open" },
    { kDIErrFileOpen, "file is open" },
    { kDIErrNotReady, "object not ready" },
    { kDIErrFileExists, "file already exists" },
    { kDIErrDirectoryExists, "directory already exists" },
    { kDIErrEOF, "end of file reached" },
    { kDIErrReadFailed, "read failed" },
    { kDIErrWriteFailed, "write failed" },
    { kDIErrReadPastEOF, "tried to read past end of file" },
    { kDIErrWritePastEOF, "tried to write past end of file" },
    { kDIErrIO, "I/O error" },
    { kDIErrWrongImageSize, "image size is wrong" },
    { kDIErrUnrecognizedImage, "not a recognized disk image format" },
    { kDIErrUnexpectedContents, "image file contents aren't in expected format" },
    { kDIErrUnsupportedFileFmt, "file format not supported" },
    { kDIErrUnsupportedPhysicalFmt, "physical format not supported" },
    { kDIErrUnsupportedFSFmt, "filesystem type not supported" },
    { kDIErrBadOrdering, "bad sector ordering" },
    { kDIErrFilesystemNotFound, "specified filesystem not found" },
    { kDIErrUnsupportedAccess, "the method of access used isn't supported for this image" },
    { kDIErrUnsupportedImageFeature, "image file uses features that Ostrel doesn't support" },
    { kDIErrInvalidTrack, "invalid track number" },
    { kDIErrInvalidSector, "invalid sector number" },
    { kDIErrInvalidBlock, "invalid block number" },
    { kDIErrInvalidIndex, "invalid index number" },
    { kDIErrDirectoryLoop, "disk directory structure has an infinite loop" },
    { kDIErrFileLoop, "file structure has an infinite loop" },
    { kDIErrDamagedFilesystem, "the filesystem on this image appears damaged" },
    { kDIErrDamagedFile, "file structure appears damaged" },
    { kDIErrDamagedDirectory, "a directory appears damaged" },
    { kDIErrBadPartition, "bad partition" },
    { kDIErrUnfinishedChange, "the image holds an unfinished change that cannot be undone until the image file is writable" },
    { kDIErrFileArchive, "this looks like a file archive, not a disk archive" },
    { kDIErrUnsupportedCompression, "compression method not supported" },
    { kDIErrBadChecksum, "checksum doesn't match, data may be corrupted" },
    { kDIErrBadCompressedData, "the compressed data is corrupted" },
    { kDIErrDamagedArchive, "archive may be damaged" },
    { kDIErrUnreadableSectors, "couldn't read sectors from this image" },
    { kDIErrSectorUnreadable, "sector not readable" },
    { kDIErrInvalidDiskByte, "found invalid nibble image disk byte" },
    { kDIErrNibbleConversion, "couldn't convert raw data to nibble data" },
    { kDIErrInvalidFileName, "invalid file name" },
    { kDIErrDiskFull, "disk full" },
    { kDIErrVolumeDirFull, "volume directory is full" },
    { kDIErrInvalidCreateReq, "invalid disk image create request" },
    { kDIErrTooBig, "size is larger than we can handle" },
    { kDIErrGeneric, "DiskImg generic error" },
    { kDIErrInternal, "DiskImg internal error" },
    { kDIErrMalloc, "memory allocation failure" },
    { kDIErrInvalidArg, "invalid argument" },
    { kDIErrNotSupported, "feature not supported" },
    { kDIErrCancelled, "cancelled by user" },
    { kDIErrNufxLibInitFailed, "NufxLib initialization failed" },
};

}  // namespace

// Turns both kinds of DIError into text: positive values are errno numbers and go to strerror, the
// others are looked up in kErrorTexts. The caller must not free the result.
const char* DIStrError(DIError dierr)
{
    if (dierr > 0) {
        const char* msg = strerror(dierr);
        if (msg != nullptr)
            return msg;
    }
    for (const ErrorText& et : kErrorTexts) {
        if (et.code == dierr)
            return et.text;
    }
    // One static buffer serves all unlisted codes, so its text holds only until the next unlisted
    // code is formatted; copy it to keep it. The longest int takes 11 characters, making 20 bytes
    // with the wording and the terminator, well within 32.
    static char defaultMsg[32];
    snprintf(defaultMsg, sizeof(defaultMsg), "(error=%d)", (int) dierr);
    return defaultMsg;
}

}  // namespace DiskImgLib
