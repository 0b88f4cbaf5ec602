/*
 * KVNDocumentOstrel.cpp: the document's file-manager interface: path questions, forks, changes,
 * the volume's name and free space, name checks and new images.
 */
#include "KVNDocument.h"

#include "KVNWriter.h"
#include "MacRoman.h"
#include "ModelLog.h"

#include "ProDOS.h"
#if __has_include("DOS33.h")
#include "DOS33.h"
#define KORVANE_HAVE_DOS33_HEADER 1
#endif
#include "Pascal.h"
#if __has_include("HFS.h")
#include "HFS.h"
#define KORVANE_HAVE_HFS_HEADER 1
#endif

#include <algorithm>
#include <cstring>
#include <ctime>
#include <unistd.h>

using namespace DiskImgLib;

namespace {

constexpr int kStorageSeedling = 1;
constexpr int kStorageExtended = 5;
constexpr int kStorageDirectory = 0x0D;
constexpr uint32_t kProDOSDirType = 0x0F;
constexpr uint32_t kDefaultAccess = 0xE3;

/* A document path in the volume's form for a lookup: ":" between components, Mac OS Roman bytes. */
std::string VolumePath(const std::string& path)
{
    std::string bytes = UTF8ToMacRoman(path);
    std::replace(bytes.begin(), bytes.end(), '/', ':');
    return bytes;
}

/* The key under which the library's default comparison (ASCII case-insensitive) finds a path. */
std::string LookupKey(const char* volumePath)
{
    std::string key = volumePath != nullptr ? volumePath : "";
    for (char& ch : key) {
        if (ch >= 'A' && ch <= 'Z')
            ch = (char) (ch - 'A' + 'a');
    }
    return key;
}

std::string LastComponent(const std::string& path)
{
    std::string p = path;
    while (!p.empty() && p.back() == '/')
        p.pop_back();
    const size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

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
    DiskFS* fs = diskFS();
    if (fs != nullptr) {
        fLookup.reserve((size_t) fs->GetFileCount() * 2 + 16);
        // The library answers with the first entry in file order that matches; emplace keeps the first.
        fLookupHasDuplicates = false;
        for (A2File* pFile = fs->GetNextFile(nullptr); pFile != nullptr; pFile = fs->GetNextFile(pFile)) {
            if (!fLookup.emplace(LookupKey(pFile->GetPathName()), pFile).second)
                fLookupHasDuplicates = true;
        }
    }
    fLookupValid = true;
}

A2File* KVNDocument::Lookup(const std::string& path)
{
    if (diskFS() == nullptr)
        return nullptr;
    if (!fLookupValid)
        BuildLookup();
    auto it = fLookup.find(LookupKey(VolumePath(path).c_str()));
    return it == fLookup.end() ? nullptr : it->second;
}

void KVNDocument::NoteCreated(A2File* pFile)
{
    if (!fLookupValid || pFile == nullptr)
        return;
    // Creating an entry may also have created folders above it; then start afresh.
    A2File* pParent = pFile->GetParent();
    if (pParent != nullptr && !pParent->IsVolumeDirectory() &&
        fLookup.find(LookupKey(pParent->GetPathName())) == fLookup.end()) {
        InvalidateLookup();
        return;
    }
    if (!fLookup.emplace(LookupKey(pFile->GetPathName()), pFile).second)
        InvalidateLookup();
}

/* ---------------------------------------------------------------------------------------------- */
/* Questions about the volume */

bool KVNDocument::isHierarchical() const
{
    DiskImg* img = diskImg();
    if (img == nullptr)
        return false;
    const DiskImg::FSFormat fmt = img->GetFSFormat();
    return fmt == DiskImg::kFormatProDOS || fmt == DiskImg::kFormatMacHFS || fmt == DiskImg::kFormatMSDOS;
}

bool KVNDocument::hasResourceFork() const
{
    const uint32_t fmt = diskFormat();
    return fmt == DiskImg::kFormatProDOS || fmt == DiskImg::kFormatMacHFS;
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
    DIError dierr = fs != nullptr ? fs->RenameVolume(UTF8ToMacRoman(name).c_str()) : kDIErrInternal;
    InvalidateLookup();
    if (dierr != kDIErrNone) {
        SetLastError(dierr);
        Store(error, dierr);
        return false;
    }
    return true;
}

bool KVNDocument::validateFileName(const std::string& name) const
{
    DiskImg* img = diskImg();
    if (img == nullptr)
        return false;
    const std::string bytes = UTF8ToMacRoman(name);
    switch (img->GetFSFormat()) {
    case DiskImg::kFormatProDOS:
        return DiskFSProDOS::IsValidFileName(bytes.c_str());
#ifdef KORVANE_HAVE_DOS33_HEADER
    case DiskImg::kFormatDOS33:
        return DiskFSDOS33::IsValidFileName(bytes.c_str());
#endif
    case DiskImg::kFormatPascal:
        return DiskFSPascal::IsValidFileName(bytes.c_str());
#ifdef KORVANE_HAVE_HFS_HEADER
    case DiskImg::kFormatMacHFS:
        return DiskFSHFS::IsValidFileName(bytes.c_str());
#endif
    default:
        return false;
    }
}

std::string KVNDocument::makeMacType(uint32_t code)
{
    std::string bytes;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const uint8_t b = (uint8_t) (code >> shift);
        if (b == 0)
            break;
        if (b < 0x20)
            bytes += '?';
        else if (b >= 0x80)
            bytes += DiskImg::kMacHighASCII[b - 0x80];
        else
            bytes += (char) b;
    }
    return bytes;
}

void KVNDocument::calculateFreeSpace()
{
    uint32_t freeKB = 0;
    DiskFS* fs = diskFS();
    if (fs != nullptr)
        (void) GetFreeSpace(fs, &freeKB);
    fFreeSpace = freeKB;
}

std::string KVNDocument::normalizedPath(const std::string& path) const
{
    DiskFS* fs = diskFS();
    if (fs == nullptr)
        return path;
    const std::string bytes = UTF8ToMacRoman(path);
    std::vector<char> buf(bytes.size() * 2 + 64);
    int len = (int) buf.size();
    DIError dierr = fs->NormalizePath(bytes.c_str(), '/', buf.data(), &len);
    if (dierr == kDIErrWritePastEOF && len > 0) {
        buf.resize((size_t) len);
        dierr = fs->NormalizePath(bytes.c_str(), '/', buf.data(), &len);
    }
    if (dierr != kDIErrNone)
        return path;
    std::string normalized(buf.data());
    // The volume joins components with its own separator; the document's paths use "/".
    A2File* pFirst = fs->GetNextFile(nullptr);
    const char fssep = pFirst != nullptr ? pFirst->GetFssep() : ':';
    if (fssep != '\0' && fssep != '/' && isHierarchical())
        std::replace(normalized.begin(), normalized.end(), fssep, '/');
    return MacRomanToUTF8(normalized);
}

/* ---------------------------------------------------------------------------------------------- */
/* Questions about a path */

bool KVNDocument::fileExistsAtPath(const std::string& path)
{
    return Lookup(path) != nullptr;
}

bool KVNDocument::isDirectory(const std::string& path)
{
    A2File* pFile = Lookup(path);
    return pFile != nullptr && pFile->IsDirectory();
}

bool KVNDocument::hasResourceForkAtPath(const std::string& path)
{
    A2File* pFile = Lookup(path);
    if (pFile == nullptr)
        return FileHasResourceFork(diskFS(), VolumePath(path).c_str());  // reports the missing file
    return pFile->GetRsrcLength() > 0;
}

std::optional<FileAttributes> KVNDocument::attributesOfItemAtPath(const std::string& path,
                                                                  std::optional<KVNError>* error)
{
    A2File* pFile = Lookup(path);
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
    attrs.fileSize = (uint64_t) pFile->GetDataLength() + (uint64_t) (rsrc > 0 ? rsrc : 0);
    const di_off_t sparseRsrc = rsrc > 0 ? pFile->GetRsrcSparseLength() : 0;
    attrs.fileAllocatedSize = std::min<uint64_t>(
        *attrs.fileSize, (uint64_t) std::max<di_off_t>(0, pFile->GetDataSparseLength()) +
                             (uint64_t) std::max<di_off_t>(0, sparseRsrc));
    return attrs;
}

std::optional<FolderInformation> KVNDocument::folderInformationAtPath(const std::string& path)
{
    A2File* pFile = Lookup(path);
    if (pFile == nullptr || !pFile->IsDirectory())
        return std::nullopt;
    DataRecord rec = {};
    uint32_t count = 0;
    GetDirectoryInformation(diskFS(), pFile, &rec, &count);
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
    if (pFile == nullptr)
        return nullptr;
    DataRecord* rec = GetDataRecord(diskFS(), pFile);
    if (rec == nullptr)
        return nullptr;
    std::shared_ptr<KVNTreeObject> node = KVNTreeObject::treeObjectWithRecord(rec);
    FreeDataRecords(rec, 1);
    return node;
}

std::optional<std::vector<std::shared_ptr<KVNTreeObject>>>
KVNDocument::treeObjectsAtPath(const std::optional<std::string>& path)
{
    if (!path) {
        fprintf(stdout, "The path of the parent folder cannot be nil\n");
        fflush(stdout);
        return std::nullopt;
    }
    A2File* pDir = Lookup(*path);
    if (pDir == nullptr || !pDir->IsDirectory())
        return std::nullopt;
    uint32_t count = 0;
    DataRecord* recs = ReadDirectoryDataRecords(diskFS(), pDir, &count);
    std::vector<std::shared_ptr<KVNTreeObject>> nodes;
    nodes.reserve(count);
    for (uint32_t i = 0; i < count; i++)
        nodes.push_back(KVNTreeObject::treeObjectWithRecord(&recs[i]));
    FreeDataRecords(recs, count);
    return nodes;
}

std::optional<std::vector<std::shared_ptr<KVNTreeObject>>>
KVNDocument::treeObjectsAtPath(const std::optional<std::string>& path, bool inclusive)
{
    auto nodes = treeObjectsAtPath(path);
    if (nodes && inclusive) {
        std::shared_ptr<KVNTreeObject> self = treeObjectAtPath(path);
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
    const di_off_t length = isResourceFork ? pFile->GetRsrcLength() : pFile->GetDataLength();
    if (length <= 0)
        return std::vector<uint8_t>();

    A2FileDescr* pFD = nullptr;
    DIError dierr = pFile->Open(&pFD, true, isResourceFork);
    if (dierr != kDIErrNone) {
        SetLastError(dierr);
        return std::nullopt;
    }
    std::vector<uint8_t> bytes((size_t) length);
    dierr = pFD->Read(bytes.data(), bytes.size());
    if (dierr != kDIErrNone) {
        SetLastError(dierr);
        pFD->Close();
        return std::nullopt;
    }
    dierr = pFD->Close();
    if (dierr != kDIErrNone) {
        SetLastError(dierr);
        return std::nullopt;
    }
    return bytes;
}

/* ---------------------------------------------------------------------------------------------- */
/* Changes */

bool KVNDocument::setAttributes(const FileAttributes& attrs, const std::string& path, std::optional<KVNError>* error)
{
    A2File* pFile = Lookup(path);
    DIError dierr = kDIErrFileNotFound;
    if (pFile != nullptr)
        dierr = diskFS()->SetFileInfo(pFile, attrs.fileTypes.value_or(0), attrs.auxTypes.value_or(0),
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
    DIError dierr = kDIErrFileNotFound;
    if (pFile != nullptr) {
        const std::string key = LookupKey(pFile->GetPathName());
        dierr = diskFS()->DeleteFile(pFile);
        if (dierr == kDIErrNone && fLookupValid) {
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
    DIError dierr = kDIErrFileNotFound;
    if (pFile != nullptr) {
        dierr = diskFS()->RenameFile(pFile, UTF8ToMacRoman(LastComponent(newPath)).c_str());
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
    const std::string bytes = UTF8ToMacRoman(path);
    DiskFS::CreateParms parms = {};
    parms.pathName = bytes.c_str();
    parms.fssep = '/';
    parms.storageType = kStorageDirectory;
    const bool prodos = diskFormat() == DiskImg::kFormatProDOS;
    parms.fileType = prodos ? kProDOSDirType : 0;
    parms.access = prodos ? kDefaultAccess : 0;
    parms.auxType = 0;
    parms.createWhen = attrs != nullptr ? (time_t) attrs->fileCreationDate.value_or(0) : 0;
    parms.modWhen = attrs != nullptr ? (time_t) attrs->fileModificationDate.value_or(0) : 0;

    DiskFS* fs = diskFS();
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

bool KVNDocument::createFileAtPath(const std::string& path, const std::vector<uint8_t>& contents,
                                   const FileAttributes* attrs, bool isExtendedFile)
{
    if (fileExistsAtPath(path)) {
        std::optional<KVNError> err;
        if (!removeFileAtPath(path, &err))
            KVNLog("Error:%s while removing file %s", err ? err->localizedDescription().c_str() : "", path.c_str());
    }

    DiskFS::CreateParms parms = {};
    const std::string bytes = UTF8ToMacRoman(path);
    parms.pathName = bytes.c_str();
    parms.fssep = '/';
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

    DiskFS* fs = diskFS();
    if (fs == nullptr)
        return false;
    static const uint8_t kZero = 0;
    DIError dierr = kDIErrNone;
    A2File* pNewFile = nullptr;
    const bool ok = WriteFileToPlatter(fs, contents.empty() ? &kZero : contents.data(), bytes.c_str(),
                                       isExtendedFile, &parms, (uint32_t) contents.size(), &dierr, &pNewFile);
    if (!ok) {
        SetLastError(dierr);
        KVNLog("Error %s writing file contents of %s", KVNError::errorWithCode(dierr).localizedDescription().c_str(),
               path.c_str());
        InvalidateLookup();
        return false;
    }
    NoteCreated(pNewFile);
    return true;
}

bool KVNDocument::writeResourceFork(const std::vector<uint8_t>& data, const std::string& path)
{
    DiskFS* fs = diskFS();
    if (fs == nullptr)
        return false;
    static const uint8_t kZero = 0;
    DIError dierr = kDIErrNone;
    const bool ok = WriteResourceFork(fs, data.empty() ? &kZero : data.data(), VolumePath(path).c_str(),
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
    // The host path goes to the library as it is: Linux paths are UTF-8 bytes.
    DIError dierr = img->CreateImage(path.c_str(), nullptr, DiskImg::kOuterFormatNone,
                                     (DiskImg::FileFormat) attrs.fileFormat.value_or(DiskImg::kFileFormatUnadorned),
                                     DiskImg::kPhysicalFormatSectors, nullptr,
                                     (DiskImg::SectorOrder) attrs.sectorOrder.value_or(DiskImg::kSectorOrderProDOS),
                                     DiskImg::kFormatGenericProDOSOrd, (long) blockCount, true);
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
    const auto fsFormat = (DiskImg::FSFormat) attrs.fsFormat.value_or(DiskImg::kFormatProDOS);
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
