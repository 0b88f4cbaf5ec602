/*
 * TransferRunner.h: what the changing verbs share: opening an image as a document, turning image
 * names into safe host names, listing a folder with its contents, and running the model's transfer
 * operations on an operation queue while the main thread shows a progress bar (standard error, when
 * it is a terminal), turns Ctrl-C into a clean cancel, and names every entry that failed.
 *
 * Calls the model (KVNDocument, FileOperations, OperationQueue, MainThreadLoop) and CliSupport.
 * Called by the transfer and edit verb groups.
 */
#ifndef KORVANE_CLI_TRANSFERRUNNER_H
#define KORVANE_CLI_TRANSFERRUNNER_H

#include "CliSupport.h"
#include "FileOperations.h"
#include "KVNDocument.h"

#include <memory>
#include <string>
#include <vector>

namespace korvane {

/*
 * Opens the image as a document: for reading only, or for changing (then a read-only, damaged or
 * unwritable image is refused). On failure writes the error line and stores the exit status.
 */
std::shared_ptr<KVNDocument> OpenDocument(const std::string& image, bool forWriting, int* pExit);

/*
 * Why a volume can only be read, in words for a person ("writing CP/M volumes is not supported");
 * empty when it can be written.
 */
std::vector<std::string> VolumeReadOnlyReasons(const DiskImgLib::DiskImg* pImg, const DiskImgLib::DiskFS* pDiskFS);

/* One entry of a document's tree: its image path (no trailing "/") and whether it is a folder. */
struct TreeEntry {
    std::string path;
    bool isDir = false;
    bool exists = true;  // false for a folder the tree made up (it has no entry of its own)
};

/* The whole tree in pre-order (a folder before its contents). */
std::vector<TreeEntry> FlattenTree(const KVNDocument& doc);

/*
 * The entry at a path (case-insensitive, leading and trailing "/" ignored) and, for a folder,
 * everything inside it, in pre-order. Empty when there is no such entry.
 */
std::vector<TreeEntry> EntryWithContents(const KVNDocument& doc, const std::string& path);

/* Whether an image path holds a wildcard ("*", "?" or "[...]"). */
bool HasWildcard(const std::string& path);

/*
 * The entries an image path names: the path itself (cleaned) when it holds no wildcard or names an
 * entry as it stands, else every entry whose components match the pattern's ("*", "?", "[...]",
 * without regard to case), in tree order; empty when none match.
 */
std::vector<std::string> ExpandImagePattern(const KVNDocument& doc, const std::string& pattern);

/* A path with leading and trailing "/" removed and empty components dropped. */
std::string CleanImagePath(const std::string& path);

/* Case-insensitive (ASCII) equality of two image paths. */
bool SameImagePath(const std::string& a, const std::string& b);

/*
 * A name from an image as a host file name that stays inside its folder: "/" and NUL become "_",
 * and a name that is empty, "." or ".." has its dots replaced by "_".
 */
std::string SafeHostName(const std::string& name);

/*
 * Runs operations one after another on a queue. The delegate draws the progress bar; Ctrl-C
 * cancels the running operation after the entry in progress. Afterwards every failed entry is
 * reported as "korvane: IMAGE: PATH: REASON".
 */
class TransferRunner {
public:
    explicit TransferRunner(std::string image);
    ~TransferRunner();
    TransferRunner(const TransferRunner&) = delete;
    TransferRunner& operator=(const TransferRunner&) = delete;

    /* Runs the operations; returns kExitOK when every entry went well. */
    int Run(const std::vector<std::shared_ptr<FileOperation>>& operations);

    bool WasCancelled() const { return fCancelled; }
    /* Quiet runs draw no progress bar. */
    void SetQuiet(bool quiet);

private:
    class Progress;

    std::string fImage;
    std::unique_ptr<Progress> fProgress;
    bool fCancelled = false;
};

/* Flushes the document; on failure writes the error line and returns kExitFailure. */
int FlushDocument(KVNDocument& doc, const std::string& image);

}  // namespace korvane

#endif  // KORVANE_CLI_TRANSFERRUNNER_H
