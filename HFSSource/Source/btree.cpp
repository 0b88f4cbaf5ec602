// btree.cpp: the extents-overflow and catalog B*-trees: header and node map, search, ordered
// traversal, insertion with node splits, deletion with merges, and growth of the tree file.
//
// Every descent checks node kinds and heights against the header's depth, so a damaged tree whose
// links loop or point across levels fails with an error instead of being followed.

#include "internal.h"

#include <cstring>

namespace hfsi {

namespace {

// Offsets of the header node's three records, then of its free space. They are stored backwards
// from the node's end, so the four 2-byte entries fill the 8 bytes from 0x1F8 on.
constexpr uint16_t kHeaderOffsets[4] = {0x0E, 0x78, 0xF8, 0x1F8};
constexpr unsigned kMapNodeBits = kMapNodeRecSize * 8;

// One level of a descent: the node and the record index chosen in it.
struct Path {
    // Level 0 is the root and level depth - 1 the leaf. The nodes are copies, which the insert and
    // delete steps change and write back themselves.
    unsigned depth = 0;
    Node nodes[kMaxDepth];
    // In index levels, the record whose child was followed, at least 0; in the leaf it stays -1
    // when the key sorts before every record.
    int idx[kMaxDepth] = {};
};

// Builds an empty map node with zero links, so it ends the chain until another node is linked
// behind it. Its two offsets give the start of the single map record and the free space after it.
void SetupMapNode(uint8_t* raw) {
    memset(raw, 0, kNodeSize);
    raw[8] = uint8_t(kNodeMap);
    Put16(raw + 10, 1);
    Put16(raw + kNodeSize - 2, kNodeDescSize);
    Put16(raw + kNodeSize - 4, kNodeDescSize + kMapNodeRecSize);
}

bool ValidMapNode(const uint8_t* raw) {
    return int8_t(raw[8]) == kNodeMap && Get16(raw + 10) == 1 &&
           Get16(raw + kNodeSize - 2) == kNodeDescSize &&
           Get16(raw + kNodeSize - 4) == kNodeDescSize + kMapNodeRecSize;
}

Bytes IndexRecord(BTree* bt, const uint8_t* key, uint32_t child) {
    // Index records carry keys padded to the tree's maximum key length.
    const unsigned klen = bt->maxKeyLen;
    // The child pointer starts at an even offset after the length byte and key: a maximum key
    // length of 37 gives (1 + 37 + 1) & ~1 = 38 and a 42-byte record, a length of 7 gives 8 and 12
    // bytes.
    const unsigned dataOff = (1 + klen + 1) & ~1u;
    Bytes rec(dataOff + 4, 0);
    // A shorter key keeps zero bytes behind it and a longer one is cut. The length byte always
    // says klen, which lets IndexChild find the pointer from the record alone.
    const unsigned copy = key[0] < klen ? key[0] : klen;
    memcpy(rec.data() + 1, key + 1, copy);
    rec[0] = uint8_t(klen);
    Put32(rec.data() + dataOff, child);
    return rec;
}

uint32_t IndexChild(const Bytes& rec) {
    const unsigned dataOff = (1u + rec[0] + 1u) & ~1u;
    return Get32(rec.data() + dataOff);
}

// Walks from the root to the leaf that holds `key` or would hold it.
int Descend(BTree* bt, const uint8_t* key, Path& p) {
    const unsigned depth = bt->hdr.depth;
    // The depth also bounds the writes into the fixed arrays of Path, so it is checked before the
    // first level is read.
    if (depth == 0 || depth > kMaxDepth) return Fail(EIO, "malformed b*-tree header node");
    uint32_t nnum = bt->hdr.root;
    p.depth = depth;
    for (unsigned level = 0; level < depth; ++level) {
        Node& n = p.nodes[level];
        if (NodeRead(bt, nnum, n) < 0) return -1;
        const bool leafLevel = level + 1 == depth;
        // Heights count up from the leaf: with depth 3 the root must have height 3 and the leaf 1.
        // An empty node is refused because there would be no child to follow.
        if (n.kind != (leafLevel ? kNodeLeaf : kNodeIndex) || n.height != depth - level || n.nrecs == 0)
            return Fail(EIO, "unexpected b*-tree node");
        bool found;
        int i = NodeSearch(n, key, &found);
        if (!leafLevel) {
            // A key below every key in the tree still belongs in the leftmost leaf, so the descent
            // takes the first child.
            if (i < 0) i = 0;
            nnum = n.ChildPtr(unsigned(i));
        }
        p.idx[level] = i;
    }
    return 0;
}

int SetSiblingLink(BTree* bt, uint32_t nnum, bool back, uint32_t value) {
    // Node 0 is the header and stands for "no neighbour", so callers can pass a link without
    // testing it for the end of the chain.
    if (nnum == 0) return 0;
    Node n;
    if (NodeRead(bt, nnum, n) < 0) return -1;
    if (back)
        n.blink = value;
    else
        n.flink = value;
    return NodeWrite(n);
}

// After the first record of the node at `level` changed, rewrites the index keys above it.
int UpdateParentKeys(BTree* bt, Path& p, unsigned level, const Bytes& firstRec) {
    Bytes key(firstRec);
    while (level > 0) {
        Node& parent = p.nodes[level - 1];
        const unsigned pi = unsigned(p.idx[level - 1]);
        std::vector<Bytes> recs = NodeRecords(parent);
        // Only the key is replaced; the child pointer is carried over from the old record.
        recs[pi] = IndexRecord(bt, key.data(), IndexChild(recs[pi]));
        if (!NodeRecordsFit(recs)) return Fail(EIO, "b*-tree index key does not fit");
        NodeCompose(parent, recs);
        if (NodeWrite(parent) < 0) return -1;
        // A parent's own first key changed only if its record 0 was rewritten; otherwise the
        // levels above are still right.
        if (pi != 0) break;
        key = recs[0];
        --level;
    }
    return 0;
}

// Splits `recs` where the two halves hold about the same number of bytes, both fitting a node.
size_t SplitPoint(const std::vector<Bytes>& recs) {
    auto fits = [](size_t count, size_t bytes) {
        // Besides the record bytes, a node needs a 2-byte offset for each record and one more for
        // the free space.
        return count <= kMaxNodeRecs && bytes + 2 * (count + 1) <= kNodeSize - kNodeDescSize;
    };
    size_t total = 0;
    for (const Bytes& r : recs) total += r.size();
    // A result of 0 means that no split fits. Sizes 100, 200 and 120 give differences of 220 at k
    // = 1 and 180 at k = 2, so the split falls before the third record.
    size_t best = 0, bestDiff = SIZE_MAX, left = 0;
    for (size_t k = 1; k < recs.size(); ++k) {
        left += recs[k - 1].size();
        const size_t right = total - left;
        if (!fits(k, left) || !fits(recs.size() - k, right)) continue;
        const size_t diff = left > right ? left - right : right - left;
        if (diff < bestDiff) {
            bestDiff = diff;
            best = k;
        }
    }
    return best;
}

// Inserts `rec` at `pos` in the path's node at `level`, splitting the node if it is full and then
// inserting an entry for the new right half one level up. That recursion passes a position of at
// least 1, so `pos` can be 0 only in the leaf.
int InsertAt(BTree* bt, Path& p, unsigned level, unsigned pos, const Bytes& rec) {
    Node& n = p.nodes[level];
    std::vector<Bytes> recs = NodeRecords(n);
    recs.insert(recs.begin() + long(pos), rec);
    if (NodeRecordsFit(recs)) {
        NodeCompose(n, recs);
        if (NodeWrite(n) < 0) return -1;
        return (pos == 0 && level > 0) ? UpdateParentKeys(bt, p, level, recs[0]) : 0;
    }

    const size_t k = SplitPoint(recs);
    if (k == 0) return Fail(EIO, "malformed b*-tree node");
    uint32_t rnum;
    if (BTreeNewNode(bt, &rnum) < 0) return -1;
    std::vector<Bytes> left(recs.begin(), recs.begin() + long(k));
    std::vector<Bytes> right(recs.begin() + long(k), recs.end());

    Node r;
    NodeInit(r, bt, rnum, n.kind, n.height);
    r.blink = n.nnum;
    // The new node goes between n and its old right neighbour. n keeps its number and the left
    // half, so the parent's pointer to it stays valid.
    r.flink = n.flink;
    NodeCompose(r, right);
    // Saved before n.flink is overwritten, since the old neighbour's back link must still be
    // turned to the new node.
    const uint32_t oldFlink = n.flink;
    n.flink = rnum;
    NodeCompose(n, left);
    if (NodeWrite(r) < 0 || NodeWrite(n) < 0) return -1;
    if (SetSiblingLink(bt, oldFlink, true, rnum) < 0) return -1;
    if (n.kind == kNodeLeaf && bt->hdr.lnode == n.nnum) bt->hdr.lnode = rnum;

    if (level == 0) {
        // The root split: a new root one level higher points at both halves.
        uint32_t root;
        if (BTreeNewNode(bt, &root) < 0) return -1;
        Node nr;
        NodeInit(nr, bt, root, kNodeIndex, uint8_t(n.height + 1));
        NodeCompose(nr, {IndexRecord(bt, left[0].data(), n.nnum), IndexRecord(bt, right[0].data(), rnum)});
        if (NodeWrite(nr) < 0) return -1;
        bt->hdr.root = root;
        bt->hdr.depth = uint16_t(bt->hdr.depth + 1);
        return 0;
    }
    // A new smallest key must reach the parents before the right half is added: UpdateParentKeys
    // changes the copies in the path, and the InsertAt below composes the parent from them.
    if (pos == 0 && UpdateParentKeys(bt, p, level, left[0]) < 0) return -1;
    // The right half goes directly after the entry that was followed: if record 2 led to n, the
    // new entry becomes record 3.
    return InsertAt(bt, p, level - 1, unsigned(p.idx[level - 1] + 1), IndexRecord(bt, right[0].data(), rnum));
}

// Removes record `idx` from the path's node at `level`. A node that becomes empty is unlinked and
// freed, one whose rest fits into its left neighbour is merged into it, and in both cases the
// node's entry is deleted from the parent in the same way. Otherwise the node is rewritten in
// place.
int DeleteAt(BTree* bt, Path& p, unsigned level, unsigned idx) {
    Node& n = p.nodes[level];
    std::vector<Bytes> recs = NodeRecords(n);
    recs.erase(recs.begin() + long(idx));
    const bool leaf = n.kind == kNodeLeaf;

    if (recs.empty()) {
        if (level == 0) {
            // The last record of the tree is gone.
            BTreeFreeNode(bt, n.nnum);
            bt->hdr.root = bt->hdr.fnode = bt->hdr.lnode = 0;
            // Depth 0 marks an empty tree: searches then find nothing, and the next insert starts
            // a new root leaf.
            bt->hdr.depth = 0;
            return 0;
        }
        // Both neighbours must bypass n before it is freed, because BTreeNewNode may hand its
        // number out again.
        if (SetSiblingLink(bt, n.blink, false, n.flink) < 0) return -1;
        if (SetSiblingLink(bt, n.flink, true, n.blink) < 0) return -1;
        if (leaf) {
            if (bt->hdr.fnode == n.nnum) bt->hdr.fnode = n.flink;
            if (bt->hdr.lnode == n.nnum) bt->hdr.lnode = n.blink;
        }
        BTreeFreeNode(bt, n.nnum);
        return DeleteAt(bt, p, level - 1, unsigned(p.idx[level - 1]));
    }

    // The left neighbour may hang under another parent. That needs no extra work: its first key
    // does not change, so its index entry stays right, and only the entry for n has to go.
    if (level > 0 && n.blink != 0) {
        Node left;
        if (NodeRead(bt, n.blink, left) < 0) return -1;
        // The neighbour must point back at n; otherwise the merge would join nodes that are not
        // adjacent in key order.
        if (left.kind != n.kind || left.height != n.height || left.flink != n.nnum)
            return Fail(EIO, "unexpected b*-tree node");
        std::vector<Bytes> merged = NodeRecords(left);
        merged.insert(merged.end(), recs.begin(), recs.end());
        if (NodeRecordsFit(merged)) {
            left.flink = n.flink;
            NodeCompose(left, merged);
            if (NodeWrite(left) < 0) return -1;
            if (SetSiblingLink(bt, n.flink, true, left.nnum) < 0) return -1;
            if (leaf && bt->hdr.lnode == n.nnum) bt->hdr.lnode = left.nnum;
            BTreeFreeNode(bt, n.nnum);
            return DeleteAt(bt, p, level - 1, unsigned(p.idx[level - 1]));
        }
    }

    NodeCompose(n, recs);
    if (NodeWrite(n) < 0) return -1;
    // Deleting record 0 gives the node a new first key, which the index records above must repeat.
    return (idx == 0 && level > 0) ? UpdateParentKeys(bt, p, level, recs[0]) : 0;
}

}  // namespace

// Sets up the tree in memory only. The dirty flag makes a later BTreeWriteHeader write it out.
void BTreeInitEmpty(BTree* bt, uint16_t maxKeyLen) {
    memset(bt->hdrNode, 0, sizeof bt->hdrNode);
    bt->hdrNode[8] = uint8_t(kNodeHeader);
    Put16(bt->hdrNode + 10, 3);
    for (int i = 0; i < 4; ++i) Put16(bt->hdrNode + kNodeSize - 2 * (i + 1), kHeaderOffsets[i]);
    bt->hdr = BTHeader{};
    bt->hdr.nodeSize = kNodeSize;
    bt->hdr.keyLen = maxKeyLen;
    bt->maxKeyLen = maxKeyLen;
    bt->map.assign(kHeaderMapSize, 0);
    bt->mapNodes.clear();
    bt->mapRaw.clear();
    bt->mapTruncated = false;
    bt->dirty = true;
}

// Reads the header and the map into memory. The caller must have set vol, file and maxKeyLen,
// since the header's key length is compared with the last.
int BTreeLoad(BTree* bt) {
    Volume* vol = bt->vol;
    uint8_t* h = bt->hdrNode;
    if (bt->file.pylen < kNodeSize) return Fail(EIO, "malformed b*-tree header node");
    if (ForkReadBlock(vol, bt->file, 0, h) < 0) return -1;
    if (int8_t(h[8]) != kNodeHeader) return Fail(EIO, "malformed b*-tree header node");
    UnpackBTHeader(h + kNodeDescSize, bt->hdr);
    if (bt->hdr.nodeSize != kNodeSize) return Fail(EIO, "unsupported b*-tree node size");
    if (Get16(h + 10) != 3) return Fail(EIO, "malformed b*-tree header node");
    for (int i = 0; i < 4; ++i)
        if (Get16(h + kNodeSize - 2 * (i + 1)) != kHeaderOffsets[i])
            return Fail(EIO, "malformed b*-tree header node");

    // The counts must agree with the tree file and with each other before anything is sized by them.
    BTHeader& hd = bt->hdr;
    const uint32_t fileNodes = bt->file.pylen / kNodeSize;
    // Free nodes must be fewer than all nodes because the header itself is in use, and depth and
    // root must be zero together, as DeleteAt leaves them.
    if (hd.keyLen != bt->maxKeyLen || hd.nnodes == 0 || hd.nnodes > fileNodes ||
        hd.freeNodes >= hd.nnodes || hd.depth > kMaxDepth || (hd.depth == 0) != (hd.root == 0) ||
        hd.root >= hd.nnodes || hd.fnode >= hd.nnodes || hd.lnode >= hd.nnodes)
        return Fail(EIO, "malformed b*-tree header node");

    bt->map.assign(h + kHeaderMapOffset, h + kHeaderMapOffset + kHeaderMapSize);
    bt->mapNodes.clear();
    bt->mapRaw.clear();
    bt->mapTruncated = false;
    uint32_t next = Get32(h);
    // Each map node adds 3936 bits, so the loop ends once nnodes is covered, even if the links
    // form a circle. With 5000 nodes, the header's 2048 bits and one map node are enough.
    while (bt->map.size() * 8 < hd.nnodes && next != 0) {
        if (next >= hd.nnodes) return Fail(EIO, "malformed b*-tree map node");
        std::array<uint8_t, kNodeSize> raw;
        if (ForkReadBlock(vol, bt->file, next, raw.data()) < 0) return -1;
        if (!ValidMapNode(raw.data())) return Fail(EIO, "malformed b*-tree map node");
        bt->map.insert(bt->map.end(), raw.data() + kNodeDescSize,
                       raw.data() + kNodeDescSize + kMapNodeRecSize);
        bt->mapNodes.push_back(next);
        bt->mapRaw.push_back(raw);
        next = Get32(raw.data());
    }
    if (bt->map.size() * 8 < hd.nnodes) {
        // Nodes the map does not cover are taken as in use, so they are never handed out again.
        bt->mapTruncated = true;
        // Rounded up to whole bytes: 3000 nodes need 375, so a map holding only the header's 256
        // bytes gains 119 bytes of 0xFF.
        bt->map.resize((hd.nnodes + 7) / 8, 0xFF);
    }
    // The header and map nodes are in use whatever their bits say.
    bt->map[0] |= 0x80;
    for (uint32_t m : bt->mapNodes) bt->map[m / 8] |= uint8_t(0x80 >> (m % 8));
    bt->dirty = false;
    return 0;
}

int BTreeWriteHeader(BTree* bt) {
    if (!bt->dirty) return 0;
    Volume* vol = bt->vol;
    uint8_t* h = bt->hdrNode;
    PackBTHeader(h + kNodeDescSize, bt->hdr);
    memcpy(h + kHeaderMapOffset, bt->map.data(), kHeaderMapSize);
    if (!bt->mapNodes.empty()) Put32(h, bt->mapNodes[0]);
    if (ForkWriteBlock(vol, bt->file, 0, h) < 0) return -1;
    // The map is one run of bytes: the header's share first, then one slice for each map node in
    // chain order. mapNodes and mapRaw must keep that same order.
    size_t pos = kHeaderMapSize;
    for (size_t i = 0; i < bt->mapNodes.size(); ++i) {
        uint8_t* raw = bt->mapRaw[i].data();
        if (i + 1 < bt->mapNodes.size()) Put32(raw, bt->mapNodes[i + 1]);
        memcpy(raw + kNodeDescSize, bt->map.data() + pos, kMapNodeRecSize);
        pos += kMapNodeRecSize;
        if (ForkWriteBlock(vol, bt->file, bt->mapNodes[i], raw) < 0) return -1;
    }
    // What is known of the map has been written by now, but the tree stays dirty and the caller
    // gets an error.
    if (bt->mapTruncated) return Fail(EIO, "truncated b*-tree map");
    bt->dirty = false;
    return 0;
}

// A missing key is not an error: the call returns 0 with *found false and *idx at the record after
// which the key would go, or -1 if it comes before the first. An empty tree also gives -1, with
// leaf.nnum 0.
int BTreeSearch(BTree* bt, const uint8_t* key, Node& leaf, int* idx, bool* found) {
    *found = false;
    *idx = -1;
    leaf.nnum = 0;
    if (bt->hdr.depth == 0) return 0;
    Path p;
    if (Descend(bt, key, p) < 0) return -1;
    leaf = p.nodes[p.depth - 1];
    *idx = p.idx[p.depth - 1];
    *found = *idx >= 0 && bt->compare(leaf.Rec(unsigned(*idx)), key) == 0;
    return 0;
}

namespace {
// Reads the leaf after `node` into `next`, checking that it continues the tree's key order.
int ReadNextLeaf(BTree* bt, const Node& node, Node& next, bool once) {
    if (NodeRead(bt, node.flink, next, once) < 0) return -1;
    if (next.kind != kNodeLeaf || next.nrecs == 0 || next.height != node.height)
        return Fail(EIO, "unexpected b*-tree node");
    // Equal keys are refused too, so a leaf linked to itself fails here. The nrecs test keeps the
    // index of the last record from wrapping below zero.
    if (node.nrecs > 0 && bt->compare(next.Rec(0), node.Rec(node.nrecs - 1u)) <= 0)
        return Fail(EIO, "b*-tree leaf links out of order");
    return 0;
}
}  // namespace

// Moves to the next leaf record; 1 at the end of the tree. Crossing to the next leaf checks that the
// keys keep increasing, which stops a traversal of looping sibling links.
int BTreeNext(BTree* bt, Node& node, int* idx) {
    // An index of -1, as BTreeSearch leaves for a key before the first record, steps to record 0.
    if (*idx + 1 < int(node.nrecs)) {
        ++*idx;
        return 0;
    }
    if (node.flink == 0) return 1;
    // Read into a separate node, so that a failure leaves the caller's node and index as they
    // were.
    Node next;
    if (ReadNextLeaf(bt, node, next, false) < 0) return -1;
    node = next;
    *idx = 0;
    return 0;
}

// Does the same with two caller-owned nodes: the next leaf is read into the spare and the pointers
// are swapped, which saves copying a node. References into the old leaf last only until the next
// crossing reuses it.
int BTreeNext(BTree* bt, Node*& node, Node*& spare, int* idx) {
    if (*idx + 1 < int(node->nrecs)) {
        ++*idx;
        return 0;
    }
    if (node->flink == 0) return 1;
    if (ReadNextLeaf(bt, *node, *spare, true) < 0) return -1;
    Node* const was = node;
    node = spare;
    spare = was;
    *idx = 0;
    return 0;
}

int BTreeInsert(BTree* bt, const Bytes& record) {
    const uint8_t* key = record.data();
    // The first record creates a leaf that is root, first and last node at once.
    if (bt->hdr.depth == 0) {
        uint32_t nnum;
        if (BTreeNewNode(bt, &nnum) < 0) return -1;
        Node n;
        NodeInit(n, bt, nnum, kNodeLeaf, 1);
        NodeCompose(n, {record});
        if (NodeWrite(n) < 0) return -1;
        bt->hdr.root = bt->hdr.fnode = bt->hdr.lnode = nnum;
        bt->hdr.depth = 1;
    } else {
        Path p;
        if (Descend(bt, key, p) < 0) return -1;
        const unsigned leafLevel = p.depth - 1;
        const int i = p.idx[leafLevel];
        if (i >= 0 && bt->compare(p.nodes[leafLevel].Rec(unsigned(i)), key) == 0)
            return Fail(EIO, "b*-tree record already exists");
        // The search index is the record before the new one, so i = -1 inserts at 0. A failed
        // insert may already have changed nodes or the map, so the tree is still marked as
        // modified.
        if (InsertAt(bt, p, leafLevel, unsigned(i + 1), record) < 0) {
            ++bt->modCount;
            bt->dirty = true;
            return -1;
        }
    }
    ++bt->hdr.nrecs;
    ++bt->modCount;
    bt->dirty = true;
    return 0;
}

int BTreeDelete(BTree* bt, const uint8_t* key) {
    if (bt->hdr.depth == 0) return Fail(EIO, "empty b*-tree");
    Path p;
    if (Descend(bt, key, p) < 0) return -1;
    const unsigned leafLevel = p.depth - 1;
    const int i = p.idx[leafLevel];
    if (i < 0 || bt->compare(p.nodes[leafLevel].Rec(unsigned(i)), key) != 0)
        return Fail(EIO, "b*-tree record not found");
    // Set before DeleteAt, which can fail after it has already changed some nodes.
    ++bt->modCount;
    bt->dirty = true;
    if (DeleteAt(bt, p, leafLevel, unsigned(i)) < 0) return -1;
    if (bt->hdr.nrecs > 0) --bt->hdr.nrecs;

    // An index root left with one record gives way to its child.
    while (bt->hdr.depth > 1) {
        Node root;
        if (NodeRead(bt, bt->hdr.root, root) < 0) return -1;
        if (root.kind != kNodeIndex || root.nrecs != 1) break;
        const uint32_t child = root.ChildPtr(0);
        BTreeFreeNode(bt, root.nnum);
        bt->hdr.root = child;
        bt->hdr.depth = uint16_t(bt->hdr.depth - 1);
    }
    return 0;
}

// Replaces only the data of an existing record. The key stays the same, so no index record needs a
// change; the leaf is never split, and data that does not fit is refused before anything is
// written.
int BTreeReplace(BTree* bt, const uint8_t* key, const uint8_t* data, unsigned len) {
    Node leaf;
    int idx;
    bool found;
    if (BTreeSearch(bt, key, leaf, &idx, &found) < 0) return -1;
    if (!found) return Fail(EIO, "b*-tree record not found");
    const unsigned i = unsigned(idx);
    if (leaf.RecDataLen(i) == len) {
        // The data ends the record, so its start is found from the end: in a 110-byte record with
        // 70 bytes of data it begins at byte 40, after the key and any padding.
        memcpy(leaf.data + leaf.off[i] + (leaf.RecLen(i) - len), data, len);
    } else {
        std::vector<Bytes> recs = NodeRecords(leaf);
        const unsigned klen = 1u + leaf.Rec(i)[0];
        Key k;
        memcpy(k.b.data(), leaf.Rec(i), klen);
        recs[i] = MakeLeafRecord(k, data, len);
        if (!NodeRecordsFit(recs)) return Fail(EIO, "b*-tree record does not fit");
        NodeCompose(leaf, recs);
    }
    return NodeWrite(leaf);
}

int BTreeNewNode(BTree* bt, uint32_t* nnum) {
    if (bt->hdr.freeNodes == 0) return Fail(EIO, "b*-tree full");
    // Starts at 1 because node 0 is the header.
    for (uint32_t n = 1; n < bt->hdr.nnodes; ++n) {
        uint8_t& byte = bt->map[n / 8];
        if (byte == 0xFF) {
            // Skips the rest of a full byte: from n = 9 this gives 15, and the loop's increment
            // goes on to 16.
            n |= 7;
            continue;
        }
        // The highest bit of a byte is its lowest node: node 10 is bit 0x20 of byte 1.
        const uint8_t bit = uint8_t(0x80 >> (n % 8));
        if (!(byte & bit)) {
            byte |= bit;
            --bt->hdr.freeNodes;
            bt->dirty = true;
            *nnum = n;
            return 0;
        }
    }
    return Fail(EIO, "free b*-tree node not found");
}

void BTreeFreeNode(BTree* bt, uint32_t nnum) {
    // Freeing touches only the map in memory and writes no block, so the change is counted here
    // rather than by BlockWrite.
    ++bt->vol->changes;
    const uint8_t bit = uint8_t(0x80 >> (nnum % 8));
    // A node already free, or beyond the map, does not raise the free count a second time.
    if (nnum / 8 < bt->map.size() && (bt->map[nnum / 8] & bit)) {
        bt->map[nnum / 8] &= uint8_t(~bit);
        ++bt->hdr.freeNodes;
    }
    bt->dirty = true;
}

// Makes the tree `nnodes` nodes long, adding map nodes at the end of the chain as the map needs them.
int BTreeExtend(BTree* bt, uint32_t nnodes) {
    if (nnodes <= bt->hdr.nnodes) return 0;
    if (bt->mapTruncated) return Fail(EIO, "truncated b*-tree map");
    unsigned added = 0;
    while (bt->map.size() * 8 < nnodes) {
        bt->map.resize(bt->map.size() + kMapNodeRecSize, 0);
        ++added;
    }
    // The new nodes must count as free before the loop below, because the map nodes are themselves
    // taken from the tree with BTreeNewNode.
    bt->hdr.freeNodes += nnodes - bt->hdr.nnodes;
    bt->hdr.nnodes = nnodes;
    bt->dirty = true;
    for (unsigned i = 0; i < added; ++i) {
        uint32_t m;
        if (BTreeNewNode(bt, &m) < 0) return -1;
        std::array<uint8_t, kNodeSize> raw;
        // The map record stays zero here; BTreeWriteHeader copies the real bits in from bt->map.
        SetupMapNode(raw.data());
        if (bt->mapNodes.empty())
            Put32(bt->hdrNode, m);
        else
            Put32(bt->mapRaw.back().data(), m);
        bt->mapNodes.push_back(m);
        bt->mapRaw.push_back(raw);
    }
    static_assert(kMapNodeBits == 3936);
    return 0;
}

int BTreeSpace(BTree* bt, unsigned nrecs) {
    Volume* vol = bt->vol;
    // An insert can split one node on each level and add a new root, so each record may need depth
    // + 1 nodes: 2 records at depth 3 ask for 8.
    const uint32_t need = uint32_t(nrecs) * (bt->hdr.depth + 1u);
    while (bt->hdr.freeNodes < need) {
        // Growing the file may add a record to the extents tree, so room is made there first. The
        // test against vol->ext ends the recursion.
        if (bt != &vol->ext && BTreeSpace(&vol->ext, 1) < 0) return -1;
        if (ForkGrow(vol, bt->file) < 0) return -1;
        bt->file.lglen = bt->file.pylen;
        vol->flags |= kVolUpdateMDB | kVolUpdateAltMDB;
        const uint32_t total = bt->file.pylen / kNodeSize;
        // If growing the file brought no further node, the loop would never reach `need`, so it
        // stops with an error.
        if (total <= bt->hdr.nnodes) return Fail(EIO, "b*-tree full");
        if (BTreeExtend(bt, total) < 0) return -1;
    }
    return 0;
}

}  // namespace hfsi
