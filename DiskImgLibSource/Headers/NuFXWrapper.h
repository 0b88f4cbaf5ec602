/*
 * NuFXWrapper.h: a disk image stored as the one record of a NuFX archive. The disk-image thread is
 * unpacked into memory when the image opens; each flush replaces the record with a freshly
 * compressed copy through the archive library, which rewrites the archive via a temporary file.
 *
 * Used by the analysis tables and image creation; calls the NuFX layer (NuFXSource/NufxLib.h).
 */
#ifndef DISKIMG_NUFXWRAPPER_H
#define DISKIMG_NUFXWRAPPER_H

#include "DiskImgDetail.h"

struct NuArchive;
struct NuDateTime;

namespace DiskImgLib {

/* Sends an open archive's messages to the library's debug channel. */
void InstallNuFXMessageHandler(NuArchive* pArchive);
/* A host time, taken as local time, as a NuFX date-time. */
void UNIXTimeToDateTime(const time_t* pWhen, NuDateTime* pDateTime);

class WrapperNuFX : public ImageWrapper {
public:
    static constexpr uint32_t kDiskImageThreadID = 0x00020001;
    static constexpr int kDefaultCompressType = 3;   // LZW/2

    WrapperNuFX() : fpArchive(nullptr), fThreadIdx(0), fStorageName(nullptr), fCompressType(kDefaultCompressType), fThreadFormat(-1) {}
    ~WrapperNuFX() override;

    static DIError Test(GenericFD* pGFD, di_off_t wrappedLength);
    DIError Prep(GenericFD* pGFD, di_off_t wrappedLength, bool readOnly, di_off_t* pLength,
                 DiskImg::PhysicalFormat* pPhysical, DiskImg::SectorOrder* pOrder, int16_t* pDiskVolNum,
                 LinearBitmap** ppBadBlockMap, GenericFD** ppNewGFD) override;
    DIError Create(di_off_t length, DiskImg::PhysicalFormat physical, DiskImg::SectorOrder order,
                   int16_t dosVolumeNum, GenericFD* pWrapperGFD, di_off_t* pWrappedLength,
                   GenericFD** pDataFD) override;
    DIError Flush(GenericFD* pWrapperGFD, GenericFD* pDataGFD, di_off_t dataLen, di_off_t* pWrappedLen) override;
    void SetStorageName(const char* name) override;
    bool HasFastFlush() const override { return false; }

    void SetCompressType(int val) { fCompressType = val; }
    /* The template for a rewrite's temporary file beside the archive at path (new[]'d). */
    static char* GenTempPath(const char* path);
    const char* GetCompressionName() const override;

private:
    static DIError OpenNuFX(const char* pathName, NuArchive** ppArchive, uint32_t* pThreadIdx, long* pLength,
                            bool readOnly, int* pThreadFormat = nullptr);
    static DIError ExtractDiskImage(NuArchive* pArchive, uint32_t threadIdx, long length, uint8_t** ppData);
    DIError CloseNuFX();

    NuArchive* fpArchive;
    uint32_t fThreadIdx;
    char* fStorageName;
    int fCompressType;
    int fThreadFormat;      // format of the disk thread as last read or written; -1 before either
};

}  // namespace DiskImgLib

#endif  // DISKIMG_NUFXWRAPPER_H
