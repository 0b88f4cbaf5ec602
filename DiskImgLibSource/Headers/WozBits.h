/*
 * WozBits.h: a floppy track as a circular stream of bits (most significant bit of each byte first),
 * read into disk bytes the way the disk controller does, and written back.
 *
 * Reading: bits shift into a register until its high bit is set; zero bits before a byte (the two
 * extra bits of a 10-bit sync byte, for instance) are skipped. The stream wraps at the track's bit
 * count. DecodeTrack turns one revolution into disk bytes and remembers the bit "slot" each byte came
 * from, so that PatchTrack can write changed bytes back into the same slots: the track keeps its bit
 * count and every unchanged bit stays where it was. BitWriter lays out new tracks.
 *
 * Plain memory only; used by the WOZ container (Woz.cpp) and by tests and fuzz targets.
 */
#ifndef DISKIMG_WOZBITS_H
#define DISKIMG_WOZBITS_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace DiskImgLib {
namespace WozBits {

constexpr uint8_t kSyncByte = 0xff;
constexpr int kSyncBits = 10;   // a self-sync byte: 0xff followed by two zero bits

inline bool GetBit(const uint8_t* bits, uint32_t pos)
{
    return (bits[pos >> 3] >> (7 - (pos & 7))) & 1;
}

inline void PutBit(uint8_t* bits, uint32_t pos, bool value)
{
    const uint8_t mask = (uint8_t) (0x80 >> (pos & 7));
    if (value)
        bits[pos >> 3] |= mask;
    else
        bits[pos >> 3] &= (uint8_t) ~mask;
}

/*
 * A reader over bitCount bits of bits (at least (bitCount + 7) / 8 bytes). Positions grow without
 * bound; the bit read is the one at the position modulo the bit count.
 */
class BitReader {
public:
    BitReader(const uint8_t* bits, uint32_t bitCount);

    /* Absolute position: bits consumed since the start. */
    uint64_t GetPosition() const { return fPos; }
    /* The position within the track (the absolute one modulo the bit count). */
    uint32_t GetPhase() const { return fPhase; }
    /* Moves to a bit of the track; the absolute position becomes that bit. */
    void SetPhase(uint32_t phase) { fPhase = phase % fBitCount; fPos = fPhase; }
    /* Next bit, advancing by one. */
    bool ReadBit();
    /* The bit n places ahead, without moving. */
    bool PeekBit(uint32_t n) const;
    /*
     * Next disk byte: zero bits are skipped until a one, which with the seven bits after it makes the
     * byte. False when a whole revolution holds no one bit (an empty or unformatted track).
     */
    bool ReadNibble(uint8_t* pNibble);
    /*
     * Reads disk bytes as ReadNibble does, several from one load of the bits, while they start
     * before the absolute position end and fewer than max are stored; each byte's slot start (its
     * phase) goes to slots when given. Returns how many were read; 0 means a single ReadNibble is
     * needed here (near the track's end or after a long run of zeros).
     */
    size_t ReadNibbleRun(uint8_t* out, uint32_t* slots, size_t max, uint64_t end);

private:
    const uint8_t* fBits;
    uint32_t fBitCount;
    uint32_t fByteLen;    // bytes that hold the bits
    uint64_t fPos;        // absolute position
    uint32_t fPhase;      // fPos modulo fBitCount
};

/* One revolution of a track as disk bytes, with the bit slot of each. */
struct NibbleTrack {
    uint32_t bitCount = 0;
    std::vector<uint8_t> nibbles;
    /*
     * Bit where byte i's slot starts: the bit after the previous byte's last bit, so the slot holds
     * the zero bits before the byte, then its eight bits. Byte i's slot ends where byte i+1's starts;
     * the last one ends where the first one starts.
     */
    std::vector<uint32_t> slotStart;
    bool lastSlotShort = false;   // the last byte's bits run past the first slot (no stable framing)
    bool truncated = false;       // the revolution held more bytes than were kept
};

/*
 * Reads one revolution of a track into disk bytes. Reading starts at the first self-sync byte (0xff
 * followed by two zero bits) found in a first pass, where the controller is sure to be in step, so
 * the bytes wrap around inside a sync field; without one, after one revolution. At most maxNibbles
 * bytes are kept (the rest is dropped, and truncated set). A track with no one bit gives no bytes.
 * With startPhase (0 or more), the revolution starts at that bit instead: reading a track again from
 * where an earlier decode started gives its bytes in the same order.
 */
void DecodeTrack(const uint8_t* bits, uint32_t bitCount, size_t maxNibbles, NibbleTrack* pOut,
                 int64_t startPhase = -1);

/*
 * The same revolution's bytes only, into out (room for maxNibbles); returns how many. *pTruncated
 * (when given) tells whether bytes were dropped, *pStartPhase (when given) where the revolution began.
 */
size_t DecodeTrackNibbles(const uint8_t* bits, uint32_t bitCount, size_t maxNibbles, uint8_t* out,
                          bool* pTruncated, uint32_t* pStartPhase = nullptr);

/*
 * Writes every byte of newNibbles that differs from track's own back into its slot of bits: the
 * slot's zero bits first, then the byte's eight bits, so the bit count and the bits of every other
 * byte stay as they are. Refuses (returns false, bits untouched) when a changed byte lacks its high
 * bit, falls on the last slot of a track whose framing was not stable or past a truncated end, or
 * newCount differs from the track's byte count.
 */
bool PatchTrack(uint8_t* bits, const NibbleTrack& track, const uint8_t* newNibbles, size_t newCount);

/*
 * A bit stream from flux timings: each byte is ticks of 125 ns since the last flux transition, 255
 * meaning 255 ticks and no transition yet (the next byte adds to it). A transition is a 1 bit, each
 * further whole cell of cellTicks before it a 0 bit (a delta is rounded to the nearest cell). The
 * bits go into *pBits, most significant bit first; returns the bit count (0 for no transition).
 */
uint32_t FluxToBits(const uint8_t* flux, size_t len, int cellTicks, std::vector<uint8_t>* pBits);

/* Builds a bit stream from disk bytes. */
class BitWriter {
public:
    /* Appends the low count bits of value, most significant first. */
    void PutBits(uint32_t value, int count);
    void PutNibble(uint8_t nibble) { PutBits(nibble, 8); }
    /* count self-sync bytes of bitsEach bits (0xff then bitsEach - 8 zero bits). */
    void PutSync(int count, int bitsEach = kSyncBits);
    void PutNibbles(const uint8_t* nibbles, size_t count);

    uint32_t GetBitCount() const { return fBitCount; }
    /* The bits, padded with zero bits to a whole byte. */
    const std::vector<uint8_t>& GetBytes() const { return fBytes; }

private:
    std::vector<uint8_t> fBytes;
    uint32_t fBitCount = 0;
};

}  // namespace WozBits
}  // namespace DiskImgLib

#endif  // DISKIMG_WOZBITS_H
