/*
 * VerbsMount.cpp: korvane mount IMAGE MOUNTPOINT [--read-only] [--foreground] and
 * korvane umount MOUNTPOINT. Mount replaces this process with the program that does the work (no
 * shell), after checking what can be checked here, so that the messages name the image or folder.
 * Umount runs fusermount3 and then waits for the mount's process to write the image back and end.
 */
#include "VerbsMount.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace korvane {

namespace {

struct MountArgs {
    std::string image;
    std::string mountPoint;
    bool readOnly = false;
    bool foreground = false;
};

int RunMount(const MountArgs& args)
{
    std::error_code ec;
    if (!std::filesystem::is_regular_file(args.image, ec))
        return Fail(args.image, std::filesystem::exists(args.image, ec) ? "not a file" : "no such file");
    if (!std::filesystem::is_directory(args.mountPoint, ec))
        return Fail(args.mountPoint, "the mount point must be an existing folder");
    if (access("/dev/fuse", R_OK | W_OK) != 0)
        return Fail(args.image, "cannot mount: /dev/fuse is missing or not usable (" + std::string(strerror(errno)) + ")");
    // Absolute paths: the mount runs in the background from another folder.
    const std::filesystem::path image = std::filesystem::absolute(args.image, ec);
    const std::filesystem::path point = std::filesystem::absolute(args.mountPoint, ec);
    if (ec)
        return Fail(args.image, "cannot make the path absolute: " + ec.message());
    std::vector<std::string> argv = { image.string(), point.string() };
    if (args.readOnly)
        argv.push_back("--read-only");
    if (args.foreground)
        argv.push_back("--foreground");
    return ExecCompanionProgram("korvane-mount", argv);
}

/* An absolute folder path without "." or ".." components or a trailing separator, for comparing. */
std::filesystem::path NormalFolder(const std::string& path)
{
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(path, ec).lexically_normal();
    if (!p.has_filename() && p.has_parent_path() && p != p.root_path())
        p = p.parent_path();
    return p;
}

/*
 * The process serving a mount point: a korvane-mount whose command line names that folder (the mount
 * verb starts it with absolute paths: program, image, folder). -1 when there is none.
 */
pid_t FindMountProcess(const std::filesystem::path& point)
{
    DIR* proc = opendir("/proc");
    if (proc == nullptr)
        return -1;
    pid_t found = -1;
    while (dirent* e = readdir(proc)) {
        char* end = nullptr;
        const long pid = strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end != '\0')
            continue;
        std::ifstream in(std::string("/proc/") + e->d_name + "/cmdline", std::ios::binary);
        const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<std::string> argv;
        for (size_t start = 0, nul; start < cmdline.size(); start = nul + 1) {
            nul = cmdline.find('\0', start);
            if (nul == std::string::npos)
                nul = cmdline.size();
            argv.push_back(cmdline.substr(start, nul - start));
        }
        if (argv.size() >= 3 && std::filesystem::path(argv[0]).filename() == "korvane-mount" &&
            NormalFolder(argv[2]) == point) {
            found = (pid_t) pid;
            break;
        }
    }
    closedir(proc);
    return found;
}

/* Whether a process is there and has not ended (an ended one may wait as a zombie for its parent). */
bool StillRunning(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat))
        return false;
    // The state letter follows the program name, which is in parentheses and may hold spaces.
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

int RunUnmount(const std::string& mountPoint)
{
    std::error_code ec;
    if (!std::filesystem::is_directory(mountPoint, ec))
        return Fail(mountPoint, "no such folder");
    // A mounted folder lies on another device than the folder that holds it.
    struct stat here, parent;
    const std::string up = (std::filesystem::path(mountPoint) / "..").string();
    if (stat(mountPoint.c_str(), &here) == 0 && stat(up.c_str(), &parent) == 0 && here.st_dev == parent.st_dev)
        return Fail(mountPoint, "not mounted");
    // Found before the folder lets go of it; the image is written back only after that.
    const pid_t server = FindMountProcess(NormalFolder(mountPoint));
    // fusermount3 comes with the host's FUSE; it writes its own message when the folder is not mounted.
    fflush(stdout);
    const pid_t child = fork();
    if (child < 0)
        return Fail(mountPoint, std::string("cannot start fusermount3: ") + strerror(errno));
    if (child == 0) {
        execlp("fusermount3", "fusermount3", "-u", "--", mountPoint.c_str(), (char*) nullptr);
        fprintf(stderr, "korvane: cannot start fusermount3: %s\n", strerror(errno));
        _exit(kExitFailure);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return kExitFailure;
    // Returning earlier would let the next command read the image before the mount's last changes.
    if (server > 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (StillRunning(server)) {
            if (std::chrono::steady_clock::now() > deadline)
                return Fail(mountPoint, "unmounted, but the mount has not finished writing its image back yet");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    return 0;
}

}  // namespace

void AddMountVerbs(CLI::App& app, VerbAction* pAction)
{
    if (WantVerb("mount")) {
        auto mount = std::make_shared<MountArgs>();
        CLI::App* m = app.add_subcommand("mount", "Mount the image as a folder (FUSE) until it is unmounted");
        m->add_option("image", mount->image, "Disk image")->required();
        m->add_option("mountpoint", mount->mountPoint, "An existing folder to show the image in")->required();
        m->add_flag("-r,--read-only", mount->readOnly, "Never write to the image");
        m->add_flag("-f,--foreground", mount->foreground, "Stay in the foreground and log to standard error too");
        m->callback([mount, pAction] { *pAction = [mount] { return RunMount(*mount); }; });
    }

    if (WantVerb("umount")) {
        auto point = std::make_shared<std::string>();
        CLI::App* u = app.add_subcommand("umount", "Unmount a folder that korvane mount serves");
        u->add_option("mountpoint", *point, "The mounted folder")->required();
        u->callback([point, pAction] { *pAction = [point] { return RunUnmount(*point); }; });
    }
}

}  // namespace korvane
