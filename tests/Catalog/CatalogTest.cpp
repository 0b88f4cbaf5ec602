/*
 * Tests of the catalog bridge: records from ProDOS volumes made with the library's writers, the
 * record edge cases on an in-memory volume, the application's module and PlatterWrapper, and the
 * Mac OS Roman conversion.
 */
#include "FakeVolume.h"
#include "KVNReader.h"
#include "MacRoman.h"
#include "Ostrel.h"
#include "StoredNames.h"
#include "TestImages.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace DiskImgLib;
using namespace testimages;

namespace {

/* Owns a record array for the length of a test. */
struct Records {
    // Set recs and count together from a single load, since the destructor passes both to
    // FreeDataRecords. Keep each array in one Records object; a copy would free the same memory
    // twice.
    DataRecord* recs = nullptr;
    uint32_t count = 0;
    ~Records() { FreeDataRecords(recs, count); }
    // Copies the paths in array order, so comparing the result with a literal list checks the
    // order of the records as well as their names.
    std::vector<std::string> Paths() const
    {
        std::vector<std::string> paths;
        for (uint32_t i = 0; i < count; i++)
            paths.push_back(recs[i].pathName);
        return paths;
    }
    // Scans from the front and returns the first record with exactly this path, or null. The
    // pointer goes into recs, so it is good only while this Records lives.
    const DataRecord* Find(const std::string& path) const
    {
        for (uint32_t i = 0; i < count; i++) {
            if (path == recs[i].pathName)
                return &recs[i];
        }
        return nullptr;
    }
};

// ProDOS keeps dates to the minute, so whole minutes come back exactly. The second time is used
// for CHAP1 alone, so a record that took its folder's date or a neighbour's would show up.
const time_t kWhenDocs = MakeTime(2024, 1, 31, 12, 0);
const time_t kWhenChap = MakeTime(2023, 7, 4, 9, 30);

/* A ProDOS volume with nested folders, forked files and a folder whose name prefixes a sibling's. */
class ProDOSCatalog : public ::testing::Test {
protected:
    // Builds the image once, and every test of the suite reads that same file. A failed build is
    // kept as text in sBuildError, and SetUp turns it into a failure of each test.
    static void SetUpTestSuite()
    {
        InitOstrelModule();
        sDir = MakeTempDir();
        sImage = sDir + "/catalog.po";
        Entry readme = File("README", "hello", 0x04, 0x0000, kWhenDocs);
        // README gets an access byte other than the 0xC3 expected of the other entries, so a
        // loader that filled in a constant would fail.
        readme.access = 0x21;
        // The order of this list is the order the loader test expects back. Each folder comes
        // before its contents, and a new entry changes the counts and indexes that the tests below
        // check.
        sBuildError = MakeProDOSImage(sImage, "CATVOL", 280,
                                      {
                                          Dir("DOCS", kWhenDocs),
                                          File("DOCS:CHAP1", PatternBytes(100), 0x04, 0x0000, kWhenChap),
                                          Dir("DOCS:OLD", kWhenDocs),
                                          File("DOCS:OLD:NOTE", PatternBytes(10), 0x04, 0x0000, kWhenDocs),
                                          readme,
                                          Forked("FORKED", PatternBytes(700), PatternBytes(300, 7), kWhenDocs),
                                          Forked("EMPTYRSRC", "abc", "", kWhenDocs),
                                          Dir("A", kWhenDocs),
                                          File("AB", PatternBytes(7), 0xB3, 0xDB07, kWhenDocs),
                                      });
    }
    static void TearDownTestSuite() { RemoveTree(sDir); }

    // Every test opens the shared image through its own wrapper. fFS is borrowed from that
    // wrapper: the tests never delete it, and it must not be used after fWrapper is prepared
    // again.
    void SetUp() override
    {
        ASSERT_EQ(sBuildError, "");
        ASSERT_TRUE(fWrapper.preparePlatterWithPath(sImage));
        fFS = fWrapper.cppPrimaryDiskFS();
        ASSERT_NE(fFS, nullptr);
    }

    // Takes the library's form of a path, with ":" between folders, as in "docs:chap1", whereas
    // the records show "DOCS/CHAP1".
    A2File* FileAt(const char* path) { return fFS->GetFileByName(path); }

    static std::string sDir, sImage, sBuildError;
    PlatterWrapper fWrapper;
    DiskFS* fFS = nullptr;
};

std::string ProDOSCatalog::sDir, ProDOSCatalog::sImage, ProDOSCatalog::sBuildError;

TEST_F(ProDOSCatalog, LoaderListsEveryEntryInVolumeOrderWithoutTheVolumeDirectory)
{
    Records r;
    // Starts as an error, so the check for kDIErrNone passes only if the loader really writes its
    // result.
    DIError dierr = kDIErrGeneric;
    r.recs = LoadDiskFSContents(fFS, "", &r.count, &dierr);
    ASSERT_EQ(dierr, kDIErrNone);
    EXPECT_EQ(r.Paths(), (std::vector<std::string>{ "DOCS", "DOCS/CHAP1", "DOCS/OLD", "DOCS/OLD/NOTE", "README", "FORKED",
                                                    "EMPTYRSRC", "A", "AB" }));
}

TEST_F(ProDOSCatalog, RecordsCarryTypesLengthsDatesAccessAndFormat)
{
    Records r;
    DIError dierr;
    r.recs = LoadDiskFSContents(fFS, "", &r.count, &dierr);
    ASSERT_EQ(dierr, kDIErrNone);

    struct Want {
        const char* path;
        bool isLeaf;
        uint32_t fileType, auxType, access;
        uint64_t totalLength;  // 0: not checked (directories)
        time_t when;
    };
    // The two forked rows show that the length is the sum of both forks: 700 + 300 = 1000 for
    // FORKED, and 3 + 0 = 3 for EMPTYRSRC.
    const Want kWants[] = {
        { "DOCS", false, 0x0F, 0x0000, 0xC3, 0, kWhenDocs },
        { "DOCS/CHAP1", true, 0x04, 0x0000, 0xC3, 100, kWhenChap },
        { "DOCS/OLD", false, 0x0F, 0x0000, 0xC3, 0, kWhenDocs },
        { "README", true, 0x04, 0x0000, 0x21, 5, kWhenDocs },
        { "FORKED", true, 0x06, 0x0000, 0xC3, 1000, kWhenDocs },  // data plus resource fork
        { "EMPTYRSRC", true, 0x06, 0x0000, 0xC3, 3, kWhenDocs },
        { "AB", true, 0xB3, 0xDB07, 0xC3, 7, kWhenDocs },
    };
    for (const Want& w : kWants) {
        SCOPED_TRACE(w.path);
        const DataRecord* rec = r.Find(w.path);
        ASSERT_NE(rec, nullptr);
        EXPECT_EQ(rec->isLeaf, w.isLeaf);
        EXPECT_EQ(rec->fileType, w.fileType);
        EXPECT_EQ(rec->auxType, w.auxType);
        EXPECT_EQ(rec->access, w.access);
        // An entry is made with one time, and both of its dates are expected to carry it.
        EXPECT_EQ(rec->createWhen, (int64_t) w.when);
        EXPECT_EQ(rec->modWhen, (int64_t) w.when);
        EXPECT_EQ(rec->fsFormat, (uint32_t) DiskImg::kFormatProDOS);
        if (w.totalLength != 0) {
            EXPECT_EQ(rec->totalLength, w.totalLength);
        }
    }
}

TEST_F(ProDOSCatalog, VolumeNamePrefixesEveryPath)
{
    Records r;
    DIError dierr;
    r.recs = LoadDiskFSContents(fFS, "VOL", &r.count, &dierr);
    ASSERT_EQ(dierr, kDIErrNone);
    // The same nine entries as without a prefix, so the prefix adds no record of its own. It also
    // guards the indexing below, where 0 is DOCS and 3 is NOTE in volume order.
    ASSERT_EQ(r.count, 9u);
    EXPECT_STREQ(r.recs[0].pathName, "_VOL/DOCS");
    EXPECT_STREQ(r.recs[3].pathName, "_VOL/DOCS/OLD/NOTE");
}

TEST_F(ProDOSCatalog, DirectoryContentsStopAtTheFirstEntryOutside)
{
    A2File* docs = FileAt("DOCS");
    ASSERT_NE(docs, nullptr);
    Records inside;
    // The listing goes down into nested folders and leaves out DOCS itself. Its paths still start
    // at the volume's root, not at the folder asked about.
    inside.recs = ReadDirectoryDataRecords(fFS, docs, &inside.count);
    EXPECT_EQ(inside.Paths(), (std::vector<std::string>{ "DOCS/CHAP1", "DOCS/OLD", "DOCS/OLD/NOTE" }));

    DataRecord info = {};
    info.fileType = 0x77;  // not the function's to touch
    uint32_t count = 0;
    EXPECT_TRUE(GetDirectoryInformation(fFS, docs, &info, &count));
    // The count takes in files and folders at every depth: CHAP1, OLD and NOTE. The length below
    // is 100 for CHAP1 plus 10 for NOTE.
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(info.totalLength, 110u);  // the two files; the folder OLD adds nothing
    EXPECT_EQ(info.createWhen, (int64_t) kWhenDocs);
    EXPECT_EQ(info.fileType, 0x77u);

    // "AB" follows "A" in the file order but is not inside it.
    A2File* a = FileAt("A");
    ASSERT_NE(a, nullptr);
    // A value the call cannot produce here, so the 0 checked below must have been written by it.
    uint32_t n = 99;
    // An empty folder gives a null array, unlike LoadDiskFSContents, which gives a non-null one
    // for an empty volume. There is nothing to free.
    DataRecord* none = ReadDirectoryDataRecords(fFS, a, &n);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(n, 0u);
    // info and count still hold 110 and 3 from DOCS, so the zeros below show that the function
    // overwrites them and does not add to them.
    EXPECT_TRUE(GetDirectoryInformation(fFS, a, &info, &count));
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(info.totalLength, 0u);
}

TEST_F(ProDOSCatalog, SingleRecordMatchesTheLoadersRecord)
{
    A2File* chap = FileAt("docs:chap1");  // the library's comparison ignores case
    ASSERT_NE(chap, nullptr);
    DataRecord* rec = GetDataRecord(fFS, chap);
    ASSERT_NE(rec, nullptr);
    EXPECT_STREQ(rec->pathName, "DOCS/CHAP1");
    EXPECT_TRUE(rec->isLeaf);
    EXPECT_EQ(rec->totalLength, 100u);
    EXPECT_EQ(rec->modWhen, (int64_t) kWhenChap);
    EXPECT_EQ(rec->fsFormat, (uint32_t) DiskImg::kFormatProDOS);
    // A single record is released by hand, not with FreeDataRecords. The name goes first, because
    // its pointer is read out of the record.
    free(rec->pathName);
    free(rec);
}

TEST_F(ProDOSCatalog, ResourceForkQuestions)
{
    EXPECT_TRUE(FileHasResourceFork(fFS, "forked"));
    EXPECT_FALSE(FileHasResourceFork(fFS, "EMPTYRSRC"));  // an empty fork counts as none
    EXPECT_FALSE(FileHasResourceFork(fFS, "README"));

    RecordKind kind;
    uint64_t total, comp;
    AnalyzeFile(FileAt("EMPTYRSRC"), &kind, &total, &comp);
    // The kind follows the presence of a resource fork, not its size: EMPTYRSRC is a forked file
    // here although FileHasResourceFork just answered false for it.
    EXPECT_EQ(kind, kRecordForkedFile);
    AnalyzeFile(FileAt("README"), &kind, &total, &comp);
    EXPECT_EQ(kind, kRecordPlainFile);
    AnalyzeFile(FileAt("DOCS"), &kind, &total, &comp);
    EXPECT_EQ(kind, kRecordDirectory);

    // The capture starts only now, so the text compared is this one message. It repeats the path
    // as the caller wrote it, with its ":".
    testing::internal::CaptureStderr();
    EXPECT_FALSE(FileHasResourceFork(fFS, "NO:SUCH"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "FileHasResourceFork - File: NO:SUCH not found\n");
}

TEST_F(ProDOSCatalog, FreeSpaceIsWholeKilobytesOfTheVolumesBlocks)
{
    long total = 0, free = 0;
    int unit = 0;
    ASSERT_EQ(fFS->GetFreeSpaceCount(&total, &free, &unit), kDIErrNone);
    // The halving below holds only for 512-byte units, two to a kilobyte.
    ASSERT_EQ(unit, 512);
    uint32_t kb = 0;
    EXPECT_EQ(GetFreeSpace(fFS, &kb), kDIErrNone);
    // Integer division rounds down, so an odd number of free blocks loses its last half kilobyte.
    EXPECT_EQ(kb, (uint32_t) (free / 2));
    EXPECT_GT(kb, 0u);
}

TEST(ProDOSVolumes, VolumeWithOnlyItsDirectoryGivesAnEmptyArray)
{
    const std::string dir = MakeTempDir();
    ASSERT_EQ(MakeProDOSImage(dir + "/empty.po", "EMPTY", 280, {}), "");
    PlatterWrapper wrapper;
    ASSERT_TRUE(wrapper.preparePlatterWithPath(dir + "/empty.po"));
    Records r;
    DIError dierr = kDIErrGeneric;
    r.recs = LoadDiskFSContents(wrapper.cppPrimaryDiskFS(), "", &r.count, &dierr);
    EXPECT_EQ(dierr, kDIErrNone);
    EXPECT_NE(r.recs, nullptr);
    EXPECT_EQ(r.count, 0u);
    RemoveTree(dir);
}

TEST(ProDOSVolumes, LargeFolderGrowsTheArrayPastEachStep)
{
    std::vector<Entry> entries = { Dir("MANY") };
    // The numbers are not padded, so the expected order is the order of adding, with F10 after F9,
    // and not an alphabetical one.
    for (int i = 0; i < 120; i++)
        entries.push_back(File("MANY:F" + std::to_string(i), "x"));
    const std::string dir = MakeTempDir();
    ASSERT_EQ(MakeProDOSImage(dir + "/many.po", "MANY", 1600, entries), "");
    PlatterWrapper wrapper;
    ASSERT_TRUE(wrapper.preparePlatterWithPath(dir + "/many.po"));
    Records r;
    DIError dierr;
    r.recs = LoadDiskFSContents(wrapper.cppPrimaryDiskFS(), "", &r.count, &dierr);
    ASSERT_EQ(dierr, kDIErrNone);
    ASSERT_EQ(r.count, 121u);
    // Record 0 is the folder MANY, so file i sits at i + 1. Checking every name would show a
    // record lost, repeated or damaged while the array grew.
    for (int i = 0; i < 120; i++)
        EXPECT_EQ(r.recs[i + 1].pathName, "MANY/F" + std::to_string(i));
    RemoveTree(dir);
}

TEST(ProDOSVolumes, SubVolumeRecordsTakeTheVolumePrefixAndTheirOwnFormat)
{
    const std::string dir = MakeTempDir();
    const std::string disk = dir + "/big.po", dos = dir + "/dos.po";
    ASSERT_EQ(MakeProDOSImage(disk, "BIG", 1600, { File("README", "top") }), "");
    ASSERT_EQ(MakeDOS33Image(dos, 17, { File("HELLO", "HI\r", 0x04) }), "");
    // The DOS volume is put into the disk file before the wrapper opens it, so that the open can
    // find it.
    ASSERT_TRUE(EmbedVolumesInProDOSTail(disk, { dos }));

    PlatterWrapper wrapper;
    ASSERT_TRUE(wrapper.preparePlatterWithPath(disk));
    DiskFS::SubVolume* sub = wrapper.cppPrimaryDiskFS()->GetNextSubVolume(nullptr);
    ASSERT_NE(sub, nullptr) << "the DOS volume in the ProDOS disk's tail was not found";
    Records r;
    DIError dierr;
    // The prefix is the volume's own name. Volume number 17 gives "DOS017", and the loader turns
    // that into "_DOS017/" before each path.
    r.recs = LoadDiskFSContents(sub->GetDiskFS(), sub->GetDiskFS()->GetVolumeName(), &r.count, &dierr);
    ASSERT_EQ(r.count, 1u);
    EXPECT_STREQ(r.recs[0].pathName, "_DOS017/HELLO");
    EXPECT_EQ(r.recs[0].fsFormat, (uint32_t) DiskImg::kFormatDOS33);
    EXPECT_EQ(r.recs[0].fileType, 0x04u);

    // The top-level load lists the volume inside it too, under the volume's folder.
    Records top;
    top.recs = LoadDiskFSContents(wrapper.cppPrimaryDiskFS(), "", &top.count, &dierr);
    EXPECT_EQ(top.Paths(), (std::vector<std::string>{ "README", "_DOS017", "_DOS017/HELLO" }));
    // Stops the test before the indexing below if a record is missing. Record 1 is the folder made
    // for the inner volume, so it is not a leaf, and record 2 is the DOS file with its own format.
    ASSERT_EQ(top.count, 3u);
    EXPECT_FALSE(top.recs[1].isLeaf);
    EXPECT_EQ(top.recs[2].fsFormat, (uint32_t) DiskImg::kFormatDOS33);
    RemoveTree(dir);
}

/* ---------------------------------------------------------------------------------------------- */

TEST(FakeVolumeRecords, EmptyPathsShowAsBlankInTheLoaderOnly)
{
    FakeVolume vol;
    vol.Add("", false, 4);
    Records r;
    DIError dierr;
    r.recs = LoadDiskFSContents(&vol, "", &r.count, &dierr);
    ASSERT_EQ(r.count, 1u);
    EXPECT_STREQ(r.recs[0].pathName, "<blank filename>");

    // The replacement text comes from the loader only; a record fetched alone keeps the empty
    // name.
    DataRecord* rec = GetDataRecord(&vol, vol.GetNextFile(nullptr));
    ASSERT_NE(rec, nullptr);
    EXPECT_STREQ(rec->pathName, "");
    free(rec->pathName);
    free(rec);
}

TEST(FakeVolumeRecords, AnalyzeFileKindsAndSizes)
{
    FakeVolume vol;
    // For rsrc, -1 means no fork and 0 an empty one, and that alone makes the third row forked and
    // the last one plain. The expected comp equals the total for directories and is half of it for
    // files: 100 + 40 = 140, so 70.
    struct Case {
        bool isDir, isVolumeDir;
        di_off_t data, rsrc;
        RecordKind kind;
        uint64_t total, comp;
    } const kCases[] = {
        { true, true, 1024, -1, kRecordVolumeDirectory, 1024, 1024 },
        { true, false, 512, -1, kRecordDirectory, 512, 512 },
        { false, false, 100, 0, kRecordForkedFile, 100, 50 },
        { false, false, 100, 40, kRecordForkedFile, 140, 70 },
        { false, false, 100, -1, kRecordPlainFile, 100, 50 },
    };
    for (const Case& c : kCases) {
        FakeFile* f = vol.Add("X", c.isDir, c.data, c.rsrc, c.isVolumeDir);
        RecordKind kind;
        uint64_t total = 0, comp = 0;
        AnalyzeFile(f, &kind, &total, &comp);
        EXPECT_EQ(kind, c.kind);
        EXPECT_EQ(total, c.total);
        EXPECT_EQ(comp, c.comp);
    }
}

TEST(FakeVolumeRecords, FreeSpaceUnitSizes)
{
    // The sizes round down to whole kilobytes: 100 units of 256 bytes make 25, and 3 of 512 bytes
    // make 1.5, so 1. A 1024-byte unit reports no error yet writes nothing, so a caller must set
    // the value beforehand. An error from the volume is passed on, also with the value untouched.
    struct Case {
        int unitSize;
        long freeUnits;
        DIError err;
        DIError wantErr;
        uint32_t wantKB;  // 77: left as set
    } const kCases[] = {
        { 256, 100, kDIErrNone, kDIErrNone, 25 },
        { 512, 3, kDIErrNone, kDIErrNone, 1 },
        { 1024, 8, kDIErrNone, kDIErrNone, 77 },
        { 512, 3, kDIErrDamagedFilesystem, kDIErrDamagedFilesystem, 77 },
    };
    for (const Case& c : kCases) {
        FakeVolume vol;
        vol.SetFreeSpace(1000, c.freeUnits, c.unitSize, c.err);
        uint32_t kb = 77;
        EXPECT_EQ(GetFreeSpace(&vol, &kb), c.wantErr);
        EXPECT_EQ(kb, c.wantKB) << "unit size " << c.unitSize;
    }
}

TEST(FakeVolumeRecords, PrefixJoinsWithASlashAndFlatNamesKeepTheirColons)
{
    // A separator of '\0' stands for a volume without folders, so the ":" in "DIR:FILE" divides
    // nothing.
    FakeVolume vol('\0');
    vol.Add("DIR:FILE");
    vol.Add("A/B");
    Records r;
    DIError dierr;
    r.recs = LoadDiskFSContents(&vol, "VOL", &r.count, &dierr);
    ASSERT_EQ(r.count, 2u);
    // On a volume without folders the whole name is one component; its "/" is escaped.
    EXPECT_STREQ(r.recs[0].pathName, "_VOL/DIR:FILE");
    EXPECT_STREQ(r.recs[1].pathName, "_VOL/A%2FB");
    EXPECT_EQ(r.recs[0].fsFormat, (uint32_t) DiskImg::kFormatUnknown);  // no image behind it
}

/* ---------------------------------------------------------------------------------------------- */

class CatalogModule : public ::testing::Test {
protected:
    void SetUp() override
    {
        InitOstrelModule();
        fDir = MakeTempDir();
        ASSERT_FALSE(fDir.empty());
    }
    void TearDown() override { RemoveTree(fDir); }
    std::string fDir;
};

TEST_F(CatalogModule, OpenDiskArchiveReportsEachFailureOnStandardError)
{
    const std::string missing = fDir + "/missing.po";
    const std::string text = fDir + "/notes.txt";
    const std::string blank = fDir + "/blank.po";
    ASSERT_TRUE(WriteHostFile(text, "not a disk image at all\n"));
    // 143360 zero bytes are 280 blocks of 512, the size of a 140K floppy. The file therefore opens
    // as an image and fails only when a filesystem is looked for, which gives a different message
    // from the text file.
    ASSERT_TRUE(WriteHostFile(blank, std::string(143360, '\0')));

    struct Case {
        std::string path;
        bool expectError;
        std::string stderrText;
    } const kCases[] = {
        { missing, true, "Error opening Disk Image " + missing + "\n" },
        { text, true, "Error opening Disk Image " + text + "\n" },
        { blank, true, "Unable to identify filesystem on " + blank + "\n" },
    };
    for (const Case& c : kCases) {
        DiskImg img;
        // A format none of these paths can produce, to see the out-parameter left alone.
        DiskImg::FSFormat format = DiskImg::kFormatMacMFS;
        // Captured anew for each case, so one case's message cannot satisfy another's check.
        testing::internal::CaptureStderr();
        DIError dierr = OpenDiskArchive(&img, c.path.c_str(), &format);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.stderrText);
        EXPECT_NE(dierr, kDIErrNone) << c.path;
        EXPECT_EQ(format, DiskImg::kFormatMacMFS) << "out-parameter changed for " << c.path;
    }
}

TEST_F(CatalogModule, PlatterWrapperOpensProDOSAndRefusesTheRest)
{
    const std::string image = fDir + "/ok.po";
    ASSERT_EQ(MakeProDOSImage(image, "OKVOL", 280, { File("F", "data") }), "");
    {
        PlatterWrapper wrapper;
        ASSERT_TRUE(wrapper.preparePlatterWithPath(image));
        EXPECT_EQ(wrapper.pathName(), image);
        EXPECT_EQ(wrapper.diskFormat(), (uint32_t) DiskImg::kFormatProDOS);
        ASSERT_NE(wrapper.cppPrimaryDiskFS(), nullptr);
        EXPECT_STREQ(wrapper.cppPrimaryDiskFS()->GetVolumeName(), "OKVOL");
        // Preparing again lets go of the first image and opens the second.
        ASSERT_TRUE(wrapper.preparePlatterWithPath(image));
        // A count of 1 means that only the newly opened DiskFS is attached to the image.
        EXPECT_EQ(wrapper.cppDiskImg()->GetDiskFSRefCnt(), 1);
    }

    const std::string blank = fDir + "/blank.po";
    ASSERT_TRUE(WriteHostFile(blank, std::string(143360, '\0')));
    PlatterWrapper wrapper;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(wrapper.preparePlatterWithPath(blank));
    const std::string err = testing::internal::GetCapturedStderr();
    // Searches within the captured text, so other messages may stand around the wrapper's own. The
    // run-together "notrecognized" is part of the expected wording.
    EXPECT_NE(err.find("FileSystem of " + blank + " notrecognized\n"), std::string::npos) << err;
    EXPECT_EQ(wrapper.cppPrimaryDiskFS(), nullptr);
    EXPECT_EQ(wrapper.diskFormat(), (uint32_t) DiskImg::kFormatUnknown);
}

TEST_F(CatalogModule, CloseDiskArchiveDeletesTheVolumeAndClosesTheImage)
{
    const std::string image = fDir + "/close.po";
    ASSERT_EQ(MakeProDOSImage(image, "CLOSE", 280, {}), "");
    DiskImg img;
    DiskImg::FSFormat format = DiskImg::kFormatUnknown;
    ASSERT_EQ(OpenDiskArchive(&img, image.c_str(), &format), kDIErrNone);
    EXPECT_EQ(format, DiskImg::kFormatProDOS);
    DiskFS* fs = img.OpenAppropriateDiskFS(false);
    ASSERT_NE(fs, nullptr);
    ASSERT_EQ(fs->Initialize(&img, DiskFS::kInitModeFull), kDIErrNone);

    testing::internal::CaptureStderr();
    // fs is deleted by this call and must not be used after it. img belongs to the test and is
    // only closed, so its reference count can still be read.
    CloseDiskArchive(&img, fs);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "DiskArchive shutdown: closing disk image\nClosing archive now\n");
    EXPECT_EQ(img.GetDiskFSRefCnt(), 0);
}

/* ---------------------------------------------------------------------------------------------- */

TEST(MacRoman, EveryHighByteRoundTrips)
{
    // Takes in the zero byte and plain ASCII too. If two bytes shared one UTF-8 form, the way back
    // could not restore both.
    std::string all;
    for (int b = 0; b < 256; b++)
        all += (char) b;
    const std::string utf8 = MacRomanToUTF8(all);
    bool exact = false;
    EXPECT_EQ(UTF8ToMacRoman(utf8, &exact), all);
    EXPECT_TRUE(exact);
}

TEST(MacRoman, KnownCharacters)
{
    struct Case {
        uint8_t macRoman;
        const char* utf8;
    } const kCases[] = {
        { 0x80, "\xC3\x84" },      // A with diaeresis
        { 0x8E, "\xC3\xA9" },      // e with acute
        { 0xA5, "\xE2\x80\xA2" },  // bullet
        { 0xCA, "\xC2\xA0" },      // no-break space
        { 0xDB, "\xE2\x82\xAC" },  // euro sign
        { 0xF0, "\xEF\xA3\xBF" },  // the Apple logo (private use)
        { 0x41, "A" },
    };
    for (const Case& c : kCases) {
        // The byte is cast to int for the message because a uint8_t would be printed as a
        // character.
        EXPECT_EQ(MacRomanToUTF8(std::string(1, (char) c.macRoman)), c.utf8) << std::hex << (int) c.macRoman;
        EXPECT_EQ(UTF8ToMacRoman(c.utf8), std::string(1, (char) c.macRoman));
    }
}

TEST(MacRoman, TextWithoutAMacRomanFormBecomesQuestionMarks)
{
    bool exact = true;
    // One "?" stands for the whole three-byte character, not for each byte. The literal is split
    // because "b" is a hex digit and would otherwise be read as part of the \xAD escape.
    EXPECT_EQ(UTF8ToMacRoman("a\xE4\xB8\xAD" "b", &exact), "a?b");  // a CJK character
    EXPECT_FALSE(exact);
    // Set again because the call above left it false.
    exact = true;
    // \xFF can never start a sequence, and \xC3 lacks its second byte at the end of the text. Each
    // gives one "?", and the "y" between them is kept.
    EXPECT_EQ(UTF8ToMacRoman("x\xFFy\xC3", &exact), "x?y?");  // malformed sequences
    EXPECT_FALSE(exact);
}

}  // namespace

TEST(TreePaths, EveryEntryJoinsItsComponentsByThePathRule)
{
    // Plain names and names the rule writes otherwise ("/", "%", ":" and control bytes), on an
    // HFS volume (":" between folders, "/" written ":") and a DOS 3.3 one (no folders).
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas below cannot capture anything and get the image
        // path as an argument.
        std::string (*make)(const std::string& path);
    } const cases[] = {
        { "HFS",
          [](const std::string& path) {
              // "Sub/Dir" is one folder whose name holds a slash, not two levels. The literal with
              // \x01 is split because "D" is a hex digit and would join the escape.
              return MakeHFSImage(path, "Names", 1600,
                                  { Dir("Docs"), File("Docs:Plain", "a"), File("Docs:A/B", "b"), File("Docs:50%", "c"),
                                    Dir("Docs:Sub/Dir"), File("Docs:Sub/Dir:C\x01" "D", "d"), File("Top", "e") });
          } },
        { "DOS 3.3",
          [](const std::string& path) {
              return MakeDOS33Image(path, 254, { File("PLAIN", "a"), File("A/B", "b"), File("50%", "c"),
                                                 File("OPERATION: SABOTAGE", "d") });
          } },
    };
    const std::string dir = MakeTempDir();
    for (const Case& c : cases) {
        const std::string image = dir + "/names.img";
        ASSERT_EQ(c.make(image), "") << c.name;
        PlatterWrapper wrapper;
        ASSERT_TRUE(wrapper.preparePlatterWithPath(image)) << c.name;
        DiskFS* pDiskFS = wrapper.cppPrimaryDiskFS();
        int files = 0;
        for (A2File* pFile = pDiskFS->GetNextFile(nullptr); pFile != nullptr; pFile = pDiskFS->GetNextFile(pFile)) {
            if (pFile->IsVolumeDirectory())
                continue;
            std::string expect;
            // Each component is converted on its own before joining, so a "/" inside a name cannot
            // be mistaken for the separator. On HFS "Docs" and "A/B" give "Docs/A:B"; on DOS 3.3
            // "A/B" gives "A%2FB".
            for (const std::string& component : StoredComponents(pFile))
                expect += (expect.empty() ? "" : "/") + PathComponentFromName(component, VolumeFormat(pDiskFS));
            EXPECT_EQ(TreePathOfEntry(pFile), expect) << c.name << " " << pFile->GetPathName();
            // Starting from text shows that the function keeps what is there and puts no separator
            // of its own before the path.
            std::string appended = "X/";
            AppendTreePathOfEntry(&appended, pFile);
            EXPECT_EQ(appended, "X/" + expect) << c.name;
            files++;
        }
        // Keeps the test from passing on a volume that listed nothing. The DOS image has exactly
        // four files, the HFS one seven entries counting its folders.
        EXPECT_GE(files, 4) << c.name;
        // Both cases build at the same path, so the image is removed before the next one is made.
        std::remove(image.c_str());
    }
    RemoveTree(dir);
}
