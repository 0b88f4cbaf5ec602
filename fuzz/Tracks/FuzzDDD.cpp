/*
 * DDD: arbitrary bytes as a compressed file (the container's test and prep, every sector read),
 * and, for inputs starting with 0x00, the rest repeated into a 140 KB disk that must come back
 * unchanged from the packer and the unpacker.
 */
#include "DiskImgDetail.h"

#include <cstring>
#include <vector>

using namespace DiskImgLib;

static constexpr size_t kDiskLen = 143360;

/* Packs disk and unpacks the result; anything but the same bytes is a bug. */
static void RoundTrip(const std::vector<uint8_t>& disk, int vol)
{
    GFDBuffer src;
    if (src.Open((void*) disk.data(), (di_off_t) disk.size(), false, false, true) != kDIErrNone)
        return;
    GFDBuffer packed;
    if (packed.Open(nullptr, 1, true, true, false) != kDIErrNone)
        return;
    if (WrapperDDD::PackDisk(&src, &packed, (int16_t) vol) != kDIErrNone)
        __builtin_trap();
    const di_off_t packedLen = packed.Tell();
    if (packed.Truncate() != kDIErrNone)
        __builtin_trap();
    if (WrapperDDD::Test(&packed, packedLen) != kDIErrNone)
        __builtin_trap();
    GFDBuffer out;
    if (out.Open(nullptr, kDiskLen, true, false, false) != kDIErrNone)
        return;
    int16_t volBack = -1;
    if (packed.Rewind() != kDIErrNone || WrapperDDD::UnpackDisk(&packed, &out, &volBack) != kDIErrNone)
        __builtin_trap();
    if (volBack != vol || memcmp(out.GetBuffer(), disk.data(), kDiskLen) != 0)
        __builtin_trap();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool started = Global::AppInit() == kDIErrNone;
    if (!started || size == 0)
        return 0;

    if (data[0] == 0x00 && size > 2) {
        std::vector<uint8_t> disk(kDiskLen);
        for (size_t i = 0; i < kDiskLen; i++)
            disk[i] = data[2 + i % (size - 2)];
        RoundTrip(disk, data[1]);
        return 0;
    }

    {
        GFDBuffer gfd;
        if (gfd.Open((void*) data, (di_off_t) size, false, false, true) != kDIErrNone)
            return 0;
        if (WrapperDDD::Test(&gfd, (di_off_t) size) != kDIErrNone)
            return 0;
    }
    DiskImg img;
    if (img.OpenImageFromBufferRO(data, (long) size) != kDIErrNone || img.AnalyzeImage() != kDIErrNone)
        return 0;
    if (img.GetFileFormat() != DiskImg::kFileFormatDDD)
        return 0;
    std::vector<uint8_t> disk(kDiskLen);
    for (long t = 0; t < img.GetNumTracks(); t++)
        for (int s = 0; s < img.GetNumSectPerTrack(); s++)
            if (img.ReadTrackSectorSwapped(t, s, &disk[(size_t) (t * 16 + s) * 256], DiskImg::kSectorOrderDOS,
                                           DiskImg::kSectorOrderDOS) != kDIErrNone)
                __builtin_trap();
    // Whatever a file decodes to packs and unpacks to itself.
    RoundTrip(disk, img.GetDOSVolumeNum() & 0xff);
    return 0;
}
