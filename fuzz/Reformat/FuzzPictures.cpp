/*
 * Every converter of the table on arbitrary bytes: the first four bytes choose the file type and aux
 * type, the rest is the file, sized up to the lengths the picture forms take.
 */
#include "Reformat.h"

#include <cstdint>
#include <vector>

using namespace korvane::reformat;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 5)
        return 0;
    static const uint32_t kTypes[] = { 0x06, 0x08, 0xC0, 0xC1, 0xFC, 0xFA, 0x04, 0x1A, 0xB3, 0x504E5447, 0x54455854 };  // ... 'PNTG', 'TEXT'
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
    // Every picture converter, chosen or not (none may fault on bytes that are not what it reads),
    // and the others where the table chooses them.
    for (const Converter& c : AllConverters()) {
        if (c.family != Family::Picture && c.fit(f, file) == 0)
            continue;
        Output out;
        std::string err;
        (void) Convert(c, f, file, &out, &err);
    }
    return 0;
}
