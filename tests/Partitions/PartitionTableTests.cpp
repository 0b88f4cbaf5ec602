/* MicroDrive and FocusDrive partition tables: recognition, partitions in table order, damage. */
#include "PartitionTestUtil.h"

using namespace DiskImgLib;
using namespace parttest;

namespace {

// The recognition cases below expect both map types to be refused on a 2047-block image, so 2048
// is the smallest size these tests show as accepted. A smaller value would leave the maps
// unrecognised.
constexpr long kDiskBlocks = 2048;

// At 600 bytes the file is longer than one 512-byte block, so reading it back takes more than one
// data block. A different seed for each volume lets a test tell one README from another.
std::vector<FileSpec> Files(unsigned seed)
{
    return { { "README", 0x04, Pattern(600, seed) } };
}

/* Copies a freshly made ProDOS volume of numBlocks blocks to a block of the image. */
void PutProDOS(std::vector<uint8_t>& img, long block, long numBlocks, const char* name, unsigned seed)
{
    std::vector<uint8_t> pro;
    // ASSERT_EQ needs a function that returns void, and a failure leaves only this helper; the
    // calling test goes on.
    ASSERT_EQ(MakeProDOS(numBlocks, name, Files(seed), &pro), kDIErrNone);
    // The caller keeps block + numBlocks within the image. The tightest use here is 1900 + 140 =
    // 2040 of 2048 blocks.
    memcpy(&img[block * kBlk], pro.data(), pro.size());
}

// Asks one container class directly whether it recognises the image, instead of going by the
// volume that analysis would pick. The result code is returned for the caller to compare, so a
// refusal is not a failure in itself.
template <typename FS>
DIError TestWith(std::vector<uint8_t>& img, DiskImg::FSFormat expectFormat)
{
    DiskImg di;
    EXPECT_EQ(di.OpenImageFromBufferRO(img.data(), (long) img.size()), kDIErrNone);
    // Analysis is expected to succeed for each image, including those whose map TestFS then
    // refuses.
    EXPECT_EQ(di.AnalyzeImage(), kDIErrNone);
    // Both start as unknown, so the checks after a success show that TestFS filled them in. After
    // a refusal they are not looked at.
    DiskImg::SectorOrder order = DiskImg::kSectorOrderUnknown;
    DiskImg::FSFormat format = DiskImg::kFormatUnknown;
    const DIError dierr = FS::TestFS(&di, &order, &format, DiskFS::kLeniencyNone);
    if (dierr == kDIErrNone) {
        EXPECT_EQ(order, DiskImg::kSectorOrderProDOS);
        EXPECT_EQ(format, expectFormat);
    }
    return dierr;
}

}  // namespace

TEST(MicroDriveRecognition, SignatureAndCounts)
{
    // The cases fix the accepted ranges: 1 to 8 partitions in the first table, 0 to 8 in the
    // second, on at least 2048 blocks.
    struct Case {
        const char* what;
        long blocks;
        int numPart1, numPart2;
        DIError expect;
    } cases[] = {
        { "one and none", 2048, 1, 0, kDIErrNone },
        { "eight and eight", 2048, 8, 8, kDIErrNone },
        { "first table empty", 2048, 0, 1, kDIErrFilesystemNotFound },
        { "nine in the first table", 2048, 9, 0, kDIErrFilesystemNotFound },
        { "nine in the second table", 2048, 1, 9, kDIErrFilesystemNotFound },
        { "2047 blocks", 2047, 1, 0, kDIErrFilesystemNotFound },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> img(c.blocks * kBlk, 0);
        // The map is written with empty tables and the counts are then set by hand, so a count of
        // nine can be claimed without nine entries. The entries stay zero even in the accepted
        // cases, so recognition must not depend on them.
        PutMicroDriveMap(img.data(), {}, {});
        img[12] = (uint8_t) c.numPart1;
        img[13] = (uint8_t) c.numPart2;
        EXPECT_EQ(TestWith<DiskFSMicroDrive>(img, DiskImg::kFormatMicroDrive), c.expect);
    }
    std::vector<uint8_t> img(kDiskBlocks * kBlk, 0);
    PutMicroDriveMap(img.data(), { { 100, 100, "", "" } }, {});
    // The signature word 0xccca is stored low byte first, as 0xca 0xcc. Changing the second byte
    // makes it 0xcdca while the count and the entry stay valid, so only the signature can cause
    // the refusal.
    img[1] = 0xcd;
    EXPECT_EQ(TestWith<DiskFSMicroDrive>(img, DiskImg::kFormatMicroDrive), kDIErrFilesystemNotFound);
}

TEST(MicroDriveVolumes, BothTablesInOrder)
{
    std::vector<uint8_t> img(kDiskBlocks * kBlk, 0);
    // The partitions cover blocks 256-555, 556-755 and 1000-1279. The first two touch without
    // sharing a block, which must not count as an overlap.
    PutMicroDriveMap(img.data(), { { 256, 300, "", "" }, { 556, 200, "", "" } }, { { 1000, 280, "", "" } });
    PutProDOS(img, 256, 300, "ONE", 1);
    PutProDOS(img, 556, 200, "TWO", 2);
    PutProDOS(img, 1000, 280, "THREE", 3);
    // Only the low 24 bits of a length count: 0x01000100 is 256 blocks.
    PutLongLE(&img[64 + 4], 0x01000100);

    Opened vol;
    ASSERT_EQ(vol.Open(img), kDIErrNone);
    ASSERT_EQ(vol.Img()->GetFSFormat(), DiskImg::kFormatMicroDrive);
    EXPECT_STREQ(vol.FS()->GetVolumeName(), "[MicroDrive]");
    EXPECT_FALSE(vol.FS()->GetReadWriteSupported());
    EXPECT_EQ(SubNames(vol.FS()), (std::vector<std::string>{ "ONE", "TWO", "THREE" }));
    const std::vector<DiskFS*> subs = vol.Subs();
    // The length comes from the table, not from the 200-block volume inside. At 256 blocks the
    // partition ends at 811, still short of the third one at 1000.
    EXPECT_EQ(subs[1]->GetDiskImg()->GetNumBlocks(), 256);
    EXPECT_EQ(ReadAll(subs[2]->GetFileByName("README")), Pattern(600, 3));
    // Empty notes mean that nothing was skipped or shortened. Had the high byte counted, the
    // length would be 16777472 blocks and the partition would run past the end of the disk.
    EXPECT_STREQ(vol.Img()->GetNotes(), "");
}

TEST(MicroDriveVolumes, ShortenedAndSkippedPartitions)
{
    std::vector<uint8_t> img(kDiskBlocks * kBlk, 0);
    // Each entry tests one rule: 256-555 is good, 400-499 lies inside it, 3000 is past the last
    // block, 700 is a valid start with no length, and 1900 + 500 = 2400 runs over the end.
    PutMicroDriveMap(img.data(),
                     { { 256, 300, "", "" }, { 400, 100, "", "" }, { 3000, 100, "", "" }, { 700, 0, "", "" } },
                     { { 1900, 500, "", "" } });
    PutProDOS(img, 256, 300, "ONE", 1);
    PutProDOS(img, 1900, 140, "TAIL", 5);

    Opened vol;
    ASSERT_EQ(vol.Open(img), kDIErrNone);
    EXPECT_EQ(SubNames(vol.FS()), (std::vector<std::string>{ "ONE", "TAIL" }));
    // 2048 - 1900 leaves 148 blocks, enough for the 140-block volume written there.
    EXPECT_EQ(vol.Subs()[1]->GetDiskImg()->GetNumBlocks(), 148);
    // Partition numbers start at 1 and follow the table positions, so skipped entries keep their
    // numbers. The open still succeeds, and the notes are the only record of what was dropped.
    EXPECT_STREQ(vol.Img()->GetNotes(),
                 "- WARNING: Partition 2 skipped as a bad partition: it overlaps another partition.\n"
                 "- WARNING: Partition 3 skipped as a bad partition: it starts past the end of the disk.\n"
                 "- WARNING: Partition 4 skipped as a bad partition: it holds no blocks.\n"
                 "- Reduced partition from 500 blocks to 148.\n");
}

TEST(PartitionTableDamage, PartitionHoldingTheMapIsSkipped)
{
    // A partition over the map would be the whole disk again; it is skipped, the next one opens.
    struct Case {
        const char* what;
        // A plain function pointer is enough because the lambdas capture nothing; kDiskBlocks is a
        // compile-time constant.
        void (*putMap)(std::vector<uint8_t>& img);
        const char* note;
    } cases[] = {
        { "MicroDrive",
          [](std::vector<uint8_t>& img) {
              // The first entry covers the whole disk and so also the good partition at 1000. That
              // one must still open, so a skipped partition must not count when overlaps are
              // checked.
              PutMicroDriveMap(img.data(), { { 0, (uint32_t) kDiskBlocks, "", "" }, { 1000, 300, "", "" } }, {});
          },
          "- WARNING: Partition 1 skipped as a bad partition: it contains the partition map.\n" },
        { "FocusDrive",
          [](std::vector<uint8_t>& img) {
              // Block 2 is the last of the three blocks the FocusDrive table takes up, so the
              // check has to cover the whole table and not just block 0.
              PutFocusDriveMap(img.data(), { { 2, 100, "Loop", "" }, { 1000, 300, "Good", "" } });
          },
          "- WARNING: Partition 1 'Loop' skipped as a bad partition: it contains the partition map.\n" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> img(kDiskBlocks * kBlk, 0);
        c.putMap(img);
        PutProDOS(img, 1000, 300, "GOOD", 1);
        Opened vol;
        ASSERT_EQ(vol.Open(img), kDIErrNone);
        EXPECT_EQ(SubNames(vol.FS()), (std::vector<std::string>{ "GOOD" }));
        EXPECT_STREQ(vol.Img()->GetNotes(), c.note);
    }
}

TEST(FocusDriveRecognition, SignatureAndCount)
{
    // The cases accept 1 to 30 partitions and refuse 0 and 31, again on at least 2048 blocks.
    struct Case {
        const char* what;
        long blocks;
        int count;
        bool goodSig;
        DIError expect;
    } cases[] = {
        { "one partition", 2048, 1, true, kDIErrNone },
        { "thirty partitions", 2048, 30, true, kDIErrNone },
        { "thirty-one partitions", 2048, 31, true, kDIErrFilesystemNotFound },
        { "no partitions", 2048, 0, true, kDIErrFilesystemNotFound },
        { "other signature", 2048, 1, false, kDIErrFilesystemNotFound },
        { "2047 blocks", 2047, 1, true, kDIErrFilesystemNotFound },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> img(c.blocks * kBlk, 0);
        PutFocusDriveMap(img.data(), {});
        img[15] = (uint8_t) c.count;
        // Byte 13 is the full stop that ends the 14-character signature, so a reader that compared
        // fewer characters would wrongly accept this image.
        if (!c.goodSig)
            img[13] = ',';
        EXPECT_EQ(TestWith<DiskFSFocusDrive>(img, DiskImg::kFormatFocusDrive), c.expect);
    }
}

TEST(FocusDriveVolumes, NamedPartitions)
{
    const std::string fullName = "Partition names hold 32 letters!";
    // The name has to fill its 32-byte field exactly, leaving no room for a terminator. A shorter
    // text would no longer test that.
    ASSERT_EQ(fullName.size(), 32u);
    std::vector<uint8_t> img(kDiskBlocks * kBlk, 0);
    // The second partition is never given a volume, so its blocks stay zero and it has to show up
    // as unknown.
    PutFocusDriveMap(img.data(), { { 16, 300, fullName, "" }, { 316, 200, "Blank", "" }, { 516, 160, "Words", "" } });
    PutProDOS(img, 16, 300, "NAMED", 1);
    // The third partition is recognised but its catalog runs off it: a placeholder with its name.
    uint8_t* cat = &img[516 * kBlk + (17 * 16 + 7) * kSct];
    // The sector sits at track 17, sector 7, and these two bytes name that same place. The
    // partition's 160 blocks make 20 tracks of 16 sectors, so track 17 is inside it and track 30
    // is not.
    cat[2] = 17;
    cat[3] = 7;
    cat[4] = 30;     // the partition has 20 tracks
    for (int row = 0; row < 16; row++)
        cat[row * 16 + 15] = 0x8d;

    Opened vol;
    ASSERT_EQ(vol.Open(img), kDIErrNone);
    ASSERT_EQ(vol.Img()->GetFSFormat(), DiskImg::kFormatFocusDrive);
    EXPECT_STREQ(vol.FS()->GetVolumeName(), "[FocusDrive]");
    const std::vector<DiskFS*> subs = vol.Subs();
    // Partitions without a usable volume are kept in the list, not dropped. The assertion also
    // guards the indexing below.
    ASSERT_EQ(subs.size(), 3u);
    EXPECT_STREQ(subs[0]->GetVolumeName(), "NAMED");
    // The name field of the next entry follows directly, so a reader that went past 32 bytes would
    // run on into "Blank".
    EXPECT_EQ(std::string(subs[0]->GetDiskImg()->GetNotes()), "- Partition name='" + fullName + "'.\n");
    EXPECT_STREQ(subs[1]->GetVolumeName(), "[Unknown]");
    EXPECT_STREQ(subs[1]->GetDiskImg()->GetNotes(), "- Partition name='Blank'.\n");
    EXPECT_STREQ(subs[2]->GetVolumeName(), "[Unknown]");
    EXPECT_STREQ(subs[2]->GetDiskImg()->GetNotes(), "- Partition name='Words'.\n");
    EXPECT_EQ(subs[2]->GetDiskImg()->GetNumBlocks(), 160);
}

TEST(FocusDriveVolumes, BadPartitionsSkipped)
{
    std::vector<uint8_t> img(kDiskBlocks * kBlk, 0);
    // Block 2048 is the first one past the end, the exact limit for a start. "Inside" covers
    // 200-249 within the first partition, and "Long" is cut to 2048 - 1800 = 248 blocks.
    PutFocusDriveMap(img.data(), { { 16, 300, "Good", "" },
                                   { 2048, 10, "Beyond", "" },
                                   { 200, 50, "Inside", "" },
                                   { 1800, 1000, "Long", "" } });
    PutProDOS(img, 16, 300, "GOOD", 1);
    PutProDOS(img, 1800, 200, "LONG", 2);
    Opened vol;
    ASSERT_EQ(vol.Open(img), kDIErrNone);
    EXPECT_EQ(SubNames(vol.FS()), (std::vector<std::string>{ "GOOD", "LONG" }));
    EXPECT_STREQ(vol.Img()->GetNotes(),
                 "- WARNING: Partition 2 'Beyond' skipped as a bad partition: it starts past the end of the disk.\n"
                 "- WARNING: Partition 3 'Inside' skipped as a bad partition: it overlaps another partition.\n"
                 "- Reduced partition from 1000 blocks to 248.\n");
}
