/*
 * PascalWrite.cpp: changing Apple Pascal volumes: formatting, creating, writing, deleting and
 * renaming files, and renaming the volume.
 *
 * Every change loads the whole directory, edits it in memory, writes it back and frees it; the
 * in-memory file list is changed only after the directory was saved.
 */
#include "DiskImgDetail.h"

#include <algorithm>

#include <cstring>
#include <memory>

namespace DiskImgLib {

namespace {

// Offsets into slot 0 of the directory, which describes the volume instead of a file. The first
// five fields lie where a file entry keeps its own, but the name has only the 7 bytes from 0x07 to
// 0x0D; a longer one would overwrite the block total at 0x0E.
constexpr int kHdrFirstBlock = 0x00;
constexpr int kHdrNextBlock = 0x02;
constexpr int kHdrKind = 0x04;
constexpr int kHdrNameLen = 0x06;
constexpr int kHdrName = 0x07;
constexpr int kHdrTotalBlocks = 0x0E;
constexpr int kHdrNumFiles = 0x10;
constexpr int kHdrAccessWhen = 0x12;
constexpr int kHdrDateSet = 0x14;

// Offsets into a file's slot. The name field takes the 15 bytes from 0x07 to 0x15. The next-block
// field is exclusive: a file in blocks 50 and 51 stores 50 and 52.
constexpr int kEntFirstBlock = 0x00;
constexpr int kEntNextBlock = 0x02;
constexpr int kEntKind = 0x04;
constexpr int kEntNameLen = 0x06;
constexpr int kEntName = 0x07;
constexpr int kEntBytesRemaining = 0x16;
constexpr int kEntModWhen = 0x18;

/* ProDOS storage type of a plain file, the only kind a Pascal volume can hold. */
constexpr int kStorageSeedling = 1;

/* Largest single write a descriptor takes (a 24-bit length). */
constexpr size_t kMaxWriteLen = 0xFFFFFF;

/* Stores a name zero-padded to its 15-byte field, with its length byte. */
void PutEntryName(uint8_t* pEnt, const char* name)
{
    size_t len = strlen(name);
    assert(len <= (size_t) A2FilePascal::kMaxFileName);
    // The field is cleared before the copy so that a shorter name leaves no tail of the old one:
    // LONGNAME renamed to AB is stored as length 2, two letters and 13 zeros.
    pEnt[kEntNameLen] = (uint8_t) len;
    memset(&pEnt[kEntName], 0, A2FilePascal::kMaxFileName);
    memcpy(&pEnt[kEntName], name, len);
}

}  // namespace

/*
 * The bootstrap written to new volumes. The disk's start-up code would load the Pascal system; a
 * volume formatted here holds none, so block 0 just says so. It is entered at $0801 (the byte at
 * $0800 asks the boot ROM for one sector), clears the screen, prints the message through COUT
 * and stops.
 */
#define HI(c) ((uint8_t) ((c) | 0x80))
// The code is 20 bytes long, so the message starts at $0814, an address fixed in the LDA. Adding
// or removing an instruction means changing that address, the JMP target and the branch distances.
// The high bit set by HI suits COUT and keeps every character nonzero, as the loop ends at the
// 0x00 byte.
#define BOOT_MESSAGE_BLOCK                                                                            \
    {                                                                                                 \
        0x01,                   /* $0800: sectors to load */                                          \
        0x20, 0x58, 0xFC,       /* $0801: JSR HOME */                                                 \
        0xA0, 0x00,             /* $0804: LDY #0 */                                                   \
        0xB9, 0x14, 0x08,       /* $0806: LDA msg,Y */                                                \
        0xF0, 0x06,             /* $0809: BEQ $0811 */                                                \
        0x20, 0xED, 0xFD,       /* $080B: JSR COUT */                                                 \
        0xC8,                   /* $080E: INY */                                                      \
        0xD0, 0xF5,             /* $080F: BNE $0806 */                                                \
        0x4C, 0x11, 0x08,       /* $0811: JMP $0811 */                                                \
        /* $0814: msg */                                                                              \
        HI('N'), HI('O'), HI(' '), HI('P'), HI('A'), HI('S'), HI('C'), HI('A'), HI('L'), HI(' '),     \
        HI('S'), HI('Y'), HI('S'), HI('T'), HI('E'), HI('M'), HI(' '), HI('O'), HI('N'), HI(' '),     \
        HI('T'), HI('H'), HI('I'), HI('S'), HI(' '), HI('D'), HI('I'), HI('S'), HI('K'), 0x00,        \
    }

const uint8_t gPascal525Block0[512] = BOOT_MESSAGE_BLOCK;
const uint8_t gPascal525Block1[512] = {};
const uint8_t gPascal35Block0[512] = BOOT_MESSAGE_BLOCK;

#undef BOOT_MESSAGE_BLOCK
#undef HI

/* ---------------------------------------------------------------------------------------------- */
/* Formatting */

DIError DiskFSPascal::Format(DiskImg* pImg, const char* volName)
{
    // The name is checked before the image is attached, so a bad one changes nothing.
    if (!IsValidVolumeName(volName))
        return kDIErrInvalidArg;
    assert(fpImg == nullptr);
    // The image is lent to this object for the length of the call: WriteFormat and its helpers
    // work through fpImg, and it is detached again whether they succeed or fail. The assert
    // demands an object that has no image yet.
    SetDiskImg(pImg);

    DIError dierr = WriteFormat(volName);
    SetDiskImg(nullptr);
    return dierr;
}

// Needs fpImg to be set. The size is checked before the first block is written, so an unsupported
// image keeps its contents; if a later write fails, the blocks written before it stay changed.
DIError DiskFSPascal::WriteFormat(const char* volName)
{
    // Keeps the physical format and sector order but selects generic ProDOS block order, so that
    // the block numbers written below are not mapped through the file system format the image had
    // before.
    DIError dierr = fpImg->OverrideFormat(fpImg->GetPhysicalFormat(), DiskImg::kFormatGenericProDOSOrd,
                                          fpImg->GetSectorOrder());
    if (dierr != kDIErrNone) {
        LOGI(" Pascal format override failed");
        return dierr;
    }

    const long numBlocks = fpImg->GetNumBlocks();
    // 280 blocks of 512 bytes are a 140 KB disk and 1600 an 800 KB disk. WriteBootBlocks knows the
    // same two sizes, so a size added here needs a branch there as well.
    if (numBlocks != 280 && numBlocks != 1600) {
        LOGI(" Pascal can't format a volume of %ld blocks", numBlocks);
        return kDIErrInvalidArg;
    }

    dierr = WriteBootBlocks();
    if (dierr != kDIErrNone)
        return dierr;

    uint8_t blkBuf[kBlkSize];
    memset(blkBuf, 0, sizeof(blkBuf));
    size_t nameLen = strlen(volName);
    PutShortLE(&blkBuf[kHdrFirstBlock], 0);
    PutShortLE(&blkBuf[kHdrNextBlock], kFormatNextBlock);
    PutShortLE(&blkBuf[kHdrKind], 0);
    blkBuf[kHdrNameLen] = (uint8_t) nameLen;
    memcpy(&blkBuf[kHdrName], volName, nameLen);
    PutShortLE(&blkBuf[kHdrTotalBlocks], (uint16_t) numBlocks);
    // The count of 0 is what makes the directory empty. This header block is the only directory
    // block written here.
    PutShortLE(&blkBuf[kHdrNumFiles], 0);
    PutShortLE(&blkBuf[kHdrAccessWhen], 0);
    PutShortLE(&blkBuf[kHdrDateSet], kFormatDateSet);
    dierr = fpImg->WriteBlock(kVolHeaderBlock, blkBuf);
    if (dierr != kDIErrNone) {
        LOGI(" Pascal unable to write volume header");
        return dierr;
    }

    // The header just written is parsed again instead of setting the members by hand, so one that
    // LoadVolHeader refuses makes the format fail too.
    return LoadVolHeader();
}

DIError DiskFSPascal::WriteBootBlocks()
{
    static const uint8_t kZeroBlock[kBlkSize] = {};
    const uint8_t* pBlock0;
    const uint8_t* pBlock1;
    if (fpImg->GetNumBlocks() == 280) {
        pBlock0 = gPascal525Block0;
        pBlock1 = gPascal525Block1;
    } else if (fpImg->GetNumBlocks() == 1600) {
        pBlock0 = gPascal35Block0;
        pBlock1 = kZeroBlock;
    } else {
        LOGI(" Pascal boot blocks for blocks=%ld unknown", fpImg->GetNumBlocks());
        return kDIErrInternal;
    }

    DIError dierr = fpImg->WriteBlock(0, pBlock0);
    if (dierr == kDIErrNone)
        dierr = fpImg->WriteBlock(1, pBlock1);
    return dierr;
}

/* ---------------------------------------------------------------------------------------------- */
/* Files */

DIError DiskFSPascal::MakeFileNameUnique(char* fileName)
{
    // The name is changed in place and can grow, so the buffer must hold kMaxFileName + 1 bytes
    // whatever the length of the input. When all 999 numbers are taken, the name in it is still
    // the original.
    assert(strlen(fileName) <= (size_t) A2FilePascal::kMaxFileName);
    if (GetFileByName(fileName) == nullptr)
        return kDIErrNone;

    LOGI(" Pascal found duplicate of '%s', making unique", fileName);
    size_t nameLen = strlen(fileName);
    memset(fileName + nameLen, 0, A2FilePascal::kMaxFileName + 1 - nameLen);

    char extension[A2FilePascal::kMaxExtensionLen + 1] = "";
    size_t baseLen = nameLen;
    const char* dot = strrchr(fileName, '.');
    // A dot in first place does not start an extension, as that would leave an empty base; nor
    // does a tail longer than kMaxExtensionLen, its dot included. The number then goes after the
    // whole name.
    if (dot != nullptr && dot != fileName && strlen(dot) <= (size_t) A2FilePascal::kMaxExtensionLen) {
        strcpy(extension, dot);
        baseLen = (size_t) (dot - fileName);
    }
    const size_t extLen = strlen(extension);

    char digits[8];
    for (int n = 1; n <= 999; n++) {
        int digitLen = snprintf(digits, sizeof(digits), "%d", n);
        size_t pos;
        // With room left the number goes between base and extension; otherwise the base is cut so
        // that the result has exactly 15 characters. Taking .TEXT as the extension, A.TEXT becomes
        // A1.TEXT, while ABCDEFGHIJ.TEXT, already 15 long, gets position 15 - 5 - 1 = 9 and
        // becomes ABCDEFGHI1.TEXT.
        if (nameLen + digitLen < (size_t) A2FilePascal::kMaxFileName + 1)
            pos = baseLen;
        else
            pos = A2FilePascal::kMaxFileName - extLen - digitLen;
        char candidate[A2FilePascal::kMaxFileName + 1];
        memcpy(candidate, fileName, pos);
        memcpy(candidate + pos, digits, digitLen);
        memcpy(candidate + pos + digitLen, extension, extLen);
        candidate[pos + digitLen + extLen] = '\0';
        if (GetFileByName(candidate) == nullptr) {
            LOGI(" Pascal converted to unique name: %s", candidate);
            strcpy(fileName, candidate);
            return kDIErrNone;
        }
    }
    LOGI(" Pascal unable to make '%s' unique", fileName);
    return kDIErrFileExists;
}

// Answers whether a file would fit, without changing the volume. The size is compared with the
// largest single gap, not with the sum of the free blocks. *pBytesNeeded is set even when the
// answer is kDIErrDiskFull, and pReplaced may be null.
DIError DiskFSPascal::CheckSpaceFor(const CreateParms* pParms, const uint8_t* data, size_t dataLen,
                                    const uint8_t* /*rsrc*/, size_t /*rsrcLen*/, const A2File* pReplaced,
                                    di_off_t* pBytesNeeded)
{
    if (pParms == nullptr || (data == nullptr && dataLen > 0))
        return kDIErrInvalidArg;
    if (dataLen > kMaxWriteLen)
        return kDIErrTooBig;
    // A file is one run of blocks in the largest free area, never sparse; an empty one keeps a block.
    const long needed = std::max<long>(1, (long) ((dataLen + kBlkSize - 1) / kBlkSize));
    if (pBytesNeeded != nullptr)
        *pBytesNeeded = (di_off_t) needed * kBlkSize;
    // The runs between the files, with the replaced file's blocks joining the runs around them.
    long prevEnd = fNextBlock;
    long largest = 0;
    for (A2File* pA2 = GetNextFile(nullptr); pA2 != nullptr; pA2 = GetNextFile(pA2)) {
        // Leaving prevEnd alone merges the file's blocks with the gaps on both sides. With files
        // in blocks 6-9, 10-19 and 25-30 and the middle one replaced, the gap is 25 - 10 = 15
        // blocks instead of 5. This needs the list to be in block order.
        if (pA2 == pReplaced)
            continue;
        const auto* pFile = static_cast<const A2FilePascal*>(pA2);
        largest = std::max(largest, (long) pFile->fStartBlock - prevEnd);
        prevEnd = pFile->fNextBlock;
    }
    // The last gap ends at the end of the allocation area, not at a file. On a volume without
    // files this line alone yields the whole area.
    largest = std::max(largest, GetAllocEnd() - prevEnd);
    return needed <= largest ? kDIErrNone : kDIErrDiskFull;
}

// Makes an entry holding one block at the start of the largest free area; A2FDPascal::Write and
// Close settle the real size later. Each check comes before the directory is edited, and on a
// failure the unique_ptr frees the new object while the file list and fNumFiles stay as they were.
DIError DiskFSPascal::CreateFile(const CreateParms* pParms, A2File** ppNewFile)
{
    assert(pParms != nullptr && pParms->pathName != nullptr);
    if (pParms->storageType != kStorageSeedling) {
        // No folders and no resource forks on Pascal volumes; a user can ask for either.
        LOGI(" Pascal can only create plain files (storage type %d)", pParms->storageType);
        return kDIErrInvalidArg;
    }
    if (DIError dierr = CheckWritable(); dierr != kDIErrNone)
        return dierr;

    if (fNumFiles >= MaxFiles()) {
        LOGI("Pascal volume directory full (%d entries)", fNumFiles);
        return kDIErrVolumeDirFull;
    }

    char normalName[A2FilePascal::kMaxFileName + 1];
    DoNormalizePath(pParms->pathName, pParms->fssep, normalName);
    // The duplicate test uses the normalized name, the form that is stored. With kParmCreateUnique
    // set a clash alters the name, so the file created may not bear the name that was asked for.
    if (GetParameter(kParmCreateUnique) != 0) {
        DIError dierr = MakeFileNameUnique(normalName);
        if (dierr != kDIErrNone)
            return dierr;
    } else if (GetFileByName(normalName) != nullptr) {
        LOGI(" Pascal create: file '%s' already exists", normalName);
        return kDIErrFileExists;
    }

    int prevIdx;
    A2FilePascal* pPrevFile;
    DIError dierr = FindLargestFreeArea(&prevIdx, &pPrevFile);
    if (dierr != kDIErrNone)
        return dierr;

    auto pNewFile = std::make_unique<A2FilePascal>(this);
    // A null pPrevFile means that the gap lies before the first file, so the new one starts at
    // fNextBlock, where the directory ends.
    pNewFile->fStartBlock = pPrevFile != nullptr ? pPrevFile->fNextBlock : fNextBlock;
    pNewFile->fNextBlock = pNewFile->fStartBlock + 1;    // one block held until the file is written
    pNewFile->fFileType = A2FilePascal::ConvertFileType(pParms->fileType);
    strcpy(pNewFile->fFileName, normalName);
    pNewFile->fBytesRemaining = 0;
    pNewFile->fModWhen = A2FilePascal::ConvertPascalDate(time(nullptr));
    pNewFile->fLength = 0;

    dierr = LoadCatalog();
    if (dierr != kDIErrNone)
        return dierr;

    // Open a slot after the file before the gap; the directory stays in block order.
    const int slot = prevIdx + 1;
    // Files take slots 1 to fNumFiles, as slot 0 is the volume header. With 5 files and slot 3,
    // the 5 - 3 + 1 = 3 entries from 3 to 5 move to 4 to 6; with slot 6 nothing has to move. The
    // MaxFiles check above guarantees room for one more.
    if (slot <= fNumFiles) {
        memmove(&fDirectory[(slot + 1) * kDirectoryEntryLen], &fDirectory[slot * kDirectoryEntryLen],
                (size_t) (fNumFiles - slot + 1) * kDirectoryEntryLen);
    }
    uint8_t* pEnt = &fDirectory[slot * kDirectoryEntryLen];
    memset(pEnt, 0, kDirectoryEntryLen);
    PutShortLE(&pEnt[kEntFirstBlock], pNewFile->fStartBlock);
    PutShortLE(&pEnt[kEntNextBlock], pNewFile->fNextBlock);
    PutShortLE(&pEnt[kEntKind], (uint16_t) pNewFile->fFileType);
    PutEntryName(pEnt, pNewFile->fFileName);
    PutShortLE(&pEnt[kEntBytesRemaining], pNewFile->fBytesRemaining);
    PutShortLE(&pEnt[kEntModWhen], pNewFile->fModWhen);
    PutShortLE(&fDirectory[kHdrNumFiles], (uint16_t) (fNumFiles + 1));

    dierr = SaveCatalog();
    FreeCatalog();
    if (dierr != kDIErrNone) {
        LOGI(" Pascal create: unable to save directory");
        return dierr;
    }

    // The file goes into the list directly after pPrevFile, which keeps the list in block order.
    // CheckSpaceFor and A2FDPascal::Write depend on that order to find gaps and the next file's
    // start.
    fNumFiles++;
    A2FilePascal* pFile = pNewFile.release();
    InsertFileInList(pFile, pPrevFile);
    if (ppNewFile != nullptr)
        *ppNewFile = pFile;
    return kDIErrNone;
}

DIError DiskFSPascal::DeleteFile(A2File* pGenericFile)
{
    if (pGenericFile == nullptr)
        return kDIErrInvalidArg;
    if (DIError dierr = CheckWritable(); dierr != kDIErrNone)
        return dierr;
    // The Close of an open, modified descriptor looks the file's entry up again, so the entry must
    // not disappear before then.
    if (pGenericFile->IsFileOpen())
        return kDIErrFileOpen;

    auto* pFile = static_cast<A2FilePascal*>(pGenericFile);
    DIError dierr = LoadCatalog();
    if (dierr != kDIErrNone)
        return dierr;

    uint8_t* pEnt = FindDirEntry(pFile);
    if (pEnt == nullptr) {
        LOGI(" Pascal delete: entry for '%s' not found", pFile->fFileName);
        FreeCatalog();
        return kDIErrInternal;
    }
    // Move the later entries up; the old last slot keeps its stale bytes.
    uint8_t* pEnd = &fDirectory[(fNumFiles + 1) * kDirectoryEntryLen];
    uint8_t* pNextEnt = pEnt + kDirectoryEntryLen;
    // With 5 files and the third deleted, entries 4 and 5 move to 3 and 4. For the last file
    // pNextEnt equals pEnd and only the count changes. The file's data blocks are not touched:
    // without an entry they are simply part of a gap.
    if (pNextEnt < pEnd)
        memmove(pEnt, pNextEnt, (size_t) (pEnd - pNextEnt));
    PutShortLE(&fDirectory[kHdrNumFiles], (uint16_t) (fNumFiles - 1));

    dierr = SaveCatalog();
    FreeCatalog();
    if (dierr != kDIErrNone) {
        LOGI(" Pascal delete: unable to save directory");
        return dierr;
    }

    fNumFiles--;
    DeleteFileFromList(pFile);
    return kDIErrNone;
}

DIError DiskFSPascal::RenameFile(A2File* pGenericFile, const char* newName)
{
    if (pGenericFile == nullptr || newName == nullptr || !IsValidFileName(newName))
        return kDIErrInvalidArg;
    if (DIError dierr = CheckWritable(); dierr != kDIErrNone)
        return dierr;
    if (pGenericFile->IsFileOpen())
        return kDIErrFileOpen;

    auto* pFile = static_cast<A2FilePascal*>(pGenericFile);
    char normalName[A2FilePascal::kMaxFileName + 1];
    // The '\0' stands for no path separator, so the new name is taken as one file name and not as
    // a path.
    DoNormalizePath(newName, '\0', normalName);

    DIError dierr = LoadCatalog();
    if (dierr != kDIErrNone)
        return dierr;
    uint8_t* pEnt = FindDirEntry(pFile);
    if (pEnt == nullptr) {
        LOGI(" Pascal rename: entry for '%s' not found", pFile->fFileName);
        FreeCatalog();
        return kDIErrInternal;
    }
    PutEntryName(pEnt, normalName);
    dierr = SaveCatalog();
    FreeCatalog();
    if (dierr != kDIErrNone)
        return dierr;

    strcpy(pFile->fFileName, normalName);
    return kDIErrNone;
}

// Only the kind can change; the auxiliary type and access flags have no field in the entry and are
// ignored. An open file is accepted: Close rewrites just the next block, the byte count and the
// date, so it does not undo the new kind.
DIError DiskFSPascal::SetFileInfo(A2File* pGenericFile, uint32_t fileType, uint32_t /*auxType*/,
                                  uint32_t /*accessFlags*/)
{
    if (pGenericFile == nullptr)
        return kDIErrInvalidArg;
    if (DIError dierr = CheckWritable(); dierr != kDIErrNone)
        return dierr;

    auto* pFile = static_cast<A2FilePascal*>(pGenericFile);
    A2FilePascal::FileType newKind = A2FilePascal::ConvertFileType(fileType);

    DIError dierr = LoadCatalog();
    if (dierr != kDIErrNone)
        return dierr;
    uint8_t* pEnt = FindDirEntry(pFile);
    if (pEnt == nullptr) {
        LOGI(" Pascal set info: entry for '%s' not found", pFile->fFileName);
        FreeCatalog();
        return kDIErrInternal;
    }
    PutShortLE(&pEnt[kEntKind], (uint16_t) newKind);
    dierr = SaveCatalog();
    FreeCatalog();
    if (dierr != kDIErrNone)
        return dierr;

    pFile->fFileType = newKind;
    return kDIErrNone;
}

DIError DiskFSPascal::RenameVolume(const char* newName)
{
    if (!IsValidVolumeName(newName))
        return kDIErrInvalidArg;
    if (fpImg->GetReadOnly())
        return kDIErrAccessDenied;

    char normalName[A2FilePascal::kMaxFileName + 1];
    DoNormalizePath(newName, '\0', normalName);
    size_t nameLen = strlen(normalName);
    assert(nameLen <= (size_t) kMaxVolNameLen);

    DIError dierr = LoadCatalog();
    if (dierr != kDIErrNone)
        return dierr;
    // The length byte decides how much of the field counts, so bytes of a longer old name may
    // remain behind the new one.
    fDirectory[kHdrNameLen] = (uint8_t) nameLen;
    memcpy(&fDirectory[kHdrName], normalName, nameLen);
    dierr = SaveCatalog();
    FreeCatalog();
    if (dierr != kDIErrNone)
        return dierr;

    strcpy(fVolumeName, normalName);
    SetVolumeID();
    return kDIErrNone;
}

/* ---------------------------------------------------------------------------------------------- */
/* A2FDPascal: writing */

DIError A2FDPascal::Write(const void* buf, size_t len, size_t* /*pActual*/)
{
    auto* pFile = static_cast<A2FilePascal*>(fpFile);
    auto* pFS = static_cast<DiskFSPascal*>(pFile->GetDiskFS());

    // Files never grow or move: only a new file's single write is accepted.
    if (fOffset != 0 || fOpenEOF != 0 || fOpenBlocksUsed != 1 || fModified || (buf == nullptr && len > 0) ||
        len > kMaxWriteLen) {
        LOGI(" Pascal write refused (off=%ld eof=%ld blocks=%ld len=%zu)", (long) fOffset, (long) fOpenEOF,
             (long) fOpenBlocksUsed, len);
        return kDIErrInvalidArg;
    }
    DiskImg* pImg = pFS->GetDiskImg();
    if (pImg->GetReadOnly())
        return kDIErrAccessDenied;
    if (pFS->GetFSDamaged())
        return kDIErrDamagedFilesystem;

    // The whole length is checked against the room up to the next file, or up to the end of the
    // allocation area for the last one, before the first block is written. A write of 1000 bytes
    // needs (1000 + 511) / 512 = 2 blocks.
    const long neededBlocks = (long) ((len + DiskFSPascal::kBlkSize - 1) / DiskFSPascal::kBlkSize);
    A2File* pNext = pFS->GetNextFile(pFile);
    long limit = pNext != nullptr ? static_cast<A2FilePascal*>(pNext)->fStartBlock : pFS->GetAllocEnd();
    long availBlocks = limit - pFile->fStartBlock;
    if (neededBlocks > availBlocks) {
        LOGI(" Pascal write of %ld blocks won't fit in %ld", neededBlocks, availBlocks);
        return kDIErrDiskFull;
    }

    const auto* pIn = static_cast<const uint8_t*>(buf);
    uint8_t blkBuf[DiskFSPascal::kBlkSize];
    size_t remaining = len;
    long block = pFile->fStartBlock;
    while (remaining > 0) {
        size_t thisCount = remaining < (size_t) DiskFSPascal::kBlkSize ? remaining : DiskFSPascal::kBlkSize;
        memcpy(blkBuf, pIn, thisCount);
        // The tail of the last block is zeroed so that no bytes of the previous block go to disk
        // with it: of 1000 bytes the second block gets 488, then 24 zeros.
        if (thisCount < (size_t) DiskFSPascal::kBlkSize)
            memset(blkBuf + thisCount, 0, DiskFSPascal::kBlkSize - thisCount);
        DIError dierr = pImg->WriteBlock(block, blkBuf);
        // This return comes before fModified is set, so Close leaves the directory alone and the
        // entry stays as it was created.
        if (dierr != kDIErrNone) {
            LOGI(" Pascal write of block %ld failed", block);
            return dierr;
        }
        pIn += thisCount;
        remaining -= thisCount;
        block++;
    }

    // An empty file keeps its one block: an entry without blocks would read back as damaged.
    fOpenBlocksUsed = neededBlocks > 0 ? neededBlocks : 1;
    // Only the descriptor changes here; Close carries the values into the directory. fModified is
    // set after an empty write too, so a second write is refused either way.
    fOpenEOF = (di_off_t) len;
    fOffset = (di_off_t) len;
    fModified = true;
    return kDIErrNone;
}

// Records a finished write in the directory entry, or nothing if there was none. The descriptor is
// closed on success and failure alike, and the caller learns of a failed update from the result
// alone.
DIError A2FDPascal::Close()
{
    DIError dierr = kDIErrNone;
    if (fModified) {
        auto* pFile = static_cast<A2FilePascal*>(fpFile);
        auto* pFS = static_cast<DiskFSPascal*>(pFile->GetDiskFS());

        const uint16_t newNext = (uint16_t) (pFile->fStartBlock + fOpenBlocksUsed);
        uint16_t bytesRemaining;
        // The field counts the bytes used in the last block, so an exact multiple stores 512 and
        // not 0. From start block 50, 1000 bytes give next block 52 and 488, 1024 bytes give 52
        // and 512, and an empty file gives 51 and 0.
        if (fOpenEOF == 0)
            bytesRemaining = 0;
        else if (fOpenEOF % DiskFSPascal::kBlkSize == 0)
            bytesRemaining = DiskFSPascal::kBlkSize;
        else
            bytesRemaining = (uint16_t) (fOpenEOF % DiskFSPascal::kBlkSize);
        const uint16_t modWhen = A2FilePascal::ConvertPascalDate(time(nullptr));

        dierr = pFS->LoadCatalog();
        if (dierr == kDIErrNone) {
            uint8_t* pEnt = pFS->FindDirEntry(pFile);
            if (pEnt == nullptr) {
                LOGI(" Pascal close: entry for '%s' not found", pFile->fFileName);
                dierr = kDIErrInternal;
            } else {
                PutShortLE(&pEnt[kEntNextBlock], newNext);
                PutShortLE(&pEnt[kEntBytesRemaining], bytesRemaining);
                PutShortLE(&pEnt[kEntModWhen], modWhen);
                dierr = pFS->SaveCatalog();
            }
        }
        pFS->FreeCatalog();

        if (dierr == kDIErrNone) {
            pFile->fLength = fOpenEOF;
            pFile->fNextBlock = newNext;
            pFile->fBytesRemaining = bytesRemaining;
            pFile->fModWhen = modWhen;
        }
    }

    // The result is kept in a local variable because this call gives the descriptor up; no member
    // should be used after it.
    fpFile->CloseDescr(this);
    return dierr;
}

}  // namespace DiskImgLib
