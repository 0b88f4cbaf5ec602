// Volume-level behaviour of the HFS library: formatting geometry, mounting and its refusals, size
// probing, read-only mounts, the callback protocol and cache, volume attributes, dates, scavenging.

#include "TestUtil.h"

#include <set>

#include <functional>
#include <ostream>

namespace {

// Volumes are formatted, mounted and changed on an in-memory disk, and the outcome is judged from
// two sides: what the library calls return, and the raw bytes of the image after closing, read
// with the big-endian helpers or by the separate structure check. Tests of refusals patch the
// image only while no volume is open on it, then mount it. The library reports errors through
// errno and a text that outlive the call, so table-driven tests reset errno before a case.
// Counters, a read log and forced failures on the disk show which block traffic a call caused.
uint16_t BE16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
uint32_t BE32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }
void PutBE16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v >> 8); p[1] = uint8_t(v); }

// One medium and the layout that formatting it must give. The tree clump is in bytes and holds for
// the extents and the catalog tree alike; firstAlloc counts 512-byte blocks, while count is in
// allocation blocks of alBlkSiz bytes.
struct Geometry {
    size_t blocks;
    int mode;
    uint32_t alBlkSiz, firstAlloc, count, clump, treeClump;
    unsigned bitmapBlocks;
};

/* The case by its name in test output, not as a dump of its bytes. */
void PrintTo(const Geometry& c, std::ostream* os)
{
    *os << c.blocks << " blocks, mode " << c.mode;
}


class FormatGeometry : public ::testing::TestWithParam<Geometry> {};

// Checks one geometry three ways: the fields of the master directory block by their byte offsets,
// the whole structure through the checker, and the figures a fresh mount reports. An error in the
// library that cancels itself out between writing and reading still shows in the first two.
TEST_P(FormatGeometry, WritesTheExpectedMasterDirectoryBlock) {
    const Geometry g = GetParam();
    MemDisk disk(g.blocks);
    ASSERT_EQ(disk.Format("Geo", g.mode), 0) << ErrText();
    const uint8_t* m = disk.Block(2);
    EXPECT_EQ(BE16(m), 0x4244);
    EXPECT_EQ(BE16(m + 0x0E), 3);                  // bitmap start
    EXPECT_EQ(BE32(m + 0x14), g.alBlkSiz);
    EXPECT_EQ(BE16(m + 0x1C), g.firstAlloc);
    EXPECT_EQ(BE16(m + 0x12), g.count);
    EXPECT_EQ(BE32(m + 0x18), g.clump);
    EXPECT_EQ(BE32(m + 0x4A), g.treeClump);
    EXPECT_EQ(BE32(m + 0x4E), g.treeClump);
    EXPECT_EQ(BE32(m + 0x1E), 16u);                // next node id
    EXPECT_EQ(BE32(m + 0x54), 0u);
    EXPECT_EQ(BE32(m + 0x58), 0u);
    EXPECT_EQ(BE16(m + 0x0A) & 0x0100, 0x0100);    // cleanly unmounted
    // The copy belongs two blocks before the end of the medium, for example block 1598 of 1600.
    // Just the first 0xA2 bytes are compared.
    EXPECT_EQ(memcmp(disk.Block(g.blocks - 2), m, 0xA2), 0) << "alternate MDB";
    // Blocks 0 to 2 come before the bitmap, so data can start at 3 plus the bitmap's length at the
    // earliest: 3 + 10 = 13 on the 40960-block medium.
    EXPECT_GE(g.firstAlloc, 3u + g.bitmapBlocks);
    const HFSCheck::Report rep = HFSCheck::Check(disk.data);
    EXPECT_TRUE(rep.ok()) << rep.Text();
    EXPECT_EQ(rep.dirs, 1u);
    EXPECT_EQ(rep.catLeafRecords, 2u);  // the root and its thread

    hfsvolume* vol = disk.Open();
    ASSERT_NE(vol, nullptr) << ErrText();
    hfsvolinfo info;
    ASSERT_EQ(hfs_vstat(vol, &info), 0);
    EXPECT_STREQ(info.name, "Geo");
    EXPECT_EQ(info.alblocksz, g.alBlkSiz);
    EXPECT_EQ(info.totbytes, (unsigned long)g.count * g.alBlkSiz);
    // Only the two tree files use space on a new volume, each one clump long. With 1600 blocks
    // that is 1594 * 512 - 2 * 6144 = 803840 bytes free.
    EXPECT_EQ(info.freebytes, info.totbytes - 2ul * g.treeClump);
    EXPECT_EQ(info.numfiles, 0ul);
    EXPECT_EQ(info.numdirs, 0ul);
    EXPECT_EQ(info.flags, 0);
    EXPECT_TRUE(List(vol, "Geo:").empty());
    EXPECT_EQ(hfs_callback_close(vol), 0);
}

// The counts leave the last two blocks of the medium outside the allocation area: 4 + 1594 = 1598
// of 1600. The count must fit in 16 bits, so 140000 blocks need 1536-byte units, where 15 + 46661
// * 3 = 139998. With 2048-byte units, 4 + 398 * 4 = 1596, and the two blocks left before the
// alternate MDB are too few for another unit.
INSTANTIATE_TEST_SUITE_P(
    Sizes, FormatGeometry,
    ::testing::Values(Geometry{1600, 0, 512, 4, 1594, 2048, 6144, 1},
                      Geometry{2880, 0, 512, 4, 2874, 2048, 11264, 1},
                      Geometry{40960, 0, 512, 13, 40945, 2048, 163328, 10},
                      Geometry{140000, 0, 1536, 15, 46661, 6144, 364 * 1536, 12},
                      Geometry{1600, HFS_OPT_2048, 2048, 4, 398, 8192, 6144, 1},
                      Geometry{1600, HFS_OPT_ZERO, 512, 4, 1594, 2048, 6144, 1}));

// Formats one disk with the option and one without, both filled beforehand with a nonzero byte, so
// that zeros found later can only have come from the formatting.
TEST(Format, ZeroOptionClearsFreeBlocks) {
    MemDisk disk(1600);
    std::fill(disk.data.begin(), disk.data.end(), 0xEE);
    ASSERT_EQ(disk.Format("Z", HFS_OPT_ZERO), 0) << ErrText();
    // Past the two tree files everything but the alternate MDB is zero.
    for (size_t b = 4 + 24; b < 1600; ++b) {
        // Block 1598 holds the alternate MDB. The loop starts at 28 because data begins at block 4
        // and the two trees take 12 blocks each; block 1599, which lies outside the allocation
        // area, must be zero as well.
        if (b == 1598) continue;
        // A largest byte of 0 means that all 512 bytes are zero.
        ASSERT_EQ(*std::max_element(disk.Block(b), disk.Block(b) + 512), 0) << "block " << b;
    }
    MemDisk plain(1600);
    std::fill(plain.data.begin(), plain.data.end(), 0xEE);
    ASSERT_EQ(plain.Format("Z"), 0);
    EXPECT_EQ(plain.Block(1000)[0], 0xEE) << "without the option free blocks are left alone";
    EXPECT_TRUE(HFSCheck::Check(plain.data).ok());
}

// Each row breaks one rule and sits at its edge where there is one: 1599 blocks is one short of
// the minimum, and the long name has 28 characters against the 27 that are allowed.
TEST(Format, Refusals) {
    struct Case {
        size_t blocks;
        const char* name;
        int err;
        const char* text;
    } cases[] = {
        {1599, "Vol", EINVAL, "volume is smaller than 800K"},
        {1600, "", EINVAL, "volume name cannot be empty"},
        {1600, nullptr, EINVAL, "volume name cannot be empty"},
        {1600, "a:b", EINVAL, "volume name may not contain colons"},
        {1600, "0123456789012345678901234567", ENAMETOOLONG, "volume name can be at most 27 chars"},
    };
    for (const Case& c : cases) {
        MemDisk disk(c.blocks);
        errno = 0;
        EXPECT_EQ(disk.Format(c.name), -1) << (c.name ? c.name : "null");
        EXPECT_EQ(errno, c.err);
        EXPECT_EQ(ErrText(), c.text);
        // Arguments are checked before the medium is touched, so a refused format leaves the old
        // contents whole.
        EXPECT_EQ(disk.writes, 0);
    }
    MemDisk ok(1600);
    EXPECT_EQ(ok.Format("012345678901234567890123456"), 0) << "27 characters are allowed";
}

// Walks down through the sizes: an ordinary volume, one below the minimum for formatting that must
// still mount and take writes, and a medium of three blocks that cannot hold a volume at all.
TEST(Open, MediumSizeLimits) {
    MemDisk disk(1600);
    ASSERT_EQ(disk.Format(), 0);
    hfsvolume* vol = disk.Open();
    ASSERT_NE(vol, nullptr) << ErrText();
    EXPECT_EQ(hfs_callback_close(vol), 0);

    // Existing volumes may be smaller than new ones: a 1200-block volume on a 1200-block medium.
    PutBE16(disk.Block(2) + 0x12, 1190);
    // The volume shrinks from 1594 to 1190 allocation blocks, so the free count must drop by the
    // same 404. The blocks cut off were all free, since only the trees at the start are in use.
    PutBE16(disk.Block(2) + 0x22, uint16_t(BE16(disk.Block(2) + 0x22) - 404));
    disk.data.resize(1200 * 512);
    // The copy is made after the counts are patched and the disk resized, so that both MDBs agree
    // and the alternate lies two blocks before the new end.
    memcpy(disk.Block(1198), disk.Block(2), 512);   // the alternate MDB
    vol = disk.Open();
    ASSERT_NE(vol, nullptr) << ErrText();
    ASSERT_TRUE(WriteFile(vol, "Test Volume:small", Pattern(3000)));
    EXPECT_CONSISTENT(vol, disk);
    EXPECT_EQ(hfs_callback_close(vol), 0);

    disk.data.resize(3 * 512);
    errno = 0;
    EXPECT_EQ(disk.Open(), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(ErrText(), "medium is too small for an HFS volume");

    EXPECT_EQ(hfs_callback_open(nullptr, &disk, 0), nullptr);
    EXPECT_EQ(hfs_callback_open(MemDisk::Callback, nullptr, 0), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

// A medium that does not know its size is measured by reads.
TEST(Open, ProbesTheSizeWhenTheCallbackDoesNotKnowIt) {
    for (size_t blocks : {1600ul, 2880ul, 5000ul, 40960ul}) {
        // The callback may answer 0 or a negative number when it has no size to give; both must
        // lead to probing.
        for (long answer : {0L, -1L}) {
            MemDisk disk(blocks);
            ASSERT_EQ(disk.Format(), 0);
            // Set after formatting, so here only the mount has to find the size by itself. The
            // 2880-block disk further down covers probing during a format.
            disk.sizeAnswer = answer;
            hfsvolume* vol = disk.Open();
            ASSERT_NE(vol, nullptr) << blocks << ": " << ErrText();
            // The size found decides where the alternate MDB goes when the trees grow.
            ASSERT_TRUE(WriteFile(vol, "Test Volume:f", Pattern(100)));
            EXPECT_EQ(hfs_callback_close(vol), 0);
            EXPECT_TRUE(HFSCheck::Check(disk.data).ok());
        }
    }
    MemDisk formatted(2880);
    formatted.sizeAnswer = 0;
    ASSERT_EQ(formatted.Format(), 0) << ErrText();
    EXPECT_EQ(BE16(formatted.Block(2878)), 0x4244) << "alternate MDB in the second-to-last block";

    MemDisk empty(1600);
    empty.sizeAnswer = 0;
    // With block 0 unreadable the probe finds no block at all, which must be reported as an error
    // and not taken as a medium of size zero.
    empty.failReadBlock = 0;
    EXPECT_EQ(empty.Open(), nullptr);
    EXPECT_EQ(ErrText(), "size of medium indeterminable or empty");
    EXPECT_EQ(errno, EIO);
}

// Each case formats a good volume, damages one spot and expects the mount to fail with a given
// errno and text. Data starts at block 4 and the extents tree fills 12 blocks, so block 4 is the
// header node of the extents tree and block 16 that of the catalog. Offset 0x0E within those nodes
// is where the header record begins.
TEST(Open, RefusesWhatIsNotHFS) {
    struct Case {
        const char* what;
        std::function<void(MemDisk&)> damage;
        int err;
        const char* text;
        // Most rows rely on this default; a row names a mode only when the refusal depends on it.
        int mode = HFS_MODE_RDONLY;
    } cases[] = {
        {"blank", [](MemDisk& d) { memset(d.Block(2), 0, 512); }, EINVAL, "not a Macintosh HFS volume"},
        {"MFS", [](MemDisk& d) { PutBE16(d.Block(2), 0xD2D7); }, EINVAL, "MFS volume format not supported"},
        {"allocation size 1000", [](MemDisk& d) { uint8_t* m = d.Block(2); m[0x14] = 0; m[0x15] = 0; PutBE16(m + 0x16, 1000); },
         EINVAL, "bad volume allocation block size"},
        {"allocation size 0", [](MemDisk& d) { memset(d.Block(2) + 0x14, 0, 4); }, EINVAL, "bad volume allocation block size"},
        {"bitmap over data", [](MemDisk& d) { PutBE16(d.Block(2) + 0x0E, 4); }, EIO, "volume bitmap collides with volume data"},
        // Read-only, such a volume is read as far as the medium goes (a truncated image).
        {"more blocks than the medium, read-write", [](MemDisk& d) { PutBE16(d.Block(2) + 0x12, 4000); }, EINVAL,
         "volume is larger than the medium", HFS_MODE_RDWR},
        {"extents node size 1024", [](MemDisk& d) { PutBE16(d.Block(4) + 0x0E + 18, 1024); }, EIO, "unsupported b*-tree node size"},
        {"catalog node size 1024", [](MemDisk& d) { PutBE16(d.Block(16) + 0x0E + 18, 1024); }, EIO, "unsupported b*-tree node size"},
        {"catalog header kind", [](MemDisk& d) { d.Block(16)[8] = 0xFF; }, EIO, "malformed b*-tree header node"},
        {"catalog header records", [](MemDisk& d) { PutBE16(d.Block(16) + 10, 4); }, EIO, "malformed b*-tree header node"},
        {"catalog header offsets", [](MemDisk& d) { PutBE16(d.Block(16) + 508, 0x80); }, EIO, "malformed b*-tree header node"},
        {"catalog node count", [](MemDisk& d) { d.Block(16)[0x0E + 22] = 0x10; }, EIO, "malformed b*-tree header node"},
        {"catalog depth", [](MemDisk& d) { PutBE16(d.Block(16) + 0x0E, 40); }, EIO, "malformed b*-tree header node"},
        {"catalog key length", [](MemDisk& d) { PutBE16(d.Block(16) + 0x0E + 20, 40); }, EIO, "malformed b*-tree header node"},
        {"catalog outside the volume", [](MemDisk& d) { PutBE16(d.Block(2) + 0x96, 60000); }, EIO,
         "read nonexistent allocation block"},
        {"catalog in free blocks", [](MemDisk& d) { PutBE16(d.Block(2) + 0x96, 900); }, EIO, "read unallocated block"},
    };
    for (const Case& c : cases) {
        MemDisk disk(1600);
        ASSERT_EQ(disk.Format(), 0);
        c.damage(disk);
        // Cleared after formatting and damaging, so the value checked below must come from the
        // mount.
        errno = 0;
        hfsvolume* vol = disk.Open(c.mode);
        EXPECT_EQ(vol, nullptr) << c.what;
        // A mount that succeeds against expectation is closed before its disk goes out of scope at
        // the end of the iteration.
        if (vol) hfs_callback_close(vol);
        EXPECT_EQ(errno, c.err) << c.what;
        EXPECT_EQ(ErrText(), c.text) << c.what;
    }
}

// Tries every kind of change on a read-only mount, then shows that reading, flushing and closing
// still work and that the image is the same byte for byte.
TEST(ReadOnly, EveryChangeIsRefusedAndNothingIsWritten) {
    MemDisk disk(1600);
    ASSERT_EQ(disk.Format(), 0);
    {
        hfsvolume* vol = disk.Open();
        ASSERT_TRUE(WriteFile(vol, "Test Volume:f", Pattern(1000), Pattern(10)));
        ASSERT_EQ(hfs_mkdir(vol, "Test Volume:d"), 0);
        ASSERT_EQ(hfs_callback_close(vol), 0);
    }
    for (int mode : {0, 3}) {
        // Taken before the mount, so the comparison at the end also covers anything that opening
        // or closing might write.
        const std::vector<uint8_t> before = disk.data;
        disk.ResetCounters();
        hfsvolume* vol = disk.Open(mode);
        ASSERT_NE(vol, nullptr) << ErrText();
        hfsvolinfo info;
        ASSERT_EQ(hfs_vstat(vol, &info), 0);
        EXPECT_EQ(info.flags, HFS_ISREADONLY);
        hfsdirent ent;
        ASSERT_EQ(hfs_stat(vol, "Test Volume:f", &ent), 0);
        hfsfilehandle* f = hfs_open(vol, "Test Volume:f");
        ASSERT_NE(f, nullptr);
        // The calls are kept as closures so that one loop can check them alike. They share the
        // open file and the entry and volume information fetched above, which gives the attribute
        // calls valid arguments and leaves the mount mode as the reason to refuse.
        const std::vector<std::function<bool()>> changes = {
            [&] { return hfs_create(vol, "Test Volume:g", "TEXT", "ttxt") == nullptr; },
            [&] { return hfs_mkdir(vol, "Test Volume:e") == -1; },
            [&] { return hfs_rmdir(vol, "Test Volume:d") == -1; },
            [&] { return hfs_delete(vol, "Test Volume:f") == -1; },
            [&] { return hfs_rename(vol, "Test Volume:f", "Test Volume:h") == -1; },
            [&] { return hfs_setattr(vol, "Test Volume:f", &ent) == -1; },
            [&] { return hfs_fsetattr(f, &ent) == -1; },
            [&] { return hfs_write(f, "x", 1) == -1; },
            [&] { return hfs_truncate(f, 10) == -1; },
            [&] { return hfs_vsetattr(vol, &info) == -1; },
        };
        for (size_t i = 0; i < changes.size(); ++i) {
            // Without the reset, EROFS left by the previous change would satisfy the check for
            // this one.
            errno = 0;
            EXPECT_TRUE(changes[i]()) << "change " << i;
            EXPECT_EQ(errno, EROFS) << "change " << i;
        }
        EXPECT_EQ(ReadFork(vol, "Test Volume:f"), Pattern(1000));
        EXPECT_EQ(hfs_close(f), 0);
        EXPECT_EQ(hfs_flush(vol), 0);
        EXPECT_EQ(hfs_callback_close(vol), 0);
        EXPECT_EQ(disk.writes, 0);
        EXPECT_EQ(disk.data, before);
    }
}

// A bitmap block describes 4096 allocation blocks. The trees take 2 * 319 = 638 of them and the
// file a few more, so one bitmap block is enough to read everything; a writable mount is expected
// to load all ten.
TEST(ReadOnly, ReadingTakesOnlyTheBitmapBlocksOfWhatItReads) {
    MemDisk disk(40960);  // 20 MB of 512-byte allocation blocks: ten bitmap blocks
    ASSERT_EQ(disk.Format(), 0);
    hfsvolume* vol = disk.Open();
    ASSERT_TRUE(WriteFile(vol, "Test Volume:file", Pattern(3000)));
    ASSERT_EQ(hfs_callback_close(vol), 0);
    const uint8_t* mdb = disk.Block(2);
    const unsigned vbmSt = unsigned(mdb[0x0E] << 8 | mdb[0x0F]);
    // Rounds up to whole bitmap blocks: (40945 + 4095) / 4096 = 10.
    const unsigned bitmapBlocks = (unsigned(mdb[0x12] << 8 | mdb[0x13]) + 4095) / 4096;
    ASSERT_EQ(bitmapBlocks, 10u);
    // Counts distinct blocks, so reading the same bitmap block again does not raise the number.
    auto bitmapReads = [&] {
        std::set<unsigned long> blocks;
        for (unsigned long b : disk.readBlocks)
            if (b >= vbmSt && b < vbmSt + bitmapBlocks) blocks.insert(b);
        return blocks.size();
    };
    struct Case {
        int mode;
        size_t bitmapBlocksRead;
    } cases[] = {{HFS_MODE_RDONLY, 1}, {HFS_MODE_RDWR, 10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        // The log is emptied before the mount, so bitmap blocks loaded while opening are counted
        // too.
        disk.readBlocks.clear();
        disk.logReads = true;
        // The cache is off so that read-ahead cannot add blocks nobody asked for to the log.
        vol = disk.Open(c.mode | HFS_OPT_NOCACHE);
        ASSERT_NE(vol, nullptr) << ErrText();
        EXPECT_EQ(hfs_walkcatalog(vol, [](void*, const hfsdirent*) { return 0; }, nullptr), 0) << ErrText();
        EXPECT_EQ(ReadFork(vol, "Test Volume:file"), Pattern(3000));
        EXPECT_EQ(hfs_callback_close(vol), 0);
        disk.logReads = false;
        EXPECT_EQ(bitmapReads(), c.bitmapBlocksRead);
    }
}

// Bounds the number of block reads of a full catalog walk by the number of tree nodes in use, plus
// a small allowance.
TEST(ReadOnly, CatalogWalkReadsEachNodeAboutOnce) {
    // Files made in turn in four folders: the leaves in key order lie all over the catalog file.
    MemDisk disk(4000);
    ASSERT_EQ(disk.Format(), 0);
    hfsvolume* vol = disk.Open();
    for (int d = 0; d < 4; ++d) ASSERT_EQ(hfs_mkdir(vol, ("Test Volume:D" + std::to_string(d)).c_str()), 0);
    for (int i = 0; i < 400; ++i)
        ASSERT_TRUE(WriteFile(vol, "Test Volume:D" + std::to_string(i % 4) + ":file " + std::to_string(i), {}));
    ASSERT_EQ(hfs_callback_close(vol), 0);

    disk.logReads = true;
    vol = disk.Open(HFS_MODE_RDONLY);
    ASSERT_NE(vol, nullptr);
    // Emptied after the mount, so that only the reads of the walk itself are measured.
    disk.readBlocks.clear();
    size_t records = 0;
    // The callback counts through its context pointer and returns 0 to let the walk go on. The
    // total is 400 files, 4 folders and the root, 405; thread records are not handed out.
    ASSERT_EQ(hfs_walkcatalog(vol, [](void* n, const hfsdirent*) { return ++*static_cast<size_t*>(n), 0; }, &records), 0);
    EXPECT_EQ(records, 405u);
    hfs_callback_close(vol);
    // Each node read about once: reading ahead at every leaf would read several times as much.
    const uint8_t* mdb = disk.Block(2);
    // The first allocation block of the catalog is added straight to the start of the data area,
    // which works because allocation blocks on this disk are 512 bytes. The 14 skips the node
    // descriptor in front of the header record.
    const uint8_t* header = disk.Block(size_t(mdb[0x1C] << 8 | mdb[0x1D]) + size_t(mdb[0x96] << 8 | mdb[0x97])) + 14;
    // Nodes in use are the total node count at offset 22 less the free node count at offset 26.
    const unsigned inUse = unsigned(header[22] << 24 | header[23] << 16 | header[24] << 8 | header[25]) -
                           unsigned(header[26] << 24 | header[27] << 16 | header[28] << 8 | header[29]);
    EXPECT_LT(disk.readBlocks.size(), inUse + 16u);
}

// Asking for write access to a locked volume does not fail the mount; it is granted read-only, and
// the refusal comes with the first change.
TEST(ReadOnly, SoftwareLockedVolumeMountsReadOnly) {
    MemDisk disk(1600);
    ASSERT_EQ(disk.Format(), 0);
    disk.Block(2)[0x0A] |= 0x80;  // software lock, bit 15 of the attributes
    hfsvolume* vol = disk.Open(HFS_MODE_RDWR);
    ASSERT_NE(vol, nullptr);
    EXPECT_EQ(hfs_mkdir(vol, "Test Volume:d"), -1);
    EXPECT_EQ(errno, EROFS);
    hfsvolinfo info;
    hfs_vstat(vol, &info);
    EXPECT_EQ(info.flags, HFS_ISREADONLY);
    hfs_callback_close(vol);
}

// Every transfer is a seek to its first block followed by consecutive block calls.
TEST(Callback, TransfersFollowTheSeekProtocolAndRepeatedFlushesAreFree) {
    // Sits between the library and the disk and checks the order of the calls before passing them
    // on. After a seek to 5, transfers of 5 and 6 are in order, while one of 8 counts as a
    // violation. The start value -1 matches no block, so a transfer without any seek is counted as
    // well.
    struct Recorder {
        MemDisk disk{1600};
        long next = -1;
        int violations = 0;
        static long Cb(void* c, int op, unsigned long block, void* buf) {
            Recorder* r = static_cast<Recorder*>(c);
            if (op == HFS_CB_SEEK) r->next = long(block);
            if (op == HFS_CB_READ || op == HFS_CB_WRITE) {
                if (long(block) != r->next) ++r->violations;
                r->next = long(block) + 1;
            }
            // The library's context is the recorder, so the disk inside it has to be passed on as
            // the context its own callback expects.
            return MemDisk::Callback(&r->disk, op, block, buf);
        }
    };
    for (int opts : {0, int(HFS_OPT_NOCACHE)}) {
        Recorder rec;
        ASSERT_EQ(hfs_callback_format(Recorder::Cb, &rec, opts, "P"), 0);
        hfsvolume* vol = hfs_callback_open(Recorder::Cb, &rec, HFS_MODE_RDWR | opts);
        ASSERT_NE(vol, nullptr);
        // Sizes run from 0 to 29 * 700 = 20300 bytes, so empty files, partial blocks and runs of
        // many blocks all pass through the protocol.
        for (int i = 0; i < 30; ++i) ASSERT_TRUE(WriteFile(vol, "P:file" + std::to_string(i), Pattern(700 * i, i)));
        ASSERT_EQ(hfs_flush(vol), 0);
        const long writes = rec.disk.writes;
        ASSERT_EQ(hfs_flush(vol), 0);
        EXPECT_EQ(rec.disk.writes, writes) << "a second flush writes nothing";
        for (int i = 0; i < 30; ++i) EXPECT_EQ(ReadFork(vol, "P:file" + std::to_string(i)), Pattern(700 * i, i));
        EXPECT_EQ(hfs_callback_close(vol), 0);
        EXPECT_EQ(rec.violations, 0);
        EXPECT_TRUE(HFSCheck::Check(rec.disk.data).ok());
    }
}

TEST(Callback, CacheReadsAheadAndKeepsTrafficLow) {
    MemDisk disk(1600);
    ASSERT_EQ(disk.Format(), 0);
    hfsvolume* vol = disk.Open();
    ASSERT_TRUE(WriteFile(vol, "Test Volume:f", Pattern(64 * 512)));
    ASSERT_EQ(hfs_callback_close(vol), 0);

    // Both copies start from the same image, so the difference in traffic comes from the cache
    // alone.
    MemDisk cached = disk, direct = disk;
    for (MemDisk* d : {&cached, &direct}) {
        d->ResetCounters();
        hfsvolume* v = d->Open(HFS_MODE_RDONLY | (d == &direct ? HFS_OPT_NOCACHE : 0));
        ASSERT_NE(v, nullptr);
        for (int pass = 0; pass < 3; ++pass) EXPECT_EQ(ReadFork(v, "Test Volume:f"), Pattern(64 * 512));
        hfs_callback_close(v);
    }
    // Three passes over 64 blocks without a cache cost at least 192 reads, catalog reads not
    // counted.
    EXPECT_GE(direct.reads, 3 * 64);
    EXPECT_LT(cached.reads, direct.reads / 2);
    // Fewer seeks than reads means that at least some seeks were followed by more than one block.
    EXPECT_LT(cached.seeks, cached.reads) << "read-ahead transfers runs of blocks";
}

// Covers a failed read while mounting and failed writes on a mounted volume, where the error must
// also come out of the close.
TEST(Callback, FailedTransfersAreReported) {
    MemDisk disk(1600);
    ASSERT_EQ(disk.Format(), 0);
    disk.failReadBlock = 2;
    EXPECT_EQ(disk.Open(), nullptr);
    EXPECT_EQ(ErrText(), "incomplete block read");
    EXPECT_EQ(errno, EIO);

    disk.failReadBlock = -1;
    hfsvolume* vol = disk.Open(HFS_MODE_RDWR | HFS_OPT_NOCACHE);
    ASSERT_NE(vol, nullptr);
    // The limit is the number of writes made so far, so the mount is already complete and the
    // failures fall on the changes that follow.
    disk.failWriteAfter = disk.writes;
    hfsfilehandle* f = hfs_create(vol, "Test Volume:f", "TEXT", "ttxt");
    // The failed write may show up in creating the file or only in writing to it, depending on
    // when blocks go out; either is accepted as long as the text is right.
    if (f) {
        EXPECT_EQ(hfs_write(f, "abc", 3), -1);
        EXPECT_EQ(ErrText(), "incomplete block write");
        hfs_close(f);
    } else {
        EXPECT_EQ(ErrText(), "incomplete block write");
    }
    EXPECT_EQ(hfs_callback_close(vol), -1);
}

TEST(VolumeInfo, SetAttributesAndDates) {
    MemDisk disk(1600);
    ASSERT_EQ(disk.Format(), 0);
    hfsvolume* vol = disk.Open();
    ASSERT_EQ(hfs_mkdir(vol, "Test Volume:System Folder"), 0);
    ASSERT_TRUE(WriteFile(vol, "Test Volume:file", {}));
    hfsdirent dir, file;
    ASSERT_EQ(hfs_stat(vol, "Test Volume:System Folder", &dir), 0);
    ASSERT_EQ(hfs_stat(vol, "Test Volume:file", &file), 0);

    hfsvolinfo info;
    ASSERT_EQ(hfs_vstat(vol, &info), 0);
    EXPECT_EQ(info.numfiles, 1ul);
    EXPECT_EQ(info.numdirs, 1ul);
    EXPECT_EQ(info.clumpsz, 2048ul);
    hfsvolinfo bad = info;
    // 1000 is not a multiple of the 512-byte allocation block, whereas the 4096 set later is.
    bad.clumpsz = 1000;
    EXPECT_EQ(hfs_vsetattr(vol, &bad), -1);
    EXPECT_EQ(ErrText(), "illegal clump size");
    // Starts again from good values; otherwise the clump size would still be wrong and could hide
    // the check of the folder.
    bad = info;
    // This id exists but belongs to a file; the 9999 below belongs to nothing. Both must be
    // refused.
    bad.blessed = file.cnid;
    EXPECT_EQ(hfs_vsetattr(vol, &bad), -1);
    EXPECT_EQ(ErrText(), "illegal blessed folder");
    bad.blessed = 9999;
    EXPECT_EQ(hfs_vsetattr(vol, &bad), -1);
    EXPECT_EQ(errno, EINVAL);

    info.clumpsz = 4096;
    info.blessed = dir.cnid;
    info.crdate = 0;      // 1 January 1970 UTC
    info.bkdate = 86400;
    ASSERT_EQ(hfs_vsetattr(vol, &info), 0) << ErrText();
    ASSERT_EQ(hfs_callback_close(vol), 0);

    const uint8_t* m = disk.Block(2);
    // From 1904 to 1970 there are 24107 days, and 24107 * 86400 = 2082844800, which is what a Unix
    // time of 0 must become on disk.
    EXPECT_EQ(BE32(m + 0x02), 2082844800u) << "Mac dates count from 1904, no time zone";
    EXPECT_EQ(BE32(m + 0x40), 2082844800u + 86400u);
    EXPECT_EQ(BE32(m + 0x18), 4096u);
    EXPECT_EQ(BE32(m + 0x5C), dir.cnid) << "blessed folder in the Finder information";

    vol = disk.Open(HFS_MODE_RDONLY);
    ASSERT_EQ(hfs_vstat(vol, &info), 0);
    EXPECT_EQ(info.crdate, 0);
    EXPECT_EQ(info.bkdate, 86400);
    EXPECT_EQ(info.blessed, dir.cnid);
    // The modification date follows the clock, so only a lower bound can be tested.
    EXPECT_GT(info.mddate, time_t(1600000000));
    hfs_callback_close(vol);
}

// Goes through the calls that take a volume and expects the same errno and text from each, along
// with the failure value of its return type: -1, 0 or a null pointer.
TEST(NullArguments, EveryVolumeCallRefusesANullVolume) {
    hfsdirent ent{};
    hfsvolinfo info{};
    unsigned long id = 2;
    char name[32];
    const std::vector<std::function<bool()>> calls = {
        [&] { return hfs_callback_close(nullptr) == -1; },
        [&] { return hfs_flush(nullptr) == -1; },
        [&] { return hfs_vstat(nullptr, &info) == -1; },
        [&] { return hfs_vsetattr(nullptr, &info) == -1; },
        [&] { return hfs_chdir(nullptr, ":") == -1; },
        [&] { return hfs_getcwd(nullptr) == 0; },
        [&] { return hfs_setcwd(nullptr, 2) == -1; },
        [&] { return hfs_dirinfo(nullptr, &id, name) == -1; },
        [&] { return hfs_opendir(nullptr, ":") == nullptr; },
        [&] { return hfs_mkdir(nullptr, ":a") == -1; },
        [&] { return hfs_rmdir(nullptr, ":a") == -1; },
        [&] { return hfs_create(nullptr, ":a", "TEXT", "ttxt") == nullptr; },
        [&] { return hfs_open(nullptr, ":a") == nullptr; },
        [&] { return hfs_stat(nullptr, ":a", &ent) == -1; },
        [&] { return hfs_setattr(nullptr, ":a", &ent) == -1; },
        [&] { return hfs_delete(nullptr, ":a") == -1; },
        [&] { return hfs_rename(nullptr, ":a", ":b") == -1; },
    };
    for (size_t i = 0; i < calls.size(); ++i) {
        errno = 0;
        // The error text is cleared along with errno, so a call that fails without setting it
        // cannot pass on the text of the one before.
        hfs_error = nullptr;
        EXPECT_TRUE(calls[i]()) << "call " << i;
        EXPECT_EQ(errno, EINVAL) << "call " << i;
        EXPECT_EQ(ErrText(), "no volume is current") << "call " << i;
    }
    EXPECT_EQ(hfs_read(nullptr, name, 1), -1);
    EXPECT_EQ(hfs_readdir(nullptr, &ent), -1);
    EXPECT_EQ(hfs_close(nullptr), -1);
    EXPECT_DOUBLE_EQ(hfsVersionNumber, 1.0);
    EXPECT_NE(std::string(hfsVersionString), "");
}

// Damages the allocation data of a good volume, then compares the repaired volume with the check
// made before the damage.
TEST(Scavenge, UncleanVolumeGetsItsAllocationRebuilt) {
    MemDisk disk(1600);
    ASSERT_EQ(disk.Format(), 0);
    hfsvolume* vol = disk.Open();
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(WriteFile(vol, "Test Volume:f" + std::to_string(i), Pattern(3000), Pattern(600)));
    ASSERT_EQ(hfs_callback_close(vol), 0);
    const HFSCheck::Report good = HFSCheck::Check(disk.data);
    ASSERT_TRUE(good.ok()) << good.Text();

    // Crash damage: not marked unmounted, the bitmap lost, the counts wrong.
    uint8_t* m = disk.Block(2);
    // Clears the 0x0100 bit of the attributes, the mark of a clean unmount that formatting sets.
    // One bitmap block is all there is for 1594 allocation blocks, so clearing block 3 wipes the
    // whole bitmap.
    m[0x0A] &= uint8_t(~0x01);
    memset(disk.Block(3), 0, 512);
    // Claims that all 1594 allocation blocks are free, in keeping with the empty bitmap but not
    // with the files.
    PutBE16(m + 0x22, 1594);
    m[0x1E] = m[0x1F] = m[0x20] = 0;
    m[0x21] = 5;  // next node id 5
    EXPECT_FALSE(HFSCheck::Check(disk.data).ok());

    // A read-only mount repairs nothing and writes nothing; with the bitmap gone the trees read as
    // unallocated, so it is refused.
    const std::vector<uint8_t> damaged = disk.data;
    vol = disk.Open(HFS_MODE_RDONLY);
    EXPECT_EQ(vol, nullptr);
    EXPECT_EQ(ErrText(), "read unallocated block");
    if (vol) hfs_callback_close(vol);
    EXPECT_EQ(disk.data, damaged);

    vol = disk.Open();
    ASSERT_NE(vol, nullptr) << ErrText();
    ASSERT_EQ(hfs_callback_close(vol), 0);
    const HFSCheck::Report fixed = HFSCheck::Check(disk.data);
    EXPECT_TRUE(fixed.ok()) << fixed.Text();
    EXPECT_EQ(fixed.freeBlocks, good.freeBlocks);
    // Ids on a new volume are handed out from 16, so twenty files use 16 to 35 and the next id
    // must be at least 36; a lower one would be given out twice.
    EXPECT_GE(BE32(disk.Block(2) + 0x1E), 16u + 20u);
    vol = disk.Open();
    // New data would land on old files if the rebuilt bitmap had missed any of their blocks, so
    // the old files are read again after this write.
    ASSERT_TRUE(WriteFile(vol, "Test Volume:new", Pattern(5000)));
    for (int i = 0; i < 20; ++i) EXPECT_EQ(ReadFork(vol, "Test Volume:f" + std::to_string(i)), Pattern(3000));
    EXPECT_CONSISTENT(vol, disk);
    hfs_callback_close(vol);
}

TEST(Volumes, SeveralOpenAtOnceStayIndependent) {
    MemDisk a(1600), b(2000);
    ASSERT_EQ(a.Format("A"), 0);
    ASSERT_EQ(b.Format("B"), 0);
    hfsvolume* va = a.Open();
    hfsvolume* vb = b.Open();
    ASSERT_TRUE(WriteFile(va, "A:only in a", Pattern(10)));
    ASSERT_TRUE(WriteFile(vb, "B:only in b", Pattern(20)));
    EXPECT_EQ(List(va, "A:"), std::vector<std::string>{"only in a"});
    EXPECT_EQ(List(vb, "B:"), std::vector<std::string>{"only in b"});
    EXPECT_EQ(hfs_callback_close(va), 0);
    // The second volume is listed again after the first is closed, to show that closing one leaves
    // the state of the other alone.
    EXPECT_EQ(List(vb, "B:"), std::vector<std::string>{"only in b"});
    EXPECT_EQ(hfs_callback_close(vb), 0);
    EXPECT_TRUE(HFSCheck::Check(a.data).ok());
    EXPECT_TRUE(HFSCheck::Check(b.data).ok());
}

}  // namespace
