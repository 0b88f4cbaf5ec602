/*
 * KVNDocument.cpp: opening, the tree, flushing, saving, closing and the catalog listing.
 */
#include "KVNDocument.h"

#include "ImageConvert.h"

#include "MacRoman.h"
#include "ModelLog.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

using namespace DiskImgLib;

namespace {

// Guards the two handlers below, which belong to the whole process and not to one document. An
// empty handler means the default behaviour: stderr for alerts, exit() for termination.
std::mutex gHandlerLock;
KVNDocument::AlertHandler gAlertHandler;
KVNDocument::TerminateHandler gTerminateHandler;

// Copies the handler under the lock and calls it after the lock is released. std::mutex is not
// recursive, so a handler that itself called SetAlertHandler would deadlock if the lock were still
// held.
void ShowAlert(const KVNError& alert)
{
    KVNDocument::AlertHandler handler;
    {
        std::lock_guard<std::mutex> lock(gHandlerLock);
        handler = gAlertHandler;
    }
    if (handler) {
        handler(alert);
    } else {
        fprintf(stderr, "%s: %s\n", alert.alertTitle().c_str(), alert.alertMessage().c_str());
        fflush(stderr);
    }
}

// Uses the same copy-then-call pattern as ShowAlert. Only the default is sure not to return: an
// installed handler may come back, so code after a call to Terminate still has to leave the
// document consistent and report failure.
void Terminate(int status)
{
    KVNDocument::TerminateHandler handler;
    {
        std::lock_guard<std::mutex> lock(gHandlerLock);
        handler = gTerminateHandler;
    }
    if (handler)
        handler(status);
    else
        exit(status);
}

// Everything after the last slash: for "/a/b.po" the slash is at 2 and substr(3) gives "b.po". A
// path without a slash comes back whole, and one ending in a slash gives an empty name.
std::string BaseName(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

KVNError CocoaError(int64_t code, const std::string& description, const std::string& reason)
{
    return KVNError(KVNCocoaErrorDomain, code, description, reason);
}

// Lets callers pass null when they do not want the details; the error is then simply discarded.
void Store(std::optional<KVNError>* error, KVNError value)
{
    if (error != nullptr)
        *error = std::move(value);
}

}  // namespace

// Returns the previous handler so that a caller can put it back later. Installing an empty one
// restores the stderr default.
KVNDocument::AlertHandler KVNDocument::SetAlertHandler(AlertHandler handler)
{
    std::lock_guard<std::mutex> lock(gHandlerLock);
    AlertHandler old = std::move(gAlertHandler);
    gAlertHandler = std::move(handler);
    return old;
}

KVNDocument::TerminateHandler KVNDocument::SetTerminateHandler(TerminateHandler handler)
{
    std::lock_guard<std::mutex> lock(gHandlerLock);
    TerminateHandler old = std::move(gTerminateHandler);
    gTerminateHandler = std::move(handler);
    return old;
}

KVNDocument::KVNDocument() : fDiskImgObject(std::make_unique<PlatterWrapper>())
{
    // Without TZ the C library checks /etc/localtime again on every local-time conversion, and the
    // volumes convert each entry's dates; naming the same zone explicitly makes it load once.
    static std::once_flag once;
    // The environment is shared by the whole process, so it is changed at most once however many
    // documents are created, including the temporary one in SaveAs.
    std::call_once(once, []() {
        struct stat sb;
        // A TZ the user has set wins, and a system without /etc/localtime is left alone, since
        // naming a missing file would change the zone. tzset() then makes the C library take up
        // the new value.
        if (getenv("TZ") == nullptr && stat("/etc/localtime", &sb) == 0) {
            setenv("TZ", ":/etc/localtime", 0);
            tzset();
        }
    });
}

KVNDocument::~KVNDocument()
{
    close();
}

// The read-only image is tested first because the constructor creates a wrapper for every
// document, so a wrapper also exists in one opened by openForReading. After close() both are gone
// and the result is null. diskFS() and diskFormat() choose in the same way and must stay in step
// with this.
DiskImg* KVNDocument::diskImg() const
{
    if (fReadOnlyImg)
        return fReadOnlyImg.get();
    return fDiskImgObject ? fDiskImgObject->cppDiskImg() : nullptr;
}

DiskFS* KVNDocument::diskFS() const
{
    if (fReadOnlyImg)
        return fReadOnlyFS.get();
    return fDiskImgObject ? fDiskImgObject->cppPrimaryDiskFS() : nullptr;
}

uint32_t KVNDocument::diskFormat() const
{
    if (fReadOnlyImg)
        return fReadOnlyFormat;
    return fDiskImgObject ? fDiskImgObject->diskFormat() : (uint32_t) DiskImg::kFormatUnknown;
}

std::string KVNDocument::displayName() const
{
    return BaseName(fFileURL);
}

// The checks run from cheap to costly: existence, write permission, then opening and recognising
// the image. A missing file is thus reported as missing and not as unwritable. SaveAs relies on
// the permission case keeping its own code to decide whether to try again for reading only.
bool KVNDocument::readFromURL(const std::string& path, const std::string& /*type*/, std::optional<KVNError>* error)
{
    fFileURL = path;
    struct stat sb;
    if (stat(path.c_str(), &sb) != 0) {
        // Saved at once, because building the message below could make library calls that
        // overwrite errno.
        const int err = errno;
        Store(error, CocoaError(260, "The file \"" + BaseName(path) + "\" could not be opened.", strerror(err)));
        return false;
    }
    if (access(path.c_str(), W_OK) != 0) {
        KVNError e = CocoaError(kKVNFileWriteNoPermissionError,
                                "The file \"" + BaseName(path) + "\" could not be opened for writing.",
                                "The file resides on a volume that is read-only.");
        e.setRecoverySuggestion("Copy the file to a writable volume and try again.");
        e.setRecoveryOptions({ "OK" });
        Store(error, std::move(e));
        return false;
    }
    if (!fDiskImgObject)
        return false;
    if (!fDiskImgObject->preparePlatterWithPath(path)) {
        Store(error, CocoaError(kKVNFileReadCorruptFileError,
                                "The file \"" + BaseName(path) + "\" could not be opened: it holds no disk image "
                                "with a file system this program reads.",
                                "The file is not in the correct format."));
        return false;
    }
    return FinishOpening(error);
}

// Builds the image and volume in locals and hands them to the members only when both are ready.
// img is declared before fs, so on an early return the volume is destroyed before the image it
// uses.
bool KVNDocument::openForReading(const std::string& path, std::optional<KVNError>* error)
{
    fFileURL = path;
    auto img = std::make_unique<DiskImg>();
    DIError dierr = img->OpenImage(path.c_str(), kDIFssep, true);
    if (dierr != kDIErrNone) {
        // The disk-image library passes system errors on as positive errno values and uses
        // negative numbers for its own. A positive result therefore means that the file could not
        // be opened, a negative one that its contents were not accepted.
        Store(error, CocoaError(dierr > 0 ? 260 : kKVNFileReadCorruptFileError,
                                "The file \"" + BaseName(path) + "\" could not be opened: " + DIStrError(dierr) + ".",
                                DIStrError(dierr)));
        return false;
    }
    dierr = img->AnalyzeImage();
    std::unique_ptr<DiskFS> fs;
    if (dierr == kDIErrNone && img->GetFSFormat() != DiskImg::kFormatUnknown &&
        img->GetSectorOrder() != DiskImg::kSectorOrderUnknown)
        fs.reset(img->OpenAppropriateDiskFS(false));
    if (!fs) {
        Store(error, CocoaError(kKVNFileReadCorruptFileError,
                                "The file \"" + BaseName(path) + "\" could not be opened: it holds no disk image "
                                "with a file system this program reads.",
                                dierr != kDIErrNone ? DIStrError(dierr) : "The file is not in the correct format."));
        return false;
    }
    // Has to be set before Initialize, which is where the volumes inside the image are looked for.
    fs->SetSubVolumeScanMode(DiskFS::kSubVolScanFull);
    // Only read: the allocation checks run when the window first asks for free space or damage.
    dierr = fs->Initialize(img.get(), DiskFS::kInitModeListing);
    if (dierr != kDIErrNone) {
        Store(error, CocoaError(kKVNFileReadCorruptFileError,
                                "The file \"" + BaseName(path) + "\" could not be read: " + DIStrError(dierr) + ".",
                                DIStrError(dierr)));
        return false;
    }
    // These members must be in place before FinishOpening, which reaches the image through
    // diskImg() and diskFS(); while fReadOnlyImg is null those would look in the unused wrapper.
    fReadOnlyFormat = img->GetFSFormat();
    fReadOnlyImg = std::move(img);
    fReadOnlyFS = std::move(fs);
    if (!FinishOpening(error))
        return false;
    // Comes after FinishOpening because that sets the flag from the state of the image and volume
    // alone, which could leave a healthy one marked writable.
    fIsReadOnly = true;
    return true;
}

// The shared last stage of both ways of opening: loads the tree, works out the free space and
// decides whether the document is read-only. For that decision readOnlyReasons gets a null image,
// as GetReadOnly already answers for it, and only whether the list is empty counts, so the text
// passed for an unsupported volume does not matter.
bool KVNDocument::FinishOpening(std::optional<KVNError>* error)
{
    DIError loadErr = kDIErrNone;
    if (!LoadTree(&loadErr)) {
        ShowAlert(KVNError::errorWithCode(loadErr));
        Terminate(1);
        // Reached only when the terminate handler returns; the caller then still gets an ordinary
        // failure with its error.
        Store(error, KVNError::errorWithCode(loadErr));
        return false;
    }
    calculateFreeSpace();
    DiskImg* img = diskImg();
    DiskFS* fs = diskFS();
    // A damaged volume lists and reads but refuses writing; so does one the library only reads
    // (unless volumes inside it can be written).
    fIsReadOnly = (img != nullptr && img->GetReadOnly()) ||
                  (fs != nullptr && !readOnlyReasons(nullptr, fs, std::string()).empty());
    return true;
}

// Splits the notes at newlines, trims each line's end and drops the empty ones. For "a \r\n\r\nb"
// the first piece "a \r" is trimmed to "a", the second, "\r", becomes empty and is skipped, and
// "b" runs to the end of the text, giving two lines.
std::vector<std::string> KVNDocument::noteLines(const DiskImg* img)
{
    std::vector<std::string> lines;
    const char* text = img != nullptr ? img->GetNotes() : nullptr;
    if (text == nullptr)
        return lines;
    std::string all = text;
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find('\n', start);
        if (end == std::string::npos)
            end = all.size();
        std::string line = all.substr(start, end - start);
        // Trimming comes before the empty test, so that a line holding only spaces or a carriage
        // return counts as blank.
        while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
            line.pop_back();
        if (!line.empty())
            lines.push_back(MacRomanToUTF8(line));
        start = end + 1;
    }
    return lines;
}

// The image checks are independent and can add several reasons, while the volume adds at most one,
// from the first branch that fits. An empty result means that nothing prevents writing, which is
// how FinishOpening uses it.
std::vector<std::string> KVNDocument::readOnlyReasons(const DiskImg* img, const DiskFS* fs,
                                                      const std::string& unsupported)
{
    std::vector<std::string> reasons;
    if (img != nullptr) {
        if (img->GetIsDamaged())
            reasons.push_back("the container or its compression layer is damaged");
        if (img->GetFileFormat() == DiskImg::kFileFormatFDI)
            reasons.push_back("FDI images can only be read");
        // The descriptor matters only for images stored as nibbles, and may be null even then.
        const NibbleDescr* descr = img->GetNibbleDescr();
        if (img->GetHasNibbles() && descr != nullptr && !descr->dataVerifyChecksum)
            reasons.push_back("the sectors use non-standard data checksums");
    }
    if (fs == nullptr) {
        reasons.push_back("no file system was recognised");
    } else if (!fs->GetReadWriteSupported()) {
        // A partitioned or dual-volume disk is changed through the volumes inside it.
        bool writableInside = false;
        // One writable, undamaged volume inside is enough, and the loop stops at it. Only the
        // direct sub-volumes are asked, not those nested deeper.
        for (DiskFS::SubVolume* pSub = fs->GetNextSubVolume(nullptr); pSub != nullptr && !writableInside;
             pSub = fs->GetNextSubVolume(pSub)) {
            const DiskFS* pSubFS = pSub->GetDiskFS();
            writableInside = pSubFS != nullptr && pSubFS->GetReadWriteSupported() && !pSubFS->GetFSDamaged();
        }
        if (!writableInside)
            reasons.push_back(unsupported);
    } else if (fs->GetFSDamaged()) {
        reasons.push_back("the file system appears damaged");
    }
    return reasons;
}

// Turns the volume's flat record list into the tree and the search list. Both members are assigned
// only at the end, so a failed load leaves the earlier ones as they were; on failure *pLoadErr
// always holds a real error code.
bool KVNDocument::LoadTree(DIError* pLoadErr)
{
    *pLoadErr = kDIErrNone;
    DiskFS* fs = diskFS();
    if (fs == nullptr) {
        *pLoadErr = kDIErrInternal;
        return false;
    }
    uint32_t count = 0;
    DataRecord* records = LoadDiskFSContents(fs, "", &count, pLoadErr);
    if (*pLoadErr != kDIErrNone || records == nullptr) {
        // No records and no error code would look like success to callers that show the code, so
        // it is reported as a lack of memory.
        if (*pLoadErr == kDIErrNone)
            *pLoadErr = kDIErrMalloc;
        return false;
    }
    std::vector<std::shared_ptr<KVNTreeObject>> nodes;
    std::vector<KVNTreeRecord> entries;
    nodes.reserve(count);
    entries.reserve(count);
    for (uint32_t i = 0; i < count; i++) {
        entries.emplace_back(&records[i], records[i].fsFormat);
        nodes.push_back(std::make_shared<KVNTreeObject>(entries.back()));
    }
    // The records may be released only here, after the loop has built an entry from each of them.
    FreeDataRecords(records, count);
    fArrayOfRootObjects = KVNTree::build(nodes);
    fAllFileEntries = std::move(entries);
    return true;
}

// For use after changes that must reach the file. Unlike reloadTree, it treats a failed load as
// fatal: the roots are cleared, so nothing stale is shown if the terminate handler returns.
void KVNDocument::rebuildTree()
{
    // Changes reach the image file only on a flush (it is rewritten whole): an empty volume's
    // first files too, so the flush does not wait for a tree to exist.
    flush();
    // The lookup holds plain pointers to the volume's file entries, which a change may have made
    // stale. It is dropped before loading, so that it is gone even if the load fails.
    InvalidateLookup();
    DIError loadErr = kDIErrNone;
    if (!LoadTree(&loadErr)) {
        fArrayOfRootObjects.clear();
        ShowAlert(KVNError::errorWithCode(loadErr));
        Terminate(1);
    }
}

// On failure the previous tree stays in place and the reason goes to lastError(), with no alert
// and no termination; the caller decides what to do.
bool KVNDocument::reloadTree()
{
    InvalidateLookup();
    DIError loadErr = kDIErrNone;
    if (!LoadTree(&loadErr)) {
        SetLastError(loadErr);
        return false;
    }
    return true;
}

bool KVNDocument::flush()
{
    DiskImg* img = diskImg();
    // With no image, or one opened for reading only, there is nothing to write, and that counts as
    // success. SaveAs depends on this to copy a read-only document.
    if (img == nullptr || fReadOnlyImg)
        return true;
    DIError dierr = img->FlushImage(DiskImg::kFlushAll);
    if (dierr != kDIErrNone) {
        SetLastError(dierr);
        ShowAlert(KVNError::errorWithCode(dierr));
        return false;
    }
    return true;
}

bool KVNDocument::saveToURL(const std::string& path, const std::string& type, SaveOperation op,
                            std::optional<KVNError>* error)
{
    if (error != nullptr)
        error->reset();
    if (op == kSaveOperation) {
        bool ok = flush();
        fIsEdited = false;
        return ok;
    }
    if (op == kSaveAsOperation)
        return SaveAs(path, type, false, error);
    // The remaining operations, save-to and autosave, are not carried out here: they return false
    // with no alert and an empty error.
    return false;
}

bool KVNDocument::saveAsDroppingWhatCannotBeKept(const std::string& path, const std::string& type,
                                                 std::optional<KVNError>* error)
{
    if (error != nullptr)
        error->reset();
    return SaveAs(path, type, true, error);
}

// Works in four steps: flush the current file, convert it into the new one, open the copy in a
// second document, and only then take over that document's contents. A failure before the last
// step leaves this document on its old file.
bool KVNDocument::SaveAs(const std::string& path, const std::string& type, bool force, std::optional<KVNError>* error)
{
    // Reports a refusal both ways, as an alert and through error, and returns false so that
    // callers can return it directly.
    auto refuse = [&](const std::string& reason) {
        KVNError e = KVNError::alertWithTitle("The image could not be saved as \"" + BaseName(path) + "\".",
                                              reason);
        ShowAlert(e);
        Store(error, std::move(e));
        return false;
    };
    DiskImg* img = diskImg();
    if (img == nullptr)
        return refuse("No image is open.");
    // Saving under the file's own name is a plain save: the container stays what it is.
    struct stat cur, dst;
    // Compares device and inode instead of the text of the paths, so "a.po" and "./a.po" count as
    // the same file, as does a hard link. Converting a file onto itself would overwrite the source
    // while it is being read.
    if (stat(path.c_str(), &dst) == 0 && stat(fFileURL.c_str(), &cur) == 0 && cur.st_dev == dst.st_dev &&
        cur.st_ino == dst.st_ino)
        return saveToURL(fFileURL, type, kSaveOperation, error);
    // The copy is made from the file, so the changes made in the window must be in it first.
    if (!flush())
        return false;
    DiskImg::OuterFormat outer = DiskImg::kOuterFormatNone;
    // Null when neither the type nor the extension gives a usable container. The outer format is
    // an output, passed on to the conversion below.
    const CreateFacts* facts = ConvertTargetFor(path, type, img->GetFSFormat(), &outer);
    if (facts == nullptr)
        return refuse("Its extension names no container this program writes.");
    std::vector<std::string> dropped;
    std::string why;
    if (!ConvertImageFile(fFileURL, path, *facts, outer, force, &dropped, &why)) {
        // The conversion marks a loss that can be forced by this phrase in its reason, so the
        // wording is part of the contract between the two. With "notes would go; forcing drops
        // them" the phrase is at 14: the message becomes "Notes would go." and the text from 24 on
        // gives "Saving anyway drops them."
        const size_t forcing = why.find("; forcing ");
        if (forcing == std::string::npos)
            return refuse(why + ".");
        // The caller asks whether to go on without it; no alert here.
        KVNError e(KVNAlertErrorDomain, kKVNAlertSaveAsDropsDataError,
                   "Saving as \"" + BaseName(path) + "\" would lose data.",
                   (char) toupper((unsigned char) why[0]) + why.substr(1, forcing - 1) + ".");
        e.setRecoverySuggestion("Saving anyway " + why.substr(forcing + 10) + ".");
        Store(error, std::move(e));
        return false;
    }

    // The document takes the new file only once it opens; until then it keeps the old one.
    KVNDocument fresh;
    std::optional<KVNError> openError;
    // A copy of an image the user could only read may well be writable; it opens for reading only
    // when it is not.
    bool opened = fresh.readFromURL(path, type, &openError);
    // Only a lack of write permission leads to a second try for reading; any other failure means
    // that the copy itself is unusable. The domain is compared too, since a code has meaning only
    // within its domain.
    if (!opened && openError && openError->code() == kKVNFileWriteNoPermissionError &&
        openError->domain() == KVNCocoaErrorDomain) {
        fresh.fDiskImgObject = std::make_unique<PlatterWrapper>();
        opened = fresh.openForReading(path, &openError);
    }
    if (!opened)
        return refuse("The copy was written but could not be opened: " +
                      (openError ? openError->localizedDescription() : std::string("unknown error")));
    // Releases the old volume and image in the right order before the members are replaced. The
    // old file was flushed above, so no change made in the window is lost.
    close();
    fDiskImgObject = std::move(fresh.fDiskImgObject);
    fReadOnlyImg = std::move(fresh.fReadOnlyImg);
    fReadOnlyFS = std::move(fresh.fReadOnlyFS);
    fReadOnlyFormat = fresh.fReadOnlyFormat;
    fArrayOfRootObjects = std::move(fresh.fArrayOfRootObjects);
    fAllFileEntries = std::move(fresh.fAllFileEntries);
    fFreeSpace = fresh.fFreeSpace;
    fIsReadOnly = fresh.fIsReadOnly;
    fIsEdited = false;
    fFileURL = fresh.fFileURL;
    fLastError.reset();
    // The lookup is not taken over from the fresh document; it is built again from the new volume
    // when next needed.
    InvalidateLookup();
    // The fresh document must not close the image it handed over.
    fresh.fDiskImgObject = std::make_unique<PlatterWrapper>();
    return true;
}

// Can be called repeatedly, as the destructor does after an explicit close: clearing empty lists
// and resetting null pointers does nothing. The tree and lookup go first, because they describe
// entries of the volume about to be destroyed.
void KVNDocument::close()
{
    fArrayOfRootObjects.clear();
    fAllFileEntries.clear();
    InvalidateLookup();
    // The volume goes before its image; deleting the image writes it back and closes it.
    fReadOnlyFS.reset();
    fReadOnlyImg.reset();
    fDiskImgObject.reset();
}

// Walks the tree with its own stack instead of recursion, so deep folders do not use up the call
// stack.
std::vector<std::string> KVNDocument::catalog() const
{
    std::vector<std::string> lines;
    struct Frame {
        const KVNTreeObject* node;
        int depth;
    };
    std::vector<Frame> stack;
    // Pushed last to first, because the stack returns the newest item first; the children below
    // are pushed the same way. With roots A (holding B) and C, C and A are pushed, A is popped and
    // pushes B, and the lines come out as "A", "  B", "C".
    for (auto it = fArrayOfRootObjects.rbegin(); it != fArrayOfRootObjects.rend(); ++it)
        stack.push_back({ it->get(), 0 });
    while (!stack.empty()) {
        Frame f = stack.back();
        stack.pop_back();
        lines.push_back(std::string((size_t) f.depth * 2, ' ') + f.node->fileName());
        // Counts down from the size and uses i - 1, because an unsigned index could never fall
        // below zero to end the loop.
        for (size_t i = f.node->countOfChildren(); i > 0; i--)
            stack.push_back({ f.node->childAt(i - 1), f.depth + 1 });
    }
    return lines;
}
