/*
 * Pascal.cpp: Apple Pascal volumes: recognition, the directory scan, the entries and reading files.
 * Changes to the volume (create, write, delete, rename, format) are in PascalWrite.cpp.
 */
#include "DiskImgDetail.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace DiskImgLib {

namespace {

/* Volume header (directory entry 0). */
constexpr int kHdrFirstBlock = 0x00;
// Block number just past the directory, so the directory fills kVolHeaderBlock up to but not
// including this value.
constexpr int kHdrNextBlock = 0x02;
constexpr int kHdrKind = 0x04;
constexpr int kHdrNameLen = 0x06;
// The name has the seven bytes 0x07 to 0x0D, which is why its length must never exceed 7: the
// block total follows directly.
constexpr int kHdrName = 0x07;
constexpr int kHdrTotalBlocks = 0x0E;
constexpr int kHdrNumFiles = 0x10;
constexpr int kHdrAccessWhen = 0x12;
constexpr int kHdrDateSet = 0x14;
constexpr int kHdrStuff1 = 0x16;
constexpr int kHdrStuff2 = 0x18;

/* File entry. */
constexpr int kEntFirstBlock = 0x00;
// Exclusive end of the file's run. A file in blocks 10, 11 and 12 stores 10 and 13.
constexpr int kEntNextBlock = 0x02;
constexpr int kEntKind = 0x04;
constexpr int kEntNameLen = 0x06;
// Fifteen bytes, 0x07 to 0x15, directly before the bytes-remaining word.
constexpr int kEntName = 0x07;
// Number of bytes in use in the file's last block, not in the whole file.
constexpr int kEntBytesRemaining = 0x16;
constexpr int kEntModWhen = 0x18;

}  // namespace

/* ---------------------------------------------------------------------------------------------- */
/* DiskFSPascal: recognition and scanning */

DiskFSPascal::DiskFSPascal()
    : fStartBlock(0), fNextBlock(0), fTotalBlocks(0), fNumFiles(0), fAccessWhen(0), fDateSetWhen(0),
      fStuff1(0), fStuff2(0), fDiskIsGood(false), fEarlyDamage(false), fDirectory(nullptr)
{
    fVolumeName[0] = '\0';
    fVolumeID[0] = '\0';
}

DiskFSPascal::~DiskFSPascal()
{
    // An operation always frees the directory before returning.
    assert(fDirectory == nullptr);
    // In a build without asserts the check above vanishes, and this still releases a buffer left
    // behind. Freeing a null pointer does nothing.
    FreeCatalog();
}

// Tries the volume header block under each candidate sector order and accepts the first that
// yields a plausible header: first block 0, kind 0 and a legal volume name. Only the header is
// examined, so directory damage shows up later, in Initialize. pOrder and pFormat are written only
// on success.
DIError DiskFSPascal::TestFS(DiskImg* pImg, DiskImg::SectorOrder* pOrder, DiskImg::FSFormat* pFormat,
                             FSLeniency /*leniency*/)
{
    DiskImg::SectorOrder ordering[DiskImg::kSectorOrderMax];
    DiskImg::GetSectorOrderArray(ordering, *pOrder);

    uint8_t blkBuf[kBlkSize];
    for (int i = 0; i < DiskImg::kSectorOrderMax; i++) {
        if (ordering[i] == DiskImg::kSectorOrderUnknown)
            continue;
        // A failed read rules out this order only; another order may map the block to sectors that
        // do read.
        if (pImg->ReadBlockSwapped(kVolHeaderBlock, blkBuf, ordering[i], DiskImg::kSectorOrderProDOS) !=
            kDIErrNone) {
            continue;
        }
        if (blkBuf[kHdrFirstBlock] != 0 || blkBuf[kHdrFirstBlock + 1] != 0 || blkBuf[kHdrKind] != 0 ||
            blkBuf[kHdrKind + 1] != 0) {
            continue;
        }
        int nameLen = blkBuf[kHdrNameLen];
        // Must come before the memcpy, since volName has room for kMaxVolNameLen characters and
        // the terminator.
        if (nameLen < 1 || nameLen > kMaxVolNameLen)
            continue;
        char volName[kMaxVolNameLen + 1];
        memcpy(volName, &blkBuf[kHdrName], nameLen);
        volName[nameLen] = '\0';
        if (!IsValidVolumeName(volName))
            continue;

        *pOrder = ordering[i];
        *pFormat = DiskImg::kFormatPascal;
        return kDIErrNone;
    }

    LOGI(" Pascal didn't find valid FS");
    return kDIErrFilesystemNotFound;
}

// Mounts the volume in a fixed order: LoadVolHeader supplies the directory end and file count that
// ProcessCatalog needs, and the usage scan walks the file list that ProcessCatalog builds.
DIError DiskFSPascal::Initialize(DiskImg* pImg, InitMode initMode)
{
    SetDiskImg(pImg);
    fDiskIsGood = false;
    fEarlyDamage = false;

    // Sized by the image and not by the header's block total, so a file that runs past the
    // volume's stated end but stays inside the image can still be charted.
    DIError dierr = fVolumeUsage.Create(fpImg->GetNumBlocks());
    if (dierr != kDIErrNone)
        return dierr;

    dierr = LoadVolHeader();
    if (dierr != kDIErrNone)
        return dierr;
    dierr = ProcessCatalog();
    if (dierr != kDIErrNone)
        return dierr;

    // A listing does not need the block map, so the scan may be put off; FinishUsageScan then has
    // to run before the map or fDiskIsGood means anything.
    if (initMode == kInitModeListing && DeferUsageScan())
        return kDIErrNone;
    return FinishUsageScan();
}

// Charts the blocks first, then sets the verdict on the disk. Expects the file list to be
// complete.
DIError DiskFSPascal::FinishUsageScan()
{
    ScanFileUsage();
    CheckDiskIsGood();
    return kDIErrNone;
}

DIError DiskFSPascal::LoadVolHeader()
{
    uint8_t blkBuf[kBlkSize];
    DIError dierr = fpImg->ReadBlock(kVolHeaderBlock, blkBuf);
    if (dierr != kDIErrNone)
        return dierr;

    fStartBlock = GetShortLE(&blkBuf[kHdrFirstBlock]);
    fNextBlock = GetShortLE(&blkBuf[kHdrNextBlock]);
    // The block is read afresh here, so the mask bounds the copy at 7 characters whatever the byte
    // holds.
    int nameLen = blkBuf[kHdrNameLen] & 0x07;
    memcpy(fVolumeName, &blkBuf[kHdrName], nameLen);
    fVolumeName[nameLen] = '\0';
    fTotalBlocks = GetShortLE(&blkBuf[kHdrTotalBlocks]);
    fNumFiles = GetShortLE(&blkBuf[kHdrNumFiles]);
    fAccessWhen = GetShortLE(&blkBuf[kHdrAccessWhen]);
    fDateSetWhen = GetShortLE(&blkBuf[kHdrDateSet]);
    fStuff1 = GetShortLE(&blkBuf[kHdrStuff1]);
    fStuff2 = GetShortLE(&blkBuf[kHdrStuff2]);
    SetVolumeID();

    // A mismatch is only logged. GetAllocEnd later takes the smaller of the two sizes, so new
    // space is not looked for past either end.
    if (fTotalBlocks != fpImg->GetNumBlocks()) {
        LOGI(" Pascal WARNING: total (%u) != img (%ld)", fTotalBlocks, fpImg->GetNumBlocks());
    }
    if (fNextBlock > kMaxNextBlock) {
        fpImg->AddNote(DiskImg::kNoteWarning, "Pascal directory is too big (%d blocks); trimming.",
                       fNextBlock - fStartBlock);
    }
    int maxFiles = MaxFiles();
    // ProcessCatalog and FindDirEntry index the directory buffer up to fNumFiles, so the count has
    // to be capped before either runs. fEarlyDamage carries the fact to CheckDiskIsGood, as no
    // file exists yet to attach it to.
    if (fNumFiles > maxFiles) {
        fpImg->AddNote(DiskImg::kNoteWarning, "Pascal fNumFiles (%d) exceeds max files (%d); trimming.\n",
                       fNumFiles, maxFiles);
        fEarlyDamage = true;
        fNumFiles = (uint16_t) maxFiles;
    }
    return kDIErrNone;
}

void DiskFSPascal::SetVolumeID()
{
    snprintf(fVolumeID, sizeof(fVolumeID), "Pascal %s:", fVolumeName);
}

// Turns each directory entry into an A2FilePascal, in directory order. Bad block runs do not stop
// the scan: the file is still listed, marked damaged or suspicious, so the rest of the volume
// stays readable.
DIError DiskFSPascal::ProcessCatalog()
{
    DIError dierr = LoadCatalog();
    if (dierr != kDIErrNone)
        return dierr;

    const long imgBlocks = fpImg->GetNumBlocks();
    // End of the last good run seen so far; a file starting below it overlaps something.
    long prevEnd = fNextBlock;
    // Entry 0 is the volume header, so file entries run from 1 to fNumFiles inclusive.
    for (int i = 1; i <= fNumFiles; i++) {
        const uint8_t* pEnt = &fDirectory[i * kDirectoryEntryLen];
        auto pFile = std::make_unique<A2FilePascal>(this);

        pFile->fStartBlock = GetShortLE(&pEnt[kEntFirstBlock]);
        pFile->fNextBlock = GetShortLE(&pEnt[kEntNextBlock]);
        pFile->fFileType = GetShortLE(&pEnt[kEntKind]);
        // At most 15 characters survive the mask, which are all the bytes the entry has for a
        // name.
        int nameLen = pEnt[kEntNameLen] & 0x0F;
        memcpy(pFile->fFileName, &pEnt[kEntName], nameLen);
        pFile->fFileName[nameLen] = '\0';
        pFile->fBytesRemaining = GetShortLE(&pEnt[kEntBytesRemaining]);
        pFile->fModWhen = GetShortLE(&pEnt[kEntModWhen]);

        // A value equal to the block size is legal and means the last block is full; only larger
        // ones are clamped.
        if (pFile->fBytesRemaining > kBlkSize) {
            LOGI(" Pascal invalid 'bytes remaining' (%d) in '%s'", pFile->fBytesRemaining, pFile->fFileName);
            pFile->fBytesRemaining = kBlkSize;
            pFile->SetQuality(A2File::kFileSuspicious);
        }

        if (pFile->fNextBlock > pFile->fStartBlock) {
            // The last block counts only for its used bytes. With 512-byte blocks, a run from 10
            // to 13 with 100 bytes remaining gives 3 * 512 + 100 - 512 = 1124.
            pFile->fLength = (di_off_t) (pFile->fNextBlock - pFile->fStartBlock) * kBlkSize +
                             pFile->fBytesRemaining - kBlkSize;
        } else {
            // No blocks, or a run that goes backwards: nothing to read.
            pFile->fLength = 0;
            pFile->SetDamaged("its blocks %u to %u run backwards or are empty", pFile->fStartBlock,
                              pFile->fNextBlock);
        }

        if (pFile->fStartBlock < prevEnd)
            pFile->SetDamaged("it starts at block %u, inside the blocks before it (up to %ld)", pFile->fStartBlock,
                              prevEnd - 1);

        if (pFile->fNextBlock > imgBlocks) {
            // The run and its length stay as stored: the blocks inside the image still read, the
            // rest fail to.
            pFile->SetDamaged("its blocks %ld to %ld lie past the end of the image (%ld blocks)",
                              std::max<long>(pFile->fStartBlock, imgBlocks), (long) pFile->fNextBlock - 1, imgBlocks);
        } else {
            // Past the header's total but still inside the image, the data can be read, so this is
            // suspicious and not damaged.
            if (pFile->fNextBlock > fTotalBlocks) {
                LOGI(" Pascal file '%s' ends past the volume (%u vs %u)", pFile->fFileName,
                     pFile->fNextBlock, fTotalBlocks);
                pFile->SetQuality(A2File::kFileSuspicious);
            }
            // Moves forward only. With files at 6-20, 8-10 and 15-18 (ends exclusive), the end
            // stays at 20 after the second, so the third is still caught as overlapping.
            if (pFile->fNextBlock > prevEnd)
                prevEnd = pFile->fNextBlock;
        }

        // The list takes ownership, so the unique_ptr lets go only here, once the entry is filled
        // in.
        AddFileToList(pFile.release());
    }

    // The buffer is needed only while entries are parsed; LoadCatalog asserts that none is held
    // when the next operation begins.
    FreeCatalog();
    return kDIErrNone;
}

// Claims one block for a purpose. The first claim sets it; a second claim of any kind turns the
// purpose into a conflict, which is how overlapping files become visible in the map.
void DiskFSPascal::SetBlockUsage(long block, VolumeUsage::ChunkPurpose purpose)
{
    VolumeUsage::ChunkState cstate;
    // Blocks the map does not cover end up here and are skipped, without stopping the caller's
    // loop.
    if (fVolumeUsage.GetChunkState(block, &cstate) != kDIErrNone) {
        LOGI(" Pascal unable to get state of bl=%ld", block);
        return;
    }
    if (cstate.isUsed) {
        cstate.purpose = VolumeUsage::kPurposeConflict;
        LOGI(" Pascal conflicting uses for bl=%ld", block);
    } else {
        cstate.isUsed = true;
        cstate.isMarkedUsed = true;
        cstate.purpose = purpose;
    }
    fVolumeUsage.SetChunkState(block, &cstate);
}

void DiskFSPascal::ScanFileUsage()
{
    // Blocks 0 and 1 lie before the directory and belong to no file, so they are claimed by hand.
    SetBlockUsage(0, VolumeUsage::kPurposeSystem);
    SetBlockUsage(1, VolumeUsage::kPurposeSystem);
    for (long block = kVolHeaderBlock; block < fNextBlock; block++)
        SetBlockUsage(block, VolumeUsage::kPurposeVolumeDir);

    for (A2File* pA2 = GetNextFile(nullptr); pA2 != nullptr; pA2 = GetNextFile(pA2)) {
        auto* pFile = static_cast<A2FilePascal*>(pA2);
        // A damaged file keeps its stored run, which may reach past the image, so the loop is cut
        // at the image's last block.
        const long end = std::min<long>(pFile->fNextBlock, fpImg->GetNumBlocks());
        for (long block = pFile->fStartBlock; block < end; block++)
            SetBlockUsage(block, VolumeUsage::kPurposeUserData);
    }
}

void DiskFSPascal::CheckDiskIsGood()
{
    // AddFileQualityNotes stands first so that it runs, and adds its notes, even when fEarlyDamage
    // already decides the result.
    fDiskIsGood = AddFileQualityNotes() && !fEarlyDamage;
}

/* ---------------------------------------------------------------------------------------------- */
/* The directory buffer */

DIError DiskFSPascal::LoadCatalog()
{
    assert(fDirectory == nullptr);
    // fNextBlock comes straight from the disk and sets both the allocation size and the number of
    // blocks read, so it is checked before either.
    if (fNextBlock < kMinNextBlock || fNextBlock > kMaxNextBlock) {
        LOGI(" Pascal directory ends at bad block %u", fNextBlock);
        return kDIErrDamagedFilesystem;
    }

    const int numBlocks = fNextBlock - kVolHeaderBlock;
    fDirectory = new (std::nothrow) uint8_t[(size_t) numBlocks * kBlkSize];
    if (fDirectory == nullptr)
        return kDIErrMalloc;

    for (int i = 0; i < numBlocks; i++) {
        DIError dierr = fpImg->ReadBlock(kVolHeaderBlock + i, &fDirectory[i * kBlkSize]);
        if (dierr != kDIErrNone) {
            // Leaves no half-filled buffer behind, and keeps the assert at the top true for the
            // next call.
            FreeCatalog();
            return dierr;
        }
    }
    return kDIErrNone;
}

// Writes the whole buffer back over the blocks it came from. It stops at the first error, with the
// earlier blocks already written, and never frees the buffer; that stays with the caller.
DIError DiskFSPascal::SaveCatalog()
{
    assert(fDirectory != nullptr);
    const int numBlocks = fNextBlock - kVolHeaderBlock;
    for (int i = 0; i < numBlocks; i++) {
        DIError dierr = fpImg->WriteBlock(kVolHeaderBlock + i, &fDirectory[i * kBlkSize]);
        if (dierr != kDIErrNone)
            return dierr;
    }
    return kDIErrNone;
}

void DiskFSPascal::FreeCatalog()
{
    delete[] fDirectory;
    // Null is the sign that no directory is loaded, which LoadCatalog, FindDirEntry and
    // SaveCatalog all assert on.
    fDirectory = nullptr;
}

// Finds a file's raw entry by its start block, then confirms it by name. The result points into
// fDirectory, so it is good only until FreeCatalog, and edits reach the disk only through
// SaveCatalog.
uint8_t* DiskFSPascal::FindDirEntry(const A2FilePascal* pFile) const
{
    assert(fDirectory != nullptr);
    for (int i = 1; i <= fNumFiles; i++) {
        uint8_t* pEnt = &fDirectory[i * kDirectoryEntryLen];
        if (GetShortLE(&pEnt[kEntFirstBlock]) != pFile->fStartBlock)
            continue;
        char name[A2FilePascal::kMaxFileName + 1];
        int nameLen = pEnt[kEntNameLen] & 0x0F;
        memcpy(name, &pEnt[kEntName], nameLen);
        name[nameLen] = '\0';
        if (strcmp(name, pFile->fFileName) != 0) {
            LOGI(" Pascal entry at block %u is '%s', expected '%s'", pFile->fStartBlock, name,
                 pFile->fFileName);
            // The loaded directory and the file object disagree, so no entry is returned instead
            // of one that might belong to another file.
            return nullptr;
        }
        return pEnt;
    }
    return nullptr;
}

/* ---------------------------------------------------------------------------------------------- */
/* Names */

bool DiskFSPascal::IsValidFileName(const char* name)
{
    if (name == nullptr)
        return false;
    size_t len = strlen(name);
    if (len < 1 || len > (size_t) A2FilePascal::kMaxFileName)
        return false;
    for (const char* cp = name; *cp != '\0'; cp++) {
        unsigned char ch = (unsigned char) *cp;
        // Only printable ASCII without the space passes, less the characters in kInvalidNameChars.
        if (ch < '!' || ch > '~' || strchr(A2FilePascal::kInvalidNameChars, ch) != nullptr)
            return false;
    }
    return true;
}

bool DiskFSPascal::IsValidVolumeName(const char* name)
{
    if (name == nullptr || strlen(name) > (size_t) kMaxVolNameLen)
        return false;
    // Volume names obey the file name rules, including the ban on empty names, with the shorter
    // length limit checked above.
    return IsValidFileName(name);
}

// Makes a legal name from the last path component by dropping illegal characters and raising lower
// case: "my file" becomes "MYFILE". outBuf must hold kMaxFileName + 1 characters.
void DiskFSPascal::DoNormalizePath(const char* path, char fssep, char* outBuf)
{
    if (fssep != '\0') {
        const char* lastSep = strrchr(path, fssep);
        if (lastSep != nullptr)
            path = lastSep + 1;
    }

    int outLen = 0;
    // The limit counts characters kept, so dropped ones do not use up room.
    for (const char* cp = path; *cp != '\0' && outLen < A2FilePascal::kMaxFileName; cp++) {
        unsigned char ch = (unsigned char) *cp;
        if (ch < '!' || ch > '~' || strchr(A2FilePascal::kInvalidNameChars, ch) != nullptr)
            continue;
        if (ch >= 'a' && ch <= 'z')
            ch = (unsigned char) (ch - 'a' + 'A');
        outBuf[outLen++] = (char) ch;
    }
    outBuf[outLen] = '\0';
    // An empty name is not valid, so a path with no usable character gets a fixed one.
    if (outLen == 0)
        strcpy(outBuf, "BLANK");
}

DIError DiskFSPascal::NormalizePath(const char* path, char fssep, char* normalizedBuf,
                                    int* pNormalizedBufLen)
{
    assert(path != nullptr && pNormalizedBufLen != nullptr);
    char tmpBuf[A2FilePascal::kMaxFileName + 1];
    DoNormalizePath(path, fssep, tmpBuf);
    int needed = (int) strlen(tmpBuf) + 1;
    // A null or short buffer gets the size needed, terminator included, so a caller can ask first
    // and call again.
    if (*pNormalizedBufLen < needed || normalizedBuf == nullptr) {
        *pNormalizedBufLen = needed;
        return kDIErrWritePastEOF;
    }
    memcpy(normalizedBuf, tmpBuf, needed);
    *pNormalizedBufLen = needed;
    return kDIErrNone;
}

/* ---------------------------------------------------------------------------------------------- */
/* Free space */

long DiskFSPascal::GetAllocEnd() const
{
    long imgBlocks = fpImg->GetNumBlocks();
    return fTotalBlocks < imgBlocks ? (long) fTotalBlocks : imgBlocks;
}

long DiskFSPascal::GetLargestFreeArea() const
{
    int idx = 0;
    A2FilePascal* pPrev = nullptr;
    long blocks = 0;
    // A full disk is an error to FindLargestFreeArea but simply 0 blocks here.
    return FindLargestFreeArea(&idx, &pPrev, &blocks) == kDIErrNone ? blocks : 0;
}

// Measures the gap before each file and the one after the last, and reports the largest. The index
// is the number of files ahead of the gap, and the file pointer is null when it lies right after
// the directory. The outputs are untouched when the disk is full.
DIError DiskFSPascal::FindLargestFreeArea(int* pPrevIdx, A2FilePascal** ppPrevFile, long* pBlocks) const
{
    long prevEnd = fNextBlock;
    long bestGap = 0;
    int bestIdx = -1;
    A2FilePascal* pBestPrev = nullptr;

    int idx = 0;
    A2FilePascal* pPrev = nullptr;
    for (A2File* pA2 = GetNextFile(nullptr); pA2 != nullptr; pA2 = GetNextFile(pA2)) {
        auto* pFile = static_cast<A2FilePascal*>(pA2);
        long gap = (long) pFile->fStartBlock - prevEnd;
        // Strictly greater, so of equal gaps the earliest wins, and a gap of zero is never chosen.
        if (gap > bestGap) {
            bestGap = gap;
            bestIdx = idx;
            pBestPrev = pPrev;
        }
        prevEnd = pFile->fNextBlock;
        pPrev = pFile;
        idx++;
    }
    // The tail counts as a gap too. With a directory ending at 6, files at 6-10 and 14-20 and an
    // end of 30, the gaps are 0, 4 and 10, so the index is 2.
    long gap = GetAllocEnd() - prevEnd;
    if (gap > bestGap) {
        bestGap = gap;
        bestIdx = idx;
        pBestPrev = pPrev;
    }

    if (bestIdx < 0) {
        LOGI(" Pascal no free blocks");
        return kDIErrDiskFull;
    }
    LOGI(" Pascal largest gap is %ld blocks after %d files", bestGap, bestIdx);
    *pPrevIdx = bestIdx;
    *ppPrevFile = pBestPrev;
    if (pBlocks != nullptr)
        *pBlocks = bestGap;
    return kDIErrNone;
}

DIError DiskFSPascal::GetFreeSpaceCount(long* pTotalUnits, long* pFreeUnits, int* pUnitSize) const
{
    EnsureUsageScan();
    long prevEnd = fNextBlock;
    long freeBlocks = 0;
    for (A2File* pA2 = GetNextFile(nullptr); pA2 != nullptr; pA2 = GetNextFile(pA2)) {
        auto* pFile = static_cast<A2FilePascal*>(pA2);
        // Adds up all gaps, so the total can exceed what one file can get: a file needs one
        // contiguous run, which GetLargestFreeArea reports.
        freeBlocks += (long) pFile->fStartBlock - prevEnd;
        prevEnd = pFile->fNextBlock;
    }
    freeBlocks += GetAllocEnd() - prevEnd;

    *pTotalUnits = fTotalBlocks;
    *pFreeUnits = freeBlocks;
    *pUnitSize = kBlkSize;
    return kDIErrNone;
}

/* ---------------------------------------------------------------------------------------------- */
/* A2FilePascal */

A2FilePascal::A2FilePascal(DiskFS* pDiskFS)
    : A2File(pDiskFS), fStartBlock(0), fNextBlock(0), fFileType(0), fBytesRemaining(0), fModWhen(0),
      fLength(0), fpOpenFile(nullptr)
{
    memset(fFileName, 0, sizeof(fFileName));
}

A2FilePascal::~A2FilePascal()
{
    // The file owns its open descriptor; callers of Open only borrow the pointer.
    delete fpOpenFile;
}

// Maps the stored kind to a ProDOS-style type. ConvertFileType is the inverse, so the two switches
// must change together or a type will not survive the round trip.
uint32_t A2FilePascal::GetFileType() const
{
    switch (fFileType) {
    case kTypeUntyped: return 0x00;
    case kTypeBad: return 0x01;
    case kTypeCode: return 0x02;
    case kTypeText: return 0x03;
    case kTypeInfo: return 0xF3;
    case kTypeData: return 0x05;
    case kTypeGraf: return 0xF4;
    case kTypeFoto: return 0x08;
    case kTypeSecureDir: return 0xF5;
    default:
        LOGI("Pascal WARNING: found invalid file type %d", (int) fFileType);
        return 0x00;
    }
}

A2FilePascal::FileType A2FilePascal::ConvertFileType(uint32_t prodosType)
{
    switch (prodosType) {
    case 0x00: return kTypeUntyped;
    case 0x01: return kTypeBad;
    case 0x02: return kTypeCode;
    case 0x03: return kTypeText;
    case 0x08: return kTypeFoto;
    case 0xF3: return kTypeInfo;
    case 0xF4: return kTypeGraf;
    case 0xF5: return kTypeSecureDir;
    // Covers 0x05, the value GetFileType gives for data, and every type with no Pascal
    // counterpart.
    default: return kTypeData;
    }
}

time_t A2FilePascal::GetModWhen() const
{
    return ConvertPascalDate(fModWhen);
}

// Unpacks month (bits 0-3), day (bits 4-8) and year (bits 9-15). For example 0xAAF3 gives month 3,
// day 15 and year 85, so 15 March 1985. Month 0 means no date and gives 0.
time_t A2FilePascal::ConvertPascalDate(uint16_t pascalDate)
{
    int month = pascalDate & 0x0F;
    if (month == 0)
        return 0;
    int day = (pascalDate >> 4) & 0x1F;
    int year = (pascalDate >> 9) & 0x7F;
    if (year == 100) {
        LOGI("Pascal WARNING: date with year=100");
        year = 2000;
    } else if (year < 40) {
        // Two-digit years pivot at 40: 39 is read as 2039 and 40 as 1940.
        year += 2000;
    } else if (year < 100) {
        year += 1900;
    } else {
        year = 2000 + (year - 100);
    }

    struct tm tmbuf;
    memset(&tmbuf, 0, sizeof(tmbuf));
    tmbuf.tm_year = year - 1900;
    tmbuf.tm_mon = month - 1;
    tmbuf.tm_mday = day;
    // Lets mktime decide whether daylight saving applied, as the stored date does not say.
    tmbuf.tm_isdst = -1;
    time_t when = mktime(&tmbuf);
    if (when == (time_t) -1)
        return 0;
    return when;
}

uint16_t A2FilePascal::ConvertPascalDate(time_t unixDate)
{
    // These values stand for no usable date and become 0, which the reverse conversion reads as no
    // date.
    if (unixDate == 0 || unixDate == -1 || unixDate == -2)
        return 0;
    struct tm tmbuf;
    if (localtime_r(&unixDate, &tmbuf) == nullptr)
        return 0;
    int year = tmbuf.tm_year + 1900;
    if (year >= 1900 && year < 2000) {
        year -= 1900;
    } else if (year >= 2000 && year < 2100) {
        year -= 2000;
    } else {
        LOGI("WHOOPS: got year %u from %d", (unsigned) year, (int) tmbuf.tm_year);
        year = 70;
    }
    // tm_mon counts from 0 and the stored month from 1. For 15 March 1985 this is 3 | 240 | 43520,
    // or 0xAAF3.
    return (uint16_t) ((tmbuf.tm_mon + 1) | (tmbuf.tm_mday << 4) | (year << 9));
}

void A2FilePascal::Dump() const
{
    LOGI("A2FilePascal '%s'", fFileName);
    LOGI("  start=%u next=%u type=%u", fStartBlock, fNextBlock, (unsigned) fFileType);
    LOGI("  bytesRem=%u modWhen=0x%04x length=%ld", fBytesRemaining, fModWhen, (long) fLength);
}

DIError A2FilePascal::Open(A2FileDescr** ppOpenFile, bool readOnly, bool rsrcFork)
{
    DiskFS* pFS = GetDiskFS();
    if (!readOnly) {
        if (pFS->GetDiskImg()->GetReadOnly())
            return kDIErrAccessDenied;
        // Writing relies on the block layout being right, so a damaged volume can be opened only
        // for reading.
        if (pFS->GetFSDamaged())
            return kDIErrDamagedFilesystem;
    }
    // One descriptor per file at a time, since fpOpenFile is the only place to keep it.
    if (fpOpenFile != nullptr)
        return kDIErrImageAlreadyOpen;
    if (rsrcFork)
        return kDIErrForkNotFound;

    auto* pOpenFile = new A2FDPascal(this);
    pOpenFile->fOffset = 0;
    // The descriptor works from its own copy of the length; Read and Seek check against this copy
    // and not fLength.
    pOpenFile->fOpenEOF = fLength;
    pOpenFile->fOpenBlocksUsed = fNextBlock > fStartBlock ? fNextBlock - fStartBlock : 0;
    pOpenFile->fModified = false;

    fpOpenFile = pOpenFile;
    *ppOpenFile = pOpenFile;
    return kDIErrNone;
}

void A2FilePascal::CloseDescr(A2FileDescr* pOpenFile)
{
    // The descriptor must be the one Open handed out; it is deleted here, so the caller's pointer
    // is dead afterwards.
    assert(pOpenFile != nullptr && pOpenFile == fpOpenFile);
    (void) pOpenFile;
    delete fpOpenFile;
    fpOpenFile = nullptr;
}

/* ---------------------------------------------------------------------------------------------- */
/* A2FDPascal: reading and positioning */

DIError A2FDPascal::Read(void* buf, size_t len, size_t* pActual)
{
    auto* pFile = static_cast<A2FilePascal*>(fpFile);

    DIError dierr = LimitReadToEOF(fOffset, fOpenEOF, &len, pActual);
    if (dierr != kDIErrNone || len == 0)
        return dierr;

    DiskImg* pImg = pFile->GetDiskFS()->GetDiskImg();
    uint8_t blkBuf[DiskFSPascal::kBlkSize];
    auto* pOut = static_cast<uint8_t*>(buf);
    long block = pFile->fStartBlock + (long) (fOffset / DiskFSPascal::kBlkSize);
    int bufOffset = (int) (fOffset % DiskFSPascal::kBlkSize);
    size_t remaining = len;
    while (remaining > 0) {
        dierr = pImg->ReadBlock(block, blkBuf);
        if (dierr != kDIErrNone) {
            LOGI(" Pascal error reading file '%s'", pFile->fFileName);
            return dierr;
        }
        size_t thisCount = DiskFSPascal::kBlkSize - bufOffset;
        if (thisCount > remaining)
            thisCount = remaining;
        memcpy(pOut, &blkBuf[bufOffset], thisCount);
        pOut += thisCount;
        remaining -= thisCount;
        // Only the first block can start in the middle.
        bufOffset = 0;
        block++;
    }

    // Moves only after every block was read, so a failed read leaves the position where it was.
    fOffset += (di_off_t) len;
    return kDIErrNone;
}

DIError A2FDPascal::Seek(di_off_t offset, DIWhence whence)
{
    return SeekWithinEOF(&fOffset, offset, whence, fOpenEOF);
}

DIError A2FDPascal::GetStorage(long sectorIdx, long* pTrack, long* pSector) const
{
    auto* pFile = static_cast<A2FilePascal*>(fpFile);
    if (sectorIdx < 0)
        return kDIErrInvalidIndex;
    // Two 256-byte sectors make a block. In a file starting at block 6, sector 5 is the second
    // half of block 8.
    long block = pFile->fStartBlock + sectorIdx / 2;
    if (block >= pFile->fNextBlock)
        return kDIErrInvalidIndex;
    DiskImg* pImg = pFile->GetDiskFS()->GetDiskImg();
    // A damaged file's run may reach past the image, where no track and sector exist.
    if (!pImg->GetHasSectors() || block >= pImg->GetNumBlocks())
        return kDIErrInvalidIndex;
    BlockToTrackSector(block, (sectorIdx & 1) != 0, pTrack, pSector);
    return kDIErrNone;
}

DIError A2FDPascal::GetStorage(long blockIdx, long* pBlock) const
{
    auto* pFile = static_cast<A2FilePascal*>(fpFile);
    if (blockIdx < 0)
        return kDIErrInvalidIndex;
    long block = pFile->fStartBlock + blockIdx;
    if (block >= pFile->fNextBlock)
        return kDIErrInvalidIndex;
    *pBlock = block;
    return kDIErrNone;
}

long A2FDPascal::GetSectorCount() const
{
    auto* pFile = static_cast<A2FilePascal*>(fpFile);
    // A backwards or empty run counts as 0, matching the zero length ProcessCatalog gives it.
    return pFile->fNextBlock > pFile->fStartBlock ? (long) (pFile->fNextBlock - pFile->fStartBlock) * 2 : 0;
}

long A2FDPascal::GetBlockCount() const
{
    auto* pFile = static_cast<A2FilePascal*>(fpFile);
    return pFile->fNextBlock > pFile->fStartBlock ? (long) (pFile->fNextBlock - pFile->fStartBlock) : 0;
}

}  // namespace DiskImgLib
