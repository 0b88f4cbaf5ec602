/*
 * NuFXWrapper.cpp: disk images held in NuFX archives, read and rewritten through the NuFX layer.
 */
#include "NuFXWrapper.h"
#include "NufxLib.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

namespace DiskImgLib {

namespace {

/* Forwards the archive layer's messages to the library's debug channel. */
NuResult ErrMsgHandler(NuArchive* /*pArchive*/, void* vErrorMessage)
{
    const NuErrorMessage* pMsg = (const NuErrorMessage*) vErrorMessage;
    // Debug messages carry a [D] prefix so they can be told apart from real errors in the same
    // channel.
    Global::PrintDebugMsg(pMsg->file, pMsg->line, pMsg->isDebug ? "[D] %s\n" : "%s\n", pMsg->message);
    return kNuOK;
}

}  // namespace

void InstallNuFXMessageHandler(NuArchive* pArchive)
{
    NuSetErrorMessageHandler(pArchive, ErrMsgHandler);
}

/* A host time, taken as local time, as a NuFX date-time. */
void UNIXTimeToDateTime(const time_t* pWhen, NuDateTime* pDateTime)
{
    struct tm tmbuf;
    localtime_r(pWhen, &tmbuf);
    pDateTime->second = (uint8_t) tmbuf.tm_sec;
    pDateTime->minute = (uint8_t) tmbuf.tm_min;
    pDateTime->hour = (uint8_t) tmbuf.tm_hour;
    // tm_year counts from 1900, so 2005 is stored as 105.
    pDateTime->year = (uint8_t) tmbuf.tm_year;
    // Days are stored from zero, so the 1st becomes 0; months need no shift because tm_mon already
    // starts at zero.
    pDateTime->day = (uint8_t) (tmbuf.tm_mday - 1);
    pDateTime->month = (uint8_t) tmbuf.tm_mon;
    pDateTime->extra = 0;
    // tm_wday has Sunday as 0, while the stored weekday starts at 1, so Sunday becomes 1 and
    // Saturday 7.
    pDateTime->weekDay = (uint8_t) (tmbuf.tm_wday + 1);
}

namespace {

DIError HeaderErrToDIError(NuError nerr)
{
    // Only the two header CRC failures keep their meaning; any other archive error becomes the
    // generic one.
    return (nerr == kNuErrBadMHCRC || nerr == kNuErrBadRHCRC) ? kDIErrBadChecksum : kDIErrGeneric;
}

}  // namespace

// Closing goes through CloseNuFX, which aborts first, so changes not yet written by Flush are lost
// here.
WrapperNuFX::~WrapperNuFX()
{
    CloseNuFX();
    delete[] fStorageName;
}

// Builds a temp file template in the same directory as path. The caller owns the result and must
// release it with delete[].
char* WrapperNuFX::GenTempPath(const char* path)
{
    static const char kTmpTemplate[] = "DItmp_XXXXXX";
    assert(path != nullptr && path[0] != '\0');
    const char* cp = strrchr(path, '/');
    const char* cp2 = strrchr(path, ':');
    // The rightmost of '/', ':' and '\\' wins, so paths in any of these styles are cut at the last
    // directory.
    if (cp2 != nullptr && (cp == nullptr || cp2 > cp))
        cp = cp2;
    cp2 = strrchr(path, '\\');
    if (cp2 != nullptr && (cp == nullptr || cp2 > cp))
        cp = cp2;
    // The separator itself is kept. "/disks/a.shk" gives 7 and the result "/disks/DItmp_XXXXXX"; a
    // bare file name gives 0 and just the template.
    size_t dirLen = cp == nullptr ? 0 : (size_t) (cp - path) + 1;
    char* tmpPath = new char[dirLen + sizeof(kTmpTemplate)];
    memcpy(tmpPath, path, dirLen);
    // sizeof counts the terminating NUL, so this copy also ends the string.
    memcpy(tmpPath + dirLen, kTmpTemplate, sizeof(kTmpTemplate));
    LOGI("  NuFX GenTempPath '%s' -> '%s'", path, tmpPath);
    return tmpPath;
}

// Opens the archive and accepts it only if it holds exactly one record with a disk image thread.
// The output arguments are written only on success, and the caller then owns the open archive.
// pThreadFormat may be null.
DIError WrapperNuFX::OpenNuFX(const char* pathName, NuArchive** ppArchive, uint32_t* pThreadIdx, long* pLength,
                              bool readOnly, int* pThreadFormat)
{
    NuArchive* pArchive = nullptr;
    NuError nerr;
    DIError dierr = kDIErrGeneric;
    LOGI("Opening file '%s' to test for NuFX", pathName);

    if (readOnly) {
        nerr = NuOpenRO(pathName, &pArchive);
        if (nerr != kNuErrNone)
            LOGI(" NuFX unable to open archive (err=%d)", nerr);
    } else {
        std::unique_ptr<char[]> tmpPath(GenTempPath(pathName));
        nerr = NuOpenRW(pathName, tmpPath.get(), 0, &pArchive);
        if (nerr != kNuErrNone)
            LOGI(" NuFX OpenRW failed (nerr=%d)", nerr);
    }
    if (nerr != kNuErrNone)
        return HeaderErrToDIError(nerr);

    NuSetErrorMessageHandler(pArchive, ErrMsgHandler);

    const NuRecord* pRecord = nullptr;
    NuAttr numRecords = 0;
    NuRecordIdx recordIdx = 0;
    nerr = NuGetAttr(pArchive, kNuAttrNumRecords, &numRecords);
    if (nerr != kNuErrNone) {
        LOGI(" NuFX unable to get record count (err=%d)", nerr);
        dierr = HeaderErrToDIError(nerr);
        goto bail;
    }
    // Several records mean an ordinary file archive, which gets its own error code so the caller
    // can tell it from a damaged or empty one.
    if (numRecords != 1) {
        LOGI(" NuFX archive has %d entries, not disk-only", (int) numRecords);
        dierr = numRecords > 1 ? kDIErrFileArchive : kDIErrGeneric;
        goto bail;
    }
    nerr = NuGetRecordIdxByPosition(pArchive, 0, &recordIdx);
    if (nerr != kNuErrNone) {
        LOGI(" NuFX unable to get first recordIdx (err=%d)", nerr);
        dierr = HeaderErrToDIError(nerr);
        goto bail;
    }
    nerr = NuGetRecord(pArchive, recordIdx, &pRecord);
    if (nerr != kNuErrNone) {
        LOGI(" NuFX unable to get first record (err=%d)", nerr);
        dierr = HeaderErrToDIError(nerr);
        goto bail;
    }

    // The first disk image thread found is used; other kinds of thread in the record are passed
    // over.
    for (uint32_t idx = 0; idx < NuRecordGetNumThreads(pRecord); idx++) {
        const NuThread* pThread = NuGetThread(pRecord, idx);
        if (NuGetThreadID(pThread) != kDiskImageThreadID)
            continue;
        // Refused before any output is set, because ExtractDiskImage asserts a length above zero.
        if (pThread->actualThreadEOF == 0) {
            LOGI(" NuFX length of disk image is bad (%ld)", (long) pThread->actualThreadEOF);
            dierr = kDIErrGeneric;
            goto bail;
        }
        *pThreadIdx = pThread->threadIdx;
        *pLength = (long) pThread->actualThreadEOF;
        if (pThreadFormat != nullptr)
            *pThreadFormat = (int) pThread->thThreadFormat;
        *ppArchive = pArchive;
        // Success leaves without passing through bail, so the archive stays open for the caller.
        return kDIErrNone;
    }
    LOGI(" NuFX no disk image found in first record");
    dierr = kDIErrFileArchive;

bail:
    NuClose(pArchive);
    return dierr;
}

// Expands the thread into a newly allocated buffer of length bytes. On failure the buffer is freed
// here and *ppData is left untouched.
DIError WrapperNuFX::ExtractDiskImage(NuArchive* pArchive, uint32_t threadIdx, long length, uint8_t** ppData)
{
    assert(length > 0);
    // A disk image larger than the largest buffer the library holds is refused before allocating.
    if (length > GFDBuffer::kMaxReasonableSize) {
        LOGI(" NuFX disk image too large (%ld)", length);
        return kDIErrTooBig;
    }
    uint8_t* buf = (uint8_t*) malloc(length);
    if (buf == nullptr)
        return kDIErrMalloc;

    NuDataSink* pSink = nullptr;
    // The first argument asks for expanded data, and line-ending conversion is off because sector
    // data is binary and must come out byte for byte.
    NuError nerr = NuCreateDataSinkForBuffer(true, kNuConvertOff, buf, (uint32_t) length, &pSink);
    if (nerr != kNuErrNone) {
        LOGI(" NuFX: unable to create data sink (err=%d)", nerr);
    } else {
        nerr = NuExtractThread(pArchive, threadIdx, pSink);
        if (nerr != kNuErrNone)
            LOGI(" NuFX: unable to extract thread (err=%d)", nerr);
        // The sink goes whether or not extraction worked; the buffer it wrote into is separate and
        // lives on.
        NuFreeDataSink(pSink);
    }
    if (nerr != kNuErrNone) {
        free(buf);
        switch (nerr) {
        case kNuErrBadDataCRC:
        case kNuErrBadThreadCRC: return kDIErrBadChecksum;
        case kNuErrBadData: return kDIErrBadCompressedData;
        case kNuErrBadFormat: return kDIErrUnsupportedCompression;
        default: return kDIErrGeneric;
        }
    }
    *ppData = buf;
    return kDIErrNone;
}

// Does nothing when no archive is open, so Prep may call it after a failure and the destructor
// again later.
DIError WrapperNuFX::CloseNuFX()
{
    if (fpArchive == nullptr)
        return kDIErrNone;
    // Drops queued changes before closing. Only what NuFlush has already written remains in the
    // file.
    NuAbort(fpArchive);
    NuError nerr = NuClose(fpArchive);
    // Cleared even if NuClose failed, so the same handle is never closed twice.
    fpArchive = nullptr;
    if (nerr != kNuErrNone) {
        LOGI("WARNING: NuClose failed");
        return kDIErrGeneric;
    }
    return kDIErrNone;
}

// Runs the same checks as Prep's open, but read-only, and closes the archive at once without
// extracting the image.
DIError WrapperNuFX::Test(GenericFD* pGFD, di_off_t /*wrappedLength*/)
{
    const char* path = pGFD->GetPathName();
    if (path == nullptr) {
        LOGI("Can't test NuFX on non-file");
        return kDIErrNotSupported;
    }
    LOGI("Testing for NuFX");
    NuArchive* pArchive = nullptr;
    uint32_t threadIdx;
    long length;
    DIError dierr = OpenNuFX(path, &pArchive, &threadIdx, &length, true);
    if (dierr != kDIErrNone)
        return dierr;
    NuClose(pArchive);
    return kDIErrNone;
}

// Opens the archive, expands the whole image into memory and hands back a descriptor on that
// buffer. The archive stays open in fpArchive so that Flush can later replace the record.
DIError WrapperNuFX::Prep(GenericFD* pGFD, di_off_t /*wrappedLength*/, bool readOnly, di_off_t* pLength,
                          DiskImg::PhysicalFormat* pPhysical, DiskImg::SectorOrder* pOrder,
                          int16_t* /*pDiskVolNum*/, LinearBitmap** /*ppBadBlockMap*/, GenericFD** ppNewGFD)
{
    const char* path = pGFD->GetPathName();
    if (path == nullptr)
        return kDIErrNotSupported;
    // Copied before the close below, since the pointer belongs to the descriptor being closed.
    std::string pathName(path);
    pGFD->Close();   // the archive layer works on the file by its name from here on

    long length = 0;
    DIError dierr = OpenNuFX(pathName.c_str(), &fpArchive, &fThreadIdx, &length, readOnly, &fThreadFormat);
    if (dierr != kDIErrNone)
        return dierr;
    uint8_t* buf = nullptr;
    dierr = ExtractDiskImage(fpArchive, fThreadIdx, length, &buf);
    if (dierr != kDIErrNone) {
        // A failed Prep must not leave the archive open in fpArchive.
        CloseNuFX();
        return dierr;
    }
    auto pData = std::make_unique<GFDBuffer>();
    dierr = pData->Open(buf, length, true, false, readOnly);
    if (dierr != kDIErrNone) {
        free(buf);
        CloseNuFX();
        return dierr;
    }
    *pLength = length;
    *pPhysical = DiskImg::kPhysicalFormatSectors;
    *pOrder = DiskImg::kSectorOrderProDOS;
    *ppNewGFD = pData.release();
    LOGI(" NuFX is ready, threadIdx=%d", (int) fThreadIdx);
    return kDIErrNone;
}

// Opens a new archive and supplies an in-memory image to fill. No record is added until Flush
// runs, which is why the wrapped length is reported as 0.
DIError WrapperNuFX::Create(di_off_t length, DiskImg::PhysicalFormat physical, DiskImg::SectorOrder order,
                            int16_t /*dosVolumeNum*/, GenericFD* pWrapperGFD, di_off_t* pWrappedLength,
                            GenericFD** pDataFD)
{
    assert(length > 0 && physical == DiskImg::kPhysicalFormatSectors && order == DiskImg::kSectorOrderProDOS);
    (void) physical;
    (void) order;
    const char* path = pWrapperGFD->GetPathName();
    if (path == nullptr)
        return kDIErrNotSupported;
    std::string pathName(path);
    pWrapperGFD->Close();

    std::unique_ptr<char[]> tmpPath(GenTempPath(pathName.c_str()));
    NuError nerr = NuOpenRW(pathName.c_str(), tmpPath.get(), kNuOpenCreat, &fpArchive);
    if (nerr != kNuErrNone) {
        LOGI(" NuFX OpenRW failed (nerr=%d)", nerr);
        fpArchive = nullptr;
        return kDIErrGeneric;
    }
    NuSetErrorMessageHandler(fpArchive, ErrMsgHandler);

    auto pData = std::make_unique<GFDBuffer>();
    DIError dierr = pData->Open(nullptr, length, true, false, false);
    if (dierr != kDIErrNone)
        return dierr;
    *pDataFD = pData.release();
    *pWrappedLength = 0;
    // Zero marks that no disk image is stored yet, so the first Flush skips its delete step.
    fThreadIdx = 0;
    return kDIErrNone;
}

// Replaces the stored image as a whole: the old record's deletion, the new record and its thread
// are queued, and NuFlush then applies them together.
DIError WrapperNuFX::Flush(GenericFD* /*pWrapperGFD*/, GenericFD* pDataGFD, di_off_t dataLen,
                           di_off_t* /*pWrappedLen*/)
{
    NuError nerr;
    if (fThreadIdx != 0) {
        NuRecordIdx recordIdx;
        nerr = NuGetRecordIdxByPosition(fpArchive, 0, &recordIdx);
        if (nerr != kNuErrNone) {
            LOGI(" NuFX unable to get first recordIdx (err=%d)", nerr);
            return kDIErrGeneric;
        }
        // This only queues the deletion; until NuFlush succeeds, the NuAbort at bail can still
        // take it back.
        nerr = NuDeleteRecord(fpArchive, recordIdx);
        if (nerr != kNuErrNone) {
            LOGI(" NuFX unable to delete first record (err=%d)", nerr);
            return kDIErrGeneric;
        }
    }
    // The record stores its size in 512-byte blocks, so a partial block could not be described.
    assert(dataLen % 512 == 0);

    // fCompressType is an offset from kNuCompressNone, with 0 meaning uncompressed. A failure here
    // is only logged and the flush goes on.
    nerr = NuSetValue(fpArchive, kNuValueDataCompression, (NuValue) (fCompressType + kNuCompressNone));
    if (nerr != kNuErrNone)
        LOGI("WARNING: unable to set compression to format %d", fCompressType);

    time_t now = time(nullptr);
    NuFileDetails details = {};
    details.threadID = kDiskImageThreadID;
    details.storageNameMOR = fStorageName != nullptr ? fStorageName : "NEW.DISK";
    details.fileSysID = kNuFileSysUnknown;
    details.fileSysInfo = ':';
    details.access = 0xe3;
    details.fileType = 0;
    // For a disk image this field holds the block count and storageType the block size: 819200
    // bytes gives 1600 blocks of 512.
    details.extraType = (uint32_t) (dataLen / 512);
    details.storageType = 512;
    UNIXTimeToDateTime(&now, &details.createWhen);
    details.modWhen = details.archiveWhen = details.createWhen;

    // The data source reads straight from memory, so the descriptor must be a GFDBuffer, as those
    // made by Prep and Create are.
    GFDBuffer* pBuf = dynamic_cast<GFDBuffer*>(pDataGFD);
    assert(pBuf != nullptr);
    NuRecordIdx recordIdx = 0;
    NuThreadIdx threadIdx = 0;
    NuDataSource* pSource = nullptr;
    uint32_t status = 0;
    DIError dierr = kDIErrGeneric;

    nerr = NuAddRecord(fpArchive, &details, &recordIdx);
    if (nerr != kNuErrNone) {
        LOGI(" NuFX AddRecord failed (nerr=%d)", nerr);
        goto bail;
    }
    // The null argument is the release callback: the archive layer will not free the buffer, which
    // must stay valid until NuFlush has read it.
    nerr = NuCreateDataSourceForBuffer(kNuThreadFormatUncompressed, 0, (const uint8_t*) pBuf->GetBuffer(), 0,
                                       (long) dataLen, nullptr, &pSource);
    if (nerr != kNuErrNone) {
        LOGI(" NuFX unable to create NufxLib data source (nerr=%d)", nerr);
        goto bail;
    }
    nerr = NuAddThread(fpArchive, recordIdx, kDiskImageThreadID, pSource, &threadIdx);
    if (nerr != kNuErrNone) {
        LOGI(" NuFX AddThread failed (nerr=%d)", nerr);
        goto bail;
    }
    pSource = nullptr;   // the archive layer owns it now
    nerr = NuFlush(fpArchive, &status);
    if (nerr != kNuErrNone) {
        LOGI(" NuFX flush failed (nerr=%d, status=%u)", nerr, status);
        goto bail;
    }
    // Recorded only after the write succeeded. The nonzero index makes the next Flush delete this
    // record first, and the format feeds GetCompressionName.
    fThreadIdx = threadIdx;
    fThreadFormat = fCompressType;
    return kDIErrNone;

bail:
    // Non-null only if the source was created but NuAddThread did not take it over.
    if (pSource != nullptr)
        NuFreeDataSource(pSource);
    // Leave nothing half-queued for the next flush to trip over.
    NuAbort(fpArchive);
    return dierr;
}

// The table is indexed by thread format, so 0 is "uncompressed" and 3 is "LZW/2". Values outside 0
// to 7 return null, which callers must check.
const char* WrapperNuFX::GetCompressionName() const
{
    static const char* const kNames[] = { "uncompressed", "SQueeze", "LZW/1", "LZW/2",
                                          "LZC-12", "LZC-16", "deflate", "bzip2" };
    if (fThreadFormat < 0 || fThreadFormat >= (int) (sizeof(kNames) / sizeof(kNames[0])))
        return nullptr;
    return kNames[fThreadFormat];
}

// Keeps its own copy of the name and frees the previous one. It takes effect at the next Flush,
// which uses "NEW.DISK" when none is set.
void WrapperNuFX::SetStorageName(const char* name)
{
    delete[] fStorageName;
    fStorageName = StrcpyNew(name);
}

}  // namespace DiskImgLib
