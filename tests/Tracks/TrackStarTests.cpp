/*
 * TrackStar images: hand-built records opened and refused, new images written as records, and DOS 3.3
 * volumes that survive the trip through the file.
 */
#include "TrackStar.h"
#include "TracksTestUtil.h"

#include <gtest/gtest.h>

using namespace DiskImgLib;

namespace {

constexpr size_t kFile40 = 40 * trktest::kTSRecordLen;

/* 40 records, track t holding bytes 0x80 | (t + i) of length lengths[t] (6525 when absent). */
std::vector<uint8_t> MakeTrackStarFile(int records, const std::vector<int>& lengths = {})
{
    std::vector<uint8_t> file((size_t) records * trktest::kTSRecordLen);
    std::vector<uint8_t> track(trktest::kTSMaxTrackLen);
    for (int r = 0; r < records; r++) {
        const int t = records == 40 ? r : r / 2;
        const bool half = records == 80 && (r & 1);
        for (size_t i = 0; i < track.size(); i++)
            track[i] = (uint8_t) (0x80 | ((t + i + (half ? 0x40 : 0)) & 0x7f));
        const int len = (size_t) t < lengths.size() ? lengths[t] : trktest::kTSMaxTrackLen;
        trktest::PutTrackStarRecord(&file[(size_t) r * trktest::kTSRecordLen], track.data(), len);
    }
    return file;
}

/* Creates a TrackStar image holding a DOS 3.3 volume with one file; returns its bytes. */
std::vector<uint8_t> MakeDOSTrackStar(const std::string& path, const std::vector<uint8_t>& content,
                                      const char* storageName = nullptr, long tracks = 35)
{
    DiskImg img;
    img.SetDOSVolumeNum(77);
    if (img.CreateImage(path.c_str(), storageName, DiskImg::kOuterFormatNone, DiskImg::kFileFormatTrackStar,
                        DiskImg::kPhysicalFormatNib525_Var, DiskImg::GetStdNibbleDescr(DiskImg::kNibbleDescrDOS33Std),
                        DiskImg::kSectorOrderPhysical, DiskImg::kFormatGenericPhysicalOrd, tracks, 16,
                        false) != kDIErrNone)
        return {};
    if (img.FormatImage(DiskImg::kFormatDOS33, nullptr) != kDIErrNone)
        return {};
    if (trktest::PutFile(&img, "HELLO.BIN", content) != kDIErrNone)
        return {};
    if (img.CloseImage() != kDIErrNone)
        return {};
    return trktest::ReadFile(path);
}

TEST(TrackStar, HandBuiltFileOpens)
{
    trktest::TempDir dir;
    std::vector<int> lengths(40, trktest::kTSMaxTrackLen);
    lengths[3] = 6000;
    const std::string path = dir.File("disk.app");
    trktest::WriteFile(path, MakeTrackStarFile(40, lengths));

    DiskImg img;
    ASSERT_EQ(img.OpenImage(path.c_str(), '/', true), kDIErrNone);
    EXPECT_EQ(img.GetFileFormat(), DiskImg::kFileFormatTrackStar);
    EXPECT_EQ(img.GetPhysicalFormat(), DiskImg::kPhysicalFormatNib525_Var);
    ASSERT_EQ(img.AnalyzeImage(), kDIErrNone);
    EXPECT_EQ(img.GetNibbleNumTracks(), 40);

    std::vector<uint8_t> buf(6656);
    long len = 0;
    ASSERT_EQ(img.ReadNibbleTrack(0, buf.data(), &len), kDIErrNone);
    EXPECT_EQ(len, 6525);     // length field 0
    // Track 3 is stored last byte first: record byte 129 + 5999 is disk byte 0.
    ASSERT_EQ(img.ReadNibbleTrack(3, buf.data(), &len), kDIErrNone);
    ASSERT_EQ(len, 6000);
    for (int i = 0; i < 6000; i++)
        ASSERT_EQ(buf[i], (uint8_t) (0x80 | ((3 + i) & 0x7f))) << i;
    ASSERT_EQ(img.ReadNibbleTrack(39, buf.data(), &len), kDIErrNone);
    EXPECT_EQ(buf[0], 0x80 | 39);
}

/* An 80-record file uses its whole tracks only; the half tracks are not read as tracks. */
TEST(TrackStar, EightyRecordsGiveFortyTracks)
{
    trktest::TempDir dir;
    const std::string path = dir.File("half.app");
    trktest::WriteFile(path, MakeTrackStarFile(80));
    DiskImg img;
    ASSERT_EQ(img.OpenImage(path.c_str(), '/', true), kDIErrNone);
    ASSERT_EQ(img.AnalyzeImage(), kDIErrNone);
    EXPECT_EQ(img.GetNibbleNumTracks(), 40);
    std::vector<uint8_t> buf(6656);
    long len = 0;
    for (long t : { 0L, 1L, 20L, 39L }) {
        ASSERT_EQ(img.ReadNibbleTrack(t, buf.data(), &len), kDIErrNone);
        EXPECT_EQ(buf[0], (uint8_t) (0x80 | t)) << t;   // whole track t, not a half track
    }
}

/* Any malformed record makes the whole file fail the test. */
TEST(TrackStar, MalformedFilesAreRefused)
{
    struct Case {
        const char* what;
        int records;
        std::function<void(std::vector<uint8_t>&)> damage;
    } cases[] = {
        { "non-zero byte 128", 40, [](std::vector<uint8_t>& f) { f[5 * trktest::kTSRecordLen + 128] = 1; } },
        { "length above 6525", 40,
          [](std::vector<uint8_t>& f) {
              f[7 * trktest::kTSRecordLen + 6654] = (uint8_t) 6526;
              f[7 * trktest::kTSRecordLen + 6655] = (uint8_t) (6526 >> 8);
          } },
        { "0x7f among the valid bytes", 40, [](std::vector<uint8_t>& f) { f[39 * trktest::kTSRecordLen + 129 + 6524] = 0x7f; } },
        { "bad half track", 80, [](std::vector<uint8_t>& f) { f[79 * trktest::kTSRecordLen + 200] = 0x00; } },
        { "one byte short", 40, [](std::vector<uint8_t>& f) { f.pop_back(); } },
    };
    trktest::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> file = MakeTrackStarFile(c.records);
        c.damage(file);
        const std::string path = dir.File("bad.app");
        trktest::WriteFile(path, file);
        DiskImg img;
        EXPECT_EQ(img.OpenImage(path.c_str(), '/', true), kDIErrUnexpectedContents);

        // Without the extension it is simply not taken for TrackStar.
        DiskImg probed;
        if (probed.OpenImageFromBufferRO(file.data(), (long) file.size()) == kDIErrNone) {
            EXPECT_NE(probed.GetFileFormat(), DiskImg::kFileFormatTrackStar);
        }
    }
    // Bytes past the valid ones are not checked.
    std::vector<int> lengths(40, trktest::kTSMaxTrackLen);
    lengths[2] = 100;
    std::vector<uint8_t> file = MakeTrackStarFile(40, lengths);
    file[2 * trktest::kTSRecordLen + 129 + 100] = 0x00;
    DiskImg img;
    ASSERT_EQ(img.OpenImageFromBufferRO(file.data(), (long) file.size()), kDIErrNone);
    EXPECT_EQ(img.GetFileFormat(), DiskImg::kFileFormatTrackStar);
}

/* A new image is written as 40 records; tracks it does not have are 0xff with length 0. */
TEST(TrackStar, NewImageRecords)
{
    trktest::TempDir dir;
    const std::string path = dir.File("new.app");
    const std::string name60(60, 'N');
    std::vector<uint8_t> content = trktest::Pattern(3000, 5);
    std::vector<uint8_t> file = MakeDOSTrackStar(path, content, name60.c_str());
    ASSERT_EQ(file.size(), kFile40);

    for (int t = 0; t < 40; t++) {
        SCOPED_TRACE(t);
        const uint8_t* rec = &file[(size_t) t * trktest::kTSRecordLen];
        EXPECT_EQ(std::string((const char*) rec, 46), std::string(46, 'N'));
        EXPECT_TRUE(std::all_of(rec + 46, rec + 129, [](uint8_t b) { return b == 0; }));
        const int field = rec[6654] | rec[6655] << 8;
        if (t < 35) {
            // Formatted tracks are 6384 bytes; the rest of the record is filler.
            EXPECT_EQ(field, 6384);
            EXPECT_TRUE(std::all_of(rec + 129, rec + 129 + 6384, [](uint8_t b) { return b & 0x80; }));
            EXPECT_TRUE(std::all_of(rec + 129 + 6384, rec + 6654, [](uint8_t b) { return b == 0x80; }));
            // The record's last valid byte is the track's first: the 0xff gap before sector 0.
            EXPECT_EQ(rec[129 + 6383], 0xff);
        } else {
            EXPECT_EQ(field, 0);
            EXPECT_TRUE(std::all_of(rec + 129, rec + 6654, [](uint8_t b) { return b == 0xff; }));
        }
    }

    // The same DOS 3.3 volume comes back from the file.
    DiskImg img;
    ASSERT_EQ(img.OpenImage(path.c_str(), '/', true), kDIErrNone);
    ASSERT_EQ(img.AnalyzeImage(), kDIErrNone);
    EXPECT_STREQ(img.GetNibbleDescr()->description, "DOS 3.3 Standard");
    EXPECT_EQ(img.GetDOSVolumeNum(), 77);
    EXPECT_EQ(img.GetFSFormat(), DiskImg::kFormatDOS33);
    EXPECT_EQ(trktest::GetFile(&img, "HELLO.BIN"), content);
}

/* A 40-track image, and the description used when none is given. */
TEST(TrackStar, FortyTrackImageWithDefaultDescription)
{
    trktest::TempDir dir;
    const std::string path = dir.File("forty.app");
    std::vector<uint8_t> content = trktest::Pattern(1000, 6);
    std::vector<uint8_t> file = MakeDOSTrackStar(path, content, nullptr, 40);
    ASSERT_EQ(file.size(), kFile40);
    const std::string descr = "(created by Ostrel)";
    EXPECT_EQ(std::string((const char*) &file[39 * trktest::kTSRecordLen], 46), descr + std::string(46 - descr.size(), ' '));
    EXPECT_EQ(file[39 * trktest::kTSRecordLen + 6654] | file[39 * trktest::kTSRecordLen + 6655] << 8, 6384);

    DiskImg img;
    ASSERT_EQ(img.OpenImage(path.c_str(), '/', true), kDIErrNone);
    ASSERT_EQ(img.AnalyzeImage(), kDIErrNone);
    EXPECT_EQ(trktest::GetFile(&img, "HELLO.BIN"), content);
}

/* Flushing twice in a row writes the same file. */
TEST(TrackStar, RepeatedFlushIsStable)
{
    trktest::TempDir dir;
    const std::string path = dir.File("twice.app");
    DiskImg img;
    ASSERT_EQ(img.CreateImage(path.c_str(), "TWICE", DiskImg::kOuterFormatNone, DiskImg::kFileFormatTrackStar,
                              DiskImg::kPhysicalFormatNib525_Var, DiskImg::GetStdNibbleDescr(DiskImg::kNibbleDescrDOS33Std),
                              DiskImg::kSectorOrderPhysical, DiskImg::kFormatGenericPhysicalOrd, 35, 16, false),
              kDIErrNone);
    ASSERT_EQ(img.FlushImage(DiskImg::kFlushAll), kDIErrNone);
    std::vector<uint8_t> first = trktest::ReadFile(path);
    uint8_t sector[256] = {};
    ASSERT_EQ(img.WriteTrackSector(5, 5, sector), kDIErrNone);   // dirty again, same bytes
    ASSERT_EQ(img.FlushImage(DiskImg::kFlushAll), kDIErrNone);
    EXPECT_EQ(trktest::ReadFile(path), first);
    EXPECT_EQ(first.size(), kFile40);
    EXPECT_EQ(img.GetWrappedLength(), (di_off_t) kFile40);
    ASSERT_EQ(img.CloseImage(), kDIErrNone);
}

/* Changes to an opened image reach the file; descriptions and half tracks stay as they were. */
TEST(TrackStar, OpenedImagesWriteBack)
{
    trktest::TempDir dir;
    for (int records : { 40, 80 }) {
        SCOPED_TRACE(records);
        // A DOS 3.3 disk made here, re-recorded as this many records with descriptions of its own.
        const std::string made = dir.File("made.app");
        std::filesystem::remove(made);
        std::vector<uint8_t> content = trktest::Pattern(2000, 7);
        std::vector<uint8_t> ours = MakeDOSTrackStar(made, content);
        ASSERT_EQ(ours.size(), kFile40);
        std::vector<uint8_t> file((size_t) records * trktest::kTSRecordLen);
        for (int r = 0; r < records; r++) {
            uint8_t* rec = &file[(size_t) r * trktest::kTSRecordLen];
            const int t = records == 40 ? r : r / 2;
            memcpy(rec, &ours[(size_t) t * trktest::kTSRecordLen], trktest::kTSRecordLen);
            const std::string descr = "REC " + std::to_string(r);
            memset(rec, ' ', 46);
            memcpy(rec, descr.data(), descr.size());
            if (records == 80 && (r & 1))
                memset(rec + 129, 0xd5, 6525);     // a half track nobody reads
        }
        const std::string path = dir.File("old.app");
        trktest::WriteFile(path, file);

        std::vector<uint8_t> more = trktest::Pattern(4000, 8);
        {
            DiskImg img;
            ASSERT_EQ(img.OpenImage(path.c_str(), '/', false), kDIErrNone);
            ASSERT_EQ(img.AnalyzeImage(), kDIErrNone);
            ASSERT_FALSE(img.GetReadOnly());
            ASSERT_EQ(trktest::PutFile(&img, "MORE.BIN", more), kDIErrNone);
            ASSERT_EQ(img.CloseImage(), kDIErrNone);
        }
        std::vector<uint8_t> after = trktest::ReadFile(path);
        ASSERT_EQ(after.size(), file.size());
        for (int r = 0; r < records; r++) {
            const uint8_t* rec = &after[(size_t) r * trktest::kTSRecordLen];
            const std::string descr = "REC " + std::to_string(r);
            EXPECT_EQ(std::string((const char*) rec, descr.size()), descr);
            if (records == 80 && (r & 1)) {
                EXPECT_EQ(memcmp(rec, &file[(size_t) r * trktest::kTSRecordLen], trktest::kTSRecordLen), 0) << r;
            }
        }
        EXPECT_NE(after, file);

        DiskImg img;
        ASSERT_EQ(img.OpenImage(path.c_str(), '/', true), kDIErrNone);
        ASSERT_EQ(img.AnalyzeImage(), kDIErrNone);
        EXPECT_EQ(trktest::GetFile(&img, "HELLO.BIN"), content);
        EXPECT_EQ(trktest::GetFile(&img, "MORE.BIN"), more);
    }
}

/* A whole-track write records the new length, and the file keeps it. */
TEST(TrackStar, TrackLengthsFollowWrites)
{
    trktest::TempDir dir;
    const std::string path = dir.File("len.app");
    trktest::WriteFile(path, MakeTrackStarFile(40));
    std::vector<uint8_t> track(5000, 0xd5);
    {
        DiskImg img;
        ASSERT_EQ(img.OpenImage(path.c_str(), '/', false), kDIErrNone);
        ASSERT_EQ(img.AnalyzeImage(), kDIErrNone);
        EXPECT_EQ(img.WriteNibbleTrack(4, track.data(), 6526), kDIErrInvalidArg);
        ASSERT_EQ(img.WriteNibbleTrack(4, track.data(), (long) track.size()), kDIErrNone);
        ASSERT_EQ(img.CloseImage(), kDIErrNone);
    }
    std::vector<uint8_t> after = trktest::ReadFile(path);
    const uint8_t* rec = &after[4 * trktest::kTSRecordLen];
    EXPECT_EQ(rec[6654] | rec[6655] << 8, 5000);
    EXPECT_TRUE(std::all_of(rec + 129, rec + 129 + 5000, [](uint8_t b) { return b == 0xd5; }));
    EXPECT_TRUE(std::all_of(rec + 129 + 5000, rec + 6654, [](uint8_t b) { return b == 0x80; }));

    DiskImg img;
    ASSERT_EQ(img.OpenImage(path.c_str(), '/', true), kDIErrNone);
    ASSERT_EQ(img.AnalyzeImage(), kDIErrNone);
    std::vector<uint8_t> buf(6656);
    long len = 0;
    ASSERT_EQ(img.ReadNibbleTrack(4, buf.data(), &len), kDIErrNone);
    EXPECT_EQ(len, 5000);

    // A write refused on a read-only image leaves the track as it was, length included.
    EXPECT_NE(img.WriteNibbleTrack(4, track.data(), 3000), kDIErrNone);
    ASSERT_EQ(img.ReadNibbleTrack(4, buf.data(), &len), kDIErrNone);
    EXPECT_EQ(len, 5000);
    EXPECT_EQ(img.CloseImage(), kDIErrNone);
    EXPECT_EQ(trktest::ReadFile(path), after);
}

}  // namespace
