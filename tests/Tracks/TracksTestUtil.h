/*
 * Helpers for the track-container tests: temporary folders, files on volumes, and builders for the
 * fixtures: TrackStar records, a reference DDD stream reader written from the format's rules, 3.5-inch
 * GCR sectors, and FDI files whose pulse tracks are made from known disk bytes.
 */
#ifndef KORVANE_TESTS_TRACKS_TRACKSTESTUTIL_H
#define KORVANE_TESTS_TRACKS_TRACKSTESTUTIL_H

#include "DebugMessages.h"
#include "DiskImg.h"
#include "HostFiles.h"
#include "Patterns.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <queue>
#include <string>
#include <unistd.h>
#include <vector>

namespace trktest {

/* Collects the debug messages of its lifetime. */
class DebugCapture {
public:
    DebugCapture() {
        testcommon::SetDebugListener([this](const char* msg) { fMessages.emplace_back(msg); });
    }
    ~DebugCapture() { testcommon::SetDebugListener(nullptr); }
    bool Saw(const char* text) const {
        for (const std::string& m : fMessages) {
            if (m.find(text) != std::string::npos)
                return true;
        }
        return false;
    }

private:
    std::vector<std::string> fMessages;
};

/* A fresh folder named for this suite, removed with its contents at the end of the test. */
struct TempDir : testcommon::TempDir { TempDir() : testcommon::TempDir("korvane-trk") {} };

using testcommon::ReadFile;
using testcommon::WriteFile;

/* Bytes that differ by position and seed and use every value. */
inline std::vector<uint8_t> Pattern(size_t len, uint32_t seed) {
    return testcommon::LcgBytes(len, seed, 12345, 0);
}

/* ---------------------------------------------------------------------------------------------- */
/* Volumes */

/* Writes one file (binary, type 0x06) on the image's volume. */
inline DiskImgLib::DIError PutFile(DiskImgLib::DiskImg* pImg, const char* name, const std::vector<uint8_t>& content) {
    using namespace DiskImgLib;
    std::unique_ptr<DiskFS> fs(pImg->OpenAppropriateDiskFS(false));
    if (fs == nullptr)
        return kDIErrFilesystemNotFound;
    DIError dierr = fs->Initialize(pImg, DiskFS::kInitModeFull);
    if (dierr != kDIErrNone)
        return dierr;
    DiskFS::CreateParms parms = {};
    parms.pathName = name;
    parms.fssep = ':';
    parms.storageType = 1;
    parms.fileType = 0x06;
    parms.auxType = 0x2000;
    parms.access = 0xc3;
    A2File* pFile = nullptr;
    dierr = fs->CreateFile(&parms, &pFile);
    if (dierr != kDIErrNone)
        return dierr;
    A2FileDescr* pOpen = nullptr;
    dierr = pFile->Open(&pOpen, false);
    if (dierr != kDIErrNone)
        return dierr;
    dierr = pOpen->Write(content.data(), content.size());
    DIError closeErr = pOpen->Close();
    return dierr != kDIErrNone ? dierr : closeErr;
}

/* The file's data fork, empty when the volume or the file is not there. */
inline std::vector<uint8_t> GetFile(DiskImgLib::DiskImg* pImg, const char* name) {
    using namespace DiskImgLib;
    std::unique_ptr<DiskFS> fs(pImg->OpenAppropriateDiskFS(false));
    if (fs == nullptr || fs->Initialize(pImg, DiskFS::kInitModeFull) != kDIErrNone)
        return {};
    A2File* pFile = fs->GetFileByName(name);
    if (pFile == nullptr)
        return {};
    A2FileDescr* pOpen = nullptr;
    if (pFile->Open(&pOpen, true) != kDIErrNone)
        return {};
    std::vector<uint8_t> data((size_t) pFile->GetDataLength());
    size_t actual = 0;
    DIError dierr = data.empty() ? kDIErrNone : pOpen->Read(data.data(), data.size(), &actual);
    pOpen->Close();
    if (dierr != kDIErrNone)
        return {};
    data.resize(actual);
    return data;
}

/* The path names of the volume's entries, empty when no file system was found. */
inline std::vector<std::string> FileNames(DiskImgLib::DiskImg* pImg) {
    using namespace DiskImgLib;
    std::vector<std::string> names;
    std::unique_ptr<DiskFS> fs(pImg->OpenAppropriateDiskFS(false));
    if (fs == nullptr || fs->Initialize(pImg, DiskFS::kInitModeFull) != kDIErrNone)
        return names;
    for (A2File* pFile = fs->GetNextFile(nullptr); pFile != nullptr; pFile = fs->GetNextFile(pFile))
        names.push_back(pFile->GetPathName());
    return names;
}

/* Every sector of a 16-sector image in DOS order, as a 143,360-byte disk. */
inline std::vector<uint8_t> ReadDOSOrderDisk(DiskImgLib::DiskImg* pImg) {
    using namespace DiskImgLib;
    std::vector<uint8_t> disk(35 * 16 * 256);
    for (int t = 0; t < 35; t++) {
        for (int s = 0; s < 16; s++) {
            if (pImg->ReadTrackSectorSwapped(t, s, &disk[(size_t) (t * 16 + s) * 256], pImg->GetSectorOrder(),
                                             DiskImg::kSectorOrderDOS) != kDIErrNone)
                return {};
        }
    }
    return disk;
}

/* ---------------------------------------------------------------------------------------------- */
/* TrackStar */

constexpr size_t kTSRecordLen = 6656;
constexpr int kTSMaxTrackLen = 6525;

/* One record holding the track's disk bytes last byte first; lengthField 0 means a full track. */
inline void PutTrackStarRecord(uint8_t* rec, const uint8_t* track, int len, const char* descr = "TEST DISK") {
    memset(rec, 0, kTSRecordLen);
    memset(rec, ' ', 46);
    memcpy(rec, descr, std::min<size_t>(strlen(descr), 46));
    memset(rec + 129, 0x80, kTSMaxTrackLen);
    for (int i = 0; i < len; i++)
        rec[129 + len - 1 - i] = track[i];
    const int field = len == kTSMaxTrackLen ? 0 : len;
    rec[6654] = (uint8_t) field;
    rec[6655] = (uint8_t) (field >> 8);
}

/* ---------------------------------------------------------------------------------------------- */
/* DDD, read from the format's rules alone */

struct DDDToken {
    enum Kind { kLiteral, kFavorite, kRun } kind;
    int value;      // byte value, or favourite index
    int count;      // run length
};

struct DDDDecoded {
    bool ok = false;
    int volume = -1;
    std::vector<uint8_t> disk;
    std::vector<std::vector<uint8_t>> favorites;    // per track
    std::vector<std::vector<DDDToken>> tokens;      // per track
    size_t bytesUsed = 0;                           // stream bytes holding the last bit read
};

inline DDDDecoded ReferenceUnpackDDD(const std::vector<uint8_t>& file) {
    static const char* const kCodes[20] = {
        "1100", "1001", "11111", "11110", "11100", "11011", "11010", "10110", "10101", "111011",
        "101111", "101001", "101000", "100011", "100010", "100001", "100000", "1110101", "1011101", "1011100",
    };
    DDDDecoded out;
    size_t bitPos = 4 * 8;
    auto bit = [&](int* pBit) {
        if (bitPos >= file.size() * 8)
            return false;
        *pBit = (file[bitPos / 8] >> (7 - bitPos % 8)) & 1;
        bitPos++;
        return true;
    };
    // Bytes travel least significant bit first.
    auto byteVal = [&](int* pVal) {
        int v = 0;
        for (int i = 0; i < 8; i++) {
            int b;
            if (!bit(&b))
                return false;
            v |= b << i;
        }
        *pVal = v;
        return true;
    };
    for (int i = 0; i < 3; i++) {
        int b;
        if (!bit(&b) || b != 0)
            return out;
    }
    if (!byteVal(&out.volume))
        return out;
    for (int t = 0; t < 35; t++) {
        std::vector<uint8_t> fav(20);
        for (int i = 0; i < 20; i++) {
            int v;
            if (!byteVal(&v))
                return out;
            fav[i] = (uint8_t) v;
        }
        std::vector<DDDToken> tokens;
        size_t produced = 0;
        while (produced < 4096) {
            std::string code;
            int found = -1;
            bool escape = false;
            while (found < 0 && !escape) {
                int b;
                if (!bit(&b))
                    return out;
                code += (char) ('0' + b);
                if (code == "0")
                    break;
                for (int f = 0; f < 20; f++) {
                    if (code == kCodes[f])
                        found = f;
                }
                if (code == "11101001")
                    escape = true;
                if (code.size() > 8)
                    return out;
            }
            if (code == "0") {
                int v;
                if (!byteVal(&v))
                    return out;
                tokens.push_back({ DDDToken::kLiteral, v, 1 });
                out.disk.push_back((uint8_t) v);
                produced++;
            } else if (found >= 0) {
                tokens.push_back({ DDDToken::kFavorite, found, 1 });
                out.disk.push_back(fav[found]);
                produced++;
            } else {
                int v, count;
                if (!byteVal(&v) || !byteVal(&count))
                    return out;
                if (count == 0)
                    count = 256;
                if (produced + count > 4096)
                    return out;
                tokens.push_back({ DDDToken::kRun, v, count });
                out.disk.insert(out.disk.end(), (size_t) count, (uint8_t) v);
                produced += count;
            }
        }
        out.favorites.push_back(fav);
        out.tokens.push_back(tokens);
    }
    out.bytesUsed = (bitPos + 7) / 8;
    out.ok = true;
    return out;
}

/* ---------------------------------------------------------------------------------------------- */
/* 3.5-inch GCR */

constexpr uint8_t kDiskBytes62[64] = {
    0x96, 0x97, 0x9a, 0x9b, 0x9d, 0x9e, 0x9f, 0xa6, 0xa7, 0xab, 0xac, 0xad, 0xae, 0xaf, 0xb2, 0xb3,
    0xb4, 0xb5, 0xb6, 0xb7, 0xb9, 0xba, 0xbb, 0xbc, 0xbd, 0xbe, 0xbf, 0xcb, 0xcd, 0xce, 0xcf, 0xd3,
    0xd6, 0xd7, 0xd9, 0xda, 0xdb, 0xdc, 0xdd, 0xde, 0xdf, 0xe5, 0xe6, 0xe7, 0xe9, 0xea, 0xeb, 0xec,
    0xed, 0xee, 0xef, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf9, 0xfa, 0xfb, 0xfc, 0xfd, 0xfe, 0xff,
};

inline int SectorsPerTrack35(int cyl) { return 12 - cyl / 16; }

/* Where the pieces of one encoded sector lie in its disk bytes. */
struct Sector35Layout {
    size_t addrStart;   // the address prolog
    size_t dataStart;   // the first of the 699 data disk bytes
};

/*
 * Appends one sector: an address field, a short gap, and the data field of 12 tag bytes and 512 data
 * bytes scrambled with the running checksum.
 */
inline Sector35Layout AppendSector35(std::vector<uint8_t>& out, int cyl, int head, int sector, const uint8_t* tags,
                                     const uint8_t* data, int side = -1) {
    Sector35Layout layout;
    const int track = cyl & 0x3f;
    if (side < 0)
        side = head * 32 + cyl / 64;
    const int format = 0x22;
    layout.addrStart = out.size();
    out.insert(out.end(), { 0xd5, 0xaa, 0x96 });
    for (int v : { track, sector, side, format, track ^ sector ^ side ^ format })
        out.push_back(kDiskBytes62[v & 0x3f]);
    out.insert(out.end(), { 0xde, 0xaa });
    out.insert(out.end(), 6, 0xff);
    out.insert(out.end(), { 0xd5, 0xaa, 0xad });
    out.push_back(kDiskBytes62[sector]);
    layout.dataStart = out.size();

    uint8_t plain[524];
    memcpy(plain, tags, 12);
    memcpy(plain + 12, data, 512);
    uint32_t c1 = 0, c2 = 0, c3 = 0;
    for (int k = 0; k < 175; k++) {
        c1 = (c1 << 1);
        const uint32_t carry = (c1 >> 8) & 1;
        c1 = (c1 | carry) & 0xff;
        const uint32_t v = plain[3 * k];
        const uint32_t x = v ^ c1;
        c3 = c3 + v + carry;
        const uint32_t w = plain[3 * k + 1];
        const uint32_t y = w ^ (c3 & 0xff);
        c2 = c2 + w + (c3 > 0xff ? 1 : 0);
        c3 &= 0xff;
        uint32_t z = 0;
        if (k < 174) {
            const uint32_t u = plain[3 * k + 2];
            z = u ^ (c2 & 0xff);
            c1 = (c1 + u + (c2 > 0xff ? 1 : 0)) & 0xff;
            c2 &= 0xff;
        }
        out.push_back(kDiskBytes62[((x >> 6) << 4) | ((y >> 6) << 2) | (z >> 6)]);
        out.push_back(kDiskBytes62[x & 0x3f]);
        out.push_back(kDiskBytes62[y & 0x3f]);
        if (k < 174)
            out.push_back(kDiskBytes62[z & 0x3f]);
    }
    c2 &= 0xff;     // the last group's carry is not recorded
    out.push_back(kDiskBytes62[((c3 >> 6) << 4) | ((c2 >> 6) << 2) | (c1 >> 6)]);
    out.push_back(kDiskBytes62[c3 & 0x3f]);
    out.push_back(kDiskBytes62[c2 & 0x3f]);
    out.push_back(kDiskBytes62[c1 & 0x3f]);
    out.insert(out.end(), { 0xde, 0xaa });
    return layout;
}

/* A whole side of a cylinder: blocks[s] is sector s's 512 data bytes; sync gaps pad to gapBytes. */
inline std::vector<uint8_t> MakeTrack35(int cyl, int head, const uint8_t* blocks, int gapBytes = 40,
                                        std::vector<Sector35Layout>* pLayout = nullptr) {
    std::vector<uint8_t> out(gapBytes, 0xff);
    uint8_t tags[12] = {};
    for (int s = 0; s < SectorsPerTrack35(cyl); s++) {
        tags[0] = (uint8_t) s;
        Sector35Layout layout = AppendSector35(out, cyl, head, s, tags, blocks + s * 512);
        if (pLayout != nullptr)
            pLayout->push_back(layout);
        out.insert(out.end(), (size_t) gapBytes, 0xff);
    }
    return out;
}

/* ---------------------------------------------------------------------------------------------- */
/* FDI */

/* Bit cells of disk bytes: each byte's bits, and two zero cells after every 0xff (self-sync). */
inline std::vector<uint8_t> BytesToCells(const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> cells;
    cells.reserve(bytes.size() * 9);
    for (uint8_t b : bytes) {
        for (int i = 7; i >= 0; i--)
            cells.push_back((b >> i) & 1);
        if (b == 0xff) {
            cells.push_back(0);
            cells.push_back(0);
        }
    }
    return cells;
}

/*
 * Pulse lengths in cells, one per one cell, each the distance from the previous one (the first
 * measured from the last, since the track is a circle).
 */
inline std::vector<uint32_t> CellsToPulses(const std::vector<uint8_t>& cells) {
    std::vector<size_t> ones;
    for (size_t i = 0; i < cells.size(); i++) {
        if (cells[i])
            ones.push_back(i);
    }
    std::vector<uint32_t> pulses;
    for (size_t k = 0; k < ones.size(); k++) {
        const size_t prev = k == 0 ? ones.back() : ones[k - 1];
        pulses.push_back((uint32_t) (k == 0 ? ones[0] + cells.size() - prev : ones[k] - prev));
    }
    return pulses;
}

class BitWriter {
public:
    void Put(int bit) {
        if (fCount % 8 == 0)
            fBytes.push_back(0);
        if (bit)
            fBytes.back() |= (uint8_t) (0x80 >> (fCount % 8));
        fCount++;
    }
    std::vector<uint8_t> Take() { return std::move(fBytes); }

private:
    std::vector<uint8_t> fBytes;
    size_t fCount = 0;
};

/*
 * One Huffman sub-stream of the symbols (8- or 16-bit stored values): flags, width, the tree in
 * pre-order, the leaf values, the codes. A last sub-stream must have shift 0; others mark bit 6.
 */
inline std::vector<uint8_t> HuffmanSubStream(const std::vector<uint32_t>& symbols, bool wide, bool isSigned, int shift,
                                             bool last) {
    struct Node {
        uint64_t weight;
        int left, right;
        uint32_t sym;
    };
    std::map<uint32_t, uint64_t> freq;
    for (uint32_t s : symbols)
        freq[s & (wide ? 0xffff : 0xff)]++;
    std::vector<Node> nodes;
    using Item = std::pair<uint64_t, int>;
    std::priority_queue<Item, std::vector<Item>, std::greater<Item>> pq;
    for (const auto& [sym, w] : freq) {
        nodes.push_back({ w, -1, -1, sym });
        pq.push({ w, (int) nodes.size() - 1 });
    }
    while (pq.size() > 1) {
        Item a = pq.top();
        pq.pop();
        Item b = pq.top();
        pq.pop();
        nodes.push_back({ a.first + b.first, a.second, b.second, 0 });
        pq.push({ a.first + b.first, (int) nodes.size() - 1 });
    }
    const int root = pq.top().second;

    std::map<uint32_t, std::string> codes;
    std::vector<uint32_t> leaves;
    BitWriter tree;
    std::function<void(int, std::string)> walk = [&](int idx, std::string prefix) {
        if (nodes[idx].left < 0) {
            tree.Put(1);
            leaves.push_back(nodes[idx].sym);
            codes[nodes[idx].sym] = prefix;
            return;
        }
        tree.Put(0);
        walk(nodes[idx].left, prefix + "0");
        walk(nodes[idx].right, prefix + "1");
    };
    walk(root, "");

    std::vector<uint8_t> out;
    out.push_back((uint8_t) ((isSigned ? 0x80 : 0) | (shift & 0x1f) | (last ? 0 : 0x40)));
    out.push_back(wide ? 0x80 : 0x00);
    std::vector<uint8_t> treeBytes = tree.Take();
    out.insert(out.end(), treeBytes.begin(), treeBytes.end());
    for (uint32_t leaf : leaves) {
        if (wide)
            out.push_back((uint8_t) (leaf >> 8));
        out.push_back((uint8_t) leaf);
    }
    BitWriter codeBits;
    for (uint32_t s : symbols) {
        for (char c : codes[s & (wide ? 0xffff : 0xff)])
            codeBits.Put(c == '1');
    }
    std::vector<uint8_t> codeBytes = codeBits.Take();
    out.insert(out.end(), codeBytes.begin(), codeBytes.end());
    return out;
}

enum class StreamCoding { kRaw, kHuffman };

struct PulseTrackOptions {
    StreamCoding coding = StreamCoding::kRaw;
    bool minMax = false;                 // add minimum and maximum streams with a small spread
    std::vector<uint16_t> index;         // an index stream, empty for none
};

inline void PutBE(std::vector<uint8_t>& out, uint32_t val, int bytes) {
    for (int i = bytes - 1; i >= 0; i--)
        out.push_back((uint8_t) (val >> (8 * i)));
}

/* One stream's bytes: raw big-endian values, or two Huffman sub-streams (high part shifted, low bytes). */
inline std::vector<uint8_t> EncodeStream(const std::vector<uint32_t>& vals, bool isIndex, StreamCoding coding) {
    std::vector<uint8_t> out;
    if (coding == StreamCoding::kRaw) {
        for (uint32_t v : vals)
            PutBE(out, v, isIndex ? 2 : 4);
        return out;
    }
    std::vector<uint32_t> high, low;
    for (uint32_t v : vals) {
        high.push_back(v >> 8);
        low.push_back(v & 0xff);
    }
    std::vector<uint8_t> a = HuffmanSubStream(high, true, false, 8, false);
    std::vector<uint8_t> b = HuffmanSubStream(low, false, false, 0, true);
    out.insert(out.end(), a.begin(), a.end());
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

/* The data of one pulse-stream track from pulse lengths in time units. */
inline std::vector<uint8_t> MakePulseTrackData(const std::vector<uint32_t>& avg, const PulseTrackOptions& opts = {}) {
    const uint32_t n = (uint32_t) avg.size();
    std::vector<uint8_t> streams[4];
    streams[0] = EncodeStream(avg, false, opts.coding);
    if (opts.minMax) {
        // Stored as spreads: the decoder makes minimum = avg - 3 and maximum = avg + 5.
        std::vector<uint32_t> mins(n, 3);
        streams[1] = EncodeStream(mins, false, opts.coding);
        std::vector<uint32_t> maxs(n, (uint32_t) -2);
        if (opts.coding == StreamCoding::kRaw)
            streams[2] = EncodeStream(maxs, false, opts.coding);
        else
            streams[2] = HuffmanSubStream(std::vector<uint32_t>(n, 0xfe), false, true, 0, true);
    }
    if (!opts.index.empty()) {
        std::vector<uint32_t> idx(opts.index.begin(), opts.index.end());
        streams[3] = EncodeStream(idx, true, opts.coding);
    }
    const int comp = opts.coding == StreamCoding::kRaw ? 0 : 1;
    std::vector<uint8_t> out;
    PutBE(out, n, 4);
    for (int s = 0; s < 4; s++)
        PutBE(out, (uint32_t) streams[s].size() | (streams[s].empty() ? 0 : (uint32_t) comp << 22), 3);
    for (int s = 0; s < 4; s++)
        out.insert(out.end(), streams[s].begin(), streams[s].end());
    return out;
}

/* Disk bytes of one revolution into pulse-track data, each bit cell cellUnits long. */
inline std::vector<uint8_t> PulseTrackFromBytes(const std::vector<uint8_t>& bytes, uint32_t cellUnits,
                                                const PulseTrackOptions& opts = {}) {
    std::vector<uint32_t> pulses = CellsToPulses(BytesToCells(bytes));
    for (uint32_t& p : pulses)
        p *= cellUnits;
    return MakePulseTrackData(pulses, opts);
}

struct FDITrack {
    uint16_t descr = 0;             // 0: blank; filled in for pulse data when left 0
    std::vector<uint8_t> data;      // pulse-track data (padded to pages when written)
};

/* A whole FDI file: header, descriptors, then every track's data padded to 256-byte pages. */
inline std::vector<uint8_t> MakeFDI(int diskType, int lastTrack, int lastHead, const std::vector<FDITrack>& tracks,
                                    uint16_t version = 0x0200) {
    std::vector<uint8_t> file(512, 0);
    memcpy(file.data(), "Formatted Disk Image file\r\n", 27);
    memcpy(file.data() + 27, "korvane tests", 13);
    file[140] = (uint8_t) (version >> 8);
    file[141] = (uint8_t) version;
    file[142] = (uint8_t) (lastTrack >> 8);
    file[143] = (uint8_t) lastTrack;
    file[144] = (uint8_t) lastHead;
    file[145] = (uint8_t) diskType;
    file[146] = 300 - 128;
    for (size_t t = 0; t < tracks.size() && 152 + 2 * t + 1 < 512; t++) {
        uint16_t descr = tracks[t].descr;
        const size_t pages = (tracks[t].data.size() + 255) / 256;
        if (descr == 0 && !tracks[t].data.empty())
            descr = (uint16_t) (0x8000 | pages);
        file[152 + 2 * t] = (uint8_t) (descr >> 8);
        file[153 + 2 * t] = (uint8_t) descr;
        std::vector<uint8_t> data = tracks[t].data;
        data.resize(pages * 256, 0);
        file.insert(file.end(), data.begin(), data.end());
    }
    return file;
}

}  // namespace trktest

#endif
