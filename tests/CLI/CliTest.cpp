/*
 * Command-line tests: the built korvane and korvane-metadata programs run as a user runs them, on
 * images made here with the library's writers (and, where present, on other tools' images).
 */
#include "CliPrograms.h"
#include "Fixtures.h"
#include "Programs.h"
#include "TestImages.h"

#include "../Partitions/PartitionBuilders.h"
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

// Starts the korvane and korvane-metadata programs as child processes and judges them by exit
// status, standard output, standard error and the files they leave behind. A typical test builds
// an image in a temporary folder, runs one or more verbs on it, and compares the text exactly or
// reads it as JSON. CliImage builds one image for its whole suite, so its tests must leave that
// image as it is, while CliScratch and the classes derived from it give each test a folder of its
// own. Where verbs change an image, each step works on the file the process before it wrote, so
// their order matters. Tests that need other tools' disks skip when those are absent.
extern char** environ;

using namespace testimages;
using Json = nlohmann::ordered_json;

namespace {

using testcommon::RunResult;
using namespace clitest;

/* Every test process shares one time zone with its children. */
class UTCEnvironment : public ::testing::Environment {
public:
    // googletest calls this once, before the first test of the run, so images built by any suite
    // already see the zone set here.
    void SetUp() override
    {
        // The last argument makes setenv replace a TZ the machine already has. tzset then makes
        // the C library read it again; without that, local time conversions in this process could
        // keep the old zone and disagree with the children, which get TZ=UTC from kStableEnv.
        setenv("TZ", "UTC", 1);
        tzset();
    }
};
// Registration happens while globals are initialised, before any test can run. googletest owns the
// object from here on and deletes it itself, so nothing else may free it; the variable exists only
// to give the call a place to run.
const auto* gUTC = ::testing::AddGlobalTestEnvironment(new UTCEnvironment);

/* ---------------------------------------------------------------------------------------------- */

/* One ProDOS image with folders, a forked file and names out of order, shared by the suite. */
class CliImage : public ::testing::Test {
protected:
    // Runs once for the suite. The result of the build is kept in sBuildError rather than asserted
    // here, and SetUp checks it before each test, so a failed build is reported by every test
    // instead of leading to confusing failures later.
    static void SetUpTestSuite()
    {
        sDir = MakeTempDir();
        sImage = sDir + "/main.po";
        // One fixed time goes on all the entries, so the listing tests can expect a single literal
        // date: 2024-01-31 12:00.
        sWhen = MakeTime(2024, 1, 31, 12, 0);
        // 280 blocks of 512 bytes make 143360 bytes, the size the info test expects. Folders come
        // before what they hold, while ALPHA is deliberately last, so a listing that merely
        // followed creation order would fail the sorting tests. The writer takes ":" between path
        // parts where the program prints "/".
        sBuildError = MakeProDOSImage(sImage, "TESTVOL", 280,
                                      {
                                          File("README", "read me\n", 0x04, 0x0000, sWhen),
                                          Dir("DOCS", sWhen),
                                          File("DOCS:CHAP1", PatternBytes(100), 0x04, 0x0000, sWhen),
                                          Dir("DOCS:OLD", sWhen),
                                          File("DOCS:OLD:NOTE", PatternBytes(10, 3), 0x04, 0x0000, sWhen),
                                          Forked("FORKED", PatternBytes(700), PatternBytes(300, 7), sWhen),
                                          File("ZED", PatternBytes(20), 0xFC, 0x0801, sWhen),
                                          Dir("ALPHA", sWhen),
                                      });
    }
    static void TearDownTestSuite() { RemoveTree(sDir); }

    // A fatal failure in SetUp makes googletest skip the test body, so no test runs the program on
    // an image that was not built.
    void SetUp() override
    {
        ASSERT_EQ(sBuildError, "");
    }

    // Static because googletest makes a new CliImage object for each test; ordinary members would
    // not last from SetUpTestSuite to the tests.
    static std::string sDir, sImage, sBuildError;
    static time_t sWhen;
};

std::string CliImage::sDir, CliImage::sImage, CliImage::sBuildError;
time_t CliImage::sWhen;

// Checks the text form line by line and then the JSON form of the same facts. The text lines are
// searched for one at a time, so further lines or another order would not fail this test, but a
// changed label or column width would.
TEST_F(CliImage, InfoShowsLayersVolumeAndFreeSpace)
{
    RunResult r = Korvane({ "info", sImage });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    for (const char* line : { "Container:     Unadorned raw data\n", "Geometry:      35 tracks of 16 sectors, 280 blocks\n",
                              "Sector order:  ProDOS block ordering\n", "File system:   ProDOS\n",
                              "Volume name:   TESTVOL\n", "Read-only:     no\n", "Sub-volumes:   (none)\n" })
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "in:\n" << r.out;

    r = Korvane({ "info", sImage, "--json" });
    ASSERT_EQ(r.status, 0) << r.err;
    Json info = ParseJson(r.out);
    ASSERT_TRUE(info.is_object()) << r.out;
    EXPECT_EQ(info["fileSystem"], "ProDOS");
    EXPECT_EQ(info["volumeName"], "TESTVOL");
    EXPECT_EQ(info["outerFormat"], "(none)");
    EXPECT_EQ(info["geometry"]["blocks"], 280);
    // 280 blocks times 512 bytes; the same number follows from 35 tracks of 16 sectors of 256
    // bytes.
    EXPECT_EQ(info["size"], 143360);
    EXPECT_EQ(info["freeSpace"]["unitSize"], 512);
    EXPECT_EQ(info["freeSpace"]["totalUnits"], 280);
    // Only an upper bound is checked: the directories and files take some blocks, so the free
    // count must be below the total of 280, but the exact figure is left to the allocator.
    EXPECT_LT(info["freeSpace"]["freeUnits"].get<int>(), 280);
    EXPECT_EQ(info["readOnly"], false);
    EXPECT_TRUE(info["subVolumes"].empty());
}

// The whole output is compared, so both order and form count. Each folder comes directly before
// its contents, siblings are sorted by name, and ls marks folders with a trailing "/"; catalog
// --tree drops the slash and the parent path and indents by two spaces a level, so DOCS/OLD/NOTE
// becomes "    NOTE".
TEST_F(CliImage, LsListsTheTreeInPreOrderWithFoldersSorted)
{
    RunResult r = Korvane({ "ls", sImage });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "ALPHA/\nDOCS/\nDOCS/CHAP1\nDOCS/OLD/\nDOCS/OLD/NOTE\nFORKED\nREADME\nZED\n");

    r = Korvane({ "catalog", sImage, "--tree" });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "ALPHA\nDOCS\n  CHAP1\n  OLD\n    NOTE\nFORKED\nREADME\nZED\n");
}

// Fixes the JSON form that scripts depend on: one flat array in the same order as the plain
// listing, with the same keys in each object.
TEST_F(CliImage, LsJsonGivesOneObjectPerEntryInTheDesignedForm)
{
    RunResult r = Korvane({ "ls", sImage, "--json" });
    ASSERT_EQ(r.status, 0) << r.err;
    Json list = ParseJson(r.out);
    ASSERT_TRUE(list.is_array()) << r.out;

    const std::string date = "2024-01-31T12:00:00Z";
    // One expected row for each listed entry, in listing order. FORKED's count of 5 shows what is
    // included: one key block for the forked file, an index block and two data blocks for the
    // 700-byte data fork, and one block for the 300-byte resource fork.
    struct Want {
        const char* path;
        const char* kind;
        int fileType, auxType;
        const char* typeName;
        int64_t dataLength;  // -1: not checked (a folder's length is the volume's business)
        int64_t rsrcLength;  // -1: null
        int blocks;          // as the directory entry counts them, key and index blocks included
    } const kWants[] = {
        { "ALPHA", "dir", 0x0F, 0, "DIR", -1, -1, 1 },         { "DOCS", "dir", 0x0F, 0, "DIR", -1, -1, 1 },
        { "DOCS/CHAP1", "file", 0x04, 0, "TXT", 100, -1, 1 },  { "DOCS/OLD", "dir", 0x0F, 0, "DIR", -1, -1, 1 },
        { "DOCS/OLD/NOTE", "file", 0x04, 0, "TXT", 10, -1, 1 }, { "FORKED", "file", 0x06, 0, "BIN", 700, 300, 5 },
        { "README", "file", 0x04, 0, "TXT", 8, -1, 1 },        { "ZED", "file", 0xFC, 0x0801, "BAS", 20, -1, 1 },
    };
    // Fatal on purpose: the loop below uses one index for both list and kWants, so different sizes
    // would read past the end of the shorter one.
    ASSERT_EQ(list.size(), std::size(kWants));
    // Order matters in this list. Json is nlohmann's ordered_json, which keeps keys as they stood
    // in the text, so comparing the two vectors catches a reordered key as well as a missing or
    // added one.
    const std::vector<std::string> kKeys = { "path", "kind", "fileType", "auxType", "typeName", "dataLength",
                                             "rsrcLength", "blocks", "blockSize", "access", "created",
                                             "modified", "damaged" };
    for (size_t i = 0; i < list.size(); i++) {
        const Json& e = list[i];
        const Want& w = kWants[i];
        // Adds the entry's path to each failure message in this pass, since the checks below do
        // not name the entry themselves.
        SCOPED_TRACE(w.path);
        std::vector<std::string> keys;
        for (auto it = e.begin(); it != e.end(); ++it)
            keys.push_back(it.key());
        EXPECT_EQ(keys, kKeys);
        EXPECT_EQ(e["path"], w.path);
        EXPECT_EQ(e["kind"], w.kind);
        EXPECT_EQ(e["fileType"], w.fileType);
        EXPECT_EQ(e["auxType"], w.auxType);
        EXPECT_EQ(e["typeName"], w.typeName);
        // A negative number in the table means "do not compare" here, whereas for the resource
        // fork just below it means "must be null", which sets a file without that fork apart from
        // one whose fork is empty.
        if (w.dataLength >= 0) {
            EXPECT_EQ(e["dataLength"], w.dataLength);
        }
        if (w.rsrcLength < 0) {
            EXPECT_TRUE(e["rsrcLength"].is_null());
        } else {
            EXPECT_EQ(e["rsrcLength"], w.rsrcLength);
        }
        EXPECT_EQ(e["blocks"], w.blocks);
        EXPECT_EQ(e["blockSize"], 512);
        // 0xC3 sets the ProDOS destroy, rename, write and read bits (0x80, 0x40, 0x02, 0x01). The
        // long listing shows the same value as "dn--wr".
        EXPECT_EQ(e["access"], 0xC3);
        EXPECT_EQ(e["created"], date);
        EXPECT_EQ(e["modified"], date);
    }
}

/* Dates are written in UTC from the calendar: month ends, leap days and the last minute of a
 * year must come out as the date the file carries, whatever came before them. */
TEST(CliDates, LsJsonWritesEachDateAsItsCalendarDay)
{
    // The rows include both sides of a year's end, 29 February 2024 and 1 March 2000. The 2039
    // rows lie beyond January 2038, where a signed 32-bit count of seconds runs out. The last four
    // go to a later time, back to midnight, on to the next day and back again, so a result
    // remembered from the previous date would show.
    struct Case {
        int year, month, day, hour, minute;
        const char* text;
    } const kCases[] = {
        { 2024, 2, 29, 0, 0, "2024-02-29T00:00:00Z" },  { 2000, 3, 1, 9, 5, "2000-03-01T09:05:00Z" },
        { 1999, 12, 31, 23, 59, "1999-12-31T23:59:00Z" }, { 2023, 1, 1, 0, 1, "2023-01-01T00:01:00Z" },
        { 1985, 7, 4, 18, 30, "1985-07-04T18:30:00Z" },  { 2039, 11, 30, 12, 0, "2039-11-30T12:00:00Z" },
        // Times of one day after one another, and a day seen before after another day.
        { 2039, 11, 30, 23, 59, "2039-11-30T23:59:00Z" }, { 2039, 11, 30, 0, 0, "2039-11-30T00:00:00Z" },
        { 2039, 12, 1, 0, 0, "2039-12-01T00:00:00Z" },   { 2039, 11, 30, 7, 8, "2039-11-30T07:08:00Z" },
    };
    // Results are matched to rows by position. An eleventh file would be F10, which sorts between
    // F1 and F2 and would shift the rows after it.
    static_assert(std::size(kCases) <= 10, "names F0 to F9 list in this order");
    const std::string dir = MakeTempDir();
    const std::string image = dir + "/dates.po";
    std::vector<Entry> files;
    for (size_t i = 0; i < std::size(kCases); i++) {
        const Case& c = kCases[i];
        // The row number goes into the file name, so the name check below proves that entry i
        // really is the file made from row i. The content is a single byte because only the dates
        // matter.
        files.push_back(File("F" + std::to_string(i), "x", 0x04, 0x0000,
                             MakeTime(c.year, c.month, c.day, c.hour, c.minute)));
    }
    ASSERT_EQ(MakeProDOSImage(image, "DATES", 280, files), "");
    RunResult r = Korvane({ "ls", image, "--json" });
    ASSERT_EQ(r.status, 0) << r.err;
    Json list = ParseJson(r.out);
    ASSERT_EQ(list.size(), std::size(kCases));
    for (size_t i = 0; i < std::size(kCases); i++) {
        EXPECT_EQ(list[i]["path"], "F" + std::to_string(i));
        // Both dates are expected to be the one time given to File, so a writer that filled in
        // only one of them, or used the current time, would fail.
        EXPECT_EQ(list[i]["modified"], kCases[i].text);
        EXPECT_EQ(list[i]["created"], kCases[i].text);
    }
    RemoveTree(dir);
}

// Listing a folder gives its contents and not the folder's own line, listing a file gives just
// that file, and case and outer slashes in the argument make no difference. Paths in the output
// use the stored spelling, so "docs" still prints "DOCS/CHAP1".
TEST_F(CliImage, LsOfOneFolderOrFileMatchesNamesWithoutCase)
{
    struct Case {
        const char* path;
        int status;
        std::string out;
    } const kCases[] = {
        { "docs", 0, "DOCS/CHAP1\nDOCS/OLD/\nDOCS/OLD/NOTE\n" },
        { "/DOCS/old/", 0, "DOCS/OLD/NOTE\n" },
        { "docs/chap1", 0, "DOCS/CHAP1\n" },
        { "ALPHA", 0, "" },
        { "DOCS/NOPE", 1, "" },
    };
    for (const Case& c : kCases) {
        RunResult r = Korvane({ "ls", sImage, c.path });
        EXPECT_EQ(r.status, c.status) << c.path;
        EXPECT_EQ(r.out, c.out) << c.path;
        if (c.status != 0) {
            // The message repeats the path as the user typed it, after the image's own path.
            EXPECT_EQ(r.err, "korvane: " + sImage + ": " + c.path + ": file not found\n");
        }
    }
    RunResult r = Korvane({ "ls", sImage, "docs", "--json" });
    ASSERT_EQ(r.status, 0);
    // The same three entries as the plain "docs" case: CHAP1, OLD and OLD/NOTE.
    EXPECT_EQ(ParseJson(r.out).size(), 3u);
}

// Reads columns by splitting at white space, so column widths may change freely but the number and
// order of columns may not. That works because none of the names in this image contains a space.
TEST_F(CliImage, LsLongShowsTypesAccessForksAndDates)
{
    RunResult r = Korvane({ "ls", "-l", sImage });
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream lines(r.out);
    std::string header, line;
    // The heading must be taken off first; otherwise the loop would try to read it as an entry.
    std::getline(lines, header);
    EXPECT_EQ(header.rfind("Type", 0), 0u) << header;
    bool sawForked = false, sawZed = false;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        // The first column, read into "name", is the type's abbreviation such as BIN; "type" is
        // its hexadecimal number and "path" the entry's name in the last column.
        std::string name, type, aux, access, data, rsrc, blocks, day, time, path;
        fields >> name >> type >> aux >> access >> data >> rsrc >> blocks >> day >> time >> path;
        if (path == "FORKED") {
            sawForked = true;
            // The fields are joined without spaces to check them in one comparison: BIN, $06,
            // $0000, dn--wr, 700 and 300 run together, then a space and the 5 blocks.
            EXPECT_EQ(name + type + aux + access + data + rsrc + " " + blocks, "BIN$06$0000dn--wr700300 5");
            EXPECT_EQ(day + " " + time, "2024-01-31 12:00");
        } else if (path == "ZED") {
            sawZed = true;
            // The final "-" is the resource fork column, which shows a dash when the file has no
            // such fork.
            EXPECT_EQ(name + type + aux + rsrc, "BAS$FC$0801-");
        } else if (path == "ALPHA/") {
            EXPECT_EQ(name + type, "DIR$0F");
        }
    }
    // The checks above run only when a row with the right path turns up. These flags make the test
    // fail if FORKED or ZED never appeared, instead of passing with nothing checked.
    EXPECT_TRUE(sawForked && sawZed) << r.out;
}

// The data fork is the default and --rsrc selects the other one. The bytes must come out
// unaltered, with no newline added and no text conversion; the forks differ in length and pattern,
// so a mix-up cannot pass.
TEST_F(CliImage, CatWritesOneForkExactly)
{
    RunResult r = Korvane({ "cat", sImage, "DOCS/CHAP1" });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, PatternBytes(100));

    r = Korvane({ "cat", sImage, "forked" });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, PatternBytes(700));

    r = Korvane({ "cat", sImage, "FORKED", "--rsrc" });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, PatternBytes(300, 7));
}

// A refusal must leave standard output empty, so a script that redirects it does not take a
// message for file data. Each case fails with status 1 and one line that names the image, the path
// and the reason.
TEST_F(CliImage, CatRefusesFoldersMissingFilesAndMissingForks)
{
    struct Case {
        std::vector<std::string> extra;
        std::string message;
    } const kCases[] = {
        { { "DOCS" }, "DOCS: is a folder" },
        { { "DOCS/MISSING" }, "DOCS/MISSING: file not found" },
        { { "README", "--rsrc" }, "README: has no resource fork" },
    };
    for (const Case& c : kCases) {
        std::vector<std::string> args = { "cat", sImage };
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        RunResult r = Korvane(args);
        EXPECT_EQ(r.status, 1) << c.message;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "korvane: " + sImage + ": " + c.message + "\n");
    }
}

// Compares the whole file before and after, so an image opened for writing and rewritten in any
// byte, such as a date or a bitmap, would be noticed. It also guards the other tests of this
// suite, which share the image.
TEST_F(CliImage, ReadingNeverChangesTheImageFile)
{
    const std::string before = ReadHostFile(sImage);
    for (const std::vector<std::string>& args :
         { std::vector<std::string>{ "info", sImage }, { "ls", "-l", sImage }, { "cat", sImage, "FORKED", "--rsrc" } })
        EXPECT_EQ(Korvane(args).status, 0);
    EXPECT_EQ(ReadHostFile(sImage), before);
}

// Korvane() puts the extra settings after kStableEnv, and RunProgram lets the later setting of a
// name win, so KORVANE_DEBUG=1 replaces the one set there. The listing on standard output must be
// the same in both runs: the messages may go only to standard error.
TEST_F(CliImage, DebugMessagesAppearOnlyWithKorvaneDebug)
{
    RunResult quiet = Korvane({ "ls", sImage });
    EXPECT_EQ(quiet.err, "");
    RunResult loud = Korvane({ "ls", sImage }, { "KORVANE_DEBUG=1" });
    EXPECT_EQ(loud.status, 0);
    EXPECT_EQ(loud.out, quiet.out);
    EXPECT_NE(loud.err.find("DI"), std::string::npos) << loud.err;
}

// Makes its own images in the suite's folder rather than adding to the shared one;
// TearDownTestSuite removes them with the rest.
TEST_F(CliImage, MetadataPrintsNamesAndDates)
{
    const std::string image = sDir + "/meta.po";
    const time_t when = MakeTime(2024, 3, 5, 8, 15);
    ASSERT_EQ(MakeProDOSImage(image, "META", 280, { Dir("A", when), File("A:B", "b", 0x04, 0, when) }), "");

    RunResult r = Metadata({ image });
    ASSERT_EQ(r.status, 0) << r.err;
    // Names and dates are two parallel lists, so the date appears twice although A and A/B share
    // it. The 08:15 time of day is dropped.
    EXPECT_EQ(r.out, "org_korvane_ItemNames:\n  A\n  A/B\norg_korvane_ItemModDates:\n  05 Mar 2024\n  05 Mar 2024\n");

    r = Metadata({ image, "--json" });
    ASSERT_EQ(r.status, 0) << r.err;
    Json attrs = ParseJson(r.out);
    EXPECT_EQ(attrs["org_korvane_ItemNames"], Json({ "A", "A/B" }));
    EXPECT_EQ(attrs["org_korvane_ItemModDates"], Json({ "05 Mar 2024", "05 Mar 2024" }));

    const std::string empty = sDir + "/meta-empty.po";
    ASSERT_EQ(MakeProDOSImage(empty, "EMPTY", 280, {}), "");
    r = Metadata({ empty, "--json" });
    ASSERT_EQ(r.status, 0) << r.err;
    // An empty volume still gives both keys, each with an empty list, so a reader need not allow
    // for a missing key.
    EXPECT_EQ(ParseJson(r.out), ParseJson(R"({"org_korvane_ItemNames": [], "org_korvane_ItemModDates": []})"));
}

/* ---------------------------------------------------------------------------------------------- */

/* A scratch folder per test. */
class CliScratch : public ::testing::Test {
protected:
    // googletest calls SetUp and TearDown around each test, and TearDown runs even when an ASSERT
    // ended the body early, so tests built on this class do not remove the folder themselves.
    void SetUp() override { fDir = MakeTempDir(); }
    void TearDown() override { RemoveTree(fDir); }
    std::string fDir;
};

// The derived classes add nothing to the fixture. A TEST_F takes its suite name from its class, so
// each name forms its own group that can be picked out with a test filter.
class CliErrors : public CliScratch {};
class CliCreate : public CliScratch {};
class CliSubVolumes : public CliScratch {};

// Each kind of unusable input has its own exact message with the image's path in front. Nothing
// may reach standard output, and the status is 1 because the command line itself was correct.
TEST_F(CliErrors, FilesThatAreNotImagesFailWithTheirReason)
{
    const std::string empty = fDir + "/empty.po", text = fDir + "/notes.txt", blank = fDir + "/blank.po";
    ASSERT_TRUE(WriteHostFile(empty, ""));
    ASSERT_TRUE(WriteHostFile(text, "just some text\n"));
    // 143360 zero bytes have the length of a 140K disk, so the program can open the file as raw
    // data but finds no file system in it. That separates "not an image" from "an image without a
    // known volume".
    ASSERT_TRUE(WriteHostFile(blank, std::string(143360, '\0')));
    struct Case {
        std::string verb, path, message;
    } const kCases[] = {
        { "ls", fDir + "/missing.po", "No such file or directory" },
        { "info", fDir + "/missing.po", "No such file or directory" },
        { "ls", fDir, "is a folder, not a disk image file" },
        { "info", fDir, "is a folder, not a disk image file" },
        { "ls", empty, "file is empty (0 bytes), not a disk image" },
        { "catalog", text, "not a recognized disk image format" },
        { "ls", blank, "no file system recognised on this image" },
    };
    for (const Case& c : kCases) {
        RunResult r = Korvane({ c.verb, c.path });
        EXPECT_EQ(r.status, 1) << c.verb << " " << c.path;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "korvane: " + c.path + ": " + c.message + "\n");
    }

    // A blank image still has layers to show.
    RunResult r = Korvane({ "info", blank });
    // Here info differs from ls: ls needs a volume and failed on this same file above, while info
    // describes the container and reports the file system as Unknown with status 0.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("File system:   Unknown\n"), std::string::npos) << r.out;

    r = Metadata({ text });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
}

TEST_F(CliErrors, UnreadableFileFails)
{
    // Root may read a file whatever its mode, so the expected refusal would never come.
    if (geteuid() == 0)
        GTEST_SKIP() << "permissions do not stop the superuser";
    const std::string image = fDir + "/locked.po";
    ASSERT_TRUE(WriteHostFile(image, std::string(143360, '\0')));
    // Mode 0 stops opening the file but not deleting it, which depends on the folder's
    // permissions, so TearDown can still clear up.
    chmod(image.c_str(), 0);
    RunResult r = Korvane({ "ls", image });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "korvane: " + image + ": Permission denied\n");
}

// Status 2 is kept for a wrong command line and 1 for a request that failed. The test never
// creates x.po, and a complaint about that missing file would give 1, so the command line has to
// be judged first.
TEST_F(CliErrors, UsageErrorsExitWithTwo)
{
    const std::vector<std::vector<std::string>> kCases = {
        {},
        { "frobnicate", "x.po" },
        { "ls" },
        { "cat", "x.po" },
        { "ls", "x.po", "--bogus" },
        { "create", "x.po", "--fs", "prodos" },
    };
    for (const auto& args : kCases) {
        RunResult r = Korvane(args);
        EXPECT_EQ(r.status, 2) << (args.empty() ? "(none)" : args[0]);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("korvane: ", 0), 0u) << r.err;
    }
    // The metadata program follows the same rule when it is given no image.
    EXPECT_EQ(Metadata({}).status, 2);

    RunResult help = Korvane({ "--help" });
    EXPECT_EQ(help.status, 0);
    for (const char* verb : { "info", "ls", "catalog", "cat", "create" })
        EXPECT_NE(help.out.find(verb), std::string::npos) << verb;
}

/*
 * Only the verb groups up to the chosen verb's are built at start-up: every verb the program
 * lists must still be found and parse as the first word, and the version needs none of them.
 */
TEST(CliUsage, EveryListedVerbIsFoundAsTheFirstWord)
{
    // The list comes from the program's own completion output, so a newly added verb is covered
    // here without editing the test.
    RunResult verbs = Korvane({ "--complete", "verbs" });
    ASSERT_EQ(verbs.status, 0);
    std::istringstream lines(verbs.out);
    std::string verb;
    int seen = 0;
    while (std::getline(lines, verb)) {
        if (verb.empty())
            continue;
        seen++;
        // Asking for help makes the program find the verb and print its usage line without needing
        // an image, so one call serves for all verbs whatever arguments they take.
        RunResult r = Korvane({ verb, "--help" });
        EXPECT_EQ(r.status, 0) << verb << ": " << r.err;
        EXPECT_NE(r.out.find("Usage: korvane " + verb), std::string::npos) << verb;
    }
    // Without this, an empty verb list would pass, as the loop would have checked nothing.
    EXPECT_GT(seen, 0) << "no verbs listed";
    RunResult version = Korvane({ "--version" });
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("korvane ", 0), 0u) << version.out;
}

/*
 * korvane gui starts korvane-gui beside itself, else the one on PATH, with the images as absolute
 * paths (so no name reads as an option), and names the program when there is none. Stand-ins
 * print where they are and their arguments.
 */
TEST(CliGui, StartsTheWindowsProgramBesideItOrOnPathAndNamesItWhenMissing)
{
    const std::string dir = MakeTempDir();
    // Two folders stand for the two places searched: prog will hold the copied korvane, bin will
    // be on PATH.
    const std::string prog = dir + "/prog", bin = dir + "/bin";
    ASSERT_EQ(mkdir(prog.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
    const std::string korvane = prog + "/korvane";
    // A copy is run because the search starts in the program's own folder. With the copy in a
    // folder made here, the test decides what lies beside it, whatever the build folder contains.
    ASSERT_TRUE(WriteHostFile(korvane, ReadHostFile(KORVANE_BIN)));
    ASSERT_EQ(chmod(korvane.c_str(), 0755), 0);
    // Writes an executable shell script that prints a word telling which copy ran, then each
    // argument on a line of its own. One line per argument shows that "disk one.po" arrived as a
    // single argument in spite of its space.
    auto standIn = [](const std::string& path, const std::string& where) {
        return WriteHostFile(path, "#!/bin/sh\necho " + where + "\nfor a in \"$@\"; do echo \"$a\"; done\n") &&
               chmod(path.c_str(), 0755) == 0;
    };
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    // "--" ends the options, so "-platform" is taken as an image name here. It must then be handed
    // on as "/current/folder/-platform", which the windows program cannot mistake for an option of
    // its own.
    const std::vector<std::string> args = { "gui", "--", "-platform", "disk one.po", "/images/x.po" };
    // The two relative names gain the current folder, while /images/x.po is already absolute and
    // passes unchanged. None of these files has to exist for the test.
    const std::string names = std::string(cwd) + "/-platform\n" + cwd + "/disk one.po\n/images/x.po\n";

    // A display of some kind is there; the case without one is below.
    const std::string display = "QT_QPA_PLATFORM=offscreen";
    RunResult missing = RunProgram(korvane, args, { "PATH=" + dir + "/nothing", display });
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "korvane: cannot start korvane-gui: it is neither beside " + korvane + " nor on PATH\n");

    ASSERT_TRUE(standIn(bin + "/korvane-gui", "path"));
    // The missing folder stays first on PATH, so the search must get past it to reach bin.
    RunResult onPath = RunProgram(korvane, args, { "PATH=" + dir + "/nothing:" + bin, display });
    EXPECT_EQ(onPath.status, 0) << onPath.err;
    EXPECT_EQ(onPath.out, "path\n" + names);

    ASSERT_TRUE(standIn(prog + "/korvane-gui", "beside"));
    RunResult beside = RunProgram(korvane, { "gui" }, { "PATH=" + bin, display });

    // Without a display the windows program is not started at all (Qt would abort in it).
    for (const char* found : { "DISPLAY=:0", "WAYLAND_DISPLAY=wayland-0", "QT_QPA_PLATFORM=offscreen" }) {
        // The three variables are emptied first and the one under test is put last. RunProgram
        // keeps the later setting of a name, so each pass leaves exactly one of them filled,
        // whatever the machine running the tests has set.
        RunResult shown = RunProgram(korvane, { "gui" },
                                     { "PATH=" + bin, "DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM=", found });
        EXPECT_EQ(shown.out, "beside\n") << found;
    }
    RunResult headless =
        RunProgram(korvane, { "gui", "x.po" }, { "PATH=" + bin, "DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM=" });
    EXPECT_EQ(headless.status, 1);
    EXPECT_EQ(headless.out, "");
    EXPECT_EQ(headless.err.rfind("korvane: no display", 0), 0u) << headless.err;
    EXPECT_EQ(beside.status, 0) << beside.err;
    EXPECT_EQ(beside.out, "beside\n");

    // A program that cannot be run is named with the reason.
    ASSERT_TRUE(WriteHostFile(prog + "/korvane-gui", "#!/nonexistent/interpreter\n"));
    RunResult broken = RunProgram(korvane, { "gui" }, { "PATH=" + bin, display });
    EXPECT_EQ(broken.status, 1);
    EXPECT_EQ(broken.err, "korvane: cannot start " + prog + "/korvane-gui: No such file or directory\n");
    RemoveTree(dir);
}

/* ---------------------------------------------------------------------------------------------- */


TEST_F(CliCreate, MakesImagesThatOpenAsCreated)
{
    // Each row gives the options for create and what info must then report. Rows without --format
    // show the extension choosing the container, as .2mg and .sdk do, and rows without --name show
    // the volume taking the file's name, so b.2mg holds volume "b".
    struct Case {
        std::string file;
        std::vector<std::string> options;
        const char* fileSystem;
        const char* container;
        const char* outer;
        long blocks;  // 0: no blocks (13-sector)
        const char* volumeName;
    } const kCases[] = {
        { "a.po", { "--fs", "prodos", "--size", "140k", "--name", "NEW.DISK" }, "ProDOS", "Unadorned raw data",
          "(none)", 280, "NEW.DISK" },
        { "b.2mg", { "--fs", "prodos", "--size", "800k" }, "ProDOS", "2MG", "(none)", 1600, "b" },
        { "c.img", { "--fs", "prodos", "--size", "32m", "--format", "hdv" }, "ProDOS", "Sim //e HDV", "(none)",
          65536, "c" },
        { "d.image", { "--fs", "prodos", "--size", "1600", "--format", "dc42", "--name", "MAC" }, "ProDOS",
          "DiskCopy 4.2", "(none)", 1600, "MAC" },
        { "e.do", { "--fs", "dos33", "--size", "140k", "--volume-number", "100" }, "DOS 3.3", "Unadorned raw data",
          "(none)", 280, "DOS100" },
        { "f.po", { "--fs", "pascal", "--size", "140k", "--name", "PASVOL" }, "Pascal", "Unadorned raw data",
          "(none)", 280, "PASVOL" },
        { "g.po", { "--fs", "none", "--size", "280" }, "Unknown", "Unadorned raw data", "(none)", 280, nullptr },
        { "h.nib", { "--fs", "prodos", "--size", "140k", "--name", "NIB" }, "ProDOS", "Unadorned raw data", "(none)",
          280, "NIB" },
        { "i.d13", { "--fs", "dos33", "--size", "113.75k" }, "DOS 3.2", "Unadorned raw data", "(none)", 0, "DOS254" },
        { "j.po.gz", { "--fs", "prodos", "--size", "800k", "--name", "GZ" }, "ProDOS", "Unadorned raw data", "gzip",
          1600, "GZ" },
        { "k.sdk", { "--fs", "prodos", "--size", "800k", "--name", "ARC" }, "ProDOS", "NuFX (ShrinkIt)", "(none)", 1600,
          "ARC" },
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.file);
        const std::string image = fDir + "/" + c.file;
        std::vector<std::string> args = { "create", image };
        args.insert(args.end(), c.options.begin(), c.options.end());
        RunResult r = Korvane(args);
        // Fatal, since the info and ls calls that follow need the image to be there.
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.rfind("Created " + image + ": ", 0), 0u) << r.out;

        // A separate process opens the new file, so the container and file system are recognised
        // from what was written to disk and not from anything create still had in memory.
        r = Korvane({ "info", "--json", image });
        ASSERT_EQ(r.status, 0) << r.err;
        Json info = ParseJson(r.out);
        EXPECT_EQ(info["fileSystem"], c.fileSystem);
        EXPECT_EQ(info["container"], c.container);
        EXPECT_EQ(info["outerFormat"], c.outer);
        if (c.blocks != 0) {
            EXPECT_EQ(info["geometry"]["blocks"], c.blocks);
        } else {
            EXPECT_TRUE(info["geometry"]["blocks"].is_null());
        }
        if (c.volumeName != nullptr) {
            EXPECT_EQ(info["volumeName"], c.volumeName);
        }
        // Only the row made with "--fs none" has no volume name. Its image opens but holds no file
        // system, so ls must fail with 1 there and succeed for the others.
        EXPECT_EQ(Korvane({ "ls", image }).status, c.volumeName != nullptr ? 0 : 1);
    }
}

TEST_F(CliCreate, TrackContainersAndHFSCreateWorkingImagesAndFDIIsRefused)
{
    // The first string in args is the file name and the rest are options, so the loop joins
    // args[0] to the folder and appends from begin() + 1.
    struct Case {
        std::vector<std::string> args;
        const char* fileSystem;
        const char* container;
    };
    const std::vector<Case> kCases = {
        { { "x.app", "--fs", "dos33", "--size", "140k" }, "DOS 3.3", "TrackStar image" },
        { { "x.ddd", "--fs", "dos33", "--size", "140k" }, "DOS 3.3", "DDD" },
        { { "x.hfs.po", "--fs", "hfs", "--size", "800k", "--name", "HFSVOL" }, "HFS", "Unadorned raw data" },
    };
    for (const Case& c : kCases) {
        const std::string image = fDir + "/" + c.args[0];
        std::vector<std::string> args = { "create", image };
        args.insert(args.end(), c.args.begin() + 1, c.args.end());
        RunResult r = Korvane(args);
        ASSERT_EQ(r.status, 0) << c.args[0] << ": " << r.err;
        RunResult info = Korvane({ "info", "--json", image });
        ASSERT_EQ(info.status, 0) << info.err;
        Json j = ParseJson(info.out);
        EXPECT_EQ(j["fileSystem"], c.fileSystem) << c.args[0];
        EXPECT_EQ(j["container"], c.container) << c.args[0];
        // Listing the empty volume makes the program read its directory, which goes further than
        // info's recognition of the format.
        EXPECT_EQ(Korvane({ "ls", image }).status, 0) << c.args[0];
    }

    // Containers known by name but not writable (a flux image records a real disk; WOZ has no writer yet)
    // are refused by name or by extension, and no file stays.
    struct Refusal {
        const char* file;
        std::vector<std::string> extra;
        const char* message;
    };
    // The same refusal is reached in two ways: the first row leaves the choice to the .fdi
    // extension, and the second names the format outright.
    const Refusal kRefusals[] = {
        { "new.fdi", {}, "FDI flux images can be opened but not created; choose another format" },
        { "new.fdi", { "--format", "fdi" }, "FDI flux images can be opened but not created; choose another format" },
    };
    for (const Refusal& c : kRefusals) {
        const std::string image = fDir + "/" + c.file;
        std::vector<std::string> args = { "create", image, "--fs", "dos33", "--size", "140k" };
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        RunResult r = Korvane(args);
        EXPECT_EQ(r.status, 1) << c.file;
        EXPECT_EQ(r.err, "korvane: " + image + ": " + c.message + "\n");
        // A refused create must not leave an empty or partial file, which would also make a second
        // attempt fail with "File exists".
        EXPECT_FALSE(FileExists(image));
    }
}

/* The create verb's help names exactly the file systems and containers the library's tables can create. */
TEST(CliCreateHelp, ListsWhatTheTablesCreate)
{
    using namespace DiskImgLib;
    // Joins names the way the help text does: a, b and c become "a, b or c". The first name gets
    // no separator, the last gets " or " and those between get a comma. The first is tested first,
    // so a list of one name has no separator at all.
    auto joined = [](const std::vector<std::string>& names) {
        std::string text;
        for (size_t i = 0; i < names.size(); i++)
            text += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
        return text;
    };
    std::vector<std::string> fileSystems, containers;
    // Both table functions report their number of rows through this one variable, so the file
    // system loop has to finish before CreateTable overwrites it.
    size_t count = 0;
    const FSFacts* pFS = FSTable(&count);
    for (size_t i = 0; i < count; i++) {
        // A null createName marks a file system the program can read but not create, so the help
        // must leave it out.
        if (pFS[i].createName != nullptr)
            fileSystems.push_back(pFS[i].createName);
    }
    // "none" makes an image without a file system. It has no row of its own to be collected from,
    // so it is added here, at the end where the help shows it.
    fileSystems.push_back("none");
    const CreateFacts* pCreate = CreateTable(&count);
    for (size_t i = 0; i < count; i++) {
        if (pCreate[i].refusal == nullptr)
            containers.push_back(pCreate[i].name);
    }
    // With fewer than two names the joined text would lack " or ", and the search below could
    // match by accident on a short piece of text.
    ASSERT_GE(fileSystems.size(), 2u);
    ASSERT_GE(containers.size(), 2u);

    RunResult r = Korvane({ "create", "--help" });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("File system: " + joined(fileSystems) + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Container: " + joined(containers) + ", optionally"), std::string::npos) << r.out;
    // A refused row is never offered.
    EXPECT_EQ(r.out.find("fdi"), std::string::npos) << r.out;
}

TEST_F(CliCreate, RefusesBadRequestsAndKeepsExistingFiles)
{
    const std::string existing = fDir + "/existing.po";
    ASSERT_TRUE(WriteHostFile(existing, "precious"));
    // The request is valid in every other way, so the existing file is the only reason to refuse.
    // Its content is compared afterwards because the right message alone would not show that the
    // file had not been cut to nothing first.
    RunResult r = Korvane({ "create", existing, "--fs", "prodos", "--size", "140k" });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "korvane: " + existing + ": File exists\n");
    EXPECT_EQ(ReadHostFile(existing), "precious");

    // Status 2 goes to options that are malformed, out of range or at odds with each other, such
    // as a size without meaning or a DOS volume number for ProDOS. The two rows with status 1 have
    // well-formed options, but the volume name or the number of blocks is refused.
    struct Case {
        std::vector<std::string> options;
        int status;
    } const kCases[] = {
        { { "--fs", "prodos", "--size", "lots" }, 2 },
        { { "--fs", "prodos", "--size", "0" }, 2 },
        { { "--fs", "prodos", "--size", "100b" }, 2 },
        { { "--fs", "prodos", "--size", "1.5" }, 2 },
        { { "--fs", "zfs", "--size", "140k" }, 2 },
        { { "--fs", "prodos", "--size", "140k", "--format", "vhd" }, 2 },
        { { "--fs", "dos33", "--size", "140k", "--volume-number", "300" }, 2 },
        { { "--fs", "prodos", "--size", "140k", "--volume-number", "10" }, 2 },
        { { "--fs", "prodos", "--size", "140k", "--name", "BAD NAME!" }, 1 },
        { { "--fs", "prodos", "--size", "1601", "--format", "dc42" }, 1 },
        { { "--fs", "hfs", "--size", "400k" }, 2 },
        { { "--fs", "prodos", "--size", "65537" }, 2 },
    };
    for (const Case& c : kCases) {
        const std::string image = fDir + "/new.po";
        std::vector<std::string> args = { "create", image };
        args.insert(args.end(), c.options.begin(), c.options.end());
        r = Korvane(args);
        // Indexes 1 and 3 are the values of the first two options, usually the file system and the
        // size. Every row must therefore keep at least four strings.
        EXPECT_EQ(r.status, c.status) << c.options[1] << " " << c.options[3] << ": " << r.err;
        // The same path serves for all rows, so a file left behind by one would turn the later
        // ones into "File exists" failures.
        EXPECT_FALSE(FileExists(image)) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

/* A volume name given with --name that the file system cannot hold is refused with its rule (a name taken from
 * the file name is made legal instead, and reported). */
TEST_F(CliCreate, NamesTheVolumeNameRuleWhenTheNameIsRefused)
{
    // TOOLONGNAME has 11 characters where Pascal allows 7, and 9LIVES starts with a digit where
    // ProDOS wants a letter. The message is compared in full, so the rule it quotes is part of
    // what the test fixes.
    struct Case {
        const char* file;
        std::vector<std::string> options;
        const char* message;
    } const kCases[] = {
        { "long.po", { "--fs", "pascal", "--size", "140k", "--name", "TOOLONGNAME" },
          "--name: 'TOOLONGNAME' is not a legal Pascal volume name. A Pascal volume name has 1 to 7 characters, "
          "without spaces or $ = ? , [ # :." },
        { "bad.po", { "--fs", "prodos", "--size", "140k", "--name", "9LIVES" },
          "--name: '9LIVES' is not a legal ProDOS volume name. A ProDOS volume name has 1 to 15 letters, digits and "
          "periods, and starts with a letter." },
    };
    for (const Case& c : kCases) {
        const std::string image = fDir + "/" + c.file;
        std::vector<std::string> args = { "create", image };
        args.insert(args.end(), c.options.begin(), c.options.end());
        RunResult r = Korvane(args);
        EXPECT_EQ(r.status, 1) << c.file;
        EXPECT_EQ(r.err, "korvane: " + image + ": " + c.message + "\n");
        EXPECT_FALSE(FileExists(image)) << c.file;
    }
}

/* The changing verbs reach the volumes inside an image through their folders. */
TEST_F(CliSubVolumes, TransfersReachTheVolumesInside)
{
    const std::string disk = fDir + "/big.po", first = fDir + "/first.po", second = fDir + "/second.po";
    ASSERT_EQ(MakeProDOSImage(disk, "BIG", 1600, { File("README", "top") }), "");
    ASSERT_EQ(MakeDOS33Image(first, 254, { File("HELLO", "FIRST\r", 0x04) }), "");
    ASSERT_EQ(MakeDOS33Image(second, 254, { File("HELLO", "SECOND\r", 0x04) }), "");
    // Both DOS volumes carry number 254, so they would get the same folder name; the second is
    // told apart by " (2)". The different contents FIRST and SECOND then show which of the two a
    // path really reached.
    ASSERT_TRUE(EmbedVolumesInProDOSTail(disk, { first, second }));

    // A whole-image extract brings every volume out, each in its folder.
    const std::string out = fDir + "/out";
    RunResult r = Korvane({ "extract", disk, "-C", out });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadHostFile(out + "/README"), "top");
    // Only the start is compared, as a file read back from DOS 3.3 may be longer than the text
    // that was put in.
    EXPECT_EQ(ReadHostFile(out + "/_DOS254/HELLO").substr(0, 5), "FIRST");
    EXPECT_EQ(ReadHostFile(out + "/_DOS254 (2)/HELLO").substr(0, 6), "SECOND");
    // Extracting a single file keeps its path inside the image, so the volume's folder is created
    // below out/one as well.
    r = Korvane({ "extract", disk, "_DOS254 (2)/HELLO", "-C", out + "/one" });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadHostFile(out + "/one/_DOS254 (2)/HELLO").substr(0, 6), "SECOND");

    // Files go into a volume inside, keep their place there, and move between the volumes.
    const std::string note = fDir + "/NOTE";
    ASSERT_TRUE(WriteHostFile(note, "a note\r"));
    r = Korvane({ "add", disk, note, "--to", "_DOS254 (2)" });
    ASSERT_EQ(r.status, 0) << r.err;
    // cp takes IMAGE:PATH on both sides. Here both name the same image, so the program reads from
    // one inner volume and writes to another within a single file.
    r = Korvane({ "cp", disk + ":_DOS254 (2)/NOTE", disk + ":_DOS254" });
    ASSERT_EQ(r.status, 0) << r.err;
    r = Korvane({ "cat", disk, "_DOS254/NOTE" });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, 7), "a note\r");
    // Removing the original after the copy shows that the two are independent: the listing below
    // must have NOTE in _DOS254 and no longer in the second volume.
    r = Korvane({ "rm", disk, "_DOS254 (2)/NOTE" });
    ASSERT_EQ(r.status, 0) << r.err;
    r = Korvane({ "ls", disk });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "_DOS254 (2)/\n_DOS254 (2)/HELLO\n_DOS254/\n_DOS254/HELLO\n_DOS254/NOTE\nREADME\n");

    // The ProDOS volume still reads as it did, and a volume's folder is not an entry to remove.
    r = Korvane({ "cat", disk, "README" });
    EXPECT_EQ(r.out, "top");
    r = Korvane({ "rm", disk, "_DOS254 (2)" });
    EXPECT_EQ(r.status, 1);
    // After the refused rm, reading a file from that volume confirms that the volume was not
    // emptied before the refusal.
    r = Korvane({ "cat", disk, "_DOS254 (2)/HELLO" });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, 6), "SECOND");
}

/* Two DOS 3.3 volumes with the same number hidden in the tail of an 800K ProDOS disk. */
TEST_F(CliSubVolumes, AppearAsVolumeFoldersWithUniqueNames)
{
    const std::string disk = fDir + "/big.po", first = fDir + "/first.po", second = fDir + "/second.po";
    ASSERT_EQ(MakeProDOSImage(disk, "BIG", 1600, { File("README", "top") }), "");
    ASSERT_EQ(MakeDOS33Image(first, 254, { File("HELLO", "FIRST\r", 0x04) }), "");
    ASSERT_EQ(MakeDOS33Image(second, 254, { File("HELLO", "SECOND\r", 0x04), File("WORLD", "W\r", 0x04) }), "");
    ASSERT_TRUE(EmbedVolumesInProDOSTail(disk, { first, second }));

    RunResult r = Korvane({ "info", "--json", disk });
    ASSERT_EQ(r.status, 0) << r.err;
    Json info = ParseJson(r.out);
    // Must be fatal, because the next lines index both elements.
    ASSERT_EQ(info["subVolumes"].size(), 2u) << r.out;
    EXPECT_EQ(info["subVolumes"][0]["folder"], "_DOS254");
    EXPECT_EQ(info["subVolumes"][1]["folder"], "_DOS254 (2)");
    EXPECT_EQ(info["subVolumes"][1]["fileSystem"], "DOS 3.3");

    r = Korvane({ "ls", disk });
    ASSERT_EQ(r.status, 0) << r.err;
    // Folders sort with their trailing "/", so " (2)/" comes before "/" in the C locale.
    EXPECT_EQ(r.out, "_DOS254 (2)/\n_DOS254 (2)/HELLO\n_DOS254 (2)/WORLD\n_DOS254/\n_DOS254/HELLO\nREADME\n");

    // Names of volume folders are matched without regard to case as well, and the plain name must
    // lead to the first volume and not the one marked " (2)".
    r = Korvane({ "cat", disk, "_dos254/hello" });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, 5), "FIRST");
    r = Korvane({ "cat", disk, "_DOS254 (2)/HELLO" });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, 6), "SECOND");
    r = Korvane({ "ls", disk, "_DOS254 (2)", "--json" });
    ASSERT_EQ(r.status, 0) << r.err;
    Json list = ParseJson(r.out);
    // Just the two files of the second volume. WORLD exists only there, so finding it at index 1
    // shows that the listing came from the right one.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1]["path"], "_DOS254 (2)/WORLD");
    EXPECT_EQ(list[1]["fileType"], 0x04);
}

/* ---------------------------------------------------------------------------------------------- */

const std::string kFixtures = testcommon::FixturePath("images");

/* Other tools' ProDOS disks against the listing another tool wrote beside them. */
TEST(CliFixtures, ProDOSListingsMatchOtherTools)
{
    const std::string dir = kFixtures + "/a2kit";
    if (!FileExists(dir))
        GTEST_SKIP() << "no fixtures at " << dir;
    for (const char* name : { "prodos-smallfiles.do", "prodos-bigfiles.dsk", "prodos-mkdir.dsk" }) {
        SCOPED_TRACE(name);
        const std::string image = dir + "/" + name;
        RunResult r = Korvane({ "ls", image, "--json" });
        ASSERT_EQ(r.status, 0) << r.err;
        Json list = ParseJson(r.out);
        ASSERT_TRUE(list.is_array());
        size_t rows = 0;
        // Each row holds the path, the file type and aux type in hexadecimal, and the data length
        // in decimal. The length may be empty, in which case it is not compared.
        for (std::vector<std::string>& f : testcommon::ReadExpectTsv(image + ".expect.tsv")) {
            // Pads a short row with empty strings so that f[3] exists even where the line ended
            // early.
            f.resize(5);
            rows++;
            // Points into list, which is not changed while the pointer is in use. Null after the
            // search means that the program did not list an entry the other tool had seen.
            const Json* found = nullptr;
            for (const Json& e : list) {
                if (e["path"] == f[0])
                    found = &e;
            }
            ASSERT_NE(found, nullptr) << f[0];
            EXPECT_EQ((*found)["fileType"], std::stoi(f[1], nullptr, 16)) << f[0];
            EXPECT_EQ((*found)["auxType"], std::stoi(f[2], nullptr, 16)) << f[0];
            if (!f[3].empty()) {
                EXPECT_EQ((*found)["dataLength"], std::stoll(f[3])) << f[0];
            }
        }
        // The loop proves that the expected rows are in the listing; equal counts also rule out
        // additional entries the other tool did not list.
        EXPECT_EQ(rows, list.size());
    }
}

/* A partition map with two ProDOS partitions: folders and files go into a partition's folder. */
TEST_F(CliSubVolumes, PartitionsTakeFoldersThroughTheirFolders)
{
    // The partitions are made here with the library's own writer (started by the suite's main).
    std::vector<uint8_t> img;
    // Fills img with the bytes of a whole partitioned disk. The README given here ends up in the
    // first partition, as the listing further down shows.
    ASSERT_EQ(partbuild::MakeTwoProDOSPartitions({ { "README", 0x04, { 'h', 'i' } } }, &img), DiskImgLib::kDIErrNone);
    const std::string disk = fDir + "/parts.po";
    ASSERT_TRUE(partbuild::WriteHostFile(disk, img));

    const std::string host = fDir + "/TREE";
    ASSERT_EQ(mkdir(host.c_str(), 0755), 0);
    ASSERT_TRUE(WriteHostFile(host + "/INSIDE", "inside"));
    // A host folder is added with its contents, which creates TREE in the second partition. The cp
    // below copies README into that folder, so this step has to come first.
    RunResult r = Korvane({ "add", disk, host, "--to", "_SECOND" });
    ASSERT_EQ(r.status, 0) << r.err;
    r = Korvane({ "mkdir", disk, "_FIRST/NEW.DIR" });
    ASSERT_EQ(r.status, 0) << r.err;
    r = Korvane({ "cp", disk + ":_FIRST/README", disk + ":_SECOND/TREE" });
    ASSERT_EQ(r.status, 0) << r.err;
    r = Korvane({ "ls", disk });
    ASSERT_EQ(r.status, 0) << r.err;
    // The map's own entry shows as a placeholder volume of its own.
    EXPECT_EQ(r.out, "_[Apple_partition_map]/\n_FIRST/\n_FIRST/NEW.DIR/\n_FIRST/README\n_SECOND/\n"
                     "_SECOND/TREE/\n_SECOND/TREE/INSIDE\n_SECOND/TREE/README\n");
    r = Korvane({ "cat", disk, "_SECOND/TREE/INSIDE" });
    EXPECT_EQ(r.out, "inside");

    // A file with a resource fork and Finder codes keeps both in a ProDOS partition, though the map
    // itself keeps no forks.
    const std::string forked = fDir + "/FORKED";
    ASSERT_TRUE(WriteHostFile(forked, "data fork"));
    // Host files carry a Mac resource fork in a "user." extended attribute, so the temporary
    // folder must be on a file system that supports those. The 9 is the length of "rsrc fork"
    // without its closing zero byte.
    ASSERT_EQ(setxattr(forked.c_str(), "user.com.apple.ResourceFork", "rsrc fork", 9, 0), 0);
    // Finder information is a 32-byte record whose first four bytes are the file type and next
    // four the creator; the rest stays zero.
    std::string finder(32, '\0');
    memcpy(&finder[0], "pBIN", 4);     // ProDOS type BIN: 'p', then type 0x06 and aux type $2000
    // These three bytes overwrite "BIN" and leave the "p". The aux type is stored high byte first,
    // so 0x20 followed by 0x00 gives the 0x2000 checked in the listing.
    finder[1] = 0x06;
    finder[2] = 0x20;
    finder[3] = 0x00;
    memcpy(&finder[4], "pdos", 4);
    ASSERT_EQ(setxattr(forked.c_str(), "user.com.apple.FinderInfo", finder.data(), finder.size(), 0), 0);
    r = Korvane({ "add", disk, forked, "--to", "_FIRST" });
    ASSERT_EQ(r.status, 0) << r.err;
    r = Korvane({ "cat", disk, "_FIRST/FORKED", "--rsrc" });
    EXPECT_EQ(r.out, "rsrc fork");
    r = Korvane({ "ls", "--json", disk, "_FIRST" });
    ASSERT_EQ(r.status, 0) << r.err;
    bool found = false;
    for (const Json& e : ParseJson(r.out)) {
        if (e["path"] == "_FIRST/FORKED") {
            found = true;
            EXPECT_EQ(e["fileType"], 0x06);
            EXPECT_EQ(e["auxType"], 0x2000);
        }
    }
    // The type checks sit inside a search by path, so the flag is needed to fail the test when the
    // file is not listed.
    EXPECT_TRUE(found) << r.out;
    // The map itself holds no folders of its own.
    r = Korvane({ "mkdir", disk, "TOP" });
    EXPECT_EQ(r.status, 1);
}

/* A dual-volume disk from another tool is changed through its two halves' folders. */
TEST_F(CliSubVolumes, DualDiskHalvesAreChangedThroughTheirFolders)
{
    const std::string fixture = kFixtures + "/AppleCommander/UniDOS_3.3.dsk";
    if (!FileExists(fixture))
        GTEST_SKIP() << "no fixture " << fixture;
    const std::string disk = fDir + "/unidos.dsk";
    // The test works on a copy, since the steps below change the disk and the fixture is also read
    // by other tests.
    ASSERT_TRUE(WriteHostFile(disk, ReadHostFile(fixture)));
    const std::string helloBefore = Korvane({ "cat", disk, "_DOS002/HELLO" }).out;
    // If the first read failed, both reads would give empty text and the later comparison would
    // pass without proving anything.
    ASSERT_FALSE(helloBefore.empty());

    const std::string note = fDir + "/NOTE";
    ASSERT_TRUE(WriteHostFile(note, "a note\r"));
    // Each step needs the result of the one before. NOTE is added and renamed in the first half,
    // copied to the second, then moved back under the name OTHER, and finally the first half's
    // RENAMED is removed. What remains is OTHER in _DOS001, with _DOS002 holding the files it had
    // at the start.
    struct Step {
        std::vector<std::string> args;
    } const kSteps[] = {
        { { "add", disk, note, "--to", "_DOS001" } },
        { { "mv", disk, "_DOS001/NOTE", "_DOS001/RENAMED" } },
        { { "cp", disk + ":_DOS001/RENAMED", disk + ":_DOS002" } },
        { { "mv", disk, "_DOS002/RENAMED", "_DOS001/OTHER" } },
        { { "rm", disk, "_DOS001/RENAMED" } },
    };
    for (const Step& step : kSteps) {
        RunResult r = Korvane(step.args);
        EXPECT_EQ(r.status, 0) << step.args[0] << ": " << r.err;
    }
    RunResult r = Korvane({ "cat", disk, "_DOS001/OTHER" });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, 7), "a note\r");
    EXPECT_EQ(Korvane({ "cat", disk, "_DOS002/HELLO" }).out, helloBefore);
    r = Korvane({ "info", "--json", disk });
    ASSERT_EQ(r.status, 0) << r.err;
    Json info = ParseJson(r.out);
    EXPECT_EQ(info["readOnly"], false);
    // After five separate changes, neither half may have gained a warning about its condition,
    // which would show that a change had written into blocks belonging to something else or left
    // the catalog inconsistent.
    for (const Json& v : info["subVolumes"])
        EXPECT_TRUE(v["notes"].empty()) << v["folder"];
    // The disk itself holds no files of its own; the message names the volume folders.
    r = Korvane({ "add", disk, note });
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("the top level holds volumes, not files; add into one of them with --to: _DOS001, _DOS002"),
              std::string::npos)
        << r.err;
}

TEST(CliFixtures, SubVolumesAreListedUnderTheirVolumeFolders)
{
    const std::string image = kFixtures + "/AppleCommander/UniDOS_3.3.dsk";
    if (!FileExists(image))
        GTEST_SKIP() << "no fixture " << image;
    RunResult r = Korvane({ "info", "--json", image });
    ASSERT_EQ(r.status, 0) << r.err;
    Json info = ParseJson(r.out);
    // With no volumes the folder list would be empty and the checks below would not test what they
    // are meant to.
    ASSERT_FALSE(info["subVolumes"].empty()) << r.out;

    r = Korvane({ "ls", "--json", image });
    ASSERT_EQ(r.status, 0) << r.err;
    Json list = ParseJson(r.out);
    std::vector<std::string> folders;
    for (const Json& v : info["subVolumes"])
        folders.push_back(v["folder"]);
    for (const Json& e : list) {
        const std::string path = e["path"];
        bool under = false;
        // A path belongs to a volume if it is the folder itself or starts with the folder's name
        // and a slash. The slash matters: without it, a path in "_DOS254 (2)" would also count as
        // being in "_DOS254".
        for (const std::string& folder : folders)
            under |= path == folder || path.rfind(folder + "/", 0) == 0;
        EXPECT_TRUE(under) << path;
    }
    // Each volume folder is an entry of its own, and names are unique.
    for (const std::string& folder : folders) {
        EXPECT_EQ(folder[0], '_');
        EXPECT_EQ(std::count(folders.begin(), folders.end(), folder), 1);
    }
}

}  // namespace

class CliNames : public CliScratch {};

/* On HFS, a name Mac OS Roman has no form for is refused by every verb that makes one; nothing changes. */
TEST_F(CliNames, HFSRefusesNamesMacOSRomanCannotHold)
{
    const std::string image = fDir + "/mac.po";
    ASSERT_EQ(Korvane({ "create", image, "--fs", "hfs", "--size", "800k", "--name", "Mac" }).status, 0);
    // The escapes are UTF-8: E2 98 83 is a snowman, which Mac OS Roman lacks, and C3 A9 is an e
    // with an acute accent, which it has.
    const std::string snow = fDir + "/snow\xE2\x98\x83.txt", cafe = fDir + "/caf\xC3\xA9.txt";
    ASSERT_TRUE(WriteHostFile(snow, "cold\n"));
    ASSERT_TRUE(WriteHostFile(cafe, "hot\n"));
    // Shows that accented names are accepted in general, so the refusals below are about the one
    // character. It also supplies the file that the mv case tries to rename.
    ASSERT_EQ(Korvane({ "add", image, cafe }).status, 0) << "Mac OS Roman holds \xC3\xA9";
    // Taken after the permitted add, as the state that each refused verb has to leave untouched.
    const std::string before = ReadHostFile(image);
    struct Case {
        std::vector<std::string> args;
        std::string name;
    } const kCases[] = {
        { { "add", image, snow }, "snow\xE2\x98\x83.txt" },
        { { "mkdir", image, "dir\xE2\x98\x83" }, "dir\xE2\x98\x83" },
        { { "mv", image, "caf\xC3\xA9.txt", "caf\xE2\x98\x83.txt" }, "caf\xE2\x98\x83.txt" },
        { { "rename-volume", image, "Vol\xE2\x98\x83" }, "Vol\xE2\x98\x83" },
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.args[0]);
        RunResult r = Korvane(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("'" + c.name + "' has characters that Mac OS Roman cannot hold"), std::string::npos)
            << r.err;
        // Compares the images as a plain condition, so a failure reports false instead of printing
        // two 800K images.
        EXPECT_TRUE(ReadHostFile(image) == before);
    }
    RunResult ls = Korvane({ "ls", image });
    EXPECT_EQ(ls.out, "caf\xC3\xA9.txt\n");
}

/* ---------------------------------------------------------------------------------------------- */
/* Damaged volumes */

namespace {

// Returns a copy of the entry with exactly this path, or a null value when there is none, so
// callers check is_object() before using it. Each element must have a "path" key, because looking
// up a missing key in a const value is not allowed.
Json EntryAt(const Json& list, const std::string& path)
{
    for (const Json& e : list) {
        if (e["path"] == path)
            return e;
    }
    return Json();
}

}  // namespace

/*
 * A volume whose image was cut short (or whose directory points past its data area): every file
 * system lists the damaged file with the length its directory gives and the reason, cat refuses
 * it naming the reason, and extract writes the sound files, writes nothing for the damaged one,
 * names it and exits 1.
 */
TEST(CliDamage, FilesPastTheEndAreListedAsDamagedAndNotExtracted)
{
    const std::string good = PatternBytes(20000, 3), big = PatternBytes(60000, 5);
    // The build functions hide the differing arguments of the image writers behind one signature,
    // so a single loop can treat the four file systems alike. They refer to good and big by
    // reference, which is fine as both outlive the table.
    struct Case {
        const char* fs;
        std::function<std::string(const std::string&)> build;
        size_t keep;  // bytes of the image kept; 0 keeps it whole
        std::string goodPath, goodData, badPath;
        int64_t badLength;
        std::string why;
    } cases[] = {
        { "prodos", [&](const std::string& p) { return MakeProDOSImage(p, "CUT", 280, { File("GOOD", good), File("BIG", big) }); },
          80 * 512, "GOOD", good, "BIG", 60000, "lies past the end of the image (80 blocks)" },
        { "pascal", [&](const std::string& p) { return MakePascalImage(p, "CUT", { File("GOOD", good), File("BIG", big) }); },
          80 * 512, "GOOD", good, "BIG", 60000, "its blocks 80 to 163 lie past the end of the image (80 blocks)" },
        // DOS keeps no byte length in its catalog: with its T/S list unreadable the length is unknown.
        { "dos33", [&](const std::string& p) { return MakeDOS33Image(p, 254, { File("GOOD", good, 0x04), File("BIG", big, 0x04) }); },
          19 * 4096, "GOOD", good, "BIG", 0, "outside the disk (19 tracks of 16 sectors)" },
        { "cpm", [](const std::string& p) {
              // Nothing is cut off here; the directory itself is wrong. Each file has 16 records
              // of 128 bytes, 2048 in all, held in two 1024-byte blocks. BAD names blocks 4 and
              // 200, and 200 is beyond the 128 blocks there are.
              return MakeCPMImage(p, { { "GOOD", "TXT", 16, { 2, 3 } }, { "BAD", "TXT", 16, { 4, 200 } } }); },
          0, "0:GOOD.TXT", CPMBlockBytes(2) + CPMBlockBytes(3), "0:BAD.TXT", 2048,
          "allocation block 200 of extent 0 lies past the data area (128 blocks)" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fs);
        const std::string dir = MakeTempDir();
        const std::string image = dir + "/cut.img";
        ASSERT_EQ(c.build(image), "");
        if (c.keep > 0) {
            ASSERT_EQ(truncate(image.c_str(), (off_t) c.keep), 0);
        }

        RunResult ls = Korvane({ "ls", "--json", image });
        ASSERT_EQ(ls.status, 0) << ls.err;
        const Json list = ParseJson(ls.out);
        const Json bad = EntryAt(list, c.badPath), sound = EntryAt(list, c.goodPath);
        ASSERT_TRUE(bad.is_object()) << ls.out;
        ASSERT_TRUE(sound.is_object()) << ls.out;
        EXPECT_EQ(bad["dataLength"], c.badLength);
        ASSERT_TRUE(bad["damaged"].is_string()) << ls.out;
        EXPECT_NE(bad["damaged"].get<std::string>().find(c.why), std::string::npos) << bad["damaged"];
        // The damage must stay with the one file: its neighbour is listed without a note and with
        // its full length.
        EXPECT_TRUE(sound["damaged"].is_null());
        EXPECT_EQ(sound["dataLength"], (int64_t) c.goodData.size());

        RunResult info = Korvane({ "info", image });
        EXPECT_NE(info.out.find("is damaged: "), std::string::npos) << info.out;
        EXPECT_NE(info.out.find(c.why), std::string::npos) << info.out;

        RunResult cat = Korvane({ "cat", image, c.badPath });
        EXPECT_EQ(cat.status, 1);
        EXPECT_EQ(cat.out, "");
        EXPECT_NE(cat.err.find(c.badPath + ": damaged: "), std::string::npos) << cat.err;
        // Damage elsewhere in the volume must not stop a sound file from being read whole.
        EXPECT_TRUE(Korvane({ "cat", image, c.goodPath }).out == c.goodData);

        const std::string out = dir + "/out";
        // The status is 1 although GOOD was written, so a script can tell that the extraction is
        // incomplete.
        RunResult ex = Korvane({ "extract", image, "-C", out });
        EXPECT_EQ(ex.status, 1);
        EXPECT_TRUE(ReadHostFile(out + "/" + c.goodPath) == c.goodData);
        EXPECT_FALSE(FileExists(out + "/" + c.badPath)) << "no empty or partial file stands in for it";
        EXPECT_NE(ex.err.find(c.badPath + ": cannot read its data fork: damaged: "), std::string::npos) << ex.err;
        EXPECT_NE(ex.err.find(c.why), std::string::npos) << ex.err;
        // The library's own diagnostic lines begin with "ERROR" and must not be mixed with the
        // program's message.
        EXPECT_EQ(ex.err.find("ERROR"), std::string::npos) << ex.err;
        RemoveTree(dir);
    }
}

/*
 * Two files sharing their one block: the reading verbs list and read the volume (they put the
 * allocation checks off), info reports it damaged and read-only, and a change is refused as before.
 */
TEST(CliDamage, BlockUsedTwiceListsButRefusesChanges)
{
    const std::string dir = MakeTempDir();
    const std::string image = dir + "/twice.po";
    ASSERT_EQ(MakeProDOSImage(image, "TWICE", 280, { File("FIRST", "first file"), File("SECOND", "second") }), "");
    {
        // The volume directory's entries 1 and 2: SECOND's key block becomes FIRST's.
        std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
        // The directory starts at block 2 with 4 bytes of links, followed by entries of 0x27
        // bytes, the first being the volume's own. FIRST is therefore at 1024 + 4 + 39 = 1067, and
        // its two-byte key block number, 0x11 further on, at 1084. SECOND's is 39 bytes later, at
        // 1123.
        const std::streamoff entry1 = 2 * 512 + 4 + 0x27, keyOffset = 0x11;
        char key[2];
        f.seekg(entry1 + keyOffset);
        f.read(key, 2);
        // A file stream needs a seek between reading and writing. The stream closes at the end of
        // this block, which puts the change on disk before the program opens the image.
        f.seekp(entry1 + 0x27 + keyOffset);
        f.write(key, 2);
        ASSERT_TRUE(f.good());
    }

    // The verbs that only read must still work, so that files can be rescued from such a disk.
    RunResult ls = Korvane({ "ls", "--json", image });
    ASSERT_EQ(ls.status, 0) << ls.err;
    const Json list = ParseJson(ls.out);
    EXPECT_TRUE(EntryAt(list, "FIRST").is_object()) << ls.out;
    EXPECT_TRUE(EntryAt(list, "SECOND").is_object()) << ls.out;
    RunResult cat = Korvane({ "cat", image, "SECOND" });
    EXPECT_EQ(cat.status, 0) << cat.err;
    EXPECT_EQ(cat.out, "first ");  // its own length, of the block it shares

    RunResult info = Korvane({ "info", image });
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("1 block is used by more than one file."), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("the file system appears damaged"), std::string::npos) << info.out;

    RunResult rm = Korvane({ "rm", image, "FIRST" });
    // The change has to be refused, as freeing FIRST's block would also take away the data SECOND
    // points to. The read afterwards confirms that FIRST is still there.
    EXPECT_NE(rm.status, 0);
    EXPECT_NE(rm.err.find("the file system appears damaged; it cannot be changed"), std::string::npos) << rm.err;
    EXPECT_EQ(Korvane({ "cat", image, "FIRST" }).out, "first file");
}

/* A DOS catalog entry full of garbage (as on cracked disks) is listed as damaged, with a note. */
TEST(CliDamage, GarbageDOSCatalogEntryIsListedAsDamaged)
{
    const std::string dir = MakeTempDir();
    const std::string image = dir + "/garbage.do", host = dir + "/GOOD";
    ASSERT_EQ(Korvane({ "create", image, "--fs", "dos33", "--size", "140k" }).status, 0);
    ASSERT_TRUE(WriteHostFile(host, "good data\n"));
    ASSERT_EQ(Korvane({ "add", image, host }).status, 0);
    // The second entry of the first catalog sector (track 17, sector 15 in DOS order).
    std::string bytes = ReadHostFile(image);
    // Sector 15 of track 17 is the 287th counted from 0, at byte 73472. The catalog's entries
    // begin at 0x0B and take 35 bytes each, so the second one is at 73472 + 11 + 35 = 73518; the
    // first belongs to GOOD.
    const size_t entry = (17 * 16 + 15) * 256 + 0x0B + 35;
    for (size_t i = 0; i < 35; i++)
        bytes[entry + i] = (char) (0x41 + (i * 37) % 190);
    ASSERT_TRUE(WriteHostFile(image, bytes));

    RunResult ls = Korvane({ "ls", "--json", image });
    ASSERT_EQ(ls.status, 0) << ls.err;
    const Json list = ParseJson(ls.out);
    ASSERT_EQ(list.size(), 2u) << ls.out;
    // The bad entry is recognised by not being GOOD, as its name is made of the same garbage.
    // Counting it makes sure that exactly one entry took that branch.
    int damaged = 0;
    for (const Json& e : list) {
        if (e["path"] == "GOOD") {
            EXPECT_TRUE(e["damaged"].is_null());
        } else {
            ASSERT_TRUE(e["damaged"].is_string()) << e;
            EXPECT_NE(e["damaged"].get<std::string>().find("track/sector list"), std::string::npos) << e;
            damaged++;
        }
    }
    EXPECT_EQ(damaged, 1);
    RunResult info = Korvane({ "info", image });
    EXPECT_NE(info.out.find("One or more files are damaged."), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("is damaged: its track/sector list"), std::string::npos) << info.out;
    RemoveTree(dir);
}

/*
 * The library's, the catalog modules' and the model's own lines ("Error opening Disk Image ...",
 * "ERROR:...") stay off standard error unless KORVANE_DEBUG asks for them: a failing change shows
 * only its "korvane: IMAGE: ..." lines.
 */
TEST(CliDiagnostics, LibraryLinesAppearOnlyWithKorvaneDebug)
{
    const std::string dir = MakeTempDir();
    const std::string image = dir + "/junk.do", host = dir + "/FILE";
    ASSERT_TRUE(WriteHostFile(image, "not a disk image\n"));
    ASSERT_TRUE(WriteHostFile(host, "data\n"));

    // Three verbs that open the image for different purposes must end with the same single line.
    // Comparing standard error in full, rather than searching it, is what catches any additional
    // library output.
    for (const std::vector<std::string>& args :
         { std::vector<std::string>{ "add", image, host }, { "extract", image, "-C", dir + "/out" }, { "ls", image } }) {
        SCOPED_TRACE(args[0]);
        RunResult quiet = Korvane(args);
        EXPECT_EQ(quiet.status, 1);
        EXPECT_EQ(quiet.err, "korvane: " + image + ": not a recognized disk image format\n");
    }
    // The same failure with the setting on, which shows that the library does write such a line
    // and that the quiet runs really held it back.
    RunResult loud = Korvane({ "add", image, host }, { "KORVANE_DEBUG=1" });
    EXPECT_EQ(loud.status, 1);
    EXPECT_NE(loud.err.find("Error opening Disk Image"), std::string::npos) << loud.err;
    RemoveTree(dir);
}

/*
 * A damaged file that still reads whole (a Pascal file overlapping the one before it) is written
 * by extract as its entry describes it, and named as damaged all the same: extract exits 1.
 */
TEST(CliDamage, DamagedFileThatReadsIsWrittenAndNamed)
{
    const std::string dir = MakeTempDir();
    const std::string image = dir + "/overlap.po";
    ASSERT_EQ(MakePascalImage(image, "OVER", { File("FIRST", PatternBytes(1024, 1)), File("SECOND", PatternBytes(600, 2)) }),
              "");
    // Pascal directory entries (26 bytes, from block 2; entry 0 is the volume): SECOND starts one
    // block into FIRST.
    std::string bytes = ReadHostFile(image);
    // After the volume's own entry, FIRST is at 1024 + 26 = 1050 and SECOND at 1024 + 52 = 1076.
    // Each entry begins with its first block and the block after its last, as two-byte numbers
    // with the low byte first.
    const size_t first = 2 * 512 + 26, second = 2 * 512 + 2 * 26;
    // The casts to uint8_t keep a byte of 0x80 or more from being extended as a negative number
    // where char is signed.
    const uint16_t firstStart = (uint8_t) bytes[first] | ((uint8_t) bytes[first + 1] << 8);
    // FIRST's 1024 bytes fill blocks 6 and 7, so SECOND now starts at 7. Its 600 bytes still need
    // two blocks, which makes the next block 9. Start and end move together, so the entry stays
    // consistent in itself and only the overlap is wrong.
    const uint16_t secondStart = firstStart + 1, secondNext = secondStart + 2;
    bytes[second] = (char) (secondStart & 0xFF);
    bytes[second + 1] = (char) (secondStart >> 8);
    bytes[second + 2] = (char) (secondNext & 0xFF);
    bytes[second + 3] = (char) (secondNext >> 8);
    ASSERT_TRUE(WriteHostFile(image, bytes));

    const std::string out = dir + "/out";
    RunResult ex = Korvane({ "extract", image, "-C", out });
    EXPECT_EQ(ex.status, 1);
    EXPECT_TRUE(ReadHostFile(out + "/FIRST") == PatternBytes(1024, 1));
    // What the entry describes: its 600 bytes, read from its (moved) start.
    EXPECT_TRUE(ReadHostFile(out + "/SECOND") == bytes.substr((size_t) secondStart * 512, 600));
    EXPECT_NE(ex.err.find("SECOND: damaged (it starts at block " + std::to_string(secondStart) +
                          ", inside the blocks before it"),
              std::string::npos)
        << ex.err;
    EXPECT_NE(ex.err.find("written as its directory entry describes it"), std::string::npos) << ex.err;
    // The file that is overlapped is sound as far as its own entry goes, so only SECOND may be
    // named.
    EXPECT_EQ(ex.err.find("FIRST"), std::string::npos) << ex.err;
    RemoveTree(dir);
}

/* rm keeps locked entries (a locked DOS file, a ProDOS file without the destroy bit) unless forced. */
TEST_F(CliScratch, RmRefusesLockedEntriesUnlessForced)
{
    const std::string note = fDir + "/NOTE";
    ASSERT_TRUE(WriteHostFile(note, "keep me\n"));
    // The two rows differ in how a lock is stored and in depth: the DOS volume is flat, while the
    // ProDOS file lies in a folder, which adds the case of removing a folder with a locked file
    // inside.
    struct Case {
        const char* fs;
        const char* image;
        const char* folder;  // a folder holding the locked file, or null for a flat volume
    };
    const Case cases[] = {
        { "dos33", "locked.do", nullptr },
        { "prodos", "locked.po", "KEEP" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fs);
        const std::string image = fDir + "/" + c.image;
        ASSERT_EQ(Korvane({ "create", image, "--fs", c.fs, "--size", "140k" }).status, 0);
        std::string target = "NOTE";
        if (c.folder != nullptr) {
            ASSERT_EQ(Korvane({ "mkdir", image, c.folder }).status, 0);
            ASSERT_EQ(Korvane({ "add", image, note, "--to", c.folder }).status, 0);
            target = std::string(c.folder) + "/NOTE";
        } else {
            ASSERT_EQ(Korvane({ "add", image, note }).status, 0);
        }
        // Leaves the entry with read access only, which locks the file on DOS and takes away the
        // destroy permission on ProDOS.
        ASSERT_EQ(Korvane({ "setaccess", image, target, "r" }).status, 0);

        // The file itself, and (where there is one) the folder holding it, are kept whole.
        std::vector<std::string> refused = { target };
        if (c.folder != nullptr)
            refused.push_back(c.folder);
        for (const std::string& path : refused) {
            RunResult r = Korvane({ "rm", image, path });
            EXPECT_EQ(r.status, 1) << path;
            // The message names the locked file even when rm was given the folder, and mentions
            // --force as the way past it.
            EXPECT_NE(r.err.find(target + ": locked"), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("--force"), std::string::npos) << r.err;
            // (A plain host file on DOS may come back padded; the text is what matters here.)
            EXPECT_EQ(Korvane({ "cat", image, target }).out.substr(0, 8), "keep me\n");
        }

        // Takes the last path that was refused: the file on DOS, the whole folder on ProDOS. The
        // failed cat afterwards shows that the locked file went with its folder.
        RunResult forced = Korvane({ "rm", image, refused.back(), "--force" });
        EXPECT_EQ(forced.status, 0) << forced.err;
        EXPECT_EQ(Korvane({ "cat", image, target }).status, 1);
    }
}
