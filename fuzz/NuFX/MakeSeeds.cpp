/*
 * MakeSeeds.cpp: writes the NuFX fuzz seed corpora with the library's own writer.
 *
 *   nufx_make_seeds CORPUS_ROOT     (CORPUS_ROOT/fuzz_nufx_reader/, .../fuzz_nufx_lzw1/, ...)
 *
 * Archive seeds are whole small archives; codec seeds are a 3-byte little-endian length followed
 * by the compressed stream, as the codec fuzzers read them.
 */
#include "NufxCodecs.h"
#include "NufxLib.h"
#include "../../tests/NuFX/SqueezeEncoder.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Picks single characters, not words, from kWords, leaving out its terminating zero. The output of
// mt19937 is fixed by the C++ standard and no library distribution is used, so a given seed yields
// the same bytes everywhere.
Bytes Text(size_t size, uint32_t seed)
{
    static const char kWords[] = "HELLO APPLE II WORLD 10 PRINT GOTO \r";
    std::mt19937 rng(seed);
    Bytes out(size);
    for (auto& b : out)
        b = static_cast<uint8_t>(kWords[rng() % (sizeof(kWords) - 1)]);
    return out;
}

// Cycles through 512-byte stretches of random bytes, zeros and 'A', so one input has parts that
// pack badly and parts that pack well. Byte 600 lies in stretch 1 and is 0, byte 1100 in stretch 2
// and is 'A', and byte 1536 starts a random stretch again.
Bytes Mixed(size_t size, uint32_t seed)
{
    std::mt19937 rng(seed);
    Bytes out(size);
    for (size_t i = 0; i < size; i++)
        out[i] = (i / 512) % 3 == 0 ? static_cast<uint8_t>(rng()) : (i / 512) % 3 == 1 ? 0 : 'A';
    return out;
}

// Does not return, so callers carry on without an error path of their own.
void Fail(const char* what)
{
    fprintf(stderr, "nufx_make_seeds: %s\n", what);
    exit(1);
}

void Save(const std::string& path, const Bytes& data)
{
    FILE* fp = fopen(path.c_str(), "wb");
    if (fp == nullptr || fwrite(data.data(), 1, data.size(), fp) != data.size())
        Fail(path.c_str());
    fclose(fp);
}

Bytes Load(const std::string& path)
{
    Bytes data;
    FILE* fp = fopen(path.c_str(), "rb");
    if (fp == nullptr)
        Fail(path.c_str());
    // Kept as an int so that a 0xff byte in the file is not mistaken for EOF.
    int c;
    while ((c = fgetc(fp)) != EOF)
        data.push_back(static_cast<uint8_t>(c));
    fclose(fp);
    return data;
}

// One thread to add to a record. sourceFormat is the form data is already in. otherLen goes to the
// library with it: the expanded length for squeezed data, the size to reserve for the comment, and
// 0 for the other threads here.
struct Thread {
    NuThreadID id;
    NuThreadFormat sourceFormat;
    uint32_t otherLen;
    Bytes data;
};

// One record of an archive. compression is what the library is told to apply when storing the
// threads; the record whose data is squeezed beforehand uses kNuCompressNone.
struct Rec {
    const char* name;
    uint32_t fileType;
    NuValue compression;
    std::vector<Thread> threads;
};

void WriteArchive(const std::string& path, const std::vector<Rec>& records)
{
    // Removes the archive of an earlier run, so the records go into a new file and are not added
    // to the old one.
    unlink(path.c_str());
    const std::string temp = path + ".tmp_XXXXXX";
    NuArchive* archive = nullptr;
    if (NuOpenRW(path.c_str(), temp.c_str(), kNuOpenCreat, &archive) != kNuErrNone)
        Fail("open");
    for (const Rec& r : records) {
        // This setting belongs to the archive, not to the record, so it is set again for each one.
        if (NuSetValue(archive, kNuValueDataCompression, r.compression) != kNuErrNone)
            Fail("compression");
        NuFileDetails details{};
        details.fileSysID = kNuFileSysProDOS;
        details.fileSysInfo = ':';
        details.storageNameMOR = r.name;
        details.access = 0xe3;
        details.fileType = r.fileType;
        // Only the first thread decides whether the record is a disk image. For a disk, extraType
        // holds the number of blocks and storageType the block size: 8192 bytes give 16 and 512.
        const bool disk = !r.threads.empty() && r.threads[0].id == kNuThreadIDDiskImage;
        details.extraType = disk ? static_cast<uint32_t>(r.threads[0].data.size() / 512) : 0;
        details.storageType = disk ? 512 : 1;
        NuRecordIdx idx = 0;
        if (NuAddRecord(archive, &details, &idx) != kNuErrNone)
            Fail("add record");
        for (const Thread& t : r.threads) {
            NuDataSource* source = nullptr;
            if (NuCreateDataSourceForBuffer(t.sourceFormat, t.otherLen, t.data.data(), 0,
                    static_cast<long>(t.data.size()), nullptr, &source) != kNuErrNone ||
                NuAddThread(archive, idx, t.id, source, nullptr) != kNuErrNone)
                Fail("add thread");
        }
        // Each record is flushed on its own, while its data is still alive.
        if (NuFlush(archive, nullptr) != kNuErrNone)
            Fail("flush");
    }
    NuClose(archive);
}

// Packs the input and puts its unpacked length in front, low byte first, so 3000 (0x0bb8) is
// stored as b8 0b 00. The format is not recorded in the seed; the directory has to match the
// fuzzer built for it. sqHeader matters only for squeeze, which is packed by the test encoder
// instead of the library's compressor.
void CodecSeed(const std::string& dir, const char* name, NuThreadFormat format, const Bytes& in,
    bool sqHeader = false)
{
    Bytes packed;
    if (format == kNuThreadFormatHuffmanSQ)
        packed = NuFXTest::SqueezeEncode(in, sqHeader);
    else if (NuFX::CompressThreadData(format, in.data(), in.size(), &packed) != kNuErrNone)
        Fail("compress");
    Bytes seed = {static_cast<uint8_t>(in.size()), static_cast<uint8_t>(in.size() >> 8),
        static_cast<uint8_t>(in.size() >> 16)};
    seed.insert(seed.end(), packed.begin(), packed.end());
    Save(dir + "/" + name, seed);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: nufx_make_seeds CORPUS_ROOT\n");
        return 2;
    }
    const std::string root = argv[1];
    // The result of mkdir is not checked, as the directory may be there from an earlier run; if it
    // could not be made, the first file written into it fails. Only one level is created, so
    // CORPUS_ROOT must exist.
    auto dirFor = [&root](const char* target) {
        std::string dir = root + "/" + target;
        mkdir(dir.c_str(), 0755);
        return dir;
    };

    const std::string reader = dirFor("fuzz_nufx_reader");
    // Squeezed in advance from 700 bytes. The SQ record below gives that 700 as otherLen, so the
    // two numbers must change together.
    const Bytes sq = NuFXTest::SqueezeEncode(Text(700, 9), false);
    // Covers several kinds of thread in one archive: a comment of 12 bytes with 40 reserved, a
    // record with both forks, and data handed over already compressed.
    WriteArchive(reader + "/files.shk",
        {{"DOCS:README", 0x04, kNuCompressLZW1,
             {{kNuThreadIDDataFork, kNuThreadFormatUncompressed, 0, Text(1500, 1)},
                 {kNuThreadIDComment, kNuThreadFormatUncompressed, 40, Text(12, 2)}}},
            {"PROG", 0xb3, kNuCompressLZW2,
                {{kNuThreadIDDataFork, kNuThreadFormatUncompressed, 0, Mixed(2000, 3)},
                    {kNuThreadIDRsrcFork, kNuThreadFormatUncompressed, 0, Text(300, 4)}}},
            {"SQ", 0x04, kNuCompressNone,
                {{kNuThreadIDDataFork, kNuThreadFormatHuffmanSQ, 700, sq}}}});
    WriteArchive(reader + "/stored.shk",
        {{"RAW", 0x06, kNuCompressNone,
            {{kNuThreadIDDataFork, kNuThreadFormatUncompressed, 0, Mixed(300, 5)}}}});
    WriteArchive(reader + "/zlib_bzip2.shk",
        {{"Z", 0x04, kNuCompressDeflate,
             {{kNuThreadIDDataFork, kNuThreadFormatUncompressed, 0, Text(1200, 6)}}},
            {"B", 0x04, kNuCompressBzip2,
                {{kNuThreadIDDataFork, kNuThreadFormatUncompressed, 0, Text(1200, 7)}}}});
    WriteArchive(reader + "/disk.sdk",
        {{"NEW.DISK", 0x00, kNuCompressLZW2,
            {{kNuThreadIDDiskImage, kNuThreadFormatUncompressed, 0, Mixed(8192, 8)}}}});
    // The same archive inside a Binary II wrapper.
    Bytes bny(128, 0);
    bny[0] = 0x0a;
    bny[1] = 0x47;
    bny[2] = 0x4c;
    bny[18] = 0x02;
    // Reads back the archive written above, so stored.shk must be saved first. It follows the
    // 128-byte header directly.
    Bytes stored = Load(reader + "/stored.shk");
    bny.insert(bny.end(), stored.begin(), stored.end());
    Save(reader + "/wrapped.bxy", bny);

    // Pairs each format with the directory of the fuzzer that expands it; a wrong pair would feed
    // streams to the wrong expander.
    struct Codec {
        const char* target;
        NuThreadFormat format;
    } codecs[] = {{"fuzz_nufx_lzw1", kNuThreadFormatLZW1}, {"fuzz_nufx_lzw2", kNuThreadFormatLZW2},
        {"fuzz_nufx_squeeze", kNuThreadFormatHuffmanSQ},
        {"fuzz_nufx_deflate", kNuThreadFormatDeflate}, {"fuzz_nufx_bzip2", kNuThreadFormatBzip2}};
    for (const Codec& codec : codecs) {
        const std::string dir = dirFor(codec.target);
        CodecSeed(dir, "text", codec.format, Text(3000, 10));
        CodecSeed(dir, "mixed", codec.format, Mixed(9000, 11));
        CodecSeed(dir, "zeros", codec.format, Bytes(5000, 0));
        // With no input the length field is three zero bytes, which makes the fuzzer expand into
        // an empty buffer.
        CodecSeed(dir, "empty", codec.format, Bytes());
        // The squeeze expander gets one more seed, whose stream starts with the encoder's optional
        // header.
        if (codec.format == kNuThreadFormatHuffmanSQ)
            CodecSeed(dir, "header", codec.format, Text(2000, 12), true);
    }
    return 0;
}
