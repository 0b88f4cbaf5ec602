/* The mapped read-only host file: it answers every read as a plain host file does, falls back to
   positioned reads where it cannot map, survives a file cut short under it, and keeps at most 2 MB
   of a large file resident. */
#include "GFDMapped.h"
#include "TestUtil.h"

#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <fcntl.h>

using namespace DiskImgLib;

namespace {

/* Resident kilobytes of this process's mappings of path (from /proc/self/smaps); -1 when none. */
long MappedResidentKB(const std::string& path)
{
    std::ifstream in("/proc/self/smaps");
    std::string line;
    long total = -1;
    bool inside = false;
    while (std::getline(in, line)) {
        if (!line.empty() && isxdigit((unsigned char) line[0]) && line.find('-') < line.find(' ')) {
            inside = line.size() >= path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0;
            continue;
        }
        if (inside && line.rfind("Rss:", 0) == 0)
            total = std::max<long>(total, 0) + strtol(line.c_str() + 4, nullptr, 10);
    }
    return total;
}

/* Reads length bytes at offset; the error, the bytes and the position after. */
struct ReadResult {
    DIError err;
    size_t actual;
    std::vector<uint8_t> bytes;
    di_off_t pos;
    bool operator==(const ReadResult&) const = default;
};

ReadResult ReadAt(GenericFD* pGFD, di_off_t offset, size_t length, bool wantActual)
{
    ReadResult r{ kDIErrNone, 0, std::vector<uint8_t>(length, 0xee), -1 };
    r.err = pGFD->Seek(offset, kSeekSet);
    if (r.err == kDIErrNone)
        r.err = pGFD->Read(r.bytes.data(), length, wantActual ? &r.actual : nullptr);
    r.pos = pGFD->Tell();
    return r;
}

}  // namespace

TEST(GFDMapped, ReadsAsTheHostFileDoes)
{
    testutil::TempDir dir;
    const std::string path = dir.File("image.po");
    const std::vector<uint8_t> data = testutil::NumberedSectors(3 * 1024 * 1024 + 100);
    testutil::WriteFile(path, data);

    GFDMapped mapped;
    GFDFile plain;
    ASSERT_EQ(mapped.Open(path.c_str(), true), kDIErrNone);
    ASSERT_EQ(plain.Open(path.c_str(), true), kDIErrNone);
    EXPECT_TRUE(mapped.IsMapped());
    EXPECT_EQ(mapped.Write(data.data(), 1), kDIErrAccessDenied);

    const di_off_t size = (di_off_t) data.size();
    struct Case {
        di_off_t offset;
        size_t length;
        bool wantActual;
    } cases[] = {
        { 0, 512, false },       { 4096 - 10, 20, false }, { size - 512, 512, false }, { size - 10, 20, false },
        { size - 10, 20, true }, { size, 1, false },       { size, 1, true },          { size + 50, 8, false },
        { 100, 0, false },       { 70000, 200000, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "offset " << c.offset << " length " << c.length);
        EXPECT_EQ(ReadAt(&mapped, c.offset, c.length, c.wantActual), ReadAt(&plain, c.offset, c.length, c.wantActual));
    }
    // Blocks across the whole file, more than the map reads through (the rest come by pread), then
    // back to the start.
    for (di_off_t offset = 0; offset < size; offset += 65536 - 512) {
        ReadResult r = ReadAt(&mapped, offset, 512, false);
        ASSERT_EQ(r.err, kDIErrNone) << offset;
        ASSERT_TRUE(std::equal(r.bytes.begin(), r.bytes.end(), data.begin() + offset)) << offset;
    }
    EXPECT_EQ(ReadAt(&mapped, 0, 512, false), ReadAt(&plain, 0, 512, false));
    EXPECT_TRUE(mapped.IsMapped());
}

TEST(GFDMapped, FallsBackWhereItCannotMap)
{
    testutil::TempDir dir;
    GFDMapped device;
    ASSERT_EQ(device.Open("/dev/zero", true), kDIErrNone);
    EXPECT_FALSE(device.IsMapped());
    uint8_t buf[16];
    memset(buf, 0xee, sizeof(buf));
    ASSERT_EQ(device.Read(buf, sizeof(buf)), kDIErrNone);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(buf[15], 0);

    GFDMapped writable, folder, missing;
    const std::string path = dir.File("x.po");
    testutil::WriteFile(path, std::vector<uint8_t>(512, 1));
    EXPECT_EQ(writable.Open(path.c_str(), false), kDIErrInvalidArg);
    EXPECT_EQ(folder.Open(dir.Path().c_str(), true), (DIError) EISDIR);
    EXPECT_NE(missing.Open(dir.File("none.po").c_str(), true), kDIErrNone);
}

/* A file cut short after it was mapped: the read that meets the missing pages gets what pread
   gives (the end of the file), the map is dropped, and nothing crashes. */
TEST(GFDMapped, FileCutShortUnderTheMap)
{
    testutil::TempDir dir;
    const std::string path = dir.File("short.po");
    const std::vector<uint8_t> data = testutil::NumberedSectors(512 * 400);
    testutil::WriteFile(path, data);
    GFDMapped mapped;
    ASSERT_EQ(mapped.Open(path.c_str(), true), kDIErrNone);
    ASSERT_TRUE(mapped.IsMapped());
    ASSERT_EQ(truncate(path.c_str(), 512 * 100 + 7), 0);

    GFDFile plain;
    ASSERT_EQ(plain.Open(path.c_str(), true), kDIErrNone);
    EXPECT_EQ(ReadAt(&mapped, 512 * 10, 512, false), ReadAt(&plain, 512 * 10, 512, false));
    EXPECT_EQ(ReadAt(&mapped, 512 * 300, 512, false), ReadAt(&plain, 512 * 300, 512, false));
    EXPECT_FALSE(mapped.IsMapped());
    EXPECT_EQ(ReadAt(&mapped, 512 * 100, 512, true), ReadAt(&plain, 512 * 100, 512, true));
}

/* The guard catches only its own copies: a fault elsewhere still ends the program as it would. */
TEST(GFDMappedDeathTest, OtherFaultsAreNotSwallowed)
{
    testutil::TempDir dir;
    const std::string path = dir.File("other.bin");
    testutil::WriteFile(path, std::vector<uint8_t>(65536, 3));
    EXPECT_EXIT(
        {
            GFDMapped mapped;
            if (mapped.Open(path.c_str(), true) != kDIErrNone || !mapped.IsMapped())
                _exit(2);
            int fd = open(path.c_str(), O_RDONLY);
            auto* p = (volatile const uint8_t*) mmap(nullptr, 65536, PROT_READ, MAP_PRIVATE, fd, 0);
            if (truncate(path.c_str(), 0) != 0)
                _exit(3);
            (void) p[40000];
            _exit(0);
        },
#if defined(__SANITIZE_ADDRESS__)
        // The address sanitizer's handler was there first: it reports the fault and ends the run.
        testing::ExitedWithCode(1), "AddressSanitizer: BUS");
#else
        testing::KilledBySignal(SIGBUS), "");
#endif
}

/* Reading a block from every part of a large file keeps at most 2 MB of it resident, and a read-only
   open of an image maps it while a writable one does not. */
TEST(GFDMapped, KeepsLittleOfALargeFileResident)
{
    testutil::TempDir dir;
    const std::string path = dir.File("large.po");
    testutil::WriteFile(path, testutil::NumberedSectors(16 * 1024 * 1024));
    {
        GFDMapped mapped;
        ASSERT_EQ(mapped.Open(path.c_str(), true), kDIErrNone);
        uint8_t block[512];
        for (di_off_t offset = 0; offset < 16 * 1024 * 1024; offset += 32768) {
            ASSERT_EQ(mapped.Seek(offset, kSeekSet), kDIErrNone);
            ASSERT_EQ(mapped.Read(block, sizeof(block)), kDIErrNone);
        }
        const long kb = MappedResidentKB(path);
        ASSERT_GE(kb, 0) << "no mapping of the file found";
        EXPECT_LE(kb, 2048) << "resident KB of the map";
    }
    EXPECT_EQ(MappedResidentKB(path), -1);

    DiskImg readOnly;
    ASSERT_EQ(readOnly.OpenImage(path.c_str(), '/', true), kDIErrNone);
    EXPECT_GE(MappedResidentKB(path), 0);
    readOnly.CloseImage();
    DiskImg writable;
    ASSERT_EQ(writable.OpenImage(path.c_str(), '/', false), kDIErrNone);
    EXPECT_EQ(MappedResidentKB(path), -1);
}
