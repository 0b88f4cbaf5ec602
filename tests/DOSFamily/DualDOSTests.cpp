/* UNIDOS and OzDOS dual-volume disks and the wide DOS 3.3 volume. */
#include "DOSFamilyBuilders.h"
#include "Fixtures.h"
#include "PartitionTestUtil.h"
#include "Sha256.h"

#include <filesystem>

using namespace DiskImgLib;
using namespace parttest;

namespace {

// Two volumes of 50 tracks, 32 sectors a track and 256 bytes a sector: 2 * 50 * 32 * 256 = 819200.
// Half of it, 409600, is both the size of a single wide volume and the point where the second
// UNIDOS half begins.
constexpr size_t kDiskLen = 819200;

/* Byte offset of wide sector (track, sector) of UNIDOS half h in a DOS-order file. */
size_t UniOffset(int h, int track, int sector)
{
    // A wide track covers two 16-sector tracks, sectors 0 to 15 in the first and 16 to 31 in the
    // second, and half 1 starts 100 such tracks in. Wide sector (17, 31) of half 1 is therefore
    // (100 + 34 + 1) * 16 + 15 = sector 2175 of the file.
    return ((size_t) (100 * h + 2 * track + (sector > 15 ? 1 : 0)) * 16 + sector % 16) * kSct;
}

/* Byte offset of wide sector (track, sector) of the OzDOS volume in half h of each 512 bytes. */
size_t OzOffset(int h, int track, int sector)
{
    // The two volumes alternate sector by sector, so a wide track spans 64 file sectors. With h =
    // 1, (17, 31) is 17 * 64 + 62 + 1 = file sector 1151. Here h picks the lower or upper 256
    // bytes of each 512; it is not the index of the sub-volume, as the write test's table shows.
    return ((size_t) track * 64 + 2 * sector + h) * kSct;
}

/* A wide VTOC at (17, 0) and a catalog chain down track 17 with the given number of links to lower sectors. */
void PutRawCatalog(std::vector<uint8_t>& img, size_t (*offset)(int, int, int), int h, int links)
{
    // Bytes 1 and 2 point at the first catalog sector, (17, 31), and 0x34 and 0x35 give the
    // geometry of 50 tracks by 32 sectors. Nothing else is written, so the image has to be zeroed
    // beforehand for the chain to end where intended.
    uint8_t* vtoc = &img[offset(h, 17, 0)];
    vtoc[0x01] = 17;
    vtoc[0x02] = 31;
    vtoc[0x27] = 0x7a;
    vtoc[0x34] = 50;
    vtoc[0x35] = 32;
    // Sector 31 - i links to 30 - i, and the first sector left untouched ends the chain with its
    // zero link. With 3 links the chain runs 31, 30, 29, 28. The largest sensible count is 30,
    // which ends at sector 1; one more would link into the VTOC at sector 0.
    for (int i = 0; i < links; i++) {
        uint8_t* cat = &img[offset(h, 17, 31 - i)];
        cat[0x01] = 17;
        cat[0x02] = (uint8_t) (30 - i);
    }
}

// PROGRAM is filled from seed + 1, so a check on it has to use the seed one above the one passed
// here: Files(1) gives Pattern(4000, 2) and Files(5) gives Pattern(4000, 6). Volumes built from
// seeds that are not adjacent share no pattern seed.
std::vector<FileSpec> Files(unsigned seed)
{
    return { { "HELLO", 0x04, Pattern(500, seed) }, { "PROGRAM", 0x06, Pattern(4000, seed + 1) } };
}

// Calls one recognition function directly, so that its own verdict and leniency can be checked
// apart from the choice made by a normal open. pOrder works both ways: its value goes in as the
// order to try first and the resulting order comes back. pFormat is output alone, and stays
// kFormatUnknown if the test function does not set it.
DIError RunTest(FSTestFunc test, std::vector<uint8_t>& img, DiskFS::FSLeniency leniency,
                DiskImg::SectorOrder* pOrder = nullptr, DiskImg::FSFormat* pFormat = nullptr)
{
    DiskImg di;
    // EXPECT is used rather than ASSERT because a fatal assertion needs a function returning void.
    EXPECT_EQ(di.OpenImageFromBufferRO(img.data(), (long) img.size()), kDIErrNone);
    EXPECT_EQ(di.AnalyzeImage(), kDIErrNone);
    DiskImg::SectorOrder order = pOrder != nullptr ? *pOrder : DiskImg::kSectorOrderUnknown;
    DiskImg::FSFormat format = DiskImg::kFormatUnknown;
    const DIError dierr = test(&di, &order, &format, leniency);
    if (pOrder != nullptr)
        *pOrder = order;
    if (pFormat != nullptr)
        *pFormat = format;
    return dierr;
}

}  // namespace

// Builds one disk of each kind with different files in its two volumes, so a sub-volume mapped to
// the wrong sectors would show the wrong names or contents.
TEST(DualDOSVolumes, BothHalvesShownAndRead)
{
    struct Case {
        const char* what;
        DIError (*make)(const std::vector<FileSpec>&, const std::vector<FileSpec>&, std::vector<uint8_t>*);
        DiskImg::FSFormat format;
        const char* name;
    } cases[] = {
        { "UNIDOS", MakeUNIDOS, DiskImg::kFormatUNIDOS, "[UNIDOS]" },
        { "OzDOS", MakeOzDOS, DiskImg::kFormatOzDOS, "[OzDOS]" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> img;
        ASSERT_EQ(c.make(Files(1), { { "OTHER", 0x04, Pattern(300, 9) } }, &img), kDIErrNone);
        ASSERT_EQ(img.size(), kDiskLen);

        Opened vol;
        ASSERT_EQ(vol.Open(img), kDIErrNone);
        ASSERT_EQ(vol.Img()->GetFSFormat(), c.format);
        // The outer volume is seen as 100 tracks of 32 sectors, and each sub-volume below as 50 of
        // 32, so the two together account for the whole image.
        EXPECT_EQ(vol.Img()->GetNumSectPerTrack(), 32);
        EXPECT_EQ(vol.Img()->GetNumTracks(), 100);
        EXPECT_STREQ(vol.FS()->GetVolumeName(), c.name);
        EXPECT_STREQ(vol.FS()->GetVolumeID(), c.name);
        EXPECT_EQ(vol.FS()->GetBareVolumeName(), nullptr);
        EXPECT_FALSE(vol.FS()->GetReadWriteSupported());
        long total, freeUnits;
        int unit;
        // The container has no free space count of its own.
        EXPECT_EQ(vol.FS()->GetFreeSpaceCount(&total, &freeUnits, &unit), kDIErrNotSupported);

        ASSERT_EQ(SubNames(vol.FS()), (std::vector<std::string>{ "DOS001", "DOS002" }));
        const std::vector<DiskFS*> subs = vol.Subs();
        for (DiskFS* pSub : subs) {
            EXPECT_EQ(pSub->GetDiskImg()->GetFSFormat(), DiskImg::kFormatDOS33);
            EXPECT_EQ(pSub->GetDiskImg()->GetNumSectPerTrack(), 32);
            EXPECT_EQ(pSub->GetDiskImg()->GetNumTracks(), 50);
            EXPECT_FALSE(pSub->GetFSDamaged());
        }
        EXPECT_EQ(FileNames(subs[0]), (std::vector<std::string>{ "HELLO", "PROGRAM" }));
        // The first volume was built with Files(1), so PROGRAM carries seed 2.
        EXPECT_EQ(ReadAll(subs[0]->GetFileByName("PROGRAM")), Pattern(4000, 2));
        EXPECT_EQ(FileNames(subs[1]), (std::vector<std::string>{ "OTHER" }));
        EXPECT_EQ(ReadAll(subs[1]->GetFileByName("OTHER")), Pattern(300, 9));
        EXPECT_STREQ(vol.Img()->GetNotes(), "");

        // With the sub-volume scan off the disk must still open, with an empty list of
        // sub-volumes. The usage map then counts 819200 / 1600 = 512 bytes a chunk, although the
        // geometry is given in 256-byte sectors.
        Opened off;
        ASSERT_EQ(off.Open(img, true, DiskFS::kSubVolScanOff), kDIErrNone);
        EXPECT_TRUE(off.Subs().empty());
        EXPECT_EQ(off.FS()->GetVolumeUsage()->GetTotalChunks(), 1600);
    }
}

// One half on its own, 50 * 32 * 256 = 409600 bytes, opens directly as DOS 3.3 with no container
// around it. Files(3) puts seed 4 in PROGRAM.
TEST(DualDOSVolumes, WideVolumeIsPlainDOS)
{
    std::vector<uint8_t> img;
    ASSERT_EQ(MakeWideDOS(Files(3), &img), kDIErrNone);
    ASSERT_EQ(img.size(), kDiskLen / 2);
    Opened vol;
    ASSERT_EQ(vol.Open(img), kDIErrNone);
    EXPECT_EQ(vol.Img()->GetFSFormat(), DiskImg::kFormatDOS33);
    EXPECT_EQ(vol.Img()->GetNumSectPerTrack(), 32);
    EXPECT_EQ(vol.Img()->GetNumTracks(), 50);
    EXPECT_STREQ(vol.FS()->GetVolumeName(), "DOS254");
    EXPECT_EQ(ReadAll(vol.FS()->GetFileByName("PROGRAM")), Pattern(4000, 4));

    // The wide test takes only 400 KB images, and the dual tests only 800 KB ones.
    std::vector<uint8_t> dual;
    ASSERT_EQ(MakeUNIDOS(Files(1), Files(2), &dual), kDIErrNone);
    // High leniency is used for the refusals so that they cannot be put down to a strict score.
    EXPECT_EQ(RunTest(DiskFSUNIDOS::TestWideFS, dual, DiskFS::kLeniencyHigh), kDIErrFilesystemNotFound);
    EXPECT_EQ(RunTest(DiskFSUNIDOS::TestFS, img, DiskFS::kLeniencyHigh), kDIErrFilesystemNotFound);
    EXPECT_EQ(RunTest(DiskFSOzDOS::TestFS, img, DiskFS::kLeniencyHigh), kDIErrFilesystemNotFound);
}

// The score depends on the better of the two catalog chains: three links pass without leniency,
// and two pass with high leniency. A chain with no links in either half fails at both levels, and
// a loop in one half rejects the disk even when the other half is complete.
TEST(DualDOSRecognition, UNIDOSCatalogScores)
{
    struct Case {
        const char* what;
        int links1, links2;
        bool loop2;
        DIError none, high;
    } cases[] = {
        { "full chains", 30, 30, false, kDIErrNone, kDIErrNone },
        { "second half short, first full", 30, 0, false, kDIErrNone, kDIErrNone },
        { "three links at best", 3, 2, false, kDIErrNone, kDIErrNone },
        { "two links at best", 2, 1, false, kDIErrFilesystemNotFound, kDIErrNone },
        { "no links", 0, 0, false, kDIErrFilesystemNotFound, kDIErrFilesystemNotFound },
        { "second half loops", 30, 30, true, kDIErrFilesystemNotFound, kDIErrFilesystemNotFound },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> img(kDiskLen, 0);
        PutRawCatalog(img, UniOffset, 0, c.links1);
        PutRawCatalog(img, UniOffset, 1, c.links2);
        // This relies on links2 being 30, which makes sector 1 the end of the chain. With a
        // shorter chain the link would sit in a sector that the walk does not reach, and there
        // would be no loop.
        if (c.loop2) {
            // The last catalog sector points back to the first.
            img[UniOffset(1, 17, 1) + 1] = 17;
            img[UniOffset(1, 17, 1) + 2] = 31;
        }
        DiskImg::FSFormat format;
        EXPECT_EQ(RunTest(DiskFSUNIDOS::TestFS, img, DiskFS::kLeniencyNone, nullptr, &format), c.none);
        EXPECT_EQ(RunTest(DiskFSUNIDOS::TestFS, img, DiskFS::kLeniencyHigh), c.high);
        // The format means something only after acceptance, so it is left unchecked for the
        // refused cases.
        if (c.none == kDIErrNone) {
            EXPECT_EQ(format, DiskImg::kFormatUNIDOS);
        }
    }
}

// Unlike UNIDOS, the weaker half decides: 30/4 and 4/30 both fail although one chain is complete.
// Each pair is tried at both leniency levels with the same expected result, so leniency does not
// lower the limit of five.
TEST(DualDOSRecognition, OzDOSNeedsFiveGoodLinksInEachHalf)
{
    struct Case {
        int links1, links2;
        DIError expect;
    } cases[] = {
        { 5, 5, kDIErrNone }, { 4, 4, kDIErrFilesystemNotFound }, { 30, 4, kDIErrFilesystemNotFound },
        { 4, 30, kDIErrFilesystemNotFound }, { 30, 30, kDIErrNone },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.links1 << "/" << c.links2);
        std::vector<uint8_t> img(kDiskLen, 0);
        PutRawCatalog(img, OzOffset, 0, c.links1);
        PutRawCatalog(img, OzOffset, 1, c.links2);
        for (DiskFS::FSLeniency leniency : { DiskFS::kLeniencyNone, DiskFS::kLeniencyHigh }) {
            DiskImg::FSFormat format = DiskImg::kFormatUnknown;
            EXPECT_EQ(RunTest(DiskFSOzDOS::TestFS, img, leniency, nullptr, &format), c.expect);
            if (c.expect == kDIErrNone) {
                EXPECT_EQ(format, DiskImg::kFormatOzDOS);
            }
        }
    }

    // An order that already fits is kept as it is.
    std::vector<uint8_t> img;
    ASSERT_EQ(MakeOzDOS(Files(1), Files(2), &img), kDIErrNone);
    // The log has to exist before the call to catch its messages. The returned order alone would
    // not tell a first try from a later search that ended at the same order, which is why the
    // message is checked too.
    DebugLog log;
    DiskImg::SectorOrder order = DiskImg::kSectorOrderDOS;
    ASSERT_EQ(RunTest(DiskFSOzDOS::TestFS, img, DiskFS::kLeniencyNone, &order), kDIErrNone);
    EXPECT_EQ(order, DiskImg::kSectorOrderDOS);
    EXPECT_TRUE(log.Contains("OzDOS accepted FirstTry value"));
}

TEST(DualDOSVolumes, HalfThatCannotBeOpenedLeavesTheOther)
{
    // The second half's VTOC is valid but its catalog has no chain: the disk passes as UNIDOS on the
    // first half's score, yet the second half alone is not recognisable.
    std::vector<uint8_t> img;
    ASSERT_EQ(MakeUNIDOS(Files(1), Files(2), &img), kDIErrNone);
    // Clearing the link in the first catalog sector cuts the chain down to zero links, while the
    // VTOC still points at that sector. The first half keeps its complete chain, which is enough
    // for the better-half score.
    img[UniOffset(1, 17, 31) + 1] = 0;
    img[UniOffset(1, 17, 31) + 2] = 0;
    Opened vol;
    ASSERT_EQ(vol.Open(img), kDIErrNone);
    ASSERT_EQ(vol.Img()->GetFSFormat(), DiskImg::kFormatUNIDOS);
    EXPECT_EQ(SubNames(vol.FS()), (std::vector<std::string>{ "DOS001" }));
    // The note numbers volumes from 1, so the second half, index 1, is volume 2.
    EXPECT_STREQ(vol.Img()->GetNotes(),
                 "- WARNING: DOS volume 2 of this disk could not be opened: filesystem type not supported.\n");
    EXPECT_EQ(ReadAll(vol.Subs()[0]->GetFileByName("HELLO")), Pattern(500, 1));
}

/* A file written into one half reaches only that half's sectors and survives a fresh open. */
TEST(DualDOSWrite, FileWrittenIntoOneHalf)
{
    // The predicates work on raw file offsets: UNIDOS halves split at the middle of the file,
    // OzDOS volumes at the middle of each 512 bytes. For OzDOS the first volume owns the upper 256
    // bytes, so writing to it must leave offsets with off % 512 < 256 alone.
    struct Case {
        const char* what;
        DIError (*make)(const std::vector<FileSpec>&, const std::vector<FileSpec>&, std::vector<uint8_t>*);
        int writeIdx;
        bool (*isOtherHalf)(size_t offset);    // bytes the write must not touch
    } cases[] = {
        { "UNIDOS second half", MakeUNIDOS, 1, [](size_t off) { return off < kDiskLen / 2; } },
        { "UNIDOS first half", MakeUNIDOS, 0, [](size_t off) { return off >= kDiskLen / 2; } },
        { "OzDOS first volume", MakeOzDOS, 0, [](size_t off) { return off % 512 < 256; } },
        { "OzDOS second volume", MakeOzDOS, 1, [](size_t off) { return off % 512 >= 256; } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string path = dir.File("dual.do");
        std::vector<uint8_t> img;
        ASSERT_EQ(c.make(Files(1), Files(5), &img), kDIErrNone);
        ASSERT_TRUE(WriteHostFile(path, img));

        const std::vector<uint8_t> data = Pattern(20000, 12);
        {
            // The inner block closes the disk before the host file is read back, so the comparison
            // sees what reached the file and not what is still held in memory.
            Opened vol;
            ASSERT_EQ(vol.OpenPath(path, false), kDIErrNone);
            DiskFS* pHalf = vol.Subs().at(c.writeIdx);
            ASSERT_TRUE(pHalf->GetReadWriteSupported());
            ASSERT_EQ(AddFiles(pHalf, '\0', DiskFSDOS33::kStorageSeedling, { { "WRITTEN", 0x06, data } }),
                      kDIErrNone);
            // The flush goes through the outer volume although the write was made in a sub-volume,
            // so this also checks that the container passes changes on.
            ASSERT_EQ(vol.FS()->Flush(DiskImg::kFlushAll), kDIErrNone);
        }
        std::vector<uint8_t> after;
        ASSERT_TRUE(ReadHostFile(path, &after));
        // Equal sizes are required before the loop, which indexes both buffers with the same i.
        ASSERT_EQ(after.size(), img.size());
        size_t changedOther = 0, changedOwn = 0;
        for (size_t i = 0; i < after.size(); i++) {
            if (after[i] != img[i])
                (c.isOtherHalf(i) ? changedOther : changedOwn)++;
        }
        EXPECT_EQ(changedOther, 0u);
        // Only bytes that differ are counted, and a written byte may match what was there before,
        // so the limit is set at 10000 for 20000 bytes of data.
        EXPECT_GT(changedOwn, data.size() / 2);

        Opened vol;
        ASSERT_EQ(vol.OpenPath(path), kDIErrNone);
        const std::vector<DiskFS*> subs = vol.Subs();
        ASSERT_EQ(subs.size(), 2u);
        EXPECT_EQ(ReadAll(subs[c.writeIdx]->GetFileByName("WRITTEN")), data);
        EXPECT_FALSE(subs[c.writeIdx]->GetFSDamaged());
        EXPECT_EQ(subs[1 - c.writeIdx]->GetFileByName("WRITTEN"), nullptr);
        // The untouched volume is the one at 1 - writeIdx. Writing to index 0 leaves the second
        // volume, built with Files(5), so PROGRAM has seed 6; writing to index 1 leaves the first,
        // built with Files(1), with seed 2.
        EXPECT_EQ(ReadAll(subs[1 - c.writeIdx]->GetFileByName("PROGRAM")),
                  Pattern(4000, c.writeIdx == 0 ? 6 : 2));
    }
}

/*
 * 800 KB disks from another tool's test collection. The expected names, types, sector counts and
 * contents come from an independent reading of the two catalogs (a short script of our own that
 * follows each half's VTOC, catalog chain and track/sector lists).
 */
TEST(DualDOSFixtures, UniDOSDisksMatchAnIndependentReading)
{
    const std::filesystem::path dir = testcommon::FixturePath("images/AppleCommander");
    if (!std::filesystem::exists(dir))
        GTEST_SKIP() << "fixtures not present at " << dir;

    // half is the index of the sub-volume, 0 or 1, while files1 and files2 are the file counts of
    // both. A null sha256 limits the entry to name and type, and its length of -1 is then not
    // compared.
    struct Expected {
        const char* image;
        size_t files1, files2;
        int half;
        const char* name;
        uint32_t type;
        long length;
        const char* sha256;
    } cases[] = {
        { "UniDOS_3.3.dsk", 5, 3, 0, "HELLO", 0xfc, 67, "64e1bd811194294133ef202b2088687055e0df14692bfc8b220d953f7a86f348" },
        { "UniDOS_3.3.dsk", 5, 3, 0, "MFID", 0x06, 4848, "f32f6458d02e896c394914e3b23130ce4999c20e6b0f76850b980b26b0de607e" },
        { "UniDOS_3.3.dsk", 5, 3, 1, "FUD", 0x06, 6606, "0ab6a9391d599c1857c59bafe151f1a16d44b51fbcb7d3d8a495fbae7846b370" },
        { "D3110.dsk", 28, 46, 0, "HIGH SCHOOL CONFIDENTIAL", 0xfc, 14907,
          "4bceadb714e12110f0de08936a525076308f318afb3b5f9823edbed3a8a7c059" },
        { "D3110.dsk", 28, 46, 1, "MADVENTURE", 0x06, 30720,
          "6bfabfcbb47282e5184bee762826fba50ba2f312512d5cead772bd45a82486cf" },
        { "D3151.dsk", 21, 42, 0, "CHOPLIFTER", 0x06, -1, nullptr },
        { "D3151.dsk", 21, 42, 1, "PEST PATROL", 0x06, -1, nullptr },
    };
    for (const Expected& e : cases) {
        SCOPED_TRACE(std::string(e.image) + " " + e.name);
        Opened vol;
        ASSERT_EQ(vol.OpenPath((dir / e.image).string()), kDIErrNone);
        ASSERT_EQ(vol.Img()->GetFSFormat(), DiskImg::kFormatUNIDOS);
        const std::vector<DiskFS*> subs = vol.Subs();
        ASSERT_EQ(SubNames(vol.FS()), (std::vector<std::string>{ "DOS001", "DOS002" }));
        EXPECT_EQ(subs[0]->GetFileCount(), (long) e.files1);
        EXPECT_EQ(subs[1]->GetFileCount(), (long) e.files2);
        A2File* pFile = subs[e.half]->GetFileByName(e.name);
        // A missing file ends the whole test here, since the checks below use the pointer.
        ASSERT_NE(pFile, nullptr);
        EXPECT_EQ(pFile->GetFileType(), e.type);
        if (e.sha256 != nullptr) {
            EXPECT_EQ(pFile->GetDataLength(), e.length);
            EXPECT_EQ(testcommon::Sha256(ReadAll(pFile)), e.sha256);
        }
    }

    // The same listing in full for the small disk: names, types and catalog sector counts.
    Opened vol;
    ASSERT_EQ(vol.OpenPath((dir / "UniDOS_3.3.dsk").string()), kDIErrNone);
    std::string listing;
    for (DiskFS* pSub : vol.Subs()) {
        for (A2File* p = pSub->GetNextFile(nullptr); p != nullptr; p = pSub->GetNextFile(p)) {
            // The cast is unchecked and holds because the sub-volumes are DOS 3.3 file systems,
            // whose files are A2FileDOS objects; the sector count is not read through the A2File
            // base.
            const auto* pDOS = static_cast<A2FileDOS*>(p);
            listing += std::string(pSub->GetVolumeName()) + " " + p->GetPathName() + " " +
                       std::to_string(pDOS->GetLengthInSectors()) + "\n";
        }
    }
    // The counts include the track/sector list. MFID has 4848 bytes plus a 4-byte header, which
    // fills 19 data sectors, and one list sector makes 20. FUD, with 6606 + 4 bytes, needs 26 + 1
    // = 27. The string also fixes the order in which files are listed.
    EXPECT_EQ(listing,
              "DOS001 HELLO 2\nDOS001 FORMATTER 6\nDOS001 FORMATTER.OBJ 2\nDOS001 MFID 20\nDOS001 FUD 27\n"
              "DOS002 HELLO 2\nDOS002 MFID 20\nDOS002 FUD 27\n");
}
