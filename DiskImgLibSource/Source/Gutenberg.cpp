/*
 * Gutenberg.cpp: recognition, catalog and file reading of Gutenberg word-processor disks.
 *
 * Catalog sector: this sector's own track and sector at 0x02 and 0x03 (bit 7 ignored), the next one
 * at 0x04 and 0x05 (bit 7 of the track ends the chain), the volume name at 0x06, 15 entries of 16
 * bytes from 0x10. File sector: the next link at 0x04 and 0x05 likewise, 250 data bytes from 0x06.
 */
#include "DiskImgDetail.h"

#include <algorithm>
#include <cstring>

namespace DiskImgLib {

namespace {

constexpr int kSelfTrackOffset = 0x02;
constexpr int kSelfSectOffset = 0x03;
constexpr int kNextTrackOffset = 0x04;
constexpr int kNextSectOffset = 0x05;
constexpr int kVolNameOffset = 0x06;
constexpr int kDataOffset = 0x06;
// With 16 bytes per entry, the fifteenth and last one starts at 240 and ends at byte 255, filling
// the sector.
constexpr int kFirstEntryOffset = 0x10;
constexpr int kEntryLen = 16;
constexpr int kEntryTrackOffset = 0x0c;
constexpr int kEntrySectOffset = 0x0d;
constexpr uint8_t kEndOfChain = 0x80;        // bit 7 of a next-track byte
constexpr uint8_t kUnusedSlot = 0x40;        // a track or sector byte of an unused entry
constexpr uint8_t kRowEnd = 0x8d;            // Gutenberg ends each 16-byte catalog row with a return
// The first row is the sector header, so the check covers that row and the first nine entries.
constexpr int kNumRowEnds = 10;              // rows ending at 15, 31, ..., 159
constexpr int kMaxCatalogTrack = 34;
constexpr int kMaxCatalogSector = 15;
// One catalog sector with matching links and correct row ends scores 2 and passes; one with
// matching links alone scores 1 and passes only with high leniency.
constexpr int kMinGoodCount = 1;             // scores above this are accepted automatically
constexpr long kMaxTracks = 100;

/* Scores one sector order: each self-consistent catalog sector counts one, two if its rows end right. */
int ScoreCatalog(DiskImg* pImg, DiskImg::SectorOrder imageOrder)
{
    // Follows the catalog chain as it appears under imageOrder. A wrong order tends to bring up
    // other sectors, whose self links then do not match their place.
    uint8_t sctBuf[DiskFSGutenberg::kSctSize];
    int catTrack = DiskFSGutenberg::kCatalogTrack;
    int catSect = DiskFSGutenberg::kCatalogSector;
    int foundGood = 0;
    for (int iterations = 0; ; iterations++) {
        // A chain of exactly kMaxCatalogSectors still passes, as its last sector leaves the loop
        // before this test. The -1 returned for a loop is below TestFS's starting best of 0, so
        // such an order cannot win.
        if (iterations >= DiskFSGutenberg::kMaxCatalogSectors) {
            LOGI("  Gutenberg directory links cause a loop (order=%d)", imageOrder);
            return -1;
        }
        // An unreadable sector just ends the walk; what was scored up to there still counts.
        if (pImg->ReadTrackSectorSwapped(catTrack, catSect, sctBuf, imageOrder, DiskImg::kSectorOrderDOS) !=
            kDIErrNone)
            break;
        if ((sctBuf[kSelfTrackOffset] & 0x7f) == catTrack && (sctBuf[kSelfSectOffset] & 0x7f) == catSect) {
            foundGood++;
            bool rowsEndRight = true;
            for (int row = 0; row < kNumRowEnds; row++) {
                if (sctBuf[row * 16 + 15] != kRowEnd) {
                    rowsEndRight = false;
                    break;
                }
            }
            if (rowsEndRight)
                foundGood++;
        }
        // A sector that fails the self check does not stop the walk, because its link is followed
        // all the same.
        if (sctBuf[kNextTrackOffset] & kEndOfChain)
            break;
        catTrack = sctBuf[kNextTrackOffset];
        catSect = sctBuf[kNextSectOffset];
    }
    LOGI(" Gutenberg foundGood=%d order=%d", foundGood, imageOrder);
    return foundGood;
}

/* A fixed-size name in DOS characters as plain text without trailing spaces. */
void ConvertName(char* dst, const uint8_t* src, int len)
{
    // dst must have room for len + 1 bytes, and len must not exceed kSctSize.
    uint8_t tmp[DiskFSGutenberg::kSctSize];
    memcpy(tmp, src, len);
    // Conversion comes first because the trim below looks for a plain space. A name of nothing but
    // spaces becomes an empty string.
    DiskFSDOS33::LowerASCII(tmp, len);
    while (len > 0 && tmp[len - 1] == ' ')
        len--;
    memcpy(dst, tmp, len);
    dst[len] = '\0';
}

}  // namespace

/* ---------------------------------------------------------------------------------------------- */
/* Recognition */

DIError DiskFSGutenberg::TestFS(DiskImg* pImg, DiskImg::SectorOrder* pOrder, DiskImg::FSFormat* pFormat,
                                FSLeniency leniency)
{
    // The track limit is checked first, so larger images are turned down without reading a sector.
    if (!pImg->GetHasSectors() || pImg->GetNumTracks() > kMaxTracks)
        return kDIErrFilesystemNotFound;

    // Each known sector order is scored and the best one kept. The incoming *pOrder shapes the
    // array, and it is overwritten only when a catalog is accepted.
    DiskImg::SectorOrder ordering[DiskImg::kSectorOrderMax];
    DiskImg::GetSectorOrderArray(ordering, *pOrder);
    DiskImg::SectorOrder bestOrder = DiskImg::kSectorOrderUnknown;
    int bestCount = 0;
    for (DiskImg::SectorOrder order : ordering) {
        if (order == DiskImg::kSectorOrderUnknown)
            continue;
        const int count = ScoreCatalog(pImg, order);
        if (count > bestCount) {    // a tie keeps the earlier order
            bestCount = count;
            bestOrder = order;
        }
    }

    if (bestCount > kMinGoodCount || (leniency == kLeniencyHigh && bestCount > 0)) {
        LOGI(" Gutenberg test: bestCount=%d for order=%d", bestCount, bestOrder);
        *pOrder = bestOrder;
        *pFormat = DiskImg::kFormatGutenberg;
        return kDIErrNone;
    }
    LOGI(" Gutenberg didn't find a valid filesystem.");
    return kDIErrFilesystemNotFound;
}

/* ---------------------------------------------------------------------------------------------- */
/* Volume */

DiskFSGutenberg::DiskFSGutenberg() : fDiskIsGood(false)
{
    // The object starts with empty names and fDiskIsGood false; the flag turns true only once
    // Initialize has read the catalog.
    fDiskVolumeName[0] = '\0';
    fDiskVolumeID[0] = '\0';
    memset(fCatalogSectors, 0, sizeof(fCatalogSectors));
}

// The steps build on one another: ReadCatalog needs the image set, GetFileLengths walks the files
// ReadCatalog listed, and the damage scan comes after GetFileLengths has marked broken chains. A
// broken catalog fails the whole volume, a broken file only adds a warning.
DIError DiskFSGutenberg::Initialize(DiskImg* pImg, InitMode /*initMode*/)
{
    SetDiskImg(pImg);

    DIError dierr = fVolumeUsage.Create(fpImg->GetNumTracks(), fpImg->GetNumSectPerTrack());
    if (dierr != kDIErrNone)
        return dierr;
    dierr = ReadCatalog();
    if (dierr != kDIErrNone)
        return dierr;
    GetFileLengths();

    snprintf(fDiskVolumeID, sizeof(fDiskVolumeID), "Gutenberg: %s", fDiskVolumeName);
    fDiskIsGood = true;
    bool damaged = false, suspicious = false;
    ScanForDamagedFiles(&damaged, &suspicious);
    if (damaged)
        fpImg->AddNote(DiskImg::kNoteWarning, "One or more files are damaged.");
    fVolumeUsage.Dump();
    return kDIErrNone;
}

// Counts in sectors. Free space is reported as 0, in keeping with files that cannot be opened for
// writing.
DIError DiskFSGutenberg::GetFreeSpaceCount(long* pTotalUnits, long* pFreeUnits, int* pUnitSize) const
{
    *pTotalUnits = fpImg->GetNumTracks() * fpImg->GetNumSectPerTrack();
    *pFreeUnits = 0;
    *pUnitSize = kSctSize;
    return kDIErrNone;
}

// Walks the catalog from its fixed first sector, adding files and recording each sector visited.
// Unlike ScoreCatalog, which keeps a partial score, it returns an error for an unreadable sector
// or a loop.
DIError DiskFSGutenberg::ReadCatalog()
{
    uint8_t sctBuf[kSctSize];
    int catTrack = kCatalogTrack;
    int catSect = kCatalogSector;
    int iterations = 0;
    memset(fCatalogSectors, 0, sizeof(fCatalogSectors));
    while (true) {
        // Also keeps the index into fCatalogSectors below kMaxCatalogSectors.
        if (iterations >= kMaxCatalogSectors) {
            LOGI(" Gutenberg catalog links cause a loop");
            return kDIErrDirectoryLoop;
        }
        LOGI(" Gutenberg reading catalog sector T=%d S=%d", catTrack, catSect);
        DIError dierr = fpImg->ReadTrackSector(catTrack, catSect, sctBuf);
        if (dierr != kDIErrNone)
            return dierr;

        // Every catalog sector carries the volume name; the last one read wins.
        ConvertName(fDiskVolumeName, sctBuf + kVolNameOffset, kMaxVolNameLen);
        ProcessCatalogSector(catTrack, catSect, sctBuf);
        fCatalogSectors[iterations].track = (uint8_t) catTrack;
        fCatalogSectors[iterations].sector = (uint8_t) catSect;
        iterations++;

        catTrack = sctBuf[kNextTrackOffset];
        catSect = sctBuf[kNextSectOffset];
        // An end marker has bit 7 set, so its track byte is at least 128 and fails the track
        // limit; no separate test is needed. Any other link off a disk of 35 tracks and 16 sectors
        // ends the catalog too, without an error.
        if (catTrack > kMaxCatalogTrack || catSect > kMaxCatalogSector)
            break;
    }
    return kDIErrNone;
}

// Turns the entries in use into file objects. Only the start of each chain is known here; the
// lengths stay 0 until GetFileLengths runs.
void DiskFSGutenberg::ProcessCatalogSector(int catTrack, int catSect, const uint8_t* sctBuf)
{
    for (int i = 0; i < kCatalogEntriesPerSect; i++) {
        const uint8_t* ent = sctBuf + kFirstEntryOffset + i * kEntryLen;
        // An entry is skipped when either location byte holds the unused mark or when the name
        // starts with a zero byte or 0xa0, a space with the high bit set.
        if (ent[kEntryTrackOffset] == kUnusedSlot || ent[kEntrySectOffset] == kUnusedSlot || ent[0] == 0x00 ||
            ent[0] == 0xa0)
            continue;
        auto* pFile = new A2FileGutenberg(this);
        pFile->fTrack = ent[kEntryTrackOffset];
        pFile->fSector = ent[kEntrySectOffset];
        ConvertName(pFile->fFileName, ent, A2FileGutenberg::kMaxFileName);
        // Counts within this sector only, so files from different catalog sectors can share a
        // number.
        pFile->fCatEntryNum = i;
        LOGI(" Gutenberg entry %d in T=%d S=%d: '%s' at T=%d S=%d", i, catTrack, catSect, pFile->fFileName,
             pFile->fTrack, pFile->fSector);
        AddFileToList(pFile);
    }
}

// The catalog entry is not read for a length, so each chain is followed to its end and counted.
// The result is in whole sectors: a chain of three gives 3 * 250 = 750 bytes, including whatever
// fills the tail of the last one.
void DiskFSGutenberg::GetFileLengths()
{
    // A chain can never hold more sectors than the disk has; a longer one loops.
    const long maxSectors = fpImg->GetNumTracks() * fpImg->GetNumSectPerTrack();
    uint8_t sctBuf[kSctSize];
    for (A2File* pEntry = GetNextFile(nullptr); pEntry != nullptr; pEntry = GetNextFile(pEntry)) {
        auto* pFile = static_cast<A2FileGutenberg*>(pEntry);
        int track = pFile->fTrack;
        int sector = pFile->fSector;
        long count = 0;
        bool bad = false;
        while (true) {
            // On 35 tracks of 16 sectors the limit is 560. A chain that used every sector would
            // still pass, as its end mark is seen before this test comes round again.
            if (count >= maxSectors) {
                LOGI(" Gutenberg sector chain of '%s' loops", pFile->fFileName);
                bad = true;
                break;
            }
            if (fpImg->ReadTrackSector(track, sector, sctBuf) != kDIErrNone) {
                LOGI("Gutenberg failed loading track/sector for '%s'", pFile->fFileName);
                bad = true;
                break;
            }
            // Counted before the end mark is tested, because the last sector holds data as well.
            count++;
            if (sctBuf[kNextTrackOffset] & kEndOfChain)
                break;
            track = sctBuf[kNextTrackOffset];
            sector = sctBuf[kNextSectOffset];
        }
        if (bad) {
            // A broken chain reads as an empty, damaged file; the other files keep their lengths.
            pFile->SetQuality(A2File::kFileDamaged);
            count = 0;
        }
        pFile->fLengthInSectors = (uint16_t) count;
        pFile->fLength = pFile->fSparseLength = (di_off_t) count * kSectorDataLen;
    }
}

/* ---------------------------------------------------------------------------------------------- */
/* A2FileGutenberg */

A2FileGutenberg::A2FileGutenberg(DiskFS* pDiskFS)
    : A2File(pDiskFS), fTrack(0), fSector(0), fLengthInSectors(0), fCatEntryNum(-1), fLength(0),
      fSparseLength(0), fpOpenFile(nullptr)
{
    // The entry number starts at -1, which no catalog slot uses, until ProcessCatalogSector fills
    // in the real one.
    fFileName[0] = '\0';
}

A2FileGutenberg::~A2FileGutenberg()
{
    // A descriptor still open goes with its file, so a caller must not use it after the file
    // object is gone.
    delete fpOpenFile;
}

void A2FileGutenberg::Dump() const
{
    LOGI("A2FileGutenberg '%s' T=%d S=%d sectors=%d len=%ld", fFileName, fTrack, fSector, fLengthInSectors,
         (long) fLength);
}

// Allows one open descriptor per file. The descriptor takes its own copy of the length and sector
// count, which Read uses as its limits.
DIError A2FileGutenberg::Open(A2FileDescr** ppOpenFile, bool readOnly, bool rsrcFork)
{
    if (!readOnly) {
        // Nothing on these disks is ever written.
        if (GetDiskFS()->GetDiskImg()->GetReadOnly())
            return kDIErrAccessDenied;
        return kDIErrNotSupported;
    }
    if (fpOpenFile != nullptr)
        return kDIErrImageAlreadyOpen;
    if (rsrcFork)
        return kDIErrForkNotFound;

    auto* pOpenFile = new A2FDGutenberg(this);
    pOpenFile->fOffset = 0;
    pOpenFile->fOpenEOF = fLength;
    pOpenFile->fOpenSectorsUsed = fLengthInSectors;
    fpOpenFile = pOpenFile;
    *ppOpenFile = pOpenFile;
    return kDIErrNone;
}

// Deletes the descriptor, so the pointer the caller holds is dead afterwards; clearing fpOpenFile
// lets the file be opened again.
void A2FileGutenberg::CloseDescr(A2FileDescr* pOpenFile)
{
    assert(pOpenFile != nullptr && pOpenFile == fpOpenFile);
    (void) pOpenFile;
    delete fpOpenFile;
    fpOpenFile = nullptr;
}

/* ---------------------------------------------------------------------------------------------- */
/* A2FDGutenberg */

DIError A2FDGutenberg::Read(void* buf, size_t len, size_t* pActual)
{
    auto* pFile = static_cast<A2FileGutenberg*>(fpFile);
    DiskImg* pImg = pFile->GetDiskFS()->GetDiskImg();
    LOGI(" Gutenberg reading %lu bytes from '%s' (offset=%ld)", (unsigned long) len, pFile->GetPathName(),
         (long) fOffset);

    // Settles how much may be read before a sector is touched; a len of 0 afterwards means there
    // is nothing to copy.
    DIError dierr = LimitReadToEOF(fOffset, fOpenEOF, &len, pActual);
    if (dierr != kDIErrNone || len == 0)
        return dierr;

    // Walk the chain from its start to the sector holding the offset, then copy from there.
    const long firstIdx = (long) (fOffset / DiskFSGutenberg::kSectorDataLen);
    // For offset 600, firstIdx is 2 and dataOffset 100. Reading 400 bytes from there takes the
    // last 150 of sector 2 and all 250 of sector 3.
    int dataOffset = (int) (fOffset % DiskFSGutenberg::kSectorDataLen);
    uint8_t sctBuf[DiskFSGutenberg::kSctSize];
    int track = pFile->fTrack;
    int sector = pFile->fSector;
    auto* pOut = static_cast<uint8_t*>(buf);
    size_t remaining = len;
    // Sectors before firstIdx are read only for their links, as the chain has no index. Each call
    // starts again from the first sector, so many small reads far into a file cost more than one
    // large read.
    for (long idx = 0; remaining > 0; idx++) {
        if (idx >= fOpenSectorsUsed) {
            // The chain no longer matches the length found when the catalog was read.
            LOGI(" Gutenberg error reading file '%s'", pFile->GetPathName());
            return kDIErrDamagedFile;
        }
        dierr = pImg->ReadTrackSector(track, sector, sctBuf);
        if (dierr != kDIErrNone) {
            LOGI(" Gutenberg error reading file '%s'", pFile->GetPathName());
            return dierr;
        }
        if (idx >= firstIdx) {
            const size_t chunk = std::min(remaining, (size_t) (DiskFSGutenberg::kSectorDataLen - dataOffset));
            memcpy(pOut, sctBuf + kDataOffset + dataOffset, chunk);
            pOut += chunk;
            remaining -= chunk;
            // Only the first sector copied can start part-way in.
            dataOffset = 0;
        }
        // The end mark matters only while bytes are still owed; on the sector that completes the
        // request it is the normal end.
        if (remaining > 0 && (sctBuf[kNextTrackOffset] & kEndOfChain)) {
            LOGI(" Gutenberg error reading file '%s'", pFile->GetPathName());
            return kDIErrDamagedFile;
        }
        track = sctBuf[kNextTrackOffset];
        sector = sctBuf[kNextSectOffset];
    }
    // Moved only after the full copy, so a failed read leaves the offset where it was, although
    // buf may be partly filled.
    fOffset += (di_off_t) len;
    return kDIErrNone;
}

DIError A2FDGutenberg::Close()
{
    // CloseDescr deletes this object, so no member may be touched after the call.
    fpFile->CloseDescr(this);
    return kDIErrNone;
}

}  // namespace DiskImgLib
