/*
 * Woz.cpp: WOZ 1 and WOZ 2 disk images.
 *
 * Header: "WOZ1" or "WOZ2", FF 0A 0D 0A, then the CRC-32 of everything after the 12 header bytes
 * (0 when none was recorded). Chunks follow, each a four-letter id and a 32-bit little-endian size.
 * WOZ 1 tracks are fixed 6656-byte records in TRKS; WOZ 2 has 160 eight-byte entries in TRKS giving
 * each track's first 512-byte block in the file, its block count and its bit count. TMAP maps the
 * 160 quarter tracks of a 5.25-inch disk (or cylinder x 2 + side of a 3.5-inch disk) to tracks.
 */
#include "Woz.h"

#include <zlib.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <new>

namespace DiskImgLib {

namespace {

constexpr uint8_t kMagicTail[4] = { 0xff, 0x0a, 0x0d, 0x0a };
constexpr size_t kMaxFileLen = 64 * 1024 * 1024;   // far beyond any floppy recording, flux included

/* INFO fields. */
constexpr int kInfoVersion = 0;
constexpr int kInfoDiskType = 1;
constexpr int kInfoWriteProtected = 2;
constexpr int kInfoSynchronized = 3;
constexpr int kInfoCleaned = 4;
constexpr int kInfoCreator = 5;
constexpr int kInfoCreatorLen = 32;
constexpr int kInfoV1Len = kInfoCreator + kInfoCreatorLen;   // 37
constexpr int kInfoSides = 37;
constexpr int kInfoBootFormat = 38;
constexpr int kInfoBitTiming = 39;
constexpr int kInfoHardware = 40;
constexpr int kInfoRAM = 42;
constexpr int kInfoLargestTrack = 44;
constexpr int kInfoV2Len = 46;
constexpr int kInfoFluxBlock = 46;
constexpr int kInfoLargestFlux = 48;
constexpr int kInfoV3Len = 50;

/* WOZ 1 track record. */
constexpr int kWoz1BytesUsed = 6646;
constexpr int kWoz1BitCount = 6648;
constexpr int kWoz1SplicePoint = 6650;

constexpr uint32_t kFirstTrackBlock = 3;   // header, INFO, TMAP and TRKS entries come first
constexpr int kBlocksPerNewTrack525 = 13;  // 6656 bytes, room for 53,248 bits

constexpr int kBitTiming525 = 32;          // 4 us cells
constexpr int kBitTiming35 = 16;           // 2 us cells
constexpr int kNewTrackSyncs525 = 5120;    // an erased 5.25-inch track: 51,200 bits of sync bytes
constexpr uint8_t kFormat35 = 0x22;        // double-sided, 2:1 interleave

const char kCreatorName[] = "Korvane";

/* Hardware bits of INFO, lowest first. */
const char* const kHardwareNames[] = { "Apple ][", "Apple ][+", "Apple //e", "Apple //c", "Apple //e Enhanced",
                                       "Apple IIgs", "Apple //c Plus", "Apple ///", "Apple /// Plus" };

std::string ChunkId(const uint8_t* p)
{
    std::string id;
    for (int i = 0; i < 4; i++)
        id += (p[i] >= 0x20 && p[i] < 0x7f) ? (char) p[i] : '?';
    return id;
}

std::string Trimmed(const uint8_t* p, size_t len)
{
    std::string s((const char*) p, len);
    size_t end = s.find_last_not_of(" \0", std::string::npos, 2);
    s.resize(end == std::string::npos ? 0 : end + 1);
    // Keep the text printable: control bytes from a damaged file become '?'.
    for (char& c : s) {
        if ((unsigned char) c < 0x20)
            c = '?';
    }
    return s;
}

std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* fmt, ...)
{
    char buf[256];
    va_list args;
    va_start(args, fmt);
    vsnprintf(buf, sizeof(buf), fmt, args);
    va_end(args);
    return buf;
}

/* Bits of a new track laid out from disk bytes: a 0xff in a run of them is a 10-bit sync byte. */
void LayOutNibbles(const uint8_t* nibbles, size_t count, WozBits::BitWriter* pWriter, WozBits::NibbleTrack* pTrack)
{
    pTrack->nibbles.assign(nibbles, nibbles + count);
    pTrack->slotStart.assign(count, 0);
    std::vector<uint32_t> ends(count);
    for (size_t i = 0; i < count; i++) {
        const bool inRun = nibbles[i] == WozBits::kSyncByte &&
                           (nibbles[(i + 1) % count] == WozBits::kSyncByte ||
                            nibbles[(i + count - 1) % count] == WozBits::kSyncByte);
        pWriter->PutNibble(nibbles[i]);
        ends[i] = pWriter->GetBitCount();
        if (inRun)
            pWriter->PutBits(0, WozBits::kSyncBits - 8);
    }
    const uint32_t bitCount = pWriter->GetBitCount();
    for (size_t i = 0; i < count; i++)
        pTrack->slotStart[i] = i == 0 ? ends[count - 1] % bitCount : ends[i - 1];
    pTrack->bitCount = bitCount;
    pTrack->lastSlotShort = false;
    pTrack->truncated = false;
}

/*
 * A memory stream whose owner fills its bytes on demand: every read or write first tells the owner
 * which bytes it is about to touch.
 */
class GFDFilledOnDemand : public GFDBuffer {
public:
    explicit GFDFilledOnDemand(std::function<void(di_off_t, size_t)> fill) : fFill(std::move(fill)) {}
    DIError Read(void* buf, size_t length, size_t* pActual = nullptr) override
    {
        fFill(Tell(), length);
        return GFDBuffer::Read(buf, length, pActual);
    }
    DIError Write(const void* buf, size_t length, size_t* pActual = nullptr) override
    {
        fFill(Tell(), length);
        return GFDBuffer::Write(buf, length, pActual);
    }

private:
    std::function<void(di_off_t, size_t)> fFill;
};

/* 4-and-4 value of two disk bytes. */
inline uint8_t Decode44(uint8_t b1, uint8_t b2)
{
    return (uint8_t) (((b1 << 1) | 1) & b2);
}

}  // namespace

uint32_t WozFileCRC(const uint8_t* file, size_t len)
{
    if (len <= (size_t) WozFile::kHeaderLen)
        return 0;
    return (uint32_t) crc32(crc32(0L, Z_NULL, 0), file + WozFile::kHeaderLen, (uInt) (len - WozFile::kHeaderLen));
}

const std::string* WozFile::FindMeta(const char* key) const
{
    for (const auto& kv : meta) {
        if (kv.first == key)
            return &kv.second;
    }
    return nullptr;
}

DIError WozFile::Parse(const uint8_t* file, size_t len, std::string* pWhy)
{
    auto fail = [&](const std::string& why) {
        *pWhy = why;
        LOGI(" WOZ: %s", why.c_str());
        return kDIErrUnexpectedContents;
    };
    if (len < (size_t) kHeaderLen)
        return fail("the file is shorter than a WOZ header");
    if (memcmp(file, WrapperWoz::kWoz1Magic, 4) == 0)
        fileVersion = 1;
    else if (memcmp(file, WrapperWoz::kWoz2Magic, 4) == 0)
        fileVersion = 2;
    else
        return fail("no WOZ signature");
    if (memcmp(file + 4, kMagicTail, 4) != 0)
        return fail("the signature is not followed by FF 0A 0D 0A (damaged in transfer?)");
    if (len > kMaxFileLen)
        return fail("the file is too large to be a WOZ recording");
    storedCRC = GetLongLE(file + 8);
    computedCRC = WozFileCRC(file, len);

    memset(tmap, kNoTrack, sizeof(tmap));
    memset(flux, kNoTrack, sizeof(flux));
    bool haveInfo = false, haveMap = false, haveTracks = false;
    size_t trksData = 0, trksLen = 0;

    size_t pos = kHeaderLen;
    while (pos < len) {
        if (len - pos < (size_t) kChunkHeaderLen)
            return fail(Format("the chunk header at offset %zu is cut short by the end of the file", pos));
        const std::string id = ChunkId(file + pos);
        const uint32_t size = GetLongLE(file + pos + 4);
        const size_t data = pos + kChunkHeaderLen;
        if (size > len - data)
            return fail(Format("the %s chunk at offset %zu (%u bytes) runs past the end of the file", id.c_str(),
                               pos, size));
        const uint8_t* p = file + data;

        auto duplicate = [&](bool* pSeen) {
            if (*pSeen) {
                notes.push_back(Format("A second %s chunk at offset %zu was ignored.", id.c_str(), pos));
                return true;
            }
            *pSeen = true;
            return false;
        };
        if (id == "INFO") {
            if (!duplicate(&haveInfo)) {
                if (size < (uint32_t) kInfoV1Len)
                    return fail(Format("the INFO chunk holds %u bytes, fewer than its %d", size, kInfoV1Len));
                infoOffset = (uint32_t) data;
                info.version = p[kInfoVersion];
                info.diskType = p[kInfoDiskType];
                info.writeProtected = p[kInfoWriteProtected] == 1;
                info.synchronized = p[kInfoSynchronized] == 1;
                info.cleaned = p[kInfoCleaned] == 1;
                info.creator = Trimmed(p + kInfoCreator, kInfoCreatorLen);
                if (info.version >= 2 && size >= (uint32_t) kInfoV2Len) {
                    info.sides = p[kInfoSides];
                    info.bootSectorFormat = p[kInfoBootFormat];
                    info.bitTiming = p[kInfoBitTiming];
                    info.compatibleHardware = GetShortLE(p + kInfoHardware);
                    info.requiredRAM = GetShortLE(p + kInfoRAM);
                    info.largestTrack = GetShortLE(p + kInfoLargestTrack);
                }
                if (info.version >= 3 && size >= (uint32_t) kInfoV3Len) {
                    info.fluxBlock = GetShortLE(p + kInfoFluxBlock);
                    info.largestFluxTrack = GetShortLE(p + kInfoLargestFlux);
                }
            }
        } else if (id == "TMAP") {
            if (!duplicate(&haveMap)) {
                if (size < (uint32_t) kMapLen)
                    return fail(Format("the TMAP chunk holds %u bytes, fewer than its %d", size, kMapLen));
                memcpy(tmap, p, kMapLen);
            }
        } else if (id == "TRKS") {
            if (!duplicate(&haveTracks)) {
                trksData = data;
                trksLen = size;
            }
        } else if (id == "FLUX") {
            if (!duplicate(&hasFlux)) {
                if (size < (uint32_t) kMapLen)
                    return fail(Format("the FLUX chunk holds %u bytes, fewer than its %d", size, kMapLen));
                memcpy(flux, p, kMapLen);
            }
        } else if (id == "META") {
            bool seen = !meta.empty();
            if (!duplicate(&seen)) {
                std::string text((const char*) p, size);
                size_t start = 0;
                while (start < text.size()) {
                    size_t nl = text.find('\n', start);
                    if (nl == std::string::npos)
                        nl = text.size();
                    std::string line = text.substr(start, nl - start);
                    start = nl + 1;
                    if (!line.empty() && line.back() == '\r')
                        line.pop_back();
                    if (line.empty())
                        continue;
                    const size_t tab = line.find('\t');
                    if (tab == std::string::npos || tab == 0) {
                        notes.push_back("A META line without a key and a tab was ignored.");
                        continue;
                    }
                    // Control bytes (a damaged file, or worse) never reach a terminal.
                    for (char& ch : line) {
                        if ((unsigned char) ch < 0x20 && ch != '\t')
                            ch = '?';
                    }
                    meta.emplace_back(line.substr(0, tab), line.substr(tab + 1));
                }
            }
        } else if (id == "WRIT") {
            hasWrit = true;   // write hints for hardware; kept in the file as they are
        }
        pos = data + size;
    }

    if (!haveInfo)
        return fail("the file has no INFO chunk");
    if (!haveMap)
        return fail("the file has no TMAP chunk");
    if (!haveTracks)
        return fail("the file has no TRKS chunk");
    if (info.diskType != kDiskType525 && info.diskType != kDiskType35)
        return fail(Format("INFO gives disk type %d, neither 5.25-inch (1) nor 3.5-inch (2)", info.diskType));
    if (info.diskType == kDiskType35 && info.sides != 1 && info.sides != 2)
        return fail(Format("INFO gives %d sides for a 3.5-inch disk", info.sides));

    tracks.clear();
    if (fileVersion == 1) {
        const size_t count = trksLen / kWoz1TrackLen;
        for (size_t i = 0; i < count; i++) {
            const uint8_t* rec = file + trksData + i * kWoz1TrackLen;
            Track t;
            t.offset = (uint32_t) (trksData + i * kWoz1TrackLen);
            t.capacity = kWoz1BitsLen;
            const uint32_t bytesUsed = GetShortLE(rec + kWoz1BytesUsed);
            t.bitCount = GetShortLE(rec + kWoz1BitCount);
            t.bitCountOffset = t.offset + kWoz1BitCount;
            if (bytesUsed > (uint32_t) kWoz1BitsLen || t.bitCount > bytesUsed * 8)
                return fail(Format("TRKS track %zu claims %u bits in %u bytes of a %d-byte record", i, t.bitCount,
                                   bytesUsed, kWoz1BitsLen));
            tracks.push_back(t);
        }
    } else {
        if (trksLen < (size_t) kWoz2TrackEntries * kWoz2TrackEntryLen)
            return fail(Format("the TRKS chunk holds %zu bytes, fewer than its %d track entries", trksLen,
                               kWoz2TrackEntries));
        for (int i = 0; i < kWoz2TrackEntries; i++) {
            const uint8_t* ent = file + trksData + (size_t) i * kWoz2TrackEntryLen;
            const uint32_t startBlock = GetShortLE(ent);
            const uint32_t blockCount = GetShortLE(ent + 2);
            Track t;
            t.bitCount = GetLongLE(ent + 4);
            t.bitCountOffset = (uint32_t) (trksData + (size_t) i * kWoz2TrackEntryLen + 4);
            if (startBlock != 0 || blockCount != 0) {
                if (startBlock < kFirstTrackBlock)
                    return fail(Format("TRKS track %d starts at block %u, inside the file's header", i, startBlock));
                if (((uint64_t) startBlock + blockCount) * kBlockLen > len)
                    return fail(Format("TRKS track %d (blocks %u to %u) runs past the end of the file", i,
                                       startBlock, startBlock + blockCount));
                t.offset = startBlock * kBlockLen;
                t.capacity = blockCount * kBlockLen;
            }
            if ((uint64_t) t.bitCount > (uint64_t) t.capacity * 8)
                return fail(Format("TRKS track %d claims %u bits in %u blocks", i, t.bitCount, blockCount));
            tracks.push_back(t);
        }
    }

    auto checkMap = [&](const uint8_t* map, const char* name) -> DIError {
        for (int q = 0; q < kMapLen; q++) {
            if (map[q] == kNoTrack)
                continue;
            if (map[q] >= tracks.size() || tracks[map[q]].bitCount == 0)
                return fail(Format("%s entry %d names track %d, which the TRKS chunk does not hold", name, q,
                                   map[q]));
        }
        return kDIErrNone;
    };
    DIError dierr = checkMap(tmap, "TMAP");
    if (dierr == kDIErrNone && hasFlux)
        dierr = checkMap(flux, "FLUX");
    if (dierr != kDIErrNone || !hasFlux)
        return dierr;

    // Where a track has flux timings and no bit track, its bits are made from the timings (a
    // record's bit count is then its byte count). Both kept: the bit track is read.
    const int cellTicks = info.bitTiming != 0 ? info.bitTiming
                                              : info.diskType == kDiskType35 ? kBitTiming35 : kBitTiming525;
    std::vector<bool> bitRecord(tracks.size(), false);
    for (int q = 0; q < kMapLen; q++) {
        if (tmap[q] != kNoTrack)
            bitRecord[tmap[q]] = true;
    }
    for (int q = 0; q < kMapLen; q++) {
        const uint8_t rec = flux[q];
        if (tmap[q] != kNoTrack || rec == kNoTrack)
            continue;
        if (bitRecord[rec]) {
            notes.push_back(Format("FLUX entry %d names track %d, a bit track; it was ignored.", q, rec));
            continue;
        }
        Track& t = tracks[rec];
        if (t.fromFlux.empty()) {
            if (t.bitCount > t.capacity)
                return fail(Format("FLUX track %d claims %u bytes of timings in %u bytes", rec, t.bitCount,
                                   t.capacity));
            t.bitCount = WozBits::FluxToBits(file + t.offset, t.bitCount, cellTicks, &t.fromFlux);
            if (t.bitCount == 0)
                return fail(Format("FLUX track %d holds no flux transition", rec));
        }
        tmap[q] = rec;
        fluxOnlyTracks++;
    }
    return kDIErrNone;
}

/* ---------------------------------------------------------------------------------------------- */

WrapperWoz::WrapperWoz()
    : fDisk35(false), fReadOnly(true), fNumTracks525(DiskImg::kTrackCount525), fStride(kNibbleStride),
      fWholeDiskNoted(false), fSides35(2)
{
}

DIError WrapperWoz::Test(GenericFD* pGFD, di_off_t wrappedLength)
{
    LOGI("Testing for WOZ");
    if (wrappedLength < WozFile::kHeaderLen)
        return kDIErrGeneric;
    uint8_t hdr[8];
    DIError dierr = pGFD->Rewind();
    if (dierr == kDIErrNone)
        dierr = pGFD->Read(hdr, sizeof(hdr));
    if (dierr != kDIErrNone)
        return kDIErrGeneric;
    if ((memcmp(hdr, kWoz1Magic, 4) != 0 && memcmp(hdr, kWoz2Magic, 4) != 0) || memcmp(hdr + 4, kMagicTail, 4) != 0)
        return kDIErrGeneric;
    return kDIErrNone;
}

DIError WrapperWoz::Prep(GenericFD* pGFD, di_off_t wrappedLength, bool readOnly, di_off_t* pLength,
                         DiskImg::PhysicalFormat* pPhysical, DiskImg::SectorOrder* pOrder, int16_t* /*pDiskVolNum*/,
                         LinearBitmap** ppBadBlockMap, GenericFD** ppNewGFD)
{
    LOGI("Prepping for WOZ");
    if (wrappedLength < 0 || (uint64_t) wrappedLength > kMaxFileLen) {
        LOGI(" WOZ: file of %ld bytes is too large", (long) wrappedLength);
        return kDIErrUnexpectedContents;
    }
    std::vector<uint8_t> file;
    const DIError dierr = ReadWholeFile(pGFD, wrappedLength, &file);
    if (dierr != kDIErrNone) {
        LOGI(" WOZ: read failed (err=%d)", dierr);
        return dierr;
    }
    return Load(std::move(file), readOnly, pLength, pPhysical, pOrder, ppBadBlockMap, ppNewGFD);
}

DIError WrapperWoz::Load(std::vector<uint8_t> file, bool readOnly, di_off_t* pLength,
                         DiskImg::PhysicalFormat* pPhysical, DiskImg::SectorOrder* pOrder,
                         LinearBitmap** ppBadBlockMap, GenericFD** ppNewGFD)
{
    WozFile woz;
    std::string why;
    DIError dierr = woz.Parse(file.data(), file.size(), &why);
    if (dierr != kDIErrNone) {
        fNotes.emplace_back(true, "Not a readable WOZ file: " + why + ".");
        return dierr;
    }
    fWoz = std::move(woz);
    fFile = std::move(file);
    fReadOnly = readOnly;
    fDisk35 = fWoz.info.diskType == WozFile::kDiskType35;
    fNotes.clear();
    for (const std::string& n : fWoz.notes)
        fNotes.emplace_back(false, n);
    if (fWoz.fluxOnlyTracks > 0) {
        fNotes.emplace_back(false, Format("%d %s recorded as flux timings only are read from them; they cannot be "
                                          "changed.", fWoz.fluxOnlyTracks,
                                          fWoz.info.diskType == WozFile::kDiskType35 ? "track sides" : "quarter tracks"));
    }
    if (!fWoz.CRCMatches()) {
        fNotes.emplace_back(true, Format("The WOZ file's CRC-32 (0x%08x) does not match its contents (0x%08x); "
                                         "its chunks are sound, so it opens read-only.",
                                         fWoz.storedCRC, fWoz.computedCRC));
    }

    if (!fDisk35) {
        dierr = Load525();
        if (dierr != kDIErrNone)
            return dierr;
        *pPhysical = DiskImg::kPhysicalFormatNib525_Var;
        *pOrder = DiskImg::kSectorOrderPhysical;
        // The stream reads the wrapper's own buffer, which outlives it; tracks are decoded into it
        // the first time they are touched.
        auto pData = std::make_unique<GFDFilledOnDemand>(
            [this](di_off_t offset, size_t len) { DecodeRange525(offset, len); });
        const di_off_t dataLen = (di_off_t) fNumTracks525 * fStride;
        dierr = pData->Open(fData525.get(), dataLen, false, false, readOnly);
        if (dierr != kDIErrNone)
            return dierr;
        *pLength = dataLen;
        *ppNewGFD = pData.release();
        return kDIErrNone;
    }

    std::vector<uint8_t> data;
    dierr = Load35(&data, ppBadBlockMap);
    *pPhysical = DiskImg::kPhysicalFormatSectors;
    *pOrder = DiskImg::kSectorOrderProDOS;
    if (dierr != kDIErrNone)
        return dierr;

    const size_t dataLen = data.size();
    uint8_t* buf = (uint8_t*) malloc(dataLen);
    if (buf == nullptr)
        return kDIErrMalloc;
    memcpy(buf, data.data(), dataLen);
    auto pData = std::make_unique<GFDBuffer>();
    dierr = pData->Open(buf, (di_off_t) dataLen, true, false, readOnly);
    if (dierr != kDIErrNone) {
        free(buf);
        return dierr;
    }
    *pLength = (di_off_t) dataLen;
    *ppNewGFD = pData.release();
    return kDIErrNone;
}

DIError WrapperWoz::Load525()
{
    // Whole tracks sit at every fourth quarter track; the ones between are what a head between two
    // tracks would read, which the sector layer has no use for.
    fNumTracks525 = DiskImg::kTrackCount525;
    for (int t = 0; t < kMaxTracks525; t++) {
        if (fWoz.tmap[t * 4] != WozFile::kNoTrack)
            fNumTracks525 = std::max(fNumTracks525, t + 1);
    }
    fTracks525.assign(fNumTracks525, Track525());
    // Left unset (and so never touched, for the tracks nobody reads): each track is written whole
    // before it is first read.
    fData525.reset(new (std::nothrow) uint8_t[(size_t) fNumTracks525 * fStride]);
    if (fData525 == nullptr)
        return kDIErrMalloc;
    fWholeDiskNoted = false;

    std::map<int, int> firstUser;
    for (int t = 0; t < fNumTracks525; t++) {
        const uint8_t rec = fWoz.tmap[t * 4];
        if (rec == WozFile::kNoTrack)
            continue;
        fTracks525[t].record = rec;
        auto ins = firstUser.emplace(rec, t);
        if (!ins.second) {
            fNotes.emplace_back(false, Format("Tracks %d and %d are one recording in the file; sectors on "
                                              "them cannot be changed.", ins.first->second, t));
        }
    }
    return kDIErrNone;
}

void WrapperWoz::DecodeTrack525(int t)
{
    if (t < 0 || t >= (int) fTracks525.size() || fTracks525[t].decoded)
        return;
    Track525& tr = fTracks525[t];
    tr.decoded = true;
    if (tr.record < 0) {
        memset(fData525.get() + (size_t) t * fStride, 0xff, (size_t) fStride);
        return;
    }
    const WozFile::Track& wt = fWoz.tracks[tr.record];
    uint8_t* dst = fData525.get() + (size_t) t * fStride;
    tr.length = (int) WozBits::DecodeTrackNibbles(wt.Bits(fFile.data()), wt.bitCount, (size_t) fStride, dst,
                                                  &tr.truncated, &tr.startPhase);
    memset(dst + tr.length, 0xff, (size_t) (fStride - tr.length));
    tr.orig.assign(dst, dst + tr.length);
}

void WrapperWoz::DecodeRange525(di_off_t offset, size_t len)
{
    if (offset < 0 || len == 0)
        return;
    const int first = (int) (offset / fStride);
    const int last = (int) std::min<di_off_t>((offset + (di_off_t) len - 1) / fStride, fNumTracks525 - 1);
    for (int t = first; t <= last; t++)
        DecodeTrack525(t);
}

void WrapperWoz::GetWholeDiskNotes(std::vector<std::pair<bool, std::string>>* pNotes)
{
    if (fDisk35 || fWholeDiskNoted || fTracks525.empty())
        return;
    fWholeDiskNoted = true;
    for (int t = 0; t < fNumTracks525; t++)
        DecodeTrack525(t);
    for (int t = 0; t < fNumTracks525; t++) {
        if (fTracks525[t].truncated) {
            pNotes->emplace_back(true, Format("Track %d holds more than %d disk bytes; only the first %d are read "
                                              "and it cannot be changed.", t, fStride, fStride));
        }
    }
    NoteUnreadable525(pNotes);
}

/*
 * Finds, track by track, the standard address fields (16-sector D5 AA 96, 13-sector D5 AA B5) whose
 * checksums hold, and notes the tracks where some sectors of the disk's kind are missing: those
 * sectors are unreadable (copy protection or damage) and read as errors.
 */
void WrapperWoz::NoteUnreadable525(std::vector<std::pair<bool, std::string>>* pNotes) const
{
    int count16 = 0, count13 = 0;
    std::vector<uint32_t> found16(fNumTracks525, 0), found13(fNumTracks525, 0);
    for (int t = 0; t < fNumTracks525; t++) {
        const int len = fTracks525[t].length;
        if (len < 16)
            continue;
        const uint8_t* track = fData525.get() + (size_t) t * fStride;
        const ConstCircularBufferAccess buf(track, len);
        for (long i = 0; i < len; i++) {
            const void* hit = memchr(track + i, 0xd5, (size_t) (len - i));
            if (hit == nullptr)
                break;
            i = (const uint8_t*) hit - track;
            if (buf[i + 1] != 0xaa || (buf[i + 2] != 0x96 && buf[i + 2] != 0xb5))
                continue;
            const uint8_t vol = Decode44(buf[i + 3], buf[i + 4]);
            const uint8_t trk = Decode44(buf[i + 5], buf[i + 6]);
            const uint8_t sct = Decode44(buf[i + 7], buf[i + 8]);
            const uint8_t sum = Decode44(buf[i + 9], buf[i + 10]);
            if ((vol ^ trk ^ sct) != sum || sct >= 16)
                continue;
            if (buf[i + 2] == 0x96) {
                found16[t] |= 1u << sct;
                count16++;
            } else if (sct < 13) {
                found13[t] |= 1u << sct;
                count13++;
            }
        }
    }
    if (count16 == 0 && count13 == 0)
        return;    // no standard sectors at all: the layers above say so
    const bool sixteen = count16 >= count13;
    const uint32_t full = sixteen ? 0xffff : 0x1fff;
    std::string list;
    int missing = 0;
    for (int t = 0; t < fNumTracks525; t++) {
        if (fTracks525[t].record < 0)
            continue;
        const uint32_t found = sixteen ? found16[t] : found13[t];
        if (found == full)
            continue;
        missing += __builtin_popcount(full & ~found);
        list += (list.empty() ? "" : ", ") + std::to_string(t);
    }
    if (missing > 0) {
        pNotes->emplace_back(true, Format("%d sectors on tracks %s have no standard address field (copy protection "
                                         "or damage); they read as unreadable.",
                                         missing, list.c_str()));
    }
}

int WrapperWoz::Block35(int cyl, int head, int sect) const
{
    if (fSides35 == 2)
        return Nibble35::CylHeadSect35ToBlock(cyl, head, sect);
    int block = 0;
    for (int c = 0; c < cyl; c++)
        block += Nibble35::SectorsPerTrack35(c);
    return block + sect;
}

DIError WrapperWoz::Load35(std::vector<uint8_t>* pData, LinearBitmap** ppBadBlockMap)
{
    fSides35 = fWoz.info.sides;
    const int numBlocks = fSides35 == 2 ? kNumBlocks35 : kNumBlocks35 / 2;
    pData->assign((size_t) numBlocks * Nibble35::kDataLen, 0);
    auto pBad = std::make_unique<LinearBitmap>(numBlocks);
    LinearBitmap scratch(kNumBlocks35);
    fTracks35.assign((size_t) kCylinders35 * fSides35, Track35());

    uint8_t sectors[Nibble35::kMaxSectorsPerTrack * Nibble35::kDataLen];
    std::vector<uint8_t> nibbles;
    int badCount = 0;
    for (int cyl = 0; cyl < kCylinders35; cyl++) {
        const int spt = Nibble35::SectorsPerTrack35(cyl);
        for (int head = 0; head < fSides35; head++) {
            Track35& tr = fTracks35[(size_t) cyl * fSides35 + head];
            for (long& ds : tr.dataStart)
                ds = -1;
            memset(tr.tags, 0, sizeof(tr.tags));
            const uint8_t rec = fWoz.tmap[cyl * 2 + head];
            if (rec != WozFile::kNoTrack) {
                tr.record = rec;
                const WozFile::Track& wt = fWoz.tracks[rec];
                nibbles.resize(wt.bitCount / 8 + 1);
                const size_t n = WozBits::DecodeTrackNibbles(wt.Bits(fFile.data()), wt.bitCount, nibbles.size(),
                                                             nibbles.data(), nullptr, &tr.startPhase);
                memset(sectors, 0, sizeof(sectors));
                if (n > 0) {
                    Nibble35::UnpackNibbleTrack35(nibbles.data(), (long) n, sectors, cyl, head, &scratch,
                                                  tr.dataStart, tr.tags);
                }
                for (int s = 0; s < spt; s++)
                    memcpy(pData->data() + (size_t) Block35(cyl, head, s) * Nibble35::kDataLen,
                           sectors + s * Nibble35::kDataLen, Nibble35::kDataLen);
            }
            for (int s = 0; s < spt; s++) {
                const bool bad = tr.dataStart[s] < 0 || scratch.IsSet(Nibble35::CylHeadSect35ToBlock(cyl, head, s));
                if (bad) {
                    pBad->Set(Block35(cyl, head, s));
                    badCount++;
                }
            }
        }
    }
    fOrigData = *pData;
    if (badCount > 0) {
        fNotes.emplace_back(true, Format("%d of %d blocks could not be read from the recording (copy protection "
                                         "or damage); reading them gives an error.",
                                         badCount, numBlocks));
        *ppBadBlockMap = pBad.release();
    }
    return kDIErrNone;
}

/* ---------------------------------------------------------------------------------------------- */
/* Writing */

DIError WrapperWoz::StoreTrackBits(int record, const std::vector<uint8_t>& bits, uint32_t bitCount,
                                   std::vector<uint8_t>* pFile)
{
    WozFile::Track& wt = fWoz.tracks[record];
    if (bits.size() > wt.capacity || (fWoz.fileVersion == 1 && bitCount > 0xffff)) {
        LOGI(" WOZ: %u bits do not fit track record %d (%u bytes)", bitCount, record, wt.capacity);
        return kDIErrTooBig;
    }
    uint8_t* dst = pFile->data() + wt.offset;
    memcpy(dst, bits.data(), bits.size());
    memset(dst + bits.size(), 0, wt.capacity - bits.size());
    if (fWoz.fileVersion == 1) {
        PutShortLE(dst + kWoz1BytesUsed, (uint16_t) bits.size());
        PutShortLE(dst + kWoz1BitCount, (uint16_t) bitCount);
        PutShortLE(dst + kWoz1SplicePoint, 0xffff);   // no splice point any more
    } else {
        PutLongLE(pFile->data() + wt.bitCountOffset, bitCount);
    }
    wt.bitCount = bitCount;
    return kDIErrNone;
}

void WrapperWoz::DecodeWithSlots(int record, uint32_t startPhase, const std::vector<uint8_t>& file,
                                 WozBits::NibbleTrack* pTrack) const
{
    const WozFile::Track& wt = fWoz.tracks[record];
    WozBits::DecodeTrack(wt.Bits(file.data()), wt.bitCount, fDisk35 ? wt.bitCount / 8 + 1 : (size_t) fStride,
                         pTrack, startPhase);
}

DIError WrapperWoz::Flush525(GenericFD* pDataGFD, std::vector<uint8_t>* pFile)
{
    std::vector<int> users(fWoz.tracks.size(), 0);
    for (const Track525& tr : fTracks525) {
        if (tr.record >= 0)
            users[tr.record]++;
    }
    // Only tracks that were decoded can have been changed: every write decodes its track first.
    // A track's bytes as it was last read or written are in its orig; on failure the caller puts
    // the tracks back as they were.
    std::vector<uint8_t> current;
    DIError dierr = kDIErrNone;
    for (int t = 0; t < fNumTracks525; t++) {
        Track525& tr = fTracks525[t];
        if (!tr.decoded || tr.length <= 0)
            continue;
        current.resize((size_t) tr.length);
        dierr = pDataGFD->Seek((di_off_t) t * fStride, kSeekSet);
        if (dierr == kDIErrNone)
            dierr = pDataGFD->Read(current.data(), current.size());
        if (dierr != kDIErrNone)
            return dierr;
        const uint8_t* cur = current.data();
        if (!tr.relaid && tr.orig == current)
            continue;
        tr.orig = current;
        if (tr.record < 0) {
            LOGI(" WOZ: track %d has no recording in the file to write into", t);
            return kDIErrNibbleConversion;
        }
        if (users[tr.record] > 1) {
            LOGI(" WOZ: track %d shares its recording with another track; not written", t);
            return kDIErrNibbleConversion;
        }
        if (!fWoz.tracks[tr.record].fromFlux.empty()) {
            LOGI(" WOZ: track %d is read from flux timings, which are not rewritten", t);
            return kDIErrNibbleConversion;
        }
        if (tr.relaid) {
            WozBits::BitWriter writer;
            WozBits::NibbleTrack laid;
            LayOutNibbles(cur, (size_t) tr.length, &writer, &laid);
            dierr = StoreTrackBits(tr.record, writer.GetBytes(), writer.GetBitCount(), pFile);
            if (dierr != kDIErrNone)
                return dierr;
            tr.laid = std::move(laid);
            tr.hasLaid = true;
            tr.relaid = false;
            continue;
        }
        WozBits::NibbleTrack orig;
        if (tr.hasLaid)
            orig = tr.laid;
        else
            DecodeWithSlots(tr.record, tr.startPhase, fFile, &orig);
        if ((int) orig.nibbles.size() != tr.length) {
            LOGI(" WOZ: track %d reads back as %zu bytes, not %d", t, orig.nibbles.size(), tr.length);
            return kDIErrInternal;
        }
        const WozFile::Track& wt = fWoz.tracks[tr.record];
        std::vector<uint8_t> bits(pFile->begin() + wt.offset, pFile->begin() + wt.offset + (wt.bitCount + 7) / 8);
        if (!WozBits::PatchTrack(bits.data(), orig, cur, (size_t) tr.length)) {
            LOGI(" WOZ: track %d changed where its recording has no stable byte framing; not written", t);
            return kDIErrNibbleConversion;
        }
        memcpy(pFile->data() + wt.offset, bits.data(), bits.size());
        if (tr.hasLaid)
            memcpy(tr.laid.nibbles.data(), cur, (size_t) tr.length);
    }
    return kDIErrNone;
}

DIError WrapperWoz::Flush35(GenericFD* pDataGFD, std::vector<uint8_t>* pFile)
{
    std::vector<uint8_t> data(fOrigData.size());
    DIError dierr = pDataGFD->Rewind();
    if (dierr == kDIErrNone)
        dierr = pDataGFD->Read(data.data(), data.size());
    if (dierr != kDIErrNone)
        return dierr;

    std::vector<int> users(fWoz.tracks.size(), 0);
    for (const Track35& tr : fTracks35) {
        if (tr.record >= 0)
            users[tr.record]++;
    }
    uint8_t sector[Nibble35::kSectorLen];
    uint8_t encoded[Nibble35::kEncodedSectorLen];
    for (int cyl = 0; cyl < kCylinders35; cyl++) {
        for (int head = 0; head < fSides35; head++) {
            Track35& tr = fTracks35[(size_t) cyl * fSides35 + head];
            WozBits::NibbleTrack orig;
            std::vector<uint8_t> nibbles;
            for (int s = 0; s < Nibble35::SectorsPerTrack35(cyl); s++) {
                const size_t off = (size_t) Block35(cyl, head, s) * Nibble35::kDataLen;
                if (memcmp(data.data() + off, fOrigData.data() + off, Nibble35::kDataLen) == 0)
                    continue;
                if (tr.record < 0 || tr.dataStart[s] < 0 || users[tr.record] > 1 ||
                    !fWoz.tracks[tr.record].fromFlux.empty()) {
                    LOGI(" WOZ: block %d has no sector of its own in the recording to write into",
                         Block35(cyl, head, s));
                    return kDIErrNibbleConversion;
                }
                if (nibbles.empty()) {
                    DecodeWithSlots(tr.record, tr.startPhase, fFile, &orig);
                    nibbles = orig.nibbles;
                    if (nibbles.empty())
                        return kDIErrInternal;
                }
                memcpy(sector, tr.tags + s * Nibble35::kTagLen, Nibble35::kTagLen);
                memcpy(sector + Nibble35::kTagLen, data.data() + off, Nibble35::kDataLen);
                Nibble35::EncodeNibbleSector35(sector, encoded);
                const size_t n = nibbles.size();
                for (int i = 0; i < Nibble35::kEncodedSectorLen; i++)
                    nibbles[((size_t) tr.dataStart[s] + i) % n] = encoded[i];
            }
            if (nibbles.empty())
                continue;
            const WozFile::Track& wt = fWoz.tracks[tr.record];
            std::vector<uint8_t> bits(pFile->begin() + wt.offset, pFile->begin() + wt.offset + (wt.bitCount + 7) / 8);
            if (!WozBits::PatchTrack(bits.data(), orig, nibbles.data(), nibbles.size())) {
                LOGI(" WOZ: cylinder %d side %d changed where its recording has no stable framing", cyl, head);
                return kDIErrNibbleConversion;
            }
            memcpy(pFile->data() + wt.offset, bits.data(), bits.size());
        }
    }
    fOrigData = std::move(data);
    return kDIErrNone;
}

DIError WrapperWoz::Flush(GenericFD* pWrapperGFD, GenericFD* pDataGFD, di_off_t /*dataLen*/, di_off_t* pWrappedLen)
{
    // Everything is worked out on copies, so that a failure leaves the file and this state as they were.
    std::vector<uint8_t> file = fFile;
    const WozFile savedWoz = fWoz;
    const std::vector<Track525> saved525 = fTracks525;
    const std::vector<Track35> saved35 = fTracks35;
    const std::vector<uint8_t> savedOrig = fOrigData;
    auto restore = [&]() {
        fWoz = savedWoz;
        fTracks525 = saved525;
        fTracks35 = saved35;
        fOrigData = savedOrig;
    };

    DIError dierr = fDisk35 ? Flush35(pDataGFD, &file) : Flush525(pDataGFD, &file);
    if (dierr == kDIErrNone) {
        PutLongLE(file.data() + 8, WozFileCRC(file.data(), file.size()));
        dierr = ReplaceContainerBytes(pWrapperGFD, file.data(), file.size());
    }
    if (dierr != kDIErrNone) {
        LOGI(" WOZ: flush failed (err=%d)", dierr);
        restore();
        return dierr;
    }
    fWoz.storedCRC = fWoz.computedCRC = GetLongLE(file.data() + 8);
    fFile = std::move(file);
    *pWrappedLen = (di_off_t) fFile.size();
    return kDIErrNone;
}

/* ---------------------------------------------------------------------------------------------- */
/* Creation */

std::vector<uint8_t> WrapperWoz::BuildNewFile(bool disk35, int volumeNum)
{
    (void) volumeNum;   // 5.25-inch sectors are laid out by the nibble layer, which carries the volume
    // Track bits first, so the TRKS entries can point at them.
    std::vector<std::vector<uint8_t>> trackBits;
    std::vector<uint32_t> bitCounts;
    uint8_t tmap[WozFile::kMapLen];
    memset(tmap, WozFile::kNoTrack, sizeof(tmap));
    int largestBlocks = 0;

    if (!disk35) {
        for (int t = 0; t < DiskImg::kTrackCount525; t++) {
            WozBits::BitWriter w;
            w.PutSync(kNewTrackSyncs525);
            trackBits.push_back(w.GetBytes());
            bitCounts.push_back(w.GetBitCount());
            // The quarter tracks beside a whole track read it too.
            for (int q = t * 4 - 1; q <= t * 4 + 1; q++) {
                if (q >= 0 && q < WozFile::kMapLen)
                    tmap[q] = (uint8_t) t;
            }
        }
        largestBlocks = kBlocksPerNewTrack525;
    } else {
        static const uint8_t zeros[Nibble35::kSectorLen] = {};
        uint8_t addr[Nibble35::kAddrFieldLen];
        uint8_t dataField[Nibble35::kDataFieldLen];
        for (int cyl = 0; cyl < kCylinders35; cyl++) {
            const int spt = Nibble35::SectorsPerTrack35(cyl);
            for (int head = 0; head < 2; head++) {
                WozBits::BitWriter w;
                w.PutSync(64);
                // 2:1 interleave: 0, 6, 1, 7, ... for 12 sectors.
                for (int slot = 0; slot < spt; slot++) {
                    const int sect = slot / 2 + (slot % 2) * ((spt + 1) / 2);
                    Nibble35::EncodeAddressField35(cyl, head, sect, kFormat35, addr);
                    w.PutNibbles(addr, sizeof(addr));
                    w.PutSync(6);
                    Nibble35::EncodeDataField35(sect, zeros, dataField);
                    w.PutNibbles(dataField, sizeof(dataField));
                    w.PutSync(16);
                }
                tmap[cyl * 2 + head] = (uint8_t) trackBits.size();
                trackBits.push_back(w.GetBytes());
                bitCounts.push_back(w.GetBitCount());
                largestBlocks = std::max(largestBlocks, (int) ((w.GetBytes().size() + 511) / 512));
            }
        }
    }

    std::vector<uint8_t> file(kFirstTrackBlock * WozFile::kBlockLen, 0);
    memcpy(file.data(), kWoz2Magic, 4);
    memcpy(file.data() + 4, kMagicTail, 4);

    // INFO at 12, TMAP at 80, TRKS entries at 248: the layout every WOZ 2 file shares.
    size_t pos = WozFile::kHeaderLen;
    auto chunk = [&](const char* id, uint32_t size) {
        memcpy(file.data() + pos, id, 4);
        PutLongLE(file.data() + pos + 4, size);
        pos += WozFile::kChunkHeaderLen;
    };
    chunk("INFO", WozFile::kInfoLen);
    uint8_t* info = file.data() + pos;
    info[kInfoVersion] = 2;
    info[kInfoDiskType] = disk35 ? WozFile::kDiskType35 : WozFile::kDiskType525;
    info[kInfoWriteProtected] = 0;
    info[kInfoSynchronized] = 0;
    info[kInfoCleaned] = 1;
    memset(info + kInfoCreator, ' ', kInfoCreatorLen);
    memcpy(info + kInfoCreator, kCreatorName, strlen(kCreatorName));
    info[kInfoSides] = disk35 ? 2 : 1;
    info[kInfoBootFormat] = disk35 ? 0 : 1;
    info[kInfoBitTiming] = disk35 ? kBitTiming35 : kBitTiming525;
    PutShortLE(info + kInfoHardware, 0);
    PutShortLE(info + kInfoRAM, 0);
    PutShortLE(info + kInfoLargestTrack, (uint16_t) largestBlocks);
    pos += WozFile::kInfoLen;
    chunk("TMAP", WozFile::kMapLen);
    memcpy(file.data() + pos, tmap, sizeof(tmap));
    pos += WozFile::kMapLen;

    const uint32_t trksSize = WozFile::kWoz2TrackEntries * WozFile::kWoz2TrackEntryLen;
    chunk("TRKS", 0);   // size filled in below
    const size_t trksSizeOffset = pos - 4;
    const size_t entries = pos;
    uint32_t block = kFirstTrackBlock;
    std::vector<uint8_t> bitsArea;
    for (size_t i = 0; i < trackBits.size(); i++) {
        const int blocks = disk35 ? (int) ((trackBits[i].size() + 511) / 512) : kBlocksPerNewTrack525;
        PutShortLE(file.data() + entries + i * WozFile::kWoz2TrackEntryLen, (uint16_t) block);
        PutShortLE(file.data() + entries + i * WozFile::kWoz2TrackEntryLen + 2, (uint16_t) blocks);
        PutLongLE(file.data() + entries + i * WozFile::kWoz2TrackEntryLen + 4, bitCounts[i]);
        std::vector<uint8_t> area((size_t) blocks * WozFile::kBlockLen, 0);
        memcpy(area.data(), trackBits[i].data(), trackBits[i].size());
        bitsArea.insert(bitsArea.end(), area.begin(), area.end());
        block += (uint32_t) blocks;
    }
    PutLongLE(file.data() + trksSizeOffset, (uint32_t) (trksSize + (file.size() - entries - trksSize) +
                                                        bitsArea.size()));
    file.insert(file.end(), bitsArea.begin(), bitsArea.end());

    // META: who made the file, and when.
    char date[32];
    const time_t now = time(nullptr);
    struct tm tmNow;
    gmtime_r(&now, &tmNow);
    strftime(date, sizeof(date), "%Y-%m-%dT%H:%M:%S.000Z", &tmNow);
    const std::string meta = std::string("contributor\t") + kCreatorName + "\nimage_date\t" + date + "\n";
    const size_t metaPos = file.size();
    file.resize(metaPos + WozFile::kChunkHeaderLen + meta.size());
    memcpy(file.data() + metaPos, "META", 4);
    PutLongLE(file.data() + metaPos + 4, (uint32_t) meta.size());
    memcpy(file.data() + metaPos + WozFile::kChunkHeaderLen, meta.data(), meta.size());

    PutLongLE(file.data() + 8, WozFileCRC(file.data(), file.size()));
    return file;
}

DIError WrapperWoz::Create(di_off_t length, DiskImg::PhysicalFormat physical, DiskImg::SectorOrder order,
                           int16_t dosVolumeNum, GenericFD* pWrapperGFD, di_off_t* pWrappedLength,
                           GenericFD** pDataFD)
{
    LOGI("Create WOZ");
    bool disk35;
    if (physical == DiskImg::kPhysicalFormatNib525_Var &&
        length == (di_off_t) DiskImg::kTrackCount525 * DiskImg::kTrackLenTrackStar525) {
        disk35 = false;
        // Image creation formats the tracks at this stride.
        fStride = DiskImg::kTrackLenTrackStar525;
    } else if (physical == DiskImg::kPhysicalFormatSectors && order == DiskImg::kSectorOrderProDOS &&
               length == (di_off_t) kNumBlocks35 * Nibble35::kDataLen) {
        disk35 = true;
    } else {
        LOGI("  WOZ can't create %ld bytes of physical format %d", (long) length, physical);
        return kDIErrInvalidArg;
    }

    std::vector<uint8_t> file = BuildNewFile(disk35, dosVolumeNum);
    DIError dierr = ReplaceContainerBytes(pWrapperGFD, file.data(), file.size());
    if (dierr != kDIErrNone)
        return dierr;
    const di_off_t fileLen = (di_off_t) file.size();
    di_off_t dataLen = 0;
    DiskImg::PhysicalFormat phys;
    DiskImg::SectorOrder ord;
    LinearBitmap* pBad = nullptr;
    dierr = Load(std::move(file), false, &dataLen, &phys, &ord, &pBad, pDataFD);
    delete pBad;
    if (dierr != kDIErrNone)
        return dierr;
    assert(dataLen == length);
    *pWrappedLength = fileLen;
    return kDIErrNone;
}

/* ---------------------------------------------------------------------------------------------- */
/* Track geometry for the nibble layer */

int WrapperWoz::GetNibbleTrackLength(DiskImg::PhysicalFormat physical, int track) const
{
    assert(physical == DiskImg::kPhysicalFormatNib525_Var);
    (void) physical;
    if (track < 0 || track >= (int) fTracks525.size())
        return 0;
    // The nibble layer asks for a track's length before it reads the track: decode it now.
    const_cast<WrapperWoz*>(this)->DecodeTrack525(track);
    return fTracks525[track].length;
}

int WrapperWoz::GetNibbleTrackOffset(DiskImg::PhysicalFormat physical, int track) const
{
    assert(physical == DiskImg::kPhysicalFormatNib525_Var);
    (void) physical;
    if (track < 0 || track >= (int) fTracks525.size())
        return -1;
    return track * fStride;
}

void WrapperWoz::SetNibbleTrackLength(int track, int length)
{
    if (fReadOnly || track < 0 || track >= (int) fTracks525.size() || length <= 0 || length > fStride)
        return;
    DecodeTrack525(track);
    LOGI("  WOZ: track %d laid out anew, %d bytes", track, length);
    fTracks525[track].length = length;
    fTracks525[track].relaid = true;
}

/* ---------------------------------------------------------------------------------------------- */
/* What the file says about itself */

void WrapperWoz::GetFields(std::vector<std::pair<std::string, std::string>>* pFields) const
{
    const WozFile::Info& in = fWoz.info;
    auto add = [&](const char* key, const std::string& value) { pFields->emplace_back(key, value); };
    add("WOZ version", Format("%d (INFO version %d)", fWoz.fileVersion, in.version));
    add("Disk type", in.diskType == WozFile::kDiskType35 ? "3.5-inch" : "5.25-inch");
    add("Write protected", in.writeProtected ? "yes" : "no");
    add("Synchronized", in.synchronized ? "yes" : "no");
    add("Cleaned", in.cleaned ? "yes" : "no");
    add("Creator", in.creator);
    if (in.version >= 2) {
        add("Sides", std::to_string(in.sides));
        static const char* const kBoot[] = { "unknown", "16-sector", "13-sector", "16-sector and 13-sector" };
        add("Boot sector format", in.bootSectorFormat <= 3 ? kBoot[in.bootSectorFormat]
                                                            : Format("%d", in.bootSectorFormat));
        add("Bit timing", Format("%d (%.3f us)", in.bitTiming, in.bitTiming * 0.125));
        std::string hw;
        for (size_t b = 0; b < sizeof(kHardwareNames) / sizeof(kHardwareNames[0]); b++) {
            if (in.compatibleHardware & (1u << b))
                hw += (hw.empty() ? "" : ", ") + std::string(kHardwareNames[b]);
        }
        add("Compatible hardware", hw.empty() ? "unknown" : hw);
        add("Required RAM", in.requiredRAM == 0 ? "unknown" : Format("%uK", in.requiredRAM));
        add("Largest track", Format("%u blocks", in.largestTrack));
    }
    if (in.version >= 3 && in.fluxBlock != 0)
        add("Flux tracks", Format("from block %u, largest %u blocks (where a track has bits too, the bits are read)",
                                  in.fluxBlock, in.largestFluxTrack));
    add("CRC-32", fWoz.storedCRC == 0 ? "not recorded"
                                      : Format("0x%08x (%s)", fWoz.storedCRC, fWoz.CRCMatches() ? "good" : "bad"));
    for (const auto& kv : fWoz.meta)
        pFields->emplace_back("meta." + kv.first, kv.second);
}

void WrapperWoz::GetNotes(std::vector<std::pair<bool, std::string>>* pNotes) const
{
    pNotes->insert(pNotes->end(), fNotes.begin(), fNotes.end());
}

}  // namespace DiskImgLib
