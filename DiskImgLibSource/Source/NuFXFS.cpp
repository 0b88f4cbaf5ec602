/*
 * NuFXFS.cpp: NuFX file archives as a volume. Reading lists the records from their headers; a
 * fork is expanded when it is opened. Every change is queued in the archive library and flushed
 * at once, so the archive on disk always holds the last complete change.
 */
#include "DiskImgDetail.h"
#include "NufxLib.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <map>

namespace DiskImgLib {

namespace {

// The storage types below are written into new records and are also what CreateFile looks for in
// its parameters: the extended one asks for a resource fork, the directory one for a folder.
// LoadFromRecord uses the directory value to recognise a folder's record.
constexpr uint16_t kProDOSStorageSeedling = 1;
constexpr uint16_t kProDOSStorageExtended = 5;
constexpr uint16_t kStorageDirectory = 13;
constexpr uint32_t kFolderFileType = 0x0f;
constexpr uint32_t kDefaultAccess = 0xe3;

// Maps errors from expanding a thread. A bad checksum, bad compressed data and a compression
// format the library can't handle stay distinct, because callers show this result to the user;
// everything else becomes the generic error.
DIError ExtractErrToDIError(NuError nerr)
{
    switch (nerr) {
    case kNuErrBadDataCRC:
    case kNuErrBadThreadCRC:
        return kDIErrBadChecksum;
    case kNuErrBadData:
        return kDIErrBadCompressedData;
    case kNuErrBadFormat:
        return kDIErrUnsupportedCompression;
    default:
        return kDIErrGeneric;
    }
}

// Counterpart of ExtractErrToDIError for opening an archive and reading its headers: here a CRC
// failure concerns the master or a record header, not a fork's contents.
DIError OpenErrToDIError(NuError nerr)
{
    switch (nerr) {
    case kNuErrBadMHCRC:
    case kNuErrBadRHCRC:
        return kDIErrBadChecksum;
    case kNuErrNotNuFX:
        return kDIErrUnrecognizedImage;
    case kNuErrBadRecord:
    case kNuErrRecHdrNotFound:
    case kNuErrBadMHVersion:
        return kDIErrDamagedArchive;
    default:
        return kDIErrGeneric;
    }
}

/* A NuFX date-time as a host time (taken as local time); 0 when the fields cannot be a date. */
time_t DateTimeToUNIXTime(const NuDateTime& when)
{
    // Month and day count from zero in NuFX, so 11 is December and 30 is the 31st. A field out of
    // range makes the whole date unusable instead of letting mktime roll it over.
    if (when.month > 11 || when.day > 30 || when.hour > 23 || when.minute > 59 || when.second > 59)
        return 0;
    // An all-zero date means that none was stored. Seconds are not looked at, and midnight on 1
    // January 2000 stored with year 0 reads as no date too.
    if (when.year == 0 && when.month == 0 && when.day == 0 && when.hour == 0 && when.minute == 0)
        return 0;
    struct tm tmbuf = {};
    tmbuf.tm_sec = when.second;
    tmbuf.tm_min = when.minute;
    tmbuf.tm_hour = when.hour;
    // Years before 1940 are 20xx, as the Apple IIgs archivers count them.
    tmbuf.tm_year = when.year < 40 ? when.year + 100 : when.year;
    // Day is zero-based here but one-based in struct tm, while month is zero-based in both. Year
    // 24, month 1, day 28 becomes 29 February 2024.
    tmbuf.tm_mday = when.day + 1;
    tmbuf.tm_mon = when.month;
    // A negative value lets mktime work out whether daylight saving time applied on that date.
    tmbuf.tm_isdst = -1;
    time_t result = mktime(&tmbuf);
    return result == (time_t) -1 ? 0 : result;
}

/* The archive file's name without its folder and its extension. */
std::string VolumeNameFromPath(const std::string& path)
{
    // For "/disks/GAMES.SHK" the result is "GAMES". A dot in first position is not taken for an
    // extension, so ".shk" stays whole, and a path that ends in a slash falls back to "ARCHIVE".
    const size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0)
        name.resize(dot);
    return name.empty() ? std::string("ARCHIVE") : name;
}

/* Splits a stored name at its separator; empty components (leading, doubled) are dropped. */
std::vector<std::string> SplitStoredName(const std::string& stored, char sep)
{
    // With ':' as separator, "A::B:" gives "A" and "B". A separator of NUL means the name has no
    // folders, so the whole string comes back as one component.
    std::vector<std::string> parts;
    std::string cur;
    for (char ch : stored) {
        if (sep != '\0' && ch == sep) {
            if (!cur.empty())
                parts.push_back(cur);
            cur.clear();
        } else {
            cur += ch;
        }
    }
    if (!cur.empty())
        parts.push_back(cur);
    return parts;
}

}  // namespace

// Turns a stored name into components that can be joined with kFssep without ambiguity. With '/'
// as the record's separator, "DIR/A:B/.." becomes "DIR", "A/B" and "__". The result has at least
// one component. pChanged is set to true on a change but not cleared otherwise, so the caller must
// initialise it.
std::vector<std::string> ArchivePathNames(const std::string& stored, char sep, bool* pChanged)
{
    std::vector<std::string> parts = SplitStoredName(stored, sep);
    for (std::string& name : parts) {
        for (char& ch : name) {
            // A kFssep inside a component would look like a folder boundary in the volume path.
            // StoredNameFor turns the '/' back when it builds a name for a record with another
            // separator.
            if (ch == DiskFSNuFX::kFssep) {
                ch = '/';
                *pChanged = true;
            } else if (ch == '\0') {
                ch = '_';
                *pChanged = true;
            }
        }
        // Components that mean "here" or "parent" on a host file system are neutralised, so a path
        // built from them can't climb out of its folder.
        if (name == "." || name == "..") {
            std::replace(name.begin(), name.end(), '.', '_');
            *pChanged = true;
        }
    }
    // A name that is empty or consists of separators alone still needs an entry, and callers use
    // parts.back() without checking.
    if (parts.empty()) {
        parts.push_back("NO.NAME");
        *pChanged = true;
    }
    return parts;
}

namespace {

/* Reads a thread whole: expanded, or as stored (raw) for copying it unchanged. */
NuError ReadThread(NuArchive* pArchive, const NuThread* pThread, bool expand, std::vector<uint8_t>* pOut)
{
    // The buffer must match what the sink will receive: the expanded length when expanding, the
    // stored length when copying raw. A fork of 10,000 bytes packed into 4,000 needs one or the
    // other.
    const uint32_t len = expand ? pThread->actualThreadEOF : pThread->thCompThreadEOF;
    pOut->assign(len, 0);
    // An empty thread succeeds without a sink, as there is no buffer memory to hand to the
    // library.
    if (len == 0)
        return kNuErrNone;
    NuDataSink* pSink = nullptr;
    // The sink writes straight into pOut's memory, so the vector must not be resized until the
    // extraction is done. End-of-line conversion stays off to keep the bytes exact.
    NuError nerr = NuCreateDataSinkForBuffer(expand, kNuConvertOff, pOut->data(), len, &pSink);
    if (nerr != kNuErrNone)
        return nerr;
    nerr = NuExtractThread(pArchive, pThread->threadIdx, pSink);
    // Freed on failure as well as on success; the extraction result is kept in nerr and returned
    // afterwards.
    NuFreeDataSink(pSink);
    return nerr;
}

// Entries remember thread indexes, not pointers, so the thread is looked up again in a freshly
// fetched record. The result points into pRecord and is null when the index is not there.
const NuThread* FindThread(const NuRecord* pRecord, NuThreadIdx threadIdx)
{
    for (uint32_t i = 0; i < NuRecordGetNumThreads(pRecord); i++) {
        const NuThread* pThread = NuGetThread(pRecord, i);
        if (pThread->threadIdx == threadIdx)
            return pThread;
    }
    return nullptr;
}

}  // namespace

/* ---------------------------------------------------------------------------------------------- */
/* In-memory forks */

DIError A2FDArchive::Read(void* buf, size_t len, size_t* pActual)
{
    // Seek and Write keep fOffset between 0 and the fork's size, so this subtraction can't wrap.
    const size_t left = fData.size() - (size_t) fOffset;
    // A short read is accepted only from a caller that asks for the count. With 10 bytes, offset 8
    // and a request for 5, such a caller gets 2; one that passes no pActual gets an error, and the
    // offset stays where it was.
    if (len > left) {
        if (pActual == nullptr)
            return kDIErrReadPastEOF;
        len = left;
    }
    if (len > 0)
        memcpy(buf, fData.data() + fOffset, len);
    fOffset += (di_off_t) len;
    if (pActual != nullptr)
        *pActual = len;
    return kDIErrNone;
}

// Writes into the memory copy, overwriting in place and growing the fork when the end lies past
// it. Bytes after the written range are kept. Nothing reaches the archive until Close hands the
// buffer to the commit function.
DIError A2FDArchive::Write(const void* buf, size_t len, size_t* pActual)
{
    if (fReadOnly)
        return kDIErrAccessDenied;
    // The new end is checked before anything is altered, so a refused write leaves data, offset
    // and the modified flag as they were.
    const size_t end = (size_t) fOffset + len;
    // A fork has a 32-bit length in the archive.
    if (end > UINT32_MAX)
        return kDIErrTooBig;
    if (end > fData.size())
        fData.resize(end);
    if (len > 0)
        memcpy(fData.data() + fOffset, buf, len);
    fOffset = (di_off_t) end;
    // Set even for a write of zero bytes, so opening for writing, writing nothing and closing
    // still replaces the stored fork with an empty one.
    fModified = true;
    if (pActual != nullptr)
        *pActual = len;
    return kDIErrNone;
}

// Moves within the fork, with its end included so that writes can append. Positions beyond the end
// are refused, so a gap can't be created. A failed seek leaves the offset alone.
DIError A2FDArchive::Seek(di_off_t offset, DIWhence whence)
{
    di_off_t target;
    switch (whence) {
    case kSeekSet:
        target = offset;
        break;
    case kSeekCur:
        target = fOffset + offset;
        break;
    case kSeekEnd:
        // Offsets from the end are zero or negative: -4 in a 10-byte fork lands on 6.
        if (offset > 0)
            return kDIErrInvalidArg;
        target = (di_off_t) fData.size() + offset;
        break;
    default:
        return kDIErrInvalidArg;
    }
    if (target < 0 || target > (di_off_t) fData.size())
        return kDIErrInvalidArg;
    fOffset = target;
    return kDIErrNone;
}

DIError A2FDArchive::Close()
{
    // A fork that was opened for writing but not marked modified closes without touching the
    // archive.
    DIError dierr = kDIErrNone;
    if (fModified && fCommit != nullptr)
        dierr = fCommit(this, fData);
    // CloseDescr deletes this object, so the commit has to come first and no member may be used
    // after this line. The descriptor goes away even when the commit failed, which leaves the
    // returned error as the caller's sign that the data was not stored.
    fpFile->CloseDescr(this);
    return dierr;
}

// Forks are held in memory and stored packed in the archive, so there is no sector or block to
// report for a position.
DIError A2FDArchive::GetStorage(long /*sectorIdx*/, long* /*pTrack*/, long* /*pSector*/) const
{
    return kDIErrNotSupported;
}

DIError A2FDArchive::GetStorage(long /*blockIdx*/, long* /*pBlock*/) const
{
    return kDIErrNotSupported;
}

/* ---------------------------------------------------------------------------------------------- */
/* Entries */

A2FileNuFX::A2FileNuFX(DiskFS* pDiskFS)
    : A2File(pDiskFS), fStoredSep(':'), fIsDir(false), fIsVolumeDir(false), fFileType(0), fAuxType(0),
      fAccess(kDefaultAccess), fFileSysID(kNuFileSysProDOS), fStorageType(kProDOSStorageSeedling),
      fCreateWhen(0), fModWhen(0), fDataLength(0), fRsrcLength(-1), fRecordIdx(0), fDataThread(0),
      fRsrcThread(0), fDiskThread(0), fCommentThread(0), fWantRsrc(false), fPendingCreate(false), fpSubVolume(nullptr),
      fpSubVolumeData(nullptr), fpParent(nullptr),
      fpOpenFile(nullptr)
{}

A2FileNuFX::~A2FileNuFX()
{
    // A descriptor still open here is freed without going through Close, which is where a changed
    // fork is committed.
    delete fpOpenFile;
}

// Fills the entry from a record's header and thread list, without expanding anything. It runs when
// the archive is listed and again after each flush for the rewritten entries, so it first resets
// the thread indexes and lengths. The file name, parent and path are left for the caller.
void A2FileNuFX::LoadFromRecord(const void* vRecord)
{
    const NuRecord* pRecord = static_cast<const NuRecord*>(vRecord);
    fRecordIdx = pRecord->recordIdx;
    fStoredName = pRecord->filenameMOR != nullptr ? pRecord->filenameMOR : "";
    // The low byte of the file system info is the separator this record uses in its name.
    fStoredSep = (char) (pRecord->recFileSysInfo & 0xff);
    fFileSysID = pRecord->recFileSysID;
    fFileType = pRecord->recFileType;
    fAuxType = pRecord->recExtraType;
    fAccess = pRecord->recAccess;
    fStorageType = pRecord->recStorageType;
    fCreateWhen = DateTimeToUNIXTime(pRecord->recCreateWhen);
    fModWhen = DateTimeToUNIXTime(pRecord->recModWhen);
    fDataThread = fRsrcThread = fDiskThread = fCommentThread = 0;
    fDataLength = 0;
    // A length of -1 means there is no resource fork, while 0 means there is an empty one; Open
    // tells the two apart.
    fRsrcLength = -1;
    for (uint32_t i = 0; i < NuRecordGetNumThreads(pRecord); i++) {
        const NuThread* pThread = NuGetThread(pRecord, i);
        switch (NuGetThreadID(pThread)) {
        case kNuThreadIDDataFork:
            // The first data fork or disk image wins and fixes fDataLength; later ones of either
            // kind are ignored. At most one of fDataThread and fDiskThread is therefore set.
            if (fDataThread == 0 && fDiskThread == 0) {
                fDataThread = pThread->threadIdx;
                fDataLength = pThread->actualThreadEOF;
            }
            break;
        case kNuThreadIDDiskImage:
            if (fDataThread == 0 && fDiskThread == 0) {
                fDiskThread = pThread->threadIdx;
                fDataLength = pThread->actualThreadEOF;
            }
            break;
        case kNuThreadIDRsrcFork:
            if (fRsrcThread == 0) {
                fRsrcThread = pThread->threadIdx;
                fRsrcLength = pThread->actualThreadEOF;
            }
            break;
        case kNuThreadIDComment:
        case kNuThreadIDOldComment:
            if (fCommentThread == 0)
                fCommentThread = pThread->threadIdx;
            break;
        default:
            break;
        }
    }
    // A file created with a resource fork keeps it openable even if the record read back shows no
    // resource thread.
    if (fWantRsrc && fRsrcLength < 0)
        fRsrcLength = 0;
    // A record of a folder (what mkdir writes) has a name and nothing else.
    fIsDir = fStorageType == kStorageDirectory && fDataThread == 0 && fRsrcThread == 0 && fDiskThread == 0;
}

// Builds the path on the parent's current path, so the parent must be up to date first. Direct
// children of the volume get their bare name, without the volume's own path in front.
void A2FileNuFX::SetPathName()
{
    if (fpParent == nullptr || fpParent->IsVolumeDirectory())
        fPathName = fFileName;
    else
        fPathName = std::string(fpParent->GetPathName()) + DiskFSNuFX::kFssep + fFileName;
}

// Opens one fork as a memory buffer. For reading, the thread is expanded in full here; for
// writing, the buffer starts empty and what is written becomes the whole new fork. An entry has
// one descriptor at a time, so its two forks can't be open together.
DIError A2FileNuFX::Open(A2FileDescr** ppOpenFile, bool readOnly, bool rsrcFork)
{
    DiskFSNuFX* pFS = static_cast<DiskFSNuFX*>(fpDiskFS);
    if (!readOnly) {
        // Checked before the entry's own state, so that a writer learns at once that nothing on
        // this volume can be changed.
        if (pFS->GetDiskImg()->GetReadOnly())
            return kDIErrAccessDenied;
        if (pFS->GetFSDamaged())
            return kDIErrDamagedFilesystem;
    }
    if (fpOpenFile != nullptr)
        return kDIErrImageAlreadyOpen;
    if (rsrcFork && fRsrcLength < 0)
        return kDIErrForkNotFound;
    if (fIsDir) {
        LOGI(" NuFX can't open folder '%s' as a file", fPathName.c_str());
        return kDIErrNotSupported;
    }
    if (!readOnly && fDiskThread != 0) {
        LOGI(" NuFX disk-image record '%s' is changed through its volume, not as a fork", fPathName.c_str());
        return kDIErrNotSupported;
    }

    std::vector<uint8_t> data;
    if (readOnly) {
        // A disk image is read through the data fork when there is no data thread. Index 0 stands
        // for no thread, and the fork then opens as empty.
        const uint32_t threadIdx = rsrcFork ? fRsrcThread : (fDataThread != 0 ? fDataThread : fDiskThread);
        if (threadIdx != 0) {
            const NuRecord* pRecord = nullptr;
            NuError nerr = NuGetRecord(pFS->GetArchive(), fRecordIdx, &pRecord);
            const NuThread* pThread = nerr == kNuErrNone ? FindThread(pRecord, threadIdx) : nullptr;
            if (pThread == nullptr) {
                LOGI(" NuFX record of '%s' has lost its thread %u", fPathName.c_str(), threadIdx);
                return kDIErrInternal;
            }
            nerr = ReadThread(pFS->GetArchive(), pThread, true, &data);
            if (nerr != kNuErrNone) {
                LOGI(" NuFX unable to extract '%s' %s fork (err=%d)", fPathName.c_str(),
                     rsrcFork ? "resource" : "data", nerr);
                // The damage is remembered on the entry as well as returned.
                SetQuality(kFileDamaged);
                return ExtractErrToDIError(nerr);
            }
        }
    }
    // The commit function is passed only to writers. For them data is still empty, so the old
    // contents are not available through this descriptor.
    fpOpenFile = new A2FDArchive(this, std::move(data), readOnly, rsrcFork, readOnly ? nullptr : DiskFSNuFX::CommitFork);
    if (!readOnly && fPendingCreate)
        fpOpenFile->SetModified();   // the close writes the new record, empty or not
    *ppOpenFile = fpOpenFile;
    return kDIErrNone;
}

// Called by the descriptor from its own Close. Clearing the pointer is what allows the next Open.
void A2FileNuFX::CloseDescr(A2FileDescr* pOpenFile)
{
    assert(pOpenFile == fpOpenFile);
    (void) pOpenFile;
    delete fpOpenFile;
    fpOpenFile = nullptr;
}

void A2FileNuFX::Dump() const
{
    LOGI(" NuFX entry '%s' (record %u, type $%02x/$%04x, data %ld, rsrc %ld)", fPathName.c_str(), fRecordIdx,
         fFileType, fAuxType, (long) fDataLength, (long) fRsrcLength);
}

DIError A2FileNuFX::GetComment(std::string* pComment) const
{
    // Having no comment is not an error: the caller gets an empty string and success.
    pComment->clear();
    if (fCommentThread == 0)
        return kDIErrNone;
    // Like Open, this fetches the record by index on each call, because a flush may have replaced
    // the record since the entry was loaded.
    DiskFSNuFX* pFS = static_cast<DiskFSNuFX*>(fpDiskFS);
    const NuRecord* pRecord = nullptr;
    NuError nerr = NuGetRecord(pFS->GetArchive(), fRecordIdx, &pRecord);
    const NuThread* pThread = nerr == kNuErrNone ? FindThread(pRecord, fCommentThread) : nullptr;
    if (pThread == nullptr)
        return kDIErrInternal;
    std::vector<uint8_t> bytes;
    nerr = ReadThread(pFS->GetArchive(), pThread, true, &bytes);
    if (nerr != kNuErrNone)
        return ExtractErrToDIError(nerr);
    // Comments are padded with zeros to their reserved size.
    const auto end = std::find(bytes.begin(), bytes.end(), 0);
    pComment->assign(bytes.begin(), end);
    return kDIErrNone;
}

/* ---------------------------------------------------------------------------------------------- */
/* The volume */

DiskFSNuFX::DiskFSNuFX() : fpArchive(nullptr), fDamaged(false) {}

// Shuts down in a fixed order: sub-volumes, then the last pending records, then the archive
// handle.
DiskFSNuFX::~DiskFSNuFX()
{
    // Sub-volumes read from our buffers: they go first.
    DeleteSubVolumeList();
    if (fpArchive != nullptr) {
        // New files that were never written still get their (empty) records.
        if (QueuePendingCreates() == kDIErrNone && !fQueued.empty() && NuFlush(fpArchive, nullptr) != kNuErrNone)
            LOGI("WARNING: new files' records could not be written at close");
        // Discards whatever is still queued, for instance after a failed flush, before the handle
        // is closed.
        NuAbort(fpArchive);
        if (NuClose(fpArchive) != kNuErrNone)
            LOGI("WARNING: NuClose failed");
    }
}

// Decides whether this volume type should take the file. It opens the archive read-only for the
// test alone and closes it again. An archive whose single record holds a disk image is turned
// down, so that the disk can be opened directly instead.
DIError DiskFSNuFX::TestArchive(GenericFD* pGFD, di_off_t /*length*/)
{
    const char* path = pGFD != nullptr ? pGFD->GetPathName() : nullptr;
    if (path == nullptr) {
        LOGI(" NuFX file archives are read from host files only");
        return kDIErrNotSupported;
    }
    NuArchive* pArchive = nullptr;
    NuError nerr = NuOpenRO(path, &pArchive);
    if (nerr != kNuErrNone)
        return OpenErrToDIError(nerr);
    NuAttr numRecords = 0;
    DIError dierr = kDIErrNone;
    nerr = NuGetAttr(pArchive, kNuAttrNumRecords, &numRecords);
    if (nerr != kNuErrNone) {
        dierr = OpenErrToDIError(nerr);
    } else if (numRecords == 1) {
        // One record with a disk image is a disk archive, which the NuFX container opens.
        NuRecordIdx recordIdx = 0;
        const NuRecord* pRecord = nullptr;
        // A failure to fetch the record is not reported here: dierr stays clear and the archive
        // passes the test.
        if (NuGetRecordIdxByPosition(pArchive, 0, &recordIdx) == kNuErrNone &&
            NuGetRecord(pArchive, recordIdx, &pRecord) == kNuErrNone) {
            for (uint32_t i = 0; i < NuRecordGetNumThreads(pRecord); i++) {
                if (NuGetThreadID(NuGetThread(pRecord, i)) == kNuThreadIDDiskImage &&
                    NuGetThread(pRecord, i)->actualThreadEOF > 0)
                    dierr = kDIErrFileArchive;
            }
        }
    }
    // Reached on each path after a successful open, so the handle is not leaked. Until here
    // kDIErrFileArchive in dierr serves as a marker for "one disk", and the next lines turn it
    // into the refusal.
    NuClose(pArchive);
    if (dierr == kDIErrFileArchive) {
        LOGI(" NuFX archive holds one disk, not files");
        return kDIErrGeneric;
    }
    return dierr;
}

// Opens the library handle in the mode the image allows. It may end up read-only although writing
// was asked for; it then marks the image itself read-only, which CheckWritable and Open go by.
DIError DiskFSNuFX::OpenArchive()
{
    NuError nerr;
    if (fpImg->GetReadOnly()) {
        nerr = NuOpenRO(fPathName.c_str(), &fpArchive);
    } else {
        // For a writable archive the library needs the name of a temporary file to build a new
        // version in.
        std::unique_ptr<char[]> tmpPath(WrapperNuFX::GenTempPath(fPathName.c_str()));
        fTempTemplate = tmpPath.get();
        nerr = NuOpenRW(fPathName.c_str(), fTempTemplate.c_str(), 0, &fpArchive);
    }
    if (nerr != kNuErrNone) {
        LOGI(" NuFX unable to open archive '%s' (err=%d)", fPathName.c_str(), nerr);
        fpArchive = nullptr;
        return OpenErrToDIError(nerr);
    }
    InstallNuFXMessageHandler(fpArchive);

    // Preset to plain NuFX, so a failed query leaves the archive treated as an ordinary one.
    NuAttr archiveType = kNuArchiveNuFX;
    (void) NuGetAttr(fpArchive, kNuAttrArchiveType, &archiveType);
    if ((archiveType == kNuArchiveNuFXInBNY || archiveType == kNuArchiveNuFXSelfEx) && !fpImg->GetReadOnly()) {
        // The library can't rewrite an archive inside a Binary II wrapper or behind an extractor.
        NuClose(fpArchive);
        // Cleared at once so that the destructor can't close the same handle twice if the
        // reopening fails.
        fpArchive = nullptr;
        nerr = NuOpenRO(fPathName.c_str(), &fpArchive);
        if (nerr != kNuErrNone) {
            fpArchive = nullptr;
            return OpenErrToDIError(nerr);
        }
        // The handler belongs to a handle, so the reopened one needs its own.
        InstallNuFXMessageHandler(fpArchive);
        fpImg->SetReadOnly(true);
        fpImg->AddNote(DiskImg::kNoteInfo, archiveType == kNuArchiveNuFXSelfEx
                                               ? "Self-extracting archives are read-only."
                                               : "Archives inside a Binary II wrapper are read-only.");
    }
    if (!fpImg->GetReadOnly()) {
        // The image's format number counts from no compression, hence the offset: 0 selects
        // kNuCompressNone. If the library refuses the value, the volume stays usable and only a
        // warning is logged.
        const int format = fpImg->GetNuFXCompressType();
        if (NuSetValue(fpArchive, kNuValueDataCompression, (NuValue) (format + kNuCompressNone)) != kNuErrNone)
            LOGI("WARNING: unable to set compression to format %d", format);
    }
    return kDIErrNone;
}

// Must succeed before other calls on the volume. The names come from the host path, because the
// archive has no volume name of its own.
DIError DiskFSNuFX::Initialize(DiskImg* pImg, InitMode initMode)
{
    SetDiskImg(pImg);
    const char* path = pImg->GetHostPathName();
    if (path == nullptr) {
        LOGI(" NuFX file archives are read from host files only");
        return kDIErrNotSupported;
    }
    fPathName = path;
    fVolumeName = VolumeNameFromPath(fPathName);
    fVolumeID = "NuFX " + fVolumeName;
    DIError dierr = OpenArchive();
    if (dierr != kDIErrNone)
        return dierr;
    // In this mode the archive is open but the file list is empty, without even the volume
    // directory.
    if (initMode == kInitModeHeaderOnly)
        return kDIErrNone;
    return LoadRecords();
}

// Reads the records, arranges them as a folder tree, and flattens the tree into the file list.
// Folders are made up from the names' components, since archives need not hold records for them.
// The resulting order, each folder followed directly by its subtree, is what IsInside loops,
// DeleteFile and RecomputePaths depend on.
DIError DiskFSNuFX::LoadRecords()
{
    NuAttr numRecords = 0;
    NuError nerr = NuGetAttr(fpArchive, kNuAttrNumRecords, &numRecords);
    if (nerr != kNuErrNone)
        return OpenErrToDIError(nerr);

    // Entries are owned by smart pointers until the list takes them over, so an early return on a
    // bad record frees everything built so far.
    auto pVolDir = std::make_unique<A2FileNuFX>(this);
    pVolDir->fIsDir = pVolDir->fIsVolumeDir = true;
    // A leading separator keeps the volume's own path apart from every entry's.
    pVolDir->fFileName = fVolumeName;
    pVolDir->fPathName = std::string(1, kFssep) + fVolumeName;
    pVolDir->fFileType = kFolderFileType;
    pVolDir->fRsrcLength = -1;

    // Build the tree first: records of one folder may be scattered through the archive, but the
    // list keeps each folder's subtree together.
    struct Node {
        A2FileNuFX* pFile;
        std::vector<Node*> children;
        std::map<std::string, Node*> folders;
    };
    // Nodes are allocated one by one, so the raw Node pointers in children and folders stay valid
    // while this vector grows.
    std::vector<std::unique_ptr<Node>> nodes;
    std::vector<std::unique_ptr<A2FileNuFX>> files;
    auto newNode = [&nodes](A2FileNuFX* pFile) {
        nodes.push_back(std::make_unique<Node>());
        nodes.back()->pFile = pFile;
        return nodes.back().get();
    };
    Node* pRoot = newNode(pVolDir.get());
    int unsafeNames = 0;

    for (NuAttr pos = 0; pos < numRecords; pos++) {
        NuRecordIdx recordIdx = 0;
        const NuRecord* pRecord = nullptr;
        // Positions run from 0 in archive order, but the library addresses records by index, so
        // one is translated into the other.
        nerr = NuGetRecordIdxByPosition(fpArchive, pos, &recordIdx);
        if (nerr == kNuErrNone)
            nerr = NuGetRecord(fpArchive, recordIdx, &pRecord);
        if (nerr != kNuErrNone) {
            LOGI(" NuFX unable to get record %u (err=%d)", (unsigned) pos, nerr);
            return OpenErrToDIError(nerr);
        }
        auto pFile = std::make_unique<A2FileNuFX>(this);
        pFile->LoadFromRecord(pRecord);

        // A name with a NUL inside reaches us cut at the NUL: count it as changed.
        bool changed = false;
        // The filename thread's length counts the NUL and what follows, while strlen stops before
        // it: a thread of 8 bytes whose string measures 5 was cut.
        for (uint32_t i = 0; i < NuRecordGetNumThreads(pRecord); i++) {
            const NuThread* pThread = NuGetThread(pRecord, i);
            if (NuGetThreadID(pThread) == kNuThreadIDFilename && pRecord->threadFilenameMOR != nullptr &&
                strlen(pRecord->threadFilenameMOR) < pThread->thThreadEOF)
                changed = true;
        }
        // The changed flag may already be true from the check above; the call adds to it, and a
        // record is counted once however many changes its name needed.
        const std::vector<std::string> parts = ArchivePathNames(pFile->fStoredName, pFile->fStoredSep, &changed);
        if (changed)
            unsafeNames++;

        Node* pParent = pRoot;
        // Adds a folder entry below pIn and registers it by name, returning its place in the map.
        // Its path is built from the parent's, which exists already because folders are made from
        // the top down.
        auto makeFolder = [&](Node* pIn, const std::string& name) {
            auto pFolder = std::make_unique<A2FileNuFX>(this);
            pFolder->fIsDir = true;
            pFolder->fFileName = name;
            pFolder->fFileType = kFolderFileType;
            pFolder->fStorageType = kStorageDirectory;
            pFolder->fpParent = pIn->pFile;
            pFolder->SetPathName();
            Node* pNode = newNode(pFolder.get());
            files.push_back(std::move(pFolder));
            pIn->children.push_back(pNode);
            return pIn->folders.emplace(name, pNode).first;
        };
        // Walks all components but the last. For "A:B:C" it finds or makes A, then B inside A, and
        // leaves pParent at B for the file C.
        for (size_t i = 0; i + 1 < parts.size(); i++) {
            auto it = pParent->folders.find(parts[i]);
            if (it == pParent->folders.end())
                it = makeFolder(pParent, parts[i]);
            pParent = it->second;
        }
        if (pFile->fIsDir) {
            // A folder's own record: it becomes that folder's entry, wherever the folder was met.
            auto it = pParent->folders.find(parts.back());
            if (it == pParent->folders.end())
                it = makeFolder(pParent, parts.back());
            A2FileNuFX* pFolder = it->second->pFile;
            // The first record naming a folder fills in that folder's entry, and the temporary
            // pFile is dropped. A second record for the same folder falls through and is listed as
            // an entry of its own, so no record disappears.
            if (!pFolder->IsRecord()) {
                pFolder->LoadFromRecord(pRecord);
                continue;
            }
        }
        pFile->fFileName = parts.back();
        pFile->fpParent = pParent->pFile;
        pFile->SetPathName();
        // Files are not entered in the folders map, so two records with the same name both get an
        // entry.
        pParent->children.push_back(newNode(pFile.get()));
        files.push_back(std::move(pFile));
    }

    // Depth first, in archive order within each folder.
    std::vector<Node*> stack = { pRoot };
    // An explicit stack instead of recursion, so deeply nested names can't exhaust the call stack.
    // The root comes off first, which makes the volume directory the first entry in the list.
    while (!stack.empty()) {
        Node* pNode = stack.back();
        stack.pop_back();
        AddFileToList(pNode->pFile);
        // Pushed in reverse because the stack returns the last one first: children 1, 2, 3 go on
        // as 3, 2, 1 and come off in archive order.
        for (auto it = pNode->children.rbegin(); it != pNode->children.rend(); ++it)
            stack.push_back(*it);
    }
    (void) pVolDir.release();
    // The list now holds these pointers, so the smart pointers must let go or the entries would be
    // deleted on return.
    for (auto& pFile : files)
        (void) pFile.release();

    if (unsafeNames > 0) {
        fpImg->AddNote(DiskImg::kNoteWarning,
                       "%d record name(s) held separators or '.'/'..' components and are shown changed.",
                       unsafeNames);
    }

    // Done after the list is complete, since it walks the list and opens entries by their loaded
    // threads. A disk that can't be opened leaves the archive itself usable.
    if (GetSubVolumeScanMode() != kSubVolScanOff) {
        for (A2File* pFile = GetNextFile(nullptr); pFile != nullptr; pFile = GetNextFile(pFile)) {
            A2FileNuFX* pNuFile = static_cast<A2FileNuFX*>(pFile);
            if (pNuFile->fDiskThread != 0 && pNuFile->fDataLength > 0)
                AddDiskSubVolume(pNuFile);
        }
    }
    return kDIErrNone;
}

// Expands a disk-image record into memory and opens the volume on it as a read-only sub-volume.
// Each failure returns early, and the archive's own listing is unaffected.
void DiskFSNuFX::AddDiskSubVolume(A2FileNuFX* pFile)
{
    A2FileDescr* pDescr = nullptr;
    DIError dierr = pFile->Open(&pDescr, true, false);
    if (dierr != kDIErrNone) {
        fpImg->AddNote(DiskImg::kNoteWarning, "The disk image in record '%s' is unreadable: %s.",
                       pFile->GetPathName(), DIStrError(dierr));
        return;
    }
    // The new image reads from this buffer without a copy being made here, so the vector is held
    // on the heap and later kept in fSubVolumeData for as long as the sub-volume exists.
    auto pData = std::make_unique<std::vector<uint8_t>>((size_t) pFile->fDataLength);
    // No count is passed, so a thread shorter than its recorded length is an error, not a partly
    // filled disk.
    dierr = pDescr->Read(pData->data(), pData->size());
    pDescr->Close();
    if (dierr != kDIErrNone)
        return;

    // The declaration order matters: on an early return the volume is destroyed first, then its
    // image, then the bytes beneath both.
    auto pNewImg = std::make_unique<DiskImg>();
    dierr = pNewImg->OpenImageFromBufferRO(pData->data(), (long) pData->size());
    if (dierr == kDIErrNone)
        dierr = pNewImg->AnalyzeImage();
    if (dierr != kDIErrNone) {
        LOGI(" NuFX disk image in '%s' doesn't open (err=%d)", pFile->GetPathName(), dierr);
        fpImg->AddNote(DiskImg::kNoteInfo, "The disk image in record '%s' is not a disk this tool reads.",
                       pFile->GetPathName());
        return;
    }
    std::unique_ptr<DiskFS> pNewFS(pNewImg->OpenAppropriateDiskFS(true));
    if (pNewFS == nullptr)
        return;
    // Passed on before Initialize, which may itself look for volumes inside this one.
    pNewFS->SetSubVolumeScanMode(GetSubVolumeScanMode());
    dierr = pNewFS->Initialize(pNewImg.get(), kInitModeFull);
    if (dierr != kDIErrNone) {
        LOGI(" NuFX disk image in '%s' doesn't initialise (err=%d)", pFile->GetPathName(), dierr);
        return;
    }
    // Plain pointers for DeleteFile, which has to find the sub-volume and its bytes when the
    // record goes. Ownership moves to the sub-volume list and to fSubVolumeData.
    pFile->fpSubVolume = pNewFS.get();
    pFile->fpSubVolumeData = pData.get();
    fSubVolumeData.push_back(std::move(pData));
    AddSubVolumeToList(pNewImg.release(), pNewFS.release());
}

// Describes the archive for display. It adds nothing when the archive is not open or its master
// header can't be read.
void DiskFSNuFX::GetFields(std::vector<std::pair<std::string, std::string>>* pFields) const
{
    const NuMasterHeader* pHeader = nullptr;
    if (fpArchive == nullptr || NuGetMasterHeader(fpArchive, &pHeader) != kNuErrNone || pHeader == nullptr)
        return;
    auto date = [](const NuDateTime& when) -> std::string {
        // A zero time stands for a missing or impossible date and is shown as "none", not as 1970.
        const time_t t = DateTimeToUNIXTime(when);
        if (t == 0)
            return "none";
        struct tm tmLocal;
        localtime_r(&t, &tmLocal);
        char buf[32];
        strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tmLocal);
        return buf;
    };
    NuAttr archiveType = kNuArchiveNuFX;
    (void) NuGetAttr(fpArchive, kNuAttrArchiveType, &archiveType);
    const char* kind = archiveType == kNuArchiveNuFXInBNY    ? "NuFX inside Binary II"
                       : archiveType == kNuArchiveNuFXSelfEx ? "NuFX, self-extracting"
                                                             : "NuFX";
    int records = 0, comments = 0;
    // Counted from the entries instead of taken from the header, so folders made up from path
    // components are left out.
    for (A2File* pFile = GetNextFile(nullptr); pFile != nullptr; pFile = GetNextFile(pFile)) {
        const A2FileNuFX* pNuFile = static_cast<const A2FileNuFX*>(pFile);
        if (pNuFile->IsRecord()) {
            records++;
            comments += pNuFile->HasComment() ? 1 : 0;
        }
    }
    pFields->emplace_back("Archive", kind);
    pFields->emplace_back("Master version", std::to_string(pHeader->mhMasterVersion));
    pFields->emplace_back("Records", std::to_string(records));
    pFields->emplace_back("Created", date(pHeader->mhArchiveCreateWhen));
    pFields->emplace_back("Modified", date(pHeader->mhArchiveModWhen));
    pFields->emplace_back("Records with a comment", std::to_string(comments));
}

DIError DiskFSNuFX::GetFreeSpaceCount(long* pTotalUnits, long* pFreeUnits, int* pUnitSize) const
{
    // An archive grows into the host disk it sits on: that disk's space is the archive's.
    std::string folder = fPathName;
    const size_t slash = folder.rfind('/');
    // The slash is kept so that an archive directly under the root gives "/" and not an empty
    // string. A path without a slash means the current directory.
    folder = slash == std::string::npos ? std::string(".") : folder.substr(0, slash + 1);
    struct statvfs sv;
    if (statvfs(folder.c_str(), &sv) != 0) {
        LOGI(" NuFX can't learn the free space of '%s': %s", folder.c_str(), strerror(errno));
        return kDIErrNotSupported;
    }
    // Sizes are given in 512-byte units: 1,000 host blocks of 4,096 bytes are 8,000 units. The
    // product is formed in 64 bits and capped at LONG_MAX, as long may have 32 bits. Free space
    // uses f_bavail, which leaves out blocks reserved for privileged users.
    constexpr uint64_t kUnit = 512;
    const uint64_t maxUnits = (uint64_t) LONG_MAX;
    *pTotalUnits = (long) std::min<uint64_t>((uint64_t) sv.f_blocks * sv.f_frsize / kUnit, maxUnits);
    *pFreeUnits = (long) std::min<uint64_t>((uint64_t) sv.f_bavail * sv.f_frsize / kUnit, maxUnits);
    *pUnitSize = (int) kUnit;
    return kDIErrNone;
}

// Accepts a single component, not a path. Both separators are refused: kFssep would split the
// name, and '/' is how a kFssep inside a stored name is shown, so it would not come back as typed.
bool DiskFSNuFX::IsValidFileName(const char* name)
{
    if (name == nullptr)
        return false;
    const size_t len = strlen(name);
    if (len == 0 || len > (size_t) kMaxNameLen)
        return false;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return false;
    return strchr(name, kFssep) == nullptr && strchr(name, '/') == nullptr;
}

/* ---------------------------------------------------------------------------------------------- */
/* Changes */

namespace {

// Maps errors from queueing and flushing changes. ExtractErrToDIError handles the ones that come
// from reading old threads.
DIError AddErrToDIError(NuError nerr)
{
    switch (nerr) {
    case kNuErrInvalidFilename:
    case kNuErrLeadingFssep:
        return kDIErrInvalidFileName;
    case kNuErrArchiveRO:
        return kDIErrAccessDenied;
    case kNuErrFileWrite:
        return kDIErrWriteFailed;
    case kNuErrMalloc:
        return kDIErrMalloc;
    default:
        return kDIErrGeneric;
    }
}

/* The path a record stores for this volume path: its components joined by the record's own
   separator ('/' inside a component was our stand-in for ':'). */
std::string StoredNameFor(const std::string& path, char sep)
{
    // With '/' as the record's separator, the volume path "DIR:A/B" is stored as "DIR/A:B", which
    // undoes what ArchivePathNames did. When the separator is kFssep itself the '/' must stay, or
    // the component would split in two on the next load.
    std::vector<std::string> parts = SplitStoredName(path, DiskFSNuFX::kFssep);
    std::string stored;
    for (std::string& part : parts) {
        if (sep != DiskFSNuFX::kFssep)
            std::replace(part.begin(), part.end(), '/', DiskFSNuFX::kFssep);
        if (!stored.empty())
            stored += sep;
        stored += part;
    }
    return stored;
}

// Follows the parent links upwards, so it holds at any depth. An entry is not inside itself.
bool IsInside(const A2File* pFile, const A2File* pFolder)
{
    for (const A2File* p = pFile->GetParent(); p != nullptr; p = p->GetParent()) {
        if (p == pFolder)
            return true;
    }
    return false;
}

}  // namespace

// The common gate for changes, called before anything is queued or any entry is altered.
DIError DiskFSNuFX::CheckWritable() const
{
    if (fpImg == nullptr || fpImg->GetReadOnly())
        return kDIErrAccessDenied;
    if (fpArchive == nullptr)
        return kDIErrNotReady;
    if (fDamaged)
        return kDIErrDamagedFilesystem;
    return kDIErrNone;
}

// Looks up a full volume path without regard to case. If several entries match, the one earliest
// in the list is returned; the volume directory is left out because its path is not a file's path.
A2FileNuFX* DiskFSNuFX::FindEntry(const std::string& path) const
{
    for (A2File* pFile = GetNextFile(nullptr); pFile != nullptr; pFile = GetNextFile(pFile)) {
        if (!pFile->IsVolumeDirectory() && strcasecmp(pFile->GetPathName(), path.c_str()) == 0)
            return static_cast<A2FileNuFX*>(pFile);
    }
    return nullptr;
}

// Finds or creates the folders along a path and returns the innermost; an empty list gives the
// volume directory. For "A", "B" it looks up "A" and then "A:B". It relies on the volume directory
// being first in the list.
DIError DiskFSNuFX::MakeFolders(const std::vector<std::string>& parts, A2FileNuFX** ppParent)
{
    A2FileNuFX* pParent = static_cast<A2FileNuFX*>(GetNextFile(nullptr));
    std::string path;
    for (const std::string& part : parts) {
        path += (path.empty() ? "" : std::string(1, kFssep)) + part;
        A2FileNuFX* pEntry = FindEntry(path);
        if (pEntry != nullptr && !pEntry->IsDirectory()) {
            LOGI(" NuFX '%s' is a file, not a folder", path.c_str());
            return kDIErrInvalidCreateReq;
        }
        if (pEntry == nullptr) {
            // Folders exist only as parts of the records' paths: nothing is written for one.
            pEntry = new A2FileNuFX(this);
            pEntry->fIsDir = true;
            pEntry->fFileName = part;
            pEntry->fFileType = kFolderFileType;
            // LoadFromRecord works out fIsDir again from this type, so a folder that is later
            // given its own record stays a folder.
            pEntry->fStorageType = kStorageDirectory;
            pEntry->fpParent = pParent;
            pEntry->fCreateWhen = pEntry->fModWhen = time(nullptr);
            pEntry->SetPathName();
            // Placed behind the parent's existing subtree, so the folder's entries stay contiguous
            // in the list.
            InsertFileInList(pEntry, SkipSubdir(pParent));
        }
        pParent = pEntry;
    }
    *ppParent = pParent;
    return kDIErrNone;
}

// Queues a complete replacement record for an entry: a new record with the entry's current fields,
// the old threads copied over, then the deletion of the old record. pNewFork replaces one fork, or
// is null when only the name or attributes change. Nothing is written until FlushChanges; after an
// error the caller must call DropChanges, because part of the work may already be queued.
DIError DiskFSNuFX::QueueRewrite(A2FileNuFX* pFile, const std::vector<uint8_t>* pNewFork, bool rsrcFork)
{
    const NuRecord* pOld = nullptr;
    // Index 0 marks an entry that has no record yet. pOld then stays null and the record is built
    // from the entry alone.
    if (pFile->fRecordIdx != 0) {
        NuError nerr = NuGetRecord(fpArchive, pFile->fRecordIdx, &pOld);
        if (nerr != kNuErrNone) {
            LOGI(" NuFX record %u of '%s' is gone (err=%d)", pFile->fRecordIdx, pFile->GetPathName(), nerr);
            return kDIErrInternal;
        }
    }

    const time_t now = time(nullptr);
    NuFileDetails details = {};
    details.fileSysID = (NuFileSysID) pFile->fFileSysID;
    // An existing record keeps its whole info word; a new one needs just its separator.
    details.fileSysInfo = (uint16_t) (pOld != nullptr ? pOld->recFileSysInfo : (uint8_t) pFile->fStoredSep);
    details.storageNameMOR = pFile->fStoredName.c_str();
    details.access = pFile->fAccess;
    details.fileType = pFile->fFileType;
    details.extraType = pFile->fAuxType;
    details.storageType = pFile->fStorageType;
    // Dates the entry still has are kept exactly as stored.
    if (pOld != nullptr && DateTimeToUNIXTime(pOld->recCreateWhen) == pFile->fCreateWhen)
        details.createWhen = pOld->recCreateWhen;
    else
        UNIXTimeToDateTime(pFile->fCreateWhen != 0 ? &pFile->fCreateWhen : &now, &details.createWhen);
    // Converting to a host time and back could alter a date, and an impossible date reads as 0.
    // Comparing the converted value shows whether the entry's date was changed; if not, the
    // original fields are copied.
    if (pOld != nullptr && DateTimeToUNIXTime(pOld->recModWhen) == pFile->fModWhen)
        details.modWhen = pOld->recModWhen;
    else
        UNIXTimeToDateTime(pFile->fModWhen != 0 ? &pFile->fModWhen : &now, &details.modWhen);
    // The archiving date is the time of this rewrite, whatever happens to the other two.
    UNIXTimeToDateTime(&now, &details.archiveWhen);

    NuRecordIdx newIdx = 0;
    NuError nerr = NuAddRecord(fpArchive, &details, &newIdx);
    if (nerr != kNuErrNone) {
        LOGI(" NuFX AddRecord '%s' failed (nerr=%d)", pFile->fStoredName.c_str(), nerr);
        return AddErrToDIError(nerr);
    }

    auto addThread = [this, newIdx](NuThreadID threadID, NuThreadFormat format, uint32_t otherLen,
                                    std::vector<uint8_t> bytes) -> NuError {
        // The library reads the source's memory later, during the flush, so the bytes are parked
        // in fQueuedBuffers until FlushChanges or DropChanges clears it. Each vector is allocated
        // separately, so its address holds when more are added.
        fQueuedBuffers.push_back(std::make_unique<std::vector<uint8_t>>(std::move(bytes)));
        const std::vector<uint8_t>& buf = *fQueuedBuffers.back();
        NuDataSource* pSource = nullptr;
        NuError err = NuCreateDataSourceForBuffer(format, otherLen, buf.empty() ? nullptr : buf.data(), 0,
                                                  (long) buf.size(), nullptr, &pSource);
        if (err != kNuErrNone)
            return err;
        // After success the source belongs to the library; it is freed here only when the library
        // did not accept it.
        err = NuAddThread(fpArchive, newIdx, threadID, pSource, nullptr);
        if (err != kNuErrNone)
            NuFreeDataSource(pSource);
        return err;
    };

    bool haveData = false;
    bool haveRsrc = false;
    // The loop is skipped for a new record and stops at the first thread that fails, leaving nerr
    // for the common handling below.
    for (uint32_t i = 0; pOld != nullptr && i < NuRecordGetNumThreads(pOld) && nerr == kNuErrNone; i++) {
        const NuThread* pThread = NuGetThread(pOld, i);
        const NuThreadID threadID = NuGetThreadID(pThread);
        const bool isData = threadID == kNuThreadIDDataFork;
        const bool isRsrc = threadID == kNuThreadIDRsrcFork;
        haveData = haveData || isData;
        haveRsrc = haveRsrc || isRsrc;
        // The new contents take the place of the old fork, which is not even read, so a fork with
        // damaged data can still be overwritten.
        if (pNewFork != nullptr && ((isData && !rsrcFork) || (isRsrc && rsrcFork))) {
            nerr = addThread(threadID, kNuThreadFormatUncompressed, 0, *pNewFork);
            continue;
        }
        std::vector<uint8_t> bytes;
        if (threadID == kNuThreadIDComment || threadID == kNuThreadIDOldComment) {
            // A comment keeps the room reserved for it; an old-style comment becomes a comment.
            nerr = ReadThread(fpArchive, pThread, true, &bytes);
            // The reserved size may exceed the text, and keeping it leaves the same room for a
            // longer comment.
            const uint32_t room = std::max<uint32_t>(pThread->thCompThreadEOF, (uint32_t) bytes.size());
            if (nerr == kNuErrNone)
                nerr = addThread(kNuThreadIDComment, kNuThreadFormatUncompressed, room, std::move(bytes));
        } else if (isData || isRsrc || threadID == kNuThreadIDDiskImage) {
            // Copied as stored; the library checks it and works out its CRC.
            const NuThreadFormat format = (NuThreadFormat) pThread->thThreadFormat;
            // A compressed thread is copied without expanding it, and the library must then be
            // told its expanded length. A fork of 10,000 bytes stored in 4,000 passes a 4,000-byte
            // buffer with 10,000 as the other length. An uncompressed one needs no second length.
            const bool raw = format != kNuThreadFormatUncompressed;
            nerr = ReadThread(fpArchive, pThread, !raw, &bytes);
            if (nerr == kNuErrNone)
                nerr = addThread(threadID, raw ? format : kNuThreadFormatUncompressed,
                                 raw ? pThread->actualThreadEOF : 0, std::move(bytes));
        } else if (threadID != kNuThreadIDFilename) {
            // Filename threads are passed over without a message, since the new record gets its
            // name from the details above.
            LOGI(" NuFX dropping thread 0x%08x of '%s' (not kept by a rewrite)", threadID,
                 pFile->fStoredName.c_str());
        }
    }
    // The fork being written had no thread to replace, as with a new file or a record without a
    // data fork, so it is added here.
    if (nerr == kNuErrNone && pNewFork != nullptr && !rsrcFork && !haveData) {
        nerr = addThread(kNuThreadIDDataFork, kNuThreadFormatUncompressed, 0, *pNewFork);
        haveData = true;
    }
    if (nerr == kNuErrNone && pNewFork != nullptr && rsrcFork && !haveRsrc) {
        nerr = addThread(kNuThreadIDRsrcFork, kNuThreadFormatUncompressed, 0, *pNewFork);
        haveRsrc = true;
    }
    // A new file's record has both of its forks from the start, empty until written.
    if (nerr == kNuErrNone && pOld == nullptr && !pFile->fIsDir && !haveData)
        nerr = addThread(kNuThreadIDDataFork, kNuThreadFormatUncompressed, 0, {});
    // The flags set above prevent a second thread for the fork that was just written.
    if (nerr == kNuErrNone && pOld == nullptr && !pFile->fIsDir && pFile->fWantRsrc && !haveRsrc)
        nerr = addThread(kNuThreadIDRsrcFork, kNuThreadFormatUncompressed, 0, {});
    // Queued last, when the new record is complete and nothing more has to be read from the old
    // one.
    if (nerr == kNuErrNone && pOld != nullptr)
        nerr = NuDeleteRecord(fpArchive, pFile->fRecordIdx);
    if (nerr != kNuErrNone) {
        LOGI(" NuFX unable to queue the new record for '%s' (nerr=%d)", pFile->fStoredName.c_str(), nerr);
        // These errors come from reading the old threads for the copy, so they are reported as
        // damaged data and not as a failure to add.
        return nerr == kNuErrBadDataCRC || nerr == kNuErrBadThreadCRC || nerr == kNuErrBadData
                   ? ExtractErrToDIError(nerr)
                   : AddErrToDIError(nerr);
    }
    // Pairs the entry with its new record index, so FlushChanges can reload it once the record
    // exists on disk.
    fQueued.emplace_back(pFile, newIdx);
    return kDIErrNone;
}

// Queues a record for each created file that has none yet, so that it is written along with the
// change in progress. It stops at the first failure and leaves the clean-up to its caller.
DIError DiskFSNuFX::QueuePendingCreates()
{
    for (A2File* p = GetNextFile(nullptr); p != nullptr; p = GetNextFile(p)) {
        A2FileNuFX* pFile = static_cast<A2FileNuFX*>(p);
        // An entry queued already, such as a new file whose first fork is being committed, is
        // skipped; otherwise it would get a second, empty record.
        if (!pFile->fPendingCreate ||
            std::any_of(fQueued.begin(), fQueued.end(), [pFile](const auto& q) { return q.first == pFile; }))
            continue;
        // Renamed or moved since it was made: the name is taken from where it is now.
        pFile->fStoredName = StoredNameFor(pFile->fPathName, pFile->fStoredSep);
        DIError dierr = QueueRewrite(pFile, nullptr, false);
        if (dierr != kDIErrNone)
            return dierr;
    }
    return kDIErrNone;
}

// Writes the queued changes in one rewrite of the archive and brings the entries up to date. On
// failure everything queued is dropped and pending entries remain pending, so a later change tries
// them again. The text in what is used for the log.
DIError DiskFSNuFX::FlushChanges(const char* what)
{
    DIError dierr = QueuePendingCreates();
    if (dierr != kDIErrNone)
        return DropChanges(dierr);
    uint32_t status = 0;
    NuError nerr = NuFlush(fpArchive, &status);
    if (nerr != kNuErrNone) {
        LOGI(" NuFX flush after %s failed (nerr=%d, status=%u)", what, nerr, status);
        return DropChanges(AddErrToDIError(nerr));
    }
    // The rewritten entries still hold the old record's indexes and lengths, so they are reloaded
    // from the records just written. Names and paths are not touched by this.
    for (const auto& [pFile, newIdx] : fQueued) {
        const NuRecord* pRecord = nullptr;
        if (NuGetRecord(fpArchive, newIdx, &pRecord) == kNuErrNone)
            pFile->LoadFromRecord(pRecord);
        pFile->fPendingCreate = false;
    }
    fQueued.clear();
    // Possible only now: until the flush finished, the library was still reading from these
    // buffers.
    fQueuedBuffers.clear();
    return kDIErrNone;
}

// Undoes the queue after a failure. The library gives up its changes before the buffers they refer
// to are freed. The reason is handed back so that callers can return it in the same statement;
// entry fields must be restored by the caller.
DIError DiskFSNuFX::DropChanges(DIError why)
{
    NuAbort(fpArchive);
    fQueued.clear();
    fQueuedBuffers.clear();
    return why;
}

// Refreshes the paths of an entry and its subtree after a rename. Parents come before children in
// the list, so each path is built on one already corrected, and the walk may stop at the first
// entry outside.
void DiskFSNuFX::RecomputePaths(A2FileNuFX* pTop)
{
    pTop->SetPathName();
    for (A2File* pFile = GetNextFile(pTop); pFile != nullptr && IsInside(pFile, pTop); pFile = GetNextFile(pFile))
        static_cast<A2FileNuFX*>(pFile)->SetPathName();
}

// Checks the path, makes the folders it names and adds the entry. A folder is written at once,
// whereas a file is only marked pending, so its first fork and its record go to disk together.
DIError DiskFSNuFX::CreateFile(const CreateParms* pParms, A2File** ppNewFile)
{
    DIError dierr = CheckWritable();
    if (dierr != kDIErrNone)
        return dierr;
    if (pParms == nullptr || pParms->pathName == nullptr || ppNewFile == nullptr)
        return kDIErrInvalidArg;
    // The caller's path uses its own separator, so it is split with that one; from here on the
    // components are joined with kFssep.
    std::vector<std::string> parts = SplitStoredName(pParms->pathName, pParms->fssep);
    if (parts.empty())
        return kDIErrInvalidArg;
    // All components are checked before the first folder is made, so a bad name leaves the list
    // unchanged.
    for (const std::string& part : parts) {
        if (!IsValidFileName(part.c_str())) {
            LOGI(" NuFX name '%s' in '%s' can't be stored", part.c_str(), pParms->pathName);
            return kDIErrInvalidFileName;
        }
    }
    const bool createDir = pParms->storageType == kStorageDirectory;
    std::string name = parts.back();
    parts.pop_back();
    A2FileNuFX* pParent = nullptr;
    dierr = MakeFolders(parts, &pParent);
    if (dierr != kDIErrNone)
        return dierr;
    const std::string base = pParent->IsVolumeDirectory() ? std::string() : std::string(pParent->GetPathName()) + kFssep;

    A2FileNuFX* pExisting = FindEntry(base + name);
    // Folders are not given a numbered name: one that exists is reported as such, with a different
    // error when a file is in the way.
    if (pExisting != nullptr && createDir) {
        if (!pExisting->IsDirectory())
            return kDIErrFileExists;
        return kDIErrDirectoryExists;
    }
    if (pExisting != nullptr) {
        if (GetParameter(kParmCreateUnique) == 0) {
            LOGI(" NuFX create: '%s' already exists", (base + name).c_str());
            return kDIErrFileExists;
        }
        // The number goes in front of the extension: "NOTE.TXT" becomes "NOTE1.TXT", while ".TXT",
        // which has no stem before its dot, becomes ".TXT1".
        const size_t dot = name.rfind('.');
        const std::string stem = dot != std::string::npos && dot > 0 ? name.substr(0, dot) : name;
        const std::string ext = stem.size() < name.size() ? name.substr(stem.size()) : std::string();
        bool found = false;
        for (int n = 1; n <= 999 && !found; n++) {
            const std::string candidate = stem + std::to_string(n) + ext;
            // Candidates over the length limit are passed over, not shortened. After 999 the call
            // gives up and reports that the file exists.
            if (candidate.size() <= (size_t) kMaxNameLen && FindEntry(base + candidate) == nullptr) {
                name = candidate;
                found = true;
            }
        }
        if (!found)
            return kDIErrFileExists;
    }
    if (createDir) {
        // Written as a record of its own, so that an empty folder stays in the archive.
        parts.push_back(name);
        A2FileNuFX* pFolder = nullptr;
        // The parent folders exist by now, so this call adds just the last component.
        dierr = MakeFolders(parts, &pFolder);
        if (dierr != kDIErrNone)
            return dierr;
        return WriteNewRecord(pFolder, pParms, "mkdir", ppNewFile);
    }

    A2FileNuFX* pFile = new A2FileNuFX(this);
    pFile->fFileName = name;
    pFile->fpParent = pParent;
    pFile->SetPathName();
    pFile->fFileType = pParms->fileType;
    pFile->fAuxType = pParms->auxType;
    // Only the extended storage type asks for a resource fork; other types end up stored as a
    // plain file. The length of 0 makes the empty fork openable before the record is written.
    pFile->fWantRsrc = pParms->storageType == kProDOSStorageExtended;
    pFile->fStorageType = pFile->fWantRsrc ? kProDOSStorageExtended : kProDOSStorageSeedling;
    pFile->fRsrcLength = pFile->fWantRsrc ? 0 : -1;
    InsertFileInList(pFile, SkipSubdir(pParent));
    // The record is written when its first fork is (one rewrite of the archive per new file), or
    // with the next change to the archive, or when the archive closes.
    SetNewRecordFields(pFile, pParms);
    // From here on the close of a written fork, the next flush or the destructor sees to the
    // record.
    pFile->fPendingCreate = true;
    *ppNewFile = pFile;
    return kDIErrNone;
}

/* Gives a new entry (already in the list) the fields every new record has and writes its record;
   on failure the entry leaves the list. */
void DiskFSNuFX::SetNewRecordFields(A2FileNuFX* pEntry, const CreateParms* pParms)
{
    pEntry->fStoredSep = kNewFileSysInfo & 0xff;
    // Needs both the separator set above and the entry's finished path. QueuePendingCreates and
    // CommitFork compute it again in case the entry moved before being written.
    pEntry->fStoredName = StoredNameFor(pEntry->fPathName, pEntry->fStoredSep);
    pEntry->fFileSysID = kNuFileSysProDOS;
    pEntry->fAccess = pParms->access;
    pEntry->fCreateWhen = pParms->createWhen;
    pEntry->fModWhen = pParms->modWhen;
}

// Used for folders, whose record carries a name and no threads. The entry must already be in the
// list. Other files still pending are written by the same flush.
DIError DiskFSNuFX::WriteNewRecord(A2FileNuFX* pEntry, const CreateParms* pParms, const char* what,
                                   A2File** ppNewFile)
{
    SetNewRecordFields(pEntry, pParms);
    DIError dierr = QueueRewrite(pEntry, nullptr, false);
    dierr = dierr == kDIErrNone ? FlushChanges(what) : DropChanges(dierr);
    if (dierr != kDIErrNone) {
        // The entry is removed and must not be used again; ppNewFile is left unset, so the caller
        // has nothing to hold on to.
        DeleteFileFromList(pEntry);
        return dierr;
    }
    *ppNewFile = pEntry;
    return kDIErrNone;
}

// The commit function Open gives to writing descriptors, called from their Close with the complete
// new fork. The volume is reached through the descriptor's file. Writability is checked again,
// because the state may have changed since the fork was opened.
DIError DiskFSNuFX::CommitFork(A2FDArchive* pDescr, const std::vector<uint8_t>& data)
{
    A2FileNuFX* pFile = static_cast<A2FileNuFX*>(pDescr->GetFile());
    DiskFSNuFX* pFS = static_cast<DiskFSNuFX*>(pFile->GetDiskFS());
    DIError dierr = pFS->CheckWritable();
    if (dierr != kDIErrNone)
        return dierr;
    if (pFile->fPendingCreate)
        pFile->fStoredName = StoredNameFor(pFile->fPathName, pFile->fStoredSep);
    // QueueRewrite copies the data into its own buffer, so the descriptor can be deleted as soon
    // as this returns.
    dierr = pFS->QueueRewrite(pFile, &data, pDescr->IsRsrcFork());
    return dierr == kDIErrNone ? pFS->FlushChanges("a write") : pFS->DropChanges(dierr);
}

// Removes the record from the archive first and the entry from the list last, so a failed flush
// leaves the entry listed.
DIError DiskFSNuFX::DeleteFile(A2File* pGenericFile)
{
    if (pGenericFile == nullptr)
        return kDIErrInvalidArg;
    DIError dierr = CheckWritable();
    if (dierr != kDIErrNone)
        return dierr;
    A2FileNuFX* pFile = static_cast<A2FileNuFX*>(pGenericFile);
    if (pFile->IsFileOpen())
        return kDIErrFileOpen;
    // Deleting the volume directory does nothing and reports success.
    if (pFile->IsVolumeDirectory())
        return kDIErrNone;
    if (pFile->IsDirectory()) {
        // A folder's first child follows it directly in the list, so looking at one entry is
        // enough to tell whether the folder is empty.
        A2File* pNext = GetNextFile(pFile);
        if (pNext != nullptr && pNext->GetParent() == pFile) {
            LOGI(" NuFX refusing to delete non-empty folder '%s'", pFile->GetPathName());
            return kDIErrAccessDenied;
        }
    }
    // A file that is still pending, or a folder known just from other records' paths, has nothing
    // to delete on disk and merely leaves the list.
    if (pFile->fRecordIdx != 0) {
        NuError nerr = NuDeleteRecord(fpArchive, pFile->fRecordIdx);
        if (nerr != kNuErrNone) {
            LOGI(" NuFX unable to delete record of '%s' (nerr=%d)", pFile->GetPathName(), nerr);
            return kDIErrGeneric;
        }
        dierr = FlushChanges("delete");
        if (dierr != kDIErrNone)
            return dierr;
    }
    if (pFile->fpSubVolume != nullptr) {
        // The disk goes with its record; its bytes only after the volume reading them.
        DeleteSubVolume(pFile->fpSubVolume);
        pFile->fpSubVolume = nullptr;
        const std::vector<uint8_t>* pBytes = pFile->fpSubVolumeData;
        pFile->fpSubVolumeData = nullptr;
        // The buffer is found by address, as fSubVolumeData holds the bytes of the other
        // sub-volumes too.
        fSubVolumeData.erase(std::remove_if(fSubVolumeData.begin(), fSubVolumeData.end(),
                                            [pBytes](const std::unique_ptr<std::vector<uint8_t>>& p) {
                                                return p.get() == pBytes;
                                            }),
                             fSubVolumeData.end());
    }
    DeleteFileFromList(pFile);
    return kDIErrNone;
}

// Changes the last component of an entry's path. Records store full paths, so renaming a folder
// means rewriting each record below it; they are queued together and flushed once, so the archive
// gets all the new names or none.
DIError DiskFSNuFX::RenameFile(A2File* pGenericFile, const char* newName)
{
    if (pGenericFile == nullptr || newName == nullptr)
        return kDIErrInvalidArg;
    DIError dierr = CheckWritable();
    if (dierr != kDIErrNone)
        return dierr;
    A2FileNuFX* pFile = static_cast<A2FileNuFX*>(pGenericFile);
    if (pFile->IsVolumeDirectory()) {
        LOGI(" NuFX the archive's name is its file's name");
        return kDIErrNotSupported;
    }
    if (!IsValidFileName(newName)) {
        LOGI(" NuFX name '%s' can't be stored", newName);
        return kDIErrInvalidFileName;
    }
    const A2File* pParent = pFile->GetParent();
    const std::string newPath = pParent == nullptr || pParent->IsVolumeDirectory()
                                    ? std::string(newName)
                                    : std::string(pParent->GetPathName()) + kFssep + newName;
    A2FileNuFX* pExisting = FindEntry(newPath);
    // Finding the entry itself is allowed: the lookup ignores case, so changing "Notes" to "NOTES"
    // matches the file being renamed.
    if (pExisting != nullptr && pExisting != pFile)
        return kDIErrFileExists;

    // The records to rewrite: the entry itself, or every record below a folder.
    std::vector<A2FileNuFX*> affected;
    if (pFile->IsRecord())
        affected.push_back(pFile);
    // The subtree follows the folder directly in the list. Entries without a record are passed
    // over, since they have no stored name to rewrite.
    for (A2File* p = GetNextFile(pFile); p != nullptr && IsInside(p, pFile); p = GetNextFile(p)) {
        if (static_cast<A2FileNuFX*>(p)->IsRecord())
            affected.push_back(static_cast<A2FileNuFX*>(p));
    }
    const std::string oldName = pFile->fFileName;
    std::vector<std::string> oldStored;
    for (A2FileNuFX* p : affected)
        oldStored.push_back(p->fStoredName);

    // The paths must change before the loop, because each stored name is derived from its entry's
    // path.
    pFile->fFileName = newName;
    RecomputePaths(pFile);
    for (A2FileNuFX* p : affected) {
        p->fStoredName = StoredNameFor(p->fPathName, p->fStoredSep);
        dierr = QueueRewrite(p, nullptr, false);
        if (dierr != kDIErrNone)
            break;
    }
    // With no records affected there is nothing to flush: the change lives in the list, and
    // pending files take their stored name from it when they are written.
    if (!affected.empty())
        dierr = dierr == kDIErrNone ? FlushChanges("rename") : DropChanges(dierr);
    if (dierr != kDIErrNone) {
        // DropChanges restored the library's side; the name, paths and stored names in memory are
        // put back here so that both agree again.
        pFile->fFileName = oldName;
        RecomputePaths(pFile);
        for (size_t i = 0; i < affected.size(); i++)
            affected[i]->fStoredName = oldStored[i];
    }
    return dierr;
}

// Sets type, auxiliary type and access together. These are record fields, so changing them takes a
// full rewrite of the record with its forks copied over.
DIError DiskFSNuFX::SetFileInfo(A2File* pGenericFile, uint32_t fileType, uint32_t auxType, uint32_t accessFlags)
{
    if (pGenericFile == nullptr)
        return kDIErrInvalidArg;
    DIError dierr = CheckWritable();
    if (dierr != kDIErrNone)
        return dierr;
    A2FileNuFX* pFile = static_cast<A2FileNuFX*>(pGenericFile);
    // Tested before IsRecord, because a pending file has no record yet but will get one that
    // carries these values.
    if (pFile->fPendingCreate) {
        // Written with the record.
        pFile->fFileType = fileType;
        pFile->fAuxType = auxType;
        pFile->fAccess = accessFlags;
        return kDIErrNone;
    }
    if (!pFile->IsRecord()) {
        LOGI(" NuFX folder '%s' has no record to keep types in", pFile->GetPathName());
        return kDIErrNotSupported;
    }
    // Kept because QueueRewrite reads the new values from the entry itself, which therefore has to
    // change before it is known whether the flush works.
    const uint32_t oldType = pFile->fFileType, oldAux = pFile->fAuxType, oldAccess = pFile->fAccess;
    pFile->fFileType = fileType;
    pFile->fAuxType = auxType;
    pFile->fAccess = accessFlags;
    dierr = QueueRewrite(pFile, nullptr, false);
    dierr = dierr == kDIErrNone ? FlushChanges("set info") : DropChanges(dierr);
    if (dierr != kDIErrNone) {
        pFile->fFileType = oldType;
        pFile->fAuxType = oldAux;
        pFile->fAccess = oldAccess;
    }
    return dierr;
}

// Creates an archive without records on disk and closes it again; a DiskFSNuFX opens it afterwards
// like an existing one.
DIError DiskFSNuFX::CreateEmptyArchive(const char* pathName)
{
    if (pathName == nullptr || pathName[0] == '\0')
        return kDIErrInvalidArg;
    std::unique_ptr<char[]> tmpPath(WrapperNuFX::GenTempPath(pathName));
    NuArchive* pArchive = nullptr;
    // Exclusive creation makes the call fail on a file that already exists, which is reported
    // separately and leaves that file alone.
    NuError nerr = NuOpenRW(pathName, tmpPath.get(), kNuOpenCreat | kNuOpenExcl, &pArchive);
    if (nerr != kNuErrNone) {
        LOGI(" NuFX unable to create '%s' (nerr=%d)", pathName, nerr);
        return nerr == kNuErrFileExists ? kDIErrFileExists : kDIErrGeneric;
    }
    InstallNuFXMessageHandler(pArchive);
    nerr = NuFlushNew(pArchive, nullptr);
    if (nerr != kNuErrNone) {
        LOGI(" NuFX unable to write new archive '%s' (nerr=%d)", pathName, nerr);
        // Pending work is dropped before closing, so that the close has nothing left to write
        // after the failure.
        NuAbort(pArchive);
        NuClose(pArchive);
        return AddErrToDIError(nerr);
    }
    // A close that fails counts as a failed creation, even though the flush before it succeeded.
    return NuClose(pArchive) == kNuErrNone ? kDIErrNone : kDIErrGeneric;
}

}  // namespace DiskImgLib
