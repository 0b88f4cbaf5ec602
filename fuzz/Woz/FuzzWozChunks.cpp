/*
 * WOZ files: the chunk reader on the input as it is, then the whole open (tracks decoded into the
 * nibble or 3.5-inch layers, analysis, every sector read), and a write-back through a read-write open
 * whose flush must leave a file the chunk reader still accepts.
 */
#include "DiskImgDetail.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace DiskImgLib;

static void ReadEverything(DiskImg& img)
{
    uint8_t buf[512];
    if (img.GetHasSectors()) {
        for (long t = 0; t < img.GetNumTracks(); t++)
            for (int s = 0; s < img.GetNumSectPerTrack(); s++)
                (void) img.ReadTrackSector(t, s, buf);
    } else if (img.GetHasBlocks()) {
        for (long b = 0; b < img.GetNumBlocks(); b += 7)
            (void) img.ReadBlock(b, buf);
    }
    std::vector<uint8_t> fields;
    std::vector<std::pair<std::string, std::string>> record;
    img.GetContainerFields(&record);
    (void) img.GetNotes();   // decodes the tracks nobody read, for the whole-disk notes
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool started = Global::AppInit() == kDIErrNone;
    if (!started || size == 0)
        return 0;

    {
        WozFile woz;
        std::string why;
        if (woz.Parse(data, size, &why) != kDIErrNone && why.empty())
            abort();   // every refusal gives its reason
    }

    std::vector<uint8_t> file(data, data + size);
    {
        DiskImg img;
        if (img.OpenImageFromBufferRO(file.data(), (long) file.size()) != kDIErrNone)
            return 0;
        if (img.AnalyzeImage() == kDIErrNone)
            ReadEverything(img);
    }

    DiskImg img;
    if (img.OpenImageFromBufferRW(file.data(), (long) file.size()) != kDIErrNone || img.AnalyzeImage() != kDIErrNone)
        return 0;
    bool wrote = false;
    const bool isWoz = img.GetFileFormat() == DiskImg::kFileFormatWoz;   // other containers probe these bytes too
    if (!img.GetReadOnly()) {
        uint8_t buf[512];
        memset(buf, 0x5a, sizeof(buf));
        if (img.GetHasSectors() && img.GetNumSectPerTrack() <= 16) {
            for (long t = 0; t < img.GetNumTracks(); t += 9)
                wrote |= img.WriteTrackSector(t, 3, buf) == kDIErrNone;
        } else if (img.GetHasBlocks()) {
            for (long b = 0; b < img.GetNumBlocks(); b += 97)
                wrote |= img.WriteBlock(b, buf) == kDIErrNone;
        }
    }
    // A read-only open (a bad CRC, for one) writes nothing, so only a flush of changes is checked.
    const bool flushed = img.CloseImage() == kDIErrNone;
    if (isWoz && wrote && flushed && file.size() == size) {
        // What a flush writes is a sound WOZ file again (the buffer cannot grow, so it kept its size).
        WozFile again;
        std::string why;
        if (again.Parse(file.data(), file.size(), &why) != kDIErrNone || !again.CRCMatches())
            abort();
    }
    return 0;
}
