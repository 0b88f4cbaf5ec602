/*
 * korvane check and --fix-bitmap on images damaged here, one case per kind of damage: the built
 * program runs as a user runs it, and its exit status, findings and the image afterwards are checked.
 */
#include "Programs.h"
#include "TestImages.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

extern char** environ;

using namespace testimages;
using Json = nlohmann::ordered_json;

namespace {

testcommon::RunResult Korvane(const std::vector<std::string>& args)
{
    std::vector<std::string> argv = { KORVANE_BIN };
    argv.insert(argv.end(), args.begin(), args.end());
    return testcommon::RunCaptured(argv, { "LC_ALL=C", "TZ=UTC" });
}

// A 140 KB ProDOS volume: blocks 0-1 boot, 2-5 directory, 6 bitmap, files from block 7 on.
constexpr size_t kBitmapOffset = 6 * 512;
constexpr size_t kDirOffset = 2 * 512;
constexpr size_t kEntryLength = 0x27;
constexpr size_t kKeyPointer = 0x11;

void MarkProDOSBlock(std::string* image, long block, bool free)
{
    uint8_t& byte = reinterpret_cast<uint8_t&>((*image)[kBitmapOffset + block / 8]);
    const uint8_t bit = (uint8_t) (0x80 >> (block % 8));
    byte = free ? (uint8_t) (byte | bit) : (uint8_t) (byte & ~bit);
}

/* The key block of the n-th entry (from 1) of the volume directory's first block. */
size_t KeyPointerOffset(int n)
{
    return kDirOffset + 4 + (size_t) n * kEntryLength + kKeyPointer;
}

struct Case {
    const char* name;
    std::function<void(std::string*)> damage;
    const char* kind;          // the finding's kind in --json, or "" for a clean image
    bool fixable;              // --fix-bitmap mends it
};

/* Test names show the case, not the bytes of its parameter. */
void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

class CheckTest : public ::testing::TestWithParam<Case> {};

TEST_P(CheckTest, FindsTheDamageAndFixesOnlyTheMap)
{
    const Case& c = GetParam();
    const std::string dir = MakeTempDir();
    const std::string image = dir + "/vol.po";
    ASSERT_EQ(MakeProDOSImage(image, "CHECK", 280,
                              { File("ONE", PatternBytes(300, 1), 0x06), File("TWO", PatternBytes(300, 2), 0x06) }),
              "");
    std::string bytes = ReadHostFile(image);
    c.damage(&bytes);
    ASSERT_TRUE(WriteHostFile(image, bytes));

    const testcommon::RunResult r = Korvane({ "check", image, "--json" });
    const Json out = Json::parse(r.out, nullptr, false);
    ASSERT_FALSE(out.is_discarded()) << r.out << r.err;
    std::vector<std::string> kinds;
    for (const Json& p : out["volumes"][0]["problems"])
        kinds.push_back(p["kind"].get<std::string>());
    if (*c.kind == '\0') {
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(kinds.empty());
        RemoveTree(dir);
        return;
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), c.kind), kinds.end()) << r.out;

    const testcommon::RunResult fix = Korvane({ "check", image, "--fix-bitmap" });
    if (c.fixable) {
        EXPECT_EQ(fix.status, 0) << fix.out << fix.err;
        EXPECT_NE(fix.out.find("marking"), std::string::npos) << fix.out;
        EXPECT_EQ(Korvane({ "check", image }).status, 0);
        // Only the map changed: both files read back as they were.
        EXPECT_TRUE(Korvane({ "cat", image, "ONE" }).out == PatternBytes(300, 1));
        EXPECT_TRUE(Korvane({ "cat", image, "TWO" }).out == PatternBytes(300, 2));
    } else {
        EXPECT_EQ(fix.status, 1);
        EXPECT_TRUE(ReadHostFile(image) == bytes) << "nothing is written when the map cannot mend it";
    }
    RemoveTree(dir);
}

const Case kCases[] = {
    { "clean", [](std::string*) {}, "", false },
    { "used_but_marked_free", [](std::string* b) { MarkProDOSBlock(b, 7, true); }, "used-not-marked", true },
    { "marked_used_but_unused", [](std::string* b) { MarkProDOSBlock(b, 200, false); }, "marked-not-used", true },
    { "block_used_twice",
      [](std::string* b) {
          // TWO's key block becomes ONE's.
          (*b)[KeyPointerOffset(2)] = (*b)[KeyPointerOffset(1)];
          (*b)[KeyPointerOffset(2) + 1] = (*b)[KeyPointerOffset(1) + 1];
      },
      "used-twice", false },
    { "entry_past_the_end",
      [](std::string* b) {
          (*b)[KeyPointerOffset(2)] = (char) 0x40;  // block $0140 of a 280-block volume
          (*b)[KeyPointerOffset(2) + 1] = 0x01;
      },
      "damaged-entry", false },
};

INSTANTIATE_TEST_SUITE_P(Damage, CheckTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

/* The files that share a block are named. */
TEST(CheckShared, NamesTheFilesThatShareABlock)
{
    const std::string dir = MakeTempDir();
    const std::string image = dir + "/vol.po";
    ASSERT_EQ(MakeProDOSImage(image, "CHECK", 280,
                              { File("ONE", PatternBytes(300, 1), 0x06), File("TWO", PatternBytes(300, 2), 0x06) }),
              "");
    std::string bytes = ReadHostFile(image);
    bytes[KeyPointerOffset(2)] = bytes[KeyPointerOffset(1)];
    bytes[KeyPointerOffset(2) + 1] = bytes[KeyPointerOffset(1) + 1];
    ASSERT_TRUE(WriteHostFile(image, bytes));
    const testcommon::RunResult r = Korvane({ "check", image });
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("ONE, TWO share block 7"), std::string::npos) << r.out;
    RemoveTree(dir);
}

/* DOS keeps its map in the VTOC by track and sector: a sector in use marked free is found and mended. */
TEST(CheckDOS, SectorMarkedFreeIsMended)
{
    const std::string dir = MakeTempDir();
    const std::string image = dir + "/dos.do";
    ASSERT_EQ(MakeDOS33Image(image, 254, { File("HELLO", PatternBytes(600, 4), 0x06, 0x0800) }), "");
    std::string bytes = ReadHostFile(image);
    // VTOC at track 17 sector 0; the bitmap of track T starts at 0x38 + 4 * T. Mark all of track 18 free:
    // the file's sectors are allocated from the tracks next to the catalog.
    const size_t vtoc = 17 * 16 * 256;
    bytes[vtoc + 0x38 + 4 * 18] = (char) 0xFF;
    bytes[vtoc + 0x38 + 4 * 18 + 1] = (char) 0xFF;
    bytes[vtoc + 0x38 + 4 * 16] = (char) 0xFF;
    bytes[vtoc + 0x38 + 4 * 16 + 1] = (char) 0xFF;
    ASSERT_TRUE(WriteHostFile(image, bytes));
    const testcommon::RunResult r = Korvane({ "check", image });
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("used by files but marked free"), std::string::npos) << r.out;
    EXPECT_EQ(Korvane({ "check", image, "--fix-bitmap" }).status, 0);
    EXPECT_EQ(Korvane({ "check", image }).status, 0);
    EXPECT_TRUE(Korvane({ "cat", image, "HELLO" }).out == PatternBytes(600, 4));
    RemoveTree(dir);
}

}  // namespace
