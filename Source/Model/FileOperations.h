/*
 * FileOperations.h: the five background transfer operations: copies between images (or inside one),
 * exports to host folders (with progress, and the waiting paste variant), imports from host files,
 * and deletes. Each works strictly in order through parallel lists of source and destination paths
 * (a folder before its contents for copies, contents before their folder for deletes), touches
 * images only through the document interface and the host only through HostFileManager, reports
 * progress to an OperationDelegate on the main thread, and announces per-entry failures,
 * cancellation and the end of an export with the notifications "fileErrorsOperationsNote",
 * "cancelledOperationsNote" and "finishedOperationsNote".
 *
 * Beyond the notes, each operation keeps the list of entries that failed and why, so that a caller
 * can name them.
 *
 * Calls KVNDocument, HostFileManager, FileTypeConverter, the notification centre and the main-thread
 * hook. Called by the GUI's windows, the command line's verbs and the tests, which put the
 * operations on an OperationQueue.
 */
#ifndef KORVANE_MODEL_FILEOPERATIONS_H
#define KORVANE_MODEL_FILEOPERATIONS_H

#include "FileAttributes.h"
#include "OperationQueue.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

class KVNDocument;
class HostDestination;

/*
 * The host attributes an entry is exported with: the converted type codes and dates, and the exact
 * Apple II type, aux type and access only where the host codes would not give them back.
 */
FileAttributes HostAttributesForExport(const FileAttributes& attrs, uint32_t diskFormat, bool isFolder);

/* Receives an operation's progress on the main thread. */
class OperationDelegate {
public:
    virtual ~OperationDelegate() = default;

    /* The operation stopped before writing anything: not enough room at the destination. */
    virtual void abortOperation(Operation* operation) = 0;

    virtual void didBeginFileCopyOperations() {}
    virtual void didUpdateTotalSize(uint64_t /*totalBytes*/) {}
    virtual void didUpdateTotalCount(uint64_t /*entries*/) {}
    virtual void didUpdateCopyFileCount(uint64_t /*entriesDone*/) {}
    /* Bytes of the entry just handled (not a running total). */
    virtual void didUpdateBytesWritten(uint64_t /*bytes*/) {}
    virtual void didEndFileCopyOperations() {}
    virtual void didBeginFileDeleteOperations() {}
    virtual void didUpdateDeleteFileCount(uint64_t /*entriesDeleted*/) {}
    virtual void didEndDeleteOperations() {}
    virtual void startTwirling() {}
    virtual void twirlBar() {}
    virtual void stopTwirling() {}
};

/* One entry that an operation could not handle. */
struct OperationFailure {
    std::string path;    // the source path (image or host)
    std::string reason;  // what went wrong, for a user
};

/* What the five operations share: the delegate, the messages and the failure list. */
class FileOperation : public Operation {
public:
    void setDelegate(OperationDelegate* delegate) { fDelegate = delegate; }
    OperationDelegate* delegate() const { return fDelegate; }

    /* The entries that failed, in order; complete once the operation has finished. */
    std::vector<OperationFailure> failures() const;
    /* The run was stopped before it wrote anything because the destination lacks the room. */
    bool wasAborted() const { return fAborted; }
    /* For an aborted run: the bytes the entries need and the bytes free at the destination. */
    uint64_t roomNeeded() const { return fRoomNeeded; }
    uint64_t roomAvailable() const { return fRoomAvailable; }

protected:
    /* A delegate call on the main thread: direct when already there, else without waiting. */
    void Deliver(void (OperationDelegate::*method)());
    void Deliver(void (OperationDelegate::*method)(uint64_t), uint64_t value);
    /*
     * Progress (bytes written, entries copied or deleted) on the main thread. While an earlier
     * progress message is still waiting there, later ones join it: the bytes add up, the counts
     * take the latest value, so a busy main thread is not flooded with one message per entry.
     */
    void DeliverBytesWritten(uint64_t bytes);
    void DeliverCopyCount(uint64_t count);
    void DeliverDeleteCount(uint64_t count);
    /* One turn of the indeterminate indicator; turns that pile up on the main thread count once. */
    void DeliverTwirl();
    /*
     * Cancels for want of room (needed bytes, available free), then tells the delegate;
     * waitForMainThread makes the operation wait until it has.
     */
    void Abort(bool waitForMainThread, uint64_t needed, uint64_t available);
    void PostNote(const char* name, const void* object);
    void RecordFailure(const std::string& path, const std::string& reason);

private:
    struct PendingProgress {
        uint64_t bytes = 0;
        std::optional<uint64_t> copyCount;
        std::optional<uint64_t> deleteCount;
        bool twirl = false;
        bool posted = false;
    };
    /*
     * One progress update: on the main thread, now calls the delegate at once; elsewhere, gather
     * folds the update into the waiting progress message under the lock.
     */
    template <typename Now, typename Gather>
    void DeliverProgress(Now now, Gather gather);
    void PostProgress();
    void SealProgress();

    OperationDelegate* fDelegate = nullptr;
    bool fAborted = false;
    uint64_t fRoomNeeded = 0;
    uint64_t fRoomAvailable = 0;
    std::shared_ptr<std::mutex> fProgressLock = std::make_shared<std::mutex>();
    std::shared_ptr<PendingProgress> fPending = std::make_shared<PendingProgress>();
    mutable std::mutex fFailureLock;
    std::vector<OperationFailure> fFailures;
};

/* Image to image (possibly the same one). */
class KVNFileCopyOperation : public FileOperation {
public:
    KVNFileCopyOperation(const std::vector<std::string>& srcPathNames, std::shared_ptr<KVNDocument> srcDocument,
                         const std::vector<std::string>& destPathNames, std::shared_ptr<KVNDocument> destDocument);
    void main() override;

    /* Whether the source entry at index i was copied completely (folders: created). */
    bool entryCompleted(size_t index) const;
    const std::vector<std::string>& srcPathNames() const { return fSrcPathNames; }
    KVNDocument* sourceDocument() const { return fSrcDocument.get(); }

private:
    std::shared_ptr<KVNDocument> fSrcDocument;
    std::vector<std::string> fSrcPathNames;
    std::shared_ptr<KVNDocument> fDestDocument;
    std::vector<std::string> fDestPathNames;
    mutable std::mutex fLock;
    std::vector<bool> fCompleted;
};

/* Deletes image entries (contents before their folder). */
class KVNFileDeleteOperation : public FileOperation {
public:
    KVNFileDeleteOperation(const std::vector<std::string>& pathNames, std::shared_ptr<KVNDocument> document);
    void main() override;

private:
    bool KeptForFailedMove(const std::string& path) const;

    std::shared_ptr<KVNDocument> fTheDocument;
    std::vector<std::string> fThePathNames;
};

/*
 * Of the entries a drop replaces, those that the transfer into destPaths does not write again. Only
 * these need deleting before the transfer: an entry written again replaces the old one itself,
 * keeping it until the new one is complete (a replaced folder stays and keeps what is written into it).
 */
std::vector<std::string> EntriesNotRewritten(const std::vector<std::string>& replaced,
                                             const std::vector<std::string>& destPaths, KVNDocument& destDoc);

/* Image to host folders, with progress; ends with "finishedOperationsNote". */
class ReadFromArchiveWriteToFinderOperation : public FileOperation {
public:
    ReadFromArchiveWriteToFinderOperation(const std::vector<std::string>& srcPathNames,
                                          std::shared_ptr<KVNDocument> srcDocument,
                                          const std::vector<std::string>& destPathNames);
    void main() override;

    /*
     * The host folder the user chose. Below it no symbolic link is followed and missing folders are
     * made; without one each destination's own folder is taken as given.
     */
    void setDestinationRoot(const std::string& root) { fDestinationRoot = root; }

private:
    std::shared_ptr<KVNDocument> fSrcDocument;
    std::vector<std::string> fSrcPathNames;
    std::vector<std::string> fDestPathNames;
    std::string fDestinationRoot;
};

/* Image to host folders for a caller that waits for the files; no progress messages but the last. */
class PasteToFinderOperation : public FileOperation {
public:
    PasteToFinderOperation(const std::vector<std::string>& srcPathNames, std::shared_ptr<KVNDocument> srcDocument,
                           const std::vector<std::string>& destPathNames);
    void main() override;
    void setDestinationRoot(const std::string& root) { fDestinationRoot = root; }

private:
    std::shared_ptr<KVNDocument> fSrcDocument;
    std::vector<std::string> fSrcPathNames;
    std::vector<std::string> fDestPathNames;
    std::string fDestinationRoot;
};

/* Host files and folders into an image. */
class ReadFromFinderWriteToArchiveOperation : public FileOperation {
public:
    ReadFromFinderWriteToArchiveOperation(const std::vector<std::string>& srcPathNames,
                                          const std::vector<std::string>& destPathNames,
                                          std::shared_ptr<KVNDocument> destDocument);
    void main() override;

    /* Whether the entry being handled (the last one, once finished) went well. */
    bool operationStatus() const { return fOperationStatus; }

private:
    std::vector<std::string> fSrcPathNames;
    std::vector<std::string> fDestPathNames;
    std::shared_ptr<KVNDocument> fDestDocument;
    bool fOperationStatus = true;
};

#endif  // KORVANE_MODEL_FILEOPERATIONS_H
