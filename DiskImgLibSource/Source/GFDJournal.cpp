/*
 * GFDJournal.cpp: a large host file changed in place under a rollback journal (see GFDJournal.h).
 *
 * Journal layout, little-endian:
 *   header  "KVNJRNL1", u64 length of the image when the operation began, u32 page size, u32 zero,
 *           u32 CRC-32 of the 24 bytes before it, u32 zero
 *   records u64 offset, u32 length, the image's old bytes there, u32 CRC-32 of the 12 + length
 *           bytes before it
 * A record that is short or fails its CRC ends the journal: it was being written when the process
 * stopped, and no page after it had been written in place yet.
 */
#include "GFDJournal.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace DiskImgLib {

namespace {

constexpr char kMagic[8] = { 'K', 'V', 'N', 'J', 'R', 'N', 'L', '1' };
constexpr size_t kHeaderSize = 32;
constexpr size_t kRecordHead = 12;
/* Adjacent held pages are joined into writes of at most this much. */
constexpr size_t kMaxRun = 1024 * 1024;

void PutLE(uint8_t* p, uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; i++)
        p[i] = (uint8_t) (value >> (8 * i));
}

uint64_t GetLE(const uint8_t* p, int bytes)
{
    uint64_t value = 0;
    for (int i = 0; i < bytes; i++)
        value |= (uint64_t) p[i] << (8 * i);
    return value;
}

uint32_t Crc(const uint8_t* p, size_t length, uint32_t crc = 0)
{
    return (uint32_t) crc32(crc, p, (uInt) length);
}

DIError PreadAll(int fd, uint8_t* buf, size_t length, di_off_t offset, size_t* pGot)
{
    size_t done = 0;
    while (done < length) {
        ssize_t got = pread(fd, buf + done, length - done, (off_t) (offset + (di_off_t) done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return ErrnoOrGeneric();
        if (got == 0)
            break;
        done += (size_t) got;
    }
    *pGot = done;
    return kDIErrNone;
}

std::string RealPathOf(const char* pathName)
{
    char* real = realpath(pathName, nullptr);
    if (real == nullptr)
        return std::string();
    std::string result = real;
    free(real);
    return result;
}

std::string FolderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
}

/* A created or removed name lasts once its folder is synced. */
void SyncFolder(const std::string& path)
{
    int dirFd = open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        (void) fsync(dirFd);
        close(dirFd);
    }
}

/* Puts the journal's old pages back into the image open as fd; the journal is left in place. */
DIError ApplyJournal(int fd, int journalFd, bool* pRolledBack)
{
    uint8_t header[kHeaderSize];
    size_t got = 0;
    DIError dierr = PreadAll(journalFd, header, kHeaderSize, 0, &got);
    if (dierr != kDIErrNone)
        return dierr;
    // A journal without a whole header was stopped before any page was written in place.
    if (got < kHeaderSize || memcmp(header, kMagic, sizeof(kMagic)) != 0 ||
        (uint32_t) GetLE(header + 24, 4) != Crc(header, 24)) {
        return kDIErrNone;
    }
    const di_off_t startSize = (di_off_t) GetLE(header + 8, 8);

    di_off_t pos = kHeaderSize;
    std::vector<uint8_t> record;
    bool any = false;
    while (true) {
        uint8_t head[kRecordHead];
        if (PreadAll(journalFd, head, kRecordHead, pos, &got) != kDIErrNone || got < kRecordHead)
            break;
        const uint64_t offset = GetLE(head, 8);
        const uint32_t length = (uint32_t) GetLE(head + 8, 4);
        if (length > kMaxRun)
            break;
        record.resize(length + 4);
        if (PreadAll(journalFd, record.data(), record.size(), pos + (di_off_t) kRecordHead, &got) != kDIErrNone ||
            got < record.size()) {
            break;
        }
        if ((uint32_t) GetLE(record.data() + length, 4) != Crc(record.data(), length, Crc(head, kRecordHead)))
            break;
        dierr = PwriteAll(fd, record.data(), length, (di_off_t) offset);
        if (dierr != kDIErrNone)
            return dierr;
        any = true;
        pos += (di_off_t) (kRecordHead + record.size());
    }
    struct stat sb;
    if (fstat(fd, &sb) != 0)
        return ErrnoOrGeneric();
    if (sb.st_size != startSize) {
        if (ftruncate(fd, (off_t) startSize) != 0)
            return ErrnoOrGeneric();
        any = true;
    }
    if (fsync(fd) != 0)
        return ErrnoOrGeneric();
    if (pRolledBack != nullptr)
        *pRolledBack = any;
    return kDIErrNone;
}

}  // namespace

std::string GFDJournaledFile::JournalPathFor(const std::string& realPath)
{
    const size_t slash = realPath.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : realPath.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? realPath : realPath.substr(slash + 1);
    return dir + "." + base + ".korvane-journal";
}

DIError GFDJournaledFile::Recover(const char* pathName, bool* pRolledBack)
{
    if (pRolledBack != nullptr)
        *pRolledBack = false;
    if (pathName == nullptr || pathName[0] == '\0')
        return kDIErrNone;
    const std::string real = RealPathOf(pathName);
    if (real.empty())
        return kDIErrNone;    // the open that follows says why the file cannot be had
    const std::string journal = JournalPathFor(real);
    struct stat sb;
    if (lstat(journal.c_str(), &sb) != 0)
        return kDIErrNone;
    if (!S_ISREG(sb.st_mode))
        return kDIErrNone;

    int fd = open(real.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        LOGI("  journal: '%s' holds an unfinished change but cannot be written", real.c_str());
        return errno == EACCES || errno == EROFS ? kDIErrAccessDenied : ErrnoOrGeneric();
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Another process is changing the image and owns the journal.
        close(fd);
        return kDIErrNone;
    }
    int journalFd = open(journal.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (journalFd < 0 && errno == ENOENT) {
        // Its writer finished and let go of the lock after we looked: nothing is left to undo.
        close(fd);
        return kDIErrNone;
    }
    DIError dierr = journalFd < 0 ? ErrnoOrGeneric() : ApplyJournal(fd, journalFd, pRolledBack);
    if (journalFd >= 0)
        close(journalFd);
    if (dierr == kDIErrNone) {
        LOGI("  journal: rolled back an unfinished change to '%s'", real.c_str());
        unlink(journal.c_str());
        SyncFolder(journal);
    }
    close(fd);    // lets go of the lock
    return dierr;
}

GFDJournaledFile::~GFDJournaledFile()
{
    (void) Close();
}

DIError GFDJournaledFile::Open(const char* pathName)
{
    if (fFd >= 0)
        return kDIErrImageAlreadyOpen;
    if (pathName == nullptr || pathName[0] == '\0')
        return kDIErrInvalidArg;
    const std::string real = RealPathOf(pathName);
    if (real.empty())
        return ErrnoOrGeneric();
    int fd = open(real.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return errno == EACCES ? kDIErrAccessDenied : ErrnoOrGeneric();
    struct stat sb;
    if (fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
        DIError dierr = S_ISDIR(sb.st_mode) ? (DIError) EISDIR : kDIErrInvalidArg;
        close(fd);
        return dierr;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        LOGI("  journal: '%s' is being changed by another process", real.c_str());
        close(fd);
        return kDIErrNoExclusiveAccess;
    }
    fFd = fd;
    fRealPath = real;
    fPathName = pathName;
    fJournalPath = JournalPathFor(real);
    fSize = fDiskSize = fStartSize = fLowSize = (di_off_t) sb.st_size;
    fPos = 0;
    fReadOnly = false;
    fBroken = false;
    return kDIErrNone;
}

DIError GFDJournaledFile::ReadFromFile(uint8_t* buf, size_t length, di_off_t offset) const
{
    // Bytes past the host file's end, or past where the caller cut the file, read as zeros.
    const size_t valid = offset < fLowSize ? (size_t) std::min((di_off_t) length, fLowSize - offset) : 0;
    size_t got = 0;
    DIError dierr = PreadAll(fFd, buf, valid, offset, &got);
    if (dierr != kDIErrNone)
        return dierr;
    memset(buf + got, 0, length - got);
    return kDIErrNone;
}

DIError GFDJournaledFile::HeldPage(uint64_t index, uint8_t** ppPage)
{
    auto it = fHeld.find(index);
    if (it == fHeld.end()) {
        // What the caller cut off, or what lies past the end, reads as zeros (fLowSize <= fSize).
        Page page(new uint8_t[kPageSize]);
        DIError dierr = ReadFromFile(page.get(), kPageSize, (di_off_t) (index * kPageSize));
        if (dierr != kDIErrNone)
            return dierr;
        it = fHeld.emplace(index, std::move(page)).first;
    }
    *ppPage = it->second.get();
    return kDIErrNone;
}

DIError GFDJournaledFile::Read(void* buf, size_t length, size_t* pActual)
{
    if (fFd < 0)
        return kDIErrNotReady;
    const size_t avail = fPos < fSize ? (size_t) (fSize - fPos) : 0;
    const size_t actual = std::min(length, avail);
    uint8_t* out = (uint8_t*) buf;
    size_t done = 0;
    while (done < actual) {
        const di_off_t at = fPos + (di_off_t) done;
        const uint64_t index = (uint64_t) at / kPageSize;
        const size_t inPage = (size_t) (at % (di_off_t) kPageSize);
        auto it = fHeld.lower_bound(index);
        if (it != fHeld.end() && it->first == index) {
            const size_t n = std::min(kPageSize - inPage, actual - done);
            memcpy(out + done, it->second.get() + inPage, n);
            done += n;
            continue;
        }
        // Up to the next held page, straight from the file in one read.
        size_t n = actual - done;
        if (it != fHeld.end())
            n = std::min(n, (size_t) ((di_off_t) (it->first * kPageSize) - at));
        DIError dierr = ReadFromFile(out + done, n, at);
        if (dierr != kDIErrNone)
            return dierr;
        done += n;
    }
    fPos += (di_off_t) actual;
    return ReadResult(actual, length, pActual);
}

DIError GFDJournaledFile::Write(const void* buf, size_t length, size_t* pActual)
{
    assert(pActual == nullptr);
    (void) pActual;
    if (fFd < 0)
        return kDIErrNotReady;
    if (fBroken)
        return kDIErrWriteFailed;
    const uint8_t* in = (const uint8_t*) buf;
    size_t done = 0;
    while (done < length) {
        const di_off_t at = fPos + (di_off_t) done;
        const uint64_t index = (uint64_t) at / kPageSize;
        const size_t inPage = (size_t) (at % (di_off_t) kPageSize);
        const size_t n = std::min(kPageSize - inPage, length - done);
        uint8_t* page = nullptr;
        DIError dierr = HeldPage(index, &page);
        if (dierr != kDIErrNone)
            return dierr;
        memcpy(page + inPage, in + done, n);
        done += n;
        fSize = std::max(fSize, at + (di_off_t) n);
    }
    fPos += (di_off_t) length;
    if (fHeld.size() * kPageSize > fMaxHeldBytes) {
        // Too much to hold: the pages go to the file now, their old contents to the journal first.
        fWroteEarly = true;
        DIError dierr = WriteOut();
        if (dierr != kDIErrNone) {
            (void) RollBackNow();
            fBroken = true;
            return dierr;
        }
    }
    return kDIErrNone;
}

DIError GFDJournaledFile::Seek(di_off_t offset, DIWhence whence)
{
    if (fFd < 0)
        return kDIErrNotReady;
    return SeekIn(&fPos, offset, whence, fSize);
}

DIError GFDJournaledFile::Truncate()
{
    if (fFd < 0)
        return kDIErrNotReady;
    if (fBroken)
        return kDIErrWriteFailed;
    fSize = fPos;
    fLowSize = std::min(fLowSize, fSize);
    // Held pages past the new end go; the one it falls in keeps only what is before it.
    const uint64_t keep = ((uint64_t) fSize + kPageSize - 1) / kPageSize;
    fHeld.erase(fHeld.lower_bound(keep), fHeld.end());
    if (fSize % (di_off_t) kPageSize != 0) {
        auto it = fHeld.find((uint64_t) fSize / kPageSize);
        if (it != fHeld.end()) {
            const size_t inPage = (size_t) (fSize % (di_off_t) kPageSize);
            memset(it->second.get() + inPage, 0, kPageSize - inPage);
        }
    }
    return kDIErrNone;
}

DIError GFDJournaledFile::WriteAt(int fd, const uint8_t* buf, size_t length, di_off_t offset)
{
    return PwriteAll(fd, buf, length, offset);
}

DIError GFDJournaledFile::SyncFd(int fd)
{
    return fsync(fd) == 0 ? kDIErrNone : ErrnoOrGeneric();
}

DIError GFDJournaledFile::TruncateFd(int fd, di_off_t length)
{
    return ftruncate(fd, (off_t) length) == 0 ? kDIErrNone : ErrnoOrGeneric();
}

DIError GFDJournaledFile::UnlinkFile(const std::string& path)
{
    return unlink(path.c_str()) == 0 || errno == ENOENT ? kDIErrNone : ErrnoOrGeneric();
}

/*
 * Saves the old contents of the pages about to be overwritten: the held ones (onlyHeld), or every
 * page in [firstIndex, endIndex). Pages already saved in this operation, and pages wholly past the
 * file's length when it began, need nothing.
 */
DIError GFDJournaledFile::JournalOldPages(uint64_t firstIndex, uint64_t endIndex, bool onlyHeld)
{
    std::vector<uint64_t> pages;
    const uint64_t startPages = ((uint64_t) fStartSize + kPageSize - 1) / kPageSize;
    if (onlyHeld) {
        for (const auto& held : fHeld) {
            if (held.first < startPages && fJournaled.count(held.first) == 0)
                pages.push_back(held.first);
        }
    } else {
        for (uint64_t index = firstIndex; index < std::min(endIndex, startPages); index++) {
            if (fJournaled.count(index) == 0)
                pages.push_back(index);
        }
    }
    if (pages.empty())
        return kDIErrNone;

    DIError dierr;
    if (fJournalFd < 0) {
        fJournalFd = open(fJournalPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fJournalFd < 0) {
            dierr = ErrnoOrGeneric();
            LOGI("  journal: cannot make '%s' (err=%d)", fJournalPath.c_str(), dierr);
            return dierr;
        }
        uint8_t header[kHeaderSize] = {};
        memcpy(header, kMagic, sizeof(kMagic));
        PutLE(header + 8, (uint64_t) fStartSize, 8);
        PutLE(header + 16, kPageSize, 4);
        PutLE(header + 24, Crc(header, 24), 4);
        dierr = WriteAt(fJournalFd, header, kHeaderSize, 0);
        if (dierr != kDIErrNone)
            return dierr;
        fJournalEnd = kHeaderSize;
        fJournalSynced = false;
        // The journal's name must survive a crash as well as its contents.
        SyncFolder(fJournalPath);
    }

    // Runs of adjacent pages become one record each.
    std::vector<uint8_t> record;
    for (size_t i = 0; i < pages.size();) {
        size_t j = i + 1;
        while (j < pages.size() && pages[j] == pages[j - 1] + 1 && (j - i + 1) * kPageSize <= kMaxRun)
            j++;
        const di_off_t offset = (di_off_t) (pages[i] * kPageSize);
        const size_t length = (size_t) std::min((di_off_t) ((j - i) * kPageSize), fStartSize - offset);
        record.resize(kRecordHead + length + 4);
        PutLE(record.data(), (uint64_t) offset, 8);
        PutLE(record.data() + 8, length, 4);
        size_t got = 0;
        dierr = PreadAll(fFd, record.data() + kRecordHead, length, offset, &got);
        if (dierr != kDIErrNone)
            return dierr;
        memset(record.data() + kRecordHead + got, 0, length - got);
        PutLE(record.data() + kRecordHead + length, Crc(record.data(), kRecordHead + length), 4);
        dierr = WriteAt(fJournalFd, record.data(), record.size(), fJournalEnd);
        if (dierr != kDIErrNone)
            return dierr;
        fJournalEnd += (di_off_t) record.size();
        fJournalSynced = false;
        for (size_t k = i; k < j; k++)
            fJournaled.insert(pages[k]);
        i = j;
    }
    return kDIErrNone;
}

DIError GFDJournaledFile::SyncJournal()
{
    if (fJournalFd < 0 || fJournalSynced)
        return kDIErrNone;
    DIError dierr = SyncFd(fJournalFd);
    if (dierr == kDIErrNone)
        fJournalSynced = true;
    return dierr;
}

/* Writes the held pages in place (their old contents are in the synced journal) and lets them go. */
DIError GFDJournaledFile::WriteHeldPages()
{
    std::vector<uint8_t> run;
    for (auto it = fHeld.begin(); it != fHeld.end();) {
        const uint64_t first = it->first;
        run.clear();
        uint64_t next = first;
        while (it != fHeld.end() && it->first == next && run.size() < kMaxRun) {
            run.insert(run.end(), it->second.get(), it->second.get() + kPageSize);
            ++it;
            next++;
        }
        const di_off_t offset = (di_off_t) (first * kPageSize);
        const size_t length = (size_t) std::min((di_off_t) run.size(), fSize - offset);
        DIError dierr = WriteAt(fFd, run.data(), length, offset);
        if (dierr != kDIErrNone)
            return dierr;
        fDiskSize = std::max(fDiskSize, offset + (di_off_t) length);
    }
    fHeld.clear();
    return kDIErrNone;
}

/* Puts the old pages back after a failed write, while this process still can. */
DIError GFDJournaledFile::RollBackNow()
{
    if (fJournalFd < 0)
        return kDIErrNone;
    int journalFd = open(fJournalPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (journalFd < 0)
        return ErrnoOrGeneric();
    DIError dierr = ApplyJournal(fFd, journalFd, nullptr);
    close(journalFd);
    if (dierr != kDIErrNone) {
        // The journal stays; the next open puts the pages back.
        LOGI("  journal: rolling back '%s' failed (err=%d)", fRealPath.c_str(), dierr);
        return dierr;
    }
    // The host is as it began; what the caller cut off stays cut off.
    fDiskSize = fStartSize;
    fLowSize = std::min(fLowSize, fStartSize);
    return RemoveJournal();
}

DIError GFDJournaledFile::RemoveJournal()
{
    if (fJournalFd >= 0) {
        close(fJournalFd);
        fJournalFd = -1;
    }
    DIError dierr = UnlinkFile(fJournalPath);
    if (dierr != kDIErrNone) {
        // A journal that stays would undo the change on the next open; emptied, it undoes nothing.
        int emptyFd = open(fJournalPath.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
        const bool emptied = emptyFd >= 0 && fsync(emptyFd) == 0;
        if (emptyFd >= 0)
            close(emptyFd);
        LOGI("  journal: cannot remove '%s' (err=%d)%s", fJournalPath.c_str(), dierr,
             emptied ? "; emptied it instead" : "");
        if (!emptied)
            return dierr;
    }
    SyncFolder(fJournalPath);
    fJournaled.clear();
    fJournalEnd = 0;
    fJournalSynced = false;
    return kDIErrNone;
}

/*
 * Writes every held page in place: first the old contents of what they overwrite, and of what a
 * shorter file loses, go to the journal and the journal is synced.
 */
DIError GFDJournaledFile::WriteOut()
{
    DIError dierr = JournalOldPages(0, 0, true);
    if (dierr == kDIErrNone && fLowSize < fStartSize) {
        dierr = JournalOldPages((uint64_t) fLowSize / kPageSize,
                                ((uint64_t) fStartSize + kPageSize - 1) / kPageSize, false);
    }
    if (dierr == kDIErrNone)
        dierr = SyncJournal();
    if (dierr == kDIErrNone && fLowSize < fDiskSize) {
        dierr = TruncateFd(fFd, fLowSize);
        if (dierr == kDIErrNone)
            fDiskSize = fLowSize;
    }
    if (dierr == kDIErrNone)
        dierr = WriteHeldPages();
    if (dierr == kDIErrNone)
        fLowSize = fDiskSize;
    return dierr;
}

DIError GFDJournaledFile::Flush()
{
    if (fFd < 0)
        return kDIErrNone;
    if (fBroken)
        return kDIErrWriteFailed;
    // A cut followed by lengthening leaves the size as it was but the bytes past the cut zero.
    if (fHeld.empty() && fJournalFd < 0 && fSize == fDiskSize && fLowSize == fDiskSize)
        return kDIErrNone;

    DIError dierr = WriteOut();
    if (dierr == kDIErrNone && fSize != fDiskSize) {
        dierr = TruncateFd(fFd, fSize);
        if (dierr == kDIErrNone)
            fDiskSize = fLowSize = fSize;
    }
    if (dierr == kDIErrNone)
        dierr = SyncFd(fFd);
    if (dierr != kDIErrNone) {
        LOGI("  journal: writing '%s' failed (err=%d); putting it back as it was", fRealPath.c_str(), dierr);
        // The held pages stay, as a staged copy would keep its changes; pages written earlier in
        // this operation are put back on the host and are no longer in memory, so then the copy
        // can no longer be trusted and refuses further changes.
        (void) RollBackNow();
        if (fWroteEarly)
            fBroken = true;
        return dierr;
    }
    dierr = RemoveJournal();
    if (dierr != kDIErrNone) {
        // The change is complete, but a journal that can be neither removed nor emptied would undo
        // it on the next open.
        return dierr;
    }
    fStartSize = fSize;
    fWroteEarly = false;
    return kDIErrNone;
}

void GFDJournaledFile::Abandon()
{
    if (fJournalFd >= 0)
        close(fJournalFd);
    if (fFd >= 0)
        close(fFd);
    fJournalFd = fFd = -1;
    fHeld.clear();
    fJournaled.clear();
}

DIError GFDJournaledFile::Close()
{
    if (fFd < 0)
        return kDIErrNone;
    DIError dierr = Flush();
    if (dierr != kDIErrNone)
        LOGI("  journal: closing '%s' without its changes (err=%d)", fPathName.c_str(), dierr);
    if (fJournalFd >= 0) {
        close(fJournalFd);
        fJournalFd = -1;
    }
    close(fFd);
    fFd = -1;
    fHeld.clear();
    fJournaled.clear();
    return dierr;
}

}  // namespace DiskImgLib
