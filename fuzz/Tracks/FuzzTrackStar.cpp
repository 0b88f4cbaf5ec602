/*
 * TrackStar images: the container's test and prep, every sector and track read, and a write-back
 * through a read-write open. Inputs of a whole file's size are used as they are; shorter ones are
 * laid out as 40 well-formed records whose disk bytes repeat the input (high bits set, address
 * fields given the record's track number), with the first two bytes as every record's length field.
 */
#include "DiskImgDetail.h"

#include <cstring>
#include <vector>

using namespace DiskImgLib;

static constexpr size_t kRecordLen = 6656;
static constexpr size_t kFileLen = 40 * kRecordLen;

static void LayOutRecords(const uint8_t* data, size_t size, std::vector<uint8_t>& file)
{
    file.assign(kFileLen, 0);
    const unsigned lengthField = size >= 2 ? (unsigned) (data[0] | data[1] << 8) % 6526 : 0;
    const unsigned len = lengthField == 0 ? 6525 : lengthField;
    const uint8_t* body = size > 2 ? data + 2 : data;
    const size_t bodyLen = size > 2 ? size - 2 : size;
    std::vector<uint8_t> track(len);
    for (size_t t = 0; t < 40; t++) {
        for (size_t i = 0; i < len; i++)
            track[i] = (uint8_t) (body[i % bodyLen] | 0x80);
        for (size_t i = 0; i + 11 <= len; i++) {
            if (track[i] != 0xd5 || track[i + 1] != 0xaa || track[i + 2] != 0x96)
                continue;
            const uint8_t vol = (uint8_t) (((track[i + 3] << 1) | 1) & track[i + 4]);
            const uint8_t sct = (uint8_t) (((track[i + 7] << 1) | 1) & track[i + 8]);
            const uint8_t sum = (uint8_t) (vol ^ t ^ sct);
            track[i + 5] = (uint8_t) ((t >> 1) | 0xaa);
            track[i + 6] = (uint8_t) (t | 0xaa);
            track[i + 9] = (uint8_t) ((sum >> 1) | 0xaa);
            track[i + 10] = (uint8_t) (sum | 0xaa);
        }
        uint8_t* rec = &file[t * kRecordLen];
        memset(rec, ' ', 46);
        memset(rec + 129, 0x80, 6525);
        for (size_t i = 0; i < len; i++)
            rec[129 + len - 1 - i] = track[i];
        rec[6654] = (uint8_t) lengthField;
        rec[6655] = (uint8_t) (lengthField >> 8);
    }
}

static void ReadEverything(DiskImg& img)
{
    uint8_t buf[512];
    if (img.GetHasSectors()) {
        for (long t = 0; t < img.GetNumTracks(); t++)
            for (int s = 0; s < img.GetNumSectPerTrack(); s++)
                (void) img.ReadTrackSector(t, s, buf);
    }
    std::vector<uint8_t> track(6656);
    for (long t = 0; t < img.GetNibbleNumTracks() && t < 40; t++) {
        long len = 0;
        (void) img.ReadNibbleTrack(t, track.data(), &len);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool started = Global::AppInit() == kDIErrNone;
    if (!started || size == 0)
        return 0;

    std::vector<uint8_t> file;
    if (size == kFileLen || size == 2 * kFileLen)
        file.assign(data, data + size);
    else
        LayOutRecords(data, size, file);

    // The container on its own, as the analysis calls it.
    {
        GFDBuffer gfd;
        if (gfd.Open(file.data(), (di_off_t) file.size(), false, false, true) != kDIErrNone)
            return 0;
        if (WrapperTrackStar::Test(&gfd, (di_off_t) file.size()) != kDIErrNone)
            return 0;
    }

    {
        DiskImg img;
        if (img.OpenImageFromBufferRO(file.data(), (long) file.size()) != kDIErrNone)
            return 0;
        if (img.AnalyzeImage() == kDIErrNone)
            ReadEverything(img);
    }

    // Changes written back into the file's bytes.
    DiskImg img;
    if (img.OpenImageFromBufferRW(file.data(), (long) file.size()) != kDIErrNone || img.AnalyzeImage() != kDIErrNone)
        return 0;
    if (!img.GetReadOnly() && img.GetHasSectors()) {
        uint8_t buf[256];
        memset(buf, 0x5a, sizeof(buf));
        for (long t = 0; t < img.GetNumTracks(); t += 9)
            (void) img.WriteTrackSector(t, 3, buf);
    }
    std::vector<uint8_t> track(4000, 0xd5);
    if (!img.GetReadOnly())
        (void) img.WriteNibbleTrack(7, track.data(), (long) track.size());
    (void) img.CloseImage();
    return 0;
}
