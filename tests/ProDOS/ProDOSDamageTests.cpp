/*
 * Damaged ProDOS volumes: a volume made by the writer is broken on purpose, one way per case. Each
 * must open, list what can be read, read every fork without going astray, refuse writing when the
 * damage is real, and say why in the image's notes.
 */
#include "ProDOSTestUtil.h"

#include <functional>

using namespace prodostest;

namespace {

/* Where the interesting structures of the base volume ended up. */
struct Layout {
    // All block numbers here are 16 bits wide, as ProDOS stores them. The damage lambdas use them
    // to patch raw bytes without searching the directory again.
    uint16_t subKey = 0;          // SUB's key block
    uint16_t subEntryBlock = 0;   // the volume directory block holding SUB's entry
    // Slot within subEntryBlock as Entry() counts it: slot 0 is the first one after the block's
    // two links, which in a directory's first block is the header.
    int subEntryIdx = 0;
    uint16_t saplingKey = 0;
    uint16_t treeKey = 0;
    uint16_t forkedKey = 0;
    uint16_t seedEntryBlock = 0;
    int seedEntryIdx = 0;
    uint16_t innerEntryBlock = 0; // SUB's block holding SUB:INNER
    int innerEntryIdx = 0;
};

// Builds the undamaged volume and records where its parts landed. The positions are read back from
// the open volume, not written down as constants, so the cases still hit the right bytes if blocks
// are allocated in another order.
std::vector<uint8_t> MakeBase(Layout* pLayout)
{
    // 800 blocks of 512 bytes. The cases rely on this size: 900 and 60000 are outside the image,
    // while 250 is inside it.
    std::vector<uint8_t> bytes = MakeFormatted(800, "DAMAGE");
    Volume vol;
    EXPECT_EQ(vol.Open(bytes), kDIErrNone);
    std::vector<uint8_t> rsrc = Pattern(900, 4);
    // The sizes choose the storage form. 100 bytes fit in one block, so the entry points straight
    // at the data. 5000 bytes take 10 blocks behind one index block. 130 KB is 260 blocks, more
    // than the 256 one index block can address, so TREE needs a master index block.
    EXPECT_EQ(AddFile(vol.FS(), "SEED", Pattern(100, 1)), kDIErrNone);
    EXPECT_EQ(AddFile(vol.FS(), "SAPLING", Pattern(5000, 2)), kDIErrNone);
    EXPECT_EQ(AddFile(vol.FS(), "TREE", Pattern(130 * 1024, 3)), kDIErrNone);
    // The resource fork makes this an extended file: its key block holds one small record per
    // fork, the data fork's at offset 0 and the resource fork's at 0x100.
    EXPECT_EQ(AddFile(vol.FS(), "FORKED", Pattern(10, 5), 0xb3, 0, &rsrc), kDIErrNone);
    // SUB is not created by a call of its own; adding this path brings it into being, and the
    // lookup of SUB below depends on that.
    EXPECT_EQ(AddFile(vol.FS(), "SUB:INNER", Pattern(700, 6)), kDIErrNone);
    A2FileProDOS* pSub = vol.File("SUB");
    pLayout->subKey = pSub->fDirEntry.keyPointer;
    pLayout->subEntryBlock = pSub->fParentDirBlock;
    pLayout->subEntryIdx = pSub->fParentDirIdx;
    pLayout->saplingKey = vol.File("SAPLING")->fDirEntry.keyPointer;
    pLayout->treeKey = vol.File("TREE")->fDirEntry.keyPointer;
    pLayout->forkedKey = vol.File("FORKED")->fDirEntry.keyPointer;
    pLayout->seedEntryBlock = vol.File("SEED")->fParentDirBlock;
    pLayout->seedEntryIdx = vol.File("SEED")->fParentDirIdx;
    pLayout->innerEntryBlock = vol.File("SUB:INNER")->fParentDirBlock;
    pLayout->innerEntryIdx = vol.File("SUB:INNER")->fParentDirIdx;
    return bytes;
}

// Points into the vector's own storage, so the result is valid only until the vector is resized.
uint8_t* Entry(std::vector<uint8_t>& bytes, uint16_t block, int idx)
{
    // The 4 bytes skipped are the block's previous and next links, 2 bytes each; the entries
    // follow them back to back.
    return Block(bytes, block) + 4 + idx * DiskFSProDOS::kEntryLength;
}

// One way of breaking the base volume and what must be seen afterwards. The damage function works
// on the raw bytes before any volume is opened on them.
struct DamageCase {
    // Also becomes the suffix of the GoogleTest name, so it must be unique among the cases and
    // hold only letters, digits and underscores.
    const char* name;
    std::function<void(std::vector<uint8_t>&, const Layout&)> damage;
    // False does not mean that nothing is noted: BitmapJunkPastTheEnd expects a note on a volume
    // that is not flagged as damaged.
    bool damaged;                       // the volume must refuse writing
    const char* note;                   // a note that must appear (null: none required)
    // This is a minimum, not the whole listing. An entry that the damage renames or may hide is
    // left out, such as SEED in NameWithBadCharacters.
    std::vector<const char*> listed;    // entries that must still be listed
};

// GoogleTest finds this by argument lookup, so it has to stay in the namespace of DamageCase.
// Without it a failing case would be printed as a dump of the struct's bytes.
void PrintTo(const DamageCase& c, std::ostream* os)
{
    *os << c.name;
}

class ProDOSDamageTest : public testing::TestWithParam<DamageCase> {};

/* What a listing shows of each entry: path, quality, why, lengths. */
std::vector<std::string> Listing(const Volume& vol)
{
    // One string per entry, in GetNextFile order, so comparing two listings also compares the
    // order of the entries. The lengths are written as length/sparse length, first for the data
    // fork and then for the resource fork.
    std::vector<std::string> lines;
    for (A2File* p = vol.FS()->GetNextFile(nullptr); p != nullptr; p = vol.FS()->GetNextFile(p)) {
        lines.push_back(std::string(p->GetPathName()) + " q=" + std::to_string(p->GetQuality()) + " " +
                        p->GetDamageReason() + " " + std::to_string(p->GetDataLength()) + "/" +
                        std::to_string(p->GetDataSparseLength()) + " " + std::to_string(p->GetRsrcLength()) + "/" +
                        std::to_string(p->GetRsrcSparseLength()));
    }
    return lines;
}

}  // namespace

// Each case starts from a freshly built base volume, so one case's damage can't reach another. The
// open itself must succeed even on a damaged volume; the damage shows in the flag, the notes and
// the refused changes.
TEST_P(ProDOSDamageTest, OpensListsReadsAndExplains)
{
    Layout layout;
    std::vector<uint8_t> bytes = MakeBase(&layout);
    GetParam().damage(bytes, layout);

    Volume vol;
    ASSERT_EQ(vol.Open(bytes, false, DiskFS::kInitModeFull, DiskFS::kSubVolScanFull), kDIErrNone);
    EXPECT_EQ(vol.FS()->GetFSDamaged(), GetParam().damaged) << vol.Notes();
    if (GetParam().note != nullptr) {
        // The note is looked for as a substring, since the notes may hold other lines as well.
        EXPECT_NE(vol.Notes().find(GetParam().note), std::string::npos) << vol.Notes();
    }
    for (const char* path : GetParam().listed)
        EXPECT_NE(vol.File(path), nullptr) << path;

    // Every fork of every entry can be asked for; none reads outside what the volume holds.
    for (A2File* p = vol.FS()->GetNextFile(nullptr); p != nullptr; p = vol.FS()->GetNextFile(p)) {
        // The error is deliberately not checked: a broken fork may fail to read or may give
        // partial data. What counts is that the call comes back.
        DIError err;
        (void) ReadFork(p, false, &err);
        // An entry without a resource fork reports a negative length; 0 is a fork that exists but
        // is empty, and it is read too.
        if (p->GetRsrcLength() >= 0) {
            (void) ReadFork(p, true, &err);
        }
        (void) p->GetDataLength();
        (void) p->GetDataSparseLength();
    }

    // Creating, opening for writing and deleting are tried separately, and each must give the same
    // error.
    if (GetParam().damaged) {
        EXPECT_EQ(Create(vol.FS(), "NEW.FILE", A2FileProDOS::kStorageSeedling), kDIErrDamagedFilesystem);
        A2File* pSeed = vol.File("SEED");
        // Some cases change SEED's own entry, so it may no longer be found under this name.
        if (pSeed != nullptr) {
            A2FileDescr* pOpen = nullptr;
            EXPECT_EQ(pSeed->Open(&pOpen, false), kDIErrDamagedFilesystem);
            EXPECT_EQ(vol.FS()->DeleteFile(pSeed), kDIErrDamagedFilesystem);
        }
    }
}

/* A volume opened for listing lists exactly what a full open lists before any check has run, and
   whatever asks for the checks (free space, the damage flag, the notes, a change) gets the answers
   of a full open: a damaged volume is refused for writing the same way. */
TEST_P(ProDOSDamageTest, ListingOpenAgreesWithFullOpen)
{
    Layout layout;
    std::vector<uint8_t> bytes = MakeBase(&layout);
    GetParam().damage(bytes, layout);
    // Each volume gets its own buffer, because a volume works on the bytes it is given and the
    // Create calls below could otherwise change what another volume reads.
    std::vector<uint8_t> fullBytes = bytes, fullWriteBytes = bytes, lightWriteBytes = bytes;

    Volume full, light;
    ASSERT_EQ(full.Open(fullBytes, false, DiskFS::kInitModeFull, DiskFS::kSubVolScanFull), kDIErrNone);
    ASSERT_EQ(light.Open(bytes, false, DiskFS::kInitModeListing, DiskFS::kSubVolScanFull), kDIErrNone);
    // The order from here on matters. The damage flag, the notes and the free space all start the
    // pending checks, so the listings must be compared before any of them is asked for.
    EXPECT_TRUE(light.FS()->GetUsageScanPending());
    EXPECT_EQ(Listing(light), Listing(full));
    EXPECT_TRUE(light.FS()->GetUsageScanPending()) << "listing ran the checks";

    // Free space is the first thing asked here: it runs the checks.
    long fullTotal = -1, fullFree = -1, lightTotal = -1, lightFree = -1;
    // Both sides start from the same values, so if the free space call fails and fills in nothing,
    // the comparisons below still hold.
    int fullUnit = 0, lightUnit = 0;
    const DIError fullSpace = full.FS()->GetFreeSpaceCount(&fullTotal, &fullFree, &fullUnit);
    EXPECT_EQ(light.FS()->GetFreeSpaceCount(&lightTotal, &lightFree, &lightUnit), fullSpace);
    EXPECT_FALSE(light.FS()->GetUsageScanPending());
    EXPECT_EQ(lightFree, fullFree);
    EXPECT_EQ(lightTotal, fullTotal);
    EXPECT_EQ(light.FS()->GetFSDamaged(), full.FS()->GetFSDamaged());
    EXPECT_EQ(light.Notes(), full.Notes());
    // The usage map holds the same uses and bitmap marks block by block.
    const DiskFS::VolumeUsage* pFullUsage = full.FS()->GetVolumeUsage();
    const DiskFS::VolumeUsage* pLightUsage = light.FS()->GetVolumeUsage();
    // Must stop the test on a mismatch, because the loop below takes its bound from the full
    // volume and uses it to index both maps.
    ASSERT_EQ(pLightUsage->GetTotalChunks(), pFullUsage->GetTotalChunks());
    // Differences are counted rather than expected one by one, so a bad map gives one failure
    // instead of hundreds.
    long differing = 0;
    for (long b = 0; b < pFullUsage->GetTotalChunks(); b++) {
        DiskFS::VolumeUsage::ChunkState want = {}, got = {};
        pFullUsage->GetChunkState(b, &want);
        pLightUsage->GetChunkState(b, &got);
        if (got.isUsed != want.isUsed || got.isMarkedUsed != want.isMarkedUsed || got.purpose != want.purpose)
            differing++;
    }
    EXPECT_EQ(differing, 0);

    // A change as the first request after a listing open is checked as on a full open.
    Volume fullWrite, lightWrite;
    // Fresh volumes are needed here: the light one above has already run its checks, so it could
    // no longer show what a change as the first request does.
    ASSERT_EQ(fullWrite.Open(fullWriteBytes, false, DiskFS::kInitModeFull, DiskFS::kSubVolScanFull), kDIErrNone);
    ASSERT_EQ(lightWrite.Open(lightWriteBytes, false, DiskFS::kInitModeListing, DiskFS::kSubVolScanFull),
              kDIErrNone);
    // The full open sets the expected result. For an undamaged case only agreement between the two
    // is asked; for a damaged one the exact error is pinned below.
    const DIError want = Create(fullWrite.FS(), "NEW.FILE", A2FileProDOS::kStorageSeedling);
    EXPECT_EQ(Create(lightWrite.FS(), "NEW.FILE", A2FileProDOS::kStorageSeedling), want);
    if (GetParam().damaged) {
        EXPECT_EQ(want, kDIErrDamagedFilesystem);
    }
}

// Both parameterized tests run for every case. The offsets into block 2, the first block of the
// volume directory, are those of its header: 0x25 file count, 0x27 bitmap pointer, 0x29 block
// count; a subdirectory's key block has its entries per block at 0x24. At offset 2 of any
// directory block is the link to the next one, so writing 2 there in block 3 closes the loop 2, 3,
// 2. Block 6 is the bitmap, one bit per block with 1 meaning free: bytes 2 to 9 cover blocks 16 to
// 79, and byte 200 covers blocks 1600 to 1607, past the 800 there are.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProDOSDamageTest,
    testing::Values(
        DamageCase{ "VolumeDirChainLoops",
                    [](std::vector<uint8_t>& b, const Layout&) { PutShortLE(Block(b, 3) + 2, 2); }, true,
                    "The volume directory is damaged", { "SEED", "SUB:INNER" } },
        DamageCase{ "VolumeDirLinkOutside",
                    [](std::vector<uint8_t>& b, const Layout&) { PutShortLE(Block(b, 2) + 2, 60000); }, true,
                    "The volume directory is damaged", { "SEED" } },
        DamageCase{ "SubdirPointsBackAtItself",
                    [](std::vector<uint8_t>& b, const Layout& l) {
                        uint8_t* e = Entry(b, l.innerEntryBlock, l.innerEntryIdx);
                        // The high half of an entry's first byte is the storage type and the low
                        // half the name length. Only the type changes, to 0xd for a subdirectory,
                        // so the entry is still called INNER.
                        e[0] = (uint8_t) (0xd0 | (e[0] & 0x0f));
                        // Offset 0x11 of an entry is its key pointer. INNER now leads back to the
                        // directory that holds it, so a scan that followed it blindly would never
                        // end.
                        PutShortLE(e + 0x11, l.subKey);
                    },
                    true, "One or more files are damaged.", { "SEED", "SUB", "SUB:INNER", "TREE" } },
        DamageCase{ "SubdirPointsBackAtTheVolume",
                    [](std::vector<uint8_t>& b, const Layout& l) {
                        uint8_t* e = Entry(b, l.innerEntryBlock, l.innerEntryIdx);
                        e[0] = (uint8_t) (0xd0 | (e[0] & 0x0f));
                        // Block 3 is the second block of the volume directory, so it is a real
                        // directory block but not the start of any subdirectory.
                        PutShortLE(e + 0x11, 3);
                    },
                    true, "One or more files are damaged.", { "SEED", "SUB:INNER" } },
        DamageCase{ "SubdirKeyOutsideVolume",
                    [](std::vector<uint8_t>& b, const Layout& l) {
                        // The entry stays a subdirectory; only its key block is out of reach. SUB
                        // itself must therefore still be listed, though INNER can't be.
                        PutShortLE(Entry(b, l.subEntryBlock, l.subEntryIdx) + 0x11, 65000);
                    },
                    true, "One or more files are damaged.", { "SEED", "SUB", "TREE" } },
        DamageCase{ "SubdirKeyIsAFileIndexBlock",
                    [](std::vector<uint8_t>& b, const Layout& l) {
                        // The block can be read, but it holds SAPLING's block numbers where a
                        // directory header should be.
                        PutShortLE(Entry(b, l.subEntryBlock, l.subEntryIdx) + 0x11, l.saplingKey);
                    },
                    true, nullptr, { "SEED", "SUB", "SAPLING" } },
        DamageCase{ "SubdirHeaderEntriesPerBlockZero",
                    [](std::vector<uint8_t>& b, const Layout& l) { Block(b, l.subKey)[0x24] = 0; }, true,
                    "One or more files are damaged.", { "SEED", "SUB" } },
        DamageCase{ "FileCountLies",
                    [](std::vector<uint8_t>& b, const Layout&) { PutShortLE(Block(b, 2) + 0x25, 300); }, false,
                    nullptr, { "SEED", "SUB:INNER" } },
        DamageCase{ "DataBlockOutsideImage",
                    [](std::vector<uint8_t>& b, const Layout& l) {
                        // An index block keeps the low bytes of its 256 pointers in its first half
                        // and the high bytes in its second. Setting both for pointer 3 gives block
                        // 0xffff, or 65535. SAPLING has pointers 0 to 9, so this one is in use.
                        Block(b, l.saplingKey)[3] = 0xff;
                        Block(b, l.saplingKey)[256 + 3] = 0xff;
                    },
                    true, "One or more files are damaged.", { "SAPLING", "SEED" } },
        DamageCase{ "DataBlockIsTheVolumeDirectory",
                    [](std::vector<uint8_t>& b, const Layout& l) {
                        // SAPLING's second data block becomes block 2, which exists but already
                        // belongs to the volume directory.
                        Block(b, l.saplingKey)[1] = 2;
                        Block(b, l.saplingKey)[256 + 1] = 0;
                    },
                    true, "One or more files are damaged.", { "SAPLING" } },
        DamageCase{ "TreeIndexOutsideImage",
                    [](std::vector<uint8_t>& b, const Layout& l) {
                        // Pointer 0 of the master index becomes 0x1234, or block 4660, so the
                        // index block for the first 128 KB of the file can't be read.
                        Block(b, l.treeKey)[0] = 0x34;
                        Block(b, l.treeKey)[256] = 0x12;
                    },
                    true, "One or more files are damaged.", { "TREE" } },
        DamageCase{ "ExtendedKeyBlockBad",
                    [](std::vector<uint8_t>& b, const Layout& l) { PutShortLE(Block(b, l.forkedKey) + 0x101, 1); },
                    true, "One or more files are damaged.", { "FORKED" } },
        DamageCase{ "ExtendedForkStorageTypeBad",
                    [](std::vector<uint8_t>& b, const Layout& l) { Block(b, l.forkedKey)[0] = 0x0d; }, true,
                    "One or more files are damaged.", { "FORKED" } },
        DamageCase{ "WeirdStorageType",
                    [](std::vector<uint8_t>& b, const Layout& l) {
                        uint8_t* e = Entry(b, l.seedEntryBlock, l.seedEntryIdx);
                        // ProDOS defines no storage type 7; the name length is kept so that SEED
                        // can still be found.
                        e[0] = (uint8_t) (0x70 | (e[0] & 0x0f));
                    },
                    true, "One or more files are damaged.", { "SEED" } },
        DamageCase{ "HeaderStorageTypeInAFileSlot",
                    [](std::vector<uint8_t>& b, const Layout& l) {
                        uint8_t* e = Entry(b, l.seedEntryBlock, l.seedEntryIdx);
                        // Type 0xf belongs to the header of the volume directory and has no place
                        // in a file's entry.
                        e[0] = (uint8_t) (0xf0 | (e[0] & 0x0f));
                    },
                    true, "One or more files are damaged.", { "SAPLING" } },
        DamageCase{ "NameWithBadCharacters",
                    [](std::vector<uint8_t>& b, const Layout& l) {
                        uint8_t* e = Entry(b, l.seedEntryBlock, l.seedEntryIdx);
                        // The name starts at offset 1, so these are its second and third
                        // characters. The length stays 4, which makes the zero byte part of the
                        // name.
                        e[2] = '/';
                        e[3] = 0;
                    },
                    true, "One or more files look suspicious.", { "SAPLING" } },
        DamageCase{ "VolumeNameWithBadCharacters",
                    [](std::vector<uint8_t>& b, const Layout&) { Block(b, 2)[7] = 0x01; }, true,
                    "Volume name contains invalid characters.", { "SEED" } },
        DamageCase{ "BlockCountTooSmall",
                    [](std::vector<uint8_t>& b, const Layout&) { PutShortLE(Block(b, 2) + 0x29, 2); }, true,
                    "ProDOS filesystem blockcount (2) too small, setting to 16.", { "SEED" } },
        DamageCase{ "BlockCountBeyondImage",
                    [](std::vector<uint8_t>& b, const Layout&) { PutShortLE(Block(b, 2) + 0x29, 900); }, true,
                    "ProDOS filesystem blockcount (900) exceeds disk image blocks (800).", { "SEED" } },
        DamageCase{ "FileBeyondVolumeButInsideImage",
                    [](std::vector<uint8_t>& b, const Layout& l) {
                        // The volume now claims 200 blocks while the image still has 800. Pointer
                        // 2 of SAPLING is then set to block 250, which can be read but lies
                        // outside the volume, so the file is only suspicious and not damaged.
                        PutShortLE(Block(b, 2) + 0x29, 200);
                        Block(b, l.saplingKey)[2] = 250;
                        Block(b, l.saplingKey)[256 + 2] = 0;
                    },
                    true, "One or more files look suspicious.", { "SAPLING" } },
        DamageCase{ "BitmapPointerInvalid",
                    [](std::vector<uint8_t>& b, const Layout&) { PutShortLE(Block(b, 2) + 0x27, 1); }, true,
                    "Volume bitmap pointer (1) is probably invalid.", { "SEED" } },
        DamageCase{ "BitmapMarksFileBlocksFree",
                    [](std::vector<uint8_t>& b, const Layout&) { memset(Block(b, 6) + 2, 0xff, 8); }, true,
                    "used by files but not marked used.", { "SEED" } },
        DamageCase{ "BitmapJunkPastTheEnd",
                    [](std::vector<uint8_t>& b, const Layout&) { Block(b, 6)[200] = 0x55; }, false,
                    "Blocks past the end of the disk are marked 'in use' in the volume bitmap.", { "SEED" } },
        DamageCase{ "SeedlingEOFFarPastItsBlock",
                    [](std::vector<uint8_t>& b, const Layout& l) {
                        uint8_t* e = Entry(b, l.seedEntryBlock, l.seedEntryIdx);
                        // The end of file is 3 bytes, low byte first, so this claims 16777215
                        // bytes for a file that has one block of 512. That is allowed, which is
                        // why the case expects no damage.
                        e[0x15] = e[0x16] = e[0x17] = 0xff;
                    },
                    false, nullptr, { "SEED" } }),
    [](const testing::TestParamInfo<DamageCase>& info) { return std::string(info.param.name); });

// Cuts the image short instead of changing bytes in it: the directory still describes 800 blocks,
// but only 0 to 5 are there.
TEST(ProDOSDamage, TruncatedImageWithoutItsBitmap)
{
    Layout layout;
    std::vector<uint8_t> bytes = MakeBase(&layout);
    bytes.resize(6 * kBlk);     // boot blocks and volume directory only
    Volume vol;
    ASSERT_EQ(vol.Open(bytes), kDIErrNone);
    EXPECT_TRUE(vol.FS()->GetFSDamaged());
    EXPECT_NE(vol.Notes().find("Unable to read the volume bitmap."), std::string::npos) << vol.Notes();
    EXPECT_NE(vol.File("SEED"), nullptr);
    // Its block lies past the end: damaged, with the length its entry gives and the reason.
    EXPECT_EQ(vol.File("SEED")->GetQuality(), A2File::kFileDamaged);
    // The length comes from the directory entry, which survived the cut, and not from the data.
    EXPECT_EQ(vol.File("SEED")->GetDataLength(), 100);
    EXPECT_NE(vol.File("SEED")->GetDamageReason().find("lies past the end of the image (6 blocks)"), std::string::npos)
        << vol.File("SEED")->GetDamageReason();
    // The search text stops before the block number, which depends on where the writer put SEED.
    EXPECT_NE(vol.Notes().find("'SEED' is damaged: block "), std::string::npos) << vol.Notes();
    long total, freeUnits;
    int unit;
    // Free space is counted from the bitmap, so the call has to fail here; the three outputs are
    // left unset because nothing reads them.
    EXPECT_NE(vol.FS()->GetFreeSpaceCount(&total, &freeUnits, &unit), kDIErrNone);
}

TEST(ProDOSDamage, SeedlingEOFFarPastItsBlockReadsZerosAfterIt)
{
    Layout layout;
    std::vector<uint8_t> bytes = MakeBase(&layout);
    uint8_t* e = Entry(bytes, layout.seedEntryBlock, layout.seedEntryIdx);
    // Writes only the two low bytes of the end of file. The third is already 0 for a 100-byte
    // file, so the length becomes 0x4000, or 16384.
    PutShortLE(e + 0x15, 0x4000);
    Volume vol;
    ASSERT_EQ(vol.Open(bytes), kDIErrNone);
    std::vector<uint8_t> data = ReadFork(vol.File("SEED"));
    // Must hold before the checks below, which index into the data as far as byte 512.
    ASSERT_EQ(data.size(), 0x4000u);
    std::vector<uint8_t> want = Pattern(100, 1);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), data.begin()));
    // Starts at 512 because the bytes before it come from SEED's real block; everything after that
    // has no block behind it and must read as zeros.
    EXPECT_TRUE(std::all_of(data.begin() + 512, data.end(), [](uint8_t v) { return v == 0; }));
    // The sparse length counts only what is stored, here the single block.
    EXPECT_EQ(vol.File("SEED")->GetDataSparseLength(), 512);
}

TEST(ProDOSDamage, ScanCanBeCancelled)
{
    Layout layout;
    std::vector<uint8_t> bytes = MakeBase(&layout);
    DiskImg img;
    ASSERT_EQ(img.OpenImageFromBufferRO(bytes.data(), (long) bytes.size()), kDIErrNone);
    ASSERT_EQ(img.AnalyzeImage(), kDIErrNone);
    // Returning false asks for the scan to stop. The callback has to be set before Initialize,
    // since the scan runs inside it.
    img.SetScanProgressCallback([](void*, const char*, int) { return false; }, nullptr);
    // Declared after img, so it is destroyed before the image it works on.
    std::unique_ptr<DiskFS> fs(img.OpenAppropriateDiskFS(false));
    ASSERT_NE(fs, nullptr);
    EXPECT_EQ(fs->Initialize(&img, DiskFS::kInitModeFull), kDIErrCancelled);
}

/* A block used twice: a listing open lists the volume; making it writable runs the checks and the
   volume is refused for changes, exactly as when it is opened writable. */
TEST(ProDOSDamage, ListingOpenOfABlockUsedTwiceIsRefusedWhenMadeWritable)
{
    Layout layout;
    std::vector<uint8_t> bytes = MakeBase(&layout);
    // SEED's one block becomes SAPLING's first data block.
    const uint8_t* index = Block(bytes, layout.saplingKey);
    // Joins the two halves of pointer 0: a low byte of 0x2a and a high byte of 0x01 would give
    // 0x012a, block 298. SEED's old block is left without an owner.
    PutShortLE(Entry(bytes, layout.seedEntryBlock, layout.seedEntryIdx) + 0x11,
               (uint16_t) (index[0] | index[256] << 8));

    Volume vol;
    ASSERT_EQ(vol.Open(bytes, true, DiskFS::kInitModeListing, DiskFS::kSubVolScanFull), kDIErrNone);
    ASSERT_NE(vol.File("SAPLING"), nullptr);
    EXPECT_NE(vol.File("SEED"), nullptr);
    EXPECT_NE(vol.File("SUB:INNER"), nullptr);
    // Neither entry is wrong on its own. The clash shows only when the uses of all files are
    // compared, which a listing open has not done yet.
    EXPECT_EQ(vol.File("SEED")->GetQuality(), A2File::kFileGood);
    EXPECT_TRUE(vol.FS()->GetUsageScanPending());
    // This call is what runs the pending checks, with no other request before it.
    vol.FS()->SetAllReadOnly(false);
    EXPECT_FALSE(vol.FS()->GetUsageScanPending());
    // The image itself does become writable; the refusal below comes from the filesystem's damage
    // flag.
    EXPECT_FALSE(vol.Img()->GetReadOnly());
    EXPECT_TRUE(vol.FS()->GetFSDamaged());
    EXPECT_NE(vol.Notes().find("used by more than one file."), std::string::npos) << vol.Notes();
    EXPECT_EQ(Create(vol.FS(), "NEW.FILE", A2FileProDOS::kStorageSeedling), kDIErrDamagedFilesystem);
    EXPECT_EQ(vol.FS()->DeleteFile(vol.File("SAPLING")), kDIErrDamagedFilesystem);

    // The image's notes alone run the checks too.
    Volume again;
    // The bytes still hold the same double use, because both changes above were refused.
    ASSERT_EQ(again.Open(bytes, true, DiskFS::kInitModeListing, DiskFS::kSubVolScanFull), kDIErrNone);
    EXPECT_NE(again.Notes().find("used by more than one file."), std::string::npos) << again.Notes();
    EXPECT_FALSE(again.FS()->GetUsageScanPending());
}
