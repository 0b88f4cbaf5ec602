/*
 * TwoImg.cpp: the 2IMG header (TwoImgHeader) and container (Wrapper2MG).
 */
#include "TwoImg.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

namespace DiskImgLib {

namespace {

/* Header field offsets. */
constexpr int kMagicOffset = 0;
// Magic and creator are read and written big-endian, while every field from here on after the
// creator is little-endian.
constexpr int kCreatorOffset = 4;
constexpr int kHeaderLenOffset = 8;
constexpr int kVersionOffset = 10;
constexpr int kImageFormatOffset = 12;
constexpr int kFlagsOffset = 16;
constexpr int kNumBlocksOffset = 20;
constexpr int kDataOffsetOffset = 24;
constexpr int kDataLenOffset = 28;
constexpr int kCmtOffsetOffset = 32;
constexpr int kCmtLenOffset = 36;
constexpr int kCreatorOffsetOffset = 40;
constexpr int kCreatorLenOffset = 44;
// Four 32-bit words fill bytes 48 to 63, which completes the 64-byte header.
constexpr int kSpareOffset = 48;

constexpr long kBlockSize = 512;
// The header does not store a nibble track length, so Prep tells the two nibble layouts apart by
// these totals, 232960 and 223440 bytes. Create writes only the first.
constexpr uint32_t kNibbleLen6656 = 35 * 6656;
constexpr uint32_t kNibbleLen6384 = 35 * 6384;
// This is 35 tracks of 8 blocks. It does not describe the nibble byte count, since 280 * 512 is
// 143360 and not 232960, which is why InitHeader exempts nibble images from its size check.
constexpr uint32_t kNibbleBlocks = 280;

}  // namespace

/* ---------------------------------------------------------------------------------------------- */
/* TwoImgHeader */

TwoImgHeader::TwoImgHeader()
    : fMagic(0), fCreator(0), fHeaderLen(0), fVersion(0), fImageFormat(0), fFlags(0), fNumBlocks(0),
      fDataOffset(0), fDataLen(0), fCmtOffset(0), fCmtLen(0), fCreatorOffset(0), fCreatorLen(0),
      fSpare{}, fDOSVolumeNum(-1), fMagicStr{}, fCreatorStr{}, fComment(nullptr), fCreatorChunk(nullptr)
{
}

// The header owns both buffers. Test, Prep and Create keep theirs on the stack and rely on this to
// free chunks on every return path.
TwoImgHeader::~TwoImgHeader()
{
    delete[] fComment;
    delete[] fCreatorChunk;
}

// Fills in a header for a new image whose data directly follows the 64 header bytes. Arguments are
// checked before any field is touched, so a refused call leaves the object as it was. It must run
// before SetComment, SetCreatorChunk and SetDOSVolumeNum, because it clears the flags and chunk
// offsets that they set.
int TwoImgHeader::InitHeader(int imageFormat, uint32_t imageSize, uint32_t imageBlockCount)
{
    if (imageSize == 0)
        return -1;
    if (imageFormat < kImageFormatDOS || imageFormat > kImageFormatNibble)
        return -1;
    // The product is taken in 64 bits so that a large block count cannot wrap and match by
    // accident. For example, 280 blocks need exactly 143360 bytes.
    if (imageFormat != kImageFormatNibble && (uint64_t) imageSize != (uint64_t) imageBlockCount * kBlockSize) {
        LOGI("2MG InitHeader: bad sizes %d %u %u", imageFormat, imageSize, imageBlockCount);
        return -1;
    }
    // The comment offset and length are zeroed below, so a comment already held would no longer be
    // described by the header.
    assert(fComment == nullptr);

    fMagic = kMagic;
    fCreator = kCreatorOurs;
    fHeaderLen = kOurHeaderLen;
    fVersion = kOurVersion;
    fImageFormat = (uint32_t) imageFormat;
    fFlags = 0;
    fNumBlocks = imageBlockCount;
    fDataOffset = kOurHeaderLen;
    fDataLen = imageSize;
    fCmtOffset = fCmtLen = 0;
    fCreatorOffset = fCreatorLen = 0;
    memset(fSpare, 0, sizeof(fSpare));
    FourCCToStr(fMagic, fMagicStr);
    FourCCToStr(fCreator, fCreatorStr);
    return 0;
}

// Takes the most significant byte first, so 0x41424344 becomes "ABCD". The destination needs room
// for five bytes, including the terminator.
void TwoImgHeader::FourCCToStr(uint32_t val, char* str)
{
    str[0] = (char) (val >> 24);
    str[1] = (char) (val >> 16);
    str[2] = (char) (val >> 8);
    str[3] = (char) val;
    str[4] = '\0';
}

// Replaces the comment with a private copy, or removes it when given null. The comment sits right
// after the data and the creator chunk after the comment, so both offsets are worked out again
// here. fDataOffset and fDataLen must already be set.
void TwoImgHeader::SetComment(const char* comment)
{
    delete[] fComment;
    fComment = nullptr;
    if (comment == nullptr) {
        fCmtOffset = fCmtLen = 0;
        // With the comment gone, the creator chunk moves up to the end of the data.
        if (fCreatorChunk != nullptr)
            fCreatorOffset = fDataOffset + fDataLen;
        return;
    }
    fComment = StrcpyNew(comment);
    // The length leaves out the terminator, so none is written to the file. With data at 64 and
    // 143360 bytes long, a 10-byte comment starts at 143424 and pushes the creator chunk to
    // 143434.
    fCmtLen = (uint32_t) strlen(comment);
    fCmtOffset = fDataOffset + fDataLen;
    if (fCreatorChunk != nullptr)
        fCreatorOffset = fCmtOffset + fCmtLen;
}

// Copies the block and places it after the comment, or directly after the data if there is no
// comment. A null block or a zero length just removes the present chunk. As with SetComment, the
// data offset and length must be set first.
void TwoImgHeader::SetCreatorChunk(const void* creatorBlock, long len)
{
    assert(len >= 0);
    delete[] fCreatorChunk;
    fCreatorChunk = nullptr;
    if (creatorBlock != nullptr && len > 0) {
        // The extra byte holds a terminator that fCreatorLen does not count, matching the buffers
        // that GetChunk builds.
        fCreatorChunk = new uint8_t[len + 1];
        memcpy(fCreatorChunk, creatorBlock, len);
        fCreatorChunk[len] = '\0';
        fCreatorLen = (uint32_t) len;
        if (fComment != nullptr)
            fCreatorOffset = fCmtOffset + fCmtLen;
        else
            fCreatorOffset = fDataOffset + fDataLen;
    } else {
        fCreatorOffset = fCreatorLen = 0;
    }
}

// Call this only when kDOSVolumeSet is on in fFlags. Prep tests the flag first.
int16_t TwoImgHeader::GetDOSVolumeNum() const
{
    assert((fFlags & kDOSVolumeSet) != 0);
    return fDOSVolumeNum;
}

void TwoImgHeader::SetDOSVolumeNum(int16_t dosVolumeNum)
{
    assert(dosVolumeNum >= 0 && dosVolumeNum < 256);
    // The volume number shares the flags word with the bit that marks it as present. PackHeader
    // stores only that word; fDOSVolumeNum is the in-memory copy that GetDOSVolumeNum returns.
    fFlags |= kDOSVolumeSet | ((uint32_t) dosVolumeNum & kDOSVolumeMask);
    fDOSVolumeNum = dosVolumeNum;
}

// Decodes the 64 bytes and then validates them. A bad magic, version, size or format fails the
// call, but a misplaced comment or creator chunk is only dropped, since the disk data can be used
// without it. Fields are assigned before the checks, so after a failure the object holds values
// that were refused.
int TwoImgHeader::UnpackHeader(const uint8_t* buf, di_off_t totalLength)
{
    fMagic = GetLongBE(&buf[kMagicOffset]);
    fCreator = GetLongBE(&buf[kCreatorOffset]);
    fHeaderLen = GetShortLE(&buf[kHeaderLenOffset]);
    fVersion = GetShortLE(&buf[kVersionOffset]);
    fImageFormat = GetLongLE(&buf[kImageFormatOffset]);
    fFlags = GetLongLE(&buf[kFlagsOffset]);
    fNumBlocks = GetLongLE(&buf[kNumBlocksOffset]);
    fDataOffset = GetLongLE(&buf[kDataOffsetOffset]);
    fDataLen = GetLongLE(&buf[kDataLenOffset]);
    fCmtOffset = GetLongLE(&buf[kCmtOffsetOffset]);
    fCmtLen = GetLongLE(&buf[kCmtLenOffset]);
    fCreatorOffset = GetLongLE(&buf[kCreatorOffsetOffset]);
    fCreatorLen = GetLongLE(&buf[kCreatorLenOffset]);
    for (int i = 0; i < 4; i++)
        fSpare[i] = GetLongLE(&buf[kSpareOffset + i * 4]);
    FourCCToStr(fMagic, fMagicStr);
    FourCCToStr(fCreator, fCreatorStr);

    if (fMagic != kMagic) {
        LOGI("Magic number does not match 2IMG");
        return -1;
    }
    // Versions 0 and 1 are both accepted.
    if (fVersion > 1) {
        LOGI("ERROR: unsupported version=%d", fVersion);
        return -1;
    }
    // Without the flag, fDOSVolumeNum is left alone, which is -1 in a newly constructed header.
    if (fFlags & kDOSVolumeSet)
        fDOSVolumeNum = (int16_t) (fFlags & kDOSVolumeMask);

    // Logged before the dataLen repair and the size checks, so the log shows the values as stored
    // even when the file is then refused.
    DumpHeader();

    if (fCreator == kCreatorWOOF && fDataLen == 0) {
        // This creator left dataLen at zero; the block count says how much data there is.
        if (fImageFormat != kImageFormatNibble) {
            // For example, 280 blocks give 143360. A product too large for 32 bits is cut short
            // here and then fails the 64-bit comparison below for DOS and ProDOS images.
            fDataLen = (uint32_t) ((uint64_t) fNumBlocks * kBlockSize);
            LOGI("NOTE: fixing zero dataLen in 'WOOF' image (set to %u)", fDataLen);
        }
    }
    // Sizes are compared in 64 bits so that a block count or offset near 4 GB cannot wrap.
    if (fImageFormat == kImageFormatDOS || fImageFormat == kImageFormatProDOS) {
        if ((uint64_t) fNumBlocks * kBlockSize != fDataLen) {
            LOGI("numBlocks/dataLen mismatch (%u vs %u)", fNumBlocks, fDataLen);
            return -1;
        }
    }
    const uint64_t dataEnd = (uint64_t) fDataOffset + fDataLen;
    // The negative test must come first, because the cast would turn a negative length into a huge
    // one that passes. Bytes beyond dataEnd are allowed, as the comment and creator chunk live
    // there.
    if (totalLength < 0 || dataEnd > (uint64_t) totalLength) {
        LOGI("Invalid dataLen/offset/fileLength (dl=%u, off=%u, tlen=%u)", fDataLen, fDataOffset,
             (unsigned) totalLength);
        return -1;
    }
    if (fImageFormat > kImageFormatNibble) {
        LOGI("Invalid image format %u", fImageFormat);
        return -1;
    }
    // Data that overlapped the header would let sector writes destroy it.
    if (fDataOffset < (uint32_t) kOurHeaderLen) {
        LOGI("2MG data offset %u is inside the header", fDataOffset);
        return -1;
    }

    // An offset of zero means there is no comment. Clearing the length as well matters for the
    // next check, which adds fCmtLen to the end of the data.
    if (fCmtOffset != 0 && fCmtOffset < dataEnd) {
        LOGI("2MG comment is inside the data section (off=%u, data end=%u)", fCmtOffset,
             (unsigned) dataEnd);
        fCmtOffset = fCmtLen = 0;
    }
    // The creator chunk must start no earlier than the data end plus the comment length. With data
    // ending at 143424 and a 10-byte comment, 143434 is accepted and 143433 is dropped.
    if (fCreatorOffset != 0 && fCreatorLen != 0 && fCreatorOffset < dataEnd + fCmtLen) {
        LOGI("2MG creator chunk is inside prev data (off=%u, data end=%u)", fCreatorOffset,
             (unsigned) (dataEnd + fCmtLen));
        fCreatorOffset = fCreatorLen = 0;
    }
    return 0;
}

// Writes the fields at the same offsets and in the same byte orders that UnpackHeader reads,
// filling all 64 bytes of buf. A chunk with a length must also have an offset, since readers take
// offset zero to mean it is absent.
void TwoImgHeader::PackHeader(uint8_t* buf) const
{
    assert(fCmtLen == 0 || fCmtOffset != 0);
    assert(fCreatorLen == 0 || fCreatorOffset != 0);

    PutLongBE(&buf[kMagicOffset], fMagic);
    PutLongBE(&buf[kCreatorOffset], fCreator);
    PutShortLE(&buf[kHeaderLenOffset], fHeaderLen);
    PutShortLE(&buf[kVersionOffset], fVersion);
    PutLongLE(&buf[kImageFormatOffset], fImageFormat);
    PutLongLE(&buf[kFlagsOffset], fFlags);
    PutLongLE(&buf[kNumBlocksOffset], fNumBlocks);
    PutLongLE(&buf[kDataOffsetOffset], fDataOffset);
    PutLongLE(&buf[kDataLenOffset], fDataLen);
    PutLongLE(&buf[kCmtOffsetOffset], fCmtOffset);
    PutLongLE(&buf[kCmtLenOffset], fCmtLen);
    PutLongLE(&buf[kCreatorOffsetOffset], fCreatorOffset);
    PutLongLE(&buf[kCreatorLenOffset], fCreatorLen);
    for (int i = 0; i < 4; i++)
        PutLongLE(&buf[kSpareOffset + i * 4], fSpare[i]);
}

void TwoImgHeader::DumpHeader() const
{
    LOGI("--- header contents:");
    LOGI("\tmagic         = '%s' (0x%08x)", fMagicStr, fMagic);
    LOGI("\tcreator       = '%s' (0x%08x)", fCreatorStr, fCreator);
    LOGI("\theaderLen     = %u", fHeaderLen);
    LOGI("\tversion       = %u", fVersion);
    LOGI("\timageFormat   = %u", fImageFormat);
    LOGI("\tflags         = 0x%08x", fFlags);
    LOGI("\t  locked      = %s", (fFlags & kLocked) ? "true" : "false");
    // fDOSVolumeNum is read directly behind the flag test, because GetDOSVolumeNum asserts when
    // the flag is off.
    LOGI("\t  DOS volume  = %s (%d)", (fFlags & kDOSVolumeSet) ? "true" : "false",
         (fFlags & kDOSVolumeSet) ? fDOSVolumeNum : -1);
    LOGI("\tnumBlocks     = %u", fNumBlocks);
    LOGI("\tdataOffset    = %u", fDataOffset);
    LOGI("\tdataLen       = %u", fDataLen);
    LOGI("\tcmtOffset     = %u", fCmtOffset);
    LOGI("\tcmtLen        = %u", fCmtLen);
    LOGI("\tcreatorOffset = %u", fCreatorOffset);
    LOGI("\tcreatorLen    = %u", fCreatorLen);
    LOGI("---");
}

/*
 * Chunk readers. The chunk must lie inside the file, checked before anything is allocated, so a
 * length that lies cannot ask for gigabytes. The stream position is restored in every case.
 */
int TwoImgHeader::GetChunk(GenericFD* pGFD, di_off_t totalLength, uint32_t offset, uint32_t len,
                           void** pBuf)
{
    *pBuf = nullptr;
    // The sum is widened to 64 bits, so an offset and length that together pass 4 GB cannot wrap
    // to a small value and slip through.
    if ((uint64_t) offset + len > (uint64_t) totalLength) {
        LOGI("2MG chunk runs past the end of the file (off=%u, len=%u, tlen=%ld)", offset, len,
             (long) totalLength);
        return -1;
    }
    const di_off_t curPos = pGFD->Tell();
    if (curPos < 0)
        return -1;
    // The header was read from the start of the file, so the chunk lies (offset - 64) ahead.
    DIError dierr = pGFD->Seek(curPos + (di_off_t) offset - kOurHeaderLen, kSeekSet);
    if (dierr != kDIErrNone) {
        LOGI("2MG seek to chunk failed");
        (void) pGFD->Seek(curPos, kSeekSet);
        return -1;
    }
    // The length is widened before one is added for the terminator. The nothrow form turns a
    // failed allocation into an ordinary error, which ReadChunks answers by dropping the chunk.
    std::unique_ptr<char[]> buf(new (std::nothrow) char[(size_t) len + 1]);
    if (buf == nullptr) {
        (void) pGFD->Seek(curPos, kSeekSet);
        return -1;
    }
    dierr = pGFD->Read(buf.get(), len);
    (void) pGFD->Seek(curPos, kSeekSet);
    if (dierr != kDIErrNone) {
        LOGI("2MG chunk read failed");
        return -1;
    }
    buf[len] = '\0';
    *pBuf = buf.release();
    return 0;
}

// The stdio twin of the reader above, with the same steps and the same position handling. It
// returns errno where one is set and -1 otherwise. On success the caller owns the new buffer.
int TwoImgHeader::GetChunk(FILE* fp, di_off_t totalLength, uint32_t offset, uint32_t len, void** pBuf)
{
    *pBuf = nullptr;
    if ((uint64_t) offset + len > (uint64_t) totalLength) {
        LOGI("2MG chunk runs past the end of the file (off=%u, len=%u, tlen=%ld)", offset, len,
             (long) totalLength);
        return -1;
    }
    const off_t curPos = ftello(fp);
    if (curPos < 0)
        return errno != 0 ? errno : -1;
    // The position is taken just after the header, so subtracting 64 gives the header's start. The
    // offset is thus relative to the header, even if that does not lie at the start of the stream.
    if (fseeko(fp, curPos + (off_t) offset - kOurHeaderLen, SEEK_SET) != 0) {
        int err = errno != 0 ? errno : -1;
        LOGI("2MG seek to chunk failed");
        (void) fseeko(fp, curPos, SEEK_SET);
        return err;
    }
    std::unique_ptr<char[]> buf(new (std::nothrow) char[(size_t) len + 1]);
    if (buf == nullptr) {
        (void) fseeko(fp, curPos, SEEK_SET);
        return -1;
    }
    // Cleared first because a read that merely hits the end of the file need not set errno, and an
    // old value would otherwise be reported.
    errno = 0;
    size_t got = fread(buf.get(), 1, len, fp);
    int err = (got != len) ? (errno != 0 ? errno : -1) : 0;
    (void) fseeko(fp, curPos, SEEK_SET);
    if (err != 0) {
        LOGI("2MG chunk read failed");
        return err;
    }
    buf[len] = '\0';
    *pBuf = buf.release();
    return 0;
}

// Loads both optional chunks after UnpackHeader has vetted their offsets. The stream type selects
// the GetChunk overload, so one body serves both kinds. A chunk that cannot be read has its offset
// and length cleared and the result is still 0, so a damaged comment does not make the image
// unreadable.
template <typename Stream>
int TwoImgHeader::ReadChunks(Stream stream, di_off_t totalLength)
{
    if (fCmtOffset != 0 && fCmtLen != 0) {
        void* buf = nullptr;
        if (GetChunk(stream, totalLength, fCmtOffset, fCmtLen, &buf) != 0) {
            LOGI("Throwing comment away");
            fCmtOffset = fCmtLen = 0;
        } else {
            // The old buffer is freed before the new one is adopted, so a header object can be
            // read into more than once.
            delete[] fComment;
            fComment = (char*) buf;
            LOGI("Got comment: '%s'", fComment);
        }
    }
    if (fCreatorOffset != 0 && fCreatorLen != 0) {
        void* buf = nullptr;
        if (GetChunk(stream, totalLength, fCreatorOffset, fCreatorLen, &buf) != 0) {
            LOGI("Throwing creator chunk away");
            fCreatorOffset = fCreatorLen = 0;
        } else {
            delete[] fCreatorChunk;
            fCreatorChunk = (uint8_t*) buf;
        }
    }
    return 0;
}

// The stream must stand at the first header byte, which is why Test and Prep rewind first. After
// success it stands just past the header, as the chunk readers put the position back.
int TwoImgHeader::ReadHeader(GenericFD* pGFD, di_off_t totalLength)
{
    uint8_t buf[kOurHeaderLen];
    if (pGFD->Read(buf, sizeof(buf)) != kDIErrNone)
        return -1;
    if (UnpackHeader(buf, totalLength) != 0)
        return -1;
    return ReadChunks(pGFD, totalLength);
}

int TwoImgHeader::ReadHeader(FILE* fp, di_off_t totalLength)
{
    uint8_t buf[kOurHeaderLen];
    // A short file sets no stream error, so it gives -1 and not a leftover errno.
    if (fread(buf, sizeof(buf), 1, fp) != 1)
        return ferror(fp) && errno != 0 ? errno : -1;
    if (UnpackHeader(buf, totalLength) != 0)
        return -1;
    return ReadChunks(fp, totalLength);
}

// Writes the 64 bytes at the current position and does not seek, so the caller must rewind first,
// as Create does.
int TwoImgHeader::WriteHeader(GenericFD* pGFD) const
{
    uint8_t buf[kOurHeaderLen] = {};
    PackHeader(buf);
    return pGFD->Write(buf, sizeof(buf)) == kDIErrNone ? 0 : -1;
}

int TwoImgHeader::WriteHeader(FILE* fp) const
{
    uint8_t buf[kOurHeaderLen] = {};
    PackHeader(buf);
    return fwrite(buf, sizeof(buf), 1, fp) == 1 ? 0 : -1;
}

// Writes the comment and then the creator chunk with no gap, the order in which SetComment and
// SetCreatorChunk compute their offsets. It does not seek, so the caller must have the stream at
// the end of the data. With neither chunk present it writes nothing and succeeds.
int TwoImgHeader::WriteFooter(GenericFD* pGFD) const
{
    LOGI("Writing footer at offset=%ld", (long) pGFD->Tell());
    if (fCmtLen != 0 && fComment != nullptr) {
        if (pGFD->Write(fComment, fCmtLen) != kDIErrNone)
            return -1;
    }
    if (fCreatorLen != 0 && fCreatorChunk != nullptr) {
        if (pGFD->Write(fCreatorChunk, fCreatorLen) != kDIErrNone)
            return -1;
    }
    return 0;
}

int TwoImgHeader::WriteFooter(FILE* fp) const
{
    LOGI("Writing footer at offset=%ld", (long) ftello(fp));
    if (fCmtLen != 0 && fComment != nullptr) {
        // Written as one item, so a partial write counts as a failure.
        if (fwrite(fComment, fCmtLen, 1, fp) != 1)
            return -1;
    }
    if (fCreatorLen != 0 && fCreatorChunk != nullptr) {
        if (fwrite(fCreatorChunk, fCreatorLen, 1, fp) != 1)
            return -1;
    }
    return 0;
}

/* ---------------------------------------------------------------------------------------------- */
/* Wrapper2MG */

DIError Wrapper2MG::Test(GenericFD* pGFD, di_off_t wrappedLength)
{
    LOGI("Testing for 2MG");
    if (pGFD->Rewind() != kDIErrNone)
        return kDIErrGeneric;
    // This header serves only for the test and is discarded. Prep reads the file again for itself.
    TwoImgHeader header;
    if (header.ReadHeader(pGFD, wrappedLength) != 0)
        return kDIErrGeneric;
    LOGI("Looks like valid 2MG");
    return kDIErrNone;
}

// Reads the header, reports the data's length, physical format and sector order, and hands back a
// new GenericFD that starts at the data. *ppNewGFD is set only on success, and the caller then
// owns it. The other outputs may already have been changed when a nibble length or the final Open
// fails.
DIError Wrapper2MG::Prep(GenericFD* pGFD, di_off_t wrappedLength, bool readOnly, di_off_t* pLength,
                         DiskImg::PhysicalFormat* pPhysical, DiskImg::SectorOrder* pOrder,
                         int16_t* pDiskVolNum, LinearBitmap** /*ppBadBlockMap*/, GenericFD** ppNewGFD)
{
    LOGI("Prepping for 2MG");
    TwoImgHeader header;
    if (pGFD->Rewind() != kDIErrNone || header.ReadHeader(pGFD, wrappedLength) != 0)
        return kDIErrGeneric;

    // *pDiskVolNum is left as the caller set it when the image names no volume.
    if (header.fFlags & TwoImgHeader::kDOSVolumeSet)
        *pDiskVolNum = header.GetDOSVolumeNum();

    *pLength = header.fDataLen;
    *pPhysical = DiskImg::kPhysicalFormatSectors;
    switch (header.fImageFormat) {
    case TwoImgHeader::kImageFormatDOS:
        *pOrder = DiskImg::kSectorOrderDOS;
        break;
    case TwoImgHeader::kImageFormatProDOS:
        *pOrder = DiskImg::kSectorOrderProDOS;
        break;
    case TwoImgHeader::kImageFormatNibble:
        *pOrder = DiskImg::kSectorOrderPhysical;
        // Only the total length shows which nibble layout this is: 232960 bytes means 6656 per
        // track and 223440 means 6384. Any other length is refused.
        if (header.fDataLen == kNibbleLen6656) {
            LOGI("  Prepping for 6656-byte 2MG-NIB");
            *pPhysical = DiskImg::kPhysicalFormatNib525_6656;
        } else if (header.fDataLen == kNibbleLen6384) {
            LOGI("  Prepping for 6384-byte 2MG-NB2");
            *pPhysical = DiskImg::kPhysicalFormatNib525_6384;
        } else {
            LOGI("  NIB 2MG with length=%ld rejected", (long) header.fDataLen);
            return kDIErrWrongImageSize;
        }
        break;
    default:
        // ReadHeader refuses every other format.
        assert(false);
        return kDIErrInternal;
    }

    // Held by a smart pointer so that a failed Open frees it. Opening at fDataOffset, not at a
    // fixed 64, allows for files whose data starts further on.
    std::unique_ptr<GFDGFD> pNewGFD(new GFDGFD);
    DIError dierr = pNewGFD->Open(pGFD, header.fDataOffset, readOnly);
    if (dierr != kDIErrNone)
        return dierr;
    *ppNewGFD = pNewGFD.release();
    return kDIErrNone;
}

// Writes a new header to the wrapper file and returns a GenericFD for the data area behind it. No
// data, comment or creator chunk is written here, so the wrapped length is just the data length
// plus 64. The two outputs are set only on success.
DIError Wrapper2MG::Create(di_off_t length, DiskImg::PhysicalFormat physical, DiskImg::SectorOrder order,
                           int16_t dosVolumeNum, GenericFD* pWrapperGFD, di_off_t* pWrappedLength,
                           GenericFD** pDataFD)
{
    TwoImgHeader header;

    switch (physical) {
    case DiskImg::kPhysicalFormatSectors: {
        // The last test keeps the casts to uint32_t below lossless. It allows at most 8388607
        // blocks, or 4294966784 bytes, which is the largest multiple of 512 that fits in 32 bits.
        if (length <= 0 || length % kBlockSize != 0 || length / kBlockSize > UINT32_MAX / kBlockSize) {
            LOGI("Invalid 2MG length %ld", (long) length);
            return kDIErrInvalidArg;
        }
        int imageFormat;
        if (order == DiskImg::kSectorOrderProDOS) {
            imageFormat = TwoImgHeader::kImageFormatProDOS;
        } else if (order == DiskImg::kSectorOrderDOS) {
            imageFormat = TwoImgHeader::kImageFormatDOS;
        } else {
            LOGI("Invalid 2MG sector order %d", order);
            return kDIErrInvalidArg;
        }
        if (header.InitHeader(imageFormat, (uint32_t) length, (uint32_t) (length / kBlockSize)) != 0) {
            LOGI("TwoImg InitHeader failed (len=%ld)", (long) length);
            return kDIErrInvalidArg;
        }
        break;
    }
    case DiskImg::kPhysicalFormatNib525_6656:
        if (length != kNibbleLen6656) {
            LOGI("Invalid 2MG nibble length %ld", (long) length);
            return kDIErrInvalidArg;
        }
        if (header.InitHeader(TwoImgHeader::kImageFormatNibble, kNibbleLen6656, kNibbleBlocks) != 0) {
            LOGI("TwoImg InitHeader failed (len=%ld)", (long) length);
            return kDIErrInvalidArg;
        }
        break;
    // This also refuses the 6384-byte nibble format, which Prep can open but Create does not
    // produce.
    default:
        LOGI("Invalid 2MG physical %d", physical);
        return kDIErrInvalidArg;
    }

    // This has to follow InitHeader, which resets fFlags, and precede WriteHeader, which stores
    // them. Apart from the not-set value, the number must be 0 to 255, as SetDOSVolumeNum asserts.
    if (dosVolumeNum != DiskImg::kVolumeNumNotSet)
        header.SetDOSVolumeNum(dosVolumeNum);

    DIError dierr = pWrapperGFD->Rewind();
    if (dierr != kDIErrNone)
        return dierr;
    int cc = header.WriteHeader(pWrapperGFD);
    if (cc != 0) {
        LOGI("ERROR: 2MG header write failed (cc=%d)", cc);
        return kDIErrGeneric;
    }

    std::unique_ptr<GFDGFD> pNewGFD(new GFDGFD);
    // The offset matches the fDataOffset that InitHeader stored, so data written through the new
    // descriptor lands where Prep will look for it.
    dierr = pNewGFD->Open(pWrapperGFD, TwoImgHeader::kOurHeaderLen, false);
    if (dierr != kDIErrNone)
        return dierr;
    *pWrappedLength = length + TwoImgHeader::kOurHeaderLen;
    *pDataFD = pNewGFD.release();
    return kDIErrNone;
}

}  // namespace DiskImgLib
