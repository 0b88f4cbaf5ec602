/*
 * Extract.cpp: data sinks and thread extraction.
 *
 * A thread's stored bytes are read whole (their length was checked against the file when the
 * archive was opened) and expanded straight into the sink's buffer, which must have room for
 * the thread's full length before anything is written.
 */
#include "NufxLibPriv.h"

#include <cstring>

using namespace NuFX;

namespace {

/* Finds a thread of the archive's records by index. */
const NuThread* FindThread(NuArchive* pArchive, NuThreadIdx threadIdx, const Record** ppRecord)
{
    // A linear search in record order, where the first match wins. *ppRecord is written only on a
    // hit, so the caller must test the returned pointer before using the record.
    for (const auto& record : pArchive->records) {
        for (const NuThread& thread : record->threads) {
            if (thread.threadIdx == threadIdx) {
                *ppRecord = record.get();
                return &thread;
            }
        }
    }
    return nullptr;
}

/* Lone CR and CR LF become LF. Returns the new length. */
size_t ConvertEOL(const uint8_t* in, size_t len, uint8_t* out)
{
    // outPos never passes i, so in and out may be the same buffer, which NuExtractThread relies
    // on. The five bytes "a CR LF b CR" become the four bytes "a LF b LF"; a lone LF is copied as
    // it is.
    size_t outPos = 0;
    for (size_t i = 0; i < len; i++) {
        if (in[i] == '\r') {
            out[outPos++] = '\n';
            if (i + 1 < len && in[i + 1] == '\n')
                i++;
        } else {
            out[outPos++] = in[i];
        }
    }
    return outPos;
}

} // namespace

// The sink keeps the caller's pointer, not a copy, so the buffer must outlive every extraction
// into it. On a bad argument *ppDataSink is left null.
extern "C" NuError NuCreateDataSinkForBuffer(short doExpand, NuValue convertEOL, uint8_t* buffer,
    uint32_t bufLen, NuDataSink** ppDataSink)
{
    if (ppDataSink == nullptr)
        return kNuErrInvalidArg;
    *ppDataSink = nullptr;
    // A null buffer is accepted only with a length of zero.
    if ((buffer == nullptr && bufLen > 0) ||
        (convertEOL != kNuConvertOff && convertEOL != kNuConvertOn))
        return kNuErrInvalidArg;
    auto* sink = new NuDataSink;
    sink->doExpand = doExpand != 0;
    sink->convertEOL = convertEOL;
    sink->buffer = buffer;
    sink->bufLen = bufLen;
    *ppDataSink = sink;
    return kNuErrNone;
}

extern "C" NuError NuDataSinkGetOutCount(NuDataSink* pDataSink, uint32_t* pOutCount)
{
    if (pDataSink == nullptr || pOutCount == nullptr)
        return kNuErrInvalidArg;
    *pOutCount = pDataSink->outCount;
    return kNuErrNone;
}

// Deleting a null pointer does nothing, so a null sink also returns kNuErrNone.
extern "C" NuError NuFreeDataSink(NuDataSink* pDataSink)
{
    delete pDataSink;
    return kNuErrNone;
}

extern "C" NuError NuExtractThread(NuArchive* pArchive, NuThreadIdx threadIdx,
    NuDataSink* pDataSink)
{
    BusyGuard guard(pArchive);
    if (guard.Status() != kNuErrNone)
        return guard.Status();
    if (pDataSink == nullptr)
        return kNuErrInvalidArg;

    const Record* record = nullptr;
    const NuThread* thread = FindThread(pArchive, threadIdx, &record);
    if (thread == nullptr) {
        NUFX_ERR(pArchive, kNuErrThreadIdxNotFound, "no thread with index %u", threadIdx);
        return kNuErrThreadIdxNotFound;
    }

    NuDataSink& sink = *pDataSink;
    const uint32_t room = sink.bufLen - sink.outCount;
    const uint32_t wantLen = sink.doExpand ? thread->actualThreadEOF : thread->thCompThreadEOF;
    if (wantLen > room && !(sink.doExpand && sink.convertEOL == kNuConvertOn)) {
        NUFX_ERR(pArchive, kNuErrBufferOverrun,
            "thread %u needs %u bytes but the buffer has room for %u", threadIdx, wantLen, room);
        return kNuErrBufferOverrun;
    }

    if (!sink.doExpand) {
        NuError err = ReadAt(pArchive, pArchive->fd, thread->fileOffset,
            sink.buffer + sink.outCount, thread->thCompThreadEOF);
        if (err != kNuErrNone)
            return err;
        sink.outCount += thread->thCompThreadEOF;
        return kNuErrNone;
    }
    std::vector<uint8_t> stored(thread->thCompThreadEOF);
    NuError err = ReadAt(pArchive, pArchive->fd, thread->fileOffset, stored.data(), stored.size());
    if (err != kNuErrNone)
        return err;

    // Expand into the sink's buffer, or into scratch space when the ends of lines change.
    std::vector<uint8_t> scratch;
    uint8_t* out = sink.buffer + sink.outCount;
    if (sink.convertEOL == kNuConvertOn) {
        scratch.resize(thread->actualThreadEOF);
        out = scratch.data();
    }
    // A disk thread may store fewer bytes than its disk: the rest of the disk is zeros.
    const uint32_t expandLen = (thread->thThreadEOF != 0 &&
                                   thread->thThreadEOF < thread->actualThreadEOF)
        ? thread->thThreadEOF : thread->actualThreadEOF;
    const bool checkCRC = !pArchive->ignoreCRC;
    const char* why = "damaged data";
    err = ExpandThreadData(thread->thThreadFormat, stored.data(), stored.size(), out, expandLen,
        checkCRC, &why);
    if (err != kNuErrNone) {
        NUFX_ERR(pArchive, err, "unable to expand thread %u of '%s' (format %u): %s", threadIdx,
            record->pub.filenameMOR, thread->thThreadFormat, why);
        return err;
    }
    const uint32_t padLen = thread->actualThreadEOF - expandLen;
    if (padLen > 0)
        memset(out + expandLen, 0, padLen);

    // Version 3 records keep a CRC of every data thread's uncompressed bytes. For a padded disk
    // some archivers cover the stored bytes, others the whole disk: either one is right.
    if (checkCRC && record->pub.recVersionNumber >= 3 &&
        thread->thThreadClass == kNuThreadClassData) {
        uint16_t crc = CalcCRC16(kNuThreadCRCSeed, out, expandLen);
        if (crc != thread->thThreadCRC && padLen > 0)
            crc = CalcCRC16(crc, out + expandLen, padLen);
        if (crc != thread->thThreadCRC) {
            NUFX_ERR(pArchive, kNuErrBadThreadCRC,
                "thread %u of '%s': data CRC 0x%04x doesn't match the stored 0x%04x", threadIdx,
                record->pub.filenameMOR, crc, thread->thThreadCRC);
            return kNuErrBadThreadCRC;
        }
    }

    if (sink.convertEOL == kNuConvertOn) {
        size_t len = ConvertEOL(scratch.data(), scratch.size(), scratch.data());
        if (len > room) {
            NUFX_ERR(pArchive, kNuErrBufferOverrun,
                "thread %u needs %zu bytes but the buffer has room for %u", threadIdx, len, room);
            return kNuErrBufferOverrun;
        }
        if (len > 0)
            memcpy(sink.buffer + sink.outCount, scratch.data(), len);
        sink.outCount += static_cast<uint32_t>(len);
    } else {
        sink.outCount += thread->actualThreadEOF;
    }
    return kNuErrNone;
}
