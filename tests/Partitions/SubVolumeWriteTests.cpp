/*
 * Writing inside a partition: a file created through a ProDOS partition's own volume reaches the
 * host file when the top volume is flushed, lands inside that partition only, and is found again
 * by a fresh open.
 */
#include "PartitionTestUtil.h"

using namespace DiskImgLib;
using namespace parttest;

namespace {

// The partitions end at block 699, which leaves 1348 blocks behind them where a stray write would
// show up.
constexpr long kDiskBlocks = 2048;

struct Layout {
    const char* what;
    // Each layout puts its partitions at the same blocks, so one test body with fixed offsets
    // serves them all. MicroDrive places one in each of its two tables.
    void (*putMap)(std::vector<uint8_t>& img);
};

/* Two ProDOS partitions: blocks 100-399 and 400-699. */
const Layout kLayouts[] = {
    { "Apple partition map",
      [](std::vector<uint8_t>& img) {
          PutMacPartMap(img.data(), kDiskBlocks, { { 100, 300, "A", "Apple_PRODOS" }, { 400, 300, "B", "Apple_PRODOS" } });
      } },
    { "MicroDrive",
      [](std::vector<uint8_t>& img) { PutMicroDriveMap(img.data(), { { 100, 300, "", "" } }, { { 400, 300, "", "" } }); } },
    { "FocusDrive",
      [](std::vector<uint8_t>& img) {
          PutFocusDriveMap(img.data(), { { 100, 300, "Alpha", "" }, { 400, 300, "Beta", "" } });
      } },
};

// Matches the volume name, not the partition name, because the MicroDrive map has no names.
// Returns null if there is no match; the result belongs to pTop.
DiskFS* FindSub(const DiskFS* pTop, const char* volName)
{
    for (DiskFS* pSub : Opened::SubsOf(pTop)) {
        if (strcmp(pSub->GetVolumeName(), volName) == 0)
            return pSub;
    }
    return nullptr;
}

}  // namespace

TEST(PartitionWrite, FileCreatedInPartitionSurvivesReopen)
{
    for (const Layout& layout : kLayouts) {
        SCOPED_TRACE(layout.what);
        TempDir dir;
        const std::string path = dir.File("disk.po");
        std::vector<uint8_t> img(kDiskBlocks * kBlk, 0);
        layout.putMap(img);
        std::vector<uint8_t> pro;
        ASSERT_EQ(MakeProDOS(300, "ALPHA", {}, &pro), kDIErrNone);
        memcpy(&img[100 * kBlk], pro.data(), pro.size());
        // MakeProDOS refills the vector, so it can be reused. BETA gets a file so that the
        // reopened volume can be checked for its old contents.
        ASSERT_EQ(MakeProDOS(300, "BETA", { { "KEEP", 0x04, Pattern(800, 7) } }, &pro), kDIErrNone);
        memcpy(&img[400 * kBlk], pro.data(), pro.size());
        ASSERT_TRUE(WriteHostFile(path, img));

        // 5000 bytes need ten 512-byte blocks, so the write has to allocate well beyond one block.
        const std::vector<uint8_t> data = Pattern(5000, 9);
        {
            Opened vol;
            ASSERT_EQ(vol.OpenPath(path, false), kDIErrNone);
            DiskFS* pAlpha = FindSub(vol.FS(), "ALPHA");
            ASSERT_NE(pAlpha, nullptr);
            ASSERT_TRUE(pAlpha->GetReadWriteSupported());
            ASSERT_EQ(AddFiles(pAlpha, ':', A2FileProDOS::kStorageSeedling, { { "NEW.FILE", 0x06, data } }),
                      kDIErrNone);
            // The write went through the partition's volume, yet the image of the whole disk must
            // be marked as changed. Flushing the top volume must then carry the change down and
            // clear the mark.
            EXPECT_TRUE(vol.Img()->GetDirtyFlag());
            ASSERT_EQ(vol.FS()->Flush(DiskImg::kFlushAll), kDIErrNone);
            EXPECT_FALSE(vol.Img()->GetDirtyFlag());
        }

        // Only the first partition's blocks changed.
        std::vector<uint8_t> after;
        ASSERT_TRUE(ReadHostFile(path, &after));
        ASSERT_EQ(after.size(), img.size());
        // These two comparisons cover blocks 0-99, including the map, and 400 to the end,
        // including BETA.
        EXPECT_TRUE(std::equal(after.begin(), after.begin() + 100 * kBlk, img.begin()));
        EXPECT_TRUE(std::equal(after.begin() + 400 * kBlk, after.end(), img.begin() + 400 * kBlk));
        // Without this check, a flush that wrote nothing would pass both comparisons.
        EXPECT_NE(after, img);

        // Opens the host file afresh, so the file must be found from what was stored and not from
        // state kept in memory.
        Opened vol;
        ASSERT_EQ(vol.OpenPath(path), kDIErrNone);
        DiskFS* pAlpha = FindSub(vol.FS(), "ALPHA");
        ASSERT_NE(pAlpha, nullptr);
        A2File* pFile = pAlpha->GetFileByName("NEW.FILE");
        ASSERT_NE(pFile, nullptr);
        EXPECT_EQ(ReadAll(pFile), data);
        EXPECT_FALSE(pAlpha->GetFSDamaged());
        DiskFS* pBeta = FindSub(vol.FS(), "BETA");
        ASSERT_NE(pBeta, nullptr);
        // The list includes the volume directory itself, as ":BETA".
        EXPECT_EQ(FileNames(pBeta), (std::vector<std::string>{ ":BETA", "KEEP" }));
    }
}

TEST(PartitionWrite, ReadOnlyImageRefusesPartitionWrites)
{
    std::vector<uint8_t> img(kDiskBlocks * kBlk, 0);
    kLayouts[0].putMap(img);
    std::vector<uint8_t> pro;
    ASSERT_EQ(MakeProDOS(300, "ALPHA", { { "OLD", 0x04, Pattern(100, 1) } }, &pro), kDIErrNone);
    memcpy(&img[100 * kBlk], pro.data(), pro.size());
    // The image is opened on img itself, so a copy is needed to show at the end that no byte
    // changed.
    const std::vector<uint8_t> before = img;

    Opened vol;
    ASSERT_EQ(vol.Open(img, true), kDIErrNone);
    DiskFS* pAlpha = FindSub(vol.FS(), "ALPHA");
    ASSERT_NE(pAlpha, nullptr);
    // The partition's image must take over the read-only state of the disk around it.
    EXPECT_TRUE(pAlpha->GetDiskImg()->GetReadOnly());
    // Any error will do here, since the refusal may come at any step of AddFiles. Opening an
    // existing file for writing must give exactly kDIErrAccessDenied.
    EXPECT_NE(AddFiles(pAlpha, ':', A2FileProDOS::kStorageSeedling, { { "NEW", 0x06, Pattern(10, 2) } }),
              kDIErrNone);
    A2FileDescr* pOpen = nullptr;
    EXPECT_EQ(pAlpha->GetFileByName("OLD")->Open(&pOpen, false), kDIErrAccessDenied);
    EXPECT_EQ(img, before);
}
