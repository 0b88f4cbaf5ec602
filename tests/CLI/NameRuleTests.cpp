/*
 * The path rule for stored names, end to end: names holding "/", ":", control characters and the
 * escape character itself, on DOS 3.3, HFS, Pascal and CP/M, through ls --json, cat, catalog,
 * extract (host file names), add, mv, rm, the preview page and the metadata program.
 */
#include "CliPrograms.h"
#include "Fixtures.h"
#include "TestImages.h"
#include "Volumes.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <ostream>

using namespace testimages;
using namespace clitest;
using namespace DiskImgLib;

namespace {

RunResult Preview(const std::vector<std::string>& args)
{
    return RunProgram(KORVANE_PREVIEW_BIN, args, kStableEnv);
}

/* One stored name and the path component the rule writes for it. */
struct Name {
    std::string stored;  // as the volume stores it (Mac OS Roman)
    std::string path;    // as every verb shows and takes it
};

std::vector<std::string> Sorted(std::vector<std::string> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

std::vector<std::string> Paths(const std::vector<Name>& names)
{
    std::vector<std::string> out;
    for (const Name& n : names)
        out.push_back(n.path);
    return Sorted(out);
}

std::vector<std::string> LsPaths(const std::string& image)
{
    RunResult r = Korvane({ "ls", "--json", image });
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> out;
    for (const Json& e : ParseJson(r.out))
        out.push_back(e["path"].get<std::string>());
    return Sorted(out);
}

std::vector<std::string> FolderNames(const std::string& dir)
{
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..")
                out.push_back(n);
        }
        closedir(d);
    }
    return Sorted(out);
}

/* The names the volume itself stores, read with the library. */
std::vector<std::string> StoredNames(const std::string& image)
{
    DiskImg img;
    std::vector<std::string> out;
    if (testcommon::OpenPathAnalyzed(&img, image, true) != kDIErrNone)
        return out;
    std::unique_ptr<DiskFS> fs(img.OpenAppropriateDiskFS(false));
    if (!fs || fs->Initialize(&img, DiskFS::kInitModeFull) != kDIErrNone)
        return out;
    for (A2File* f = fs->GetNextFile(nullptr); f != nullptr; f = fs->GetNextFile(f)) {
        if (!f->IsVolumeDirectory())
            out.push_back(f->GetPathName());
    }
    fs.reset();
    img.CloseImage();
    return Sorted(out);
}

/* A DOS 3.3 image whose catalog entries carry the names exactly (high-bit bytes patched in). */
std::string DOSImageWithNames(const std::string& image, const std::vector<Name>& names)
{
    std::vector<Entry> entries;
    for (size_t i = 0; i < names.size(); i++)
        entries.push_back(File("F" + std::to_string(i), "data " + names[i].path, 0x04));
    EXPECT_EQ(MakeDOS33Image(image, 254, entries), "");
    // The first catalog sector is track 17, sector 15; entry i starts at 0x0B + 0x23 * i, its
    // 30-byte name 3 bytes later, in high-bit ASCII padded with spaces.
    std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
    for (size_t i = 0; i < names.size(); i++) {
        std::string raw(30, (char) 0xA0);
        for (size_t k = 0; k < names[i].stored.size(); k++)
            raw[k] = (char) (names[i].stored[k] | 0x80);
        f.seekp((17 * 16 + 15) * 256 + 0x0B + 0x23 * (long) i + 3);
        f.write(raw.data(), 30);
    }
    return image;
}

/* An image made with the CLI, its files added from host files named by their path components. */
std::string AddedImage(const std::string& dir, const std::string& file, const char* fs, const char* size,
                       const std::vector<Name>& names)
{
    const std::string image = dir + "/" + file;
    RunResult r = Korvane({ "create", image, "--fs", fs, "--size", size });
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string src = dir + "/src-" + file;
    EXPECT_EQ(mkdir(src.c_str(), 0755), 0);
    std::vector<std::string> args = { "add", image };
    for (const Name& n : names) {
        EXPECT_TRUE(WriteHostFile(src + "/" + n.path, "data " + n.path));
        args.push_back(src + "/" + n.path);
    }
    r = Korvane(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return image;
}

struct VolumeCase {
    const char* label;
    const char* fs;
    std::vector<Name> names;
    Name renamed;  // the first name moved to this one
};

/* The case by its name in test output, not as a dump of its bytes. */
void PrintTo(const VolumeCase& c, std::ostream* os)
{
    *os << c.label;
}


class NameRule : public ::testing::TestWithParam<VolumeCase> {
protected:
    void SetUp() override { fDir = MakeTempDir(); }
    void TearDown() override { RemoveTree(fDir); }
    std::string fDir;
};

const VolumeCase kVolumeCases[] = {
    { "DOS33", "dos33",
      { { "A/B", "A%2FB" }, { "OPERATION: SABOTAGE", "OPERATION: SABOTAGE" }, { "BELL\x07", "BELL%07" },
        { "100%", "100%25" }, { "%41", "%2541" } },
      { "C/D", "C%2FD" } },
    { "HFS", "hfs",
      { { "Excel/Word Plus", "Excel:Word Plus" }, { "Apple //e", "Apple ::e" }, { "50% %41", "50% %41" } },
      { "Word/Excel", "Word:Excel" } },
    { "Pascal", "pascal", { { "PACK/UNPACK", "PACK%2FUNPACK" }, { "50%", "50%25" } }, { "UN/PACK", "UN%2FPACK" } },
};

TEST_P(NameRule, EveryVerbAndProgramUsesThePathComponent)
{
    const VolumeCase& c = GetParam();
    const std::string fsName = c.fs;
    std::string image;
    if (fsName == "dos33") {
        image = DOSImageWithNames(fDir + "/names.do", c.names);
    } else {
        image = AddedImage(fDir, "names.img", c.fs, fsName == "hfs" ? "800k" : "140k", c.names);
        std::vector<std::string> stored;
        for (const Name& n : c.names)
            stored.push_back(n.stored);
        // Adding a host file reverses the rule for its name.
        EXPECT_EQ(StoredNames(image), Sorted(stored));
    }
    const std::vector<std::string> paths = Paths(c.names);
    ASSERT_EQ(LsPaths(image), paths);

    RunResult r = Korvane({ "catalog", image, "--tree" });
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines;
    for (size_t start = 0, end; (end = r.out.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(r.out.substr(start, end - start));
    EXPECT_EQ(Sorted(lines), paths);

    for (const Name& n : c.names) {
        r = Korvane({ "cat", image, n.path });
        EXPECT_EQ(r.status, 0) << n.path << ": " << r.err;
        EXPECT_EQ(r.out.substr(0, n.path.size() + 5), "data " + n.path);
    }

    const std::string out = fDir + "/out";
    r = Korvane({ "extract", image, "-C", out });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(FolderNames(out), paths);

    r = Metadata({ image, "--json" });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Sorted(ParseJson(r.out)["org_korvane_ItemNames"].get<std::vector<std::string>>()), paths);

    r = Preview({ image, "-o", fDir + "/page" });
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string page = ReadHostFile(fDir + "/page/index.html");
    for (const Name& n : c.names)
        EXPECT_NE(page.find(">" + n.path + "<"), std::string::npos) << n.path;

    // A rename takes a path component and stores the name it stands for.
    r = Korvane({ "mv", image, c.names[0].path, c.renamed.path });
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> stored = StoredNames(image);
    EXPECT_NE(std::find(stored.begin(), stored.end(), c.renamed.stored), stored.end());
    EXPECT_EQ(std::find(stored.begin(), stored.end(), c.names[0].stored), stored.end());

    std::vector<std::string> rmArgs = { "rm", image, c.renamed.path };
    for (size_t i = 1; i < c.names.size(); i++)
        rmArgs.push_back(c.names[i].path);
    r = Korvane(rmArgs);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(LsPaths(image), std::vector<std::string>());
}

INSTANTIATE_TEST_SUITE_P(Volumes, NameRule, ::testing::ValuesIn(kVolumeCases),
                         [](const ::testing::TestParamInfo<VolumeCase>& info) { return info.param.label; });

TEST(NameRuleReverse, TypedFormsFindTheirFileAndExtractedFilesAddBack)
{
    const std::string dir = MakeTempDir();
    const std::vector<Name> names = { { "A/B", "A%2FB" }, { "100%", "100%25" }, { "X:Y", "X:Y" } };
    const std::string image = DOSImageWithNames(dir + "/n.do", names);
    // "%" before two hex digits of either case stands for that character; any other "%" for itself.
    for (const char* typed : { "a%2fb", "100%" }) {
        RunResult r = Korvane({ "cat", image, typed });
        EXPECT_EQ(r.status, 0) << typed << ": " << r.err;
    }
    EXPECT_NE(Korvane({ "cat", image, "A/B" }).status, 0);  // a "/" is a separator

    // The extracted files, added to a fresh disk, come back with the stored names.
    RunResult r = Korvane({ "extract", image, "-C", dir + "/out" });
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string fresh = dir + "/fresh.do";
    ASSERT_EQ(Korvane({ "create", fresh, "--fs", "dos33", "--size", "140k" }).status, 0);
    std::vector<std::string> args = { "add", fresh };
    for (const Name& n : names)
        args.push_back(dir + "/out/" + n.path);
    r = Korvane(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(StoredNames(fresh), (std::vector<std::string>{ "100%", "A/B", "X:Y" }));

    // cp IMAGE:PATH finds the image before a path that holds ":".
    const std::string other = dir + "/other.do";
    ASSERT_EQ(Korvane({ "create", other, "--fs", "dos33", "--size", "140k" }).status, 0);
    r = Korvane({ "cp", image + ":X:Y", other + ":" });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(StoredNames(other), (std::vector<std::string>{ "X:Y" }));
    RemoveTree(dir);
}

TEST(NameRuleFixtures, CPMUserNumbersAndNamesWithSlashes)
{
    const std::string cpm = testcommon::FixturePath("images/a2kit/cpm-smallfiles.dsk");
    const std::string unidos = testcommon::FixturePath("images/AppleCommander/3132.DSK.gz");
    if (!FileExists(cpm) || !FileExists(unidos))
        GTEST_SKIP() << "no fixtures at " << testcommon::FixturePath("images");
    const std::string dir = MakeTempDir();

    // CP/M names keep their user number: one component, a host file of that name.
    EXPECT_EQ(LsPaths(cpm), (std::vector<std::string>{ "0:POLARIS.BAK", "0:POLARIS.TXT" }));
    RunResult r = Korvane({ "cat", cpm, "0:POLARIS.TXT" });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.size(), 512u);
    ASSERT_EQ(Korvane({ "extract", cpm, "-C", dir + "/cpm" }).status, 0);
    EXPECT_EQ(FolderNames(dir + "/cpm"), (std::vector<std::string>{ "0:POLARIS.BAK", "0:POLARIS.TXT" }));

    // A DOS name with "/" in the second half of a UniDOS disk.
    const std::vector<std::string> listed = LsPaths(unidos);
    EXPECT_NE(std::find(listed.begin(), listed.end(), "_DOS001/PACK%2FUNPACK"), listed.end());
    r = Korvane({ "cat", unidos, "_DOS001/PACK%2FUNPACK" });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.size(), 248u);
    ASSERT_EQ(Korvane({ "extract", unidos, "_DOS001/PACK%2FUNPACK", "-C", dir + "/dos" }).status, 0);
    EXPECT_EQ(FolderNames(dir + "/dos/_DOS001"), (std::vector<std::string>{ "PACK%2FUNPACK" }));
    r = Korvane({ "catalog", unidos, "--tree" });
    EXPECT_NE(r.out.find("\n  PACK%2FUNPACK\n"), std::string::npos);
    RemoveTree(dir);
}

TEST(NameRuleFixtures, HFSNameWithASlashFromAnotherTool)
{
    const std::string image = testcommon::FixturePath("images/realworld/dropstuff_40.dsk");
    if (!FileExists(image))
        GTEST_SKIP() << "no fixture at " << image;
    const std::string dir = MakeTempDir();
    const std::string name = "DropStuff w:EE\xe2\x84\xa2 4.0 Installer";  // stored "DropStuff w/EE(TM) 4.0 Installer"

    const std::vector<std::string> listed = LsPaths(image);
    EXPECT_NE(std::find(listed.begin(), listed.end(), name), listed.end());
    RunResult r = Korvane({ "cat", image, name, "--rsrc" });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.size(), 95415u);
    r = Korvane({ "catalog", image, "--tree" });
    EXPECT_NE(r.out.find(name + "\n"), std::string::npos) << r.out;
    ASSERT_EQ(Korvane({ "extract", image, name, "-C", dir + "/out" }).status, 0);
    // The 95 KB resource fork goes to an AppleDouble file where an attribute cannot hold it.
    std::vector<std::string> written = FolderNames(dir + "/out");
    std::erase(written, "._" + name);
    EXPECT_EQ(written, (std::vector<std::string>{ name }));
    EXPECT_EQ(ReadHostFile(dir + "/out/" + name).size(), 406087u);

    r = Metadata({ image, "--json" });
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> names = ParseJson(r.out)["org_korvane_ItemNames"].get<std::vector<std::string>>();
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end());
    r = Preview({ image, "-o", dir + "/page" });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(ReadHostFile(dir + "/page/index.html").find(">" + name + "<"), std::string::npos);
    RemoveTree(dir);
}

}  // namespace
