/*
 * Woz.h: the WOZ container (.woz, versions 1 and 2): a bit-level recording of a floppy, one circular
 * bit stream per track, in chunks (INFO, TMAP, TRKS, and optionally META, WRIT and FLUX) after a
 * 12-byte header holding a CRC-32 of the rest.
 *
 * WozFile reads the chunks of a file held in memory and checks every length and offset against it.
 * WrapperWoz turns the tracks into what the nibble layers read: a 5.25-inch disk becomes up to 40
 * variable-length nibble tracks for Nibble.cpp (each decoded from its bits the first time it is
 * read, so that an open decodes only the tracks the file system's detection reads), a 3.5-inch
 * disk an 800 KB (or 400 KB) block image in ProDOS order through Nibble35, with the sectors that
 * could not be read in a bad-block map. A
 * flush writes changed bytes back into the bit slots they came from (WozBits), so tracks keep their
 * length and everything else in the file stays as it was; the CRC is updated and the file replaced
 * whole. Uses the generic file descriptors, WozBits and Nibble35. Called by the container tables in
 * DiskImgAnalysis.cpp, image creation and tests.
 */
#ifndef DISKIMG_WOZ_H
#define DISKIMG_WOZ_H

#include "DiskImgDetail.h"
#include "Nibble35.h"
#include "WozBits.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace DiskImgLib {

/* The chunks of a WOZ file, as read from its bytes. */
struct WozFile {
    static constexpr int kHeaderLen = 12;
    static constexpr int kChunkHeaderLen = 8;
    static constexpr int kInfoLen = 60;
    static constexpr int kMapLen = 160;           // quarter tracks 0 to 39.75, or 80 tracks x 2 sides
    static constexpr uint8_t kNoTrack = 0xff;
    static constexpr int kWoz1TrackLen = 6656;    // one fixed WOZ 1 track record
    static constexpr int kWoz1BitsLen = 6646;     // bytes of bits in it
    static constexpr int kBlockLen = 512;
    static constexpr int kWoz2TrackEntries = 160;
    static constexpr int kWoz2TrackEntryLen = 8;

    enum DiskType { kDiskType525 = 1, kDiskType35 = 2 };

    struct Info {
        int version = 0;
        int diskType = 0;
        bool writeProtected = false;
        bool synchronized = false;
        bool cleaned = false;
        std::string creator;
        int sides = 1;
        int bootSectorFormat = 0;     // 0 unknown, 1 16-sector, 2 13-sector, 3 both
        int bitTiming = 0;            // bit cell in 125 ns units (32 = 4 us)
        uint16_t compatibleHardware = 0;
        uint16_t requiredRAM = 0;     // KB
        uint16_t largestTrack = 0;    // blocks
        uint16_t fluxBlock = 0;
        uint16_t largestFluxTrack = 0;
    };

    /* One track record: where its bits lie in the file. */
    struct Track {
        uint32_t offset = 0;      // file offset of the bits
        uint32_t capacity = 0;    // bytes the record has room for
        uint32_t bitCount = 0;
        uint32_t bitCountOffset = 0;   // file offset of the bit count field
        std::vector<uint8_t> fromFlux; // bits made from the record's flux timings (a track recorded
                                       // as flux only); empty for a bit track
        /* The track's bits, in file or made from flux. */
        const uint8_t* Bits(const uint8_t* file) const { return fromFlux.empty() ? file + offset : fromFlux.data(); }
    };

    int fileVersion = 0;          // 1 or 2
    uint32_t storedCRC = 0;
    uint32_t computedCRC = 0;
    Info info;
    uint32_t infoOffset = 0;      // file offset of the INFO data
    uint8_t tmap[kMapLen];
    bool hasFlux = false;
    uint8_t flux[kMapLen];
    std::vector<Track> tracks;
    std::vector<std::pair<std::string, std::string>> meta;
    bool hasWrit = false;
    std::vector<std::string> notes;   // things worth telling that do not stop the file opening
    int fluxOnlyTracks = 0;           // quarter tracks (or sides of cylinders) read from flux timings

    /*
     * Reads the chunks of len bytes of file. On failure returns an error and, in pWhy, the reason in
     * words ("TRKS chunk runs past the end of the file").
     */
    DIError Parse(const uint8_t* file, size_t len, std::string* pWhy);

    bool CRCMatches() const { return storedCRC == 0 || storedCRC == computedCRC; }
    /* The META value of key, or null. */
    const std::string* FindMeta(const char* key) const;
};

/* CRC-32 (the zlib polynomial) of the bytes after the header, as the header stores it. */
uint32_t WozFileCRC(const uint8_t* file, size_t len);

class WrapperWoz : public ImageWrapper {
public:
    static constexpr const char* kWoz1Magic = "WOZ1";
    static constexpr const char* kWoz2Magic = "WOZ2";
    static constexpr int kMaxTracks525 = DiskImg::kMaxNibbleTracks525;   // 40
    static constexpr int kNibbleStride = DiskImg::kTrackAllocSize;        // 6656 bytes per opened track
    static constexpr int kNumBlocks35 = 1600;
    static constexpr int kCylinders35 = 80;

    WrapperWoz();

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
    bool IsDamaged() const override { return !fWoz.CRCMatches(); }

    int GetNibbleTrackLength(DiskImg::PhysicalFormat physical, int track) const override;
    void SetNibbleTrackLength(int track, int length) override;
    int GetNibbleTrackOffset(DiskImg::PhysicalFormat physical, int track) const override;
    int GetNibbleNumTracks() const override { return fNumTracks525; }
    void GetFields(std::vector<std::pair<std::string, std::string>>* pFields) const override;
    void GetNotes(std::vector<std::pair<bool, std::string>>* pNotes) const override;
    /* Decodes every 5.25-inch track not read yet, then names the tracks with unreadable sectors. */
    void GetWholeDiskNotes(std::vector<std::pair<bool, std::string>>* pNotes) override;

    const WozFile& GetWozFile() const { return fWoz; }

    /*
     * Builds a new WOZ 2 file: 35 empty 5.25-inch tracks (blocks of room for tracks laid out later),
     * or an 800 KB 3.5-inch disk of formatted, zero-filled sectors. META names the creator.
     */
    static std::vector<uint8_t> BuildNewFile(bool disk35, int volumeNum);

private:
    /* A 5.25-inch track as the nibble layer sees it, and where it came from. */
    struct Track525 {
        int record = -1;              // index into fWoz.tracks, -1 for none
        uint32_t startPhase = 0;      // bit where the decoded revolution starts
        int length = 0;               // nibbles in the data buffer
        bool decoded = false;         // its nibbles are in the data buffer (tracks decode on first use)
        bool truncated = false;       // the revolution held more bytes than the buffer has room for
        std::vector<uint8_t> orig;    // its bytes as decoded or last written, to find what changed
        bool relaid = false;          // written whole: rebuilt from its nibbles at flush
        bool hasLaid = false;         // rebuilt here: laid holds its bytes and slots
        WozBits::NibbleTrack laid;
    };
    /* A 3.5-inch side of a cylinder. */
    struct Track35 {
        int record = -1;
        uint32_t startPhase = 0;
        long dataStart[Nibble35::kMaxSectorsPerTrack];
        uint8_t tags[Nibble35::kMaxSectorsPerTrack * Nibble35::kTagLen];
    };

    DIError Load(std::vector<uint8_t> file, bool readOnly, di_off_t* pLength, DiskImg::PhysicalFormat* pPhysical,
                 DiskImg::SectorOrder* pOrder, LinearBitmap** ppBadBlockMap, GenericFD** ppNewGFD);
    DIError Load525();
    /* Decodes a 5.25-inch track into the data buffer, once. */
    void DecodeTrack525(int track);
    /* Decodes the tracks a read or write of len bytes at offset of the data buffer touches. */
    void DecodeRange525(di_off_t offset, size_t len);
    DIError Load35(std::vector<uint8_t>* pData, LinearBitmap** ppBadBlockMap);
    void NoteUnreadable525(std::vector<std::pair<bool, std::string>>* pNotes) const;
    int Block35(int cyl, int head, int sect) const;
    DIError Flush525(GenericFD* pDataGFD, std::vector<uint8_t>* pFile);
    /* A track record's revolution with its bit slots, read from where the open read it. */
    void DecodeWithSlots(int record, uint32_t startPhase, const std::vector<uint8_t>& file,
                         WozBits::NibbleTrack* pTrack) const;
    DIError Flush35(GenericFD* pDataGFD, std::vector<uint8_t>* pFile);
    DIError StoreTrackBits(int record, const std::vector<uint8_t>& bits, uint32_t bitCount,
                           std::vector<uint8_t>* pFile);

    WozFile fWoz;
    std::vector<uint8_t> fFile;         // the whole file as last read or written
    bool fDisk35;
    bool fReadOnly;
    int fNumTracks525;
    int fStride;                        // bytes between tracks in the data buffer
    std::vector<Track525> fTracks525;
    std::unique_ptr<uint8_t[]> fData525;   // the 5.25-inch nibble tracks, the memory of the data stream
    bool fWholeDiskNoted;
    std::vector<Track35> fTracks35;     // cylinder x sides + head
    int fSides35;
    std::vector<uint8_t> fOrigData;     // 3.5-inch: the data as decoded or last written, to find what changed
    std::vector<std::pair<bool, std::string>> fNotes;   // (warning, text)
};

}  // namespace DiskImgLib

#endif  // DISKIMG_WOZ_H
