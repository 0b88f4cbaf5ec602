/*
 * TestSupport.cpp: helpers for the NuFX tests.
 */
#include "TestSupport.h"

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
/* SHA-256 */

namespace {

constexpr uint32_t kK[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

inline uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void Sha256Block(uint32_t h[8], const uint8_t* p)
{
    uint32_t w[64];
    for (int i = 0; i < 16; i++)
        w[i] = (uint32_t(p[4 * i]) << 24) | (uint32_t(p[4 * i + 1]) << 16) |
            (uint32_t(p[4 * i + 2]) << 8) | p[4 * i + 3];
    for (int i = 16; i < 64; i++) {
        uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    for (int i = 0; i < 64; i++) {
        uint32_t s1 = Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25);
        uint32_t ch = (e & f) ^ (~e & g);
        uint32_t t1 = hh + s1 + ch + kK[i] + w[i];
        uint32_t s0 = Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22);
        uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
        uint32_t t2 = s0 + maj;
        hh = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
    h[5] += f;
    h[6] += g;
    h[7] += hh;
}

} // namespace

std::string Sha256Hex(const uint8_t* data, size_t len)
{
    uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c,
        0x1f83d9ab, 0x5be0cd19};
    size_t full = len / 64 * 64;
    for (size_t i = 0; i < full; i += 64)
        Sha256Block(h, data + i);
    uint8_t tail[128] = {};
    size_t rest = len - full;
    if (rest > 0)
        memcpy(tail, data + full, rest);
    tail[rest] = 0x80;
    size_t tailLen = rest + 1 + 8 <= 64 ? 64 : 128;
    uint64_t bits = static_cast<uint64_t>(len) * 8;
    for (int i = 0; i < 8; i++)
        tail[tailLen - 1 - i] = static_cast<uint8_t>(bits >> (8 * i));
    for (size_t i = 0; i < tailLen; i += 64)
        Sha256Block(h, tail + i);
    char hex[65];
    for (int i = 0; i < 8; i++)
        snprintf(hex + 8 * i, 9, "%08x", h[i]);
    return std::string(hex, 64);
}

/* ---------------------------------------------------------------------------------------------- */
/* Files */

Bytes ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const Bytes& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()),
        static_cast<std::streamsize>(data.size()));
    ASSERT_TRUE(out.good()) << "can't write " << path;
}

bool FileExists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::vector<std::string> ListDir(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string NuFXFixturesDir()
{
    std::string dir = std::string(KORVANE_FIXTURES_DIR) + "/nufx";
    return FileExists(dir + "/fixt140.po") ? dir : std::string();
}

TempDir::TempDir()
{
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") +
        "/nufx-test-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr)
        abort();
    fPath = buf.data();
}

TempDir::~TempDir()
{
    std::error_code ec;
    std::filesystem::remove_all(fPath, ec);
}

/* ---------------------------------------------------------------------------------------------- */
/* Generated data */

Bytes MakeData(Pattern pattern, size_t size, uint32_t seed)
{
    Bytes out(size);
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
            size_t n = std::min<size_t>(1 + rng() % 10, size - i);
            memcpy(out.data() + i, kWords + start, n);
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
            size_t off = block * 512, n = std::min<size_t>(512, size - off);
            switch (rng() % 5) {
            case 0: {
                Bytes text = MakeData(Pattern::Text, n, rng());
                memcpy(out.data() + off, text.data(), n);
                break;
            }
            case 1:
                for (size_t i = 0; i < n; i++)
                    out[off + i] = static_cast<uint8_t>(rng());
                break;
            case 2:
                memset(out.data() + off, static_cast<int>(rng() & 0xff), n);
                break;
            case 3:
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
    details.extraType = length / 512;
    details.storageType = 512;
    details.createWhen = {0, 30, 12, 124, 14, 5, 0, 3};
    details.modWhen = details.createWhen;
    details.archiveWhen = details.createWhen;
    return details;
}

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
    EXPECT_EQ(NuAddRecord(archive, &details, &recordIdx), kNuErrNone);
    NuDataSource* source = nullptr;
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
    ASSERT_EQ(NuFlush(archive, &status), kNuErrNone);
    ASSERT_EQ(status, kNuFlushSucceeded);
    ASSERT_EQ(NuClose(archive), kNuErrNone);
}

NuError Extract(NuArchive* archive, const NuThread* thread, Bytes* pOut)
{
    pOut->assign(thread->actualThreadEOF, 0);
    NuDataSink* sink = nullptr;
    NuError err = NuCreateDataSinkForBuffer(true, kNuConvertOff, pOut->data(),
        static_cast<uint32_t>(pOut->size()), &sink);
    if (err != kNuErrNone)
        return err;
    err = NuExtractThread(archive, thread->threadIdx, sink);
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
