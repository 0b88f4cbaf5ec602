/* Gutenberg word-processor disks: recognition, the catalog, sector chains and reading. */
#include "DOSFamilyBuilders.h"
#include "Fixtures.h"
#include "PartitionTestUtil.h"
#include "Sha256.h"

#include <filesystem>

using namespace DiskImgLib;
using namespace parttest;
using namespace dosfamily;
using testcommon::Sha256;

namespace {

// Runs the Gutenberg recogniser by itself at a given leniency. On success it also checks the
// reported format, and that the order is DOS, the one the builder lays its sectors out in; callers
// then need to compare just the error code. The image is opened read-only, so the same buffer can
// be tested again at another leniency.
DIError RunTest(std::vector<uint8_t>& img, DiskFS::FSLeniency leniency)
{
    DiskImg di;
    EXPECT_EQ(di.OpenImageFromBufferRO(img.data(), (long) img.size()), kDIErrNone);
    EXPECT_EQ(di.AnalyzeImage(), kDIErrNone);
    DiskImg::SectorOrder order = DiskImg::kSectorOrderUnknown;
    DiskImg::FSFormat format = DiskImg::kFormatUnknown;
    const DIError dierr = DiskFSGutenberg::TestFS(&di, &order, &format, leniency);
    if (dierr == kDIErrNone) {
        EXPECT_EQ(format, DiskImg::kFormatGutenberg);
        EXPECT_EQ(order, DiskImg::kSectorOrderDOS);
    }
    return dierr;
}

/* The file's data as the disk stores it: whole sectors of 250 bytes, the last padded with zeros. */
std::vector<uint8_t> Stored(const std::vector<uint8_t>& data)
{
    std::vector<uint8_t> out = data;
    // Rounds up to whole sectors, with at least one: 700 bytes become (700 + 249) / 250 = 3
    // sectors or 750 bytes, exactly 250 stay one sector, and empty data becomes 250 zeros. This
    // has to agree with the padding done by MakeGutenberg.
    out.resize(std::max<size_t>(1, (data.size() + 249) / 250) * 250, 0);
    return out;
}

}  // namespace

TEST(GutenbergVolume, ListsAndReadsChainedFiles)
{
    std::vector<uint8_t> img = MakeGutenberg("MY.DISK", { { "LETTER", Pattern(700, 1) }, { "NOTE", Pattern(250, 2) } });
    Opened vol;
    ASSERT_EQ(vol.Open(img), kDIErrNone);
    ASSERT_EQ(vol.Img()->GetFSFormat(), DiskImg::kFormatGutenberg);
    EXPECT_STREQ(vol.FS()->GetVolumeName(), "MY.DISK");
    EXPECT_STREQ(vol.FS()->GetBareVolumeName(), "MY.DISK");
    EXPECT_STREQ(vol.FS()->GetVolumeID(), "Gutenberg: MY.DISK");
    EXPECT_FALSE(vol.FS()->GetReadWriteSupported());
    EXPECT_FALSE(vol.FS()->GetFSDamaged());
    long total, freeUnits;
    int unit;
    ASSERT_EQ(vol.FS()->GetFreeSpaceCount(&total, &freeUnits, &unit), kDIErrNone);
    EXPECT_EQ(total, 35 * 16);
    EXPECT_EQ(freeUnits, 0);
    EXPECT_EQ(unit, 256);
    ASSERT_EQ(FileNames(vol.FS()), (std::vector<std::string>{ "LETTER", "NOTE" }));

    // Three chained sectors are 750 bytes: the 250 data bytes of each, in chain order.
    A2File* pFile = vol.FS()->GetFileByName("LETTER");
    EXPECT_EQ(pFile->GetFileType(), 0x04u);
    EXPECT_EQ(pFile->GetAuxType(), 0u);
    EXPECT_EQ(pFile->GetAccess(), 0xc3u);
    EXPECT_EQ(pFile->GetRsrcLength(), -1);
    EXPECT_EQ(pFile->GetDataLength(), 750);
    EXPECT_EQ(ReadAll(pFile), Stored(Pattern(700, 1)));

    // Reads in pieces continue where the last one stopped.
    EXPECT_EQ(pFile->GetBlocksUsed(), 3);  // the catalog's sector count, without opening the file
    A2FileDescr* pOpen = nullptr;
    ASSERT_EQ(pFile->Open(&pOpen, true), kDIErrNone);
    EXPECT_EQ(pOpen->GetSectorCount(), 3);
    EXPECT_EQ(pOpen->GetBlockCount(), 2);
    std::vector<uint8_t> pieces;
    uint8_t buf[333];
    size_t actual = 0;
    do {
        ASSERT_EQ(pOpen->Read(buf, sizeof(buf), &actual), kDIErrNone);
        pieces.insert(pieces.end(), buf, buf + actual);
    } while (actual > 0);
    EXPECT_EQ(pieces, Stored(Pattern(700, 1)));
    EXPECT_EQ(pOpen->Read(buf, 1), kDIErrReadPastEOF);
    EXPECT_EQ(pOpen->Write(buf, 1), kDIErrNotSupported);
    EXPECT_EQ(pOpen->Seek(0, kSeekSet), kDIErrNotSupported);
    EXPECT_EQ(pOpen->Tell(), kDIErrNotSupported);
    long track, sector, block;
    EXPECT_EQ(pOpen->GetStorage(0, &track, &sector), kDIErrInvalidIndex);
    EXPECT_EQ(pOpen->GetStorage(0, &block), kDIErrInvalidIndex);
    A2FileDescr* pSecond = nullptr;
    EXPECT_EQ(pFile->Open(&pSecond, true), kDIErrImageAlreadyOpen);
    EXPECT_EQ(pOpen->Close(), kDIErrNone);

    EXPECT_EQ(pFile->Open(&pOpen, true, true), kDIErrForkNotFound);
    EXPECT_EQ(pFile->Open(&pOpen, false), kDIErrAccessDenied);     // read-only image
}

TEST(GutenbergRecognition, CatalogScores)
{
    // Twenty entries at 15 a sector need two catalog sectors, which the third case below depends
    // on.
    std::vector<GutenbergFile> many;
    for (int i = 0; i < 20; i++)
        many.push_back({ "F" + std::to_string(i), Pattern(100, i) });
    // Without leniency a single catalog sector needs its rows to end in returns, while a chain of
    // two is enough with other row ends. High leniency accepts the single sector as well, but not
    // a disk of zeros, which has no catalog at all.
    struct Case {
        const char* what;
        std::vector<uint8_t> img;
        DIError none, high;
    } cases[] = {
        { "one sector, rows ending in returns", MakeGutenberg("V", { { "A", Pattern(10) } }), kDIErrNone, kDIErrNone },
        { "one sector, other row ends", MakeGutenberg("V", { { "A", Pattern(10) } }, false), kDIErrFilesystemNotFound,
          kDIErrNone },
        { "two sectors, other row ends", MakeGutenberg("V", many, false), kDIErrNone, kDIErrNone },
        { "empty disk", std::vector<uint8_t>(143360, 0), kDIErrFilesystemNotFound, kDIErrFilesystemNotFound },
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(RunTest(c.img, DiskFS::kLeniencyNone), c.none);
        EXPECT_EQ(RunTest(c.img, DiskFS::kLeniencyHigh), c.high);
    }

    // A catalog sector that names itself as the next one is a loop: never Gutenberg.
    std::vector<uint8_t> img = MakeGutenberg("V", { { "A", Pattern(10) } });
    // The builder marks its last catalog sector by setting the high bit in the link track. A plain
    // 17 turns that end mark into a live link back to (17, 7).
    DOSSector(img, 17, 7)[4] = 17;
    DOSSector(img, 17, 7)[5] = 7;
    EXPECT_EQ(RunTest(img, DiskFS::kLeniencyHigh), kDIErrFilesystemNotFound);

    // More than 100 tracks is never Gutenberg.
    std::vector<uint8_t> big = MakeGutenberg("V", { { "A", Pattern(10) } });
    // Growing the image leaves the catalog at the same offset, since track 17 sector 7 does not
    // depend on the number of tracks. The size of 101 tracks is therefore the one thing that
    // differs from a disk accepted above.
    big.resize(101 * 16 * 256, 0);
    EXPECT_EQ(RunTest(big, DiskFS::kLeniencyHigh), kDIErrFilesystemNotFound);
}

TEST(GutenbergVolume, UnusedCatalogSlotsAreNotListed)
{
    // The six names take entries 0 to 5 of the first catalog sector in this order, and the indexes
    // in the writes below rely on that.
    std::vector<uint8_t> img = MakeGutenberg(
        "SLOTS", { { "KEEP1", Pattern(10) }, { "TRACK40", Pattern(10) }, { "SECT40", Pattern(10) }, { "KEEP2", Pattern(10) },
                   { "NULNAME", Pattern(10) }, { "BLANK", Pattern(10) } });
    uint8_t* cat = DOSSector(img, 17, 7);
    // Entry e starts at 0x10 + e * 16, with the start track in byte 12 and the start sector in
    // byte 13. A value of 0x40 in either one hides the entry.
    cat[0x10 + 1 * 16 + 12] = 0x40;
    cat[0x10 + 2 * 16 + 13] = 0x40;
    // The first character of the name is enough to hide an entry, whether zero or a high-bit
    // space; the rest of the name and the start position are left intact.
    cat[0x10 + 4 * 16] = 0x00;
    cat[0x10 + 5 * 16] = 0xa0;
    Opened vol;
    ASSERT_EQ(vol.Open(img), kDIErrNone);
    // KEEP2 comes after two hidden entries, so an unused slot is skipped and does not end the
    // listing.
    EXPECT_EQ(FileNames(vol.FS()), (std::vector<std::string>{ "KEEP1", "KEEP2" }));
}

TEST(GutenbergDamage, BrokenChainsDamageOnlyTheirFile)
{
    // Each file of 600 bytes takes three sectors, laid end to end from track 18: BEFORE in sectors
    // 0 to 2, LOOPS in 3 to 5, OFFDISK in 6 to 8 and AFTER in 9 to 11. The sector numbers patched
    // below follow from these sizes.
    std::vector<uint8_t> img = MakeGutenberg(
        "DAMAGE", { { "BEFORE", Pattern(600, 1) }, { "LOOPS", Pattern(600, 2) }, { "OFFDISK", Pattern(600, 3) },
                    { "AFTER", Pattern(600, 4) } });
    // LOOPS starts at track 18 sector 3: its second sector links back to its first.
    uint8_t* second = DOSSector(img, 18, 4);
    second[4] = 18;
    second[5] = 3;
    // OFFDISK's first sector (18, 6) links to a track the disk does not have.
    DOSSector(img, 18, 6)[4] = 60;

    Opened vol;
    ASSERT_EQ(vol.Open(img), kDIErrNone);
    ASSERT_EQ(FileNames(vol.FS()), (std::vector<std::string>{ "BEFORE", "LOOPS", "OFFDISK", "AFTER" }));
    for (const char* bad : { "LOOPS", "OFFDISK" }) {
        A2File* pFile = vol.FS()->GetFileByName(bad);
        EXPECT_EQ(pFile->GetQuality(), A2File::kFileDamaged) << bad;
        // A broken chain gives length 0, not the part that could be read before the break, and the
        // file stays in the listing with its damaged mark.
        EXPECT_EQ(pFile->GetDataLength(), 0) << bad;
        EXPECT_TRUE(ReadAll(pFile).empty());
    }
    A2File* pAfter = vol.FS()->GetFileByName("AFTER");
    EXPECT_EQ(pAfter->GetQuality(), A2File::kFileGood);
    EXPECT_EQ(ReadAll(pAfter), Stored(Pattern(600, 4)));
    EXPECT_EQ(ReadAll(vol.FS()->GetFileByName("BEFORE")), Stored(Pattern(600, 1)));
    // Two damaged files produce a single note.
    EXPECT_STREQ(vol.Img()->GetNotes(), "- WARNING: One or more files are damaged.\n");
}

/*
 * A data disk made by the word processor itself. Names, lengths and contents come from an independent
 * reading of its catalog and sector chains (a short script of our own).
 */
TEST(GutenbergFixtures, DataDiskMatchesAnIndependentReading)
{
    const std::filesystem::path path = testcommon::FixturePath("images/AppleCommander/Gutenberg_side1.DSK");
    if (!std::filesystem::exists(path))
        GTEST_SKIP() << "fixture not present: " << path;

    Opened vol;
    ASSERT_EQ(vol.OpenPath(path.string()), kDIErrNone);
    ASSERT_EQ(vol.Img()->GetFSFormat(), DiskImg::kFormatGutenberg);
    EXPECT_STREQ(vol.FS()->GetVolumeName(), "GB/MASTER");
    EXPECT_EQ(vol.FS()->GetFileCount(), 41);
    const std::vector<std::string> names = FileNames(vol.FS());
    // At 15 entries a sector, 41 files need at least three catalog sectors, so finding the last
    // name shows that the catalog chain was followed beyond its first sector.
    EXPECT_EQ(names.front(), "DIR");
    EXPECT_EQ(names.back(), "FONT.Q");
    // Two entries of the first catalog sector are marked unused (sector byte 0x40).
    EXPECT_EQ(vol.FS()->GetFileByName("COPY"), nullptr);
    EXPECT_EQ(vol.FS()->GetFileByName("HERVE"), nullptr);

    // The lengths are whole sectors of 250 bytes, so padding is part of the hashed contents: DIR
    // is 3 sectors, PAINT 32, UTEX2 29 and FONT.Q 1.
    struct Expected {
        const char* name;
        long length;
        const char* sha256;
    } cases[] = {
        { "DIR", 750, "d027f02a6ce087930ec61eecaf69fd40ec1ee9fdb4e2bcdb3cacba2d23092f7b" },
        { "PAINT", 8000, "3cb51f111fb580026e4a2181c473d0c2fef03ab4a7f6699bc66c7f33dc977bfb" },
        { "UTEX2", 7250, "c85a45711a0348f135486b483d75163a307ad0fee4c015556e37f79d47667f9d" },
        { "FONT.Q", 250, "1a5ce2eb33e4dcd8bf09a57d740649e2aec359dc2c0fd952ac0d19d4a63d0c42" },
    };
    for (const Expected& e : cases) {
        SCOPED_TRACE(e.name);
        A2File* pFile = vol.FS()->GetFileByName(e.name);
        ASSERT_NE(pFile, nullptr);
        EXPECT_EQ(pFile->GetDataLength(), e.length);
        EXPECT_EQ(Sha256(ReadAll(pFile)), e.sha256);
    }
    // The table samples four files; this loop goes through the rest as well, so a chain wrongly
    // judged broken in a file outside the table would still be noticed.
    for (A2File* p = vol.FS()->GetNextFile(nullptr); p != nullptr; p = vol.FS()->GetNextFile(p))
        EXPECT_EQ(p->GetQuality(), A2File::kFileGood) << p->GetPathName();
}
