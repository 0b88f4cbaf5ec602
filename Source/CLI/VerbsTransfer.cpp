/*
 * VerbsTransfer.cpp: extract, add, cp, mv and rm.
 */
#include "VerbsTransfer.h"
#include "VerbsEdit.h"

#include "AppleDouble.h"
#include "ConvertOptions.h"
#include "FileTypeConverter.h"
#include "HostFileManager.h"
#include "StoredNames.h"
#include "TransferRunner.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

using namespace DiskImgLib;

namespace korvane {

namespace {

// An empty folder stands for the top level of the volume, so the name comes back without a leading
// slash: "" and "A" give "A", while "DIR" and "A" give "DIR/A".
std::string Join(const std::string& folder, const std::string& name)
{
    return folder.empty() ? name : folder + "/" + name;
}

// A path without a slash lies at the top level and gives the empty string, which Join takes back
// as such. "DIR/SUB/F" gives "DIR/SUB".
std::string ParentOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The counterpart of ParentOf: "DIR/SUB/F" gives "F", and a path without a slash is its own last
// component. A path that ends in a slash gives an empty name.
std::string LastOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

/* Whether the image path lies inside the folder (or is the folder). */
bool IsInside(const std::string& path, const std::string& folder)
{
    const std::string p = FoldCase(path), f = FoldCase(folder);
    // The character after the prefix must be a slash, or "DIR2/A" would count as inside "DIR". For
    // "dir/a" and "DIR" the folded prefixes match and p[3] is the slash, so the answer is true.
    // The size test comes first so that p[f.size()] stays within the string.
    return p == f || (p.size() > f.size() && p.compare(0, f.size(), f) == 0 && p[f.size()] == '/');
}

// Only builds the text; the caller hands it to Fail, which needs the image name as well.
std::string NotFound(const std::string& path)
{
    return path + ": " + DIStrError(kDIErrFileNotFound);
}

/* The source paths of the entries an operation could not handle. */
std::set<std::string> FailedPaths(const FileOperation& op)
{
    std::set<std::string> failed;
    // Collected in a set because the callers look up each of their sources in it after the run.
    // The key is the path as the operation got it: an image path for extract and rm, a host path
    // for add.
    for (const OperationFailure& f : op.failures())
        failed.insert(f.path);
    return failed;
}

/* What add, cp, extract and rm say, and what they do with an entry that is already there. */
struct Chatter {
    bool verbose = false;      // -v: a line for each entry handled
    bool quiet = false;        // -q: errors only
    bool noClobber = false;    // -n: keep what is there
    bool interactive = false;  // -i: ask before replacing (on a terminal)

    // For lines the user gets without asking for them, such as a replaced entry. Only -q silences
    // them.
    void Say(const std::string& line) const {
        if (!quiet)
            printf("%s\n", line.c_str());
    }
    // For the line per ordinary entry. When both -v and -q are given, -q wins.
    void Detail(const std::string& line) const {
        if (verbose && !quiet)
            printf("%s\n", line.c_str());
    }
    /*
     * Whether to replace the existing entry `what`: never with -n, as answered with -i on a
     * terminal, else yes. Without a terminal to ask on, -i keeps the entry.
     */
    bool Replace(const std::string& what) const {
        // Tested before -i, so with both flags the entry is kept and no question is asked.
        if (noClobber) {
            Detail("kept " + what + " (it exists)");
            return false;
        }
        if (!interactive)
            return true;
        // The answer is read from standard input, so that is the stream that must be a terminal.
        // In a script or a pipe the entry stays as it is instead of the next input line being
        // taken for an answer.
        if (isatty(STDIN_FILENO) == 0) {
            Detail("kept " + what + " (it exists, and there is no terminal to ask on)");
            return false;
        }
        // The question goes to standard error while Say and Detail print to standard output;
        // flushing first keeps earlier lines above the question.
        fflush(stdout);
        fprintf(stderr, "korvane: replace %s? [y/N] ", what.c_str());
        char answer[16] = {};
        // End of input or a read error counts as "no".
        if (fgets(answer, sizeof(answer), stdin) == nullptr)
            return false;
        // Only the first character counts: "y", "Y" and "yes" replace, and a bare Enter leaves a
        // newline there and keeps the entry, as the capital N in the prompt promises.
        return answer[0] == 'y' || answer[0] == 'Y';
    }
};

// The flags are bound to the fields of *pChatter and written during parsing, so the object must
// outlive this call; the verbs pass a member of their shared options. With replaces false, -n and
// -i are not offered and both fields stay false.
void AddChatterOptions(CLI::App* cmd, Chatter* pChatter, bool replaces)
{
    cmd->add_flag("-v,--verbose", pChatter->verbose, "Name each entry handled");
    cmd->add_flag("-q,--quiet", pChatter->quiet, "Print only errors");
    if (!replaces)
        return;
    cmd->add_flag("-n,--no-clobber", pChatter->noClobber, "Keep entries that exist (default: replace them, saying so)");
    cmd->add_flag("-i,--interactive", pChatter->interactive, "Ask on the terminal before replacing an entry");
}

/* ---------------------------------------------------------------------------------------------- */
/* extract */

/* A host file's bytes; false (with errno set) when it cannot be read whole. */
bool ReadWholeFile(const std::string& path, std::vector<uint8_t>* pBytes)
{
    FILE* fp = fopen(path.c_str(), "rb");
    if (fp == nullptr)
        return false;
    // Cleared only once the file is open, so a failed open leaves the caller's bytes alone, while
    // a read error later leaves a partial result.
    pBytes->clear();
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), fp)) > 0)
        pBytes->insert(pBytes->end(), buf, buf + n);
    // fread returns 0 at the end of the file and on an error alike; only ferror tells a whole file
    // from a broken read.
    const bool ok = ferror(fp) == 0;
    fclose(fp);
    return ok;
}

// Creates the file or truncates an existing one. On failure a partial file may stay behind, and
// removing it is up to the caller. An empty vector makes an empty file and counts as success.
bool WriteWholeFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    FILE* fp = fopen(path.c_str(), "wb");
    if (fp == nullptr)
        return false;
    const bool ok = fwrite(bytes.data(), 1, bytes.size(), fp) == bytes.size();
    // The close is part of the result because buffered bytes may reach the disk only then, and a
    // full disk may show up only here. It stands left of the && so that the file is closed even
    // after a short write.
    return fclose(fp) == 0 && ok;
}

/*
 * Rewrites an extracted file as one AppleSingle file: its data fork, resource fork, types, access
 * and dates in one, in place of the file and any sidecar written beside it.
 */
std::string RewriteAsAppleSingle(KVNDocument& doc, const std::string& path, const std::string& host)
{
    AppleDoubleData data;
    std::vector<uint8_t> fork;
    // The data fork comes from the extracted host file, not from the image again, so this must run
    // after the transfer has written that file.
    if (!ReadWholeFile(host, &fork))
        return "cannot read it back: " + ErrnoText(errno);
    data.dataFork = std::move(fork);
    // The host file holds only the data fork, so the resource fork is read from the image. Without
    // one the field stays unset and no such part is asked for.
    if (doc.hasResourceForkAtPath(path))
        data.resourceFork = doc.contentsAtPath(path, true);
    std::optional<KVNError> error;
    // Attributes that cannot be read do not stop the rewrite: the file is then written with its
    // forks alone.
    if (std::optional<FileAttributes> attrs = doc.attributesOfItemAtPath(path, &error)) {
        // Finder information with the codes, and the ProDOS file information with the ProDOS type
        // (on HFS the one the codes stand for), as other tools read them.
        const uint32_t format = doc.diskFormatAtPath(path);
        // This host is the converted attributes and hides the path parameter of the same name
        // until the block ends; below it, host is the path again.
        const FileAttributes host = FileTypeConverter::osxFileAttributesFromFileSystemFormat(*attrs, format);
        data.finderInfo = FinderInfoFor(&host);
        // An entry without access bits gets 0xC3, which includes the 0x80 bit that RunRm tests, so
        // it does not come out as locked.
        data.access = attrs->filePermissions.value_or(0xC3);
        data.fileType = attrs->fileTypes;
        data.auxType = attrs->auxTypes;
        // On these volumes the type fields copied above are replaced by the ProDOS pair that
        // mapHfsTypes finds for the type and creator codes. A missing code is passed as 0.
        if (FileTypeConverter::typeFamily(format) == TypeFamily::kMacCodes) {
            const AppleIIType type = FileTypeConverter::mapHfsTypes(host.fileHFSTypeCode.value_or(0),
                                                                    host.fileHFSCreatorCode.value_or(0));
            data.fileType = type.fileType;
            data.auxType = type.auxType;
        }
        // A stored date of 0 means there is none; leaving the field unset keeps a made-up date out
        // of the file.
        if (attrs->fileCreationDate && *attrs->fileCreationDate != 0)
            data.creationDate = attrs->fileCreationDate;
        if (attrs->fileModificationDate && *attrs->fileModificationDate != 0)
            data.modificationDate = attrs->fileModificationDate;
    }
    // Written beside it and renamed over it, so that the file is whole or untouched.
    const std::string temp = host + ".as-tmp";
    if (!WriteWholeFile(temp, AppleDouble::EncodeSingle(data))) {
        // The reason is saved before unlink, which may change errno. The same order is kept after
        // the failed rename below.
        const std::string why = ErrnoText(errno);
        unlink(temp.c_str());
        return "cannot write the AppleSingle file: " + why;
    }
    // The temporary file lies in the same folder as its target, so the rename stays on one file
    // system and replaces the extracted file in one step.
    if (rename(temp.c_str(), host.c_str()) != 0) {
        const std::string why = ErrnoText(errno);
        unlink(temp.c_str());
        return "cannot write the AppleSingle file: " + why;
    }
    const std::filesystem::path p(host);
    // The sidecar goes only after the rename has succeeded, since its content is now in the one
    // file; on the failure paths above, both files are kept. When there is no sidecar, the failing
    // unlink is ignored.
    unlink((p.parent_path() / AppleDouble::SidecarName(p.filename().string())).c_str());
    // The empty string means success. Any other result is a reason that RunExtract prints after
    // the entry's path.
    return std::string();
}

/* Whether a host path holds something that is not a folder (a file, a link): extract would replace it. */
bool HostFileThere(const std::string& path)
{
    struct stat sb;
    // lstat looks at the name itself, so a link counts even when it points to a folder or to
    // nothing.
    return lstat(path.c_str(), &sb) == 0 && !S_ISDIR(sb.st_mode);
}

/* "#ttaaaa": a file's type and aux type as the host name suffix other Apple II tools read; empty
   for a folder or a type that does not fit (an HFS code). */
std::string TypeSuffix(KVNDocument& doc, const std::string& path)
{
    std::optional<KVNError> error;
    std::optional<FileAttributes> attrs = doc.attributesOfItemAtPath(path, &error);
    // The suffix has two digits for the type and four for the aux type, so a larger value cannot
    // be written in it. An entry that lacks either value gets no suffix at all, rather than half
    // of one.
    if (!attrs || !attrs->fileTypes || !attrs->auxTypes || *attrs->fileTypes > 0xFF || *attrs->auxTypes > 0xFFFF)
        return std::string();
    char buf[16];
    // Type 0x06 with aux type 0x2000 gives "#062000", the seven characters that SplitTypeSuffix
    // looks for when add reads the name back.
    snprintf(buf, sizeof(buf), "#%02x%04x", (unsigned) *attrs->fileTypes, (unsigned) *attrs->auxTypes);
    return buf;
}

// Works in stages: collect the entries, plan a host path for each, run one transfer over all of
// them, then rewrite, report and convert what was written. A problem with one entry sets the
// status and the rest go on, so the result is a failure if anything went wrong, even though other
// files were written.
int RunExtract(const std::string& image, const std::vector<std::string>& paths, const std::string& dir,
               bool junkPaths, bool suffixTypes, bool appleSingle, const Chatter& chat, const std::string& convertMode)
{
    int status = kExitOK;
    std::shared_ptr<KVNDocument> doc = OpenDocument(image, false, &status);
    if (!doc)
        return status;

    std::vector<TreeEntry> entries;
    // Without paths the whole image is taken. Otherwise each argument is expanded as a pattern and
    // each match brings its contents along, so naming a folder extracts the tree below it.
    if (paths.empty()) {
        entries = FlattenTree(*doc);
    } else {
        for (const std::string& p : paths) {
            const std::vector<std::string> matches = ExpandImagePattern(*doc, p);
            if (matches.empty())
                status = Fail(image, p + ": no entries match");
            for (const std::string& m : matches) {
                std::vector<TreeEntry> found = EntryWithContents(*doc, m);
                if (found.empty())
                    status = Fail(image, NotFound(p));
                entries.insert(entries.end(), found.begin(), found.end());
            }
        }
    }

    // The current folder is written as "." so that the host paths below can be built as root, a
    // slash and a name.
    const std::string root = dir.empty() ? "." : dir;
    // Parallel lists: dest[i] is the host path for the entry src[i]. Entries that are skipped go
    // into neither, so the indexes stay matched.
    std::vector<std::string> src, dest;
    std::set<std::string> replacing;
    std::map<std::string, std::string> written;  // host path -> the entry written there (for -j)
    for (const TreeEntry& e : entries) {
        if (!e.exists)
            continue;  // a folder the tree made up: the host folder is made with its contents
        std::string host = root;
        if (junkPaths) {
            // Files only, each under its own name in the one folder.
            if (e.isDir)
                continue;
            host += "/" + SafeHostName(LastOf(e.path));
            // emplace leaves an existing key alone, so the first entry to claim a host name keeps
            // it and a later one is reported. With -j, "A/README" and "B/README" both map to
            // README in the one folder, and only the first is written.
            auto [it, inserted] = written.emplace(host, e.path);
            if (!inserted) {
                status = Fail(image, e.path + ": not written; " + it->second + " is written as " + host);
                continue;
            }
        } else {
            size_t start = 0;
            // Each component goes through SafeHostName on its own, so that only the slashes of the
            // image path become folder levels on the host. For "DIR/A" the first turn takes "DIR"
            // and sets start to 4, the second takes "A" and sets it to 6, past the size of 5,
            // which ends the loop.
            while (start <= e.path.size()) {
                size_t end = e.path.find('/', start);
                if (end == std::string::npos)
                    end = e.path.size();
                host += "/" + SafeHostName(e.path.substr(start, end - start));
                start = end + 1;
            }
        }
        // Added before the check for an existing file, so that the check and the question name the
        // file that will really be written.
        if (suffixTypes && !e.isDir)
            host += TypeSuffix(*doc, e.path);
        if (!e.isDir && HostFileThere(host)) {
            if (!chat.Replace(host))
                continue;
            // Kept by image path, so that the report after the transfer can say which files took
            // the place of others.
            replacing.insert(e.path);
        }
        src.push_back(e.path);
        dest.push_back(host);
    }
    // Nothing matched or everything was kept. The status still carries any failure reported while
    // collecting.
    if (src.empty())
        return status;

    auto op = std::make_shared<ReadFromArchiveWriteToFinderOperation>(src, doc, dest);
    op->setDestinationRoot(root);
    TransferRunner runner(image);
    runner.SetQuiet(chat.quiet);
    if (runner.Run({ op }) != kExitOK)
        status = kExitFailure;
    // A damaged entry that still read whole was written; it is named all the same, so that no
    // damaged file passes for a good copy. Those that could not be read were named above.
    const std::set<std::string> failed = FailedPaths(*op);
    // After an abort or a cancel, an entry missing from the failed set may simply never have been
    // reached, so no file is rewritten or reported as written.
    const bool wrote = !op->wasAborted() && !runner.WasCancelled();
    for (size_t i = 0; i < src.size() && wrote; i++) {
        if (failed.count(src[i]) != 0)
            continue;
        // Folders are left out because they have no data fork to wrap.
        if (appleSingle && !doc->isDirectory(src[i])) {
            const std::string problem = RewriteAsAppleSingle(*doc, src[i], dest[i]);
            // The plain extracted file is still in place when the rewrite fails, so the status is
            // set and the line about the file is printed all the same.
            if (!problem.empty())
                status = Fail(image, src[i] + ": " + problem);
        }
        if (replacing.count(src[i]) != 0)
            chat.Say("replaced " + dest[i]);
        else
            chat.Detail(src[i] + " -> " + dest[i]);
    }
    // Runs over every planned entry, folders included, and apart from the loop above, so damage is
    // also named after an aborted run as long as the user did not cancel.
    for (const std::string& path : src) {
        const std::string damage = doc->damageAtPath(path);
        if (damage.empty() || failed.count(path) != 0 || runner.WasCancelled())
            continue;
        status = Fail(image, path + ": damaged (" + damage + "); " +
                                 (doc->isDirectory(path) ? "only what could be listed of it was written"
                                                         : "written as its directory entry describes it"));
    }
    // Comes after the transfer and the rewriting because it works from the same source and host
    // path lists.
    if (!runner.WasCancelled() && WriteConvertedExtracts(image, src, dest, root, convertMode) != kExitOK)
        status = kExitFailure;
    return status;
}

/* ---------------------------------------------------------------------------------------------- */
/* add */

/* Lists a host folder's contents below imageFolder, depth first, a folder before its contents. */
void WalkHostFolder(const std::string& image, const std::string& hostDir, const std::string& imageDir,
                    std::vector<std::string>* pSrc, std::vector<std::string>* pDest, int* pStatus, int depth)
{
    // RunAdd starts at depth 0, so levels 0 to 64 are read and the next one is refused. The
    // refused folder itself is already in the lists, added by the caller; only its contents are
    // left out.
    if (depth > 64) {
        *pStatus = Fail(image, hostDir + ": folders nested too deeply; not added");
        return;
    }
    // The names are read and the folder is closed before any subfolder is entered, so the
    // recursion holds one open folder at a time.
    std::vector<std::string> names;
    DIR* d = opendir(hostDir.c_str());
    if (d == nullptr) {
        *pStatus = Fail(image, hostDir + ": " + ErrnoText(errno));
        return;
    }
    while (struct dirent* e = readdir(d)) {
        // Hidden files (and AppleDouble sidecars) are not imported.
        if (e->d_name[0] != '.')
            names.push_back(e->d_name);
    }
    closedir(d);
    // readdir returns names in no defined order; sorting gives the same order of entries in the
    // image on each run.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string host = hostDir + "/" + name;
        const std::string inImage = imageDir + "/" + name;
        struct stat lsb, sb;
        // stat tells what the name leads to and lstat whether it is itself a link; both are needed
        // below. A link that points to nothing fails in stat and is reported here.
        if (lstat(host.c_str(), &lsb) != 0 || stat(host.c_str(), &sb) != 0) {
            *pStatus = Fail(image, host + ": " + ErrnoText(errno));
            continue;
        }
        if (S_ISDIR(sb.st_mode)) {
            // Only links to folders are refused. A link to a regular file passes the S_ISREG test
            // below and is added with the contents it leads to.
            if (S_ISLNK(lsb.st_mode)) {
                // Following links to folders could walk in circles.
                *pStatus = Fail(image, host + ": a symbolic link to a folder; not added");
                continue;
            }
            pSrc->push_back(host);
            pDest->push_back(inImage);
            // The same lists and status are passed down, so the contents land right after their
            // folder and a problem at any depth reaches the caller.
            WalkHostFolder(image, host, inImage, pSrc, pDest, pStatus, depth + 1);
        } else if (S_ISREG(sb.st_mode)) {
            pSrc->push_back(host);
            pDest->push_back(inImage);
        } else {
            *pStatus = Fail(image, host + ": not a regular file; not added");
        }
    }
}

/*
 * Host files in the AppleSingle form, unpacked for adding: each becomes its data fork beside an
 * AppleDouble sidecar with the rest (resource fork, types, access, dates), which the transfer
 * reads as it reads any sidecar. The folder goes with the object.
 */
class AppleSingleUnpacker {
public:
    // Removes the unpacked files, so the object must live until the transfer has read them. The
    // error_code form keeps a failed removal from throwing out of a destructor.
    ~AppleSingleUnpacker() {
        std::error_code ec;
        if (!fDir.empty())
            std::filesystem::remove_all(fDir, ec);
    }

    /*
     * True when host is an AppleSingle file; then *pUnpacked is the data fork's file (empty on
     * failure) and *pFacts what the file says of its type, access and dates.
     */
    bool Unpack(const std::string& host, std::string* pUnpacked, AppleDoubleData* pFacts, std::string* pError) {
        // Only the signature is read (unbuffered), so that sniffing many files stays cheap.
        uint8_t head[26];
        // A file that cannot be opened is answered with false, so RunAdd goes on treating it as an
        // ordinary file and leaves the error to the transfer.
        const int fd = open(host.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        const ssize_t got = read(fd, head, sizeof(head));
        close(fd);
        // A file shorter than the buffer gives a smaller count; passing that count keeps the test
        // to bytes really read. An empty file is never AppleSingle.
        if (got <= 0 || !AppleDouble::IsAppleSingle(head, (size_t) got))
            return false;
        // Cleared first so that the failures below return true with an empty path, which is how
        // RunAdd tells "AppleSingle but unusable" from success.
        pUnpacked->clear();
        std::vector<uint8_t> bytes;
        std::optional<AppleDoubleData> data;
        // Decode runs only when the whole file was read; its result is stored and tested in one
        // step, and an empty one means the content could not be decoded.
        if (!ReadWholeFile(host, &bytes) || !(data = AppleDouble::Decode(bytes.data(), bytes.size()))) {
            *pError = "an AppleSingle file that cannot be read whole";
            return true;
        }
        // The folder is made at the first AppleSingle file and used for the later ones, so adding
        // plain files creates nothing on the host.
        if (fDir.empty()) {
            const char* tmp = getenv("TMPDIR");
            std::string pattern = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/korvane-as-XXXXXX";
            // mkdtemp replaces the X characters in the string itself, so it needs the writable
            // buffer, and pattern holds the real folder name afterwards.
            if (mkdtemp(pattern.data()) == nullptr) {
                *pError = "cannot make a folder to unpack it in: " + ErrnoText(errno);
                return true;
            }
            // Set only after mkdtemp has succeeded, so the destructor never removes a folder that
            // this object did not make.
            fDir = pattern;
        }
        // One folder per file, so that equal names do not meet.
        const std::string folder = fDir + "/" + std::to_string(fCount++);
        const std::string leaf = std::filesystem::path(host).filename().string();
        // The data fork is taken out of the record before the sidecar is encoded, so the sidecar
        // holds only the rest. A file without a data fork is unpacked as an empty one.
        std::vector<uint8_t> fork = data->dataFork.value_or(std::vector<uint8_t>());
        data->dataFork.reset();
        // The steps run in order and stop at the first failure: the folder, the data fork, then
        // the sidecar, which is written only when something besides the data fork was held.
        if (mkdir(folder.c_str(), 0700) != 0 || !WriteWholeFile(folder + "/" + leaf, fork) ||
            (!data->empty() && !WriteWholeFile(folder + "/" + AppleDouble::SidecarName(leaf), AppleDouble::Encode(*data)))) {
            *pError = "cannot unpack it: " + ErrnoText(errno);
            return true;
        }
        // The transfer takes a host file's modification date from the file itself.
        if (data->modificationDate) {
            // The date is set after the file is written, because writing sets the modification
            // time to now.
            FileAttributes dates;
            dates.fileModificationDate = data->modificationDate;
            std::string why;
            if (!HostDestination(folder).setDates(folder + "/" + leaf, dates, &why)) {
                *pError = "cannot unpack it: " + why;
                return true;
            }
        }
        *pUnpacked = folder + "/" + leaf;
        *pFacts = *data;
        return true;
    }

private:
    // The one temporary folder of this object; empty until the first file is unpacked.
    std::string fDir;
    // Numbers the subfolders: the first file goes into "0", the next into "1".
    int fCount = 0;
};

/* The type --type and --aux give every file added; the text forms are read once the volume is known. */
struct TypeRequest {
    // An empty string means the option was not given.
    std::string type, aux;
};

/*
 * A host file name's "#TTAAAA" suffix (file type and aux type in hex, as other Apple II tools
 * write them): true, with the name without it, the type and the aux type, when there is one.
 */
bool SplitTypeSuffix(const std::string& name, std::string* pBase, uint32_t* pType, uint32_t* pAux)
{
    const size_t hash = name.rfind('#');
    // The last "#" must stand exactly seven characters from the end and not at the start, which
    // would leave no name. "HELLO#062000" has 12 characters with the "#" at 5, and 12 - 5 is 7, so
    // it splits into "HELLO", 0x06 and 0x2000.
    if (hash == std::string::npos || hash == 0 || name.size() - hash != 7)
        return false;
    for (size_t i = hash + 1; i < name.size(); i++) {
        // With all six characters known to be hex digits, the conversions below cannot throw, and
        // the outputs are written only for a real suffix. The cast is needed because isxdigit is
        // undefined for negative char values.
        if (!isxdigit((unsigned char) name[i]))
            return false;
    }
    *pBase = name.substr(0, hash);
    *pType = (uint32_t) std::stoul(name.substr(hash + 1, 2), nullptr, 16);
    *pAux = (uint32_t) std::stoul(name.substr(hash + 3, 4), nullptr, 16);
    return true;
}

// All checks that can refuse the whole command come before the transfer: the target folder,
// unpacking, the type options, name clashes and file sizes. Then existing entries are decided on,
// the files are copied, the wanted types, access and dates are set, and the image is flushed. The
// lists src and dest stay parallel throughout, so a step that changes one must keep the other in
// line.
int RunAdd(const std::string& image, const std::vector<std::string>& hostPaths, const std::string& to,
           const Chatter& chat, const TypeRequest& typeRequest)
{
    int status = kExitOK;
    std::shared_ptr<KVNDocument> doc = OpenDocument(image, true, &status);
    if (!doc)
        return status;
    const std::string folder = CleanImagePath(to);
    // An empty folder is the top level and needs no check. A path that exists as a file gets its
    // own message, since "no such folder" would mislead there.
    if (!folder.empty() && !doc->isDirectory(folder)) {
        if (doc->fileExistsAtPath(doc->normalizedPath(folder)))
            return Fail(image, folder + ": is a file, not a folder; --to names the folder to add into");
        return Fail(image, folder + ": no such folder in the image");
    }
    {
        // A disk of several volumes (a dual-volume floppy, a partition map) holds no files of its own.
        const FSFacts* pFS = FindFSFacts((DiskImg::FSFormat) doc->diskFormatAtPath(folder));
        std::string volumes;
        for (const TreeEntry& e : FlattenTree(*doc)) {
            // Only volumes directly in the target folder are listed, for the message to offer as
            // values of --to.
            if (ParentOf(e.path) == folder && e.isDir && doc->isVolumeFolder(e.path))
                volumes += (volumes.empty() ? "" : ", ") + e.path;
        }
        // Both signs are needed: a format without a rule for file names, and at least one volume
        // found in the folder. A volume that takes files of its own passes even when other volumes
        // lie inside it.
        if (pFS != nullptr && pFS->validFileName == nullptr && !volumes.empty())
            return Fail(image, (folder.empty() ? std::string("the top level") : folder) +
                                   " holds volumes, not files; add into one of them with --to: " + volumes);
    }

    std::vector<std::string> src, dest;
    for (std::string host : hostPaths) {
        // With "dir/" the path's filename would be empty, so trailing slashes go first. The size
        // test keeps "/" itself.
        while (host.size() > 1 && host.back() == '/')
            host.pop_back();
        struct stat sb;
        // stat follows links, so a link to a folder named on the command line is walked, unlike
        // one met inside a folder.
        if (stat(host.c_str(), &sb) != 0) {
            status = Fail(image, host + ": " + ErrnoText(errno));
            continue;
        }
        std::error_code ec;
        std::string name = std::filesystem::path(host).filename().string();
        // "." and ".." are no names for an entry, so the real folder's name is used: "." in
        // /home/work adds "work". If the path cannot be resolved, or is the root, the name stays
        // empty and is reported below.
        if (name.empty() || name == "." || name == "..")
            name = std::filesystem::canonical(host, ec).filename().string();
        if (name.empty()) {
            status = Fail(image, host + ": has no name to give the new entry");
            continue;
        }
        const std::string inImage = Join(folder, name);
        if (S_ISDIR(sb.st_mode)) {
            // On a volume without folders the folder is refused as a whole, before any of its
            // files enter the lists.
            if (!doc->isHierarchical(folder)) {
                status = Fail(image, host + ": is a folder, and this volume has no folders");
                continue;
            }
            src.push_back(host);
            dest.push_back(inImage);
            // The folder itself is listed just above, so the walk adds only what lies below it.
            WalkHostFolder(image, host, inImage, &src, &dest, &status, 0);
        } else if (S_ISREG(sb.st_mode)) {
            src.push_back(host);
            dest.push_back(inImage);
        } else {
            status = Fail(image, host + ": not a regular file; not added");
        }
    }

    // What to set on an entry once it is added (image path -> the facts to change).
    std::map<std::string, FileAttributes> facts;

    const auto volumeFormat = (DiskImg::FSFormat) doc->diskFormatAtPath(folder);
    const bool hfs = volumeFormat == DiskImg::kFormatMacHFS;

    // AppleSingle files go in as the forks and facts they hold, under their name without ".as".
    AppleSingleUnpacker unpacker;
    for (size_t i = 0; i < src.size(); i++) {
        struct stat sb;
        std::string unpacked, error;
        AppleDoubleData held;
        // Folders and files in another form fall out here and keep their source and destination as
        // they are.
        if (stat(src[i].c_str(), &sb) != 0 || !S_ISREG(sb.st_mode) ||
            !unpacker.Unpack(src[i], &unpacked, &held, &error))
            continue;
        // Nothing has been written to the image yet, so the whole command can still stop cleanly
        // at a file that cannot be unpacked.
        if (unpacked.empty())
            return Fail(image, src[i] + ": " + error + "; nothing was added");
        std::string leaf = LastOf(dest[i]);
        // The comparison is folded, so "PIC.AS" and "PIC.as" both become "PIC". A file named just
        // ".as" keeps its name, since nothing would be left of it.
        if (leaf.size() > 3 && FoldCase(leaf.substr(leaf.size() - 3)) == ".as")
            dest[i] = Join(ParentOf(dest[i]), leaf.substr(0, leaf.size() - 3));
        // From here on the size check, the transfer and the lookup of failures work with the
        // unpacked data fork.
        src[i] = unpacked;
        FileAttributes& want = facts[dest[i]];
        // The ProDOS file information is exact on Apple II volumes; an HFS volume takes the Finder
        // information, or the codes for the ProDOS type, from the sidecar the file was unpacked to.
        if (!hfs) {
            want.fileTypes = held.fileType;
            want.auxTypes = held.auxType;
        }
        want.filePermissions = held.access;
        want.fileCreationDate = held.creationDate;
        want.fileModificationDate = held.modificationDate;
    }

    // Types to give: from --type/--aux, else from a "#TTAAAA" suffix, which leaves the name.
    uint32_t givenType = 0, givenAux = 0;
    // A DOS type letter is tried first and the general forms after it; the error comes only when
    // both refuse the text. This happens even if no regular file is in the list, so a mistyped
    // option is always reported.
    if (!typeRequest.type.empty() && !ParseDOSTypeLetter(volumeFormat, typeRequest.type, &givenType) &&
        !ParseFileType(typeRequest.type, hfs, &givenType))
        return UsageError("--type: " + typeRequest.type + ": not a file type (hex such as 06 or $06, or a name such as BIN" +
                          std::string(hfs ? ", or a four-character code)" : ")"));
    if (!typeRequest.aux.empty() && !ParseAuxType(typeRequest.aux, hfs, &givenAux))
        return UsageError("--aux: " + typeRequest.aux + ": not an aux type (hex up to FFFF" +
                          std::string(hfs ? ", or a four-character code)" : ")"));
    for (size_t i = 0; i < src.size(); i++) {
        struct stat sb;
        // Folders are passed over: they get no type from the options, and a "#" in a folder's name
        // stays part of it.
        if (stat(src[i].c_str(), &sb) != 0 || !S_ISREG(sb.st_mode))
            continue;
        std::string base;
        uint32_t type = 0, aux = 0;
        if (SplitTypeSuffix(LastOf(dest[i]), &base, &type, &aux)) {
            dest[i] = Join(ParentOf(dest[i]), base);
            facts[dest[i]].fileTypes = type;
            facts[dest[i]].auxTypes = aux;
        }
        // The options come after the suffix and so win over it, each for its own field:
        // "HELLO#062000" added with --aux 4000 keeps type 0x06 and gets aux type 0x4000.
        if (!typeRequest.type.empty())
            facts[dest[i]].fileTypes = givenType;
        if (!typeRequest.aux.empty())
            facts[dest[i]].auxTypes = givenAux;
    }

    // Two sources that the volume would give one name would overwrite each other.
    std::map<std::string, std::string> seen;
    for (size_t i = 0; i < dest.size(); i++) {
        // The clash is judged on the name as the volume would have it, folded for case, so host
        // names that differ only in case are caught too.
        const std::string key = FoldCase(doc->normalizedPath(dest[i]));
        auto [it, inserted] = seen.emplace(key, src[i]);
        if (!inserted)
            return Fail(image, src[i] + " and " + it->second + " would both become " + doc->normalizedPath(dest[i]) +
                                   "; nothing was added");
    }
    // A file longer than the volume's files can be is named before anything is written.
    for (size_t i = 0; i < src.size(); i++) {
        struct stat sb;
        // The limit is looked up for the folder each file goes into, not once for the image. A
        // limit of 0, or a format without facts, means no check.
        const FSFacts* pFS = FindFSFacts((DiskImg::FSFormat) doc->diskFormatAtPath(ParentOf(dest[i])));
        if (pFS == nullptr || pFS->maxFileBytes == 0 || stat(src[i].c_str(), &sb) != 0 || !S_ISREG(sb.st_mode) ||
            (uint64_t) sb.st_size <= pFS->maxFileBytes)
            continue;
        // The limit is a largest size, so one is added before the shift to get round megabytes:
        // 16777215 + 1 is 16777216, and shifted right by 20 that is 16.
        return Fail(image, src[i] + ": " + std::to_string((long long) sb.st_size) + " bytes is more than a " +
                               pFS->name + " file holds (" + std::to_string(pFS->maxFileBytes) + " bytes, " +
                               std::to_string((pFS->maxFileBytes + 1) >> 20) + " MB); nothing was added");
    }

    // Entries already there are replaced (and said so), kept with -n, or asked about with -i.
    std::vector<std::string> keptSrc, keptDest;
    std::set<std::string> replacing;
    // Holds destinations that were kept. When a host folder meets an existing file of the same
    // name and that file stays, the folder's contents have nowhere to go, so whatever lies inside
    // such a path is skipped as well.
    std::set<std::string> skippedFolders;
    for (size_t i = 0; i < src.size(); i++) {
        bool skip = false;
        for (const std::string& f : skippedFolders)
            skip = skip || IsInside(dest[i], f);
        if (skip)
            continue;
        const std::string stored = doc->normalizedPath(dest[i]);
        // An existing folder is no conflict: its entry stays in the lists and the files below it
        // are decided on one by one.
        if (doc->fileExistsAtPath(stored) && !doc->isDirectory(stored)) {
            if (!chat.Replace(stored)) {
                skippedFolders.insert(dest[i]);
                continue;
            }
            replacing.insert(stored);
        }
        keptSrc.push_back(src[i]);
        keptDest.push_back(dest[i]);
    }
    src.swap(keptSrc);
    dest.swap(keptDest);
    if (src.empty())
        return status;
    // Built after the swap, so stored[i] belongs to the kept src[i] and dest[i].
    std::vector<std::string> stored;
    for (const std::string& d : dest)
        stored.push_back(doc->normalizedPath(d));

    auto op = std::make_shared<ReadFromFinderWriteToArchiveOperation>(src, dest, doc);
    TransferRunner runner(image);
    runner.SetQuiet(chat.quiet);
    if (runner.Run({ op }) != kExitOK)
        status = kExitFailure;
    const std::set<std::string> failed = FailedPaths(*op);
    const bool wrote = !op->wasAborted() && !runner.WasCancelled();
    for (size_t i = 0; i < src.size() && wrote; i++) {
        if (failed.count(src[i]) != 0)
            continue;
        // A name the volume could not take as it stands is reported with the name it got.
        const std::string given = LastOf(dest[i]), got = LastOf(stored[i]);
        // A replacement is reported before a changed name is looked at, so such an entry gets one
        // line only. The others are named without -v only when the volume stores a different name
        // from the one given.
        if (replacing.count(stored[i]) != 0)
            chat.Say("replaced " + stored[i]);
        else if (given != got)
            chat.Say("added " + given + " as " + got);
        else
            chat.Detail("added " + src[i] + " as " + stored[i]);
        auto f = facts.find(dest[i]);
        if (f == facts.end())
            continue;
        std::optional<KVNError> error;
        // The current attributes are read and only the wanted fields changed before all are
        // written back, so whatever the transfer set and nobody asked to change is kept.
        std::optional<FileAttributes> attrs = doc->attributesOfItemAtPath(stored[i], &error);
        if (attrs) {
            const FileAttributes& want = f->second;
            if (want.fileTypes)
                attrs->fileTypes = want.fileTypes;
            if (want.auxTypes)
                attrs->auxTypes = want.auxTypes;
            if (want.filePermissions)
                attrs->filePermissions = want.filePermissions;
            if (want.fileCreationDate)
                attrs->fileCreationDate = want.fileCreationDate;
            if (want.fileModificationDate)
                attrs->fileModificationDate = want.fileModificationDate;
        }
        // setAttributes is tried only when the attributes could be read. The file is already in
        // the image at this point, so a failure here sets the status but leaves the entry.
        if (!attrs || !doc->setAttributes(*attrs, stored[i], &error))
            status = Fail(image, stored[i] + ": cannot set its type, access or dates: " +
                                     (error ? error->localizedFailureReason() : std::string("refused")));
    }
    // Reached even when entries failed or the run was cancelled, so that what was added is still
    // flushed. The refusals above return before anything is written and need no flush.
    if (FlushDocument(*doc, image) != kExitOK)
        status = kExitFailure;
    return status;
}

/* ---------------------------------------------------------------------------------------------- */
/* cp */

struct ImageRef {
    // Image is a host path. An empty path means the whole volume for a source and the top level
    // for a destination.
    std::string image;
    std::string path;
};

bool SplitImagePath(const std::string& arg, ImageRef* pRef)
{
    // Paths inside an image may hold ':' (HFS writes "/" so, DOS and CP/M names hold it), and so
    // may host paths: the image is the shortest prefix before a ':' that names a host file, else
    // the part before the first ':'.
    size_t colon = arg.find(':');
    // Tries each colon from the left. For "a:b.po:HELLO" with no host file "a" but a file
    // "a:b.po", the second colon is taken, giving "a:b.po" and "HELLO". If no prefix names a file,
    // the first colon stands, so the error can name an image that is missing.
    for (size_t pos = colon; pos != std::string::npos; pos = arg.find(':', pos + 1)) {
        struct stat sb;
        if (pos > 0 && stat(arg.substr(0, pos).c_str(), &sb) == 0 && !S_ISDIR(sb.st_mode)) {
            colon = pos;
            break;
        }
    }
    // No colon, or nothing before it, leaves no image to open.
    if (colon == std::string::npos || colon == 0)
        return false;
    pRef->image = arg.substr(0, colon);
    pRef->path = CleanImagePath(arg.substr(colon + 1));
    return true;
}

/* The documents of one command, each image opened once however it is named. */
class DocumentSet {
public:
    // Documents are known by device and inode, so "x.po", "./x.po" and a link to it give the same
    // object. RunCp depends on this to see that source and destination are one image. A document
    // already held is returned whatever forWriting says, so the one to be written must be asked
    // for first.
    std::shared_ptr<KVNDocument> Get(const std::string& image, bool forWriting, int* pExit) {
        struct stat sb;
        std::pair<dev_t, ino_t> key{ 0, 0 };
        if (stat(image.c_str(), &sb) == 0)
            key = { sb.st_dev, sb.st_ino };
        auto it = fDocs.find(key);
        // The zero key stands for a file that could not be examined. It is never stored or
        // matched, or two missing images would pass for one.
        if (it != fDocs.end() && key.second != 0)
            return it->second;
        std::shared_ptr<KVNDocument> doc = OpenDocument(image, forWriting, pExit);
        if (doc && key.second != 0)
            fDocs[key] = doc;
        return doc;
    }

private:
    std::map<std::pair<dev_t, ino_t>, std::shared_ptr<KVNDocument>> fDocs;
};

int RunCp(const std::vector<std::string>& args, const Chatter& chat)
{
    if (args.size() < 2)
        return UsageError("cp needs at least one IMAGE:PATH source and an IMAGE:FOLDER destination");
    std::vector<ImageRef> refs(args.size());
    // All arguments are split before any image is opened, so a malformed one stops the command
    // with nothing touched.
    for (size_t i = 0; i < args.size(); i++) {
        if (!SplitImagePath(args[i], &refs[i]))
            return UsageError(args[i] + ": give an image and a path inside it as IMAGE:PATH");
    }
    const ImageRef destRef = refs.back();
    refs.pop_back();

    int status = kExitOK;
    DocumentSet docs;
    // The destination is opened first, for writing, so that a source in the same image gets this
    // writable document from the set.
    std::shared_ptr<KVNDocument> destDoc = docs.Get(destRef.image, true, &status);
    if (!destDoc)
        return status;
    // Sources with wildcards become the entries they match.
    std::vector<ImageRef> expanded;
    for (const ImageRef& ref : refs) {
        if (!HasWildcard(ref.path)) {
            expanded.push_back(ref);
            continue;
        }
        std::shared_ptr<KVNDocument> srcDoc = docs.Get(ref.image, false, &status);
        if (!srcDoc)
            continue;
        const std::vector<std::string> matches = ExpandImagePattern(*srcDoc, ref.path);
        if (matches.empty())
            status = Fail(ref.image, ref.path + ": no entries match");
        for (const std::string& m : matches)
            expanded.push_back({ ref.image, m });
    }
    refs.swap(expanded);
    if (refs.empty())
        return status;
    // A destination that is no folder is a new name for a single source (cp x.po:HELLO y.po:HELLO2).
    std::string destFolder = destRef.path, newName;
    if (!destFolder.empty() && !destDoc->isDirectory(destFolder)) {
        const std::string parent = ParentOf(destFolder);
        // A new name fits only one source, and not a whole volume, which has no name of its own to
        // change.
        if (refs.size() != 1 || refs[0].path.empty())
            return Fail(destRef.image, destFolder + ": no such folder in the image; several sources copy only into a folder");
        if (!parent.empty() && !destDoc->isDirectory(parent))
            return Fail(destRef.image, parent + ": no such folder in the image");
        // For "DIR/HELLO2" with DIR present, the new name is "HELLO2" and the folder to copy into
        // becomes "DIR". An empty newName means that entries keep their names.
        newName = LastOf(destFolder);
        destFolder = parent;
    }

    struct Batch {
        // A batch is a run of neighbouring sources from one document, copied by one operation. The
        // lists from and to are parallel.
        std::shared_ptr<KVNDocument> src;
        std::vector<std::string> from, to;
        std::set<size_t> replacing;  // indexes of entries that replace one at the destination
    };
    std::vector<Batch> batches;
    for (const ImageRef& ref : refs) {
        std::shared_ptr<KVNDocument> srcDoc = docs.Get(ref.image, false, &status);
        if (!srcDoc)
            continue;
        std::vector<TreeEntry> entries;
        std::string base;
        if (ref.path.empty()) {
            entries = FlattenTree(*srcDoc);
        } else {
            entries = EntryWithContents(*srcDoc, ref.path);
            // Base is what is cut off the front of each path: for a source "DIR/SUB" it is "DIR",
            // so "DIR/SUB/F" arrives as "SUB/F". It is taken from the entry found, so its length
            // matches the paths below.
            base = ParentOf(entries.empty() ? ref.path : entries.front().path);
        }
        // An empty volume copied as a whole is no error; it just adds nothing.
        if (entries.empty() && !ref.path.empty()) {
            status = Fail(ref.image, NotFound(ref.path));
            continue;
        }
        const bool hasFolder = std::any_of(entries.begin(), entries.end(), [](const TreeEntry& e) { return e.isDir; });
        // Checked over all entries before any is queued, so a source with folders is refused as a
        // whole on a volume without them.
        if (hasFolder && !destDoc->isHierarchical(destFolder)) {
            status = Fail(destRef.image, ref.image + ":" + ref.path + ": holds folders, and this volume has none");
            continue;
        }
        // Only within one image can a source meet itself. The first entry is the source itself, so
        // comparing it with the target is enough.
        if (srcDoc == destDoc && !ref.path.empty()) {
            const std::string target = Join(destFolder, newName.empty() ? LastOf(entries.front().path) : newName);
            if (SameImagePath(target, entries.front().path)) {
                status = Fail(destRef.image, ref.path + ": would be copied onto itself");
                continue;
            }
            // Copying "DIR" into "DIR/SUB" would put the copy inside the tree being copied.
            if (entries.front().isDir && IsInside(destFolder, entries.front().path)) {
                status = Fail(destRef.image, ref.path + ": cannot copy a folder into itself");
                continue;
            }
        }
        // Only the last batch is looked at, which keeps the order the sources were given in;
        // returning to an earlier image starts a new batch.
        if (batches.empty() || batches.back().src != srcDoc)
            batches.push_back({ srcDoc, {}, {}, {} });
        std::string skippedFolder;
        for (const TreeEntry& e : entries) {
            if (!e.exists)
                continue;
            std::string rel = base.empty() ? e.path : e.path.substr(base.size() + 1);
            // The source's own path is swapped for the new name and the rest kept: with source
            // "DIR" and new name "NEW", "DIR" becomes "NEW" and "DIR/A" becomes "NEW/A".
            if (!newName.empty())
                rel = newName + e.path.substr(entries.front().path.size());
            const std::string to = Join(destFolder, rel);
            if (!skippedFolder.empty() && IsInside(to, skippedFolder))
                continue;
            if (destDoc->fileExistsAtPath(to) && !destDoc->isDirectory(to)) {
                if (!chat.Replace(destRef.image + ":" + to)) {
                    // If a folder was to go where a kept file stands, the entries below it are
                    // passed over by the test above.
                    skippedFolder = to;
                    continue;
                }
                // The size before the push is the index this entry is about to get in both lists.
                batches.back().replacing.insert(batches.back().to.size());
            }
            batches.back().from.push_back(e.path);
            batches.back().to.push_back(to);
        }
    }
    std::vector<std::shared_ptr<KVNFileCopyOperation>> copies;
    std::vector<std::shared_ptr<FileOperation>> ops;
    for (Batch& b : batches) {
        // One slot per batch, null when all its entries were kept, so copies[i] always belongs to
        // batches[i]. Only the real operations go to the runner.
        copies.push_back(b.from.empty() ? nullptr
                                        : std::make_shared<KVNFileCopyOperation>(b.from, b.src, b.to, destDoc));
        if (copies.back())
            ops.push_back(copies.back());
    }
    if (ops.empty())
        return status;
    TransferRunner runner(destRef.image);
    runner.SetQuiet(chat.quiet);
    if (runner.Run(ops) != kExitOK)
        status = kExitFailure;
    for (size_t i = 0; i < batches.size(); i++) {
        if (!copies[i])
            continue;
        for (size_t j = 0; j < batches[i].from.size(); j++) {
            // Completion is asked for each entry by index, so after a cancelled or partly failed
            // run exactly the finished ones are reported.
            if (!copies[i]->entryCompleted(j))
                continue;
            if (batches[i].replacing.count(j) != 0)
                chat.Say("replaced " + destRef.image + ":" + batches[i].to[j]);
            else
                chat.Detail(batches[i].from[j] + " -> " + destRef.image + ":" + batches[i].to[j]);
        }
    }
    // Only the destination is flushed; the sources are just read, and one in the same image is
    // this very document.
    if (FlushDocument(*destDoc, destRef.image) != kExitOK)
        status = kExitFailure;
    return status;
}

/* ---------------------------------------------------------------------------------------------- */
/* mv */

int RunMv(const std::string& image, const std::vector<std::string>& args)
{
    if (args.size() < 2)
        return UsageError("mv needs a source and a destination");
    int status = kExitOK;
    std::shared_ptr<KVNDocument> doc = OpenDocument(image, true, &status);
    if (!doc)
        return status;
    const std::string dest = CleanImagePath(args.back());
    std::vector<std::string> sources(args.begin(), args.end() - 1);
    // An empty destination is the top level, which always counts as a folder.
    const bool destIsFolder = dest.empty() || doc->isDirectory(dest);
    if (sources.size() > 1 && !destIsFolder)
        return Fail(image, dest + ": no such folder; several sources move only into a folder");

    std::vector<std::string> from, to, remove;
    for (const std::string& rawSrc : sources) {
        const std::string srcArg = CleanImagePath(rawSrc);
        std::vector<TreeEntry> entries = EntryWithContents(*doc, srcArg);
        // The whole volume cannot be moved, and neither can a folder that the tree only made up,
        // since it has no entry of its own.
        if (srcArg.empty() || entries.empty() || !entries.front().exists) {
            status = Fail(image, NotFound(rawSrc));
            continue;
        }
        // The path as the image has it, not as typed, so that the case test and the prefix lengths
        // below are right.
        const std::string src = entries.front().path;
        std::string target;
        if (destIsFolder) {
            target = Join(dest, LastOf(src));
            if (SameImagePath(target, src))
                continue;  // already where it was asked to go
        } else {
            target = dest;
            const std::string parent = ParentOf(dest);
            if (!parent.empty() && !doc->isDirectory(parent)) {
                status = Fail(image, parent + ": no such folder in the image");
                continue;
            }
            // A name that differs only in case is a rename too, on volumes that keep case.
            const bool caseOnly = SameImagePath(src, dest) && LastOf(src) != LastOf(dest);
            // A move within one folder only changes the directory entry, so no data is copied. An
            // identical name is neither a new name nor a change of case; it falls through and is
            // reported below as already existing.
            if (SameImagePath(ParentOf(src), parent) && (!SameImagePath(src, dest) || caseOnly)) {
                // Same folder, new name: a rename in place.
                const std::string newName = LastOf(dest);
                // For a change of case alone the entry found would be the source itself, so the
                // test is left out.
                if (!caseOnly && doc->fileExistsAtPath(dest)) {
                    status = Fail(image, dest + ": already exists");
                    continue;
                }
                if (!doc->validateFileName(newName, parent)) {
                    status = Fail(image, newName + ": not a valid name on this volume");
                    continue;
                }
                std::optional<KVNError> error;
                // The rename takes effect at once, outside the runner. It needs no entry in the
                // lists, and the flush at the end covers it.
                if (!doc->changePath(src, dest, &error))
                    status = Fail(image, src + ": cannot rename: " + (error ? error->localizedFailureReason() : ""));
                continue;
            }
        }
        // Unlike add and cp, a move never replaces an entry.
        if (doc->fileExistsAtPath(target)) {
            status = Fail(image, target + ": already exists");
            continue;
        }
        // Moving "DIR" to "DIR/NEW" would copy the folder into itself and then delete both.
        if (entries.front().isDir && IsInside(target, src)) {
            status = Fail(image, src + ": cannot move a folder into itself");
            continue;
        }
        for (const TreeEntry& e : entries) {
            if (!e.exists)
                continue;
            from.push_back(e.path);
            // The entry's path beyond the source is put behind the target: with "A/DIR" going to
            // "B/DIR", "A/DIR/F" becomes "B/DIR/F", and the folder itself adds nothing.
            to.push_back(target + e.path.substr(src.size()));
        }
        // The sources go contents first, once the copy has completed them.
        for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
            if (it->exists)
                remove.push_back(it->path);
        }
    }
    if (!from.empty()) {
        auto copy = std::make_shared<KVNFileCopyOperation>(from, doc, to, doc);
        auto del = std::make_shared<KVNFileDeleteOperation>(remove, doc);
        // Both operations go to the runner together; without this order the sources could be
        // deleted before they are read.
        del->addDependency(copy);
        TransferRunner runner(image);
        if (runner.Run({ copy, del }) != kExitOK)
            status = kExitFailure;
    }
    // Not tied to the copy above, because renames in place leave the lists empty and still have to
    // be flushed.
    if (FlushDocument(*doc, image) != kExitOK)
        status = kExitFailure;
    return status;
}

/* ---------------------------------------------------------------------------------------------- */
/* rm */

/* Access bit that allows deleting (ProDOS "destroy"; a locked DOS or HFS file lacks it). */
constexpr uint32_t kAccessDestroy = 0x80;

// Gathers everything first and deletes in one operation, so each pattern is matched against the
// image as it was before the command. A path that is refused sets the status and the others are
// still deleted.
int RunRm(const std::string& image, const std::vector<std::string>& paths, bool force, const Chatter& chat)
{
    int status = kExitOK;
    std::shared_ptr<KVNDocument> doc = OpenDocument(image, true, &status);
    if (!doc)
        return status;
    std::vector<std::string> remove;
    std::vector<std::string> named;
    for (const std::string& raw : paths) {
        const std::vector<std::string> matches = ExpandImagePattern(*doc, raw);
        if (matches.empty())
            status = Fail(image, raw + ": no entries match");
        named.insert(named.end(), matches.begin(), matches.end());
    }
    for (const std::string& raw : named) {
        const std::string path = CleanImagePath(raw);
        // An argument such as "/" may come down to the empty path, which stands for the whole
        // volume.
        if (path.empty()) {
            status = Fail(image, "refusing to delete the whole volume; name the entries instead");
            continue;
        }
        if (doc->isVolumeFolder(path)) {
            status = Fail(image, path + ": holds a volume of the image and cannot be deleted; name the entries in it");
            continue;
        }
        std::vector<TreeEntry> entries = EntryWithContents(*doc, path);
        if (entries.empty() || !entries.front().exists) {
            status = Fail(image, NotFound(raw));
            continue;
        }
        // A locked entry keeps the whole path it lies in, unless the user insists.
        const TreeEntry* pLocked = nullptr;
        for (const TreeEntry& e : entries) {
            std::optional<KVNError> err;
            // Attributes that cannot be read, or that hold no access bits, count as not locked.
            std::optional<FileAttributes> attrs = e.exists ? doc->attributesOfItemAtPath(e.path, &err) : std::nullopt;
            // The path is judged by one bit: access 0x21 has no 0x80 and is locked, while 0xC3 has
            // it and is not. The first locked entry is enough, as one keeps the whole path.
            if (attrs && attrs->filePermissions && (*attrs->filePermissions & kAccessDestroy) == 0) {
                pLocked = &e;
                break;
            }
        }
        if (pLocked != nullptr && !force) {
            status = Fail(image, pLocked->path + ": locked (deleting it is not allowed); nothing of " + path +
                                     " deleted; use --force to delete it anyway");
            continue;
        }
        // Backwards, so that a folder's contents are deleted before the folder itself.
        for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
            if (it->exists)
                remove.push_back(it->path);
        }
    }
    if (!remove.empty()) {
        auto op = std::make_shared<KVNFileDeleteOperation>(remove, doc);
        TransferRunner runner(image);
        runner.SetQuiet(chat.quiet);
        if (runner.Run({ op }) != kExitOK)
            status = kExitFailure;
        const std::set<std::string> failed = FailedPaths(*op);
        for (const std::string& path : remove) {
            // Being absent from the failures is not enough after a cancelled run, so the entry
            // must also be gone from the image to be reported as removed.
            if (failed.count(path) == 0 && !doc->fileExistsAtPath(path))
                chat.Detail("removed " + path);
        }
    }
    if (FlushDocument(*doc, image) != kExitOK)
        status = kExitFailure;
    return status;
}

}  // namespace

// Adds a subcommand for each verb that WantVerb accepts. Parsing only fills the options and stores
// an action in *pAction; the work starts when the caller runs it. The options live in a shared_ptr
// held by both lambdas, because the parser writes into them after this function has returned and
// the action reads them later still.
void AddTransferVerbs(CLI::App& app, VerbAction* pAction)
{
    if (WantVerb("extract")) {
        struct Options {
            std::string image, dir, convert;
            std::vector<std::string> paths;
            bool junkPaths = false;
            bool suffixTypes = false;
            bool appleSingle = false;
            Chatter chat;
        };
        auto opts = std::make_shared<Options>();
        CLI::App* cmd = app.add_subcommand("extract", "Copy entries (default: all) out to a host folder");
        cmd->add_option("IMAGE", opts->image, "Disk image file")->required();
        cmd->add_option("PATH", opts->paths,
                        "Files or folders inside the image (\"/\"-separated; quoted wildcards * ? [...] match names)");
        cmd->add_option("-C,--directory", opts->dir, "Host folder to write into (default: the current one)");
        cmd->add_flag("-j,--junk-paths", opts->junkPaths, "Write the files without their folders, all in one host folder");
        cmd->add_flag("--suffix-types", opts->suffixTypes,
                      "End each file's name with #ttaaaa, its file and aux type in hex (add reads it back)");
        cmd->add_flag("--applesingle", opts->appleSingle,
                      "Write each file as one AppleSingle file (forks, types, access and dates; add reads it back)");
        AddChatterOptions(cmd, &opts->chat, true);
        AddExtractConvertOption(cmd, &opts->convert);
        cmd->callback([opts, pAction]() {
            *pAction = [opts]() {
                return RunExtract(opts->image, opts->paths, opts->dir, opts->junkPaths, opts->suffixTypes,
                                  opts->appleSingle, opts->chat, opts->convert);
            };
        });
    }
    if (WantVerb("add")) {
        struct Options {
            std::string image, to;
            std::vector<std::string> hostPaths;
            Chatter chat;
            TypeRequest types;
            ImportConversion conversion;
        };
        auto opts = std::make_shared<Options>();
        CLI::App* cmd = app.add_subcommand("add", "Copy host files and folders into an image");
        cmd->add_option("IMAGE", opts->image, "Disk image file")->required();
        cmd->add_option("HOSTPATH", opts->hostPaths, "Host files or folders")->required();
        cmd->add_option("--to", opts->to, "Folder inside the image (default: the top level)");
        cmd->add_option("--type", opts->types.type,
                        "File type for every file added: a name (BIN, TXT, SYS), hex ($06), a DOS letter, or an HFS "
                        "type code (default: the host file's, or its #TTAAAA name suffix)");
        cmd->add_option("--aux", opts->types.aux, "Aux type for every file added: hex ($2000), or an HFS creator code");
        AddChatterOptions(cmd, &opts->chat, true);
        AddImportConvertOptions(cmd, &opts->conversion);
        cmd->callback([opts, pAction]() {
            *pAction = [opts]() {
                std::vector<std::string> paths = opts->hostPaths;
                // Works on a copy of the paths, which Prepare may change before RunAdd sees them.
                // When it fails, the image is not opened for adding at all.
                if (opts->conversion.Active() && opts->conversion.Prepare(opts->image, opts->to, &paths) != kExitOK)
                    return kExitFailure;
                return RunAdd(opts->image, paths, opts->to, opts->chat, opts->types);
            };
        });
    }
    if (WantVerb("cp")) {
        struct Options {
            // Sources and destination share one list, because only the last argument is the
            // destination; RunCp takes them apart and checks that there are at least two.
            std::vector<std::string> args;
            Chatter chat;
        };
        auto opts = std::make_shared<Options>();
        CLI::App* cmd = app.add_subcommand(
            "cp", "Copy entries between images or inside one: cp IMAGE:PATH... IMAGE:FOLDER, or IMAGE:PATH IMAGE:NEWNAME");
        cmd->add_option("ARGS", opts->args, "Sources IMAGE:PATH, then the destination IMAGE:FOLDER (or a new name)")
            ->required();
        AddChatterOptions(cmd, &opts->chat, true);
        cmd->callback([opts, pAction]() { *pAction = [opts]() { return RunCp(opts->args, opts->chat); }; });
    }
    if (WantVerb("mv")) {
        struct Options {
            std::string image;
            // As with cp, the last argument is the destination, and RunMv separates it from the
            // sources.
            std::vector<std::string> args;
        };
        auto opts = std::make_shared<Options>();
        CLI::App* cmd = app.add_subcommand("mv", "Move or rename entries inside an image: mv IMAGE SRC... DEST");
        cmd->add_option("IMAGE", opts->image, "Disk image file")->required();
        cmd->add_option("ARGS", opts->args, "Sources, then the destination path or folder")->required();
        cmd->callback([opts, pAction]() { *pAction = [opts]() { return RunMv(opts->image, opts->args); }; });
    }
    if (WantVerb("rm")) {
        struct Options {
            std::string image;
            std::vector<std::string> paths;
            bool force = false;
            Chatter chat;
        };
        auto opts = std::make_shared<Options>();
        CLI::App* cmd = app.add_subcommand("rm", "Delete entries (folders with their contents)");
        cmd->add_option("IMAGE", opts->image, "Disk image file")->required();
        cmd->add_option("PATH", opts->paths, "Files or folders inside the image (quoted wildcards * ? [...] match names)")
            ->required();
        cmd->add_flag("-f,--force", opts->force, "Delete locked entries too");
        // Deleting replaces nothing, so -n and -i are not offered here.
        AddChatterOptions(cmd, &opts->chat, false);
        cmd->callback([opts, pAction]() {
            *pAction = [opts]() { return RunRm(opts->image, opts->paths, opts->force, opts->chat); };
        });
    }
}

}  // namespace korvane
