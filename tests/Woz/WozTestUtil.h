/*
 * Builders for the WOZ tests: nibble tracks of a known sector image (laid out by the library's own
 * nibble formatter), those tracks as bit streams with sync bytes of a chosen length, and WOZ 1 and
 * WOZ 2 files assembled from bit tracks, written from the format's published layout.
 */
#ifndef KORVANE_TESTS_WOZ_WOZTESTUTIL_H
#define KORVANE_TESTS_WOZ_WOZTESTUTIL_H

#include "DiskImg.h"
#include "TracksTestUtil.h"

#include <zlib.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace woztest {

using namespace DiskImgLib;

/* A track as bits, most significant bit of each byte first. */
struct BitTrack {
    std::vector<uint8_t> bytes;
    uint32_t bitCount = 0;
};

inline void AppendBits(BitTrack* pT, uint32_t value, int count)
{
    for (int b = count - 1; b >= 0; b--) {
        if ((pT->bitCount & 7) == 0)
            pT->bytes.push_back(0);
        if ((value >> b) & 1)
            pT->bytes.back() |= (uint8_t) (0x80 >> (pT->bitCount & 7));
        pT->bitCount++;
    }
}

/* Disk bytes as bits: a 0xff next to another 0xff is a sync byte of syncBits bits. */
inline BitTrack ToBits(const std::vector<uint8_t>& nibbles, int syncBits)
{
    BitTrack t;
    const size_t n = nibbles.size();
    for (size_t i = 0; i < n; i++) {
        AppendBits(&t, nibbles[i], 8);
        const bool run = nibbles[i] == 0xff && (nibbles[(i + 1) % n] == 0xff || nibbles[(i + n - 1) % n] == 0xff);
        if (run && syncBits > 8)
            AppendBits(&t, 0, syncBits - 8);
    }
    return t;
}

/* Bytes that differ by sector, so a sector read from the wrong place shows. */
inline std::vector<uint8_t> SectorImage(int tracks, int sectors, uint32_t seed)
{
    return trktest::Pattern((size_t) tracks * sectors * 256, seed);
}

/*
 * The 35 nibble tracks of a disk whose sectors (in physical order, track by track) hold image, laid
 * out by the library's nibble formatter and sector writer (16 sectors 6-and-2, or 13 sectors 5-and-3).
 */
inline std::vector<std::vector<uint8_t>> MakeNibbleTracks(const std::vector<uint8_t>& image, int sectors)
{
    trktest::TempDir dir;
    const std::string path = dir.File("known.nib");
    std::vector<std::vector<uint8_t>> tracks;
    DiskImg img;
    img.SetDOSVolumeNum(101);
    const NibbleDescr* pDescr = DiskImg::GetStdNibbleDescr(sectors == 16 ? DiskImg::kNibbleDescrDOS33Std
                                                                          : DiskImg::kNibbleDescrDOS32Std);
    if (img.CreateImage(path.c_str(), nullptr, DiskImg::kOuterFormatNone, DiskImg::kFileFormatUnadorned,
                        DiskImg::kPhysicalFormatNib525_6384, pDescr, DiskImg::kSectorOrderPhysical,
                        DiskImg::kFormatGenericPhysicalOrd, 35, sectors, false) != kDIErrNone)
        return tracks;
    for (int t = 0; t < 35; t++) {
        for (int s = 0; s < sectors; s++) {
            if (img.WriteTrackSector(t, s, &image[(size_t) (t * sectors + s) * 256]) != kDIErrNone)
                return {};
        }
    }
    std::vector<uint8_t> buf(DiskImg::kTrackAllocSize);
    for (int t = 0; t < 35; t++) {
        long len = 0;
        if (img.ReadNibbleTrack(t, buf.data(), &len) != kDIErrNone)
            return {};
        tracks.emplace_back(buf.begin(), buf.begin() + len);
    }
    img.CloseImage();
    return tracks;
}

/* What goes into a WOZ file. */
struct WozSpec {
    int fileVersion = 2;
    int diskType = 1;        // 1 5.25-inch, 2 3.5-inch
    int sides = 1;
    std::vector<BitTrack> tracks;
    std::vector<uint8_t> tmap = std::vector<uint8_t>(160, 0xff);
    std::string meta;                                          // META text; none when empty
    std::vector<uint8_t> flux;                                 // FLUX map; none when empty
    std::vector<std::pair<std::string, std::vector<uint8_t>>> extraChunks;   // after the others
};

/* A map of whole track t to record t, with the quarter tracks beside each reading it too. */
inline std::vector<uint8_t> StandardMap(int numTracks)
{
    std::vector<uint8_t> map(160, 0xff);
    for (int t = 0; t < numTracks; t++) {
        for (int q = t * 4 - 1; q <= t * 4 + 1; q++) {
            if (q >= 0 && q < 160)
                map[q] = (uint8_t) t;
        }
    }
    return map;
}

inline void PutLE(std::vector<uint8_t>* p, size_t at, uint32_t v, int n)
{
    for (int i = 0; i < n; i++)
        (*p)[at + i] = (uint8_t) (v >> (8 * i));
}

inline void AppendChunk(std::vector<uint8_t>* pFile, const char* id, const std::vector<uint8_t>& data)
{
    const size_t at = pFile->size();
    pFile->resize(at + 8);
    memcpy(pFile->data() + at, id, 4);
    PutLE(pFile, at + 4, (uint32_t) data.size(), 4);
    pFile->insert(pFile->end(), data.begin(), data.end());
}

inline void FixCRC(std::vector<uint8_t>* pFile)
{
    const uint32_t crc = (uint32_t) crc32(crc32(0L, Z_NULL, 0), pFile->data() + 12, (uInt) (pFile->size() - 12));
    PutLE(pFile, 8, crc, 4);
}

inline std::vector<uint8_t> BuildWoz(const WozSpec& spec)
{
    std::vector<uint8_t> file(12, 0);
    memcpy(file.data(), spec.fileVersion == 1 ? "WOZ1" : "WOZ2", 4);
    file[4] = 0xff;
    file[5] = 0x0a;
    file[6] = 0x0d;
    file[7] = 0x0a;

    std::vector<uint8_t> info(60, 0);
    info[0] = (uint8_t) (spec.fileVersion == 1 ? 1 : 2);
    info[1] = (uint8_t) spec.diskType;
    memset(info.data() + 5, ' ', 32);
    memcpy(info.data() + 5, "Test Builder", 12);
    info[37] = (uint8_t) spec.sides;
    info[38] = 1;
    info[39] = spec.diskType == 2 ? 16 : 32;
    PutLE(&info, 40, 0x0006, 2);   // ][+ and //e
    PutLE(&info, 42, 48, 2);
    AppendChunk(&file, "INFO", info);
    AppendChunk(&file, "TMAP", spec.tmap);

    if (spec.fileVersion == 1) {
        std::vector<uint8_t> trks(spec.tracks.size() * 6656, 0);
        for (size_t i = 0; i < spec.tracks.size(); i++) {
            const BitTrack& t = spec.tracks[i];
            memcpy(trks.data() + i * 6656, t.bytes.data(), std::min<size_t>(t.bytes.size(), 6646));
            PutLE(&trks, i * 6656 + 6646, (uint32_t) t.bytes.size(), 2);
            PutLE(&trks, i * 6656 + 6648, t.bitCount, 2);
            PutLE(&trks, i * 6656 + 6650, 0xffff, 2);
        }
        AppendChunk(&file, "TRKS", trks);
    } else {
        // Entries at 256, track data from block 3 (offset 1536).
        std::vector<uint8_t> trks(1280, 0);
        std::vector<uint8_t> bits;
        uint32_t block = 3;
        for (size_t i = 0; i < spec.tracks.size(); i++) {
            const BitTrack& t = spec.tracks[i];
            const uint32_t blocks = (uint32_t) ((t.bytes.size() + 511) / 512);
            PutLE(&trks, i * 8, block, 2);
            PutLE(&trks, i * 8 + 2, blocks, 2);
            PutLE(&trks, i * 8 + 4, t.bitCount, 4);
            std::vector<uint8_t> area(blocks * 512, 0);
            memcpy(area.data(), t.bytes.data(), t.bytes.size());
            bits.insert(bits.end(), area.begin(), area.end());
            block += blocks;
        }
        trks.insert(trks.end(), bits.begin(), bits.end());
        AppendChunk(&file, "TRKS", trks);
    }
    if (!spec.flux.empty())
        AppendChunk(&file, "FLUX", spec.flux);
    if (!spec.meta.empty())
        AppendChunk(&file, "META", std::vector<uint8_t>(spec.meta.begin(), spec.meta.end()));
    for (const auto& c : spec.extraChunks)
        AppendChunk(&file, c.first.c_str(), c.second);
    FixCRC(&file);
    return file;
}

/* A 5.25-inch WOZ of the known image's tracks, sync bytes of syncBits, each track turned by rotate[t]. */
inline std::vector<uint8_t> MakeWoz525(const std::vector<std::vector<uint8_t>>& nibbleTracks, int syncBits,
                                       int fileVersion = 2, size_t rotate = 0)
{
    WozSpec spec;
    spec.fileVersion = fileVersion;
    for (const auto& nt : nibbleTracks) {
        std::vector<uint8_t> turned(nt.begin() + (long) (rotate % nt.size()), nt.end());
        turned.insert(turned.end(), nt.begin(), nt.begin() + (long) (rotate % nt.size()));
        spec.tracks.push_back(ToBits(turned, syncBits));
    }
    spec.tmap = StandardMap((int) nibbleTracks.size());
    return BuildWoz(spec);
}

/* A bit track as flux timings: ticks of 125 ns between its one bits, each a little early or late. */
inline BitTrack FluxOf(const BitTrack& bits)
{
    std::vector<uint32_t> ones;
    for (uint32_t i = 0; i < bits.bitCount; i++) {
        if (bits.bytes[i / 8] & (0x80 >> (i % 8)))
            ones.push_back(i);
    }
    BitTrack flux;
    for (size_t k = 0; k < ones.size(); k++) {
        const uint32_t cells = k == 0 ? ones[0] + bits.bitCount - ones.back() : ones[k] - ones[k - 1];
        uint32_t ticks = cells * 32 + (uint32_t) (k * 5 % 15) - 7;   // within half a cell either way
        for (; ticks >= 255; ticks -= 255)
            flux.bytes.push_back(255);
        flux.bytes.push_back((uint8_t) ticks);
    }
    flux.bitCount = (uint32_t) flux.bytes.size();   // a flux record counts bytes
    return flux;
}

/* Offset in a WOZ 2 file of track record i's bits (the entry's start block). */
inline size_t Woz2TrackOffset(const std::vector<uint8_t>& file, int i)
{
    return (size_t) (file[256 + i * 8] | file[256 + i * 8 + 1] << 8) * 512;
}

inline uint32_t Woz2BitCount(const std::vector<uint8_t>& file, int i)
{
    const uint8_t* p = file.data() + 256 + i * 8 + 4;
    return (uint32_t) p[0] | (uint32_t) p[1] << 8 | (uint32_t) p[2] << 16 | (uint32_t) p[3] << 24;
}

}  // namespace woztest

#endif
