/*
 * The command line's conveniences and messages, as one table of cases: what is run, the exit
 * status, what standard output and standard error say, and what the image (or the host folder)
 * holds afterwards. Each case runs in a fresh folder holding a small ProDOS image, a DOS 3.3 image,
 * a CP/M image and a few host files, all made here.
 *
 * Also the progress bar, drawn only when standard error is a terminal (a pseudo-terminal here).
 */
#include "CliPrograms.h"
#include "TestImages.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <regex>
#include <string>
#include <vector>

using namespace testimages;

namespace {

using testcommon::RunResult;
using namespace clitest;

/* A command run after the case, and a pattern its standard output must hold. */
struct Check {
    std::vector<std::string> args;
    const char* out;
};

/*
 * One case. In every argument a leading "@" stands for the case's folder and "/" ("@p.po" is the
 * ProDOS image, "@p.po:DOCS" a path in it). Patterns are regular expressions searched for; an
 * empty pattern requires an empty stream, a null one checks nothing.
 */
struct CliCase {
    const char* name;
    std::vector<std::vector<std::string>> before;  // run first, each must succeed
    std::vector<std::string> args;
    int status;
    const char* out;
    const char* err;
    std::vector<Check> after;
    std::vector<std::string> hostPresent;  // paths that must exist afterwards
    std::vector<std::string> hostAbsent;   // paths that must not
};

std::ostream& operator<<(std::ostream& os, const CliCase& c)
{
    return os << c.name;
}

/* The ProDOS image's listing before any case changes it. */
constexpr const char* kListing = "DOCS/\nDOCS/A.TXT\nDOCS/B.TXT\nDOCS/C.BIN\nOLD/\nOLD/X\nOLD/Y\nREADME\n";

const CliCase kCases[] = {
    // Verbs and help.
    { "UnknownVerbNamesTheClosest", {}, { "lss", "@p.po" }, 2, "", "unknown verb 'lss'; did you mean 'ls'\\?", {}, {}, {} },
    { "CatUnknownModeIsAUsageError", {}, { "cat", "@p.po", "README", "--as", "bogus" }, 2, "",
      "--as: unknown conversion \"bogus\"", {}, {}, {} },
    { "UnknownVerbFarFromAnyHasNoGuess", {}, { "frobnicate" }, 2, "", "unknown verb 'frobnicate'\n", {}, {}, {} },
    { "HelpOfOneVerb", {}, { "help", "mkdir" }, 0, "--parents", nullptr, {}, {}, {} },
    { "HelpOfNoVerbListsThemAll", {}, { "help" }, 0, "rename-volume", nullptr, {}, {}, {} },
    { "HelpOfAnUnknownVerb", {}, { "help", "extrct" }, 2, "", "unknown verb 'extrct'; did you mean 'extract'\\?", {}, {}, {} },

    // create: names made legal and reported, sizes named from the tables, sizes the format fixes.
    { "CreateMakesTheFileNameALegalVolumeName", {}, { "create", "@my-disk.po", "--fs", "prodos", "--size", "140k" }, 0,
      "'my-disk' is not a legal ProDOS volume name; the volume is named MY.DISK\n", "",
      { { { "info", "@my-disk.po" }, "MY.DISK" } }, {}, {} },
    { "CreateDropsALeadingDigit", {}, { "create", "@9lives.po", "--fs", "prodos", "--size", "140k" }, 0,
      "the volume is named LIVES\n", "", {}, {}, {} },
    { "CreateCutsALongNameToTheLimit", {}, { "create", "@disk_of_many_letters_2.po", "--fs", "prodos", "--size", "140k" },
      0, "the volume is named DISK.OF.MANY.LE\n", "", {}, {}, {} },
    { "CreateKeepsALegalNameAsItIs", {}, { "create", "@WORK.po", "--fs", "prodos", "--size", "140k" }, 0,
      "^Created .*ProDOS volume WORK,", "", {}, {}, {} },
    { "CreateRefusesAnIllegalNameGiven", {}, { "create", "@n.po", "--fs", "prodos", "--size", "140k", "--name", "9 BAD" },
      1, "", "'9 BAD' is not a legal ProDOS volume name\\. A ProDOS volume name has 1 to 15", {}, {}, { "@n.po" } },
    { "CreateNamesTheProDOSRange", {}, { "create", "@big.po", "--fs", "prodos", "--size", "100m" }, 2, "",
      "ProDOS volumes hold 7 to 65,536 blocks \\(3.5 KB to 32 MB\\)", {}, {}, { "@big.po" } },
    { "CreateNamesTheHFSRange", {}, { "create", "@small.po", "--fs", "hfs", "--size", "400k" }, 2, "",
      "HFS volumes hold 1,600 to 4,194,303 blocks", {}, {}, { "@small.po" } },
    { "CreateNamesTheDiskCopySize", {}, { "create", "@dc.dc", "--fs", "prodos", "--size", "140k" }, 1, "",
      "dc42 images are made only in 800 KB \\(1,600 blocks\\)", {}, {}, { "@dc.dc" } },
    { "CreateTakesTheDiskCopySizeWhenLeftOut", {}, { "create", "@dc.dc", "--fs", "prodos" }, 0, "1600 blocks", "", {}, {},
      {} },
    { "CreateTakesTheDOSSizeWhenLeftOut", {}, { "create", "@d2.do", "--fs", "dos33" }, 0, "DOS 3.3 volume .*280 blocks",
      "", {}, {}, {} },
    { "CreateNamesTheNibbleTrackCount", {}, { "create", "@n40.nib", "--fs", "dos33", "--size", "160k" }, 2, "",
      "--size: nib images hold 35 tracks \\(140k", {}, {}, { "@n40.nib" } },
    { "CreateTakes35TracksForD13", {}, { "create", "@t.d13", "--fs", "none" }, 0, "35 tracks of 13 sectors", "", {}, {},
      {} },
    { "CreateWantsASizeForProDOS", {}, { "create", "@x.po", "--fs", "prodos" }, 2, "", "--size: needed for ProDOS", {},
      {}, { "@x.po" } },

    // Messages that say what and why.
    { "RenameVolumeOnDOSExplainsTheNumber", {}, { "rename-volume", "@d.do", "GAMES" }, 1, "",
      "DOS 3.3 volumes have a number, not a name\\. A DOS volume number is a number from 1 to 254\\.", {}, {}, {} },
    { "AddToAFileSaysItIsAFile", {}, { "add", "@p.po", "@notes.txt", "--to", "README" }, 1, "",
      "README: is a file, not a folder", { { { "ls", "@p.po" }, kListing } }, {}, {} },
    { "AddToCPMNamesTheKindOfVolume", {}, { "add", "@c.do", "@notes.txt" }, 1, "",
      "writing CP/M volumes is not supported", {}, {}, {} },
    { "AddBeyondTheFreeSpaceGivesBothFigures", {}, { "add", "@p.po", "@large.bin" }, 1, "",
      "not enough free space at the destination: [0-9.]+ KB needed, [0-9.]+ KB free; nothing was copied",
      { { { "ls", "@p.po" }, kListing } }, {}, {} },
    { "AddBeyondTheProDOSFileLimitNamesIt", {}, { "add", "@p.po", "@huge.bin" }, 1, "",
      "huge.bin: 17825792 bytes is more than a ProDOS file holds \\(16777215 bytes, 16 MB\\)", {}, {}, {} },

    // Nothing changes silently.
    { "AddReplacesAndSaysSo", { { "add", "@p.po", "@notes.txt" } }, { "add", "@p.po", "@new/notes.txt" }, 0,
      "^replaced notes.txt\n$", "", { { { "cat", "@p.po", "notes.txt" }, "^newer\n$" } }, {}, {} },
    { "AddNoClobberKeepsTheEntry", { { "add", "@p.po", "@notes.txt" } }, { "add", "-n", "@p.po", "@new/notes.txt" }, 0,
      "", "", { { { "cat", "@p.po", "notes.txt" }, "^hello\n$" } }, {}, {} },
    { "AddInteractiveWithoutATerminalKeeps", { { "add", "@p.po", "@notes.txt" } },
      { "add", "-i", "@p.po", "@new/notes.txt" }, 0, "", "", { { { "cat", "@p.po", "notes.txt" }, "^hello\n$" } }, {}, {} },
    { "AddQuietSaysNothing", { { "add", "@p.po", "@notes.txt" } }, { "add", "-q", "@p.po", "@new/notes.txt" }, 0, "", "",
      { { { "cat", "@p.po", "notes.txt" }, "^newer\n$" } }, {}, {} },
    { "AddVerboseNamesEachEntry", {}, { "add", "-v", "@p.po", "@notes.txt" }, 0, "added .*/notes.txt as notes.txt\n", "",
      {}, {}, {} },
    { "AddReportsANameMadeLegal", {}, { "add", "@p.po", "@a_very_long_name.txt" }, 0,
      "^added a_very_long_name.txt as averylongna.txt\n$", "", { { { "ls", "@p.po" }, "(^|\n)averylongna.txt\n" } }, {}, {} },
    { "ExtractReplacesAHostFileAndSaysSo", { { "extract", "@p.po", "README", "-C", "@out" } },
      { "extract", "@p.po", "README", "-C", "@out" }, 0, "^replaced .*/out/README\n$", "", {}, { "@out/README" }, {} },
    { "ExtractNoClobberKeepsTheHostFile", { { "extract", "@p.po", "README", "-C", "@out" } },
      { "extract", "-n", "@p.po", "README", "-C", "@out" }, 0, "", "", {}, { "@out/README" }, {} },
    { "CpReplacesAndSaysSo", { { "cp", "@p.po:README", "@p.po:DOCS" } }, { "cp", "@p.po:README", "@p.po:DOCS" }, 0,
      "^replaced .*p.po:DOCS/README\n$", "", {}, {}, {} },

    // Wildcards inside images, with the volume's case rules.
    { "ExtractWildcardTakesTheMatchesOnly", {}, { "extract", "@p.po", "docs/*.txt", "-C", "@out" }, 0, "", "", {},
      { "@out/DOCS/A.TXT", "@out/DOCS/B.TXT" }, { "@out/DOCS/C.BIN", "@out/README" } },
    { "ExtractJunkPathsWritesNoFolders", {}, { "extract", "-j", "@p.po", "DOCS/?.TXT", "-C", "@out" }, 0, "", "", {},
      { "@out/A.TXT", "@out/B.TXT" }, { "@out/DOCS" } },
    { "RmWildcardEmptiesTheFolder", {}, { "rm", "@p.po", "OLD/*" }, 0, "", "",
      { { { "ls", "@p.po" }, "^DOCS/\nDOCS/A.TXT\nDOCS/B.TXT\nDOCS/C.BIN\nOLD/\nREADME\n$" } }, {}, {} },
    { "RmWildcardThatMatchesNothing", {}, { "rm", "@p.po", "NOPE*" }, 1, "", "NOPE\\*: no entries match",
      { { { "ls", "@p.po" }, kListing } }, {}, {} },
    { "RmVerboseNamesEachEntry", {}, { "rm", "-v", "@p.po", "OLD/[X]" }, 0, "^removed OLD/X\n$", "", {}, {}, {} },
    { "CpWildcardCopiesTheTopLevel", {}, { "cp", "@p.po:*", "@q.po:" }, 0, "", "",
      { { { "ls", "@q.po" }, "^DOCS/\nDOCS/A.TXT\nDOCS/B.TXT\nDOCS/C.BIN\nOLD/\nOLD/X\nOLD/Y\nREADME\n$" } }, {}, {} },

    // Listings: type names as each volume shows them, and the space footer.
    { "LsLongShowsDOSLettersAndTheFooter", {}, { "ls", "-l", "@d.do" }, 0,
      "\nT     \\$04   \\$0000 .* HELLO\n[0-9]+ sectors used, [0-9]+ free, of 560 \\([0-9]+ KB free\\)\n$", "", {}, {}, {} },
    { "LsLongShowsProDOSNamesAndBlocks", {}, { "ls", "-l", "@p.po", "DOCS" }, 0,
      "\nBIN   \\$06   \\$2000 .* DOCS/C.BIN\n[0-9]+ blocks used, [0-9]+ free, of 280 ", "", {}, {}, {} },
    { "LsJsonGivesHFSCodesAsText", { { "create", "@h.po", "--fs", "hfs", "--size", "800k" }, { "add", "@h.po", "@notes.txt" },
                                     { "settype", "@h.po", "notes.txt", "TEXT", "ttxt" } },
      { "ls", "--json", "@h.po" }, 0, "\"typeName\":\"TEXT\",\"hfsType\":\"TEXT\",\"hfsCreator\":\"ttxt\"", "", {}, {}, {} },

    // Types on the way in and out: --type/--aux, and the #TTAAAA host-name suffix.
    { "AddTakesTypeAndAuxByName", {}, { "add", "--type", "SYS", "--aux", "2000", "@p.po", "@notes.txt" }, 0, "", "",
      { { { "ls", "-l", "@p.po", "notes.txt" }, "^Type.*\nSYS   \\$FF   \\$2000 " } }, {}, {} },
    { "AddTakesADOSLetter", {}, { "add", "--type", "b", "@d.do", "@notes.txt" }, 0,
      "^added notes.txt as NOTES.TXT\n$", "",
      { { { "ls", "-l", "@d.do", "NOTES.TXT" }, "^Type.*\nB     \\$06 " } }, {}, {} },
    { "AddRefusesAnUnknownType", {}, { "add", "--type", "QQQ", "@p.po", "@notes.txt" }, 2, "", "--type: QQQ: not a file type",
      { { { "ls", "@p.po" }, kListing } }, {}, {} },
    { "AddReadsTheTypeSuffix", {}, { "add", "@p.po", "@PROG#062000" }, 0, "", "",
      { { { "ls", "-l", "@p.po", "PROG" }, "^Type.*\nBIN   \\$06   \\$2000 .* PROG\n" } }, {}, {} },
    { "ExtractWritesTheTypeSuffix", {}, { "extract", "--suffix-types", "@p.po", "DOCS", "-C", "@out" }, 0, "", "", {},
      { "@out/DOCS/A.TXT#040000", "@out/DOCS/C.BIN#062000" }, { "@out/DOCS/C.BIN" } },
    { "TypeSuffixRoundTrips", { { "extract", "--suffix-types", "@p.po", "DOCS/C.BIN", "-C", "@out" } },
      { "add", "@q.po", "@out/DOCS/C.BIN#062000" }, 0, "", "",
      { { { "ls", "-l", "@q.po" }, "^Type.*\nBIN   \\$06   \\$2000 .* C.BIN\n" } }, {}, {} },

    // AppleSingle out and back in; AppleDouble pairs made elsewhere.
    { "AppleSingleRoundTrips", { { "extract", "--applesingle", "@p.po", "DOCS/C.BIN", "-C", "@out" } },
      { "add", "@q.po", "@out/DOCS/C.BIN" }, 0, "", "",
      { { { "ls", "-l", "@q.po" }, "^Type.*\nBIN   \\$06   \\$2000  dn--wr  +40  .* C.BIN\n" } }, {}, {} },
    { "AppleSingleKeepsTheDataFork", { { "extract", "--applesingle", "@p.po", "README", "-C", "@out" } },
      { "add", "@q.po", "@out/README" }, 0, "", "", { { { "cat", "@q.po", "README" }, "^read me\n$" } }, {}, {} },
    { "AppleDoublePairIsReadOnAdd", {}, { "add", "@p.po", "@pair/SIDE" }, 0, "", "",
      { { { "ls", "-l", "@p.po", "SIDE" }, "^Type.*\nBIN   \\$06   \\$1234  dn--wr  +5  " } }, {}, {} },

    // What users reach for.
    { "CpToANewName", {}, { "cp", "@p.po:README", "@p.po:DOCS/README2" }, 0, "", "",
      { { { "cat", "@p.po", "DOCS/README2" }, "^read me\n$" } }, {}, {} },
    { "CpToANewNameInAMissingFolder", {}, { "cp", "@p.po:README", "@p.po:NONE/README2" }, 1, "",
      "NONE: no such folder in the image", { { { "ls", "@p.po" }, kListing } }, {}, {} },
    { "MvChangesOnlyTheCaseOnProDOS", {}, { "mv", "@p.po", "README", "ReadMe" }, 0, "", "",
      { { { "ls", "@p.po" }, "\nReadMe\n" } }, {}, {} },
    { "MvChangesOnlyTheCaseOnHFS", { { "create", "@h.po", "--fs", "hfs", "--size", "800k" }, { "add", "@h.po", "@notes.txt" } },
      { "mv", "@h.po", "notes.txt", "Notes.txt" }, 0, "", "", { { { "ls", "@h.po" }, "^Notes.txt\n$" } }, {}, {} },
    { "MkdirParentsMakesEachFolder", {}, { "mkdir", "-p", "@p.po", "DOCS/NEW/DEEP" }, 0, "", "",
      { { { "ls", "@p.po" }, "\nDOCS/NEW/\nDOCS/NEW/DEEP/\n" } }, {}, {} },
    { "MkdirParentsTakesAFolderThatExists", {}, { "mkdir", "-p", "@p.po", "DOCS" }, 0, "", "",
      { { { "ls", "@p.po" }, kListing } }, {}, {} },
    // mkdir agrees with add and mv: a name made legal is reported, and the folders below follow it.
    { "MkdirMakesANameLegalAndSaysSo", {}, { "mkdir", "-p", "@p.po", "NEW!!/SUB" }, 0, "^made NEW!! as NEW\n$", "",
      { { { "ls", "@p.po" }, "\nNEW/\nNEW/SUB/\n" } }, {}, {} },
    { "MkdirParentsRefusesAFileOnTheWay", {}, { "mkdir", "-p", "@p.po", "README/SUB" }, 1, "",
      "README: is a file, not a folder", {}, {}, {} },
    { "SetaccessTakesUpperCaseLetters", {}, { "setaccess", "@p.po", "README", "DNWR" }, 0, "", "",
      { { { "ls", "-l", "@p.po", "README" }, "dn--wr" } }, {}, {} },
    { "SetaccessMinusWTakesWriteAway", {}, { "setaccess", "@p.po", "README", "-w" }, 0, "", "",
      { { { "ls", "-l", "@p.po", "README" }, " dn---r " } }, {}, {} },
    { "SetaccessPlusLLocks", {}, { "setaccess", "@p.po", "README", "+l" }, 0, "", "",
      { { { "ls", "-l", "@p.po", "README" }, " -----r " } }, {}, {} },
    { "SetaccessLockThenUnlock", { { "setaccess", "@p.po", "README", "+l" } }, { "setaccess", "@p.po", "README", "-l" },
      0, "", "", { { { "ls", "-l", "@p.po", "README" }, " dn--wr " } }, {}, {} },
    { "SetaccessRefusesADashAlone", {}, { "setaccess", "@p.po", "README", "-" }, 2, "", "-: not access bits",
      { { { "ls", "-l", "@p.po", "README" }, " dn--wr " } }, {}, {} },
    { "SetaccessRefusesAnUnknownChange", {}, { "setaccess", "@p.po", "README", "+q" }, 2, "", "\\+q: not access bits",
      {}, {}, {} },
};

std::string Expand(const std::string& arg, const std::string& dir)
{
    return !arg.empty() && arg[0] == '@' ? dir + "/" + arg.substr(1) : arg;
}

std::vector<std::string> ExpandAll(const std::vector<std::string>& args, const std::string& dir)
{
    std::vector<std::string> out;
    for (const std::string& a : args)
        out.push_back(Expand(a, dir));
    return out;
}

/* Whether text matches the pattern: empty text for an empty pattern, any text for none. */
::testing::AssertionResult Matches(const char* what, const std::string& text, const char* pattern)
{
    if (pattern == nullptr)
        return ::testing::AssertionSuccess();
    const bool ok = pattern[0] == '\0' ? text.empty() : std::regex_search(text, std::regex(pattern));
    if (ok)
        return ::testing::AssertionSuccess();
    // Only the head of a long text, so that a failure never floods the log.
    return ::testing::AssertionFailure() << what << " does not match /" << pattern << "/: "
                                         << text.substr(0, 300) << (text.size() > 300 ? "..." : "");
}

class CliConvenience : public ::testing::TestWithParam<CliCase> {
protected:
    void SetUp() override
    {
        fDir = MakeTempDir();
        const time_t when = MakeTime(2024, 3, 1, 9, 30);
        ASSERT_EQ(MakeProDOSImage(fDir + "/p.po", "P", 280,
                                  {
                                      File("README", "read me\n", 0x04, 0x0000, when),
                                      Dir("DOCS", when),
                                      File("DOCS:A.TXT", "a\n", 0x04, 0x0000, when),
                                      File("DOCS:B.TXT", "b\n", 0x04, 0x0000, when),
                                      File("DOCS:C.BIN", PatternBytes(40), 0x06, 0x2000, when),
                                      Dir("OLD", when),
                                      File("OLD:X", "x\n", 0x04, 0x0000, when),
                                      File("OLD:Y", "y\n", 0x04, 0x0000, when),
                                  }),
                  "");
        ASSERT_EQ(MakeProDOSImage(fDir + "/q.po", "Q", 280, {}), "");
        ASSERT_EQ(MakeDOS33Image(fDir + "/d.do", 254, { File("HELLO", "hi\n", 0x04, 0x0000, when) }), "");
        ASSERT_EQ(MakeCPMImage(fDir + "/c.do", { { "README", "TXT", 8, { 2 } } }), "");
        ASSERT_TRUE(WriteHostFile(fDir + "/notes.txt", "hello\n"));
        ASSERT_EQ(mkdir((fDir + "/new").c_str(), 0755), 0);
        ASSERT_TRUE(WriteHostFile(fDir + "/new/notes.txt", "newer\n"));
        ASSERT_TRUE(WriteHostFile(fDir + "/a_very_long_name.txt", "long\n"));
        ASSERT_TRUE(WriteHostFile(fDir + "/PROG#062000", PatternBytes(30)));
        // A file with its AppleDouble sidecar, as a Macintosh or another tool leaves them: the
        // sidecar holds one entry, the ProDOS file information (access C3, type 06, aux 1234).
        ASSERT_EQ(mkdir((fDir + "/pair").c_str(), 0755), 0);
        ASSERT_TRUE(WriteHostFile(fDir + "/pair/SIDE", "side\n"));
        const std::string sidecar = std::string("\x00\x05\x16\x07\x00\x02\x00\x00", 8) + std::string(16, '\0') +
                                    std::string("\x00\x01\x00\x00\x00\x0B\x00\x00\x00\x26\x00\x00\x00\x08", 14) +
                                    std::string("\x00\xC3\x00\x06\x00\x00\x12\x34", 8);
        ASSERT_TRUE(WriteHostFile(fDir + "/pair/._SIDE", sidecar));
        ASSERT_TRUE(WriteHostFile(fDir + "/large.bin", PatternBytes(200 * 1024)));
        // 17 MB, sparse: past a ProDOS file's limit without writing it out.
        ASSERT_TRUE(WriteHostFile(fDir + "/huge.bin", ""));
        ASSERT_EQ(truncate((fDir + "/huge.bin").c_str(), 17 * 1024 * 1024), 0);
        ASSERT_EQ(mkdir((fDir + "/out").c_str(), 0755), 0);
    }
    void TearDown() override { RemoveTree(fDir); }

    std::string fDir;
};

TEST_P(CliConvenience, RunsAsTheTableSays)
{
    const CliCase& c = GetParam();
    for (const std::vector<std::string>& step : c.before) {
        RunResult r = Korvane(ExpandAll(step, fDir));
        ASSERT_EQ(r.status, 0) << step[0] << ": " << r.err;
    }
    RunResult r = Korvane(ExpandAll(c.args, fDir));
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(Matches("stdout", r.out, c.out));
    EXPECT_TRUE(Matches("stderr", r.err, c.err));
    for (const Check& check : c.after) {
        RunResult after = Korvane(ExpandAll(check.args, fDir));
        EXPECT_EQ(after.status, 0) << check.args[0] << ": " << after.err;
        EXPECT_TRUE(Matches(check.args[0].c_str(), after.out, check.out));
    }
    for (const std::string& p : c.hostPresent)
        EXPECT_TRUE(FileExists(Expand(p, fDir))) << p;
    for (const std::string& p : c.hostAbsent)
        EXPECT_FALSE(FileExists(Expand(p, fDir))) << p;
}

INSTANTIATE_TEST_SUITE_P(Cases, CliConvenience, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CliCase>& info) { return std::string(info.param.name); });

/* A new ZIP names its one entry after the image, not a fixed name. */
/*
 * A verb named first on the command line is built alone; `help VERB` builds every verb. Both must
 * give the same help, and a verb built alone still refuses what it does not take.
 */
TEST(CliVerbs, EachVerbBuiltAloneSaysWhatTheFullProgramSays)
{
    const RunResult verbs = Korvane({ "--complete", "verbs" });
    ASSERT_EQ(verbs.status, 0) << verbs.err;
    std::vector<std::string> names;
    for (size_t at = 0, end; (end = verbs.out.find('\n', at)) != std::string::npos; at = end + 1)
        names.push_back(verbs.out.substr(at, end - at));
    ASSERT_GE(names.size(), 20u) << verbs.out;
    for (const std::string& verb : names) {
        if (verb == "help" || verb == "gui")
            continue;
        SCOPED_TRACE(verb);
        const RunResult alone = Korvane({ verb, "--help" });
        const RunResult full = Korvane({ "help", verb });
        EXPECT_EQ(alone.status, 0);
        EXPECT_EQ(full.status, 0);
        EXPECT_EQ(alone.out, full.out);
        EXPECT_NE(alone.out.find("korvane " + verb), std::string::npos) << alone.out;
        const RunResult bad = Korvane({ verb, "--no-such-option" });
        EXPECT_EQ(bad.status, 2) << bad.err;
    }
}

TEST(CliCreateZip, TheEntryIsNamedAfterTheImage)
{
    const std::string dir = MakeTempDir();
    const std::string image = dir + "/games.po.zip";
    RunResult r = Korvane({ "create", image, "--fs", "prodos", "--size", "140k" });
    ASSERT_EQ(r.status, 0) << r.err;
    // The local file header: the name's length at offset 26, the name from offset 30.
    const std::string bytes = ReadHostFile(image);
    ASSERT_GT(bytes.size(), 30u);
    const size_t nameLen = (uint8_t) bytes[26] | (size_t) (uint8_t) bytes[27] << 8;
    EXPECT_EQ(bytes.substr(30, nameLen), "games.po");
    EXPECT_EQ(Korvane({ "ls", image }).status, 0);
    RemoveTree(dir);
}

/* ---------------------------------------------------------------------------------------------- */

/* What a child wrote to its terminal, and how it ended. */
struct TerminalRun {
    int status = -1;
    std::string screen;
};

/* Runs korvane with its standard streams on a new pseudo-terminal, typing input once it starts. */
TerminalRun RunOnTerminal(const std::vector<std::string>& args, const std::string& input = "")
{
    TerminalRun run;
    std::vector<std::string> argStrings = { KORVANE_BIN };
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argStrings)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0)
        return run;
    if (pid == 0) {
        setenv("LC_ALL", "C", 1);
        setenv("KORVANE_DEBUG", "", 1);
        execv(argv[0], argv.data());
        _exit(127);
    }
    if (!input.empty() && write(master, input.data(), input.size()) != (ssize_t) input.size())
        return run;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(master, buf, sizeof(buf));
        if (n > 0)
            run.screen.append(buf, (size_t) n);
        else if (n < 0 && errno == EINTR)
            continue;
        else
            break;  // EIO once the child has closed its side
    }
    close(master);
    int wstatus = 0;
    if (waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus))
        run.status = WEXITSTATUS(wstatus);
    return run;
}

/* -i asks on the terminal before replacing, and does as answered. */
TEST(CliInteractive, AsksOnTheTerminalAndDoesAsAnswered)
{
    const std::string dir = MakeTempDir();
    const std::string image = dir + "/p.po";
    ASSERT_EQ(MakeProDOSImage(image, "P", 280, { File("NOTE", "old\n", 0x04, 0x0000, 0) }), "");
    ASSERT_EQ(mkdir((dir + "/new").c_str(), 0755), 0);
    ASSERT_TRUE(WriteHostFile(dir + "/new/NOTE", "new\n"));
    struct Case {
        const char* answer;
        const char* content;
        bool replaced;
    } const cases[] = { { "n\n", "old\n", false }, { "y\n", "new\n", true } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        TerminalRun run = RunOnTerminal({ "add", "-i", image, dir + "/new/NOTE" }, c.answer);
        EXPECT_EQ(run.status, 0) << run.screen.substr(0, 300);
        EXPECT_NE(run.screen.find("replace NOTE? [y/N]"), std::string::npos) << run.screen.substr(0, 300);
        EXPECT_EQ(run.screen.find("replaced NOTE") != std::string::npos, c.replaced) << run.screen.substr(0, 300);
        EXPECT_EQ(Korvane({ "cat", image, "NOTE" }).out, c.content);
    }
    RemoveTree(dir);
}

/* On a terminal, add draws a bar with entries, bytes and a rate, and clears it when done; -q draws none. */
TEST(CliProgress, DrawnOnATerminalWithEntriesBytesAndRateAndNotWhenQuiet)
{
    const std::string dir = MakeTempDir();
    const std::string image = dir + "/p.po";
    ASSERT_EQ(MakeProDOSImage(image, "P", 1600, {}), "");
    ASSERT_EQ(mkdir((dir + "/many").c_str(), 0755), 0);
    for (int i = 0; i < 40; i++)
        ASSERT_TRUE(WriteHostFile(dir + "/many/F" + std::to_string(i), PatternBytes(8 * 1024, (uint8_t) i)));

    TerminalRun run = RunOnTerminal({ "add", image, dir + "/many" });
    EXPECT_EQ(run.status, 0) << run.screen.substr(0, 300);
    EXPECT_TRUE(std::regex_search(run.screen, std::regex("\\[[#.]{30}\\] [0-9]+ of [0-9]+ entries, [0-9.]+ [KM]?B of "
                                                         "[0-9.]+ [KM]?B")))
        << run.screen.substr(0, 300);
    EXPECT_TRUE(std::regex_search(run.screen, std::regex("100% \\[#{30}\\] ")));
    // The last thing on the screen is the cleared line.
    EXPECT_EQ(run.screen.substr(run.screen.size() >= 4 ? run.screen.size() - 4 : 0), "\r\033[K") << run.screen.size();

    TerminalRun quiet = RunOnTerminal({ "add", "-q", image, dir + "/many" });
    EXPECT_EQ(quiet.status, 0) << quiet.screen.substr(0, 300);
    EXPECT_EQ(quiet.screen.find('['), std::string::npos) << quiet.screen.substr(0, 300);

    // On a pipe (standard error not a terminal) there is no bar either.
    RunResult piped = Korvane({ "rm", image, "MANY" });
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.err, "");
    RemoveTree(dir);
}

}  // namespace
