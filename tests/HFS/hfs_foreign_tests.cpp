// Volumes laid out the way other HFS writers do it: catalog thread records stored at their real
// length (type, reserved bytes, parent, name) instead of padded to 46 bytes.

#include "TestUtil.h"

#include <utility>

namespace {

// Turns an ordinary volume into one with short thread records by editing the raw image, then tests
// how the library copes with it. CatNode maps a catalog node number to its bytes, and
// ShortenThreads uses it to repack each leaf. The image may be edited only while no volume is
// mounted on it, so the tests build their contents, close, edit and mount again. One group reads
// and changes such a volume, and the last test damages a thread and expects a refusal.
uint16_t BE16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
void PutBE16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v >> 8); p[1] = uint8_t(v); }

// Node n of the catalog through the three extents in the MDB.
uint8_t* CatNode(MemDisk& disk, uint32_t n) {
    const uint8_t* m = disk.Block(2);
    // Extents count allocation blocks while the image is addressed in 512-byte blocks; an
    // allocation block of 1024 bytes gives a factor of 2.
    const uint32_t perAlloc = (uint32_t(BE16(m + 0x14)) << 16 | BE16(m + 0x16)) / 512;
    for (int i = 0; i < 3; ++i) {
        const uint32_t start = BE16(m + 0x96 + 4 * i), count = BE16(m + 0x98 + 4 * i) * perAlloc;
        if (n < count) return disk.Block(BE16(m + 0x1C) + start * perAlloc + n);
        // Makes n relative to the next extent: if the first holds 4 nodes, node 5 becomes node 1
        // of the second.
        n -= count;
    }
    // Nodes beyond the first three extents are not looked up in the overflow tree, so callers must
    // handle null.
    return nullptr;
}

// Rewrites every catalog leaf with its thread records cut to their real length (rounded up to an
// even size, as records are); returns how many threads were cut.
int ShortenThreads(MemDisk& disk) {
    const uint8_t* header = CatNode(disk, 0) + 14;
    // The header record follows the 14-byte node descriptor, and its 32-bit total of nodes bounds
    // the scan.
    const uint32_t nodes = uint32_t(BE16(header + 22)) << 16 | BE16(header + 24);
    int cut = 0;
    for (uint32_t n = 1; n < nodes; ++n) {
        uint8_t* node = CatNode(disk, n);
        if (node == nullptr || node[8] != 0xFF) continue;
        const unsigned count = BE16(node + 10);
        std::vector<std::vector<uint8_t>> recs;
        for (unsigned i = 0; i < count; ++i) {
            // Offsets are stored backwards from the end of the node, and a record ends where the
            // next begins. The last record ends at the extra offset that marks the free space.
            const unsigned start = BE16(node + 510 - 2 * i), end = BE16(node + 508 - 2 * i);
            std::vector<uint8_t> rec(node + start, node + end);
            // The data starts at an even offset after the key and its length byte: key lengths 6
            // and 7 both give 8.
            const unsigned data = (1u + rec[0] + 1u) & ~1u;
            const uint8_t type = rec[data];
            if (type == 3 || type == 4) {
                // The name length sits at byte 14 with the name behind it, so "Docs" needs 15 + 4
                // = 19, rounded up to 20 bytes instead of 46.
                const unsigned len = (15u + rec[data + 14] + 1u) & ~1u;
                if (data + len < rec.size()) {
                    rec.resize(data + len);
                    ++cut;
                }
            }
            recs.push_back(std::move(rec));
        }
        uint8_t out[512] = {};
        // The descriptor is kept as it is, because neither the links between nodes nor the record
        // count change.
        memcpy(out, node, 14);
        unsigned pos = 14;
        for (unsigned i = 0; i < recs.size(); ++i) {
            PutBE16(out + 510 - 2 * i, uint16_t(pos));
            memcpy(out + pos, recs[i].data(), recs[i].size());
            pos += unsigned(recs[i].size());
        }
        // The free-space offset must move as well, or the last record would appear to keep its old
        // padding.
        PutBE16(out + 510 - 2 * recs.size(), uint16_t(pos));
        memcpy(node, out, 512);
    }
    return cut;
}

class ShortThreads : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(disk.Format(), 0);
        hfsvolume* vol = disk.Open();
        ASSERT_NE(vol, nullptr) << ErrText();
        ASSERT_EQ(hfs_mkdir(vol, "Test Volume:Docs"), 0);
        ASSERT_EQ(hfs_mkdir(vol, "Test Volume:Docs:Deeper Folder"), 0);
        ASSERT_TRUE(WriteFile(vol, "Test Volume:Docs:Deeper Folder:note", Pattern(3000, 2), Pattern(700, 3)));
        ASSERT_TRUE(WriteFile(vol, "Test Volume:top", Pattern(1200, 4)));
        ASSERT_EQ(hfs_callback_close(vol), 0);
        // Only the folders have threads here; the two files add none to the count.
        ASSERT_EQ(ShortenThreads(disk), 3) << "the root's, Docs' and Deeper Folder's threads";
        const HFSCheck::Report rep = HFSCheck::Check(disk.data);
        ASSERT_TRUE(rep.ok()) << rep.Text();
    }
    MemDisk disk{1600};
};

TEST_F(ShortThreads, VolumeListsAndReads) {
    hfsvolume* vol = disk.Open(HFS_MODE_RDONLY);
    ASSERT_NE(vol, nullptr) << ErrText();
    EXPECT_EQ(List(vol, "Test Volume:"), (std::vector<std::string>{"Docs", "top"}));
    EXPECT_EQ(List(vol, "Test Volume:Docs:Deeper Folder"), std::vector<std::string>{"note"});
    EXPECT_EQ(ReadFork(vol, "Test Volume:Docs:Deeper Folder:note"), Pattern(3000, 2));
    EXPECT_EQ(ReadFork(vol, "Test Volume:Docs:Deeper Folder:note", 1), Pattern(700, 3));
    EXPECT_EQ(ReadFork(vol, "Test Volume:top"), Pattern(1200, 4));
    // Walking up through the threads.
    hfsdirent ent{};
    ASSERT_EQ(hfs_stat(vol, "Test Volume:Docs:Deeper Folder", &ent), 0) << ErrText();
    unsigned long id = ent.cnid;
    char name[32];
    ASSERT_EQ(hfs_dirinfo(vol, &id, name), 0) << ErrText();
    EXPECT_STREQ(name, "Deeper Folder");
    EXPECT_EQ(hfs_callback_close(vol), 0);
}

TEST_F(ShortThreads, ChangesKeepTheVolumeSound) {
    hfsvolume* vol = disk.Open();
    ASSERT_NE(vol, nullptr) << ErrText();
    // Renaming and moving folders rewrite their threads; a longer name makes the record grow.
    ASSERT_EQ(hfs_rename(vol, "Test Volume:Docs:Deeper Folder", "Test Volume:Docs:A Much Longer Folder Name"), 0)
        << ErrText();
    // The rename above grew the thread from 28 to 40 bytes. This one shrinks it to 20 and changes
    // its parent to the root.
    ASSERT_EQ(hfs_rename(vol, "Test Volume:Docs:A Much Longer Folder Name", "Test Volume:Moved"), 0) << ErrText();
    ASSERT_TRUE(WriteFile(vol, "Test Volume:Moved:new", Pattern(100, 5)));
    ASSERT_EQ(hfs_delete(vol, "Test Volume:top"), 0) << ErrText();
    // Works only after the move above, which left Docs empty.
    ASSERT_EQ(hfs_rmdir(vol, "Test Volume:Docs"), 0) << ErrText();
    EXPECT_CONSISTENT(vol, disk);
    EXPECT_EQ(List(vol, "Test Volume:Moved"), (std::vector<std::string>{"new", "note"}));
    EXPECT_EQ(ReadFork(vol, "Test Volume:Moved:note"), Pattern(3000, 2));
    EXPECT_EQ(hfs_callback_close(vol), 0);
}

TEST(ShortThreadRecords, ThreadsCutInsideTheirNameAreRefused) {
    MemDisk disk{1600};
    ASSERT_EQ(disk.Format(), 0);
    hfsvolume* vol = disk.Open();
    ASSERT_EQ(hfs_mkdir(vol, "Test Volume:Docs"), 0);
    ASSERT_EQ(hfs_callback_close(vol), 0);
    ASSERT_EQ(ShortenThreads(disk), 2);
    // Claim a longer name than the record holds in Docs' thread.
    bool patched = false;
    for (uint32_t n = 1; n < 8 && !patched; ++n) {
        uint8_t* node = CatNode(disk, n);
        if (node == nullptr || node[8] != 0xFF) continue;
        for (unsigned i = 0; i < BE16(node + 10) && !patched; ++i) {
            uint8_t* rec = node + BE16(node + 510 - 2 * i);
            uint8_t* data = rec + ((1u + rec[0] + 1u) & ~1u);
            // A folder thread with a 4-character name can only be that of Docs, as the root's name
            // has 11.
            if (data[0] == 3 && data[14] == 4) {
                // A 20-character name would need 35 bytes, but the record has 20, so reading it
                // would run into whatever follows.
                data[14] = 20;
                patched = true;
            }
        }
    }
    ASSERT_TRUE(patched);
    vol = disk.Open(HFS_MODE_RDONLY);
    // Mounting still succeeds because the root's thread is intact; the damage shows only when Docs
    // is opened.
    ASSERT_NE(vol, nullptr) << ErrText();
    EXPECT_EQ(hfs_opendir(vol, "Test Volume:Docs"), nullptr);
    EXPECT_STREQ(ErrText().c_str(), "malformed catalog record");
    hfs_callback_close(vol);
}

}  // namespace
