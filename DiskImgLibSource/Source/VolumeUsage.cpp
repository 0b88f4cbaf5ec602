/*
 * VolumeUsage.cpp: the in-memory map of what the volume marks used and what was found using each
 * block or sector, from which lost, endangered and doubly claimed chunks are found.
 */
#include "DiskImgPriv.h"

#include <cstring>
#include <new>

namespace DiskImgLib {

namespace {
// Each chunk is one byte: the top bit says the volume's own map marks it used, the next bit says
// something was found using it, and the low five bits hold the purpose. A byte of 0xC0 plus a
// purpose is therefore a chunk on which both sources agree, and 0 is a free one.
constexpr uint8_t kMarkedUsedBit = 0x80;
constexpr uint8_t kUsedBit = 0x40;
constexpr uint8_t kPurposeMask = 0x1f;
}  // namespace

// The null list with sizes of -1 is the "no map" state that Destroy() also returns to; loops
// bounded by fListSize then do nothing.
DiskFS::VolumeUsage::VolumeUsage()
    : fByBlocks(false), fTotalChunks(-1), fNumSectors(-1), fList(nullptr), fListSize(-1)
{
}

DiskFS::VolumeUsage::~VolumeUsage() { Destroy(); }

void DiskFS::VolumeUsage::Destroy()
{
    delete[] fList;
    fList = nullptr;
    fListSize = -1;
    fTotalChunks = -1;
    fNumSectors = -1;
}

DIError DiskFS::VolumeUsage::Create(long numBlocks)
{
    if (numBlocks <= 0 || numBlocks > kMaxChunks)
        return kDIErrInvalidArg;
    // The trailing parentheses zero the array, so a new map starts with every chunk neither marked
    // nor used.
    uint8_t* pList = new (std::nothrow) uint8_t[numBlocks]();
    if (pList == nullptr)
        return kDIErrMalloc;
    // The old map is dropped only once the new one is allocated, so a failed Create leaves the
    // object as it was.
    Destroy();
    fByBlocks = true;
    fNumSectors = -1;
    fTotalChunks = fListSize = (int) numBlocks;
    fList = pList;
    return kDIErrNone;
}

DIError DiskFS::VolumeUsage::Create(long numTracks, long numSectors)
{
    if (numTracks <= 0 || numSectors <= 0 || numTracks * numSectors > kMaxChunks)
        return kDIErrInvalidArg;
    long count = numTracks * numSectors;
    uint8_t* pList = new (std::nothrow) uint8_t[count]();
    if (pList == nullptr)
        return kDIErrMalloc;
    Destroy();
    fByBlocks = false;
    // This is the row length that turns a track and sector into an index, track * fNumSectors +
    // sector.
    fNumSectors = numSectors;
    fTotalChunks = fListSize = (int) count;
    fList = pList;
    return kDIErrNone;
}

DIError DiskFS::VolumeUsage::GetChunkState(long block, ChunkState* pState) const
{
    if (!fByBlocks)
        return kDIErrInvalidArg;
    return GetChunkStateIdx((int) block, pState);
}

DIError DiskFS::VolumeUsage::SetChunkState(long block, const ChunkState* pState)
{
    if (!fByBlocks)
        return kDIErrInvalidArg;
    return SetChunkStateIdx((int) block, pState);
}

DIError DiskFS::VolumeUsage::GetChunkState(long track, long sector, ChunkState* pState) const
{
    // The sector needs its own upper check because an oversized one would still give a valid index
    // in a later track: with 16 sectors, track 1 sector 16 computes 32, which is track 2 sector 0.
    // The upper limit of the track is left to the assertion in GetChunkStateIdx.
    if (fByBlocks || track < 0 || sector < 0 || sector >= fNumSectors)
        return kDIErrInvalidArg;
    return GetChunkStateIdx((int) (track * fNumSectors + sector), pState);
}

DIError DiskFS::VolumeUsage::SetChunkState(long track, long sector, const ChunkState* pState)
{
    if (fByBlocks || track < 0 || sector < 0 || sector >= fNumSectors)
        return kDIErrInvalidArg;
    return SetChunkStateIdx((int) (track * fNumSectors + sector), pState);
}

DIError DiskFS::VolumeUsage::GetChunkStateIdx(int idx, ChunkState* pState) const
{
    assert(fList != nullptr && idx >= 0 && idx < fListSize);
    uint8_t val = fList[idx];
    pState->isUsed = (val & kUsedBit) != 0;
    pState->isMarkedUsed = (val & kMarkedUsedBit) != 0;
    pState->purpose = (ChunkPurpose) (val & kPurposeMask);
    return kDIErrNone;
}

// Rebuilds the whole byte from pState, so a caller that wants to change one flag has to read the
// state first. The purpose is stored only for a used chunk; otherwise it reads back as 0.
DIError DiskFS::VolumeUsage::SetChunkStateIdx(int idx, const ChunkState* pState)
{
    assert(fList != nullptr && idx >= 0 && idx < fListSize);
    uint8_t val = 0;
    if (pState->isUsed) {
        assert(pState->purpose < 32);
        val = (uint8_t) (pState->purpose | kUsedBit);
    }
    if (pState->isMarkedUsed)
        val |= kMarkedUsedBit;
    fList[idx] = val;
    return kDIErrNone;
}

// Claims every chunk in the list for one purpose and returns how many entries were zero, which
// count as holes and claim nothing. On an unused map, the list 5, 0, 5 returns one hole and sets
// one conflict, because the second 5 finds the bit set by the first.
long DiskFS::VolumeUsage::ClaimChunkList(const uint16_t* list, long count, ChunkPurpose purpose, long* pConflicts)
{
    assert(fList != nullptr && purpose < 32);
    long holes = 0, conflicts = 0;
    for (long i = 0; i < count; i++) {
        const int idx = list[i];
        if (idx == 0) {
            holes++;
            continue;
        }
        // Entries past the end of the map are passed over and appear in neither count.
        if (idx >= fListSize)
            continue;
        const uint8_t val = fList[idx];
        if (val & kUsedBit) {
            // The first purpose is lost here, since the conflict value replaces it, but the marked
            // bit is carried over. A further claim of the same chunk adds to the conflict count
            // again.
            fList[idx] = (uint8_t) ((val & kMarkedUsedBit) | kUsedBit | kPurposeConflict);
            conflicts++;
        } else {
            fList[idx] = (uint8_t) ((val & kMarkedUsedBit) | kUsedBit | purpose);
        }
    }
    *pConflicts = conflicts;
    return holes;
}

DIError DiskFS::VolumeUsage::CreateAllUsed(long numBlocks, ChunkPurpose purpose)
{
    assert(purpose < 32);
    DIError dierr = Create(numBlocks);
    // One memset is enough because each chunk is one byte and all of them get the same value.
    if (dierr == kDIErrNone)
        memset(fList, (uint8_t) (purpose | kUsedBit | kMarkedUsedBit), (size_t) fListSize);
    return dierr;
}

void DiskFS::VolumeUsage::SetMarkedUsedRange(int first, int count)
{
    assert(fList != nullptr && first >= 0 && count >= 0 && first + count <= fListSize);
    // OR-ing leaves the used bit and purpose alone, so marking may come before or after the chunks
    // are claimed.
    for (int i = first; i < first + count; i++)
        fList[i] |= kMarkedUsedBit;
}

void DiskFS::VolumeUsage::CountMismatches(long* pMarkedNotUsed, long* pUsedNotMarked, long* pConflicts) const
{
    assert(fList != nullptr);
    // Eight chunks at a time: each state bit is moved to the low bit of its byte, and multiplying
    // by 0x0101... adds the eight bytes into the top one.
    constexpr uint64_t kLow = 0x0101010101010101ull;
    long markedNotUsed = 0, usedNotMarked = 0, conflicts = 0;
    int i = 0;
    for (; i + 8 <= fListSize; i += 8) {
        uint64_t w;
        // Copying into a word avoids any alignment demand on fList, and byte order is irrelevant
        // because only the number of matching bytes is summed.
        memcpy(&w, fList + i, sizeof(w));
        // The shift also drags in bits from neighbouring bytes; the mask keeps just the wanted bit
        // of each.
        const uint64_t marked = (w >> 7) & kLow;
        const uint64_t used = (w >> 6) & kLow;
        // The sum is at most 8, so no byte carries into the next. Three chunks marked but unused
        // give three bytes of 1, and the product's top byte is 3.
        markedNotUsed += (long) (((marked & ~used) * kLow) >> 56);
        usedNotMarked += (long) (((used & ~marked) * kLow) >> 56);
        // A byte whose used and purpose bits read "used, conflict" becomes zero here.
        const uint64_t diff = (w & (kLow * (kUsedBit | kPurposeMask))) ^ (kLow * (kUsedBit | kPurposeConflict));
        // Adding 0x7f sets a byte's top bit unless its low seven bits are zero, and cannot carry
        // out of the byte. After the complement only zero bytes keep 0x80, which the shift turns
        // into 1: a diff byte of 0x00 yields 1 and one of 0x01 yields 0.
        const uint64_t zeroBytes = ~(((diff & (kLow * 0x7f)) + kLow * 0x7f) | diff | (kLow * 0x7f)) >> 7;
        conflicts += (long) ((zeroBytes * kLow) >> 56);
    }
    // Handles the last one to seven chunks with the same three tests; a map of 13 chunks takes one
    // word and then five single bytes.
    for (; i < fListSize; i++) {
        const uint8_t val = fList[i];
        markedNotUsed += (val & (kMarkedUsedBit | kUsedBit)) == kMarkedUsedBit;
        usedNotMarked += (val & (kMarkedUsedBit | kUsedBit)) == kUsedBit;
        conflicts += (val & (kUsedBit | kPurposeMask)) == (kUsedBit | kPurposeConflict);
    }
    *pMarkedNotUsed = markedNotUsed;
    *pUsedNotMarked = usedNotMarked;
    *pConflicts = conflicts;
}

long DiskFS::VolumeUsage::GetActualFreeChunks() const
{
    long freeCount = 0, funkyCount = 0;
    ChunkState cstate;
    for (int i = 0; i < fListSize; i++) {
        GetChunkStateIdx(i, &cstate);
        if (!cstate.isUsed && !cstate.isMarkedUsed)
            freeCount++;
        // A chunk is counted once here however many conditions it meets, while CountMismatches
        // counts an unmarked chunk in conflict under both headings. This total goes only to the
        // log.
        if ((!cstate.isUsed && cstate.isMarkedUsed) || (cstate.isUsed && !cstate.isMarkedUsed) ||
            (cstate.isUsed && cstate.isMarkedUsed && cstate.purpose == kPurposeConflict)) {
            funkyCount++;
        }
    }
    LOGI(" VU total=%ld free=%d funky=%d", (long) fTotalChunks, (int) freeCount, (int) funkyCount);
    return freeCount;
}

char DiskFS::VolumeUsage::StateToChar(ChunkState* pState) const
{
    if (!pState->isUsed)
        return pState->isMarkedUsed ? 'X' : '.';
    // The missing mark takes precedence, so an unmarked chunk shows '!' even when it is also in
    // conflict.
    if (!pState->isMarkedUsed)
        return '!';
    // The letters are indexed by purpose value, so their order has to follow the ChunkPurpose
    // values.
    static const char kPurposeChars[] = "?#SVDFIE";
    assert(pState->purpose >= 0 && pState->purpose <= kPurposeEmbedded);
    return kPurposeChars[pState->purpose & 7];
}

void DiskFS::VolumeUsage::Dump() const
{
    if (fList == nullptr) {
        LOGI(" VU asked to dump empty list?");
        return;
    }
    LOGI(" VU VolumeUsage dump (%ld free chunks):", GetActualFreeChunks());
    ChunkState cstate;
    if (fByBlocks) {
        constexpr int kPerRow = 32;
        char row[kPerRow + 1];
        for (int start = 0; start < fListSize; start += kPerRow) {
            for (int i = 0; i < kPerRow; i++) {
                if (start + i < fListSize) {
                    GetChunkStateIdx(start + i, &cstate);
                    row[i] = StateToChar(&cstate);
                } else {
                    // Pads the last row past the end of the map; 40 blocks give a second row of 8
                    // states and 24 dashes.
                    row[i] = '-';
                }
            }
            row[kPerRow] = '\0';
            LOGI("   0x%04x: %s", start, row);
        }
    } else {
        // The row buffer below holds 32 sectors and a terminator, so wider tracks are not drawn.
        if (fNumSectors > 32) {
            LOGI(" VU too many sectors (%ld)", (long) fNumSectors);
            return;
        }
        LOGI("   map 0123456789abcdef");
        char row[33];
        int numTracks = (int) (fListSize / fNumSectors);
        for (int track = 0; track < numTracks; track++) {
            for (int sct = 0; sct < fNumSectors; sct++) {
                GetChunkStateIdx((int) (track * fNumSectors + sct), &cstate);
                row[sct] = StateToChar(&cstate);
            }
            row[fNumSectors] = '\0';
            LOGI("   %2d: %s", track, row);
        }
    }
}

}  // namespace DiskImgLib
