/*
 * KVNDocument.h: one open disk image as a document. It owns the image and its mounted volume
 * (through a PlatterWrapper), keeps the folder tree of the volume, and offers the path-based file
 * manager interface through which everything else touches the image: questions about paths,
 * reading forks, creating files and folders, deleting, renaming, changing types, folder totals, free
 * space, the volume's name, file-name checks and new formatted images. It also opens, rebuilds,
 * flushes, saves and closes, and lists the catalog.
 *
 * Paths name an entry from the volume root with "/" between components and no leading "/", as the
 * tree builds them (DOCS/CHAP1), each component a stored name written by the path rule
 * (StoredNames.h); a lookup is case-insensitive, compares the whole path and also takes the other
 * forms the rule reads the same ("50%" for "50%25").
 *
 * Not thread-safe: one thread uses a document at a time (the main thread, or the operation queue's
 * thread while an operation runs). Calls the catalog bridge (Ostrel, KVNReader, KVNWriter), the
 * disk-image library, the tree and the type conversion. Called by the file operations, the command
 * line, the GUI and the tests.
 */
#ifndef KORVANE_MODEL_KVNDOCUMENT_H
#define KORVANE_MODEL_KVNDOCUMENT_H

#include "FileAttributes.h"
#include "KVNError.h"
#include "KVNTree.h"
#include "Ostrel.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

class KVNDocument {
public:
    enum SaveOperation { kSaveOperation = 0, kSaveAsOperation = 1, kSaveToOperation = 2, kAutosaveOperation = 3 };

    /*
     * An alert: an error with its title and message (alertTitle, alertMessage). The GUI shows a
     * window; the default writes "title: message" to stderr.
     */
    using AlertHandler = std::function<void(const KVNError& alert)>;
    /* Ends the application after an unrecoverable error; the default calls exit(status). */
    using TerminateHandler = std::function<void(int status)>;

    static AlertHandler SetAlertHandler(AlertHandler handler);
    static TerminateHandler SetTerminateHandler(TerminateHandler handler);

    KVNDocument();
    ~KVNDocument();
    KVNDocument(const KVNDocument&) = delete;
    KVNDocument& operator=(const KVNDocument&) = delete;

    /* ---- Lifecycle ---- */

    /*
     * Opens the image file for reading and writing. Refuses a file that cannot be written (code 513)
     * and a file that holds no recognised volume (259). A damaged volume, or one the library can only read, opens read-only.
     */
    bool readFromURL(const std::string& path, const std::string& type, std::optional<KVNError>* error);

    /*
     * Opens the image file for reading only, for commands that never change it: works on files the
     * user cannot write. The document is read-only.
     */
    bool openForReading(const std::string& path, std::optional<KVNError>* error);

    /* The image's notes, one per line without blank lines (warnings keep their mark); none for no image. */
    static std::vector<std::string> noteLines(const DiskImgLib::DiskImg* img);
    /*
     * The reasons an image and its volume give for being read-only, in words for a person (either
     * may be null); unsupported is the reason said of a volume this program cannot write.
     */
    static std::vector<std::string> readOnlyReasons(const DiskImgLib::DiskImg* img, const DiskImgLib::DiskFS* fs,
                                                    const std::string& unsupported);

    /* Flushes (when a tree exists), reloads the records and builds the tree again. */
    void rebuildTree();
    /*
     * Builds the tree again from the volume as it stands, without writing the image (changes made
     * since the last load show); false, with the reason as the last error, when it cannot be read.
     */
    bool reloadTree();
    /* Writes the image to its file; false (after the alert) on failure. */
    bool flush();
    /*
     * kSaveOperation writes the image to its file. kSaveAsOperation writes a copy of the volume into
     * a new image at the path, the container named by type (a format name) or else by the path's
     * extension, through the image conversion (an existing file there is replaced), and the document
     * then refers to the new file. On failure an alert gives the reason and the document is unchanged;
     * a copy that would drop something (unreadable sectors, a 2IMG comment) raises no alert but
     * fails with kKVNAlertSaveAsDropsDataError, for the caller to ask and then force.
     */
    bool saveToURL(const std::string& path, const std::string& type, SaveOperation op, std::optional<KVNError>* error);
    /* Save As that writes what cannot be carried over as zeros or leaves it out; what went is in the reason. */
    bool saveAsDroppingWhatCannotBeKept(const std::string& path, const std::string& type,
                                        std::optional<KVNError>* error);
    /* Drops the tree and lets go of the image (closing it writes it back). */
    void close();

    /* One line per node of the tree in pre-order: two spaces per level, then the name. */
    std::vector<std::string> catalog() const;

    /* ---- Properties ---- */

    PlatterWrapper* diskImgObject() const { return fDiskImgObject.get(); }
    DiskImgLib::DiskImg* diskImg() const;
    DiskImgLib::DiskFS* diskFS() const;
    uint32_t diskFormat() const;
    const std::vector<std::shared_ptr<KVNTreeObject>>& arrayOfRootObjects() const { return fArrayOfRootObjects; }
    void setArrayOfRootObjects(std::vector<std::shared_ptr<KVNTreeObject>> roots) { fArrayOfRootObjects = std::move(roots); }
    /* Every entry of the last load as display records (the search list). */
    const std::vector<KVNTreeRecord>& allFileEntries() const { return fAllFileEntries; }
    uint64_t freeSpace() const { return fFreeSpace; }
    bool isReadOnly() const { return fIsReadOnly; }
    bool isEdited() const { return fIsEdited; }
    void setEdited(bool edited) { fIsEdited = edited; }
    const std::string& fileURL() const { return fFileURL; }
    /* The image file's name, as the windows show it. */
    std::string displayName() const;
    /* Why the last failing path operation failed, when it knows (for messages naming the reason). */
    const std::optional<KVNError>& lastError() const { return fLastError; }
    void clearLastError() { fLastError.reset(); }

    /* ---- Questions about the volume ---- */

    bool isHierarchical() const;
    bool hasResourceFork() const;
    /* The file-system format of the volume the path lies in (a volume inside the image has its own). */
    uint32_t diskFormatAtPath(const std::string& path);
    /* The same for an entry that would lie in the folder. */
    uint32_t diskFormatInFolder(const std::string& folder);
    /* Whether the volume the path lies in keeps resource forks. */
    bool hasResourceFork(const std::string& path);
    std::string volumeName() const;
    bool setVolumeName(const std::string& name, std::optional<KVNError>* error);
    bool validateFileName(const std::string& name) const;
    /* Whether the volume the folder lies in has folders (a volume inside the image has its own rules). */
    bool isHierarchical(const std::string& folder);
    /* The same check by the rules of the volume the folder lies in (a volume inside the image has its own). */
    bool validateFileName(const std::string& name, const std::string& inFolder);
    static std::string makeMacType(uint32_t code);
    void calculateFreeSpace();
    /*
     * The path the volume gives an entry created at this path (ProDOS, for instance, turns spaces
     * into dots and drops characters it cannot hold); the path unchanged where the volume says nothing.
     */
    std::string normalizedPath(const std::string& path);

    /* ---- Questions about a path ---- */

    bool fileExistsAtPath(const std::string& path);
    bool isDirectory(const std::string& path);
    bool hasResourceForkAtPath(const std::string& path);
    /* The length of one fork of the file at the path, without reading it; none when there is no such file. */
    std::optional<uint64_t> forkLengthAtPath(const std::string& path, bool isResourceFork);
    /* Whether the path is the folder a volume inside the image is shown as (never deleted or renamed). */
    bool isVolumeFolder(const std::string& path) { return VolumeFolderAt(path) != nullptr; }
    std::optional<FileAttributes> attributesOfItemAtPath(const std::string& path, std::optional<KVNError>* error);
    std::optional<FolderInformation> folderInformationAtPath(const std::string& path);
    std::shared_ptr<KVNTreeObject> treeObjectAtPath(const std::optional<std::string>& path);
    std::optional<std::vector<std::shared_ptr<KVNTreeObject>>> treeObjectsAtPath(const std::optional<std::string>& path);
    std::optional<std::vector<std::shared_ptr<KVNTreeObject>>> treeObjectsAtPath(const std::optional<std::string>& path,
                                                                                 bool inclusive);
    /*
     * The bytes of one fork. A damaged entry is read as far as its structure allows; when that
     * fails (or leaves nothing to read), the last error names the damage.
     */
    std::optional<std::vector<uint8_t>> contentsAtPath(const std::string& path, bool isResourceFork);
    /* Why the entry at the path is damaged, or empty when it is not (or there is no entry). */
    std::string damageAtPath(const std::string& path);

    /* ---- Changes ---- */

    bool setAttributes(const FileAttributes& attrs, const std::string& path, std::optional<KVNError>* error);
    bool removeFileAtPath(const std::string& path, std::optional<KVNError>* error);
    bool changePath(const std::string& oldPath, const std::string& newPath, std::optional<KVNError>* error);
    bool createDirectoryAtPath(const std::string& path, const FileAttributes* attrs);
    bool createFileAtPath(const std::string& path, const std::vector<uint8_t>& contents, const FileAttributes* attrs,
                          bool isExtendedFile);
    /*
     * The same with the resource fork (null for none) written as part of the file. An existing
     * entry is replaced only when the new file fits by the volume's own allocation rule: beside the
     * old one (written under a temporary name, then swapped in), or else in the old one's room.
     * A replace that fails leaves the old file as it was; a write that fails leaves nothing.
     */
    bool createFileAtPath(const std::string& path, const std::vector<uint8_t>& contents, const FileAttributes* attrs,
                          bool isExtendedFile, const std::vector<uint8_t>* rsrc);
    /*
     * The bytes a new file with these forks takes at the path by the volume's own allocation rule
     * (sparse where the writer leaves holes); UINT64_MAX when no volume of this kind holds it;
     * nothing when the volume cannot tell.
     */
    std::optional<uint64_t> spaceNeededAtPath(const std::string& path, const std::vector<uint8_t>& contents,
                                              const FileAttributes* attrs, const std::vector<uint8_t>* rsrc);
    bool writeResourceFork(const std::vector<uint8_t>& data, const std::string& path);

    /* A new image at the host path, formatted; the volume name is the file name without extension. */
    static bool createPlatterAtPath(const std::string& path, const NewImageAttributes& attrs, uint32_t blockCount,
                                    std::optional<KVNError>* error);

private:
    bool FinishOpening(std::optional<KVNError>* error);
    bool SaveAs(const std::string& path, const std::string& type, bool force, std::optional<KVNError>* error);
    bool LoadTree(DiskImgLib::DIError* pLoadErr);
    DiskImgLib::A2File* Lookup(const std::string& path);
    void BuildLookup();
    void InvalidateLookup() { fLookupValid = false; fLookup.clear(); }
    void NoteCreated(DiskImgLib::A2File* pFile);
    bool WriteFileAndFork(DiskImgLib::DiskFS* fs, const DiskImgLib::DiskFS::CreateParms& parms,
                          const std::vector<uint8_t>& contents, const uint8_t* rsrc, size_t rsrcLen,
                          DiskImgLib::A2File** ppNewFile);
    bool WriteNewFile(DiskImgLib::DiskFS* fs, const DiskImgLib::DiskFS::CreateParms& parms,
                      const std::vector<uint8_t>& contents, const uint8_t* rsrc, size_t rsrcLen,
                      const std::string& path);
    /* The volume inside the image shown as the folder at the path, or null. */
    DiskImgLib::DiskFS* VolumeFolderAt(const std::string& path);
    /* The volume a path lies in, and the path inside that volume ("/" between components). */
    DiskImgLib::DiskFS* VolumeForPath(const std::string& path, std::string* pInner);
    /* The folder the volume is shown as, in the document's form ("" for the image's own volume). */
    std::string FolderOfVolume(const DiskImgLib::DiskFS* pDiskFS);
    std::string NormalizedInVolume(DiskImgLib::DiskFS* fs, const std::string& path);
    void SetLastError(DiskImgLib::DIError code) { fLastError = KVNError::errorWithCode(code); }

    std::unique_ptr<PlatterWrapper> fDiskImgObject;
    // A document opened for reading only owns its image here instead of in the wrapper.
    std::unique_ptr<DiskImgLib::DiskImg> fReadOnlyImg;
    std::unique_ptr<DiskImgLib::DiskFS> fReadOnlyFS;
    uint32_t fReadOnlyFormat = 0;

    std::vector<std::shared_ptr<KVNTreeObject>> fArrayOfRootObjects;
    std::vector<KVNTreeRecord> fAllFileEntries;
    uint64_t fFreeSpace = 0;
    bool fIsReadOnly = false;
    bool fIsEdited = false;
    std::string fFileURL;
    std::optional<KVNError> fLastError;

    // Case-folded volume paths to entries, so that a lookup does not walk the whole file list.
    // Rebuilt after any change the document cannot follow entry by entry.
    std::unordered_map<std::string, DiskImgLib::A2File*> fLookup;
    bool fLookupValid = false;
    bool fLookupHasDuplicates = false;
    // The volumes inside the image's own one, each with the folder it is shown as (built with fLookup).
    std::vector<SubVolumeFolder> fSubVolumes;
};

#endif  // KORVANE_MODEL_KVNDOCUMENT_H
