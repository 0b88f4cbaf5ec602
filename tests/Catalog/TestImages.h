/*
 * TestImages.h: images for the catalog and command-line tests, made with the library's own
 * writers (CreateImage, FormatImage, CreateFile and forks written in one piece), and the library's
 * start-up for a test program.
 */
#ifndef KORVANE_TESTS_TESTIMAGES_H
#define KORVANE_TESTS_TESTIMAGES_H

#include "DiskImg.h"

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace testimages {

/* ProDOS storage kinds for CreateParms. */
constexpr int kStorageSeedling = 1;
constexpr int kStorageExtended = 5;
constexpr int kStorageDirectory = 13;

/* One entry to put on a new volume; paths use ':' between components. */
struct Entry {
    std::string path;
    bool isDir = false;
    uint32_t fileType = 0x06;
    uint32_t auxType = 0;
    uint32_t access = 0xC3;
    time_t createWhen = 0;
    time_t modWhen = 0;
    std::string data;
    std::optional<std::string> rsrc;  // present: an extended file with this resource fork
};

Entry Dir(const std::string& path, time_t when = 0);
Entry File(const std::string& path, const std::string& data, uint32_t fileType = 0x06, uint32_t auxType = 0,
           time_t when = 0);
Entry Forked(const std::string& path, const std::string& data, const std::string& rsrc, time_t when = 0);

/*
 * Makes a ProDOS image file (ProDOS-ordered, unadorned) with the entries in order. Returns an
 * empty text on success, else what failed.
 */
std::string MakeProDOSImage(const std::string& path, const char* volName, long numBlocks,
                            const std::vector<Entry>& entries);

/*
 * Makes a 140K DOS 3.3 image file (ProDOS-ordered, unadorned) with the given volume number and
 * entries (flat names). Returns an empty text on success, else what failed.
 */
std::string MakeDOS33Image(const std::string& path, int volumeNumber, const std::vector<Entry>& entries);

/* Makes an HFS image file (unadorned blocks) of numBlocks blocks with the entries in order. */
std::string MakeHFSImage(const std::string& path, const char* volName, long numBlocks,
                         const std::vector<Entry>& entries);

/* Makes a 140K Pascal image file (ProDOS-ordered, unadorned) with the entries (flat names). */
std::string MakePascalImage(const std::string& path, const char* volName, const std::vector<Entry>& entries);

/* One file of a CP/M disk: user 0, an 8.3 name, its record count and its 1 KB allocation blocks. */
struct CPMFile {
    std::string name, ext;
    uint8_t records = 0;
    std::vector<uint8_t> blocks;
};

/*
 * Makes a 140K CP/M image file (DOS-ordered, unadorned): one directory entry (extent 0) per file,
 * every allocation block n from 2 on filled with CPMBlockBytes(n), the rest of the directory
 * unused. Returns an empty text on success, else what failed.
 */
std::string MakeCPMImage(const std::string& path, const std::vector<CPMFile>& files);

/* The 1 KB a CP/M image made by MakeCPMImage holds in allocation block n. */
std::string CPMBlockBytes(int n);

/*
 * Copies whole 140K volume images into the tail of an 800K ProDOS image and marks those blocks
 * used in its bitmap, the way DOS volumes hide inside a ProDOS disk. False on failure.
 */
bool EmbedVolumesInProDOSTail(const std::string& prodosPath, const std::vector<std::string>& volumePaths);

/* A fresh empty folder for one test; removed by RemoveTree. */
std::string MakeTempDir();
void RemoveTree(const std::string& dir);

/* Writes bytes to a host file; false on failure. */
bool WriteHostFile(const std::string& path, const std::string& bytes);
std::string ReadHostFile(const std::string& path);

/* 0x00 to 0xFF repeated up to the length: every byte value, so nothing passes by chance. */
std::string PatternBytes(size_t length, uint8_t seed = 0);

/* A local time with whole minutes (ProDOS keeps minutes). */
time_t MakeTime(int year, int month, int day, int hour, int minute);

}  // namespace testimages

#endif  // KORVANE_TESTS_TESTIMAGES_H
