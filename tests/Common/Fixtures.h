/*
 * The images made by other tools, read in place from the shared fixtures folder, and the sidecars
 * written beside them: IMAGE.expect.tsv (the listing, one row per file) and IMAGE.files.sha256 (a
 * hash per file). Shared by the test suites; a suite skips its fixture tests when the folder is absent.
 */
#ifndef KORVANE_TESTS_COMMON_FIXTURES_H
#define KORVANE_TESTS_COMMON_FIXTURES_H

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace testcommon {

/* A path inside the fixtures folder. */
inline std::string FixturePath(const std::string& rel)
{
    return std::string(KORVANE_FIXTURES_DIR) + "/" + rel;
}

/* Rows of an .expect.tsv sidecar split at tabs; empty lines, "#" lines and the header row skipped. */
inline std::vector<std::vector<std::string>> ReadExpectTsv(const std::string& path)
{
    std::vector<std::vector<std::string>> rows;
    std::ifstream in(path);
    std::string line;
    bool header = true;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        if (header) {
            header = false;
            continue;
        }
        std::vector<std::string> cols;
        std::stringstream ss(line);
        std::string col;
        while (std::getline(ss, col, '\t'))
            cols.push_back(col);
        rows.push_back(cols);
    }
    return rows;
}

/* Lines of "hash  name" from a .files.sha256 sidecar: name -> hash. */
inline std::map<std::string, std::string> ReadFileHashes(const std::string& path)
{
    std::map<std::string, std::string> hashes;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const size_t sep = line.find("  ");
        if (sep != std::string::npos)
            hashes[line.substr(sep + 2)] = line.substr(0, sep);
    }
    return hashes;
}

}  // namespace testcommon

#endif
