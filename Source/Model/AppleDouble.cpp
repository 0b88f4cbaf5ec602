/*
 * AppleDouble.cpp: encoding and decoding the version 2 sidecar.
 *
 * Layout: magic (4), version (4), 16 filler bytes, entry count (2), then 12 bytes per entry (id,
 * offset, length, all big-endian), then the entries. Dates count seconds from 2000-01-01 00:00 UTC
 * as signed 32-bit numbers; 0x80000000 means "unknown".
 */
#include "AppleDouble.h"

#include <cstring>

namespace {

// Converts a file's metadata and forks to and from one byte block, in either of two forms that
// differ in magic number and in whether the data fork is carried. Encoding collects the entries
// first, because the position of the first one depends on how many there are, then writes the
// header, the descriptors and the contents. Decoding checks each length and offset before reading
// through it and returns nothing at all when one does not fit. The helpers below handle big-endian
// numbers and the change of date epoch, and do no bounds checks themselves.
constexpr int kHeaderLen = 26;
constexpr int kEntryDescLen = 12;
// Four 32-bit dates.
constexpr int kDatesLen = 16;
// Access and file type take 2 bytes each, aux type 4.
constexpr int kProDOSInfoLen = 8;
// 10957 days of 86400 seconds.
constexpr int64_t kSecondsFrom1970To2000 = 946684800;
constexpr uint32_t kUnknownDate = 0x80000000u;

void Put16(std::vector<uint8_t>* out, size_t at, uint32_t val)
{
    (*out)[at] = (uint8_t) (val >> 8);
    (*out)[at + 1] = (uint8_t) val;
}

void Put32(std::vector<uint8_t>* out, size_t at, uint32_t val)
{
    for (int i = 0; i < 4; i++)
        (*out)[at + i] = (uint8_t) (val >> (24 - 8 * i));
}

uint32_t Get16(const uint8_t* p)
{
    return (uint32_t) p[0] << 8 | p[1];
}

uint32_t Get32(const uint8_t* p)
{
    return (uint32_t) p[0] << 24 | (uint32_t) p[1] << 16 | (uint32_t) p[2] << 8 | p[3];
}

// Shifts from the 1970 epoch to 2000, so 946684801 becomes 1 and earlier dates become negative.
uint32_t DateToDouble(std::optional<int64_t> when)
{
    if (!when)
        return kUnknownDate;
    int64_t rel = *when - kSecondsFrom1970To2000;
    // INT32_MIN is left out because its bit pattern is the "unknown" marker. Dates beyond 32 bits
    // become unknown instead of wrapping to a wrong year.
    if (rel < INT32_MIN + 1 || rel > INT32_MAX)
        return kUnknownDate;
    return (uint32_t) (int32_t) rel;
}

std::optional<int64_t> DateFromDouble(uint32_t raw)
{
    if (raw == kUnknownDate)
        return std::nullopt;
    // The cast to int32_t restores the sign: 0xFFFFFFFF is -1, giving 946684799, one second before
    // 2000.
    return (int64_t) (int32_t) raw + kSecondsFrom1970To2000;
}

}  // namespace

namespace AppleDouble {

namespace {

std::vector<uint8_t> EncodeWith(const AppleDoubleData& data, uint32_t magic)
{
    struct Piece {
        uint32_t id;
        std::vector<uint8_t> bytes;
    };
    std::vector<Piece> pieces;
    if (data.finderInfo)
        pieces.push_back({ kEntryFinderInfo, std::vector<uint8_t>(data.finderInfo->begin(), data.finderInfo->end()) });
    // One known date is enough to write the entry; the other is then stored as unknown.
    if (data.creationDate || data.modificationDate) {
        std::vector<uint8_t> dates(kDatesLen);
        Put32(&dates, 0, DateToDouble(data.creationDate));
        Put32(&dates, 4, DateToDouble(data.modificationDate));
        // The format's backup and last-access dates are always written as unknown.
        Put32(&dates, 8, kUnknownDate);
        Put32(&dates, 12, kUnknownDate);
        pieces.push_back({ kEntryFileDates, std::move(dates) });
    }
    // The access value decides whether this entry exists; a missing file type or aux type is
    // stored as 0.
    if (data.access) {
        std::vector<uint8_t> info(kProDOSInfoLen);
        Put16(&info, 0, *data.access & 0xffff);
        Put16(&info, 2, data.fileType.value_or(0) & 0xffff);
        Put32(&info, 4, data.auxType.value_or(0));
        pieces.push_back({ kEntryProDOSInfo, std::move(info) });
    }
    // A sidecar sits beside the file that holds the data, so only the single-file form includes
    // the data fork.
    if (data.dataFork && magic == kMagicSingle)
        pieces.push_back({ kEntryDataFork, *data.dataFork });
    // The resource fork goes last so that a reader can grow it in place.
    if (data.resourceFork)
        pieces.push_back({ kEntryResourceFork, *data.resourceFork });

    // Contents start right after the descriptors. With 32 bytes of Finder info and a 100-byte
    // resource fork, that is 26 + 2 * 12 = 50; the fork then starts at 82 and the total is 182.
    size_t offset = kHeaderLen + kEntryDescLen * pieces.size();
    size_t total = offset;
    for (const Piece& p : pieces)
        total += p.bytes.size();
    // Zero-filling also takes care of the 16 filler bytes, which are not written again.
    std::vector<uint8_t> out(total, 0);
    Put32(&out, 0, magic);
    Put32(&out, 4, kVersion2);
    Put16(&out, 24, (uint32_t) pieces.size());
    for (size_t i = 0; i < pieces.size(); i++) {
        const size_t desc = kHeaderLen + kEntryDescLen * i;
        Put32(&out, desc, pieces[i].id);
        Put32(&out, desc + 4, (uint32_t) offset);
        Put32(&out, desc + 8, (uint32_t) pieces[i].bytes.size());
        // An empty fork still gets a descriptor of length 0, so it decodes as present but empty;
        // only the copy is skipped.
        if (!pieces[i].bytes.empty())
            memcpy(out.data() + offset, pieces[i].bytes.data(), pieces[i].bytes.size());
        offset += pieces[i].bytes.size();
    }
    return out;
}

}  // namespace

std::vector<uint8_t> Encode(const AppleDoubleData& data)
{
    return EncodeWith(data, kMagic);
}

std::vector<uint8_t> EncodeSingle(const AppleDoubleData& data)
{
    return EncodeWith(data, kMagicSingle);
}

// The length test must come first, since the reads that follow assume a full header.
bool IsAppleSingle(const uint8_t* bytes, size_t length)
{
    return bytes != nullptr && length >= (size_t) kHeaderLen && Get32(bytes) == kMagicSingle &&
           Get32(bytes + 4) == kVersion2;
}

std::optional<AppleDoubleData> Decode(const uint8_t* bytes, size_t length)
{
    if (bytes == nullptr || length < (size_t) kHeaderLen)
        return std::nullopt;
    const bool single = IsAppleSingle(bytes, length);
    if ((Get32(bytes) != kMagic && !single) || Get32(bytes + 4) != kVersion2)
        return std::nullopt;
    const uint32_t count = Get16(bytes + 24);
    // Proves the whole descriptor table is in the buffer, so the loop can read each descriptor
    // unchecked.
    if ((size_t) kHeaderLen + (size_t) count * kEntryDescLen > length)
        return std::nullopt;

    AppleDoubleData data;
    // A single file without a data fork entry thus decodes to an empty fork, not an absent one.
    if (single)
        data.dataFork = std::vector<uint8_t>();
    for (uint32_t i = 0; i < count; i++) {
        const uint8_t* desc = bytes + kHeaderLen + i * kEntryDescLen;
        const uint32_t id = Get32(desc);
        const uint64_t off = Get32(desc + 4);
        const uint64_t len = Get32(desc + 8);
        // Testing off first keeps length - off from wrapping. In a 100-byte buffer, offset 90 with
        // length 20 is refused because 20 > 10. This applies to unknown entry types as well.
        if (off > length || len > length - off)
            return std::nullopt;
        const uint8_t* p = bytes + off;
        switch (id) {
        case kEntryDataFork:
            // In a sidecar, a data fork entry is ignored.
            if (single)
                data.dataFork = std::vector<uint8_t>(p, p + len);
            break;
        case kEntryResourceFork:
            data.resourceFork = std::vector<uint8_t>(p, p + len);
            break;
        case kEntryFinderInfo: {
            std::array<uint8_t, 32> info{};
            // Shorter info is padded with zeros and longer info is cut to 32 bytes.
            memcpy(info.data(), p, len < 32 ? len : 32);
            data.finderInfo = info;
            break;
        }
        case kEntryFileDates:
            // Only the first two dates are read, so 8 bytes suffice; a shorter entry is skipped
            // without failing the decode.
            if (len >= 8) {
                data.creationDate = DateFromDouble(Get32(p));
                data.modificationDate = DateFromDouble(Get32(p + 4));
            }
            break;
        case kEntryProDOSInfo:
            if (len >= kProDOSInfoLen) {
                data.access = Get16(p);
                data.fileType = Get16(p + 2);
                data.auxType = Get32(p + 4);
            }
            break;
        // Unknown entry types are passed over, so files carrying other metadata still decode.
        default:
            break;
        }
    }
    return data;
}

// Expects a bare file name: the prefix goes at the very front, so "dir/a" would become "._dir/a".
std::string SidecarName(const std::string& fileName)
{
    return "._" + fileName;
}

}  // namespace AppleDouble
