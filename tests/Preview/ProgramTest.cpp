/*
 * ProgramTest.cpp: korvane-preview run as the desktop runs it: the page folder with its resources,
 * the thumbnail file, and the refusals (nothing written, exit status 1 with the file named, 2 on a
 * usage error). Files that are not disk images get neither a page nor a thumbnail.
 */
#include "TestImages.h"
#include "TestProcess.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

using namespace testimages;

namespace {

// Runs the preview program as a child process on inputs built in a temporary folder, then judges
// it by its exit status, its error text and the files it leaves. The fixture makes a fresh folder
// before each test and removes it afterwards. Every run goes through Preview, which puts the
// program's path in front of the arguments. Written pages and thumbnails are compared byte for
// byte with the shipped resources, and Exists, which asks stat, shows that a refused run left
// nothing at its output path.
bool Exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

class PreviewProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        fDir = MakeTempDir();
        // A fatal failure here keeps the test body from running, so no path is built from an empty
        // folder name, which would turn "/page.po" into a file at the root.
        ASSERT_FALSE(fDir.empty());
    }
    void TearDown() override { RemoveTree(fDir); }

    testprocess::Result Preview(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv{ KORVANE_PREVIEW_BIN };
        argv.insert(argv.end(), args.begin(), args.end());
        return testprocess::Run(argv);
    }

    /* A ProDOS image of that many 512-byte blocks. */
    std::string ImageOfBlocks(long blocks)
    {
        // The block count is part of the name, so cases of one size share one file: the second
        // 280-block case finds disk-280.po already there.
        const std::string path = fDir + "/disk-" + std::to_string(blocks) + ".po";
        if (!Exists(path)) {
            EXPECT_EQ(MakeProDOSImage(path, "THUMB", blocks, {}), "");
        }
        return path;
    }

    std::string fDir;
};

}  // namespace

TEST_F(PreviewProgram, WritesThePageWithItsResourcesBeside)
{
    const std::string image = fDir + "/page.po";
    ASSERT_EQ(MakeProDOSImage(image, "PAGE", 280,
                              { File("READ.ME", "hello", 0x04), Dir("DOCS"), File("DOCS:NOTES", "n") }),
              "");
    const std::string out = fDir + "/new/page";  // missing folders are made
    auto r = Preview({ image, "-o", out });
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");

    const std::string html = ReadHostFile(out + "/index.html");
    // The page is read from a folder, where a cid: reference, meant for parts of a message, would
    // lead nowhere.
    EXPECT_EQ(html.find("cid:"), std::string::npos) << html;
    for (const char* ref : { "src=\"jquery.js\"", "src=\"treeTable.js\"", "href=\"style.css\"", "src=\"Korvane.png\"" })
        EXPECT_NE(html.find(ref), std::string::npos) << ref;
    // Row ids count from zero at each level: DOCS is the second entry, hence id-1, and NOTES is
    // the first inside it, hence id-1-0.
    EXPECT_NE(html.find("<tr data-tt-id=\"id-1-0\" data-tt-parent-id=\"id-1\">\n<td>NOTES</td>"), std::string::npos)
        << html;
    for (const char* name : { "jquery.js", "treeTable.js", "style.css", "Korvane.png" }) {
        const std::string shipped = ReadHostFile(std::string(KORVANE_PREVIEW_SHARE) + "/" + name);
        EXPECT_FALSE(shipped.empty()) << name;
        EXPECT_EQ(ReadHostFile(out + "/" + name), shipped) << name;
    }

    // Writing again replaces the page.
    r = Preview({ image, "-o", out });
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(ReadHostFile(out + "/index.html"), html);
}

TEST_F(PreviewProgram, FilesThatGiveNoPageWriteNothing)
{
    const std::string text = fDir + "/notes.txt";
    ASSERT_TRUE(WriteHostFile(text, std::string(2000, 'w')));
    const std::string missing = fDir + "/missing.po";
    const std::string folder = fDir + "/folder.po";
    // The name ends like a disk image, so the refusal has to come from what the path is.
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);

    const struct {
        const std::string* image;
        const char* message;
    } kCases[] = {
        { &text, "cannot be read as a disk image: " },
        { &missing, "No such file or directory" },
        { &folder, "is a folder, not a disk image file" },
    };
    for (const auto& c : kCases) {
        for (bool thumbnail : { false, true }) {
            const std::string out = fDir + (thumbnail ? "/thumb.png" : "/out");
            auto r = thumbnail ? Preview({ "--thumbnail", *c.image, "-o", out }) : Preview({ *c.image, "-o", out });
            EXPECT_EQ(r.exitCode, 1) << *c.image;
            // With a start of 0, rfind can only match at the very beginning, so a result of 0
            // means the text starts with this prefix.
            EXPECT_EQ(r.err.rfind("korvane-preview: " + *c.image + ": " + c.message, 0), 0u) << r.err;
            // The first newline must also be the last character, which proves one finished line.
            EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
            EXPECT_FALSE(Exists(out)) << out;
        }
    }
}

TEST_F(PreviewProgram, ThumbnailBySizeOfImageAndOfPicture)
{
    // 3200 blocks of 512 bytes are 1600 KB, the largest size here that still gets a floppy
    // picture; 3202 blocks already get the hard disk. A requested size between two pictures takes
    // the larger (100 gives 128), and one beyond the largest takes that one (1024 gives 512).
    const struct {
        long blocks;
        const char* sizeArg;  // null: no -s
        const char* picture;
    } kCases[] = {
        { 280, nullptr, "minifloppy.png" },      // 140 KB
        { 280, "128", "minifloppy-128.png" },
        { 1600, "256", "microfloppy.png" },      // 800 KB
        { 3200, "100", "microfloppy-128.png" },  // 1600 KB
        { 3202, "512", "harddisk-512.png" },     // 1601 KB
        { 3202, "1024", "harddisk-512.png" },
    };
    for (const auto& c : kCases) {
        // All cases write to the same path, so the later ones also show that an existing thumbnail
        // is replaced.
        const std::string png = fDir + "/thumb.png";
        std::vector<std::string> args{ "--thumbnail", ImageOfBlocks(c.blocks), "-o", png };
        if (c.sizeArg != nullptr) {
            args.push_back("-s");
            args.push_back(c.sizeArg);
        }
        auto r = Preview(args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const std::string bytes = ReadHostFile(png);
        // This check also rules out two empty reads, which the comparison below would accept as
        // equal.
        EXPECT_EQ(bytes.substr(0, 8), "\x89PNG\r\n\x1a\n");
        EXPECT_EQ(bytes, ReadHostFile(std::string(KORVANE_PREVIEW_SHARE) + "/" + c.picture))
            << c.blocks << " " << (c.sizeArg ? c.sizeArg : "-");
    }
}

TEST_F(PreviewProgram, UsageErrors)
{
    const std::string image = fDir + "/any.po";
    // 143360 bytes are 280 blocks of 512, so the input exists at a floppy's size and the status
    // must come from the arguments.
    ASSERT_TRUE(WriteHostFile(image, std::string(143360, '\0')));
    // In order: no output, no image, a size without --thumbnail, a size of zero, and a size that
    // is not a number.
    const std::vector<std::vector<std::string>> kCases = {
        { image },
        { "-o", fDir + "/out" },
        { image, "-o", fDir + "/out", "-s", "128" },
        { "--thumbnail", image, "-o", fDir + "/t.png", "-s", "0" },
        { "--thumbnail", image, "-o", fDir + "/t.png", "-s", "big" },
    };
    for (const auto& args : kCases) {
        auto r = Preview(args);
        EXPECT_EQ(r.exitCode, 2) << args.size();
        EXPECT_EQ(r.err.rfind("korvane-preview: ", 0), 0u) << r.err;
    }
    EXPECT_FALSE(Exists(fDir + "/out"));
    EXPECT_FALSE(Exists(fDir + "/t.png"));
}
