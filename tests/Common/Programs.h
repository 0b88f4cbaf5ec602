/*
 * Built programs run as a user runs them, for the command-line suites: the program starts with the
 * given arguments and environment, reads nothing, and writes its output and errors into files.
 */
#ifndef KORVANE_TESTS_COMMON_PROGRAMS_H
#define KORVANE_TESTS_COMMON_PROGRAMS_H

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace testcommon {

/* How a program ended (its exit status, 128 + the signal that ended it, or -1) and what it wrote. */
struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};

/* Starts args[0] with args and exactly the NAME=VALUE entries of env; stdin is /dev/null, stdout and
 * stderr go to the two files. Returns its pid, or -1 when it could not start. */
inline pid_t StartProgram(std::vector<std::string> args, std::vector<std::string> env, const std::string& outPath,
                          const std::string& errPath)
{
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

/* Waits for a program StartProgram started: its exit status, 128 + the signal that ended it, or -1. */
inline int WaitProgram(pid_t pid)
{
    int wstatus = 0;
    if (pid < 0 || waitpid(pid, &wstatus, 0) < 0)
        return -1;
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

/* Runs a program to its end with exactly the environment given: its status and what it wrote. */
inline RunResult RunCaptured(const std::vector<std::string>& args, const std::vector<std::string>& env)
{
    RunResult result;
    std::string dir = (std::filesystem::temp_directory_path() / "korvane-run-XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr)
        return result;
    const std::string outPath = dir + "/out", errPath = dir + "/err";
    result.status = WaitProgram(StartProgram(args, env, outPath, errPath));
    auto slurp = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    };
    result.out = slurp(outPath);
    result.err = slurp(errPath);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return result;
}

/* The same for program with args after it. */
inline RunResult RunCaptured(const std::string& program, const std::vector<std::string>& args,
                             const std::vector<std::string>& env)
{
    std::vector<std::string> argv = { program };
    argv.insert(argv.end(), args.begin(), args.end());
    return RunCaptured(argv, env);
}

}  // namespace testcommon

#endif
