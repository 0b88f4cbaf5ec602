/*
 * DiskImg.cpp: one image's members, sector and block access with sector-order translation, notes,
 * display strings, flushing and closing.
 *
 * Opening and analysis are in DiskImgAnalysis.cpp, creation in DiskImgCreate.cpp, nibble tracks in
 * Nibble.cpp.
 */
#include "DiskImgDetail.h"

#include <strings.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>

namespace DiskImgLib {

bool DiskImg::gAllowWritePhys0 = false;

/* Plain ASCII for the Mac OS Roman bytes 0x80..0xFF. */
const char DiskImg::kMacHighASCII[128 + 1] =
    "AACENOUaaaaaaceeeeiiiinooooouuuu"
    "tocL$oPBrct'.=AO%+<>YudsPpSaoOao"
    "?!-vf=d<>. AAOOo--\"\"''/oyY/o<> f"
    "|*,,%AEAEEIIIIOOaOUUUi^~-,**,\"? ";

/* ---------------------------------------------------------------------------------------------- */
/* LinearBitmap */

LinearBitmap::LinearBitmap(long numBits) : fBits(nullptr), fNumBits(numBits)
{
    // The size is rounded up to whole bytes, so 9 bits take 2 bytes. The trailing parentheses zero
    // the array, so the map starts with no bit set.
    assert(numBits > 0);
    fBits = new uint8_t[(numBits + 7) / 8]();
}

LinearBitmap::~LinearBitmap() { delete[] fBits; }

void LinearBitmap::Set(long bit)
{
    assert(bit >= 0 && bit < fNumBits);
    // The bit number splits into byte index and position within the byte: bit 10 lands in byte 1
    // under mask 0x04.
    fBits[bit >> 3] |= (uint8_t) (1 << (bit & 7));
}

bool LinearBitmap::IsSet(long bit) const
{
    assert(bit >= 0 && bit < fNumBits);
    return (fBits[bit >> 3] & (1 << (bit & 7))) != 0;
}

/* ---------------------------------------------------------------------------------------------- */
/* Construction and destruction */

DiskImg::DiskImg()
    : fOuterFormat(kOuterFormatUnknown), fFileFormat(kFileFormatUnknown), fPhysical(kPhysicalFormatUnknown),
      fpNibbleDescr(nullptr), fOrder(kSectorOrderUnknown), fFormat(kFormatUnknown),
      fFileSysOrder(kSectorOrderUnknown), fSectorPairing(false), fSectorPairOffset(-1), fpOuterGFD(nullptr),
      fpWrapperGFD(nullptr), fpDataGFD(nullptr), fpOuterWrapper(nullptr), fpImageWrapper(nullptr),
      fpParentImg(nullptr), fDOSVolumeNum(kVolumeNumNotSet), fOuterLength(-1), fWrappedLength(-1),
      fLength(-1), fReadOnly(true), fDirty(false), fHasSectors(false), fHasBlocks(false), fHasNibbles(false),
      fNumTracks(-1), fNumSectPerTrack(-1), fNumBlocks(-1), fNibbleTrackBuf(nullptr), fNibbleTrackLoaded(-1),
      fNuFXCompressType(3), fNotes(nullptr), fpBadBlockMap(nullptr), fDiskFSRefCnt(0),
      fpNibbleDescrTable(nullptr), fNumNibbleDescrEntries(0), fpScanProgressCallback(nullptr),
      fScanProgressCookie(nullptr), fScanCount(0), fScanLastMsgWhen(0)
{
    // The library must be initialised before an image object is made. Lengths and geometry start
    // at -1, and the image starts read-only, so writes are refused until that flag is changed.
    assert(Global::GetAppInitCalled());
    fScanMsg[0] = '\0';

    fNumNibbleDescrEntries = kNibbleDescrMAX;
    // The image gets its own copy of the standard nibble descriptors, so changing an entry here
    // does not affect other images. The destructor frees the table.
    fpNibbleDescrTable = new NibbleDescr[kNibbleDescrMAX];
    for (int i = 0; i < kNibbleDescrMAX; i++)
        fpNibbleDescrTable[i] = *GetStdNibbleDescr((StdNibbleDescr) i);
}

// Closing here is a last resort: the result of CloseImage is dropped, so a failed save goes
// unseen. Callers who need to know whether the data was written must call CloseImage themselves
// first.
DiskImg::~DiskImg()
{
    if (fpDataGFD != nullptr) {
        LOGI("~DiskImg closing GenericFD(s)");
        // Volumes still attached would be left pointing at a closed image; detach them is the
        // caller's job, so only close when that was done.
        if (fDiskFSRefCnt == 0)
            (void) CloseImage();
    }
    delete[] fpNibbleDescrTable;
    delete[] fNibbleTrackBuf;
    delete[] fNotes;
    delete fpBadBlockMap;

    // Whatever a failed open or close left behind, inner to outer.
    delete fpDataGFD;
    delete fpWrapperGFD;
    delete fpOuterGFD;
    delete fpImageWrapper;
    delete fpOuterWrapper;
}

// Damage at either layer counts, and an image without wrappers is reported as undamaged.
bool DiskImg::GetIsDamaged() const
{
    return (fpImageWrapper != nullptr && fpImageWrapper->IsDamaged()) ||
           (fpOuterWrapper != nullptr && fpOuterWrapper->IsDamaged());
}

const char* DiskImg::GetContainerCompression() const
{
    return fpImageWrapper != nullptr ? fpImageWrapper->GetCompressionName() : nullptr;
}

void DiskImg::GetContainerFields(std::vector<std::pair<std::string, std::string>>* pFields) const
{
    pFields->clear();
    if (fpImageWrapper != nullptr)
        fpImageWrapper->GetFields(pFields);
}

// Opens the file with a temporary image just to read its container fields; the destructor closes
// it on return. On false the list is empty. A true result can also come with an empty list, when
// there is no image wrapper.
bool DiskImg::ReadContainerFields(const char* pathName, std::vector<std::pair<std::string, std::string>>* pFields)
{
    pFields->clear();
    DiskImg img;
    if (img.OpenImage(pathName, '/', true) != kDIErrNone)
        return false;
    img.GetContainerFields(pFields);
    return true;
}

// The name must match exactly, including case, and the first match wins. A missing field gives the
// same empty string as a field with an empty value.
std::string DiskImg::FindContainerField(const std::vector<std::pair<std::string, std::string>>& fields,
                                        const char* name)
{
    for (const auto& f : fields) {
        if (f.first == name)
            return f.second;
    }
    return std::string();
}

/* ---------------------------------------------------------------------------------------------- */
/* Sector-order translation */

namespace {

// Each pair of tables is mutually inverse: the first turns a logical sector number into its
// physical position, the second turns it back. For instance, DOS sector 1 sits at raw sector 13,
// and raw sector 13 maps back to 1. Changing one table without its partner would misplace data
// whenever two orders are mixed.
const int kDOS2Raw[16] = { 0, 13, 11, 9, 7, 5, 3, 1, 14, 12, 10, 8, 6, 4, 2, 15 };
const int kRaw2DOS[16] = { 0, 7, 14, 6, 13, 5, 12, 4, 11, 3, 10, 2, 9, 1, 8, 15 };
const int kProDOS2Raw[16] = { 0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15 };
const int kRaw2ProDOS[16] = { 0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15 };
const int kCPM2Raw[16] = { 0, 3, 6, 9, 12, 15, 2, 5, 8, 11, 14, 1, 4, 7, 10, 13 };
const int kRaw2CPM[16] = { 0, 11, 6, 1, 12, 7, 2, 13, 8, 3, 14, 9, 4, 15, 10, 5 };

// The sector must be 0 to 15, as it indexes a 16-entry table. CalcSectorAndOffset reduces larger
// numbers before calling.
int ToPhysical(DiskImg::SectorOrder order, int sector)
{
    switch (order) {
    case DiskImg::kSectorOrderDOS: return kDOS2Raw[sector];
    case DiskImg::kSectorOrderProDOS: return kProDOS2Raw[sector];
    case DiskImg::kSectorOrderCPM: return kCPM2Raw[sector];
    case DiskImg::kSectorOrderPhysical: return sector;
    default: assert(!"bad sector order"); return sector;
    }
}

int FromPhysical(DiskImg::SectorOrder order, int sector)
{
    switch (order) {
    case DiskImg::kSectorOrderDOS: return kRaw2DOS[sector];
    case DiskImg::kSectorOrderProDOS: return kRaw2ProDOS[sector];
    case DiskImg::kSectorOrderCPM: return kRaw2CPM[sector];
    case DiskImg::kSectorOrderPhysical: return sector;
    default: assert(!"bad sector order"); return sector;
    }
}

// Depends on the enum values from ProDOS to Physical being contiguous, with unknown outside that
// range.
bool IsRealOrder(DiskImg::SectorOrder order)
{
    return order >= DiskImg::kSectorOrderProDOS && order <= DiskImg::kSectorOrderPhysical;
}

}  // namespace

// Turns a file-system track and sector into a byte offset and the sector number as the image
// counts it. The sector goes from file-system order to physical, then from physical to image
// order. With 16 sectors per track, track 1, ProDOS sector 1 is raw sector 2, which a DOS-ordered
// image holds as sector 14: offset 4096 + 14 * 256 = 7680.
DIError DiskImg::CalcSectorAndOffset(long track, int sector, SectorOrder imageOrder, SectorOrder fsOrder,
                                     di_off_t* pOffset, int* pNewSector) const
{
    // Tests run before the outputs are set, so on an error *pOffset and *pNewSector hold nothing
    // usable.
    if (!fHasSectors)
        return kDIErrUnsupportedAccess;
    if (track < 0 || track >= fNumTracks) {
        LOGI(" DI read invalid track %ld", track);
        return kDIErrInvalidTrack;
    }
    if (sector < 0 || sector >= fNumSectPerTrack) {
        LOGI(" DI read invalid sector %d", sector);
        return kDIErrInvalidSector;
    }

    // No table lookup is made for this geometry: the sector tables have 16 entries and would not
    // describe a 13-sector track.
    if (fNumSectPerTrack == 13) {
        // 13-sector data is always stored in physical order.
        if (imageOrder != fsOrder)
            LOGI("NOTE: CalcSectorAndOffset for nspt=13 with img=%d fs=%d", imageOrder, fsOrder);
        *pOffset = (di_off_t) track * kTrackLen13 + sector * kSectorSize;
        *pNewSector = sector;
        return kDIErrNone;
    }
    if (fNumSectPerTrack != 16 && fNumSectPerTrack != 32) {
        assert(!"unexpected sectors per track");
        return kDIErrInternal;
    }
    if (!IsRealOrder(imageOrder) || !IsRealOrder(fsOrder)) {
        assert(!"bad sector order");
        return kDIErrInternal;
    }

    di_off_t base;
    if (!fSectorPairing) {
        base = (di_off_t) track * fNumSectPerTrack * kSectorSize;
    } else {
        // Two volumes share the disk by taking alternate sectors, with fSectorPairOffset choosing
        // which. One track as the volume sees it covers two stored tracks. With 32 sectors per
        // track and offset 1, track 1, sector 17 gives base 32 * 256 * 3 = 24576 and sector 2 * 1
        // + 1 = 3.
        base = (di_off_t) fNumSectPerTrack * kSectorSize * (2 * track + (sector > 15 ? 1 : 0));
        sector = 2 * (sector % 16) + fSectorPairOffset;
    }
    // Must follow the pairing step, which can itself produce numbers up to 31: paired sector 9
    // with offset 0 becomes 18, so it moves to the second half as sector 2.
    if (sector > 15) {
        // A 32-sector track is two 16-sector halves, each skewed alike.
        base += kTrackLen16;
        sector -= 16;
    }
    int physical = ToPhysical(fsOrder, sector);
    int newSector = FromPhysical(imageOrder, physical);
    // With equal orders the two lookups cancel out. DoReadBlock and IsLinearLayout depend on this
    // when they skip translation.
    assert(imageOrder != fsOrder || newSector == sector);

    *pOffset = base + newSector * kSectorSize;
    *pNewSector = newSector;
    return kDIErrNone;
}

DIError DiskImg::ReadTrackSector(long track, int sector, void* buf)
{
    return ReadTrackSectorSwapped(track, sector, buf, fOrder, fFileSysOrder);
}

// Takes the orders as arguments instead of using the members, so a caller can try an ordering
// without changing the image's state.
DIError DiskImg::ReadTrackSectorSwapped(long track, int sector, void* buf, SectorOrder imageOrder,
                                        SectorOrder fsOrder)
{
    if (buf == nullptr)
        return kDIErrInvalidArg;
    di_off_t offset;
    int newSector;
    DIError dierr = CalcSectorAndOffset(track, sector, imageOrder, fsOrder, &offset, &newSector);
    if (dierr != kDIErrNone)
        return dierr;

    // Sector images are addressed by byte offset. Nibble images have no fixed place for a sector,
    // so the offset is ignored and the translated sector number is looked up on the track instead.
    if (IsSectorFormat(fPhysical))
        return CopyBytesOut(buf, offset, kSectorSize);
    if (imageOrder != kSectorOrderPhysical)
        LOGI("  NOTE: nibble imageOrder is %d (expected %d)", imageOrder, kSectorOrderPhysical);
    return ReadNibbleSector(track, newSector, buf, fpNibbleDescr);
}

// Follows the same path as the read, using the image's own orders. The read-only test comes before
// the address is worked out, so a bad track on a read-only image reports access denied.
DIError DiskImg::WriteTrackSector(long track, int sector, const void* buf)
{
    if (buf == nullptr)
        return kDIErrInvalidArg;
    if (fReadOnly)
        return kDIErrAccessDenied;
    di_off_t offset;
    int newSector;
    DIError dierr = CalcSectorAndOffset(track, sector, fOrder, fFileSysOrder, &offset, &newSector);
    if (dierr != kDIErrNone)
        return dierr;

    if (IsSectorFormat(fPhysical))
        return CopyBytesIn(buf, offset, kSectorSize);
    if (fOrder != kSectorOrderPhysical)
        LOGI("  NOTE: nibble fOrder is %d (expected %d)", fOrder, kSectorOrderPhysical);
    return WriteNibbleSector(track, newSector, buf, fpNibbleDescr);
}

DIError DiskImg::ReadBlock(long block, void* buf)
{
    return ReadBlockSwapped(block, buf, fOrder, fFileSysOrder);
}

// Checks the request and the bad block map, then leaves the transfer to DoReadBlock. Blocks
// numbered beyond the map's size are treated as good.
DIError DiskImg::ReadBlockSwapped(long block, void* buf, SectorOrder imageOrder, SectorOrder fsOrder)
{
    if (!fHasBlocks)
        return kDIErrUnsupportedAccess;
    if (block < 0 || block >= fNumBlocks)
        return kDIErrInvalidBlock;
    if (buf == nullptr)
        return kDIErrInvalidArg;
    if (fpBadBlockMap != nullptr && block < fpBadBlockMap->GetNumBits() && fpBadBlockMap->IsSet(block))
        return kDIErrReadFailed;
    return DoReadBlock(block, buf, imageOrder, fsOrder);
}

// Does the transfer without range, null or bad block checks, so callers must have made those that
// matter to them.
DIError DiskImg::DoReadBlock(long block, void* buf, SectorOrder imageOrder, SectorOrder fsOrder)
{
    // An image without sectors has nothing to reorder, so the block number gives the offset
    // directly whatever the orders say.
    if (!fHasSectors) {
        if (imageOrder != fsOrder)
            LOGI(" DI NOTE: ReadBlockSwapped on non-sector (%d/%d)", imageOrder, fsOrder);
        return CopyBytesOut(buf, (di_off_t) block * kBlockSize, kBlockSize);
    }
    // Equal orders on unpaired sector data leave a block's two halves next to each other, so one
    // transfer does. Block 9 with 16 sectors per track is at 9 * 512 = 4608, the same place as
    // track 1, sector 2.
    if (IsSectorFormat(fPhysical) && imageOrder == fsOrder && !fSectorPairing)
        return CopyBytesOut(buf, (di_off_t) block * kBlockSize, kBlockSize);

    // Otherwise the block is fetched as two sectors, which may lie far apart. With 16 sectors per
    // track half is 8, so block 9 becomes track 1, sectors 2 and 3. If the second read fails, the
    // first 256 bytes of buf have already been replaced.
    int half = fNumSectPerTrack / 2;
    long track = block / half;
    int sector = 2 * (int) (block % half);
    DIError dierr = ReadTrackSectorSwapped(track, sector, buf, imageOrder, fsOrder);
    if (dierr != kDIErrNone)
        return dierr;
    return ReadTrackSectorSwapped(track, sector + 1, (uint8_t*) buf + kSectorSize, imageOrder, fsOrder);
}

// Mirrors DoReadBlock, with the checks made here.
DIError DiskImg::WriteBlock(long block, const void* buf)
{
    if (!fHasBlocks)
        return kDIErrUnsupportedAccess;
    if (block < 0 || block >= fNumBlocks)
        return kDIErrInvalidBlock;
    if (buf == nullptr)
        return kDIErrInvalidArg;
    if (fReadOnly)
        return kDIErrAccessDenied;

    if (!fHasSectors) {
        if (fOrder != fFileSysOrder)
            LOGI(" DI NOTE: WriteBlock on non-sector (%d/%d)", fOrder, fFileSysOrder);
        return CopyBytesIn(buf, (di_off_t) block * kBlockSize, kBlockSize);
    }
    if (IsSectorFormat(fPhysical) && fOrder == fFileSysOrder && !fSectorPairing)
        return CopyBytesIn(buf, (di_off_t) block * kBlockSize, kBlockSize);

    // The two halves are written separately, so a failure on the second leaves the block half
    // updated.
    int half = fNumSectPerTrack / 2;
    long track = block / half;
    int sector = 2 * (int) (block % half);
    DIError dierr = WriteTrackSector(track, sector, buf);
    if (dierr != kDIErrNone)
        return dierr;
    return WriteTrackSector(track, sector + 1, (const uint8_t*) buf + kSectorSize);
}

/* Whether a range of blocks lies in the data exactly as the file system numbers it. */
static bool IsLinearLayout(bool hasSectors, DiskImg::PhysicalFormat physical, DiskImg::SectorOrder order,
                           DiskImg::SectorOrder fsOrder, bool pairing)
{
    if (!hasSectors)
        return true;
    return DiskImg::IsSectorFormat(physical) && order == fsOrder && !pairing;
}

// Reads a run of blocks in one transfer when the layout allows, otherwise block by block. The
// range must be valid beforehand, since it is checked by assert. On an error in the block loop,
// the blocks before the failing one are already in buf.
DIError DiskImg::ReadBlocks(long startBlock, int numBlocks, void* buf)
{
    assert(fHasBlocks && startBlock >= 0 && numBlocks > 0 && buf != nullptr);
    assert(startBlock + numBlocks <= fNumBlocks);
    // One bad block fails the whole run before data moves. The linear path below goes straight to
    // CopyBytesOut, which does not look at the map.
    if (CheckForBadBlocks(startBlock, numBlocks))
        return kDIErrReadFailed;

    if (IsLinearLayout(fHasSectors, fPhysical, fOrder, fFileSysOrder, fSectorPairing)) {
        if (startBlock == 0)
            LOGI(" ReadBlocks: doing big linear reads");
        return CopyBytesOut(buf, (di_off_t) startBlock * kBlockSize, numBlocks * kBlockSize);
    }
    if (startBlock == 0)
        LOGI(" ReadBlocks: nonlinear, not trying");
    for (int i = 0; i < numBlocks; i++) {
        DIError dierr = ReadBlock(startBlock + i, (uint8_t*) buf + (size_t) i * kBlockSize);
        if (dierr != kDIErrNone)
            return dierr;
    }
    return kDIErrNone;
}

// Reads scattered blocks, block blocks[k] going to the k-th 512-byte slot of buf, with a separate
// result for each. One failing block does not stop the others.
void DiskImg::ReadBlockSet(const long* blocks, long count, uint8_t* buf, DIError* pResults)
{
    // A host read costs about as much as moving 8 KB more, so gaps up to 16 blocks are read
    // through; one transfer spans at most 64 KB.
    constexpr long kMaxGap = 16;
    constexpr long kMaxSpan = 128;
    // Joined reads need a linear layout, and no bad block map because they bypass it. Data already
    // in memory gains nothing from joining, as there is no host read to save.
    const bool linear = fHasBlocks && fpBadBlockMap == nullptr && fpDataGFD != nullptr &&
                        !fpDataGFD->GetInMemory() &&
                        IsLinearLayout(fHasSectors, fPhysical, fOrder, fFileSysOrder, fSectorPairing);
    std::unique_ptr<uint8_t[]> span;
    long i = 0;
    while (i < count) {
        long j = i;
        // A start beyond the end needs no test here: later entries must be at least as large and
        // also below fNumBlocks, so nothing joins it and ReadBlock reports it as invalid.
        if (linear && blocks[i] >= 0) {
            // Out-of-order entries are not joined, only read one by one.
            while (j + 1 < count && blocks[j + 1] >= blocks[j] && blocks[j + 1] < fNumBlocks &&
                   blocks[j + 1] - blocks[j] <= kMaxGap + 1 && blocks[j + 1] - blocks[i] < kMaxSpan)
                j++;
        }
        // Given blocks 10, 12 and 40, the first two join, because 12 - 10 is within the gap, and
        // 40 does not. That reads 3 blocks from 10 and copies out the first and third. Duplicates
        // also join and are copied to both slots.
        if (j > i) {
            const long first = blocks[i];
            const long numBlocks = blocks[j] - first + 1;
            // Allocated at the first joined read, at the largest span size, and reused for the
            // following ones. The allocation does not throw, so lack of memory merely leads to
            // single-block reads.
            if (span == nullptr)
                span.reset(new (std::nothrow) uint8_t[kMaxSpan * kBlockSize]);
            if (span != nullptr &&
                CopyBytesOut(span.get(), (di_off_t) first * kBlockSize, (int) (numBlocks * kBlockSize)) == kDIErrNone) {
                for (long k = i; k <= j; k++) {
                    memcpy(buf + (size_t) k * kBlockSize, span.get() + (size_t) (blocks[k] - first) * kBlockSize,
                           kBlockSize);
                    pResults[k] = kDIErrNone;
                }
                i = j + 1;
                continue;
            }
            // No buffer, or the span failed as a whole (a short file, say): each block gets its own
            // answer below.
        }
        // Also the normal path for an entry that joined nothing, where i equals j.
        for (long k = i; k <= j; k++)
            pResults[k] = ReadBlock(blocks[k], buf + (size_t) k * kBlockSize);
        i = j + 1;
    }
}

// The write counterpart of ReadBlocks. In the block loop an error stops at once, with earlier
// blocks already written.
DIError DiskImg::WriteBlocks(long startBlock, int numBlocks, const void* buf)
{
    assert(fHasBlocks && startBlock >= 0 && numBlocks > 0 && buf != nullptr);
    assert(startBlock + numBlocks <= fNumBlocks);
    if (fReadOnly)
        return kDIErrAccessDenied;

    if (IsLinearLayout(fHasSectors, fPhysical, fOrder, fFileSysOrder, fSectorPairing)) {
        if (startBlock == 0)
            LOGI(" WriteBlocks: doing big linear writes");
        return CopyBytesIn(buf, (di_off_t) startBlock * kBlockSize, numBlocks * kBlockSize);
    }
    if (startBlock == 0)
        LOGI(" WriteBlocks: nonlinear, not trying");
    for (int i = 0; i < numBlocks; i++) {
        DIError dierr = WriteBlock(startBlock + i, (const uint8_t*) buf + (size_t) i * kBlockSize);
        if (dierr != kDIErrNone)
            return dierr;
    }
    return kDIErrNone;
}

// Seeks, then reads, so the position of the shared data descriptor changes with each call. Callers
// must not count on it staying where they left it.
DIError DiskImg::CopyBytesOut(void* buf, di_off_t offset, int size) const
{
    DIError dierr = fpDataGFD->Seek(offset, kSeekSet);
    if (dierr != kDIErrNone) {
        LOGI(" DI seek off=%ld failed (err=%d)", (long) offset, dierr);
        return dierr;
    }
    dierr = fpDataGFD->Read(buf, size);
    if (dierr != kDIErrNone) {
        LOGI(" DI read off=%ld size=%d failed (err=%d)", (long) offset, size, dierr);
        return dierr;
    }
    return kDIErrNone;
}

DIError DiskImg::CopyBytesIn(const void* buf, di_off_t offset, int size)
{
    // Tested again here even though the sector and block writers did so, because this is where
    // sector data reaches the descriptor.
    if (fReadOnly)
        return kDIErrAccessDenied;
    DIError dierr = fpDataGFD->Seek(offset, kSeekSet);
    if (dierr != kDIErrNone) {
        LOGI(" DI seek off=%ld failed (err=%d)", (long) offset, dierr);
        return dierr;
    }
    dierr = fpDataGFD->Write(buf, size);
    if (dierr != kDIErrNone) {
        LOGI(" DI write off=%ld size=%d failed (err=%d)", (long) offset, size, dierr);
        return dierr;
    }
    // A sub-volume's bytes belong to its parent's data, possibly through several levels. Marking
    // the whole chain dirty is what makes FlushImage on the outermost image write the change out;
    // without it, that image would return early as clean.
    for (DiskImg* pImg = this; pImg != nullptr; pImg = pImg->fpParentImg)
        pImg->fDirty = true;
    return kDIErrNone;
}

// True as soon as one block in the range is marked. Without a map, or beyond its size, blocks
// count as good.
bool DiskImg::CheckForBadBlocks(long startBlock, int numBlocks)
{
    if (fpBadBlockMap == nullptr)
        return false;
    for (long i = startBlock; i < startBlock + numBlocks; i++) {
        if (i < fpBadBlockMap->GetNumBits() && fpBadBlockMap->IsSet(i))
            return true;
    }
    return false;
}

/* ---------------------------------------------------------------------------------------------- */
/* File-system order and presentation */

namespace {

constexpr const char kNotRenamed[] = "Volumes of this file system cannot be renamed here.";

/*
 * Every file-system format: its display name, the order it addresses data in, whether it is shown
 * as blocks, and what the application layers need to know of it.
 */
/*
 * DOS 3.3 A, I and B files record their length in 16 bits; a longer file is stored as an S file
 * ($00), which keeps every byte (padded to its last sector) instead of losing what lies past 64 KB.
 */
uint32_t DOSStoredType(uint32_t proDOSType, uint64_t length)
{
    // The 64-bit length is capped so that the conversion to the signed offset type cannot turn a
    // huge value negative. The type is kept if its converted form is the same at this length as at
    // length 0; otherwise the length has forced a different type and $00 is returned.
    const di_off_t capped = (di_off_t) std::min<uint64_t>(length, INT64_MAX);
    return A2FileDOS::ConvertFileType(proDOSType, capped) == A2FileDOS::ConvertFileType(proDOSType, 0) ? proDOSType
                                                                                                     : 0x00;
}

/* A file system the application only reads: nothing created, mapped, named or renamed. */
constexpr FSFacts ReadOnlyFS(DiskImg::FSFormat format, const char* name, DiskImg::SectorOrder order, bool asBlocks,
                             bool folders = false)
{
    return { format, name, order, asBlocks, nullptr, folders, false, TypeFamily::kNone, 0x00, nullptr, nullptr,
             nullptr, VolumeNameKind::kNone, kNotRenamed, {}, false, 0, 0, nullptr, 0 };
}

// The single source for the lookups below, searched from the top, with each format listed once. A
// new format needs a row here, or CalcFSSectorOrder and ToString will assert on it.
const FSFacts kFSFacts[] = {
    ReadOnlyFS(DiskImg::kFormatUnknown, "Unknown", DiskImg::kSectorOrderUnknown, false),
    { DiskImg::kFormatProDOS, "ProDOS", DiskImg::kSectorOrderProDOS, true, "prodos", true, true,
      TypeFamily::kAppleII, 0x00, nullptr, DiskFSProDOS::IsValidFileName, DiskFSProDOS::IsValidVolumeName, VolumeNameKind::kName,
      "A ProDOS volume name has 1 to 15 letters, digits and periods, and starts with a letter.",
      { 280, 1600, 2880, 65536 }, true, 7, 65536, "Set block count to maximum permitted by FileSystem", 16777215 },
    // A plain host file becomes a B file, whose header records its exact length.
    { DiskImg::kFormatDOS33, "DOS 3.3", DiskImg::kSectorOrderDOS, false, "dos33", false, false,
      TypeFamily::kAppleII, 0x06, DOSStoredType, DiskFSDOS33::IsValidFileName, DiskFSDOS33::IsValidVolumeName, VolumeNameKind::kNumber,
      "A DOS volume number is a number from 1 to 254.", { 280 }, false, 0, 0, nullptr, 0 },
    { DiskImg::kFormatDOS32, "DOS 3.2", DiskImg::kSectorOrderDOS, false, nullptr, false, false,
      TypeFamily::kNone, 0x00, nullptr, nullptr, nullptr, VolumeNameKind::kNumber,
      "A DOS volume number is a number from 1 to 254.", {}, false, 0, 0, nullptr, 0 },
    { DiskImg::kFormatPascal, "Pascal", DiskImg::kSectorOrderProDOS, true, "pascal", false, false,
      TypeFamily::kAppleII, 0x00, nullptr, DiskFSPascal::IsValidFileName, DiskFSPascal::IsValidVolumeName, VolumeNameKind::kName,
      "A Pascal volume name has 1 to 7 characters, without spaces or $ = ? , [ # :.",
      { 280, 1600 }, false, 0, 0, nullptr, 0 },
    { DiskImg::kFormatMacHFS, "HFS", DiskImg::kSectorOrderProDOS, true, "hfs", true, true,
      TypeFamily::kMacCodes, 0x00, nullptr, DiskFSHFS::IsValidFileName, DiskFSHFS::IsValidVolumeName, VolumeNameKind::kName,
      "An HFS volume name has 1 to 27 characters, without colons.",
      { 1600, 2880, 65536 }, true, 1600, 4194303, "Block count is set to the maximum permitted by HFS Format", 0 },
    ReadOnlyFS(DiskImg::kFormatMacMFS, "MFS", DiskImg::kSectorOrderProDOS, true),
    ReadOnlyFS(DiskImg::kFormatLisa, "Lisa", DiskImg::kSectorOrderProDOS, true),
    ReadOnlyFS(DiskImg::kFormatCPM, "CP/M", DiskImg::kSectorOrderCPM, true),
    ReadOnlyFS(DiskImg::kFormatMSDOS, "MS-DOS FAT", DiskImg::kSectorOrderProDOS, true, true),
    ReadOnlyFS(DiskImg::kFormatISO9660, "ISO-9660", DiskImg::kSectorOrderProDOS, true),
    ReadOnlyFS(DiskImg::kFormatRDOS33, "RDOS 3.3 (16-sector)", DiskImg::kSectorOrderProDOS, false),
    ReadOnlyFS(DiskImg::kFormatRDOS32, "RDOS 3.2 (13-sector)", DiskImg::kSectorOrderPhysical, false),
    ReadOnlyFS(DiskImg::kFormatRDOS3, "RDOS 3 (cracked 13-sector)", DiskImg::kSectorOrderPhysical, false),
    ReadOnlyFS(DiskImg::kFormatGenericPhysicalOrd, "Generic raw sectors", DiskImg::kSectorOrderPhysical, false),
    ReadOnlyFS(DiskImg::kFormatGenericProDOSOrd, "Generic ProDOS blocks", DiskImg::kSectorOrderProDOS, true),
    ReadOnlyFS(DiskImg::kFormatGenericDOSOrd, "Generic DOS sectors", DiskImg::kSectorOrderDOS, false),
    ReadOnlyFS(DiskImg::kFormatGenericCPMOrd, "Generic CP/M blocks", DiskImg::kSectorOrderCPM, true),
    ReadOnlyFS(DiskImg::kFormatUNIDOS, "UNIDOS (400K DOS x2)", DiskImg::kSectorOrderDOS, false),
    ReadOnlyFS(DiskImg::kFormatOzDOS, "OzDOS (400K DOS x2)", DiskImg::kSectorOrderDOS, false),
    ReadOnlyFS(DiskImg::kFormatCFFA4, "CFFA (4 or 6 partitions)", DiskImg::kSectorOrderProDOS, true),
    ReadOnlyFS(DiskImg::kFormatCFFA8, "CFFA (8 partitions)", DiskImg::kSectorOrderProDOS, true),
    ReadOnlyFS(DiskImg::kFormatMacPart, "Macintosh partitioned disk", DiskImg::kSectorOrderProDOS, true),
    ReadOnlyFS(DiskImg::kFormatMicroDrive, "MicroDrive partitioned disk", DiskImg::kSectorOrderProDOS, true),
    ReadOnlyFS(DiskImg::kFormatFocusDrive, "FocusDrive partitioned disk", DiskImg::kSectorOrderProDOS, true),
    // Gutenberg has no display string; callers must not ask for one.
    ReadOnlyFS(DiskImg::kFormatGutenberg, nullptr, DiskImg::kSectorOrderDOS, false),
    // File archives: the records are the entries; an archive is named by its file.
    { DiskImg::kFormatNuFX, "NuFX file archive", DiskImg::kSectorOrderProDOS, false, "nufx", true, true,
      TypeFamily::kAppleII, 0x00, nullptr, DiskFSNuFX::IsValidFileName, nullptr, VolumeNameKind::kNone,
      "A file archive is named by its file; rename the file instead.", {}, false, 0, 0, nullptr, 0 },
    { DiskImg::kFormatBinaryII, "Binary II archive", DiskImg::kSectorOrderProDOS, false, nullptr, true, false,
      TypeFamily::kAppleII, 0x00, nullptr, nullptr, nullptr, VolumeNameKind::kNone, kNotRenamed, {}, false, 0, 0, nullptr, 0 },
};

}  // namespace

// Exposes the static table itself, so the caller must not free it, and pCount must not be null.
const FSFacts* FSTable(size_t* pCount)
{
    *pCount = std::size(kFSFacts);
    return kFSFacts;
}

const FSFacts* FindFSFacts(DiskImg::FSFormat format)
{
    for (const FSFacts& fi : kFSFacts) {
        if (fi.format == format)
            return &fi;
    }
    return nullptr;
}

// Ignores case. Formats without a creation name are skipped, and a null name matches nothing, so
// the null result covers "unknown" and "cannot be created" alike.
const FSFacts* FindFSFactsByCreateName(const char* name)
{
    for (const FSFacts& fi : kFSFacts) {
        if (fi.createName != nullptr && name != nullptr && strcasecmp(fi.createName, name) == 0)
            return &fi;
    }
    return nullptr;
}

// A format missing from the table is reported as having no folders, the same answer as a flat file
// system.
bool FSKeepsFolders(DiskImg::FSFormat format)
{
    const FSFacts* pFS = FindFSFacts(format);
    return pFS != nullptr && pFS->folders;
}

bool FSKeepsForks(DiskImg::FSFormat format)
{
    const FSFacts* pFS = FindFSFacts(format);
    return pFS != nullptr && pFS->forks;
}

// Passes the type through a format's own rule if it has one; other formats, including ones missing
// from the table, get it back unchanged.
uint32_t FSStoredFileType(DiskImg::FSFormat format, uint32_t proDOSType, uint64_t length)
{
    const FSFacts* pFS = FindFSFacts(format);
    return pFS != nullptr && pFS->storedType != nullptr ? pFS->storedType(proDOSType, length) : proDOSType;
}

// False when the format has no name check of its own, so read-only file systems accept no name at
// all.
bool FSTakesFileName(DiskImg::FSFormat format, const char* macRomanName)
{
    const FSFacts* pFS = FindFSFacts(format);
    return pFS != nullptr && pFS->validFileName != nullptr && pFS->validFileName(macRomanName);
}

// Gives the order in which the recognised file system numbers its sectors, to be used as
// fFileSysOrder against fOrder. With an unknown format it returns the image's own order, so the
// two match and no translation takes place.
DiskImg::SectorOrder DiskImg::CalcFSSectorOrder() const
{
    if (fFormat == kFormatUnknown) {
        LOGI(" DI WARNING: FindSectorOrder but format not known");
        return fOrder;
    }
    assert(IsRealOrder(fOrder));
    const FSFacts* pInfo = FindFSFacts(fFormat);
    assert(pInfo != nullptr);
    return pInfo != nullptr ? pInfo->order : fOrder;
}

// For an unknown format the image's order decides: ProDOS order suggests blocks. Known formats
// follow their table entry, and an image that cannot be read by blocks is never shown that way.
bool DiskImg::ShowAsBlocks() const
{
    if (!fHasBlocks)
        return false;
    if (fFormat == kFormatUnknown)
        return fOrder == kSectorOrderProDOS;
    const FSFacts* pInfo = FindFSFacts(fFormat);
    return pInfo != nullptr && pInfo->asBlocks;
}

// Lists the orders to try, with the preferred one in front. Its usual slot becomes unknown so it
// is not tried twice, and callers must skip unknown entries. Preferring DOS gives DOS, ProDOS,
// unknown, unknown, physical.
void DiskImg::GetSectorOrderArray(SectorOrder* orderArray, SectorOrder first)
{
    orderArray[0] = kSectorOrderUnknown;
    orderArray[1] = kSectorOrderProDOS;
    orderArray[2] = kSectorOrderDOS;
    orderArray[3] = kSectorOrderCPM;
    orderArray[4] = kSectorOrderPhysical;
    // The swap has to come before slot 3 is cleared: a preferred CP/M order has by then been
    // copied to the front and survives.
    if (first != kSectorOrderUnknown) {
        for (int i = 1; i < kSectorOrderMax; i++) {
            if (orderArray[i] == first) {
                orderArray[i] = kSectorOrderUnknown;
                break;
            }
        }
        orderArray[0] = first;
    }
    // CP/M order is only tried when it is the preferred one.
    orderArray[3] = kSectorOrderUnknown;
}

// Selects which of two interleaved volumes this image object sees: idx 0 takes the even sectors, 1
// the odd ones. Turning pairing off resets the offset to -1, so idx is then ignored.
void DiskImg::SetPairedSectors(bool enable, int idx)
{
    fSectorPairing = enable;
    if (enable) {
        assert(idx == 0 || idx == 1);
        fSectorPairOffset = idx;
    } else {
        fSectorPairOffset = -1;
    }
}

/* ---------------------------------------------------------------------------------------------- */
/* Notes */

void DiskImg::AddNote(NoteType type, const char* format, ...)
{
    char buf[512];
    const char* prefix = type == kNoteWarning ? "- WARNING: " : "- ";
    size_t prefixLen = strlen(prefix);
    memcpy(buf, prefix, prefixLen);

    va_list args;
    va_start(args, format);
    // At most 510 characters in all, leaving room for a newline.
    vsnprintf(buf + prefixLen, 511 - prefixLen, format, args);
    va_end(args);
    buf[510] = '\0';

    size_t len = strlen(buf);
    // A note that already ends in a newline gets no second one. At the full 510 characters, the
    // newline takes index 510 and the terminator index 511, the last byte of buf.
    if (len > 0 && buf[len - 1] != '\n') {
        buf[len++] = '\n';
        buf[len] = '\0';
    }
    LOGI("+++ adding note '%s'", buf);

    // The text is rebuilt in a new buffer and the old one freed, so a pointer obtained from
    // GetNotes is invalid after the next AddNote.
    size_t oldLen = fNotes != nullptr ? strlen(fNotes) : 0;
    char* newNotes = new char[oldLen + len + 1];
    if (oldLen > 0)
        memcpy(newNotes, fNotes, oldLen);
    memcpy(newNotes + oldLen, buf, len + 1);
    delete[] fNotes;
    fNotes = newNotes;
}

// Returns the collected text, or an empty string when there is none, so the result can be printed
// without a null test. The image keeps ownership of it.
const char* DiskImg::GetNotes() const
{
    // A container that decodes tracks as they are read adds what it finds over the whole disk now.
    if (fpImageWrapper != nullptr) {
        std::vector<std::pair<bool, std::string>> late;
        // Adding these notes changes fNotes, hence the const_cast in a method that is otherwise a
        // plain getter.
        fpImageWrapper->GetWholeDiskNotes(&late);
        for (const auto& note : late)
            const_cast<DiskImg*>(this)->AddNote(note.first ? kNoteWarning : kNoteInfo, "%s", note.second.c_str());
    }
    return fNotes != nullptr ? fNotes : "";
}

/* ---------------------------------------------------------------------------------------------- */
/* Display strings */

namespace {

// One row of a display table; the enum type is a parameter so that the ToString overloads can
// share one lookup.
template <typename E>
struct NameEntry {
    E value;
    const char* name;
};

// The table size is deduced from the array, so adding a row needs no count. A value without a row
// asserts and yields an empty string, not null.
template <typename E, size_t N>
const char* LookUpName(const NameEntry<E> (&table)[N], E value)
{
    for (const NameEntry<E>& entry : table) {
        if (entry.value == value)
            return entry.name;
    }
    assert(!"value without a display string");
    return "";
}

}  // namespace

const char* DiskImg::ToString(OuterFormat format)
{
    static const NameEntry<OuterFormat> kNames[] = {
        { kOuterFormatUnknown, "Unknown format" }, { kOuterFormatNone, "(none)" },
        { kOuterFormatCompress, "UNIX compress" }, { kOuterFormatGzip, "gzip" },
        { kOuterFormatBzip2, "bzip2" },            { kOuterFormatZip, "Zip archive" },
    };
    return LookUpName(kNames, format);
}

const char* DiskImg::ToString(FileFormat format)
{
    static const NameEntry<FileFormat> kNames[] = {
        { kFileFormatUnknown, "Unknown format" },
        { kFileFormatUnadorned, "Unadorned raw data" },
        { kFileFormat2MG, "2MG" },
        { kFileFormatDiskCopy42, "DiskCopy 4.2" },
        { kFileFormatDiskCopy60, "DiskCopy 6.0" },
        { kFileFormatDavex, "Davex volume image" },
        { kFileFormatSim2eHDV, "Sim //e HDV" },
        { kFileFormatTrackStar, "TrackStar image" },
        { kFileFormatFDI, "FDI image" },
        { kFileFormatWoz, "WOZ disk image" },
        { kFileFormatNuFX, "NuFX (ShrinkIt)" },
        { kFileFormatDDD, "DDD" },
        { kFileFormatDDDDeluxe, "DDDDeluxe" },
    };
    return LookUpName(kNames, format);
}

const char* DiskImg::ToString(PhysicalFormat format)
{
    static const NameEntry<PhysicalFormat> kNames[] = {
        { kPhysicalFormatUnknown, "Unknown format" },
        { kPhysicalFormatSectors, "Sectors" },
        { kPhysicalFormatNib525_6656, "Raw nibbles (6656-byte)" },
        { kPhysicalFormatNib525_6384, "Raw nibbles (6384-byte)" },
        { kPhysicalFormatNib525_Var, "Raw nibbles (variable len)" },
    };
    return LookUpName(kNames, format);
}

const char* DiskImg::ToString(SectorOrder format)
{
    static const NameEntry<SectorOrder> kNames[] = {
        { kSectorOrderUnknown, "Unknown ordering" },
        { kSectorOrderProDOS, "ProDOS block ordering" },
        { kSectorOrderDOS, "DOS sector ordering" },
        { kSectorOrderCPM, "CP/M block ordering" },
        { kSectorOrderPhysical, "Physical sector ordering" },
    };
    return LookUpName(kNames, format);
}

// File-system names come from the facts table rather than a list of their own. A null name is
// handled like a missing entry.
const char* DiskImg::ToString(FSFormat format)
{
    const FSFacts* pInfo = FindFSFacts(format);
    assert(pInfo != nullptr && pInfo->name != nullptr);
    return pInfo != nullptr && pInfo->name != nullptr ? pInfo->name : "";
}

/* ---------------------------------------------------------------------------------------------- */
/* Flushing, closing and attached volumes */

DIError DiskImg::FlushImage(FlushMode mode)
{
    LOGI(" DI FlushImage (dirty=%d mode=%d)", fDirty, mode);
    if (!fDirty)
        return kDIErrNone;
    if (fpDataGFD == nullptr) {
        LOGI("  (disk must've failed during creation)");
        // With no data descriptor there is nothing to write, so the flag is cleared and closing
        // can go on.
        fDirty = false;
        return kDIErrNone;
    }
    // The host file itself: a staged or journaled one is written on flush, which is never fast.
    GenericFD* pHostGFD = fpOuterGFD != nullptr ? fpOuterGFD : fpWrapperGFD;
    const bool hostDefers = pHostGFD != nullptr && pHostGFD->GetDefersWrites();
    // A fast flush that would be slow is skipped and reported as success. The image stays dirty,
    // and the changes wait for a full flush.
    if (mode == kFlushFastOnly &&
        ((fpImageWrapper != nullptr && !fpImageWrapper->HasFastFlush()) ||
         (fpOuterWrapper != nullptr && !fpOuterWrapper->HasFastFlush()) || hostDefers)) {
        LOGI("DI fast flush requested, but one or both wrappers are slow");
        return kDIErrNone;
    }

    DIError dierr;
    if (fpWrapperGFD != nullptr) {
        LOGI(" DI flushing data changes to wrapper (fLen=%ld fWrapLen=%ld)", (long) fLength,
             (long) fWrappedLength);
        assert(fpImageWrapper != nullptr);
        // The wrapper may change size, so it updates fWrappedLength, which the outer save below
        // then uses as the amount to store.
        dierr = fpImageWrapper->Flush(fpWrapperGFD, fpDataGFD, fLength, &fWrappedLength);
        if (dierr != kDIErrNone) {
            LOGI(" ERROR: wrapper flush failed (err=%d)", dierr);
            return dierr;
        }
    } else {
        // A sub-volume: its data lives in the parent, which every write marked dirty.
        assert(fpParentImg != nullptr);
    }

    if (fpOuterWrapper != nullptr) {
        LOGI(" DI saving wrapper to outer, fWrapLen=%ld", (long) fWrappedLength);
        dierr = fpOuterWrapper->Save(fpOuterGFD, fpWrapperGFD, fWrappedLength);
        if (dierr != kDIErrNone) {
            LOGI(" ERROR: outer save failed (err=%d)", dierr);
            return dierr;
        }
    }
    // Comes last because a deferring host file would otherwise be committed before the wrapper and
    // outer layers had put their bytes into it.
    if (hostDefers) {
        dierr = pHostGFD->Flush();
        if (dierr != kDIErrNone) {
            LOGI(" ERROR: writing the image file failed (err=%d)", dierr);
            return dierr;
        }
    }
    fDirty = false;
    return kDIErrNone;
}

// Flushes, then closes and frees the layers. Volumes must be detached first. If the flush fails,
// everything stays open, so the caller can try again or let the destructor clean up.
DIError DiskImg::CloseImage()
{
    LOGI("CloseImage %p", (void*) this);
    if (fDiskFSRefCnt != 0) {
        LOGI("ERROR: CloseImage: fDiskFSRefCnt=%d", fDiskFSRefCnt);
        assert(false);
        return kDIErrInternal;
    }
    DIError dierr = FlushImage(kFlushAll);
    if (dierr != kDIErrNone)
        return dierr;

    // Inner to outer: windows go before what they look through.
    if (fpDataGFD != nullptr) {
        fpDataGFD->Close();
        delete fpDataGFD;
        fpDataGFD = nullptr;
    }
    // Outer layers are closed even if an inner one fails, so nothing is left open; the first error
    // is the one returned.
    DIError closeErr = kDIErrNone;
    if (fpWrapperGFD != nullptr) {
        closeErr = fpWrapperGFD->Close();
        if (closeErr == kDIErrNotReady)
            closeErr = kDIErrNone;   // containers that work on the file by name closed it already
        delete fpWrapperGFD;
        fpWrapperGFD = nullptr;
    }
    if (fpOuterGFD != nullptr) {
        DIError outerErr = fpOuterGFD->Close();
        if (closeErr == kDIErrNone)
            closeErr = outerErr;
        delete fpOuterGFD;
        fpOuterGFD = nullptr;
    }
    // The wrappers can go only now, as the flush at the top still needed them. Resetting the
    // pointers keeps the destructor from deleting them again.
    delete fpImageWrapper;
    fpImageWrapper = nullptr;
    delete fpOuterWrapper;
    fpOuterWrapper = nullptr;
    // A host file that could not take its last buffered bytes is a failed save, not a success.
    return closeErr;
}

// Only a count is kept, not which volumes are attached, so each add must be paired with exactly
// one remove. DiskFS::SetDiskImg does that pairing.
void DiskImg::AddDiskFS(DiskFS* /*pDiskFS*/)
{
    fDiskFSRefCnt++;
}

// Returns how many volumes remain attached; 0 means CloseImage may proceed.
int DiskImg::RemoveDiskFS(DiskFS* /*pDiskFS*/)
{
    assert(fDiskFSRefCnt > 0);
    return --fDiskFSRefCnt;
}

}  // namespace DiskImgLib
