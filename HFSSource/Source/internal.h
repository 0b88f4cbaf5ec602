/*
 * internal.h: the HFS library's private structures and the calls its units make to each other.
 *
 * Units: data (tables, globals, errors, dates), low (on-disk field layout), block (callback I/O and the
 * block cache), node (one B*-tree node), record (keys and catalog records), btree (search, insert,
 * delete, node allocation), file (fork extents, reading, writing, growth and truncation), volume (mount,
 * flush, allocation bitmap, scavenging, catalog bookkeeping, paths), format (new volumes), hfs (the
 * exported calls). Nothing here is visible outside the library.
 */
#ifndef KORVANE_HFS_INTERNAL_H
#define KORVANE_HFS_INTERNAL_H

#include "hfs.h"
#include "layout.h"

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

struct _hfsfile_;
struct _hfsdir_;

namespace hfsi {

constexpr unsigned kBlockSize = 512;
constexpr unsigned kNodeSize = 512;
constexpr unsigned kMaxNodeRecs = 35;
constexpr unsigned kMinFormatBlocks = 1600;   // new volumes are at least 800 KB
constexpr unsigned kMinMediumBlocks = 4;      // boot blocks, MDB and one bitmap block
constexpr unsigned kCatMaxKeyLen = 37;
constexpr unsigned kExtMaxKeyLen = 7;
constexpr unsigned kMaxNameLen = 31;
constexpr unsigned kMaxVolNameLen = 27;


// Mac dates count seconds from 1904; host dates from 1970.
constexpr int64_t kMacEpochDelta = 2082844800;

using Bytes = std::vector<uint8_t>;

/* ---- data ---- */

int Fail(int err, const char* text);  // sets errno and hfs_error, returns -1
uint32_t MacNow();
uint32_t HostToMac(time_t t);
inline time_t MacToHost(uint32_t d) { return time_t(int64_t(d) - kMacEpochDelta); }
int CompareNames(const uint8_t* a, unsigned alen, const uint8_t* b, unsigned blen);

/* ---- low: big-endian fields ---- */

inline uint16_t Get16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
inline uint32_t Get32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline void Put16(uint8_t* p, uint32_t v) { p[0] = uint8_t(v >> 8); p[1] = uint8_t(v); }
inline void Put32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24); p[1] = uint8_t(v >> 16); p[2] = uint8_t(v >> 8); p[3] = uint8_t(v);
}

struct ExtDesc {
    uint16_t start = 0;
    uint16_t count = 0;
};
using ExtRec = std::array<ExtDesc, 3>;

void UnpackExtRec(const uint8_t* p, ExtRec& rec);
void PackExtRec(uint8_t* p, const ExtRec& rec);

// The master directory block, every published field.
struct MDB {
    uint16_t sigWord = 0;
    uint32_t crDate = 0, lsMod = 0;
    uint16_t atrb = 0, nmFls = 0, vbmSt = 0, allocPtr = 0, nmAlBlks = 0;
    uint32_t alBlkSiz = 0, clpSiz = 0;
    uint16_t alBlSt = 0;
    uint32_t nxtCNID = 0;
    uint16_t freeBks = 0;
    uint8_t vn[28] = {};  // length byte and up to 27 characters
    uint32_t volBkUp = 0;
    uint16_t vSeqNum = 0;
    uint32_t wrCnt = 0, xtClpSiz = 0, ctClpSiz = 0;
    uint16_t nmRtDirs = 0;
    uint32_t filCnt = 0, dirCnt = 0;
    uint8_t fndrInfo[32] = {};
    uint16_t embedSigWord = 0;
    ExtDesc embedExtent;
    uint32_t xtFlSize = 0;
    ExtRec xtExtRec{};
    uint32_t ctFlSize = 0;
    ExtRec ctExtRec{};
};

constexpr uint16_t kHFSSignature = 0x4244;
constexpr uint16_t kMFSSignature = 0xD2D7;
constexpr uint16_t kAtrbHardwareLock = 0x0080;
constexpr uint16_t kAtrbUnmounted = 0x0100;
constexpr uint16_t kAtrbSoftwareLock = 0x8000;

void UnpackMDB(const uint8_t* blk, MDB& mdb);
void PackMDB(uint8_t* blk, const MDB& mdb);

// B*-tree header record layout (node kinds and the descriptor size are in layout.h).
constexpr unsigned kHeaderMapOffset = 0xF8;
constexpr unsigned kHeaderMapSize = 256;
constexpr unsigned kMapNodeRecSize = 492;

struct BTHeader {
    uint16_t depth = 0;
    uint32_t root = 0, nrecs = 0, fnode = 0, lnode = 0;
    uint16_t nodeSize = 0, keyLen = 0;
    uint32_t nnodes = 0, freeNodes = 0;
};
void UnpackBTHeader(const uint8_t* rec, BTHeader& h);
void PackBTHeader(uint8_t* rec, const BTHeader& h);


// A catalog data record kept as its raw bytes, so fields this library does not interpret survive.
struct CatRec {
    std::array<uint8_t, kCatFileLen> d{};
    uint8_t type() const { return d[0]; }
    unsigned size() const;
};

/* ---- record: keys ---- */

// Keys are kept as raw bytes with the key length first, as stored on disk.
struct Key {
    std::array<uint8_t, 1 + kCatMaxKeyLen> b{};
    unsigned size() const { return 1u + b[0]; }
};

Key MakeCatKey(uint32_t parid, const uint8_t* name, unsigned nameLen);
Key MakeExtKey(uint8_t fork, uint32_t fileId, uint16_t fabn);

inline uint32_t CatKeyParent(const uint8_t* key) { return key[0] >= 5 ? Get32(key + kCatKeyParID) : 0; }

// The name of a catalog key, clamped to what the key length allows.
inline unsigned CatKeyName(const uint8_t* key, const uint8_t** name) {
    *name = key + kCatKeyName + 1;
    if (key[0] < kCatKeyMinLen) return 0;
    unsigned len = key[kCatKeyName];
    const unsigned room = key[0] - kCatKeyMinLen;
    if (len > room) len = room;
    if (len > kMaxNameLen) len = kMaxNameLen;
    return len;
}
int CompareCatKeys(const uint8_t* a, const uint8_t* b);
int CompareExtKeys(const uint8_t* a, const uint8_t* b);
Bytes MakeLeafRecord(const Key& key, const uint8_t* data, unsigned len);
void MakeThread(CatRec& rec, uint8_t type, uint32_t parid, const uint8_t* name, unsigned nameLen);

/* ---- block ---- */

struct BlockCache;

struct Volume;
int CacheCreate(Volume* vol);
void CacheDestroy(Volume* vol);
int BlockRead(Volume* vol, uint32_t lblock, uint8_t* buf);
// For a block a pass reads once (the leaves of a walk or a folder listing): from the cache when it is
// there, else straight from the medium without taking a cache buffer, so the pass neither pays for
// keeping what it will not read again nor pushes out the index nodes searches come back to.
int BlockReadOnce(Volume* vol, uint32_t lblock, uint8_t* buf);
int BlockWrite(Volume* vol, uint32_t lblock, const uint8_t* buf);
int BlockFlush(Volume* vol);
// Whether the cache buffer that served the last BlockRead holds contents that already passed the
// node checks of `tree` since they last changed, and marking them so. Checking a node's keys is the
// dearest part of reading it, and index nodes near the root are read again for every search.
bool BlockLastReadChecked(const Volume* vol, const void* tree);
void BlockMarkLastRead(Volume* vol, const void* tree);
int AllocBlockRead(Volume* vol, uint32_t ablock, unsigned index, uint8_t* buf, bool once = false);
int AllocBlockWrite(Volume* vol, uint32_t ablock, unsigned index, const uint8_t* buf);
// Direct transfers through the callback, bypassing the cache.
int PhysRead(Volume* vol, uint32_t lblock, unsigned count, uint8_t* buf);
int PhysWrite(Volume* vol, uint32_t lblock, unsigned count, const uint8_t* buf);

/* ---- file: one fork of a file or a tree file ---- */

// The extents of one fork: record 0 lives in the catalog record (or the MDB for tree files), the
// others are extents-overflow records keyed by the fork's allocation-block offset.
struct ExtRecEntry {
    uint16_t fabn = 0;
    ExtRec ext{};
};

struct Fork {
    uint32_t fileId = 0;
    uint8_t forkType = kDataFork;
    uint32_t lglen = 0;
    uint32_t pylen = 0;
    uint32_t clumpSize = 0;  // bytes; 0 uses the volume's default for this kind of file
    std::vector<ExtRecEntry> recs;  // recs[0] is the first record
    bool complete = true;   // the records cover the physical length
    bool rec0Changed = false;
    // Last mapping found, to speed sequential access.
    size_t hintRec = 0;
    unsigned hintSlot = 0;
    uint32_t hintBase = 0;
};

int ForkLoad(Volume* vol, Fork& fork, const ExtRec& first);
int ForkMap(Volume* vol, Fork& fork, uint32_t fblock, uint32_t* ablock, unsigned* index);
int ForkReadBlock(Volume* vol, Fork& fork, uint32_t fblock, uint8_t* buf, bool once = false);
int ForkWriteBlock(Volume* vol, Fork& fork, uint32_t fblock, const uint8_t* buf);
int ForkGrow(Volume* vol, Fork& fork);
int ForkTrim(Volume* vol, Fork& fork);
int ForkRelease(Volume* vol, Fork& fork);
uint32_t ForkAllocBlocks(const Fork& fork);

/* ---- node ---- */

struct BTree;

// The contents are filled by NodeRead or NodeInit before any use; they are left uninitialised on
// construction because descents build several nodes at a time.
struct Node {
    BTree* tree = nullptr;
    uint32_t nnum = 0;
    uint8_t data[kNodeSize];
    uint32_t flink = 0, blink = 0;
    int8_t kind = 0;
    uint8_t height = 0;
    uint16_t nrecs = 0;
    uint16_t off[kMaxNodeRecs + 1] = {};

    const uint8_t* Rec(unsigned i) const { return data + off[i]; }
    unsigned RecLen(unsigned i) const { return unsigned(off[i + 1] - off[i]); }
    // A record's data follows its key, padded to an even offset.
    static unsigned DataOffset(const uint8_t* rec) { return (1u + rec[0] + 1u) & ~1u; }
    const uint8_t* RecData(unsigned i) const { return Rec(i) + DataOffset(Rec(i)); }
    unsigned RecDataLen(unsigned i) const {
        const unsigned doff = DataOffset(Rec(i));
        const unsigned len = RecLen(i);
        return len > doff ? len - doff : 0;
    }
    uint32_t ChildPtr(unsigned i) const { return Get32(RecData(i)); }
};

// With `once` the node is read as BlockReadOnce reads.
int NodeRead(BTree* bt, uint32_t nnum, Node& node, bool once = false);
// With `keysChecked` the keys are taken as already checked for this tree and only laid out.
int NodeParse(Node& node, bool keysChecked);
int NodeWrite(Node& node);
std::vector<Bytes> NodeRecords(const Node& node);
bool NodeRecordsFit(const std::vector<Bytes>& recs);
void NodeCompose(Node& node, const std::vector<Bytes>& recs);
void NodeInit(Node& node, BTree* bt, uint32_t nnum, int8_t kind, uint8_t height);
int NodeSearch(const Node& node, const uint8_t* key, bool* found);

/* ---- btree ---- */

struct BTree {
    Volume* vol = nullptr;
    bool isCatalog = false;
    Fork file;
    BTHeader hdr;
    uint8_t hdrNode[kNodeSize] = {};     // header node as read, so reserved fields survive
    std::vector<uint8_t> map;            // node-allocation bits
    std::vector<uint32_t> mapNodes;      // map nodes in chain order
    std::vector<std::array<uint8_t, kNodeSize>> mapRaw;  // their contents, so other fields survive
    bool mapTruncated = false;
    bool dirty = false;
    uint32_t modCount = 0;               // bumped on every structural change
    unsigned maxKeyLen = 0;
    int (*compare)(const uint8_t*, const uint8_t*) = nullptr;

    bool NodeInUse(uint32_t n) const {
        return n / 8 < map.size() && (map[n / 8] & (0x80 >> (n % 8)));
    }
};

void BTreeInitEmpty(BTree* bt, uint16_t maxKeyLen);
int BTreeLoad(BTree* bt);
int BTreeExtend(BTree* bt, uint32_t nnodes);
int BTreeWriteHeader(BTree* bt);
int BTreeSearch(BTree* bt, const uint8_t* key, Node& leaf, int* idx, bool* found);
int BTreeNext(BTree* bt, Node& node, int* idx);
// The same for a pass over the leaves, each read once: the next leaf goes into `spare` (read as
// BlockReadOnce reads) and the two are swapped instead of copied.
int BTreeNext(BTree* bt, Node*& node, Node*& spare, int* idx);
int BTreeInsert(BTree* bt, const Bytes& record);
int BTreeDelete(BTree* bt, const uint8_t* key);
int BTreeReplace(BTree* bt, const uint8_t* key, const uint8_t* data, unsigned len);
int BTreeSpace(BTree* bt, unsigned nrecs);
int BTreeNewNode(BTree* bt, uint32_t* nnum);
void BTreeFreeNode(BTree* bt, uint32_t nnum);

/* ---- volume ---- */

enum : unsigned {
    kVolReadOnly = 0x0001,
    kVolUsingCache = 0x0002,
    kVolUpdateMDB = 0x0004,
    kVolUpdateAltMDB = 0x0008,
    kVolUpdateBitmap = 0x0010,
    kVolMounted = 0x0020,
};

struct Volume {
    hfscallback func = nullptr;
    void* cookie = nullptr;
    unsigned flags = 0;
    int options = 0;
    uint32_t vlen = 0;   // logical blocks in the medium
    uint32_t lpa = 1;    // logical blocks per allocation block
    MDB mdb;
    std::vector<uint8_t> bitmap;
    unsigned bitmapBlocks = 0;
    // Which bitmap blocks have been read: a read-only volume reads each one when a block it covers
    // is first read, a writable one reads them all at mount.
    std::vector<bool> bitmapHave;
    BTree ext;
    BTree cat;
    BlockCache* cache = nullptr;
    int lastReadSlot = -1;  // the cache buffer that served the last BlockRead, -1 for none
    uint32_t cwd = kRootDirId;
    int refs = 0;
    ::_hfsfile_* files = nullptr;
    ::_hfsdir_* dirs = nullptr;
    // Bumped by every block write and every freed allocation block or tree node: a node read and
    // checked at an older count may no longer read the same, so copies of it are dropped.
    uint64_t changes = 0;
    Volume* prevVol = nullptr;
    Volume* nextVol = nullptr;

    bool ReadOnly() const { return (flags & kVolReadOnly) != 0; }
    bool BitSet(uint32_t ab) const { return (bitmap[ab / 8] & (0x80 >> (ab % 8))) != 0; }
};

int VolAttach(Volume* vol, hfscallback func, void* cookie, int mode);
int VolMount(Volume* vol);
int VolFlush(Volume* vol);
int VolClose(Volume* vol);  // writes the final state and releases the cache; not the object
void VolLink(Volume* vol);
void VolUnlink(Volume* vol);
// Reads the bitmap blocks not read yet among `count` from `first`.
int VolReadBitmap(Volume* vol, unsigned first, unsigned count);
// Whether allocation block `ab` is in use, reading its bitmap block first when needed; -1 on failure.
int VolBlockInUse(Volume* vol, uint32_t ab);
int VolAllocBlocks(Volume* vol, uint16_t want, ExtDesc* got);
void VolFreeBlocks(Volume* vol, const ExtDesc& ext);
int VolScavenge(Volume* vol);
uint32_t VolDefaultClump(const Volume* vol, uint32_t fileId);

// Catalog lookups and bookkeeping.
int CatLookup(Volume* vol, uint32_t parid, const uint8_t* name, unsigned nameLen, CatRec* rec,
              bool* found, uint8_t* stored = nullptr, unsigned* storedLen = nullptr);
int CatThread(Volume* vol, uint32_t id, CatRec* thread);
int CatDirById(Volume* vol, uint32_t id, CatRec* rec, uint32_t* parid, uint8_t* name,
               unsigned* nameLen);
int CatAdjustValence(Volume* vol, uint32_t parid, bool isDir, int delta);
int CatInsert(Volume* vol, uint32_t parid, const uint8_t* name, unsigned nameLen, const CatRec& rec);
int CatUpdate(Volume* vol, uint32_t parid, const uint8_t* name, unsigned nameLen, const CatRec& rec);
int CatRemove(Volume* vol, uint32_t parid, const uint8_t* name, unsigned nameLen);
uint32_t CatTakeId(Volume* vol, bool forRoot);
int CatMakeDir(Volume* vol, uint32_t parid, const uint8_t* name, unsigned nameLen, uint32_t* newId);

int CatHasChildren(Volume* vol, uint32_t dirId, bool* any);
// One pass over the catalog's leaves (see hfs_walkcatalog).
int CatWalk(Volume* vol, hfswalkfunc func, void* ctx);
void DirentFromRecord(const uint8_t* key, const CatRec& rec, hfsdirent* ent);
// The same from a record in a node; `d` holds at least a full directory or file record.
void DirentFromData(const uint8_t* key, const uint8_t* d, hfsdirent* ent);
void ApplyDirent(CatRec& rec, const hfsdirent* ent);
uint32_t CatRecId(const CatRec& rec);

int CheckVolumeName(const char* name, size_t len);

// A resolved path: the parent found and the final name, and the record when it exists.
struct PathResult {
    bool found = false;
    uint32_t parid = 0;
    uint8_t name[kMaxNameLen + 1] = {};       // the final name as given
    unsigned nameLen = 0;
    uint8_t stored[kMaxNameLen + 1] = {};     // the name as the catalog keeps it, when found
    unsigned storedLen = 0;
    CatRec rec;
};
// Returns 0 with the parent known (found or not), -1 when the path or an intermediate fails.
int ResolvePath(Volume* vol, const char* path, PathResult* res);

}  // namespace hfsi

/* Handle structures, declared at global scope for the opaque types of the public header. */
struct _hfsvol_ : hfsi::Volume {};

struct _hfsfile_ {
    hfsi::Volume* vol = nullptr;
    uint32_t parid = 0;
    uint8_t name[hfsi::kMaxNameLen + 1] = {};
    unsigned nameLen = 0;
    hfsi::CatRec rec;
    hfsi::Fork fork;
    uint32_t pos = 0;
    bool updateRec = false;   // the catalog record must be rewritten
    bool forkChanged = false; // the selected fork was written or truncated since it was selected
    _hfsfile_* prev = nullptr;
    _hfsfile_* next = nullptr;
};

struct _hfsdir_ {
    hfsi::Volume* vol = nullptr;
    uint32_t dirId = 0;
    bool done = false;
    bool started = false;
    hfsi::Key lastKey;        // key of the last entry returned (or the thread to start from)
    uint32_t node = 0;        // position of that key when the tree has not changed since
    int index = -1;
    uint32_t modCount = 0;
    // The leaf holding that key as it was read, valid while the volume's change count is the same:
    // the listing then moves on without reading and checking the node again for every entry.
    bool haveLeaf = false;
    uint64_t leafChanges = 0;
    hfsi::Node leaves[2];     // that leaf and room for the next one
    unsigned cur = 0;         // which of the two is that leaf
    _hfsdir_* prev = nullptr;
    _hfsdir_* next = nullptr;
};

#endif
