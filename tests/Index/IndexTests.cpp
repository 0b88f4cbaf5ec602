/*
 * Collection index tests: folders of images built here are indexed, changed and indexed again;
 * searches by name, type, volume, size and contents find what the images hold.
 */
#include "CollectionIndex.h"
#include "TestCollection.h"
#include "TestImages.h"

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

using namespace korvane;
using namespace testimages;
namespace fs = std::filesystem;

namespace {

// Checks the collection index against image folders in a temporary directory, and checks glob
// matching and request arguments in memory. The index tests go through Index, which opens the
// catalog at fDb, runs one Update over fRoot and returns the open index for queries. Calling it
// again reuses the same database file, so the second summary shows what the catalog remembered.
// Find reduces hits to a set of IMAGE:PATH strings relative to fRoot, which frees the expectations
// from hit order and from the folder's name. Query builds the filters for both the searches and
// the request round trip.
SearchQuery Query(std::vector<std::string> globs, std::optional<uint32_t> type = std::nullopt,
                  std::optional<std::string> volume = std::nullopt, std::optional<uint64_t> minSize = std::nullopt,
                  std::optional<uint64_t> maxSize = std::nullopt)
{
    // filesOnly is not a parameter and keeps its SearchQuery default; the round trip test sets it
    // by hand.
    SearchQuery q;
    q.nameGlobs = std::move(globs);
    q.fileType = type;
    q.volumeGlob = std::move(volume);
    q.minSize = minSize;
    q.maxSize = maxSize;
    return q;
}

class IndexTest : public CollectionTest {
protected:
    // Returns null when Open fails, which is why callers assert the pointer. A failed Update is
    // recorded as a test failure, but the index is still returned. In a second call of the form
    // index = Index(...), the new index is opened and updated while the old one is still alive, so
    // two handles share the database for that time.
    std::unique_ptr<CollectionIndex> Index(IndexSummary* summary, const std::atomic<bool>* cancel = nullptr)
    {
        std::string error;
        std::unique_ptr<CollectionIndex> index = CollectionIndex::Open(fDb, true, &error);
        EXPECT_TRUE(index) << error;
        if (!index)
            return nullptr;
        IndexOptions options;
        options.folders = { fRoot };
        options.threads = 3;
        options.cancel = cancel;
        EXPECT_TRUE(index->Update(options, summary, &error)) << error;
        return index;
    }

    // An image fRoot/deeper/copy.po holding RUNME becomes "deeper/copy.po:RUNME". Because the
    // result is a set, a hit reported twice looks the same as a hit reported once.
    std::set<std::string> Find(CollectionIndex& index, const SearchQuery& query)
    {
        std::vector<SearchHit> hits;
        std::string error;
        EXPECT_TRUE(index.Search(query, &hits, &error)) << error;
        std::set<std::string> found;
        for (const SearchHit& h : hits)
            found.insert(fs::relative(h.image, fRoot).string() + ":" + h.path);
        return found;
    }
};

TEST_F(IndexTest, IndexesOnceThenOnlyWhatChanged)
{
    IndexSummary summary;
    std::unique_ptr<CollectionIndex> index = Index(&summary);
    ASSERT_TRUE(index);
    EXPECT_EQ(summary.indexed, 3u);
    EXPECT_EQ(summary.failed, 1u);  // broken.po is recorded with its error; notes.txt is no image file
    size_t images = 0, entries = 0, failed = 0;
    std::string error;
    ASSERT_TRUE(index->Counts(&images, &entries, &failed, &error));
    // The failed image counts among the images too: three good ones plus broken.po.
    EXPECT_EQ(images, 4u);
    EXPECT_EQ(failed, 1u);

    // Nothing changed: nothing is opened again.
    index = Index(&summary);
    // A file that failed before is not tried again while it stays the same, so broken.po moves
    // from failed to unchanged and makes the fourth.
    EXPECT_EQ(summary.indexed + summary.failed, 0u);
    EXPECT_EQ(summary.unchanged, 4u);

    // One image changed, one removed.
    fs::remove(fRoot + "/games.po");
    // The new image keeps the old path, volume name and block count, so the run has to notice the
    // change by something other than these.
    ASSERT_EQ(MakeProDOSImage(fRoot + "/games.po", "GAMES", 280, { File("NEWFILE", "new\n", 0x04, 0, 0) }), "");
    fs::remove(fRoot + "/deeper/dos.do");
    index = Index(&summary);
    EXPECT_EQ(summary.indexed, 1u);
    EXPECT_EQ(summary.removed, 1u);
    EXPECT_EQ(Find(*index, Query({ "NEWFILE" })), std::set<std::string>{ "games.po:NEWFILE" });
    // HELLO existed only in dos.do, so its entry has to leave the catalog together with the
    // removed image.
    EXPECT_TRUE(Find(*index, Query({ "HELLO" })).empty());
}

TEST_F(IndexTest, SearchFilters)
{
    IndexSummary summary;
    std::unique_ptr<CollectionIndex> index = Index(&summary);
    ASSERT_TRUE(index);
    // An empty glob list puts no condition on the name, which lets the type and size cases stand
    // alone. The range 600 to 1000 picks RUNME with its 700 bytes and leaves out HELLO with 300
    // and MANUAL.TXT with 3000.
    struct Case {
        const char* what;
        SearchQuery query;
        std::set<std::string> expected;
    } cases[] = {
        { "glob in any case", Query({ "*.txt" }),
          { "games.po:README.TXT", "games.po:DOCS/MANUAL.TXT", "deeper/copy.po:README.TXT",
            "deeper/copy.po:DOCS/MANUAL.TXT" } },
        { "several globs", Query({ "RUN*", "HEL?O" }), { "games.po:RUNME", "deeper/copy.po:RUNME", "deeper/dos.do:HELLO" } },
        { "type", Query({}, 0x06), { "games.po:RUNME", "deeper/copy.po:RUNME", "deeper/dos.do:HELLO" } },
        { "volume", Query({ "*.TXT" }, std::nullopt, "copy*"),
          { "deeper/copy.po:README.TXT", "deeper/copy.po:DOCS/MANUAL.TXT" } },
        { "size range", Query({}, std::nullopt, std::nullopt, 600, 1000), { "games.po:RUNME", "deeper/copy.po:RUNME" } },
        // A name is data, never SQL.
        { "quote in a name", Query({ "x' OR '1'='1" }), {} },
    };
    for (const Case& c : cases)
        EXPECT_EQ(Find(*index, c.query), c.expected) << c.what;
}

TEST_F(IndexTest, SameContentsAcrossTheCollection)
{
    IndexSummary summary;
    std::unique_ptr<CollectionIndex> index = Index(&summary);
    ASSERT_TRUE(index);
    std::vector<SearchHit> hits;
    std::string error;
    ASSERT_TRUE(index->SameAs(fRoot + "/games.po", "DOCS/MANUAL.TXT", &hits, &error)) << error;
    // The file asked about is itself among the hits: one from games.po and one from copy.po.
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].dataSha256, hits[1].dataSha256);
    EXPECT_FALSE(index->SameAs(fRoot + "/games.po", "NOPE", &hits, &error));

    // games.po and copy.po hold the same files in different volumes: one group.
    std::vector<DuplicateGroup> groups;
    ASSERT_TRUE(index->Duplicates(&groups, &error)) << error;
    // dos.do shares its contents with no other image, so it forms no group.
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].images, (std::vector<std::string>{ fRoot + "/deeper/copy.po", fRoot + "/games.po" }));
}

/* A stopped run keeps what it committed and a database that opens; the next run finishes the job. */
TEST_F(IndexTest, CancelledRunLeavesAConsistentCatalog)
{
    // The flag is set before the run begins, so the result does not depend on timing. Index still
    // expects Update to return true: being cancelled is told by the summary, not as an error.
    std::atomic<bool> cancel{ true };
    IndexSummary summary;
    std::unique_ptr<CollectionIndex> index = Index(&summary, &cancel);
    ASSERT_TRUE(index);
    EXPECT_TRUE(summary.cancelled);
    // Closes the index first, so that the check below reads the file through a plain SQLite
    // connection of its own.
    index.reset();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(fDb.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr), SQLITE_OK);
    // integrity_check answers a sound database with a single row that reads "ok"; problems would
    // come as other text.
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_STREQ((const char*) sqlite3_column_text(st, 0), "ok");
    // The statement has to go before the connection, since sqlite3_close refuses to close while a
    // statement is still open.
    sqlite3_finalize(st);
    sqlite3_close(db);

    index = Index(&summary);
    EXPECT_FALSE(summary.cancelled);
    // The sum holds however the good images split between the two runs. broken.po is left out
    // because it counts as failed here; had the stopped run recorded it, it would be unchanged and
    // the sum would be 4.
    EXPECT_EQ(summary.indexed + summary.unchanged, 3u);
}

TEST(GlobMatches, Patterns)
{
    // Letter case is ignored, also inside brackets, so "B" falls within a-c. In "aXXbYY" nothing
    // is left for the final c, so the match fails. A bracket that is not closed stands for itself.
    struct Case {
        const char* glob;
        const char* text;
        bool match;
    } cases[] = {
        { "*.TXT", "readme.txt", true }, { "*.TXT", "readme.txt2", false }, { "R?AD*", "READ", true },
        { "[a-c]*", "Bravo", true },     { "[!a-c]*", "Bravo", false },     { "*", "", true },
        { "a*b*c", "aXXbYYc", true },    { "a*b*c", "aXXbYY", false },      { "[x", "[X", true },
    };
    for (const Case& c : cases)
        EXPECT_EQ(GlobMatches(c.glob, c.text), c.match) << c.glob << " ~ " << c.text;
}

// The request korvane hands to korvane-index comes back whole, whatever the names and folders hold.
TEST(CollectionRequest, ArgumentsReadBackAsTheRequest)
{
    CollectionRequest index;
    // Values that look like options or like the closing "--" must still be read back as plain
    // values.
    index.db = "--db";
    index.folders = { "-j", "--", "folder with spaces" };
    index.threads = 64;
    CollectionRequest search;
    search.verb = CollectionRequest::Verb::Search;
    search.db = "c.db";
    // These are the limits of the number fields: the largest 32-bit type, the largest 64-bit size,
    // and a minimum of 0, which must stay distinct from no minimum.
    search.query = Query({ "--json", "-", "*.TXT" }, 0xFFFFFFFFu, "--volume", 0, UINT64_MAX);
    search.query.filesOnly = false;
    search.sameAsImage = "--dupes";
    search.sameAsPath = "A:B";
    search.dupes = true;
    search.json = true;
    // The bare request keeps the verb and database but has no filters, so it shows that absent
    // values come back absent.
    CollectionRequest bare = search;
    bare.query = SearchQuery();
    bare.sameAsImage = bare.sameAsPath = "";
    bare.dupes = bare.json = false;
    for (const CollectionRequest* r : { &index, &search, &bare }) {
        CollectionRequest back;
        std::string error;
        ASSERT_TRUE(ParseRequestArguments(RequestArguments(*r), &back, &error)) << error;
        // Equal arguments alone would miss a field that RequestArguments leaves out, since it
        // would be missing from both sides. The comparisons by field below catch that.
        EXPECT_EQ(RequestArguments(back), RequestArguments(*r));
        EXPECT_EQ(back.verb, r->verb);
        EXPECT_EQ(back.db, r->db);
        EXPECT_EQ(back.folders, r->folders);
        EXPECT_EQ(back.threads, r->threads);
        EXPECT_EQ(back.query.nameGlobs, r->query.nameGlobs);
        EXPECT_EQ(back.query.fileType, r->query.fileType);
        EXPECT_EQ(back.query.volumeGlob, r->query.volumeGlob);
        EXPECT_EQ(back.query.minSize, r->query.minSize);
        EXPECT_EQ(back.query.maxSize, r->query.maxSize);
        EXPECT_EQ(back.query.filesOnly, r->query.filesOnly);
        EXPECT_EQ(back.sameAsImage, r->sameAsImage);
        EXPECT_EQ(back.sameAsPath, r->sameAsPath);
        EXPECT_EQ(back.dupes, r->dupes);
        EXPECT_EQ(back.json, r->json);
    }

    // The numbers lie just outside the accepted range: threads 0 and 65 around 1 to 64, type
    // 4294967296 one above 0xFFFFFFFF, and a size one above UINT64_MAX.
    const std::vector<std::string> refused[] = {
        {},
        { "ls", "--db", "c.db", "--" },
        { "index", "--db", "c.db", "--" },                          // no folder
        { "index", "--db", "c.db", "--threads", "0", "--", "f" },
        { "index", "--db", "c.db", "--threads", "65", "--", "f" },
        { "index", "--db", "c.db", "--json", "--", "f" },           // a search option
        { "search", "--db", "c.db" },                               // no closing --
        { "search", "--", "x" },                                    // no database
        { "search", "--db", "c.db", "--type", "-1", "--" },
        { "search", "--db", "c.db", "--type", "4294967296", "--" },
        { "search", "--db", "c.db", "--min-size", "1k", "--" },      // sizes arrive in bytes
        { "search", "--db", "c.db", "--max-size", "18446744073709551616", "--" },
        { "search", "--db", "c.db", "--same-as", "image", "--" },    // the path is missing
    };
    for (const std::vector<std::string>& args : refused) {
        CollectionRequest back;
        std::string error;
        EXPECT_FALSE(ParseRequestArguments(args, &back, &error)) << (args.empty() ? "" : args.back());
        EXPECT_FALSE(error.empty());
    }
}

}  // namespace
