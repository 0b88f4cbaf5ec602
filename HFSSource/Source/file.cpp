// file.cpp: the extents of one fork (of a user file or a B*-tree file): loading its extents-overflow
// records, mapping fork blocks to allocation blocks, growing by clumps and trimming the physical length.

#include "internal.h"

namespace hfsi {

namespace {

// The sum is 32-bit because three 16-bit counts can reach 196605. An empty slot adds nothing, so
// the scan need not stop at the first one.
uint32_t RecBlocks(const ExtRec& r) {
    uint32_t n = 0;
    for (const ExtDesc& e : r) n += e.count;
    return n;
}

// Packs the three extents into the 12 bytes an extents leaf holds: a 16-bit start and a 16-bit
// count for each.
Bytes ExtLeafRecord(const Fork& fork, const ExtRecEntry& e) {
    uint8_t data[12];
    PackExtRec(data, e.ext);
    return MakeLeafRecord(MakeExtKey(fork.forkType, fork.fileId, e.fabn), data, sizeof data);
}

// Replaces the data under an existing key, so `e.fabn` must still be the value the record was
// inserted with. Not for the fork's first record, which has no entry in the extents tree.
int RewriteOverflow(Volume* vol, const Fork& fork, const ExtRecEntry& e) {
    uint8_t data[12];
    PackExtRec(data, e.ext);
    const Key k = MakeExtKey(fork.forkType, fork.fileId, e.fabn);
    return BTreeReplace(&vol->ext, k.b.data(), data, sizeof data);
}

}  // namespace

// Counts what the loaded records map, which for an incomplete fork is less than its physical
// length calls for.
uint32_t ForkAllocBlocks(const Fork& fork) {
    uint32_t n = 0;
    for (const ExtRecEntry& e : fork.recs) n += RecBlocks(e.ext);
    return n;
}

// Loads the first extent record and as many overflow records as the physical length calls for. A
// missing or empty overflow record leaves the fork incomplete: readable as far as it is mapped, but
// never grown or trimmed.
int ForkLoad(Volume* vol, Fork& fork, const ExtRec& first) {
    fork.recs.assign(1, ExtRecEntry{0, first});
    fork.complete = true;
    fork.rec0Changed = false;
    fork.hintRec = 0;
    fork.hintSlot = 0;
    fork.hintBase = 0;
    const uint32_t absz = vol->mdb.alBlkSiz;
    // Rounded up, in 64 bits so that a length near 4 GB does not wrap. With 512-byte allocation
    // blocks, 1025 bytes want 3.
    const uint32_t want = uint32_t((uint64_t(fork.pylen) + absz - 1) / absz);
    uint32_t have = 0;
    for (const ExtDesc& e : first) {
        if (e.count == 0) break;
        have += e.count;
    }
    while (have < want) {
        // The extents file cannot look up its own extents in itself, a key holds only a 16-bit
        // block number, and no fork can have more blocks than the volume.
        if (fork.fileId == kExtentsFileId || have > 0xFFFF || want > vol->mdb.nmAlBlks) {
            fork.complete = false;
            break;
        }
        // An overflow record is keyed by the first fork block it maps, which is the number of
        // blocks mapped so far. If the first record covers 9 blocks, the next key is 9.
        const Key k = MakeExtKey(fork.forkType, fork.fileId, uint16_t(have));
        Node leaf;
        int idx;
        bool found;
        if (BTreeSearch(&vol->ext, k.b.data(), leaf, &idx, &found) < 0) return -1;
        if (!found || leaf.RecDataLen(unsigned(idx)) < 12) {
            fork.complete = false;
            break;
        }
        ExtRecEntry e;
        e.fabn = uint16_t(have);
        UnpackExtRec(leaf.RecData(unsigned(idx)), e.ext);
        const uint32_t n = RecBlocks(e.ext);
        // A record without blocks would leave `have` unchanged, and the loop would search for the
        // same key forever.
        if (n == 0) {
            fork.complete = false;
            break;
        }
        fork.recs.push_back(e);
        have += n;
    }
    return 0;
}

// Splits the block number into an allocation block and an offset inside it, then walks the extents
// adding up their counts. With 4 blocks to an allocation block, block 10 is offset 2 in fork
// allocation block 2; if the extents hold 2 and 3 blocks, that is the first block of the second
// extent.
int ForkMap(Volume* vol, Fork& fork, uint32_t fblock, uint32_t* ablock, unsigned* index) {
    const uint32_t lpa = vol->lpa;
    const uint32_t fabn = fblock / lpa;
    *index = fblock % lpa;
    size_t r = 0;
    unsigned s = 0;
    uint32_t base = 0;
    // The hint is the extent of the last hit, so sequential access does not rescan the chain. The
    // scan only moves forward, hence a block before the hint starts again from the first extent.
    if (fork.hintRec < fork.recs.size() && fabn >= fork.hintBase) {
        r = fork.hintRec;
        s = fork.hintSlot;
        base = fork.hintBase;
    }
    for (; r < fork.recs.size(); ++r, s = 0) {
        for (; s < 3; ++s) {
            const ExtDesc& e = fork.recs[r].ext[s];
            // An empty slot ends this record only; the scan goes on with the next one.
            if (e.count == 0) break;
            if (fabn < base + e.count) {
                fork.hintRec = r;
                fork.hintSlot = s;
                fork.hintBase = base;
                *ablock = e.start + (fabn - base);
                return 0;
            }
            base += e.count;
        }
    }
    return Fail(EIO, "fork block outside file extents");
}

int ForkReadBlock(Volume* vol, Fork& fork, uint32_t fblock, uint8_t* buf, bool once) {
    uint32_t ab;
    unsigned idx;
    if (ForkMap(vol, fork, fblock, &ab, &idx) < 0) return -1;
    return AllocBlockRead(vol, ab, idx, buf, once);
}

// Never extends the fork: a block outside its extents fails with EIO, so a writer must call
// ForkGrow first.
int ForkWriteBlock(Volume* vol, Fork& fork, uint32_t fblock, const uint8_t* buf) {
    uint32_t ab;
    unsigned idx;
    if (ForkMap(vol, fork, fblock, &ab, &idx) < 0) return -1;
    return AllocBlockWrite(vol, ab, idx, buf);
}

// Adds one clump to the fork: lengthens its last extent when the new run follows it, else takes the
// next free slot, else starts a new extents-overflow record keyed by the blocks the fork has so far.
int ForkGrow(Volume* vol, Fork& fork) {
    if (!fork.complete) return Fail(EIO, "file extents are incomplete");
    // Room for a possible overflow record is secured before any blocks are taken. The extents file
    // skips this, as it never gets an overflow record.
    if (fork.fileId != kExtentsFileId && BTreeSpace(&vol->ext, 1) < 0) return -1;
    const uint32_t absz = vol->mdb.alBlkSiz;
    const uint32_t clump = fork.clumpSize ? fork.clumpSize : VolDefaultClump(vol, fork.fileId);
    uint32_t want = clump / absz;
    if (want == 0) want = 1;
    if (want > 0xFFFF) want = 0xFFFF;
    const uint32_t have = ForkAllocBlocks(fork);
    // The byte length must fit 32 bits, and the block total 16 bits because overflow keys and
    // extent counts are that wide.
    if (uint64_t(fork.pylen) + uint64_t(want) * absz > 0xFFFFFFFFull || have + want > 0xFFFF)
        return Fail(EFBIG, "file too large");

    ExtDesc got;
    if (VolAllocBlocks(vol, uint16_t(want), &got) < 0) return -1;

    // Finds the last used slot. `s` ends at -1 when the record is empty, and the new run then goes
    // into slot 0.
    ExtRecEntry& last = fork.recs.back();
    int s = 2;
    while (s >= 0 && last.ext[unsigned(s)].count == 0) --s;
    bool rewrite = true;
    // An extent of 4 blocks at 100 is followed by a run starting at 104, so the two merge, unless
    // the joint count would overflow 16 bits.
    if (s >= 0 && last.ext[unsigned(s)].start + last.ext[unsigned(s)].count == got.start &&
        last.ext[unsigned(s)].count + got.count <= 0xFFFF) {
        last.ext[unsigned(s)].count = uint16_t(last.ext[unsigned(s)].count + got.count);
    } else if (s < 2) {
        last.ext[unsigned(s + 1)] = got;
    } else {
        if (fork.fileId == kExtentsFileId) {
            VolFreeBlocks(vol, got);
            return Fail(ENOSPC, "extents overflow file is full");
        }
        ExtRecEntry e;
        // The new record starts at the first block the fork did not have before this run.
        e.fabn = uint16_t(have);
        e.ext[0] = got;
        if (BTreeInsert(&vol->ext, ExtLeafRecord(fork, e)) < 0) {
            VolFreeBlocks(vol, got);
            return -1;
        }
        fork.recs.push_back(e);
        rewrite = false;
    }
    if (rewrite) {
        // The first record lives with the fork's owner, not in the extents tree, so it is only
        // flagged here for the owner to store.
        if (fork.recs.size() == 1)
            fork.rec0Changed = true;
        else if (RewriteOverflow(vol, fork, fork.recs.back()) < 0)
            return -1;
    }
    // Uses the count actually received, not the one asked for.
    fork.pylen += got.count * absz;
    return 0;
}

// Frees what lies beyond the logical length, rounded up to whole allocation blocks, and deletes the
// overflow records that become empty.
int ForkTrim(Volume* vol, Fork& fork) {
    const uint32_t absz = vol->mdb.alBlkSiz;
    const uint32_t keep = uint32_t((uint64_t(fork.lglen) + absz - 1) / absz);
    if (uint64_t(fork.pylen) < uint64_t(keep) * absz) return Fail(EIO, "file size exceeds physical length");
    if (!fork.complete) return 0;
    uint32_t have = ForkAllocBlocks(fork);
    // The extents may cover the physical length rounded up to a whole block, but no more. With
    // 512-byte blocks and 1024 bytes, 2 blocks pass and 3 fail.
    if (uint64_t(have) * absz > fork.pylen + uint64_t(absz) - 1)
        return Fail(EIO, "file extents exceed physical size");
    // The hint may point into an extent or record that is about to go.
    fork.hintRec = 0;
    fork.hintSlot = 0;
    fork.hintBase = 0;
    while (have > keep) {
        ExtRecEntry& e = fork.recs.back();
        bool changed = false;
        for (int s = 2; s >= 0 && have > keep; --s) {
            ExtDesc& d = e.ext[unsigned(s)];
            if (d.count == 0) continue;
            // Blocks are cut from the tail. With 10 blocks, 7 to keep and a last extent of 5 at
            // 200, the cut is 3: blocks 202 to 204 are freed and 2 remain at 200.
            const uint32_t cut = have - keep < d.count ? have - keep : d.count;
            VolFreeBlocks(vol, ExtDesc{uint16_t(d.start + d.count - cut), uint16_t(cut)});
            d.count = uint16_t(d.count - cut);
            if (d.count == 0) d.start = 0;
            have -= cut;
            changed = true;
        }
        // Without progress in this record the outer loop would never end.
        if (!changed) return Fail(EIO, "empty file extent");
        if (fork.recs.size() == 1) {
            fork.rec0Changed = true;
            break;
        }
        if (RecBlocks(e.ext) == 0) {
            // The key is built before `pop_back`, which leaves `e` dangling.
            const Key k = MakeExtKey(fork.forkType, fork.fileId, e.fabn);
            if (BTreeDelete(&vol->ext, k.b.data()) < 0) return -1;
            fork.recs.pop_back();
        } else if (RewriteOverflow(vol, fork, e) < 0) {
            return -1;
        }
    }
    // The flag is also raised when only overflow records changed, because the new physical length
    // has to reach the owner too.
    if (fork.pylen != keep * absz) {
        fork.pylen = keep * absz;
        fork.rec0Changed = true;
    }
    return 0;
}

// Releases every block of the fork, including those of an incomplete chain as far as it is known.
int ForkRelease(Volume* vol, Fork& fork) {
    // With a logical length of zero, ForkTrim keeps no blocks.
    fork.lglen = 0;
    if (fork.complete) return ForkTrim(vol, fork);
    // Runs from the last record to the first, which is never in the tree and so is emptied below
    // instead of deleted.
    for (size_t r = fork.recs.size(); r-- > 0;) {
        for (const ExtDesc& d : fork.recs[r].ext)
            if (d.count) VolFreeBlocks(vol, d);
        if (r > 0) {
            const Key k = MakeExtKey(fork.forkType, fork.fileId, fork.recs[r].fabn);
            if (BTreeDelete(&vol->ext, k.b.data()) < 0) return -1;
        }
    }
    fork.recs.resize(1);
    fork.recs[0].ext = ExtRec{};
    fork.pylen = 0;
    fork.rec0Changed = true;
    return 0;
}

}  // namespace hfsi
