/*
 * CPM.cpp: Apple II CP/M volumes: recognition, the directory of extents, and reading files.
 *
 * A file is the set of directory entries (extents) that share a user number and a name; extent n
 * lists the allocation blocks for bytes n * 16 KB onward. Extents may appear in any order.
 */
#include "DiskImgDetail.h"

#include <cstring>
#include <memory>

namespace DiskImgLib {

namespace {

/* Directory entry fields. */
constexpr int kEntUser = 0;
constexpr int kEntName = 1;
constexpr int kEntExtent = 12;    // EX, low 5 bits
constexpr int kEntS1 = 13;
// The full extent number is S2 * 32 plus the low five bits of EX, so extent 35 is stored as S2 = 1
// and EX = 3.
constexpr int kEntS2 = 14;        // extent number, high bits
constexpr int kEntRecords = 15;
constexpr int kEntBlocks = 16;

constexpr int kMaxExtentByte = 31;
constexpr int kRecordSize = 128;
// 128 records of 128 bytes make the 16 KB that one extent covers, which is also its sixteen 1 KB
// allocation blocks.
constexpr int kRecordsPerExtent = 128;
constexpr int kUserLabel = 32;        // CP/M 3 directory label
constexpr int kUserDateStamps = 33;   // CP/M 3 date stamps for the three entries before it

// An entry of zeros would otherwise read as user 0, extent 0, and Initialize would list it as a
// file with no name. The whole entry is compared, so a real file of user 0 is not caught: its name
// bytes are not zero.
bool IsZeroFilled(const uint8_t* pEnt)
{
    for (int i = 0; i < DiskFSCPM::kDirEntryLen; i++) {
        if (pEnt[i] != 0)
            return false;
    }
    return true;
}

/* Reads the four directory blocks under the given image order. */
DIError ReadDirBlocks(DiskImg* pImg, uint8_t* dirBuf, DiskImg::SectorOrder imageOrder)
{
    // The order is a parameter because TestFS tries several candidates, while ReadCatalog passes
    // the one the image has settled on. The first failing block ends the loop with dirBuf only
    // partly filled, so callers must drop the buffer on an error.
    for (int i = 0; i < DiskFSCPM::kFullDirSize / DiskFSCPM::kBlkSize; i++) {
        DIError dierr = pImg->ReadBlockSwapped(DiskFSCPM::kDirStartBlock + i, dirBuf + i * DiskFSCPM::kBlkSize,
                                               imageOrder, DiskImg::kSectorOrderCPM);
        if (dierr != kDIErrNone)
            return dierr;
    }
    return kDIErrNone;
}

/*
 * Whether 2 KB of data looks like a CP/M directory: every entry unused, or a plausible extent. CP/M 3
 * adds a label (user 32, its extent byte holds flags) and date-stamp entries (user 33, every fourth
 * slot, holding binary dates); sectors that were never written read as zero-filled entries, which are
 * tolerated as long as something else in the directory is real.
 */
bool IsCleanDirectory(const uint8_t* dirBuf)
{
    int zeroFilled = 0;
    for (int i = 0; i < DiskFSCPM::kNumDirEntries; i++) {
        const uint8_t* pEnt = dirBuf + i * DiskFSCPM::kDirEntryLen;
        const uint8_t user = pEnt[kEntUser];
        // This test comes first because a deleted entry keeps old bytes after its user byte, and
        // those must not be judged.
        if (user == DiskFSCPM::kNoDataByte)
            continue;
        // Zero-filled entries have to be taken out before the name test below, which would reject
        // their zero name byte and with it the whole directory.
        if (IsZeroFilled(pEnt)) {
            zeroFilled++;
            continue;
        }
        if (user > DiskFSCPM::kMaxSpecialUser)
            return false;
        if (user == kUserDateStamps) {
            // Stamps describe the three entries before them, so they can sit only in slots 3, 7,
            // 11 and so on. The entry is then accepted without a look at its name bytes, which are
            // binary dates here.
            if ((i & 3) != 3)
                return false;
            continue;
        }
        if (user != kUserLabel && pEnt[kEntExtent] > kMaxExtentByte)
            return false;
        // The top bit of a name byte can carry an attribute, so it is masked off before the test
        // for control characters. A first byte of 0xC1 counts as 'A' and passes.
        if ((pEnt[kEntName] & 0x7F) <= 31)
            return false;
    }
    // A directory of nothing but zeros is refused, while one entry of another kind is enough to
    // accept it, even an unused one. A freshly formatted disk with only 0xE5 entries therefore
    // passes.
    return zeroFilled < DiskFSCPM::kNumDirEntries;
}

/* Number of files whose first allocation block, read in this order, holds something other than 0xE5. */
int ScoreFileData(DiskImg* pImg, const uint8_t* dirBuf, DiskImg::SectorOrder imageOrder)
{
    // Allocation blocks are 1 KB, two disk blocks each, and are numbered from the start of the
    // directory. On a 280-block disk whose directory starts at block 24 this gives (280 - 24) / 2
    // = 128.
    const long numAllocBlocks = (pImg->GetNumBlocks() - DiskFSCPM::kDirStartBlock) / 2;
    int score = 0;
    uint8_t blkBuf[DiskFSCPM::kBlkSize];
    for (int i = 0; i < DiskFSCPM::kNumDirEntries; i++) {
        const uint8_t* pEnt = dirBuf + i * DiskFSCPM::kDirEntryLen;
        const uint8_t firstBlock = pEnt[kEntBlocks];
        // Allocation blocks 0 and 1 are the 2 KB directory itself, so no file data can start below
        // 2. Labels, stamps and unused entries drop out through the user number. What remains is
        // counted per entry, so a file with two extents can add two points.
        if (pEnt[kEntUser] > DiskFSCPM::kMaxUserNumber || pEnt[kEntRecords] == 0 || firstBlock < 2 ||
            firstBlock >= numAllocBlocks) {
            continue;
        }
        long block = DiskFSCPM::kDirStartBlock + 2L * firstBlock;
        // An unreadable block just earns no point; it does not rule the order out.
        if (pImg->ReadBlockSwapped(block, blkBuf, imageOrder, DiskImg::kSectorOrderCPM) != kDIErrNone)
            continue;
        // One byte other than 0xE5 settles the block, and the break keeps it from scoring more
        // than once. A wrong order tends to land on unused sectors, which hold only 0xE5.
        for (int j = 0; j < DiskFSCPM::kBlkSize; j++) {
            if (blkBuf[j] != DiskFSCPM::kNoDataByte) {
                score++;
                break;
            }
        }
    }
    return score;
}

}  // namespace

/* ---------------------------------------------------------------------------------------------- */
/* DiskFSCPM */

DIError DiskFSCPM::TestFS(DiskImg* pImg, DiskImg::SectorOrder* pOrder, DiskImg::FSFormat* pFormat,
                          FSLeniency leniency)
{
    const long numBlocks = pImg->GetHasBlocks() ? pImg->GetNumBlocks() : 0;
    // An odd count would leave half an allocation block at the end, so it cannot be a CP/M volume.
    // An image without block access is given a count of 0 and fails here too.
    if (numBlocks <= 0 || (numBlocks & 1) != 0) {
        LOGI(" CPM rejecting image with numBlocks=%ld", numBlocks);
        return kDIErrFilesystemNotFound;
    }

    DiskImg::SectorOrder ordering[DiskImg::kSectorOrderMax];
    // On entry *pOrder shapes the list of orders to try; it is overwritten, along with *pFormat,
    // only when a directory has been found.
    DiskImg::GetSectorOrderArray(ordering, *pOrder);

    // A nearly empty directory reads as clean in more than one order, because unused sectors all
    // hold 0xE5. When detecting, prefer the order in which the files' first blocks hold data; a
    // caller that forces an order gets the first order that passes.
    DiskImg::SectorOrder bestOrder = DiskImg::kSectorOrderUnknown;
    // Starting below zero lets a clean directory with a score of 0, such as that of an empty disk,
    // still be chosen.
    int bestScore = -1;
    uint8_t dirBuf[kFullDirSize];
    for (int i = 0; i < DiskImg::kSectorOrderMax; i++) {
        if (ordering[i] == DiskImg::kSectorOrderUnknown)
            continue;
        if (ReadDirBlocks(pImg, dirBuf, ordering[i]) != kDIErrNone || !IsCleanDirectory(dirBuf))
            continue;
        LOGI(" CPM found clean directory, imageOrder=%d", ordering[i]);
        if (leniency == kLeniencyHigh) {
            bestOrder = ordering[i];
            break;
        }
        int score = ScoreFileData(pImg, dirBuf, ordering[i]);
        // The strict comparison leaves a tie with the order that came earlier in the list.
        if (score > bestScore) {
            bestScore = score;
            bestOrder = ordering[i];
        }
    }

    if (bestOrder == DiskImg::kSectorOrderUnknown) {
        LOGI(" CPM didn't find valid FS");
        return kDIErrFilesystemNotFound;
    }
    *pOrder = bestOrder;
    *pFormat = DiskImg::kFormatCPM;
    return kDIErrNone;
}

// An image that ends at or before the directory has no allocation blocks; the test keeps the
// result from going negative.
long DiskFSCPM::GetNumAllocBlocks() const
{
    long numBlocks = fpImg->GetNumBlocks();
    return numBlocks > kDirStartBlock ? (numBlocks - kDirStartBlock) / 2 : 0;
}

long DiskFSCPM::AllocBlockToBlock(int allocBlock, int half) const
{
    // A number past the data area names no block: reading it would hand out the boot tracks or
    // whatever else lies there as the file's contents.
    if (allocBlock < 0 || allocBlock >= GetNumAllocBlocks())
        return -1;
    return (long) allocBlock * 2 + kDirStartBlock + half;
}

DIError DiskFSCPM::Initialize(DiskImg* pImg, InitMode /*initMode*/)
{
    SetDiskImg(pImg);
    fDiskIsGood = false;

    DIError dierr = ReadCatalog();
    if (dierr != kDIErrNone)
        return dierr;

    /* One file per first extent. */
    for (int i = 0; i < kNumDirEntries; i++) {
        const DirEntry& ent = fDirEntry[i];
        if (ent.userNumber == kNoDataByte || ent.zeroFilled)
            continue;
        if (ent.userNumber > kMaxUserNumber) {
            LOGI("Skipping entry with userNumber=0x%02x", ent.userNumber);
            continue;
        }
        if (ent.extent != 0)
            continue;

        auto pFile = std::make_unique<A2FileCPM>(this, i);
        // Each user number has its own set of names, so the number leads the name ("0:README.TXT",
        // as CP/M's own tools write it): files of two users that share a name stay apart.
        char bare[A2FileCPM::kMaxBareName + 1];
        FormatName(bare, ent.fileName);
        snprintf(pFile->fFileName, sizeof(pFile->fFileName), "%u:%s", (unsigned) (ent.userNumber & kMaxUserNumber), bare);
        pFile->fReadOnly = ent.readOnly;
        pFile->fLength = ComputeLength(ent);
        AddFileToList(pFile.release());
    }

    /* Block numbers must lie on the volume. */
    const long numAllocBlocks = GetNumAllocBlocks();
    for (int i = 0; i < kNumDirEntries; i++) {
        DirEntry& ent = fDirEntry[i];
        if (!IsFileExtent(ent))
            continue;
        for (int j = 0; j < kDirEntryBlockCount; j++) {
            if (ent.blocks[j] >= numAllocBlocks) {
                LOGI(" CPM invalid block %d in file '%s'", ent.blocks[j], ent.fileName);
                ent.badBlockList = true;
            }
        }
    }
    // A file whose extents point off the volume is damaged: those blocks cannot be read. One whose
    // extents hold more records than an extent can, or add up to more than the disk holds, stays
    // readable but is not trusted.
    for (A2File* pA2 = GetNextFile(nullptr); pA2 != nullptr; pA2 = GetNextFile(pA2)) {
        auto* pFile = static_cast<A2FileCPM*>(pA2);
        const DirEntry& first = fDirEntry[pFile->GetDirIdx()];
        if (pFile->fLength > (di_off_t) numAllocBlocks * kAllocBlockSize) {
            LOGI(" CPM file '%s' is longer than the disk (%ld)", pFile->fFileName, (long) pFile->fLength);
            pFile->SetQuality(A2File::kFileSuspicious);
        }
        for (int i = 0; i < kNumDirEntries; i++) {
            const DirEntry& ent = fDirEntry[i];
            if (!IsFileExtent(ent) || ent.userNumber != first.userNumber ||
                memcmp(ent.fileName, first.fileName, kDirFileNameLen) != 0) {
                continue;
            }
            if (ent.badBlockList) {
                for (int j = 0; j < kDirEntryBlockCount; j++) {
                    if (ent.blocks[j] >= numAllocBlocks) {
                        pFile->SetDamaged("allocation block %u of extent %u lies past the data area (%ld blocks)",
                                          ent.blocks[j], ent.extent, numAllocBlocks);
                        break;
                    }
                }
            }
            if (ent.records > kRecordsPerExtent) {
                LOGI(" CPM file '%s' has a bad extent %d", pFile->fFileName, ent.extent);
                pFile->SetQuality(A2File::kFileSuspicious);
            }
        }
    }

    dierr = fVolumeUsage.Create(fpImg->GetNumBlocks());
    if (dierr != kDIErrNone)
        return dierr;
    ScanFileUsage();

    fDiskIsGood = AddFileQualityNotes();
    return kDIErrNone;
}

// Decodes the raw directory into fDirEntry, slot for slot, so an index into one is an index into
// the other. A2FileCPM relies on this when it keeps only the index of its first extent.
DIError DiskFSCPM::ReadCatalog()
{
    uint8_t dirBuf[kFullDirSize];
    DIError dierr = ReadDirBlocks(fpImg, dirBuf, fpImg->GetSectorOrder());
    if (dierr != kDIErrNone)
        return dierr;

    for (int i = 0; i < kNumDirEntries; i++) {
        const uint8_t* pEnt = dirBuf + i * kDirEntryLen;
        DirEntry& ent = fDirEntry[i];
        ent.userNumber = pEnt[kEntUser];
        // Attribute bits are stripped from the name, so extents of one file still compare equal
        // when their flags differ.
        for (int j = 0; j < kDirFileNameLen; j++)
            ent.fileName[j] = (char) (pEnt[kEntName + j] & 0x7F);
        ent.fileName[kDirFileNameLen] = '\0';
        // The largest result is 255 * 32 + 31 = 8191, which fits in 16 bits.
        ent.extent = (uint16_t) (pEnt[kEntS2] * 32 + (pEnt[kEntExtent] & 0x1F));
        ent.S1 = pEnt[kEntS1];
        ent.records = pEnt[kEntRecords];
        memcpy(ent.blocks, &pEnt[kEntBlocks], kDirEntryBlockCount);
        // The flags are the top bits of the first two extension characters, bytes 9 and 10 of the
        // entry, so they are taken from the raw bytes and not from the masked name.
        ent.readOnly = (pEnt[9] & 0x80) != 0;
        ent.system = (pEnt[10] & 0x80) != 0;
        ent.badBlockList = false;
        ent.zeroFilled = IsZeroFilled(pEnt);
    }
    return kDIErrNone;
}

// Marks one block and detects double use. The first claim sets the purpose, and a later one
// changes it to a conflict and leaves it there. If two files both list allocation block 5, blocks
// 34 and 35 end up as conflicts. A block the map does not know is logged and ignored.
void DiskFSCPM::SetBlockUsage(long block, VolumeUsage::ChunkPurpose purpose)
{
    VolumeUsage::ChunkState cstate;
    if (fVolumeUsage.GetChunkState(block, &cstate) != kDIErrNone) {
        LOGI(" CPM ERROR: unable to set state on block %ld", block);
        return;
    }
    if (cstate.isUsed) {
        cstate.purpose = VolumeUsage::kPurposeConflict;
        LOGI(" CPM conflicting uses for block=%ld", block);
    } else {
        cstate.isUsed = true;
        cstate.isMarkedUsed = true;
        cstate.purpose = purpose;
    }
    if (fVolumeUsage.SetChunkState(block, &cstate) != kDIErrNone)
        LOGI(" CPM ERROR: unable to set state on block %ld", block);
}

void DiskFSCPM::ScanFileUsage()
{
    // System and directory blocks are claimed before the files, so a file that points at
    // allocation block 1, inside the directory, shows up as a conflict.
    for (long block = 0; block < kDirStartBlock; block++)
        SetBlockUsage(block, VolumeUsage::kPurposeSystem);
    for (long block = kDirStartBlock; block < kDirStartBlock + kFullDirSize / kBlkSize; block++)
        SetBlockUsage(block, VolumeUsage::kPurposeVolumeDir);

    for (int i = 0; i < kNumDirEntries; i++) {
        const DirEntry& ent = fDirEntry[i];
        // Extents with a bad list are left out, so the numbers used below are all on the volume
        // and need no wrapping through AllocBlockToBlock.
        if (!IsFileExtent(ent) || ent.badBlockList)
            continue;
        for (int j = 0; j < kDirEntryBlockCount && ent.blocks[j] != 0; j++) {
            long block = (long) ent.blocks[j] * 2 + kDirStartBlock;
            SetBlockUsage(block, VolumeUsage::kPurposeUserData);
            SetBlockUsage(block + 1, VolumeUsage::kPurposeUserData);
        }
    }
}

// Makes "README.TXT" from the space-padded "README  TXT". The dot is written even without an
// extension, so "MAKE" becomes "MAKE.". A colon in the name becomes 'X', which leaves the one
// after the user number as the only colon in the full name. dstBuf must hold kMaxBareName + 1
// bytes.
void DiskFSCPM::FormatName(char* dstBuf, const char* srcBuf) const
{
    // Name and extension each end at their first space (or NUL).
    char* cp = dstBuf;
    for (int i = 0; i < 8 && srcBuf[i] != ' ' && srcBuf[i] != '\0'; i++)
        *cp++ = srcBuf[i] == ':' ? 'X' : srcBuf[i];
    *cp++ = '.';
    for (int i = 8; i < kDirFileNameLen && srcBuf[i] != ' ' && srcBuf[i] != '\0'; i++)
        *cp++ = srcBuf[i] == ':' ? 'X' : srcBuf[i];
    *cp = '\0';
    assert(cp - dstBuf <= A2FileCPM::kMaxBareName);
}

// Finds the extent with the highest number for this user and name and counts the ones before it as
// full, whether they are present or not. With extent 1 holding 5 records the length is (5 + 1 *
// 128) * 128 = 17024 bytes. CP/M counts records here, so the result is a multiple of 128.
di_off_t DiskFSCPM::ComputeLength(const DirEntry& firstEnt) const
{
    const DirEntry* pLast = &firstEnt;
    for (int i = 0; i < kNumDirEntries; i++) {
        const DirEntry& ent = fDirEntry[i];
        if (!IsFileExtent(ent) || ent.userNumber != firstEnt.userNumber ||
            memcmp(ent.fileName, firstEnt.fileName, kDirFileNameLen) != 0) {
            continue;
        }
        if (ent.extent > pLast->extent)
            pLast = &ent;
    }
    return ((di_off_t) pLast->records + (di_off_t) pLast->extent * kRecordsPerExtent) * kRecordSize;
}

/* ---------------------------------------------------------------------------------------------- */
/* A2FileCPM */

A2FileCPM::~A2FileCPM()
{
    // Covers a file destroyed while still open; after CloseDescr the pointer is null and the
    // delete does nothing.
    delete fpOpenFile;
}

void A2FileCPM::Dump() const
{
    LOGI("A2FileCPM '%s' length=%ld ro=%d dirIdx=%d", fFileName, (long) fLength, fReadOnly, fDirIdx);
}

/* Whether a directory entry is one of the extents of the file whose first extent is first. */
static bool IsExtentOf(const DiskFSCPM::DirEntry& ent, const DiskFSCPM::DirEntry& first)
{
    return DiskFSCPM::IsFileExtent(ent) && ent.userNumber == first.userNumber &&
           memcmp(ent.fileName, first.fileName, DiskFSCPM::kDirFileNameLen) == 0;
}

long A2FileCPM::GetBlocksUsed() const
{
    // The allocation blocks the file's extents name, in 512-byte units.
    const auto* pFS = static_cast<const DiskFSCPM*>(GetDiskFS());
    const DiskFSCPM::DirEntry* pFirst = pFS->GetDirEntry(fDirIdx);
    long used = 0;
    for (int i = 0; i < DiskFSCPM::kNumDirEntries; i++) {
        const DiskFSCPM::DirEntry* pEnt = pFS->GetDirEntry(i);
        if (!IsExtentOf(*pEnt, *pFirst))
            continue;
        for (int slot = 0; slot < DiskFSCPM::kDirEntryBlockCount; slot++)
            used += pEnt->blocks[slot] != 0 ? 1 : 0;
    }
    return used * (DiskFSCPM::kAllocBlockSize / 512);
}

DIError A2FileCPM::Open(A2FileDescr** ppOpenFile, bool readOnly, bool rsrcFork)
{
    if (!readOnly) {
        LOGI(" CPM can't open '%s' for writing", fFileName);
        if (GetDiskFS()->GetDiskImg()->GetReadOnly())
            return kDIErrAccessDenied;
        return kDIErrNotSupported;
    }
    if (fpOpenFile != nullptr)
        return kDIErrImageAlreadyOpen;
    if (rsrcFork)
        return kDIErrForkNotFound;

    const auto* pFS = static_cast<const DiskFSCPM*>(GetDiskFS());
    const DiskFSCPM::DirEntry* pFirst = pFS->GetDirEntry(fDirIdx);

    // One slot per 1 KB of the file; slots no extent fills stay holes.
    const long needed = (long) ((fLength + DiskFSCPM::kAllocBlockSize - 1) / DiskFSCPM::kAllocBlockSize);
    auto pOpenFile = std::make_unique<A2FDCPM>(this);
    pOpenFile->fBlockList = new (std::nothrow) uint8_t[needed + 1];
    if (pOpenFile->fBlockList == nullptr)
        return kDIErrMalloc;
    memset(pOpenFile->fBlockList, 0, needed);
    pOpenFile->fBlockList[needed] = 0xFF;

    long taken = 0;
    for (int i = 0; i < DiskFSCPM::kNumDirEntries; i++) {
        const DiskFSCPM::DirEntry* pEnt = pFS->GetDirEntry(i);
        if (!IsExtentOf(*pEnt, *pFirst))
            continue;
        for (int slot = 0; slot < DiskFSCPM::kDirEntryBlockCount; slot++) {
            long pos = (long) pEnt->extent * DiskFSCPM::kDirEntryBlockCount + slot;
            if (pos >= needed)
                break;
            if (pEnt->blocks[slot] == 0)
                LOGI(" CPM found sparse block %d/%d", (int) pEnt->extent, slot);
            pOpenFile->fBlockList[pos] = pEnt->blocks[slot];
            taken++;
        }
    }
    if (taken < needed) {
        LOGI(" CPM WARNING: can't account for %ld bytes!",
             (long) (fLength - (di_off_t) taken * DiskFSCPM::kAllocBlockSize));
    }
    pOpenFile->fBlockCount = needed;
    pOpenFile->fOffset = 0;

    fpOpenFile = pOpenFile.release();
    *ppOpenFile = fpOpenFile;
    return kDIErrNone;
}

void A2FileCPM::CloseDescr(A2FileDescr* pOpenFile)
{
    // The assert vanishes in builds with NDEBUG, and the cast to void then keeps the parameter
    // from being reported as unused.
    assert(pOpenFile != nullptr && pOpenFile == fpOpenFile);
    (void) pOpenFile;
    delete fpOpenFile;
    fpOpenFile = nullptr;
}

/* ---------------------------------------------------------------------------------------------- */
/* A2FDCPM */

DIError A2FDCPM::Read(void* buf, size_t len, size_t* pActual)
{
    auto* pFile = static_cast<A2FileCPM*>(fpFile);
    const auto* pFS = static_cast<const DiskFSCPM*>(pFile->GetDiskFS());
    DiskImg* pImg = pFS->GetDiskImg();

    // The request is cut to the end of the file first, so the loop below works with a length the
    // file can supply.
    DIError dierr = LimitReadToEOF(fOffset, pFile->fLength, &len, pActual);
    if (dierr != kDIErrNone || len == 0)
        return dierr;

    uint8_t blkBuf[DiskFSCPM::kAllocBlockSize];
    auto* pOut = static_cast<uint8_t*>(buf);
    // Only the first pass starts inside an allocation block. A read of 1000 bytes at offset 1500
    // begins in slot 1 at byte 476, takes 548 bytes there and the other 452 from the start of slot
    // 2.
    long blockIndex = (long) (fOffset / DiskFSCPM::kAllocBlockSize);
    int bufOffset = (int) (fOffset % DiskFSCPM::kAllocBlockSize);
    size_t remaining = len;
    while (remaining > 0) {
        if (blockIndex >= fBlockCount) {
            LOGI(" CPM read past the block list (%ld of %ld)", blockIndex, fBlockCount);
            return kDIErrReadPastEOF;
        }
        const int allocBlock = fBlockList[blockIndex];
        if (allocBlock == 0) {
            // A hole has no block on disk, so it reads as 0xE5, the value of unused sectors.
            memset(blkBuf, DiskFSCPM::kNoDataByte, sizeof(blkBuf));
        } else {
            // The two halves are translated separately, since each has to be checked against the
            // end of the image.
            long block = pFS->AllocBlockToBlock(allocBlock, 0);
            dierr = block < 0 ? kDIErrInvalidBlock : pImg->ReadBlock(block, blkBuf);
            if (dierr != kDIErrNone) {
                LOGI(" CP/M error1 reading file '%s'", pFile->fFileName);
                return dierr;
            }
            block = pFS->AllocBlockToBlock(allocBlock, 1);
            dierr = block < 0 ? kDIErrInvalidBlock : pImg->ReadBlock(block, blkBuf + DiskFSCPM::kBlkSize);
            if (dierr != kDIErrNone) {
                LOGI(" CP/M error2 reading file '%s'", pFile->fFileName);
                return dierr;
            }
        }

        size_t thisCount = DiskFSCPM::kAllocBlockSize - bufOffset;
        if (thisCount > remaining)
            thisCount = remaining;
        memcpy(pOut, blkBuf + bufOffset, thisCount);
        pOut += thisCount;
        remaining -= thisCount;
        bufOffset = 0;
        blockIndex++;
    }

    // The position moves only after the whole read has succeeded. On an error it stays put, though
    // buf may already hold some of the data.
    fOffset += (di_off_t) len;
    return kDIErrNone;
}

DIError A2FDCPM::Seek(di_off_t offset, DIWhence whence)
{
    return SeekWithinEOF(&fOffset, offset, whence, static_cast<A2FileCPM*>(fpFile)->fLength);
}

DIError A2FDCPM::Close()
{
    // CloseDescr deletes this very object, so no member may be touched after the call.
    fpFile->CloseDescr(this);
    return kDIErrNone;
}

// Takes an index in 512-byte blocks. Index 5 is slot 2 of the block list, second half. *pBlock is
// left alone on an error.
DIError A2FDCPM::GetStorage(long blockIdx, long* pBlock) const
{
    if (blockIdx < 0 || blockIdx / 2 >= fBlockCount)
        return kDIErrInvalidIndex;
    const auto* pFS = static_cast<const DiskFSCPM*>(fpFile->GetDiskFS());
    long block = pFS->AllocBlockToBlock(fBlockList[blockIdx / 2], (int) (blockIdx & 1));
    if (block < 0)
        return kDIErrInvalidIndex;
    *pBlock = block;
    return kDIErrNone;
}

// Takes an index in 256-byte sectors, four to a slot. Index 7 is slot 1 (7 / 4), second half ((7
// >> 1) & 1), and the upper sector of that block (7 & 1).
DIError A2FDCPM::GetStorage(long sectorIdx, long* pTrack, long* pSector) const
{
    if (sectorIdx < 0 || sectorIdx / 4 >= fBlockCount)
        return kDIErrInvalidIndex;
    const auto* pFS = static_cast<const DiskFSCPM*>(fpFile->GetDiskFS());
    if (!pFS->GetDiskImg()->GetHasSectors())
        return kDIErrInvalidIndex;
    long block = pFS->AllocBlockToBlock(fBlockList[sectorIdx / 4], (int) ((sectorIdx >> 1) & 1));
    if (block < 0)
        return kDIErrInvalidIndex;
    BlockToTrackSector(block, (sectorIdx & 1) != 0, pTrack, pSector);
    return kDIErrNone;
}

}  // namespace DiskImgLib
