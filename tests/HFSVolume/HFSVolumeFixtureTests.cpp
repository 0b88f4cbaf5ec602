/*
 * HFS images made by other tools, read in place from the shared fixtures folder: every image there
 * that analyses as HFS is listed and every fork read; where a sidecar gives the expected listing
 * (IMAGE.expect.tsv or NAME.expect.tsv: path, type, aux, data_len, rsrc_len) or fork hashes
 * (IMAGE.files.sha256, resource forks as PATH#rsrc), they must match.
 */
#include "HFSVolumeTestUtil.h"
#include "Fixtures.h"
#include "MacRoman.h"
#include "Sha256.h"

#include <filesystem>
#include <map>

namespace hfsvoltest {
namespace {

namespace fs = std::filesystem;
using testcommon::Sha256;

// The sidecars write names as UTF-8, join path components with "/" and write a "/" inside an HFS
// name as ":".
std::string SidecarPath(A2File* pFile)
{
    std::string path;
    for (A2File* p = pFile; p != nullptr && !p->IsVolumeDirectory(); p = p->GetParent()) {
        std::string name = MacRomanToUTF8(p->GetFileName());
        std::replace(name.begin(), name.end(), '/', ':');
        path = path.empty() ? name : name + "/" + path;
    }
    return path;
}

// IMAGE.expect.tsv beside the image, or NAME.expect.tsv without the image's extension.
fs::path Sidecar(const fs::path& image, const std::string& suffix)
{
    const fs::path full = image.string() + suffix;
    if (fs::exists(full))
        return full;
    return (image.parent_path() / image.stem()).string() + suffix;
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
    for (const fs::directory_entry& de : fs::recursive_directory_iterator(root, ec)) {
        if (!de.is_regular_file() || IsSidecar(de.path()))
            continue;
        Volume vol;
        if (vol.OpenPath(de.path().string(), true) != kDIErrNone)
            continue;
        SCOPED_TRACE(de.path().string());
        found++;

        std::map<std::string, A2File*> byPath;
        for (A2File* p = vol.FS()->GetNextFile(nullptr); p != nullptr; p = vol.FS()->GetNextFile(p)) {
            if (!p->IsVolumeDirectory())
                byPath[SidecarPath(p)] = p;
        }
        std::map<std::string, std::string> hashes;
        for (const auto& [path, pFile] : byPath) {
            if (pFile->IsDirectory())
                continue;
            hashes[path] = Sha256(ReadFork(pFile));
            if (pFile->GetRsrcLength() > 0)
                hashes[path + "#rsrc"] = Sha256(ReadFork(pFile, true));
        }

        const fs::path tsv = Sidecar(de.path(), ".expect.tsv");
        if (fs::exists(tsv)) {
            size_t rows = 0;
            for (const auto& cols : testcommon::ReadExpectTsv(tsv.string())) {
                rows++;
                auto it = byPath.find(cols[0]);
                ASSERT_NE(it, byPath.end()) << cols[0];
                if (cols.size() > 3 && !cols[3].empty()) {
                    EXPECT_EQ(std::to_string(it->second->GetDataLength()), cols[3]) << cols[0];
                }
                if (cols.size() > 4 && !cols[4].empty()) {
                    // The sidecars write an empty resource fork as 0; the volume reports -1.
                    const auto rsrc = it->second->GetRsrcLength();
                    EXPECT_EQ(std::to_string(rsrc < 0 ? 0 : rsrc), cols[4]) << cols[0];
                }
            }
            // Other readers may leave out the Finder's invisible files ("Desktop"): more is fine.
            EXPECT_LE(rows, byPath.size());
        }
        const fs::path sums = Sidecar(de.path(), ".files.sha256");
        if (fs::exists(sums)) {
            for (const auto& [path, hash] : testcommon::ReadFileHashes(sums.string())) {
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
