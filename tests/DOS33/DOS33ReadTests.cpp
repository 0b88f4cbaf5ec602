/* Reading DOS volumes: real disks from other tools, recognition, names, and the length rules. */
#include "DOS33TestUtil.h"
#include "Fixtures.h"

#include <filesystem>
#include <map>

using namespace DiskImgLib;
using namespace dos33test;

namespace {

/* A VTOC and a catalog chain of chainLen sectors running down track 17, nothing else. */
std::vector<uint8_t> RawCatalogImage(int numTracks, int spt, int chainLen)
{
    // The buffer starts all zero, so whatever is not set below reads as an empty field or a zero
    // link.
    std::vector<uint8_t> bytes((size_t) numTracks * spt * kSct, 0);
    uint8_t* vtoc = &bytes[Offset(17, 0, spt)];
    vtoc[0x01] = 17;
    vtoc[0x02] = (uint8_t) (spt - 1);
    // Volume number 254, the number the formatted volumes in these tests carry when none is asked
    // for.
    vtoc[0x06] = 254;
    vtoc[0x27] = 0x7a;
    // The count is capped at 50, so the 101-track case still carries a plausible VTOC and its
    // refusal has to come from the size of the image.
    vtoc[0x34] = (uint8_t) std::min(numTracks, 50);
    vtoc[0x35] = (uint8_t) spt;
    // Links are written for chainLen - 1 sectors, and the last one keeps its zero link, which ends
    // the chain. With 16 sectors and chainLen 15, sectors 15 down to 2 are linked and sector 1
    // ends it; with chainLen 2, sector 15 points to 14 and nothing more is set.
    for (int i = 0; i < chainLen - 1; i++) {
        uint8_t* cat = &bytes[Offset(17, spt - 1 - i, spt)];
        cat[0x01] = 17;
        cat[0x02] = (uint8_t) (spt - 2 - i);
    }
    return bytes;
}

// The position of a letter here is its index into kTypeForLetter, so the two lists must stay in
// the same order and length. Case matters: A gives 0xfc, while a gives 0xf3.
const char* kTypeLetters = "TIABSRab";
const uint32_t kTypeForLetter[] = { 0x04, 0xfa, 0xfc, 0x06, 0xf2, 0xfe, 0xf3, 0xf4 };

// One row of a listing from another tool, with the type already turned into the library's number.
struct ExpectedEntry {
    std::string name;
    uint32_t type;
    uint32_t aux;
    long length;
};

std::vector<ExpectedEntry> ReadExpected(const std::string& path)
{
    std::vector<ExpectedEntry> entries;
    for (std::vector<std::string>& cols : testcommon::ReadExpectTsv(path)) {
        // Padding to five columns makes a short row safe to index: absent columns read as empty
        // strings and fall to the defaults below.
        cols.resize(5);
        ExpectedEntry e;
        e.name = cols[0];
        // An empty type column is looked up as '?', which is not in the list, so it ends as 0xffff
        // like an unknown letter and cannot match a real file type.
        const char* letter = strchr(kTypeLetters, cols[1].empty() ? '?' : cols[1][0]);
        e.type = letter != nullptr ? kTypeForLetter[letter - kTypeLetters] : 0xffff;
        // The address column is hexadecimal, while the length column below is decimal.
        e.aux = cols[2].empty() ? 0 : (uint32_t) strtoul(cols[2].c_str(), nullptr, 16);
        e.length = strtol(cols[3].c_str(), nullptr, 10);
        entries.push_back(e);
    }
    return entries;
}

}  // namespace

/* Disks written by real DOS 3.3 in an emulator: every name, type, length and every file's bytes. */
TEST(DOS33Fixtures, MatchOtherToolsListingsAndHashes)
{
    // The images are optional: without the folder the test is skipped, not failed.
    const std::filesystem::path dir = testcommon::FixturePath("images/a2kit");
    if (!std::filesystem::exists(dir))
        GTEST_SKIP() << "fixtures not present at " << dir;

    for (const char* image : { "dos33-bigfiles.do", "dos33-boot.do", "dos33-ren-del.do", "dos33-smallfiles.dsk" }) {
        SCOPED_TRACE(image);
        const std::string path = (dir / image).string();
        Volume vol;
        ASSERT_EQ(vol.OpenPath(path), kDIErrNone);
        EXPECT_EQ(vol.Img()->GetFSFormat(), DiskImg::kFormatDOS33);
        EXPECT_FALSE(vol.FS()->GetFSDamaged()) << vol.Img()->GetNotes();
        EXPECT_STREQ(vol.FS()->GetVolumeName(), "DOS254");

        const std::vector<ExpectedEntry> expected = ReadExpected(path + ".expect.tsv");
        const std::map<std::string, std::string> sums = testcommon::ReadFileHashes(path + ".files.sha256");
        std::vector<std::string> names = vol.Names();
        // Equal counts are required first, because the loop indexes names by the positions of
        // expected.
        ASSERT_EQ(names.size(), expected.size());
        for (size_t i = 0; i < expected.size(); i++) {
            const ExpectedEntry& e = expected[i];
            SCOPED_TRACE(e.name);
            EXPECT_EQ(names[i], e.name);    // catalog order
            A2File* pFile = vol.File(e.name.c_str());
            ASSERT_NE(pFile, nullptr);
            EXPECT_EQ(pFile->GetFileType(), e.type);
            // The address is compared for binary files alone, the type whose header stores one.
            if (e.type == 0x06) {
                EXPECT_EQ(pFile->GetAuxType(), e.aux);
            }
            EXPECT_EQ(pFile->GetDataLength(), e.length);
            EXPECT_EQ(pFile->GetQuality(), A2File::kFileGood);

            std::vector<uint8_t> data = ReadAll(pFile);
            // Trailing zeros of a text file are dropped before hashing, so the sum covers the
            // bytes up to the last nonzero one. Other types are hashed exactly as read.
            if (e.type == 0x04) {
                while (!data.empty() && data.back() == 0)
                    data.pop_back();
            }
            // Checked before at(), which would throw for a name without a recorded hash.
            ASSERT_EQ(sums.count(e.name), 1u);
            EXPECT_EQ(Sha256(data), sums.at(e.name));
        }
    }
}

// Compares the two lengths the library reports: the logical one, which counts holes, and the
// sparse one, which has to fit on the disk.
TEST(DOS33Fixtures, SparseTextFileReadsHolesAsZeros)
{
    const std::filesystem::path path = testcommon::FixturePath("images/a2kit/dos33-bigfiles.do");
    if (!std::filesystem::exists(path))
        GTEST_SKIP() << "fixture not present: " << path;
    Volume vol;
    ASSERT_EQ(vol.OpenPath(path.string()), kDIErrNone);
    A2File* pFile = vol.File("TREE2");
    ASSERT_NE(pFile, nullptr);
    // Far more logical bytes than a 140 KB disk holds: most of the file is holes.
    EXPECT_EQ(pFile->GetDataLength(), 508018);
    // 140 * 1024 is 143360 bytes, or 35 tracks of 16 sectors, while 508018 logical bytes would
    // need 1985 sectors against the 560 there are.
    EXPECT_LT(pFile->GetDataSparseLength(), 140 * 1024);
    EXPECT_GT(pFile->GetDataSparseLength(), 0);
}

// Calls the recognition test directly on bare catalog chains, once strict and once lenient. A
// damaged VTOC or a ring in the chain is refused both ways; a short chain of two sectors passes in
// the lenient run alone.
TEST(DOS33Recognition, CatalogChainScore)
{
    struct Case {
        const char* what;
        int tracks, spt, chain;
        // Optional damage done to the image before it is opened. The lambdas capture nothing, so
        // they convert to this plain function pointer.
        void (*tweak)(std::vector<uint8_t>&, int spt);
        // The results expected under kLeniencyNone and kLeniencyHigh, in that order.
        DIError none, high;
    } cases[] = {
        { "full 15-sector chain", 35, 16, 15, nullptr, kDIErrNone, kDIErrNone },
        { "two linked sectors", 35, 16, 2, nullptr, kDIErrFilesystemNotFound, kDIErrNone },
        { "four linked sectors", 35, 16, 4, nullptr, kDIErrNone, kDIErrNone },
        { "VTOC without 0x7a", 35, 16, 15, [](std::vector<uint8_t>& b, int spt) { b[Offset(17, 0, spt) + 0x27] = 0x7b; },
          kDIErrFilesystemNotFound, kDIErrFilesystemNotFound },
        { "odd sectors per track", 35, 16, 15, [](std::vector<uint8_t>& b, int spt) { b[Offset(17, 0, spt) + 0x35] = 18; },
          kDIErrFilesystemNotFound, kDIErrFilesystemNotFound },
        { "catalog track past VTOC tracks", 35, 16, 15,
          [](std::vector<uint8_t>& b, int spt) { b[Offset(17, 0, spt) + 0x01] = 40; },
          kDIErrFilesystemNotFound, kDIErrFilesystemNotFound },
        { "chain loops back", 35, 16, 15,
          [](std::vector<uint8_t>& b, int spt) {
              // Sector 1 would normally end the chain. Pointing it back to sector 15 closes a ring
              // of fifteen sectors, which is refused, unlike the next case, where sector 12 points
              // to itself after 15, 14 and 13 have been passed.
              b[Offset(17, 1, spt) + 0x01] = 17;
              b[Offset(17, 1, spt) + 0x02] = 15;
          },
          kDIErrFilesystemNotFound, kDIErrFilesystemNotFound },
        { "self link scores what came before", 35, 16, 15,
          [](std::vector<uint8_t>& b, int spt) { b[Offset(17, 12, spt) + 0x02] = 12; },
          kDIErrNone, kDIErrNone },
        { "13-sector disk", 35, 13, 12, nullptr, kDIErrNone, kDIErrNone },
        { "more than 100 tracks", 101, 16, 15, nullptr, kDIErrFilesystemNotFound, kDIErrFilesystemNotFound },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Declared before img, so the buffer is destroyed after the image that reads from it.
        std::vector<uint8_t> bytes = RawCatalogImage(c.tracks, c.spt, c.chain);
        if (c.tweak != nullptr)
            c.tweak(bytes, c.spt);
        DiskImg img;
        ASSERT_EQ(img.OpenImageFromBufferRO(bytes.data(), (long) bytes.size()), kDIErrNone);
        // Analysis has to succeed even for the images that hold no recognisable volume; the
        // verdict is left to TestFS.
        ASSERT_EQ(img.AnalyzeImage(), kDIErrNone);
        for (DiskFS::FSLeniency len : { DiskFS::kLeniencyNone, DiskFS::kLeniencyHigh }) {
            // Order and format are passed by address and set afresh for each leniency, so the
            // second run does not start from the first one's answer.
            DiskImg::SectorOrder order = DiskImg::kSectorOrderDOS;
            DiskImg::FSFormat format = DiskImg::kFormatUnknown;
            const DIError dierr = DiskFSDOS33::TestFS(&img, &order, &format, len);
            EXPECT_EQ(dierr, len == DiskFS::kLeniencyNone ? c.none : c.high) << "leniency " << len;
            if (dierr == kDIErrNone) {
                EXPECT_EQ(order, DiskImg::kSectorOrderDOS);
                // The sector count per track decides the name: 13 gives DOS 3.2 and 16 gives DOS
                // 3.3.
                EXPECT_EQ(format, c.spt == 13 ? DiskImg::kFormatDOS32 : DiskImg::kFormatDOS33);
            }
        }
    }
}

// Writes a volume in DOS order, rearranges its sectors by hand, and expects analysis to settle on
// the ProDOS order without being told.
TEST(DOS33Recognition, FindsTheOrderTheVolumeIsStoredIn)
{
    // A DOS volume in a ProDOS-ordered file: the same sectors, shuffled within each track.
    std::vector<uint8_t> dosOrder = MakeFormatted();
    {
        // This scope closes the writing volume before its bytes are copied below.
        Volume vol;
        ASSERT_EQ(vol.Open(dosOrder), kDIErrNone);
        // 3000 bytes fill 12 data sectors, enough for a wrong order to show up in the contents.
        ASSERT_EQ(AddFile(vol.FS(), "HELLO", 0x04, 0, Pattern(3000)), kDIErrNone);
    }
    // Where each DOS sector lies within its track in a ProDOS-ordered file. Sectors 0 and 15 stay
    // and the others swap in pairs, 1 with 14, 2 with 13, so the table is its own inverse. The
    // VTOC in sector 0 is therefore found either way, but the catalog links are not.
    static const int dos2prodos[16] = { 0, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 15 };
    std::vector<uint8_t> prodosOrder(dosOrder.size());
    for (int t = 0; t < 35; t++)
        for (int s = 0; s < 16; s++)
            memcpy(&prodosOrder[Offset(t, dos2prodos[s])], &dosOrder[Offset(t, s)], kSct);

    Volume vol;
    ASSERT_EQ(vol.Open(prodosOrder), kDIErrNone);
    EXPECT_EQ(vol.Img()->GetSectorOrder(), DiskImg::kSectorOrderProDOS);
    A2File* pFile = vol.File("HELLO");
    ASSERT_NE(pFile, nullptr);
    EXPECT_EQ(ReadAll(pFile), Pattern(3000));
}

// Takes a 13-sector volume through format, write and a fresh open, checking the names and geometry
// that differ from a 16-sector disk.
TEST(DOS33Read, DOS32VolumeIsNamedAndRead)
{
    std::vector<uint8_t> bytes = MakeFormatted(35, 13);
    // 35 tracks of 13 sectors of 256 bytes.
    ASSERT_EQ(bytes.size(), 116480u);
    {
        Volume vol;
        ASSERT_EQ(vol.Open(bytes), kDIErrNone);
        ASSERT_EQ(AddFile(vol.FS(), "PROGRAM", 0x06, 0x0300, Pattern(2000)), kDIErrNone);
    }
    Volume vol;
    ASSERT_EQ(vol.Open(bytes), kDIErrNone);
    EXPECT_EQ(vol.Img()->GetFSFormat(), DiskImg::kFormatDOS32);
    EXPECT_EQ(vol.Img()->GetNumSectPerTrack(), 13);
    // Thirteen 256-byte sectors do not divide into whole 512-byte blocks, so a block view would
    // not fit a track.
    EXPECT_FALSE(vol.Img()->ShowAsBlocks());
    EXPECT_STREQ(vol.FS()->GetVolumeID(), "DOS 3.2 Volume 254");
    EXPECT_STREQ(vol.FS()->GetBareVolumeName(), "254");
    A2File* pFile = vol.File("PROGRAM");
    ASSERT_NE(pFile, nullptr);
    EXPECT_EQ(pFile->GetAuxType(), 0x0300u);
    EXPECT_EQ(ReadAll(pFile), Pattern(2000));
    EXPECT_FALSE(vol.FS()->GetFSDamaged()) << vol.Img()->GetNotes();
}

// Covers both halves of the byte range. With the high bit set the bit is stripped, control codes
// included, except that 0x80 becomes a space. With it clear, the value is folded into 0x20 to
// 0x5f: 0x01 becomes 'A' and 0x7f becomes '?'.
TEST(DOS33Read, CharacterConversion)
{
    struct Case {
        uint8_t in, out;
    } cases[] = {
        { 0xc1, 'A' }, { 0xa0, ' ' }, { 0xff, 0x7f }, { 0x81, 0x01 }, { 0x9f, 0x1f }, { 0x80, ' ' },
        { 0x01, 'A' }, { 0x41, 'A' }, { 0x20, ' ' }, { 0x00, '@' }, { 0x7f, '?' }, { 0x5f, '_' }, { 0x3f, '?' },
    };
    for (const Case& c : cases) {
        // LowerASCII converts in place, so a copy is passed and c.in stays intact for the message.
        uint8_t b = c.in;
        DiskFSDOS33::LowerASCII(&b, 1);
        EXPECT_EQ(b, c.out) << std::hex << (int) c.in;
    }
}

// Edits two catalog names behind the library's back, then checks how a fresh open shows them.
TEST(DOS33Read, InverseNamesAndBlankNames)
{
    std::vector<uint8_t> bytes = MakeFormatted();
    {
        Volume vol;
        ASSERT_EQ(vol.Open(bytes), kDIErrNone);
        ASSERT_EQ(AddFile(vol.FS(), "FIRST", 0x04, 0, Pattern(10)), kDIErrNone);
        ASSERT_EQ(AddFile(vol.FS(), "SECOND", 0x04, 0, Pattern(10)), kDIErrNone);
    }
    // The first catalog sector is sector 15 of track 17. Its entries start at 0x0b and are 0x23
    // bytes long, with the 30-byte name at offset 3.
    uint8_t* entry0 = &bytes[Offset(17, 15) + 0x0b];
    uint8_t* entry1 = entry0 + 0x23;
    const char inverse[] = "\x09\x0e\x16\x05\x12\x13\x05";     // INVERSE in inverse video
    // Seven bytes leave out the literal's terminator. The rest of the field keeps the padding
    // written after FIRST.
    memcpy(entry0 + 3, inverse, 7);
    // Thirty high-bit spaces: trimming leaves an empty name, yet the file is still listed.
    memset(entry1 + 3, 0xa0, 30);

    Volume vol;
    ASSERT_EQ(vol.Open(bytes), kDIErrNone);
    EXPECT_EQ(vol.Names(), (std::vector<std::string>{ "INVERSE", "" }));
}

/* The length of a file depends on its type; odd headers are capped and flagged. */
TEST(DOS33Read, LengthRules)
{
    struct Case {
        const char* name;
        uint32_t type;
        size_t writeLen;
        // Receives the track and sector of the first data sector, where a header would lie, and of
        // the last one.
        void (*poke)(std::vector<uint8_t>&, std::pair<int, int> firstData, std::pair<int, int> lastData);
        long length;
        long auxType;
        // Bytes before the contents: 4 for a binary header, 2 for the length of an Applesoft or
        // Integer file, 0 for the others.
        int dataOffset;
        bool suspicious;
    } cases[] = {
        { "BIGCLAIM", 0x06, 1000,
          [](std::vector<uint8_t>& b, std::pair<int, int> f, std::pair<int, int>) {
              // The header now claims 8192 bytes, but 1000 bytes plus the header occupy four
              // sectors, so the length is capped at 1024 - 4 = 1020.
              PutShortLE(&b[Offset(f.first, f.second) + 2], 0x2000);
          },
          1020, 0x1234, 4, true },
        { "SLIGHTLYLONG", 0x06, 1000,
          [](std::vector<uint8_t>& b, std::pair<int, int> f, std::pair<int, int>) {
              PutShortLE(&b[Offset(f.first, f.second) + 2], 1022);     // header plus data is 1026 > 1024
          },
          1020, 0x1234, 4, true },
        { "TEXT", 0x04, 522, nullptr, 522, 0, 0, false },
        { "TEXTTAIL", 0x04, 600,
          [](std::vector<uint8_t>& b, std::pair<int, int>, std::pair<int, int> l) {
              // Byte 8 of the third sector is file byte 2 * 256 + 8 = 520, so the text now ends
              // there.
              memset(&b[Offset(l.first, l.second) + 8], 0, 256 - 8);      // file bytes 520 on are zero
          },
          520, 0, 0, false },
        { "TEXTRECORDS", 0x04, 600,
          [](std::vector<uint8_t>& b, std::pair<int, int>, std::pair<int, int> l) {
              // File bytes 512 to 551 become zero, but later bytes are not, so the length stays
              // 600.
              memset(&b[Offset(l.first, l.second)], 0, 40);     // a record after a gap still counts
          },
          600, 0, 0, false },
        { "<DDD ARCHIVE>", 0x06, 20 * 256 - 4,
          [](std::vector<uint8_t>& b, std::pair<int, int> f, std::pair<int, int>) {
              // This clears both address and length. Under this name the file is then taken as all
              // 20 of its sectors, 5120 bytes from offset 0, and is not suspicious.
              memset(&b[Offset(f.first, f.second)], 0, 4);
          },
          5120, 0, 0, false },
        { "NODDD", 0x06, 20 * 256 - 4,
          [](std::vector<uint8_t>& b, std::pair<int, int> f, std::pair<int, int>) {
              // The same bytes under an ordinary name are believed as they stand: address 0 and
              // length 0.
              memset(&b[Offset(f.first, f.second)], 0, 4);
          },
          0, 0, 4, false },
        { "APPLESOFT", 0xfc, 700, nullptr, 700, 0x0801, 2, false },
        { "INTEGER", 0xfa, 300, nullptr, 300, 0, 2, false },
        { "STYPE", 0xf2, 300, nullptr, 512, 0, 0, false },
        { "RELOC", 0xfe, 10, nullptr, 256, 0, 0, false },
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = MakeFormatted();
        std::pair<int, int> first, last;
        {
            Volume vol;
            ASSERT_EQ(vol.Open(bytes), kDIErrNone);
            A2File* pFile = nullptr;
            // Every case passes 0x1234 as the address; a binary file gives it back, while
            // Applesoft reports 0x0801 and the remaining types 0.
            ASSERT_EQ(AddFile(vol.FS(), c.name, c.type, 0x1234, Pattern(c.writeLen), &pFile), kDIErrNone);
            A2FileDescr* pOpen = nullptr;
            ASSERT_EQ(pFile->Open(&pOpen, true), kDIErrNone);
            long t0, s0, t1, s1;
            // The sector positions are taken from an open descriptor, since the writer chose them.
            ASSERT_EQ(pOpen->GetStorage(0L, &t0, &s0), kDIErrNone);
            ASSERT_EQ(pOpen->GetStorage(pOpen->GetSectorCount() - 1, &t1, &s1), kDIErrNone);
            pOpen->Close();
            first = { (int) t0, (int) s0 };
            last = { (int) t1, (int) s1 };
        }
        // Done after the writing volume has gone, so the next open sees the altered bytes.
        if (c.poke != nullptr)
            c.poke(bytes, first, last);

        Volume vol;
        ASSERT_EQ(vol.Open(bytes), kDIErrNone);
        A2FileDOS* pFile = vol.File(c.name);
        ASSERT_NE(pFile, nullptr);
        EXPECT_EQ(pFile->GetDataLength(), c.length);
        EXPECT_EQ(pFile->GetAuxType(), (uint32_t) c.auxType);
        EXPECT_EQ(pFile->GetDataOffset(), c.dataOffset);
        EXPECT_EQ(pFile->GetQuality(), c.suspicious ? A2File::kFileSuspicious : A2File::kFileGood);
        // One suspicious file is enough to mark the whole volume as damaged.
        EXPECT_EQ(vol.FS()->GetFSDamaged(), c.suspicious);
        if (c.suspicious) {
            EXPECT_NE(strstr(vol.Img()->GetNotes(), "One or more files look suspicious."), nullptr);
        }

        // Reading delivers exactly the length, never the header.
        std::vector<uint8_t> data = ReadAll(pFile);
        ASSERT_EQ((long) data.size(), c.length);
        // Contents are compared where nothing was altered and the type keeps an exact length; S
        // and R files come back padded to whole sectors.
        if (c.poke == nullptr && (c.type == 0x04 || c.type == 0xfc || c.type == 0xfa)) {
            EXPECT_EQ(data, Pattern(c.writeLen));
        }
    }
}

// Checks opening, reading, seeking and sector lookup on one 1000-byte binary file, with positions
// counted from after its header.
TEST(DOS33Read, DescriptorRules)
{
    std::vector<uint8_t> bytes = MakeFormatted();
    {
        Volume vol;
        ASSERT_EQ(vol.Open(bytes), kDIErrNone);
        ASSERT_EQ(AddFile(vol.FS(), "DATA", 0x06, 0x2000, Pattern(1000)), kDIErrNone);
    }
    Volume vol;
    ASSERT_EQ(vol.Open(bytes, true), kDIErrNone);
    A2File* pFile = vol.File("DATA");
    ASSERT_NE(pFile, nullptr);
    EXPECT_EQ(pFile->GetAccess(), 0xc3u);
    EXPECT_EQ(pFile->GetRsrcLength(), -1);
    A2FileDescr* pOpen = nullptr;
    // The third argument asks for the resource fork, which a DOS file does not have.
    EXPECT_EQ(pFile->Open(&pOpen, true, true), kDIErrForkNotFound);
    // The image was opened read-only, so opening the file for writing is refused.
    EXPECT_EQ(pFile->Open(&pOpen, false), kDIErrAccessDenied);
    ASSERT_EQ(pFile->Open(&pOpen, true), kDIErrNone);
    A2FileDescr* pSecond = nullptr;
    // A file takes one open descriptor at a time, so this fails until pOpen is closed.
    EXPECT_EQ(pFile->Open(&pSecond, true), kDIErrImageAlreadyOpen);

    const std::vector<uint8_t> expect = Pattern(1000);
    uint8_t buf[1100];
    EXPECT_EQ(pOpen->Seek(990, kSeekSet), kDIErrNone);
    // Without a place for the actual count, a read that runs past the end is an error. It must
    // leave the position at 990, because the next read asks for the same bytes again.
    EXPECT_EQ(pOpen->Read(buf, 20), kDIErrReadPastEOF);
    size_t actual = 0;
    EXPECT_EQ(pOpen->Read(buf, 20, &actual), kDIErrNone);
    EXPECT_EQ(actual, 10u);
    EXPECT_EQ(memcmp(buf, &expect[990], 10), 0);
    // The position is now 1000, the end of the file, and reading nothing there is allowed.
    EXPECT_EQ(pOpen->Read(buf, 0), kDIErrNone);
    EXPECT_EQ(pOpen->Seek(1, kSeekEnd), kDIErrInvalidArg);
    EXPECT_EQ(pOpen->Seek(-1001, kSeekEnd), kDIErrInvalidArg);
    // 1000 - 250 gives 750. The refused seeks around it would land on 1001 or -1, and they do not
    // move the position.
    EXPECT_EQ(pOpen->Seek(-250, kSeekEnd), kDIErrNone);
    EXPECT_EQ(pOpen->Tell(), 750);
    EXPECT_EQ(pOpen->Seek(-751, kSeekCur), kDIErrInvalidArg);
    // A read that crosses sectors, starting after the 4-byte header.
    EXPECT_EQ(pOpen->Seek(250, kSeekSet), kDIErrNone);
    // With the header these are stored bytes 254 to 553, so the read touches three sectors.
    EXPECT_EQ(pOpen->Read(buf, 300), kDIErrNone);
    EXPECT_EQ(memcmp(buf, &expect[250], 300), 0);

    // 1004 stored bytes take four sectors, which make two 512-byte blocks. Valid indexes are thus
    // 0 to 3 for sectors and 0 to 1 for blocks.
    EXPECT_EQ(pOpen->GetSectorCount(), 4);
    EXPECT_EQ(pOpen->GetBlockCount(), 2);
    long track, sector, block;
    EXPECT_EQ(pOpen->GetStorage(3L, &track, &sector), kDIErrNone);
    EXPECT_EQ(pOpen->GetStorage(4L, &track, &sector), kDIErrInvalidIndex);
    EXPECT_EQ(pOpen->GetStorage(-1L, &track, &sector), kDIErrInvalidIndex);
    EXPECT_EQ(pOpen->GetStorage(1L, &block), kDIErrNone);
    EXPECT_EQ(pOpen->GetStorage(2L, &block), kDIErrInvalidIndex);
    EXPECT_EQ(pOpen->Close(), kDIErrNone);
}

// A header-only open gives the volume name and the free space but loads no file list.
TEST(DOS33Read, HeaderOnlyKeepsNoFiles)
{
    std::vector<uint8_t> bytes = MakeFormatted(35, 16, nullptr, 17);
    {
        Volume vol;
        ASSERT_EQ(vol.Open(bytes), kDIErrNone);
        ASSERT_EQ(AddFile(vol.FS(), "A", 0x04, 0, Pattern(10)), kDIErrNone);
    }
    Volume vol;
    ASSERT_EQ(vol.Open(bytes, true, DiskFS::kInitModeHeaderOnly), kDIErrNone);
    EXPECT_EQ(vol.FS()->GetFileCount(), 0);
    EXPECT_STREQ(vol.FS()->GetVolumeName(), "DOS017");
    // The text file took one T/S list and one data sector.
    EXPECT_EQ(vol.FreeSectors(), 528 - 2);
}

/* The volume number of a nibble image's sector headers wins over the VTOC's. */
TEST(DOS33Read, NibbleSectorHeadersNameTheVolume)
{
    TempDir dir;
    const std::string path = dir.File("volume1.nib");
    {
        DiskImg img;
        // Set before the image is formatted, so the number reaches both the sector headers and the
        // VTOC.
        img.SetDOSVolumeNum(1);
        ASSERT_EQ(img.CreateImage(path.c_str(), nullptr, DiskImg::kOuterFormatNone, DiskImg::kFileFormatUnadorned,
                                  DiskImg::kPhysicalFormatNib525_6656,
                                  DiskImg::GetStdNibbleDescr(DiskImg::kNibbleDescrDOS33Std),
                                  DiskImg::kSectorOrderPhysical, DiskImg::kFormatGenericPhysicalOrd, 35L, 16L, false),
                  kDIErrNone);
        ASSERT_EQ(img.FormatImage(DiskImg::kFormatDOS33, nullptr), kDIErrNone);
        // The VTOC says otherwise.
        uint8_t vtoc[256];
        ASSERT_EQ(img.ReadTrackSector(17, 0, vtoc), kDIErrNone);
        EXPECT_EQ(vtoc[0x06], 1);
        vtoc[0x06] = 254;
        // Headers now say 1 and the VTOC 254, so the name shown below tells which of them was
        // used.
        ASSERT_EQ(img.WriteTrackSector(17, 0, vtoc), kDIErrNone);
        ASSERT_EQ(img.CloseImage(), kDIErrNone);
    }
    Volume vol;
    // Opened for writing, since the volume is renamed and gets a file below.
    ASSERT_EQ(vol.OpenPath(path, false), kDIErrNone);
    EXPECT_EQ(vol.Img()->GetFSFormat(), DiskImg::kFormatDOS33);
    EXPECT_STREQ(vol.FS()->GetVolumeName(), "DOS001");
    // Renaming stores the number in the VTOC, but the sector headers still name the volume.
    ASSERT_EQ(vol.FS()->RenameVolume("7"), kDIErrNone);
    EXPECT_STREQ(vol.FS()->GetVolumeName(), "DOS001");
    uint8_t vtoc[256];
    ASSERT_EQ(vol.Img()->ReadTrackSector(17, 0, vtoc), kDIErrNone);
    EXPECT_EQ(vtoc[0x06], 7);
    ASSERT_EQ(AddFile(vol.FS(), "ON NIBBLES", 0x04, 0, Pattern(5000)), kDIErrNone);
    // Closed before the same path is opened again, so the file is read back from disk.
    vol.Close();
    ASSERT_EQ(vol.OpenPath(path), kDIErrNone);
    EXPECT_EQ(ReadAll(vol.File("ON NIBBLES")), Pattern(5000));
}
