/*
 * RDOS.cpp: recognition, catalog and file reading of RDOS disks.
 *
 * Catalog entry (32 bytes): name (24 high-bit characters), type character, length in sectors, load
 * address, length in bytes and first sector (all little-endian). Sector n of the disk is track
 * n / s, sector n mod s, where s is the number of sectors per track the variant uses.
 */
#include "DiskImgDetail.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace DiskImgLib {

namespace {

// The 24 name bytes fill 0x00 to 0x17, so the type lands at 0x18. The two-byte start sector at
// 0x1e closes the 32-byte entry.
constexpr int kEntryTypeOffset = 0x18;
constexpr int kEntryNumSectorsOffset = 0x19;
constexpr int kEntryLoadAddrOffset = 0x1a;
constexpr int kEntryLengthOffset = 0x1c;
constexpr int kEntryStartOffset = 0x1e;
constexpr uint8_t kEntryDeleted = 0x80;     // first name byte
constexpr uint8_t kTypeEmpty = 0xa0;
constexpr uint8_t kTypeEndOfCatalog = 0x00;

/* The operating system's own entry opens every catalog: "RDOS " in high-bit characters. */
const uint8_t kOSName[] = { 0xd2, 0xc4, 0xcf, 0xd3, 0xa0 };
constexpr uint8_t kOSNameRDOS3 = 0xb2;      // name byte 5 of RDOS 3 disks: '2'
constexpr const char* kBootSignature = "<NAME>";
constexpr int kBootSignatureLen = 6;

// Tries a single sector order. The first catalog entry must carry the system's name, that entry
// and the track size pick the variant, and the boot code then has to confirm it. pFormat is
// written only when all of this agrees, so a failed try leaves the caller's value alone.
DIError TestImage(DiskImg* pImg, DiskImg::SectorOrder imageOrder, DiskImg::FSFormat* pFormat)
{
    const int spt = pImg->GetNumSectPerTrack();
    if (spt != 13 && spt != 16) {
        LOGI(" RDOS neither 13 nor 16 sector, bailing");
        return kDIErrGeneric;
    }

    uint8_t sctBuf[DiskFSRDOS::kSctSize];
    DIError dierr = pImg->ReadTrackSectorSwapped(DiskFSRDOS::kCatTrack, 0, sctBuf, imageOrder,
                                                 DiskImg::kSectorOrderPhysical);
    if (dierr != kDIErrNone)
        return dierr;
    // The system entry's sector count is checked along with its name: 0x1a is 26, two tracks of 13
    // sectors, and 0x20 is 32, two tracks of 16.
    if (memcmp(sctBuf, kOSName, sizeof(kOSName)) != 0 ||
        (sctBuf[kEntryNumSectorsOffset] != 0x1a && sctBuf[kEntryNumSectorsOffset] != 0x20)) {
        LOGI(" RDOS no signature found on (%d,0)", DiskFSRDOS::kCatTrack);
        return kDIErrGeneric;
    }

    // The variant has to be settled before the boot sector is read, because that read reuses
    // sctBuf and overwrites the catalog entry.
    DiskImg::FSFormat format;
    if (spt == 13)
        format = DiskImg::kFormatRDOS32;
    else if (sctBuf[5] == kOSNameRDOS3)
        format = DiskImg::kFormatRDOS3;
    else
        format = DiskImg::kFormatRDOS33;

    // The boot code names itself: high-bit on the 13-sector variants, plain ASCII on RDOS 3.3.
    uint8_t expect[kBootSignatureLen];
    int offset;
    // Place, sector order and encoding of the signature all depend on the variant. RDOS 3.3 has it
    // in bytes 152 to 157 of track 0 sector 1, read in ProDOS order; the others have it in bytes
    // 162 to 167 of track 1 sector 12, the last sector of a 13-sector track, read in physical
    // order.
    if (format == DiskImg::kFormatRDOS33) {
        dierr = pImg->ReadTrackSectorSwapped(0, 1, sctBuf, imageOrder, DiskImg::kSectorOrderProDOS);
        offset = 152;
        for (int i = 0; i < kBootSignatureLen; i++)
            expect[i] = (uint8_t) kBootSignature[i];
    } else {
        dierr = pImg->ReadTrackSectorSwapped(1, 12, sctBuf, imageOrder, DiskImg::kSectorOrderPhysical);
        offset = 162;
        // Setting the top bit turns plain ASCII into the disk's form, as 0x41 becomes 0xc1.
        for (int i = 0; i < kBootSignatureLen; i++)
            expect[i] = (uint8_t) (kBootSignature[i] | 0x80);
    }
    if (dierr != kDIErrNone)
        return dierr;
    if (memcmp(sctBuf + offset, expect, kBootSignatureLen) != 0)
        return kDIErrGeneric;

    LOGI(" RDOS found '%s' signature (order=%d)", kBootSignature, imageOrder);
    *pFormat = format;
    return kDIErrNone;
}

}  // namespace

/* ---------------------------------------------------------------------------------------------- */
/* Recognition */

DIError DiskFSRDOS::TestFS(DiskImg* pImg, DiskImg::SectorOrder* pOrder, DiskImg::FSFormat* pFormat,
                           FSLeniency /*leniency*/)
{
    if (!pImg->GetHasSectors()) {
        LOGI(" RDOS - image doesn't have sectors, not trying");
        return kDIErrFilesystemNotFound;
    }
    if (pImg->GetNumTracks() != kNumTracks) {
        LOGI(" RDOS - not a 35-track disk, not trying");
        return kDIErrFilesystemNotFound;
    }

    DiskImg::SectorOrder ordering[DiskImg::kSectorOrderMax];
    DiskImg::GetSectorOrderArray(ordering, *pOrder);
    // The first order that passes wins. A read error counts the same as a missing signature here,
    // so one unreadable sector under one order does not stop the search.
    for (DiskImg::SectorOrder order : ordering) {
        if (order == DiskImg::kSectorOrderUnknown)
            continue;
        // A local format keeps both outputs untouched until an order has succeeded.
        DiskImg::FSFormat format = DiskImg::kFormatUnknown;
        if (TestImage(pImg, order, &format) == kDIErrNone) {
            *pOrder = order;
            *pFormat = format;
            return kDIErrNone;
        }
    }
    LOGI(" RDOS didn't find valid FS");
    return kDIErrFilesystemNotFound;
}

/* ---------------------------------------------------------------------------------------------- */
/* Volume */

DIError DiskFSRDOS::Initialize(DiskImg* pImg, InitMode /*initMode*/)
{
    // Comes first because the switch and the catalog read work through fpImg.
    SetDiskImg(pImg);

    switch (fpImg->GetFSFormat()) {
    case DiskImg::kFormatRDOS32:
        fSectorsPerTrack = 13;
        strcpy(fVolumeName, "RDOS 3.2");
        break;
    // RDOS 3 counts 13 sectors to a track even on a 16-sector image, so its sector 13 is track 1
    // sector 0, not track 0 sector 13.
    case DiskImg::kFormatRDOS3:
        fSectorsPerTrack = 13;
        strcpy(fVolumeName, "RDOS 3");
        break;
    case DiskImg::kFormatRDOS33:
        fSectorsPerTrack = 16;
        strcpy(fVolumeName, "RDOS 3.3");
        break;
    default:
        assert(!"RDOS volume on an image of another format");
        return kDIErrUnsupportedFSFmt;
    }
    // The variant's sectors must exist on the image (an RDOS 3 disk uses 13 of its 16).
    if (fpImg->GetNumSectPerTrack() < fSectorsPerTrack) {
        LOGI(" RDOS image has %d sectors per track, the volume needs %d", fpImg->GetNumSectPerTrack(),
             fSectorsPerTrack);
        return kDIErrUnsupportedFSFmt;
    }

    // The order matters: ScanFileUsage walks the file list that ReadCatalog fills and marks
    // sectors in the map that Create sets up. The map is sized by the variant's sectors per track,
    // not the image's.
    DIError dierr = ReadCatalog();
    if (dierr != kDIErrNone)
        return dierr;
    dierr = fVolumeUsage.Create(fpImg->GetNumTracks(), fSectorsPerTrack);
    if (dierr != kDIErrNone)
        return dierr;
    ScanFileUsage();
    fVolumeUsage.Dump();
    return kDIErrNone;
}

// Loads the catalog sectors into one buffer so entries can be addressed by index, then turns each
// live entry into an A2FileRDOS on the file list. A bad entry is kept and flagged instead of
// failing the whole volume.
DIError DiskFSRDOS::ReadCatalog()
{
    std::vector<uint8_t> dir;
    try {
        dir.resize((size_t) kCatSectors * kSctSize);
    } catch (const std::bad_alloc&) {
        return kDIErrMalloc;
    }
    for (int sector = 0; sector < kCatSectors; sector++) {
        DIError dierr = fpImg->ReadTrackSector(kCatTrack, sector, dir.data() + sector * kSctSize);
        if (dierr != kDIErrNone)
            return dierr;
    }

    // Sector numbers run below this limit: 13 * 35 = 455 or 16 * 35 = 560 on a 35-track disk.
    const long maxSectors = (long) fSectorsPerTrack * fpImg->GetNumTracks();
    for (int i = 0; i < kNumDirEntries; i++) {
        const uint8_t* ent = dir.data() + i * kDirEntryLen;
        // Tested before the type, so a deleted entry is passed over whatever its type byte holds,
        // even the value that would end the catalog.
        if (ent[0] == kEntryDeleted)
            continue;
        if (ent[kEntryTypeOffset] == kTypeEmpty)
            continue;
        // Unlike the two skips above, this stops the scan; entries behind it are not looked at.
        if (ent[kEntryTypeOffset] == kTypeEndOfCatalog)
            break;

        // Held by the unique_ptr until release() hands it to the file list at the bottom of the
        // loop.
        auto pFile = std::make_unique<A2FileRDOS>(this);
        uint8_t name[A2FileRDOS::kMaxFileName];
        memcpy(name, ent, sizeof(name));
        // Must run before the trim: the padding is stored as 0xa0 and would not match ' ' with its
        // high bit set. A name of nothing but padding ends up as an empty string.
        DiskFSDOS33::LowerASCII(name, sizeof(name));
        int nameLen = A2FileRDOS::kMaxFileName;
        while (nameLen > 0 && name[nameLen - 1] == ' ')
            nameLen--;
        memcpy(pFile->fFileName, name, nameLen);
        pFile->fFileName[nameLen] = '\0';

        // The type bytes are the letters A, B and T with the high bit set.
        switch (ent[kEntryTypeOffset]) {
        case 0xc1: pFile->fFileType = A2FileRDOS::kTypeApplesoft; break;
        case 0xc2: pFile->fFileType = A2FileRDOS::kTypeBinary; break;
        case 0xd4: pFile->fFileType = A2FileRDOS::kTypeText; break;
        default: pFile->fFileType = A2FileRDOS::kTypeUnknown; break;
        }
        pFile->fNumSectors = ent[kEntryNumSectorsOffset];
        pFile->fLoadAddress = GetShortLE(ent + kEntryLoadAddrOffset);
        pFile->fLength = GetShortLE(ent + kEntryLengthOffset);
        pFile->fStartSector = GetShortLE(ent + kEntryStartOffset);

        // The sum is the sector just past the run, so equality is allowed: with a limit of 455,
        // start 450 and count 5 pass, while count 6 does not.
        if ((long) pFile->fStartSector + pFile->fNumSectors > maxSectors) {
            LOGI(" RDOS invalid start/count (%d + %d) (max %ld) '%s'", pFile->fStartSector, pFile->fNumSectors,
                 fpImg->GetNumBlocks(), pFile->fFileName);
            // With the run emptied, the usage scan, reads and GetStorage find no sectors to touch,
            // yet the file still shows up in the listing as damaged.
            pFile->fNumSectors = 0;
            pFile->fStartSector = 0;
            pFile->fLength = 0;
            pFile->SetQuality(A2File::kFileDamaged);
        } else if (pFile->fLength > (long) pFile->fNumSectors * kSctSize) {
            // The byte count asks for more than the run holds; reads stop at the end of the run.
            LOGI(" RDOS length %d exceeds the %d sectors of '%s'", pFile->fLength, pFile->fNumSectors,
                 pFile->fFileName);
            pFile->SetQuality(A2File::kFileSuspicious);
        }
        AddFileToList(pFile.release());
    }
    return kDIErrNone;
}

void DiskFSRDOS::ScanFileUsage()
{
    for (A2File* pEntry = GetNextFile(nullptr); pEntry != nullptr; pEntry = GetNextFile(pEntry)) {
        const auto* pFile = static_cast<const A2FileRDOS*>(pEntry);
        for (int i = 0; i < pFile->fNumSectors; i++) {
            // Sector 30 becomes track 2 sector 4 with 13 sectors per track, or track 1 sector 14
            // with 16.
            const long n = (long) pFile->fStartSector + i;
            SetSectorUsage(n / fSectorsPerTrack, n % fSectorsPerTrack, VolumeUsage::kPurposeUserData);
        }
    }
}

// Records one claim on a sector. The first claim sets the purpose; a second one, from an
// overlapping file, turns it into a conflict, and further claims leave it so.
void DiskFSRDOS::SetSectorUsage(long track, long sector, VolumeUsage::ChunkPurpose purpose)
{
    VolumeUsage::ChunkState cstate;
    // A sector the map can't supply is passed over without an error, since the scan has no way to
    // report one.
    if (fVolumeUsage.GetChunkState(track, sector, &cstate) != kDIErrNone)
        return;
    if (cstate.isUsed) {
        cstate.purpose = VolumeUsage::kPurposeConflict;
        LOGI(" RDOS conflicting uses for sct=(%ld,%ld)", track, sector);
    } else {
        // No allocation map on these disks: what is in use counts as marked.
        cstate.isUsed = true;
        cstate.isMarkedUsed = true;
        cstate.purpose = purpose;
    }
    fVolumeUsage.SetChunkState(track, sector, &cstate);
}

/* ---------------------------------------------------------------------------------------------- */
/* A2FileRDOS */

A2FileRDOS::~A2FileRDOS()
{
    delete fpOpenFile;
}

// Translates to ProDOS file type codes: BAS is 0xfc, BIN 0x06 and TXT 0x04, with 0x00 for unknown.
uint32_t A2FileRDOS::GetFileType() const
{
    switch (fFileType) {
    case kTypeApplesoft: return 0xfc;
    case kTypeBinary: return 0x06;
    case kTypeText: return 0x04;
    default: return 0x00;
    }
}

void A2FileRDOS::Dump() const
{
    LOGI("A2FileRDOS '%s' (type=%d)", fFileName, fFileType);
    LOGI("  start=%d num=%d len=%d addr=0x%04x", fStartSector, fNumSectors, fLength, fLoadAddress);
}

// Allows one open descriptor per file. Each refusal returns before ppOpenFile is set.
DIError A2FileRDOS::Open(A2FileDescr** ppOpenFile, bool readOnly, bool rsrcFork)
{
    if (fpOpenFile != nullptr)
        return kDIErrImageAlreadyOpen;
    if (rsrcFork)
        return kDIErrForkNotFound;
    if (!readOnly) {
        // The volume reports no write support; callers must not ask.
        LOGI(" RDOS can't open '%s' for writing", fFileName);
        // A read-only image gives access denied; on a writable one the refusal lies with the
        // filesystem, hence not supported.
        return GetDiskFS()->GetDiskImg()->GetReadOnly() ? kDIErrAccessDenied : kDIErrNotSupported;
    }

    // The file keeps ownership; the caller gets the same pointer and gives it up through Close, or
    // the destructor deletes it.
    fpOpenFile = new A2FDRDOS(this);
    *ppOpenFile = fpOpenFile;
    return kDIErrNone;
}

void A2FileRDOS::CloseDescr(A2FileDescr* pOpenFile)
{
    assert(pOpenFile != nullptr && pOpenFile == fpOpenFile);
    (void) pOpenFile;
    delete fpOpenFile;
    // Clearing the pointer lets the file be opened again and keeps the destructor from deleting
    // the descriptor twice.
    fpOpenFile = nullptr;
}

/* ---------------------------------------------------------------------------------------------- */
/* A2FDRDOS */

DIError A2FDRDOS::Read(void* buf, size_t len, size_t* pActual)
{
    auto* pFile = static_cast<A2FileRDOS*>(fpFile);
    const auto* pFS = static_cast<const DiskFSRDOS*>(pFile->GetDiskFS());
    DiskImg* pImg = pFS->GetDiskImg();
    LOGI(" RDOS reading %lu bytes from '%s' (offset=%ld)", (unsigned long) len, pFile->GetPathName(),
         (long) fOffset);

    // Only the file's own run of sectors is read, even when its byte count claims more.
    const di_off_t endOfData = std::min<di_off_t>(pFile->fLength, (di_off_t) pFile->fNumSectors * DiskFSRDOS::kSctSize);
    // len may come back smaller than requested; zero without an error means there is nothing to
    // copy.
    DIError dierr = LimitReadToEOF(fOffset, endOfData, &len, pActual);
    if (dierr != kDIErrNone || len == 0)
        return dierr;

    const int spt = pFS->GetOurSectPerTrack();
    // Splits the position into a sector of the run and a byte within it. With 256-byte sectors,
    // offset 600 is byte 88 of the third sector.
    long sectorNum = pFile->fStartSector + (long) (fOffset / DiskFSRDOS::kSctSize);
    int sctOffset = (int) (fOffset % DiskFSRDOS::kSctSize);
    uint8_t sctBuf[DiskFSRDOS::kSctSize];
    auto* pOut = static_cast<uint8_t*>(buf);
    size_t remaining = len;
    while (remaining > 0) {
        dierr = pImg->ReadTrackSector(sectorNum / spt, (int) (sectorNum % spt), sctBuf);
        if (dierr != kDIErrNone) {
            LOGI(" RDOS error reading file '%s'", pFile->GetPathName());
            // fOffset has not moved at this point, though buf may already hold data from earlier
            // sectors.
            return dierr;
        }
        const size_t chunk = std::min(remaining, (size_t) (DiskFSRDOS::kSctSize - sctOffset));
        memcpy(pOut, sctBuf + sctOffset, chunk);
        pOut += chunk;
        remaining -= chunk;
        // Only the first sector can be entered midway; later ones are copied from their start.
        sctOffset = 0;
        sectorNum++;
    }
    fOffset += (di_off_t) len;
    return kDIErrNone;
}

DIError A2FDRDOS::Seek(di_off_t offset, DIWhence whence)
{
    return SeekWithinEOF(&fOffset, offset, whence, static_cast<A2FileRDOS*>(fpFile)->fLength);
}

DIError A2FDRDOS::Close()
{
    // CloseDescr deletes this object, so no member may be touched after the call.
    fpFile->CloseDescr(this);
    return kDIErrNone;
}

long A2FDRDOS::GetSectorCount() const
{
    return static_cast<A2FileRDOS*>(fpFile)->fNumSectors;
}

long A2FDRDOS::GetBlockCount() const
{
    return static_cast<A2FileRDOS*>(fpFile)->fNumSectors / 2;
}

DIError A2FDRDOS::GetStorage(long sectorIdx, long* pTrack, long* pSector) const
{
    const auto* pFile = static_cast<const A2FileRDOS*>(fpFile);
    // A damaged file has a count of zero, so every index is refused.
    if (sectorIdx < 0 || sectorIdx >= pFile->fNumSectors)
        return kDIErrInvalidIndex;
    const int spt = static_cast<const DiskFSRDOS*>(pFile->GetDiskFS())->GetOurSectPerTrack();
    // The run is contiguous, so the index is simply added: start 30 and index 9 give sector 39,
    // which is track 3 sector 0 at 13 per track.
    const long n = pFile->fStartSector + sectorIdx;
    *pTrack = n / spt;
    *pSector = n % spt;
    return kDIErrNone;
}

DIError A2FDRDOS::GetStorage(long blockIdx, long* pBlock) const
{
    const auto* pFile = static_cast<const A2FileRDOS*>(fpFile);
    // Each block index steps two sectors. Start 26 with 5 sectors gives blocks 13, 14 and 15 for
    // indexes 0 to 2; index 3 lands on sector 32, beyond the last one at 30, and is refused.
    const long n = pFile->fStartSector + 2 * blockIdx;
    if (blockIdx < 0 || n < pFile->fStartSector || n >= (long) pFile->fStartSector + pFile->fNumSectors)
        return kDIErrInvalidIndex;
    *pBlock = n / 2;
    return kDIErrNone;
}

}  // namespace DiskImgLib
