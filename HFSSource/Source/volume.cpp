// volume.cpp: one mounted volume: attaching the callback and finding the medium's size, reading and
// checking the master directory block, bitmap and B*-tree headers, the allocation bitmap, rebuilding
// allocation state after an unclean unmount, and writing everything back in a fixed order.

#include "internal.h"

#include <algorithm>
#include <cstring>

namespace hfsi {

namespace {

// Head of a doubly linked list threaded through prevVol and nextVol, with the most recently linked
// volume in front.
Volume* gMounted = nullptr;  // every volume between open and close

// A block counts as present when a physical read of that one block succeeds; the data read is
// thrown away.
bool Readable(Volume* vol, uint32_t block) {
    uint8_t buf[kBlockSize];
    return PhysRead(vol, block, 1, buf) == 0;
}

// Finds the medium's size by reading: doubling probes until one fails, then bisecting.
int ProbeSize(Volume* vol, uint32_t* size) {
    // Block 0 must be readable because the search below needs a known good lower bound. It also
    // lets bad == 0 stand for "no failing probe yet".
    if (!Readable(vol, 0)) return Fail(EIO, "size of medium indeterminable or empty");
    uint64_t good = 0, bad = 0;
    // The probes are blocks 2879, 5759, 11519 and so on, each the last block of a medium twice the
    // size of the one before. At i = 21 the probe no longer fits in 32 bits and the loop stops.
    for (int i = 0; i < 58; ++i) {
        const uint64_t probe = (uint64_t(2880) << i) - 1;
        if (probe > 0xFFFFFFFFull) break;
        if (!Readable(vol, uint32_t(probe))) {
            bad = probe;
            break;
        }
        good = probe;
    }
    if (bad == 0) return Fail(EIO, "size of medium indeterminable or too large");
    // The block just past the last good one is the most likely end (2880 for an 1.44 MB medium).
    if (good + 1 < bad) {
        // On a medium of 2880 blocks, 2879 reads and 5759 fails. Block 2880 then fails too, so
        // good and bad are neighbours and the bisecting loop is skipped.
        if (!Readable(vol, uint32_t(good + 1)))
            bad = good + 1;
        else
            good = good + 1;
    }
    // Throughout the loop good is a readable block and bad an unreadable one. When they are
    // adjacent, good is the last block and the size is good + 1.
    while (bad - good > 1) {
        const uint64_t mid = good + (bad - good) / 2;
        if (Readable(vol, uint32_t(mid)))
            good = mid;
        else
            bad = mid;
    }
    *size = uint32_t(good + 1);
    return 0;
}

// Bits run from the high end of each byte: allocation block 10 is mask 0x20 in byte 1. The sum is
// taken in 32 bits and clipped to nmAlBlks, so an extent running off the volume can't write past
// the bitmap. The free count is left alone; VolScavenge recounts it.
void MarkUsed(Volume* vol, const ExtDesc& e) {
    for (uint32_t ab = e.start; ab < uint32_t(e.start) + e.count && ab < vol->mdb.nmAlBlks; ++ab)
        vol->bitmap[ab / 8] |= uint8_t(0x80 >> (ab % 8));
}

void MarkUsed(Volume* vol, const ExtRec& r) {
    for (const ExtDesc& e : r) MarkUsed(vol, e);
}

// Sets up a tree file and reads its header. A volume about to be scavenged may have lost its bitmap,
// so the tree file's own extents are marked first or its nodes would read as unallocated.
int LoadTree(Volume* vol, BTree* bt, uint32_t fileId, uint32_t size, uint32_t clump, const ExtRec& first,
             bool markExtents) {
    bt->vol = vol;
    bt->isCatalog = fileId == kCatalogFileId;
    bt->maxKeyLen = bt->isCatalog ? kCatMaxKeyLen : kExtMaxKeyLen;
    bt->compare = bt->isCatalog ? CompareCatKeys : CompareExtKeys;
    bt->file = Fork{};
    bt->file.fileId = fileId;
    bt->file.forkType = kDataFork;
    bt->file.lglen = bt->file.pylen = size;
    bt->file.clumpSize = clump;
    // ForkLoad fills file.recs from the first extent record, and both the marking below and
    // VolFlush rely on that list.
    if (ForkLoad(vol, bt->file, first) < 0) return -1;
    if (markExtents)
        for (const ExtRecEntry& e : bt->file.recs) MarkUsed(vol, e.ext);
    return BTreeLoad(bt);
}

// Walks the leaves of a tree from the first leaf, calling `fn` for each record.
template <typename Fn>
int WalkLeaves(BTree* bt, Fn fn) {
    // A tree of depth 0 has no leaf to read, so an empty tree counts as a successful walk.
    if (bt->hdr.depth == 0) return 0;
    Node n;
    if (NodeRead(bt, bt->hdr.fnode, n) < 0) return -1;
    if (n.kind != kNodeLeaf) return Fail(EIO, "unexpected b*-tree node");
    // Starting at -1 makes the first BTreeNext step land on record 0. A positive result ends the
    // walk; a negative one is an error.
    int idx = -1;
    for (;;) {
        const int rc = BTreeNext(bt, n, &idx);
        if (rc < 0) return -1;
        if (rc > 0) return 0;
        fn(n, unsigned(idx));
    }
}

}  // namespace

// Overwrites both links, so the volume must not be in the list already.
void VolLink(Volume* vol) {
    vol->prevVol = nullptr;
    vol->nextVol = gMounted;
    if (gMounted) gMounted->prevVol = vol;
    gMounted = vol;
}

// For a volume that isn't linked, both pointers are null and it isn't the head, so nothing
// changes. Clearing the links at the end makes a second call harmless.
void VolUnlink(Volume* vol) {
    if (vol->prevVol) vol->prevVol->nextVol = vol->nextVol; else if (gMounted == vol) gMounted = vol->nextVol;
    if (vol->nextVol) vol->nextVol->prevVol = vol->prevVol;
    vol->prevVol = vol->nextVol = nullptr;
}

int VolAttach(Volume* vol, hfscallback func, void* cookie, int mode) {
    if (vol->func) return Fail(EINVAL, "volume already open");
    vol->options = mode & ~HFS_MODE_MASK;
    const int access = mode & HFS_MODE_MASK;
    if (access == 0 || access == 3) vol->flags |= kVolReadOnly;
    vol->func = func;
    vol->cookie = cookie;
    if (!(vol->options & HFS_OPT_NOCACHE) && CacheCreate(vol) < 0) return -1;

    const long reported = func(cookie, HFS_CB_VOLSIZE, 0, nullptr);
    uint32_t size = 0;
    if (reported <= 0) {
        if (ProbeSize(vol, &size) < 0) return -1;
    } else if (uint64_t(reported) > 0xFFFFFFFFull) {
        return Fail(EIO, "size of medium indeterminable or too large");
    } else {
        size = uint32_t(reported);
    }
    // Existing volumes come in any size the format allows; how small a new one may be is the
    // formatter's rule.
    if (size < kMinMediumBlocks) return Fail(EINVAL, "medium is too small for an HFS volume");
    vol->vlen = size;
    return 0;
}

int VolMount(Volume* vol) {
    uint8_t blk[kBlockSize];
    if (BlockRead(vol, 2, blk) < 0) return -1;
    MDB& m = vol->mdb;
    UnpackMDB(blk, m);
    if (m.sigWord == kMFSSignature) return Fail(EINVAL, "MFS volume format not supported");
    if (m.sigWord != kHFSSignature) return Fail(EINVAL, "not a Macintosh HFS volume");
    if (m.alBlkSiz == 0 || m.alBlkSiz % kBlockSize != 0) return Fail(EINVAL, "bad volume allocation block size");
    vol->lpa = m.alBlkSiz / kBlockSize;
    // A medium cut short (a truncated image file) is still read where it holds the volume's
    // blocks; it is never written.
    if (uint64_t(m.alBlSt) + uint64_t(m.nmAlBlks) * vol->lpa > vol->vlen && !vol->ReadOnly())
        return Fail(EINVAL, "volume is larger than the medium");

    vol->bitmapBlocks = (m.nmAlBlks + 4095u) / 4096u;
    if (m.vbmSt < 3 || uint32_t(m.vbmSt) + vol->bitmapBlocks > m.alBlSt)
        return Fail(EIO, "volume bitmap collides with volume data");
    vol->bitmap.assign(size_t(vol->bitmapBlocks) * kBlockSize, 0);
    vol->bitmapHave.assign(vol->bitmapBlocks, false);
    // Reading only needs the bits of the blocks it reads; a listing of a large volume then reads a
    // bitmap block or two instead of all of them.
    if (!vol->ReadOnly() && VolReadBitmap(vol, 0, vol->bitmapBlocks) < 0) return -1;

    const bool scavenge = !(m.atrb & kAtrbUnmounted) && !vol->ReadOnly();
    if (LoadTree(vol, &vol->ext, kExtentsFileId, m.xtFlSize, m.xtClpSiz, m.xtExtRec, scavenge) < 0) return -1;
    if (LoadTree(vol, &vol->cat, kCatalogFileId, m.ctFlSize, m.ctClpSiz, m.ctExtRec, scavenge) < 0) return -1;
    if (scavenge && VolScavenge(vol) < 0) return -1;

    if (m.atrb & kAtrbSoftwareLock) vol->flags |= kVolReadOnly;
    if (vol->ReadOnly()) {
        m.atrb |= kAtrbHardwareLock;
    } else if (m.atrb & kAtrbHardwareLock) {
        m.atrb &= uint16_t(~kAtrbHardwareLock);
        vol->flags |= kVolUpdateMDB;
    }
    vol->flags |= kVolMounted;
    return 0;
}

int VolReadBitmap(Volume* vol, unsigned first, unsigned count) {
    for (unsigned i = first; i < first + count && i < vol->bitmapBlocks; ++i) {
        if (vol->bitmapHave[i]) continue;
        if (BlockRead(vol, vol->mdb.vbmSt + i, vol->bitmap.data() + size_t(i) * kBlockSize) < 0) return -1;
        vol->bitmapHave[i] = true;
    }
    return 0;
}

int VolBlockInUse(Volume* vol, uint32_t ab) {
    const unsigned blk = ab / (kBlockSize * 8);
    if (blk < vol->bitmapBlocks && !vol->bitmapHave[blk] && VolReadBitmap(vol, blk, 1) < 0) return -1;
    return vol->BitSet(ab) ? 1 : 0;
}

uint32_t VolDefaultClump(const Volume* vol, uint32_t fileId) {
    if (fileId == kExtentsFileId && vol->mdb.xtClpSiz) return vol->mdb.xtClpSiz;
    if (fileId == kCatalogFileId && vol->mdb.ctClpSiz) return vol->mdb.ctClpSiz;
    return vol->mdb.clpSiz;
}

// May grant fewer blocks than asked, so the caller must look at got->count and ask again for the
// rest. A request for 0 finds no run and fails.
int VolAllocBlocks(Volume* vol, uint16_t want, ExtDesc* got) {
    MDB& m = vol->mdb;
    if (m.freeBks == 0) return Fail(ENOSPC, "volume full");
    const uint32_t n = m.nmAlBlks;
    if (n == 0) return Fail(EIO, "bad volume bitmap or free block count");
    uint32_t start = m.allocPtr < n ? m.allocPtr : 0;
    // Backs up to the start of a free run, so the run isn't split between the beginning and the
    // end of the scan.
    if (!vol->BitSet(start))
        while (start > 0 && !vol->BitSet(start - 1)) --start;

    // Scan the free runs once around the volume, keeping the longest (capped at the request).
    uint32_t bestStart = 0, bestLen = 0;
    uint32_t pos = start, scanned = 0;
    while (scanned < n) {
        if (vol->BitSet(pos)) {
            ++scanned;
            if (++pos == n) pos = 0;
            continue;
        }
        const uint32_t runStart = pos;
        uint32_t len = 0;
        // A run stops at the end of the volume even if block 0 is free, because an extent can't
        // wrap around.
        while (pos < n && scanned < n && len < want && !vol->BitSet(pos)) {
            ++len;
            ++pos;
            ++scanned;
        }
        if (len > bestLen) {
            bestStart = runStart;
            bestLen = len;
        }
        // The first run that meets the request wins. With want 4 and free runs of 2, 3 and 5, the
        // first four blocks of the last run are taken; with only 2 and 3, the result is 3 blocks.
        if (len == want) break;
        if (pos == n) pos = 0;
    }
    if (bestLen == 0) return Fail(EIO, "bad volume bitmap or free block count");

    for (uint32_t ab = bestStart; ab < bestStart + bestLen; ++ab) vol->bitmap[ab / 8] |= uint8_t(0x80 >> (ab % 8));
    m.freeBks = uint16_t(m.freeBks > bestLen ? m.freeBks - bestLen : 0);
    m.allocPtr = uint16_t(bestStart + bestLen < n ? bestStart + bestLen : 0);
    vol->flags |= kVolUpdateMDB | kVolUpdateBitmap;
    got->start = uint16_t(bestStart);
    got->count = uint16_t(bestLen);

    // The blocks are already marked used and got is filled in by now, and both stay so if a write
    // here fails.
    if (vol->options & HFS_OPT_ZERO) {
        uint8_t zero[kBlockSize] = {};
        for (uint32_t ab = bestStart; ab < bestStart + bestLen; ++ab)
            for (uint32_t i = 0; i < vol->lpa; ++i)
                if (AllocBlockWrite(vol, ab, i, zero) < 0) return -1;
    }
    return 0;
}

void VolFreeBlocks(Volume* vol, const ExtDesc& e) {
    MDB& m = vol->mdb;
    ++vol->changes;
    for (uint32_t ab = e.start; ab < uint32_t(e.start) + e.count && ab < m.nmAlBlks; ++ab) {
        const uint8_t bit = uint8_t(0x80 >> (ab % 8));
        // Only bits that were set add to the free count, so freeing a block twice doesn't inflate
        // it.
        if (vol->bitmap[ab / 8] & bit) {
            vol->bitmap[ab / 8] &= uint8_t(~bit);
            if (m.freeBks < m.nmAlBlks) ++m.freeBks;
        }
    }
    vol->flags |= kVolUpdateMDB | kVolUpdateBitmap;
}

// Rebuilds allocation state after an unclean unmount: every extent in use gets its bitmap bits set
// (bits are never cleared), the free count is recounted and the next node id moved past every id seen.
int VolScavenge(Volume* vol) {
    MDB& m = vol->mdb;
    m.atrb |= kAtrbUnmounted;
    MarkUsed(vol, m.xtExtRec);
    MarkUsed(vol, m.ctExtRec);
    // Record 0 is skipped because it holds the extents just marked from the MDB.
    for (size_t i = 1; i < vol->cat.file.recs.size(); ++i) MarkUsed(vol, vol->cat.file.recs[i].ext);

    if (WalkLeaves(&vol->ext, [vol](const Node& n, unsigned i) {
            if (n.RecDataLen(i) < 12) return;
            ExtRec r;
            UnpackExtRec(n.RecData(i), r);
            MarkUsed(vol, r);
        }) < 0)
        return -1;

    uint32_t highest = 0;
    if (WalkLeaves(&vol->cat, [vol, &highest](const Node& n, unsigned i) {
            const uint8_t* d = n.RecData(i);
            const unsigned len = n.RecDataLen(i);
            if (len >= kCatFileLen && d[0] == kCatFile) {
                ExtRec r;
                UnpackExtRec(d + cat::kFilExtRec, r);
                MarkUsed(vol, r);
                UnpackExtRec(d + cat::kFilRExtRec, r);
                MarkUsed(vol, r);
                highest = std::max(highest, Get32(d + cat::kFilFlNum));
            } else if (len >= kCatDirLen && d[0] == kCatDir) {
                highest = std::max(highest, Get32(d + cat::kDirID));
            }
        }) < 0)
        return -1;

    // Counted only after both tree walks, when every mark has been made.
    uint32_t free = 0;
    for (uint32_t ab = 0; ab < m.nmAlBlks; ++ab)
        if (!vol->BitSet(ab)) ++free;
    if (free != m.freeBks) m.freeBks = uint16_t(free);
    // The next id only moves up: with highest 40 and nxtCNID 35 it becomes 41. The first test
    // keeps highest + 1 from wrapping to 0.
    if (highest < 0xFFFFFFFFu && m.nxtCNID < highest + 1) m.nxtCNID = highest + 1;
    if (m.nxtCNID < kFirstUserId) m.nxtCNID = kFirstUserId;
    vol->flags |= kVolUpdateMDB | kVolUpdateBitmap;
    return 0;
}

// Writes the tree headers, the bitmap and the MDB where they changed, then the dirty cached blocks.
int VolFlush(Volume* vol) {
    if (vol->ReadOnly()) return 0;
    int rc = 0;
    if (BTreeWriteHeader(&vol->ext) < 0) rc = -1;
    if (BTreeWriteHeader(&vol->cat) < 0) rc = -1;
    if (vol->ext.file.rec0Changed || vol->cat.file.rec0Changed) vol->flags |= kVolUpdateMDB;

    if (vol->flags & kVolUpdateBitmap) {
        bool ok = true;
        for (unsigned i = 0; i < vol->bitmapBlocks; ++i)
            if (BlockWrite(vol, vol->mdb.vbmSt + i, vol->bitmap.data() + size_t(i) * kBlockSize) < 0) ok = false;
        if (ok) vol->flags &= ~unsigned(kVolUpdateBitmap); else rc = -1;
    }

    if (vol->flags & (kVolUpdateMDB | kVolUpdateAltMDB)) {
        MDB& m = vol->mdb;
        m.lsMod = MacNow();
        m.xtFlSize = vol->ext.file.lglen;
        m.xtExtRec = vol->ext.file.recs[0].ext;
        m.ctFlSize = vol->cat.file.lglen;
        m.ctExtRec = vol->cat.file.recs[0].ext;
        ++m.wrCnt;
        uint8_t blk[kBlockSize] = {};
        // Keep whatever lies past the published fields in the block as it was.
        if (BlockRead(vol, 2, blk) < 0) memset(blk, 0, sizeof blk);
        PackMDB(blk, m);
        if (BlockWrite(vol, 2, blk) < 0) {
            rc = -1;
        } else {
            vol->ext.file.rec0Changed = vol->cat.file.rec0Changed = false;
            vol->flags &= ~unsigned(kVolUpdateMDB);
        }
        // The alternate copy goes in the medium's second-to-last block, and only where that lies
        // past the allocation area (it would overwrite file data otherwise).
        const uint64_t dataEnd = uint64_t(m.alBlSt) + uint64_t(m.nmAlBlks) * vol->lpa;
        if ((vol->flags & kVolUpdateAltMDB) && vol->vlen >= 2 && vol->vlen - 2 >= dataEnd) {
            if (BlockWrite(vol, vol->vlen - 2, blk) < 0) rc = -1; else vol->flags &= ~unsigned(kVolUpdateAltMDB);
        }
    }
    if (BlockFlush(vol) < 0) rc = -1;
    return rc;
}

int VolClose(Volume* vol) {
    int rc = 0;
    if ((vol->flags & kVolMounted) && !vol->ReadOnly()) {
        // This attribute tells the next VolMount that the volume was closed properly and needs no
        // scavenging.
        if (!(vol->mdb.atrb & kAtrbUnmounted)) {
            vol->mdb.atrb |= kAtrbUnmounted;
            vol->flags |= kVolUpdateMDB;
        }
        rc = VolFlush(vol);
    }
    // Dropped only after the flush, and even when the flush failed.
    CacheDestroy(vol);
    vol->flags &= ~unsigned(kVolMounted);
    return rc;
}

}  // namespace hfsi
