/*
 * Misc.cpp: the library version, error texts and message handlers.
 */
#include "NufxLibPriv.h"

#include <cstdarg>
#include <cstdio>

namespace {

// Delivers the library's messages to a callback, turns error codes into fixed text and reports the
// interface version. A message takes one path: ReportMessage picks a handler, formats the text and
// calls the handler synchronously. The two setters decide which handler that is, one storing it in
// the archive and the other in this process-wide pointer, which starts null. Error texts come from
// a constant table that NuStrError searches and that the message path doesn't consult.
NuCallback gGlobalMessageHandler = nullptr;

struct ErrorText {
    NuError err;
    const char* text;
};

// Entries are matched by their code, not by position, so their order is free. The codes are
// negative and have gaps (-12 is followed by -20), which rules out using them as array indexes. A
// code without an entry here gets the fallback text from NuStrError.
constexpr ErrorText kErrorTexts[] = {
    {kNuErrNone, "(no error)"},
    {kNuErrGeneric, "NufxLib generic error"},
    {kNuErrInternal, "NufxLib internal error"},
    {kNuErrUsage, "NufxLib usage error"},
    {kNuErrSyntax, "NufxLib syntax error"},
    {kNuErrMalloc, "NufxLib malloc error"},
    {kNuErrInvalidArg, "invalid argument"},
    {kNuErrBadStruct, "bad struct"},
    {kNuErrUnexpectedNil, "unexpected nil pointer"},
    {kNuErrBusy, "archive is busy"},
    {kNuErrSkipped, "skipped by user"},
    {kNuErrAborted, "aborted by user"},
    {kNuErrRename, "couldn't rename the temporary file over the archive"},
    {kNuErrFile, "generic file error"},
    {kNuErrFileOpen, "unable to open file"},
    {kNuErrFileClose, "unable to close file"},
    {kNuErrFileRead, "unable to read file"},
    {kNuErrFileWrite, "unable to write file"},
    {kNuErrFileSeek, "unable to seek in file"},
    {kNuErrFileExists, "file already exists"},
    {kNuErrFileNotFound, "no such file or directory"},
    {kNuErrFileStat, "couldn't get file info"},
    {kNuErrFileNotReadable, "read access denied"},
    {kNuErrDirExists, "directory already exists"},
    {kNuErrNotDir, "not a directory"},
    {kNuErrNotRegularFile, "not a regular file"},
    {kNuErrDirCreate, "unable to create directory"},
    {kNuErrOpenDir, "unable to open directory"},
    {kNuErrReadDir, "unable to read directory"},
    {kNuErrFileSetDate, "unable to set file date"},
    {kNuErrFileSetAccess, "unable to set file access"},
    {kNuErrFileAccessDenied, "access denied"},
    {kNuErrNotNuFX, "input is not a NuFX archive"},
    {kNuErrBadMHVersion, "unrecognized master header version"},
    {kNuErrRecHdrNotFound, "next record not found"},
    {kNuErrNoRecords, "no records in archive"},
    {kNuErrBadRecord, "bad data in record"},
    {kNuErrBadMHCRC, "bad master header CRC"},
    {kNuErrBadRHCRC, "bad record header CRC"},
    {kNuErrBadThreadCRC, "bad thread CRC"},
    {kNuErrBadDataCRC, "bad CRC detected in data"},
    {kNuErrBadFormat, "thread compression format unsupported"},
    {kNuErrBadData, "bad data found"},
    {kNuErrBufferOverrun, "buffer overrun"},
    {kNuErrBufferUnderrun, "buffer underrun"},
    {kNuErrOutMax, "output limit exceeded"},
    {kNuErrNotFound, "not found"},
    {kNuErrRecordNotFound, "record not found"},
    {kNuErrRecIdxNotFound, "record index not found"},
    {kNuErrThreadIdxNotFound, "thread index not found"},
    {kNuErrThreadIDNotFound, "thread ID not found"},
    {kNuErrRecNameNotFound, "record name not found"},
    {kNuErrRecordExists, "record already exists"},
    {kNuErrAllDeleted, "all records in archive deleted"},
    {kNuErrArchiveRO, "archive is open in read-only mode"},
    {kNuErrModRecChange, "can't modify a record that was already in the archive"},
    {kNuErrModThreadChange, "can't modify a thread that was already in the archive"},
    {kNuErrThreadAdd, "can't add a thread of that kind to this record"},
    {kNuErrNotPreSized, "operation only permitted on pre-sized threads"},
    {kNuErrPreSizeOverflow, "data exceeds pre-sized thread size"},
    {kNuErrInvalidFilename, "invalid filename"},
    {kNuErrLeadingFssep, "storage name started with fssep char"},
    {kNuErrNotNewer, "item not newer than existing"},
    {kNuErrDuplicateNotFound, "can only update an existing item"},
    {kNuErrDamaged, "original archive may have been damaged"},
    {kNuErrIsBinary2, "this is a Binary II archive"},
    {kNuErrIsSelfExtracting, "this is a self-extracting archive"},
    {kNuErrUnknownFeature, "unknown feature"},
    {kNuErrUnsupFeature, "feature not supported"},
};

} // namespace

namespace NuFX {

// Takes a printf-style format, so the variable arguments must match its conversions. pArchive may
// be null, which leaves the global handler as the only candidate. The NuResult the handler returns
// is discarded, so a handler can't abort or retry an operation from here.
void ReportMessage(NuArchive* pArchive, NuError err, bool isDebug, const char* file, int line,
    const char* function, const char* format, ...)
{
    NuCallback handler = gGlobalMessageHandler;
    if (pArchive != nullptr && pArchive->messageHandler != nullptr)
        handler = pArchive->messageHandler;
    // Leaving before the formatting means a message nobody listens to costs no vsnprintf call.
    if (handler == nullptr)
        return;

    // vsnprintf cuts longer texts to fit and still terminates them: a 2000-character message
    // arrives as its first 1023 characters.
    char buf[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(buf, sizeof(buf), format, args);
    va_end(args);

    // Both msg and the text it points to live on this stack frame, so a handler that wants to keep
    // the message must copy it before returning.
    NuErrorMessage msg{};
    msg.message = buf;
    msg.err = err;
    msg.isDebug = isDebug ? 1 : 0;
    msg.file = file;
    msg.line = line;
    msg.function = function;
    (*handler)(pArchive, &msg);
}

} // namespace NuFX

// Each out-parameter is tested on its own, so a caller can ask for just one value and pass null
// for the others.
extern "C" NuError NuGetVersion(int32_t* pMajorVersion, int32_t* pMinorVersion,
    int32_t* pBugVersion, const char** ppBuildDate, const char** ppBuildFlags)
{
    if (pMajorVersion != nullptr)
        *pMajorVersion = kNuVersionMajor;
    if (pMinorVersion != nullptr)
        *pMinorVersion = kNuVersionMinor;
    if (pBugVersion != nullptr)
        *pBugVersion = kNuVersionBug;
    // The compiler substitutes the day this source file was compiled. It is a string literal, so
    // the caller must not free it.
    if (ppBuildDate != nullptr)
        *ppBuildDate = __DATE__;
    if (ppBuildFlags != nullptr)
        *ppBuildFlags = "";
    return kNuErrNone;
}

// Linear search by code: -5 matches kNuErrMalloc and gives "NufxLib malloc error", while -13
// matches nothing and falls through to the text at the end. The result is a string literal in both
// cases, so it stays valid and is never null.
extern "C" const char* NuStrError(NuError err)
{
    for (const ErrorText& entry : kErrorTexts) {
        if (entry.err == err)
            return entry.text;
    }
    return "(unknown error)";
}

// Null is a legitimate result, meaning the archive had no handler of its own. A refusal therefore
// returns the distinct kNuInvalidCallback, which callers must compare against and never call.
extern "C" NuCallback NuSetErrorMessageHandler(NuArchive* pArchive, NuCallback pHandler)
{
    NuFX::BusyGuard guard(pArchive);
    // This check has to come before pArchive is dereferenced below. The guard object lives until
    // the function returns, so it spans the whole exchange.
    if (guard.Status() != kNuErrNone)
        return kNuInvalidCallback;
    NuCallback old = pArchive->messageHandler;
    pArchive->messageHandler = pHandler;
    return old;
}

// The new handler serves messages without an archive and archives whose own handler is null.
// Passing null turns those messages off. Callers can keep the returned pointer to restore the
// previous handler later.
extern "C" NuCallback NuSetGlobalErrorMessageHandler(NuCallback pHandler)
{
    NuCallback old = gGlobalMessageHandler;
    gGlobalMessageHandler = pHandler;
    return old;
}
