/*
 * NuFX file archives as volumes: the Apple IIgs archiver's archives read record by record, new
 * and changed archives checked by a reader written from the format's rules, and damaged or hostile
 * archives.
 */
#include "ArchiveBytes.h"
#include "DiskImgDetail.h"
#include "Forks.h"
#include "HostFiles.h"
#include "SqueezeEncoder.h"
#include "Sha256.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

using namespace DiskImgLib;
using testcommon::ReadFile;
using testcommon::ReadFork;
using testcommon::WriteFork;
using testcommon::WriteForks;
using testcommon::TempDir;
using testcommon::WriteFile;

namespace {

// Built during static initialisation from the KORVANE_FIXTURES_DIR macro, which has to expand to a
// string literal. The fixture tests append their paths to it with a leading slash.
const std::string kFixtures = std::string(KORVANE_FIXTURES_DIR) + "/nufx";

// One file's presence stands for the whole fixture set. Tests that need the set call this first
// and skip when it is absent, so a checkout without fixtures still passes; a set that is only
// partly there fails in the test that misses its file.
bool HaveFixtures()
{
    return std::filesystem::exists(kFixtures + "/found/EXPECTED.tsv");
}

/* An archive opened as a volume, sub-volumes included; the volume closes before the image. */
struct Archive {
    // Declared before fs because fs works on the image through a plain pointer handed to
    // Initialize. Members are destroyed in reverse order, so even the default order would let the
    // volume go first.
    std::unique_ptr<DiskImg> img;
    std::unique_ptr<DiskFS> fs;

    // Runs the whole chain from path to scanned volume and stops at the first error. A
    // compressType of -1 keeps the library's own choice; zero and up is passed on, and zero is a
    // real value (stored), hence the test for >= 0.
    DIError Open(const std::string& path, bool readOnly, int compressType = -1)
    {
        // An Archive can be opened again, so the old volume has to go before the image it uses is
        // replaced on the next line.
        fs.reset();
        img = std::make_unique<DiskImg>();
        if (compressType >= 0)
            img->SetNuFXCompressType(compressType);
        DIError dierr = img->OpenImage(path.c_str(), '/', readOnly);
        if (dierr == kDIErrNone)
            dierr = img->AnalyzeImage();
        if (dierr != kDIErrNone)
            return dierr;
        // The unique_ptr takes ownership of the volume object. When Initialize fails further down,
        // fs stays set although the volume is not usable, so callers go by the returned error and
        // not by whether fs is null.
        fs.reset(img->OpenAppropriateDiskFS(false));
        if (fs == nullptr)
            return kDIErrUnsupportedFSFmt;
        // Set before Initialize, so that the mode is already in force when the volume is scanned;
        // the tests on disk records depend on sub-volumes being found there.
        fs->SetSubVolumeScanMode(DiskFS::kSubVolScanFull);
        return fs->Initialize(img.get(), DiskFS::kInitModeFull);
    }
    // Spelling out the order keeps the close correct even if the two members are ever declared the
    // other way round. Changes still pending in the volume are written here too: a created file
    // that was never given a fork reaches the archive at this point.
    ~Archive()
    {
        fs.reset();
        img.reset();
    }
    // Looks up a full path with ':' between folders, and gives nullptr when there is no such file.
    // It uses fs without a check, so call it after a successful Open.
    A2File* Find(const std::string& path) const { return fs->GetFileByName(path.c_str(), nullptr); }
};

// Creates a file entry whose path uses ':' between folders; folders named in the path need not
// exist beforehand. Storage type 5 asks for a file with two forks, 1 for a plain one. The call
// alone does not rewrite the archive: the record follows with the first fork written, or when the
// volume closes.
DIError Create(DiskFS* pFS, const std::string& path, uint32_t type, uint32_t aux, bool withRsrc, A2File** ppFile)
{
    // A fixed time for both dates, so that later checks can compare GetModWhen with 700000000
    // after writes, renames and fresh opens.
    const time_t when = 700000000;
    DiskFS::CreateParms parms = { path.c_str(), ':', withRsrc ? 5 : 1, type, aux, 0xe3, when, when };
    return pFS->CreateFile(&parms, ppFile);
}

// Storage type 13 with file type 0x0f marks a directory. The new entry's pointer is dropped, so
// callers find the folder again by its path.
DIError CreateFolder(DiskFS* pFS, const std::string& path)
{
    DiskFS::CreateParms parms = { path.c_str(), ':', 13, 0x0f, 0, 0xe3, 0, 0 };
    A2File* pFolder = nullptr;
    return pFS->CreateFile(&parms, &pFolder);
}

std::string MakeEmptyArchive(const TempDir& dir, const std::string& name)
{
    const std::string path = dir.File(name);
    // EXPECT and not ASSERT, since ASSERT can't be used in a function that returns a value. After
    // a failure the path is still returned, and the caller's Open then reports the error.
    EXPECT_EQ(DiskFSNuFX::CreateEmptyArchive(path.c_str()), kDIErrNone);
    return path;
}

// Repeats a 45-character sentence and cuts it to length: Text(100) joins three copies, 135
// characters, and keeps 100. Long results compress well, which the format checks need. A shorter
// text is the beginning of a longer one, so tests that must tell files apart use different
// lengths.
std::vector<uint8_t> Text(size_t len)
{
    std::string s;
    while (s.size() < len)
        s += "THE QUICK BROWN FOX JUMPS OVER THE LAZY DOG. ";
    s.resize(len);
    return std::vector<uint8_t>(s.begin(), s.end());
}

// A linear congruential generator, so the same length and seed give the same bytes in every run,
// and a test can call it again to get the expected data instead of keeping a copy.
std::vector<uint8_t> Noise(size_t len, uint32_t seed)
{
    std::vector<uint8_t> v(len);
    for (size_t i = 0; i < len; i++) {
        // The arithmetic wraps at 32 bits, which is well defined for unsigned values. The output
        // is taken from bits 16 to 23 because the low bits of such a generator repeat after short
        // periods.
        seed = seed * 1103515245u + 12345u;
        v[i] = (uint8_t) (seed >> 16);
    }
    return v;
}

}  // namespace

/* ---------------------------------------------------------------------------------------------- */
/* Archives made by other archivers */

TEST(NuFXFSFixtures, EveryRecordOpensWithTheArchiversBytes)
{
    if (!HaveFixtures())
        GTEST_SKIP() << "no NuFX fixtures at " << kFixtures;
    std::ifstream tsv(kFixtures + "/found/EXPECTED.tsv");
    std::string line;
    // Keeps the archives open by file name, so one with many rows in the table is opened and
    // scanned once and its further rows reuse it.
    std::map<std::string, std::unique_ptr<Archive>> open;
    int rows = 0;
    while (std::getline(tsv, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::vector<std::string> col;
        std::stringstream ss(line);
        // Splits at tabs. A line ending in a tab yields no last empty column, so a row without its
        // hash gives six columns and is stopped by the count check below.
        for (std::string c; std::getline(ss, c, '\t');)
            col.push_back(c);
        // The columns are archive, name, fork, file type and aux type in hexadecimal, length in
        // decimal, and the SHA-256 of the fork's bytes. A fork other than "rsrc" is read as the
        // data fork.
        ASSERT_EQ(col.size(), 7u) << line;
        const std::string& archive = col[0];
        const std::string& name = col[1];
        const bool rsrc = col[2] == "rsrc";
        if (open.count(archive) == 0) {
            open[archive] = std::make_unique<Archive>();
            ASSERT_EQ(open[archive]->Open(kFixtures + "/found/" + archive, true), kDIErrNone) << archive;
            EXPECT_EQ(open[archive]->img->GetFSFormat(), DiskImg::kFormatNuFX) << archive;
        }
        // The files are taken from the volume's own list at each row, so a file with two forks can
        // have two rows that lead to the same A2File.
        A2File* pFile = open[archive]->Find(name);
        ASSERT_NE(pFile, nullptr) << archive << " " << name;
        EXPECT_EQ(pFile->GetFileType(), std::stoul(col[3], nullptr, 16)) << name;
        EXPECT_EQ(pFile->GetAuxType(), std::stoul(col[4], nullptr, 16)) << name;
        EXPECT_EQ(rsrc ? pFile->GetRsrcLength() : pFile->GetDataLength(), std::stol(col[5])) << name;
        DIError dierr = kDIErrNone;
        std::vector<uint8_t> bytes = ReadFork(pFile, rsrc, &dierr);
        // The read error is checked before the hash, so a thread that fails to expand shows up as
        // an error code and not merely as a different hash.
        ASSERT_EQ(dierr, kDIErrNone) << archive << " " << name;
        EXPECT_EQ(testcommon::Sha256(bytes), col[6]) << archive << " " << name << " " << col[2];
        rows++;
    }
    // A table holding nothing but comments and blank lines would pass every check above without
    // testing anything.
    EXPECT_GT(rows, 0);
}

TEST(NuFXFSFixtures, FoldersComeFromEachRecordsSeparator)
{
    if (!HaveFixtures())
        GTEST_SKIP() << "no NuFX fixtures at " << kFixtures;
    Archive a;
    ASSERT_EQ(a.Open(kFixtures + "/found/Scc.shk", true), kDIErrNone);
    A2File* pFolder = a.Find("scc");
    ASSERT_NE(pFolder, nullptr);
    EXPECT_TRUE(pFolder->IsDirectory());
    A2File* pFile = a.Find("scc:equates");
    ASSERT_NE(pFile, nullptr);
    // Compares pointers: the folder found by path and the file's parent have to be the same
    // object, not two entries with equal names.
    EXPECT_EQ(pFile->GetParent(), pFolder);
    EXPECT_STREQ(pFile->GetFileName(), "equates");
    A2File* pNested = a.Find("scc:oldscc");
    ASSERT_NE(pNested, nullptr);
    EXPECT_TRUE(pNested->IsDirectory());
    ASSERT_NE(a.Find("scc:oldscc:mm"), nullptr);
    EXPECT_EQ(a.Find("scc:oldscc:mm")->GetParent(), pNested);
    // The volume directory comes first, and each folder's contents follow it, although the
    // archive interleaves the records of scc and scc:oldscc.
    A2File* pFirst = a.fs->GetNextFile(nullptr);
    ASSERT_NE(pFirst, nullptr);
    EXPECT_TRUE(pFirst->IsVolumeDirectory());
    // Walks on from the nested folder and notes the first entry with another parent. From then on
    // no entry may have pNested as its parent: an order of mm, then a file of scc, then a second
    // file of oldscc would fail at the last one.
    bool leftNested = false;
    for (A2File* p = a.fs->GetNextFile(pNested); p != nullptr; p = a.fs->GetNextFile(p)) {
        if (p->GetParent() != pNested)
            leftNested = true;
        else
            EXPECT_FALSE(leftNested) << p->GetPathName() << " comes after the folder's subtree ended";
    }
}

TEST(NuFXFSFixtures, FileArchiveHoldsTheDisksFiles)
{
    if (!HaveFixtures())
        GTEST_SKIP() << "no NuFX fixtures at " << kFixtures;
    // The disk image serves as the reference: the files in the archive are compared byte for byte
    // with the files of the same names on the disk.
    Archive disk;
    ASSERT_EQ(disk.Open(kFixtures + "/fixt140.po", true), kDIErrNone);
    Archive a;
    ASSERT_EQ(a.Open(kFixtures + "/files_only.shk", true), kDIErrNone);
    struct Case {
        const char* name;
        uint32_t type;
        uint32_t aux;
    } cases[] = { { "NOTES", 0x04, 0 }, { "RANDOM", 0x06, 0x2000 } };
    for (const Case& c : cases) {
        A2File* pFile = a.Find(c.name);
        ASSERT_NE(pFile, nullptr) << c.name;
        EXPECT_EQ(pFile->GetFileType(), c.type) << c.name;
        EXPECT_EQ(pFile->GetAuxType(), c.aux) << c.name;
        // A length of -1 means there is no resource fork at all, as distinct from an empty one,
        // whose length would be 0.
        EXPECT_EQ(pFile->GetRsrcLength(), -1) << c.name;
        EXPECT_NE(pFile->GetModWhen(), 0) << c.name;
        A2File* pOnDisk = disk.Find(c.name);
        ASSERT_NE(pOnDisk, nullptr) << c.name;
        EXPECT_EQ(ReadFork(pFile), ReadFork(pOnDisk)) << c.name;
    }
}

TEST(NuFXFSFixtures, DiskRecordsOfAMixedArchiveAreSubVolumes)
{
    if (!HaveFixtures())
        GTEST_SKIP() << "no NuFX fixtures at " << kFixtures;
    Archive a;
    ASSERT_EQ(a.Open(kFixtures + "/two_disks.shk", true), kDIErrNone);
    // The SHA-256 of the disk image's contents. Both disk records have to expand to it, so a
    // single value covers the two of them.
    const std::string fixt140 = "669c075ad585b9e1da02ea8665a5ae9d801f07ce5cd8d8e528d26748f461a029";
    int disks = 0;
    for (A2File* p = a.fs->GetNextFile(nullptr); p != nullptr; p = a.fs->GetNextFile(p)) {
        // Leaves out the volume directory, which heads the list, along with any folder, since
        // neither has fork data to hash.
        if (p->IsDirectory())
            continue;
        EXPECT_EQ(testcommon::Sha256(ReadFork(p)), fixt140) << p->GetPathName();
        disks++;
    }
    EXPECT_EQ(disks, 2);
    int subs = 0;
    // Passing nullptr starts the walk and passing the last sub-volume continues it. The disk
    // records thus show up twice in the volume: as files holding image bytes, and here as volumes
    // that can be browsed.
    for (DiskFS::SubVolume* s = a.fs->GetNextSubVolume(nullptr); s != nullptr; s = a.fs->GetNextSubVolume(s)) {
        EXPECT_EQ(s->GetDiskImg()->GetFSFormat(), DiskImg::kFormatProDOS);
        EXPECT_STREQ(s->GetDiskFS()->GetVolumeName(), "FIXT.SMALL");
        EXPECT_NE(s->GetDiskFS()->GetFileByName("NOTES", nullptr), nullptr);
        subs++;
    }
    EXPECT_EQ(subs, 2);
}

TEST(NuFXFSFixtures, DiskArchivesStillOpenAsDisks)
{
    if (!HaveFixtures())
        GTEST_SKIP() << "no NuFX fixtures at " << kFixtures;
    Archive a;
    ASSERT_EQ(a.Open(kFixtures + "/fixt140_lzw2.sdk", true), kDIErrNone);
    // For an archive that holds a disk, the format reported is that of the file system inside, so
    // the caller gets the disk's files and never sees a NuFX volume.
    EXPECT_EQ(a.img->GetFSFormat(), DiskImg::kFormatProDOS);
    EXPECT_STREQ(a.fs->GetVolumeName(), "FIXT.SMALL");
}

/* ---------------------------------------------------------------------------------------------- */
/* Writing */

struct CompressCase {
    const char* name;
    // Used in two roles: passed to Archive::Open as the compression to apply, then compared with
    // the format field of the thread that was written. The library's compression constants
    // therefore have to match the numbers stored in the file.
    int threadFormat;
};

/* Test names show the case, not the bytes of its parameter. */
void PrintTo(const CompressCase& c, std::ostream* os)
{
    *os << c.name;
}

// Needs no state of its own; it exists so that the test below can run once for each compression
// format.
class NuFXFSWrite : public ::testing::TestWithParam<CompressCase> {};

// Writes four kinds of file in one session, closes the archive, and checks the result twice: with
// the independent strict reader, and with a fresh open by the library. A mistake that the library
// makes in the same way when writing and reading is caught by the first check.
TEST_P(NuFXFSWrite, NewRecordsFollowTheArchiversRules)
{
    TempDir dir;
    const std::string path = MakeEmptyArchive(dir, "new.shk");
    {
        // An archive without records must itself pass the strict reader, so that later failures
        // can be put down to the writes.
        std::vector<archivebytes::Record> records;
        EXPECT_EQ(archivebytes::ReadStrict(ReadFile(path), &records), "");
        EXPECT_TRUE(records.empty());
    }
    // The text is long and repetitive so that the compressing formats make it smaller, while the
    // noise is there to exercise the fallback to stored data.
    const std::vector<uint8_t> text = Text(20000);
    const std::vector<uint8_t> noise = Noise(3000, 7);
    const std::vector<uint8_t> rsrc = Text(700);
    {
        // The inner scope matters: the archive closes at its end, and that close is what writes
        // the record of EMPTY, which never gets a fork.
        Archive a;
        ASSERT_EQ(a.Open(path, false, GetParam().threadFormat), kDIErrNone);
        A2File* pFile = nullptr;
        ASSERT_EQ(Create(a.fs.get(), "TEXT.FILE", 0x04, 0x0000, false, &pFile), kDIErrNone);
        ASSERT_EQ(WriteFork(pFile, text), kDIErrNone);
        ASSERT_EQ(Create(a.fs.get(), "DOCS:NOISE", 0x06, 0x2000, false, &pFile), kDIErrNone);
        ASSERT_EQ(WriteFork(pFile, noise), kDIErrNone);
        ASSERT_EQ(Create(a.fs.get(), "DOCS:DEEP:FORKED", 0xb3, 0xdb07, true, &pFile), kDIErrNone);
        ASSERT_EQ(WriteForks(pFile, text, &rsrc), kDIErrNone);
        ASSERT_EQ(Create(a.fs.get(), "EMPTY", 0x00, 0, false, &pFile), kDIErrNone);
    }

    std::vector<archivebytes::Record> records;
    ASSERT_EQ(archivebytes::ReadStrict(ReadFile(path), &records), "");
    // Four records for four files: the folders DOCS and DOCS:DEEP exist only as parts of names and
    // get no records of their own while files inside them imply them.
    ASSERT_EQ(records.size(), 4u);
    // The map points into the records vector, so the vector must not change while the map is in
    // use.
    std::map<std::string, const archivebytes::Record*> byName;
    for (const archivebytes::Record& r : records) {
        EXPECT_EQ(r.version, 3);
        byName[r.Name()] = &r;
    }
    // These counts come before the lookups below because operator[] on a missing name would insert
    // a null pointer, which would then be dereferenced.
    ASSERT_EQ(byName.count("TEXT.FILE"), 1u);
    ASSERT_EQ(byName.count("DOCS:NOISE"), 1u);
    ASSERT_EQ(byName.count("DOCS:DEEP:FORKED"), 1u);
    ASSERT_EQ(byName.count("EMPTY"), 1u);
    // Class 2 is file data; kind 0 is the data fork and kind 2, used further down, the resource
    // fork.
    const archivebytes::Thread* pText = byName["TEXT.FILE"]->FindThread(2, 0);
    ASSERT_NE(pText, nullptr);
    EXPECT_EQ(pText->expanded, text);
    EXPECT_EQ(pText->format, GetParam().threadFormat) << "compressible text in the chosen format";
    const archivebytes::Thread* pNoise = byName["DOCS:NOISE"]->FindThread(2, 0);
    ASSERT_NE(pNoise, nullptr);
    EXPECT_EQ(pNoise->expanded, noise);
    // Holds for each of the compression settings: when compressing doesn't pay, the thread falls
    // back to format 0 whatever was asked for.
    EXPECT_EQ(pNoise->format, 0) << "what doesn't get smaller is stored";
    EXPECT_EQ(byName["DOCS:NOISE"]->fileType, 0x06u);
    EXPECT_EQ(byName["DOCS:NOISE"]->auxType, 0x2000u);
    // The low byte holds the character that separates folders in the stored name; the mask leaves
    // the upper byte out of the comparison.
    EXPECT_EQ(byName["DOCS:NOISE"]->fileSysInfo & 0xff, ':');
    const archivebytes::Thread* pRsrc = byName["DOCS:DEEP:FORKED"]->FindThread(2, 2);
    ASSERT_NE(pRsrc, nullptr);
    EXPECT_EQ(pRsrc->expanded, rsrc);
    EXPECT_EQ(byName["DOCS:DEEP:FORKED"]->storageType, 5);

    // A fresh open reads back what was written.
    Archive b;
    ASSERT_EQ(b.Open(path, true), kDIErrNone);
    A2File* pForked = b.Find("DOCS:DEEP:FORKED");
    ASSERT_NE(pForked, nullptr);
    EXPECT_EQ(ReadFork(pForked), text);
    EXPECT_EQ(ReadFork(pForked, true), rsrc);
    // The time that Create passed in has to survive the conversion to the archive's date fields
    // and back.
    EXPECT_EQ(pForked->GetModWhen(), 700000000);
    ASSERT_NE(b.Find("EMPTY"), nullptr);
    EXPECT_EQ(b.Find("EMPTY")->GetDataLength(), 0);
    // No record names this folder; the library derives it from the path of the forked file.
    EXPECT_TRUE(b.Find("DOCS:DEEP")->IsDirectory());
}

INSTANTIATE_TEST_SUITE_P(Compressions, NuFXFSWrite,
                         ::testing::Values(CompressCase{ "stored", 0 }, CompressCase{ "lzw2", 3 },
                                           CompressCase{ "deflate", 6 }, CompressCase{ "bzip2", 7 }),
                         [](const ::testing::TestParamInfo<CompressCase>& info) { return info.param.name; });

TEST(NuFXFSChanges, DeleteRenameAndRetypeSurviveAFreshOpen)
{
    TempDir dir;
    const std::string path = MakeEmptyArchive(dir, "changes.shk");
    // Different lengths and contents, so data that ends up under the wrong name after the changes
    // can't compare equal by chance.
    const std::vector<uint8_t> a1 = Text(5000), b1 = Noise(900, 3), c1 = Text(77);
    {
        Archive a;
        ASSERT_EQ(a.Open(path, false), kDIErrNone);
        A2File* pFile = nullptr;
        ASSERT_EQ(Create(a.fs.get(), "ONE", 0x04, 0, false, &pFile), kDIErrNone);
        ASSERT_EQ(WriteFork(pFile, a1), kDIErrNone);
        ASSERT_EQ(Create(a.fs.get(), "DIR:TWO", 0x06, 0x0800, false, &pFile), kDIErrNone);
        ASSERT_EQ(WriteFork(pFile, b1), kDIErrNone);
        ASSERT_EQ(Create(a.fs.get(), "DIR:THREE", 0x04, 0, false, &pFile), kDIErrNone);
        ASSERT_EQ(WriteFork(pFile, c1), kDIErrNone);
        // With no file inside to imply it, this folder can survive a reopen only through a record
        // of its own.
        ASSERT_EQ(CreateFolder(a.fs.get(), "EMPTY.DIR"), kDIErrNone);
    }
    {
        Archive a;
        ASSERT_EQ(a.Open(path, false), kDIErrNone);
        ASSERT_NE(a.Find("EMPTY.DIR"), nullptr) << "an empty folder is kept";
        EXPECT_TRUE(a.Find("EMPTY.DIR")->IsDirectory());
        // From here on the changes are made to records read from the file, not to entries still in
        // memory from their creation. Each call looks its file up again, because the earlier steps
        // change the paths.
        ASSERT_EQ(a.fs->DeleteFile(a.Find("DIR:THREE")), kDIErrNone);
        ASSERT_EQ(a.fs->RenameFile(a.Find("ONE"), "UNO"), kDIErrNone);
        // The folder has no record of its own, so the new name has to be put into the names of the
        // records inside it; DIR:TWO becomes FOLDER:TWO, as the next line relies on.
        ASSERT_EQ(a.fs->RenameFile(a.Find("DIR"), "FOLDER"), kDIErrNone);
        ASSERT_EQ(a.fs->SetFileInfo(a.Find("FOLDER:TWO"), 0xc1, 0x1234, 0x21), kDIErrNone);
        // Files and folders share one set of names, so a file can't take the name of a folder
        // beside it. The refusal must also leave FOLDER:TWO reachable under its path.
        EXPECT_EQ(a.fs->RenameFile(a.Find("UNO"), "FOLDER"), kDIErrFileExists);
        EXPECT_STREQ(a.Find("FOLDER:TWO")->GetPathName(), "FOLDER:TWO");
    }
    std::vector<archivebytes::Record> records;
    ASSERT_EQ(archivebytes::ReadStrict(ReadFile(path), &records), "");
    std::vector<std::string> names;
    for (const archivebytes::Record& r : records)
        names.push_back(r.Name());
    // Sorted because the order of the records in the file is not part of what is tested. The list
    // holds no FOLDER entry, as the folder is still only implied.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{ "EMPTY.DIR", "FOLDER:TWO", "UNO" }));

    Archive b;
    ASSERT_EQ(b.Open(path, true), kDIErrNone);
    EXPECT_EQ(b.Find("ONE"), nullptr);
    EXPECT_EQ(b.Find("DIR:THREE"), nullptr);
    ASSERT_NE(b.Find("UNO"), nullptr);
    EXPECT_EQ(ReadFork(b.Find("UNO")), a1);
    A2File* pTwo = b.Find("FOLDER:TWO");
    ASSERT_NE(pTwo, nullptr);
    EXPECT_EQ(ReadFork(pTwo), b1);
    EXPECT_EQ(pTwo->GetFileType(), 0xc1u);
    EXPECT_EQ(pTwo->GetAuxType(), 0x1234u);
    EXPECT_EQ(pTwo->GetAccess(), 0x21u);
    EXPECT_EQ(pTwo->GetModWhen(), 700000000) << "a rename keeps the dates";
}

TEST(NuFXFSChanges, NewFileIsWrittenWithItsFirstFork)
{
    TempDir dir;
    const std::string path = MakeEmptyArchive(dir, "one.shk");
    // Tells whether the archive was rewritten. A rewrite puts a new file in the old one's place,
    // and since both exist for a moment their inode numbers differ. This catches a rewrite even
    // when the bytes come out the same.
    auto inode = [&path]() {
        struct stat sb = {};
        EXPECT_EQ(stat(path.c_str(), &sb), 0);
        return sb.st_ino;
    };
    {
        Archive a;
        ASSERT_EQ(a.Open(path, false), kDIErrNone);
        const auto before = inode();
        A2File* pFile = nullptr;
        ASSERT_EQ(Create(a.fs.get(), "FIRST", 0x04, 0, false, &pFile), kDIErrNone);
        EXPECT_EQ(inode(), before) << "creating alone rewrites nothing";
        ASSERT_EQ(WriteFork(pFile, Text(100)), kDIErrNone);
        EXPECT_NE(inode(), before);
        std::vector<archivebytes::Record> records;
        // Read while the archive is still open: once WriteFork has returned, the file on disk must
        // already be complete and valid, without waiting for the close.
        ASSERT_EQ(archivebytes::ReadStrict(ReadFile(path), &records), "");
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].Name(), "FIRST");
        // Renamed before it is written: written under its new name. Never opened: written anyway.
        ASSERT_EQ(Create(a.fs.get(), "DRAFT", 0x04, 0, false, &pFile), kDIErrNone);
        // The record does not exist in the file yet, so the rename has to act on the pending
        // entry. The fresh open below checks that no trace of DRAFT was written.
        ASSERT_EQ(a.fs->RenameFile(pFile, "FINAL"), kDIErrNone);
        ASSERT_EQ(WriteFork(pFile, Text(7)), kDIErrNone);
        ASSERT_EQ(Create(a.fs.get(), "UNTOUCHED", 0x06, 0x2000, false, &pFile), kDIErrNone);
        // The change of aux type from 0x2000 to 0x0800 is made to a file that was never written,
        // so it has to be carried into the record that the close produces.
        ASSERT_EQ(a.fs->SetFileInfo(pFile, 0x06, 0x0800, 0xe3), kDIErrNone);
    }
    Archive b;
    ASSERT_EQ(b.Open(path, true), kDIErrNone);
    ASSERT_NE(b.Find("FIRST"), nullptr);
    EXPECT_EQ(ReadFork(b.Find("FIRST")), Text(100));
    EXPECT_EQ(b.Find("DRAFT"), nullptr);
    ASSERT_NE(b.Find("FINAL"), nullptr);
    EXPECT_EQ(ReadFork(b.Find("FINAL")), Text(7));
    ASSERT_NE(b.Find("UNTOUCHED"), nullptr);
    EXPECT_EQ(b.Find("UNTOUCHED")->GetDataLength(), 0);
    EXPECT_EQ(b.Find("UNTOUCHED")->GetAuxType(), 0x0800u);
}

TEST(NuFXFSChanges, DeletedDiskRecordTakesItsSubVolume)
{
    if (!HaveFixtures())
        GTEST_SKIP() << "no NuFX fixtures at " << kFixtures;
    TempDir dir;
    const std::string path = dir.File("two.shk");
    // Works on a copy, since the test deletes records and the fixture must stay as it is for the
    // other tests.
    WriteFile(path, ReadFile(kFixtures + "/two_disks.shk"));
    auto count = [](DiskFS* pFS) {
        int n = 0;
        for (DiskFS::SubVolume* s = pFS->GetNextSubVolume(nullptr); s != nullptr; s = pFS->GetNextSubVolume(s))
            n++;
        return n;
    };
    Archive a;
    ASSERT_EQ(a.Open(path, false), kDIErrNone);
    ASSERT_EQ(count(a.fs.get()), 2);
    ASSERT_EQ(a.fs->DeleteFile(a.Find("DISK.ONE")), kDIErrNone);
    // The sub-volume has to leave the list along with its record; one left behind would refer to
    // data that is no longer in the archive.
    EXPECT_EQ(count(a.fs.get()), 1);
    // The one left still reads.
    DiskFS* pLeft = a.fs->GetNextSubVolume(nullptr)->GetDiskFS();
    ASSERT_NE(pLeft->GetFileByName("NOTES", nullptr), nullptr);
    EXPECT_FALSE(ReadFork(pLeft->GetFileByName("NOTES", nullptr)).empty());
    ASSERT_EQ(a.fs->DeleteFile(a.Find("DISK.TWO")), kDIErrNone);
    // Deleting the last record is allowed too, and leaves a volume without sub-volumes.
    EXPECT_EQ(count(a.fs.get()), 0);
}

TEST(NuFXFSChanges, UnsafeNamesAreRefusedAndChangeNothing)
{
    TempDir dir;
    const std::string path = MakeEmptyArchive(dir, "names.shk");
    {
        Archive a;
        ASSERT_EQ(a.Open(path, false), kDIErrNone);
        A2File* pFile = nullptr;
        ASSERT_EQ(Create(a.fs.get(), "KEEP", 0x04, 0, false, &pFile), kDIErrNone);
        ASSERT_EQ(WriteFork(pFile, Text(100)), kDIErrNone);
    }
    // Taken after the first session has closed, so it holds the finished archive and any later
    // difference comes from the refused calls.
    const std::vector<uint8_t> before = ReadFile(path);
    // These cover the special names alone, a slash inside a name although ':' is the separator
    // here, and ".." at the start and in the middle of a path.
    const char* badNames[] = { "..", ".", "A/B", "DIR:..:ESCAPE", "../ESCAPE" };
    Archive a;
    ASSERT_EQ(a.Open(path, false), kDIErrNone);
    for (const char* name : badNames) {
        A2File* pFile = nullptr;
        EXPECT_EQ(Create(a.fs.get(), name, 0x04, 0, false, &pFile), kDIErrInvalidFileName) << name;
        // KEEP is looked up by name every time round, so a rename that wrongly went through would
        // make the next lookup return nullptr.
        EXPECT_EQ(a.fs->RenameFile(a.Find("KEEP"), name), kDIErrInvalidFileName) << name;
    }
    EXPECT_EQ(ReadFile(path), before);
    EXPECT_STREQ(a.Find("KEEP")->GetPathName(), "KEEP");
}

TEST(NuFXFSChanges, FailedRewriteLeavesTheArchiveAndTheListAsTheyWere)
{
    TempDir dir;
    // The archive gets a folder of its own inside the temporary one, so that this folder can be
    // moved away later while the rest stays in place.
    std::filesystem::create_directory(dir.Path() / "inner");
    const std::string path = MakeEmptyArchive(dir, "inner/fail.shk");
    {
        Archive a;
        ASSERT_EQ(a.Open(path, false), kDIErrNone);
        A2File* pFile = nullptr;
        ASSERT_EQ(Create(a.fs.get(), "KEEP", 0x04, 0, false, &pFile), kDIErrNone);
        ASSERT_EQ(WriteFork(pFile, Text(100)), kDIErrNone);
    }
    const std::vector<uint8_t> before = ReadFile(path);
    Archive a;
    ASSERT_EQ(a.Open(path, false), kDIErrNone);
    // The rewrite's temporary file goes beside the archive: with the folder gone it can't be made.
    std::filesystem::rename(dir.Path() / "inner", dir.Path() / "moved");
    // A new file's record is written with its fork, so that is where the failure shows; a writer
    // then deletes the file it could not write, which takes no rewrite.
    A2File* pFile = nullptr;
    ASSERT_EQ(Create(a.fs.get(), "NEW", 0x04, 0, false, &pFile), kDIErrNone);
    EXPECT_NE(WriteFork(pFile, Text(10)), kDIErrNone);
    // The old name has to remain in the list as well as in the file: the lookups after the folder
    // is moved back still expect KEEP.
    EXPECT_NE(a.fs->RenameFile(a.Find("KEEP"), "OTHER"), kDIErrNone);
    // Succeeds although the folder is gone, because the file was never written and removing it
    // touches nothing but the list. Deleting KEEP, just below, needs a rewrite and so fails.
    EXPECT_EQ(a.fs->DeleteFile(pFile), kDIErrNone);
    EXPECT_NE(a.fs->DeleteFile(a.Find("KEEP")), kDIErrNone);
    // The folder has to be back before the file is compared, since the path leads nowhere until
    // then.
    std::filesystem::rename(dir.Path() / "moved", dir.Path() / "inner");
    EXPECT_EQ(ReadFile(path), before);
    EXPECT_EQ(a.Find("NEW"), nullptr);
    ASSERT_NE(a.Find("KEEP"), nullptr);
    EXPECT_EQ(ReadFork(a.Find("KEEP")), Text(100));
    // The archive still takes changes once its folder is back.
    EXPECT_EQ(a.fs->RenameFile(a.Find("KEEP"), "OTHER"), kDIErrNone);
}

/* ---------------------------------------------------------------------------------------------- */
/* Damaged and hostile archives */

namespace {

// Makes a record with the filename thread at index 0 and the data thread at index 1. Several tests
// alter threads[1] afterwards, so the order must stay.
archivebytes::Record FileRecord(const std::string& name, const std::vector<uint8_t>& data, char sep = ':')
{
    archivebytes::Record r;
    // The cast keeps a separator above 0x7f from being sign-extended where char is signed: 0xff
    // becomes 0x00ff and not 0xffff.
    r.fileSysInfo = (uint8_t) sep;
    r.fileType = 0x04;
    r.threads.push_back(archivebytes::MakeNameThread(name));
    r.threads.push_back(archivebytes::MakeThread(2, 0, data));
    return r;
}

}  // namespace

TEST(NuFXFSHostile, DamagedArchivesAreRefusedAndLeftAlone)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    // The data thread's stored length claims far more than the file has.
    archivebytes::Record longRecord = FileRecord("A", Text(40));
    // Claims 1,048,576 stored bytes where 40 follow. Setting it after MakeThread leaves the real
    // data and its length alone, and BuildArchive writes the claim as given.
    longRecord.threads[1].compEof = 1u << 20;
    const std::vector<uint8_t> longThread = archivebytes::BuildArchive({ longRecord });
    std::vector<uint8_t> badCrc = archivebytes::BuildArchive({ FileRecord("A", Text(40)) });
    // The master header takes the first 48 bytes, so this is byte 20 of the first record. It is
    // flipped after BuildArchive has worked out the CRC, which therefore no longer matches.
    badCrc[48 + 20] ^= 0xff;    // a byte of the record header under its CRC
    // In the first case the master header claims 5 records where 2 exist, so a reader that trusts
    // the count would run past the end.
    const Case cases[] = {
        { "count_lies", archivebytes::BuildArchive({ FileRecord("A", Text(40)), FileRecord("B", Text(9)) }, 5) },
        { "thread_past_end", longThread },
        { "header_crc", badCrc },
    };
    for (const Case& c : cases) {
        // A fresh folder for every case, so that the count of its entries at the end concerns this
        // case alone.
        TempDir dir;
        const std::string path = dir.File(std::string(c.name) + ".shk");
        WriteFile(path, c.bytes);
        Archive a;
        // Opened for writing on purpose: even with that permission, a refused archive must not be
        // altered.
        const DIError dierr = a.Open(path, false);
        EXPECT_TRUE(dierr == kDIErrDamagedArchive || dierr == kDIErrBadChecksum) << c.name << ": " << DIStrError(dierr);
        // Without the extension, the probe says the same.
        const std::string bare = dir.File(c.name);
        WriteFile(bare, c.bytes);
        Archive probed;
        EXPECT_EQ(probed.Open(bare, true), dierr) << c.name;
        // The second copy is closed and removed before the folder is counted; otherwise two
        // entries would be found where one is expected.
        probed.fs.reset();
        probed.img.reset();
        std::filesystem::remove(bare);
        a.fs.reset();
        a.img.reset();
        EXPECT_EQ(ReadFile(path), c.bytes) << c.name;
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 1) << c.name << ": no temporary file left";
    }
}

TEST(NuFXFSHostile, StoredNamesBecomeNamesNotPaths)
{
    // The stored name is a std::string and not a C string because one case has a zero byte inside:
    // "NUL\0NAME" is given its length of 8, without which it would end after three characters.
    struct Case {
        std::string stored;
        char sep;
    };
    const Case cases[] = {
        { "..", ':' },
        { "..:..:etc:passwd", ':' },
        { "/abs/path", '/' },
        { "a/../../b", '/' },
        { "x:y/z", '/' },
        { std::string("NUL\0NAME", 8), ':' },
        { "", ':' },
    };
    std::vector<archivebytes::Record> records;
    for (const Case& c : cases)
        records.push_back(FileRecord(c.stored, Text(10), c.sep));
    TempDir dir;
    const std::string path = dir.File("hostile.shk");
    WriteFile(path, archivebytes::BuildArchive(records));

    Archive a;
    ASSERT_EQ(a.Open(path, true), kDIErrNone);
    int files = 0;
    for (A2File* p = a.fs->GetNextFile(nullptr); p != nullptr; p = a.fs->GetNextFile(p)) {
        if (p->IsVolumeDirectory())
            continue;
        const std::string name = p->GetFileName();
        EXPECT_FALSE(name.empty());
        EXPECT_NE(name, ".");
        EXPECT_NE(name, "..");
        // The path is built with ':' between its parts, so a name containing one would look like
        // two levels. The stored name "x:y/z" tries this: with '/' as its separator, its first
        // part is "x:y".
        EXPECT_EQ(name.find(':'), std::string::npos) << name;
        EXPECT_EQ(name.find('\0'), std::string::npos) << name;
        // Every component of the path is one of the names.
        std::stringstream ss(p->GetPathName());
        // Splitting the full path also covers the folders made from parts of a stored name, and
        // shows empty parts such as the one a leading separator would leave.
        for (std::string comp; std::getline(ss, comp, ':');) {
            EXPECT_NE(comp, "..") << p->GetPathName();
            EXPECT_FALSE(comp.empty()) << p->GetPathName();
        }
        if (!p->IsDirectory()) {
            EXPECT_EQ(ReadFork(p), Text(10)) << p->GetPathName();
            files++;
        }
    }
    // Every record has to turn up as a file, including the ones with an empty name or nothing but
    // "..": a bad name is replaced and the data stays reachable.
    EXPECT_EQ(files, (int) std::size(cases));
    ASSERT_NE(a.img->GetNotes(), nullptr);
    // Seven records go in and the note has to count six names, so one of them is expected not to
    // be counted.
    EXPECT_NE(std::string(a.img->GetNotes()).find("6 record name(s)"), std::string::npos) << a.img->GetNotes();
}

namespace {

/* Runs the command line; returns its exit status and what it printed (both streams). */
int RunKorvane(const std::string& args, std::string* pOutput)
{
    // The shell splits this line, so callers put paths in single quotes. Because "2>&1" comes
    // last, arguments that end in a redirection to a file send the error output to that file as
    // well.
    const std::string cmd = std::string(KORVANE_BIN) + " " + args + " 2>&1";
    FILE* pipe = popen(cmd.c_str(), "r");
    if (pipe == nullptr)
        return -1;
    char buf[512];
    pOutput->clear();
    // Reads until the program closes its output, so that it can't block on a full pipe while
    // pclose waits for it to end. Longer lines arrive in pieces and are joined again.
    while (fgets(buf, sizeof(buf), pipe) != nullptr)
        *pOutput += buf;
    const int status = pclose(pipe);
    // A program ended by a signal has no exit status; it gives -1, which no normal exit can, so a
    // crash never passes for an expected failure.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(NuFXFSCommandLine, CreateAddChangeAndListAnArchive)
{
    TempDir dir;
    const std::string shk = dir.File("new.shk");
    std::filesystem::create_directories(dir.Path() / "src" / "sub");
    WriteFile(dir.File("src/hello.txt"), Text(123));
    WriteFile(dir.File("src/sub/noise.bin"), Noise(4000, 5));
    std::string out;
    ASSERT_EQ(RunKorvane("create '" + shk + "' --fs nufx", &out), 0) << out;
    // An archive has no fixed size, so giving one is refused with status 2, and x.shk is a
    // separate name so that the attempt can't disturb new.shk.
    EXPECT_EQ(RunKorvane("create '" + dir.File("x.shk") + "' --fs nufx --size 140k", &out), 2) << out;
    ASSERT_EQ(RunKorvane("add '" + shk + "' '" + dir.File("src/hello.txt") + "' '" + dir.File("src/sub") + "'", &out), 0)
        << out;
    ASSERT_EQ(RunKorvane("mkdir '" + shk + "' EMPTY", &out), 0) << out;
    // The command line takes '/' between folders, while the record names checked at the end of the
    // test have ':'.
    ASSERT_EQ(RunKorvane("mv '" + shk + "' sub/noise.bin sub/renamed.bin", &out), 0) << out;
    ASSERT_EQ(RunKorvane("settype '" + shk + "' hello.txt 04 1234", &out), 0) << out;
    // The file's contents go to back.bin, where they can be compared as bytes; going through the
    // text buffer of RunKorvane could lose zero bytes.
    ASSERT_EQ(RunKorvane("cat '" + shk + "' sub/renamed.bin > '" + dir.File("back.bin") + "'", &out), 0) << out;
    EXPECT_EQ(ReadFile(dir.File("back.bin")), Noise(4000, 5));
    ASSERT_EQ(RunKorvane("ls '" + shk + "' --json", &out), 0) << out;
    // The type set above was given in hexadecimal, and the listing prints it in decimal: 0x1234 is
    // 4660.
    for (const char* want : { "\"hello.txt\"", "\"sub\"", "\"sub/renamed.bin\"", "\"EMPTY\"", "\"auxType\":4660" })
        EXPECT_NE(out.find(want), std::string::npos) << want << " in " << out;
    ASSERT_EQ(RunKorvane("rm '" + shk + "' hello.txt", &out), 0) << out;
    std::vector<archivebytes::Record> records;
    ASSERT_EQ(archivebytes::ReadStrict(ReadFile(shk), &records), "");
    std::vector<std::string> names;
    for (const archivebytes::Record& r : records)
        names.push_back(r.Name());
    std::sort(names.begin(), names.end());
    // Unlike a folder implied by a created file's path, "sub" has a record here, because the
    // folder itself was added. Capitals sort before small letters, which puts EMPTY first.
    EXPECT_EQ(names, (std::vector<std::string>{ "EMPTY", "sub", "sub:renamed.bin" }));
}

TEST(NuFXFSCommandLine, CommentsShowInTheListingAndTheArchiveInInfo)
{
    archivebytes::Record noted = FileRecord("NOTED", Text(50));
    // Class 0 with kind 1 is a comment. The text has 10 bytes, and MakeThread sets the lengths and
    // the CRC from those before the reserved room is added below, so eof stays at 10 while compEof
    // becomes 100.
    archivebytes::Thread t = archivebytes::MakeThread(0, 1, { 'F', 'i', 'r', 's', 't', '\r', 'S', 'e', 'c', '"' });
    t.stored.resize(100, 0);   // room reserved for editing: zeros after the text
    t.compEof = 100;
    noted.threads.push_back(t);
    TempDir dir;
    const std::string shk = dir.File("comments.shk");
    WriteFile(shk, archivebytes::BuildArchive({ noted, FileRecord("PLAIN", Text(5)) }));

    std::string out;
    ASSERT_EQ(RunKorvane("ls '" + shk + "' --json", &out), 0) << out;
    // The carriage return must come out as an escaped newline and the quote as an escaped quote,
    // with none of the 90 reserved zeros after them.
    EXPECT_NE(out.find("\"comment\":\"First\\nSec\\\"\""), std::string::npos) << out;
    // The first and last places where the key occurs are the same, so it occurs once; the check
    // above rules out that it is missing altogether.
    EXPECT_EQ(out.find("\"comment\""), out.rfind("\"comment\"")) << "only the record with a comment has one";
    ASSERT_EQ(RunKorvane("ls -l '" + shk + "'", &out), 0) << out;
    const size_t entry = out.find("NOTED\n");
    ASSERT_NE(entry, std::string::npos) << out;
    // The search starts at the entry of NOTED, so the comment has to follow the file it belongs
    // to. Its second line is indented by nine spaces, the width of "comment: ", to stand under the
    // first.
    EXPECT_NE(out.find("comment: First\n", entry), std::string::npos) << out;
    EXPECT_NE(out.find("         Sec\"\n", entry), std::string::npos) << out;
    ASSERT_EQ(RunKorvane("info '" + shk + "'", &out), 0) << out;
    for (const char* want : { "Volume record:", "Records:                2", "Records with a comment: 1" })
        EXPECT_NE(out.find(want), std::string::npos) << want << " in " << out;
    ASSERT_EQ(RunKorvane("info '" + shk + "' --json", &out), 0) << out;
    EXPECT_NE(out.find("\"Records with a comment\": \"1\""), std::string::npos) << out;
}

TEST(NuFXFSHostile, ExportOfHostileNamesStaysInsideTheFolder)
{
    std::vector<archivebytes::Record> records = {
        FileRecord("..:..:ESCAPED", Text(10)),
        FileRecord("../../ESCAPED2", Text(10), '/'),
        FileRecord("/tmp/ABSOLUTE", Text(10), '/'),
    };
    TempDir dir;
    const std::string path = dir.File("hostile.shk");
    WriteFile(path, archivebytes::BuildArchive(records));
    // The target lies three levels deep, so that a name that climbs two levels would land in the
    // "a" folder, still inside the temporary folder, where the scan below finds it.
    std::filesystem::create_directories(dir.Path() / "a" / "b" / "out");
    const std::string out = (dir.Path() / "a" / "b" / "out").string();
    std::string output;
    (void) RunKorvane("extract '" + path + "' -C '" + out + "'", &output);
    // The exit status is ignored above, as the test is about where files end up and not about how
    // the command reports such names.
    int exported = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.Path())) {
        if (!entry.is_regular_file() || entry.path() == path)
            continue;
        const std::string p = std::filesystem::weakly_canonical(entry.path()).string();
        // rfind with position 0 matches at the start only, so this tests for a prefix. Both sides
        // are made canonical first; otherwise a symbolic link in the temporary path would make
        // equal places look different.
        EXPECT_EQ(p.rfind(std::filesystem::weakly_canonical(out).string(), 0), 0u) << p << "\n" << output;
        exported++;
    }
    // Three records must give three files: skipping the difficult names would also keep everything
    // inside the folder, but would lose data.
    EXPECT_EQ(exported, 3) << output;
    EXPECT_FALSE(std::filesystem::exists("/tmp/ABSOLUTE/ESCAPED"));
}

TEST(NuFXFSArchive, ListingExpandsNoThread)
{
    // Threads that claim LZW/2 but hold garbage: the listing must not notice, opening must.
    std::vector<archivebytes::Record> records;
    for (int i = 0; i < 3; i++) {
        // Random bytes of a different seed for each record; they are not a valid compressed
        // stream.
        archivebytes::Record r = FileRecord("BROKEN." + std::to_string(i), Noise(700, (uint32_t) i + 1));
        // Changed after the thread is built, so the 700 stored bytes stay as they are and just the
        // description of them is false. The claimed length of 5000 then shows whether the listing
        // takes it from the thread header.
        r.threads[1].format = 3;
        r.threads[1].eof = 5000;
        records.push_back(r);
    }
    TempDir dir;
    const std::string path = dir.File("garbage.shk");
    WriteFile(path, archivebytes::BuildArchive(records));
    Archive a;
    ASSERT_EQ(a.Open(path, true), kDIErrNone);
    A2File* pFile = a.Find("BROKEN.1");
    ASSERT_NE(pFile, nullptr);
    EXPECT_EQ(pFile->GetDataLength(), 5000);
    // The damage must not be known yet: a file marked as damaged at this point would mean that the
    // scan had expanded its thread.
    EXPECT_EQ(pFile->GetQuality(), A2File::kFileGood);
    DIError dierr = kDIErrNone;
    (void) ReadFork(pFile, false, &dierr);
    // Which error comes depends on the garbage: the expansion may fail on the way, or reach the
    // end with bytes that don't match the CRC. The failed read also changes the file's quality,
    // checked next.
    EXPECT_TRUE(dierr == kDIErrBadCompressedData || dierr == kDIErrBadChecksum) << DIStrError(dierr);
    EXPECT_EQ(pFile->GetQuality(), A2File::kFileDamaged);
}

TEST(NuFXFSArchive, OldRecordsTakeTheirNameFromTheHeader)
{
    archivebytes::Record old;
    // Version 1 with no filename thread, so the header is the one place the name can come from. A
    // record of the newer kind follows it in the same archive, so the reader has to step correctly
    // over both header forms.
    old.version = 1;
    old.headerName = "OLD:NAMED.FILE";
    old.threads.push_back(archivebytes::MakeThread(2, 0, Text(300)));
    TempDir dir;
    const std::string path = dir.File("old.shk");
    WriteFile(path, archivebytes::BuildArchive({ old, FileRecord("NEW", Text(5)) }));
    Archive a;
    ASSERT_EQ(a.Open(path, true), kDIErrNone);
    A2File* pFile = a.Find("OLD:NAMED.FILE");
    ASSERT_NE(pFile, nullptr);
    EXPECT_EQ(ReadFork(pFile), Text(300));
}

// The parameter is the thread kind under which the comment is stored in the archive.
class NuFXFSComments : public ::testing::TestWithParam<uint16_t> {};

TEST_P(NuFXFSComments, AreReadAndKeptThroughARewrite)
{
    archivebytes::Record r = FileRecord("NOTED", Text(50));
    std::vector<uint8_t> comment = { 'H', 'e', 'l', 'l', 'o', '\r', 'I', 'I', 'g', 's' };
    archivebytes::Thread t = archivebytes::MakeThread(0, GetParam(), comment);
    // The CRC and eof still cover the 10 bytes of text; the zeros only widen the stored length to
    // 200, and the comment has to be read without them.
    t.stored.resize(200, 0);    // room reserved for editing
    t.compEof = 200;
    r.threads.push_back(t);
    TempDir dir;
    const std::string path = dir.File("comment.shk");
    WriteFile(path, archivebytes::BuildArchive({ r }));
    {
        Archive a;
        ASSERT_EQ(a.Open(path, false), kDIErrNone);
        // GetComment belongs to the NuFX file class, and the cast is valid because the volume was
        // opened from a NuFX archive. A null result stays null through it, so the check below
        // still works.
        auto* pFile = static_cast<A2FileNuFX*>(a.Find("NOTED"));
        ASSERT_NE(pFile, nullptr);
        std::string text;
        ASSERT_EQ(pFile->GetComment(&text), kDIErrNone);
        // The carriage return is handed over as stored; the change to a newline seen in the
        // listing is made further up, by the command line.
        EXPECT_EQ(text, "Hello\rIIgs");
        // The rename is used to force a rewrite of the archive, which has to carry the comment
        // thread over with its room.
        ASSERT_EQ(a.fs->RenameFile(pFile, "RENAMED"), kDIErrNone);
    }
    std::vector<archivebytes::Record> records;
    ASSERT_EQ(archivebytes::ReadStrict(ReadFile(path), &records), "");
    ASSERT_EQ(records.size(), 1u);
    // Looks for kind 1 whatever the parameter was, so for a thread stored with kind 0 this also
    // checks that the rewrite changed its kind.
    const archivebytes::Thread* pComment = records[0].FindThread(0, 1);
    ASSERT_NE(pComment, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(pComment->stored.begin(), pComment->stored.begin() + pComment->eof), comment);
    EXPECT_EQ(pComment->compEof, 200u) << "the reserved room is kept";
    Archive b;
    ASSERT_EQ(b.Open(path, true), kDIErrNone);
    ASSERT_NE(b.Find("RENAMED"), nullptr);
    EXPECT_EQ(ReadFork(b.Find("RENAMED")), Text(50));
}

// Kind 1 is a comment; kind 0, the old form, is kept as a comment.
INSTANTIATE_TEST_SUITE_P(Kinds, NuFXFSComments, ::testing::Values(1, 0),
                         [](const ::testing::TestParamInfo<uint16_t>& info) {
                             return info.param == 1 ? std::string("comment") : std::string("old_comment");
                         });

TEST(NuFXFSArchive, ArchiveInBinaryIIOpensReadOnly)
{
    TempDir dir;
    const std::string path = dir.File("wrapped.bxy");
    const std::vector<uint8_t> bytes =
        archivebytes::WrapInBinaryII(archivebytes::BuildArchive({ FileRecord("A", Text(40)), FileRecord("B", Text(9)) }));
    WriteFile(path, bytes);
    Archive a;
    // Write access is asked for, and the open succeeds all the same; the archive just reports
    // itself as read-only, and creating a file below is then refused.
    ASSERT_EQ(a.Open(path, false), kDIErrNone);
    EXPECT_EQ(a.img->GetFSFormat(), DiskImg::kFormatNuFX);
    EXPECT_TRUE(a.img->GetReadOnly());
    ASSERT_NE(a.Find("B"), nullptr);
    EXPECT_EQ(ReadFork(a.Find("B")), Text(9));
    A2File* pFile = nullptr;
    EXPECT_EQ(Create(a.fs.get(), "C", 0x04, 0, false, &pFile), kDIErrAccessDenied);
    EXPECT_EQ(ReadFile(path), bytes);
}

TEST(NuFXFSArchive, SelfExtractingArchiveOpensAsTheArchiveInside)
{
    // The extractor's code first (here bytes with a stray "NuFile" whose CRC doesn't match), then
    // the archive.
    std::vector<uint8_t> bytes = Noise(5000, 11);
    const uint8_t strayID[6] = { 0x4e, 0xf5, 0x46, 0xe9, 0x6c, 0xe5 };
    // Placed at offset 1000, ahead of the real archive at 5000, so a search that stopped at the
    // first matching ID would settle on noise instead of carrying on.
    std::copy(strayID, strayID + 6, bytes.begin() + 1000);
    const std::vector<uint8_t> archive =
        archivebytes::BuildArchive({ FileRecord("INSTALL:README", Text(600)), FileRecord("INSTALL:PROG", Text(90)) });
    bytes.insert(bytes.end(), archive.begin(), archive.end());
    TempDir dir;
    const std::string sea = dir.File("setup.sea");
    WriteFile(sea, bytes);
    Archive a;
    ASSERT_EQ(a.Open(sea, false), kDIErrNone);
    EXPECT_EQ(a.img->GetFSFormat(), DiskImg::kFormatNuFX);
    EXPECT_TRUE(a.img->GetReadOnly()) << "a rewrite would lose the extractor";
    ASSERT_NE(a.Find("INSTALL:README"), nullptr);
    EXPECT_EQ(ReadFork(a.Find("INSTALL:README")), Text(600));
    // Closed explicitly because the bytes are compared next and the same object is opened again at
    // the end of the test.
    a.fs.reset();
    a.img.reset();
    EXPECT_EQ(ReadFile(sea), bytes);
    // Only a self-extracting archive's name makes the search for an archive inside.
    const std::string shk = dir.File("setup.shk");
    // The same bytes as the .sea file, so the name alone accounts for the different outcome.
    WriteFile(shk, bytes);
    EXPECT_NE(a.Open(shk, true), kDIErrNone);
}

/* ---------------------------------------------------------------------------------------------- */
/* Binary II */

TEST(BinaryII, EntriesOpenReadOnlyWithTheirFoldersAndSqueezedFiles)
{
    const std::vector<uint8_t> plain = Text(1000);
    const std::vector<uint8_t> squeezedText = Text(5000);
    std::vector<archivebytes::BinaryIIEntry> entries(4);
    entries[0].name = "DOCS";
    entries[0].fileType = 0x0f;
    entries[0].storageType = 0x0d;
    // No data follows this header although the length is 512. A reader that skipped 512 bytes here
    // would miss the next header and lose DOCS/README.
    entries[0].eof = 512;           // a folder's length, with no data sent
    entries[1].name = "DOCS/README";
    entries[1].data = plain;
    entries[2].name = "DOCS/BIG.QQ";
    entries[2].data = NuFXTest::SqueezeEncode(squeezedText, true);
    entries[2].squeezed = true;
    entries[3].name = "PROG";
    entries[3].fileType = 0x06;
    entries[3].auxType = 0x2000;
    entries[3].data = Noise(300, 9);
    const std::vector<uint8_t> bytes = archivebytes::BuildBinaryII(entries);
    // Two usual extensions and a name without one, which has to be recognised by its contents.
    for (const char* name : { "test.bqy", "test.bny", "noext" }) {
        TempDir dir;
        const std::string path = dir.File(name);
        WriteFile(path, bytes);
        Archive a;
        ASSERT_EQ(a.Open(path, false), kDIErrNone) << name;
        EXPECT_EQ(a.img->GetFSFormat(), DiskImg::kFormatBinaryII);
        EXPECT_TRUE(a.img->GetReadOnly());
        EXPECT_FALSE(a.fs->GetReadWriteSupported());
        A2File* pDocs = a.Find("DOCS");
        ASSERT_NE(pDocs, nullptr);
        EXPECT_TRUE(pDocs->IsDirectory());
        // The stored name has '/' between folders; the volume shows it with ':', as it does for
        // NuFX records.
        A2File* pReadme = a.Find("DOCS:README");
        ASSERT_NE(pReadme, nullptr);
        EXPECT_EQ(pReadme->GetParent(), pDocs);
        EXPECT_EQ(ReadFork(pReadme), plain);
        EXPECT_NE(pReadme->GetModWhen(), 0);
        A2File* pBig = a.Find("DOCS:BIG.QQ");
        ASSERT_NE(pBig, nullptr);
        // The length must be that of the expanded text, 5000, and not of the squeezed bytes that
        // the entry holds.
        EXPECT_EQ(pBig->GetDataLength(), (di_off_t) squeezedText.size());
        EXPECT_EQ(ReadFork(pBig), squeezedText);
        A2File* pProg = a.Find("PROG");
        ASSERT_NE(pProg, nullptr);
        EXPECT_EQ(pProg->GetFileType(), 0x06u);
        EXPECT_EQ(pProg->GetAuxType(), 0x2000u);
        EXPECT_EQ(ReadFork(pProg), entries[3].data);
        A2FileDescr* pDescr = nullptr;
        // The false asks for write access to an existing file, which has to be refused separately
        // from creating a new one, tried next.
        EXPECT_EQ(pProg->Open(&pDescr, false), kDIErrAccessDenied);
        A2File* pNew = nullptr;
        EXPECT_NE(Create(a.fs.get(), "NEW", 0x04, 0, false, &pNew), kDIErrNone);
        a.fs.reset();
        a.img.reset();
        EXPECT_EQ(ReadFile(path), bytes);
    }
}

TEST(BinaryII, DamagedAndHostileEntries)
{
    std::vector<archivebytes::BinaryIIEntry> entries(3);
    entries[0].name = "../../ESCAPE";
    entries[0].data = Text(10);
    // The length of 5 keeps the zero byte and the X after it in the name.
    entries[1].name = std::string("NUL\0X", 5);
    entries[1].data = Text(20);
    entries[2].name = "CUT.SHORT";
    entries[2].data = Text(200);
    std::vector<uint8_t> bytes = archivebytes::BuildBinaryII(entries);
    // The 200 bytes of CUT.SHORT are padded to two blocks of 128, so this takes off exactly its
    // data and leaves its header as the last 128 bytes of the file.
    bytes.resize(bytes.size() - 256);    // the last entry's data is cut short
    TempDir dir;
    const std::string path = dir.File("bad.bny");
    WriteFile(path, bytes);
    Archive a;
    // One bad entry does not refuse the whole archive: the volume opens, is marked as damaged, and
    // carries a note about the cut.
    ASSERT_EQ(a.Open(path, true), kDIErrNone);
    EXPECT_TRUE(a.fs->GetFSDamaged());
    ASSERT_NE(a.img->GetNotes(), nullptr);
    EXPECT_NE(std::string(a.img->GetNotes()).find("cut short"), std::string::npos);
    EXPECT_EQ(a.Find("CUT.SHORT"), nullptr);
    int files = 0;
    for (A2File* p = a.fs->GetNextFile(nullptr); p != nullptr; p = a.fs->GetNextFile(p)) {
        if (p->IsDirectory())
            continue;
        std::stringstream ss(p->GetPathName());
        for (std::string comp; std::getline(ss, comp, ':');)
            EXPECT_TRUE(comp != ".." && comp != "." && !comp.empty()) << p->GetPathName();
        files++;
    }
    // The two whole entries stay, hostile names included, while the one without its data is left
    // out of the list.
    EXPECT_EQ(files, 2);
}
