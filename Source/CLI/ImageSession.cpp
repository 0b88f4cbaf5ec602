/*
 * ImageSession.cpp: opening an image for a verb and building its listing tree.
 */
#include "ImageSession.h"

#include "KVNDocument.h"
#include "KVNReader.h"
#include "KVNTree.h"
#include "MacRoman.h"
#include "StoredNames.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string_view>

using namespace DiskImgLib;

namespace korvane {

namespace {

/* A tree path without the leading "/" of a made-up folder or the trailing "/" of a folder. */
std::string_view CleanTreePath(std::string_view path)
{
    const size_t start = path.find_first_not_of('/');
    if (start == std::string_view::npos)
        return std::string_view();
    return path.substr(start, path.find_last_not_of('/') - start + 1);
}

/* The source of each node's record, sorted by node: one block for a listing of any size. */
using NodeSources = std::vector<std::pair<const KVNTreeObject*, RecordSource>>;

const RecordSource* SourceOf(const NodeSources& sources, const KVNTreeObject* node)
{
    auto it = std::lower_bound(sources.begin(), sources.end(), node,
                               [](const NodeSources::value_type& a, const KVNTreeObject* b) { return a.first < b; });
    return it != sources.end() && it->first == node ? &it->second : nullptr;
}

/* The entries below the nodes in pre-order, each with the source of its record. */
void Flatten(const KVNTreeObject* node, int depth, const NodeSources& sources, std::vector<CatalogEntry>* pEntries)
{
    const size_t index = pEntries->size();
    CatalogEntry& entry = pEntries->emplace_back();
    entry.path = CleanTreePath(node->pathName());
    entry.name = node->fileName();
    entry.depth = depth;
    entry.isDir = !node->isLeaf();
    if (const RecordSource* pSource = SourceOf(sources, node)) {
        entry.file = pSource->file;
        entry.diskFS = pSource->diskFS;
        entry.isVolume = pSource->file == nullptr;
    } else if (const KVNTreeObject* parent = node->parent()) {
        // A folder the tree made up lies in the volume of what it holds.
        const RecordSource* pUp = SourceOf(sources, parent);
        entry.diskFS = pUp != nullptr ? pUp->diskFS : nullptr;
    }
    for (size_t i = 0; i < node->countOfChildren(); i++)
        Flatten(node->childAt(i), depth + 1, sources, pEntries);
    (*pEntries)[index].subtreeEnd = pEntries->size();
}

}  // namespace

ImageSession::~ImageSession()
{
    fEntries.clear();
    fpDiskFS.reset();
    if (fpDiskImg != nullptr)
        fpDiskImg->CloseImage();
}

bool ImageSession::Open(const std::string& path, bool readOnly, std::string* pMessage)
{
    struct stat sb;
    if (stat(path.c_str(), &sb) != 0) {
        *pMessage = strerror(errno);
        return false;
    }
    if (S_ISDIR(sb.st_mode)) {
        *pMessage = "is a folder, not a disk image file";
        return false;
    }
    if (!S_ISREG(sb.st_mode)) {
        *pMessage = "not a regular file";
        return false;
    }
    if (sb.st_size == 0) {
        *pMessage = "file is empty (0 bytes), not a disk image";
        return false;
    }

    fpDiskImg = std::make_unique<DiskImg>();
    DIError dierr = fpDiskImg->OpenImage(path.c_str(), kDIFssep, readOnly);
    if (dierr != kDIErrNone) {
        *pMessage = DIStrError(dierr);
        // A container that said why it refused the file (a WOZ chunk past the end, ...) is quoted.
        for (std::string note : KVNDocument::noteLines(fpDiskImg.get())) {
            for (const char* prefix : { "- WARNING: ", "- " }) {
                if (note.rfind(prefix, 0) == 0) {
                    note.erase(0, strlen(prefix));
                    break;
                }
            }
            *pMessage += ": " + note;
        }
        return false;
    }
    dierr = fpDiskImg->AnalyzeImage();
    if (dierr != kDIErrNone) {
        *pMessage = DIStrError(dierr);
        return false;
    }

    fpDiskFS.reset(fpDiskImg->OpenAppropriateDiskFS(false));
    if (fpDiskFS != nullptr) {
        fpDiskFS->SetSubVolumeScanMode(DiskFS::kSubVolScanFull);
        // Read-only sessions list and copy out: the allocation checks wait until info, free space,
        // the notes or a change ask for them.
        dierr = fpDiskFS->Initialize(fpDiskImg.get(), readOnly ? DiskFS::kInitModeListing : DiskFS::kInitModeFull);
        if (dierr != kDIErrNone) {
            fpDiskFS.reset();
            *pMessage = std::string("unable to read the list of files: ") + DIStrError(dierr);
            return false;
        }
    }
    return true;
}

const std::vector<CatalogEntry>& ImageSession::GetEntries()
{
    if (!fEntriesBuilt)
        BuildEntries();
    return fEntries;
}

void ImageSession::BuildEntries()
{
    fEntriesBuilt = true;
    fEntries.clear();
    fVolumeFolders.clear();
    if (fpDiskFS == nullptr)
        return;
    // The catalog's records and the application's tree, in the order and with the folders the
    // document and the windows show; the entries show the files' own fields, not the tree's texts.
    std::vector<std::shared_ptr<KVNTreeObject>> nodes;
    NodeSources sourceOf;
    nodes.reserve(1024);
    sourceOf.reserve(1024);
    VisitDiskFSContents(fpDiskFS.get(), "", [&](const ListedRecord& rec) {
        nodes.push_back(KVNTreeObject::listingObject(rec.path, rec.kind != kRecordDirectory));
        sourceOf.emplace_back(nodes.back().get(), rec.source);
        return true;
    });
    // Nodes made one after another mostly lie in rising addresses: sort only when they do not.
    const auto byNode = [](const NodeSources::value_type& a, const NodeSources::value_type& b) {
        return a.first < b.first;
    };
    if (!std::is_sorted(sourceOf.begin(), sourceOf.end(), byNode))
        std::sort(sourceOf.begin(), sourceOf.end(), byNode);
    fEntries.reserve(nodes.size() + 16);  // a few folders the tree makes up
    for (const auto& root : KVNTree::build(nodes))
        Flatten(root.get(), 0, sourceOf, &fEntries);
    for (const CatalogEntry& entry : fEntries) {
        if (entry.isVolume)
            fVolumeFolders[entry.diskFS] = entry.path;
    }
}

std::string ImageSession::GetVolumeFolder(const DiskFS* pDiskFS)
{
    if (!fEntriesBuilt)
        BuildEntries();
    auto it = fVolumeFolders.find(pDiskFS);
    return it != fVolumeFolders.end() ? it->second : std::string();
}

long ImageSession::FindEntry(const std::string& path)
{
    size_t start = path.find_first_not_of('/');
    if (start == std::string::npos)
        return -2;
    size_t end = path.find_last_not_of('/');
    const std::string wanted = path.substr(start, end - start + 1);

    const std::vector<CatalogEntry>& entries = GetEntries();
    for (size_t i = 0; i < entries.size(); i++) {
        if (entries[i].path == wanted)
            return (long) i;
    }
    const std::string folded = FoldCase(wanted);
    for (size_t i = 0; i < entries.size(); i++) {
        if (FoldCase(entries[i].path) == folded)
            return (long) i;
    }
    // A component may be written in another form the path rule reads the same ("50%" for "50%25").
    const std::string bytes = UTF8ToMacRoman(wanted);
    for (size_t i = 0; i < entries.size(); i++) {
        const std::string canonical = MacRomanToUTF8(CanonicalTreePath(bytes, VolumeFormat(entries[i].diskFS)));
        if (FoldCase(entries[i].path) == FoldCase(canonical))
            return (long) i;
    }
    return -1;
}

}  // namespace korvane
