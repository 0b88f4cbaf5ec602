/*
 * Host files for the test suites: a fresh temporary folder per test and whole-file reads and writes.
 */
#ifndef KORVANE_TESTS_COMMON_HOSTFILES_H
#define KORVANE_TESTS_COMMON_HOSTFILES_H

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace testcommon {

/* A fresh folder named prefix-XXXXXX, removed with its contents at the end of the test. */
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "korvane-test") {
        std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        fPath = mkdtemp(buf.data());
    }
    ~TempDir() { std::filesystem::remove_all(fPath); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string File(const std::string& name) const { return (fPath / name).string(); }
    const std::filesystem::path& Path() const { return fPath; }

private:
    std::filesystem::path fPath;
};

/* The whole file; empty when it cannot be read. */
inline std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

/* The whole file into *pBytes; false when it cannot be opened. */
inline bool ReadHostFile(const std::string& path, std::vector<uint8_t>* pBytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    pBytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

inline void WriteFile(const std::string& path, const std::vector<uint8_t>& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write((const char*) data.data(), (std::streamsize) data.size());
}

}  // namespace testcommon

#endif
