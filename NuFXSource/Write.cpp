/*
 * Write.cpp: data sources, queued changes (new records and threads, deletions) and the rewrite
 * that NuFlush performs.
 *
 * A flush first compresses every new thread in memory, then writes the whole new archive to a
 * temporary file made from the caller's template (with O_EXCL, so it never follows or reuses an
 * existing name): the master header, the records that stay (copied byte for byte), then the new
 * records. Only when that file is complete and synced is it renamed over the archive. Any
 * failure before the rename removes the temporary file and leaves the archive file, the records
 * in memory and the queued changes exactly as they were.
 */
#include "NufxLibPriv.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace NuFX;

namespace NuFX {

// Calls the source's free function, if it has one, with the pointer first given and not with
// buffer + offset, then deletes the source itself. A null source is ignored. The callback gets
// pArchive, which is null when NuFreeDataSource releases a source.
void ReleaseSource(NuArchive* pArchive, NuDataSource* pSource)
{
    if (pSource == nullptr)
        return;
    if (pSource->freeFunc != nullptr)
        (*pSource->freeFunc)(pArchive, const_cast<uint8_t*>(pSource->buffer));
    delete pSource;
}

// The list is cleared once its sources are gone, so a second call finds nothing to free twice.
void ReleasePending(NuArchive* pArchive, Record* pRecord)
{
    for (PendingThread& pending : pRecord->pending)
        ReleaseSource(pArchive, pending.pSource);
    pRecord->pending.clear();
}

} // namespace NuFX

/* ---------------------------------------------------------------------------------------------- */
/* Data sources */

extern "C" NuError NuCreateDataSourceForBuffer(NuThreadFormat threadFormat, uint32_t otherLen,
    const uint8_t* buffer, long offset, long length, NuCallback freeFunc,
    NuDataSource** ppDataSource)
{
    if (ppDataSource == nullptr)
        return kNuErrInvalidArg;
    *ppDataSource = nullptr;
    // The length goes into a 32-bit field, so anything larger is refused rather than cut short. A
    // null buffer is accepted only as an empty source, with offset and length both 0.
    if (offset < 0 || length < 0 || static_cast<unsigned long>(length) > UINT32_MAX ||
        (buffer == nullptr && (offset != 0 || length != 0)))
        return kNuErrInvalidArg;
    switch (threadFormat) {
    case kNuThreadFormatUncompressed:
    case kNuThreadFormatHuffmanSQ:
    case kNuThreadFormatLZW1:
    case kNuThreadFormatLZW2:
    case kNuThreadFormatDeflate:
    case kNuThreadFormatBzip2:
        break;
    default:
        return kNuErrBadFormat;
    }

    auto* source = new NuDataSource;
    source->threadFormat = threadFormat;
    source->otherLen = otherLen;
    // buffer keeps the original pointer for freeFunc, while data is where reading starts: with
    // offset 16 and length 100, data covers bytes 16 to 115. The bytes are not copied, so the
    // buffer must stay valid and unchanged until the source is released.
    source->buffer = buffer;
    source->data = buffer == nullptr ? nullptr : buffer + offset;
    source->length = static_cast<uint32_t>(length);
    source->freeFunc = freeFunc;
    *ppDataSource = source;
    return kNuErrNone;
}

// Works only while the caller still owns the source, that is, until NuAddThread succeeds with it.
// Null counts as success.
extern "C" NuError NuFreeDataSource(NuDataSource* pDataSource)
{
    if (pDataSource == nullptr)
        return kNuErrNone;
    if (pDataSource->ownedByArchive)
        return kNuErrInvalidArg;    // it was handed to an archive, which frees it
    ReleaseSource(nullptr, pDataSource);
    return kNuErrNone;
}

/* ---------------------------------------------------------------------------------------------- */
/* Queued changes */

extern "C" NuError NuAddRecord(NuArchive* pArchive, const NuFileDetails* pFileDetails,
    NuRecordIdx* pRecordIdx)
{
    // Status() also reports a null pArchive, so it has to be checked before pArchive is used
    // below.
    BusyGuard guard(pArchive);
    if (guard.Status() != kNuErrNone)
        return guard.Status();
    if (pArchive->readOnly)
        return kNuErrArchiveRO;
    if (pFileDetails == nullptr)
        return kNuErrInvalidArg;

    const char* name = pFileDetails->storageNameMOR;
    if (name == nullptr || name[0] == '\0' || strlen(name) > UINT16_MAX) {
        NUFX_ERR(pArchive, kNuErrInvalidFilename, "a new record needs a storage name");
        return kNuErrInvalidFilename;
    }
    // The low byte of fileSysInfo is the path separator. With ':' the name ":DIR:FILE" is refused
    // and "DIR:FILE" passes; a separator of 0 means there is none, and the check is skipped.
    const char fssep = static_cast<char>(pFileDetails->fileSysInfo & 0xff);
    if (fssep != '\0' && name[0] == fssep) {
        NUFX_ERR(pArchive, kNuErrLeadingFssep, "storage name '%s' starts with its separator",
            name);
        return kNuErrLeadingFssep;
    }

    auto record = std::make_unique<Record>();
    NuRecord& rec = record->pub;
    memcpy(rec.recNufxID, kNufxID, kNufxIDLen);
    rec.recAttribCount = kOurAttribCount;
    rec.recVersionNumber = kOurRecordVersion;
    rec.recFileSysID = pFileDetails->fileSysID;
    rec.recFileSysInfo = pFileDetails->fileSysInfo;
    rec.recAccess = pFileDetails->access;
    rec.recFileType = pFileDetails->fileType;
    rec.recExtraType = pFileDetails->extraType;
    rec.recStorageType = pFileDetails->storageType;
    rec.recCreateWhen = pFileDetails->createWhen;
    rec.recModWhen = pFileDetails->modWhen;
    rec.recArchiveWhen = pFileDetails->archiveWhen;
    // Taken after the checks above, so a refused call uses up no index.
    rec.recordIdx = pArchive->nextIdx++;
    // The name is kept as a thread name, not a header name, to match the filename thread
    // PrepareRecord builds. Refresh() runs after it is set because it points pub at the members;
    // the record lives on the heap, so moving the unique_ptr into added doesn't move what pub
    // points to.
    record->threadName = name;
    record->hasThreadName = true;
    record->Refresh();

    if (pRecordIdx != nullptr)
        *pRecordIdx = rec.recordIdx;
    pArchive->added.push_back(std::move(record));
    return kNuErrNone;
}

// Queues a source on a record added since the last flush. Ownership passes to the archive only on
// success; after an error return the caller still has the source to free. Compressed data isn't
// expanded here, so damage in it shows up as an error from the flush, in PrepareThread.
extern "C" NuError NuAddThread(NuArchive* pArchive, NuRecordIdx recordIdx, NuThreadID threadID,
    NuDataSource* pDataSource, NuThreadIdx* pThreadIdx)
{
    BusyGuard guard(pArchive);
    if (guard.Status() != kNuErrNone)
        return guard.Status();
    if (pArchive->readOnly)
        return kNuErrArchiveRO;
    if (pDataSource == nullptr || pDataSource->ownedByArchive)
        return kNuErrInvalidArg;

    // Only queued records take new threads. An index that belongs to a record already in the file
    // gives kNuErrModRecChange, an unknown one kNuErrRecIdxNotFound.
    Record* record = pArchive->FindAdded(recordIdx);
    if (record == nullptr) {
        NuError err = pArchive->FindRecord(recordIdx) != nullptr ? kNuErrModRecChange
                                                                 : kNuErrRecIdxNotFound;
        NUFX_ERR(pArchive, err, "can't add a thread to record %u", recordIdx);
        return err;
    }

    switch (threadID) {
    case kNuThreadIDComment:
        // For a comment, otherLen means the room to reserve and not an expanded length, so a
        // compressed source would have nowhere to state its real size.
        if (pDataSource->threadFormat != kNuThreadFormatUncompressed) {
            NUFX_ERR(pArchive, kNuErrBadFormat, "comments are stored uncompressed");
            return kNuErrBadFormat;
        }
        break;
    case kNuThreadIDDataFork:
    case kNuThreadIDRsrcFork:
    case kNuThreadIDDiskImage:
        break;
    default:
        NUFX_ERR(pArchive, kNuErrThreadAdd, "can't add a thread with ID 0x%08x", threadID);
        return kNuErrThreadAdd;
    }
    // A thread ID may occur once per record, and a disk image may share its record only with a
    // comment. So a data fork, a resource fork and a comment go together, but a data fork and a
    // disk image don't, whichever was queued first.
    for (const PendingThread& pending : record->pending) {
        const bool forkWithDisk =
            (threadID == kNuThreadIDDiskImage && pending.threadID != kNuThreadIDComment) ||
            (pending.threadID == kNuThreadIDDiskImage && threadID != kNuThreadIDComment);
        if (pending.threadID == threadID || forkWithDisk) {
            NUFX_ERR(pArchive, kNuErrThreadAdd,
                "record %u already has a thread that conflicts with ID 0x%08x", recordIdx,
                threadID);
            return kNuErrThreadAdd;
        }
    }
    // The size after expansion: a compressed source states it in otherLen. The limit below matters
    // because PrepareThread allocates a buffer of that size before it expands the data.
    const uint64_t expanded = pDataSource->threadFormat == kNuThreadFormatUncompressed
        ? pDataSource->length : pDataSource->otherLen;
    if (expanded > kMaxThreadLength) {
        NUFX_ERR(pArchive, kNuErrInvalidArg, "thread of %llu bytes is too large",
            static_cast<unsigned long long>(expanded));
        return kNuErrInvalidArg;
    }

    // Readers size a disk image by its record's block count and block size: they must agree.
    const uint64_t diskLen = DiskImageLength(record->pub);
    // For example, a record with extra type 1600 and storage type 512 takes a disk image of
    // exactly 819200 bytes.
    if (threadID == kNuThreadIDDiskImage && expanded != diskLen) {
        NUFX_ERR(pArchive, kNuErrInvalidArg,
            "disk image of %llu bytes in a record of %u blocks of %u bytes",
            static_cast<unsigned long long>(expanded), record->pub.recExtraType,
            record->pub.recStorageType);
        return kNuErrInvalidArg;
    }

    PendingThread pending;
    pending.threadID = threadID;
    pending.threadIdx = pArchive->nextIdx++;
    pending.pSource = pDataSource;
    // Turns the compression setting into a thread format by its distance from kNuCompressNone,
    // which needs both sets of constants to be numbered in the same order. The setting is read
    // now, so changing it later doesn't affect threads already queued.
    pending.compressAs = static_cast<NuThreadFormat>(pArchive->dataCompression - kNuCompressNone);
    // From here on NuFreeDataSource and a second NuAddThread refuse this source, which keeps it
    // from being released twice.
    pDataSource->ownedByArchive = true;
    record->pending.push_back(pending);
    if (pThreadIdx != nullptr)
        *pThreadIdx = pending.threadIdx;
    return kNuErrNone;
}

// A record that was only queued goes away at once, along with its sources. A record in the file is
// just marked: it stays in records until a flush succeeds, so an aborted flush keeps both the
// record and the request to remove it.
extern "C" NuError NuDeleteRecord(NuArchive* pArchive, NuRecordIdx recordIdx)
{
    BusyGuard guard(pArchive);
    if (guard.Status() != kNuErrNone)
        return guard.Status();
    if (pArchive->readOnly)
        return kNuErrArchiveRO;

    for (auto it = pArchive->added.begin(); it != pArchive->added.end(); ++it) {
        if ((*it)->pub.recordIdx == recordIdx) {
            ReleasePending(pArchive, it->get());
            // This invalidates the iterator, so the loop must not go on after it.
            pArchive->added.erase(it);
            return kNuErrNone;
        }
    }
    Record* record = pArchive->FindRecord(recordIdx);
    // A record already marked counts as gone, so deleting it twice reports an unknown index.
    if (record == nullptr || record->deleted) {
        NUFX_ERR(pArchive, kNuErrRecIdxNotFound, "no record with index %u to delete", recordIdx);
        return kNuErrRecIdxNotFound;
    }
    record->deleted = true;
    return kNuErrNone;
}

/* ---------------------------------------------------------------------------------------------- */
/* Flush */

namespace {

/* A thread of a new record, ready to write: its header fields and the bytes to store. */
struct PreparedThread {
    NuThreadID threadID;
    NuThreadIdx threadIdx;
    NuThreadFormat format;
    uint16_t crc;
    uint32_t eof;
    // Space taken in the file. It must be at least dataLen, because WritePrepared subtracts the
    // two as unsigned values.
    uint32_t compEOF;
    const uint8_t* data;        // dataLen bytes; zeros fill the rest up to compEOF
    size_t dataLen;
    // Holds the stored bytes when compression paid off, and data then points into it. Moving a
    // PreparedThread keeps the vector's heap block and so the pointer; a copy's data would still
    // point into the original.
    std::vector<uint8_t> compressed;
};

// All that is needed to write one queued record, built before the temporary file exists. Thread
// data may point into the record's name and its queued sources, so pRecord must stay alive and
// unchanged until the writing is done.
struct PreparedRecord {
    Record* pRecord;
    std::vector<uint8_t> header;    // fixed part and thread headers
    std::vector<PreparedThread> threads;
    uint64_t totalLength = 0;
};

// Chooses the bytes to store and fills in the header fields by one of three paths: a comment with
// spare room, data that arrives compressed, or raw data to compress. Unless compression here pays,
// data keeps pointing into the source, which must not be released before the thread is written.
NuError PrepareThread(NuArchive* pArchive, const Record& record, const PendingThread& pending,
    PreparedThread* pThread)
{
    const NuDataSource& src = *pending.pSource;
    PreparedThread& t = *pThread;
    t.threadID = pending.threadID;
    t.threadIdx = pending.threadIdx;
    t.data = src.data;
    t.dataLen = src.length;

    if (pending.threadID == kNuThreadIDComment) {
        // Comments are pre-sized: room for otherLen bytes so they can be edited in place.
        t.format = kNuThreadFormatUncompressed;
        t.crc = 0;
        t.eof = src.length;
        // A 10-byte comment with otherLen 200 gets eof 10 and compEOF 200, and WritePrepared adds
        // 190 zeros. When otherLen is smaller than the text, the text's own length wins.
        t.compEOF = std::max(src.otherLen, src.length);
        return kNuErrNone;
    }

    if (src.threadFormat != kNuThreadFormatUncompressed) {
        // Already compressed: expand once to check it and to get the CRC of what it holds.
        std::vector<uint8_t> expanded(src.otherLen);
        const char* why = "damaged data";
        NuError err = ExpandThreadData(src.threadFormat, src.data, src.length, expanded.data(),
            expanded.size(), true, &why);
        if (err != kNuErrNone) {
            NUFX_ERR(pArchive, err, "compressed data added to '%s' doesn't expand: %s",
                record.pub.filenameMOR, why);
            return err;
        }
        t.format = src.threadFormat;
        // The CRC covers the expanded bytes, as on the raw path below, so it doesn't depend on how
        // the data is stored. The expanded copy is then dropped, and the source's compressed bytes
        // go into the file as they are.
        t.crc = CalcCRC16(kNuThreadCRCSeed, expanded.data(), expanded.size());
        t.eof = src.otherLen;
        t.compEOF = src.length;
        return kNuErrNone;
    }

    // These fields already describe a complete uncompressed thread; compression below replaces
    // some of them only if it saves space. Empty data is never passed to the compressor.
    t.crc = CalcCRC16(kNuThreadCRCSeed, src.data, src.length);
    t.eof = src.length;
    t.format = kNuThreadFormatUncompressed;
    t.compEOF = src.length;
    if (src.length > 0 && pending.compressAs != kNuThreadFormatUncompressed) {
        NuError err = CompressThreadData(pending.compressAs, src.data, src.length, &t.compressed);
        if (err != kNuErrNone) {
            NUFX_ERR(pArchive, err, "unable to compress '%s' (format %u)", record.pub.filenameMOR,
                pending.compressAs);
            return err;
        }
        // Keep the data as it is when compression doesn't pay.
        if (t.compressed.size() < src.length) {
            // Only a real saving gets here: 1000 bytes that shrink to 999 are stored compressed,
            // while a result of 1000 is dropped. The CRC and eof stay, since they describe the raw
            // data.
            t.format = pending.compressAs;
            t.data = t.compressed.data();
            t.dataLen = t.compressed.size();
            t.compEOF = static_cast<uint32_t>(t.compressed.size());
        } else {
            // data still points at the source, so the buffer can go. Releasing it now matters
            // because all prepared threads stay in memory until the new file is written.
            t.compressed.clear();
            t.compressed.shrink_to_fit();
        }
    }
    return kNuErrNone;
}

/* Builds the header and thread data of a record added since the last flush. */
NuError PrepareRecord(NuArchive* pArchive, Record* pRecord, PreparedRecord* pPrep)
{
    pPrep->pRecord = pRecord;
    std::vector<PreparedThread>& threads = pPrep->threads;

    // The name goes first, in a filename thread with room to spare for a rename.
    PreparedThread name{};
    name.threadID = kNuThreadIDFilename;
    name.threadIdx = 0;     // assigned when the flush succeeds
    name.format = kNuThreadFormatUncompressed;
    name.eof = static_cast<uint32_t>(pRecord->threadName.size());
    // A 5-character name takes 32 bytes in the file, 27 of them padding; a 40-character name takes
    // exactly 40. The data pointer set below borrows the record's own string.
    name.compEOF = std::max(name.eof, kDefaultFilenameThreadSize);
    name.data = reinterpret_cast<const uint8_t*>(pRecord->threadName.data());
    name.dataLen = pRecord->threadName.size();
    threads.push_back(std::move(name));

    for (const PendingThread& pending : pRecord->pending) {
        PreparedThread t{};
        NuError err = PrepareThread(pArchive, *pRecord, pending, &t);
        if (err != kNuErrNone)
            return err;
        threads.push_back(std::move(t));
    }

    const NuRecord& rec = pRecord->pub;
    std::vector<uint8_t>& hdr = pPrep->header;
    // A record with a filename thread and one data fork gets 60 + 2 * 16 = 92 bytes. The zero fill
    // matters: fields not set below, such as the option list size, rely on it.
    hdr.assign(kOurAttribCount + threads.size() * kThreadHeaderSize, 0);
    uint8_t* p = hdr.data();
    memcpy(p, kNufxID, kNufxIDLen);
    PutShortLE(p + kRHAttribCountOffset, kOurAttribCount);
    PutShortLE(p + kRHVersionOffset, kOurRecordVersion);
    PutLongLE(p + kRHTotalThreadsOffset, static_cast<uint32_t>(threads.size()));
    PutShortLE(p + kRHFileSysIDOffset, static_cast<uint16_t>(rec.recFileSysID));
    PutShortLE(p + kRHFileSysInfoOffset, rec.recFileSysInfo);
    PutLongLE(p + kRHAccessOffset, rec.recAccess);
    PutLongLE(p + kRHFileTypeOffset, rec.recFileType);
    PutLongLE(p + kRHExtraTypeOffset, rec.recExtraType);
    PutShortLE(p + kRHStorageTypeOffset, rec.recStorageType);
    PutDateTime(p + kRHCreateWhenOffset, rec.recCreateWhen);
    PutDateTime(p + kRHModWhenOffset, rec.recModWhen);
    PutDateTime(p + kRHArchiveWhenOffset, rec.recArchiveWhen);
    // Option list size (0) and filename length (0): the name is in its thread.

    uint64_t total = hdr.size();
    uint8_t* th = p + kOurAttribCount;
    // The order here must match the order in which WritePrepared writes the data. A thread header
    // holds no offset, so a thread's data is found by adding up the compEOF values before it.
    for (const PreparedThread& t : threads) {
        PutShortLE(th + kTHClassOffset, NuThreadIDGetClass(t.threadID));
        PutShortLE(th + kTHFormatOffset, static_cast<uint16_t>(t.format));
        PutShortLE(th + kTHKindOffset, NuThreadIDGetKind(t.threadID));
        PutShortLE(th + kTHCRCOffset, t.crc);
        PutLongLE(th + kTHEOFOffset, t.eof);
        PutLongLE(th + kTHCompEOFOffset, t.compEOF);
        th += kThreadHeaderSize;
        total += t.compEOF;
    }
    // Computed last, because it covers all that was filled in above from byte 6 on, thread headers
    // included. For a 92-byte header that is bytes 6 to 91.
    PutShortLE(p + kRHCRCOffset,
        CalcCRC16(kNuHeaderCRCSeed, p + kRHCRCStart, hdr.size() - kRHCRCStart));
    pPrep->totalLength = total;
    return kNuErrNone;
}

/* The temporary file of a rewrite; removed unless the rewrite was committed. */
class TempFile {
public:
    // Runs on each early return of a flush, so those paths need no cleanup of their own. An empty
    // fPath means Create made no file and there is nothing to remove.
    ~TempFile()
    {
        if (fFd >= 0)
            close(fFd);
        if (!fPath.empty() && !fCommitted)
            unlink(fPath.c_str());
    }

    // A template ending in six X's gets a unique name from mkostemp; any other is used as the
    // exact file name and fails if that name exists.
    NuError Create(NuArchive* pArchive, const std::string& tmpl)
    {
        // mkostemp writes the chosen name over the X's, so it needs a writable, NUL-terminated
        // copy of the template.
        std::vector<char> name(tmpl.begin(), tmpl.end());
        name.push_back('\0');
        static const char kXs[] = "XXXXXX";
        const bool hasXs = tmpl.size() >= 6 && tmpl.compare(tmpl.size() - 6, 6, kXs) == 0;
        if (hasXs)
            fFd = mkostemp(name.data(), O_CLOEXEC);
        else
            fFd = open(name.data(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fFd < 0) {
            NUFX_ERR(pArchive, kNuErrFileOpen, "unable to create temporary file from '%s': %s",
                tmpl.c_str(), strerror(errno));
            return kNuErrFileOpen;
        }
        // Set only after the file was created. If the open fails because the name is taken, the
        // destructor must not unlink a file that belongs to someone else.
        fPath = name.data();
        return kNuErrNone;
    }

    /* Syncs and closes the file; it is still removed unless Commit follows. */
    NuError Finish(NuArchive* pArchive, mode_t mode)
    {
        // Both ways of creating the file leave it open to its owner only, so the archive's mode is
        // applied here. A failure is just reported as a debug message and the rewrite goes on.
        if (fchmod(fFd, mode) != 0)
            NUFX_DBG(pArchive, "unable to set mode %o on '%s': %s", static_cast<unsigned>(mode),
                fPath.c_str(), strerror(errno));
        // The data has to reach the disk before the rename; otherwise a crash could leave the
        // archive's name on an incomplete file.
        if (fsync(fFd) != 0) {
            NUFX_ERR(pArchive, kNuErrFileWrite, "unable to sync '%s': %s", fPath.c_str(),
                strerror(errno));
            return kNuErrFileWrite;
        }
        // fFd is cleared before the close, so the destructor won't close the descriptor again,
        // even when this close reports an error.
        int fd = fFd;
        fFd = -1;
        if (close(fd) != 0) {
            NUFX_ERR(pArchive, kNuErrFileClose, "unable to close '%s': %s", fPath.c_str(),
                strerror(errno));
            return kNuErrFileClose;
        }
        return kNuErrNone;
    }

    // To be called only after the rename has worked, when the temporary name is gone and the
    // destructor has nothing to remove.
    void Commit() { fCommitted = true; }
    int Fd() const { return fFd; }
    const std::string& Path() const { return fPath; }

private:
    int fFd = -1;
    std::string fPath;
    bool fCommitted = false;
};

// Copies in pieces of at most 64 KB, so a large record needs little memory: 150000 bytes go as
// 65536, 65536 and 18928. Reading uses explicit offsets, while writing continues at toFd's current
// position.
NuError CopyRange(NuArchive* pArchive, int fromFd, int64_t offset, uint64_t len, int toFd)
{
    std::vector<uint8_t> buf(64 * 1024);
    while (len > 0) {
        const size_t n = len < buf.size() ? static_cast<size_t>(len) : buf.size();
        NuError err = ReadAt(pArchive, fromFd, offset, buf.data(), n);
        if (err != kNuErrNone)
            return err;
        err = WriteAll(pArchive, toFd, buf.data(), n);
        if (err != kNuErrNone)
            return err;
        offset += static_cast<int64_t>(n);
        len -= n;
    }
    return kNuErrNone;
}

// Writes the header, then each thread's data with its padding, at the file's current position. It
// must produce exactly totalLength bytes, or the offsets FlushArchive worked out for later records
// would be wrong.
NuError WritePrepared(NuArchive* pArchive, const PreparedRecord& prep, int fd)
{
    NuError err = WriteAll(pArchive, fd, prep.header.data(), prep.header.size());
    if (err != kNuErrNone)
        return err;
    static const uint8_t kZeros[256] = {};
    for (const PreparedThread& t : prep.threads) {
        err = WriteAll(pArchive, fd, t.data, t.dataLen);
        if (err != kNuErrNone)
            return err;
        // Fills the thread up to compEOF in blocks of up to 256 zeros: a gap of 600 goes as 256,
        // 256 and 88. Threads without spare room skip the loop.
        for (size_t pad = t.compEOF - t.dataLen; pad > 0;) {
            size_t n = std::min(pad, sizeof(kZeros));
            err = WriteAll(pArchive, fd, kZeros, n);
            if (err != kNuErrNone)
                return err;
            pad -= n;
        }
    }
    return kNuErrNone;
}

/* Turns a written new record into one of the archive's records at fileOffset, keeping the
 * indices handed out when it was queued. */
NuError CommitPrepared(NuArchive* pArchive, const PreparedRecord& prep, int64_t fileOffset,
    std::unique_ptr<Record>* pOut)
{
    auto record = std::make_unique<Record>();
    // The parser hands out indices of its own, which are replaced below. A throwaway counter keeps
    // a flush that fails later from using up the archive's numbers.
    uint32_t scratchIdx = 1;
    NuError err = ParseRecordHeader(pArchive, prep.header, fileOffset, &scratchIdx, record.get());
    if (err != kNuErrNone)
        return err;
    record->pub.recordIdx = prep.pRecord->pub.recordIdx;
    // Parsed threads come in header order, which is the order of prep.threads, so position i is
    // the same thread in both. The filename thread keeps index 0 for now.
    for (size_t i = 0; i < record->threads.size(); i++)
        record->threads[i].threadIdx = prep.threads[i].threadIdx;
    record->threadName = prep.pRecord->threadName;
    record->hasThreadName = true;
    record->Refresh();
    *pOut = std::move(record);
    return kNuErrNone;
}

} // namespace

namespace NuFX {

// Prepares the new records, lays out and writes the new file, renames it into place, and only then
// changes the archive in memory. It takes no BusyGuard itself: callers hold one, so callbacks
// can't alter the queues while it runs.
NuError FlushArchive(NuArchive* pArchive, uint32_t* pStatus)
{
    uint32_t dummy;
    uint32_t& status = pStatus != nullptr ? *pStatus : dummy;
    // Set up front so that the early error returns below report an aborted flush without each
    // having to say so.
    status = kNuFlushAborted;
    if (pArchive->readOnly) {
        status = kNuFlushReadOnly;
        return kNuErrArchiveRO;
    }
    // Tested before the archive type, so flushing an unchanged self-extracting or wrapped archive
    // succeeds.
    if (!pArchive->HasChanges()) {
        status = kNuFlushSucceeded;
        return kNuErrNone;
    }
    if (pArchive->archiveType == kNuArchiveNuFXSelfEx) {
        NUFX_ERR(pArchive, kNuErrIsSelfExtracting,
            "self-extracting archives can be read but not rewritten (the extractor would be lost)");
        return kNuErrIsSelfExtracting;
    }
    if (pArchive->archiveType == kNuArchiveNuFXInBNY) {
        NUFX_ERR(pArchive, kNuErrIsBinary2,
            "archives inside a Binary II wrapper can be read but not rewritten");
        return kNuErrIsBinary2;
    }

    // Compress everything first: nothing touches the disk until all of it is ready.
    std::vector<PreparedRecord> prepared(pArchive->added.size());
    for (size_t i = 0; i < prepared.size(); i++) {
        NuError err = PrepareRecord(pArchive, pArchive->added[i].get(), &prepared[i]);
        if (err != kNuErrNone)
            return err;
    }

    // Lay out the new file.
    uint64_t offset = kNuMasterHeaderSize;
    uint32_t numRecords = 0;
    // Offsets count from the start of the new file. With a 48-byte master header and kept records
    // of 500 and 300 bytes, the records start at 48 and 548, and the first new one at 848.
    std::vector<int64_t> keptOffsets;
    for (const auto& record : pArchive->records) {
        if (record->deleted)
            continue;
        keptOffsets.push_back(static_cast<int64_t>(offset));
        offset += record->TotalLength();
        numRecords++;
    }
    std::vector<int64_t> newOffsets;
    for (const PreparedRecord& prep : prepared) {
        newOffsets.push_back(static_cast<int64_t>(offset));
        offset += prep.totalLength;
        numRecords++;
    }
    // The master header stores the file's length in 32 bits. The sum is kept in 64 bits so that it
    // can't wrap before this test.
    if (offset > UINT32_MAX) {
        NUFX_ERR(pArchive, kNuErrOutMax, "the archive would grow past 4 GB");
        return kNuErrOutMax;
    }

    NuMasterHeader master{};
    memcpy(master.mhNufileID, kNufileID, kNufileIDLen);
    master.mhTotalRecords = numRecords;
    const NuDateTime now = DateTimeNow();
    // The creation date survives a rewrite; only an archive that has no master header yet gets the
    // current time.
    master.mhArchiveCreateWhen = pArchive->haveMaster ? pArchive->master.mhArchiveCreateWhen : now;
    master.mhArchiveModWhen = now;
    master.mhMasterVersion = kOurMHVersion;
    master.mhMasterEOF = static_cast<uint32_t>(offset);
    uint8_t mh[kNuMasterHeaderSize] = {};
    memcpy(mh, kNufileID, kNufileIDLen);
    PutLongLE(mh + kMHTotalRecordsOffset, master.mhTotalRecords);
    PutDateTime(mh + kMHCreateWhenOffset, master.mhArchiveCreateWhen);
    PutDateTime(mh + kMHModWhenOffset, master.mhArchiveModWhen);
    PutShortLE(mh + kMHVersionOffset, master.mhMasterVersion);
    PutLongLE(mh + kMHEOFOffset, master.mhMasterEOF);
    // Needs the fields from byte 8 on to be in place already; the CRC itself sits at byte 6,
    // outside the range it covers.
    master.mhMasterCRC =
        CalcCRC16(kNuHeaderCRCSeed, mh + kMHCRCStart, kNuMasterHeaderSize - kMHCRCStart);
    PutShortLE(mh + kMHCRCOffset, master.mhMasterCRC);

    // Write it.
    TempFile temp;
    NuError err = temp.Create(pArchive, pArchive->tempTemplate);
    if (err != kNuErrNone)
        return err;
    err = WriteAll(pArchive, temp.Fd(), mh, sizeof(mh));
    // Records go out in the order used for the layout above, kept ones first, with the same
    // deleted ones skipped. pArchive->fd still refers to the old file, and the records' fileOffset
    // values still apply to it.
    for (const auto& record : pArchive->records) {
        if (err != kNuErrNone)
            return err;
        if (!record->deleted)
            err = CopyRange(pArchive, pArchive->fd, record->pub.fileOffset, record->TotalLength(),
                temp.Fd());
    }
    for (const PreparedRecord& prep : prepared) {
        if (err != kNuErrNone)
            return err;
        err = WritePrepared(pArchive, prep, temp.Fd());
    }
    if (err != kNuErrNone)
        return err;

    std::vector<std::unique_ptr<Record>> committed(prepared.size());
    // Done before the rename because parsing can fail: an error here still leaves the old archive
    // in place.
    for (size_t i = 0; i < prepared.size(); i++) {
        err = CommitPrepared(pArchive, prepared[i], newOffsets[i], &committed[i]);
        if (err != kNuErrNone)
            return err;
    }

    err = temp.Finish(pArchive, pArchive->fileMode);
    if (err != kNuErrNone)
        return err;
    // rename replaces the old archive in one step, so its name never refers to a half-written
    // file. It can't cross file systems, so a template on another one ends in this error.
    if (rename(temp.Path().c_str(), pArchive->pathname.c_str()) != 0) {
        NUFX_ERR(pArchive, kNuErrRename, "unable to rename '%s' to '%s': %s", temp.Path().c_str(),
            pArchive->pathname.c_str(), strerror(errno));
        return kNuErrRename;
    }
    temp.Commit();

    // The new file is in place: make the archive in memory match it.
    std::vector<std::unique_ptr<Record>> records;
    size_t kept = 0;
    for (auto& record : pArchive->records) {
        if (record->deleted)
            continue;
        // Thread offsets are absolute, so they shift by the same amount as their record. If a
        // 500-byte record before it was removed, a record at 848 moves to 348 with a delta of
        // -500. kept advances only for records that stay, in step with keptOffsets.
        const int64_t delta = keptOffsets[kept++] - record->pub.fileOffset;
        record->pub.fileOffset += delta;
        for (NuThread& thread : record->threads)
            thread.fileOffset += delta;
        records.push_back(std::move(record));
    }
    for (size_t i = 0; i < committed.size(); i++) {
        for (NuThread& thread : committed[i]->threads) {
            // 0 marks a thread without an index, as nextIdx starts at 1. Numbers are drawn only
            // now that the flush can no longer be undone.
            if (thread.threadIdx == 0)
                thread.threadIdx = pArchive->nextIdx++;     // the new filename threads
        }
        committed[i]->Refresh();
        records.push_back(std::move(committed[i]));
    }
    pArchive->records = std::move(records);
    // The sources are released only here: the prepared threads pointed into them during the
    // writing, and a failed flush needs them for another try.
    for (auto& record : pArchive->added)
        ReleasePending(pArchive, record.get());
    pArchive->added.clear();
    pArchive->master = master;
    pArchive->haveMaster = true;
    pArchive->headerOffset = 0;

    const int oldFd = pArchive->fd;
    // The old descriptor still refers to the file that was replaced, while the records now hold
    // offsets into the new one, so later reads need a fresh descriptor.
    pArchive->fd = open(pArchive->pathname.c_str(), O_RDWR | O_CLOEXEC);
    if (oldFd >= 0)
        close(oldFd);
    if (pArchive->fd < 0) {
        NUFX_ERR(pArchive, kNuErrFileOpen, "archive '%s' was written but can't be reopened: %s",
            pArchive->pathname.c_str(), strerror(errno));
        // The changes are on disk and the queues are empty, although an error is returned. Callers
        // must look at the status flags to tell this from an aborted flush.
        status = kNuFlushSucceeded | kNuFlushInaccessible;
        return kNuErrFileOpen;
    }
    status = kNuFlushSucceeded;
    return kNuErrNone;
}

} // namespace NuFX

// With a null or busy archive it returns before FlushArchive runs, so *pStatusFlags is left unset.
extern "C" NuError NuFlush(NuArchive* pArchive, uint32_t* pStatusFlags)
{
    BusyGuard guard(pArchive);
    if (guard.Status() != kNuErrNone)
        return guard.Status();
    return FlushArchive(pArchive, pStatusFlags);
}

extern "C" NuError NuFlushNew(NuArchive* pArchive, uint32_t* pStatusFlags)
{
    BusyGuard guard(pArchive);
    if (guard.Status() != kNuErrNone)
        return guard.Status();
    // Set before the flush, so that an archive with no queued records can still be written.
    pArchive->writeEmpty = true;
    return FlushArchive(pArchive, pStatusFlags);
}
