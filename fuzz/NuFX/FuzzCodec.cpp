/*
 * FuzzCodec.cpp: one expander on arbitrary bytes. The first three bytes give the length to
 * expand to (up to 1 MB), the rest is the stream. Writable formats also round-trip the input
 * through their compressor and must get it back exactly.
 */
#include "NufxCodecs.h"

#include <cstdlib>
#include <vector>

namespace {

#if defined(NUFX_FUZZ_LZW1)
constexpr NuThreadFormat kFormat = kNuThreadFormatLZW1;
#elif defined(NUFX_FUZZ_LZW2)
constexpr NuThreadFormat kFormat = kNuThreadFormatLZW2;
#elif defined(NUFX_FUZZ_SQUEEZE)
constexpr NuThreadFormat kFormat = kNuThreadFormatHuffmanSQ;
#elif defined(NUFX_FUZZ_DEFLATE)
constexpr NuThreadFormat kFormat = kNuThreadFormatDeflate;
#elif defined(NUFX_FUZZ_BZIP2)
constexpr NuThreadFormat kFormat = kNuThreadFormatBzip2;
#else
#error "define the codec to fuzz"
#endif

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3)
        return 0;
    const size_t outLen = (data[0] | (data[1] << 8) | (static_cast<size_t>(data[2]) << 16)) &
        0xfffff;
    const uint8_t* in = data + 3;
    const size_t inLen = size - 3;

    // Expanding must stay inside the buffer (the sanitizers watch) whatever it returns.
    std::vector<uint8_t> out(outLen);
    NuFX::ExpandThreadData(kFormat, in, inLen, out.data(), out.size(), true);

    if (NuFX::CanCompress(kFormat)) {
        std::vector<uint8_t> packed;
        if (NuFX::CompressThreadData(kFormat, in, inLen, &packed) != kNuErrNone)
            abort();
        std::vector<uint8_t> back(inLen);
        if (NuFX::ExpandThreadData(kFormat, packed.data(), packed.size(), back.data(), back.size(),
                true) != kNuErrNone)
            abort();
        if (inLen > 0 && std::vector<uint8_t>(in, in + inLen) != back)
            abort();
    }
    return 0;
}
