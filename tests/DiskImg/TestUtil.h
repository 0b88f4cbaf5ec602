/* Helpers shared by the core tests: temporary folders and whole-file reads and writes. */
#ifndef KORVANE_TESTS_DISKIMG_TESTUTIL_H
#define KORVANE_TESTS_DISKIMG_TESTUTIL_H

#include "HostFiles.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace testutil {

using testcommon::TempDir;
using testcommon::ReadFile;
using testcommon::WriteFile;

/* Bytes where each 256-byte sector n holds (n & 0xff) in its first byte and a marker after it. */
inline std::vector<uint8_t> NumberedSectors(size_t length) {
    std::vector<uint8_t> data(length);
    for (size_t i = 0; i < length; i++)
        data[i] = (i % 256 == 0) ? (uint8_t) (i / 256) : (uint8_t) (i % 251);
    return data;
}

}  // namespace testutil

#endif
