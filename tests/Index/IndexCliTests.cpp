/*
 * korvane index and korvane search run as a user runs them: korvane checks the command line and
 * korvane-index does the work. Also korvane without korvane-index: every other verb still runs, and
 * these two say what is missing.
 */
#include "Programs.h"
#include "TestCollection.h"
#include "TestImages.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

using namespace testimages;
using testcommon::RunResult;
namespace fs = std::filesystem;

namespace {

// PATH is only the program's own folder, so that a companion program is found only beside it.
RunResult RunTool(const std::string& program, std::vector<std::string> args)
{
    args.insert(args.begin(), program);
    const std::string path = "PATH=" + fs::path(program).parent_path().string();
    return testcommon::RunCaptured(args, { "LC_ALL=C", "TZ=UTC", "KORVANE_DEBUG=", path });
}

using IndexCli = CollectionTest;

TEST_F(IndexCli, IndexesThenSearches)
{
    RunResult r = RunTool(KORVANE_BIN, { "index", fRoot, "--db", fDb, "-j", "2" });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "3 indexed, 0 unchanged, 1 failed to open, 0 removed\n");
    r = RunTool(KORVANE_BIN, { "index", fRoot, "--db", fDb });
    EXPECT_EQ(r.out, "0 indexed, 4 unchanged, 0 failed to open, 0 removed\n");

    const std::string games = fRoot + "/games.po", copy = fRoot + "/deeper/copy.po";
    struct Case {
        std::vector<std::string> args;  // after "search --db DB"
        int status;
        std::string out;                // exactly, or the start of stderr for a failure
    };
    const Case cases[] = {
        { { "*.txt" }, 0, copy + ":DOCS/MANUAL.TXT\n" + copy + ":README.TXT\n" + games + ":DOCS/MANUAL.TXT\n" +
                              games + ":README.TXT\n" },
        { { "--type", "BIN", "--volume", "games" }, 0, games + ":RUNME\n" },
        { { "--min-size", "1k", "--max-size", "3k", "--volume", "COPY*" }, 0, copy + ":DOCS/MANUAL.TXT\n" },
        { { "--same-as", games + ":RUNME" }, 0, copy + ":RUNME\n" + games + ":RUNME\n" },
        { { "--dupes" }, 0, copy + "\n" + games + "\n" },
        { { "DOCS", "--folders" }, 0, copy + ":DOCS\n" + games + ":DOCS\n" },
        // A name that looks like an option reaches the search as a name.
        { { "--", "-RUNME" }, 1, "" },
        { { "--type", "BOGUS" }, 2, "korvane: --type BOGUS: not a file type" },
        { { "--min-size", "3q" }, 2, "korvane: --min-size 3q: not a size" },
        { { "--same-as", "RUNME" }, 2, "korvane: --same-as takes IMAGE:PATH" },
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = { "search", "--db", fDb };
        args.insert(args.end(), c.args.begin(), c.args.end());
        r = RunTool(KORVANE_BIN, args);
        const std::string what = c.args.empty() ? "" : c.args[0];
        EXPECT_EQ(r.status, c.status) << what << ": " << r.err;
        if (c.status == 2)
            EXPECT_EQ(r.err.rfind(c.out, 0), 0u) << what << ": " << r.err;
        else
            EXPECT_EQ(r.out, c.out) << what;
    }

    r = RunTool(KORVANE_BIN, { "search", "--db", fDb, "RUNME", "--json" });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"path\": \"RUNME\""), std::string::npos);
    EXPECT_NE(r.out.find("\"fileType\": 6"), std::string::npos);

    r = RunTool(KORVANE_BIN, { "search", "--db", fDir + "/none.db", "RUNME" });
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("make it with korvane index DIR --db FILE"), std::string::npos) << r.err;
}

TEST_F(IndexCli, WithoutTheIndexProgramOnlyIndexAndSearchFail)
{
    // korvane alone in a folder, as when korvane-index is missing from an installation.
    const std::string alone = fDir + "/bin/korvane";
    fs::create_directories(fDir + "/bin");
    fs::copy_file(KORVANE_BIN, alone);
    fs::permissions(alone, fs::perms::owner_all);

    RunResult r = RunTool(alone, { "--version" });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("korvane ", 0), 0u);
    r = RunTool(alone, { "ls", fRoot + "/games.po" });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("README.TXT"), std::string::npos);

    const std::vector<std::string> verbs[] = { { "index", fRoot, "--db", fDb }, { "search", "--db", fDb, "RUNME" } };
    for (const std::vector<std::string>& args : verbs) {
        r = RunTool(alone, args);
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_EQ(r.err, "korvane: cannot start korvane-index: it is neither beside " + alone + " nor on PATH\n");
        EXPECT_EQ(r.out, "");
    }
    // Usage errors are still found first, and the help is whole.
    EXPECT_EQ(RunTool(alone, { "search", "--db", fDb, "--type", "BOGUS" }).status, 2);
    r = RunTool(alone, { "help", "search" });
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("--same-as"), std::string::npos);
    EXPECT_FALSE(fs::exists(fDb));
}

}  // namespace
