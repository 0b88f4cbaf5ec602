/*
 * SHA-256 of a byte string as lower-case hex, for comparing file contents with hashes made elsewhere.
 * Shared by the test suites; the digest itself is the library's.
 */
#ifndef KORVANE_TESTS_COMMON_SHA256_H
#define KORVANE_TESTS_COMMON_SHA256_H

#include "Sha256Digest.h"

#include <cstdint>
#include <string>
#include <vector>

namespace testcommon {

inline std::string Sha256(const std::vector<uint8_t>& msg)
{
    return DiskImgLib::Sha256Digest::Of(msg);
}

}  // namespace testcommon

#endif
