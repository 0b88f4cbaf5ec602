/*
 * Command-line tests of extract, add, cp, mv, rm, mkdir, settype, setaccess, rename-volume and
 * catalog: the built korvane program runs as a user runs it, on images made here with the library's
 * writers; hostile names and planted links at the destination; Ctrl-C in the middle of a transfer.
 */
#include "Programs.h"
#include "TestImages.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

// Each test here starts the built program as a separate process and judges it by exit status,
// captured text and what is left in the image or the host folder. Start prepares arguments and
// environment, Korvane waits and collects the result, and Listing, Xattr and HostTree turn the
// state left behind into values that compare with one expression. The Transfer fixture owns a
// temporary folder, and MakeSample fills a ProDOS image in it that many tests begin from. Within a
// test the commands build on one another, so moving or dropping a step changes what the later
// expectations see.
extern char** environ;

using namespace testimages;
using Json = nlohmann::ordered_json;

namespace {

using testcommon::RunResult;

/* Starts korvane with stdout and stderr in files; returns its pid. */
pid_t Start(const std::vector<std::string>& args, const std::string& outPath, const std::string& errPath,
            const std::vector<std::string>& extraEnv)
{
    // The program's path comes first, so callers pass just the arguments that follow it.
    std::vector<std::string> argStrings = { KORVANE_BIN };
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    // A fixed locale and time zone let the tests compare system messages, such as "No such file or
    // directory", with English literals on a machine set up in another language.
    std::vector<std::string> envStrings = { "LC_ALL=C", "TZ=UTC" };
    for (char** e = environ; *e != nullptr; e++) {
        std::string entry = *e;
        // rfind with position 0 tests for a prefix. Inherited LC_ALL and TZ would stand beside the
        // fixed values above, and a KORVANE_ setting from the developer's shell could change what
        // the program does.
        if (entry.rfind("LC_ALL=", 0) != 0 && entry.rfind("TZ=", 0) != 0 && entry.rfind("KORVANE_", 0) != 0)
            envStrings.push_back(entry);
    }
    // Added after the filter, so a KORVANE_ variable that a test chooses itself still reaches the
    // program.
    envStrings.insert(envStrings.end(), extraEnv.begin(), extraEnv.end());
    return testcommon::StartProgram(argStrings, envStrings, outPath, errPath);
}

int Wait(pid_t pid)
{
    return testcommon::WaitProgram(pid);
}

// Runs the program to its end. Each run has its own capture folder, so nested calls in one
// expectation do not overwrite each other's output. A test that must act while the program runs
// uses Start and Wait directly.
RunResult Korvane(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {})
{
    const std::string dir = MakeTempDir();
    RunResult r;
    r.status = Wait(Start(args, dir + "/out", dir + "/err", extraEnv));
    // Read after Wait, when the process has finished writing, and before RemoveTree deletes the
    // files.
    r.out = ReadHostFile(dir + "/out");
    r.err = ReadHostFile(dir + "/err");
    RemoveTree(dir);
    return r;
}

std::string Xattr(const std::string& path, const char* name)
{
    std::vector<char> buf(65536);
    ssize_t n = lgetxattr(path.c_str(), name, buf.data(), buf.size());
    // The length comes from the call, not from a terminator, so zero bytes inside Finder
    // information or a resource fork survive.
    return n < 0 ? std::string("<none>") : std::string(buf.data(), (size_t) n);
}

/* Every name below a folder, relative, sorted. */
void ListTree(const std::string& root, const std::string& rel, std::vector<std::string>* out)
{
    // A folder that cannot be opened adds nothing, so the tree of a folder that does not exist is
    // an empty list, not an error.
    DIR* d = opendir((root + rel).c_str());
    if (d == nullptr)
        return;
    std::vector<std::string> names;
    while (struct dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..")
            names.push_back(n);
    }
    closedir(d);
    // readdir promises no order. Sorting each folder before descending gives a fixed sequence in
    // which a folder is followed directly by its contents, as in "/DOCS", "/DOCS/LOCKED".
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
        out->push_back(rel + "/" + n);
        struct stat sb;
        // lstat does not follow links, so a symbolic link to a folder is listed by name but not
        // entered. The test with planted links depends on this to look at each side separately.
        if (lstat((root + rel + "/" + n).c_str(), &sb) == 0 && S_ISDIR(sb.st_mode))
            ListTree(root, rel + "/" + n, out);
    }
}

std::vector<std::string> HostTree(const std::string& root)
{
    std::vector<std::string> out;
    // The empty relative path makes each result start with "/", which is why the expected lists
    // are written that way.
    ListTree(root, "", &out);
    return out;
}

/* The image's listing without the dates of folders that the transfer made (they carry their own). */
Json Listing(const std::string& image)
{
    RunResult r = Korvane({ "ls", "--json", image });
    EXPECT_EQ(r.status, 0) << r.err;
    // The last argument turns parse exceptions off. Output that is not JSON becomes a discarded
    // value, which a later comparison or is_array() check reports as an ordinary test failure.
    return Json::parse(r.out, nullptr, false);
}

class Transfer : public ::testing::Test {
protected:
    void SetUp() override {
        // Puts the test process in the same zone that Start gives the program; tzset makes the C
        // library take up the change.
        setenv("TZ", "UTC", 1);
        tzset();
        // A new folder for each test, so names such as a.po can be used again from test to test.
        fDir = MakeTempDir();
    }
    void TearDown() override { RemoveTree(fDir); }
    std::string Path(const std::string& name) const { return fDir + "/" + name; }

    /* A volume with folders, text, BASIC, binary, system and forked files, dates and a locked file. */
    std::string MakeSample(const std::string& name)
    {
        const time_t created = MakeTime(2020, 2, 3, 4, 5), modified = MakeTime(2023, 6, 7, 8, 9);
        // Takes the entry by value and returns the stamped copy, so it can wrap an entry inside
        // the initializer list below. Fixed dates keep the image independent of the clock.
        auto dated = [&](Entry e) {
            e.createWhen = created;
            e.modWhen = modified;
            return e;
        };
        Entry locked = dated(File("DOCS:LOCKED", "locked", 0x06, 0x1234));
        // In the letters of setaccess, 0x21 is b and r alone: delete, rename and write are off.
        // RemoveAndMakeFolders needs this to see rm refuse the folder.
        locked.access = 0x21;
        Entry hidden = dated(File("HIDDEN", "h", 0x04, 0));
        // 0xC7 is the 0xC3 of an ordinary file plus 0x04, the ProDOS invisible bit. Extract and
        // the listings must still show such a file.
        hidden.access = 0xC7;
        const std::string image = Path(name);
        // 1600 blocks of 512 bytes are 800 KB, the size the tests give to create for the volumes
        // they compare with this one. Each folder stands before the entries inside it, and ":"
        // separates the parts of a path here, while the command line uses "/".
        EXPECT_EQ(MakeProDOSImage(image, "SAMPLE", 1600,
                                  { dated(Dir("DOCS")), dated(File("DOCS:NOTES", "line one\rline two\r", 0x04, 0)),
                                    dated(Dir("DOCS:OLD")), dated(File("DOCS:OLD:PIC", PatternBytes(9000), 0x08, 0x4000)),
                                    locked, dated(File("HELLO", "\x0a\x08\x0a\x00\xba\x22HI\x22\x00\x00\x00", 0xFC, 0x0801)),
                                    dated(File("PRODOS.SYS", PatternBytes(4000, 7), 0xFF, 0x2000)),
                                    dated(Forked("FORKED", "data fork", PatternBytes(1500, 9))), hidden }),
                  "");
        return image;
    }

    std::string fDir;
};

TEST_F(Transfer, ExtractThenAddKeepsEverything)
{
    // Both ways of keeping forks and types on the host go through the same round trip. The two
    // rounds share the fixture's folder, so each uses its own image and output names.
    for (bool sidecar : { false, true }) {
        SCOPED_TRACE(sidecar ? "AppleDouble sidecars" : "extended attributes");
        // The same environment goes to extract and to add below, so that add looks for the
        // information in the form in which extract left it.
        const std::vector<std::string> env = { std::string("KORVANE_FORCE_APPLEDOUBLE=") + (sidecar ? "1" : "") };
        const std::string image = MakeSample(sidecar ? "s1.po" : "x1.po");
        const std::string out = Path(sidecar ? "out-s" : "out-x");
        RunResult r = Korvane({ "extract", image, "-C", out }, env);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(ReadHostFile(out + "/DOCS/OLD/PIC"), PatternBytes(9000));
        if (!sidecar) {
            // What other Linux tools see.
            EXPECT_EQ(Xattr(out + "/FORKED", "user.com.apple.ResourceFork"), PatternBytes(1500, 9));
            // Finder information is 32 bytes. A ProDOS type without a code of its own is packed
            // into the first eight: "p", the type, the auxiliary type with its high byte first,
            // then "pdos". For HELLO, type 0xFC and auxiliary type 0x0801 give p FC 08 01 pdos.
            EXPECT_EQ(Xattr(out + "/HELLO", "user.com.apple.FinderInfo"),
                      std::string("p\xfc\x08\x01pdos", 8) + std::string(24, '\0'));
            // Text and system files get readable codes in place of the packed form. The comparison
            // stops after type and creator and leaves the other 24 bytes open.
            EXPECT_EQ(Xattr(out + "/DOCS/NOTES", "user.com.apple.FinderInfo").substr(0, 8), "TEXTpdos");
            EXPECT_EQ(Xattr(out + "/PRODOS.SYS", "user.com.apple.FinderInfo").substr(0, 8), "PSYSpdos");
            // The exact list also shows that no "._" companion file appears when attributes are in
            // use.
            EXPECT_EQ(HostTree(out), (std::vector<std::string>{ "/DOCS", "/DOCS/LOCKED", "/DOCS/NOTES", "/DOCS/OLD",
                                                                "/DOCS/OLD/PIC", "/FORKED", "/HELLO", "/HIDDEN",
                                                                "/PRODOS.SYS" }));
        } else {
            EXPECT_EQ(Xattr(out + "/FORKED", "user.com.apple.ResourceFork"), "<none>");
            // The fork must be somewhere in the companion file; searching for its bytes avoids
            // tying the test to an offset.
            EXPECT_NE(ReadHostFile(out + "/._FORKED").find(PatternBytes(1500, 9)), std::string::npos);
        }

        const std::string fresh = Path(sidecar ? "s2.po" : "x2.po");
        r = Korvane({ "create", fresh, "--fs", "prodos", "--size", "800k", "--name", "SAMPLE" });
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::string> args = { "add", fresh };
        // The top entries are named one by one because adding the output folder itself would put
        // everything one level deeper, under that folder's name.
        for (const char* n : { "DOCS", "FORKED", "HELLO", "HIDDEN", "PRODOS.SYS" })
            args.push_back(out + "/" + n);
        r = Korvane(args, env);
        ASSERT_EQ(r.status, 0) << r.err;
        // Compares the whole JSON, including the order of the entries, so a change in a type, an
        // access value or a length shows up here.
        EXPECT_EQ(Listing(fresh), Listing(image));
        // The listing gives the length of a resource fork; its bytes are checked separately.
        r = Korvane({ "cat", fresh, "FORKED", "--rsrc" });
        EXPECT_EQ(r.out, PatternBytes(1500, 9));
    }
}

TEST_F(Transfer, ExtractChosenPathsAndErrors)
{
    const std::string image = MakeSample("a.po");
    const std::string out = Path("out");
    // "docs/old" finds DOCS/OLD, so case does not matter on this volume. The missing path makes
    // the status 1 but does not hold back the others, and the parent folder DOCS is made without
    // the rest of its contents.
    RunResult r = Korvane({ "extract", image, "docs/old", "HELLO", "NOPE", "-C", out });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "korvane: " + image + ": NOPE: file not found\n");
    EXPECT_EQ(HostTree(out), (std::vector<std::string>{ "/DOCS", "/DOCS/OLD", "/DOCS/OLD/PIC", "/HELLO" }));
    r = Korvane({ "extract", Path("missing.po") });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "korvane: " + Path("missing.po") + ": No such file or directory\n");
}

TEST_F(Transfer, AddRules)
{
    const std::string image = MakeSample("a.po");
    ASSERT_EQ(mkdir(Path("h").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(Path("h/New Folder").c_str(), 0755), 0);
    ASSERT_TRUE(WriteHostFile(Path("h/New Folder/a file.txt"), "abc"));
    ASSERT_TRUE(WriteHostFile(Path("h/New Folder/.hidden"), "no"));
    ASSERT_TRUE(WriteHostFile(Path("h/notes"), "n"));
    // "notes" meets the existing NOTES in DOCS. Add replaces a file of the same name and still
    // reports success, unlike mv, which refuses an occupied name.
    RunResult r = Korvane({ "add", image, Path("h/New Folder"), Path("h/notes"), "--to", "DOCS" });
    ASSERT_EQ(r.status, 0) << r.err;
    r = Korvane({ "ls", image, "DOCS/New Folder" });
    // The exact output shows that .hidden was left out when its folder was added.
    EXPECT_EQ(r.out, "DOCS/New Folder/a file.txt\n");
    EXPECT_EQ(Korvane({ "cat", image, "DOCS/NOTES" }).out, "n");  // replaced

    // The folder given with --to must exist already; add does not make it.
    r = Korvane({ "add", image, Path("h/notes"), "--to", "NOPE" });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "korvane: " + image + ": NOPE: no such folder in the image\n");
    ASSERT_EQ(mkdir(Path("h2").c_str(), 0755), 0);
    ASSERT_TRUE(WriteHostFile(Path("h2/notes"), "other"));
    // Both arguments end in the same name and would claim one entry in the image. The whole
    // command is refused, so the second file does not quietly replace the first.
    r = Korvane({ "add", image, Path("h/notes"), Path("h2/notes") });
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("would both become notes; nothing was added"), std::string::npos) << r.err;

    const std::string dos = Path("d.do");
    ASSERT_EQ(Korvane({ "create", dos, "--fs", "dos33", "--size", "140k" }).status, 0);
    r = Korvane({ "add", dos, Path("h/New Folder") });
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("is a folder, and this volume has no folders"), std::string::npos) << r.err;
    // The refused folder leaves the DOS volume usable: a plain file still goes in, and it is found
    // under its name in capitals.
    r = Korvane({ "add", dos, Path("h/notes") });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Korvane({ "cat", dos, "NOTES" }).out, "n");
}

/* Host files added to DOS 3.3 come back with their exact length, in the type their information says. */
TEST_F(Transfer, DOSKeepsTheLengthOfAddedFiles)
{
    const std::string dos = Path("s.do");
    ASSERT_EQ(Korvane({ "create", dos, "--fs", "dos33", "--size", "140k" }).status, 0);
    struct Case {
        const char* name;
        std::string content;
        std::string finderInfo;  // empty: a plain host file
        int fileType;            // as the listing gives it
        bool exact;              // false: too long for a B file, kept whole as an S file
    };
    // The lengths sit on both sides of the 16-bit limit of a DOS binary file: 65535 still fits,
    // 70000 does not. In "zeros" the explicit length 7 keeps the three zero bytes inside, which
    // must not be taken for the end of the data.
    const Case kCases[] = {
        { "r.txt", "hello world\n", "", 0x06, true },
        { "zeros", std::string("ab\0\0\0cd", 7), "", 0x06, true },
        { "notes", "LINE ONE\rLINE TWO\r", "TEXTttxt", 0x04, true },
        { "max", std::string(65535, 'x'), "", 0x06, true },
        { "big", std::string(70000, 'y'), "", 0xF2, false },
        // A typed binary file too long for its 16-bit length is not cut at 64 KB either.
        { "bigbin", std::string(70000, 'z'), std::string("p\x06\x20\x00pdos", 8), 0xF2, false },
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string host = Path(c.name);
        ASSERT_TRUE(WriteHostFile(host, c.content));
        if (!c.finderInfo.empty()) {
            // Eight bytes of type and creator plus 24 zeros make up the full 32 bytes of Finder
            // information.
            const std::string info = c.finderInfo + std::string(24, '\0');
            ASSERT_EQ(lsetxattr(host.c_str(), "user.com.apple.FinderInfo", info.data(), info.size(), 0), 0);
        }
        RunResult r = Korvane({ "add", dos, host });
        ASSERT_EQ(r.status, 0) << r.err;
        std::string upper = c.name;
        // The catalog holds these names in capitals, and the path comparison in the listing loop
        // below is exact.
        std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
        const std::string back = Korvane({ "cat", dos, upper }).out;
        // Compared without printing: the long cases would fill the log.
        if (c.exact) {
            EXPECT_EQ(back.size(), c.content.size());
            EXPECT_TRUE(back == c.content);
        } else {
            // Without a stored length the file comes back in whole 256-byte sectors. For 70000
            // bytes, 70255 / 256 is 274, and 274 * 256 is 70144, so 144 bytes follow the content
            // and the next check compares just the front part.
            EXPECT_EQ(back.size(), (c.content.size() + 255) / 256 * 256);
            EXPECT_TRUE(back.compare(0, c.content.size(), c.content) == 0);
        }
        for (const Json& e : Listing(dos)) {
            if (e["path"] == upper) {
                EXPECT_EQ(e["fileType"], c.fileType);
            }
        }
        // Room for the next one: a 140 KB disk holds one file of 64 KB at a time.
        EXPECT_EQ(Korvane({ "rm", dos, upper }).status, 0);
    }
}

/* Type and creator codes travel HFS -> host -> ProDOS and back, and a copy between images maps as an add does. */
TEST_F(Transfer, TypeCodesSurviveHFSHostAndProDOS)
{
    // The same HFS files reach ProDOS by two routes: through host files into viaHost, and directly
    // with cp into prodos. Both images are then held to one table.
    const std::string hfs = Path("mac.po"), prodos = Path("p.po"), viaHost = Path("q.po");
    ASSERT_EQ(Korvane({ "create", hfs, "--fs", "hfs", "--size", "800k", "--name", "Mac" }).status, 0);
    ASSERT_EQ(Korvane({ "create", prodos, "--fs", "prodos", "--size", "800k", "--name", "P" }).status, 0);
    ASSERT_EQ(Korvane({ "create", viaHost, "--fs", "prodos", "--size", "800k", "--name", "Q" }).status, 0);
    struct Case {
        const char* name;
        std::string finderInfo;  // type and creator on the host
        int proDOSType, proDOSAux;
        bool backAsGiven;        // ProDOS exports the same codes again
    };
    // For BINARY the packed bytes 06 20 00 give type 0x06 and auxiliary type 0x2000; the explicit
    // length 8 is needed because of the zero byte. LETTER becomes type 0x04, which has no place
    // for the creator "ttxt", so the way back is not expected to restore it.
    const Case kCases[] = {
        { "BASIC", std::string("p\xfc\x08\x01pdos", 8), 0xFC, 0x0801, true },
        { "SYSTEM", "PSYSpdos", 0xFF, 0x0000, true },
        { "BINARY", std::string("p\x06\x20\x00pdos", 8), 0x06, 0x2000, true },
        { "LETTER", "TEXTttxt", 0x04, 0x0000, false },
    };
    const std::string in = Path("in"), out = Path("out"), out2 = Path("out2");
    for (const std::string& dir : { in, out, out2 })
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    for (const Case& c : kCases) {
        const std::string host = in + "/" + c.name;
        ASSERT_TRUE(WriteHostFile(host, "data"));
        const std::string info = c.finderInfo + std::string(24, '\0');
        ASSERT_EQ(lsetxattr(host.c_str(), "user.com.apple.FinderInfo", info.data(), info.size(), 0), 0);
        // Adds to the HFS volume, which takes the four-character codes as they are; the extract
        // that follows proves that they come out unchanged.
        ASSERT_EQ(Korvane({ "add", hfs, host }).status, 0);
    }
    ASSERT_EQ(Korvane({ "extract", hfs, "-C", out }).status, 0);
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Xattr(out + "/" + c.name, "user.com.apple.FinderInfo").substr(0, 8), c.finderInfo);
        ASSERT_EQ(Korvane({ "add", viaHost, out + "/" + c.name }).status, 0);
        // Nothing after the colon names the root folder of the destination image.
        ASSERT_EQ(Korvane({ "cp", hfs + ":" + c.name, prodos + ":" }).status, 0);
    }
    for (const std::string& image : { viaHost, prodos }) {
        const Json listing = Listing(image);
        for (const Case& c : kCases) {
            SCOPED_TRACE(image + " " + c.name);
            // Without this flag an entry missing from the listing would pass unnoticed, since the
            // loop would simply compare nothing.
            bool found = false;
            for (const Json& e : listing) {
                if (e["path"] == c.name) {
                    found = true;
                    EXPECT_EQ(e["fileType"], c.proDOSType);
                    EXPECT_EQ(e["auxType"], c.proDOSAux);
                }
            }
            EXPECT_TRUE(found);
        }
    }
    ASSERT_EQ(Korvane({ "extract", prodos, "-C", out2 }).status, 0);
    for (const Case& c : kCases) {
        if (c.backAsGiven) {
            EXPECT_EQ(Xattr(out2 + "/" + c.name, "user.com.apple.FinderInfo").substr(0, 8), c.finderInfo) << c.name;
        }
    }
}

TEST_F(Transfer, CopyBetweenImagesAndInsideOne)
{
    const std::string a = MakeSample("a.po");
    const std::string b = Path("b.po");
    ASSERT_EQ(Korvane({ "create", b, "--fs", "prodos", "--size", "800k", "--name", "B" }).status, 0);
    ASSERT_EQ(Korvane({ "mkdir", b, "INTO" }).status, 0);
    // A path inside an image is written as image:path. The destination folder exists, so both
    // sources keep their names inside it, and DOCS brings its whole subtree.
    RunResult r = Korvane({ "cp", a + ":DOCS", a + ":FORKED", b + ":INTO" });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Korvane({ "catalog", b, "--tree" }).out, "INTO\n  DOCS\n    LOCKED\n    NOTES\n    OLD\n      PIC\n  FORKED\n");
    EXPECT_EQ(Korvane({ "cat", b, "INTO/DOCS/OLD/PIC" }).out, PatternBytes(9000));
    EXPECT_EQ(Korvane({ "cat", b, "INTO/FORKED", "--rsrc" }).out, PatternBytes(1500, 9));

    // Inside one image; onto itself and into itself are refused.
    r = Korvane({ "cp", a + ":HELLO", a + ":DOCS" });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Korvane({ "cat", a, "DOCS/HELLO" }).out, Korvane({ "cat", a, "HELLO" }).out);
    // The root already holds HELLO, so source and target would be the same entry.
    r = Korvane({ "cp", a + ":HELLO", a + ":" });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "korvane: " + a + ": HELLO: would be copied onto itself\n");
    // The target lies below the source, so the copy would have to include itself.
    r = Korvane({ "cp", a + ":DOCS", a + ":DOCS/OLD" });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "korvane: " + a + ": DOCS: cannot copy a folder into itself\n");

    // A forked file cannot go to DOS 3.3; the copy says so and stops there.
    const std::string dos = Path("d.do");
    ASSERT_EQ(Korvane({ "create", dos, "--fs", "dos33", "--size", "140k" }).status, 0);
    // The order of the sources matters: HELLO comes before the file that fails, so it is already
    // copied and stays, as the ls below shows.
    r = Korvane({ "cp", a + ":HELLO", a + ":FORKED", dos + ":" });
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("FORKED: has a resource fork, and the destination volume keeps none"), std::string::npos) << r.err;
    EXPECT_EQ(Korvane({ "ls", dos }).out, "HELLO\n");
    r = Korvane({ "cp", "nocolon", b + ":" });
    // Status 2 marks a command line that cannot be understood, here an argument without a colon;
    // status 1 marks an operation that was refused or failed.
    EXPECT_EQ(r.status, 2);
}

TEST_F(Transfer, MoveAndRename)
{
    const std::string a = MakeSample("a.po");
    RunResult r = Korvane({ "mv", a, "HELLO", "GREETING" });
    ASSERT_EQ(r.status, 0) << r.err;
    // The target is an existing folder, so the file moves into it and keeps its name. In the step
    // before, the target did not exist and was taken as the new name.
    r = Korvane({ "mv", a, "GREETING", "DOCS/OLD" });
    ASSERT_EQ(r.status, 0) << r.err;
    r = Korvane({ "mv", a, "DOCS/OLD", "TOP" });  // another folder and a new name
    ASSERT_EQ(r.status, 0) << r.err;
    // GREETING and PIC have both travelled with the renamed folder. Names in a folder print in
    // alphabetical order, not in the order in which they were made.
    EXPECT_EQ(Korvane({ "catalog", a, "--tree" }).out,
              "DOCS\n  LOCKED\n  NOTES\nFORKED\nHIDDEN\nPRODOS.SYS\nTOP\n  GREETING\n  PIC\n");
    EXPECT_EQ(Korvane({ "cat", a, "TOP/PIC" }).out, PatternBytes(9000));

    // Two files: the existing one is not overwritten.
    r = Korvane({ "mv", a, "FORKED", "HIDDEN" });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "korvane: " + a + ": HIDDEN: already exists\n");
    r = Korvane({ "mv", a, "TOP", "/" });  // already there: nothing to do
    EXPECT_EQ(r.status, 0) << r.err;
    r = Korvane({ "mv", a, "DOCS", "DOCS/SUB" });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "korvane: " + a + ": DOCS: cannot move a folder into itself\n");
    // With more than one source the last argument has to be an existing folder, since several
    // entries cannot share one new name.
    r = Korvane({ "mv", a, "FORKED", "HIDDEN", "NOTAFOLDER" });
    EXPECT_EQ(r.status, 1);
    // A name given to mv is taken exactly or refused; mkdir, further down, changes it to a legal
    // one instead.
    r = Korvane({ "mv", a, "FORKED", "bad*name" });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "korvane: " + a + ": bad*name: not a valid name on this volume\n");
}

TEST_F(Transfer, RemoveAndMakeFolders)
{
    const std::string a = MakeSample("a.po");
    // DOCS holds a locked file: it goes only when forced.
    RunResult r = Korvane({ "rm", a, "DOCS" });
    EXPECT_EQ(r.status, 1);
    // The message names the locked file inside, not the folder that was asked for.
    EXPECT_NE(r.err.find("DOCS/LOCKED: locked"), std::string::npos) << r.err;
    // One command removes a folder with its contents and a separate file; the force option covers
    // the locked file at the lower level.
    r = Korvane({ "rm", a, "DOCS", "HELLO", "--force" });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Korvane({ "catalog", a, "--tree" }).out, "FORKED\nHIDDEN\nPRODOS.SYS\n");
    r = Korvane({ "rm", a, "NOPE" });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "korvane: " + a + ": NOPE: file not found\n");
    // The root folder itself cannot be removed.
    r = Korvane({ "rm", a, "/" });
    EXPECT_EQ(r.status, 1);

    ASSERT_EQ(Korvane({ "mkdir", a, "NEW" }).status, 0);
    // The parent is made first because mkdir does not create missing parents; the NONE/INNER case
    // below checks that the error names the missing part.
    ASSERT_EQ(Korvane({ "mkdir", a, "NEW/INNER" }).status, 0);
    struct Case {
        const char* path;
        const char* message;
    } cases[] = {
        { "NEW", "NEW: already exists" },
        { "NONE/INNER", "NONE: no such folder in the image" },
    };
    for (const Case& c : cases) {
        r = Korvane({ "mkdir", a, c.path });
        EXPECT_EQ(r.status, 1) << c.path;
        EXPECT_EQ(r.err, "korvane: " + a + ": " + c.message + "\n");
    }
    EXPECT_EQ(Korvane({ "catalog", a, "--tree" }).out, "FORKED\nHIDDEN\nNEW\n  INNER\nPRODOS.SYS\n");
    // A name the volume cannot take as it stands is made legal, as add does, and said so.
    r = Korvane({ "mkdir", a, "NEW/9lives" });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "made NEW/9lives as NEW/A9lives\n");
    EXPECT_EQ(Korvane({ "catalog", a, "--tree" }).out, "FORKED\nHIDDEN\nNEW\n  A9lives\n  INNER\nPRODOS.SYS\n");
    const std::string dos = Path("d.do");
    ASSERT_EQ(Korvane({ "create", dos, "--fs", "dos33", "--size", "140k" }).status, 0);
    r = Korvane({ "mkdir", dos, "X" });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "korvane: " + dos + ": this volume has no folders\n");
}

TEST_F(Transfer, TypesAccessAndVolumeName)
{
    const std::string a = MakeSample("a.po");
    // The rows run in order on one image and lean on each other. The setaccess rows expect type
    // 0x04 from the "txt" row, which also shows that the two rejected settype rows between them
    // changed nothing. Type "100" is hexadecimal and exceeds one byte, "10000" exceeds 16 bits,
    // and "dnbr" adds up as 0x80 + 0x40 + 0x20 + 0x01 = 0xE1. Malformed values end with 2, a
    // missing file with 1.
    struct Case {
        std::vector<std::string> args;
        int status;
        int fileType, auxType, access;  // -1: not checked
    } cases[] = {
        { { "settype", a, "HELLO", "06", "2000" }, 0, 0x06, 0x2000, 0xC3 },
        { { "settype", a, "HELLO", "$FC", "$0801" }, 0, 0xFC, 0x0801, 0xC3 },
        { { "settype", a, "HELLO", "txt", "0x0" }, 0, 0x04, 0x0000, 0xC3 },
        { { "settype", a, "HELLO", "100", "0" }, 2, -1, -1, -1 },
        { { "settype", a, "HELLO", "BIN", "10000" }, 2, -1, -1, -1 },
        { { "setaccess", a, "HELLO", "dnbr" }, 0, 0x04, 0x0000, 0xE1 },
        { { "setaccess", a, "HELLO", "$21" }, 0, 0x04, 0x0000, 0x21 },
        { { "setaccess", a, "HELLO", "c3" }, 0, 0x04, 0x0000, 0xC3 },
        { { "setaccess", a, "HELLO", "xyz" }, 2, -1, -1, -1 },
        { { "settype", a, "NOPE", "06", "0" }, 1, -1, -1, -1 },
    };
    for (const Case& c : cases) {
        RunResult r = Korvane(c.args);
        // args[3] is the first value after the path, so a new row needs at least four arguments.
        EXPECT_EQ(r.status, c.status) << c.args[0] << " " << c.args[3] << ": " << r.err;
        // A negative type marks a row where just the exit status is compared.
        if (c.fileType < 0)
            continue;
        Json list = Listing(a);
        for (const Json& e : list) {
            if (e["path"] == "HELLO") {
                EXPECT_EQ(e["fileType"], c.fileType) << c.args[3];
                EXPECT_EQ(e["auxType"], c.auxType) << c.args[3];
                EXPECT_EQ(e["access"], c.access) << c.args[3];
            }
        }
    }
    RunResult r = Korvane({ "settype", a, "DOCS", "06", "0" });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "korvane: " + a + ": DOCS: is a folder; folders keep their type\n");

    ASSERT_EQ(Korvane({ "rename-volume", a, "NEW.NAME" }).status, 0);
    EXPECT_NE(Korvane({ "info", a }).out.find("NEW.NAME"), std::string::npos);
    // ProDOS does not allow a space in a volume name, and rename-volume refuses it instead of
    // altering it.
    r = Korvane({ "rename-volume", a, "has space" });
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot name the volume \"has space\""), std::string::npos) << r.err;
}

/* An HFS volume through the verbs: names outside ASCII, both forks, four-character codes. */
TEST_F(Transfer, HFSVolumeNamesForksAndCodes)
{
    const std::string image = Path("mac.po");
    ASSERT_EQ(Korvane({ "create", image, "--fs", "hfs", "--size", "800k", "--name", "Mac Disk" }).status, 0);

    const std::string src = Path("in");
    ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
    const std::string notes = src + "/Caf\xc3\xa9 \xe2\x84\xa2 notes";  // "Café ™ notes", both in Mac OS Roman
    ASSERT_TRUE(WriteHostFile(notes, "data fork\r"));
    const std::string finderInfo = std::string("TEXTttxt") + std::string(24, '\0');
    ASSERT_EQ(lsetxattr(notes.c_str(), "user.com.apple.FinderInfo", finderInfo.data(), finderInfo.size(), 0), 0);
    // The length 5 leaves out the terminating zero, matching the rsrcLength expected below.
    ASSERT_EQ(lsetxattr(notes.c_str(), "user.com.apple.ResourceFork", "rsrc!", 5, 0), 0);
    // The folder itself is added, so the file's path in the image starts with "in/".
    RunResult r = Korvane({ "add", image, src });
    ASSERT_EQ(r.status, 0) << r.err;

    const std::string inImage = "in/Caf\xc3\xa9 \xe2\x84\xa2 notes";
    // Runs a new listing at each call, so it sees the effect of a settype in between. A path that
    // is not found gives a null value, which the assertion below turns into a readable failure.
    auto entry = [&](const std::string& path) {
        for (const Json& e : Listing(image))
            if (e["path"] == path)
                return e;
        return Json();
    };
    Json e = entry(inImage);
    ASSERT_FALSE(e.is_null()) << Korvane({ "ls", image }).out;
    // On HFS the listing gives a four-character code as one number, first character highest: T, E,
    // X, T are 0x54, 0x45, 0x58, 0x54.
    EXPECT_EQ(e["fileType"], 0x54455854);  // 'TEXT'
    EXPECT_EQ(e["auxType"], 0x74747874);   // 'ttxt'
    EXPECT_EQ(e["rsrcLength"], 5);
    EXPECT_EQ(Korvane({ "cat", image, inImage, "--rsrc" }).out, "rsrc!");

    // Four characters are a code on HFS; a hexadecimal value takes a "$".
    ASSERT_EQ(Korvane({ "settype", image, inImage, "APPL", "KVN1" }).status, 0);
    e = entry(inImage);
    EXPECT_EQ(e["fileType"], 0x4150504C);
    EXPECT_EQ(e["auxType"], 0x4B564E31);
    // The long listing prints the same two numbers as characters.
    EXPECT_NE(Korvane({ "ls", "-l", image }).out.find("APPL  KVN1"), std::string::npos);

    // Out again: the codes and the fork come back in their attributes, the name as it went in.
    const std::string out = Path("out");
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    r = Korvane({ "extract", image, "-C", out });
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string back = out + "/" + inImage;
    EXPECT_EQ(ReadHostFile(back), "data fork\r");
    EXPECT_EQ(Xattr(back, "user.com.apple.FinderInfo").substr(0, 8), "APPLKVN1");
    EXPECT_EQ(Xattr(back, "user.com.apple.ResourceFork"), "rsrc!");

    // The name goes in and comes back as UTF-8, so the JSON must hold the very bytes given here.
    ASSERT_EQ(Korvane({ "rename-volume", image, "Disque \xc3\xa9t\xc3\xa9" }).status, 0);
    Json info = Json::parse(Korvane({ "info", "--json", image }).out, nullptr, false);
    EXPECT_EQ(info["volumeName"], "Disque \xc3\xa9t\xc3\xa9");
}

/* A DOS 3.3 image whose one file is renamed, byte by byte in its catalog, to the given name. */
std::string DOSImageWithName(const std::string& dir, const std::string& file, const std::string& rawName)
{
    // The command line cannot be relied on to store an illegal name, so a normal file is added
    // first and its name is then overwritten in the image file.
    const std::string image = dir + "/" + file;
    EXPECT_EQ(Korvane({ "create", image, "--fs", "dos33", "--size", "140k" }).status, 0);
    const std::string host = dir + "/" + file + ".src";
    EXPECT_TRUE(WriteHostFile(host, "payload"));
    EXPECT_EQ(Korvane({ "add", image, host }).status, 0);
    // The first catalog sector is track 17, sector 15; its first entry's name starts at 0x0E.
    std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
    // A DOS 3.3 file name is 30 bytes of ASCII with the high bit set, filled up with 0xA0, the
    // space in that form. A shorter raw name keeps this filling, a longer one is cut.
    std::string name(30, (char) 0xA0);
    for (size_t i = 0; i < rawName.size() && i < 30; i++)
        name[i] = rawName[i];
    // With 16 sectors of 256 bytes to a track, the sector starts at 287 * 256 = 73472. The entry
    // begins at 0x0B and its name three bytes later, giving 73486. This holds for an image in DOS
    // sector order.
    f.seekp((17 * 16 + 15) * 256 + 0x0B + 3);
    f.write(name.data(), 30);
    // The stream closes as the function returns, so the new name is on disk before the caller
    // starts korvane on the image.
    return image;
}

TEST_F(Transfer, HostileNamesStayInsideTheFolder)
{
    const std::string out = Path("out");
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    // 0xAE is "." with the high bit set. Unchanged, these names would mean the parent folder and
    // the folder itself; each dot is expected to become an underscore.
    struct Case {
        std::string raw;
        std::string hostName;
    } cases[] = {
        { std::string("\xae\xae"), "__" },  // ".."
        { std::string("\xae"), "_" },       // "."
    };
    for (const Case& c : cases) {
        // The length of the expected name tells the image files apart: h2.do for "__" and h1.do
        // for "_".
        const std::string image = DOSImageWithName(fDir, "h" + std::to_string(c.hostName.size()) + ".do", c.raw);
        RunResult r = Korvane({ "extract", image, "-C", out });
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(ReadHostFile(out + "/" + c.hostName).substr(0, 7), "payload");
    }
    // A name holding NUL bytes: whatever the volume makes of it lands inside the folder.
    const std::string nul = DOSImageWithName(fDir, "nul.do", std::string("\xc1\x00\xc2", 3));
    RunResult r = Korvane({ "extract", nul, "-C", Path("out-nul") });
    EXPECT_EQ(r.status, 0) << r.err;
    // Checks the count and not the name. HostTree descends into folders, so one entry also means
    // that no subfolder was made.
    EXPECT_EQ(HostTree(Path("out-nul")).size(), 1u);
    // A "/" in a name is escaped by the path rule: one file inside the folder, none beside it.
    const std::string slash = DOSImageWithName(fDir, "slash.do", "\xc1\xaf\xc2");  // "A/B"
    r = Korvane({ "extract", slash, "-C", Path("out-slash") });
    EXPECT_EQ(r.status, 0) << r.err;
    // The slash, byte 0xAF in the catalog, appears as its hexadecimal code %2F. Taken literally it
    // would have produced a folder A holding B.
    EXPECT_EQ(HostTree(Path("out-slash")), (std::vector<std::string>{ "/A%2FB" }));
    struct stat sb;
    EXPECT_NE(stat((fDir + "/../B").c_str(), &sb), 0);
    // Exactly the two renamed files, so nothing else came into the folder in either round.
    EXPECT_EQ(HostTree(out), (std::vector<std::string>{ "/_", "/__" }));
}

TEST_F(Transfer, PlantedLinksAreNotFollowed)
{
    const std::string image = MakeSample("a.po");
    const std::string out = Path("out"), outside = Path("outside");
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    ASSERT_TRUE(WriteHostFile(outside + "/keep", "keep"));
    // Two kinds of link stand where extract wants to write: DOCS leads to a folder outside, HELLO
    // to a file outside. The first must stop the files below DOCS, the second must give way to a
    // new file.
    ASSERT_EQ(symlink(outside.c_str(), (out + "/DOCS").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/keep").c_str(), (out + "/HELLO").c_str()), 0);
    RunResult r = Korvane({ "extract", image, "-C", out });
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("DOCS/NOTES: " + out + "/DOCS: is a symbolic link; not following it"), std::string::npos)
        << r.err;
    // The folder outside still holds its one file, and the next check shows that its content was
    // not written through the link.
    EXPECT_EQ(HostTree(outside), std::vector<std::string>{ "/keep" });
    EXPECT_EQ(ReadHostFile(outside + "/keep"), "keep");
    struct stat sb;
    // lstat is essential: stat would follow a surviving link and report the regular file behind
    // it.
    ASSERT_EQ(lstat((out + "/HELLO").c_str(), &sb), 0);
    EXPECT_TRUE(S_ISREG(sb.st_mode));  // the link itself was replaced
    // The refusal under DOCS does not keep later entries from being extracted.
    EXPECT_EQ(ReadHostFile(out + "/PRODOS.SYS"), PatternBytes(4000, 7));
    // Names containing ".korvane-" must not remain, even after a run that ended with errors.
    for (const std::string& n : HostTree(out))
        EXPECT_EQ(n.find(".korvane-"), std::string::npos) << n;
}

TEST_F(Transfer, InterruptStopsCleanly)
{
    // Enough files that the transfer is still running when the signal comes.
    const std::string src = Path("many");
    ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
    for (int d = 0; d < 40; d++) {
        const std::string dir = src + "/D" + std::to_string(d);
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        for (int f = 0; f < 60; f++)
            ASSERT_TRUE(WriteHostFile(dir + "/F" + std::to_string(f), PatternBytes(4000, (uint8_t) f)));
    }
    const std::string image = Path("big.po");
    ASSERT_EQ(Korvane({ "create", image, "--fs", "prodos", "--size", "32m", "--name", "BIG" }).status, 0);
    // Start returns while the program is still running, which the signal needs; Korvane would wait
    // for the end.
    pid_t pid = Start({ "add", image, src }, Path("o"), Path("e"), {});
    ASSERT_GT(pid, 0);
    // Changes reach the image file only when the operation ends (it is rewritten whole), so the
    // image cannot show progress. The image is read whole first, then the sources twice (room
    // check, then copy): once the process has read more than all of that, the copy is under way.
    const uint64_t sourceBytes = 32ull * 1024 * 1024 + 40ull * 60 * 4000;
    // At most 2000 rounds with a pause of a millisecond each, so the test cannot hang here; if the
    // mark is not reached, the signal is sent anyway.
    for (int i = 0; i < 2000; i++) {
        std::ifstream io("/proc/" + std::to_string(pid) + "/io");
        std::string key;
        uint64_t value = 0, rchar = 0;
        // Linux lists this file as pairs of a name with a colon and a number; rchar counts the
        // bytes that the process has obtained through read calls.
        while (io >> key >> value) {
            if (key == "rchar:")
                rchar = value;
        }
        if (rchar > sourceBytes + 40ull * 60 * 4000 / 4)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The child has not been waited for yet, so its pid cannot have passed to another process,
    // even if it has already ended.
    kill(pid, SIGINT);
    const int status = Wait(pid);
    const std::string err = ReadHostFile(Path("e"));
    // On a fast machine the transfer may win the race. That says nothing about cancelling, so the
    // test is skipped, not failed.
    if (status == 0)
        GTEST_SKIP() << "the transfer ended before the signal arrived";
    EXPECT_EQ(status, 1) << err;
    EXPECT_NE(err.find("cancelled; the entries finished before the cancel were kept"), std::string::npos) << err;
    // The image is consistent: it opens, lists fewer entries, and every file listed reads back whole.
    Json list = Listing(image);
    ASSERT_TRUE(list.is_array());
    // A complete transfer would list 40 folders with 60 files each and the folder "many" itself:
    // 40 * 61 + 1 = 2441 entries. Fewer than that, but more than none, shows a stop in the middle
    // with the finished part kept.
    EXPECT_LT(list.size(), 40u * 61u + 1u);
    EXPECT_GT(list.size(), 0u);
    for (const Json& e : list) {
        if (e["kind"] == "file") {
            // Each source file has 4000 bytes, so a shorter length would reveal an entry cut off
            // by the signal.
            EXPECT_EQ(e["dataLength"], 4000) << e["path"];
        }
    }
}

}  // namespace
