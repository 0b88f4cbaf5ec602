/*
 * Tests of the plug-ins' catalog module (one current image per request) and of the metadata
 * importer's attribute builder that uses it.
 */
#include "GetMetadataForFile.h"
#include "OstrelModule.h"
#include "TestImages.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

using namespace DiskImgLib;
using namespace testimages;

namespace {

// Runs the plug-in module and the attribute builder against image files built in a temporary
// folder. The fixture gives each test its own folder, and MakeFolderImage puts a ProDOS volume
// there whose two entries share the date fWhen. Module tests keep one order: InitOstrelModule,
// OpenPlatter, a load, ClosePlatter, ShutdownOstrelModule, since the current image is module state
// reached through GetPrimaryPlatter. The attribute tests call GetMetadataForFile alone, with no
// module calls around it. The last test needs no image and changes the process's time zone
// instead.
class PluginCatalog : public ::testing::Test {
protected:
    void SetUp() override
    {
        fDir = MakeTempDir();
        // An empty name means no folder was made. A fatal failure in SetUp keeps the test body
        // from running, where image paths would otherwise begin at the root, as in "/folder.po".
        ASSERT_FALSE(fDir.empty());
    }
    void TearDown() override { RemoveTree(fDir); }

    /* A ProDOS image with a folder A holding a file B. */
    std::string MakeFolderImage()
    {
        const std::string image = fDir + "/folder.po";
        // EXPECT, not ASSERT: an ASSERT macro returns without a value, which a function returning
        // a string cannot do.
        EXPECT_EQ(MakeProDOSImage(image, "PLUG", 280,
                                  { Dir("A", fWhen), File("A:B", "bytes", 0x04, 0, fWhen) }),
                  "");
        return image;
    }

    std::string fDir;
    const time_t fWhen = MakeTime(2024, 3, 5, 8, 15);
};

TEST_F(PluginCatalog, OneRequestOpensReadsAndShutsDown)
{
    const std::string image = MakeFolderImage();

    InitOstrelModule();
    ASSERT_NE(GetPrimaryPlatter(), nullptr);
    ASSERT_EQ(OpenPlatter(image.c_str()), kDIErrNone);
    EXPECT_EQ(getDiskFormat(), (uint32_t) DiskImg::kFormatProDOS);
    // Requests only read, so the image is never opened for writing.
    EXPECT_TRUE(GetPrimaryPlatter()->GetReadOnly());

    // A start value that no correct result has, so the check for 2 shows that the load wrote it.
    uint32_t count = 99;
    DataRecord* recs = LoadDiskContents(&count);
    ASSERT_NE(recs, nullptr);
    ASSERT_EQ(count, 2u);
    EXPECT_STREQ(recs[0].pathName, "A");
    EXPECT_FALSE(recs[0].isLeaf);
    EXPECT_STREQ(recs[1].pathName, "A/B");
    EXPECT_EQ(recs[1].totalLength, 5u);
    // The volume is gone by now; the records stay valid on their own.
    EXPECT_EQ(GetPrimaryPlatter()->GetDiskFSRefCnt(), 0);
    FreeDataRecords(recs, count);

    EXPECT_EQ(ClosePlatter(), kDIErrNone);
    ShutdownOstrelModule();
    EXPECT_EQ(GetPrimaryPlatter(), nullptr);
}

TEST_F(PluginCatalog, VolumeNameAndFailures)
{
    const std::string image = MakeFolderImage();
    const std::string blank = fDir + "/blank.po";
    const std::string text = fDir + "/text.txt";
    // 143360 is 280 blocks of 512 bytes, the size of a real 140K disk, so it is the contents and
    // not the length that hold no volume.
    ASSERT_TRUE(WriteHostFile(blank, std::string(143360, '\0')));
    ASSERT_TRUE(WriteHostFile(text, "hello, world\n"));

    InitOstrelModule();
    ASSERT_EQ(OpenPlatter(image.c_str()), kDIErrNone);
    uint32_t count = 0;
    DataRecord* recs = LoadDiskFSContents(GetPrimaryPlatter(), "VOL", &count);
    ASSERT_EQ(count, 2u);
    // The label passed to the load comes back as an extra top folder with "_" before it: "A/B"
    // under "VOL" is "_VOL/A/B".
    EXPECT_STREQ(recs[1].pathName, "_VOL/A/B");
    FreeDataRecords(recs, count);
    ClosePlatter();
    ShutdownOstrelModule();

    // A blank image opens but holds no volume; a text file does not open at all.
    InitOstrelModule();
    EXPECT_EQ(OpenPlatter(blank.c_str()), kDIErrUnsupportedFSFmt);
    count = 7;
    EXPECT_EQ(LoadDiskContents(&count), nullptr);
    EXPECT_EQ(count, 0u);
    ClosePlatter();
    ShutdownOstrelModule();

    InitOstrelModule();
    EXPECT_NE(OpenPlatter(text.c_str()), kDIErrNone);
    ClosePlatter();
    ShutdownOstrelModule();
}

TEST_F(PluginCatalog, AttributesNameEveryEntryWithItsDate)
{
    const std::string image = MakeFolderImage();
    MetadataAttributes attrs;
    ASSERT_TRUE(GetMetadataForFile(nullptr, &attrs, "public.data", image.c_str()));
    ASSERT_TRUE(attrs.org_korvane_ItemNames.has_value());
    ASSERT_TRUE(attrs.org_korvane_ItemModDates.has_value());
    EXPECT_EQ(*attrs.org_korvane_ItemNames, (std::vector<std::string>{ "A", "A/B" }));
    EXPECT_EQ(*attrs.org_korvane_ItemModDates, (std::vector<std::string>{ FormatItemDate(fWhen), FormatItemDate(fWhen) }));
    EXPECT_EQ(FormatItemDate(fWhen), "05 Mar 2024");
}

TEST_F(PluginCatalog, VolumeWithoutFilesGivesTwoEmptyArrays)
{
    const std::string image = fDir + "/empty.po";
    ASSERT_EQ(MakeProDOSImage(image, "EMPTY", 280, {}), "");
    MetadataAttributes attrs;
    ASSERT_TRUE(GetMetadataForFile(nullptr, &attrs, nullptr, image.c_str()));
    EXPECT_TRUE(attrs.org_korvane_ItemNames->empty());
    EXPECT_TRUE(attrs.org_korvane_ItemModDates->empty());
}

TEST_F(PluginCatalog, FilesWithoutAVolumeGiveNoAttributes)
{
    const std::string text = fDir + "/text.txt";
    const std::string blank = fDir + "/blank.po";
    ASSERT_TRUE(WriteHostFile(text, "hello, world\n"));
    ASSERT_TRUE(WriteHostFile(blank, std::string(143360, '\0')));
    for (const std::string& path : { text, blank, fDir + "/missing.po", fDir }) {
        MetadataAttributes attrs;
        EXPECT_FALSE(GetMetadataForFile(nullptr, &attrs, nullptr, path.c_str())) << path;
        // attrs is new in each pass, so a value set for one path cannot show up under the next.
        EXPECT_FALSE(attrs.org_korvane_ItemNames.has_value()) << path;
        EXPECT_FALSE(attrs.org_korvane_ItemModDates.has_value()) << path;
    }
}

TEST(MetadataDates, TimeZeroIsTheFirstDayOf1970OnlyEastOfTheLine)
{
    const char* old = getenv("TZ");
    // Copied because the setenv calls below may invalidate the pointer getenv returned.
    const std::string saved = old != nullptr ? old : "";
    setenv("TZ", "UTC0", 1);
    tzset();
    EXPECT_EQ(FormatItemDate(0), "01 Jan 1970");
    // EST5 is five hours behind UTC, so time 0 falls at 19:00 on the day before.
    setenv("TZ", "EST5", 1);
    tzset();
    EXPECT_EQ(FormatItemDate(0), "31 Dec 1969");
    // A variable that was not set is removed again, which differs from setting it to an empty
    // value.
    if (old != nullptr)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

}  // namespace
