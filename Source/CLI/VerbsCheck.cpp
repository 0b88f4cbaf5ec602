/*
 * VerbsCheck.cpp: korvane check IMAGE [--json] [--fix-bitmap]: the damage the full scan of each
 * volume finds, entry by entry and chunk by chunk (HFS: also what its raw B*-trees show), and a
 * summary; exit 0 when clean, 1 when not.
 * --fix-bitmap rewrites only the allocation map from what the files really use, after listing what
 * changes; nothing else is repaired.
 */
#include "VerbsCheck.h"

#include "DiskImg.h"
#include "ImageConvert.h"
#include "KVNDocument.h"
#include "MacRoman.h"
#include "VolumeCheck.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace DiskImgLib;
using Json = nlohmann::ordered_json;

namespace korvane {

namespace {

struct CheckArgs {
    std::string image;
    bool json = false;
    bool fixBitmap = false;
};

/* What one volume's scan found. */
struct VolumeFindings {
    std::string name;        // as info shows it
    std::string fileSystem;
    // Says how chunk numbers read: as block numbers when true, or as track * sectors per track +
    // sector when false.
    bool byBlocks = true;
    std::string unit = "block";            // what the map counts: block, sector, allocation block
    std::vector<std::string> problems;     // one line each, for a person
    // Filled by AddProblem in step with problems, so the same index means the same finding in
    // both.
    std::vector<Json> details;             // the same, for a script
    // What a rewrite of the map would change, from the trial run at the end of ScanVolume;
    // RunCheck prints it before anything is written.
    std::vector<DiskFS::AllocationChange> mapChanges;
    DIError mapStatus = kDIErrNone;
    // Not owned: it points into the file system tree held by a CheckedImage and is invalid once
    // that tree is released. Null for a volume reported only for its looping catalog.
    DiskFS* fs = nullptr;
    // True once CheckHFSVolume succeeded; RunCheck compares the free block counts in hfs only
    // then.
    bool hfsChecked = false;
    HFSCheckResult hfs;
    std::string refusal;        // why --fix-bitmap leaves the map alone, when it must
};

// Gives a chunk as a person would name it. By sectors, chunk 35 with 16 sectors per track becomes
// "2/3" (35 / 16 and 35 % 16). The image must have a sector layout in that case, since its sectors
// per track is the divisor.
std::string ChunkText(const VolumeFindings& v, long chunk, const DiskImg* img)
{
    if (v.byBlocks)
        return std::to_string(chunk);
    const long spt = img->GetNumSectPerTrack();
    return std::to_string(chunk / spt) + "/" + std::to_string(chunk % spt);
}

/* Runs of chunk numbers as "3, 7-9, 12" (track/sector pairs listed one by one). */
std::string ChunkList(const VolumeFindings& v, const std::vector<long>& chunks, const DiskImg* img)
{
    std::string out;
    for (size_t i = 0; i < chunks.size(); i++) {
        size_t j = i;
        // Extends j over consecutive numbers: for 3, 7, 8, 9 the second round starts at 7 and
        // stops at 9, giving "7-9". The list must be ascending for runs to be found.
        while (v.byBlocks && j + 1 < chunks.size() && chunks[j + 1] == chunks[j] + 1)
            j++;
        if (!out.empty())
            out += ", ";
        out += ChunkText(v, chunks[i], img);
        if (j > i)
            out += "-" + ChunkText(v, chunks[j], img);
        i = j;
        // Keeps a line readable on a badly damaged volume. Only this text is cut; the "chunks"
        // array that ReportChunks builds for JSON holds the full list.
        if (out.size() > 400) {
            out += ", ...";
            break;
        }
    }
    return out;
}

// Stores one finding twice, as text and as JSON. The caller passes a JSON object with its own
// keys, and since ordered_json keeps insertion order, "kind" and "message" come after them.
void AddProblem(VolumeFindings* v, const std::string& kind, const std::string& text, Json detail)
{
    v->problems.push_back(text);
    detail["kind"] = kind;
    detail["message"] = text;
    v->details.push_back(std::move(detail));
}

/* The chunks each file's forks lie in (data chunks only: index and list blocks are not named). */
void ChunksOfFile(A2File* f, bool byBlocks, long sectorsPerTrack, std::vector<long>* out)
{
    // Fork 0 is the data fork and fork 1 the resource fork, which is left out when it has no
    // length.
    for (int fork = 0; fork < 2; fork++) {
        if (fork == 1 && f->GetRsrcLength() <= 0)
            break;
        A2FileDescr* fd = nullptr;
        // A fork that cannot be opened adds no chunks, and the loop goes on, so a damaged file
        // does not stop the search for sharers.
        if (f->Open(&fd, true, fork == 1) != kDIErrNone || fd == nullptr)
            continue;
        if (byBlocks) {
            for (long i = 0; i < fd->GetBlockCount(); i++) {
                long block = 0;
                // Block 0 is left out: in a sparse file it stands for a hole, and counting it
                // would make unrelated files look as if they shared data.
                if (fd->GetStorage(i, &block) == kDIErrNone && block > 0)
                    out->push_back(block);
            }
        } else {
            for (long i = 0; i < fd->GetSectorCount(); i++) {
                long track = 0, sector = 0;
                // Track 0, sector 0 is skipped in the same way as block 0. The rest become one
                // number, the reverse of ChunkText: track 2, sector 3 with 16 sectors per track is
                // 2 * 16 + 3 = 35.
                if (fd->GetStorage(i, &track, &sector) == kDIErrNone && (track != 0 || sector != 0))
                    out->push_back(track * sectorsPerTrack + sector);
            }
        }
        fd->Close();
    }
}

/* One line for a group of files (or forks) sharing chunks. */
void AddSharers(VolumeFindings* v, const std::vector<std::string>& names, const std::vector<long>& chunks,
                const DiskImg* img)
{
    std::string who;
    Json files = Json::array();
    for (const std::string& n : names) {
        who += (who.empty() ? "" : ", ") + n;
        files.push_back(n);
    }
    // The JSON names just the files; the chunks appear in the text, where the plural follows their
    // number.
    AddProblem(v, "shared-data",
               who + " share " + v->unit + (chunks.size() == 1 ? " " : "s ") + ChunkList(*v, chunks, img),
               Json{ { "paths", files } });
}

/* Names the files that share each chunk used more than once. */
void NameSharers(DiskFS* fs, VolumeFindings& v, const std::vector<long>& twice)
{
    // Maps each doubly used chunk to the files that hold it, then turns that round so that files
    // sharing many chunks get one line instead of one per chunk.
    const std::set<long> wanted(twice.begin(), twice.end());
    std::map<long, std::vector<std::string>> owners;
    // Zero for an image without sectors; ChunksOfFile uses the value only when chunks are counted
    // by sectors.
    const long spt = fs->GetDiskImg()->GetHasSectors() ? fs->GetDiskImg()->GetNumSectPerTrack() : 0;
    for (A2File* f = fs->GetNextFile(nullptr); f != nullptr; f = fs->GetNextFile(f)) {
        if (f->IsDirectory())
            continue;
        std::vector<long> chunks;
        ChunksOfFile(f, v.byBlocks, spt, &chunks);
        const std::string path = MacRomanToUTF8(f->GetPathName());
        // The set drops repeats, so a file that refers to the same chunk twice is listed once and
        // does not count as sharing with itself.
        for (long c : std::set<long>(chunks.begin(), chunks.end())) {
            if (wanted.count(c) != 0)
                owners[c].push_back(path);
        }
    }
    // One line per group of files sharing chunks.
    std::map<std::vector<std::string>, std::vector<long>> groups;
    // Files are walked in one order, so the same group gives the same name list as a key. Chunks
    // come out of the map ascending, which ChunkList needs to form runs.
    for (auto& [chunk, names] : owners) {
        // A chunk with a single named owner gets no line here, as its other user may be a
        // directory or an index block. ReportChunks has already listed its number.
        if (names.size() > 1)
            groups[names].push_back(chunk);
    }
    for (auto& [names, chunks] : groups)
        AddSharers(&v, names, chunks, fs->GetDiskImg());
}

/* The chunks of one kind of mismatch, as one finding; with the entries they belong to, when known. */
void ReportChunks(VolumeFindings* v, const std::vector<long>& list, const char* kind, const char* what,
                  const DiskImg* img, const std::vector<std::string>& owners = {})
{
    // An empty list adds no finding, so callers can pass each list without checking it, and a
    // volume without mismatches stays clean.
    if (list.empty())
        return;
    Json chunks = Json::array();
    for (long c : list)
        chunks.push_back(ChunkText(*v, c, img));
    // Three chunks 7, 8 and 9 read "3 blocks used by files but marked free: 7-9"; a single one
    // reads "1 block ...".
    std::string text = std::to_string(list.size()) + " " + v->unit + (list.size() == 1 ? " " : "s ") + what + ": " +
                       ChunkList(*v, list, img);
    Json detail{ { "chunks", chunks } };
    if (!owners.empty()) {
        std::string who;
        for (const std::string& o : owners)
            who += (who.empty() ? "" : ", ") + o;
        text += " (" + who + ")";
        detail["entries"] = owners;
    }
    AddProblem(v, kind, text, std::move(detail));
}

/* HFS: what the raw B*-trees, the extents and the bitmap show. */
void ScanHFS(DiskFS* fs, VolumeFindings* v)
{
    DiskImg* img = fs->GetDiskImg();
    // Replaces the unit ScanVolume may have set from the usage map, because the numbers from here
    // on count allocation blocks.
    v->unit = "allocation block";
    v->byBlocks = true;
    const DIError dierr = CheckHFSVolume(img, &v->hfs);
    if (dierr != kDIErrNone) {
        AddProblem(v, "volume", std::string("the volume cannot be checked: ") + DIStrError(dierr), Json::object());
        // hfsChecked stays false here, so the empty counts in hfs are not taken for real ones
        // later.
        return;
    }
    v->hfsChecked = true;
    // Kept for --fix-bitmap, which quotes it when the rebuild is refused because of damage.
    v->refusal = v->hfs.damageReason;
    for (const HFSCheckResult::Finding& f : v->hfs.findings) {
        // Names from the volume are Mac Roman, while JSON text must be UTF-8, so they are
        // converted before they are stored.
        Json entries = Json::array();
        for (const std::string& e : f.entries)
            entries.push_back(MacRomanToUTF8(e.c_str()));
        AddProblem(v, f.kind, MacRomanToUTF8(f.message.c_str()), Json{ { "entries", entries } });
    }
    for (const HFSCheckResult::Shared& s : v->hfs.shared) {
        std::vector<std::string> names;
        for (const std::string& o : s.owners)
            names.push_back(MacRomanToUTF8(o.c_str()));
        // One finding lists the blocks, and the next one, from AddSharers, names the forks that
        // hold them.
        ReportChunks(v, s.blocks, "used-twice", "used by more than one fork", img);
        AddSharers(v, names, s.blocks, img);
    }
    std::vector<std::string> owners;
    for (const std::string& o : v->hfs.usedNotMarkedBy)
        owners.push_back(MacRomanToUTF8(o.c_str()));
    ReportChunks(v, v->hfs.usedNotMarked, "used-not-marked", "used by forks but marked free", img, owners);
    ReportChunks(v, v->hfs.markedNotUsed, "marked-not-used", "marked used but part of no fork", img);
}

// Collects findings from the general to the particular: damage flags, single entries, the usage
// map, then the raw HFS check. The trial rebuild of the map comes last and adds no finding of its
// own.
void ScanVolume(DiskFS* fs, VolumeFindings* v)
{
    DiskImg* img = fs->GetDiskImg();
    v->fs = fs;
    v->fileSystem = DiskImg::ToString(img->GetFSFormat());
    // A volume without an ID is shown under the name of its file system.
    v->name = fs->GetVolumeID() != nullptr ? MacRomanToUTF8(fs->GetVolumeID()) : v->fileSystem;

    if (fs->GetFSDamaged()) {
        // The warnings the volume left on its image say what is damaged (a catalog that loops, ...).
        const std::string mark = "- WARNING: ";
        bool said = false;
        for (const std::string& note : KVNDocument::noteLines(img)) {
            // Warnings about single files repeat the entry findings that follow.
            if (note.rfind(mark, 0) != 0 || note.rfind(mark + "'", 0) == 0 || note.rfind(mark + "One or more files", 0) == 0)
                continue;
            AddProblem(v, "volume", "the volume's structures are damaged: " + note.substr(mark.size()), Json::object());
            said = true;
        }
        // Makes sure a damaged volume has at least one finding even when no note explains the
        // damage; otherwise it could be reported as clean.
        if (!said)
            AddProblem(v, "volume", "the volume's structures are damaged", Json::object());
    }
    for (A2File* f = fs->GetNextFile(nullptr); f != nullptr; f = fs->GetNextFile(f)) {
        if (f->GetQuality() == A2File::kFileGood)
            continue;
        const std::string path = MacRomanToUTF8(f->GetPathName());
        const std::string why = f->GetDamageReason().empty() ? "damaged" : f->GetDamageReason();
        const bool damaged = f->GetQuality() == A2File::kFileDamaged;
        AddProblem(v, damaged ? "damaged-entry" : "suspicious-entry",
                   path + ": " + (damaged ? "" : "suspicious: ") + why, Json{ { "path", path } });
    }

    const DiskFS::VolumeUsage* usage = fs->GetVolumeUsage();
    // Without a usage map the three comparisons are skipped and byBlocks keeps its default.
    if (usage != nullptr && usage->IsCreated()) {
        v->byBlocks = usage->GetByBlocks();
        std::vector<long> usedNotMarked, markedNotUsed, twice;
        for (long i = 0; i < usage->GetTotalChunks(); i++) {
            DiskFS::VolumeUsage::ChunkState st;
            if (usage->GetChunkStateIdx((int) i, &st) != kDIErrNone)
                break;
            // Tested apart from the two cases below, so a chunk used twice and also marked free
            // appears in both lists.
            if (st.isUsed && st.purpose == DiskFS::VolumeUsage::kPurposeConflict)
                twice.push_back(i);
            if (st.isUsed && !st.isMarkedUsed)
                usedNotMarked.push_back(i);
            else if (!st.isUsed && st.isMarkedUsed)
                markedNotUsed.push_back(i);
        }
        // Set before the reports that follow, because their texts take the word from it.
        v->unit = v->byBlocks ? "block" : "sector";
        ReportChunks(v, twice, "used-twice", "used by more than one file", img);
        if (!twice.empty())
            NameSharers(fs, *v, twice);
        ReportChunks(v, usedNotMarked, "used-not-marked", "used by files but marked free", img);
        ReportChunks(v, markedNotUsed, "marked-not-used", "marked used but not part of any file", img);
    }
    if (img->GetFSFormat() == DiskImg::kFormatMacHFS)
        ScanHFS(fs, v);
    // With false the new map is worked out but not written, so this also works on an image opened
    // read-only. The status tells RunCheck whether a rewrite is possible at all.
    v->mapStatus = fs->RebuildAllocationMap(false, &v->mapChanges);
}

// Adds the volume itself before the volumes inside it, at any depth, so the first element is the
// outermost one.
void CollectVolumes(DiskFS* fs, std::vector<VolumeFindings>* out)
{
    out->emplace_back();
    // The pointer to the last element is used up before the recursion, which may grow the vector
    // and move its elements.
    ScanVolume(fs, &out->back());
    for (DiskFS::SubVolume* sub = fs->GetNextSubVolume(nullptr); sub != nullptr; sub = fs->GetNextSubVolume(sub)) {
        if (sub->GetDiskFS() != nullptr)
            CollectVolumes(sub->GetDiskFS(), out);
    }
}

/* Opens the image for checking: read-only, or for writing its maps; every volume scanned in full. */
struct CheckedImage {
    // Declared before fs so that it is destroyed after it: the file system object works on this
    // image.
    DiskImg img;
    std::unique_ptr<DiskFS> fs;
    std::string mountError;     // HFS: why the volume could not be listed, when the raw check goes on alone
    std::string catalogLoop;    // no file system recognised: a DOS 3.3 catalog whose chain loops, said where
};

// Opens, analyses and scans in that order, and leaves the result in *out. On failure *why holds
// the reason, and catalogLoop may add a finer one that RunCheck can report as a finding.
bool OpenChecked(const std::string& path, bool forWriting, CheckedImage* out, std::string* why)
{
    DIError dierr = out->img.OpenImage(path.c_str(), '/', !forWriting);
    if (dierr == kDIErrNone)
        dierr = out->img.AnalyzeImage();
    if (dierr != kDIErrNone) {
        *why = DIStrError(dierr);
        return false;
    }
    if (out->img.GetFSFormat() == DiskImg::kFormatUnknown) {
        *why = "no file system recognised on this image";
        out->catalogLoop = DOSCatalogLoopReason(&out->img);
        return false;
    }
    out->fs.reset(out->img.OpenAppropriateDiskFS(false));
    if (!out->fs) {
        *why = "no file system recognised on this image";
        return false;
    }
    // An HFS bitmap is rewritten from the raw trees alone: the hfs library is not mounted for it, so
    // nothing of its own (a mount stamp, a recount) reaches the image.
    const bool hfs = out->img.GetFSFormat() == DiskImg::kFormatMacHFS;
    // Has to come before Initialize, which does the scan that this mode governs.
    out->fs->SetSubVolumeScanMode(DiskFS::kSubVolScanFull);
    dierr = out->fs->Initialize(&out->img, forWriting && hfs ? DiskFS::kInitModeHeaderOnly : DiskFS::kInitModeFull);
    if (dierr != kDIErrNone && hfs && !forWriting) {
        // A catalog the hfs library refuses is still checked from its raw blocks.
        out->mountError = DIStrError(dierr);
        // The object whose Initialize failed is replaced by a new one, which reads just the
        // header; ScanHFS then does the checking from the image itself.
        out->fs.reset(out->img.OpenAppropriateDiskFS(false));
        dierr = out->fs ? out->fs->Initialize(&out->img, DiskFS::kInitModeHeaderOnly) : kDIErrGeneric;
    }
    if (dierr != kDIErrNone) {
        *why = DIStrError(dierr);
        return false;
    }
    return true;
}

int RunCheck(const CheckArgs& args)
{
    CheckedImage checked;
    std::string why;
    std::vector<VolumeFindings> volumes;
    if (!OpenChecked(args.image, false, &checked, &why)) {
        // A failed open ends the command, except for a looping catalog, which is damage the check
        // can name.
        if (checked.catalogLoop.empty())
            return Fail(args.image, why);
        volumes.emplace_back();
        VolumeFindings& v = volumes.back();
        v.name = v.fileSystem = DiskImg::ToString(DiskImg::kFormatDOS33);
        AddProblem(&v, "catalog-loop", "the volume cannot be read: " + checked.catalogLoop, Json::object());
        // Besides describing the damage, this status makes --fix-bitmap stop before it uses v.fs,
        // which is null for this volume.
        v.mapStatus = kDIErrDamagedFilesystem;
        v.refusal = "its catalog loops";
    } else {
        CollectVolumes(checked.fs.get(), &volumes);
    }
    if (!checked.mountError.empty()) {
        VolumeFindings& v = volumes.front();
        // Put first because it explains why the findings after it come from raw blocks. Both lists
        // get the line at the front, which keeps their indexes in step.
        v.problems.insert(v.problems.begin(), "the volume cannot be opened for listing (" + checked.mountError +
                                                  "); what follows is read from its raw blocks");
        v.details.insert(v.details.begin(), Json{ { "kind", "volume" }, { "message", v.problems.front() } });
    }
    size_t problems = 0;
    for (const VolumeFindings& v : volumes)
        problems += v.problems.size();

    // Together with --fix-bitmap the JSON form is not used, and the plain report is printed
    // instead.
    if (args.json && !args.fixBitmap) {
        Json out = Json::object();
        out["image"] = args.image;
        out["clean"] = problems == 0;
        Json vols = Json::array();
        for (const VolumeFindings& v : volumes)
            vols.push_back(Json{ { "volume", v.name }, { "fileSystem", v.fileSystem }, { "problems", v.details } });
        out["volumes"] = vols;
        // The replace handler puts a substitute character where text is not valid UTF-8, such as
        // an odd file name in args.image; the default handler would throw.
        printf("%s\n", out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
        return problems == 0 ? kExitOK : kExitFailure;
    }
    for (const VolumeFindings& v : volumes) {
        printf("%s (%s): %s\n", v.name.c_str(), v.fileSystem.c_str(),
               v.problems.empty() ? "no problems found" : (std::to_string(v.problems.size()) + " problem" +
                                                           (v.problems.size() == 1 ? "" : "s")).c_str());
        for (const std::string& p : v.problems)
            printf("  %s\n", p.c_str());
    }
    if (!args.fixBitmap) {
        printf("%s: %s\n", args.image.c_str(),
               problems == 0 ? "clean" : (std::to_string(problems) + " problem" + (problems == 1 ? "" : "s") + " found").c_str());
        return problems == 0 ? kExitOK : kExitFailure;
    }

    // --fix-bitmap: say what changes, then write only the maps.
    bool anyChange = false;
    // Goes through every volume before anything is written. An unsupported map is skipped, but
    // damage or another error in one volume ends the command with the image untouched.
    for (const VolumeFindings& v : volumes) {
        if (v.mapStatus == kDIErrNotSupported) {
            printf("%s: rewriting the allocation map of %s volumes is not supported\n", v.name.c_str(),
                   v.fileSystem.c_str());
            continue;
        }
        if (v.mapStatus == kDIErrDamagedFilesystem)
            return Fail(args.image, v.name + ": the allocation map is left alone: the volume has damage a new map "
                                             "would not mend (" +
                                        (!v.refusal.empty() ? v.refusal : "blocks used twice, or damaged entries") + ")");
        if (v.mapStatus != kDIErrNone)
            return Fail(args.image, v.name + ": " + DIStrError(v.mapStatus));
        std::vector<long> used, freed;
        // Sorts each change by its new state into the list to mark used or the list to mark free.
        for (const DiskFS::AllocationChange& c : v.mapChanges)
            (c.nowUsed ? used : freed).push_back(c.chunk);
        if (!used.empty())
            printf("%s: marking used: %s\n", v.name.c_str(), ChunkList(v, used, v.fs->GetDiskImg()).c_str());
        if (!freed.empty())
            printf("%s: marking free: %s\n", v.name.c_str(), ChunkList(v, freed, v.fs->GetDiskImg()).c_str());
        // The free count in the HFS volume header can be wrong while the bitmap is right, so a
        // difference there counts as a change by itself.
        const bool freeCount = v.hfsChecked && v.hfs.mdbFreeBlocks != v.hfs.usedFreeBlocks;
        if (freeCount)
            printf("%s: free allocation blocks: %ld, was %ld\n", v.name.c_str(), v.hfs.usedFreeBlocks,
                   v.hfs.mdbFreeBlocks);
        anyChange = anyChange || !v.mapChanges.empty() || freeCount;
    }
    if (!anyChange) {
        printf("%s: the allocation maps are right; nothing changed\n", args.image.c_str());
        return kExitOK;
    }
    // The read-only opening is closed before the image is opened for writing. From here on the fs
    // pointers in volumes are invalid and must not be used.
    checked.fs.reset();
    checked.img.CloseImage();

    CheckedImage writable;
    if (!OpenChecked(args.image, true, &writable, &why))
        return Fail(args.image, why);
    std::vector<DiskFS*> all;
    std::vector<VolumeFindings> again;
    // Scans the volumes again because the rebuild needs the file system objects of the writable
    // opening, not the released ones.
    CollectVolumes(writable.fs.get(), &again);
    for (VolumeFindings& v : again) {
        // A volume whose trial run failed, for instance because its map is not supported, is left
        // as it is.
        if (v.mapStatus != kDIErrNone)
            continue;
        std::vector<DiskFS::AllocationChange> changes;
        // The same call as in ScanVolume, now with true, which writes the map.
        const DIError dierr = v.fs->RebuildAllocationMap(true, &changes);
        if (dierr != kDIErrNone)
            return Fail(args.image, v.name + ": cannot write the allocation map: " + DIStrError(dierr));
    }
    writable.fs.reset();
    // The file system goes first because it works on the image. The status of the close is checked
    // since written data can still fail to reach the file at this point.
    const DIError dierr = writable.img.CloseImage();
    if (dierr != kDIErrNone)
        return Fail(args.image, std::string("cannot write the image: ") + DIStrError(dierr));
    printf("%s: allocation maps rewritten\n", args.image.c_str());
    return kExitOK;
}


/* ---------------------------------------------------------------------------------------------- */
/* convert */

struct ConvertArgs {
    std::string src, dst, format;
    bool force = false;
};

// Refuses an existing destination first, then looks at the source, picks the container and hands
// the work to ConvertImageFile, so a wrong argument is reported before anything is written.
int RunConvert(const ConvertArgs& args)
{
    struct stat sb;
    // lstat does not follow links, so a symbolic link at the destination counts as existing even
    // when its target is missing.
    if (lstat(args.dst.c_str(), &sb) == 0 && !args.force)
        return Fail(args.dst, "already exists (--force replaces it)");
    // The file system decides which creation row a shared extension (".dsk") means.
    DiskImg probe;
    // Opened read-only just to learn the file system, and closed again before ConvertImageFile
    // opens the source by its path.
    DIError dierr = probe.OpenImage(args.src.c_str(), '/', true);
    if (dierr == kDIErrNone)
        dierr = probe.AnalyzeImage();
    if (dierr != kDIErrNone)
        return Fail(args.src, DIStrError(dierr));
    const DiskImg::FSFormat fsFormat = probe.GetFSFormat();
    probe.CloseImage();

    DiskImg::OuterFormat outer = DiskImg::kOuterFormatNone;
    const CreateFacts* facts = ConvertTargetFor(args.dst, args.format, fsFormat, &outer);
    if (facts == nullptr)
        return UsageError("cannot tell the container to write from '" + (args.format.empty() ? args.dst : args.format) +
                          "' (give --format)");
    std::vector<std::string> dropped;
    std::string why;
    // A reason that contains "; forcing " describes something the user can override, so the name
    // of the option is added to it.
    if (!ConvertImageFile(args.src, args.dst, *facts, outer, args.force, &dropped, &why))
        return Fail(args.dst, why.find("; forcing ") != std::string::npos ? why + " (--force)" : why);
    printf("Converted %s to %s: %s, %s\n", args.src.c_str(), args.dst.c_str(), DiskImg::ToString(fsFormat),
           DiskImg::ToString(facts->format));
    // Lists what the new image does not carry over; the conversion still counts as a success.
    for (const std::string& d : dropped)
        printf("  dropped: %s\n", d.c_str());
    return kExitOK;
}

}  // namespace

// Adds each verb only when WantVerb asks for it. Parsing the command line just stores the action
// in *pAction, and the work starts when the caller runs it.
void AddCheckVerbs(CLI::App& app, VerbAction* pAction)
{
    if (WantVerb("check")) {
        // Shared ownership keeps the arguments alive after this function returns: the parser
        // writes into them, and the stored action reads them later.
        auto check = std::make_shared<CheckArgs>();
        CLI::App* c = app.add_subcommand("check", "Check each volume's consistency; exit 0 when clean, 1 when damaged");
        c->add_option("image", check->image, "Disk image")->required();
        c->add_flag("--json", check->json, "Print JSON");
        c->add_flag("--fix-bitmap", check->fixBitmap,
                    "Rewrite only the allocation map from what the files use (ProDOS, DOS, HFS), after listing the changes");
        c->callback([check, pAction] { *pAction = [check] { return RunCheck(*check); }; });
    }

    if (WantVerb("convert")) {
        auto conv = std::make_shared<ConvertArgs>();
        CLI::App* v = app.add_subcommand("convert", "Write the volume of an image into a new image of another container or order");
        v->add_option("source", conv->src, "The image to convert")->required();
        v->add_option("destination", conv->dst, "The new image; its extension names the container")->required();
        v->add_option("--format", conv->format, "The container to write, when the extension does not say it");
        v->add_flag("--force", conv->force, "Replace an existing destination; write what cannot be read as zeros");
        // The action holds its own reference to the arguments, so it does not depend on how long
        // the callback lives.
        v->callback([conv, pAction] { *pAction = [conv] { return RunConvert(*conv); }; });
    }
}

}  // namespace korvane
