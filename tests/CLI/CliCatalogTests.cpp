/*
 * Command-line tests of what the listings say of each entry's space and of each volume's own
 * catalog layout, and of the dates AppleSingle files carry in and out.
 */
#include "AppleDouble.h"
#include "CliPrograms.h"
#include "Fixtures.h"
#include "TestImages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

using namespace testimages;
using namespace clitest;

namespace {

// Runs the command-line program on small images built in a temporary directory and compares what
// it prints with counts and layouts worked out by hand. Block counts are read from ls --json
// through ListedEntry and checked again in the text of ls -l; the catalog tests split the output
// with Lines and mostly compare whole lines, so column widths matter. Images come from the test
// builders or, for HFS, from the program's own create and add with AppleSingle files made here.
// The date tests also decode an extracted file directly. Lines drops a last piece that has no
// newline after it.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

/* The entry of ls --json at a path; null when it is not listed. */
Json ListedEntry(const std::string& image, const std::string& path)
{
    RunResult r = Korvane({ "ls", image, "--json" });
    const Json list = ParseJson(r.out);
    // Output that is not an array falls through to the null value, as a path not found does, so
    // callers assert is_object before reading fields.
    if (list.is_array()) {
        for (const Json& e : list) {
            if (e["path"] == path)
                return e;
        }
    }
    return Json();
}

/* An AppleSingle file with the given forks, Finder codes (0: none), ProDOS type and dates. */
std::string AppleSingleBytes(const std::string& data, const std::string& rsrc, uint32_t typeCode, uint32_t creator,
                             uint32_t fileType, uint32_t auxType, int64_t created, int64_t modified)
{
    AppleDoubleData facts;
    facts.dataFork = std::vector<uint8_t>(data.begin(), data.end());
    // An empty string leaves the fork unset, which says the file has no resource fork rather than
    // one of length zero.
    if (!rsrc.empty())
        facts.resourceFork = std::vector<uint8_t>(rsrc.begin(), rsrc.end());
    // With both codes zero the Finder information is left out altogether, as in a file that
    // carries ProDOS information alone; ProDOSTypedFileOnHFSKeepsItsType depends on that.
    if (typeCode != 0 || creator != 0) {
        std::array<uint8_t, 32> info{};
        for (int i = 0; i < 4; i++) {
            // The codes are stored high byte first, type in bytes 0 to 3 and creator in 4 to 7:
            // for 0x54455854, i = 0 shifts by 24 and stores 0x54, the letter T. The other 24 bytes
            // stay zero.
            info[i] = (uint8_t) (typeCode >> (24 - 8 * i));
            info[4 + i] = (uint8_t) (creator >> (24 - 8 * i));
        }
        facts.finderInfo = info;
    }
    facts.access = 0xC3;
    facts.fileType = fileType;
    facts.auxType = auxType;
    // Both dates are given here in seconds since 1970, as UTC returns them; the count from 2000
    // belongs to the encoded file.
    facts.creationDate = created;
    facts.modificationDate = modified;
    const std::vector<uint8_t> bytes = AppleDouble::EncodeSingle(facts);
    return std::string(bytes.begin(), bytes.end());
}

// Four-character codes packed into a number, first letter in the high byte; the catalog shows the
// pair as TEXT/ttxt.
constexpr uint32_t kTEXT = 0x54455854, kTtxt = 0x74747874;

/* Seconds since 1970 of a UTC time. */
int64_t UTC(int year, int month, int day, int hour, int minute, int second = 0)
{
    // struct tm counts years from 1900 and months from 0, hence the two subtractions.
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    // timegm reads the fields as UTC where mktime would use local time, so the expected texts hold
    // in any time zone.
    return (int64_t) timegm(&t);
}

// Gives each test a directory of its own, removed afterwards, so tests can reuse short names such
// as p.po without meeting one another's files.
class CliCatalog : public ::testing::Test {
protected:
    void SetUp() override { fDir = MakeTempDir(); }
    void TearDown() override { RemoveTree(fDir); }

    /* An HFS volume made by the command line with the AppleSingle files added. */
    std::string MakeHFS(const std::vector<std::pair<std::string, std::string>>& appleSingles)
    {
        // The name is fixed, so a second call within one test would aim at the same image.
        const std::string image = fDir + "/h.po";
        RunResult r = Korvane({ "create", image, "--fs", "hfs", "--size", "800k", "--name", "Mac" });
        // EXPECT is used because ASSERT returns without a value and cannot stand in a function
        // returning a string. A failure is recorded, and the path is still handed back.
        EXPECT_EQ(r.status, 0) << r.err;
        for (const auto& [name, bytes] : appleSingles) {
            // The host file's name becomes the entry's name on the volume, which is how the tests
            // find it again.
            EXPECT_TRUE(WriteHostFile(fDir + "/" + name, bytes));
            r = Korvane({ "add", image, fDir + "/" + name });
            EXPECT_EQ(r.status, 0) << r.err;
        }
        return image;
    }

    std::string fDir;
};

/* ---------------------------------------------------------------------------------------------- */
/* The space of each entry, as each file system's catalog counts it. */

TEST_F(CliCatalog, BlocksAsEachFileSystemCountsThem)
{
    const std::string prodos = fDir + "/p.po", dos = fDir + "/d.do", pascal = fDir + "/pas.po",
                      cpm = fDir + "/c.do";
    // 128 KB of zeros, then three bytes: a tree whose first 256 blocks are holes.
    const std::string sparse = std::string(128 * 1024, '\0') + "end";
    // The image builders return an error text, empty on success, so comparing with an empty string
    // prints the reason when one fails.
    ASSERT_EQ(MakeProDOSImage(prodos, "P", 280,
                              { File("ONE", PatternBytes(512)), File("SAPLING", PatternBytes(600)),
                                File("SPARSE", sparse), Forked("FORKED", PatternBytes(700), PatternBytes(300)),
                                Dir("DIR") }),
              "");
    // 31,488 bytes of text are 123 data sectors: one more than a T/S list holds.
    ASSERT_EQ(MakeDOS33Image(dos, 254, { File("SHORT", PatternBytes(12), 0x06), File("LONG", PatternBytes(31488), 0x04) }),
              "");
    ASSERT_EQ(MakePascalImage(pascal, "PAS", { File("A.TEXT", PatternBytes(1024), 0x03), File("B.DATA", PatternBytes(1)) }),
              "");
    // The number after the type counts 128-byte records: 24 records are 3,072 bytes, filling the
    // three 1 KB blocks listed after it.
    ASSERT_EQ(MakeCPMImage(cpm, { { "THREE", "COM", 24, { 2, 3, 4 } }, { "ONE", "TXT", 1, { 5 } } }), "");
    const std::string hfs = MakeHFS({ { "forked", AppleSingleBytes(PatternBytes(1000), PatternBytes(600), kTEXT, kTtxt,
                                                                   0x04, 0, UTC(2001, 1, 1, 0, 0), UTC(2001, 1, 1, 0, 0)) } });

    // The expected counts include the blocks that hold a file together. FORKED is 700 bytes in two
    // blocks plus an index, 300 bytes in one block, and the key block: 5. LONG is 123 data sectors
    // plus two lists: 125. On HFS 1,000 and 600 bytes take two blocks apiece: 4.
    const struct Case {
        const char* what;
        std::string image;
        const char* path;
        int blocks, blockSize;
    } kCases[] = {
        { "ProDOS seedling", prodos, "ONE", 1, 512 },
        { "ProDOS sapling: two data blocks and the index", prodos, "SAPLING", 3, 512 },
        { "ProDOS sparse tree: master, one index, one data block", prodos, "SPARSE", 3, 512 },
        { "ProDOS extended: key block and both forks", prodos, "FORKED", 5, 512 },
        { "ProDOS folder", prodos, "DIR", 1, 512 },
        { "DOS binary: header and data in one sector, and the T/S list", dos, "SHORT", 2, 256 },
        { "DOS text of 123 sectors: two T/S lists", dos, "LONG", 125, 256 },
        { "Pascal file of two blocks", pascal, "A.TEXT", 2, 512 },
        { "Pascal file of one byte", pascal, "B.DATA", 1, 512 },
        { "CP/M file of three 1 KB blocks", cpm, "0:THREE.COM", 6, 512 },
        { "CP/M file of one 1 KB block", cpm, "0:ONE.TXT", 2, 512 },
        { "HFS data and resource fork, each in whole allocation blocks", hfs, "forked", 4, 512 },
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        const Json e = ListedEntry(c.image, c.path);
        ASSERT_TRUE(e.is_object()) << c.path << " not listed";
        EXPECT_EQ(e["blocks"], c.blocks);
        // CP/M counts are given in 512-byte units although its blocks are 1 KB, so three blocks
        // are expected as 6.
        EXPECT_EQ(e["blockSize"], c.blockSize);
        // ls -l shows the same count in its own column (a folder lists what it holds).
        if (e["kind"] != "file")
            continue;
        const std::string lines = Korvane({ "ls", "-l", c.image, c.path }).out;
        const std::string unit = c.blockSize == 256 ? "Sectors" : "Blocks";
        // The column heading follows the unit: 256-byte units are headed Sectors and 512-byte
        // units Blocks.
        EXPECT_NE(lines.find(" " + unit + "  Modified"), std::string::npos) << lines;
        // The spaces on both sides keep a count of 2 from matching inside 12 or 125.
        EXPECT_NE(lines.find(" " + std::to_string(c.blocks) + "  "), std::string::npos) << lines;
    }
}

/* Disks other systems wrote: the counts their own catalogs printed, beside ours. */
TEST_F(CliCatalog, BlocksAgreeWithOtherToolsCatalogs)
{
    // The group numbers say which capture holds what, since DOS prints the count before the name
    // while ProDOS and Pascal print it after.
    const struct Fixture {
        const char* image;
        const char* row;  // a catalog row: the name and the count, as the listing prints them
        int nameGroup, countGroup;
    } kFixtures[] = {
        { "images/a2kit/dos33-bigfiles.do", "^[ *][A-Z] (\\d{3}) (.+?) *$", 2, 1 },
        { "images/a2kit/dos33-smallfiles.dsk", "^[ *][A-Z] (\\d{3}) (.+?) *$", 2, 1 },
        { "images/a2kit/dos33-ren-del.do", "^[ *][A-Z] (\\d{3}) (.+?) *$", 2, 1 },
        { "images/a2kit/prodos-bigfiles.dsk", "^[ *]([A-Z][A-Z0-9.]*) +[A-Z$][A-Z0-9]{2} +(\\d+) ", 1, 2 },
        { "images/a2kit/prodos-fill-dirs.dsk", "^[ *]([A-Z][A-Z0-9.]*) +[A-Z$][A-Z0-9]{2} +(\\d+) ", 1, 2 },
        { "images/a2kit/prodos-smallfiles.do", "^[ *]([A-Z][A-Z0-9.]*) +[A-Z$][A-Z0-9]{2} +(\\d+) ", 1, 2 },
        { "images/a2kit/pascal-smallfiles.do", "^([A-Z][A-Z0-9.]*) +(\\d+) +\\d+-[A-Za-z]+-\\d+ ", 1, 2 },
    };
    for (const Fixture& f : kFixtures) {
        SCOPED_TRACE(f.image);
        const std::string image = testcommon::FixturePath(f.image);
        // The saved listing lies beside its image, under the image's full name with .expect.txt
        // added.
        std::ifstream listing(image + ".expect.txt");
        // Both files must be present. The skip leaves the test at once, so images further down the
        // table are not reached.
        if (!FileExists(image) || !listing) {
            GTEST_SKIP() << "no fixture at " << image;
        }
        const std::regex row(f.row);
        const std::vector<std::string> ours = Lines(Korvane({ "catalog", image }).out);
        int compared = 0;
        for (std::string line; std::getline(listing, line);) {
            // Blank lines, lines starting with # and whatever does not look like a catalog row are
            // passed over, as is a row whose captured name is the heading NAME.
            std::smatch m;
            if (line.empty() || line[0] == '#' || !std::regex_search(line, m, row) || m[f.nameGroup] == "NAME")
                continue;
            const Json e = ListedEntry(image, m[f.nameGroup]);
            ASSERT_TRUE(e.is_object()) << m[f.nameGroup] << " not listed";
            // stoi reads decimal despite leading zeros, so a DOS count of 010 compares as 10.
            EXPECT_EQ(e["blocks"], std::stoi(m[f.countGroup])) << line;
            // Our catalog prints the row as that listing does, up to where it ends.
            while (!line.empty() && line.back() == ' ')
                line.pop_back();
            // rfind with position 0 tests only the start of the line, so our row may go on with
            // columns the saved listing lacks, such as the byte length after a DOS name. Trailing
            // padding is cut first because ours has text further along.
            EXPECT_TRUE(std::any_of(ours.begin(), ours.end(), [&](const std::string& o) { return o.rfind(line, 0) == 0; }))
                << "no catalog line starts with \"" << line << "\"";
            compared++;
        }
        // Without this, a pattern that matched no row at all would let the image pass with nothing
        // compared.
        EXPECT_GT(compared, 0) << "no catalog rows read";
    }
}

/* ---------------------------------------------------------------------------------------------- */
/* catalog: each volume in its own layout. */

TEST_F(CliCatalog, DOSListsAsCatalogDoes)
{
    const std::string image = fDir + "/d.do";
    Entry locked = File("HELLO", PatternBytes(100), 0xFC, 0x0801);
    // This access value makes the entry locked, which the catalog shows as the asterisk before its
    // type letter.
    locked.access = 0x01;
    ASSERT_EQ(MakeDOS33Image(image, 17, { locked, File("NOTES", PatternBytes(300), 0x04) }), "");
    // HELLO needs one sector for 102 bytes and one for its list, NOTES two and one: 5 sectors.
    // Tracks 0 and 17 add 2 x 16 = 32, so 37 are used and 560 - 37 = 523 are free.
    RunResult r = Korvane({ "catalog", image });
    ASSERT_EQ(r.status, 0) << r.err;
    // An Applesoft program keeps a 2-byte length before its 100 bytes; the text file takes two
    // sectors; each has a T/S list. Tracks 0 and 17 are the volume's own.
    EXPECT_EQ(Lines(r.out), (std::vector<std::string>{
                                "",
                                "DISK VOLUME 17",
                                "",
                                "*A 002 HELLO                               100  A=$0801",
                                " T 003 NOTES                               300",
                                "",
                                "SECTORS FREE: 523   SECTORS USED: 37   TOTAL SECTORS: 560",
                            }));
}

// Checks that a subdirectory gets a section of its own, with path, heading and footer, after the
// directory that holds it.
TEST_F(CliCatalog, ProDOSListsEachDirectoryAsBasicSystemDoes)
{
    const std::string image = fDir + "/p.po";
    // One fixed time serves all the entries, so the modified and created columns read alike. The
    // hour is padded with a space, not a zero.
    const time_t when = (time_t) UTC(1986, 3, 12, 9, 5);
    ASSERT_EQ(MakeProDOSImage(image, "WORK", 280,
                              { File("README", "hello", 0x04, 0x0050, when), Dir("DOCS", when),
                                File("DOCS:PROG", PatternBytes(600), 0x06, 0x2000, when) }),
              "");
    RunResult r = Korvane({ "catalog", image });
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string header =
        " NAME            TYPE BLOCKS  MODIFIED         CREATED          ENDFILE SUBTYPE     RSRC";
    // 7 blocks hold the boot blocks, the volume directory and the bitmap.
    const std::string footer = "BLOCKS FREE:  268     BLOCKS USED:   12     TOTAL BLOCKS:  280";
    // README takes 1 block, DOCS 1 and PROG 3 (two of data and an index); with the 7 of the volume
    // that makes 12 used and 280 - 12 = 268 free. The footer counts the whole volume and so is the
    // same under both directories. The subtype of a text file is a decimal record length, $0050
    // printed as 80, while a binary file shows its address in hex.
    EXPECT_EQ(Lines(r.out), (std::vector<std::string>{
                                "",
                                "/WORK",
                                "",
                                header,
                                "",
                                " README          TXT       1  12-MAR-86  9:05  12-MAR-86  9:05        5 R=   80",
                                " DOCS            DIR       1  12-MAR-86  9:05  12-MAR-86  9:05      512",
                                "",
                                footer,
                                "",
                                "/WORK/DOCS",
                                "",
                                header,
                                "",
                                " PROG            BIN       3  12-MAR-86  9:05  12-MAR-86  9:05      600 A=$2000",
                                "",
                                footer,
                            }));
}

// Checks the starting block and the bytes used in the last block, which this layout prints for
// each file.
TEST_F(CliCatalog, PascalListsAsTheFilerDoes)
{
    const std::string image = fDir + "/pas.po";
    ASSERT_EQ(MakePascalImage(image, "BOOT", { File("HELLO.TEXT", PatternBytes(1024), 0x03), File("X.DATA", PatternBytes(700)) }),
              "");
    RunResult r = Korvane({ "catalog", image });
    ASSERT_EQ(r.status, 0) << r.err;
    // The writer dates a Pascal file on the day it is written.
    char today[16];
    const time_t now = time(nullptr);
    struct tm t = {};
    // The expected day is taken in UTC, not in the machine's own zone.
    gmtime_r(&now, &t);
    static const char* const kMonths[] = { "Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec" };
    // tm_year counts from 1900, so 2024 is held as 124 and the remainder gives 24.
    snprintf(today, sizeof(today), "%d-%s-%02d", t.tm_mday, kMonths[t.tm_mon], t.tm_year % 100);
    // The width must not be less than the text's length, as the unsigned subtraction would wrap.
    // Dates have 8 or 9 characters, so a one-digit day gets one space in front.
    auto pad = [](const std::string& s, size_t width) { return std::string(width - s.size(), ' ') + s; };
    // The directory takes blocks 2 to 5; files follow from block 6.
    EXPECT_EQ(Lines(r.out), (std::vector<std::string>{
                                "BOOT:",
                                "HELLO.TEXT         2 " + pad(today, 9) + "     6   512  Textfile",
                                "X.DATA             2 " + pad(today, 9) + "     8   188  Datafile",
                                "2/2 files <listed/in-dir>, 10 blocks used, 270 unused, 270 in largest",
                            }));
}

// Checks that files of different user numbers appear in one listing, with the number in the first
// column.
TEST_F(CliCatalog, CPMListsEveryUserNumber)
{
    const std::string image = fDir + "/c.do";
    // STAT has 41 records of 128 bytes, 5,248 in all, in six 1 KB blocks. README has 2 records,
    // 256 bytes, in one block; its empty type leaves that column blank, and the final 3 is its
    // user number.
    ASSERT_EQ(MakeCPMImage(image, { { "STAT", "COM", 41, { 2, 3, 4, 5, 6, 7 } }, { "README", "", 2, { 8 }, 3 } }), "");
    RunResult r = Korvane({ "catalog", image });
    ASSERT_EQ(r.status, 0) << r.err;
    // The volume reports no free space, so there is no footer.
    EXPECT_EQ(Lines(r.out), (std::vector<std::string>{
                                "",
                                "A: (all user numbers)",
                                "",
                                "User  Name     Typ    Size     Bytes  Acc",
                                "   0  STAT     COM      6k      5248  R/W",
                                "   3  README            1k       256  R/W",
                            }));
}

// Checks that the Kind column is worded from the type code, with both codes after it, and that a
// file without a resource fork has a blank there.
TEST_F(CliCatalog, HFSListsAsAFinderListView)
{
    const int64_t created = UTC(1991, 5, 13, 8, 30), modified = UTC(1998, 12, 24, 17, 45);
    const std::string image = MakeHFS({ { "Read Me", AppleSingleBytes("hello there", "", kTEXT, kTtxt, 0x04, 0, created,
                                                                      modified) },
                                        { "Tool", AppleSingleBytes(PatternBytes(1500), PatternBytes(200), 0x4150504C,
                                                                   0x3F3F3F3F, 0xB3, 0, created, modified) } });
    RunResult r = Korvane({ "catalog", image });
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = Lines(r.out);
    // Must stop the test when the count differs, since the lines below are taken by position.
    ASSERT_EQ(lines.size(), 8u) << r.out;
    // Tool uses three 512-byte blocks for 1,500 bytes and one for 200, so 2K; the 11 bytes of Read
    // Me take one block, shown as 1K. The question marks are escaped because two of them followed
    // by a closing parenthesis form a trigraph where trigraphs are enabled.
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 7), (std::vector<std::string>{
        "",
        "Mac",
        "",
        "Name                                Size  Kind                                  Data       Rsrc  Last Modified     Created",
        "Read Me                               1K  text document (TEXT/ttxt)               11             1998-12-24 17:45  1991-05-13 08:30",
        "Tool                                  2K  application (APPL/\?\?\?\?)               1500        200  1998-12-24 17:45  1991-05-13 08:30",
        "",
    }));
    // The text after the item count is not compared.
    EXPECT_EQ(lines[7].rfind("2 items, ", 0), 0u) << lines[7];
}

// Checks the general layout, used here for a NuFX archive. The heading comes from the image's file
// name without its extension, as a.shk gives a:.
TEST_F(CliCatalog, OtherFileSystemsListInPlainColumns)
{
    // A file archive keeps no blocks: its count shows as "-".
    const std::string image = fDir + "/a.shk", host = fDir + "/notes.txt";
    ASSERT_EQ(Korvane({ "create", image, "--fs", "nufx" }).status, 0);
    ASSERT_TRUE(WriteHostFile(host, "some notes\n"));
    ASSERT_EQ(Korvane({ "add", image, host }).status, 0);
    RunResult r = Korvane({ "catalog", image });
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = Lines(r.out);
    ASSERT_GE(lines.size(), 5u) << r.out;
    EXPECT_EQ(lines[1], "a:");
    EXPECT_EQ(lines[3], "Name                      Type  Aux     Blocks        Data      Rsrc  Modified          Access");
    // The row is compared up to the Modified column and again over its last eight characters,
    // which leaves out the date in between, as the test does not set it.
    const std::string row = "notes.txt                 NON   $0000        -          11            ";
    EXPECT_EQ(lines[4].substr(0, row.size()), row);
    EXPECT_EQ(lines[4].substr(lines[4].size() - 8), "  dn--wr");
}

// Puts a DOS 3.3 volume inside a ProDOS disk, so that one image holds entries counted in blocks
// and entries counted in sectors.
TEST_F(CliCatalog, VolumesInsideAnImageEachKeepTheirOwnUnit)
{
    const std::string disk = fDir + "/big.po", dos = fDir + "/d.do";
    ASSERT_EQ(MakeProDOSImage(disk, "BIG", 1600, { File("README", PatternBytes(600), 0x04) }), "");
    ASSERT_EQ(MakeDOS33Image(dos, 9, { File("HELLO", PatternBytes(300), 0x04) }), "");
    ASSERT_TRUE(EmbedVolumesInProDOSTail(disk, { dos }));

    // Blocks and sectors in one listing: the column says neither, each count says which.
    RunResult r = Korvane({ "ls", "-l", disk });
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = Lines(r.out);
    ASSERT_GE(lines.size(), 4u) << r.out;
    // With mixed units the heading reads Used, in place of the Blocks or Sectors of a single
    // volume.
    EXPECT_NE(lines[0].find("  Rsrc     Used  Modified"), std::string::npos) << lines[0];
    // Both files count 3, by different sums: README is two 512-byte blocks and an index, HELLO two
    // 256-byte sectors and its list. The unit after the number tells them apart.
    EXPECT_NE(r.out.find("   3 blk  "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("   3 sec  "), std::string::npos) << r.out;

    r = Korvane({ "catalog", disk });
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string text = r.out;
    // The inner volume starts with a line naming it and its format, followed by the ordinary DOS
    // layout with its own disk volume number.
    const size_t volume = text.find("\nVolume _DOS009 (DOS 3.3)\n\nDISK VOLUME 9\n\n T 003 HELLO ");
    EXPECT_NE(volume, std::string::npos) << text;
    // The outer volume's rows must come before the inner volume. If the README row were absent,
    // find would return the largest size_t and the comparison would fail too.
    EXPECT_LT(text.find(" README          TXT       3 "), volume) << text;
}

// Checks that --tree prints bare names, two spaces deeper per folder, with none of the catalog's
// columns or footers. A comes out before DOCS although it was added last.
TEST_F(CliCatalog, TreeKeepsTheIndentedNames)
{
    const std::string image = fDir + "/p.po";
    ASSERT_EQ(MakeProDOSImage(image, "WORK", 280, { Dir("DOCS"), File("DOCS:NOTE", "x"), File("A", "y") }), "");
    EXPECT_EQ(Korvane({ "catalog", image, "--tree" }).out, "A\nDOCS\n  NOTE\n");
}

/* ---------------------------------------------------------------------------------------------- */
/* AppleSingle dates: in on add, out on extract --applesingle, and back in again. */

TEST_F(CliCatalog, AppleSingleDatesRoundTrip)
{
    // Before 2000, so the dates are negative in the file; ProDOS keeps whole minutes.
    const int64_t created = UTC(1987, 6, 1, 9, 30), modified = UTC(1999, 12, 31, 23, 59);
    // The two cases take different routes: the ProDOS one has a file type and address but no
    // Finder codes, while the HFS one has Finder codes and a resource fork.
    const struct Case {
        const char* fs;
        const char* size;
        std::string bytes;
    } kCases[] = {
        { "prodos", "140k", AppleSingleBytes("ten bytes!", "", 0, 0, 0x06, 0x2000, created, modified) },
        { "hfs", "800k", AppleSingleBytes("ten bytes!", "fork", kTEXT, kTtxt, 0x04, 0, created, modified) },
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.fs);
        // The file system's name is part of each path because both cases share one directory.
        const std::string first = fDir + "/" + c.fs + "1.po", second = fDir + "/" + c.fs + "2.po";
        const std::string in = fDir + "/" + c.fs + ".as", out = fDir + "/" + c.fs + "-out";
        ASSERT_TRUE(WriteHostFile(in, c.bytes));
        ASSERT_EQ(Korvane({ "create", first, "--fs", c.fs, "--size", c.size, "--name", "ONE" }).status, 0);
        ASSERT_EQ(Korvane({ "create", second, "--fs", c.fs, "--size", c.size, "--name", "TWO" }).status, 0);

        RunResult r = Korvane({ "add", first, in });
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string name = c.fs;  // the host name without ".as"
        const Json added = ListedEntry(first, name);
        ASSERT_TRUE(added.is_object()) << Korvane({ "ls", first }).out;
        // The dates are spelled out as text, so the UTC helper is not checked merely against
        // itself.
        EXPECT_EQ(added["created"], "1987-06-01T09:30:00Z");
        EXPECT_EQ(added["modified"], "1999-12-31T23:59:00Z");

        r = Korvane({ "extract", "--applesingle", first, name, "-C", out });
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string written = ReadHostFile(out + "/" + name);
        // Decoding the extracted file with the library shows that the dates reached the file
        // itself, apart from how a second add would read them.
        const std::optional<AppleDoubleData> facts =
            AppleDouble::Decode((const uint8_t*) written.data(), written.size());
        // Has to be an ASSERT, as the lines below read through the optional.
        ASSERT_TRUE(facts.has_value());
        EXPECT_EQ(facts->creationDate, created);
        EXPECT_EQ(facts->modificationDate, modified);

        // The extracted file has no .as ending, yet its forks and dates are expected to be
        // unpacked again, so add must know AppleSingle by its contents.
        r = Korvane({ "add", second, out + "/" + name });
        ASSERT_EQ(r.status, 0) << r.err;
        Json again = ListedEntry(second, name);
        ASSERT_TRUE(again.is_object());
        // The second volume's entry is compared with the first one's, so a type, length or date
        // lost on the way out or back in shows here.
        for (const char* key : { "created", "modified", "fileType", "auxType", "dataLength", "rsrcLength" })
            EXPECT_EQ(again[key], added[key]) << key;
    }
}

/* An AppleSingle file from an Apple II tool (ProDOS information, no Finder information) on HFS: the
 * volume stores the codes for the ProDOS type, and the listing shows those codes. */
TEST_F(CliCatalog, ProDOSTypedFileOnHFSKeepsItsType)
{
    const std::string image = MakeHFS({ { "prog", AppleSingleBytes("code", "", 0, 0, 0x06, 0x2000, 0, 0) } });
    const Json e = ListedEntry(image, "prog");
    ASSERT_TRUE(e.is_object());
    // HFS has no field for a ProDOS type, so these two values are read back from the
    // four-character codes checked below.
    EXPECT_EQ(e["fileType"], 0x06);
    EXPECT_EQ(e["auxType"], 0x2000);
    // The type code carries the file type in its second byte and the auxiliary type in the last
    // two. $20 prints as a space, while $06 and $00 are unprintable and show as dots.
    EXPECT_EQ(e["hfsType"], "p. .");  // 'p', $06, $20, $00
    EXPECT_EQ(e["hfsCreator"], "pdos");
    // The catalog words the kind from the ProDOS type and address here, not from the raw codes.
    EXPECT_NE(Korvane({ "catalog", image }).out.find("  ProDOS BIN file ($2000)  "), std::string::npos);
}

}  // namespace
