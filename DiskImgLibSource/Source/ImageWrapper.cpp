/*
 * ImageWrapper.cpp: the container interface's defaults and the plain containers: unadorned sector
 * and nibble dumps, Sim //e HDV and DiskCopy 4.2.
 */
#include "DiskImgDetail.h"
#include "HFS.h"

#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace DiskImgLib {

// Fills *pFile with the first wrappedLength bytes of the file, whatever the current position was.
// A failed allocation becomes an error code, as callers here work with DIError and not exceptions.
// After a failed read the vector has its new size but no dependable contents.
DIError ImageWrapper::ReadWholeFile(GenericFD* pGFD, di_off_t wrappedLength, std::vector<uint8_t>* pFile)
{
    try {
        pFile->resize((size_t) wrappedLength);
    } catch (const std::bad_alloc&) {
        return kDIErrMalloc;
    }
    DIError dierr = pGFD->Rewind();
    if (dierr == kDIErrNone)
        dierr = pGFD->Read(pFile->data(), pFile->size());
    return dierr;
}

// Both formats handled here have tracks of one length, so the track number is not used. With
// asserts compiled out, any other format gives -1.
int ImageWrapper::GetNibbleTrackLength(DiskImg::PhysicalFormat physical, int /*track*/) const
{
    if (physical == DiskImg::kPhysicalFormatNib525_6656)
        return DiskImg::kTrackLenNib525;
    if (physical == DiskImg::kPhysicalFormatNib525_6384)
        return DiskImg::kTrackLenNb2525;
    assert(!"no fixed track length for this physical format");
    return -1;
}

int ImageWrapper::GetNibbleTrackOffset(DiskImg::PhysicalFormat physical, int track) const
{
    assert(physical == DiskImg::kPhysicalFormatNib525_6656 || physical == DiskImg::kPhysicalFormatNib525_6384);
    // Tracks lie back to back from offset 0. With 6656-byte tracks, track 17 starts at 6656 * 17 =
    // 113152.
    return GetNibbleTrackLength(physical, track) * track;
}

/* A window at offset 0 of the container's bytes. */
static DIError MakeWindow(GenericFD* pGFD, di_off_t offset, bool readOnly, GenericFD** ppNewGFD)
{
    // The start is the given offset, so a container with a header passes its length and position 0
    // of the window is the first data byte. If Open fails, the unique_ptr frees the window and
    // *ppNewGFD is not touched; on success the caller takes ownership.
    auto pWindow = std::make_unique<GFDGFD>();
    DIError dierr = pWindow->Open(pGFD, offset, readOnly);
    if (dierr != kDIErrNone)
        return dierr;
    *ppNewGFD = pWindow.release();
    return kDIErrNone;
}

/* ---------------------------------------------------------------------------------------------- */
/* Unadorned sectors */

/* An HFS volume in the whole blocks of the file, with a few more bytes after it (other tools' trailers). */
static bool HFSVolumeWithTrailer(GenericFD* pGFD, di_off_t wrappedLength)
{
    uint8_t blk[DiskImg::kBlockSize];
    // The caller has checked that the file is longer than 1536 bytes, three blocks, so the master
    // directory block, block 2 in HFS, lies within it.
    if (pGFD->Seek(DiskFSHFS::kMasterDirBlock * DiskImg::kBlockSize, kSeekSet) != kDIErrNone ||
        pGFD->Read(blk, sizeof(blk)) != kDIErrNone)
        return false;
    DiskFSHFS::MasterDirBlock mdb;
    DiskFSHFS::UnpackMDB(blk, &mdb);
    // The integer division leaves the trailer out. A file of 819300 bytes has 1600 whole blocks,
    // so a volume of 1600 blocks is accepted and one of 1601 is not.
    return DiskFSHFS::IsValidMDB(mdb) && DiskFSHFS::VolumeBlocks(mdb) <= wrappedLength / DiskImg::kBlockSize;
}

DIError WrapperUnadornedSector::Test(GenericFD* pGFD, di_off_t wrappedLength)
{
    LOGI("Testing for unadorned sector (wrappedLength=%ld/%u)", (long) (wrappedLength >> 32),
         (unsigned) wrappedLength);
    // This size needs its own test: 35 tracks of 13 sectors of 256 bytes make 116480 bytes, or
    // 227.5 blocks, which the whole-block test below would turn down.
    if (wrappedLength == 35 * DiskImg::kTrackLen13)
        return kDIErrNone;
    // For these lengths the size alone decides and the contents are not read, so nearly any file
    // of whole blocks passes.
    if (wrappedLength >= 1536 && wrappedLength % DiskImg::kBlockSize == 0)
        return kDIErrNone;
    // Only lengths that are not whole blocks get this far, and they need a valid HFS volume to be
    // accepted.
    if (wrappedLength > 1536 && HFSVolumeWithTrailer(pGFD, wrappedLength)) {
        LOGI("  HFS volume followed by %ld bytes", (long) (wrappedLength % DiskImg::kBlockSize));
        return kDIErrNone;
    }
    return kDIErrGeneric;
}

// The order is left as the caller has it, because bare sectors carry nothing that tells it. A
// length that is not whole blocks is cut down, say 819300 to 819200, except for the 13-sector
// size, which must keep its last half block.
DIError WrapperUnadornedSector::Prep(GenericFD* pGFD, di_off_t wrappedLength, bool readOnly,
                                     di_off_t* pLength, DiskImg::PhysicalFormat* pPhysical,
                                     DiskImg::SectorOrder* /*pOrder*/, int16_t* /*pDiskVolNum*/,
                                     LinearBitmap** /*ppBadBlockMap*/, GenericFD** ppNewGFD)
{
    LOGI("Prepping for unadorned sector");
    assert(wrappedLength > 0);
    // The bytes after the last whole block (only an HFS volume's file has them) are not disk data.
    *pLength = wrappedLength == 35 * DiskImg::kTrackLen13 ? wrappedLength
                                                        : wrappedLength - wrappedLength % DiskImg::kBlockSize;
    *pPhysical = DiskImg::kPhysicalFormatSectors;
    return MakeWindow(pGFD, 0, readOnly, ppNewGFD);
}

DIError WrapperUnadornedSector::Create(di_off_t length, DiskImg::PhysicalFormat /*physical*/,
                                       DiskImg::SectorOrder /*order*/, int16_t /*dosVolumeNum*/,
                                       GenericFD* pWrapperGFD, di_off_t* pWrappedLength, GenericFD** pDataFD)
{
    LOGI("Create unadorned sector");
    *pWrappedLength = length;
    // There is no header to write, so the window covers the file from its first byte and the
    // wrapped length equals the data length.
    return MakeWindow(pWrapperGFD, 0, false, pDataFD);
}

/* ---------------------------------------------------------------------------------------------- */
/* Unadorned nibbles */

DIError WrapperUnadornedNibble::Test(GenericFD* pGFD, di_off_t wrappedLength)
{
    LOGI("Testing for unadorned nibble");
    // Only 35-track dumps are taken: 35 * 6656 = 232960 bytes or 35 * 6384 = 223440 bytes.
    if (wrappedLength != 35 * DiskImg::kTrackLenNib525 && wrappedLength != 35 * DiskImg::kTrackLenNb2525)
        return kDIErrGeneric;

    uint8_t buf[512];
    if (pGFD->Rewind() != kDIErrNone || pGFD->Read(buf, sizeof(buf)) != kDIErrNone)
        return kDIErrGeneric;
    // Bytes read from a 5.25-inch track have their high bit set, so one byte without it, such as
    // 0x7F, rules the file out. Bytes from 0x80 to 0x95 are only logged, since they are unusual
    // but do not settle the matter.
    for (uint8_t b : buf) {
        if ((b & 0x80) == 0) {
            LOGI("  Disqualifying len=%ld from nibble, byte=0x%02x", (long) wrappedLength, b);
            return kDIErrGeneric;
        }
        if (b < 0x96)
            LOGI("  Warning: funky byte 0x%02x in file", b);
    }
    return kDIErrNone;
}

DIError WrapperUnadornedNibble::Prep(GenericFD* pGFD, di_off_t wrappedLength, bool readOnly,
                                     di_off_t* pLength, DiskImg::PhysicalFormat* pPhysical,
                                     DiskImg::SectorOrder* pOrder, int16_t* /*pDiskVolNum*/,
                                     LinearBitmap** /*ppBadBlockMap*/, GenericFD** ppNewGFD)
{
    LOGI("Prep for unadorned nibble");
    // The length is all that tells the two formats apart, so these cases must stay in step with
    // the two lengths Test accepts.
    if (wrappedLength == 35 * DiskImg::kTrackLenNib525) {
        LOGI("  Prepping for 6656-byte NIB");
        *pPhysical = DiskImg::kPhysicalFormatNib525_6656;
    } else if (wrappedLength == 35 * DiskImg::kTrackLenNb2525) {
        LOGI("  Prepping for 6384-byte NB2");
        *pPhysical = DiskImg::kPhysicalFormatNib525_6384;
    } else {
        assert(!"unexpected nibble length");
        return kDIErrInternal;
    }
    *pLength = wrappedLength;
    *pOrder = DiskImg::kSectorOrderPhysical;
    return MakeWindow(pGFD, 0, readOnly, ppNewGFD);
}

// Only sets up the window; no track contents are written here. The length is taken as given,
// without a check against the track sizes.
DIError WrapperUnadornedNibble::Create(di_off_t length, DiskImg::PhysicalFormat /*physical*/,
                                       DiskImg::SectorOrder /*order*/, int16_t /*dosVolumeNum*/,
                                       GenericFD* pWrapperGFD, di_off_t* pWrappedLength, GenericFD** pDataFD)
{
    LOGI("Create unadorned nibble");
    *pWrappedLength = length;
    return MakeWindow(pWrapperGFD, 0, false, pDataFD);
}

/* ---------------------------------------------------------------------------------------------- */
/* Sim //e HDV */

DIError WrapperSim2eHDV::Test(GenericFD* pGFD, di_off_t wrappedLength)
{
    LOGI("Testing for Sim2e HDV");
    // The data after the header must be a multiple of 4096 bytes, eight blocks. The lower bound
    // keeps out a file that is nothing but a header, which would leave the same remainder.
    if (wrappedLength < 512 || wrappedLength % 4096 != kHeaderLen)
        return kDIErrGeneric;
    uint8_t buf[kHeaderLen];
    if (pGFD->Rewind() != kDIErrNone || pGFD->Read(buf, sizeof(buf)) != kDIErrNone)
        return kDIErrGeneric;
    if (memcmp(buf, kSim2eID, strlen(kSim2eID)) != 0)
        return kDIErrGeneric;
    return kDIErrNone;
}

// The data length comes from the file size and not from the block count in the header. A volume of
// 65536 blocks, whose count Create stores as 65535, therefore keeps its last block.
DIError WrapperSim2eHDV::Prep(GenericFD* pGFD, di_off_t wrappedLength, bool readOnly, di_off_t* pLength,
                              DiskImg::PhysicalFormat* pPhysical, DiskImg::SectorOrder* pOrder,
                              int16_t* /*pDiskVolNum*/, LinearBitmap** /*ppBadBlockMap*/, GenericFD** ppNewGFD)
{
    *pLength = wrappedLength - kHeaderLen;
    *pPhysical = DiskImg::kPhysicalFormatSectors;
    *pOrder = DiskImg::kSectorOrderProDOS;
    return MakeWindow(pGFD, kHeaderLen, readOnly, ppNewGFD);
}

DIError WrapperSim2eHDV::Create(di_off_t length, DiskImg::PhysicalFormat physical, DiskImg::SectorOrder order,
                                int16_t /*dosVolumeNum*/, GenericFD* pWrapperGFD, di_off_t* pWrappedLength,
                                GenericFD** pDataFD)
{
    assert(physical == DiskImg::kPhysicalFormatSectors);
    assert(order == DiskImg::kSectorOrderProDOS);
    (void) physical;
    (void) order;
    // The range is checked on the full count, before it is narrowed to 16 bits.
    long blocks = (long) (length / 512);
    if (blocks < 4 || blocks > 65536) {
        LOGI("  Sim2e invalid blocks %ld", blocks);
        return kDIErrInvalidArg;
    }
    // 65536 blocks do not fit in the 16-bit count and are stored as 65535.
    uint16_t storedBlocks = blocks == 65536 ? 65535 : (uint16_t) blocks;

    uint8_t header[kHeaderLen];
    memcpy(header, kSim2eID, strlen(kSim2eID));
    // The count follows the ID, low byte first: 1600 blocks, 0x0640, are stored as 40 06.
    PutShortLE(header + 13, storedBlocks);
    DIError dierr = pWrapperGFD->Rewind();
    if (dierr == kDIErrNone)
        dierr = pWrapperGFD->Write(header, kHeaderLen);
    if (dierr != kDIErrNone) {
        LOGI(" Sim2eHDV header write failed (err=%d)", dierr);
        return dierr;
    }
    *pWrappedLength = length + kHeaderLen;
    // Since the window starts behind the header, writes to the volume's block 0 cannot overwrite
    // it.
    return MakeWindow(pWrapperGFD, kHeaderLen, false, pDataFD);
}

/* ---------------------------------------------------------------------------------------------- */
/* DiskCopy 4.2 */

namespace {
// Byte offsets within the header. The length byte and up to 63 name characters take bytes 0 to 63,
// so the first of the four 4-byte fields starts at 64. Multi-byte fields are stored high byte
// first.
constexpr int kDC42NameLen = 0;
constexpr int kDC42DataSize = 64;
constexpr int kDC42TagSize = 68;
constexpr int kDC42DataChecksum = 72;
constexpr int kDC42TagChecksum = 76;
constexpr int kDC42DiskFormat = 80;
constexpr int kDC42FormatByte = 81;
constexpr int kDC42PrivateWord = 82;
}  // namespace

/* Reads and unpacks the header; 0 when it is valid, -1 otherwise. */
int WrapperDiskCopy42::ReadHeader(GenericFD* pGFD, DC42Header* pHeader)
{
    uint8_t hdrBuf[kHeaderLen];
    // A successful call leaves the position at the end of the header, on the first data byte. Prep
    // relies on that when it computes the checksum straight afterwards.
    if (pGFD->Rewind() != kDIErrNone || pGFD->Read(hdrBuf, kHeaderLen) != kDIErrNone)
        return -1;

    int nameLen = hdrBuf[kDC42NameLen];
    // The name field ends at byte 63, so a longer length would run into the data size. It is
    // checked before the copy, which needs one more byte for the NUL.
    if (nameLen > 63)
        return -1;
    memcpy(pHeader->diskName, hdrBuf + 1, nameLen);
    pHeader->diskName[nameLen] = '\0';
    pHeader->dataSize = GetLongBE(hdrBuf + kDC42DataSize);
    pHeader->tagSize = GetLongBE(hdrBuf + kDC42TagSize);
    pHeader->dataChecksum = GetLongBE(hdrBuf + kDC42DataChecksum);
    pHeader->tagChecksum = GetLongBE(hdrBuf + kDC42TagChecksum);
    pHeader->diskFormat = hdrBuf[kDC42DiskFormat];
    pHeader->formatByte = hdrBuf[kDC42FormatByte];
    pHeader->privateWord = GetShortBE(hdrBuf + kDC42PrivateWord);

    // The disk format byte names the disk and so its size; the format byte is 0x12 for 400 KB Mac
    // disks, 0x22 for larger Mac disks, 0x24 for Apple II 800 KB disks (0x02 is also written for
    // high-density disks).
    const uint8_t fb = pHeader->formatByte;
    // The zero test is needed because DataSizeForDiskFormat returns 0 for an unknown format;
    // without it, an unknown format with a data size of 0 would count as a match. Format 1, for
    // instance, is valid only with 819200 bytes.
    if (pHeader->dataSize == 0 || pHeader->dataSize != DataSizeForDiskFormat(pHeader->diskFormat) ||
        (fb != 0x02 && fb != 0x12 && fb != 0x22 && fb != 0x24) || pHeader->privateWord != 0x0100) {
        return -1;
    }
    return 0;
}

// The one table of accepted disk formats. ReadHeader compares the stored size with it, and Test
// takes format 0, the smallest, as the lower bound for the file length.
uint32_t WrapperDiskCopy42::DataSizeForDiskFormat(uint8_t diskFormat)
{
    switch (diskFormat) {
    case 0:
        return 409600;   // 400 KB GCR
    case 1:
        return 819200;   // 800 KB GCR
    case 2:
        return 737280;   // 720 KB MFM
    case 3:
        return 1474560;  // 1440 KB MFM
    default:
        return 0;
    }
}

DIError WrapperDiskCopy42::WriteHeader(GenericFD* pGFD, const DC42Header* pHeader)
{
    // Zeroing matters beyond tidiness: the NUL counted for a '-' name is not copied but is already
    // there. "-not a Macintosh disk" has 21 characters and gets length byte 22. A '-' name of 63
    // characters has no room for the NUL and keeps 63.
    uint8_t hdrBuf[kHeaderLen] = {};
    size_t nameLen = strlen(pHeader->diskName);
    if (nameLen > 63)
        nameLen = 63;
    // A name starting with '-' stores its NUL too, as the original disk tool does.
    hdrBuf[kDC42NameLen] = (uint8_t) (pHeader->diskName[0] == '-' && nameLen <= 62 ? nameLen + 1 : nameLen);
    memcpy(hdrBuf + 1, pHeader->diskName, nameLen);
    PutLongBE(hdrBuf + kDC42DataSize, pHeader->dataSize);
    PutLongBE(hdrBuf + kDC42TagSize, pHeader->tagSize);
    PutLongBE(hdrBuf + kDC42DataChecksum, pHeader->dataChecksum);
    PutLongBE(hdrBuf + kDC42TagChecksum, pHeader->tagChecksum);
    hdrBuf[kDC42DiskFormat] = pHeader->diskFormat;
    hdrBuf[kDC42FormatByte] = pHeader->formatByte;
    PutShortBE(hdrBuf + kDC42PrivateWord, pHeader->privateWord);

    DIError dierr = pGFD->Rewind();
    if (dierr != kDIErrNone)
        return dierr;
    return pGFD->Write(hdrBuf, kHeaderLen);
}

DIError WrapperDiskCopy42::Test(GenericFD* pGFD, di_off_t wrappedLength)
{
    LOGI("Testing for DiskCopy");
    // No valid file is shorter than a header plus the smallest disk, so such files are turned away
    // before anything is read.
    if (wrappedLength < kHeaderLen + (di_off_t) DataSizeForDiskFormat(0))
        return kDIErrGeneric;
    DC42Header header;
    if (ReadHeader(pGFD, &header) != 0)
        return kDIErrGeneric;
    // Tags may be missing and other bytes may follow, but the data must be there.
    if (wrappedLength < kHeaderLen + (di_off_t) header.dataSize)
        return kDIErrGeneric;

    LOGI("--- header contents:");
    LOGI("\tdiskName      = '%s'", header.diskName);
    LOGI("\tdataSize      = %d (%dK)", (int) header.dataSize, (int) header.dataSize / 1024);
    LOGI("\ttagSize       = %d", (int) header.tagSize);
    LOGI("\tdataChecksum  = 0x%08x", header.dataChecksum);
    LOGI("\ttagChecksum   = 0x%08x", header.tagChecksum);
    LOGI("\tdiskFormat    = %d", header.diskFormat);
    LOGI("\tformatByte    = 0x%02x", header.formatByte);
    LOGI("\tprivateWord   = 0x%04x", header.privateWord);
    return kDIErrNone;
}

/* Sum of the big-endian words of the data bytes at the current position, rotated per word. */
DIError WrapperDiskCopy42::ComputeChecksum(GenericFD* pGFD, uint32_t* pChecksum, uint32_t dataSize)
{
    // The caller must place the file at the first data byte: Prep has just read the header, and
    // Flush seeks there. Data is read in whole 512-byte pieces, which is exact because the sizes
    // in DataSizeForDiskFormat are multiples of 512.
    uint8_t buf[512];
    uint32_t checksum = 0;
    long dataRem = (long) dataSize;
    while (dataRem > 0) {
        DIError dierr = pGFD->Read(buf, sizeof(buf));
        if (dierr != kDIErrNone) {
            LOGI(" DC42 read failed, dataRem=%ld (err=%d)", dataRem, dierr);
            return dierr;
        }
        for (size_t i = 0; i < sizeof(buf); i += 2) {
            checksum += GetShortBE(buf + i);
            // Rotates right by one bit after each addition, which makes the sum depend on the
            // order of the words. Starting from 0, the word 0x0001 gives 0x80000000, and a
            // following 0x0000 turns that into 0x40000000.
            checksum = (checksum >> 1) | (checksum << 31);
        }
        dataRem -= sizeof(buf);
    }
    *pChecksum = checksum;
    return kDIErrNone;
}

DIError WrapperDiskCopy42::Prep(GenericFD* pGFD, di_off_t /*wrappedLength*/, bool readOnly, di_off_t* pLength,
                                DiskImg::PhysicalFormat* pPhysical, DiskImg::SectorOrder* pOrder,
                                int16_t* /*pDiskVolNum*/, LinearBitmap** /*ppBadBlockMap*/,
                                GenericFD** ppNewGFD)
{
    LOGI("Prepping for DiskCopy 4.2");
    DC42Header header;
    if (ReadHeader(pGFD, &header) != 0)
        return kDIErrGeneric;

    uint32_t checksum;
    // Reads the entire data area, so opening costs one full pass over the disk. A read error ends
    // the call, unlike a sum that does not match.
    DIError dierr = ComputeChecksum(pGFD, &checksum, header.dataSize);
    if (dierr != kDIErrNone)
        return dierr;
    // Kept for Flush, which has to sum the same number of bytes and does not read the header
    // again.
    fDataSize = header.dataSize;
    if (checksum == header.dataChecksum) {
        LOGI(" DC42 checksum matches!");
    } else {
        // A mismatch is recorded but does not stop the image from opening; the data is still
        // reachable through the window.
        LOGI(" DC42 checksum mismatch (got 0x%08x, expected 0x%08x)", checksum, header.dataChecksum);
        fBadChecksum = true;
    }

    *pLength = header.dataSize;
    *pPhysical = DiskImg::kPhysicalFormatSectors;
    *pOrder = DiskImg::kSectorOrderProDOS;
    // *pLength covers the data alone, so tags and other bytes behind it are not part of the
    // volume.
    return MakeWindow(pGFD, kHeaderLen, readOnly, ppNewGFD);
}

void WrapperDiskCopy42::InitHeader(DC42Header* pHeader) const
{
    // The zeroes also end the name: strncpy adds no NUL when the source fills all the characters
    // it may copy.
    memset(pHeader, 0, sizeof(*pHeader));
    const char* name = (fStorageName != nullptr && fStorageName[0] != '\0') ? fStorageName : "-not a Macintosh disk";
    // The name field holds 63 characters; a longer storage name is cut.
    strncpy(pHeader->diskName, name, sizeof(pHeader->diskName) - 1);
    pHeader->dataSize = kDataSize;
    pHeader->tagSize = kTagSize;
    // A placeholder until Flush writes the real sum over the data.
    pHeader->dataChecksum = 0xFFFFFFFF;
    // Zero is right for the tags Flush adds: they are all zero bytes, and adding and rotating
    // zeros leaves 0.
    pHeader->tagChecksum = 0;
    // Format 1 is the 819200-byte disk in DataSizeForDiskFormat, and 0x24 below marks it as an
    // Apple II one. ReadHeader refuses the file if size and format disagree.
    pHeader->diskFormat = 1;
    pHeader->formatByte = 0x24;
    pHeader->privateWord = 0x0100;
}

DIError WrapperDiskCopy42::Create(di_off_t length, DiskImg::PhysicalFormat physical,
                                  DiskImg::SectorOrder /*order*/, int16_t /*dosVolumeNum*/,
                                  GenericFD* pWrapperGFD, di_off_t* pWrappedLength, GenericFD** pDataFD)
{
    // Only the one fixed size can be created, and this is checked by assert alone, so callers must
    // choose the size beforehand.
    assert(length == kDataSize && physical == DiskImg::kPhysicalFormatSectors);
    (void) length;
    (void) physical;
    DC42Header header;
    InitHeader(&header);
    DIError dierr = WriteHeader(pWrapperGFD, &header);
    if (dierr != kDIErrNone)
        return dierr;
    *pWrappedLength = kHeaderLen + kDataSize;
    fDataSize = kDataSize;
    // Tells Flush that this image still needs its tag bytes. Until then the wrapped length covers
    // just the header and the data.
    fCreated = true;
    return MakeWindow(pWrapperGFD, kHeaderLen, false, pDataFD);
}

// Recomputes the data checksum from the file and stores it in the header. For a created image it
// also writes the tags and updates *pWrappedLen; for an opened one that length is left alone. Prep
// or Create must have run first, as they set fDataSize.
DIError WrapperDiskCopy42::Flush(GenericFD* pWrapperGFD, GenericFD* /*pDataGFD*/, di_off_t /*dataLen*/,
                                 di_off_t* pWrappedLen)
{
    DIError dierr = pWrapperGFD->Seek(kHeaderLen, kSeekSet);
    if (dierr != kDIErrNone)
        return dierr;
    uint32_t checksum;
    dierr = ComputeChecksum(pWrapperGFD, &checksum, fDataSize);
    if (dierr != kDIErrNone)
        return dierr;

    uint8_t csumBuf[4];
    PutLongBE(csumBuf, checksum);
    // Only the four checksum bytes are replaced, so an opened image keeps its name, tag fields and
    // format bytes.
    dierr = pWrapperGFD->Seek(kDC42DataChecksum, kSeekSet);
    if (dierr != kDIErrNone)
        return dierr;
    dierr = pWrapperGFD->Write(csumBuf, sizeof(csumBuf));
    if (dierr != kDIErrNone)
        return dierr;

    // Tag bytes follow the data. A new image gets empty ones; an opened image keeps its own (and
    // whatever follows them) as they are.
    if (!fCreated)
        return kDIErrNone;
    // The trailing parentheses zero the array; without them the tags would hold whatever was in
    // memory. The nothrow form gives null on failure, which becomes an error code.
    std::unique_ptr<uint8_t[]> tags(new (std::nothrow) uint8_t[kTagSize]());
    if (tags == nullptr)
        return kDIErrMalloc;
    dierr = pWrapperGFD->Seek(kHeaderLen + kDataSize, kSeekSet);
    if (dierr != kDIErrNone) {
        // A file that ends right after the data: seek to its end instead.
        dierr = pWrapperGFD->Seek(0, kSeekEnd);
        if (dierr != kDIErrNone)
            return dierr;
        // The tags must start directly after the data. If the file ends anywhere else, writing at
        // its end would put them in the wrong place, so this is an error.
        if (pWrapperGFD->Tell() != kHeaderLen + (di_off_t) kDataSize)
            return kDIErrInternal;
    }
    dierr = pWrapperGFD->Write(tags.get(), kTagSize);
    if (dierr != kDIErrNone)
        return dierr;
    *pWrappedLen = kHeaderLen + kDataSize + kTagSize;
    return kDIErrNone;
}

// The object owns its storage name and frees the earlier one here. InitHeader reads it during
// Create, so it must be set before Create to get into the header.
void WrapperDiskCopy42::SetStorageName(const char* name)
{
    delete[] fStorageName;
    fStorageName = StrcpyNew(name);
}

}  // namespace DiskImgLib
