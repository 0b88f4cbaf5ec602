/*
 * TrackStar.h: the TrackStar container (.app): the raw nibble tracks of a 5.25-inch disk as a
 * TrackStar card reads them, one 6656-byte record per track (a description, the track's disk bytes
 * stored last byte first, and the count of valid bytes), 40 records or 80 with half tracks.
 *
 * WrapperTrackStar unpacks the whole file into memory at Prep and supplies the per-track offsets and
 * lengths that the nibble layer (Nibble.cpp) asks for; a flush rebuilds every record and replaces the
 * file in one piece. Uses the generic file descriptors only. Called by the container tables in
 * DiskImgAnalysis.cpp and by tests.
 */
#ifndef DISKIMG_TRACKSTAR_H
#define DISKIMG_TRACKSTAR_H

#include "DiskImgDetail.h"

#include <vector>

namespace DiskImgLib {

class WrapperTrackStar : public ImageWrapper {
public:
    static constexpr int kFileTrackStorageLen = 6656;                      // one record in the file
    static constexpr int kMaxTrackLen = DiskImg::kTrackLenTrackStar525;    // most disk bytes per track
    static constexpr int kTrackStarNumTracks = 40;
    static constexpr int kTrackCount525 = DiskImg::kTrackCount525;

    /* Record layout. */
    static constexpr int kCommentFieldLen = 46;
    static constexpr int kZeroCheckOffset = 128;    // last byte of the zero area
    static constexpr int kDataOffset = 129;
    static constexpr int kLengthOffset = 6654;

    static constexpr di_off_t kFileLen40 = (di_off_t) kTrackStarNumTracks * kFileTrackStorageLen;
    static constexpr di_off_t kFileLen80 = 2 * kFileLen40;

    WrapperTrackStar();
    ~WrapperTrackStar() override;

    static DIError Test(GenericFD* pGFD, di_off_t wrappedLength);
    DIError Prep(GenericFD* pGFD, di_off_t wrappedLength, bool readOnly, di_off_t* pLength,
                 DiskImg::PhysicalFormat* pPhysical, DiskImg::SectorOrder* pOrder, int16_t* pDiskVolNum,
                 LinearBitmap** ppBadBlockMap, GenericFD** ppNewGFD) override;
    DIError Create(di_off_t length, DiskImg::PhysicalFormat physical, DiskImg::SectorOrder order,
                   int16_t dosVolumeNum, GenericFD* pWrapperGFD, di_off_t* pWrappedLength,
                   GenericFD** pDataFD) override;
    DIError Flush(GenericFD* pWrapperGFD, GenericFD* pDataGFD, di_off_t dataLen,
                  di_off_t* pWrappedLen) override;
    void SetStorageName(const char* name) override;
    bool HasFastFlush() const override { return false; }

    int GetNibbleTrackLength(DiskImg::PhysicalFormat physical, int track) const override;
    void SetNibbleTrackLength(int track, int length) override;
    int GetNibbleTrackOffset(DiskImg::PhysicalFormat physical, int track) const override;
    int GetNibbleNumTracks() const override { return kTrackStarNumTracks; }

private:
    struct NibbleTrackInfo {
        int numTracks;
        int length[kTrackStarNumTracks];
        int offset[kTrackStarNumTracks];
    };

    static DIError VerifyTrack(int track, const uint8_t* trackBuf);
    static int RecordTrackLength(const uint8_t* record);
    DIError Unpack(GenericFD* pGFD, di_off_t wrappedLength, GenericFD** ppNewGFD);
    DIError BuildFile(GenericFD* pDataGFD, std::vector<uint8_t>* pFile) const;

    int fFileTrackCount;            // records in the opened file (40 or 80); 0 for a created image
    bool fReadOnly;                 // opened read-only: track lengths never change
    char* fStorageName;
    NibbleTrackInfo fNibbleTrackInfo;
    std::vector<uint8_t> fOrigFile; // an opened file's records: their descriptions and half tracks stay
};

}  // namespace DiskImgLib

#endif  // DISKIMG_TRACKSTAR_H
