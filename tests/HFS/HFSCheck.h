// HFSCheck.h: an independent consistency checker for HFS volumes held in memory.
//
// It reads the raw 512-byte blocks itself (no use of the HFS library) and checks the master directory
// block, both B*-trees (key order, sibling links, node heights, index keys against their children,
// leaf and record counts, the node map and free count), the catalog (threads, valences, the volume's
// file and folder counts, node ids) and allocation (every extent inside the volume and used once, the
// bitmap equal to the extents in use, the free block count). Used by the HFS library tests and by the
// tests of the disk-image library's HFS volumes.
#ifndef KORVANE_TESTS_HFSCHECK_H
#define KORVANE_TESTS_HFSCHECK_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace HFSCheck {

struct Report {
    std::vector<std::string> errors;
    // What was found, for tests that want to know the shape of the volume.
    uint32_t files = 0;          // file records
    uint32_t dirs = 0;           // directory records, the root included
    uint32_t catDepth = 0;       // catalog tree height
    uint32_t catLeafRecords = 0;
    uint32_t catNodesUsed = 0;
    uint32_t extDepth = 0;
    uint32_t extLeafRecords = 0; // extents-overflow records
    uint32_t freeBlocks = 0;     // clear bits in the bitmap

    bool ok() const { return errors.empty(); }
    std::string Text() const;    // the errors, one a line
};

// Checks the volume whose block 0 starts at `offset` in `image`; `numBlocks` 0 means up to the end of
// the buffer.
Report Check(const uint8_t* image, size_t size, size_t offset = 0, size_t numBlocks = 0);

inline Report Check(const std::vector<uint8_t>& image, size_t offset = 0, size_t numBlocks = 0) {
    return Check(image.data(), image.size(), offset, numBlocks);
}

}  // namespace HFSCheck

#endif
