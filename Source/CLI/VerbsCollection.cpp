/*
 * VerbsCollection.cpp: the verbs that work on a whole collection of images: index (bring the
 * catalog database up to date with some folders) and search (names, types, volumes, sizes, copies
 * of one file, images with the same files). The options are parsed and checked here; the work is
 * done by korvane-index, which takes this process's place (no shell), so that only these verbs load
 * SQLite.
 */
#include "VerbsCollection.h"

#include "CollectionRequest.h"
#include "VerbsEdit.h"

#include <memory>
#include <string>
#include <vector>

namespace korvane {

namespace {

// Both RunIndex and RunSearch pass this name to ExecCompanionProgram, so the two verbs start the
// same program; the verb field of the request tells them apart.
constexpr const char* kIndexProgram = "korvane-index";

/* The database's default place: beside the user's other Korvane data. */
constexpr const char* kDbHelp = "The catalog database (SQLite); made when missing";

// CLI11 writes the parsed options straight into these fields. AddCollectionVerbs holds the struct
// in a shared pointer so that it outlives that function and is still there when the action runs.
struct IndexArgs {
    std::vector<std::string> folders;
    std::string db;
    int threads = 4;
};

// The text options stay as typed until RunSearch parses them, so that it can quote the user's own
// text in its error line. An empty string means the option was not given.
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

int RunIndex(const IndexArgs& args)
{
    CollectionRequest request;
    request.verb = CollectionRequest::Verb::Index;
    request.db = args.db;
    request.folders = args.folders;
    request.threads = args.threads;
    return ExecCompanionProgram(kIndexProgram, RequestArguments(request));
}

// Turns the typed options into a request and hands it on. The checks run in order (--same-as,
// --type, --min-size, --max-size), and the first bad value returns a usage error before the
// companion program is started.
int RunSearch(const SearchArgs& args)
{
    CollectionRequest request;
    request.verb = CollectionRequest::Verb::Search;
    request.db = args.db;
    request.dupes = args.dupes;
    request.json = args.json;
    if (!args.sameAs.empty()) {
        // IMAGE:PATH, split at the last ":" that has a path after it.
        const size_t colon = args.sameAs.rfind(':');
        // All three parts must be there: "a.po:DIR/F" gives the image "a.po" and the path "DIR/F",
        // and "a:b:c" gives "a:b" and "c". Text with no colon, with nothing before the colon, or
        // with nothing after the last one is refused.
        if (colon == std::string::npos || colon == 0 || colon + 1 >= args.sameAs.size())
            return UsageError("--same-as takes IMAGE:PATH");
        request.sameAsImage = args.sameAs.substr(0, colon);
        request.sameAsPath = args.sameAs.substr(colon + 1);
    }

    SearchQuery& query = request.query;
    query.nameGlobs = args.globs;
    // The query states the opposite of the flag: folders are left out unless --folders is given.
    query.filesOnly = !args.folders;
    if (!args.type.empty()) {
        uint32_t type = 0;
        // The false rules out four-character codes, so the text is tried as hex up to FF and then
        // as a type name.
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
    return ExecCompanionProgram(kIndexProgram, RequestArguments(request));
}

}  // namespace

// Registers each verb only when WantVerb asks for it. The callback, which CLI11 calls once the
// verb is parsed, does not do the work; it only stores a function in *pAction, so pAction must
// stay valid until parsing ends.
void AddCollectionVerbs(CLI::App& app, VerbAction* pAction)
{
    if (WantVerb("index")) {
        // CLI11 keeps references to the fields it fills, so the struct must not die with this
        // block. The callback and the stored action each hold a copy of the shared pointer and so
        // keep it alive.
        auto idx = std::make_shared<IndexArgs>();
        CLI::App* i = app.add_subcommand("index", "Catalog every image under the folders in a database, for search");
        i->add_option("folders", idx->folders, "Folders to look through (recursively, following no symbolic links)")
            ->required();
        i->add_option("--db", idx->db, kDbHelp)->required();
        // The range is checked while parsing, which is why RunIndex passes the number on
        // unchecked.
        i->add_option("-j,--threads", idx->threads, "Images read at once")->check(CLI::Range(1, 64));
        i->callback([idx, pAction] { *pAction = [idx] { return RunIndex(*idx); }; });
    }

    if (WantVerb("search")) {
        auto search = std::make_shared<SearchArgs>();
        CLI::App* s = app.add_subcommand("search", "Find files in the images of a catalog made by korvane index");
        s->add_option("--db", search->db, "The catalog database")->required();
        // Takes any number of patterns and is not required, so a search by type, size or volume
        // alone needs no name.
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
}

}  // namespace korvane
