// B*-tree growth and shrinking seen from outside: many creates that split nodes up to a deeper tree,
// deletes that merge them back, catalog growth into extents-overflow records and map nodes, and a
// long random sequence of operations checked against a model of the expected contents.

#include "TestUtil.h"

#include <algorithm>
#include <map>
#include <random>

namespace {

std::string Name31(int i) {
    char buf[40];
    snprintf(buf, sizeof buf, "%05d-a-rather-long-file-name-x", i);
    return std::string(buf).substr(0, 31);
}

TEST(Trees, CreatesSplitAndDeletesMergeTheCatalog) {
    MemDisk disk(1600);
    ASSERT_EQ(disk.Format(), 0);
    hfsvolume* vol = disk.Open();
    ASSERT_NE(vol, nullptr);
    const int kFiles = 300;
    uint32_t lastDepth = 1;
    for (int i = 0; i < kFiles; ++i) {
        // Interleaved order: every insert position in the leaves gets used.
        const int n = (i * 37) % kFiles;
        ASSERT_TRUE(WriteFile(vol, "Test Volume:" + Name31(n), {})) << i << ": " << ErrText();
        if (i % 50 == 49) {
            EXPECT_CONSISTENT(vol, disk);
            const HFSCheck::Report r = HFSCheck::Check(disk.data);
            EXPECT_GE(r.catDepth, lastDepth);
            lastDepth = r.catDepth;
        }
    }
    HFSCheck::Report full = HFSCheck::Check(disk.data);
    EXPECT_GE(full.catDepth, 3u);
    EXPECT_EQ(full.catLeafRecords, 302u);
    const std::vector<std::string> names = List(vol, "Test Volume:");
    ASSERT_EQ(names.size(), size_t(kFiles));
    for (int i = 0; i < kFiles; ++i) EXPECT_EQ(names[size_t(i)], Name31(i));

    // Remove every other file, then the rest: leaves merge and the tree gets lower again.
    for (int pass = 0; pass < 2; ++pass) {
        for (int i = pass; i < kFiles; i += 2) {
            ASSERT_EQ(hfs_delete(vol, ("Test Volume:" + Name31(i)).c_str()), 0) << i << ": " << ErrText();
            if (i % 40 == 0) { EXPECT_CONSISTENT(vol, disk); }
        }
        EXPECT_CONSISTENT(vol, disk);
        const HFSCheck::Report r = HFSCheck::Check(disk.data);
        if (pass == 0) { EXPECT_LT(r.catNodesUsed, full.catNodesUsed * 3 / 4) << "half-empty leaves were merged"; }
    }
    const HFSCheck::Report empty = HFSCheck::Check(disk.data);
    EXPECT_EQ(empty.catDepth, 1u);
    EXPECT_EQ(empty.catLeafRecords, 2u);
    EXPECT_EQ(empty.catNodesUsed, 2u) << "header and one leaf";
    EXPECT_EQ(hfs_callback_close(vol), 0);
}

// Files with data between catalog growths leave the catalog file in many pieces, which go to the
// extents-overflow tree under file id 4.
TEST(Trees, TheCatalogFileGrowsIntoOverflowExtents) {
    MemDisk disk(1600);
    ASSERT_EQ(disk.Format(), 0);
    hfsvolume* vol = disk.Open();
    for (int i = 0; i < 150; ++i) {
        ASSERT_TRUE(WriteFile(vol, "Test Volume:" + Name31(i), Pattern(1500, unsigned(i)))) << i << ": " << ErrText();
    }
    EXPECT_CONSISTENT(vol, disk);
    const HFSCheck::Report r = HFSCheck::Check(disk.data);
    EXPECT_GT(r.extLeafRecords, 0u) << "catalog extents beyond the three in the MDB";
    ASSERT_EQ(hfs_callback_close(vol), 0);
    vol = disk.Open();
    for (int i = 0; i < 150; ++i) EXPECT_EQ(ReadFork(vol, "Test Volume:" + Name31(i)), Pattern(1500, unsigned(i)));
    hfs_callback_close(vol);
}

// A catalog of more than 2048 nodes needs map nodes after the header's map record.
TEST(Trees, LargeCatalogGetsMapNodes) {
    MemDisk disk(327680);  // 160 MB: the first catalog clump alone is more than 2048 nodes
    ASSERT_EQ(disk.Format("Big"), 0) << ErrText();
    HFSCheck::Report r = HFSCheck::Check(disk.data);
    ASSERT_TRUE(r.ok()) << r.Text();
    hfsvolume* vol = disk.Open();
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(WriteFile(vol, "Big:" + Name31(i), Pattern(10)));
    EXPECT_CONSISTENT(vol, disk);
    ASSERT_EQ(hfs_callback_close(vol), 0);
}

TEST(Trees, GrowingPastTheHeaderMapAddsAMapNode) {
    MemDisk disk(40960);
    ASSERT_EQ(disk.Format(), 0);
    hfsvolume* vol = disk.Open();
    // 31-character names: about three file records to a leaf.
    int i = 0;
    for (; i < 4000; ++i) ASSERT_TRUE(WriteFile(vol, "Test Volume:" + Name31(i), {})) << i << ": " << ErrText();
    EXPECT_CONSISTENT(vol, disk);
    const HFSCheck::Report r = HFSCheck::Check(disk.data);
    EXPECT_GT(r.catNodesUsed, 1000u);
    const uint8_t* m = disk.Block(2);
    const uint32_t catBytes = (uint32_t(m[0x92]) << 24) | (uint32_t(m[0x93]) << 16) | (uint32_t(m[0x94]) << 8) | m[0x95];
    EXPECT_GT(catBytes / 512, 2048u) << "the tree grew past what the header's map covers";
    ASSERT_EQ(hfs_callback_close(vol), 0);
}

// A long random run of every kind of change, compared against a model after each batch.
TEST(Trees, RandomOperationsMatchAModel) {
    MemDisk disk(1600);
    ASSERT_EQ(disk.Format("R"), 0);
    hfsvolume* vol = disk.Open();
    std::mt19937 rng(20240611);
    std::map<std::string, std::vector<uint8_t>> files;  // path -> data fork
    std::vector<std::string> dirs = {"R:"};
    auto pick = [&](size_t n) { return size_t(rng() % n); };
    for (int step = 0; step < 1500; ++step) {
        const int op = int(rng() % 10);
        const std::string dir = dirs[pick(dirs.size())];
        const std::string name = "n" + std::to_string(rng() % 400);
        const std::string path = dir + name;
        const bool isDir = std::find(dirs.begin(), dirs.end(), path + ":") != dirs.end();
        const bool taken = files.count(path) || isDir;
        if (op < 4) {
            const std::vector<uint8_t> data = Pattern(rng() % 6000, unsigned(step));
            const bool ok = WriteFile(vol, path, data);
            if (!taken) {
                if (ok) files[path] = data;
                else {
                    // The volume may fill up: what was created must then be removed again.
                    ASSERT_EQ(errno, ENOSPC) << ErrText();
                    hfs_delete(vol, path.c_str());
                }
            } else {
                EXPECT_FALSE(ok) << path;
            }
        } else if (op < 6 && !files.empty()) {
            auto it = std::next(files.begin(), long(pick(files.size())));
            ASSERT_EQ(hfs_delete(vol, it->first.c_str()), 0) << it->first << ": " << ErrText();
            files.erase(it);
        } else if (op == 6 && !taken && dirs.size() < 40) {
            ASSERT_EQ(hfs_mkdir(vol, path.c_str()), 0) << path << ": " << ErrText();
            dirs.push_back(path + ":");
        } else if (op == 7 && !files.empty() && !isDir) {
            auto it = std::next(files.begin(), long(pick(files.size())));
            const int rc = hfs_rename(vol, it->first.c_str(), path.c_str());
            if (taken && path != it->first) {
                EXPECT_EQ(rc, -1);
            } else if (rc != 0) {
                // Moving may need catalog room that a full volume does not have; nothing changes then.
                ASSERT_EQ(errno, ENOSPC) << it->first << " -> " << path << ": " << ErrText();
            } else {
                auto data = it->second;
                files.erase(it);
                files[path] = data;
            }
        } else if (op == 8 && dirs.size() > 1) {
            const size_t d = 1 + pick(dirs.size() - 1);
            bool empty = true;
            for (auto& [p, data] : files) empty = empty && p.rfind(dirs[d], 0) != 0;
            for (auto& other : dirs) empty = empty && (other == dirs[d] || other.rfind(dirs[d], 0) != 0);
            const std::string dpath = dirs[d].substr(0, dirs[d].size() - 1);
            const int rc = hfs_rmdir(vol, dpath.c_str());
            if (empty) {
                ASSERT_EQ(rc, 0) << dpath << ": " << ErrText();
                dirs.erase(dirs.begin() + long(d));
            } else {
                EXPECT_EQ(rc, -1);
                EXPECT_EQ(errno, ENOTEMPTY);
            }
        } else if (op == 9 && !files.empty()) {
            auto it = std::next(files.begin(), long(pick(files.size())));
            hfsfilehandle* f = hfs_open(vol, it->first.c_str());
            ASSERT_NE(f, nullptr);
            const uint32_t cut = it->second.empty() ? 0 : uint32_t(rng() % it->second.size());
            ASSERT_EQ(hfs_truncate(f, cut), 0);
            it->second.resize(cut);
            ASSERT_EQ(hfs_close(f), 0);
        }
        if (step % 100 == 99) {
            EXPECT_CONSISTENT(vol, disk);
            if (::testing::Test::HasFailure()) break;
            for (const auto& [p, data] : files) ASSERT_EQ(ReadFork(vol, p), data) << p << " at step " << step;
        }
    }
    hfsvolinfo info;
    hfs_vstat(vol, &info);
    EXPECT_EQ(info.numfiles, files.size());
    EXPECT_EQ(info.numdirs, dirs.size() - 1);
    ASSERT_EQ(hfs_callback_close(vol), 0);
    const HFSCheck::Report r = HFSCheck::Check(disk.data);
    EXPECT_TRUE(r.ok()) << r.Text();
}

}  // namespace
