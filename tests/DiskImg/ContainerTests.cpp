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
