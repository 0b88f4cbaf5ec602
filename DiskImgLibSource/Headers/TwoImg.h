/*
 * TwoImg.h: the 2IMG container (.2mg, .2img): a 64-byte header that says where the disk data lies,
 * its order and length, followed by the data and optionally a comment and a creator chunk.
 *
 * TwoImgHeader reads, validates and writes the header and its two chunks; Wrapper2MG is the
 * ImageWrapper built on it. The data is used in place through a window onto the container's
 * stream, so flushing costs nothing and the chunks stay in the file untouched.
 *
 * Uses the generic file descriptors and byte-order helpers only. Called by the container tables in
 * DiskImgAnalysis.cpp (opening and creating) and by tests.
 */
#ifndef DISKIMG_TWOIMG_H
#define DISKIMG_TWOIMG_H

#include "DiskImgDetail.h"

#include <cstdio>

namespace DiskImgLib {

/*
 * The 2IMG header with its comment and creator chunk. Integers are little-endian in the file except
 * the two four-character codes, which read as big-endian values.
 */
class TwoImgHeader {
public:
    TwoImgHeader();
    virtual ~TwoImgHeader();
    TwoImgHeader(const TwoImgHeader&) = delete;
    TwoImgHeader& operator=(const TwoImgHeader&) = delete;

    static constexpr uint32_t kMagic = 0x32494d47;         // "2IMG"
    static constexpr uint32_t kCreatorOurs = 0x4f735472;   // "OsTr", written into new headers
    static constexpr uint32_t kCreatorWOOF = 0x574f4f46;   // "WOOF", may leave dataLen at zero
    static constexpr int kOurHeaderLen = 64;
    static constexpr uint16_t kOurVersion = 1;
    static constexpr uint32_t kDOSVolumeSet = 0x00000100;
    static constexpr uint32_t kDOSVolumeMask = 0x000000ff;
    static constexpr uint32_t kLocked = 0x80000000;

    enum ImageFormat {
        kImageFormatDOS = 0,
        kImageFormatProDOS = 1,
        kImageFormatNibble = 2,
    };

    /* Fills a header for a new image; 0 on success, -1 for impossible sizes. */
    int InitHeader(int imageFormat, uint32_t imageSize, uint32_t imageBlockCount);

    /*
     * Reads and validates the header at the current position (the start of the file), then loads
     * the comment and creator chunk. 0 on success, else -1 or a host errno.
     */
    int ReadHeader(FILE* fp, di_off_t totalLength);
    int ReadHeader(GenericFD* pGFD, di_off_t totalLength);

    /* Writes the 64 header bytes at the current position; 0 or -1. */
    int WriteHeader(FILE* fp) const;
    int WriteHeader(GenericFD* pGFD) const;

    /* Writes the comment, then the creator chunk, at the current position; 0 or -1. */
    int WriteFooter(FILE* fp) const;
    int WriteFooter(GenericFD* pGFD) const;

    /* Conversion between the 64 bytes and the members; Unpack returns 0 or -1 (invalid header). */
    int UnpackHeader(const uint8_t* buf, di_off_t totalLength);
    void PackHeader(uint8_t* buf) const;

    void DumpHeader() const;

    const char* GetComment() const { return fComment; }
    void SetComment(const char* comment);
    const void* GetCreatorChunk() const { return fCreatorChunk; }
    void SetCreatorChunk(const void* creatorBlock, long len);

    int16_t GetDOSVolumeNum() const;
    void SetDOSVolumeNum(int16_t dosVolumeNum);

    const char* GetMagicStr() const { return fMagicStr; }
    const char* GetCreatorStr() const { return fCreatorStr; }

    uint32_t fMagic;
    uint32_t fCreator;
    uint16_t fHeaderLen;
    uint16_t fVersion;
    uint32_t fImageFormat;
    uint32_t fFlags;
    uint32_t fNumBlocks;
    uint32_t fDataOffset;
    uint32_t fDataLen;
    uint32_t fCmtOffset;
    uint32_t fCmtLen;
    uint32_t fCreatorOffset;
    uint32_t fCreatorLen;
    uint32_t fSpare[4];

private:
    /* Loads one chunk at an absolute file offset; 0 and an owned, NUL-terminated buffer on success. */
    int GetChunk(GenericFD* pGFD, di_off_t totalLength, uint32_t offset, uint32_t len, void** pBuf);
    int GetChunk(FILE* fp, di_off_t totalLength, uint32_t offset, uint32_t len, void** pBuf);
    /* Reads both chunks after a valid header, dropping any that cannot be read. */
    template <typename Stream> int ReadChunks(Stream stream, di_off_t totalLength);
    static void FourCCToStr(uint32_t val, char* str);

    int16_t fDOSVolumeNum;
    char fMagicStr[5];
    char fCreatorStr[5];
    char* fComment;
    uint8_t* fCreatorChunk;
};

/* The container: data in place behind the header, in DOS, ProDOS or nibble order. */
class Wrapper2MG : public ImageWrapper {
public:
    static DIError Test(GenericFD* pGFD, di_off_t wrappedLength);
    DIError Prep(GenericFD* pGFD, di_off_t wrappedLength, bool readOnly, di_off_t* pLength,
                 DiskImg::PhysicalFormat* pPhysical, DiskImg::SectorOrder* pOrder, int16_t* pDiskVolNum,
                 LinearBitmap** ppBadBlockMap, GenericFD** ppNewGFD) override;
    DIError Create(di_off_t length, DiskImg::PhysicalFormat physical, DiskImg::SectorOrder order,
                   int16_t dosVolumeNum, GenericFD* pWrapperGFD, di_off_t* pWrappedLength,
                   GenericFD** pDataFD) override;
    DIError Flush(GenericFD*, GenericFD*, di_off_t, di_off_t*) override { return kDIErrNone; }
    bool HasFastFlush() const override { return true; }
};

}  // namespace DiskImgLib

#endif  // DISKIMG_TWOIMG_H
