/*
 * GenericFD.cpp: the byte streams under every image: host files, memory buffers and windows.
 */
#include "DiskImgPriv.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace DiskImgLib {

/* ---------------------------------------------------------------------------------------------- */
/* GFDFile */

GFDFile::~GFDFile()
{
    // Close resets fFd to -1, so a stream that was closed earlier is not closed twice. The path
    // copy belongs to this object and is freed whether or not the file is open.
    if (fFd >= 0)
        close(fFd);
    delete[] fPathName;
}

// Keeps its own copy of the path and starts at position 0. A failed open leaves fFd negative, so
// Read and Write answer kDIErrNotReady and Open may be tried again.
DIError GFDFile::Open(const char* pathName, bool readOnly)
{
    if (fFd >= 0)
        return kDIErrImageAlreadyOpen;
    if (pathName == nullptr || pathName[0] == '\0')
        return kDIErrInvalidArg;

    delete[] fPathName;
    fPathName = StrcpyNew(pathName);

    // Cleared so that ErrnoOrGeneric below cannot pick up a value left by an earlier call.
    errno = 0;
    fFd = open(fPathName, (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    if (fFd < 0) {
        // The code is taken before LOGI runs, as logging could change errno. Apart from EACCES,
        // host errors travel as plain errno values, which DIStrError hands to strerror.
        DIError dierr = errno == EACCES ? kDIErrAccessDenied : ErrnoOrGeneric();
        LOGI("  GDFile Open failed opening '%s', ro=%d (err=%d)", fPathName, readOnly, dierr);
        return dierr;
    }
    // A folder opens on this host but holds no image.
    struct stat sb;
    // Only a read-only open gets this far with a folder, because O_RDWR on one already fails with
    // EISDIR; the same code is returned here so that both modes report alike. Resetting fFd keeps
    // a later Open from answering kDIErrImageAlreadyOpen.
    if (fstat(fFd, &sb) == 0 && S_ISDIR(sb.st_mode)) {
        close(fFd);
        fFd = -1;
        LOGI("  GDFile Open failed opening '%s', ro=%d (err=%d)", fPathName, readOnly, EISDIR);
        return (DIError) EISDIR;
    }
    fPos = 0;
    fReadOnly = readOnly;
    return kDIErrNone;
}

DIError PwriteAll(int fd, const void* buf, size_t length, di_off_t offset)
{
    size_t done = 0;
    while (done < length) {
        ssize_t put = pwrite(fd, (const uint8_t*) buf + done, length - done, (off_t) (offset + (di_off_t) done));
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return put < 0 ? ErrnoOrGeneric() : kDIErrWriteFailed;
        done += (size_t) put;
    }
    return kDIErrNone;
}

// Collects data until length is reached, the file ends or an error stops it. With 100 bytes left
// and 512 asked for, a caller passing pActual gets 100 and success, then kDIErrEOF on the next
// call. Without pActual the same read fails with kDIErrGeneric, yet fPos has still moved on by
// 100.
DIError GFDFile::Read(void* buf, size_t length, size_t* pActual)
{
    if (fFd < 0)
        return kDIErrNotReady;
    size_t actual = 0;
    int readErr = 0;
    while (actual < length) {
        // pread takes the position as an argument and leaves the descriptor's own offset alone, so
        // fPos is the one position that counts.
        ssize_t got = pread(fFd, (uint8_t*) buf + actual, length - actual, (off_t) (fPos + actual));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            readErr = errno;
            break;
        }
        if (got == 0)
            break;
        actual += (size_t) got;
    }
    fPos += actual;
    if (actual > 0) {
        if (pActual != nullptr) {
            *pActual = actual;
            return kDIErrNone;
        }
        if (actual == length)
            return kDIErrNone;
        DIError dierr = readErr != 0 ? (DIError) readErr : kDIErrGeneric;
        LOGI("  GDFile Read failed on %lu bytes (actual=%lu, err=%d)", (unsigned long) length,
             (unsigned long) actual, dierr);
        return dierr;
    }
    if (length == 0)
        return kDIErrNone;
    if (readErr != 0)
        return (DIError) readErr;
    return kDIErrEOF;
}

DIError GFDFile::Write(const void* buf, size_t length, size_t* pActual)
{
    assert(pActual == nullptr);
    (void) pActual;
    if (fFd < 0)
        return kDIErrNotReady;
    if (fReadOnly)
        return kDIErrAccessDenied;
    DIError dierr = PwriteAll(fFd, buf, length, fPos);
    if (dierr != kDIErrNone) {
        LOGI("  GDFile Write failed on %lu bytes (err=%d)", (unsigned long) length, dierr);
        return dierr;
    }
    fPos += (di_off_t) length;
    return kDIErrNone;
}

// Only computes a new fPos and leaves the descriptor alone. The end is asked from the host on each
// call, so growth of the file is seen.
DIError GFDFile::Seek(di_off_t offset, DIWhence whence)
{
    if (fFd < 0)
        return kDIErrNotReady;
    di_off_t base;
    switch (whence) {
    case kSeekSet:
        base = 0;
        break;
    case kSeekCur:
        base = fPos;
        break;
    case kSeekEnd: {
        struct stat sb;
        if (fstat(fFd, &sb) != 0) {
            DIError dierr = ErrnoOrGeneric();
            LOGI("  GDFile Seek failed (err=%d)", dierr);
            return dierr;
        }
        base = sb.st_size;
        break;
    }
    default:
        return kDIErrInvalidArg;
    }
    // Positions past the end are accepted, those before the start are not: in a file of 1000
    // bytes, kSeekEnd with -1000 gives 0, with 10 gives 1010, and with -1001 is refused with fPos
    // unchanged.
    if (base + offset < 0) {
        LOGI("  GDFile Seek failed (err=%d)", EINVAL);
        return (DIError) EINVAL;
    }
    fPos = base + offset;
    return kDIErrNone;
}

di_off_t GFDFile::Tell()
{
    return fFd < 0 ? -1 : fPos;
}

// Makes the current position the end of the file; a position past the old end extends it instead.
DIError GFDFile::Truncate()
{
    if (fFd < 0)
        return kDIErrNotReady;
    if (ftruncate(fFd, (off_t) fPos) != 0)
        return kDIErrWriteFailed;
    return kDIErrNone;
}

DIError GFDFile::Close()
{
    if (fFd < 0)
        return kDIErrNotReady;
    LOGI("  GFDFile closing '%s'", fPathName);
    // fFd is reset whatever close returns, so even a failed close ends the use of this descriptor.
    int result = close(fFd);
    fFd = -1;
    return result == 0 ? kDIErrNone : ErrnoOrGeneric();
}

/* ---------------------------------------------------------------------------------------------- */
/* GFDBuffer */

GFDBuffer::~GFDBuffer()
{
    Close();
}

// Wraps the caller's memory, or allocates a zeroed block when buffer is null. With doDelete the
// memory must come from the malloc family, because Write and Close release it with free.
DIError GFDBuffer::Open(void* buffer, di_off_t length, bool doDelete, bool doExpand, bool readOnly)
{
    if (fBuffer != nullptr)
        return kDIErrImageAlreadyOpen;
    if (length <= 0)
        return kDIErrInvalidArg;
    if (length > kMaxReasonableSize) {
        LOGI(" GFDBuffer refusing to allocate buffer size(long)=%ld bytes", (long) length);
        return kDIErrInvalidArg;
    }
    if (buffer == nullptr) {
        buffer = calloc(1, (size_t) length);
        if (buffer == nullptr)
            return kDIErrMalloc;
    }
    fBuffer = (uint8_t*) buffer;
    fLength = fAllocLength = length;
    fDoDelete = doDelete;
    fDoExpand = doExpand;
    fReadOnly = readOnly;
    fCurrentOffset = 0;
    return kDIErrNone;
}

// With pActual a read may be short; without it, a request crossing fLength fails and copies
// nothing. For example, 10 bytes before the end, a request for 16 gives 10 with pActual and
// kDIErrReadPastEOF without. Unlike GFDFile, a zero length is an invalid argument.
DIError GFDBuffer::Read(void* buf, size_t length, size_t* pActual)
{
    if (fBuffer == nullptr)
        return kDIErrNotReady;
    if (length == 0)
        return kDIErrInvalidArg;
    if (fCurrentOffset + (di_off_t) length > fLength) {
        if (pActual == nullptr) {
            LOGI("  GFDBuffer underrrun off=%ld len=%lu flen=%ld", (long) fCurrentOffset,
                 (unsigned long) length, (long) fLength);
            return kDIErrReadPastEOF;
        }
        size_t remain = (size_t) (fLength - fCurrentOffset);
        *pActual = remain;
        if (remain == 0)
            return kDIErrEOF;
        memcpy(buf, fBuffer + fCurrentOffset, remain);
        fCurrentOffset += remain;
        return kDIErrNone;
    }
    memcpy(buf, fBuffer + fCurrentOffset, length);
    if (pActual != nullptr)
        *pActual = length;
    fCurrentOffset += length;
    return kDIErrNone;
}

// Writing past fLength needs fDoExpand. Each refusal comes before a field changes, so after an
// error the contents, length and position are as they were.
DIError GFDBuffer::Write(const void* buf, size_t length, size_t* pActual)
{
    assert(pActual == nullptr);
    (void) pActual;
    if (fBuffer == nullptr)
        return kDIErrNotReady;
    di_off_t newEnd = fCurrentOffset + (di_off_t) length;
    if (newEnd > fLength) {
        if (!fDoExpand) {
            LOGI("  GFDBuffer overrun off=%ld len=%lu flen=%ld", (long) fCurrentOffset,
                 (unsigned long) length, (long) fLength);
            return kDIErrWritePastEOF;
        }
        // The block can be larger than the contents, after an earlier growth or a Truncate, and
        // then only the length has to move.
        if (newEnd <= fAllocLength) {
            fLength = newEnd;
        } else {
            // The extra 8192 bytes let a run of small appends go without a reallocation each time:
            // growing to 1000 bytes allocates 9192.
            di_off_t newAlloc = newEnd + 8192;
            if (newAlloc >= kMaxReasonableSize)
                return kDIErrTooBig;
            LOGI("Reallocating buffer (new size = %ld)", (long) newAlloc);
            uint8_t* newBuf = (uint8_t*) calloc(1, (size_t) newAlloc);
            if (newBuf == nullptr)
                return kDIErrMalloc;
            memcpy(newBuf, fBuffer, (size_t) fLength);
            // Memory the caller kept is left alone, but from here on the contents live in the new
            // block and the caller's pointer no longer shows later writes. The new block is owned
            // by this object in either case.
            if (fDoDelete)
                free(fBuffer);
            fBuffer = newBuf;
            fDoDelete = true;
            fAllocLength = newAlloc;
            fLength = newEnd;
        }
    }
    if (length > 0)
        memcpy(fBuffer + fCurrentOffset, buf, length);
    fCurrentOffset = newEnd;
    return kDIErrNone;
}

// kSeekSet and kSeekCur must land on an existing byte, while kSeekEnd may land on the end itself.
// With 100 bytes, kSeekSet accepts 99 but not 100, and kSeekEnd with 0 gives 100, the place to
// append.
DIError GFDBuffer::Seek(di_off_t offset, DIWhence whence)
{
    if (fBuffer == nullptr)
        return kDIErrNotReady;
    switch (whence) {
    case kSeekSet:
        if (offset < 0 || offset >= fLength)
            return kDIErrInvalidArg;
        fCurrentOffset = offset;
        break;
    case kSeekCur:
        if (fCurrentOffset + offset < 0 || fCurrentOffset + offset >= fLength)
            return kDIErrInvalidArg;
        fCurrentOffset += offset;
        break;
    case kSeekEnd:
        if (offset > 0 || offset < -fLength)
            return kDIErrInvalidArg;
        fCurrentOffset = fLength + offset;
        break;
    default:
        assert(false);
        return kDIErrInvalidArg;
    }
    return kDIErrNone;
}

di_off_t GFDBuffer::Tell()
{
    return fBuffer != nullptr ? fCurrentOffset : -1;
}

// Shortens the contents to the current position but keeps the block, so a later expanding Write
// can use the room again.
DIError GFDBuffer::Truncate()
{
    if (fBuffer == nullptr)
        return kDIErrNotReady;
    fLength = fCurrentOffset;
    return kDIErrNone;
}

// Closing twice is no error here, which lets the destructor call this in any state.
DIError GFDBuffer::Close()
{
    if (fBuffer == nullptr)
        return kDIErrNone;
    if (fDoDelete) {
        LOGI("  GFDBuffer closing and deleting");
        free(fBuffer);
    } else {
        LOGI("  GFDBuffer closing");
    }
    fBuffer = nullptr;
    return kDIErrNone;
}

/* ---------------------------------------------------------------------------------------------- */
/* Rules shared by the streams that keep their own position */

DIError GenericFD::ReadResult(size_t actual, size_t length, size_t* pActual)
{
    if (actual > 0) {
        if (pActual != nullptr) {
            *pActual = actual;
            return kDIErrNone;
        }
        return actual == length ? kDIErrNone : kDIErrGeneric;
    }
    return length == 0 ? kDIErrNone : kDIErrEOF;
}

DIError GenericFD::SeekIn(di_off_t* pPos, di_off_t offset, DIWhence whence, di_off_t length)
{
    di_off_t base;
    switch (whence) {
    case kSeekSet: base = 0; break;
    case kSeekCur: base = *pPos; break;
    case kSeekEnd: base = length; break;
    default: return kDIErrInvalidArg;
    }
    if (base + offset < 0)
        return (DIError) EINVAL;
    *pPos = base + offset;
    return kDIErrNone;
}

/* ---------------------------------------------------------------------------------------------- */
/* GFDStagedFile */

GFDStagedFile::~GFDStagedFile()
{
    (void) Close();
}

DIError GFDStagedFile::Open(const char* pathName)
{
    if (fOpen)
        return kDIErrImageAlreadyOpen;
    if (pathName == nullptr || pathName[0] == '\0')
        return kDIErrInvalidArg;
    int fd = open(pathName, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        DIError dierr = errno == EACCES ? kDIErrAccessDenied : ErrnoOrGeneric();
        LOGI("  GFDStaged Open failed opening '%s' (err=%d)", pathName, dierr);
        return dierr;
    }
    struct FdCloser {
        int fd;
        ~FdCloser() { close(fd); }
    } closer{ fd };
    struct stat sb;
    if (fstat(fd, &sb) != 0)
        return ErrnoOrGeneric();
    if (S_ISDIR(sb.st_mode))
        return (DIError) EISDIR;
    if (!S_ISREG(sb.st_mode) || sb.st_size > kMaxStagedSize)
        return kDIErrInvalidArg;

    char* real = realpath(pathName, nullptr);
    if (real == nullptr)
        return ErrnoOrGeneric();
    fRealPath = real;
    free(real);

    std::vector<uint8_t> data((size_t) sb.st_size);
    size_t done = 0;
    while (done < data.size()) {
        ssize_t got = pread(fd, data.data() + done, data.size() - done, (off_t) done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            DIError dierr = ErrnoOrGeneric();
            LOGI("  GFDStaged Open failed reading '%s' (err=%d)", pathName, dierr);
            return dierr;
        }
        if (got == 0)
            break;    // shorter than it was a moment ago
        done += (size_t) got;
    }
    data.resize(done);
    fData = std::move(data);
    fPathName = pathName;
    fPos = 0;
    fReadOnly = false;
    fDirty = false;
    fOpen = true;
    return kDIErrNone;
}

DIError GFDStagedFile::Read(void* buf, size_t length, size_t* pActual)
{
    if (!fOpen)
        return kDIErrNotReady;
    const size_t avail = fPos < (di_off_t) fData.size() ? fData.size() - (size_t) fPos : 0;
    const size_t actual = std::min(length, avail);
    if (actual > 0)
        memcpy(buf, fData.data() + fPos, actual);
    fPos += (di_off_t) actual;
    return ReadResult(actual, length, pActual);
}

DIError GFDStagedFile::Write(const void* buf, size_t length, size_t* pActual)
{
    assert(pActual == nullptr);
    (void) pActual;
    if (!fOpen)
        return kDIErrNotReady;
    if (length == 0)
        return kDIErrNone;
    const di_off_t end = fPos + (di_off_t) length;
    if (end > kMaxStagedSize * 4) {
        LOGI("  GFDStaged refusing to grow '%s' to %ld bytes", fPathName.c_str(), (long) end);
        return kDIErrTooBig;
    }
    if (end > (di_off_t) fData.size())
        fData.resize((size_t) end, 0);    // a write past the end fills the gap with zeros, as a file does
    memcpy(fData.data() + fPos, buf, length);
    fPos = end;
    fDirty = true;
    return kDIErrNone;
}

DIError GFDStagedFile::Seek(di_off_t offset, DIWhence whence)
{
    if (!fOpen)
        return kDIErrNotReady;
    return SeekIn(&fPos, offset, whence, (di_off_t) fData.size());
}

DIError GFDStagedFile::Truncate()
{
    if (!fOpen)
        return kDIErrNotReady;
    fData.resize((size_t) fPos, 0);
    fDirty = true;
    return kDIErrNone;
}

DIError GFDStagedFile::WriteChunk(int fd, const uint8_t* buf, size_t length)
{
    size_t done = 0;
    while (done < length) {
        ssize_t put = write(fd, buf + done, length - done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return put < 0 ? ErrnoOrGeneric() : kDIErrWriteFailed;
        done += (size_t) put;
    }
    return kDIErrNone;
}

DIError GFDStagedFile::Flush()
{
    if (!fDirty || !fOpen)
        return kDIErrNone;
    const size_t slash = fRealPath.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string(".") : fRealPath.substr(0, slash);
    const std::string base = slash == std::string::npos ? fRealPath : fRealPath.substr(slash + 1);
    std::string tmp = dir + "/." + base + ".korvane-XXXXXX";
    std::vector<char> tmpBuf(tmp.begin(), tmp.end());
    tmpBuf.push_back('\0');
    int fd = mkstemp(tmpBuf.data());
    if (fd < 0) {
        DIError dierr = ErrnoOrGeneric();
        LOGI("  GFDStaged cannot make a temporary file beside '%s' (err=%d)", fRealPath.c_str(), dierr);
        return dierr;
    }
    tmp = tmpBuf.data();
    // Held while it is written: a later open that finds the file unlocked knows it was left behind.
    (void) flock(fd, LOCK_EX | LOCK_NB);
    // The new file keeps the old one's owner (where this process may give it) and permissions.
    struct stat sb;
    if (stat(fRealPath.c_str(), &sb) == 0) {
        if (sb.st_uid != geteuid() || sb.st_gid != getegid())
            (void) !fchown(fd, sb.st_uid, sb.st_gid);
        (void) fchmod(fd, sb.st_mode & 07777);
    }

    const uint8_t* data = fData.data();
    const size_t length = fData.size();
    DIError dierr = kDIErrNone;
    for (size_t off = 0; off < length && dierr == kDIErrNone; off += fChunkSize)
        dierr = WriteChunk(fd, data + off, std::min(fChunkSize, length - off));
    if (dierr == kDIErrNone && fsync(fd) != 0)
        dierr = ErrnoOrGeneric();
    if (close(fd) != 0 && dierr == kDIErrNone)
        dierr = ErrnoOrGeneric();
    if (dierr == kDIErrNone && rename(tmp.c_str(), fRealPath.c_str()) != 0)
        dierr = ErrnoOrGeneric();
    if (dierr != kDIErrNone) {
        LOGI("  GFDStaged writing '%s' failed (err=%d); the file is as it was", fRealPath.c_str(), dierr);
        unlink(tmp.c_str());
        return dierr;
    }
    // The rename itself lasts once the folder is synced.
    int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        (void) fsync(dirFd);
        close(dirFd);
    }
    fDirty = false;
    return kDIErrNone;
}

void GFDStagedFile::RemoveLeftovers(const char* pathName)
{
    char* real = pathName != nullptr ? realpath(pathName, nullptr) : nullptr;
    if (real == nullptr)
        return;
    const std::string path = real;
    free(real);
    const size_t slash = path.rfind('/');
    const std::string dir = path.substr(0, slash == 0 ? 1 : slash);
    const std::string prefix = "." + path.substr(slash + 1) + ".korvane-";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr)
        return;
    for (dirent* e = readdir(d); e != nullptr; e = readdir(d)) {
        const std::string name = e->d_name;
        // mkstemp's six characters; the journal of a larger image is not this file's business.
        if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0)
            continue;
        const std::string leftover = dir + "/" + name;
        int fd = open(leftover.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0)
            continue;
        struct stat sb;
        if (fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0) {
            LOGI("  GFDStaged removing '%s', left by a write that was stopped", leftover.c_str());
            unlink(leftover.c_str());
        }
        close(fd);
    }
    closedir(d);
}

DIError GFDStagedFile::Close()
{
    if (!fOpen)
        return kDIErrNone;
    DIError dierr = Flush();
    if (dierr != kDIErrNone)
        LOGI("  GFDStaged closing '%s' without its changes (err=%d)", fPathName.c_str(), dierr);
    fOpen = false;
    fDirty = false;
    fData.clear();
    fData.shrink_to_fit();
    return dierr;
}

/* ---------------------------------------------------------------------------------------------- */
/* GFDGFD */

DIError GFDGFD::Open(GenericFD* pGFD, di_off_t offset, bool readOnly)
{
    if (pGFD == nullptr)
        return kDIErrInvalidArg;
    if (!readOnly && pGFD->GetReadOnly())
        return kDIErrAccessDenied;
    // The window borrows pGFD and shares its position: a seek on either moves both. The underlying
    // stream must outlive the window's use of it.
    fGFD = pGFD;
    fOffset = offset;
    fReadOnly = readOnly;
    return fGFD->Seek(fOffset, kSeekSet);
}

DIError GFDGFD::Read(void* buf, size_t length, size_t* pActual)
{
    if (fGFD == nullptr)
        return kDIErrNotReady;
    return fGFD->Read(buf, length, pActual);
}

DIError GFDGFD::Write(const void* buf, size_t length, size_t* pActual)
{
    if (fGFD == nullptr)
        return kDIErrNotReady;
    return fGFD->Write(buf, length, pActual);
}

// Only kSeekSet needs the shift: with fOffset 512, position 10 becomes 522 below. kSeekEnd counts
// from the end of the underlying stream, as the window has no length of its own.
DIError GFDGFD::Seek(di_off_t offset, DIWhence whence)
{
    if (fGFD == nullptr)
        return kDIErrNotReady;
    if (whence == kSeekSet)
        return fGFD->Seek(fOffset + offset, kSeekSet);
    return fGFD->Seek(offset, whence);
}

di_off_t GFDGFD::Tell()
{
    if (fGFD == nullptr)
        return -1;
    di_off_t pos = fGFD->Tell();
    return pos < 0 ? -1 : pos - fOffset;
}

DIError GFDGFD::Truncate()
{
    if (fGFD == nullptr)
        return kDIErrNotReady;
    return fGFD->Truncate();
}

DIError GFDGFD::Close()
{
    // Only lets go of the underlying stream, which stays open for its owner.
    fGFD = nullptr;
    return kDIErrNone;
}

/* ---------------------------------------------------------------------------------------------- */

DIError GenericFD::CopyFile(GenericFD* pDst, GenericFD* pSrc, di_off_t length, uint32_t* pCRC)
{
    LOGI("+++ CopyFile: %ld bytes", (long) length);
    if (pDst == nullptr || pSrc == nullptr || length < 0)
        return kDIErrInvalidArg;
    if (length == 0)
        return kDIErrNone;

    constexpr size_t kCopyBufSize = 32768;
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[kCopyBufSize]);
    if (buf == nullptr)
        return kDIErrMalloc;

    uLong crc = crc32(0L, Z_NULL, 0);
    while (length > 0) {
        // A length of 70000 is copied as 32768, 32768 and 4464 bytes.
        size_t chunk = length < (di_off_t) kCopyBufSize ? (size_t) length : kCopyBufSize;
        // Read gets no pActual, so a source that ends early is an error and not a short copy. The
        // chunks already written stay in pDst.
        DIError dierr = pSrc->Read(buf.get(), chunk);
        if (dierr != kDIErrNone)
            return dierr;
        crc = crc32(crc, buf.get(), (uInt) chunk);
        dierr = pDst->Write(buf.get(), chunk);
        if (dierr != kDIErrNone)
            return dierr;
        length -= chunk;
    }
    if (pCRC != nullptr)
        *pCRC = (uint32_t) crc;
    return kDIErrNone;
}

/* ---------------------------------------------------------------------------------------------- */

DIError ReplaceHostFile(const char* pathName, const std::function<DIError(const char* tmpPath)>& writer)
{
    // The new contents go to a temporary file in the same directory, because rename cannot cross
    // file systems and replaces the target in one step. For "a/b.po" the template is
    // "a/.b.po.XXXXXX"; a bare name uses ".".
    std::string path(pathName);
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string tmpl = dir + "/." + base + ".XXXXXX";
    std::vector<char> tmpPath(tmpl.begin(), tmpl.end());
    tmpPath.push_back('\0');

    int fd = mkstemp(tmpPath.data());
    if (fd < 0) {
        DIError dierr = ErrnoOrGeneric();
        LOGI(" unable to create temporary file beside '%s' (err=%d)", pathName, dierr);
        return dierr;
    }
    struct stat sb;
    // mkstemp creates the file with access for its owner only, so the permissions of the file
    // being replaced are carried over when there is one.
    if (stat(pathName, &sb) == 0)
        (void) fchmod(fd, sb.st_mode & 07777);
    // The writer gets a path and opens the file itself; only the empty file has to remain.
    close(fd);

    DIError dierr = writer(tmpPath.data());
    if (dierr == kDIErrNone && rename(tmpPath.data(), pathName) != 0) {
        dierr = ErrnoOrGeneric();
        LOGI(" unable to rename '%s' over '%s' (err=%d)", tmpPath.data(), pathName, dierr);
    }
    // A failed writer or rename leaves the original untouched, and the temporary file is removed.
    if (dierr != kDIErrNone)
        unlink(tmpPath.data());
    return dierr;
}

DIError ReplaceHostFile(GFDFile* pFile, const std::function<DIError(GenericFD* pNewFile)>& writer)
{
    // A copy is needed because the Open at the end frees the stream's own path string before it
    // stores the new one.
    std::string path(pFile->GetPathName());
    DIError dierr = ReplaceHostFile(path.c_str(), [&](const char* tmpPath) {
        GFDFile newFile;
        DIError err = newFile.Open(tmpPath, false);
        if (err != kDIErrNone)
            return err;
        err = writer(&newFile);
        DIError closeErr = newFile.Close();
        // The writer's error comes first; otherwise a failed close counts, so a file whose data
        // did not get out is not renamed into place.
        return err != kDIErrNone ? err : closeErr;
    });
    if (dierr != kDIErrNone)
        return dierr;
    // The stream still refers to the replaced file; point it at the new one.
    pFile->Close();
    // Open refuses a stream that is still open, hence the Close before it. The stream is now
    // read-write and at position 0, whatever it was before.
    return pFile->Open(path.c_str(), false);
}

DIError ReplaceContainerBytes(GenericFD* pWrapperGFD, const uint8_t* data, size_t len)
{
    GFDFile* pHostFile = dynamic_cast<GFDFile*>(pWrapperGFD);
    if (pHostFile != nullptr && pHostFile->GetPathName() != nullptr)
        return ReplaceHostFile(pHostFile, [&](GenericFD* pNew) { return pNew->Write(data, len); });
    DIError dierr = pWrapperGFD->Rewind();
    if (dierr == kDIErrNone)
        dierr = pWrapperGFD->Write(data, len);
    if (dierr == kDIErrNone)
        dierr = pWrapperGFD->Truncate();
    return dierr;
}

}  // namespace DiskImgLib
