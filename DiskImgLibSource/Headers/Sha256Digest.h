/*
 * Sha256Digest.h: SHA-256 digests, fed in pieces, as lower-case hex. Used by the collection index (image
 * and fork hashes) and the tests (contents compared with hashes made elsewhere).
 *
 * Calls nothing.
 */
#ifndef DISKIMG_SHA256DIGEST_H
#define DISKIMG_SHA256DIGEST_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace DiskImgLib {

class Sha256Digest {
public:
    Sha256Digest();
    void Update(const uint8_t* data, size_t length);
    /* The digest of everything fed in, as 64 hex digits; the object starts afresh after it. */
    std::string HexDigest();

    static std::string Of(const uint8_t* data, size_t length);
    static std::string Of(const std::vector<uint8_t>& data) { return Of(data.data(), data.size()); }

private:
    void Block(const uint8_t* block);

    uint32_t fState[8];
    uint8_t fPending[64];
    size_t fPendingLen = 0;
    uint64_t fTotalLen = 0;
};

}  // namespace DiskImgLib

#endif  // DISKIMG_SHA256DIGEST_H
