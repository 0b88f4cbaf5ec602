/*
 * AppleDouble.h: the AppleDouble version 2 sidecar "._NAME" that carries a host file's resource
 * fork, Finder information, dates and Apple II file information where the host file system refuses
 * user extended attributes.
 *
 * Calls nothing. Called by HostFileManager and the command line (AppleSingle files).
 */
#ifndef KORVANE_MODEL_APPLEDOUBLE_H
#define KORVANE_MODEL_APPLEDOUBLE_H

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct AppleDoubleData {
    std::optional<std::vector<uint8_t>> dataFork;          // entry 1 (AppleSingle only)
    std::optional<std::vector<uint8_t>> resourceFork;      // entry 2
    std::optional<std::array<uint8_t, 32>> finderInfo;     // entry 9
    std::optional<int64_t> creationDate;                   // entry 8, seconds since 1970
    std::optional<int64_t> modificationDate;               // entry 8
    /* entry 11 (ProDOS file information): access, file type, aux type */
    std::optional<uint32_t> access;
    std::optional<uint32_t> fileType;
    std::optional<uint32_t> auxType;

    bool empty() const {
        return !resourceFork && !finderInfo && !creationDate && !modificationDate && !access;
    }
};

namespace AppleDouble {

constexpr uint32_t kMagic = 0x00051607;
constexpr uint32_t kMagicSingle = 0x00051600;  // AppleSingle: the same layout with the data fork inside
constexpr uint32_t kEntryDataFork = 1;
constexpr uint32_t kVersion2 = 0x00020000;
constexpr uint32_t kEntryResourceFork = 2;
constexpr uint32_t kEntryFileDates = 8;
constexpr uint32_t kEntryFinderInfo = 9;
constexpr uint32_t kEntryProDOSInfo = 11;

/* The sidecar's bytes: header, entry table, then the entries with the resource fork last. */
std::vector<uint8_t> Encode(const AppleDoubleData& data);

/* The one-file AppleSingle form: the same entries and the data fork, resource fork last. */
std::vector<uint8_t> EncodeSingle(const AppleDoubleData& data);

/*
 * Reads a sidecar or an AppleSingle file (then dataFork holds its data fork, empty when it has
 * none); nothing when the bytes are neither or an entry lies outside them.
 */
std::optional<AppleDoubleData> Decode(const uint8_t* bytes, size_t length);

/* Whether the bytes start with the AppleSingle signature. */
bool IsAppleSingle(const uint8_t* bytes, size_t length);

/* "._NAME" beside NAME: the sidecar's name for a file name (no folder part). */
std::string SidecarName(const std::string& fileName);

}  // namespace AppleDouble

#endif  // KORVANE_MODEL_APPLEDOUBLE_H
