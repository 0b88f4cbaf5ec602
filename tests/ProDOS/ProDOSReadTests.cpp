/*
 * Reading ProDOS volumes: real images made by other tools (names, types, aux types, lengths and
 * checksums against their sidecars), both sector orders, every storage kind, sparse and extended
 * files, lower-case names, dates and descriptor positioning.
 */
#include "ProDOSTestUtil.h"
#include "Fixtures.h"
#include "LocalTime.h"

#include <chrono>
#include <map>
#include <ostream>

using namespace prodostest;

namespace {

/* ProDOS order to DOS order, sector by sector, for a 16-sector image. */
std::vector<uint8_t> ToDOSOrder(const std::vector<uint8_t>& pro)
{
    // Both tables are indexed by physical sector and give that sector's position within a
    // 4096-byte track image. Physical sector 1 is 8 in ProDOS order and 7 in DOS order, so the 256
    // bytes at offset 2048 of a track move to offset 1792. Positions 0 and 15 stay where they are.
    static const int raw2dos[16] = { 0, 7, 14, 6, 13, 5, 12, 4, 11, 3, 10, 2, 9, 1, 8, 15 };
    static const int raw2prodos[16] = { 0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15 };
    std::vector<uint8_t> dos(pro.size());
    // The division drops a partial track, whose bytes would stay zero in the result. A 1600-block
    // image is 819200 bytes, exactly 200 tracks.
    for (size_t t = 0; t < pro.size() / 4096; t++) {
        for (int ph = 0; ph < 16; ph++)
            memcpy(&dos[t * 4096 + raw2dos[ph] * 256], &pro[t * 4096 + raw2prodos[ph] * 256], 256);
    }
    return dos;
}

// One line of the listing sidecar. A length of -1 means the column was empty, the same value
// GetRsrcLength gives for a file without a resource fork, so the two compare directly.
struct ExpectRow {
    std::string path;
    unsigned type, aux;
    long dataLen, rsrcLen;
};

/* The listing sidecar with paths in the volume's ':' form. */
std::vector<ExpectRow> ReadExpected(const std::string& path)
{
    std::vector<ExpectRow> rows;
    for (std::vector<std::string>& cols : testcommon::ReadExpectTsv(path)) {
        // Rows may end early. Padding to five columns makes the indexing below valid, and a
        // missing length then reads as empty and becomes -1.
        cols.resize(5);
        ExpectRow row;
        row.path = cols[0];
        std::replace(row.path.begin(), row.path.end(), '/', ':');
        // Type and aux type are hexadecimal in the sidecar, while the lengths are decimal. An
        // empty type or aux column would make stoul throw.
        row.type = (unsigned) std::stoul(cols[1], nullptr, 16);
        row.aux = (unsigned) std::stoul(cols[2], nullptr, 16);
        row.dataLen = cols[3].empty() ? -1 : std::stol(cols[3]);
        row.rsrcLen = cols[4].empty() ? -1 : std::stol(cols[4]);
        rows.push_back(row);
    }
    return rows;
}

/* The hash sidecar keyed by paths in the volume's ':' form. */
std::map<std::string, std::string> ReadHashes(const std::string& path)
{
    std::map<std::string, std::string> sums;
    for (const auto& [slashName, hash] : testcommon::ReadFileHashes(path)) {
        std::string name = slashName;
        std::replace(name.begin(), name.end(), '/', ':');
        sums[name] = hash;
    }
    return sums;
}

/* Opens and reads every fork of every entry; returns the number of entries. */
long ReadEverything(const Volume& vol)
{
    long count = 0;
    // The count goes up in the loop's step, so it includes the volume directory and the
    // subdirectories as well as the files.
    for (A2File* p = vol.FS()->GetNextFile(nullptr); p != nullptr; p = vol.FS()->GetNextFile(p), count++) {
        DIError err;
        std::vector<uint8_t> data = ReadFork(p, false, &err);
        // A read error is not a failure here. The length is compared just for non-directories that
        // read without error and are not flagged as damaged.
        if (err == kDIErrNone && !p->IsDirectory() && p->GetQuality() != A2File::kFileDamaged) {
            EXPECT_EQ((di_off_t) data.size(), p->GetDataLength()) << p->GetPathName();
        }
        // A negative length means there is no resource fork to open. An empty fork has length 0
        // and is still read.
        if (p->GetRsrcLength() >= 0)
            ReadFork(p, true, &err);
    }
    return count;
}

// Builds a directory entry by hand, for tests that need fields the writer would not produce. The
// name must be at most 15 characters, because its length shares a byte with the storage type:
// storage 1 and HELLO give 0x15.
void PutEntry(uint8_t* entry, int storage, const char* name, uint8_t type, uint16_t key, uint16_t blocks,
              uint32_t eof, uint16_t aux, uint16_t header)
{
    // Clearing first leaves the dates and the lower-case flags word at 0x1C zero, so a caller that
    // wants flags has to set them after this call.
    memset(entry, 0, DiskFSProDOS::kEntryLength);
    entry[0] = (uint8_t) ((storage << 4) | strlen(name));
    memcpy(entry + 1, name, strlen(name));
    entry[0x10] = type;
    PutShortLE(entry + 0x11, key);
    PutShortLE(entry + 0x13, blocks);
    // The end of file is a 24-bit little-endian value, so bits above the low 24 of eof are
    // dropped.
    entry[0x15] = (uint8_t) eof;
    entry[0x16] = (uint8_t) (eof >> 8);
    entry[0x17] = (uint8_t) (eof >> 16);
    entry[0x1e] = 0xc3;
    PutShortLE(entry + 0x1f, aux);
    // The block that holds the header of the directory containing this entry, which is 2 for an
    // entry in the volume directory.
    PutShortLE(entry + 0x25, header);
}

}  // namespace

/* ---------------------------------------------------------------------------------------------- */

struct FixtureCase {
    // Relative to images/a2kit/ in the fixtures. The sidecar names and the test's name are derived
    // from it too.
    const char* file;
    DiskImg::SectorOrder order;
};

/* The case by its name in test output, not as a dump of its bytes. */
void PrintTo(const FixtureCase& c, std::ostream* os)
{
    *os << c.file;
}


// Needs no state of its own; it exists to carry the parameter, and each case opens its own volume.
class ProDOSFixtureTest : public testing::TestWithParam<FixtureCase> {};

TEST_P(ProDOSFixtureTest, ListingAndContentsMatchSidecars)
{
    const std::string path = FixturePath(std::string("images/a2kit/") + GetParam().file);
    // Read just to find out whether the image is present, so that a missing fixture skips the test
    // instead of failing it. The volume is then opened from the path.
    std::vector<uint8_t> probe;
    if (!ReadHostFile(path, &probe))
        GTEST_SKIP() << "fixture not present: " << path;

    Volume vol;
    ASSERT_EQ(vol.OpenPath(path), kDIErrNone);
    EXPECT_EQ(vol.Img()->GetSectorOrder(), GetParam().order);
    EXPECT_FALSE(vol.FS()->GetFSDamaged()) << vol.Notes();

    std::vector<ExpectRow> rows = ReadExpected(path + ".expect.tsv");
    std::map<std::string, std::string> sums = ReadHashes(path + ".files.sha256");
    EXPECT_EQ(vol.FS()->GetFileCount(), (long) rows.size() + 1);     // plus the volume directory
    for (const ExpectRow& row : rows) {
        SCOPED_TRACE(row.path);
        // Passing strcmp makes the lookup case-sensitive, so a name with the wrong case is not
        // found.
        A2File* pFile = vol.FS()->GetFileByName(row.path.c_str(), strcmp);
        ASSERT_NE(pFile, nullptr);
        EXPECT_EQ(pFile->GetFileType(), row.type);
        EXPECT_EQ(pFile->GetAuxType(), row.aux);
        // Type 0x0f is a directory. Its lengths and contents are not compared with the sidecars,
        // so the row ends here.
        if (row.type == 0x0f) {
            EXPECT_TRUE(pFile->IsDirectory());
            continue;
        }
        EXPECT_EQ(pFile->GetDataLength(), row.dataLen);
        EXPECT_EQ(pFile->GetRsrcLength(), row.rsrcLen);
        std::vector<uint8_t> data = ReadFork(pFile);
        // Checked before the lookup below, because operator[] on a map would insert an empty hash
        // for a missing path and the failure would look like a content mismatch.
        ASSERT_TRUE(sums.count(row.path));
        EXPECT_EQ(Sha256(data), sums[row.path]);
        EXPECT_GT(pFile->GetModWhen(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(A2kit, ProDOSFixtureTest,
                         testing::Values(FixtureCase{ "prodos-bigfiles.dsk", DiskImg::kSectorOrderDOS },
                                         FixtureCase{ "prodos-blank.po", DiskImg::kSectorOrderProDOS },
                                         FixtureCase{ "prodos-fill-dirs.dsk", DiskImg::kSectorOrderDOS },
                                         FixtureCase{ "prodos-mkdir.dsk", DiskImg::kSectorOrderDOS },
                                         FixtureCase{ "prodos-ren-del.dsk", DiskImg::kSectorOrderDOS },
                                         FixtureCase{ "prodos-smallfiles.do", DiskImg::kSectorOrderDOS }),
                         [](const testing::TestParamInfo<FixtureCase>& info) {
                             // Test names may hold only letters, digits and underscores, so
                             // prodos-blank.po becomes prodos_blank_po. Two files that differ only
                             // in punctuation would get the same name, which the framework
                             // rejects.
                             std::string name = info.param.file;
                             for (char& c : name)
                                 if (!isalnum((unsigned char) c))
                                     c = '_';
                             return name;
                         });

TEST(ProDOSFixture, NuFXDisksReadWholeAndClean)
{
    struct Disk {
        const char* file;
        const char* volName;
        long blocks;
    } disks[] = { { "nufx/fixt140.po", "FIXT.SMALL", 280 }, { "nufx/fixt800.po", "FIXT.BIG", 1600 } };
    for (const Disk& d : disks) {
        SCOPED_TRACE(d.file);
        std::vector<uint8_t> probe;
        if (!ReadHostFile(FixturePath(d.file), &probe))
            GTEST_SKIP() << "fixture not present: " << d.file;
        Volume vol;
        ASSERT_EQ(vol.OpenPath(FixturePath(d.file)), kDIErrNone);
        EXPECT_STREQ(vol.FS()->GetVolumeName(), d.volName);
        EXPECT_EQ(vol.FS()->GetFSNumBlocks(), d.blocks);
        EXPECT_FALSE(vol.FS()->GetFSDamaged()) << vol.Notes();
        // The volume directory counts as one entry, so more than 1 means that something besides it
        // was found.
        EXPECT_GT(ReadEverything(vol), 1);
        if (d.blocks == 1600) {
            A2File* pDocs = vol.File("DOCS");
            ASSERT_NE(pDocs, nullptr);
            EXPECT_TRUE(pDocs->IsDirectory());
        }
    }
}

/* ---------------------------------------------------------------------------------------------- */

/* A volume with one of every storage kind, made by the writer, for the reading tests below. */
class ProDOSReadTest : public testing::Test {
protected:
    // Runs before each test, so every test gets its own freshly built image. Each file has its own
    // pattern seed, which makes contents read from the wrong file show up as a mismatch.
    void SetUp() override
    {
        fBytes = MakeFormatted(1600, "READ.TEST");
        Volume vol;
        ASSERT_EQ(vol.Open(fBytes), kDIErrNone);
        DiskFS* fs = vol.FS();
        ASSERT_EQ(AddFile(fs, "EMPTY", {}), kDIErrNone);
        // The sizes choose the storage kind. 300 bytes fit one 512-byte block (seedling), 20000
        // bytes need 40 blocks under one index block (sapling), and 143377 bytes exceed the 128K
        // one index block can map (tree). The odd 17 bytes leave a last block that is partly
        // filled.
        ASSERT_EQ(AddFile(fs, "SEED", Pattern(300, 1)), kDIErrNone);
        ASSERT_EQ(AddFile(fs, "SAPLING", Pattern(20000, 2)), kDIErrNone);
        ASSERT_EQ(AddFile(fs, "TREE", Pattern(140 * 1024 + 17, 3)), kDIErrNone);
        // Data, a 128K hole, data: the second master index entry is 0.
        fSparse = Pattern(3 * 128 * 1024, 4);
        // Blanks bytes 131072 to 262143, exactly the 256 blocks the second index block would map.
        // Pattern has no zero bytes, so no other block of the file can be taken for a hole.
        std::fill(fSparse.begin() + 128 * 1024, fSparse.begin() + 256 * 1024, 0);
        ASSERT_EQ(AddFile(fs, "SPARSE", fSparse), kDIErrNone);
        fRsrc = Pattern(1500, 6);
        ASSERT_EQ(AddFile(fs, "FORKED", Pattern(700, 5), 0xb3, 0, &fRsrc), kDIErrNone);
        // The parent has to be created before the directory inside it.
        ASSERT_EQ(Create(fs, "DIR1", A2FileProDOS::kStorageDirectory, 0x0f), kDIErrNone);
        ASSERT_EQ(Create(fs, "DIR1:DIR2", A2FileProDOS::kStorageDirectory, 0x0f), kDIErrNone);
        // Lengths and seeds follow the index: F29 has 39 bytes from seed 129, the values the
        // reading test looks for.
        for (int i = 0; i < 30; i++) {
            std::string name = "DIR1:DIR2:F" + std::to_string(i);
            ASSERT_EQ(AddFile(fs, name.c_str(), Pattern(10 + i, 100 + i)), kDIErrNone);
        }
        // The tests open fBytes afresh, so the volume that wrote it is closed first.
        vol.Close();
    }

    // The whole image in ProDOS order. The tests open it read-only or copy it.
    std::vector<uint8_t> fBytes;
    std::vector<uint8_t> fSparse;
    std::vector<uint8_t> fRsrc;
};

TEST_F(ProDOSReadTest, EveryStorageKindReadsBack)
{
    Volume vol;
    ASSERT_EQ(vol.Open(fBytes, true), kDIErrNone);
    EXPECT_FALSE(vol.FS()->GetFSDamaged()) << vol.Notes();
    ExpectBitmapMatchesUsage(vol);

    struct Case {
        const char* path;
        int storage;
        std::vector<uint8_t> data;
    } cases[] = {
        { "EMPTY", A2FileProDOS::kStorageSeedling, {} },
        { "SEED", A2FileProDOS::kStorageSeedling, Pattern(300, 1) },
        { "SAPLING", A2FileProDOS::kStorageSapling, Pattern(20000, 2) },
        { "TREE", A2FileProDOS::kStorageTree, Pattern(140 * 1024 + 17, 3) },
        { "SPARSE", A2FileProDOS::kStorageTree, fSparse },
        { "FORKED", A2FileProDOS::kStorageExtended, Pattern(700, 5) },
        { "DIR1:DIR2:F29", A2FileProDOS::kStorageSeedling, Pattern(39, 129) },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        A2FileProDOS* pFile = vol.File(c.path);
        ASSERT_NE(pFile, nullptr);
        EXPECT_EQ(pFile->fDirEntry.storageType, c.storage);
        EXPECT_EQ(pFile->GetDataLength(), (di_off_t) c.data.size());
        EXPECT_EQ(ReadFork(pFile), c.data);
    }

    A2FileProDOS* pSparse = vol.File("SPARSE");
    // The sparse length leaves out the hole: 393216 bytes less 256 blocks of 512 gives 262144.
    EXPECT_EQ(pSparse->GetDataSparseLength(), (di_off_t) fSparse.size() - 256 * kBlk);
    A2FileProDOS* pForked = vol.File("FORKED");
    EXPECT_EQ(pForked->GetRsrcLength(), (di_off_t) fRsrc.size());
    EXPECT_EQ(ReadFork(pForked, true), fRsrc);
    // A file without a resource fork reports -1, and opening that fork must fail with its own
    // error rather than give an empty fork.
    EXPECT_EQ(vol.File("SEED")->GetRsrcLength(), -1);
    A2FileDescr* pOpen = nullptr;
    EXPECT_EQ(vol.File("SEED")->Open(&pOpen, true, true), kDIErrForkNotFound);
}

TEST_F(ProDOSReadTest, DirectoriesNestAndSpanBlocks)
{
    Volume vol;
    ASSERT_EQ(vol.Open(fBytes, true), kDIErrNone);
    std::vector<std::string> paths = vol.Paths();
    ASSERT_FALSE(paths.empty());
    EXPECT_EQ(paths[0], ":READ.TEST");
    EXPECT_TRUE(vol.FS()->GetNextFile(nullptr)->IsVolumeDirectory());

    // 30 entries need three blocks; contents follow their folder, depth first.
    A2FileProDOS* pDir2 = vol.File("DIR1:DIR2");
    ASSERT_NE(pDir2, nullptr);
    // A block holds 13 entries of 39 bytes after its 4 bytes of links, and the first slot of the
    // first block is the header. Two blocks therefore hold 12 + 13 = 25 files, and 30 need a
    // third.
    EXPECT_EQ(pDir2->GetDataLength(), 3 * kBlk);
    EXPECT_EQ(pDir2->fDirEntry.blocksUsed, 3);
    auto it = std::find(paths.begin(), paths.end(), "DIR1:DIR2");
    ASSERT_NE(it, paths.end());
    for (int i = 0; i < 30; i++)
        EXPECT_EQ(*(it + 1 + i), "DIR1:DIR2:F" + std::to_string(i));
    // Compares pointers: the parent must be the very object the lookup by path returned.
    EXPECT_EQ(vol.File("DIR1:DIR2:F3")->GetParent(), pDir2);

    // A directory opens as its raw blocks.
    std::vector<uint8_t> raw = ReadFork(pDir2);
    ASSERT_EQ(raw.size(), (size_t) 3 * kBlk);
    // The header entry starts after the 4 link bytes, and 0xe in its high four bits marks a
    // subdirectory header. The file count is the word at 0x25.
    EXPECT_EQ(raw[4] >> 4, 0xe);
    EXPECT_EQ(GetShortLE(&raw[0x25]), 30);
}

TEST_F(ProDOSReadTest, DOSOrderedCopyReadsTheSame)
{
    std::vector<uint8_t> dos = ToDOSOrder(fBytes);
    Volume vol;
    ASSERT_EQ(vol.Open(dos, true), kDIErrNone);
    EXPECT_EQ(vol.Img()->GetSectorOrder(), DiskImg::kSectorOrderDOS);
    EXPECT_FALSE(vol.FS()->GetFSDamaged()) << vol.Notes();
    EXPECT_EQ(ReadFork(vol.File("TREE")), Pattern(140 * 1024 + 17, 3));
    EXPECT_EQ(ReadFork(vol.File("SPARSE")), fSparse);
    // The volume directory, six files at the top level, two directories and the 30 files in DIR2.
    EXPECT_EQ(vol.FS()->GetFileCount(), 39);
}

TEST_F(ProDOSReadTest, SeekTellAndPartialReads)
{
    Volume vol;
    ASSERT_EQ(vol.Open(fBytes, true), kDIErrNone);
    A2FileDescr* pOpen = nullptr;
    ASSERT_EQ(vol.File("SAPLING")->Open(&pOpen, true), kDIErrNone);
    const std::vector<uint8_t> want = Pattern(20000, 2);

    EXPECT_EQ(pOpen->Seek(19000, kSeekSet), kDIErrNone);
    EXPECT_EQ(pOpen->Seek(1000, kSeekCur), kDIErrNone);     // lands exactly on the end
    EXPECT_EQ(pOpen->Tell(), 20000);
    // The position is already 20000, so one more byte would pass the end. Reaching the end is
    // allowed, going beyond it is not.
    EXPECT_EQ(pOpen->Seek(1, kSeekCur), kDIErrInvalidArg);
    EXPECT_EQ(pOpen->Seek(1, kSeekEnd), kDIErrInvalidArg);
    EXPECT_EQ(pOpen->Seek(-1, kSeekSet), kDIErrInvalidArg);

    uint8_t buf[1200];
    EXPECT_EQ(pOpen->Seek(-1100, kSeekEnd), kDIErrNone);
    // Only 1100 bytes are left. Without a place to return the actual count a short read is an
    // error, and it must not move the position: the next read still starts at 18900.
    EXPECT_EQ(pOpen->Read(buf, sizeof(buf)), kDIErrReadPastEOF);
    size_t actual = 0;
    EXPECT_EQ(pOpen->Read(buf, sizeof(buf), &actual), kDIErrNone);
    EXPECT_EQ(actual, 1100u);
    EXPECT_EQ(memcmp(buf, want.data() + 18900, 1100), 0);

    EXPECT_EQ(pOpen->Seek(511, kSeekSet), kDIErrNone);      // straddles a block boundary
    // Takes 1 byte of block 0, all of blocks 1 and 2, and 5 bytes of block 3, so both ends of the
    // read are partial blocks.
    EXPECT_EQ(pOpen->Read(buf, 1030), kDIErrNone);
    EXPECT_EQ(memcmp(buf, want.data() + 511, 1030), 0);

    long block = -1, track = -1, sector = -1;
    // 20000 bytes round up to 40 blocks, or 80 sectors of 256 bytes. The valid block indexes are
    // thus 0 to 39.
    EXPECT_EQ(pOpen->GetBlockCount(), 40);
    EXPECT_EQ(pOpen->GetSectorCount(), 80);
    EXPECT_EQ(pOpen->GetStorage(39, &block), kDIErrNone);
    // Blocks 0 to 6 hold the boot blocks, the volume directory and the bitmap, so file data has to
    // lie after them.
    EXPECT_GT(block, 6);
    EXPECT_EQ(pOpen->GetStorage(40, &block), kDIErrInvalidIndex);
    EXPECT_EQ(pOpen->GetStorage(1, &track, &sector), kDIErrNone);
    EXPECT_EQ(pOpen->Close(), kDIErrNone);
}

TEST_F(ProDOSReadTest, HeaderOnlySkipsFiles)
{
    Volume vol;
    ASSERT_EQ(vol.Open(fBytes, true, DiskFS::kInitModeHeaderOnly), kDIErrNone);
    // The one entry is the volume directory itself.
    EXPECT_EQ(vol.FS()->GetFileCount(), 1);
    EXPECT_STREQ(vol.FS()->GetVolumeID(), "ProDOS /READ.TEST");
}

TEST(ProDOSRead, LowerCaseFlagsRestoreNames)
{
    std::vector<uint8_t> bytes = MakeFormatted(280, "LOWER");
    // The key block of the volume directory. The pointer stays valid because the vector is not
    // resized before the volume is opened.
    uint8_t* blk = Block(bytes, 2);
    struct Case {
        const char* stored;
        uint8_t type;
        uint16_t aux;
        // Bit 15 says the flags are in use, and the bits from 14 down stand for the characters in
        // order. 0xa000 sets bits 15 and 13, so the second letter of HELLO.TWO is lowered. A
        // flagged period shows as a space, as in MY.FILE. The AWP.DOC and PLAIN rows share an aux
        // type, which lowers a letter for type 0x1a but not for 0x04.
        uint16_t gsosFlags;     // 0: none
        const char* shown;
    } cases[] = {
        { "HELLO", 0x04, 0, 0xc000, "hELLO" },
        { "HELLO.TWO", 0x04, 0, 0xa000, "HeLLO.TWO" },
        { "MY.FILE", 0x04, 0, 0xff80, "my file" },
        { "AWP.DOC", 0x1a, 0x0080, 0, "aWP.DOC" },
        { "PLAIN", 0x04, 0x0080, 0, "PLAIN" },
    };
    uint16_t key = 20;
    for (size_t i = 0; i < std::size(cases); i++) {
        // Slot 0 is the volume header, so the first file goes in slot 1, at offset 4 + 39 = 43.
        uint8_t* entry = blk + 4 + (i + 1) * DiskFSProDOS::kEntryLength;
        PutEntry(entry, 1, cases[i].stored, cases[i].type, key, 1, 0, cases[i].aux, 2);
        if (cases[i].gsosFlags != 0)
            PutShortLE(entry + 0x1c, cases[i].gsosFlags);
        // A clear bit means the block is in use, and the highest bit of a byte is the lowest
        // block. Block 20 is mask 0x08 of byte 2.
        Block(bytes, 6)[key / 8] &= (uint8_t) ~(0x80 >> (key % 8));
        key++;
    }
    // The header's file count has to match the entries put in by hand.
    PutShortLE(blk + 0x25, (uint16_t) std::size(cases));
    // The volume name gets its own flags word at 0x1A.
    PutShortLE(blk + 0x1a, 0xf000);

    Volume vol;
    ASSERT_EQ(vol.Open(bytes, true), kDIErrNone);
    EXPECT_FALSE(vol.FS()->GetFSDamaged()) << vol.Notes();
    // 0xf000 is the in-use bit plus the first three characters.
    EXPECT_STREQ(vol.FS()->GetVolumeName(), "lowER");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        EXPECT_NE(vol.FS()->GetFileByName(c.shown, strcmp), nullptr);
    }
}

TEST(ProDOSRead, DatesConvertBothWays)
{
    // 4-DEC-22 10:19: day 4, month 12, year 22; hour 10, minute 19.
    const uint32_t proDate = (4 | (12 << 5) | (22 << 9)) | ((uint32_t) (19 | (10 << 8)) << 16);
    time_t when = A2FileProDOS::ConvertProDate(proDate);
    struct tm tmWhen;
    localtime_r(&when, &tmWhen);
    // tm_year counts from 1900 and tm_mon from 0, so 2022 is 122 and December is 11.
    EXPECT_EQ(tmWhen.tm_year, 122);
    EXPECT_EQ(tmWhen.tm_mon, 11);
    EXPECT_EQ(tmWhen.tm_mday, 4);
    EXPECT_EQ(tmWhen.tm_hour, 10);
    EXPECT_EQ(tmWhen.tm_min, 19);
    EXPECT_EQ(A2FileProDOS::ConvertProDate(when), proDate);
    // Zero stands for no date in both forms. The cast picks the overload that takes a ProDOS date.
    EXPECT_EQ(A2FileProDOS::ConvertProDate((uint32_t) 0), 0);

    // Years 40 to 99 are the twentieth century.
    const uint32_t old = 1 | (1 << 5) | (85 << 9);
    time_t oldWhen = A2FileProDOS::ConvertProDate(old);
    localtime_r(&oldWhen, &tmWhen);
    EXPECT_EQ(tmWhen.tm_year, 85);
}

/* Sets TZ for a scope and puts the old value back. */
class ZoneScope {
public:
    explicit ZoneScope(const char* zone)
    {
        const char* old = getenv("TZ");
        fHad = old != nullptr;
        // Copied before setenv runs, since that call may invalidate the pointer getenv returned.
        fOld = fHad ? old : "";
        setenv("TZ", zone, 1);
        tzset();
    }
    // Also runs when a failed ASSERT leaves the test early. A variable that was unset is removed
    // again, not left as an empty string.
    ~ZoneScope()
    {
        if (fHad)
            setenv("TZ", fOld.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool fHad = false;
    std::string fOld;
};

uint32_t ProDate(int year, int month, int day, int hour, int minute)
{
    // The date is the low word (day, month from bit 5, year from bit 9) and the time the high word
    // (minute, hour from bit 8). 10 March 2024 2:30 gives 0x021e306a. Nothing is checked, so
    // callers can pack out-of-range fields such as month 15, as long as they fit their bits.
    return (uint32_t) (day | (month << 5) | ((year % 100) << 9)) | ((uint32_t) (minute | (hour << 8)) << 16);
}

/* What mktime makes of the same fields, the way dates were converted before. */
time_t MktimeOf(uint32_t proDate)
{
    struct tm tmWhen = {};
    tmWhen.tm_min = (proDate >> 16) & 0x3f;
    tmWhen.tm_hour = (proDate >> 24) & 0x1f;
    tmWhen.tm_mday = proDate & 0x1f;
    // Month 0 becomes -1, which mktime carries into December of the year before.
    tmWhen.tm_mon = (int) ((proDate >> 5) & 0x0f) - 1;
    const int year = (proDate >> 9) & 0x7f;
    tmWhen.tm_year = year < 40 ? year + 100 : year;
    // Lets the C library decide whether daylight saving applies at that time.
    tmWhen.tm_isdst = -1;
    return mktime(&tmWhen);
}

/* Equal host times, or two that show the same local wall time (an hour that repeats). */
::testing::AssertionResult SameLocalTime(uint32_t proDate, time_t got, time_t want)
{
    if (got == want)
        return ::testing::AssertionSuccess();
    struct tm a, b;
    localtime_r(&got, &a);
    localtime_r(&want, &b);
    // The day of the year covers month and day. The daylight flag is left out on purpose of the
    // comparison: 1:30 on 3 November 2024 comes twice in New York, an hour apart, and either
    // answer is accepted.
    if (a.tm_year == b.tm_year && a.tm_yday == b.tm_yday && a.tm_hour == b.tm_hour && a.tm_min == b.tm_min)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "date " << std::hex << proDate << std::dec << ": " << (long long) got
                                         << " against " << (long long) want;
}

/* The host time of midnight UTC at the start of a day. */
time_t MakeUTC(int year, unsigned month, unsigned day)
{
    const std::chrono::sys_days days{ std::chrono::year{ year } / month / day };
    // 1 January 1985 is day 5479, which gives 473385600.
    return (time_t) days.time_since_epoch().count() * 86400;
}

/* Zones with daylight saving (Lord Howe's by half an hour, Sao Paulo's at midnight) and without. */
struct Zone {
    const char* tz;
    bool file;  // a zone of the time-zone database, skipped when it is not installed
};
// The first two work without the time-zone database, the second because it spells out its own
// rules, so some zones are tested on any host.
const Zone kZones[] = { { "UTC", false }, { "EST5EDT,M3.2.0,M11.1.0", false }, { "America/New_York", true },
                        { "Australia/Lord_Howe", true }, { "America/Sao_Paulo", true }, { "Europe/London", true } };

bool ZoneMissing(const Zone& z)
{
    if (z.file && access((std::string("/usr/share/zoneinfo/") + z.tz).c_str(), R_OK) != 0) {
        printf("skipping %s: not in /usr/share/zoneinfo\n", z.tz);
        return true;
    }
    return false;
}

TEST(ProDOSRead, DatesFollowTheLocalZoneAcrossItsChanges)
{
    const auto& zones = kZones;
    struct Fields {
        int year, month, day, hour, minute;
    };
    // Days of changes of offset (New York, Lord Howe's half hour, Sao Paulo's at midnight), the
    // ends of the ProDOS years and fields out of range, which carry over.
    const Fields edges[] = { { 2024, 3, 10, 2, 30 }, { 2024, 11, 3, 1, 30 },  { 2024, 10, 6, 2, 15 },
                             { 2024, 4, 7, 1, 45 },  { 2018, 11, 4, 0, 30 },  { 2018, 2, 17, 23, 30 },
                             { 1940, 1, 1, 0, 0 },   { 2039, 12, 31, 23, 59 }, { 1999, 12, 31, 31, 63 },
                             { 2000, 0, 1, 12, 0 },  { 2000, 13, 0, 0, 0 },   { 2001, 15, 31, 24, 0 },
                             { 1987, 2, 29, 12, 0 }, { 1945, 8, 14, 19, 0 } };
    for (const Zone& z : zones) {
        if (ZoneMissing(z))
            continue;
        SCOPED_TRACE(z.tz);
        // Made inside the loop, so the old zone is back before the next one is set.
        ZoneScope scope(z.tz);
        for (const Fields& f : edges) {
            const uint32_t proDate = ProDate(f.year, f.month, f.day, f.hour, f.minute);
            EXPECT_TRUE(SameLocalTime(proDate, A2FileProDOS::ConvertProDate(proDate), MktimeOf(proDate)));
        }
        // Every half hour of whole years, the changes of offset among them.
        int failures = 0;
        for (int year : { 1985, 2008, 2018 }) {
            for (int month = 1; month <= 12; month++) {
                for (int day = 1; day <= 31; day++) {
                    for (int half = 0; half < 48; half++) {
                        // Half 5 is 2:30. Days run to 31 in every month, so dates such as 30
                        // February are tried too and must carry over as mktime does.
                        const uint32_t proDate = ProDate(year, month, day, half / 2, half % 2 * 30);
                        const ::testing::AssertionResult same =
                            SameLocalTime(proDate, A2FileProDOS::ConvertProDate(proDate), MktimeOf(proDate));
                        // Counts every mismatch but prints just the first five, which keeps a
                        // broken zone from flooding the output.
                        if (!same && ++failures <= 5)
                            ADD_FAILURE() << same.message();
                    }
                }
            }
        }
        EXPECT_EQ(failures, 0);
    }
}

TEST(ProDOSRead, LocalTimesOfHostTimesMatchTheCLibrary)
{
    // Every quarter hour of whole years, the years taken in turn so that the day looked up last
    // is often the wrong guess, and times before 1970.
    for (const Zone& z : kZones) {
        if (ZoneMissing(z))
            continue;
        SCOPED_TRACE(z.tz);
        ZoneScope scope(z.tz);
        int failures = 0;
        // The last start lies before 1970 and its run crosses time 0, so both negative and
        // positive times are covered.
        const time_t starts[] = { MakeUTC(1985, 1, 1), MakeUTC(2018, 1, 1), MakeUTC(2008, 1, 1), MakeUTC(1969, 6, 1) };
        // 96 quarter hours a day for 366 days covers the leap year 2008 whole; the other runs go
        // past a full year by a day.
        for (int step = 0; step < 366 * 96; step++) {
            for (time_t start : starts) {
                const time_t when = start + (time_t) step * 900;
                struct tm tmWhen;
                ASSERT_NE(localtime_r(&when, &tmWhen), nullptr);
                int64_t local = 0;
                ASSERT_TRUE(LocalSecondsOf(when, &local));
                // Local seconds are the host time plus the zone's offset east of UTC, which is
                // -18000 for New York in winter.
                if (local != (int64_t) when + tmWhen.tm_gmtoff && ++failures <= 5)
                    ADD_FAILURE() << "at " << (long long) when << ": " << local - (int64_t) when << " against "
                                  << tmWhen.tm_gmtoff;
            }
        }
        EXPECT_EQ(failures, 0);
    }
}

TEST(ProDOSRead, EmbeddedVolumeInTailOfAnEightHundredKDisk)
{
    // The last 560 blocks are marked used and owned by nothing: two 140K DOS volumes are looked
    // for there. Without a DOS volume nothing is found and the ProDOS volume is still good.
    std::vector<uint8_t> bytes = MakeFormatted(1600, "HOST");
    // Clears the bits of blocks 1040 to 1599, bytes 130 to 199 of the bitmap. That is twice 280
    // blocks, the size of two 140K disks.
    for (long b = 1600 - 560; b < 1600; b++)
        Block(bytes, 6)[b / 8] &= (uint8_t) ~(0x80 >> (b % 8));
    Volume vol;
    ASSERT_EQ(vol.Open(bytes, true, DiskFS::kInitModeFull, DiskFS::kSubVolScanFull), kDIErrNone);
    // A region that merely looks reserved must not be reported as a volume; the unowned blocks
    // lead to a note, not to the damaged flag.
    EXPECT_EQ(vol.FS()->GetNextSubVolume(nullptr), nullptr);
    EXPECT_NE(vol.Notes().find("560 blocks are marked used but not part of any file."), std::string::npos)
        << vol.Notes();
    EXPECT_FALSE(vol.FS()->GetFSDamaged());
}
