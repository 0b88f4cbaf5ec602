/* Helpers shared by the core tests: temporary folders and whole-file reads and writes. */
#ifndef KORVANE_TESTS_DISKIMG_TESTUTIL_H
#define KORVANE_TESTS_DISKIMG_TESTUTIL_H

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace testutil {

/* A fresh folder removed with its contents at the end of the test. */
class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "korvane-test-XXXXXX").string();
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        fPath = mkdtemp(buf.data());
    }
    ~TempDir() { std::filesystem::remove_all(fPath); }
    std::string File(const std::string& name) const { return (fPath / name).string(); }
    const std::filesystem::path& Path() const { return fPath; }

private:
    std::filesystem::path fPath;
};

inline std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const std::vector<uint8_t>& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write((const char*) data.data(), (std::streamsize) data.size());
}

/* Bytes where each 256-byte sector n holds (n & 0xff) in its first byte and a marker after it. */
inline std::vector<uint8_t> NumberedSectors(size_t length) {
    std::vector<uint8_t> data(length);
    for (size_t i = 0; i < length; i++)
        data[i] = (i % 256 == 0) ? (uint8_t) (i / 256) : (uint8_t) (i % 251);
    return data;
}

}  // namespace testutil

#endif
