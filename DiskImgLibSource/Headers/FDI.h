/*
 * FDI.h: the FDI container (.fdi, version 2.0 or later), read only: floppy tracks recorded as the
 * timings of their flux pulses. Pulse-stream tracks are turned into a bit stream by following the
 * drive's speed over one revolution and cut into disk bytes; blank tracks read as sync bytes.
 *
 * A 5.25-inch disk becomes up to 40 variable-length nibble tracks for the nibble layer (Nibble.cpp);
 * a 3.5-inch disk becomes an 800 KB block image in ProDOS order through Nibble35, with the sectors
 * that could not be read in a bad-block map. Uses the generic file descriptors only. Called by the
 * container tables in DiskImgAnalysis.cpp and by tests.
 */
#ifndef DISKIMG_FDI_H
#define DISKIMG_FDI_H

#include "DiskImgDetail.h"

#include <vector>

namespace DiskImgLib {

class WrapperFDI : public ImageWrapper {
public:
    static constexpr const char* kFDIMagic = "Formatted Disk Image file\r\n";
    static constexpr int kFDIMagicLen = 27;
    static constexpr int kHeaderLen = 512;
    static constexpr int kMinHeaderVersion = 0x0200;
    static constexpr int kTrackDescrOffset = 152;
    static constexpr int kMaxTrackEntries = (kHeaderLen - kTrackDescrOffset) / 2;

    enum DiskType { kDiskType8 = 0, kDiskType525 = 1, kDiskType35 = 2, kDiskType3 = 3 };

    /* Geometry of what the library decodes. */
    static constexpr int kMaxNibbleTracks525 = DiskImg::kMaxNibbleTracks525;   // 40
    static constexpr int kTrackCount525 = DiskImg::kTrackCount525;             // 35
    static constexpr int kTrackAllocSize = DiskImg::kTrackAllocSize;           // 6656
    static constexpr int kBlankTrackLen = DiskImg::kTrackLenNb2525;            // 6384 bytes of 0xff
    static constexpr int kMaxCylinders35 = 80;
    static constexpr int kNumBlocks35 = 1600;

    /* Limits of one pulse track. */
    static constexpr long kMinPulses = 64;
    static constexpr long kMaxPulses = 131072;
    static constexpr int kBitBufferSize = 12800;    // bytes of bits per revolution
    static constexpr int kNibbleBufLen = 10240;     // disk bytes per revolution

    WrapperFDI();

    static DIError Test(GenericFD* pGFD, di_off_t wrappedLength);
    DIError Prep(GenericFD* pGFD, di_off_t wrappedLength, bool readOnly, di_off_t* pLength,
                 DiskImg::PhysicalFormat* pPhysical, DiskImg::SectorOrder* pOrder, int16_t* pDiskVolNum,
                 LinearBitmap** ppBadBlockMap, GenericFD** ppNewGFD) override;
    DIError Create(di_off_t, DiskImg::PhysicalFormat, DiskImg::SectorOrder, int16_t, GenericFD*, di_off_t*,
                   GenericFD**) override {
        return kDIErrGeneric;
    }
    DIError Flush(GenericFD*, GenericFD*, di_off_t, di_off_t*) override { return kDIErrGeneric; }
    bool HasFastFlush() const override { return false; }
    bool IsDamaged() const override { return false; }

    int GetNibbleTrackLength(DiskImg::PhysicalFormat physical, int track) const override;
    void SetNibbleTrackLength(int track, int length) override;
    int GetNibbleTrackOffset(DiskImg::PhysicalFormat physical, int track) const override;
    int GetNibbleNumTracks() const override { return fNibbleTrackInfo.numTracks; }

    /*
     * Turns one pulse-stream track (its data and length) into disk bytes at the given bit rate.
     * Returns the number of disk bytes, or -1 when the track cannot be decoded.
     */
    static long DecodePulseTrack(const uint8_t* inputBuf, long inputLen, int bitRate, uint8_t* nibbleBuf,
                                 long nibbleBufLen);

private:
    struct NibbleTrackInfo {
        int numTracks;
        int length[kMaxNibbleTracks525];
        int offset[kMaxNibbleTracks525];
    };

    static void GetTrackInfo(uint16_t trackDescr, int* pType, long* pSizePages);
    void DumpHeader() const;
    uint16_t TrackDescr(int entry) const;
    DIError ReadTrackData(GenericFD* pGFD, di_off_t wrappedLength, long size, std::vector<uint8_t>* pBuf);
    DIError UnpackDisk525(GenericFD* pGFD, di_off_t wrappedLength, GenericFD* pNewGFD, int numTracks);
    DIError UnpackDisk35(GenericFD* pGFD, di_off_t wrappedLength, GenericFD* pNewGFD, int numCyls,
                         LinearBitmap* pBadBlockMap);

    uint8_t fHeaderBuf[kHeaderLen];
    NibbleTrackInfo fNibbleTrackInfo;
};

}  // namespace DiskImgLib

#endif  // DISKIMG_FDI_H
