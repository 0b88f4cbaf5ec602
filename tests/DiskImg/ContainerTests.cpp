/* The plain containers: their tests, headers, checksums and write-back. */
#include "DiskImgDetail.h"
#include "TestUtil.h"

#include <gtest/gtest.h>

using namespace DiskImgLib;

namespace {

DIError TestBytes(DIError (*test)(GenericFD*, di_off_t), std::vector<uint8_t>& data)
{
    GFDBuffer buf;
    if (buf.Open(data.data(), (di_off_t) data.size(), false, false, true) != kDIErrNone)
        return kDIErrInternal;
    return test(&buf, (di_off_t) data.size());
}

}  // namespace

TEST(Containers, UnadornedSectorLengths)
{
    struct Case {
        size_t length;
        bool match;
    } cases[] = { { 143360, true }, { 116480, true }, { 1536, true }, { 1024, false }, { 143361, false },
                  { 819200, true } };
    for (const Case& c : cases) {
        std::vector<uint8_t> data(c.length);
        EXPECT_EQ(TestBytes(WrapperUnadornedSector::Test, data) == kDIErrNone, c.match) << c.length;
    }
}

TEST(Containers, UnadornedNibbleNeedsHighBits)
{
    std::vector<uint8_t> nib(232960, 0xFF);
    nib[10] = 0x80;   // not a valid disk byte, only a warning
    EXPECT_EQ(TestBytes(WrapperUnadornedNibble::Test, nib), kDIErrNone);
    nib[20] = 0x7F;
    EXPECT_NE(TestBytes(WrapperUnadornedNibble::Test, nib), kDIErrNone);
    std::vector<uint8_t> nb2(223440, 0xD5);
    EXPECT_EQ(TestBytes(WrapperUnadornedNibble::Test, nb2), kDIErrNone);
    std::vector<uint8_t> odd(232961, 0xFF);
    EXPECT_NE(TestBytes(WrapperUnadornedNibble::Test, odd), kDIErrNone);
}

TEST(Containers, Sim2eHDVHeaderAndLength)
{
    std::vector<uint8_t> hdv(4096 * 4 + 15);
    memcpy(hdv.data(), "SIMSYSTEM_HDV", 13);
    EXPECT_EQ(TestBytes(WrapperSim2eHDV::Test, hdv), kDIErrNone);
    hdv.resize(4096 * 4 + 14);
    EXPECT_NE(TestBytes(WrapperSim2eHDV::Test, hdv), kDIErrNone);

    struct Case {
        long blocks;
        DIError expect;
        uint16_t stored;
    } cases[] = { { 3, kDIErrInvalidArg, 0 }, { 65537, kDIErrInvalidArg, 0 }, { 4, kDIErrNone, 4 },
                  { 65536, kDIErrNone, 65535 } };
    for (const Case& c : cases) {
        GFDBuffer out;   // as for a new image under a compression layer: data-sized, growable
        ASSERT_EQ(out.Open(nullptr, c.blocks * 512, true, true, false), kDIErrNone);
        WrapperSim2eHDV wrapper;
        di_off_t wrappedLen = 0;
        GenericFD* pData = nullptr;
        DIError dierr = wrapper.Create((di_off_t) c.blocks * 512, DiskImg::kPhysicalFormatSectors,
                                       DiskImg::kSectorOrderProDOS, -1, &out, &wrappedLen, &pData);
        EXPECT_EQ(dierr, c.expect) << c.blocks;
        if (dierr == kDIErrNone) {
            EXPECT_EQ(wrappedLen, c.blocks * 512 + 15);
            EXPECT_EQ(GetShortLE((uint8_t*) out.GetBuffer() + 13), c.stored);
        }
        delete pData;
    }
}

TEST(Containers, DiskCopyCreateFlushAndTamper)
{
    testutil::TempDir dir;
    std::string path = dir.File("new.dc");
    {
        DiskImg img;
        ASSERT_EQ(img.CreateImage(path.c_str(), nullptr, DiskImg::kOuterFormatNone, DiskImg::kFileFormatDiskCopy42,
                                  DiskImg::kPhysicalFormatSectors, nullptr, DiskImg::kSectorOrderProDOS,
                                  DiskImg::kFormatGenericProDOSOrd, 1600L, false),
                  kDIErrNone);
        uint8_t blk[512];
        memset(blk, 0x42, sizeof(blk));
        ASSERT_EQ(img.WriteBlock(7, blk), kDIErrNone);

        // A fast flush is declined by a slow container and leaves the image dirty.
        ASSERT_EQ(img.FlushImage(DiskImg::kFlushFastOnly), kDIErrNone);
        EXPECT_TRUE(img.GetDirtyFlag());
        std::vector<uint8_t> stale = testutil::ReadFile(path);
        EXPECT_EQ(GetLongBE(&stale[72]), 0xFFFFFFFFu);

        ASSERT_EQ(img.CloseImage(), kDIErrNone);
    }
    std::vector<uint8_t> file = testutil::ReadFile(path);
    ASSERT_EQ(file.size(), 84u + 819200u + 19200u);
    EXPECT_EQ(file[0], 22);   // "-not a Macintosh disk" and its NUL
    EXPECT_EQ(memcmp(&file[1], "-not a Macintosh disk", 21), 0);
    for (size_t i = 84 + 819200; i < file.size(); i++)
        ASSERT_EQ(file[i], 0) << i;

    GFDBuffer data;
    ASSERT_EQ(data.Open(&file[84], 819200, false, false, true), kDIErrNone);
    uint32_t checksum = 0;
    ASSERT_EQ(WrapperDiskCopy42::ComputeChecksum(&data, &checksum), kDIErrNone);
    EXPECT_EQ(GetLongBE(&file[72]), checksum);

    // The same file opens clean; with one data byte changed it opens read-only with a warning.
    {
        DiskImg img;
        ASSERT_EQ(img.OpenImage(path.c_str(), '/', false), kDIErrNone);
        EXPECT_EQ(img.GetFileFormat(), DiskImg::kFileFormatDiskCopy42);
        EXPECT_FALSE(img.GetReadOnly());
        EXPECT_EQ(img.GetDataLength(), 819200);
    }
    file[84 + 1000] ^= 0x01;
    testutil::WriteFile(path, file);
    DiskImg img;
    ASSERT_EQ(img.OpenImage(path.c_str(), '/', false), kDIErrNone);
    EXPECT_TRUE(img.GetReadOnly());
    EXPECT_STREQ(img.GetNotes(), "- WARNING: File checksum didn't match.\n");
}

TEST(Containers, DiskCopyStorageNameWithoutDash)
{
    testutil::TempDir dir;
    std::string path = dir.File("named.dc");
    DiskImg img;
    ASSERT_EQ(img.CreateImage(path.c_str(), "MyDisk", DiskImg::kOuterFormatNone, DiskImg::kFileFormatDiskCopy42,
                              DiskImg::kPhysicalFormatSectors, nullptr, DiskImg::kSectorOrderProDOS,
                              DiskImg::kFormatGenericProDOSOrd, 1600L, true),
              kDIErrNone);
    ASSERT_EQ(img.CloseImage(), kDIErrNone);
    std::vector<uint8_t> file = testutil::ReadFile(path);
    EXPECT_EQ(file[0], 6);
    EXPECT_EQ(memcmp(&file[1], "MyDisk", 6), 0);
}

namespace {

/* The DiskCopy data checksum, computed here independently of the container. */
uint32_t DC42Checksum(const std::vector<uint8_t>& data)
{
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < data.size(); i += 2) {
        sum += (uint32_t) ((data[i] << 8) | data[i + 1]);
        sum = (sum >> 1) | (sum << 31);
    }
    return sum;
}

/* A DiskCopy 4.2 file around data: header, data, tags, then any extra bytes. */
std::vector<uint8_t> MakeDC42(const std::vector<uint8_t>& data, uint8_t diskFormat, uint8_t formatByte,
                              const std::vector<uint8_t>& tags = {}, size_t extra = 0, uint32_t checksumXor = 0)
{
    std::vector<uint8_t> file(84, 0);
    file[0] = 4;
    memcpy(&file[1], "Disk", 4);
    PutLongBE(&file[64], (uint32_t) data.size());
    PutLongBE(&file[68], (uint32_t) tags.size());
    PutLongBE(&file[72], DC42Checksum(data) ^ checksumXor);
    file[80] = diskFormat;
    file[81] = formatByte;
    PutShortBE(&file[82], 0x0100);
    file.insert(file.end(), data.begin(), data.end());
    file.insert(file.end(), tags.begin(), tags.end());
    file.insert(file.end(), extra, 0xE5);
    return file;
}

/* An HFS volume of numBlocks blocks made by the library's formatter. */
std::vector<uint8_t> MakeHFSDisk(const testutil::TempDir& dir, long numBlocks)
{
    const std::string path = dir.File("hfs-" + std::to_string(numBlocks) + ".po");
    DiskImg img;
    EXPECT_EQ(img.CreateImage(path.c_str(), nullptr, DiskImg::kOuterFormatNone, DiskImg::kFileFormatUnadorned,
                              DiskImg::kPhysicalFormatSectors, nullptr, DiskImg::kSectorOrderProDOS,
                              DiskImg::kFormatGenericProDOSOrd, numBlocks, true),
              kDIErrNone);
    EXPECT_EQ(img.FormatImage(DiskImg::kFormatMacHFS, "Mac Disk"), kDIErrNone);
    EXPECT_EQ(img.CloseImage(), kDIErrNone);
    return testutil::ReadFile(path);
}

}  // namespace

TEST(Containers, DiskCopySizesAndLayouts)
{
    testutil::TempDir dir;
    const std::vector<uint8_t> hfs1440 = MakeHFSDisk(dir, 2880);
    const std::vector<uint8_t> hfs800 = MakeHFSDisk(dir, 1600);
    std::vector<uint8_t> mfs400(409600, 0);
    PutShortBE(&mfs400[1024], 0xD2D7);   // an MFS volume's signature, a file system not read here
    const std::vector<uint8_t> tags(12 * 1600, 0x5A);
    struct Case {
        const char* what;
        std::vector<uint8_t> file;
        bool isDC42;
        DiskImg::FSFormat fs = DiskImg::kFormatUnknown;
        bool damaged = false;
    } cases[] = {
        { "1440 KB HFS", MakeDC42(hfs1440, 3, 0x22), true, DiskImg::kFormatMacHFS },
        { "1440 KB HFS, format byte 0x02", MakeDC42(hfs1440, 3, 0x02), true, DiskImg::kFormatMacHFS },
        // 428 extra bytes make the file a whole number of blocks.
        { "1440 KB HFS and bytes after the data", MakeDC42(hfs1440, 3, 0x22, {}, 428), true, DiskImg::kFormatMacHFS },
        { "1440 KB HFS, bad checksum", MakeDC42(hfs1440, 3, 0x22, {}, 0, 1), true, DiskImg::kFormatMacHFS, true },
        { "800 KB HFS with tags", MakeDC42(hfs800, 1, 0x22, tags), true, DiskImg::kFormatMacHFS },
        { "720 KB", MakeDC42(std::vector<uint8_t>(737280, 0), 2, 0x22), true },
        { "400 KB MFS", MakeDC42(mfs400, 0, 0x12), true },
        { "disk format 3 with 800 KB of data", MakeDC42(hfs800, 3, 0x22), false },
        { "disk format 4", MakeDC42(hfs1440, 4, 0x22), false },
        { "format byte 0x23", MakeDC42(hfs800, 1, 0x23), false },
        { "data cut short", [&] { auto f = MakeDC42(hfs1440, 3, 0x22); f.resize(f.size() - 512); return f; }(), false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.File("disk.image");
        testutil::WriteFile(path, c.file);
        DiskImg img;
        const DIError err = img.OpenImage(path.c_str(), '/', false);
        if (!c.isDC42) {
            EXPECT_TRUE(err != kDIErrNone || img.GetFileFormat() != DiskImg::kFileFormatDiskCopy42);
            continue;
        }
        ASSERT_EQ(err, kDIErrNone);
        EXPECT_EQ(img.GetFileFormat(), DiskImg::kFileFormatDiskCopy42);
        const uint32_t dataSize = GetLongBE(&c.file[64]);
        EXPECT_EQ(img.GetDataLength(), (di_off_t) dataSize);
        EXPECT_EQ(img.GetReadOnly(), c.damaged);
        ASSERT_EQ(img.AnalyzeImage(), kDIErrNone);
        EXPECT_EQ(img.GetFSFormat(), c.fs);
        if (c.damaged)
            continue;

        // A write keeps the checksum right and every byte after the data as it was.
        uint8_t blk[512];
        memset(blk, 0x6B, sizeof(blk));
        ASSERT_EQ(img.WriteBlock(3, blk), kDIErrNone);
        ASSERT_EQ(img.CloseImage(), kDIErrNone);
        const std::vector<uint8_t> after = testutil::ReadFile(path);
        ASSERT_EQ(after.size(), c.file.size());
        const std::vector<uint8_t> data(after.begin() + 84, after.begin() + 84 + dataSize);
        EXPECT_EQ(GetLongBE(&after[72]), DC42Checksum(data));
        EXPECT_EQ(data[3 * 512], 0x6B);
        EXPECT_TRUE(std::equal(after.begin() + 84 + dataSize, after.end(), c.file.begin() + 84 + dataSize));
    }
}
