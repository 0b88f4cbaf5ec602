/*
 * DDD.h: the DDD container (.ddd): one 140 KB 5.25-inch disk (35 tracks of 16 sectors, DOS order)
 * compressed track by track with a small bit code: per track the 20 most frequent byte values get
 * short codes, runs of four or more equal bytes are (value, count) pairs, the rest are literals.
 *
 * WrapperDDD decompresses the whole disk into memory at Prep and compresses it again at Flush,
 * replacing the file in one piece. PackDisk and UnpackDisk work on any pair of streams, so tests and
 * benchmarks use them directly. Uses the generic file descriptors only. Called by the container
 * tables in DiskImgAnalysis.cpp.
 */
#ifndef DISKIMG_DDD_H
#define DISKIMG_DDD_H

#include "DiskImgDetail.h"

namespace DiskImgLib {

class WrapperDDD : public ImageWrapper {
public:
    static constexpr int kNumTracks = 35;
    static constexpr int kTrackLen = 4096;
    static constexpr long kDiskLen = (long) kNumTracks * kTrackLen;    // 143,360
    static constexpr uint32_t kSignature = 0xd0bfc903;                  // little-endian at offset 0
    static constexpr int kNumFavorites = 20;
    static constexpr int kMinRun = 4;
    static constexpr int kMaxRun = 256;
    static constexpr int kMaxExcessBytes = 256;

    WrapperDDD() : fDiskVolumeNum(DiskImg::kVolumeNumNotSet) {}

    static DIError Test(GenericFD* pGFD, di_off_t wrappedLength);
    DIError Prep(GenericFD* pGFD, di_off_t wrappedLength, bool readOnly, di_off_t* pLength,
                 DiskImg::PhysicalFormat* pPhysical, DiskImg::SectorOrder* pOrder, int16_t* pDiskVolNum,
                 LinearBitmap** ppBadBlockMap, GenericFD** ppNewGFD) override;
    DIError Create(di_off_t length, DiskImg::PhysicalFormat physical, DiskImg::SectorOrder order,
                   int16_t dosVolumeNum, GenericFD* pWrapperGFD, di_off_t* pWrappedLength,
                   GenericFD** pDataFD) override;
    DIError Flush(GenericFD* pWrapperGFD, GenericFD* pDataGFD, di_off_t dataLen,
                  di_off_t* pWrappedLen) override;
    bool HasFastFlush() const override { return false; }
    bool IsDamaged() const override { return false; }
    const char* GetCompressionName() const override { return "DDD bit codes"; }

    /*
     * The bit stream over a descriptor: bits are taken from and put into each byte from its most
     * significant bit down, one byte read or written at a time.
     */
    class BitBuffer {
    public:
        BitBuffer() : fpGFD(nullptr), fBits(0), fBitCount(0), fIOFailure(false) {}
        void SetFile(GenericFD* pGFD) { fpGFD = pGFD; }

        /* The next numBits bits, the first one read as the most significant bit of the result. */
        uint8_t GetBits(int numBits);
        /* Appends the numBits low bits of bits, least significant first. */
        void PutBits(uint8_t bits, int numBits);
        /* Whether a read or write through the descriptor has failed; stays set once it has. */
        bool IOFailure() const { return fIOFailure; }

        static uint8_t Reverse(uint8_t val);

    private:
        GenericFD* fpGFD;
        uint8_t fBits;
        int fBitCount;
        bool fIOFailure;
    };

    /* Compresses the 143,360 bytes at pSrcGFD's start into pDstGFD from its current position. */
    static DIError PackDisk(GenericFD* pSrcGFD, GenericFD* pDstGFD, int16_t diskVolNum);
    /* Decompresses from pGFD's current position into 143,360 bytes of pNewGFD. */
    static DIError UnpackDisk(GenericFD* pGFD, GenericFD* pNewGFD, int16_t* pDiskVolNum);

private:
    static DIError CheckForRuns(GenericFD* pGFD);
    static bool UnpackTrack(BitBuffer* pBitBuffer, uint8_t* trackBuf);
    static DIError PackToBuffer(GenericFD* pSrcGFD, int16_t diskVolNum, GFDBuffer* pPacked);
    static DIError PackStream(const uint8_t* disk, int16_t diskVolNum, bool zeroRuns, GFDBuffer* pPacked);
    /* zeroRuns codes zero bytes that are not favourites as runs, however short. */
    static void PackTrack(const uint8_t* trackBuf, BitBuffer* pBitBuf, bool zeroRuns);
    static void ComputeFreqCounts(const uint8_t* trackBuf, uint16_t* freqCounts);
    static void ComputeFavorites(uint16_t* freqCounts, uint8_t* favorites);
    static int RunLength(const uint8_t* trackBuf, int pos);

    int16_t fDiskVolumeNum;
};

}  // namespace DiskImgLib

#endif  // DISKIMG_DDD_H
