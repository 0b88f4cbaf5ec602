/*
 * ImageMount.cpp: the FUSE file system over one document. Requests are served one at a time on the
 * FUSE thread; a second thread writes the image back after a quiet moment. Both hold one lock around
 * every use of the document, which is not thread-safe.
 *
 * A file opened for writing is read whole into a buffer shared by every handle of that path; writes
 * and truncations change the buffer, and the buffer is stored into the image (replacing the entry,
 * keeping its types, dates, access and resource fork) when the last handle is released or on fsync.
 */
#define FUSE_USE_VERSION 31
#include "ImageMount.h"

#include "FileOperations.h"
#include "FileTypeConverter.h"
#include "HostFileManager.h"
#include "KVNDocument.h"
#include "ModelLog.h"
#include "StoredNames.h"
#include "UserDefaults.h"

#include <fuse.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

using namespace DiskImgLib;

namespace {

// Access bits as the Apple II volumes keep them.
constexpr uint32_t kAccessWrite = 0x02;
constexpr uint32_t kDefaultFileAccess = 0xE3;

/* One path's data fork while it is open; shared by every handle of the path. */
struct OpenFile {
    std::string path;
    std::vector<uint8_t> data;
    int handles = 0;
    bool dirty = false;
};

class MountState {
public:
    MountState(std::shared_ptr<KVNDocument> doc, bool readOnly, int quietMs)
        : fDoc(std::move(doc)), fReadOnly(readOnly), fQuietMs(quietMs), fMountTime(time(nullptr)) {}

    std::mutex lock;

    KVNDocument& doc() { return *fDoc; }
    bool readOnly() const { return fReadOnly; }
    time_t mountTime() const { return fMountTime; }

    OpenFile* openFileFor(const std::string& path) {
        auto it = fOpen.find(path);
        return it == fOpen.end() ? nullptr : it->second.get();
    }
    OpenFile* addOpenFile(const std::string& path) {
        auto& slot = fOpen[path];
        if (!slot) {
            slot = std::make_unique<OpenFile>();
            slot->path = path;
        }
        return slot.get();
    }
    void dropOpenFile(const std::string& path) { fOpen.erase(path); }
    void renameOpenFile(const std::string& from, const std::string& to) {
        auto it = fOpen.find(from);
        if (it == fOpen.end())
            return;
        std::unique_ptr<OpenFile> f = std::move(it->second);
        fOpen.erase(it);
        f->path = to;
        fOpen[to] = std::move(f);
    }
    std::vector<OpenFile*> openFiles() {
        std::vector<OpenFile*> all;
        for (auto& [path, f] : fOpen)
            all.push_back(f.get());
        return all;
    }

    /* Called with the lock held after every change of the document. */
    void noteChanged() {
        fChanged = true;
        fTreeStale = true;
        fLastChange = std::chrono::steady_clock::now();
        fWake.notify_all();
    }
    /* The document's tree follows the changes made through the mount; with the lock held. */
    void refreshTree() {
        if (fTreeStale && fDoc->reloadTree())
            fTreeStale = false;
    }
    /* Writes the image back when it changed; with the lock held. */
    int flushImage();

    void startFlusher();
    void stopFlusher();

private:
    void FlusherLoop();

    std::shared_ptr<KVNDocument> fDoc;
    bool fReadOnly;
    int fQuietMs;
    time_t fMountTime;
    std::map<std::string, std::unique_ptr<OpenFile>> fOpen;
    bool fChanged = false;
    bool fTreeStale = false;
    std::chrono::steady_clock::time_point fLastChange;
    std::condition_variable fWake;
    bool fStop = false;
    std::thread fFlusher;
};

MountState* State()
{
    return static_cast<MountState*>(fuse_get_context()->private_data);
}

/* The document's path for a FUSE path: no leading "/"; "" for the root. */
std::string DocPath(const char* path)
{
    while (*path == '/')
        path++;
    std::string p(path);
    while (!p.empty() && p.back() == '/')
        p.pop_back();
    return p;
}

std::string Parent(const std::string& docPath)
{
    const size_t slash = docPath.rfind('/');
    return slash == std::string::npos ? std::string() : docPath.substr(0, slash);
}

std::string Leaf(const std::string& docPath)
{
    const size_t slash = docPath.rfind('/');
    return slash == std::string::npos ? docPath : docPath.substr(slash + 1);
}

/* Serves one request on the document under the lock; a change on a read-only mount is EROFS. */
template <class Body>
int Serve(const char* fusePath, bool changes, Body body)
{
    MountState* state = State();
    std::lock_guard<std::mutex> guard(state->lock);
    if (changes && state->readOnly())
        return -EROFS;
    return body(state, state->doc(), DocPath(fusePath));
}

/* The errno for the reason the document gave for its last failure. */
int ErrnoFor(const std::optional<KVNError>& error, int fallback)
{
    if (!error)
        return fallback;
    switch (error->code()) {
    case kDIErrDiskFull:
    case kDIErrVolumeDirFull:
        return ENOSPC;
    case kDIErrFileExists:
    case kDIErrDirectoryExists:
        return EEXIST;
    case kDIErrFileNotFound:
    case kDIErrForkNotFound:
        return ENOENT;
    case kDIErrInvalidFileName:
        return EINVAL;
    case kDIErrTooBig:
        return EFBIG;
    case kDIErrAccessDenied:
    case kDIErrWriteForbidden:
    case kDIErrWriteProtected:
        return EACCES;
    case kDIErrNotSupported:
        return ENOTSUP;
    case kDIErrDamagedFile:
    case kDIErrDamagedDirectory:
    case kDIErrDamagedFilesystem:
    case kDIErrReadFailed:
    case kDIErrWriteFailed:
    case kDIErrIO:
        return EIO;
    default:
        return fallback;
    }
}

int LastErrno(KVNDocument& doc, int fallback)
{
    return ErrnoFor(doc.lastError(), fallback);
}

int MountState::flushImage()
{
    if (!fChanged || fReadOnly)
        return 0;
    fChanged = false;
    if (!fDoc->flush()) {
        KVNLog("Cannot write the image %s back: %s", fDoc->fileURL().c_str(),
               fDoc->lastError() ? fDoc->lastError()->localizedFailureReason().c_str() : "write failed");
        fChanged = true;
        return -EIO;
    }
    return 0;
}

void MountState::startFlusher()
{
    if (fReadOnly || fFlusher.joinable())
        return;
    fFlusher = std::thread([this] { FlusherLoop(); });
}

void MountState::stopFlusher()
{
    {
        std::lock_guard<std::mutex> guard(lock);
        fStop = true;
        fWake.notify_all();
    }
    if (fFlusher.joinable())
        fFlusher.join();
}

void MountState::FlusherLoop()
{
    std::unique_lock<std::mutex> guard(lock);
    while (!fStop) {
        if (!fChanged) {
            fWake.wait(guard);
            continue;
        }
        const auto due = fLastChange + std::chrono::milliseconds(fQuietMs);
        if (std::chrono::steady_clock::now() < due) {
            fWake.wait_until(guard, due);
            continue;
        }
        // Files still open keep their buffers: only what the document holds is written.
        flushImage();
    }
}

/* The entry's attributes as the host sees them, the way an export writes them. */
std::optional<FileAttributes> HostAttributes(KVNDocument& doc, const std::string& path)
{
    std::optional<KVNError> error;
    std::optional<FileAttributes> attrs = doc.attributesOfItemAtPath(path, &error);
    if (!attrs)
        return std::nullopt;
    return HostAttributesForExport(*attrs, doc.diskFormatAtPath(path), doc.isDirectory(path));
}

int GetAttr(const char* fusePath, struct stat* st, struct fuse_file_info*)
{
    return Serve(fusePath, false, [&](MountState* state, KVNDocument& doc, const std::string& path) {
        memset(st, 0, sizeof(*st));
        st->st_uid = getuid();
        st->st_gid = getgid();
        st->st_nlink = 1;
        const mode_t writable = state->readOnly() ? 0 : 0200;
        if (path.empty()) {
            st->st_mode = S_IFDIR | 0555 | writable;
            st->st_nlink = 2;
            st->st_mtime = st->st_ctime = st->st_atime = state->mountTime();
            return 0;
        }
        if (!doc.fileExistsAtPath(path))
            return -ENOENT;
        std::optional<KVNError> error;
        std::optional<FileAttributes> attrs = doc.attributesOfItemAtPath(path, &error);
        if (!attrs)
            return -ErrnoFor(error, EIO);
        const bool isDir = doc.isDirectory(path);
        const uint32_t access = attrs->filePermissions.value_or(kDefaultFileAccess);
        const bool locked = (access & kAccessWrite) == 0 && !isDir;
        if (isDir) {
            st->st_mode = S_IFDIR | 0555 | writable;
            st->st_nlink = 2;
        } else {
            st->st_mode = S_IFREG | 0444 | (locked ? 0 : writable);
            OpenFile* open = state->openFileFor(path);
            if (open != nullptr)
                st->st_size = (off_t) open->data.size();
            else
                st->st_size = (off_t) doc.forkLengthAtPath(path, false).value_or(0);
            st->st_blocks = (st->st_size + 511) / 512;
        }
        // A volume without dates shows the time of the mount.
        const int64_t mod = attrs->fileModificationDate.value_or(0);
        st->st_mtime = mod != 0 ? (time_t) mod : state->mountTime();
        st->st_ctime = st->st_mtime;
        st->st_atime = st->st_mtime;
        return 0;
    });
}

int ReadDir(const char* fusePath, void* buf, fuse_fill_dir_t filler, off_t, struct fuse_file_info*,
            enum fuse_readdir_flags)
{
    return Serve(fusePath, false, [&](MountState* state, KVNDocument& doc, const std::string& path) {
        if (!path.empty() && !doc.isDirectory(path))
            return doc.fileExistsAtPath(path) ? -ENOTDIR : -ENOENT;
        filler(buf, ".", nullptr, 0, (fuse_fill_dir_flags) 0);
        filler(buf, "..", nullptr, 0, (fuse_fill_dir_flags) 0);
        if (path.empty()) {
            state->refreshTree();
            for (const std::shared_ptr<KVNTreeObject>& child : doc.arrayOfRootObjects()) {
                if (!child->fileName().empty())
                    filler(buf, child->fileName().c_str(), nullptr, 0, (fuse_fill_dir_flags) 0);
            }
            return 0;
        }
        // The folder's entries at any depth, read from the volume as it stands; its own are those
        // whose parent is the folder.
        std::optional<std::vector<std::shared_ptr<KVNTreeObject>>> inside = doc.treeObjectsAtPath(path);
        if (!inside)
            return 0;
        for (const std::shared_ptr<KVNTreeObject>& node : *inside) {
            std::string nodePath = node->pathName();
            while (!nodePath.empty() && nodePath.back() == '/')
                nodePath.pop_back();
            if (node->fileName().empty() || FoldCase(Parent(nodePath)) != FoldCase(path))
                continue;
            filler(buf, node->fileName().c_str(), nullptr, 0, (fuse_fill_dir_flags) 0);
        }
        return 0;
    });
}

/* Reads the data fork into the path's buffer the first time a handle needs it. */
int LoadOpenFile(KVNDocument& doc, OpenFile* f, bool fresh)
{
    if (fresh)
        return 0;
    std::optional<std::vector<uint8_t>> data = doc.contentsAtPath(f->path, false);
    if (!data)
        return -LastErrno(doc, EIO);
    f->data = std::move(*data);
    return 0;
}

/*
 * Stores a buffer into the image: the entry is written again with its own types, dates, access and
 * resource fork, so that only the data fork changes.
 */
int StoreOpenFile(MountState* state, OpenFile* f)
{
    if (!f->dirty)
        return 0;
    KVNDocument& doc = state->doc();
    std::optional<KVNError> error;
    std::optional<FileAttributes> attrs = doc.attributesOfItemAtPath(f->path, &error);
    if (!attrs)
        return -ErrnoFor(error, EIO);
    std::optional<std::vector<uint8_t>> rsrc;
    if (doc.hasResourceForkAtPath(f->path)) {
        rsrc = doc.contentsAtPath(f->path, true);
        if (!rsrc)
            return -LastErrno(doc, EIO);
    }
    attrs->fileModificationDate = (int64_t) time(nullptr);
    const bool extended = doc.hasResourceFork(f->path) && rsrc.has_value();
    doc.clearLastError();
    if (!doc.createFileAtPath(f->path, f->data, &*attrs, extended)) {
        const int err = LastErrno(doc, EIO);
        KVNLog("Cannot store %s in the image: %s", f->path.c_str(), strerror(err));
        return -err;
    }
    if (rsrc && !rsrc->empty() && !doc.writeResourceFork(*rsrc, f->path)) {
        KVNLog("Cannot store the resource fork of %s again", f->path.c_str());
        state->noteChanged();
        return -LastErrno(doc, EIO);
    }
    f->dirty = false;
    state->noteChanged();
    return 0;
}

int OpenCommon(MountState* state, const std::string& path, struct fuse_file_info* fi, bool created)
{
    KVNDocument& doc = state->doc();
    const int mode = fi->flags & O_ACCMODE;
    const bool writing = mode != O_RDONLY || (fi->flags & O_TRUNC) != 0;
    if (writing && state->readOnly())
        return -EROFS;
    if (writing && !created) {
        std::optional<KVNError> error;
        std::optional<FileAttributes> attrs = doc.attributesOfItemAtPath(path, &error);
        if (attrs && (attrs->filePermissions.value_or(kDefaultFileAccess) & kAccessWrite) == 0)
            return -EACCES;
    }
    OpenFile* f = state->addOpenFile(path);
    if (f->handles == 0) {
        const int err = LoadOpenFile(doc, f, created);
        if (err != 0) {
            state->dropOpenFile(path);
            return err;
        }
    }
    if ((fi->flags & O_TRUNC) != 0 && !f->data.empty()) {
        f->data.clear();
        f->dirty = true;
    }
    f->handles++;
    fi->keep_cache = 0;
    return 0;
}

int Open(const char* fusePath, struct fuse_file_info* fi)
{
    MountState* state = State();
    std::lock_guard<std::mutex> guard(state->lock);
    const std::string path = DocPath(fusePath);
    KVNDocument& doc = state->doc();
    if (!doc.fileExistsAtPath(path))
        return -ENOENT;
    if (doc.isDirectory(path))
        return -EISDIR;
    return OpenCommon(state, path, fi, false);
}

/*
 * The name the volume would give a new entry must be the one asked for: a writer that names a file
 * expects that name, so a name the volume would change is refused instead.
 */
int CheckNewName(KVNDocument& doc, const std::string& path)
{
    const std::string leaf = Leaf(path);
    if (leaf.empty())
        return -EINVAL;
    const std::string parent = Parent(path);
    if (!parent.empty() && !doc.isDirectory(parent))
        return doc.fileExistsAtPath(parent) ? -ENOTDIR : -ENOENT;
    const std::string normal = doc.normalizedPath(path);
    if (normal == path)
        return 0;
    const std::string normalLeaf = Leaf(normal);
    // A name of as many plain letters would be cut short too: the name is too long for the volume.
    const std::string letters(leaf.size(), 'A');
    const std::string lettersPath = parent.empty() ? letters : parent + "/" + letters;
    if (Leaf(doc.normalizedPath(lettersPath)).size() < leaf.size())
        return -ENAMETOOLONG;
    // A volume that folds case keeps the name it would give (ProDOS upper-cases); a name that only
    // differs in case is still that name for the writer.
    if (FoldCase(normalLeaf) == FoldCase(leaf) && Parent(normal) == parent)
        return 0;
    return -EINVAL;
}

int Create(const char* fusePath, mode_t, struct fuse_file_info* fi)
{
    MountState* state = State();
    std::lock_guard<std::mutex> guard(state->lock);
    if (state->readOnly())
        return -EROFS;
    KVNDocument& doc = state->doc();
    std::string path = DocPath(fusePath);
    if (doc.fileExistsAtPath(path))
        return doc.isDirectory(path) ? -EISDIR : OpenCommon(state, path, fi, false);
    if (const int err = CheckNewName(doc, path); err != 0)
        return err;
    doc.clearLastError();
    FileAttributes host;
    host.fileModificationDate = host.fileCreationDate = (int64_t) time(nullptr);
    const FileAttributes attrs =
        FileTypeConverter::osxFileAttributesToFileSystemFormat(host, doc.diskFormatInFolder(Parent(path)));
    if (!doc.createFileAtPath(path, {}, &attrs, false))
        return -LastErrno(doc, EIO);
    state->noteChanged();
    // The volume may keep the name in its own case: serve the file under the name asked for.
    return OpenCommon(state, path, fi, true);
}

int Read(const char* fusePath, char* buf, size_t size, off_t offset, struct fuse_file_info*)
{
    MountState* state = State();
    std::lock_guard<std::mutex> guard(state->lock);
    const std::string path = DocPath(fusePath);
    OpenFile* f = state->openFileFor(path);
    if (f == nullptr)
        return -EBADF;
    if (offset < 0)
        return -EINVAL;
    if ((uint64_t) offset >= f->data.size())
        return 0;
    const size_t n = std::min(size, f->data.size() - (size_t) offset);
    memcpy(buf, f->data.data() + offset, n);
    return (int) n;
}

int Write(const char* fusePath, const char* buf, size_t size, off_t offset, struct fuse_file_info*)
{
    MountState* state = State();
    std::lock_guard<std::mutex> guard(state->lock);
    if (state->readOnly())
        return -EROFS;
    const std::string path = DocPath(fusePath);
    OpenFile* f = state->openFileFor(path);
    if (f == nullptr)
        return -EBADF;
    if (offset < 0)
        return -EINVAL;
    // No Apple II volume holds a file this large; refuse before the buffer grows without bound.
    constexpr uint64_t kLargestFile = 1ull << 32;
    if ((uint64_t) offset + size > kLargestFile)
        return -EFBIG;
    if ((uint64_t) offset + size > f->data.size())
        f->data.resize((size_t) offset + size);
    memcpy(f->data.data() + offset, buf, size);
    f->dirty = true;
    return (int) size;
}

int Truncate(const char* fusePath, off_t length, struct fuse_file_info*)
{
    MountState* state = State();
    std::lock_guard<std::mutex> guard(state->lock);
    if (state->readOnly())
        return -EROFS;
    if (length < 0)
        return -EINVAL;
    const std::string path = DocPath(fusePath);
    KVNDocument& doc = state->doc();
    OpenFile* f = state->openFileFor(path);
    if (f != nullptr) {
        f->data.resize((size_t) length);
        f->dirty = true;
        return 0;
    }
    if (!doc.fileExistsAtPath(path))
        return -ENOENT;
    if (doc.isDirectory(path))
        return -EISDIR;
    OpenFile temp;
    temp.path = path;
    if (const int err = LoadOpenFile(doc, &temp, false); err != 0)
        return err;
    temp.data.resize((size_t) length);
    temp.dirty = true;
    return StoreOpenFile(state, &temp);
}

int Release(const char* fusePath, struct fuse_file_info*)
{
    MountState* state = State();
    std::lock_guard<std::mutex> guard(state->lock);
    const std::string path = DocPath(fusePath);
    OpenFile* f = state->openFileFor(path);
    if (f == nullptr)
        return 0;
    int err = 0;
    if (--f->handles <= 0) {
        err = StoreOpenFile(state, f);
        state->dropOpenFile(path);
    }
    return err;
}

int Flush(const char* fusePath, struct fuse_file_info*)
{
    // close() reports a failed store: the data is written when the handle's buffer is closed.
    MountState* state = State();
    std::lock_guard<std::mutex> guard(state->lock);
    OpenFile* f = state->openFileFor(DocPath(fusePath));
    if (f == nullptr || f->handles > 1)
        return 0;
    return StoreOpenFile(state, f);
}

int Fsync(const char* fusePath, int, struct fuse_file_info*)
{
    MountState* state = State();
    std::lock_guard<std::mutex> guard(state->lock);
    OpenFile* f = state->openFileFor(DocPath(fusePath));
    if (f != nullptr) {
        if (const int err = StoreOpenFile(state, f); err != 0)
            return err;
    }
    return state->flushImage();
}

int Unlink(const char* fusePath)
{
    return Serve(fusePath, true, [&](MountState* state, KVNDocument& doc, const std::string& path) {
        if (!doc.fileExistsAtPath(path))
            return -ENOENT;
        if (doc.isDirectory(path))
            return -EISDIR;
        std::optional<KVNError> error;
        if (!doc.removeFileAtPath(path, &error))
            return -ErrnoFor(error, EIO);
        state->dropOpenFile(path);
        state->noteChanged();
        return 0;
    });
}

int MkDir(const char* fusePath, mode_t)
{
    return Serve(fusePath, true, [&](MountState* state, KVNDocument& doc, const std::string& path) {
        if (doc.fileExistsAtPath(path))
            return -EEXIST;
        if (!doc.isHierarchical(Parent(path)))
            return -EPERM;
        if (const int err = CheckNewName(doc, path); err != 0)
            return err;
        doc.clearLastError();
        if (!doc.createDirectoryAtPath(path, nullptr))
            return -LastErrno(doc, EIO);
        state->noteChanged();
        return 0;
    });
}

int RmDir(const char* fusePath)
{
    return Serve(fusePath, true, [&](MountState* state, KVNDocument& doc, const std::string& path) {
        if (!doc.fileExistsAtPath(path))
            return -ENOENT;
        if (!doc.isDirectory(path))
            return -ENOTDIR;
        if (doc.isVolumeFolder(path))
            return -EBUSY;
        std::optional<std::vector<std::shared_ptr<KVNTreeObject>>> children = doc.treeObjectsAtPath(path);
        if (children && !children->empty())
            return -ENOTEMPTY;
        std::optional<KVNError> error;
        if (!doc.removeFileAtPath(path, &error))
            return -ErrnoFor(error, EIO);
        state->noteChanged();
        return 0;
    });
}

int Rename(const char* fuseFrom, const char* fuseTo, unsigned int flags)
{
    MountState* state = State();
    std::lock_guard<std::mutex> guard(state->lock);
    if (state->readOnly())
        return -EROFS;
    if (flags != 0)
        return -EINVAL;  // no exchange, no no-replace in one step on these volumes
    KVNDocument& doc = state->doc();
    const std::string from = DocPath(fuseFrom), to = DocPath(fuseTo);
    if (!doc.fileExistsAtPath(from))
        return -ENOENT;
    if (doc.isVolumeFolder(from))
        return -EBUSY;
    // The volumes rename an entry inside its folder; a move to another folder is a copy and a
    // delete, which the caller (mv, a file manager) does itself on EXDEV.
    if (FoldCase(Parent(from)) != FoldCase(Parent(to)))
        return -EXDEV;
    if (OpenFile* f = state->openFileFor(from); f != nullptr) {
        if (const int err = StoreOpenFile(state, f); err != 0)
            return err;
    }
    if (FoldCase(from) != FoldCase(to) && doc.fileExistsAtPath(to)) {
        // rename() replaces a file: the old one goes only once the move is sure to be allowed.
        if (doc.isDirectory(to) || doc.isDirectory(from))
            return doc.isDirectory(to) ? -EISDIR : -ENOTDIR;
        if (const int err = CheckNewName(doc, to); err != 0)
            return err;
        std::optional<KVNError> error;
        if (!doc.removeFileAtPath(to, &error))
            return -ErrnoFor(error, EIO);
        state->dropOpenFile(to);
    } else if (const int err = CheckNewName(doc, to); err != 0 && FoldCase(from) != FoldCase(to)) {
        return err;
    }
    std::optional<KVNError> error;
    if (!doc.changePath(from, to, &error)) {
        state->noteChanged();
        return -ErrnoFor(error, EIO);
    }
    state->renameOpenFile(from, to);
    state->noteChanged();
    return 0;
}

int StatFs(const char*, struct statvfs* st)
{
    MountState* state = State();
    std::lock_guard<std::mutex> guard(state->lock);
    KVNDocument& doc = state->doc();
    memset(st, 0, sizeof(*st));
    doc.calculateFreeSpace();
    const uint64_t freeBytes = doc.freeSpace() * 1024;
    uint64_t total = freeBytes;
    if (DiskImg* img = doc.diskImg(); img != nullptr)
        total = std::max<uint64_t>(total, (uint64_t) img->GetNumBlocks() * 512);
    st->f_bsize = st->f_frsize = 512;
    st->f_blocks = total / 512;
    st->f_bfree = st->f_bavail = freeBytes / 512;
    st->f_namemax = 255;
    return 0;
}

/* ---- Extended attributes ---- */

/*
 * The entry's attributes with their values. The resource fork is read only when forkContents is
 * set: listing names, or asking for another attribute, must not read a fork whole every time.
 */
std::vector<std::pair<std::string, std::vector<uint8_t>>> EntryXattrs(KVNDocument& doc, const std::string& path,
                                                                      bool forkContents)
{
    std::vector<std::pair<std::string, std::vector<uint8_t>>> all;
    std::optional<FileAttributes> host = HostAttributes(doc, path);
    if (!host)
        return all;
    all = ExportedAttributeValues(*host);
    if (!doc.isDirectory(path) && doc.forkLengthAtPath(path, true).value_or(0) > 0) {
        std::optional<std::vector<uint8_t>> rsrc =
            forkContents ? doc.contentsAtPath(path, true) : std::optional<std::vector<uint8_t>>(std::vector<uint8_t>());
        if (rsrc)
            all.emplace_back(kResourceForkXattr, std::move(*rsrc));
    }
    return all;
}

int CopyOut(const std::vector<uint8_t>& value, char* out, size_t size)
{
    if (size == 0)
        return (int) value.size();
    if (size < value.size())
        return -ERANGE;
    memcpy(out, value.data(), value.size());
    return (int) value.size();
}

int GetXattr(const char* fusePath, const char* name, char* value, size_t size)
{
    return Serve(fusePath, false, [&](MountState*, KVNDocument& doc, const std::string& path) {
        if (path.empty() || !doc.fileExistsAtPath(path))
            return path.empty() ? -ENODATA : -ENOENT;
        for (auto& [key, bytes] : EntryXattrs(doc, path, strcmp(name, kResourceForkXattr) == 0)) {
            if (key == name)
                return CopyOut(bytes, value, size);
        }
        return -ENODATA;
    });
}

int ListXattr(const char* fusePath, char* list, size_t size)
{
    return Serve(fusePath, false, [&](MountState*, KVNDocument& doc, const std::string& path) {
        if (path.empty())
            return 0;
        if (!doc.fileExistsAtPath(path))
            return -ENOENT;
        std::vector<uint8_t> names;
        for (auto& [key, bytes] : EntryXattrs(doc, path, false)) {
            names.insert(names.end(), key.begin(), key.end());
            names.push_back(0);
        }
        return CopyOut(names, list, size);
    });
}

int SetXattr(const char* fusePath, const char* name, const char* value, size_t size, int flags)
{
    return Serve(fusePath, true, [&](MountState* state, KVNDocument& doc, const std::string& path) {
        if (path.empty() || !doc.fileExistsAtPath(path))
            return path.empty() ? -ENOTSUP : -ENOENT;
        const std::vector<uint8_t> bytes(value, value + size);
        if ((flags & XATTR_CREATE) != 0) {
            for (auto& [key, old] : EntryXattrs(doc, path, false)) {
                if (key == name)
                    return -EEXIST;
            }
        }
        if (strcmp(name, kResourceForkXattr) == 0) {
            if (doc.isDirectory(path) || !doc.hasResourceFork(path))
                return -ENOTSUP;
            if (OpenFile* f = state->openFileFor(path); f != nullptr) {
                if (const int err = StoreOpenFile(state, f); err != 0)
                    return err;
            }
            doc.clearLastError();
            if (!doc.hasResourceForkAtPath(path)) {
                // A plain file gains a resource fork: it is written again as an extended one.
                std::optional<KVNError> error;
                std::optional<FileAttributes> attrs = doc.attributesOfItemAtPath(path, &error);
                std::optional<std::vector<uint8_t>> data = doc.contentsAtPath(path, false);
                if (!attrs || !data)
                    return -LastErrno(doc, EIO);
                if (!doc.createFileAtPath(path, *data, &*attrs, true))
                    return -LastErrno(doc, EIO);
            }
            if (!doc.writeResourceFork(bytes, path)) {
                state->noteChanged();
                return -LastErrno(doc, EIO);
            }
            state->noteChanged();
            return 0;
        }
        std::optional<FileAttributes> host = HostAttributes(doc, path);
        if (!host)
            return -LastErrno(doc, EIO);
        if (!ApplyExportedAttributeValue(name, bytes, &*host))
            return -ENOTSUP;
        const FileAttributes attrs = FileTypeConverter::osxFileAttributesToFileSystemFormat(*host, doc.diskFormatAtPath(path));
        std::optional<KVNError> error;
        std::optional<FileAttributes> current = doc.attributesOfItemAtPath(path, &error);
        if (!current)
            return -ErrnoFor(error, EIO);
        FileAttributes changed = *current;
        if (attrs.fileTypes)
            changed.fileTypes = attrs.fileTypes;
        if (attrs.auxTypes)
            changed.auxTypes = attrs.auxTypes;
        if (attrs.filePermissions)
            changed.filePermissions = attrs.filePermissions;
        if (host->fileCreationDate)
            changed.fileCreationDate = host->fileCreationDate;
        if (!doc.setAttributes(changed, path, &error))
            return -ErrnoFor(error, EIO);
        state->noteChanged();
        return 0;
    });
}

int RemoveXattr(const char* fusePath, const char* name)
{
    MountState* state = State();
    {
        std::lock_guard<std::mutex> guard(state->lock);
        if (state->readOnly())
            return -EROFS;
        KVNDocument& doc = state->doc();
        const std::string path = DocPath(fusePath);
        bool present = false;
        for (auto& [key, bytes] : EntryXattrs(doc, path, false))
            present = present || key == name;
        if (!present)
            return -ENODATA;
    }
    // The facts stay with the entry (every entry has a type); only an empty resource fork can go.
    if (strcmp(name, kResourceForkXattr) == 0)
        return SetXattr(fusePath, name, "", 0, 0);
    return -ENOTSUP;
}

int Utimens(const char* fusePath, const struct timespec tv[2], struct fuse_file_info*)
{
    return Serve(fusePath, true, [&](MountState* state, KVNDocument& doc, const std::string& path) {
        if (path.empty())
            return 0;
        std::optional<KVNError> error;
        std::optional<FileAttributes> attrs = doc.attributesOfItemAtPath(path, &error);
        if (!attrs)
            return -ErrnoFor(error, ENOENT);
        if (tv == nullptr || tv[1].tv_nsec == UTIME_NOW)
            attrs->fileModificationDate = (int64_t) time(nullptr);
        else if (tv[1].tv_nsec != UTIME_OMIT)
            attrs->fileModificationDate = (int64_t) tv[1].tv_sec;
        else
            return 0;
        if (!doc.setAttributes(*attrs, path, &error))
            return 0;  // a volume without dates: the time is not kept, which is no error for the writer
        state->noteChanged();
        return 0;
    });
}

int Chmod(const char* fusePath, mode_t mode, struct fuse_file_info*)
{
    return Serve(fusePath, true, [&](MountState* state, KVNDocument& doc, const std::string& path) {
        if (path.empty() || doc.isDirectory(path))
            return 0;
        std::optional<KVNError> error;
        std::optional<FileAttributes> attrs = doc.attributesOfItemAtPath(path, &error);
        if (!attrs)
            return -ErrnoFor(error, ENOENT);
        // The owner's write bit locks or unlocks the file; the other bits have no counterpart.
        uint32_t access = attrs->filePermissions.value_or(kDefaultFileAccess);
        const uint32_t lockBits = 0xC2;  // destroy, rename and write go together when a file is locked
        access = (mode & S_IWUSR) != 0 ? (access | lockBits) : (access & ~lockBits);
        if (access == attrs->filePermissions.value_or(kDefaultFileAccess))
            return 0;
        attrs->filePermissions = access;
        if (!doc.setAttributes(*attrs, path, &error))
            return -ErrnoFor(error, EPERM);
        state->noteChanged();
        return 0;
    });
}

void* Init(struct fuse_conn_info*, struct fuse_config* cfg)
{
    // Sizes change when files are written: the kernel asks again instead of caching attributes.
    cfg->attr_timeout = 0;
    cfg->entry_timeout = 0;
    cfg->negative_timeout = 0;
    cfg->use_ino = 0;
    MountState* state = State();
    // Started here, after FUSE has put the process in the background.
    state->startFlusher();
    return state;
}

void Destroy(void* data)
{
    auto* state = static_cast<MountState*>(data);
    state->stopFlusher();
    std::lock_guard<std::mutex> guard(state->lock);
    for (OpenFile* f : state->openFiles())
        StoreOpenFile(state, f);
    state->flushImage();
}

fuse_operations MakeOperations()
{
    fuse_operations ops{};
    ops.getattr = GetAttr;
    ops.readdir = ReadDir;
    ops.open = Open;
    ops.create = Create;
    ops.read = Read;
    ops.write = Write;
    ops.truncate = Truncate;
    ops.release = Release;
    ops.flush = Flush;
    ops.fsync = Fsync;
    ops.unlink = Unlink;
    ops.mkdir = MkDir;
    ops.rmdir = RmDir;
    ops.rename = Rename;
    ops.statfs = StatFs;
    ops.getxattr = GetXattr;
    ops.listxattr = ListXattr;
    ops.setxattr = SetXattr;
    ops.removexattr = RemoveXattr;
    ops.utimens = Utimens;
    ops.chmod = Chmod;
    ops.init = Init;
    ops.destroy = Destroy;
    return ops;
}

/* Log lines go to the messages log and, in the foreground, to standard error too. */
void InstallLog(bool foreground)
{
    std::error_code ec;
    const std::string folder = ApplicationSupportFolder();
    std::filesystem::create_directories(folder, ec);
    const std::string logPath = folder + "/messages.log";
    SetLogSink([logPath, foreground](const std::string& line) {
        if (FILE* f = fopen(logPath.c_str(), "ae"); f != nullptr) {
            fprintf(f, "korvane-mount: %s\n", line.c_str());
            fclose(f);
        }
        if (foreground)
            fprintf(stderr, "korvane-mount: %s\n", line.c_str());
    });
}

}  // namespace

int RunImageMount(const MountOptions& options)
{
    InstallLog(options.foreground);
    auto doc = std::make_shared<KVNDocument>();
    KVNDocument::SetAlertHandler([](const KVNError& alert) {
        KVNLog("%s: %s", alert.alertTitle().c_str(), alert.alertMessage().c_str());
    });
    std::optional<KVNError> error;
    bool ok = options.readOnly ? doc->openForReading(options.image, &error) : doc->readFromURL(options.image, "", &error);
    if (!ok && !options.readOnly) {
        // An image that cannot be written (a read-only file) still mounts for reading.
        std::optional<KVNError> second;
        if (doc->openForReading(options.image, &second)) {
            KVNLog("%s: mounted read-only: %s", options.image.c_str(),
                   error ? error->localizedFailureReason().c_str() : "it cannot be written");
            ok = true;
        } else {
            error = second;
        }
    }
    if (!ok) {
        fprintf(stderr, "korvane: %s: %s\n", options.image.c_str(),
                error ? error->localizedFailureReason().c_str() : "cannot open the image");
        return 1;
    }
    bool readOnly = options.readOnly || doc->isReadOnly();
    if (readOnly && !options.readOnly) {
        std::string why;
        for (const std::string& reason : KVNDocument::readOnlyReasons(doc->diskImg(), doc->diskFS(), ""))
            why += (why.empty() ? "" : "; ") + reason;
        KVNLog("%s: mounted read-only%s%s", options.image.c_str(), why.empty() ? "" : ": ", why.c_str());
    }

    auto state = std::make_unique<MountState>(doc, readOnly, options.quietMilliseconds);
    fuse_operations ops = MakeOperations();
    std::vector<std::string> args = { "korvane-mount", options.mountPoint, "-s", "-o",
                                      "fsname=korvane,subtype=korvane,default_permissions" };
    if (readOnly) {
        args.push_back("-o");
        args.push_back("ro");
    }
    if (options.foreground)
        args.push_back("-f");
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const int status = fuse_main((int) args.size(), argv.data(), &ops, state.get());
    doc->close();
    return status == 0 ? 0 : 1;
}
