/*
 * TestSupport.h: helpers for the NuFX tests: files and folders, hashes, generated data, a small
 * SQueeze encoder, and archives built with the library's own writer.
 */
#ifndef NUFX_TESTS_TESTSUPPORT_H
#define NUFX_TESTS_TESTSUPPORT_H

#include "NufxLib.h"
#include "Sha256.h"
#include "SqueezeEncoder.h"

#include <cstdint>
#include <string>
#include <vector>

namespace NuFXTest {

using Bytes = std::vector<uint8_t>;

inline std::string Sha256Hex(const Bytes& data) { return testcommon::Sha256(data); }

Bytes ReadFile(const std::string& path);
void WriteFile(const std::string& path, const Bytes& data);
bool FileExists(const std::string& path);
std::vector<std::string> ListDir(const std::string& dir);

/* The folder of archives made by other tools, or "" when it is absent. */
std::string NuFXFixturesDir();

/* A fresh folder, removed with its contents at the end of the test. */
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return fPath; }
    std::string File(const std::string& name) const { return fPath + "/" + name; }
    std::string TempTemplate() const { return fPath + "/DItmp_XXXXXX"; }

private:
    std::string fPath;
};

/* Generated contents. */
enum class Pattern { Zeros, Text, Random, Disk };
Bytes MakeData(Pattern pattern, size_t size, uint32_t seed = 1);

/* Details for a record the way the disk container writes one. */
NuFileDetails DiskDetails(const char* name, uint32_t length);
NuFileDetails FileDetails(const char* name, uint32_t fileType, uint32_t auxType);

/* Adds one record with one thread; returns the thread index (fails the test on error). */
NuThreadIdx AddRecord(NuArchive* archive, const NuFileDetails& details, NuThreadID threadID,
    const Bytes& data, NuRecordIdx* pRecordIdx = nullptr);

/* Writes a new archive holding one disk-image record. compression is a kNuCompress value. */
void WriteDiskArchive(const std::string& path, const std::string& tempTemplate, const Bytes& disk,
    NuValue compression, const char* name = "NEW.DISK");

/* Extracts a thread into a buffer of its length; returns the error. */
NuError Extract(NuArchive* archive, const NuThread* thread, Bytes* pOut);

/* The first thread of a record with this ID, or null. */
const NuThread* FindThread(const NuRecord* record, NuThreadID threadID);

} // namespace NuFXTest

#endif
