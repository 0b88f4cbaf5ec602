/*
 * An extraction killed midway: every file under its final name is complete, and no temporary file
 * sits under a final name. The program is killed once its first folder's worth of files appeared,
 * so that it dies with files being written on every writer thread.
 */
#include "CliPrograms.h"
#include "Programs.h"
#include "TestImages.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace testimages;
using namespace clitest;

constexpr int kFolders = 12;
constexpr int kFilesPerFolder = 60;

bool IsTemporaryName(const std::string& name)
{
    return name.rfind(".korvane-", 0) == 0 && name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0;
}

/* The files below out, by their path relative to it. */
std::vector<std::string> FilesBelow(const std::string& out)
{
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(out, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_directory(ec))
            found.push_back(std::filesystem::relative(it->path(), out, ec).string());
    }
    return found;
}

TEST(CliExtractInterrupted, KilledMidwayLeavesOnlyCompleteFilesUnderFinalNames)
{
    const std::string dir = MakeTempDir();
    const std::string image = dir + "/many.po";
    std::vector<Entry> entries;
    std::map<std::string, std::string> expected;  // host path below out -> its bytes
    for (int d = 0; d < kFolders; d++) {
        const std::string folder = "DIR" + std::to_string(d);
        entries.push_back(Dir(folder));
        for (int f = 0; f < kFilesPerFolder; f++) {
            const std::string name = "FILE" + std::to_string(f);
            // Sizes from 3 to 27 KB, so that files take several writes' worth of time each.
            const std::string bytes = PatternBytes(3000 + (size_t) ((d * kFilesPerFolder + f) % 25) * 1000,
                                                   (uint8_t) (d * 7 + f));
            entries.push_back(File(folder + ":" + name, bytes));
            expected[folder + "/" + name] = bytes;
        }
    }
    ASSERT_EQ(MakeProDOSImage(image, "MANY", 40000, entries), "");

    // The program may finish before it is killed on a fast host: try again a few times.
    bool killedMidway = false;
    for (int attempt = 0; attempt < 10 && !killedMidway; attempt++) {
        const std::string out = dir + "/out" + std::to_string(attempt);
        std::vector<std::string> env(kStableEnv.begin(), kStableEnv.end());
        const pid_t pid = testcommon::StartProgram({ KORVANE_BIN, "extract", image, "-C", out }, env,
                                                   dir + "/stdout", dir + "/stderr");
        ASSERT_GT(pid, 0);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (FilesBelow(out).size() < (size_t) kFilesPerFolder && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        kill(pid, SIGKILL);
        const int status = testcommon::WaitProgram(pid);
        ASSERT_TRUE(status == 0 || status == 128 + SIGKILL) << "exit status " << status;

        const std::vector<std::string> files = FilesBelow(out);
        size_t complete = 0;
        for (const std::string& rel : files) {
            const std::string name = std::filesystem::path(rel).filename().string();
            if (IsTemporaryName(name))
                continue;  // a temporary file of a host without unnamed files: never under a final name
            auto it = expected.find(rel);
            ASSERT_NE(it, expected.end()) << "unexpected file " << rel;
            const std::string got = ReadHostFile(out + "/" + rel);
            ASSERT_EQ(got.size(), it->second.size()) << rel << " is partial";
            ASSERT_TRUE(got == it->second) << rel << " differs from the entry's bytes";
            complete++;
        }
        killedMidway = status == 128 + SIGKILL && complete > 0 && complete < expected.size();
    }
    EXPECT_TRUE(killedMidway) << "the extraction always ended before it could be killed midway";
    RemoveTree(dir);
}

}  // namespace
