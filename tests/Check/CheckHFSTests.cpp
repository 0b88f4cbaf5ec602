/*
 * korvane check and --fix-bitmap on HFS volumes made here with the library's writer and then
 * damaged byte by byte, one case per kind of damage; and the shared HFS fixtures, which report
 * clean. The volume's structures are found here from the raw blocks (master directory block, the
 * catalog's header node, its leaves) so that each case patches exactly one field.
 */
#include "Fixtures.h"
#include "Programs.h"
#include "TestImages.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

using namespace testimages;
using Json = nlohmann::ordered_json;

namespace {

testcommon::RunResult Korvane(const std::vector<std::string>& args)
{
    return testcommon::RunCaptured(KORVANE_BIN, args, { "LC_ALL=C", "TZ=UTC" });
}

/* The kinds of the findings of the first volume in check --json. */
std::vector<std::string> Kinds(const testcommon::RunResult& r)
{
    std::vector<std::string> kinds;
    const Json out = Json::parse(r.out, nullptr, false);
    if (out.is_discarded() || !out.contains("volumes"))
        return kinds;
    for (const Json& p : out["volumes"][0]["problems"])
        kinds.push_back(p["kind"].get<std::string>());
    return kinds;
}

bool Has(const std::vector<std::string>& kinds, const std::string& kind)
{
    return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

constexpr size_t kBlk = 512;

uint32_t Get16(const std::string& b, size_t off)
{
    return (uint32_t) (uint8_t) b[off] << 8 | (uint8_t) b[off + 1];
}
uint32_t Get32(const std::string& b, size_t off)
{
    return Get16(b, off) << 16 | Get16(b, off + 2);
}
void Put16(std::string* b, size_t off, uint32_t v)
{
    (*b)[off] = (char) (v >> 8);
    (*b)[off + 1] = (char) v;
}
void Put32(std::string* b, size_t off, uint32_t v)
{
    Put16(b, off, v >> 16);
    Put16(b, off + 2, v & 0xFFFF);
}

/* Where things lie in a volume made by MakeHFSImage (the catalog in one extent). */
struct Layout {
    size_t mdb = 2 * kBlk;
    size_t bitmap = 0;
    size_t catalog = 0;             // node 0 of the catalog file
    uint32_t allocBlocks = 0;

    explicit Layout(const std::string& b)
    {
        const uint32_t perAlloc = Get32(b, mdb + 0x14) / kBlk;
        bitmap = Get16(b, mdb + 0x0E) * kBlk;
        catalog = (Get16(b, mdb + 0x1C) + (size_t) Get16(b, mdb + 0x96) * perAlloc) * kBlk;
        allocBlocks = Get16(b, mdb + 0x12);
    }
    size_t Node(uint32_t n) const { return catalog + n * kBlk; }
    uint32_t FirstLeaf(const std::string& b) const { return Get32(b, Node(0) + 14 + 10); }
    uint32_t LastLeaf(const std::string& b) const { return Get32(b, Node(0) + 14 + 14); }
    uint32_t Root(const std::string& b) const { return Get32(b, Node(0) + 14 + 2); }

    /* The leaves in chain order. */
    std::vector<uint32_t> Leaves(const std::string& b) const
    {
        std::vector<uint32_t> out;
        for (uint32_t n = FirstLeaf(b); n != 0 && out.size() < 64; n = Get32(b, Node(n)))
            out.push_back(n);
        return out;
    }
    size_t Record(const std::string& b, uint32_t node, unsigned k) const
    {
        return Node(node) + Get16(b, Node(node) + kBlk - 2 * (k + 1));
    }
    /* The offset of the data of the leaf record with this name and record type. */
    size_t FindRecord(const std::string& b, const std::string& name, uint8_t type) const
    {
        for (uint32_t n : Leaves(b)) {
            for (unsigned k = 0; k < Get16(b, Node(n) + 10); k++) {
                const size_t rec = Record(b, n, k);
                const unsigned keyLen = (uint8_t) b[rec];
                const size_t data = rec + ((1 + keyLen + 1) & ~1u);
                if (b.compare(rec + 7, name.size(), name) == 0 && (uint8_t) b[rec + 6] == name.size() &&
                    (uint8_t) b[data] == type)
                    return data;
            }
        }
        ADD_FAILURE() << "no record for " << name;
        return 0;
    }
    size_t FindKeyName(const std::string& b, const std::string& name, uint8_t type) const
    {
        const size_t data = FindRecord(b, name, type);
        for (uint32_t n : Leaves(b)) {
            for (unsigned k = 0; k < Get16(b, Node(n) + 10); k++) {
                const size_t rec = Record(b, n, k);
                if (rec + (((1 + (uint8_t) b[rec] + 1)) & ~1u) == data)
                    return rec + 7;
            }
        }
        return 0;
    }
    /* Flips the bitmap bit of an allocation block. */
    void FlipBit(std::string* b, uint32_t a) const { (*b)[bitmap + a / 8] ^= (char) (0x80 >> (a % 8)); }
    bool Bit(const std::string& b, uint32_t a) const { return ((uint8_t) b[bitmap + a / 8] & (0x80 >> (a % 8))) != 0; }
};

constexpr uint8_t kDirRecord = 1;
constexpr uint8_t kFileRecord = 2;

/* What --fix-bitmap does with a case. */
enum class Fix {
    kMends,         // exit 0, and the image is the undamaged one again
    kRefused,       // exit 1, the image untouched: the trees are damaged
    kNothing,       // exit 0, the bitmap was right: the image untouched
};

struct Case {
    const char* name;
    std::function<void(std::string*)> damage;
    const char* kind;       // a finding of this kind in --json ("" for a clean volume)
    const char* text;       // and this in the text output ("" for none)
    Fix fix;
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

/* Twelve files in the root and a folder with two: the catalog needs an index node over its leaves. */
std::vector<Entry> VolumeEntries()
{
    std::vector<Entry> entries;
    for (int i = 0; i < 12; i++) {
        const std::string name = std::string("File ") + (char) ('A' + i) + " with a longer name";
        entries.push_back(File(name, PatternBytes(700 + 100 * i, (uint8_t) i), 0x06));
    }
    entries.push_back(Dir("Folder"));
    entries.push_back(File("Folder:Inner One", PatternBytes(2000, 40)));
    entries.push_back(Forked("Folder:Inner Two", PatternBytes(1500, 41), PatternBytes(900, 42)));
    return entries;
}

class CheckHFSTest : public ::testing::TestWithParam<Case> {};

TEST_P(CheckHFSTest, FindsTheDamageAndFixesOnlyTheBitmap)
{
    const Case& c = GetParam();
    const std::string dir = MakeTempDir();
    const std::string image = dir + "/vol.hfs.po";
    ASSERT_EQ(MakeHFSImage(image, "Check", 1600, VolumeEntries()), "");
    const std::string original = ReadHostFile(image);
    ASSERT_GT(Layout(original).Leaves(original).size(), 1u) << "the catalog should have several leaves";
    std::string bytes = original;
    c.damage(&bytes);
    ASSERT_TRUE(WriteHostFile(image, bytes));

    const testcommon::RunResult json = Korvane({ "check", image, "--json" });
    const std::vector<std::string> kinds = Kinds(json);
    const testcommon::RunResult text = Korvane({ "check", image });
    if (*c.kind == '\0') {
        EXPECT_EQ(json.status, 0) << text.out;
        EXPECT_TRUE(kinds.empty()) << text.out;
        RemoveTree(dir);
        return;
    }
    EXPECT_EQ(json.status, 1) << text.out;
    EXPECT_EQ(text.status, 1);
    EXPECT_TRUE(Has(kinds, c.kind)) << text.out;
    EXPECT_NE(text.out.find(c.text), std::string::npos) << text.out;

    const testcommon::RunResult fix = Korvane({ "check", image, "--fix-bitmap" });
    const std::string after = ReadHostFile(image);
    switch (c.fix) {
    case Fix::kMends:
        EXPECT_EQ(fix.status, 0) << fix.out << fix.err;
        EXPECT_TRUE(after == original) << "only the bitmap and the free count change, back to what they were\n"
                                        << fix.out;
        EXPECT_EQ(Korvane({ "check", image }).status, 0);
        break;
    case Fix::kRefused:
        EXPECT_EQ(fix.status, 1) << fix.out;
        EXPECT_NE(fix.err.find("left alone"), std::string::npos) << fix.err;
        EXPECT_TRUE(after == bytes) << "nothing is written when the trees are damaged";
        break;
    case Fix::kNothing:
        EXPECT_EQ(fix.status, 0) << fix.out << fix.err;
        EXPECT_NE(fix.out.find("nothing changed"), std::string::npos) << fix.out;
        EXPECT_TRUE(after == bytes);
        break;
    }
    RemoveTree(dir);
}

const Case kCases[] = {
    { "clean", [](std::string*) {}, "", "", Fix::kNothing },
    { "keys_swapped",
      [](std::string* b) {
          // Two names of one length trade places: the records stay whole, their order breaks.
          const Layout l(*b);
          const size_t c = l.FindKeyName(*b, "File C with a longer name", kFileRecord);
          const size_t d = l.FindKeyName(*b, "File D with a longer name", kFileRecord);
          std::swap((*b)[c + 5], (*b)[d + 5]);
      },
      "key-order", "\"File D with a longer name\" comes before \"File C with a longer name\"", Fix::kRefused },
    { "back_link_broken",
      [](std::string* b) {
          const Layout l(*b);
          Put32(b, l.Node(l.Leaves(*b)[1]) + 4, 0);
      },
      "leaf-chain", "links back to node 0", Fix::kRefused },
    { "leaf_chain_loops",
      [](std::string* b) {
          const Layout l(*b);
          Put32(b, l.Node(l.LastLeaf(*b)), l.FirstLeaf(*b));
      },
      "leaf-chain", "the chain loops", Fix::kRefused },
    { "index_key_differs",
      [](std::string* b) {
          // The root's second record points to the second leaf under a name it does not start with.
          const Layout l(*b);
          const size_t rec = l.Record(*b, l.Root(*b), 1);
          (*b)[rec + 7 + 1] = (char) ((*b)[rec + 7 + 1] + 1);
      },
      "index-key", "but the node starts with", Fix::kRefused },
    { "header_record_count",
      [](std::string* b) {
          const Layout l(*b);
          Put32(b, l.Node(0) + 14 + 6, Get32(*b, l.Node(0) + 14 + 6) + 1);
      },
      "leaf-count", "leaf records; the leaves hold", Fix::kRefused },
    { "header_node_kind",
      [](std::string* b) {
          // The hfs library cannot mount this volume; the raw check still says why.
          const Layout l(*b);
          (*b)[l.Node(0) + 8] = 0;
      },
      "tree-header", "node 0 is not a header node", Fix::kRefused },
    { "file_count",
      [](std::string* b) { Put32(b, 2 * kBlk + 0x54, Get32(*b, 2 * kBlk + 0x54) + 1); },
      "volume-counts", "counts 15 files (drFilCnt); the catalog holds 14", Fix::kNothing },
    { "root_folder_count",
      [](std::string* b) { Put16(b, 2 * kBlk + 0x52, 0); },
      "volume-counts", "counts 0 folders in the root (drNmRtDirs); the catalog holds 1", Fix::kNothing },
    { "valence",
      [](std::string* b) {
          const Layout l(*b);
          const size_t folder = l.FindRecord(*b, "Folder", kDirRecord);
          Put16(b, folder + 4, 5);
      },
      "valence", "folder \"Folder\" counts 5 entries but holds 2", Fix::kNothing },
    { "missing_thread",
      [](std::string* b) {
          // A file that says it has a thread record, where there is none.
          const Layout l(*b);
          (*b)[l.FindRecord(*b, "File B with a longer name", kFileRecord) + 2] |= 0x02;
      },
      "thread", "\"File B with a longer name\" is flagged as having a thread record", Fix::kNothing },
    { "folder_thread_missing",
      [](std::string* b) {
          // The folder's id moves to one no thread names: the folder loses its thread, the old
          // thread its folder.
          const Layout l(*b);
          const size_t folder = l.FindRecord(*b, "Folder", kDirRecord);
          Put32(b, folder + 6, Get32(*b, folder + 6) + 1000);
      },
      "thread", "folder \"Folder\" has no thread record", Fix::kNothing },
    { "used_block_marked_free",
      [](std::string* b) {
          const Layout l(*b);
          l.FlipBit(b, 0);      // the extents file's first block
          Put16(b, 2 * kBlk + 0x22, Get16(*b, 2 * kBlk + 0x22) + 1);
      },
      "used-not-marked", "1 allocation block used by forks but marked free: 0 (the extents file)", Fix::kMends },
    { "free_block_marked_used",
      [](std::string* b) {
          const Layout l(*b);
          l.FlipBit(b, l.allocBlocks - 1);
          l.FlipBit(b, l.allocBlocks - 2);
      },
      "marked-not-used", "marked used but part of no fork", Fix::kMends },
    { "free_count",
      [](std::string* b) { Put16(b, 2 * kBlk + 0x22, Get16(*b, 2 * kBlk + 0x22) - 3); },
      "free-count", "free allocation blocks; the bitmap has", Fix::kMends },
    { "blocks_shared",
      [](std::string* b) {
          // One file's first extent becomes another's.
          const Layout l(*b);
          const size_t e = l.FindRecord(*b, "File E with a longer name", kFileRecord) + 74;
          const size_t f = l.FindRecord(*b, "File F with a longer name", kFileRecord) + 74;
          Put16(b, f, Get16(*b, e));
      },
      "shared-data", "File E with a longer name (data fork), File F with a longer name (data fork) share allocation",
      Fix::kRefused },
    { "fork_over_the_catalog",
      [](std::string* b) {
          const Layout l(*b);
          Put16(b, l.FindRecord(*b, "File H with a longer name", kFileRecord) + 74, Get16(*b, 2 * kBlk + 0x96));
      },
      "shared-data", "the catalog file, File H with a longer name (data fork) share allocation", Fix::kRefused },
    { "extent_outside",
      [](std::string* b) {
          const Layout l(*b);
          Put16(b, l.FindRecord(*b, "File G with a longer name", kFileRecord) + 74, l.allocBlocks - 1);
      },
      "extent-outside", "File G with a longer name (data fork): allocation blocks", Fix::kRefused },
};

INSTANTIATE_TEST_SUITE_P(Damage, CheckHFSTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

/* A file in more than three pieces keeps the rest of its extents in the extents tree: a volume with
   one checks clean, and a bitmap bit cleared under such an extent is found and set again. */
TEST(CheckHFSOverflow, ExtentsRecordsCountAsUsed)
{
    const std::string dir = MakeTempDir();
    const std::string image = dir + "/vol.hfs.po";
    std::vector<Entry> entries;
    for (int i = 0; i < 100; i++)
        entries.push_back(File("Piece " + std::to_string(i), PatternBytes(6000, (uint8_t) i)));
    ASSERT_EQ(MakeHFSImage(image, "Pieces", 1600, entries), "");
    for (int i = 0; i < 100; i += 2)
        ASSERT_EQ(Korvane({ "rm", image, "Piece " + std::to_string(i) }).status, 0);
    const std::string big = dir + "/Big";
    ASSERT_TRUE(WriteHostFile(big, PatternBytes(250000, 9)));
    ASSERT_EQ(Korvane({ "add", image, big }).status, 0);
    const std::string original = ReadHostFile(image);
    const testcommon::RunResult clean = Korvane({ "check", image });
    EXPECT_EQ(clean.status, 0) << clean.out;

    // The extents file lies in the master directory block's first extent; its first leaf record's
    // first extent is part of Big.
    const size_t mdb = 2 * kBlk;
    const uint32_t perAlloc = Get32(original, mdb + 0x14) / kBlk;
    const size_t extFile = (Get16(original, mdb + 0x1C) + (size_t) Get16(original, mdb + 0x86) * perAlloc) * kBlk;
    const uint32_t leaf = Get32(original, extFile + 14 + 10);
    ASSERT_NE(leaf, 0u) << "Big should need an extents record";
    const size_t rec = extFile + leaf * kBlk + Get16(original, extFile + leaf * kBlk + kBlk - 2);
    const uint32_t block = Get16(original, rec + 8);
    std::string bytes = original;
    Layout(bytes).FlipBit(&bytes, block);
    Put16(&bytes, mdb + 0x22, Get16(bytes, mdb + 0x22) + 1);
    ASSERT_TRUE(WriteHostFile(image, bytes));
    const testcommon::RunResult r = Korvane({ "check", image });
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("used by forks but marked free: " + std::to_string(block)), std::string::npos) << r.out;
    EXPECT_EQ(Korvane({ "check", image, "--fix-bitmap" }).status, 0);
    EXPECT_TRUE(ReadHostFile(image) == original);
    RemoveTree(dir);
}

/* The shared HFS images, written by other tools, are consistent. */
TEST(CheckHFSFixtures, ReportClean)
{
    const std::vector<std::string> images = { "images/machfs/machfs_800k.hfs", "images/machfs/machfs_4m.hfs",
                                              "images/realworld/dropstuff_40.dsk" };
    int found = 0;
    for (const std::string& rel : images) {
        const std::string path = testcommon::FixturePath(rel);
        if (!std::filesystem::exists(path))
            continue;
        found++;
        const testcommon::RunResult r = Korvane({ "check", path });
        EXPECT_EQ(r.status, 0) << rel << "\n" << r.out << r.err;
    }
    if (found == 0)
        GTEST_SKIP() << "no HFS fixtures under " << testcommon::FixturePath("images");
}

}  // namespace
