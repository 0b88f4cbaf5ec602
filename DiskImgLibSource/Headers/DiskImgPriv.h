/*
 * DiskImgPriv.h: what the library's own units share and callers do not see: the debug-message
 * macros, the generic file descriptors and small helpers.
 *
 * Included by every unit in DiskImgLibSource/Source and by the library's tests.
 */
#ifndef DISKIMG_DISKIMGPRIV_H
#define DISKIMG_DISKIMGPRIV_H

#include "DiskImg.h"

#include <cassert>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

/* Debug messages go through the one handler; file and line are the caller's. */
#define LOGI(...) DiskImgLib::Global::PrintDebugMsg(__FILE__, __LINE__, __VA_ARGS__)
#define LOGW(...) DiskImgLib::Global::PrintDebugMsg(__FILE__, __LINE__, __VA_ARGS__)
#define LOGE(...) DiskImgLib::Global::PrintDebugMsg(__FILE__, __LINE__, __VA_ARGS__)

#define NELEM(x) ((int) (sizeof(x) / sizeof((x)[0])))

namespace DiskImgLib {

/* Writes all of buf at offset with positioned writes, retrying interrupted ones. */
DIError PwriteAll(int fd, const void* buf, size_t length, di_off_t offset);

/*
 * A seekable byte stream: a host file, a block of memory, or a window onto another stream.
 */
class GenericFD {
public:
    GenericFD() : fReadOnly(true) {}
    virtual ~GenericFD() = default;
    GenericFD(const GenericFD&) = delete;
    GenericFD& operator=(const GenericFD&) = delete;

    virtual DIError Read(void* buf, size_t length, size_t* pActual = nullptr) = 0;
    virtual DIError Write(const void* buf, size_t length, size_t* pActual = nullptr) = 0;
    virtual DIError Seek(di_off_t offset, DIWhence whence) = 0;
    virtual di_off_t Tell() = 0;
    virtual DIError Truncate() = 0;
    virtual DIError Close() = 0;
    virtual const char* GetPathName() const = 0;
    virtual DIError Flush() { return kDIErrNone; }
    virtual DIError Rewind() { return Seek(0, kSeekSet); }
    virtual bool GetReadOnly() const { return fReadOnly; }
    /* True when the bytes are in memory: a read costs only its copy, so joining reads gains nothing. */
    virtual bool GetInMemory() const { return false; }
    /* True when writes reach the host file only on Flush, which ends an operation and is never fast. */
    virtual bool GetDefersWrites() const { return false; }

    /* Copies length bytes from src's position to dst's, optionally computing their CRC-32. */
    static DIError CopyFile(GenericFD* pDst, GenericFD* pSrc, di_off_t length, uint32_t* pCRC = nullptr);

protected:
    /* What a read of length bytes that got actual of them returns (short reads only with pActual). */
    static DIError ReadResult(size_t actual, size_t length, size_t* pActual);
    /* Moves *pPos as Seek does, for a stream of the given length. */
    static DIError SeekIn(di_off_t* pPos, di_off_t offset, DIWhence whence, di_off_t length);

    bool fReadOnly;
};

/* A host file, read and written with positioned calls: a seek costs nothing and a read is one call. */
class GFDFile : public GenericFD {
public:
    GFDFile() : fPathName(nullptr), fFd(-1), fPos(0) {}
    ~GFDFile() override;

    virtual DIError Open(const char* pathName, bool readOnly);
    DIError Read(void* buf, size_t length, size_t* pActual = nullptr) override;
    DIError Write(const void* buf, size_t length, size_t* pActual = nullptr) override;
    DIError Seek(di_off_t offset, DIWhence whence) override;
    di_off_t Tell() override;
    DIError Truncate() override;
    DIError Close() override;
    const char* GetPathName() const override { return fPathName; }

protected:
    int GetFd() const { return fFd; }

private:
    char* fPathName;
    int fFd;
    di_off_t fPos;
};

class GFDBuffer : public GenericFD {
public:
    static constexpr di_off_t kMaxReasonableSize = 256 * 1024 * 1024;

    GFDBuffer()
        : fBuffer(nullptr), fLength(0), fAllocLength(0), fDoDelete(false), fDoExpand(false),
          fCurrentOffset(0) {}
    ~GFDBuffer() override;

    virtual DIError Open(void* buffer, di_off_t length, bool doDelete, bool doExpand, bool readOnly);
    DIError Read(void* buf, size_t length, size_t* pActual = nullptr) override;
    DIError Write(const void* buf, size_t length, size_t* pActual = nullptr) override;
    DIError Seek(di_off_t offset, DIWhence whence) override;
    di_off_t Tell() override;
    DIError Truncate() override;
    DIError Close() override;
    const char* GetPathName() const override { return nullptr; }
    bool GetInMemory() const override { return true; }

    /* Direct access for code that owns the stream (compression layers, tests). */
    void* GetBuffer() const { return fBuffer; }
    di_off_t GetLength() const { return fLength; }
    di_off_t GetAllocLength() const { return fAllocLength; }

private:
    uint8_t* fBuffer;
    di_off_t fLength;
    di_off_t fAllocLength;
    bool fDoDelete;
    bool fDoExpand;
    di_off_t fCurrentOffset;
};

/*
 * A host file whose changes are staged in memory: Open reads the whole file, writes change only
 * the copy, and Flush writes the copy whole to a temporary file in the same folder, syncs it and
 * renames it over the original. An interruption at any moment (a kill, a crash, a full host disk)
 * therefore leaves either the file as it was before the changes or the file with all of them.
 */
class GFDStagedFile : public GenericFD {
public:
    /* Files up to this size are staged; larger ones are changed in place. */
    static constexpr di_off_t kMaxStagedSize = 64 * 1024 * 1024;

    GFDStagedFile() = default;
    ~GFDStagedFile() override;

    DIError Open(const char* pathName);
    /* Reads, writes, seeks and truncation behave as on the host file itself. */
    DIError Read(void* buf, size_t length, size_t* pActual = nullptr) override;
    DIError Write(const void* buf, size_t length, size_t* pActual = nullptr) override;
    DIError Seek(di_off_t offset, DIWhence whence) override;
    di_off_t Tell() override { return fOpen ? fPos : -1; }
    DIError Truncate() override;
    /* Writes the staged bytes through a temporary file; a failure leaves the file and the copy as they were. */
    DIError Flush() override;
    /* Flushes what is still pending, then lets go of the copy. */
    DIError Close() override;
    const char* GetPathName() const override { return fOpen ? fPathName.c_str() : nullptr; }
    bool GetDefersWrites() const override { return true; }
    bool IsDirty() const { return fDirty; }
    /* Removes the temporary copies of pathName that a stopped write left beside it (none in use). */
    static void RemoveLeftovers(const char* pathName);

protected:
    /* Writes one piece of the temporary file (a test may fail or stop here). */
    virtual DIError WriteChunk(int fd, const uint8_t* buf, size_t length);
    /* Bytes per WriteChunk call. */
    size_t fChunkSize = 1024 * 1024;

private:
    std::vector<uint8_t> fData;
    di_off_t fPos = 0;
    bool fOpen = false;
    bool fDirty = false;
    std::string fPathName;   // the file as named by the caller
    std::string fRealPath;   // where it really lives (a symbolic link is followed, never replaced)
};

class GFDGFD : public GenericFD {
public:
    GFDGFD() : fGFD(nullptr), fOffset(0) {}
    ~GFDGFD() override { fGFD = nullptr; }

    virtual DIError Open(GenericFD* pGFD, di_off_t offset, bool readOnly);
    DIError Read(void* buf, size_t length, size_t* pActual = nullptr) override;
    DIError Write(const void* buf, size_t length, size_t* pActual = nullptr) override;
    DIError Seek(di_off_t offset, DIWhence whence) override;
    di_off_t Tell() override;
    DIError Truncate() override;
    DIError Close() override;
    const char* GetPathName() const override { return fGFD != nullptr ? fGFD->GetPathName() : nullptr; }
    bool GetInMemory() const override { return fGFD != nullptr && fGFD->GetInMemory(); }

private:
    GenericFD* fGFD;
    di_off_t fOffset;
};

/*
 * A track buffer indexed with wrap-around, so a field that runs past the end of the stored track
 * continues at its start.
 */
class CircularBufferAccess {
public:
    CircularBufferAccess(uint8_t* buf, long len) : fBuf(buf), fLen(len) { assert(buf != nullptr && len > 0); }
    uint8_t& operator[](long idx) const { return fBuf[idx % fLen]; }
    long GetLength() const { return fLen; }

private:
    uint8_t* fBuf;
    long fLen;
};

class ConstCircularBufferAccess {
public:
    ConstCircularBufferAccess(const uint8_t* buf, long len) : fBuf(buf), fLen(len) {
        assert(buf != nullptr && len > 0);
    }
    uint8_t operator[](long idx) const { return fBuf[idx % fLen]; }
    long GetLength() const { return fLen; }

private:
    const uint8_t* fBuf;
    long fLen;
};

/*
 * Replaces a host file whole without ever leaving it half-written: writer fills a new temporary file
 * (given by its path, same folder, same permissions) which is renamed over pathName only when writer
 * succeeded; otherwise the temporary file is removed and the original is untouched.
 */
DIError ReplaceHostFile(const char* pathName, const std::function<DIError(const char* tmpPath)>& writer);

/*
 * The same for a container written through a host-file stream: writer gets a stream on the new file,
 * and pFile is reopened (read-write) on the replaced file afterwards.
 */
DIError ReplaceHostFile(GFDFile* pFile, const std::function<DIError(GenericFD* pNewFile)>& writer);

/*
 * Replaces a container's bytes with len bytes of data: a host file through a temporary file (a
 * failure leaves the old one whole), a memory stream in place, cut at the new end.
 */
DIError ReplaceContainerBytes(GenericFD* pWrapperGFD, const uint8_t* data, size_t len);

/* Case-insensitive ASCII comparison of an extension (without its dot) against a lower-case one. */
bool ExtensionIs(const char* ext, const char* lowerExt);

}  // namespace DiskImgLib

#endif  // DISKIMG_DISKIMGPRIV_H
