// fuzz_hfs_mount: mounts arbitrary bytes as an HFS volume (padded to the smallest size the library
// accepts), walks the whole catalog and reads every fork, then changes a writable copy, remounts it
// and walks it again.

#include "HFSWalk.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > HFSWalk::kMaxBlocks * 512) return 0;
    HFSWalk::Run(data, size);
    return 0;
}
