/* Geometry from the data length and the translation between sector orders. */
#include "DiskImg.h"
#include "TestUtil.h"

#include <gtest/gtest.h>

using namespace DiskImgLib;

namespace {

/* Opens bytes held in memory and runs the analysis. */
void OpenAnalyzed(DiskImg& img, std::vector<uint8_t>& data, bool readOnly = true)
{
    // Both calls wrap the caller's bytes, so data has to outlive img. The ASSERT macros need a
    // void function and leave only this helper, not the test that called it.
    DIError dierr = readOnly ? img.OpenImageFromBufferRO(data.data(), (long) data.size())
                             : img.OpenImageFromBufferRW(data.data(), (long) data.size());
    ASSERT_EQ(dierr, kDIErrNone);
    ASSERT_EQ(img.AnalyzeImage(), kDIErrNone);
}

}  // namespace

TEST(Geometry, DOSOrderedImageReadAsProDOSBlocks)
{
    // 143360 bytes are 35 tracks of 16 sectors of 256 bytes, or 280 blocks of 512, which is where
    // the three counts below come from.
    std::vector<uint8_t> data = testutil::NumberedSectors(143360);
    DiskImg img;
    OpenAnalyzed(img, data);
    EXPECT_EQ(img.GetNumTracks(), 35);
    EXPECT_EQ(img.GetNumSectPerTrack(), 16);
    EXPECT_EQ(img.GetNumBlocks(), 280);

    // Block 2 is ProDOS sectors 4 and 5, physical 8 and 10, stored at DOS positions 11 and 10.
    uint8_t blk[512];
    ASSERT_EQ(img.ReadBlockSwapped(2, blk, DiskImg::kSectorOrderDOS, DiskImg::kSectorOrderProDOS), kDIErrNone);
    // Position 11 starts at 11 * 256 = 2816 and position 10 at 2560, so the two halves of the
    // block lie in reverse order in the data.
    EXPECT_EQ(blk[0], data[2816]);
    EXPECT_EQ(blk[256], data[2560]);

    uint8_t sct[256];
    ASSERT_EQ(img.ReadTrackSectorSwapped(17, 0, sct, DiskImg::kSectorOrderDOS, DiskImg::kSectorOrderDOS),
              kDIErrNone);
    // With the same order on both sides nothing is translated: track 17 starts at 17 * 16 * 256 =
    // 69632.
    EXPECT_EQ(0, memcmp(sct, &data[69632], 256));
    // Counting starts at 0, so track 35, sector 16 and block 280 are each the first number past
    // the end, and each kind of overrun has its own error code.
    EXPECT_EQ(img.ReadTrackSectorSwapped(35, 0, sct, DiskImg::kSectorOrderDOS, DiskImg::kSectorOrderDOS),
              kDIErrInvalidTrack);
    EXPECT_EQ(img.ReadTrackSectorSwapped(0, 16, sct, DiskImg::kSectorOrderDOS, DiskImg::kSectorOrderDOS),
              kDIErrInvalidSector);
    EXPECT_EQ(img.ReadBlockSwapped(280, blk, DiskImg::kSectorOrderDOS, DiskImg::kSectorOrderDOS),
              kDIErrInvalidBlock);
}

TEST(Geometry, ThirteenSectorImageHasNoBlocks)
{
    // 116480 bytes are 35 tracks of 13 sectors of 256 bytes. An odd number of sectors per track
    // cannot be paired into 512-byte blocks, so block access is refused outright, even for block
    // 0.
    std::vector<uint8_t> data = testutil::NumberedSectors(116480);
    DiskImg img;
    OpenAnalyzed(img, data);
    EXPECT_EQ(img.GetNumSectPerTrack(), 13);
    EXPECT_FALSE(img.GetHasBlocks());
    EXPECT_FALSE(img.ShowAsBlocks());
    uint8_t buf[512];
    EXPECT_EQ(img.ReadBlock(0, buf), kDIErrUnsupportedAccess);
    // 13-sector data is physical whatever the orders.
    ASSERT_EQ(img.ReadTrackSectorSwapped(1, 12, buf, DiskImg::kSectorOrderDOS, DiskImg::kSectorOrderProDOS),
              kDIErrNone);
    // Track 1, sector 12 is sector 1 * 13 + 12 = 25 of the image, at 25 * 256 = 6400, although the
    // two orders passed in differ.
    EXPECT_EQ(0, memcmp(buf, &data[6400], 256));
}

TEST(Geometry, BlocksOnlyImage)
{
    // 3584 bytes fill neither a 16-sector track (4096) nor a 13-sector one (3328), so the image
    // has blocks but no tracks or sectors.
    std::vector<uint8_t> data = testutil::NumberedSectors(512 * 7);
    DiskImg img;
    OpenAnalyzed(img, data);
    EXPECT_FALSE(img.GetHasSectors());
    EXPECT_EQ(img.GetNumBlocks(), 7);
    uint8_t blk[512];
    // Without sectors there is nothing to reorder: block 6, the last one, comes straight from
    // offset 3072 despite the two different orders.
    ASSERT_EQ(img.ReadBlockSwapped(6, blk, DiskImg::kSectorOrderDOS, DiskImg::kSectorOrderProDOS), kDIErrNone);
    EXPECT_EQ(0, memcmp(blk, &data[6 * 512], 512));
}

TEST(Geometry, PairedSectors)
{
    // Two images' worth of sectors are interleaved here, so one track takes 32 * 256 = 8192 bytes
    // and 286720 bytes still make 35 tracks.
    std::vector<uint8_t> data = testutil::NumberedSectors(2 * 143360);
    DiskImg img;
    ASSERT_EQ(img.OpenImageFromBufferRO(data.data(), (long) data.size()), kDIErrNone);
    // The pairing has to be set between opening and analysis, because the analysis works out the
    // geometry from it. The second argument picks which sector of each pair belongs to this image,
    // here the odd one.
    img.SetPairedSectors(true, 1);
    ASSERT_EQ(img.AnalyzeImage(), kDIErrNone);
    EXPECT_EQ(img.GetNumTracks(), 35);

    uint8_t sct[256];
    ASSERT_EQ(img.ReadTrackSectorSwapped(0, 3, sct, DiskImg::kSectorOrderDOS, DiskImg::kSectorOrderDOS), kDIErrNone);
    // Sector 3 becomes 3 * 2 + 1 = 7 in the data, at 7 * 256 = 1792.
    EXPECT_EQ(0, memcmp(sct, &data[1792], 256));
    ASSERT_EQ(img.ReadTrackSectorSwapped(0, 12, sct, DiskImg::kSectorOrderDOS, DiskImg::kSectorOrderDOS), kDIErrNone);
    // Sector 12 becomes 12 * 2 + 1 = 25, at 6400, which is in the second 4096 bytes of the same
    // double-length track.
    EXPECT_EQ(0, memcmp(sct, &data[4096 + 2304], 256));
}

TEST(Geometry, ReadOnlyImageRefusesWrites)
{
    std::vector<uint8_t> data(143360);
    DiskImg img;
    OpenAnalyzed(img, data);
    // The data is all zeros, so the layout and order are stated outright instead of being left to
    // detection.
    ASSERT_EQ(img.OverrideFormat(DiskImg::kPhysicalFormatSectors, DiskImg::kFormatGenericDOSOrd,
                                 DiskImg::kSectorOrderDOS), kDIErrNone);
    // Long enough for a whole block, so the same buffer serves the sector, block and byte writes.
    // Each of the three has to be refused by itself.
    uint8_t buf[512] = { 1 };
    EXPECT_EQ(img.WriteTrackSector(0, 0, buf), kDIErrAccessDenied);
    EXPECT_EQ(img.WriteBlock(0, buf), kDIErrAccessDenied);
    EXPECT_EQ(img.CopyBytesIn(buf, 0, 256), kDIErrAccessDenied);
    // A refused write must not mark the image as changed.
    EXPECT_FALSE(img.GetDirtyFlag());
}

TEST(Geometry, WritesTranslateOrderAndMarkParentsDirty)
{
    // 1600 blocks of 512 bytes, room for a 280-block image that starts at block 100.
    std::vector<uint8_t> data(819200);
    DiskImg parent;
    // Opened for writing: changes go through to data itself, which is what the last two checks
    // look at.
    OpenAnalyzed(parent, data, false);
    ASSERT_EQ(parent.OverrideFormat(DiskImg::kPhysicalFormatSectors, DiskImg::kFormatGenericProDOSOrd,
                                    DiskImg::kSectorOrderProDOS), kDIErrNone);
    {
        // The inner image works through a pointer to parent, so it is given a shorter life and is
        // gone before the bytes are examined.
        DiskImg sub;
        ASSERT_EQ(sub.OpenImage(&parent, 100, 280), kDIErrNone);
        ASSERT_EQ(sub.AnalyzeImage(), kDIErrNone);
        // The format and the stored order differ on purpose: the format makes callers count
        // sectors the DOS way, while the bytes lie in ProDOS order. A write therefore has to be
        // translated.
        ASSERT_EQ(sub.OverrideFormat(DiskImg::kPhysicalFormatSectors, DiskImg::kFormatGenericDOSOrd,
                                     DiskImg::kSectorOrderProDOS), kDIErrNone);
        uint8_t sct[256];
        memset(sct, 0xC3, sizeof(sct));
        // DOS sector 1 of track 0 is physical 13, ProDOS-order position 14.
        ASSERT_EQ(sub.WriteTrackSector(0, 1, sct), kDIErrNone);
        EXPECT_TRUE(sub.GetDirtyFlag());
        // The flag reaches the parent with the write itself; nothing has been flushed yet.
        EXPECT_TRUE(parent.GetDirtyFlag());
    }
    // The inner image starts at 100 * 512 = 51200, and position 14 adds 3584, giving 54784.
    EXPECT_EQ(data[100 * 512 + 14 * 256], 0xC3);
    // Position 1 is where an untranslated write would have landed, so it has to stay zero.
    EXPECT_EQ(data[100 * 512 + 1 * 256], 0x00);
}

TEST(Geometry, SectorOrderArray)
{
    // The wanted order takes slot 0. A later slot that would name the same order again holds
    // Unknown, so no order is listed twice: ProDOS first empties slot 1, Physical first empties
    // slot 4. CP/M and Unknown displace nothing.
    struct Case {
        DiskImg::SectorOrder first;
        DiskImg::SectorOrder expect[5];
    } cases[] = {
        { DiskImg::kSectorOrderProDOS, { DiskImg::kSectorOrderProDOS, DiskImg::kSectorOrderUnknown,
                                         DiskImg::kSectorOrderDOS, DiskImg::kSectorOrderUnknown,
                                         DiskImg::kSectorOrderPhysical } },
        { DiskImg::kSectorOrderPhysical, { DiskImg::kSectorOrderPhysical, DiskImg::kSectorOrderProDOS,
                                           DiskImg::kSectorOrderDOS, DiskImg::kSectorOrderUnknown,
                                           DiskImg::kSectorOrderUnknown } },
        { DiskImg::kSectorOrderCPM, { DiskImg::kSectorOrderCPM, DiskImg::kSectorOrderProDOS,
                                      DiskImg::kSectorOrderDOS, DiskImg::kSectorOrderUnknown,
                                      DiskImg::kSectorOrderPhysical } },
        { DiskImg::kSectorOrderUnknown, { DiskImg::kSectorOrderUnknown, DiskImg::kSectorOrderProDOS,
                                          DiskImg::kSectorOrderDOS, DiskImg::kSectorOrderUnknown,
                                          DiskImg::kSectorOrderPhysical } },
    };
    for (const Case& c : cases) {
        // GetSectorOrderArray fills an array supplied by the caller, which must have room for five
        // entries.
        DiskImg::SectorOrder orders[5];
        DiskImg::GetSectorOrderArray(orders, c.first);
        for (int i = 0; i < 5; i++)
            EXPECT_EQ(orders[i], c.expect[i]) << "first=" << c.first << " slot " << i;
    }
}

TEST(Geometry, DisplayStrings)
{
    EXPECT_STREQ(DiskImg::ToString(DiskImg::kFormatCFFA8), "CFFA (8 partitions)");
    EXPECT_STREQ(DiskImg::ToString(DiskImg::kOuterFormatZip), "Zip archive");
    EXPECT_STREQ(DiskImg::ToString(DiskImg::kFileFormatNuFX), "NuFX (ShrinkIt)");
    EXPECT_STREQ(DiskImg::ToString(DiskImg::kPhysicalFormatNib525_Var), "Raw nibbles (variable len)");
    EXPECT_STREQ(DiskImg::ToString(DiskImg::kSectorOrderCPM), "CP/M block ordering");
    // The table starts at character 0x80, so the code less 0x80 is the index: 0x8A, an a with an
    // umlaut in Mac Roman, is entry 10 and loses its accent. 0xFF is entry 127, the last.
    EXPECT_EQ(DiskImg::kMacHighASCII[0x8A - 0x80], 'a');
    EXPECT_EQ(DiskImg::kMacHighASCII[0xFF - 0x80], ' ');
}

/* Reading a set of blocks gives each block exactly what a single ReadBlock gives it, whether the
   reads are joined (a host file in block order) or not (in memory, another order, a file that was
   cut short after opening). */
TEST(Geometry, ReadBlockSetMatchesSingleReads)
{
    // Gaps below and above the joining distance, a repeat, a span longer than one transfer, an
    // entry out of order, the last block, and blocks outside the volume.
    const std::vector<long> kBlocks = { -1, 0, 1, 2, 5, 20, 20, 21, 40, 260, 300, 320, 429, 3, 278, 279, 280 };
    struct Case {
        const char* name;
        size_t length;
        bool inMemory;
        long truncateTo;  // bytes left in the file after opening, or -1
    };
    // The 1600-block images contain every listed block except -1. The 280-block one ends at 279,
    // so 280, 300, 320 and 429 are outside it. The cut file keeps 270 whole blocks and 100 bytes
    // of the next.
    const Case kCases[] = {
        { "a.po", 512 * 1600, false, -1 },
        { "b.do", 143360, false, -1 },
        { "c.po", 512 * 1600, true, -1 },
        { "d.po", 512 * 1600, false, 512 * 270 + 100 },
    };
    testutil::TempDir dir;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> data = testutil::NumberedSectors(c.length);
        // This runs before the file is written, so the file and the in-memory image carry the same
        // marks: block 260 gets 1 in its second byte, block 20 gets 0.
        for (size_t i = 0; i < data.size(); i += 512)
            data[i + 1] = (uint8_t) (i / 512 / 256);  // block numbers above 255 differ too
        const std::string path = dir.File(c.name);
        testutil::WriteFile(path, data);
        DiskImg img;
        if (c.inMemory)
            ASSERT_EQ(img.OpenImageFromBufferRO(data.data(), (long) data.size()), kDIErrNone);
        else
            ASSERT_EQ(img.OpenImage(path.c_str(), '/', true), kDIErrNone);
        ASSERT_EQ(img.AnalyzeImage(), kDIErrNone);
        ASSERT_TRUE(img.GetHasBlocks());
        // The cut comes after the analysis, so the image still counts 1600 blocks and the missing
        // ones fail while being read, not in the range check.
        if (c.truncateTo >= 0) {
            ASSERT_EQ(truncate(path.c_str(), c.truncateTo), 0);
        }

        // Both arrays start with values a successful read should not leave, so an entry that
        // ReadBlockSet skips shows up as a mismatch.
        std::vector<uint8_t> got(kBlocks.size() * 512, 0xee);
        std::vector<DIError> results(kBlocks.size(), kDIErrGeneric);
        // Result k and the 512 bytes at k * 512 belong to request k, also for the repeated 20 and
        // the late 3. There is no overall result, and the bad first entry must not stop the
        // others.
        img.ReadBlockSet(kBlocks.data(), (long) kBlocks.size(), got.data(), results.data());
        for (size_t k = 0; k < kBlocks.size(); k++) {
            SCOPED_TRACE(kBlocks[k]);
            uint8_t one[512];
            const DIError expect = img.ReadBlock(kBlocks[k], one);
            EXPECT_EQ(results[k], expect);
            // After a failure only the error codes have to agree; the buffer contents are left
            // open.
            if (expect == kDIErrNone) {
                EXPECT_EQ(0, memcmp(one, &got[k * 512], 512));
            }
        }
        // The loop would also pass if both ways of reading failed alike, so one outcome is pinned
        // down here. Counted from the end of the list, size - 3 is block 278 and size - 2 is block
        // 279.
        if (c.truncateTo >= 0)
            EXPECT_NE(results[kBlocks.size() - 3], kDIErrNone);  // block 278 now lies past the end
        else
            EXPECT_EQ(results[kBlocks.size() - 2], kDIErrNone);
    }
}
