/*
 * BrowserTest.cpp: the page korvane-preview writes, opened from disk in headless Chromium. A copy of
 * the page gets the test's probe script, which clicks rows and records what is shown; the browser's
 * DOM dump carries the record back. Screenshots go to the build folder's screenshots/.
 *
 * Skipped with a message when chromium is not on PATH.
 */
#include "TestImages.h"
#include "TestProcess.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

using namespace testimages;
using nlohmann::json;

namespace {

// Passed to testprocess::Run for each browser launch. A page that hangs then ends as a failed
// check on timedOut in Probe, not as a test run that waits without end.
constexpr int kBrowserSeconds = 90;

// Turns the references that the DOM dump writes for markup characters back into text, so that the
// probe's JSON can be parsed. It makes one pass from left to right and does not look again at what
// it has put out: "&amp;lt;" gives "&" for its first five characters, then copies "lt;", and ends
// as "&lt;", not "<".
std::string Unescape(std::string text)
{
    // A no-break space becomes its two UTF-8 bytes, the form in which the JSON text holds it.
    const std::pair<const char*, const char*> kRefs[] = {
        { "&lt;", "<" }, { "&gt;", ">" }, { "&quot;", "\"" }, { "&nbsp;", "\xC2\xA0" }, { "&amp;", "&" } };
    std::string out;
    for (size_t i = 0; i < text.size();) {
        bool replaced = false;
        if (text[i] == '&') {
            for (const auto& [ref, ch] : kRefs) {
                if (text.compare(i, strlen(ref), ref) == 0) {
                    out += ch;
                    i += strlen(ref);
                    replaced = true;
                    break;
                }
            }
        }
        // An ampersand that starts none of the listed references is copied as it stands. Each turn
        // of the loop moves i forward, by a whole reference or by one character, so the loop ends.
        if (!replaced)
            out += text[i++];
    }
    return out;
}

class PreviewInBrowser : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The program goes by either name, depending on the system's packages; the first one found
        // is used by each launch.
        fChromium = testprocess::FindOnPath("chromium");
        if (fChromium.empty())
            fChromium = testprocess::FindOnPath("chromium-browser");
        // Skipping here leaves SetUp before the folder is made. The test body does not run, but
        // TearDown still does, so RemoveTree is then handed an empty path.
        if (fChromium.empty())
            GTEST_SKIP() << "chromium is not on PATH: the page is not tried in a browser";
        fDir = MakeTempDir();
        ASSERT_FALSE(fDir.empty());
    }
    void TearDown() override { RemoveTree(fDir); }

    /* Writes the image's page into DIR; the folder's path. */
    std::string WritePage(const std::string& image, const std::string& name)
    {
        const std::string dir = fDir + "/" + name;
        auto r = testprocess::Run({ KORVANE_PREVIEW_BIN, image, "-o", dir });
        // EXPECT, because an ASSERT cannot be used in a function that returns a value. A failed
        // run is recorded and the test goes on with the folder path.
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return dir;
    }

    /* A copy of the page with the probe: an error catcher first, the probe script last. */
    std::string ProbeCopy(const std::string& dir)
    {
        std::string html = ReadHostFile(dir + "/index.html");
        const std::string head = "<head>\n";
        const std::string body = "</body>";
        // The last closing tag is wanted, so that the probe script comes after the page's own
        // scripts and finds the table already set up.
        const size_t h = html.find(head), b = html.rfind(body);
        EXPECT_NE(h, std::string::npos);
        EXPECT_NE(b, std::string::npos);
        // The checks above do not stop the function, and inserting at npos would throw. The empty
        // path tells the caller to stop; both tests assert on it.
        if (h == std::string::npos || b == std::string::npos)
            return std::string();
        // The later position is filled first. Inserting after the head first would move the
        // closing body tag along by the length of that script, and b would point to the wrong
        // place.
        html.insert(b, "<script src=\"probe.js\"></script>\n");
        html.insert(h + head.size(),
                    "<script>window.probeErrors = []; window.addEventListener('error', function (e) "
                    "{ window.probeErrors.push(String(e.message)); });</script>\n");
        EXPECT_TRUE(WriteHostFile(dir + "/probe.html", html));
        // The script lies beside the copy because its src is a bare file name, which the browser
        // resolves against the folder of the page.
        EXPECT_TRUE(WriteHostFile(dir + "/probe.js", ReadHostFile(KORVANE_PROBE_SCRIPT)));
        return dir + "/probe.html";
    }

    testprocess::Result Chromium(std::vector<std::string> extra, const std::string& url)
    {
        // Each launch gets a profile folder of its own, profile-0, profile-1 and so on, so no run
        // meets the locks or settings of the one before. The folders lie in fDir and go with it in
        // TearDown.
        std::vector<std::string> argv{ fChromium, "--headless", "--disable-gpu", "--no-first-run",
                                       "--disable-background-networking", "--disable-component-update",
                                       "--disable-sync", "--disable-quic", "--hide-scrollbars",
                                       "--user-data-dir=" + fDir + "/profile-" + std::to_string(fRuns++) };
        // Chromium refuses to start as root with its sandbox on, which is the usual case in a
        // container.
        if (geteuid() == 0)
            argv.push_back("--no-sandbox");
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(url);
        return testprocess::Run(argv, kBrowserSeconds);
    }

    /* Loads the probe copy with the clicks and returns the probe's record. */
    json Probe(const std::string& probePage, const std::string& clicks)
    {
        // The clicks travel in the URL's fragment, which is not part of the file name, so one
        // probe page serves for different click lists.
        auto r = Chromium({ "--dump-dom" }, "file://" + probePage + "#" + clicks);
        EXPECT_FALSE(r.timedOut) << "chromium did not finish in time";
        EXPECT_EQ(r.exitCode, 0) << r.err;
        // Each search runs only if the one before it found something, and npos is handed on
        // otherwise. The single test of end below therefore covers a missing tag, an unclosed tag
        // and a missing end tag.
        const size_t tag = r.out.find("<pre id=\"probe-result\"");
        const size_t start = tag == std::string::npos ? tag : r.out.find('>', tag);
        const size_t end = start == std::string::npos ? start : r.out.find("</pre>", start);
        if (end == std::string::npos) {
            ADD_FAILURE() << "no probe record in the page; browser said:\n" << r.err.substr(0, 2000);
            return json();
        }
        // The text starts one past the '>' and stops before the end tag. A "<" inside the record
        // is written as a reference in the dump, so the first "</pre>" is the real end; for the
        // same reason unescaping comes after the cut.
        return json::parse(Unescape(r.out.substr(start + 1, end - start - 1)));
    }

    void Screenshot(const std::string& url, const std::string& name, int width, int height)
    {
        std::filesystem::create_directories(KORVANE_SCREENSHOTS_DIR);
        const std::string file = std::string(KORVANE_SCREENSHOTS_DIR) + "/" + name;
        // A picture left by an earlier run would pass the check below even if the browser wrote
        // nothing this time.
        unlink(file.c_str());
        auto r = Chromium({ "--screenshot=" + file, "--window-size=" + std::to_string(width) + "," +
                                                        std::to_string(height) },
                          url);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        // The first four bytes of the PNG signature. A missing or empty file fails here too, even
        // when the browser exits with 0.
        EXPECT_EQ(ReadHostFile(file).substr(0, 4), "\x89PNG") << file;
    }

    std::string fChromium;
    std::string fDir;
    int fRuns = 0;
};

/* The ids of the shown rows. */
std::vector<std::string> Shown(const json& rows)
{
    std::vector<std::string> ids;
    // Rows keep their page order, so comparing the result with an expected list checks order as
    // well as visibility.
    for (const json& row : rows)
        if (row["shown"].get<bool>())
            ids.push_back(row["id"].get<std::string>());
    return ids;
}

}  // namespace

TEST_F(PreviewInBrowser, FoldersExpandAndCollapseOnClick)
{
    const std::string image = fDir + "/work.po";
    const time_t when = MakeTime(2024, 5, 17, 9, 45);
    // Top-level rows are expected in the order given here, but folder contents are sorted: NOTES,
    // MANUAL, OLD become MANUAL, NOTES, OLD. That makes OLD the third child of DOCS and gives it
    // the id id-4-2 used in the clicks.
    ASSERT_EQ(MakeProDOSImage(image, "WORK", 1600,
                              { File("PRODOS", PatternBytes(17128), 0xFF, 0x0000, when),
                                File("BASIC.SYSTEM", PatternBytes(10240), 0xFF, 0x2000, when),
                                File("READ.ME", std::string(1536, 'r'), 0x04, 0, when),
                                File("STARTUP", PatternBytes(300), 0xFC, 0x0801, when),
                                Dir("DOCS", when),
                                File("DOCS:NOTES", std::string(200, 'n'), 0x04, 0, when),
                                File("DOCS:MANUAL", std::string(5000, 'm'), 0x04, 0, when),
                                Dir("DOCS:OLD", when),
                                File("DOCS:OLD:DRAFT", std::string(700, 'd'), 0x04, 0, when),
                                Dir("GAMES", when),
                                File("GAMES:CHESS", PatternBytes(24000), 0x06, 0x0800, when),
                                File("GAMES:ADVENTURE", PatternBytes(40000), 0x06, 0x0800, when),
                                Dir("GAMES:SAVES", when),
                                File("GAMES:SAVES:GAME1", PatternBytes(300), 0x06, 0x0000, when) }),
              "");
    const std::string dir = WritePage(image, "work");
    const std::string probe = ProbeCopy(dir);
    ASSERT_FALSE(probe.empty());

    const json record = Probe(probe, "id-4,id-4-2,id-4,id-4,id-5,id-2");
    // A failed Probe returns null, which has no keys for the lookups below.
    ASSERT_TRUE(record.is_object());
    EXPECT_EQ(record["errors"], json::array());
    EXPECT_EQ(record["treeTable"], "function");

    // Every row, in page order, with its folder's id: each folder directly followed by its contents.
    const std::vector<std::vector<std::string>> kRows = {
        { "id-0", "", "PRODOS", "SYS" },          { "id-1", "", "BASIC.SYSTEM", "SYS" },
        { "id-2", "", "READ.ME", "TXT" },         { "id-3", "", "STARTUP", "BAS" },
        { "id-4", "", "DOCS", "DIR" },            { "id-4-0", "id-4", "MANUAL", "TXT" },
        { "id-4-1", "id-4", "NOTES", "TXT" },     { "id-4-2", "id-4", "OLD", "DIR" },
        { "id-4-2-0", "id-4-2", "DRAFT", "TXT" }, { "id-5", "", "GAMES", "DIR" },
        { "id-5-0", "id-5", "ADVENTURE", "BIN" }, { "id-5-1", "id-5", "CHESS", "BIN" },
        { "id-5-2", "id-5", "SAVES", "DIR" },     { "id-5-2-0", "id-5-2", "GAME1", "BIN" },
    };
    const json& initial = record["initial"];
    ASSERT_EQ(initial.size(), kRows.size());
    for (size_t i = 0; i < kRows.size(); i++) {
        EXPECT_EQ(initial[i]["id"], kRows[i][0]) << i;
        // A top-level row has a null parent, and reading null as a string would throw, so it is
        // turned into the empty string used in kRows.
        EXPECT_EQ(initial[i]["parent"].is_null() ? std::string() : initial[i]["parent"].get<std::string>(), kRows[i][1])
            << i;
        EXPECT_EQ(initial[i]["cells"][0], kRows[i][2]) << i;
        EXPECT_EQ(initial[i]["cells"][1], kRows[i][3]) << i;
    }
    EXPECT_EQ(initial[2]["cells"][2], "2024-05-17");
    EXPECT_EQ(initial[2]["cells"][3], "1.5 KB");

    const std::vector<std::string> top = { "id-0", "id-1", "id-2", "id-3", "id-4", "id-5" };
    // Builds an expected list from the top level plus the given ids. It walks kRows, so the result
    // is in page order whatever the order of the arguments, and can be compared directly with what
    // Shown returns.
    auto with = [&](std::vector<std::string> ids) {
        std::vector<std::string> all;
        for (const auto& row : kRows)
            if (std::find(top.begin(), top.end(), row[0]) != top.end() ||
                std::find(ids.begin(), ids.end(), row[0]) != ids.end())
                all.push_back(row[0]);
        return all;
    };
    EXPECT_EQ(Shown(initial), top) << "the page opens with the top level only";
    const json& steps = record["steps"];
    ASSERT_EQ(steps.size(), 6u);
    const std::vector<std::vector<std::string>> kAfter = {
        with({ "id-4-0", "id-4-1", "id-4-2" }),              // DOCS opened: its contents, OLD still closed
        with({ "id-4-0", "id-4-1", "id-4-2", "id-4-2-0" }),  // OLD opened
        with({}),                                            // DOCS closed: everything inside hidden
        with({ "id-4-0", "id-4-1", "id-4-2", "id-4-2-0" }),  // DOCS reopened: OLD remembered open
        with({ "id-4-0", "id-4-1", "id-4-2", "id-4-2-0", "id-5-0", "id-5-1", "id-5-2" }),
        with({ "id-4-0", "id-4-1", "id-4-2", "id-4-2-0", "id-5-0", "id-5-1", "id-5-2" }),  // a file: no change
    };
    for (size_t i = 0; i < kAfter.size(); i++) {
        EXPECT_TRUE(steps[i]["found"].get<bool>()) << i;
        EXPECT_EQ(Shown(steps[i]["rows"]), kAfter[i]) << "after clicking " << steps[i]["clicked"];
    }

    Screenshot("file://" + dir + "/index.html", "preview-page.png", 960, 420);
    // These three clicks leave 13 of the 14 rows on show: six at the top, three in DOCS, DRAFT,
    // and three in GAMES. Only GAME1 stays hidden, as SAVES is not opened.
    Screenshot("file://" + probe + "#id-4,id-4-2,id-5", "preview-page-expanded.png", 960, 560);
}

TEST_F(PreviewInBrowser, NamesFromTheImageShowAsText)
{
    // The names hold loose markup characters, a complete tag with a script handler, and text that
    // HTML reads as references even in capitals: unescaped, "&AMP; &LT;" would show as "& <".
    const std::vector<std::string> kNames = { "R&D <NOTES> \"Q\"", "<IMG SRC=X ONERROR=ALERT(1)>", "&AMP; &LT;",
                                              "PLAIN" };
    std::vector<Entry> entries;
    for (const std::string& name : kNames)
        entries.push_back(File(name, "x", 0x04));
    // A DOS 3.3 image, since ProDOS names allow only letters, digits and periods.
    const std::string image = fDir + "/names.do";
    ASSERT_EQ(MakeDOS33Image(image, 254, entries), "");
    const std::string dir = WritePage(image, "names");
    const std::string probe = ProbeCopy(dir);
    ASSERT_FALSE(probe.empty());

    const json record = Probe(probe, "");
    ASSERT_TRUE(record.is_object());
    EXPECT_EQ(record["errors"], json::array());
    EXPECT_EQ(record["strayElements"], 0);
    std::vector<std::string> shown;
    for (const json& row : record["initial"])
        shown.push_back(row["cells"][0].get<std::string>());
    // The text of the cells has to match exactly, so a name that was partly taken as a tag would
    // come up short. The order matters too: these are top-level files and stay unsorted.
    EXPECT_EQ(shown, kNames);

    Screenshot("file://" + dir + "/index.html", "preview-names.png", 960, 300);
}
