/*
 * The collection index: indexing 1,000 images of 140 KB to 32 MB on 4 threads (images per second),
 * and a name search over a catalog of 1,000,000 entries.
 */
#include "BenchVolumes.h"
#include "CollectionIndex.h"

#include <sqlite3.h>

#include <filesystem>

namespace {

using namespace benchcommon;

// Builds a folder of 1,000 generated disk images, then times filling an empty catalog from it and
// searching a far larger catalog by name, both through korvane::CollectionIndex. main() must set
// gDir and build the images before the benchmarks run, because their bodies look for their files
// under gDir. The large catalog is made by the first search benchmark to run and shared with the
// other. All files lie under gDir and are removed with it at the end.
std::string gDir;

/* 1,000 ProDOS images: most of them floppies, some 800 KB disks, a few 32 MB volumes. */
void BuildCollection(const std::string& folder)
{
    std::filesystem::create_directories(folder);
    for (int i = 0; i < 1000; i++) {
        // The test for 100 must come before the one for 10, since multiples of 100 pass both. This
        // gives 10 images of 65,535 blocks, 90 of 1,600 and 900 of 280.
        const long blocks = i % 100 == 0 ? 65535 : i % 10 == 0 ? 1600 : 280;
        const int files = blocks == 280 ? 8 : blocks == 1600 ? 30 : 48;
        const std::string sub = folder + "/" + std::to_string(i % 20);
        std::filesystem::create_directories(sub);
        BuildImageFile(sub + "/disk" + std::to_string(i) + ".po", blocks, DiskImg::kFormatProDOS, "DISK",
                       [&](DiskFS* fs) {
                           for (int f = 0; f < files; f++) {
                               // Sizes depend on i and f alone, so each run builds the same
                               // collection. File 7 of image 999 gets 200 + (30969 + 6839) % 6000
                               // = 2008 bytes.
                               const size_t len = 200 + (size_t) ((i * 31 + f * 977) % (blocks == 280 ? 6000 : 40000));
                               WriteOneFile(fs, "F" + std::to_string(f) + ".TXT", 0, 0, FileBytes(len, i * 100 + f, 0));
                           }
                       });
    }
}

void IndexCollection(benchmark::State& state)
{
    const std::string folder = gDir + "/images";
    for (auto _ : state) {
        state.PauseTiming();
        const std::string db = gDir + "/catalog.db";
        // Without this, the second iteration would find the catalog already filled by the first.
        // The -wal and -shm files are SQLite's companions to the database and must not outlive it.
        std::filesystem::remove(db);
        std::filesystem::remove(db + "-wal");
        std::filesystem::remove(db + "-shm");
        std::string error;
        std::unique_ptr<korvane::CollectionIndex> index = korvane::CollectionIndex::Open(db, true, &error);
        state.ResumeTiming();
        korvane::IndexOptions options;
        options.folders = { folder };
        options.threads = 4;
        korvane::IndexSummary summary;
        // The rate below counts 1,000 images per iteration, so a run that indexed fewer is
        // reported as an error.
        if (!index || !index->Update(options, &summary, &error) || summary.indexed != 1000) {
            state.SkipWithError(("indexing failed: " + error).c_str());
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}

/* A catalog of 1,000,000 entries in 10,000 images, written straight into the index's tables. */
std::string BuildBigCatalog()
{
    const std::string db = gDir + "/big.db";
    std::string error;
    auto index = korvane::CollectionIndex::Open(db, true, &error);
    sqlite3* raw = nullptr;
    sqlite3_open(db.c_str(), &raw);
    // One transaction spans all the inserts; otherwise SQLite would commit after each of them.
    sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* img = nullptr;
    sqlite3_stmt* ent = nullptr;
    sqlite3_prepare_v2(raw, "INSERT INTO images(path, size, mtime, probe) VALUES(?, 0, 0, '')", -1, &img, nullptr);
    sqlite3_prepare_v2(raw,
                       "INSERT INTO entries(image_id, path, name_id, is_dir, type, aux, data_len, rsrc_len) "
                       "VALUES(?, ?, (SELECT id FROM names WHERE fold = ?), 0, 4, 0, ?, 0)",
                       -1, &ent, nullptr);
    sqlite3_stmt* nam = nullptr;
    sqlite3_prepare_v2(raw, "INSERT OR IGNORE INTO names(fold) VALUES(?)", -1, &nam, nullptr);
    static const char* kWords[] = { "README", "HELLO", "STARTUP", "GAME", "DATA", "LETTER", "NOTES", "PIC" };
    static const char* kExts[] = { ".TXT", ".BAS", ".BIN", ".SYS", "" };
    for (int i = 0; i < 10000; i++) {
        const std::string path = "/collection/" + std::to_string(i) + ".po";
        sqlite3_bind_text(img, 1, path.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(img);
        sqlite3_reset(img);
        // Read before the names are inserted, as any later insert on this connection replaces the
        // last row id.
        const int64_t id = sqlite3_last_insert_rowid(raw);
        for (int e = 0; e < 100; e++) {
            // For i = 3 and e = 5 this gives README5.BAS. The pattern repeats every 40 images, so
            // there are 4,000 distinct names, each found in 250 images.
            const std::string name = std::string(kWords[(i + e) % 8]) + std::to_string(e) + kExts[(i * 7 + e) % 5];
            sqlite3_bind_text(nam, 1, name.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_step(nam);
            sqlite3_reset(nam);
            // The name row has to exist by now: the subselect in this insert looks up its id and
            // would give NULL otherwise.
            sqlite3_bind_int64(ent, 1, id);
            sqlite3_bind_text(ent, 2, name.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(ent, 3, name.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(ent, 4, e * 13);
            sqlite3_step(ent);
            sqlite3_reset(ent);
        }
    }
    // sqlite3_close() refuses to close a connection that still has unfinalized statements.
    sqlite3_finalize(nam);
    sqlite3_finalize(img);
    sqlite3_finalize(ent);
    sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(raw);
    return db;
}

void SearchBigCatalog(benchmark::State& state, const char* glob)
{
    // Static, because the library may call this body several times and both globs search the same
    // catalog.
    static const std::string db = BuildBigCatalog();
    std::string error;
    auto index = korvane::CollectionIndex::Open(db, false, &error);
    size_t found = 0;
    for (auto _ : state) {
        korvane::SearchQuery q;
        q.nameGlobs = { glob };
        // Both globs match more than this: STARTUP1* fits 13,750 entries and *9.SYS fits 20,000.
        q.limit = 1000;
        std::vector<korvane::SearchHit> hits;
        if (!index->Search(q, &hits, &error)) {
            state.SkipWithError(error.c_str());
            break;
        }
        found = hits.size();
    }
    state.counters["hits"] = (double) found;
}

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    DiskImgLib::Global::AppInit();
    gDir = MakeRunDir("korvane-bench-index-");
    BuildCollection(gDir + "/images");
    // The indexing runs on several threads, so wall time is used rather than the main thread's CPU
    // time.
    benchmark::RegisterBenchmark("Index1000MixedImages4Threads", IndexCollection)
        ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
    benchmark::RegisterBenchmark("SearchMillionEntries/prefix", SearchBigCatalog, "STARTUP1*")
        ->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("SearchMillionEntries/suffix", SearchBigCatalog, "*9.SYS")
        ->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RunSpecifiedBenchmarks();
    std::filesystem::remove_all(gDir);
    DiskImgLib::Global::AppCleanup();
    return 0;
}
