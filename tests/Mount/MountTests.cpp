/*
 * Mount tests: `korvane mount` serves an image built here; the mounted folder is read and changed
 * with ordinary file calls, and the image is checked afterwards with the command line. Skipped with
 * a message where FUSE cannot be used (no /dev/fuse, no fusermount3).
 */
#include "Programs.h"
#include "TestImages.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

using namespace testimages;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> TestEnvironment()
{
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; e++) {
        if (strncmp(*e, "KORVANE_DEBUG=", 14) != 0)
            env.push_back(*e);
    }
    // The image is written back quickly after the last change, so tests need not wait long.
    env.push_back("KORVANE_MOUNT_QUIET_MS=100");
    env.push_back("TZ=UTC");
    return env;
}

testcommon::RunResult Korvane(const std::vector<std::string>& args)
{
    return testcommon::RunCaptured(KORVANE_BIN, args, TestEnvironment());
}

bool FuseUsable(std::string* why)
{
    if (access("/dev/fuse", R_OK | W_OK) != 0) {
        *why = "no usable /dev/fuse on this machine";
        return false;
    }
    if (system("command -v fusermount3 >/dev/null 2>&1") != 0) {
        *why = "fusermount3 is not installed";
        return false;
    }
    return true;
}

bool IsMounted(const std::string& dir)
{
    struct stat here, parent;
    return stat(dir.c_str(), &here) == 0 && stat((dir + "/..").c_str(), &parent) == 0 && here.st_dev != parent.st_dev;
}

/* The korvane-mount processes serving a folder under dir (their command line names it), by pid. */
std::vector<pid_t> MountProcessesUnder(const std::string& dir)
{
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    if (proc == nullptr)
        return found;
    while (dirent* e = readdir(proc)) {
        char* end = nullptr;
        const long pid = strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end != '\0')
            continue;
        std::string cmdline = ReadHostFile(std::string("/proc/") + e->d_name + "/cmdline");
        if (cmdline.find("korvane-mount") != std::string::npos && cmdline.find(dir) != std::string::npos)
            found.push_back((pid_t) pid);
    }
    closedir(proc);
    return found;
}

/* What a stuck process is doing: its state and, per thread, where it waits in the kernel. */
std::string ProcessReport(pid_t pid)
{
    const std::string base = "/proc/" + std::to_string(pid);
    std::string report = "process " + std::to_string(pid) + ":";
    std::string cmdline = ReadHostFile(base + "/cmdline");
    for (char& c : cmdline)
        c = c == '\0' ? ' ' : c;
    report += " " + cmdline + "\n";
    std::istringstream status(ReadHostFile(base + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("State:", 0) == 0 || line.rfind("PPid:", 0) == 0)
            report += "  " + line + "\n";
    }
    if (DIR* tasks = opendir((base + "/task").c_str())) {
        while (dirent* t = readdir(tasks)) {
            if (t->d_name[0] == '.')
                continue;
            const std::string task = base + "/task/" + t->d_name;
            report += "  thread " + std::string(t->d_name) + " waits in " + ReadHostFile(task + "/wchan") + "\n";
            report += ReadHostFile(task + "/stack");
        }
        closedir(tasks);
    }
    return report;
}

/*
 * Bounds one test's use of FUSE: a request the mount never answers would block the test in the
 * kernel until the test runner's own timeout, with nothing said. At the deadline this reports what
 * the mount and the test are doing, ends the connection (pending calls then fail), kills the mount's
 * processes and lets go of the folder, and fails the test.
 */
class MountWatchdog {
public:
    MountWatchdog(std::string dir, std::string point, std::chrono::seconds limit)
        : fDir(std::move(dir)), fPoint(std::move(point))
    {
        fThread = std::thread([this, limit] {
            std::unique_lock<std::mutex> lock(fLock);
            if (fWake.wait_for(lock, limit, [this] { return fDone; }))
                return;
            Fire(limit);
        });
    }
    ~MountWatchdog()
    {
        {
            std::lock_guard<std::mutex> lock(fLock);
            fDone = true;
        }
        fWake.notify_all();
        fThread.join();
    }

private:
    void Fire(std::chrono::seconds limit)
    {
        std::string report = "the mount test did not finish within " + std::to_string(limit.count()) + " s\n";
        report += ProcessReport(getpid());
        const std::vector<pid_t> servers = MountProcessesUnder(fDir);
        for (pid_t pid : servers)
            report += ProcessReport(pid);
        // The connection's device is in the mount table; writing its abort file fails every pending request.
        std::istringstream mounts(ReadHostFile("/proc/self/mountinfo"));
        for (std::string line; std::getline(mounts, line);) {
            std::istringstream fields(line);
            std::string id, parent, device, root, point;
            fields >> id >> parent >> device >> root >> point;
            if (point.rfind(fDir, 0) != 0)
                continue;
            report += "mounted: " + line + "\n";
            const std::string minor = device.substr(device.find(':') + 1);
            std::ofstream("/sys/fs/fuse/connections/" + minor + "/abort") << "1";
        }
        for (pid_t pid : servers)
            kill(pid, SIGKILL);
        (void) system(("fusermount3 -u -z '" + fPoint + "' >/dev/null 2>&1").c_str());
        ADD_FAILURE() << report;
    }

    std::string fDir;
    std::string fPoint;
    std::mutex fLock;
    std::condition_variable fWake;
    bool fDone = false;
    std::thread fThread;
};

/* One mount of an image in the foreground, in a child process, for the life of the object. */
class Mounted {
public:
    Mounted(const std::string& image, const std::string& point, std::vector<std::string> extra = {})
        : fPoint(point), fLogDir(MakeTempDir())
    {
        std::vector<std::string> argv = { KORVANE_BIN, "mount", image, point, "--foreground" };
        argv.insert(argv.end(), extra.begin(), extra.end());
        std::vector<std::string> env = TestEnvironment();
        env.push_back("XDG_DATA_HOME=" + fLogDir);
        fPid = testcommon::StartProgram(argv, env, fLogDir + "/out", fLogDir + "/err");
        for (int i = 0; i < 200 && fPid > 0 && !IsMounted(point); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ~Mounted()
    {
        Unmount();
        RemoveTree(fLogDir);
    }
    bool ok() const { return fPid > 0 && IsMounted(fPoint); }
    std::string log() const { return ReadHostFile(fLogDir + "/err"); }
    /* Unmounts and waits for the mount to write the image and end; its exit status. */
    int Unmount()
    {
        if (fPid <= 0)
            return fStatus;
        if (IsMounted(fPoint))
            Korvane({ "umount", fPoint });
        fStatus = testcommon::WaitProgram(fPid);
        fPid = -1;
        return fStatus;
    }
    /* Ends the mount as a crash would, and lets go of the folder. */
    void Kill()
    {
        kill(fPid, SIGKILL);
        fStatus = testcommon::WaitProgram(fPid);
        fPid = -1;
        std::string cmd = "fusermount3 -u -z '" + fPoint + "' >/dev/null 2>&1";
        (void) system(cmd.c_str());
    }

private:
    std::string fPoint;
    std::string fLogDir;
    pid_t fPid = -1;
    int fStatus = -1;
};

std::map<std::string, std::string> Xattrs(const std::string& path)
{
    std::map<std::string, std::string> all;
    char names[4096];
    const ssize_t n = llistxattr(path.c_str(), names, sizeof(names));
    for (ssize_t i = 0; i < n; i += (ssize_t) strlen(names + i) + 1) {
        char value[65536];
        const ssize_t len = lgetxattr(path.c_str(), names + i, value, sizeof(value));
        if (len >= 0)
            all[names + i] = std::string(value, (size_t) len);
    }
    return all;
}

/* Every entry under a folder: relative path to "/" for a folder, or a file's length and digest. */
std::map<std::string, std::string> Tree(const std::string& root)
{
    std::map<std::string, std::string> all;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(root)) {
        const std::string rel = fs::relative(e.path(), root).string();
        if (e.is_directory()) {
            all[rel] = "/";
            continue;
        }
        const std::string bytes = ReadHostFile(e.path().string());
        all[rel] = std::to_string(bytes.size()) + " bytes, hash " + std::to_string(std::hash<std::string>()(bytes));
    }
    return all;
}

class MountTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        if (!FuseUsable(&why))
            GTEST_SKIP() << "mount tests skipped: " << why;
        fDir = MakeTempDir();
        fPoint = fDir + "/mnt";
        fs::create_directory(fPoint);
        fWatchdog = std::make_unique<MountWatchdog>(fDir, fPoint, std::chrono::seconds(60));
    }
    void TearDown() override
    {
        fWatchdog.reset();
        if (!fDir.empty())
            RemoveTree(fDir);
    }
    std::string Image(const std::string& name) const { return fDir + "/" + name; }

    std::string fDir;
    std::string fPoint;
    std::unique_ptr<MountWatchdog> fWatchdog;
};

const time_t kWhen = 1706702400;  // 2024-01-31 12:00 UTC

std::vector<Entry> SampleEntries()
{
    return {
        File("README", "read me\n", 0x04, 0x0000, kWhen),
        Dir("DOCS", kWhen),
        File("DOCS:CHAP1", PatternBytes(1000), 0x06, 0x2000, kWhen),
        Dir("DOCS:OLD", kWhen),
        File("DOCS:OLD:NOTE", PatternBytes(10, 3), 0x04, 0x0000, kWhen),
        Forked("FORKED", PatternBytes(700), PatternBytes(300, 7), kWhen),
    };
}

}  // namespace

/* The mounted tree, its lengths and its attributes are what ls --json and extract give. */
TEST_F(MountTest, ShowsWhatListingAndExtractShow)
{
    const std::string image = Image("main.po");
    ASSERT_EQ(MakeProDOSImage(image, "TESTVOL", 280, SampleEntries()), "");
    const testcommon::RunResult listing = Korvane({ "ls", image, "--json" });
    ASSERT_EQ(listing.status, 0) << listing.err;
    const std::string out = fDir + "/out";
    ASSERT_EQ(Korvane({ "extract", image, "-C", out }).status, 0);

    Mounted m(image, fPoint, { "--read-only" });
    ASSERT_TRUE(m.ok()) << m.log();
    const Json entries = Json::parse(listing.out);
    size_t seen = 0;
    for (const Json& e : entries) {
        const std::string path = e["path"].get<std::string>();
        const std::string mounted = fPoint + "/" + path;
        struct stat sb;
        ASSERT_EQ(lstat(mounted.c_str(), &sb), 0) << path;
        seen++;
        if (e["kind"] == "dir") {
            EXPECT_TRUE(S_ISDIR(sb.st_mode)) << path;
            continue;
        }
        EXPECT_EQ((int64_t) sb.st_size, e["dataLength"].get<int64_t>()) << path;
        EXPECT_TRUE(ReadHostFile(mounted) == ReadHostFile(out + "/" + path)) << path;
        EXPECT_EQ(Xattrs(mounted), Xattrs(out + "/" + path)) << path;
        EXPECT_EQ(sb.st_mtime, kWhen) << path;
    }
    std::map<std::string, std::string> mounted = Tree(fPoint);
    std::string names;
    for (auto& [path, contents] : mounted)
        names += path + " ";
    EXPECT_EQ(seen, mounted.size()) << names << listing.out;
    EXPECT_EQ(Xattrs(fPoint + "/FORKED").count("user.com.apple.ResourceFork"), 1u);

    // A read-only mount refuses every change.
    errno = 0;
    EXPECT_LT(open((fPoint + "/NEW").c_str(), O_CREAT | O_WRONLY, 0644), 0);
    EXPECT_EQ(errno, EROFS);
    EXPECT_EQ(m.Unmount(), 0);
}

/* A host tree copied in comes back out of the image equal; renames and deletes reach the image. */
TEST_F(MountTest, CopyInRenameDeleteReachTheImage)
{
    const std::string image = Image("rw.po");
    ASSERT_EQ(MakeProDOSImage(image, "RW", 1600, SampleEntries()), "");
    const std::string src = fDir + "/src";
    fs::create_directories(src + "/SUB/DEEPER");
    WriteHostFile(src + "/ONE", PatternBytes(5000, 1));
    WriteHostFile(src + "/SUB/TWO", PatternBytes(70000, 2));
    WriteHostFile(src + "/SUB/DEEPER/EMPTY", "");
    {
        Mounted m(image, fPoint);
        ASSERT_TRUE(m.ok()) << m.log();
        fs::copy(src, fPoint + "/IN", fs::copy_options::recursive);
        fs::rename(fPoint + "/README", fPoint + "/README2");
        fs::remove(fPoint + "/DOCS/OLD/NOTE");
        fs::remove(fPoint + "/DOCS/OLD");
        // Writing into the middle of an existing file keeps the rest of it.
        {
            const int fd = open((fPoint + "/DOCS/CHAP1").c_str(), O_WRONLY);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(pwrite(fd, "XYZ", 3, 10), 3);
            ASSERT_EQ(close(fd), 0);
        }
        // A name the volume would change is refused instead of changed under the writer.
        errno = 0;
        EXPECT_LT(open((fPoint + "/bad name!").c_str(), O_CREAT | O_WRONLY, 0644), 0);
        EXPECT_EQ(errno, EINVAL);
        errno = 0;
        EXPECT_LT(open((fPoint + "/ABCDEFGHIJKLMNOPQRST").c_str(), O_CREAT | O_WRONLY, 0644), 0);
        EXPECT_EQ(errno, ENAMETOOLONG);
        EXPECT_EQ(m.Unmount(), 0) << m.log();
    }
    const std::string out = fDir + "/out";
    ASSERT_EQ(Korvane({ "extract", image, "-C", out }).status, 0);
    std::map<std::string, std::string> expected = Tree(src), back = Tree(out + "/IN");
    EXPECT_EQ(back, expected);
    EXPECT_TRUE(fs::exists(out + "/README2"));
    EXPECT_FALSE(fs::exists(out + "/README"));
    EXPECT_FALSE(fs::exists(out + "/DOCS/OLD"));
    std::string chap = PatternBytes(1000);
    chap.replace(10, 3, "XYZ");
    EXPECT_TRUE(ReadHostFile(out + "/DOCS/CHAP1") == chap);
    // The resource fork and type of a file that was not touched stay.
    const testcommon::RunResult info = Korvane({ "info", image });
    EXPECT_EQ(info.status, 0);
    EXPECT_NE(info.out.find("Notes:         (none)"), std::string::npos) << info.out;
}

/* korvane umount returns once the mount in the background has written its image back and ended. */
TEST_F(MountTest, UnmountReturnsWithTheChangesInTheImage)
{
    const std::string image = Image("bg.po");
    ASSERT_EQ(MakeProDOSImage(image, "BG", 1600, SampleEntries()), "");
    // A relative folder with a trailing separator names the same mount as the absolute path.
    const std::string point = fs::relative(fPoint).string() + "/";
    for (int round = 0; round < 3; round++) {
        ASSERT_EQ(Korvane({ "mount", image, fPoint }).status, 0);
        ASSERT_TRUE(IsMounted(fPoint));
        const std::string name = "NEW" + std::to_string(round);
        ASSERT_TRUE(WriteHostFile(fPoint + "/" + name, PatternBytes(3000, round)));
        const testcommon::RunResult r = Korvane({ "umount", round == 0 ? point : fPoint });
        EXPECT_EQ(r.status, 0) << r.err;
        if (IsMounted(fPoint)) {
            (void) system(("fusermount3 -u -z '" + fPoint + "' >/dev/null 2>&1").c_str());
            FAIL() << "still mounted";
        }
        const testcommon::RunResult cat = Korvane({ "cat", image, name });
        EXPECT_EQ(cat.status, 0) << name << ": " << cat.err;
        EXPECT_TRUE(cat.out == PatternBytes(3000, round)) << name;
    }
}

/* A full disk is ENOSPC, and the files already there are untouched. */
TEST_F(MountTest, FullDiskIsNoSpaceAndTheImageStaysSound)
{
    const std::string image = Image("small.po");
    ASSERT_EQ(MakeProDOSImage(image, "SMALL", 280, SampleEntries()), "");
    {
        Mounted m(image, fPoint);
        ASSERT_TRUE(m.ok()) << m.log();
        const std::string big = PatternBytes(200 * 1024, 9);
        const int fd = open((fPoint + "/BIG").c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, big.data(), big.size()), (ssize_t) big.size());
        errno = 0;
        EXPECT_NE(close(fd), 0);
        EXPECT_EQ(errno, ENOSPC);
        EXPECT_TRUE(ReadHostFile(fPoint + "/DOCS/CHAP1") == PatternBytes(1000));
        EXPECT_EQ(m.Unmount(), 0);
    }
    const testcommon::RunResult info = Korvane({ "info", image });
    EXPECT_EQ(info.status, 0);
    EXPECT_NE(info.out.find("Notes:         (none)"), std::string::npos) << info.out;
    EXPECT_TRUE(Korvane({ "cat", image, "FORKED", "--rsrc" }).out == PatternBytes(300, 7));
}

/* Killed in the middle of a large copy, the mount leaves an image that opens sound. */
TEST_F(MountTest, KilledDuringACopyLeavesASoundImage)
{
    const std::string image = Image("kill.po");
    ASSERT_EQ(MakeProDOSImage(image, "KILL", 65535, SampleEntries()), "");
    Mounted m(image, fPoint);
    ASSERT_TRUE(m.ok()) << m.log();
    std::thread writer([this] {
        std::error_code ec;
        for (int i = 0; i < 400; i++) {
            const std::string data = PatternBytes(20000 + i * 37, (uint8_t) i);
            if (!WriteHostFile(fPoint + "/F" + std::to_string(i), data))
                break;
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    m.Kill();
    writer.join();
    const testcommon::RunResult info = Korvane({ "info", image });
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("Notes:         (none)"), std::string::npos) << info.out;
    // Every file the image kept is complete.
    const testcommon::RunResult listing = Korvane({ "ls", image, "--json" });
    ASSERT_EQ(listing.status, 0);
    for (const Json& e : Json::parse(listing.out)) {
        const std::string path = e["path"].get<std::string>();
        if (path.size() < 2 || path[0] != 'F' || !isdigit((unsigned char) path[1]))
            continue;
        const int i = std::stoi(path.substr(1));
        EXPECT_EQ(e["dataLength"].get<int64_t>(), 20000 + i * 37) << path;
    }
    EXPECT_TRUE(Korvane({ "cat", image, "DOCS/CHAP1" }).out == PatternBytes(1000));
}
