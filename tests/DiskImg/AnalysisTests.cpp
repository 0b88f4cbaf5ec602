/* Opening: extension hints, probing, bad input, sub-volumes and format overrides. */
#include "DiskImgDetail.h"
#include "TestUtil.h"

#include <cerrno>
#include <gtest/gtest.h>

using namespace DiskImgLib;

TEST(Analysis, ExtensionHintsAndProbing)
{
    testutil::TempDir dir;
    struct Case {
        const char* name;
        size_t length;
        DIError expect;
        DiskImg::FileFormat format;
        DiskImg::SectorOrder order;
    } cases[] = {
        { "plain.po", 143360, kDIErrNone, DiskImg::kFileFormatUnadorned, DiskImg::kSectorOrderProDOS },
        { "plain.DO", 143360, kDIErrNone, DiskImg::kFileFormatUnadorned, DiskImg::kSectorOrderDOS },
        { "plain", 143360, kDIErrNone, DiskImg::kFileFormatUnadorned, DiskImg::kSectorOrderUnknown },
        { "notdc.dsk", 143360, kDIErrNone, DiskImg::kFileFormatUnadorned, DiskImg::kSectorOrderUnknown },
        { "raw.img", 143360, kDIErrNone, DiskImg::kFileFormatUnadorned, DiskImg::kSectorOrderPhysical },
        { "not2mg.2mg", 143360, kDIErrUnexpectedContents, DiskImg::kFileFormatUnknown, DiskImg::kSectorOrderUnknown },
        { "notddd.ddd", 143360, kDIErrUnexpectedContents, DiskImg::kFileFormatUnknown, DiskImg::kSectorOrderUnknown },
        { "empty.po", 0, kDIErrUnrecognizedImage, DiskImg::kFileFormatUnknown, DiskImg::kSectorOrderUnknown },
        { "odd.po", 1000, kDIErrUnrecognizedImage, DiskImg::kFileFormatUnknown, DiskImg::kSectorOrderUnknown },
    };
    for (const Case& c : cases) {
        std::string path = dir.File(c.name);
        testutil::WriteFile(path, std::vector<uint8_t>(c.length));
        DiskImg img;
        EXPECT_EQ(img.OpenImage(path.c_str(), '/', true), c.expect) << c.name;
        EXPECT_EQ(img.GetFileFormat(), c.format) << c.name;
        if (c.expect == kDIErrNone) {
            EXPECT_EQ(img.GetSectorOrder(), c.order) << c.name;
            EXPECT_EQ(img.AnalyzeImage(), kDIErrNone) << c.name;
            EXPECT_EQ(img.GetFSFormat(), DiskImg::kFormatUnknown) << c.name;   // all zeros
            EXPECT_EQ(img.OpenAppropriateDiskFS(false), nullptr);
            DiskFS* pUnknown = img.OpenAppropriateDiskFS(true);
            ASSERT_NE(pUnknown, nullptr);
            ASSERT_EQ(pUnknown->Initialize(&img, DiskFS::kInitModeFull), kDIErrNone);
            EXPECT_STREQ(pUnknown->GetVolumeName(), "[Unknown]");
            delete pUnknown;
        }
    }
}

TEST(Analysis, BadPathsGiveHostErrors)
{
    testutil::TempDir dir;
    DiskImg missing;
    EXPECT_EQ(missing.OpenImage(dir.File("none.po").c_str(), '/', true), (DIError) ENOENT);

    DiskImg folder;
    DIError dierr = folder.OpenImage(dir.Path().c_str(), '/', true);
    EXPECT_NE(dierr, kDIErrNone);
    EXPECT_STRNE(DIStrError(dierr), "");
}

TEST(Analysis, SecondOpenIsRefused)
{
    std::vector<uint8_t> data(143360);
    DiskImg img;
    ASSERT_EQ(img.OpenImageFromBufferRO(data.data(), (long) data.size()), kDIErrNone);
    EXPECT_EQ(img.OpenImageFromBufferRO(data.data(), (long) data.size()), kDIErrImageAlreadyOpen);
    EXPECT_EQ(img.GetDataLength(), 143360);
}

TEST(Analysis, SubVolumeByTracksChecksRange)
{
    std::vector<uint8_t> data(143360);
    DiskImg parent;
    ASSERT_EQ(parent.OpenImageFromBufferRO(data.data(), (long) data.size()), kDIErrNone);
    ASSERT_EQ(parent.AnalyzeImage(), kDIErrNone);

    DiskImg past;
    EXPECT_EQ(past.OpenImage(&parent, 30L, 0L, 16L * 6), kDIErrInvalidArg);
    DiskImg fits;
    ASSERT_EQ(fits.OpenImage(&parent, 30L, 0L, 16L * 5), kDIErrNone);
    ASSERT_EQ(fits.AnalyzeImage(), kDIErrNone);
    EXPECT_EQ(fits.GetNumTracks(), 5);
    DiskImg none;
    EXPECT_EQ(none.OpenImage(&parent, 0L, 0L, 0L), kDIErrInvalidArg);
}

TEST(Analysis, OverrideFormatChecks)
{
    std::vector<uint8_t> data(143360);
    DiskImg img;
    ASSERT_EQ(img.OpenImageFromBufferRO(data.data(), (long) data.size()), kDIErrNone);
    ASSERT_EQ(img.AnalyzeImage(), kDIErrNone);
    EXPECT_EQ(img.OverrideFormat(DiskImg::kPhysicalFormatNib525_6656, DiskImg::kFormatGenericDOSOrd,
                                 DiskImg::kSectorOrderDOS), kDIErrInvalidArg);
    EXPECT_EQ(img.OverrideFormat(DiskImg::kPhysicalFormatUnknown, DiskImg::kFormatGenericDOSOrd,
                                 DiskImg::kSectorOrderDOS), kDIErrUnsupportedPhysicalFmt);
    EXPECT_EQ(img.OverrideFormat(DiskImg::kPhysicalFormatSectors, DiskImg::kFormatGenericDOSOrd,
                                 DiskImg::kSectorOrderDOS), kDIErrNone);
    EXPECT_EQ(img.GetFileSysOrder(), DiskImg::kSectorOrderDOS);
    EXPECT_EQ(img.OverrideFormat(DiskImg::kPhysicalFormatSectors, DiskImg::kFormatISO9660,
                                 DiskImg::kSectorOrderDOS), kDIErrUnsupportedFSFmt);
}

TEST(Analysis, ScanProgressReachesParentCallback)
{
    std::vector<uint8_t> data(143360);
    DiskImg parent;
    ASSERT_EQ(parent.OpenImageFromBufferRO(data.data(), (long) data.size()), kDIErrNone);
    ASSERT_EQ(parent.AnalyzeImage(), kDIErrNone);
    int calls = 0;
    parent.SetScanProgressCallback(
        [](void* cookie, const char*, int) {
            ++*(int*) cookie;
            return false;
        },
        &calls);
    DiskImg sub;
    ASSERT_EQ(sub.OpenImage(&parent, 0L, 10L), kDIErrNone);
    EXPECT_FALSE(sub.UpdateScanProgress("Scanning"));
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(sub.UpdateScanProgress(nullptr));   // same second: not reported
    EXPECT_EQ(calls, 1);
}
