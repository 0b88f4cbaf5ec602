/*
 * FileOperations.cpp: the transfer operations.
 */
#include "FileOperations.h"

#include "FileTypeConverter.h"
#include "HostFileManager.h"
#include "KVNDocument.h"
#include "ModelLog.h"
#include "Notifications.h"
#include "StoredNames.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <thread>

namespace {

// Cuts at the last slash: "/a/b" gives "/a" and a bare "b" gives ".". For "/b" the slash is at
// index 0, so the root is returned by itself instead of the empty string that substr would give.
std::string FolderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

/*
 * The room an entry needs at the destination, for the free-space check made before a transfer: the
 * bytes it really stores. Sparse entries are written sparse again, so their logical size would turn
 * away copies that fit.
 */
uint64_t StoredSize(const FileAttributes& attrs)
{
    // A missing size counts as 0, and the allocated size can only lower the result: 1000 bytes
    // with 512 allocated need 512, while 1000 bytes with 1024 allocated still need 1000.
    const uint64_t size = attrs.fileSize.value_or(0);
    return attrs.fileAllocatedSize ? std::min(size, *attrs.fileAllocatedSize) : size;
}

/*
 * Adds the room an entry needs. A file over the volume's size limit (UINT64_MAX) adds nothing: no
 * free space would hold it, and its own write refuses it by name without stopping the others.
 */
void AddRoom(uint64_t* total, uint64_t more)
{
    // The sum below sticks at UINT64_MAX instead of wrapping. It compares with the headroom left,
    // because adding first would already overflow: with 5 left and 10 more to add, 10 > 5 and the
    // total becomes UINT64_MAX.
    if (more == UINT64_MAX)
        return;
    *total = more > UINT64_MAX - *total ? UINT64_MAX : *total + more;
}

/*
 * The room a file takes at the destination: by the destination volume's own allocation rule where
 * it can tell (the rule its writer follows, sparse or not), else the bytes the source stores; less
 * the room of the file it replaces.
 */
uint64_t RoomNeeded(KVNDocument& dest, const std::string& destPath, const std::vector<uint8_t>& data,
                    const std::vector<uint8_t>* rsrc, const FileAttributes& destAttrs, uint64_t fallback)
{
    // The rule is asked with the attributes in the destination's own terms and with the real
    // bytes. A destination that cannot tell gives nothing, and then the caller's fallback is used.
    const std::optional<uint64_t> rule = dest.spaceNeededAtPath(destPath, data, &destAttrs, rsrc);
    uint64_t needed = rule ? *rule : fallback;
    // UINT64_MAX must pass through untouched, since taking the old file's room off it would leave
    // an ordinary huge number that AddRoom would count. For other values the subtraction stops at
    // 0: a file needing 3000 that replaces one storing 5000 adds nothing, where a plain
    // subtraction would wrap.
    if (needed != UINT64_MAX && dest.fileExistsAtPath(destPath) && !dest.isDirectory(destPath)) {
        std::optional<KVNError> err;
        std::optional<FileAttributes> old = dest.attributesOfItemAtPath(destPath, &err);
        if (old)
            needed -= std::min(needed, StoredSize(*old));
    }
    return needed;
}

/* The reason a document gave for its last failure, or the fallback. */
std::string DocumentReason(const KVNDocument& doc, const std::string& fallback)
{
    // The operations clear the document's last error before each entry, so a reason found here
    // belongs to the entry at hand and not to an earlier one.
    if (doc.lastError())
        return doc.lastError()->localizedFailureReason();
    return fallback;
}

}  // namespace

/* ---------------------------------------------------------------------------------------------- */

std::vector<OperationFailure> FileOperation::failures() const
{
    // Hands back a copy made under the lock, so the caller can walk the list while the operation
    // goes on adding to it.
    std::lock_guard<std::mutex> lock(fFailureLock);
    return fFailures;
}

void FileOperation::RecordFailure(const std::string& path, const std::string& reason)
{
    std::lock_guard<std::mutex> lock(fFailureLock);
    fFailures.push_back({ path, reason });
}

// Closes the current batch of gathered progress. If its message is already queued, fPending gets a
// fresh object and the queued message keeps the old one. Example: 100 bytes are gathered and
// posted, then a total count is delivered, then 50 more bytes come. Without the seal the 50 would
// join the first message and reach the delegate before the total count.
void FileOperation::SealProgress()
{
    // Progress reported after this message must reach the delegate after it too, so it gathers
    // in a new message rather than in one already waiting ahead of this one.
    std::lock_guard<std::mutex> guard(*fProgressLock);
    // A batch that has not been posted has no message waiting ahead, so it can go on being filled.
    if (fPending->posted)
        fPending = std::make_shared<PendingProgress>();
}

// Queues the call for the main thread and does not wait for it. Sealing comes before posting, so
// that later progress lands behind this message. The message holds the delegate as a plain
// pointer, so the delegate must still exist when the message runs.
void FileOperation::Deliver(void (OperationDelegate::*method)())
{
    OperationDelegate* delegate = fDelegate;
    if (delegate == nullptr)
        return;
    SealProgress();
    MainThread::Post([delegate, method]() { (delegate->*method)(); });
}

// The same path for a call with a number. The value is copied into the message, so the delegate
// gets it as it was at this call, even if the caller's variable changes afterwards.
void FileOperation::Deliver(void (OperationDelegate::*method)(uint64_t), uint64_t value)
{
    OperationDelegate* delegate = fDelegate;
    if (delegate == nullptr)
        return;
    SealProgress();
    MainThread::Post([delegate, method, value]() { (delegate->*method)(value); });
}

// Queues at most one message for each batch. While posted is set, further updates just change the
// batch that the waiting message will read, so a thousand small updates made before the main
// thread gets round to them cost one message.
void FileOperation::PostProgress()
{
    // Called with the progress lock held.
    if (fPending->posted)
        return;
    fPending->posted = true;
    OperationDelegate* delegate = fDelegate;
    // The message takes its own copies of these pointers. SealProgress may put another batch in
    // fPending before the message runs, and the message must still read the batch it was posted
    // for.
    auto lock = fProgressLock;
    auto pending = fPending;
    MainThread::Post([delegate, lock, pending]() {
        // The batch is copied out and reset under the lock, and the delegate is called after the
        // lock is released, so that a slow delegate does not hold up the thread that reports
        // progress.
        PendingProgress now;
        {
            std::lock_guard<std::mutex> guard(*lock);
            // The reset that follows also clears posted, so the next update to this batch queues a
            // new message.
            now = *pending;
            *pending = PendingProgress();
        }
        if (now.twirl)
            delegate->twirlBar();
        if (now.bytes > 0)
            delegate->didUpdateBytesWritten(now.bytes);
        // The counts are optionals, so a count of 0 is still delivered; testing for a value above
        // 0 would lose the delete operation's opening 0.
        if (now.copyCount)
            delegate->didUpdateCopyFileCount(*now.copyCount);
        if (now.deleteCount)
            delegate->didUpdateDeleteFileCount(*now.deleteCount);
    });
}

// Takes the same update in two forms: now calls the delegate directly when already on the main
// thread, and gather merges it into the pending batch on other threads. Both must describe the
// same change, or the display would depend on the thread that runs the operation.
template <typename Now, typename Gather>
void FileOperation::DeliverProgress(Now now, Gather gather)
{
    if (fDelegate == nullptr)
        return;
    if (MainThread::IsMainThread()) {
        now(*fDelegate);
        return;
    }
    // Held across both calls: the main thread must not take a batch that is half changed, and
    // PostProgress expects the lock to be held.
    std::lock_guard<std::mutex> guard(*fProgressLock);
    gather(*fPending);
    PostProgress();
}

// The delegate gets increments, so gathered bytes add up: updates of 100 and 50 waiting together
// arrive as one call with 150.
void FileOperation::DeliverBytesWritten(uint64_t bytes)
{
    DeliverProgress([bytes](OperationDelegate& d) { d.didUpdateBytesWritten(bytes); },
                    [bytes](PendingProgress& p) { p.bytes += bytes; });
}

// The count is a running total, so the newest value replaces the waiting one: 3, 4 and 5 gathered
// together arrive as 5.
void FileOperation::DeliverCopyCount(uint64_t count)
{
    DeliverProgress([count](OperationDelegate& d) { d.didUpdateCopyFileCount(count); },
                    [count](PendingProgress& p) { p.copyCount = count; });
}

// Merges like the copy count, by replacing the waiting value.
void FileOperation::DeliverDeleteCount(uint64_t count)
{
    DeliverProgress([count](OperationDelegate& d) { d.didUpdateDeleteFileCount(count); },
                    [count](PendingProgress& p) { p.deleteCount = count; });
}

// Several gathered twirls become a single step of the bar.
void FileOperation::DeliverTwirl()
{
    DeliverProgress([](OperationDelegate& d) { d.twirlBar(); }, [](PendingProgress& p) { p.twirl = true; });
}

// Ends the operation for lack of room. waitForMainThread must be false when the main thread is
// itself waiting for this operation, since each would then wait for the other.
void FileOperation::Abort(bool waitForMainThread, uint64_t needed, uint64_t available)
{
    // Cancelling also protects the sources of a move: a delete operation that depends on this one
    // sees it cancelled and removes nothing. The flag and both amounts are set before the delegate
    // is told, so that it can read them from the operation.
    cancel();
    fAborted = true;
    fRoomNeeded = needed;
    fRoomAvailable = available;
    OperationDelegate* delegate = fDelegate;
    if (delegate == nullptr)
        return;
    SealProgress();
    // The delegate receives the operation itself. When the call is posted without waiting, the
    // operation must therefore stay alive until the main thread has run it.
    auto call = [delegate, self = this]() { delegate->abortOperation(self); };
    if (waitForMainThread)
        MainThread::PostAndWait(call);
    else
        MainThread::Post(call);
}

void FileOperation::PostNote(const char* name, const void* object)
{
    NotificationCenter::defaultCenter().postNotificationName(name, object);
}

/* ---------------------------------------------------------------------------------------------- */
/* Image to image */

KVNFileCopyOperation::KVNFileCopyOperation(const std::vector<std::string>& srcPathNames,
                                           std::shared_ptr<KVNDocument> srcDocument,
                                           const std::vector<std::string>& destPathNames,
                                           std::shared_ptr<KVNDocument> destDocument)
    : fSrcDocument(std::move(srcDocument)), fSrcPathNames(srcPathNames), fDestDocument(std::move(destDocument)),
      fDestPathNames(destPathNames), fCompleted(srcPathNames.size(), false)
{
}

// An index past the end reports false, so an unknown entry counts as not copied and a move keeps
// its source.
bool KVNFileCopyOperation::entryCompleted(size_t index) const
{
    std::lock_guard<std::mutex> lock(fLock);
    return index < fCompleted.size() && fCompleted[index];
}

// Works in two passes. The first writes nothing: it adds up the logical sizes for the progress
// display and the room needed for the free-space check. The second reads each entry whole into
// memory, converts its attributes and writes it. A failed entry is recorded and the loop goes on,
// except for a resource fork the destination cannot keep, which ends the run. The completed flags
// tell a following delete which sources may go.
void KVNFileCopyOperation::main()
{
    KVNDocument& src = *fSrcDocument;
    KVNDocument& dest = *fDestDocument;
    // Names are paired by index and surplus ones are ignored: five sources with three destinations
    // copy three entries. The other two stay not completed.
    const size_t count = std::min(fSrcPathNames.size(), fDestPathNames.size());

    Deliver(&OperationDelegate::startTwirling);
    uint64_t total = 0;
    uint64_t needed = 0;  // what the free-space check compares: the bytes the entries store
    for (size_t i = 0; i < count; i++) {
        std::optional<KVNError> err;
        std::optional<FileAttributes> attrs = src.attributesOfItemAtPath(fSrcPathNames[i], &err);
        if (!attrs) {
            KVNLog("Problem getting the file size of %s", fSrcPathNames[i].c_str());
            continue;
        }
        // This is the logical size, which differs from the room in needed: a sparse file of 100000
        // bytes that stores 1000 adds 100000 here. The second pass reports progress in the same
        // measure.
        total += attrs->fileSize.value_or(0);
        if (src.isDirectory(fSrcPathNames[i])) {
            AddRoom(&needed, StoredSize(*attrs));
        } else {
            // The destination's rule needs the bytes themselves (which blocks are zeros).
            std::optional<std::vector<uint8_t>> data = src.contentsAtPath(fSrcPathNames[i], false);
            std::optional<std::vector<uint8_t>> rsrc;
            if (src.hasResourceForkAtPath(fSrcPathNames[i]))
                rsrc = src.contentsAtPath(fSrcPathNames[i], true);
            // A file whose data fork cannot be read adds no room, since the second pass writes
            // nothing for it and records the failure then.
            if (data)
                AddRoom(&needed, RoomNeeded(dest, dest.normalizedPath(fDestPathNames[i]), *data, rsrc ? &*rsrc : nullptr,
                                            *attrs, StoredSize(*attrs)));
        }
        // Nothing has been written at this point, so a cancel here leaves the destination's
        // entries as they were.
        if (isCancelled()) {
            PostNote(kCancelledOperationsNote, this);
            dest.calculateFreeSpace();
            return;
        }
        DeliverTwirl();
    }
    Deliver(&OperationDelegate::stopTwirling);

    // freeSpace() is scaled by 1024 to compare with bytes. An exact fit passes: with 280 free the
    // limit is 286720 bytes, so 286720 needed goes ahead and 286721 aborts.
    if (dest.freeSpace() * 1024 < needed) {
        Abort(false, needed, dest.freeSpace() * 1024);
        dest.calculateFreeSpace();
        return;
    }

    Deliver(&OperationDelegate::didUpdateTotalSize, total);
    Deliver(&OperationDelegate::didUpdateTotalCount, count);
    Deliver(&OperationDelegate::didBeginFileCopyOperations);
    for (size_t i = 0; i < count; i++) {
        if (isCancelled())
            break;
        const bool destKeepsForks = dest.hasResourceFork(fDestPathNames[i]);
        const std::string& srcPath = fSrcPathNames[i];
        // DocumentReason reads the last error of either document, so both start empty for each
        // entry.
        src.clearLastError();
        dest.clearLastError();
        std::optional<KVNError> err;
        std::optional<FileAttributes> attrs = src.attributesOfItemAtPath(srcPath, &err);
        // The volume may give the new entry another name (ProDOS drops what it cannot hold); every
        // later step must use the name the volume gives.
        const std::string destPath = dest.normalizedPath(fDestPathNames[i]);
        // From here on attrs is in the destination's terms, as createFileAtPath,
        // createDirectoryAtPath and setAttributes on the destination expect. Each side's format is
        // asked by path.
        if (attrs)
            attrs = FileTypeConverter::attributesFromFileSystemFormat(*attrs, src.diskFormatAtPath(srcPath),
                                                                      dest.diskFormatAtPath(destPath));

        if (!attrs || !src.fileExistsAtPath(srcPath)) {
            KVNLog("%s does not exist on source disk image", srcPath.c_str());
            // The entry's completed flag stays false, so a move does not delete this source or a
            // folder that holds it.
            RecordFailure(srcPath, "no such entry in the source image");
            PostNote(kFileErrorsOperationsNote, nullptr);
            continue;
        }

        bool failed = false;
        // Makes just the folder itself. Its contents are copied when they are entries of the lists
        // themselves, and they need the folder to be listed before them.
        if (src.isDirectory(srcPath)) {
            if (!dest.createDirectoryAtPath(destPath, &*attrs)) {
                KVNLog("Can't create directory %s", destPath.c_str());
                RecordFailure(srcPath, "cannot create folder " + destPath + ": " +
                                           DocumentReason(dest, "the volume refused it"));
                failed = true;
            }
            // The folder's size is in the total, so it counts as done too.
            DeliverBytesWritten(attrs->fileSize.value_or(0));
        } else {
            std::optional<std::vector<uint8_t>> data = src.contentsAtPath(srcPath, false);
            // Saved now, because the resource fork calls that follow use the same document and
            // could replace its last error.
            const std::string readReason = DocumentReason(src, "read failed");
            const bool hasRsrc = src.hasResourceForkAtPath(srcPath);
            // Leaves the loop and does not go on to the next entry. The entries after this one are
            // not tried and stay not completed, so in a move their sources are kept.
            if (hasRsrc && !destKeepsForks) {
                KVNLog("The FileSystem of the Destination Disk Image does not support resource forks");
                RecordFailure(srcPath, "has a resource fork, and the destination volume keeps none; "
                                       "stopped before it");
                PostNote(kFileErrorsOperationsNote, nullptr);
                break;
            }
            std::optional<std::vector<uint8_t>> rsrc;
            if (hasRsrc)
                rsrc = src.contentsAtPath(srcPath, true);

            bool succeeded = false;
            // Three cases: both forks read, a file without a resource fork, and a fork that could
            // not be read. The last one writes nothing.
            if (data && hasRsrc && rsrc) {
                // Both forks as one file: a file without the fork it should have is not a copy.
                succeeded = dest.createFileAtPath(destPath, *data, &*attrs, true, &*rsrc);
                if (!succeeded)
                    RecordFailure(srcPath, "cannot write " + destPath + ": " +
                                               DocumentReason(dest, "the volume refused it"));
            } else if (data && !hasRsrc) {
                succeeded = dest.createFileAtPath(destPath, *data, &*attrs, false);
                if (!succeeded)
                    RecordFailure(srcPath, "cannot write " + destPath + ": " +
                                               DocumentReason(dest, "the volume refused it"));
            } else {
                if (!data)
                    KVNLog("Error reading data fork of \"%s\" ", destPath.c_str());
                if (hasRsrc && !rsrc)
                    KVNLog("Error reading resource fork of \"%s\" ", destPath.c_str());
                // When the data fork failed, its saved reason is reported; otherwise the resource
                // fork was the last thing read, and the document's current reason is the right
                // one.
                RecordFailure(srcPath, std::string(!data ? "cannot read its data fork: " : "cannot read its resource fork: ") +
                                           (!data ? readReason : DocumentReason(src, "read failed")));
            }
            if (succeeded) {
                std::optional<KVNError> setErr;
                // Failing to set the attributes is logged but does not fail the entry: the bytes
                // are already written, and it still counts as completed.
                if (!dest.setAttributes(*attrs, destPath, &setErr))
                    KVNLog("%s while setting the type of %s",
                           setErr ? setErr->localizedDescription().c_str() : "", destPath.c_str());
            }
            failed = !succeeded;
            DeliverBytesWritten(attrs->fileSize.value_or(0));
        }
        if (!failed) {
            // The same lock as in entryCompleted, which may be asked from another thread while
            // this loop runs.
            std::lock_guard<std::mutex> lock(fLock);
            fCompleted[i] = true;
        }
        // Reports the position in the list, not the number of successes: after the third entry it
        // is 3 even when the second one was refused.
        DeliverCopyCount(i + 1);
        if (failed)
            PostNote(kFileErrorsOperationsNote, nullptr);
    }
    // Brings the document's free space up to date with what was written, also after the loop was
    // left early.
    dest.calculateFreeSpace();
}

/* ---------------------------------------------------------------------------------------------- */
/* Deleting */

std::vector<std::string> EntriesNotRewritten(const std::vector<std::string>& replaced,
                                             const std::vector<std::string>& destPaths, KVNDocument& destDoc)
{
    // Holds the destinations under the names the volume will really give them, folded, so that two
    // spellings of one entry meet in the set.
    std::set<std::string> written;
    for (const std::string& dest : destPaths)
        written.insert(FoldCase(destDoc.normalizedPath(dest)));
    std::vector<std::string> remove;
    for (const std::string& path : replaced) {
        // A replaced path is tested both as given and as normalized. A match either way means the
        // copy wrote over that entry, and deleting it afterwards would remove the new file. The
        // result keeps the order of the replaced list.
        if (written.count(FoldCase(path)) == 0 && written.count(FoldCase(destDoc.normalizedPath(path))) == 0)
            remove.push_back(path);
    }
    return remove;
}

KVNFileDeleteOperation::KVNFileDeleteOperation(const std::vector<std::string>& pathNames,
                                               std::shared_ptr<KVNDocument> document)
    : fTheDocument(std::move(document)), fThePathNames(pathNames)
{
}

// Looks through the copy operations this delete depends on. With no such copy it returns false, so
// a plain delete keeps nothing back. The answer relies on the copy having finished: while it still
// runs, entries not yet reached look the same as failed ones.
bool KVNFileDeleteOperation::KeptForFailedMove(const std::string& path) const
{
    // The sources of a move go only when the copy before this delete completed them; a folder goes
    // only when nothing inside it was left behind.
    const std::string key = FoldCase(path);
    for (const auto& dep : dependencies()) {
        // The cast gives null for other kinds of operation, which are passed over. A copy out of
        // another document is passed over too, since its paths say nothing about the entries of
        // this one.
        auto* copy = dynamic_cast<KVNFileCopyOperation*>(dep.get());
        if (copy == nullptr || copy->sourceDocument() != fTheDocument.get())
            continue;
        const std::vector<std::string>& sources = copy->srcPathNames();
        for (size_t i = 0; i < sources.size(); i++) {
            if (copy->entryCompleted(i))
                continue;
            const std::string other = FoldCase(sources[i]);
            // Keeps the path itself and every folder above an incomplete source. With "A/B" left
            // behind, "A" is kept; with "AB" left behind, "A" may go, because the character after
            // the prefix must be a slash.
            if (other == key || (other.size() > key.size() && other.compare(0, key.size(), key) == 0 &&
                                 other[key.size()] == '/'))
                return true;
        }
    }
    return false;
}

void KVNFileDeleteOperation::main()
{
    KVNDocument& doc = *fTheDocument;
    // A copy that was cancelled, by the user or by Abort for lack of room, cancels this delete
    // before the first entry is touched. Otherwise a move could remove sources that were not
    // copied.
    for (const auto& dep : dependencies()) {
        if (dep->isCancelled()) {
            cancel();
            doc.calculateFreeSpace();
            return;
        }
    }

    Deliver(&OperationDelegate::didBeginFileDeleteOperations);
    Deliver(&OperationDelegate::didUpdateTotalCount, fThePathNames.size());
    DeliverDeleteCount(0);

    uint64_t deleted = 0;
    for (const std::string& path : fThePathNames) {
        // A path that does not exist is passed over, with neither a failure nor a step in the
        // count.
        if (doc.fileExistsAtPath(path)) {
            if (KeptForFailedMove(path)) {
                KVNLog("%s was not copied completely; keeping it", path.c_str());
            } else {
                std::optional<KVNError> err;
                if (!doc.removeFileAtPath(path, &err)) {
                    KVNLog("%s while deleting %s", err ? err->localizedDescription().c_str() : "", path.c_str());
                    RecordFailure(path, "cannot delete: " + (err ? err->localizedFailureReason() : std::string("refused")));
                    PostNote(kFileErrorsOperationsNote, nullptr);
                }
            }
            // Counts the entries dealt with, including those kept for a failed move and those the
            // volume refused to delete.
            deleted++;
            DeliverDeleteCount(deleted);
        }
        // Tested after each entry, so a cancel takes effect between entries and what has been
        // removed stays removed. The end message is not sent in that case.
        if (isCancelled()) {
            PostNote(kCancelledOperationsNote, nullptr);
            doc.calculateFreeSpace();
            return;
        }
    }
    Deliver(&OperationDelegate::didEndDeleteOperations);
    doc.calculateFreeSpace();
}

/* ---------------------------------------------------------------------------------------------- */
/* Image to host */

namespace {

/*
 * Host attributes for an exported entry, keeping the exact Apple II information (type, aux type,
 * access) only where the host codes and the defaults of an import would not give it back.
 */
FileAttributes KeepOnlyNeededInfo(FileAttributes attrs, uint32_t diskFormat, bool isFolder)
{
    // A folder has no type codes to compare, so the access bits alone decide. Missing bits count
    // as 0, which differs from 0xE3, so such a folder keeps its information.
    bool needed;
    if (isFolder) {
        needed = attrs.filePermissions.value_or(0) != 0xE3;
    } else {
        // Plays an import in advance: it takes just the two host codes, converts them back to the
        // disk's format and compares. The values are compared as optionals, so a value missing on
        // one side alone counts as a difference and keeps all three.
        FileAttributes host;
        host.fileHFSTypeCode = attrs.fileHFSTypeCode;
        host.fileHFSCreatorCode = attrs.fileHFSCreatorCode;
        const FileAttributes back = FileTypeConverter::osxFileAttributesToFileSystemFormat(host, diskFormat);
        needed = back.fileTypes != attrs.fileTypes || back.auxTypes != attrs.auxTypes ||
                 back.filePermissions != attrs.filePermissions;
    }
    // The three values stay or go together; a single difference, for example in the access bits,
    // keeps the file type and aux type as well.
    if (!needed) {
        attrs.fileTypes.reset();
        attrs.auxTypes.reset();
        attrs.filePermissions.reset();
    }
    return attrs;
}

/* Folders exported in this run, whose dates are set again once their contents are written. */
struct ExportedFolder {
    std::string hostPath;
    FileAttributes attrs;
};

// Must run after the writers have finished, because creating a file in a folder changes that
// folder's modification date. The reverse walk is innermost first provided that the list named
// each folder before its contents.
void RestoreFolderDates(HostDestination* dest, const std::vector<ExportedFolder>& folders)
{
    // Innermost first, so that setting a folder's date does not disturb the folder above it.
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
        // A date that cannot be set does not make the export fail.
        std::string ignored;
        dest->setDates(it->hostPath, it->attrs, &ignored);
    }
}

/*
 * Writes exported files on a few threads while the caller reads the document (which is not
 * thread-safe) on its own thread and hands each file's bytes over through a bounded queue. Every
 * entry's outcome is kept by its number and handed back in that order, so that failures are
 * reported in the order of the entries, as a single thread would report them.
 */
class ExportWriters {
public:
    // Until settled is true the other fields are not final, and drain stops at such an outcome.
    // Settled without failed means success.
    struct Outcome {
        bool settled = false;
        bool failed = false;
        std::string reason;        // why it failed
        bool writeFailed = false;  // the host write failed (not the read)
        bool hadRsrc = false;      // a file written with its resource fork

        // Leaves settled to settle(), and writeFailed false, so that the report does not log it as
        // a failed host write.
        static Outcome Failure(std::string why)
        {
            Outcome o;
            o.failed = true;
            o.reason = std::move(why);
            return o;
        }
    };

    // Starts no threads; the first write() does, so an export of nothing but folders runs on the
    // caller's thread alone.
    ExportWriters(std::string root, size_t count) : fRoot(std::move(root)), fOutcomes(count) {}
    // Joins the threads even when the operation is left by an exception. Destroying a std::thread
    // that is still joinable would end the program.
    ~ExportWriters() { discard(); }
    // The threads hold a pointer to this object, so it must not be copied.
    ExportWriters(const ExportWriters&) = delete;
    ExportWriters& operator=(const ExportWriters&) = delete;

    /* An outcome the caller knows itself: a folder, an entry it could not read. */
    void settle(size_t index, Outcome outcome)
    {
        // Every index has to be settled once, here or by a writer. An index left out would stop
        // drain there, and the failures after it would not be reported.
        std::lock_guard<std::mutex> lock(fLock);
        outcome.settled = true;
        fOutcomes[index] = std::move(outcome);
    }

    /* Queues a file; waits while the queue is full. */
    void write(size_t index, const std::string& destPath, std::vector<uint8_t> data,
               std::optional<std::vector<uint8_t>> rsrc, const FileAttributes& attrs)
    {
        // Taken before the vectors are moved into the job, because their sizes cannot be relied on
        // afterwards.
        const size_t size = data.size() + (rsrc ? rsrc->size() : 0);
        std::unique_lock<std::mutex> lock(fLock);
        // Started with the lock held: the new threads wait for it until the reader sleeps below or
        // leaves this method.
        if (fThreads.empty())
            StartThreads();
        // One file larger than the bound still goes, alone.
        fReaderWaiting = true;
        // Holds the reader back so that a large export does not pile up in memory. With 30 MB
        // queued, a 4 MB file waits for the queue to shrink below the 32 MB bound. A 40 MB file
        // can never fit within it, so it waits until the queue is empty. Files already taken by a
        // writer no longer count.
        fSpace.wait(lock, [&] {
            return fQueue.empty() || (fQueuedBytes + size <= kMaxQueuedBytes && fQueue.size() < kMaxQueuedFiles);
        });
        fReaderWaiting = false;
        fQueuedBytes += size;
        fQueue.push_back({ index, destPath, std::move(data), std::move(rsrc), attrs, Outcome(), size });
        // Waking a writer costs a system call: only one that sleeps needs it.
        if (fIdleWriters > 0)
            fWork.notify_one();
    }

    /* Calls report(index, outcome) for each outcome settled after all those before it, in order. */
    template <typename Report>
    void drain(Report report)
    {
        // The settled outcomes are moved out under the lock and reported after it is released, so
        // the report can log and record failures without stopping the writers. With 0, 1 and 3
        // settled, this call reports 0 and 1; number 3 waits until 2 is settled.
        std::vector<std::pair<size_t, Outcome>> ready;
        {
            std::lock_guard<std::mutex> lock(fLock);
            while (fNextReport < fOutcomes.size() && fOutcomes[fNextReport].settled) {
                ready.emplace_back(fNextReport, std::move(fOutcomes[fNextReport]));
                fNextReport++;
            }
        }
        for (auto& [index, outcome] : ready)
            report(index, outcome);
    }

    /* Waits until every queued file is written. */
    void finish() { Stop(false); }

    /* Drops the queued files not yet begun (they are not written) and waits for those being written. */
    void discard() { Stop(true); }

private:
    // Owns its copy of everything the writer needs, so the reader can go on to the next entry at
    // once.
    struct Job {
        size_t index;
        std::string destPath;
        std::vector<uint8_t> data;
        std::optional<std::vector<uint8_t>> rsrc;
        FileAttributes attrs;
        Outcome outcome;
        // The amount added to fQueuedBytes for this job, kept so that exactly the same amount is
        // taken off again.
        size_t size;
    };

    // 32 shifted left by 20 bits is 33554432 bytes.
    static constexpr size_t kMaxQueuedBytes = 32u << 20;
    // Bounds the queue for small files too: empty files add nothing to the byte count and would
    // otherwise queue without limit.
    static constexpr size_t kMaxQueuedFiles = 1024;

    // hardware_concurrency() may return 0 when the number is unknown, and the clamp turns that
    // into one thread; 4 stays 4, and 16 becomes 6.
    void StartThreads()
    {
        // Writing a small file is mostly file system bookkeeping in the kernel, which runs in
        // parallel well up to about six threads; more only contend for the same folders.
        const size_t threads = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 6);
        for (size_t i = 0; i < threads; i++)
            fThreads.emplace_back([this] { Run(); });
    }

    // The loop of one writer thread. It holds the lock throughout, except while sleeping and while
    // writing a file, and has its own HostDestination, so the threads share none.
    void Run()
    {
        HostDestination dest(fRoot);
        std::unique_lock<std::mutex> lock(fLock);
        for (;;) {
            // The queue is tested before sleeping, so a job queued while this thread was busy is
            // found without a wake-up. That is what lets write() notify just when fIdleWriters is
            // above 0.
            if (fQueue.empty() && !fStopping) {
                fIdleWriters++;
                fWork.wait(lock, [this] { return !fQueue.empty() || fStopping; });
                fIdleWriters--;
            }
            // Reached with an empty queue only when stopping. Jobs still queued are taken first,
            // which is how finish() gets everything written.
            if (fQueue.empty())
                return;
            Job job = std::move(fQueue.front());
            fQueue.pop_front();
            fQueuedBytes -= job.size;
            // The reader may fit now that the job has left the queue; it checks its condition
            // again after waking.
            if (fReaderWaiting)
                fSpace.notify_one();
            // The host write runs unlocked, so that several files are written at once and the
            // reader can go on queuing.
            lock.unlock();
            std::string error;
            const bool ok = dest.createFile(job.destPath, job.data.data(), job.data.size(), &job.attrs,
                                            job.rsrc ? &*job.rsrc : nullptr, &error);
            // Set for failed writes as well, since the report picks its message by it.
            job.outcome.hadRsrc = job.rsrc.has_value();
            if (!ok) {
                job.outcome.failed = job.outcome.writeFailed = true;
                job.outcome.reason = error;
            }
            // Frees the file's bytes before waiting for the lock. Assigning an empty vector gives
            // the memory back, where clear() would keep the capacity.
            job.data = std::vector<uint8_t>();
            job.rsrc.reset();
            lock.lock();
            job.outcome.settled = true;
            fOutcomes[job.index] = std::move(job.outcome);
        }
    }

    // Ends the threads, after the queue is written out or with the queue dropped. Dropped jobs
    // leave their outcomes unsettled, so drain goes no further than the first of them.
    void Stop(bool dropQueued)
    {
        {
            std::lock_guard<std::mutex> lock(fLock);
            if (dropQueued) {
                fQueue.clear();
                fQueuedBytes = 0;
            }
            fStopping = true;
        }
        fWork.notify_all();
        fSpace.notify_all();
        // Joined without the lock, because each writer needs it to store its last outcome and to
        // see that it should stop.
        for (std::thread& t : fThreads)
            t.join();
        fThreads.clear();
        // With the threads gone and the flag cleared, a later write() would start new ones, and a
        // second Stop, such as the destructor's after finish(), finds nothing to join.
        std::lock_guard<std::mutex> lock(fLock);
        fStopping = false;
    }

    const std::string fRoot;
    // Guards the queue, its counters and flags, and the outcomes. fThreads is touched just by the
    // thread that owns this object.
    std::mutex fLock;
    std::condition_variable fWork, fSpace;
    std::deque<Job> fQueue;
    // The sum of the sizes of the jobs in fQueue, without those being written.
    size_t fQueuedBytes = 0;
    bool fStopping = false;
    // One flag is enough because a single thread calls write(); it spares the writers a
    // notification when nobody waits.
    bool fReaderWaiting = false;
    size_t fIdleWriters = 0;
    std::vector<std::thread> fThreads;
    std::vector<Outcome> fOutcomes;
    // The first index not yet handed out by drain; every outcome before it has been reported.
    size_t fNextReport = 0;
};

/* The free bytes where the first destination goes; nothing when the host cannot say. */
std::optional<uint64_t> HostFreeSpace(const std::vector<std::string>& destPaths)
{
    // Asks about the folder, since the file itself may not exist yet. The first destination stands
    // for all of them, so the answer fits when they lie on one file system. Callers skip the space
    // check when nothing comes back.
    if (destPaths.empty())
        return std::nullopt;
    const std::string folder = FolderOf(destPaths.front());
    std::string error;
    std::optional<FileSystemAttributes> fsAttrs =
        HostFileManager::defaultManager().attributesOfFileSystemForPath(folder, &error);
    if (!fsAttrs) {
        KVNLog("Problem getting the attributes of the mounted file system of:%s", folder.c_str());
        return std::nullopt;
    }
    return fsAttrs->systemFreeSize;
}

}  // namespace

// The conversion has to come first, because the test for needed information starts from the host
// type and creator codes in the converted attributes.
FileAttributes HostAttributesForExport(const FileAttributes& attrs, uint32_t diskFormat, bool isFolder)
{
    return KeepOnlyNeededInfo(FileTypeConverter::osxFileAttributesFromFileSystemFormat(attrs, diskFormat), diskFormat,
                              isFolder);
}

ReadFromArchiveWriteToFinderOperation::ReadFromArchiveWriteToFinderOperation(
    const std::vector<std::string>& srcPathNames, std::shared_ptr<KVNDocument> srcDocument,
    const std::vector<std::string>& destPathNames)
    : fSrcDocument(std::move(srcDocument)), fSrcPathNames(srcPathNames), fDestPathNames(destPathNames)
{
}

// Reads the image on this thread and leaves the host files to ExportWriters. A first pass sums
// sizes and keeps the attributes; the second makes folders directly, reads the forks of each file
// and queues them. Failures come back through drain in list order, and folder dates are set last.
void ReadFromArchiveWriteToFinderOperation::main()
{
    KVNDocument& src = *fSrcDocument;
    const size_t count = std::min(fSrcPathNames.size(), fDestPathNames.size());

    Deliver(&OperationDelegate::startTwirling);
    uint64_t total = 0;
    uint64_t needed = 0;  // what the free-space check compares: the bytes the entries store
    // Nothing changes the source between the two passes: the attributes are read once.
    std::vector<std::optional<FileAttributes>> sourceAttrs(count);
    for (size_t i = 0; i < count; i++) {
        std::optional<KVNError> err;
        // A reference into the vector, so the second pass finds the result there; an entry without
        // attributes stays empty.
        std::optional<FileAttributes>& attrs = sourceAttrs[i];
        attrs = src.attributesOfItemAtPath(fSrcPathNames[i], &err);
        if (!attrs) {
            KVNLog("Problem getting the size of the file:%s", fSrcPathNames[i].c_str());
            continue;
        }
        total += attrs->fileSize.value_or(0);
        needed += StoredSize(*attrs);
        if (isCancelled()) {
            PostNote(kCancelledOperationsNote, this);
            return;
        }
        DeliverTwirl();
    }
    Deliver(&OperationDelegate::stopTwirling);

    // When the host cannot tell its free space the export goes ahead, and a full disk then shows
    // up as failed writes of single files.
    std::optional<uint64_t> freeBytes = HostFreeSpace(fDestPathNames);
    if (freeBytes && *freeBytes < needed) {
        // Waits until the main thread has handled the message, so this operation must not run
        // while the main thread is waiting for it.
        Abort(true, needed, *freeBytes);
        return;
    }

    Deliver(&OperationDelegate::didUpdateTotalSize, total);
    Deliver(&OperationDelegate::didUpdateTotalCount, count);
    Deliver(&OperationDelegate::didBeginFileCopyOperations);

    // Folders are made here, before their contents are queued; files go to the writer threads.
    // Progress counts a file once it is handed to them; a cancel stops the reading, and the files
    // already handed over (and counted) are still written.
    HostDestination dest(fDestinationRoot);
    ExportWriters writers(fDestinationRoot, count);
    std::vector<ExportedFolder> folders;
    uint64_t filesDone = 0;
    // Called from drain on this thread and not on the writers, which keeps the recorded failures
    // in the order of the list.
    auto report = [&](size_t index, const ExportWriters::Outcome& outcome) {
        if (!outcome.failed)
            return;
        if (outcome.writeFailed && outcome.hadRsrc)
            KVNLog("Error writing resource fork: %s", outcome.reason.c_str());
        else if (outcome.writeFailed)
            KVNLog("Can't create the file %s", outcome.reason.c_str());
        RecordFailure(fSrcPathNames[index], outcome.reason);
        PostNote(kFileErrorsOperationsNote, nullptr);
    };
    auto fileHandled = [&](uint64_t bytes) {
        filesDone++;
        DeliverBytesWritten(bytes);
        DeliverCopyCount(filesDone);
    };
    for (size_t i = 0; i < count; i++) {
        // Drained at every turn, so failures show up during the export and not just at its end.
        writers.drain(report);
        const std::string& srcPath = fSrcPathNames[i];
        const std::string& destPath = fDestPathNames[i];
        src.clearLastError();
        if (!src.fileExistsAtPath(srcPath)) {
            KVNLog("%s does not exist on source disk image", srcPath.c_str());
            // Settled even though nothing is written, or drain would stop at this index.
            writers.settle(i, ExportWriters::Outcome::Failure("no such entry in the image"));
            continue;
        }
        std::optional<FileAttributes> attrs = sourceAttrs[i];
        // An entry that exists but gave no attributes is still exported, with empty ones; losing
        // its dates and types is not treated as a failure.
        if (!attrs) {
            KVNLog("Problem getting the attributes of %s", srcPath.c_str());
            attrs = FileAttributes();
        }
        const bool isFolder = src.isDirectory(srcPath);
        const FileAttributes hostAttrs = HostAttributesForExport(*attrs, src.diskFormatAtPath(srcPath), isFolder);

        // finish() and not discard(), because the queued files were already counted as done. The
        // folder dates are restored for what was exported, but neither the end message nor the
        // finished note is sent.
        if (isCancelled()) {
            PostNote(kCancelledOperationsNote, this);
            writers.finish();
            writers.drain(report);
            RestoreFolderDates(&dest, folders);
            return;
        }

        const uint64_t bytes = attrs->fileSize.value_or(0);
        if (isFolder) {
            std::string error;
            if (!dest.createDirectory(destPath, &hostAttrs, &error)) {
                KVNLog("Can't create the directory %s", destPath.c_str());
                writers.settle(i, ExportWriters::Outcome::Failure(error));
            } else {
                // Only folders that were really made are listed for the date pass.
                folders.push_back({ destPath, hostAttrs });
                writers.settle(i, ExportWriters::Outcome());
            }
            DeliverBytesWritten(bytes);
            continue;
        }

        std::optional<std::vector<uint8_t>> data = src.contentsAtPath(srcPath, false);
        if (!data) {
            // Nothing is written: an empty host file would pass for a copy of the entry.
            KVNLog("Error reading data fork of \"%s\" ", destPath.c_str());
            writers.settle(i, ExportWriters::Outcome::Failure("cannot read its data fork: " +
                                                              DocumentReason(src, "read failed")));
            fileHandled(bytes);
            continue;
        }
        std::optional<std::vector<uint8_t>> rsrc;
        if (src.hasResourceForkAtPath(srcPath)) {
            rsrc = src.contentsAtPath(srcPath, true);
            // The data fork was read but is not written alone, as the result would look like a
            // complete copy.
            if (!rsrc) {
                KVNLog("Error reading resource fork of \"%s\" ", destPath.c_str());
                writers.settle(i, ExportWriters::Outcome::Failure("cannot read its resource fork: " +
                                                                  DocumentReason(src, "read failed")));
                fileHandled(bytes);
                continue;
            }
        }
        // May block while the queue is full. Both forks are moved away here, so the size for the
        // progress call was taken beforehand.
        writers.write(i, destPath, std::move(*data), std::move(rsrc), hostAttrs);
        fileHandled(bytes);
    }
    // The order matters: the writers must be done before the last outcomes can be drained, and
    // before the folder dates are set.
    writers.finish();
    writers.drain(report);
    RestoreFolderDates(&dest, folders);
    Deliver(&OperationDelegate::didEndFileCopyOperations);
    PostNote(kFinishedOperationsNote, this);
}

PasteToFinderOperation::PasteToFinderOperation(const std::vector<std::string>& srcPathNames,
                                               std::shared_ptr<KVNDocument> srcDocument,
                                               const std::vector<std::string>& destPathNames)
    : fSrcDocument(std::move(srcDocument)), fSrcPathNames(srcPathNames), fDestPathNames(destPathNames)
{
}

// The same export path as ReadFromArchiveWriteToFinderOperation, but without progress messages or
// cancel checks, and made so that the main thread can wait for it.
void PasteToFinderOperation::main()
{
    KVNDocument& src = *fSrcDocument;
    const size_t count = std::min(fSrcPathNames.size(), fDestPathNames.size());

    uint64_t needed = 0;  // what the free-space check compares: the bytes the entries store
    for (size_t i = 0; i < count; i++) {
        std::optional<KVNError> err;
        std::optional<FileAttributes> attrs = src.attributesOfItemAtPath(fSrcPathNames[i], &err);
        if (!attrs) {
            RecordFailure(fSrcPathNames[i], "no such entry in the image");
            PostNote(kFileErrorsOperationsNote, nullptr);
            continue;
        }
        needed += StoredSize(*attrs);
    }
    std::optional<uint64_t> freeBytes = HostFreeSpace(fDestPathNames);
    if (freeBytes && *freeBytes < needed) {
        // The caller keeps the main thread waiting for this operation: never wait for it here.
        Abort(false, needed, *freeBytes);
        return;
    }

    HostDestination dest(fDestinationRoot);
    ExportWriters writers(fDestinationRoot, count);
    std::vector<ExportedFolder> folders;
    auto report = [&](size_t index, const ExportWriters::Outcome& outcome) {
        if (!outcome.failed)
            return;
        if (outcome.writeFailed && outcome.hadRsrc)
            KVNLog("Problem writing resource fork of %s", fDestPathNames[index].c_str());
        RecordFailure(fSrcPathNames[index], outcome.reason);
        PostNote(kFileErrorsOperationsNote, nullptr);
    };
    for (size_t i = 0; i < count; i++) {
        writers.drain(report);
        const std::string& srcPath = fSrcPathNames[i];
        const std::string& destPath = fDestPathNames[i];
        src.clearLastError();
        if (!src.fileExistsAtPath(srcPath)) {
            KVNLog("%s does not exist on source disk image", srcPath.c_str());
            writers.settle(i, ExportWriters::Outcome::Failure("no such entry in the image"));
            continue;
        }
        std::optional<KVNError> err;
        // Read again for each entry; when they are missing, empty attributes are used and the
        // entry is still exported.
        FileAttributes attrs = src.attributesOfItemAtPath(srcPath, &err).value_or(FileAttributes());
        const bool isFolder = src.isDirectory(srcPath);
        const FileAttributes hostAttrs = HostAttributesForExport(attrs, src.diskFormatAtPath(srcPath), isFolder);
        if (isFolder) {
            ExportWriters::Outcome outcome;
            std::string error;
            if (!dest.createDirectory(destPath, &hostAttrs, &error)) {
                KVNLog("Problem creating directory %s", destPath.c_str());
                outcome.failed = true;
                outcome.reason = error;
            } else {
                folders.push_back({ destPath, hostAttrs });
            }
            writers.settle(i, std::move(outcome));
            continue;
        }
        std::optional<std::vector<uint8_t>> data = src.contentsAtPath(srcPath, false);
        const bool hasRsrc = src.hasResourceForkAtPath(srcPath);
        std::optional<std::vector<uint8_t>> rsrc;
        if (hasRsrc)
            rsrc = src.contentsAtPath(srcPath, true);
        // Either fork failing keeps the whole file from being written. When both fail, the
        // recorded reason names the data fork.
        if (!data || (hasRsrc && !rsrc)) {
            if (!data)
                KVNLog("Error reading data fork of \"%s\" ", destPath.c_str());
            if (hasRsrc && !rsrc)
                KVNLog("Error reading resource fork of \"%s\" ", destPath.c_str());
            writers.settle(i, ExportWriters::Outcome::Failure(std::string("cannot read its ") +
                                                              (!data ? "data" : "resource") +
                                                              " fork: " + DocumentReason(src, "read failed")));
            continue;
        }
        writers.write(i, destPath, std::move(*data), std::move(rsrc), hostAttrs);
    }
    writers.finish();
    writers.drain(report);
    RestoreFolderDates(&dest, folders);
    Deliver(&OperationDelegate::didEndFileCopyOperations);
    PostNote(kFinishedOperationsNote, this);
}

/* ---------------------------------------------------------------------------------------------- */
/* Host to image */

ReadFromFinderWriteToArchiveOperation::ReadFromFinderWriteToArchiveOperation(
    const std::vector<std::string>& srcPathNames, const std::vector<std::string>& destPathNames,
    std::shared_ptr<KVNDocument> destDocument)
    : fSrcPathNames(srcPathNames), fDestPathNames(destPathNames), fDestDocument(std::move(destDocument))
{
}

// Copies host files into the image on this one thread. The first pass reads each file to learn the
// room it will take under the destination's rule; the second reads it again and writes it. A
// failed entry is recorded and the next one is tried.
void ReadFromFinderWriteToArchiveOperation::main()
{
    KVNDocument& dest = *fDestDocument;
    HostFileManager& host = HostFileManager::defaultManager();
    const size_t count = std::min(fSrcPathNames.size(), fDestPathNames.size());

    Deliver(&OperationDelegate::startTwirling);
    uint64_t total = 0;
    uint64_t needed = 0;  // what the free-space check compares: the bytes the entries store
    std::vector<std::optional<FileAttributes>> sourceAttrs(count);
    // Keeps each error of the first pass, so that the second can report it for the right entry.
    std::vector<std::string> sourceErrors(count);
    for (size_t i = 0; i < count; i++) {
        std::optional<FileAttributes>& attrs = sourceAttrs[i];
        attrs = host.attributesOfItemAtPath(fSrcPathNames[i], &sourceErrors[i]);
        if (attrs) {
            total += attrs->fileSize.value_or(0);
            std::string readError;
            std::optional<std::vector<uint8_t>> data;
            // A folder leaves data empty and so takes the branch that counts its stored size, as
            // does a file that cannot be read.
            if (!attrs->isDirectory.value_or(false))
                data = host.contentsAtPath(fSrcPathNames[i], &readError);
            if (data) {
                // The destination's rule needs the bytes themselves (which blocks are zeros).
                std::optional<std::vector<uint8_t>> rsrc;
                // An empty resource fork is passed on as none, in line with the second pass, which
                // writes such a file with its data fork alone.
                if (host.resourceForkLengthAtPath(fSrcPathNames[i], &readError) > 0)
                    rsrc = host.resourceForkAtPath(fSrcPathNames[i], &readError);
                const FileAttributes destAttrs = FileTypeConverter::osxFileAttributesToFileSystemFormat(
                    *attrs, dest.diskFormatAtPath(fDestPathNames[i]));
                AddRoom(&needed, RoomNeeded(dest, dest.normalizedPath(fDestPathNames[i]), *data,
                                            rsrc && !rsrc->empty() ? &*rsrc : nullptr, destAttrs, StoredSize(*attrs)));
            } else {
                AddRoom(&needed, StoredSize(*attrs));
            }
        }
        DeliverTwirl();
        if (isCancelled()) {
            dest.calculateFreeSpace();
            return;
        }
    }
    Deliver(&OperationDelegate::stopTwirling);

    if (dest.freeSpace() * 1024 < needed) {
        Abort(true, needed, dest.freeSpace() * 1024);
        dest.calculateFreeSpace();
        return;
    }

    Deliver(&OperationDelegate::didUpdateTotalSize, total);
    Deliver(&OperationDelegate::didUpdateTotalCount, count);
    Deliver(&OperationDelegate::didBeginFileCopyOperations);
    for (size_t i = 0; i < count; i++) {
        // Set anew for each entry, so after the run it tells how the last one went; failures() has
        // them all.
        fOperationStatus = true;
        const bool destKeepsForks = dest.hasResourceFork(fDestPathNames[i]);
        dest.clearLastError();
        const std::string& hostPath = fSrcPathNames[i];
        // A copy, because reading the data fork below writes its own error into it.
        std::string error = sourceErrors[i];
        const std::optional<FileAttributes>& hostAttrs = sourceAttrs[i];
        if (!hostAttrs) {
            fOperationStatus = false;
            RecordFailure(hostPath, error);
            PostNote(kFileErrorsOperationsNote, nullptr);
            KVNLog("Problems getting the attributes of %s", hostPath.c_str());
            continue;
        }
        const uint32_t destFormat = dest.diskFormatAtPath(fDestPathNames[i]);
        const FileAttributes attrs = FileTypeConverter::osxFileAttributesToFileSystemFormat(*hostAttrs, destFormat);
        // Every later step must use the name the volume gives the new entry.
        const std::string destPath = dest.normalizedPath(fDestPathNames[i]);

        if (hostAttrs->isDirectory.value_or(false)) {
            if (!dest.createDirectoryAtPath(destPath, &attrs)) {
                fOperationStatus = false;
                RecordFailure(hostPath, "cannot create folder " + destPath + ": " +
                                            DocumentReason(dest, "the volume refused it"));
            } else if (hostAttrs->filePermissions) {
                // A folder exported by this program kept its access bits; the folder keeps its type.
                std::optional<KVNError> err;
                // Read back so that setAttributes gets what the volume gave the folder, with just
                // the access bits changed; equal bits need no second write.
                std::optional<FileAttributes> made = dest.attributesOfItemAtPath(destPath, &err);
                if (made && made->filePermissions != hostAttrs->filePermissions) {
                    made->filePermissions = hostAttrs->filePermissions;
                    dest.setAttributes(*made, destPath, &err);
                }
            }
            DeliverBytesWritten(hostAttrs->fileSize.value_or(0));
        } else {
            if (isCancelled())
                break;
            uint64_t size = hostAttrs->fileSize.value_or(0);
            std::optional<std::vector<uint8_t>> data = host.contentsAtPath(hostPath, &error);
            if (!data) {
                // Nothing is written for a file that could not be read.
                fOperationStatus = false;
                KVNLog("Error %s reading data fork of %s", error.c_str(), hostPath.c_str());
                RecordFailure(hostPath, error);
            } else {
                std::string rsrcError;
                // Below 0 means the length could not be read, 0 means there is no resource fork,
                // and above 0 the fork must also be readable, or nothing is written for this file.
                const long long rsrcLen = host.resourceForkLengthAtPath(hostPath, &rsrcError);
                std::optional<std::vector<uint8_t>> rsrc;
                if (rsrcLen > 0)
                    rsrc = host.resourceForkAtPath(hostPath, &rsrcError);
                if (rsrcLen < 0 || (rsrcLen > 0 && !rsrc)) {
                    KVNLog("%s while reading resource fork of %s", rsrcError.c_str(), hostPath.c_str());
                    fOperationStatus = false;
                    RecordFailure(hostPath, "cannot read its resource fork: " + rsrcError);
                } else if (rsrc && !rsrc->empty()) {
                    if (!destKeepsForks) {
                        // Writing the data fork alone would lose the resource fork without a word.
                        fOperationStatus = false;
                        RecordFailure(hostPath, "has a resource fork, and the destination volume keeps none");
                    } else {
                        fOperationStatus = dest.createFileAtPath(destPath, *data, &attrs, true, &*rsrc);
                        if (!fOperationStatus)
                            RecordFailure(hostPath, "cannot write " + destPath + ": " +
                                                        DocumentReason(dest, "the volume refused it"));
                    }
                    size += rsrc->size();
                } else {
                    fOperationStatus = dest.createFileAtPath(destPath, *data, &attrs, false);
                    if (!fOperationStatus)
                        RecordFailure(hostPath, "cannot write " + destPath + ": " +
                                                    DocumentReason(dest, "the volume refused it"));
                }
            }
            DeliverBytesWritten(size);
        }
        DeliverCopyCount(i + 1);
        if (!fOperationStatus)
            PostNote(kFileErrorsOperationsNote, nullptr);
    }
    Deliver(&OperationDelegate::didEndFileCopyOperations);
    // Every way out of this method recalculates the free space, so the document's figure matches
    // the volume again.
    dest.calculateFreeSpace();
}
