/*
 * CollectionIndex.h: a catalog of every disk image under some folders, in an SQLite database: one
 * row per image (path, size, modification time, SHA-256, container, file systems, volume names,
 * notes, or the error it failed to open with) and one per entry (path, type, aux type, fork lengths,
 * dates, SHA-256 of each fork), with indexes for names and hashes.
 *
 * Updating is incremental: an image whose size, modification time and first and last blocks are
 * unchanged is not opened again; an image no longer found under a scanned folder leaves the catalog.
 * Images are read on several threads; the database is written on the calling thread, one
 * transaction per batch, so that an interrupted run leaves it consistent with what was committed.
 * Every value from a user or an image reaches SQL as a bound parameter.
 *
 * Calls the document (to read images as every other verb does), the library's tables and SHA-256,
 * and SQLite. Called by `korvane index` and `korvane search`.
 */
#ifndef KORVANE_INDEX_COLLECTIONINDEX_H
#define KORVANE_INDEX_COLLECTIONINDEX_H

#include "CollectionRequest.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace korvane {

/* Where an update stands, for a progress display. */
struct IndexProgress {
    size_t found = 0;      // image files found so far
    size_t done = 0;       // opened, or found unchanged
    uint64_t bytesDone = 0;
    bool walking = true;   // still looking for files
};

struct IndexOptions {
    std::vector<std::string> folders;
    int threads = 4;
    std::function<void(const IndexProgress&)> progress;  // called on the calling thread
    const std::atomic<bool>* cancel = nullptr;            // set to stop after the current images
};

struct IndexSummary {
    size_t indexed = 0;    // opened and stored
    size_t unchanged = 0;  // not opened again
    size_t failed = 0;     // stored with the error they failed to open with
    size_t removed = 0;    // gone from the folders, dropped from the catalog
    bool cancelled = false;
};

struct SearchHit {
    std::string image;
    std::string path;
    bool isDir = false;
    uint32_t fileType = 0, auxType = 0;
    uint64_t dataLength = 0, rsrcLength = 0;
    int64_t modified = 0;
    std::string dataSha256, rsrcSha256;
};

/* Images whose files are the same set of fork contents although their bytes differ. */
struct DuplicateGroup {
    std::vector<std::string> images;
};

class CollectionIndex {
public:
    ~CollectionIndex();
    CollectionIndex(const CollectionIndex&) = delete;
    CollectionIndex& operator=(const CollectionIndex&) = delete;

    /* Opens the database, creating it and its tables when missing; null with the reason otherwise. */
    static std::unique_ptr<CollectionIndex> Open(const std::string& dbPath, bool create, std::string* error);

    /* Brings the catalog up to date with the folders. */
    bool Update(const IndexOptions& options, IndexSummary* summary, std::string* error);

    bool Search(const SearchQuery& query, std::vector<SearchHit>* hits, std::string* error);
    /* Every entry, in any image, whose data fork (and resource fork) equals the one at image:path. */
    bool SameAs(const std::string& image, const std::string& path, std::vector<SearchHit>* hits, std::string* error);
    bool Duplicates(std::vector<DuplicateGroup>* groups, std::string* error);

    /* Images in the catalog, and how many failed to open. */
    bool Counts(size_t* images, size_t* entries, size_t* failed, std::string* error);

private:
    explicit CollectionIndex(sqlite3* db) : fDb(db) {}
    bool Exec(const char* sql, std::string* error);

    sqlite3* fDb;
};

/* A shell glob ("*", "?", "[...]") matched against text, ignoring ASCII case. */
bool GlobMatches(const std::string& glob, const std::string& text);

}  // namespace korvane

#endif  // KORVANE_INDEX_COLLECTIONINDEX_H
