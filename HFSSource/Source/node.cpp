// node.cpp: one 512-byte B*-tree node: reading it through its tree file with the checks that keep a
// damaged node from being trusted, splitting it into records, and composing a node from records.

#include "internal.h"

#include <cstring>

namespace hfsi {

namespace {
constexpr int kNdFLink = 0, kNdBLink = 4, kNdType = 8, kNdNHeight = 9, kNdNRecs = 10;
constexpr unsigned kRecordSpace = kNodeSize - kNodeDescSize;
}  // namespace

// Checks the descriptor, the offset table and, for index and leaf nodes whose keys were not checked
// before, every key: lengths within the record, within the tree's maximum key length, and in strictly
// increasing order.
int NodeParse(Node& n, bool keysChecked) {
    const uint8_t* d = n.data;
    n.flink = Get32(d + kNdFLink);
    n.blink = Get32(d + kNdBLink);
    n.kind = int8_t(d[kNdType]);
    n.height = d[kNdNHeight];
    n.nrecs = Get16(d + kNdNRecs);
    if (n.nrecs > kMaxNodeRecs) return Fail(EIO, "too many b*-tree node records");
    for (unsigned i = 0; i <= n.nrecs; ++i) n.off[i] = Get16(d + kNodeSize - 2 * (i + 1));
    const unsigned limit = kNodeSize - 2 * (n.nrecs + 1u);
    if (n.off[0] != kNodeDescSize || n.off[n.nrecs] > limit) return Fail(EIO, "malformed b*-tree node");
    for (unsigned i = 0; i < n.nrecs; ++i)
        if (n.off[i + 1] <= n.off[i]) return Fail(EIO, "malformed b*-tree node");
    if (keysChecked || (n.kind != kNodeIndex && n.kind != kNodeLeaf)) return 0;

    BTree* bt = n.tree;
    for (unsigned i = 0; i < n.nrecs; ++i) {
        const uint8_t* r = n.Rec(i);
        const unsigned klen = r[0];
        if (klen > bt->maxKeyLen || 1 + klen > n.RecLen(i)) return Fail(EIO, "malformed b*-tree node");
        if (bt->isCatalog) {
            if (klen < 6 || r[6] > klen - 6) return Fail(EIO, "malformed b*-tree node");
        } else if (klen < kExtMaxKeyLen) {
            return Fail(EIO, "malformed b*-tree node");
        }
        if (n.kind == kNodeIndex && n.RecDataLen(i) < 4) return Fail(EIO, "malformed b*-tree node");
        if (i > 0 && bt->compare(n.Rec(i - 1), r) >= 0) return Fail(EIO, "malformed b*-tree node");
    }
    return 0;
}

int NodeRead(BTree* bt, uint32_t nnum, Node& n, bool once) {
    if (nnum >= bt->hdr.nnodes) return Fail(EIO, "read nonexistent b*-tree node");
    if (!bt->NodeInUse(nnum)) return Fail(EIO, "read unallocated b*-tree node");
    n.tree = bt;
    n.nnum = nnum;
    if (ForkReadBlock(bt->vol, bt->file, nnum, n.data, once) < 0) return -1;
    // Contents that passed every check before and have not changed since need only be laid out.
    const bool keysChecked = BlockLastReadChecked(bt->vol, bt);
    if (NodeParse(n, keysChecked) < 0) return -1;
    if (!keysChecked) BlockMarkLastRead(bt->vol, bt);
    return 0;
}

int NodeWrite(Node& n) {
    BTree* bt = n.tree;
    if (n.nnum >= bt->hdr.nnodes) return Fail(EIO, "write nonexistent b*-tree node");
    if (!bt->NodeInUse(n.nnum)) return Fail(EIO, "write unallocated b*-tree node");
    if (n.nrecs > kMaxNodeRecs) return Fail(EIO, "too many b*-tree node records");
    Put32(n.data + kNdFLink, n.flink);
    Put32(n.data + kNdBLink, n.blink);
    n.data[kNdType] = uint8_t(n.kind);
    n.data[kNdNHeight] = n.height;
    Put16(n.data + kNdNRecs, n.nrecs);
    return ForkWriteBlock(bt->vol, bt->file, n.nnum, n.data);
}

std::vector<Bytes> NodeRecords(const Node& n) {
    std::vector<Bytes> recs;
    recs.reserve(n.nrecs + 1u);
    for (unsigned i = 0; i < n.nrecs; ++i) recs.emplace_back(n.Rec(i), n.Rec(i) + n.RecLen(i));
    return recs;
}

bool NodeRecordsFit(const std::vector<Bytes>& recs) {
    if (recs.size() > kMaxNodeRecs) return false;
    size_t bytes = 2 * (recs.size() + 1);
    for (const Bytes& r : recs) bytes += r.size();
    return bytes <= kRecordSpace;
}

// Lays the records out after the descriptor and rebuilds the offset table; the caller has checked
// that they fit.
void NodeCompose(Node& n, const std::vector<Bytes>& recs) {
    memset(n.data + kNodeDescSize, 0, kRecordSpace);
    unsigned pos = kNodeDescSize;
    n.nrecs = uint16_t(recs.size());
    for (unsigned i = 0; i < recs.size(); ++i) {
        n.off[i] = uint16_t(pos);
        memcpy(n.data + pos, recs[i].data(), recs[i].size());
        pos += unsigned(recs[i].size());
    }
    n.off[recs.size()] = uint16_t(pos);
    for (unsigned i = 0; i <= recs.size(); ++i) Put16(n.data + kNodeSize - 2 * (i + 1), n.off[i]);
}

void NodeInit(Node& n, BTree* bt, uint32_t nnum, int8_t kind, uint8_t height) {
    memset(n.data, 0, sizeof n.data);
    n.tree = bt;
    n.nnum = nnum;
    n.flink = n.blink = 0;
    n.kind = kind;
    n.height = height;
    NodeCompose(n, {});
}

// Index of the last record whose key is at most `key`, or -1 when every key is greater.
int NodeSearch(const Node& n, const uint8_t* key, bool* found) {
    int lo = 0, hi = int(n.nrecs) - 1, best = -1;
    *found = false;
    while (lo <= hi) {
        const int mid = (lo + hi) / 2;
        const int c = n.tree->compare(n.Rec(unsigned(mid)), key);
        if (c == 0) {
            *found = true;
            return mid;
        }
        if (c < 0) {
            best = mid;
            lo = mid + 1;
        } else {
            hi = mid - 1;
        }
    }
    return best;
}

}  // namespace hfsi
