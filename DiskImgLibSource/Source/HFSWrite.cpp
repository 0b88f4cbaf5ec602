/*
 * HFSWrite.cpp: changing HFS volumes: creating files and folders, deleting, renaming, setting type,
 * creator and access, renaming the volume, and formatting.
 *
 * Every change is made by the hfs library first; the file list follows only when the library
 * succeeded, and every change ends with a flush so that the image holds the current volume.
 */
#include "DiskImgDetail.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace DiskImgLib {

namespace {

/* Finder flags and the lock of a file from ProDOS-style access bits. */
void ApplyAccess(uint32_t access, hfsdirent* pDirEntry)
{
    if ((access & A2FileHFS::kInvisibleAccess) != 0)
        pDirEntry->fdflags = (short) (pDirEntry->fdflags | HFS_FNDR_ISINVISIBLE);
    else
        pDirEntry->fdflags = (short) (pDirEntry->fdflags & ~HFS_FNDR_ISINVISIBLE);
    if ((access & ~A2FileHFS::kInvisibleAccess) == A2FileHFS::kLockedAccess)
        pDirEntry->flags |= HFS_ISLOCKED;
    else
        pDirEntry->flags &= ~HFS_ISLOCKED;
}

/* An extension of at most 4 characters counting the dot, not at the start of the name. */
size_t ExtensionStart(const std::string& name)
{
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name.size() - dot > 4)
        return std::string::npos;
    return dot;
}

}  // namespace

/* ---------------------------------------------------------------------------------------------- */
/* Paths and names */

DIError DiskFSHFS::DoNormalizePath(const char* path, char fssep, std::string* pNormalized)
{
    std::string result;
    const char* cp = path;
    while (true) {
        const char* end = fssep != '\0' ? strchr(cp, fssep) : nullptr;
        if (end == nullptr)
            end = cp + strlen(cp);
        std::string comp(cp, end);
        // An empty component names nothing; in a library path it would mean "the parent folder".
        if (!comp.empty()) {
            for (char& ch : comp) {
                if (ch == ':')
                    ch = '_';
            }
            if (comp.size() > (size_t) kMaxFileName) {
                const size_t dot = ExtensionStart(comp);
                if (dot != std::string::npos) {
                    const std::string ext = comp.substr(dot);
                    comp = comp.substr(0, kMaxFileName - ext.size()) + ext;
                } else {
                    comp.resize(kMaxFileName);
                }
            }
            if (!result.empty())
                result += ':';
            result += comp;
        }
        if (*end == '\0')
            break;
        cp = end + 1;
    }
    if (result.empty()) {
        LOGI(" HFS path '%s' normalizes to nothing", path);
        return kDIErrInvalidArg;
    }
    *pNormalized = result;
    return kDIErrNone;
}

DIError DiskFSHFS::NormalizePath(const char* path, char fssep, char* normalizedBuf, int* pNormalizedBufLen)
{
    assert(pNormalizedBufLen != nullptr);
    assert(*pNormalizedBufLen == 0 || normalizedBuf != nullptr);
    if (path == nullptr)
        return kDIErrInvalidArg;
    std::string normalized;
    DIError dierr = DoNormalizePath(path, fssep, &normalized);
    if (dierr != kDIErrNone)
        return dierr;
    const int needed = (int) normalized.size() + 1;
    if (needed > *pNormalizedBufLen) {
        *pNormalizedBufLen = needed;
        return kDIErrWritePastEOF;
    }
    memcpy(normalizedBuf, normalized.c_str(), needed);
    *pNormalizedBufLen = needed;
    return kDIErrNone;
}

DIError DiskFSHFS::MakeFileNameUnique(std::string* pLibPath)
{
    assert(!pLibPath->empty() && (*pLibPath)[0] == ':');
    // List paths have no leading ':'. HFS's own name order decides what counts as taken, so a name
    // that differs only in case (or in a letter the catalog weighs alike) is taken too.
    auto taken = [this](const std::string& libPath) {
        return GetFileByName(libPath.c_str() + 1, CompareMacFileNames) != nullptr;
    };
    if (!taken(*pLibPath))
        return kDIErrNone;

    LOGI(" HFS found duplicate of '%s', making unique", pLibPath->c_str());
    const size_t colon = pLibPath->rfind(':');
    const std::string dirPart = pLibPath->substr(0, colon + 1);
    const std::string comp = pLibPath->substr(colon + 1);
    const size_t dot = ExtensionStart(comp);
    const std::string ext = dot == std::string::npos ? std::string() : comp.substr(dot);
    const std::string base = comp.substr(0, comp.size() - ext.size());

    for (int n = 1; n <= 999; n++) {
        const std::string digits = std::to_string(n);
        std::string candidate;
        if (comp.size() + digits.size() < (size_t) kMaxFileName + 1)
            candidate = base + digits + ext;
        else
            candidate = base.substr(0, kMaxFileName - ext.size() - digits.size()) + digits + ext;
        if (!taken(dirPart + candidate)) {
            *pLibPath = dirPart + candidate;
            LOGI(" HFS  unique name is '%s'", pLibPath->c_str());
            return kDIErrNone;
        }
    }
    LOGI(" HFS unable to make '%s' unique", pLibPath->c_str());
    return kDIErrFileExists;
}

void DiskFSHFS::RegeneratePathName(A2FileHFS* pFile)
{
    std::string path = pFile->fFileName;
    for (A2File* pParent = pFile->GetParent(); pParent != nullptr && !pParent->IsVolumeDirectory();
         pParent = pParent->GetParent()) {
        path = std::string(pParent->GetFileName()) + ':' + path;
    }
    pFile->SetPathName(std::move(path));
}

/* True when pFile lies somewhere below pFolder. */
bool DiskFSHFS::IsInside(const A2File* pFile, const A2File* pFolder)
{
    for (const A2File* p = pFile->GetParent(); p != nullptr; p = p->GetParent()) {
        if (p == pFolder)
            return true;
    }
    return false;
}

/* The folder entry with this path (in the catalog's name order), or null. */
A2File* DiskFSHFS::FindFolder(const char* path)
{
    // Files tend to be added to one folder after another; the folder found last is tried first.
    if (fpFolderHint != nullptr && CompareMacFileNames(fpFolderHint->GetPathName(), path) == 0)
        return fpFolderHint;
    for (A2File* p = GetNextFile(nullptr); p != nullptr; p = GetNextFile(p)) {
        if (p->IsDirectory() && !p->IsVolumeDirectory() && CompareMacFileNames(p->GetPathName(), path) == 0) {
            fpFolderHint = p;
            return p;
        }
    }
    return nullptr;
}

/*
 * Places a new entry among its siblings in catalog order: right before the first sibling whose path
 * sorts after it, or after the last sibling (its subtree included) when none does.
 */
void DiskFSHFS::InsertSorted(A2FileHFS* pNewFile, A2FileHFS* pParent)
{
    A2File* pInsertAfter = pParent;
    A2File* pPrev = pParent;
    for (A2File* pCur = GetNextFile(pParent); pCur != nullptr; pPrev = pCur, pCur = GetNextFile(pCur)) {
        if (pCur->GetParent() != pParent) {
            // The parent's subtree is contiguous: past it there are no more siblings.
            if (!IsInside(pCur, pParent))
                break;
            continue;
        }
        // Siblings share the path up to their names, so the names decide.
        if (CompareMacFileNames(pCur->GetFileName(), pNewFile->GetFileName()) > 0) {
            InsertFileInList(pNewFile, pPrev);
            return;
        }
        pInsertAfter = pCur;
    }
    InsertFileInList(pNewFile, pInsertAfter);
}

DIError DiskFSHFS::CheckWritable() const
{
    if (fpImg != nullptr && !fpImg->GetReadOnly() && fHfsVol == nullptr) {
        LOGI(" HFS volume was not loaded; no changes possible");
        return kDIErrNotReady;
    }
    return DiskFS::CheckWritable();
}

void DiskFSHFS::FlushLibVolume(const char* what)
{
    if (fHfsVol != nullptr && hfs_flush(fHfsVol) != 0)
        LOGI(" HFS flush after %s failed: %s", what, HfsErrorText());
}

/* ---------------------------------------------------------------------------------------------- */
/* Creating */

DIError DiskFSHFS::CheckSpaceFor(const CreateParms* pParms, const uint8_t* data, size_t dataLen,
                                 const uint8_t* rsrc, size_t rsrcLen, const A2File* pReplaced, di_off_t* pBytesNeeded)
{
    if (pParms == nullptr || (data == nullptr && dataLen > 0) || (rsrc == nullptr && rsrcLen > 0))
        return kDIErrInvalidArg;
    hfsvolinfo volInfo;
    if (fHfsVol == nullptr || hfs_vstat(fHfsVol, &volInfo) != 0 || volInfo.alblocksz == 0) {
        LOGI(" HFS vstat failed: %s", HfsErrorText());
        return kDIErrGeneric;
    }
    // Each fork ends up in whole allocation blocks: the library grows a fork by clumps, taking a
    // shorter run when no whole clump is free, and trims what lies past the end when it closes.
    const uint64_t absz = volInfo.alblocksz;
    auto blocksFor = [absz](uint64_t len) { return (len + absz - 1) / absz; };
    const bool extended = pParms->storageType == A2FileProDOS::kStorageExtended;
    const uint64_t needed = blocksFor(dataLen) + (extended ? blocksFor(rsrcLen) : 0);
    if (needed > 0xFFFF)
        return kDIErrTooBig;
    if (pBytesNeeded != nullptr)
        *pBytesNeeded = (di_off_t) (needed * absz);
    uint64_t avail = volInfo.freebytes / absz;
    if (pReplaced != nullptr) {
        avail += blocksFor((uint64_t) std::max<di_off_t>(0, pReplaced->GetDataLength())) +
                 blocksFor((uint64_t) std::max<di_off_t>(0, pReplaced->GetRsrcLength()));
    }
    return needed <= avail ? kDIErrNone : kDIErrDiskFull;
}

DIError DiskFSHFS::CreateFile(const CreateParms* pParms, A2File** ppNewFile)
{
    DIError dierr = CreateFileInternal(pParms, ppNewFile);
    FlushLibVolume("create");
    return dierr;
}

DIError DiskFSHFS::CreateFileInternal(const CreateParms* pParms, A2File** ppNewFile)
{
    DIError dierr = CheckWritable();
    if (dierr != kDIErrNone)
        return dierr;
    if (pParms == nullptr || pParms->pathName == nullptr || ppNewFile == nullptr) {
        assert(!"CreateFile without parameters");
        return kDIErrInvalidArg;
    }
    const bool createDir = pParms->storageType == A2FileProDOS::kStorageDirectory;
    if (!createDir && pParms->storageType != A2FileProDOS::kStorageSeedling &&
        pParms->storageType != A2FileProDOS::kStorageExtended) {
        LOGI(" HFS can't create storage type %d", pParms->storageType);
        assert(false);
        return kDIErrInvalidArg;
    }

    std::string normalized;
    dierr = DoNormalizePath(pParms->pathName, pParms->fssep, &normalized);
    if (dierr != kDIErrNone)
        return dierr;
    // The scan enters folders down to a fixed depth; anything placed deeper would make the volume
    // unreadable here.
    const long components = 1 + (long) std::count(normalized.begin(), normalized.end(), ':');
    if (components > kMaxDirectoryDepth + (createDir ? 0 : 1)) {
        LOGI(" HFS path '%s' is nested deeper than %d folders", normalized.c_str(), kMaxDirectoryDepth);
        return kDIErrInvalidCreateReq;
    }

    std::string libPath = ":" + normalized;
    if (!createDir && GetParameter(kParmCreateUnique) != 0) {
        dierr = MakeFileNameUnique(&libPath);
        if (dierr != kDIErrNone)
            return dierr;
    } else {
        hfsdirent existing;
        if (hfs_stat(fHfsVol, libPath.c_str(), &existing) == 0) {
            LOGI(" HFS create: '%s' already exists", libPath.c_str());
            return createDir ? kDIErrDirectoryExists : kDIErrFileExists;
        }
    }

    // Split at the last ':' into the folder and the new name; missing folders are made first.
    const size_t colon = libPath.rfind(':');
    std::string basePath = colon == 0 ? std::string() : libPath.substr(1, colon - 1);
    const std::string newName = libPath.substr(colon + 1);
    A2FileHFS* pParent;
    if (basePath.empty()) {
        pParent = static_cast<A2FileHFS*>(GetNextFile(nullptr));
    } else {
        A2File* pBase = FindFolder(basePath.c_str());
        if (pBase == nullptr && GetFileByName(basePath.c_str(), CompareMacFileNames) != nullptr) {
            LOGI(" HFS create: '%s' is a file, not a folder", basePath.c_str());
            return kDIErrInvalidCreateReq;
        }
        if (pBase == nullptr) {
            const time_t now = time(nullptr);
            CreateParms dirParms = { basePath.c_str(), ':', A2FileProDOS::kStorageDirectory, 0, 0, 0, now, now };
            dierr = CreateFileInternal(&dirParms, &pBase);
            if (dierr != kDIErrNone)
                return dierr;
        }
        pParent = static_cast<A2FileHFS*>(pBase);
        // The folders' stored names (their case) replace the ones asked for.
        basePath = pParent->GetPathName();
        libPath = ":" + basePath + ":" + newName;
    }

    hfsdirent dirEntry;
    if (createDir) {
        if (hfs_mkdir(fHfsVol, libPath.c_str()) != 0) {
            LOGI(" HFS mkdir '%s' failed: %s", libPath.c_str(), HfsErrorText());
            return kDIErrGeneric;
        }
        if (hfs_stat(fHfsVol, libPath.c_str(), &dirEntry) != 0) {
            LOGI(" HFS stat on new dir failed: %s", HfsErrorText());
            return kDIErrGeneric;
        }
    } else {
        char macType[5];
        char macCreator[5];
        A2FileHFS::ConvertTypeToHFS(pParms->fileType, pParms->auxType, macType, macCreator);
        hfsfilehandle* pHfsFile = hfs_create(fHfsVol, libPath.c_str(), macType, macCreator);
        if (pHfsFile == nullptr) {
            LOGI(" HFS create failed: %s", HfsErrorText());
            return kDIErrGeneric;
        }
        if (hfs_fstat(pHfsFile, &dirEntry) != 0) {
            LOGI(" HFS fstat on new file failed: %s", HfsErrorText());
            hfs_close(pHfsFile);
            return kDIErrGeneric;
        }
        dirEntry.crdate = pParms->createWhen;
        dirEntry.mddate = pParms->modWhen;
        // The codes go in as four raw bytes: hfs_create takes them as strings, which end at a zero
        // byte such as the one in 'p', 0x06, 0x20, 0x00.
        memcpy(dirEntry.u.file.type, macType, 4);
        memcpy(dirEntry.u.file.creator, macCreator, 4);
        ApplyAccess(pParms->access, &dirEntry);
        const bool setOk = hfs_fsetattr(pHfsFile, &dirEntry) == 0;
        if (!setOk)
            LOGI(" HFS fsetattr on new file failed: %s", HfsErrorText());
        if (hfs_close(pHfsFile) != 0 || !setOk) {
            LOGI(" HFS close of new file failed: %s", HfsErrorText());
            return kDIErrGeneric;
        }
    }

    A2FileHFS* pNewFile = new A2FileHFS(this);
    pNewFile->InitEntry(&dirEntry);
    pNewFile->SetPathName(basePath.c_str(), pNewFile->fFileName);
    pNewFile->SetParent(pParent);
    InsertSorted(pNewFile, pParent);
    *ppNewFile = pNewFile;
    return kDIErrNone;
}

/* ---------------------------------------------------------------------------------------------- */
/* Deleting, renaming, retyping */

DIError DiskFSHFS::DeleteFile(A2File* pGenericFile)
{
    DIError dierr = CheckWritable();
    if (dierr != kDIErrNone)
        return dierr;
    if (pGenericFile == nullptr || pGenericFile->IsVolumeDirectory())
        return kDIErrInvalidArg;
    if (pGenericFile->IsFileOpen())
        return kDIErrFileOpen;
    assert(pGenericFile->GetDiskFS() == this);

    A2FileHFS* pFile = static_cast<A2FileHFS*>(pGenericFile);
    const std::string path = pFile->GetLibHFSPathName();
    if (pFile->IsDirectory()) {
        if (hfs_rmdir(fHfsVol, path.c_str()) != 0) {
            LOGI(" HFS rmdir failed '%s': '%s'", path.c_str(), HfsErrorText());
            dierr = kDIErrGeneric;
        }
    } else {
        if (hfs_delete(fHfsVol, path.c_str()) != 0) {
            LOGI(" HFS delete failed '%s': '%s'", path.c_str(), HfsErrorText());
            dierr = kDIErrGeneric;
        }
    }
    if (dierr == kDIErrNone) {
        if (fpFolderHint == pFile)
            fpFolderHint = nullptr;
        DeleteFileFromList(pFile);
    }
    FlushLibVolume("delete");
    return dierr;
}

DIError DiskFSHFS::RenameFile(A2File* pGenericFile, const char* newName)
{
    if (pGenericFile == nullptr || newName == nullptr || !IsValidFileName(newName) ||
        pGenericFile->IsVolumeDirectory())
        return kDIErrInvalidArg;
    DIError dierr = CheckWritable();
    if (dierr != kDIErrNone)
        return dierr;

    A2FileHFS* pFile = static_cast<A2FileHFS*>(pGenericFile);
    const std::string oldPath = pFile->GetLibHFSPathName();
    const std::string newPath = oldPath.substr(0, oldPath.rfind(':') + 1) + newName;
    // The library moves an entry into a folder that has the new name; here a taken name is refused
    // (a new case for the entry's own name is fine).
    hfsdirent dstEntry;
    if (hfs_stat(fHfsVol, newPath.c_str(), &dstEntry) == 0) {
        hfsdirent srcEntry;
        if (hfs_stat(fHfsVol, oldPath.c_str(), &srcEntry) != 0 || srcEntry.cnid != dstEntry.cnid) {
            LOGI(" HFS rename('%s','%s') failed: the name is taken", oldPath.c_str(), newPath.c_str());
            FlushLibVolume("rename");
            return kDIErrGeneric;
        }
    }
    if (hfs_rename(fHfsVol, oldPath.c_str(), newPath.c_str()) != 0) {
        LOGI(" HFS rename('%s','%s') failed: %s", oldPath.c_str(), newPath.c_str(), HfsErrorText());
        FlushLibVolume("rename");
        return kDIErrGeneric;
    }

    pFile->SetFileName(newName);
    RegeneratePathName(pFile);
    if (pFile->IsDirectory()) {
        for (A2File* pCur = GetNextFile(pFile); pCur != nullptr; pCur = GetNextFile(pCur))
            RegeneratePathName(static_cast<A2FileHFS*>(pCur));
    }
    FlushLibVolume("rename");
    return kDIErrNone;
}

DIError DiskFSHFS::RenameVolume(const char* newName)
{
    if (!IsValidVolumeName(newName))
        return kDIErrInvalidArg;
    DIError dierr = CheckWritable();
    if (dierr != kDIErrNone)
        return dierr;

    // The root folder's absolute path is the volume name and a colon.
    const std::string fromPath = std::string(fVolumeName) + ":";
    const std::string toPath = std::string(newName) + ":";
    if (hfs_rename(fHfsVol, fromPath.c_str(), toPath.c_str()) != 0) {
        LOGI(" HFS rename '%s' -> '%s' failed: %s", fromPath.c_str(), toPath.c_str(), HfsErrorText());
        FlushLibVolume("volume rename");
        return kDIErrGeneric;
    }

    strncpy(fVolumeName, newName, sizeof(fVolumeName) - 1);
    fVolumeName[sizeof(fVolumeName) - 1] = '\0';
    SetVolumeID();
    // The volume directory keeps a path no file can have, so that path lookups never land on it
    // instead of a folder of the same name.
    A2FileHFS* pVolDir = static_cast<A2FileHFS*>(GetNextFile(nullptr));
    pVolDir->SetFileName(fVolumeName);
    pVolDir->SetPathName(std::string(":") + fVolumeName);
    FlushLibVolume("volume rename");
    return kDIErrNone;
}

DIError DiskFSHFS::SetFileInfo(A2File* pGenericFile, uint32_t fileType, uint32_t auxType, uint32_t accessFlags)
{
    if (fpImg == nullptr || fpImg->GetReadOnly())
        return kDIErrAccessDenied;
    if (pGenericFile == nullptr)
        return kDIErrInvalidArg;
    DIError dierr = CheckWritable();
    if (dierr != kDIErrNone)
        return dierr;
    // Folders carry no type.
    if (pGenericFile->IsDirectory() || pGenericFile->IsVolumeDirectory()) {
        FlushLibVolume("set info");
        return kDIErrNone;
    }

    A2FileHFS* pFile = static_cast<A2FileHFS*>(pGenericFile);
    const std::string path = pFile->GetLibHFSPathName();
    hfsdirent dirEntry;
    if (hfs_stat(fHfsVol, path.c_str(), &dirEntry) != 0) {
        LOGI(" HFS unable to stat '%s': %s", path.c_str(), HfsErrorText());
        FlushLibVolume("set info");
        return kDIErrGeneric;
    }
    char macType[5];
    char macCreator[5];
    A2FileHFS::ConvertTypeToHFS(fileType, auxType, macType, macCreator);
    memcpy(dirEntry.u.file.type, macType, 4);
    memcpy(dirEntry.u.file.creator, macCreator, 4);
    ApplyAccess(accessFlags, &dirEntry);
    LOGI(" HFS setting '%s' to fdflags=0x%04x flags=0x%04x", path.c_str(), (unsigned) (uint16_t) dirEntry.fdflags,
         (unsigned) dirEntry.flags);
    if (hfs_setattr(fHfsVol, path.c_str(), &dirEntry) != 0) {
        LOGI(" HFS setattr '%s' failed: %s", path.c_str(), HfsErrorText());
        FlushLibVolume("set info");
        return kDIErrGeneric;
    }

    // The entry keeps the values as given, so GetFileType and GetAuxType hand back just these.
    pFile->fType = fileType;
    pFile->fCreator = auxType;
    pFile->fAccess = accessFlags;
    FlushLibVolume("set info");
    return kDIErrNone;
}

/* ---------------------------------------------------------------------------------------------- */
/* Formatting */

DIError DiskFSHFS::Format(DiskImg* pImg, const char* volName)
{
    if (pImg == nullptr || !IsValidVolumeName(volName))
        return kDIErrInvalidArg;
    if (fpImg != nullptr) {
        assert(!"Format on a volume that is already attached");
        return kDIErrInvalidArg;
    }
    if (!pImg->GetHasBlocks()) {
        LOGI(" HFS format needs block access");
        return kDIErrUnsupportedAccess;
    }
    if (pImg->GetReadOnly())
        return kDIErrAccessDenied;
    if ((unsigned long) pImg->GetNumBlocks() > UINT32_MAX) {
        LOGI(" HFS format: %ld blocks is too many", pImg->GetNumBlocks());
        return kDIErrTooBig;
    }

    SetDiskImg(pImg);
    fTotalBlocks = (uint32_t) pImg->GetNumBlocks();
    // Mode 0: no format options.
    if (hfs_callback_format(LibHFSCB, this, 0, volName) != 0) {
        LOGI("hfs_callback_format failed (%s)", HfsErrorText());
        return kDIErrGeneric;
    }
    SetDiskImg(nullptr);
    return kDIErrNone;
}

}  // namespace DiskImgLib
