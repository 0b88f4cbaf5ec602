/*
 * The document converters on arbitrary bytes: AppleWorks word processor, data base and spreadsheet,
 * Merlin source and both resource fork forms. None may fault; a converter that reads the bytes must
 * leave a message when it refuses them.
 */
#include "Documents.h"
#include "Resources.h"

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

using namespace korvane::reformat;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::span<const uint8_t> file(data, size);
    std::string out, err;
    bool (*const kConverters[])(std::span<const uint8_t>, std::string*, std::string*) = {
        AppleWorksWPToText, AppleWorksDBToCSV, AppleWorksSSToCSV, ListIIgsResources, ListMacResources,
    };
    for (auto convert : kConverters) {
        err.clear();
        if (!convert(file, &out, &err) && err.empty())
            abort();  // a refusal without its reason
    }
    if (LooksLikeMerlin(file))
        (void) MerlinToText(file);
    return 0;
}
