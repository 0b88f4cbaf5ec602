/*
 * The 5.25-inch nibble layer: descriptors, sector decoding and encoding through each recording
 * convention, track layout of new images, descriptor analysis and the track cache.
 *
 * Images are made with the library's own creator and then damaged on purpose; disks recorded by
 * other tools (WOZ bit streams in the shared fixtures) check the codecs against real data.
 */
#include "NibbleTestUtil.h"
#include "Fixtures.h"

#include "DiskImg.h"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <string>
#include <ostream>

using namespace DiskImgLib;
using nibtest::FillPattern;
using nibtest::Get44;
using nibtest::Put44;

namespace {

// An image without a header is its tracks end to end, so the expected length is 35 x 6656 = 232960
// bytes. The tests compare this with whole file sizes.
constexpr long kNibLen = 35 * 6656;
constexpr int kTrackLen = 6656;
constexpr int kFirstAddr = 48;       // the formatter leaves 48 sync bytes before sector 0
// The spacing runs from one address prolog to the next. Sixteen sectors take 48 + 16 x 396 = 6384
// bytes, which leaves 272 bytes of sync in a 6656-byte track and none in a 6384-byte one.
constexpr int kSpacing16 = 396;      // bytes per sector laid out by the formatter, 16 sectors
// Thirteen sectors take 48 + 13 x 464 = 6080 bytes, so the sync tail of a 6656-byte track is 576
// bytes long.
constexpr int kSpacing13 = 464;      // ... 13 sectors
// The 23 bytes are 3 of address prolog, 8 of 4-and-4 values (volume, track, sector, checksum), 3
// of address epilog, 6 of gap and 3 of data prolog. That puts the data prolog at offset 20, which
// the damage helpers below rely on.
constexpr int kDataStart = 23;       // data field offset from the address prolog
// The field lengths count the checksum byte, which comes last: 342 encoded bytes and one checksum
// here, 410 and one for 5-and-3. The data epilog follows directly after.
constexpr int kField62 = 343;
constexpr int kField53 = 411;

const NibbleDescr* Std(DiskImg::StdNibbleDescr idx)
{
    // The table lookup gives null for an index outside the standard descriptors, on either side;
    // StandardEntries checks both ends.
    return DiskImg::GetStdNibbleDescr(idx);
}

/* An image opened over a private copy of some nibble bytes. */
struct BufImage {
    // The image works directly on this buffer: sector writes show up here without closing the
    // image, and several tests compare it afterwards. The vector must not be resized once Open has
    // run. It is declared before img so that it is destroyed after it.
    std::vector<uint8_t> bytes;
    std::unique_ptr<DiskImg> img;

    // The vector is taken by value, so passing one of the shared images copies it and damage done
    // to bytes stays within one test. Nothing is opened yet, which leaves room to alter bytes
    // before Open analyses them.
    explicit BufImage(std::vector<uint8_t> data) : bytes(std::move(data)), img(new DiskImg) {}
    // Opens the buffer, then analyses it, and returns the first error met. An image in which no
    // descriptor fits still returns kDIErrNone, so callers must look at the descriptor as well.
    DIError Open(bool readWrite, const NibbleDescr* pCustom = nullptr) {
        DIError dierr = readWrite ? img->OpenImageFromBufferRW(bytes.data(), (long) bytes.size())
                                  : img->OpenImageFromBufferRO(bytes.data(), (long) bytes.size());
        if (dierr != kDIErrNone)
            return dierr;
        // A caller's descriptor has to be in place before the analysis, because the analysis picks
        // from the descriptors the image knows at that moment.
        if (pCustom != nullptr)
            img->SetCustomNibbleDescr(pCustom);
        return img->AnalyzeImage();
    }
    // Gives an entry of this image's own table, which includes its custom slot, unlike Std, which
    // reads the library's standard list. An index at or past the count gives null; idx must not be
    // negative.
    const NibbleDescr* Table(int idx) {
        int count = 0;
        const NibbleDescr* table = img->GetNibbleDescrTable(&count);
        return idx < count ? &table[idx] : nullptr;
    }
    // The placeholder stands for a null descriptor, so a comparison with an expected name fails
    // with readable output instead of reading through a null pointer.
    std::string DescrName() const {
        return img->GetNibbleDescr() != nullptr ? img->GetNibbleDescr()->description : "(none)";
    }
};

// Holds only for images with 6656-byte tracks: track 5 starts at 5 x 6656 = 33280. The pointer
// goes into the vector and lasts as long as its storage does.
uint8_t* Track(std::vector<uint8_t>& bytes, int track) { return bytes.data() + (size_t) track * kTrackLen; }
// Points at the address prolog of a sector as the formatter laid it out. Sectors lie in ascending
// physical order, so sector 3 starts 48 + 3 x 396 = 1236 bytes into its track. It does not search,
// and is wrong for a rotated track or a 13-sector disk.
uint8_t* Addr16(std::vector<uint8_t>& bytes, int track, int sector)
{
    return Track(bytes, track) + kFirstAddr + sector * kSpacing16;
}

/* Rewrites the sector number of an address field, keeping its checksum right. */
void SetAddrSector(uint8_t* addr, uint8_t seed, uint8_t newSector)
{
    // Volume and track are read back from the field so that they survive the change. The checksum
    // is the XOR of the seed and the three values: with seed 0, volume 254, track 3 and new sector
    // 10 it becomes 247. Without this step the standard descriptors would reject the field.
    uint8_t vol = Get44(addr + 3), trk = Get44(addr + 5);
    Put44(addr + 7, newSector);
    Put44(addr + 9, (uint8_t) (seed ^ vol ^ trk ^ newSector));
}

/* Images shared by the tests: formatted, and filled with FillPattern. */
class NibbleFixture : public testing::Test {
protected:
    // googletest calls this once per suite, so the parameterised suites derived from this class
    // build the images again into the same static vectors. The files vanish with the local folder
    // on return; the tests work from the bytes kept in memory.
    static void SetUpTestSuite() {
        nibtest::TempDir dir;
        gFilled16 = nibtest::MakeNibbleImage(dir.File("f16.nib"), DiskImg::kFileFormatUnadorned,
                                             DiskImg::kPhysicalFormatNib525_6656,
                                             Std(DiskImg::kNibbleDescrDOS33Std), true);
        gFilled13 = nibtest::MakeNibbleImage(dir.File("f13.nib"), DiskImg::kFileFormatUnadorned,
                                             DiskImg::kPhysicalFormatNib525_6656,
                                             Std(DiskImg::kNibbleDescrDOS32Std), true);
    }
    // MakeNibbleImage reports failure as an empty vector, which is caught here. A fatal failure in
    // SetUp keeps the test body from running, so the bodies can index into both images freely.
    void SetUp() override {
        ASSERT_EQ((long) gFilled16.size(), kNibLen);
        ASSERT_EQ((long) gFilled13.size(), kNibLen);
    }
    // Reads through the descriptor passed in, whatever the analysis chose, and compares with the
    // pattern for that track and sector. The ASSERT leaves this helper only; the calling test
    // carries on with its next check.
    static void ExpectPattern(DiskImg* pImg, long track, int sector, const NibbleDescr* pDescr) {
        uint8_t buf[256], want[256];
        ASSERT_EQ(pImg->ReadNibbleSector(track, sector, buf, pDescr), kDIErrNone)
            << "T" << track << " S" << sector;
        FillPattern(want, track, sector);
        EXPECT_EQ(memcmp(buf, want, 256), 0) << "T" << track << " S" << sector;
    }

    // Shared by the tests of a suite and meant to stay unaltered after SetUpTestSuite. A test that
    // wants damage makes a copy through BufImage.
    static std::vector<uint8_t> gFilled16;
    static std::vector<uint8_t> gFilled13;
};
std::vector<uint8_t> NibbleFixture::gFilled16;
std::vector<uint8_t> NibbleFixture::gFilled13;

}  // namespace

/* ---------------------------------------------------------------------------------------------- */

TEST(NibbleDescrTable, StandardEntries)
{
    struct Row {
        const char* name;
        int sectors;
        uint8_t addr[3];
        bool addrChk, addrTrack;
        int addrEpi;
        bool dataChk;
        int enc, special;
    };
    // Rows stand in the order of the StdNibbleDescr values, because the loop below turns the row
    // index straight into that enum. A new descriptor needs its row at the matching place.
    const Row rows[] = {
        { "DOS 3.3 Standard", 16, { 0xd5, 0xaa, 0x96 }, true, true, 2, true, kNibbleEnc62, kNibbleSpecialNone },
        { "DOS 3.3 Patched", 16, { 0xd5, 0xaa, 0x96 }, false, false, 0, true, kNibbleEnc62, kNibbleSpecialNone },
        { "DOS 3.3 Ignore Checksum", 16, { 0xd5, 0xaa, 0x96 }, false, false, 0, false, kNibbleEnc62,
          kNibbleSpecialNone },
        { "DOS 3.2 Standard", 13, { 0xd5, 0xaa, 0xb5 }, true, true, 2, true, kNibbleEnc53, kNibbleSpecialNone },
        { "DOS 3.2 Patched", 13, { 0xd5, 0xaa, 0xb5 }, false, false, 0, true, kNibbleEnc53, kNibbleSpecialNone },
        { "Muse DOS 3.2", 13, { 0xd5, 0xaa, 0xb5 }, true, true, 2, true, kNibbleEnc53, kNibbleSpecialMuse },
        { "RDOS 3.3", 16, { 0xd4, 0xaa, 0x96 }, true, true, 0, true, kNibbleEnc62,
          kNibbleSpecialSkipFirstAddrByte },
        { "RDOS 3.2", 13, { 0xd4, 0xaa, 0xb7 }, true, true, 2, true, kNibbleEnc53, kNibbleSpecialNone },
        { "Custom", 0, { 0, 0, 0 }, false, false, 0, false, kNibbleEncUnknown, kNibbleSpecialNone },
    };
    // Stops the build when a descriptor is added without a row here; otherwise the loop would read
    // past the end of rows.
    static_assert(sizeof(rows) / sizeof(rows[0]) == DiskImg::kNibbleDescrMAX);
    for (int i = 0; i < DiskImg::kNibbleDescrMAX; i++) {
        const NibbleDescr* d = Std((DiskImg::StdNibbleDescr) i);
        ASSERT_NE(d, nullptr);
        SCOPED_TRACE(rows[i].name);
        EXPECT_STREQ(d->description, rows[i].name);
        EXPECT_EQ(d->numSectors, rows[i].sectors);
        EXPECT_EQ(memcmp(d->addrProlog, rows[i].addr, 3), 0);
        EXPECT_EQ(d->addrVerifyChecksum, rows[i].addrChk);
        EXPECT_EQ(d->addrVerifyTrack, rows[i].addrTrack);
        EXPECT_EQ(d->addrEpilogVerifyCount, rows[i].addrEpi);
        EXPECT_EQ(d->dataVerifyChecksum, rows[i].dataChk);
        EXPECT_EQ(d->encoding, rows[i].enc);
        EXPECT_EQ(d->special, rows[i].special);
        // The custom slot starts with no sectors and no marks of its own. The other entries share
        // the data prolog and both epilogs, and differ in address prolog, checks and encoding.
        if (rows[i].sectors != 0) {
            const uint8_t dataProlog[3] = { 0xd5, 0xaa, 0xad }, epilog[3] = { 0xde, 0xaa, 0xeb };
            EXPECT_EQ(memcmp(d->dataProlog, dataProlog, 3), 0);
            EXPECT_EQ(memcmp(d->addrEpilog, epilog, 3), 0);
            EXPECT_EQ(memcmp(d->dataEpilog, epilog, 3), 0);
        }
    }
    EXPECT_EQ(Std(DiskImg::kNibbleDescrMAX), nullptr);
    EXPECT_EQ(Std((DiskImg::StdNibbleDescr) -1), nullptr);
}

/* ---------------------------------------------------------------------------------------------- */
/* New images: layout, analysis, and sector writes through a real file */

struct LayoutCase {
    const char* name;
    DiskImg::PhysicalFormat physical;
    DiskImg::StdNibbleDescr descr;
    long fileLen;
    int trackStride;
    // Bytes of each track the formatter fills: the 48 leading sync bytes plus the sectors at their
    // spacing. From here to trackStride the test expects nothing but sync.
    int layoutLen;
    int spacing;
    int fieldLen;
    long blocks;    // -1: no block access
};

/* The case by its name in test output, not as a dump of its bytes. */
void PrintTo(const LayoutCase& c, std::ostream* os)
{
    *os << c.name;
}


// Takes its parameter directly and does not use the shared images, since each case formats a file
// of its own with its own track length.
class NibbleLayout : public testing::TestWithParam<LayoutCase> {};

// Works in four steps on one file: check the blank layout, rewrite the sectors through a second
// open, compare the new bytes with the blank ones, and read it back through a third open. Each
// step depends on the file left by the one before.
TEST_P(NibbleLayout, CreateWriteReopen)
{
    const LayoutCase& lc = GetParam();
    const NibbleDescr* pDescr = Std(lc.descr);
    nibtest::TempDir dir;
    const std::string path = dir.File(lc.physical == DiskImg::kPhysicalFormatNib525_6384 ? "new.raw" : "new.nib");

    std::vector<uint8_t> blank = nibtest::MakeNibbleImage(path, DiskImg::kFileFormatUnadorned, lc.physical,
                                                          pDescr, false);
    // An unadorned file has no header, so the length is 35 times the track stride: 35 x 6384 =
    // 223440 for the shorter format.
    ASSERT_EQ((long) blank.size(), lc.fileLen);

    // Every track: 48 sync bytes, then sector after sector at fixed spacing, volume 254, sync to the end.
    for (int t = 0; t < 35; t++) {
        const uint8_t* trk = blank.data() + (size_t) t * lc.trackStride;
        ASSERT_TRUE(std::all_of(trk, trk + kFirstAddr, [](uint8_t b) { return b == 0xff; })) << t;
        for (int s = 0; s < pDescr->numSectors; s++) {
            const uint8_t* addr = trk + kFirstAddr + s * lc.spacing;
            ASSERT_EQ(memcmp(addr, pDescr->addrProlog, 3), 0) << t << "/" << s;
            EXPECT_EQ(Get44(addr + 3), 254);
            EXPECT_EQ(Get44(addr + 5), t);
            EXPECT_EQ(Get44(addr + 7), s);
            // The checksum of a formatted address field is the XOR of volume, track and sector.
            // Track 1, sector 2 gives 254 ^ 1 ^ 2 = 253.
            EXPECT_EQ(Get44(addr + 9), 254 ^ t ^ s);
            EXPECT_EQ(memcmp(addr + 11, pDescr->addrEpilog, 3), 0);
            EXPECT_EQ(memcmp(addr + 20, pDescr->dataProlog, 3), 0);
            EXPECT_EQ(memcmp(addr + kDataStart + lc.fieldLen, pDescr->dataEpilog, 3), 0);
        }
        // With 6384-byte tracks the layout fills the whole track, so this range is empty and the
        // check passes trivially. The two 6656-byte cases have a real tail to test.
        EXPECT_TRUE(std::all_of(trk + lc.layoutLen, trk + lc.trackStride, [](uint8_t b) { return b == 0xff; }));
    }

    // Write every sector through a fresh read-write open of the file.
    {
        DiskImg img;
        ASSERT_EQ(img.OpenImage(path.c_str(), '/', false), kDIErrNone);
        ASSERT_EQ(img.AnalyzeImage(), kDIErrNone);
        ASSERT_STREQ(img.GetNibbleDescr()->description, pDescr->description);
        ASSERT_FALSE(img.GetReadOnly());
        uint8_t buf[256];
        for (int t = 0; t < 35; t++) {
            for (int s = 0; s < pDescr->numSectors; s++) {
                FillPattern(buf, t, s);
                ASSERT_EQ(img.WriteTrackSector(t, s, buf), kDIErrNone) << t << "/" << s;
            }
        }
        // The image is closed before its file is read again below, and the result is checked
        // because a failure to write the changes back could surface here.
        ASSERT_EQ(img.CloseImage(), kDIErrNone);
    }

    // Only the data fields changed: address fields, prologs, epilogs and gaps are as formatted.
    std::vector<uint8_t> written = nibtest::ReadFile(path);
    ASSERT_EQ(written.size(), blank.size());
    for (int t = 0; t < 35; t++) {
        // Marks the bytes a sector write may alter. For sector 1 of a 16-sector track the field
        // starts at 48 + 396 + 23 = 467 and ends before 810. The data prolog and epilog lie just
        // outside, so a write that shifts by a single byte is caught.
        std::vector<bool> inField(lc.trackStride, false);
        for (int s = 0; s < pDescr->numSectors; s++) {
            int start = kFirstAddr + s * lc.spacing + kDataStart;
            std::fill(inField.begin() + start, inField.begin() + start + lc.fieldLen, true);
        }
        size_t base = (size_t) t * lc.trackStride;
        int changedInFields = 0;
        for (int i = 0; i < lc.trackStride; i++) {
            if (!inField[i])
                ASSERT_EQ(written[base + i], blank[base + i]) << "track " << t << " byte " << i;
            else if (written[base + i] != blank[base + i])
                changedInFields++;
        }
        // Guards against a writer that reports success and stores nothing: the comparison of the
        // unmarked bytes alone would accept an unchanged file.
        EXPECT_GT(changedInFields, 0);
    }

    // A fresh read-only open sees the same geometry and every sector's bytes.
    DiskImg img;
    ASSERT_EQ(img.OpenImage(path.c_str(), '/', true), kDIErrNone);
    ASSERT_EQ(img.AnalyzeImage(), kDIErrNone);
    EXPECT_STREQ(img.GetNibbleDescr()->description, pDescr->description);
    EXPECT_EQ(img.GetPhysicalFormat(), lc.physical);
    EXPECT_EQ(img.GetSectorOrder(), DiskImg::kSectorOrderPhysical);
    EXPECT_EQ(img.GetNumTracks(), 35);
    EXPECT_EQ(img.GetNumSectPerTrack(), pDescr->numSectors);
    EXPECT_EQ(img.GetDOSVolumeNum(), 254);
    // Sixteen sectors of 256 bytes over 35 tracks make 143360 bytes, or 280 blocks of 512.
    // Thirteen-sector disks offer no block access, which the case marks with -1.
    if (lc.blocks > 0) {
        EXPECT_TRUE(img.GetHasBlocks());
        EXPECT_EQ(img.GetNumBlocks(), lc.blocks);
    } else {
        EXPECT_FALSE(img.GetHasBlocks());
    }
    // Sized for the longest track in the cases. The 6384-byte format fills less of it, so the
    // comparison uses the length the call reports.
    std::vector<uint8_t> track(kTrackLen);
    long trackLen = 0;
    ASSERT_EQ(img.ReadNibbleTrack(34, track.data(), &trackLen), kDIErrNone);
    EXPECT_EQ(trackLen, lc.trackStride);
    EXPECT_EQ(memcmp(track.data(), written.data() + 34 * (size_t) lc.trackStride, trackLen), 0);

    uint8_t buf[256], want[256];
    for (int t = 0; t < 35; t++) {
        for (int s = 0; s < pDescr->numSectors; s++) {
            // Physical order on both sides means no renumbering of sectors, which matches the
            // physical numbers used when the pattern was written.
            ASSERT_EQ(img.ReadTrackSectorSwapped(t, s, buf, DiskImg::kSectorOrderPhysical,
                                                 DiskImg::kSectorOrderPhysical),
                      kDIErrNone);
            FillPattern(want, t, s);
            ASSERT_EQ(memcmp(buf, want, 256), 0) << t << "/" << s;
        }
    }
}

// googletest accepts only letters, digits and underscores in a generated test name, and the names
// must differ within the suite. The same holds for the name fields of the other case tables.
INSTANTIATE_TEST_SUITE_P(
    Formats, NibbleLayout,
    testing::Values(LayoutCase{ "Nib6656_16", DiskImg::kPhysicalFormatNib525_6656, DiskImg::kNibbleDescrDOS33Std,
                                232960, 6656, 6384, kSpacing16, kField62, 280 },
                    LayoutCase{ "Nib6384_16", DiskImg::kPhysicalFormatNib525_6384, DiskImg::kNibbleDescrDOS33Std,
                                223440, 6384, 6384, kSpacing16, kField62, 280 },
                    LayoutCase{ "Nib6656_13", DiskImg::kPhysicalFormatNib525_6656, DiskImg::kNibbleDescrDOS32Std,
                                232960, 6656, 6080, kSpacing13, kField53, -1 }),
    [](const testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.name); });

TEST(NibbleCreate, VolumeNumberGivenAtCreation)
{
    nibtest::TempDir dir;
    std::vector<uint8_t> bytes = nibtest::MakeNibbleImage(dir.File("v.nib"), DiskImg::kFileFormatUnadorned,
                                                          DiskImg::kPhysicalFormatNib525_6656,
                                                          Std(DiskImg::kNibbleDescrDOS33Std), false, 17);
    ASSERT_EQ((long) bytes.size(), kNibLen);
    // Looks at the first and the last address field of the disk, so a volume number applied to
    // just one track or sector would show. Without the last argument the helper leaves the
    // library's default, which is 254.
    EXPECT_EQ(Get44(Addr16(bytes, 0, 0) + 3), 17);
    EXPECT_EQ(Get44(Addr16(bytes, 34, 15) + 3), 17);
    BufImage bi(bytes);
    ASSERT_EQ(bi.Open(false), kDIErrNone);
    EXPECT_EQ(bi.img->GetDOSVolumeNum(), 17);
}

/* ---------------------------------------------------------------------------------------------- */
/* One sector through each descriptor, after damage */

struct DecodeCase {
    const char* name;
    void (*damage)(uint8_t* addr);       // address field of track 5, sector 3
    DiskImg::StdNibbleDescr descr;
    // The result of reading the damaged sector through descr. When it is kDIErrNone the bytes must
    // also equal the original pattern, so the damage helpers leave the 342 encoded data bytes
    // intact except where an error is expected.
    DIError expect;
};

/* The case by its name in test output, not as a dump of its bytes. */
void PrintTo(const DecodeCase& c, std::ostream* os)
{
    *os << c.name;
}


void NoDamage(uint8_t*) {}
void BadDataChecksum(uint8_t* addr)
{
    // Offset 23 + 343 - 1 = 365 is the checksum, the last byte of the field. The data before it is
    // untouched, so a descriptor that ignores the checksum still yields the right sector.
    uint8_t* p = addr + kDataStart + kField62 - 1;
    *p = (*p == 0x96) ? 0x97 : 0x96;   // still a disk byte, but the wrong one
}
// Flips the lowest bit of the decoded value and encodes it again, so the two bytes stay well
// formed and just the checksum comparison can fail.
void BadAddrChecksum(uint8_t* addr) { Put44(addr + 9, (uint8_t) (Get44(addr + 9) ^ 1)); }
// Changes the second epilog byte. The standard descriptor verifies two of the three, offsets 11
// and 12, so the damage has to fall on one of those; offset 13 would go unnoticed.
void BadAddrEpilog(uint8_t* addr) { addr[12] = 0xab; }
void WrongTrackNumber(uint8_t* addr)
{
    // Claims track 9 on a field stored on track 5 and repairs the checksum to match, so that the
    // track check alone can reject it. On track 9 itself this would change nothing.
    Put44(addr + 5, 9);
    Put44(addr + 9, (uint8_t) (Get44(addr + 3) ^ 9 ^ Get44(addr + 7)));
}
// The value 0xaa is not part of the 6-and-2 set, so decoding stops with an error of its own, even
// for the descriptor that ignores checksums.
void InvalidDiskByte(uint8_t* addr) { addr[kDataStart + 100] = 0xaa; }
// Breaks the first data prolog byte. The address field still matches, but no data field can be
// found after it, and the sector counts as unreadable under each descriptor tried.
void NoDataProlog(uint8_t* addr) { addr[20] = 0xd4; }

// A sector whose address field is rejected is simply not found, hence kDIErrSectorUnreadable;
// faults inside the data field have their own codes. The patched descriptor forgives damage to the
// address checksum, epilog and track, yet still verifies the data checksum.
const DecodeCase kDecodeCases[] = {
    { "intact_std", NoDamage, DiskImg::kNibbleDescrDOS33Std, kDIErrNone },
    { "intact_ignore", NoDamage, DiskImg::kNibbleDescrDOS33IgnoreChecksum, kDIErrNone },
    { "datachk_std", BadDataChecksum, DiskImg::kNibbleDescrDOS33Std, kDIErrBadChecksum },
    { "datachk_patched", BadDataChecksum, DiskImg::kNibbleDescrDOS33Patched, kDIErrBadChecksum },
    { "datachk_ignore", BadDataChecksum, DiskImg::kNibbleDescrDOS33IgnoreChecksum, kDIErrNone },
    { "addrchk_std", BadAddrChecksum, DiskImg::kNibbleDescrDOS33Std, kDIErrSectorUnreadable },
    { "addrchk_patched", BadAddrChecksum, DiskImg::kNibbleDescrDOS33Patched, kDIErrNone },
    { "epilog_std", BadAddrEpilog, DiskImg::kNibbleDescrDOS33Std, kDIErrSectorUnreadable },
    { "epilog_patched", BadAddrEpilog, DiskImg::kNibbleDescrDOS33Patched, kDIErrNone },
    { "track_std", WrongTrackNumber, DiskImg::kNibbleDescrDOS33Std, kDIErrSectorUnreadable },
    { "track_patched", WrongTrackNumber, DiskImg::kNibbleDescrDOS33Patched, kDIErrNone },
    { "aa_std", InvalidDiskByte, DiskImg::kNibbleDescrDOS33Std, kDIErrInvalidDiskByte },
    { "aa_ignore", InvalidDiskByte, DiskImg::kNibbleDescrDOS33IgnoreChecksum, kDIErrInvalidDiskByte },
    { "noprolog_std", NoDataProlog, DiskImg::kNibbleDescrDOS33Std, kDIErrSectorUnreadable },
    { "noprolog_ignore", NoDataProlog, DiskImg::kNibbleDescrDOS33IgnoreChecksum, kDIErrSectorUnreadable },
    { "wrongfamily", NoDamage, DiskImg::kNibbleDescrDOS32Std, kDIErrInvalidSector },
};

// WithParamInterface adds the parameter without a second testing::Test base, which is what lets
// the suite inherit the shared images from NibbleFixture.
class NibbleDecode : public NibbleFixture, public testing::WithParamInterface<DecodeCase> {};

TEST_P(NibbleDecode, SectorThroughDescriptor)
{
    const DecodeCase& dc = GetParam();
    BufImage bi(gFilled16);
    // The damage goes into this test's copy before Open, so the analysis sees it too. One bad
    // sector out of 560 is not enough to turn the analysis away from the standard descriptor,
    // which the check on DescrName confirms.
    dc.damage(Addr16(bi.bytes, 5, 3));
    ASSERT_EQ(bi.Open(false), kDIErrNone);
    ASSERT_EQ(bi.DescrName(), "DOS 3.3 Standard");

    // Sector 13 does not exist in a 13-sector convention; the others fail as the damage dictates.
    const int sector = dc.descr == DiskImg::kNibbleDescrDOS32Std ? 13 : 3;
    uint8_t buf[256], want[256];
    EXPECT_EQ(bi.img->ReadNibbleSector(5, sector, buf, bi.Table(dc.descr)), dc.expect);
    if (dc.expect == kDIErrNone) {
        FillPattern(want, 5, 3);
        EXPECT_EQ(memcmp(buf, want, 256), 0);
    }
    // The neighbours on the track are unaffected.
    ExpectPattern(bi.img.get(), 5, 2, bi.Table(DiskImg::kNibbleDescrDOS33Std));
    ExpectPattern(bi.img.get(), 5, 4, bi.Table(DiskImg::kNibbleDescrDOS33Std));
}

INSTANTIATE_TEST_SUITE_P(Damage, NibbleDecode, testing::ValuesIn(kDecodeCases),
                         [](const testing::TestParamInfo<DecodeCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(NibbleFixture, NullDescriptorAndBadSectorNumbers)
{
    BufImage bi(gFilled16);
    ASSERT_EQ(bi.Open(false), kDIErrNone);
    uint8_t buf[256];
    // A null descriptor has an error code distinct from that of a bad sector number. The limits
    // tried next are the first number past 0 to 15 and the one just below zero.
    EXPECT_EQ(bi.img->ReadNibbleSector(5, 0, buf, nullptr), kDIErrUnreadableSectors);
    EXPECT_EQ(bi.img->ReadNibbleSector(5, 16, buf, bi.Table(0)), kDIErrInvalidSector);
    EXPECT_EQ(bi.img->ReadNibbleSector(5, -1, buf, bi.Table(0)), kDIErrInvalidSector);
    // The custom entry of a fresh image has no sectors at all.
    EXPECT_EQ(bi.img->ReadNibbleSector(5, 0, buf, bi.Table(DiskImg::kNibbleDescrCustom)), kDIErrInvalidSector);
}

TEST_F(NibbleFixture, TrackWithoutAddressFields)
{
    BufImage bi(gFilled16);
    // Blanks one track before the analysis. The other 34 still settle the descriptor, which the
    // read through ReadTrackSector below needs.
    memset(Track(bi.bytes, 5), 0xff, kTrackLen);
    ASSERT_EQ(bi.Open(false), kDIErrNone);
    uint8_t buf[256];
    // Indices 0 to 2 are the standard, patched and ignore-checksum forms of DOS 3.3. Even the most
    // lenient one must not find a sector in plain sync.
    for (int idx : { 0, 1, 2 }) {
        for (int s = 0; s < 16; s++)
            EXPECT_EQ(bi.img->ReadNibbleSector(5, s, buf, bi.Table(idx)), kDIErrSectorUnreadable);
    }
    EXPECT_EQ(bi.img->ReadTrackSector(5, 0, buf), kDIErrSectorUnreadable);
    ExpectPattern(bi.img.get(), 6, 0, bi.Table(0));
}

/* A track stored starting at some other point of its circle reads the same: fields may wrap. */
TEST_F(NibbleFixture, FieldsWrapAroundTrackEnd)
{
    // Sector 7's data field starts at 48 + 7 x 396 + 23 = 2843. Rotating by 2943 leaves its first
    // 100 bytes at the end of the stored track and the other 243 at the start.
    const int dataOf7 = kFirstAddr + 7 * kSpacing16 + kDataStart;
    const int addrOf2 = kFirstAddr + 2 * kSpacing16;
    struct Rot {
        const char* what;
        int shift;   // byte that becomes the first of the stored track
    } rots[] = {
        { "data field of sector 7 runs 100 bytes past the end", dataOf7 + 100 },
        { "address prolog of sector 2 split after one byte", addrOf2 + 1 },
        { "address field of sector 2 split inside its 4-and-4 bytes", addrOf2 + 6 },
        { "data prolog of sector 9 split", kFirstAddr + 9 * kSpacing16 + 21 },
        { "data checksum of sector 15 is the first byte", kFirstAddr + 15 * kSpacing16 + kDataStart + 342 },
    };
    for (const Rot& r : rots) {
        SCOPED_TRACE(r.what);
        BufImage bi(gFilled16);
        uint8_t* trk = Track(bi.bytes, 5);
        // The byte at the shift becomes byte 0 and what stood before it moves to the end, so the
        // circle of bytes is unchanged. The largest shift listed is 6353, below the track length;
        // the modulo covers larger ones.
        std::rotate(trk, trk + (r.shift % kTrackLen), trk + kTrackLen);
        ASSERT_EQ(bi.Open(false), kDIErrNone);
        for (int s = 0; s < 16; s++)
            ExpectPattern(bi.img.get(), 5, s, bi.Table(0));
    }
}

/* A sector written back over a wrapped data field lands where it was read from. */
TEST_F(NibbleFixture, WriteAcrossTrackEnd)
{
    BufImage bi(gFilled16);
    uint8_t* trk = Track(bi.bytes, 5);
    const int shift = kFirstAddr + 7 * kSpacing16 + kDataStart + 100;
    std::rotate(trk, trk + shift, trk + kTrackLen);
    // Taken after the rotation and before the open, so that later differences come from the sector
    // write alone.
    std::vector<uint8_t> before = bi.bytes;
    ASSERT_EQ(bi.Open(true), kDIErrNone);

    uint8_t buf[256], back[256];
    // Uses the pattern of another track and sector so the write really changes the data. Against
    // sector 7 of track 5 each byte differs by 65 modulo 256, from 20 x 37 + 9 x 11 = 839 and 5 x
    // 37 + 7 x 11 = 262.
    FillPattern(buf, 20, 9);
    ASSERT_EQ(bi.img->WriteTrackSector(5, 7, buf), kDIErrNone);
    ASSERT_EQ(bi.img->ReadTrackSector(5, 7, back), kDIErrNone);
    EXPECT_EQ(memcmp(buf, back, 256), 0);
    // The other fifteen sectors must still decode, which would fail if the part that wraps were
    // written at a wrong place in the track.
    for (int s = 0; s < 16; s++) {
        if (s != 7)
            ExpectPattern(bi.img.get(), 5, s, bi.Table(0));
    }
    // Both ends of the stored track changed, nothing else on other tracks.
    EXPECT_NE(memcmp(trk, before.data() + 5 * kTrackLen, 16), 0);
    // The first and last 16 bytes of the track both lie inside the split field (243 bytes at the
    // start, 100 at the end), so both pieces must have been written.
    EXPECT_NE(memcmp(trk + kTrackLen - 16, before.data() + 5 * kTrackLen + kTrackLen - 16, 16), 0);
    EXPECT_EQ(memcmp(bi.bytes.data(), before.data(), 5 * kTrackLen), 0);
    // Tracks 6 to 34 are 29 tracks. With the line above, this shows that the part past the end
    // went back to the start of track 5 and did not run on into track 6.
    EXPECT_EQ(memcmp(bi.bytes.data() + 6 * kTrackLen, before.data() + 6 * kTrackLen, 29 * kTrackLen), 0);
}

/* ---------------------------------------------------------------------------------------------- */
/* Descriptor analysis over whole disks */

struct AnalysisCase {
    const char* name;
    bool thirteen;                                    // start from the 13-sector disk
    void (*damage)(std::vector<uint8_t>& bytes);
    const char* expectDescr;                          // null: no descriptor fits
};

/* The case by its name in test output, not as a dump of its bytes. */
void PrintTo(const AnalysisCase& c, std::ostream* os)
{
    *os << c.name;
}


void DamageNothing(std::vector<uint8_t>&) {}
void OneBadAddrChecksumPerTrack(std::vector<uint8_t>& b)
{
    // Spoils a different sector on successive tracks: sector 0 on track 0, sector 15 on track 15,
    // sector 0 again on track 16. Each track keeps fifteen good sectors, so the strict descriptor
    // should still win.
    for (int t = 0; t < 35; t++)
        BadAddrChecksum(Addr16(b, t, t % 16));
}
void AllEpilogsWrong(std::vector<uint8_t>& b)
{
    for (int t = 0; t < 35; t++)
        for (int s = 0; s < 16; s++)
            BadAddrEpilog(Addr16(b, t, s));
}
void AllDataChecksumsWrong(std::vector<uint8_t>& b)
{
    for (int t = 0; t < 35; t++)
        for (int s = 0; s < 16; s++)
            BadDataChecksum(Addr16(b, t, s));
}
void KeepSectors(std::vector<uint8_t>& b, int keep)
{
    // Breaks the data prolog of sectors keep to 15 on each track and leaves the lower ones
    // readable. Keep13 and Keep12 sit on either side of the limit: 13 readable sectors per track
    // are accepted, 12 are not.
    for (int t = 0; t < 35; t++)
        for (int s = keep; s < 16; s++)
            NoDataProlog(Addr16(b, t, s));
}
void Keep13(std::vector<uint8_t>& b) { KeepSectors(b, 13); }
void Keep12(std::vector<uint8_t>& b) { KeepSectors(b, 12); }
void AllSync(std::vector<uint8_t>& b) { std::fill(b.begin(), b.end(), 0xff); }
void RandomHighBytes(std::vector<uint8_t>& b)
{
    // The fixed seed gives the same bytes on each run. Setting the high bit makes them resemble
    // what a drive reads, so the analysis has to reject them for lack of structure.
    std::mt19937 rng(1234);
    for (uint8_t& v : b)
        v = (uint8_t) (0x80 | (rng() & 0x7f));
}
/* Muse disks record sector numbers doubled on every track past the second. */
void MuseNumbering(std::vector<uint8_t>& b)
{
    // Tracks 0 to 2 keep their numbers; from track 3 on, the sector in slot s is recorded as 2 x
    // s, giving 0 to 24. The data stays in its slot, so the pattern for s is now found under the
    // doubled number.
    for (int t = 3; t < 35; t++) {
        for (int s = 0; s < 13; s++) {
            uint8_t* addr = Track(b, t) + kFirstAddr + s * kSpacing13;
            SetAddrSector(addr, 0, (uint8_t) (2 * s));
        }
    }
}

// Damage to address fields leads to the patched descriptor and damage to data checksums to the one
// that ignores them. The strict descriptor is expected as long as it still reads enough, as the
// single bad sector per track shows.
const AnalysisCase kAnalysisCases[] = {
    { "intact16", false, DamageNothing, "DOS 3.3 Standard" },
    { "one_bad_addr_per_track", false, OneBadAddrChecksumPerTrack, "DOS 3.3 Standard" },
    { "epilogs_wrong", false, AllEpilogsWrong, "DOS 3.3 Patched" },
    { "data_checksums_wrong", false, AllDataChecksumsWrong, "DOS 3.3 Ignore Checksum" },
    { "thirteen_of_sixteen", false, Keep13, "DOS 3.3 Standard" },
    { "twelve_of_sixteen", false, Keep12, nullptr },
    { "all_sync", false, AllSync, nullptr },
    { "random", false, RandomHighBytes, nullptr },
    { "intact13", true, DamageNothing, "DOS 3.2 Standard" },
    { "muse", true, MuseNumbering, "Muse DOS 3.2" },
};

class NibbleAnalysis : public NibbleFixture, public testing::WithParamInterface<AnalysisCase> {};

TEST_P(NibbleAnalysis, PicksDescriptor)
{
    const AnalysisCase& ac = GetParam();
    BufImage bi(ac.thirteen ? gFilled13 : gFilled16);
    ac.damage(bi.bytes);
    // Opened read-write on purpose: if the image is then read-only, the analysis decided that and
    // not the open mode, which the check of GetReadOnly below depends on.
    ASSERT_EQ(bi.Open(true), kDIErrNone);
    DiskImg* img = bi.img.get();
    EXPECT_TRUE(img->GetHasNibbles());
    // With no fitting descriptor the open still succeeds and the image keeps its nibble access,
    // but it offers neither sectors nor blocks. The sector checks further down do not apply, hence
    // the early return.
    if (ac.expectDescr == nullptr) {
        EXPECT_EQ(img->GetNibbleDescr(), nullptr);
        EXPECT_FALSE(img->GetHasSectors());
        EXPECT_FALSE(img->GetHasBlocks());
        EXPECT_EQ(img->GetFSFormat(), DiskImg::kFormatUnknown);
        return;
    }
    EXPECT_EQ(bi.DescrName(), ac.expectDescr);
    EXPECT_EQ(img->GetDOSVolumeNum(), 254);
    EXPECT_EQ(img->GetNumTracks(), 35);
    const int sectors = img->GetNibbleDescr()->numSectors;
    EXPECT_EQ(img->GetNumSectPerTrack(), sectors);
    const bool verifiesData = img->GetNibbleDescr()->dataVerifyChecksum;
    // A descriptor that does not verify data checksums makes the image read-only, and a note says
    // why. For all_data_checksums_wrong style damage this holds although the buffer was opened for
    // writing.
    EXPECT_EQ(img->GetReadOnly(), !verifiesData);
    if (!verifiesData) {
        ASSERT_NE(img->GetNotes(), nullptr);
        EXPECT_NE(strstr(img->GetNotes(), "Sectors use non-standard data checksums; writing disabled."), nullptr);
    }
    // Sectors that survived the damage read back as written, through the sector interface.
    uint8_t buf[256], want[256];
    // Samples the first and last track, track 3, where the doubled Muse numbers begin, and track
    // 17, from which the volume number is taken.
    for (int t : { 0, 3, 17, 34 }) {
        // Leaves out the sectors the damage removed: 13 to 15 for Keep13, and on track t the
        // sector t % 16 for the single bad checksum. On track 17 that is sector 1.
        for (int s = 0; s < (ac.damage == Keep13 ? 13 : sectors); s++) {
            if (ac.damage == OneBadAddrChecksumPerTrack && s == t % 16)
                continue;
            ASSERT_EQ(img->ReadTrackSectorSwapped(t, s, buf, DiskImg::kSectorOrderPhysical,
                                                  DiskImg::kSectorOrderPhysical),
                      kDIErrNone)
                << t << "/" << s;
            FillPattern(want, t, s);
            EXPECT_EQ(memcmp(buf, want, 256), 0) << t << "/" << s;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Disks, NibbleAnalysis, testing::ValuesIn(kAnalysisCases),
                         [](const testing::TestParamInfo<AnalysisCase>& info) {
                             return std::string(info.param.name);
                         });

/* The volume number comes from the address fields of track 17, whatever the other tracks say. */
TEST_F(NibbleFixture, VolumeNumberFromTrack17)
{
    BufImage bi(gFilled16);
    for (int s = 0; s < 16; s++) {
        // The checksum is rebuilt as 99 ^ 17 ^ s along with the volume. With the old checksum the
        // standard descriptor would reject the whole track and the volume could not be read from
        // it.
        uint8_t* addr = Addr16(bi.bytes, 17, s);
        Put44(addr + 3, 99);
        Put44(addr + 9, (uint8_t) (99 ^ 17 ^ s));
    }
    ASSERT_EQ(bi.Open(false), kDIErrNone);
    EXPECT_EQ(bi.DescrName(), "DOS 3.3 Standard");
    EXPECT_EQ(bi.img->GetDOSVolumeNum(), 99);
}

TEST_F(NibbleFixture, MuseSectorUnderDoubledNumber)
{
    BufImage bi(gFilled13);
    MuseNumbering(bi.bytes);
    ASSERT_EQ(bi.Open(false), kDIErrNone);
    ASSERT_EQ(bi.DescrName(), "Muse DOS 3.2");
    // Track 3 sector 5 is recorded as sector 10: the plain convention finds no sector 5 at all.
    EXPECT_EQ(Get44(Track(bi.bytes, 3) + kFirstAddr + 5 * kSpacing13 + 7), 10);
    ExpectPattern(bi.img.get(), 3, 5, bi.Table(DiskImg::kNibbleDescrMuse32));
    uint8_t buf[256];
    // An odd number is the clear test here, because the doubled numbers on this track are all
    // even. Asking the plain descriptor for sector 4 would find a field, but the one that holds
    // the data of sector 2.
    EXPECT_EQ(bi.img->ReadNibbleSector(3, 5, buf, bi.Table(DiskImg::kNibbleDescrDOS32Std)), kDIErrSectorUnreadable);
    // Tracks 0 to 2 keep plain numbers.
    ExpectPattern(bi.img.get(), 2, 5, bi.Table(DiskImg::kNibbleDescrMuse32));
}

/* Disks in the other conventions, made with the creator and read back through analysis. */
TEST(NibbleConventions, RdosAndCustomDescriptors)
{
    // Starts from a standard descriptor and changes the third prolog bytes, both checksum seeds
    // and the name. The address prolog then matches no built-in entry, and the seeds must be
    // applied alike in writing and reading.
    NibbleDescr custom = *Std(DiskImg::kNibbleDescrDOS33Std);
    strcpy(custom.description, "Test Custom");
    custom.addrProlog[2] = 0x97;
    custom.dataProlog[2] = 0x9a;
    custom.addrChecksumSeed = 0x5a;
    custom.dataChecksumSeed = 0x33;

    // The 5-and-3 variant changes just the address prolog and the data seed, so the data prolog
    // and the address checksum stay as in DOS 3.2.
    NibbleDescr custom53 = *Std(DiskImg::kNibbleDescrDOS32Std);
    strcpy(custom53.description, "Test Custom 5-and-3");
    custom53.addrProlog[2] = 0xb6;
    custom53.dataChecksumSeed = 0x11;

    struct Case {
        const NibbleDescr* pDescr;
        bool needCustom;           // analysis can only find it once the caller supplies it
        bool scrambleFirstByte;    // vary the first address prolog byte
    } cases[] = {
        { Std(DiskImg::kNibbleDescrRDOS33), false, true },
        { Std(DiskImg::kNibbleDescrRDOS32), false, false },
        { &custom, true, false },
        { &custom53, true, false },
    };
    nibtest::TempDir dir;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pDescr->description);
        std::vector<uint8_t> bytes = nibtest::MakeNibbleImage(dir.File("c" + std::to_string(n++) + ".nib"),
                                                              DiskImg::kFileFormatUnadorned,
                                                              DiskImg::kPhysicalFormatNib525_6656, c.pDescr, true);
        ASSERT_EQ((long) bytes.size(), kNibLen);
        const int spacing = c.pDescr->numSectors == 16 ? kSpacing16 : kSpacing13;
        // Gives the first address byte a different value per sector, 0xb0 to 0xbf. The RDOS 3.3
        // descriptor is marked to skip that byte, so it must recognise fields by the two bytes
        // after it.
        if (c.scrambleFirstByte) {
            for (int t = 0; t < 35; t++)
                for (int s = 0; s < c.pDescr->numSectors; s++)
                    Track(bytes, t)[kFirstAddr + s * spacing] = (uint8_t) (0xb0 + s);
        }
        // Shows first that the built-in descriptors do not fit this disk. Otherwise the success
        // below could come from one of them and say nothing about the custom one.
        if (c.needCustom) {
            BufImage plain(bytes);
            ASSERT_EQ(plain.Open(false), kDIErrNone);
            EXPECT_EQ(plain.img->GetNibbleDescr(), nullptr);
        }
        BufImage bi(bytes);
        ASSERT_EQ(bi.Open(false, c.needCustom ? c.pDescr : nullptr), kDIErrNone);
        ASSERT_EQ(bi.DescrName(), c.pDescr->description);
        uint8_t buf[256], want[256];
        for (int t : { 0, 17, 34 }) {
            for (int s = 0; s < c.pDescr->numSectors; s++) {
                ASSERT_EQ(bi.img->ReadTrackSectorSwapped(t, s, buf, DiskImg::kSectorOrderPhysical,
                                                         DiskImg::kSectorOrderPhysical),
                          kDIErrNone);
                FillPattern(want, t, s);
                EXPECT_EQ(memcmp(buf, want, 256), 0) << t << "/" << s;
            }
        }
    }
}

/* ---------------------------------------------------------------------------------------------- */
/* Whole tracks and the cache */

TEST_F(NibbleFixture, WholeTrackWrites)
{
    BufImage bi(gFilled16);
    ASSERT_EQ(bi.Open(true), kDIErrNone);
    // One byte longer than a track and filled beforehand, so the oversized write below has valid
    // memory for its full length. The read fills the first 6656 bytes.
    std::vector<uint8_t> buf(kTrackLen + 1, 0x96);
    long len = 0;
    ASSERT_EQ(bi.img->ReadNibbleTrack(3, buf.data(), &len), kDIErrNone);
    EXPECT_EQ(len, kTrackLen);
    EXPECT_EQ(memcmp(buf.data(), Track(bi.bytes, 3), kTrackLen), 0);

    std::vector<uint8_t> before = bi.bytes;
    // A track longer than its slot is refused outright. It must not be cut to fit or spill into
    // track 4, so the whole buffer is compared.
    EXPECT_EQ(bi.img->WriteNibbleTrack(3, buf.data(), kTrackLen + 1), kDIErrInvalidArg);
    EXPECT_EQ(bi.bytes, before);

    std::vector<uint8_t> shortTrack(6000);
    // Values run from 0x96 to 0xf9, so the high bit is set throughout and none is 0xff. The sync
    // padding after byte 6000 can therefore be told apart from the written data.
    for (size_t i = 0; i < shortTrack.size(); i++)
        shortTrack[i] = (uint8_t) (0x96 + i % 100);
    ASSERT_EQ(bi.img->WriteNibbleTrack(3, shortTrack.data(), 6000), kDIErrNone);
    EXPECT_EQ(memcmp(Track(bi.bytes, 3), shortTrack.data(), 6000), 0);
    EXPECT_TRUE(std::all_of(Track(bi.bytes, 3) + 6000, Track(bi.bytes, 3) + kTrackLen,
                            [](uint8_t b) { return b == 0xff; }));
    // A short track reads back at the full 6656 bytes, with the 656 bytes of padding included: the
    // format stores no length per track. This read also checks that the cache agrees with the
    // buffer.
    ASSERT_EQ(bi.img->ReadNibbleTrack(3, buf.data(), &len), kDIErrNone);
    EXPECT_EQ(len, kTrackLen);
    EXPECT_EQ(memcmp(buf.data(), Track(bi.bytes, 3), kTrackLen), 0);
    // Other tracks untouched.
    EXPECT_EQ(memcmp(bi.bytes.data(), before.data(), 3 * kTrackLen), 0);
    EXPECT_EQ(memcmp(Track(bi.bytes, 4), Track(before, 4), 31 * kTrackLen), 0);
}

TEST_F(NibbleFixture, OneTrackLoadPerTrack)
{
    BufImage bi(gFilled16);
    ASSERT_EQ(bi.Open(false), kDIErrNone);
    std::vector<std::string> loads;
    // Installed after Open so that loads made by the analysis are not counted. The listener refers
    // to the local vector and has to be removed before the test returns; the reads use EXPECT,
    // which does not return early, for that reason.
    testcommon::SetDebugListener([&](const char* msg) {
        if (strncmp(msg, "  DI loading track ", 19) == 0)
            loads.push_back(msg + 19);
    });
    uint8_t buf[256];
    // Thirty-two reads of track 9 should cost one load. Reading track 10 then displaces it, so
    // going back to track 9 loads it again: the cache holds a single track.
    for (int pass = 0; pass < 2; pass++)
        for (int s = 0; s < 16; s++)
            EXPECT_EQ(bi.img->ReadTrackSector(9, s, buf), kDIErrNone);
    EXPECT_EQ(bi.img->ReadTrackSector(10, 0, buf), kDIErrNone);
    EXPECT_EQ(bi.img->ReadTrackSector(9, 0, buf), kDIErrNone);
    testcommon::SetDebugListener(nullptr);
    EXPECT_EQ(loads, (std::vector<std::string>{ "9", "10", "9" }));
}

TEST_F(NibbleFixture, ReadOnlyImageRefusesWrites)
{
    BufImage bi(gFilled16);
    ASSERT_EQ(bi.Open(false), kDIErrNone);
    std::vector<uint8_t> before = bi.bytes;
    uint8_t buf[256] = {};
    EXPECT_EQ(bi.img->WriteTrackSector(3, 3, buf), kDIErrAccessDenied);
    EXPECT_EQ(bi.bytes, before);

    // A refused whole-track write must not linger in the track cache either.
    std::vector<uint8_t> track(kTrackLen, 0x96), back(kTrackLen);
    long len = 0;
    // The write has a valid length and differs from the stored track, so the refusal can only come
    // from the image being read-only. The following read would return 0x96 bytes if the cache had
    // been filled before the check.
    EXPECT_EQ(bi.img->WriteNibbleTrack(3, track.data(), kTrackLen), kDIErrAccessDenied);
    ASSERT_EQ(bi.img->ReadNibbleTrack(3, back.data(), &len), kDIErrNone);
    EXPECT_EQ(memcmp(back.data(), Track(before, 3), kTrackLen), 0);
    ExpectPattern(bi.img.get(), 3, 3, bi.Table(0));
    EXPECT_EQ(bi.bytes, before);
}

/* ---------------------------------------------------------------------------------------------- */
/* Disks recorded by other tools */

namespace {

/*
 * The recordings and the sector images in the fixtures were saved at slightly different moments
 * (a DOS patch byte, a few file bytes, volume dates differ). A codec fault would garble nearly every
 * sector; allow a handful of sectors with a few differing bytes and nothing more.
 */
struct SectorDiff {
    int sectors = 0;
    // Units with at least one differing byte, while worst keeps the highest count of differing
    // bytes in a single unit. Check needs both: a few small differences pass, one garbled unit
    // does not.
    int differing = 0;
    int worst = 0;
    // Compares one unit of len bytes, a 256-byte sector in CheckWoz or a 512-byte block in the
    // ProDOS test, and counts it once however many bytes differ.
    void Add(const uint8_t* a, const uint8_t* b, int len) {
        int n = 0;
        for (int i = 0; i < len; i++)
            n += a[i] != b[i];
        sectors++;
        differing += n != 0;
        worst = std::max(worst, n);
    }
    void Check(int maxDiffering) const {
        EXPECT_LE(differing, maxDiffering) << "of " << sectors << " sectors";
        EXPECT_LE(worst, 16) << "bytes differing in one sector";
    }
};

/* The names of every entry of the image's volume, empty when no file system was found. */
std::vector<std::string> FileNames(DiskImg* pImg)
{
    std::vector<std::string> names;
    // The file system object is owned here and must go before the image it reads from. The names
    // are copied into strings, so the result outlives both.
    std::unique_ptr<DiskFS> fs(pImg->OpenAppropriateDiskFS(false));
    if (fs == nullptr || fs->Initialize(pImg, DiskFS::kInitModeFull) != kDIErrNone)
        return names;
    // Passing null asks for the first file, and passing a file asks for the one after it; null
    // ends the walk.
    for (A2File* pFile = fs->GetNextFile(nullptr); pFile != nullptr; pFile = fs->GetNextFile(pFile))
        names.push_back(pFile->GetPathName());
    return names;
}

struct WozCase {
    const char* woz;
    const char* sectors;       // the same disk as a DOS-ordered sector image, or null
    bool thirteen;
};

// A skip or a failed ASSERT leaves just this function, so the calling test must look for both
// before it goes on.
void CheckWoz(const WozCase& wc)
{
    const std::string wozPath = testcommon::FixturePath(std::string("images/a2kit/") + wc.woz);
    std::vector<uint8_t> woz = nibtest::ReadFile(wozPath);
    if (woz.empty())
        GTEST_SKIP() << "fixture " << wozPath << " not present";
    const uint8_t prolog16[3] = { 0xd5, 0xaa, 0x96 }, prolog13[3] = { 0xd5, 0xaa, 0xb5 };
    // The prolog tells WozToNib where an address field starts, so that it can cut each track in
    // the gap before one. The converter returns an empty vector on bad input, which the size check
    // below catches.
    BufImage bi(nibtest::WozToNib(woz, wc.thirteen ? prolog13 : prolog16));
    ASSERT_EQ((long) bi.bytes.size(), kNibLen);
    ASSERT_EQ(bi.Open(false), kDIErrNone);
    ASSERT_EQ(bi.DescrName(), wc.thirteen ? "DOS 3.2 Standard" : "DOS 3.3 Standard");
    const int nsect = wc.thirteen ? 13 : 16;

    uint8_t buf[256];
    if (wc.sectors != nullptr) {
        std::vector<uint8_t> dos = nibtest::ReadFile(testcommon::FixturePath(std::string("images/a2kit/") + wc.sectors));
        ASSERT_EQ(dos.size(), 143360u);
        SectorDiff diff;
        for (int t = 0; t < 35; t++) {
            for (int s = 0; s < 16; s++) {
                // Asks for sectors in DOS numbering from a disk stored in physical order, so s is
                // the position in the DOS-ordered file. Track 17, sector 15 is compared with
                // offset 17 x 4096 + 15 x 256 = 73472.
                ASSERT_EQ(bi.img->ReadTrackSectorSwapped(t, s, buf, DiskImg::kSectorOrderPhysical,
                                                         DiskImg::kSectorOrderDOS),
                          kDIErrNone)
                    << t << "/" << s;
                diff.Add(buf, &dos[(size_t) t * 4096 + s * 256], 256);
            }
        }
        diff.Check(4);

        // The volume on the recording lists the same files as the sector copy.
        DiskImg sect;
        // The sector image is opened over dos without a copy of our own, so dos must stay alive
        // and unresized until sect is gone; the declaration order takes care of that.
        ASSERT_EQ(sect.OpenImageFromBufferRO(dos.data(), (long) dos.size()), kDIErrNone);
        ASSERT_EQ(sect.AnalyzeImage(), kDIErrNone);
        EXPECT_EQ(bi.img->GetFSFormat(), sect.GetFSFormat());
        std::vector<std::string> want = FileNames(&sect);
        EXPECT_EQ(FileNames(bi.img.get()), want);
    } else {
        // No sector copy. These disks carry address fields without data fields on sectors that were
        // never written; every data field present must decode with its checksum, the catalog track
        // is complete, and the catalog header is sane.
        int readable = 0;
        for (int t = 0; t < 35; t++) {
            for (int s = 0; s < nsect; s++) {
                DIError dierr = bi.img->ReadNibbleSector(t, s, buf, bi.img->GetNibbleDescr());
                // An unreadable sector is accepted because its data field may be missing. A bad
                // checksum or an invalid disk byte means that a field was found and failed to
                // decode, so those codes fail the test.
                ASSERT_TRUE(dierr == kDIErrNone || dierr == kDIErrSectorUnreadable) << t << "/" << s << ": " << dierr;
                readable += dierr == kDIErrNone;
                if (t == 17) {
                    ASSERT_EQ(dierr, kDIErrNone) << t << "/" << s;
                }
            }
        }
        // Since missing sectors are tolerated, a codec that found hardly anything would pass the
        // loop. More than three tracks' worth must be readable, over 39 sectors on a 13-sector
        // disk.
        EXPECT_GT(readable, 3 * nsect);
        // The loop leaves buf with the last sector it tried, so the catalog header is read again
        // before its fields are checked.
        ASSERT_EQ(bi.img->ReadNibbleSector(17, 0, buf, bi.img->GetNibbleDescr()), kDIErrNone);
        EXPECT_EQ(buf[0x01], 17);       // first catalog track
        EXPECT_EQ(buf[0x27], 122);      // track/sector pairs per list sector
        EXPECT_EQ(buf[0x34], 35);       // tracks
        EXPECT_EQ(buf[0x35], nsect);    // sectors per track
        // The volume number stored in the catalog header must agree with the one the analysis took
        // from the address fields, two separate places on the disk.
        EXPECT_EQ(buf[0x06], bi.img->GetDOSVolumeNum());
        if (bi.img->GetFSFormat() != DiskImg::kFormatUnknown) {
            EXPECT_EQ(bi.img->GetFSFormat(), DiskImg::kFormatDOS32);
            EXPECT_FALSE(FileNames(bi.img.get()).empty());
        }
    }
}

}  // namespace

TEST(NibbleRealDisks, WozRecordingsDecode)
{
    const WozCase cases[] = {
        { "dos33-bigfiles.woz", "dos33-bigfiles.do", false },
        { "dos32-bigfiles.woz", nullptr, true },
        { "dos32-ren-del.woz", nullptr, true },
    };
    for (const WozCase& wc : cases) {
        SCOPED_TRACE(wc.woz);
        CheckWoz(wc);
        // The outcome belongs to the whole test, so a missing fixture or a fatal failure in one
        // recording ends the run without trying the remaining ones.
        if (testing::Test::IsSkipped() || HasFatalFailure())
            return;
    }
}

TEST(NibbleRealDisks, ProDOSWozMatchesSectorImage)
{
    const std::string wozPath = testcommon::FixturePath("images/a2kit/prodos-bigfiles.woz");
    std::vector<uint8_t> woz = nibtest::ReadFile(wozPath);
    std::vector<uint8_t> dsk = nibtest::ReadFile(testcommon::FixturePath("images/a2kit/prodos-bigfiles.dsk"));
    if (woz.empty() || dsk.size() != 143360)
        GTEST_SKIP() << "fixture " << wozPath << " not present";
    const uint8_t prolog[3] = { 0xd5, 0xaa, 0x96 };
    BufImage bi(nibtest::WozToNib(woz, prolog));
    ASSERT_EQ(bi.Open(false), kDIErrNone);
    ASSERT_EQ(bi.DescrName(), "DOS 3.3 Standard");
    // The sector image is DOS-ordered; compare block by block through the ProDOS order.
    uint8_t nibBlock[512], dskBlock[512];
    DiskImg sect;
    ASSERT_EQ(sect.OpenImageFromBufferRO(dsk.data(), (long) dsk.size()), kDIErrNone);
    ASSERT_EQ(sect.AnalyzeImage(), kDIErrNone);
    // When the analysis leaves the sector order open, DOS order is assumed, because the order
    // passed to ReadBlockSwapped decides which two sectors make up a block.
    const DiskImg::SectorOrder dskOrder =
        sect.GetSectorOrder() == DiskImg::kSectorOrderUnknown ? DiskImg::kSectorOrderDOS : sect.GetSectorOrder();
    SectorDiff diff;
    for (long b = 0; b < 280; b++) {
        // Both sides are asked for the same ProDOS block, each from its own storage order, so
        // equal blocks show that the sector mapping is right as well as the decoding.
        ASSERT_EQ(bi.img->ReadBlockSwapped(b, nibBlock, DiskImg::kSectorOrderPhysical, DiskImg::kSectorOrderProDOS),
                  kDIErrNone);
        ASSERT_EQ(sect.ReadBlockSwapped(b, dskBlock, dskOrder, DiskImg::kSectorOrderProDOS),
                  kDIErrNone);
        diff.Add(nibBlock, dskBlock, 512);
    }
    // The counts here are blocks of 512 bytes: at most 2 of 280 may differ, each by no more than
    // 16 bytes.
    diff.Check(2);
    if (sect.GetFSFormat() != DiskImg::kFormatUnknown) {
        EXPECT_EQ(bi.img->GetFSFormat(), sect.GetFSFormat());
    }
}

/* A file system laid down through the nibble layer reads back from a fresh open. */
TEST(NibbleFileSystems, FormatOnNibbleImage)
{
    struct Case {
        DiskImg::FSFormat format;
        const char* volName;
    } cases[] = {
        { DiskImg::kFormatProDOS, "NIB.TEST" },
        { DiskImg::kFormatDOS33, nullptr },
    };
    nibtest::TempDir dir;
    // Counts the formats that could really be laid down. A format the library does not support is
    // passed over, so without the check at the end the test could succeed having done nothing.
    int tried = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(DiskImg::ToString(c.format));
        const std::string path = dir.File("fs" + std::to_string(c.format) + ".nib");
        ASSERT_FALSE(nibtest::MakeNibbleImage(path, DiskImg::kFileFormatUnadorned, DiskImg::kPhysicalFormatNib525_6656,
                                              Std(DiskImg::kNibbleDescrDOS33Std), false)
                         .empty());
        {
            DiskImg img;
            ASSERT_EQ(img.OpenImage(path.c_str(), '/', false), kDIErrNone);
            ASSERT_EQ(img.AnalyzeImage(), kDIErrNone);
            DIError dierr = img.FormatImage(c.format, c.volName);
            // Lack of support is not a failure: the loop moves on to the next format, and the
            // image object closes as its scope is left. Another error from formatting fails the
            // test.
            if (dierr == kDIErrUnsupportedFSFmt || dierr == kDIErrNotSupported)
                continue;
            ASSERT_EQ(dierr, kDIErrNone);
            ASSERT_EQ(img.CloseImage(), kDIErrNone);
        }
        tried++;
        // A file written through the volume, on a fresh read-write open.
        std::vector<uint8_t> content(5000);
        // The product i * 7 repeats after 256 bytes, so the i >> 8 term is needed to make
        // successive 256-byte pieces differ. A swapped or repeated sector in the 5000 bytes then
        // shows up.
        for (size_t i = 0; i < content.size(); i++)
            content[i] = (uint8_t) (i * 7 + (i >> 8));
        {
            DiskImg img;
            ASSERT_EQ(img.OpenImage(path.c_str(), '/', false), kDIErrNone);
            ASSERT_EQ(img.AnalyzeImage(), kDIErrNone);
            std::unique_ptr<DiskFS> fs(img.OpenAppropriateDiskFS(false));
            ASSERT_NE(fs, nullptr);
            ASSERT_EQ(fs->Initialize(&img, DiskFS::kInitModeFull), kDIErrNone);
            // The braces zero the fields that are not set below. NIBFILE does not contain the
            // separator, so it names a file directly in the volume.
            DiskFS::CreateParms parms = {};
            parms.pathName = "NIBFILE";
            parms.fssep = ':';
            parms.storageType = 1;
            parms.fileType = 0x04;
            parms.access = 0xc3;
            A2File* pFile = nullptr;
            ASSERT_EQ(fs->CreateFile(&parms, &pFile), kDIErrNone);
            A2FileDescr* pOpen = nullptr;
            ASSERT_EQ(pFile->Open(&pOpen, false), kDIErrNone);
            ASSERT_EQ(pOpen->Write(content.data(), content.size()), kDIErrNone);
            ASSERT_EQ(pOpen->Close(), kDIErrNone);
            // The order matters: the open file is closed first, then the file system is released,
            // and the image is closed last, since each works through the next.
            fs.reset();
            ASSERT_EQ(img.CloseImage(), kDIErrNone);
        }
        DiskImg img;
        ASSERT_EQ(img.OpenImage(path.c_str(), '/', true), kDIErrNone);
        ASSERT_EQ(img.AnalyzeImage(), kDIErrNone);
        EXPECT_STREQ(img.GetNibbleDescr()->description, "DOS 3.3 Standard");
        EXPECT_EQ(img.GetFSFormat(), c.format);
        std::unique_ptr<DiskFS> fs(img.OpenAppropriateDiskFS(false));
        ASSERT_NE(fs, nullptr);
        ASSERT_EQ(fs->Initialize(&img, DiskFS::kInitModeFull), kDIErrNone);
        if (c.volName != nullptr) {
            // Searches for the name within the reported one, so extra text that the file system
            // object puts around it does not fail the test.
            EXPECT_NE(strstr(fs->GetVolumeName(), c.volName), nullptr) << fs->GetVolumeName();
        }
        A2File* pFile = fs->GetFileByName("NIBFILE");
        ASSERT_NE(pFile, nullptr);
        A2FileDescr* pOpen = nullptr;
        ASSERT_EQ(pFile->Open(&pOpen, true), kDIErrNone);
        // Asks for up to 100 bytes more than were written. The read may return a longer length, as
        // a file system can record sizes more coarsely; it must cover the 5000 bytes, and just
        // those are compared.
        std::vector<uint8_t> back(content.size() + 100);
        size_t actual = 0;
        EXPECT_EQ(pOpen->Read(back.data(), back.size(), &actual), kDIErrNone);
        EXPECT_EQ(pOpen->Close(), kDIErrNone);
        ASSERT_GE(actual, content.size());
        EXPECT_EQ(memcmp(back.data(), content.data(), content.size()), 0);
        fs.reset();
    }
    EXPECT_GT(tried, 0) << "no file system could be formatted on a nibble image";
}
