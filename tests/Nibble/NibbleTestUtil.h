/*
 * Helpers for the nibble-layer tests: temporary folders, whole-file reads, images made with the
 * library's own creator, sector patterns, and a converter from WOZ bit streams to disk bytes so
 * that disks recorded by other tools can be decoded.
 */
#ifndef KORVANE_TESTS_NIBBLE_NIBBLETESTUTIL_H
#define KORVANE_TESTS_NIBBLE_NIBBLETESTUTIL_H

#include "DebugMessages.h"
#include "DiskImg.h"
#include "HostFiles.h"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

namespace nibtest {

/* A fresh folder named for this suite, removed with its contents at the end of the test. */
struct TempDir : testcommon::TempDir { TempDir() : testcommon::TempDir("korvane-nib") {} };

using testcommon::ReadFile;
using testcommon::WriteFile;

/* A sector's worth of bytes that differs for every track and sector and uses every bit pattern. */
inline void FillPattern(uint8_t* buf, long track, int sector) {
    for (int i = 0; i < 256; i++)
        buf[i] = (uint8_t) (track * 37 + sector * 11 + i * 73 + (i >> 4));
}

/*
 * Creates a formatted nibble image of 35 tracks with the given descriptor; when fill is set every
 * sector (physical numbering) then holds FillPattern. Returns the file's bytes, empty on failure.
 */
inline std::vector<uint8_t> MakeNibbleImage(const std::string& path, DiskImgLib::DiskImg::FileFormat fileFormat,
                                            DiskImgLib::DiskImg::PhysicalFormat physical,
                                            const DiskImgLib::NibbleDescr* pDescr, bool fill,
                                            int volNum = -1) {
    using namespace DiskImgLib;
    DiskImg img;
    if (volNum >= 0)
        img.SetDOSVolumeNum(volNum);
    if (img.CreateImage(path.c_str(), nullptr, DiskImg::kOuterFormatNone, fileFormat, physical, pDescr,
                        DiskImg::kSectorOrderPhysical, DiskImg::kFormatGenericPhysicalOrd, 35,
                        pDescr->numSectors, false) != kDIErrNone)
        return {};
    if (fill) {
        uint8_t buf[256];
        for (long t = 0; t < 35; t++) {
            for (int s = 0; s < pDescr->numSectors; s++) {
                FillPattern(buf, t, s);
                if (img.WriteTrackSector(t, s, buf) != kDIErrNone)
                    return {};
            }
        }
    }
    if (img.CloseImage() != kDIErrNone)
        return {};
    return ReadFile(path);
}

/* Disk bytes of a 4-and-4 value, and back. */
inline void Put44(uint8_t* p, uint8_t val) {
    p[0] = (uint8_t) ((val >> 1) | 0xaa);
    p[1] = (uint8_t) (val | 0xaa);
}
inline uint8_t Get44(const uint8_t* p) {
    return (uint8_t) (((p[0] << 1) | 1) & p[1]);
}

/*
 * Converts one WOZ 2 file of a 5.25-inch disk into 35 tracks of 6656 disk bytes. Each track holds
 * the bytes read during one steady revolution, rotated to start in the gap before an address field
 * and padded with sync bytes there. Empty on anything unexpected.
 */
inline std::vector<uint8_t> WozToNib(const std::vector<uint8_t>& woz, const uint8_t* addrProlog) {
    constexpr size_t kTrackLen = 6656;
    if (woz.size() < 12 || memcmp(woz.data(), "WOZ2", 4) != 0)
        return {};
    auto le32 = [&](size_t off) {
        return (uint32_t) woz[off] | (uint32_t) woz[off + 1] << 8 | (uint32_t) woz[off + 2] << 16 |
               (uint32_t) woz[off + 3] << 24;
    };
    auto le16 = [&](size_t off) { return (uint32_t) woz[off] | (uint32_t) woz[off + 1] << 8; };
    size_t tmap = 0, trks = 0;
    for (size_t pos = 12; pos + 8 <= woz.size();) {
        uint32_t len = le32(pos + 4);
        if (memcmp(&woz[pos], "TMAP", 4) == 0 && len >= 160)
            tmap = pos + 8;
        if (memcmp(&woz[pos], "TRKS", 4) == 0 && len >= 160 * 8)
            trks = pos + 8;
        pos += 8 + (size_t) len;
    }
    if (tmap == 0 || trks == 0 || tmap + 160 > woz.size() || trks + 1280 > woz.size())
        return {};

    std::vector<uint8_t> nib(35 * kTrackLen, 0xff);
    for (int t = 0; t < 35; t++) {
        uint8_t idx = woz[tmap + t * 4];
        if (idx == 0xff)
            continue;
        size_t entry = trks + idx * 8;
        size_t start = le16(entry) * 512;
        uint32_t bitCount = le32(entry + 4);
        if (bitCount == 0 || start + (bitCount + 7) / 8 > woz.size())
            return {};
        std::vector<uint8_t> rev;
        uint8_t reg = 0;
        for (uint64_t n = 0; n < 3ull * bitCount; n++) {
            uint32_t b = (uint32_t) (n % bitCount);
            reg = (uint8_t) ((reg << 1) | ((woz[start + b / 8] >> (7 - b % 8)) & 1));
            if (reg & 0x80) {
                if (n >= bitCount && n < 2ull * bitCount)
                    rev.push_back(reg);
                reg = 0;
            }
        }
        const size_t len = rev.size();
        if (len < 64 || len > kTrackLen)
            return {};
        size_t first = len;
        for (size_t i = 0; i < len && first == len; i++) {
            if (rev[i] == addrProlog[0] && rev[(i + 1) % len] == addrProlog[1] &&
                rev[(i + 2) % len] == addrProlog[2])
                first = i;
        }
        if (first == len)
            continue;   // nothing recognisable; leave the track blank
        size_t from = (first + len - 8) % len;
        for (size_t i = 0; i < len; i++)
            nib[t * kTrackLen + i] = rev[(from + i) % len];
    }
    return nib;
}

}  // namespace nibtest

#endif
