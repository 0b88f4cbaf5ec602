/*
 * HFSCheck.cpp: the consistency check of an HFS volume from its raw blocks (see VolumeCheck.h),
 * and the bitmap rewrite of `korvane check --fix-bitmap`.
 *
 * The extents tree is read first (its file lies wholly in the master directory block's three
 * extents), then the catalog through its own extents and any overflow records. Each tree is walked
 * from its root level by level and, separately, along the leaf chain from the header's first leaf;
 * every walk is bounded by the tree's node count and meets each node at most once, so no damage can
 * make it loop.
 */
#include "DiskImgDetail.h"
#include "VolumeCheck.h"
#include "layout.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <unordered_map>

namespace DiskImgLib {

namespace {

// The format's node ids, node kinds and record layout are the HFS library's own.
using namespace hfsi;

// The file treats a tree node and a disk block as the same size: ReadTreeFile stores one node per
// block and ParseNode finds the offset table from kBlk. LoadTree therefore rejects a header that
// gives another node size.
constexpr int kBlk = DiskFSHFS::kBlkSize;
// Byte offset in the raw master directory block, used to patch the free count in place so that the
// other bytes go back unchanged.
constexpr int kMdbFreeBksOffset = 0x22;
// The catalog's extents are taken from the raw block because ForkExtents expects the packed
// big-endian form, not the decoded array in fMdb.
constexpr int kMdbCTExtRecOffset = 0x96;
constexpr uint32_t kBadBlockFileId = 5;     // only in the extents tree: spared blocks (or an embedded volume)
// The bitmap has one bit per allocation block, so a 512-byte bitmap block covers 4096 of them.
constexpr uint32_t kBitsPerBitmapBlock = kBlk * 8;
constexpr int kMaxFolderDepth = DiskFSHFS::kMaxDirectoryDepth;
constexpr size_t kMaxFindingsPerKind = 20;

/* B*-tree node descriptor and header record. */
constexpr int kNodeFLink = 0;
constexpr int kNodeBLink = 4;
constexpr int kNodeKind = 8;
constexpr int kNodeHeight = 9;
constexpr int kNodeNumRecs = 10;
// The header record follows the node descriptor directly in node 0, so each field offset is given
// from the start of the node.
constexpr int kHdrDepth = kNodeDescSize + 0;
constexpr int kHdrRoot = kNodeDescSize + 2;
constexpr int kHdrNumRecs = kNodeDescSize + 6;
constexpr int kHdrFirstLeaf = kNodeDescSize + 10;
constexpr int kHdrLastLeaf = kNodeDescSize + 14;
constexpr int kHdrNodeSize = kNodeDescSize + 18;
constexpr int kHdrNumNodes = kNodeDescSize + 22;
constexpr int kHdrFreeNodes = kNodeDescSize + 26;

/* Catalog records. */
constexpr size_t kMaxNameLen = DiskFSHFS::kMaxFileName;

// A run of allocation blocks. The disk fields are 16 bits wide; holding them in 32 bits keeps
// start + count from wrapping.
struct Extent {
    uint32_t start, count;
};

// Reads three big-endian start/count pairs, so p must have 12 readable bytes. An empty pair is
// skipped rather than taken as the end, so a used pair after it still counts.
std::vector<Extent> UnpackExtents(const uint8_t* p)
{
    std::vector<Extent> out;
    for (int i = 0; i < 3; i++) {
        const Extent e{ GetShortBE(p + 4 * i), GetShortBE(p + 4 * i + 2) };
        if (e.count != 0)
            out.push_back(e);
    }
    return out;
}

// Does the same for the array UnpackMDB has already decoded: even indexes hold starts, odd ones
// hold counts.
std::vector<Extent> ExtentsOfMDB(const uint16_t* rec)
{
    std::vector<Extent> out;
    for (int i = 0; i < 6; i += 2) {
        if (rec[i + 1] != 0)
            out.push_back({ rec[i], rec[i + 1] });
    }
    return out;
}

/* Catalog name order: collation weights over the shorter name, then the shorter first. */
int CompareNames(const uint8_t* a, size_t la, const uint8_t* b, size_t lb)
{
    for (size_t i = 0; i < la && i < lb; i++) {
        const int diff = (int) hfs_charorder[a[i]] - (int) hfs_charorder[b[i]];
        if (diff != 0)
            return diff;
    }
    // Zero means equal in collation, not equal byte for byte: names whose characters weigh the
    // same count as duplicates. With "ab" and "abc" the loop finds no difference and the result is
    // 2 - 3 = -1.
    return (int) la - (int) lb;
}

/* One record of a node: its key (length byte first) and its data. */
struct Record {
    // The offsets used elsewhere count from the length byte. A catalog key has the parent id at 2,
    // the name length at 6 and the name from 7; an extents key has the fork at 1, the file id at 2
    // and the first block at 6.
    std::vector<uint8_t> key;
    // Starts after any padding byte behind the key, and is empty when the record ends with its
    // key.
    std::vector<uint8_t> data;
};

// One B*-tree file and what was learned from it. The length and extents must be filled in before
// LoadTree; the other fields are set while loading.
struct Tree {
    Tree(const char* n, bool cat, uint32_t id) : name(n), catalog(cat), fileId(id) {}
    const char* name;
    bool catalog;
    uint32_t fileId;
    uint32_t fileBytes = 0;
    std::vector<Extent> extents;
    // Unreadable nodes leave no gap here, so node n need not lie at n * kBlk; go through Node() or
    // nodeAt.
    std::vector<uint8_t> nodes;           // the readable nodes of the tree file, in file order
    std::unordered_map<uint32_t, size_t> nodeAt;    // where a readable node lies in nodes
    std::vector<bool> readable;           // for each node of the file
    uint32_t numNodes = 0;                // nodes the header counts, limited to those in the file
    uint32_t depth = 0, root = 0, numRecs = 0, firstLeaf = 0, lastLeaf = 0;
    // fOverflow keeps pointers to the extents tree's records, so that tree's vector must not
    // change once the map is filled.
    std::vector<Record> leaves;           // leaf records in key order
    // Cleared by any structural fault, even one that still let all the leaves be read. Run then
    // withdraws allocationKnown, so an unsound tree cannot lead to a bitmap rewrite.
    bool sound = true;
    bool allLeaves = false;               // every leaf was read (through the index or along the chain)

    // Null stands both for a number past the file and for a node that could not be read. The
    // pointer goes into the nodes vector and holds until ReadTreeFile fills it again.
    const uint8_t* Node(uint32_t n) const
    {
        return n < readable.size() && readable[n] ? nodes.data() + nodeAt.at(n) : nullptr;
    }
};

// State of one check. Findings go straight into the caller's result; block owners gather in
// fOwners as each file's extents are claimed, and CheckAllocation compares them with the bitmap at
// the end. The image and result are borrowed and must outlive the object.
class Checker {
public:
    Checker(DiskImg* pImg, HFSCheckResult* pResult) : fpImg(pImg), fR(*pResult) {}
    DIError Run();

private:
    void Add(const char* kind, const std::string& message, std::vector<std::string> entries = {});
    void Damage(Tree& t, const char* kind, const std::string& message);
    bool ReadTreeFile(Tree& t);
    bool ParseNode(Tree& t, uint32_t n, const uint8_t* node, std::vector<Record>* pRecs, bool report = true);
    int Compare(const Tree& t, const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) const;
    std::string KeyText(const Tree& t, const std::vector<uint8_t>& key) const;
    void LoadTree(Tree& t);
    void WalkLevels(Tree& t, std::vector<uint32_t>* pLeafNodes, std::vector<Record>* pRecs, bool* pComplete);
    void WalkLeafChain(Tree& t, std::vector<uint32_t>* pChain, std::vector<Record>* pRecs, bool* pComplete);
    void NoteFolders(Tree& t);
    std::string FolderPath(uint32_t id) const;
    std::string EntryPath(uint32_t parentId, const std::vector<uint8_t>& name) const;
    std::vector<Extent> ForkExtents(uint8_t fork, uint32_t id, const uint8_t* rec, uint32_t physical,
                                    const std::string& owner);
    void Claim(const std::vector<Extent>& extents, const std::string& owner);
    void CheckCatalog();
    void CheckAllocation();
    void NotKnown(const std::string& why);

    DiskImg* fpImg;
    HFSCheckResult& fR;
    DiskFSHFS::MasterDirBlock fMdb{};
    uint32_t fPerAlloc = 1;               // 512-byte blocks per allocation block
    std::string fVolumeName;
    Tree fExt{ "extents", false, kExtentsFileId };
    Tree fCat{ "catalog", true, kCatalogFileId };
    /* Folder id to (parent id, name), from every leaf node: names entries even in a damaged tree. */
    std::map<uint32_t, std::pair<uint32_t, std::vector<uint8_t>>> fFolders;
    // Keyed by the raw key bytes so that ForkExtents can build a key and look it up. The flag
    // turns true once a fork has used the record; CheckAllocation handles those still false.
    std::map<std::vector<uint8_t>, std::pair<const Record*, bool>> fOverflow;   // extents key: record, reached
    // An empty list means that nothing claims the block, more than one entry that several owners
    // do. Indexes keep the lists short and let them serve as map keys.
    std::vector<std::vector<uint32_t>> fOwners;     // per allocation block: indexes into fOwnerNames
    std::vector<std::string> fOwnerNames;
    std::map<std::string, size_t> fKindCounts;
};

void Checker::Add(const char* kind, const std::string& message, std::vector<std::string> entries)
{
    // A badly damaged volume would otherwise list the same fault thousands of times.
    size_t& count = fKindCounts[kind];
    // Findings 1 to 20 of a kind are stored, the 21st is replaced by a note that more exist, and
    // later ones only raise the counter. The limit affects reporting alone: callers set the sound
    // and allocationKnown flags themselves.
    if (++count > kMaxFindingsPerKind) {
        if (count == kMaxFindingsPerKind + 1)
            fR.findings.push_back({ kind, std::string("more problems of this kind (") + kind + ") not listed", {} });
        return;
    }
    fR.findings.push_back({ kind, message, std::move(entries) });
}

// For faults in the tree's own structure. Besides the finding it marks the tree unsound, which
// later blocks a bitmap rewrite.
void Checker::Damage(Tree& t, const char* kind, const std::string& message)
{
    t.sound = false;
    Add(kind, std::string(t.name) + " tree: " + message, { std::string(t.name) + " file" });
}

// The first reason stays, so the order of the checks decides which one the user sees. Nothing sets
// allocationKnown back to true during a check.
void Checker::NotKnown(const std::string& why)
{
    if (fR.allocationKnown) {
        fR.allocationKnown = false;
        fR.damageReason = why;
    }
}

/*
 * Reads every node of the tree file through its extents; nodes outside the volume stay unreadable.
 * Only the nodes read are kept, so that a damaged allocation block size or file length claiming a
 * file far larger than the image costs no more memory than the image's blocks.
 */
bool Checker::ReadTreeFile(Tree& t)
{
    // No more nodes than the extents hold: a damaged length must not claim gigabytes.
    uint64_t extentBlocks = 0;
    // Each count is capped at the volume's size and the sum is 64 bits wide, so absurd extents
    // cannot overflow it.
    for (const Extent& e : t.extents)
        extentBlocks += (uint64_t) std::min<uint32_t>(e.count, fMdb.drNmAlBlks) * fPerAlloc;
    // The smaller of the two sizes wins. A length of 51200 bytes asks for 100 nodes, but one
    // extent of 10 allocation blocks with 2 blocks each holds 20, so 20 are considered. A partial
    // node at the end is dropped by the division.
    const uint32_t fileBlocks = (uint32_t) std::min<uint64_t>(t.fileBytes / kBlk, extentBlocks);
    t.nodes.clear();
    t.nodeAt.clear();
    t.readable.assign(fileBlocks, false);
    uint8_t node[kBlk];
    uint32_t fileBlock = 0;
    for (const Extent& e : t.extents) {
        for (uint32_t a = 0; a < e.count && fileBlock < fileBlocks; a++) {
            for (uint32_t i = 0; i < fPerAlloc && fileBlock < fileBlocks; i++, fileBlock++) {
                // Turns a file position into an image block. With the allocation area at block 16,
                // an extent starting at 10, a = 2, two blocks per allocation block and i = 1, this
                // gives 16 + 12 * 2 + 1 = 41.
                const int64_t block = (int64_t) fMdb.drAlBlSt + ((int64_t) e.start + a) * fPerAlloc + i;
                // Skipping a block still advances fileBlock in the loop header, so the nodes after
                // a hole keep their proper numbers.
                if (e.start + a >= fMdb.drNmAlBlks || block >= fpImg->GetNumBlocks())
                    continue;
                if (fpImg->ReadBlock((long) block, node) != kDIErrNone)
                    continue;
                t.readable[fileBlock] = true;
                // Must come before the insert: the current size is where the new node will begin.
                t.nodeAt[fileBlock] = t.nodes.size();
                t.nodes.insert(t.nodes.end(), node, node + kBlk);
            }
        }
    }
    // Without node 0 there is no header to start from, so the caller gives up on the tree.
    return fileBlocks > 0 && t.readable[0];
}

/* The records of a node, after checking its offsets and key lengths. */
bool Checker::ParseNode(Tree& t, uint32_t n, const uint8_t* node, std::vector<Record>* pRecs, bool report)
{
    const unsigned numRecs = GetShortBE(node + kNodeNumRecs);
    const std::string where = "node " + std::to_string(n);
    // A node with n records has n + 1 offsets of two bytes at its end, and these must fit beside
    // the descriptor. The test has to come before the table is read, since a large count would
    // lead to reads in front of the node.
    if (numRecs == 0 || (size_t) kNodeDescSize + 2 * (numRecs + 1) > (size_t) kBlk) {
        if (report)
            Damage(t, "tree-node", where + " holds " + std::to_string(numRecs) + " records");
        return false;
    }
    std::vector<unsigned> offsets(numRecs + 1);
    // The table runs backwards from the end of the node: entry 0 is at byte 510, entry 1 at 508.
    // The extra last entry gives the start of the free space and so the end of the last record.
    for (unsigned k = 0; k <= numRecs; k++)
        offsets[k] = GetShortBE(node + kBlk - 2 * (k + 1));
    // The records must begin right behind the descriptor and end before the offset table. Strictly
    // rising offsets then give each record at least one byte, which the read of its key length
    // below relies on.
    bool ok = offsets[0] == (unsigned) kNodeDescSize && offsets[numRecs] <= kBlk - 2 * (numRecs + 1);
    for (unsigned k = 0; ok && k < numRecs; k++)
        ok = offsets[k] < offsets[k + 1];
    if (!ok) {
        if (report)
            Damage(t, "tree-node", where + ": its record offsets are out of order or past its end");
        return false;
    }
    // The length byte does not count itself. A catalog key has 1 byte before the parent id, 4 for
    // the id, 1 for the name length and up to 31 for the name: 6 to 37. An extents key is 1 + 4 +
    // 2 = 7.
    const unsigned maxKey = t.catalog ? 37 : 7;
    const unsigned minKey = t.catalog ? 6 : 7;
    for (unsigned k = 0; k < numRecs; k++) {
        const uint8_t* rec = node + offsets[k];
        const unsigned len = offsets[k + 1] - offsets[k];
        const unsigned keyLen = rec[0];
        // The order of the tests matters: rec[6] may be read only after the key is known to be
        // long enough and inside the record. The last test keeps the name within the key, so later
        // code can copy key[6] bytes from offset 7 unchecked. A 3-character name needs a key
        // length of at least 9.
        if (keyLen < minKey || keyLen > maxKey || 1 + keyLen > len ||
            (t.catalog && 7u + rec[6] > 1u + keyLen)) {
            if (report)
                Damage(t, "tree-node", where + " record " + std::to_string(k) + ": key length " + std::to_string(keyLen));
            return false;
        }
        // Data starts at an even offset from the record's start. A key length of 7 fills 8 bytes
        // and the data follows at 8; a key length of 8 fills 9 bytes, so one is skipped and the
        // data starts at 10.
        const unsigned dataOff = (1 + keyLen + 1) & ~1u;
        Record r;
        r.key.assign(rec, rec + 1 + keyLen);
        if (dataOff < len)
            r.data.assign(rec + dataOff, rec + len);
        // Records are added as they pass, so after a false return the list may hold the ones
        // before the bad record. Callers pass a fresh list and drop it on failure.
        pRecs->push_back(std::move(r));
    }
    return true;
}

int Checker::Compare(const Tree& t, const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) const
{
    if (t.catalog) {
        // The parent id comes first, which keeps the entries of one folder together. A thread's
        // key has an empty name and so sorts before the named entries under the same id. The fixed
        // offsets rely on ParseNode's key checks.
        const uint32_t pa = GetLongBE(a.data() + 2), pb = GetLongBE(b.data() + 2);
        if (pa != pb)
            return pa < pb ? -1 : 1;
        return CompareNames(a.data() + 7, a[6], b.data() + 7, b[6]);
    }
    if (a[1] != b[1])
        return a[1] < b[1] ? -1 : 1;
    const uint32_t fa = GetLongBE(&a[2]), fb = GetLongBE(&b[2]);
    if (fa != fb)
        return fa < fb ? -1 : 1;
    const uint16_t sa = GetShortBE(&a[6]), sb = GetShortBE(&b[6]);
    return sa == sb ? 0 : (sa < sb ? -1 : 1);
}

std::string Checker::KeyText(const Tree& t, const std::vector<uint8_t>& key) const
{
    if (t.catalog) {
        const std::vector<uint8_t> name(key.begin() + 7, key.begin() + 7 + key[6]);
        // An empty name marks a thread's key, where the id is that of the item itself and not of
        // its parent.
        if (name.empty())
            return "the thread of " + FolderPath(GetLongBE(&key[2]));
        return "\"" + EntryPath(GetLongBE(&key[2]), name) + "\"";
    }
    return std::string(key[1] == kRsrcFork ? "resource" : "data") + " fork of file #" +
           std::to_string(GetLongBE(&key[2])) + " from block " + std::to_string(GetShortBE(&key[6]));
}

// Climbs from the folder to the root through fFolders, putting each name in front. Folder 20 "B"
// inside folder 18 "A" in the root gives "A:B"; if 18 is unknown the result is "#18:B", and if 20
// itself is unknown, "folder #20".
std::string Checker::FolderPath(uint32_t id) const
{
    if (id == kRootDirId)
        return "the root folder";
    std::string path;
    uint32_t at = id;
    for (int depth = 0; at != kRootDirId; depth++) {
        const auto it = fFolders.find(at);
        // The depth limit also ends the climb when damaged parent ids form a ring.
        if (it == fFolders.end() || depth > kMaxFolderDepth)
            return path.empty() ? "folder #" + std::to_string(id) : "#" + std::to_string(at) + ":" + path;
        const std::string name(it->second.second.begin(), it->second.second.end());
        path = path.empty() ? name : name + ":" + path;
        at = it->second.first;
    }
    return path;
}

std::string Checker::EntryPath(uint32_t parentId, const std::vector<uint8_t>& name) const
{
    const std::string base(name.begin(), name.end());
    // The root folder's own record has kRootParentId as its parent. Entries directly in the root,
    // and the root itself, are named without a prefix.
    if (parentId == kRootDirId || parentId == kRootParentId)
        return base;
    return FolderPath(parentId) + ":" + base;
}

/* Folder names from every leaf node that parses, before any walk: findings can then name paths. */
void Checker::NoteFolders(Tree& t)
{
    // Node 0 is the header. The loop covers the whole file rather than numNodes, because the
    // header has not been read yet at this point.
    for (uint32_t n = 1; n < t.readable.size(); n++) {
        const uint8_t* node = t.Node(n);
        if (node == nullptr || (int8_t) node[kNodeKind] != kNodeLeaf)
            continue;
        std::vector<Record> recs;
        // Reporting is off here: the same node may be parsed again by the walks, and its fault
        // would be listed twice.
        if (!ParseNode(t, n, node, &recs, false))
            continue;
        for (const Record& r : recs) {
            if (r.data.size() >= kCatDirLen && r.data[0] == kCatDir) {
                const std::vector<uint8_t> name(r.key.begin() + 7, r.key.begin() + 7 + r.key[6]);
                // If two records give the same folder id, the first one met keeps it. The id comes
                // from the record's data, the parent id from its key.
                fFolders.emplace(GetLongBE(&r.data[cat::kDirID]), std::make_pair(GetLongBE(&r.key[2]), name));
            }
        }
    }
}

// Loads one tree: reads its file, checks the header, walks it in both ways and keeps the leaf
// records. An early return leaves allLeaves false, except for a valid empty tree, and what follows
// must allow for a partial or empty record list.
void Checker::LoadTree(Tree& t)
{
    // A length that is not a whole number of nodes is reported, but loading goes on with the whole
    // ones; less than one node leaves nothing to read.
    if (t.fileBytes < (uint32_t) kBlk || t.fileBytes % kBlk != 0) {
        Damage(t, "tree-header", "the file is " + std::to_string(t.fileBytes) + " bytes long, not whole nodes");
        if (t.fileBytes < (uint32_t) kBlk)
            return;
    }
    if (!ReadTreeFile(t)) {
        Damage(t, "tree-header", "its header node lies outside the volume or cannot be read");
        return;
    }
    // Comes before the header checks, so that even a catalog with a broken header gives folder
    // names for messages.
    if (t.catalog)
        NoteFolders(t);
    const uint8_t* h = t.Node(0);
    const uint32_t fileNodes = (uint32_t) t.readable.size();
    if ((int8_t) h[kNodeKind] != kNodeHeader) {
        Damage(t, "tree-header", "node 0 is not a header node (kind " + std::to_string((int8_t) h[kNodeKind]) + ")");
        return;
    }
    t.depth = GetShortBE(h + kHdrDepth);
    t.root = GetLongBE(h + kHdrRoot);
    t.numRecs = GetLongBE(h + kHdrNumRecs);
    t.firstLeaf = GetLongBE(h + kHdrFirstLeaf);
    t.lastLeaf = GetLongBE(h + kHdrLastLeaf);
    const unsigned nodeSize = GetShortBE(h + kHdrNodeSize);
    const uint32_t headerNodes = GetLongBE(h + kHdrNumNodes);
    const uint32_t freeNodes = GetLongBE(h + kHdrFreeNodes);
    bool ok = true;
    // Collects the header's faults instead of stopping at the first, so one run can list several.
    // Loading stops after the last of these tests.
    auto bad = [&](const std::string& what) {
        Damage(t, "tree-header", what);
        ok = false;
    };
    if (nodeSize != (unsigned) kBlk)
        bad("the header gives a node size of " + std::to_string(nodeSize));
    if (headerNodes == 0 || headerNodes > fileNodes)
        bad("the header counts " + std::to_string(headerNodes) + " nodes; the file holds " + std::to_string(fileNodes));
    // Set before the root and leaf tests, which measure node numbers against it. The walks use the
    // same limit for each link they follow.
    t.numNodes = std::min(headerNodes, fileNodes);
    // The header node is itself in use, so the free count must be below the total. The max() makes
    // a total of 0 count as 1, so that a header with both counts zero is reported once and not
    // twice.
    if (freeNodes >= std::max<uint32_t>(headerNodes, 1))
        bad("the header counts " + std::to_string(freeNodes) + " free nodes of " + std::to_string(headerNodes));
    if (t.depth > kMaxDepth)
        bad("the header gives a depth of " + std::to_string(t.depth));
    for (const auto& [what, node] : { std::pair<const char*, uint32_t>{ "root", t.root },
                                      { "first leaf", t.firstLeaf }, { "last leaf", t.lastLeaf } }) {
        if (node >= t.numNodes)
            bad(std::string("the header's ") + what + " is node " + std::to_string(node) + ", past the " +
                std::to_string(t.numNodes) + " nodes of the file");
    }
    if (t.depth == 0 && (t.root != 0 || t.numRecs != 0 || t.firstLeaf != 0 || t.lastLeaf != 0))
        bad("an empty tree (depth 0) with a root, leaves or records");
    // Node 0 is the header, so a zero here means that there is no such node.
    if (t.depth != 0 && (t.root == 0 || t.firstLeaf == 0 || t.lastLeaf == 0))
        bad("a tree of depth " + std::to_string(t.depth) + " without a root or leaves");
    if (!ok)
        return;
    if (t.depth == 0) {
        // An empty tree has nothing left to read. This is the normal state of an extents tree when
        // no file needs overflow records, and it must count as complete.
        t.allLeaves = true;
        return;
    }

    std::vector<uint32_t> walkLeaves, chain;
    std::vector<Record> walkRecs, chainRecs;
    bool walkComplete = false, chainComplete = false;
    WalkLevels(t, &walkLeaves, &walkRecs, &walkComplete);
    WalkLeafChain(t, &chain, &chainRecs, &chainComplete);
    // Comparing makes sense only when both walks got through, since otherwise the lists differ for
    // a reason already reported. With an index order of 3, 5, 7 and a chain of 3, 7, i stops at 1
    // and the message sets node 7 against node 5.
    if (walkComplete && chainComplete && walkLeaves != chain) {
        size_t i = 0;
        while (i < chain.size() && i < walkLeaves.size() && chain[i] == walkLeaves[i])
            i++;
        std::string what;
        // The lists differ, so if the chain is used up the index list must have an entry at i. The
        // chain is not empty either: a complete chain holds at least the first leaf.
        if (i == chain.size())
            what = "the leaf chain ends after node " + std::to_string(chain.back()) + " but the index reaches node " +
                   std::to_string(walkLeaves[i]) + " next";
        else if (i == walkLeaves.size())
            what = "the leaf chain goes on to node " + std::to_string(chain[i]) + ", which the index does not reach";
        else
            what = "the leaf chain has node " + std::to_string(chain[i]) + " where the index has node " +
                   std::to_string(walkLeaves[i]);
        Damage(t, "leaf-chain", what);
    }
    if (walkComplete) {
        if (!walkLeaves.empty() && walkLeaves.front() != t.firstLeaf)
            Damage(t, "tree-header", "the header's first leaf is node " + std::to_string(t.firstLeaf) +
                                         "; the index starts at node " + std::to_string(walkLeaves.front()));
        if (!walkLeaves.empty() && walkLeaves.back() != t.lastLeaf)
            Damage(t, "tree-header", "the header's last leaf is node " + std::to_string(t.lastLeaf) +
                                         "; the index ends at node " + std::to_string(walkLeaves.back()));
    }
    // The index walk is preferred. Failing that, the chain's records are used even if it broke
    // off, so that the files found so far still get checked and claim their blocks.
    t.leaves = walkComplete ? std::move(walkRecs) : std::move(chainRecs);
    t.allLeaves = walkComplete || chainComplete;
    // With leaves missing the count would differ anyway and say nothing new.
    if ((walkComplete || chainComplete) && t.leaves.size() != t.numRecs)
        Damage(t, "leaf-count", "the header counts " + std::to_string(t.numRecs) + " leaf records; the leaves hold " +
                                    std::to_string(t.leaves.size()));
}

/* From the root down, level by level: node kinds, heights, key order across each level, and each
   index key against the first key of the node it points to. */
void Checker::WalkLevels(Tree& t, std::vector<uint32_t>* pLeafNodes, std::vector<Record>* pRecs, bool* pComplete)
{
    // Means that every leaf the index should reach was read. Wrong heights, keys out of order and
    // mismatched index keys do not clear it, since the records are still there; they only make the
    // tree unsound.
    bool complete = true;
    // Shared by all levels, so a pointer back up to an index node is caught as well as two
    // pointers to one leaf.
    std::set<uint32_t> seen;
    std::vector<uint32_t> level{ t.root };
    // Runs in step with level: entry i is the index key that led to node i. The root has no
    // parent, and its empty key turns the comparison off.
    std::vector<std::vector<uint8_t>> expectKeys{ {} };
    for (uint32_t d = 0; d < t.depth && !level.empty(); d++) {
        const bool leafLevel = d + 1 == t.depth;
        // Heights count up from the leaves: in a tree of depth 3 the root is at height 3 and the
        // leaves at 1.
        const uint32_t height = t.depth - d;
        std::vector<uint32_t> next;
        std::vector<std::vector<uint8_t>> nextKeys;
        std::vector<uint8_t> lastKey;     // the level's key order runs on from node to node
        uint32_t lastNode = 0;
        std::vector<uint32_t> levelNodes;
        for (size_t i = 0; i < level.size(); i++) {
            const uint32_t n = level[i];
            const std::string where = "node " + std::to_string(n);
            if (n == 0 || n >= t.numNodes) {
                Damage(t, "tree-node", "an index record points to node " + std::to_string(n) + ", outside the tree");
                complete = false;
                continue;
            }
            if (!seen.insert(n).second) {
                Damage(t, "tree-node", where + " is reached twice from the index");
                complete = false;
                continue;
            }
            const uint8_t* node = t.Node(n);
            if (node == nullptr) {
                Damage(t, "tree-node", where + " lies outside the volume or cannot be read");
                complete = false;
                continue;
            }
            const int8_t kind = (int8_t) node[kNodeKind];
            // The expected kind comes from the level alone. A node of another kind is not
            // followed, because its record data would be read as the wrong thing.
            if (kind != (leafLevel ? kNodeLeaf : kNodeIndex)) {
                Damage(t, "tree-node", where + " is of kind " + std::to_string(kind) + " where " +
                                           (leafLevel ? "a leaf" : "an index node") + " belongs");
                complete = false;
                continue;
            }
            if (node[kNodeHeight] != height)
                Damage(t, "tree-node", where + " has height " + std::to_string(node[kNodeHeight]) + ", at height " +
                                           std::to_string(height) + " in the tree");
            std::vector<Record> recs;
            if (!ParseNode(t, n, node, &recs)) {
                complete = false;
                continue;
            }
            levelNodes.push_back(n);
            // An index key must equal the first key of its node, not merely sort before it.
            // ParseNode rejects nodes without records, so recs[0] exists.
            if (!expectKeys[i].empty() && Compare(t, expectKeys[i], recs[0].key) != 0) {
                t.sound = false;
                Add("index-key", std::string(t.name) + " tree: the index points to " + where + " under " +
                                     KeyText(t, expectKeys[i]) + ", but the node starts with " + KeyText(t, recs[0].key),
                    { KeyText(t, expectKeys[i]), KeyText(t, recs[0].key) });
            }
            for (size_t k = 0; k < recs.size(); k++) {
                // The first record of a node is compared with the last key of the previous node
                // parsed on this level. If a node between them was skipped, the order must still
                // hold.
                const std::vector<uint8_t>* prev = k > 0 ? &recs[k - 1].key : (lastKey.empty() ? nullptr : &lastKey);
                const int order = prev != nullptr ? Compare(t, *prev, recs[k].key) : -1;
                // Keys must strictly rise: 0 means a duplicate, a positive value the wrong order.
                // Without a predecessor the order is set to -1 and passes.
                if (order >= 0) {
                    const std::string at = k > 0 ? where : "node " + std::to_string(lastNode) + " and " + where;
                    t.sound = false;
                    Add("key-order", std::string(t.name) + " tree: " +
                                         (order == 0 ? KeyText(t, *prev) + " appears twice, in " + at
                                                     : KeyText(t, *prev) + " comes before " + KeyText(t, recs[k].key) +
                                                           " in " + at),
                        { KeyText(t, *prev), KeyText(t, recs[k].key) });
                }
            }
            // Must be copied before the records are moved out below.
            lastKey = recs.back().key;
            if (!leafLevel) {
                for (Record& r : recs) {
                    // An index record's data is the number of the node below it, four bytes long.
                    // Both vectors are filled together so that they stay in step.
                    if (r.data.size() < 4) {
                        Damage(t, "tree-node", where + ": an index record without a node pointer");
                        complete = false;
                        continue;
                    }
                    next.push_back(GetLongBE(r.data.data()));
                    nextKeys.push_back(r.key);
                }
            }
            if (leafLevel) {
                for (Record& r : recs)
                    pRecs->push_back(std::move(r));
            }
            lastNode = n;
        }
        // Only the leaves' links matter to a reader; some writers chain index nodes across levels,
        // so their links are not judged.
        if (leafLevel)
            *pLeafNodes = levelNodes;
        level = std::move(next);
        expectKeys = std::move(nextKeys);
    }
    *pComplete = complete;
}

/* Along the forward links from the header's first leaf, at most once per node. */
void Checker::WalkLeafChain(Tree& t, std::vector<uint32_t>* pChain, std::vector<Record>* pRecs, bool* pComplete)
{
    // Each pass adds a new node below numNodes or returns, so a looping chain ends at the first
    // repeated node.
    std::set<uint32_t> seen;
    uint32_t prev = 0;
    uint32_t n = t.firstLeaf;
    *pComplete = false;
    while (n != 0) {
        const std::string link = prev == 0 ? "the header's first leaf" : "leaf node " + std::to_string(prev);
        if (n >= t.numNodes) {
            Damage(t, "leaf-chain", link + " links forward to node " + std::to_string(n) + ", outside the tree");
            return;
        }
        if (!seen.insert(n).second) {
            Damage(t, "leaf-chain", link + " links forward to node " + std::to_string(n) + ", met before: the chain loops");
            return;
        }
        const uint8_t* node = t.Node(n);
        if (node == nullptr || (int8_t) node[kNodeKind] != kNodeLeaf) {
            Damage(t, "leaf-chain", link + " links forward to node " + std::to_string(n) + ", which is not a leaf");
            return;
        }
        // The first leaf must link back to 0, which is what prev holds at the start. A wrong back
        // link is reported but does not end the walk, as only the forward links are followed.
        if (GetLongBE(node + kNodeBLink) != prev)
            Damage(t, "leaf-chain", "leaf node " + std::to_string(n) + " links back to node " +
                                        std::to_string(GetLongBE(node + kNodeBLink)) + ", but " + link +
                                        " links forward to it");
        std::vector<Record> recs;
        if (!ParseNode(t, n, node, &recs, false)) {
            // The level walk names the fault when it reaches the node.
            t.sound = false;
            return;
        }
        for (Record& r : recs)
            pRecs->push_back(std::move(r));
        pChain->push_back(n);
        prev = n;
        n = GetLongBE(node + kNodeFLink);
    }
    // A chain that stops at another leaf than the header's last may have been cut short, so it
    // does not count as complete. Its records stay in the list.
    if (prev != t.lastLeaf) {
        Damage(t, "leaf-chain", "the leaf chain ends at node " + std::to_string(prev) + "; the header's last leaf is node " +
                                    std::to_string(t.lastLeaf));
        return;
    }
    *pComplete = true;
}

/* A fork's extents: those in its catalog record, then its overflow records while its physical
   length needs more. */
std::vector<Extent> Checker::ForkExtents(uint8_t fork, uint32_t id, const uint8_t* rec, uint32_t physical,
                                         const std::string& owner)
{
    // The whole list is returned, including any extents past the physical length; these are
    // claimed as well.
    std::vector<Extent> all = UnpackExtents(rec);
    uint64_t total = 0;
    for (const Extent& e : all)
        total += e.count;
    // With 1024-byte allocation blocks and a physical length of 10240, record extents of 6 blocks
    // cover 6144 bytes. The record starting at block 6 is then looked up; if it adds 4 blocks, the
    // total is 10 and the loop ends.
    while (total * fMdb.drAlBlkSiz < physical) {
        // Must match the key on disk byte for byte: length 7, fork, file id, then the number of
        // fork blocks already covered, the last two big-endian.
        const std::vector<uint8_t> key = { 7, fork, (uint8_t) (id >> 24), (uint8_t) (id >> 16), (uint8_t) (id >> 8),
                                           (uint8_t) id, (uint8_t) (total >> 8), (uint8_t) total };
        const auto it = fOverflow.find(key);
        // A record another fork has already used counts as missing too, as when two files have the
        // same id. Since each pass uses up one record, the loop must end.
        if (it == fOverflow.end() || it->second.second) {
            Add("fork-length", owner + ": its extents hold " + std::to_string(total) + " allocation blocks, " +
                                   std::to_string(physical) + " bytes need " +
                                   std::to_string((physical + fMdb.drAlBlkSiz - 1) / fMdb.drAlBlkSiz) +
                                   "; the extents record for the rest is missing",
                { owner });
            NotKnown(owner + " has extents missing");
            break;
        }
        it->second.second = true;
        // The 12 bytes read here are certain, because Run puts only records of at least that
        // length into the map.
        const std::vector<Extent> more = UnpackExtents(it->second.first->data.data());
        if (more.empty())
            break;
        for (const Extent& e : more) {
            all.push_back(e);
            total += e.count;
        }
    }
    return all;
}

// Enters an owner for each allocation block in the extents. Every call creates a new owner, so all
// of a fork's extents must come in one call or the fork would be seen as sharing with itself.
void Checker::Claim(const std::vector<Extent>& extents, const std::string& owner)
{
    const size_t index = fOwnerNames.size();
    fOwnerNames.push_back(owner);
    for (const Extent& e : extents) {
        if ((uint64_t) e.start + e.count > fMdb.drNmAlBlks) {
            Add("extent-outside", owner + ": allocation blocks " + std::to_string(e.start) + "-" +
                                      std::to_string(e.start + e.count - 1) + " lie outside the volume's " +
                                      std::to_string(fMdb.drNmAlBlks) + " allocation blocks",
                { owner });
            NotKnown(owner + " has blocks outside the volume");
        }
        // Stops at the end of the volume, so the part of an extent inside it is still claimed and
        // the index into fOwners stays in range.
        for (uint32_t a = e.start; a < e.start + e.count && a < fMdb.drNmAlBlks; a++) {
            std::vector<uint32_t>& who = fOwners[a];
            // The current owner has the newest index, so looking at the last entry is enough to
            // avoid entering it twice when its own extents overlap.
            if (who.empty() || who.back() != index)
                who.push_back((uint32_t) index);
        }
    }
}

// Works in two stages. The pass over the leaf records checks each by itself, claims the blocks of
// both forks and fills the maps; the second stage compares the maps with each other and with the
// volume's counts. The first must run even on a partial catalog, because CheckAllocation needs its
// claims.
void Checker::CheckCatalog()
{
    struct Folder {
        uint32_t parent;
        std::vector<uint8_t> name;
        uint32_t valence;
    };
    struct Thread {
        uint32_t parent;
        std::vector<uint8_t> name;
    };
    std::map<uint32_t, Folder> folders;
    std::map<uint32_t, std::pair<uint32_t, std::vector<uint8_t>>> files;   // id: parent, name
    std::set<uint32_t> filesWantingThread;
    std::map<uint32_t, Thread> folderThreads, fileThreads;
    // Files and folders found per parent id, threads left out. This is the number a folder's
    // valence should show.
    std::map<uint32_t, uint32_t> children;
    uint32_t rootFiles = 0, rootFolders = 0;

    for (const Record& r : fCat.leaves) {
        const uint32_t parent = GetLongBE(&r.key[2]);
        const std::vector<uint8_t> name(r.key.begin() + 7, r.key.begin() + 7 + r.key[6]);
        const uint8_t type = r.data.empty() ? 0 : r.data[0];
        const std::string path = EntryPath(parent, name);
        if (type == kCatDir || type == kCatFile) {
            // The fixed offsets read below rely on this length. A record that is too short is left
            // out of the counts and claims no blocks.
            if ((type == kCatDir ? kCatDirLen : kCatFileLen) > r.data.size()) {
                Add("catalog-record", "\"" + path + "\": its catalog record is " + std::to_string(r.data.size()) +
                                          " bytes long", { path });
                continue;
            }
            if (name.empty() || name.size() > kMaxNameLen)
                Add("catalog-record", "\"" + path + "\": a name of " + std::to_string(name.size()) + " characters", { path });
            children[parent]++;
        }
        if (type == kCatDir) {
            const uint32_t id = GetLongBE(&r.data[cat::kDirID]);
            // Files and folders draw their ids from one range, so each new id is looked up in both
            // maps. The first record with an id stays in its map.
            if (!folders.emplace(id, Folder{ parent, name, GetShortBE(&r.data[cat::kDirVal]) }).second ||
                files.count(id) != 0)
                Add("catalog-record", "\"" + path + "\": its id " + std::to_string(id) + " is used twice", { path });
            if (parent == kRootDirId)
                rootFolders++;
        } else if (type == kCatFile) {
            const uint8_t* d = r.data.data();
            const uint32_t id = GetLongBE(d + cat::kFilFlNum);
            if (!files.emplace(id, std::make_pair(parent, name)).second || folders.count(id) != 0)
                Add("catalog-record", "\"" + path + "\": its id " + std::to_string(id) + " is used twice", { path });
            // A file need not have a thread, so a missing one is a fault only when the record's
            // flag promises it. Folders are held to having one in every case.
            if ((d[cat::kFilFlags] & cat::kFilThreadExists) != 0)
                filesWantingThread.insert(id);
            if (parent == kRootDirId)
                rootFiles++;
            for (const bool rsrc : { false, true }) {
                const uint32_t logical = GetLongBE(d + (rsrc ? cat::kFilRLgLen : cat::kFilLgLen));
                const uint32_t physical = GetLongBE(d + (rsrc ? cat::kFilRPyLen : cat::kFilPyLen));
                const std::string owner = path + (rsrc ? " (resource fork)" : " (data fork)");
                if (logical > physical)
                    Add("fork-length", owner + ": " + std::to_string(logical) + " bytes long but only " +
                                           std::to_string(physical) + " allocated", { path });
                // ForkExtents also marks the overflow records it uses. Both forks of each file
                // must pass through here before CheckAllocation, or their records would be
                // reported as belonging to nothing.
                Claim(ForkExtents(rsrc ? kRsrcFork : kDataFork, id, d + (rsrc ? cat::kFilRExtRec : cat::kFilExtRec), physical, owner),
                      owner);
            }
        } else if (type == kCatDirThread || type == kCatFileThread) {
            // Threads are stored at full length or cut after the name; either holds the name whole.
            if (r.data.size() < (size_t) cat::kThdCName + 1 ||
                r.data.size() < (size_t) cat::kThdCName + 1 + std::min<size_t>(r.data[cat::kThdCName], kMaxNameLen)) {
                Add("thread", "the thread of #" + std::to_string(parent) + " is too short", {});
                continue;
            }
            // The length byte is capped so that a damaged one cannot make the copy run past the
            // part whose size was tested above.
            const size_t len = std::min<size_t>(r.data[cat::kThdCName], kMaxNameLen);
            // In a thread the key holds the item's own id and the data holds its parent's, so the
            // variable parent serves as the item's id when the thread is stored.
            Thread th{ GetLongBE(&r.data[cat::kThdParID]),
                       std::vector<uint8_t>(r.data.begin() + cat::kThdCName + 1, r.data.begin() + cat::kThdCName + 1 + len) };
            (type == kCatDirThread ? folderThreads : fileThreads)[parent] = std::move(th);
        } else {
            Add("catalog-record", "\"" + path + "\": a catalog record of type " + std::to_string(type), { path });
        }
    }

    // Counts, valences and threads mean something only over the whole catalog.
    if (!fCat.allLeaves)
        return;
    const auto root = folders.find(kRootDirId);
    if (root == folders.end())
        Add("catalog-record", "the catalog holds no root folder", {});
    for (const auto& [id, f] : folders) {
        const std::string path = id == kRootDirId ? fVolumeName : EntryPath(f.parent, f.name);
        const auto th = folderThreads.find(id);
        // A thread must repeat both the parent and the name from the folder's own record. Names
        // are compared by collation, so a difference that carries no weight is accepted.
        if (th == folderThreads.end())
            Add("thread", "folder \"" + path + "\" has no thread record", { path });
        else if (th->second.parent != f.parent || CompareNames(th->second.name.data(), th->second.name.size(),
                                                                f.name.data(), f.name.size()) != 0)
            Add("thread", "folder \"" + path + "\": its thread names \"" +
                              std::string(th->second.name.begin(), th->second.name.end()) + "\" in " +
                              FolderPath(th->second.parent), { path });
        const uint32_t holds = children.count(id) != 0 ? children[id] : 0;
        if (f.valence != holds)
            Add("valence", "folder \"" + path + "\" counts " + std::to_string(f.valence) + " entries but holds " +
                               std::to_string(holds), { path });
        // The root is left out because its parent id stands for no folder.
        if (id != kRootDirId && folders.count(f.parent) == 0)
            Add("orphan", "folder \"" + path + "\" lies in folder #" + std::to_string(f.parent) + ", which does not exist",
                { path });
    }
    for (const auto& [id, f] : files) {
        const std::string path = EntryPath(f.first, f.second);
        if (folders.count(f.first) == 0)
            Add("orphan", "\"" + path + "\" lies in folder #" + std::to_string(f.first) + ", which does not exist", { path });
        const auto th = fileThreads.find(id);
        if (filesWantingThread.count(id) != 0 && th == fileThreads.end())
            Add("thread", "\"" + path + "\" is flagged as having a thread record, but has none", { path });
        else if (th != fileThreads.end() && (th->second.parent != f.first ||
                                             CompareNames(th->second.name.data(), th->second.name.size(),
                                                          f.second.data(), f.second.size()) != 0))
            Add("thread", "\"" + path + "\": its thread names \"" + std::string(th->second.name.begin(), th->second.name.end()) +
                              "\" in " + FolderPath(th->second.parent), { path });
    }
    // The opposite direction: threads whose item is absent, which the loops over folders and files
    // cannot find.
    for (const auto& [id, th] : folderThreads) {
        if (folders.count(id) == 0)
            Add("thread", "a folder thread for #" + std::to_string(id) + " (\"" +
                              EntryPath(th.parent, th.name) + "\") has no folder record", {});
    }
    for (const auto& [id, th] : fileThreads) {
        if (files.count(id) == 0)
            Add("thread", "a file thread for #" + std::to_string(id) + " (\"" + EntryPath(th.parent, th.name) +
                              "\") has no file record", {});
    }

    auto count = [&](const char* what, uint32_t mdb, size_t holds) {
        if (mdb != holds)
            Add("volume-counts", std::string("the master directory block counts ") + std::to_string(mdb) + " " + what +
                                     "; the catalog holds " + std::to_string(holds), {});
    };
    count("files (drFilCnt)", fMdb.drFilCnt, files.size());
    // The volume's count leaves out the root folder, so it is taken off if the catalog has one: 5
    // folder records including the root are compared as 4.
    count("folders besides the root (drDirCnt)", fMdb.drDirCnt, folders.size() - (root != folders.end() ? 1 : 0));
    count("files in the root (drNmFls)", fMdb.drNmFls, rootFiles);
    count("folders in the root (drNmRtDirs)", fMdb.drNmRtDirs, rootFolders);
}

// Turns the gathered claims into the result: shared blocks, the use map, and the differences from
// the bitmap. It must run last, when the catalog's forks have claimed their blocks and marked
// their overflow records.
void Checker::CheckAllocation()
{
    // Overflow records no fork reached still claim their blocks: a new bitmap must not free what a
    // record points to.
    for (auto& [key, entry] : fOverflow) {
        if (entry.second)
            continue;
        const uint32_t id = GetLongBE(&key[2]);
        // Spared blocks have no catalog entry, so their records are expected to be unreached. They
        // are claimed without a finding.
        if (id == kBadBlockFileId) {
            Claim(UnpackExtents(entry.first->data.data()), "the bad block file");
            continue;
        }
        const std::string owner = "an extents record of file #" + std::to_string(id) +
                                  (key[1] == kRsrcFork ? " (resource fork)" : " (data fork)") + " from block " +
                                  std::to_string(GetShortBE(&key[6]));
        Add("extents-record", owner + " belongs to no fork's length", {});
        Claim(UnpackExtents(entry.first->data.data()), owner);
    }

    std::map<std::vector<uint32_t>, std::vector<long>> groups;
    for (uint32_t a = 0; a < fMdb.drNmAlBlks; a++) {
        // Blocks with the same list of owners are gathered into one entry. If files A and B share
        // blocks 7 and 8 and B and C share 9, the result has two groups, not three.
        if (fOwners[a].size() > 1)
            groups[fOwners[a]].push_back(a);
    }
    for (const auto& [owners, blocks] : groups) {
        HFSCheckResult::Shared s;
        for (uint32_t i : owners)
            s.owners.push_back(fOwnerNames[i]);
        s.blocks = blocks;
        fR.shared.push_back(std::move(s));
    }
    // It is not known which owner has the right to the block, so the use map cannot serve as a
    // basis for writing.
    if (!groups.empty())
        NotKnown("allocation blocks are claimed twice");

    // Rounds up to whole bitmap blocks: 5000 allocation blocks need (5000 + 4095) / 4096 = 2.
    const uint32_t bitmapBlocks = (fMdb.drNmAlBlks + kBitsPerBitmapBlock - 1) / kBitsPerBitmapBlock;
    std::vector<uint8_t> bitmap((size_t) bitmapBlocks * kBlk, 0);
    for (uint32_t i = 0; i < bitmapBlocks; i++) {
        if (fpImg->ReadBlock((long) fMdb.drVBMSt + i, bitmap.data() + (size_t) i * kBlk) != kDIErrNone) {
            Add("bitmap", "the volume bitmap's block " + std::to_string(fMdb.drVBMSt + i) + " cannot be read", {});
            NotKnown("the volume bitmap cannot be read");
            return;
        }
    }
    // Blocks of records that could not be read look unused: with part of a tree unread, a set bit
    // proves nothing.
    const bool wholeUse = fExt.allLeaves && fCat.allLeaves;
    // Filled only after the whole bitmap was read. WriteHFSAllocation compares its size with the
    // volume's block count.
    fR.used.assign(fMdb.drNmAlBlks, false);
    for (uint32_t a = 0; a < fMdb.drNmAlBlks; a++) {
        // The highest bit of a byte stands for the lowest block: block 10 is in byte 1 under the
        // mask 0x80 >> 2 = 0x20.
        const bool marked = (bitmap[a / 8] & (0x80 >> (a % 8))) != 0;
        const bool used = !fOwners[a].empty();
        fR.used[a] = used;
        if (!marked)
            fR.bitmapFreeBlocks++;
        if (!used)
            fR.usedFreeBlocks++;
        // A block in use but marked free could be given to a new file and overwritten, so the
        // owners are listed too, each name once.
        if (used && !marked) {
            fR.usedNotMarked.push_back(a);
            for (uint32_t owner : fOwners[a]) {
                if (std::find(fR.usedNotMarkedBy.begin(), fR.usedNotMarkedBy.end(), fOwnerNames[owner]) ==
                    fR.usedNotMarkedBy.end())
                    fR.usedNotMarkedBy.push_back(fOwnerNames[owner]);
            }
        }
        else if (!used && marked && wholeUse)
            fR.markedNotUsed.push_back(a);
    }
    fR.mdbFreeBlocks = fMdb.drFreeBks;
    // Compares the stored count with the bitmap as it stands, not with the use found in the trees;
    // that number is kept apart in usedFreeBlocks.
    if (fR.mdbFreeBlocks != fR.bitmapFreeBlocks)
        Add("free-count", "the master directory block counts " + std::to_string(fR.mdbFreeBlocks) +
                              " free allocation blocks; the bitmap has " + std::to_string(fR.bitmapFreeBlocks), {});
}

// The order is fixed: the extents tree fills fOverflow, which the catalog's own extents may need;
// the catalog then supplies the claims for the final comparison. Damage is reported through the
// findings, and an error is returned only when there is no usable master directory block.
DIError Checker::Run()
{
    uint8_t blk[kBlk];
    DIError dierr = fpImg->ReadBlock(DiskFSHFS::kMasterDirBlock, blk);
    if (dierr != kDIErrNone)
        return dierr;
    DiskFSHFS::UnpackMDB(blk, &fMdb);
    // An allocation block must be a whole, nonzero number of disk blocks: fPerAlloc is a division
    // by kBlk, and ForkExtents divides by the size itself.
    if (fMdb.drSigWord != DiskFSHFS::kSignature || fMdb.drAlBlkSiz == 0 || fMdb.drAlBlkSiz % kBlk != 0) {
        LOGI(" HFS check: no HFS master directory block");
        return kDIErrFilesystemNotFound;
    }
    // The result is reset only from here on, so after an error above the caller's object is
    // unchanged. allocationKnown starts true and is withdrawn by any check that finds a reason.
    fR = HFSCheckResult();
    fR.allocationKnown = true;
    fPerAlloc = fMdb.drAlBlkSiz / kBlk;
    fVolumeName.assign((const char*) fMdb.drVN + 1, std::min<size_t>(fMdb.drVN[0], DiskFSHFS::kMaxVolumeName));
    // Must be sized before the first Claim, which indexes it by allocation block.
    fOwners.assign(fMdb.drNmAlBlks, {});

    const uint32_t bitmapBlocks = (fMdb.drNmAlBlks + kBitsPerBitmapBlock - 1) / kBitsPerBitmapBlock;
    // The master directory block is block 2, so the bitmap can start at 3 at the earliest, and it
    // must end before the allocation area. Otherwise rewriting it would overwrite other data.
    if (fMdb.drVBMSt < 3 || (uint32_t) fMdb.drVBMSt + bitmapBlocks > fMdb.drAlBlSt) {
        Add("bitmap", "the volume bitmap (blocks " + std::to_string(fMdb.drVBMSt) + "-" +
                          std::to_string(fMdb.drVBMSt + bitmapBlocks - 1) + ") overlaps other structures", {});
        NotKnown("the volume bitmap overlaps other structures");
    }
    if ((int64_t) fMdb.drAlBlSt + (int64_t) fMdb.drNmAlBlks * fPerAlloc > fpImg->GetNumBlocks())
        Add("volume", "the volume's allocation area ends past the image (" +
                          std::to_string(fMdb.drAlBlSt + (int64_t) fMdb.drNmAlBlks * fPerAlloc) + " of " +
                          std::to_string(fpImg->GetNumBlocks()) + " blocks)", {});

    fExt.fileBytes = fMdb.drXTFlSize;
    fExt.extents = ExtentsOfMDB(fMdb.drXTExtRec);
    LoadTree(fExt);
    for (const Record& r : fExt.leaves) {
        // UnpackExtents reads 12 bytes without a length of its own, so the test is made here once
        // for all later uses.
        if (r.data.size() >= 12)
            fOverflow.emplace(r.key, std::make_pair(&r, false));
    }
    Claim(fExt.extents, "the extents file");
    fCat.fileBytes = fMdb.drCTFlSize;
    // Here the catalog is treated like the data fork of a file with a fixed id, so its overflow
    // records are found and marked used in the same way.
    fCat.extents = ForkExtents(kDataFork, kCatalogFileId, blk + kMdbCTExtRecOffset, fMdb.drCTFlSize, "the catalog file");
    Claim(fCat.extents, "the catalog file");
    LoadTree(fCat);
    // Comes after both trees are loaded and before the later checks. A reason given earlier, such
    // as missing catalog extents, stays in place.
    if (!fExt.sound || !fCat.sound)
        NotKnown("the B*-trees are damaged");
    CheckCatalog();
    CheckAllocation();
    return kDIErrNone;
}

}  // namespace

// Checks the volume without writing to the image. A kDIErrNone result means that the check ran,
// not that it found nothing; the caller must look at the findings and allocationKnown.
DIError CheckHFSVolume(DiskImg* pImg, HFSCheckResult* pResult)
{
    Checker checker(pImg, pResult);
    return checker.Run();
}

// Writes the use map from an earlier check into the bitmap, then the matching free count. The
// result must come from the same volume with nothing changed since, as the trees are not read
// again here.
DIError WriteHFSAllocation(DiskImg* pImg, const HFSCheckResult& result)
{
    if (!result.allocationKnown)
        return kDIErrDamagedFilesystem;
    uint8_t mdb[kBlk];
    DIError dierr = pImg->ReadBlock(DiskFSHFS::kMasterDirBlock, mdb);
    if (dierr != kDIErrNone)
        return dierr;
    DiskFSHFS::MasterDirBlock fields;
    DiskFSHFS::UnpackMDB(mdb, &fields);
    // Catches a result from a volume of another size, and makes sure that the index into
    // result.used below stays in range.
    if (fields.drNmAlBlks != result.used.size())
        return kDIErrInvalidArg;

    // Bits past the last allocation block are left as they are.
    const uint32_t bitmapBlocks = (fields.drNmAlBlks + kBitsPerBitmapBlock - 1) / kBitsPerBitmapBlock;
    for (uint32_t i = 0; i < bitmapBlocks; i++) {
        uint8_t blk[kBlk];
        uint8_t updated[kBlk];
        dierr = pImg->ReadBlock((long) fields.drVBMSt + i, blk);
        if (dierr != kDIErrNone)
            return dierr;
        memcpy(updated, blk, kBlk);
        for (uint32_t bit = 0; bit < kBitsPerBitmapBlock; bit++) {
            // In a volume of 5000 allocation blocks the second bitmap block reaches a = 5000 at
            // bit 904 and stops there.
            const uint32_t a = i * kBitsPerBitmapBlock + bit;
            if (a >= fields.drNmAlBlks)
                break;
            const uint8_t mask = (uint8_t) (0x80 >> (bit % 8));
            updated[bit / 8] = result.used[a] ? (uint8_t) (updated[bit / 8] | mask) : (uint8_t) (updated[bit / 8] & ~mask);
        }
        // Blocks that already agree are not written. An error midway returns at once and leaves
        // the earlier bitmap blocks rewritten and the free count as it was.
        if (memcmp(blk, updated, kBlk) != 0) {
            dierr = pImg->WriteBlock((long) fields.drVBMSt + i, updated);
            if (dierr != kDIErrNone)
                return dierr;
        }
    }
    // Comes after the bitmap, so the new count is stored only once all the bitmap blocks are
    // written. Only its two bytes change in the block read at the start.
    if (fields.drFreeBks != result.usedFreeBlocks) {
        PutShortBE(mdb + kMdbFreeBksOffset, (uint16_t) result.usedFreeBlocks);
        dierr = pImg->WriteBlock(DiskFSHFS::kMasterDirBlock, mdb);
    }
    return dierr;
}

}  // namespace DiskImgLib
