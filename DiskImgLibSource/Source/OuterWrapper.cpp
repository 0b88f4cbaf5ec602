/*
 * OuterWrapper.cpp: gzip and single-member ZIP layers around a whole image file.
 *
 * Both hold the uncompressed bytes in memory. Saving writes a complete new host file beside the old
 * one and renames it into place, so a failed save leaves the previous file intact.
 */
#include "OuterWrapperImpl.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <vector>
#include <zlib.h>

namespace DiskImgLib {

/* Hands a malloc'd buffer to a memory stream that owns it. */
static DIError WrapBuffer(uint8_t* buf, di_off_t length, bool readOnly, GenericFD** ppGFD)
{
    auto pBuf = std::make_unique<GFDBuffer>();
    DIError dierr = pBuf->Open(buf, length, true, false, readOnly);
    if (dierr != kDIErrNone) {
        // The stream did not take the buffer, so it is freed here. Callers give up buf whether the
        // call succeeds or fails, and must not free it themselves.
        free(buf);
        return dierr;
    }
    *ppGFD = pBuf.release();
    return kDIErrNone;
}

/* ---------------------------------------------------------------------------------------------- */
/* gzip */

DIError OuterGzip::Test(GenericFD* pGFD, di_off_t /*outerLength*/)
{
    // Load opens the file by name through zlib, so a stream without a path is turned away at this
    // point.
    if (pGFD->GetPathName() == nullptr) {
        LOGI("Can't test gzip on non-file");
        return kDIErrNotSupported;
    }
    uint8_t magic[2];
    if (pGFD->Rewind() != kDIErrNone || pGFD->Read(magic, 2) != kDIErrNone)
        return kDIErrGeneric;
    return (magic[0] == 0x1f && magic[1] == 0x8b) ? kDIErrNone : kDIErrGeneric;
}

// Unpacks the whole stream into a malloc'd buffer that grows as needed, because the unpacked size
// is not known beforehand. On success the caller owns *pBuf; on failure the buffer is freed and
// the out parameters are untouched.
DIError OuterGzip::ExtractGzipImage(void* gzfpArg, uint8_t** pBuf, di_off_t* pLength)
{
    gzFile gzfp = (gzFile) gzfpArg;
    // One KB more than the disk needs leaves room after a 140 KB image, so the next read can
    // report the end of the file without the buffer growing first.
    long allocLen = 0x23400;   // a 140 KB disk plus 1 KB
    uint8_t* buf = (uint8_t*) malloc(allocLen);
    if (buf == nullptr) {
        LOGI("  ExGZ failed buffer alloc (%ld)", allocLen);
        return kDIErrMalloc;
    }
    long length = 0;
    while (true) {
        int got = gzread(gzfp, buf + length, (unsigned) (allocLen - length));
        if (got == 0) {
            // The end of the file can also be a stream that broke off; zlib says which.
            int errnum = Z_OK;
            gzerror(gzfp, &errnum);
            if (errnum != Z_OK && errnum != Z_STREAM_END)
                got = -1;
        }
        if (got < 0) {
            // Exactly 140 KB or 800 KB came out before the error, which is a full floppy image, so
            // the data is kept and flagged as damaged. At any other length the break may lie
            // inside the image, and the load fails.
            if (length == 143360 || length == 819200) {
                LOGI("WARNING: accepting damaged gzip file");
                fWrapperDamaged = true;
                break;
            }
            free(buf);
            return kDIErrReadFailed;
        }
        if (got == 0)
            break;
        length += got;
        // Checked after each read and before the buffer grows, so a small file that expands
        // enormously is stopped early.
        if (length > kMaxUncompressed) {
            LOGI("  ExGZ excessive size, probably not a disk image");
            free(buf);
            return kDIErrTooBig;
        }
        // Growing as soon as the buffer is full means gzread is never asked for 0 bytes, whose
        // result of 0 would look like the end of the file.
        if (length == allocLen) {
            long newLen;
            // The sizes run 141 KB, 801 KB, 1 MB, 2 MB, 4 MB and then up by 4 MB each time. The
            // first two fit the common floppy sizes with 1 KB to spare, and the fixed step limits
            // waste on large images.
            if (allocLen == 0x23400)
                newLen = 0xc8400;
            else if (allocLen == 0xc8400)
                newLen = 1024 * 1024;
            else if (allocLen < 4 * 1024 * 1024)
                newLen = allocLen * 2;
            else
                newLen = allocLen + 4 * 1024 * 1024;
            uint8_t* newBuf = (uint8_t*) realloc(buf, newLen);
            if (newBuf == nullptr) {
                LOGI("  ExGZ failed buffer alloc (%ld)", newLen);
                // A failed realloc leaves the old block allocated, so it still has to be freed.
                free(buf);
                return kDIErrMalloc;
            }
            buf = newBuf;
            allocLen = newLen;
        }
    }
    // An empty result holds no image, and it would also make the realloc below ask for 0 bytes.
    if (length == 0) {
        free(buf);
        return kDIErrReadFailed;
    }
    // Gives back spare memory when more than 1 MB is unused. If the shrink fails, the larger block
    // is still valid and is kept.
    if (allocLen - length > 1024 * 1024) {
        uint8_t* exact = (uint8_t*) realloc(buf, length);
        if (exact != nullptr)
            buf = exact;
    }
    *pBuf = buf;
    *pLength = length;
    return kDIErrNone;
}

DIError OuterGzip::Load(GenericFD* pOuterGFD, di_off_t /*outerLength*/, bool readOnly,
                        di_off_t* pWrapperLength, GenericFD** ppWrapperGFD)
{
    const char* path = pOuterGFD->GetPathName();
    if (path == nullptr)
        return kDIErrNotSupported;
    gzFile gzfp = gzopen(path, "rb");
    if (gzfp == nullptr) {
        LOGI("gzopen failed, errno=%d", errno);
        return kDIErrGeneric;
    }
    uint8_t* buf = nullptr;
    di_off_t length = 0;
    DIError dierr = ExtractGzipImage(gzfp, &buf, &length);
    // The unpacked data lives in buf by now, so the file can be closed before the result is
    // examined.
    gzclose(gzfp);
    if (dierr != kDIErrNone)
        return dierr;
    dierr = WrapBuffer(buf, length, readOnly, ppWrapperGFD);
    if (dierr == kDIErrNone)
        *pWrapperLength = length;
    return dierr;
}

DIError OuterGzip::Save(GenericFD* pOuterGFD, GenericFD* pWrapperGFD, di_off_t wrapperLength)
{
    assert(wrapperLength > 0);
    const char* path = pOuterGFD->GetPathName();
    if (path == nullptr)
        return kDIErrNotSupported;

    // The callback fills the temp file, and its return value tells ReplaceHostFile whether the
    // writing worked. Each failure inside must therefore end up in dierr.
    return ReplaceHostFile(path, [&](const char* tmpPath) -> DIError {
        gzFile gzfp = gzopen(tmpPath, "wb");
        if (gzfp == nullptr) {
            LOGI("gzopen for write failed, errno=%d", errno);
            return kDIErrGeneric;
        }
        // A failed rewind skips the loop but still reaches gzclose, so the handle is released on
        // that path too.
        DIError dierr = pWrapperGFD->Rewind();
        uint8_t buf[16384];
        di_off_t remain = wrapperLength;
        while (dierr == kDIErrNone && remain > 0) {
            size_t chunk = (size_t) std::min<di_off_t>(remain, sizeof(buf));
            dierr = pWrapperGFD->Read(buf, chunk);
            if (dierr != kDIErrNone) {
                LOGI("Error reading source GFD during gzip save (err=%d)", dierr);
                break;
            }
            if (gzwrite(gzfp, buf, (unsigned) chunk) != (int) chunk) {
                LOGI("Failed writing %lu bytes to gzio", (unsigned long) chunk);
                dierr = kDIErrGeneric;
                break;
            }
            remain -= chunk;
        }
        // Closing writes the trailer; a failure there is a failed save.
        if (gzclose(gzfp) != Z_OK && dierr == kDIErrNone)
            dierr = kDIErrWriteFailed;
        return dierr;
    });
}

/* ---------------------------------------------------------------------------------------------- */
/* ZIP records */

namespace {

DIError ReadExact(GenericFD* pGFD, void* buf, size_t len)
{
    // A zero length succeeds without touching the stream, so empty names and comments need no
    // special case in the callers.
    return len == 0 ? kDIErrNone : pGFD->Read(buf, len);
}

/* Reads len bytes into a new NUL-terminated buffer. */
DIError ReadText(GenericFD* pGFD, uint16_t len, uint8_t** ppText)
{
    // Any earlier text is freed first, so a header object can be read into more than once. The
    // pointer must be null or come from new[] on entry. The added NUL lets the text be used as a C
    // string, though the file stores none.
    delete[] *ppText;
    *ppText = new uint8_t[len + 1];
    (*ppText)[len] = '\0';
    return ReadExact(pGFD, *ppText, len);
}

}  // namespace

// Reads the fixed part, the name and then steps over the extra field, which leaves the stream at
// the first byte of the member's data. ExtractZipEntry relies on that position.
DIError OuterZip::LocalFileHeader::Read(GenericFD* pGFD)
{
    uint8_t buf[kLen];
    DIError dierr = pGFD->Read(buf, kLen);
    if (dierr != kDIErrNone)
        return dierr;
    if (GetLongLE(buf) != kSignature) {
        LOGI(" ZIP local header signature missing");
        // The central directory has already pointed here by the time this is read, so a missing
        // signature counts as damage and not as "not a ZIP file".
        return kDIErrBadCompressedData;
    }
    versionToExtract = GetShortLE(buf + 4);
    gpBitFlag = GetShortLE(buf + 6);
    compressionMethod = GetShortLE(buf + 8);
    lastModFileTime = GetShortLE(buf + 10);
    lastModFileDate = GetShortLE(buf + 12);
    crc32 = GetLongLE(buf + 14);
    compressedSize = GetLongLE(buf + 18);
    uncompressedSize = GetLongLE(buf + 22);
    fileNameLength = GetShortLE(buf + 26);
    extraFieldLength = GetShortLE(buf + 28);
    dierr = ReadText(pGFD, fileNameLength, &fileName);
    if (dierr != kDIErrNone)
        return dierr;
    return extraFieldLength == 0 ? kDIErrNone : pGFD->Seek(extraFieldLength, kSeekCur);
}

DIError OuterZip::LocalFileHeader::Write(GenericFD* pGFD) const
{
    // The extra field is not kept by Read and cannot be written back, so the length goes out as 0.
    assert(extraFieldLength == 0);
    uint8_t buf[kLen];
    PutLongLE(buf, kSignature);
    PutShortLE(buf + 4, versionToExtract);
    PutShortLE(buf + 6, gpBitFlag);
    PutShortLE(buf + 8, compressionMethod);
    PutShortLE(buf + 10, lastModFileTime);
    PutShortLE(buf + 12, lastModFileDate);
    PutLongLE(buf + 14, crc32);
    PutLongLE(buf + 18, compressedSize);
    PutLongLE(buf + 22, uncompressedSize);
    PutShortLE(buf + 26, fileNameLength);
    PutShortLE(buf + 28, 0);
    DIError dierr = pGFD->Write(buf, kLen);
    if (dierr == kDIErrNone && fileNameLength > 0)
        dierr = pGFD->Write(fileName, fileNameLength);
    return dierr;
}

void OuterZip::LocalFileHeader::SetFileName(const char* name)
{
    delete[] fileName;
    fileNameLength = (uint16_t) strlen(name);
    fileName = new uint8_t[fileNameLength + 1];
    // The terminating NUL is copied for Dump, but fileNameLength leaves it out, so it never
    // reaches the file.
    memcpy(fileName, name, fileNameLength + 1);
}

void OuterZip::LocalFileHeader::Dump() const
{
    LOGI(" LocalFileHeader: method=%u crc=0x%08x comp=%u uncomp=%u name='%s'", compressionMethod, crc32,
         compressedSize, uncompressedSize, fileName != nullptr ? (const char*) fileName : "");
}

// Reads the entry together with its variable-length parts, so the stream ends up just past the
// comment. ReadCentralDir expects the end record at exactly that point.
DIError OuterZip::CentralDirEntry::Read(GenericFD* pGFD)
{
    uint8_t buf[kLen];
    DIError dierr = pGFD->Read(buf, kLen);
    if (dierr != kDIErrNone)
        return dierr;
    if (GetLongLE(buf) != kSignature) {
        LOGI(" ZIP central directory signature missing");
        return kDIErrGeneric;
    }
    versionMadeBy = GetShortLE(buf + 4);
    versionToExtract = GetShortLE(buf + 6);
    gpBitFlag = GetShortLE(buf + 8);
    compressionMethod = GetShortLE(buf + 10);
    lastModFileTime = GetShortLE(buf + 12);
    lastModFileDate = GetShortLE(buf + 14);
    crc32 = GetLongLE(buf + 16);
    compressedSize = GetLongLE(buf + 20);
    uncompressedSize = GetLongLE(buf + 24);
    fileNameLength = GetShortLE(buf + 28);
    extraFieldLength = GetShortLE(buf + 30);
    fileCommentLength = GetShortLE(buf + 32);
    diskNumberStart = GetShortLE(buf + 34);
    internalAttrs = GetShortLE(buf + 36);
    externalAttrs = GetLongLE(buf + 38);
    localHeaderRelOffset = GetLongLE(buf + 42);
    dierr = ReadText(pGFD, fileNameLength, &fileName);
    if (dierr == kDIErrNone && extraFieldLength > 0)
        dierr = pGFD->Seek(extraFieldLength, kSeekCur);
    if (dierr == kDIErrNone)
        dierr = ReadText(pGFD, fileCommentLength, &fileComment);
    return dierr;
}

DIError OuterZip::CentralDirEntry::Write(GenericFD* pGFD) const
{
    // An extra field or comment would have to follow the name. Neither is written, so both lengths
    // go out as 0.
    assert(extraFieldLength == 0 && fileCommentLength == 0);
    uint8_t buf[kLen];
    PutLongLE(buf, kSignature);
    PutShortLE(buf + 4, versionMadeBy);
    PutShortLE(buf + 6, versionToExtract);
    PutShortLE(buf + 8, gpBitFlag);
    PutShortLE(buf + 10, compressionMethod);
    PutShortLE(buf + 12, lastModFileTime);
    PutShortLE(buf + 14, lastModFileDate);
    PutLongLE(buf + 16, crc32);
    PutLongLE(buf + 20, compressedSize);
    PutLongLE(buf + 24, uncompressedSize);
    PutShortLE(buf + 28, fileNameLength);
    PutShortLE(buf + 30, 0);
    PutShortLE(buf + 32, 0);
    PutShortLE(buf + 34, diskNumberStart);
    PutShortLE(buf + 36, internalAttrs);
    PutLongLE(buf + 38, externalAttrs);
    PutLongLE(buf + 42, localHeaderRelOffset);
    DIError dierr = pGFD->Write(buf, kLen);
    if (dierr == kDIErrNone && fileNameLength > 0)
        dierr = pGFD->Write(fileName, fileNameLength);
    return dierr;
}

void OuterZip::CentralDirEntry::SetFileName(const char* name)
{
    delete[] fileName;
    fileNameLength = (uint16_t) strlen(name);
    fileName = new uint8_t[fileNameLength + 1];
    memcpy(fileName, name, fileNameLength + 1);
}

void OuterZip::CentralDirEntry::Dump() const
{
    LOGI(" CentralDirEntry: method=%u crc=0x%08x comp=%u uncomp=%u off=%u name='%s'", compressionMethod, crc32,
         compressedSize, uncompressedSize, localHeaderRelOffset,
         fileName != nullptr ? (const char*) fileName : "");
}

// Takes the fields from memory without checking the signature or the size. The caller has to have
// matched the signature and made sure that kEOCDLen bytes are there.
void OuterZip::EndOfCentralDir::ReadBuf(const uint8_t* buf)
{
    numDisk = GetShortLE(buf + 4);
    diskWithCentralDir = GetShortLE(buf + 6);
    numEntries = GetShortLE(buf + 8);
    totalNumEntries = GetShortLE(buf + 10);
    centralDirSize = GetLongLE(buf + 12);
    centralDirOffset = GetLongLE(buf + 16);
    commentLen = GetShortLE(buf + 20);
}

DIError OuterZip::EndOfCentralDir::Write(GenericFD* pGFD) const
{
    assert(commentLen == 0);
    uint8_t buf[kEOCDLen];
    PutLongLE(buf, kSignature);
    PutShortLE(buf + 4, numDisk);
    PutShortLE(buf + 6, diskWithCentralDir);
    PutShortLE(buf + 8, numEntries);
    PutShortLE(buf + 10, totalNumEntries);
    PutLongLE(buf + 12, centralDirSize);
    PutLongLE(buf + 16, centralDirOffset);
    PutShortLE(buf + 20, 0);
    return pGFD->Write(buf, kEOCDLen);
}

void OuterZip::EndOfCentralDir::Dump() const
{
    LOGI(" EndOfCentralDir: disks=%u/%u entries=%u/%u size=%u offset=%u", numDisk, diskWithCentralDir,
         numEntries, totalNumEntries, centralDirSize, centralDirOffset);
}

/* ---------------------------------------------------------------------------------------------- */
/* ZIP */

void OuterZip::DOSTime(time_t when, uint16_t* pDate, uint16_t* pTime)
{
    when = (when + 1) & ~(time_t) 1;   // even seconds, rounded up
    struct tm tmbuf;
    localtime_r(&when, &tmbuf);
    // The date packs the year since 1980, the month from 1 and the day; the time packs hours,
    // minutes and half seconds. 15 March 2024 at 14:30:08 gives 0x586f and 0x73c4. Years before
    // 1980 cannot be stored and become 1980.
    int year = tmbuf.tm_year + 1900 < 1980 ? 0 : tmbuf.tm_year + 1900 - 1980;
    *pDate = (uint16_t) ((year << 9) | ((tmbuf.tm_mon + 1) << 5) | tmbuf.tm_mday);
    *pTime = (uint16_t) ((tmbuf.tm_hour << 11) | (tmbuf.tm_min << 5) | (tmbuf.tm_sec >> 1));
}

void OuterZip::GetMSDOSTime(uint16_t* pDate, uint16_t* pTime)
{
    DOSTime(time(nullptr), pDate, pTime);
}

// Finds the end record, follows it to the central directory and reads the single entry there. Test
// and Load both start with this, so they accept the same archives. The stream position is changed.
DIError OuterZip::ReadCentralDir(GenericFD* pGFD, di_off_t outerLength, CentralDirEntry* pDirEntry)
{
    if (outerLength < 26)
        return kDIErrGeneric;
    // Nothing but the archive comment may follow the end record, so it is enough to search the
    // tail of the file. A file shorter than that is read whole, from offset 0.
    long scanLen = (long) std::min<di_off_t>(outerLength, kEOCDLen + kMaxCommentLen);
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[scanLen]);
    if (buf == nullptr)
        return kDIErrMalloc;
    DIError dierr = pGFD->Seek(outerLength - scanLen, kSeekSet);
    if (dierr == kDIErrNone)
        dierr = pGFD->Read(buf.get(), scanLen);
    if (dierr != kDIErrNone)
        return dierr;

    long sigPos = -1;
    // Searches backwards, so the match nearest the end of the file wins and chance matches in the
    // compressed data before it are not reached. The start at scanLen - 4 keeps the four-byte read
    // inside the buffer.
    for (long i = scanLen - 4; i >= 0; i--) {
        if (GetLongLE(buf.get() + i) == EndOfCentralDir::kSignature) {
            sigPos = i;
            break;
        }
    }
    if (sigPos < 0) {
        LOGI("+++ EOCD not found, not ZIP");
        return kDIErrGeneric;
    }
    // A signature with fewer than kEOCDLen bytes after its start, say 10, is a record cut short.
    // It is reported as a damaged archive, not as a file of another kind.
    if (scanLen - sigPos < kEOCDLen) {
        LOGI(" Zip EOCD: expected >= %d bytes, found %d", kEOCDLen, (int) (scanLen - sigPos));
        return kDIErrDamagedArchive;
    }
    EndOfCentralDir eocd;
    eocd.ReadBuf(buf.get() + sigPos);
    eocd.Dump();
    // The counts must be exactly one, so an empty archive is refused here as well. The separate
    // error code tells the caller that this is a ZIP of files and not a wrapped image.
    if (eocd.numDisk != 0 || eocd.diskWithCentralDir != 0 || eocd.numEntries != 1 || eocd.totalNumEntries != 1) {
        LOGI(" Probable ZIP archive has more than one member");
        return kDIErrFileArchive;
    }
    // The cast makes the addition happen in di_off_t. In 32 bits, an offset of 0xfffffff0 plus 46
    // would wrap around to 0x1e and pass the test.
    if ((di_off_t) eocd.centralDirOffset + CentralDirEntry::kLen > outerLength)
        return kDIErrGeneric;

    dierr = pGFD->Seek(eocd.centralDirOffset, kSeekSet);
    if (dierr == kDIErrNone)
        dierr = pDirEntry->Read(pGFD);
    if (dierr != kDIErrNone)
        return kDIErrGeneric;
    // With one entry, the end record has to come directly after it. This also catches an entry
    // whose length fields are wrong, since the stream would then stand somewhere else.
    uint8_t sig[4];
    if (pGFD->Read(sig, 4) != kDIErrNone || GetLongLE(sig) != EndOfCentralDir::kSignature) {
        LOGI(" ZIP central directory entry not followed by the end record");
        return kDIErrGeneric;
    }
    pDirEntry->Dump();
    return kDIErrNone;
}

DIError OuterZip::Test(GenericFD* pGFD, di_off_t outerLength)
{
    CentralDirEntry cde;
    DIError dierr = ReadCentralDir(pGFD, outerLength, &cde);
    if (dierr != kDIErrNone)
        return dierr;
    // Method 0 is stored data and 8 is deflate, the two that ExtractZipEntry can unpack. Test
    // looks at the directory alone; the data and its CRC are checked in Load.
    if (cde.compressionMethod != 0 && cde.compressionMethod != 8) {
        LOGI(" ZIP compression method %d not supported", cde.compressionMethod);
        return kDIErrGeneric;
    }
    if (cde.uncompressedSize < kMinUncompressed || cde.uncompressedSize > kMaxUncompressed) {
        LOGI(" ZIP uncompressed size %u is outside range", cde.uncompressedSize);
        return kDIErrGeneric;
    }
    return kDIErrNone;
}

DIError OuterZip::InflateGFDToBuffer(GenericFD* pGFD, unsigned long compSize, unsigned long uncompSize,
                                     uint8_t* buf)
{
    // Zeroing the structure selects zlib's default allocators and starts with no input, which
    // makes the loop read before its first inflate call.
    z_stream zstream = {};
    // Negative window bits select raw deflate data, because ZIP members carry no zlib header or
    // trailer.
    int zerr = inflateInit2(&zstream, -MAX_WBITS);
    if (zerr == Z_VERSION_ERROR) {
        LOGI("Installed zlib is not compatible with linked version (%s)", ZLIB_VERSION);
        return kDIErrInternal;
    }
    if (zerr != Z_OK) {
        LOGI("Call to inflateInit2 failed (zerr=%d)", zerr);
        return kDIErrInternal;
    }
    constexpr unsigned long kReadBufSize = 65536;
    std::unique_ptr<uint8_t[]> readBuf(new uint8_t[kReadBufSize]);
    // The whole output goes into one buffer of exactly the stated size, so inflate cannot write
    // past it and the loop never has to empty it.
    zstream.next_out = buf;
    zstream.avail_out = (uInt) uncompSize;

    DIError dierr = kDIErrNone;
    unsigned long compRemaining = compSize;
    do {
        // Refills only once inflate has used up the previous block, since readBuf is overwritten.
        // A member of 150000 bytes is read as 65536, 65536 and 18928, so the reads stop at the end
        // of the member.
        if (zstream.avail_in == 0 && compRemaining > 0) {
            unsigned long getSize = std::min(compRemaining, kReadBufSize);
            dierr = pGFD->Read(readBuf.get(), getSize);
            if (dierr != kDIErrNone) {
                LOGI("inflate read failed");
                break;
            }
            compRemaining -= getSize;
            zstream.next_in = readBuf.get();
            zstream.avail_in = (uInt) getSize;
        }
        zerr = inflate(&zstream, Z_NO_FLUSH);
        if (zerr != Z_OK && zerr != Z_STREAM_END) {
            // No progress possible: the data ends early or holds more than the stated size.
            LOGI("zlib inflate call failed (zerr=%d)", zerr);
            dierr = zerr == Z_BUF_ERROR || zerr == Z_DATA_ERROR ? kDIErrBadCompressedData : kDIErrInternal;
            break;
        }
    } while (zerr == Z_OK);

    // A stream can end properly and still be shorter than the directory says, which would leave
    // the tail of buf unset.
    if (dierr == kDIErrNone && zstream.total_out != uncompSize) {
        LOGI("Size mismatch on inflated file (%ld vs %ld)", (long) zstream.total_out, (long) uncompSize);
        dierr = kDIErrBadCompressedData;
    }
    // Every break in the loop leads here, so zlib's state is released on failure too.
    inflateEnd(&zstream);
    return dierr;
}

DIError OuterZip::ExtractZipEntry(GenericFD* pOuterGFD, CentralDirEntry* pCDE, uint8_t** pBuf,
                                  di_off_t* pLength)
{
    // Sizes, method and CRC are taken from the central directory entry. The local header may hold
    // zeros for them when the writer learned the values later, so it serves to find the start of
    // the data and for the log.
    DIError dierr = pOuterGFD->Seek(pCDE->localHeaderRelOffset, kSeekSet);
    if (dierr != kDIErrNone)
        return dierr;
    LocalFileHeader lfh;
    dierr = lfh.Read(pOuterGFD);
    if (dierr != kDIErrNone)
        return dierr;
    lfh.Dump();

    uint8_t* buf = (uint8_t*) malloc(pCDE->uncompressedSize);
    if (buf == nullptr) {
        LOGI(" ZIP unable to allocate buffer of %u bytes", pCDE->uncompressedSize);
        return kDIErrMalloc;
    }
    if (pCDE->compressionMethod == 8) {
        dierr = InflateGFDToBuffer(pOuterGFD, pCDE->compressedSize, pCDE->uncompressedSize, buf);
    } else if (pCDE->compressionMethod == 0) {
        // Stored data is copied as it is, so the two sizes have to agree.
        dierr = pCDE->compressedSize == pCDE->uncompressedSize ? pOuterGFD->Read(buf, pCDE->uncompressedSize)
                                                               : kDIErrBadCompressedData;
    } else {
        dierr = kDIErrUnsupportedCompression;
    }
    if (dierr == kDIErrNone) {
        // The inner call gives zlib's starting value. The check covers the unpacked bytes, so it
        // applies to stored and deflated members alike.
        uint32_t crc = (uint32_t) crc32(crc32(0L, Z_NULL, 0), buf, pCDE->uncompressedSize);
        if (crc != pCDE->crc32) {
            LOGI("ZIP CRC mismatch: inflated crc32=0x%08x, stored=0x%08x", crc, pCDE->crc32);
            dierr = kDIErrBadChecksum;
        }
    }
    if (dierr != kDIErrNone) {
        free(buf);
        return dierr;
    }
    *pBuf = buf;
    *pLength = pCDE->uncompressedSize;
    return kDIErrNone;
}

DIError OuterZip::Load(GenericFD* pOuterGFD, di_off_t outerLength, bool readOnly, di_off_t* pWrapperLength,
                       GenericFD** ppWrapperGFD)
{
    CentralDirEntry cde;
    DIError dierr = ReadCentralDir(pOuterGFD, outerLength, &cde);
    if (dierr != kDIErrNone)
        return dierr;
    if (cde.fileNameLength > 0) {
        // Member names use '/' between directories whatever the host system, so that is the
        // separator passed. For "disks/GAME.PO" the extension kept is "PO", without its dot.
        const char* ext = FindExtension((const char*) cde.fileName, '/');
        if (ext != nullptr) {
            SetExtension(ext + 1);
            LOGI("OuterZip using extension '%s'", fExtension);
        }
        // WriteArchive uses this name again, so loading and then saving keeps the member's name.
        SetStoredFileName((const char*) cde.fileName);
    }
    uint8_t* buf = nullptr;
    di_off_t length = 0;
    dierr = ExtractZipEntry(pOuterGFD, &cde, &buf, &length);
    if (dierr != kDIErrNone)
        return dierr;
    dierr = WrapBuffer(buf, length, readOnly, ppWrapperGFD);
    if (dierr == kDIErrNone)
        *pWrapperLength = length;
    return dierr;
}

DIError OuterZip::DeflateGFDToGFD(GenericFD* pDst, GenericFD* pSrc, di_off_t srcLen, di_off_t* pCompLength,
                                  uint32_t* pCRC)
{
    z_stream zstream = {};
    // Negative window bits again, so that the output is the raw deflate data InflateGFDToBuffer
    // expects. Level 9 asks zlib for its best compression.
    int zerr = deflateInit2(&zstream, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    if (zerr != Z_OK) {
        LOGI("Call to deflateInit2 failed (zerr=%d)", zerr);
        return kDIErrInternal;
    }
    constexpr size_t kBufSize = 32768;
    std::unique_ptr<uint8_t[]> inBuf(new uint8_t[kBufSize]);
    std::unique_ptr<uint8_t[]> outBuf(new uint8_t[kBufSize]);
    uLong crc = crc32(0L, Z_NULL, 0);
    di_off_t remain = srcLen;
    DIError dierr = kDIErrNone;
    zstream.next_out = outBuf.get();
    zstream.avail_out = kBufSize;

    int flush;
    do {
        if (zstream.avail_in == 0 && remain > 0) {
            size_t chunk = (size_t) std::min<di_off_t>(remain, kBufSize);
            dierr = pSrc->Read(inBuf.get(), chunk);
            if (dierr != kDIErrNone)
                break;
            // The CRC runs over the uncompressed bytes as they are read, which avoids a second
            // pass over the source.
            crc = crc32(crc, inBuf.get(), (uInt) chunk);
            remain -= chunk;
            zstream.next_in = inBuf.get();
            zstream.avail_in = (uInt) chunk;
        }
        // Z_FINISH starts with the call that gets the last block and is repeated until zlib
        // reports the end of the stream. For 70000 bytes the blocks are 32768, 32768 and 4464, and
        // the third is the first to use it.
        flush = remain == 0 ? Z_FINISH : Z_NO_FLUSH;
        zerr = deflate(&zstream, flush);
        if (zerr != Z_OK && zerr != Z_STREAM_END) {
            LOGI("zlib deflate call failed (zerr=%d)", zerr);
            dierr = kDIErrInternal;
            break;
        }
        // Output is written when the buffer is full or the stream has ended. The last write is
        // usually partial: with 32000 bytes still free, 768 are written.
        if (zstream.avail_out == 0 || zerr == Z_STREAM_END) {
            dierr = pDst->Write(outBuf.get(), kBufSize - zstream.avail_out);
            if (dierr != kDIErrNone)
                break;
            zstream.next_out = outBuf.get();
            zstream.avail_out = kBufSize;
        }
    } while (zerr != Z_STREAM_END);

    if (dierr == kDIErrNone) {
        *pCompLength = (di_off_t) zstream.total_out;
        *pCRC = (uint32_t) crc;
    }
    deflateEnd(&zstream);
    return dierr;
}

// Writes the local header, the data, the central directory entry and the end record in that order.
// pDst must be empty and at offset 0, and must allow seeking, since the header is written twice.
DIError OuterZip::WriteArchive(GenericFD* pDst, GenericFD* pWrapperGFD, di_off_t wrapperLength)
{
    DIError dierr = pWrapperGFD->Rewind();
    if (dierr != kDIErrNone)
        return dierr;
    const char* name = (fStoredFileName != nullptr && fStoredFileName[0] != '\0') ? fStoredFileName : "disk";

    LocalFileHeader lfh;
    lfh.versionToExtract = 20;
    lfh.gpBitFlag = 2;
    lfh.compressionMethod = 8;
    GetMSDOSTime(&lfh.lastModFileDate, &lfh.lastModFileTime);
    lfh.SetFileName(name);
    // The CRC and sizes are not known yet, so this first copy mainly reserves the space in front
    // of the data.
    dierr = lfh.Write(pDst);
    if (dierr != kDIErrNone)
        return dierr;

    di_off_t compLength = 0;
    uint32_t crc = 0;
    dierr = DeflateGFDToGFD(pDst, pWrapperGFD, wrapperLength, &compLength, &crc);
    if (dierr != kDIErrNone)
        return dierr;
    // The data ends here and the central directory will start here. With the name "disk" and 1000
    // compressed bytes, the header takes 34 bytes and endPos is 1034.
    di_off_t endPos = pDst->Tell();

    lfh.crc32 = crc;
    lfh.compressedSize = (uint32_t) compLength;
    lfh.uncompressedSize = (uint32_t) wrapperLength;
    // Goes back to fill in the real values. The name has not changed, so the header has the same
    // length and does not run into the data. The stream then returns to endPos for the directory.
    dierr = pDst->Seek(0, kSeekSet);
    if (dierr == kDIErrNone)
        dierr = lfh.Write(pDst);
    if (dierr == kDIErrNone)
        dierr = pDst->Seek(endPos, kSeekSet);
    if (dierr != kDIErrNone)
        return dierr;

    // Method, flags, times and sizes repeat those of the local header, so that both descriptions
    // of the member agree.
    CentralDirEntry cde;
    cde.versionMadeBy = 20;
    cde.versionToExtract = lfh.versionToExtract;
    cde.gpBitFlag = lfh.gpBitFlag;
    cde.compressionMethod = lfh.compressionMethod;
    cde.lastModFileTime = lfh.lastModFileTime;
    cde.lastModFileDate = lfh.lastModFileDate;
    cde.crc32 = crc;
    cde.compressedSize = lfh.compressedSize;
    cde.uncompressedSize = lfh.uncompressedSize;
    cde.externalAttrs = 0x81b60020;
    cde.localHeaderRelOffset = 0;
    cde.SetFileName(name);
    dierr = cde.Write(pDst);
    if (dierr != kDIErrNone)
        return dierr;

    EndOfCentralDir eocd;
    eocd.numEntries = eocd.totalNumEntries = 1;
    // The entry has no extra field or comment, so its size is the fixed part plus the name: 46 + 4
    // = 50 bytes for "disk".
    eocd.centralDirSize = CentralDirEntry::kLen + cde.fileNameLength;
    eocd.centralDirOffset = (uint32_t) endPos;
    return eocd.Write(pDst);
}

DIError OuterZip::Save(GenericFD* pOuterGFD, GenericFD* pWrapperGFD, di_off_t wrapperLength)
{
    assert(wrapperLength > 0);
    GFDFile* pFile = dynamic_cast<GFDFile*>(pOuterGFD);
    if (pFile == nullptr) {
        // A stream with no host file behind it is rewritten in place.
        DIError dierr = pOuterGFD->Rewind();
        if (dierr == kDIErrNone)
            dierr = pOuterGFD->Truncate();
        return dierr == kDIErrNone ? WriteArchive(pOuterGFD, pWrapperGFD, wrapperLength) : dierr;
    }
    // With a host file the archive is built in a new stream, so pOuterGFD's old contents are not
    // overwritten while WriteArchive runs.
    return ReplaceHostFile(pFile, [&](GenericFD* pNew) { return WriteArchive(pNew, pWrapperGFD, wrapperLength); });
}

void OuterZip::SetStoredFileName(const char* name)
{
    // The old name is freed before the new one is copied, so name must not be fStoredFileName
    // itself.
    delete[] fStoredFileName;
    fStoredFileName = StrcpyNew(name);
}

void OuterZip::SetExtension(const char* ext)
{
    // As in SetStoredFileName, ext must not point into the string freed here. It is expected
    // without the leading dot, as Load passes it.
    delete[] fExtension;
    fExtension = StrcpyNew(ext);
}

}  // namespace DiskImgLib
