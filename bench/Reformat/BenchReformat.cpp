/*
 * Converter speed on generated workloads: listing a 20 KB Applesoft program (target: under 1 ms) and
 * converting a super hi-res screen to PNG (target: under 5 ms), plain and packed.
 */
#include "Basic.h"
#include "Disasm.h"
#include "HexDump.h"
#include "Pictures.h"
#include "Reformat.h"

#include <benchmark/benchmark.h>

#include <cstdlib>

using namespace korvane::reformat;

namespace {

/* A program of typical lines, tokenized by the project's tokenizer, at least minBytes long. */
std::vector<uint8_t> MakeProgram(size_t minBytes)
{
    static const char* const kLines[] = {
        " PRINT \"SCORE: \";S;\" LIVES: \";L",
        " FOR I = 1 TO 10: X(I) =  INT ( RND (1) * 40): NEXT I",
        " IF A$ = \"Y\" THEN  GOSUB 1000",
        " HCOLOR= 3: HPLOT X,Y TO X + 10,Y + 10",
        " REM MOVE THE PLAYER AND CHECK FOR A HIT",
        " DATA 1,2,3,4,5,6,7,8,9,10",
        " POKE 49168,0: K =  PEEK (49152): IF K < 128 THEN 200",
    };
    std::string source;
    std::vector<uint8_t> prog;
    for (int n = 10;; n += 10) {
        source += std::to_string(n) + kLines[(n / 10) % 7] + "\n";
        // Each try tokenizes the whole source again, so it is made only every 50 lines (n a
        // multiple of 500) until the text passes 1.25 times minBytes, 25,600 characters for
        // 20,480, and after every line from then on. The tokenized size decides the end, since a
        // keyword shrinks to one byte.
        if (source.size() > minBytes + minBytes / 4 || n % 500 == 0) {
            std::vector<TokenizeError> errors;
            if (!TokenizeApplesoft(source, &prog, &errors))
                abort();
            if (prog.size() >= minBytes)
                return prog;
        }
    }
}

// Builds an unpacked 32,768-byte screen: 32,000 bytes of pixels, 200 scan line control bytes from
// 0x7D00, and palettes from 0x7E00. The fixed seed gives every run the same picture.
std::vector<uint8_t> MakeScreen()
{
    std::vector<uint8_t> s(32768);
    uint32_t x = 12345;
    for (size_t i = 0; i < 32000; i++) {
        // Unsigned arithmetic wraps at 32 bits, which the generator relies on.
        x = x * 1103515245 + 12345;
        // Runs of colour, as drawn pictures have.
        s[i] = (i % 16 < 10) ? (uint8_t) (x >> 24) : s[i - 1];
    }
    for (size_t i = 32000; i < s.size(); i++)
        s[i] = (uint8_t) (i * 13);
    // Must follow the loop above, which also fills these bytes. Values 0 to 15 leave the mode bits
    // clear, so each line is in 320 mode and picks palette y % 16.
    for (size_t y = 0; y < 200; y++)
        s[0x7D00 + y] = (uint8_t) (y % 16);
    return s;
}

void BM_ListApplesoft20K(benchmark::State& state)
{
    const std::vector<uint8_t> prog = MakeProgram(20 * 1024);
    for (auto _ : state)
        benchmark::DoNotOptimize(ListApplesoft(prog));
    state.SetBytesProcessed((int64_t) (state.iterations() * prog.size()));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ListApplesoft20K)->Unit(benchmark::kMicrosecond);

void BM_SuperHiResToPNG(benchmark::State& state)
{
    const std::vector<uint8_t> screen = MakeScreen();
    FileFacts f;
    f.system = SourceSystem::ProDOS;
    f.fileType = 0xC1;
    const bool packed = state.range(0) != 0;
    const std::vector<uint8_t> data = packed ? PackBytes(screen) : screen;
    // The comma keeps both assignments under the if; type 0xC0 with aux type 0x0001 marks a packed
    // screen.
    if (packed)
        f.fileType = 0xC0, f.auxType = 0x0001;
    // Chosen once, before the loop, so the lookup is not timed.
    const Converter* c = BestOfFamily(f, data, Family::Picture);
    for (auto _ : state) {
        Output out;
        std::string err;
        if (!Convert(*c, f, data, &out, &err))
            state.SkipWithError(err.c_str());
        benchmark::DoNotOptimize(out.png.data());
    }
    // Counts input bytes, so the packed run is credited with its smaller size; compare the two
    // runs by time, not by bytes per second.
    state.SetBytesProcessed((int64_t) (state.iterations() * data.size()));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SuperHiResToPNG)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Calls the decoder directly, with no Convert and no PNG to make.
void BM_SuperHiResDecodeOnly(benchmark::State& state)
{
    const std::vector<uint8_t> screen = MakeScreen();
    for (auto _ : state) {
        RGBImage img;
        std::string err;
        DecodeSuperHiRes(screen, &img, &err);
        benchmark::DoNotOptimize(img.rgb.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SuperHiResDecodeOnly)->Unit(benchmark::kMillisecond);

/* A megabyte of code and its hex dump: the largest file the viewer shows at once. */
void BM_Disassemble1M(benchmark::State& state)
{
    std::vector<uint8_t> code(1024 * 1024);
    // As 7 is odd, every 256 bytes in a row hold each byte value once.
    for (size_t i = 0; i < code.size(); i++)
        code[i] = (uint8_t) (i * 7);
    for (auto _ : state)
        benchmark::DoNotOptimize(Disassemble(code, 0x2000, CPU::M65C02));
    state.SetBytesProcessed((int64_t) (state.iterations() * code.size()));
}
BENCHMARK(BM_Disassemble1M)->Unit(benchmark::kMillisecond);

void BM_HexDump1M(benchmark::State& state)
{
    std::vector<uint8_t> data(1024 * 1024);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (uint8_t) (i * 7);
    for (auto _ : state)
        benchmark::DoNotOptimize(HexDump(data));
    // The rate is for the bytes dumped, not for the longer text produced.
    state.SetBytesProcessed((int64_t) (state.iterations() * data.size()));
}
BENCHMARK(BM_HexDump1M)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
