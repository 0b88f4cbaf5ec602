/*
 * CollectionRequest.h: what `korvane index` and `korvane search` ask of the collection index, and
 * its form as an argument vector. The command line parses and checks the user's words, then starts
 * korvane-index with this vector; korvane-index reads it back and does the work, so that only it
 * loads SQLite. Also the search filters and the size texts they take, which need no database.
 *
 * Calls nothing beyond the standard library. Called by the command line, korvane-index and the
 * collection index.
 */
#ifndef KORVANE_INDEX_COLLECTIONREQUEST_H
#define KORVANE_INDEX_COLLECTIONREQUEST_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvane {

/* What a search asks; every given filter must hold. */
struct SearchQuery {
    std::vector<std::string> nameGlobs;       // shell globs on the entry's name, any case; any may match
    std::optional<uint32_t> fileType;
    std::optional<std::string> volumeGlob;    // glob on the image's volume names, any case
    std::optional<uint64_t> minSize, maxSize;  // data fork length
    bool filesOnly = true;
    size_t limit = 0;                          // 0: no limit
};

/* One run of index or search, checked: the types and sizes are numbers, --same-as is split. */
struct CollectionRequest {
    enum class Verb { Index, Search };
    Verb verb = Verb::Index;
    std::string db;
    // index
    std::vector<std::string> folders;
    int threads = 4;
    // search
    SearchQuery query;
    std::string sameAsImage, sameAsPath;  // both set for --same-as
    bool dupes = false;
    bool json = false;
};

/* The request as the arguments after korvane-index's own name. */
std::vector<std::string> RequestArguments(const CollectionRequest& request);

/* Those arguments read back; false with the reason when they are not a request's. */
bool ParseRequestArguments(const std::vector<std::string>& args, CollectionRequest* pRequest, std::string* pError);

/* A size as a person types it for the size filters: bytes, or with k/kb or m/mb ("512", "4k", "1.5m"). */
bool ParseSizeText(const std::string& text, uint64_t* pSize);

}  // namespace korvane

#endif  // KORVANE_INDEX_COLLECTIONREQUEST_H
