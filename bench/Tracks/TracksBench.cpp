/*
 * Track containers: DDD packing and unpacking of a 140 KB DOS 3.3 disk, and FDI decoding of a
 * 35-track 5.25-inch disk (raw and Huffman-coded pulse streams), all from memory. Workloads are made
 * with the tests' fixture builders.
 */
#include "DiskImgDetail.h"
#include "TracksTestUtil.h"

#include <benchmark/benchmark.h>

namespace trktest {
// Times three in-memory conversions of one generated DOS 3.3 volume: packing its sectors,
// unpacking them again, and decoding its tracks from pulse streams. GetWorkload builds the volume
// once through a temporary nibble image and hands the same constant result to each benchmark. A
// build that fails part way leaves vectors empty, so each benchmark checks the size of the part it
// uses and skips itself with an error. Packed data and FDI files are made before the timed loops,
// while the buffers and images opened on them are set up inside.
std::function<void(const char*)> gDebugListener;
}

using namespace DiskImgLib;

namespace {

// 35 tracks of 16 sectors of 256 bytes: 35 * 16 * 256 = 143360.
constexpr long kDiskLen = 143360;

// The tracks are filled before the sectors, so tracks can be complete while disk is still empty.
// Check the member you use, not the other one.
struct Workload {
    std::vector<uint8_t> disk;                      // DOS-order sectors of a DOS 3.3 volume with files
    std::vector<std::vector<uint8_t>> tracks;       // the same volume's 35 nibble tracks
};

const Workload& GetWorkload()
{
    // The initialiser runs on the first call only, and its result is kept even when it returned
    // early, so a failed build is not tried again.
    static Workload w = [] {
        Workload out;
        if (Global::AppInit() != kDIErrNone)
            return out;
        trktest::TempDir dir;
        const std::string path = dir.File("bench.nb2");
        {
            DiskImg img;
            if (img.CreateImage(path.c_str(), nullptr, DiskImg::kOuterFormatNone, DiskImg::kFileFormatUnadorned,
                                DiskImg::kPhysicalFormatNib525_6384,
                                DiskImg::GetStdNibbleDescr(DiskImg::kNibbleDescrDOS33Std), DiskImg::kSectorOrderPhysical,
                                DiskImg::kFormatGenericPhysicalOrd, 35, 16, false) != kDIErrNone ||
                img.FormatImage(DiskImg::kFormatDOS33, nullptr) != kDIErrNone)
                return out;
            // A text file, a program-like file and some noise: a disk about half full.
            std::vector<uint8_t> text;
            // The literal has 28 characters, so i % 28 repeats it without reaching its terminating
            // zero. Setting the high bit gives the text form DOS 3.3 uses: '1' goes from 0x31 to
            // 0xB1.
            for (int i = 0; i < 30000; i++)
                text.push_back((uint8_t) ("10 PRINT \"HELLO\"\r20 GOTO 10\r"[i % 28] | 0x80));
            trktest::PutFile(&img, "TEXT", text);
            trktest::PutFile(&img, "NOISE", trktest::Pattern(20000, 9));
            std::vector<uint8_t> code(15000);
            // Each third byte is 0xa9, other multiples of 7 are zero, and the rest climb slowly: i
            // = 6 gives 0xa9, i = 7 gives 0, i = 8 gives 2. The cast wraps i / 3 at 256.
            for (size_t i = 0; i < code.size(); i++)
                code[i] = (uint8_t) (i % 3 == 0 ? 0xa9 : (i % 7 == 0 ? 0 : i / 3));
            trktest::PutFile(&img, "CODE", code);
            // The image must be closed first, because the file is next read back by its path and
            // has to hold all that was written.
            img.CloseImage();
        }
        std::vector<uint8_t> nib = trktest::ReadFile(path);
        // The file has no header, so track t starts at t * 6384: track 1 is bytes 6384 to 12767.
        for (size_t t = 0; t < 35; t++)
            out.tracks.emplace_back(nib.begin() + (long) (t * 6384), nib.begin() + (long) ((t + 1) * 6384));
        DiskImg img;
        // If this second open or its analysis fails, only disk stays empty: the two DDD benchmarks
        // are skipped and the FDI one can still run.
        if (img.OpenImage(path.c_str(), '/', true) == kDIErrNone && img.AnalyzeImage() == kDIErrNone)
            out.disk = trktest::ReadDOSOrderDisk(&img);
        return out;
    }();
    return w;
}

std::vector<uint8_t> Pack(const std::vector<uint8_t>& disk)
{
    GFDBuffer src, dst;
    src.Open((void*) disk.data(), (di_off_t) disk.size(), false, false, true);
    // The destination allocates its own memory and may grow, so data that packs badly can still be
    // written past the initial size.
    dst.Open(nullptr, kDiskLen, true, true, false);
    WrapperDDD::PackDisk(&src, &dst, 254);
    const uint8_t* p = (const uint8_t*) dst.GetBuffer();
    // The write position after packing is the packed length. The bytes are copied out because dst
    // goes away on return.
    return std::vector<uint8_t>(p, p + dst.Tell());
}

void BM_DDDPack(benchmark::State& state)
{
    const Workload& w = GetWorkload();
    if (w.disk.size() != (size_t) kDiskLen) {
        state.SkipWithError("workload not built");
        return;
    }
    size_t packedLen = 0;
    for (auto _ : state) {
        // New buffer objects for each pass start at position zero, so no pass sees where the last
        // one stopped.
        GFDBuffer src, dst;
        src.Open((void*) w.disk.data(), kDiskLen, false, false, true);
        dst.Open(nullptr, kDiskLen, true, true, false);
        if (WrapperDDD::PackDisk(&src, &dst, 254) != kDIErrNone) {
            state.SkipWithError("pack failed");
            return;
        }
        packedLen = (size_t) dst.Tell();
        benchmark::DoNotOptimize(dst.GetBuffer());
    }
    // Counts unpacked bytes, as BM_DDDUnpack does, so the two rates can be compared directly.
    state.SetBytesProcessed((int64_t) state.iterations() * kDiskLen);
    state.counters["packed_bytes"] = (double) packedLen;
}
BENCHMARK(BM_DDDPack)->Unit(benchmark::kMillisecond);

void BM_DDDUnpack(benchmark::State& state)
{
    const Workload& w = GetWorkload();
    if (w.disk.size() != (size_t) kDiskLen) {
        state.SkipWithError("workload not built");
        return;
    }
    // Packed once outside the loop, so only unpacking is timed.
    const std::vector<uint8_t> packed = Pack(w.disk);
    std::vector<uint8_t> out(kDiskLen);
    for (auto _ : state) {
        GFDBuffer in, data;
        in.Open((void*) packed.data(), (di_off_t) packed.size(), false, false, true);
        // Writes straight into out, which the vector owns and which cannot grow. Each pass
        // overwrites the last.
        data.Open(out.data(), kDiskLen, false, false, false);
        int16_t vol;
        if (WrapperDDD::UnpackDisk(&in, &data, &vol) != kDIErrNone) {
            state.SkipWithError("unpack failed");
            return;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed((int64_t) state.iterations() * kDiskLen);
}
BENCHMARK(BM_DDDUnpack)->Unit(benchmark::kMillisecond);

/* Opening a 35-track FDI image decodes every pulse track; bytes are those of the FDI file. */
void BM_FDIDecode525(benchmark::State& state)
{
    const Workload& w = GetWorkload();
    if (w.tracks.size() != 35) {
        state.SkipWithError("workload not built");
        return;
    }
    trktest::PulseTrackOptions opts;
    opts.coding = state.range(0) ? trktest::StreamCoding::kHuffman : trktest::StreamCoding::kRaw;
    std::vector<trktest::FDITrack> tracks;
    for (const std::vector<uint8_t>& t : w.tracks)
        tracks.push_back({ 0, trktest::PulseTrackFromBytes(t, 2000, opts) });
    const std::vector<uint8_t> file = trktest::MakeFDI(1, 34, 0, tracks);
    for (auto _ : state) {
        DiskImg img;
        if (img.OpenImageFromBufferRO(file.data(), (long) file.size()) != kDIErrNone) {
            state.SkipWithError("open failed");
            return;
        }
        benchmark::DoNotOptimize(img.GetDataLength());
    }
    // The Huffman and raw files may differ in size, so compare the two runs by tracks/s and not by
    // bytes.
    state.SetBytesProcessed((int64_t) state.iterations() * (int64_t) file.size());
    // The total is divided by elapsed time: 10 passes in 2 seconds report 175.
    state.counters["tracks/s"] = benchmark::Counter(35.0 * (double) state.iterations(), benchmark::Counter::kIsRate);
    state.counters["file_bytes"] = (double) file.size();
}
BENCHMARK(BM_FDIDecode525)->Arg(0)->Arg(1)->ArgNames({ "huffman" })->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
