/*
 * TestProcess.h: runs a program for a test, with its output kept in files and a deadline after
 * which the program and the processes it started are killed.
 */
#ifndef KORVANE_TESTS_PREVIEW_TESTPROCESS_H
#define KORVANE_TESTS_PREVIEW_TESTPROCESS_H

#include <string>
#include <vector>

namespace testprocess {

struct Result {
    int exitCode = -1;  // -1 when the program did not exit by itself
    bool timedOut = false;
    std::string out;
    std::string err;
};

/* Runs argv[0] (looked up on PATH) with the arguments; waits at most timeoutSeconds. */
Result Run(const std::vector<std::string>& argv, int timeoutSeconds = 60);

/* The first executable NAME in a PATH folder; empty when there is none. */
std::string FindOnPath(const std::string& name);

}  // namespace testprocess

#endif  // KORVANE_TESTS_PREVIEW_TESTPROCESS_H
