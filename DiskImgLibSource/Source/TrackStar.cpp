/*
 * TrackStar.cpp: TrackStar .app images, 40 or 80 records of 6656 bytes, one per track or half track.
 *
 * An opened file is unpacked into 40 tracks at a 6656-byte stride (half tracks are not used); a new
 * image holds its tracks at a 6525-byte stride. Either way the nibble layer finds each track through
 * the recorded offset and length, and a flush writes every track from there.
 */
#include "TrackStar.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace DiskImgLib {

namespace {

constexpr uint8_t kUnpackFill = 0x11;      // pads an unpacked track to its full record size
constexpr uint8_t kRecordFill = 0x80;      // bytes past the valid ones in records written here
constexpr uint8_t kFakeTrackByte = 0xff;   // tracks a 35-track image does not have
constexpr const char* kDefaultDescription = "(created by Ostrel)";

}  // namespace

WrapperTrackStar::WrapperTrackStar() : fFileTrackCount(0), fReadOnly(false), fStorageName(nullptr)
{
    fNibbleTrackInfo.numTracks = -1;
    for (int i = 0; i < kTrackStarNumTracks; i++) {
        fNibbleTrackInfo.length[i] = 0;
        fNibbleTrackInfo.offset[i] = 0;
    }
}

WrapperTrackStar::~WrapperTrackStar()
{
    delete[] fStorageName;
}

/* Valid disk bytes of a record; the field holds 0 for a full track. */
int WrapperTrackStar::RecordTrackLength(const uint8_t* record)
{
    int len = GetShortLE(record + kLengthOffset);
    return len == 0 ? kMaxTrackLen : len;
}

/* One record: the zero area, a sane length, and disk bytes that all have their high bit. */
DIError WrapperTrackStar::VerifyTrack(int track, const uint8_t* trackBuf)
{
    if (trackBuf[kZeroCheckOffset] != 0) {
        LOGI("   TrackStar track=%d found nonzero at 129", track);
        return kDIErrGeneric;
    }
    const int rawLen = GetShortLE(trackBuf + kLengthOffset);
    if (rawLen > kMaxTrackLen) {
        LOGI("   TrackStar track=%d len=%d exceeds max (%d)", track, rawLen, kMaxTrackLen);
        return kDIErrGeneric;
    }
    const int len = RecordTrackLength(trackBuf);
    for (int i = 0; i < len; i++) {
        if ((trackBuf[kDataOffset + i] & 0x80) == 0) {
            LOGI("   TrackStar track=%d found invalid data 0x%02x at %d", track, trackBuf[kDataOffset + i],
                 kDataOffset + i);
            return kDIErrGeneric;
        }
    }
    if (track == 0) {
        char msg[kCommentFieldLen + 1];
        memcpy(msg, trackBuf, kCommentFieldLen);
        msg[kCommentFieldLen] = '\0';
        LOGI("   TrackStar msg='%s'", msg);
    }
    return kDIErrNone;
}

DIError WrapperTrackStar::Test(GenericFD* pGFD, di_off_t wrappedLength)
{
    LOGI("Testing for TrackStar");
    int numTracks;
    if (wrappedLength == kFileLen40)
        numTracks = kTrackStarNumTracks;
    else if (wrappedLength == kFileLen80)
        numTracks = 2 * kTrackStarNumTracks;
    else
        return kDIErrGeneric;
    LOGI("  Checking for %d-track image", numTracks);

    DIError dierr = pGFD->Rewind();
    if (dierr != kDIErrNone)
        return dierr;
    std::unique_ptr<uint8_t[]> record(new (std::nothrow) uint8_t[kFileTrackStorageLen]);
    if (record == nullptr)
        return kDIErrMalloc;
    for (int t = 0; t < numTracks; t++) {
        dierr = pGFD->Read(record.get(), kFileTrackStorageLen);
        if (dierr != kDIErrNone)
            return dierr;
        dierr = VerifyTrack(t, record.get());
        if (dierr != kDIErrNone)
            return dierr;
    }
    LOGI("  TrackStar tracks verified");
    return kDIErrNone;
}

DIError WrapperTrackStar::Prep(GenericFD* pGFD, di_off_t wrappedLength, bool readOnly, di_off_t* pLength,
                               DiskImg::PhysicalFormat* pPhysical, DiskImg::SectorOrder* pOrder,
                               int16_t* /*pDiskVolNum*/, LinearBitmap** /*ppBadBlockMap*/,
                               GenericFD** ppNewGFD)
{
    LOGI("Prepping for TrackStar");
    fReadOnly = readOnly;
    if (wrappedLength == kFileLen40) {
        fFileTrackCount = kTrackStarNumTracks;
    } else if (wrappedLength == kFileLen80) {
        fFileTrackCount = 2 * kTrackStarNumTracks;
    } else {
        LOGI("  TrackStar unexpected length %ld", (long) wrappedLength);
        return kDIErrInternal;
    }

    DIError dierr = Unpack(pGFD, wrappedLength, ppNewGFD);
    if (dierr != kDIErrNone)
        return dierr;
    *pLength = kFileLen40;
    *pPhysical = DiskImg::kPhysicalFormatNib525_Var;
    *pOrder = DiskImg::kSectorOrderPhysical;
    return kDIErrNone;
}

/*
 * Reads every record; whole tracks go into a new 40-track buffer, last disk byte of the record first.
 * The records themselves are kept so that a flush can leave their descriptions and half tracks alone.
 */
DIError WrapperTrackStar::Unpack(GenericFD* pGFD, di_off_t wrappedLength, GenericFD** ppNewGFD)
{
    std::vector<uint8_t> file;
    DIError dierr = ReadWholeFile(pGFD, wrappedLength, &file);
    if (dierr != kDIErrNone) {
        LOGI("  TrackStar read failed (err=%d)", dierr);
        return dierr;
    }

    uint8_t* buf = (uint8_t*) malloc((size_t) kFileLen40);
    if (buf == nullptr)
        return kDIErrMalloc;
    auto pData = std::make_unique<GFDBuffer>();
    dierr = pData->Open(buf, kFileLen40, true, false, false);
    if (dierr != kDIErrNone) {
        free(buf);
        return dierr;
    }

    const int stride = fFileTrackCount == kTrackStarNumTracks ? 1 : 2;
    for (int t = 0; t < kTrackStarNumTracks; t++) {
        const uint8_t* record = file.data() + (size_t) t * stride * kFileTrackStorageLen;
        // Test has checked this already when the analysis chose the container; a caller that
        // skipped it still gets no read past the record.
        if (GetShortLE(record + kLengthOffset) > kMaxTrackLen) {
            LOGI("  TrackStar track %d has a bad length, refusing", t);
            return kDIErrUnexpectedContents;
        }
        const int len = RecordTrackLength(record);
        uint8_t* track = buf + (size_t) t * kFileTrackStorageLen;
        memset(track, kUnpackFill, kFileTrackStorageLen);
        for (int i = 0; i < len; i++)
            track[i] = record[kDataOffset + len - 1 - i];
        fNibbleTrackInfo.offset[t] = t * kFileTrackStorageLen;
        fNibbleTrackInfo.length[t] = len;
    }
    fNibbleTrackInfo.numTracks = kTrackStarNumTracks;
    fOrigFile = std::move(file);
    *ppNewGFD = pData.release();
    return kDIErrNone;
}

DIError WrapperTrackStar::Create(di_off_t length, DiskImg::PhysicalFormat physical, DiskImg::SectorOrder order,
                                 int16_t /*dosVolumeNum*/, GenericFD* /*pWrapperGFD*/,
                                 di_off_t* pWrappedLength, GenericFD** pDataFD)
{
    assert(length == (di_off_t) kMaxTrackLen * kTrackCount525 ||
           length == (di_off_t) kMaxTrackLen * kTrackStarNumTracks);
    assert(physical == DiskImg::kPhysicalFormatNib525_Var);
    assert(order == DiskImg::kSectorOrderPhysical);
    (void) physical;
    (void) order;
    if (length != (di_off_t) kMaxTrackLen * kTrackCount525 &&
        length != (di_off_t) kMaxTrackLen * kTrackStarNumTracks) {
        LOGI("  TrackStar can't create %ld bytes of tracks", (long) length);
        return kDIErrInvalidArg;
    }

    fFileTrackCount = 0;
    fOrigFile.clear();
    fNibbleTrackInfo.numTracks = (int) (length / kMaxTrackLen);
    for (int t = 0; t < fNibbleTrackInfo.numTracks; t++) {
        fNibbleTrackInfo.offset[t] = t * kMaxTrackLen;
        fNibbleTrackInfo.length[t] = kMaxTrackLen;
    }

    auto pData = std::make_unique<GFDBuffer>();
    DIError dierr = pData->Open(nullptr, length, true, false, false);
    if (dierr != kDIErrNone)
        return dierr == kDIErrMalloc ? kDIErrMalloc : dierr;
    *pWrappedLength = 0;    // nothing is in the file until the first flush
    *pDataFD = pData.release();
    return kDIErrNone;
}

/*
 * Builds the whole file in memory: each track written from its offset and length, last byte first,
 * high bits set. A created image gets 40 fresh records (tracks it does not have become 0xff bytes);
 * an opened one keeps its records' descriptions and its half tracks.
 */
DIError WrapperTrackStar::BuildFile(GenericFD* pDataGFD, std::vector<uint8_t>* pFile) const
{
    const bool opened = fFileTrackCount != 0;
    std::vector<uint8_t>& file = *pFile;
    try {
        if (opened)
            file = fOrigFile;
        else
            file.assign((size_t) kFileLen40, kRecordFill);
    } catch (const std::bad_alloc&) {
        return kDIErrMalloc;
    }

    const char* descr = (fStorageName != nullptr && fStorageName[0] != '\0') ? fStorageName : kDefaultDescription;
    size_t descrLen = strlen(descr);
    if (descrLen > (size_t) kCommentFieldLen)
        descrLen = kCommentFieldLen;

    const int stride = (opened && fFileTrackCount != kTrackStarNumTracks) ? 2 : 1;
    std::vector<uint8_t> trackBuf(kMaxTrackLen);
    for (int t = 0; t < kTrackStarNumTracks; t++) {
        uint8_t* record = file.data() + (size_t) t * stride * kFileTrackStorageLen;
        if (!opened) {
            memset(record, ' ', kCommentFieldLen);
            memcpy(record, descr, descrLen);
            memset(record + kCommentFieldLen, 0, kDataOffset - kCommentFieldLen);
        }
        memset(record + kDataOffset, kRecordFill, kLengthOffset - kDataOffset);

        int n;
        if (t < fNibbleTrackInfo.numTracks) {
            n = fNibbleTrackInfo.length[t];
            if (n < 1 || n > kMaxTrackLen) {
                LOGI("  TrackStar track %d has bad length %d", t, n);
                return kDIErrInternal;
            }
            DIError dierr = pDataGFD->Seek(fNibbleTrackInfo.offset[t], kSeekSet);
            if (dierr == kDIErrNone)
                dierr = pDataGFD->Read(trackBuf.data(), (size_t) n);
            if (dierr != kDIErrNone) {
                LOGI("  TrackStar read of track %d failed (err=%d)", t, dierr);
                return dierr;
            }
        } else {
            LOGI("   TrackStar faking track %d", t);
            n = kMaxTrackLen;
            memset(trackBuf.data(), kFakeTrackByte, (size_t) n);
        }
        for (int i = 0; i < n; i++)
            record[kDataOffset + n - 1 - i] = trackBuf[i] | 0x80;
        PutShortLE(record + kLengthOffset, (uint16_t) (n == kMaxTrackLen ? 0 : n));
    }
    return kDIErrNone;
}

DIError WrapperTrackStar::Flush(GenericFD* pWrapperGFD, GenericFD* pDataGFD, di_off_t dataLen,
                                di_off_t* pWrappedLen)
{
    if (fFileTrackCount == 0) {
        assert(dataLen == (di_off_t) kMaxTrackLen * kTrackCount525 ||
               dataLen == (di_off_t) kMaxTrackLen * kTrackStarNumTracks);
    } else {
        assert(dataLen == kFileLen40);
    }
    (void) dataLen;

    std::vector<uint8_t> file;
    DIError dierr = BuildFile(pDataGFD, &file);
    if (dierr != kDIErrNone)
        return dierr;
    dierr = ReplaceContainerBytes(pWrapperGFD, file.data(), file.size());
    if (dierr != kDIErrNone) {
        LOGI("  TrackStar write failed (err=%d)", dierr);
        return dierr;
    }
    *pWrappedLen = (di_off_t) file.size();
    return kDIErrNone;
}

void WrapperTrackStar::SetStorageName(const char* name)
{
    delete[] fStorageName;
    fStorageName = name != nullptr ? StrcpyNew(name) : nullptr;
}

int WrapperTrackStar::GetNibbleTrackLength(DiskImg::PhysicalFormat physical, int track) const
{
    assert(physical == DiskImg::kPhysicalFormatNib525_Var);
    assert(fNibbleTrackInfo.numTracks > 0);
    (void) physical;
    // A track the image does not have reads as nothing; the nibble layer refuses it.
    if (track < 0 || track >= fNibbleTrackInfo.numTracks)
        return 0;
    return fNibbleTrackInfo.length[track];
}

int WrapperTrackStar::GetNibbleTrackOffset(DiskImg::PhysicalFormat physical, int track) const
{
    assert(physical == DiskImg::kPhysicalFormatNib525_Var);
    assert(fNibbleTrackInfo.numTracks > 0);
    (void) physical;
    if (track < 0 || track >= fNibbleTrackInfo.numTracks)
        return -1;
    return fNibbleTrackInfo.offset[track];
}

void WrapperTrackStar::SetNibbleTrackLength(int track, int length)
{
    assert(track >= 0 && track < fNibbleTrackInfo.numTracks);
    assert(length > 0 && length <= kMaxTrackLen);
    if (track < 0 || track >= fNibbleTrackInfo.numTracks || length <= 0 || length > kMaxTrackLen)
        return;
    // A refused track write still reports its length; the stored track has not changed.
    if (fReadOnly) {
        LOGI("  TrackStar: read-only, keeping length of track %d", track);
        return;
    }
    LOGI("  TrackStar: set length of track %d to %d", track, length);
    fNibbleTrackInfo.length[track] = length;
}

}  // namespace DiskImgLib
