/*
 * TransferRunner.cpp: documents, safe names, tree lists and the operation runner of the changing verbs.
 */
#include "TransferRunner.h"

#include "ImageSession.h"
#include "Notifications.h"
#include "OperationQueue.h"
#include "StoredNames.h"

#include <fnmatch.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace korvane {

namespace {

// Set by OnInterrupt and polled by the condition inside TransferRunner::Run, which also clears it
// at the start of a run. volatile sig_atomic_t is the type a signal handler may portably write
// while the program reads it.
volatile sig_atomic_t gInterrupted = 0;

// Does nothing but set the flag, because cancelling a queue or printing is not allowed inside a
// signal handler; Run does both on the main thread.
void OnInterrupt(int)
{
    gInterrupted = 1;
}

// Picks the text for a failed open by the error's domain and code. An error of the disk image
// library speaks through its failure reason alone; the others start from the description and add
// the reason when there is one.
std::string OpenFailure(const KVNError& error)
{
    if (error.domain() == DiskImgLibErrorDomain)
        return error.localizedFailureReason();
    if (error.code() == kKVNFileWriteNoPermissionError)
        return "the image file cannot be written (no write permission, or a read-only volume)";
    std::string text = error.localizedDescription();
    // For a corrupt file the description stands alone, even when a reason is set.
    if (!error.localizedFailureReason().empty() && error.code() != kKVNFileReadCorruptFileError)
        text += " " + error.localizedFailureReason();
    return text;
}

// Appends the node before its children, so everything inside a folder follows it as one unbroken
// run. EntryWithContents relies on that order to find where a folder ends.
void Walk(const KVNTreeObject* node, const KVNDocument& doc, std::vector<TreeEntry>* out)
{
    TreeEntry e;
    e.path = CleanImagePath(node->pathName());
    e.isDir = !node->isLeaf();
    // A folder the tree made up for a path has a leading "/" (the root's) in its node path.
    e.exists = node->pathName().empty() || node->pathName()[0] != '/';
    out->push_back(e);
    (void) doc;
    for (size_t i = 0; i < node->countOfChildren(); i++)
        Walk(node->childAt(i), doc, out);
}

// Keeps empty components, unlike CleanImagePath: "a//b" gives "a", "" and "b". ExpandImagePattern
// compares the number of parts, so it passes cleaned paths.
std::vector<std::string> SplitPath(const std::string& path)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

}  // namespace

// The alert handler is installed before the open, so an alert raised while opening already prints
// under the image's name. It holds its own copy of the name because it stays installed after this
// function returns.
std::shared_ptr<KVNDocument> OpenDocument(const std::string& image, bool forWriting, int* pExit)
{
    // The document's own alerts (a failed flush, an unreadable volume) become this program's error lines.
    KVNDocument::SetAlertHandler([image](const KVNError& alert) {
        if (alert.domain() == DiskImgLibErrorDomain)
            Fail(image, alert.alertMessage());
        else
            Fail(image, alert.alertTitle() + " " + alert.alertMessage());
    });
    auto doc = std::make_shared<KVNDocument>();
    std::optional<KVNError> error;
    const bool ok = forWriting ? doc->readFromURL(image, "", &error) : doc->openForReading(image, &error);
    if (!ok) {
        // The reason in the words the reading verbs use for the same file, where they have one.
        std::string message;
        // The image is opened a second time through ImageSession just to learn its wording; the
        // session ends with this block.
        ImageSession session;
        // A refusal for lack of write permission skips that second attempt, which could succeed or
        // name another reason, and takes its text from OpenFailure.
        const bool refusedForWriting = error && error->code() == kKVNFileWriteNoPermissionError;
        if (!refusedForWriting && !session.Open(image, true, &message)) {
            *pExit = Fail(image, message);
        } else if (!refusedForWriting && session.GetDiskFS() == nullptr) {
            *pExit = Fail(image, "no file system recognised on this image");
        } else {
            *pExit = Fail(image, error ? OpenFailure(*error) : "cannot open the image");
        }
        return nullptr;
    }
    // A document can open well and still be read-only. A caller that wants to change it is refused
    // here, with the reasons joined by "; " or a general one when the list is empty.
    if (forWriting && doc->isReadOnly()) {
        std::string why;
        for (const std::string& reason : VolumeReadOnlyReasons(doc->diskImg(), doc->diskFS()))
            why += (why.empty() ? "" : "; ") + reason;
        *pExit = Fail(image, (why.empty() ? std::string("the volume is damaged or can only be read") : why) +
                                 "; it cannot be changed");
        return nullptr;
    }
    return doc;
}

// With no image the kind becomes "these", so the sentence passed on still reads "writing these
// volumes is not supported".
std::vector<std::string> VolumeReadOnlyReasons(const DiskImgLib::DiskImg* pImg, const DiskImgLib::DiskFS* pDiskFS)
{
    const std::string kind = pImg != nullptr ? FSFormatName(pImg->GetFSFormat()) : std::string("these");
    return KVNDocument::readOnlyReasons(pImg, pDiskFS, "writing " + kind + " volumes is not supported");
}

// Goes from slash to slash and keeps a component when it has at least one character: "//A//B/"
// becomes "A/B", and a path of slashes alone becomes empty.
std::string CleanImagePath(const std::string& path)
{
    std::string out;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        if (end > start) {
            if (!out.empty())
                out += '/';
            out += path.substr(start, end - start);
        }
        start = end + 1;
    }
    return out;
}

bool SameImagePath(const std::string& a, const std::string& b)
{
    return FoldCase(CleanImagePath(a)) == FoldCase(CleanImagePath(b));
}

std::vector<TreeEntry> FlattenTree(const KVNDocument& doc)
{
    std::vector<TreeEntry> out;
    for (const auto& root : doc.arrayOfRootObjects())
        Walk(root.get(), doc, &out);
    return out;
}

std::vector<TreeEntry> EntryWithContents(const KVNDocument& doc, const std::string& path)
{
    const std::vector<TreeEntry> all = FlattenTree(doc);
    const std::string want = FoldCase(CleanImagePath(path));
    std::vector<TreeEntry> out;
    for (size_t i = 0; i < all.size(); i++) {
        if (FoldCase(all[i].path) != want)
            continue;
        out.push_back(all[i]);
        if (!all[i].isDir)
            return out;
        // The slash at the end keeps neighbours out: for "a/b" the prefix is "a/b/", which "a/b/c"
        // starts with and "a/bc" does not.
        const std::string prefix = want + "/";
        // Stopping at the first entry outside the folder is enough, because Walk lists a folder's
        // contents directly after it.
        for (size_t j = i + 1; j < all.size() && FoldCase(all[j].path).compare(0, prefix.size(), prefix) == 0; j++)
            out.push_back(all[j]);
        return out;
    }
    return out;
}

bool HasWildcard(const std::string& path)
{
    return path.find_first_of("*?[") != std::string::npos;
}

// A path without wildcards comes back cleaned even when the tree has no such entry; only a pattern
// can give an empty result.
std::vector<std::string> ExpandImagePattern(const KVNDocument& doc, const std::string& pattern)
{
    const std::string clean = CleanImagePath(pattern);
    const std::vector<TreeEntry> all = FlattenTree(doc);
    const std::string want = FoldCase(clean);
    // An entry whose own name holds "*" or "?" (DOS allows both) is found by its name.
    if (!HasWildcard(clean) ||
        std::any_of(all.begin(), all.end(), [&](const TreeEntry& e) { return e.exists && FoldCase(e.path) == want; }))
        return { clean };
    // Matched component by component, without regard to case as every path here is; fnmatch only
    // compares text, nothing reaches a shell.
    const std::vector<std::string> parts = SplitPath(want);
    std::vector<std::string> out;
    for (const TreeEntry& e : all) {
        if (!e.exists)
            continue;
        const std::vector<std::string> names = SplitPath(FoldCase(e.path));
        if (names.size() != parts.size())
            continue;
        bool match = true;
        // With flags 0 a "*" also matches a leading dot, and a backslash in the pattern quotes the
        // character after it.
        for (size_t i = 0; i < parts.size() && match; i++)
            match = fnmatch(parts[i].c_str(), names[i].c_str(), 0) == 0;
        if (match)
            out.push_back(e.path);
    }
    return out;
}

std::string SafeHostName(const std::string& name)
{
    std::string out;
    for (char ch : name)
        out += (ch == '/' || ch == '\0') ? '_' : ch;
    if (out.empty())
        return "_";
    // Only a name made of dots alone is changed here: ".." becomes "__", while "a..b" keeps its
    // dots. Left as they are, "." and ".." would mean the folder itself or its parent.
    if (out.find_first_not_of('.') == std::string::npos)
        std::replace(out.begin(), out.end(), '.', '_');
    return out;
}

int FlushDocument(KVNDocument& doc, const std::string& image)
{
    // The document reports a failed flush through its alert, which writes the error line.
    (void) image;
    return doc.flush() ? kExitOK : kExitFailure;
}

/* ---------------------------------------------------------------------------------------------- */

/* The progress bar, drawn on the main thread from the operations' messages. */
class TransferRunner::Progress : public OperationDelegate {
public:
    // When standard error goes to a file or a pipe the bar stays off, so no control sequences end
    // up there.
    Progress() : fEnabled(isatty(STDERR_FILENO) != 0) {}

    void Disable() { fEnabled = false; }

    void abortOperation(Operation*) override { fAborted = true; }
    // A new total sets the done figure back to zero, so bytes counted against an earlier total are
    // not carried over.
    void didUpdateTotalSize(uint64_t bytes) override { fTotalBytes = bytes; fDoneBytes = 0; Draw(false); }
    void didUpdateTotalCount(uint64_t entries) override { fTotalCount = entries; fDoneCount = 0; Draw(false); }
    // This message carries the count so far and replaces the old value, while
    // didUpdateBytesWritten carries an increase that is added up.
    void didUpdateCopyFileCount(uint64_t done) override { fDoneCount = done; Draw(false); }
    void didUpdateBytesWritten(uint64_t bytes) override { fDoneBytes += bytes; Draw(false); }
    void didBeginFileDeleteOperations() override { fDeleting = true; }
    void didUpdateDeleteFileCount(uint64_t done) override { fDoneCount = done; Draw(false); }
    void didEndFileCopyOperations() override { Draw(true); }
    void didEndDeleteOperations() override { Draw(true); }

    // Wipes the bar's line so that a message can start on an empty one. Resetting fDrawn lets the
    // next Draw pass the time limit at once.
    void Clear() {
        if (fEnabled && fDrawn) {
            fprintf(stderr, "\r\033[K");
            fflush(stderr);
            fDrawn = false;
        }
    }
    bool Aborted() const { return fAborted; }

private:
    void Draw(bool force) {
        if (!fEnabled)
            return;
        const auto now = std::chrono::steady_clock::now();
        // Limits drawing to about ten times a second. The first drawing and a forced one go
        // through, so the end of a copy or delete shows its final figures.
        if (!force && fDrawn && now - fLastDraw < std::chrono::milliseconds(100))
            return;
        fLastDraw = now;
        double fraction = 0;
        // Copies are measured in bytes: 512 of 2048 gives 0.25. Deletes, and copies without a byte
        // total, are measured in entries: 3 of 12 gives 0.25 too. With no entry total either, the
        // fraction stays 0.
        if (fDeleting || fTotalBytes == 0)
            fraction = fTotalCount > 0 ? (double) fDoneCount / (double) fTotalCount : 0;
        else
            fraction = (double) fDoneBytes / (double) fTotalBytes;
        const std::string bar = ProgressBarText(fraction);
        if (fStart == std::chrono::steady_clock::time_point())
            fStart = now;
        const double seconds = std::chrono::duration<double>(now - fStart).count();
        char buf[160];
        snprintf(buf, sizeof(buf), "\r\033[K%s %llu of %llu %s", bar.c_str(), (unsigned long long) fDoneCount,
                 (unsigned long long) fTotalCount, fDeleting ? "deleted" : "entries");
        std::string line = buf;
        if (!fDeleting) {
            line += ", " + SizeText(fDoneBytes) + " of " + SizeText(fTotalBytes);
            // In the first 50 ms the elapsed time is zero or close to it, and dividing by it would
            // show a meaningless rate.
            if (seconds > 0.05)
                line += ", " + SizeText((uint64_t) ((double) fDoneBytes / seconds)) + "/s";
        }
        fputs(line.c_str(), stderr);
        fflush(stderr);
        fDrawn = true;
    }

    bool fEnabled;
    bool fDrawn = false;
    bool fDeleting = false;
    bool fAborted = false;
    uint64_t fTotalBytes = 0, fDoneBytes = 0, fTotalCount = 0, fDoneCount = 0;
    std::chrono::steady_clock::time_point fLastDraw;
    std::chrono::steady_clock::time_point fStart;  // the first drawing, for the rate
};

TransferRunner::TransferRunner(std::string image) : fImage(std::move(image)), fProgress(std::make_unique<Progress>())
{
}

// Defined here, where Progress is a complete type, because unique_ptr needs that to delete it; the
// header only declares the class.
TransferRunner::~TransferRunner() = default;

// Works one way: passing false does not bring back a bar that is already off.
void TransferRunner::SetQuiet(bool quiet)
{
    if (quiet)
        fProgress->Disable();
}

// Queues all operations, drives the main thread loop until the queue is empty, then gathers the
// failures. The SIGINT action found at the start is put back whether or not the run was cancelled.
int TransferRunner::Run(const std::vector<std::shared_ptr<FileOperation>>& operations)
{
    struct sigaction action = {}, previous = {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &previous);
    gInterrupted = 0;

    {
        // The loop goes before the queue does, so that the last messages still reach the delegate.
        MainThreadLoop loop;
        OperationQueue queue;
        for (const auto& op : operations) {
            // Set before the operation is queued, so the delegate is in place whenever the
            // operation starts.
            op->setDelegate(fProgress.get());
            queue.addOperation(op);
        }
        loop.RunUntil(
            [&]() {
                // gInterrupted stays set after a Ctrl-C, so fCancelled makes sure the cancel and
                // its message happen once, not at each check of the condition.
                if (gInterrupted && !fCancelled) {
                    fCancelled = true;
                    // A second Ctrl-C ends the program at once.
                    sigaction(SIGINT, &previous, nullptr);
                    queue.cancelAllOperations();
                    fProgress->Clear();
                    fprintf(stderr, "korvane: %s: cancelling after the entry in progress...\n", fImage.c_str());
                }
                return queue.operationCount() == 0;
            },
            20);
        // No operation is still running past this point, so the failure lists below can be read
        // from this thread.
        queue.waitUntilAllOperationsAreFinished();
    }
    if (!fCancelled)
        sigaction(SIGINT, &previous, nullptr);
    fProgress->Clear();

    int status = kExitOK;
    for (const auto& op : operations) {
        for (const OperationFailure& f : op->failures())
            status = Fail(fImage, f.path + ": " + f.reason);
        if (op->wasAborted())
            status = Fail(fImage, "not enough free space at the destination: " + SizeText(op->roomNeeded()) +
                                      " needed, " + SizeText(op->roomAvailable()) + " free; nothing was copied");
    }
    // A cancelled run ends with a failure status even when no entry failed.
    if (fCancelled)
        status = Fail(fImage, "cancelled; the entries finished before the cancel were kept");
    return status;
}

}  // namespace korvane
