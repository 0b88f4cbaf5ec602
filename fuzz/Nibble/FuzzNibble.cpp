/*
 * Arbitrary bytes as a 35-track 6656-byte nibble image: opened, analysed, every sector read through
 * the chosen descriptor and a few tracks through every descriptor, then sectors written back on a
 * writable copy. Inputs shorter than the image are repeated on every track; the first 512 bytes get
 * their high bit so the image is taken as nibbles, not sectors.
 */
#include "DiskImg.h"

#include <cstring>
#include <vector>

using namespace DiskImgLib;

static constexpr size_t kTrackLen = 6656;
static constexpr size_t kImageLen = 35 * kTrackLen;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool started = Global::AppInit() == kDIErrNone;
    if (!started || size == 0)
        return 0;

    std::vector<uint8_t> image(kImageLen);
    if (size >= kImageLen) {
        memcpy(image.data(), data, kImageLen);
    } else {
        // Each track starts the input again, with the track numbers of its address fields made to
        // match the track (checksums kept consistent), so a one-track input gives a whole disk.
        for (size_t t = 0; t < 35; t++) {
            uint8_t* trk = image.data() + t * kTrackLen;
            for (size_t i = 0; i < kTrackLen; i++)
                trk[i] = data[i % size];
            for (size_t i = 0; i + 11 <= kTrackLen; i++) {
                if ((trk[i] != 0xd5 && trk[i] != 0xd4) || trk[i + 1] != 0xaa)
                    continue;
                const uint8_t oldTrack = (uint8_t) (((trk[i + 5] << 1) | 1) & trk[i + 6]);
                const uint8_t oldSum = (uint8_t) (((trk[i + 9] << 1) | 1) & trk[i + 10]);
                const uint8_t newSum = (uint8_t) (oldSum ^ oldTrack ^ t);
                trk[i + 5] = (uint8_t) ((t >> 1) | 0xaa);
                trk[i + 6] = (uint8_t) (t | 0xaa);
                trk[i + 9] = (uint8_t) ((newSum >> 1) | 0xaa);
                trk[i + 10] = (uint8_t) (newSum | 0xaa);
            }
        }
    }
    for (size_t i = 0; i < 512; i++)
        image[i] |= 0x80;

    uint8_t buf[256];
    {
        DiskImg img;
        if (img.OpenImageFromBufferRO(image.data(), (long) image.size()) != kDIErrNone)
            return 0;
        if (img.AnalyzeImage() != kDIErrNone)
            return 0;
        if (img.GetHasSectors()) {
            for (long t = 0; t < img.GetNumTracks(); t++)
                for (int s = 0; s < img.GetNumSectPerTrack(); s++)
                    (void) img.ReadTrackSector(t, s, buf);
        }
        int count = 0;
        const NibbleDescr* table = img.GetNibbleDescrTable(&count);
        for (int d = 0; d < count; d++) {
            for (long t : { 0L, 17L, 34L }) {
                for (int s = 0; s < 16; s++)
                    (void) img.ReadNibbleSector(t, s, buf, &table[d]);
            }
        }
        std::vector<uint8_t> track(6656);
        long len = 0;
        (void) img.ReadNibbleTrack(5, track.data(), &len);
    }

    // Encoding over whatever the scan found, wrapped fields included.
    DiskImg img;
    if (img.OpenImageFromBufferRW(image.data(), (long) image.size()) != kDIErrNone)
        return 0;
    if (img.AnalyzeImage() != kDIErrNone || !img.GetHasSectors() || img.GetReadOnly())
        return 0;
    memset(buf, 0xa5, sizeof(buf));
    for (long t = 0; t < img.GetNumTracks(); t += 7) {
        for (int s = 0; s < img.GetNumSectPerTrack(); s++) {
            if (img.WriteTrackSector(t, s, buf) == kDIErrNone)
                (void) img.ReadTrackSector(t, s, buf);
        }
    }
    return 0;
}
