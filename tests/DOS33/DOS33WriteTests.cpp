/* Writing DOS volumes: formatting, creating and writing files, full disks and catalogs, changes. */
#include "DOS33TestUtil.h"

using namespace DiskImgLib;
using namespace dos33test;

namespace {

/* Sectors the VTOC bitmap marks free, read straight from the image bytes. */
long BitmapFree(const std::vector<uint8_t>& bytes, int tracks = 35, int spt = 16)
{
    // Reads the buffer itself, without the library, so it gives an independent count to compare
    // with.
    const uint8_t* vtoc = &bytes[Offset(17, 0, spt)];
    long count = 0;
    for (int t = 0; t < tracks; t++) {
        // One 4-byte big-endian word per track, starting at 0x38; a set bit means the sector is
        // free.
        const uint32_t val = GetLongBE(&vtoc[0x38 + t * 4]);
        // The sectors occupy the top spt bits, the highest sector in bit 31. With 16 sectors,
        // sector 0 is bit 16 and sector 15 is bit 31; with 13, sector 0 is bit 19.
        for (int s = 0; s < spt; s++)
            count += (val >> (32 - spt + s)) & 1;
    }
    return count;
}

/* Checks the three views of free space against each other on a fresh open. */
void ExpectFreeSpaceAgrees(std::vector<uint8_t>& bytes, long expectFree)
{
    // The buffer is opened anew, so callers let their own volume go first. A failed ASSERT here
    // leaves this helper but not the test that called it.
    Volume vol;
    ASSERT_EQ(vol.Open(bytes), kDIErrNone);
    EXPECT_EQ(vol.FreeSectors(), expectFree);
    // Uses the default geometry of 35 tracks by 16 sectors, so this helper fits volumes of that
    // size.
    EXPECT_EQ(BitmapFree(bytes), expectFree);
    // The usage map is the third view, beside the free count and the raw bitmap.
    EXPECT_EQ(vol.FS()->GetVolumeUsage()->GetActualFreeChunks(), expectFree);
    EXPECT_FALSE(vol.FS()->GetFSDamaged()) << vol.Img()->GetNotes();
}

}  // namespace

// Formats several sizes and checks the free count and the VTOC fields byte by byte.
TEST(DOS33Format, GeometriesAndFreeSpace)
{
    struct Case {
        int tracks, spt;
        const char* volName;
        // Two tracks are held back, or four when the name is "DOS": 560 - 32 = 528 against 560 -
        // 64 = 496. Another name such as "OTHER" reserves nothing more.
        long freeSectors;
    } cases[] = {
        { 35, 16, "DOS", 496 }, { 35, 16, nullptr, 528 }, { 35, 16, "OTHER", 528 },
        { 40, 16, nullptr, 608 }, { 50, 16, nullptr, 768 },
        { 35, 13, nullptr, 35 * 13 - 26 }, { 35, 13, "DOS", 35 * 13 - 52 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.tracks << "x" << c.spt << " " << (c.volName ? c.volName : "-"));
        std::vector<uint8_t> bytes = MakeFormatted(c.tracks, c.spt, c.volName);
        Volume vol;
        ASSERT_EQ(vol.Open(bytes), kDIErrNone);
        EXPECT_EQ(vol.FreeSectors(), c.freeSectors);
        EXPECT_EQ(vol.FS()->GetVolumeUsage()->GetActualFreeChunks(), c.freeSectors);
        EXPECT_FALSE(vol.FS()->GetFSDamaged()) << vol.Img()->GetNotes();
        EXPECT_EQ(vol.FS()->GetFileCount(), 0);
        // The name passed to the formatter does not name the volume. It is called after its
        // number, 254 when none was set.
        EXPECT_STREQ(vol.FS()->GetVolumeName(), "DOS254");

        const uint8_t* vtoc = &bytes[Offset(17, 0, c.spt)];
        const bool is13 = c.spt == 13;
        EXPECT_EQ(vtoc[0x00], is13 ? 2 : 4);
        EXPECT_EQ(vtoc[0x01], 17);
        // The VTOC points to the highest sector of track 17, where the catalog begins.
        EXPECT_EQ(vtoc[0x02], c.spt - 1);
        EXPECT_EQ(vtoc[0x03], is13 ? 2 : 3);
        EXPECT_EQ(vtoc[0x06], 254);
        EXPECT_EQ(vtoc[0x27], 0x7a);
        EXPECT_EQ(vtoc[0x30], 18);
        EXPECT_EQ(vtoc[0x31], 1);
        EXPECT_EQ(vtoc[0x34], c.tracks);
        EXPECT_EQ(vtoc[0x35], c.spt);
        EXPECT_EQ(GetShortLE(&vtoc[0x36]), 256);
        // The catalog runs down track 17, the last sector ending the chain.
        for (int s = c.spt - 1; s >= 1; s--) {
            const uint8_t* cat = &bytes[Offset(17, s, c.spt)];
            // With 16 sectors, 15 points to 14 and so on down to 2, which points to 1. Sector 1
            // holds zeros for both track and sector.
            EXPECT_EQ(cat[0x01], s > 1 ? 17 : 0) << s;
            EXPECT_EQ(cat[0x02], s > 1 ? s - 1 : 0) << s;
        }
    }
}

// Tracks count from 0, so an image of 16 or 17 tracks has no track 17 for the VTOC. At the other
// end, 50 bitmap words of 4 bytes from 0x38 reach exactly byte 256, which leaves no room for a
// 51st.
TEST(DOS33Format, RefusedGeometries)
{
    for (int tracks : { 16, 17, 51 }) {
        // 4096 bytes are one track of 16 sectors.
        std::vector<uint8_t> bytes((size_t) tracks * 4096, 0);
        DiskImg img;
        ASSERT_EQ(img.OpenImageFromBufferRW(bytes.data(), (long) bytes.size()), kDIErrNone);
        ASSERT_EQ(img.AnalyzeImage(), kDIErrNone);
        // A blank buffer gives analysis nothing to recognise, so the layout and order are stated
        // by hand before formatting.
        ASSERT_EQ(img.OverrideFormat(DiskImg::kPhysicalFormatSectors, DiskImg::kFormatGenericDOSOrd,
                                     DiskImg::kSectorOrderDOS),
                  kDIErrNone);
        EXPECT_EQ(img.FormatImage(DiskImg::kFormatDOS33, nullptr), kDIErrInvalidArg) << tracks;
        // The refusal has to come before anything is written: the buffer must still be all zeros.
        EXPECT_EQ(bytes, std::vector<uint8_t>(bytes.size(), 0)) << tracks;
    }
}

// Covers the widest layout, where a track's bitmap word has all 32 bits in use.
TEST(DOS33Format, WideVolumeOf32Sectors)
{
    // Declared first and so destroyed last, after the image file inside the folder has been let
    // go.
    TempDir dir;
    const std::string path = dir.File("wide.do");
    DiskImg img;
    ASSERT_EQ(img.CreateImage(path.c_str(), nullptr, DiskImg::kOuterFormatNone, DiskImg::kFileFormatUnadorned,
                              DiskImg::kPhysicalFormatSectors, nullptr, DiskImg::kSectorOrderDOS,
                              DiskImg::kFormatGenericDOSOrd, 50L, 32L, false),
              kDIErrNone);
    // System tracks are refused for 32 sectors. The same image is then formatted without them, so
    // the failed attempt must leave it usable.
    EXPECT_EQ(img.FormatImage(DiskImg::kFormatDOS33, "DOS"), kDIErrInvalidArg);
    ASSERT_EQ(img.FormatImage(DiskImg::kFormatDOS33, nullptr), kDIErrNone);

    // The file system is set up directly on the image, without going through recognition. It is
    // declared after img, so it is destroyed first.
    DiskFSDOS33 fs;
    ASSERT_EQ(fs.Initialize(&img, DiskFS::kInitModeFull), kDIErrNone);
    long total, freeUnits;
    int unit;
    ASSERT_EQ(fs.GetFreeSpaceCount(&total, &freeUnits, &unit), kDIErrNone);
    EXPECT_EQ(total, 1600);
    // The two tracks held back are 32 sectors each here.
    EXPECT_EQ(freeUnits, 1600 - 64);
    // A file that fills most of the volume lands on sectors 16 to 31 too.
    const std::vector<uint8_t> data = Pattern(300000);
    A2File* pFile = nullptr;
    ASSERT_EQ(AddFile(&fs, "BIG", 0xf2, 0, data, &pFile), kDIErrNone);
    // An S file stores no length, so it reads back as whole sectors: 300000 bytes need 1172 of
    // them, and the last 32 bytes of the 300032 are zeros.
    EXPECT_EQ(ReadAll(pFile), [&] { auto d = data; d.resize(1172 * 256, 0); return d; }());
    EXPECT_FALSE(fs.GetFSDamaged());
}

/* Every file type through create, write, a fresh open and read, then delete. */
TEST(DOS33Write, RoundTripEveryType)
{
    // The expect fields differ from the request where DOS cannot store it: type 0xb0 becomes text,
    // the unknown 0xc1 becomes S, Applesoft reports address 0x0801, and S, R, 0xf3 and 0xf4 files
    // grow to whole sectors, as 257 bytes do to 512.
    struct Case {
        const char* name;
        uint32_t type, aux;
        size_t len;
        uint32_t expectType, expectAux;
        long expectLen;
    } cases[] = {
        { "TEXT", 0x04, 0, 5000, 0x04, 0, 5000 },
        { "TEXT.B0", 0xb0, 0, 300, 0x04, 0, 300 },
        { "INT", 0xfa, 0, 2000, 0xfa, 0, 2000 },
        { "HELLO", 0xfc, 0, 100, 0xfc, 0x0801, 100 },
        { "BIN", 0x06, 0x2000, 32000, 0x06, 0x2000, 32000 },
        { "EMPTYBIN", 0x06, 0x0300, 0, 0x06, 0x0300, 0 },
        { "STYPE", 0xf2, 0, 700, 0xf2, 0, 768 },
        { "REL", 0xfe, 0, 256, 0xfe, 0, 256 },
        { "ATYPE", 0xf3, 0, 10, 0xf3, 0, 256 },
        { "BTYPE", 0xf4, 0, 257, 0xf4, 0, 512 },
        { "OTHER", 0xc1, 0x1234, 5, 0xf2, 0, 256 },
        { "EMPTYTEXT", 0x04, 0, 0, 0x04, 0, 0 },
    };
    std::vector<uint8_t> bytes = MakeFormatted(35, 16, "DOS");
    {
        Volume vol;
        ASSERT_EQ(vol.Open(bytes), kDIErrNone);
        for (const Case& c : cases) {
            A2File* pFile = nullptr;
            // The seed follows the length, so files of different sizes get different contents and
            // a mix-up would show.
            ASSERT_EQ(AddFile(vol.FS(), c.name, c.type, c.aux, Pattern(c.len, c.len + 1), &pFile), kDIErrNone)
                << c.name;
            // What the writer's own entry says matches what a fresh read will say.
            EXPECT_EQ(pFile->GetFileType(), c.expectType) << c.name;
            EXPECT_EQ(pFile->GetAuxType(), c.expectAux) << c.name;
            EXPECT_EQ(pFile->GetDataLength(), c.expectLen) << c.name;
        }
    }

    // Summed from the catalog's sector counts, then used to predict the free space.
    long usedByFiles = 0;
    {
        Volume vol;
        ASSERT_EQ(vol.Open(bytes), kDIErrNone);
        EXPECT_FALSE(vol.FS()->GetFSDamaged()) << vol.Img()->GetNotes();
        std::vector<std::string> names;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            names.push_back(c.name);
            A2FileDOS* pFile = vol.File(c.name);
            ASSERT_NE(pFile, nullptr);
            EXPECT_EQ(pFile->GetFileType(), c.expectType);
            EXPECT_EQ(pFile->GetAuxType(), c.expectAux);
            EXPECT_EQ(pFile->GetDataLength(), c.expectLen);
            EXPECT_EQ(pFile->GetQuality(), A2File::kFileGood);
            std::vector<uint8_t> expect = Pattern(c.len, c.len + 1);
            // Extends the expected bytes with zeros up to the sector end for types without a
            // stored length; for the others the size does not change.
            expect.resize((size_t) c.expectLen, 0);
            EXPECT_EQ(ReadAll(pFile), expect);
            // This count includes the T/S lists, so it can be subtracted directly from the 496
            // free sectors of a fresh volume.
            usedByFiles += pFile->GetLengthInSectors();
        }
        EXPECT_EQ(vol.Names(), names);
        EXPECT_EQ(vol.FreeSectors(), 496 - usedByFiles);
    }
    ExpectFreeSpaceAgrees(bytes, 496 - usedByFiles);

    {
        // Deleting every file must give back data sectors and T/S lists alike, which brings the
        // count to 496 again.
        Volume vol;
        ASSERT_EQ(vol.Open(bytes), kDIErrNone);
        for (const Case& c : cases)
            ASSERT_EQ(vol.FS()->DeleteFile(vol.File(c.name)), kDIErrNone) << c.name;
        EXPECT_EQ(vol.FS()->GetFileCount(), 0);
    }
    ExpectFreeSpaceAgrees(bytes, 496);
}

// Looks past the library at the stored bytes: file headers, the chain of T/S lists, and the 16-bit
// length limit.
TEST(DOS33Write, HeadersAndTSLists)
{
    std::vector<uint8_t> bytes = MakeFormatted();
    {
        Volume vol;
        ASSERT_EQ(vol.Open(bytes), kDIErrNone);
        ASSERT_EQ(AddFile(vol.FS(), "HELLO", 0xfc, 0, Pattern(100)), kDIErrNone);
        ASSERT_EQ(AddFile(vol.FS(), "BIN", 0x06, 0x4000, Pattern(32000)), kDIErrNone);
        ASSERT_EQ(AddFile(vol.FS(), "HUGE", 0x06, 0x0800, Pattern(70000)), kDIErrNone);
    }
    Volume vol;
    ASSERT_EQ(vol.Open(bytes), kDIErrNone);

    // Applesoft: 100 bytes plus the 2-byte length in one data sector, 2 sectors in the catalog.
    A2FileDOS* pHello = vol.File("HELLO");
    ASSERT_NE(pHello, nullptr);
    EXPECT_EQ(pHello->GetLengthInSectors(), 2);
    std::pair<int, int> first = DataSector(pHello, 0);
    // An Applesoft file begins with its length in two bytes, low byte first, and the program
    // follows at offset 2.
    EXPECT_EQ(GetShortLE(&bytes[Offset(first.first, first.second)]), 100);
    EXPECT_EQ(memcmp(&bytes[Offset(first.first, first.second) + 2], Pattern(100).data(), 100), 0);
    EXPECT_EQ(ReadAll(pHello), Pattern(100));

    // Binary of 32000 bytes: 32004 stored, 126 data sectors in 2 T/S lists.
    A2FileDOS* pBin = vol.File("BIN");
    ASSERT_NE(pBin, nullptr);
    EXPECT_EQ(pBin->GetLengthInSectors(), 128);
    first = DataSector(pBin, 0);
    // A binary file begins with its address, then its length, two bytes each, low byte first.
    EXPECT_EQ(GetShortLE(&bytes[Offset(first.first, first.second)]), 0x4000);
    EXPECT_EQ(GetShortLE(&bytes[Offset(first.first, first.second) + 2]), 32000);
    // BIN was added second, so its entry is one 0x23-byte step after the first. Bytes 0 and 1 of
    // an entry give the track and sector of the first T/S list.
    const uint8_t* catEntry = &bytes[Offset(17, 15) + 0x0b + 0x23];
    const uint8_t* ts1 = &bytes[Offset(catEntry[0], catEntry[1])];
    EXPECT_EQ(GetShortLE(&ts1[0x05]), 0);
    // Required before following the link, since a zero track would mean there is no second list.
    ASSERT_NE(ts1[0x01], 0);
    const uint8_t* ts2 = &bytes[Offset(ts1[0x01], ts1[0x02])];
    // Each list records the index of the first data sector it covers. The first holds 122 pairs, 0
    // to 121, so the second starts at 122.
    EXPECT_EQ(GetShortLE(&ts2[0x05]), 122);
    EXPECT_EQ(ts2[0x01], 0);
    EXPECT_EQ(ts2[0x02], 0);
    // 126 data sectors less 122 leave four pairs here. Pairs start at 0x0c and take two bytes
    // each.
    EXPECT_NE(ts2[0x0c + 3 * 2], 0);          // pairs 0 to 3 of the second list are used
    EXPECT_EQ(ts2[0x0c + 4 * 2], 0);
    EXPECT_EQ(ts2[0x0c + 4 * 2 + 1], 0);

    // A binary file past 64 KB keeps its data but records 65535.
    A2FileDOS* pHuge = vol.File("HUGE");
    ASSERT_NE(pHuge, nullptr);
    // 65535 is the largest value the two-byte length can hold, so reading stops there although
    // more was written.
    EXPECT_EQ(pHuge->GetDataLength(), 65535);
    std::vector<uint8_t> expect = Pattern(70000);
    expect.resize(65535);
    EXPECT_EQ(ReadAll(pHuge), expect);
    // Told the length in advance, the conversion picks S for a binary file that is too long. At
    // exactly 65535 the type is kept.
    EXPECT_EQ(A2FileDOS::ConvertFileType(0x06, 70000), A2FileDOS::kTypeS);
    EXPECT_EQ(A2FileDOS::ConvertFileType(0xfc, 65535), A2FileDOS::kTypeApplesoft);
}

// Creating a file adapts a name instead of refusing it: lower case is raised, a comma becomes an
// underscore, 30 characters are kept, leading folders and trailing blanks are dropped, and a name
// with nothing left becomes BLANK.
TEST(DOS33Write, NamesOnCreate)
{
    struct Case {
        const char* requested;
        // '\0' means the name has no separator and is taken whole; with '/', only the part after
        // the last one counts.
        char fssep;
        const char* stored;
    } cases[] = {
        { "hello, world", '\0', "HELLO_ WORLD" },
        { "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789ABCD", '\0', "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123" },
        { "dir/sub/name.txt", '/', "NAME.TXT" },
        // Control characters are kept (the path rule's %XX gives them); DEL and high bytes go.
        { "tab\there\x01\x7f", '\0', "TAB\tHERE\x01" },
        { "\x01\x02", '\0', "\x01\x02" },
        { "TRAILING   ", '\0', "TRAILING" },
        { "   \x80", '\0', "BLANK" },
    };
    std::vector<uint8_t> bytes = MakeFormatted();
    {
        Volume vol;
        ASSERT_EQ(vol.Open(bytes), kDIErrNone);
        // With this set, a clash of adapted names would be numbered rather than fail. The names
        // here all differ, so none is changed for that reason.
        vol.FS()->SetParameter(DiskFS::kParmCreateUnique, 1);
        for (const Case& c : cases) {
            DiskFS::CreateParms parms = {};
            parms.pathName = c.requested;
            parms.fssep = c.fssep;
            parms.storageType = DiskFSDOS33::kStorageSeedling;
            parms.fileType = 0x04;
            parms.access = 0xc3;
            A2File* pFile = nullptr;
            // The files are created without being written, which is enough to store their names.
            ASSERT_EQ(vol.FS()->CreateFile(&parms, &pFile), kDIErrNone) << c.requested;
            EXPECT_STREQ(pFile->GetFileName(), c.stored);
        }
    }
    Volume vol;
    ASSERT_EQ(vol.Open(bytes), kDIErrNone);
    std::vector<std::string> expect;
    for (const Case& c : cases)
        expect.push_back(c.stored);
    // A fresh open must show the adapted names, in the order of creation.
    EXPECT_EQ(vol.Names(), expect);

    char buf[40];
    int len = 0;
    // Without a buffer the call reports the size needed: 4, for "ABC" and its terminator.
    EXPECT_EQ(vol.FS()->NormalizePath("x/abc", '/', nullptr, &len), kDIErrWritePastEOF);
    EXPECT_EQ(len, 4);
    // On input len is the room in the buffer; on return it is the size used.
    len = sizeof(buf);
    EXPECT_EQ(vol.FS()->NormalizePath("x/abc", '/', buf, &len), kDIErrNone);
    EXPECT_STREQ(buf, "ABC");
    EXPECT_EQ(len, 4);
}

// Shows both answers to a name already taken: an error by default, and a numbered name once
// kParmCreateUnique is set.
TEST(DOS33Write, DuplicateNames)
{
    std::vector<uint8_t> bytes = MakeFormatted();
    Volume vol;
    ASSERT_EQ(vol.Open(bytes), kDIErrNone);
    ASSERT_EQ(AddFile(vol.FS(), "HELLO", 0x04, 0, Pattern(5)), kDIErrNone);
    // The comparison is made on the upper-case name, so "hello" clashes with HELLO.
    EXPECT_EQ(AddFile(vol.FS(), "hello", 0x04, 0, Pattern(5)), kDIErrFileExists);
    // The refused file takes no sectors; the two missing ones are HELLO's T/S list and data
    // sector.
    EXPECT_EQ(vol.FreeSectors(), 528 - 2);

    // Must outlive the table below, which keeps pointers into it.
    const std::string long30(30, 'X');
    ASSERT_EQ(AddFile(vol.FS(), long30.c_str(), 0x04, 0, {}), kDIErrNone);
    ASSERT_EQ(AddFile(vol.FS(), "GAME.BAS", 0x04, 0, {}), kDIErrNone);
    vol.FS()->SetParameter(DiskFS::kParmCreateUnique, 1);
    // The number goes before the extension, as in GAME1.BAS. A name already 30 characters long
    // gives up its last one, so 29 X's and a digit remain.
    struct Case {
        const char* requested;
        const char* stored;
    } cases[] = {
        { "HELLO", "HELLO1" }, { "HELLO", "HELLO2" }, { "GAME.BAS", "GAME1.BAS" },
        { long30.c_str(), "XXXXXXXXXXXXXXXXXXXXXXXXXXXXX1" }, { long30.c_str(), "XXXXXXXXXXXXXXXXXXXXXXXXXXXXX2" },
    };
    for (const Case& c : cases) {
        A2File* pFile = nullptr;
        ASSERT_EQ(AddFile(vol.FS(), c.requested, 0x04, 0, Pattern(3), &pFile), kDIErrNone);
        EXPECT_STREQ(pFile->GetFileName(), c.stored);
    }
}

/* A disk filled to the last sector: the write that does not fit fails and saves nothing. */
TEST(DOS33Write, FullDisk)
{
    std::vector<uint8_t> bytes = MakeFormatted(35, 16, "DOS");
    {
        Volume vol;
        ASSERT_EQ(vol.Open(bytes), kDIErrNone);
        A2File* pFile = nullptr;
        // 100 data sectors and one T/S list.
        ASSERT_EQ(AddFile(vol.FS(), "FILLER", 0x04, 0, Pattern(100 * 256)), kDIErrNone);
        // 496 - 101 = 395 sectors left; a new file takes one for its T/S list, leaving 394:
        // 391 data sectors need 4 T/S lists (3 more), exactly filling the disk.
        const long left = vol.FreeSectors();
        ASSERT_EQ(left, 395);

        // One byte more makes 392 data sectors. With the three further lists they need 395 sectors
        // when 394 are left.
        const std::vector<uint8_t> tooBig = Pattern(391 * 256 + 1);
        // AddFile hands the file over before writing, so pFile is set even though the write fails
        // and can be examined and deleted below.
        EXPECT_EQ(AddFile(vol.FS(), "TOOBIG", 0x04, 0, tooBig, &pFile), kDIErrDiskFull);
        // The entry exists with its T/S list only; nothing of the failed write was saved.
        EXPECT_EQ(vol.FreeSectors(), left - 1);
        EXPECT_EQ(pFile->GetDataLength(), 0);
        ASSERT_EQ(vol.FS()->DeleteFile(pFile), kDIErrNone);
        EXPECT_EQ(vol.FreeSectors(), left);

        // 391 data sectors and four lists use exactly the 395 sectors left.
        ASSERT_EQ(AddFile(vol.FS(), "EXACT", 0x04, 0, Pattern(391 * 256)), kDIErrNone);
        EXPECT_EQ(vol.FreeSectors(), 0);
        // Even an empty file needs a sector for its T/S list. The refused file must not leave an
        // entry, so the count below stays at two.
        EXPECT_EQ(AddFile(vol.FS(), "ONEMORE", 0x04, 0, {}), kDIErrDiskFull);
        EXPECT_EQ(vol.FS()->GetFileCount(), 2);
    }
    Volume vol;
    ASSERT_EQ(vol.Open(bytes), kDIErrNone);
    EXPECT_FALSE(vol.FS()->GetFSDamaged()) << vol.Img()->GetNotes();
    EXPECT_EQ(vol.FreeSectors(), 0);
    // The usage map, built again from the files by a fresh open, must also find nothing free.
    EXPECT_EQ(vol.FS()->GetVolumeUsage()->GetActualFreeChunks(), 0);
    EXPECT_EQ(ReadAll(vol.File("EXACT")), Pattern(391 * 256));
    EXPECT_EQ(vol.File("EXACT")->GetLengthInSectors(), 395);
}

/* 15 catalog sectors of 7 entries: the 106th file has no room, and costs nothing. */
TEST(DOS33Write, FullCatalogAcrossSectors)
{
    std::vector<uint8_t> bytes = MakeFormatted();
    {
        Volume vol;
        ASSERT_EQ(vol.Open(bytes), kDIErrNone);
        // Empty files keep the disk from filling first: each takes one sector for its T/S list.
        for (int i = 0; i < 105; i++) {
            const std::string name = "F" + std::to_string(i);
            ASSERT_EQ(AddFile(vol.FS(), name.c_str(), 0x04, 0, {}), kDIErrNone) << name;
        }
        const long before = vol.FreeSectors();
        EXPECT_EQ(AddFile(vol.FS(), "NOROOM", 0x04, 0, {}), kDIErrVolumeDirFull);
        // The T/S list sector must not stay allocated when no catalog slot is found.
        EXPECT_EQ(vol.FreeSectors(), before);
        EXPECT_EQ(vol.FreeSectors(), 528 - 105);
    }
    {
        Volume vol;
        ASSERT_EQ(vol.Open(bytes), kDIErrNone);
        ASSERT_EQ(vol.FS()->GetFileCount(), 105);
        std::vector<std::string> names = vol.Names();
        // The order must hold across all 15 catalog sectors, not just within one.
        for (int i = 0; i < 105; i++)
            EXPECT_EQ(names[i], "F" + std::to_string(i));
        // Deleting from the middle frees the slot; the next file takes it and its place in the list.
        ASSERT_EQ(vol.FS()->DeleteFile(vol.File("F50")), kDIErrNone);
        // Entry 50 is in the eighth catalog sector, since 50 / 7 = 7 and 15 - 7 = 8, and is the
        // second entry there, since 50 % 7 = 1. The pointer looks into the buffer itself, so it
        // sees what the volume has written.
        const uint8_t* entry = &bytes[Offset(17, 15 - 50 / 7) + 0x0b + (50 % 7) * 0x23];
        // 0xff in place of the list's track marks the entry as deleted.
        EXPECT_EQ(entry[0], 0xff);
        EXPECT_EQ(entry[3], 'F' | 0x80);      // the rest of the entry stays
        ASSERT_EQ(AddFile(vol.FS(), "NEW", 0x04, 0, Pattern(10)), kDIErrNone);
        // The list in memory must put the new file in the freed slot as well, not at the end; the
        // fresh open below confirms it from disk.
        EXPECT_EQ(vol.Names()[50], "NEW");
        EXPECT_EQ(vol.Names()[51], "F51");
    }
    Volume vol;
    ASSERT_EQ(vol.Open(bytes), kDIErrNone);
    EXPECT_EQ(vol.Names()[50], "NEW");
    EXPECT_EQ(ReadAll(vol.File("NEW")), Pattern(10));
    EXPECT_FALSE(vol.FS()->GetFSDamaged()) << vol.Img()->GetNotes();
}

// Unlike creation, renaming does not repair a name: whatever breaks the rules is refused, apart
// from lower case, which is raised.
TEST(DOS33Write, RenameFile)
{
    std::vector<uint8_t> bytes = MakeFormatted();
    {
        Volume vol;
        ASSERT_EQ(vol.Open(bytes), kDIErrNone);
        ASSERT_EQ(AddFile(vol.FS(), "ONE", 0x04, 0, Pattern(10)), kDIErrNone);
        ASSERT_EQ(AddFile(vol.FS(), "TWO", 0x04, 0, Pattern(20)), kDIErrNone);
        A2File* pOne = vol.File("ONE");
        // In order: empty, a comma, a trailing blank, all blanks, DEL, and 31 characters, one over
        // the limit.
        for (const char* bad : { "", "A,B", "ENDS ", "   ", "DEL\x7f", "0123456789012345678901234567890" })
            EXPECT_EQ(vol.FS()->RenameFile(pOne, bad), kDIErrInvalidArg) << bad;
        EXPECT_EQ(vol.FS()->RenameFile(nullptr, "X"), kDIErrInvalidArg);
        ASSERT_EQ(vol.FS()->RenameFile(pOne, "new name"), kDIErrNone);
        // The pointer stays valid after the rename and shows the new name at once.
        EXPECT_STREQ(pOne->GetFileName(), "NEW NAME");
        // No check for another file of that name.
        ASSERT_EQ(vol.FS()->RenameFile(vol.File("TWO"), "NEW NAME"), kDIErrNone);
    }
    Volume vol;
    ASSERT_EQ(vol.Open(bytes), kDIErrNone);
    EXPECT_EQ(vol.Names(), (std::vector<std::string>{ "NEW NAME", "NEW NAME" }));
    // Two files now share a name, so the first is taken by position. Its 10 bytes show it is the
    // one that was called ONE.
    EXPECT_EQ(ReadAll(vol.FS()->GetNextFile(nullptr)), Pattern(10));
}

// Changing type, address or lock alters the catalog entry or the header but leaves the other
// stored bytes alone. The results are checked in memory and again after a fresh open.
TEST(DOS33Write, SetFileInfo)
{
    std::vector<uint8_t> bytes = MakeFormatted();
    std::vector<uint8_t> text = Pattern(600);
    text[0] = 0x00;     // becomes the load address 0x3000 when the file turns binary
    text[1] = 0x30;
    text[2] = 0x10;     // and a length of 0x0110
    text[3] = 0x01;
    {
        Volume vol;
        ASSERT_EQ(vol.Open(bytes), kDIErrNone);
        ASSERT_EQ(AddFile(vol.FS(), "TEXT", 0x04, 0, text), kDIErrNone);
        ASSERT_EQ(AddFile(vol.FS(), "BIN", 0x06, 0x2000, Pattern(50)), kDIErrNone);
        ASSERT_EQ(AddFile(vol.FS(), "LOCKME", 0xfc, 0, Pattern(50)), kDIErrNone);

        A2File* pText = vol.File("TEXT");
        // 0x07 is not a type DOS can store, so the call fails instead of picking a substitute.
        EXPECT_EQ(vol.FS()->SetFileInfo(pText, 0x07, 0, 0xc3), kDIErrInvalidArg);
        EXPECT_EQ(vol.FS()->SetFileInfo(nullptr, 0x04, 0, 0xc3), kDIErrInvalidArg);
        // Turning text into binary ignores the address passed, 0 here, and takes address and
        // length from the first four bytes already in the file.
        ASSERT_EQ(vol.FS()->SetFileInfo(pText, 0x06, 0, 0xc3), kDIErrNone);
        EXPECT_EQ(pText->GetFileType(), 0x06u);
        EXPECT_EQ(pText->GetAuxType(), 0x3000u);
        EXPECT_EQ(pText->GetDataLength(), 0x110);

        A2File* pBin = vol.File("BIN");
        // For a file that is already binary the new address is stored in its header, and the
        // length beside it is kept.
        ASSERT_EQ(vol.FS()->SetFileInfo(pBin, 0x06, 0x4000, 0xc3), kDIErrNone);
        EXPECT_EQ(pBin->GetAuxType(), 0x4000u);
        EXPECT_EQ(pBin->GetDataLength(), 50);

        A2File* pLock = vol.File("LOCKME");
        // Access 0x01 leaves reading alone, which DOS stores as a locked file.
        ASSERT_EQ(vol.FS()->SetFileInfo(pLock, 0xfc, 0x0801, 0x01), kDIErrNone);
        EXPECT_EQ(pLock->GetAccess(), 0x01u);
    }
    {
        Volume vol;
        ASSERT_EQ(vol.Open(bytes), kDIErrNone);
        A2FileDOS* pText = vol.File("TEXT");
        EXPECT_EQ(pText->GetFileType(), 0x06u);
        EXPECT_EQ(pText->GetAuxType(), 0x3000u);
        // The old text's first four bytes now serve as a header, so the contents are bytes 4 to
        // 275.
        EXPECT_EQ(ReadAll(pText), std::vector<uint8_t>(text.begin() + 4, text.begin() + 4 + 0x110));
        A2FileDOS* pBin = vol.File("BIN");
        EXPECT_EQ(pBin->GetAuxType(), 0x4000u);
        EXPECT_EQ(ReadAll(pBin), Pattern(50));
        A2FileDOS* pLock = vol.File("LOCKME");
        EXPECT_TRUE(pLock->GetLocked());
        EXPECT_EQ(pLock->GetAccess(), 0x01u);
        // The third entry's type byte: 0x02 for Applesoft with the lock bit 0x80 set.
        EXPECT_EQ(bytes[Offset(17, 15) + 0x0b + 2 * 0x23 + 2], 0x82);
        // Full access clears the lock again, which the last open checks.
        ASSERT_EQ(vol.FS()->SetFileInfo(pLock, 0xfc, 0x0801, 0xc3), kDIErrNone);
    }
    Volume vol;
    ASSERT_EQ(vol.Open(bytes), kDIErrNone);
    EXPECT_FALSE(vol.File("LOCKME")->GetLocked());
    EXPECT_FALSE(vol.FS()->GetFSDamaged()) << vol.Img()->GetNotes();
}

// A DOS volume has a number for a name, and renaming takes that number as plain digits.
TEST(DOS33Write, RenameVolume)
{
    std::vector<uint8_t> bytes = MakeFormatted();
    {
        Volume vol;
        ASSERT_EQ(vol.Open(bytes), kDIErrNone);
        // Both ends of the byte range, 0 and 255, are refused, as are signs, letters, an empty
        // string, and a number too large for a 64-bit integer.
        for (const char* bad : { "255", "0", "12a", "", "-5", "+7", "99999999999999999999" })
            EXPECT_EQ(vol.FS()->RenameVolume(bad), kDIErrInvalidArg) << bad;
        EXPECT_FALSE(DiskFSDOS33::IsValidVolumeName(nullptr));
        ASSERT_EQ(vol.FS()->RenameVolume("7"), kDIErrNone);
        // The number is padded to three digits wherever it is shown.
        EXPECT_STREQ(vol.FS()->GetVolumeName(), "DOS007");
        EXPECT_STREQ(vol.FS()->GetVolumeID(), "DOS 3.3 Volume 007");
    }
    // It is stored as one byte of the VTOC, which the fresh open reads back.
    EXPECT_EQ(bytes[Offset(17, 0) + 0x06], 7);
    Volume vol;
    ASSERT_EQ(vol.Open(bytes), kDIErrNone);
    EXPECT_STREQ(vol.FS()->GetVolumeName(), "DOS007");
    EXPECT_STREQ(vol.FS()->GetBareVolumeName(), "007");
}

// Tries every kind of change against an image opened read-only and expects the same error from
// each.
TEST(DOS33Write, ReadOnlyImageRefusesChanges)
{
    std::vector<uint8_t> bytes = MakeFormatted();
    {
        Volume vol;
        ASSERT_EQ(vol.Open(bytes), kDIErrNone);
        ASSERT_EQ(AddFile(vol.FS(), "FILE", 0x04, 0, Pattern(10)), kDIErrNone);
    }
    // A copy taken once the file is in place, to compare with after the refusals.
    const std::vector<uint8_t> before = bytes;
    Volume vol;
    ASSERT_EQ(vol.Open(bytes, true), kDIErrNone);
    A2File* pFile = vol.File("FILE");
    EXPECT_EQ(AddFile(vol.FS(), "NEW", 0x04, 0, {}), kDIErrAccessDenied);
    EXPECT_EQ(vol.FS()->DeleteFile(pFile), kDIErrAccessDenied);
    EXPECT_EQ(vol.FS()->RenameFile(pFile, "X"), kDIErrAccessDenied);
    EXPECT_EQ(vol.FS()->SetFileInfo(pFile, 0x06, 0, 0xc3), kDIErrAccessDenied);
    EXPECT_EQ(vol.FS()->RenameVolume("9"), kDIErrAccessDenied);
    // An error code alone is not enough: a change made before the refusal would show up here.
    EXPECT_EQ(bytes, before);
}

// Calls made at the wrong time or on the wrong kind of file must fail and leave the volume as it
// was.
TEST(DOS33Write, MisuseIsRefused)
{
    std::vector<uint8_t> bytes = MakeFormatted();
    Volume vol;
    ASSERT_EQ(vol.Open(bytes), kDIErrNone);
    DiskFS::CreateParms parms = {};
    parms.pathName = "FOLDER";
    parms.storageType = 0x0d;     // a directory
    parms.fileType = 0x0f;
    A2File* pFile = nullptr;
    // DOS has no folders, so the request is refused, and no entry may appear.
    EXPECT_EQ(vol.FS()->CreateFile(&parms, &pFile), kDIErrInvalidCreateReq);
    EXPECT_EQ(vol.FS()->GetFileCount(), 0);

    ASSERT_EQ(AddFile(vol.FS(), "ONCE", 0x04, 0, Pattern(300), &pFile), kDIErrNone);
    A2FileDescr* pOpen = nullptr;
    // Opening a file that already has contents for writing succeeds; it is the write that is
    // refused.
    ASSERT_EQ(pFile->Open(&pOpen, false), kDIErrNone);
    const long freeBefore = vol.FreeSectors();
    EXPECT_NE(pOpen->Write(Pattern(10).data(), 10), kDIErrNone);     // files are written once
    // A file cannot be deleted while a descriptor on it is open.
    EXPECT_EQ(vol.FS()->DeleteFile(pFile), kDIErrFileOpen);
    ASSERT_EQ(pOpen->Close(), kDIErrNone);
    EXPECT_EQ(vol.FreeSectors(), freeBefore);

    // An empty file, so the refusal below comes from the read-only descriptor and not from earlier
    // contents.
    ASSERT_EQ(AddFile(vol.FS(), "RO", 0x04, 0, {}, &pFile), kDIErrNone);
    ASSERT_EQ(pFile->Open(&pOpen, true), kDIErrNone);
    EXPECT_EQ(pOpen->Write(Pattern(10).data(), 10), kDIErrAccessDenied);
    ASSERT_EQ(pOpen->Close(), kDIErrNone);
}

// Creates and opens the file step by step instead of using AddFile, because the progress callback
// has to be set on the descriptor before the write.
TEST(DOS33Write, ProgressCancelEndsTheWrite)
{
    std::vector<uint8_t> bytes = MakeFormatted();
    Volume vol;
    ASSERT_EQ(vol.Open(bytes), kDIErrNone);
    DiskFS::CreateParms parms = {};
    parms.pathName = "CANCEL";
    parms.storageType = DiskFSDOS33::kStorageSeedling;
    parms.fileType = 0x04;
    parms.access = 0xc3;
    A2File* pFile = nullptr;
    ASSERT_EQ(vol.FS()->CreateFile(&parms, &pFile), kDIErrNone);
    A2FileDescr* pOpen = nullptr;
    ASSERT_EQ(pFile->Open(&pOpen, false), kDIErrNone);
    int calls = 0;
    pOpen->SetProgressUpdater(
        [](A2FileDescr*, void* cookie, di_off_t current, di_off_t) {
            // The cookie is the address of calls, which is how a lambda without captures can
            // count.
            ++*static_cast<int*>(cookie);
            // False asks for a stop. Progress is not negative, so the first report already
            // cancels.
            return current < 0;
        },
        1000, &calls);
    EXPECT_EQ(pOpen->Write(Pattern(1000).data(), 1000), kDIErrCancelled);
    // Exactly one call: the write must not go on reporting after it was told to stop.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(pOpen->Close(), kDIErrNone);
    EXPECT_EQ(vol.FS()->DeleteFile(pFile), kDIErrNone);
    // Deleting the cancelled file brings back all 528 sectors, so the broken-off write leaves none
    // allocated.
    EXPECT_EQ(vol.FreeSectors(), 528);
}

// Tests the rules on their own, without a volume: file names, file types, and the stored form of a
// name.
TEST(DOS33Write, ValidNames)
{
    // A leading blank, lower case and control characters are valid; a trailing blank, a comma, DEL
    // and high bytes are not. Thirty characters is the limit. The name with \x01 is split into two
    // literals because the C of CRACK would otherwise be read as a hex digit.
    struct Case {
        const char* name;
        bool valid;
    } cases[] = {
        { "HELLO", true }, { "A B", true }, { " LEADING", true }, { "lower", true },
        { "012345678901234567890123456789", true }, { "0123456789012345678901234567890", false },
        { "", false }, { "A,B", false }, { "END ", false }, { "  ", false }, { "BAD\x7f", false },
        { "\x80HIGH", false }, { "\x01" "CRACK\x07", true },
    };
    for (const Case& c : cases)
        EXPECT_EQ(DiskFSDOS33::IsValidFileName(c.name), c.valid) << c.name;
    EXPECT_FALSE(DiskFSDOS33::IsValidFileName(nullptr));
    // These are the types DOS can store, with 0xb0 accepted as a second number for text.
    for (long t : { 0x04, 0x06, 0xb0, 0xf2, 0xf3, 0xf4, 0xfa, 0xfc, 0xfe })
        EXPECT_TRUE(A2FileDOS::IsValidType(t)) << t;
    // 0x1000 shows that a value too large for a byte is not cut down to one before the check.
    for (long t : { 0x00, 0x05, 0xff, 0x1000 })
        EXPECT_FALSE(A2FileDOS::IsValidType(t)) << t;
    // Thirty characters and a terminator.
    char dosName[31];
    A2FileDOS::MakeDOSName(dosName, "ab");
    // The name is raised to upper case and gets the high bit, so 'a' becomes 0x41 + 0x80 = 0xc1,
    // and the rest is filled with high-bit blanks. The casts matter where char is signed.
    EXPECT_EQ((uint8_t) dosName[0], 0xc1);
    EXPECT_EQ((uint8_t) dosName[1], 0xc2);
    EXPECT_EQ((uint8_t) dosName[29], 0xa0);
    EXPECT_EQ(dosName[30], '\0');
}

/* A name with control characters, as cracked disks have, is written as given and reads back so. */
TEST(DOS33Write, ControlCharactersInNamesAreKept)
{
    std::vector<uint8_t> bytes = MakeFormatted();
    {
        Volume vol;
        ASSERT_EQ(vol.Open(bytes), kDIErrNone);
        // The literals are split after each escape, because a D or E straight after it would be
        // taken as another hex digit.
        ASSERT_EQ(AddFile(vol.FS(), "\x01" "HID\x08" "DEN", 0x06, 0x2000, Pattern(300)), kDIErrNone);
        ASSERT_EQ(AddFile(vol.FS(), "PLAIN", 0x06, 0x2000, Pattern(10)), kDIErrNone);
        // Renaming must accept control characters just as creating does.
        ASSERT_EQ(vol.FS()->RenameFile(vol.File("PLAIN"), "\x1b" "ESC"), kDIErrNone);
    }
    Volume vol;
    ASSERT_EQ(vol.Open(bytes), kDIErrNone);
    // Looking up by the same bytes shows that they came back unchanged.
    EXPECT_EQ(ReadAll(vol.File("\x01" "HID\x08" "DEN")), Pattern(300));
    EXPECT_NE(vol.File("\x1b" "ESC"), nullptr);
}

/* Images made here keep reading after a flush to a file and a fresh open by path. */
TEST(DOS33Write, CreatedImageFileRoundTrip)
{
    TempDir dir;
    const std::string path = dir.File("new.po");
    {
        DiskImg img;
        // Set before formatting, which puts it in the VTOC; the fresh open then shows it as
        // DOS033.
        img.SetDOSVolumeNum(33);
        // 280 blocks of 512 bytes are the 143360 bytes of a 35-track disk, laid out in ProDOS
        // order although the volume is DOS.
        ASSERT_EQ(img.CreateImage(path.c_str(), nullptr, DiskImg::kOuterFormatNone, DiskImg::kFileFormatUnadorned,
                                  DiskImg::kPhysicalFormatSectors, nullptr, DiskImg::kSectorOrderProDOS,
                                  DiskImg::kFormatGenericProDOSOrd, 280L, false),
                  kDIErrNone);
        ASSERT_EQ(img.FormatImage(DiskImg::kFormatDOS33, "DOS"), kDIErrNone);
        std::unique_ptr<DiskFS> pFS(img.OpenAppropriateDiskFS(false));
        ASSERT_NE(pFS, nullptr);
        ASSERT_EQ(pFS->Initialize(&img, DiskFS::kInitModeFull), kDIErrNone);
        ASSERT_EQ(AddFile(pFS.get(), "HELLO", 0xfc, 0, Pattern(900)), kDIErrNone);
        // Pending changes are flushed, then the file system is released before its image is
        // closed, since it works through that image.
        ASSERT_EQ(pFS->Flush(DiskImg::kFlushAll), kDIErrNone);
        pFS.reset();
        ASSERT_EQ(img.CloseImage(), kDIErrNone);
    }
    Volume vol;
    ASSERT_EQ(vol.OpenPath(path), kDIErrNone);
    EXPECT_EQ(vol.Img()->GetFSFormat(), DiskImg::kFormatDOS33);
    // The order is found again by analysis of the contents, which are a DOS volume in a
    // ProDOS-ordered file.
    EXPECT_EQ(vol.Img()->GetSectorOrder(), DiskImg::kSectorOrderProDOS);
    EXPECT_STREQ(vol.FS()->GetVolumeName(), "DOS033");
    EXPECT_EQ(ReadAll(vol.File("HELLO")), Pattern(900));
    // 900 bytes and the 2-byte length take four sectors, and the T/S list makes five.
    EXPECT_EQ(vol.FreeSectors(), 496 - 5);
}

/* The room the space rule names is exactly the room the writer then takes; text files keep holes. */
TEST(DOS33SpaceRule, NamesWhatTheWriterTakes)
{
    // The loop marks 16 bytes, at 0, 16384 and so on to 245760, which fall in sectors 0, 64 up to
    // 960. The final byte lies in sector 1000, so 17 data sectors hold something.
    std::vector<uint8_t> sparse(256018, 0);
    for (size_t i = 0; i < sparse.size(); i += 16384)
        sparse[i] = 'R';
    sparse.back() = '\r';
    struct Case {
        const char* name;
        uint32_t type;
        std::vector<uint8_t> data;
        // A T/S list covers 122 sectors, holes included. 40000 bytes make 157 sectors and two
        // lists; the sparse file spans 1001 sectors and needs nine lists although it stores 17
        // sectors; 2000 zeros with a header fill eight sectors.
        long sectors;  // what it takes: data sectors stored, and T/S lists
    } cases[] = {
        { "EMPTY", 0x04, {}, 1 },
        { "BIN", 0x06, Pattern(1000), 1 + 4 },    // 4-byte header, 1000 bytes
        { "TEXT", 0x04, Pattern(40000), 2 + 157 },
        // Seventeen records and the last sector stored; the rest are holes.
        { "SPARSE", 0x04, sparse, 9 + 17 },
        // Zeros in a binary file are stored: DOS reads a binary file up to its first hole.
        { "ZEROBIN", 0x06, std::vector<uint8_t>(2000, 0), 1 + 8 },
    };
    std::vector<uint8_t> bytes = MakeFormatted(35, 16, "DOS");
    // One volume serves all cases, which take 200 of its 496 sectors together, so running out of
    // space cannot disturb the counts.
    Volume vol;
    ASSERT_EQ(vol.Open(bytes), kDIErrNone);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DiskFS::CreateParms parms = {};
        parms.pathName = c.name;
        parms.fssep = ':';
        parms.storageType = 1;
        parms.fileType = c.type;
        parms.access = 0xc3;
        // Starts at -1, so a call that reports success without setting it would be noticed.
        di_off_t needed = -1;
        // Asked before the file is created, and with the real contents, since holes in a text file
        // change the answer.
        ASSERT_EQ(vol.FS()->CheckSpaceFor(&parms, c.data.data(), c.data.size(), nullptr, 0, nullptr, &needed),
                  kDIErrNone);
        // The rule answers in bytes, while the table counts sectors.
        EXPECT_EQ(needed, c.sectors * 256);
        long total = 0, freeBefore = 0, freeAfter = 0;
        int unit = 0;
        ASSERT_EQ(vol.FS()->GetFreeSpaceCount(&total, &freeBefore, &unit), kDIErrNone);
        A2File* pFile = nullptr;
        ASSERT_EQ(AddFile(vol.FS(), c.name, c.type, 0x2000, c.data, &pFile), kDIErrNone);
        ASSERT_EQ(vol.FS()->GetFreeSpaceCount(&total, &freeAfter, &unit), kDIErrNone);
        // Measured as a difference, so what earlier cases used does not matter.
        EXPECT_EQ(freeBefore - freeAfter, c.sectors);
        // The holes must read back as the zeros they stand for.
        EXPECT_EQ(ReadAll(pFile), c.data);
    }
}
