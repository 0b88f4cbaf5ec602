/*
 * The conversions of the command line, run as a user runs them: cat --as, extract --convert, add
 * --convert and --tokenize, on images the tests make; and listings of real programs on the shared
 * fixtures, checked by hand against their bytes.
 */
#include "Fixtures.h"
#include "HostFiles.h"
#include "PartitionBuilders.h"
#include "Programs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

// POSIX leaves the declaration of this variable to the program; RunProgram walks it to hand the
// test's own environment to the child.
extern char** environ;

namespace {

using testcommon::RunResult;
using testcommon::TempDir;

// The program goes in front of args to make the child's argv[0], so callers pass only what a user
// would type after the command name. The environment is read again at each call, so a variable set
// between two runs reaches the second one.
RunResult RunProgram(const char* program, const std::vector<std::string>& args)
{
    std::vector<std::string> argv = { program };
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env;
    // The environment carries no count; a null pointer ends it.
    for (char** e = environ; *e != nullptr; e++)
        env.push_back(*e);
    return testcommon::RunCaptured(argv, env);
}

RunResult Korvane(const std::vector<std::string>& args)
{
    return RunProgram(KORVANE_BIN, args);
}

// Binary mode keeps "\n" one byte on every host and lets filler such as 0x7F through as given. The
// stream is a temporary, so the file is flushed and closed when the statement ends, before the
// next command opens it.
void WriteText(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// The file system is part of the name, so a test that loops over several in one directory gets an
// image for each, such as disk-dos33.po. ASSERT macros need a void function, hence EXPECT: after a
// failed create the path is still returned and the caller goes on.
std::string MakeImage(const TempDir& dir, const std::string& fs)
{
    const std::string image = dir.File("disk-" + fs + ".po");
    const RunResult r = Korvane({ "create", image, "--fs", fs, "--size", "140k", "--name", "TEST" });
    EXPECT_EQ(r.status, 0) << r.err;
    return image;
}

// Spelled exactly as the lister prints it, with two spaces after each line number and one after
// HOME, so a listing can be compared with this source directly. Other spacing would still tokenize
// but would no longer compare equal.
const char kProgram[] =
    "10  HOME \n"
    "20  FOR I = 1 TO 3: PRINT \"LINE \";I: NEXT I\n"
    "30  REM DONE\n";

TEST(ReformatCli, TokenizedProgramListsBackOnProDOSAndDOS)
{
    TempDir dir("korvane-reformat");
    for (const char* fs : { "prodos", "dos33" }) {
        const std::string image = MakeImage(dir, fs);
        WriteText(dir.File("HELLO.bas"), kProgram);
        RunResult r = Korvane({ "add", image, dir.File("HELLO.bas"), "--tokenize" });
        ASSERT_EQ(r.status, 0) << fs << ": " << r.err;
        r = Korvane({ "ls", image, "-l" });
        // Both file systems must show the type as $FC, so the listing uses one code for an
        // Applesoft program on DOS and ProDOS alike.
        EXPECT_NE(r.out.find("$FC"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("HELLO"), std::string::npos) << r.out;
        r = Korvane({ "cat", image, "HELLO", "--as", "basic" });
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, kProgram) << fs;
        // A pipe gets the tokens as they are by default: first line's link, number 10, HOME.
        r = Korvane({ "cat", image, "HELLO" });
        // The link takes bytes 0 and 1 and the line number bytes 2 and 3, low byte first, so 10
        // stands in byte 2 and the first token in byte 4, where 0x97 is HOME. The size check keeps
        // the indexing inside a short output.
        ASSERT_GE(r.out.size(), 6u);
        EXPECT_EQ((uint8_t) r.out[2], 10);
        EXPECT_EQ((uint8_t) r.out[4], 0x97);
    }
}

TEST(ReformatCli, TokenizeRefusesBadLinesWithTheirNumbers)
{
    TempDir dir("korvane-reformat");
    const std::string image = MakeImage(dir, "prodos");
    WriteText(dir.File("BAD.bas"), "10 PRINT\nGOTO 10\n5 END\n");
    const RunResult r = Korvane({ "add", image, dir.File("BAD.bas"), "--tokenize" });
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("line 2: the line does not start with a line number"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("line 3: line number 5 does not follow 10"), std::string::npos) << r.err;
    EXPECT_EQ(Korvane({ "ls", image }).out.find("BAD"), std::string::npos) << "nothing may be added";
}

TEST(ReformatCli, TextImportFollowsTheVolumesRules)
{
    TempDir dir("korvane-reformat");
    WriteText(dir.File("NOTES.txt"), "FIRST LINE\n      INDENTED\n");
    // rawStart is a std::string because the Pascal text begins with 1024 zero bytes, at which a C
    // string would end. The stored forms differ by system: 'F' is 0x46, or 0xC6 with the high bit
    // set for DOS; ProDOS ends lines with a carriage return; Pascal writes an indent as 0x10 and a
    // byte of 32 plus the count, so six spaces become '&' (38).
    struct Case {
        const char* fs;
        const char* type;
        std::string rawStart;
    } const cases[] = {
        { "dos33", "$04", "\xC6\xC9\xD2\xD3\xD4" },  // high bit set
        { "prodos", "$04", "FIRST LINE\r " },
        { "pascal", "$03", std::string(1024, '\0') + "FIRST LINE\r\x10&INDENTED\r" },
    };
    for (const Case& c : cases) {
        const std::string image = MakeImage(dir, c.fs);
        // The host name's extension is dropped on the way in: NOTES.txt is read back below as
        // NOTES.
        RunResult r = Korvane({ "add", image, dir.File("NOTES.txt"), "--convert" });
        ASSERT_EQ(r.status, 0) << c.fs << ": " << r.err;
        r = Korvane({ "ls", image, "-l" });
        EXPECT_NE(r.out.find(c.type), std::string::npos) << c.fs << ": " << r.out;
        // Without --as the piped output is the stored bytes, which shows what the import wrote.
        // The later --as text run then has to undo it, giving the host text again on all three
        // systems.
        r = Korvane({ "cat", image, "NOTES" });
        ASSERT_EQ(r.status, 0) << c.fs << ": " << r.err;
        // Just the beginning is compared, so fill after the text does not matter. An output that
        // is too short gives a shorter substring and fails the comparison.
        EXPECT_EQ(r.out.substr(0, c.rawStart.size()), c.rawStart) << c.fs;
        r = Korvane({ "cat", image, "NOTES", "--as", "text" });
        EXPECT_EQ(r.out, "FIRST LINE\n      INDENTED\n") << c.fs;
    }
}

TEST(ReformatCli, ExtractConvertBesideAndInstead)
{
    TempDir dir("korvane-reformat");
    const std::string image = MakeImage(dir, "prodos");
    WriteText(dir.File("PROG.bas"), kProgram);
    ASSERT_EQ(Korvane({ "add", image, dir.File("PROG.bas"), "--tokenize" }).status, 0);
    // Added without conversion, then given type 06 and address 2000 by settype: together with the
    // length of 8192 this makes the file a hi-res page to the converter table.
    WriteText(dir.File("PIC"), std::string(8192, '\x7F'));
    ASSERT_EQ(Korvane({ "add", image, dir.File("PIC") }).status, 0);
    ASSERT_EQ(Korvane({ "settype", image, "PIC", "06", "2000" }).status, 0);

    // Each run needs its own folder: a PROG left by the first run would make the check that the
    // second wrote none fail.
    const std::string beside = dir.File("beside"), instead = dir.File("instead");
    RunResult r = Korvane({ "extract", image, "-C", beside, "--convert" });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::filesystem::exists(beside + "/PROG"));
    std::vector<uint8_t> listing = testcommon::ReadFile(beside + "/PROG.bas.txt");
    EXPECT_EQ(std::string(listing.begin(), listing.end()), kProgram);
    const std::vector<uint8_t> png = testcommon::ReadFile(beside + "/PIC.png");
    // A PNG file opens with an 8-byte signature whose bytes 1 to 3 spell "PNG".
    ASSERT_GT(png.size(), 8u);
    EXPECT_EQ(png[1], 'P');

    r = Korvane({ "extract", image, "-C", instead, "--convert=instead" });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(std::filesystem::exists(instead + "/PROG"));
    EXPECT_TRUE(std::filesystem::exists(instead + "/PROG.bas.txt"));
    EXPECT_TRUE(std::filesystem::exists(instead + "/PIC.png"));
}

// Exit status 1 means the file cannot be converted as asked, 2 that the command line itself is
// wrong. The steps share one file, and the last changes its type, so the picture checks must come
// before it.
TEST(ReformatCli, CatAsChoosesAndRefuses)
{
    TempDir dir("korvane-reformat");
    const std::string image = MakeImage(dir, "prodos");
    WriteText(dir.File("PIC"), std::string(8192, '\x7F'));
    ASSERT_EQ(Korvane({ "add", image, dir.File("PIC") }).status, 0);
    ASSERT_EQ(Korvane({ "settype", image, "PIC", "06", "2000" }).status, 0);
    RunResult r = Korvane({ "cat", image, "PIC", "--as", "png" });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(1, 3), "PNG");
    r = Korvane({ "cat", image, "PIC", "--as", "hex" });
    EXPECT_EQ(r.out.substr(0, 10), "000000: 7F");
    r = Korvane({ "cat", image, "PIC", "--as", "hires-mono" });
    EXPECT_EQ(r.status, 0) << r.err;
    r = Korvane({ "cat", image, "PIC", "--as", "basic" });
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("PIC: no basic conversion for a file of this type"), std::string::npos) << r.err;
    r = Korvane({ "cat", image, "PIC", "--as", "nonsense" });
    EXPECT_EQ(r.status, 2) << "an unknown mode is a usage error";
    EXPECT_NE(r.err.find("unknown conversion \"nonsense\""), std::string::npos) << r.err;
    // A program typed as BASIC whose bytes are not one: a clear error.
    ASSERT_EQ(Korvane({ "settype", image, "PIC", "FC", "0801" }).status, 0);
    // The type now allows a BASIC conversion, so the refusal comes from the contents, not from the
    // type as in the earlier basic run.
    r = Korvane({ "cat", image, "PIC", "--as", "basic" });
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("does not hold an Applesoft program"), std::string::npos) << r.err;
}

/* The path of the view the row of a file links to; empty when the row has no link. */
std::string ViewLinkOfRow(const std::string& html, const std::string& name)
{
    const std::string mark = "<a class=\"kvView\" href=\"";
    const size_t row = html.find("<td>" + name + "</td>");
    // A missing row gets a text of its own, so that it cannot pass for a row without a link.
    if (row == std::string::npos)
        return "(no row)";
    // The search runs on to the end of the page, so a link found beyond the next "<tr" belongs to
    // another file. The last row has no next one, and then any link found counts.
    const size_t link = html.find(mark, row), next = html.find("<tr", row);
    if (link == std::string::npos || (next != std::string::npos && link > next))
        return std::string();
    const size_t start = link + mark.size();
    std::string href = html.substr(start, html.find('"', start) - start);
    // A "cid:" prefix is cut off, so "cid:x" gives "x", which callers join to the output folder.
    return href.rfind("cid:", 0) == 0 ? href.substr(4) : href;
}

TEST(ReformatCli, PreviewPageLinksConvertedViews)
{
    TempDir dir("korvane-reformat");
    const std::string image = MakeImage(dir, "prodos");
    WriteText(dir.File("PROG.bas"), kProgram);
    ASSERT_EQ(Korvane({ "add", image, dir.File("PROG.bas"), "--tokenize" }).status, 0);
    WriteText(dir.File("PIC"), std::string(8192, '\x7F'));
    // Twenty bytes of 0xEA, the 6502's NOP, later typed as a binary at 0300: neither length nor
    // address suits a picture.
    WriteText(dir.File("CODE"), std::string(20, '\xEA'));
    ASSERT_EQ(Korvane({ "add", image, dir.File("PIC"), dir.File("CODE") }).status, 0);
    ASSERT_EQ(Korvane({ "settype", image, "PIC", "06", "2000" }).status, 0);
    ASSERT_EQ(Korvane({ "settype", image, "CODE", "06", "0300" }).status, 0);
    const std::string out = dir.File("page");
    const RunResult r = RunProgram(KORVANE_PREVIEW_BIN, { image, "-o", out });
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<uint8_t> page = testcommon::ReadFile(out + "/index.html");
    const std::string html(page.begin(), page.end());
    // Each readable file's row ends with a link to its view; a binary that is only code has none.
    auto linkAfter = [&](const std::string& name) { return ViewLinkOfRow(html, name); };
    const std::string prog = linkAfter("PROG"), pic = linkAfter("PIC");
    ASSERT_FALSE(prog.empty()) << html;
    ASSERT_FALSE(pic.empty()) << html;
    // Empty here also proves that CODE has a row, since a missing one would give "(no row)".
    EXPECT_TRUE(linkAfter("CODE").empty()) << html;
    const std::vector<uint8_t> listing = testcommon::ReadFile(out + "/" + prog);
    EXPECT_EQ(std::string(listing.begin(), listing.end()), kProgram);
    const std::vector<uint8_t> png = testcommon::ReadFile(out + "/" + pic);
    ASSERT_GT(png.size(), 8u);
    EXPECT_EQ(png[1], 'P');
}

TEST(ReformatCli, PreviewPageLinksViewsInsideVolumesOfTheImage)
{
    // A dual-volume disk: each half shows as a folder, and its files' rows link their views.
    TempDir dir("korvane-reformat");
    std::vector<uint8_t> disk;
    // The first list fills the first volume and the second list the other. The text is in DOS
    // form, with high bits set: 0xC1 0xC2 0x8D is "AB" and a carriage return, which the view must
    // show as "AB\n".
    ASSERT_EQ(partbuild::MakeUNIDOS({ { "FIRST", 0x04, { 0xC1, 0xC2, 0x8D } } },
                                    { { "SECOND", 0x04, { 0xD8, 0xD9, 0x8D } }, { "CODE", 0x06, { 1, 2, 3, 4 } } },
                                    &disk),
              DiskImgLib::kDIErrNone);
    const std::string image = dir.File("TWO.dsk");
    ASSERT_TRUE(partbuild::WriteHostFile(image, disk));
    const std::string out = dir.File("page");
    const RunResult r = RunProgram(KORVANE_PREVIEW_BIN, { image, "-o", out });
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<uint8_t> page = testcommon::ReadFile(out + "/index.html");
    const std::string html(page.begin(), page.end());
    const struct {
        const char* name;
        const char* text;
    } cases[] = { { "FIRST", "AB\n" }, { "SECOND", "XY\n" } };
    for (const auto& c : cases) {
        const std::string view = ViewLinkOfRow(html, c.name);
        ASSERT_FALSE(view.empty()) << c.name;
        ASSERT_NE(view, "(no row)") << c.name;
        const std::vector<uint8_t> text = testcommon::ReadFile(out + "/" + view);
        EXPECT_EQ(std::string(text.begin(), text.end()), c.text) << c.name;
    }
}

/* Real programs and text written by the Apple II itself; the expected lines were read off the bytes. */
TEST(ReformatCli, SharedFixturesListAsTheMachineDoes)
{
    const std::string dos = testcommon::FixturePath("images/a2kit/dos33-smallfiles.dsk");
    const std::string prodos = testcommon::FixturePath("images/a2kit/prodos-smallfiles.do");
    const std::string pascal = testcommon::FixturePath("images/a2kit/pascal-smallfiles.do");
    if (!std::filesystem::exists(dos) || !std::filesystem::exists(prodos) || !std::filesystem::exists(pascal))
        GTEST_SKIP() << "shared fixtures not found under " << KORVANE_FIXTURES_DIR;
    for (const std::string& image : { dos, prodos }) {
        RunResult r = Korvane({ "cat", image, "HELLO", "--as", "basic" });
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.substr(0, r.out.find("40 ")),
                  "10 D$ =  CHR$ (4)\n"
                  "20  INPUT \"(S)MALL, (B)IG, (R)ENAME/DELETE? \";A$\n"
                  "30  IF A$ = \"S\" THEN 1000\n")
            << image;
        EXPECT_NE(r.out.find("1010  PRINT D$;\"BSAVE THECHIP,A768,L4\"\n"), std::string::npos) << r.out;
        r = Korvane({ "cat", image, "THETEXT", "--as", "auto" });
        EXPECT_EQ(r.out, "HELLO FROM EMULATOR\n") << image;
    }
    // Random-access text written by WRITE TREE2,R2000 and R4000 (OPEN TREE2,L127): ProDOS keeps the
    // record length in the aux type; DOS does not, so its records show at their byte positions.
    const std::string dosBig = testcommon::FixturePath("images/a2kit/dos33-bigfiles.do");
    const std::string prodosBig = testcommon::FixturePath("images/a2kit/prodos-bigfiles.dsk");
    if (std::filesystem::exists(dosBig) && std::filesystem::exists(prodosBig)) {
        EXPECT_EQ(Korvane({ "cat", prodosBig, "TREE2", "--as", "text" }).out,
                  "--- record 2000 ---\nHELLO FROM TREE 2\n--- record 4000 ---\nHELLO FROM TREE 2\n");
        // The byte positions are record number times record length: 2000 * 127 = 254000 and 4000 *
        // 127 = 508000.
        EXPECT_EQ(Korvane({ "cat", dosBig, "TREE2", "--as", "text" }).out,
                  "--- at byte 254000 ---\nHELLO FROM TREE 2\n--- at byte 508000 ---\nHELLO FROM TREE 2\n");
    }
    RunResult r = Korvane({ "cat", pascal, "HELLO.TEXT", "--as", "text" });
    EXPECT_EQ(r.out.substr(0, 33), "PROGRAM TEST;\nBEGIN\n  WRITE('HELL") << r.out;
    r = Korvane({ "cat", dos, "THECHIP", "--as", "disasm" });
    EXPECT_EQ(r.out.substr(0, 21), "0300- 06 05       ASL") << r.out;
}

}  // namespace
