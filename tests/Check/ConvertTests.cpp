/*
 * korvane convert: volumes built here go into every container that can hold them and back, and must
 * read as the same sectors in the file system's own order; conversions that would lose something are
 * refused; the shared disk archives convert to the disks their README names.
 */
#include "Fixtures.h"
#include "Programs.h"
#include "Sha256.h"
#include "TestImages.h"

#include "DiskImg.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

using namespace testimages;
using namespace DiskImgLib;

namespace {

// The tests match parts of the program's messages, so every run gets the same LC_ALL=C setting.
testcommon::RunResult Korvane(const std::vector<std::string>& args)
{
    return testcommon::RunCaptured(KORVANE_BIN, args, { "LC_ALL=C" });
}

/* Every sector (or block) of the image in its file system's order, and the file system found. */
std::string VolumeBytes(const std::string& path, DiskImg::FSFormat* pFormat)
{
    // Failures come back as a short text in place of the sectors, because a helper that returns a
    // value cannot use the ASSERT macros. If the image does not open, *pFormat keeps what the
    // caller put there.
    DiskImg img;
    if (img.OpenImage(path.c_str(), '/', true) != kDIErrNone || img.AnalyzeImage() != kDIErrNone)
        return "(cannot open " + path + ")";
    *pFormat = img.GetFSFormat();
    std::string all;
    // Large enough for either unit: a sector fills the first 256 bytes, a block all 512.
    std::vector<uint8_t> buf(512);
    // An image that offers sectors is read by track and sector even when its file system counts in
    // blocks. With 35 tracks of 16 sectors that gives 35 * 16 * 256 = 143,360 bytes, the same as
    // 280 blocks of 512.
    if (img.GetHasSectors()) {
        for (long t = 0; t < img.GetNumTracks(); t++) {
            for (int s = 0; s < img.GetNumSectPerTrack(); s++) {
                if (img.ReadTrackSector(t, s, buf.data()) != kDIErrNone)
                    return "(unreadable sector)";
                all.append((const char*) buf.data(), 256);
            }
        }
    } else {
        for (long b = 0; b < img.GetNumBlocks(); b++) {
            if (img.ReadBlock(b, buf.data()) != kDIErrNone)
                return "(unreadable block)";
            all.append((const char*) buf.data(), 512);
        }
    }
    img.CloseImage();
    return all;
}

struct Volume {
    const char* name;
    std::string (*build)(const std::string& path);
    // File name endings, put after "mid." as they stand, so a double one such as "do.gz" asks for
    // an image inside a compressed file.
    std::vector<const char*> containers;
};

/* Test names show the case, not the bytes of its parameter. */
void PrintTo(const Volume& c, std::ostream* os)
{
    *os << c.name;
}

class ConvertTest : public ::testing::TestWithParam<Volume> {
protected:
    // VolumeBytes uses the library inside the test process, apart from the korvane runs, so the
    // library is set up here once before the first volume.
    static void SetUpTestSuite() { DiskImgLib::Global::AppInit(); }
};

TEST_P(ConvertTest, EveryContainerRoundTripsToTheSameSectors)
{
    const Volume& v = GetParam();
    const std::string dir = MakeTempDir();
    const std::string src = dir + "/src.po";
    ASSERT_EQ(v.build(src), "");
    DiskImg::FSFormat srcFormat = DiskImg::kFormatUnknown;
    const std::string original = VolumeBytes(src, &srcFormat);
    // Guards the comparisons below: an error text from VolumeBytes is far shorter than this, and
    // two "(unreadable sector)" results would otherwise pass as equal.
    ASSERT_GT(original.size(), 1000u);
    for (const char* ext : v.containers) {
        SCOPED_TRACE(ext);
        const std::string mid = dir + "/mid." + ext;
        const testcommon::RunResult r = Korvane({ "convert", src, mid });
        // Without the converted file the rest of the pass means nothing, so this stops the test,
        // while the EXPECT checks let the remaining containers be tried.
        ASSERT_EQ(r.status, 0) << r.err;
        // Reset for each container, so that an image that fails to open cannot inherit the format
        // found in the previous one.
        DiskImg::FSFormat format = DiskImg::kFormatUnknown;
        EXPECT_TRUE(VolumeBytes(mid, &format) == original);
        EXPECT_EQ(format, srcFormat);
        // And back out of it, into another container.
        const std::string back = dir + "/back-" + std::string(ext) + ".2mg";
        // The container's ending is part of the name, as in back-do.gz.2mg, so each pass writes a
        // new file and does not meet the one before.
        ASSERT_EQ(Korvane({ "convert", mid, back }).status, 0);
        EXPECT_TRUE(VolumeBytes(back, &format) == original);
    }
    RemoveTree(dir);
}

// The container lists follow the limits tested in RefusesWhatCannotBeCarriedOver: nib appears only
// for the 140 KB volumes, dc42 only for the one of 1600 blocks.
const Volume kVolumes[] = {
    { "dos33",
      [](const std::string& p) {
          return MakeDOS33Image(p, 200, { File("HELLO", PatternBytes(2000, 1), 0x06, 0x0800), File("T", "text\r", 0x04) });
      },
      { "do", "po", "dsk", "2mg", "nib", "hdv", "sdk", "do.gz", "po.zip" } },
    { "prodos140",
      [](const std::string& p) {
          return MakeProDOSImage(p, "SMALL", 280, { Dir("D"), File("D:F", PatternBytes(5000, 2), 0x06, 0x2000) });
      },
      { "po", "do", "2mg", "nib", "hdv", "sdk", "po.gz" } },
    { "prodos800",
      [](const std::string& p) { return MakeProDOSImage(p, "BIG", 1600, { File("F", PatternBytes(90000, 3), 0x06) }); },
      { "po", "2mg", "hdv", "dc42", "sdk", "2mg.gz" } },
};

// The name becomes part of the test's name, so googletest needs it unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Volumes, ConvertTest, ::testing::ValuesIn(kVolumes),
                         [](const ::testing::TestParamInfo<Volume>& info) { return std::string(info.param.name); });

TEST(Convert, RefusesWhatCannotBeCarriedOver)
{
    const std::string dir = MakeTempDir();
    const std::string big = dir + "/big.po", small = dir + "/small.po";
    ASSERT_EQ(MakeProDOSImage(big, "BIG", 1600, {}), "");
    ASSERT_EQ(MakeProDOSImage(small, "SMALL", 280, {}), "");
    const std::string archive = dir + "/files.shk";
    ASSERT_EQ(Korvane({ "create", archive, "--fs", "nufx" }).status, 0);
    struct Case {
        // The target is args[2], which also labels the case in a failure.
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        { { "convert", big, dir + "/x.nib" }, "only a 5.25-inch disk" },
        { { "convert", small, dir + "/x.dc42" }, "images are made only with 1600 blocks (800 KB)" },
        { { "convert", small, small }, "already exists" },
        { { "convert", archive, dir + "/z.po" }, "no disk sectors or blocks to carry over" },
        { { "convert", dir + "/none.po", dir + "/y.po" }, "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[2]);
        const testcommon::RunResult r = Korvane(c.args);
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    // A refusal must also leave no output behind; this is checked for the nib target.
    EXPECT_FALSE(std::filesystem::exists(dir + "/x.nib"));
    RemoveTree(dir);
}

/* A 2IMG comment has no place in the new image: refused, or with --force dropped and said so. */
TEST(Convert, TwoImgCommentIsNotDroppedSilently)
{
    const std::string dir = MakeTempDir();
    const std::string src = dir + "/c.po", two = dir + "/c.2mg";
    ASSERT_EQ(MakeProDOSImage(src, "COMMENT", 280, { File("F", PatternBytes(100), 0x06) }), "");
    ASSERT_EQ(Korvane({ "convert", src, two }).status, 0);
    // The comment follows the data; its offset and length sit at 0x20 and 0x24 of the header.
    std::string bytes = ReadHostFile(two);
    // Taken before the comment is appended, so it is the position of the comment's first byte.
    const uint32_t offset = (uint32_t) bytes.size();
    const std::string comment = "Side A";
    bytes += comment;
    // Both fields are 32-bit, low byte first: a file of 143,424 bytes (0x23040) would give 40 30
    // 02 00, and the six-letter comment gives 06 00 00 00.
    for (int i = 0; i < 4; i++) {
        bytes[0x20 + i] = (char) (offset >> (8 * i));
        bytes[0x24 + i] = (char) (comment.size() >> (8 * i));
    }
    ASSERT_TRUE(WriteHostFile(two, bytes));
    const testcommon::RunResult refused = Korvane({ "convert", two, dir + "/out.po" });
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("the 2IMG comment \"Side A\" would not be carried over"), std::string::npos) << refused.err;
    // The forced run uses the same target, so this also shows that the refused run did not make
    // it.
    EXPECT_FALSE(std::filesystem::exists(dir + "/out.po"));
    const testcommon::RunResult forced = Korvane({ "convert", two, dir + "/out.po", "--force" });
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_NE(forced.out.find("dropped: the 2IMG comment"), std::string::npos) << forced.out;
    RemoveTree(dir);
}

TEST(Convert, SharedDiskArchivesBecomeTheirDisks)
{
    if (!std::filesystem::exists(testcommon::FixturePath("nufx")))
        GTEST_SKIP() << "no fixtures at " << testcommon::FixturePath("nufx");
    const std::string dir = MakeTempDir();
    // Archives of the same disk share a digest: the way the data was packed must not show in the
    // result.
    const struct {
        const char* archive;
        const char* sha256;
    } cases[] = {
        { "nufx/fixt140_lzw2.sdk", "669c075ad585b9e1da02ea8665a5ae9d801f07ce5cd8d8e528d26748f461a029" },
        { "nufx/fixt140_bzip2.sdk", "669c075ad585b9e1da02ea8665a5ae9d801f07ce5cd8d8e528d26748f461a029" },
        { "nufx/fixt800_deflate.sdk", "a97fe87260c805d569a790b15fc1e83612d0cb9085b024a7727895b44671d813" },
        { "nufx/fixt800_stored.sdk", "a97fe87260c805d569a790b15fc1e83612d0cb9085b024a7727895b44671d813" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.archive);
        const std::string out = dir + "/disk.po";
        // Every pass writes the same disk.po, and an existing target is refused without --force.
        ASSERT_EQ(Korvane({ "convert", testcommon::FixturePath(c.archive), out, "--force" }).status, 0);
        const std::string bytes = ReadHostFile(out);
        // The digest covers the raw file, so sector order counts here too, unlike in VolumeBytes,
        // which reads through the file system's order.
        EXPECT_EQ(testcommon::Sha256(std::vector<uint8_t>(bytes.begin(), bytes.end())), c.sha256);
    }
    RemoveTree(dir);
}

}  // namespace
