/* Apple partition maps: recognition, every entry as a sub-volume, shortened and bad entries. */
#include "PartitionTestUtil.h"

using namespace DiskImgLib;
using namespace parttest;

namespace {

// Builds small disks in memory with an Apple partition map and checks what is recognised, which
// sub-volumes open and what notes bad entries leave. StandardDisk makes the disk that several
// tests share, RunTestFS runs the recogniser alone, and Opened takes an image through the whole
// open. File contents come from seeds, so a test can rebuild the bytes a partition must hold from
// the seed it was made with. The damage tests change one part of a good layout, or write the
// entries one by one.
constexpr long kDiskBlocks = 2048;

// README uses the seed itself and CODE the next one. Callers on the same disk therefore pass seeds
// two apart (1, 3, 5), so that no two files share a seed and a read from the wrong partition
// shows.
std::vector<FileSpec> Files(unsigned seed)
{
    return { { "README", 0x04, Pattern(900, seed) }, { "CODE", 0x06, Pattern(3000, seed + 1) } };
}

/* A 2048-block disk: the map, two ProDOS partitions, a DOS 3.3 one and the free rest. */
std::vector<uint8_t> StandardDisk()
{
    std::vector<uint8_t> img(kDiskBlocks * kBlk, 0);
    std::vector<uint8_t> pro1, pro2, dos;
    EXPECT_EQ(MakeProDOS(300, "FIRST", Files(1), &pro1), kDIErrNone);
    EXPECT_EQ(MakeProDOS(200, "SECOND", Files(3), &pro2), kDIErrNone);
    // 35 tracks of 16 sectors are 560 sectors of 256 bytes, which is the 280 blocks given to this
    // partition in the map.
    EXPECT_EQ(MakeDOS(35, 16, Files(5), &dos), kDIErrNone);
    // The partitions follow each other without a gap: 64 + 300 = 364, + 200 = 564, + 280 = 844, +
    // 1204 = 2048, the end of the disk.
    PutMacPartMap(img.data(), kDiskBlocks,
                  { { 64, 300, "First", "Apple_PRODOS" }, { 364, 200, "Second", "Apple_PRODOS" },
                    { 564, 280, "Dos", "Apple_Unknown" }, { 844, 1204, "Extra", "Apple_Free" } });
    memcpy(&img[64 * kBlk], pro1.data(), pro1.size());
    memcpy(&img[364 * kBlk], pro2.data(), pro2.size());
    memcpy(&img[564 * kBlk], dos.data(), dos.size());
    return img;
}

DIError RunTestFS(std::vector<uint8_t>& img)
{
    DiskImg di;
    EXPECT_EQ(di.OpenImageFromBufferRO(img.data(), (long) img.size()), kDIErrNone);
    EXPECT_EQ(di.AnalyzeImage(), kDIErrNone);
    // Starts as DOS order so that the ProDOS order expected below can only have been set by
    // TestFS.
    DiskImg::SectorOrder order = DiskImg::kSectorOrderDOS;
    DiskImg::FSFormat format = DiskImg::kFormatUnknown;
    const DIError dierr = DiskFSMacPart::TestFS(&di, &order, &format, DiskFS::kLeniencyNone);
    if (dierr == kDIErrNone) {
        EXPECT_EQ(order, DiskImg::kSectorOrderProDOS);
        EXPECT_EQ(format, DiskImg::kFormatMacPart);
    }
    return dierr;
}

}  // namespace

TEST(MacPartRecognition, DriverDescriptorAndFirstEntry)
{
    struct Case {
        const char* what;
        // 2,048 blocks are accepted and 2,047 are not.
        long blocks;
        // The block size and count in the driver record. A zero count passes with a size of 512 or
        // 0, but a zero size with a count set is refused, and so is a size of 1024.
        uint16_t blkSize;
        uint32_t blkCount;
        // The number of entries the map claims to have: 256 is the largest accepted, and 0 is
        // refused.
        uint32_t mapCount;
        bool pmSig;
        DIError expect;
    } cases[] = {
        { "ordinary map", 2048, 512, 2048, 3, true, kDIErrNone },
        { "2047 blocks", 2047, 512, 2047, 3, true, kDIErrFilesystemNotFound },
        { "zeroed driver record", 2048, 0, 0, 3, true, kDIErrNone },
        { "partially zeroed driver record", 2048, 512, 0, 3, true, kDIErrNone },
        { "1024-byte device blocks", 2048, 1024, 2048, 3, true, kDIErrFilesystemNotFound },
        { "size zero, count set", 2048, 0, 2048, 3, true, kDIErrFilesystemNotFound },
        { "no entry signature", 2048, 512, 2048, 3, false, kDIErrFilesystemNotFound },
        { "map of 0 entries", 2048, 512, 2048, 0, true, kDIErrFilesystemNotFound },
        { "map of 256 entries", 2048, 512, 2048, 256, true, kDIErrNone },
        { "map of 257 entries", 2048, 512, 2048, 257, true, kDIErrFilesystemNotFound },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> img(c.blocks * kBlk, 0);
        PutMacPartDDR(img.data(), c.blkSize, c.blkCount);
        // Only the first entry is written, even where the map claims 3 or 256. The accepted cases
        // show that recognition doesn't depend on the later ones.
        PutMacPartEntry(img.data(), 0, c.mapCount, 1, 63, "Apple", "Apple_partition_map");
        // The first entry sits in block 1 and opens with its signature. Breaking one byte after
        // the entry is complete leaves the signature as the sole reason for refusal.
        if (!c.pmSig)
            img[kBlk] = 'X';
        EXPECT_EQ(RunTestFS(img), c.expect);
    }

    // Without the "ER" signature nothing else is looked at.
    std::vector<uint8_t> img = StandardDisk();
    img[0] = 'X';
    EXPECT_EQ(RunTestFS(img), kDIErrFilesystemNotFound);
}

TEST(MacPartRecognition, NeverInsideAnotherImage)
{
    // The same map bytes as a partition of a larger image are just data.
    std::vector<uint8_t> inner = StandardDisk();
    std::vector<uint8_t> outer(4200 * kBlk, 0);
    // The partition covers blocks 100 to 2,147 of 4,200, so the inner disk is there in full.
    // Nothing but its place inside another image can cause the different result.
    PutMicroDriveMap(outer.data(), { { 100, (uint32_t) kDiskBlocks, "", "" } }, {});
    memcpy(&outer[100 * kBlk], inner.data(), inner.size());

    Opened vol;
    ASSERT_EQ(vol.Open(outer), kDIErrNone);
    EXPECT_EQ(vol.Img()->GetFSFormat(), DiskImg::kFormatMicroDrive);
    ASSERT_EQ(vol.Subs().size(), 1u);
    EXPECT_NE(vol.Subs()[0]->GetDiskImg()->GetFSFormat(), DiskImg::kFormatMacPart);
    // Had the inner map been followed, its partitions would show up here.
    EXPECT_TRUE(Opened::SubsOf(vol.Subs()[0]).empty());
}

TEST(MacPartVolumes, EveryEntryBecomesASubVolume)
{
    std::vector<uint8_t> img = StandardDisk();
    Opened vol;
    ASSERT_EQ(vol.Open(img), kDIErrNone);
    ASSERT_EQ(vol.Img()->GetFSFormat(), DiskImg::kFormatMacPart);
    EXPECT_STREQ(vol.FS()->GetVolumeName(), "[MacPartition]");
    EXPECT_STREQ(vol.FS()->GetVolumeID(), "[MacPartition]");
    EXPECT_EQ(vol.FS()->GetBareVolumeName(), nullptr);
    EXPECT_FALSE(vol.FS()->GetReadWriteSupported());
    EXPECT_FALSE(vol.FS()->GetFSDamaged());
    // Left unset on purpose: the call is expected to fail, and the values are not read.
    long total, freeUnits;
    int unit;
    EXPECT_EQ(vol.FS()->GetFreeSpaceCount(&total, &freeUnits, &unit), kDIErrNotSupported);
    EXPECT_EQ(vol.FS()->GetFileCount(), 0);

    // The map's own entry and the free space show as unknown volumes named after their types.
    EXPECT_EQ(SubNames(vol.FS()),
              (std::vector<std::string>{ "[Apple_partition_map]", "FIRST", "SECOND", "DOS254", "[Apple_Free]" }));
    // Index 0 is the map's own entry, so the partitions listed in StandardDisk start at index 1.
    const std::vector<DiskFS*> subs = vol.Subs();
    EXPECT_STREQ(subs[4]->GetVolumeID(), "Unknown FS - Apple_Free");
    EXPECT_STREQ(subs[4]->GetDiskImg()->GetNotes(), "- Partition name='Extra' type='Apple_Free'.\n");
    EXPECT_EQ(subs[4]->GetDiskImg()->GetNumBlocks(), 1204);

    // Each partition is its own image over its blocks, read through to the files.
    EXPECT_EQ(subs[1]->GetDiskImg()->GetNumBlocks(), 300);
    EXPECT_EQ(subs[1]->GetDiskImg()->GetParentImg(), vol.Img());
    EXPECT_EQ(ReadAll(subs[1]->GetFileByName("README")), Pattern(900, 1));
    // SECOND was made with Files(3), so its CODE has seed 3 + 1 = 4.
    EXPECT_EQ(ReadAll(subs[2]->GetFileByName("CODE")), Pattern(3000, 4));
    // The map calls this partition Apple_Unknown, yet it opens as DOS 3.3: the contents decide the
    // filesystem, not the type in the map.
    EXPECT_EQ(subs[3]->GetDiskImg()->GetFSFormat(), DiskImg::kFormatDOS33);
    EXPECT_EQ(ReadAll(subs[3]->GetFileByName("README")), Pattern(900, 5));
    // The container's notes are for entries that were shortened or skipped. Partition names go
    // into the notes of the sub-images.
    EXPECT_STREQ(vol.Img()->GetNotes(), "");

    // The container's map shows every block as embedded volumes.
    const DiskFS::VolumeUsage* pUsage = vol.FS()->GetVolumeUsage();
    ASSERT_EQ(pUsage->GetTotalChunks(), kDiskBlocks);
    // One block from each kind of area: the driver record, the map, the inside of Second (364 to
    // 563) and the free space at the end.
    for (long block : { 0L, 1L, 500L, kDiskBlocks - 1 }) {
        DiskFS::VolumeUsage::ChunkState state;
        ASSERT_EQ(pUsage->GetChunkState(block, &state), kDIErrNone);
        EXPECT_TRUE(state.isUsed && state.isMarkedUsed);
        EXPECT_EQ(state.purpose, DiskFS::VolumeUsage::kPurposeEmbedded);
    }

    // A parameter set on the container reaches every partition's volume.
    vol.FS()->SetParameter(DiskFS::kParmProDOSAllocSparse, 0);
    for (DiskFS* pSub : subs)
        EXPECT_EQ(pSub->GetParameter(DiskFS::kParmProDOSAllocSparse), 0);
}

TEST(MacPartVolumes, ScanModes)
{
    std::vector<uint8_t> img = StandardDisk();
    {
        Opened vol;
        ASSERT_EQ(vol.Open(img, true, DiskFS::kSubVolScanOff), kDIErrNone);
        EXPECT_TRUE(vol.Subs().empty());
        DiskFS::VolumeUsage::ChunkState state;
        ASSERT_EQ(vol.FS()->GetVolumeUsage()->GetChunkState(100, &state), kDIErrNone);
        // The usage map doesn't depend on the scan: block 100 counts as embedded although no
        // sub-volume was opened.
        EXPECT_EQ(state.purpose, DiskFS::VolumeUsage::kPurposeEmbedded);
    }
    {
        // Headers only: the partitions are there, their files are not read.
        Opened vol;
        ASSERT_EQ(vol.Open(img, true, DiskFS::kSubVolScanHeadersOnly), kDIErrNone);
        const std::vector<DiskFS*> subs = vol.Subs();
        // The map entry and the free space are counted here too, as in a full scan.
        ASSERT_EQ(subs.size(), 5u);
        EXPECT_STREQ(subs[1]->GetVolumeName(), "FIRST");
        EXPECT_EQ(subs[1]->GetFileByName("README"), nullptr);
        EXPECT_EQ(subs[1]->GetSubVolumeScanMode(), DiskFS::kSubVolScanHeadersOnly);   // inherited
    }
}

TEST(MacPartVolumes, PartitionPastTheEndIsShortened)
{
    // 100,000 blocks from block 64 on a 50,000-block disk: 49,936 blocks remain.
    std::vector<uint8_t> img(50000 * kBlk, 0);
    PutMacPartMap(img.data(), 50000, { { 64, 100000, "Big", "Apple_PRODOS" } });
    std::vector<uint8_t> pro;
    ASSERT_EQ(MakeProDOS(1000, "BIG", Files(9), &pro), kDIErrNone);
    memcpy(&img[64 * kBlk], pro.data(), pro.size());

    Opened vol;
    ASSERT_EQ(vol.Open(img), kDIErrNone);
    EXPECT_STREQ(vol.Img()->GetNotes(), "- Reduced partition 'Big' (Apple_PRODOS) from 100000 blocks to 49936.\n");
    ASSERT_EQ(vol.Subs().size(), 2u);
    // The size is that of the shortened partition, not of the 1,000-block volume inside it.
    EXPECT_EQ(vol.Subs()[1]->GetDiskImg()->GetNumBlocks(), 49936);
    EXPECT_STREQ(vol.Subs()[1]->GetVolumeName(), "BIG");
}

/* Entries that cannot hold a volume are skipped with a note; the good ones still open. */
TEST(MacPartDamage, BadEntriesSkippedOthersOpen)
{
    struct Case {
        const char* what;
        // The disk's last block is 2,047, so a start of 2,048 is already past the end. "Over"
        // takes blocks 100 to 499 and meets First at 64 to 363; "Map" takes 10 to 29, inside the
        // map's own 1 to 63. "All" overlaps First as well, but the note must name the map. The
        // start 0xfffffff0 would be -16 as a signed 32-bit number, so it has to be compared as a
        // large positive one.
        Part bad;
        const char* reason;
    } cases[] = {
        { "starts past the end", { 5000, 100, "Gone", "Apple_PRODOS" }, "it starts past the end of the disk" },
        { "starts at the end", { 2048, 100, "Edge", "Apple_PRODOS" }, "it starts past the end of the disk" },
        { "no blocks", { 900, 0, "Empty", "Apple_PRODOS" }, "it holds no blocks" },
        { "overlaps the first", { 100, 400, "Over", "Apple_PRODOS" }, "it overlaps another partition" },
        { "covers the whole disk", { 0, 2048, "All", "Apple_PRODOS" }, "it contains the partition map" },
        { "overlaps the map entry", { 10, 20, "Map", "Apple_PRODOS" }, "it overlaps another partition" },
        { "huge start and count", { 0xfffffff0, 0xffffffff, "Wrap", "Apple_HFS" }, "it starts past the end of the disk" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> img(kDiskBlocks * kBlk, 0);
        std::vector<uint8_t> pro1, pro2;
        ASSERT_EQ(MakeProDOS(300, "FIRST", Files(1), &pro1), kDIErrNone);
        ASSERT_EQ(MakeProDOS(200, "LAST", Files(3), &pro2), kDIErrNone);
        // The bad entry stands between two good ones, so Last opens only if the scan goes on after
        // the skip.
        PutMacPartMap(img.data(), kDiskBlocks,
                      { { 64, 300, "First", "Apple_PRODOS" }, c.bad, { 1400, 200, "Last", "Apple_PRODOS" } });
        memcpy(&img[64 * kBlk], pro1.data(), pro1.size());
        memcpy(&img[1400 * kBlk], pro2.data(), pro2.size());

        Opened vol;
        ASSERT_EQ(vol.Open(img), kDIErrNone);
        // A skipped entry leaves no placeholder, unlike a partition whose contents can't be read.
        EXPECT_EQ(SubNames(vol.FS()), (std::vector<std::string>{ "[Apple_partition_map]", "FIRST", "LAST" }));
        // Entries are numbered from 1 with the map's own first and First second, which makes the
        // bad one number 3.
        const std::string expectNote = "- WARNING: Partition 3 '" + c.bad.name + "' (" + c.bad.type +
                                       ") skipped as a bad partition: " + c.reason + ".\n";
        EXPECT_EQ(std::string(vol.Img()->GetNotes()), expectNote);
        EXPECT_EQ(ReadAll(vol.Subs()[2]->GetFileByName("CODE")), Pattern(3000, 4));
    }
}

TEST(MacPartDamage, JunkEntriesAndControlCharacters)
{
    // A map that claims 256 entries of which only two were written: the zeroed rest are skipped.
    std::vector<uint8_t> img(kDiskBlocks * kBlk, 0);
    std::vector<uint8_t> pro;
    ASSERT_EQ(MakeProDOS(300, "ONLY", Files(1), &pro), kDIErrNone);
    PutMacPartDDR(img.data(), 512, kDiskBlocks);
    PutMacPartEntry(img.data(), 0, 256, 1, 63, "Apple", "Apple_partition_map");
    // Each entry takes one block, so 256 of them fill blocks 1 to 256. The partition starts at 300
    // to stay clear of the map.
    PutMacPartEntry(img.data(), 1, 256, 300, 300, "Only", "Apple_PRODOS");
    // The name holds a terminal escape sequence. With a count of 0 the entry is skipped, which is
    // what brings its name into the notes.
    PutMacPartEntry(img.data(), 2, 256, 0, 0, "Esc\x1b[2J", "Apple_Free");
    memcpy(&img[300 * kBlk], pro.data(), pro.size());

    Opened vol;
    ASSERT_EQ(vol.Open(img), kDIErrNone);
    EXPECT_EQ(SubNames(vol.FS()), (std::vector<std::string>{ "[Apple_partition_map]", "ONLY" }));
    const std::string notes = vol.Img()->GetNotes();
    // Of the 256 entries, the map and "Only" are good. The other 254 are the zeroed ones and the
    // "Esc" entry, which holds no blocks either.
    EXPECT_EQ(CountOf(notes, "skipped as a bad partition: it holds no blocks"), 254u);
    // Control characters from the disk do not reach the notes.
    EXPECT_NE(notes.find("Partition 3 'Esc?[2J' (Apple_Free) skipped"), std::string::npos);
    EXPECT_EQ(notes.find('\x1b'), std::string::npos);
}

TEST(MacPartDamage, UnreadablePartitionBecomesPlaceholder)
{
    // A Gutenberg-looking catalog in a 20-track partition whose chain runs off the partition:
    // recognised, but its catalog cannot be read, so a placeholder keeps the partition visible.
    std::vector<uint8_t> img(kDiskBlocks * kBlk, 0);
    // 160 blocks are 320 sectors of 256 bytes, or 20 tracks of 16, so the valid tracks are 0 to
    // 19.
    PutMacPartMap(img.data(), kDiskBlocks, { { 64, 160, "Words", "Apple_Unknown" } });
    // Track 17, sector 7 of the partition, counted from its start at block 64: sector 279 of 320.
    uint8_t* cat = &img[64 * kBlk + (17 * 16 + 7) * kSct];
    // These two bytes give the sector's own track and sector, 17 and 7; the next two are the link
    // onwards.
    cat[2] = 17;
    cat[3] = 7;
    cat[4] = 25;     // a track this partition does not have
    cat[5] = 0;
    // Marks the last byte of each 16-byte row, offsets 15, 31 and so on up to 255, over the whole
    // sector.
    for (int row = 0; row < 16; row++)
        cat[row * 16 + 15] = 0x8d;

    Opened vol;
    ASSERT_EQ(vol.Open(img), kDIErrNone);
    const std::vector<DiskFS*> subs = vol.Subs();
    ASSERT_EQ(subs.size(), 2u);
    // The failed open must not leave the recognised format behind: the placeholder reports an
    // unknown one.
    EXPECT_EQ(subs[1]->GetDiskImg()->GetFSFormat(), DiskImg::kFormatUnknown);
    EXPECT_STREQ(subs[1]->GetVolumeName(), "[Unknown]");
    EXPECT_STREQ(subs[1]->GetDiskImg()->GetNotes(), "- Partition name='Words' type='Apple_Unknown'.\n");
    EXPECT_EQ(subs[1]->GetFileCount(), 0);
}

TEST(MacPartDamage, CancelledScanStopsTheContainer)
{
    std::vector<uint8_t> img = StandardDisk();
    DiskImg di;
    ASSERT_EQ(di.OpenImageFromBufferRO(img.data(), (long) img.size()), kDIErrNone);
    ASSERT_EQ(di.AnalyzeImage(), kDIErrNone);
    // The callback answers false from its first call, which asks for a stop. It is set after the
    // analysis and before Initialize, so it acts on the volume scan.
    di.SetScanProgressCallback([](void*, const char*, int) { return false; }, nullptr);
    // Declared after di, so the filesystem is deleted before the image it works on.
    std::unique_ptr<DiskFS> fs(di.OpenAppropriateDiskFS(true));
    fs->SetSubVolumeScanMode(DiskFS::kSubVolScanFull);
    // A cancel ends the whole container with an error; it isn't turned into a placeholder as an
    // unreadable partition is.
    EXPECT_EQ(fs->Initialize(&di, DiskFS::kInitModeFull), kDIErrCancelled);
}
