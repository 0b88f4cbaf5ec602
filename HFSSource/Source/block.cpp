// block.cpp: logical and allocation block access, the transfers through the caller's callback, and
// the 128-block write-back cache in front of them.
//
// Every physical transfer is a seek to its first block followed by one read or write call per block.
// The cache keeps buffers in a ring from most to least favoured; a hit moves a buffer one place up
// when its hit count passes its neighbour's, a miss reuses the least favoured buffer (writing it and
// up to 15 more dirty buffers first) and, when it goes on where the last miss's run ended (or is the
// first miss), reads up to 7 following blocks ahead. Misses that jump about, as a walk of the catalog's
// leaves in key order does, read only the block asked for.

#include "internal.h"

#include <algorithm>
#include <cstring>

namespace hfsi {

namespace {
constexpr int kCacheBuffers = 128;
constexpr int kHashChains = 32;
constexpr int kReadAhead = 7;
constexpr int kWriteBehind = 15;
constexpr unsigned kMaxRun = 16;
}  // namespace

struct BlockCache {
    struct Buf {
        uint32_t bnum = 0;
        bool valid = false;
        bool dirty = false;
        uint32_t hits = 0;
        int prev = -1, next = -1;  // ring, head is most favoured
        int hnext = -1, hprev = -1;  // hash chain, both ways so a buffer leaves it at once
        const void* checked = nullptr;  // the tree whose node checks these contents passed
    };
    // The bookkeeping of all buffers lies together, apart from their contents.
    Buf bufs[kCacheBuffers];
    uint8_t data[kCacheBuffers][kBlockSize];
    int head = 0, tail = kCacheBuffers - 1;
    int chains[kHashChains];
    bool missed = false;     // a miss has been read
    uint32_t runEnd = 0;     // the block after the last miss's run

    BlockCache() {
        for (int i = 0; i < kCacheBuffers; ++i) {
            bufs[i].prev = i - 1;
            bufs[i].next = i + 1 < kCacheBuffers ? i + 1 : -1;
        }
        std::fill(std::begin(chains), std::end(chains), -1);
    }

    int Find(uint32_t bnum) const {
        for (int i = chains[bnum % kHashChains]; i >= 0; i = bufs[i].hnext)
            if (bufs[i].bnum == bnum) return i;
        return -1;
    }
    void Unhash(int b) {
        Buf& x = bufs[b];
        if (x.hprev >= 0)
            bufs[x.hprev].hnext = x.hnext;
        else if (chains[x.bnum % kHashChains] == b)
            chains[x.bnum % kHashChains] = x.hnext;
        if (x.hnext >= 0) bufs[x.hnext].hprev = x.hprev;
        x.hnext = x.hprev = -1;
    }
    void Hash(int b) {
        int& chain = chains[bufs[b].bnum % kHashChains];
        bufs[b].hprev = -1;
        bufs[b].hnext = chain;
        if (chain >= 0) bufs[chain].hprev = b;
        chain = b;
    }
    void Unlink(int b) {
        Buf& x = bufs[b];
        if (x.prev >= 0) bufs[x.prev].next = x.next; else head = x.next;
        if (x.next >= 0) bufs[x.next].prev = x.prev; else tail = x.prev;
        x.prev = x.next = -1;
    }
    void InsertBefore(int b, int at) {  // at == -1 appends
        Buf& x = bufs[b];
        if (at < 0) {
            x.prev = tail;
            x.next = -1;
            if (tail >= 0) bufs[tail].next = b; else head = b;
            tail = b;
            return;
        }
        x.next = at;
        x.prev = bufs[at].prev;
        if (x.prev >= 0) bufs[x.prev].next = b; else head = b;
        bufs[at].prev = b;
    }
    void Hit(int b) {
        Buf& x = bufs[b];
        ++x.hits;
        const int p = x.prev;
        if (p >= 0 && x.hits > bufs[p].hits) {
            Unlink(b);
            InsertBefore(b, p);
        }
    }
};

int PhysRead(Volume* vol, uint32_t lblock, unsigned count, uint8_t* buf) {
    if (vol->func(vol->cookie, HFS_CB_SEEK, lblock, nullptr) != long(lblock))
        return Fail(EIO, "block seek failed for read");
    for (unsigned i = 0; i < count; ++i)
        if (vol->func(vol->cookie, HFS_CB_READ, lblock + i, buf + size_t(i) * kBlockSize) == -1)
            return Fail(EIO, "incomplete block read");
    return 0;
}

namespace {
// The same traffic as PhysRead, each block landing in its own buffer.
int PhysReadInto(Volume* vol, uint32_t lblock, unsigned count, uint8_t* const* bufs) {
    if (vol->func(vol->cookie, HFS_CB_SEEK, lblock, nullptr) != long(lblock))
        return Fail(EIO, "block seek failed for read");
    for (unsigned i = 0; i < count; ++i)
        if (vol->func(vol->cookie, HFS_CB_READ, lblock + i, bufs[i]) == -1) return Fail(EIO, "incomplete block read");
    return 0;
}
}  // namespace

int PhysWrite(Volume* vol, uint32_t lblock, unsigned count, const uint8_t* buf) {
    if (vol->func(vol->cookie, HFS_CB_SEEK, lblock, nullptr) != long(lblock))
        return Fail(EIO, "block seek failed for write");
    for (unsigned i = 0; i < count; ++i)
        if (vol->func(vol->cookie, HFS_CB_WRITE, lblock + i,
                      const_cast<uint8_t*>(buf + size_t(i) * kBlockSize)) == -1)
            return Fail(EIO, "incomplete block write");
    return 0;
}

namespace {

// The same traffic as PhysWrite, each block taken from its own buffer.
int PhysWriteFrom(Volume* vol, uint32_t lblock, unsigned count, uint8_t* const* bufs) {
    if (vol->func(vol->cookie, HFS_CB_SEEK, lblock, nullptr) != long(lblock))
        return Fail(EIO, "block seek failed for write");
    for (unsigned i = 0; i < count; ++i)
        if (vol->func(vol->cookie, HFS_CB_WRITE, lblock + i, bufs[i]) == -1) return Fail(EIO, "incomplete block write");
    return 0;
}

// Writes the given dirty buffers sorted by block number, consecutive blocks in runs of up to 16.
int WriteBuffers(Volume* vol, int* list, size_t count) {
    BlockCache* c = vol->cache;
    std::sort(list, list + count, [c](int a, int b) { return c->bufs[a].bnum < c->bufs[b].bnum; });
    int rc = 0;
    for (size_t i = 0; i < count;) {
        size_t j = i + 1;
        while (j < count && j - i < kMaxRun && c->bufs[list[j]].bnum == c->bufs[list[j - 1]].bnum + 1) ++j;
        uint8_t* src[kMaxRun];
        for (size_t k = i; k < j; ++k) src[k - i] = c->data[list[k]];
        if (PhysWriteFrom(vol, c->bufs[list[i]].bnum, unsigned(j - i), src) < 0) {
            rc = -1;
        } else {
            for (size_t k = i; k < j; ++k) c->bufs[list[k]].dirty = false;
        }
        i = j;
    }
    return rc;
}

// Writes the dirty buffers among the least favoured one and the 15 before it in the ring.
__attribute__((noinline)) int WriteBehind(Volume* vol, int b) {
    BlockCache* c = vol->cache;
    int list[kWriteBehind + 1];
    size_t count = 0;
    for (int n = 0, i = b; i >= 0 && n <= kWriteBehind; ++n, i = c->bufs[i].prev)
        if (c->bufs[i].valid && c->bufs[i].dirty) list[count++] = i;
    return WriteBuffers(vol, list, count);
}

// Takes the least favoured buffer for `bnum`, writing dirty buffers at the tail first, and moves it
// to the favoured end.
int Claim(Volume* vol, uint32_t bnum, int* out) {
    BlockCache* c = vol->cache;
    int b = c->tail;
    if (c->bufs[b].valid && c->bufs[b].dirty && WriteBehind(vol, b) < 0) return -1;
    if (c->bufs[b].valid) c->Unhash(b);
    BlockCache::Buf& x = c->bufs[b];
    x.bnum = bnum;
    x.valid = false;
    x.dirty = false;
    x.hits = 0;
    x.checked = nullptr;
    c->Hash(b);
    c->Unlink(b);
    c->InsertBefore(b, c->head);
    *out = b;
    return 0;
}

void Discard(BlockCache* c, int b) {
    c->Unhash(b);
    c->bufs[b].valid = false;
    c->bufs[b].dirty = false;
    c->bufs[b].checked = nullptr;
    c->Unlink(b);
    c->InsertBefore(b, -1);
}

int CachedRead(Volume* vol, uint32_t bnum, uint8_t* out) {
    BlockCache* c = vol->cache;
    int b = c->Find(bnum);
    if (b >= 0 && c->bufs[b].valid) {
        c->Hit(b);
        memcpy(out, c->data[b], kBlockSize);
        vol->lastReadSlot = b;
        return 0;
    }
    if (b >= 0) Discard(c, b);
    // Claim the missing block and, on a run, up to 7 that follow it and are not cached yet.
    const bool ahead = !c->missed || bnum == c->runEnd;
    int claimed[1 + kReadAhead];
    unsigned n = 0;
    if (Claim(vol, bnum, &claimed[n++]) < 0) return -1;
    while (ahead && n < 1 + kReadAhead && bnum + n < vol->vlen && c->Find(bnum + n) < 0) {
        if (Claim(vol, bnum + n, &claimed[n]) < 0) break;
        ++n;
    }
    // The blocks go straight into their buffers; a failed run leaves only invalid buffers behind.
    uint8_t* dst[1 + kReadAhead];
    for (unsigned i = 0; i < n; ++i) dst[i] = c->data[claimed[i]];
    if (PhysReadInto(vol, bnum, n, dst) < 0) {
        for (unsigned i = 1; i < n; ++i) Discard(c, claimed[i]);
        n = 1;
        if (PhysReadInto(vol, bnum, 1, dst) < 0) {
            Discard(c, claimed[0]);
            return -1;
        }
    }
    for (unsigned i = 0; i < n; ++i) c->bufs[claimed[i]].valid = true;
    c->missed = true;
    c->runEnd = bnum + n;
    c->Hit(claimed[0]);
    memcpy(out, dst[0], kBlockSize);
    vol->lastReadSlot = claimed[0];
    return 0;
}

int CachedWrite(Volume* vol, uint32_t bnum, const uint8_t* in) {
    BlockCache* c = vol->cache;
    int b = c->Find(bnum);
    if (b >= 0 && c->bufs[b].valid) {
        c->Hit(b);
        if (memcmp(c->data[b], in, kBlockSize) != 0) {
            memcpy(c->data[b], in, kBlockSize);
            c->bufs[b].dirty = true;
            c->bufs[b].checked = nullptr;
        }
        return 0;
    }
    if (b >= 0) Discard(c, b);
    if (Claim(vol, bnum, &b) < 0) return -1;
    memcpy(c->data[b], in, kBlockSize);
    c->bufs[b].valid = true;
    c->bufs[b].dirty = true;
    c->Hit(b);
    return 0;
}

}  // namespace

int CacheCreate(Volume* vol) {
    vol->cache = new (std::nothrow) BlockCache;
    if (!vol->cache) return Fail(ENOMEM, nullptr);
    vol->flags |= kVolUsingCache;
    return 0;
}

void CacheDestroy(Volume* vol) {
    delete vol->cache;
    vol->cache = nullptr;
    vol->flags &= ~unsigned(kVolUsingCache);
}

int BlockRead(Volume* vol, uint32_t lblock, uint8_t* buf) {
    vol->lastReadSlot = -1;
    if (lblock >= vol->vlen) return Fail(EIO, "read nonexistent logical block");
    return vol->cache ? CachedRead(vol, lblock, buf) : PhysRead(vol, lblock, 1, buf);
}

int BlockReadOnce(Volume* vol, uint32_t lblock, uint8_t* buf) {
    BlockCache* c = vol->cache;
    if (c) {
        const int b = c->Find(lblock);
        if (b >= 0 && c->bufs[b].valid) return BlockRead(vol, lblock, buf);
    }
    vol->lastReadSlot = -1;
    if (lblock >= vol->vlen) return Fail(EIO, "read nonexistent logical block");
    return PhysRead(vol, lblock, 1, buf);
}

int BlockWrite(Volume* vol, uint32_t lblock, const uint8_t* buf) {
    if (lblock >= vol->vlen) return Fail(EIO, "write nonexistent logical block");
    ++vol->changes;
    return vol->cache ? CachedWrite(vol, lblock, buf) : PhysWrite(vol, lblock, 1, buf);
}

int BlockFlush(Volume* vol) {
    BlockCache* c = vol->cache;
    if (!c || vol->ReadOnly()) return 0;
    int list[kCacheBuffers];
    size_t count = 0;
    for (int i = 0; i < kCacheBuffers; ++i)
        if (c->bufs[i].valid && c->bufs[i].dirty) list[count++] = i;
    return WriteBuffers(vol, list, count);
}

bool BlockLastReadChecked(const Volume* vol, const void* tree) {
    return vol->lastReadSlot >= 0 && vol->cache->bufs[vol->lastReadSlot].checked == tree;
}

void BlockMarkLastRead(Volume* vol, const void* tree) {
    if (vol->lastReadSlot >= 0) vol->cache->bufs[vol->lastReadSlot].checked = tree;
}

int AllocBlockRead(Volume* vol, uint32_t ablock, unsigned index, uint8_t* buf, bool once) {
    if (ablock >= vol->mdb.nmAlBlks) return Fail(EIO, "read nonexistent allocation block");
    const int used = VolBlockInUse(vol, ablock);
    if (used < 0) return -1;
    if (!used) return Fail(EIO, "read unallocated block");
    const uint32_t lblock = vol->mdb.alBlSt + ablock * vol->lpa + index;
    return once ? BlockReadOnce(vol, lblock, buf) : BlockRead(vol, lblock, buf);
}

int AllocBlockWrite(Volume* vol, uint32_t ablock, unsigned index, const uint8_t* buf) {
    if (ablock >= vol->mdb.nmAlBlks) return Fail(EIO, "write nonexistent allocation block");
    const int used = VolBlockInUse(vol, ablock);
    if (used < 0) return -1;
    if (!used) return Fail(EIO, "write unallocated block");
    return BlockWrite(vol, vol->mdb.alBlSt + ablock * vol->lpa + index, buf);
}

}  // namespace hfsi
