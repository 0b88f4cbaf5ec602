/*
 * Reading a whole volume through a mount against extracting it: a 32 MB ProDOS volume with 2,000
 * files in 20 folders, mounted read-only by the built korvane; every file read through the mount,
 * and the same image extracted by `korvane extract` into a fresh folder. Both report bytes/s of file
 * data, so the two figures compare directly.
 */
#include "BenchPrograms.h"
#include "BenchVolumes.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

// Compares reading a volume's files through a mount with extracting them by a separate korvane
// process. BuildImage() writes the volume and adds up its file data in gDataBytes, which serves
// both as the check on what the mount returns and as the basis of both rates. main() starts the
// mount as a child process, waits for it to appear, and must keep it up until the benchmarks end.
// Only then does it unmount, wait for the child and delete the folder.
extern char** environ;

namespace {

using namespace benchcommon;

constexpr int kFolders = 20;
constexpr int kFilesPerFolder = 100;

std::string gDir, gImage, gPoint;
uint64_t gDataBytes = 0;
pid_t gMountPid = -1;

// A mounted folder lies on another device than its parent, while a plain one shares the parent's.
// A path that cannot be examined counts as not mounted.
bool IsMounted(const std::string& dir)
{
    struct stat here, parent;
    return stat(dir.c_str(), &here) == 0 && stat((dir + "/..").c_str(), &parent) == 0 && here.st_dev != parent.st_dev;
}

void BuildImage()
{
    gDir = MakeRunDir("korvane-bench-mount-");
    gImage = gDir + "/vol.po";
    gPoint = gDir + "/mnt";
    std::filesystem::create_directories(gPoint);
    BuildImageFile(gImage, 65535, DiskImg::kFormatProDOS, "MOUNTED", [](DiskFS* pFS) {
        for (int d = 0; d < kFolders; d++) {
            const std::string folder = "D" + std::to_string(d);
            DiskFS::CreateParms parms = {};
            parms.pathName = folder.c_str();
            // Must match the separator used in the file paths below, such as D3:F7.
            parms.fssep = ':';
            parms.storageType = A2FileProDOS::kStorageDirectory;
            parms.fileType = 0x0f;
            parms.access = 0xc3;
            A2File* pDir = nullptr;
            Check(pFS->CreateFile(&parms, &pDir), "CreateFile (folder)");
            for (int f = 0; f < kFilesPerFolder; f++) {
                const int i = d * kFilesPerFolder + f;
                // Sizes run from 1,000 to 28,999 bytes and no two files share one; i = 4 gives
                // 1000 + 31676 % 28000 = 4676.
                const std::vector<uint8_t> data = FileBytes(1000 + (size_t) (i * 7919) % 28000, i, 0);
                gDataBytes += data.size();
                WriteOneFile(pFS, folder + ":F" + std::to_string(f), 0, 0, data);
            }
        }
    });
}

void ReadThroughMount(benchmark::State& state)
{
    std::vector<char> buf(1 << 16);
    for (auto _ : state) {
        uint64_t total = 0;
        for (const auto& e : std::filesystem::recursive_directory_iterator(gPoint)) {
            if (!e.is_regular_file())
                continue;
            // If opening fails, read() fails too and the file adds nothing, so the comparison of
            // totals below catches it.
            const int fd = open(e.path().c_str(), O_RDONLY);
            ssize_t n;
            while ((n = read(fd, buf.data(), buf.size())) > 0)
                total += (uint64_t) n;
            close(fd);
        }
        if (total != gDataBytes) {
            state.SkipWithError("the mount gave a different amount of data");
            break;
        }
    }
    state.SetBytesProcessed((int64_t) (state.iterations() * gDataBytes));
}

void ExtractSameImage(benchmark::State& state)
{
    const std::string out = gDir + "/out";
    for (auto _ : state) {
        // Gives each extraction an empty start. The removal lies within the timed loop.
        std::filesystem::remove_all(out);
        if (Wait(Spawn({ KORVANE_BIN, "extract", gImage, "-C", out })) != 0) {
            state.SkipWithError("extract failed");
            break;
        }
    }
    state.SetBytesProcessed((int64_t) (state.iterations() * gDataBytes));
}

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    BuildImage();
    gMountPid = Spawn({ KORVANE_BIN, "mount", gImage, gPoint, "--read-only", "--foreground" });
    // Polls for up to 200 * 25 ms = 5 seconds and stops as soon as the mount shows up.
    for (int i = 0; i < 200 && !IsMounted(gPoint); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    if (!IsMounted(gPoint)) {
        fprintf(stderr, "bench_mount: the image could not be mounted (is /dev/fuse usable?)\n");
        // The test matters because kill() with -1 would signal every process it may reach, and
        // with 0 the whole process group.
        if (gMountPid > 0)
            kill(gMountPid, SIGTERM);
        std::filesystem::remove_all(gDir);
        // Returns success, so a machine without a usable FUSE device does not count as a failed
        // run.
        return 0;
    }
    benchmark::RegisterBenchmark("ReadEveryFileThroughMount", ReadThroughMount)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("ExtractSameImage", ExtractSameImage)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RunSpecifiedBenchmarks();
    // The order matters: removing gDir while the volume is still mounted would descend into the
    // mount point.
    Wait(Spawn({ KORVANE_BIN, "umount", gPoint }));
    Wait(gMountPid);
    std::filesystem::remove_all(gDir);
    return 0;
}
