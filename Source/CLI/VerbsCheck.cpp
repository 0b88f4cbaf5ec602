/*
 * VerbsCheck.cpp: korvane check IMAGE [--json] [--fix-bitmap]: the damage the full scan of each
 * volume finds, entry by entry and chunk by chunk, and a summary; exit 0 when clean, 1 when not.
 * --fix-bitmap rewrites only the allocation map from what the files really use, after listing what
 * changes; nothing else is repaired.
 */
#include "VerbsCheck.h"

#include "DiskImg.h"
#include "MacRoman.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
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
    bool byBlocks = true;
    std::vector<std::string> problems;     // one line each, for a person
    std::vector<Json> details;             // the same, for a script
    std::vector<DiskFS::AllocationChange> mapChanges;
    DIError mapStatus = kDIErrNone;
    DiskFS* fs = nullptr;
};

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
        while (v.byBlocks && j + 1 < chunks.size() && chunks[j + 1] == chunks[j] + 1)
            j++;
        if (!out.empty())
            out += ", ";
        out += ChunkText(v, chunks[i], img);
        if (j > i)
            out += "-" + ChunkText(v, chunks[j], img);
        i = j;
        if (out.size() > 400) {
            out += ", ...";
            break;
        }
    }
    return out;
}

void AddProblem(VolumeFindings* v, const std::string& kind, const std::string& text, Json detail)
{
    v->problems.push_back(text);
    detail["kind"] = kind;
    detail["message"] = text;
    v->details.push_back(std::move(detail));
}

void ScanVolume(DiskFS* fs, VolumeFindings* v)
{
    DiskImg* img = fs->GetDiskImg();
    v->fs = fs;
    v->fileSystem = DiskImg::ToString(img->GetFSFormat());
    v->name = fs->GetVolumeID() != nullptr ? MacRomanToUTF8(fs->GetVolumeID()) : v->fileSystem;

    if (fs->GetFSDamaged())
        AddProblem(v, "volume", "the volume's structures are damaged", Json::object());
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
    if (usage != nullptr && usage->IsCreated()) {
        v->byBlocks = usage->GetByBlocks();
        std::vector<long> usedNotMarked, markedNotUsed, twice;
        for (long i = 0; i < usage->GetTotalChunks(); i++) {
            DiskFS::VolumeUsage::ChunkState st;
            if (usage->GetChunkStateIdx((int) i, &st) != kDIErrNone)
                break;
            if (st.isUsed && st.purpose == DiskFS::VolumeUsage::kPurposeConflict)
                twice.push_back(i);
            if (st.isUsed && !st.isMarkedUsed)
                usedNotMarked.push_back(i);
            else if (!st.isUsed && st.isMarkedUsed)
                markedNotUsed.push_back(i);
        }
        const char* unit = v->byBlocks ? "block" : "sector";
        auto report = [&](const std::vector<long>& list, const char* kind, const char* what) {
            if (list.empty())
                return;
            Json chunks = Json::array();
            for (long c : list)
                chunks.push_back(ChunkText(*v, c, img));
            AddProblem(v, kind,
                       std::to_string(list.size()) + " " + unit + (list.size() == 1 ? " " : "s ") + what + ": " +
                           ChunkList(*v, list, img),
                       Json{ { "chunks", chunks } });
        };
        report(twice, "used-twice", "used by more than one file");
        report(usedNotMarked, "used-not-marked", "used by files but marked free");
        report(markedNotUsed, "marked-not-used", "marked used but not part of any file");
    }
    v->mapStatus = fs->RebuildAllocationMap(false, &v->mapChanges);
}

void CollectVolumes(DiskFS* fs, std::vector<VolumeFindings>* out)
{
    out->emplace_back();
    ScanVolume(fs, &out->back());
    for (DiskFS::SubVolume* sub = fs->GetNextSubVolume(nullptr); sub != nullptr; sub = fs->GetNextSubVolume(sub)) {
        if (sub->GetDiskFS() != nullptr)
            CollectVolumes(sub->GetDiskFS(), out);
    }
}

/* Opens the image for checking: read-only, or for writing its maps; every volume scanned in full. */
struct CheckedImage {
    DiskImg img;
    std::unique_ptr<DiskFS> fs;
};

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
        return false;
    }
    out->fs.reset(out->img.OpenAppropriateDiskFS(false));
    if (!out->fs) {
        *why = "no file system recognised on this image";
        return false;
    }
    out->fs->SetSubVolumeScanMode(DiskFS::kSubVolScanFull);
    dierr = out->fs->Initialize(&out->img, DiskFS::kInitModeFull);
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
    if (!OpenChecked(args.image, false, &checked, &why))
        return Fail(args.image, why);
    std::vector<VolumeFindings> volumes;
    CollectVolumes(checked.fs.get(), &volumes);
    size_t problems = 0;
    for (const VolumeFindings& v : volumes)
        problems += v.problems.size();

    if (args.json && !args.fixBitmap) {
        Json out = Json::object();
        out["image"] = args.image;
        out["clean"] = problems == 0;
        Json vols = Json::array();
        for (const VolumeFindings& v : volumes)
            vols.push_back(Json{ { "volume", v.name }, { "fileSystem", v.fileSystem }, { "problems", v.details } });
        out["volumes"] = vols;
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
    for (const VolumeFindings& v : volumes) {
        if (v.mapStatus == kDIErrNotSupported) {
            printf("%s: rewriting the allocation map of %s volumes is not supported\n", v.name.c_str(),
                   v.fileSystem.c_str());
            continue;
        }
        if (v.mapStatus == kDIErrDamagedFilesystem)
            return Fail(args.image, v.name + ": the allocation map is left alone: the volume has damage a new map "
                                             "would not mend (blocks used twice, or damaged entries)");
        if (v.mapStatus != kDIErrNone)
            return Fail(args.image, v.name + ": " + DIStrError(v.mapStatus));
        std::vector<long> used, freed;
        for (const DiskFS::AllocationChange& c : v.mapChanges)
            (c.nowUsed ? used : freed).push_back(c.chunk);
        if (!used.empty())
            printf("%s: marking used: %s\n", v.name.c_str(), ChunkList(v, used, checked.fs->GetDiskImg()).c_str());
        if (!freed.empty())
            printf("%s: marking free: %s\n", v.name.c_str(), ChunkList(v, freed, checked.fs->GetDiskImg()).c_str());
        anyChange = anyChange || !v.mapChanges.empty();
    }
    if (!anyChange) {
        printf("%s: the allocation maps are right; nothing changed\n", args.image.c_str());
        return kExitOK;
    }
    checked.fs.reset();
    checked.img.CloseImage();

    CheckedImage writable;
    if (!OpenChecked(args.image, true, &writable, &why))
        return Fail(args.image, why);
    std::vector<DiskFS*> all;
    std::vector<VolumeFindings> again;
    CollectVolumes(writable.fs.get(), &again);
    for (VolumeFindings& v : again) {
        if (v.mapStatus != kDIErrNone)
            continue;
        std::vector<DiskFS::AllocationChange> changes;
        const DIError dierr = v.fs->RebuildAllocationMap(true, &changes);
        if (dierr != kDIErrNone)
            return Fail(args.image, v.name + ": cannot write the allocation map: " + DIStrError(dierr));
    }
    writable.fs.reset();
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

std::string Lower(std::string s)
{
    for (char& c : s)
        c = (char) tolower((unsigned char) c);
    return s;
}

/* Takes an outer layer's extension (".gz", ".zip", from the library's table) off the end of a name. */
DiskImg::OuterFormat TakeOuterLayer(std::string* pName)
{
    size_t count = 0;
    const OuterFacts* outers = OuterTable(&count);
    for (size_t i = 0; i < count; i++) {
        const std::string suffix = std::string(".") + outers[i].ext;
        if (pName->size() > suffix.size() && pName->compare(pName->size() - suffix.size(), suffix.size(), suffix) == 0) {
            pName->resize(pName->size() - suffix.size());
            return outers[i].format;
        }
    }
    return DiskImg::kOuterFormatNone;
}

DiskImg::FSFormat GenericFormatFor(DiskImg::SectorOrder order)
{
    switch (order) {
    case DiskImg::kSectorOrderDOS:
        return DiskImg::kFormatGenericDOSOrd;
    case DiskImg::kSectorOrderPhysical:
        return DiskImg::kFormatGenericPhysicalOrd;
    case DiskImg::kSectorOrderCPM:
        return DiskImg::kFormatGenericCPMOrd;
    default:
        return DiskImg::kFormatGenericProDOSOrd;
    }
}

int RunConvert(const ConvertArgs& args)
{
    struct stat sb;
    if (lstat(args.dst.c_str(), &sb) == 0 && !args.force)
        return Fail(args.dst, "already exists (--force replaces it)");

    DiskImg src;
    DIError dierr = src.OpenImage(args.src.c_str(), '/', true);
    if (dierr == kDIErrNone)
        dierr = src.AnalyzeImage();
    if (dierr != kDIErrNone)
        return Fail(args.src, DIStrError(dierr));
    const DiskImg::FSFormat fsFormat = src.GetFSFormat();
    if (fsFormat == DiskImg::kFormatUnknown)
        return Fail(args.src, "no file system recognised: convert carries a volume over in its own order, and this "
                              "image's order is not known");

    // The container: --format, else the destination's extension.
    std::string name = args.format.empty() ? Lower(std::filesystem::path(args.dst).filename().string())
                                           : Lower(args.format);
    const DiskImg::OuterFormat outer = TakeOuterLayer(&name);
    std::string key = name;
    if (args.format.empty()) {
        const size_t dot = name.find_last_of('.');
        key = dot == std::string::npos ? std::string() : name.substr(dot + 1);
    }
    const CreateFacts* facts = FindCreateFacts(key.c_str(), fsFormat);
    if (facts == nullptr)
        return UsageError("cannot tell the container to write from '" + (args.format.empty() ? args.dst : args.format) +
                          "' (give --format)");
    if (facts->refusal != nullptr)
        return Fail(args.dst, facts->refusal);

    // The destination's geometry is the source's; what cannot be carried over is refused.
    std::vector<std::string> dropped;
    const bool srcBlocks = src.GetHasBlocks(), srcSectors = src.GetHasSectors();
    long numBlocks = srcBlocks ? src.GetNumBlocks() : 0;
    long numTracks = srcSectors ? src.GetNumTracks() : 0;
    const long numSectors = srcSectors ? src.GetNumSectPerTrack() : 0;
    const NibbleDescr* nibbleDescr = nullptr;
    switch (facts->layout) {
    case CreateLayout::kBlocks:
        if (!srcBlocks)
            return Fail(args.src, std::string("a ") + std::to_string(numSectors) +
                                      "-sector disk has no 512-byte blocks: it needs a 13-sector or nibble container");
        break;
    case CreateLayout::kThirteenSector:
        if (!srcSectors || numSectors != 13)
            return Fail(args.src, "only a 13-sector disk goes into a 13-sector container");
        break;
    case CreateLayout::kNibbles:
        if (!srcSectors || (numSectors != 16 && numSectors != 13) || numTracks > 40)
            return Fail(args.src, "only a 5.25-inch disk (35 or 40 tracks) goes into a 5.25-inch nibble image");
        nibbleDescr = DiskImg::GetStdNibbleDescr(numSectors == 13 ? DiskImg::kNibbleDescrDOS32Std
                                                                   : DiskImg::kNibbleDescrDOS33Std);
        break;
    }
    if (facts->maxBlocks > 0 && numBlocks > facts->maxBlocks)
        return Fail(args.src, std::string("the volume's ") + std::to_string(numBlocks) + " blocks do not fit " +
                                  facts->name + " images (at most " + std::to_string(facts->maxBlocks) + ")");

    // Written under a temporary name beside the destination, and renamed over it when complete; the
    // name keeps the destination's extensions, which say how the file is read back.
    const std::filesystem::path dstPath(args.dst);
    const std::string temp =
        (dstPath.parent_path() / (".korvane-" + std::to_string(getpid()) + "-" + dstPath.filename().string())).string();
    unlink(temp.c_str());
    DiskImg dst;
    const DiskImg::SectorOrder fsOrder = src.GetFileSysOrder();
    const DiskImg::SectorOrder order = CreateOrderFor(*facts, fsFormat);
    const DiskImg::FSFormat generic = GenericFormatFor(fsOrder);
    if (src.GetDOSVolumeNum() != DiskImg::kVolumeNumNotSet)
        dst.SetDOSVolumeNum(src.GetDOSVolumeNum());
    if (facts->layout == CreateLayout::kBlocks)
        dierr = dst.CreateImage(temp.c_str(), "KORVANE", outer, facts->format, facts->physical, nullptr, order,
                                generic, numBlocks, true);
    else
        dierr = dst.CreateImage(temp.c_str(), "KORVANE", outer, facts->format, facts->physical, nibbleDescr, order,
                                generic, numTracks, numSectors, true);
    auto failed = [&](const std::string& message) {
        dst.CloseImage();
        unlink(temp.c_str());
        return Fail(args.dst, message);
    };
    if (dierr != kDIErrNone)
        return failed(std::string("cannot create a \"") + DiskImg::ToString(facts->format) + "\" image: " +
                      DIStrError(dierr));

    // Sector for sector where both sides have sectors, else block for block, in the file system's order.
    std::vector<uint8_t> buf(DiskImg::kBlockSize);
    long unreadable = 0;
    std::string firstUnreadable;
    if (srcSectors && dst.GetHasSectors()) {
        for (long t = 0; t < numTracks; t++) {
            for (int s = 0; s < numSectors; s++) {
                if (src.ReadTrackSector(t, s, buf.data()) != kDIErrNone) {
                    if (unreadable++ == 0)
                        firstUnreadable = "track " + std::to_string(t) + " sector " + std::to_string(s);
                    std::fill(buf.begin(), buf.end(), 0);
                }
                if ((dierr = dst.WriteTrackSector(t, s, buf.data())) != kDIErrNone)
                    return failed("cannot write track " + std::to_string(t) + ": " + DIStrError(dierr));
            }
        }
    } else {
        for (long b = 0; b < numBlocks; b++) {
            if (src.ReadBlock(b, buf.data()) != kDIErrNone) {
                if (unreadable++ == 0)
                    firstUnreadable = "block " + std::to_string(b);
                std::fill(buf.begin(), buf.end(), 0);
            }
            if ((dierr = dst.WriteBlock(b, buf.data())) != kDIErrNone)
                return failed("cannot write block " + std::to_string(b) + ": " + DIStrError(dierr));
        }
    }
    if (unreadable > 0) {
        const std::string what = std::to_string(unreadable) + (srcSectors ? " unreadable sector" : " unreadable block") +
                                 (unreadable == 1 ? "" : "s") + " (the first: " + firstUnreadable + ")";
        if (!args.force)
            return failed("the source has " + what + "; --force writes them as zeros");
        dropped.push_back(what + ", written as zeros");
    }
    dierr = dst.CloseImage();
    if (dierr != kDIErrNone) {
        unlink(temp.c_str());
        return Fail(args.dst, std::string("cannot write the image: ") + DIStrError(dierr));
    }

    // The copy must read as the same volume before it takes the destination's name.
    DiskImg check;
    dierr = check.OpenImage(temp.c_str(), '/', true);
    if (dierr == kDIErrNone)
        dierr = check.AnalyzeImage();
    if (dierr != kDIErrNone || check.GetFSFormat() != fsFormat) {
        check.CloseImage();
        unlink(temp.c_str());
        return Fail(args.dst, std::string("the converted image does not read as ") + DiskImg::ToString(fsFormat) +
                                  (dierr != kDIErrNone ? std::string(": ") + DIStrError(dierr) : std::string()));
    }
    check.CloseImage();
    if (rename(temp.c_str(), args.dst.c_str()) != 0) {
        const std::string why = strerror(errno);
        unlink(temp.c_str());
        return Fail(args.dst, "cannot put the converted image in place: " + why);
    }
    printf("Converted %s to %s: %s, %s\n", args.src.c_str(), args.dst.c_str(), DiskImg::ToString(fsFormat),
           DiskImg::ToString(facts->format));
    for (const std::string& d : dropped)
        printf("  dropped: %s\n", d.c_str());
    return kExitOK;
}

}  // namespace

void AddCheckVerbs(CLI::App& app, VerbAction* pAction)
{
    auto check = std::make_shared<CheckArgs>();
    CLI::App* c = app.add_subcommand("check", "Check each volume's consistency; exit 0 when clean, 1 when damaged");
    c->add_option("image", check->image, "Disk image")->required();
    c->add_flag("--json", check->json, "Print JSON");
    c->add_flag("--fix-bitmap", check->fixBitmap,
                "Rewrite only the allocation map from what the files use (ProDOS, DOS), after listing the changes");
    c->callback([check, pAction] { *pAction = [check] { return RunCheck(*check); }; });

    auto conv = std::make_shared<ConvertArgs>();
    CLI::App* v = app.add_subcommand("convert", "Write the volume of an image into a new image of another container or order");
    v->add_option("source", conv->src, "The image to convert")->required();
    v->add_option("destination", conv->dst, "The new image; its extension names the container")->required();
    v->add_option("--format", conv->format, "The container to write, when the extension does not say it");
    v->add_flag("--force", conv->force, "Replace an existing destination; write what cannot be read as zeros");
    v->callback([conv, pAction] { *pAction = [conv] { return RunConvert(*conv); }; });
}

}  // namespace korvane
