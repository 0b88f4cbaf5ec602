/*
 * DiskImgDetail.h: the classes behind the public interface: the container and outer-layer
 * interfaces with the plain containers, the container volume base and the unknown volume.
 *
 * Each further container and file system declares its classes in its own header beside this one
 * (named after its unit: ProDOS.h, DOS33.h, TwoImg.h, ...); this header pulls in every one that exists
 * so that the analysis tables in DiskImg.cpp see them all.
 */
#ifndef DISKIMG_DISKIMGDETAIL_H
#define DISKIMG_DISKIMGDETAIL_H

#include "DiskImgPriv.h"

#include <string>
#include <utility>
#include <vector>

namespace DiskImgLib {

/*
 * A container format: turns the container's bytes into a plain stream of disk data.
 */
class ImageWrapper {
public:
    ImageWrapper() = default;
    virtual ~ImageWrapper() = default;
    ImageWrapper(const ImageWrapper&) = delete;
    ImageWrapper& operator=(const ImageWrapper&) = delete;

    virtual DIError Prep(GenericFD* pGFD, di_off_t wrappedLength, bool readOnly, di_off_t* pLength,
                         DiskImg::PhysicalFormat* pPhysical, DiskImg::SectorOrder* pOrder,
                         int16_t* pDiskVolNum, LinearBitmap** ppBadBlockMap, GenericFD** ppNewGFD) = 0;
    virtual DIError Create(di_off_t length, DiskImg::PhysicalFormat physical, DiskImg::SectorOrder order,
                           int16_t dosVolumeNum, GenericFD* pWrapperGFD, di_off_t* pWrappedLength,
                           GenericFD** pDataFD) = 0;
    virtual DIError Flush(GenericFD* pWrapperGFD, GenericFD* pDataGFD, di_off_t dataLen,
                          di_off_t* pWrappedLen) = 0;
    /* The volume or entry name of a container that stores one; the others have nowhere to keep it. */
    virtual void SetStorageName(const char* /*name*/) {}
    virtual bool HasFastFlush() const = 0;
    virtual bool IsDamaged() const { return false; }
    virtual int GetNibbleTrackLength(DiskImg::PhysicalFormat physical, int track) const;
    virtual void SetNibbleTrackLength(int /*track*/, int /*length*/) {}
    virtual int GetNibbleTrackOffset(DiskImg::PhysicalFormat physical, int track) const;
    virtual int GetNibbleNumTracks() const { return DiskImg::kTrackCount525; }
    /* The compression the container applies to the disk data, as a display string; null for none. */
    virtual const char* GetCompressionName() const { return nullptr; }
    /* What the container records about the disk (name, value), in display order; most record nothing. */
    virtual void GetFields(std::vector<std::pair<std::string, std::string>>* /*pFields*/) const {}
    /* Notes for the image found at Prep, each (warning, text). */
    virtual void GetNotes(std::vector<std::pair<bool, std::string>>* /*pNotes*/) const {}
    /*
     * Notes that need the whole disk decoded (a container that decodes tracks only when they are
     * read decodes the rest first), each (warning, text); asked once, when the notes are shown.
     */
    virtual void GetWholeDiskNotes(std::vector<std::pair<bool, std::string>>* /*pNotes*/) {}

protected:
    /* The whole wrapped file, for containers that decode it at once; kDIErrMalloc when it does not fit. */
    static DIError ReadWholeFile(GenericFD* pGFD, di_off_t wrappedLength, std::vector<uint8_t>* pFile);
};

/*
 * A compression layer around the whole file (gzip, ZIP).
 */
class OuterWrapper {
public:
    OuterWrapper() = default;
    virtual ~OuterWrapper() = default;
    OuterWrapper(const OuterWrapper&) = delete;
    OuterWrapper& operator=(const OuterWrapper&) = delete;

    virtual DIError Load(GenericFD* pOuterGFD, di_off_t outerLength, bool readOnly,
                         di_off_t* pWrapperLength, GenericFD** ppWrapperGFD) = 0;
    virtual DIError Save(GenericFD* pOuterGFD, GenericFD* pWrapperGFD, di_off_t wrapperLength) = 0;
    virtual bool IsDamaged() const = 0;
    virtual bool HasFastFlush() const { return false; }
    virtual const char* GetExtension() const = 0;
};

/* Plain .do/.po/.dsk sector dump. */
class WrapperUnadornedSector : public ImageWrapper {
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

/* Plain .nib/.raw track dump of 35 tracks. */
class WrapperUnadornedNibble : public ImageWrapper {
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

/* Sim //e hard-disk file: a 15-byte header, then ProDOS-order blocks. */
class WrapperSim2eHDV : public ImageWrapper {
public:
    static constexpr const char* kSim2eID = "SIMSYSTEM_HDV";
    static constexpr int kHeaderLen = 15;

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

/*
 * DiskCopy 4.2 image: an 84-byte header with a data checksum, the blocks, then tag bytes. Opens
 * 400 KB, 800 KB, 720 KB and 1440 KB disks; new images are 800 KB.
 */
class WrapperDiskCopy42 : public ImageWrapper {
public:
    struct DC42Header {
        char diskName[64];
        uint32_t dataSize;
        uint32_t tagSize;
        uint32_t dataChecksum;
        uint32_t tagChecksum;
        uint8_t diskFormat;
        uint8_t formatByte;
        uint16_t privateWord;
    };
    static constexpr int kHeaderLen = 84;
    static constexpr uint32_t kDataSize = 819200;
    static constexpr uint32_t kTagSize = 19200;

    WrapperDiskCopy42() : fStorageName(nullptr), fBadChecksum(false), fDataSize(kDataSize), fCreated(false) {}
    ~WrapperDiskCopy42() override { delete[] fStorageName; }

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
    bool IsDamaged() const override { return fBadChecksum; }

    /* The checksum of dataSize bytes (a multiple of 512) from the current position. */
    static DIError ComputeChecksum(GenericFD* pGFD, uint32_t* pChecksum, uint32_t dataSize = kDataSize);
    /* The data size a disk format byte (0 to 3) stands for, or 0 for other values. */
    static uint32_t DataSizeForDiskFormat(uint8_t diskFormat);

private:
    static int ReadHeader(GenericFD* pGFD, DC42Header* pHeader);
    static DIError WriteHeader(GenericFD* pGFD, const DC42Header* pHeader);
    void InitHeader(DC42Header* pHeader) const;

    char* fStorageName;
    bool fBadChecksum;
    uint32_t fDataSize;   // bytes of disk data in this image
    bool fCreated;        // made by Create: the flush writes the (empty) tag bytes
};

/*
 * Base of every volume that holds other volumes instead of files.
 */
class DiskFSContainer : public DiskFS {
public:
    DiskFSContainer() = default;

protected:
    /* Opens the image of DOS volume idx (0 or 1) of a dual-DOS disk pParent into pNewImg. */
    typedef DIError (*OpenDOSImageFunc)(DiskImg* pParent, int idx, DiskImg* pNewImg);

    virtual const char* GetDebugName() = 0;
    virtual DIError CreatePlaceholder(long startBlock, long numBlocks, const char* partName,
                                      const char* partType, DiskImg** ppNewImg, DiskFS** ppNewFS);
    virtual void SetVolumeUsageMap();

    /*
     * Opens numBlocks blocks from startBlock of pParent as an image of its own, analyses it and
     * initialises the file system found there in initMode, with a full sub-volume scan of its own. An
     * unrecognised one is an unknown volume when allowUnknown is set, kDIErrUnsupportedFSFmt otherwise.
     * With partType (and partName), an unknown volume is named by the type and noted with both; with
     * partName alone, every volume is noted with it. debugName starts the debug lines.
     */
    static DIError OpenBlockVolume(DiskImg* pParent, long startBlock, long numBlocks, const char* partName,
                                   const char* partType, bool allowUnknown, InitMode initMode,
                                   const char* debugName, DiskImg** ppNewImg, DiskFS** ppNewFS);
    /*
     * Lists partition idx (from 0) of a map as a sub-volume, or as a placeholder when its volume cannot
     * be opened. One that starts past the end, holds no blocks, starts before firstDataBlock (inside the
     * map) or overlaps a range in pListedRanges is skipped with a warning note; the [start, end) of
     * every partition listed is added there. Returns kDIErrNone unless cancelled or out of memory.
     */
    DIError AddPartition(int idx, long startBlock, long numBlocks, const char* partName, const char* partType,
                         long firstDataBlock, std::vector<std::pair<long, long>>* pListedRanges);
    /*
     * Lists a placeholder for partition idx (from 0), whose volume could not be opened. When even that
     * fails, a warning note says so and the error is returned.
     */
    DIError AddPlaceholder(int idx, long startBlock, long numBlocks, const char* partName, const char* partType);
    /*
     * Initialises a dual-DOS disk: opens its two DOS volumes (numbered 1 and 2) as sub-volumes unless
     * the scan is off, noting one that cannot be opened; only a cancel or a lack of memory stops it.
     * subName prefixes the volumes' debug messages ("UNISub", "OzSub").
     */
    DIError InitializeDualDOS(DiskImg* pImg, OpenDOSImageFunc openImage, const char* subName);

private:
    /* Opens a partition as a sub-volume, cut at the end of the container (with a note) if it runs past. */
    DIError OpenPartition(long startBlock, long numBlocks, const char* partName, const char* partType);
    DIError OpenDOSVolume(int idx, OpenDOSImageFunc openImage, const char* subName);
};

/*
 * Base of the partitioned disks (Apple partition map, CFFA, MicroDrive, FocusDrive): a read-only
 * volume, named by its kind in brackets, whose sub-volumes are the partitions its map lists.
 */
class DiskFSPartitioned : public DiskFSContainer {
public:
    /* Lists the partitions (unless the sub-volume scan is off) and marks the disk's blocks. */
    DIError Initialize(DiskImg* pImg, InitMode initMode) override;
    const char* GetVolumeName() const override { return fVolumeName; }
    const char* GetVolumeID() const override { return fVolumeName; }
    const char* GetBareVolumeName() const override { return nullptr; }
    bool GetReadWriteSupported() const override { return false; }
    bool GetFSDamaged() const override { return false; }
    DIError GetFreeSpaceCount(long*, long*, int*) const override { return kDIErrNotSupported; }

protected:
    explicit DiskFSPartitioned(const char* volumeName) : fVolumeName(volumeName) {}
    /* Reads the map and adds each partition as a sub-volume or placeholder. */
    virtual DIError FindSubVolumes() = 0;

private:
    const char* fVolumeName;  // "[CFFA]"
};

/*
 * The volume used when no file system was recognised, and for placeholder partitions.
 */
class DiskFSUnknown : public DiskFS {
public:
    DiskFSUnknown();

    DIError Initialize(DiskImg* pImg, InitMode initMode) override;
    const char* GetVolumeName() const override { return fVolumeName; }
    const char* GetVolumeID() const override { return fVolumeID; }
    const char* GetBareVolumeName() const override { return nullptr; }
    bool GetReadWriteSupported() const override { return false; }
    bool GetFSDamaged() const override { return false; }
    DIError GetFreeSpaceCount(long*, long*, int*) const override { return kDIErrNotSupported; }

    void SetVolumeInfo(const char* descr);

private:
    char fVolumeName[64 + 3];
    char fVolumeID[64 + 16];
};

/* Whether the container table has a row for a file format (every container there can be created). */
bool HasContainer(DiskImg::FileFormat format);

/* Object factories over the detection tables (DiskImgAnalysis.cpp); null when none exists. */
ImageWrapper* CreateImageWrapper(const DiskImg* pImg, DiskImg::FileFormat format, bool nibble);
OuterWrapper* CreateOuterWrapper(DiskImg::OuterFormat format);
DiskFS* CreateDiskFSForFormat(DiskImg::FSFormat format);

/* Signature of each file system's recogniser, as the analysis tables call it. */
typedef DIError (*FSTestFunc)(DiskImg* pImg, DiskImg::SectorOrder* pOrder, DiskImg::FSFormat* pFormat,
                              DiskFS::FSLeniency leniency);

}  // namespace DiskImgLib

/* The units that add containers and file systems. */
#if __has_include("TwoImg.h")
#include "TwoImg.h"
#endif
#if __has_include("OuterWrapperImpl.h")
#include "OuterWrapperImpl.h"
#endif
#if __has_include("NuFXWrapper.h")
#include "NuFXWrapper.h"
#endif
#if __has_include("TrackStar.h")
#include "TrackStar.h"
#endif
#if __has_include("DDD.h")
#include "DDD.h"
#endif
#if __has_include("FDI.h")
#include "FDI.h"
#endif
#if __has_include("Woz.h")
#include "Woz.h"
#endif
#if __has_include("ProDOS.h")
#include "ProDOS.h"
#endif
#if __has_include("DOS33.h")
#include "DOS33.h"
#endif
#if __has_include("UNIDOS.h")
#include "UNIDOS.h"
#endif
#if __has_include("OzDOS.h")
#include "OzDOS.h"
#endif
#if __has_include("Gutenberg.h")
#include "Gutenberg.h"
#endif
#if __has_include("RDOS.h")
#include "RDOS.h"
#endif
#if __has_include("Pascal.h")
#include "Pascal.h"
#endif
#if __has_include("CPM.h")
#include "CPM.h"
#endif
#if __has_include("HFS.h")
#include "HFS.h"
#endif
#if __has_include("FAT.h")
#include "FAT.h"
#endif
#if __has_include("MacPart.h")
#include "MacPart.h"
#endif
#if __has_include("CFFA.h")
#include "CFFA.h"
#endif
#if __has_include("MicroDrive.h")
#include "MicroDrive.h"
#endif
#if __has_include("FocusDrive.h")
#include "FocusDrive.h"
#endif
#if __has_include("NuFXFS.h")
#include "NuFXFS.h"
#endif
#if __has_include("BinaryII.h")
#include "BinaryII.h"
#endif

#endif  // DISKIMG_DISKIMGDETAIL_H
