// HFSCheck.cpp: see HFSCheck.h. Reads every structure from the raw blocks with its own field helpers
// and bounds checks, so it can judge volumes written by any code.

#include "HFSCheck.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

namespace HFSCheck {

namespace {

// Judges an HFS volume from its raw blocks and records what disagrees as lines of text in a
// Report. Check() cuts the volume out of the buffer and hands it to a Checker, whose Run() reads
// the master directory block, then loads and walks the extents tree, then the catalog tree. That
// order matters, because forks with more than three extents are completed from the extents leaves.
// Each fork claims its allocation blocks in fOwner, and the last step compares those claims with
// the volume bitmap. Damage that would make further reading meaningless ends the run early, while
// plain disagreements are noted and passed over.
constexpr size_t kBlock = 512;
// Later messages are dropped, so a badly damaged volume cannot flood the report.
constexpr unsigned kMaxErrors = 60;

// HFS stores numbers big-endian. Reading byte by byte makes the result independent of the host's
// byte order and of alignment.
uint16_t U16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
uint32_t U32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// The collation weights of Mac OS Roman names (case folded, accents after their base letter).
const uint8_t kOrder[256] = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F,
    0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F,
    0x20, 0x22, 0x23, 0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x2F, 0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36,
    0x37, 0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F, 0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46,
    0x47, 0x48, 0x58, 0x5A, 0x5E, 0x60, 0x67, 0x69, 0x6B, 0x6D, 0x73, 0x75, 0x77, 0x79, 0x7B, 0x7F,
    0x8D, 0x8F, 0x91, 0x93, 0x96, 0x98, 0x9F, 0xA1, 0xA3, 0xA5, 0xA8, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE,
    0x54, 0x48, 0x58, 0x5A, 0x5E, 0x60, 0x67, 0x69, 0x6B, 0x6D, 0x73, 0x75, 0x77, 0x79, 0x7B, 0x7F,
    0x8D, 0x8F, 0x91, 0x93, 0x96, 0x98, 0x9F, 0xA1, 0xA3, 0xA5, 0xA8, 0xAF, 0xB0, 0xB1, 0xB2, 0xB3,
    0x4C, 0x50, 0x5C, 0x62, 0x7D, 0x81, 0x9A, 0x55, 0x4A, 0x56, 0x4C, 0x4E, 0x50, 0x5C, 0x62, 0x64,
    0x65, 0x66, 0x6F, 0x70, 0x71, 0x72, 0x7D, 0x89, 0x8A, 0x8B, 0x81, 0x83, 0x9C, 0x9D, 0x9E, 0x9A,
    0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0x95, 0xBB, 0xBC, 0xBD, 0xBE, 0xBF, 0xC0, 0x52, 0x85,
    0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xCB, 0x57, 0x8C, 0xCC, 0x52, 0x85,
    0xCD, 0xCE, 0xCF, 0xD0, 0xD1, 0xD2, 0xD3, 0x26, 0x27, 0xD4, 0x20, 0x4A, 0x4E, 0x83, 0x87, 0x87,
    0xD5, 0xD6, 0x24, 0x25, 0x2D, 0x2E, 0xD7, 0xD8, 0xA7, 0xD9, 0xDA, 0xDB, 0xDC, 0xDD, 0xDE, 0xDF,
    0xE0, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0xEA, 0xEB, 0xEC, 0xED, 0xEE, 0xEF,
    0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF,
};

// The first differing weight decides, and if one name is a prefix of the other the shorter sorts
// first. Zero means equal in collation, not in bytes: names that differ only in case compare
// equal.
int CompareName(const uint8_t* a, unsigned la, const uint8_t* b, unsigned lb) {
    for (unsigned i = 0; i < la && i < lb; ++i)
        if (kOrder[a[i]] != kOrder[b[i]]) return int(kOrder[a[i]]) - int(kOrder[b[i]]);
    return int(la) - int(lb);
}

// Both values count allocation blocks, not 512-byte blocks. A count of 0 marks an unused slot.
struct Extent {
    uint32_t start, count;
};

// Decodes the 12-byte record of three start and count pairs. Unused slots are kept, so callers
// have to cope with a count of 0.
std::vector<Extent> ExtRec(const uint8_t* p) {
    std::vector<Extent> v;
    for (int i = 0; i < 3; ++i) v.push_back({U16(p + 4 * i), U16(p + 4 * i + 2)});
    return v;
}

// Holds the state of one check of one volume. The volume bytes and the report are only referenced
// and must outlive the object, and tree leaves pile up in its members, so use a new object for
// each run.
class Checker {
public:
    Checker(const uint8_t* vol, size_t blocks, Report& r) : fVol(vol), fBlocks(blocks), fR(r) {}
    void Run();

private:
    // One B*-tree in memory. The caller sets extents and fileSize, LoadTree() adds the header
    // values and the node map, and WalkTree() then collects the leaves.
    struct Tree {
        Tree(const char* n, bool c) : name(n), catalog(c) {}
        const char* name;
        bool catalog;
        std::vector<Extent> extents;  // the tree file's allocation blocks in order
        uint32_t fileSize = 0;
        uint32_t depth = 0, root = 0, nrecs = 0, fnode = 0, lnode = 0, nnodes = 0, freeNodes = 0;
        // One bit per node, highest bit first: the 256 bytes from the header node, followed by 492
        // from each map node.
        std::vector<uint8_t> map;
        // Nodes accounted for so far: the header, the map nodes and those reached from the root.
        // WalkTree() uses it to detect repeats and to verify the map.
        std::set<uint32_t> used;
        // Leaf records in key order: key bytes and data bytes.
        std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> leaves;
        // Set once the header and map chain have been read; WalkTree() does nothing without it.
        bool ok = false;
    };

    // The arguments pass through C varargs, so strings must come as char pointers and each format
    // must match its argument's type. Text beyond 255 characters is cut off.
    template <typename... A>
    void Err(const char* fmt, A... a) {
        if (fR.errors.size() >= kMaxErrors) return;
        char buf[256];
        snprintf(buf, sizeof buf, fmt, a...);
        fR.errors.emplace_back(buf);
    }

    // Gives null for a block past the end of the volume, which callers must test before reading.
    const uint8_t* Block(uint64_t n) const { return n < fBlocks ? fVol + n * kBlock : nullptr; }
    const uint8_t* ForkBlock(const std::vector<Extent>& ext, uint32_t fblock) const;
    int Compare(const Tree& t, const uint8_t* a, const uint8_t* b) const;
    bool LoadTree(Tree& t);
    void WalkTree(Tree& t);
    void CheckCatalog();
    void CheckAllocation();
    void Claim(uint32_t start, uint32_t count, const std::string& owner);
    std::vector<Extent> ForkExtents(uint8_t fork, uint32_t id, const uint8_t* rec0, uint32_t pylen,
                                    const std::string& owner);

    const uint8_t* fVol;
    size_t fBlocks;
    Report& fR;
    // MDB fields used here.
    uint32_t fAlBlkSiz = 0, fLpa = 1, fAlBlSt = 0, fNmAlBlks = 0, fVbmSt = 0, fFreeBks = 0, fNxtCNID = 0;
    uint32_t fNmFls = 0, fNmRtDirs = 0, fFilCnt = 0, fDirCnt = 0;
    std::vector<uint8_t> fVolName;
    Tree fExt{"extents", false};
    Tree fCat{"catalog", true};
    std::vector<std::string> fOwner;  // per allocation block
    // Keys of the overflow records that some fork has followed; CheckAllocation() reports the
    // leaves that are not in here.
    std::set<std::vector<uint8_t>> fUsedOverflow;
};

// Translates a 512-byte block of a file into a pointer into the volume. With two blocks per
// allocation block and extents {10,2},{20,3}, file block 5 is allocation block 2 of the file,
// second half; the first extent covers 0 and 1, so it lands in allocation block 20, at fAlBlSt +
// 41.
const uint8_t* Checker::ForkBlock(const std::vector<Extent>& ext, uint32_t fblock) const {
    const uint32_t ab = fblock / fLpa, idx = fblock % fLpa;
    uint32_t base = 0;
    for (const Extent& e : ext) {
        if (ab < base + e.count) {
            const uint32_t a = e.start + (ab - base);
            // Extents come straight from the disk and may not have been checked yet, so the range
            // is tested at each access.
            if (a >= fNmAlBlks) return nullptr;
            return Block(uint64_t(fAlBlSt) + uint64_t(a) * fLpa + idx);
        }
        base += e.count;
    }
    return nullptr;
}

int Checker::Compare(const Tree& t, const uint8_t* a, const uint8_t* b) const {
    if (t.catalog) {
        const uint32_t pa = U32(a + 2), pb = U32(b + 2);
        if (pa != pb) return pa < pb ? -1 : 1;
        // The key length counts a reserved byte, four bytes of parent id and the name length byte
        // before the name. A key length of 11 thus leaves at most 5 characters, whatever the name
        // length byte says, and the test for 6 keeps the subtraction from wrapping.
        const unsigned la = std::min<unsigned>(a[6], a[0] >= 6 ? a[0] - 6u : 0u);
        const unsigned lb = std::min<unsigned>(b[6], b[0] >= 6 ? b[0] - 6u : 0u);
        return CompareName(a + 7, la, b + 7, lb);
    }
    if (a[1] != b[1]) return a[1] < b[1] ? -1 : 1;
    const uint32_t fa = U32(a + 2), fb = U32(b + 2);
    if (fa != fb) return fa < fb ? -1 : 1;
    const uint16_t sa = U16(a + 6), sb = U16(b + 6);
    return sa == sb ? 0 : (sa < sb ? -1 : 1);
}

// Reads the header node and follows the chain of map nodes. False means the tree cannot be walked;
// wrong sizes and counts, or a broken map chain, are reported but still let the walk go ahead.
bool Checker::LoadTree(Tree& t) {
    const uint8_t* h = ForkBlock(t.extents, 0);
    if (!h) {
        Err("%s: header node outside the volume", t.name);
        return false;
    }
    if (int8_t(h[8]) != 1 || U16(h + 10) != 3) {
        Err("%s: node 0 is not a header node", t.name);
        return false;
    }
    // The header record follows the 14-byte node descriptor.
    const uint8_t* r = h + 14;
    t.depth = U16(r);
    t.root = U32(r + 2);
    t.nrecs = U32(r + 6);
    t.fnode = U32(r + 10);
    t.lnode = U32(r + 14);
    const uint16_t nodeSize = U16(r + 18), keyLen = U16(r + 20);
    t.nnodes = U32(r + 22);
    t.freeNodes = U32(r + 26);
    if (nodeSize != 512) Err("%s: node size %u", t.name, unsigned(nodeSize));
    // A catalog key is at most 1 reserved byte, 4 of parent id, 1 of name length and 31 of name,
    // or 37. An extents key is 1 of fork, 4 of file id and 2 of block number, or 7.
    if (keyLen != (t.catalog ? 37 : 7)) Err("%s: maximum key length %u", t.name, unsigned(keyLen));
    if (uint64_t(t.nnodes) * 512 > t.fileSize)
        Err("%s: %u nodes do not fit the %u-byte tree file", t.name, t.nnodes, t.fileSize);
    if (t.fileSize != uint64_t(t.nnodes) * 512)
        Err("%s: tree file is %u bytes for %u nodes", t.name, t.fileSize, t.nnodes);
    if (t.freeNodes > t.nnodes) Err("%s: free count %u above node count %u", t.name, t.freeNodes, t.nnodes);
    if (t.depth > 16) {
        Err("%s: depth %u", t.name, t.depth);
        return false;
    }
    // Record offsets are stored backwards from the end of the node. The map record runs from 0xF8
    // to 0x1F8, which gives its 256 bytes, and the four offsets fill the last 8.
    const uint16_t offs[4] = {0x0E, 0x78, 0xF8, 0x1F8};
    for (int i = 0; i < 4; ++i)
        if (U16(h + 512 - 2 * (i + 1)) != offs[i]) Err("%s: header record offsets", t.name);

    t.map.assign(h + 0xF8, h + 0xF8 + 256);
    // The walk from the root does not meet the header node, so it is entered by hand.
    t.used.insert(0);
    uint32_t next = U32(h);
    // Remembers the links followed, so a chain that loops back ends with an error.
    std::set<uint32_t> seen;
    // The header's 256 bytes cover 2048 nodes, and each map node adds 492 * 8 = 3936 more, so the
    // chain is followed only while nodes remain uncovered.
    while (t.map.size() * 8 < t.nnodes) {
        if (next == 0) {
            Err("%s: map chain covers %zu of %u nodes", t.name, t.map.size() * 8, t.nnodes);
            break;
        }
        if (next >= t.nnodes || !seen.insert(next).second) {
            Err("%s: bad map node link %u", t.name, next);
            break;
        }
        const uint8_t* m = ForkBlock(t.extents, next);
        // A map node has kind 2 and a single record from byte 14 to byte 506; its two offsets are
        // read from the node's last four bytes.
        if (!m || int8_t(m[8]) != 2 || U16(m + 10) != 1 || U16(m + 510) != 14 || U16(m + 508) != 14 + 492) {
            Err("%s: malformed map node %u", t.name, next);
            break;
        }
        t.used.insert(next);
        t.map.insert(t.map.end(), m + 14, m + 14 + 492);
        next = U32(m);
    }
    t.ok = true;
    return true;
}

// Goes down the tree one level at a time rather than by recursion, because the left-to-right list
// of a level also tells what the sibling links should be. It returns at once where reading on
// would use unusable numbers or offsets, and in that case the map is not compared.
void Checker::WalkTree(Tree& t) {
    if (!t.ok) return;
    if (t.depth == 0) {
        if (t.root != 0 || t.nrecs != 0) Err("%s: empty tree with root %u and %u records", t.name, t.root, t.nrecs);
    } else {
        std::vector<uint32_t> level{t.root};
        // The root has no parent, so its expected key is empty and the comparison is skipped.
        std::vector<std::vector<uint8_t>> levelKeys{{}};  // expected first key of each node (from its parent)
        std::vector<uint8_t> lastLeafKey;
        uint32_t leafRecs = 0;
        for (uint32_t d = 0; d < t.depth && !level.empty(); ++d) {
            const bool leafLevel = d + 1 == t.depth;
            std::vector<uint32_t> nextLevel;
            std::vector<std::vector<uint8_t>> nextKeys;
            for (size_t i = 0; i < level.size(); ++i) {
                const uint32_t n = level[i];
                if (n == 0 || n >= t.nnodes) {
                    Err("%s: node number %u out of range", t.name, n);
                    return;
                }
                // This catches a child shared by two parents, a loop, and an index entry that
                // points at the header or a map node.
                if (!t.used.insert(n).second) {
                    Err("%s: node %u reached twice", t.name, n);
                    return;
                }
                const uint8_t* nd = ForkBlock(t.extents, n);
                if (!nd) {
                    Err("%s: node %u outside the tree file", t.name, n);
                    return;
                }
                const uint32_t flink = U32(nd), blink = U32(nd + 4);
                const int8_t kind = int8_t(nd[8]);
                const unsigned height = nd[9], nrecs = U16(nd + 10);
                if (kind != (leafLevel ? -1 : 0)) Err("%s: node %u kind %d at level %u", t.name, n, kind, d);
                // Height counts up from the leaves while d counts down from the root: in a tree of
                // depth 3 the root has height 3 and the leaves height 1.
                if (height != t.depth - d) Err("%s: node %u height %u, expected %u", t.name, n, height, t.depth - d);
                if (nrecs == 0 || nrecs > 35) {
                    Err("%s: node %u holds %u records", t.name, n, nrecs);
                    return;
                }
                // Siblings are neighbours in the level list, with 0 at either end.
                const uint32_t wantB = i > 0 ? level[i - 1] : 0, wantF = i + 1 < level.size() ? level[i + 1] : 0;
                if (blink != wantB) Err("%s: node %u back link %u, expected %u", t.name, n, blink, wantB);
                if (flink != wantF) Err("%s: node %u forward link %u, expected %u", t.name, n, flink, wantF);
                std::vector<uint16_t> off(nrecs + 1);
                // There is one offset more than there are records; the last marks the start of
                // free space and so bounds the last record.
                for (unsigned k = 0; k <= nrecs; ++k) off[k] = U16(nd + 512 - 2 * (k + 1));
                // Offsets that start at 14, rise strictly and stop before the offset table keep
                // each record inside the node. With 3 records the table takes 8 bytes, so free
                // space may start at 504 at the latest.
                bool offsOk = off[0] == 14 && off[nrecs] <= 512 - 2 * (nrecs + 1);
                for (unsigned k = 0; k < nrecs; ++k) offsOk = offsOk && off[k] < off[k + 1];
                if (!offsOk) {
                    Err("%s: node %u record offsets", t.name, n);
                    return;
                }
                const uint8_t* prevKey = nullptr;
                for (unsigned k = 0; k < nrecs; ++k) {
                    const uint8_t* rec = nd + off[k];
                    const unsigned len = off[k + 1] - off[k];
                    const unsigned klen = rec[0];
                    // Data begins at an even offset after the length byte and key: a key length of
                    // 6 gives 8, 7 gives 8 and 37 gives 38.
                    const unsigned dataOff = (1 + klen + 1) & ~1u;
                    // The lower limit guarantees that the parent id and name length byte can be
                    // read from a catalog key, which Compare() and CheckCatalog() rely on.
                    if (1 + klen > len || klen > (t.catalog ? 37u : 7u) || (t.catalog ? klen < 6 : klen < 7)) {
                        Err("%s: node %u record %u key length %u", t.name, n, k, klen);
                        return;
                    }
                    if (prevKey && Compare(t, prevKey, rec) >= 0) Err("%s: node %u keys out of order at %u", t.name, n, k);
                    prevKey = rec;
                    // Index keys are stored at full length and leaf keys may be shorter, so the
                    // two are matched with Compare() and not byte by byte.
                    if (k == 0 && !levelKeys[i].empty() && Compare(t, levelKeys[i].data(), rec) != 0)
                        Err("%s: index key for node %u differs from its first key", t.name, n);
                    if (!leafLevel) {
                        if (klen != (t.catalog ? 37u : 7u)) Err("%s: index node %u key length %u", t.name, n, klen);
                        if (dataOff + 4 > len) {
                            Err("%s: index node %u record %u too short", t.name, n, k);
                            return;
                        }
                        // The data of an index record is the number of the child node, and its key
                        // is what that child must begin with.
                        nextLevel.push_back(U32(rec + dataOff));
                        nextKeys.emplace_back(rec, rec + 1 + klen);
                    } else {
                        // Only the first record needs this test, since order within the node is
                        // checked above.
                        if (!lastLeafKey.empty() && k == 0 && Compare(t, lastLeafKey.data(), rec) >= 0)
                            Err("%s: leaf %u starts below the previous leaf", t.name, n);
                        ++leafRecs;
                        // The key keeps its length byte, so offsets into it are the same as in the
                        // node. If the record ends before the even data offset, min() yields empty
                        // data instead of a reversed range.
                        t.leaves.emplace_back(std::vector<uint8_t>(rec, rec + 1 + klen),
                                              std::vector<uint8_t>(rec + std::min(dataOff, len), rec + len));
                    }
                }
                // A node has at least one record here, so prevKey points at its last one.
                if (leafLevel) lastLeafKey.assign(prevKey, prevKey + 1 + prevKey[0]);
            }
            if (leafLevel) {
                if (t.fnode != level.front()) Err("%s: first leaf %u, header says %u", t.name, level.front(), t.fnode);
                if (t.lnode != level.back()) Err("%s: last leaf %u, header says %u", t.name, level.back(), t.lnode);
            }
            level = nextLevel;
            levelKeys = nextKeys;
        }
        if (leafRecs != t.nrecs) Err("%s: %u leaf records, header says %u", t.name, leafRecs, t.nrecs);
    }
    // The node map marks exactly the nodes in use.
    uint32_t usedCount = 0;
    // Stops where the map ends, which may be short of the node count if the chain was broken.
    for (uint32_t n = 0; n < t.nnodes && n / 8 < t.map.size(); ++n) {
        // The highest bit comes first: node 10 is bit 0x20 of byte 1.
        const bool bit = t.map[n / 8] & (0x80 >> (n % 8));
        const bool inUse = t.used.count(n) != 0;
        if (bit != inUse) Err("%s: map bit of node %u is %d but the node is %s", t.name, n, int(bit), inUse ? "used" : "free");
        usedCount += inUse;
    }
    if (t.nnodes - usedCount != t.freeNodes)
        Err("%s: %u free nodes, header says %u", t.name, t.nnodes - usedCount, t.freeNodes);
}

// Records the owner of each block in the extent and gives up at the first conflict, so a bad
// extent costs one message and not one per block. The blocks after the conflict stay unclaimed by
// this owner.
void Checker::Claim(uint32_t start, uint32_t count, const std::string& owner) {
    for (uint32_t a = start; a < start + count; ++a) {
        if (a >= fNmAlBlks) {
            Err("%s: allocation block %u outside the volume", owner.c_str(), a);
            return;
        }
        if (!fOwner[a].empty()) {
            Err("allocation block %u used by %s and %s", a, fOwner[a].c_str(), owner.c_str());
            return;
        }
        fOwner[a] = owner;
    }
}

// Gathers the extents of a fork: first the three in rec0, then overflow records until pylen is
// covered. With 1024-byte allocation blocks, a 10240-byte fork whose first extents hold 6 blocks
// looks up the record for block 6 and ends when the total is 10. The blocks are claimed for the
// owner, and the returned list leaves out empty slots.
std::vector<Extent> Checker::ForkExtents(uint8_t fork, uint32_t id, const uint8_t* rec0, uint32_t pylen,
                                         const std::string& owner) {
    std::vector<Extent> all;
    uint32_t total = 0;
    // Used slots must come first in a record. An extent found after an empty one is reported but
    // still counted.
    auto add = [&](const std::vector<Extent>& rec) {
        bool ended = false;
        for (const Extent& e : rec) {
            if (e.count == 0) {
                ended = true;
                continue;
            }
            if (ended) Err("%s: extent after an empty slot", owner.c_str());
            all.push_back(e);
            total += e.count;
        }
    };
    add(ExtRec(rec0));
    while (uint64_t(total) * fAlBlkSiz < pylen) {
        // Built exactly like a stored extents key, with length byte and big-endian fields, so that
        // memcmp can find it. The block number is how many blocks precede the record.
        std::vector<uint8_t> key = {7, fork, uint8_t(id >> 24), uint8_t(id >> 16), uint8_t(id >> 8), uint8_t(id),
                                    uint8_t(total >> 8), uint8_t(total)};
        const auto it = std::find_if(fExt.leaves.begin(), fExt.leaves.end(), [&](const auto& l) {
            return l.first.size() == 8 && memcmp(l.first.data(), key.data(), 8) == 0;
        });
        if (it == fExt.leaves.end() || it->second.size() < 12) {
            Err("%s: no extents record for block %u", owner.c_str(), total);
            break;
        }
        fUsedOverflow.insert(key);
        const uint32_t before = total;
        add(ExtRec(it->second.data()));
        // Without this, a record that adds nothing would be looked up again for ever.
        if (total == before) {
            Err("%s: empty extents record at %u", owner.c_str(), before);
            break;
        }
    }
    // The physical length must match the extents exactly, so blocks beyond it are reported as well
    // as missing ones.
    if (uint64_t(total) * fAlBlkSiz != pylen)
        Err("%s: extents hold %u blocks, physical length is %u bytes", owner.c_str(), total, pylen);
    for (const Extent& e : all) Claim(e.start, e.count, owner);
    return all;
}

// One pass over the leaves collects directories, threads, ids and child counts, and claims the
// blocks of files. Cross-checks wait until the pass is done, because a record may refer to one
// that comes later in key order.
void Checker::CheckCatalog() {
    struct Dir {
        uint32_t parid;
        std::vector<uint8_t> name;
        uint32_t valence;
    };
    std::map<uint32_t, Dir> dirs;
    std::map<uint32_t, std::pair<uint32_t, std::vector<uint8_t>>> threads, fileThreads;
    // Files and directories counted by parent id; threads are left out, as they do not add to a
    // directory's valence.
    std::map<uint32_t, uint32_t> children;
    std::set<uint32_t> fileIds, fileWithThread;
    uint32_t rootFiles = 0, rootDirs = 0;
    for (const auto& [key, data] : fCat.leaves) {
        const uint32_t parid = U32(key.data() + 2);
        const unsigned nlen = key[6];
        // The stored name length is clipped to the bytes the key really has.
        const std::vector<uint8_t> name(key.begin() + 7, key.begin() + 7 + std::min<size_t>(nlen, key.size() - 7));
        if (data.empty()) {
            Err("catalog: record without data");
            continue;
        }
        const uint8_t type = data[0];
        const std::string label = "'" + std::string(name.begin(), name.end()) + "' in " + std::to_string(parid);
        if (type == 1 || type == 2) {
            if (nlen == 0 || nlen > 31) Err("catalog: %s name length %u", label.c_str(), nlen);
            ++children[parid];
        }
        if (type == 1) {
            // A short record is dropped before its fields are read. Its parent has already counted
            // it as a child.
            if (data.size() < 70) { Err("catalog: short directory record %s", label.c_str()); continue; }
            const uint32_t id = U32(data.data() + 6);
            if (dirs.count(id) || fileIds.count(id)) Err("catalog: id %u used twice", id);
            dirs[id] = {parid, name, U16(data.data() + 4)};
            // The root directory has id 2. Its own record lies under parent 1 and is therefore not
            // counted here.
            if (parid == 2) ++rootDirs;
            if (id >= fNxtCNID) Err("catalog: directory id %u not below next id %u", id, fNxtCNID);
            // Ids below 16 are reserved, and the root is the one directory allowed to have such an
            // id.
            if (id != 2 && id < 16) Err("catalog: directory id %u is reserved", id);
        } else if (type == 2) {
            if (data.size() < 102) { Err("catalog: short file record %s", label.c_str()); continue; }
            const uint8_t* d = data.data();
            const uint32_t id = U32(d + 20);
            if (dirs.count(id) || fileIds.count(id)) Err("catalog: id %u used twice", id);
            fileIds.insert(id);
            // This flag says that the file has a thread record; file threads are matched against
            // it below.
            if (d[2] & 0x02) fileWithThread.insert(id);
            if (parid == 2) ++rootFiles;
            if (id >= fNxtCNID) Err("catalog: file id %u not below next id %u", id, fNxtCNID);
            if (id < 16) Err("catalog: file id %u is reserved", id);
            const uint32_t lg = U32(d + 26), py = U32(d + 30), rlg = U32(d + 36), rpy = U32(d + 40);
            if (lg > py) Err("catalog: %s data length %u beyond physical %u", label.c_str(), lg, py);
            if (rlg > rpy) Err("catalog: %s resource length %u beyond physical %u", label.c_str(), rlg, rpy);
            // The first extents of the two forks are 12 bytes each, at 74 and 86, so they end at
            // 98, inside the 102 bytes checked above.
            ForkExtents(0x00, id, d + 74, py, "data fork of " + label);
            ForkExtents(0xFF, id, d + 86, rpy, "resource fork of " + label);
        } else if (type == 3 || type == 4) {
            // Threads may be stored at their real length, ending with the name.
            if (data.size() < 15 || data.size() < 15u + std::min<unsigned>(data[14], 31)) {
                Err("catalog: short thread record for %u", parid);
                continue;
            }
            if (nlen != 0) Err("catalog: thread key for %u carries a name", parid);
            // A thread is filed under the item's own id with an empty name, and its data leads
            // back to the parent and name. Here parid is therefore the id of the directory or file
            // itself.
            auto& m = type == 3 ? threads : fileThreads;
            const unsigned tl = std::min<unsigned>(data[14], 31);
            m[parid] = {U32(data.data() + 10), std::vector<uint8_t>(data.begin() + 15, data.begin() + 15 + tl)};
        } else {
            Err("catalog: record type %u for %s", unsigned(type), label.c_str());
        }
    }
    fR.files = uint32_t(fileIds.size());
    fR.dirs = uint32_t(dirs.size());

    const auto root = dirs.find(2);
    if (root == dirs.end()) {
        Err("catalog: no root directory");
    } else {
        if (root->second.parid != 1) Err("catalog: root directory's parent is %u", root->second.parid);
        // Compared by collation, so a difference in case alone is accepted.
        if (CompareName(root->second.name.data(), unsigned(root->second.name.size()), fVolName.data(),
                        unsigned(fVolName.size())) != 0)
            Err("catalog: root directory name differs from the volume name");
    }
    for (const auto& [id, d] : dirs) {
        const auto t = threads.find(id);
        if (t == threads.end()) {
            Err("catalog: directory %u has no thread", id);
        } else if (t->second.first != d.parid || t->second.second != d.name) {
            Err("catalog: thread of directory %u names another parent or name", id);
        }
        const uint32_t n = children.count(id) ? children[id] : 0;
        if (d.valence != n) Err("catalog: directory %u valence %u, holds %u", id, d.valence, n);
        if (id != 2 && !dirs.count(d.parid)) Err("catalog: directory %u's parent %u does not exist", id, d.parid);
    }
    for (const auto& [id, t] : threads)
        if (!dirs.count(id)) Err("catalog: directory thread %u without its directory", id);
    for (const auto& [id, t] : fileThreads)
        if (!fileWithThread.count(id)) Err("catalog: file thread %u without its file", id);
    // Parent 1 holds only the root and has no directory record of its own.
    for (const auto& [parid, n] : children)
        if (parid != 1 && !dirs.count(parid)) Err("catalog: %u entries in missing directory %u", n, parid);

    if (fFilCnt != fileIds.size()) Err("MDB: file count %u, catalog holds %zu", fFilCnt, fileIds.size());
    // The stored count leaves out the root. The test for an empty map keeps size() - 1 from
    // wrapping round.
    if (!dirs.empty() && fDirCnt != dirs.size() - 1)
        Err("MDB: directory count %u, catalog holds %zu besides the root", fDirCnt, dirs.size() - 1);
    // These two counts cover only what lies directly in the root, unlike the volume-wide totals
    // above.
    if (fNmFls != rootFiles) Err("MDB: root file count %u, root holds %u", fNmFls, rootFiles);
    if (fNmRtDirs != rootDirs) Err("MDB: root directory count %u, root holds %u", fNmRtDirs, rootDirs);
}

// Needs the claims of both tree files and of the catalog's forks, so it comes last.
void Checker::CheckAllocation() {
    for (const auto& [key, data] : fExt.leaves) {
        if (key.size() == 8 && !fUsedOverflow.count(key))
            Err("extents: record for file %u fork %u block %u belongs to no fork", U32(key.data() + 2),
                unsigned(key[1]), unsigned(U16(key.data() + 6)));
    }
    uint32_t mismatches = 0, freeBits = 0;
    for (uint32_t a = 0; a < fNmAlBlks; ++a) {
        // A bitmap block holds 4096 bits. Allocation block 5000 is in the second one at bit 904,
        // which is the top bit of byte 113.
        const uint8_t* b = Block(fVbmSt + a / 4096);
        const bool bit = b && (b[(a % 4096) / 8] & (0x80 >> (a % 8)));
        if (!bit) ++freeBits;
        // A block must be marked exactly when it has an owner. Only the first five differences are
        // spelled out; the total follows after the loop.
        if (bit != !fOwner[a].empty() && mismatches++ < 5)
            Err("bitmap: allocation block %u is %s but %s", a, bit ? "marked" : "clear",
                fOwner[a].empty() ? "unused" : ("used by " + fOwner[a]).c_str());
    }
    if (mismatches > 5) Err("bitmap: %u blocks differ from the extents in use", mismatches);
    // Taken from the bitmap as stored, not from the claims, so it may differ from what the extents
    // suggest.
    fR.freeBlocks = freeBits;
    if (freeBits != fFreeBks) Err("MDB: free block count %u, bitmap has %u clear", fFreeBks, freeBits);
}

// Reads the MDB in block 2 and then runs the steps in order of dependence. It returns early on
// values that later steps divide by or use for addressing.
void Checker::Run() {
    const uint8_t* m = Block(2);
    // The minimum of four blocks also keeps fBlocks - 2 below from wrapping.
    if (!m || fBlocks < 4) {
        Err("volume too small");
        return;
    }
    if (U16(m) != 0x4244) {
        Err("MDB: signature %04x", unsigned(U16(m)));
        return;
    }
    fNmFls = U16(m + 0x0C);
    fVbmSt = U16(m + 0x0E);
    fNmAlBlks = U16(m + 0x12);
    fAlBlkSiz = U32(m + 0x14);
    fAlBlSt = U16(m + 0x1C);
    fNxtCNID = U32(m + 0x1E);
    fFreeBks = U16(m + 0x22);
    fVolName.assign(m + 0x25, m + 0x25 + std::min<unsigned>(m[0x24], 27));
    fNmRtDirs = U16(m + 0x52);
    fFilCnt = U32(m + 0x54);
    fDirCnt = U32(m + 0x58);
    if (m[0x24] == 0 || m[0x24] > 27) Err("MDB: volume name length %u", unsigned(m[0x24]));
    // Must be a non-zero multiple of 512, since ForkBlock() divides by the quotient.
    if (fAlBlkSiz == 0 || fAlBlkSiz % 512) {
        Err("MDB: allocation block size %u", fAlBlkSiz);
        return;
    }
    fLpa = fAlBlkSiz / 512;
    // After this test, an allocation block number below fNmAlBlks lies within the volume. The sum
    // is done in 64 bits so that it cannot overflow.
    if (uint64_t(fAlBlSt) + uint64_t(fNmAlBlks) * fLpa > fBlocks) {
        Err("MDB: allocation area ends past the volume");
        return;
    }
    // The bitmap follows the MDB, at block 3 or later, and its length is rounded up: 4096
    // allocation blocks need one block and 4097 need two.
    if (fVbmSt < 3 || fVbmSt + (fNmAlBlks + 4095) / 4096 > fAlBlSt) Err("MDB: bitmap overlaps other structures");
    if (!(U16(m + 0x0A) & 0x0100)) Err("MDB: volume not marked cleanly unmounted");
    if (fNxtCNID < 16) Err("MDB: next node id %u", fNxtCNID);
    // The copy sits in the last block but one, so the result depends on the block count given to
    // Check().
    const uint8_t* alt = Block(fBlocks - 2);
    if (!alt || U16(alt) != 0x4244) Err("alternate MDB missing");

    // Claim() indexes this by allocation block, so it has to be sized before the first claim.
    fOwner.assign(fNmAlBlks, std::string());
    fExt.fileSize = U32(m + 0x82);
    fExt.extents = ExtRec(m + 0x86);
    fCat.fileSize = U32(m + 0x92);
    fCat.extents = ExtRec(m + 0x96);
    if (!LoadTree(fExt)) return;
    WalkTree(fExt);
    // The extents file itself has only the MDB's three extents.
    {
        std::vector<Extent> all;
        uint32_t total = 0;
        for (const Extent& e : fExt.extents) total += e.count;
        if (uint64_t(total) * fAlBlkSiz != fExt.fileSize)
            Err("extents file: MDB extents hold %u blocks for %u bytes", total, fExt.fileSize);
        for (const Extent& e : fExt.extents) Claim(e.start, e.count, "extents file");
    }
    // File id 4 is the catalog. The full extent list replaces the MDB's three before LoadTree()
    // reads through it, as a large catalog may continue in the extents tree.
    fCat.extents = ForkExtents(0x00, 4, m + 0x96, fCat.fileSize, "catalog file");
    if (!LoadTree(fCat)) return;
    WalkTree(fCat);
    // These are filled only when both trees could be loaded, and otherwise keep their zeros.
    fR.catDepth = fCat.depth;
    fR.catLeafRecords = uint32_t(fCat.leaves.size());
    fR.catNodesUsed = uint32_t(fCat.used.size());
    fR.extDepth = fExt.depth;
    fR.extLeafRecords = uint32_t(fExt.leaves.size());
    CheckCatalog();
    CheckAllocation();
}

}  // namespace

std::string Report::Text() const {
    std::ostringstream out;
    for (const std::string& e : errors) out << e << "\n";
    return out.str();
}

// Nothing is thrown for a missing image or an offset past its end; the report then carries a
// single error.
Report Check(const uint8_t* image, size_t size, size_t offset, size_t numBlocks) {
    Report r;
    if (!image || offset > size) {
        r.errors.push_back("no image");
        return r;
    }
    // A trailing partial block is ignored: 819284 bytes with offset 84 make 1600 blocks. A
    // numBlocks larger than the buffer holds has no effect.
    size_t blocks = (size - offset) / kBlock;
    if (numBlocks && numBlocks < blocks) blocks = numBlocks;
    Checker(image + offset, blocks, r).Run();
    return r;
}

}  // namespace HFSCheck
