/*
 * BASIC from arbitrary bytes: both listers on the bytes as a program; the tokenizer on the bytes as
 * source, whose program must list back without a fault.
 */
#include "Basic.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

using namespace korvane::reformat;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::span<const uint8_t> bytes(data, size);
    (void) LooksLikeApplesoft(bytes);
    (void) LooksLikeIntegerBASIC(bytes);
    (void) ListApplesoft(bytes);
    (void) ListIntegerBASIC(bytes);
    std::vector<uint8_t> prog;
    std::vector<TokenizeError> errors;
    if (TokenizeApplesoft(std::string(data, data + size), &prog, &errors)) {
        // A program the tokenizer made is always well formed: its listing never ends in a damage note
        // (a note is a line of its own; program lines start with their numbers).
        const std::string listing = ListApplesoft(prog);
        if (listing.rfind("[listing stops", 0) == 0 || listing.find("\n[listing stops") != std::string::npos)
            abort();
    }
    return 0;
}
