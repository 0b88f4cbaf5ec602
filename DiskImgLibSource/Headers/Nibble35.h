/*
 * Nibble35.h: decoding of 3.5-inch GCR tracks (800 KB disks, 1600 blocks) into their 512-byte
 * blocks. Tracks hold 12 to 8 sectors by speed zone; each sector is 12 tag bytes and 512 data bytes
 * scrambled with a three-byte running checksum and written as 699 6-and-2 disk bytes.
 *
 * Uses the 6-and-2 disk-byte table and CircularBufferAccess of the 5.25-inch layer. Called by the
 * FDI and WOZ containers (FDI.cpp, Woz.cpp) for each side of each cylinder, and by tests; the WOZ
 * container also encodes fields here to write sectors back and lay out new tracks.
 */
#ifndef DISKIMG_NIBBLE35_H
#define DISKIMG_NIBBLE35_H

#include "DiskImgPriv.h"

namespace DiskImgLib {

class Nibble35 {
public:
    static constexpr int kCylindersPerDisk = 80;
    static constexpr int kHeadsPerCylinder = 2;
    static constexpr int kNumBlocks = 1600;
    static constexpr int kChunkSize35 = 175;        // groups of a data field
    static constexpr int kOffsetToChecksum = 699;   // disk bytes of data before the checksum
    static constexpr int kSectorLen = 524;          // tag bytes plus data bytes
    static constexpr int kTagLen = 12;
    static constexpr int kDataLen = 512;
    static constexpr int kMaxSectorsPerTrack = 12;
    static constexpr int kAddrFieldLen = 10;          // prolog, five values, epilog
    static constexpr int kDataFieldLen = 3 + 1 + kOffsetToChecksum + 4 + 2;   // prolog to epilog
    static constexpr int kEncodedSectorLen = kOffsetToChecksum + 4;            // data and checksum

    /*
     * Decodes every sector found on one side of one cylinder into outputBuf (sector s at s x 512)
     * and marks unreadable or damaged sectors in pBadBlockMap (when given). Always succeeds.
     */
    static DIError UnpackNibbleTrack35(const uint8_t* trackBuf, long trackLen, uint8_t* outputBuf, int cyl,
                                       int head, LinearBitmap* pBadBlockMap);
    /*
     * The same, also giving for each sector where its 699 data disk bytes start in the track (-1 for
     * a sector not decoded) and its 12 tag bytes (tagsOut, sector s at s x 12), when those are given.
     */
    static DIError UnpackNibbleTrack35(const uint8_t* trackBuf, long trackLen, uint8_t* outputBuf, int cyl,
                                       int head, LinearBitmap* pBadBlockMap, long* pDataStarts,
                                       uint8_t* tagsOut);

    /* Position just past the next valid address field at or after startPos, or -1. */
    static long FindNextSector35(const ConstCircularBufferAccess& buffer, long startPos, int cyl, int head,
                                 int* pSector);

    /*
     * Decodes the data field that follows an address field ending at pos into 524 bytes; the
     * checksums are 24-bit values, first checksum byte in the high byte.
     */
    static bool DecodeNibbleSector35(const ConstCircularBufferAccess& buffer, long pos, uint8_t* sectorBuf,
                                     uint32_t* pStoredChecksum, uint32_t* pComputedChecksum,
                                     long* pDataStart = nullptr);

    /* Encodes 524 bytes (tags, then data) as the 699 data disk bytes and the 4 checksum bytes. */
    static void EncodeNibbleSector35(const uint8_t* sectorBuf, uint8_t* out);
    /* A whole address field for one sector, checksum and epilog included. */
    static void EncodeAddressField35(int cyl, int head, int sect, uint8_t format, uint8_t* out);
    /* A whole data field (prolog, sector number, data, checksum, epilog) for 524 bytes. */
    static void EncodeDataField35(int sect, const uint8_t* sectorBuf, uint8_t* out);

    /* Reads the 4-byte checksum field at pos. */
    static bool UnpackChecksum35(const ConstCircularBufferAccess& buffer, long pos, uint32_t* pChecksum);

    static int SectorsPerTrack35(int cyl);
    static int CylHeadSect35ToBlock(int cyl, int head, int sect);
};

}  // namespace DiskImgLib

#endif  // DISKIMG_NIBBLE35_H
