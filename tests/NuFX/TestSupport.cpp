/*
 * TestSupport.cpp: helpers for the NuFX tests.
 */
#include "TestSupport.h"
#include "Fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sys/stat.h>

namespace NuFXTest {

/* ---------------------------------------------------------------------------------------------- */
/* Files */

Bytes ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // The istreambuf iterators copy raw bytes and skip no whitespace. A file that can't be opened
    // gives an empty vector, not a test failure, so callers see it only through the contents.
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const Bytes& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()),
        static_cast<std::streamsize>(data.size()));
    // ASSERT returns from this function only, and it needs a void return type. The calling test
    // carries on after a failed write unless it checks for the failure itself.
    ASSERT_TRUE(out.good()) << "can't write " << path;
}

bool FileExists(const std::string& path)
{
    struct stat st;
    // True for folders as well as files, since only the success of stat() counts.
    return stat(path.c_str(), &st) == 0;
}

std::vector<std::string> ListDir(const std::string& dir)
{
    std::vector<std::string> names;
    // The iterator gives entries in no fixed order and leaves out "." and "..", hence the sort
    // below. It doesn't go into subfolders, and it throws if the folder can't be opened.
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string NuFXFixturesDir()
{
    std::string dir = testcommon::FixturePath("nufx");
    // One known image stands for the whole set: a folder without fixt140.po counts as absent.
    return FileExists(dir + "/fixt140.po") ? dir : std::string();
}

TempDir::TempDir()
{
    const char* base = getenv("TMPDIR");
    // An empty TMPDIR is treated like an unset one; otherwise the template would start at the root
    // folder.
    std::string tmpl = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") +
        "/nufx-test-XXXXXX";
    // mkdtemp() overwrites the X's in place, so it needs a writable copy. The range leaves out the
    // terminator, which is why a zero is pushed after it.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr)
        abort();
    fPath = buf.data();
}

TempDir::~TempDir()
{
    // With an error_code, a failed removal is ignored instead of throwing out of a destructor.
    std::error_code ec;
    std::filesystem::remove_all(fPath, ec);
}

/* ---------------------------------------------------------------------------------------------- */
/* Generated data */

Bytes MakeData(Pattern pattern, size_t size, uint32_t seed)
{
    // The buffer starts zeroed. The Zeros pattern and the default case of a disk block rely on
    // that and write nothing.
    Bytes out(size);
    // The same pattern, size and seed give the same bytes on every run. Values are cut down with %
    // or a cast because the results of the standard distributions differ between libraries.
    std::mt19937 rng(seed);
    static const char kWords[] =
        "THE QUICK BROWN FOX JUMPS OVER THE LAZY DOG. 10 PRINT \"HELLO\"\r20 GOTO 10\r"
        "CALL -151\rBLOAD PROGRAM,A$2000\r";
    switch (pattern) {
    case Pattern::Zeros:
        break;
    case Pattern::Text:
        for (size_t i = 0; i < size; i++) {
            // Words picked at random make text that compresses but never repeats exactly.
            size_t start = rng() % (sizeof(kWords) - 12);
            // A piece is 1 to 10 bytes, cut to the room left. The start is at most sizeof(kWords)
            // - 13, so the last byte read is at sizeof(kWords) - 4 or before and the terminator
            // never gets into the text.
            size_t n = std::min<size_t>(1 + rng() % 10, size - i);
            memcpy(out.data() + i, kWords + start, n);
            // The loop's own i++ supplies the missing one.
            i += n - 1;
        }
        break;
    case Pattern::Random:
        for (auto& b : out)
            b = static_cast<uint8_t>(rng());
        break;
    case Pattern::Disk:
        // 512-byte blocks of text, zeros, random bytes and runs, the mix of a used ProDOS disk.
        for (size_t block = 0; block * 512 < size; block++) {
            // The last block may be short: for a size of 1000, block 1 starts at 512 and has 488
            // bytes.
            size_t off = block * 512, n = std::min<size_t>(512, size - off);
            switch (rng() % 5) {
            case 0: {
                // The nested call asks for Text, so it goes one level deep. Its seed is drawn from
                // this generator, which makes text blocks differ yet stay repeatable.
                Bytes text = MakeData(Pattern::Text, n, rng());
                memcpy(out.data() + off, text.data(), n);
                break;
            }
            case 1:
                for (size_t i = 0; i < n; i++)
                    out[off + i] = static_cast<uint8_t>(rng());
                break;
            case 2:
                // A single draw fills the whole block, giving one long run.
                memset(out.data() + off, static_cast<int>(rng() & 0xff), n);
                break;
            case 3:
                // A ramp in steps of 7 that repeats after 256 bytes, changed by the block number:
                // block 2 begins 2, 5, 12.
                for (size_t i = 0; i < n; i++)
                    out[off + i] = static_cast<uint8_t>((i * 7) ^ (block & 0xff));
                break;
            default:
                break;  // zeros
            }
        }
        break;
    }
    return out;
}

/* ---------------------------------------------------------------------------------------------- */
/* Archives */

NuFileDetails DiskDetails(const char* name, uint32_t length)
{
    NuFileDetails details{};
    details.threadID = kNuThreadIDDiskImage;
    details.fileSysID = kNuFileSysUnknown;
    details.fileSysInfo = ':';
    details.storageNameMOR = name;
    details.access = 0xe3;
    details.fileType = 0;
    // For a disk image this field holds the number of blocks and storageType the block size:
    // 143,360 bytes give 280 blocks of 512.
    details.extraType = length / 512;
    details.storageType = 512;
    details.createWhen = {0, 30, 12, 124, 14, 5, 0, 3};
    details.modWhen = details.createWhen;
    details.archiveWhen = details.createWhen;
    return details;
}

// Unlike DiskDetails, extraType carries the caller's aux type here and storageType isn't a block
// size.
NuFileDetails FileDetails(const char* name, uint32_t fileType, uint32_t auxType)
{
    NuFileDetails details{};
    details.threadID = kNuThreadIDDataFork;
    details.fileSysID = kNuFileSysProDOS;
    details.fileSysInfo = ':';
    details.storageNameMOR = name;
    details.access = 0xe3;
    details.fileType = fileType;
    details.extraType = auxType;
    details.storageType = 1;
    details.createWhen = {5, 4, 3, 99, 1, 2, 0, 1};
    details.modWhen = details.createWhen;
    details.archiveWhen = details.createWhen;
    return details;
}

NuThreadIdx AddRecord(NuArchive* archive, const NuFileDetails& details, NuThreadID threadID,
    const Bytes& data, NuRecordIdx* pRecordIdx)
{
    NuRecordIdx recordIdx = 0;
    // EXPECT, not ASSERT, because the function returns a value. After an error it goes on, and the
    // indexes may still be 0.
    EXPECT_EQ(NuAddRecord(archive, &details, &recordIdx), kNuErrNone);
    NuDataSource* source = nullptr;
    // The source refers to the caller's bytes and has no free function, so data must stay alive
    // and unchanged until the archive is flushed.
    EXPECT_EQ(NuCreateDataSourceForBuffer(kNuThreadFormatUncompressed, 0, data.data(), 0,
                  static_cast<long>(data.size()), nullptr, &source),
        kNuErrNone);
    NuThreadIdx threadIdx = 0;
    EXPECT_EQ(NuAddThread(archive, recordIdx, threadID, source, &threadIdx), kNuErrNone);
    if (pRecordIdx != nullptr)
        *pRecordIdx = recordIdx;
    return threadIdx;
}

void WriteDiskArchive(const std::string& path, const std::string& tempTemplate, const Bytes& disk,
    NuValue compression, const char* name)
{
    NuArchive* archive = nullptr;
    ASSERT_EQ(NuOpenRW(path.c_str(), tempTemplate.c_str(), kNuOpenCreat, &archive), kNuErrNone);
    ASSERT_EQ(NuSetValue(archive, kNuValueDataCompression, compression), kNuErrNone);
    AddRecord(archive, DiskDetails(name, static_cast<uint32_t>(disk.size())), kNuThreadIDDiskImage,
        disk);
    uint32_t status = 0;
    // The queued record is written to the archive here, while disk is still alive.
    ASSERT_EQ(NuFlush(archive, &status), kNuErrNone);
    ASSERT_EQ(status, kNuFlushSucceeded);
    ASSERT_EQ(NuClose(archive), kNuErrNone);
}

NuError Extract(NuArchive* archive, const NuThread* thread, Bytes* pOut)
{
    // The buffer gets its final size before the sink takes its address; resizing it during
    // extraction would leave the sink with a stale pointer. After an error it keeps this full
    // length.
    pOut->assign(thread->actualThreadEOF, 0);
    NuDataSink* sink = nullptr;
    NuError err = NuCreateDataSinkForBuffer(true, kNuConvertOff, pOut->data(),
        static_cast<uint32_t>(pOut->size()), &sink);
    if (err != kNuErrNone)
        return err;
    err = NuExtractThread(archive, thread->threadIdx, sink);
    // The sink stays the caller's property, so it is freed whether or not the extraction worked.
    NuFreeDataSink(sink);
    return err;
}

const NuThread* FindThread(const NuRecord* record, NuThreadID threadID)
{
    for (uint32_t i = 0; i < NuRecordGetNumThreads(record); i++) {
        const NuThread* thread = NuGetThread(record, i);
        if (NuGetThreadID(thread) == threadID)
            return thread;
    }
    return nullptr;
}

} // namespace NuFXTest
