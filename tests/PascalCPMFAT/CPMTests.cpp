/* CP/M volumes: recognition, extents and user numbers, reading, damage, and disks made by other tools. */
#include "TestHelpers.h"

#include <gtest/gtest.h>

using namespace DiskImgLib;
using namespace pcf;

namespace {

// 280 blocks of 512 bytes make 143360 bytes. The first 24 are the boot tracks, so the data area is
// (280 - 24) / 2 = 128 allocation blocks of 1 KB, numbered 0 to 127.
constexpr long kDiskBlocks = 280;

/*
 * A 140 KB CP/M volume built as 512-byte blocks in CP/M order, then laid into an image in a chosen
 * sector order by the library's own block writer.
 */
class CpmBuilder {
public:
    // 0xE5 in the first byte of a directory entry marks it unused, so a builder starts out as a
    // formatted disk with an empty directory.
    CpmBuilder() : fLogical((size_t) kDiskBlocks * 512, 0xE5) {}

    // The directory starts at block 24 and fills allocation blocks 0 and 1, which gives 64 entries
    // of 32 bytes. The index is not checked: entry 64 would already be the first byte of
    // allocation block 2.
    uint8_t* Entry(int idx) { return &fLogical[24 * 512 + (size_t) idx * 32]; }

    /* One directory entry: user, 8.3 name (space padded), extent, records, block numbers. */
    void SetEntry(int idx, uint8_t user, const char* name, const char* ext, uint16_t extent, uint8_t records,
                  std::vector<uint8_t> blocks) {
        uint8_t* pEnt = Entry(idx);
        // Zeroing the entry first leaves unused block slots at 0, which stands for no block, in
        // place of the 0xE5 filler.
        memset(pEnt, 0, 32);
        pEnt[0] = user;
        // Eleven spaces pad the name (8) and the extension (3) together. The copies below take the
        // full string length, so callers must keep to 8 and 3 characters.
        memset(pEnt + 1, ' ', 11);
        memcpy(pEnt + 1, name, strlen(name));
        memcpy(pEnt + 9, ext, strlen(ext));
        // The extent number is split into its low five bits here and the rest in byte 14. Extent
        // 8191 (0x1FFF) becomes 0x1F and 0xFF.
        pEnt[12] = (uint8_t) (extent & 0x1F);
        pEnt[14] = (uint8_t) (extent >> 5);
        pEnt[15] = records;
        // An entry has 16 one-byte block slots, so one extent covers at most 16 KB, which is 128
        // records of 128 bytes. Further numbers in the list are dropped.
        for (size_t i = 0; i < blocks.size() && i < 16; i++)
            pEnt[16 + i] = blocks[i];
    }

    /* Fills 1 KB allocation block n with bytes derived from n. */
    void FillAllocBlock(int n) {
        // Allocation block n begins at 512-byte block 24 + 2n, so block 2, the first after the
        // directory, begins at block 28.
        uint8_t* p = &fLogical[(size_t) (24 + 2 * n) * 512];
        // Each value is held for four bytes, so 1024 bytes run through all 256 values once,
        // starting at 3n. Block 2 starts 6, 6, 6, 6, 7. Blocks 0 to 127 all start differently, so
        // a read from the wrong block shows up in a comparison.
        for (int i = 0; i < 1024; i++)
            p[i] = (uint8_t) (n * 3 + i / 4);
    }
    std::vector<uint8_t> AllocBlockBytes(int n) const {
        const uint8_t* p = &fLogical[(size_t) (24 + 2 * n) * 512];
        return std::vector<uint8_t>(p, p + 1024);
    }

    // The checks in here are EXPECT because the ASSERT macros return without a value and so can't
    // be used in a function that returns one. fLogical is left unchanged, so one builder can
    // produce images in several orders.
    std::vector<uint8_t> Image(DiskImg::SectorOrder order = DiskImg::kSectorOrderDOS) {
        std::vector<uint8_t> out((size_t) kDiskBlocks * 512, 0);
        DiskImg img;
        EXPECT_EQ(kDIErrNone, img.OpenImageFromBufferRW(out.data(), (long) out.size()));
        EXPECT_EQ(kDIErrNone, img.AnalyzeImage());
        // The analysis of the zeroed buffer finds nothing of use, so the format is forced. Generic
        // CP/M block order combined with the chosen sector order makes WriteBlock put each logical
        // block where CP/M would look for it.
        EXPECT_EQ(kDIErrNone, img.OverrideFormat(DiskImg::kPhysicalFormatSectors, DiskImg::kFormatGenericCPMOrd, order));
        for (long block = 0; block < kDiskBlocks; block++)
            EXPECT_EQ(kDIErrNone, img.WriteBlock(block, &fLogical[(size_t) block * 512]));
        // The image works directly on the memory of out, so it is closed before the buffer is
        // handed back.
        EXPECT_EQ(kDIErrNone, img.CloseImage());
        return out;
    }

    // The volume in CP/M's own block order, whatever sector order Image is asked for. Tests
    // compare what they read with this copy.
    std::vector<uint8_t> fLogical;
};

/* Data on the directory's track as well, so a wrong sector order cannot pass for a directory. */
void FillTrackThree(CpmBuilder& b) {
    // Allocation blocks 2 and 3 are blocks 28 to 31, the rest of the 4 KB track that starts with
    // the directory. Blocks 4 and 5 run on into the next track.
    for (int n = 2; n < 6; n++)
        b.FillAllocBlock(n);
}

TEST(CPMRecognition, BlankDirectory) {
    CpmBuilder b;
    std::vector<uint8_t> buf = b.Image();
    OpenVolume vol;
    ASSERT_EQ(kDIErrNone, vol.Open(buf, true));
    EXPECT_EQ(DiskImg::kFormatCPM, vol.img->GetFSFormat());
    EXPECT_EQ(0, vol.fs->GetFileCount());
    EXPECT_FALSE(vol.fs->GetFSDamaged());
    EXPECT_FALSE(vol.fs->GetReadWriteSupported());
    // The name and the ID are fixed text and not read from the disk, which is why no bare name is
    // expected.
    EXPECT_STREQ("CP/M", vol.fs->GetVolumeName());
    EXPECT_STREQ("CP/M", vol.fs->GetVolumeID());
    EXPECT_EQ(nullptr, vol.fs->GetBareVolumeName());
    long total, freeUnits;
    int unit;
    EXPECT_EQ(kDIErrNotSupported, vol.fs->GetFreeSpaceCount(&total, &freeUnits, &unit));
    EXPECT_EQ(kDIErrNotSupported, vol.fs->CreateFile(nullptr, nullptr));
}

// Each case starts from the same valid entry and alters one byte, so a refusal can be put down to
// that byte. An offset of -1 leaves the entry as it was.
TEST(CPMRecognition, DirectoryChecks) {
    struct Case {
        const char* what;
        int offset;    // byte of entry 5 to change
        uint8_t value;
        bool isCPM;
    } cases[] = {
        { "valid file", -1, 0, true },
        { "control character in the name", 1, 0x05, false },
        { "control character with the attribute bit", 1, 0x85, false },
        { "user number 34", 0, 34, false },
        { "extent byte 32", 12, 32, false },
        { "user 32 label with flags in the extent byte", 0, 32, true },
        { "user 33 date stamps outside every fourth slot", 0, 33, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CpmBuilder b;
        FillTrackThree(b);
        // Slot 5 is not the last of a group of four, as slots 3 and 7 are, so user 33 is out of
        // place here. NamesFlagsAndUsers puts the same user number in slot 7, where it is
        // accepted.
        b.SetEntry(5, 0, "FILE", "TXT", 0, 8, { 2 });
        // The label also gets an extent byte above 31, which would rule out an ordinary file
        // entry. Testing the offset as well keeps the "extent byte 32" case, which has the same
        // value, out of this branch.
        if (c.value == 32 && c.offset == 0)
            b.Entry(5)[12] = 0x31;
        if (c.offset >= 0)
            b.Entry(5)[c.offset] = c.value;
        std::vector<uint8_t> buf = b.Image();
        DiskImg img;
        ASSERT_EQ(kDIErrNone, img.OpenImageFromBufferRO(buf.data(), (long) buf.size()));
        ASSERT_EQ(kDIErrNone, img.AnalyzeImage());
        // Comparing two booleans covers the accepted and the refused cases with one check.
        EXPECT_EQ(c.isCPM, img.GetFSFormat() == DiskImg::kFormatCPM);
        if (c.isCPM) {
            EXPECT_EQ(DiskImg::kSectorOrderDOS, img.GetSectorOrder());
        }
    }

    // A directory that was never written (all zeros) is not CP/M; an odd block count never is.
    std::vector<uint8_t> zeros((size_t) kDiskBlocks * 512, 0);
    DiskImg img;
    ASSERT_EQ(kDIErrNone, img.OpenImageFromBufferRO(zeros.data(), (long) zeros.size()));
    DiskImg::SectorOrder order = DiskImg::kSectorOrderDOS;
    DiskImg::FSFormat format = DiskImg::kFormatUnknown;
    // TestFS is called directly here, so the refusal comes from the CP/M check itself and not from
    // another format being found first.
    EXPECT_EQ(kDIErrFilesystemNotFound, DiskFSCPM::TestFS(&img, &order, &format, DiskFS::kLeniencyHigh));
    // Filled with 0xE5, this would read as a blank directory just like the one in BlankDirectory,
    // so the size of 283 blocks is what rules it out.
    std::vector<uint8_t> odd(283 * 512, 0xE5);
    DiskImg oddImg;
    ASSERT_EQ(kDIErrNone, oddImg.OpenImageFromBufferRO(odd.data(), (long) odd.size()));
    ASSERT_EQ(kDIErrNone, oddImg.AnalyzeImage());
    EXPECT_NE(DiskImg::kFormatCPM, oddImg.GetFSFormat());
}

TEST(CPMRecognition, NearlyEmptyDiskInEverySectorOrder) {
    // One small file and 0xE5 everywhere else: several orders read a clean directory; the one whose
    // file holds data is the right one.
    for (DiskImg::SectorOrder order :
         { DiskImg::kSectorOrderDOS, DiskImg::kSectorOrderProDOS, DiskImg::kSectorOrderPhysical }) {
        SCOPED_TRACE(order);
        CpmBuilder b;
        // FillTrackThree is left out on purpose of the case: its data beside the directory would
        // already rule out the wrong orders.
        b.FillAllocBlock(2);
        // Four records are 512 bytes, half of allocation block 2, so the read below must stop in
        // the middle of the block.
        b.SetEntry(0, 0, "NOTE", "TXT", 0, 4, { 2 });
        std::vector<uint8_t> buf = b.Image(order);
        OpenVolume vol;
        ASSERT_EQ(kDIErrNone, vol.Open(buf, true));
        ASSERT_EQ(DiskImg::kFormatCPM, vol.img->GetFSFormat());
        EXPECT_EQ(order, vol.img->GetSectorOrder());
        std::vector<uint8_t> data;
        ASSERT_EQ(kDIErrNone, ReadWhole(FindFile(vol.fs.get(), "0:NOTE.TXT"), &data));
        std::vector<uint8_t> block2 = b.AllocBlockBytes(2);
        EXPECT_EQ(std::vector<uint8_t>(block2.begin(), block2.begin() + 512), data);
    }
}

TEST(CPMRead, ExtentsInAnyOrder) {
    CpmBuilder b;
    std::vector<uint8_t> ext0, ext1, ext2;
    for (int n = 2; n < 18; n++)
        ext0.push_back((uint8_t) n);
    for (int n = 18; n < 34; n++)
        ext1.push_back((uint8_t) n);
    // Ten records are 1280 bytes, which take one whole allocation block and 256 bytes of a second.
    ext2 = { 34, 35 };
    for (int n = 2; n < 36; n++)
        b.FillAllocBlock(n);
    // The directory lists the last extent first.
    b.SetEntry(0, 0, "BIG", "DAT", 2, 10, ext2);
    b.SetEntry(1, 0, "BIG", "DAT", 0, 128, ext0);
    b.SetEntry(2, 0, "BIG", "DAT", 1, 128, ext1);
    std::vector<uint8_t> buf = b.Image();

    OpenVolume vol;
    ASSERT_EQ(kDIErrNone, vol.Open(buf, true));
    ASSERT_EQ(DiskImg::kFormatCPM, vol.img->GetFSFormat());
    EXPECT_FALSE(vol.fs->GetFSDamaged());
    ASSERT_EQ((std::vector<std::string>{ "0:BIG.DAT" }), FileNames(vol.fs.get()));
    A2File* pFile = FindFile(vol.fs.get(), "0:BIG.DAT");
    // The last extent adds its 10 records to two full extents before it: 266 records of 128 bytes
    // are 34048 bytes. Adding up in directory order or trusting the first entry found would give
    // something else only if the extents were not sorted by number.
    EXPECT_EQ((10 + 2 * 128) * 128, pFile->GetDataLength());
    EXPECT_EQ(34048, pFile->GetDataSparseLength());
    EXPECT_EQ(-1, pFile->GetRsrcLength());
    EXPECT_EQ(0u, pFile->GetFileType());
    EXPECT_EQ(0u, pFile->GetAuxType());
    EXPECT_EQ(0xC3u, pFile->GetAccess());
    EXPECT_EQ(0, pFile->GetModWhen());

    std::vector<uint8_t> expect;
    for (int n = 2; n < 36; n++) {
        std::vector<uint8_t> blk = b.AllocBlockBytes(n);
        expect.insert(expect.end(), blk.begin(), blk.end());
    }
    // The 34 allocation blocks hold 34816 bytes, and the record count ends the file 768 bytes
    // before that.
    expect.resize(34048);
    std::vector<uint8_t> data;
    ASSERT_EQ(kDIErrNone, ReadWhole(pFile, &data));
    EXPECT_EQ(expect, data);

    A2FileDescr* pDescr = nullptr;
    ASSERT_EQ(kDIErrNone, pFile->Open(&pDescr, true, false));
    // The counts follow the allocated blocks and not the length. 34 KB are 68 blocks and 136
    // sectors, while 34048 bytes would fit in 67 blocks and 133 sectors.
    EXPECT_EQ(34 * 2, pDescr->GetBlockCount());
    EXPECT_EQ(34 * 4, pDescr->GetSectorCount());
    long block = -1;
    ASSERT_EQ(kDIErrNone, pDescr->GetStorage(33, &block));    // second half of the 17th KB: number 18
    EXPECT_EQ(2 * 18 + 24 + 1, block);
    // Valid indexes run from 0 to 67, so 68 is the first one refused. Index 136 is the same limit
    // for sectors.
    EXPECT_EQ(kDIErrInvalidIndex, pDescr->GetStorage(68, &block));
    long track, sector;
    EXPECT_EQ(kDIErrNone, pDescr->GetStorage(0, &track, &sector));
    EXPECT_EQ(kDIErrInvalidIndex, pDescr->GetStorage(136, &track, &sector));
    // Reads that start mid-block, cross blocks and pass the end.
    ASSERT_EQ(kDIErrNone, pDescr->Seek(16384 - 100, kSeekSet));
    std::vector<uint8_t> piece(200);
    ASSERT_EQ(kDIErrNone, pDescr->Read(piece.data(), piece.size(), nullptr));
    EXPECT_EQ(std::vector<uint8_t>(expect.begin() + 16284, expect.begin() + 16484), piece);
    ASSERT_EQ(kDIErrNone, pDescr->Seek(-10, kSeekEnd));
    // Without a place to return the count, a read that can't be filled is an error and leaves the
    // position alone. The next read, which passes a count, still gets the 10 remaining bytes.
    EXPECT_EQ(kDIErrReadPastEOF, pDescr->Read(piece.data(), 11, nullptr));
    size_t actual = 0;
    ASSERT_EQ(kDIErrNone, pDescr->Read(piece.data(), 200, &actual));
    EXPECT_EQ(10u, actual);
    // The position is now at the end of the file, 34048. Standing there is allowed, one byte
    // further is not.
    EXPECT_EQ(kDIErrInvalidArg, pDescr->Seek(1, kSeekCur));
    EXPECT_EQ(kDIErrNone, pDescr->Seek(0, kSeekCur));
    EXPECT_EQ(kDIErrInvalidArg, pDescr->Seek(34049, kSeekSet));
    EXPECT_EQ(kDIErrNotSupported, pDescr->Write(piece.data(), 1, nullptr));
    A2FileDescr* pSecond = nullptr;
    // A file allows one open descriptor at a time, so this has to be tried before the Close below.
    EXPECT_EQ(kDIErrImageAlreadyOpen, pFile->Open(&pSecond, true, false));
    EXPECT_EQ(kDIErrNone, pDescr->Close());
    // The last argument selects the resource fork, which a CP/M file does not have. The file is
    // closed by now, so the error can't come from it being open already.
    EXPECT_EQ(kDIErrForkNotFound, pFile->Open(&pSecond, true, true));
    EXPECT_NE(kDIErrNone, pFile->Open(&pSecond, false, false));
    EXPECT_FALSE(pFile->IsFileOpen());
}

TEST(CPMRead, NamesFlagsAndUsers) {
    CpmBuilder b;
    FillTrackThree(b);
    b.SetEntry(0, 0, "FOO", "TXT", 0, 1, { 2 });
    b.SetEntry(1, 0, "README", "", 0, 1, { 3 });
    // The colon separates user and name in a path, so the listing is expected to show X for one
    // inside a name: AXB.CXD.
    b.SetEntry(2, 0, "A:B", "C:D", 0, 1, { 4 });
    b.SetEntry(3, 0, "LOCKED", "COM", 0, 1, { 5 });
    // Attributes sit in the top bit of the name and extension characters. They must be stripped
    // from the name, which is still listed as LOCKED.COM.
    b.Entry(3)[9] |= 0x80;     // read-only
    b.Entry(3)[10] |= 0x80;    // system
    b.Entry(3)[1] |= 0x80;     // an attribute bit on a name character
    b.SetEntry(4, 31, "USER31", "", 0, 1, { 6 });
    b.SetEntry(5, 5, "FOO", "TXT", 0, 2, { 7 });        // same name, another user
    b.SetEntry(6, 32, "LABEL", "", 0, 0, {});          // a directory label is not a file
    b.Entry(6)[12] = 0x31;
    // Slot 7 is the last of its group of four, where date stamps belong. Just the user byte is
    // set, as the slot must be passed over whatever else it holds.
    b.Entry(7)[0] = 33;                                 // date stamps for entries 4 to 6
    // A zeroed entry looks like user 0 with an empty name. It must neither be listed nor end the
    // scan, because entry 9 after it still counts.
    memset(b.Entry(8), 0, 32);                          // never written
    b.SetEntry(9, 0, "FOO", "TXT", 1, 3, { 8 });        // user 0's FOO.TXT has a second extent
    std::vector<uint8_t> buf = b.Image();

    OpenVolume vol;
    ASSERT_EQ(kDIErrNone, vol.Open(buf, true));
    ASSERT_EQ(DiskImg::kFormatCPM, vol.img->GetFSFormat());
    // Files appear in the order of their first entry. Entry 9 joins the existing 0:FOO.TXT, while
    // user 5's FOO.TXT is a file of its own.
    EXPECT_EQ((std::vector<std::string>{ "0:FOO.TXT", "0:README.", "0:AXB.CXD", "0:LOCKED.COM", "31:USER31.", "5:FOO.TXT" }),
              FileNames(vol.fs.get()));
    A2File* pFile = vol.fs->GetNextFile(nullptr);
    // Extent 0 counts as a full 128 records although its entry says 1, because a later extent
    // exists. With the 3 records of extent 1 that makes 16768 bytes.
    EXPECT_EQ((3 + 128) * 128, pFile->GetDataLength());    // user 0 has two extents
    for (int i = 0; i < 3; i++)
        pFile = vol.fs->GetNextFile(pFile);
    EXPECT_STREQ("0:LOCKED.COM", pFile->GetPathName());
    EXPECT_EQ(0x01u, pFile->GetAccess());
    pFile = vol.fs->GetNextFile(vol.fs->GetNextFile(pFile));
    EXPECT_EQ(2 * 128, pFile->GetDataLength());             // user 5 has one
    std::vector<uint8_t> data;
    ASSERT_EQ(kDIErrNone, ReadWhole(pFile, &data));
    std::vector<uint8_t> block7 = b.AllocBlockBytes(7);
    EXPECT_EQ(std::vector<uint8_t>(block7.begin(), block7.begin() + 256), data);
    EXPECT_FALSE(vol.fs->GetFSDamaged());
}

TEST(CPMRead, HolesReadAsE5) {
    CpmBuilder b;
    FillTrackThree(b);
    b.FillAllocBlock(9);
    // Block 0 belongs to the directory, so in a file's list it means a hole. Read literally it
    // would return this very entry. The list has a hole at each end, and 24 records make the
    // length exactly three blocks.
    b.SetEntry(0, 0, "SPARSE", "DAT", 0, 24, { 0, 9, 0 });
    std::vector<uint8_t> buf = b.Image();
    OpenVolume vol;
    ASSERT_EQ(kDIErrNone, vol.Open(buf, true));
    A2File* pFile = FindFile(vol.fs.get(), "0:SPARSE.DAT");
    ASSERT_NE(nullptr, pFile);
    ASSERT_EQ(3072, pFile->GetDataLength());
    std::vector<uint8_t> data;
    ASSERT_EQ(kDIErrNone, ReadWhole(pFile, &data));
    std::vector<uint8_t> expect(1024, 0xE5);
    std::vector<uint8_t> mid = b.AllocBlockBytes(9);
    expect.insert(expect.end(), mid.begin(), mid.end());
    expect.insert(expect.end(), 1024, 0xE5);
    EXPECT_EQ(expect, data);
}

TEST(CPMDamage, ExtentsThatLie) {
    // The notes are compared as a whole. A damaged file yields this summary and a line naming the
    // block, a suspicious one just its summary.
    const char* kDamaged = "- WARNING: One or more files are damaged.\n";
    const char* kSuspicious = "- WARNING: One or more files look suspicious.\n";
    // With lastExtent 0 the file has one entry, made from records and blocks. Otherwise a full
    // extent 0 on blocks 2 and 3 is added, and the case describes the extent that ends the file.
    struct Case {
        const char* what;
        uint8_t records;
        uint16_t lastExtent;
        std::vector<uint8_t> blocks;
        A2File::FileQuality quality;
        std::string notes;
    } cases[] = {
        // A block past the data area would read the boot tracks or nothing: the file is damaged.
        { "block past the disk", 16, 0, { 2, 200 }, A2File::kFileDamaged,
          std::string(kDamaged) +
              "- WARNING: '0:LIAR.' is damaged: allocation block 200 of extent 0 lies past the data area (128 blocks).\n" },
        { "block 255", 16, 0, { 255, 3 }, A2File::kFileDamaged,
          std::string(kDamaged) +
              "- WARNING: '0:LIAR.' is damaged: allocation block 255 of extent 0 lies past the data area (128 blocks).\n" },
        { "record count over 128", 200, 0, { 2, 3 }, A2File::kFileSuspicious, kSuspicious },
        { "extent far past the disk's size", 1, 8191, { 2 }, A2File::kFileSuspicious, kSuspicious },
        { "missing middle extent", 8, 2, { 4 }, A2File::kFileGood, "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CpmBuilder b;
        // Every block behind the directory gets known contents, so a read inside the data area can
        // be checked against its block number.
        for (int n = 2; n < 128; n++)
            b.FillAllocBlock(n);
        if (c.lastExtent > 0)
            b.SetEntry(0, 0, "LIAR", "", 0, 128, { 2, 3 });
        b.SetEntry(1, 0, "LIAR", "", c.lastExtent, c.records, c.blocks);
        std::vector<uint8_t> buf = b.Image();
        OpenVolume vol;
        ASSERT_EQ(kDIErrNone, vol.Open(buf, true));
        ASSERT_EQ(DiskImg::kFormatCPM, vol.img->GetFSFormat());
        A2File* pFile = FindFile(vol.fs.get(), "0:LIAR.");
        ASSERT_NE(nullptr, pFile);
        // A suspicious file marks the volume as damaged too, not just a damaged one. A gap between
        // extents does neither.
        EXPECT_EQ(c.quality != A2File::kFileGood, vol.fs->GetFSDamaged());
        EXPECT_EQ(c.quality, pFile->GetQuality());
        EXPECT_EQ(c.notes, vol.img->GetNotes());

        // Whatever the directory claims, reading stays on the data area: blocks inside it read as
        // stored, a block past it fails the read, and reading ends at the stated length.
        A2FileDescr* pDescr = nullptr;
        ASSERT_EQ(kDIErrNone, pFile->Open(&pDescr, true, false));
        std::vector<uint8_t> chunk(1024);
        di_off_t total = 0;
        bool failed = false;
        // Extent 8191 puts the end of the file beyond 128 MB, so the loop stops after 4 MB.
        while (total < pFile->GetDataLength() && total < 4 * 1024 * 1024) {
            size_t actual = 0;
            const DIError dierr = pDescr->Read(chunk.data(), chunk.size(), &actual);
            // Reads are 1 KB each, so this is also the index into the block list of a file with a
            // single extent.
            const size_t slot = (size_t) (total / 1024);
            // With { 2, 200 } slot 0 reads normally and slot 1 fails. With { 255, 3 } the first
            // read already fails.
            if (c.lastExtent == 0 && slot < c.blocks.size() && c.blocks[slot] >= 128) {
                EXPECT_EQ(kDIErrInvalidBlock, dierr) << "slot " << slot;
                failed = true;
                break;
            }
            ASSERT_EQ(kDIErrNone, dierr);
            if (c.lastExtent == 0 && slot < c.blocks.size()) {
                EXPECT_EQ(b.AllocBlockBytes(c.blocks[slot]), chunk) << "slot " << slot;
            }
            // A read that succeeds without returning anything would keep this loop running
            // forever.
            ASSERT_GT(actual, 0u);
            total += (di_off_t) actual;
        }
        EXPECT_EQ(c.quality == A2File::kFileDamaged, failed);
        pDescr->Close();
    }
}

TEST(CPMRead, ConflictingBlocksInTheUsageMap) {
    CpmBuilder b;
    FillTrackThree(b);
    b.SetEntry(0, 0, "ONE", "", 0, 8, { 4 });
    b.SetEntry(1, 0, "TWO", "", 0, 8, { 4 });
    std::vector<uint8_t> buf = b.Image();
    OpenVolume vol;
    ASSERT_EQ(kDIErrNone, vol.Open(buf, true));
    const DiskFS::VolumeUsage* pUsage = vol.fs->GetVolumeUsage();
    DiskFS::VolumeUsage::ChunkState cs;
    ASSERT_EQ(kDIErrNone, pUsage->GetChunkState(0, &cs));
    EXPECT_EQ(DiskFS::VolumeUsage::kPurposeSystem, cs.purpose);
    ASSERT_EQ(kDIErrNone, pUsage->GetChunkState(25, &cs));
    EXPECT_EQ(DiskFS::VolumeUsage::kPurposeVolumeDir, cs.purpose);
    // Usage is kept per 512-byte block. Allocation block 4, claimed by both files, begins at block
    // 32.
    ASSERT_EQ(kDIErrNone, pUsage->GetChunkState(2 * 4 + 24, &cs));
    EXPECT_TRUE(cs.isUsed);
    EXPECT_EQ(DiskFS::VolumeUsage::kPurposeConflict, cs.purpose);
    // Allocation block 5 holds data from FillTrackThree, but no entry names it. The map follows
    // the directory and not the contents.
    ASSERT_EQ(kDIErrNone, pUsage->GetChunkState(2 * 5 + 24, &cs));
    EXPECT_FALSE(cs.isUsed);
}

/* Disks written by real CP/M, read in place; the sidecars name files USER:NAME.EXT. */
TEST(CPMFixtures, MatchOtherTools) {
    const std::string dir = FixtureDir();
    if (dir.empty())
        GTEST_SKIP() << "outside fixtures not present";
    for (const char* name : { "cpm-smallfiles.dsk", "cpm-ren-del.dsk", "cpm-timestamps.dsk" }) {
        SCOPED_TRACE(name);
        const std::string path = dir + "/" + name;
        auto expect = ReadExpectByPath(path + ".expect.tsv");
        auto hashes = ReadFileHashes(path + ".files.sha256");
        DiskImg img;
        ASSERT_EQ(kDIErrNone, img.OpenImage(path.c_str(), '/', true));
        ASSERT_EQ(kDIErrNone, img.AnalyzeImage());
        ASSERT_EQ(DiskImg::kFormatCPM, img.GetFSFormat());
        std::unique_ptr<DiskFS> pFS(img.OpenAppropriateDiskFS(false));
        ASSERT_EQ(kDIErrNone, pFS->Initialize(&img, DiskFS::kInitModeFull));
        EXPECT_FALSE(pFS->GetFSDamaged());
        // Equal counts, together with the lookup of each file below, also catch a file that the
        // sidecar names and the listing lacks.
        EXPECT_EQ((long) expect.size(), pFS->GetFileCount());
        for (A2File* pFile = pFS->GetNextFile(nullptr); pFile != nullptr; pFile = pFS->GetNextFile(pFile)) {
            const std::string key = pFile->GetPathName();  // USER:NAME.EXT, as the listing gives it
            SCOPED_TRACE(key);
            auto it = expect.find(key);
            ASSERT_NE(expect.end(), it);
            EXPECT_EQ(std::stoll(it->second[3]), pFile->GetDataLength());
            std::vector<uint8_t> data;
            ASSERT_EQ(kDIErrNone, ReadWhole(pFile, &data));
            EXPECT_EQ(hashes[key], Sha256(data));
        }
        // The file system was initialised on img, so it goes before the image is closed.
        pFS.reset();
        img.CloseImage();
    }
}

}  // namespace
