/*
 * FDI: arbitrary bytes as a pulse image (the container's test and prep with its pulse decoding),
 * then every sector, block and nibble track read. The pulse decoder is also run on the input as one
 * track's data at each bit rate.
 */
#include "DiskImgDetail.h"

#include <vector>

using namespace DiskImgLib;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool started = Global::AppInit() == kDIErrNone;
    if (!started || size == 0)
        return 0;

    if (size >= 16 && size < 65536) {
        std::vector<uint8_t> nibbles(WrapperFDI::kNibbleBufLen);
        static const int kRates[] = { 250000, 375000, 281250 };
        (void) WrapperFDI::DecodePulseTrack(data, (long) size, kRates[size % 3], nibbles.data(), (long) nibbles.size());
    }

    {
        GFDBuffer gfd;
        if (gfd.Open((void*) data, (di_off_t) size, false, false, true) != kDIErrNone)
            return 0;
        if (WrapperFDI::Test(&gfd, (di_off_t) size) != kDIErrNone)
            return 0;
    }
    DiskImg img;
    if (img.OpenImageFromBufferRO(data, (long) size) != kDIErrNone)
        return 0;
    if (img.AnalyzeImage() != kDIErrNone)
        return 0;
    uint8_t buf[512];
    if (img.GetHasSectors()) {
        for (long t = 0; t < img.GetNumTracks(); t++)
            for (int s = 0; s < img.GetNumSectPerTrack(); s++)
                (void) img.ReadTrackSector(t, s, buf);
    }
    if (img.GetHasBlocks()) {
        for (long b = 0; b < img.GetNumBlocks(); b++)
            (void) img.ReadBlock(b, buf);
    }
    if (img.GetHasNibbles()) {
        std::vector<uint8_t> track(6656);
        for (long t = 0; t < img.GetNibbleNumTracks(); t++) {
            long len = 0;
            (void) img.ReadNibbleTrack(t, track.data(), &len);
        }
    }
    return 0;
}
