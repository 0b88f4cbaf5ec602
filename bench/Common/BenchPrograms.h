/*
 * Running a built program from a benchmark: started with its output thrown away, and waited for.
 */
#ifndef KORVANE_BENCH_COMMON_BENCHPROGRAMS_H
#define KORVANE_BENCH_COMMON_BENCHPROGRAMS_H

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <string>
#include <vector>

extern char** environ;

namespace benchcommon {

/* Starts args[0] with the arguments, its standard output to /dev/null; -1 when it cannot start. */
inline pid_t Spawn(std::vector<std::string> args)
{
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

/* The program's exit status; 128 when it did not exit by itself. *pUsage (may be null) gets what it
   used (peak resident size, page faults). */
inline int Wait(pid_t pid, struct rusage* pUsage = nullptr)
{
    int status = 0;
    struct rusage usage = {};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid)
        return 128;
    if (pUsage != nullptr)
        *pUsage = usage;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

}  // namespace benchcommon

#endif  // KORVANE_BENCH_COMMON_BENCHPROGRAMS_H
