/* RDOS disks in their three forms: recognition, the catalog, runs of sectors and reading. */
#include "DOSFamilyBuilders.h"
#include "PartitionTestUtil.h"

using namespace DiskImgLib;
using namespace parttest;
using namespace dosfamily;

namespace {

const std::vector<RDOSFile> kFiles = {
    { "HELLO", 0xc1, 0x0801, Pattern(300, 1), 32 },
    { "PICTURE", 0xc2, 0x2000, Pattern(1000, 2), 50 },
    { "README", 0xd4, 0, Pattern(513, 3), 40 },
    { "ODD TYPE", 0xc9, 0x1234, Pattern(20, 4), 60 },
};

DIError RunTest(std::vector<uint8_t>& img, DiskImg::FSFormat* pFormat = nullptr)
{
    DiskImg di;
    EXPECT_EQ(di.OpenImageFromBufferRO(img.data(), (long) img.size()), kDIErrNone);
    EXPECT_EQ(di.AnalyzeImage(), kDIErrNone);
    DiskImg::SectorOrder order = DiskImg::kSectorOrderUnknown;
    DiskImg::FSFormat format = DiskImg::kFormatUnknown;
    const DIError dierr = DiskFSRDOS::TestFS(&di, &order, &format, DiskFS::kLeniencyNone);
    if (pFormat != nullptr)
        *pFormat = format;
    return dierr;
}

/* A ProDOS-order 16-sector image rewritten in DOS order. */
std::vector<uint8_t> ProDOSToDOSOrder(const std::vector<uint8_t>& img)
{
    static const int prodos2raw[16] = { 0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15 };
    static const int raw2dos[16] = { 0, 7, 14, 6, 13, 5, 12, 4, 11, 3, 10, 2, 9, 1, 8, 15 };
    std::vector<uint8_t> out(img.size());
    for (size_t track = 0; track < img.size() / 4096; track++) {
        for (int s = 0; s < 16; s++)
            memcpy(&out[track * 4096 + raw2dos[prodos2raw[s]] * kSct], &img[track * 4096 + s * kSct], kSct);
    }
    return out;
}

}  // namespace

TEST(RDOSVolume, ThreeVariants)
{
    struct Case {
        RDOSVariant variant;
        DiskImg::FSFormat format;
        const char* name;
        int spt;
    } cases[] = {
        { RDOSVariant::k33, DiskImg::kFormatRDOS33, "RDOS 3.3", 16 },
        { RDOSVariant::k32, DiskImg::kFormatRDOS32, "RDOS 3.2", 13 },
        { RDOSVariant::k3, DiskImg::kFormatRDOS3, "RDOS 3", 13 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> img = MakeRDOS(c.variant, kFiles);
        Opened vol;
        ASSERT_EQ(vol.Open(img), kDIErrNone);
        ASSERT_EQ(vol.Img()->GetFSFormat(), c.format);
        EXPECT_STREQ(vol.FS()->GetVolumeName(), c.name);
        EXPECT_STREQ(vol.FS()->GetVolumeID(), c.name);
        EXPECT_EQ(vol.FS()->GetBareVolumeName(), nullptr);
        EXPECT_FALSE(vol.FS()->GetReadWriteSupported());
        EXPECT_FALSE(vol.FS()->GetFSDamaged());
        long total, freeUnits;
        int unit;
        EXPECT_EQ(vol.FS()->GetFreeSpaceCount(&total, &freeUnits, &unit), kDIErrNotSupported);
        EXPECT_EQ(vol.FS()->GetVolumeUsage()->GetTotalChunks(), 35 * c.spt);

        ASSERT_EQ(FileNames(vol.FS()).size(), 5u);
        struct Want {
            const char* name;
            uint32_t type, aux;
        } wants[] = { { "HELLO", 0xfc, 0x0801 }, { "PICTURE", 0x06, 0x2000 }, { "README", 0x04, 0 },
                      { "ODD TYPE", 0x00, 0x1234 } };
        for (size_t i = 0; i < 4; i++) {
            A2File* pFile = vol.FS()->GetFileByName(wants[i].name);
            ASSERT_NE(pFile, nullptr) << wants[i].name;
            EXPECT_EQ(pFile->GetFileType(), wants[i].type);
            EXPECT_EQ(pFile->GetAuxType(), wants[i].aux);
            EXPECT_EQ(pFile->GetAccess(), 0xc3u);
            EXPECT_EQ(pFile->GetRsrcLength(), -1);
            EXPECT_EQ(pFile->GetDataLength(), (di_off_t) kFiles[i].data.size());
            EXPECT_EQ(ReadAll(pFile), kFiles[i].data);
        }

        // Only the files' runs count as used: the usage map has no allocation map to compare with.
        DiskFS::VolumeUsage::ChunkState state;
        const long picture = 50;
        ASSERT_EQ(vol.FS()->GetVolumeUsage()->GetChunkState(picture / c.spt, picture % c.spt, &state), kDIErrNone);
        EXPECT_TRUE(state.isUsed && state.isMarkedUsed);
        EXPECT_EQ(state.purpose, DiskFS::VolumeUsage::kPurposeUserData);
        ASSERT_EQ(vol.FS()->GetVolumeUsage()->GetChunkState(30, 0, &state), kDIErrNone);
        EXPECT_FALSE(state.isUsed || state.isMarkedUsed);
    }
}

TEST(RDOSRecognition, SystemEntryAndBootSignature)
{
    struct Case {
        const char* what;
        RDOSVariant variant;
        void (*tweak)(std::vector<uint8_t>& img);
        DIError expect;
        DiskImg::FSFormat format;
    } cases[] = {
        { "RDOS 3.3", RDOSVariant::k33, nullptr, kDIErrNone, DiskImg::kFormatRDOS33 },
        { "RDOS 3.2", RDOSVariant::k32, nullptr, kDIErrNone, DiskImg::kFormatRDOS32 },
        { "RDOS 3", RDOSVariant::k3, nullptr, kDIErrNone, DiskImg::kFormatRDOS3 },
        { "system entry of 0x1B sectors", RDOSVariant::k33,
          [](std::vector<uint8_t>& img) { img[16 * kSct + 0x19] = 0x1b; }, kDIErrFilesystemNotFound,
          DiskImg::kFormatUnknown },
        { "no RDOS name", RDOSVariant::k32, [](std::vector<uint8_t>& img) { img[13 * kSct + 1] = 0xc5; },
          kDIErrFilesystemNotFound, DiskImg::kFormatUnknown },
        { "boot signature missing", RDOSVariant::k32,
          [](std::vector<uint8_t>& img) { img[(13 + 12) * kSct + 162] = 0xa0; }, kDIErrFilesystemNotFound,
          DiskImg::kFormatUnknown },
        // Byte 5 other than '2' makes a 16-sector disk RDOS 3.3, which needs the plain signature.
        { "RDOS 3 without its '2'", RDOSVariant::k3, [](std::vector<uint8_t>& img) { img[16 * kSct + 5] = 0xb3; },
          kDIErrFilesystemNotFound, DiskImg::kFormatUnknown },
        { "RDOS 3.3 with the plain signature too", RDOSVariant::k3,
          [](std::vector<uint8_t>& img) {
              img[16 * kSct + 5] = 0xb3;
              memcpy(&img[1 * kSct + 152], "<NAME>", 6);    // track 0 sector 1 when read in ProDOS order
          },
          kDIErrNone, DiskImg::kFormatRDOS33 },
        { "40 tracks", RDOSVariant::k33, [](std::vector<uint8_t>& img) { img.resize(40 * 4096, 0); },
          kDIErrFilesystemNotFound, DiskImg::kFormatUnknown },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> img = MakeRDOS(c.variant, kFiles);
        if (c.tweak != nullptr)
            c.tweak(img);
        DiskImg::FSFormat format;
        EXPECT_EQ(RunTest(img, &format), c.expect);
        if (c.expect == kDIErrNone) {
            EXPECT_EQ(format, c.format);
        }
    }

    // An image with no sectors at all.
    std::vector<uint8_t> blocks(140 * 512, 0);
    EXPECT_EQ(RunTest(blocks), kDIErrFilesystemNotFound);
}

TEST(RDOSVolume, CatalogMarks)
{
    std::vector<uint8_t> img = MakeRDOS(RDOSVariant::k32, kFiles);
    uint8_t name[24];
    // Entry 5 deleted, 6 empty, 7 good, 8 the end, 9 filled in but past the end.
    RDOSName(name, "GONE");
    name[0] = 0x80;
    PutRDOSEntry(img, RDOSVariant::k32, 5, name, 0xc2, 1, 0, 10, 100);
    RDOSName(name, "EMPTY");
    PutRDOSEntry(img, RDOSVariant::k32, 6, name, 0xa0, 1, 0, 10, 101);
    RDOSName(name, "KEPT");
    PutRDOSEntry(img, RDOSVariant::k32, 7, name, 0xc2, 1, 0, 10, 102);
    RDOSName(name, "END");
    PutRDOSEntry(img, RDOSVariant::k32, 8, name, 0x00, 1, 0, 10, 103);
    RDOSName(name, "LATER");
    PutRDOSEntry(img, RDOSVariant::k32, 9, name, 0xc2, 1, 0, 10, 104);
    // An all-space name becomes empty.
    RDOSName(name, "");
    PutRDOSEntry(img, RDOSVariant::k32, 4, name, 0xc2, 1, 0, 10, 105);

    Opened vol;
    ASSERT_EQ(vol.Open(img), kDIErrNone);
    EXPECT_EQ(FileNames(vol.FS()),
              (std::vector<std::string>{ "RDOS 3.3", "HELLO", "PICTURE", "README", "", "KEPT" }));
}

TEST(RDOSVolume, RunsPastTheEndOfTheDisk)
{
    // 455 sectors on a 13-sector disk: a run ending at the last sector is good, one past it is not.
    std::vector<uint8_t> img = MakeRDOS(RDOSVariant::k32, {});
    uint8_t name[24];
    RDOSName(name, "FITS");
    PutRDOSEntry(img, RDOSVariant::k32, 1, name, 0xc2, 10, 0, 2560, 445);
    RDOSName(name, "TOO FAR");
    PutRDOSEntry(img, RDOSVariant::k32, 2, name, 0xc2, 10, 0, 2560, 450);
    Opened vol;
    ASSERT_EQ(vol.Open(img), kDIErrNone);
    A2File* pFits = vol.FS()->GetFileByName("FITS");
    ASSERT_NE(pFits, nullptr);
    EXPECT_EQ(pFits->GetQuality(), A2File::kFileGood);
    EXPECT_EQ(pFits->GetDataLength(), 2560);
    A2File* pFar = vol.FS()->GetFileByName("TOO FAR");
    ASSERT_NE(pFar, nullptr);
    EXPECT_EQ(pFar->GetQuality(), A2File::kFileDamaged);
    EXPECT_EQ(pFar->GetDataLength(), 0);
    A2FileDescr* pOpen = nullptr;
    ASSERT_EQ(pFar->Open(&pOpen, true), kDIErrNone);
    EXPECT_EQ(pOpen->GetSectorCount(), 0);
    pOpen->Close();
    EXPECT_FALSE(vol.FS()->GetFSDamaged());
    EXPECT_STREQ(vol.Img()->GetNotes(), "");
}

TEST(RDOSVolume, ReadingAndStorage)
{
    // RDOS 3.3 numbers sectors in ProDOS order: a 300-byte file at sector 32 is track 2 sectors 0 and
    // 1 of that order, wherever a DOS-order image file keeps them.
    std::vector<uint8_t> img = ProDOSToDOSOrder(MakeRDOS(RDOSVariant::k33, kFiles));
    Opened vol;
    ASSERT_EQ(vol.Open(img), kDIErrNone);
    ASSERT_EQ(vol.Img()->GetFSFormat(), DiskImg::kFormatRDOS33);
    EXPECT_EQ(vol.Img()->GetSectorOrder(), DiskImg::kSectorOrderDOS);
    A2File* pHello = vol.FS()->GetFileByName("HELLO");
    ASSERT_NE(pHello, nullptr);
    EXPECT_EQ(ReadAll(pHello), kFiles[0].data);

    A2FileDescr* pOpen = nullptr;
    ASSERT_EQ(pHello->Open(&pOpen, true), kDIErrNone);
    long track, sector, block;
    ASSERT_EQ(pOpen->GetStorage(0, &track, &sector), kDIErrNone);
    EXPECT_EQ(track, 2);
    EXPECT_EQ(sector, 0);
    ASSERT_EQ(pOpen->GetStorage(1, &track, &sector), kDIErrNone);
    EXPECT_EQ(sector, 1);
    EXPECT_EQ(pOpen->GetStorage(2, &track, &sector), kDIErrInvalidIndex);

    // Reads in pieces, a seek, and the end-of-file rule.
    uint8_t buf[300];
    size_t actual = 0;
    ASSERT_EQ(pOpen->Read(buf, 100, &actual), kDIErrNone);
    EXPECT_EQ(pOpen->Tell(), 100);
    ASSERT_EQ(pOpen->Read(buf, 250, &actual), kDIErrNone);
    EXPECT_EQ(actual, 200u);
    EXPECT_TRUE(std::equal(buf, buf + 200, kFiles[0].data.begin() + 100));
    ASSERT_EQ(pOpen->Seek(-1, kSeekEnd), kDIErrNone);
    EXPECT_EQ(pOpen->Read(buf, 2), kDIErrReadPastEOF);
    EXPECT_EQ(pOpen->Tell(), 299);
    EXPECT_EQ(pOpen->Seek(1, kSeekEnd), kDIErrInvalidArg);
    EXPECT_EQ(pOpen->Seek(301, kSeekSet), kDIErrInvalidArg);
    EXPECT_EQ(pOpen->Write(buf, 1), kDIErrNotSupported);
    pOpen->Close();

    // A 3-sector file at sector 40: its second block is block 21; there is no third.
    A2File* pReadme = vol.FS()->GetFileByName("README");
    EXPECT_EQ(pReadme->GetBlocksUsed(), 3);  // the catalog's sector count, without opening the file
    ASSERT_EQ(pReadme->Open(&pOpen, true), kDIErrNone);
    EXPECT_EQ(pOpen->GetSectorCount(), 3);
    EXPECT_EQ(pOpen->GetBlockCount(), 1);
    ASSERT_EQ(pOpen->GetStorage(0, &block), kDIErrNone);
    EXPECT_EQ(block, 20);
    ASSERT_EQ(pOpen->GetStorage(1, &block), kDIErrNone);
    EXPECT_EQ(block, 21);
    EXPECT_EQ(pOpen->GetStorage(2, &block), kDIErrInvalidIndex);
    EXPECT_EQ(pOpen->GetStorage(-1, &block), kDIErrInvalidIndex);
    pOpen->Close();

    EXPECT_NE(pHello->Open(&pOpen, false), kDIErrNone);
    EXPECT_EQ(pHello->Open(&pOpen, true, true), kDIErrForkNotFound);
}

TEST(RDOSVolume, ByteCountBeyondTheRunStopsAtTheRun)
{
    std::vector<uint8_t> img = MakeRDOS(RDOSVariant::k33, kFiles);
    // HELLO claims 2 sectors; give it a byte count of 5 sectors. The sectors after its run hold PICTURE.
    PutShortLE(&img[16 * kSct + 32 + 0x1c], 1280);
    Opened vol;
    ASSERT_EQ(vol.Open(img), kDIErrNone);
    A2File* pHello = vol.FS()->GetFileByName("HELLO");
    EXPECT_EQ(pHello->GetDataLength(), 1280);
    EXPECT_EQ(pHello->GetQuality(), A2File::kFileSuspicious);
    DIError dierr;
    std::vector<uint8_t> data = ReadAll(pHello, &dierr);
    EXPECT_EQ(dierr, kDIErrNone);
    ASSERT_EQ(data.size(), 512u);
    EXPECT_TRUE(std::equal(kFiles[0].data.begin(), kFiles[0].data.end(), data.begin()));
}
