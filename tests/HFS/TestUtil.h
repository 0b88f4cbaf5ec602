// TestUtil.h: helpers shared by the HFS library tests: reading and writing whole forks, listing
// folders, and checking a medium with the independent checker.
#ifndef KORVANE_TESTS_HFS_TESTUTIL_H
#define KORVANE_TESTS_HFS_TESTUTIL_H

#include "HFSCheck.h"
#include "MemDisk.h"
#include "Patterns.h"
#include "hfs.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

inline std::string ErrText() { return hfs_error ? hfs_error : "(null)"; }

inline std::vector<uint8_t> Pattern(size_t n, unsigned seed = 1) {
    return testcommon::LcgBytes(n, seed, 12345, 0);
}

// Creates `path` with both forks written in one piece each; returns false on any failure.
inline bool WriteFile(hfsvolume* vol, const std::string& path, const std::vector<uint8_t>& data,
                      const std::vector<uint8_t>& rsrc = {}, const char* type = "TEXT",
                      const char* creator = "ttxt") {
    hfsfilehandle* f = hfs_create(vol, path.c_str(), type, creator);
    if (!f) return false;
    bool ok = data.empty() || hfs_write(f, data.data(), data.size()) == long(data.size());
    if (ok && !rsrc.empty()) {
        ok = hfs_setfork(f, 1) == 0 && hfs_write(f, rsrc.data(), rsrc.size()) == long(rsrc.size());
    }
    return hfs_close(f) == 0 && ok;
}

inline std::vector<uint8_t> ReadFork(hfsvolume* vol, const std::string& path, int fork = 0, bool* ok = nullptr) {
    std::vector<uint8_t> out;
    if (ok) *ok = false;
    hfsfilehandle* f = hfs_open(vol, path.c_str());
    if (!f) return out;
    if (hfs_setfork(f, fork) != 0) {
        hfs_close(f);
        return out;
    }
    uint8_t buf[1000];
    long n;
    while ((n = hfs_read(f, buf, sizeof buf)) > 0) out.insert(out.end(), buf, buf + n);
    const bool good = n == 0;
    hfs_close(f);
    if (ok) *ok = good;
    return out;
}

inline std::vector<std::string> List(hfsvolume* vol, const std::string& path) {
    std::vector<std::string> names;
    hfsdirhandle* d = hfs_opendir(vol, path.c_str());
    if (!d) return {"<opendir failed: " + ErrText() + ">"};
    hfsdirent ent;
    while (hfs_readdir(d, &ent) == 0) names.push_back(ent.name);
    hfs_closedir(d);
    return names;
}

// Flushes the volume and runs the checker over the medium.
#define EXPECT_CONSISTENT(vol, disk)                                          \
    do {                                                                      \
        ASSERT_EQ(hfs_flush(vol), 0) << ErrText();                            \
        const HFSCheck::Report rep_ = HFSCheck::Check((disk).data);           \
        EXPECT_TRUE(rep_.ok()) << rep_.Text();                                \
    } while (0)

#endif
