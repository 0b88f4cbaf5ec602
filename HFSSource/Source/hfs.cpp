// hfs.cpp: the exported calls. Each checks its arguments, resolves paths through the catalog unit
// and changes the volume through the catalog, fork and B*-tree units; errors come back as -1 or a null
// handle with errno and hfs_error set where the failure was found.

#include "internal.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

using namespace hfsi;

namespace {

// Exports that return an int pass Fail's result straight on; hfs_getcwd and the calls that return
// a handle use this for the error state and then return their own 0 or null.
int NoVolume() { return Fail(EINVAL, "no volume is current"); }
int ReadOnlyVolume() { return Fail(EROFS, nullptr); }

// Field offsets of the selected fork inside a file record.
struct ForkFields {
    // Byte offsets into a file's catalog record: logical length, physical length and first extent
    // record.
    int lglen, pylen, ext;
};
// Any value other than kRsrcFork selects the data fork.
ForkFields FieldsOf(uint8_t forkType) {
    if (forkType == kRsrcFork) return {cat::kFilRLgLen, cat::kFilRPyLen, cat::kFilRExtRec};
    return {cat::kFilLgLen, cat::kFilPyLen, cat::kFilExtRec};
}

// Fills the handle's fork from the bytes in f->rec, without rereading the catalog, so a fork
// selected earlier must have been copied back with SyncFork first. It also clears forkChanged and
// rewinds pos, so a pending trim has to run before it. Only vol and rec need to be set, which lets
// hfs_delete use it on an unlinked handle.
int LoadFork(hfsfilehandle* f, uint8_t forkType) {
    const ForkFields ff = FieldsOf(forkType);
    uint8_t* d = f->rec.d.data();
    f->fork = Fork{};
    f->fork.fileId = Get32(d + cat::kFilFlNum);
    f->fork.forkType = forkType;
    f->fork.lglen = Get32(d + ff.lglen);
    f->fork.pylen = Get32(d + ff.pylen);
    f->fork.clumpSize = Get16(d + cat::kFilClpSize);
    ExtRec first;
    UnpackExtRec(d + ff.ext, first);
    f->forkChanged = false;
    f->pos = 0;
    return ForkLoad(f->vol, f->fork, first);
}

// Copies the selected fork's lengths and first extent record into the handle's catalog record.
void SyncFork(hfsfilehandle* f) {
    // The target fields follow the fork now loaded, so this must run before LoadFork switches to
    // the other one. Only recs[0] has a place in the catalog record.
    const ForkFields ff = FieldsOf(f->fork.forkType);
    uint8_t* d = f->rec.d.data();
    Put32(d + ff.lglen, f->fork.lglen);
    Put32(d + ff.pylen, f->fork.pylen);
    PackExtRec(d + ff.ext, f->fork.recs[0].ext);
}

// Releases space past the fork's end when this handle changed the fork.
int TrimFork(hfsfilehandle* f) {
    // The trim comes before SyncFork so that the record gets the lengths and extents left after
    // it. forkChanged is cleared even when ForkTrim fails, so the trim is tried once, and
    // updateRec is set so that WriteRecord stores the result.
    if (!f->forkChanged || f->vol->ReadOnly()) return 0;
    const int rc = ForkTrim(f->vol, f->fork);
    f->forkChanged = false;
    SyncFork(f);
    f->updateRec = true;
    return rc;
}

// Finds the record by the handle's own parent id and name, which is why hfs_rename changes both in
// open handles. On failure updateRec stays set, so a later flush or close tries again.
int WriteRecord(hfsfilehandle* f) {
    if (!f->updateRec || f->vol->ReadOnly()) return 0;
    SyncFork(f);
    if (CatUpdate(f->vol, f->parid, f->name, f->nameLen, f->rec) < 0) return -1;
    f->updateRec = false;
    return 0;
}

// Builds a handle with the data fork selected. It joins the volume's list only after LoadFork has
// succeeded, so the failure path can delete it without unlinking.
hfsfilehandle* NewFileHandle(Volume* vol, const PathResult& res) {
    hfsfilehandle* f = new (std::nothrow) hfsfilehandle;
    if (!f) {
        Fail(ENOMEM, nullptr);
        return nullptr;
    }
    f->vol = vol;
    f->parid = res.parid;
    memcpy(f->name, res.stored, sizeof f->name);
    f->nameLen = res.storedLen;
    f->rec = res.rec;
    if (LoadFork(f, kDataFork) < 0) {
        delete f;
        return nullptr;
    }
    f->next = vol->files;
    if (vol->files) vol->files->prev = f;
    vol->files = f;
    return f;
}

// A null prev marks the head of the list. The handle itself is not freed here.
void UnlinkFile(hfsfilehandle* f) {
    Volume* vol = f->vol;
    if (f->prev) f->prev->next = f->next; else vol->files = f->next;
    if (f->next) f->next->prev = f->prev;
}

// Writes exactly four bytes: a longer string is cut, a shorter one is padded with zeros and null
// gives four zeros. "AB" becomes 'A', 'B', 0, 0, because the pointer stops at the terminator.
void Code(uint8_t* out, const char* code) {
    for (int i = 0; i < 4; ++i) {
        out[i] = (code && *code) ? uint8_t(*code) : 0;
        if (code && *code) ++code;
    }
}

}  // namespace

extern "C" {

/* ---- volumes ---- */

HFS_API hfsvolume* hfs_callback_open(hfscallback func, void* cookie, int mode) {
    // A null cookie is refused as well, so a callback that needs no state must still be given a
    // non-null pointer.
    if (!func || !cookie) {
        Fail(EINVAL, "no callback for the volume");
        return nullptr;
    }
    hfsvolume* vol = new (std::nothrow) hfsvolume;
    if (!vol) {
        Fail(ENOMEM, nullptr);
        return nullptr;
    }
    if (VolAttach(vol, func, cookie, mode) < 0 || VolMount(vol) < 0) {
        // The cleanup below may replace the error state, so the first failure is saved here and
        // set again by Fail once the volume is gone.
        const int err = errno;
        const char* text = hfs_error;
        // VolClose must treat the volume as not mounted, however far VolMount got.
        vol->flags &= ~unsigned(kVolMounted);
        VolClose(vol);
        delete vol;
        Fail(err, text);
        return nullptr;
    }
    // The opener holds the first reference. The volume is linked only now, so one that failed to
    // mount never enters the list.
    vol->refs = 1;
    vol->cwd = kRootDirId;
    VolLink(vol);
    return vol;
}

HFS_API int hfs_callback_close(hfsvolume* vol) {
    if (!vol) return NoVolume();
    // With references left, closing is just a flush and the pointer stays valid: at refs 2 the
    // first call flushes and the second one takes the volume down.
    if (--vol->refs > 0) return hfs_flush(vol);
    // Handles go first, because closing a file trims its fork and writes its record through the
    // volume. Each hfs_close unlinks the list head even when it fails, so the loop ends. The
    // volume is freed whatever rc says, so the caller must not use it again after an error.
    int rc = 0;
    while (vol->files)
        if (hfs_close(vol->files) < 0) rc = -1;
    while (vol->dirs) hfs_closedir(vol->dirs);
    if (VolClose(vol) < 0) rc = -1;
    VolUnlink(vol);
    delete vol;
    return rc;
}

// File records are written before VolFlush because they change the catalog it has to flush. One
// failing handle does not stop the others. Forks are not trimmed here; that waits for hfs_close or
// hfs_setfork.
HFS_API int hfs_flush(hfsvolume* vol) {
    if (!vol) return NoVolume();
    int rc = 0;
    for (hfsfilehandle* f = vol->files; f; f = f->next)
        if (WriteRecord(f) < 0) rc = -1;
    if (VolFlush(vol) < 0) rc = -1;
    return rc;
}

HFS_API int hfs_vstat(hfsvolume* vol, hfsvolinfo* ent) {
    if (!vol) return NoVolume();
    if (!ent) return Fail(EINVAL, nullptr);
    const MDB& m = vol->mdb;
    memset(ent, 0, sizeof *ent);
    // vn starts with a length byte. The length is capped so that a bad value on the volume cannot
    // overrun the copy, and the memset above supplies the terminator.
    const unsigned len = m.vn[0] > kMaxVolNameLen ? kMaxVolNameLen : m.vn[0];
    memcpy(ent->name, m.vn + 1, len);
    ent->flags = (vol->ReadOnly() || (m.atrb & kAtrbSoftwareLock)) ? HFS_ISREADONLY : 0;
    // The cast comes before the multiplication so that a 64-bit unsigned long can hold the
    // product: 40000 blocks of 131072 bytes make 5242880000, more than 32 bits hold.
    ent->totbytes = (unsigned long)m.nmAlBlks * m.alBlkSiz;
    ent->freebytes = (unsigned long)m.freeBks * m.alBlkSiz;
    ent->alblocksz = m.alBlkSiz;
    ent->clumpsz = m.clpSiz;
    ent->numfiles = m.filCnt;
    ent->numdirs = m.dirCnt;
    ent->crdate = MacToHost(m.crDate);
    ent->mddate = MacToHost(m.lsMod);
    ent->bkdate = MacToHost(m.volBkUp);
    ent->blessed = Get32(m.fndrInfo);
    return 0;
}

HFS_API int hfs_vsetattr(hfsvolume* vol, hfsvolinfo* ent) {
    if (!vol) return NoVolume();
    if (!ent) return Fail(EINVAL, nullptr);
    if (vol->ReadOnly()) return ReadOnlyVolume();
    MDB& m = vol->mdb;
    // A clump must be whole allocation blocks: with 4096-byte blocks 16384 passes and 6000 is
    // refused, while 0 passes too. All checks come before the first assignment, so a refused call
    // leaves the MDB as it was.
    if (ent->clumpsz % m.alBlkSiz != 0 || ent->clumpsz > 0xFFFFFFFFul)
        return Fail(EINVAL, "illegal clump size");
    // A nonzero id must belong to an existing directory. The range is tested before the cast,
    // which would otherwise cut a large id down to some other one, and any lookup failure is
    // reported as EINVAL.
    if (ent->blessed != 0) {
        CatRec rec;
        uint32_t parid;
        uint8_t name[kMaxNameLen + 1];
        unsigned nameLen;
        if (ent->blessed > 0xFFFFFFFFul ||
            CatDirById(vol, uint32_t(ent->blessed), &rec, &parid, name, &nameLen) < 0)
            return Fail(EINVAL, "illegal blessed folder");
    }
    m.clpSiz = uint32_t(ent->clumpsz);
    m.crDate = HostToMac(ent->crdate);
    m.lsMod = HostToMac(ent->mddate);
    m.volBkUp = HostToMac(ent->bkdate);
    Put32(m.fndrInfo, uint32_t(ent->blessed));
    // The changes are in memory until the flagged MDB is written. The name, flags, sizes and
    // counts in ent are ignored.
    vol->flags |= kVolUpdateMDB;
    return 0;
}

HFS_API int hfs_chdir(hfsvolume* vol, const char* path) {
    if (!vol) return NoVolume();
    PathResult res;
    if (ResolvePath(vol, path, &res) < 0) return -1;
    if (!res.found) return Fail(ENOENT, nullptr);
    if (res.rec.type() != kCatDir) return Fail(ENOTDIR, nullptr);
    // The current directory is kept as an id, so renaming or moving it does not disturb it;
    // hfs_rmdir resets it when that directory is removed.
    vol->cwd = CatRecId(res.rec);
    return 0;
}

HFS_API unsigned long hfs_getcwd(hfsvolume* vol) {
    if (!vol) {
        NoVolume();
        return 0;
    }
    return vol->cwd;
}

HFS_API int hfs_setcwd(hfsvolume* vol, unsigned long id) {
    if (!vol) return NoVolume();
    // The id already in use is accepted without a catalog lookup. Any other must fit 32 bits and
    // name a directory; kRootParentId is only the parent number of the root.
    if (id != vol->cwd) {
        CatRec rec;
        uint32_t parid;
        uint8_t name[kMaxNameLen + 1];
        unsigned nameLen;
        if (id > 0xFFFFFFFFul || id == kRootParentId) return Fail(ENOENT, nullptr);
        if (CatDirById(vol, uint32_t(id), &rec, &parid, name, &nameLen) < 0) return -1;
    }
    vol->cwd = uint32_t(id);
    return 0;
}

HFS_API int hfs_dirinfo(hfsvolume* vol, unsigned long* id, char* name) {
    if (!vol) return NoVolume();
    if (!id) return Fail(EINVAL, nullptr);
    if (*id > 0xFFFFFFFFul || *id == kRootParentId) return Fail(ENOENT, nullptr);
    CatRec t;
    // The thread of *id gives both the directory's own name and its parent. Since *id is replaced
    // by the parent, repeated calls climb the path until *id is kRootParentId, which the check
    // above answers with ENOENT.
    if (CatThread(vol, uint32_t(*id), &t) < 0) return -1;
    if (name) {
        const unsigned len = t.d[cat::kThdCName];
        memcpy(name, &t.d[cat::kThdCName + 1], len);
        name[len] = 0;
    }
    *id = Get32(&t.d[cat::kThdParID]);
    return 0;
}

/* ---- directories ---- */

HFS_API hfsdirhandle* hfs_opendir(hfsvolume* vol, const char* path) {
    if (!vol) {
        NoVolume();
        return nullptr;
    }
    PathResult res;
    if (ResolvePath(vol, path, &res) < 0) return nullptr;
    if (!res.found) {
        Fail(ENOENT, nullptr);
        return nullptr;
    }
    if (res.rec.type() != kCatDir) {
        Fail(ENOTDIR, nullptr);
        return nullptr;
    }
    const uint32_t id = CatRecId(res.rec);
    CatRec self;
    uint32_t parid;
    uint8_t name[kMaxNameLen + 1];
    unsigned nameLen;
    // Only a directory whose thread leads back to where it was found is listed (see catalog.cpp).
    if (CatDirById(vol, id, &self, &parid, name, &nameLen) < 0) return nullptr;
    if (parid != res.parid || CompareNames(name, nameLen, res.name, res.nameLen) != 0) {
        Fail(EIO, "bad thread record");
        return nullptr;
    }
    hfsdirhandle* dir = new (std::nothrow) hfsdirhandle;
    if (!dir) {
        Fail(ENOMEM, nullptr);
        return nullptr;
    }
    dir->vol = vol;
    dir->dirId = id;
    // The key with an empty name is that of the directory's own thread record and sorts before all
    // its children, so the first hfs_readdir starts just ahead of them.
    dir->lastKey = MakeCatKey(id, nullptr, 0);
    dir->next = vol->dirs;
    if (vol->dirs) vol->dirs->prev = dir;
    vol->dirs = dir;
    return dir;
}

// Returns the next entry after lastKey. The place is found by the cheapest means still valid: the
// leaf already in memory, then a reread of the same node, then a search from the root. The loop
// then steps forward past thread records to the next folder or file.
HFS_API int hfs_readdir(hfsdirhandle* dir, hfsdirent* ent) {
    if (!dir) return Fail(EINVAL, nullptr);
    if (!ent) return Fail(EINVAL, nullptr);
    if (dir->done) return Fail(ENOENT, "no more entries");
    Volume* vol = dir->vol;
    BTree* bt = &vol->cat;
    // The two leaf buffers take turns: BTreeNext may move on to the spare one, and cur records
    // which of them holds the current leaf.
    Node* n = &dir->leaves[dir->cur];
    Node* spare = &dir->leaves[dir->cur ^ 1];
    int idx = -1;
    // Whether the first step must be checked against the last key: not when continuing in the very
    // node the last entry came from, whose key order was checked when it was read.
    bool checkFirst = true;
    // The buffered leaf may be used only while neither the volume's change count nor the tree's
    // has moved; otherwise its bytes could be out of date.
    if (dir->started && dir->haveLeaf && dir->leafChanges == vol->changes && dir->modCount == bt->modCount) {
        idx = dir->index;
        checkFirst = false;
    } else {
        dir->haveLeaf = false;
        bool positioned = false;
        if (dir->started && dir->modCount == bt->modCount && dir->node != 0) {
            // The tree has not changed shape since the last entry: continue from where it was.
            if (NodeRead(bt, dir->node, *n) == 0 && n->kind == kNodeLeaf && dir->index < int(n->nrecs) &&
                bt->compare(n->Rec(unsigned(dir->index)), dir->lastKey.b.data()) == 0) {
                idx = dir->index;
                positioned = true;
            }
        }
        // Searching by the saved key works even when other entries were added or removed between
        // calls, as it does not depend on the old node or index.
        if (!positioned) {
            bool found;
            if (BTreeSearch(bt, dir->lastKey.b.data(), *n, &idx, &found) < 0) return -1;
            if (n->nnum == 0) {
                dir->done = true;
                return Fail(ENOENT, "no more entries");
            }
        }
    }
    dir->started = true;
    for (;;) {
        // Crossing to the next leaf checks that its first key follows this leaf's last one.
        const int rc = BTreeNext(bt, n, spare, &idx);
        dir->cur = n == &dir->leaves[0] ? 0 : 1;
        if (rc < 0) {
            dir->haveLeaf = false;
            return -1;
        }
        // Keys sort by parent id first, so the first key with another parent ends the directory.
        // done then makes later calls answer ENOENT without touching the tree.
        const uint8_t* key = rc == 0 ? n->Rec(unsigned(idx)) : nullptr;
        if (!key || CatKeyParent(key) != dir->dirId) {
            dir->done = true;
            dir->haveLeaf = false;
            return Fail(ENOENT, "no more entries");
        }
        // Each step must move strictly forward. Without this, a damaged leaf link leading back
        // could list the same entries forever.
        if (checkFirst && bt->compare(key, dir->lastKey.b.data()) <= 0) {
            dir->haveLeaf = false;
            return Fail(EIO, "b*-tree leaf links out of order");
        }
        checkFirst = false;
        // The position is saved before the record is examined, so after an EIO for a bad record
        // the next call goes on behind it. The key's first byte is its length, not counting
        // itself, hence the 1 added.
        memcpy(dir->lastKey.b.data(), key, 1u + key[0]);
        dir->node = n->nnum;
        dir->index = idx;
        dir->modCount = bt->modCount;
        dir->leafChanges = vol->changes;
        dir->haveLeaf = true;
        const unsigned len = n->RecDataLen(unsigned(idx));
        const uint8_t* d = n->RecData(unsigned(idx));
        // An empty record counts as type 0 and is refused below without reading its data.
        const uint8_t type = len ? d[0] : 0;
        if (type == kCatDirThread || type == kCatFileThread) continue;
        if (type != kCatDir && type != kCatFile) return Fail(EIO, "unexpected directory entry found");
        if (len < (type == kCatDir ? kCatDirLen : kCatFileLen)) return Fail(EIO, "malformed catalog record");
        DirentFromData(key, d, ent);
        return 0;
    }
}

HFS_API int hfs_closedir(hfsdirhandle* dir) {
    if (!dir) return Fail(EINVAL, nullptr);
    Volume* vol = dir->vol;
    if (dir->prev) dir->prev->next = dir->next; else vol->dirs = dir->next;
    if (dir->next) dir->next->prev = dir->prev;
    delete dir;
    return 0;
}

HFS_API int hfs_walkcatalog(hfsvolume* vol, hfswalkfunc func, void* ctx) {
    if (!vol) return NoVolume();
    if (!func) return Fail(EINVAL, nullptr);
    return CatWalk(vol, func, ctx);
}

HFS_API int hfs_mkdir(hfsvolume* vol, const char* path) {
    if (!vol) return NoVolume();
    if (vol->ReadOnly()) return ReadOnlyVolume();
    PathResult res;
    if (ResolvePath(vol, path, &res) < 0) return -1;
    if (res.found) return Fail(EEXIST, nullptr);
    // Only the root directory belongs under kRootParentId, so nothing new may be made at that
    // level.
    if (res.parid == kRootParentId) return Fail(EINVAL, nullptr);
    uint32_t id;
    return CatMakeDir(vol, res.parid, res.name, res.nameLen, &id);
}

HFS_API int hfs_rmdir(hfsvolume* vol, const char* path) {
    if (!vol) return NoVolume();
    if (vol->ReadOnly()) return ReadOnlyVolume();
    PathResult res;
    if (ResolvePath(vol, path, &res) < 0) return -1;
    if (!res.found) return Fail(ENOENT, nullptr);
    if (res.rec.type() != kCatDir) return Fail(ENOTDIR, nullptr);
    const uint32_t id = CatRecId(res.rec);
    if (id == kRootDirId || res.parid == kRootParentId) return Fail(EINVAL, nullptr);
    // Both the records and the directory's stored entry count must say it is empty. If they
    // disagree, the removal is refused rather than leaving entries without a parent.
    bool any;
    if (CatHasChildren(vol, id, &any) < 0) return -1;
    if (any || Get16(&res.rec.d[cat::kDirVal]) != 0) return Fail(ENOTEMPTY, nullptr);
    // The directory has two records: its own, under parent and name, and its thread, under its id
    // with an empty name. The parent's count is lowered once both are gone.
    if (CatRemove(vol, res.parid, res.name, res.nameLen) < 0) return -1;
    if (CatRemove(vol, id, nullptr, 0) < 0) return -1;
    if (vol->cwd == id) vol->cwd = kRootDirId;
    return CatAdjustValence(vol, res.parid, true, -1);
}

/* ---- files ---- */

HFS_API hfsfilehandle* hfs_create(hfsvolume* vol, const char* path, const char* type, const char* creator) {
    if (!vol) {
        NoVolume();
        return nullptr;
    }
    if (vol->ReadOnly()) {
        ReadOnlyVolume();
        return nullptr;
    }
    PathResult res;
    if (ResolvePath(vol, path, &res) < 0) return nullptr;
    if (res.found) {
        Fail(EEXIST, nullptr);
        return nullptr;
    }
    if (res.parid == kRootParentId) {
        Fail(EINVAL, nullptr);
        return nullptr;
    }
    // Room in the catalog tree is secured before an id is taken or a record inserted, so a full
    // volume is noticed before those changes.
    if (BTreeSpace(&vol->cat, 1) < 0) return nullptr;

    // rec refers to the record inside res, so NewFileHandle below receives the finished record.
    // The zero fill already describes two empty forks with no extents and no thread.
    CatRec& rec = res.rec;
    rec.d.fill(0);
    rec.d[0] = kCatFile;
    Code(&rec.d[cat::kFdType], type);
    Code(&rec.d[cat::kFdCreator], creator);
    Put32(&rec.d[cat::kFilFlNum], CatTakeId(vol, false));
    const uint32_t now = MacNow();
    Put32(&rec.d[cat::kFilCrDat], now);
    Put32(&rec.d[cat::kFilMdDat], now);
    if (CatInsert(vol, res.parid, res.name, res.nameLen, rec) < 0) return nullptr;
    if (CatAdjustValence(vol, res.parid, false, 1) < 0) return nullptr;
    res.found = true;
    // A new file has no earlier spelling on the volume, so the name from the path becomes the
    // stored one.
    memcpy(res.stored, res.name, sizeof res.stored);
    res.storedLen = res.nameLen;
    return NewFileHandle(vol, res);
}

HFS_API hfsfilehandle* hfs_open(hfsvolume* vol, const char* path) {
    if (!vol) {
        NoVolume();
        return nullptr;
    }
    PathResult res;
    if (ResolvePath(vol, path, &res) < 0) return nullptr;
    if (!res.found) {
        Fail(ENOENT, nullptr);
        return nullptr;
    }
    if (res.rec.type() == kCatDir) {
        Fail(EISDIR, nullptr);
        return nullptr;
    }
    if (res.rec.type() != kCatFile) {
        Fail(EIO, "unexpected catalog record");
        return nullptr;
    }
    return NewFileHandle(vol, res);
}

HFS_API int hfs_setfork(hfsfilehandle* file, int fork) {
    if (!file) return Fail(EINVAL, nullptr);
    // The order matters: trim the old fork, copy it into the record, then load the other one from
    // that record. A failed trim is reported but does not prevent the switch. Any nonzero fork
    // number selects the resource fork, and the position goes back to 0.
    int rc = TrimFork(file);
    if (!file->vol->ReadOnly()) SyncFork(file);
    if (LoadFork(file, fork ? kRsrcFork : kDataFork) < 0) rc = -1;
    return rc;
}

HFS_API int hfs_getfork(hfsfilehandle* file) {
    if (!file) return Fail(EINVAL, nullptr);
    return file->fork.forkType == kRsrcFork ? 1 : 0;
}

HFS_API long hfs_read(hfsfilehandle* file, void* buf, unsigned long len) {
    if (!file) return Fail(EINVAL, nullptr);
    if (!buf && len) return Fail(EINVAL, nullptr);
    Fork& fork = file->fork;
    // Reading at the end is not an error and gives 0; a request reaching past the end is shortened
    // to what is left.
    if (file->pos >= fork.lglen) return 0;
    uint32_t left = fork.lglen - file->pos;
    if (len < left) left = uint32_t(len);
    uint8_t* out = static_cast<uint8_t*>(buf);
    const uint32_t total = left;
    uint8_t scratch[kBlockSize];
    while (left > 0) {
        const uint32_t fblock = file->pos / kBlockSize;
        const uint32_t off = file->pos % kBlockSize;
        const uint32_t chunk = std::min<uint32_t>(kBlockSize - off, left);
        // Whole blocks go straight into the caller's buffer, others through scratch. Reading 600
        // bytes from position 500 of a 2000-byte fork takes 12 bytes through scratch, 512 directly
        // and 76 through scratch.
        if (off == 0 && chunk == kBlockSize) {
            if (ForkReadBlock(file->vol, fork, fblock, out) < 0) return -1;
        } else {
            if (ForkReadBlock(file->vol, fork, fblock, scratch) < 0) return -1;
            memcpy(out, scratch + off, chunk);
        }
        out += chunk;
        file->pos += chunk;
        left -= chunk;
    }
    return long(total);
}

HFS_API long hfs_write(hfsfilehandle* file, const void* buf, unsigned long len) {
    if (!file) return Fail(EINVAL, nullptr);
    Volume* vol = file->vol;
    if (vol->ReadOnly()) return ReadOnlyVolume();
    if (len == 0) return 0;
    if (!buf) return Fail(EINVAL, nullptr);
    // Fork lengths are 32-bit and the count is returned as a long, so both limits apply. The sum
    // is done in 64 bits because it could wrap in 32.
    if (len > LONG_MAX || uint64_t(file->pos) + len > 0xFFFFFFFFull) return Fail(EFBIG, "file too large");
    // Date and flags are set before the loop, so that a write failing partway still gets its fork
    // trimmed and its record stored at close.
    Put32(&file->rec.d[cat::kFilMdDat], MacNow());
    file->updateRec = true;
    file->forkChanged = true;
    Fork& fork = file->fork;
    const uint8_t* in = static_cast<const uint8_t*>(buf);
    unsigned long left = len;
    uint8_t scratch[kBlockSize];
    while (left > 0) {
        const uint32_t fblock = file->pos / kBlockSize;
        const uint32_t off = file->pos % kBlockSize;
        const uint32_t chunk = uint32_t(std::min<unsigned long>(kBlockSize - off, left));
        // Space must cover the whole block, not just the bytes written: block 8 needs 9 * 512 =
        // 4608 bytes, so a fork with 4096 allocated has to grow first. One ForkGrow may not be
        // enough, hence the loop.
        while (uint64_t(fblock + 1) * kBlockSize > fork.pylen)
            if (ForkGrow(vol, fork) < 0) return -1;
        if (off == 0 && chunk == kBlockSize) {
            if (ForkWriteBlock(vol, fork, fblock, in) < 0) return -1;
        } else {
            // A block that starts at or past the end holds no data yet.
            if (uint64_t(fblock) * kBlockSize < fork.lglen) {
                // Bytes outside the chunk must survive: appending at length 700 falls in block 1,
                // which starts at 512, so bytes 512 to 699 are read back first.
                if (ForkReadBlock(vol, fork, fblock, scratch) < 0) return -1;
            } else {
                memset(scratch, 0, sizeof scratch);
            }
            memcpy(scratch + off, in, chunk);
            if (ForkWriteBlock(vol, fork, fblock, scratch) < 0) return -1;
        }
        in += chunk;
        file->pos += chunk;
        left -= chunk;
        // The length grows block by block, so after a failure it covers just what was written.
        // Overwriting inside the fork leaves it alone.
        if (file->pos > fork.lglen) fork.lglen = file->pos;
    }
    return long(len);
}

HFS_API long hfs_seek(hfsfilehandle* file, long offset, int whence) {
    if (!file) return Fail(EINVAL, nullptr);
    int64_t base;
    switch (whence) {
        case 0: base = 0; break;
        case 1: base = file->pos; break;
        case 2: base = file->fork.lglen; break;
        default: return Fail(EINVAL, nullptr);
    }
    int64_t target = base + int64_t(offset);
    // Out-of-range targets are clamped, not refused: in a 1000-byte fork, 1500 back from the end
    // gives 0 and 50 past the end gives 1000. As pos cannot pass the end, a later write leaves no
    // gap.
    if (target < 0) target = 0;
    if (target > int64_t(file->fork.lglen)) target = file->fork.lglen;
    file->pos = uint32_t(target);
    return long(target);
}

HFS_API int hfs_truncate(hfsfilehandle* file, unsigned long len) {
    if (!file) return Fail(EINVAL, nullptr);
    // This call only shortens. An equal or greater length succeeds without change, even on a
    // read-only volume.
    if (len >= file->fork.lglen) return 0;
    if (file->vol->ReadOnly()) return ReadOnlyVolume();
    file->fork.lglen = uint32_t(len);
    Put32(&file->rec.d[cat::kFilMdDat], MacNow());
    file->updateRec = true;
    // No space is released yet; this flag makes TrimFork do it at close or when the fork is
    // switched.
    file->forkChanged = true;
    // Keeps pos within the shortened fork, as hfs_write and hfs_seek expect.
    if (file->pos > len) file->pos = uint32_t(len);
    return 0;
}

HFS_API int hfs_close(hfsfilehandle* file) {
    if (!file) return Fail(EINVAL, nullptr);
    int rc = 0;
    // Trimming comes first so that the written record has the final allocation. Both steps run
    // even if one fails, and the handle is freed in any case, so the caller must not close it
    // again.
    if (TrimFork(file) < 0) rc = -1;
    if (WriteRecord(file) < 0) rc = -1;
    UnlinkFile(file);
    delete file;
    return rc;
}

HFS_API int hfs_stat(hfsvolume* vol, const char* path, hfsdirent* ent) {
    if (!vol) return NoVolume();
    if (!ent) return Fail(EINVAL, nullptr);
    PathResult res;
    if (ResolvePath(vol, path, &res) < 0) return -1;
    if (!res.found) return Fail(ENOENT, nullptr);
    if (res.rec.type() != kCatDir && res.rec.type() != kCatFile) return Fail(EIO, "unexpected catalog record");
    // The key is built from the stored name, so ent shows the spelling on the volume and not the
    // one in the path.
    const Key k = MakeCatKey(res.parid, res.stored, res.storedLen);
    DirentFromRecord(k.b.data(), res.rec, ent);
    return 0;
}

HFS_API int hfs_fstat(hfsfilehandle* file, hfsdirent* ent) {
    if (!file) return Fail(EINVAL, nullptr);
    if (!ent) return Fail(EINVAL, nullptr);
    // Works on a copy, leaving the handle's record alone. Only the selected fork's length can be
    // newer than the record, since hfs_setfork copies the other one back when switching.
    CatRec rec = file->rec;
    const ForkFields ff = FieldsOf(file->fork.forkType);
    Put32(&rec.d[ff.lglen], file->fork.lglen);
    const Key k = MakeCatKey(file->parid, file->name, file->nameLen);
    DirentFromRecord(k.b.data(), rec, ent);
    return 0;
}

HFS_API int hfs_setattr(hfsvolume* vol, const char* path, const hfsdirent* ent) {
    if (!vol) return NoVolume();
    if (!ent) return Fail(EINVAL, nullptr);
    if (vol->ReadOnly()) return ReadOnlyVolume();
    PathResult res;
    if (ResolvePath(vol, path, &res) < 0) return -1;
    if (!res.found) return Fail(ENOENT, nullptr);
    if (res.rec.type() != kCatDir && res.rec.type() != kCatFile) return Fail(EIO, "unexpected catalog record");
    ApplyDirent(res.rec, ent);
    if (CatUpdate(vol, res.parid, res.name, res.nameLen, res.rec) < 0) return -1;
    // Keep open handles of the same file from writing back their older copy of the attributes.
    if (res.rec.type() == kCatFile)
        for (hfsfilehandle* f = vol->files; f; f = f->next)
            if (CatRecId(f->rec) == CatRecId(res.rec)) ApplyDirent(f->rec, ent);
    return 0;
}

HFS_API int hfs_fsetattr(hfsfilehandle* file, const hfsdirent* ent) {
    if (!file) return Fail(EINVAL, nullptr);
    if (!ent) return Fail(EINVAL, nullptr);
    if (file->vol->ReadOnly()) return ReadOnlyVolume();
    ApplyDirent(file->rec, ent);
    // Nothing is written yet; the record goes out with the next hfs_flush or hfs_close.
    file->updateRec = true;
    return 0;
}

HFS_API int hfs_delete(hfsvolume* vol, const char* path) {
    if (!vol) return NoVolume();
    if (vol->ReadOnly()) return ReadOnlyVolume();
    PathResult res;
    if (ResolvePath(vol, path, &res) < 0) return -1;
    if (!res.found) return Fail(ENOENT, nullptr);
    if (res.rec.type() == kCatDir) return Fail(EISDIR, nullptr);
    if (res.rec.type() != kCatFile) return Fail(EIO, "unexpected catalog record");
    if (res.parid == kRootParentId) return Fail(EINVAL, nullptr);

    // A temporary handle, never linked into the volume, lets LoadFork unpack each fork from the
    // record. The space is released before the record is removed, because that record says where
    // the forks begin.
    hfsfilehandle tmp;
    tmp.vol = vol;
    tmp.rec = res.rec;
    for (uint8_t forkType : {kDataFork, kRsrcFork}) {
        if (LoadFork(&tmp, forkType) < 0) return -1;
        if (ForkRelease(vol, tmp.fork) < 0) return -1;
    }
    if (CatRemove(vol, res.parid, res.name, res.nameLen) < 0) return -1;
    if (CatAdjustValence(vol, res.parid, false, -1) < 0) return -1;
    // A file has a thread only if this flag is set. The lookup lets a flagged but absent thread
    // pass without failing the deletion.
    if (res.rec.d[cat::kFilFlags] & cat::kFilThreadExists) {
        const uint32_t id = CatRecId(res.rec);
        bool found;
        CatRec t;
        if (CatLookup(vol, id, nullptr, 0, &t, &found) < 0) return -1;
        if (found && CatRemove(vol, id, nullptr, 0) < 0) return -1;
    }
    return 0;
}

HFS_API int hfs_rename(hfsvolume* vol, const char* srcpath, const char* dstpath) {
    if (!vol) return NoVolume();
    PathResult src;
    if (ResolvePath(vol, srcpath, &src) < 0) return -1;
    if (!src.found) return Fail(ENOENT, nullptr);
    const uint8_t srcType = src.rec.type();
    if (srcType != kCatDir && srcType != kCatFile) return Fail(EIO, "unexpected catalog record");
    const bool isDir = srcType == kCatDir;
    const uint32_t srcId = CatRecId(src.rec);

    PathResult dst;
    // A destination that cannot be resolved is reported as ENOENT, whatever the cause, except for
    // a name that is too long.
    if (ResolvePath(vol, dstpath, &dst) < 0) {
        if (errno == ENAMETOOLONG) return -1;
        return Fail(ENOENT, "bad destination path");
    }
    uint32_t dstParid = dst.parid;
    uint8_t dstName[kMaxNameLen + 1];
    unsigned dstLen = dst.nameLen;
    memcpy(dstName, dst.name, sizeof dstName);

    bool exists = dst.found;
    CatRec existing = dst.rec;
    if (exists && existing.type() == kCatDir && CatRecId(existing) != srcId) {
        // Moving into an existing directory under the entry's own name.
        dstParid = CatRecId(existing);
        dstLen = src.storedLen;
        memcpy(dstName, src.stored, sizeof dstName);
        if (CatLookup(vol, dstParid, dstName, dstLen, &existing, &exists) < 0) return -1;
    }
    if (exists) {
        // The name found may be the source itself, as when "readme" becomes "ReadMe": names
        // compare without regard to case, so this is allowed as a change of spelling. Any other
        // entry there is a conflict.
        const bool same = dstParid == src.parid && CatRecId(existing) == srcId &&
                          CompareNames(dstName, dstLen, src.name, src.nameLen) == 0;
        if (!same) return Fail(EEXIST, "can't use destination name");
        // The same spelling byte for byte means there is nothing to do, which succeeds even on a
        // read-only volume because that check comes later.
        if (dstLen == src.storedLen && memcmp(dstName, src.stored, dstLen) == 0) return 0;
    }
    // Only the root directory sits under kRootParentId, and renaming it there renames the volume.
    if (dstParid == kRootParentId && srcId != kRootDirId) return Fail(EINVAL, "can't move above root directory");
    if (isDir) {
        if (srcId == kRootDirId && dstParid != kRootParentId) return Fail(EINVAL, "can't move root directory");
        if (dstParid != kRootParentId && dstParid != src.parid) {
            // Climbs from the destination to the root through the threads. Meeting the source on
            // the way would mean moving a directory below itself, cutting both off from the root.
            // The step limit ends the climb if damaged threads form a loop.
            uint32_t id = dstParid;
            for (unsigned steps = 0; id != kRootDirId && id != kRootParentId; ++steps) {
                if (id == srcId) return Fail(EINVAL, "can't move directory inside itself");
                if (steps > 0x10000) return Fail(EIO, "bad thread record");
                CatRec t;
                if (CatThread(vol, id, &t) < 0) return -1;
                id = Get32(&t.d[cat::kThdParID]);
            }
        }
    }
    if (vol->ReadOnly()) return ReadOnlyVolume();
    if (dstParid == kRootParentId) {
        if (CheckVolumeName(reinterpret_cast<const char*>(dstName), dstLen) < 0) return -1;
    }

    // Room for the new record is secured while the old one is still in place, since the removal
    // comes before the insertion.
    if (BTreeSpace(&vol->cat, 1) < 0) return -1;
    if (CatRemove(vol, src.parid, src.name, src.nameLen) < 0) return -1;
    // The record moves under its new key with its id unchanged, so a directory's children, which
    // are keyed by that id, stay where they are.
    if (CatInsert(vol, dstParid, dstName, dstLen, src.rec) < 0) return -1;
    if (dstParid == kRootParentId) {
        // The MDB holds its own copy of the volume name, which must match the root directory's
        // record. The rest of the field is zeroed so that nothing of a longer old name remains.
        vol->mdb.vn[0] = uint8_t(dstLen);
        memset(vol->mdb.vn + 1, 0, sizeof vol->mdb.vn - 1);
        memcpy(vol->mdb.vn + 1, dstName, dstLen);
        vol->flags |= kVolUpdateMDB;
    }
    if (isDir || (src.rec.d[cat::kFilFlags] & cat::kFilThreadExists)) {
        CatRec t;
        bool found;
        // A thread names its parent and its entry, so it must follow the move. A directory cannot
        // do without one, while a file whose flagged thread is absent is let through.
        if (CatLookup(vol, srcId, nullptr, 0, &t, &found) < 0) return -1;
        if (found) {
            MakeThread(t, isDir ? kCatDirThread : kCatFileThread, dstParid, dstName, dstLen);
            if (CatUpdate(vol, srcId, nullptr, 0, t) < 0) return -1;
        } else if (isDir) {
            return Fail(EIO, "bad thread record");
        }
    }
    // Within the same parent the counts stay right; otherwise the entry leaves one directory's
    // count and joins the other's.
    if (dstParid != src.parid) {
        if (CatAdjustValence(vol, src.parid, isDir, -1) < 0) return -1;
        if (CatAdjustValence(vol, dstParid, isDir, 1) < 0) return -1;
    }
    if (!isDir)
        for (hfsfilehandle* f = vol->files; f; f = f->next)
            if (CatRecId(f->rec) == srcId) {
                // WriteRecord looks the record up by this key, so a handle left with the old
                // parent or name would no longer find it. Directory handles hold only ids and need
                // no such change.
                f->parid = dstParid;
                f->nameLen = dstLen;
                memcpy(f->name, dstName, sizeof f->name);
            }
    return 0;
}

}  // extern "C"
