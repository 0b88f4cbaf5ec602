// Damaged volumes: B*-trees whose links loop or lie, records and extents that point outside the
// volume, catalogs whose folders loop back on themselves, and random damage. Each must fail with an
// error (or keep working) without crashing, hanging or reading outside a buffer.

#include "HFSWalk.h"
#include "TestUtil.h"

#include <dirent.h>

#include <fstream>
#include <functional>
#include <random>

namespace {

// HFS stores its numbers big-endian, so these helpers build and split values byte by byte,
// whatever the host's byte order or the field's alignment: the bytes 01 02 read as 0x0102.
uint16_t BE16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
// The first byte is widened to unsigned before the shift, because a value of 0x80 or more moved
// left by 24 would not fit a signed int.
uint32_t BE32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }
void PutBE16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v >> 8); p[1] = uint8_t(v); }
void PutBE32(uint8_t* p, uint32_t v) { PutBE16(p, uint16_t(v >> 16)); PutBE16(p + 2, uint16_t(v)); }

// A populated 800 KB volume whose catalog is three levels deep and lies in one extent.
class Damage : public ::testing::Test {
public:
    // Fills the volume, then closes it before the checker looks at disk.data, so every test starts
    // from a medium known to be consistent. The root ends up with 122 entries: the folder, 120
    // empty files and "data". With "inside" the whole volume lists 123, which is where the limits
    // of 200 and 400 in the tests come from.
    void SetUp() override {
        ASSERT_EQ(disk.Format(), 0);
        hfsvolume* vol = disk.Open();
        ASSERT_EQ(hfs_mkdir(vol, "Test Volume:folder"), 0);
        ASSERT_TRUE(WriteFile(vol, "Test Volume:folder:inside", Pattern(100)));
        for (int i = 0; i < 120; ++i) {
            char name[80];
            snprintf(name, sizeof name, "Test Volume:file number %03d with a long name", i);
            // The volume prefix takes 12 characters and HFS allows 31 for a file name. The
            // formatted name has 32, so the cut drops its last letter and still leaves the number
            // that keeps the names distinct.
            ASSERT_TRUE(WriteFile(vol, std::string(name).substr(0, 12 + 31), {}));
        }
        ASSERT_TRUE(WriteFile(vol, "Test Volume:data", Pattern(5000)));
        ASSERT_EQ(hfs_callback_close(vol), 0);
        ASSERT_TRUE(HFSCheck::Check(disk.data).ok());
        ASSERT_GE(Header()[0], 0);
        // The tests that patch child pointers treat the root as an index node. With a depth of 1
        // the root would be a leaf and those patches would land in ordinary records.
        ASSERT_GE(BE16(Header()), 2) << "catalog depth";
    }
    // Node n of the catalog through the three extents in the MDB (allocation blocks of 512 bytes).
    uint8_t* CatNode(uint32_t n) {
        // Block 2 holds the MDB. Its catalog extents are pairs of start and count, and the field
        // at 0x1C gives the block where allocation block 0 lies. With extents (10, 5) and (40, 8),
        // node 7 skips the first five nodes and becomes index 2 of the second extent, allocation
        // block 42.
        const uint8_t* m = disk.Block(2);
        for (int i = 0; i < 3; ++i) {
            const uint16_t start = BE16(m + 0x96 + 4 * i), count = BE16(m + 0x98 + 4 * i);
            if (n < count) return disk.Block(BE16(m + 0x1C) + start + n);
            n -= count;
        }
        ADD_FAILURE() << "catalog node outside the MDB extents";
        // The failure is already recorded; returning the last block of the 1600 gives the caller
        // valid memory to read or patch.
        return disk.Block(1599);
    }
    // The header record follows the 14-byte node descriptor. Offsets from here are depth 0, root
    // 2, leaf record count 6, first leaf 10, last leaf 14 and node count 22. The pointer goes
    // straight into disk.data, so writing through it damages the medium itself.
    uint8_t* Header() { return CatNode(0) + 14; }
    uint32_t Root() { return BE32(Header() + 2); }
    uint32_t FirstLeaf() { return BE32(Header() + 10); }
    uint32_t NodeCount() { return BE32(Header() + 22); }
    // Walks everything; returns the number of entries listed and whether any call failed.
    std::pair<size_t, bool> WalkAll(int mode = HFS_MODE_RDONLY) {
        hfsvolume* vol = disk.Open(mode);
        // A volume that does not mount counts as a failed walk with no entries, so callers need
        // not tell the two apart.
        if (!vol) return {0, true};
        const HFSWalk::Stats st = HFSWalk::WalkVolume(vol);
        hfs_callback_close(vol);
        return {st.files + st.dirs, st.errors > 0};
    }
    MemDisk disk{1600};
};

TEST_F(Damage, LoopingLeafLinksEndTheListingWithAnError) {
    // A node starts with its forward link, so the first four bytes of the leaf are the number of
    // the next leaf.
    uint8_t* leaf = CatNode(FirstLeaf());
    PutBE32(leaf, FirstLeaf());  // forward link to itself
    hfsvolume* vol = disk.Open(HFS_MODE_RDONLY);
    ASSERT_NE(vol, nullptr);
    hfsdirhandle* d = hfs_opendir(vol, "Test Volume:");
    ASSERT_NE(d, nullptr);
    hfsdirent ent;
    // The bound of 100000 turns an endless listing into a failed expectation instead of a hanging
    // test.
    int n = 0, rc;
    while ((rc = hfs_readdir(d, &ent)) == 0 && n < 100000) ++n;
    EXPECT_LT(n, 200);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(ErrText(), "b*-tree leaf links out of order");
    hfs_closedir(d);
    hfs_callback_close(vol);
}

TEST_F(Damage, CatalogWalkStopsOnChainsAndRecordsThatDoNotHangTogether) {
    hfsvolume* vol = disk.Open(HFS_MODE_RDONLY);
    hfsdirent folder;
    ASSERT_EQ(hfs_stat(vol, "Test Volume:folder", &folder), 0);
    hfs_callback_close(vol);
    // Taken before any damage. The count includes thread records as well as files and folders, so
    // it is an upper limit for the entries a walk may hand over, even in the case that raises the
    // count in the header.
    const uint32_t records = BE32(Header() + 6);
    // The thread record of "folder": keyed by its id and an empty name, the thread's parent at +10.
    auto folderThread = [&](Damage& t) -> uint8_t* {
        // Searches the nodes one by one instead of descending the tree. Node 0 is the header, and
        // a type byte of -1 marks a leaf.
        for (uint32_t n = 1; n < t.NodeCount(); ++n) {
            uint8_t* node = t.CatNode(n);
            if (int8_t(node[8]) != -1) continue;
            for (unsigned i = 0; i < BE16(node + 10); ++i) {
                // Record offsets are stored backwards from the end of the node: record 0 has its
                // offset at byte 510, record 1 at 508.
                uint8_t* rec = node + BE16(node + 512 - 2 * (i + 1));
                // A thread key has length 6: a reserved byte, four bytes of folder id and an empty
                // name's length byte. With its own length byte it takes 7 bytes, padded to 8, so
                // the data starts at +8, where type 3 means a folder thread.
                if (rec[0] == 6 && BE32(rec + 2) == folder.cnid && rec[8] == 3) return rec + 8;
            }
        }
        ADD_FAILURE() << "no thread for the folder";
        return t.CatNode(0) + 100;
    };
    struct Case {
        const char* what;
        std::function<void(Damage&)> damage;
        const char* text;
    } cases[] = {
        {"leaf linked to itself", [](Damage& t) { PutBE32(t.CatNode(t.FirstLeaf()), t.FirstLeaf()); },
         "b*-tree leaf links out of order"},
        {"second leaf linked back to the first", [](Damage& t) {
             PutBE32(t.CatNode(BE32(t.CatNode(t.FirstLeaf()))), t.FirstLeaf());
         }, "b*-tree leaf links out of order"},
        {"leaf linked past the node count", [](Damage& t) { PutBE32(t.CatNode(t.FirstLeaf()), 60000); },
         "read nonexistent b*-tree node"},
        {"record count one too many", [](Damage& t) { PutBE32(t.Header() + 6, BE32(t.Header() + 6) + 1); },
         "catalog leaves do not match the tree header"},
        {"last leaf named as the first", [](Damage& t) { PutBE32(t.Header() + 14, t.FirstLeaf()); },
         "catalog leaves do not match the tree header"},
        {"folder thread names another parent", [&](Damage& t) { PutBE32(folderThread(t) + 10, 99); },
         "bad thread record"},
        {"index points twice at one child", [](Damage& t) {
             uint8_t* root = t.CatNode(t.Root());
             // In this index a child pointer sits 38 bytes into its record, after the fixed-size
             // key. The second record gets the first one's child, so one leaf is named twice and
             // another not at all.
             PutBE32(root + BE16(root + 508) + 38, BE32(root + BE16(root + 510) + 38));
         }, "catalog index does not match its leaves"},
        {"index key past its child's first key", [](Damage& t) {
             uint8_t* root = t.CatNode(t.Root());
             const unsigned last = BE16(root + 10) - 1u;
             // Raising the key of the last record keeps the root's own keys in ascending order.
             // The lie shows up only when the key is compared with the first key of the child.
             PutBE32(root + BE16(root + 510 - 2 * last) + 2, 0x7FFFFFFF);
         }, "catalog index does not match its leaves"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case damages a fresh state: the whole disk is copied here and put back at the end
        // of the loop, so damage does not add up.
        MemDisk saved = disk;
        c.damage(*this);
        vol = disk.Open(HFS_MODE_RDONLY);
        ASSERT_NE(vol, nullptr) << ErrText();
        size_t calls = 0;
        errno = 0;
        // The callback answers 1 after 100000 entries. A runaway walk would then return 1 and miss
        // the expected -1 instead of running on.
        const int rc = hfs_walkcatalog(
            vol, [](void* ctx, const hfsdirent*) { return ++*static_cast<size_t*>(ctx) > 100000 ? 1 : 0; }, &calls);
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(errno, EIO);
        EXPECT_EQ(ErrText(), c.text);
        EXPECT_LE(calls, records);
        hfs_callback_close(vol);
        disk = saved;
    }
    // Undamaged, the walk goes through and a nonzero answer from the callback ends it.
    vol = disk.Open(HFS_MODE_RDONLY);
    size_t calls = 0;
    EXPECT_EQ(hfs_walkcatalog(vol, [](void* ctx, const hfsdirent*) { return ++*static_cast<size_t*>(ctx) == 5 ? 7 : 0; },
                              &calls),
              7);
    // The walk returns the callback's own value, here 7, and makes no further call after the
    // fifth.
    EXPECT_EQ(calls, 5u);
    EXPECT_EQ(hfs_walkcatalog(vol, [](void*, const hfsdirent*) { return 0; }, nullptr), 0) << ErrText();
    hfs_callback_close(vol);
}

TEST_F(Damage, BackwardsLinkBetweenLeavesIsCaught) {
    // The second leaf's forward link goes back to the first.
    const uint32_t first = FirstLeaf();
    const uint32_t second = BE32(CatNode(first));
    // A link of 0 ends the chain. Without a second leaf the patch below would go into the header
    // node.
    ASSERT_NE(second, 0u);
    PutBE32(CatNode(second), first);
    const auto [entries, failed] = WalkAll();
    EXPECT_TRUE(failed);
    EXPECT_LT(entries, 400u);
}

TEST_F(Damage, StructuralLiesFailLookups) {
    struct Case {
        const char* what;
        std::function<void(Damage&)> damage;
        const char* text;
    } cases[] = {
        {"index points at itself", [](Damage& t) {
             uint8_t* root = t.CatNode(t.Root());
             // Every child pointer is changed, so the lookup goes wrong whichever key it follows.
             // The descent expects a node one level lower and meets the root again.
             for (unsigned i = 0; i < BE16(root + 10); ++i) PutBE32(root + BE16(root + 510 - 2 * i) + 38, t.Root());
         }, "unexpected b*-tree node"},
        {"depth too large", [](Damage& t) { PutBE16(t.Header(), uint16_t(BE16(t.Header()) + 2)); }, "unexpected b*-tree node"},
        {"root is a leaf of the wrong height", [](Damage& t) { PutBE32(t.Header() + 2, t.FirstLeaf()); }, "unexpected b*-tree node"},
        {"too many records", [](Damage& t) { PutBE16(t.CatNode(t.Root()) + 10, 200); }, "too many b*-tree node records"},
        {"offsets out of order", [](Damage& t) { PutBE16(t.CatNode(t.Root()) + 508, 13); }, "malformed b*-tree node"},
        {"key longer than the record", [](Damage& t) {
             uint8_t* root = t.CatNode(t.Root());
             // The first byte of a record is its key length; 200 is more than the record can hold.
             root[BE16(root + 510)] = 200;
         }, "malformed b*-tree node"},
        {"node map cleared", [](Damage& t) { memset(t.CatNode(0) + 0xF8, 0, 256); }, "read unallocated b*-tree node"},
        {"child beyond the node count", [](Damage& t) {
             uint8_t* root = t.CatNode(t.Root());
             for (unsigned i = 0; i < BE16(root + 10); ++i) PutBE32(root + BE16(root + 510 - 2 * i) + 38, 60000);
         }, "read nonexistent b*-tree node"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MemDisk saved = disk;
        c.damage(*this);
        hfsvolume* vol = disk.Open(HFS_MODE_RDWR);
        ASSERT_NE(vol, nullptr) << ErrText();
        hfsdirent ent;
        errno = 0;
        EXPECT_EQ(hfs_stat(vol, "Test Volume:folder:inside", &ent), -1);
        EXPECT_EQ(errno, EIO);
        EXPECT_EQ(ErrText(), c.text);
        // A change has to find its place in the same tree, so it must be refused like the lookup.
        EXPECT_EQ(hfs_mkdir(vol, "Test Volume:new"), -1);
        hfs_callback_close(vol);
        WalkAll();
        // Run copies the bytes into a medium of its own, so its changes do not touch this disk.
        // Neither walk's result is checked here; they only have to return.
        HFSWalk::Run(disk.data.data(), disk.data.size());
        disk = saved;
    }
}

TEST_F(Damage, ExtentsOutsideTheVolumeFailReadsNotTheProcess) {
    hfsvolume* vol = disk.Open(HFS_MODE_RDONLY);
    hfsdirent ent;
    ASSERT_EQ(hfs_stat(vol, "Test Volume:data", &ent), 0);
    hfs_callback_close(vol);
    // Find the file record by its id and move its first extent far past the allocation blocks.
    bool patched = false;
    for (uint32_t n = 1; n < NodeCount() && !patched; ++n) {
        uint8_t* node = CatNode(n);
        if (int8_t(node[8]) != -1) continue;
        for (unsigned i = 0; i < BE16(node + 10); ++i) {
            uint8_t* rec = node + BE16(node + 512 - 2 * (i + 1));
            // The data follows the key at the next even offset. For "data" the key length is 10,
            // so (1 + 10 + 1) & ~1 gives 12: eleven bytes of key and one of padding.
            uint8_t* data = rec + ((1 + rec[0] + 1) & ~1);
            if (data[0] == 2 && BE32(data + 20) == ent.cnid) {
                // In a file record, type 2, the id is at +20 and the first data extent starts at
                // +74. Start block 60000 lies far outside a volume of 1600 blocks, while the
                // extent's length stays as it was.
                PutBE16(data + 74, 60000);
                patched = true;
            }
        }
    }
    ASSERT_TRUE(patched);
    vol = disk.Open(HFS_MODE_RDWR);
    ASSERT_NE(vol, nullptr);
    bool ok;
    ReadFork(vol, "Test Volume:data", 0, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(ErrText(), "read nonexistent allocation block");
    hfsfilehandle* f = hfs_open(vol, "Test Volume:data");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(hfs_write(f, "x", 1), -1);
    hfs_close(f);
    EXPECT_EQ(hfs_delete(vol, "Test Volume:data"), 0) << "freeing ignores blocks outside the volume";
    // The volume must still be able to allocate and write after the broken file is gone.
    EXPECT_TRUE(WriteFile(vol, "Test Volume:after", Pattern(3000)));
    hfs_callback_close(vol);
}

TEST_F(Damage, FolderThatContainsItselfIsNotEntered) {
    // Give "folder" the root's id: its listing would be the root again, forever.
    bool patched = false;
    for (uint32_t n = 1; n < NodeCount() && !patched; ++n) {
        uint8_t* node = CatNode(n);
        if (int8_t(node[8]) != -1) continue;
        for (unsigned i = 0; i < BE16(node + 10); ++i) {
            uint8_t* rec = node + BE16(node + 512 - 2 * (i + 1));
            uint8_t* data = rec + ((1 + rec[0] + 1) & ~1);
            if (data[0] == 1 && BE32(rec + 2) == 2 && rec[6] == 6 && memcmp(rec + 7, "folder", 6) == 0) {
                // The folder record holds its id at +6. The thread for id 2 still describes the
                // real root, so it does not match this folder and opening it fails.
                PutBE32(data + 6, 2);
                patched = true;
            }
        }
    }
    ASSERT_TRUE(patched);
    hfsvolume* vol = disk.Open(HFS_MODE_RDONLY);
    EXPECT_EQ(hfs_opendir(vol, "Test Volume:folder"), nullptr);
    EXPECT_EQ(ErrText(), "bad thread record");
    hfsdirent ent;
    EXPECT_EQ(hfs_stat(vol, "Test Volume:folder:folder:inside", &ent), -1);
    hfs_callback_close(vol);
    EXPECT_LT(WalkAll().first, 200u);
}

TEST_F(Damage, ValenceThatLiesDoesNotLetAFullFolderGo) {
    hfsvolume* vol = disk.Open();
    hfsdirent ent;
    ASSERT_EQ(hfs_stat(vol, "Test Volume:folder", &ent), 0);
    hfs_callback_close(vol);
    for (uint32_t n = 1; n < NodeCount(); ++n) {
        uint8_t* node = CatNode(n);
        if (int8_t(node[8]) != -1) continue;
        for (unsigned i = 0; i < BE16(node + 10); ++i) {
            uint8_t* rec = node + BE16(node + 512 - 2 * (i + 1));
            uint8_t* data = rec + ((1 + rec[0] + 1) & ~1);
            // The valence is at +4 of the folder record. Set to 0 it claims an empty folder while
            // "inside" is still in the catalog, so rmdir must look for entries and not rely on the
            // count.
            if (data[0] == 1 && BE32(data + 6) == ent.cnid) PutBE16(data + 4, 0);
        }
    }
    vol = disk.Open();
    EXPECT_EQ(hfs_rmdir(vol, "Test Volume:folder"), -1);
    EXPECT_EQ(errno, ENOTEMPTY);
    hfs_callback_close(vol);
}

TEST_F(Damage, FullNodeMapWithAFreeCountFailsAllocation) {
    // The header node keeps its map of used nodes at 0xF8. All bits set means no free node, while
    // the free count in the header still promises some. The files below fit until a node has to be
    // allocated.
    memset(CatNode(0) + 0xF8, 0xFF, 256);
    hfsvolume* vol = disk.Open();
    ASSERT_NE(vol, nullptr);
    int made = 0;
    for (; made < 200; ++made)
        if (!WriteFile(vol, "Test Volume:more " + std::to_string(made), {})) break;
    EXPECT_LT(made, 200);
    EXPECT_EQ(ErrText(), "free b*-tree node not found");
    hfs_callback_close(vol);
}

// Bytes changed at random in the structures: every walk and change must end normally.
TEST_F(Damage, RandomDamageNeverCrashes) {
    // The fixed seed gives the same damage on every run, so a failing round can be repeated.
    std::mt19937 rng(77);
    const std::vector<uint8_t> pristine = disk.data;
    for (int round = 0; round < 300; ++round) {
        // Only the first 80 blocks are kept, 40960 bytes; Run pads the rest with zeros.
        std::vector<uint8_t> img(pristine.begin(), pristine.begin() + 80 * 512);
        const int flips = 1 + int(rng() % 8);
        for (int i = 0; i < flips; ++i) {
            // Skips the two boot blocks: positions run from 1024 to 40959, starting with the MDB.
            const size_t at = 2 * 512 + rng() % (img.size() - 2 * 512);
            img[at] = uint8_t(rng());
        }
        HFSWalk::Run(img.data(), img.size());
    }
}

// Inputs the fuzzer once found troublesome.
TEST(Regressions, FuzzFindingsStayFixed) {
    DIR* dir = opendir(HFS_REGRESSION_DIR);
    ASSERT_NE(dir, nullptr) << "no regression inputs in " << HFS_REGRESSION_DIR;
    int count = 0;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream in(std::string(HFS_REGRESSION_DIR) + "/" + e->d_name, std::ios::binary);
        const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        SCOPED_TRACE(e->d_name);
        HFSWalk::Run(bytes.data(), bytes.size());
        ++count;
    }
    closedir(dir);
    // An empty directory would otherwise pass without having tested anything.
    EXPECT_GT(count, 0) << "no regression inputs in " << HFS_REGRESSION_DIR;
}

// Writes small formatted volumes as seeds for the fuzz target when asked to.
TEST(FuzzSeeds, WriteWhenRequested) {
    const char* out = getenv("KORVANE_HFS_SEED_DIR");
    if (!out) GTEST_SKIP() << "set KORVANE_HFS_SEED_DIR to write fuzz seeds";
    auto save = [&](const std::string& name, const MemDisk& d) {
        // The walk pads to 1600 blocks, so a seed needs only the blocks up to the last one in use.
        size_t used = d.data.size();
        while (used > 0 && d.data[used - 1] == 0) --used;
        // Rounds up to whole blocks and keeps at least 40. If the last nonzero byte makes used
        // 25000, 49 blocks or 25088 bytes are kept; the next line cuts anything beyond 96 KB.
        const size_t keep = std::min(d.data.size(), std::max<size_t>((used + 511) / 512 * 512, 40 * 512));
        const size_t limit = std::min(keep, size_t(96 * 1024));
        std::ofstream(std::string(out) + "/" + name, std::ios::binary)
            .write(reinterpret_cast<const char*>(d.data.data()), std::streamsize(limit));
    };
    {
        MemDisk d(1600);
        ASSERT_EQ(d.Format("Empty"), 0);
        memset(d.Block(1598), 0, 512);  // the alternate MDB is not needed to mount
        save("empty.hfs", d);
    }
    {
        MemDisk d(1600);
        ASSERT_EQ(d.Format("Tree"), 0);
        hfsvolume* v = d.Open();
        hfs_mkdir(v, "Tree:sub");
        hfs_mkdir(v, "Tree:sub:deeper");
        WriteFile(v, "Tree:sub:deeper:note", Pattern(700), Pattern(300));
        for (int i = 0; i < 40; ++i) WriteFile(v, "Tree:entry with a long name " + std::to_string(i), {});
        hfs_callback_close(v);
        // Cleared after the close, so that nothing written while closing can put it back. Left in
        // place near the end of the disk, it would stop the trimming in save from dropping the
        // empty blocks before it.
        memset(d.Block(1598), 0, 512);
        save("tree.hfs", d);
    }
    {
        MemDisk d(1600);
        ASSERT_EQ(d.Format("Frag"), 0);
        hfsvolume* v = d.Open();
        hfsfilehandle* a = hfs_create(v, "Frag:a", "BINA", "pdos");
        hfsfilehandle* b = hfs_create(v, "Frag:b", "BINA", "pdos");
        hfs_setfork(b, 1);
        for (int i = 0; i < 12; ++i) {
            // The two files grow in turns of 2048 bytes up to 24576 each, one in its data fork and
            // the other in its resource fork, so they ask for space alternately.
            hfs_write(a, Pattern(2048).data(), 2048);
            hfs_write(b, Pattern(2048).data(), 2048);
        }
        hfs_close(a);
        hfs_close(b);
        hfs_callback_close(v);
        memset(d.Block(1598), 0, 512);
        save("fragmented.hfs", d);
    }
}

}  // namespace
