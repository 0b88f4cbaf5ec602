/*
 * korvane check and --fix-bitmap on images damaged here, one case per kind of damage: the built
 * program runs as a user runs it, and its exit status, findings and the image afterwards are checked.
 */
#include "Programs.h"
#include "TestImages.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

extern char** environ;

using namespace testimages;
using Json = nlohmann::ordered_json;

namespace {

testcommon::RunResult Korvane(const std::vector<std::string>& args)
{
    return testcommon::RunCaptured(KORVANE_BIN, args, { "LC_ALL=C", "TZ=UTC" });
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

/* ---------------------------------------------------------------------------------------------- */
/* DOS 3.3: track/sector lists and catalog chains that loop or leave the disk */

constexpr int kCatalogTrack = 17;
constexpr int kFirstCatalogSector = 15;
constexpr int kEntryStart = 0x0B;       // the first catalog entry; its T/S list track and sector lead

/* Reads a DOS sector of the image through the library (it knows the image's order), lets fn change
   it, and writes it back. */
void PatchDOSSector(const std::string& path, int track, int sector, const std::function<void(uint8_t*)>& fn)
{
    DiskImgLib::Global::AppInit();
    DiskImgLib::DiskImg img;
    ASSERT_EQ(img.OpenImage(path.c_str(), '/', false), DiskImgLib::kDIErrNone);
    ASSERT_EQ(img.AnalyzeImage(), DiskImgLib::kDIErrNone);
    uint8_t buf[256];
    ASSERT_EQ(img.ReadTrackSector(track, sector, buf), DiskImgLib::kDIErrNone);
    fn(buf);
    ASSERT_EQ(img.WriteTrackSector(track, sector, buf), DiskImgLib::kDIErrNone);
    ASSERT_EQ(img.CloseImage(), DiskImgLib::kDIErrNone);
}

/* The track and sector of the n-th (from 0) T/S list sector of the catalog's first file. */
std::pair<int, int> TSListOfFirstFile(const std::string& path, int n)
{
    std::pair<int, int> at;
    PatchDOSSector(path, kCatalogTrack, kFirstCatalogSector,
                   [&](uint8_t* cat) { at = { cat[kEntryStart], cat[kEntryStart + 1] }; });
    for (int i = 0; i < n; i++)
        PatchDOSSector(path, at.first, at.second, [&](uint8_t* list) { at = { list[1], list[2] }; });
    return at;
}

struct DOSCase {
    const char* name;
    std::function<void(const std::string&)> damage;
    const char* kind;
    const char* text;           // in the check output
    bool volumeRefused;         // the reader refuses the volume (else it lists BIG as damaged)
};

void PrintTo(const DOSCase& c, std::ostream* os)
{
    *os << c.name;
}

class CheckDOSLoops : public ::testing::TestWithParam<DOSCase> {};

TEST_P(CheckDOSLoops, ReportedNamingTheFileAndNothingHangs)
{
    const DOSCase& c = GetParam();
    const std::string dir = MakeTempDir();
    const std::string image = dir + "/dos.do";
    // BIG needs two T/S lists (more than 122 sectors).
    ASSERT_EQ(MakeDOS33Image(image, 254,
                             { File("BIG", PatternBytes(40000, 5), 0x06, 0x2000), File("SMALL", PatternBytes(600, 6), 0x06) }),
              "");
    c.damage(image);

    const testcommon::RunResult json = Korvane({ "check", image, "--json" });
    const Json out = Json::parse(json.out, nullptr, false);
    ASSERT_FALSE(out.is_discarded()) << json.out << json.err;
    EXPECT_EQ(json.status, 1);
    std::vector<std::string> kinds;
    for (const Json& p : out["volumes"][0]["problems"])
        kinds.push_back(p["kind"].get<std::string>());
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), c.kind), kinds.end()) << json.out;
    const testcommon::RunResult text = Korvane({ "check", image });
    EXPECT_NE(text.out.find(c.text), std::string::npos) << text.out;

    // The reader ends: it lists BIG as damaged with the reason and reads the other file, or refuses
    // the volume whose catalog loops.
    const testcommon::RunResult ls = Korvane({ "ls", "-l", image });
    if (c.volumeRefused) {
        // ls and info name the file and say what check says, and show nothing of the volume.
        for (const char* verb : { "ls", "info" }) {
            SCOPED_TRACE(verb);
            const testcommon::RunResult r = Korvane({ verb, image });
            EXPECT_EQ(r.status, 1);
            EXPECT_TRUE(r.out.empty()) << r.out;
            EXPECT_NE(r.err.find(image + ": the DOS 3.3 volume cannot be read: " + c.text), std::string::npos)
                << r.err;
        }
        EXPECT_NE(ls.status, 0) << ls.out;
        EXPECT_EQ(Korvane({ "check", image, "--fix-bitmap" }).status, 1);
        RemoveTree(dir);
        return;
    }
    EXPECT_EQ(ls.status, 0) << ls.err;
    EXPECT_NE(ls.out.find("BIG  (damaged: its track/sector list"), std::string::npos) << ls.out;
    const testcommon::RunResult cat = Korvane({ "cat", image, "BIG" });
    EXPECT_NE(cat.status, 0);
    EXPECT_TRUE(cat.out.empty()) << "no bytes of a file whose T/S list is damaged";
    EXPECT_NE(cat.err.find("its track/sector list"), std::string::npos) << cat.err;
    EXPECT_TRUE(Korvane({ "cat", image, "SMALL" }).out == PatternBytes(600, 6));
    RemoveTree(dir);
}

const DOSCase kDOSCases[] = {
    { "ts_list_links_to_itself",
      [](const std::string& image) {
          const auto [t, s] = TSListOfFirstFile(image, 0);
          PatchDOSSector(image, t, s, [&](uint8_t* list) { list[1] = (uint8_t) t, list[2] = (uint8_t) s; });
      },
      "damaged-entry", "BIG: its track/sector list loops: the list sector at track", false },
    { "ts_list_links_back",
      [](const std::string& image) {
          const auto first = TSListOfFirstFile(image, 0);
          const auto second = TSListOfFirstFile(image, 1);
          PatchDOSSector(image, second.first, second.second, [&](uint8_t* list) {
              list[1] = (uint8_t) first.first, list[2] = (uint8_t) first.second;
          });
      },
      "damaged-entry", "links back to track", false },
    { "ts_list_leaves_the_disk",
      [](const std::string& image) {
          const auto [t, s] = TSListOfFirstFile(image, 0);
          PatchDOSSector(image, t, s, [](uint8_t* list) { list[1] = 60, list[2] = 3; });
      },
      "damaged-entry", "BIG: its track/sector list links to track 60 sector 3, outside the disk", false },
    { "ts_pair_leaves_the_disk",
      [](const std::string& image) {
          const auto [t, s] = TSListOfFirstFile(image, 0);
          PatchDOSSector(image, t, s, [](uint8_t* list) { list[0x0C + 2 * 5] = 40; });
      },
      "damaged-entry", "BIG: its track/sector list names track 40", false },
    { "catalog_links_back",
      [](const std::string& image) {
          // Far enough down the chain that the disk still reads as DOS.
          PatchDOSSector(image, kCatalogTrack, 5, [](uint8_t* cat) { cat[1] = kCatalogTrack, cat[2] = 12; });
      },
      "catalog-loop", "the catalog's sector chain loops: track 17 sector 5 links back to track 17 sector 12", true },
};

INSTANTIATE_TEST_SUITE_P(Damage, CheckDOSLoops, ::testing::ValuesIn(kDOSCases),
                         [](const ::testing::TestParamInfo<DOSCase>& info) { return std::string(info.param.name); });

/* On nibble disks too the looping catalog is found in the sectors the tracks hold, and named. */
TEST(CheckDOSLoopsOnNibbles, NamedLikeSectorImages)
{
    const std::string dir = MakeTempDir();
    for (const char* name : { "loop.woz", "loop.nib" }) {
        SCOPED_TRACE(name);
        const std::string image = dir + "/" + name;
        ASSERT_EQ(Korvane({ "create", image, "--fs", "dos33" }).status, 0);
        PatchDOSSector(image, kCatalogTrack, 5, [](uint8_t* cat) { cat[1] = kCatalogTrack, cat[2] = 12; });
        for (const char* verb : { "ls", "info", "check" }) {
            SCOPED_TRACE(verb);
            const testcommon::RunResult r = Korvane({ verb, image });
            EXPECT_EQ(r.status, 1);
            EXPECT_NE((r.out + r.err).find("the catalog's sector chain loops: track 17 sector 5 links back to track "
                                           "17 sector 12"),
                      std::string::npos)
                << r.out << r.err;
        }
    }
    RemoveTree(dir);
}

}  // namespace
