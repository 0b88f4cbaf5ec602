/*
 * OuterWrapperImpl.h: the compression layers around a whole image file: gzip, and ZIP archives
 * holding exactly one member. Both load the uncompressed bytes into memory and rewrite the host file
 * whole when the image is flushed.
 *
 * Used by the analysis tables and image creation (DiskImgAnalysis.cpp, DiskImgCreate.cpp).
 */
#ifndef DISKIMG_OUTERWRAPPERIMPL_H
#define DISKIMG_OUTERWRAPPERIMPL_H

#include "DiskImgDetail.h"

namespace DiskImgLib {

// Two implementations of the OuterWrapper interface, each peeling one compression layer off a host
// file. The static Test needs no object, so it can probe a file before a wrapper is made; Load
// then hands back a new GenericFD and its length, and Save takes such a GenericFD and writes it to
// the outer one. The gzip class carries just a damage flag between calls, while the ZIP class
// keeps the member's name and extension and models the archive's three record kinds as nested
// structs.
class OuterGzip : public OuterWrapper {
public:
    static constexpr long kMaxUncompressed = 33554688;   // 32 MB plus 256 bytes

    OuterGzip() : fWrapperDamaged(false) {}

    static DIError Test(GenericFD* pGFD, di_off_t outerLength);
    DIError Load(GenericFD* pOuterGFD, di_off_t outerLength, bool readOnly, di_off_t* pWrapperLength,
                 GenericFD** ppWrapperGFD) override;
    DIError Save(GenericFD* pOuterGFD, GenericFD* pWrapperGFD, di_off_t wrapperLength) override;
    bool IsDamaged() const override { return fWrapperDamaged; }
    const char* GetExtension() const override { return nullptr; }

private:
    DIError ExtractGzipImage(void* gzfp, uint8_t** pBuf, di_off_t* pLength);

    bool fWrapperDamaged;
};

class OuterZip : public OuterWrapper {
public:
    static constexpr uint32_t kMinUncompressed = 512;
    // 65536 blocks of 512 bytes are 33554432, plus 256; the same ceiling as for gzip.
    static constexpr uint32_t kMaxUncompressed = 33554688;
    // Signature 4, four 16-bit fields 8, two 32-bit fields 8 and the comment length 2 make 22,
    // with the comment itself left out.
    static constexpr int kEOCDLen = 22;
    // The comment length is a 16-bit field, so the end record starts at most 22 + 65535 = 65557
    // bytes before the end of the file.
    static constexpr long kMaxCommentLen = 65535;

    /* A header's fields, in the order of the file's records; names and comments with a NUL added. */
    struct LocalFileHeader {
        static constexpr uint32_t kSignature = 0x04034b50;
        // The fixed part, signature included: 4 + 5 * 2 + 3 * 4 + 2 * 2 = 30. The name and extra
        // field follow it and vary in length.
        static constexpr int kLen = 30;
        uint16_t versionToExtract = 0;
        uint16_t gpBitFlag = 0;
        uint16_t compressionMethod = 0;
        // Packed MS-DOS time: hours from bit 11, minutes from bit 5, then two-second units, so
        // 13:30:10 is 0x6BC5.
        uint16_t lastModFileTime = 0;
        uint16_t lastModFileDate = 0;
        uint32_t crc32 = 0;
        uint32_t compressedSize = 0;
        uint32_t uncompressedSize = 0;
        uint16_t fileNameLength = 0;
        uint16_t extraFieldLength = 0;
        uint8_t* fileName = nullptr;

        // The name must come from new[]. Pass the struct by pointer: a plain copy would share the
        // name and delete it twice.
        ~LocalFileHeader() { delete[] fileName; }
        DIError Read(GenericFD* pGFD);
        DIError Write(GenericFD* pGFD) const;
        void SetFileName(const char* name);
        void Dump() const;
    };
    struct CentralDirEntry {
        static constexpr uint32_t kSignature = 0x02014b50;
        // 4 + 6 * 2 + 3 * 4 + 5 * 2 + 2 * 4 = 46, before the name, extra field and comment.
        static constexpr int kLen = 46;
        uint16_t versionMadeBy = 0;
        uint16_t versionToExtract = 0;
        uint16_t gpBitFlag = 0;
        uint16_t compressionMethod = 0;
        uint16_t lastModFileTime = 0;
        uint16_t lastModFileDate = 0;
        uint32_t crc32 = 0;
        uint32_t compressedSize = 0;
        uint32_t uncompressedSize = 0;
        uint16_t fileNameLength = 0;
        uint16_t extraFieldLength = 0;
        uint16_t fileCommentLength = 0;
        uint16_t diskNumberStart = 0;
        uint16_t internalAttrs = 0;
        uint32_t externalAttrs = 0;
        uint32_t localHeaderRelOffset = 0;
        uint8_t* fileName = nullptr;
        uint8_t* fileComment = nullptr;

        ~CentralDirEntry() {
            delete[] fileName;
            delete[] fileComment;
        }
        DIError Read(GenericFD* pGFD);
        DIError Write(GenericFD* pGFD) const;
        void SetFileName(const char* name);
        void Dump() const;
    };
    struct EndOfCentralDir {
        static constexpr uint32_t kSignature = 0x06054b50;
        uint16_t numDisk = 0;
        uint16_t diskWithCentralDir = 0;
        uint16_t numEntries = 0;
        uint16_t totalNumEntries = 0;
        uint32_t centralDirSize = 0;
        uint32_t centralDirOffset = 0;
        uint16_t commentLen = 0;

        // Parses bytes already in memory and takes no length, so buf must hold a whole record of
        // kEOCDLen bytes.
        void ReadBuf(const uint8_t* buf);
        DIError Write(GenericFD* pGFD) const;
        void Dump() const;
    };

    OuterZip() : fStoredFileName(nullptr), fExtension(nullptr) {}
    ~OuterZip() override {
        delete[] fStoredFileName;
        delete[] fExtension;
    }

    static DIError Test(GenericFD* pGFD, di_off_t outerLength);
    DIError Load(GenericFD* pOuterGFD, di_off_t outerLength, bool readOnly, di_off_t* pWrapperLength,
                 GenericFD** ppWrapperGFD) override;
    DIError Save(GenericFD* pOuterGFD, GenericFD* pWrapperGFD, di_off_t wrapperLength) override;
    // With no damage flag here, trouble in an archive can surface only as the DIError of a call.
    bool IsDamaged() const override { return false; }
    const char* GetExtension() const override { return fExtension; }

    static void GetMSDOSTime(uint16_t* pDate, uint16_t* pTime);
    static void DOSTime(time_t when, uint16_t* pDate, uint16_t* pTime);
    /* The name of the archive's one entry (a new archive names it after the image). */
    void SetStoredFileName(const char* name);

private:
    static DIError ReadCentralDir(GenericFD* pGFD, di_off_t outerLength, CentralDirEntry* pDirEntry);
    DIError ExtractZipEntry(GenericFD* pOuterGFD, CentralDirEntry* pCDE, uint8_t** pBuf, di_off_t* pLength);
    static DIError InflateGFDToBuffer(GenericFD* pGFD, unsigned long compSize, unsigned long uncompSize,
                                      uint8_t* buf);
    // The compressed length and CRC are known only once the whole source has been read, yet the
    // local header stored ahead of the data holds both.
    static DIError DeflateGFDToGFD(GenericFD* pDst, GenericFD* pSrc, di_off_t srcLen, di_off_t* pCompLength,
                                   uint32_t* pCRC);
    DIError WriteArchive(GenericFD* pDst, GenericFD* pWrapperGFD, di_off_t wrapperLength);
    void SetExtension(const char* ext);

    char* fStoredFileName;
    char* fExtension;
};

}  // namespace DiskImgLib

#endif  // DISKIMG_OUTERWRAPPERIMPL_H
