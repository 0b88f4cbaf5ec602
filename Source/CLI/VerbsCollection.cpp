/*
 * VerbsCollection.cpp: the verbs that work on a whole collection of images: index (bring the
 * catalog database up to date with some folders) and search (names, types, volumes, sizes, copies
 * of one file, images with the same files).
 */
#include "VerbsCollection.h"

#include "CollectionIndex.h"
#include "VerbsEdit.h"

#include <nlohmann/json.hpp>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

using Json = nlohmann::ordered_json;

namespace korvane {

namespace {

std::atomic<bool> gStop{ false };

void OnInterrupt(int)
{
    gStop = true;
}

/* The database's default place: beside the user's other Korvane data. */
constexpr const char* kDbHelp = "The catalog database (SQLite); made when missing";

struct IndexArgs {
    std::vector<std::string> folders;
    std::string db;
    int threads = 4;
};

int RunIndex(const IndexArgs& args)
{
    std::string error;
    std::unique_ptr<CollectionIndex> index = CollectionIndex::Open(args.db, true, &error);
    if (!index)
        return Fail(args.db, error);

    const bool tty = isatty(STDERR_FILENO) != 0;
    const auto start = std::chrono::steady_clock::now();
    bool drawn = false;
    IndexOptions options;
    options.folders = args.folders;
    options.threads = args.threads;
    options.cancel = &gStop;
    options.progress = [&](const IndexProgress& p) {
        if (!tty)
            return;
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double rate = seconds > 0 ? (double) p.done / seconds : 0;
        const double left = rate > 0 && p.found > p.done ? (double) (p.found - p.done) / rate : 0;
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
    sigaction(SIGINT, &previous, nullptr);
    if (drawn) {
        fprintf(stderr, "\r\033[K");
        fflush(stderr);
    }
    if (!ok)
        return Fail(args.db, error);
    printf("%zu indexed, %zu unchanged, %zu failed to open, %zu removed%s\n", summary.indexed, summary.unchanged,
           summary.failed, summary.removed, summary.cancelled ? " (interrupted)" : "");
    return summary.cancelled ? 130 : kExitOK;
}

struct SearchArgs {
    std::string db;
    std::vector<std::string> globs;
    std::string type;
    std::string volume;
    std::string minSize, maxSize;
    std::string sameAs;
    bool dupes = false;
    bool json = false;
    bool folders = false;
};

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
        printf("%s\n", all.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    } else {
        for (const SearchHit& h : hits)
            printf("%s:%s\n", h.image.c_str(), h.path.c_str());
    }
    return hits.empty() ? kExitFailure : kExitOK;
}

int RunSearch(const SearchArgs& args)
{
    std::string error;
    std::unique_ptr<CollectionIndex> index = CollectionIndex::Open(args.db, false, &error);
    if (!index)
        return Fail(args.db, error + " (make it with korvane index DIR --db FILE)");

    if (args.dupes) {
        std::vector<DuplicateGroup> groups;
        if (!index->Duplicates(&groups, &error))
            return Fail(args.db, error);
        if (args.json) {
            Json all = Json::array();
            for (const DuplicateGroup& g : groups)
                all.push_back(g.images);
            printf("%s\n", all.dump(2).c_str());
        } else {
            for (size_t i = 0; i < groups.size(); i++) {
                if (i > 0)
                    printf("\n");
                for (const std::string& image : groups[i].images)
                    printf("%s\n", image.c_str());
            }
        }
        return groups.empty() ? kExitFailure : kExitOK;
    }

    std::vector<SearchHit> hits;
    if (!args.sameAs.empty()) {
        // IMAGE:PATH, split at the last ":" that has a path after it.
        const size_t colon = args.sameAs.rfind(':');
        if (colon == std::string::npos || colon == 0 || colon + 1 >= args.sameAs.size())
            return UsageError("--same-as takes IMAGE:PATH");
        if (!index->SameAs(args.sameAs.substr(0, colon), args.sameAs.substr(colon + 1), &hits, &error))
            return Fail(args.db, error);
        return PrintHits(hits, args.json);
    }

    SearchQuery query;
    query.nameGlobs = args.globs;
    query.filesOnly = !args.folders;
    if (!args.type.empty()) {
        uint32_t type = 0;
        if (!ParseFileType(args.type, false, &type))
            return UsageError("--type " + args.type + ": not a file type (hex, or a name such as TXT or BIN)");
        query.fileType = type;
    }
    if (!args.volume.empty())
        query.volumeGlob = args.volume;
    uint64_t size = 0;
    if (!args.minSize.empty()) {
        if (!ParseSizeText(args.minSize, &size))
            return UsageError("--min-size " + args.minSize + ": not a size (such as 512, 4k or 1m)");
        query.minSize = size;
    }
    if (!args.maxSize.empty()) {
        if (!ParseSizeText(args.maxSize, &size))
            return UsageError("--max-size " + args.maxSize + ": not a size (such as 512, 4k or 1m)");
        query.maxSize = size;
    }
    if (!index->Search(query, &hits, &error))
        return Fail(args.db, error);
    return PrintHits(hits, args.json);
}

}  // namespace

void AddCollectionVerbs(CLI::App& app, VerbAction* pAction)
{
    auto idx = std::make_shared<IndexArgs>();
    CLI::App* i = app.add_subcommand("index", "Catalog every image under the folders in a database, for search");
    i->add_option("folders", idx->folders, "Folders to look through (recursively, following no symbolic links)")
        ->required();
    i->add_option("--db", idx->db, kDbHelp)->required();
    i->add_option("-j,--threads", idx->threads, "Images read at once")->check(CLI::Range(1, 64));
    i->callback([idx, pAction] { *pAction = [idx] { return RunIndex(*idx); }; });

    auto search = std::make_shared<SearchArgs>();
    CLI::App* s = app.add_subcommand("search", "Find files in the images of a catalog made by korvane index");
    s->add_option("--db", search->db, "The catalog database")->required();
    s->add_option("names", search->globs, "Name patterns (shell globs such as '*.TXT', any case); any may match");
    s->add_option("--type", search->type, "Only files of this type (hex, or a name such as TXT)");
    s->add_option("--volume", search->volume, "Only images with a volume name matching this pattern");
    s->add_option("--min-size", search->minSize, "Only files with at least this much data (512, 4k, 1m)");
    s->add_option("--max-size", search->maxSize, "Only files with at most this much data");
    s->add_option("--same-as", search->sameAs, "Every copy of the file IMAGE:PATH, by its contents");
    s->add_flag("--dupes", search->dupes, "Images whose files are the same although their bytes differ");
    s->add_flag("--folders", search->folders, "Folders match too");
    s->add_flag("--json", search->json, "Print JSON");
    s->callback([search, pAction] { *pAction = [search] { return RunSearch(*search); }; });
}

}  // namespace korvane
