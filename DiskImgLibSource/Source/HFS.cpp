/*
 * HFS.cpp: recognising and listing HFS volumes, the block callback, the entries and reading and
 * writing open forks. Changes to the catalog (create, delete, rename, retype, format) are in
 * HFSWrite.cpp.
 *
 * Beyond the master directory block nothing of the volume is interpreted here: the catalog walk and
 * every fork go through the hfs library.
 */
#include "DiskImgDetail.h"

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

namespace DiskImgLib {

namespace {

/* Master directory block fields (offsets within block 2). */
constexpr int kMdbSigWord = 0x00;
constexpr int kMdbCrDate = 0x02;
constexpr int kMdbLsMod = 0x06;
constexpr int kMdbAtrb = 0x0A;
constexpr int kMdbNmFls = 0x0C;
constexpr int kMdbVBMSt = 0x0E;
constexpr int kMdbAllocPtr = 0x10;
constexpr int kMdbNmAlBlks = 0x12;
constexpr int kMdbAlBlkSiz = 0x14;
constexpr int kMdbClpSiz = 0x18;
constexpr int kMdbAlBlSt = 0x1C;
constexpr int kMdbNxtCNID = 0x1E;
constexpr int kMdbFreeBks = 0x22;
constexpr int kMdbVN = 0x24;
constexpr int kMdbVolBkUp = 0x40;
constexpr int kMdbVSeqNum = 0x44;
constexpr int kMdbWrCnt = 0x46;
constexpr int kMdbXTClpSiz = 0x4A;
constexpr int kMdbCTClpSiz = 0x4E;
constexpr int kMdbNmRtDirs = 0x52;
constexpr int kMdbFilCnt = 0x54;
constexpr int kMdbDirCnt = 0x58;
constexpr int kMdbFndrInfo = 0x5C;
constexpr int kMdbEmbedSigWord = 0x7C;
constexpr int kMdbEmbedExtent = 0x7E;
constexpr int kMdbXTFlSize = 0x82;
constexpr int kMdbCTFlSize = 0x92;
constexpr int kMdbXTExtRec = 0x86;
constexpr int kMdbCTExtRec = 0x96;

// Catalog id of the root folder. Initialize puts it among the seen ids before the walk, so a
// damaged record that claims id 2 is not entered as if it were a new folder.
constexpr unsigned long kRootDirId = 2;

/* The four-character codes the "pdos" creator maps to ProDOS types. */
constexpr uint32_t kTypeTEXT = 0x54455854;
constexpr uint32_t kTypePSYS = 0x50535953;
constexpr uint32_t kTypePS16 = 0x50533136;

// Returns 0 to 15 for a hex digit in either case and -1 for anything else, so callers have to test
// for a negative value before shifting the result.
int HexDigit(uint8_t ch)
{
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    if (ch >= 'a' && ch <= 'f')
        return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F')
        return ch - 'A' + 10;
    return -1;
}

// Lets unique_ptr close a library directory handle on each way out of RecursiveDirAdd, including
// cancellation and errors from deeper levels. unique_ptr does not call it for a null handle, so a
// failed hfs_opendir needs no special care.
struct DirCloser {
    void operator()(hfsdirhandle* pDir) const { hfs_closedir(pDir); }
};

}  // namespace

// The library's own message wins over errno, because it describes the failure more closely. Both
// are global state, so call this right after the failing call, before another library or system
// call can change them.
const char* HfsErrorText()
{
    if (hfs_error != nullptr)
        return hfs_error;
    return errno != 0 ? strerror(errno) : "unknown error";
}

/* ---------------------------------------------------------------------------------------------- */
/* DiskFSHFS: recognition and scanning */

DiskFSHFS::DiskFSHFS()
    : fHfsVol(nullptr), fVolumeName{}, fTotalBlocks(0), fAllocBlockSize(0), fNumAllocBlocks(0),
      fCreatedDateTime(0), fModifiedDateTime(0), fNumFiles(0), fNumDirectories(0), fLocalTimeOffset(-1),
      fDiskIsGood(true), fpFolderHint(nullptr), fRunBuf{}, fRunStart(0), fRunCount(0), fScanning(false),
      fLastPiece(0), fLastPieceData(nullptr)
{
}

DiskFSHFS::~DiskFSHFS()
{
    // Entries close their open forks through the library, so they go before the library volume,
    // and the library volume goes before the image is released by the base class.
    DeleteFileList();
    if (fHfsVol != nullptr) {
        if (hfs_callback_close(fHfsVol) != 0)
            LOGI(" HFS close of the library volume failed: %s", HfsErrorText());
        fHfsVol = nullptr;
    }
}

void DiskFSHFS::UnpackMDB(const uint8_t* buf, MasterDirBlock* pMDB)
{
    pMDB->drSigWord = GetShortBE(buf + kMdbSigWord);
    pMDB->drCrDate = GetLongBE(buf + kMdbCrDate);
    pMDB->drLsMod = GetLongBE(buf + kMdbLsMod);
    pMDB->drAtrb = GetShortBE(buf + kMdbAtrb);
    pMDB->drNmFls = GetShortBE(buf + kMdbNmFls);
    pMDB->drVBMSt = GetShortBE(buf + kMdbVBMSt);
    pMDB->drAllocPtr = GetShortBE(buf + kMdbAllocPtr);
    pMDB->drNmAlBlks = GetShortBE(buf + kMdbNmAlBlks);
    pMDB->drAlBlkSiz = GetLongBE(buf + kMdbAlBlkSiz);
    pMDB->drClpSiz = GetLongBE(buf + kMdbClpSiz);
    pMDB->drAlBlSt = GetShortBE(buf + kMdbAlBlSt);
    pMDB->drNxtCNID = GetLongBE(buf + kMdbNxtCNID);
    pMDB->drFreeBks = GetShortBE(buf + kMdbFreeBks);
    memcpy(pMDB->drVN, buf + kMdbVN, sizeof(pMDB->drVN));
    pMDB->drVolBkUp = GetLongBE(buf + kMdbVolBkUp);
    pMDB->drVSeqNum = GetShortBE(buf + kMdbVSeqNum);
    pMDB->drWrCnt = GetLongBE(buf + kMdbWrCnt);
    pMDB->drXTClpSiz = GetLongBE(buf + kMdbXTClpSiz);
    pMDB->drCTClpSiz = GetLongBE(buf + kMdbCTClpSiz);
    pMDB->drNmRtDirs = GetShortBE(buf + kMdbNmRtDirs);
    pMDB->drFilCnt = GetLongBE(buf + kMdbFilCnt);
    pMDB->drDirCnt = GetLongBE(buf + kMdbDirCnt);
    for (int i = 0; i < 8; i++)
        pMDB->drFndrInfo[i] = GetLongBE(buf + kMdbFndrInfo + i * 4);
    pMDB->drEmbedSigWord = GetShortBE(buf + kMdbEmbedSigWord);
    pMDB->drEmbedExtent = GetLongBE(buf + kMdbEmbedExtent);
    pMDB->drXTFlSize = GetLongBE(buf + kMdbXTFlSize);
    pMDB->drCTFlSize = GetLongBE(buf + kMdbCTFlSize);
    for (int i = 0; i < 6; i++) {
        pMDB->drXTExtRec[i] = GetShortBE(buf + kMdbXTExtRec + 2 * i);
        pMDB->drCTExtRec[i] = GetShortBE(buf + kMdbCTExtRec + 2 * i);
    }
}

int64_t DiskFSHFS::VolumeBlocks(const MasterDirBlock& mdb)
{
    return (int64_t) (mdb.drAlBlkSiz / kBlkSize) * mdb.drNmAlBlks + mdb.drAlBlSt + 2;
}

int64_t DiskFSHFS::CatalogEndBlock(const MasterDirBlock& mdb)
{
    const int64_t perAlloc = mdb.drAlBlkSiz / kBlkSize;
    int64_t end = mdb.drAlBlSt;
    for (const uint16_t* rec : { mdb.drXTExtRec, mdb.drCTExtRec }) {
        for (int i = 0; i < 6; i += 2) {
            if (rec[i + 1] != 0)
                end = std::max(end, mdb.drAlBlSt + ((int64_t) rec[i] + rec[i + 1]) * perAlloc);
        }
    }
    return end;
}

bool DiskFSHFS::IsValidMDB(const MasterDirBlock& mdb)
{
    if (mdb.drSigWord != kSignature)
        return false;
    // A size of 0 passes as a multiple of 512 but describes no volume at all.
    if (mdb.drAlBlkSiz == 0 || (mdb.drAlBlkSiz % kBlkSize) != 0) {
        LOGI(" HFS: found allocation block size = %u, rejecting", mdb.drAlBlkSiz);
        return false;
    }
    if (mdb.drVN[0] == 0 || mdb.drVN[0] > kMaxVolumeName) {
        LOGI(" HFS: volume name has len = %d, rejecting", mdb.drVN[0]);
        return false;
    }
    if (VolumeBlocks(mdb) < kMinTestBlocks) {
        LOGI(" HFS: volume of %ld blocks is too small, rejecting", (long) VolumeBlocks(mdb));
        return false;
    }
    return true;
}

/* Block 2 read in one order: an HFS master directory block that fits the image? */
DIError DiskFSHFS::TestImage(DiskImg* pImg, DiskImg::SectorOrder imageOrder)
{
    uint8_t blk[kBlkSize];
    DIError dierr = pImg->ReadBlockSwapped(kMasterDirBlock, blk, imageOrder, DiskImg::kSectorOrderProDOS);
    if (dierr != kDIErrNone)
        return dierr;

    MasterDirBlock mdb;
    UnpackMDB(blk, &mdb);
    if (!IsValidMDB(mdb))
        return kDIErrFilesystemNotFound;
    // An image file cut short still holds a readable volume while its catalog is there. A window
    // of a larger image (a partition being tried) is not cut short: there, the volume must fit.
    const int64_t minBlocks = VolumeBlocks(mdb);
    const bool truncatedFile = pImg->GetParentImg() == nullptr && pImg->GetNumBlocks() >= CatalogEndBlock(mdb);
    if (pImg->GetNumBlocks() < minBlocks && !truncatedFile) {
        LOGI("HFS: volume exceeds disk image size (%ld vs %ld)", (long) minBlocks, pImg->GetNumBlocks());
        return kDIErrFilesystemNotFound;
    }
    return kDIErrNone;
}

DIError DiskFSHFS::TestFS(DiskImg* pImg, DiskImg::SectorOrder* pOrder, DiskImg::FSFormat* pFormat,
                          FSLeniency /*leniency*/)
{
    if (!pImg->GetHasBlocks() || pImg->GetNumBlocks() <= kMasterDirBlock)
        return kDIErrFilesystemNotFound;

    DiskImg::SectorOrder ordering[DiskImg::kSectorOrderMax];
    DiskImg::GetSectorOrderArray(ordering, *pOrder);
    for (int i = 0; i < DiskImg::kSectorOrderMax; i++) {
        if (ordering[i] == DiskImg::kSectorOrderUnknown)
            continue;
        if (TestImage(pImg, ordering[i]) == kDIErrNone) {
            *pOrder = ordering[i];
            *pFormat = DiskImg::kFormatMacHFS;
            return kDIErrNone;
        }
    }
    LOGI(" HFS didn't find valid FS");
    return kDIErrFilesystemNotFound;
}

// The library's whole access to the image goes through here, with vThis being the DiskFSHFS given
// to hfs_callback_open. Reads come from the scan pieces while a scan runs, otherwise from a
// buffered run of blocks; writes go straight to the image and keep both caches truthful. Failure
// is -1, and success is 0 for reads and writes.
long DiskFSHFS::LibHFSCB(void* vThis, int op, unsigned long block, void* buf)
{
    DiskFSHFS* pThis = static_cast<DiskFSHFS*>(vThis);
    assert(pThis != nullptr && pThis->fpImg != nullptr);

    switch (op) {
    // LoadVolHeader has to set fTotalBlocks before the library volume is opened, because this
    // answer and the range checks below rest on it.
    case HFS_CB_VOLSIZE:
        return (long) pThis->fTotalBlocks;
    case HFS_CB_READ:
        // The range check also protects the subtraction further down: with block below
        // fTotalBlocks, fTotalBlocks - block is at least 1 and cannot wrap.
        if (block >= pThis->fTotalBlocks || buf == nullptr)
            return -1;
        // A null result means the piece could not be read or allocated. The code then goes on to
        // the run buffer, which can still deliver the good blocks around a bad one.
        if (pThis->fScanning) {
            if (const uint8_t* src = pThis->ScanBlock(block)) {
                memcpy(buf, src, kBlkSize);
                return 0;
            }
        }
        // With fRunCount at 0 this condition holds for any block number, so zeroing the count is
        // enough to invalidate the run; fRunStart may keep its old value.
        if (block < pThis->fRunStart || block >= pThis->fRunStart + (unsigned long) pThis->fRunCount) {
            // Fetch the rest of the run in one piece; a piece that cannot be read whole (a bad block
            // in it) falls back to the one block asked for.
            const int count = (int) std::min<unsigned long>(kRunBlocks, pThis->fTotalBlocks - block);
            // Cleared before the read, since a read that fails partway may already have
            // overwritten fRunBuf. Otherwise the old run would still look valid while holding
            // mixed data.
            pThis->fRunCount = 0;
            if (pThis->fpImg->ReadBlocks((long) block, count, pThis->fRunBuf) == kDIErrNone) {
                pThis->fRunStart = block;
                pThis->fRunCount = count;
            } else if (pThis->fpImg->ReadBlock((long) block, buf) != kDIErrNone) {
                LOGI("  HFSCB read %lu failed", block);
                return -1;
            } else {
                // The single block went directly into the caller's buffer and the run stays empty,
                // so the copy below must be skipped.
                return 0;
            }
        }
        memcpy(buf, pThis->fRunBuf + (block - pThis->fRunStart) * kBlkSize, kBlkSize);
        return 0;
    case HFS_CB_WRITE:
        // The buffered run may contain the block being written. Dropping it up front, even for a
        // write that fails, means no later read can return stale bytes.
        pThis->fRunCount = 0;
        if (block >= pThis->fTotalBlocks || buf == nullptr)
            return -1;
        if (pThis->fpImg->WriteBlock((long) block, buf) != kDIErrNone) {
            LOGI("  HFSCB write %lu failed", block);
            return -1;
        }
        // The library may write while the scan is still running, and reads then prefer the scan
        // pieces. The copy is patched only after the image took the write, so the two stay equal.
        // Pieces that were never loaded, or are remembered as unreadable, have nothing to patch.
        if (pThis->fScanning) {
            const auto it = pThis->fScanPieces.find(block / kScanPieceBlocks);
            if (it != pThis->fScanPieces.end() && it->second != nullptr)
                memcpy(it->second.get() + (block % kScanPieceBlocks) * kBlkSize, buf, kBlkSize);
        }
        return 0;
    case HFS_CB_SEEK:
        // No position is kept, as reads and writes carry their own block number. The answer is the
        // block itself, or -1 when it lies outside the volume.
        pThis->fRunCount = 0;
        return block < pThis->fTotalBlocks ? (long) block : -1;
    default:
        assert(!"unknown HFS callback operation");
        return -1;
    }
}

/* The block from the scan's piece of the image, fetching the piece first; null when unreadable. */
const uint8_t* DiskFSHFS::ScanBlock(unsigned long block)
{
    // Pieces are aligned to multiples of kScanPieceBlocks. If a piece were 64 blocks long, block
    // 130 would be in piece 2 at byte offset 2 * 512 = 1024.
    const unsigned long piece = block / kScanPieceBlocks;
    const size_t offset = (size_t) (block % kScanPieceBlocks) * kBlkSize;
    // Shortcut for runs of reads in the same piece, which saves the map lookup.
    if (fLastPieceData != nullptr && piece == fLastPiece)
        return fLastPieceData + offset;
    auto it = fScanPieces.find(piece);
    if (it == fScanPieces.end()) {
        if (fScanPieces.size() >= kMaxScanPieces) {
            // Memory stays bounded on huge catalogs: start over with the pieces needed from now on.
            fScanPieces.clear();
            // The pointer led into a piece that was just freed, so it has to go together with the
            // map's contents.
            fLastPieceData = nullptr;
        }
        const unsigned long first = piece * kScanPieceBlocks;
        // The last piece of the volume may be shorter: with 100 blocks in total and pieces of 64,
        // piece 1 holds 36.
        const int count = (int) std::min<unsigned long>(kScanPieceBlocks, fTotalBlocks - first);
        std::unique_ptr<uint8_t[]> data(new (std::nothrow) uint8_t[(size_t) count * kBlkSize]);
        // Running out of memory is treated like an unreadable piece: data stays null and the
        // caller falls back to smaller reads.
        if (data != nullptr && fpImg->ReadBlocks((long) first, count, data.get()) != kDIErrNone)
            data.reset();
        // A null entry is stored too. It records the failure, so the large read is not repeated
        // for each further block of the same piece until the map is cleared.
        it = fScanPieces.emplace(piece, std::move(data)).first;
    }
    if (it->second == nullptr)
        return nullptr;
    fLastPiece = piece;
    fLastPieceData = it->second.get();
    return fLastPieceData + offset;
}

// Leaves scan mode and frees the pieces together with the shortcut pointer into them. Calling it
// again does no harm, which Initialize relies on: it calls this itself and its scope guard calls
// it once more.
void DiskFSHFS::EndScan()
{
    fScanning = false;
    fScanPieces.clear();
    fLastPieceData = nullptr;
}

// Seconds that local time is ahead of UTC, computed on first use and then kept. At UTC-5 the
// result is -18000. The value -1 marks "not computed yet"; if the time functions fail, 0 is stored
// and dates are taken as UTC.
int64_t DiskFSHFS::LocalTimeOffset()
{
    if (fLocalTimeOffset != -1)
        return fLocalTimeOffset;

    // The UTC fields of now, read back as local time, lie behind now by the zone's offset.
    const time_t now = time(nullptr);
    struct tm local;
    struct tm utc;
    int64_t offset = 0;
    if (localtime_r(&now, &local) != nullptr && gmtime_r(&now, &utc) != nullptr) {
        // gmtime_r reports no daylight saving, and mktime would then read the fields as standard
        // time. In a zone at +1 hour standard and +2 in summer, a summer run would give 3600
        // instead of 7200 without this line.
        utc.tm_isdst = local.tm_isdst;
        const time_t back = mktime(&utc);
        if (back != (time_t) -1)
            offset = (int64_t) now - (int64_t) back;
    }
    fLocalTimeOffset = offset;
    LOGI(" HFS computed local time offset = %.3f hours", (double) offset / 3600.0);
    return fLocalTimeOffset;
}

DIError DiskFSHFS::LoadVolHeader()
{
    const int64_t tzOffset = LocalTimeOffset();

    uint8_t blk[kBlkSize];
    DIError dierr = fpImg->ReadBlock(kMasterDirBlock, blk);
    if (dierr != kDIErrNone)
        return dierr;

    MasterDirBlock mdb;
    UnpackMDB(blk, &mdb);
    fAllocBlockSize = mdb.drAlBlkSiz;
    fNumAllocBlocks = mdb.drNmAlBlks;
    fTotalBlocks = (uint32_t) std::min<long>(fpImg->GetNumBlocks(), (long) UINT32_MAX);

    // The test refused other lengths, but Initialize may be handed any image.
    int nameLen = mdb.drVN[0];
    if (nameLen > kMaxVolumeName)
        nameLen = kMaxVolumeName;
    memcpy(fVolumeName, mdb.drVN + 1, nameLen);
    fVolumeName[nameLen] = '\0';
    SetVolumeID();

    // A truncated image: list and read what it holds, change nothing.
    if (fpImg->GetNumBlocks() < VolumeBlocks(mdb)) {
        LOGI(" HFS volume needs %ld blocks, image has %ld", (long) VolumeBlocks(mdb), fpImg->GetNumBlocks());
        fpImg->AddNote(DiskImg::kNoteWarning,
                       "The image ends before the HFS volume does (%ld of %ld blocks); files past its end "
                       "cannot be read, and the volume is read-only.",
                       fpImg->GetNumBlocks(), (long) VolumeBlocks(mdb));
        fDiskIsGood = false;
    }

    fNumFiles = mdb.drFilCnt;
    fNumDirectories = mdb.drDirCnt;
    fCreatedDateTime = mdb.drCrDate;
    fModifiedDateTime = mdb.drLsMod;

    // The volume directory stands for the root folder; it is always first in the list.
    A2FileHFS* pFile = new A2FileHFS(this);
    pFile->fIsDir = true;
    pFile->fIsVolumeDir = true;
    pFile->fType = pFile->fCreator = 0;
    pFile->SetFileName(fVolumeName);
    pFile->SetPathName(std::string(":") + fVolumeName);
    pFile->fDataLength = 0;
    pFile->fRsrcLength = -1;
    pFile->fAccess = A2FileHFS::kUnlockedAccess;
    // Mac dates count local time; the volume's own dates are turned into true host times.
    pFile->fCreateWhen = (time_t) ((int64_t) fCreatedDateTime - kMacEpochDelta - tzOffset);
    pFile->fModWhen = (time_t) ((int64_t) fModifiedDateTime - kMacEpochDelta - tzOffset);
    AddFileToList(pFile);
    return kDIErrNone;
}

void DiskFSHFS::SetVolumeID()
{
    fVolumeID = std::string("HFS ") + fVolumeName;
}

void DiskFSHFS::DumpVolHeader() const
{
    LOGI("HFS volume header read:");
    LOGI("  name='%s' blocks=%u", fVolumeName, fTotalBlocks);
    LOGI("  allocation blocks: size=%u count=%u", fAllocBlockSize, fNumAllocBlocks);
    LOGI("  created=0x%08x modified=0x%08x", fCreatedDateTime, fModifiedDateTime);
    LOGI("  files=%u directories=%u", fNumFiles, fNumDirectories);
}

DIError DiskFSHFS::Initialize(DiskImg* pImg, InitMode initMode)
{
    assert(fHfsVol == nullptr);
    SetDiskImg(pImg);
    fDiskIsGood = true;

    if (!fpImg->GetHasBlocks()) {
        LOGI(" HFS image has no block access");
        return kDIErrUnsupportedAccess;
    }
    DIError dierr = LoadVolHeader();
    if (dierr != kDIErrNone)
        return dierr;
    DumpVolHeader();

    if (initMode == kInitModeHeaderOnly) {
        LOGI(" HFS - headerOnly set, skipping file load");
        return kDIErrNone;
    }

    char msg[64];
    snprintf(msg, sizeof(msg), "Scanning %s", fVolumeName);
    if (!fpImg->UpdateScanProgress(msg))
        return kDIErrCancelled;

    // The mount and the walk read through the scan's pieces of the image; they go at every exit.
    // Nibble images decode every block they hand out, so they keep reading only what is asked.
    struct ScanEnd {
        DiskFSHFS* pFS;
        ~ScanEnd() { pFS->EndScan(); }
    } scanEnd{ this };
    fScanning = !fpImg->GetHasNibbles();
    const bool readOnly = fpImg->GetReadOnly() || !fDiskIsGood;
    fHfsVol = hfs_callback_open(LibHFSCB, this, readOnly ? HFS_MODE_RDONLY : HFS_MODE_RDWR);
    if (fHfsVol == nullptr) {
        LOGI("ERROR: hfs_opencallback failed: %s", HfsErrorText());
        return kDIErrGeneric;
    }

    bool listed = false;
    dierr = AddFilesFromWalk(&listed);
    if (dierr == kDIErrNone && !listed) {
        fSeenDirIds.clear();
        fSeenDirIds.insert(kRootDirId);
        dierr = RecursiveDirAdd(GetNextFile(nullptr), ":", 0);
        fSeenDirIds.clear();
    }
    EndScan();
    if (dierr != kDIErrNone)
        return dierr;

    // No usage map: allocation is the library's business, and a map that could only say every block
    // is in use would cost a byte a block (4 MB on a 2 GB volume) and show nothing.
    if (hfs_flush(fHfsVol) != 0)
        LOGI(" HFS flush after scan failed: %s", HfsErrorText());
    return kDIErrNone;
}

/* Damage found while listing: the rest is still listed, but nothing may be changed. */
void DiskFSHFS::NoteDamage(const char* what)
{
    LOGI(" HFS catalog damage: %s", what);
    if (fDiskIsGood) {
        fpImg->AddNote(DiskImg::kNoteWarning, "The HFS catalog is damaged (%s); some files may be missing.", what);
        fDiskIsGood = false;
    }
}

DIError DiskFSHFS::AddFilesFromWalk(bool* pListed)
{
    *pListed = false;
    // Every folder and file record in catalog order, with the folder ids and parents that link them.
    struct Entry {
        std::unique_ptr<A2FileHFS> pFile;
        uint32_t parent;
        uint32_t id;    // a folder's own id
    };
    struct Walk {
        DiskFSHFS* pFS;
        std::vector<Entry> entries;
    } walk{ this, {} };
    // The volume's own counts say about how many records come; a damaged count costs only growth.
    walk.entries.reserve(std::min<size_t>((size_t) fNumFiles + fNumDirectories, 1u << 20));
    const int rc = hfs_walkcatalog(
        fHfsVol,
        [](void* ctx, const hfsdirent* ent) -> int {
            Walk* w = static_cast<Walk*>(ctx);
            std::unique_ptr<A2FileHFS> pFile(new (w->pFS->fEntryStore) A2FileHFS(w->pFS));
            pFile->InitEntry(ent);
            w->entries.push_back({ std::move(pFile), (uint32_t) ent->parid, (uint32_t) ent->cnid });
            return 0;
        },
        &walk);
    if (rc != 0) {
        LOGI(" HFS catalog walk stopped (%s); listing folder by folder", HfsErrorText());
        return kDIErrNone;
    }

    // A folder's entries lie together, in name order, as the catalog keeps them.
    struct Range {
        size_t begin, end;
    };
    std::unordered_map<uint32_t, Range> children;
    for (size_t i = 0; i < walk.entries.size(); i++) {
        Range& r = children.try_emplace(walk.entries[i].parent, Range{ i, i }).first->second;
        r.end = i + 1;
    }

    // The walk saw every folder id once with a thread leading back to it, so the folders under the
    // root form a tree unless the root itself turns up inside; that, and nesting deeper than a
    // listing goes, are left to the folder-by-folder listing, which notes or refuses them.
    std::vector<std::pair<uint32_t, int>> pending{ { (uint32_t) kRootDirId, 0 } };
    while (!pending.empty()) {
        const auto [id, depth] = pending.back();
        pending.pop_back();
        if (depth > kMaxDirectoryDepth)
            return kDIErrNone;
        const auto it = children.find(id);
        if (it == children.end())
            continue;
        for (size_t i = it->second.begin; i < it->second.end; i++) {
            if (!walk.entries[i].pFile->IsDirectory())
                continue;
            if (walk.entries[i].id == kRootDirId)
                return kDIErrNone;
            pending.push_back({ walk.entries[i].id, depth + 1 });
        }
    }

    // Into the list as folder by folder puts them: each folder's entries in catalog order, each
    // folder followed at once by what it holds.
    struct Adder {
        DiskFSHFS* pFS;
        std::vector<Entry>& entries;
        const std::unordered_map<uint32_t, Range>& children;
        DIError Add(A2File* pParent, uint32_t id, std::string_view prefix)
        {
            const auto it = children.find(id);
            if (it == children.end())
                return kDIErrNone;
            for (size_t i = it->second.begin; i < it->second.end; i++) {
                A2FileHFS* pFile = entries[i].pFile.release();
                pFile->SetPathName(prefix, pFS->fEntryStore);
                pFile->SetParent(pParent);
                pFS->AddFileToList(pFile);
                if (!pFS->fpImg->UpdateScanProgress(nullptr)) {
                    LOGI(" HFS cancelled by user");
                    return kDIErrCancelled;
                }
                if (pFile->IsDirectory()) {
                    DIError dierr = Add(pFile, entries[i].id, pFile->GetPathName());
                    if (dierr != kDIErrNone)
                        return dierr;
                }
            }
            return kDIErrNone;
        }
    } adder{ this, walk.entries, children };
    *pListed = true;
    return adder.Add(GetNextFile(nullptr), kRootDirId, "");
}

DIError DiskFSHFS::RecursiveDirAdd(A2File* pParent, const char* basePath, int depth)
{
    if (depth > kMaxDirectoryDepth) {
        LOGI(" HFS folders nested deeper than %d levels", kMaxDirectoryDepth);
        return kDIErrDirectoryLoop;
    }

    std::unique_ptr<hfsdirhandle, DirCloser> dir(hfs_opendir(fHfsVol, basePath));
    if (dir == nullptr) {
        LOGI("  HFS unable to open dir '%s'", basePath);
        if (depth == 0)
            return kDIErrGeneric;
        NoteDamage("a folder cannot be opened");
        return kDIErrNone;
    }

    // Children of the root have bare names; below, the folder's own path comes first.
    const std::string prefix = depth == 0 ? std::string() : std::string(basePath + 1);

    while (true) {
        hfsdirent dirEntry;
        errno = 0;
        if (hfs_readdir(dir.get(), &dirEntry) != 0) {
            if (errno != ENOENT) {
                LOGI("  HFS listing of '%s' ended early: %s", basePath, HfsErrorText());
                NoteDamage("a folder listing ends early");
            }
            break;
        }

        A2FileHFS* pFile = new (fEntryStore) A2FileHFS(this);
        pFile->InitEntry(&dirEntry);
        pFile->SetPathName(prefix, fEntryStore);
        pFile->SetParent(pParent);
        AddFileToList(pFile);

        if (!fpImg->UpdateScanProgress(nullptr)) {
            LOGI(" HFS cancelled by user");
            return kDIErrCancelled;
        }
        if (!pFile->IsDirectory())
            continue;

        // A folder is entered only when its path leads back to this very record and it was not
        // entered before: a name the library cannot address (a ':' or a NUL inside) or a repeated
        // folder id would list other folders again, over and over.
        const std::string libPath = pFile->GetLibHFSPathName();
        hfsdirent check;
        if (strchr(pFile->fFileName, ':') != nullptr || strlen(pFile->fFileName) == 0 ||
            hfs_stat(fHfsVol, libPath.c_str(), &check) != 0 || (check.flags & HFS_ISDIR) == 0 ||
            check.cnid != dirEntry.cnid) {
            NoteDamage("a folder name does not lead to its folder");
            continue;
        }
        if (!fSeenDirIds.insert(dirEntry.cnid).second) {
            NoteDamage("a folder appears twice");
            continue;
        }
        DIError dierr = RecursiveDirAdd(pFile, libPath.c_str(), depth + 1);
        if (dierr != kDIErrNone)
            return dierr;
    }
    return kDIErrNone;
}

// Units are 512-byte blocks rather than the volume's allocation blocks: 819200 free bytes are
// reported as 1600 units. The library volume has to be mounted, and on failure the outputs are
// left untouched.
DIError DiskFSHFS::GetFreeSpaceCount(long* pTotalUnits, long* pFreeUnits, int* pUnitSize) const
{
    hfsvolinfo volInfo;
    if (hfs_vstat(fHfsVol, &volInfo) != 0) {
        LOGI(" HFS vstat failed: %s", HfsErrorText());
        return kDIErrGeneric;
    }
    *pTotalUnits = (long) (volInfo.totbytes / kBlkSize);
    *pFreeUnits = (long) (volInfo.freebytes / kBlkSize);
    *pUnitSize = kBlkSize;
    return kDIErrNone;
}

// The colon is refused because it separates path components in the library's paths. Length is
// counted in bytes.
bool DiskFSHFS::IsValidFileName(const char* name)
{
    if (name == nullptr)
        return false;
    const size_t len = strlen(name);
    return len >= 1 && len <= (size_t) kMaxFileName && strchr(name, ':') == nullptr;
}

bool DiskFSHFS::IsValidVolumeName(const char* name)
{
    if (name == nullptr)
        return false;
    const size_t len = strlen(name);
    return len >= 1 && len <= (size_t) kMaxVolumeName && strchr(name, ':') == nullptr;
}

// Orders names by the library's Mac collation table rather than by byte value; the result is
// negative, zero or positive as with strcmp. Bytes are taken as unsigned since they index the
// table, and accented Mac characters lie above 127.
int DiskFSHFS::CompareMacFileNames(const char* str1, const char* str2)
{
    const uint8_t* p1 = (const uint8_t*) str1;
    const uint8_t* p2 = (const uint8_t*) str2;
    while (*p1 != '\0' && *p2 != '\0') {
        const int diff = (int) hfs_charorder[*p1] - (int) hfs_charorder[*p2];
        if (diff != 0)
            return diff;
        p1++;
        p2++;
    }
    // At least one string has ended here, so the shorter name sorts first: "ab" against "abc"
    // gives 0 - 99 = -99.
    return (int) *p1 - (int) *p2;
}

/* ---------------------------------------------------------------------------------------------- */
/* A2FileHFS */

void HFSEntryStore::NewBlock(size_t size)
{
    constexpr size_t kAlign = alignof(std::max_align_t);
    const size_t bytes = std::max(size, kBlockBytes);
    fBlocks.emplace_back(new std::max_align_t[(bytes + kAlign - 1) / kAlign]);
    fNext = reinterpret_cast<char*>(fBlocks.back().get());
    fLeft = bytes;
}

const char* HFSEntryStore::JoinPath(const char* base, size_t baseLen, char sep, const char* name, size_t nameLen)
{
    const size_t prefix = baseLen == 0 ? 0 : baseLen + 1;
    char* out = static_cast<char*>(Allocate(prefix + nameLen + 1));
    if (prefix != 0) {
        memcpy(out, base, baseLen);
        out[baseLen] = sep;
    }
    memcpy(out + prefix, name, nameLen);
    out[prefix + nameLen] = '\0';
    return out;
}

namespace {
/* The word before each entry: where its memory came from. */
constexpr size_t kEntryPrefix = alignof(std::max_align_t);
constexpr uintptr_t kFromHeap = 0;
constexpr uintptr_t kFromStore = 1;

void* MarkEntry(void* p, uintptr_t origin)
{
    *static_cast<uintptr_t*>(p) = origin;
    return static_cast<char*>(p) + kEntryPrefix;
}
}  // namespace

void* A2FileHFS::operator new(size_t size)
{
    return MarkEntry(::operator new(size + kEntryPrefix), kFromHeap);
}

void* A2FileHFS::operator new(size_t size, HFSEntryStore& store)
{
    return MarkEntry(store.Allocate(size + kEntryPrefix), kFromStore);
}

void A2FileHFS::operator delete(void* p)
{
    if (p == nullptr)
        return;
    void* base = static_cast<char*>(p) - kEntryPrefix;
    if (*static_cast<const uintptr_t*>(base) == kFromHeap)
        ::operator delete(base);
}

void A2FileHFS::operator delete(void* /*p*/, HFSEntryStore& /*store*/)
{
    // A constructor that throws leaves the memory to the store.
}

A2FileHFS::A2FileHFS(DiskFS* pDiskFS)
    : A2File(pDiskFS), fIsDir(false), fIsVolumeDir(false), fType(0), fCreator(0), fFileName{}, fpPathName(""),
      fDataLength(0), fRsrcLength(-1), fCreateWhen(0), fModWhen(0), fAccess(0), fpParent(nullptr),
      fpOpenFile(nullptr)
{
}

// Closing writes back pending changes through the library volume, so entries have to be destroyed
// while that volume is still open.
A2FileHFS::~A2FileHFS()
{
    if (fpOpenFile != nullptr)
        fpOpenFile->Close();    // deletes the descriptor through CloseDescr
}

uint32_t A2FileHFS::AccessFromFlags(int flags, int fdflags)
{
    uint32_t access = (flags & HFS_ISLOCKED) != 0 ? kLockedAccess : kUnlockedAccess;
    if ((fdflags & HFS_FNDR_ISINVISIBLE) != 0)
        access |= kInvisibleAccess;
    return access;
}

// Fills the entry from a library catalog record. The path and the parent are not part of the
// record; the caller sets them afterwards.
void A2FileHFS::InitEntry(const hfsdirent* pDirEntry)
{
    SetFileName(pDirEntry->name);
    fAccess = AccessFromFlags(pDirEntry->flags, pDirEntry->fdflags);
    if ((pDirEntry->flags & HFS_ISDIR) != 0) {
        fIsDir = true;
        fType = fCreator = 0;
        fDataLength = 0;
        fRsrcLength = -1;
    } else {
        fIsDir = false;
        fType = GetLongBE((const uint8_t*) pDirEntry->u.file.type);
        fCreator = GetLongBE((const uint8_t*) pDirEntry->u.file.creator);
        fDataLength = (di_off_t) pDirEntry->u.file.dsize;
        // An empty resource fork is recorded as -1, meaning none. Code that adds up lengths has to
        // turn the negative value into 0 first, as GetSectorCount and GetBlockCount do.
        fRsrcLength = pDirEntry->u.file.rsize == 0 ? -1 : (di_off_t) pDirEntry->u.file.rsize;
    }
    fCreateWhen = pDirEntry->crdate;
    fModWhen = pDirEntry->mddate;
}

// Cuts names that do not fit the buffer and always terminates the result. strnlen stops at the
// limit, so the source is not read beyond it.
void A2FileHFS::SetFileName(const char* name)
{
    const size_t len = strnlen(name, sizeof(fFileName) - 1);
    memcpy(fFileName, name, len);
    fFileName[len] = '\0';
}

void A2FileHFS::SetPathName(const char* basePath, const char* fileName)
{
    const size_t nameLen = strlen(fileName);
    const size_t baseLen = basePath == nullptr ? 0 : strlen(basePath);
    if (baseLen == 0) {
        fPathName.assign(fileName, nameLen);
    } else {
        // One allocation for the whole path.
        fPathName.clear();
        fPathName.reserve(baseLen + 1 + nameLen);
        fPathName.append(basePath, baseLen);
        fPathName += ':';
        fPathName.append(fileName, nameLen);
    }
    fpPathName = fPathName.c_str();
}

void A2FileHFS::SetPathName(std::string_view basePath, HFSEntryStore& store)
{
    fPathName.clear();
    // Under the root the path is the name itself.
    fpPathName = basePath.empty()
                     ? fFileName
                     : store.JoinPath(basePath.data(), basePath.size(), ':', fFileName, strlen(fFileName));
}

void A2FileHFS::SetPathName(std::string path)
{
    fPathName = std::move(path);
    fpPathName = fPathName.c_str();
}

std::string A2FileHFS::GetLibHFSPathName() const
{
    return std::string(":") + fpPathName;
}

// Files whose creator is not "pdos" return the raw four-character type. For "pdos" files the
// ProDOS type is recovered from one of three forms: two hex digits and two spaces, 'p' followed by
// binary bytes, or a few fixed codes.
uint32_t A2FileHFS::GetFileType() const
{
    if (fCreator != kPdosCreator)
        return fType;

    const uint8_t code[4] = { (uint8_t) (fType >> 24), (uint8_t) (fType >> 16), (uint8_t) (fType >> 8),
                              (uint8_t) fType };
    // The digits are text here: "B3" followed by two spaces gives 11 << 4 | 3 = 0xB3.
    if (code[2] == ' ' && code[3] == ' ') {
        const int hi = HexDigit(code[0]);
        const int lo = HexDigit(code[1]);
        if (hi < 0 || lo < 0) {
            LOGI("  Unexpected: pdos + %08x", fType);
            return 0x00;
        }
        return (uint32_t) (hi << 4 | lo);
    }
    // The binary form keeps the file type in the second byte: 0x70062000 yields 0x06. The
    // comparison is with a lower-case 'p', so the codes for "PSYS" and "PS16" still reach the
    // switch.
    if (code[0] == 'p')
        return code[1];
    switch (fType) {
    case kTypeTEXT:
        return 0x04;
    case kTypePSYS:
        return 0xFF;
    case kTypePS16:
        return 0xB3;
    default:
        return 0x00;    // "BINA" and anything else
    }
}

// The companion of GetFileType: the raw creator for foreign files, and for "pdos" files the low 16
// bits of the binary 'p' form, so 0x70062000 yields 0x2000. The other forms carry no aux type and
// give 0.
uint32_t A2FileHFS::GetAuxType() const
{
    if (fCreator != kPdosCreator)
        return fCreator;
    const uint8_t code0 = (uint8_t) (fType >> 24);
    const bool twoSpaces = (fType & 0xFFFF) == 0x2020;
    if (!twoSpaces && code0 == 'p')
        return fType & 0xFFFF;
    return 0;
}

// Both output buffers need five bytes: four characters and a terminator. The codes are stored
// big-endian, so that they read as text.
void A2FileHFS::ConvertTypeToHFS(uint32_t fileType, uint32_t auxType, char* pMacType, char* pMacCreator)
{
    uint32_t type;
    uint32_t creator = kPdosCreator;
    if (fileType == 0x00 && auxType == 0x0000) {
        type = 0x42494E41;  // "BINA"
    } else if (fileType == 0x04 && auxType == 0x0000) {
        type = kTypeTEXT;
    } else if (fileType <= 0xFF && auxType <= 0xFFFF) {
        // Packs 'p', the type byte and the aux type: type 0x06 with aux 0x2000 becomes 0x70062000.
        // The range test ahead of it ensures that the fields cannot overlap.
        type = (uint32_t) 'p' << 24 | fileType << 16 | auxType;
    } else {
        // Values too large for ProDOS are taken as Mac codes already and pass through unchanged,
        // which is also what GetFileType and GetAuxType return for files with a foreign creator.
        type = fileType;
        creator = auxType;
    }
    PutLongBE((uint8_t*) pMacType, type);
    pMacType[4] = '\0';
    PutLongBE((uint8_t*) pMacCreator, creator);
    pMacCreator[4] = '\0';
}

// Opens one fork. An entry has at most one open descriptor, so the data and resource forks cannot
// be open at the same time. Write access is refused on a damaged volume before the library is
// touched.
DIError A2FileHFS::Open(A2FileDescr** ppOpenFile, bool readOnly, bool rsrcFork)
{
    if (fpOpenFile != nullptr)
        return kDIErrImageAlreadyOpen;
    DiskFSHFS* pFS = static_cast<DiskFSHFS*>(fpDiskFS);
    if (!readOnly && pFS->GetFSDamaged())
        return kDIErrDamagedFilesystem;

    const std::string path = GetLibHFSPathName();
    hfsfilehandle* pHfsFile = hfs_open(pFS->fHfsVol, path.c_str());
    if (pHfsFile == nullptr) {
        LOGI(" HFS hfs_open(%s) failed: %s", path.c_str(), HfsErrorText());
        return kDIErrGeneric;
    }
    if (hfs_setfork(pHfsFile, rsrcFork ? 1 : 0) != 0) {
        LOGI(" HFS hfs_setfork(%s, %d) failed: %s", path.c_str(), rsrcFork, HfsErrorText());
        // No descriptor owns the handle yet, so it has to be closed here or it would leak.
        hfs_close(pHfsFile);
        return kDIErrGeneric;
    }

    A2FDHFS* pOpenFile = new A2FDHFS(this, pHfsFile);
    fpOpenFile = pOpenFile;
    *ppOpenFile = pOpenFile;
    return kDIErrNone;
}

// Called by the descriptor's own Close as its last act. The entry owns the descriptor, and
// clearing the pointer is what allows the next Open.
void A2FileHFS::CloseDescr(A2FileDescr* pOpenFile)
{
    assert(pOpenFile != nullptr && pOpenFile == fpOpenFile);
    (void) pOpenFile;
    delete fpOpenFile;
    fpOpenFile = nullptr;
}

void A2FileHFS::Dump() const
{
    LOGI("A2FileHFS '%s' (%s)", fFileName, fpPathName);
    LOGI("  dir=%d voldir=%d type=0x%08x creator=0x%08x access=0x%02x", fIsDir, fIsVolumeDir, fType, fCreator,
         fAccess);
    LOGI("  data=%lld rsrc=%lld", (long long) fDataLength, (long long) fRsrcLength);
}

/* ---------------------------------------------------------------------------------------------- */
/* A2FDHFS */

A2FDHFS::~A2FDHFS()
{
    // Close handed the library handle back already.
    assert(fHfsFile == nullptr);
}

// With pActual the caller accepts a short read and learns its length; without it, anything less
// than len is an error. On cancellation the data has already been read and the position has moved.
DIError A2FDHFS::Read(void* buf, size_t len, size_t* pActual)
{
    if (len == 0) {
        if (pActual != nullptr)
            *pActual = 0;
        return kDIErrNone;
    }
    const long actual = hfs_read(fHfsFile, buf, len);
    if (actual < 0) {
        LOGI(" HFS read of %zu bytes failed: %s", len, HfsErrorText());
        return kDIErrReadFailed;
    }
    if (pActual != nullptr)
        *pActual = (size_t) actual;
    else if ((size_t) actual != len)
        return kDIErrReadPastEOF;
    if (!UpdateProgress(Tell()))
        return kDIErrCancelled;
    return kDIErrNone;
}

DIError A2FDHFS::Write(const void* buf, size_t len, size_t* pActual)
{
    // Set before the attempt, so that even a write that fails partway makes Close refresh the
    // lengths and flush the volume.
    fModified = true;
    const long actual = hfs_write(fHfsFile, buf, len);
    if (actual < 0) {
        LOGI(" HFS write of %zu bytes failed: %s", len, HfsErrorText());
        return kDIErrWriteFailed;
    }
    if (pActual != nullptr)
        *pActual = (size_t) actual;
    else if ((size_t) actual != len)
        return kDIErrReadPastEOF;
    if (!UpdateProgress(Tell()))
        return kDIErrCancelled;
    return kDIErrNone;
}

DIError A2FDHFS::Seek(di_off_t offset, DIWhence whence)
{
    int hfsWhence;
    switch (whence) {
    case kSeekSet:
        hfsWhence = 0;
        break;
    case kSeekCur:
        hfsWhence = 1;
        break;
    case kSeekEnd:
        hfsWhence = 2;
        break;
    default:
        assert(!"bad whence");
        return kDIErrInvalidArg;
    }
    if (hfs_seek(fHfsFile, (long) offset, hfsWhence) < 0) {
        LOGI(" HFS seek failed: %s", HfsErrorText());
        return kDIErrGeneric;
    }
    return kDIErrNone;
}

di_off_t A2FDHFS::Tell()
{
    // A seek of 0 bytes from the current position moves nothing and returns the offset within the
    // open fork.
    return (di_off_t) hfs_seek(fHfsFile, 0, 1);
}

// Brings the entry up to date, returns the handle to the library, flushes the volume and finally
// has the entry delete this descriptor. Library failures on the way are logged and do not stop the
// sequence, so the descriptor is gone in any case and must not be used afterwards.
DIError A2FDHFS::Close()
{
    A2FileHFS* pFile = static_cast<A2FileHFS*>(fpFile);
    hfsvolume* pVol = static_cast<DiskFSHFS*>(pFile->GetDiskFS())->fHfsVol;

    if (fModified) {
        hfsdirent dirEntry;
        // Asks the library for the lengths of both forks, so the entry is right whichever fork was
        // written. This and hfs_fsetattr need the open handle and therefore come before hfs_close.
        if (hfs_fstat(fHfsFile, &dirEntry) == 0) {
            pFile->fDataLength = (di_off_t) dirEntry.u.file.dsize;
            pFile->fRsrcLength = dirEntry.u.file.rsize == 0 ? -1 : (di_off_t) dirEntry.u.file.rsize;
            // Writing stamps the record with the time of the write; the file keeps the dates it
            // was created with, as the entry shows them.
            dirEntry.crdate = pFile->fCreateWhen;
            dirEntry.mddate = pFile->fModWhen;
            if (hfs_fsetattr(fHfsFile, &dirEntry) != 0)
                LOGI(" HFS Close fsetattr failed: %s", HfsErrorText());
        } else {
            LOGI(" HFS Close fstat failed: %s", HfsErrorText());
        }
    }
    if (hfs_close(fHfsFile) != 0)
        LOGI(" HFS Close hfs_close failed: %s", HfsErrorText());
    // The destructor asserts that this is null, and CloseDescr below runs the destructor.
    fHfsFile = nullptr;
    // Comes after hfs_close, so that whatever closing the file changed in the catalog is written
    // to the image as well.
    if (fModified && hfs_flush(pVol) != 0)
        LOGI("HEY: Close flush failed!");

    // The object no longer exists once this returns, so no member may be touched after it.
    pFile->CloseDescr(this);    // deletes this descriptor
    return kDIErrNone;
}

DIError A2FDHFS::GetStorage(long /*sectorIdx*/, long* /*pTrack*/, long* /*pSector*/) const
{
    return kDIErrNotSupported;
}

DIError A2FDHFS::GetStorage(long /*blockIdx*/, long* /*pBlock*/) const
{
    return kDIErrNotSupported;
}

// Adds up both forks, whichever one is open, with each rounded up on its own: 257 data bytes and 1
// resource byte make 2 + 1 = 3 sectors. The lengths come from the entry, which Close refreshes, so
// writes through a descriptor that is still open are not yet counted.
long A2FDHFS::GetSectorCount() const
{
    const A2FileHFS* pFile = static_cast<const A2FileHFS*>(fpFile);
    const di_off_t rsrc = pFile->fRsrcLength < 0 ? 0 : pFile->fRsrcLength;
    return (long) ((pFile->fDataLength + 255) / 256 + (rsrc + 255) / 256);
}

long A2FDHFS::GetBlockCount() const
{
    const A2FileHFS* pFile = static_cast<const A2FileHFS*>(fpFile);
    const di_off_t rsrc = pFile->fRsrcLength < 0 ? 0 : pFile->fRsrcLength;
    // The rounding gives 0 blocks for an empty fork and 2 for 513 bytes. These are 512-byte blocks
    // of content, not the volume's allocation blocks, so the space actually occupied can be
    // larger.
    return (long) ((pFile->fDataLength + 511) / 512 + (rsrc + 511) / 512);
}

}  // namespace DiskImgLib
