/*
 * FixtureTests.cpp: archives made by other archivers, read in place from the shared fixtures.
 */
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

using namespace NuFXTest;

namespace {

// Digest of the 143360-byte disk. Four archives that pack it differently, and both records of
// two_disks.shk, must all expand to it, so a mismatch in just one points at that archive's format
// and not at the disk.
constexpr const char* kSha140 = "669c075ad585b9e1da02ea8665a5ae9d801f07ce5cd8d8e528d26748f461a029";
constexpr const char* kSha800 = "a97fe87260c805d569a790b15fc1e83612d0cb9085b024a7727895b44671d813";

// Every test in this file uses this fixture. A skip raised in SetUp keeps the test body from
// running, so the bodies can build paths from fDir without testing it for empty.
class NuFXFixtures : public testing::Test {
protected:
    void SetUp() override
    {
        fDir = NuFXFixturesDir();
        if (fDir.empty())
            GTEST_SKIP() << "NuFX fixtures not found under " << KORVANE_FIXTURES_DIR;
    }
    std::string fDir;
};

/* Opens an archive read-only, failing the test on error. */
struct ROArchive {
    // Only stores the outcome in err, since a constructor can't stop the test. Callers assert err
    // before using any other member.
    explicit ROArchive(const std::string& path)
    {
        err = NuOpenRO(path.c_str(), &archive);
    }
    // Runs on every way out of a test, including the early return of a failed ASSERT. The null
    // test covers an open that left no handle.
    ~ROArchive()
    {
        if (archive != nullptr)
            NuClose(archive);
    }
    // Uses EXPECT because a gtest ASSERT can't return from a function that yields a value. The
    // count starts at 0 so that a failed query doesn't return an uninitialised number.
    uint32_t NumRecords() const
    {
        NuAttr count = 0;
        EXPECT_EQ(NuGetAttr(archive, kNuAttrNumRecords, &count), kNuErrNone);
        return count;
    }
    // Takes a position counted from 0 and turns it into a record index first, because NuGetRecord
    // looks records up by index. A failed lookup is reported but doesn't stop the caller, and the
    // result may then be null.
    const NuRecord* Record(uint32_t position) const
    {
        NuRecordIdx idx = 0;
        const NuRecord* record = nullptr;
        EXPECT_EQ(NuGetRecordIdxByPosition(archive, position, &idx), kNuErrNone);
        EXPECT_EQ(NuGetRecord(archive, idx, &record), kNuErrNone);
        return record;
    }
    NuArchive* archive = nullptr;
    NuError err;
};

} // namespace

// The same two disks are each read in four thread formats. Sharing one digest per disk size shows
// that the formats agree with each other as well as with the expected contents.
TEST_F(NuFXFixtures, DiskArchivesExtractToTheExactDisk)
{
    struct Case {
        const char* file;
        NuThreadFormat format;
        uint32_t length;
        const char* sha;
    } cases[] = {
        {"fixt140_stored.sdk", kNuThreadFormatUncompressed, 143360, kSha140},
        {"fixt140_lzw2.sdk", kNuThreadFormatLZW2, 143360, kSha140},
        {"fixt140_deflate.sdk", kNuThreadFormatDeflate, 143360, kSha140},
        {"fixt140_bzip2.sdk", kNuThreadFormatBzip2, 143360, kSha140},
        {"fixt800_stored.sdk", kNuThreadFormatUncompressed, 819200, kSha800},
        {"fixt800_lzw2.sdk", kNuThreadFormatLZW2, 819200, kSha800},
        {"fixt800_deflate.sdk", kNuThreadFormatDeflate, 819200, kSha800},
        {"fixt800_bzip2.sdk", kNuThreadFormatBzip2, 819200, kSha800},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // Opened inside the loop, so each archive is closed before the next one is opened.
        ROArchive ar(fDir + "/" + c.file);
        ASSERT_EQ(ar.err, kNuErrNone);
        ASSERT_EQ(ar.NumRecords(), 1u);
        const NuRecord* record = ar.Record(0);
        const NuThread* disk = FindThread(record, kNuThreadIDDiskImage);
        ASSERT_NE(disk, nullptr);
        // Without this check a fixture saved in the wrong format would still pass on its digest,
        // and the codec it stands for would go untested.
        EXPECT_EQ(disk->thThreadFormat, c.format);
        EXPECT_EQ(disk->actualThreadEOF, c.length);
        EXPECT_EQ(record->recStorageType, 512);
        // For a disk image these two fields give the geometry: the storage type is the block size
        // and the extra type the number of blocks, 143360 / 512 = 280 or 819200 / 512 = 1600.
        EXPECT_EQ(record->recExtraType, c.length / 512);
        Bytes data;
        ASSERT_EQ(Extract(ar.archive, disk, &data), kNuErrNone);
        EXPECT_EQ(Sha256Hex(data), c.sha);
    }
}

// Checks the attributes and data fork of two ordinary files, then extracts the first again through
// a converting sink. Only the lengths of the raw forks are compared, not their contents.
TEST_F(NuFXFixtures, FileArchiveIsReadRecordByRecord)
{
    ROArchive ar(fDir + "/files_only.shk");
    ASSERT_EQ(ar.err, kNuErrNone);
    ASSERT_EQ(ar.NumRecords(), 2u);
    struct Expect {
        const char* name;
        uint32_t fileType, auxType, length;
    } expect[] = {{"NOTES", 0x04, 0, 16090}, {"RANDOM", 0x06, 0x2000, 20000}};
    for (uint32_t i = 0; i < 2; i++) {
        SCOPED_TRACE(expect[i].name);
        const NuRecord* record = ar.Record(i);
        EXPECT_STREQ(record->filenameMOR, expect[i].name);
        EXPECT_EQ(record->recFileType, expect[i].fileType);
        EXPECT_EQ(record->recExtraType, expect[i].auxType);
        // A file record must not be taken for a disk, so the lookup by disk-image ID has to come
        // back empty.
        EXPECT_EQ(FindThread(record, kNuThreadIDDiskImage), nullptr);
        const NuThread* fork = FindThread(record, kNuThreadIDDataFork);
        ASSERT_NE(fork, nullptr);
        Bytes data;
        ASSERT_EQ(Extract(ar.archive, fork, &data), kNuErrNone);
        EXPECT_EQ(data.size(), expect[i].length);
    }
    // The text record converts its Apple II line ends on request.
    const NuThread* notes = FindThread(ar.Record(0), kNuThreadIDDataFork);
    // The output buffer is as long as the unconverted fork. That is enough because replacing a CR
    // with an LF swaps one byte for one and never lengthens the text.
    Bytes raw, text(notes->actualThreadEOF);
    ASSERT_EQ(Extract(ar.archive, notes, &raw), kNuErrNone);
    NuDataSink* sink = nullptr;
    ASSERT_EQ(NuCreateDataSinkForBuffer(true, kNuConvertOn, text.data(),
                  static_cast<uint32_t>(text.size()), &sink),
        kNuErrNone);
    ASSERT_EQ(NuExtractThread(ar.archive, notes->threadIdx, sink), kNuErrNone);
    uint32_t count = 0;
    // The count has to be read before the sink is freed. Cutting the buffer to it then drops bytes
    // the sink never wrote, which would otherwise be searched as text.
    NuDataSinkGetOutCount(sink, &count);
    NuFreeDataSink(sink);
    text.resize(count);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\r'), 0);
    // Equal counts mean that each CR became one LF. This holds only while the raw fork has no LF
    // of its own, since such a byte would be counted on the left side alone.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), std::count(raw.begin(), raw.end(), '\r'));
}

// Both records must give the full disk, so the second one's data has to be located correctly
// behind the first's and not read from the same place.
TEST_F(NuFXFixtures, TwoDiskArchiveHoldsTwoCopies)
{
    ROArchive ar(fDir + "/two_disks.shk");
    ASSERT_EQ(ar.err, kNuErrNone);
    ASSERT_EQ(ar.NumRecords(), 2u);
    for (uint32_t i = 0; i < 2; i++) {
        const NuThread* disk = FindThread(ar.Record(i), kNuThreadIDDiskImage);
        ASSERT_NE(disk, nullptr);
        Bytes data;
        ASSERT_EQ(Extract(ar.archive, disk, &data), kNuErrNone);
        EXPECT_EQ(Sha256Hex(data), kSha140) << "record " << i;
    }
}

// Compares in both directions: each data or resource fork found must have a row in the table, and
// each row must be met by a fork. Keys have the form archive|name|fork, with data or rsrc as the
// last part.
TEST_F(NuFXFixtures, FoundArchivesMatchTheirExpectedForks)
{
    // archive, record name, fork -> file type, aux type, length, sha256
    struct Row {
        uint32_t fileType, auxType, length;
        std::string sha;
    };
    std::map<std::string, Row> expected;
    std::ifstream tsv(fDir + "/found/EXPECTED.tsv");
    ASSERT_TRUE(tsv.good());
    std::set<std::string> archives;
    std::string line;
    while (std::getline(tsv, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream in(line);
        std::string archive, name, fork, type, aux, length, sha;
        // Columns are split at tabs in this fixed order. A row cut short leaves the later strings
        // empty, and std::stoul then throws on an empty number instead of letting a zero through.
        std::getline(in, archive, '\t');
        std::getline(in, name, '\t');
        std::getline(in, fork, '\t');
        std::getline(in, type, '\t');
        std::getline(in, aux, '\t');
        std::getline(in, length, '\t');
        std::getline(in, sha, '\t');
        // The types are read as hexadecimal and the length as decimal: an aux column of 2000
        // becomes 8192, while a length column of 2000 stays 2000. A repeated key replaces the
        // earlier row.
        expected[archive + "|" + name + "|" + fork] = {
            static_cast<uint32_t>(std::stoul(type, nullptr, 16)),
            static_cast<uint32_t>(std::stoul(aux, nullptr, 16)),
            static_cast<uint32_t>(std::stoul(length)), sha};
        archives.insert(archive);
    }
    ASSERT_FALSE(expected.empty());

    std::set<std::string> seen;
    std::set<uint16_t> formats;
    for (const std::string& file : archives) {
        SCOPED_TRACE(file);
        ROArchive ar(fDir + "/found/" + file);
        ASSERT_EQ(ar.err, kNuErrNone);
        for (uint32_t i = 0; i < ar.NumRecords(); i++) {
            const NuRecord* record = ar.Record(i);
            std::string name = record->filenameMOR;
            // The low byte of the file system info is the path separator the record was stored
            // with. It is rewritten to a colon to match the table's names: with a low byte of
            // 0x2f, A/B is looked up as A:B.
            const char fssep = static_cast<char>(record->recFileSysInfo & 0xff);
            for (char& c : name) {
                if (c == fssep)
                    c = ':';
            }
            for (uint32_t t = 0; t < NuRecordGetNumThreads(record); t++) {
                const NuThread* thread = NuGetThread(record, t);
                const NuThreadID id = NuGetThreadID(thread);
                // Other threads, such as names and comments, have no row in the table and would
                // fail the lookup below.
                if (id != kNuThreadIDDataFork && id != kNuThreadIDRsrcFork)
                    continue;
                const std::string key =
                    file + "|" + name + "|" + (id == kNuThreadIDDataFork ? "data" : "rsrc");
                SCOPED_TRACE(key);
                auto it = expected.find(key);
                ASSERT_NE(it, expected.end());
                Bytes data;
                ASSERT_EQ(Extract(ar.archive, thread, &data), kNuErrNone);
                EXPECT_EQ(record->recFileType, it->second.fileType);
                EXPECT_EQ(record->recExtraType, it->second.auxType);
                EXPECT_EQ(data.size(), it->second.length);
                EXPECT_EQ(Sha256Hex(data), it->second.sha);
                seen.insert(key);
                formats.insert(thread->thThreadFormat);
            }
            // A record with only a resource fork has an empty data fork.
            const std::string dataKey = file + "|" + name + "|data";
            // The count test comes before expected[dataKey] is used, because operator[] would add
            // a missing row and so upset the size comparison at the end.
            if (FindThread(record, kNuThreadIDDataFork) == nullptr && expected.count(dataKey)) {
                EXPECT_NE(FindThread(record, kNuThreadIDRsrcFork), nullptr) << dataKey;
                EXPECT_EQ(expected[dataKey].length, 0u) << dataKey;
                seen.insert(dataKey);
            }
        }
    }
    // Everything in seen is a key of expected, so equal sizes prove that no row was left
    // unmatched.
    EXPECT_EQ(seen.size(), expected.size());
    EXPECT_TRUE(formats.count(kNuThreadFormatLZW1) && formats.count(kNuThreadFormatLZW2));
}

TEST_F(NuFXFixtures, NestedLZW1AndLZW2ArchivesHoldTheSameFiles)
{
    // UNCOMPRESSED.SHK stores two archives of the same ten files, one per LZW flavour.
    ROArchive outer(fDir + "/found/UNCOMPRESSED.SHK");
    ASSERT_EQ(outer.err, kNuErrNone);
    TempDir dir;
    std::map<std::string, std::map<std::string, std::string>> contents;   // archive -> name -> sha
    for (uint32_t i = 0; i < outer.NumRecords(); i++) {
        const NuRecord* record = outer.Record(i);
        std::string name = record->filenameMOR;
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        if (name.rfind("PRODOS.MSTR-", 0) != 0)
            continue;
        Bytes inner;
        ASSERT_EQ(Extract(outer.archive, FindThread(record, kNuThreadIDDataFork), &inner),
            kNuErrNone);
        // NuOpenRO takes a path, so the inner archive must be written out first. The reader below
        // is destroyed at the end of each pass, well before the folder is removed.
        WriteFile(dir.File(name), inner);
        ROArchive ar(dir.File(name));
        ASSERT_EQ(ar.err, kNuErrNone) << name;
        ASSERT_EQ(ar.NumRecords(), 10u);
        for (uint32_t r = 0; r < 10; r++) {
            const NuRecord* file = ar.Record(r);
            Bytes data;
            ASSERT_EQ(Extract(ar.archive, FindThread(file, kNuThreadIDDataFork), &data),
                kNuErrNone) << file->filenameMOR;
            contents[name][file->filenameMOR] = Sha256Hex(data);
        }
    }
    ASSERT_EQ(contents.size(), 2u);
    // Compares the file names and digests of both maps together, so a file that is missing,
    // renamed or different on either side fails.
    EXPECT_EQ(contents["PRODOS.MSTR-LZW1.SHK"], contents["PRODOS.MSTR-LZW2.SHK"]);
}
