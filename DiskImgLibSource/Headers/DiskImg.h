/*
 * DiskImg.h: the public interface of the disk-image library (namespace DiskImgLib).
 *
 * One opened or created image is a DiskImg: its containers, geometry, sector-order translation and
 * notes. The volumes found on it are DiskFS objects, their entries A2File objects and their open forks
 * A2FileDescr objects. Everything fallible returns a DIError. The library starts with Global::AppInit.
 *
 * Callers: the catalog bridge (Source/Catalog), the command line, the plug-in programs and the tests.
 * This header includes nothing of the library's private headers.
 */
#ifndef DISKIMG_DISKIMG_H
#define DISKIMG_DISKIMG_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

namespace DiskImgLib {

// Signed on purpose: seeks may go backwards, and the resource-fork length calls of A2FileDOS and
// A2FileCPM return -1 for a fork that does not exist, which differs from 0 for an empty one.
typedef int64_t di_off_t;

/* Result codes: 0 is success, negative values are the library's own, positive values are host errno. */
enum DIError : int32_t {
    kDIErrNone = 0,

    kDIErrAccessDenied = -10,
    kDIErrWriteForbidden = -11,
    kDIErrCannotShare = -12,
    kDIErrNoExclusiveAccess = -13,
    kDIErrWriteProtected = -14,
    // Physical-drive codes (-15 to -19): nothing here returns them (there is no drive access); they
    // keep their values and messages so that the table of codes stays complete.
    kDIErrCDROMNotSupported = -15,
    kDIErrASPIFailure = -16,
    kDIErrSPTIFailure = -17,
    kDIErrSCSIFailure = -18,
    kDIErrDeviceNotReady = -19,

    kDIErrFileNotFound = -20,
    kDIErrForkNotFound = -21,
    kDIErrImageAlreadyOpen = -22,
    kDIErrFileOpen = -23,
    kDIErrNotReady = -24,
    kDIErrFileExists = -25,
    kDIErrDirectoryExists = -26,

    kDIErrEOF = -30,
    kDIErrReadFailed = -31,
    kDIErrWriteFailed = -32,
    kDIErrReadPastEOF = -33,
    kDIErrWritePastEOF = -34,
    kDIErrIO = -35,

    kDIErrWrongImageSize = -40,
    kDIErrUnrecognizedImage = -41,
    kDIErrUnexpectedContents = -42,
    kDIErrUnsupportedFileFmt = -43,
    kDIErrUnsupportedPhysicalFmt = -44,
    kDIErrUnsupportedFSFmt = -45,
    kDIErrBadOrdering = -46,
    kDIErrFilesystemNotFound = -47,
    kDIErrUnsupportedAccess = -48,
    kDIErrUnsupportedImageFeature = -49,

    kDIErrInvalidTrack = -50,
    kDIErrInvalidSector = -51,
    kDIErrInvalidBlock = -52,
    kDIErrInvalidIndex = -53,

    kDIErrDirectoryLoop = -60,
    kDIErrFileLoop = -61,
    kDIErrDamagedFilesystem = -62,
    kDIErrDamagedFile = -63,
    kDIErrDamagedDirectory = -64,
    kDIErrBadPartition = -65,
    kDIErrUnfinishedChange = -66,

    kDIErrFileArchive = -70,
    kDIErrUnsupportedCompression = -71,
    kDIErrBadChecksum = -72,
    kDIErrBadCompressedData = -73,
    kDIErrDamagedArchive = -74,

    kDIErrUnreadableSectors = -80,
    kDIErrSectorUnreadable = -81,
    kDIErrInvalidDiskByte = -82,
    kDIErrNibbleConversion = -83,

    kDIErrInvalidFileName = -90,
    kDIErrDiskFull = -91,
    kDIErrVolumeDirFull = -92,
    kDIErrInvalidCreateReq = -93,
    kDIErrTooBig = -94,

    kDIErrGeneric = -101,
    kDIErrInternal = -102,
    kDIErrMalloc = -103,
    kDIErrInvalidArg = -104,
    // Also the plain answer of read-only volumes: DiskFSCPM and DiskFSCFFA return it from
    // GetFreeSpaceCount, and A2FDCPM returns it from Write.
    kDIErrNotSupported = -105,
    kDIErrCancelled = -106,

    kDIErrNufxLibInitFailed = -110,
};

/* A host errno (or the generic code when the host left errno at 0) as a DIError. */
DIError ErrnoOrGeneric();

const char* DIStrError(DIError dierr);

/* Origin of a seek; the values are the host stdio ones. */
enum DIWhence { kSeekSet = 0, kSeekCur = 1, kSeekEnd = 2 };

/* Host path separator. */
constexpr char kDIFssep = '/';

// These names stay incomplete types for clients, who can hold and pass GenericFD, ImageWrapper and
// OuterWrapper pointers but cannot look inside them without the private headers.
class GenericFD;
class DiskImg;
class DiskFS;
class A2File;
class A2FileDescr;
class ImageWrapper;
class OuterWrapper;

/*
 * Library start-up, shut-down and the one debug-message channel.
 */
class Global {
public:
    typedef void (*DebugMsgHandler)(const char* file, int line, const char* msg);

    static DIError AppInit();
    static DIError AppCleanup();
    static bool GetAppInitCalled() { return fAppInitCalled; }
    static DebugMsgHandler SetDebugMsgHandler(DebugMsgHandler handler);
    static void PrintDebugMsg(const char* file, int line, const char* format, ...)
        __attribute__((format(printf, 3, 4)));
    static void GetVersion(int32_t* pMajor, int32_t* pMinor, int32_t* pPatch);

    // Being constexpr, these numbers are compiled into each client. GetVersion is the call that
    // asks the library actually linked, and the two can differ when a client is not rebuilt.
    static constexpr int kVersionMajor = 5;
    static constexpr int kVersionMinor = 0;
    static constexpr int kVersionPatch = 0;

private:
    static bool fAppInitCalled;
    static DebugMsgHandler gDebugMsgHandler;
};

/* Byte-order helpers on memory. */
uint16_t GetShortLE(const uint8_t* buf);
// Least significant byte first. The DDD signature 0xd0bfc903, for example, lies in its file as the
// bytes 03 c9 bf d0.
uint32_t GetLongLE(const uint8_t* buf);
uint16_t GetShortBE(const uint8_t* buf);
uint32_t GetLongBE(const uint8_t* buf);
// The result is widened to 32 bits because there is no 24-bit type: the bytes 01 02 03 give
// 0x010203, which is 66,051.
uint32_t Get24BE(const uint8_t* buf);
void PutShortLE(uint8_t* buf, uint16_t val);
void PutLongLE(uint8_t* buf, uint32_t val);
void PutShortBE(uint8_t* buf, uint16_t val);
void PutLongBE(uint8_t* buf, uint32_t val);

/* Byte-order helpers on streams, one byte per call. */
DIError ReadShortLE(GenericFD* pGFD, uint16_t* pBuf);
DIError ReadLongLE(GenericFD* pGFD, uint32_t* pBuf);
DIError WriteShortLE(GenericFD* pGFD, uint16_t val);
DIError WriteLongLE(GenericFD* pGFD, uint32_t val);
DIError WriteShortBE(GenericFD* pGFD, uint16_t val);
DIError WriteLongBE(GenericFD* pGFD, uint32_t val);
// The stdio forms share their names with the GenericFD forms and are told apart by the pointer
// type alone, so a bare nullptr as first argument is ambiguous and does not compile.
DIError WriteShortLE(FILE* fp, uint16_t val);
DIError WriteLongLE(FILE* fp, uint32_t val);

/* Path helpers. */
char* StrcpyNew(const char* str);
const char* FilenameOnly(const char* pathname, char fssep);
const char* FindExtension(const char* pathname, char fssep);

/*
 * One recording convention for 5.25-inch nibble tracks.
 */
struct NibbleDescr {
    // The text sits inside the struct with its terminating NUL, which leaves 31 characters.
    char description[32];
    int16_t numSectors;           // 16 or 13; 0 marks an empty entry
    uint8_t addrProlog[3];
    uint8_t addrEpilog[3];
    uint8_t addrChecksumSeed;
    bool addrVerifyChecksum;
    bool addrVerifyTrack;
    // Bounded by the size of addrEpilog: 0 to 3 is the range that stays inside the array. The same
    // holds for dataEpilogVerifyCount and dataEpilog.
    int32_t addrEpilogVerifyCount;
    uint8_t dataProlog[3];
    uint8_t dataEpilog[3];
    uint8_t dataChecksumSeed;
    bool dataVerifyChecksum;
    int32_t dataEpilogVerifyCount;
    // Held as a plain integer, as special is: assigning a NibbleEnc value works directly, but
    // turning the field back into the enum needs a cast.
    int32_t encoding;             // NibbleEnc
    int32_t special;              // NibbleSpecial
};

// The pairs of digits are the usual Apple II disk codes. With five data bits per disk byte a
// 256-byte sector takes 410 disk bytes, with six it takes 342, which is why 16 sectors fit on a
// track that otherwise holds 13.
enum NibbleEnc { kNibbleEncUnknown = 0, kNibbleEnc44 = 1, kNibbleEnc53 = 2, kNibbleEnc62 = 3 };
enum NibbleSpecial {
    kNibbleSpecialNone = 0,
    kNibbleSpecialMuse = 1,
    kNibbleSpecialSkipFirstAddrByte = 2,
};

/*
 * A fixed-size bit map; bit i is bit (i mod 8), least significant first, of byte i / 8.
 */
class LinearBitmap {
public:
    explicit LinearBitmap(long numBits);
    ~LinearBitmap();
    // fBits is a raw pointer, so a member-wise copy would leave two maps sharing one array and two
    // destructors for it.
    LinearBitmap(const LinearBitmap&) = delete;
    LinearBitmap& operator=(const LinearBitmap&) = delete;

    // Valid bits run from 0 to fNumBits - 1. Bit 10, for example, is mask 0x04 of byte 1. The
    // class has no call to clear a bit, so a mark lasts as long as the map.
    void Set(long bit);
    bool IsSet(long bit) const;
    long GetNumBits() const { return fNumBits; }

private:
    uint8_t* fBits;
    long fNumBits;
};

/*
 * One disk image.
 */
class DiskImg {
public:
    enum OuterFormat {
        // Unknown and none are different answers: 0 says the outer layer has not been determined,
        // 1 says there is no outer layer.
        kOuterFormatUnknown = 0,
        kOuterFormatNone = 1,
        kOuterFormatCompress = 2,
        kOuterFormatGzip = 3,
        kOuterFormatBzip2 = 4,
        kOuterFormatZip = 10,
    };
    enum FileFormat {
        kFileFormatUnknown = 0,
        kFileFormatUnadorned = 1,
        kFileFormat2MG = 2,
        kFileFormatDiskCopy42 = 3,
        kFileFormatDiskCopy60 = 4,
        kFileFormatDavex = 5,
        kFileFormatSim2eHDV = 6,
        kFileFormatTrackStar = 7,
        kFileFormatFDI = 8,
        kFileFormatWoz = 9,
        kFileFormatNuFX = 20,
        kFileFormatDDD = 21,
        kFileFormatDDDDeluxe = 22,
    };
    enum PhysicalFormat {
        kPhysicalFormatUnknown = 0,
        kPhysicalFormatSectors = 1,
        kPhysicalFormatNib525_6656 = 2,
        kPhysicalFormatNib525_6384 = 3,
        kPhysicalFormatNib525_Var = 4,
    };
    enum SectorOrder {
        kSectorOrderUnknown = 0,
        kSectorOrderProDOS = 1,
        kSectorOrderDOS = 2,
        kSectorOrderCPM = 3,
        kSectorOrderPhysical = 4,
        // Takes the value 5, one past the last order. A new order belongs before it, with a number
        // below it, so that the count stays right.
        kSectorOrderMax,
    };
    enum FSFormat {
        kFormatUnknown = 0,
        kFormatProDOS = 1,
        kFormatDOS33 = 2,
        kFormatDOS32 = 3,
        kFormatPascal = 4,
        kFormatMacHFS = 5,
        kFormatMacMFS = 6,
        kFormatLisa = 7,
        kFormatCPM = 8,
        kFormatMSDOS = 10,
        kFormatISO9660 = 12,
        kFormatRDOS33 = 20,
        kFormatRDOS32 = 21,
        kFormatRDOS3 = 22,
        kFormatGenericPhysicalOrd = 30,
        kFormatGenericProDOSOrd = 31,
        kFormatGenericDOSOrd = 32,
        kFormatGenericCPMOrd = 33,
        kFormatUNIDOS = 40,
        kFormatOzDOS = 41,
        kFormatCFFA4 = 42,
        kFormatCFFA8 = 43,
        kFormatMacPart = 44,
        kFormatMicroDrive = 45,
        kFormatFocusDrive = 46,
        kFormatGutenberg = 47,
        kFormatNuFX = 48,        // a NuFX file archive: the records are the files
        kFormatBinaryII = 49,    // a Binary II archive, read-only
    };
    // The split matters for containers that are costly to save. WrapperDDD, for one, answers false
    // to HasFastFlush because its Flush compresses the whole disk again.
    enum FlushMode { kFlushUnknown = 0, kFlushFastOnly = 1, kFlushAll = 2 };
    enum NoteType { kNoteInfo = 0, kNoteWarning = 1 };
    // Values run from 0 without gaps and GetStdNibbleDescr takes them as an index, so inserting an
    // entry shifts all that follow and must go together with the table it selects from.
    // kNibbleDescrMAX comes out as 9.
    enum StdNibbleDescr {
        kNibbleDescrDOS33Std = 0,
        kNibbleDescrDOS33Patched,
        kNibbleDescrDOS33IgnoreChecksum,
        kNibbleDescrDOS32Std,
        kNibbleDescrDOS32Patched,
        kNibbleDescrMuse32,
        kNibbleDescrRDOS33,
        kNibbleDescrRDOS32,
        kNibbleDescrCustom,
        kNibbleDescrMAX,
    };

    /* Scan-progress callback: false asks the scan to stop. */
    typedef bool (*ScanProgressCallback)(void* cookie, const char* str, int count);

    static constexpr int kSectorSize = 256;
    static constexpr int kBlockSize = 512;
    // Negative because 0 to 255 are all possible volume numbers. Variables that carry it must be
    // signed, as the int16_t fDOSVolumeNum is.
    static constexpr int kVolumeNumNotSet = -1;
    static constexpr int kTrackLenNib525 = 6656;
    static constexpr int kTrackLenNb2525 = 6384;
    static constexpr int kTrackLenTrackStar525 = 6525;
    // As large as the longest of the three track lengths above, so one buffer of this size holds a
    // track of any of them.
    static constexpr int kTrackAllocSize = 6656;
    static constexpr int kTrackCount525 = 35;
    static constexpr int kMaxNibbleTracks525 = 40;
    // A 35-track disk is 116,480 bytes with 13 sectors per track and 143,360 bytes with 16; the
    // latter is the fixed disk size WrapperDDD works with.
    static constexpr int kTrackLen13 = 13 * 256;
    static constexpr int kTrackLen16 = 16 * 256;

    /* Mac OS Roman bytes 0x80..0xFF shown as plain ASCII. */
    static const char kMacHighASCII[128 + 1];

    DiskImg();
    virtual ~DiskImg();
    // An image holds raw pointers to descriptors, wrappers, a track buffer and notes, and volumes
    // point back at it, so a copy would share all of them.
    DiskImg(const DiskImg&) = delete;
    DiskImg& operator=(const DiskImg&) = delete;

    /* Opening (DiskImg.cpp, ImageAnalysis). */
    DIError OpenImage(const char* pathName, char fssep, bool readOnly);
    DIError OpenImageFromBufferRO(const uint8_t* buffer, long length);
    DIError OpenImageFromBufferRW(uint8_t* buffer, long length);
    /*
     * Opens the image held in an open byte stream, which the image then owns (also on failure);
     * pathName gives the extension to go by. For the library's own tests: a stream that fails or
     * stops after some writes shows what an interrupted change leaves behind.
     */
    DIError OpenImageFromGFD(GenericFD* pGFD, const char* pathName, bool readOnly);
    DIError OpenImage(DiskImg* pParent, long firstBlock, long numBlocks);
    DIError OpenImage(DiskImg* pParent, long firstTrack, long firstSector, long numSectors);
    DIError AnalyzeImage();
    DIError OverrideFormat(PhysicalFormat physical, FSFormat format, SectorOrder order);
    DiskFS* OpenAppropriateDiskFS(bool allowUnknown = false);

    /* Creation. */
    DIError CreateImage(const char* pathName, const char* storageName, OuterFormat outerFormat,
                        FileFormat fileFormat, PhysicalFormat physical, const NibbleDescr* pNibbleDescr,
                        SectorOrder order, FSFormat format, long numBlocks, bool skipFormat);
    // Needed where blocks cannot state the size: 35 tracks of 13 sectors are 116,480 bytes, or
    // 227.5 blocks. With 16 sectors per track the same disk is 280 blocks and either form can
    // describe it.
    DIError CreateImage(const char* pathName, const char* storageName, OuterFormat outerFormat,
                        FileFormat fileFormat, PhysicalFormat physical, const NibbleDescr* pNibbleDescr,
                        SectorOrder order, FSFormat format, long numTracks, long numSectPerTrack,
                        bool skipFormat);
    DIError FormatImage(FSFormat format, const char* volName);
    DIError ZeroImage();

    /* Flushing and closing. */
    DIError FlushImage(FlushMode mode);
    DIError CloseImage();
    // The image has no list of its volumes, just the number in fDiskFSRefCnt, so each add must be
    // matched by one RemoveDiskFS for the count to return to zero.
    void AddDiskFS(DiskFS* pDiskFS);
    int RemoveDiskFS(DiskFS* pDiskFS);

    /* Sector, block and nibble access. */
    virtual DIError ReadTrackSector(long track, int sector, void* buf);
    // No sector or block call takes a buffer length. The caller must supply kSectorSize (256)
    // bytes for a sector and kBlockSize (512) bytes for each block, so ReadBlocks with numBlocks 8
    // needs 4,096 bytes.
    virtual DIError WriteTrackSector(long track, int sector, const void* buf);
    virtual DIError ReadBlock(long block, void* buf);
    virtual DIError ReadBlocks(long startBlock, int numBlocks, void* buf);
    /* Reads blocks given in ascending order into consecutive slots of buf; blocks that lie close
       together in the image file come in one transfer. pResults[i] is block i's own result. */
    void ReadBlockSet(const long* blocks, long count, uint8_t* buf, DIError* pResults);
    virtual DIError WriteBlock(long block, const void* buf);
    virtual DIError WriteBlocks(long startBlock, int numBlocks, const void* buf);
    // The buffer size is not passed here either; kTrackAllocSize bytes are enough for the fixed
    // track lengths, and the length actually read comes back through pTrackLen.
    virtual DIError ReadNibbleTrack(long track, uint8_t* buf, long* pTrackLen);
    virtual DIError WriteNibbleTrack(long track, const uint8_t* buf, long trackLen);

    // Takes both orders as arguments instead of relying on fOrder and fFileSysOrder, so a TestFS
    // probe can try several orders before one is settled for the image.
    DIError ReadTrackSectorSwapped(long track, int sector, void* buf, SectorOrder imageOrder,
                                   SectorOrder fsOrder);
    DIError ReadBlockSwapped(long block, void* buf, SectorOrder imageOrder, SectorOrder fsOrder);
    DIError CopyBytesOut(void* buf, di_off_t offset, int size) const;
    DIError CopyBytesIn(const void* buf, di_off_t offset, int size);
    // Works out a position without touching the data. When both orders agree on a 16-sector disk,
    // track 17 sector 0 lies at 17 * 16 * 256 = 69,632; when they differ, the sector within the
    // track changes and the track does not.
    DIError CalcSectorAndOffset(long track, int sector, SectorOrder imageOrder, SectorOrder fsOrder,
                                di_off_t* pOffset, int* pNewSector) const;

    SectorOrder CalcFSSectorOrder() const;
    bool ShowAsBlocks() const;
    static void GetSectorOrderArray(SectorOrder* orderArray, SectorOrder first);
    // Pairing serves the disks that hold two DOS volumes side by side. Each volume sees 50 tracks
    // of 32 sectors, 409,600 bytes, and two of them fill an 800 KB disk; idx tells which of the
    // two this image is.
    void SetPairedSectors(bool enable, int idx);
    bool CheckForBadBlocks(long startBlock, int numBlocks);

    /* Nibble layer (Nibble.cpp). */
    static const NibbleDescr* GetStdNibbleDescr(StdNibbleDescr idx);
    void SetNibbleDescr(int idx);
    void SetCustomNibbleDescr(const NibbleDescr* pDescr);
    const NibbleDescr* GetNibbleDescr() const { return fpNibbleDescr; }
    const NibbleDescr* GetNibbleDescrTable(int* pCount) const {
        *pCount = fNumNibbleDescrEntries;
        return fpNibbleDescrTable;
    }
    int GetNibbleTrackFormatLength() const;
    int GetNibbleTrackOffset(long track) const;
    int GetNibbleTrackLength(long track) const;
    int GetNibbleNumTracks() const;
    DIError ReadNibbleSector(long track, int sector, void* buf, const NibbleDescr* pNibbleDescr);
    DIError WriteNibbleSector(long track, int sector, const void* buf, const NibbleDescr* pNibbleDescr);
    /*
     * Sectors of a track that decode cleanly; *pAddrOnly (when given) counts those whose address
     * field has no data field after it (formatted, never written).
     */
    int TestNibbleTrack(int track, const NibbleDescr* pNibbleDescr, int* pVol, int* pAddrOnly = nullptr);
    DIError AnalyzeNibbleData();
    DIError FormatNibbles(GenericFD* pGFD) const;
    static void CalcNibbleInvTables();

    /* Notes. */
    void AddNote(NoteType type, const char* format, ...) __attribute__((format(printf, 3, 4)));
    const char* GetNotes() const;

    /* Scan progress. */
    void SetScanProgressCallback(ScanProgressCallback func, void* cookie);
    // The result carries the callback's wish to stop back to the scan, so a loop that calls this
    // has to look at it.
    bool UpdateScanProgress(const char* newStr);

    /* Display strings. */
    static const char* ToString(OuterFormat format);
    // The overloads are chosen by enum type. A plain int converts to none of them, so a stored
    // number must first be cast to the right enum.
    static const char* ToString(FileFormat format);
    static const char* ToString(PhysicalFormat format);
    static const char* ToString(SectorOrder format);
    static const char* ToString(FSFormat format);

    // Not the opposite of IsNibbleFormat: kPhysicalFormatUnknown makes both false, so testing one
    // does not settle the other.
    static bool IsSectorFormat(PhysicalFormat fmt) { return fmt == kPhysicalFormatSectors; }
    static bool IsNibbleFormat(PhysicalFormat fmt) {
        // Formats are listed one by one, so a nibble format added to PhysicalFormat is not
        // recognised until it is added here too.
        return fmt == kPhysicalFormatNib525_6656 || fmt == kPhysicalFormatNib525_6384 ||
               fmt == kPhysicalFormatNib525_Var;
    }

    // The flag is static, so setting it changes the behaviour of every image in the process,
    // including those already open.
    static void SetAllowWritePhys0(bool val) { gAllowWritePhys0 = val; }

    /* Accessors. */
    long GetNumTracks() const { return (long) fNumTracks; }
    int GetNumSectPerTrack() const { return fNumSectPerTrack; }
    long GetNumBlocks() const { return (long) fNumBlocks; }
    bool GetHasSectors() const { return fHasSectors; }
    bool GetHasBlocks() const { return fHasBlocks; }
    bool GetHasNibbles() const { return fHasNibbles; }
    bool GetReadOnly() const { return fReadOnly; }
    bool GetDirtyFlag() const { return fDirty; }
    bool GetIsDamaged() const;
    /* How the container compresses the disk data ("LZW/2", "deflate", ...), or null when it doesn't. */
    const char* GetContainerCompression() const;
    /* What the container records about the disk (WOZ INFO and META), as (name, value) in display order. */
    void GetContainerFields(std::vector<std::pair<std::string, std::string>>* pFields) const;
    /*
     * The same for the image file at pathName, opened read-only as far as its container (no file
     * system is looked for). False when it cannot be opened. The library must be started.
     */
    static bool ReadContainerFields(const char* pathName, std::vector<std::pair<std::string, std::string>>* pFields);
    /* The value of a container field in fields ("meta.title"), empty when it has none. */
    static std::string FindContainerField(const std::vector<std::pair<std::string, std::string>>& fields,
                                          const char* name);
    FSFormat GetFSFormat() const { return fFormat; }
    SectorOrder GetSectorOrder() const { return fOrder; }
    SectorOrder GetFileSysOrder() const { return fFileSysOrder; }
    PhysicalFormat GetPhysicalFormat() const { return fPhysical; }
    FileFormat GetFileFormat() const { return fFileFormat; }
    OuterFormat GetOuterFormat() const { return fOuterFormat; }
    int GetDOSVolumeNum() const { return fDOSVolumeNum; }
    void SetDOSVolumeNum(int volNum) { fDOSVolumeNum = (int16_t) volNum; }
    int GetNuFXCompressType() const { return fNuFXCompressType; }
    void SetNuFXCompressType(int val) { fNuFXCompressType = val; }
    di_off_t GetOuterLength() const { return fOuterLength; }
    di_off_t GetWrappedLength() const { return fWrappedLength; }
    di_off_t GetDataLength() const { return fLength; }
    bool GetSectorPairing() const { return fSectorPairing; }
    int GetSectorPairOffset() const { return fSectorPairOffset; }
    DiskImg* GetParentImg() const { return fpParentImg; }
    int GetDiskFSRefCnt() const { return fDiskFSRefCnt; }
    const ImageWrapper* GetImageWrapper() const { return fpImageWrapper; }
    const OuterWrapper* GetOuterWrapper() const { return fpOuterWrapper; }
    /* The host file the image was opened from, when it has no outer layer; null otherwise. File
       archives are read and rewritten by this path. */
    const char* GetHostPathName() const;
    /* Whether the format is a file archive (a volume over the whole file, not over blocks). */
    static bool IsFileArchiveFormat(FSFormat format) { return format == kFormatNuFX || format == kFormatBinaryII; }
    /* Forces the read-only flag (DiskFS::SetAllReadOnly); a volume made writable gets its full check first. */
    void SetReadOnly(bool val);

private:
    /* Opening and analysis (ImageAnalysis in DiskImg.cpp). */
    DIError AnalyzeImageFile(const char* pathName, char fssep);
    DIError AnalyzeImageFS();
    DIError OpenFileArchive(FSFormat format);
    DIError ProbeContainer(const char* ext, int* pFileFormat);
    DIError CreateImageCommon(const char* pathName, const char* storageName, bool skipFormat);
    bool ValidateCreateFormat() const;
    DIError FormatSectors(GenericFD* pGFD, bool quick) const;
    DIError DoReadBlock(long block, void* buf, SectorOrder imageOrder, SectorOrder fsOrder);

    /* Nibble track cache (Nibble.cpp). */
    DIError LoadNibbleTrack(long track, long* pTrackLen);
    // Has no track argument: what is written is the buffer's content, for the track in
    // fNibbleTrackLoaded. A changed track must therefore be saved before LoadNibbleTrack puts
    // another in the buffer.
    DIError SaveNibbleTrack();

    static bool gAllowWritePhys0;

    OuterFormat fOuterFormat;
    FileFormat fFileFormat;
    PhysicalFormat fPhysical;
    const NibbleDescr* fpNibbleDescr;
    SectorOrder fOrder;
    FSFormat fFormat;
    SectorOrder fFileSysOrder;
    bool fSectorPairing;
    int fSectorPairOffset;

    // One descriptor for each layer, from the host file inwards: the outer file, the container
    // inside it, and the plain disk data. WrapperDDD shows why the last two are separate: its data
    // is a decompressed copy in memory that Flush packs back into the container.
    GenericFD* fpOuterGFD;
    GenericFD* fpWrapperGFD;
    GenericFD* fpDataGFD;
    OuterWrapper* fpOuterWrapper;
    ImageWrapper* fpImageWrapper;
    DiskImg* fpParentImg;
    int16_t fDOSVolumeNum;
    di_off_t fOuterLength;
    di_off_t fWrappedLength;
    di_off_t fLength;
    bool fReadOnly;
    bool fDirty;
    bool fHasSectors;
    bool fHasBlocks;
    bool fHasNibbles;
    int64_t fNumTracks;
    int fNumSectPerTrack;
    int64_t fNumBlocks;

    uint8_t* fNibbleTrackBuf;
    int fNibbleTrackLoaded;
    int fNuFXCompressType;
    char* fNotes;
    LinearBitmap* fpBadBlockMap;
    int fDiskFSRefCnt;
    DiskFS* fpPendingScanFS = nullptr;   // the volume whose checks wait (DiskFS::DeferUsageScan)
    NibbleDescr* fpNibbleDescrTable;
    int fNumNibbleDescrEntries;

    ScanProgressCallback fpScanProgressCallback;
    void* fScanProgressCookie;
    int fScanCount;
    char fScanMsg[128];
    time_t fScanLastMsgWhen;

    friend class DiskFS;
};

/*
 * One volume on an image.
 */
class DiskFS {
public:
    /*
     * How much Initialize reads. kInitModeListing reads what a listing shows (the directories, the
     * entries and their own structures) and puts off the checks that compare the volume's allocation
     * map with what the entries use; those run at the first call that needs them (CompleteUsageScan),
     * so every answer is the one a full open gives. A file system that has nothing to put off treats
     * it as kInitModeFull.
     */
    enum InitMode { kInitModeUnknown = 0, kInitModeHeaderOnly = 1, kInitModeFull = 2, kInitModeListing = 3 };
    enum FSLeniency { kLeniencyNone = 0, kLeniencyHigh = 1 };
    enum SubVolumeScanMode {
        kSubVolScanUnknown = 0,
        kSubVolScanOff = 1,
        kSubVolScanFull = 2,
        kSubVolScanHeadersOnly = 3,
    };
    enum DiskFSParameter {
        kParmUnknown = 0,
        kParmCreateUnique = 1,
        kParmProDOSAllowLowerCase = 10,
        kParmProDOSAllocSparse = 11,
        // Sizes fParmTable, which is indexed by parameter number, so the numbers 2 to 9 leave idle
        // slots. A new parameter must stay below this value, or the value must be raised with it.
        kParmMax = 12,
    };

    // A request that the volume follows as far as its format allows. A DOS volume has one storage
    // kind and reports 0 for both dates, so storageType and the times have little effect there.
    struct CreateParms {
        const char* pathName;
        char fssep;
        int storageType;
        uint32_t fileType;
        uint32_t auxType;
        uint32_t access;
        time_t createWhen;
        time_t modWhen;
    };

    /* Map of every allocation unit of the volume: marked used by the volume, found in use, and why. */
    class VolumeUsage {
    public:
        // Eight values fit in three bits. Together with the two flags of ChunkState that makes
        // five, so a chunk's state can be held in one byte of fList; purposes beyond 7 would need
        // a new look at that packing.
        enum ChunkPurpose {
            kPurposeUnknown = 0,
            kPurposeConflict = 1,
            kPurposeSystem = 2,
            kPurposeVolumeDir = 3,
            kPurposeSubdir = 4,
            kPurposeUserData = 5,
            kPurposeFileStruct = 6,
            kPurposeEmbedded = 7,
        };
        struct ChunkState {
            // Set from what the files and structures were found to occupy, while isMarkedUsed
            // repeats the volume's own allocation map. Keeping them apart is what lets
            // CountMismatches compare the two.
            bool isUsed;
            bool isMarkedUsed;
            ChunkPurpose purpose;
        };
        // This many blocks of 512 bytes make 16 GB. At a byte per chunk the list for such a volume
        // would take 32 MB of memory.
        static constexpr long kMaxChunks = 33554432;

        VolumeUsage();
        ~VolumeUsage();
        VolumeUsage(const VolumeUsage&) = delete;
        VolumeUsage& operator=(const VolumeUsage&) = delete;

        DIError Create(long numBlocks);
        // The form of Create fixes the unit for the life of the map. One made from tracks and
        // sectors is addressed by track and sector, one made from blocks by block; GetByBlocks
        // tells which it is.
        DIError Create(long numTracks, long numSectors);
        /* A block map with every block in use and marked used for the one purpose (containers,
         * volumes whose allocation is not mapped block by block). */
        DIError CreateAllUsed(long numBlocks, ChunkPurpose purpose);
        void Destroy();
        // The list pointer doubles as the flag, so it has to be null before Create and again after
        // Destroy.
        bool IsCreated() const { return fList != nullptr; }
        bool GetByBlocks() const { return fByBlocks; }
        long GetTotalChunks() const { return (long) fTotalChunks; }

        DIError GetChunkState(long block, ChunkState* pState) const;
        DIError SetChunkState(long block, const ChunkState* pState);
        DIError GetChunkState(long track, long sector, ChunkState* pState) const;
        DIError SetChunkState(long track, long sector, const ChunkState* pState);
        DIError GetChunkStateIdx(int idx, ChunkState* pState) const;
        DIError SetChunkStateIdx(int idx, const ChunkState* pState);
        long GetActualFreeChunks() const;
        /* Fast forms for whole-volume scans. ClaimChunkList records a use of every nonzero entry
           (a chunk used twice becomes a conflict; entries past the map are ignored) and returns the
           number of zero entries; *pConflicts gets the number of entries already in use. */
        long ClaimChunkList(const uint16_t* list, long count, ChunkPurpose purpose, long* pConflicts);
        void SetMarkedUsedRange(int first, int count);
        // The two mismatches differ in weight. Marked but not used merely loses space; used but
        // not marked means an allocator could give a file's storage to another file.
        void CountMismatches(long* pMarkedNotUsed, long* pUsedNotMarked, long* pConflicts) const;
        void Dump() const;
        char StateToChar(ChunkState* pState) const;

    private:
        bool fByBlocks;
        int64_t fTotalChunks;
        int64_t fNumSectors;
        uint8_t* fList;
        int fListSize;
    };

    /* A volume held inside this one; owns its image and its volume. */
    class SubVolume {
    public:
        SubVolume() : fpDiskImg(nullptr), fpDiskFS(nullptr), fpNext(nullptr) {}
        // The volume keeps a pointer to its image, so it must be deleted first and the image after
        // it.
        ~SubVolume();
        SubVolume(const SubVolume&) = delete;
        SubVolume& operator=(const SubVolume&) = delete;

        void Create(DiskImg* pDiskImg, DiskFS* pDiskFS);
        DiskImg* GetDiskImg() const { return fpDiskImg; }
        DiskFS* GetDiskFS() const { return fpDiskFS; }
        SubVolume* GetNext() const { return fpNext; }
        void SetNext(SubVolume* pNext) { fpNext = pNext; }

    private:
        DiskImg* fpDiskImg;
        DiskFS* fpDiskFS;
        SubVolume* fpNext;
    };

    DiskFS();
    virtual ~DiskFS();
    DiskFS(const DiskFS&) = delete;
    DiskFS& operator=(const DiskFS&) = delete;

    virtual DIError Initialize(DiskImg* pImg, InitMode initMode) = 0;
    virtual DIError Format(DiskImg* pImg, const char* volName);
    virtual DIError NormalizePath(const char* path, char fssep, char* normalizedBuf,
                                  int* pNormalizedBufLen);
    virtual DIError CreateFile(const CreateParms* pParms, A2File** ppNewFile);
    virtual DIError DeleteFile(A2File* pFile);
    virtual DIError RenameFile(A2File* pFile, const char* newName);
    virtual DIError SetFileInfo(A2File* pFile, uint32_t fileType, uint32_t auxType,
                                uint32_t accessFlags);
    virtual DIError RenameVolume(const char* newName);

    /* One chunk (block, or track * sectors per track + sector) whose mark in the map is wrong. */
    struct AllocationChange {
        long chunk;
        bool nowUsed;  // marked used from now on (it holds data), or free (nothing uses it)
    };
    /*
     * Compares the volume's allocation map with what its files, folders and system areas really
     * use (the full scan's usage map) and lists every chunk whose mark differs; with apply, marks
     * each as it is used and writes the map, changing nothing else. kDIErrNotSupported where this
     * cannot rewrite the map; kDIErrDamagedFilesystem when chunks are used twice or entries are
     * damaged, which a new map would not mend.
     */
    virtual DIError RebuildAllocationMap(bool apply, std::vector<AllocationChange>* pChanges);
    virtual const char* GetVolumeName() const = 0;
    virtual const char* GetVolumeID() const = 0;
    virtual const char* GetBareVolumeName() const = 0;
    virtual bool GetReadWriteSupported() const = 0;
    virtual bool GetFSDamaged() const = 0;
    virtual long GetFSNumBlocks() const { return -1; }
    virtual DIError GetFreeSpaceCount(long* pTotalUnits, long* pFreeUnits, int* pUnitSize) const = 0;
    /* What the volume records about itself beyond its name (name, value), in display order; most
       record nothing more. */
    virtual void GetFields(std::vector<std::pair<std::string, std::string>>* /*pFields*/) const {}
    /*
     * Whether a new file with these forks fits, by the writer's own allocation rule (sparse where
     * the writer leaves holes, contiguous where it needs a run), with the room of pReplaced (null
     * for none) counted as free: kDIErrNone, kDIErrDiskFull, kDIErrTooBig, or kDIErrNotSupported
     * where the volume cannot tell. The resource fork counts only for an extended storage type.
     * *pBytesNeeded (may be null) gets the room the file takes, in bytes of whole allocation units.
     */
    virtual DIError CheckSpaceFor(const CreateParms* /*pParms*/, const uint8_t* /*data*/, size_t /*dataLen*/,
                                  const uint8_t* /*rsrc*/, size_t /*rsrcLen*/, const A2File* /*pReplaced*/,
                                  di_off_t* /*pBytesNeeded*/)
    {
        return kDIErrNotSupported;
    }

    DiskImg* GetDiskImg() const { return fpImg; }
    void SetDiskImg(DiskImg* pImg);
    SubVolumeScanMode GetSubVolumeScanMode() const { return fScanMode; }
    // Set this before Initialize, since containers open their sub-volumes during that call.
    void SetSubVolumeScanMode(SubVolumeScanMode mode) { fScanMode = mode; }
    long GetParameter(DiskFSParameter parm) const;
    void SetParameter(DiskFSParameter parm, long value);

    A2File* GetNextFile(A2File* pCurrent) const;
    long GetFileCount() const;
    A2File* GetFileByName(const char* name, int (*compareFunc)(const char*, const char*) = nullptr);
    SubVolume* GetNextSubVolume(const SubVolume* pCurrent) const;
    DIError Flush(DiskImg::FlushMode mode);
    void SetAllReadOnly(bool readOnly);
    void ScanForDamagedFiles(bool* pDamaged, bool* pSuspicious);
    void DumpFileList();
    const VolumeUsage* GetVolumeUsage() const
    {
        EnsureUsageScan();
        return &fVolumeUsage;
    }
    /*
     * Runs the checks a kInitModeListing open put off, once; kDIErrNone when none were. The damage
     * flag, the free space, the image's notes, the usage map, every change and a switch to writable
     * call it first.
     */
    DIError CompleteUsageScan();
    /* CompleteUsageScan for the const accessors that depend on it. */
    void EnsureUsageScan() const;
    bool GetUsageScanPending() const { return fUsageScanPending; }

protected:
    /*
     * Adds the image notes for the entries' qualities: "One or more files are damaged." (then one
     * line per damaged entry naming it and why) or "One or more files look suspicious.". Returns
     * true when every entry is good.
     */
    bool AddFileQualityNotes();
    /*
     * The check every change starts with: kDIErrAccessDenied on a read-only image,
     * kDIErrDamagedFilesystem on a damaged volume, else kDIErrNone.
     */
    virtual DIError CheckWritable() const;
    void AddFileToList(A2File* pFile);
    void InsertFileInList(A2File* pFile, A2File* pPrev);
    void DeleteFileFromList(A2File* pFile);
    void DeleteFileList();
    void DeleteSubVolumeList();
    void AddSubVolumeToList(DiskImg* pDiskImg, DiskFS* pDiskFS);
    /* Takes the sub-volume of pDiskFS out of the list and deletes it (its image too). */
    void DeleteSubVolume(const DiskFS* pDiskFS);
    void CopyInheritables(DiskFS* pNewFS);
    A2File* SkipSubdir(A2File* pSubdir);
    /* Called by Initialize in kInitModeListing: FinishUsageScan runs when first needed. False when
       the checks cannot wait (another volume on the image already waits): run them now. */
    bool DeferUsageScan();
    /* The checks DeferUsageScan put off. */
    virtual DIError FinishUsageScan() { return kDIErrNone; }

    DiskImg* fpImg;
    VolumeUsage fVolumeUsage;
    SubVolumeScanMode fScanMode;
    long fParmTable[kParmMax];

private:
    bool fUsageScanPending = false;
    A2File* fpA2Head;
    // Saves walking the list on each append. Any change at the end of the list must update it
    // along with fpA2Head, or the next append goes to the wrong place.
    A2File* fpA2Tail;
    SubVolume* fpSubVolumeHead;
    SubVolume* fpSubVolumeTail;
};

/*
 * One entry of a volume: a file, a directory or the volume directory.
 */
class A2File {
public:
    // Values rise with severity, so two qualities can be compared as numbers.
    enum FileQuality { kFileGood = 1, kFileSuspicious = 2, kFileDamaged = 3 };

    explicit A2File(DiskFS* pDiskFS) : fpDiskFS(pDiskFS), fFileQuality(kFileGood), fpNext(nullptr) {}
    virtual ~A2File() = default;
    A2File(const A2File&) = delete;
    A2File& operator=(const A2File&) = delete;

    virtual const char* GetFileName() const = 0;
    virtual const char* GetPathName() const = 0;
    virtual char GetFssep() const = 0;
    virtual uint32_t GetFileType() const = 0;
    virtual uint32_t GetAuxType() const = 0;
    virtual uint32_t GetAccess() const = 0;
    virtual time_t GetCreateWhen() const = 0;
    virtual time_t GetModWhen() const = 0;
    virtual di_off_t GetDataLength() const = 0;
    virtual di_off_t GetDataSparseLength() const = 0;
    virtual di_off_t GetRsrcLength() const = 0;
    virtual di_off_t GetRsrcSparseLength() const = 0;
    virtual DiskImg::FSFormat GetFSFormat() const;
    /*
     * The space the entry takes as the file system's own catalog counts it, from the entry alone
     * (no file data is read): 256-byte sectors on DOS 3.x, RDOS and Gutenberg (T/S lists
     * included), 512-byte blocks elsewhere (ProDOS: key and index blocks included, sparse holes
     * not; CP/M: its 1 KB allocation blocks; HFS and FAT: each fork rounded up to whole allocation
     * blocks or clusters). -1 where the volume keeps no such count (an archive).
     */
    virtual long GetBlocksUsed() const { return -1; }
    virtual bool IsDirectory() const { return false; }
    virtual bool IsVolumeDirectory() const { return false; }
    virtual DIError Open(A2FileDescr** ppOpenFile, bool readOnly, bool rsrcFork = false) = 0;
    virtual void CloseDescr(A2FileDescr* pOpenFile) = 0;
    virtual A2File* GetParent() const { return nullptr; }
    virtual bool IsFileOpen() const = 0;
    virtual void Dump() const = 0;
    virtual FileQuality GetQuality() const { return fFileQuality; }
    virtual void SetQuality(FileQuality quality);
    virtual void ResetQuality() { fFileQuality = kFileGood; fDamageReason.clear(); }
    virtual void SetParent(A2File* /*pParent*/) {}
    /* The comment kept with the entry (a file archive's record comment); empty when it has none. */
    virtual DIError GetComment(std::string* pComment) const
    {
        pComment->clear();
        return kDIErrNone;
    }

    /*
     * Marks the entry damaged and says why, printf style ("block 900 lies past the end of the
     * image"). The first reason given is kept; later ones only log.
     */
    void SetDamaged(const char* format, ...) __attribute__((format(printf, 2, 3)));
    /* Why the entry is damaged: empty when it is not, or when no reason was given. */
    const std::string& GetDamageReason() const { return fDamageReason; }
    /*
     * Why a block of this entry cannot be read, for SetDamaged: "WHAT 900 lies past the end of
     * the image (42 blocks)" when it does, else "WHAT 900 cannot be read (ERROR)".
     */
    std::string BlockProblem(const char* what, long block, DIError err) const;

    DiskFS* GetDiskFS() const { return fpDiskFS; }
    A2File* GetNext() const { return fpNext; }

protected:
    DiskFS* fpDiskFS;

private:
    FileQuality fFileQuality;
    std::string fDamageReason;
    A2File* fpNext;
    friend class DiskFS;
};

/*
 * One open fork of an entry.
 */
class A2FileDescr {
public:
    typedef bool (*ProgressUpdater)(A2FileDescr* pFile, void* cookie, di_off_t current, di_off_t total);

    explicit A2FileDescr(A2File* pFile)
        : fpFile(pFile), fProgressFunc(nullptr), fProgressCookie(nullptr), fProgressTotal(0) {}
    virtual ~A2FileDescr() { fpFile = nullptr; }
    A2FileDescr(const A2FileDescr&) = delete;
    A2FileDescr& operator=(const A2FileDescr&) = delete;

    virtual DIError Read(void* buf, size_t len, size_t* pActual = nullptr) = 0;
    virtual DIError Write(const void* buf, size_t len, size_t* pActual = nullptr) = 0;
    virtual DIError Seek(di_off_t offset, DIWhence whence) = 0;
    virtual di_off_t Tell() = 0;
    virtual DIError Close() = 0;
    virtual DIError GetStorage(long sectorIdx, long* pTrack, long* pSector) const = 0;
    virtual DIError GetStorage(long blockIdx, long* pBlock) const = 0;
    virtual long GetSectorCount() const = 0;
    // Not simply half the sector count. DOS rounds up, so 5 sectors are 3 blocks, while a CP/M
    // allocation block is exactly 4 sectors or 2 blocks.
    virtual long GetBlockCount() const = 0;
    virtual DIError Rewind() { return Seek(0, kSeekSet); }

    void TrackSectorToBlock(long track, long sector, long* pBlock, bool* pSecondHalf) const;
    void BlockToTrackSector(long block, bool secondHalf, long* pTrack, long* pSector) const;
    // The argument order differs from the callback's: here the cookie comes last, while the
    // callback gets it before the two offsets.
    void SetProgressUpdater(ProgressUpdater func, di_off_t total, void* cookie) {
        fProgressFunc = func;
        fProgressTotal = total;
        fProgressCookie = cookie;
    }
    A2File* GetFile() const { return fpFile; }

protected:
    /* Reports progress; false when the listener asked to stop. */
    bool UpdateProgress(di_off_t current) {
        // Without a listener the answer is true, so transfer loops can call this unconditionally
        // and stop on false.
        return fProgressFunc == nullptr || fProgressFunc(this, fProgressCookie, current, fProgressTotal);
    }
    /* Moves *pOffset as Seek asks, within 0 to eof; a refused move leaves it where it was. */
    static DIError SeekWithinEOF(di_off_t* pOffset, di_off_t offset, DIWhence whence, di_off_t eof);
    /* Shortens a read of *pLen bytes at offset to what lies before eof and reports the count in
       *pActual; a short read is refused when the caller gave no pActual. */
    static DIError LimitReadToEOF(di_off_t offset, di_off_t eof, size_t* pLen, size_t* pActual);

    A2File* fpFile;
    ProgressUpdater fProgressFunc;
    void* fProgressCookie;
    di_off_t fProgressTotal;
};


/* ================================================================================================
 * Format facts: what every layer above the library knows of a container or a file system. The
 * command line, the windows, the model, the type converters, the dialog filters and the desktop
 * MIME file all read these tables; none keeps a list of its own. The rows live beside the detection
 * tables (DiskImgAnalysis.cpp: extensions, MIME types, outer layers, creation formats; DiskImg.cpp:
 * file systems).
 *
 * Adding a container: its unit, a FileFormat value with its ToString name, its rows in the
 * container and probe tables (DiskImgAnalysis.cpp), one ExtensionFacts row per file extension (with
 * the MIME type it belongs to, a new MimeTypeFacts row when it needs its own), and, when it can be
 * created, a CreateFacts row. A container that is known by its extension but cannot be written yet
 * gets a CreateFacts row with a refusal, so that `create` names the reason instead of writing
 * something else under that name.
 * Adding a file system: its unit, an FSFormat value, its rows in the test and class tables
 * (DiskImgAnalysis.cpp) and one FSFacts row (DiskImg.cpp): name, folders, forks, type family, name
 * checks and their texts, and the sizes it can be created with.
 * ================================================================================================ */

/* How a file extension steers opening. */
enum class ExtensionHint {
    kRefuse,  // the container must match, else the open fails
    kProbe,   // try the container first, probe the others when it does not match
    kNoTest,  // take the container without testing it
    kNone,    // known to users (dialogs, desktop); opening probes as for any unknown name
};

/*
 * One file extension. Example row:
 *   { "po", DiskImg::kFileFormatUnadorned, false, ExtensionHint::kProbe, DiskImg::kSectorOrderProDOS,
 *     "application/x-apple2-disk-image" }
 */
struct ExtensionFacts {
    const char* ext;              // lower case, without the dot
    DiskImg::FileFormat format;   // the container it names
    bool nibble;                  // the unadorned nibble and sector containers share a file format
    ExtensionHint hint;
    DiskImg::SectorOrder order;   // order guessed on success, unknown for none
    const char* mimeType;         // the desktop type it belongs to; null: not offered to users
};

/* One byte of a signature: (data[offset] & mask) == value. */
struct SignatureByte {
    uint32_t offset;
    uint8_t value;
    uint8_t mask;
};

/* One desktop (shared-mime-info) type; its file patterns are the extensions that name it. */
struct MimeTypeFacts {
    const char* type;             // "application/x-apple2-2img"
    const char* comment;          // "Apple II 2IMG disk image"
    const char* icon;             // generic icon name
    const SignatureByte* signature;  // all must match; null for none
    size_t signatureLen;
};

/* An outer compression layer, named by the extension after the container's own. */
struct OuterFacts {
    const char* ext;              // "gz"
    DiskImg::OuterFormat format;
    const char* mimeType;         // type of "*.EXT.gz" files; null: not offered to the desktop
    const char* mimeComment;
    const char* mimeParent;       // the type it is a sub-class of ("application/gzip")
};

/* How a requested size becomes geometry. */
enum class CreateLayout {
    kBlocks,          // sectors addressed as 512-byte blocks
    kThirteenSector,  // 13-sector data, by tracks
    kNibbles,         // nibble tracks, 16 or 13 sectors each
};

/*
 * One way of creating an image, as `create --format` names it. Example row:
 *   { "hdv", { "hdv" }, "Sim //e HDV", DiskImg::kFileFormatSim2eHDV, DiskImg::kPhysicalFormatSectors,
 *     DiskImg::kSectorOrderProDOS, DiskImg::kSectorOrderProDOS, CreateLayout::kBlocks, false, 65536,
 *     "Set to block count maximum permitted for Disk Image", nullptr, 0 }
 */
struct CreateFacts {
    const char* name;               // the --format name
    const char* extensions[3];      // file extensions that choose it (null-terminated); also --format names
    const char* title;              // the new-image window's choice; null: not offered there
    DiskImg::FileFormat format;
    DiskImg::PhysicalFormat physical;
    DiskImg::SectorOrder order;     // for every file system but DOS 3.3, and for blank images
    DiskImg::SectorOrder dosOrder;  // for DOS 3.3 volumes
    CreateLayout layout;
    bool isDefault;                 // a candidate when the file name's extension names no format
    long maxBlocks;                 // the container's limit in the window (0: none)
    const char* maxBlocksMessage;   // the window's alert when a size is cut to it
    const char* refusal;            // non-null: known by its name but not creatable, and why
    long onlyBlocks;                // the one size the container is made in, in blocks (0: any)
};

/* Which kind of file types a file system keeps. */
enum class TypeFamily {
    kNone,      // no types the application shows or maps
    kAppleII,   // ProDOS file and aux types (DOS and Pascal types are mapped into them)
    kMacCodes,  // Macintosh type and creator codes, or ProDOS types where the entry has them
};

/* How a volume is named. */
enum class VolumeNameKind {
    kNone,    // cannot be renamed
    kName,    // a name
    kNumber,  // a DOS volume number
};

/*
 * One file system. Example row:
 *   { DiskImg::kFormatPascal, "Pascal", DiskImg::kSectorOrderProDOS, true, "pascal", false, false,
 *     TypeFamily::kAppleII, 0x00, nullptr, DiskFSPascal::IsValidFileName, DiskFSPascal::IsValidVolumeName,
 *     VolumeNameKind::kName, "A Pascal volume name ...", { 280, 1600 }, false, 0, 0, nullptr, 0 }
 * A file system that is only read takes ReadOnlyFS(format, name, order, asBlocks, folders) in DiskImg.cpp.
 */
struct FSFacts {
    DiskImg::FSFormat format;
    const char* name;               // display name; null for none
    DiskImg::SectorOrder order;     // the order the file system addresses its data in
    bool asBlocks;                  // shown as blocks rather than tracks and sectors
    const char* createName;         // `create --fs` name and a new-image window choice; null: cannot be created
    bool folders;                   // keeps folders
    bool forks;                     // keeps resource forks
    TypeFamily types;
    uint32_t plainFileType;         // the ProDOS type a host file without type information takes
    /* The ProDOS type a file of that type and length is stored as; null: as given. */
    uint32_t (*storedType)(uint32_t proDOSType, uint64_t length);
    bool (*validFileName)(const char* macRomanName);  // null: no names are taken
    bool (*validVolumeName)(const char* macRomanName);  // null: volumes are not named here
    VolumeNameKind volumeName;
    const char* volumeNameRule;     // what a volume name (or number) may be, for messages
    long createBlocks[6];           // the sizes the new-image window offers, in blocks (0-terminated)
    bool sizeSpecifiable;           // the window takes any block count up to maxBlocks
    long minBlocks;                 // the smallest volume it can be formatted on (0: none)
    long maxBlocks;                 // the largest volume (0: none)
    const char* maxBlocksMessage;   // the window's alert when a size is cut to it
    uint64_t maxFileBytes;          // the longest fork a file can have (0: only the volume limits it)
};

/* The tables, in their order. */
const ExtensionFacts* ExtensionTable(size_t* pCount);
const MimeTypeFacts* MimeTypeTable(size_t* pCount);
const OuterFacts* OuterTable(size_t* pCount);
const CreateFacts* CreateTable(size_t* pCount);
const FSFacts* FSTable(size_t* pCount);

/* Look-ups; null when there is no such row. Names and extensions are compared without case. */
const FSFacts* FindFSFacts(DiskImg::FSFormat format);
const FSFacts* FindFSFactsByCreateName(const char* name);
/*
 * The creation format a --format name or a new file's extension (without the dot) names. A name
 * wins; where several rows claim an extension (".dsk"), or for an empty one the default rows, the
 * row laid down in the file system's own order wins, else the first. Null when nothing is named.
 */
const CreateFacts* FindCreateFacts(const char* nameOrExtension, DiskImg::FSFormat fsFormat);
/* The order a creation format lays a file system down in. */
DiskImg::SectorOrder CreateOrderFor(const CreateFacts& facts, DiskImg::FSFormat fsFormat);
/* Where a creation format lays an image of a size down: blocks, or tracks of 16 or 13 sectors. */
struct CreateGeometry {
    long numBlocks = 0;   // the block layouts
    long numTracks = 0;   // the track layouts
    long numSectors = 0;  // 16 or 13
};
/*
 * The geometry of a new image of this many bytes: whole 512-byte blocks; whole 3328-byte tracks of
 * 13 sectors; for nibble tracks, 4096 bytes a track of 16 sectors, or of 13 for DOS 3.2 (which also
 * takes 3328 bytes a track). False when the size is no whole number of them.
 */
bool CreateGeometryFor(const CreateFacts& facts, DiskImg::FSFormat fsFormat, uint64_t bytes, CreateGeometry* pGeo);
/*
 * Creates the image file in a creation format and geometry, in the order and generic format given:
 * a nibble format's tracks are laid down with the standard nibbles for their sector count, a sector
 * format's sectors are left for the caller to format or write. The DOS volume number set on the
 * image before goes into a nibble disk's address fields.
 */
DIError CreateImageIn(DiskImg* pImg, const char* pathName, const char* storageName, DiskImg::OuterFormat outer,
                      const CreateFacts& facts, const CreateGeometry& geo, DiskImg::SectorOrder order,
                      DiskImg::FSFormat generic);
/* The file-system facts the application asks most; false for a format without a row. */
bool FSKeepsFolders(DiskImg::FSFormat format);
bool FSKeepsForks(DiskImg::FSFormat format);
/* The ProDOS type a file of a type and length is stored as on a file system (a type that cannot record
   that length gives way to one that keeps the data whole). */
uint32_t FSStoredFileType(DiskImg::FSFormat format, uint32_t proDOSType, uint64_t length);
/* Whether a file system takes a file name (Mac OS Roman bytes); false where it takes none here. */
bool FSTakesFileName(DiskImg::FSFormat format, const char* macRomanName);
/* Every extension a user may open, including the outer layers' ("po", ..., "gz", "zip"). */
const char* const* OpenableExtensions(size_t* pCount);

}  // namespace DiskImgLib

#endif  // DISKIMG_DISKIMG_H
