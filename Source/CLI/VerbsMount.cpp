/*
 * VerbsMount.cpp: korvane mount IMAGE MOUNTPOINT [--read-only] [--foreground] and
 * korvane umount MOUNTPOINT. Both replace this process with the program that does the work (no
 * shell), after checking what can be checked here, so that the messages name the image or folder.
 */
#include "VerbsMount.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace korvane {

namespace {

struct MountArgs {
    std::string image;
    std::string mountPoint;
    bool readOnly = false;
    bool foreground = false;
};

int Exec(const std::string& program, std::vector<std::string> args, bool searchPath)
{
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    fflush(stdout);
    if (searchPath)
        execvp(program.c_str(), argv.data());
    else
        execv(program.c_str(), argv.data());
    fprintf(stderr, "korvane: cannot start %s: %s\n", program.c_str(), strerror(errno));
    return kExitFailure;
}

int RunMount(const MountArgs& args)
{
    std::error_code ec;
    if (!std::filesystem::is_regular_file(args.image, ec))
        return Fail(args.image, std::filesystem::exists(args.image, ec) ? "not a file" : "no such file");
    if (!std::filesystem::is_directory(args.mountPoint, ec))
        return Fail(args.mountPoint, "the mount point must be an existing folder");
    if (access("/dev/fuse", R_OK | W_OK) != 0)
        return Fail(args.image, "cannot mount: /dev/fuse is missing or not usable (" + std::string(strerror(errno)) + ")");
    std::string self = "korvane";
    const std::string program = FindCompanionProgram("korvane-mount", &self);
    if (program.empty()) {
        fprintf(stderr, "korvane: cannot start korvane-mount: it is neither beside %s nor on PATH\n", self.c_str());
        return kExitFailure;
    }
    // Absolute paths: the mount runs in the background from another folder.
    const std::filesystem::path image = std::filesystem::absolute(args.image, ec);
    const std::filesystem::path point = std::filesystem::absolute(args.mountPoint, ec);
    if (ec)
        return Fail(args.image, "cannot make the path absolute: " + ec.message());
    std::vector<std::string> argv = { program, image.string(), point.string() };
    if (args.readOnly)
        argv.push_back("--read-only");
    if (args.foreground)
        argv.push_back("--foreground");
    return Exec(program, argv, false);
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
    // fusermount3 comes with the host's FUSE; it writes its own message when the folder is not mounted.
    return Exec("fusermount3", { "fusermount3", "-u", "--", mountPoint }, true);
}

}  // namespace

void AddMountVerbs(CLI::App& app, VerbAction* pAction)
{
    auto mount = std::make_shared<MountArgs>();
    CLI::App* m = app.add_subcommand("mount", "Mount the image as a folder (FUSE) until it is unmounted");
    m->add_option("image", mount->image, "Disk image")->required();
    m->add_option("mountpoint", mount->mountPoint, "An existing folder to show the image in")->required();
    m->add_flag("-r,--read-only", mount->readOnly, "Never write to the image");
    m->add_flag("-f,--foreground", mount->foreground, "Stay in the foreground and log to standard error too");
    m->callback([mount, pAction] { *pAction = [mount] { return RunMount(*mount); }; });

    auto point = std::make_shared<std::string>();
    CLI::App* u = app.add_subcommand("umount", "Unmount a folder that korvane mount serves");
    u->add_option("mountpoint", *point, "The mounted folder")->required();
    u->callback([point, pAction] { *pAction = [point] { return RunUnmount(*point); }; });
}

}  // namespace korvane
