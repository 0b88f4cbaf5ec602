/*
 * ProDOSWrite.cpp: changing ProDOS volumes: the bitmap in memory and block allocation, name rules,
 * creating files and folders, writing a new fork in one piece, growing directories, deleting,
 * renaming, changing type and access, and renaming the volume.
 *
 * The bitmap is loaded at the start of each allocating operation and saved only when it succeeds,
 * so a failure never leaves blocks marked used on disk that nothing owns. Every change is written
 * to the image at once.
 */
#include "DiskImgDetail.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <memory>

namespace DiskImgLib {

namespace {

// The aliases below let the anonymous-namespace helpers and the A2FDProDOS methods use the
// volume's sizes without qualifying them.
constexpr int kBlkSize = DiskFSProDOS::kBlkSize;
constexpr int kEntryLen = DiskFSProDOS::kEntryLength;
constexpr int kEntriesPerBlk = DiskFSProDOS::kEntriesPerBlock;
// Each directory block opens with two 16-bit links, previous at 0 and next at 2, so slot i starts
// at 4 + i * kEntryLen. In the key block slot 0 is taken by the directory header.
constexpr int kFirstEntryOffset = 0x04;
constexpr int kNextLinkOffset = 0x02;
constexpr int kPrevLinkOffset = 0x00;

// The header offsets are counted from the start of the key block, so they include the four link
// bytes. The name length shares a byte with the storage type: type in the high four bits, length
// in the low four.
constexpr int kHdrStorageNameLen = 0x04;
constexpr int kHdrName = 0x05;
constexpr int kHdrReserved = 0x14;
// This offset applies to the volume directory header. A renamed subdirectory gets its flags at
// kHdrVersion instead, which is why RenameVolume and RenameFile write to different places.
constexpr int kHdrVolLowerCase = 0x1A;
constexpr int kHdrCreateWhen = 0x1C;
constexpr int kHdrVersion = 0x20;
constexpr int kHdrMinVersion = 0x21;
constexpr int kHdrAccess = 0x22;
constexpr int kHdrEntryLength = 0x23;
constexpr int kHdrEntriesPerBlock = 0x24;
constexpr int kHdrFileCount = 0x25;
// These three fields have this meaning in a subdirectory header only. A volume header uses the
// same offsets for the bitmap's first block (0x27) and the volume's total blocks (0x29), so
// writing parent data there would destroy the volume's layout.
constexpr int kHdrParentPointer = 0x27;
constexpr int kHdrParentEntry = 0x29;
constexpr int kHdrParentEntryLength = 0x2A;

constexpr int kNewSubdirVersion = 5;
// The limit itself is already too long: the largest end of file that fits in 24 bits is 0xFFFFFF,
// one less than this, so callers test with >=.
constexpr uint32_t kMaxWriteLength = 16 * 1024 * 1024;

// Stores the low 24 bits, least significant byte first: 0x012345 becomes 45 23 01. Higher bits are
// dropped silently, so lengths must be checked against kMaxWriteLength beforehand.
void PutEOF24(uint8_t* buf, uint32_t eof)
{
    buf[0] = (uint8_t) eof;
    buf[1] = (uint8_t) (eof >> 8);
    buf[2] = (uint8_t) (eof >> 16);
}

// For these three file types the aux type carries the lower-case flags of the name, so RenameFile
// has to rewrite it along with the name.
bool IsAppleWorksType(uint32_t fileType)
{
    return fileType >= 0x19 && fileType <= 0x1b;
}

// An empty range counts as zero.
bool AllZero(const uint8_t* buf, size_t len)
{
    for (size_t i = 0; i < len; i++) {
        if (buf[i] != 0)
            return false;
    }
    return true;
}

/*
 * Blocks one fork of len bytes takes as A2FDProDOS::Write lays it out: the key block, the data
 * blocks that are stored (sparse writing leaves blocks of zeros out) and, for a tree, the index
 * blocks of the groups that hold data. A fork without stored data is a seedling of one block.
 */
long ForkBlocks(const uint8_t* data, size_t len, bool sparse)
{
    // Up to 512 bytes fit in the key block itself, and that block is counted even when the data is
    // empty or zero, because the file entry already owns it.
    if (len <= (size_t) kBlkSize)
        return 1;
    // Rounds up to whole blocks: 1300 bytes give (1300 + 511) / 512 = 3.
    const long count = (long) ((len + kBlkSize - 1) / kBlkSize);
    long dataBlocks = 0, indexBlocks = 0;
    // One index block addresses 256 data blocks, so the fork is examined in groups of 256. A group
    // made up entirely of holes needs no index block, and Write skips it in the same way.
    for (long g = 0; g * 256 < count; g++) {
        bool groupHasData = false;
        for (long i = g * 256; i < count && i < (g + 1) * 256; i++) {
            // The last chunk may be short; 1300 bytes end with a chunk of 276. Testing a full 512
            // there would read past the caller's buffer.
            const size_t chunk = std::min<size_t>(kBlkSize, len - (size_t) i * kBlkSize);
            if (!(sparse && AllZero(data + (size_t) i * kBlkSize, chunk))) {
                dataBlocks++;
                groupHasData = true;
            }
        }
        indexBlocks += groupHasData ? 1 : 0;
    }
    if (dataBlocks == 0)
        return 1;
    // Up to 256 blocks the key block serves as the single index, so 3 stored blocks cost 4. Beyond
    // that the key block becomes the master index and the group indexes are added: 300 stored
    // blocks cost 1 + 300 + 2 = 303. This must agree with what Write allocates, or its check for
    // free space would be wrong.
    return count <= 256 ? 1 + dataBlocks : 1 + dataBlocks + indexBlocks;
}

/* Free blocks in a volume bitmap that AllocBlock can hand out (never blocks 0 and 1). */
long AllocatableBlocks(const uint8_t* map, long totalBlocks)
{
    long count = 0;
    // Byte 0 is counted bit by bit from block 2, which leaves out the two boot blocks. A set bit
    // means free, with the highest bit standing for the lowest block number.
    for (long block = 2; block < totalBlocks && block % 8 != 0; block++)
        count += (map[block / 8] & (0x80 >> (block % 8))) != 0 ? 1 : 0;
    // Whole bytes are counted at once, and the remaining blocks one by one. With 1003 blocks,
    // bytes 1 to 124 cover blocks 8 to 999 and the last loop takes 1000 to 1002, so stray bits
    // past the end of the volume are not counted.
    const long fullBytes = totalBlocks / 8;
    for (long i = 1; i < fullBytes; i++)
        count += __builtin_popcount(map[i]);
    // The lower limit of 8 keeps a volume of fewer than eight blocks from having its first byte
    // counted twice.
    for (long block = std::max(8L, fullBytes * 8); block < totalBlocks; block++)
        count += (map[block / 8] & (0x80 >> (block % 8))) != 0 ? 1 : 0;
    return count;
}

/* Frees the loaded bitmap when an operation ends, however it ends. */
class BitmapHolder {
public:
    // Create the holder right after LoadVolBitmap succeeds, so that each early return that follows
    // is paired with exactly one release. The callback captures the file system, which must
    // outlive the holder.
    explicit BitmapHolder(std::function<void()> release) : fRelease(std::move(release)) {}
    ~BitmapHolder() { fRelease(); }

private:
    std::function<void()> fRelease;
};

}  // namespace

/* ---------------------------------------------------------------------------------------------- */
/* Bitmap and allocation */

void DiskFSProDOS::SetBlockUseEntry(long block, bool inUse)
{
    // Changes the map in memory; the disk sees it at the next SaveVolBitmap. The map must be
    // loaded, and block 0 may not be marked free.
    assert(block >= 0 && block < fTotalBlocks);
    assert(fBlockUseMap != nullptr);
    assert(block != 0 || inUse);
    // Block 10 is byte 1 and bit 10 % 8 = 2, which gives mask 0x20. Clearing the bit marks the
    // block used, setting it marks it free.
    uint8_t mask = (uint8_t) (0x80 >> (block % 8));
    if (inUse) {
        fBlockUseMap[block / 8] &= (uint8_t) ~mask;
    } else {
        fBlockUseMap[block / 8] |= mask;
        // AllocBlock starts searching at the hint, so freeing a block in an earlier byte has to
        // pull the hint back or that block would not be found.
        fAllocHint = std::min(fAllocHint, block / 8);
    }
}

// Estimates the blocks a new file will take and compares them with the free ones, without changing
// the volume or the loaded bitmap. Blocks of pReplaced count as available, since the caller means
// to put the new file in its place. The size in bytes is stored before the bitmap is read, so the
// caller gets it with kDIErrDiskFull too.
DIError DiskFSProDOS::CheckSpaceFor(const CreateParms* pParms, const uint8_t* data, size_t dataLen,
                                    const uint8_t* rsrc, size_t rsrcLen, const A2File* pReplaced, di_off_t* pBytesNeeded)
{
    if (pParms == nullptr || (data == nullptr && dataLen > 0) || (rsrc == nullptr && rsrcLen > 0))
        return kDIErrInvalidArg;
    const bool extended = pParms->storageType == A2FileProDOS::kStorageExtended;
    if (dataLen >= kMaxWriteLength || (extended && rsrcLen >= kMaxWriteLength))
        return kDIErrTooBig;
    const bool sparse = GetParameter(kParmProDOSAllocSparse) != 0;
    // For an extended file the extra 1 is the key block holding both fork descriptions: 1300
    // nonzero data bytes and an empty resource fork need 4 + 1 + 1 = 6 blocks, reported as 3072
    // bytes.
    long needed = ForkBlocks(data, dataLen, sparse);
    if (extended)
        needed += 1 + ForkBlocks(rsrc, rsrcLen, sparse);
    // A folder with no free entry grows by a block (the volume directory cannot, and says so itself).
    std::string normalized;
    if (pParms->pathName != nullptr && DoNormalizePath(pParms->pathName, pParms->fssep, &normalized) == kDIErrNone) {
        const size_t colon = normalized.rfind(':');
        A2File* pParent = colon == std::string::npos ? nullptr : GetFileByName(normalized.substr(0, colon).c_str());
        if (pParent != nullptr && pParent->IsDirectory() && !pParent->IsVolumeDirectory()) {
            long entries = 0;
            // Entries are counted from the file list in memory. The file being replaced is left
            // out because its slot becomes free before the new entry is made.
            for (A2File* p = GetNextFile(nullptr); p != nullptr; p = GetNextFile(p))
                entries += p->GetParent() == pParent && p != pReplaced ? 1 : 0;
            // The header occupies one slot of the first block. With 13 entries to a block, a
            // two-block folder holds 2 * 13 - 1 = 25 files, and the 26th makes it grow.
            const long slots = (long) (pParent->GetDataLength() / kBlkSize) * kEntriesPerBlk - 1;
            needed += entries >= slots ? 1 : 0;
        }
    }
    if (pBytesNeeded != nullptr)
        *pBytesNeeded = (di_off_t) needed * kBlkSize;

    // The bitmap is read into a local buffer, so this check can run without a LoadVolBitmap and
    // FreeVolBitmap pair.
    std::vector<uint8_t> map;
    DIError dierr = ReadVolBitmap(&map);
    if (dierr != kDIErrNone)
        return dierr;
    long avail = AllocatableBlocks(map.data(), fTotalBlocks);
    if (pReplaced != nullptr)
        avail += static_cast<const A2FileProDOS*>(pReplaced)->fDirEntry.blocksUsed;
    return needed <= avail ? kDIErrNone : kDIErrDiskFull;
}

// Hands out the lowest free block at or after the hint and marks it used in memory, or returns -1.
// A block taken this way becomes permanent only through SaveVolBitmap, so callers that fail later
// simply return without giving it back.
long DiskFSProDOS::AllocBlock()
{
    assert(fBlockUseMap != nullptr);
    const long numBytes = (fTotalBlocks + 7) / 8;
    for (long offset = fAllocHint; offset < numBytes; offset++) {
        uint8_t bits = fBlockUseMap[offset];
        // A zero byte means its eight blocks are in use, so it can be passed over whole.
        if (bits == 0)
            continue;
        // Bytes before this one had nothing free, so the next search may start here.
        // SetBlockUseEntry lowers the hint again when an earlier block is released.
        fAllocHint = offset;
        for (int bit = 0; bit < 8; bit++) {
            if (!(bits & (0x80 >> bit)))
                continue;
            // If byte 5 holds 0x30, the first set bit is 0x20 at position 2, which gives block 5 *
            // 8 + 2 = 42.
            long block = offset * 8 + bit;
            // The last byte can contain bits for blocks beyond the end of a volume whose size is
            // not a multiple of eight.
            if (block >= fTotalBlocks)
                break;
            if (block < 2) {
                // Blocks 0 and 1 hold the boot code whatever the bitmap says.
                LOGI("PRODOS: GLITCH: rejecting alloc of block 0");
                SetBlockUseEntry(block, true);
                break;
            }
            SetBlockUseEntry(block, true);
            return block;
        }
    }
    LOGI("ProDOS: NOTE: AllocBlock just failed!");
    return -1;
}

DIError DiskFSProDOS::SaveVolBitmap()
{
    assert(fBlockUseMap != nullptr);
    assert(fBitMapPointer > 2 && fTotalBlocks > 2);
    // The copy of the disk's bitmap can be compared only when its size matches; otherwise each
    // bitmap block is written.
    const bool known = fBlockUseMapOnDisk.size() == (size_t) GetNumBitmapBlocks() * kBlkSize;
    // Each bitmap block describes 4096 volume blocks, so a small change usually costs a single
    // write.
    for (long i = GetNumBitmapBlocks() - 1; i >= 0; i--) {
        // Blocks that hold what the disk already has are not written again.
        uint8_t* blk = fBlockUseMap + i * kBlkSize;
        if (known && memcmp(blk, fBlockUseMapOnDisk.data() + i * kBlkSize, kBlkSize) == 0)
            continue;
        DIError dierr = fpImg->WriteBlock(fBitMapPointer + i, blk);
        if (dierr != kDIErrNone)
            return dierr;
        // The copy is updated block by block right after each successful write, so if a later one
        // fails it still matches what is on the disk.
        if (known)
            memcpy(fBlockUseMapOnDisk.data() + i * kBlkSize, blk, kBlkSize);
    }
    return kDIErrNone;
}

// Releases a list of blocks in the loaded bitmap and in the usage map. Bad entries are logged and
// skipped, so a damaged file can still be deleted, and the result is kDIErrNone in each case. A
// number listed twice is freed once and reported the second time. Nothing reaches the disk before
// SaveVolBitmap.
DIError DiskFSProDOS::FreeBlocks(long blockCount, const uint16_t* blockList)
{
    VolumeUsage::ChunkState clear = { false, false, VolumeUsage::kPurposeUnknown };
    for (long i = 0; i < blockCount; i++) {
        uint16_t block = blockList[i];
        // Zero stands for a hole in a sparse file, or for an unused index slot, and owns no block.
        if (block == 0)
            continue;
        if (block >= fTotalBlocks || block < 2) {
            LOGI("WARNING: not freeing out-of-range block %u", block);
            continue;
        }
        if (!GetBlockUseEntry(block)) {
            LOGI("WARNING: freeing unallocated block %u", block);
            continue;
        }
        SetBlockUseEntry(block, false);
        // The usage map may cover fewer blocks than the volume claims to have, so its own limit is
        // checked as well.
        if (block < fVolumeUsage.GetTotalChunks())
            fVolumeUsage.SetChunkState(block, &clear);
    }
    return kDIErrNone;
}

/* ---------------------------------------------------------------------------------------------- */
/* Names */

bool DiskFSProDOS::IsValidFileName(const char* name)
{
    // Accepts 1 to 15 characters that begin with a letter, followed by letters, digits, periods
    // and spaces. ProDOS itself has no spaces in names; they are allowed here because
    // UpperCaseName stores them as periods and the lower-case flags bring them back.
    assert(name != nullptr);
    size_t len = strlen(name);
    if (len < 1 || len > (size_t) A2FileProDOS::kMaxFileName)
        return false;
    // Bytes from 0x80 up are refused explicitly, because isalpha may accept some of them depending
    // on the locale.
    if (!isalpha((unsigned char) name[0]) || (unsigned char) name[0] >= 0x80)
        return false;
    if (name[len - 1] == ' ')
        return false;
    for (size_t i = 1; i < len; i++) {
        unsigned char ch = (unsigned char) name[i];
        if (ch >= 0x80 || !(isalnum(ch) || ch == '.' || ch == ' '))
            return false;
    }
    return true;
}

bool DiskFSProDOS::IsValidVolumeName(const char* name)
{
    // Volume names follow the file name rules but may not contain spaces.
    return IsValidFileName(name) && strchr(name, ' ') == nullptr;
}

void DiskFSProDOS::UpperCaseName(char* upperBuf, const char* name)
{
    // Produces the form stored on disk, in a buffer that must hold kMaxFileName + 1 bytes. Longer
    // names are cut off. Spaces become periods, so "My File" and "MY.FILE" are the same name to
    // the duplicate checks.
    int i;
    for (i = 0; i < A2FileProDOS::kMaxFileName && name[i] != '\0'; i++) {
        char ch = name[i];
        upperBuf[i] = ch == ' ' ? '.' : (char) toupper((unsigned char) ch);
    }
    // The rest of the buffer is cleared, terminator included, because callers copy the whole array
    // and not just the string.
    memset(upperBuf + i, 0, A2FileProDOS::kMaxFileName + 1 - i);
}

uint16_t DiskFSProDOS::GenerateLowerCaseBits(const char* upperName, const char* lowerName, bool forAppleWorks)
{
    // Compares the stored name with the wanted one and sets a bit where the lower-case form
    // matches. The first character has bit 14, the next bit 13, and so on; bit 15 marks the flags
    // as valid. "READ" against "Read" gives 0x8000 + 0x2000 + 0x1000 + 0x0800 = 0xB800.
    int len = (int) strlen(upperName);
    assert(len <= A2FileProDOS::kMaxFileName);
    int lowerLen = (int) strlen(lowerName);
    uint16_t flags = 0x8000;
    for (int i = 0; i < len && i < A2FileProDOS::kMaxFileName; i++) {
        // A period that was typed as a space gets its bit set, which is how the space survives.
        // Digits are unchanged by tolower and therefore set their bit too.
        char ch = upperName[i] == '.' ? ' ' : (char) tolower((unsigned char) upperName[i]);
        if (i < lowerLen && ch == lowerName[i])
            flags |= (uint16_t) (1 << (14 - i));
    }
    // With no character flagged, the result is 0 and not 0x8000, so a plain upper-case name is
    // stored without flags.
    if (!forAppleWorks)
        return flags == 0x8000 ? 0 : flags;
    // The aux type form drops the valid bit by shifting left once, then swaps the two bytes, so
    // the first eight characters lie in the low byte. 0xB800 becomes 0x7000 and then 0x0070.
    return (uint16_t) ((flags << 9) | ((flags >> 7) & 0xff));
}

// Turns a path with the caller's separator into ProDOS names joined by ':'. Empty components from
// leading, doubled or trailing separators vanish, but a path that holds nothing else still yields
// one name, "Z". With fssep of 0 the whole string is a single name. Letter case and spaces are
// kept for the lower-case flags.
DIError DiskFSProDOS::DoNormalizePath(const char* path, char fssep, std::string* pNormalized)
{
    std::string result;
    const char* cp = path;
    bool first = true;
    while (true) {
        const char* end = fssep != '\0' ? strchr(cp, fssep) : nullptr;
        if (end == nullptr)
            end = cp + strlen(cp);
        std::string comp(cp, end);
        // An empty component is used only when it ends the path and nothing came before it, as in
        // "" or "/".
        if (!comp.empty() || (first && *end == '\0')) {
            std::string name;
            size_t i = 0;
            // Leading punctuation is skipped, since a name has to start with a letter. If nothing
            // remains the component becomes "Z", and if a digit comes first an "A" is put before
            // it.
            while (i < comp.size() && !isalnum((unsigned char) comp[i]))
                i++;
            if (i == comp.size()) {
                name = "Z";
            } else {
                if (isdigit((unsigned char) comp[i]))
                    name = "A";
                for (; i < comp.size(); i++) {
                    unsigned char ch = (unsigned char) comp[i];
                    if (ch < 0x80 && (isalnum(ch) || ch == ' ' || ch == '.'))
                        name += (char) ch;
                }
            }
            // A short extension, at most four characters with its period, is kept when the name is
            // cut. "12 big-picture.shk" first becomes "A12 bigpicture.shk" with 18 characters,
            // then its first 11 plus ".shk": "A12 bigpict.shk".
            if (name.size() > (size_t) A2FileProDOS::kMaxFileName) {
                size_t dot = name.rfind('.');
                if (dot != std::string::npos && name.size() - dot <= 4) {
                    std::string ext = name.substr(dot);
                    name = name.substr(0, A2FileProDOS::kMaxFileName - ext.size()) + ext;
                } else {
                    name.resize(A2FileProDOS::kMaxFileName);
                }
            }
            if (!result.empty())
                result += ':';
            result += name;
            first = false;
        }
        if (*end == '\0')
            break;
        cp = end + 1;
    }
    if (result.empty())
        result = "Z";
    LOGI(" ProDOS  Converted path '%s' to '%s' (fssep='%c')", path, result.c_str(), fssep != '\0' ? fssep : '0');
    assert(!result.empty());
    *pNormalized = result;
    return kDIErrNone;
}

DIError DiskFSProDOS::NormalizePath(const char* path, char fssep, char* normalizedBuf, int* pNormalizedBufLen)
{
    // The length goes both ways: on entry the size of the buffer, on return the size needed,
    // terminator included. A null buffer with length 0 asks for the size alone and gets
    // kDIErrWritePastEOF with the length filled in.
    assert(pNormalizedBufLen != nullptr);
    assert(*pNormalizedBufLen == 0 || normalizedBuf != nullptr);
    std::string normalized;
    DIError dierr = DoNormalizePath(path, fssep, &normalized);
    if (dierr != kDIErrNone)
        return dierr;
    int needed = (int) normalized.size() + 1;
    if (needed > *pNormalizedBufLen) {
        *pNormalizedBufLen = needed;
        return kDIErrWritePastEOF;
    }
    memcpy(normalizedBuf, normalized.c_str(), needed);
    *pNormalizedBufLen = needed;
    return kDIErrNone;
}

bool DiskFSProDOS::NameExistsInDir(const uint8_t* dirBuf, long dirLen, const char* upperName)
{
    // Searches a directory image read block after block into one buffer. The name has to be in the
    // form UpperCaseName produces, because the bytes are compared exactly.
    const int nameLen = (int) strlen(upperName);
    for (long blockOff = 0; blockOff + kBlkSize <= dirLen; blockOff += kBlkSize) {
        for (int i = 0; i < kEntriesPerBlk; i++) {
            // The first slot of the first block is the directory's own header, whose name must not
            // count as a file.
            if (blockOff == 0 && i == 0)
                continue;
            const uint8_t* entry = dirBuf + blockOff + kFirstEntryOffset + i * kEntryLen;
            // A zero storage type marks a free slot. Its old name may still be there, since
            // DeleteFile clears just the first byte.
            if ((entry[0] & 0xf0) == 0 || (entry[0] & 0x0f) != nameLen)
                continue;
            if (memcmp(entry + A2FileProDOS::kEntryName, upperName, nameLen) == 0)
                return true;
        }
    }
    return false;
}

// Changes upperName in place by inserting a number from 1 to 999 before a short extension:
// "PICTURE.SHK" becomes "PICTURE1.SHK". The buffer must hold kMaxFileName + 1 bytes. When each
// number is taken it returns kDIErrFileExists with the last candidate left in the buffer.
DIError DiskFSProDOS::MakeFileNameUnique(const uint8_t* dirBuf, long dirLen, char* upperName)
{
    assert(dirLen > 0 && dirLen % kBlkSize == 0);
    if (!NameExistsInDir(dirBuf, dirLen, upperName))
        return kDIErrNone;

    LOGI(" ProDOS   found duplicate of '%s', making unique", upperName);
    const std::string orig(upperName);
    std::string ext;
    size_t dot = orig.rfind('.');
    // The extension may have up to four characters with its period. A longer ending counts as part
    // of the base and may be shortened.
    if (dot != std::string::npos && dot != 0 && orig.size() - dot <= 4) {
        ext = orig.substr(dot);
        LOGI("  ProDOS   (keeping extension '%s')", ext.c_str());
    }
    const std::string base = orig.substr(0, orig.size() - ext.size());

    std::string candidate;
    for (int n = 1; n <= 999; n++) {
        std::string digits = std::to_string(n);
        // The number is inserted in full while the result stays within 15 characters. Otherwise
        // the base gives way: "LONGFILENAME.GS" keeps 15 - 1 - 3 = 11 characters and becomes
        // "LONGFILENAM1.GS".
        if (orig.size() + digits.size() < 16) {
            candidate = base + digits + ext;
        } else {
            size_t keep = A2FileProDOS::kMaxFileName - digits.size() - ext.size();
            candidate = base.substr(0, std::min(keep, base.size())) + digits + ext;
        }
        memset(upperName, 0, A2FileProDOS::kMaxFileName + 1);
        memcpy(upperName, candidate.c_str(), std::min<size_t>(candidate.size(), A2FileProDOS::kMaxFileName));
        if (!NameExistsInDir(dirBuf, dirLen, upperName)) {
            LOGI(" ProDOS  converted to unique name: %s", upperName);
            return kDIErrNone;
        }
    }
    return kDIErrFileExists;
}

/* ---------------------------------------------------------------------------------------------- */
/* Directories */

DIError DiskFSProDOS::AllocDirEntry(A2FDProDOS* pOpenDir, std::vector<uint8_t>* pDirBuf, uint8_t** ppDirEntry,
                                    uint16_t* pDirKeyBlock, int* pDirEntrySlot, uint16_t* pDirBlock)
{
    // Reads the whole directory into pDirBuf, finds or makes a free slot, and raises the file
    // count there. Just the buffer and the loaded bitmap change; the caller fills in the entry and
    // writes everything back with pOpenDir->Write. *ppDirEntry points into the vector, so the
    // vector must not be resized afterwards.
    A2File* pDirFile = pOpenDir->GetFile();
    const long dirLen = (long) pDirFile->GetDataLength();
    // The block list and the length have to agree, because positions in the buffer are turned into
    // block numbers through fBlockList.
    if (dirLen < kBlkSize || dirLen % kBlkSize != 0 || dirLen != pOpenDir->fBlockCount * kBlkSize) {
        LOGI(" ProDOS GLITCH: funky dir EOF %ld (quality=%d)", dirLen, pDirFile->GetQuality());
        return kDIErrDamagedFile;
    }

    std::vector<uint8_t>& buf = *pDirBuf;
    buf.assign(dirLen, 0);
    DIError dierr = pOpenDir->Read(buf.data(), dirLen);
    if (dierr != kDIErrNone)
        return dierr;

    // The slot arithmetic depends on these two sizes, so a directory that claims others is refused
    // before anything is changed.
    if (buf[kHdrEntryLength] != kEntryLen || buf[kHdrEntriesPerBlock] != kEntriesPerBlk) {
        LOGI(" ProDOS GLITCH: funky entries per block %d", buf[kHdrEntriesPerBlock]);
        return kDIErrDamagedDirectory;
    }

    long entryOffset = -1;
    long blockIdx = 0;
    int slot = 0;
    for (long b = 0; b < dirLen / kBlkSize && entryOffset < 0; b++) {
        for (int i = (b == 0) ? 1 : 0; i < kEntriesPerBlk; i++) {
            long off = b * kBlkSize + kFirstEntryOffset + i * kEntryLen;
            // Values below 0x10 have a storage type of zero, which means free.
            if (buf[off] < 0x10) {
                entryOffset = off;
                blockIdx = b;
                // Slot numbers returned here start at 1 within their block, as a subdirectory
                // header records them. The header is slot 1 of the key block, so the first file
                // there has slot 2. fParentDirIdx is the same number less 1.
                slot = i + 1;
                LOGI(" ProDOS  Found empty dir entry in slot %d", slot);
                break;
            }
        }
    }

    uint16_t entryBlock;
    if (entryOffset < 0) {
        // The volume directory has a fixed size and is not extended, unlike a subdirectory.
        if (pDirFile->IsVolumeDirectory())
            return kDIErrVolumeDirFull;

        LOGI(" ProDOS ran out of directory space, adding another block");
        const long lastOff = dirLen - kBlkSize;
        // The last block must end the chain. Overwriting a link that leads further would cut off
        // whatever follows.
        if (GetShortLE(&buf[lastOff + kNextLinkOffset]) != 0) {
            LOGI(" ProDOS GLITCH: adding to block with nonzero next ptr!");
            return kDIErrDamagedDirectory;
        }
        long newBlock = AllocBlock();
        if (newBlock < 0)
            return kDIErrDiskFull;
        const uint16_t lastBlock = pOpenDir->fBlockList[pOpenDir->fBlockCount - 1];
        // The new block is linked in both directions, inside the buffer only. WriteDirectory later
        // learns the new block's number from this next link, so the link must be set before the
        // write.
        PutShortLE(&buf[lastOff + kNextLinkOffset], (uint16_t) newBlock);
        buf.resize(dirLen + kBlkSize, 0);
        PutShortLE(&buf[dirLen + kPrevLinkOffset], lastBlock);
        // Later blocks have no header, so their first slot is usable and is numbered 1.
        entryOffset = dirLen + kFirstEntryOffset;
        blockIdx = dirLen / kBlkSize;
        slot = 1;
        entryBlock = (uint16_t) newBlock;
    } else {
        entryBlock = pOpenDir->fBlockList[blockIdx];
    }

    uint16_t fileCount = GetShortLE(&buf[kHdrFileCount]);
    PutShortLE(&buf[kHdrFileCount], (uint16_t) (fileCount + 1));

    *ppDirEntry = &buf[entryOffset];
    *pDirKeyBlock = pOpenDir->fBlockList[0];
    *pDirEntrySlot = slot;
    *pDirBlock = entryBlock;
    return kDIErrNone;
}

const uint8_t* DiskFSProDOS::GetPrevDirEntry(const uint8_t* dirBuf, const uint8_t* entry)
{
    // Walk back to the nearest entry in use; the key block's header never counts.
    long offset = entry - dirBuf;
    while (true) {
        long blockIdx = offset / kBlkSize;
        // The buffer holds the blocks back to back, so the block and slot follow from the offset
        // alone and the links on disk are not needed. Offset 555 is block 1, and (43 - 4) / 39
        // makes it slot 1.
        int entryIdx = (int) ((offset % kBlkSize) - kFirstEntryOffset) / kEntryLen;
        if (entryIdx > 0) {
            if (blockIdx == 0 && entryIdx == 1)
                return nullptr;
            offset -= kEntryLen;
        } else {
            if (blockIdx == 0)
                return nullptr;
            // From the first slot of a block the walk goes on at the last slot of the block
            // before. With 13 entries of 39 bytes that is 4 + 12 * 39 = 472 bytes into it.
            offset = (blockIdx - 1) * kBlkSize + kFirstEntryOffset + (kEntriesPerBlk - 1) * kEntryLen;
        }
        if ((dirBuf[offset] & 0xf0) != 0)
            return dirBuf + offset;
    }
}

A2FileProDOS* DiskFSProDOS::FindFileByKeyBlock(A2File* pStart, uint16_t keyBlock)
{
    // Looks among the direct children of pStart, which follow it in the file list. The parent is
    // compared as well as the key block, so a file of another folder that carries the same number
    // on a damaged volume is not taken for a sibling.
    for (A2File* pFile = GetNextFile(pStart); pFile != nullptr; pFile = GetNextFile(pFile)) {
        A2FileProDOS* pProFile = static_cast<A2FileProDOS*>(pFile);
        if (pProFile->fDirEntry.keyPointer == keyBlock && pProFile->fpParent == pStart)
            return pProFile;
    }
    return nullptr;
}

bool DiskFSProDOS::HasChildren(const A2File* pDir) const
{
    // Asks the file list in memory, not the directory's file count on disk, which can be wrong.
    for (A2File* pFile = GetNextFile(nullptr); pFile != nullptr; pFile = GetNextFile(pFile)) {
        if (pFile->GetParent() == pDir)
            return true;
    }
    return false;
}

DIError DiskFSProDOS::WriteBlockOrLog(long block, const uint8_t* buf)
{
    DIError dierr = fpImg->WriteBlock(block, buf);
    if (dierr != kDIErrNone)
        LOGI(" ProDOS failed writing block %ld (err=%d)", block, dierr);
    return dierr;
}

// Takes the first blocks of a new file and writes them as an empty seedling, an extended file with
// two empty forks, or a directory with just its header. dirBlock and dirEntrySlot are used for
// directories alone. On failure the blocks stay marked in the loaded bitmap, which the caller then
// discards unsaved.
DIError DiskFSProDOS::AllocInitialFileStorage(const CreateParms* pParms, const char* upperName, uint16_t dirBlock,
                                              int dirEntrySlot, long* pKeyBlock, int* pBlocksUsed, int* pEOF)
{
    uint8_t blk[kBlkSize] = {};
    if (pParms->storageType == A2FileProDOS::kStorageSeedling) {
        long block = AllocBlock();
        if (block < 0)
            return kDIErrDiskFull;
        DIError dierr = WriteBlockOrLog(block, blk);
        if (dierr != kDIErrNone)
            return dierr;
        *pKeyBlock = block;
        *pBlocksUsed = 1;
        *pEOF = 0;
    } else if (pParms->storageType == A2FileProDOS::kStorageExtended) {
        long dataBlock = AllocBlock();
        long rsrcBlock = AllocBlock();
        long keyBlock = AllocBlock();
        // The three results are checked together, since a partial allocation is dropped with the
        // unsaved bitmap anyway.
        if (dataBlock < 0 || rsrcBlock < 0 || keyBlock < 0)
            return kDIErrDiskFull;
        // Both empty forks are written before the key block that refers to them.
        DIError dierr = WriteBlockOrLog(dataBlock, blk);
        if (dierr == kDIErrNone)
            dierr = WriteBlockOrLog(rsrcBlock, blk);
        if (dierr != kDIErrNone)
            return dierr;
        // The key block describes the data fork at 0x000 and the resource fork at 0x100: storage
        // type at 0, key block at 1, blocks used at 3 and length at 5. Close later updates the
        // type, block count and length at these offsets.
        for (int fork = 0; fork < 2; fork++) {
            uint8_t* desc = blk + fork * 0x100;
            desc[0] = A2FileProDOS::kStorageSeedling;
            PutShortLE(desc + 1, (uint16_t) (fork == 0 ? dataBlock : rsrcBlock));
            PutShortLE(desc + 3, 1);
            PutEOF24(desc + 5, 0);
        }
        dierr = WriteBlockOrLog(keyBlock, blk);
        if (dierr != kDIErrNone)
            return dierr;
        *pKeyBlock = keyBlock;
        *pBlocksUsed = 3;
        *pEOF = kBlkSize;
    } else {
        assert(pParms->storageType == A2FileProDOS::kStorageDirectory);
        long block = AllocBlock();
        if (block < 0)
            return kDIErrDiskFull;
        int nameLen = (int) strlen(upperName);
        blk[kHdrStorageNameLen] = (uint8_t) ((A2FileProDOS::kStorageSubdirHeader << 4) | nameLen);
        memcpy(blk + kHdrName, upperName, nameLen);
        blk[kHdrReserved] = 0x76;
        PutLongLE(blk + kHdrCreateWhen, A2FileProDOS::ConvertProDate(pParms->createWhen));
        blk[kHdrVersion] = kNewSubdirVersion;
        blk[kHdrMinVersion] = 0;
        blk[kHdrAccess] = (uint8_t) pParms->access;
        blk[kHdrEntryLength] = kEntryLen;
        blk[kHdrEntriesPerBlock] = kEntriesPerBlk;
        PutShortLE(blk + kHdrFileCount, 0);
        // The parent pointer names the directory block that contains this folder's entry, which
        // need not be the parent's key block. The slot number beside it starts at 1.
        PutShortLE(blk + kHdrParentPointer, dirBlock);
        blk[kHdrParentEntry] = (uint8_t) dirEntrySlot;
        blk[kHdrParentEntryLength] = kEntryLen;
        DIError dierr = WriteBlockOrLog(block, blk);
        if (dierr != kDIErrNone)
            return dierr;
        *pKeyBlock = block;
        *pBlocksUsed = 1;
        *pEOF = kBlkSize;
    }
    return kDIErrNone;
}

/* ---------------------------------------------------------------------------------------------- */
/* Creating */

DIError DiskFSProDOS::CreateFile(const CreateParms* pParms, A2File** ppNewFile)
{
    return CreateFileInternal(pParms, ppNewFile, 0);
}

// Creates the entry and first storage of one file or folder. Missing parent folders come first,
// through recursion. The slot and blocks are then prepared in memory, the bitmap and the directory
// are written, and the new file joins the list. The contents follow through Open and Write.
// *ppNewFile is set only on full success.
DIError DiskFSProDOS::CreateFileInternal(const CreateParms* pParms, A2File** ppNewFile, int depth)
{
    const bool allowLowerCase = GetParameter(kParmProDOSAllowLowerCase) != 0;
    const bool createUnique = GetParameter(kParmCreateUnique) != 0;
    assert(pParms != nullptr && pParms->pathName != nullptr && ppNewFile != nullptr);

    if (DIError dierr = CheckWritable(); dierr != kDIErrNone)
        return dierr;
    if (pParms->storageType != A2FileProDOS::kStorageSeedling &&
        pParms->storageType != A2FileProDOS::kStorageExtended &&
        pParms->storageType != A2FileProDOS::kStorageDirectory) {
        assert(!"bad storage type");
        return kDIErrInvalidArg;
    }
    // Each missing parent adds one level of recursion, so this limits how many folders one call
    // can create.
    if (depth > kMaxDirectoryDepth)
        return kDIErrInvalidArg;

    LOGI(" ProDOS ---v--- CreateFile '%s'", pParms->pathName);
    *ppNewFile = nullptr;

    std::string normalized;
    DIError dierr = DoNormalizePath(pParms->pathName, pParms->fssep, &normalized);
    if (dierr != kDIErrNone)
        return dierr;

    std::string parentPath, newName;
    size_t colon = normalized.rfind(':');
    if (colon == std::string::npos) {
        newName = normalized;
    } else {
        parentPath = normalized.substr(0, colon);
        newName = normalized.substr(colon + 1);
    }

    A2FileProDOS* pParent;
    if (!parentPath.empty()) {
        LOGI(" ProDOS  Creating '%s' in '%s'", newName.c_str(), parentPath.c_str());
        // A missing parent is created under its own full path, and that call creates its missing
        // parents in turn. For "A:B:C" with nothing present, "A:B" is requested first, which
        // requests "A".
        A2File* pFound = GetFileByName(parentPath.c_str());
        if (pFound == nullptr) {
            LOGI("  ProDOS  Creating subdir '%s'", parentPath.c_str());
            CreateParms dirParms = {};
            dirParms.pathName = parentPath.c_str();
            dirParms.fssep = ':';
            dirParms.storageType = A2FileProDOS::kStorageDirectory;
            dirParms.fileType = 0x0f;
            dirParms.auxType = 0;
            dirParms.access = 0xe3;
            dirParms.createWhen = dirParms.modWhen = time(nullptr);
            dierr = CreateFileInternal(&dirParms, &pFound, depth + 1);
            if (dierr != kDIErrNone)
                return dierr;
        }
        if (!pFound->IsDirectory()) {
            // Writing entries into a file's data would destroy it.
            LOGI(" ProDOS  '%s' is not a directory", pFound->GetPathName());
            return kDIErrInvalidArg;
        }
        pParent = static_cast<A2FileProDOS*>(pFound);
        // The path is taken from the folder found, so the new file shows the folder's name as the
        // volume has it and not as the caller typed it.
        parentPath = pParent->GetPathName();
    } else {
        LOGI(" ProDOS  Creating '%s' in volume dir", newName.c_str());
        pParent = static_cast<A2FileProDOS*>(GetNextFile(nullptr));
        if (pParent == nullptr || !pParent->IsVolumeDirectory())
            return kDIErrInternal;
    }

    // The bitmap is loaded after the parents exist, because each recursive call loads, saves and
    // releases the bitmap itself.
    dierr = LoadVolBitmap();
    if (dierr != kDIErrNone)
        return dierr;
    BitmapHolder bitmapHolder([this]() { FreeVolBitmap(); });

    A2FileDescr* pOpenDescr = nullptr;
    dierr = pParent->Open(&pOpenDescr, false);
    if (dierr != kDIErrNone)
        return dierr;
    A2FDProDOS* pOpenDir = static_cast<A2FDProDOS*>(pOpenDescr);

    A2FileProDOS* pNewFile = nullptr;
    dierr = [&]() -> DIError {
        std::vector<uint8_t> dirBuf;
        uint8_t* dirEntry;
        uint16_t dirKeyBlock, dirBlock;
        int dirEntrySlot;
        DIError err = AllocDirEntry(pOpenDir, &dirBuf, &dirEntry, &dirKeyBlock, &dirEntrySlot, &dirBlock);
        if (err != kDIErrNone)
            return err;

        char upperName[A2FileProDOS::kMaxFileName + 1];
        UpperCaseName(upperName, newName.c_str());
        // Renaming to avoid a clash applies to files only. A folder with a name already in use is
        // reported, so the caller can use the existing one.
        if (createUnique && pParms->storageType != A2FileProDOS::kStorageDirectory) {
            (void) MakeFileNameUnique(dirBuf.data(), (long) dirBuf.size(), upperName);
        } else if (NameExistsInDir(dirBuf.data(), (long) dirBuf.size(), upperName)) {
            LOGI(" ProDOS  '%s' already exists", upperName);
            return pParms->storageType == A2FileProDOS::kStorageDirectory ? kDIErrDirectoryExists
                                                                           : kDIErrFileExists;
        }

        long keyBlock;
        int blocksUsed, eof;
        err = AllocInitialFileStorage(pParms, upperName, dirBlock, dirEntrySlot, &keyBlock, &blocksUsed, &eof);
        if (err != kDIErrNone)
            return err;

        const int nameLen = (int) strlen(upperName);
        const uint16_t lcFlags = allowLowerCase ? GenerateLowerCaseBits(upperName, newName.c_str(), false) : 0;
        // The slot may still hold the remains of a deleted entry, so it is cleared before it is
        // filled.
        memset(dirEntry, 0, kEntryLen);
        dirEntry[A2FileProDOS::kEntryStorage] = (uint8_t) ((pParms->storageType << 4) | nameLen);
        memcpy(dirEntry + A2FileProDOS::kEntryName, upperName, nameLen);
        dirEntry[A2FileProDOS::kEntryFileType] = pParms->fileType > 0xff ? 0 : (uint8_t) pParms->fileType;
        PutShortLE(dirEntry + A2FileProDOS::kEntryKeyPointer, (uint16_t) keyBlock);
        PutShortLE(dirEntry + A2FileProDOS::kEntryBlocksUsed, (uint16_t) blocksUsed);
        PutEOF24(dirEntry + A2FileProDOS::kEntryEOF, (uint32_t) eof);
        PutLongLE(dirEntry + A2FileProDOS::kEntryCreateWhen, A2FileProDOS::ConvertProDate(pParms->createWhen));
        PutShortLE(dirEntry + A2FileProDOS::kEntryVersion, lcFlags);
        dirEntry[A2FileProDOS::kEntryAccess] = (uint8_t) pParms->access;
        PutShortLE(dirEntry + A2FileProDOS::kEntryAuxType,
                   pParms->auxType > 0xffff ? 0 : (uint16_t) pParms->auxType);
        PutLongLE(dirEntry + A2FileProDOS::kEntryModWhen, A2FileProDOS::ConvertProDate(pParms->modWhen));
        // Unlike the parent pointer in a folder's header, an entry's header pointer names the key
        // block of its directory.
        PutShortLE(dirEntry + A2FileProDOS::kEntryHeaderPointer, dirKeyBlock);

        // The bitmap goes first: a change stopped between the two writes then leaves blocks marked
        // used that no entry owns, never an entry whose blocks are free for another file.
        err = SaveVolBitmap();
        if (err != kDIErrNone)
            return err;
        // This lands in WriteDirectory, which writes the new entry, the raised file count and, if
        // the folder grew, the added block. It also marks the descriptor modified, so that Close
        // records the folder's new size.
        err = pOpenDir->Write(dirBuf.data(), dirBuf.size());
        if (err != kDIErrNone) {
            LOGI(" ProDOS directory write failed (dirLen=%ld)", (long) dirBuf.size());
            return err;
        }

        auto pFile = std::make_unique<A2FileProDOS>(this);
        A2FileProDOS::InitDirEntry(&pFile->fDirEntry, dirEntry);
        if (!allowLowerCase && !IsAppleWorksType(pFile->fDirEntry.fileType))
            memcpy(pFile->fDirEntry.fileName, upperName, sizeof(upperName));
        // The later operations find the entry again through these two values: the block that holds
        // it and its position there, counted from 0.
        pFile->fParentDirBlock = dirBlock;
        pFile->fParentDirIdx = dirEntrySlot - 1;
        pFile->fSparseDataEof = 0;
        // A resource length of -1 records that the file has no resource fork, as opposed to an
        // empty one.
        pFile->fSparseRsrcEof = pParms->storageType == A2FileProDOS::kStorageExtended ? 0 : -1;
        pFile->SetPathName(pParent->IsVolumeDirectory() ? "" : parentPath.c_str(), pFile->fDirEntry.fileName);
        if (pParms->storageType == A2FileProDOS::kStorageExtended) {
            err = ReadExtendedInfo(pFile.get());
            if (err != kDIErrNone) {
                LOGI(" ProDOS GLITCH: readback of extended block failed!");
                return err;
            }
        }
        pFile->SetParent(pParent);

        A2File* pPrev = pParent;
        // The file is placed after the entry that precedes it on disk, so the list keeps directory
        // order. Without a preceding entry it goes directly after its folder.
        const uint8_t* prevEntry = GetPrevDirEntry(dirBuf.data(), dirEntry);
        if (prevEntry != nullptr) {
            A2FileProDOS* pSibling =
                FindFileByKeyBlock(pParent, GetShortLE(prevEntry + A2FileProDOS::kEntryKeyPointer));
            if (pSibling != nullptr)
                pPrev = pSibling;
        }
        // Until this point an error destroys the new object; from here on it belongs to the file
        // list.
        pNewFile = pFile.release();
        InsertFileInList(pNewFile, pPrev);
        LOGI("Inserted '%s' after '%s'", pNewFile->GetPathName(), pPrev->GetPathName());
        return kDIErrNone;
    }();

    // The folder is closed on failure as well, and the first error is the one reported. Close must
    // come before the result is set, since it still writes the folder's size into the entry in its
    // own parent.
    DIError closeErr = pOpenDir->Close();
    if (dierr == kDIErrNone && closeErr != kDIErrNone)
        dierr = closeErr;
    if (dierr == kDIErrNone)
        *ppNewFile = pNewFile;
    LOGI(" ProDOS ---^--- CreateFile '%s' DONE", pParms->pathName);
    return dierr;
}

/* ---------------------------------------------------------------------------------------------- */
/* Writing forks */

DIError A2FDProDOS::WriteDirectory(const void* buf, size_t len)
{
    // Writes the whole directory back. The data may be as long as the directory is now, or exactly
    // one block longer after AllocDirEntry has extended it.
    LOGI("ProDOS  writing %lu bytes to directory '%s'", (unsigned long) len, fpFile->GetPathName());
    const size_t dirLen = (size_t) fBlockCount * kBlkSize;
    if (len % kBlkSize != 0 || (len != dirLen && len != dirLen + kBlkSize)) {
        assert(!"bad directory write length");
        return kDIErrInvalidArg;
    }
    const uint8_t* data = static_cast<const uint8_t*>(buf);
    if (len == dirLen + kBlkSize) {
        // The added block is known only from the next link of the block that used to be last: 512
        // bytes before the old end, plus 2.
        uint16_t newBlock = GetShortLE(data + dirLen - kBlkSize + kNextLinkOffset);
        // Inserted at fBlockCount and not appended, because the list can hold a closing marker
        // after the counted blocks.
        fBlockList.insert(fBlockList.begin() + fBlockCount, newBlock);
        fBlockCount++;
    }
    DiskImg* pImg = GetProDOSFS()->GetDiskImg();
    for (long i = 0; i < fBlockCount; i++) {
        uint16_t block = fBlockList[i];
        if (block < 2) {
            assert(!"bad directory block");
            return kDIErrInvalidBlock;
        }
        DIError dierr = pImg->WriteBlock(block, data + i * kBlkSize);
        if (dierr != kDIErrNone) {
            LOGI(" ProDOS failed writing dir, block=%d", block);
            return dierr;
        }
    }
    fOpenEOF = (di_off_t) len;
    fOpenBlocksUsed = (uint16_t) fBlockCount;
    fModified = true;
    return kDIErrNone;
}

// Lays out a complete fork around the key block it was created with. That block holds the data of
// a fork of up to 512 bytes, the index for up to 256 data blocks, and the master index beyond
// that. Data blocks are written first, then indexes, then the bitmap; the file's entry is updated
// by Close. Failures before fModified is set leave the entry as it was.
DIError A2FDProDOS::Write(const void* buf, size_t len, size_t* /*pActual*/)
{
    DiskFSProDOS* pDiskFS = GetProDOSFS();
    A2FileProDOS* pFile = static_cast<A2FileProDOS*>(fpFile);
    const bool allocSparse = pDiskFS->GetParameter(DiskFS::kParmProDOSAllocSparse) != 0;

    if (fOpenReadOnly) {
        LOGI(" ProDOS refusing write to fork opened read-only");
        return kDIErrAccessDenied;
    }
    if (len >= kMaxWriteLength) {
        // The end of file has 24 bits.
        LOGI(" ProDOS write of %lu bytes is too large", (unsigned long) len);
        return kDIErrTooBig;
    }
    if (pFile->IsDirectory())
        return WriteDirectory(buf, len);

    // A fresh fork has length 0 and owns just its key block. Writing to one with contents would
    // leave its old data blocks marked used with no owner.
    if (fOffset != 0 || fOpenEOF != 0 || fOpenBlocksUsed != 1 || fModified) {
        // Each fork is written once, in one piece, right after it was created.
        LOGI(" ProDOS write to a fork that is not fresh");
        return kDIErrInvalidArg;
    }

    DIError dierr = pDiskFS->LoadVolBitmap();
    if (dierr != kDIErrNone)
        return dierr;
    BitmapHolder bitmapHolder([pDiskFS]() { pDiskFS->FreeVolBitmap(); });
    DiskImg* pImg = pDiskFS->GetDiskImg();

    uint16_t keyBlock;
    if (pFile->fDirEntry.storageType == A2FileProDOS::kStorageExtended)
        keyBlock = fOpenRsrcFork ? pFile->fExtRsrc.keyBlock : pFile->fExtData.keyBlock;
    else
        keyBlock = pFile->fDirEntry.keyPointer;

    const uint8_t* data = static_cast<const uint8_t*>(buf);
    // The whole fork is checked against the free blocks first, so a fork that does not fit
    // allocates nothing; its key block came with the entry.
    const long forkBlocks = ForkBlocks(data, len, allocSparse);
    const long freeBlocks = AllocatableBlocks(pDiskFS->fBlockUseMap, pDiskFS->fTotalBlocks);
    // The key block is already marked used, so it is subtracted: a fork of 4 blocks needs 3 free
    // ones.
    if (forkBlocks - 1 > freeBlocks) {
        LOGI(" ProDOS write needs %ld blocks, %ld free", forkBlocks - 1, freeBlocks);
        return kDIErrDiskFull;
    }
    uint8_t blk[kBlkSize];
    std::vector<uint16_t> dataList;
    int storageType = A2FileProDOS::kStorageSeedling;
    long blocksUsed = 1;

    // An empty write needs no block written, since the key block was filled with zeros at
    // creation.
    if (len == 0) {
        dataList.push_back(keyBlock);
    } else if (len <= (size_t) kBlkSize) {
        memset(blk, 0, sizeof(blk));
        memcpy(blk, data, len);
        dierr = pImg->WriteBlock(keyBlock, blk);
        if (dierr != kDIErrNone)
            return dierr;
        dataList.push_back(keyBlock);
    } else {
        const long count = (long) ((len + kBlkSize - 1) / kBlkSize);
        // Zero in the list means a hole, so a block skipped by sparse writing needs no further
        // handling here or in the index.
        dataList.assign(count, 0);
        long allocated = 0, sinceProgress = 0;
        for (long i = 0; i < count; i++) {
            size_t chunk = std::min<size_t>(kBlkSize, len - (size_t) i * kBlkSize);
            const uint8_t* src = data + (size_t) i * kBlkSize;
            if (!(allocSparse && AllZero(src, chunk))) {
                long block = pDiskFS->AllocBlock();
                if (block < 0) {
                    LOGI(" ProDOS disk full during write!");
                    return kDIErrDiskFull;
                }
                blocksUsed++;
                allocated++;
                dataList[i] = (uint16_t) block;
                // A full chunk is written straight from the caller's buffer. A short last one goes
                // through a zeroed block, so that no stale memory reaches the disk after the end
                // of the data.
                if (chunk == (size_t) kBlkSize) {
                    dierr = pImg->WriteBlock(block, src);
                } else {
                    memset(blk, 0, sizeof(blk));
                    memcpy(blk, src, chunk);
                    dierr = pImg->WriteBlock(block, blk);
                }
                if (dierr != kDIErrNone)
                    return dierr;
            }
            // Progress is reported after every 101st block, except at the very end. Cancelling
            // here returns before the bitmap is saved, so the blocks taken so far are free again
            // on the next load.
            if (++sinceProgress > 100 && i + 1 < count) {
                if (!UpdateProgress((di_off_t) (i + 1) * kBlkSize))
                    return kDIErrCancelled;
                sinceProgress = 0;
            }
        }

        // With sparse writing, a long fork of nothing but zeros is kept as one zeroed block with
        // the full length. The remaining list entries stay 0 and count as holes.
        if (allocated == 0) {
            LOGI("+++ ProDOS storing large but empty file as seedling");
            memset(blk, 0, sizeof(blk));
            dierr = pImg->WriteBlock(keyBlock, blk);
            if (dierr != kDIErrNone)
                return dierr;
            dataList[0] = keyBlock;
        } else if (count <= 256) {
            storageType = A2FileProDOS::kStorageSapling;
            memset(blk, 0, sizeof(blk));
            for (long i = 0; i < count; i++) {
                // An index block has the low bytes of the block numbers in its first half and the
                // high bytes in its second. Block 0x0123 at position 5 is stored as 0x23 at 5 and
                // 0x01 at 261.
                blk[i] = (uint8_t) dataList[i];
                blk[256 + i] = (uint8_t) (dataList[i] >> 8);
            }
            dierr = pImg->WriteBlock(keyBlock, blk);
            if (dierr != kDIErrNone)
                return dierr;
        } else {
            storageType = A2FileProDOS::kStorageTree;
            uint8_t master[kBlkSize] = {};
            // The length limit keeps this within the master index: just under 16 MB is at most
            // 32768 blocks, or 128 groups.
            const long groups = (count + 255) / 256;
            for (long g = 0; g < groups; g++) {
                memset(blk, 0, sizeof(blk));
                for (long i = 0; i < 256 && g * 256 + i < count; i++) {
                    blk[i] = (uint8_t) dataList[g * 256 + i];
                    blk[256 + i] = (uint8_t) (dataList[g * 256 + i] >> 8);
                }
                // An index without a single block is left out and its master entry stays 0, which
                // matches the way ForkBlocks counts.
                if (allocSparse && AllZero(blk, sizeof(blk)))
                    continue;
                long indexBlock = pDiskFS->AllocBlock();
                if (indexBlock < 0) {
                    LOGI(" ProDOS disk full during write!");
                    return kDIErrDiskFull;
                }
                blocksUsed++;
                dierr = pImg->WriteBlock(indexBlock, blk);
                if (dierr != kDIErrNone)
                    return dierr;
                master[g] = (uint8_t) indexBlock;
                master[256 + g] = (uint8_t) (indexBlock >> 8);
            }
            dierr = pImg->WriteBlock(keyBlock, master);
            if (dierr != kDIErrNone)
                return dierr;
        }
    }

    fBlockList = dataList;
    fBlockCount = (long) dataList.size();
    // The closing marker is added after fBlockCount has been taken, so it is not counted as a
    // block.
    fBlockList.push_back(kInvalidBlockNum);
    fOpenEOF = (di_off_t) len;
    fOffset = (di_off_t) len;
    fOpenBlocksUsed = (uint16_t) blocksUsed;
    fOpenStorageType = storageType;
    fModified = true;

    dierr = pDiskFS->SaveVolBitmap();
    if (dierr != kDIErrNone)
        return dierr;
    // The fork is complete and the bitmap saved by now, so cancelling at this point only changes
    // the result; Close still records the fork.
    if (!UpdateProgress(fOffset))
        return kDIErrCancelled;
    return kDIErrNone;
}

// Finishes a write by copying the fork's type, block count and length to the file's directory
// entry and then to memory. An extended file has its key block updated first. The descriptor is
// released whether or not this works, and an unmodified one causes no disk access.
DIError A2FDProDOS::Close()
{
    A2FileProDOS* pFile = static_cast<A2FileProDOS*>(fpFile);
    if (!fModified) {
        pFile->CloseDescr(this);
        return kDIErrNone;
    }

    DIError dierr = [&]() -> DIError {
        DiskImg* pImg = GetProDOSFS()->GetDiskImg();
        A2FileProDOS::DirEntry& de = pFile->fDirEntry;
        uint8_t blk[kBlkSize];
        DIError err;

        // The stored length leaves out the holes: 1300 bytes in three blocks with the middle one
        // missing give 1300 - 512 = 788. It is held at 0 because a short last block that is a hole
        // is still subtracted as 512 bytes.
        long holes = 0;
        for (long i = 0; i < fBlockCount; i++) {
            if (fBlockList[i] == 0)
                holes++;
        }
        const di_off_t stored = std::max<di_off_t>(0, fOpenEOF - holes * kBlkSize);

        int newStorage;
        uint16_t newBlocksUsed;
        uint32_t newEOF;
        const bool extended = de.storageType == A2FileProDOS::kStorageExtended;
        if (extended) {
            err = pImg->ReadBlock(de.keyPointer, blk);
            if (err != kDIErrNone)
                return err;
            // The fork's key block number at desc + 1 is left alone, since Write keeps the key
            // block whatever the storage type becomes.
            uint8_t* desc = blk + (fOpenRsrcFork ? 0x100 : 0x000);
            desc[0] = (uint8_t) fOpenStorageType;
            PutShortLE(desc + 3, fOpenBlocksUsed);
            PutEOF24(desc + 5, (uint32_t) fOpenEOF);
            err = pImg->WriteBlock(de.keyPointer, blk);
            if (err != kDIErrNone)
                return err;
            A2FileProDOS::ExtendedInfo& fork = fOpenRsrcFork ? pFile->fExtRsrc : pFile->fExtData;
            fork.storageType = (uint8_t) fOpenStorageType;
            fork.blocksUsed = fOpenBlocksUsed;
            fork.eof = (uint32_t) fOpenEOF;
            newStorage = A2FileProDOS::kStorageExtended;
            // The entry counts both forks and the extended key block: forks of 4 and 1 blocks make
            // 6. The fork just written must already be updated in memory for this sum.
            newBlocksUsed = (uint16_t) (pFile->fExtData.blocksUsed + pFile->fExtRsrc.blocksUsed + 1);
            newEOF = kBlkSize;
        } else {
            newStorage = fOpenStorageType;
            newBlocksUsed = fOpenBlocksUsed;
            newEOF = (uint32_t) fOpenEOF;
        }

        // A parent block of 0 means there is no directory entry to update.
        if (pFile->fParentDirBlock != 0) {
            err = pImg->ReadBlock(pFile->fParentDirBlock, blk);
            if (err != kDIErrNone)
                return err;
            const int offset = kFirstEntryOffset + pFile->fParentDirIdx * kEntryLen;
            // Before the entry is changed, the slot must lie inside the block and the first letter
            // of its name must match. This guards against overwriting another file's entry through
            // a stale position.
            if (pFile->fParentDirIdx < 0 || offset + kEntryLen > kBlkSize ||
                toupper((unsigned char) blk[offset + A2FileProDOS::kEntryName]) !=
                    toupper((unsigned char) de.fileName[0])) {
                LOGI("ProDOS ERROR: parent pointer has wrong entry??");
                assert(false);
                return kDIErrInternal;
            }
            uint8_t* entry = blk + offset;
            // Writing may have changed the storage type, for example from seedling to tree. The
            // name length in the low four bits must be kept.
            entry[A2FileProDOS::kEntryStorage] = (uint8_t) ((newStorage << 4) | (entry[0] & 0x0f));
            PutShortLE(entry + A2FileProDOS::kEntryBlocksUsed, newBlocksUsed);
            if (!extended)
                PutEOF24(entry + A2FileProDOS::kEntryEOF, newEOF);
            err = pImg->WriteBlock(pFile->fParentDirBlock, blk);
            if (err != kDIErrNone)
                return err;
        }

        // Memory follows only after the disk writes have succeeded, so the two still agree if one
        // of them failed.
        de.storageType = newStorage;
        de.blocksUsed = newBlocksUsed;
        if (!extended)
            de.eof = newEOF;
        if (!pFile->IsDirectory()) {
            if (fOpenRsrcFork)
                pFile->fSparseRsrcEof = stored;
            else
                pFile->fSparseDataEof = stored;
        }
        return kDIErrNone;
    }();

    pFile->CloseDescr(this);
    return dierr;
}

/* ---------------------------------------------------------------------------------------------- */
/* Deleting, renaming, changing */

DIError DiskFSProDOS::DeleteFile(A2File* pGenericFile)
{
    // Frees the file's blocks in memory, clears its entry on disk, saves the bitmap, lowers the
    // parent's file count and drops the file from the list. An open file or a folder with contents
    // is refused. For the volume directory nothing happens and the result is kDIErrNone.
    if (pGenericFile == nullptr)
        return kDIErrInvalidArg;
    if (DIError dierr = CheckWritable(); dierr != kDIErrNone)
        return dierr;
    A2FileProDOS* pFile = static_cast<A2FileProDOS*>(pGenericFile);
    if (pFile->IsFileOpen())
        return kDIErrFileOpen;
    if (pFile->IsVolumeDirectory()) {
        LOGI("ProDOS not deleting volume directory");
        return kDIErrNone;
    }
    if (pFile->IsDirectory() && HasChildren(pFile)) {
        // Freeing a folder that still lists entries would lose their blocks and orphan them.
        LOGI(" ProDOS refusing to delete non-empty directory '%s'", pFile->GetPathName());
        return kDIErrAccessDenied;
    }

    LOGI("    Deleting '%s'", pFile->GetPathName());
    DIError dierr = LoadVolBitmap();
    if (dierr != kDIErrNone)
        return dierr;
    BitmapHolder bitmapHolder([this]() { FreeVolBitmap(); });

    const A2FileProDOS::DirEntry& de = pFile->fDirEntry;
    std::vector<uint16_t> blockList, indexList;
    long blockCount = 0, indexCount = 0;
    // Collects the data and index blocks of one fork and frees them in the loaded bitmap. If the
    // lists cannot be read it frees nothing for that fork, and the caller returns before anything
    // is written.
    auto freeFork = [&](int storageType, uint16_t keyBlock, long eof) -> DIError {
        DIError err = pFile->LoadBlockList(storageType, keyBlock, eof, &blockCount, &blockList, &indexCount,
                                           &indexList);
        if (err != kDIErrNone)
            return err;
        FreeBlocks(blockCount, blockList.data());
        FreeBlocks(indexCount, indexList.data());
        return kDIErrNone;
    };

    switch (de.storageType) {
    case A2FileProDOS::kStorageSeedling:
    case A2FileProDOS::kStorageSapling:
    case A2FileProDOS::kStorageTree:
        dierr = freeFork(de.storageType, de.keyPointer, de.eof);
        break;
    case A2FileProDOS::kStorageExtended:
        dierr = freeFork(pFile->fExtRsrc.storageType, pFile->fExtRsrc.keyBlock, pFile->fExtRsrc.eof);
        if (dierr == kDIErrNone) {
            // The extended key block belongs to the file rather than to a fork, so it is released
            // separately.
            uint16_t key = de.keyPointer;
            FreeBlocks(1, &key);
            dierr = freeFork(pFile->fExtData.storageType, pFile->fExtData.keyBlock, pFile->fExtData.eof);
        }
        break;
    case A2FileProDOS::kStorageDirectory:
        dierr = pFile->LoadDirectoryBlockList(de.keyPointer, de.eof, &blockCount, &blockList);
        if (dierr == kDIErrNone)
            FreeBlocks(blockCount, blockList.data());
        break;
    default:
        LOGI(" ProDOS can't delete storage type %d", de.storageType);
        dierr = kDIErrDamagedFile;
        break;
    }
    if (dierr != kDIErrNone)
        return dierr;

    uint8_t blk[kBlkSize];
    dierr = fpImg->ReadBlock(pFile->fParentDirBlock, blk);
    if (dierr != kDIErrNone) {
        LOGI("ProDOS unable to read directory block %u", pFile->fParentDirBlock);
        return dierr;
    }
    const int offset = kFirstEntryOffset + pFile->fParentDirIdx * kEntryLen;
    // The position and storage type must still match the file in memory, or clearing the slot
    // could remove a different entry.
    if (pFile->fParentDirIdx < 0 || offset + kEntryLen > kBlkSize || (blk[offset] >> 4) != de.storageType) {
        LOGI("ProDOS GLITCH: mismatched storage types (%d vs %d)", blk[offset] >> 4, de.storageType);
        assert(false);
        return kDIErrInternal;
    }
    // A zero first byte frees the slot, and it is the same test AllocDirEntry and NameExistsInDir
    // rely on. The other bytes stay until the slot is used again.
    blk[offset] = 0;
    dierr = fpImg->WriteBlock(pFile->fParentDirBlock, blk);
    if (dierr != kDIErrNone) {
        LOGI("ProDOS unable to write directory block %u", pFile->fParentDirBlock);
        return dierr;
    }

    // The bitmap follows the entry here, the reverse of creation. If the work stops between the
    // two, blocks are left marked used without an owner, but no entry points to blocks that could
    // be given to another file.
    dierr = SaveVolBitmap();
    if (dierr != kDIErrNone)
        return dierr;

    A2FileProDOS* pParent = static_cast<A2FileProDOS*>(pFile->GetParent());
    const uint16_t parentKey = pParent != nullptr ? pParent->fDirEntry.keyPointer : kVolHeaderBlock;
    // The key block is read only now because it can be the very block whose entry was just
    // cleared. A copy read earlier would bring the entry back when written.
    dierr = fpImg->ReadBlock(parentKey, blk);
    if (dierr != kDIErrNone) {
        LOGI("ProDOS unable to read parent dir block %u", parentKey);
        return dierr;
    }
    const int hdrType = blk[kHdrStorageNameLen] >> 4;
    if (hdrType == A2FileProDOS::kStorageSubdirHeader || hdrType == A2FileProDOS::kStorageVolumeDirHeader) {
        uint16_t fileCount = GetShortLE(blk + kHdrFileCount);
        // A count that is already 0 on a damaged volume is kept, since subtracting would wrap to
        // 65535.
        if (fileCount > 0)
            PutShortLE(blk + kHdrFileCount, (uint16_t) (fileCount - 1));
        dierr = fpImg->WriteBlock(parentKey, blk);
        if (dierr != kDIErrNone) {
            LOGI("ProDOS unable to write parent dir block %u", parentKey);
            return dierr;
        }
    } else {
        // The entry is already free on disk and in the bitmap; only the count could not be kept.
        LOGI(" ProDOS parent block %u has no directory header; file count left alone", parentKey);
    }

    DeleteFileFromList(pFile);
    return kDIErrNone;
}

void DiskFSProDOS::RegeneratePathName(A2FileProDOS* pFile)
{
    // Rebuilds a path from the current names of the file and its ancestors, not from stored paths,
    // so the order in which files are refreshed does not matter. The volume name is not part of
    // it.
    if (pFile->IsVolumeDirectory())
        return;
    std::string path = pFile->GetFileName();
    // The limit ends the climb should the parent links form a loop.
    int guard = 0;
    for (A2File* pAncestor = pFile->GetParent(); pAncestor != nullptr && !pAncestor->IsVolumeDirectory() &&
                                                 guard <= kMaxDirectoryDepth;
         pAncestor = pAncestor->GetParent(), guard++) {
        path = std::string(pAncestor->GetFileName()) + ':' + path;
    }
    if (path != pFile->fPathName) {
        LOGI("Replacing '%s' with '%s'", pFile->fPathName.c_str(), path.c_str());
        pFile->fPathName = path;
    }
}

DIError DiskFSProDOS::RenameFile(A2File* pGenericFile, const char* newName)
{
    // Renames a file or folder in its entry and, for a folder, in its own header too. All blocks
    // are read and checked before the first write, so a mismatch leaves the disk untouched.
    // Afterwards the names and paths in memory are brought up to date.
    if (pGenericFile == nullptr || newName == nullptr || !IsValidFileName(newName) ||
        pGenericFile->IsVolumeDirectory())
        return kDIErrInvalidArg;
    if (DIError dierr = CheckWritable(); dierr != kDIErrNone)
        return dierr;
    A2FileProDOS* pFile = static_cast<A2FileProDOS*>(pGenericFile);
    LOGI(" ProDOS renaming '%s' to '%s'", pFile->GetPathName(), newName);

    char upperName[A2FileProDOS::kMaxFileName + 1];
    UpperCaseName(upperName, newName);
    A2File* pParent = pFile->GetParent();
    // Siblings are compared in their stored form, so names that differ only in case, or in space
    // against period, clash. The file itself is skipped, which allows a change of case alone.
    for (A2File* pOther = GetNextFile(pParent); pOther != nullptr; pOther = GetNextFile(pOther)) {
        if (pOther == pFile || pOther->GetParent() != pParent)
            continue;
        char otherUpper[A2FileProDOS::kMaxFileName + 1];
        UpperCaseName(otherUpper, pOther->GetFileName());
        if (strcmp(otherUpper, upperName) == 0) {
            LOGI(" ProDOS rename dup found");
            return kDIErrFileExists;
        }
    }

    uint8_t entryBlk[kBlkSize], keyBlk[kBlkSize];
    DIError dierr = fpImg->ReadBlock(pFile->fParentDirBlock, entryBlk);
    if (dierr != kDIErrNone)
        return dierr;
    const bool isDir = pFile->fDirEntry.storageType == A2FileProDOS::kStorageDirectory;
    if (isDir) {
        dierr = fpImg->ReadBlock(pFile->fDirEntry.keyPointer, keyBlk);
        if (dierr != kDIErrNone)
            return dierr;
    }

    const bool allowLowerCase = GetParameter(kParmProDOSAllowLowerCase) != 0;
    const bool appleWorks = IsAppleWorksType(pFile->fDirEntry.fileType);
    const uint16_t lcFlags = allowLowerCase ? GenerateLowerCaseBits(upperName, newName, false) : 0;
    // AppleWorks files get the flags twice: in the version field in the normal form, and in the
    // aux type in the swapped form. With lower case switched off both become 0.
    const uint16_t awFlags = (allowLowerCase && appleWorks) ? GenerateLowerCaseBits(upperName, newName, true) : 0;

    const int offset = kFirstEntryOffset + pFile->fParentDirIdx * kEntryLen;
    if (pFile->fParentDirIdx < 0 || offset + kEntryLen > kBlkSize ||
        (entryBlk[offset] >> 4) != pFile->fDirEntry.storageType) {
        LOGI("ProDOS GLITCH: mismatched storage types (%d vs %d)", entryBlk[offset] >> 4,
             pFile->fDirEntry.storageType);
        assert(false);
        return kDIErrInternal;
    }
    const int nameLen = (int) strlen(upperName);
    uint8_t* entry = entryBlk + offset;
    entry[A2FileProDOS::kEntryStorage] = (uint8_t) ((entry[0] & 0xf0) | nameLen);
    // The whole name field is cleared first, so that no letters of a longer old name remain after
    // a shorter new one.
    memset(entry + A2FileProDOS::kEntryName, 0, A2FileProDOS::kMaxFileName);
    memcpy(entry + A2FileProDOS::kEntryName, upperName, nameLen);
    PutShortLE(entry + A2FileProDOS::kEntryVersion, lcFlags);
    if (appleWorks)
        PutShortLE(entry + A2FileProDOS::kEntryAuxType, awFlags);
    if (isDir) {
        if ((keyBlk[kHdrStorageNameLen] >> 4) != A2FileProDOS::kStorageSubdirHeader) {
            LOGI("ProDOS GLITCH: bad storage type in subdir header (%d)", keyBlk[kHdrStorageNameLen] >> 4);
            assert(false);
            return kDIErrInternal;
        }
        keyBlk[kHdrStorageNameLen] = (uint8_t) ((A2FileProDOS::kStorageSubdirHeader << 4) | nameLen);
        memset(keyBlk + kHdrName, 0, A2FileProDOS::kMaxFileName);
        memcpy(keyBlk + kHdrName, upperName, nameLen);
        PutShortLE(keyBlk + kHdrVersion, lcFlags);
    }

    dierr = fpImg->WriteBlock(pFile->fParentDirBlock, entryBlk);
    if (dierr != kDIErrNone)
        return dierr;
    if (isDir) {
        dierr = fpImg->WriteBlock(pFile->fDirEntry.keyPointer, keyBlk);
        if (dierr != kDIErrNone)
            return dierr;
    }

    A2FileProDOS::DirEntry& de = pFile->fDirEntry;
    // The flags share the two version bytes, low byte first as on disk: 0xB800 gives version 0x00
    // and minVersion 0xB8.
    de.version = (uint8_t) lcFlags;
    de.minVersion = (uint8_t) (lcFlags >> 8);
    // The name shown is rebuilt from the stored name and flags, so memory holds what the entry now
    // describes.
    if (appleWorks) {
        de.auxType = awFlags;
        GenerateLowerCaseName(upperName, de.fileName, awFlags, true);
    } else if (lcFlags != 0) {
        GenerateLowerCaseName(upperName, de.fileName, lcFlags, false);
    } else {
        memcpy(de.fileName, upperName, sizeof(de.fileName));
    }

    RegeneratePathName(pFile);
    if (isDir) {
        // Paths below a renamed folder contain its name, so each file up to the last one in its
        // subtree is refreshed.
        A2File* pLast = SkipSubdir(pFile);
        for (A2File* pChild = pFile; pChild != pLast;) {
            pChild = GetNextFile(pChild);
            if (pChild == nullptr)
                break;
            RegeneratePathName(static_cast<A2FileProDOS*>(pChild));
        }
    }
    LOGI("Okay!");
    return kDIErrNone;
}

DIError DiskFSProDOS::SetFileInfo(A2File* pGenericFile, uint32_t fileType, uint32_t auxType, uint32_t accessFlags)
{
    // Changes type, aux type and access in the file's directory entry and then in memory. Values
    // that do not fit their fields are refused rather than cut off. For a folder, its own header
    // is not touched.
    if (pGenericFile == nullptr)
        return kDIErrInvalidArg;
    if (fpImg->GetReadOnly())
        return kDIErrAccessDenied;
    if (fileType > 0xff || auxType > 0xffff || accessFlags > 0xff)
        return kDIErrInvalidArg;
    A2FileProDOS* pFile = static_cast<A2FileProDOS*>(pGenericFile);
    if (pFile->IsVolumeDirectory()) {
        LOGI(" ProDOS refusing to change file info for volume dir");
        return kDIErrAccessDenied;
    }

    LOGI("ProDOS changing values for '%s' to 0x%02x 0x%04x 0x%02x", pFile->GetPathName(), fileType, auxType,
         accessFlags);
    uint8_t blk[kBlkSize];
    DIError dierr = fpImg->ReadBlock(pFile->fParentDirBlock, blk);
    if (dierr != kDIErrNone)
        return dierr;
    const int offset = kFirstEntryOffset + pFile->fParentDirIdx * kEntryLen;
    if (pFile->fParentDirIdx < 0 || offset + kEntryLen > kBlkSize) {
        assert(false);
        return kDIErrInternal;
    }
    uint8_t* entry = blk + offset;
    // The entry must agree in storage type and name length with the file in memory before it is
    // changed.
    if ((entry[0] >> 4) != pFile->fDirEntry.storageType ||
        (entry[0] & 0x0f) != (int) strlen(pFile->fDirEntry.fileName)) {
        // Also reached by a damaged name holding a NUL, which this volume may still be asked to retype.
        LOGI("ProDOS GLITCH: wrong file?  (len=%d vs %u)", entry[0] & 0x0f,
             (unsigned) strlen(pFile->fDirEntry.fileName));
        return kDIErrInternal;
    }
    entry[A2FileProDOS::kEntryFileType] = (uint8_t) fileType;
    entry[A2FileProDOS::kEntryAccess] = (uint8_t) accessFlags;
    PutShortLE(entry + A2FileProDOS::kEntryAuxType, (uint16_t) auxType);
    dierr = fpImg->WriteBlock(pFile->fParentDirBlock, blk);
    if (dierr != kDIErrNone)
        return dierr;

    pFile->fDirEntry.fileType = (uint8_t) fileType;
    pFile->fDirEntry.auxType = (uint16_t) auxType;
    pFile->fDirEntry.access = (uint8_t) accessFlags;
    return kDIErrNone;
}

DIError DiskFSProDOS::RenameVolume(const char* newName)
{
    // Changes the name in the volume directory header and then in the copies kept in memory. The
    // paths of files need no update, because they do not include the volume name.
    if (newName == nullptr || !IsValidVolumeName(newName))
        return kDIErrInvalidArg;
    if (fpImg->GetReadOnly())
        return kDIErrAccessDenied;
    A2FileProDOS* pVolDir = static_cast<A2FileProDOS*>(GetNextFile(nullptr));
    assert(pVolDir != nullptr && pVolDir->IsVolumeDirectory());
    if (pVolDir == nullptr || !pVolDir->IsVolumeDirectory())
        return kDIErrInternal;

    LOGI(" ProDOS renaming volume '%s' to '%s'", fVolumeName, newName);
    char upperName[A2FileProDOS::kMaxFileName + 1];
    UpperCaseName(upperName, newName);
    const bool allowLowerCase = GetParameter(kParmProDOSAllowLowerCase) != 0;
    const uint16_t lcFlags = allowLowerCase ? GenerateLowerCaseBits(upperName, newName, false) : 0;

    uint8_t blk[kBlkSize];
    DIError dierr = fpImg->ReadBlock(kVolHeaderBlock, blk);
    if (dierr != kDIErrNone)
        return dierr;
    // Only a real volume header may be changed, since the name and flags are written at fixed
    // offsets in the block.
    if ((blk[kHdrStorageNameLen] >> 4) != A2FileProDOS::kStorageVolumeDirHeader) {
        LOGI("ProDOS GLITCH: bad storage type in voldir header (%d)", blk[kHdrStorageNameLen] >> 4);
        assert(false);
        return kDIErrInternal;
    }
    const int nameLen = (int) strlen(upperName);
    blk[kHdrStorageNameLen] = (uint8_t) ((A2FileProDOS::kStorageVolumeDirHeader << 4) | nameLen);
    memset(blk + kHdrName, 0, A2FileProDOS::kMaxFileName);
    memcpy(blk + kHdrName, upperName, nameLen);
    PutShortLE(blk + kHdrVolLowerCase, lcFlags);
    dierr = fpImg->WriteBlock(kVolHeaderBlock, blk);
    if (dierr != kDIErrNone)
        return dierr;

    // Shows the name with its lower-case letters if flags were stored, otherwise in the upper-case
    // form that is on disk.
    char displayName[kMaxVolNameLen + 1];
    if (lcFlags != 0)
        GenerateLowerCaseName(upperName, displayName, lcFlags, false);
    else
        memcpy(displayName, upperName, sizeof(displayName));
    memcpy(fVolumeName, displayName, sizeof(fVolumeName));
    memcpy(pVolDir->fDirEntry.fileName, displayName, sizeof(displayName));
    // The volume's name is also kept in its ID, as the directory's file name, and with a leading
    // ':' as the directory's path. These must change together or lookups and display would
    // disagree.
    fVolumeID = std::string("ProDOS /") + fVolumeName;
    pVolDir->fPathName = std::string(":") + fVolumeName;
    return kDIErrNone;
}

}  // namespace DiskImgLib
