// catalog.cpp: catalog records by key, directory threads, valence and count bookkeeping, conversion
// to and from hfsdirent, path resolution, and the walk of the whole catalog in one pass.
//
// A directory is only entered when its thread record names the parent and name it was reached by.
// Every directory has exactly one thread, so this keeps paths a tree even when a damaged catalog has
// directory records that point at their own ancestors. The walk holds every folder to the same rule.

#include "internal.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

namespace hfsi {

namespace {

int CopyRecord(const Node& leaf, unsigned i, CatRec* rec) {
    const uint8_t* d = leaf.RecData(i);
    const unsigned len = leaf.RecDataLen(i);
    if (len < 1) return Fail(EIO, "malformed catalog record");
    rec->d.fill(0);
    rec->d[0] = d[0];
    unsigned need = rec->size();
    // Some writers store a thread at its real length, ending with the name instead of padding
    // it to the full record; the bytes left out read as zeros.
    if ((d[0] == kCatDirThread || d[0] == kCatFileThread) && len > unsigned(cat::kThdCName))
        need = std::min(need, unsigned(cat::kThdCName) + 1 + d[cat::kThdCName]);
    if (len < need) return Fail(EIO, "malformed catalog record");
    memcpy(rec->d.data(), d, len < kCatFileLen ? len : kCatFileLen);
    return 0;
}

// Does no length check, so out must have room for len + 1 bytes.
void CopyName(char* out, const uint8_t* name, unsigned len) {
    memcpy(out, name, len);
    out[len] = 0;
}

// Confirms that the thread of directory `id` names `parid` and `name`.
int VerifyThread(Volume* vol, uint32_t id, uint32_t parid, const uint8_t* name, unsigned nameLen) {
    CatRec t;
    if (CatThread(vol, id, &t) < 0) return -1;
    const unsigned tlen = t.d[cat::kThdCName];
    // The name is the one typed in the path, not the stored spelling, so it is matched with
    // CompareNames instead of byte by byte.
    if (t.type() != kCatDirThread || Get32(&t.d[cat::kThdParID]) != parid ||
        CompareNames(&t.d[cat::kThdCName + 1], tlen, name, nameLen) != 0)
        return Fail(EIO, "bad thread record");
    return 0;
}

// The root's parent is answered without reading its thread, and kRootParentId has nothing above
// it, so climbing further fails with ENOENT. As id is passed by value, ResolvePath can hand in the
// same variable for both id and parent.
int ParentOf(Volume* vol, uint32_t id, uint32_t* parent) {
    if (id == kRootDirId) {
        *parent = kRootParentId;
        return 0;
    }
    if (id == kRootParentId) return Fail(ENOENT, nullptr);
    CatRec t;
    if (CatThread(vol, id, &t) < 0) return -1;
    if (t.type() != kCatDirThread) return Fail(EIO, "bad thread record");
    *parent = Get32(&t.d[cat::kThdParID]);
    return 0;
}

// Fills the result for a directory that the path reaches by position rather than by a final name,
// as with ":" or a trailing "::". Parent and name are recovered from the thread, so the typed and
// the stored name are identical here.
int SelfOf(Volume* vol, uint32_t id, PathResult* res) {
    if (id == kRootParentId) return Fail(ENOENT, nullptr);
    if (CatDirById(vol, id, &res->rec, &res->parid, res->name, &res->nameLen) < 0) return -1;
    memcpy(res->stored, res->name, sizeof res->stored);
    res->storedLen = res->nameLen;
    res->found = true;
    return 0;
}

}  // namespace

// The id sits at a different offset in directory and file records. Threads and unknown types give
// 0, so callers can't mistake one for an entry.
uint32_t CatRecId(const CatRec& rec) {
    if (rec.type() == kCatDir) return Get32(&rec.d[cat::kDirID]);
    if (rec.type() == kCatFile) return Get32(&rec.d[cat::kFilFlNum]);
    return 0;
}

// A missing key is not an error: the call returns 0 with *found false and leaves rec and stored
// unwritten, so callers must test found first. If stored is given, storedLen must be too, and
// stored needs room for the name plus a terminator.
int CatLookup(Volume* vol, uint32_t parid, const uint8_t* name, unsigned nameLen, CatRec* rec, bool* found,
              uint8_t* stored, unsigned* storedLen) {
    const Key k = MakeCatKey(parid, name, nameLen);
    Node leaf;
    int idx;
    if (BTreeSearch(&vol->cat, k.b.data(), leaf, &idx, found) < 0) return -1;
    if (!*found) return 0;
    if (stored) {
        // The name is taken from the key in the leaf, which may be spelled differently from the
        // name searched for.
        const uint8_t* n;
        *storedLen = CatKeyName(leaf.Rec(unsigned(idx)), &n);
        memcpy(stored, n, *storedLen);
        stored[*storedLen] = 0;
    }
    return CopyRecord(leaf, unsigned(idx), rec);
}

// A thread is filed under the object's own id with an empty name. The length check lets callers
// copy the name into a buffer of kMaxNameLen + 1 bytes.
int CatThread(Volume* vol, uint32_t id, CatRec* thread) {
    bool found;
    if (CatLookup(vol, id, nullptr, 0, thread, &found) < 0) return -1;
    if (!found || (thread->type() != kCatDirThread && thread->type() != kCatFileThread) ||
        thread->d[cat::kThdCName] > kMaxNameLen)
        return Fail(EIO, "bad thread record");
    return 0;
}

// Goes from id to thread, from there to parent and name, and with those to the directory record
// itself. The name buffer must hold kMaxNameLen + 1 bytes.
int CatDirById(Volume* vol, uint32_t id, CatRec* rec, uint32_t* parid, uint8_t* name, unsigned* nameLen) {
    CatRec t;
    if (CatThread(vol, id, &t) < 0) return -1;
    if (t.type() != kCatDirThread) return Fail(EIO, "bad thread record");
    *parid = Get32(&t.d[cat::kThdParID]);
    *nameLen = t.d[cat::kThdCName];
    memcpy(name, &t.d[cat::kThdCName + 1], *nameLen);
    name[*nameLen] = 0;
    bool found;
    if (CatLookup(vol, *parid, name, *nameLen, rec, &found) < 0) return -1;
    // Closes the circle: the record found by parent and name must be a directory carrying the id
    // that was asked for, otherwise thread and record disagree.
    if (!found || rec->type() != kCatDir || CatRecId(*rec) != id) return Fail(EIO, "bad thread record");
    return 0;
}

// Looks only at the record after the directory's thread key. Keys are ordered by parent id first
// and an empty name sorts lowest, so a child, if there is one, comes directly next.
int CatHasChildren(Volume* vol, uint32_t dirId, bool* any) {
    *any = false;
    if (vol->cat.hdr.depth == 0) return 0;
    const Key k = MakeCatKey(dirId, nullptr, 0);
    Node leaf;
    int idx;
    bool found;
    if (BTreeSearch(&vol->cat, k.b.data(), leaf, &idx, &found) < 0) return -1;
    const int rc = BTreeNext(&vol->cat, leaf, &idx);
    // A positive result means there is no next record and leaves the answer false; only a negative
    // one is an error.
    if (rc < 0) return -1;
    *any = rc == 0 && CatKeyParent(leaf.Rec(unsigned(idx))) == dirId;
    return 0;
}

namespace {

// What the index says of the leaves: the leaves it points at, in order, and for each leaf the largest
// and smallest index key (after the first of its level) whose subtree starts there. A search from the
// root finds every key where the leaf chain has it when the chain is these leaves and each leaf's
// first key is at or above its largest such key and the leaf before ends below its smallest.
struct IndexView {
    std::vector<std::vector<Key>> keys;  // every record of each index level, from the root down
    std::vector<uint32_t> leaves;
    std::vector<const uint8_t*> largest, smallest;  // null where no key starts a subtree
};

int ReadIndex(BTree* bt, IndexView* view) {
    const BTHeader& h = bt->hdr;
    std::vector<std::vector<unsigned>> sizes;  // records in each node of each level
    std::vector<uint32_t> nodes{h.root};
    uint32_t read = 0;
    Node n;
    for (unsigned level = 0; level + 1u < h.depth; ++level) {
        std::vector<Key> keys;
        std::vector<unsigned> counts;
        std::vector<uint32_t> children;
        for (const uint32_t nnum : nodes) {
            if (++read > h.nnodes) return Fail(EIO, "catalog index does not match its leaves");
            if (NodeRead(bt, nnum, n) < 0) return -1;
            if (n.kind != kNodeIndex || n.height != h.depth - level || n.nrecs == 0)
                return Fail(EIO, "unexpected b*-tree node");
            for (unsigned i = 0; i < n.nrecs; ++i) {
                keys.emplace_back();
                memcpy(keys.back().b.data(), n.Rec(i), 1u + n.Rec(i)[0]);
                children.push_back(n.ChildPtr(i));
            }
            counts.push_back(n.nrecs);
        }
        view->keys.push_back(std::move(keys));
        sizes.push_back(std::move(counts));
        nodes = std::move(children);
    }
    view->leaves = std::move(nodes);
    view->largest.assign(view->leaves.size(), nullptr);
    view->smallest.assign(view->leaves.size(), nullptr);
    // The first leaf under each node of the level below, from the leaves up.
    std::vector<size_t> firstLeaf(view->leaves.size());
    for (size_t i = 0; i < firstLeaf.size(); ++i) firstLeaf[i] = i;
    for (size_t level = view->keys.size(); level-- > 0;) {
        const std::vector<Key>& keys = view->keys[level];
        for (size_t j = 1; j < keys.size(); ++j) {
            const uint8_t* key = keys[j].b.data();
            const size_t leaf = firstLeaf[j];
            if (!view->largest[leaf] || bt->compare(key, view->largest[leaf]) > 0) view->largest[leaf] = key;
            if (!view->smallest[leaf] || bt->compare(key, view->smallest[leaf]) < 0) view->smallest[leaf] = key;
        }
        std::vector<size_t> above;
        size_t j = 0;
        for (const unsigned size : sizes[level]) {
            above.push_back(firstLeaf[j]);
            j += size;
        }
        firstLeaf = std::move(above);
    }
    return 0;
}

}  // namespace

int CatWalk(Volume* vol, hfswalkfunc func, void* ctx) {
    BTree* bt = &vol->cat;
    const BTHeader& h = bt->hdr;
    if (h.depth == 0) return Fail(EIO, "empty catalog");
    // Folders and directory threads met so far; each folder is checked against its thread at the end,
    // as the two may come in either order.
    struct Named {
        uint32_t parid = 0;
        uint32_t id = 0;
        uint8_t name[kMaxNameLen] = {};
        unsigned nameLen = 0;
    };
    std::vector<Named> folders;
    std::unordered_map<uint32_t, Named> threads;

    // The chain is held against the index as it is walked.
    IndexView index;
    if (ReadIndex(bt, &index) < 0) return -1;
    size_t leaf = 0;

    Node leaves[2];
    Node* n = &leaves[0];
    Node* spare = &leaves[1];
    if (NodeRead(bt, h.fnode, *n) < 0) return -1;
    if (n->kind != kNodeLeaf || n->height != 1) return Fail(EIO, "unexpected b*-tree node");
    uint32_t recs = 0;
    int idx = -1;
    hfsdirent ent;
    for (;;) {
        // Crossing to the next leaf checks that its keys go on increasing.
        const int rc = BTreeNext(bt, n, spare, &idx);
        if (rc < 0) return -1;
        if (rc > 0) break;
        ++recs;
        const unsigned i = unsigned(idx);
        const uint8_t* key = n->Rec(i);
        if (i == 0) {
            // Each leaf once, as many as the index has; the one before is in `spare` now.
            if (leaf >= index.leaves.size() || index.leaves[leaf] != n->nnum ||
                (index.largest[leaf] && bt->compare(index.largest[leaf], key) > 0) ||
                (index.smallest[leaf] && leaf > 0 &&
                 bt->compare(spare->Rec(spare->nrecs - 1u), index.smallest[leaf]) >= 0))
                return Fail(EIO, "catalog index does not match its leaves");
            ++leaf;
        }
        const uint8_t* d = n->RecData(i);
        const unsigned len = n->RecDataLen(i);
        const uint8_t type = len ? d[0] : 0;
        const uint8_t* name;
        const unsigned nameLen = CatKeyName(key, &name);
        if (type == kCatFileThread) continue;
        if (type == kCatDirThread) {
            CatRec t;
            if (CopyRecord(*n, i, &t) < 0) return -1;
            if (nameLen != 0 || t.d[cat::kThdCName] > kMaxNameLen) return Fail(EIO, "bad thread record");
            Named& th = threads[CatKeyParent(key)];
            th.parid = Get32(&t.d[cat::kThdParID]);
            th.nameLen = t.d[cat::kThdCName];
            memcpy(th.name, &t.d[cat::kThdCName + 1], th.nameLen);
            continue;
        }
        if (type != kCatDir && type != kCatFile) return Fail(EIO, "unexpected directory entry found");
        if (len < (type == kCatDir ? kCatDirLen : kCatFileLen)) return Fail(EIO, "malformed catalog record");
        if (type == kCatDir) {
            if (nameLen == 0 || memchr(name, ':', nameLen) || memchr(name, 0, nameLen))
                return Fail(EIO, "folder name cannot be given in a path");
            Named f;
            f.parid = CatKeyParent(key);
            f.id = Get32(d + cat::kDirID);
            f.nameLen = nameLen;
            memcpy(f.name, name, nameLen);
            folders.push_back(f);
        }
        DirentFromData(key, d, &ent);
        const int r = func(ctx, &ent);
        if (r != 0) return r;
    }
    if (n->nnum != h.lnode || recs != h.nrecs) return Fail(EIO, "catalog leaves do not match the tree header");
    if (leaf != index.leaves.size()) return Fail(EIO, "catalog index does not match its leaves");

    std::unordered_set<uint32_t> ids;
    for (const Named& f : folders) {
        if (!ids.insert(f.id).second) return Fail(EIO, "folder id used twice");
        const auto t = threads.find(f.id);
        if (t == threads.end() || t->second.parid != f.parid ||
            CompareNames(t->second.name, t->second.nameLen, f.name, f.nameLen) != 0)
            return Fail(EIO, "bad thread record");
    }
    return 0;
}

// Stores rec.size() bytes, so the type byte must be set beforehand. Counts and valence are not
// touched; CatMakeDir follows up with CatAdjustValence for that.
int CatInsert(Volume* vol, uint32_t parid, const uint8_t* name, unsigned nameLen, const CatRec& rec) {
    return BTreeInsert(&vol->cat, MakeLeafRecord(MakeCatKey(parid, name, nameLen), rec.d.data(), rec.size()));
}

// Replaces the data under an existing key. The key itself stays, so a new name or parent takes a
// remove and an insert instead.
int CatUpdate(Volume* vol, uint32_t parid, const uint8_t* name, unsigned nameLen, const CatRec& rec) {
    const Key k = MakeCatKey(parid, name, nameLen);
    return BTreeReplace(&vol->cat, k.b.data(), rec.d.data(), rec.size());
}

// Removes this one record only. The entry's thread has a key of its own and the counts are kept
// separately.
int CatRemove(Volume* vol, uint32_t parid, const uint8_t* name, unsigned nameLen) {
    const Key k = MakeCatKey(parid, name, nameLen);
    return BTreeDelete(&vol->cat, k.b.data());
}

// Adjusts the volume's counts and the parent's valence for an entry added to or removed from
// `parid`, and stamps the parent's modification date.
int CatAdjustValence(Volume* vol, uint32_t parid, bool isDir, int delta) {
    MDB& m = vol->mdb;
    // Lowering a count that is already 0 leaves it at 0 instead of wrapping to 4294967295.
    auto adjust32 = [delta](uint32_t& v) { v = (delta < 0 && v == 0) ? 0 : uint32_t(int64_t(v) + delta); };
    // Saturates at both ends of the 16-bit range: 65535 plus 1 stays 65535, and 0 minus 1 stays 0.
    auto adjust16 = [delta](uint16_t& v) {
        const int n = int(v) + delta;
        v = uint16_t(n < 0 ? 0 : n > 0xFFFF ? 0xFFFF : n);
    };
    if (isDir) {
        adjust32(m.dirCnt);
        // The volume-wide count covers all levels, while this one covers only entries directly in
        // the root.
        if (parid == kRootDirId) adjust16(m.nmRtDirs);
    } else {
        adjust32(m.filCnt);
        if (parid == kRootDirId) adjust16(m.nmFls);
    }
    vol->flags |= kVolUpdateMDB;
    // An entry under kRootParentId is the root directory itself, and no directory record exists
    // above it to update.
    if (parid == kRootParentId) return 0;

    CatRec dir;
    uint32_t gp;
    uint8_t name[kMaxNameLen + 1];
    unsigned nameLen;
    if (CatDirById(vol, parid, &dir, &gp, name, &nameLen) < 0) return Fail(EIO, "can't find parent directory");
    uint16_t val = Get16(&dir.d[cat::kDirVal]);
    adjust16(val);
    Put16(&dir.d[cat::kDirVal], val);
    Put32(&dir.d[cat::kDirMdDat], MacNow());
    // The parent's own record is keyed by the grandparent and the parent's name, both just
    // returned by CatDirById.
    return CatUpdate(vol, gp, name, nameLen, dir);
}

// The next free node id; ids below 16 are reserved, except the root's own when a volume is made.
uint32_t CatTakeId(Volume* vol, bool forRoot) {
    MDB& m = vol->mdb;
    // When the root is being made the counter is used as it stands, so it must already hold the
    // root's id.
    if (!forRoot && m.nxtCNID < kFirstUserId) m.nxtCNID = kFirstUserId;
    // The id is spent from here on; CatMakeDir does not hand it back if a later insert fails.
    const uint32_t id = m.nxtCNID++;
    vol->flags |= kVolUpdateMDB;
    return id;
}

int CatMakeDir(Volume* vol, uint32_t parid, const uint8_t* name, unsigned nameLen, uint32_t* newId) {
    // Asks for room for both inserts, directory and thread, before an id is taken or a record
    // written.
    if (BTreeSpace(&vol->cat, 2) < 0) return -1;
    const uint32_t id = CatTakeId(vol, parid == kRootParentId);

    CatRec dir;
    dir.d[0] = kCatDir;
    Put32(&dir.d[cat::kDirID], id);
    const uint32_t now = MacNow();
    Put32(&dir.d[cat::kDirCrDat], now);
    Put32(&dir.d[cat::kDirMdDat], now);
    if (CatInsert(vol, parid, name, nameLen, dir) < 0) return -1;
    CatRec thread;
    MakeThread(thread, kCatDirThread, parid, name, nameLen);
    // A directory without its thread could not be entered or found by id, so the first insert is
    // undone if the second fails.
    if (CatInsert(vol, id, nullptr, 0, thread) < 0) {
        // The error is saved because CatRemove may overwrite errno and hfs_error, and the caller
        // should see why the insert failed.
        const int err = errno;
        const char* text = hfs_error;
        CatRemove(vol, parid, name, nameLen);
        return Fail(err, text);
    }
    *newId = id;
    return CatAdjustValence(vol, parid, true, 1);
}

void DirentFromRecord(const uint8_t* key, const CatRec& rec, hfsdirent* ent) {
    DirentFromData(key, rec.d.data(), ent);
}

// Name and parent id exist only in the key, which is why it is passed along with the data.
// Whatever is not a directory is read as a file, so callers must keep thread records out and
// supply a full-length record.
void DirentFromData(const uint8_t* key, const uint8_t* d, hfsdirent* ent) {
    memset(ent, 0, sizeof *ent);
    const uint8_t* name;
    const unsigned len = CatKeyName(key, &name);
    CopyName(ent->name, name, len);
    ent->parid = CatKeyParent(key);
    if (d[0] == kCatDir) {
        ent->flags = HFS_ISDIR;
        ent->cnid = Get32(d + cat::kDirID);
        ent->crdate = MacToHost(Get32(d + cat::kDirCrDat));
        ent->mddate = MacToHost(Get32(d + cat::kDirMdDat));
        ent->bkdate = MacToHost(Get32(d + cat::kDirBkDat));
        ent->fdflags = short(Get16(d + cat::kDirFrFlags));
        // The cast to short restores the sign of coordinates: a stored 0xFFFF becomes -1.
        ent->fdlocation.v = short(Get16(d + cat::kDirLocation));
        ent->fdlocation.h = short(Get16(d + cat::kDirLocation + 2));
        ent->u.dir.valence = Get16(d + cat::kDirVal);
        ent->u.dir.rect.top = short(Get16(d + cat::kDirRect));
        ent->u.dir.rect.left = short(Get16(d + cat::kDirRect + 2));
        ent->u.dir.rect.bottom = short(Get16(d + cat::kDirRect + 4));
        ent->u.dir.rect.right = short(Get16(d + cat::kDirRect + 6));
    } else {
        ent->flags = (d[cat::kFilFlags] & cat::kFilLocked) ? HFS_ISLOCKED : 0;
        ent->cnid = Get32(d + cat::kFilFlNum);
        ent->crdate = MacToHost(Get32(d + cat::kFilCrDat));
        ent->mddate = MacToHost(Get32(d + cat::kFilMdDat));
        ent->bkdate = MacToHost(Get32(d + cat::kFilBkDat));
        ent->fdflags = short(Get16(d + cat::kFdFlags));
        ent->fdlocation.v = short(Get16(d + cat::kFdLocation));
        ent->fdlocation.h = short(Get16(d + cat::kFdLocation + 2));
        ent->u.file.dsize = Get32(d + cat::kFilLgLen);
        ent->u.file.rsize = Get32(d + cat::kFilRLgLen);
        memcpy(ent->u.file.type, d + cat::kFdType, 4);
        memcpy(ent->u.file.creator, d + cat::kFdCreator, 4);
    }
}

// Changes rec in memory only; CatUpdate has to store it. Name, parent, id, valence and fork sizes
// in ent are ignored, and a thread record is left as it is.
void ApplyDirent(CatRec& rec, const hfsdirent* ent) {
    uint8_t* d = rec.d.data();
    // The record's type, not ent->flags, decides which member of the union is read.
    if (rec.type() == kCatDir) {
        Put32(d + cat::kDirCrDat, HostToMac(ent->crdate));
        Put32(d + cat::kDirMdDat, HostToMac(ent->mddate));
        Put32(d + cat::kDirBkDat, HostToMac(ent->bkdate));
        Put16(d + cat::kDirFrFlags, uint16_t(ent->fdflags));
        Put16(d + cat::kDirLocation, uint16_t(ent->fdlocation.v));
        Put16(d + cat::kDirLocation + 2, uint16_t(ent->fdlocation.h));
        Put16(d + cat::kDirRect, uint16_t(ent->u.dir.rect.top));
        Put16(d + cat::kDirRect + 2, uint16_t(ent->u.dir.rect.left));
        Put16(d + cat::kDirRect + 4, uint16_t(ent->u.dir.rect.bottom));
        Put16(d + cat::kDirRect + 6, uint16_t(ent->u.dir.rect.right));
    } else if (rec.type() == kCatFile) {
        Put32(d + cat::kFilCrDat, HostToMac(ent->crdate));
        Put32(d + cat::kFilMdDat, HostToMac(ent->mddate));
        Put32(d + cat::kFilBkDat, HostToMac(ent->bkdate));
        Put16(d + cat::kFdFlags, uint16_t(ent->fdflags));
        Put16(d + cat::kFdLocation, uint16_t(ent->fdlocation.v));
        Put16(d + cat::kFdLocation + 2, uint16_t(ent->fdlocation.h));
        // Only the lock bit is set or cleared; the other bits of the flag byte keep their values.
        if (ent->flags & HFS_ISLOCKED)
            d[cat::kFilFlags] |= cat::kFilLocked;
        else
            d[cat::kFilFlags] &= uint8_t(~cat::kFilLocked);
        memcpy(d + cat::kFdType, ent->u.file.type, 4);
        memcpy(d + cat::kFdCreator, ent->u.file.creator, 4);
    }
}

// Path syntax: components separated by ':'; a path that starts with ':' or has no ':' is relative
// to the current directory; otherwise its first component names the volume. Each ':' directly after
// another moves to the parent. A missing final component still yields its parent and name.
int ResolvePath(Volume* vol, const char* path, PathResult* res) {
    *res = PathResult{};
    if (!path || !*path) return Fail(ENOENT, "empty path");
    const char* p = path;
    // "Disk:a" is absolute, while "a" and ":a" are relative.
    const bool absolute = *p != ':' && strchr(p, ':') != nullptr;
    uint32_t dirid;
    if (absolute) {
        // Starting above the root lets the volume name be looked up like any other entry, as the
        // root's own name under kRootParentId.
        dirid = kRootParentId;
    } else {
        dirid = vol->cwd;
        // The leading ':' only marks the path as relative and is dropped, so ":a" stays in the
        // current directory and "::a" climbs one level.
        if (*p == ':') ++p;
        if (*p == 0) return SelfOf(vol, dirid, res);
    }
    bool first = true;
    for (;;) {
        // The ':' that ends a component was already skipped, so what remains here climbs. In
        // "a:b::c" one ':' is left after b, which leads back to a, where c is looked up.
        while (*p == ':') {
            if (ParentOf(vol, dirid, &dirid) < 0) return -1;
            ++p;
        }
        // A path ending in a climb names the directory reached: "a:b::" gives a itself.
        if (*p == 0) return SelfOf(vol, dirid, res);

        const char* q = p;
        while (*q && *q != ':') ++q;
        const size_t len = size_t(q - p);
        const size_t limit = (absolute && first) ? kMaxVolNameLen : kMaxNameLen;
        // Must come before the copy into res->name, which is sized for a legal name.
        if (len > limit) return Fail(ENAMETOOLONG, nullptr);
        first = false;

        // Parent and name are set before the lookup, so a caller that wants to create a missing
        // final entry finds both in the result.
        res->parid = dirid;
        res->nameLen = unsigned(len);
        memcpy(res->name, p, len);
        res->name[len] = 0;
        bool found;
        if (CatLookup(vol, dirid, res->name, res->nameLen, &res->rec, &found, res->stored, &res->storedLen) < 0)
            return -1;
        // One trailing ':' is tolerated, so "a:b:" ends at b. The last component is not entered,
        // so it may be a file and its thread is not checked.
        if (*q == 0 || (q[0] == ':' && q[1] == 0)) {
            res->found = found;
            return 0;
        }
        if (!found) return Fail(ENOENT, nullptr);
        if (res->rec.type() == kCatFile) return Fail(ENOTDIR, "invalid pathname");
        if (res->rec.type() != kCatDir) return Fail(EIO, "unexpected catalog record");
        const uint32_t child = CatRecId(res->rec);
        // Checked before dirid moves on, since a later "::" climbs by the thread and has to arrive
        // at the same parent the path came down from.
        if (VerifyThread(vol, child, dirid, res->name, res->nameLen) < 0) return -1;
        dirid = child;
        p = q + 1;
    }
}

}  // namespace hfsi
