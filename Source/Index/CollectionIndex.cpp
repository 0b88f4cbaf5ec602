/*
 * CollectionIndex.cpp: the catalog's tables, the walk over the folders, the readers on their
 * threads and the searches.
 */
#include "CollectionIndex.h"

#include "DiskImg.h"
#include "KVNDocument.h"
#include "MacRoman.h"
#include "Sha256Digest.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

namespace fs = std::filesystem;

namespace korvane {

namespace {

// Names are kept once each, folded to upper case: a glob is matched against the distinct names
// (far fewer than entries in a real collection) and the entries are then found by index.
constexpr const char* kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS images(
  id INTEGER PRIMARY KEY,
  path TEXT NOT NULL UNIQUE,
  size INTEGER NOT NULL,
  mtime INTEGER NOT NULL,
  probe TEXT NOT NULL,
  sha256 TEXT,
  container TEXT,
  file_systems TEXT,
  volume_names TEXT,
  notes TEXT,
  error TEXT,
  fork_set TEXT
);
CREATE TABLE IF NOT EXISTS names(
  id INTEGER PRIMARY KEY,
  fold TEXT NOT NULL UNIQUE
);
CREATE TABLE IF NOT EXISTS entries(
  image_id INTEGER NOT NULL REFERENCES images(id) ON DELETE CASCADE,
  path TEXT NOT NULL,
  name_id INTEGER NOT NULL REFERENCES names(id),
  is_dir INTEGER NOT NULL,
  type INTEGER,
  aux INTEGER,
  data_len INTEGER,
  rsrc_len INTEGER,
  created INTEGER,
  modified INTEGER,
  data_sha256 TEXT,
  rsrc_sha256 TEXT
);
CREATE INDEX IF NOT EXISTS entries_name ON entries(name_id);
CREATE INDEX IF NOT EXISTS entries_data ON entries(data_sha256);
CREATE INDEX IF NOT EXISTS entries_image ON entries(image_id);
CREATE INDEX IF NOT EXISTS images_sha ON images(sha256);
CREATE INDEX IF NOT EXISTS images_forks ON images(fork_set);
)SQL";

// The blocks at the start and end of a file whose hashes stand for "unchanged".
constexpr size_t kProbeBytes = 4096;
// Images stored per transaction.
constexpr size_t kBatch = 64;

// Folds byte by byte with toupper; the cast to unsigned char matters because a negative char is
// outside toupper's domain. Stored names and the name globs of a search both go through here, so
// they have to keep folding alike or a search stops finding names.
std::string Upper(const std::string& s)
{
    std::string out(s);
    for (char& c : out)
        c = (char) toupper((unsigned char) c);
    return out;
}

// Gives the whole path when it holds no slash; a path ending in a slash would give an empty name,
// which is why WalkTree cuts trailing slashes off first.
std::string LastComponent(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

/* A prepared statement for the life of the object. */
class Statement {
public:
    // A failed prepare leaves fStmt null and ok() false. The message is still held by the
    // connection then, so SqlError has to be asked before another call on it replaces the message.
    Statement(sqlite3* db, const char* sql) { fOk = sqlite3_prepare_v2(db, sql, -1, &fStmt, nullptr) == SQLITE_OK; }
    ~Statement() { sqlite3_finalize(fStmt); }
    // Not copyable: two objects holding one sqlite3_stmt would finalize it twice.
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    bool ok() const { return fOk; }
    sqlite3_stmt* get() const { return fStmt; }

    // Parameters count from 1, while the columns read by Text and Int count from 0.
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the string may go away before the statement
    // is stepped.
    void Bind(int i, const std::string& text) { sqlite3_bind_text(fStmt, i, text.data(), (int) text.size(), SQLITE_TRANSIENT); }
    void Bind(int i, int64_t value) { sqlite3_bind_int64(fStmt, i, value); }
    void BindNull(int i) { sqlite3_bind_null(fStmt, i); }
    // Empty text becomes NULL, so the queries can test for a missing hash, note or error with IS
    // NULL.
    void BindOptional(int i, const std::string& text) { text.empty() ? BindNull(i) : Bind(i, text); }
    int Step() { return sqlite3_step(fStmt); }
    // A statement must be reset before it is bound again, and sqlite3_reset keeps the old
    // bindings; clearing them stops a value of the previous row from slipping into the next.
    void Reset() {
        sqlite3_reset(fStmt);
        sqlite3_clear_bindings(fStmt);
    }
    // NULL reads as an empty string, the reverse of BindOptional.
    std::string Text(int col) const {
        const unsigned char* t = sqlite3_column_text(fStmt, col);
        return t != nullptr ? std::string((const char*) t) : std::string();
    }
    int64_t Int(int col) const { return sqlite3_column_int64(fStmt, col); }

private:
    sqlite3_stmt* fStmt = nullptr;
    bool fOk = false;
};

std::string SqlError(sqlite3* db, const char* what)
{
    return std::string(what) + ": " + sqlite3_errmsg(db);
}

/* ---- Reading images ---- */

struct FileFacts {
    std::string path;
    uint64_t size = 0;
    // Nanoseconds since the epoch, so two writes within one second can still be told apart where
    // the file system keeps such times.
    int64_t mtime = 0;
    std::string probe;
};

// One file or folder of an image. Numbers that cannot be found out stay 0, and hashes that were
// not computed stay empty and are stored as NULL.
struct EntryRecord {
    std::string path;
    bool isDir = false;
    uint32_t type = 0, aux = 0;
    uint64_t dataLen = 0, rsrcLen = 0;
    int64_t created = 0, modified = 0;
    std::string dataSha, rsrcSha;
};

// What a reader thread learns of one image, moved to the storing thread when complete. Fields with
// several values hold one per line. When the image cannot be opened, error says why and entries
// stays empty, but the record is stored all the same.
struct ImageRecord {
    FileFacts file;
    std::string sha256;
    std::string container;
    std::string fileSystems;
    std::string volumeNames;
    std::string notes;
    std::string error;
    std::string forkSet;
    std::vector<EntryRecord> entries;
};

/* Size, modification time and the hash of the first and last blocks; false when it cannot be read. */
bool ReadFileFacts(const std::string& path, FileFacts* facts)
{
    // O_NOFOLLOW makes the open fail when the path itself is a symbolic link, in keeping with the
    // walk, which skips links.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    struct stat sb;
    // Asked of the open descriptor, not of the path, so the size and time belong to the very file
    // whose blocks are read below.
    if (fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
        close(fd);
        return false;
    }
    facts->path = path;
    facts->size = (uint64_t) sb.st_size;
    facts->mtime = (int64_t) sb.st_mtim.tv_sec * 1000000000 + sb.st_mtim.tv_nsec;
    std::vector<uint8_t> buf(kProbeBytes * 2);
    ssize_t a = pread(fd, buf.data(), kProbeBytes, 0);
    // The last block is read only when the file is longer than one block. With 10000 bytes it
    // starts at 5904; with 5000 bytes it starts at 904 and overlaps the first, which does no harm
    // to a comparison; with 4096 or fewer, b is 0 and the hash covers just the first read.
    ssize_t b = facts->size > kProbeBytes
                    ? pread(fd, buf.data() + kProbeBytes, kProbeBytes, (off_t) (facts->size - kProbeBytes))
                    : 0;
    close(fd);
    if (a < 0 || b < 0)
        return false;
    facts->probe = DiskImgLib::Sha256Digest::Of(buf.data(), (size_t) (a + b));
    return true;
}

// Reads the file in pieces of 1 MiB, so that a large image is not held in memory whole. An empty
// result means the file could not be opened or read.
std::string FileSha256(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return std::string();
    DiskImgLib::Sha256Digest sha;
    std::vector<uint8_t> buf(1 << 20);
    ssize_t n;
    while ((n = read(fd, buf.data(), buf.size())) > 0)
        sha.Update(buf.data(), (size_t) n);
    close(fd);
    // The loop ends on 0 at the end of the file or on a negative value after an error; a hash of
    // half a file must not pass for the file's own.
    return n < 0 ? std::string() : sha.HexDigest();
}

// Adds the node's path and then those of its children, so a folder comes before what it holds. A
// node whose path is empty or only slashes adds nothing itself, but its children are still
// visited.
void WalkTree(const KVNTreeObject* node, std::vector<std::string>* out)
{
    std::string path = node->pathName();
    while (!path.empty() && path.back() == '/')
        path.pop_back();
    if (!path.empty())
        out->push_back(path);
    for (size_t i = 0; i < node->countOfChildren(); i++) {
        if (const KVNTreeObject* child = node->childAt(i); child != nullptr)
            WalkTree(child, out);
    }
}

/* Opens the image as every verb does and gathers its facts and entries. */
void ReadImage(ImageRecord* rec)
{
    // Hashed before the image is opened, so an image that cannot be opened still gets its hash
    // into the catalog.
    rec->sha256 = FileSha256(rec->file.path);
    KVNDocument doc;
    std::optional<KVNError> error;
    if (!doc.openForReading(rec->file.path, &error)) {
        // The failure reason is preferred; the general description stands in when the reason is
        // empty. The error text is what Update goes by when it counts an image as failed.
        rec->error = error ? error->localizedFailureReason() : "cannot be opened";
        if (rec->error.empty())
            rec->error = error ? error->localizedDescription() : "cannot be opened";
        return;
    }
    DiskImgLib::DiskImg* img = doc.diskImg();
    DiskImgLib::DiskFS* top = doc.diskFS();
    if (img != nullptr)
        rec->container = DiskImgLib::DiskImg::ToString(img->GetFileFormat());
    // The volume and the volumes inside it, one line each.
    std::vector<DiskImgLib::DiskFS*> volumes;
    if (top != nullptr)
        volumes.push_back(top);
    // The list grows while it is walked: the volumes inside each volume are appended and visited
    // in their turn, so nesting of any depth is covered. It goes by index because push_back may
    // move the elements and make iterators invalid.
    for (size_t i = 0; i < volumes.size(); i++) {
        DiskImgLib::DiskFS* fsv = volumes[i];
        const DiskImgLib::DiskImg::FSFormat format = fsv->GetDiskImg()->GetFSFormat();
        rec->fileSystems += (rec->fileSystems.empty() ? "" : "\n") + std::string(DiskImgLib::DiskImg::ToString(format));
        // Volumes without a name add no line here although they add one to fileSystems, so the
        // lines of the two fields do not pair up by position.
        if (fsv->GetVolumeName() != nullptr && fsv->GetVolumeName()[0] != '\0')
            rec->volumeNames += (rec->volumeNames.empty() ? "" : "\n") + MacRomanToUTF8(fsv->GetVolumeName());
        for (auto* sub = fsv->GetNextSubVolume(nullptr); sub != nullptr; sub = fsv->GetNextSubVolume(sub)) {
            if (sub->GetDiskFS() != nullptr)
                volumes.push_back(sub->GetDiskFS());
        }
    }
    for (const std::string& line : KVNDocument::noteLines(img))
        rec->notes += (rec->notes.empty() ? "" : "\n") + line;

    std::vector<std::string> paths;
    for (const std::shared_ptr<KVNTreeObject>& root : doc.arrayOfRootObjects())
        WalkTree(root.get(), &paths);
    std::vector<std::string> forkHashes;
    for (const std::string& path : paths) {
        EntryRecord e;
        e.path = path;
        // Folders get an entry too, but no fork lengths, no hashes and no part in the fork set.
        e.isDir = doc.isDirectory(path);
        std::optional<KVNError> err;
        std::optional<FileAttributes> attrs = doc.attributesOfItemAtPath(path, &err);
        if (attrs) {
            e.type = attrs->fileTypes.value_or(0);
            e.aux = attrs->auxTypes.value_or(0);
            e.created = attrs->fileCreationDate.value_or(0);
            e.modified = attrs->fileModificationDate.value_or(0);
        }
        if (!e.isDir) {
            e.dataLen = doc.forkLengthAtPath(path, false).value_or(0);
            e.rsrcLen = doc.forkLengthAtPath(path, true).value_or(0);
            if (std::optional<std::vector<uint8_t>> data = doc.contentsAtPath(path, false); data)
                e.dataSha = DiskImgLib::Sha256Digest::Of(*data);
            // The resource fork is hashed only when it has bytes. Without it rsrcSha stays empty
            // and is stored as NULL, which SameAs relies on to tell files without a resource fork.
            if (e.rsrcLen > 0) {
                if (std::optional<std::vector<uint8_t>> rsrc = doc.contentsAtPath(path, true); rsrc)
                    e.rsrcSha = DiskImgLib::Sha256Digest::Of(*rsrc);
            }
            // The slash keeps the two forks apart: a hash in the data fork gives "abc/", the same
            // hash in the resource fork "/abc".
            forkHashes.push_back(e.dataSha + "/" + e.rsrcSha);
        }
        rec->entries.push_back(std::move(e));
    }
    // The set of fork contents, whatever the names and the order: equal for images whose files
    // are the same although their bytes differ.
    std::sort(forkHashes.begin(), forkHashes.end());
    // The size plus one takes in the string's closing zero byte, which separates one file's hashes
    // from the next. Sorting beforehand makes the result independent of the order of the files,
    // while a content that occurs twice still counts twice.
    DiskImgLib::Sha256Digest set;
    for (const std::string& h : forkHashes)
        set.Update((const uint8_t*) h.data(), h.size() + 1);
    // An image without files gets no fork set; otherwise all empty images would be reported as
    // duplicates of each other.
    if (!forkHashes.empty())
        rec->forkSet = set.HexDigest();
}

/* Image files below a folder, following no symbolic link, by the extensions the library opens. */
void FindImages(const std::string& root, const std::set<std::string>& extensions, std::vector<std::string>* out)
{
    std::error_code ec;
    // The forms taking an error_code are used throughout so that a folder that cannot be read does
    // not throw. Linked folders are not entered, as the option to follow them is not given.
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const fs::directory_entry& e = *it;
        std::error_code sec;
        // is_regular_file looks through a link at its target, so links need the test of their own.
        if (e.is_symlink(sec) || !e.is_regular_file(sec))
            continue;
        std::string ext = e.path().extension().string();
        // An extension comes with its dot: "GAME.PO" gives ".PO", then "po" below. A name without
        // one gives an empty string and a name ending in a dot gives "." alone; neither can match.
        if (ext.size() < 2)
            continue;
        ext = ext.substr(1);
        std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return (char) tolower(c); });
        if (extensions.count(ext) != 0)
            out->push_back(e.path().string());
    }
}

// Gives SQL the function korvane_glob(glob, text), with the pattern first. NULL on either side is
// no match, so images without a volume name drop out of a search by volume.
void GlobFunction(sqlite3_context* ctx, int argc, sqlite3_value** argv)
{
    if (argc != 2 || sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL) {
        sqlite3_result_int(ctx, 0);
        return;
    }
    const std::string glob((const char*) sqlite3_value_text(argv[0]));
    const std::string text((const char*) sqlite3_value_text(argv[1]));
    // Several values, one per line: any may match.
    size_t start = 0;
    // The comparison includes the end so that an empty text is tried once, as an empty line. For
    // "A\nB" the lines start at 0 and 2; after the last one start is size + 1 and the loop ends.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        if (GlobMatches(glob, text.substr(start, end - start))) {
            sqlite3_result_int(ctx, 1);
            return;
        }
        start = end + 1;
    }
    sqlite3_result_int(ctx, 0);
}

// Reads the columns by position, so the order here must stay that of kHitColumns and
// kHitColumnsByName. NULL hashes become empty strings and NULL numbers 0.
SearchHit HitFrom(const Statement& st)
{
    SearchHit h;
    h.image = st.Text(0);
    h.path = st.Text(1);
    h.isDir = st.Int(2) != 0;
    h.fileType = (uint32_t) st.Int(3);
    h.auxType = (uint32_t) st.Int(4);
    h.dataLength = (uint64_t) st.Int(5);
    h.rsrcLength = (uint64_t) st.Int(6);
    h.modified = st.Int(7);
    h.dataSha256 = st.Text(8);
    h.rsrcSha256 = st.Text(9);
    return h;
}

/* Every row of a search statement as a hit; false with the database's message when a step fails. */
bool CollectHits(sqlite3* db, Statement* st, std::vector<SearchHit>* hits, std::string* error)
{
    // Rows are added to what hits already holds, and those read before a failure stay in it; a
    // caller should look at the result before using them.
    int rc;
    while ((rc = st->Step()) == SQLITE_ROW)
        hits->push_back(HitFrom(*st));
    if (rc != SQLITE_DONE) {
        *error = SqlError(db, "searching");
        return false;
    }
    return true;
}

// The text ends after the joins with a space, so that a caller can append its own WHERE.
constexpr const char* kHitColumns =
    "SELECT i.path, e.path, e.is_dir, e.type, e.aux, e.data_len, e.rsrc_len, e.modified, e.data_sha256, "
    "e.rsrc_sha256 FROM entries e JOIN images i ON i.id = e.image_id JOIN names n ON n.id = e.name_id ";
// The same, matching the distinct names first and reaching the entries through their index (CROSS
// JOIN keeps that order): a name search reads the short names table instead of every entry.
constexpr const char* kHitColumnsByName =
    "SELECT i.path, e.path, e.is_dir, e.type, e.aux, e.data_len, e.rsrc_len, e.modified, e.data_sha256, "
    "e.rsrc_sha256 FROM names n CROSS JOIN entries e ON e.name_id = n.id CROSS JOIN images i ON i.id = e.image_id ";

}  // namespace

// Matches the whole text, without regard to case, against a glob with *, ?, and sets such as [a-f]
// or [!a-f]. It walks both strings once and remembers only the last star; on a mismatch that star
// swallows one more byte and matching resumes behind it. No recursion is needed, since an earlier
// star never has to take more once a later one has been reached.
bool GlobMatches(const std::string& glob, const std::string& text)
{
    size_t g = 0, t = 0, starG = std::string::npos, starT = 0;
    auto fold = [](char c) { return (char) toupper((unsigned char) c); };
    while (t < text.size()) {
        if (g < glob.size() && glob[g] == '*') {
            // The star first stands for nothing; the place in the glob and in the text are kept
            // for coming back.
            starG = g++;
            starT = t;
            continue;
        }
        if (g < glob.size() && glob[g] == '[') {
            // The search for the closing bracket starts two places on, so a bracket right after
            // the opening one is a member of the set: "[]]" matches "]". It also guarantees that
            // glob[g + 1] below exists.
            size_t close = glob.find(']', g + 2);
            if (close != std::string::npos) {
                bool negate = glob[g + 1] == '!' || glob[g + 1] == '^';
                bool hit = false;
                for (size_t i = g + 1 + (negate ? 1 : 0); i < close; i++) {
                    // A range needs a character after the dash and before the bracket. In "[a-]"
                    // the dash comes last, so i + 2 equals close and both characters are taken
                    // literally.
                    if (i + 2 < close && glob[i + 1] == '-') {
                        hit = hit || (fold(text[t]) >= fold(glob[i]) && fold(text[t]) <= fold(glob[i + 2]));
                        // Together with the loop's own step this passes the three characters of
                        // the range.
                        i += 2;
                    } else {
                        hit = hit || fold(glob[i]) == fold(text[t]);
                    }
                }
                // A set that does not match falls through to the star below, like any other
                // mismatch.
                if (hit != negate) {
                    g = close + 1;
                    t++;
                    continue;
                }
            } else if (fold(text[t]) == '[') {
                // A bracket that is never closed stands for itself.
                g++;
                t++;
                continue;
            }
        } else if (g < glob.size() && (glob[g] == '?' || fold(glob[g]) == fold(text[t]))) {
            g++;
            t++;
            continue;
        }
        // With "*.PO" and "a.b.po", the first dot matches but "b" is not "P", so the star is
        // stretched from "a" to "a.b" in two steps; the rest then matches to the end. Without a
        // star to stretch, the mismatch is final.
        if (starG == std::string::npos)
            return false;
        g = starG + 1;
        t = ++starT;
    }
    // The text is used up, so what is left of the glob may only be stars, which can stand for
    // nothing.
    while (g < glob.size() && glob[g] == '*')
        g++;
    return g == glob.size();
}

CollectionIndex::~CollectionIndex()
{
    sqlite3_close(fDb);
}

// Runs one or more statements whose rows are of no interest. The error text is written only on
// failure; SQLite allocates its message, so it has to be released with sqlite3_free.
bool CollectionIndex::Exec(const char* sql, std::string* error)
{
    char* msg = nullptr;
    if (sqlite3_exec(fDb, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
        *error = std::string("database: ") + (msg != nullptr ? msg : "error");
        sqlite3_free(msg);
        return false;
    }
    return true;
}

std::unique_ptr<CollectionIndex> CollectionIndex::Open(const std::string& dbPath, bool create, std::string* error)
{
    sqlite3* db = nullptr;
    // Without create, a missing catalog is an error instead of a new empty file. NOMUTEX leaves
    // out SQLite's own locking of the connection, so only one thread at a time may use it; Update
    // keeps to that by letting its readers touch no database.
    const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(dbPath.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        *error = db != nullptr ? std::string(sqlite3_errmsg(db)) : std::string("cannot open the database");
        // SQLite usually hands back a connection even when opening fails, to carry the message,
        // and it must be closed too. The message is copied before that.
        sqlite3_close(db);
        return nullptr;
    }
    // From here the index owns the connection, so the early return below closes it through the
    // destructor.
    std::unique_ptr<CollectionIndex> index(new CollectionIndex(db));
    // Waits up to five seconds for another process's lock before a statement fails as busy.
    sqlite3_busy_timeout(db, 5000);
    // SQLite enforces foreign keys per connection and only when asked; without this, deleting an
    // image would leave its entries behind. The schema creates only what does not exist yet, so it
    // can run on each opening.
    if (!index->Exec("PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;", error) ||
        !index->Exec(kSchema, error))
        return nullptr;
    // Functions belong to the connection, not to the database file, so it is registered at each
    // opening, before Search can prepare a statement that names it.
    sqlite3_create_function(db, "korvane_glob", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, GlobFunction,
                            nullptr, nullptr);
    return index;
}

// Brings the catalog in line with the folders: finds the files, leaves out those that look
// unchanged, has reader threads open the others, stores the results on the calling thread in
// batches, and last removes images that are gone. The progress callback is likewise called only on
// the calling thread.
bool CollectionIndex::Update(const IndexOptions& options, IndexSummary* summary, std::string* error)
{
    *summary = IndexSummary();
    IndexProgress progress;
    auto report = [&] {
        if (options.progress)
            options.progress(progress);
    };
    // The flag is optional. The readers look at it before taking each image, so a run stops
    // between images and not within one.
    auto cancelled = [&] { return options.cancel != nullptr && options.cancel->load(); };

    std::set<std::string> extensions;
    size_t extCount = 0;
    const char* const* exts = DiskImgLib::OpenableExtensions(&extCount);
    for (size_t i = 0; i < extCount; i++)
        extensions.insert(exts[i]);

    // The folders as absolute, normal paths: a removed image is one below them that is gone.
    std::vector<std::string> roots;
    for (const std::string& folder : options.folders) {
        std::error_code ec;
        // Links in the folder's path are resolved, so one folder reached by two names gives the
        // same image paths and matches the rows already stored.
        const fs::path canon = fs::canonical(folder, ec);
        if (ec || !fs::is_directory(canon, ec)) {
            *error = folder + ": not a folder";
            return false;
        }
        roots.push_back(canon.string());
    }
    std::vector<std::string> files;
    for (const std::string& root : roots)
        FindImages(root, extensions, &files);
    // Folders given may overlap, as with a folder and one inside it; sorting brings the doubled
    // paths together so that unique can drop them.
    std::sort(files.begin(), files.end());
    files.erase(std::unique(files.begin(), files.end()), files.end());
    progress.found = files.size();
    progress.walking = false;
    report();

    // What the catalog knows of each image.
    struct Known {
        int64_t id;
        uint64_t size;
        int64_t mtime;
        std::string probe;
    };
    std::unordered_map<std::string, Known> known;
    {
        Statement st(fDb, "SELECT id, path, size, mtime, probe FROM images");
        if (!st.ok()) {
            *error = SqlError(fDb, "reading the catalog");
            return false;
        }
        while (st.Step() == SQLITE_ROW)
            known[st.Text(1)] = Known{ st.Int(0), (uint64_t) st.Int(2), st.Int(3), st.Text(4) };
    }

    // The images to read, and those that stay as they are.
    std::deque<ImageRecord> queue;
    std::set<std::string> seen;
    for (const std::string& path : files) {
        FileFacts facts;
        if (!ReadFileFacts(path, &facts))
            continue;
        // Marked as seen before the comparison, so that unchanged images are not taken for
        // vanished ones at the end.
        seen.insert(path);
        auto it = known.find(path);
        // All three must agree for an image to be skipped. This holds for images that failed as
        // well: they keep their stored error and are not tried again until the file changes.
        if (it != known.end() && it->second.size == facts.size && it->second.mtime == facts.mtime &&
            it->second.probe == facts.probe) {
            summary->unchanged++;
            progress.done++;
            continue;
        }
        ImageRecord rec;
        rec.file = facts;
        queue.push_back(std::move(rec));
    }
    report();

    // Readers take images from the queue; the results come back to this thread for storing.
    std::mutex lock;
    std::condition_variable ready;
    std::deque<ImageRecord> results;
    size_t next = 0;
    // Fixed before the readers start. The queue itself is not resized after this; readers move
    // records out of it by index, and next changes only under the lock.
    const size_t total = queue.size();
    std::atomic<bool> stop{ false };
    std::atomic<int> running{ 0 };
    // No more threads than images, and at least one: 8 threads asked for 3 images gives 3, and for
    // none gives 1, which finds nothing to take and ends.
    const int threads = std::max(1, std::min<int>(options.threads, (int) std::max<size_t>(1, total)));
    std::vector<std::thread> readers;
    for (int t = 0; t < threads; t++) {
        // Counted before the thread starts; if the thread did it itself, the storing loop could
        // see 0 running and no results and leave before any work was done.
        running++;
        readers.emplace_back([&] {
            // Its destructor counts the reader out however the function is left. It is declared
            // outside the loop so that it runs after the guards inside have let go of the lock,
            // which it takes itself.
            struct Done {
                std::atomic<int>& n;
                std::condition_variable& cv;
                std::mutex& m;
                ~Done() {
                    std::lock_guard<std::mutex> guard(m);
                    n--;
                    cv.notify_all();
                }
            } done{ running, ready, lock };
            for (;;) {
                ImageRecord rec;
                {
                    std::lock_guard<std::mutex> guard(lock);
                    if (next >= total || stop.load() || cancelled())
                        return;
                    rec = std::move(queue[next++]);
                }
                // The slow part, done without the lock so that the readers work side by side.
                ReadImage(&rec);
                std::lock_guard<std::mutex> guard(lock);
                results.push_back(std::move(rec));
                ready.notify_all();
            }
        });
    }

    // Deleting the image takes its entries along through ON DELETE CASCADE.
    Statement delImage(fDb, "DELETE FROM images WHERE id = ?");
    Statement upsert(fDb,
                     "INSERT INTO images(path, size, mtime, probe, sha256, container, file_systems, volume_names, "
                     "notes, error, fork_set) VALUES(?,?,?,?,?,?,?,?,?,?,?) "
                     "ON CONFLICT(path) DO UPDATE SET size=excluded.size, mtime=excluded.mtime, "
                     "probe=excluded.probe, sha256=excluded.sha256, container=excluded.container, "
                     "file_systems=excluded.file_systems, volume_names=excluded.volume_names, notes=excluded.notes, "
                     "error=excluded.error, fork_set=excluded.fork_set RETURNING id");
    Statement delEntries(fDb, "DELETE FROM entries WHERE image_id = ?");
    Statement addEntry(fDb,
                       "INSERT INTO entries(image_id, path, name_id, is_dir, type, aux, data_len, rsrc_len, "
                       "created, modified, data_sha256, rsrc_sha256) VALUES(?,?,?,?,?,?,?,?,?,?,?,?)");
    // The update that changes nothing is there for RETURNING: with DO NOTHING, a name already in
    // the table would give no row and so no id.
    Statement addName(fDb, "INSERT INTO names(fold) VALUES(?) ON CONFLICT(fold) DO UPDATE SET fold = fold RETURNING id");
    // Ids of names met in this run, which saves a query for each repeated name. They stay valid
    // because unused names are deleted only after all storing is done.
    std::unordered_map<std::string, int64_t> nameIds;
    if (!delImage.ok() || !upsert.ok() || !delEntries.ok() || !addEntry.ok() || !addName.ok()) {
        // The readers are already at work and use this function's locals, so they must be joined
        // before returning; destroying a thread that is still joinable would also end the program.
        stop = true;
        for (std::thread& t : readers)
            t.join();
        *error = SqlError(fDb, "preparing the catalog");
        return false;
    }

    bool ok = true;
    // Writes one image and its entries, replacing what was stored. On false the caller asks the
    // connection for the message, so nothing else may run on it in between.
    auto store = [&](const ImageRecord& rec) {
        upsert.Reset();
        upsert.Bind(1, rec.file.path);
        upsert.Bind(2, (int64_t) rec.file.size);
        upsert.Bind(3, rec.file.mtime);
        upsert.Bind(4, rec.file.probe);
        upsert.BindOptional(5, rec.sha256);
        upsert.BindOptional(6, rec.container);
        upsert.BindOptional(7, rec.fileSystems);
        upsert.BindOptional(8, rec.volumeNames);
        upsert.BindOptional(9, rec.notes);
        upsert.BindOptional(10, rec.error);
        upsert.BindOptional(11, rec.forkSet);
        if (upsert.Step() != SQLITE_ROW)
            return false;
        const int64_t id = upsert.Int(0);
        // Steps on to the end so that the statement is finished; one left halfway would still be
        // active when the batch is committed.
        while (upsert.Step() == SQLITE_ROW) {
        }
        // An image already known keeps its row and id in the upsert, so nothing cascades and its
        // old entries have to be deleted here.
        delEntries.Reset();
        delEntries.Bind(1, id);
        if (delEntries.Step() != SQLITE_DONE)
            return false;
        for (const EntryRecord& e : rec.entries) {
            // Only the last component is indexed, folded: "/VOL/Docs/Readme" is found under
            // README.
            const std::string fold = Upper(LastComponent(e.path));
            auto known = nameIds.find(fold);
            if (known == nameIds.end()) {
                addName.Reset();
                addName.Bind(1, fold);
                if (addName.Step() != SQLITE_ROW)
                    return false;
                known = nameIds.emplace(fold, addName.Int(0)).first;
                while (addName.Step() == SQLITE_ROW) {
                }
            }
            addEntry.Reset();
            addEntry.Bind(1, id);
            addEntry.Bind(2, e.path);
            addEntry.Bind(3, known->second);
            addEntry.Bind(4, (int64_t) e.isDir);
            addEntry.Bind(5, (int64_t) e.type);
            addEntry.Bind(6, (int64_t) e.aux);
            addEntry.Bind(7, (int64_t) e.dataLen);
            addEntry.Bind(8, (int64_t) e.rsrcLen);
            addEntry.Bind(9, e.created);
            addEntry.Bind(10, e.modified);
            addEntry.BindOptional(11, e.dataSha);
            addEntry.BindOptional(12, e.rsrcSha);
            if (addEntry.Step() != SQLITE_DONE)
                return false;
        }
        return true;
    };

    size_t stored = 0, inBatch = 0;
    bool inTransaction = false;
    // Does nothing but reset the counters when no transaction is open, so it can be called once
    // more after the loop. With 150 images it commits after 64, after 128 and at the end for the
    // other 22.
    auto commit = [&] {
        if (inTransaction && !Exec("COMMIT", error))
            ok = false;
        inTransaction = false;
        inBatch = 0;
    };
    auto lastReport = std::chrono::steady_clock::now();
    while (ok && stored < total) {
        std::deque<ImageRecord> got;
        {
            std::unique_lock<std::mutex> guard(lock);
            // The time limit brings the loop round even when no image is finished, so that
            // progress can be reported during a slow one.
            ready.wait_for(guard, std::chrono::milliseconds(200), [&] { return !results.empty() || running.load() == 0; });
            // Takes all results in one go, so the lock is free again while they are written to the
            // database.
            got.swap(results);
            // Cancelled: the readers finish the images they hold and take no more.
            if (got.empty() && running.load() == 0)
                break;
        }
        for (const ImageRecord& rec : got) {
            if (!inTransaction) {
                if (!Exec("BEGIN", error)) {
                    ok = false;
                    break;
                }
                inTransaction = true;
            }
            if (!store(rec)) {
                *error = SqlError(fDb, ("storing " + rec.file.path).c_str());
                ok = false;
                break;
            }
            stored++;
            // An image that could not be opened is stored like the others and counts as done; only
            // the tally differs.
            rec.error.empty() ? summary->indexed++ : summary->failed++;
            progress.done++;
            progress.bytesDone += rec.file.size;
            if (++inBatch >= kBatch)
                commit();
        }
        // Reports at most about ten times a second, however fast images are stored.
        if (std::chrono::steady_clock::now() - lastReport > std::chrono::milliseconds(100)) {
            report();
            lastReport = std::chrono::steady_clock::now();
        }
    }
    // After an error there may still be images in the queue; this keeps the readers from taking
    // them. The joins must come before the queue, the lock and the results go out of scope.
    stop = true;
    for (std::thread& t : readers)
        t.join();
    commit();
    // A cancel that arrives when all images are already stored changes nothing, and the run counts
    // as complete.
    summary->cancelled = cancelled() && stored < total;

    // Images gone from the folders leave the catalog (not after a cancelled run: its walk is whole,
    // but a user who stopped it expects nothing more to change).
    if (ok && !summary->cancelled) {
        if (!Exec("BEGIN", error))
            return false;
        for (const auto& [path, k] : known) {
            if (seen.count(path) != 0)
                continue;
            bool under = false;
            // The slash is part of the comparison so that "/disks2/a.po" does not count as lying
            // below "/disks".
            for (const std::string& root : roots)
                under = under || path.compare(0, root.size() + 1, root + "/") == 0;
            // Images below folders not named in this run stay in the catalog, so separate folders
            // can be indexed in separate runs.
            if (!under)
                continue;
            delImage.Reset();
            delImage.Bind(1, k.id);
            if (delImage.Step() != SQLITE_DONE) {
                *error = SqlError(fDb, "removing a vanished image");
                ok = false;
                break;
            }
            summary->removed++;
        }
        // Names no entry has any more.
        if (ok && summary->removed > 0)
            ok = Exec("DELETE FROM names WHERE id NOT IN (SELECT name_id FROM entries)", error);
        // The removals and the cleaning of the names are one transaction: either all of them take
        // effect or none.
        if (!Exec(ok ? "COMMIT" : "ROLLBACK", error))
            ok = false;
    }
    report();
    return ok;
}

// Builds the SQL from the conditions that are set. Name globs are alternatives to each other;
// everything else must hold as well. Values go in as parameters, bound further down.
bool CollectionIndex::Search(const SearchQuery& query, std::vector<SearchHit>* hits, std::string* error)
{
    std::string sql = query.nameGlobs.empty() ? kHitColumns : kHitColumnsByName;
    // A condition that is always true, so that each one after it can begin with AND.
    sql += "WHERE 1";
    if (query.filesOnly)
        sql += " AND e.is_dir = 0";
    if (!query.nameGlobs.empty()) {
        sql += " AND (";
        for (size_t i = 0; i < query.nameGlobs.size(); i++)
            sql += (i == 0 ? "" : " OR ") + std::string("n.fold GLOB ?");
        sql += ")";
    }
    if (query.fileType)
        sql += " AND e.type = ?";
    if (query.volumeGlob)
        sql += " AND korvane_glob(?, i.volume_names)";
    // The size limits look at the data fork alone; the resource fork is not counted.
    if (query.minSize)
        sql += " AND e.data_len >= ?";
    if (query.maxSize)
        sql += " AND e.data_len <= ?";
    sql += " ORDER BY i.path, e.path";
    // A limit of 0 means no limit. The number is an integer, so it can be put into the text
    // directly.
    if (query.limit > 0)
        sql += " LIMIT " + std::to_string(query.limit);
    Statement st(fDb, sql.c_str());
    if (!st.ok()) {
        *error = SqlError(fDb, "searching");
        return false;
    }
    // The values must be bound in the order in which the conditions were appended. Two name globs
    // and a file type give "(n.fold GLOB ? OR n.fold GLOB ?) AND e.type = ?", with the globs as 1
    // and 2 and the type as 3.
    int n = 1;
    // SQLite's GLOB minds case and the stored names are upper case, so the pattern is folded the
    // same way.
    for (const std::string& glob : query.nameGlobs)
        st.Bind(n++, Upper(glob));
    if (query.fileType)
        st.Bind(n++, (int64_t) *query.fileType);
    if (query.volumeGlob)
        st.Bind(n++, *query.volumeGlob);
    if (query.minSize)
        st.Bind(n++, (int64_t) *query.minSize);
    if (query.maxSize)
        st.Bind(n++, (int64_t) *query.maxSize);
    return CollectHits(fDb, &st, hits, error);
}

// Looks up the hashes of one catalogued file, then lists the files with the same content in both
// forks. The images are not opened, so the answer is as old as the last Update. The file asked
// about is itself among the hits.
bool CollectionIndex::SameAs(const std::string& image, const std::string& path, std::vector<SearchHit>* hits,
                             std::string* error)
{
    std::error_code ec;
    const fs::path canon = fs::canonical(image, ec);
    Statement find(fDb, "SELECT e.data_sha256, e.rsrc_sha256 FROM entries e JOIN images i ON i.id = e.image_id "
                        "WHERE i.path = ? AND e.is_dir = 0 AND (e.path = ? OR upper(e.path) = upper(?))");
    if (!find.ok()) {
        *error = SqlError(fDb, "searching");
        return false;
    }
    // The catalog holds resolved paths, so the image's path is resolved too; if that fails, for
    // example because the file is gone, the path is looked up as it was given.
    find.Bind(1, ec ? image : canon.string());
    find.Bind(2, path);
    find.Bind(3, path);
    if (find.Step() != SQLITE_ROW) {
        *error = image + ":" + path + ": not in the catalog (index the folder that holds the image first)";
        return false;
    }
    const std::string data = find.Text(0), rsrc = find.Text(1);
    // In SQL nothing equals NULL, so a file without a resource fork needs IS NULL, and then there
    // is no second value to bind.
    std::string sql = std::string(kHitColumns) + "WHERE e.data_sha256 = ? AND " +
                      (rsrc.empty() ? "e.rsrc_sha256 IS NULL" : "e.rsrc_sha256 = ?") + " ORDER BY i.path, e.path";
    Statement st(fDb, sql.c_str());
    st.Bind(1, data);
    if (!rsrc.empty())
        st.Bind(2, rsrc);
    return CollectHits(fDb, &st, hits, error);
}

// Finds images that hold the same file contents but differ as files. A fork set qualifies when its
// images have at least two different hashes, so exact copies alone make no group; if a third image
// differs in bytes, the copies are listed with it.
bool CollectionIndex::Duplicates(std::vector<DuplicateGroup>* groups, std::string* error)
{
    Statement st(fDb, "SELECT fork_set, path FROM images WHERE fork_set IN ("
                      "SELECT fork_set FROM images WHERE fork_set IS NOT NULL GROUP BY fork_set "
                      "HAVING COUNT(DISTINCT sha256) > 1) ORDER BY fork_set, path");
    if (!st.ok()) {
        *error = SqlError(fDb, "searching");
        return false;
    }
    std::string current;
    int rc;
    while ((rc = st.Step()) == SQLITE_ROW) {
        // The rows come sorted by fork set, so a new group starts wherever the value changes.
        if (groups->empty() || st.Text(0) != current) {
            groups->emplace_back();
            current = st.Text(0);
        }
        groups->back().images.push_back(st.Text(1));
    }
    if (rc != SQLITE_DONE) {
        *error = SqlError(fDb, "searching");
        return false;
    }
    return true;
}

// Takes the three numbers in one statement, so they describe the same state of the catalog.
// Folders count as entries, and failed images are also part of the images.
bool CollectionIndex::Counts(size_t* images, size_t* entries, size_t* failed, std::string* error)
{
    Statement st(fDb, "SELECT (SELECT COUNT(*) FROM images), (SELECT COUNT(*) FROM entries), "
                      "(SELECT COUNT(*) FROM images WHERE error IS NOT NULL)");
    if (!st.ok() || st.Step() != SQLITE_ROW) {
        *error = SqlError(fDb, "counting");
        return false;
    }
    *images = (size_t) st.Int(0);
    *entries = (size_t) st.Int(1);
    *failed = (size_t) st.Int(2);
    return true;
}

}  // namespace korvane
