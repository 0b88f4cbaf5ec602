/*
 * Formatting at the sizes HFS volumes come in, from the smallest the library makes to the largest
 * image the system creates.
 */
#include "HFSVolumeTestUtil.h"

#include <cstdio>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace hfsvoltest {
namespace {

// The parameter is the volume size in 512-byte blocks.
class HFSVolumeFormatSizes : public testing::TestWithParam<long> {};

// Formats in memory, checks the raw bytes, adds a file through a first mount, then checks the
// bytes again and reads the file through a second mount, so nothing cached in the first can hide a
// bad write.
TEST_P(HFSVolumeFormatSizes, FormatsChecksAndTakesAFile)
{
    const long numBlocks = GetParam();
    std::vector<uint8_t> bytes = MakeFormatted(numBlocks, "Sized");
    {
        const HFSCheck::Report report = HFSCheck::Check(bytes);
        EXPECT_TRUE(report.ok()) << report.Text();
        // A blank volume holds no files and one directory, the root. The library's GetFileCount
        // below gives 1 for the same state because it counts the volume directory as an entry.
        EXPECT_EQ(report.files, 0u);
        EXPECT_EQ(report.dirs, 1u);
    }
    long freeBlocks;
    {
        Volume vol;
        ASSERT_EQ(vol.Open(bytes), kDIErrNone);
        EXPECT_STREQ(vol.FS()->GetVolumeName(), "Sized");
        EXPECT_EQ(vol.FS()->GetFSNumBlocks(), numBlocks);
        EXPECT_EQ(vol.FS()->GetFileCount(), 1);
        // HFS counts allocation blocks in 16 bits, so larger volumes need larger units. For 65536
        // blocks, 65530 / 65536 is 0 and the unit is 1 block; for 131072, 131066 / 65536 is 1 and
        // the unit is 2 blocks, 1024 bytes.
        EXPECT_EQ(vol.FS()->GetAllocBlockSize(), (uint32_t) (1 + (numBlocks - 6) / 65536) * kBlk);
        long total = 0, freeUnits = 0;
        int unit = 0;
        ASSERT_EQ(vol.FS()->GetFreeSpaceCount(&total, &freeUnits, &unit), kDIErrNone);
        // Space is reported in 512-byte blocks even where the allocation unit is larger, which is
        // why total can be compared with numBlocks directly. At 1600 blocks the total must lie
        // above 1440 and not exceed 1600.
        EXPECT_EQ(unit, kBlk);
        EXPECT_GT(total, numBlocks * 9 / 10);
        EXPECT_LE(total, numBlocks);
        freeBlocks = freeUnits;
        ASSERT_EQ(AddFile(vol.FS(), "Folder:File", Pattern(3000)), kDIErrNone);
    }
    EXPECT_HFS_CONSISTENT(bytes);
    Volume vol;
    ASSERT_EQ(vol.Open(bytes), kDIErrNone);
    EXPECT_EQ(ReadFork(vol.File("Folder:File")), Pattern(3000));
    EXPECT_LT(vol.FreeBlocks(), freeBlocks);
}

// 800 KB, 1440 KB, 20 MB, 32 MB and a size that needs 2-block allocation units.
INSTANTIATE_TEST_SUITE_P(Sizes, HFSVolumeFormatSizes, testing::Values(1600L, 2880L, 40960L, 65536L, 131072L));

TEST(HFSVolumeFormat, SmallestAndNames)
{
    {
        // One block short of 800 KB: 1599 * 512 is 818688 bytes, against 819200. The refusal must
        // come before anything is written, so the buffer has to stay all zero.
        std::vector<uint8_t> bytes(1599 * kBlk, 0);
        EXPECT_EQ(FormatBytes(bytes, "Tiny"), kDIErrGeneric);   // the library makes nothing under 800 KB
        EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; }));
    }
    struct Case {
        std::string name;
        DIError err;
    };
    // Volume names take 1 to 27 bytes, high-bit characters included. The colon is refused because
    // it separates path parts.
    const Case cases[] = {
        { std::string(27, 'N'), kDIErrNone },
        { "\x8a" "pfel", kDIErrNone },
        { std::string(28, 'N'), kDIErrInvalidArg },
        { "", kDIErrInvalidArg },
        { "a:b", kDIErrInvalidArg },
    };
    for (const Case& c : cases) {
        // Each case starts from a blank buffer, so a volume made by an earlier case cannot be
        // mistaken for this one's result.
        std::vector<uint8_t> bytes(1600 * kBlk, 0);
        EXPECT_EQ(FormatBytes(bytes, c.name.c_str()), c.err) << c.name;
        if (c.err != kDIErrNone)
            continue;
        Volume vol;
        ASSERT_EQ(vol.Open(bytes), kDIErrNone);
        EXPECT_EQ(std::string(vol.FS()->GetVolumeName()), c.name);
    }

    std::vector<uint8_t> bytes(1600 * kBlk, 0);
    DiskImg img;
    ASSERT_EQ(img.OpenImageFromBufferRO(bytes.data(), (long) bytes.size()), kDIErrNone);
    ASSERT_EQ(img.AnalyzeImage(), kDIErrNone);
    // The name and size are both acceptable here, which leaves the read-only image as the cause of
    // the refusal.
    EXPECT_EQ(img.FormatImage(DiskImg::kFormatMacHFS, "RO"), kDIErrAccessDenied);
    EXPECT_EQ(img.CloseImage(), kDIErrNone);
}

/* A volume in a window of a larger image, as a partition is opened: blocks map through the window. */
TEST(HFSVolumeFormat, VolumeInsideALargerImage)
{
    // The buffer is 100 blocks of margin, the 1600-block window and 50 blocks of margin, 1750 in
    // all. The 0xEE filler makes a stray write on either side visible.
    constexpr long kFirst = 100, kCount = 1600;
    std::vector<uint8_t> bytes((size_t) (kFirst + kCount + 50) * kBlk, 0xEE);
    {
        DiskImg parent;
        ASSERT_EQ(parent.OpenImageFromBufferRW(bytes.data(), (long) bytes.size()), kDIErrNone);
        ASSERT_EQ(parent.AnalyzeImage(), kDIErrNone);
        // The first pass formats the window and closes it; the second opens it anew, so HFS has to
        // be recognised from the bytes that reached the parent.
        for (int pass = 0; pass < 2; pass++) {
            DiskImg sub;
            ASSERT_EQ(sub.OpenImage(&parent, kFirst, kCount), kDIErrNone);
            ASSERT_EQ(sub.AnalyzeImage(), kDIErrNone);
            if (pass == 0) {
                // The window holds nothing but filler at this point, so there is no filesystem to
                // detect. The override states the sector order and a generic block format before
                // formatting.
                ASSERT_EQ(sub.OverrideFormat(DiskImg::kPhysicalFormatSectors, DiskImg::kFormatGenericProDOSOrd,
                                             DiskImg::kSectorOrderProDOS),
                          kDIErrNone);
                ASSERT_EQ(sub.FormatImage(DiskImg::kFormatMacHFS, "Partition"), kDIErrNone);
                ASSERT_EQ(sub.CloseImage(), kDIErrNone);
                continue;
            }
            ASSERT_EQ(sub.GetFSFormat(), DiskImg::kFormatMacHFS);
            {
                // The inner scope destroys the filesystem object before sub is closed, while the
                // blocks it may still need to write are reachable.
                std::unique_ptr<DiskFS> pFS(sub.OpenAppropriateDiskFS(false));
                ASSERT_EQ(pFS->Initialize(&sub, DiskFS::kInitModeFull), kDIErrNone);
                const std::vector<uint8_t> rsrc = Pattern(900, 2);
                ASSERT_EQ(AddFile(pFS.get(), "In:Partition", Pattern(20000), &rsrc), kDIErrNone);
            }
            ASSERT_EQ(sub.CloseImage(), kDIErrNone);
        }
        ASSERT_EQ(parent.CloseImage(), kDIErrNone);
    }
    // Nothing outside the window was touched.
    EXPECT_TRUE(std::all_of(bytes.begin(), bytes.begin() + kFirst * kBlk, [](uint8_t b) { return b == 0xEE; }));
    // HFS keeps a second master directory block next to the end of the volume. If its position
    // were taken from the parent's size instead of the window's, it would land in this tail.
    EXPECT_TRUE(std::all_of(bytes.begin() + (kFirst + kCount) * kBlk, bytes.end(), [](uint8_t b) { return b == 0xEE; }));
    // The checker gets the window's start as a byte offset, 100 * 512 = 51200, but its length in
    // blocks.
    const HFSCheck::Report report = HFSCheck::Check(bytes, (size_t) kFirst * kBlk, kCount);
    EXPECT_TRUE(report.ok()) << report.Text();
    EXPECT_EQ(report.files, 1u);
}

/*
 * The largest image the system creates for HFS (4194303 blocks, just under 2 GB), made as a sparse
 * host file, formatted, written, and checked through a read-only mapping of the file.
 */
TEST(HFSVolumeFormat, LargestImage)
{
    // 4194303 * 512 is 2147483136 bytes, one block below 2^31, so byte offsets within the image
    // still fit a signed 32-bit integer.
    const long numBlocks = 4194303;
    char path[] = "/tmp/hfsvol-largest-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    unlink(path);   // the image is created exclusively

    {
        DiskImg img;
        ASSERT_EQ(img.CreateImage(path, nullptr, DiskImg::kOuterFormatNone, DiskImg::kFileFormatUnadorned,
                                  DiskImg::kPhysicalFormatSectors, nullptr, DiskImg::kSectorOrderProDOS,
                                  DiskImg::kFormatGenericProDOSOrd, numBlocks, true),
                  kDIErrNone);
        ASSERT_EQ(img.FormatImage(DiskImg::kFormatMacHFS, "Largest"), kDIErrNone);
        ASSERT_EQ(img.CloseImage(), kDIErrNone);
    }
    {
        Volume vol;
        ASSERT_EQ(vol.OpenPath(path, false), kDIErrNone);
        EXPECT_EQ(vol.FS()->GetFSNumBlocks(), numBlocks);
        // (4194303 - 6) / 65536 is 63, and one more makes units of 64 blocks, 32 KB each.
        EXPECT_EQ(vol.FS()->GetAllocBlockSize(), 64u * kBlk);
        const std::vector<uint8_t> rsrc = Pattern(70000, 3);
        ASSERT_EQ(AddFile(vol.FS(), "Big:File", Pattern(2 * 1024 * 1024), &rsrc), kDIErrNone);
    }
    fd = open(path, O_RDONLY);
    ASSERT_GE(fd, 0);
    const size_t size = (size_t) numBlocks * kBlk;
    // The mapping stays valid after the descriptor is closed, and pages are loaded as the checker
    // touches them, so the image need not be copied into a 2 GB buffer.
    void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    ASSERT_NE(map, MAP_FAILED);
    const HFSCheck::Report report = HFSCheck::Check((const uint8_t*) map, size);
    EXPECT_TRUE(report.ok()) << report.Text();
    EXPECT_EQ(report.files, 1u);
    munmap(map, size);

    {
        // Reading back through a new read-only mount shows that both forks can be found from what
        // is in the host file alone.
        Volume vol;
        ASSERT_EQ(vol.OpenPath(path, true), kDIErrNone);
        ASSERT_NE(vol.File("Big:File"), nullptr);
        EXPECT_EQ(ReadFork(vol.File("Big:File")), Pattern(2 * 1024 * 1024));
        EXPECT_EQ(ReadFork(vol.File("Big:File"), true), Pattern(70000, 3));
    }
    unlink(path);
}

}  // namespace
}  // namespace hfsvoltest
