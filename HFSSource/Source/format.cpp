// format.cpp: writing a new, empty HFS volume over the whole medium: geometry, master directory
// block, bitmap, the two B*-trees with their first clumps, and the root directory.

#include "internal.h"

#include <cstring>
#include <new>

namespace hfsi {

// The empty check must come first: the format call passes a null name with length 0, which must
// not reach `memchr`. Colons are refused because they separate path components.
int CheckVolumeName(const char* name, size_t len) {
    if (len == 0) return Fail(EINVAL, "volume name cannot be empty");
    if (memchr(name, ':', len)) return Fail(EINVAL, "volume name may not contain colons");
    if (len > kMaxVolNameLen) return Fail(ENAMETOOLONG, "volume name can be at most 27 chars");
    return 0;
}

namespace {

// Sets up the empty tree in memory, then gives its file one clump and hands all nodes of that
// clump to the tree. The clump sizes in the MDB must be set before this is called.
int MakeTree(Volume* vol, BTree* bt, uint32_t fileId) {
    bt->vol = vol;
    bt->isCatalog = fileId == kCatalogFileId;
    bt->compare = bt->isCatalog ? CompareCatKeys : CompareExtKeys;
    bt->file = Fork{};
    bt->file.fileId = fileId;
    bt->file.clumpSize = bt->isCatalog ? vol->mdb.ctClpSiz : vol->mdb.xtClpSiz;
    bt->file.recs.assign(1, ExtRecEntry{});
    BTreeInitEmpty(bt, uint16_t(bt->isCatalog ? kCatMaxKeyLen : kExtMaxKeyLen));
    bt->hdr.nnodes = 1;  // the header node, marked in use below
    // The top bit of the first map byte stands for node 0, the header.
    bt->map[0] = 0x80;
    if (ForkGrow(vol, bt->file) < 0) return -1;
    bt->file.lglen = bt->file.pylen;
    return BTreeExtend(bt, bt->file.pylen / kNodeSize);
}

// Must run after the trees are built: only blocks whose bitmap bit is clear are overwritten, and
// that is what spares the new trees.
int ZeroFree(Volume* vol) {
    uint8_t zero[kBlockSize] = {};
    const MDB& m = vol->mdb;
    for (uint32_t ab = 0; ab < m.nmAlBlks; ++ab)
        if (!vol->BitSet(ab))
            for (uint32_t i = 0; i < vol->lpa; ++i)
                if (BlockWrite(vol, m.alBlSt + ab * vol->lpa + i, zero) < 0) return -1;
    // Past the allocation area: everything but the alternate MDB.
    for (uint32_t b = m.alBlSt + uint32_t(m.nmAlBlks) * vol->lpa; b < vol->vlen; ++b)
        if (b != vol->vlen - 2 && BlockWrite(vol, b, zero) < 0) return -1;
    return 0;
}

// Fixes the geometry first, since the trees allocate through the MDB and bitmap, then makes the
// trees and last the root directory, which is a catalog entry.
int Build(Volume* vol, const char* vname, size_t nameLen) {
    const uint32_t V = vol->vlen;
    // The allocation block grows with the medium so that block numbers fit 16 bits: 65541 blocks
    // give 1, 65542 give 2.
    uint32_t lpa = 1 + (V - 6) / 65536;
    // Rounds up to a multiple of 4 blocks, which is 2048 bytes.
    if (vol->options & HFS_OPT_2048) lpa = (lpa + 3) & ~3u;
    // One bitmap block holds 4096 bits. A medium of 1600 blocks with `lpa` 1 needs 1 bitmap block,
    // so allocation starts at block 4 and 1594 allocation blocks remain.
    const uint32_t bitmapBlocks = (V / lpa + 4095) / 4096;
    uint32_t alBlSt = 3 + bitmapBlocks;
    if (vol->options & HFS_OPT_2048) alBlSt = (alBlSt + 3) & ~3u;
    // The last two blocks of the medium stay outside the allocation area; the alternate MDB is the
    // first of them.
    uint32_t count = (V - 2 - alBlSt) / lpa;
    if (count > 0xFFFF) count = 0xFFFF;

    MDB& m = vol->mdb;
    m = MDB{};
    m.sigWord = kHFSSignature;
    m.crDate = m.lsMod = MacNow();
    m.vbmSt = 3;
    m.nmAlBlks = uint16_t(count);
    m.alBlkSiz = lpa * kBlockSize;
    m.clpSiz = 4 * m.alBlkSiz;
    m.alBlSt = uint16_t(alBlSt);
    m.freeBks = uint16_t(count);
    m.vn[0] = uint8_t(nameLen);
    memcpy(m.vn + 1, vname, nameLen);
    // Each tree starts with 1/128 of the volume, rounded down to whole allocation blocks: 12 of
    // 1594.
    m.xtClpSiz = m.ctClpSiz = (count / 128) * m.alBlkSiz;
    m.dirCnt = 0xFFFFFFFFu;  // the root is not counted; making it brings this to 0
    vol->lpa = lpa;
    vol->bitmapBlocks = (count + 4095) / 4096;
    vol->bitmap.assign(size_t(vol->bitmapBlocks) * kBlockSize, 0);
    vol->bitmapHave.assign(vol->bitmapBlocks, true);
    vol->flags |= kVolUpdateMDB | kVolUpdateAltMDB | kVolUpdateBitmap | kVolMounted;

    // The extents tree comes first because growing the catalog's file asks for space in it.
    if (MakeTree(vol, &vol->ext, kExtentsFileId) < 0) return -1;
    if (MakeTree(vol, &vol->cat, kCatalogFileId) < 0) return -1;

    // CatTakeId hands this out unchanged for the root, whereas it raises low ids for other
    // directories.
    m.nxtCNID = kRootDirId;
    uint32_t root;
    if (CatMakeDir(vol, kRootParentId, reinterpret_cast<const uint8_t*>(vname), unsigned(nameLen), &root) < 0)
        return -1;
    // Skips the reserved ids between the root and the first user entry.
    m.nxtCNID = kFirstUserId;

    // Boot blocks are zeroed, and so is the MDB block so that nothing old survives past its fields.
    uint8_t zero[kBlockSize] = {};
    if (BlockWrite(vol, 0, zero) < 0 || BlockWrite(vol, 1, zero) < 0 || BlockWrite(vol, 2, zero) < 0) return -1;
    if ((vol->options & HFS_OPT_ZERO) && ZeroFree(vol) < 0) return -1;
    return 0;
}

}  // namespace

}  // namespace hfsi

using namespace hfsi;

extern "C" HFS_API int hfs_callback_format(hfscallback func, void* cookie, int mode, const char* vname) {
    const size_t nameLen = vname ? strlen(vname) : 0;
    if (CheckVolumeName(vname, nameLen) < 0) return -1;
    if (!func || !cookie) return Fail(EINVAL, "no callback for the volume");
    hfsvolume* vol = new (std::nothrow) hfsvolume;
    if (!vol) return Fail(ENOMEM, nullptr);
    // The caller's access mode is replaced by read-write; the other mode bits are kept.
    int rc = VolAttach(vol, func, cookie, (mode & ~HFS_MODE_MASK) | HFS_MODE_RDWR);
    if (rc == 0 && vol->vlen < kMinFormatBlocks) rc = Fail(EINVAL, "volume is smaller than 800K");
    if (rc == 0) rc = Build(vol, vname, nameLen);
    if (rc < 0) {
        // Saved first, as closing the volume may overwrite both.
        const int err = errno;
        const char* text = hfs_error;
        vol->flags &= ~unsigned(kVolMounted);
        VolClose(vol);
        delete vol;
        return Fail(err, text);
    }
    // A failure while closing is the result of the whole format.
    rc = VolClose(vol);
    delete vol;
    return rc;
}
