/*
 * korvane-index: the work of `korvane index` and `korvane search`. korvane parses and checks the
 * user's command line and starts this program with the request (CollectionRequest.h); it is its own
 * program so that only these verbs load SQLite. Output, messages and exit codes are korvane's.
 */
#include "CliSupport.h"
#include "CollectionIndex.h"

#include <nlohmann/json.hpp>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

using Json = nlohmann::ordered_json;

namespace korvane {

namespace {

// Reads the request, starts the disk-image library, then runs either an update or a search against
// the database and turns the outcome into an exit code. An update reports progress through a
// callback and watches this flag, which the interrupt handler sets. A search takes one of three
// routes, duplicates, same contents or filters, and prints text or JSON. Finding nothing counts as
// a failure exit, so scripts can test the result.
std::atomic<bool> gStop{ false };

// Only stores to the atomic, since very little else is allowed inside a signal handler; the update
// notices the flag through options.cancel.
void OnInterrupt(int)
{
    gStop = true;
}

int RunIndex(const CollectionRequest& r)
{
    std::string error;
    std::unique_ptr<CollectionIndex> index = CollectionIndex::Open(r.db, true, &error);
    if (!index)
        return Fail(r.db, error);

    // Progress is drawn on stderr and only on a terminal, so redirected output stays free of
    // control sequences.
    const bool tty = isatty(STDERR_FILENO) != 0;
    const auto start = std::chrono::steady_clock::now();
    bool drawn = false;
    IndexOptions options;
    options.folders = r.folders;
    options.threads = r.threads;
    options.cancel = &gStop;
    // Captures locals by reference, which holds because they outlive the Update call that uses the
    // callback.
    options.progress = [&](const IndexProgress& p) {
        if (!tty)
            return;
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double rate = seconds > 0 ? (double) p.done / seconds : 0;
        // With 200 of 500 images done after 10 s, the rate is 20/s and 300 / 20 leaves 15 s. The
        // found > done test also keeps the unsigned subtraction from wrapping. The estimate can
        // rise while files are still being found.
        const double left = rate > 0 && p.found > p.done ? (double) (p.found - p.done) / rate : 0;
        // Carriage return plus the erase-line sequence redraws the same terminal line, so a
        // shorter text leaves no remains of a longer one.
        fprintf(stderr, "\r\033[K%s %zu of %zu images, %.0f/s, %s read, %.0f s left",
                ProgressBarText(p.found > 0 ? (double) p.done / (double) p.found : 0).c_str(), p.done, p.found, rate,
                SizeText(p.bytesDone).c_str(), left);
        fflush(stderr);
        drawn = true;
    };

    // Ctrl-C stops after the images being read; what was committed stays.
    struct sigaction action = {}, previous = {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &previous);
    IndexSummary summary;
    const bool ok = index->Update(options, &summary, &error);
    // Put back as soon as the update returns, so a later Ctrl-C acts as it did before.
    sigaction(SIGINT, &previous, nullptr);
    if (drawn) {
        fprintf(stderr, "\r\033[K");
        fflush(stderr);
    }
    if (!ok)
        return Fail(r.db, error);
    printf("%zu indexed, %zu unchanged, %zu failed to open, %zu removed%s\n", summary.indexed, summary.unchanged,
           summary.failed, summary.removed, summary.cancelled ? " (interrupted)" : "");
    // 130 is the shell convention for a program ended by Ctrl-C: 128 plus signal number 2.
    return summary.cancelled ? 130 : kExitOK;
}

// Keys appear in the order assigned here, because ordered_json keeps insertion order. An empty
// hash becomes null rather than an empty string.
Json HitJson(const SearchHit& h)
{
    Json j = Json::object();
    j["image"] = h.image;
    j["path"] = h.path;
    j["kind"] = h.isDir ? "dir" : "file";
    j["fileType"] = h.fileType;
    j["auxType"] = h.auxType;
    j["dataLength"] = h.dataLength;
    j["rsrcLength"] = h.rsrcLength;
    j["dataSha256"] = h.dataSha256.empty() ? Json(nullptr) : Json(h.dataSha256);
    j["rsrcSha256"] = h.rsrcSha256.empty() ? Json(nullptr) : Json(h.rsrcSha256);
    return j;
}

int PrintHits(const std::vector<SearchHit>& hits, bool json)
{
    if (json) {
        Json all = Json::array();
        for (const SearchHit& h : hits)
            all.push_back(HitJson(h));
        // The replace handler substitutes invalid UTF-8 in a name; the default handler would throw
        // and lose the whole listing.
        printf("%s\n", all.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    } else {
        for (const SearchHit& h : hits)
            printf("%s:%s\n", h.image.c_str(), h.path.c_str());
    }
    // An empty result still prints "[]" in JSON mode, but the exit code reports failure.
    return hits.empty() ? kExitFailure : kExitOK;
}

int RunSearch(const CollectionRequest& r)
{
    std::string error;
    // Passes false for create, so a search does not ask for a new database; the message below
    // tells the user how to make one.
    std::unique_ptr<CollectionIndex> index = CollectionIndex::Open(r.db, false, &error);
    if (!index)
        return Fail(r.db, error + " (make it with korvane index DIR --db FILE)");

    // Duplicates take precedence over same-as, and both over the ordinary search; the query's
    // filters are used only by the last.
    if (r.dupes) {
        std::vector<DuplicateGroup> groups;
        if (!index->Duplicates(&groups, &error))
            return Fail(r.db, error);
        if (r.json) {
            Json all = Json::array();
            for (const DuplicateGroup& g : groups)
                all.push_back(g.images);
            printf("%s\n", all.dump(2).c_str());
        } else {
            for (size_t i = 0; i < groups.size(); i++) {
                // A blank line goes between groups, not after the last, so it can serve as a
                // separator.
                if (i > 0)
                    printf("\n");
                for (const std::string& image : groups[i].images)
                    printf("%s\n", image.c_str());
            }
        }
        return groups.empty() ? kExitFailure : kExitOK;
    }

    std::vector<SearchHit> hits;
    if (!r.sameAsImage.empty()) {
        if (!index->SameAs(r.sameAsImage, r.sameAsPath, &hits, &error))
            return Fail(r.db, error);
        return PrintHits(hits, r.json);
    }
    if (!index->Search(r.query, &hits, &error))
        return Fail(r.db, error);
    return PrintHits(hits, r.json);
}

}  // namespace

}  // namespace korvane

int main(int argc, char** argv)
{
    // As in korvane: names are ordered the way the user's locale does it.
    setlocale(LC_ALL, "");
    korvane::CollectionRequest request;
    std::string error;
    // Parsing comes before the library starts, so a bad request fails without that work.
    if (!korvane::ParseRequestArguments(std::vector<std::string>(argv + 1, argv + argc), &request, &error)) {
        fprintf(stderr, "korvane-index: %s\n", error.c_str());
        fprintf(stderr, "korvane-index is started by korvane index and korvane search; run those instead\n");
        return korvane::kExitUsage;
    }
    // Must stay in scope until the chosen run returns, since its destructor runs only when main
    // ends.
    korvane::LibrarySession library;
    if (library.GetInitError() != DiskImgLib::kDIErrNone) {
        fprintf(stderr, "korvane: cannot start the disk-image library: %s\n",
                DiskImgLib::DIStrError(library.GetInitError()));
        return korvane::kExitFailure;
    }
    return request.verb == korvane::CollectionRequest::Verb::Index ? korvane::RunIndex(request)
                                                                    : korvane::RunSearch(request);
}
