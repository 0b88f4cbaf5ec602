/*
 * ZCodecs.cpp: deflate (zlib stream) and bzip2 threads, through zlib and libbz2.
 *
 * Expansion writes straight into the caller's buffer and never past outLen; a stream that ends
 * short of outLen, or that still has output once outLen bytes are out, is damaged.
 */
#include "NufxCodecs.h"

#include <bzlib.h>
#include <climits>
#include <zlib.h>

namespace NuFX {

namespace {

// The default code suits the many damaged-data exits, so callers pass an error only for bad
// arguments or lack of memory. The reason pointer itself is stored, which means it must outlive
// the call, as the string literals used here do. A successful expansion leaves *pWhy untouched.
inline NuError Fail(const char** pWhy, const char* why, NuError err = kNuErrBadData)
{
    if (pWhy != nullptr)
        *pWhy = why;
    return err;
}

constexpr int kBzip2BlockSize = 9;  // 900 KB blocks: an 800 KB disk fits in one

} // namespace

NuError ExpandDeflate(const uint8_t* in, size_t inLen, uint8_t* out, size_t outLen,
    const char** pWhy)
{
    // The avail_in and avail_out counters are 32-bit, so a larger size would be cut down by the
    // casts below.
    if (inLen > UINT_MAX || outLen > UINT_MAX)
        return Fail(pWhy, "deflate thread too large", kNuErrInvalidArg);

    z_stream zs{};
    if (inflateInit(&zs) != Z_OK)
        return Fail(pWhy, "zlib could not start", kNuErrMalloc);
    // zlib refuses null pointers even for empty buffers.
    uint8_t empty = 0;
    zs.next_in = const_cast<Bytef*>(in != nullptr ? in : &empty);
    zs.avail_in = static_cast<uInt>(inLen);
    zs.next_out = out != nullptr ? out : &empty;
    zs.avail_out = static_cast<uInt>(outLen);

    int zerr = inflate(&zs, Z_FINISH);
    // With Z_FINISH, Z_BUF_ERROR means the stream end was not reached. With no room left that is
    // not yet damage: the end marker or checksum may still be waiting to be read.
    if (zerr == Z_BUF_ERROR && zs.avail_out == 0) {
        // The buffer is full: the stream must end here without another byte of output.
        uint8_t probe;
        // One spare byte lets zlib go on without touching the caller's buffer. For outLen 512, a
        // stream of 512 bytes ends here with total_out still 512, while a longer one fills the
        // probe and makes it 513.
        zs.next_out = &probe;
        zs.avail_out = 1;
        zerr = inflate(&zs, Z_FINISH);
    }
    const uLong total = zs.total_out;
    const uInt inLeft = zs.avail_in;
    inflateEnd(&zs);

    // This comes before the switch because a stream exactly one byte too long can finish inside
    // the probe and report Z_STREAM_END.
    if (total > outLen)
        return Fail(pWhy, "deflate data expands past its length");
    switch (zerr) {
    case Z_STREAM_END:
        if (total != outLen)
            return Fail(pWhy, "deflate data ends short of its length");
        return kNuErrNone;
    case Z_MEM_ERROR:
        return Fail(pWhy, "zlib ran out of memory", kNuErrMalloc);
    case Z_BUF_ERROR:
        // All input was used and the stream still wants more, so its tail is missing.
        if (inLeft == 0)
            return Fail(pWhy, "deflate data cut short");
        return Fail(pWhy, "deflate data damaged");
    default:
        return Fail(pWhy, "deflate data damaged");
    }
}

NuError ExpandBzip2(const uint8_t* in, size_t inLen, uint8_t* out, size_t outLen,
    const char** pWhy)
{
    if (inLen > UINT_MAX || outLen > UINT_MAX)
        return Fail(pWhy, "bzip2 thread too large", kNuErrInvalidArg);

    bz_stream bs{};
    if (BZ2_bzDecompressInit(&bs, 0, 0) != BZ_OK)
        return Fail(pWhy, "libbz2 could not start", kNuErrMalloc);
    uint8_t empty = 0;
    bs.next_in = reinterpret_cast<char*>(const_cast<uint8_t*>(in != nullptr ? in : &empty));
    bs.avail_in = static_cast<unsigned>(inLen);
    bs.next_out = reinterpret_cast<char*>(out != nullptr ? out : &empty);
    bs.avail_out = static_cast<unsigned>(outLen);

    // Set when the loop itself stops the decoding. It must be tested before berr, which is still
    // BZ_OK in those cases.
    const char* why = nullptr;
    bool probing = false;
    // Declared outside the loop because bs.next_out keeps pointing at it from one pass to the
    // next.
    uint8_t probe;
    int berr;
    // Unlike inflate with Z_FINISH, BZ2_bzDecompress returns BZ_OK both when output is full and
    // when input runs out, so the loop tells these apart by the counters.
    for (;;) {
        const unsigned inBefore = bs.avail_in, outBefore = bs.avail_out;
        berr = BZ2_bzDecompress(&bs);
        if (berr != BZ_OK)
            break;
        // Full output is checked before empty input: libbz2 may have taken in the whole stream and
        // still hold decoded bytes or the end of the stream.
        if (bs.avail_out == 0) {
            if (probing) {
                why = "bzip2 data expands past its length";
                break;
            }
            // The buffer is full: the stream must end here without another byte of output.
            probing = true;
            bs.next_out = reinterpret_cast<char*>(&probe);
            bs.avail_out = 1;
            continue;
        }
        // There was room for output and no input is left, so another call could not get any
        // further.
        if (bs.avail_in == 0) {
            why = "bzip2 data cut short";
            break;
        }
        // A pass that neither reads nor writes would repeat forever, so it ends the loop.
        if (bs.avail_in == inBefore && bs.avail_out == outBefore) {
            why = "bzip2 data damaged";
            break;
        }
    }
    // libbz2 keeps its 64-bit output count in two 32-bit halves.
    const uint64_t total = (static_cast<uint64_t>(bs.total_out_hi32) << 32) | bs.total_out_lo32;
    BZ2_bzDecompressEnd(&bs);

    if (why != nullptr)
        return Fail(pWhy, why);
    if (total > outLen)
        return Fail(pWhy, "bzip2 data expands past its length");
    switch (berr) {
    case BZ_STREAM_END:
        if (total != outLen)
            return Fail(pWhy, "bzip2 data ends short of its length");
        return kNuErrNone;
    case BZ_MEM_ERROR:
        return Fail(pWhy, "libbz2 ran out of memory", kNuErrMalloc);
    default:
        return Fail(pWhy, "bzip2 data damaged");
    }
}

NuError CompressDeflate(const uint8_t* in, size_t len, std::vector<uint8_t>* pOut)
{
    if (len > UINT_MAX)
        return kNuErrInvalidArg;
    z_stream zs{};
    if (deflateInit(&zs, Z_DEFAULT_COMPRESSION) != Z_OK)
        return kNuErrMalloc;
    // deflateBound needs the initialised stream, as the bound depends on its settings. With that
    // much room a single Z_FINISH call can complete, so any result but Z_STREAM_END is reported as
    // internal.
    pOut->resize(deflateBound(&zs, static_cast<uLong>(len)));
    uint8_t empty = 0;
    zs.next_in = const_cast<Bytef*>(in != nullptr ? in : &empty);
    zs.avail_in = static_cast<uInt>(len);
    zs.next_out = pOut->data();
    zs.avail_out = static_cast<uInt>(pOut->size());
    int zerr = deflate(&zs, Z_FINISH);
    const uLong total = zs.total_out;
    deflateEnd(&zs);
    if (zerr != Z_STREAM_END)
        return kNuErrInternal;
    // Cuts the worst-case buffer down to the bytes written. On the error returns pOut holds no
    // usable stream.
    pOut->resize(total);
    return kNuErrNone;
}

NuError CompressBzip2(const uint8_t* in, size_t len, std::vector<uint8_t>* pOut)
{
    // Half the range leaves room for the growth added below: 2147483647 + 21474836 + 600 still
    // fits in 32 bits. An 819200-byte input gets 827992 bytes.
    if (len > UINT_MAX / 2)
        return kNuErrInvalidArg;
    // Worst case for libbz2: 1% larger plus 600 bytes.
    unsigned outLen = static_cast<unsigned>(len + len / 100 + 600);
    uint8_t empty = 0;
    pOut->resize(outLen);
    // outLen goes in as the buffer's capacity and comes back as the compressed size, which the
    // final resize relies on. The last two zeros mean no messages and the default work factor.
    int berr = BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(pOut->data()), &outLen,
        reinterpret_cast<char*>(const_cast<uint8_t*>(in != nullptr ? in : &empty)),
        static_cast<unsigned>(len),
        kBzip2BlockSize, 0, 0);
    if (berr == BZ_MEM_ERROR)
        return kNuErrMalloc;
    if (berr != BZ_OK)
        return kNuErrInternal;
    pOut->resize(outLen);
    return kNuErrNone;
}

} // namespace NuFX
