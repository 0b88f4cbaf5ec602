// Files: both forks written and read back across a remount, positions and seeking, truncation,
// attributes and dates, deletion, full volumes, and fragmented files in the extents-overflow tree.

#include "TestUtil.h"

#include <algorithm>
#include <functional>

namespace {

// Exercises file operations on a small in-memory volume that is formatted afresh for each test.
// Test bodies drive the library through paths and handles, then compare what comes back with
// generated patterns or a byte model kept in memory. Where a result must come from the medium and
// not from library state, the test calls Remount, which replaces the shared volume pointer, so
// handles opened before it must not be used again. TearDown then checks the structure twice, once
// while mounted and once on the raw image after closing, so even a test with few assertions fails
// if it leaves the volume inconsistent.
class Files : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(disk.Format(), 0);
        vol = disk.Open();
        ASSERT_NE(vol, nullptr) << ErrText();
    }
    void TearDown() override {
        // GoogleTest runs TearDown even after a fatal failure in SetUp, and vol is still null if
        // formatting or mounting failed there.
        if (vol) {
            EXPECT_CONSISTENT(vol, disk);
            EXPECT_EQ(hfs_callback_close(vol), 0) << ErrText();
        }
        // Checks the image after the close, so whatever the library writes only while closing is
        // covered too.
        const HFSCheck::Report r = HFSCheck::Check(disk.data);
        EXPECT_TRUE(r.ok()) << r.Text();
    }
    void Remount() {
        ASSERT_EQ(hfs_callback_close(vol), 0) << ErrText();
        vol = disk.Open();
        ASSERT_NE(vol, nullptr) << ErrText();
    }
    // Asks the mounted volume and not the image, so tests can compare counts between operations
    // without flushing first.
    unsigned long FreeBytes() {
        hfsvolinfo info;
        hfs_vstat(vol, &info);
        return info.freebytes;
    }
    // AFullVolumeKeepsWhatWasWritten depends on this size: more than 700000 bytes must fit in one
    // file, while 2 MiB must not.
    MemDisk disk{1600};
    hfsvolume* vol = nullptr;
};

TEST_F(Files, BothForksSurviveARemount) {
    const size_t sizes[] = {0, 1, 511, 512, 513, 5000, 100000};
    for (size_t i = 0; i < std::size(sizes); ++i) {
        const std::string path = "Test Volume:file " + std::to_string(sizes[i]);
        // The forks get different lengths and pattern seeds, so mixed-up forks show: the largest
        // file has 100000 data bytes with seed 6 and 33333 resource bytes with seed 56. The
        // creator alternates to catch a value carried over from a neighbouring record.
        ASSERT_TRUE(WriteFile(vol, path, Pattern(sizes[i], unsigned(i)), Pattern(sizes[i] / 3, unsigned(i + 50)), "APPL",
                              i % 2 ? "pdos" : "KVN1"))
            << ErrText();
    }
    Remount();
    for (size_t i = 0; i < std::size(sizes); ++i) {
        const std::string path = "Test Volume:file " + std::to_string(sizes[i]);
        bool ok;
        // An empty result is correct for the zero-length file, so the ok flag is what tells an
        // empty fork from a failed read.
        EXPECT_EQ(ReadFork(vol, path, 0, &ok), Pattern(sizes[i], unsigned(i))) << path;
        EXPECT_TRUE(ok);
        EXPECT_EQ(ReadFork(vol, path, 1), Pattern(sizes[i] / 3, unsigned(i + 50))) << path;
        hfsdirent ent;
        ASSERT_EQ(hfs_stat(vol, path.c_str(), &ent), 0);
        EXPECT_EQ(ent.u.file.dsize, sizes[i]);
        EXPECT_EQ(ent.u.file.rsize, sizes[i] / 3);
        EXPECT_STREQ(ent.u.file.type, "APPL");
        EXPECT_STREQ(ent.u.file.creator, i % 2 ? "pdos" : "KVN1");
        EXPECT_EQ(ent.flags, 0);
        // Directory ID 2 is the HFS root folder, where these paths place the files.
        EXPECT_EQ(ent.parid, 2ul);
        // HFS reserves the catalog IDs below 16, so a user file must get 16 or higher.
        EXPECT_GE(ent.cnid, 16ul);
        EXPECT_LE(std::abs(long(ent.crdate - time(nullptr))), 5L);
    }
}

TEST_F(Files, NewFileStartsEmptyOnTheDataFork) {
    hfsfilehandle* f = hfs_create(vol, "Test Volume:new", "BINA", "pdos");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(hfs_getfork(f), 0);
    hfsdirent ent;
    ASSERT_EQ(hfs_fstat(f, &ent), 0);
    EXPECT_EQ(ent.u.file.dsize, 0ul);
    EXPECT_EQ(ent.u.file.rsize, 0ul);
    EXPECT_EQ(ent.crdate, ent.mddate);
    char buf[4];
    // Reading at the end of a fork returns 0, which callers can tell apart from the -1 of an
    // error.
    EXPECT_EQ(hfs_read(f, buf, 4), 0);
    EXPECT_EQ(hfs_setfork(f, 7), 0) << "any non-zero fork is the resource fork";
    EXPECT_EQ(hfs_getfork(f), 1);
    EXPECT_EQ(hfs_close(f), 0);
    // Short type and creator strings are padded with zero bytes.
    f = hfs_create(vol, "Test Volume:short", "AB", "");
    ASSERT_NE(f, nullptr);
    hfs_fstat(f, &ent);
    // The explicit length of 4 brings the padding into the comparison; a C string comparison would
    // stop at the first zero byte.
    EXPECT_EQ(std::string(ent.u.file.type, 4), std::string("AB\0\0", 4));
    hfs_close(f);
}

TEST_F(Files, SeekingIsClampedAndWritesMergeIntoBlocks) {
    hfsfilehandle* f = hfs_create(vol, "Test Volume:f", "TEXT", "ttxt");
    ASSERT_NE(f, nullptr);
    // The model receives the same edits as the file, so it holds the expected contents at each
    // step.
    std::vector<uint8_t> model = Pattern(3000);
    ASSERT_EQ(hfs_write(f, model.data(), model.size()), 3000);
    // Targets outside the file are pulled to the nearest end: -10 from the start gives 0, and 10
    // past the end gives 3000. An unknown origin, such as 3 below, is refused instead.
    EXPECT_EQ(hfs_seek(f, -10, 0), 0);
    EXPECT_EQ(hfs_seek(f, 10, 2), 3000);
    EXPECT_EQ(hfs_seek(f, -100, 1), 2900);
    EXPECT_EQ(hfs_seek(f, 0, 3), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(hfs_seek(f, 0, 1), 2900) << "a refused seek keeps the position";

    // Overwrite a piece that straddles blocks, then append past the end.
    const std::vector<uint8_t> patch = Pattern(700, 9);
    // Bytes 300 to 999 cover only the tail of the first 512-byte block and part of the second.
    // Neither block is replaced whole, so the write must keep the old bytes around the patch.
    ASSERT_EQ(hfs_seek(f, 300, 0), 300);
    ASSERT_EQ(hfs_write(f, patch.data(), patch.size()), 700);
    std::copy(patch.begin(), patch.end(), model.begin() + 300);
    ASSERT_EQ(hfs_seek(f, 0, 2), 3000);
    const std::vector<uint8_t> tail = Pattern(2100, 10);
    ASSERT_EQ(hfs_write(f, tail.data(), tail.size()), 2100);
    model.insert(model.end(), tail.begin(), tail.end());

    // The read starts right after the last patched byte, in the same block, and runs over two more
    // blocks to byte 1599.
    ASSERT_EQ(hfs_seek(f, 1000, 0), 1000);
    std::vector<uint8_t> buf(600);
    ASSERT_EQ(hfs_read(f, buf.data(), buf.size()), 600);
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), model.begin() + 1000));
    // The file is now 3000 + 2100 = 5100 bytes long, so 50 before the end is 5050. Of the 600
    // bytes asked for, 50 remain, and the next read returns 0.
    ASSERT_EQ(hfs_seek(f, -50, 2), 5050);
    EXPECT_EQ(hfs_read(f, buf.data(), buf.size()), 50) << "short read at the end";
    EXPECT_EQ(hfs_read(f, buf.data(), buf.size()), 0);
    EXPECT_EQ(hfs_close(f), 0);
    Remount();
    EXPECT_EQ(ReadFork(vol, "Test Volume:f"), model);
}

TEST_F(Files, TruncationReleasesSpaceAtClose) {
    const unsigned long before = FreeBytes();
    ASSERT_TRUE(WriteFile(vol, "Test Volume:f", Pattern(20000), Pattern(9000)));
    const unsigned long full = FreeBytes();
    // 20000 bytes round up to 20480 and 9000 to 9216.
    EXPECT_EQ(before - full, 20480ul + 9216ul) << "whole allocation blocks, clumps trimmed at close";

    hfsfilehandle* f = hfs_open(vol, "Test Volume:f");
    ASSERT_NE(f, nullptr);
    // A size beyond the end succeeds but changes nothing, as the seek to the end below still finds
    // 20000.
    EXPECT_EQ(hfs_truncate(f, 30000), 0) << "growing is not truncation";
    ASSERT_EQ(hfs_seek(f, 0, 2), 20000);
    ASSERT_EQ(hfs_truncate(f, 1000), 0);
    EXPECT_EQ(hfs_seek(f, 0, 1), 1000) << "position moves to the new end";
    hfsdirent ent;
    hfs_fstat(f, &ent);
    EXPECT_EQ(ent.u.file.dsize, 1000ul);
    EXPECT_EQ(FreeBytes(), full) << "space is released at close or fork switch";
    ASSERT_EQ(hfs_setfork(f, 1), 0);
    // The fork switch frees the data fork's surplus: the remaining 1000 bytes still occupy 1024,
    // and 20480 - 1024 = 19456.
    EXPECT_EQ(FreeBytes(), full + 19456ul);
    ASSERT_EQ(hfs_truncate(f, 0), 0);
    ASSERT_EQ(hfs_close(f), 0);
    // Closing settles the resource fork, which was selected last; at length 0 it gives back all of
    // its 9216 bytes.
    EXPECT_EQ(FreeBytes(), full + 19456ul + 9216ul);
    const std::vector<uint8_t> data = Pattern(20000);
    EXPECT_EQ(ReadFork(vol, "Test Volume:f"), std::vector<uint8_t>(data.begin(), data.begin() + 1000));
    EXPECT_TRUE(ReadFork(vol, "Test Volume:f", 1).empty());
}

TEST_F(Files, ReadingAFileChangesNothing) {
    ASSERT_TRUE(WriteFile(vol, "Test Volume:f", Pattern(5000)));
    // Flushing before the counters are reset keeps the pending writes of the file's creation out
    // of the count. The second flush below pushes out whatever the reads marked as changed, so
    // that it would be counted.
    ASSERT_EQ(hfs_flush(vol), 0);
    disk.ResetCounters();
    EXPECT_EQ(ReadFork(vol, "Test Volume:f"), Pattern(5000));
    EXPECT_EQ(ReadFork(vol, "Test Volume:f", 1).size(), 0u);
    ASSERT_EQ(hfs_flush(vol), 0);
    EXPECT_EQ(disk.writes, 0);
}

TEST_F(Files, AttributesAndDates) {
    ASSERT_TRUE(WriteFile(vol, "Test Volume:f", Pattern(10)));
    hfsdirent ent;
    ASSERT_EQ(hfs_stat(vol, "Test Volume:f", &ent), 0);
    ent.crdate = 0;
    ent.mddate = 86400 * 365;
    ent.bkdate = -86400;  // before 1970: still a valid Mac date
    ent.fdflags = HFS_FNDR_ISINVISIBLE;
    ent.fdlocation.v = -5;
    ent.fdlocation.h = 300;
    ent.flags = HFS_ISLOCKED;
    // Five bytes copy the terminating zero too, which the string comparisons below rely on.
    memcpy(ent.u.file.type, "PS16", 5);
    memcpy(ent.u.file.creator, "pdos", 5);
    ent.u.file.dsize = 999;  // lengths and names are not attributes
    strcpy(ent.name, "other");
    ASSERT_EQ(hfs_setattr(vol, "Test Volume:f", &ent), 0);
    Remount();
    hfsdirent got;
    ASSERT_EQ(hfs_stat(vol, "Test Volume:f", &got), 0);
    EXPECT_STREQ(got.name, "f");
    EXPECT_EQ(got.crdate, 0);
    EXPECT_EQ(got.mddate, 86400 * 365);
    EXPECT_EQ(got.bkdate, -86400);
    EXPECT_EQ(got.fdflags, HFS_FNDR_ISINVISIBLE);
    EXPECT_EQ(got.fdlocation.v, -5);
    EXPECT_EQ(got.fdlocation.h, 300);
    EXPECT_EQ(got.flags, HFS_ISLOCKED);
    EXPECT_STREQ(got.u.file.type, "PS16");
    EXPECT_EQ(got.u.file.dsize, 10ul);

    // fsetattr takes effect when the handle closes.
    hfsfilehandle* f = hfs_open(vol, "Test Volume:f");
    ASSERT_NE(f, nullptr);
    // The structure still holds the values read above, so only the flags and the type change.
    got.flags = 0;
    memcpy(got.u.file.type, "TEXT", 5);
    ASSERT_EQ(hfs_fsetattr(f, &got), 0);
    hfsdirent mid;
    // A lookup by path still sees the old type here, because the open handle has not yet written
    // its record back.
    hfs_stat(vol, "Test Volume:f", &mid);
    EXPECT_STREQ(mid.u.file.type, "PS16");
    ASSERT_EQ(hfs_close(f), 0);
    hfs_stat(vol, "Test Volume:f", &mid);
    EXPECT_STREQ(mid.u.file.type, "TEXT");
    EXPECT_EQ(mid.flags, 0);
}

TEST_F(Files, DatesOutsideTheMacRangeAreClamped) {
    ASSERT_TRUE(WriteFile(vol, "Test Volume:f", Pattern(10)));
    constexpr time_t kFirst = -2082844800;                 // 1904-01-01 00:00:00
    // HFS dates are unsigned 32-bit seconds from 1904, so the last one is -2082844800 + 4294967295
    // = 2212122495. That needs a time_t wider than 32 bits.
    constexpr time_t kLast = kFirst + time_t(0xFFFFFFFFu);  // 2040-02-06 06:28:15
    const struct {
        time_t set, expect;
    } cases[] = {
        {kFirst, kFirst},
        {kFirst - 1, kFirst},
        {-2177452800, kFirst},  // 1901-01-01 (it wrapped to 2038)
        {kLast, kLast},
        {kLast + 1, kLast},
        {4102444800, kLast},    // 2100-01-01
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(long(c.set));
        hfsdirent ent;
        ASSERT_EQ(hfs_stat(vol, "Test Volume:f", &ent), 0);
        // One value goes into all three dates, so the conversion of each field meets every
        // boundary case.
        ent.crdate = ent.mddate = ent.bkdate = c.set;
        ASSERT_EQ(hfs_setattr(vol, "Test Volume:f", &ent), 0);
        // Mounting again makes the dates come from the stored 32-bit values.
        Remount();
        hfsdirent got;
        ASSERT_EQ(hfs_stat(vol, "Test Volume:f", &got), 0);
        EXPECT_EQ(got.crdate, c.expect);
        EXPECT_EQ(got.mddate, c.expect);
        EXPECT_EQ(got.bkdate, c.expect);
    }
}

TEST_F(Files, WritingStampsTheModificationDate) {
    ASSERT_TRUE(WriteFile(vol, "Test Volume:f", {}));
    hfsdirent ent;
    hfs_stat(vol, "Test Volume:f", &ent);
    // Creating the file already stamped it with the current time. Moving the date back to 1970
    // ensures that only the write below can satisfy the final check.
    ent.mddate = 1000;
    ASSERT_EQ(hfs_setattr(vol, "Test Volume:f", &ent), 0);
    hfsfilehandle* f = hfs_open(vol, "Test Volume:f");
    ASSERT_EQ(hfs_write(f, "hello", 5), 5);
    ASSERT_EQ(hfs_close(f), 0);
    hfs_stat(vol, "Test Volume:f", &ent);
    EXPECT_GT(ent.mddate, time_t(1600000000));
}

TEST_F(Files, DeleteReleasesBothForks) {
    const unsigned long before = FreeBytes();
    ASSERT_TRUE(WriteFile(vol, "Test Volume:f", Pattern(40000), Pattern(7000)));
    EXPECT_LT(FreeBytes(), before);
    ASSERT_EQ(hfs_delete(vol, "Test Volume:f"), 0);
    EXPECT_EQ(FreeBytes(), before);
    hfsdirent ent;
    EXPECT_EQ(hfs_stat(vol, "Test Volume:f", &ent), -1);
    EXPECT_EQ(errno, ENOENT);
    hfsvolinfo info;
    hfs_vstat(vol, &info);
    // The file count must fall back along with the space, since the volume keeps it separately
    // from the catalog entries.
    EXPECT_EQ(info.numfiles, 0ul);
}

TEST_F(Files, Errors) {
    ASSERT_TRUE(WriteFile(vol, "Test Volume:f", Pattern(10)));
    ASSERT_EQ(hfs_mkdir(vol, "Test Volume:d"), 0);
    struct Case {
        const char* what;
        // Returns true when the operation failed as expected, which lets calls that return a
        // pointer and calls that return -1 share one loop. The folder "d" is also looked up as
        // "D", because HFS names ignore case.
        std::function<bool()> call;
        int err;
    } cases[] = {
        {"create existing", [&] { return !hfs_create(vol, "Test Volume:f", "TEXT", "ttxt"); }, EEXIST},
        {"create existing folder", [&] { return !hfs_create(vol, "Test Volume:D", "TEXT", "ttxt"); }, EEXIST},
        {"create in missing folder", [&] { return !hfs_create(vol, "Test Volume:none:f", "TEXT", "ttxt"); }, ENOENT},
        {"create beside the root", [&] { return !hfs_create(vol, "Other:", "TEXT", "ttxt"); }, EINVAL},
        {"create 32-character name", [&] { return !hfs_create(vol, "Test Volume:0123456789012345678901234567890X", "TEXT", "ttxt"); },
         ENAMETOOLONG},
        {"open folder", [&] { return !hfs_open(vol, "Test Volume:d"); }, EISDIR},
        {"open missing", [&] { return !hfs_open(vol, "Test Volume:g"); }, ENOENT},
        {"open through a file", [&] { return !hfs_open(vol, "Test Volume:f:g"); }, ENOTDIR},
        {"delete folder", [&] { return hfs_delete(vol, "Test Volume:d") == -1; }, EISDIR},
        {"delete missing", [&] { return hfs_delete(vol, "Test Volume:g") == -1; }, ENOENT},
        {"stat empty path", [&] { hfsdirent e; return hfs_stat(vol, "", &e) == -1; }, ENOENT},
    };
    for (const Case& c : cases) {
        // Cleared so that an error code left by the previous case cannot satisfy this one.
        errno = 0;
        EXPECT_TRUE(c.call()) << c.what;
        EXPECT_EQ(errno, c.err) << c.what << ": " << ErrText();
    }
    // Repeated outside the table because the message text describes the latest failure, so it must
    // be read right after the call.
    EXPECT_FALSE(hfs_open(vol, "Test Volume:f:g"));
    EXPECT_EQ(ErrText(), "invalid pathname");
    hfsdirent e;
    EXPECT_EQ(hfs_stat(vol, "", &e), -1);
    EXPECT_EQ(ErrText(), "empty path");
    hfsvolinfo info;
    hfs_vstat(vol, &info);
    EXPECT_EQ(info.numfiles, 1ul) << "failed creates leave the counts alone";
}

TEST_F(Files, AFullVolumeKeepsWhatWasWritten) {
    const std::vector<uint8_t> big = Pattern(2 * 1024 * 1024);
    hfsfilehandle* f = hfs_create(vol, "Test Volume:big", "BINA", "pdos");
    ASSERT_NE(f, nullptr);
    errno = 0;
    // The call reports failure as a whole, yet the part that fitted stays in the file. The length
    // has to be read from the handle, since -1 does not tell how much was stored.
    EXPECT_EQ(hfs_write(f, big.data(), big.size()), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(ErrText(), "volume full");
    hfsdirent ent;
    hfs_fstat(f, &ent);
    EXPECT_GT(ent.u.file.dsize, 700000ul);
    const unsigned long written = ent.u.file.dsize;
    ASSERT_EQ(hfs_close(f), 0);
    // Trimming at close returns nothing here, because the data uses every allocation block it
    // obtained.
    EXPECT_EQ(FreeBytes(), 0ul);
    EXPECT_EQ(ReadFork(vol, "Test Volume:big"), std::vector<uint8_t>(big.begin(), big.begin() + long(written)));
    EXPECT_FALSE(WriteFile(vol, "Test Volume:more", Pattern(600)));
    ASSERT_EQ(hfs_delete(vol, "Test Volume:big"), 0);
    EXPECT_TRUE(WriteFile(vol, "Test Volume:after", Pattern(600)));
}

// Two files that grow in turn get one extent per clump, so the fourth and later extents go to the
// extents-overflow tree, keyed by the fork's block offset.
TEST_F(Files, FragmentedFilesUseTheExtentsOverflowTree) {
    hfsfilehandle* a = hfs_create(vol, "Test Volume:a", "BINA", "pdos");
    hfsfilehandle* b = hfs_create(vol, "Test Volume:b", "BINA", "pdos");
    ASSERT_TRUE(a && b);
    // File b grows in its resource fork, so the tree has to hold keys for both fork types.
    ASSERT_EQ(hfs_setfork(b, 1), 0);
    const std::vector<uint8_t> chunk = Pattern(2048, 3);
    // Alternating the writes puts each file's new space behind the other's, so neither can extend
    // its last extent. Writing one file completely first would leave nothing fragmented.
    for (int i = 0; i < 40; ++i) {
        ASSERT_EQ(hfs_write(a, chunk.data(), chunk.size()), 2048) << ErrText();
        ASSERT_EQ(hfs_write(b, chunk.data(), chunk.size()), 2048) << ErrText();
    }
    ASSERT_EQ(hfs_close(a), 0);
    ASSERT_EQ(hfs_close(b), 0);
    // The checker reads the image directly, so the library's pending changes must reach it first.
    ASSERT_EQ(hfs_flush(vol), 0);
    HFSCheck::Report rep = HFSCheck::Check(disk.data);
    ASSERT_TRUE(rep.ok()) << rep.Text();
    // 40 extents each: 3 in the catalog record and 13 overflow records of 3.
    EXPECT_EQ(rep.extLeafRecords, 26u);
    // A record takes 20 bytes plus a 2-byte offset, so a 512-byte node holds at most 22 of them
    // and 26 need a second leaf.
    EXPECT_GE(rep.extDepth, 2u) << "26 records split the extents tree";

    Remount();
    std::vector<uint8_t> want;
    for (int i = 0; i < 40; ++i) want.insert(want.end(), chunk.begin(), chunk.end());
    EXPECT_EQ(ReadFork(vol, "Test Volume:a"), want);
    EXPECT_EQ(ReadFork(vol, "Test Volume:b", 1), want);

    // Shrinking the fork to 5 extents' worth keeps one overflow record; emptying it removes them all.
    hfsfilehandle* f = hfs_open(vol, "Test Volume:a");
    // 10140 bytes still need five extents: three in the catalog record and two in one overflow
    // record. With the 13 records of b that makes 14.
    ASSERT_EQ(hfs_truncate(f, 5 * 2048 - 100), 0);
    ASSERT_EQ(hfs_close(f), 0);
    EXPECT_CONSISTENT(vol, disk);
    EXPECT_EQ(HFSCheck::Check(disk.data).extLeafRecords, 14u);
    f = hfs_open(vol, "Test Volume:a");
    ASSERT_EQ(hfs_truncate(f, 0), 0);
    ASSERT_EQ(hfs_close(f), 0);
    EXPECT_CONSISTENT(vol, disk);
    EXPECT_EQ(HFSCheck::Check(disk.data).extLeafRecords, 13u);
    ASSERT_EQ(hfs_delete(vol, "Test Volume:b"), 0);
    EXPECT_CONSISTENT(vol, disk);
    rep = HFSCheck::Check(disk.data);
    EXPECT_EQ(rep.extLeafRecords, 0u);
    // Removing the last record must also remove the root node, which leaves a tree of depth 0.
    EXPECT_EQ(rep.extDepth, 0u);
}

TEST_F(Files, OpenHandlesAreClosedWithTheVolume) {
    hfsfilehandle* f = hfs_create(vol, "Test Volume:left open", "TEXT", "ttxt");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(hfs_write(f, "abcdef", 6), 6);
    hfsdirhandle* d = hfs_opendir(vol, "Test Volume:");
    ASSERT_NE(d, nullptr);
    // Closing the volume ends both f and d, so neither may be closed or used afterwards.
    Remount();
    EXPECT_EQ(ReadFork(vol, "Test Volume:left open"), std::vector<uint8_t>({'a', 'b', 'c', 'd', 'e', 'f'}));
}

TEST_F(Files, FlushWritesOpenFilesRecords) {
    hfsfilehandle* f = hfs_create(vol, "Test Volume:f", "TEXT", "ttxt");
    ASSERT_EQ(hfs_write(f, "abc", 3), 3);
    ASSERT_EQ(hfs_flush(vol), 0);
    // The medium already shows the length while the file is still open.
    MemDisk copy = disk;
    // The second mount works on a copy of the image and shares no state with vol, so it sees only
    // what the flush stored.
    hfsvolume* v2 = copy.Open(HFS_MODE_RDONLY);
    ASSERT_NE(v2, nullptr);
    hfsdirent ent;
    ASSERT_EQ(hfs_stat(v2, "Test Volume:f", &ent), 0);
    EXPECT_EQ(ent.u.file.dsize, 3ul);
    // TearDown closes only vol, so this mount has to be closed here, while its disk copy still
    // exists.
    hfs_callback_close(v2);
    hfs_close(f);
}

}  // namespace
