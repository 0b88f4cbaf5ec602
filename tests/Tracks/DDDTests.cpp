/*
 * DDD images: streams packed here checked against a reader written from the format's rules, the
 * coding of runs and favourites, refused files, and DOS 3.3 volumes kept through the file.
 */
#include "DDD.h"
#include "TracksTestUtil.h"

#include <gtest/gtest.h>

using namespace DiskImgLib;

namespace {

constexpr long kDiskLen = 143360;

/* Packs a disk with the library's packer. */
std::vector<uint8_t> Pack(std::vector<uint8_t> disk, int vol = 254)
{
    GFDBuffer src;
    EXPECT_EQ(src.Open(disk.data(), (di_off_t) disk.size(), false, false, true), kDIErrNone);
    GFDBuffer dst;
    EXPECT_EQ(dst.Open(nullptr, 1, true, true, false), kDIErrNone);
    EXPECT_EQ(WrapperDDD::PackDisk(&src, &dst, (int16_t) vol), kDIErrNone);
    const uint8_t* p = (const uint8_t*) dst.GetBuffer();
    return std::vector<uint8_t>(p, p + dst.Tell());
}

/* A disk of every kind of track: empty, runs, text-like, noise, and runs at the track's edge. */
std::vector<uint8_t> MixedDisk()
{
    std::vector<uint8_t> disk(kDiskLen, 0);
    for (int t = 0; t < 35; t++) {
        uint8_t* trk = &disk[(size_t) t * 4096];
        switch (t % 5) {
        case 0:
            break;      // all zero
        case 1: {
            std::vector<uint8_t> noise = trktest::Pattern(4096, (uint32_t) t);
            memcpy(trk, noise.data(), 4096);
            break;
        }
        case 2:
            for (int i = 0; i < 4096; i++)
                trk[i] = (uint8_t) ("THE QUICK BROWN FOX "[i % 20] | (i % 97 == 0 ? 0x80 : 0));
            break;
        case 3:
            for (int i = 0; i < 4096; i++)
                trk[i] = (uint8_t) ((i / 37) % 7 == 0 ? 0xa0 : i);
            break;
        case 4:
            memset(trk, 0x11, 4096);
            memset(trk + 4093, 0x22, 3);
            memset(trk + 100, 0x33, 300);
            break;
        }
    }
    return disk;
}

TEST(DDD, PackedStreamsFollowTheFormat)
{
    const std::vector<uint8_t> disk = MixedDisk();
    const std::vector<uint8_t> file = Pack(disk, 17);
    ASSERT_GE(file.size(), 4u);
    EXPECT_EQ(file[0], 0x03);
    EXPECT_EQ(file[1], 0xc9);
    EXPECT_EQ(file[2], 0xbf);
    EXPECT_EQ(file[3], 0xd0);

    trktest::DDDDecoded ref = trktest::ReferenceUnpackDDD(file);
    ASSERT_TRUE(ref.ok);
    EXPECT_EQ(ref.volume, 17);
    EXPECT_EQ(ref.disk, disk);
    // The end marker: what follows the last code is at most the padding bits and one zero byte.
    EXPECT_LE(file.size() - ref.bytesUsed, 2u);
    EXPECT_EQ(file.back(), 0);

    // Packing the same disk again gives the same file.
    EXPECT_EQ(Pack(disk, 17), file);

    // And the library reads back what it wrote.
    GFDBuffer in;
    ASSERT_EQ(in.Open((void*) file.data(), (di_off_t) file.size(), false, false, true), kDIErrNone);
    GFDBuffer out;
    ASSERT_EQ(out.Open(nullptr, kDiskLen, true, false, false), kDIErrNone);
    int16_t vol = -1;
    ASSERT_EQ(WrapperDDD::UnpackDisk(&in, &out, &vol), kDIErrNone);
    EXPECT_EQ(vol, 17);
    EXPECT_EQ(memcmp(out.GetBuffer(), disk.data(), disk.size()), 0);
}

/*
 * Zero bytes left over after a run of zeros, on tracks where 0 is not a favourite, are literals of
 * nine zero bits; coded as they come they make six zero bytes in a row, which the run scan takes for
 * a file that is not compressed. The packer codes such a disk so that it opens again.
 */
TEST(DDD, LoneZerosAfterARunStillOpen)
{
    std::vector<uint8_t> disk(kDiskLen);
    for (int t = 0; t < 35; t++) {
        uint8_t* trk = &disk[(size_t) t * 4096];
        // Every byte value but 0 appears often, so 0 never ranks among the 20 favourites.
        for (int i = 0; i < 4096; i++)
            trk[i] = (uint8_t) (1 + (i * 37 + t) % 255);
        const int leftover = 1 + t % 3;                 // 257, 258 or 259 zeros
        memset(trk + 100, 0, 256 + (size_t) leftover);
        trk[100 + 256 + leftover] = 0x20;               // its low bits are zero too
        memset(trk + 4093, 0, 3);                        // too near the end to be a run
    }
    const std::vector<uint8_t> file = Pack(disk, 7);

    int longest = 0;
    for (size_t i = 0, run = 0; i + 256 < file.size(); i++) {
        run = file[i] == 0 ? run + 1 : 0;
        longest = std::max(longest, (int) run);
    }
    EXPECT_LT(longest, 6);

    trktest::DDDDecoded ref = trktest::ReferenceUnpackDDD(file);
    ASSERT_TRUE(ref.ok);
    EXPECT_EQ(ref.volume, 7);
    EXPECT_EQ(ref.disk, disk);
    EXPECT_EQ(Pack(disk, 7), file);

    trktest::TempDir dir;
    const std::string path = dir.File("zeros.ddd");
    trktest::WriteFile(path, file);
    DiskImg img;
    ASSERT_EQ(img.OpenImage(path.c_str(), '/', true), kDIErrNone);
    EXPECT_EQ(img.GetFileFormat(), DiskImg::kFileFormatDDD);
    ASSERT_EQ(img.AnalyzeImage(), kDIErrNone);
    EXPECT_EQ(trktest::ReadDOSOrderDisk(&img), disk);
}

/* How single tracks are coded. */
TEST(DDD, TrackCoding)
{
    using Tok = trktest::DDDToken;
    struct Case {
        const char* what;
        std::function<void(uint8_t*)> fill;
        std::vector<Tok> expect;       // the track's codes, in order
        std::vector<uint8_t> favorites;
    } cases[] = {
        { "all zero", [](uint8_t* t) { memset(t, 0, 4096); },
          std::vector<Tok>(16, Tok { Tok::kRun, 0, 256 }), std::vector<uint8_t>(20, 0xff) },
        { "runs of 3, 4 and 300",
          [](uint8_t* t) {
              memset(t, 0x55, 4096);
              t[0] = t[1] = t[2] = 0x01;
              t[3] = t[4] = t[5] = t[6] = 0x02;
              memset(t + 7, 0x03, 300);
          },
          {}, {} },
        { "equal bytes from 4093", [](uint8_t* t) { memset(t, 0x44, 4096); t[4092] = 0x10; },
          {}, {} },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> disk(kDiskLen, 0);
        c.fill(disk.data());
        trktest::DDDDecoded ref = trktest::ReferenceUnpackDDD(Pack(disk));
        ASSERT_TRUE(ref.ok);
        ASSERT_EQ(ref.disk, disk);
        const std::vector<Tok>& toks = ref.tokens[0];
        if (!c.favorites.empty()) {
            EXPECT_EQ(ref.favorites[0], c.favorites);
        }
        if (!c.expect.empty()) {
            ASSERT_EQ(toks.size(), c.expect.size());
            for (size_t i = 0; i < toks.size(); i++) {
                EXPECT_EQ(toks[i].kind, c.expect[i].kind) << i;
                EXPECT_EQ(toks[i].value, c.expect[i].value) << i;
                EXPECT_EQ(toks[i].count, c.expect[i].count) << i;
            }
        }
        if (std::string(c.what) == "runs of 3, 4 and 300") {
            // 1,1,1 one by one (0x01 is a favourite), then runs of 4, 256 and 44, then 0x55 runs.
            ASSERT_GE(toks.size(), 6u);
            for (int i = 0; i < 3; i++)
                EXPECT_NE(toks[i].kind, Tok::kRun) << i;
            EXPECT_EQ(toks[3].kind, Tok::kRun);
            EXPECT_EQ(toks[3].count, 4);
            EXPECT_EQ(toks[4].count, 256);
            EXPECT_EQ(toks[4].value, 3);
            EXPECT_EQ(toks[5].kind, Tok::kRun);
            EXPECT_EQ(toks[5].count, 44);
            // Favourites are counted without the runs: 0x01 (three singles) first.
            EXPECT_EQ(ref.favorites[0][0], 0x01);
        }
        if (std::string(c.what) == "equal bytes from 4093") {
            // The last three 0x44 after the 0x10 are never a run.
            ASSERT_GE(toks.size(), 4u);
            for (size_t i = toks.size() - 3; i < toks.size(); i++)
                EXPECT_NE(toks[i].kind, Tok::kRun) << i;
            EXPECT_EQ(toks[toks.size() - 4].kind, Tok::kFavorite);   // the 0x10, counted once
        }
    }
}

/* Ties between equally frequent bytes go to the higher value; bytes that are not favourites are literals. */
TEST(DDD, FavoritesAndTheirCodes)
{
    std::vector<uint8_t> disk(kDiskLen, 0);
    // Track 0: 0..19 each 150 times, then 20..39 less often; nothing runs.
    for (int i = 0; i < 4096; i++)
        disk[i] = (uint8_t) (i < 3000 ? i % 20 : 20 + (i - 3000) % 20);
    trktest::DDDDecoded ref = trktest::ReferenceUnpackDDD(Pack(disk));
    ASSERT_TRUE(ref.ok);
    ASSERT_EQ(ref.disk, disk);
    std::vector<uint8_t> expect(20);
    for (int i = 0; i < 20; i++)
        expect[i] = (uint8_t) (19 - i);
    EXPECT_EQ(ref.favorites[0], expect);
    int literals = 0;
    for (const trktest::DDDToken& tok : ref.tokens[0])
        literals += tok.kind == trktest::DDDToken::kLiteral;
    EXPECT_EQ(literals, 4096 - 3000);
}

/* The stream's end and what follows it. */
TEST(DDD, DamagedAndOddStreams)
{
    const std::vector<uint8_t> good = Pack(MixedDisk(), 254);
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> change;
        bool opens;
    } cases[] = {
        { "as written", [](std::vector<uint8_t>&) {}, true },
        { "other signature", [](std::vector<uint8_t>& f) { f[0] = 'X'; f[3] = 'Y'; }, true },
        { "200 bytes of other data after it",
          [](std::vector<uint8_t>& f) { std::vector<uint8_t> p = trktest::Pattern(200, 3); f.insert(f.end(), p.begin(), p.end()); },
          true },
        { "300 bytes of other data after it",
          [](std::vector<uint8_t>& f) { std::vector<uint8_t> p = trktest::Pattern(300, 3); f.insert(f.end(), p.begin(), p.end()); },
          false },
        { "cut short", [](std::vector<uint8_t>& f) { f.resize(f.size() * 2 / 3); }, false },
        { "cut in the last track", [](std::vector<uint8_t>& f) { f.resize(f.size() - 40); }, false },
        { "leading bits not zero", [](std::vector<uint8_t>& f) { f[4] |= 0x80; }, false },
        { "six zero bytes inside", [](std::vector<uint8_t>& f) { memset(&f[1000], 0, 6); }, false },
        { "only a header", [](std::vector<uint8_t>& f) { f.resize(5); }, false },
    };
    trktest::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> file = good;
        c.change(file);
        const std::string path = dir.File("disk.ddd");
        trktest::WriteFile(path, file);
        DiskImg img;
        DIError dierr = img.OpenImage(path.c_str(), '/', true);
        if (c.opens) {
            ASSERT_EQ(dierr, kDIErrNone);
            EXPECT_EQ(img.GetFileFormat(), DiskImg::kFileFormatDDD);
            ASSERT_EQ(img.AnalyzeImage(), kDIErrNone);
            EXPECT_EQ(img.GetDOSVolumeNum(), 254);
            EXPECT_EQ(trktest::ReadDOSOrderDisk(&img), MixedDisk());
        } else {
            EXPECT_EQ(dierr, kDIErrUnexpectedContents);
        }
    }
}

/* A run that would pass the end of its track is refused, as is a stream of another kind. */
TEST(DDD, RunPastTheTrackEnd)
{
    // Hand-made: header, 3 zero bits, volume, 20 favourites, then a run of 256 that starts at 4000.
    trktest::BitWriter w;
    auto putByte = [&](int v) {
        for (int i = 0; i < 8; i++)
            w.Put((v >> i) & 1);
    };
    for (int i = 0; i < 3; i++)
        w.Put(0);
    putByte(254);
    for (int i = 0; i < 20; i++)
        putByte(0x40 + i);
    for (int i = 0; i < 4000; i++) {
        w.Put(0);
        putByte(0x80 | (i & 0x7f));
    }
    for (char ch : std::string("11101001"))
        w.Put(ch == '1');
    putByte(0x12);
    putByte(0);
    std::vector<uint8_t> bits = w.Take();
    std::vector<uint8_t> file = { 0x03, 0xc9, 0xbf, 0xd0 };
    file.insert(file.end(), bits.begin(), bits.end());
    file.insert(file.end(), 400, 0x5a);

    trktest::DebugCapture capture;
    GFDBuffer in;
    ASSERT_EQ(in.Open(file.data(), (di_off_t) file.size(), false, false, true), kDIErrNone);
    EXPECT_EQ(WrapperDDD::Test(&in, (di_off_t) file.size()), kDIErrBadCompressedData);
    EXPECT_TRUE(capture.Saw("DDD overrun in RLE"));
}

/* New DDD images: DOS 3.3 volumes through the file, volume numbers, rewrites that shrink. */
TEST(DDD, CreatedImagesKeepTheirVolume)
{
    trktest::TempDir dir;
    struct Case {
        int volNum;
        int stored;
    } cases[] = { { -1, 254 }, { 254, 254 }, { 9, 9 } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.volNum);
        const std::string path = dir.File("new" + std::to_string(c.volNum) + ".ddd");
        std::vector<uint8_t> content = trktest::Pattern(20000, 11);
        {
            DiskImg img;
            img.SetDOSVolumeNum(c.volNum);
            ASSERT_EQ(img.CreateImage(path.c_str(), nullptr, DiskImg::kOuterFormatNone, DiskImg::kFileFormatDDD,
                                      DiskImg::kPhysicalFormatSectors, nullptr, DiskImg::kSectorOrderDOS,
                                      DiskImg::kFormatGenericDOSOrd, 35, 16, false),
                      kDIErrNone);
            ASSERT_EQ(img.FormatImage(DiskImg::kFormatDOS33, nullptr), kDIErrNone);
            ASSERT_EQ(trktest::PutFile(&img, "BIG.FILE", content), kDIErrNone);
            ASSERT_EQ(img.CloseImage(), kDIErrNone);
        }
        const std::vector<uint8_t> file = trktest::ReadFile(path);
        trktest::DDDDecoded ref = trktest::ReferenceUnpackDDD(file);
        ASSERT_TRUE(ref.ok);
        EXPECT_EQ(ref.volume, c.stored);

        {
            DiskImg img;
            ASSERT_EQ(img.OpenImage(path.c_str(), '/', false), kDIErrNone);
            EXPECT_EQ(img.GetDOSVolumeNum(), c.stored);
            EXPECT_STREQ(img.GetContainerCompression(), "DDD bit codes");
            ASSERT_EQ(img.AnalyzeImage(), kDIErrNone);
            EXPECT_EQ(img.GetFSFormat(), DiskImg::kFormatDOS33);
            EXPECT_EQ(trktest::ReadDOSOrderDisk(&img), ref.disk);     // the library and the format's rules agree
            EXPECT_EQ(trktest::GetFile(&img, "BIG.FILE"), content);

            // Zero the whole disk: the new stream is far shorter, and nothing of the old one may be
            // left behind it.
            uint8_t zero[256] = {};
            for (int t = 0; t < 35; t++)
                for (int s = 0; s < 16; s++)
                    ASSERT_EQ(img.WriteTrackSector(t, s, zero), kDIErrNone);
            ASSERT_EQ(img.CloseImage(), kDIErrNone);
        }
        const std::vector<uint8_t> after = trktest::ReadFile(path);
        EXPECT_LT(after.size(), file.size() / 4);
        trktest::DDDDecoded ref2 = trktest::ReferenceUnpackDDD(after);
        ASSERT_TRUE(ref2.ok);
        EXPECT_LE(after.size() - ref2.bytesUsed, 2u);
        EXPECT_EQ(ref2.volume, c.stored);
        EXPECT_EQ(ref2.disk, std::vector<uint8_t>(kDiskLen, 0));
    }
}

/* A DDD disk inside gzip is read and written back through both layers. */
TEST(DDD, InsideGzip)
{
    trktest::TempDir dir;
    const std::string path = dir.File("disk.ddd.gz");
    std::vector<uint8_t> content = trktest::Pattern(5000, 12);
    {
        DiskImg img;
        ASSERT_EQ(img.CreateImage(path.c_str(), nullptr, DiskImg::kOuterFormatGzip, DiskImg::kFileFormatDDD,
                                  DiskImg::kPhysicalFormatSectors, nullptr, DiskImg::kSectorOrderDOS,
                                  DiskImg::kFormatGenericDOSOrd, 35, 16, false),
                  kDIErrNone);
        ASSERT_EQ(img.FormatImage(DiskImg::kFormatDOS33, nullptr), kDIErrNone);
        ASSERT_EQ(trktest::PutFile(&img, "GZ.FILE", content), kDIErrNone);
        ASSERT_EQ(img.CloseImage(), kDIErrNone);
    }
    DiskImg img;
    ASSERT_EQ(img.OpenImage(path.c_str(), '/', true), kDIErrNone);
    EXPECT_EQ(img.GetOuterFormat(), DiskImg::kOuterFormatGzip);
    EXPECT_EQ(img.GetFileFormat(), DiskImg::kFileFormatDDD);
    ASSERT_EQ(img.AnalyzeImage(), kDIErrNone);
    EXPECT_EQ(trktest::GetFile(&img, "GZ.FILE"), content);
}

}  // namespace
