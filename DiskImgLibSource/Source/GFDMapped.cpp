/*
 * GFDMapped.cpp: reading a host file through a read-only memory map, with a guarded copy.
 */
#include "GFDMapped.h"

#include <atomic>
#include <csetjmp>
#include <csignal>
#include <cstring>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>

namespace DiskImgLib {

namespace {

/* The jump target of the copy running on this thread, or null when no guarded copy runs. Volatile,
   and fenced around the copy, so that the compiler keeps the stores where they are written. */
thread_local sigjmp_buf* volatile tGuard = nullptr;
struct sigaction gPreviousBus;

void OnBusError(int sig, siginfo_t* info, void* context)
{
    if (tGuard != nullptr)
        siglongjmp(*tGuard, 1);
    // Not a fault of ours: the handler that was there before decides.
    if ((gPreviousBus.sa_flags & SA_SIGINFO) != 0 && gPreviousBus.sa_sigaction != nullptr) {
        gPreviousBus.sa_sigaction(sig, info, context);
    } else if (gPreviousBus.sa_handler == SIG_DFL || gPreviousBus.sa_handler == SIG_IGN) {
        // The faulting access runs again on return and meets the default action.
        sigaction(SIGBUS, &gPreviousBus, nullptr);
    } else {
        gPreviousBus.sa_handler(sig);
    }
}

void InstallBusHandler()
{
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction sa = {};
        sa.sa_sigaction = OnBusError;
        // No mask is saved by the jump (that would be a system call per read), so the signal must
        // not stay blocked after it: SA_NODEFER.
        sa.sa_flags = SA_SIGINFO | SA_NODEFER;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGBUS, &sa, &gPreviousBus);
    });
}

/* Copies from the map; false when a page faulted (the file shrank). */
bool GuardedCopy(void* dst, const uint8_t* src, size_t length)
{
    sigjmp_buf jump;
    if (sigsetjmp(jump, 0) != 0) {
        tGuard = nullptr;
        return false;
    }
    tGuard = &jump;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    memcpy(dst, src, length);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    tGuard = nullptr;
    return true;
}

}  // namespace

GFDMapped::~GFDMapped()
{
    Unmap();
}

void GFDMapped::Unmap()
{
    if (fMap != nullptr)
        munmap(const_cast<uint8_t*>(fMap), fMapLen);
    fMap = nullptr;
    fMapLen = 0;
    fHeldRegion = -1;
}

DIError GFDMapped::Open(const char* pathName, bool readOnly)
{
    if (!readOnly)
        return kDIErrInvalidArg;
    DIError dierr = GFDFile::Open(pathName, true);
    if (dierr != kDIErrNone)
        return dierr;
    struct stat sb;
    if (fstat(GetFd(), &sb) != 0 || !S_ISREG(sb.st_mode) || sb.st_size <= 0 ||
        (uintmax_t) sb.st_size > (uintmax_t) SIZE_MAX) {
        LOGI("  GFDMapped '%s' is not a regular file with data; reading with pread", pathName);
        return kDIErrNone;
    }
    void* map = mmap(nullptr, (size_t) sb.st_size, PROT_READ, MAP_PRIVATE, GetFd(), 0);
    if (map == MAP_FAILED) {
        LOGI("  GFDMapped mmap of '%s' failed (errno=%d); reading with pread", pathName, errno);
        return kDIErrNone;
    }
    InstallBusHandler();
    fMap = (const uint8_t*) map;
    fMapLen = (size_t) sb.st_size;
    fHeldRegion = -1;
    return kDIErrNone;
}

DIError GFDMapped::Read(void* buf, size_t length, size_t* pActual)
{
    const di_off_t pos = Tell();
    if (fMap == nullptr || pos < 0 || (uint64_t) pos > fMapLen || length > fMapLen - (size_t) pos ||
        !ClaimRegion((size_t) pos, length))
        return GFDFile::Read(buf, length, pActual);
    // An empty read may come with no buffer at all: nothing to copy.
    if (length != 0 && !GuardedCopy(buf, fMap + pos, length)) {
        LOGI("  GFDMapped '%s' shrank under us; reading with pread from now on", GetPathName());
        Unmap();
        return GFDFile::Read(buf, length, pActual);
    }
    if (pActual != nullptr)
        *pActual = length;
    return Seek(pos + (di_off_t) length, kSeekSet);
}

bool GFDMapped::ClaimRegion(size_t offset, size_t length)
{
    if (length == 0)
        return true;
    const int64_t region = (int64_t) (offset / kRegionSize);
    if (region != (int64_t) ((offset + length - 1) / kRegionSize))
        return false;
    if (fHeldRegion < 0)
        fHeldRegion = region;
    return region == fHeldRegion;
}

DIError GFDMapped::Close()
{
    Unmap();
    return GFDFile::Close();
}

}  // namespace DiskImgLib
