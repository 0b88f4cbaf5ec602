/*
 * The picture converters on arbitrary bytes: every decoder on the file (none may fault on bytes that
 * are not what it reads), and the table's choice converted in full (PNG included). The first four
 * bytes choose the file type (AppleWorks documents among them), aux type, system and a length that
 * picture forms take.
 */
#include "Pictures.h"
#include "Reformat.h"

#include <cstdint>
#include <vector>

using namespace korvane::reformat;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 5)
        return 0;
    static const uint32_t kTypes[] = { 0x06, 0x08, 0xC0, 0xC1, 0xFC, 0xFA, 0x04, 0x1A, 0xB3, 0x504E5447, 0x54455854,
                                       0x19, 0x1B };
    static const size_t kLengths[] = { 0, 1016, 1024, 2048, 8184, 8192, 16384, 32768 };
    FileFacts f;
    f.fileType = kTypes[data[0] % (sizeof(kTypes) / sizeof(kTypes[0]))];
    f.auxType = (uint32_t) (data[1] | data[2] << 8);
    f.system = (SourceSystem) (data[3] % 7);
    f.rsrcFork = (data[3] & 0x80) != 0;
    std::vector<uint8_t> file(data + 4, data + size);
    const size_t want = kLengths[(data[3] >> 4) & 7];
    if (want != 0)
        file.resize(want, 0);

    RGBImage img;
    std::string err;
    (void) DecodeHiRes(file, true, &img, &err);
    (void) DecodeHiRes(file, false, &img, &err);
    (void) DecodeDoubleHiRes(file, true, &img, &err);
    (void) DecodeDoubleHiRes(file, false, &img, &err);
    (void) DecodeLoRes(file, &img, &err);
    (void) DecodeDoubleLoRes(file, &img, &err);
    (void) DecodeSuperHiRes(file, &img, &err);
    (void) DecodePackedSuperHiRes(file, &img, &err);
    (void) DecodeAPF(file, &img, &err);
    (void) DecodePaintworks(file, &img, &err);
    (void) DecodeMacPaint(file, &img, &err);

    const std::vector<const Converter*> list = ApplicableConverters(f, file);
    if (!list.empty()) {
        Output out;
        (void) Convert(*list.front(), f, file, &out, &err);
    }
    return 0;
}
