/*
 * ProDOS.cpp: recognising and reading ProDOS volumes.
 *
 * The whole directory tree is read into the volume's flat file list (a directory's contents follow
 * its entry, depth first), every file's blocks are recorded in the usage map and compared with the
 * volume bitmap, and a volume that shows damage lists and reads but refuses writing. Everything read
 * from the disk (links, counts, block numbers, lengths) is checked before it is used.
 */
#include "DiskImgDetail.h"
#include "LocalTime.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <new>

#include <sys/mman.h>

namespace DiskImgLib {

namespace {

/* Directory block links. */
constexpr int kPrevLinkOffset = 0x00;
constexpr int kNextLinkOffset = 0x02;
// Entries start right after the two 2-byte links. In a key block the first of them is the header,
// which is why the header offsets begin at 0x04 too.
constexpr int kFirstEntryOffset = 0x04;

/* Header entry of a directory key block (offsets within the block). */
constexpr int kHdrStorageNameLen = 0x04;
constexpr int kHdrName = 0x05;
constexpr int kHdrModWhen = 0x16;
constexpr int kHdrLowerCaseFlags = 0x1A;
constexpr int kHdrCreateWhen = 0x1C;
constexpr int kHdrVersion = 0x20;
constexpr int kHdrMinVersion = 0x21;
constexpr int kHdrAccess = 0x22;
constexpr int kHdrEntryLength = 0x23;
constexpr int kHdrEntriesPerBlock = 0x24;
constexpr int kHdrFileCount = 0x25;
// From 0x27 on the two kinds of header differ: a volume header has the bitmap pointer and block
// total there, a subdirectory header the parent's block, entry number and entry length. Which
// names apply depends on the directory the block came from.
constexpr int kHdrBitMapPointer = 0x27;
constexpr int kHdrTotalBlocks = 0x29;
constexpr int kHdrParentPointer = 0x27;
constexpr int kHdrParentEntry = 0x29;
constexpr int kHdrParentEntryLength = 0x2A;

/* A ProDOS 24-bit end of file. */
uint32_t GetEOF24(const uint8_t* buf)
{
    // The low byte comes first. The largest result is 0xFFFFFF, which rounds up to 32768 blocks;
    // LoadBlockList relies on this limit for its number of index groups.
    return (uint32_t) buf[0] | ((uint32_t) buf[1] << 8) | ((uint32_t) buf[2] << 16);
}

/* True when a stored (upper-case) name holds only what a ProDOS name may hold. */
bool IsPlausibleStoredName(const uint8_t* name, int len)
{
    // An empty name is refused, while lower-case letters pass. Callers test the bytes as stored,
    // before case flags are applied, because those flags can turn a dot into a space, which this
    // check would refuse.
    if (len < 1)
        return false;
    for (int i = 0; i < len; i++) {
        const uint8_t ch = name[i];
        const bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '.';
        if (!ok)
            return false;
    }
    return true;
}

}  // namespace

/* ---------------------------------------------------------------------------------------------- */
/* DiskFSProDOS */

DiskFSProDOS::DiskFSProDOS()
    : fVolumeName{}, fAccess(0), fCreateWhen(0), fModWhen(0), fBitMapPointer(0), fTotalBlocks(0),
      fFileCount(0), fBlockUseMap(nullptr), fAllocHint(0), fDiskIsGood(false), fEarlyDamage(false)
{
}

DiskFSProDOS::~DiskFSProDOS()
{
    FreeVolBitmap();
    // The entries may live in the arena, which goes before the base class would delete them.
    DeleteFileList();
}

/* Block 2 read in one order: a volume directory key block? */
static DIError TestImage(DiskImg* pImg, DiskImg::SectorOrder imageOrder)
{
    uint8_t blk[DiskFSProDOS::kBlkSize];
    DIError dierr = pImg->ReadBlockSwapped(DiskFSProDOS::kVolHeaderBlock, blk, imageOrder,
                                           DiskImg::kSectorOrderProDOS);
    if (dierr != kDIErrNone)
        return dierr;

    // A key block is the first of its chain and so has no previous link. Read in the wrong sector
    // order, block 2 shows other data, which this and the following tests are there to reject.
    if (blk[kPrevLinkOffset] != 0 || blk[kPrevLinkOffset + 1] != 0)
        return kDIErrFilesystemNotFound;
    if ((blk[kHdrStorageNameLen] & 0xf0) != 0xf0 || (blk[kHdrStorageNameLen] & 0x0f) == 0)
        return kDIErrFilesystemNotFound;
    // The usual 39-byte entries, 13 to a block, give 507, which fits in the 512 bytes.
    if ((int) blk[kHdrEntryLength] * blk[kHdrEntriesPerBlock] > DiskFSProDOS::kBlkSize)
        return kDIErrFilesystemNotFound;
    if (blk[kHdrName] < 'A' || blk[kHdrName] > 'Z')
        return kDIErrFilesystemNotFound;
    return kDIErrNone;
}

// Tries the sector orders in the sequence GetSectorOrderArray builds from the caller's order and
// takes the first whose block 2 passes TestImage. The order and format found are assigned only on
// success.
DIError DiskFSProDOS::TestFS(DiskImg* pImg, DiskImg::SectorOrder* pOrder, DiskImg::FSFormat* pFormat,
                             FSLeniency /*leniency*/)
{
    DiskImg::SectorOrder ordering[DiskImg::kSectorOrderMax];
    DiskImg::GetSectorOrderArray(ordering, *pOrder);

    for (int i = 0; i < DiskImg::kSectorOrderMax; i++) {
        if (ordering[i] == DiskImg::kSectorOrderUnknown)
            continue;
        if (TestImage(pImg, ordering[i]) == kDIErrNone) {
            *pOrder = ordering[i];
            *pFormat = DiskImg::kFormatProDOS;
            return kDIErrNone;
        }
    }
    LOGI(" ProDOS didn't find valid FS");
    return kDIErrFilesystemNotFound;
}

// The steps build on each other: the header gives the block total and bitmap pointer, the
// directory scan fills the file list, ScanFileUsage claims those files' blocks, and
// CheckDiskIsGood compares the claims with the bitmap. Most damage only sets fEarlyDamage and the
// scan goes on; an unreadable header or a cancel ends it.
DIError DiskFSProDOS::Initialize(DiskImg* pImg, InitMode initMode)
{
    SetDiskImg(pImg);
    fDiskIsGood = false;
    fEarlyDamage = false;
    fBitmapMarksPending = false;
    fDirBlocksSeen.clear();

    if (!fpImg->GetHasBlocks()) {
        LOGI(" ProDOS image has no block access");
        return kDIErrUnsupportedAccess;
    }
    DIError dierr = fVolumeUsage.Create(fpImg->GetNumBlocks());
    if (dierr != kDIErrNone)
        return dierr;

    dierr = LoadVolHeader();
    if (dierr != kDIErrNone)
        return dierr;

    dierr = ScanVolBitmap(initMode != kInitModeListing);
    if (dierr != kDIErrNone) {
        // Without a bitmap the files can still be listed and read; the volume stays read-only.
        fpImg->AddNote(DiskImg::kNoteWarning, "Unable to read the volume bitmap.");
        fEarlyDamage = true;
    }

    if (initMode == kInitModeHeaderOnly) {
        LOGI(" ProDOS - headerOnly set, skipping file load");
        return kDIErrNone;
    }

    char msg[64];
    snprintf(msg, sizeof(msg), "Scanning %s", fVolumeName);
    if (!fpImg->UpdateScanProgress(msg))
        return kDIErrCancelled;

    // One flag per block lets RecursiveDirAdd notice loops across the whole tree. Block numbers on
    // disk have 16 bits, so 65536 flags are enough even for a larger image.
    fDirBlocksSeen.assign((size_t) std::min<long>(fpImg->GetNumBlocks(), 65536), false);
    // LoadVolHeader has already added the volume directory's own entry, the first in the list, so
    // GetNextFile(nullptr) supplies it as the parent. With an empty base path the top-level files
    // carry no volume name.
    dierr = RecursiveDirAdd(GetNextFile(nullptr), kVolHeaderBlock, "", 0);
    fDirBlocksSeen.clear();
    fDirBlocksSeen.shrink_to_fit();
    if (dierr == kDIErrCancelled)
        return dierr;
    if (dierr != kDIErrNone) {
        // Keep what was listed before the volume directory went bad.
        LOGI(" ProDOS RecursiveDirAdd failed");
        fpImg->AddNote(DiskImg::kNoteWarning, "The volume directory is damaged (%s); some files may be missing.",
                       DIStrError(dierr));
        fEarlyDamage = true;
    }

    snprintf(msg, sizeof(msg), "Processing %s", fVolumeName);
    if (!fpImg->UpdateScanProgress(msg))
        return kDIErrCancelled;

    dierr = ScanFileUsage();
    if (dierr == kDIErrCancelled)
        return dierr;
    if (dierr != kDIErrNone) {
        LOGI("WARNING: ScanFileUsage returned err=%d", dierr);
        fpImg->AddNote(DiskImg::kNoteWarning, "Some errors were encountered while scanning files.");
        fEarlyDamage = true;
    }

    // The embedded-volume search of an 800 KB volume needs the check's order (it marks what it finds
    // as used), so only other sizes wait.
    if (initMode == kInitModeListing && fTotalBlocks != 1600 && DeferUsageScan())
        return kDIErrNone;
    // When the check was put off, the method has already returned with fDiskIsGood still false,
    // and FinishUsageScan does this step later. CheckDiskIsGood starts from fEarlyDamage, so the
    // scans that set it must be over by now.
    fDiskIsGood = CheckDiskIsGood();

    if (fScanMode != kSubVolScanOff)
        ScanForSubVolumes();

    if (fpImg->GetNumBlocks() <= 1600)
        fVolumeUsage.Dump();
    return kDIErrNone;
}

DIError DiskFSProDOS::FinishUsageScan()
{
    fDiskIsGood = CheckDiskIsGood();
    return kDIErrNone;
}

DIError DiskFSProDOS::LoadVolHeader()
{
    uint8_t blk[kBlkSize];
    DIError dierr = fpImg->ReadBlock(kVolHeaderBlock, blk);
    if (dierr != kDIErrNone)
        return dierr;

    int nameLen = blk[kHdrStorageNameLen] & 0x0f;
    memcpy(fVolumeName, blk + kHdrName, nameLen);
    fVolumeName[nameLen] = '\0';
    bool badName = !IsPlausibleStoredName(blk + kHdrName, nameLen);
    fModWhen = GetLongLE(blk + kHdrModWhen);
    fCreateWhen = GetLongLE(blk + kHdrCreateWhen);
    fAccess = blk[kHdrAccess];
    fFileCount = GetShortLE(blk + kHdrFileCount);
    fBitMapPointer = GetShortLE(blk + kHdrBitMapPointer);
    fTotalBlocks = GetShortLE(blk + kHdrTotalBlocks);

    if (blk[kHdrMinVersion] != 0)
        fpImg->AddNote(DiskImg::kNoteInfo, "Volume header has nonzero min_version; could confuse GS/OS.");

    // The top bit of the second byte is bit 15 of the flags word; it says that the other 15 bits
    // describe the case of the name.
    if (blk[kHdrLowerCaseFlags + 1] & 0x80) {
        char lowerBuf[kMaxVolNameLen + 1];
        GenerateLowerCaseName(fVolumeName, lowerBuf, GetShortLE(blk + kHdrLowerCaseFlags), false);
        memcpy(fVolumeName, lowerBuf, sizeof(fVolumeName));
    }
    if (badName) {
        // NUL or punctuation in the name: list it as it is, but do not write to this volume.
        LOGI(" ProDOS volume name has invalid characters");
        fpImg->AddNote(DiskImg::kNoteWarning, "Volume name contains invalid characters.");
        fEarlyDamage = true;
    }

    const long imgBlocks = fpImg->GetNumBlocks();
    // A total raised to 16 still passes through the comparison below, which cuts it again if the
    // image is smaller. Afterwards fTotalBlocks does not exceed the image's blocks, as
    // ScanForSubVolumes asserts.
    if (fTotalBlocks <= 2) {
        LOGI(" ProDOS found tiny fTotalBlocks (%d), increasing to minimum", fTotalBlocks);
        fpImg->AddNote(DiskImg::kNoteWarning, "ProDOS filesystem blockcount (%d) too small, setting to %d.",
                       fTotalBlocks, 16);
        fTotalBlocks = 16;
        fEarlyDamage = true;
    }
    if (fTotalBlocks != imgBlocks) {
        // The total is a 16-bit field, so an image of 65536 blocks can record 65535 at most; that
        // difference is normal. A total below the image size is logged but is not damage, while
        // one above it is.
        if (!(fTotalBlocks == 65535 && imgBlocks == 65536))
            LOGI(" ProDOS WARNING: total (%u) != img (%ld)", fTotalBlocks, imgBlocks);
        if (fTotalBlocks > imgBlocks) {
            fpImg->AddNote(DiskImg::kNoteWarning, "ProDOS filesystem blockcount (%d) exceeds disk image blocks (%ld).",
                           fTotalBlocks, imgBlocks);
            fTotalBlocks = (uint16_t) imgBlocks;
            fEarlyDamage = true;
        }
    }

    // Block 6 is the usual place, right after a volume directory in blocks 2 to 5. A pointer of 3
    // to 5 is used as it is; others, such as 0 or 7, are replaced by 6 so that the scan can go on,
    // and count as damage.
    if (fBitMapPointer >= 3 && fBitMapPointer <= 5) {
        fpImg->AddNote(DiskImg::kNoteInfo, "Unusual volume bitmap start (%d).", fBitMapPointer);
    } else if (fBitMapPointer != 6) {
        fpImg->AddNote(DiskImg::kNoteWarning, "Volume bitmap pointer (%d) is probably invalid.", fBitMapPointer);
        fBitMapPointer = 6;
        fEarlyDamage = true;
    }

    fVolumeID = std::string("ProDOS /") + fVolumeName;

    int storageType = blk[kHdrStorageNameLen] >> 4;
    if (storageType < A2FileProDOS::kStorageVolumeDirHeader)
        LOGI(" ProDOS WARNING: unexpected vol dir file type %d", storageType);

    // No entry on the disk describes the volume directory, so one is made up with 4 blocks, 4 *
    // 512 = 2048 bytes, which lets it be opened like a file. This object comes from the heap, not
    // from the arena; A2FileProDOS::operator delete copes with both.
    auto pFile = std::make_unique<A2FileProDOS>(this);
    A2FileProDOS::DirEntry& de = pFile->fDirEntry;
    de.storageType = A2FileProDOS::kStorageVolumeDirHeader;
    memcpy(de.fileName, fVolumeName, sizeof(de.fileName));
    pFile->fPathName = std::string(":") + fVolumeName;
    de.fileType = 0x0f;
    de.keyPointer = kVolHeaderBlock;
    de.blocksUsed = 4;
    de.eof = 2048;
    de.createWhen = fCreateWhen;
    de.modWhen = fModWhen;
    de.version = blk[kHdrVersion];
    de.minVersion = blk[kHdrMinVersion];
    de.access = fAccess;
    de.auxType = 0;
    de.headerPointer = 0;
    pFile->fSparseDataEof = 2048;
    pFile->fParentDirBlock = 0;
    pFile->fParentDirIdx = -1;
    pFile->fpParent = nullptr;
    AddFileToList(pFile.release());
    return kDIErrNone;
}

// Also used for the volume directory, whose header has the bitmap pointer and block total where
// the parent fields are read; they say nothing about a parent then. A wrong storage type is only
// logged.
DIError DiskFSProDOS::GetDirHeader(const uint8_t* blkBuf, DirHeader* pHeader)
{
    pHeader->storageType = blkBuf[kHdrStorageNameLen] >> 4;
    int nameLen = blkBuf[kHdrStorageNameLen] & 0x0f;
    memcpy(pHeader->dirName, blkBuf + kHdrName, nameLen);
    pHeader->dirName[nameLen] = '\0';
    pHeader->createWhen = GetLongLE(blkBuf + kHdrCreateWhen);
    pHeader->version = blkBuf[kHdrVersion];
    pHeader->minVersion = blkBuf[kHdrMinVersion];
    pHeader->access = blkBuf[kHdrAccess];
    pHeader->entryLength = blkBuf[kHdrEntryLength];
    pHeader->entriesPerBlock = blkBuf[kHdrEntriesPerBlock];
    pHeader->fileCount = GetShortLE(blkBuf + kHdrFileCount);
    pHeader->parentPointer = GetShortLE(blkBuf + kHdrParentPointer);
    pHeader->parentEntry = blkBuf[kHdrParentEntry];
    pHeader->parentEntryLength = blkBuf[kHdrParentEntryLength];

    if (blkBuf[kHdrStorageNameLen] < 0xe0)
        LOGI(" ProDOS WARNING: subdir header has wrong storage type (%d)", blkBuf[kHdrStorageNameLen] >> 4);
    // A product of 0 would give entries without length or number, and one above 512 would lead
    // past the block, so either makes the directory unreadable.
    int product = (int) pHeader->entryLength * pHeader->entriesPerBlock;
    if (product < 1 || product > kBlkSize) {
        LOGI(" ProDOS invalid subdir header: entryLen=%d, entriesPerBlock=%d", pHeader->entryLength,
             pHeader->entriesPerBlock);
        return kDIErrDamagedDirectory;
    }
    return kDIErrNone;
}

bool DiskFSProDOS::DirBlockSeen(long block) const
{
    // A block outside the table counts as not seen, so callers must check the range themselves.
    return block >= 0 && block < (long) fDirBlocksSeen.size() && fDirBlocksSeen[block];
}

void DiskFSProDOS::MarkDirBlockSeen(long block)
{
    if (block >= 0 && block < (long) fDirBlocksSeen.size())
        fDirBlocksSeen[block] = true;
}

// Works in two passes: first the chain of blocks is read and claimed, then SlurpEntries adds the
// entries and calls back here for each subdirectory. If the chain breaks, the entries of the
// blocks already read are still added and the error is returned afterwards, so the caller can mark
// the directory without losing them.
DIError DiskFSProDOS::RecursiveDirAdd(A2File* pParent, uint16_t dirBlock, const char* basePath, int depth)
{
    // The seen flags stop loops; this limit bounds the recursion, and with it the stack, on a very
    // deep tree.
    if (depth > kMaxDirectoryDepth)
        return kDIErrDirectoryLoop;

    const long imgBlocks = fpImg->GetNumBlocks();
    if (dirBlock < 2 || dirBlock >= imgBlocks) {
        LOGI(" ProDOS ERROR: directory block %u out of range", dirBlock);
        return kDIErrInvalidBlock;
    }
    if (DirBlockSeen(dirBlock)) {
        // An entry that leads back to a directory already read forms a loop (or a cross-link).
        LOGI(" ProDOS directory block %u already read; not descending (base='%s')", dirBlock, basePath);
        return kDIErrDirectoryLoop;
    }

    // The whole chain is read and claimed first, so that an entry further down which points back
    // into this directory is seen as a loop instead of cutting this directory short.
    const bool inVolDir = pParent != nullptr && pParent->IsVolumeDirectory();
    std::vector<uint8_t> chain;
    std::vector<uint16_t> chainBlocks;
    DIError chainErr = kDIErrNone;
    uint16_t block = dirBlock;
    while (true) {
        if ((int) chainBlocks.size() >= kMaxCatalogIterations) {
            LOGI(" ProDOS subdir iteration count exceeded");
            chainErr = kDIErrDirectoryLoop;
            break;
        }
        // Resizing can move the buffer, so blk is worked out anew each round. After a failed read
        // the added block is dropped again, which keeps chain at exactly one block per element of
        // chainBlocks.
        chain.resize(chain.size() + kBlkSize);
        uint8_t* blk = chain.data() + chain.size() - kBlkSize;
        DIError dierr = fpImg->ReadBlock(block, blk);
        if (dierr != kDIErrNone) {
            chain.resize(chain.size() - kBlkSize);
            chainErr = dierr;
            break;
        }
        MarkDirBlockSeen(block);
        chainBlocks.push_back(block);
        // Directory blocks are claimed here, which is why ScanFileUsage skips directories: a
        // second claim would turn each block into a conflict.
        SetBlockUsage(block, inVolDir ? VolumeUsage::kPurposeVolumeDir : VolumeUsage::kPurposeSubdir);

        uint16_t next = GetShortLE(blk + kNextLinkOffset);
        if (next == 0)
            break;
        if (next == 1 || next >= imgBlocks) {
            LOGI(" ProDOS ERROR: invalid dir link block %u in base='%s'", next, basePath);
            chainErr = kDIErrInvalidBlock;
            break;
        }
        if (DirBlockSeen(next)) {
            LOGI(" ProDOS subdir iteration count exceeded");
            chainErr = kDIErrDirectoryLoop;
            break;
        }
        block = next;
    }
    // Without a first block there is no header to decode, so the error that stopped the chain is
    // the result.
    if (chainBlocks.empty())
        return chainErr;

    DirHeader header = {};
    DIError dierr = GetDirHeader(chain.data(), &header);
    if (dierr != kDIErrNone)
        return dierr;
    int foundCount = 0;
    for (size_t i = 0; i < chainBlocks.size(); i++) {
        dierr = SlurpEntries(pParent, &header, chain.data() + i * kBlkSize, i == 0, &foundCount, basePath,
                             chainBlocks[i], depth);
        if (dierr != kDIErrNone)
            return dierr;
    }
    if (chainErr != kDIErrNone)
        return chainErr;

    // A wrong file count in the header is logged but is no error. foundCount covers this
    // directory's own entries, not those of its subdirectories, which count for themselves.
    if (foundCount != header.fileCount)
        LOGI(" ProDOS WARNING: numEntries=%d foundCount=%d in base='%s'", header.fileCount, foundCount, basePath);
    return kDIErrNone;
}

DIError DiskFSProDOS::SlurpEntries(A2File* pParent, const DirHeader* pHeader, const uint8_t* blkBuf,
                                   bool isKeyBlock, int* pFoundCount, const char* basePath, uint16_t thisBlock,
                                   int depth)
{
    // The key block's first slot is the header. With 39-byte entries, 13 to a block, reading there
    // starts at 4 + 39 = 43 with index 1 and 12 slots to go; other blocks start at 4 with index 0
    // and 13 slots, the last ending at 4 + 507 = 511.
    int offset = kFirstEntryOffset;
    int idx = 0;
    int count = pHeader->entriesPerBlock;
    if (isKeyBlock) {
        offset += pHeader->entryLength;
        idx = 1;
        count--;
    }

    for (; count > 0; count--, idx++, offset += pHeader->entryLength) {
        // Every entry is decoded as 39 bytes, whatever the header claims, so all of it must fit.
        if (offset + kEntryLength > kBlkSize) {
            LOGI("  ProDOS whoops, just walked out of dirent buffer");
            return kDIErrDamagedDirectory;
        }
        const uint8_t* entry = blkBuf + offset;
        // Storage type 0 marks a slot without a file. It is not counted, but idx still advances,
        // since fParentDirIdx records the slot's position in the block and not the number of
        // files.
        if ((entry[A2FileProDOS::kEntryStorage] & 0xf0) == 0)
            continue;

        // The arena form of operator new is used, so the many entries of a large volume need no
        // heap block each. The unique_ptr holds the object until it is released to the list.
        std::unique_ptr<A2FileProDOS> pFile(new (&fFileArena) A2FileProDOS(this));
        A2FileProDOS::InitDirEntry(&pFile->fDirEntry, entry);
        pFile->fpParent = pParent;
        pFile->fParentDirBlock = thisBlock;
        pFile->fParentDirIdx = idx;
        pFile->SetPathName(basePath, pFile->fDirEntry.fileName);

        const int storageType = pFile->fDirEntry.storageType;
        if (!IsPlausibleStoredName(entry + A2FileProDOS::kEntryName, entry[0] & 0x0f)) {
            LOGI(" ProDOS bad characters in name '%s'", pFile->fPathName.c_str());
            pFile->SetQuality(A2File::kFileSuspicious);
        }
        // Blocks 0 to 2 belong to the boot code and the volume directory, so no file can start
        // there. A damaged file stays in the list, but it is not descended into below and
        // ScanFileUsage passes it over.
        if (pFile->fDirEntry.keyPointer <= 2) {
            pFile->SetDamaged("its key block %u is not a valid block", pFile->fDirEntry.keyPointer);
        } else if (storageType == A2FileProDOS::kStorageSubdirHeader ||
                   storageType == A2FileProDOS::kStorageVolumeDirHeader) {
            // A header storage type in an ordinary slot is not a file.
            pFile->SetDamaged("its storage type %d is that of a directory header", storageType);
        } else if (storageType == A2FileProDOS::kStorageExtended) {
            ReadExtendedInfo(pFile.get());
        }

        // The entry joins the list before the recursion, which puts its contents behind it. The
        // raw pointer stays in use because the list now owns the object.
        A2FileProDOS* pAdded = pFile.release();
        AddFileToList(pAdded);
        (*pFoundCount)++;
        if (!fpImg->UpdateScanProgress(nullptr)) {
            LOGI(" ProDOS cancelled by user");
            return kDIErrCancelled;
        }

        if (storageType == A2FileProDOS::kStorageDirectory && pAdded->GetQuality() != A2File::kFileDamaged) {
            DIError dierr = RecursiveDirAdd(pAdded, pAdded->fDirEntry.keyPointer, pAdded->fPathName.c_str(),
                                            depth + 1);
            // A cancel ends the whole scan. Other errors damage only this subdirectory, and the
            // loop goes on with the entries after it.
            if (dierr == kDIErrCancelled)
                return dierr;
            if (dierr != kDIErrNone)
                pAdded->SetDamaged("its directory cannot be read (%s)", DIStrError(dierr));
        }
    }
    return kDIErrNone;
}

// The key block of an extended file holds two fork records, data at 0 and resource at 0x100, each
// with the storage type at 0, key block at 1, blocks used at 3 and length at 5. Problems are
// recorded on the file by SetDamaged, so SlurpEntries can ignore the result.
DIError DiskFSProDOS::ReadExtendedInfo(A2FileProDOS* pFile)
{
    uint8_t blk[kBlkSize];
    DIError dierr = fpImg->ReadBlock(pFile->fDirEntry.keyPointer, blk);
    if (dierr != kDIErrNone) {
        pFile->SetDamaged("%s", pFile->BlockProblem("its fork block", pFile->fDirEntry.keyPointer, dierr).c_str());
        return dierr;
    }
    auto decode = [](const uint8_t* p, A2FileProDOS::ExtendedInfo* pInfo) {
        pInfo->storageType = p[0] & 0x0f;
        pInfo->keyBlock = GetShortLE(p + 1);
        pInfo->blocksUsed = GetShortLE(p + 3);
        pInfo->eof = GetEOF24(p + 5);
    };
    decode(blk, &pFile->fExtData);
    decode(blk + 0x100, &pFile->fExtRsrc);
    if (pFile->fExtData.keyBlock < 3 || pFile->fExtRsrc.keyBlock <= 2) {
        pFile->SetDamaged("its fork key blocks %u and %u are not valid blocks", pFile->fExtData.keyBlock,
                          pFile->fExtRsrc.keyBlock);
        return kDIErrDamagedFile;
    }
    return kDIErrNone;
}

/* ---------------------------------------------------------------------------------------------- */
/* Bitmap and usage */

DIError DiskFSProDOS::ReadVolBitmap(std::vector<uint8_t>* pMap) const
{
    if (fBitMapPointer < 3 || fTotalBlocks < 3)
        return kDIErrDamagedFilesystem;
    // One bitmap block has 512 * 8 = 4096 bits, so a 1600-block volume needs one and a 65535-block
    // volume 16. They are read in one transfer where possible; only if that fails or the range
    // leaves the image are they read singly.
    const long numBlocks = GetNumBitmapBlocks();
    pMap->assign((size_t) numBlocks * kBlkSize, 0);
    if (fBitMapPointer + numBlocks <= fpImg->GetNumBlocks() &&
        fpImg->ReadBlocks(fBitMapPointer, (int) numBlocks, pMap->data()) == kDIErrNone)
        return kDIErrNone;
    // Block by block, last first, so that a failure reports the same block as always.
    for (long i = numBlocks - 1; i >= 0; i--) {
        DIError dierr = fpImg->ReadBlock(fBitMapPointer + i, pMap->data() + i * kBlkSize);
        if (dierr != kDIErrNone) {
            pMap->clear();
            return dierr;
        }
    }
    return kDIErrNone;
}

DIError DiskFSProDOS::LoadVolBitmap()
{
    // Each load must be followed by FreeVolBitmap before the next one, otherwise this assert
    // fires.
    assert(fBlockUseMap == nullptr);
    std::vector<uint8_t> map;
    DIError dierr = ReadVolBitmap(&map);
    if (dierr != kDIErrNone)
        return dierr;
    fBlockUseMap = new (std::nothrow) uint8_t[map.size()];
    if (fBlockUseMap == nullptr)
        return kDIErrMalloc;
    // Two copies are kept, the working map and the state as read from the disk. The copy has to
    // come before the move, which takes the contents out of map.
    memcpy(fBlockUseMap, map.data(), map.size());
    fBlockUseMapOnDisk = std::move(map);
    fAllocHint = 0;
    return kDIErrNone;
}

void DiskFSProDOS::FreeVolBitmap()
{
    delete[] fBlockUseMap;
    fBlockUseMap = nullptr;
    fBlockUseMapOnDisk.clear();
}

bool DiskFSProDOS::GetBlockUseEntry(long block) const
{
    assert(block >= 0 && block < fTotalBlocks);
    assert(fBlockUseMap != nullptr);
    // A set bit means free, so the test is inverted and true means in use. The highest bit is the
    // lowest block: block 10 is in byte 1 under the mask 0x80 >> 2 = 0x20.
    return (fBlockUseMap[block / 8] & (0x80 >> (block % 8))) == 0;
}

DIError DiskFSProDOS::GetFreeSpaceCount(long* pTotalUnits, long* pFreeUnits, int* pUnitSize) const
{
    // Counting works on a local copy of the bitmap, so it neither needs nor disturbs a loaded
    // fBlockUseMap. The three results are assigned only after a successful read.
    EnsureUsageScan();
    std::vector<uint8_t> map;
    DIError dierr = ReadVolBitmap(&map);
    if (dierr != kDIErrNone)
        return dierr;
    long freeCount = 0;
    for (long block = 0; block < fTotalBlocks; block++) {
        if (map[block / 8] & (0x80 >> (block % 8)))
            freeCount++;
    }
    *pTotalUnits = fTotalBlocks;
    *pFreeUnits = freeCount;
    *pUnitSize = kBlkSize;
    return kDIErrNone;
}

void DiskFSProDOS::SetBlockUsage(long block, VolumeUsage::ChunkPurpose purpose)
{
    if (block < 0 || block >= fVolumeUsage.GetTotalChunks()) {
        LOGI(" ProDOS usage of block %ld outside the map ignored", block);
        return;
    }
    VolumeUsage::ChunkState cstate;
    fVolumeUsage.GetChunkState(block, &cstate);
    // The first claim sets the purpose; a second, even by the same file, turns the block into a
    // conflict, which CheckDiskIsGood reports as damage.
    if (cstate.isUsed) {
        cstate.purpose = VolumeUsage::kPurposeConflict;
        LOGI(" ProDOS conflicting uses for bl=%ld", block);
    } else {
        cstate.isUsed = true;
        cstate.purpose = purpose;
    }
    fVolumeUsage.SetChunkState(block, &cstate);
}

DIError DiskFSProDOS::ScanVolBitmap(bool markNow)
{
    DIError dierr = LoadVolBitmap();
    if (dierr != kDIErrNone) {
        LOGI(" ProDOS failed to load volume bitmap (err=%d)", dierr);
        return dierr;
    }
    // Blocks 0 and 1 and the bitmap belong to no file. Unless they are claimed here, the
    // comparison would count them as marked used but not part of any file.
    SetBlockUsage(0, VolumeUsage::kPurposeSystem);
    SetBlockUsage(1, VolumeUsage::kPurposeSystem);
    for (long i = 0; i < GetNumBitmapBlocks(); i++)
        SetBlockUsage(fBitMapPointer + i, VolumeUsage::kPurposeSystem);

    // A listing open leaves what the bitmap marks to the comparison, which reads the bitmap again
    // and may never run.
    if (markNow)
        MarkBitmapInUsage();
    else
        fBitmapMarksPending = true;
    FreeVolBitmap();
    return kDIErrNone;
}

void DiskFSProDOS::MarkBitmapInUsage()
{
    assert(fBlockUseMap != nullptr);
    // A set bit is a free block. Bytes of free blocks are skipped and runs of bytes of used blocks
    // are marked at once.
    const long limit = std::min<long>(fTotalBlocks, fVolumeUsage.GetTotalChunks());
    // Bitmap bytes 00 00 0F FF for blocks 0 to 31 give one call for blocks 0 to 15, single calls
    // for 16 to 19, and nothing for 20 to 31. A last byte that reaches past limit is taken bit by
    // bit, so no block beyond the volume is marked.
    for (long block = 0; block < limit;) {
        const uint8_t bits = fBlockUseMap[block / 8];
        if (bits == 0xff) {
            block += 8;
        } else if (bits == 0 && block + 8 <= limit) {
            long end = block + 8;
            while (end + 8 <= limit && fBlockUseMap[end / 8] == 0)
                end += 8;
            fVolumeUsage.SetMarkedUsedRange((int) block, (int) (end - block));
            block = end;
        } else {
            for (long i = 0; i < 8 && block + i < limit; i++) {
                if ((bits & (0x80 >> i)) == 0)
                    fVolumeUsage.SetMarkedUsedRange((int) (block + i), 1);
            }
            block += 8;
        }
    }
}

void DiskFSProDOS::ScanBlockList(long blockCount, const uint16_t* blockList, long indexCount,
                                 const uint16_t* indexList, long* pSparseCount)
{
    long dataConflicts = 0, indexConflicts = 0;
    // The result for the data list is taken as the number of holes, from which ScanFileUsage works
    // out the sparse length. The index list's result is dropped, because the data blocks under a
    // missing index block are already holes in the data list.
    const long holes = fVolumeUsage.ClaimChunkList(blockList, blockCount, VolumeUsage::kPurposeUserData,
                                                   &dataConflicts);
    fVolumeUsage.ClaimChunkList(indexList, indexCount, VolumeUsage::kPurposeFileStruct, &indexConflicts);
    if (dataConflicts + indexConflicts != 0)
        LOGI(" ProDOS %ld conflicting block uses", dataConflicts + indexConflicts);
    if (pSparseCount != nullptr)
        *pSparseCount = holes;
}

// Collects the key blocks of saplings and trees from pFirst on, reads them together and returns
// the first file not covered, where the next batch begins. Null means the end of the list or no
// buffer, and then no further batch is started. Seedlings have no index block, and a tree's lower
// index blocks are not known until its master block is read.
A2File* DiskFSProDOS::PrefetchIndexBlocks(A2File* pFirst)
{
    // 128 blocks (64 KB) per batch keeps the memory small on any volume.
    constexpr size_t kMaxBatch = 128;
    IndexPrefetch& pf = fIndexPrefetch;
    if (pf.data == nullptr) {
        pf.data.reset(new (std::nothrow) uint8_t[kMaxBatch * kBlkSize]);
        pf.blocks.reserve(kMaxBatch);
    }
    pf.blocks.clear();
    pf.next = 0;
    if (pf.data == nullptr)
        return nullptr;     // no read-ahead: every index block is read where it is needed
    auto want = [&](int storageType, uint16_t keyBlock) {
        if ((storageType == A2FileProDOS::kStorageSapling || storageType == A2FileProDOS::kStorageTree) &&
            keyBlock != 0)
            pf.blocks.push_back(keyBlock);
    };
    A2File* pEntry = pFirst;
    // An extended file can add two blocks, one for each fork, so a file is taken only while two
    // places are free: the loop goes on at 126 blocks and stops at 127, which keeps the list
    // within the buffer.
    for (; pEntry != nullptr && pf.blocks.size() + 2 <= kMaxBatch; pEntry = GetNextFile(pEntry)) {
        const A2FileProDOS* pFile = static_cast<const A2FileProDOS*>(pEntry);
        if (pFile->GetQuality() == A2File::kFileDamaged || pFile->IsDirectory())
            continue;
        if (pFile->fDirEntry.storageType == A2FileProDOS::kStorageExtended) {
            want(pFile->fExtRsrc.storageType, pFile->fExtRsrc.keyBlock);
            want(pFile->fExtData.storageType, pFile->fExtData.keyBlock);
        } else {
            want(pFile->fDirEntry.storageType, pFile->fDirEntry.keyPointer);
        }
    }
    // ReadIndexBlock searches the list by halving, so it must be sorted. Removing duplicates, as
    // cross-linked files produce them, comes before the results are sized, since position i in
    // blocks, results and data belongs to one block.
    std::sort(pf.blocks.begin(), pf.blocks.end());
    pf.blocks.erase(std::unique(pf.blocks.begin(), pf.blocks.end()), pf.blocks.end());
    pf.results.resize(pf.blocks.size());
    fpImg->ReadBlockSet(pf.blocks.data(), (long) pf.blocks.size(), pf.data.get(), pf.results.data());
    return pEntry;
}

DIError DiskFSProDOS::ReadIndexBlock(uint16_t block, uint8_t* buf, const uint8_t** ppData) const
{
    // Tries the position after the last hit first, which fits files lying in block order, then
    // searches. A block whose batch read failed is read again, so the caller gets that read's
    // error. *ppData points into the batch buffer, valid until the next batch, or to buf. With no
    // batch loaded, as in Open, the disk is read directly.
    const IndexPrefetch& pf = fIndexPrefetch;
    size_t idx = pf.next;
    if (idx >= pf.blocks.size() || pf.blocks[idx] != block)
        idx = (size_t) (std::lower_bound(pf.blocks.begin(), pf.blocks.end(), (long) block) - pf.blocks.begin());
    if (idx < pf.blocks.size() && pf.blocks[idx] == block) {
        pf.next = idx + 1;
        if (pf.results[idx] == kDIErrNone) {
            *ppData = pf.data.get() + idx * kBlkSize;
            return kDIErrNone;
        }
    }
    *ppData = buf;
    return fpImg->ReadBlock(block, buf);
}

DIError DiskFSProDOS::ScanFileUsage()
{
    // Index blocks are read ahead a batch of files at a time, in block order, so that blocks lying
    // close together come in one read; the files are still handled in list order.
    struct PrefetchReset {
        // The destructor empties the batch on every way out, a cancel included, so a later Open
        // reads index blocks from the disk and not from this scan.
        IndexPrefetch* p;
        ~PrefetchReset() { *p = IndexPrefetch(); }
    } prefetchReset{ &fIndexPrefetch };
    // Starting with the first file as the batch end makes the first round of the loop load a
    // batch.
    A2File* pBatchEnd = GetNextFile(nullptr);

    std::vector<uint16_t> blockList, indexList;
    for (A2File* pEntry = GetNextFile(nullptr); pEntry != nullptr; pEntry = GetNextFile(pEntry)) {
        if (pEntry == pBatchEnd)
            pBatchEnd = PrefetchIndexBlocks(pEntry);
        if (!fpImg->UpdateScanProgress(nullptr))
            return kDIErrCancelled;
        A2FileProDOS* pFile = static_cast<A2FileProDOS*>(pEntry);
        if (pFile->GetQuality() == A2File::kFileDamaged || pFile->IsDirectory())
            continue;

        const A2FileProDOS::DirEntry& de = pFile->fDirEntry;
        long blockCount, indexCount, holes;
        switch (de.storageType) {
        case A2FileProDOS::kStorageSeedling:
        case A2FileProDOS::kStorageSapling:
        case A2FileProDOS::kStorageTree:
            if (pFile->LoadBlockList(de.storageType, de.keyPointer, de.eof, &blockCount, &blockList, &indexCount,
                                     &indexList) != kDIErrNone) {
                LOGI(" ProDOS skipping scan '%s'", pFile->GetPathName());
                pFile->SetQuality(A2File::kFileDamaged);
                break;
            }
            ScanBlockList(blockCount, blockList.data(), indexCount, indexList.data(), &holes);
            // Holes take no space, so they are subtracted at 512 bytes each: a length of 5000 with
            // 8 holes among its 10 blocks gives 5000 - 4096 = 904. A hole in the partly used last
            // block is subtracted whole, which could go below 0, hence the lower bound.
            pFile->fSparseDataEof = std::max<di_off_t>(0, (di_off_t) de.eof - holes * kBlkSize);
            break;
        case A2FileProDOS::kStorageExtended: {
            const A2FileProDOS::ExtendedInfo& rsrc = pFile->fExtRsrc;
            // ReadExtendedInfo checked only the key blocks of the forks, so their storage types
            // are tested here. The forks share the two lists, one after the other, and the first
            // bad fork ends the file; blocks claimed for the resource fork stay claimed even if
            // the data fork fails.
            if (rsrc.storageType < 1 || rsrc.storageType > 3) {
                pFile->SetDamaged("its resource fork's storage type %d is not a file's", rsrc.storageType);
                break;
            }
            if (pFile->LoadBlockList(rsrc.storageType, rsrc.keyBlock, rsrc.eof, &blockCount, &blockList,
                                     &indexCount, &indexList) != kDIErrNone) {
                LOGI(" ProDOS skipping scan rsrc '%s'", pFile->GetPathName());
                pFile->SetQuality(A2File::kFileDamaged);
                break;
            }
            ScanBlockList(blockCount, blockList.data(), indexCount, indexList.data(), &holes);
            pFile->fSparseRsrcEof = std::max<di_off_t>(0, (di_off_t) rsrc.eof - holes * kBlkSize);

            const A2FileProDOS::ExtendedInfo& data = pFile->fExtData;
            if (data.storageType < 1 || data.storageType > 3) {
                pFile->SetDamaged("its data fork's storage type %d is not a file's", data.storageType);
                break;
            }
            if (pFile->LoadBlockList(data.storageType, data.keyBlock, data.eof, &blockCount, &blockList,
                                     &indexCount, &indexList) != kDIErrNone) {
                LOGI(" ProDOS skipping scan data '%s'", pFile->GetPathName());
                pFile->SetQuality(A2File::kFileDamaged);
                break;
            }
            ScanBlockList(blockCount, blockList.data(), indexCount, indexList.data(), &holes);
            pFile->fSparseDataEof = std::max<di_off_t>(0, (di_off_t) data.eof - holes * kBlkSize);
            // The block with the fork records belongs to neither fork's list, so it is claimed
            // separately, once both forks have loaded.
            SetBlockUsage(de.keyPointer, VolumeUsage::kPurposeFileStruct);
            break;
        }
        default:
            pFile->SetDamaged("its storage type %d is not one ProDOS knows", de.storageType);
            break;
        }
    }
    return kDIErrNone;
}

bool DiskFSProDOS::CheckDiskIsGood()
{
    // Starts from the damage found earlier and can only get worse. If the bitmap cannot be loaded,
    // AddFileQualityNotes stands before the && so that its notes are added even when result is
    // already false.
    bool result = !fEarlyDamage;
    if (LoadVolBitmap() != kDIErrNone) {
        // Without the bitmap there is nothing to compare, but the damaged files are still named.
        return AddFileQualityNotes() && result;
    }
    // Marks put off by ScanVolBitmap have to be in the usage map before the mismatches are
    // counted; without them each block of each file would look unmarked. Clearing the flag keeps
    // them from being added again.
    if (fBitmapMarksPending) {
        fBitmapMarksPending = false;
        MarkBitmapInUsage();
    }

    if (GetBlockUseEntry(0) == false || GetBlockUseEntry(1) == false) {
        fpImg->AddNote(DiskImg::kNoteWarning, "Block 0/1 marked as free.");
        result = false;
    }
    for (long i = 0; i < GetNumBitmapBlocks(); i++) {
        long block = fBitMapPointer + i;
        // A bitmap block beyond the volume's total is passed over, because GetBlockUseEntry
        // asserts that its block lies inside the volume.
        if (block < fTotalBlocks && !GetBlockUseEntry(block)) {
            fpImg->AddNote(DiskImg::kNoteWarning, "One or more bitmap blocks are marked as free.");
            result = false;
            break;
        }
    }

    if (!fVolumeUsage.GetByBlocks()) {
        fpImg->AddNote(DiskImg::kNoteWarning, "Internal volume usage error on blk=%ld.", 0L);
        FreeVolBitmap();
        return false;
    }
    long notMarked = 0, extraUsed = 0, conflicts = 0;
    fVolumeUsage.CountMismatches(&extraUsed, &notMarked, &conflicts);
    // Surplus used blocks merely cost space, and an embedded volume looks just like this, so the
    // disk stays good. The two cases after this one mean that a write could overwrite a file's
    // data, so they make the result false.
    if (extraUsed > 0) {
        fpImg->AddNote(DiskImg::kNoteInfo, "%ld block%s marked used but not part of any file.", extraUsed,
                       extraUsed == 1 ? " is" : "s are");
    }
    if (notMarked > 0) {
        fpImg->AddNote(DiskImg::kNoteWarning, "%ld block%s used by files but not marked used.", notMarked,
                       notMarked == 1 ? " is" : "s are");
        result = false;
    }
    if (conflicts > 0) {
        fpImg->AddNote(DiskImg::kNoteWarning, "%ld block%s used by more than one file.", conflicts,
                       conflicts == 1 ? " is" : "s are");
        result = false;
    }

    if (ScanForExtraEntries())
        fpImg->AddNote(DiskImg::kNoteWarning, "Blocks past the end of the disk are marked 'in use' in the volume bitmap.");

    if (!AddFileQualityNotes())
        result = false;

    FreeVolBitmap();
    return result;
}

bool DiskFSProDOS::ScanForExtraEntries() const
{
    assert(fBlockUseMap != nullptr);
    const long mapBytes = GetNumBitmapBlocks() * kBlkSize;
    for (long offset = (fTotalBlocks / 8) + 1; offset < mapBytes; offset++) {
        if (fBlockUseMap[offset] != 0) {
            LOGI(" ProDOS found bogus bitmap junk 0x%02x at offset=%ld", fBlockUseMap[offset], offset);
            return true;
        }
    }
    return false;
}

/* ---------------------------------------------------------------------------------------------- */
/* Embedded volumes */

void DiskFSProDOS::ScanForSubVolumes()
{
    assert(fTotalBlocks <= fpImg->GetNumBlocks());
    if (fTotalBlocks != 1600) {
        LOGI(" ProDOS ScanForSub: not 800K disk (%d)", fTotalBlocks);
        return;
    }

    int matchCount = 0;
    // An embedded volume lies at the end of the disk in blocks that the bitmap marks used but no
    // ProDOS file claims. Counting back from block 1599 stops at the first block that does not
    // fit; a run shorter than 280 blocks, one 140 KB volume, is not examined.
    for (long block = 1599; block >= 0; block--) {
        VolumeUsage::ChunkState cstate;
        fVolumeUsage.GetChunkState(block, &cstate);
        if (!cstate.isMarkedUsed || cstate.isUsed)
            break;
        matchCount++;
    }
    LOGI("MATCH COUNT %d", matchCount);
    if (matchCount <= 279)
        return;
    const long start = 1600 - matchCount;

    DiskImg* pNewImg = nullptr;
    DiskFS* pNewFS = nullptr;
    // Eight blocks make one track of 16 sectors of 256 bytes, so a DOS volume of whole tracks has
    // a size divisible by 8. A run of 280 blocks is tried here first and again below if this
    // fails.
    if (matchCount % 8 == 0 && matchCount <= 400) {
        LOGI(" Sub #1: looking for single DOS volume");
        if (FindSubVolume(start, matchCount, &pNewImg, &pNewFS) == kDIErrNone) {
            AddSubVolumeToList(pNewImg, pNewFS);
            MarkSubVolumeBlocks(start, matchCount);
            return;
        }
    }

    if (matchCount % 280 == 0) {
        LOGI(" Sub #2: looking for %d 140K volumes", matchCount / 280);
        bool foundOne = false;
        // A run of 1120 blocks starts at 1600 - 1120 = 480 and can hold four volumes, at 480, 760,
        // 1040 and 1320. Each is tried by itself, so one that cannot be opened does not hide the
        // others.
        for (int i = 0; i < matchCount / 280; i++) {
            LOGI(" Sub #2: looking for DOS volume at (%ld)", start + 280 * i);
            if (FindSubVolume(start + 280 * i, 280, &pNewImg, &pNewFS) == kDIErrNone) {
                AddSubVolumeToList(pNewImg, pNewFS);
                MarkSubVolumeBlocks(start + 280 * i, 280);
                foundOne = true;
            }
        }
        if (foundOne)
            return;
    }

    // Five volumes of 320 blocks cover all 1600 blocks, so the first overlaps the blocks ProDOS
    // uses itself. These two counts put start at 1600 - 1537 = 63 or 1600 - 1593 = 7.
    if (matchCount == 1537 || matchCount == 1593) {
        LOGI(" Sub #3: looking for %d 160K volumes", matchCount / 320);
        for (int i = 0; i < 5; i++) {
            LOGI(" Sub #3: looking for DOS volume at (%d)", 320 * i);
            if (FindSubVolume(320 * i, 320, &pNewImg, &pNewFS) != kDIErrNone)
                continue;
            if (pNewImg->GetFSFormat() != DiskImg::kFormatDOS33) {
                // The file system was initialized on this image, so it is deleted before the
                // image.
                delete pNewFS;
                delete pNewImg;
                continue;
            }
            AddSubVolumeToList(pNewImg, pNewFS);
            // The blocks below start are claimed by ProDOS, and MarkSubVolumeBlocks asserts that
            // its blocks are unclaimed. For the first volume only start to 319 are therefore
            // marked, 257 blocks when start is 63.
            if (i == 0)
                MarkSubVolumeBlocks(start, 320 - start);
            else
                MarkSubVolumeBlocks(320 * i, 320);
        }
    }
}

// Opens a range of the parent's blocks as an image of its own, identifies it and loads its files.
// On success the caller owns both objects; on failure both results are null. pNewFS is declared
// after pNewImg, so an early return destroys it while its image still exists.
DIError DiskFSProDOS::FindSubVolume(long startBlock, long numBlocks, DiskImg** ppDiskImg, DiskFS** ppDiskFS)
{
    *ppDiskImg = nullptr;
    *ppDiskFS = nullptr;

    auto pNewImg = std::make_unique<DiskImg>();
    DIError dierr = pNewImg->OpenImage(fpImg, startBlock, numBlocks);
    if (dierr != kDIErrNone) {
        LOGI(" Sub: OpenImage(%ld,%ld) failed (err=%d)", startBlock, numBlocks, dierr);
        return dierr;
    }
    dierr = pNewImg->AnalyzeImage();
    if (dierr != kDIErrNone) {
        LOGI(" Sub: analysis failed (err=%d)", dierr);
        return dierr;
    }
    if (pNewImg->GetFSFormat() == DiskImg::kFormatUnknown || pNewImg->GetSectorOrder() == DiskImg::kSectorOrderUnknown) {
        LOGI(" Sub: unable to identify filesystem");
        return kDIErrFilesystemNotFound;
    }
    std::unique_ptr<DiskFS> pNewFS(pNewImg->OpenAppropriateDiskFS(false));
    if (pNewFS == nullptr) {
        LOGI(" Sub: OpenAppropriateDiskFS failed");
        return kDIErrUnsupportedFSFmt;
    }
    dierr = pNewFS->Initialize(pNewImg.get(), kInitModeFull);
    if (dierr != kDIErrNone) {
        LOGI(" Sub: error %d reading list of files from disk", dierr);
        return dierr;
    }
    *ppDiskFS = pNewFS.release();
    *ppDiskImg = pNewImg.release();
    return kDIErrNone;
}

// The blocks must be marked in the bitmap and unclaimed, as ScanForSubVolumes found them when
// counting. A range passed twice would fail the assert.
void DiskFSProDOS::MarkSubVolumeBlocks(long startBlock, long numBlocks)
{
    for (long block = startBlock; block < startBlock + numBlocks; block++) {
        VolumeUsage::ChunkState cstate;
        fVolumeUsage.GetChunkState(block, &cstate);
        assert(cstate.isMarkedUsed && !cstate.isUsed);
        cstate.isUsed = true;
        cstate.purpose = VolumeUsage::kPurposeEmbedded;
        fVolumeUsage.SetChunkState(block, &cstate);
    }
}

/* ---------------------------------------------------------------------------------------------- */
/* FileObjectArena */

FileObjectArena::~FileObjectArena()
{
    // Unmapping runs no destructors, so the objects in the chunks must have been destroyed before
    // this point.
    for (const Chunk& chunk : fChunks)
        munmap(chunk.base, chunk.size);
}

void* FileObjectArena::Allocate(size_t size)
{
    // Chunks grow from 16 KB to 256 KB, so a small volume takes little and a large one maps a few
    // dozen times; they are faulted in when mapped, not page by page as the scan fills them.
    constexpr size_t kFirstChunk = 16 * 1024;
    constexpr size_t kMaxChunk = 256 * 1024;
    // Rounding up to a multiple of 16, for example 100 to 112, keeps the next object aligned as
    // well.
    size = (size + 15) & ~(size_t) 15;
    if (size > fLeft) {
        // Chunk sizes run 16, 32, 64, 128 and 256 KB and then stay at 256. What is left of the old
        // chunk is given up. A request above the chunk size or a failed mapping returns null, and
        // operator new then turns to the heap.
        size_t chunkSize = fChunks.empty() ? kFirstChunk : std::min(fChunks.back().size * 2, kMaxChunk);
        if (chunkSize < size)
            return nullptr;
        void* base = mmap(nullptr, chunkSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE,
                          -1, 0);
        if (base == MAP_FAILED)
            return nullptr;
        fChunks.push_back({ base, chunkSize });
        fNext = static_cast<uint8_t*>(base);
        fLeft = chunkSize;
    }
    void* p = fNext;
    fNext += size;
    fLeft -= size;
    return p;
}

/* ---------------------------------------------------------------------------------------------- */
/* A2FileProDOS */

namespace {

/* Each object is preceded by the arena it came from (none for the heap), kept 16-byte aligned. */
constexpr size_t kObjectPrefix = 16;

void* PlaceObject(void* block, FileObjectArena* pArena)
{
    *static_cast<FileObjectArena**>(block) = pArena;
    return static_cast<uint8_t*>(block) + kObjectPrefix;
}

}  // namespace

void* A2FileProDOS::operator new(size_t size)
{
    // The 16 extra bytes hold the prefix, so the object starts 16 bytes into the block. The null
    // pointer stored there marks heap memory for operator delete.
    void* block = ::operator new(size + kObjectPrefix);
    return PlaceObject(block, nullptr);
}

void* A2FileProDOS::operator new(size_t size, FileObjectArena* pArena)
{
    // A null arena and an arena that cannot deliver are treated alike: the object comes from the
    // heap with a null prefix, and the caller need not know which it got.
    void* block = pArena != nullptr ? pArena->Allocate(size + kObjectPrefix) : nullptr;
    if (block == nullptr)
        return operator new(size);
    return PlaceObject(block, pArena);
}

void A2FileProDOS::operator delete(void* p)
{
    if (p == nullptr)
        return;
    void* block = static_cast<uint8_t*>(p) - kObjectPrefix;
    // Only heap blocks are returned here; arena memory goes as a whole with its arena. The prefix
    // is read from the block itself, so the arena must still be mapped when its objects are
    // deleted.
    if (*static_cast<FileObjectArena**>(block) == nullptr)
        ::operator delete(block);
}

// C++ calls this form if the constructor throws after the arena form of new. The prefix decides
// here too, so an object that fell back to the heap is freed.
void A2FileProDOS::operator delete(void* p, FileObjectArena*)
{
    operator delete(p);
}

A2FileProDOS::A2FileProDOS(DiskFS* pDiskFS)
    : A2File(pDiskFS), fDirEntry{}, fParentDirBlock(0), fParentDirIdx(-1), fExtData{}, fExtRsrc{},
      fSparseDataEof(-1), fSparseRsrcEof(-1), fpOpenFile(nullptr), fpParent(nullptr)
{
}

A2FileProDOS::~A2FileProDOS()
{
    // An open descriptor belongs to its file and goes with it.
    delete fpOpenFile;
}

/* Lengths are the directory's, damaged or not: a damaged file's bytes may be unreadable, not absent. */
di_off_t A2FileProDOS::GetDataLength() const
{
    if (fDirEntry.storageType == kStorageExtended)
        return fExtData.eof;
    return fDirEntry.eof;
}

di_off_t A2FileProDOS::GetDataSparseLength() const
{
    // This is -1 until ScanFileUsage has worked it out, and it stays so for subdirectories and for
    // files skipped as damaged.
    return fSparseDataEof;
}

di_off_t A2FileProDOS::GetRsrcLength() const
{
    // -1 means that there is no resource fork, as distinct from 0 for an empty one.
    if (fDirEntry.storageType != kStorageExtended)
        return -1;
    return fExtRsrc.eof;
}

di_off_t A2FileProDOS::GetRsrcSparseLength() const
{
    return fSparseRsrcEof;
}

void A2FileProDOS::Dump() const
{
    LOGI("A2FileProDOS '%s' (%s)", fDirEntry.fileName, fPathName.c_str());
    LOGI("  fileType=0x%02x auxType=0x%04x storage=%d", fDirEntry.fileType, fDirEntry.auxType,
         fDirEntry.storageType);
    LOGI("  keyPointer=%d blocksUsed=%d eof=%u", fDirEntry.keyPointer, fDirEntry.blocksUsed, fDirEntry.eof);
    LOGI("  access=0x%02x parent=%d/%d", fDirEntry.access, fParentDirBlock, fParentDirIdx);
}

time_t A2FileProDOS::ConvertProDate(uint32_t proDate)
{
    // The low 16 bits are the date, with the day in bits 0-4, the month in 5-8 and the year in
    // 9-15; above them the minute is in bits 16-21 and the hour in 24-28. A value of 0 means no
    // date.
    if (proDate == 0)
        return 0;
    // Fields out of range (month 0, hour 31) carry over as mktime carries them.
    int year = (proDate >> 9) & 0x7f;
    // The year has two digits' worth of meaning: below 40 it belongs to the 2000s, so 24 is 2024
    // and 85 is 1985.
    if (year < 40)
        year += 100;
    const time_t when = LocalCivilTime(1900 + year, (int) ((proDate >> 5) & 0x0f) - 1, (int) (proDate & 0x1f),
                                       (int) ((proDate >> 24) & 0x1f), (int) ((proDate >> 16) & 0x3f), 0);
    return when == (time_t) -1 ? 0 : when;
}

uint32_t A2FileProDOS::ConvertProDate(time_t when)
{
    if (when == 0 || when == (time_t) -1)
        return 0;
    struct tm tmWhen;
    if (localtime_r(&when, &tmWhen) == nullptr)
        return 0;
    int year = tmWhen.tm_year;
    if (year >= 100)
        year -= 100;
    if (year < 0 || year > 127)
        return 0;
    // Seconds have no place in the format and are dropped. 5 March 2024, 14:30 gives 5 | 3 << 5 |
    // 24 << 9 = 0x3065 for the date and 30 | 14 << 8 = 0x0E1E for the time, together 0x0E1E3065.
    uint16_t date = (uint16_t) (tmWhen.tm_mday | ((tmWhen.tm_mon + 1) << 5) | (year << 9));
    uint16_t timeOfDay = (uint16_t) (tmWhen.tm_min | (tmWhen.tm_hour << 8));
    return (uint32_t) date | ((uint32_t) timeOfDay << 16);
}

void A2FileProDOS::InitDirEntry(DirEntry* pEntry, const uint8_t* entryBuf)
{
    pEntry->storageType = entryBuf[kEntryStorage] >> 4;
    int nameLen = entryBuf[kEntryStorage] & 0x0f;
    // The buffer is zero-filled, so a name of any length up to 15 is terminated, as
    // GenerateLowerCaseName requires.
    char upperName[kMaxFileName + 1] = {};
    memcpy(upperName, entryBuf + kEntryName, nameLen);
    pEntry->fileType = entryBuf[kEntryFileType];
    pEntry->keyPointer = GetShortLE(entryBuf + kEntryKeyPointer);
    pEntry->blocksUsed = GetShortLE(entryBuf + kEntryBlocksUsed);
    pEntry->eof = GetEOF24(entryBuf + kEntryEOF);
    pEntry->createWhen = GetLongLE(entryBuf + kEntryCreateWhen);
    pEntry->version = entryBuf[kEntryVersion];
    pEntry->minVersion = entryBuf[kEntryMinVersion];
    pEntry->access = entryBuf[kEntryAccess];
    pEntry->auxType = GetShortLE(entryBuf + kEntryAuxType);
    pEntry->modWhen = GetLongLE(entryBuf + kEntryModWhen);
    pEntry->headerPointer = GetShortLE(entryBuf + kEntryHeaderPointer);

    // These AppleWorks file types keep their case flags in the auxiliary type, so they are tested
    // first. For other files the top bit of minVersion, bit 15 of the word that starts at the
    // version byte, announces flags in that word. With neither, the stored name is used unchanged.
    if (pEntry->fileType >= 0x19 && pEntry->fileType <= 0x1b) {
        DiskFSProDOS::GenerateLowerCaseName(upperName, pEntry->fileName, pEntry->auxType, true);
    } else if (pEntry->minVersion & 0x80) {
        DiskFSProDOS::GenerateLowerCaseName(upperName, pEntry->fileName, GetShortLE(entryBuf + kEntryVersion),
                                            false);
    } else {
        memcpy(pEntry->fileName, upperName, sizeof(pEntry->fileName));
    }
    pEntry->fileName[kMaxFileName] = '\0';
}

void DiskFSProDOS::GenerateLowerCaseName(const char* upperName, char* lowerBuf, uint16_t flags,
                                         bool fromAppleWorks)
{
    int nameLen = (int) strlen(upperName);
    assert(nameLen <= A2FileProDOS::kMaxFileName);
    if (nameLen > A2FileProDOS::kMaxFileName)
        nameLen = A2FileProDOS::kMaxFileName;

    uint16_t bits;
    int topBit;
    // AppleWorks flags have their bytes swapped and use bit 15 for the first character. In the
    // other form bit 15 is the marker, so the first character has bit 14: flags 0xBE00 have bits
    // 13 to 9 set and turn README into Readme.
    if (fromAppleWorks) {
        bits = (uint16_t) ((flags >> 8) | (flags << 8));
        topBit = 15;
    } else {
        bits = flags;
        topBit = 14;
    }
    for (int i = 0; i < nameLen; i++) {
        char ch = upperName[i];
        // A flagged dot stands for a space, which a stored name cannot hold. Digits come out the
        // same whether flagged or not.
        if (bits & (1 << (topBit - i))) {
            if (ch == '.')
                ch = ' ';
            else if (ch >= 'A' && ch <= 'Z')
                ch = (char) (ch - 'A' + 'a');
            else if ((unsigned char) ch >= 0x80)
                ch = (char) tolower((unsigned char) ch);
        }
        lowerBuf[i] = ch;
    }
    memset(lowerBuf + nameLen, 0, A2FileProDOS::kMaxFileName + 1 - nameLen);
}

void A2FileProDOS::SetPathName(const char* basePath, const char* fileName)
{
    // Files of the volume directory come with an empty base and get the bare name. Deeper ones are
    // joined with colons, so FILE in SUB in DIR becomes DIR:SUB:FILE.
    if (basePath[0] == '\0' || (basePath[0] == ':' && basePath[1] == '\0')) {
        fPathName = fileName;
    } else {
        const size_t baseLen = strlen(basePath);
        const size_t nameLen = strlen(fileName);
        fPathName.clear();
        fPathName.reserve(baseLen + 1 + nameLen);
        fPathName.append(basePath, baseLen);
        fPathName += ':';
        fPathName.append(fileName, nameLen);
    }
}

DIError A2FileProDOS::ValidateBlockList(const uint16_t* list, long count)
{
    // Checks the list before it is used to read or to claim blocks. A 0 is a hole and passes.
    // Blocks 1 and 2 and those past the image make the file damaged; a block past the file
    // system's total but inside the image can still be read, so it makes the file only suspicious.
    const long imgBlocks = fpDiskFS->GetDiskImg()->GetNumBlocks();
    const long fsBlocks = fpDiskFS->GetFSNumBlocks();
    bool outside = false;
    for (long i = 0; i < count; i++) {
        uint16_t block = list[i];
        if (block == 0)
            continue;
        if (block == 1 || block == 2 || block >= imgBlocks) {
            if (block >= imgBlocks)
                SetDamaged("%s", BlockProblem("block", block, kDIErrInvalidBlock).c_str());
            else
                SetDamaged("block %u is a boot or volume directory block", block);
            return kDIErrDamagedFile;
        }
        if (block >= fsBlocks)
            outside = true;
    }
    if (outside) {
        LOGI("  --- found out-of-range block in '%s'", fPathName.c_str());
        SetQuality(kFileSuspicious);
    }
    return kDIErrNone;
}

// Builds the map from a file's blocks to disk blocks: count entries, with 0 for a hole, then a
// closing kInvalidBlockNum that count leaves out. Index blocks are listed too when asked for, as
// ScanFileUsage does and Open does not. A failure while reading or validating empties both lists
// and sets neither count.
DIError A2FileProDOS::LoadBlockList(int storageType, uint16_t keyBlock, long eof, long* pBlockCount,
                                    std::vector<uint16_t>* pBlockList, long* pIndexBlockCount,
                                    std::vector<uint16_t>* pIndexBlockList)
{
    if (storageType == kStorageDirectory || storageType == kStorageVolumeDirHeader) {
        assert(pIndexBlockList == nullptr);
        return LoadDirectoryBlockList(keyBlock, eof, pBlockCount, pBlockList);
    }
    if (storageType != kStorageSeedling && storageType != kStorageSapling && storageType != kStorageTree) {
        LOGI(" ProDOS unexpected storageType %d in '%s'", storageType, fPathName.c_str());
        return kDIErrNotSupported;
    }
    if (keyBlock == 0) {
        // A key block of 0 only reaches here from a damaged entry.
        LOGI(" ProDOS key block 0 in '%s'", fPathName.c_str());
        return kDIErrDamagedFile;
    }

    // Rounds up, so 1025 bytes give 3 blocks. An empty file still owns its key block, hence the
    // minimum of 1.
    long count = (eof + DiskFSProDOS::kBlkSize - 1) / DiskFSProDOS::kBlkSize;
    if (count < 1)
        count = 1;
    std::vector<uint16_t>& list = *pBlockList;
    list.assign(count + 1, 0);
    list[count] = A2FDProDOS::kInvalidBlockNum;
    if (pIndexBlockList != nullptr)
        pIndexBlockList->clear();

    const DiskFSProDOS* pFS = static_cast<const DiskFSProDOS*>(fpDiskFS);
    uint8_t blk[DiskFSProDOS::kBlkSize];
    DIError dierr = [&]() -> DIError {
        if (storageType == kStorageSeedling) {
            list[0] = keyBlock;
        } else if (storageType == kStorageSapling) {
            const uint8_t* index;
            DIError err = pFS->ReadIndexBlock(keyBlock, blk, &index);
            if (err != kDIErrNone) {
                SetDamaged("%s", BlockProblem("index block", keyBlock, err).c_str());
                return err;
            }
            // An index block keeps the low bytes of its 256 numbers in the first half and the high
            // bytes in the second, so number 5 is made of bytes 5 and 261. It covers 256 * 512
            // bytes, 128 KB; if the length claims more, the remaining entries stay 0 and read as
            // holes.
            for (long i = 0; i < count && i < 256; i++)
                list[i] = (uint16_t) (index[i] | (index[256 + i] << 8));
            if (pIndexBlockList != nullptr)
                pIndexBlockList->push_back(keyBlock);
        } else {
            // The master block needs a buffer of its own, because blk is overwritten by the index
            // blocks while the master is still being read.
            uint8_t masterBuf[DiskFSProDOS::kBlkSize];
            const uint8_t* master;
            DIError err = pFS->ReadIndexBlock(keyBlock, masterBuf, &master);
            if (err != kDIErrNone) {
                SetDamaged("%s", BlockProblem("master index block", keyBlock, err).c_str());
                return err;
            }
            if (pIndexBlockList != nullptr)
                pIndexBlockList->push_back(keyBlock);
            // A 24-bit length needs at most 128 groups, so the group number stays inside the master block.
            for (long g = 0; g * 256 < count && g < 256; g++) {
                uint16_t indexBlock = (uint16_t) (master[g] | (master[256 + g] << 8));
                if (pIndexBlockList != nullptr)
                    pIndexBlockList->push_back(indexBlock);
                // A zero in the master block is a hole of 256 blocks, whose entries are already 0
                // from the assign above. File block 300 belongs to group 1, entry 44.
                if (indexBlock == 0)
                    continue;
                const uint8_t* index;
                err = pFS->ReadIndexBlock(indexBlock, blk, &index);
                if (err != kDIErrNone) {
                    SetDamaged("%s", BlockProblem("index block", indexBlock, err).c_str());
                    return err;
                }
                for (long i = 0; i < 256 && g * 256 + i < count; i++)
                    list[g * 256 + i] = (uint16_t) (index[i] | (index[256 + i] << 8));
            }
        }
        return ValidateBlockList(list.data(), count);
    }();
    if (dierr != kDIErrNone) {
        list.clear();
        if (pIndexBlockList != nullptr)
            pIndexBlockList->clear();
        return dierr;
    }

    *pBlockCount = count;
    if (pIndexBlockCount != nullptr)
        *pIndexBlockCount = pIndexBlockList != nullptr ? (long) pIndexBlockList->size() : 0;
    return kDIErrNone;
}

// Directories have no index blocks, so the list comes from following the next links. The chain may
// end before the length is covered, which leaves fewer blocks than the length suggests. A chain
// that loops is stopped by capacity or by the iteration limit. Errors are returned without marking
// the file.
DIError A2FileProDOS::LoadDirectoryBlockList(uint16_t keyBlock, long eof, long* pBlockCount,
                                             std::vector<uint16_t>* pBlockList)
{
    DiskImg* pImg = fpDiskFS->GetDiskImg();
    const long imgBlocks = pImg->GetNumBlocks();
    long capacity = (eof + DiskFSProDOS::kBlkSize - 1) / DiskFSProDOS::kBlkSize;
    if (capacity < 1)
        capacity = 1;

    std::vector<uint16_t>& list = *pBlockList;
    list.clear();
    list.reserve(capacity + 1);
    uint8_t blk[DiskFSProDOS::kBlkSize];
    uint16_t block = keyBlock;
    int iterations = 0;
    while (block != 0) {
        if (block < 2 || block >= imgBlocks) {
            LOGI(" ProDOS ERROR: directory block %u out of range", block);
            list.clear();
            return kDIErrInvalidBlock;
        }
        if (++iterations >= DiskFSProDOS::kMaxCatalogIterations) {
            LOGI(" ProDOS subdir iteration count exceeded");
            list.clear();
            return kDIErrDirectoryLoop;
        }
        if ((long) list.size() == capacity) {
            // The chain runs on past the directory's length; only the blocks it covers are kept.
            LOGI(" ProDOS directory '%s' chain is longer than its EOF (%ld)", fPathName.c_str(), eof);
            break;
        }
        list.push_back(block);
        DIError dierr = pImg->ReadBlock(block, blk);
        if (dierr != kDIErrNone) {
            list.clear();
            return dierr;
        }
        block = GetShortLE(blk + kNextLinkOffset);
    }
    *pBlockCount = (long) list.size();
    list.push_back(A2FDProDOS::kInvalidBlockNum);
    return kDIErrNone;
}

DIError A2FileProDOS::Open(A2FileDescr** ppOpenFile, bool readOnly, bool rsrcFork)
{
    LOGI(" ProDOS Open(ro=%d, rsrc=%d) on '%s'", readOnly, rsrcFork, fPathName.c_str());
    DiskFS* pDiskFS = fpDiskFS;
    // Writing needs a writable image, an undamaged volume and an undamaged file. For reading, even
    // a damaged file may be opened, provided its block list loads.
    if (!readOnly) {
        if (pDiskFS->GetDiskImg()->GetReadOnly())
            return kDIErrAccessDenied;
        if (pDiskFS->GetFSDamaged())
            return kDIErrDamagedFilesystem;
        if (GetQuality() == kFileDamaged)
            return kDIErrDamagedFile;
    }
    // A file has one descriptor at a time, so its data and resource forks cannot be open together.
    if (fpOpenFile != nullptr)
        return kDIErrImageAlreadyOpen;
    if (rsrcFork && fDirEntry.storageType != kStorageExtended)
        return kDIErrForkNotFound;

    auto pOpen = std::make_unique<A2FDProDOS>(this);
    DIError dierr;
    switch (fDirEntry.storageType) {
    case kStorageSeedling:
    case kStorageSapling:
    case kStorageTree:
        dierr = LoadBlockList(fDirEntry.storageType, fDirEntry.keyPointer, fDirEntry.eof, &pOpen->fBlockCount,
                              &pOpen->fBlockList);
        pOpen->fOpenEOF = fDirEntry.eof;
        pOpen->fOpenBlocksUsed = fDirEntry.blocksUsed;
        pOpen->fOpenStorageType = fDirEntry.storageType;
        break;
    case kStorageExtended: {
        // The directory entry of an extended file points to the block of fork records, so the key
        // block, length and storage type must come from the fork's own record.
        const ExtendedInfo& fork = rsrcFork ? fExtRsrc : fExtData;
        dierr = LoadBlockList(fork.storageType, fork.keyBlock, fork.eof, &pOpen->fBlockCount, &pOpen->fBlockList);
        pOpen->fOpenEOF = fork.eof;
        pOpen->fOpenBlocksUsed = fork.blocksUsed;
        pOpen->fOpenStorageType = fork.storageType;
        pOpen->fOpenRsrcFork = rsrcFork;
        break;
    }
    case kStorageDirectory:
    case kStorageVolumeDirHeader:
        dierr = LoadDirectoryBlockList(fDirEntry.keyPointer, fDirEntry.eof, &pOpen->fBlockCount,
                                       &pOpen->fBlockList);
        pOpen->fOpenEOF = fDirEntry.eof;
        pOpen->fOpenBlocksUsed = fDirEntry.blocksUsed;
        pOpen->fOpenStorageType = fDirEntry.storageType;
        break;
    default:
        LOGI("PrODOS can't open unknown storage type %d", fDirEntry.storageType);
        dierr = kDIErrDamagedDirectory;
        break;
    }
    // The unique_ptr deletes the descriptor on this return and fpOpenFile stays null, so a later
    // Open is not refused as already open.
    if (dierr != kDIErrNone) {
        LOGI(" ProDOS open failed");
        return dierr;
    }

    pOpen->fOffset = 0;
    pOpen->fOpenReadOnly = readOnly;
    fpOpenFile = pOpen.release();
    *ppOpenFile = fpOpenFile;
    return kDIErrNone;
}

void A2FileProDOS::CloseDescr(A2FileDescr* pOpenFile)
{
    assert(pOpenFile == fpOpenFile);
    (void) pOpenFile;
    // The descriptor is gone after this, so the caller's pointer must not be used again. Clearing
    // fpOpenFile lets the file be opened anew and keeps the destructor from deleting it twice.
    delete fpOpenFile;
    fpOpenFile = nullptr;
}

/* ---------------------------------------------------------------------------------------------- */
/* A2FDProDOS: reading */

DiskFSProDOS* A2FDProDOS::GetProDOSFS() const
{
    return static_cast<DiskFSProDOS*>(fpFile->GetDiskFS());
}

DIError A2FDProDOS::Read(void* buf, size_t len, size_t* pActual)
{
    LOGI(" ProDOS reading %lu bytes from '%s' (offset=%ld)", (unsigned long) len, fpFile->GetPathName(),
         (long) fOffset);
    if (pActual != nullptr)
        *pActual = 0;
    // Without pActual the caller could not learn of a short read, so a request past the end fails
    // as a whole; with it the length is cut. If 300 bytes are left and 512 are asked for, the
    // result is kDIErrReadPastEOF or *pActual = 300.
    if ((di_off_t) len > fOpenEOF - fOffset) {
        if (pActual == nullptr)
            return kDIErrReadPastEOF;
        len = (size_t) (fOpenEOF - fOffset);
    }
    if (len == 0)
        return kDIErrNone;

    DiskImg* pImg = GetProDOSFS()->GetDiskImg();
    uint8_t* out = static_cast<uint8_t*>(buf);
    di_off_t offset = fOffset;
    size_t remaining = len;
    long blocksSinceProgress = 0;
    uint8_t blkBuf[DiskFSProDOS::kBlkSize];
    constexpr long kMaxRun = 100;

    // Reading 1000 bytes from offset 700 takes 324 bytes from byte 188 of block 1, all 512 of
    // block 2 and 164 of block 3. fOffset moves only after the loop, so a failed read keeps the
    // position, though part of the buffer may be filled.
    while (remaining > 0) {
        const long blockIndex = (long) (offset / DiskFSProDOS::kBlkSize);
        const int inBlock = (int) (offset % DiskFSProDOS::kBlkSize);
        // A directory chain can be shorter than its length; what lies past it reads as zeros.
        const uint16_t block = blockIndex < fBlockCount ? fBlockList[blockIndex] : 0;

        if (inBlock == 0 && block != 0 && remaining >= (size_t) DiskFSProDOS::kBlkSize) {
            // Whole blocks that follow each other on disk go in one transfer, straight into the caller's buffer.
            long run = 1;
            // A list of 20, 21, 22, 40 is read as one run of three blocks and then one block.
            // Holes break a run, as 0 never follows in sequence, and the cap of 100 blocks bounds
            // the time between progress calls.
            while (run < kMaxRun && (size_t) (run + 1) * DiskFSProDOS::kBlkSize <= remaining &&
                   blockIndex + run < fBlockCount && fBlockList[blockIndex + run] == block + run)
                run++;
            DIError dierr = pImg->ReadBlocks(block, (int) run, out);
            if (dierr != kDIErrNone) {
                LOGI(" ProDOS error reading block [%ld]=%d of '%s'", blockIndex, block, fpFile->GetPathName());
                return dierr;
            }
            size_t moved = (size_t) run * DiskFSProDOS::kBlkSize;
            out += moved;
            offset += moved;
            remaining -= moved;
            blocksSinceProgress += run;
        } else {
            size_t chunk = std::min<size_t>(remaining, DiskFSProDOS::kBlkSize - inBlock);
            if (block == 0) {
                memset(out, 0, chunk);
            } else {
                DIError dierr = pImg->ReadBlock(block, blkBuf);
                if (dierr != kDIErrNone) {
                    LOGI(" ProDOS error reading block [%ld]=%d of '%s'", blockIndex, block, fpFile->GetPathName());
                    return dierr;
                }
                memcpy(out, blkBuf + inBlock, chunk);
            }
            out += chunk;
            offset += chunk;
            remaining -= chunk;
            blocksSinceProgress++;
        }

        if (blocksSinceProgress > 100 && remaining > 0) {
            if (!UpdateProgress(offset))
                return kDIErrCancelled;
            blocksSinceProgress = 0;
        }
    }

    // The position moves before the last progress call, so a cancel at that point still leaves it
    // behind the data that was delivered.
    fOffset += len;
    if (pActual != nullptr)
        *pActual = len;
    if (!UpdateProgress(fOffset))
        return kDIErrCancelled;
    return kDIErrNone;
}

DIError A2FDProDOS::Seek(di_off_t offset, DIWhence whence)
{
    return SeekWithinEOF(&fOffset, offset, whence, fOpenEOF);
}

DIError A2FDProDOS::GetStorage(long sectorIdx, long* pTrack, long* pSector) const
{
    // A block holds two 256-byte sectors: sector 5 is the second half of list entry 2. A hole has
    // no place on the disk and is reported as track 0, sector 0.
    long blockIdx = sectorIdx / 2;
    if (sectorIdx < 0 || blockIdx >= fBlockCount)
        return kDIErrInvalidIndex;
    long block = fBlockList[blockIdx];
    if (block == 0) {
        *pTrack = *pSector = 0;
    } else {
        BlockToTrackSector(block, (sectorIdx & 1) != 0, pTrack, pSector);
    }
    return kDIErrNone;
}

DIError A2FDProDOS::GetStorage(long blockIdx, long* pBlock) const
{
    // fBlockCount leaves out the closing kInvalidBlockNum, so that marker is never returned as a
    // block. A hole gives block 0.
    if (blockIdx < 0 || blockIdx >= fBlockCount)
        return kDIErrInvalidIndex;
    *pBlock = fBlockList[blockIdx];
    return kDIErrNone;
}

}  // namespace DiskImgLib
