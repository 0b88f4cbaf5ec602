/*
 * SqueezeEncoder.h: SQueeze encoding for tests and fuzz seeds: the run-length pass (0x90 escapes),
 * then a Huffman code, optionally behind the stand-alone header.
 */
#ifndef NUFX_TESTS_SQUEEZEENCODER_H
#define NUFX_TESTS_SQUEEZEENCODER_H

#include <cstdint>
#include <vector>

namespace NuFXTest {

std::vector<uint8_t> SqueezeEncode(const std::vector<uint8_t>& in, bool withHeader);

} // namespace NuFXTest

#endif
