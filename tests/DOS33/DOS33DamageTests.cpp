/* Damaged and lying volumes: they open read-only-in-effect with notes, or are refused; never a crash. */
#include "DOS33TestUtil.h"

#include <random>

using namespace DiskImgLib;
using namespace dos33test;

namespace {

/* Catalog entry n of the first catalog sector (17,15). */
uint8_t* Entry(std::vector<uint8_t>& b, int n)
{
    // Entries start at byte 0x0b and take 0x23 bytes each, so a sector holds exactly seven: 11 + 7
    // * 35 = 256. n must be 0 to 6, or the pointer leaves the sector.
    return &b[Offset(17, 15) + 0x0b + n * 0x23];
}

// The sector that bytes 0 and 1 of catalog entry n, its track and sector, point at: the file's
// first T/S list. Those two bytes must still be intact when this is called, and the pointer holds
// only until b is resized.
uint8_t* FirstTSList(std::vector<uint8_t>& b, int n)
{
    return &b[Offset(Entry(b, n)[0], Entry(b, n)[1])];
}

// Marks one sector free or used in the VTOC bitmap and touches nothing else, so the bitmap can be
// made to contradict the files and the catalog.
void SetBitmap(std::vector<uint8_t>& b, int track, int sector, bool isFree)
{
    // Each track has four big-endian bytes from 0x38 on, with sector 15 in the top bit, sector 0
    // in bit 16 and a set bit meaning free. Track 17, sector 14 is bit 30 of the word at 0x38 + 68
    // = 0x7c, which is mask 0x40 in its first byte.
    uint8_t* p = &b[Offset(17, 0) + 0x38 + track * 4];
    uint32_t val = GetLongBE(p);
    const uint32_t bit = 1u << (16 + sector);
    PutLongBE(p, isFree ? (val | bit) : (val & ~bit));
}

/* Three files: GOOD (text, 600 bytes), VICTIM (binary, 1000 bytes), LAST (text, 10 bytes). */
std::vector<uint8_t> ThreeFiles()
{
    // The order of the AddFile calls matters: the damage cases reach the files by catalog
    // position, with GOOD as entry 0 and VICTIM as entry 1.
    std::vector<uint8_t> bytes = MakeFormatted();
    Volume vol;
    EXPECT_EQ(vol.Open(bytes), kDIErrNone);
    EXPECT_EQ(AddFile(vol.FS(), "GOOD", 0x04, 0, Pattern(600, 1)), kDIErrNone);
    EXPECT_EQ(AddFile(vol.FS(), "VICTIM", 0x06, 0x2000, Pattern(1000, 2)), kDIErrNone);
    EXPECT_EQ(AddFile(vol.FS(), "LAST", 0x04, 0, Pattern(10, 3)), kDIErrNone);
    return bytes;
}

}  // namespace

/* Damage that still lets the volume list: the files say what is wrong, the volume refuses writes. */
TEST(DOS33Damage, VolumeOpensWithNotes)
{
    // What a case does to VICTIM and to the volume. All but kGoodVolume must set the volume's
    // damage flag, even when just one file is wrong; kDamagedVolume leaves VICTIM itself rated
    // good, because the fault lies in how sectors are shared or marked.
    enum Outcome { kGoodVolume, kDamagedFile, kSuspiciousFile, kDamagedVolume };
    // damage edits a fresh ThreeFiles image before it is opened. note is text that must appear
    // somewhere in the image's notes; nullptr leaves the notes unchecked.
    struct Case {
        const char* what;
        void (*damage)(std::vector<uint8_t>&);
        Outcome outcome;
        const char* note;
    } cases[] = {
        { "T/S list links to itself",
          [](std::vector<uint8_t>& b) {
              // Bytes 1 and 2 of a T/S list link to the next list. Here they name the list itself,
              // so a reader that follows links without a loop check would not end.
              uint8_t* ts = FirstTSList(b, 1);
              ts[0x01] = Entry(b, 1)[0];
              ts[0x02] = Entry(b, 1)[1];
          },
          kDamagedFile, "One or more files are damaged." },
        { "first T/S list on track 40",
          [](std::vector<uint8_t>& b) { Entry(b, 1)[0] = 40; }, kDamagedFile, "One or more files are damaged." },
        { "first T/S list sector 16",
          [](std::vector<uint8_t>& b) { Entry(b, 1)[1] = 16; }, kDamagedFile, nullptr },
        { "T/S link off the disk",
          [](std::vector<uint8_t>& b) { FirstTSList(b, 1)[0x01] = 35; }, kDamagedFile, nullptr },
        { "data pair off the disk",
          [](std::vector<uint8_t>& b) { FirstTSList(b, 1)[0x0c + 2 * 2] = 200; }, kDamagedFile, nullptr },
        { "data pair on track 0 with a sector",
          [](std::vector<uint8_t>& b) {
              // A pair of 0,0 stands for a hole, but 0,3 is neither a hole nor an accepted data
              // sector.
              FirstTSList(b, 1)[0x0c] = 0;
              FirstTSList(b, 1)[0x0d] = 3;
          },
          kDamagedFile, nullptr },
        { "junk after a hole",
          [](std::vector<uint8_t>& b) {
              // VICTIM's 1000 bytes fill four sectors, pairs 0 to 3. Pair 4 is made a hole and
              // pair 5 gets 99,99, which is off the disk but lies after the file's real data, so
              // the file is suspicious and still readable.
              uint8_t* ts = FirstTSList(b, 1);
              memset(&ts[0x0c + 4 * 2], 0, 2);
              ts[0x0c + 5 * 2] = 99;
              ts[0x0c + 5 * 2 + 1] = 99;
          },
          kSuspiciousFile, "One or more files look suspicious." },
        { "unknown type byte",
          [](std::vector<uint8_t>& b) { Entry(b, 1)[2] = 0x03; }, kSuspiciousFile, nullptr },
        { "two files share a sector",
          [](std::vector<uint8_t>& b) {
              // VICTIM's second pair now names GOOD's first data sector. Both files stay readable,
              // and the conflict shows only when the sectors of all files are compared.
              uint8_t* victim = FirstTSList(b, 1);
              uint8_t* good = FirstTSList(b, 0);
              victim[0x0c + 1 * 2] = good[0x0c];
              victim[0x0c + 1 * 2 + 1] = good[0x0d];
          },
          kDamagedVolume, "used by more than one file." },
        { "file sector marked free",
          [](std::vector<uint8_t>& b) {
              // VICTIM's first data sector is offered as free, so an allocation that trusted the
              // bitmap could overwrite it.
              uint8_t* ts = FirstTSList(b, 1);
              SetBitmap(b, ts[0x0c], ts[0x0d], true);
          },
          kDamagedVolume, "1 sector is used by files but not marked used." },
        { "VTOC marked free",
          [](std::vector<uint8_t>& b) { SetBitmap(b, 17, 0, true); }, kDamagedVolume, "VTOC sector marked as free." },
        { "catalog sector marked free",
          [](std::vector<uint8_t>& b) { SetBitmap(b, 17, 14, true); }, kDamagedVolume,
          "Catalog sector 17,14 is marked as free." },
        { "lost sectors",
          [](std::vector<uint8_t>& b) {
              // The opposite mistake costs only space: no file owns these two sectors, so nothing
              // can be overwritten and the volume stays writable.
              SetBitmap(b, 30, 1, false);
              SetBitmap(b, 30, 2, false);
          },
          kGoodVolume, "- 2 sectors are marked used but not part of any file." },
        { "VTOC disagrees about the geometry",
          [](std::vector<uint8_t>& b) {
              // The VTOC claims 40 tracks of 32 sectors. This must not count as damage, and the
              // files must still read.
              b[Offset(17, 0) + 0x34] = 40;
              b[Offset(17, 0) + 0x35] = 32;
          },
          kGoodVolume, nullptr },
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bytes = ThreeFiles();
        c.damage(bytes);
        // A listing open puts the checks off; the notes, the damage flag and every change get the
        // answers of a full open.
        for (const DiskFS::InitMode mode : { DiskFS::kInitModeFull, DiskFS::kInitModeListing }) {
            SCOPED_TRACE(mode == DiskFS::kInitModeListing ? "listing open" : "full open");
            Volume vol;
            ASSERT_EQ(vol.Open(bytes, false, mode), kDIErrNone);
            ASSERT_EQ(vol.FS()->GetFileCount(), 3);
            // Asked before the notes, the damage flag and the changes, whose answers depend on the
            // postponed scan.
            EXPECT_EQ(vol.FS()->GetUsageScanPending(), mode == DiskFS::kInitModeListing);
            const char* notes = vol.Img()->GetNotes();
            if (c.note != nullptr) {
                EXPECT_NE(strstr(notes, c.note), nullptr) << notes;
            }
            EXPECT_EQ(vol.FS()->GetFSDamaged(), c.outcome != kGoodVolume) << notes;

            A2File* pVictim = vol.File("VICTIM");
            ASSERT_NE(pVictim, nullptr);
            const A2File::FileQuality expectQuality = c.outcome == kDamagedFile      ? A2File::kFileDamaged
                                                      : c.outcome == kSuspiciousFile ? A2File::kFileSuspicious
                                                                                     : A2File::kFileGood;
            EXPECT_EQ(pVictim->GetQuality(), expectQuality);
            // A damaged file stays in the listing with length 0 and refuses to open even for
            // reading.
            if (c.outcome == kDamagedFile) {
                EXPECT_EQ(pVictim->GetDataLength(), 0);
                A2FileDescr* pOpen = nullptr;
                EXPECT_NE(pVictim->Open(&pOpen, true), kDIErrNone);
            } else {
                // Only the error is checked, not the contents: in the shared-sector case part of
                // VICTIM now holds GOOD's bytes.
                DIError dierr;
                (void) ReadAll(pVictim, &dierr);
                EXPECT_EQ(dierr, kDIErrNone);
            }
            // The other files still read.
            EXPECT_EQ(ReadAll(vol.File("GOOD")), Pattern(600, 1));
            EXPECT_EQ(ReadAll(vol.File("LAST")), Pattern(10, 3));

            // A damaged volume refuses every change and leaves the bytes alone.
            if (c.outcome != kGoodVolume) {
                // A copy of the whole image, so that a refused call which had already altered a
                // catalog entry or the bitmap would show up in the comparison below.
                const std::vector<uint8_t> before = bytes;
                A2File* pGood = vol.File("GOOD");
                A2FileDescr* pOpen = nullptr;
                EXPECT_EQ(pGood->Open(&pOpen, false), kDIErrDamagedFilesystem);
                EXPECT_EQ(AddFile(vol.FS(), "NEW", 0x04, 0, {}), kDIErrDamagedFilesystem);
                EXPECT_EQ(vol.FS()->DeleteFile(pGood), kDIErrDamagedFilesystem);
                EXPECT_EQ(vol.FS()->RenameFile(pGood, "X"), kDIErrDamagedFilesystem);
                EXPECT_EQ(vol.FS()->SetFileInfo(pVictim, 0x06, 0x3000, 0xc3), kDIErrDamagedFilesystem);
                EXPECT_EQ(bytes, before);
            }
        }
    }
}

// A bad link in a later catalog sector shortens the listing instead of failing the open. This
// differs from a link back to an earlier sector, which VolumeRefused expects to be an error.
TEST(DOS33Damage, CatalogChainEndsQuietly)
{
    std::vector<uint8_t> bytes = MakeFormatted();
    {
        Volume vol;
        ASSERT_EQ(vol.Open(bytes), kDIErrNone);
        for (int i = 0; i < 20; i++)      // three catalog sectors: 7 + 7 + 6
            ASSERT_EQ(AddFile(vol.FS(), ("F" + std::to_string(i)).c_str(), 0x04, 0, Pattern(5)), kDIErrNone);
    }
    // files is the count expected after the second sector's link is replaced. With an unusable
    // link that sector's own entries are dropped too, leaving 7; with the regular end mark 0,0
    // they count, giving 7 + 7 = 14.
    struct Case {
        const char* what;
        uint8_t linkTrack, linkSector;
        long files;
    } cases[] = {
        { "second sector links to itself", 17, 14, 7 },
        { "second sector links off the disk", 36, 13, 7 },
        { "second sector links to sector 16", 17, 16, 7 },
        { "second sector ends the chain", 0, 0, 14 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> copy = bytes;
        copy[Offset(17, 14) + 0x01] = c.linkTrack;
        copy[Offset(17, 14) + 0x02] = c.linkSector;
        // A chain this short is too weak for automatic recognition; open the volume directly.
        DiskImg img;
        // copy, img and fs are declared in this order so that they are destroyed in reverse: the
        // file system goes before the image, and the image before its bytes.
        ASSERT_EQ(img.OpenImageFromBufferRO(copy.data(), (long) copy.size()), kDIErrNone);
        ASSERT_EQ(img.AnalyzeImage(), kDIErrNone);
        ASSERT_EQ(img.OverrideFormat(DiskImg::kPhysicalFormatSectors, DiskImg::kFormatGenericDOSOrd,
                                     DiskImg::kSectorOrderDOS),
                  kDIErrNone);
        DiskFSDOS33 fs;
        ASSERT_EQ(fs.Initialize(&img, DiskFS::kInitModeFull), kDIErrNone);
        EXPECT_EQ(fs.GetFileCount(), c.files);
        // Files the catalog no longer reaches leave their sectors behind as lost, not as damage.
        EXPECT_FALSE(fs.GetFSDamaged()) << img.GetNotes();
        // F0 sits in the first catalog sector, which no case touches, so it must read in all of
        // them.
        EXPECT_EQ(ReadAll(fs.GetNextFile(nullptr)), Pattern(5));
    }
}

/* Damage the volume cannot be read past: refused with a clear error. */
TEST(DOS33Damage, VolumeRefused)
{
    struct Case {
        const char* what;
        void (*damage)(std::vector<uint8_t>&);
        DIError expect;
    } cases[] = {
        { "catalog loops",
          [](std::vector<uint8_t>& b) {
              // Sector 17,1 is the far end of the catalog track; linking it to 17,15 turns the
              // whole chain into a ring.
              b[Offset(17, 1) + 0x01] = 17;
              b[Offset(17, 1) + 0x02] = 15;
          },
          kDIErrDirectoryLoop },
        { "first catalog sector off the image",
          [](std::vector<uint8_t>& b) { b[Offset(17, 0) + 0x01] = 40; }, kDIErrDamagedFilesystem },
        { "first catalog sector past the sectors",
          [](std::vector<uint8_t>& b) { b[Offset(17, 0) + 0x02] = 20; }, kDIErrDamagedFilesystem },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bytes = ThreeFiles();
        c.damage(bytes);
        DiskImg img;
        ASSERT_EQ(img.OpenImageFromBufferRO(bytes.data(), (long) bytes.size()), kDIErrNone);
        ASSERT_EQ(img.AnalyzeImage(), kDIErrNone);
        // Automatic recognition gives up on these volumes, so the format is forced below to make
        // Initialize meet the damage and report its own error.
        EXPECT_EQ(img.GetFSFormat(), DiskImg::kFormatUnknown);     // not recognised on its own
        ASSERT_EQ(img.OverrideFormat(DiskImg::kPhysicalFormatSectors, DiskImg::kFormatGenericDOSOrd,
                                     DiskImg::kSectorOrderDOS),
                  kDIErrNone);
        DiskFSDOS33 fs;
        EXPECT_EQ(fs.Initialize(&img, DiskFS::kInitModeFull), c.expect);
    }
}

/* An image with more tracks than the VTOC bitmap covers: nothing is read or allocated past it. */
TEST(DOS33Damage, ImageLargerThanTheBitmap)
{
    std::vector<uint8_t> bytes = MakeFormatted();
    // The bitmap runs from 0x38 to the end of the VTOC sector, 200 bytes or 50 tracks. Track 49
    // has the last word, at 0xfc; tracks 50 to 79 exist in the image but have no bits.
    bytes.resize(80 * 16 * kSct, 0);
    // The VTOC offers tracks 35 to 49 as free, as a 50-track disk would.
    for (int t = 35; t < 50; t++)
        PutLongBE(&bytes[Offset(17, 0) + 0x38 + t * 4], 0xffff0000);
    Volume vol;
    ASSERT_EQ(vol.Open(bytes), kDIErrNone);
    long total, freeUnits;
    int unit;
    ASSERT_EQ(vol.FS()->GetFreeSpaceCount(&total, &freeUnits, &unit), kDIErrNone);
    // The total follows the image's 80 tracks, while the free count takes in only what the bitmap
    // can describe: 528 + 240 = 768.
    EXPECT_EQ(total, 80 * 16);
    EXPECT_EQ(freeUnits, 528 + 15 * 16);
    ASSERT_FALSE(vol.FS()->GetFSDamaged()) << vol.Img()->GetNotes();

    A2File* pFile = nullptr;
    // 768 free: one T/S list at creation, then 761 data sectors and 6 more T/S lists.
    const size_t fits = 761 * 256;
    // A T/S list holds (256 - 12) / 2 = 122 pairs, so 761 sectors need 7 lists, and 761 + 7 = 768
    // uses up the disk. One extra data byte would need another sector and fail.
    ASSERT_EQ(AddFile(vol.FS(), "FILL", 0xf2, 0, Pattern(fits), &pFile), kDIErrNone);
    EXPECT_EQ(vol.FreeSectors(), 0);
    // Even an empty file needs a sector for its T/S list, so creation alone must fail.
    EXPECT_EQ(AddFile(vol.FS(), "MORE", 0x04, 0, {}), kDIErrDiskFull);
    A2FileDescr* pOpen = nullptr;
    ASSERT_EQ(pFile->Open(&pOpen, true), kDIErrNone);
    // Looks at where each data sector was placed: a track of 50 or more would mean the allocator
    // had read bits beyond the bitmap.
    for (long i = 0; i < pOpen->GetSectorCount(); i++) {
        long track, sector;
        ASSERT_EQ(pOpen->GetStorage(i, &track, &sector), kDIErrNone);
        ASSERT_LT(track, 50);
        ASSERT_GT(track, 0);
    }
    pOpen->Close();
    EXPECT_EQ(ReadAll(pFile), Pattern(fits));
}

/* Random damage to the structures: every outcome is an error or a readable volume. */
TEST(DOS33Damage, RandomCorruptionNeverCrashes)
{
    std::vector<uint8_t> base = MakeFormatted();
    {
        Volume vol;
        ASSERT_EQ(vol.Open(base), kDIErrNone);
        // Mixed types and sizes from 300 to 16800 bytes, spread over two catalog sectors, give the
        // damage varied structures to hit.
        for (int i = 0; i < 12; i++) {
            const uint32_t types[] = { 0x04, 0x06, 0xfa, 0xfc, 0xf2 };
            ASSERT_EQ(AddFile(vol.FS(), ("FILE" + std::to_string(i)).c_str(), types[i % 5], 0x800,
                              Pattern(300 + i * 1500, i)),
                      kDIErrNone);
        }
    }
    // Where the structures live: the VTOC and catalog track, and every T/S list.
    std::vector<size_t> hot;
    for (int s = 0; s < 16; s++)
        hot.push_back(Offset(17, s));
    // Entry covers the first catalog sector, so the lists come from FILE0 to FILE6. The largest of
    // these is 9300 bytes, about 37 sectors, so one list holds each file.
    for (int n = 0; n < 7; n++)
        hot.push_back(Offset(Entry(base, n)[0], Entry(base, n)[1]));

    // The fixed seed repeats the same random sequence on every run, so a failing iteration can be
    // reproduced.
    std::mt19937 rng(12345);
    for (int iter = 0; iter < 400; iter++) {
        std::vector<uint8_t> bytes = base;
        const int edits = 1 + (int) (rng() % 6);
        for (int e = 0; e < edits; e++) {
            const size_t at = hot[rng() % hot.size()] + rng() % 256;
            bytes[at] = (uint8_t) rng();
        }
        Volume vol;
        // Odd iterations open read-only and even ones writable. A refused open is an acceptable
        // outcome.
        if (vol.Open(bytes, (iter & 1) != 0) != kDIErrNone)
            continue;
        for (A2File* p = vol.FS()->GetNextFile(nullptr); p != nullptr; p = vol.FS()->GetNextFile(p)) {
            DIError dierr;
            (void) ReadAll(p, &dierr);
        }
        // Changes are tried only where the volume claims to be sound and writable. Adding may
        // still fail, for instance for lack of space, but a file that was added must also delete
        // cleanly.
        if (!vol.FS()->GetFSDamaged() && !vol.Img()->GetReadOnly()) {
            A2File* pNew = nullptr;
            if (AddFile(vol.FS(), "EXTRA", 0x06, 0x300, Pattern(4000), &pNew) == kDIErrNone) {
                EXPECT_EQ(vol.FS()->DeleteFile(pNew), kDIErrNone);
            }
        }
    }
}
