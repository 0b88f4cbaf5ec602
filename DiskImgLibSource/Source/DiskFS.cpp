/*
 * DiskFS.cpp: what every volume, entry and open fork shares: the file and sub-volume lists,
 * parameters, image attachment, qualities, and the unknown volume.
 */
#include "DiskImgDetail.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <strings.h>

namespace DiskImgLib {

/* ---------------------------------------------------------------------------------------------- */
/* SubVolume */

DiskFS::SubVolume::~SubVolume()
{
    // The volume's destructor calls SetDiskImg(nullptr), which reaches into the image to drop its
    // reference count. With the image deleted first, that call would touch freed memory.
    delete fpDiskFS;    // detaches from its image first
    delete fpDiskImg;
}

// Takes ownership of both pointers, since the destructor deletes them. The caller must not free
// either one afterwards.
void DiskFS::SubVolume::Create(DiskImg* pDiskImg, DiskFS* pDiskFS)
{
    assert(pDiskImg != nullptr);
    assert(pDiskFS != nullptr);
    fpDiskImg = pDiskImg;
    fpDiskFS = pDiskFS;
}

/* ---------------------------------------------------------------------------------------------- */
/* DiskFS */

DiskFS::DiskFS()
    : fpImg(nullptr), fScanMode(kSubVolScanOff), fpA2Head(nullptr), fpA2Tail(nullptr),
      fpSubVolumeHead(nullptr), fpSubVolumeTail(nullptr)
{
    for (long& parm : fParmTable)
        parm = 0;
    fParmTable[kParmCreateUnique] = 0;
    fParmTable[kParmProDOSAllowLowerCase] = 1;
    fParmTable[kParmProDOSAllocSparse] = 1;
}

DiskFS::~DiskFS()
{
    // Sub-volumes go first because their images may look through this volume's image.
    // SetDiskImg(nullptr) then detaches this volume, but the image itself is not deleted here and
    // stays with its owner.
    DeleteSubVolumeList();
    DeleteFileList();
    SetDiskImg(nullptr);
    fVolumeUsage.Destroy();
}

// A volume without an image counts as read-only. Access is tested before damage, so a damaged
// volume on a read-only image reports kDIErrAccessDenied.
DIError DiskFS::CheckWritable() const
{
    if (fpImg == nullptr || fpImg->GetReadOnly())
        return kDIErrAccessDenied;
    if (GetFSDamaged())
        return kDIErrDamagedFilesystem;
    return kDIErrNone;
}

// From here to RenameVolume, the base class refuses the operation without looking at its arguments
// or filling in outputs, so a volume type gains an operation by supplying its own version.
DIError DiskFS::Format(DiskImg*, const char*) { return kDIErrNotSupported; }

DIError DiskFS::NormalizePath(const char*, char, char*, int*) { return kDIErrNotSupported; }

DIError DiskFS::CreateFile(const CreateParms*, A2File**) { return kDIErrNotSupported; }

DIError DiskFS::DeleteFile(A2File*) { return kDIErrNotSupported; }

DIError DiskFS::RenameFile(A2File*, const char*) { return kDIErrNotSupported; }

DIError DiskFS::SetFileInfo(A2File*, uint32_t, uint32_t, uint32_t) { return kDIErrNotSupported; }

DIError DiskFS::RenameVolume(const char*) { return kDIErrNotSupported; }

// Keeps the image's count of attached volumes in step with fpImg: the old image loses one
// reference and the new one gains one. DiskImg::CloseImage refuses to run while that count is not
// zero.
void DiskFS::SetDiskImg(DiskImg* pImg)
{
    if (pImg == nullptr && fpImg == nullptr) {
        LOGI("SetDiskImg: no-op (both NULL)");
        return;
    }
    // Attaching the same image again must not count twice, or one later detach would leave the
    // count above zero and block closing.
    if (pImg == fpImg) {
        LOGI("SetDiskImg: no-op (old == new)");
        return;
    }
    if (fpImg != nullptr)
        fpImg->RemoveDiskFS(this);
    if (pImg != nullptr)
        pImg->AddDiskFS(this);
    fpImg = pImg;
}

long DiskFS::GetParameter(DiskFSParameter parm) const
{
    assert(parm > kParmUnknown && parm < kParmMax);
    return fParmTable[parm];
}

// Sets the value here and recursively in the sub-volumes below, so a change made at the top
// reaches nested volumes. Sub-volumes added later get it through CopyInheritables.
void DiskFS::SetParameter(DiskFSParameter parm, long value)
{
    assert(parm > kParmUnknown && parm < kParmMax);
    fParmTable[parm] = value;
    for (SubVolume* pSub = fpSubVolumeHead; pSub != nullptr; pSub = pSub->GetNext())
        pSub->GetDiskFS()->SetParameter(parm, value);
}

// Iterates the list: pass null for the first entry, then the last one returned, until null comes
// back. Deleting the current entry before asking for its successor would read freed memory.
A2File* DiskFS::GetNextFile(A2File* pCurrent) const
{
    return pCurrent == nullptr ? fpA2Head : pCurrent->fpNext;
}

long DiskFS::GetFileCount() const
{
    long count = 0;
    for (A2File* pFile = fpA2Head; pFile != nullptr; pFile = pFile->fpNext)
        count++;
    return count;
}

// Compares whole path names, not just the last component, and returns the first match in list
// order. Without a compare function, case is ignored.
A2File* DiskFS::GetFileByName(const char* name, int (*compareFunc)(const char*, const char*))
{
    if (compareFunc == nullptr)
        compareFunc = strcasecmp;
    for (A2File* pFile = fpA2Head; pFile != nullptr; pFile = pFile->fpNext) {
        if (compareFunc(pFile->GetPathName(), name) == 0)
            return pFile;
    }
    return nullptr;
}

DiskFS::SubVolume* DiskFS::GetNextSubVolume(const SubVolume* pCurrent) const
{
    return pCurrent == nullptr ? fpSubVolumeHead : pCurrent->GetNext();
}

// Sub-volumes are flushed before this volume's own image, because their writes land in the
// parent's data and must be there when the parent is written out. The first failure ends the call
// with the parent image still unflushed.
DIError DiskFS::Flush(DiskImg::FlushMode mode)
{
    for (SubVolume* pSub = fpSubVolumeHead; pSub != nullptr; pSub = pSub->GetNext()) {
        assert(pSub->GetDiskFS()->GetDiskImg() == pSub->GetDiskImg());
        DIError dierr = pSub->GetDiskFS()->Flush(mode);
        if (dierr != kDIErrNone)
            return dierr;
    }
    assert(fpImg != nullptr);
    return fpImg->FlushImage(mode);
}

void DiskFS::SetAllReadOnly(bool readOnly)
{
    if (fpImg != nullptr)
        fpImg->SetReadOnly(readOnly);
    for (SubVolume* pSub = fpSubVolumeHead; pSub != nullptr; pSub = pSub->GetNext())
        pSub->GetDiskFS()->SetAllReadOnly(readOnly);
}

// A damaged entry sets both flags, since damaged is also "not good"; a suspicious one sets just
// the second. An empty list leaves both false.
void DiskFS::ScanForDamagedFiles(bool* pDamaged, bool* pSuspicious)
{
    *pDamaged = *pSuspicious = false;
    for (A2File* pFile = fpA2Head; pFile != nullptr; pFile = pFile->fpNext) {
        if (pFile->GetQuality() == A2File::kFileDamaged)
            *pDamaged = true;
        if (pFile->GetQuality() != A2File::kFileGood)
            *pSuspicious = true;
    }
}

// Returns true when no entry is damaged or suspicious. Needs an attached image as soon as there is
// something to report, because the notes are stored there.
bool DiskFS::AddFileQualityNotes()
{
    bool damaged, suspicious;
    ScanForDamagedFiles(&damaged, &suspicious);
    if (damaged) {
        fpImg->AddNote(DiskImg::kNoteWarning, "One or more files are damaged.");
        // A wrecked hard-disk volume can hold thousands; the first ones say enough.
        constexpr int kMaxNamed = 20;
        int named = 0, more = 0;
        for (A2File* pFile = fpA2Head; pFile != nullptr; pFile = pFile->fpNext) {
            if (pFile->GetQuality() != A2File::kFileDamaged)
                continue;
            // Past the limit, entries are just counted. With 23 damaged files, 20 are named and a
            // last note says "3 more files are damaged."; with 21 it reads "1 more file is
            // damaged."
            if (named == kMaxNamed) {
                more++;
                continue;
            }
            const std::string& reason = pFile->GetDamageReason();
            fpImg->AddNote(DiskImg::kNoteWarning, "'%s' is damaged: %s.", pFile->GetPathName(),
                           reason.empty() ? "its structure is broken" : reason.c_str());
            named++;
        }
        if (more > 0)
            fpImg->AddNote(DiskImg::kNoteWarning, "%d more file%s damaged.", more, more == 1 ? " is" : "s are");
    } else if (suspicious) {
        fpImg->AddNote(DiskImg::kNoteWarning, "One or more files look suspicious.");
    }
    return !damaged && !suspicious;
}

void DiskFS::DumpFileList()
{
    LOGI("DiskFS file list contents:");
    for (A2File* pFile = fpA2Head; pFile != nullptr; pFile = pFile->fpNext)
        LOGI(" %s", pFile->GetPathName());
}

// Appends in constant time through the tail pointer. The entry must not be linked yet, and the
// list owns it from here on: DeleteFileList and DeleteFileFromList delete it.
void DiskFS::AddFileToList(A2File* pFile)
{
    assert(pFile->GetNext() == nullptr);
    if (fpA2Head == nullptr) {
        assert(fpA2Tail == nullptr);
        fpA2Head = fpA2Tail = pFile;
    } else {
        fpA2Tail->fpNext = pFile;
        fpA2Tail = pFile;
    }
}

// Places pFile after pPrev, or at the head when pPrev is null. For the list A, A/x, C, inserting a
// root entry D after A puts it behind A/x, whereas a child of A goes directly behind A.
void DiskFS::InsertFileInList(A2File* pFile, A2File* pPrev)
{
    assert(pFile->GetNext() == nullptr);
    if (fpA2Head == nullptr) {
        assert(pPrev == nullptr);
        fpA2Head = fpA2Tail = pFile;
        return;
    }
    if (pPrev == nullptr) {
        pFile->fpNext = fpA2Head;
        fpA2Head = pFile;
        return;
    }
    // A directory's subtree stays contiguous: an entry placed after a directory it does not belong
    // to lands after the directory's last descendant.
    if (pPrev->IsDirectory() && pFile->GetParent() != pPrev)
        pPrev = SkipSubdir(pPrev);
    pFile->fpNext = pPrev->fpNext;
    pPrev->fpNext = pFile;
    if (fpA2Tail == pPrev)
        fpA2Tail = pFile;
}

// Returns the last descendant of pSubdir, or pSubdir itself when it has none. It relies on
// subtrees being contiguous. For A, A/x, A/B, A/B/y, C, skipping A walks to A/B, recurses to
// A/B/y, then stops at C because its parent is not A.
A2File* DiskFS::SkipSubdir(A2File* pSubdir)
{
    if (pSubdir->GetNext() == nullptr)
        return pSubdir;
    A2File* pCur = pSubdir;
    while (true) {
        A2File* pNext = pCur->GetNext();
        if (pNext == nullptr || pNext->GetParent() != pSubdir)
            return pCur;
        pCur = pNext;
        if (pNext->IsDirectory())
            pCur = SkipSubdir(pNext);
    }
}

// Unlinks and deletes one entry, found by address. The caller's pointer is dead afterwards.
void DiskFS::DeleteFileFromList(A2File* pFile)
{
    A2File* pPrev = nullptr;
    for (A2File* pCur = fpA2Head; pCur != nullptr; pPrev = pCur, pCur = pCur->fpNext) {
        if (pCur != pFile)
            continue;
        if (pPrev == nullptr)
            fpA2Head = pCur->fpNext;
        else
            pPrev->fpNext = pCur->fpNext;
        // Removing the last entry moves the tail back one; when it was the sole entry, pPrev is
        // null and the list ends up with both head and tail null, as AddFileToList expects.
        if (fpA2Tail == pCur)
            fpA2Tail = pPrev;
        delete pCur;
        return;
    }
    LOGI("GLITCH: couldn't find element to delete!");
    assert(false);
}

void DiskFS::DeleteFileList()
{
    A2File* pFile = fpA2Head;
    while (pFile != nullptr) {
        A2File* pNext = pFile->fpNext;
        delete pFile;
        pFile = pNext;
    }
    fpA2Head = fpA2Tail = nullptr;
}

void DiskFS::DeleteSubVolumeList()
{
    SubVolume* pSub = fpSubVolumeHead;
    while (pSub != nullptr) {
        SubVolume* pNext = pSub->GetNext();
        delete pSub;
        pSub = pNext;
    }
    fpSubVolumeHead = fpSubVolumeTail = nullptr;
}

// On success this volume owns both objects. On each early return nothing is linked, so they remain
// the caller's. The volume must already be attached to exactly the image passed in.
void DiskFS::AddSubVolumeToList(DiskImg* pDiskImg, DiskFS* pDiskFS)
{
    if (pDiskImg == nullptr || pDiskFS == nullptr) {
        LOGI(" DiskFS bogus sub volume ptrs %08lx %08lx", (unsigned long) (uintptr_t) pDiskImg,
             (unsigned long) (uintptr_t) pDiskFS);
        assert(false);
        return;
    }
    if (pDiskImg == fpImg || pDiskFS == this) {
        LOGI(" DiskFS attempt to add self to sub-vol list");
        assert(false);
        return;
    }
    if (pDiskFS->GetDiskImg() == nullptr) {
        LOGI(" DiskFS lacks a DiskImg pointer");
        assert(false);
        return;
    }
    // Either pointer appearing twice would make DeleteSubVolumeList delete the same object twice.
    for (SubVolume* pSub = fpSubVolumeHead; pSub != nullptr; pSub = pSub->GetNext()) {
        if (pSub->GetDiskImg() == pDiskImg || pSub->GetDiskFS() == pDiskFS) {
            LOGI(" DiskFS multiple adds on diskimg or diskfs");
            assert(false);
            return;
        }
    }
    assert(pDiskFS->GetDiskImg() == pDiskImg);

    SubVolume* pSubVol = new SubVolume;
    pSubVol->Create(pDiskImg, pDiskFS);
    if (fpSubVolumeHead == nullptr) {
        assert(fpSubVolumeTail == nullptr);
        fpSubVolumeHead = fpSubVolumeTail = pSubVol;
    } else {
        fpSubVolumeTail->SetNext(pSubVol);
        fpSubVolumeTail = pSubVol;
    }
    CopyInheritables(pDiskFS);
}

// Deletes the volume together with its image. A volume that is not in the list is silently
// ignored, unlike the file counterpart, which asserts.
void DiskFS::DeleteSubVolume(const DiskFS* pDiskFS)
{
    SubVolume* pPrev = nullptr;
    for (SubVolume* pSub = fpSubVolumeHead; pSub != nullptr; pPrev = pSub, pSub = pSub->GetNext()) {
        if (pSub->GetDiskFS() != pDiskFS)
            continue;
        if (pPrev == nullptr)
            fpSubVolumeHead = pSub->GetNext();
        else
            pPrev->SetNext(pSub->GetNext());
        if (fpSubVolumeTail == pSub)
            fpSubVolumeTail = pPrev;
        delete pSub;
        return;
    }
}

// Gives a new sub-volume the parent's current parameters and scan mode, overwriting whatever it
// had set for itself before being added.
void DiskFS::CopyInheritables(DiskFS* pNewFS)
{
    for (int i = 0; i < kParmMax; i++)
        pNewFS->fParmTable[i] = fParmTable[i];
    pNewFS->fScanMode = fScanMode;
}

/* ---------------------------------------------------------------------------------------------- */
/* A2File and A2FileDescr */

DiskImg::FSFormat A2File::GetFSFormat() const
{
    return fpDiskFS->GetDiskImg()->GetFSFormat();
}

// Quality can only get worse through this method: good to suspicious to damaged. Marking a damaged
// file suspicious is quietly ignored, while trying to return a bad file to good trips the assert.
void A2File::SetQuality(FileQuality quality)
{
    if (quality == kFileGood && fFileQuality != kFileGood) {
        assert(!"only ResetQuality clears a bad quality");
        return;
    }
    if (quality == kFileSuspicious && fFileQuality == kFileDamaged)
        return;
    fFileQuality = quality;
}

void A2File::SetDamaged(const char* format, ...)
{
    char buf[256];
    va_list args;
    va_start(args, format);
    vsnprintf(buf, sizeof(buf), format, args);
    va_end(args);
    LOGI(" '%s' is damaged: %s", GetPathName(), buf);
    // The first reason is kept, since later problems often follow from it. If SetQuality marked
    // the file damaged without giving a reason, the text is filled in now.
    if (fFileQuality != kFileDamaged || fDamageReason.empty())
        fDamageReason = buf;
    fFileQuality = kFileDamaged;
}

// Builds the text for a block that could not be used. The error code matters only for a block
// number below the image's block count; otherwise the range itself is the explanation.
std::string A2File::BlockProblem(const char* what, long block, DIError err) const
{
    char buf[160];
    const long imgBlocks = fpDiskFS->GetDiskImg()->GetNumBlocks();
    if (block >= imgBlocks)
        snprintf(buf, sizeof(buf), "%s %ld lies past the end of the image (%ld blocks)", what, block, imgBlocks);
    else
        snprintf(buf, sizeof(buf), "%s %ld cannot be read (%s)", what, block, DIStrError(err));
    return buf;
}

// Plain arithmetic in file-system order, with no skew applied. With 16 sectors per track, block 9
// starts at index 18, which gives track 1, sector 2; its second half is sector 3.
void A2FileDescr::BlockToTrackSector(long block, bool secondHalf, long* pTrack, long* pSector) const
{
    const DiskImg* pImg = fpFile->GetDiskFS()->GetDiskImg();
    assert(block < pImg->GetNumBlocks());
    int numSectPerTrack = pImg->GetNumSectPerTrack();
    long idx = block * 2 + (secondHalf ? 1 : 0);
    *pTrack = idx / numSectPerTrack;
    *pSector = idx % numSectPerTrack;
}

// The inverse of BlockToTrackSector: track 1, sector 3 with 16 sectors per track is index 19, so
// block 9, second half.
void A2FileDescr::TrackSectorToBlock(long track, long sector, long* pBlock, bool* pSecondHalf) const
{
    const DiskImg* pImg = fpFile->GetDiskFS()->GetDiskImg();
    int numSectPerTrack = pImg->GetNumSectPerTrack();
    assert(track < pImg->GetNumTracks());
    assert(sector < numSectPerTrack);
    long idx = track * numSectPerTrack + sector;
    *pBlock = idx / 2;
    *pSecondHalf = (idx & 1) != 0;
}

// Accepts positions from 0 through eof inclusive and changes *pOffset only on success. With eof
// 100, seeking to 100 works, 101 fails, and -10 from the end gives 90.
DIError A2FileDescr::SeekWithinEOF(di_off_t* pOffset, di_off_t offset, DIWhence whence, di_off_t eof)
{
    di_off_t newOffset;
    switch (whence) {
    case kSeekSet:
        newOffset = offset;
        break;
    case kSeekEnd:
        if (offset > 0)
            return kDIErrInvalidArg;
        newOffset = eof + offset;
        break;
    case kSeekCur:
        newOffset = *pOffset + offset;
        break;
    default:
        return kDIErrInvalidArg;
    }
    if (newOffset < 0 || newOffset > eof)
        return kDIErrInvalidArg;
    *pOffset = newOffset;
    return kDIErrNone;
}

// A caller that passes pActual accepts a short read; one that passes null gets an error instead,
// with *pLen unchanged. At offset 90 of 100, a request for 20 bytes becomes 10 or fails with
// kDIErrReadPastEOF. At or past the end, 0 bytes are available.
DIError A2FileDescr::LimitReadToEOF(di_off_t offset, di_off_t eof, size_t* pLen, size_t* pActual)
{
    const di_off_t available = offset < eof ? eof - offset : 0;
    if ((di_off_t) *pLen > available) {
        if (pActual == nullptr)
            return kDIErrReadPastEOF;
        *pLen = (size_t) available;
    }
    if (pActual != nullptr)
        *pActual = *pLen;
    return kDIErrNone;
}

/* ---------------------------------------------------------------------------------------------- */
/* DiskFSUnknown */

DiskFSUnknown::DiskFSUnknown()
{
    strcpy(fVolumeName, "[Unknown]");
    strcpy(fVolumeID, "Unknown FS");
}

DIError DiskFSUnknown::Initialize(DiskImg* pImg, InitMode /*initMode*/)
{
    SetDiskImg(pImg);
    return kDIErrNone;
}

// A null or overlong description leaves the existing names alone. The limit applies to the
// description, before the brackets and the "Unknown FS - " prefix are added.
void DiskFSUnknown::SetVolumeInfo(const char* descr)
{
    if (descr == nullptr || strlen(descr) > 64)
        return;
    snprintf(fVolumeName, sizeof(fVolumeName), "[%s]", descr);
    snprintf(fVolumeID, sizeof(fVolumeID), "Unknown FS - %s", descr);
}

}  // namespace DiskImgLib
