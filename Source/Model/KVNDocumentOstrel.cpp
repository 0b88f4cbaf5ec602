/*
 * KVNDocumentOstrel.cpp: the document's file-manager interface: path questions, forks, changes,
 * the volume's name and free space, name checks and new images.
 */
#include "KVNDocument.h"

#include "ImageConvert.h"
#include "KVNWriter.h"
#include "MacRoman.h"
#include "ModelLog.h"
#include "StoredNames.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <unistd.h>

using namespace DiskImgLib;

namespace {

// Storage types handed to the library when an entry is created: seedling for a file with a data
// fork alone, extended for one with both forks, and the directory type for folders.
constexpr int kStorageSeedling = 1;
constexpr int kStorageExtended = 5;
constexpr int kStorageDirectory = 0x0D;
// Given to new folders on a ProDOS volume; folders on other formats are created with type 0.
constexpr uint32_t kProDOSDirType = 0x0F;
// Access for files created without attributes, for new ProDOS folders, and for the folder that
// stands for a volume inside the image.
constexpr uint32_t kDefaultAccess = 0xE3;

/* A volume that stores names as they are given, in Mac OS Roman (the others make names valid). */
bool KeepsMacRomanNames(const DiskFS* fs)
{
    return fs != nullptr && fs->GetDiskImg() != nullptr && fs->GetDiskImg()->GetFSFormat() == DiskImg::kFormatMacHFS;
}

/*
 * A new name or path as the volume's Mac OS Roman bytes. On a volume that keeps names as given, a
 * character Mac OS Roman has no form for would be stored as "?", a different name: that is refused,
 * with *pError (when given) naming the name, and logged with what was being done when `what` is given.
 */
bool NewNameBytes(const DiskFS* fs, const std::string& utf8, std::string* pBytes,
                  std::optional<KVNError>* pError = nullptr, const char* what = nullptr)
{
    bool exact = true;
    *pBytes = UTF8ToMacRoman(utf8, &exact);
    if (exact || !KeepsMacRomanNames(fs))
        return true;
    const std::string why = "'" + utf8 + "' has characters that Mac OS Roman cannot hold";
    if (pError != nullptr)
        *pError = KVNError(DiskImgLibErrorDomain, (int64_t) kDIErrInvalidFileName, "Ostrel Error:" + why, why);
    if (what != nullptr)
        KVNLog("%s %s", what, why.c_str());
    return false;
}

/*
 * A document path inside one volume in that volume's own form (stored names joined by its
 * separator) and the separator to create it with. A path the volume cannot hold (folders on a volume
 * without them) goes as it is, "/"-separated, for the volume to take its last component.
 */
std::string VolumePath(const std::string& path, const DiskFS* fs, char* pFssep = nullptr)
{
    const std::string bytes = UTF8ToMacRoman(path);
    std::string volumePath;
    char fssep = '\0';
    if (fs != nullptr && VolumePathFromTreePath(bytes, fs, &volumePath, &fssep)) {
        if (pFssep != nullptr)
            *pFssep = fssep;
        return volumePath;
    }
    if (pFssep != nullptr)
        *pFssep = '/';
    return bytes;
}

/* The key a path is found under: the tree path (UTF-8), case-folded. */
std::string LookupKey(const std::string& treePath)
{
    return FoldCase(treePath);
}

/* The key of an entry, under the folder its volume is shown as ("" for the image's own volume). */
std::string EntryKey(const std::string& folder, const A2File* pFile)
{
    const std::string path = MacRomanToUTF8(TreePathOfEntry(pFile));
    return LookupKey(folder.empty() ? path : folder + "/" + path);
}

// Serves document paths and host paths alike. Trailing slashes are dropped first, so DOCS/CHAP1/
// gives CHAP1, and a path made of slashes alone gives an empty string.
std::string LastComponent(const std::string& path)
{
    std::string p = path;
    while (!p.empty() && p.back() == '/')
        p.pop_back();
    const size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

bool IsHierarchicalFormat(DiskImg::FSFormat fmt)
{
    return DiskImgLib::FSKeepsFolders(fmt);
}

bool KeepsForks(uint32_t fmt)
{
    return DiskImgLib::FSKeepsForks((DiskImg::FSFormat) fmt);
}

/* Leads a record's path with the folder its volume is shown as (document form; empty for none). */
void PrefixRecordPath(DataRecord* pRec, const std::string& folder)
{
    if (folder.empty() || pRec == nullptr || pRec->pathName == nullptr)
        return;
    const std::string path = UTF8ToMacRoman(folder) + "/" + pRec->pathName;
    char* copy = strdup(path.c_str());
    if (copy == nullptr)
        return;
    free(pRec->pathName);
    pRec->pathName = copy;
}

// Callers may pass a null error when they do not want the reason; SetLastError keeps it for them
// separately.
void Store(std::optional<KVNError>* error, DIError code)
{
    if (error != nullptr)
        *error = KVNError::errorWithCode(code);
}

}  // namespace

/* ---------------------------------------------------------------------------------------------- */
/* Lookup */

void KVNDocument::BuildLookup()
{
    fLookup.clear();
    fSubVolumes.clear();
    DiskFS* fs = diskFS();
    if (fs != nullptr) {
        fLookup.reserve((size_t) fs->GetFileCount() * 2 + 16);
        // The library answers with the first entry in file order that matches; emplace keeps the first.
        fLookupHasDuplicates = false;
        for (A2File* pFile = fs->GetNextFile(nullptr); pFile != nullptr; pFile = fs->GetNextFile(pFile)) {
            if (!fLookup.emplace(EntryKey(std::string(), pFile), pFile).second)
                fLookupHasDuplicates = true;
        }
        // Entries of the volumes inside the image are found under their volume's folder.
        fSubVolumes = ListSubVolumeFolders(fs);
        for (const SubVolumeFolder& folder : fSubVolumes) {
            DiskFS* pSubFS = folder.diskFS;
            const std::string folderPath = MacRomanToUTF8(folder.prefix);
            for (A2File* pFile = pSubFS->GetNextFile(nullptr); pFile != nullptr; pFile = pSubFS->GetNextFile(pFile)) {
                if (pFile->IsVolumeDirectory())
                    continue;
                if (!fLookup.emplace(EntryKey(folderPath, pFile), pFile).second)
                    fLookupHasDuplicates = true;
            }
        }
    }
    fLookupValid = true;
}

DiskFS* KVNDocument::VolumeFolderAt(const std::string& path)
{
    if (diskFS() == nullptr)
        return nullptr;
    if (!fLookupValid)
        BuildLookup();
    // A folder the tree made up carries a leading "/" in its path.
    const size_t start = path.find_first_not_of('/');
    std::string p = start == std::string::npos ? std::string() : path.substr(start);
    while (!p.empty() && p.back() == '/')
        p.pop_back();
    const std::string key = LookupKey(p);
    for (const SubVolumeFolder& folder : fSubVolumes) {
        if (LookupKey(MacRomanToUTF8(folder.prefix)) == key)
            return folder.diskFS;
    }
    return nullptr;
}

DiskFS* KVNDocument::VolumeForPath(const std::string& path, std::string* pInner)
{
    *pInner = path;
    DiskFS* fs = diskFS();
    if (fs == nullptr)
        return nullptr;
    if (!fLookupValid)
        BuildLookup();
    // The deepest volume folder the path lies in.
    const std::string key = LookupKey(path);
    size_t best = 0;
    for (const SubVolumeFolder& folder : fSubVolumes) {
        const std::string folderKey = LookupKey(MacRomanToUTF8(folder.prefix));
        if (folderKey.size() > best && key.size() > folderKey.size() &&
            key.compare(0, folderKey.size(), folderKey) == 0 && key[folderKey.size()] == '/') {
            best = folderKey.size();
            fs = folder.diskFS;
        }
    }
    if (best > 0) {
        // The folder's length in document form: count its components.
        size_t comps = (size_t) std::count(key.begin(), key.begin() + (long) best, '/') + 1;
        size_t pos = 0;
        while (comps-- > 0 && pos != std::string::npos) {
            pos = path.find('/', pos);
            if (pos != std::string::npos)
                pos++;
        }
        *pInner = pos == std::string::npos ? std::string() : path.substr(pos);
    }
    return fs;
}

std::string KVNDocument::FolderOfVolume(const DiskFS* pDiskFS)
{
    if (!fLookupValid)
        BuildLookup();
    for (const SubVolumeFolder& folder : fSubVolumes) {
        if (folder.diskFS == pDiskFS)
            return MacRomanToUTF8(folder.prefix);
    }
    return std::string();
}

A2File* KVNDocument::Lookup(const std::string& path)
{
    if (diskFS() == nullptr)
        return nullptr;
    if (!fLookupValid)
        BuildLookup();
    auto it = fLookup.find(LookupKey(path));
    if (it == fLookup.end()) {
        // A component may be written in another form the path rule reads the same ("50%" for "50%25").
        const std::string canonical =
            MacRomanToUTF8(CanonicalTreePath(UTF8ToMacRoman(path), diskFormatAtPath(path)));
        if (canonical != path)
            it = fLookup.find(LookupKey(canonical));
    }
    return it == fLookup.end() ? nullptr : it->second;
}

void KVNDocument::NoteCreated(A2File* pFile)
{
    if (!fLookupValid || pFile == nullptr)
        return;
    if (pFile->GetDiskFS() != diskFS()) {
        InvalidateLookup();  // keys of a volume inside the image carry its folder
        return;
    }
    // Creating an entry may also have created folders above it; then start afresh.
    A2File* pParent = pFile->GetParent();
    if (pParent != nullptr && !pParent->IsVolumeDirectory() &&
        fLookup.find(EntryKey(std::string(), pParent)) == fLookup.end()) {
        InvalidateLookup();
        return;
    }
    if (!fLookup.emplace(EntryKey(std::string(), pFile), pFile).second)
        InvalidateLookup();
}

/* ---------------------------------------------------------------------------------------------- */
/* Questions about the volume */

bool KVNDocument::isHierarchical() const
{
    DiskImg* img = diskImg();
    return img != nullptr && IsHierarchicalFormat(img->GetFSFormat());
}

// A path that names an inner volume's folder gets the format of the volume around it, because
// VolumeForPath wants something below the folder. Use diskFormatInFolder to ask about the
// contents.
uint32_t KVNDocument::diskFormatAtPath(const std::string& path)
{
    std::string inner;
    DiskFS* fs = VolumeForPath(path, &inner);
    if (fs == nullptr || fs == diskFS())
        return diskFormat();
    const DiskImg* img = fs->GetDiskImg();
    return img != nullptr ? (uint32_t) img->GetFSFormat() : diskFormat();
}

bool KVNDocument::hasResourceFork(const std::string& path)
{
    return KeepsForks(diskFormatAtPath(path));
}

// Adds a made-up component so that the path lies inside the folder: DISK becomes DISK/x, and the
// empty root folder becomes x. The entry need not exist, since only the leading components are
// compared.
uint32_t KVNDocument::diskFormatInFolder(const std::string& folder)
{
    // The volume of an entry that would lie in the folder.
    return diskFormatAtPath(folder.empty() || folder.back() == '/' ? folder + "x" : folder + "/x");
}

bool KVNDocument::isHierarchical(const std::string& folder)
{
    return IsHierarchicalFormat((DiskImg::FSFormat) diskFormatInFolder(folder));
}

bool KVNDocument::hasResourceFork() const
{
    return KeepsForks(diskFormat());
}

std::string KVNDocument::volumeName() const
{
    DiskFS* fs = diskFS();
    if (fs == nullptr || fs->GetVolumeName() == nullptr)
        return std::string();
    return MacRomanToUTF8(fs->GetVolumeName());
}

bool KVNDocument::setVolumeName(const std::string& name, std::optional<KVNError>* error)
{
    if (error != nullptr)
        error->reset();
    DiskFS* fs = diskFS();
    std::string bytes;
    if (!NewNameBytes(fs, name, &bytes, &fLastError)) {
        if (error != nullptr)
            *error = fLastError;
        return false;
    }
    DIError dierr = fs != nullptr ? fs->RenameVolume(bytes.c_str()) : kDIErrInternal;
    InvalidateLookup();
    if (dierr != kDIErrNone) {
        SetLastError(dierr);
        Store(error, dierr);
        return false;
    }
    return true;
}

namespace {

/* Whether the volume can hold the name (a path component, so "%2F" stands for "/"). */
bool ValidNameFor(DiskImg::FSFormat format, const std::string& name)
{
    return DiskImgLib::FSTakesFileName(format, NameFromPathComponent(UTF8ToMacRoman(name), format).c_str());
}

}  // namespace

bool KVNDocument::validateFileName(const std::string& name) const
{
    DiskImg* img = diskImg();
    return img != nullptr && ValidNameFor(img->GetFSFormat(), name);
}

bool KVNDocument::validateFileName(const std::string& name, const std::string& inFolder)
{
    return ValidNameFor((DiskImg::FSFormat) diskFormatInFolder(inFolder), name);
}

std::string KVNDocument::makeMacType(uint32_t code)
{
    std::string bytes;
    // Takes the four bytes from the highest down, so 0x54455854 gives TEXT.
    for (int shift = 24; shift >= 0; shift -= 8) {
        const uint8_t b = (uint8_t) (code >> shift);
        // The first zero byte ends the text: 0x41420043 gives AB, and the last byte is not looked
        // at.
        if (b == 0)
            break;
        // Control bytes show as a question mark. The table for high bytes begins at 0x80, hence
        // the subtraction, which gives an index from 0 to 127.
        if (b < 0x20)
            bytes += '?';
        else if (b >= 0x80)
            bytes += DiskImg::kMacHighASCII[b - 0x80];
        else
            bytes += (char) b;
    }
    return bytes;
}

// Adds up kilobytes, not bytes. The sum is stored, and freeSpace() returns it as it stands until
// this is called again, so call it after changes to the volume.
void KVNDocument::calculateFreeSpace()
{
    uint64_t total = 0;
    DiskFS* fs = diskFS();
    if (fs != nullptr) {
        uint32_t freeKB = 0;
        (void) GetFreeSpace(fs, &freeKB);
        total = freeKB;
        // Files may also go into the volumes inside the image.
        if (!fLookupValid && fs->GetNextSubVolume(nullptr) != nullptr)
            BuildLookup();
        for (const SubVolumeFolder& folder : fSubVolumes) {
            uint32_t subKB = 0;
            // An inner volume whose free space cannot be read adds nothing and does not spoil the
            // total.
            if (GetFreeSpace(folder.diskFS, &subKB) == kDIErrNone)
                total += subKB;
        }
    }
    fFreeSpace = total;
}

std::string KVNDocument::normalizedPath(const std::string& path)
{
    std::string inner;
    DiskFS* fs = VolumeForPath(path, &inner);
    if (fs == nullptr)
        return path;
    // On a ProDOS volume shown as DISK/VOL, DISK/VOL/My File is normalised as My File alone and
    // comes back as DISK/VOL/My.File. The folder part is not put through the inner volume's rules.
    if (fs != diskFS()) {
        // A path inside a volume of the image: that volume's rules, under its folder.
        return FolderOfVolume(fs) + "/" + NormalizedInVolume(fs, inner);
    }
    return NormalizedInVolume(fs, path);
}

/* The volume's own form of a path inside it, or the path as it was when the volume refuses it. */
std::string KVNDocument::NormalizedInVolume(DiskFS* fs, const std::string& path)
{
    std::string unused;
    if (!NewNameBytes(fs, path, &unused))
        return path;
    char fssep = '\0';
    const std::string bytes = VolumePath(path, fs, &fssep);
    std::vector<char> buf(bytes.size() * 2 + 64);
    int len = (int) buf.size();
    DIError dierr = fs->NormalizePath(bytes.c_str(), fssep, buf.data(), &len);
    if (dierr == kDIErrWritePastEOF && len > 0) {
        buf.resize((size_t) len);
        dierr = fs->NormalizePath(bytes.c_str(), fssep, buf.data(), &len);
    }
    if (dierr != kDIErrNone)
        return path;
    // The volume joins stored names with its own separator; the document's paths are tree paths.
    const std::string normalized(buf.data());
    const uint32_t fsFormat = VolumeFormat(fs);
    const char volumeSep = VolumeSeparator(fs);
    std::string treePath;
    size_t start = 0;
    while (true) {
        const size_t end = volumeSep == '\0' ? std::string::npos : normalized.find(volumeSep, start);
        treePath += PathComponentFromName(normalized.substr(start, end == std::string::npos ? end : end - start),
                                          fsFormat);
        if (end == std::string::npos)
            break;
        treePath += '/';
        start = end + 1;
    }
    return MacRomanToUTF8(treePath);
}

/* ---------------------------------------------------------------------------------------------- */
/* Questions about a path */

bool KVNDocument::fileExistsAtPath(const std::string& path)
{
    return Lookup(path) != nullptr || VolumeFolderAt(path) != nullptr;
}

bool KVNDocument::isDirectory(const std::string& path)
{
    A2File* pFile = Lookup(path);
    return pFile != nullptr ? pFile->IsDirectory() : VolumeFolderAt(path) != nullptr;
}

bool KVNDocument::hasResourceForkAtPath(const std::string& path)
{
    A2File* pFile = Lookup(path);
    if (pFile == nullptr && VolumeFolderAt(path) != nullptr)
        return false;
    if (pFile == nullptr)
        return FileHasResourceFork(diskFS(), VolumePath(path, diskFS()).c_str());  // reports the missing file
    return pFile->GetRsrcLength() > 0;
}

std::optional<uint64_t> KVNDocument::forkLengthAtPath(const std::string& path, bool isResourceFork)
{
    A2File* pFile = Lookup(path);
    if (pFile == nullptr)
        return std::nullopt;
    const di_off_t length = isResourceFork ? pFile->GetRsrcLength() : pFile->GetDataLength();
    return length > 0 ? (uint64_t) length : 0;
}

std::optional<FileAttributes> KVNDocument::attributesOfItemAtPath(const std::string& path,
                                                                  std::optional<KVNError>* error)
{
    A2File* pFile = Lookup(path);
    if (pFile == nullptr && VolumeFolderAt(path) != nullptr) {
        // The folder a volume inside the image is shown as: a folder without dates of its own.
        FileAttributes attrs;
        attrs.fileTypes = 0;
        attrs.auxTypes = 0;
        attrs.fileCreationDate = 0;
        attrs.fileModificationDate = 0;
        // The zeros and this access value are made up for display: the folder has no entry on disk
        // to read them from.
        attrs.filePermissions = kDefaultAccess;
        attrs.fileSize = 0;
        attrs.fileAllocatedSize = 0;
        return attrs;
    }
    if (pFile == nullptr) {
        SetLastError(kDIErrFileNotFound);
        Store(error, kDIErrFileNotFound);
        return std::nullopt;
    }
    FileAttributes attrs;
    attrs.fileTypes = pFile->GetFileType();
    attrs.auxTypes = pFile->GetAuxType();
    attrs.fileCreationDate = (int64_t) pFile->GetCreateWhen();
    attrs.fileModificationDate = (int64_t) pFile->GetModWhen();
    attrs.filePermissions = pFile->GetAccess();
    const di_off_t rsrc = pFile->GetRsrcLength();
    // Both forks together. A resource length below zero counts as no bytes, so it cannot shrink
    // the total.
    attrs.fileSize = (uint64_t) pFile->GetDataLength() + (uint64_t) (rsrc > 0 ? rsrc : 0);
    const di_off_t sparseRsrc = rsrc > 0 ? pFile->GetRsrcSparseLength() : 0;
    // Sums the sparse lengths, each held at zero or more, and caps the sum at fileSize. A file of
    // 1000 bytes with a sparse length of 512 reports 512; with 1024 it reports 1000.
    attrs.fileAllocatedSize = std::min<uint64_t>(
        *attrs.fileSize, (uint64_t) std::max<di_off_t>(0, pFile->GetDataSparseLength()) +
                             (uint64_t) std::max<di_off_t>(0, sparseRsrc));
    return attrs;
}

std::optional<FolderInformation> KVNDocument::folderInformationAtPath(const std::string& path)
{
    A2File* pFile = Lookup(path);
    if (pFile == nullptr) {
        DiskFS* pVolume = VolumeFolderAt(path);
        if (pVolume == nullptr)
            return std::nullopt;
        // Everything the volume's folder holds, the volumes inside it included.
        uint32_t count = 0;
        DIError dierr = kDIErrNone;
        DataRecord* recs = LoadDiskFSContents(pVolume, "", &count, &dierr);
        uint64_t total = 0;
        // Only leaves add their length, but numberItems counts folders as well, so the two figures
        // do not cover the same entries.
        for (uint32_t i = 0; i < count; i++)
            total += recs[i].isLeaf ? recs[i].totalLength : 0;
        FreeDataRecords(recs, count);
        FolderInformation info;
        info.fileCreationDate = 0;
        info.fileModificationDate = 0;
        info.numberItems = count;
        info.fileSize = total;
        return info;
    }
    if (!pFile->IsDirectory())
        return std::nullopt;
    DataRecord rec = {};
    uint32_t count = 0;
    // Asks the entry's own volume, not diskFS(), because the folder may lie in a volume inside the
    // image.
    GetDirectoryInformation(pFile->GetDiskFS(), pFile, &rec, &count);
    FolderInformation info;
    info.fileCreationDate = rec.createWhen;
    info.fileModificationDate = rec.modWhen;
    info.numberItems = count;
    info.fileSize = rec.totalLength;
    return info;
}

std::shared_ptr<KVNTreeObject> KVNDocument::treeObjectAtPath(const std::optional<std::string>& path)
{
    if (!path)
        return nullptr;
    A2File* pFile = Lookup(*path);
    if (pFile == nullptr) {
        DiskFS* pVolume = VolumeFolderAt(*path);
        if (pVolume == nullptr)
            return nullptr;
        const std::string name = UTF8ToMacRoman(FolderOfVolume(pVolume));
        DataRecord rec = {};
        rec.pathName = const_cast<char*>(name.c_str());
        rec.isLeaf = false;
        rec.fsFormat = diskFormatAtPath(*path + "/x");
        return KVNTreeObject::treeObjectWithRecord(&rec);
    }
    DataRecord* rec = GetDataRecord(pFile->GetDiskFS(), pFile);
    if (rec == nullptr)
        return nullptr;
    PrefixRecordPath(rec, FolderOfVolume(pFile->GetDiskFS()));
    std::shared_ptr<KVNTreeObject> node = KVNTreeObject::treeObjectWithRecord(rec);
    FreeDataRecords(rec, 1);
    return node;
}

std::optional<std::vector<std::shared_ptr<KVNTreeObject>>>
KVNDocument::treeObjectsAtPath(const std::optional<std::string>& path)
{
    // Only a missing path is refused here. An empty string is looked up like any other path.
    if (!path) {
        fprintf(stdout, "The path of the parent folder cannot be nil\n");
        fflush(stdout);
        return std::nullopt;
    }
    A2File* pDir = Lookup(*path);
    uint32_t count = 0;
    DataRecord* recs = nullptr;
    std::string folder;
    if (pDir == nullptr) {
        // A volume's folder holds all of that volume (and the volumes inside it).
        DiskFS* pVolume = VolumeFolderAt(*path);
        if (pVolume == nullptr)
            return std::nullopt;
        DIError dierr = kDIErrNone;
        recs = LoadDiskFSContents(pVolume, "", &count, &dierr);
        folder = FolderOfVolume(pVolume);
    } else {
        // A path to a file gives no value, while an empty folder gives an empty list, so callers
        // can tell them apart.
        if (!pDir->IsDirectory())
            return std::nullopt;
        recs = ReadDirectoryDataRecords(pDir->GetDiskFS(), pDir, &count);
        folder = FolderOfVolume(pDir->GetDiskFS());
    }
    std::vector<std::shared_ptr<KVNTreeObject>> nodes;
    nodes.reserve(count);
    for (uint32_t i = 0; i < count; i++) {
        PrefixRecordPath(&recs[i], folder);
        nodes.push_back(KVNTreeObject::treeObjectWithRecord(&recs[i]));
    }
    // Freed only after the loop, since each node is built from its record.
    FreeDataRecords(recs, count);
    return nodes;
}

std::optional<std::vector<std::shared_ptr<KVNTreeObject>>>
KVNDocument::treeObjectsAtPath(const std::optional<std::string>& path, bool inclusive)
{
    auto nodes = treeObjectsAtPath(path);
    if (nodes && inclusive) {
        std::shared_ptr<KVNTreeObject> self = treeObjectAtPath(path);
        // If the folder's own node cannot be made, its contents are still returned without it.
        if (self)
            nodes->insert(nodes->begin(), std::move(self));
    }
    return nodes;
}

std::optional<std::vector<uint8_t>> KVNDocument::contentsAtPath(const std::string& path, bool isResourceFork)
{
    A2File* pFile = Lookup(path);
    if (pFile == nullptr) {
        SetLastError(kDIErrFileNotFound);
        return std::nullopt;
    }
    const bool damaged = pFile->GetQuality() == A2File::kFileDamaged;
    // A damaged entry's failure says what is wrong with it, not only what the read ran into.
    auto fail = [&](DIError dierr) -> std::optional<std::vector<uint8_t>> {
        if (damaged)
            fLastError = KVNError::errorWithCode(kDIErrDamagedFile, "damaged: " + damageAtPath(path));
        else
            SetLastError(dierr);
        return std::nullopt;
    };
    const di_off_t length = isResourceFork ? pFile->GetRsrcLength() : pFile->GetDataLength();
    if (length <= 0)
        return damaged && !pFile->IsDirectory() ? fail(kDIErrDamagedFile) : std::vector<uint8_t>();

    A2FileDescr* pFD = nullptr;
    DIError dierr = pFile->Open(&pFD, true, isResourceFork);
    if (dierr != kDIErrNone)
        return fail(dierr);
    std::vector<uint8_t> bytes((size_t) length);
    dierr = pFD->Read(bytes.data(), bytes.size());
    if (dierr != kDIErrNone) {
        pFD->Close();
        return fail(dierr);
    }
    dierr = pFD->Close();
    if (dierr != kDIErrNone) {
        SetLastError(dierr);
        return std::nullopt;
    }
    return bytes;
}

std::string KVNDocument::damageAtPath(const std::string& path)
{
    A2File* pFile = Lookup(path);
    if (pFile == nullptr || pFile->GetQuality() != A2File::kFileDamaged)
        return std::string();
    const std::string& reason = pFile->GetDamageReason();
    return reason.empty() ? "its structure is broken" : MacRomanToUTF8(reason.c_str());
}

/* ---------------------------------------------------------------------------------------------- */
/* Changes */

bool KVNDocument::setAttributes(const FileAttributes& attrs, const std::string& path, std::optional<KVNError>* error)
{
    A2File* pFile = Lookup(path);
    DIError dierr = kDIErrFileNotFound;
    // Type, auxiliary type and access are written together, and a field left unset goes in as 0.
    // To change one of them, start from the values of attributesOfItemAtPath. The dates in attrs
    // are not used here.
    if (pFile != nullptr)
        dierr = pFile->GetDiskFS()->SetFileInfo(pFile, attrs.fileTypes.value_or(0), attrs.auxTypes.value_or(0),
                                                attrs.filePermissions.value_or(0));
    if (dierr != kDIErrNone) {
        SetLastError(dierr);
        Store(error, dierr);
        return false;
    }
    return true;
}

bool KVNDocument::removeFileAtPath(const std::string& path, std::optional<KVNError>* error)
{
    A2File* pFile = Lookup(path);
    DIError dierr = pFile == nullptr && VolumeFolderAt(path) != nullptr ? kDIErrNotSupported : kDIErrFileNotFound;
    if (pFile != nullptr && pFile->GetDiskFS() != diskFS()) {
        dierr = pFile->GetDiskFS()->DeleteFile(pFile);
        InvalidateLookup();
    } else if (pFile != nullptr) {
        const std::string key = EntryKey(std::string(), pFile);
        const bool hadSubVolumes = diskFS()->GetNextSubVolume(nullptr) != nullptr;
        dierr = diskFS()->DeleteFile(pFile);
        if (dierr == kDIErrNone && hadSubVolumes) {
            // A file archive's disk record takes its volume with it: the folders inside are gone.
            InvalidateLookup();
        } else if (dierr == kDIErrNone && fLookupValid) {
            auto it = fLookup.find(key);
            if (it != fLookup.end() && it->second == pFile)
                fLookup.erase(it);
            // Another entry may have shared the key: then the next one in file order takes its place.
            if (fLookupHasDuplicates)
                InvalidateLookup();
        }
    }
    if (dierr != kDIErrNone) {
        SetLastError(dierr);
        Store(error, dierr);
        return false;
    }
    return true;
}

bool KVNDocument::changePath(const std::string& oldPath, const std::string& newPath, std::optional<KVNError>* error)
{
    A2File* pFile = Lookup(oldPath);
    DIError dierr = pFile == nullptr && VolumeFolderAt(oldPath) != nullptr ? kDIErrNotSupported : kDIErrFileNotFound;
    std::string newName;
    if (pFile != nullptr && !NewNameBytes(pFile->GetDiskFS(), LastComponent(newPath), &newName, &fLastError)) {
        if (error != nullptr)
            *error = fLastError;
        return false;
    }
    if (pFile != nullptr) {
        newName =
            NameFromPathComponent(UTF8ToMacRoman(LastComponent(newPath)), VolumeFormat(pFile->GetDiskFS()));
        dierr = pFile->GetDiskFS()->RenameFile(pFile, newName.c_str());
        // A folder's new name changes the paths of everything inside it.
        InvalidateLookup();
        if (dierr == kDIErrNone && !flush())
            dierr = kDIErrWriteFailed;
    }
    if (dierr != kDIErrNone) {
        SetLastError(dierr);
        Store(error, dierr);
        return false;
    }
    return true;
}

bool KVNDocument::createDirectoryAtPath(const std::string& path, const FileAttributes* attrs)
{
    if (fileExistsAtPath(path))
        return true;
    std::string inner;
    DiskFS* fs = VolumeForPath(path, &inner);
    std::string unused;
    if (!NewNameBytes(fs, inner, &unused, &fLastError, "creating folder:"))
        return false;
    DiskFS::CreateParms parms = {};
    const std::string bytes = VolumePath(inner, fs, &parms.fssep);
    parms.pathName = bytes.c_str();
    parms.storageType = kStorageDirectory;
    const bool prodos = diskFormatAtPath(path) == DiskImg::kFormatProDOS;
    parms.fileType = prodos ? kProDOSDirType : 0;
    parms.access = prodos ? kDefaultAccess : 0;
    parms.auxType = 0;
    parms.createWhen = attrs != nullptr ? (time_t) attrs->fileCreationDate.value_or(0) : 0;
    parms.modWhen = attrs != nullptr ? (time_t) attrs->fileModificationDate.value_or(0) : 0;

    A2File* pNewFile = nullptr;
    DIError dierr = fs != nullptr ? fs->CreateFile(&parms, &pNewFile) : kDIErrInternal;
    if (dierr != kDIErrNone) {
        SetLastError(dierr);
        KVNLog("%s creating folder:%s", KVNError::errorWithCode(dierr).localizedDescription().c_str(), path.c_str());
        InvalidateLookup();
        return false;
    }
    NoteCreated(pNewFile);
    return true;
}

namespace {

/* Creation parameters for a file at a volume path (bytes must outlive the parameters). */
DiskFS::CreateParms FileParms(const std::string& bytes, char fssep, const FileAttributes* attrs, bool isExtendedFile)
{
    DiskFS::CreateParms parms = {};
    parms.fssep = fssep;
    parms.pathName = bytes.c_str();
    parms.storageType = isExtendedFile ? kStorageExtended : kStorageSeedling;
    if (attrs != nullptr) {
        parms.fileType = attrs->fileTypes.value_or(0);
        parms.auxType = attrs->auxTypes.value_or(0);
        parms.access = attrs->filePermissions.value_or(0);
        parms.createWhen = (time_t) attrs->fileCreationDate.value_or(0);
        parms.modWhen = (time_t) attrs->fileModificationDate.value_or(0);
    } else {
        parms.fileType = 0;
        parms.auxType = 0;
        parms.access = kDefaultAccess;
        parms.createWhen = parms.modWhen = time(nullptr);
    }
    return parms;
}

const uint8_t* BytesOrZero(const std::vector<uint8_t>& data)
{
    static const uint8_t kZero = 0;
    return data.empty() ? &kZero : data.data();
}

}  // namespace

std::optional<uint64_t> KVNDocument::spaceNeededAtPath(const std::string& path, const std::vector<uint8_t>& contents,
                                                       const FileAttributes* attrs, const std::vector<uint8_t>* rsrc)
{
    std::string inner;
    DiskFS* fs = VolumeForPath(path, &inner);
    if (fs == nullptr)
        return std::nullopt;
    char fssep = '/';
    const std::string bytes = VolumePath(inner, fs, &fssep);
    const DiskFS::CreateParms parms = FileParms(bytes, fssep, attrs, rsrc != nullptr);
    di_off_t needed = 0;
    const DIError dierr = fs->CheckSpaceFor(&parms, BytesOrZero(contents), contents.size(),
                                            rsrc != nullptr ? BytesOrZero(*rsrc) : nullptr,
                                            rsrc != nullptr ? rsrc->size() : 0, nullptr, &needed);
    if (dierr == kDIErrTooBig)
        return UINT64_MAX;  // no amount of free space holds it
    if (dierr != kDIErrNone && dierr != kDIErrDiskFull)
        return std::nullopt;
    return (uint64_t) needed;
}

bool KVNDocument::createFileAtPath(const std::string& path, const std::vector<uint8_t>& contents,
                                   const FileAttributes* attrs, bool isExtendedFile)
{
    return createFileAtPath(path, contents, attrs, isExtendedFile, nullptr);
}

bool KVNDocument::createFileAtPath(const std::string& path, const std::vector<uint8_t>& contents,
                                   const FileAttributes* attrs, bool isExtendedFile, const std::vector<uint8_t>* rsrc)
{
    std::string inner;
    DiskFS* fs = VolumeForPath(path, &inner);
    if (fs == nullptr)
        return false;
    // A name that cannot be stored is refused before anything on the volume changes.
    std::string unused;
    if (!NewNameBytes(fs, inner, &unused, &fLastError, "creating file:"))
        return false;
    char fssep = '/';
    const std::string bytes = VolumePath(inner, fs, &fssep);
    DiskFS::CreateParms parms = FileParms(bytes, fssep, attrs, isExtendedFile || rsrc != nullptr);
    const uint8_t* rsrcBytes = rsrc != nullptr ? BytesOrZero(*rsrc) : nullptr;
    const size_t rsrcLen = rsrc != nullptr ? rsrc->size() : 0;
    auto fail = [&](DIError dierr, const char* what) {
        SetLastError(dierr);
        KVNLog("Error %s %s %s", KVNError::errorWithCode(dierr).localizedDescription().c_str(), what, path.c_str());
        InvalidateLookup();
        return false;
    };

    // Whether the file fits, by the writer's own rule, before anything is written or deleted.
    A2File* pOld = Lookup(path);
    if (pOld != nullptr && pOld->GetDiskFS() != fs)
        pOld = nullptr;
    DIError fits = fs->CheckSpaceFor(&parms, BytesOrZero(contents), contents.size(), rsrcBytes, rsrcLen, nullptr,
                                     nullptr);
    if (fits == kDIErrTooBig || (fits == kDIErrDiskFull && pOld == nullptr))
        return fail(fits, "writing file contents of");

    if (pOld == nullptr)
        return WriteNewFile(fs, parms, contents, rsrcBytes, rsrcLen, path);

    // Only with the old file's room: that is checked by the same rule, and the old file goes
    // only when the new one is sure to fit in its place.
    auto replaceInPlace = [&]() {
        if (fs->CheckSpaceFor(&parms, BytesOrZero(contents), contents.size(), rsrcBytes, rsrcLen, pOld, nullptr) !=
            kDIErrNone)
            return fail(kDIErrDiskFull, "replacing");
        std::optional<KVNError> err;
        if (!removeFileAtPath(path, &err))
            return fail(err ? (DIError) err->code() : kDIErrGeneric, "removing the old file for");
        return WriteNewFile(fs, parms, contents, rsrcBytes, rsrcLen, path);
    };
    if (fits == kDIErrDiskFull)
        return replaceInPlace();

    // Room for both: the new file is written complete under a name of its own, and only then
    // takes the old one's place, so that a failure at any step leaves the old file as it was.
    const std::string oldName = pOld->GetFileName();
    std::string folder = bytes;
    while (!folder.empty() && folder.back() == parms.fssep)
        folder.pop_back();
    const size_t slash = folder.rfind(parms.fssep);
    folder = slash == std::string::npos ? std::string() : folder.substr(0, slash + 1);
    const std::string docFolder = path.substr(0, path.size() - std::min(path.size(), LastComponent(path).size()));
    std::string tempName;
    for (int n = 1; n < 1000 && tempName.empty(); n++) {
        const std::string candidate = "KVN.TMP" + std::to_string(n);
        if (Lookup(docFolder + candidate) == nullptr)
            tempName = candidate;
    }
    if (tempName.empty())
        return fail(kDIErrFileExists, "finding a temporary name for");
    const std::string tempBytes = folder + tempName;
    DiskFS::CreateParms tempParms = parms;
    tempParms.pathName = tempBytes.c_str();
    A2File* pNew = nullptr;
    if (!WriteFileAndFork(fs, tempParms, contents, rsrcBytes, rsrcLen, &pNew)) {
        // A full directory has no entry for a second file, but the old one's entry will do.
        InvalidateLookup();
        pOld = Lookup(path);
        if (fLastError->code() == kDIErrVolumeDirFull && pOld != nullptr)
            return replaceInPlace();
        return fail((DIError) fLastError->code(), "writing the replacement of");
    }
    DIError dierr = fs->DeleteFile(pOld);
    InvalidateLookup();
    if (dierr != kDIErrNone) {
        (void) fs->DeleteFile(pNew);
        return fail(dierr, "removing the old file for");
    }
    dierr = fs->RenameFile(pNew, oldName.c_str());
    if (dierr != kDIErrNone)
        return fail(dierr, ("renaming " + MacRomanToUTF8(tempName) + ", the new contents, to").c_str());
    return true;
}

bool KVNDocument::WriteFileAndFork(DiskFS* fs, const DiskFS::CreateParms& parms, const std::vector<uint8_t>& contents,
                                   const uint8_t* rsrc, size_t rsrcLen, A2File** ppNewFile)
{
    DIError dierr = kDIErrNone;
    A2File* pNewFile = nullptr;
    if (!WriteFileToPlatter(fs, BytesOrZero(contents), parms.pathName, parms.storageType == kStorageExtended, &parms,
                            (uint32_t) contents.size(), &dierr, &pNewFile)) {
        SetLastError(dierr);
        return false;
    }
    if (rsrc != nullptr) {
        // The writer removes an entry whose fork it could not complete.
        const std::string volPath = pNewFile->GetPathName();
        if (!WriteResourceFork(fs, rsrc, volPath.c_str(), (uint32_t) rsrcLen, &dierr)) {
            SetLastError(dierr);
            A2File* pLeft = fs->GetFileByName(volPath.c_str());
            if (pLeft != nullptr)
                (void) fs->DeleteFile(pLeft);
            return false;
        }
    }
    *ppNewFile = pNewFile;
    return true;
}

bool KVNDocument::WriteNewFile(DiskFS* fs, const DiskFS::CreateParms& parms, const std::vector<uint8_t>& contents,
                               const uint8_t* rsrc, size_t rsrcLen, const std::string& path)
{
    A2File* pNewFile = nullptr;
    if (!WriteFileAndFork(fs, parms, contents, rsrc, rsrcLen, &pNewFile)) {
        KVNLog("Error %s writing file contents of %s", fLastError->localizedDescription().c_str(), path.c_str());
        InvalidateLookup();
        return false;
    }
    if (rsrc != nullptr)
        InvalidateLookup();
    else
        NoteCreated(pNewFile);
    return true;
}

bool KVNDocument::writeResourceFork(const std::vector<uint8_t>& data, const std::string& path)
{
    std::string inner;
    DiskFS* fs = VolumeForPath(path, &inner);
    if (fs == nullptr)
        return false;
    static const uint8_t kZero = 0;
    DIError dierr = kDIErrNone;
    const bool ok = WriteResourceFork(fs, data.empty() ? &kZero : data.data(), VolumePath(inner, fs).c_str(),
                                      (uint32_t) data.size(), &dierr);
    if (!ok) {
        // The writer removes an entry whose fork it could not complete.
        InvalidateLookup();
        SetLastError(dierr);
    }
    return ok;
}

bool KVNDocument::createPlatterAtPath(const std::string& path, const NewImageAttributes& attrs, uint32_t blockCount,
                                      std::optional<KVNError>* error)
{
    auto img = std::make_unique<DiskImg>();
    const auto fsFormat = (DiskImg::FSFormat) attrs.fsFormat.value_or(DiskImg::kFormatProDOS);
    // A nibble disk carries the volume number in its address fields from the start.
    if (fsFormat == DiskImg::kFormatDOS33)
        img->SetDOSVolumeNum((int) attrs.dos33Volume.value_or(254));
    // The host path goes to the library as it is: Linux paths are UTF-8 bytes.
    DIError dierr;
    if (attrs.createFormat) {
        // The creation format lays the disk down as the command line's create does.
        const CreateFacts* pFacts = FindCreateFacts(attrs.createFormat->c_str(), fsFormat);
        CreateGeometry geo;
        if (pFacts == nullptr || pFacts->refusal != nullptr)
            dierr = kDIErrUnsupportedFileFmt;
        else if (!CreateGeometryFor(*pFacts, fsFormat, (uint64_t) blockCount * DiskImg::kBlockSize, &geo))
            dierr = kDIErrInvalidArg;
        else {
            const DiskImg::SectorOrder order = CreateOrderFor(*pFacts, fsFormat);
            dierr = CreateImageIn(img.get(), path.c_str(), nullptr, DiskImg::kOuterFormatNone, *pFacts, geo, order,
                                  GenericFormatFor(order));
        }
    } else {
        dierr = img->CreateImage(path.c_str(), nullptr, DiskImg::kOuterFormatNone,
                                 (DiskImg::FileFormat) attrs.fileFormat.value_or(DiskImg::kFileFormatUnadorned),
                                 DiskImg::kPhysicalFormatSectors, nullptr,
                                 (DiskImg::SectorOrder) attrs.sectorOrder.value_or(DiskImg::kSectorOrderProDOS),
                                 DiskImg::kFormatGenericProDOSOrd, (long) blockCount, true);
    }
    if (dierr != kDIErrNone) {
        Store(error, dierr);
        return false;
    }
    // The library made the file exclusively: a creation that fails from here on takes it away
    // again, so that no unformatted image is left behind.
    std::unique_ptr<DiskFS> fs;
    auto fail = [&](DIError code) {
        Store(error, code);
        fs.reset();
        img.reset();
        unlink(path.c_str());
        return false;
    };

    std::string volName = LastComponent(path);
    const size_t dot = volName.rfind('.');
    if (dot != std::string::npos && dot > 0)
        volName = volName.substr(0, dot);
    const std::string volBytes = UTF8ToMacRoman(volName);
    if (fsFormat == DiskImg::kFormatDOS33)
        img->SetDOSVolumeNum((int) attrs.dos33Volume.value_or(254));

    dierr = img->FormatImage(fsFormat, volBytes.c_str());
    if (dierr != kDIErrNone)
        return fail(dierr);
    fs.reset(img->OpenAppropriateDiskFS(false));
    if (!fs)
        return fail(kDIErrUnsupportedFSFmt);
    dierr = fs->Initialize(img.get(), DiskFS::kInitModeFull);
    if (dierr != kDIErrNone)
        return fail(dierr);
    dierr = img->FlushImage(DiskImg::kFlushAll);
    if (dierr != kDIErrNone)
        return fail(dierr);
    fs.reset();
    dierr = img->CloseImage();
    if (dierr != kDIErrNone)
        return fail(dierr);
    return true;
}
