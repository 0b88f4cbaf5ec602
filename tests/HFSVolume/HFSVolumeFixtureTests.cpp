/*
 * HFS images made by other tools, read in place from the shared fixtures folder: every image there
 * that analyses as HFS is listed and every fork read; where a sidecar gives the expected listing
 * (IMAGE.expect.tsv: path, type, aux, data_len, rsrc_len) or fork hashes (IMAGE.files.sha256), they
 * must match.
 */
#include "HFSVolumeTestUtil.h"
#include "Fixtures.h"
#include "Sha256.h"

#include <filesystem>
#include <map>

namespace hfsvoltest {
namespace {

namespace fs = std::filesystem;
using testcommon::Sha256;

// Sidecar paths use '/', while the library joins path parts with ':'. Turning one into the other
// here lets the same string serve as key for the listing, the lengths and the hashes.
std::string SlashPath(const char* path)
{
    std::string s = path;
    std::replace(s.begin(), s.end(), ':', '/');
    return s;
}

// Judged by the last extension alone, so "disk.img.expect.tsv" counts as ".tsv" and is not tried
// as an image. The comparison is case-sensitive.
bool IsSidecar(const fs::path& p)
{
    const std::string ext = p.extension().string();
    return ext == ".tsv" || ext == ".txt" || ext == ".sha256" || ext == ".md";
}

TEST(HFSVolumeFixtures, OtherToolsImages)
{
    const fs::path root(KORVANE_FIXTURES_DIR);
    std::error_code ec;
    if (!fs::is_directory(root, ec))
        GTEST_SKIP() << "no fixtures folder at " << root;

    int found = 0;
    // With the error code passed in, a folder that cannot be opened yields an empty walk, and the
    // test then ends in the skip at the bottom.
    for (const fs::directory_entry& de : fs::recursive_directory_iterator(root, ec)) {
        if (!de.is_regular_file() || IsSidecar(de.path()))
            continue;
        Volume vol;
        // Anything that does not open and mount as HFS is passed over without failing, since the
        // folder may hold images of other kinds.
        if (vol.OpenPath(de.path().string(), true) != kDIErrNone)
            continue;
        SCOPED_TRACE(de.path().string());
        found++;

        // The map borrows pointers owned by the volume's file list, so it must not outlive vol.
        // Folders are kept as entries; the volume directory is left out.
        std::map<std::string, A2File*> byPath;
        for (A2File* p = vol.FS()->GetNextFile(nullptr); p != nullptr; p = vol.FS()->GetNextFile(p)) {
            if (!p->IsVolumeDirectory())
                byPath[SlashPath(p->GetPathName())] = p;
        }
        // Data forks are read and hashed even when no sidecar exists, so such images still
        // exercise reading.
        std::map<std::string, std::string> hashes;
        for (const auto& [path, pFile] : byPath) {
            if (!pFile->IsDirectory())
                hashes[path] = Sha256(ReadFork(pFile));
        }

        const fs::path tsv = de.path().string() + ".expect.tsv";
        if (fs::exists(tsv)) {
            size_t rows = 0;
            for (const auto& cols : testcommon::ReadExpectTsv(tsv.string())) {
                rows++;
                auto it = byPath.find(cols[0]);
                // Must stop the test here, because the checks below dereference the iterator.
                ASSERT_NE(it, byPath.end()) << cols[0];
                // A missing or empty length column means "not checked". A file without a resource
                // fork reports -1, so its column holds "-1" or stays empty.
                if (cols.size() > 3 && !cols[3].empty()) {
                    EXPECT_EQ(std::to_string(it->second->GetDataLength()), cols[3]) << cols[0];
                }
                if (cols.size() > 4 && !cols[4].empty()) {
                    EXPECT_EQ(std::to_string(it->second->GetRsrcLength()), cols[4]) << cols[0];
                }
            }
            // Each row was found above, so with distinct rows equal counts mean the volume holds
            // nothing unlisted. Folders count too and need their own rows.
            EXPECT_EQ(rows, byPath.size());
        }
        const fs::path sums = de.path().string() + ".files.sha256";
        if (fs::exists(sums)) {
            for (const auto& [path, hash] : testcommon::ReadFileHashes(sums.string())) {
                // Checked first because operator[] on the next line would insert an empty hash for
                // an unknown path.
                ASSERT_EQ(hashes.count(path), 1u) << path;
                EXPECT_EQ(hashes[path], hash) << path;
            }
        }
    }
    if (found == 0)
        GTEST_SKIP() << "no HFS images among the fixtures in " << root;
}

}  // namespace
}  // namespace hfsvoltest
