/*
 * NufxLib.h: the NuFX (ShrinkIt) archive library's C interface.
 *
 * A NuFX archive is a master header followed by records; each record is a header, a list of
 * thread headers and the threads' data (file name, comments, data fork, resource fork or disk
 * image). This library opens an archive read-only or read-write, hands out records and thread
 * descriptions, extracts threads into memory (expanding uncompressed, SQueeze, LZW/1, LZW/2,
 * deflate and bzip2 data), and queues additions and deletions that NuFlush writes out. A rewrite
 * always goes to a temporary file made from the caller's template in the archive's folder and
 * replaces the archive only when it is complete, so a failed flush leaves the old archive as it
 * was.
 *
 * The library is self-contained: it calls zlib, libbz2 and the C library only. Its callers are
 * the disk-image library's NuFX container and the tools' tests.
 *
 * Conventions:
 *  - Every call returns a NuError: kNuErrNone (0) on success, a negative code otherwise.
 *  - Record and thread indices are small non-zero numbers, unique within one open archive and
 *    stable across NuFlush; 0 is never a valid index.
 *  - Record "positions" (NuGetRecordIdxByPosition, kNuAttrNumRecords) count the records that
 *    are in the archive file as last opened or flushed; pending additions and deletions do not
 *    change them until NuFlush.
 *  - Pointers handed out (NuGetRecord) stay valid until the next NuFlush, NuAbort or NuClose.
 *  - Error texts go to the archive's error-message handler, or to the global one when the
 *    archive has none; without any handler they are dropped. The handler receives a
 *    NuErrorMessage*.
 *  - One thread uses an archive at a time.
 */
#ifndef NUFXLIB_NUFXLIB_H
#define NUFXLIB_NUFXLIB_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The interface version this library implements. */
#define kNuVersionMajor 3
#define kNuVersionMinor 1
#define kNuVersionBug   0

/* ---------------------------------------------------------------------------------------------- */
/* Error codes */

typedef enum NuError {
    kNuErrNone = 0,

    kNuErrGeneric = -1,
    kNuErrInternal = -2,
    kNuErrUsage = -3,
    kNuErrSyntax = -4,
    kNuErrMalloc = -5,
    kNuErrInvalidArg = -6,
    kNuErrBadStruct = -7,
    kNuErrUnexpectedNil = -8,
    kNuErrBusy = -9,
    kNuErrSkipped = -10,
    kNuErrAborted = -11,
    kNuErrRename = -12,

    kNuErrFile = -20,
    kNuErrFileOpen = -21,
    kNuErrFileClose = -22,
    kNuErrFileRead = -23,
    kNuErrFileWrite = -24,
    kNuErrFileSeek = -25,
    kNuErrFileExists = -26,
    kNuErrFileNotFound = -27,
    kNuErrFileStat = -28,
    kNuErrFileNotReadable = -29,
    kNuErrDirExists = -30,
    kNuErrNotDir = -31,
    kNuErrNotRegularFile = -32,
    kNuErrDirCreate = -33,
    kNuErrOpenDir = -34,
    kNuErrReadDir = -35,
    kNuErrFileSetDate = -36,
    kNuErrFileSetAccess = -37,
    kNuErrFileAccessDenied = -38,

    kNuErrNotNuFX = -40,          /* no "NuFile" master header */
    kNuErrBadMHVersion = -41,     /* master header version we don't know */
    kNuErrRecHdrNotFound = -42,   /* no "NuFX" record header where one must be */
    kNuErrNoRecords = -43,
    kNuErrBadRecord = -44,        /* record header fields that cannot be right, or truncation */
    kNuErrBadMHCRC = -45,         /* master header checksum mismatch */
    kNuErrBadRHCRC = -46,         /* record header checksum mismatch */
    kNuErrBadThreadCRC = -47,     /* thread data doesn't match the CRC in its thread header */
    kNuErrBadDataCRC = -48,       /* CRC or checksum stored inside compressed data mismatch */

    kNuErrBadFormat = -50,        /* thread format (compression) not supported */
    kNuErrBadData = -51,          /* compressed data is damaged or lies about its length */
    kNuErrBufferOverrun = -52,    /* output larger than the sink's buffer */
    kNuErrBufferUnderrun = -53,
    kNuErrOutMax = -54,

    kNuErrNotFound = -60,
    kNuErrRecordNotFound = -61,   /* no record at that position */
    kNuErrRecIdxNotFound = -62,
    kNuErrThreadIdxNotFound = -63,
    kNuErrThreadIDNotFound = -64,
    kNuErrRecNameNotFound = -65,
    kNuErrRecordExists = -66,

    kNuErrAllDeleted = -70,
    kNuErrArchiveRO = -71,        /* change asked of a read-only archive */
    kNuErrModRecChange = -72,     /* threads can be added only to records added since the flush */
    kNuErrModThreadChange = -73,
    kNuErrThreadAdd = -74,        /* thread of that kind not allowed in that record */
    kNuErrNotPreSized = -75,
    kNuErrPreSizeOverflow = -76,
    kNuErrInvalidFilename = -77,

    kNuErrLeadingFssep = -80,
    kNuErrNotNewer = -81,
    kNuErrDuplicateNotFound = -82,
    kNuErrDamaged = -83,

    kNuErrIsBinary2 = -90,        /* Binary II wrapped archives are read-only here */
    kNuErrIsSelfExtracting = -91, /* self-extracting archives are read-only here */

    kNuErrUnknownFeature = -100,
    kNuErrUnsupFeature = -101
} NuError;

/* What a callback tells the library to do. */
typedef enum NuResult {
    kNuOK = 0,
    kNuSkip = 1,
    kNuAbort = 2,
    kNuRetry = 3,
    kNuIgnore = 4,
    kNuRename = 5,
    kNuOverwrite = 6
} NuResult;

/* ---------------------------------------------------------------------------------------------- */
/* Basic types */

typedef uint32_t NuRecordIdx;
typedef uint32_t NuThreadIdx;
typedef uint32_t NuThreadID;
typedef uint32_t NuValueID;
typedef uint32_t NuValue;
typedef uint32_t NuAttrID;
typedef uint32_t NuAttr;

typedef struct NuArchive NuArchive;        /* opaque */
typedef struct NuDataSource NuDataSource;  /* opaque */
typedef struct NuDataSink NuDataSink;      /* opaque */

/* A callback: error-message handler (args is a NuErrorMessage*) or a data source's free
 * function (args is the buffer being released). */
typedef NuResult (*NuCallback)(NuArchive* pArchive, void* args);

/* Returned by the handler setters when the archive argument is bad. */
#define kNuInvalidCallback ((NuCallback) -1)

/* Thread formats (the compression of a thread's data). */
typedef enum NuThreadFormat {
    kNuThreadFormatUncompressed = 0x0000,
    kNuThreadFormatHuffmanSQ = 0x0001,
    kNuThreadFormatLZW1 = 0x0002,
    kNuThreadFormatLZW2 = 0x0003,
    kNuThreadFormatLZC12 = 0x0004,
    kNuThreadFormatLZC16 = 0x0005,
    kNuThreadFormatDeflate = 0x0006,
    kNuThreadFormatBzip2 = 0x0007
} NuThreadFormat;

/* Thread classes and kinds. */
#define kNuThreadClassMessage  0x0000
#define kNuThreadClassControl  0x0001
#define kNuThreadClassData     0x0002
#define kNuThreadClassFilename 0x0003

#define kNuThreadKindDataFork  0x0000   /* class data */
#define kNuThreadKindDiskImage 0x0001   /* class data */
#define kNuThreadKindRsrcFork  0x0002   /* class data */

/* A thread ID is class << 16 | kind. */
#define NuMakeThreadID(cls, kind) ((NuThreadID) ((((uint32_t) (cls)) << 16) | (uint32_t) (kind)))
#define NuThreadIDGetClass(threadID) ((uint16_t) ((uint32_t) (threadID) >> 16))
#define NuThreadIDGetKind(threadID) ((uint16_t) ((threadID) & 0xffff))

#define kNuThreadIDOldComment 0x00000000u
#define kNuThreadIDComment    0x00000001u
#define kNuThreadIDIcon       0x00000002u
#define kNuThreadIDMkdir      0x00010000u
#define kNuThreadIDDataFork   0x00020000u
#define kNuThreadIDDiskImage  0x00020001u
#define kNuThreadIDRsrcFork   0x00020002u
#define kNuThreadIDFilename   0x00030000u
#define kNuThreadIDWildcard   0xffffffffu

/* File systems named in a record. */
typedef enum NuFileSysID {
    kNuFileSysUnknown = 0,
    kNuFileSysProDOS = 1,
    kNuFileSysDOS33 = 2,
    kNuFileSysDOS32 = 3,
    kNuFileSysPascal = 4,
    kNuFileSysMacHFS = 5,
    kNuFileSysMacMFS = 6,
    kNuFileSysLisa = 7,
    kNuFileSysCPM = 8,
    kNuFileSysCharFST = 9,
    kNuFileSysMSDOS = 10,
    kNuFileSysHighSierra = 11,
    kNuFileSysISO9660 = 12,
    kNuFileSysAppleShare = 13
} NuFileSysID;

/* NuFX date and time: the fields in archive order. year is years since 1900, day is 0-based,
 * month is 0-based (0 = January), weekDay is 1-based (1 = Sunday, 0 = unknown). */
typedef struct NuDateTime {
    uint8_t second;
    uint8_t minute;
    uint8_t hour;
    uint8_t year;
    uint8_t day;
    uint8_t month;
    uint8_t extra;
    uint8_t weekDay;
} NuDateTime;

/* ---------------------------------------------------------------------------------------------- */
/* Archive, record and thread descriptions */

#define kNufileIDLen 6
#define kNufxIDLen 4
#define kNuMasterHeaderSize 48

typedef struct NuMasterHeader {
    uint8_t mhNufileID[kNufileIDLen];
    uint16_t mhMasterCRC;
    uint32_t mhTotalRecords;
    NuDateTime mhArchiveCreateWhen;
    NuDateTime mhArchiveModWhen;
    uint16_t mhMasterVersion;
    uint32_t mhMasterEOF;
} NuMasterHeader;

typedef struct NuThread {
    /* from the thread header */
    uint16_t thThreadClass;
    uint16_t thThreadFormat;   /* a NuThreadFormat as stored: any 16-bit value may occur */
    uint16_t thThreadKind;
    uint16_t thThreadCRC;      /* CRC-16 of the uncompressed data (version 3 records) */
    uint32_t thThreadEOF;      /* uncompressed length as stored */
    uint32_t thCompThreadEOF;  /* bytes the thread occupies in the archive */

    /* worked out by the library */
    NuThreadIdx threadIdx;
    uint32_t actualThreadEOF;  /* uncompressed length; for a disk image at least the
                                  record's block count x block size (shorter threads are
                                  zero-padded to the whole disk) */
    int64_t fileOffset;        /* where the thread's data starts in the archive file */
} NuThread;

typedef struct NuRecord {
    /* from the record header */
    uint8_t recNufxID[kNufxIDLen];
    uint16_t recHeaderCRC;
    uint16_t recAttribCount;
    uint16_t recVersionNumber;
    uint32_t recTotalThreads;
    uint16_t recFileSysID;     /* a NuFileSysID as stored: any 16-bit value may occur */
    uint16_t recFileSysInfo;   /* low byte: the path separator of the stored name */
    uint32_t recAccess;
    uint32_t recFileType;
    uint32_t recExtraType;
    uint16_t recStorageType;   /* block size for disk images */
    NuDateTime recCreateWhen;
    NuDateTime recModWhen;
    NuDateTime recArchiveWhen;
    uint16_t recOptionSize;
    const uint8_t* recOptionList;  /* recOptionSize bytes, or null */
    uint16_t recFilenameLength;
    const char* recFilenameMOR;    /* name stored in the header (old records), or null */

    /* worked out by the library */
    NuRecordIdx recordIdx;
    const char* threadFilenameMOR; /* name from the filename thread, or null */
    const char* filenameMOR;       /* the name to show: thread name, header name or "" */
    const NuThread* pThreads;      /* recTotalThreads entries */
    uint32_t recHeaderLength;      /* header plus thread headers, in bytes */
    uint32_t totalCompLength;      /* sum of the threads' thCompThreadEOF */
    int64_t fileOffset;            /* where the record header starts in the archive file */
} NuRecord;

/* What NuAddRecord needs to know about a new record. storageNameMOR is the stored path name in
 * Mac OS Roman, components separated by fileSysInfo's low byte; threadID and origName are for
 * the caller's own bookkeeping and are not stored. */
typedef struct NuFileDetails {
    NuThreadID threadID;
    const void* origName;
    NuFileSysID fileSysID;
    uint16_t fileSysInfo;
    const char* storageNameMOR;
    uint32_t access;
    uint32_t fileType;
    uint32_t extraType;
    uint16_t storageType;
    NuDateTime createWhen;
    NuDateTime modWhen;
    NuDateTime archiveWhen;
} NuFileDetails;

/* What an error-message handler receives (as its void* argument). */
typedef struct NuErrorMessage {
    const char* message;
    NuError err;        /* kNuErrNone for debug messages */
    short isDebug;
    const char* file;
    int line;
    const char* function;
} NuErrorMessage;

/* ---------------------------------------------------------------------------------------------- */
/* Values, attributes and flags */

/* NuSetValue / NuGetValue identifiers. */
#define kNuValueIgnoreCRC       1   /* true: don't check header or data CRCs (default false) */
#define kNuValueDataCompression 2   /* kNuCompress... used for data added from now on */

/* kNuValueDataCompression values: the thread format + 10. */
#define kNuCompressNone    10
#define kNuCompressSQ      11       /* read only */
#define kNuCompressLZW1    12
#define kNuCompressLZW2    13       /* the default */
#define kNuCompressLZC12   14       /* not supported */
#define kNuCompressLZC16   15       /* not supported */
#define kNuCompressDeflate 16
#define kNuCompressBzip2   17

/* NuGetAttr identifiers. */
#define kNuAttrArchiveType  1
#define kNuAttrNumRecords   2
#define kNuAttrHeaderOffset 3
#define kNuAttrJunkOffset   4

/* kNuAttrArchiveType values. */
#define kNuArchiveUnknown   0
#define kNuArchiveNuFX      1
#define kNuArchiveNuFXInBNY 2
#define kNuArchiveNuFXSelfEx 3      /* a self-extracting archive (.sea): the archive follows the
                                       extractor's code; read only */

/* End-of-line conversion for data sinks: off, or lone CR and CR LF to LF. */
#define kNuConvertOff  0
#define kNuConvertOn   1
#define kNuConvertAuto 2            /* not supported: NuCreateDataSinkForBuffer refuses it */

/* NuOpenRW flags. */
#define kNuOpenCreat 0x0001         /* a missing or empty file starts a new archive */
#define kNuOpenExcl  0x0002         /* with kNuOpenCreat: fail when the file exists */

/* NuFlush status flags. */
#define kNuFlushSucceeded    0x0001u
#define kNuFlushAborted      0x0002u   /* nothing was changed on disk */
#define kNuFlushCorrupted    0x0004u
#define kNuFlushReadOnly     0x0008u
#define kNuFlushInaccessible 0x0010u

/* ---------------------------------------------------------------------------------------------- */
/* Functions */

/* Version of the interface: 3.1.0. Any out-parameter may be null. */
NuError NuGetVersion(int32_t* pMajorVersion, int32_t* pMinorVersion, int32_t* pBugVersion,
    const char** ppBuildDate, const char** ppBuildFlags);

/* Open an existing archive for reading. */
NuError NuOpenRO(const char* archivePathname, NuArchive** ppArchive);

/* Open an archive for reading and changing. tempPathname is the template for the rewrite's
 * temporary file: a trailing "XXXXXX" is replaced by a unique suffix when the file is made
 * (at NuFlush); the temporary file should be in the archive's folder so that it can be renamed
 * over the archive. flags: kNuOpenCreat, kNuOpenExcl. */
NuError NuOpenRW(const char* archivePathname, const char* tempPathname, uint32_t flags,
    NuArchive** ppArchive);

/* Write all pending changes (through the temporary file). *pStatusFlags (may be null) gets
 * kNuFlushSucceeded or kNuFlushAborted; after a failure the archive file and the pending
 * changes are as they were. */
NuError NuFlush(NuArchive* pArchive, uint32_t* pStatusFlags);
/* NuFlush that also writes an archive never written before when it holds no records, so that
 * a new, empty archive exists on disk (a master header and nothing else). */
NuError NuFlushNew(NuArchive* pArchive, uint32_t* pStatusFlags);

/* Discard all pending changes. */
NuError NuAbort(NuArchive* pArchive);

/* Flush pending changes (read-write archives) and close. When that flush fails the archive
 * stays open and the error is returned; NuAbort first to close without writing. */
NuError NuClose(NuArchive* pArchive);

NuError NuGetAttr(NuArchive* pArchive, NuAttrID ident, NuAttr* pAttr);
NuError NuGetValue(NuArchive* pArchive, NuValueID ident, NuValue* pValue);
NuError NuSetValue(NuArchive* pArchive, NuValueID ident, NuValue value);

NuError NuGetMasterHeader(NuArchive* pArchive, const NuMasterHeader** ppMasterHeader);
NuError NuGetRecordIdxByPosition(NuArchive* pArchive, uint32_t position, NuRecordIdx* pRecordIdx);
NuError NuGetRecord(NuArchive* pArchive, NuRecordIdx recordIdx, const NuRecord** ppRecord);

/* Threads of a record: their count, and the idx'th (null when out of range). */
uint32_t NuRecordGetNumThreads(const NuRecord* pRecord);
#define NuGetThread(pRecord, idx) \
    ((const NuThread*) ((uint32_t) (idx) < (uint32_t) (pRecord)->recTotalThreads ? \
        &(pRecord)->pThreads[(idx)] : 0))
#define NuGetThreadID(pThread) NuMakeThreadID((pThread)->thThreadClass, (pThread)->thThreadKind)

/* A sink that writes into the caller's buffer (bufLen bytes). doExpand false copies the thread's
 * stored bytes as they are. Successive extractions append. */
NuError NuCreateDataSinkForBuffer(short doExpand, NuValue convertEOL, uint8_t* buffer,
    uint32_t bufLen, NuDataSink** ppDataSink);
NuError NuDataSinkGetOutCount(NuDataSink* pDataSink, uint32_t* pOutCount);
NuError NuFreeDataSink(NuDataSink* pDataSink);

/* Extract one thread into a sink: the output is checked against every CRC the archive keeps
 * for it (unless kNuValueIgnoreCRC), and must be exactly the thread's length. */
NuError NuExtractThread(NuArchive* pArchive, NuThreadIdx threadIdx, NuDataSink* pDataSink);

/* A source over the caller's memory: buffer + offset, length bytes, which must stay valid until
 * the thread has been flushed or discarded. threadFormat uncompressed means the library
 * compresses it; any other format means the bytes are already compressed and otherLen is their
 * uncompressed length. For comments otherLen is the space to reserve. freeFunc (may be null) is
 * called with the buffer when the library is done with it. */
NuError NuCreateDataSourceForBuffer(NuThreadFormat threadFormat, uint32_t otherLen,
    const uint8_t* buffer, long offset, long length, NuCallback freeFunc,
    NuDataSource** ppDataSource);
NuError NuFreeDataSource(NuDataSource* pDataSource);

/* Queue a new record; its threads follow with NuAddThread. */
NuError NuAddRecord(NuArchive* pArchive, const NuFileDetails* pFileDetails,
    NuRecordIdx* pRecordIdx);
/* Queue a thread for a record added since the last flush. On success the data source belongs
 * to the library. pThreadIdx may be null. */
NuError NuAddThread(NuArchive* pArchive, NuRecordIdx recordIdx, NuThreadID threadID,
    NuDataSource* pDataSource, NuThreadIdx* pThreadIdx);
/* Queue the removal of a record (or drop a record added since the last flush). */
NuError NuDeleteRecord(NuArchive* pArchive, NuRecordIdx recordIdx);

/* Message handlers; each returns the previous one. */
NuCallback NuSetErrorMessageHandler(NuArchive* pArchive, NuCallback pErrorMessageHandlerFunc);
NuCallback NuSetGlobalErrorMessageHandler(NuCallback pErrorMessageHandlerFunc);

/* Fixed text for an error code (never null). */
const char* NuStrError(NuError err);

#ifdef __cplusplus
}
#endif

#endif /* NUFXLIB_NUFXLIB_H */
