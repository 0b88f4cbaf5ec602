/*
 * TestProcess.cpp: running programs for the tests.
 */
#include "TestProcess.h"

#include "TestImages.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace testprocess {

// Runs a program in a child process under a deadline and returns its exit status and output. The
// child sends its output to two files in a temporary folder; the parent polls every 10 ms, then
// reads the files and removes the folder. Because files are used and not pipes, a child that
// writes a lot never blocks on a parent that is only waiting. FindOnPath stands apart and searches
// PATH without starting anything.
Result Run(const std::vector<std::string>& argv, int timeoutSeconds)
{
    Result result;
    const std::string dir = testimages::MakeTempDir();
    if (dir.empty() || argv.empty())
        return result;
    const std::string outPath = dir + "/out", errPath = dir + "/err";

    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    // execvp finds the end of the arguments by this null pointer.
    args.push_back(nullptr);

    const pid_t pid = fork();
    if (pid == 0) {
        // Its own process group, so that a deadline can stop everything it started.
        setpgid(0, 0);
        const int in = open("/dev/null", O_RDONLY);
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0)
            _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        execvp(args[0], args.data());
        // _exit leaves without running the exit handlers or flushing the buffers copied from the
        // parent.
        _exit(127);
    }
    if (pid > 0) {
        // Parent and child both set the group, because either may run first and kill(-pid) needs
        // the group to exist.
        setpgid(pid, pid);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
        int status = 0;
        for (;;) {
            const pid_t done = waitpid(pid, &status, WNOHANG);
            if (done == pid) {
                // A program ended by a signal has no exit status, so exitCode stays -1.
                if (WIFEXITED(status))
                    result.exitCode = WEXITSTATUS(status);
                break;
            }
            if (done < 0)
                break;
            if (std::chrono::steady_clock::now() > deadline) {
                result.timedOut = true;
                kill(-pid, SIGKILL);
                // Collects the killed child, which would otherwise remain as a zombie.
                waitpid(pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Helpers the program left running in its group go too.
        kill(-pid, SIGKILL);
    }
    result.out = testimages::ReadHostFile(outPath);
    result.err = testimages::ReadHostFile(errPath);
    testimages::RemoveTree(dir);
    return result;
}

std::string FindOnPath(const std::string& name)
{
    const char* path = getenv("PATH");
    if (path == nullptr)
        return std::string();
    std::string folders = path;
    size_t start = 0;
    // The <= lets an empty last entry count: for "/bin:" start reaches 5, the length, and the
    // folder becomes ".", as for any empty entry.
    while (start <= folders.size()) {
        size_t end = folders.find(':', start);
        if (end == std::string::npos)
            end = folders.size();
        const std::string folder = end > start ? folders.substr(start, end - start) : ".";
        const std::string candidate = folder + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return std::string();
}

}  // namespace testprocess
