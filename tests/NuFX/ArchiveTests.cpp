/*
 * ArchiveTests.cpp: the archive calls: writing and reading back through a fresh open, rewrites,
 * failed flushes, damaged archives and the rules of the interface.
 */
#include "NufxCodecs.h"
#include "NufxLib.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace NuFXTest;

namespace {

/* An archive opened read-only, closed at the end of the scope. */
class Reader {
public:
    // The open result is kept for the test to assert, because a fatal gtest assertion can't be
    // used in a constructor. Tests check Err() before any other call, since the accessors pass
    // fArchive on without testing it.
    explicit Reader(const std::string& path) { fErr = NuOpenRO(path.c_str(), &fArchive); }
    ~Reader()
    {
        // A failed open leaves fArchive null, so there is nothing to close then.
        if (fArchive != nullptr)
            NuClose(fArchive);
    }
    NuError Err() const { return fErr; }
    NuArchive* Get() const { return fArchive; }
    // EXPECT rather than ASSERT, because a fatal assertion can only return from a void function.
    // If the attribute can't be read, n stays 0 and loops over the records end at once.
    uint32_t NumRecords() const
    {
        NuAttr n = 0;
        EXPECT_EQ(NuGetAttr(fArchive, kNuAttrNumRecords, &n), kNuErrNone);
        return n;
    }
    // Goes from position to record index and from index to record, as the library looks records up
    // by index. Returns null if either step fails. Callers that dereference the result directly
    // rely on the position being below NumRecords(). The caller doesn't free the record, and uses
    // it only while the Reader is open.
    const NuRecord* Record(uint32_t position) const
    {
        NuRecordIdx idx = 0;
        const NuRecord* record = nullptr;
        if (NuGetRecordIdxByPosition(fArchive, position, &idx) != kNuErrNone ||
            NuGetRecord(fArchive, idx, &record) != kNuErrNone)
            return nullptr;
        return record;
    }

private:
    NuArchive* fArchive = nullptr;
    // Has no initialiser because the constructor always sets it.
    NuError fErr;
};

// The names come in position order, so a comparison with a list checks the order of the records as
// well as their names.
std::vector<std::string> NamesOf(const Reader& reader)
{
    std::vector<std::string> names;
    for (uint32_t i = 0; i < reader.NumRecords(); i++)
        names.push_back(reader.Record(i)->filenameMOR);
    return names;
}

// Reports a missing thread or a failed extraction as a non-fatal failure and still returns a
// value. A missing thread gives empty data, so the caller's comparison with non-empty data fails
// too.
Bytes ExtractFork(const Reader& reader, uint32_t position, NuThreadID id = kNuThreadIDDataFork)
{
    Bytes data;
    const NuThread* thread = FindThread(reader.Record(position), id);
    EXPECT_NE(thread, nullptr);
    if (thread != nullptr) {
        EXPECT_EQ(Extract(reader.Get(), thread, &data), kNuErrNone);
    }
    return data;
}

/* Writes an archive of plain files, one data fork each. */
void WriteFileArchive(const TempDir& dir, const std::string& path,
    const std::vector<std::pair<std::string, Bytes>>& files, NuValue compression = kNuCompressLZW2)
{
    // The assertions below return from this helper only, not from the test that called it. A test
    // whose setup failed here goes on and fails again at its own open.
    NuArchive* archive = nullptr;
    ASSERT_EQ(NuOpenRW(path.c_str(), dir.TempTemplate().c_str(), kNuOpenCreat, &archive),
        kNuErrNone);
    ASSERT_EQ(NuSetValue(archive, kNuValueDataCompression, compression), kNuErrNone);
    // The compression is set before the records are queued. The sources may read the buffers in
    // files as late as the flush, so the caller's vector has to live until this function returns.
    for (const auto& [name, data] : files)
        AddRecord(archive, FileDetails(name.c_str(), 0x04, 0), kNuThreadIDDataFork, data);
    ASSERT_EQ(NuFlush(archive, nullptr), kNuErrNone);
    ASSERT_EQ(NuClose(archive), kNuErrNone);
}

/* Patching written archives: little-endian fields and the record header CRC. */
void Put16LE(Bytes& b, size_t at, uint16_t v)
{
    // The low byte goes first, so 0x1234 is stored as 34 12. The caller makes sure that both bytes
    // lie inside b.
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}

void Put32LE(Bytes& b, size_t at, uint32_t v)
{
    // Byte i takes bits 8i to 8i+7. The value 301, which is 0x12d, becomes 2d 01 00 00.
    for (int i = 0; i < 4; i++)
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

void FixRecordCRC(Bytes& b, size_t at, size_t len)
{
    // The CRC sits at offset 4 of the record and covers everything from offset 6 to the end of the
    // header, thread headers included, hence len - 6 bytes. Its seed is 0, while thread data uses
    // 0xffff. Call this after the last change to the header, or the open stops at kNuErrBadRHCRC.
    Put16LE(b, at + 4, NuFX::CalcCRC16(0, b.data() + at + 6, len - 6));
}

} // namespace

/* ---------------------------------------------------------------------------------------------- */

TEST(NuFXArchive, DiskRecordRoundTripsInEveryWritableFormat)
{
    // The stored format is listed apart from the requested compression because the two can differ,
    // as the last case shows.
    struct Case {
        NuValue compression;
        Pattern pattern;
        NuThreadFormat stored;
    } cases[] = {
        {kNuCompressNone, Pattern::Disk, kNuThreadFormatUncompressed},
        {kNuCompressLZW1, Pattern::Disk, kNuThreadFormatLZW1},
        {kNuCompressLZW2, Pattern::Disk, kNuThreadFormatLZW2},
        {kNuCompressDeflate, Pattern::Disk, kNuThreadFormatDeflate},
        {kNuCompressBzip2, Pattern::Disk, kNuThreadFormatBzip2},
        // Data that doesn't shrink is kept as it is.
        {kNuCompressLZW2, Pattern::Random, kNuThreadFormatUncompressed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "compression " << c.compression);
        // A fresh directory for each case lets the listing below expect exactly one file.
        TempDir dir;
        const std::string path = dir.File("disk.sdk");
        const Bytes disk = MakeData(c.pattern, 143360, c.compression);
        WriteDiskArchive(path, dir.TempTemplate(), disk, c.compression);
        // Any temporary file left in this directory by the write would show up here.
        EXPECT_EQ(ListDir(dir.Path()), std::vector<std::string>{"disk.sdk"});

        Reader reader(path);
        ASSERT_EQ(reader.Err(), kNuErrNone);
        ASSERT_EQ(reader.NumRecords(), 1u);
        const NuRecord* record = reader.Record(0);
        EXPECT_STREQ(record->filenameMOR, "NEW.DISK");
        EXPECT_EQ(record->recVersionNumber, 3);
        EXPECT_EQ(record->recFileSysInfo, ':');
        EXPECT_EQ(record->recAccess, 0xe3u);
        // Disk records count blocks in the extra type and keep the block size in the storage type:
        // 280 * 512 = 143360.
        EXPECT_EQ(record->recExtraType, 280u);
        EXPECT_EQ(record->recStorageType, 512);
        const NuThread* thread = FindThread(record, kNuThreadIDDiskImage);
        ASSERT_NE(thread, nullptr);
        EXPECT_EQ(thread->thThreadFormat, c.stored);
        // This is the expanded length, whatever the format. The packed length is in
        // thCompThreadEOF.
        EXPECT_EQ(thread->thThreadEOF, disk.size());
        // The CRC is taken over the expanded data with seed 0xffff, so the same expectation holds
        // for all the formats in the table.
        EXPECT_EQ(thread->thThreadCRC, NuFX::CalcCRC16(0xffff, disk.data(), disk.size()));
        Bytes out;
        ASSERT_EQ(Extract(reader.Get(), thread, &out), kNuErrNone);
        EXPECT_TRUE(out == disk);
    }
}

TEST(NuFXArchive, DiskThreadsAreCheckedTheWayTheirArchiverWroteThem)
{
    // A disk whose last 10,000 bytes are zeros, so an archiver may leave them out of the thread.
    constexpr uint32_t kDiskLen = 143360, kShortLen = kDiskLen - 10000;
    Bytes disk = MakeData(Pattern::Disk, kDiskLen, 7);
    // The zeros start at 143360 - 10000 = 133360. A thread that claims only 133360 bytes can
    // therefore still stand for the whole disk, if the reader fills the rest with zeros.
    std::fill(disk.begin() + kShortLen, disk.end(), 0);
    // Archivers differ in what they summed for a short thread, so both CRCs are computed and the
    // cases accept either one.
    const uint16_t crcWhole = NuFX::CalcCRC16(0xffff, disk.data(), kDiskLen);
    const uint16_t crcShort = NuFX::CalcCRC16(0xffff, disk.data(), kShortLen);

    struct Patch {
        // The defaults are what the writer stores for this disk, so a case lists values only up to
        // the last one it changes.
        uint16_t version = 3, storageType = 512;
        uint32_t threadEOF = kDiskLen;
        // An int, so that -1 lies outside the 16-bit range of real CRCs.
        int crc = -1;              // -1 keeps the CRC the writer stored
        bool damageData = false;
    };
    struct Case {
        const char* what;
        NuValue compression;
        Patch patch;
        bool intact;
    } cases[] = {
        {"LZW/2, short thread, CRC of the whole disk", kNuCompressLZW2, {3, 512, kShortLen, crcWhole},
            true},
        {"LZW/2, short thread, CRC of the stored bytes", kNuCompressLZW2,
            {3, 512, kShortLen, crcShort}, true},
        {"LZW/2, short thread, CRC that fits neither", kNuCompressLZW2,
            {3, 512, kShortLen, crcWhole ^ 0x0100}, false},
        {"LZW/2, short thread, damaged data", kNuCompressLZW2,
            {3, 512, kShortLen, crcWhole, true}, false},
        // Early archivers: version 1, a ProDOS storage type for 512-byte blocks, no length.
        {"LZW/1, version 1, storage type 2, length 0", kNuCompressLZW1, {1, 2, 0}, true},
        {"LZW/1, version 1, storage type 2, length 0, damaged data", kNuCompressLZW1,
            {1, 2, 0, -1, true}, false},
        {"uncompressed, version 1, storage type 1, length 0", kNuCompressNone, {1, 1, 0}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string path = dir.File("disk.sdk");
        WriteDiskArchive(path, dir.TempTemplate(), disk, c.compression);
        // The file is changed in memory and written back after the Reader in the inner scope has
        // closed it. That Reader serves only to find the offsets.
        Bytes bytes = ReadFile(path);
        // Zero can mean "not found" for threadAt, because the master header occupies the start of
        // the file.
        size_t recAt = 0, recLen = 0, threadAt = 0, dataAt = 0, dataLen = 0;
        {
            Reader reader(path);
            ASSERT_EQ(reader.Err(), kNuErrNone);
            const NuRecord* record = reader.Record(0);
            recAt = static_cast<size_t>(record->fileOffset);
            recLen = record->recHeaderLength;
            // The thread headers follow the attribute section and the filename, 16 bytes apiece.
            // The offset moves along with the thread number, also past threads that aren't the
            // disk image.
            size_t at = recAt + record->recAttribCount + record->recFilenameLength;
            for (uint32_t i = 0; i < NuRecordGetNumThreads(record); i++, at += 16) {
                const NuThread* thread = NuGetThread(record, i);
                if (NuGetThreadID(thread) == kNuThreadIDDiskImage) {
                    threadAt = at;
                    dataAt = static_cast<size_t>(thread->fileOffset);
                    dataLen = thread->thCompThreadEOF;
                }
            }
            ASSERT_NE(threadAt, 0u);
        }
        // The version is at offset 8 and the storage type at offset 30 of the record. In the
        // 16-byte thread header, the CRC is at offset 6 and the expanded length at offset 8.
        Put16LE(bytes, recAt + 8, c.patch.version);
        Put16LE(bytes, recAt + 30, c.patch.storageType);
        Put32LE(bytes, threadAt + 8, c.patch.threadEOF);
        if (c.patch.crc >= 0)
            Put16LE(bytes, threadAt + 6, static_cast<uint16_t>(c.patch.crc));
        // Has to follow all four header patches. Without it each case would fail on the header CRC
        // and never reach the thread checks.
        FixRecordCRC(bytes, recAt, recLen);
        // The thread data lies outside the range of the header CRC, so this damage gets past the
        // open and shows only on extraction. The byte is in the middle of the packed data, and XOR
        // with a nonzero value always changes it.
        if (c.patch.damageData)
            bytes[dataAt + dataLen / 2] ^= 0x21;
        WriteFile(path, bytes);

        Reader reader(path);
        ASSERT_EQ(reader.Err(), kNuErrNone);
        const NuThread* thread = FindThread(reader.Record(0), kNuThreadIDDiskImage);
        ASSERT_NE(thread, nullptr);
        // The full length is expected whether the thread header says 143360, 133360 or 0. The
        // block count in the record isn't patched, and 280 blocks of 512 bytes still give 143360.
        EXPECT_EQ(thread->actualThreadEOF, kDiskLen);
        Bytes out;
        const NuError err = Extract(reader.Get(), thread, &out);
        if (c.intact) {
            ASSERT_EQ(err, kNuErrNone);
            // The comparison includes the last 10,000 zeros, so for a short thread it also proves
            // that they were filled in.
            EXPECT_TRUE(out == disk);
        } else {
            // Damaged codes may be caught by the expander before any CRC is reached.
            EXPECT_TRUE(err == kNuErrBadThreadCRC || err == kNuErrBadDataCRC ||
                err == kNuErrBadData)
                << "error " << err;
        }
    }
}

TEST(NuFXArchive, DefaultCompressionIsLZW2)
{
    TempDir dir;
    NuArchive* archive = nullptr;
    ASSERT_EQ(NuOpenRW(dir.File("a.shk").c_str(), dir.TempTemplate().c_str(), kNuOpenCreat,
                  &archive),
        kNuErrNone);
    // The setting is read before anything changes it, and the thread format checked after the
    // reopen shows that it was really applied.
    NuValue value = 0;
    ASSERT_EQ(NuGetValue(archive, kNuValueDataCompression, &value), kNuErrNone);
    EXPECT_EQ(value, static_cast<NuValue>(kNuCompressLZW2));
    // Must outlive the NuClose below, which is where the queued data gets written.
    const Bytes zeros(819200, 0);
    AddRecord(archive, DiskDetails("BLANK", 819200), kNuThreadIDDiskImage, zeros);
    ASSERT_EQ(NuClose(archive), kNuErrNone);   // closing flushes what is queued

    Reader reader(dir.File("a.shk"));
    ASSERT_EQ(reader.Err(), kNuErrNone);
    const NuThread* thread = FindThread(reader.Record(0), kNuThreadIDDiskImage);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(thread->thThreadFormat, kNuThreadFormatLZW2);
    // 819200 zeros are 200 chunks of 4096 bytes, so the limit of 10000 allows under 50 bytes for
    // each chunk. Storing the chunks unpacked would exceed it many times over.
    EXPECT_LT(thread->thCompThreadEOF, 10000u);
}

TEST(NuFXArchive, ReplacingTheDiskRecordKeepsOneRecord)
{
    // The disk container's cycle: create over an empty file, then flush twice, each time
    // deleting the record at position 0 and adding a fresh one.
    TempDir dir;
    const std::string path = dir.File("image.sdk");
    // With kNuOpenCreat an existing file of length 0 is taken as a new archive. The read-only open
    // refuses such a file, as OpenRules shows.
    WriteFile(path, {});
    NuArchive* archive = nullptr;
    ASSERT_EQ(NuOpenRW(path.c_str(), dir.TempTemplate().c_str(), kNuOpenCreat, &archive),
        kNuErrNone);
    Bytes disk = MakeData(Pattern::Disk, 143360, 1);
    NuThreadIdx threadIdx = AddRecord(archive, DiskDetails("NEW.DISK", 143360),
        kNuThreadIDDiskImage, disk);
    ASSERT_EQ(NuFlush(archive, nullptr), kNuErrNone);

    for (int round = 2; round <= 3; round++) {
        SCOPED_TRACE(round);
        // The index is looked up again in each round, because the record of the round before is
        // the one to be replaced.
        NuRecordIdx first = 0;
        ASSERT_EQ(NuGetRecordIdxByPosition(archive, 0, &first), kNuErrNone);
        ASSERT_EQ(NuDeleteRecord(archive, first), kNuErrNone);
        // The buffer may be overwritten here because the previous flush has finished reading it.
        // Between AddRecord and NuFlush it must stay unchanged.
        disk = MakeData(Pattern::Disk, 143360, static_cast<uint32_t>(round));
        threadIdx = AddRecord(archive, DiskDetails("NEW.DISK", 143360), kNuThreadIDDiskImage,
            disk);
        uint32_t status = 0;
        ASSERT_EQ(NuFlush(archive, &status), kNuErrNone);
        // The status is a second result beside the return value and tells whether the archive was
        // updated.
        EXPECT_EQ(status, kNuFlushSucceeded);
        NuAttr count = 0;
        ASSERT_EQ(NuGetAttr(archive, kNuAttrNumRecords, &count), kNuErrNone);
        // One deletion and one addition in the same flush: 1 - 1 + 1 = 1. A delete that was
        // dropped would give 2.
        EXPECT_EQ(count, 1u);
    }
    // The thread index from NuAddThread still names the thread after the flush.
    Bytes back(disk.size());
    // The sink writes straight into back, which is sized to hold exactly the whole disk. A shorter
    // buffer would be refused with kNuErrBufferOverrun.
    NuDataSink* sink = nullptr;
    ASSERT_EQ(NuCreateDataSinkForBuffer(true, kNuConvertOff, back.data(),
                  static_cast<uint32_t>(back.size()), &sink),
        kNuErrNone);
    EXPECT_EQ(NuExtractThread(archive, threadIdx, sink), kNuErrNone);
    NuFreeDataSink(sink);
    EXPECT_TRUE(back == disk);
    ASSERT_EQ(NuClose(archive), kNuErrNone);

    Reader reader(path);
    ASSERT_EQ(reader.Err(), kNuErrNone);
    ASSERT_EQ(reader.NumRecords(), 1u);
    // The disk of round 3 is expected, read from the file by a new handle rather than through the
    // one that wrote it.
    EXPECT_TRUE(ExtractFork(reader, 0, kNuThreadIDDiskImage) == disk);
    EXPECT_EQ(ListDir(dir.Path()), std::vector<std::string>{"image.sdk"});
}

TEST(NuFXArchive, DeleteAndAddRewriteKeepsTheOtherRecords)
{
    TempDir dir;
    const std::string path = dir.File("files.shk");
    // The four buffers differ in pattern, length and seed, so data attached to the wrong record
    // can't compare equal.
    const Bytes a = MakeData(Pattern::Text, 5000, 1), b = MakeData(Pattern::Random, 3000, 2),
                c = MakeData(Pattern::Disk, 9000, 3), d = MakeData(Pattern::Text, 100, 4);
    WriteFileArchive(dir, path, {{"ALPHA", a}, {"BETA", b}, {"GAMMA", c}});

    NuArchive* archive = nullptr;
    ASSERT_EQ(NuOpenRW(path.c_str(), dir.TempTemplate().c_str(), 0, &archive), kNuErrNone);
    // Indices are taken before the changes so that they can be tried again after the flush, when
    // the positions have shifted.
    NuRecordIdx alpha = 0, beta = 0;
    ASSERT_EQ(NuGetRecordIdxByPosition(archive, 0, &alpha), kNuErrNone);
    ASSERT_EQ(NuGetRecordIdxByPosition(archive, 1, &beta), kNuErrNone);
    ASSERT_EQ(NuDeleteRecord(archive, beta), kNuErrNone);
    // A queued deletion already hides the record from a second delete, although the file and the
    // record count still include it.
    EXPECT_EQ(NuDeleteRecord(archive, beta), kNuErrRecIdxNotFound);
    NuRecordIdx delta = 0;
    AddRecord(archive, FileDetails("DIR:DELTA", 0x06, 0x2000), kNuThreadIDDataFork, d, &delta);
    // Positions count what is in the file until the flush.
    NuAttr count = 0;
    ASSERT_EQ(NuGetAttr(archive, kNuAttrNumRecords, &count), kNuErrNone);
    EXPECT_EQ(count, 3u);
    ASSERT_EQ(NuFlush(archive, nullptr), kNuErrNone);
    // Again 3, since 3 - 1 + 1 = 3. The count alone can't tell whether the flush did anything; the
    // list of names further down does.
    ASSERT_EQ(NuGetAttr(archive, kNuAttrNumRecords, &count), kNuErrNone);
    EXPECT_EQ(count, 3u);

    // Indices survive the rewrite and point at the moved data.
    const NuRecord* record = nullptr;
    ASSERT_EQ(NuGetRecord(archive, alpha, &record), kNuErrNone);
    EXPECT_STREQ(record->filenameMOR, "ALPHA");
    Bytes out;
    ASSERT_EQ(Extract(archive, FindThread(record, kNuThreadIDDataFork), &out), kNuErrNone);
    EXPECT_EQ(out, a);
    // The index of the deleted record stays unknown after the flush and isn't handed on to DELTA.
    EXPECT_EQ(NuGetRecord(archive, beta, &record), kNuErrRecIdxNotFound);
    ASSERT_EQ(NuGetRecord(archive, delta, &record), kNuErrNone);
    EXPECT_EQ(record->recExtraType, 0x2000u);
    ASSERT_EQ(NuClose(archive), kNuErrNone);

    Reader reader(path);
    ASSERT_EQ(reader.Err(), kNuErrNone);
    // The surviving records keep their order and the new one goes to the end.
    EXPECT_EQ(NamesOf(reader), (std::vector<std::string>{"ALPHA", "GAMMA", "DIR:DELTA"}));
    EXPECT_EQ(ExtractFork(reader, 0), a);
    EXPECT_EQ(ExtractFork(reader, 1), c);
    EXPECT_EQ(ExtractFork(reader, 2), d);
    const NuMasterHeader* master = nullptr;
    ASSERT_EQ(NuGetMasterHeader(reader.Get(), &master), kNuErrNone);
    // The master header has to agree with the file as rewritten, both in total length and in the
    // number of records.
    EXPECT_EQ(master->mhMasterEOF, ReadFile(path).size());
    EXPECT_EQ(master->mhTotalRecords, 3u);
}

TEST(NuFXArchive, FailedFlushLeavesTheArchiveIntact)
{
    TempDir dir;
    const std::string path = dir.File("keep.shk");
    const Bytes a = MakeData(Pattern::Text, 20000, 1);
    WriteFileArchive(dir, path, {{"ALPHA", a}, {"BETA", a}});
    // The later comparisons are against the exact bytes, so even a changed date in a header would
    // count as a change.
    const Bytes before = ReadFile(path);

    // The temporary file can't be made.
    {
        NuArchive* archive = nullptr;
        // The directory "missing" doesn't exist. The open still succeeds, because the temporary
        // file is first needed at the flush.
        const std::string badTemplate = dir.File("missing/DItmp_XXXXXX");
        ASSERT_EQ(NuOpenRW(path.c_str(), badTemplate.c_str(), 0, &archive), kNuErrNone);
        NuRecordIdx first = 0;
        ASSERT_EQ(NuGetRecordIdxByPosition(archive, 0, &first), kNuErrNone);
        ASSERT_EQ(NuDeleteRecord(archive, first), kNuErrNone);
        AddRecord(archive, FileDetails("NEW", 0x04, 0), kNuThreadIDDataFork, a);
        uint32_t status = 0;
        EXPECT_EQ(NuFlush(archive, &status), kNuErrFileOpen);
        EXPECT_EQ(status, kNuFlushAborted);
        // Nothing was lost in memory either; closing would try again, so abort first.
        NuAttr count = 0;
        ASSERT_EQ(NuGetAttr(archive, kNuAttrNumRecords, &count), kNuErrNone);
        // Still the two records of the file: neither the queued deletion nor the queued addition
        // shows in the count.
        EXPECT_EQ(count, 2u);
        // NuClose flushes first, so it fails for the same reason and leaves the archive open. The
        // handle stays valid for NuAbort, which drops the queued changes, and after that the close
        // has nothing left to write.
        EXPECT_EQ(NuClose(archive), kNuErrFileOpen);
        ASSERT_EQ(NuAbort(archive), kNuErrNone);
        ASSERT_EQ(NuClose(archive), kNuErrNone);
    }
    EXPECT_TRUE(ReadFile(path) == before);

    // The disk fills up half way through the rewrite (a file size limit in a child process).
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // By default SIGXFSZ ends the process at the first write past the limit. When it is
        // ignored, the write fails with an error instead, which the library can report.
        signal(SIGXFSZ, SIG_IGN);
        // The old archive fits with 4000 bytes to spare, so the rewrite can get under way. The
        // 100,000 bytes of the new record can't fit.
        struct rlimit limit = {before.size() + 4000, before.size() + 4000};
        setrlimit(RLIMIT_FSIZE, &limit);
        NuArchive* archive = nullptr;
        if (NuOpenRW(path.c_str(), dir.TempTemplate().c_str(), 0, &archive) != kNuErrNone)
            _exit(10);
        // No compression, so the amount to be written doesn't depend on how well the data packs.
        NuSetValue(archive, kNuValueDataCompression, kNuCompressNone);
        Bytes big = MakeData(Pattern::Random, 100000, 9);
        NuRecordIdx idx = 0;
        NuDataSource* source = nullptr;
        NuFileDetails details = FileDetails("BIG", 0x06, 0);
        // The child uses exit codes instead of gtest assertions: a failure recorded in its copy of
        // the process wouldn't reach the parent. Code 10 means the open failed, 11 the queueing,
        // and 12 an unexpected result of the flush.
        if (NuAddRecord(archive, &details, &idx) != kNuErrNone ||
            NuCreateDataSourceForBuffer(kNuThreadFormatUncompressed, 0, big.data(), 0,
                static_cast<long>(big.size()), nullptr, &source) != kNuErrNone ||
            NuAddThread(archive, idx, kNuThreadIDDataFork, source, nullptr) != kNuErrNone)
            _exit(11);
        uint32_t status = 0;
        NuError err = NuFlush(archive, &status);
        // _exit ends the child here, without exit handlers, without flushing output buffers copied
        // from the parent and before dir goes out of scope. Returning would run the rest of the
        // test a second time.
        _exit(err == kNuErrFileWrite && status == kNuFlushAborted ? 0 : 12);
    }
    int wstatus = 0;
    ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
    // The exit status means something only if the child ended by itself. A child killed by a
    // signal is caught here.
    ASSERT_TRUE(WIFEXITED(wstatus));
    EXPECT_EQ(WEXITSTATUS(wstatus), 0);
    EXPECT_TRUE(ReadFile(path) == before);
    // The half-written temporary file must be gone as well, not just the archive unharmed.
    EXPECT_EQ(ListDir(dir.Path()), std::vector<std::string>{"keep.shk"});
}

TEST(NuFXArchive, DamagedArchivesAreRefused)
{
    TempDir dir;
    const std::string good = dir.File("good.shk");
    const Bytes text = MakeData(Pattern::Text, 6000, 1), small = MakeData(Pattern::Random, 300, 2);
    {
        NuArchive* archive = nullptr;
        ASSERT_EQ(NuOpenRW(good.c_str(), dir.TempTemplate().c_str(), kNuOpenCreat, &archive),
            kNuErrNone);
        AddRecord(archive, FileDetails("ALPHA", 4, 0), kNuThreadIDDataFork, text);
        // Changed between the two additions: the cases below count on ALPHA being packed with
        // LZW/2 and BETA being stored as it is.
        ASSERT_EQ(NuSetValue(archive, kNuValueDataCompression, kNuCompressNone), kNuErrNone);
        AddRecord(archive, FileDetails("BETA", 6, 0), kNuThreadIDDataFork, small);
        ASSERT_EQ(NuClose(archive), kNuErrNone);
    }
    const Bytes base = ReadFile(good);
    // The offsets are copied out while the archive is open, since the records they come from are
    // reached through the Reader.
    size_t rec1 = 0, rec1Header = 0, rec1Data = 0, rec2 = 0, rec2Header = 0, rec2Data = 0;
    size_t rec1DataThread = 0, rec2DataThread = 0;
    {
        Reader reader(good);
        ASSERT_EQ(reader.Err(), kNuErrNone);
        const NuRecord* r1 = reader.Record(0);
        const NuRecord* r2 = reader.Record(1);
        rec1 = static_cast<size_t>(r1->fileOffset);
        rec1Header = r1->recHeaderLength;
        rec1Data = static_cast<size_t>(FindThread(r1, kNuThreadIDDataFork)->fileOffset);
        rec1DataThread = rec1 + rec1Header - 16;     // the data thread is the last header
        rec2 = static_cast<size_t>(r2->fileOffset);
        rec2Data = static_cast<size_t>(FindThread(r2, kNuThreadIDDataFork)->fileOffset);
        rec2Header = r2->recHeaderLength;
        rec2DataThread = rec2 + rec2Header - 16;
    }
    // The master header CRC is at offset 6 and covers the 40 bytes from offset 8 to the end of the
    // 48-byte header, with seed 0. Cases that change a field on purpose call this, so that the
    // check of that field is reached and not just the CRC check.
    auto fixMaster = [](Bytes& b) {
        uint16_t crc = NuFX::CalcCRC16(0, b.data() + 8, 40);
        b[6] = static_cast<uint8_t>(crc);
        b[7] = static_cast<uint8_t>(crc >> 8);
    };
    auto fixRecord = FixRecordCRC;
    auto put32 = Put32LE;

    // A case edits a copy of the good archive and names the error expected from the open. The two
    // extraction errors matter only if the open is expected to succeed.
    struct Case {
        const char* what;
        std::function<void(Bytes&)> damage;
        NuError openErr;
        NuError alphaErr = kNuErrNone;  // extracting ALPHA's and BETA's data, once open
        NuError betaErr = kNuErrNone;
    } cases[] = {
        {"empty file", [](Bytes& b) { b.clear(); }, kNuErrNotNuFX},
        {"cut in the master header", [](Bytes& b) { b.resize(20); }, kNuErrNotNuFX},
        {"cut in a record header", [&](Bytes& b) { b.resize(rec1 + 30); }, kNuErrBadRecord},
        {"cut in the thread headers", [&](Bytes& b) { b.resize(rec1 + rec1Header - 5); },
            kNuErrBadRecord},
        {"cut in thread data", [&](Bytes& b) { b.resize(rec1Data + 10); }, kNuErrBadRecord},
        {"second record missing", [&](Bytes& b) { b.resize(rec2 + 2); }, kNuErrRecHdrNotFound},
        {"last byte missing", [](Bytes& b) { b.pop_back(); }, kNuErrBadRecord},
        {"master header byte", [](Bytes& b) { b[12] ^= 1; }, kNuErrBadMHCRC},
        {"record header byte", [&](Bytes& b) { b[rec1 + 22] ^= 1; }, kNuErrBadRHCRC},
        {"thread header byte", [&](Bytes& b) { b[rec1DataThread + 2] ^= 1; }, kNuErrBadRHCRC},
        {"second record ID", [&](Bytes& b) { b[rec2] ^= 1; }, kNuErrRecHdrNotFound},
        {"master version 3",
            [&](Bytes& b) {
                // Offset 28 holds the low byte of the master version.
                b[28] = 3;
                fixMaster(b);
            },
            kNuErrBadMHVersion},
        {"a million records",
            [&](Bytes& b) {
                // Offset 8 holds the record count, and the file has only two records. With the CRC
                // made right, the false count has to be noticed when the records run out.
                put32(b, 8, 1000000);
                fixMaster(b);
            },
            kNuErrBadRecord},
        {"compression bomb: LZW/2 thread claims 2 GB",
            [&](Bytes& b) {
                // 0x7fffffff is 2,147,483,647 bytes, claimed by a thread that holds 6000. The open
                // itself must refuse it, before any caller sizes a buffer by that length.
                put32(b, rec1DataThread + 8, 0x7fffffff);
                fixRecord(b, rec1, rec1Header);
            },
            kNuErrBadRecord},
        {"stored thread longer than its data",
            [&](Bytes& b) {
                // BETA is stored uncompressed with 300 bytes, so both of its lengths must agree.
                // Claiming 301 tests the limit with the smallest possible excess.
                put32(b, rec2DataThread + 8, 301);
                fixRecord(b, rec2, rec2Header);
            },
            kNuErrBadRecord},
        {"huge thread count",
            [&](Bytes& b) {
                // Offset 10 of the record holds the thread count. 0x10000000 headers of 16 bytes
                // come to exactly 2^32 bytes, which is 0 in 32-bit arithmetic, so a size check
                // done in 32 bits would let it pass.
                put32(b, rec1 + 10, 0x10000000);
                fixRecord(b, rec1, rec1Header);
            },
            kNuErrBadRecord},
        {"LZW/2 data byte", [&](Bytes& b) { b[rec1Data + 40] ^= 0x55; }, kNuErrNone,
            kNuErrBadThreadCRC, kNuErrNone},
        {"stored data byte", [&](Bytes& b) { b[rec2Data + 7] ^= 0x01; }, kNuErrNone, kNuErrNone,
            kNuErrBadThreadCRC},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from the undamaged bytes, so damage doesn't add up. All cases write to
        // the same path, and the Reader of the case before has closed it by then.
        Bytes damaged = base;
        c.damage(damaged);
        const std::string path = dir.File("damaged.shk");
        WriteFile(path, damaged);
        Reader reader(path);
        ASSERT_EQ(reader.Err(), c.openErr);
        if (c.openErr != kNuErrNone) {
            // A failed open must leave the pointer null, as the Reader's destructor closes
            // whatever isn't.
            EXPECT_EQ(reader.Get(), nullptr);
            continue;
        }
        Bytes out;
        NuError alphaErr =
            Extract(reader.Get(), FindThread(reader.Record(0), kNuThreadIDDataFork), &out);
        // Damaged LZW may also be caught by the expander before the CRC is reached.
        if (!(c.alphaErr == kNuErrBadThreadCRC && alphaErr == kNuErrBadData)) {
            EXPECT_EQ(alphaErr, c.alphaErr);
        }
        // BETA is extracted even when ALPHA was damaged, and the other way round: a bad thread
        // must not spoil its neighbour or the open archive.
        EXPECT_EQ(Extract(reader.Get(), FindThread(reader.Record(1), kNuThreadIDDataFork), &out),
            c.betaErr);
        if (c.betaErr == kNuErrBadThreadCRC) {
            // Asked to, the library hands out what it has.
            ASSERT_EQ(NuSetValue(reader.Get(), kNuValueIgnoreCRC, 1), kNuErrNone);
            EXPECT_EQ(Extract(reader.Get(), FindThread(reader.Record(1), kNuThreadIDDataFork),
                          &out),
                kNuErrNone);
            // A stored thread has no coding, so the byte changed at rec2Data + 7 is byte 7 of the
            // output. It has to come out damaged, which shows that the data was passed on as
            // found.
            EXPECT_EQ(out[7], small[7] ^ 0x01);
        }
    }
}

TEST(NuFXArchive, ReadOnlyArchivesAreNeverChanged)
{
    TempDir dir;
    const std::string path = dir.File("ro.sdk");
    WriteDiskArchive(path, dir.TempTemplate(), MakeData(Pattern::Disk, 143360, 5), kNuCompressLZW2);
    // Taken before the open, so that a change made by opening or reading would show as well.
    const Bytes before = ReadFile(path);

    Reader reader(path);
    ASSERT_EQ(reader.Err(), kNuErrNone);
    Bytes data = ExtractFork(reader, 0, kNuThreadIDDiskImage);
    EXPECT_EQ(data.size(), 143360u);
    // 512 bytes is one whole block, so the details are valid and the refusal can only come from
    // the read-only open.
    NuFileDetails details = DiskDetails("X", 512);
    NuRecordIdx idx = 0;
    EXPECT_EQ(NuAddRecord(reader.Get(), &details, &idx), kNuErrArchiveRO);
    EXPECT_EQ(NuDeleteRecord(reader.Get(), reader.Record(0)->recordIdx), kNuErrArchiveRO);
    uint32_t status = 0;
    EXPECT_EQ(NuFlush(reader.Get(), &status), kNuErrArchiveRO);
    // A read-only archive has a status of its own, apart from kNuFlushAborted, which stands for a
    // flush that was tried and failed.
    EXPECT_EQ(status, kNuFlushReadOnly);
    // Nothing could be queued, and an abort with nothing to drop still succeeds.
    EXPECT_EQ(NuAbort(reader.Get()), kNuErrNone);
    EXPECT_EQ(ListDir(dir.Path()), std::vector<std::string>{"ro.sdk"});
    EXPECT_TRUE(ReadFile(path) == before);
}

TEST(NuFXArchive, OpenRules)
{
    TempDir dir;
    NuArchive* archive = nullptr;
    const std::string missing = dir.File("none.shk");
    EXPECT_EQ(NuOpenRO(missing.c_str(), &archive), kNuErrFileNotFound);
    EXPECT_EQ(NuOpenRW(missing.c_str(), dir.TempTemplate().c_str(), 0, &archive),
        kNuErrFileNotFound);
    EXPECT_EQ(NuOpenRO(dir.Path().c_str(), &archive), kNuErrNotRegularFile);
    // None of the three failed opens may store a handle.
    EXPECT_EQ(archive, nullptr);

    // A new archive exists on disk only after something is flushed into it.
    ASSERT_EQ(NuOpenRW(missing.c_str(), dir.TempTemplate().c_str(), kNuOpenCreat, &archive),
        kNuErrNone);
    ASSERT_EQ(NuClose(archive), kNuErrNone);
    EXPECT_FALSE(FileExists(missing));

    WriteFileArchive(dir, dir.File("x.shk"), {{"A", {1, 2, 3}}});
    // The file is a valid archive and would open without kNuOpenExcl; that flag alone turns its
    // existence into an error.
    EXPECT_EQ(NuOpenRW(dir.File("x.shk").c_str(), dir.TempTemplate().c_str(),
                  kNuOpenCreat | kNuOpenExcl, &archive),
        kNuErrFileExists);
    WriteFile(dir.File("empty"), {});
    EXPECT_EQ(NuOpenRO(dir.File("empty").c_str(), &archive), kNuErrNotNuFX);
    // Only a file of length 0 counts as new. Other contents are refused even with kNuOpenCreat, so
    // a file that isn't an archive doesn't get overwritten.
    WriteFile(dir.File("text"), Bytes(100, 'A'));
    EXPECT_EQ(NuOpenRW(dir.File("text").c_str(), dir.TempTemplate().c_str(), kNuOpenCreat,
                  &archive),
        kNuErrNotNuFX);
}

TEST(NuFXArchive, RewriteKeepsTheFileMode)
{
    TempDir dir;
    const std::string path = dir.File("mode.shk");
    WriteFileArchive(dir, path, {{"A", {1, 2, 3}}});
    // Set with chmod after the file exists, so the umask of the test run has no influence on the
    // mode.
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    NuArchive* archive = nullptr;
    ASSERT_EQ(NuOpenRW(path.c_str(), dir.TempTemplate().c_str(), 0, &archive), kNuErrNone);
    const Bytes more = {4, 5};      // must outlive the flush in NuClose
    AddRecord(archive, FileDetails("B", 4, 0), kNuThreadIDDataFork, more);
    ASSERT_EQ(NuClose(archive), kNuErrNone);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask drops the file type and keeps the permission bits along with setuid, setgid and
    // sticky. If the rewrite puts a new file in place of the old one, the old mode has to be
    // carried over to it.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(NuFXArchive, InterfaceRules)
{
    // Each variable starts with a value other than the expected one. For bug that has to be
    // nonzero, since 0 is expected.
    int32_t major = 0, minor = 0, bug = -1;
    ASSERT_EQ(NuGetVersion(&major, &minor, &bug, nullptr, nullptr), kNuErrNone);
    EXPECT_EQ(major, 3);
    EXPECT_EQ(minor, 1);
    EXPECT_EQ(bug, 0);
    EXPECT_STRNE(NuStrError(kNuErrBadMHCRC), NuStrError(kNuErrBadRHCRC));
    // The values are compared with plain numbers, so inserting or reordering error codes fails
    // here even though code that uses the names would still compile.
    EXPECT_EQ(kNuErrBadMHCRC, -45);
    EXPECT_EQ(kNuErrBadRHCRC, -46);
    EXPECT_EQ(kNuErrBadThreadCRC, -47);
    EXPECT_EQ(kNuErrBadDataCRC, -48);
    EXPECT_EQ(kNuErrBadFormat, -50);
    EXPECT_EQ(kNuErrBadData, -51);

    TempDir dir;
    const std::string path = dir.File("rules.shk");
    WriteFileArchive(dir, path, {{"OLD", {1, 2, 3}}});
    NuArchive* archive = nullptr;
    ASSERT_EQ(NuOpenRW(path.c_str(), dir.TempTemplate().c_str(), 0, &archive), kNuErrNone);

    // Messages reach the archive's handler.
    static std::vector<NuError> gotErrors;
    gotErrors.clear();
    NuSetErrorMessageHandler(archive, [](NuArchive*, void* arg) {
        gotErrors.push_back(static_cast<NuErrorMessage*>(arg)->err);
        return kNuOK;
    });

    // Formats that can only be read are refused as a setting, and the old one stays.
    EXPECT_EQ(NuSetValue(archive, kNuValueDataCompression, kNuCompressSQ), kNuErrBadFormat);
    EXPECT_EQ(NuSetValue(archive, kNuValueDataCompression, kNuCompressLZC16), kNuErrBadFormat);
    // Exactly one message for each of the two refusals.
    EXPECT_EQ(gotErrors, std::vector<NuError>(2, kNuErrBadFormat));
    NuValue value = 0;
    NuGetValue(archive, kNuValueDataCompression, &value);
    EXPECT_EQ(value, static_cast<NuValue>(kNuCompressLZW2));

    const Bytes data(1024, 7);
    // Each call makes a new source over the same 1024 bytes. The buffer is captured by reference
    // and has to live until the flush further down.
    auto source = [&data]() {
        NuDataSource* s = nullptr;
        EXPECT_EQ(NuCreateDataSourceForBuffer(kNuThreadFormatUncompressed, 0, data.data(), 0,
                      static_cast<long>(data.size()), nullptr, &s),
            kNuErrNone);
        return s;
    };
    NuRecordIdx oldIdx = 0;
    ASSERT_EQ(NuGetRecordIdxByPosition(archive, 0, &oldIdx), kNuErrNone);
    NuDataSource* s1 = source();
    // A record already in the file can't be given another fork. The refusal leaves s1 with the
    // caller, so it can be used again for the new record below.
    EXPECT_EQ(NuAddThread(archive, oldIdx, kNuThreadIDRsrcFork, s1, nullptr), kNuErrModRecChange);

    // 1024 bytes are two blocks of 512, the same length as the source, as a disk image requires.
    NuFileDetails details = DiskDetails("DISK", 1024);
    NuRecordIdx idx = 0;
    ASSERT_EQ(NuAddRecord(archive, &details, &idx), kNuErrNone);
    ASSERT_EQ(NuAddThread(archive, idx, kNuThreadIDDiskImage, s1, nullptr), kNuErrNone);
    EXPECT_EQ(NuFreeDataSource(s1), kNuErrInvalidArg);     // it belongs to the archive now
    NuDataSource* s2 = source();
    // The record already has its disk image, and a second image, a data fork and a filename are
    // all turned down. Each refusal leaves s2 with the caller, which is why one source serves all
    // these tries and can be freed at the end.
    EXPECT_EQ(NuAddThread(archive, idx, kNuThreadIDDiskImage, s2, nullptr), kNuErrThreadAdd);
    EXPECT_EQ(NuAddThread(archive, idx, kNuThreadIDDataFork, s2, nullptr), kNuErrThreadAdd);
    EXPECT_EQ(NuAddThread(archive, idx, kNuThreadIDFilename, s2, nullptr), kNuErrThreadAdd);
    // A disk image must fill exactly the blocks its record declares.
    NuFileDetails wrongSize = DiskDetails("WRONG", 2048);
    NuRecordIdx wrongIdx = 0;
    ASSERT_EQ(NuAddRecord(archive, &wrongSize, &wrongIdx), kNuErrNone);
    EXPECT_EQ(NuAddThread(archive, wrongIdx, kNuThreadIDDiskImage, s2, nullptr), kNuErrInvalidArg);
    // Takes the record without threads out of the queue before the flush, so that DISK is the only
    // addition and lands at position 1, behind OLD.
    ASSERT_EQ(NuDeleteRecord(archive, wrongIdx), kNuErrNone);
    EXPECT_EQ(NuFreeDataSource(s2), kNuErrNone);

    // Only the name is changed, so the error has to come from the check of the name. A refused
    // record isn't queued.
    details.storageNameMOR = ":LEADING";
    EXPECT_EQ(NuAddRecord(archive, &details, &idx), kNuErrLeadingFssep);
    details.storageNameMOR = "";
    EXPECT_EQ(NuAddRecord(archive, &details, &idx), kNuErrInvalidFilename);
    ASSERT_EQ(NuFlush(archive, nullptr), kNuErrNone);

    // A buffer too small for the thread is refused before anything is written.
    NuRecordIdx diskIdx = 0;
    ASSERT_EQ(NuGetRecordIdxByPosition(archive, 1, &diskIdx), kNuErrNone);
    const NuRecord* record = nullptr;
    ASSERT_EQ(NuGetRecord(archive, diskIdx, &record), kNuErrNone);
    // One byte less than the 1024 of the thread. The filler differs from the data, which is all
    // 7s, so a single byte written would show.
    Bytes small(1023, 0xee);
    NuDataSink* sink = nullptr;
    ASSERT_EQ(NuCreateDataSinkForBuffer(true, kNuConvertOff, small.data(), 1023, &sink),
        kNuErrNone);
    EXPECT_EQ(NuExtractThread(archive, FindThread(record, kNuThreadIDDiskImage)->threadIdx, sink),
        kNuErrBufferOverrun);
    EXPECT_EQ(small, Bytes(1023, 0xee));
    // The refused extraction leaves the sink usable, so the same one can test an unknown thread
    // index.
    EXPECT_EQ(NuExtractThread(archive, 999999, sink), kNuErrThreadIdxNotFound);
    NuFreeDataSink(sink);
    // A sink over a buffer doesn't accept automatic conversion. The earlier sink is already freed
    // and this call makes none, so there is nothing more to free.
    EXPECT_EQ(NuCreateDataSinkForBuffer(true, kNuConvertAuto, small.data(), 1023, &sink),
        kNuErrInvalidArg);
    ASSERT_EQ(NuClose(archive), kNuErrNone);
}

TEST(NuFXArchive, PrecompressedAndCommentThreads)
{
    TempDir dir;
    const std::string path = dir.File("pre.shk");
    const Bytes data = MakeData(Pattern::Text, 9000, 8);
    Bytes packed;
    // Packed here directly, outside the archive, to give the library data that is already
    // compressed.
    ASSERT_EQ(NuFX::CompressLZW1(data.data(), data.size(), &packed), kNuErrNone);
    const std::string comment = "A comment";

    NuArchive* archive = nullptr;
    ASSERT_EQ(NuOpenRW(path.c_str(), dir.TempTemplate().c_str(), kNuOpenCreat, &archive),
        kNuErrNone);
    NuFileDetails details = FileDetails("PRE", 4, 0);
    NuRecordIdx idx = 0;
    ASSERT_EQ(NuAddRecord(archive, &details, &idx), kNuErrNone);
    NuDataSource* source = nullptr;
    // The format says that the bytes are packed already, so the second argument gives their
    // expanded length, 9000. The last length is the packed one.
    ASSERT_EQ(NuCreateDataSourceForBuffer(kNuThreadFormatLZW1, static_cast<uint32_t>(data.size()),
                  packed.data(), 0, static_cast<long>(packed.size()), nullptr, &source),
        kNuErrNone);
    ASSERT_EQ(NuAddThread(archive, idx, kNuThreadIDDataFork, source, nullptr), kNuErrNone);
    // For uncompressed data the second argument is the room to reserve: the 9 bytes of the comment
    // get a thread of 200 bytes.
    ASSERT_EQ(NuCreateDataSourceForBuffer(kNuThreadFormatUncompressed, 200,
                  reinterpret_cast<const uint8_t*>(comment.data()), 0,
                  static_cast<long>(comment.size()), nullptr, &source),
        kNuErrNone);
    ASSERT_EQ(NuAddThread(archive, idx, kNuThreadIDComment, source, nullptr), kNuErrNone);
    ASSERT_EQ(NuClose(archive), kNuErrNone);

    Reader reader(path);
    ASSERT_EQ(reader.Err(), kNuErrNone);
    const NuRecord* record = reader.Record(0);
    const NuThread* fork = FindThread(record, kNuThreadIDDataFork);
    ASSERT_NE(fork, nullptr);
    EXPECT_EQ(fork->thThreadFormat, kNuThreadFormatLZW1);
    // The packed bytes were taken over as they are. Packing them again with the default, LZW/2,
    // would have changed the format above.
    EXPECT_EQ(fork->thCompThreadEOF, packed.size());
    EXPECT_EQ(ExtractFork(reader, 0), data);
    const NuThread* note = FindThread(record, kNuThreadIDComment);
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(note->thCompThreadEOF, 200u);
    Bytes text;
    // Extraction gives back the 9 bytes of the comment without the padding up to 200.
    ASSERT_EQ(Extract(reader.Get(), note, &text), kNuErrNone);
    EXPECT_EQ(std::string(text.begin(), text.end()), comment);

    // Compressed data that doesn't expand is refused at the flush, leaving nothing behind.
    Bytes broken = packed;
    broken[10] ^= 0xff;
    ASSERT_EQ(NuOpenRW(path.c_str(), dir.TempTemplate().c_str(), 0, &archive), kNuErrNone);
    // The same details are used again, so a second record named PRE is queued beside the one in
    // the file.
    ASSERT_EQ(NuAddRecord(archive, &details, &idx), kNuErrNone);
    ASSERT_EQ(NuCreateDataSourceForBuffer(kNuThreadFormatLZW1, static_cast<uint32_t>(data.size()),
                  broken.data(), 0, static_cast<long>(broken.size()), nullptr, &source),
        kNuErrNone);
    // Adding the thread succeeds although its data is damaged, because the data is looked at only
    // in the flush.
    ASSERT_EQ(NuAddThread(archive, idx, kNuThreadIDDataFork, source, nullptr), kNuErrNone);
    // Any error will do, as the damage may be noticed while expanding or afterwards.
    EXPECT_NE(NuFlush(archive, nullptr), kNuErrNone);
    // Without the abort, NuClose would flush the same broken thread again and fail.
    ASSERT_EQ(NuAbort(archive), kNuErrNone);
    ASSERT_EQ(NuClose(archive), kNuErrNone);
    EXPECT_EQ(ListDir(dir.Path()), std::vector<std::string>{"pre.shk"});
}

TEST(NuFXArchive, BinaryIIWrappedArchiveIsReadOnly)
{
    TempDir dir;
    const std::string plain = dir.File("plain.shk");
    const Bytes data = MakeData(Pattern::Text, 3000, 6);
    WriteFileArchive(dir, plain, {{"INSIDE", data}});
    // A wrapper of 128 bytes goes in front of the archive. The few bytes set below are enough for
    // the library to recognise it; the others stay 0.
    Bytes wrapped(128, 0);
    wrapped[0] = 0x0a;
    wrapped[1] = 0x47;
    wrapped[2] = 0x4c;
    wrapped[18] = 0x02;
    const Bytes inner = ReadFile(plain);
    wrapped.insert(wrapped.end(), inner.begin(), inner.end());
    const std::string path = dir.File("wrapped.bxy");
    WriteFile(path, wrapped);

    {
        Reader reader(path);
        ASSERT_EQ(reader.Err(), kNuErrNone);
        NuAttr type = 0, offset = 0;
        NuGetAttr(reader.Get(), kNuAttrArchiveType, &type);
        NuGetAttr(reader.Get(), kNuAttrHeaderOffset, &offset);
        EXPECT_EQ(type, static_cast<NuAttr>(kNuArchiveNuFXInBNY));
        // The archive begins right after the 128-byte wrapper. Offsets counted from its start have
        // to be moved by that amount, which the extraction below puts to the test.
        EXPECT_EQ(offset, 128u);
        EXPECT_EQ(ExtractFork(reader, 0), data);
    }
    NuArchive* archive = nullptr;
    // Opening for writing and queueing a record both succeed on a wrapped archive. Only the flush
    // refuses.
    ASSERT_EQ(NuOpenRW(path.c_str(), dir.TempTemplate().c_str(), 0, &archive), kNuErrNone);
    AddRecord(archive, FileDetails("MORE", 4, 0), kNuThreadIDDataFork, data);
    EXPECT_EQ(NuFlush(archive, nullptr), kNuErrIsBinary2);
    // Drops the queued record, so that the close doesn't try the refused flush once more.
    NuAbort(archive);
    NuClose(archive);
    EXPECT_TRUE(ReadFile(path) == wrapped);
}
