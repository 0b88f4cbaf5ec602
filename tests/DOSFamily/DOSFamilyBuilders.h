/*
 * Builders for Gutenberg and RDOS disks, written byte by byte from the on-disk layouts (the library
 * writes neither), shared by the DOS-family tests and the fuzz seed writer. The dual-volume disks are
 * made by the DOS 3.3 writer, in PartitionBuilders.h.
 */
#ifndef KORVANE_TESTS_DOSFAMILY_BUILDERS_H
#define KORVANE_TESTS_DOSFAMILY_BUILDERS_H

#include "../Partitions/PartitionBuilders.h"

#include <string>
#include <vector>

namespace dosfamily {

using namespace DiskImgLib;
using partbuild::kSct;

/* A 16-sector image in DOS order (Gutenberg disks are read in DOS sector order). */
inline uint8_t* DOSSector(std::vector<uint8_t>& img, int track, int sector)
{
    return img.data() + ((size_t) track * 16 + sector) * kSct;
}

/* High-bit text padded with high-bit spaces. */
inline void PutHighText(uint8_t* dst, const std::string& text, size_t len)
{
    for (size_t i = 0; i < len; i++)
        dst[i] = (uint8_t) ((i < text.size() ? text[i] : ' ') | 0x80);
}

struct GutenbergFile {
    std::string name;
    std::vector<uint8_t> data;     // stored 250 bytes a sector; the last sector padded with zeros
};

constexpr int kGutenbergDataLen = 250;

/*
 * A 35-track Gutenberg data disk: catalog sectors from track 17 sector 7 on up the track, 15 entries
 * each, files in sector chains from track 18 on. rowEnds puts the return at the end of each 16-byte
 * catalog row, as Gutenberg does.
 */
inline std::vector<uint8_t> MakeGutenberg(const std::string& volName, const std::vector<GutenbergFile>& files,
                                          bool rowEnds = true)
{
    std::vector<uint8_t> img(35 * 16 * kSct, 0);
    const int numCatSectors = std::max<int>(1, (int) (files.size() + 14) / 15);

    // File sectors first, so the catalog knows where each chain starts.
    int nextTrack = 18, nextSect = 0;
    std::vector<std::pair<int, int>> starts;
    for (const GutenbergFile& file : files) {
        const size_t numSectors = std::max<size_t>(1, (file.data.size() + kGutenbergDataLen - 1) / kGutenbergDataLen);
        starts.emplace_back(nextTrack, nextSect);
        for (size_t i = 0; i < numSectors; i++) {
            uint8_t* sct = DOSSector(img, nextTrack, nextSect);
            const int t = nextTrack, s = nextSect;
            if (++nextSect == 16) {
                nextSect = 0;
                nextTrack++;
            }
            const bool last = i + 1 == numSectors;
            sct[2] = (uint8_t) t;
            sct[3] = (uint8_t) s;
            sct[4] = last ? 0x80 : (uint8_t) nextTrack;
            sct[5] = last ? 0x00 : (uint8_t) nextSect;
            const size_t off = i * kGutenbergDataLen;
            const size_t len = std::min<size_t>(kGutenbergDataLen, file.data.size() - std::min(off, file.data.size()));
            memcpy(sct + 6, file.data.data() + off, len);
        }
    }

    for (int c = 0; c < numCatSectors; c++) {
        uint8_t* sct = DOSSector(img, 17, 7 + c);
        const bool last = c + 1 == numCatSectors;
        sct[0] = 17;
        sct[1] = (uint8_t) (c == 0 ? 7 : 7 + c - 1);
        sct[2] = 17 | 0x80;
        sct[3] = (uint8_t) ((7 + c) | 0x80);
        sct[4] = last ? (uint8_t) (17 | 0x80) : 17;
        sct[5] = (uint8_t) (last ? 7 : 7 + c + 1);
        PutHighText(sct + 6, volName, 9);
        for (int e = 0; e < 15; e++) {
            uint8_t* ent = sct + 0x10 + e * 16;
            const size_t idx = (size_t) c * 15 + e;
            if (idx < files.size()) {
                PutHighText(ent, files[idx].name, 12);
                ent[12] = (uint8_t) starts[idx].first;
                ent[13] = (uint8_t) starts[idx].second;
            } else {
                memset(ent, 0xa0, 15);
            }
        }
        for (int row = 0; row < 16; row++)
            sct[row * 16 + 15] = rowEnds ? 0x8d : 0xa0;
    }
    return img;
}

/* ---------------------------------------------------------------------------------------------- */
/* RDOS */

enum class RDOSVariant { k33, k32, k3 };

struct RDOSFile {
    std::string name;
    uint8_t typeChar;       // 0xC1 'A', 0xC2 'B', 0xD4 'T'
    uint16_t loadAddr;
    std::vector<uint8_t> data;
    uint16_t startSector;   // linear sector of the run
};

inline int RDOSSectorsPerTrack(RDOSVariant v) { return v == RDOSVariant::k33 ? 16 : 13; }

/*
 * Byte offset of (track, sector) as the volume numbers it, in the image this builder makes: RDOS 3.3
 * disks are laid out in ProDOS order, the 13-sector variants in physical order, so that each reads
 * straight through when the image order equals the file-system order.
 */
inline size_t RDOSOffset(RDOSVariant v, int track, int sector)
{
    const int spt = v == RDOSVariant::k32 ? 13 : 16;
    return ((size_t) track * spt + sector) * kSct;
}

/* Writes one 32-byte catalog entry at index idx of the catalog (track 1 sectors 0 to 10). */
inline void PutRDOSEntry(std::vector<uint8_t>& img, RDOSVariant v, int idx, const uint8_t name[24], uint8_t typeChar,
                         uint8_t numSectors, uint16_t loadAddr, uint16_t length, uint16_t start)
{
    uint8_t* ent = img.data() + RDOSOffset(v, 1, idx / 8) + (idx % 8) * 32;
    memcpy(ent, name, 24);
    ent[0x18] = typeChar;
    ent[0x19] = numSectors;
    PutShortLE(ent + 0x1a, loadAddr);
    PutShortLE(ent + 0x1c, length);
    PutShortLE(ent + 0x1e, start);
}

inline void RDOSName(uint8_t out[24], const std::string& name)
{
    PutHighText(out, name, 24);
}

/* A 35-track RDOS disk of the variant: the system entry, the boot signature, then the files. */
inline std::vector<uint8_t> MakeRDOS(RDOSVariant v, const std::vector<RDOSFile>& files)
{
    const int diskSpt = v == RDOSVariant::k32 ? 13 : 16;
    const int spt = RDOSSectorsPerTrack(v);
    std::vector<uint8_t> img((size_t) 35 * diskSpt * kSct, 0);

    uint8_t name[24];
    RDOSName(name, v == RDOSVariant::k3 ? "RDOS 2.1" : "RDOS 3.3");
    const uint8_t osSectors = v == RDOSVariant::k33 ? 0x20 : 0x1a;
    PutRDOSEntry(img, v, 0, name, 0xc2, osSectors, 0x0800, (uint16_t) (osSectors * 256), 0);
    if (v == RDOSVariant::k33) {
        memcpy(img.data() + RDOSOffset(v, 0, 1) + 152, "<NAME>", 6);
    } else {
        uint8_t* sig = img.data() + RDOSOffset(v, 1, 12) + 162;
        for (int i = 0; i < 6; i++)
            sig[i] = (uint8_t) ("<NAME>"[i] | 0x80);
    }

    for (size_t i = 0; i < files.size(); i++) {
        const RDOSFile& f = files[i];
        const uint8_t numSectors = (uint8_t) ((f.data.size() + 255) / 256);
        RDOSName(name, f.name);
        PutRDOSEntry(img, v, (int) i + 1, name, f.typeChar, numSectors, f.loadAddr, (uint16_t) f.data.size(),
                     f.startSector);
        for (size_t off = 0; off < f.data.size(); off += 256) {
            const long n = f.startSector + (long) (off / 256);
            memcpy(img.data() + RDOSOffset(v, (int) (n / spt), (int) (n % spt)), f.data.data() + off,
                   std::min<size_t>(256, f.data.size() - off));
        }
    }
    return img;
}

}  // namespace dosfamily

#endif
