/*
 * DOS33Write.cpp: changing DOS 3.3 and DOS 3.2 volumes: sector allocation in the VTOC bitmap, name
 * rules, creating and writing files, deleting, renaming, type and lock changes, the volume number, and
 * formatting an empty volume.
 *
 * Every operation that allocates or frees loads the VTOC into fVTOC, changes it there, saves it only
 * when the operation succeeds, and releases it at the end in every case.
 */
#include "DiskImgDetail.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <memory>
#include <string>

namespace DiskImgLib {

namespace {

// Byte positions inside the 256-byte VTOC sector. The bitmap holds four bytes per track, read and
// written as one big-endian word, so the word for track 17 is at 0x38 + 17 * 4 = 0x7c.
constexpr int kVTOCFirstByteOffset = 0x00;
constexpr int kVTOCCatTrackOffset = 0x01;
constexpr int kVTOCCatSectOffset = 0x02;
constexpr int kVTOCReleaseOffset = 0x03;
constexpr int kVTOCVolNumOffset = 0x06;
constexpr int kVTOCMaxTSPairsOffset = 0x27;
constexpr int kVTOCLastAllocTrackOffset = 0x30;
constexpr int kVTOCAllocDirectionOffset = 0x31;
constexpr int kVTOCNumTracksOffset = 0x34;
constexpr int kVTOCNumSectorsOffset = 0x35;
constexpr int kVTOCBytesPerSectOffset = 0x36;
constexpr int kVTOCBitmapOffset = 0x38;

// Entry n of a catalog sector starts at 0x0b + n * 0x23. Seven entries of 35 bytes end exactly at
// byte 256. The other offsets count from the start of an entry.
constexpr int kCatFirstEntryOffset = 0x0b;
constexpr int kCatEntryLen = 0x23;
constexpr int kEntryTypeOffset = 0x02;
constexpr int kEntryNameOffset = 0x03;
constexpr int kEntryLenInSectOffset = 0x21;

// Positions inside a T/S list sector. Track and sector pairs start at 0x0c and take two bytes
// each, so 122 pairs fill the sector to its end.
constexpr int kTSSectorOffsetOffset = 0x05;
constexpr int kTSFirstPairOffset = 0x0c;

constexpr int kNumDOSTracks = 3;
// Write permission bit of the access flags. DOS has a single lock flag, so a file counts as locked
// exactly when this bit is clear.
constexpr uint8_t kAccessWrite = 0x02;
// Largest length the 16-bit field at the head of an Integer, Applesoft or binary file can express.
constexpr uint32_t kMaxAIBLength = 65535;

/*
 * Where a new file's bytes go: one slot per data sector, and whether each is stored or left a hole.
 * Text files leave sectors of zeros unallocated, as a random-access text file leaves its unwritten
 * records (so a sparse file copied from another disk fits again); the first and the last sector are
 * always stored, since the length of a text file is read from its last sector. Every other type is
 * read up to its first hole, so all of its sectors are stored.
 */
struct DOSLayout {
    // Indexed by data sector number within the file; false marks a hole, whose T/S pair is written
    // as 0/0.
    std::vector<bool> stored;
    int storedCount = 0;
    // Number of T/S list sectors. Holes count here too, because they still take a pair in a list.
    int tsSectors = 0;
};

// Pure calculation with no disk access. CheckSpaceFor and Write both use it, so the space promised
// and the space taken follow the same rules. dataOffset is the room for a header in front of the
// data: 600 bytes of a binary file make 604 bytes, which is 3 data sectors and 1 T/S list.
DOSLayout PlanDOSFile(const uint8_t* data, size_t len, size_t dataOffset, bool sparse)
{
    DOSLayout layout;
    const size_t total = len + dataOffset;
    const size_t slots = (total + DiskFSDOS33::kSctSize - 1) / DiskFSDOS33::kSctSize;
    layout.stored.assign(slots, true);
    // The bounds leave out the first and the last slot, so each tested sector is completely backed
    // by data. For 1000 bytes of text there are 4 slots; slots 1 and 2 are tested, and the last
    // byte read is 767. With a header the slots would not line up with the data, hence the test of
    // dataOffset.
    for (size_t i = 1; sparse && dataOffset == 0 && i + 1 < slots; i++) {
        const uint8_t* p = data + i * DiskFSDOS33::kSctSize;
        layout.stored[i] = std::any_of(p, p + DiskFSDOS33::kSctSize, [](uint8_t b) { return b != 0; });
    }
    // Holes are left out of this count but not out of the list count below, which rounds all slots
    // up to whole lists: 122 slots need one list, 123 need two.
    layout.storedCount = (int) std::count(layout.stored.begin(), layout.stored.end(), true);
    // A file always has its first T/S list, even when it holds no data.
    layout.tsSectors = std::max<int>(1, (int) ((slots + DiskFSDOS33::kMaxTSPairs - 1) / DiskFSDOS33::kMaxTSPairs));
    return layout;
}

// Bytes stored in front of the data in the first sector: a 2-byte length for the BASIC types, a
// 2-byte address and a 2-byte length for binary. Write leaves this room and Close fills it.
size_t DataOffsetForType(A2FileDOS::FileType type)
{
    switch (type) {
    case A2FileDOS::kTypeInteger:
    case A2FileDOS::kTypeApplesoft: return 2;
    case A2FileDOS::kTypeBinary: return 4;
    default: return 0;
    }
}

/*
 * The stored system tracks written by a format with "DOS". This library carries no copy of the DOS
 * operating system, so tracks 0 to 2 are reserved as DOS would use them and the boot sector holds a
 * small program that clears the screen, says that no DOS is installed and enters the monitor.
 */
constexpr char kBootMessage[] = "NO DOS IS INSTALLED ON THIS DISK.";

// Builds the image in a zeroed array: the boot code at the start of track 0 sector 0, then the
// message directly behind it. loadAddr is where that sector runs in memory, needed because the
// code addresses the message absolutely.
template <size_t N>
constexpr std::array<uint8_t, N> MakeSystemTracks(uint16_t loadAddr)
{
    std::array<uint8_t, N> tracks{};
    // The code below is exactly 20 (0x14) bytes long, so the message begins here. Adding or
    // removing an instruction means changing this constant and the two branch distances as well.
    // For a load address of 0x0800 the message is at 0x0814.
    const uint16_t msgAddr = loadAddr + 0x14;
    const uint8_t code[] = {
        0x01,                                           // sectors the boot ROM loads
        0x20, 0x58, 0xfc,                               // JSR HOME
        0xa0, 0x00,                                     // LDY #0
        0xb9, (uint8_t) (msgAddr & 0xff), (uint8_t) (msgAddr >> 8),   // LDA msg,Y
        0xf0, 0x06,                                     // BEQ done
        0x20, 0xed, 0xfd,                               // JSR COUT
        0xc8,                                           // INY
        0xd0, 0xf5,                                     // BNE LDA
        0x4c, 0x69, 0xff,                               // done: JMP monitor
    };
    size_t i = 0;
    for (uint8_t b : code)
        tracks[i++] = b;
    // The C string's own terminator is not copied, since a carriage return has to follow the text
    // before the final zero.
    for (char c : kBootMessage) {
        if (c == '\0')
            break;
        // The Apple II prints normal characters with the high bit set: 'N' is 0x4e in ASCII and
        // stored as 0xce.
        tracks[i++] = (uint8_t) c | 0x80;
    }
    tracks[i++] = 0x8d;     // carriage return
    // The zero that ends the print loop through BEQ. Text and carriage return take 34 bytes, so
    // the 8-bit index Y cannot wrap before reaching it.
    tracks[i] = 0x00;
    return tracks;
}

}  // namespace

/* 3 tracks of 16 and of 13 sectors, track 0 sector 0 first. */
const std::array<uint8_t, 3 * 16 * 256> gDOS33Tracks = MakeSystemTracks<3 * 16 * 256>(0x0800);
// The 13-sector image differs in size and load address, so its code refers to the message at
// 0x0314 instead of 0x0814.
const std::array<uint8_t, 3 * 13 * 256> gDOS32Tracks = MakeSystemTracks<3 * 13 * 256>(0x0300);

/* ---------------------------------------------------------------------------------------------- */
/* Names and types */

bool DiskFSDOS33::IsValidFileName(const char* name)
{
    if (name == nullptr)
        return false;
    const size_t len = strlen(name);
    if (len < 1 || len > (size_t) A2FileDOS::kMaxFileName)
        return false;
    bool nonSpace = false;
    for (size_t i = 0; i < len; i++) {
        // The unsigned cast matters: with a signed char, bytes from 0x80 up would be negative and
        // slip past the upper limit.
        const unsigned char c = (unsigned char) name[i];
        // Control characters are allowed: DOS stores them (cracked disks hide names with them).
        if (c == 0 || c > 0x7e || c == ',')
            return false;
        if (c != ' ')
            nonSpace = true;
    }
    // Leading and inner spaces are accepted. A trailing one is not, because it could not be told
    // apart from the padding of the catalog entry.
    return nonSpace && name[len - 1] != ' ';
}

// A DOS volume has a number and no name, so the text must be a decimal number from 1 to 254. The
// limit of 8 characters keeps the value below 100,000,000, which fits a 32-bit long.
bool DiskFSDOS33::IsValidVolumeName(const char* name)
{
    if (name == nullptr || *name == '\0' || strlen(name) > 8)
        return false;
    long val = 0;
    for (const char* cp = name; *cp != '\0'; cp++) {
        if (*cp < '0' || *cp > '9')
            return false;
        val = val * 10 + (*cp - '0');
    }
    // Leading zeros are accepted, so "0254" passes as 254, while "000" and "255" fail.
    return val >= 1 && val <= 254;
}

// The ProDOS types SetFileInfo accepts. CreateFile does not ask here: it lets TypeByteFromProDOS
// turn unknown types into S.
bool A2FileDOS::IsValidType(long proDOSType)
{
    switch (proDOSType) {
    case 0x04: case 0x06: case 0xb0: case 0xf2: case 0xf3: case 0xf4: case 0xfa: case 0xfc: case 0xfe:
        return true;
    default:
        return false;
    }
}

// The mapping loses information: 0x04 and 0xb0 both become text, and 0xf2 as well as any unlisted
// type becomes S. The result has no lock bit; the callers add that when they write a catalog
// entry.
uint8_t A2FileDOS::TypeByteFromProDOS(long proDOSType)
{
    switch (proDOSType) {
    case 0x04: case 0xb0: return kTypeText;
    case 0x06: return kTypeBinary;
    case 0xf3: return kTypeA2;
    case 0xf4: return kTypeB2;
    case 0xfa: return kTypeInteger;
    case 0xfc: return kTypeApplesoft;
    case 0xfe: return kTypeReloc;
    default: return kTypeS;
    }
}

uint8_t A2FileDOS::ConvertFileType(long proDOSType, di_off_t length)
{
    uint8_t typeByte = TypeByteFromProDOS(proDOSType);
    // Exactly 65535 bytes still keeps its type. A 70000-byte Applesoft file becomes S, a type that
    // has no length field to overflow.
    if ((typeByte == kTypeInteger || typeByte == kTypeApplesoft || typeByte == kTypeBinary) &&
        length > (di_off_t) kMaxAIBLength) {
        LOGI("  DOS setting type for large A/I/B file to S");
        typeByte = kTypeS;
    }
    return typeByte;
}

// Makes the on-disk form of a name: upper case, high bit set, padded to full length with 0xa0.
// "Hi" becomes 0xc8 0xc9 followed by padding. A longer name is cut. buf needs kMaxFileName + 1
// bytes.
void A2FileDOS::MakeDOSName(char* buf, const char* name)
{
    size_t i = 0;
    for (; i < (size_t) kMaxFileName && name[i] != '\0'; i++)
        buf[i] = (char) (toupper((unsigned char) name[i]) | 0x80);
    for (; i < (size_t) kMaxFileName; i++)
        buf[i] = (char) 0xa0;
    // The terminator is for use in memory; the callers copy just the kMaxFileName bytes before it
    // into the catalog.
    buf[kMaxFileName] = '\0';
}

// Turns any path into a name that DOS can store, and cannot fail. With '/' as separator,
// "dir/a,b.txt" becomes "A_B.TXT". outBuf needs kMaxFileName + 1 bytes.
void DiskFSDOS33::DoNormalizePath(const char* path, char fssep, char* outBuf)
{
    const char* start = path;
    // A separator of '\0' means the whole string is the name, so slashes in it are kept.
    // RenameFile relies on this.
    if (fssep != '\0') {
        const char* sep = strrchr(path, fssep);
        if (sep != nullptr)
            start = sep + 1;
    }
    int len = 0;
    // The limit applies to the characters written, so dropped ones do not use up room in the name.
    for (const char* cp = start; *cp != '\0' && len < A2FileDOS::kMaxFileName; cp++) {
        const unsigned char c = (unsigned char) *cp;
        // Bytes above 0x7e are dropped, not replaced; a character encoded in two such bytes
        // disappears completely.
        if (c > 0x7e)
            continue;
        outBuf[len++] = c == ',' ? '_' : (char) toupper(c);    // control characters are kept
    }
    // DOS pads names with spaces: trailing ones would vanish on the next read.
    while (len > 0 && outBuf[len - 1] == ' ')
        len--;
    outBuf[len] = '\0';
    // Reached when nothing is left, for instance when the path ends in a separator or consists of
    // spaces. A catalog entry needs a visible name.
    if (len == 0)
        strcpy(outBuf, "BLANK");
}

// pNormalizedBufLen carries the buffer size in and the size needed out, terminator included. If
// the buffer is too small it is left untouched, so a caller can allocate the reported size and
// call again.
DIError DiskFSDOS33::NormalizePath(const char* path, char fssep, char* normalizedBuf, int* pNormalizedBufLen)
{
    char tmpBuf[A2FileDOS::kMaxFileName + 1];
    DoNormalizePath(path, fssep, tmpBuf);
    const int len = (int) strlen(tmpBuf) + 1;
    if (*pNormalizedBufLen < len) {
        *pNormalizedBufLen = len;
        return kDIErrWritePastEOF;
    }
    memcpy(normalizedBuf, tmpBuf, len);
    *pNormalizedBufLen = len;
    return kDIErrNone;
}

// Changes the name in place by putting a number in front of the extension: "HELLO.TXT" becomes
// "HELLO1.TXT", then "HELLO2.TXT" if that is taken too. The buffer must have room for kMaxFileName
// characters and the terminator, since the name can grow. A name not in use stays as it is.
DIError DiskFSDOS33::MakeFileNameUnique(char* fileName)
{
    assert(strlen(fileName) <= A2FileDOS::kMaxFileName);
    if (GetFileByName(fileName) == nullptr)
        return kDIErrNone;
    LOGI(" DOS   found duplicate of '%s', making unique", fileName);

    const int nameLen = (int) strlen(fileName);
    std::string ext;
    const char* dot = strrchr(fileName, '.');
    // An extension is the last dot with up to three characters behind it. A dot in first place
    // does not count, as it would leave an empty base.
    if (dot != nullptr && dot != fileName && strlen(dot) <= 4) {
        ext = dot;
        LOGI("  DOS   (keeping extension '%s')", ext.c_str());
    }
    const std::string base(fileName, nameLen - ext.size());

    // Each candidate is built from the original base, so numbers do not pile up as "HELLO12" from
    // "HELLO1".
    for (int n = 1; n <= 999; n++) {
        const std::string digits = std::to_string(n);
        std::string candidate;
        // If the digits do not fit, the base gives way and the extension stays whole. A
        // 30-character name with ".TXT" and n = 12 keeps 30 - 4 - 2 = 24 characters of its base.
        if (nameLen + (int) digits.size() <= A2FileDOS::kMaxFileName)
            candidate = base + digits + ext;
        else
            candidate = base.substr(0, A2FileDOS::kMaxFileName - ext.size() - digits.size()) + digits + ext;
        if (GetFileByName(candidate.c_str()) == nullptr) {
            strcpy(fileName, candidate.c_str());
            LOGI(" DOS  converted to unique name: %s", fileName);
            return kDIErrNone;
        }
    }
    // All 999 numbers are taken; fileName still holds the original name.
    LOGI(" DOS unable to make '%s' unique", fileName);
    return kDIErrFileExists;
}

/* ---------------------------------------------------------------------------------------------- */
/* Allocation */

DIError DiskFSDOS33::AllocSector(TrackSector* pTS)
{
    // The caller must have loaded the VTOC. The allocation exists just in that copy until
    // SaveVolBitmap, so an error return before the save drops it.
    assert(fVTOCLoaded);
    const int numSect = fpImg->GetNumSectPerTrack();
    uint32_t mask;
    // A track's sectors occupy the top bits of its 32-bit word. With 16 sectors, sector 0 is bit
    // 16 and sector 15 is bit 31; with 13, they run from bit 19 to bit 31. The mask removes the
    // unused low bits, which could otherwise make a full track look free.
    switch (numSect) {
    case 13: mask = 0xfff80000; break;
    case 16: mask = 0xffff0000; break;
    case 32: mask = 0xffffffff; break;
    default:
        assert(!"unexpected sector count");
        return kDIErrInternal;
    }

    const long numTracks = GetBitmapTracks();
    // A set bit means a free sector, so a nonzero result means the track has room.
    auto freeBits = [&](long track) -> uint32_t {
        return GetLongBE(&fVTOC[kVTOCBitmapOffset + track * 4]) & mask;
    };

    // Down from the catalog track first, then up from it; track 0 is never used.
    long track = -1;
    // Starting near the catalog track keeps files close to it. The minimum guards against a bitmap
    // with fewer tracks than 18.
    for (long t = std::min<long>(kVTOCTrack, numTracks - 1); t >= 1; t--) {
        if (freeBits(t) != 0) {
            track = t;
            break;
        }
    }
    // The condition track < 0 makes this loop do nothing when the downward search has succeeded,
    // and ends it at the first hit.
    for (long t = kVTOCTrack; track < 0 && t < numTracks; t++) {
        if (freeBits(t) != 0)
            track = t;
    }
    if (track < 0) {
        LOGI("DOS33 AllocSector unable to find empty sector");
        return kDIErrDiskFull;
    }

    const uint32_t bits = freeBits(track);
    int sector = numSect - 1;
    // Takes the highest free sector of the track first. For a 16-sector track with sectors 3 and 9
    // free, the result is 9. The loop must find one, because the track was chosen for its nonzero
    // bits.
    while (sector >= 0 && (bits & (1u << (32 - numSect + sector))) == 0)
        sector--;
    assert(sector >= 0);
    SetSectorUseEntry(track, sector, true);
    // Kept in the VTOC for DOS itself, along with the direction: 0xff is -1, meaning downward for
    // tracks up to 16, and 1 means upward. The search above reads neither of them.
    fVTOC[kVTOCLastAllocTrackOffset] = (uint8_t) track;
    fVTOC[kVTOCAllocDirectionOffset] = track <= 16 ? 0xff : 0x01;
    pTS->track = (uint8_t) track;
    pTS->sector = (uint8_t) sector;
    return kDIErrNone;
}

// Needs a loaded VTOC, like AllocSector, and must keep using the same tracks and bit positions.
// Write compares its needs with this count before allocating.
long DiskFSDOS33::AllocatableSectors() const
{
    // What AllocSector can hand out: free sectors of the bitmap, track 0 never.
    const int numSect = fpImg->GetNumSectPerTrack();
    long count = 0;
    for (long track = 1; track < GetBitmapTracks(); track++) {
        const uint32_t val = GetLongBE(&fVTOC[kVTOCBitmapOffset + track * 4]);
        for (int sector = 0; sector < numSect; sector++) {
            if (val & (1u << (32 - numSect + sector)))
                count++;
        }
    }
    return count;
}

// Tells in advance whether a file would fit, optionally in place of an existing one, without
// changing anything on disk or in the bitmap.
DIError DiskFSDOS33::CheckSpaceFor(const CreateParms* pParms, const uint8_t* data, size_t dataLen,
                                   const uint8_t* /*rsrc*/, size_t /*rsrcLen*/, const A2File* pReplaced,
                                   di_off_t* pBytesNeeded)
{
    if (pParms == nullptr || (data == nullptr && dataLen > 0))
        return kDIErrInvalidArg;
    if (dataLen >= A2FDDOS::kMaxWriteLen)
        return kDIErrDiskFull;
    const A2FileDOS::FileType type = A2FileDOS::FileTypeFromProDOS(pParms->fileType);
    // Integer, Applesoft and binary files keep their length in 16 bits.
    if (DataOffsetForType(type) != 0 && dataLen > kMaxAIBLength)
        return kDIErrTooBig;
    // Same plan as Write makes, including the holes of text files, so a sparse text file is not
    // refused for its full size.
    const DOSLayout layout = PlanDOSFile(data, dataLen, DataOffsetForType(type), type == A2FileDOS::kTypeText);
    // The first T/S list counts here, as the file does not exist yet. A binary file of 1000 bytes
    // takes 4 data sectors and 1 list, reported as 1280 bytes.
    const long needed = layout.storedCount + layout.tsSectors;
    // Set before the disk is examined, so the caller learns the size even when the answer is that
    // the disk is full.
    if (pBytesNeeded != nullptr)
        *pBytesNeeded = (di_off_t) needed * kSctSize;

    DIError dierr = LoadVolBitmap();
    if (dierr != kDIErrNone)
        return dierr;
    // Gives the VTOC back at whichever return ends the function.
    VolBitmapRelease release{ this };
    long avail = AllocatableSectors();
    if (pReplaced != nullptr) {
        // The sectors the old file gives back: its data and its T/S lists.
        std::vector<TrackSector> tsList, indexList;
        auto* pOld = const_cast<A2FileDOS*>(static_cast<const A2FileDOS*>(pReplaced));
        dierr = pOld->LoadTSList(&tsList, &indexList);
        if (dierr != kDIErrNone)
            return dierr;
        // The old file's sectors are just added to the count, not freed. Pairs of 0/0 are holes
        // and give nothing back; track 0 is left out since AllocSector does not hand it out.
        for (const std::vector<TrackSector>* list : { &tsList, &indexList }) {
            for (const TrackSector& ts : *list)
                avail += ts.track != 0 && IsInRange(ts.track, ts.sector) ? 1 : 0;
        }
    }
    // One catalog entry is needed as well; GetFreeCatalogEntry reports a full catalog by itself.
    return needed <= avail ? kDIErrNone : kDIErrDiskFull;
}

// Changes one bit of the loaded VTOC, with the same bit layout as AllocSector. Sector 5 of a
// 16-sector track is bit 32 - 16 + 5 = 21, mask 0x00200000.
void DiskFSDOS33::SetSectorUseEntry(long track, int sector, bool inUse)
{
    assert(fVTOCLoaded);
    assert(track >= 0 && track < fpImg->GetNumTracks());
    assert(sector >= 0 && sector < fpImg->GetNumSectPerTrack());
    // Tracks the bitmap has no word for are ignored; writing on would reach past its end.
    if (track < 0 || track >= kMaxBitmapTracks)
        return;
    const int numSect = fpImg->GetNumSectPerTrack();
    uint8_t* pEntry = &fVTOC[kVTOCBitmapOffset + track * 4];
    uint32_t val = GetLongBE(pEntry);
    const uint32_t bit = 1u << (32 - numSect + sector);
    // The bitmap records free sectors, so taking a sector clears its bit and releasing it sets the
    // bit.
    if (inUse)
        val &= ~bit;
    else
        val |= bit;
    PutLongBE(pEntry, val);
}

// Frees the sectors in the loaded VTOC and in the usage map together. The caller must still save
// the VTOC to make it last. Used for data sectors and for T/S lists.
void DiskFSDOS33::FreeTrackSectors(const std::vector<TrackSector>& list)
{
    const VolumeUsage::ChunkState cstate = { false, false, VolumeUsage::kPurposeUnknown };
    for (const TrackSector& ts : list) {
        // A pair of 0/0 is a hole in a sparse file, not the boot sector.
        if (ts.track == 0 && ts.sector == 0)
            continue;
        // A damaged list may name sectors the disk does not have; SetSectorUseEntry would assert
        // on them.
        if (!IsInRange(ts.track, ts.sector))
            continue;
        if (!GetSectorUseEntry(ts.track, ts.sector))
            LOGI("WARNING: freeing unallocated sector T=%d S=%d", ts.track, ts.sector);
        SetSectorUseEntry(ts.track, ts.sector, false);
        fVolumeUsage.SetChunkState(ts.track, ts.sector, &cstate);
    }
}

/* ---------------------------------------------------------------------------------------------- */
/* Catalog entries */

DIError DiskFSDOS33::GetFreeCatalogEntry(TrackSector* pCatSect, int* pEntry, uint8_t* sctBuf,
                                         A2FileDOS** ppPrevEntry)
{
    // Looks for the first reusable entry in catalog order. On success sctBuf holds the catalog
    // sector containing it, so the caller can fill in the entry and write the same buffer back.
    for (int catIdx = 0; catIdx < kMaxCatalogSectors; catIdx++) {
        const TrackSector cat = fCatalogSectors[catIdx];
        // Unused places in the array are 0/0 and mark the end of the catalog chain.
        if (cat.track == 0 && cat.sector == 0)
            break;
        DIError dierr = fpImg->ReadTrackSector(cat.track, cat.sector, sctBuf);
        if (dierr != kDIErrNone)
            return dierr;

        for (int entry = 0; entry < kCatalogEntriesPerSect; entry++) {
            // The first byte of an entry is the track of the file's T/S list. Zero means the entry
            // was not used yet, and kEntryDeleted marks a deleted file; both can be taken.
            const uint8_t first = sctBuf[kCatFirstEntryOffset + entry * kCatEntryLen];
            if (first != 0x00 && first != kEntryDeleted)
                continue;

            *pCatSect = cat;
            *pEntry = entry;
            *ppPrevEntry = nullptr;
            // The very first entry has no predecessor, so the previous file stays null.
            if (entry == 0 && catIdx == 0)
                return kDIErrNone;
            // The entry directly before the free one, which for entry 0 is the last entry of the
            // preceding catalog sector. It is in use, or the search would have stopped there.
            const TrackSector prevCat = entry > 0 ? cat : fCatalogSectors[catIdx - 1];
            const int prevEntry = entry > 0 ? entry - 1 : kCatalogEntriesPerSect - 1;
            A2File* pLast = nullptr;
            for (A2File* p = GetNextFile(nullptr); p != nullptr; p = GetNextFile(p)) {
                A2FileDOS* pDOS = static_cast<A2FileDOS*>(p);
                pLast = p;
                if (pDOS->fCatTS.track == prevCat.track && pDOS->fCatTS.sector == prevCat.sector &&
                    pDOS->fCatEntryNum == prevEntry) {
                    *ppPrevEntry = pDOS;
                    break;
                }
            }
            // The entry before is in use on disk but has no file in the list. The loop has then
            // run to its end, so pLast is the last file, or null for an empty list.
            if (*ppPrevEntry == nullptr)
                *ppPrevEntry = static_cast<A2FileDOS*>(pLast);    // keep the list in catalog order anyway
            return kDIErrNone;
        }
    }
    LOGI("DOS catalog is full");
    return kDIErrVolumeDirFull;
}

// Fills in the entry in the buffer only; the caller writes the sector. The entry must be one that
// GetFreeCatalogEntry reported as free.
void DiskFSDOS33::CreateDirEntry(uint8_t* sctBuf, int entryNum, const char* fileName, TrackSector tsSect,
                                 uint8_t typeByte, uint32_t access)
{
    assert(entryNum >= 0 && entryNum < kCatalogEntriesPerSect);
    uint8_t* pEntry = sctBuf + kCatFirstEntryOffset + entryNum * kCatEntryLen;
    assert(pEntry[0x00] == 0x00 || pEntry[0x00] == kEntryDeleted);

    char dosName[A2FileDOS::kMaxFileName + 1];
    A2FileDOS::MakeDOSName(dosName, fileName);
    pEntry[0x00] = tsSect.track;
    pEntry[0x01] = tsSect.sector;
    // Bit 7 of the type byte is the lock flag and the lower bits are the type, so a missing write
    // permission adds 0x80.
    pEntry[kEntryTypeOffset] = typeByte | ((access & kAccessWrite) ? 0x00 : 0x80);
    memcpy(&pEntry[kEntryNameOffset], dosName, A2FileDOS::kMaxFileName);
    // A new file occupies one sector, its empty T/S list. Close replaces the 1 with the real count
    // after a write, and asserts that it finds the 1.
    PutShortLE(&pEntry[kEntryLenInSectOffset], 1);
}

/* ---------------------------------------------------------------------------------------------- */
/* Create, delete, rename, change */

DIError DiskFSDOS33::CreateFile(const CreateParms* pParms, A2File** ppNewFile)
{
    // Creation makes an empty file: one zeroed T/S list, a catalog entry pointing to it and an
    // A2FileDOS in the list. The contents come later through Write and Close.
    const bool createUnique = GetParameter(kParmCreateUnique) != 0;
    if (DIError dierr = CheckWritable(); dierr != kDIErrNone)
        return dierr;
    if (pParms == nullptr || pParms->pathName == nullptr || ppNewFile == nullptr)
        return kDIErrInvalidArg;
    if (pParms->storageType != kStorageSeedling) {
        // No folders and no resource forks on DOS.
        LOGI(" DOS33 create: storage type %d not possible on DOS", pParms->storageType);
        return kDIErrInvalidCreateReq;
    }
    LOGI(" DOS33 ---v--- CreateFile '%s'", pParms->pathName);
    *ppNewFile = nullptr;

    char normalName[A2FileDOS::kMaxFileName + 1];
    DoNormalizePath(pParms->pathName, pParms->fssep, normalName);
    // With the parameter set, a name already in use gets a number; without it, the creation fails
    // before anything is allocated.
    if (createUnique) {
        (void) MakeFileNameUnique(normalName);
    } else if (GetFileByName(normalName) != nullptr) {
        LOGI(" DOS33 create: normalized name '%s' already exists", normalName);
        return kDIErrFileExists;
    }
    const uint8_t typeByte = A2FileDOS::TypeByteFromProDOS(pParms->fileType);

    DIError dierr = LoadVolBitmap();
    if (dierr != kDIErrNone)
        return dierr;
    VolBitmapRelease release{ this };

    TrackSector tsSect;
    // Takes the sector for the T/S list in the loaded VTOC. The error returns before SaveVolBitmap
    // leave the bitmap on disk as it was.
    dierr = AllocSector(&tsSect);
    if (dierr != kDIErrNone)
        return dierr;
    // An all-zero T/S list has no next list and no pairs, which is a valid empty file. It is
    // written before the catalog entry that points to it.
    uint8_t sctBuf[kSctSize] = {};
    dierr = fpImg->WriteTrackSector(tsSect.track, tsSect.sector, sctBuf);
    if (dierr != kDIErrNone)
        return dierr;

    TrackSector catSect;
    int catEntry;
    A2FileDOS* pPrev;
    // sctBuf is reused: from here it holds the catalog sector with the free entry, not the T/S
    // list.
    dierr = GetFreeCatalogEntry(&catSect, &catEntry, sctBuf, &pPrev);
    if (dierr != kDIErrNone) {
        LOGI("DOS unable to find an empty entry in the catalog");
        return dierr;
    }
    LOGI(" DOS found free catalog entry T=%d S=%d ent=%d prev=0x%08lx", catSect.track, catSect.sector, catEntry,
         (unsigned long) (uintptr_t) pPrev);

    CreateDirEntry(sctBuf, catEntry, normalName, tsSect, typeByte, pParms->access);
    dierr = fpImg->WriteTrackSector(catSect.track, catSect.sector, sctBuf);
    if (dierr != kDIErrNone)
        return dierr;
    dierr = SaveVolBitmap();
    if (dierr != kDIErrNone)
        return dierr;

    // The disk is complete at this point and no later step returns an error, so the object in
    // memory describes what was written.
    auto pFile = std::make_unique<A2FileDOS>(this);
    pFile->fTSListTrack = tsSect.track;
    pFile->fTSListSector = tsSect.sector;
    pFile->fLengthInSectors = 1;
    pFile->fLocked = (pParms->access & kAccessWrite) == 0;
    strcpy(pFile->fFileName, normalName);
    pFile->fFileType = A2FileDOS::TypeFromByte(typeByte);
    // The place in the catalog is how DeleteFile, RenameFile, SetFileInfo and Close find the entry
    // again.
    pFile->fCatTS = catSect;
    pFile->fCatEntryNum = catEntry;
    // Only binary files keep an address; others read back as 0 (Applesoft as 0x0801).
    if (pFile->fFileType == A2FileDOS::kTypeBinary)
        pFile->fAuxType = (uint16_t) pParms->auxType;
    else
        pFile->fAuxType = pFile->fFileType == A2FileDOS::kTypeApplesoft ? 0x0801 : 0;
    // Write reads this offset to leave room for the header, so it must match the type stored in
    // the catalog.
    pFile->fDataOffset = (uint16_t) DataOffsetForType(pFile->fFileType);
    pFile->fLength = pFile->fSparseLength = 0;

    // The usage map was built for the old state of the disk. The purpose is set first, then the
    // flag that mirrors the bitmap, keeping the two in agreement.
    SetSectorUsage(tsSect.track, tsSect.sector, VolumeUsage::kPurposeFileStruct);
    {
        VolumeUsage::ChunkState cstate;
        if (fVolumeUsage.GetChunkState(tsSect.track, tsSect.sector, &cstate) == kDIErrNone) {
            cstate.isMarkedUsed = true;
            fVolumeUsage.SetChunkState(tsSect.track, tsSect.sector, &cstate);
        }
    }

    *ppNewFile = pFile.get();
    // Ownership passes from the unique_ptr to the file list here, after the plain pointer has been
    // stored for the caller.
    InsertFileInList(pFile.release(), pPrev);
    return kDIErrNone;
}

DIError DiskFSDOS33::DeleteFile(A2File* pGenericFile)
{
    if (pGenericFile == nullptr)
        return kDIErrInvalidArg;
    if (DIError dierr = CheckWritable(); dierr != kDIErrNone)
        return dierr;
    // An open descriptor holds its own copy of the T/S lists and could still use the sectors being
    // freed.
    if (pGenericFile->IsFileOpen())
        return kDIErrFileOpen;
    A2FileDOS* pFile = static_cast<A2FileDOS*>(pGenericFile);
    LOGI("    Deleting '%s'", pFile->GetPathName());

    DIError dierr = LoadVolBitmap();
    if (dierr != kDIErrNone)
        return dierr;
    VolBitmapRelease release{ this };

    // Both lists are loaded before any change, so a file with unreadable lists is left exactly as
    // it was.
    std::vector<TrackSector> tsList, indexList;
    dierr = pFile->LoadTSList(&tsList, &indexList);
    if (dierr != kDIErrNone) {
        LOGI("Failed loading TS lists while deleting '%s'", pFile->GetPathName());
        return dierr;
    }

    uint8_t sctBuf[kSctSize];
    dierr = fpImg->ReadTrackSector(pFile->fCatTS.track, pFile->fCatTS.sector, sctBuf);
    if (dierr != kDIErrNone)
        return dierr;
    uint8_t* pEntry = sctBuf + kCatFirstEntryOffset + pFile->fCatEntryNum * kCatEntryLen;
    // The object in memory says the file exists but the catalog on disk says otherwise. Nothing is
    // freed in that case, as the sectors may belong to another file by now.
    if (pEntry[0x00] == 0x00 || pEntry[0x00] == kEntryDeleted) {
        LOGI(" DOS33 catalog entry of '%s' is not in use", pFile->GetPathName());
        return kDIErrInternal;
    }

    FreeTrackSectors(tsList);
    FreeTrackSectors(indexList);
    // Overwriting the track byte is what deletes the entry; GetFreeCatalogEntry will offer it
    // again.
    pEntry[0x00] = kEntryDeleted;
    dierr = fpImg->WriteTrackSector(pFile->fCatTS.track, pFile->fCatTS.sector, sctBuf);
    if (dierr != kDIErrNone)
        return dierr;
    dierr = SaveVolBitmap();
    if (dierr != kDIErrNone)
        return dierr;

    // The file leaves the list after both the catalog and the bitmap are written, so an earlier
    // error keeps it listed.
    DeleteFileFromList(pFile);
    return kDIErrNone;
}

DIError DiskFSDOS33::RenameFile(A2File* pGenericFile, const char* newName)
{
    // IsValidFileName runs last in this chain, so newName is known not to be null. Lower case is
    // accepted here and converted below.
    if (pGenericFile == nullptr || newName == nullptr || !IsValidFileName(newName))
        return kDIErrInvalidArg;
    if (DIError dierr = CheckWritable(); dierr != kDIErrNone)
        return dierr;
    A2FileDOS* pFile = static_cast<A2FileDOS*>(pGenericFile);
    LOGI(" DOS renaming '%s' to '%s'", pFile->GetPathName(), newName);

    uint8_t sctBuf[kSctSize];
    DIError dierr = fpImg->ReadTrackSector(pFile->fCatTS.track, pFile->fCatTS.sector, sctBuf);
    if (dierr != kDIErrNone)
        return dierr;

    char normalName[A2FileDOS::kMaxFileName + 1];
    // No separator is given, so a slash in the new name is part of the name.
    DoNormalizePath(newName, '\0', normalName);
    char dosName[A2FileDOS::kMaxFileName + 1];
    A2FileDOS::MakeDOSName(dosName, normalName);
    uint8_t* pEntry = sctBuf + kCatFirstEntryOffset + pFile->fCatEntryNum * kCatEntryLen;
    // Just the name bytes of the entry change; T/S list position, type, lock flag and sector count
    // stay as read.
    memcpy(&pEntry[kEntryNameOffset], dosName, A2FileDOS::kMaxFileName);
    dierr = fpImg->WriteTrackSector(pFile->fCatTS.track, pFile->fCatTS.sector, sctBuf);
    if (dierr != kDIErrNone)
        return dierr;

    // The name as a fresh read of the catalog will show it.
    uint8_t shown[A2FileDOS::kMaxFileName];
    memcpy(shown, dosName, sizeof(shown));
    LowerASCII(shown, sizeof(shown));
    // Cuts the padding off again, working on the full-width name, since a catalog name has no
    // terminator.
    int len = A2FileDOS::kMaxFileName;
    while (len > 0 && shown[len - 1] == ' ')
        len--;
    memcpy(pFile->fFileName, shown, len);
    pFile->fFileName[len] = '\0';
    return kDIErrNone;
}

// Type and lock live in the catalog entry, while a binary file's address lives in its first data
// sector. That is why this works in two stages: first the entry, then the file contents and the
// length derived from them.
DIError DiskFSDOS33::SetFileInfo(A2File* pGenericFile, uint32_t fileType, uint32_t auxType, uint32_t accessFlags)
{
    if (pGenericFile == nullptr)
        return kDIErrInvalidArg;
    // A damaged volume may share sectors between files: rewriting a header could hit another file.
    if (DIError dierr = CheckWritable(); dierr != kDIErrNone)
        return dierr;
    A2FileDOS* pFile = static_cast<A2FileDOS*>(pGenericFile);
    LOGI("DOS SetFileInfo '%s' type=0x%02x aux=0x%04x access=0x%02x", pFile->GetPathName(), fileType, auxType,
         accessFlags);
    if (!A2FileDOS::IsValidType(fileType)) {
        LOGI("DOS SetFileInfo invalid file type");
        return kDIErrInvalidArg;
    }

    const uint8_t typeByte = A2FileDOS::TypeByteFromProDOS(fileType);
    const A2FileDOS::FileType newType = A2FileDOS::TypeFromByte(typeByte);
    // Just a note in the log: other types have no place for an address, so the value is not
    // written.
    if (auxType != pFile->fAuxType && newType != A2FileDOS::kTypeBinary)
        LOGI("DOS SetFileInfo aux type mismatch; ignoring");

    const bool nowLocked = (accessFlags & kAccessWrite) == 0;
    const bool typeChanged = newType != pFile->fFileType;
    if (nowLocked != pFile->fLocked || typeChanged) {
        LOGI("Updating file '%s'", pFile->GetPathName());
        uint8_t sctBuf[kSctSize];
        DIError dierr = fpImg->ReadTrackSector(pFile->fCatTS.track, pFile->fCatTS.sector, sctBuf);
        if (dierr != kDIErrNone)
            return dierr;
        uint8_t* pEntry = sctBuf + kCatFirstEntryOffset + pFile->fCatEntryNum * kCatEntryLen;
        // Type and lock share a byte, so both are written even if one of them changed.
        pEntry[kEntryTypeOffset] = typeByte | (nowLocked ? 0x80 : 0x00);
        dierr = fpImg->WriteTrackSector(pFile->fCatTS.track, pFile->fCatTS.sector, sctBuf);
        if (dierr != kDIErrNone)
            return dierr;
        pFile->fLocked = nowLocked;
    }

    const bool auxChanged = auxType != pFile->fAuxType;
    // A change of the lock alone is finished here. A new type or address affects how the contents
    // are read, so those go on.
    if (!typeChanged && !auxChanged)
        return kDIErrNone;

    std::vector<TrackSector> tsList;
    DIError dierr = pFile->LoadTSList(&tsList);
    if (dierr != kDIErrNone) {
        LOGI(" DOS SFI: unable to load TS list (err=%d)", dierr);
        return dierr;
    }
    // The address is stored in the first data sector. An empty file, or one whose first pair is a
    // hole, has nowhere to put it.
    if (newType == A2FileDOS::kTypeBinary && !tsList.empty() && (tsList[0].track != 0 || tsList[0].sector != 0)) {
        uint8_t sctBuf[kSctSize];
        dierr = fpImg->ReadTrackSector(tsList[0].track, tsList[0].sector, sctBuf);
        if (dierr != kDIErrNone) {
            LOGI("DOS SFI: unable to get first sector of file");
            return dierr;
        }
        // When a file becomes binary with an unchanged aux type, its first bytes are left alone.
        // They are now read as an address, which is merely logged here.
        if (!auxChanged) {
            LOGI("  Aux type not changed, extracting from file (0x%04x)", GetShortLE(sctBuf));
        } else {
            LOGI("  Aux type changed (to 0x%04x), changing file", auxType);
            // Replaces the first two bytes of the sector, low byte first; 0x2000 is stored as 00
            // 20. The length behind them is not touched.
            PutShortLE(sctBuf, (uint16_t) auxType);
            dierr = fpImg->WriteTrackSector(tsList[0].track, tsList[0].sector, sctBuf);
            if (dierr != kDIErrNone) {
                LOGI("DOS SFI: unable to write first sector of file");
                return dierr;
            }
        }
    }

    // The new type must be in place before ComputeLength, because where a length comes from
    // depends on the type. The quality is reset first so that an earlier verdict under the old
    // type does not stick.
    pFile->fFileType = newType;
    pFile->ResetQuality();
    dierr = ComputeLength(pFile, tsList);
    // The new type does not fit the contents. The change stays, but the file is shown as damaged
    // with length 0, and the caller gets the error.
    if (dierr != kDIErrNone) {
        pFile->fLength = pFile->fSparseLength = 0;
        pFile->SetQuality(A2File::kFileDamaged);
    }
    return dierr;
}

DIError DiskFSDOS33::RenameVolume(const char* newName)
{
    if (!IsValidVolumeName(newName))
        return kDIErrInvalidArg;
    if (fpImg->GetReadOnly())
        return kDIErrAccessDenied;
    // The check above guarantees digits and a value from 1 to 254, so the conversion cannot fail
    // and the result fits the single byte in the VTOC.
    const int volNum = atoi(newName);

    // Reads and writes the VTOC sector directly in a local buffer, without going through fVTOC, as
    // the bitmap is not involved.
    uint8_t sctBuf[kSctSize];
    DIError dierr = fpImg->ReadTrackSector(kVTOCTrack, kVTOCSector, sctBuf);
    if (dierr != kDIErrNone)
        return dierr;
    sctBuf[kVTOCVolNumOffset] = (uint8_t) volNum;
    dierr = fpImg->WriteTrackSector(kVTOCTrack, kVTOCSector, sctBuf);
    if (dierr != kDIErrNone)
        return dierr;

    // The number in memory follows after the write succeeded, so a failed write leaves both as
    // they were.
    fVTOCVolumeNumber = volNum;
    UpdateVolumeNum();
    return kDIErrNone;
}

/* ---------------------------------------------------------------------------------------------- */
/* Writing a new file */

DIError A2FDDOS::Write(const void* buf, size_t len, size_t* /*pActual*/)
{
    // Stores the whole contents in one call: plan, allocate in memory, write data, write T/S
    // lists, save the bitmap. Any error before the save leaves the new sectors free on disk.
    // Header and catalog entry are left to Close.
    A2FileDOS* pFile = GetDOSFile();
    DiskFSDOS33* pDiskFS = pFile->GetDOSFS();
    DiskImg* pImg = pDiskFS->GetDiskImg();
    LOGI("   DOS Write len=%lu %s", (unsigned long) len, pFile->GetPathName());

    if (fReadOnly)
        return kDIErrAccessDenied;
    if (buf == nullptr && len > 0)
        return kDIErrInvalidArg;
    if (len >= kMaxWriteLen) {
        LOGI("   DOS Write of %lu bytes is more than any DOS disk holds", (unsigned long) len);
        return kDIErrDiskFull;
    }
    // Files are written in one piece, right after they were created.
    if (fOffset != 0 || fOpenEOF != 0 || fTSCount != 0 || fIndexCount != 1 ||
        fOpenSectorsUsed != fTSCount + fIndexCount) {
        // The state wanted is the one right after creation: offset and length 0, no data sectors,
        // and the single T/S list as the one sector used.
        LOGI("   DOS Write refused: '%s' already holds data", pFile->GetPathName());
        return kDIErrInvalidArg;
    }

    const size_t total = len + pFile->fDataOffset;
    // An empty file without a header needs nothing beyond the T/S list it has. An empty binary
    // file does not stop here: its total is 4, so it gets a sector for its header.
    if (total == 0)
        return kDIErrNone;

    DIError dierr = pDiskFS->LoadVolBitmap();
    if (dierr != kDIErrNone)
        return dierr;
    DiskFSDOS33::VolBitmapRelease release{ pDiskFS };

    const DOSLayout layout = PlanDOSFile(static_cast<const uint8_t*>(buf), len, pFile->fDataOffset,
                                         pFile->fFileType == A2FileDOS::kTypeText);
    const int dataSectors = (int) layout.stored.size();
    const int tsSectors = layout.tsSectors;
    // The whole file is checked against the free sectors first, so a file that does not fit
    // allocates nothing; the first T/S list came with the entry.
    if (layout.storedCount + tsSectors - 1 > pDiskFS->AllocatableSectors()) {
        LOGI("   DOS Write needs %d sectors, %ld free", layout.storedCount + tsSectors - 1,
             pDiskFS->AllocatableSectors());
        return kDIErrDiskFull;
    }
    std::vector<DiskFSDOS33::TrackSector> indexList(tsSectors);
    // All pairs start as 0/0, so slots that get no sector remain holes without further work.
    std::vector<DiskFSDOS33::TrackSector> tsList(dataSectors, DiskFSDOS33::TrackSector{ 0, 0 });
    // The catalog entry already points to this sector, so it must remain the first list; just the
    // further lists are allocated.
    indexList[0] = fIndexList[0];
    for (int i = 1; i < tsSectors; i++) {
        dierr = pDiskFS->AllocSector(&indexList[i]);
        if (dierr != kDIErrNone)
            return dierr;
    }
    for (int i = 0; i < dataSectors; i++) {
        if (!layout.stored[i])
            continue;    // a hole: its T/S pair stays 0/0
        // Sectors are taken in file order, after the T/S lists. With the space check passed,
        // failure is not expected, but returning here still leaves the saved bitmap unchanged.
        dierr = pDiskFS->AllocSector(&tsList[i]);
        if (dierr != kDIErrNone)
            return dierr;
    }

    // The data, after room for the header that Close fills in.
    const uint8_t* in = static_cast<const uint8_t*>(buf);
    size_t consumed = 0;
    uint8_t sctBuf[DiskFSDOS33::kSctSize];
    for (int i = 0; i < dataSectors; i++) {
        memset(sctBuf, 0, sizeof(sctBuf));
        const size_t start = i == 0 ? pFile->fDataOffset : 0;
        // The first sector holds less when there is a header. A binary file of 300 bytes puts 252
        // bytes at offset 4 of the first sector and 48 in the second; the rest of that stays zero.
        const size_t chunk = std::min<size_t>(len - consumed, DiskFSDOS33::kSctSize - start);
        if (chunk > 0)
            memcpy(sctBuf + start, in + consumed, chunk);
        // Advanced before the test for a hole, because a hole still stands for 256 bytes of input
        // that must be skipped.
        consumed += chunk;
        if (!layout.stored[i])
            continue;
        dierr = pImg->WriteTrackSector(tsList[i].track, tsList[i].sector, sctBuf);
        if (dierr != kDIErrNone)
            return dierr;
    }

    // The T/S lists last to first, so the catalog's list is complete before anything points past it.
    for (int i = tsSectors - 1; i >= 0; i--) {
        memset(sctBuf, 0, sizeof(sctBuf));
        // The link to the next list. The last one keeps 0/0, which ends the chain.
        if (i < tsSectors - 1) {
            sctBuf[0x01] = indexList[i + 1].track;
            sctBuf[0x02] = indexList[i + 1].sector;
        }
        // Number of the first data sector this list describes: 0 for the first list, 122 for the
        // second.
        PutShortLE(&sctBuf[kTSSectorOffsetOffset], (uint16_t) (i * DiskFSDOS33::kMaxTSPairs));
        const int first = i * DiskFSDOS33::kMaxTSPairs;
        // The last list may be partly filled; its remaining pairs stay 0/0.
        const int count = std::min(DiskFSDOS33::kMaxTSPairs, dataSectors - first);
        for (int j = 0; j < count; j++) {
            sctBuf[kTSFirstPairOffset + j * 2] = tsList[first + j].track;
            sctBuf[kTSFirstPairOffset + j * 2 + 1] = tsList[first + j].sector;
        }
        dierr = pImg->WriteTrackSector(indexList[i].track, indexList[i].sector, sctBuf);
        if (dierr != kDIErrNone)
            return dierr;
    }

    // Saved once data and lists are all on disk, so sectors are not marked as used by a file that
    // was written halfway.
    dierr = pDiskFS->SaveVolBitmap();
    if (dierr != kDIErrNone)
        return dierr;

    // The usage map follows the bitmap.
    auto markUsed = [pDiskFS](const DiskFSDOS33::TrackSector& ts, DiskFS::VolumeUsage::ChunkPurpose purpose) {
        pDiskFS->SetSectorUsage(ts.track, ts.sector, purpose);
        DiskFS::VolumeUsage::ChunkState cstate;
        if (pDiskFS->fVolumeUsage.GetChunkState(ts.track, ts.sector, &cstate) == kDIErrNone) {
            cstate.isMarkedUsed = true;
            pDiskFS->fVolumeUsage.SetChunkState(ts.track, ts.sector, &cstate);
        }
    };
    // Starts at 1, because CreateFile already entered the first T/S list in the usage map.
    for (int i = 1; i < tsSectors; i++)
        markUsed(indexList[i], DiskFS::VolumeUsage::kPurposeFileStruct);
    for (int i = 0; i < dataSectors; i++) {
        if (layout.stored[i])
            markUsed(tsList[i], DiskFS::VolumeUsage::kPurposeUserData);
    }

    // The vectors are moved, so this has to come after the last use of the local lists. The
    // descriptor then looks like one opened on the finished file.
    fTSList = std::move(tsList);
    fTSCount = dataSectors;
    fIndexList = std::move(indexList);
    fIndexCount = tsSectors;
    // The catalog counts T/S lists as well as data sectors; holes are not included. Close writes
    // this number to the entry.
    fOpenSectorsUsed = tsSectors + layout.storedCount;
    fOpenEOF = (di_off_t) len;
    fOffset = (di_off_t) len;
    // Tells Close that the header and the catalog entry still have to be brought up to date.
    fModified = true;

    // The sectors and the bitmap are already on disk here, so cancelling reports an error but does
    // not undo the write.
    if (!UpdateProgress(fOffset))
        return kDIErrCancelled;
    return kDIErrNone;
}

DIError A2FDDOS::Close()
{
    A2FileDOS* pFile = GetDOSFile();
    DIError dierr = kDIErrNone;

    // A descriptor that wrote nothing skips straight to its own release and leaves the disk alone.
    if (fModified) {
        DiskImg* pImg = pFile->GetDiskFS()->GetDiskImg();
        const A2FileDOS::FileType type = pFile->fFileType;
        const bool hasHeader = type == A2FileDOS::kTypeInteger || type == A2FileDOS::kTypeApplesoft ||
                               type == A2FileDOS::kTypeBinary;
        // The length the file object gets in the end. Text keeps the exact count; headed types are
        // capped at 65535; the others round up to whole sectors, so 300 becomes 512.
        di_off_t eof = fOpenEOF;
        uint8_t sctBuf[DiskFSDOS33::kSctSize];

        if (hasHeader) {
            // Holds even for an empty file of these types, since Write gives it a sector as soon
            // as there is a header to store.
            assert(fTSCount > 0 && pFile->fDataOffset != 0);
            if (eof > (di_off_t) kMaxAIBLength) {
                LOGI("WARNING: DOS Close trimming A/I/B file from %ld to 65535", (long) eof);
                eof = kMaxAIBLength;
            }
            // The sector already contains data behind the room for the header, so it is read,
            // patched and written back.
            dierr = pImg->ReadTrackSector(fTSList[0].track, fTSList[0].sector, sctBuf);
            if (dierr != kDIErrNone) {
                LOGI("DOS Close: unable to get first sector of file");
            } else {
                // Binary has the address first and the length second: 300 bytes for address 0x2000
                // begin with 00 20 2c 01. The BASIC types store just the length.
                if (type == A2FileDOS::kTypeBinary) {
                    PutShortLE(&sctBuf[0x00], pFile->fAuxType);
                    PutShortLE(&sctBuf[0x02], (uint16_t) eof);
                } else {
                    PutShortLE(&sctBuf[0x00], (uint16_t) eof);
                }
                dierr = pImg->WriteTrackSector(fTSList[0].track, fTSList[0].sector, sctBuf);
                if (dierr != kDIErrNone)
                    LOGI("DOS Close: unable to write first sector of file");
            }
        } else if (type != A2FileDOS::kTypeText) {
            // Types without a length of their own read as whole sectors.
            eof = (eof + DiskFSDOS33::kSctSize - 1) & ~(di_off_t) (DiskFSDOS33::kSctSize - 1);
        }

        // If the header could not be written, the catalog entry and the lengths in memory keep
        // their old values.
        if (dierr == kDIErrNone) {
            dierr = pImg->ReadTrackSector(pFile->fCatTS.track, pFile->fCatTS.sector, sctBuf);
            if (dierr == kDIErrNone) {
                uint8_t* pEntry = sctBuf + kCatFirstEntryOffset + pFile->fCatEntryNum * kCatEntryLen;
                assert(GetShortLE(&pEntry[kEntryLenInSectOffset]) == 1);
                // Replaces the 1 from creation. A binary file of 300 bytes has 2 data sectors and
                // 1 T/S list, so 3 is stored.
                PutShortLE(&pEntry[kEntryLenInSectOffset], (uint16_t) fOpenSectorsUsed);
                dierr = pImg->WriteTrackSector(pFile->fCatTS.track, pFile->fCatTS.sector, sctBuf);
            }
            if (dierr == kDIErrNone) {
                pFile->fLength = pFile->fSparseLength = eof;
                pFile->fLengthInSectors = (uint16_t) fOpenSectorsUsed;
            }
        }
    }

    // Last: this destroys the descriptor.
    pFile->CloseDescr(this);
    // dierr is a local variable and can still be returned, but members of this object must not be
    // touched after the call above.
    return dierr;
}

/* ---------------------------------------------------------------------------------------------- */
/* Formatting */

DIError DiskFSDOS33::WriteDOSTracks()
{
    // There are images for 16 and 13 sectors only. Format turns down 32 sectors before it comes
    // here, so the other branch means 13.
    const int numSect = fpImg->GetNumSectPerTrack();
    const uint8_t* pTracks = numSect == 16 ? gDOS33Tracks.data() : gDOS32Tracks.data();
    LOGI("  DOS33 writing DOS 3.3 tracks");
    for (int track = 0; track < kNumDOSTracks; track++) {
        for (int sector = 0; sector < numSect; sector++) {
            // The image is laid out by track, then sector. On a 16-sector disk, track 1 sector 2
            // is sector 18 of the image, at byte 4608.
            DIError dierr = fpImg->WriteTrackSector(track, sector, pTracks + (track * numSect + sector) * kSctSize);
            if (dierr != kDIErrNone)
                return dierr;
        }
    }
    return kDIErrNone;
}

// Fills the bitmap of a VTOC that Format has already written, because LoadVolBitmap reads it from
// disk.
DIError DiskFSDOS33::CreateEmptyBlockMap(bool withDOS)
{
    DIError dierr = LoadVolBitmap();
    if (dierr != kDIErrNone)
        return dierr;

    const int numSect = fpImg->GetNumSectPerTrack();
    // One bit per sector, moved to the top of the word: 16 sectors give 0xffff0000, 13 give
    // 0xfff80000. 32 sectors are handled apart because shifting a 32-bit value by 32 is undefined.
    const uint32_t allFree = numSect == 32 ? 0xffffffff : ((1u << numSect) - 1) << (32 - numSect);
    for (long track = 0; track < kMaxBitmapTracks; track++) {
        // Words for tracks the disk does not have are 0, which reads as fully in use, so nothing
        // is allocated there.
        uint32_t val = track < GetBitmapTracks() ? allFree : 0;
        // Track 0 and the catalog track are reserved in any case; with DOS, tracks 1 and 2 are
        // too.
        if (track == 0 || track == kVTOCTrack || (withDOS && track < kNumDOSTracks))
            val = 0;
        PutLongBE(&fVTOC[kVTOCBitmapOffset + track * 4], val);
    }
    dierr = SaveVolBitmap();
    // The VTOC is released whether or not the save succeeded, and the result of the save is
    // returned.
    FreeVolBitmap();
    return dierr;
}

// Writes an empty volume through a file system object not yet attached to an image. All checks
// come before the first write, so a refused request leaves the image as it was.
DIError DiskFSDOS33::Format(DiskImg* pImg, const char* volName)
{
    const long numTracks = pImg->GetNumTracks();
    const int numSect = pImg->GetNumSectPerTrack();
    // The VTOC and catalog live on track 17, so the disk needs at least 18 tracks.
    if (!pImg->GetHasSectors() || numTracks <= kVTOCTrack || numTracks > kMaxBitmapTracks) {
        LOGI(" DOS33 can't format numTracks=%ld", numTracks);
        return kDIErrInvalidArg;
    }
    if (numSect != 13 && numSect != 16 && numSect != 32) {
        LOGI(" DOS33 can't format sectors=%d", numSect);
        return kDIErrInvalidArg;
    }
    // volName is not used as a name: the exact text "DOS" asks for the system tracks, and anything
    // else, null included, formats without them. The volume number comes from the image.
    const bool withDOS = volName != nullptr && strcmp(volName, "DOS") == 0;
    if (withDOS && numSect == 32) {
        LOGI("NOTE: numSectPerTrack = %d, can't write DOS tracks", numSect);
        return kDIErrInvalidArg;
    }

    assert(fpImg == nullptr);
    if (fpImg != nullptr)
        return kDIErrInternal;
    // The helpers called below work through fpImg, so the image is attached for the time of the
    // format and detached at the end.
    SetDiskImg(pImg);
    LOGI(" DOS33 formatting disk image (sectorOrder=%d)", pImg->GetSectorOrder());

    // Physical format and sector order stay as they are; what changes is that track and sector
    // numbers are now taken in DOS order, which the writes below depend on.
    DIError dierr = pImg->OverrideFormat(pImg->GetPhysicalFormat(), DiskImg::kFormatGenericDOSOrd,
                                         pImg->GetSectorOrder());
    if (dierr == kDIErrNone) {
        LOGI(" DOS33  (not zeroing blocks)");
        if (withDOS)
            dierr = WriteDOSTracks();
    }

    if (dierr == kDIErrNone) {
        // Start from a clean sector: leftovers of an earlier volume must not survive in the VTOC.
        uint8_t vtoc[kSctSize] = {};
        const bool is13 = numSect == 13;
        int volNum = pImg->GetDOSVolumeNum();
        if (volNum == DiskImg::kVolumeNumNotSet || volNum < 0 || volNum > 255)
            volNum = kDefaultVolumeNum;
        vtoc[kVTOCFirstByteOffset] = is13 ? 2 : 4;
        vtoc[kVTOCCatTrackOffset] = kVTOCTrack;
        // The catalog chain starts at the highest sector of the track, 15 or 12, matching the loop
        // below.
        vtoc[kVTOCCatSectOffset] = (uint8_t) (numSect - 1);
        vtoc[kVTOCReleaseOffset] = is13 ? 2 : 3;
        vtoc[kVTOCVolNumOffset] = (uint8_t) volNum;
        vtoc[kVTOCMaxTSPairsOffset] = kMaxTSPairs;
        // The state of a fresh disk for DOS's own allocator: last track 18, moving upward.
        vtoc[kVTOCLastAllocTrackOffset] = kVTOCTrack + 1;
        vtoc[kVTOCAllocDirectionOffset] = 1;
        vtoc[kVTOCNumTracksOffset] = (uint8_t) numTracks;
        vtoc[kVTOCNumSectorsOffset] = (uint8_t) numSect;
        PutShortLE(&vtoc[kVTOCBytesPerSectOffset], kSctSize);
        dierr = pImg->WriteTrackSector(kVTOCTrack, kVTOCSector, vtoc);
    }

    // The catalog runs down track 17 from its highest sector to sector 1.
    for (int sector = numSect - 1; dierr == kDIErrNone && sector > 0; sector--) {
        uint8_t sctBuf[kSctSize] = {};
        // Each catalog sector links to the one below it; sector 1 keeps 0/0 and so ends the chain.
        // A 16-sector disk gets 15 catalog sectors, since sector 0 holds the VTOC.
        if (sector > 1) {
            sctBuf[0x01] = kVTOCTrack;
            sctBuf[0x02] = (uint8_t) (sector - 1);
        }
        dierr = pImg->WriteTrackSector(kVTOCTrack, sector, sctBuf);
    }

    if (dierr == kDIErrNone)
        dierr = CreateEmptyBlockMap(withDOS);
    if (dierr == kDIErrNone) {
        // Reads the VTOC back, which checks the result and sets up the fields of this object from
        // it.
        dierr = ReadVTOC();
        if (dierr != kDIErrNone)
            LOGI(" GLITCH: couldn't read header we just wrote (err=%d)", dierr);
    }

    // Errors since the image was attached just skip the remaining steps and do not return early,
    // so the image is detached on success and failure alike.
    SetDiskImg(nullptr);
    return dierr;
}

}  // namespace DiskImgLib
