/*
 * CFFA cards: the slot scan that tells the four-slot layout from the eight-slot one, and the slots
 * opened as sub-volumes. The images are sparse host files with ProDOS volumes written into slots.
 */
#include "PartitionTestUtil.h"

using namespace DiskImgLib;
using namespace parttest;

namespace {

// Builds card images with ProDOS volumes at chosen blocks, then checks which layout is recognised
// and which sub-volumes come out. MakeCard writes and closes the file; a test then reopens it
// through TestCard, which runs the recogniser alone, or through Opened, which also gives the
// sub-volumes. Volumes are named VOL1, VOL2 and so on in list order, not by slot, so a name in a
// result tells which list entry was found there. Positions and sizes are in 512-byte blocks.
constexpr long k32MB = 65536;
// 2,097,152 blocks of 512 bytes, or 32 times k32MB.
constexpr long k1GB = 2097152;

// Place and length of one volume, in blocks. A full volume has 65,535 blocks, one fewer than its
// 65,536-block slot, because ProDOS keeps the count in 16 bits.
struct Vol {
    long start;
    long count;
};

/* A sparse card image of numBlocks blocks with a ProDOS volume at each place. */
std::string MakeCard(const TempDir& dir, long numBlocks, const std::vector<Vol>& vols)
{
    const std::string path = dir.File("card.po");
    EXPECT_TRUE(MakeSparseFile(path, numBlocks));
    DiskImg img;
    EXPECT_EQ(img.OpenImage(path.c_str(), '/', false), kDIErrNone);
    EXPECT_EQ(img.AnalyzeImage(), kDIErrNone);
    int n = 1;
    for (const Vol& v : vols) {
        // The list position sets the name, the file and the file's data: the third entry becomes
        // VOL3 with FILE3 made from Pattern(2000, 3), wherever it is placed.
        const std::string name = "VOL" + std::to_string(n);
        EXPECT_EQ(FormatProDOSIn(&img, v.start, v.count, name.c_str(),
                                 { { "FILE" + std::to_string(n), 0x06, Pattern(2000, n) } }),
                  kDIErrNone)
            << name;
        n++;
    }
    // The changes must reach the file before it is closed, since the tests open the card again by
    // path.
    EXPECT_EQ(img.FlushImage(DiskImg::kFlushAll), kDIErrNone);
    EXPECT_EQ(img.CloseImage(), kDIErrNone);
    return path;
}

/* The CFFA test alone, on a fresh open of the card. */
DIError TestCard(const std::string& path, DiskImg::FSFormat* pFormat)
{
    DiskImg img;
    EXPECT_EQ(img.OpenImage(path.c_str(), '/', true), kDIErrNone);
    EXPECT_EQ(img.AnalyzeImage(), kDIErrNone);
    DiskImg::SectorOrder order = img.GetSectorOrder();
    *pFormat = DiskImg::kFormatUnknown;
    // Calling the static test directly keeps the other filesystem recognisers out of the result.
    return DiskFSCFFA::TestFS(&img, &order, pFormat, DiskFS::kLeniencyNone);
}

std::vector<long> SubSizes(const DiskFS* pFS)
{
    // These are the sizes of the slots, not of the volumes in them: a 65,535-block volume in a 32
    // MB slot counts as 65,536.
    std::vector<long> sizes;
    for (const DiskFS* pSub : Opened::SubsOf(pFS))
        sizes.push_back(pSub->GetDiskImg()->GetNumBlocks());
    return sizes;
}

}  // namespace

TEST(CFFARecognition, SlotOneMustHoldAFullVolume)
{
    struct Case {
        const char* what;
        // 66,560 is 65,536 blocks for slot 1 plus 1,024 for slot 2; one block fewer is refused. At
        // that size both slots need a volume, and the one in slot 1 must have all 65,535 blocks.
        long blocks;
        std::vector<Vol> vols;
        DIError expect;
    } cases[] = {
        { "66,559 blocks", 66559, { { 0, 65535 } }, kDIErrFilesystemNotFound },
        { "66,560 blocks, slot 2 holds a short volume", 66560, { { 0, 65535 }, { 65536, 1024 } }, kDIErrNone },
        { "short slot 2 without a volume", 66560, { { 0, 65535 } }, kDIErrFilesystemNotFound },
        { "slot 1 volume of 65,534 blocks", 66560, { { 0, 65534 }, { 65536, 1024 } }, kDIErrFilesystemNotFound },
        { "nothing in slot 1", 4 * k32MB, { { k32MB, 65535 } }, kDIErrFilesystemNotFound },
        { "four slots, slot 2 empty", 4 * k32MB, { { 0, 65535 } }, kDIErrFilesystemNotFound },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string path = MakeCard(dir, c.blocks, c.vols);
        DiskImg::FSFormat format;
        EXPECT_EQ(TestCard(path, &format), c.expect);
        if (c.expect == kDIErrNone) {
            EXPECT_EQ(format, DiskImg::kFormatCFFA4);
        }
    }
}

TEST(CFFARecognition, FourSlotCardLeavesSlotsThreeAndFourAlone)
{
    TempDir dir;
    const std::string path = MakeCard(dir, 4 * k32MB, { { 0, 65535 }, { k32MB, 65535 } });
    DebugLog log;
    DiskImg::FSFormat format;
    ASSERT_EQ(TestCard(path, &format), kDIErrNone);
    EXPECT_EQ(format, DiskImg::kFormatCFFA4);
    // Block 131,072 is 2 * 65,536, the start of slot 3. With no message about it, four slots must
    // follow from the first two alone. The check comes before the full open below, which does go
    // through slots 3 and 4.
    EXPECT_FALSE(log.Contains("CFFASub (131072,"));
    EXPECT_FALSE(log.Contains("CFFASub: unable to identify filesystem at 131072"));

    Opened vol;
    ASSERT_EQ(vol.OpenPath(path), kDIErrNone);
    ASSERT_EQ(vol.Img()->GetFSFormat(), DiskImg::kFormatCFFA4);
    EXPECT_STREQ(vol.FS()->GetVolumeName(), "[CFFA]");
    // Slots without a volume still appear, so the position in the list stays equal to the slot
    // number less one.
    EXPECT_EQ(SubNames(vol.FS()), (std::vector<std::string>{ "VOL1", "VOL2", "[Unknown]", "[Unknown]" }));
    EXPECT_EQ(SubSizes(vol.FS()), (std::vector<long>{ k32MB, k32MB, k32MB, k32MB }));
    EXPECT_EQ(ReadAll(vol.Subs()[1]->GetFileByName("FILE2")), Pattern(2000, 2));
}

TEST(CFFARecognition, SmallFifthVolumeMeansFourSlots)
{
    // A fifth volume smaller than 32 MB: the fifth slot runs to the end of the card.
    TempDir dir;
    // The 200,000 blocks after slot 4 are more than three 32 MB slots. A split into equal slots
    // would therefore show up in the sizes below.
    const long blocks = 4 * k32MB + 200000;
    const std::string path = MakeCard(dir, blocks, { { 0, 65535 }, { k32MB, 65535 }, { 4 * k32MB, 1000 } });
    Opened vol;
    ASSERT_EQ(vol.OpenPath(path), kDIErrNone);
    ASSERT_EQ(vol.Img()->GetFSFormat(), DiskImg::kFormatCFFA4);
    EXPECT_EQ(SubSizes(vol.FS()), (std::vector<long>{ k32MB, k32MB, k32MB, k32MB, 200000 }));
    EXPECT_STREQ(vol.Subs()[4]->GetVolumeName(), "VOL3");
}

TEST(CFFARecognition, SixthVolumeDecidesTheLayout)
{
    {
        // Six 32 MB volumes: the sixth sits 32 MB after the fifth, so eight slots.
        TempDir dir;
        std::vector<Vol> vols;
        for (long i = 0; i < 6; i++)
            vols.push_back({ i * k32MB, 65535 });
        const std::string path = MakeCard(dir, 6 * k32MB, vols);
        DebugLog log;
        Opened vol;
        ASSERT_EQ(vol.OpenPath(path), kDIErrNone);
        EXPECT_EQ(vol.Img()->GetFSFormat(), DiskImg::kFormatCFFA8);
        EXPECT_TRUE(log.Contains("assuming 8-mode"));
        EXPECT_FALSE(log.Contains("no vol #6 found at +1GB"));    // the +1 GB probe is never made
        // The card ends with slot 6, and no placeholders are made for slots 7 and 8.
        EXPECT_EQ(SubNames(vol.FS()), (std::vector<std::string>{ "VOL1", "VOL2", "VOL3", "VOL4", "VOL5", "VOL6" }));
    }
    {
        // Volumes in slots 1, 2, 5 and 6 and a 1,000-block tail: eight slots, the last a placeholder.
        TempDir dir;
        // The card has 459,752 blocks. Slot 8 would start at 458,752, which leaves it 1,000.
        const std::string path = MakeCard(dir, 7 * k32MB + 1000,
                                          { { 0, 65535 }, { k32MB, 65535 }, { 4 * k32MB, 65535 }, { 5 * k32MB, 65535 } });
        Opened vol;
        ASSERT_EQ(vol.OpenPath(path), kDIErrNone);
        EXPECT_EQ(vol.Img()->GetFSFormat(), DiskImg::kFormatCFFA8);
        EXPECT_EQ(SubSizes(vol.FS()), (std::vector<long>{ k32MB, k32MB, k32MB, k32MB, k32MB, k32MB, k32MB, 1000 }));
        EXPECT_EQ(SubNames(vol.FS()), (std::vector<std::string>{ "VOL1", "VOL2", "[Unknown]", "[Unknown]", "VOL3",
                                                                 "VOL4", "[Unknown]", "[Unknown]" }));
    }
}

TEST(CFFARecognition, VolumeOneGigabyteOnMeansFourSlotsWithLargeOnes)
{
    // The layout for large volumes: slot 5 is 1 GB, and the sixth volume starts 1 GB after it.
    TempDir dir;
    // Slots 1 to 4 end at block 262,144, slot 5 runs to 2,359,296, and the last 65,536 blocks make
    // slot 6.
    const long blocks = 4 * k32MB + k1GB + k32MB;
    std::vector<Vol> vols = { { 0, 65535 }, { k32MB, 65535 }, { 4 * k32MB, 65535 }, { 4 * k32MB + k1GB, 65535 } };
    const std::string path = MakeCard(dir, blocks, vols);
    {
        Opened vol;
        ASSERT_EQ(vol.OpenPath(path), kDIErrNone);
        EXPECT_EQ(vol.Img()->GetFSFormat(), DiskImg::kFormatCFFA4);
        EXPECT_EQ(SubSizes(vol.FS()), (std::vector<long>{ k32MB, k32MB, k32MB, k32MB, k1GB, k32MB }));
        EXPECT_STREQ(vol.Subs()[4]->GetVolumeName(), "VOL3");
        EXPECT_STREQ(vol.Subs()[5]->GetVolumeName(), "VOL4");
    }

    // A volume in both places is ambiguous: four slots, unless the caller asks for eight.
    {
        DiskImg img;
        ASSERT_EQ(img.OpenImage(path.c_str(), '/', false), kDIErrNone);
        ASSERT_EQ(img.AnalyzeImage(), kDIErrNone);
        // Block 327,680 is where slot 6 of an eight-slot card starts. It lies inside the 1 GB slot
        // 5 but after VOL3, whose last block is 327,678, so no existing volume is overwritten.
        ASSERT_EQ(FormatProDOSIn(&img, 5 * k32MB, 65535, "EIGHT"), kDIErrNone);
        ASSERT_EQ(img.FlushImage(DiskImg::kFlushAll), kDIErrNone);
    }
    DebugLog log;
    Opened vol;
    ASSERT_EQ(vol.OpenPath(path), kDIErrNone);
    EXPECT_EQ(vol.Img()->GetFSFormat(), DiskImg::kFormatCFFA4);
    EXPECT_TRUE(log.Contains("found valid volumes at +32MB *and* +1GB"));

    DiskImg img;
    ASSERT_EQ(img.OpenImage(path.c_str(), '/', true), kDIErrNone);
    ASSERT_EQ(img.AnalyzeImage(), kDIErrNone);
    // The forced format replaces the four-slot answer that the same card got above.
    ASSERT_EQ(img.OverrideFormat(img.GetPhysicalFormat(), DiskImg::kFormatCFFA8, DiskImg::kSectorOrderProDOS),
              kDIErrNone);
    // Declared after img, so it is destroyed first, while the image it was initialised with still
    // exists.
    DiskFSCFFA fs;
    fs.SetSubVolumeScanMode(DiskFS::kSubVolScanFull);
    ASSERT_EQ(fs.Initialize(&img, DiskFS::kInitModeFull), kDIErrNone);
    // EIGHT now fills slot 6. VOL4, 1 GB after slot 5, lies beyond the eight 32 MB slots and drops
    // out of the list.
    EXPECT_EQ(SubNames(&fs), (std::vector<std::string>{ "VOL1", "VOL2", "[Unknown]", "[Unknown]", "VOL3", "EIGHT",
                                                        "[Unknown]", "[Unknown]" }));
}

TEST(CFFAVolumes, ScanOffAndHeadersOnly)
{
    TempDir dir;
    const std::string path = MakeCard(dir, 4 * k32MB, { { 0, 65535 }, { k32MB, 65535 } });
    {
        Opened vol;
        ASSERT_EQ(vol.OpenPath(path, true, DiskFS::kSubVolScanOff), kDIErrNone);
        EXPECT_TRUE(vol.Subs().empty());
        // The container's usage map covers the whole card even when no slot has been scanned.
        EXPECT_EQ(vol.FS()->GetVolumeUsage()->GetTotalChunks(), 4 * k32MB);
    }
    Opened vol;
    ASSERT_EQ(vol.OpenPath(path, true, DiskFS::kSubVolScanHeadersOnly), kDIErrNone);
    ASSERT_EQ(vol.Subs().size(), 4u);
    EXPECT_STREQ(vol.Subs()[0]->GetVolumeName(), "VOL1");
    // The volume name is known from the header, but no file was read into the list, so the lookup
    // gives null.
    EXPECT_EQ(vol.Subs()[0]->GetFileByName("FILE1"), nullptr);
}
