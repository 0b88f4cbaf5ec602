/*
 * DOS33.cpp: recognising and reading DOS 3.3 and DOS 3.2 volumes: the VTOC, its bitmap, the catalog
 * chain, T/S lists, file lengths by type, the volume check, and reading files.
 *
 * The write side (allocation, create, write, delete, rename, format) is in DOS33Write.cpp.
 */
#include "DiskImgDetail.h"
#include "VolumeCheck.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

namespace DiskImgLib {

namespace {

/* VTOC fields. */
constexpr int kVTOCCatTrackOffset = 0x01;
constexpr int kVTOCCatSectOffset = 0x02;
constexpr int kVTOCVolNumOffset = 0x06;
// ScoreCatalog compares this byte with kMaxTSPairs, so a sector that merely happens to hold
// plausible track numbers is usually turned down here.
constexpr int kVTOCMaxTSPairsOffset = 0x27;
constexpr int kVTOCNumTracksOffset = 0x34;
constexpr int kVTOCNumSectorsOffset = 0x35;
// One big-endian 32-bit word per track starts here, so the word for track 17 lies at 0x38 + 17 * 4
// = 0x7c.
constexpr int kVTOCBitmapOffset = 0x38;

/* Catalog sector and entry fields. */
constexpr int kCatNextTrackOffset = 0x01;
constexpr int kCatNextSectOffset = 0x02;
// Entry n starts at 0x0b + n * 0x23. Seven entries fill the sector exactly: 11 + 7 * 35 = 256.
constexpr int kCatFirstEntryOffset = 0x0b;
constexpr int kCatEntryLen = 0x23;
constexpr int kEntryTSTrackOffset = 0x00;
constexpr int kEntryTSSectOffset = 0x01;
constexpr int kEntryTypeOffset = 0x02;
constexpr int kEntryNameOffset = 0x03;
// A little-endian 16-bit count in the last two bytes of the 35-byte entry.
constexpr int kEntryLenInSectOffset = 0x21;

/* T/S list sector fields. */
constexpr int kTSNextTrackOffset = 0x01;
constexpr int kTSNextSectOffset = 0x02;
// LoadTSList only logs a value here that is not a multiple of kMaxTSPairs; positions in the file
// come from the order of the list sectors, not from this field.
constexpr int kTSSectorOffsetOffset = 0x05;
// Pairs of track and sector bytes run from here to the end of the sector: 12 + 122 * 2 = 256.
constexpr int kTSFirstPairOffset = 0x0c;

// TestFS turns away images with more tracks than this before it reads a sector.
constexpr int kMaxTracksForDOS = 100;
// The score starts at 1 for a valid VTOC, so passing this limit takes at least three descending
// links.
constexpr int kMinCatalogScore = 3;     // chains scoring above this are accepted automatically

/* Bit of a track's 32-bit bitmap value that stands for a sector; the highest sector is bit 31. */
inline uint32_t SectorBit(int numSectPerTrack, int sector)
{
    // With 16 sectors, sector 0 is bit 16 and sector 15 is bit 31; with 13 sectors, sector 0 is
    // bit 19 and sector 12 is bit 31. The shift stays within 0 to 31 as long as the sector is
    // below the count and the count is at most 32.
    return 1u << (32 - numSectPerTrack + sector);
}

/*
 * Scores one sector order by how much of the catalog chain looks like one DOS wrote: each link to
 * the next lower sector on the same track adds one. Returns -1 when the order is not DOS at all.
 */
int ScoreCatalog(DiskImg* pImg, DiskImg::SectorOrder imageOrder)
{
    uint8_t sctBuf[DiskFSDOS33::kSctSize];
    if (pImg->ReadTrackSectorSwapped(DiskFSDOS33::kVTOCTrack, DiskFSDOS33::kVTOCSector, sctBuf, imageOrder,
                                     DiskImg::kSectorOrderDOS) != kDIErrNone)
        return -1;

    // These counts come from the VTOC, not from the image, so at this stage the header is only
    // checked against itself and the fixed limits.
    const int numTracks = sctBuf[kVTOCNumTracksOffset];
    const int numSectors = sctBuf[kVTOCNumSectorsOffset];
    int catTrack = sctBuf[kVTOCCatTrackOffset];
    int catSect = sctBuf[kVTOCCatSectOffset];
    if (sctBuf[kVTOCMaxTSPairsOffset] != DiskFSDOS33::kMaxTSPairs || numTracks > DiskFSDOS33::kMaxBitmapTracks ||
        (numSectors != 13 && numSectors != 16 && numSectors != 32) || catTrack >= numTracks ||
        catSect >= numSectors) {
        LOGI("  DOS header test failed (order=%d)", imageOrder);
        return -1;
    }

    // A believable VTOC alone is worth 1. A catalog running from track 17 sector 15 down to sector
    // 1 adds 14 links and scores 15; the closing 0,0 link adds nothing.
    int foundGood = 1;
    int iterations = 0;
    // Either number being zero ends the chain, so sector 0 of a track is not followed even when
    // the track is not zero.
    while (catTrack != 0 && catSect != 0) {
        // Running past the limit discards the whole score, unlike the two breaks below, which keep
        // the links counted so far.
        if (iterations >= DiskFSDOS33::kMaxCatalogSectors) {
            LOGI("  DOS directory links cause a loop (order=%d)", imageOrder);
            return -1;
        }
        if (pImg->ReadTrackSectorSwapped(catTrack, catSect, sctBuf, imageOrder, DiskImg::kSectorOrderDOS) !=
            kDIErrNone)
            break;
        const int nextTrack = sctBuf[kCatNextTrackOffset];
        const int nextSect = sctBuf[kCatNextSectOffset];
        if (nextTrack == catTrack && nextSect == catSect) {
            LOGI(" DOS detected self-reference on cat (%d,%d)", catTrack, catSect);
            break;
        }
        // An order that fetches the wrong sectors breaks this descending pattern, which is what
        // sets the candidate orders apart.
        if (nextTrack == catTrack && nextSect == catSect - 1)
            foundGood++;
        catTrack = nextTrack;
        catSect = nextSect;
        iterations++;
    }
    LOGI(" DOS    foundGood=%d order=%d", foundGood, imageOrder);
    return foundGood;
}

/* Why a track and sector named by a file cannot be part of it, for the damage reason. */
std::string SectorProblem(const DiskImg* pImg, int track, int sector)
{
    char buf[96];
    // The range test comes first. The other text is reached for a pair that is on the disk but
    // still refused, such as track 0 with a sector other than 0 in ExtractTSPairs.
    if (track >= pImg->GetNumTracks() || sector >= pImg->GetNumSectPerTrack())
        snprintf(buf, sizeof(buf), "outside the disk (%ld tracks of %d sectors)", pImg->GetNumTracks(),
                 pImg->GetNumSectPerTrack());
    else
        snprintf(buf, sizeof(buf), "which no file may use");
    return buf;
}

}  // namespace

/* ---------------------------------------------------------------------------------------------- */
/* Recognition */

DIError DiskFSDOS33::TestFS(DiskImg* pImg, DiskImg::SectorOrder* pOrder, DiskImg::FSFormat* pFormat,
                            FSLeniency leniency)
{
    if (!pImg->GetHasSectors() || pImg->GetNumTracks() > kMaxTracksForDOS)
        return kDIErrFilesystemNotFound;

    // The caller's order seeds the list of candidates. *pOrder and *pFormat are written only on
    // success, so a failed test leaves the caller's values as they were.
    DiskImg::SectorOrder ordering[DiskImg::kSectorOrderMax];
    DiskImg::GetSectorOrderArray(ordering, *pOrder);

    DiskImg::SectorOrder bestOrder = DiskImg::kSectorOrderUnknown;
    // Starting at 0 means that an order scored -1 can never be chosen.
    int bestCount = 0;
    for (DiskImg::SectorOrder order : ordering) {
        if (order == DiskImg::kSectorOrderUnknown)
            continue;
        const int count = ScoreCatalog(pImg, order);
        if (count > bestCount) {     // a tie keeps the earlier order
            bestCount = count;
            bestOrder = order;
        }
    }

    // High leniency also takes scores of 2 and 3, that is, a valid VTOC with one or two descending
    // links. A score of 1, with no such link at all, is refused either way.
    if (bestCount > kMinCatalogScore || (leniency == kLeniencyHigh && bestCount > 1)) {
        LOGI(" DOS test: bestCount=%d for order=%d", bestCount, bestOrder);
        *pOrder = bestOrder;
        *pFormat = pImg->GetNumSectPerTrack() == 13 ? DiskImg::kFormatDOS32 : DiskImg::kFormatDOS33;
        return kDIErrNone;
    }
    LOGI(" DOS33 didn't find valid DOS3.2 or DOS3.3");
    return kDIErrFilesystemNotFound;
}

/* ---------------------------------------------------------------------------------------------- */
/* Volume */

DiskFSDOS33::DiskFSDOS33()
    : fFirstCatalogTrack(0), fFirstCatalogSector(0), fVTOCVolumeNumber(0), fVTOCNumTracks(0),
      fVTOCNumSectors(0), fDiskVolumeNum(0), fVTOCLoaded(false), fDiskIsGood(false)
{
    // CheckDiskIsGood takes a 0,0 entry as the end of the recorded catalog, so the array has to
    // start out zeroed.
    memset(fVTOC, 0, sizeof(fVTOC));
    memset(fCatalogSectors, 0, sizeof(fCatalogSectors));
    fDiskVolumeName[0] = '\0';
    fDiskVolumeID[0] = '\0';
    // Gives the name and ID usable text before a volume is read; ReadVTOC replaces both through
    // UpdateVolumeNum.
    SetDiskVolumeNum(kDefaultVolumeNum);
}

DiskFSDOS33::~DiskFSDOS33() = default;

// Returns a pointer into fDiskVolumeName just past the "DOS" prefix, so "DOS254" gives "254". The
// text changes with the next SetDiskVolumeNum call.
const char* DiskFSDOS33::GetBareVolumeName() const
{
    assert(strlen(fDiskVolumeName) > 3);
    return fDiskVolumeName + 3;
}

// Keeps the number, the name and the ID in step; change the number through here rather than by
// assigning fDiskVolumeNum.
void DiskFSDOS33::SetDiskVolumeNum(int volNum)
{
    assert(volNum >= 0 && volNum <= 255);
    fDiskVolumeNum = volNum & 0xff;
    snprintf(fDiskVolumeName, sizeof(fDiskVolumeName), "DOS%03d", fDiskVolumeNum);
    // The constructor calls this before an image is attached, hence the null test. Until then the
    // ID says 3.3.
    const bool isDOS32 = fpImg != nullptr && fpImg->GetNumSectPerTrack() == 13;
    snprintf(fDiskVolumeID, sizeof(fDiskVolumeID), "DOS %s Volume %03d", isDOS32 ? "3.2" : "3.3",
             fDiskVolumeNum);
}

// Takes longs so that negative values can be tested as well; the upper bounds are the image's
// geometry, not the counts stored in the VTOC.
bool DiskFSDOS33::IsInRange(long track, long sector) const
{
    return track >= 0 && track < fpImg->GetNumTracks() && sector >= 0 && sector < fpImg->GetNumSectPerTrack();
}

// A larger image has tracks without a bitmap word. Loops over the bitmap stop here so that they do
// not read past the last word.
long DiskFSDOS33::GetBitmapTracks() const
{
    return std::min<long>(fpImg->GetNumTracks(), kMaxBitmapTracks);
}

// The order of steps matters: the helpers work through fpImg, the usage map must exist before the
// bitmap and catalog scans mark sectors in it, and file lengths need the list that ReadCatalog
// builds.
DIError DiskFSDOS33::Initialize(DiskImg* pImg, InitMode initMode)
{
    SetDiskImg(pImg);
    const int numSect = pImg->GetNumSectPerTrack();
    // The sizes accepted here are what later code relies on: SectorBit needs at most 32 sectors,
    // and so does the row buffer in ScanVolBitmap.
    if (!pImg->GetHasSectors() || (numSect != 13 && numSect != 16 && numSect != 32)) {
        LOGI(" DOS33 can't use an image with %d sectors per track", numSect);
        return kDIErrUnsupportedAccess;
    }
    DIError dierr = fVolumeUsage.Create(pImg->GetNumTracks(), numSect);
    if (dierr != kDIErrNone)
        return dierr;

    dierr = ReadVTOC();
    if (dierr != kDIErrNone)
        return dierr;
    dierr = ScanVolBitmap();
    if (dierr != kDIErrNone)
        return dierr;

    if (initMode == kInitModeHeaderOnly) {
        LOGI(" DOS - headerOnly set, skipping file load");
        return kDIErrNone;
    }

    dierr = ReadCatalog();
    if (dierr != kDIErrNone)
        return dierr;
    GetFileLengths();
    // In a listing the checks and their notes may be put off; the catalog and the file lengths are
    // already complete by this point.
    if (initMode == kInitModeListing && DeferUsageScan())
        return kDIErrNone;
    return FinishUsageScan();
}

// The system tracks must be claimed before the check, or the DOS sectors on tracks 0 to 2 would be
// counted as marked used without belonging to a file. Findings go to fDiskIsGood and the image's
// notes; the return value does not report them.
DIError DiskFSDOS33::FinishUsageScan()
{
    FixVolumeUsageMap();
    fDiskIsGood = CheckDiskIsGood();
    fVolumeUsage.Dump();
    return kDIErrNone;
}

// Opens a load and free pair around fVTOC. Loads do not nest: a second one before FreeVolBitmap
// trips the assertion. When the read fails the flag stays false, so there is nothing to free.
DIError DiskFSDOS33::LoadVolBitmap()
{
    assert(!fVTOCLoaded);
    DIError dierr = fpImg->ReadTrackSector(kVTOCTrack, kVTOCSector, fVTOC);
    if (dierr != kDIErrNone)
        return dierr;
    fVTOCLoaded = true;
    return kDIErrNone;
}

// Writes the whole VTOC sector back, header fields included, and leaves it loaded; the caller
// still has to free it.
DIError DiskFSDOS33::SaveVolBitmap()
{
    assert(fVTOCLoaded);
    return fpImg->WriteTrackSector(kVTOCTrack, kVTOCSector, fVTOC);
}

// Copies the header fields into members, because the sector buffer is given up again before the
// method ends.
DIError DiskFSDOS33::ReadVTOC()
{
    DIError dierr = LoadVolBitmap();
    if (dierr != kDIErrNone)
        return dierr;

    fFirstCatalogTrack = fVTOC[kVTOCCatTrackOffset];
    fFirstCatalogSector = fVTOC[kVTOCCatSectOffset];
    fVTOCVolumeNumber = fVTOC[kVTOCVolNumOffset];
    fVTOCNumTracks = fVTOC[kVTOCNumTracksOffset];
    fVTOCNumSectors = fVTOC[kVTOCNumSectorsOffset];
    // Released ahead of the range check so that the error return also leaves nothing loaded.
    // ScanVolBitmap loads the sector anew and would assert otherwise.
    FreeVolBitmap();

    // A first catalog sector off the disk leaves no chain to read, so this is fatal; the wrong
    // counts below are only logged. A start of 0,0 passes and gives an empty catalog.
    if (fFirstCatalogTrack >= fpImg->GetNumTracks() || fFirstCatalogSector >= fpImg->GetNumSectPerTrack()) {
        LOGI(" DOS33 first catalog sector T=%d S=%d is off the disk", fFirstCatalogTrack, fFirstCatalogSector);
        return kDIErrDamagedFilesystem;
    }
    if (fVTOCNumTracks != fpImg->GetNumTracks())
        LOGI(" DOS33 warning: VTOC numtracks %d vs %ld", fVTOCNumTracks, fpImg->GetNumTracks());
    if (fVTOCNumSectors != fpImg->GetNumSectPerTrack())
        LOGI(" DOS33 warning: VTOC numsect %d vs %d", fVTOCNumSectors, fpImg->GetNumSectPerTrack());

    UpdateVolumeNum();
    return kDIErrNone;
}

// A volume number carried by the image itself wins over the VTOC byte. With 254 embedded and 1 in
// the VTOC, the volume becomes DOS254, while fVTOCVolumeNumber keeps the 1.
void DiskFSDOS33::UpdateVolumeNum()
{
    int volNum = fVTOCVolumeNumber;
    const int embedded = fpImg->GetDOSVolumeNum();
    if (embedded != DiskImg::kVolumeNumNotSet) {
        if (embedded != fVTOCVolumeNumber)
            LOGI("  NOTE: ignoring VTOC vol (%d) in favor of embedded (%d)", fVTOCVolumeNumber, embedded);
        volNum = embedded & 0xff;
    }
    SetDiskVolumeNum(volNum);
}

// Copies the on-disk allocation state into the usage map as isMarkedUsed. This is kept apart from
// isUsed, which records what the catalog and the files really claim, so that CheckDiskIsGood can
// compare the two.
DIError DiskFSDOS33::ScanVolBitmap()
{
    DIError dierr = LoadVolBitmap();
    if (dierr != kDIErrNone)
        return dierr;

    const int numSect = fpImg->GetNumSectPerTrack();
    LOGI("  map 0123456789abcdef");
    for (long track = 0; track < GetBitmapTracks(); track++) {
        const uint32_t val = GetLongBE(&fVTOC[kVTOCBitmapOffset + track * 4]);
        // Room for 32 sectors and the terminator, the largest count Initialize lets through.
        char row[33];
        for (int sector = 0; sector < numSect; sector++) {
            // A set bit means free. A wholly free track reads 0xffff0000 with 16 sectors and
            // 0xfff80000 with 13.
            const bool isFree = (val & SectorBit(numSect, sector)) != 0;
            row[sector] = isFree ? '.' : 'X';
            if (!isFree) {
                VolumeUsage::ChunkState cstate;
                fVolumeUsage.GetChunkState(track, sector, &cstate);
                cstate.isMarkedUsed = true;
                fVolumeUsage.SetChunkState(track, sector, &cstate);
            }
        }
        row[numSect] = '\0';
        LOGI("  %2ld: %s (0x%08x)", track, row, val);
    }
    // Claiming the VTOC here means that a file or catalog link naming the same sector shows up as
    // a conflict.
    SetSectorUsage(kVTOCTrack, kVTOCSector, VolumeUsage::kPurposeVolumeDir);
    FreeVolBitmap();
    return kDIErrNone;
}

// Returns true for a sector in use, the reverse of the bit on disk. The VTOC must be loaded by the
// caller, who also frees it.
bool DiskFSDOS33::GetSectorUseEntry(long track, int sector) const
{
    assert(fVTOCLoaded);
    assert(track >= 0 && track < fpImg->GetNumTracks());
    assert(sector >= 0 && sector < fpImg->GetNumSectPerTrack());
    if (track < 0 || track >= kMaxBitmapTracks)
        return true;    // no bitmap entry: never offered for allocation
    const int numSect = fpImg->GetNumSectPerTrack();
    const uint32_t val = GetLongBE(&fVTOC[kVTOCBitmapOffset + track * 4]);
    return (val & SectorBit(numSect, sector)) == 0;
}

DIError DiskFSDOS33::GetFreeSpaceCount(long* pTotalUnits, long* pFreeUnits, int* pUnitSize) const
{
    EnsureUsageScan();
    // Read into a local copy: the VTOC member belongs to the operation that loaded it.
    uint8_t vtoc[kSctSize];
    DIError dierr = fpImg->ReadTrackSector(kVTOCTrack, kVTOCSector, vtoc);
    if (dierr != kDIErrNone)
        return dierr;

    const int numSect = fpImg->GetNumSectPerTrack();
    // The free count covers tracks that have a bitmap word, while the total covers the whole
    // image: 35 tracks of 16 sectors give 560 units whatever the bitmap says.
    long freeCount = 0;
    for (long track = 0; track < GetBitmapTracks(); track++) {
        const uint32_t val = GetLongBE(&vtoc[kVTOCBitmapOffset + track * 4]);
        for (int sector = 0; sector < numSect; sector++) {
            if (val & SectorBit(numSect, sector))
                freeCount++;
        }
    }
    *pTotalUnits = fpImg->GetNumTracks() * numSect;
    *pFreeUnits = freeCount;
    *pUnitSize = kSctSize;
    return kDIErrNone;
}

// Turns Apple II screen codes into plain ASCII in place. No byte comes out as zero, so a converted
// name cannot be cut short by a terminator in its middle.
void DiskFSDOS33::LowerASCII(uint8_t* buf, long len)
{
    for (long i = 0; i < len; i++) {
        const uint8_t b = buf[i];
        // Normal characters just lose the high bit: 0xc1 becomes 0x41, 'A'. In the last branch
        // inverse 0x01 and flashing 0x41 both reduce to 0x01, and (0x01 ^ 0x20) + 0x20 is 'A'
        // again; that branch yields 0x20 to 0x5f.
        if (b >= 0xa0)
            buf[i] = b & 0x7f;
        else if (b > 0x80)
            buf[i] = b & 0x7f;              // high-bit control characters stay control characters
        else if (b == 0x80)
            buf[i] = ' ';                   // control-@ would end the name
        else
            buf[i] = ((b & 0x3f) ^ 0x20) + 0x20;    // inverse and flashing
    }
}

/* ---------------------------------------------------------------------------------------------- */
/* Catalog */

DIError DiskFSDOS33::ReadCatalog()
{
    // Clears what an earlier read left behind, since the zeroed tail marks the end of the list and
    // an empty fCatalogLoop means that no backward link was found.
    memset(fCatalogSectors, 0, sizeof(fCatalogSectors));
    fCatalogLoop.clear();

    int catTrack = fFirstCatalogTrack;
    int catSect = fFirstCatalogSector;
    int count = 0;
    uint8_t sctBuf[kSctSize];
    while (catTrack != 0 && catSect != 0) {
        // Tested before the sector is recorded, which keeps count inside fCatalogSectors. This
        // return leaves fCatalogLoop empty, so FindDOSCatalogLoop does not take it for a located
        // loop.
        if (count >= kMaxCatalogSectors) {
            LOGI(" DOS33 catalog chain is longer than %d sectors", kMaxCatalogSectors);
            return kDIErrDirectoryLoop;
        }
        // The sector is claimed before the link checks, so a sector at which the walk stops still
        // counts as part of the catalog in the usage map.
        SetSectorUsage(catTrack, catSect, VolumeUsage::kPurposeVolumeDir);
        LOGI(" DOS33 reading catalog sector T=%d S=%d", catTrack, catSect);
        DIError dierr = fpImg->ReadTrackSector(catTrack, catSect, sctBuf);
        if (dierr != kDIErrNone)
            return dierr;

        const int nextTrack = sctBuf[kCatNextTrackOffset];
        const int nextSect = sctBuf[kCatNextSectOffset];
        // This break and the next one come before ProcessCatalogSector: the sector's entries are
        // not listed and it is not recorded, but files from earlier sectors stay and the method
        // reports success.
        if (nextTrack == catTrack && nextSect == catSect) {
            LOGI(" DOS detected self-reference on cat (%d,%d)", catTrack, catSect);
            break;
        }
        if (nextTrack >= fpImg->GetNumTracks() || nextSect >= fpImg->GetNumSectPerTrack()) {
            LOGI(" DOS bailing out early on catalog read due to funky T/S");
            break;
        }

        dierr = ProcessCatalogSector(catTrack, catSect, sctBuf);
        if (dierr != kDIErrNone)
            return dierr;
        // Recorded after the entries were taken in, so fCatalogSectors holds exactly the sectors
        // whose entries were processed.
        fCatalogSectors[count].track = (uint8_t) catTrack;
        fCatalogSectors[count].sector = (uint8_t) catSect;
        count++;
        // A link back to an earlier sector of the chain would list the same entries over and over;
        // the note says where the chain turns back.
        for (int i = 0; i < count - 1; i++) {
            // The sector just stored is left out of the search because a link to itself was
            // handled above. The closing 0,0 link cannot match, since sectors with a zero track or
            // sector are never stored.
            if (fCatalogSectors[i].track == nextTrack && fCatalogSectors[i].sector == nextSect) {
                LOGI(" DOS33 catalog T=%d S=%d links back to T=%d S=%d", catTrack, catSect, nextTrack, nextSect);
                char where[96];
                snprintf(where, sizeof(where), "track %d sector %d links back to track %d sector %d", catTrack,
                         catSect, nextTrack, nextSect);
                // FindDOSCatalogLoop needs this text as well as the error code; it is what
                // separates a proven loop from a chain that is just too long.
                fCatalogLoop = where;
                fpImg->AddNote(DiskImg::kNoteWarning, "The catalog's sector chain loops: %s.", where);
                return kDIErrDirectoryLoop;
            }
        }
        catTrack = nextTrack;
        catSect = nextSect;
    }
    // A chain that ends properly after exactly kMaxCatalogSectors sectors is refused too, so the
    // longest one accepted is one sector shorter.
    if (count == kMaxCatalogSectors) {
        LOGI(" DOS33 catalog chain is %d sectors long", kMaxCatalogSectors);
        return kDIErrDirectoryLoop;
    }
    return kDIErrNone;
}

// Builds a file object for each live entry. The track/sector list is neither read nor
// range-checked here; LoadTSList does that, so an entry with a bad pointer is still listed and is
// marked damaged later.
DIError DiskFSDOS33::ProcessCatalogSector(int catTrack, int catSect, const uint8_t* sctBuf)
{
    for (int entry = 0; entry < kCatalogEntriesPerSect; entry++) {
        const uint8_t* pEntry = sctBuf + kCatFirstEntryOffset + entry * kCatEntryLen;
        const uint8_t first = pEntry[kEntryTSTrackOffset];
        // An empty slot is skipped rather than taken as the end of the catalog, so live entries
        // after it are still found.
        if (first == 0x00 || first == kEntryDeleted)
            continue;

        auto pFile = std::make_unique<A2FileDOS>(this);
        pFile->fTSListTrack = pEntry[kEntryTSTrackOffset];
        pFile->fTSListSector = pEntry[kEntryTSSectOffset];
        // The top bit is the lock flag and the other seven are the type: 0x84 is a locked binary
        // file, 0x04 an unlocked one.
        pFile->fLocked = (pEntry[kEntryTypeOffset] & 0x80) != 0;
        const uint8_t typeByte = pEntry[kEntryTypeOffset] & 0x7f;
        pFile->fFileType = A2FileDOS::TypeFromByte(typeByte);
        // A file of unknown type stays in the list, only flagged; ComputeLength gives it the
        // length of its whole sectors.
        if (pFile->fFileType == A2FileDOS::kTypeUnknown) {
            LOGI(" DOS33 peculiar filetype byte 0x%02x", typeByte);
            pFile->SetQuality(A2File::kFileSuspicious);
        }

        // LowerASCII converts in place and the sector buffer is const, so the name is converted in
        // a copy.
        uint8_t name[A2FileDOS::kMaxFileName];
        memcpy(name, &pEntry[kEntryNameOffset], sizeof(name));
        LowerASCII(name, sizeof(name));
        int nameLen = A2FileDOS::kMaxFileName;
        // Names are padded with spaces on disk. A name of nothing but spaces ends up empty, not
        // rejected.
        while (nameLen > 0 && name[nameLen - 1] == ' ')
            nameLen--;
        memcpy(pFile->fFileName, name, nameLen);
        pFile->fFileName[nameLen] = '\0';

        pFile->fLengthInSectors = GetShortLE(&pEntry[kEntryLenInSectOffset]);
        // The sector and slot are kept so that the file's catalog entry can be found again without
        // searching by name.
        pFile->fCatTS.track = (uint8_t) catTrack;
        pFile->fCatTS.sector = (uint8_t) catSect;
        pFile->fCatEntryNum = entry;
        // The file list takes over ownership from here on.
        AddFileToList(pFile.release());
    }
    return kDIErrNone;
}

// Tries the order already set and then the two common ones, using a throwaway volume for each.
// *pWhere is written only when a loop is found. The format override is not undone here, so a
// caller that needs the earlier format has to restore it.
DIError FindDOSCatalogLoop(DiskImg* pImg, std::string* pWhere)
{
    if (!pImg->GetHasSectors())
        return kDIErrFilesystemNotFound;
    const DiskImg::SectorOrder analysed = pImg->GetSectorOrder();
    for (DiskImg::SectorOrder order : { analysed, DiskImg::kSectorOrderDOS, DiskImg::kSectorOrderProDOS }) {
        if (order == DiskImg::kSectorOrderUnknown ||
            pImg->OverrideFormat(pImg->GetPhysicalFormat(), DiskImg::kFormatGenericDOSOrd, order) != kDIErrNone)
            continue;
        // A listing walks the catalog; the usage checks, and the notes they would add to an image
        // that is no DOS disk, are put off and dropped with the volume.
        DiskFSDOS33 fs;
        // Both tests are needed: the error code also stands for a chain over the length limit, and
        // then there is no place to name.
        if (fs.Initialize(pImg, DiskFS::kInitModeListing) == kDIErrDirectoryLoop && !fs.GetCatalogLoop().empty()) {
            *pWhere = fs.GetCatalogLoop();
            return kDIErrNone;
        }
    }
    return kDIErrFilesystemNotFound;
}

/* ---------------------------------------------------------------------------------------------- */
/* File lengths and the volume check */

void DiskFSDOS33::GetFileLengths()
{
    // One bad file does not stop the scan; it is marked damaged and the loop goes on, so the
    // volume still opens with its other files.
    for (A2File* pEntry = GetNextFile(nullptr); pEntry != nullptr; pEntry = GetNextFile(pEntry)) {
        A2FileDOS* pFile = static_cast<A2FileDOS*>(pEntry);
        std::vector<TrackSector> tsList, indexList;
        // A damaged entry keeps length 0: the catalog stores only a sector count, and without a
        // readable T/S list there is no length to give.
        DIError dierr = pFile->LoadTSList(&tsList, &indexList);
        if (dierr != kDIErrNone) {
            // LoadTSList usually records the exact reason itself. The general text is used only
            // when none is set, so that it does not replace the better one.
            if (pFile->GetQuality() != A2File::kFileDamaged)
                pFile->SetDamaged("its track/sector list cannot be read (%s)", DIStrError(dierr));
            continue;
        }
        // Sectors are claimed before the length is worked out, so a file whose data sector cannot
        // be read still holds its place in the usage map. A file whose list failed claims nothing.
        MarkFileUsage(tsList, indexList);
        dierr = ComputeLength(pFile, tsList);
        if (dierr != kDIErrNone) {
            pFile->fLength = pFile->fSparseLength = 0;
            pFile->SetDamaged("the data sector that holds its length cannot be read (%s)", DIStrError(dierr));
            continue;
        }
        // Counts data slots, holes included, plus the list sectors: three slots and one list
        // sector make 4. A difference from the catalog's count is only logged.
        const int actual = (int) (tsList.size() + indexList.size());
        if (actual != pFile->fLengthInSectors) {
            LOGI("DOS NOTE: file '%s' has len-in-sect=%d but actual=%d", pFile->GetPathName(),
                 pFile->fLengthInSectors, actual);
        }
    }
}

void DiskFSDOS33::MarkFileUsage(const std::vector<TrackSector>& tsList, const std::vector<TrackSector>& indexList)
{
    for (const TrackSector& ts : tsList) {
        // A 0,0 pair is a hole, not a sector. Claiming it would turn track 0 sector 0 into a
        // conflict as soon as a second hole was seen.
        if (ts.track != 0 || ts.sector != 0)
            SetSectorUsage(ts.track, ts.sector, VolumeUsage::kPurposeUserData);
    }
    for (const TrackSector& ts : indexList)
        SetSectorUsage(ts.track, ts.sector, VolumeUsage::kPurposeFileStruct);
}

// Derives the length from the header for Integer, Applesoft and binary files, from the last
// non-zero byte for text, and from the sector count for the rest. It also sets fDataOffset, which
// Read adds to each position to step over the header.
DIError DiskFSDOS33::ComputeLength(A2FileDOS* pFile, const std::vector<TrackSector>& tsList)
{
    pFile->fDataOffset = 0;
    // 0x0801 is the usual Applesoft load address; the file does not store one. A binary file's own
    // address replaces the 0 further down.
    pFile->fAuxType = pFile->fFileType == A2FileDOS::kTypeApplesoft ? 0x0801 : 0;

    const long tsCount = (long) tsList.size();
    // With no slots there is no first sector to hold a header, and the tsList[0] and tsCount - 1
    // accesses below would be out of range.
    if (tsCount == 0) {
        pFile->fLength = pFile->fSparseLength = 0;
        return kDIErrNone;
    }

    long holes = 0;
    for (const TrackSector& ts : tsList) {
        if (ts.track == 0 && ts.sector == 0)
            holes++;
    }

    uint8_t sctBuf[kSctSize];
    di_off_t length;
    const A2FileDOS::FileType type = pFile->fFileType;
    if (type == A2FileDOS::kTypeInteger || type == A2FileDOS::kTypeApplesoft || type == A2FileDOS::kTypeBinary) {
        if (tsList[0].track == 0 && tsList[0].sector == 0) {
            memset(sctBuf, 0, sizeof(sctBuf));      // a hole reads as zeros, never as track 0
        } else {
            DIError dierr = fpImg->ReadTrackSector(tsList[0].track, tsList[0].sector, sctBuf);
            if (dierr != kDIErrNone)
                return dierr;
        }
        // A binary file starts with its load address and then its length, two bytes each,
        // little-endian. The BASIC types have only the two-byte length, so their data begins at
        // offset 2.
        if (type == A2FileDOS::kTypeBinary) {
            pFile->fAuxType = GetShortLE(&sctBuf[0x00]);
            length = GetShortLE(&sctBuf[0x02]);
            pFile->fDataOffset = 4;
        } else {
            length = GetShortLE(&sctBuf[0x00]);
            pFile->fDataOffset = 2;
        }

        if (type == A2FileDOS::kTypeBinary && length == 0 && pFile->fAuxType == 0 && tsCount > 7 &&
            strchr(pFile->fFileName, '<') != nullptr && strchr(pFile->fFileName, '>') != nullptr) {
            // DDD archives are stored as binary files with an empty header.
            LOGI(" DOS found probable DDD archive, tweaking '%s' (lis=%ld)", pFile->GetPathName(), tsCount);
            length = tsCount * kSctSize;
            pFile->fDataOffset = 0;
        }

        // The header and the data must both fit in the sectors the list holds.
        if (length + pFile->fDataOffset > tsCount * kSctSize) {
            // A three-sector binary file claiming 1000 bytes needs 1004 but has 768, so it is cut
            // to 768 - 4 = 764 and marked suspicious.
            const di_off_t capped = std::max<di_off_t>(0, tsCount * kSctSize - pFile->fDataOffset);
            LOGI(" DOS33 capping max len from %ld to %ld in '%s'", (long) length, (long) capped,
                 pFile->GetPathName());
            length = capped;
            pFile->SetQuality(A2File::kFileSuspicious);
        }
    } else {
        length = tsCount * kSctSize;
        const TrackSector& last = tsList[tsCount - 1];
        // If the last slot is a hole there is no sector to scan, and the length stays at whole
        // sectors.
        if (type == A2FileDOS::kTypeText && last.track != 0) {
            DIError dierr = fpImg->ReadTrackSector(last.track, last.sector, sctBuf);
            if (dierr != kDIErrNone)
                return dierr;
            // Up to the last non-zero byte: a random-access text file's final record may start
            // after zeros, and cutting at the first zero would drop it.
            int used = kSctSize;
            while (used > 0 && sctBuf[used - 1] == 0)
                used--;
            // Three slots with the last non-zero byte at index 99 of the final sector give 2 * 256
            // + 100 = 612. A final sector of zeros adds nothing.
            length = (tsCount - 1) * kSctSize + used;
            LOGI(" DOS scanned text file '%s' down to %d+%ld = %ld", pFile->GetPathName(), used,
                 (tsCount - 1) * kSctSize, (long) length);
        }
    }

    pFile->fLength = length;
    // The sparse length leaves out the holes: 764 bytes with one hole give 508. It is held at 0
    // because a hole counts as a full sector even when the length ends inside it; 200 bytes with
    // one hole would otherwise give -56.
    if (length + pFile->fDataOffset == holes * kSctSize)
        pFile->fSparseLength = 0;
    else
        pFile->fSparseLength = std::max<di_off_t>(0, length - holes * kSctSize);
    return kDIErrNone;
}

// Records one claim on a sector. The state is read, changed and stored, so isMarkedUsed from the
// bitmap scan is kept.
void DiskFSDOS33::SetSectorUsage(long track, long sector, VolumeUsage::ChunkPurpose purpose)
{
    VolumeUsage::ChunkState cstate;
    // A pair the map does not cover is dropped without a message.
    if (fVolumeUsage.GetChunkState(track, sector, &cstate) != kDIErrNone)
        return;
    // A second claim makes the sector a conflict whatever the two purposes were, and further
    // claims leave it so. Calling this twice for the same owner would therefore report a false
    // conflict.
    if (cstate.isUsed) {
        cstate.purpose = VolumeUsage::kPurposeConflict;
    } else {
        cstate.isUsed = true;
        cstate.purpose = purpose;
    }
    fVolumeUsage.SetChunkState(track, sector, &cstate);
}

void DiskFSDOS33::FixVolumeUsageMap()
{
    // DOS itself lives on tracks 0 to 2 without a catalog entry.
    const long numTracks = std::min<long>(3, fpImg->GetNumTracks());
    for (long track = 0; track < numTracks; track++) {
        for (int sector = 0; sector < fpImg->GetNumSectPerTrack(); sector++) {
            VolumeUsage::ChunkState cstate;
            if (fVolumeUsage.GetChunkState(track, sector, &cstate) != kDIErrNone)
                continue;
            // Sectors the bitmap shows as free are left alone, as are those already claimed by a
            // file, which may have been given space on these tracks.
            if (cstate.isMarkedUsed && !cstate.isUsed) {
                cstate.isUsed = true;
                cstate.purpose = VolumeUsage::kPurposeSystem;
                fVolumeUsage.SetChunkState(track, sector, &cstate);
            }
        }
    }
}

// Compares the bitmap with the claims gathered during the scan and turns differences into notes.
// It needs the finished usage map and loads the VTOC itself, so it must not be called with one
// already loaded.
bool DiskFSDOS33::CheckDiskIsGood()
{
    if (LoadVolBitmap() != kDIErrNone)
        return true;

    bool result = true;
    if (fpImg->GetNumTracks() > kVTOCTrack && !GetSectorUseEntry(kVTOCTrack, kVTOCSector)) {
        fpImg->AddNote(DiskImg::kNoteWarning, "VTOC sector marked as free.");
        result = false;
    }
    for (const TrackSector& ts : fCatalogSectors) {
        // The zeroed part of the array begins here; a recorded catalog sector never has track 0.
        if (ts.track == 0 && ts.sector == 0)
            break;
        if (!GetSectorUseEntry(ts.track, ts.sector)) {
            fpImg->AddNote(DiskImg::kNoteWarning, "Catalog sector %d,%d is marked as free.", ts.track, ts.sector);
            result = false;
        }
    }

    // Sectors marked used but unclaimed only waste space and leave the result true. The other two
    // cases clear it, because a write could then overwrite or change data belonging to another
    // file.
    long markedUnused = 0, usedUnmarked = 0, conflicts = 0;
    for (long track = 0; track < fpImg->GetNumTracks(); track++) {
        for (int sector = 0; sector < fpImg->GetNumSectPerTrack(); sector++) {
            VolumeUsage::ChunkState cstate;
            if (fVolumeUsage.GetChunkState(track, sector, &cstate) != kDIErrNone) {
                fpImg->AddNote(DiskImg::kNoteWarning, "Internal volume usage error on t=%ld s=%ld.", track,
                               (long) sector);
                // Each way out after the load has to release the bitmap, or the next LoadVolBitmap
                // asserts.
                FreeVolBitmap();
                return false;
            }
            if (cstate.isMarkedUsed && !cstate.isUsed)
                markedUnused++;
            if (cstate.isUsed && !cstate.isMarkedUsed)
                usedUnmarked++;
            if (cstate.isUsed && cstate.purpose == VolumeUsage::kPurposeConflict)
                conflicts++;
        }
    }
    if (markedUnused > 0) {
        // The inserted text supplies both plural and verb: "1 sector is marked used" or "3 sectors
        // are marked used".
        fpImg->AddNote(DiskImg::kNoteInfo, "%ld sector%s marked used but not part of any file.", markedUnused,
                       markedUnused == 1 ? " is" : "s are");
    }
    if (usedUnmarked > 0) {
        fpImg->AddNote(DiskImg::kNoteWarning, "%ld sector%s used by files but not marked used.", usedUnmarked,
                       usedUnmarked == 1 ? " is" : "s are");
        result = false;
    }
    if (conflicts > 0) {
        fpImg->AddNote(DiskImg::kNoteWarning, "%ld sector%s used by more than one file.", conflicts,
                       conflicts == 1 ? " is" : "s are");
        result = false;
    }

    if (!AddFileQualityNotes())
        result = false;

    FreeVolBitmap();
    return result;
}

/* ---------------------------------------------------------------------------------------------- */
/* Entries */

A2FileDOS::A2FileDOS(DiskFS* pDiskFS)
    : A2File(pDiskFS), fTSListTrack(-1), fTSListSector(-1), fLengthInSectors(0), fLocked(false),
      fFileType(kTypeUnknown), fCatTS{0, 0}, fCatEntryNum(-1), fAuxType(0), fDataOffset(0), fLength(0),
      fSparseLength(0), fpOpenFile(nullptr)
{
    fFileName[0] = '\0';
}

A2FileDOS::~A2FileDOS()
{
    // A descriptor left open when the volume goes away goes with it.
    delete fpOpenFile;
}

// The enumerators double as the on-disk type bytes, so a match returns the same value. The lock
// bit is masked off here too, so a raw catalog byte may be passed.
A2FileDOS::FileType A2FileDOS::TypeFromByte(uint8_t typeByte)
{
    switch (typeByte & 0x7f) {
    case kTypeText: return kTypeText;
    case kTypeInteger: return kTypeInteger;
    case kTypeApplesoft: return kTypeApplesoft;
    case kTypeBinary: return kTypeBinary;
    case kTypeS: return kTypeS;
    case kTypeReloc: return kTypeReloc;
    case kTypeA2: return kTypeA2;
    case kTypeB2: return kTypeB2;
    default: return kTypeUnknown;
    }
}

// Maps DOS types to ProDOS type codes, such as 0x04 for text, 0x06 for binary and 0xfc for
// Applesoft. Unknown types give 0x00.
uint32_t A2FileDOS::GetFileType() const
{
    switch (fFileType) {
    case kTypeText: return 0x04;
    case kTypeInteger: return 0xfa;
    case kTypeApplesoft: return 0xfc;
    case kTypeBinary: return 0x06;
    case kTypeS: return 0xf2;
    case kTypeReloc: return 0xfe;
    case kTypeA2: return 0xf3;
    case kTypeB2: return 0xf4;
    default: return 0x00;
    }
}

void A2FileDOS::Dump() const
{
    LOGI("A2FileDOS '%s' type=%d lck=%d slen=%d tsl=%d,%d cat=%d,%d/%d len=%ld", fFileName, fFileType, fLocked,
         fLengthInSectors, fTSListTrack, fTSListSector, fCatTS.track, fCatTS.sector, fCatEntryNum, (long) fLength);
}

// Unpacks one list sector into pPairs, which must have room for kMaxTSPairs entries. *pLastNonZero
// is the index of the last real sector, or -1 when the list holds only holes.
DIError A2FileDOS::ExtractTSPairs(const uint8_t* sctBuf, DiskFSDOS33::TrackSector* pPairs, int* pLastNonZero)
{
    const DiskImg* pImg = fpDiskFS->GetDiskImg();
    const uint8_t* pPair = sctBuf + kTSFirstPairOffset;
    *pLastNonZero = -1;
    // Entries not reached because of the early successful return below are thereby left as holes.
    memset(pPairs, 0, sizeof(DiskFSDOS33::TrackSector) * DiskFSDOS33::kMaxTSPairs);
    for (int i = 0; i < DiskFSDOS33::kMaxTSPairs; i++, pPair += 2) {
        const uint8_t track = pPair[0];
        const uint8_t sector = pPair[1];
        // A 0,0 pair is a valid hole, but track 0 with any other sector is refused although it is
        // on the disk.
        if (track >= pImg->GetNumTracks() || sector >= pImg->GetNumSectPerTrack() || (track == 0 && sector != 0)) {
            LOGI(" DOS33 invalid T/S %d,%d in '%s'", track, sector, fFileName);
            // Given 18,15 then 18,14 then 0,0 then 200,3, the first two pairs are kept and
            // *pLastNonZero is 1. The same bad pair right after a real sector, or in first place,
            // makes the file damaged.
            if (i > 0 && pPairs[i - 1].track == 0 && pPairs[i - 1].sector == 0) {
                // Junk after a hole: old contents of a reused sector.
                LOGI("  T/S list looks partially valid");
                SetQuality(kFileSuspicious);
                return kDIErrNone;
            }
            SetDamaged("its track/sector list names track %d sector %d, %s", track, sector,
                       SectorProblem(pImg, track, sector).c_str());
            return kDIErrDamagedFile;
        }
        pPairs[i].track = track;
        pPairs[i].sector = sector;
        if (track != 0 || sector != 0)
            *pLastNonZero = i;
    }
    return kDIErrNone;
}

// Follows the chain of list sectors and joins their pairs, so that entry n of the result is sector
// n of the file. Both results are built locally and handed over at the end; on failure the
// caller's vectors are untouched.
DIError A2FileDOS::LoadTSList(std::vector<DiskFSDOS33::TrackSector>* pTSList,
                              std::vector<DiskFSDOS33::TrackSector>* pIndexList)
{
    DiskImg* pImg = fpDiskFS->GetDiskImg();
    std::vector<DiskFSDOS33::TrackSector> tsList, indexList;
    tsList.reserve(DiskFSDOS33::kMaxTSPairs * 2);
    indexList.reserve(8);

    int track = fTSListTrack;
    int sector = fTSListSector;
    if (track < 0 || track >= pImg->GetNumTracks() || sector < 0 || sector >= pImg->GetNumSectPerTrack()) {
        SetDamaged("its track/sector list at track %d sector %d is %s", track, sector,
                   SectorProblem(pImg, track, sector).c_str());
        return kDIErrDamagedFile;
    }

    uint8_t sctBuf[DiskFSDOS33::kSctSize];
    DiskFSDOS33::TrackSector pairs[DiskFSDOS33::kMaxTSPairs];
    while (true) {
        // Bounds the walk even when each link is new, and is tested before the sector is read.
        if ((int) indexList.size() + 1 >= DiskFSDOS33::kMaxTSIterations) {
            SetDamaged("its track/sector list is too long (probably a loop)");
            return kDIErrFileLoop;
        }
        if (indexList.size() == indexList.capacity()) {
            LOGI("+++ expanding index list");
            indexList.reserve(indexList.capacity() + 8);
        }
        // Stored before the link is examined, so the search below also catches a list sector that
        // points to itself.
        indexList.push_back({ (uint8_t) track, (uint8_t) sector });

        DIError dierr = pImg->ReadTrackSector(track, sector, sctBuf);
        if (dierr != kDIErrNone) {
            SetDamaged("its track/sector list sector at track %d sector %d cannot be read (%s)", track, sector,
                       DIStrError(dierr));
            return dierr;
        }
        const int nextTrack = sctBuf[kTSNextTrackOffset];
        const int nextSect = sctBuf[kTSNextSectOffset];
        if (nextTrack >= pImg->GetNumTracks() || nextSect >= pImg->GetNumSectPerTrack()) {
            SetDamaged("its track/sector list links to track %d sector %d, %s", nextTrack, nextSect,
                       SectorProblem(pImg, nextTrack, nextSect).c_str());
            return kDIErrDamagedFile;
        }
        // Comparing with the earlier list sectors finds a loop at the link that closes it, which
        // lets the message name both ends.
        for (const DiskFSDOS33::TrackSector& ts : indexList) {
            if (ts.track == nextTrack && ts.sector == nextSect) {
                SetDamaged("its track/sector list loops: the list sector at track %d sector %d links back to "
                           "track %d sector %d", track, sector, nextTrack, nextSect);
                return kDIErrFileLoop;
            }
        }
        const unsigned sectorOffset = GetShortLE(&sctBuf[kTSSectorOffsetOffset]);
        if (sectorOffset % DiskFSDOS33::kMaxTSPairs != 0)
            LOGI(" DOS33 invalid T/S header sector offset %u in '%s'", sectorOffset, fFileName);

        int lastNonZero;
        dierr = ExtractTSPairs(sctBuf, pairs, &lastNonZero);
        if (dierr != kDIErrNone)
            return dierr;

        const bool isLast = nextTrack == 0 && nextSect == 0;
        // Holes at the end of an inner list must be kept, or later sectors would move forward in
        // the file. Only the last list is trimmed: a full first list of 122 and a second whose
        // last real pair has index 9 give 122 + 10 = 132 entries.
        const int keep = isLast ? lastNonZero + 1 : DiskFSDOS33::kMaxTSPairs;
        if (tsList.size() + keep > tsList.capacity()) {
            LOGI("+++ expanding ts list");
            tsList.reserve(tsList.capacity() + DiskFSDOS33::kMaxTSPairs * 2);
        }
        tsList.insert(tsList.end(), pairs, pairs + keep);
        if (isLast)
            break;
        track = nextTrack;
        sector = nextSect;
    }

    *pTSList = std::move(tsList);
    // Callers that want only the data sectors may pass null for the index list.
    if (pIndexList != nullptr)
        *pIndexList = std::move(indexList);
    return kDIErrNone;
}

// Opening for writing also requires a writable image and an undamaged volume. A file has at most
// one descriptor at a time, whether it reads or writes.
DIError A2FileDOS::Open(A2FileDescr** ppOpenFile, bool readOnly, bool rsrcFork)
{
    DiskImg* pImg = fpDiskFS->GetDiskImg();
    if (!readOnly) {
        if (pImg->GetReadOnly())
            return kDIErrAccessDenied;
        if (fpDiskFS->GetFSDamaged())
            return kDIErrDamagedFilesystem;
    }
    if (fpOpenFile != nullptr)
        return kDIErrImageAlreadyOpen;
    if (rsrcFork)
        return kDIErrForkNotFound;

    // Held by a smart pointer until the list has loaded, so a failed load frees the descriptor and
    // the file does not count as open.
    auto pOpenFile = std::make_unique<A2FDDOS>(this);
    DIError dierr = LoadTSList(&pOpenFile->fTSList, &pOpenFile->fIndexList);
    if (dierr != kDIErrNone) {
        LOGI("DOS33 unable to load TS for '%s' open", fFileName);
        return dierr;
    }
    pOpenFile->fTSCount = (int) pOpenFile->fTSList.size();
    pOpenFile->fIndexCount = (int) pOpenFile->fIndexList.size();
    // The descriptor works with its own copy of the length; Read and Seek use fOpenEOF as their
    // limit, not the file's fLength.
    pOpenFile->fOpenEOF = fLength;
    pOpenFile->fOpenSectorsUsed = fLengthInSectors;
    pOpenFile->fOffset = 0;
    pOpenFile->fReadOnly = readOnly;

    // The file owns the descriptor. The caller's pointer is borrowed and becomes invalid in
    // CloseDescr or when the file object is destroyed.
    fpOpenFile = pOpenFile.release();
    *ppOpenFile = fpOpenFile;
    return kDIErrNone;
}

void A2FileDOS::CloseDescr(A2FileDescr* pOpenFile)
{
    assert(pOpenFile == fpOpenFile);
    (void) pOpenFile;
    delete fpOpenFile;
    fpOpenFile = nullptr;
}

/* ---------------------------------------------------------------------------------------------- */
/* Open files */

DIError A2FDDOS::Read(void* buf, size_t len, size_t* pActual)
{
    A2FileDOS* pFile = GetDOSFile();
    LOGI(" DOS reading %lu bytes from '%s' (offset=%ld)", (unsigned long) len, pFile->GetPathName(),
         (long) fOffset);

    // Set first so that the count is 0 on each error return below.
    if (pActual != nullptr)
        *pActual = 0;
    if (buf == nullptr && len > 0)
        return kDIErrInvalidArg;
    const di_off_t remaining = fOpenEOF > fOffset ? fOpenEOF - fOffset : 0;
    // Only a caller that can be told about a short read gets one. With 100 bytes left, a request
    // for 200 returns 100 through pActual, or fails without reading anything when pActual is null.
    if ((di_off_t) len > remaining) {
        if (pActual == nullptr)
            return kDIErrReadPastEOF;
        len = (size_t) remaining;
    }
    if (len == 0)
        return kDIErrNone;

    DiskImg* pImg = pFile->GetDiskFS()->GetDiskImg();
    uint8_t* out = static_cast<uint8_t*>(buf);
    // Offsets seen by the caller exclude the header. For a binary file, offset 252 becomes 256,
    // the first byte of the second sector.
    di_off_t pos = fOffset + pFile->fDataOffset;
    size_t left = len;
    uint8_t sctBuf[DiskFSDOS33::kSctSize];
    while (left > 0) {
        const long idx = (long) (pos / DiskFSDOS33::kSctSize);
        if (idx >= fTSCount) {
            // The length promised more than the T/S list holds (the type changed while open).
            LOGI(" DOS read past the T/S list of '%s' (idx=%ld count=%d)", pFile->GetPathName(), idx, fTSCount);
            return kDIErrDamagedFile;
        }
        const int inSect = (int) (pos % DiskFSDOS33::kSctSize);
        // Limits each pass to the rest of one sector, so only the first pass can start in the
        // middle of a sector.
        const size_t chunk = std::min<size_t>(left, DiskFSDOS33::kSctSize - inSect);
        const DiskFSDOS33::TrackSector& ts = fTSList[idx];
        // A hole has no storage and reads as zeros; reading it as an address would return track 0
        // sector 0 instead.
        if (ts.track == 0 && ts.sector == 0) {
            memset(out, 0, chunk);
        } else {
            DIError dierr = pImg->ReadTrackSector(ts.track, ts.sector, sctBuf);
            if (dierr != kDIErrNone) {
                LOGI(" DOS error reading file '%s'", pFile->GetPathName());
                return dierr;
            }
            memcpy(out, sctBuf + inSect, chunk);
        }
        out += chunk;
        pos += chunk;
        left -= chunk;
    }

    // Moved only after the whole request succeeded. A failed read leaves the position unchanged,
    // though the buffer may already be partly filled.
    fOffset += len;
    if (pActual != nullptr)
        *pActual = len;
    return kDIErrNone;
}

// Valid positions run from 0 up to and including the end of the file; a rejected seek leaves the
// current position alone.
DIError A2FDDOS::Seek(di_off_t offset, DIWhence whence)
{
    di_off_t newOffset;
    switch (whence) {
    case kSeekSet: newOffset = offset; break;
    case kSeekCur: newOffset = fOffset + offset; break;
    case kSeekEnd:
        if (offset > 0)
            return kDIErrInvalidArg;
        newOffset = fOpenEOF + offset;
        break;
    default: return kDIErrInvalidArg;
    }
    if (newOffset < 0 || newOffset > fOpenEOF)
        return kDIErrInvalidArg;
    fOffset = newOffset;
    return kDIErrNone;
}

// Returns the location of one data sector by its index in the file, header bytes included in the
// count. A hole comes back as 0,0 with success, so the caller has to recognise it.
DIError A2FDDOS::GetStorage(long sectorIdx, long* pTrack, long* pSector) const
{
    if (sectorIdx < 0 || sectorIdx >= fTSCount)
        return kDIErrInvalidIndex;
    *pTrack = fTSList[sectorIdx].track;
    *pSector = fTSList[sectorIdx].sector;
    return kDIErrNone;
}

// A 512-byte block spans two sectors, so block 3 is looked up through entry 6. Only the first
// sector of the pair is consulted, and which half of the block it fills is not reported.
DIError A2FDDOS::GetStorage(long blockIdx, long* pBlock) const
{
    if (blockIdx < 0 || blockIdx * 2 >= fTSCount)
        return kDIErrInvalidIndex;
    bool secondHalf;
    const DiskFSDOS33::TrackSector& ts = fTSList[blockIdx * 2];
    TrackSectorToBlock(ts.track, ts.sector, pBlock, &secondHalf);
    return kDIErrNone;
}

}  // namespace DiskImgLib
