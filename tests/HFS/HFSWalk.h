// HFSWalk.h: mounts arbitrary bytes as an HFS volume and uses every read path of the library on it:
// the whole catalog recursively, every fork of every file, and (optionally) a few changes on a
// writable copy followed by a second walk. Shared by the fuzz target and the regression tests; it
// must return on any input, whatever the library reports.
#ifndef KORVANE_TESTS_HFSWALK_H
#define KORVANE_TESTS_HFSWALK_H

#include "hfs.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace HFSWalk {

constexpr size_t kMinBlocks = 1600;
constexpr size_t kMaxBlocks = 4096;

struct Medium {
    std::vector<uint8_t> data;
    static long Callback(void* cookie, int op, unsigned long block, void* buf) {
        Medium* m = static_cast<Medium*>(cookie);
        const size_t blocks = m->data.size() / 512;
        switch (op) {
            case HFS_CB_VOLSIZE: return long(blocks);
            case HFS_CB_READ:
                if (block >= blocks) return -1;
                memcpy(buf, m->data.data() + block * 512, 512);
                return 0;
            case HFS_CB_WRITE:
                if (block >= blocks) return -1;
                memcpy(m->data.data() + block * 512, buf, 512);
                return 0;
            case HFS_CB_SEEK: return block < blocks ? long(block) : -1;
        }
        return -1;
    }
};

// Pads the bytes with zeros to at least the smallest volume the library mounts.
inline Medium MakeMedium(const uint8_t* bytes, size_t size) {
    Medium m;
    size_t blocks = (size + 511) / 512;
    if (blocks < kMinBlocks) blocks = kMinBlocks;
    if (blocks > kMaxBlocks) blocks = kMaxBlocks;
    m.data.assign(blocks * 512, 0);
    memcpy(m.data.data(), bytes, size < m.data.size() ? size : m.data.size());
    return m;
}

struct Stats {
    size_t dirs = 0, files = 0, bytes = 0, errors = 0;
};

inline void ReadForks(hfsvolume* vol, const std::string& path, Stats& st) {
    hfsfilehandle* f = hfs_open(vol, path.c_str());
    if (!f) {
        ++st.errors;
        return;
    }
    uint8_t buf[4096];
    for (int fork = 0; fork < 2; ++fork) {
        if (hfs_setfork(f, fork) < 0) ++st.errors;
        size_t total = 0;
        long n;
        // Forks are at most a few MB here; the cap only guards the walk's running time.
        while (total < (8u << 20) && (n = hfs_read(f, buf, sizeof buf)) > 0) total += size_t(n);
        st.bytes += total;
        hfs_seek(f, -10, 2);
        hfs_read(f, buf, 20);
    }
    hfsdirent ent;
    hfs_fstat(f, &ent);
    hfs_close(f);
}

// Walks the folder at `path` (a library path ending in ':'), entering each directory id once.
inline void WalkDir(hfsvolume* vol, const std::string& path, int depth, std::set<unsigned long>& seen, Stats& st) {
    if (depth > 128) return;
    hfsdirhandle* d = hfs_opendir(vol, path.c_str());
    if (!d) {
        ++st.errors;
        return;
    }
    std::vector<hfsdirent> entries;
    hfsdirent ent;
    while (entries.size() < 100000 && hfs_readdir(d, &ent) == 0) entries.push_back(ent);
    if (errno != ENOENT) ++st.errors;  // the listing ended on damage, not at its end
    hfs_closedir(d);
    for (const hfsdirent& e : entries) {
        const std::string child = path + e.name;
        hfsdirent st2;
        hfs_stat(vol, child.c_str(), &st2);
        if (e.flags & HFS_ISDIR) {
            ++st.dirs;
            if (seen.insert(e.cnid).second) WalkDir(vol, child + ":", depth + 1, seen, st);
        } else {
            ++st.files;
            ReadForks(vol, child, st);
        }
    }
}

inline Stats WalkVolume(hfsvolume* vol) {
    Stats st;
    hfsvolinfo info;
    if (hfs_vstat(vol, &info) < 0) return st;
    // The one-pass walk of the catalog too; it stops by itself, however the leaves are linked.
    if (hfs_walkcatalog(vol, [](void*, const hfsdirent*) { return 0; }, nullptr) != 0) ++st.errors;
    std::set<unsigned long> seen{2};
    WalkDir(vol, std::string(info.name) + ":", 0, seen, st);
    return st;
}

// A few changes of every kind on a writable mount.
inline void Mutate(hfsvolume* vol) {
    hfsvolinfo info;
    if (hfs_vstat(vol, &info) < 0) return;
    const std::string root = std::string(info.name) + ":";
    std::vector<uint8_t> data(6 * 3000, 0x5A);
    hfs_mkdir(vol, (root + "fz dir").c_str());
    for (int i = 0; i < 6; ++i) {
        const std::string p = root + "fz dir:file " + std::to_string(i);
        if (hfsfilehandle* f = hfs_create(vol, p.c_str(), "TEXT", "ttxt")) {
            hfs_write(f, data.data(), 3000 * size_t(i + 1));
            hfs_setfork(f, 1);
            hfs_write(f, data.data(), 700);
            hfs_close(f);
        }
    }
    hfs_rename(vol, (root + "fz dir:file 1").c_str(), (root + "moved").c_str());
    hfs_delete(vol, (root + "fz dir:file 2").c_str());
    // Change whatever is already in the root: rename the first entry, delete a file, drop a folder.
    if (hfsdirhandle* d = hfs_opendir(vol, root.c_str())) {
        std::vector<hfsdirent> entries;
        hfsdirent ent;
        while (entries.size() < 64 && hfs_readdir(d, &ent) == 0) entries.push_back(ent);
        hfs_closedir(d);
        for (size_t i = 0; i < entries.size() && i < 8; ++i) {
            const std::string p = root + entries[i].name;
            if (i == 0) hfs_rename(vol, p.c_str(), (root + "renamed entry").c_str());
            else if (entries[i].flags & HFS_ISDIR) hfs_rmdir(vol, p.c_str());
            else if (i % 2) hfs_delete(vol, p.c_str());
            else if (hfsfilehandle* f = hfs_open(vol, p.c_str())) {
                hfs_seek(f, 0, 2);
                hfs_write(f, data.data(), 1000);
                hfs_truncate(f, 100);
                hfs_close(f);
            }
        }
    }
    hfs_flush(vol);
}

// The fuzz entry: read-only walk, then a writable copy is changed, closed, reopened and walked.
inline void Run(const uint8_t* bytes, size_t size, bool mutate = true) {
    Medium m = MakeMedium(bytes, size);
    if (hfsvolume* vol = hfs_callback_open(Medium::Callback, &m, HFS_MODE_RDONLY)) {
        WalkVolume(vol);
        hfs_callback_close(vol);
    }
    if (!mutate) return;
    if (hfsvolume* vol = hfs_callback_open(Medium::Callback, &m, HFS_MODE_RDWR)) {
        Mutate(vol);
        hfs_callback_close(vol);
        if (hfsvolume* again = hfs_callback_open(Medium::Callback, &m, HFS_MODE_RDWR)) {
            WalkVolume(again);
            hfs_callback_close(again);
        }
    }
}

}  // namespace HFSWalk

#endif
