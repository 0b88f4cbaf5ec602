/*
 * NufxLibPriv.h: the NuFX library's internal state, shared by its units.
 *
 * Archive.cpp opens archives and reads their headers; Extract.cpp expands threads into sinks;
 * Write.cpp queues changes and rewrites archives; Misc.cpp holds the version, the error texts and
 * the message handlers. On-disk fields are read and written with the byte helpers below at named
 * offsets.
 */
#ifndef NUFXLIB_NUFXLIBPRIV_H
#define NUFXLIB_NUFXLIBPRIV_H

#include "NufxBytes.h"
#include "NufxCodecs.h"
#include "NufxLib.h"

#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

/* ---------------------------------------------------------------------------------------------- */
/* Opaque public types */

struct NuDataSource {
    NuThreadFormat threadFormat = kNuThreadFormatUncompressed;
    uint32_t otherLen = 0;
    const uint8_t* buffer = nullptr;    // as given, for freeFunc
    const uint8_t* data = nullptr;      // buffer + offset
    uint32_t length = 0;
    NuCallback freeFunc = nullptr;
    bool ownedByArchive = false;
};

struct NuDataSink {
    bool doExpand = true;
    NuValue convertEOL = kNuConvertOff;
    uint8_t* buffer = nullptr;
    uint32_t bufLen = 0;
    uint32_t outCount = 0;
};

namespace NuFX {

/* ---------------------------------------------------------------------------------------------- */
/* On-disk layout */

constexpr uint8_t kNufileID[kNufileIDLen] = {0x4e, 0xf5, 0x46, 0xe9, 0x6c, 0xe5};  // "NuFile"
constexpr uint8_t kNufxID[kNufxIDLen] = {0x4e, 0xf5, 0x46, 0xd8};                    // "NuFX"

// Master header.
constexpr size_t kMHCRCOffset = 6;
constexpr size_t kMHTotalRecordsOffset = 8;
constexpr size_t kMHCreateWhenOffset = 12;
constexpr size_t kMHModWhenOffset = 20;
constexpr size_t kMHVersionOffset = 28;
constexpr size_t kMHEOFOffset = 38;
constexpr size_t kMHCRCStart = 8;           // the CRC covers bytes 8 to 47
constexpr uint16_t kMaxMHVersion = 2;
constexpr uint16_t kOurMHVersion = 2;

// Record header.
constexpr size_t kRHCRCOffset = 4;
constexpr size_t kRHAttribCountOffset = 6;
constexpr size_t kRHVersionOffset = 8;
constexpr size_t kRHTotalThreadsOffset = 10;
constexpr size_t kRHFileSysIDOffset = 14;
constexpr size_t kRHFileSysInfoOffset = 16;
constexpr size_t kRHAccessOffset = 18;
constexpr size_t kRHFileTypeOffset = 22;
constexpr size_t kRHExtraTypeOffset = 26;
constexpr size_t kRHStorageTypeOffset = 30;
constexpr size_t kRHCreateWhenOffset = 32;
constexpr size_t kRHModWhenOffset = 40;
constexpr size_t kRHArchiveWhenOffset = 48;
constexpr size_t kRHOptionSizeOffset = 56;
constexpr size_t kRHOptionListOffset = 58;
constexpr size_t kRHCRCStart = 6;           // the CRC runs from here to the last thread header
constexpr uint16_t kMinAttribCount = 58;    // fixed fields plus the filename length
constexpr uint16_t kOurAttribCount = 60;    // ... plus an empty option list
constexpr uint16_t kMaxRecordVersion = 3;
constexpr uint16_t kOurRecordVersion = 3;

// Thread header.
constexpr size_t kThreadHeaderSize = 16;
constexpr size_t kTHClassOffset = 0;
constexpr size_t kTHFormatOffset = 2;
constexpr size_t kTHKindOffset = 4;
constexpr size_t kTHCRCOffset = 6;
constexpr size_t kTHEOFOffset = 8;
constexpr size_t kTHCompEOFOffset = 12;

// Binary II wrapper around an archive (.bxy).
constexpr size_t kBNYHeaderSize = 128;

constexpr uint32_t kDefaultFilenameThreadSize = 32;
// No thread may claim to expand to more than this; real Apple II data is far smaller.
constexpr uint64_t kMaxThreadLength = 1ull << 30;

NuDateTime GetDateTime(const uint8_t* p);
void PutDateTime(uint8_t* p, const NuDateTime& when);
NuDateTime DateTimeNow();

/* ---------------------------------------------------------------------------------------------- */
/* Records */

/* A thread queued by NuAddThread. */
struct PendingThread {
    NuThreadID threadID;
    NuThreadIdx threadIdx;
    NuDataSource* pSource;              // owned by the archive
    NuThreadFormat compressAs;          // used when the source is uncompressed
};

struct Record {
    NuRecord pub{};                     // what NuGetRecord hands out
    std::vector<NuThread> threads;
    std::vector<uint8_t> optionList;
    std::string headerName;
    std::string threadName;
    bool hasHeaderName = false;
    bool hasThreadName = false;
    bool deleted = false;               // queued for removal

    // Records added since the last flush: their name and queued threads.
    std::vector<PendingThread> pending;

    Record() = default;
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;

    /* Points pub's pointers and counts at the members. */
    void Refresh();
    /* Bytes the record takes in the archive file: header, thread headers and data. */
    uint64_t TotalLength() const
    {
        return static_cast<uint64_t>(pub.recHeaderLength) + pub.totalCompLength;
    }
};

/* Parses a record's header bytes (fixed part, header name, thread headers; hdr.size() must be
 * exactly that long) into *pRecord, whose data starts right after the header at fileOffset +
 * hdr.size(). Thread indices come from *pNextIdx. Checks the header CRC unless ignoreCRC. */
NuError ParseRecordHeader(NuArchive* pArchive, const std::vector<uint8_t>& hdr, int64_t fileOffset,
    uint32_t* pNextIdx, Record* pRecord);

/* The bytes of the disk a disk-image record holds: its block count (extra type) times its block
 * size (storage type). */
uint64_t DiskImageLength(const NuRecord& rec);

} // namespace NuFX

/* ---------------------------------------------------------------------------------------------- */
/* The archive */

struct NuArchive {
    std::string pathname;
    std::string tempTemplate;           // empty for read-only archives
    int fd = -1;                        // the archive file, or -1 for a new, unwritten one
    bool readOnly = true;
    bool busy = false;                  // inside a call; callbacks may not re-enter
    uint32_t archiveType = kNuArchiveNuFX;
    uint32_t headerOffset = 0;          // 128 when wrapped in Binary II
    mode_t fileMode = 0644;             // given to the file a rewrite makes

    NuMasterHeader master{};
    bool haveMaster = false;            // false until the archive exists on disk
    bool writeEmpty = false;            // NuFlushNew: write the archive even with no records

    std::vector<std::unique_ptr<NuFX::Record>> records;   // in the file, in file order
    std::vector<std::unique_ptr<NuFX::Record>> added;     // queued, in the order added
    uint32_t nextIdx = 1;               // records and threads share one counter

    bool ignoreCRC = false;
    NuValue dataCompression = kNuCompressLZW2;
    NuCallback messageHandler = nullptr;

    bool HasChanges() const;
    NuFX::Record* FindRecord(NuRecordIdx idx);
    NuFX::Record* FindAdded(NuRecordIdx idx);
};

namespace NuFX {

/* Sends a message to the archive's handler (or the global one). pArchive may be null. */
void ReportMessage(NuArchive* pArchive, NuError err, bool isDebug, const char* file, int line,
    const char* function, const char* format, ...) __attribute__((format(printf, 7, 8)));

#define NUFX_ERR(arch, err, ...) \
    ::NuFX::ReportMessage((arch), (err), false, __FILE__, __LINE__, __func__, __VA_ARGS__)
#define NUFX_DBG(arch, ...) \
    ::NuFX::ReportMessage((arch), kNuErrNone, true, __FILE__, __LINE__, __func__, __VA_ARGS__)

/* Marks an archive busy for the length of a call. */
class BusyGuard {
public:
    explicit BusyGuard(NuArchive* pArchive) : fpArchive(pArchive)
    {
        fOK = pArchive != nullptr && !pArchive->busy;
        if (fOK)
            pArchive->busy = true;
    }
    ~BusyGuard()
    {
        if (fOK)
            fpArchive->busy = false;
    }
    BusyGuard(const BusyGuard&) = delete;
    BusyGuard& operator=(const BusyGuard&) = delete;
    /* kNuErrNone when the call may go on. */
    NuError Status() const
    {
        if (fpArchive == nullptr)
            return kNuErrInvalidArg;
        return fOK ? kNuErrNone : kNuErrBusy;
    }

private:
    NuArchive* fpArchive;
    bool fOK;
};

/* File helpers: whole reads and writes, with errno reported through the archive. */
NuError ReadAt(NuArchive* pArchive, int fd, int64_t offset, uint8_t* buf, size_t len);
NuError WriteAll(NuArchive* pArchive, int fd, const uint8_t* buf, size_t len);

/* Reads the archive's headers and records from pArchive->fd. */
NuError ReadArchive(NuArchive* pArchive);

/* Releases a data source the archive owns (calling its free function). */
void ReleaseSource(NuArchive* pArchive, NuDataSource* pSource);
/* Releases everything queued by a record added since the last flush. */
void ReleasePending(NuArchive* pArchive, Record* pRecord);

/* Writes all queued changes; see NuFlush. */
NuError FlushArchive(NuArchive* pArchive, uint32_t* pStatus);

} // namespace NuFX

#endif /* NUFXLIB_NUFXLIBPRIV_H */
