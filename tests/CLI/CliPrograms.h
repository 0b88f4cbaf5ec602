/*
 * CliPrograms.h: running the built programs from the command-line tests, as a user runs them, in
 * the C locale and UTC so that orders and dates do not depend on the machine.
 */
#ifndef KORVANE_TESTS_CLIPROGRAMS_H
#define KORVANE_TESTS_CLIPROGRAMS_H

#include "Programs.h"
#include "TestImages.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <string>
#include <vector>

extern char** environ;

namespace clitest {

using testcommon::RunResult;
using testimages::MakeTempDir;
using testimages::ReadHostFile;
using testimages::RemoveTree;
using Json = nlohmann::ordered_json;

/* Runs a program with the test's environment plus the extra NAME=VALUE settings. */
inline RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& extraEnv = {})
{
    std::vector<std::string> argStrings = { program };
    argStrings.insert(argStrings.end(), args.begin(), args.end());

    // The test's environment, then the extra settings; a later setting of a name wins.
    std::vector<std::string> envStrings;
    auto set = [&envStrings](const std::string& entry) {
        const std::string prefix = entry.substr(0, entry.find('=') + 1);
        std::erase_if(envStrings, [&prefix](const std::string& e) { return e.rfind(prefix, 0) == 0; });
        envStrings.push_back(entry);
    };
    for (char** e = environ; *e != nullptr; e++)
        set(*e);
    for (const std::string& x : extraEnv)
        set(x);

    return testcommon::RunCaptured(argStrings, envStrings);
}

/* Children run in the C locale and UTC, so orders and dates do not depend on the machine. */
inline const std::vector<std::string> kStableEnv = { "LC_ALL=C", "TZ=UTC", "KORVANE_DEBUG=" };

inline RunResult Korvane(const std::vector<std::string>& args, std::vector<std::string> extraEnv = {})
{
    extraEnv.insert(extraEnv.begin(), kStableEnv.begin(), kStableEnv.end());
    return RunProgram(KORVANE_BIN, args, extraEnv);
}

inline RunResult Metadata(const std::vector<std::string>& args)
{
    return RunProgram(KORVANE_METADATA_BIN, args, kStableEnv);
}

inline Json ParseJson(const std::string& text)
{
    return Json::parse(text, nullptr, false);
}

inline bool FileExists(const std::string& path)
{
    struct stat sb;
    return stat(path.c_str(), &sb) == 0;
}

}  // namespace clitest

#endif  // KORVANE_TESTS_CLIPROGRAMS_H
