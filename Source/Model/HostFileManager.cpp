/*
 * HostFileManager.cpp: host files with their Apple metadata, written safely.
 */
#include "HostFileManager.h"

#include "AppleDouble.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

// Reads and writes host files together with their Apple metadata, which goes into extended
// attributes or, where those cannot hold it, into an AppleDouble sidecar beside the file.
// createFile opens the parent folder, completes a temporary file with data, attributes and date,
// and then renames it into place, so a half-written file does not appear under the final name. The
// reading side looks for a fact in the attributes first and in the sidecar second, so both sides
// must agree on names and formats. HostDestination keeps the last parent folder open between
// calls, and a process-wide switch can force sidecars.
const char* const kResourceForkXattr = "user.com.apple.ResourceFork";
const char* const kFinderInfoXattr = "user.com.apple.FinderInfo";
const char* const kCreationDateXattr = "user.korvane.creationDate";
const char* const kFileInfoXattr = "user.korvane.info";

namespace {

std::atomic<bool> gForceAppleDouble{ false };
std::atomic<bool> gAvoidUnnamedFiles{ false };

// Length of the whole Finder information record, of which FinderInfoFor fills the first eight
// bytes and leaves the rest zero.
constexpr size_t kFinderInfoLen = 32;

// Owns one file descriptor and closes it on each way out of a scope; -1 means it holds none.
// Copying is disabled because two owners would close the same number twice.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fFd(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int get() const { return fFd; }
    // Hands the descriptor over: from here on the caller has to close it.
    int release() {
        int fd = fFd;
        fFd = -1;
        return fd;
    }
    // Closes the descriptor held so far before taking the new one, which lets OpenParent step down
    // a path without piling up open folders.
    void reset(int fd = -1) {
        if (fFd >= 0)
            close(fFd);
        fFd = fd;
    }

private:
    int fFd = -1;
};

// The switch set by the program is asked first, then the environment variable, where an empty text
// and "0" count as off. Clearing the switch therefore does not override the variable.
bool IsForced()
{
    if (gForceAppleDouble.load())
        return true;
    const char* env = getenv("KORVANE_FORCE_APPLEDOUBLE");
    return env != nullptr && env[0] != '\0' && strcmp(env, "0") != 0;
}

// Refuses names that would lead to another folder or span several, and names with an embedded zero
// byte, which the system calls would cut short.
bool IsBadComponent(const std::string& comp)
{
    return comp.empty() || comp == "." || comp == ".." || comp.find('/') != std::string::npos ||
           comp.find('\0') != std::string::npos;
}

std::string TrimTrailingSlashes(std::string path)
{
    // Stops at one character, so that "/" stays the root folder instead of becoming empty.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// pwrite may take less than it is given, so pointer, length and position all move on by the count
// it returns. An interrupted call is repeated; any other failure returns with errno left for the
// caller.
bool PwriteAll(int fd, const uint8_t* data, size_t length, off_t pos)
{
    while (length > 0) {
        // Linux transfers a little under 2 GB in one call, so a single request is held to 1 GB.
        ssize_t n = pwrite(fd, data, length > (1u << 30) ? (1u << 30) : length, pos);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        length -= (size_t) n;
        pos += n;
    }
    return true;
}

bool IsZero(const uint8_t* data, size_t length)
{
    for (size_t i = 0; i < length; i++) {
        if (data[i] != 0)
            return false;
    }
    return true;
}

/*
 * Writes the bytes leaving 4 KB runs of zeros as holes, as a sparse entry of an image holds them,
 * so that the file takes on the host no more room than it took in the image.
 */
bool WriteSparse(int fd, const uint8_t* data, size_t length)
{
    constexpr size_t kChunk = 4096;
    size_t runStart = 0;  // start of the run of non-zero chunks not yet written
    size_t pos = 0;
    while (pos < length) {
        const size_t n = length - pos < kChunk ? length - pos : kChunk;
        // Only whole chunks become holes; a shorter last piece is written even if it is zero. With
        // 12288 bytes whose middle 4096 are zero, bytes 0 to 4095 are written here, runStart moves
        // to 8192, and the last chunk is written after the loop.
        if (n == kChunk && IsZero(data + pos, n)) {
            if (pos > runStart && !PwriteAll(fd, data + runStart, pos - runStart, (off_t) runStart))
                return false;
            runStart = pos + n;
        }
        pos += n;
    }
    // Writes what follows the last hole. An empty file skips this and gets its length of 0 from
    // ftruncate.
    if (length > runStart)
        return PwriteAll(fd, data + runStart, length - runStart, (off_t) runStart);
    // The file ends in a hole: give it its length.
    return ftruncate(fd, (off_t) length) == 0;
}

/* A fresh temporary name: the counter makes names unique in this process, the seed across processes. */
std::string NextTempName()
{
    static std::atomic<uint32_t> counter{ 0 };
    static const uint32_t seed = [] {
        std::random_device rd;
        return (uint32_t) rd() ^ (uint32_t) getpid();
    }();
    char name[64];
    snprintf(name, sizeof(name), ".korvane-%08x-%u.tmp", seed, counter.fetch_add(1));
    return name;
}

/* A fresh temporary name in the folder, opened exclusively; never follows a link. */
int CreateTemp(int dirFd, std::string* pName)
{
    for (int attempt = 0; attempt < 100; attempt++) {
        const std::string name = NextTempName();
        int fd = openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) {
            *pName = name;
            return fd;
        }
        if (errno != EEXIST)
            return -1;
    }
    errno = EEXIST;
    return -1;
}

/* The host file system cannot make or name unnamed files (O_TMPFILE, linkat). */
bool IsUnnamedUnsupported(int err)
{
    return err == EOPNOTSUPP || err == ENOTSUP || err == EISDIR || err == EINVAL || err == ENOENT || err == EPERM ||
           err == ENOSYS;
}

/* Gives the unnamed open file a name in the folder; 0 or the errno. */
int LinkUnnamed(int fd, int dirFd, const char* name)
{
    // Linking an open file by its descriptor needs a privilege most users lack; the /proc name of
    // the descriptor does the same for everyone. Once refused, the first way is not tried again.
    static std::atomic<bool> emptyPathRefused{ false };
    if (!emptyPathRefused.load(std::memory_order_relaxed)) {
        if (linkat(fd, "", dirFd, name, AT_EMPTY_PATH) == 0)
            return 0;
        if (errno != ENOENT && errno != EPERM && errno != EINVAL)
            return errno;
        emptyPathRefused.store(true, std::memory_order_relaxed);
    }
    char proc[48];
    snprintf(proc, sizeof(proc), "/proc/self/fd/%d", fd);
    return linkat(AT_FDCWD, proc, dirFd, name, AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

/* A four-character code stored high byte first, as Finder info keeps type and creator. */
uint32_t CodeAt(const uint8_t* p)
{
    return (uint32_t) p[0] << 24 | (uint32_t) p[1] << 16 | (uint32_t) p[2] << 8 | p[3];
}

}  // namespace

std::optional<std::array<uint8_t, 32>> FinderInfoFor(const FileAttributes* attrs)
{
    if (attrs == nullptr)
        return std::nullopt;
    const uint32_t type = attrs->fileHFSTypeCode.value_or(0);
    const uint32_t creator = attrs->fileHFSCreatorCode.value_or(0);
    if (type == 0 && creator == 0)
        return std::nullopt;
    std::array<uint8_t, 32> info{};
    for (int i = 0; i < 4; i++) {
        info[i] = (uint8_t) (type >> (24 - 8 * i));
        info[4 + i] = (uint8_t) (creator >> (24 - 8 * i));
    }
    return info;
}

namespace {

/*
 * The exact Apple II information as hex digits: type, aux type and access, "FF2000E3" (2, 4 and 2
 * digits) for the Apple II volumes, 8, 8 and 2 digits where a type or aux type needs more (HFS).
 * The short form keeps the attribute small enough to share the inode with the creation date.
 */
std::optional<std::string> FileInfoText(const FileAttributes* attrs)
{
    if (attrs == nullptr || (!attrs->fileTypes && !attrs->auxTypes && !attrs->filePermissions))
        return std::nullopt;
    const uint32_t type = attrs->fileTypes.value_or(0), aux = attrs->auxTypes.value_or(0);
    const uint32_t access = attrs->filePermissions.value_or(0) & 0xff;
    char buf[32];
    // Type 04, aux type 0000 and access C3 give 040000C3. If either value is too wide, both go to
    // eight digits, so the length alone, 8 or 18, tells ParseFileInfo which form it has.
    if (type <= 0xff && aux <= 0xffff)
        snprintf(buf, sizeof(buf), "%02X%04X%02X", type, aux, access);
    else
        snprintf(buf, sizeof(buf), "%08X%08X%02X", type, aux, access);
    return std::string(buf);
}

// Takes 040000C3 apart into 04, 0000 and C3. A text of another length or with other characters is
// refused before the outputs are touched.
bool ParseFileInfo(const std::string& text, uint32_t* pType, uint32_t* pAux, uint32_t* pAccess)
{
    const int width = text.size() == 8 ? 2 : text.size() == 18 ? 8 : 0;
    // strtoul would also accept signs, leading spaces and half a number, so the characters are
    // checked beforehand.
    if (width == 0 || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return false;
    const int auxWidth = width == 2 ? 4 : 8;
    *pType = (uint32_t) strtoul(text.substr(0, width).c_str(), nullptr, 16);
    *pAux = (uint32_t) strtoul(text.substr(width, auxWidth).c_str(), nullptr, 16);
    *pAccess = (uint32_t) strtoul(text.substr(width + auxWidth).c_str(), nullptr, 16);
    return true;
}

/* The facts a host file carries beyond its data. */
struct Metadata {
    std::optional<std::array<uint8_t, kFinderInfoLen>> finderInfo;
    std::optional<int64_t> creationDate;
    std::optional<int64_t> modificationDate;
    std::optional<std::string> fileInfo;
    std::optional<uint32_t> fileType, auxType, access;
    // Borrowed from the caller and not copied, so the vector must outlive this object. Null and
    // empty both mean that there is no resource fork.
    const std::vector<uint8_t>* rsrcFork = nullptr;

    // The modification date is left out, because the file can carry it as its own time.
    bool NeedsSidecar() const {
        return finderInfo || creationDate || fileInfo || (rsrcFork != nullptr && !rsrcFork->empty());
    }
};

/* A date the image really holds: 0 is what a file system without dates reports, not 1970. */
std::optional<int64_t> RealDate(const std::optional<int64_t>& when)
{
    return when && *when != 0 ? when : std::nullopt;
}

Metadata MetadataFor(const FileAttributes* attrs, const std::vector<uint8_t>* rsrcFork)
{
    Metadata meta;
    meta.finderInfo = FinderInfoFor(attrs);
    if (attrs != nullptr) {
        meta.creationDate = RealDate(attrs->fileCreationDate);
        meta.modificationDate = RealDate(attrs->fileModificationDate);
        meta.fileInfo = FileInfoText(attrs);
        if (meta.fileInfo) {
            meta.fileType = attrs->fileTypes.value_or(0);
            meta.auxType = attrs->auxTypes.value_or(0);
            meta.access = attrs->filePermissions.value_or(0);
        }
    }
    meta.rsrcFork = rsrcFork;
    return meta;
}

/* WriteXattrs: the attributes went in, but the resource fork was too large for this file system. */
constexpr int kForkTooLargeForXattr = -1;

/*
 * Stores the metadata as extended attributes of the open file. Returns 0; ENOTSUP when the file
 * system takes no user attributes; kForkTooLargeForXattr when it took the small ones but not the
 * resource fork (ext4, for one, keeps no attribute value larger than a block); or another errno.
 * The caller writes a sidecar in the two middle cases.
 */
int WriteXattrs(int fd, const Metadata& meta)
{
    // Pretending that attributes are unsupported sends the callers down their ordinary sidecar
    // path, so forcing needs no code of its own there.
    if (IsForced())
        return ENOTSUP;
    // Brings both names for "not supported" down to ENOTSUP, the one value the callers compare
    // with.
    auto set = [fd](const char* name, const void* value, size_t size) -> int {
        if (fsetxattr(fd, name, value, size, 0) == 0)
            return 0;
        return errno == EOPNOTSUPP || errno == ENOTSUP ? ENOTSUP : errno;
    };
    int err = 0;
    // The two small attributes first, so that they share the inode; the Finder information then
    // starts an attribute block once, instead of that block being rewritten for a third attribute.
    if (meta.creationDate) {
        std::string text = std::to_string(*meta.creationDate);
        if ((err = set(kCreationDateXattr, text.data(), text.size())) != 0)
            return err;
    }
    if (meta.fileInfo && (err = set(kFileInfoXattr, meta.fileInfo->data(), meta.fileInfo->size())) != 0)
        return err;
    if (meta.finderInfo && (err = set(kFinderInfoXattr, meta.finderInfo->data(), kFinderInfoLen)) != 0)
        return err;
    if (meta.rsrcFork != nullptr && !meta.rsrcFork->empty()) {
        // The fork goes last, so a size error here leaves the small attributes in place. The fork
        // then travels in the sidecar, where the reading side looks when it finds no fork
        // attribute.
        err = set(kResourceForkXattr, meta.rsrcFork->data(), meta.rsrcFork->size());
        if (err == ENOSPC || err == E2BIG || err == ERANGE)
            return kForkTooLargeForXattr;
        if (err != 0)
            return err;
    }
    return 0;
}

// Puts in all the metadata, not just the part that failed as an attribute, so the sidecar is
// complete by itself.
std::vector<uint8_t> SidecarBytes(const Metadata& meta)
{
    AppleDoubleData data;
    if (meta.rsrcFork != nullptr && !meta.rsrcFork->empty())
        data.resourceFork = *meta.rsrcFork;
    data.finderInfo = meta.finderInfo;
    data.creationDate = meta.creationDate;
    data.modificationDate = meta.modificationDate;
    data.access = meta.access;
    data.fileType = meta.fileType;
    data.auxType = meta.auxType;
    return AppleDouble::Encode(data);
}

bool SetFdTimes(int fd, const std::optional<int64_t>& modDate)
{
    // No date means nothing to do, which counts as success.
    if (!modDate)
        return true;
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_NOW;
    times[1].tv_sec = (time_t) *modDate;
    times[1].tv_nsec = 0;
    return futimens(fd, times) == 0;
}

/* Writes the data, then the metadata and the modification date, into the open file; errno in *pErr. */
bool FillFile(int fd, const uint8_t* data, size_t length, const Metadata* meta, bool* pNeedSidecar, int* pErr)
{
    if (!WriteSparse(fd, data, length)) {
        *pErr = errno;
        return false;
    }
    if (meta == nullptr)
        return true;
    const int xerr = WriteXattrs(fd, *meta);
    if (xerr == ENOTSUP) {
        *pNeedSidecar = meta->NeedsSidecar();
    } else if (xerr == kForkTooLargeForXattr) {
        *pNeedSidecar = true;
    } else if (xerr != 0) {
        *pErr = xerr;
        return false;
    }
    if (!SetFdTimes(fd, meta->modificationDate)) {
        *pErr = errno;
        return false;
    }
    return true;
}

/* A complete temporary file in the folder; its name comes back in *pTemp. */
bool WriteTempFile(int dirFd, const uint8_t* data, size_t length, std::string* pTemp, int* pErr,
                   const Metadata* meta, bool* pNeedSidecar)
{
    std::string temp;
    UniqueFd fd(CreateTemp(dirFd, &temp));
    if (fd.get() < 0) {
        *pErr = errno;
        return false;
    }
    int err = 0;
    bool ok = FillFile(fd.get(), data, length, meta, pNeedSidecar, &err);
    if (close(fd.release()) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        unlinkat(dirFd, temp.c_str(), 0);
        *pErr = err;
        return false;
    }
    *pTemp = temp;
    return true;
}

/*
 * Puts the complete temporary file under its final name; 0 or the errno (the temporary file is
 * then gone). *pReplaced tells whether an older entry of that name was replaced.
 */
int MoveIntoPlace(int dirFd, const std::string& temp, const std::string& leaf, bool* pReplaced)
{
    // A rename replaces a file or a symbolic link of that name; it never writes through a link.
    // Trying without replacing first tells whether an older file (and maybe its sidecar) was there.
    int renamed = renameat2(dirFd, temp.c_str(), dirFd, leaf.c_str(), RENAME_NOREPLACE);
    if (renamed != 0 && (errno == EEXIST || errno == EINVAL || errno == ENOSYS)) {
        *pReplaced = errno == EEXIST;
        renamed = renameat(dirFd, temp.c_str(), dirFd, leaf.c_str());
    }
    if (renamed == 0)
        return 0;
    const int err = errno;
    unlinkat(dirFd, temp.c_str(), 0);
    return err;
}

/* LinkIntoPlace: the host cannot give an unnamed file a name here. */
constexpr int kCannotLink = -1;

/*
 * Gives the complete unnamed file its final name; 0, kCannotLink, or the errno. An older entry of
 * that name is replaced by a rename from a temporary name, so that it stays whole until then.
 */
int LinkIntoPlace(int fd, int dirFd, const std::string& leaf, bool* pReplaced)
{
    int err = LinkUnnamed(fd, dirFd, leaf.c_str());
    if (err == 0)
        return 0;
    if (err != EEXIST)
        return IsUnnamedUnsupported(err) ? kCannotLink : err;
    *pReplaced = true;
    for (int attempt = 0; attempt < 100; attempt++) {
        const std::string temp = NextTempName();
        err = LinkUnnamed(fd, dirFd, temp.c_str());
        if (err == EEXIST)
            continue;
        if (err != 0)
            return IsUnnamedUnsupported(err) ? kCannotLink : err;
        if (renameat(dirFd, temp.c_str(), dirFd, leaf.c_str()) == 0)
            return 0;
        err = errno;
        unlinkat(dirFd, temp.c_str(), 0);
        return err;
    }
    return EEXIST;
}

/* The sidecar of a host file, when there is one that reads as AppleDouble. */
std::optional<AppleDoubleData> ReadSidecar(const std::string& path)
{
    // The folder part keeps its slash, so it can be joined directly with the sidecar's name;
    // without a slash it is empty and the path stays relative.
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string sidecar = dir + AppleDouble::SidecarName(name);
    UniqueFd fd(open(sidecar.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0)
        return std::nullopt;
    struct stat sb;
    // A sidecar holds at most a resource fork of 16 MB and change; anything larger is not one of ours.
    if (fstat(fd.get(), &sb) != 0 || !S_ISREG(sb.st_mode) || sb.st_size > (off_t) 64 * 1024 * 1024)
        return std::nullopt;
    std::vector<uint8_t> bytes((size_t) sb.st_size);
    size_t got = 0;
    // A file that shrinks meanwhile ends the loop early, and Decode is given only the number of
    // bytes actually read.
    while (got < bytes.size()) {
        ssize_t n = read(fd.get(), bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += (size_t) n;
    }
    return AppleDouble::Decode(bytes.data(), got);
}

/* An extended attribute of the path (not following a final link); nothing when absent. */
std::optional<std::vector<uint8_t>> GetXattr(const std::string& path, const char* name, int* pErr)
{
    *pErr = 0;
    // Asks for the length, then for the value, and starts over if the value grew in between. When
    // the first call finds no attribute, or no support for attributes, *pErr stays 0, which lets
    // the caller tell absence from failure.
    for (int attempt = 0; attempt < 4; attempt++) {
        ssize_t len = lgetxattr(path.c_str(), name, nullptr, 0);
        if (len < 0) {
            if (errno != ENODATA && errno != ENOTSUP && errno != EOPNOTSUPP)
                *pErr = errno;
            return std::nullopt;
        }
        std::vector<uint8_t> value((size_t) len);
        ssize_t got = lgetxattr(path.c_str(), name, value.data(), value.size());
        if (got >= 0) {
            value.resize((size_t) got);
            return value;
        }
        if (errno != ERANGE) {  // ERANGE: the value grew between the two calls
            *pErr = errno;
            return std::nullopt;
        }
    }
    *pErr = ERANGE;
    return std::nullopt;
}

/* Why a folder could not be opened without following links, in words. */
std::string OpenDirFailure(int dirFd, const std::string& name, int err)
{
    struct stat sb;
    // Opening a link with O_DIRECTORY and O_NOFOLLOW can fail with ENOTDIR, just as a plain file
    // does, so a second look at the entry itself tells the two apart.
    if (err == ELOOP || (err == ENOTDIR && fstatat(dirFd, name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) == 0 &&
                         S_ISLNK(sb.st_mode)))
        return "is a symbolic link; not following it";
    if (err == ENOTDIR)
        return "exists and is not a folder";
    return ErrnoText(err);
}

std::optional<int64_t> BirthTime(const std::string& path)
{
    struct statx stx;
    // The call can succeed without supplying a birth time, so the mask has to be checked as well.
    if (statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &stx) == 0 && (stx.stx_mask & STATX_BTIME) != 0)
        return (int64_t) stx.stx_btime.tv_sec;
    return std::nullopt;
}

}  // namespace

std::vector<std::pair<std::string, std::vector<uint8_t>>> ExportedAttributeValues(const FileAttributes& hostAttrs)
{
    // The same values, in the same order, as WriteXattrs stores for an exported file.
    const Metadata meta = MetadataFor(&hostAttrs, nullptr);
    std::vector<std::pair<std::string, std::vector<uint8_t>>> all;
    if (meta.creationDate) {
        const std::string text = std::to_string(*meta.creationDate);
        all.emplace_back(kCreationDateXattr, std::vector<uint8_t>(text.begin(), text.end()));
    }
    if (meta.fileInfo)
        all.emplace_back(kFileInfoXattr, std::vector<uint8_t>(meta.fileInfo->begin(), meta.fileInfo->end()));
    if (meta.finderInfo)
        all.emplace_back(kFinderInfoXattr, std::vector<uint8_t>(meta.finderInfo->begin(), meta.finderInfo->end()));
    return all;
}

bool ApplyExportedAttributeValue(const std::string& name, const std::vector<uint8_t>& value, FileAttributes* hostAttrs)
{
    if (name == kFinderInfoXattr) {
        if (value.size() < 8)
            return false;
        hostAttrs->fileHFSTypeCode = CodeAt(value.data());
        hostAttrs->fileHFSCreatorCode = CodeAt(value.data() + 4);
        return true;
    }
    if (name == kFileInfoXattr) {
        uint32_t type, aux, access;
        if (!ParseFileInfo(std::string(value.begin(), value.end()), &type, &aux, &access))
            return false;
        hostAttrs->fileTypes = type;
        hostAttrs->auxTypes = aux;
        hostAttrs->filePermissions = access;
        return true;
    }
    if (name == kCreationDateXattr) {
        const std::string text(value.begin(), value.end());
        char* end = nullptr;
        const long long when = strtoll(text.c_str(), &end, 10);
        if (text.empty() || end != text.c_str() + text.size())
            return false;
        hostAttrs->fileCreationDate = (int64_t) when;
        return true;
    }
    return false;
}

std::string ErrnoText(int err)
{
    return strerror(err);
}

/* ---------------------------------------------------------------------------------------------- */

HostDestination::HostDestination(std::string root) : fNoUnnamedFiles(gAvoidUnnamedFiles.load())
{
    if (!root.empty())
        fRoot = TrimTrailingSlashes(std::move(root));
}

HostDestination::~HostDestination()
{
    if (fCachedFd >= 0)
        close(fCachedFd);
}

// Returns a descriptor of the folder that holds the path and puts the last name into *leaf, so
// callers can work relative to the open folder. The descriptor belongs to this object: callers
// must not close it, and a later call for a different parent replaces it. On failure the result is
// -1 with the reason in *error.
int HostDestination::OpenParent(const std::string& rawPath, bool createMissing, std::string* leaf,
                                std::string* error)
{
    const std::string path = TrimTrailingSlashes(rawPath);
    const size_t slash = path.rfind('/');
    *leaf = slash == std::string::npos ? path : path.substr(slash + 1);
    // "a.txt" gives the current folder, "/a.txt" gives "/", and "x/y/a.txt" gives "x/y".
    const std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    if (IsBadComponent(*leaf)) {
        *error = "\"" + path + "\" does not name a file";
        return -1;
    }
    // The same parent text as last time reuses the open folder, so several files in one folder
    // need the walk only once.
    if (fCachedFd >= 0 && parent == fCachedDir)
        return fCachedFd;

    UniqueFd dirFd;
    // The slash takes part in the comparison, so with the root /tmp/out the folder /tmp/outer does
    // not count as below it. The root "/" needs its own test, because adding a slash would make it
    // "//".
    const bool underRoot = !fRoot.empty() && (parent == fRoot || parent.compare(0, fRoot.size() + 1, fRoot + "/") == 0 ||
                                              (fRoot == "/" && parent[0] == '/'));
    if (!underRoot) {
        dirFd.reset(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dirFd.get() < 0 && errno == ENOENT && createMissing) {
            std::error_code ec;
            // The outcome in ec is not examined, because the second open fails with a reason of
            // its own if the folder is still missing.
            std::filesystem::create_directories(parent, ec);
            dirFd.reset(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        }
        if (dirFd.get() < 0) {
            *error = parent + ": " + ErrnoText(errno);
            return -1;
        }
    } else {
        dirFd.reset(open(fRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dirFd.get() < 0 && errno == ENOENT && createMissing) {
            std::error_code ec;
            std::filesystem::create_directories(fRoot, ec);
            dirFd.reset(open(fRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        }
        if (dirFd.get() < 0) {
            *error = fRoot + ": " + ErrnoText(errno);
            return -1;
        }
        // Root /out and parent /out/a/b leave a/b; for the root "/" there is only one character to
        // skip. When the parent is the root itself, nothing is left and the loop does not run.
        std::string rel = parent.size() > fRoot.size() ? parent.substr(fRoot == "/" ? 1 : fRoot.size() + 1) : "";
        std::string walked = fRoot;
        size_t start = 0;
        while (start < rel.size()) {
            size_t end = rel.find('/', start);
            if (end == std::string::npos)
                end = rel.size();
            const std::string comp = rel.substr(start, end - start);
            start = end + 1;
            // Doubled slashes produce empty names, which do not change the folder.
            if (comp.empty())
                continue;
            walked += "/" + comp;
            if (IsBadComponent(comp)) {
                *error = walked + ": refusing a \".\" or \"..\" folder name";
                return -1;
            }
            // Opens one name at a time relative to the folder already held and does not follow a
            // link, so a link below the root stops the walk. Links in the root's own path are
            // followed.
            int next = openat(dirFd.get(), comp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (next < 0 && errno == ENOENT && createMissing) {
                // EEXIST is accepted because the folder may have appeared since the first attempt;
                // the open that follows decides whether it really is one.
                if (mkdirat(dirFd.get(), comp.c_str(), 0755) != 0 && errno != EEXIST) {
                    *error = walked + ": " + ErrnoText(errno);
                    return -1;
                }
                next = openat(dirFd.get(), comp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            }
            if (next < 0) {
                *error = walked + ": " + OpenDirFailure(dirFd.get(), comp, errno);
                return -1;
            }
            // Only now may the previous folder be closed, since opening, creating and explaining a
            // failure all worked relative to it.
            dirFd.reset(next);
        }
    }
    // The old folder is given up only once the new one is open, so a failed call leaves the cache
    // as it was.
    if (fCachedFd >= 0)
        close(fCachedFd);
    fCachedFd = dirFd.release();
    fCachedDir = parent;
    return fCachedFd;
}

bool HostDestination::createFile(const std::string& path, const uint8_t* data, size_t length,
                                 const FileAttributes* attrs, const std::vector<uint8_t>* rsrcFork,
                                 std::string* error)
{
    std::string leaf, why;
    const int dirFd = OpenParent(path, true, &leaf, &why);
    if (dirFd < 0) {
        if (error != nullptr)
            *error = why;
        return false;
    }
    static const uint8_t kNothing = 0;
    const uint8_t* bytes = data != nullptr ? data : &kNothing;
    const Metadata meta = MetadataFor(attrs, rsrcFork);
    int err = 0;
    bool needSidecar = false;
    // Where the host offers it, the file is written unnamed and linked under its name when
    // complete: nothing of it is visible before, and nothing is left behind if the program dies.
    // Elsewhere it goes to a temporary name, renamed when complete.
    UniqueFd unnamed;
    if (!fNoUnnamedFiles) {
        unnamed.reset(openat(dirFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644));
        if (unnamed.get() < 0 && IsUnnamedUnsupported(errno))
            fNoUnnamedFiles = true;
    }
    std::string temp;
    if (unnamed.get() >= 0) {
        if (!FillFile(unnamed.get(), bytes, length, &meta, &needSidecar, &err)) {
            if (error != nullptr)
                *error = path + ": " + ErrnoText(err);
            return false;
        }
    } else if (!WriteTempFile(dirFd, bytes, length, &temp, &err, &meta, &needSidecar)) {
        if (error != nullptr)
            *error = path + ": " + ErrnoText(err);
        return false;
    }

    const std::string sidecarName = AppleDouble::SidecarName(leaf);
    std::string sidecarTemp;
    if (needSidecar) {
        const std::vector<uint8_t> sidecar = SidecarBytes(meta);
        bool unused = false;
        Metadata sidecarMeta;
        sidecarMeta.modificationDate = meta.modificationDate;
        if (!WriteTempFile(dirFd, sidecar.data(), sidecar.size(), &sidecarTemp, &err, &sidecarMeta, &unused)) {
            if (!temp.empty())
                unlinkat(dirFd, temp.c_str(), 0);
            if (error != nullptr)
                *error = path + ": writing its AppleDouble file: " + ErrnoText(err);
            return false;
        }
    }

    bool replaced = false;
    if (unnamed.get() >= 0) {
        err = LinkIntoPlace(unnamed.get(), dirFd, leaf, &replaced);
        if (err == kCannotLink) {
            // This host makes unnamed files but cannot name them: write it again the other way.
            fNoUnnamedFiles = true;
            if (!sidecarTemp.empty())
                unlinkat(dirFd, sidecarTemp.c_str(), 0);
            return createFile(path, data, length, attrs, rsrcFork, error);
        }
        if (err == 0 && close(unnamed.release()) != 0) {
            // The file system reported a late write failure: the named file may be incomplete.
            err = errno;
            unlinkat(dirFd, leaf.c_str(), 0);
        }
    } else {
        err = MoveIntoPlace(dirFd, temp, leaf, &replaced);
    }
    if (err != 0) {
        if (!sidecarTemp.empty())
            unlinkat(dirFd, sidecarTemp.c_str(), 0);
        if (error != nullptr)
            *error = path + ": " + (err == EISDIR ? std::string("a folder of that name is in the way") : ErrnoText(err));
        return false;
    }
    if (!sidecarTemp.empty()) {
        if (renameat(dirFd, sidecarTemp.c_str(), dirFd, sidecarName.c_str()) != 0) {
            err = errno;
            unlinkat(dirFd, sidecarTemp.c_str(), 0);
            unlinkat(dirFd, leaf.c_str(), 0);
            if (error != nullptr)
                *error = path + ": writing its AppleDouble file: " + ErrnoText(err);
            return false;
        }
    } else if (replaced) {
        // A sidecar left by an earlier export would describe the old file; it goes with it.
        struct stat sb;
        if (fstatat(dirFd, sidecarName.c_str(), &sb, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(sb.st_mode))
            unlinkat(dirFd, sidecarName.c_str(), 0);
    }
    return true;
}

// Creates missing parents too and accepts a folder that already exists. Unlike in createFile,
// trouble with the metadata or the date does not fail the call.
bool HostDestination::createDirectory(const std::string& path, const FileAttributes* attrs, std::string* error)
{
    std::string leaf, why;
    const int dirFd = OpenParent(path, true, &leaf, &why);
    if (dirFd < 0) {
        if (error != nullptr)
            *error = why;
        return false;
    }
    if (mkdirat(dirFd, leaf.c_str(), 0755) != 0 && errno != EEXIST) {
        if (error != nullptr)
            *error = path + ": " + ErrnoText(errno);
        return false;
    }
    // An existing entry may also be a file or a link; opening it as a folder without following
    // links turns both away with a fitting message.
    UniqueFd fd(openat(dirFd, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
        if (error != nullptr)
            *error = path + ": " + OpenDirFailure(dirFd, leaf, errno);
        return false;
    }
    if (attrs == nullptr)
        return true;
    Metadata meta = MetadataFor(attrs, nullptr);
    meta.finderInfo.reset();  // a folder has no type or creator of its own
    int xerr = WriteXattrs(fd.get(), meta);
    // No resource fork is passed for a folder, so ENOTSUP is the one result that calls for a
    // sidecar. It is placed in the parent, beside the folder.
    if (xerr == ENOTSUP && meta.NeedsSidecar()) {
        const std::vector<uint8_t> bytes = SidecarBytes(meta);
        std::string temp;
        int err = 0;
        bool unused = false;
        if (WriteTempFile(dirFd, bytes.data(), bytes.size(), &temp, &err, nullptr, &unused) &&
            renameat(dirFd, temp.c_str(), dirFd, AppleDouble::SidecarName(leaf).c_str()) != 0)
            unlinkat(dirFd, temp.c_str(), 0);
    }
    // Entries added to the folder later move this date again; setDates can put it back.
    SetFdTimes(fd.get(), meta.modificationDate);
    return true;
}

bool HostDestination::setDates(const std::string& path, const FileAttributes& attrs, std::string* error)
{
    std::string leaf, why;
    const int dirFd = OpenParent(path, false, &leaf, &why);
    if (dirFd < 0) {
        if (error != nullptr)
            *error = why;
        return false;
    }
    const std::optional<int64_t> modified = RealDate(attrs.fileModificationDate);
    if (!modified)
        return true;
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = (time_t) *modified;
    times[1].tv_nsec = 0;
    if (utimensat(dirFd, leaf.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        if (error != nullptr)
            *error = path + ": " + ErrnoText(errno);
        return false;
    }
    return true;
}

/* ---------------------------------------------------------------------------------------------- */

HostFileManager& HostFileManager::defaultManager()
{
    // Built on the first call, and only once even when several threads arrive together.
    static HostFileManager manager;
    return manager;
}

void HostFileManager::SetForceAppleDouble(bool force)
{
    gForceAppleDouble.store(force);
}

bool HostFileManager::GetForceAppleDouble()
{
    // Gives the setting in effect, which can be true after SetForceAppleDouble(false) if the
    // environment variable is on.
    return IsForced();
}

void HostFileManager::SetAvoidUnnamedFiles(bool avoid)
{
    gAvoidUnnamedFiles.store(avoid);
}

// Follows links, so a link to a missing target counts as not existing, and so does a path that
// cannot be examined. *pIsDirectory is written only when the result is true.
bool HostFileManager::fileExistsAtPath(const std::string& path, bool* pIsDirectory) const
{
    struct stat sb;
    if (stat(path.c_str(), &sb) != 0)
        return false;
    if (pIsDirectory != nullptr)
        *pIsDirectory = S_ISDIR(sb.st_mode);
    return true;
}

std::optional<FileAttributes> HostFileManager::attributesOfItemAtPath(const std::string& path,
                                                                      std::string* error) const
{
    struct stat sb;
    if (stat(path.c_str(), &sb) != 0) {
        if (error != nullptr)
            *error = path + ": " + ErrnoText(errno);
        return std::nullopt;
    }
    FileAttributes attrs;
    attrs.isDirectory = S_ISDIR(sb.st_mode);
    attrs.fileSize = S_ISREG(sb.st_mode) ? (uint64_t) sb.st_size : 0;
    attrs.fileAllocatedSize = std::min<uint64_t>(*attrs.fileSize, (uint64_t) sb.st_blocks * 512);
    attrs.fileModificationDate = (int64_t) sb.st_mtime;

    int err = 0;
    std::optional<AppleDoubleData> sidecar;
    bool sidecarRead = false;
    auto getSidecar = [&]() -> const std::optional<AppleDoubleData>& {
        if (!sidecarRead) {
            sidecar = ReadSidecar(path);
            sidecarRead = true;
        }
        return sidecar;
    };

    std::optional<std::vector<uint8_t>> finder = GetXattr(path, kFinderInfoXattr, &err);
    std::array<uint8_t, kFinderInfoLen> info{};
    bool haveInfo = false;
    if (finder && finder->size() >= 8) {
        memcpy(info.data(), finder->data(), 8);
        haveInfo = true;
    } else if (getSidecar() && getSidecar()->finderInfo) {
        info = *getSidecar()->finderInfo;
        haveInfo = true;
    }
    if (haveInfo) {
        attrs.fileHFSTypeCode = CodeAt(info.data());
        attrs.fileHFSCreatorCode = CodeAt(info.data() + 4);
    }

    std::optional<std::vector<uint8_t>> created = GetXattr(path, kCreationDateXattr, &err);
    if (created) {
        std::string text(created->begin(), created->end());
        char* end = nullptr;
        long long value = strtoll(text.c_str(), &end, 10);
        if (end != text.c_str())
            attrs.fileCreationDate = RealDate((int64_t) value);
    }
    if (!attrs.fileCreationDate && getSidecar())
        attrs.fileCreationDate = RealDate(getSidecar()->creationDate);
    if (!attrs.fileCreationDate)
        attrs.fileCreationDate = BirthTime(path);
    if (!attrs.fileCreationDate)
        attrs.fileCreationDate = attrs.fileModificationDate;

    std::optional<std::vector<uint8_t>> fileInfo = GetXattr(path, kFileInfoXattr, &err);
    uint32_t type, aux, access;
    if (fileInfo && ParseFileInfo(std::string(fileInfo->begin(), fileInfo->end()), &type, &aux, &access)) {
        attrs.fileTypes = type;
        attrs.auxTypes = aux;
        attrs.filePermissions = access;
    } else if (getSidecar() && getSidecar()->access) {
        attrs.fileTypes = getSidecar()->fileType.value_or(0);
        attrs.auxTypes = getSidecar()->auxType.value_or(0);
        attrs.filePermissions = *getSidecar()->access;
    }
    return attrs;
}

std::optional<FileSystemAttributes> HostFileManager::attributesOfFileSystemForPath(const std::string& path,
                                                                                   std::string* error) const
{
    std::filesystem::path p = path.empty() ? std::filesystem::path(".") : std::filesystem::path(path);
    struct statvfs vfs;
    // The path may name something that does not exist yet, so the loop climbs to the nearest
    // parent that does: for /data/new/disk with only /data present, the figures are those of
    // /data. Any other error, or running out of parents, ends the search.
    while (statvfs(p.c_str(), &vfs) != 0) {
        if (errno != ENOENT || !p.has_parent_path() || p.parent_path() == p) {
            if (error != nullptr)
                *error = path + ": " + ErrnoText(errno);
            return std::nullopt;
        }
        p = p.parent_path();
    }
    FileSystemAttributes attrs;
    // f_bavail counts the blocks open to ordinary users, without any reserve; both block counts
    // are in units of f_frsize.
    attrs.systemFreeSize = (uint64_t) vfs.f_bavail * (uint64_t) vfs.f_frsize;
    attrs.systemSize = (uint64_t) vfs.f_blocks * (uint64_t) vfs.f_frsize;
    return attrs;
}

std::optional<std::vector<uint8_t>> HostFileManager::contentsAtPath(const std::string& path, std::string* error) const
{
    // O_NONBLOCK keeps the open from waiting on a pipe that has no writer; the check for a regular
    // file then turns it away.
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat sb;
    if (fd.get() < 0 || fstat(fd.get(), &sb) != 0) {
        if (error != nullptr)
            *error = path + ": " + ErrnoText(errno);
        return std::nullopt;
    }
    if (!S_ISREG(sb.st_mode)) {
        if (error != nullptr)
            *error = path + ": not a regular file";
        return std::nullopt;
    }
    // No Apple II volume holds a fork of 4 GB; refusing here keeps the allocation bounded.
    if ((uint64_t) sb.st_size > 0xffffffffu) {
        if (error != nullptr)
            *error = path + ": file too large for a disk image";
        return std::nullopt;
    }
    std::vector<uint8_t> data((size_t) sb.st_size);
    size_t got = 0;
    while (got < data.size()) {
        ssize_t n = read(fd.get(), data.data() + got, data.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            if (error != nullptr)
                *error = path + ": " + ErrnoText(errno);
            return std::nullopt;
        }
        if (n == 0)
            break;
        got += (size_t) n;
    }
    // A file that shrank since fstat gives fewer bytes than planned; one that grew is cut at the
    // length seen then.
    data.resize(got);
    return data;
}

long long HostFileManager::resourceForkLengthAtPath(const std::string& path, std::string* error) const
{
    // A size of 0 asks for the length alone, without reading the fork.
    ssize_t len = lgetxattr(path.c_str(), kResourceForkXattr, nullptr, 0);
    if (len >= 0)
        return len;
    // These codes mean that there is no fork attribute, and the sidecar gets its turn. Any other
    // failure returns -1, because a fork may exist that could not be reached.
    if (errno != ENODATA && errno != ENOTSUP && errno != EOPNOTSUPP) {
        if (error != nullptr)
            *error = ErrnoText(errno);
        return -1;
    }
    std::optional<AppleDoubleData> sidecar = ReadSidecar(path);
    if (sidecar && sidecar->resourceFork)
        return (long long) sidecar->resourceFork->size();
    return 0;
}

// An empty vector means that the file has no resource fork, while no value means that reading
// failed. The attribute wins when a sidecar holds a fork as well.
std::optional<std::vector<uint8_t>> HostFileManager::resourceForkAtPath(const std::string& path,
                                                                       std::string* error) const
{
    int err = 0;
    std::optional<std::vector<uint8_t>> value = GetXattr(path, kResourceForkXattr, &err);
    if (value)
        return value;
    if (err != 0) {
        if (error != nullptr)
            *error = ErrnoText(err);
        return std::nullopt;
    }
    std::optional<AppleDoubleData> sidecar = ReadSidecar(path);
    if (sidecar && sidecar->resourceFork)
        return sidecar->resourceFork;
    return std::vector<uint8_t>();
}

bool HostFileManager::createFileAtPath(const std::string& path, const std::vector<uint8_t>& contents,
                                       const FileAttributes* attrs, std::string* error,
                                       const std::vector<uint8_t>* rsrcFork)
{
    // Has no root, so links in the parent path are followed; its folder descriptor is closed when
    // the call returns.
    HostDestination dest;
    return dest.createFile(path, contents.data(), contents.size(), attrs, rsrcFork, error);
}

bool HostFileManager::createDirectoryAtPath(const std::string& path, bool withIntermediateDirectories,
                                            const FileAttributes* attrs, std::string* error)
{
    // createDirectory would make missing parents by itself, so the refusal has to come before it.
    if (!withIntermediateDirectories) {
        const std::string trimmed = TrimTrailingSlashes(path);
        const size_t slash = trimmed.rfind('/');
        const std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : trimmed.substr(0, slash));
        struct stat sb;
        if (stat(parent.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode)) {
            if (error != nullptr)
                *error = parent + ": no such folder";
            return false;
        }
    }
    HostDestination dest;
    return dest.createDirectory(path, attrs, error);
}

bool HostFileManager::removeItemAtPath(const std::string& path, std::string* error)
{
    std::error_code ec;
    // Removes a folder with all its contents. A symbolic link is removed itself and not its
    // target, and a path that does not exist counts as success.
    std::filesystem::remove_all(path, ec);
    if (ec) {
        if (error != nullptr)
            *error = path + ": " + ec.message();
        return false;
    }
    return true;
}
