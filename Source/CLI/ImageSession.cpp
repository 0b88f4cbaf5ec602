/*
 * ImageSession.cpp: opening an image for a verb and building its listing tree.
 */
#include "ImageSession.h"

#include "KVNReader.h"
#include "MacRoman.h"
#include "StoredNames.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

using namespace DiskImgLib;

namespace korvane {

namespace {

struct Node {
    std::string name;
    bool isDir = false;
    bool isVolume = false;
    A2File* file = nullptr;
    DiskFS* diskFS = nullptr;
    std::vector<size_t> children;
    std::map<std::string, size_t> dirByName;  // first child folder of each name
    std::string path;
};

/* The entry's path components as the tree writes them; empty names show as the loader shows them. */
std::vector<std::string> SplitPath(const A2File* pFile)
{
    const uint32_t fsFormat = VolumeFormat(pFile->GetDiskFS());
    std::vector<std::string> comps = StoredComponents(pFile);
    for (std::string& comp : comps)
        comp = comp.empty() ? std::string(kBlankFileName) : MacRomanToUTF8(PathComponentFromName(comp, fsFormat));
    return comps;
}

class TreeBuilder {
public:
    TreeBuilder()
    {
        Node root;
        root.isDir = true;
        fNodes.push_back(std::move(root));
    }

    void AddVolume(DiskFS* pDiskFS, size_t base, std::map<const DiskFS*, std::string>* pFolders)
    {
        for (A2File* pFile = pDiskFS->GetNextFile(nullptr); pFile != nullptr; pFile = pDiskFS->GetNextFile(pFile)) {
            if (pFile->IsVolumeDirectory())
                continue;
            const std::vector<std::string> comps = SplitPath(pFile);
            size_t cur = base;
            for (size_t i = 0; i + 1 < comps.size(); i++)
                cur = ChildFolder(cur, comps[i], pDiskFS);
            const std::string& last = comps.back();
            if (pFile->IsDirectory()) {
                // A folder met before its own entry (synthesised) takes the entry over.
                auto it = fNodes[cur].dirByName.find(last);
                if (it != fNodes[cur].dirByName.end() && fNodes[it->second].file == nullptr &&
                    !fNodes[it->second].isVolume) {
                    fNodes[it->second].file = pFile;
                    continue;
                }
                AddChild(cur, last, true, false, pFile, pDiskFS);
            } else {
                AddChild(cur, last, false, false, pFile, pDiskFS);
            }
        }

        // Each volume inside gets the folder the document shows it as.
        for (DiskFS::SubVolume* pSub = pDiskFS->GetNextSubVolume(nullptr); pSub != nullptr;
             pSub = pDiskFS->GetNextSubVolume(pSub)) {
            DiskFS* pSubFS = pSub->GetDiskFS();
            auto it = fFolderNames.find(pSubFS);
            if (pSubFS == nullptr || it == fFolderNames.end())
                continue;
            const size_t idx = AddChild(base, it->second, true, true, nullptr, pSubFS);
            (*pFolders)[pSubFS] = fNodes[idx].path;
            AddVolume(pSubFS, idx, pFolders);
        }
    }

    /* The names of the volumes' folders, from the catalog's naming of the image's volumes. */
    void NameSubVolumes(DiskFS* pRootFS)
    {
        for (const SubVolumeFolder& folder : ListSubVolumeFolders(pRootFS))
            fFolderNames[folder.diskFS] = MacRomanToUTF8(folder.name);
    }

    /* The tree in pre-order, each folder's children in the outline's order. */
    std::vector<CatalogEntry> Flatten()
    {
        for (Node& node : fNodes)
            SortChildren(node);

        std::vector<CatalogEntry> entries;
        entries.reserve(fNodes.size());
        struct Frame {
            size_t node;
            size_t next;
            long entryIdx;
        };
        std::vector<Frame> stack;
        stack.push_back({ 0, 0, -1 });
        while (!stack.empty()) {
            Frame& top = stack.back();
            const Node& node = fNodes[top.node];
            if (top.next == node.children.size()) {
                if (top.entryIdx >= 0)
                    entries[top.entryIdx].subtreeEnd = entries.size();
                stack.pop_back();
                continue;
            }
            const size_t childIdx = node.children[top.next++];
            const Node& child = fNodes[childIdx];
            CatalogEntry entry;
            entry.path = child.path;
            entry.name = child.name;
            entry.depth = (int) stack.size() - 1;
            entry.isDir = child.isDir;
            entry.isVolume = child.isVolume;
            entry.file = child.file;
            entry.diskFS = child.diskFS;
            entry.subtreeEnd = entries.size() + 1;  // a folder's end is set when its walk ends
            entries.push_back(std::move(entry));
            if (child.isDir)
                stack.push_back({ childIdx, 0, (long) entries.size() - 1 });
        }
        return entries;
    }

private:
    size_t AddChild(size_t parent, const std::string& name, bool isDir, bool isVolume, A2File* pFile, DiskFS* pDiskFS)
    {
        Node node;
        node.name = name;
        node.isDir = isDir;
        node.isVolume = isVolume;
        node.file = pFile;
        node.diskFS = pDiskFS;
        node.path = fNodes[parent].path.empty() ? name : fNodes[parent].path + "/" + name;
        const size_t idx = fNodes.size();
        fNodes.push_back(std::move(node));
        fNodes[parent].children.push_back(idx);
        if (isDir)
            fNodes[parent].dirByName.emplace(name, idx);
        return idx;
    }

    size_t ChildFolder(size_t parent, const std::string& name, DiskFS* pDiskFS)
    {
        auto it = fNodes[parent].dirByName.find(name);
        if (it != fNodes[parent].dirByName.end())
            return it->second;
        return AddChild(parent, name, true, false, nullptr, pDiskFS);
    }

    /* Two sub-volumes of one name would merge into one folder; the later ones get a number. */
    /* Children ordered by their whole paths, folders with a trailing "/", case-insensitively. */
    void SortChildren(Node& node)
    {
        std::vector<std::pair<std::string, size_t>> keyed;
        keyed.reserve(node.children.size());
        for (size_t child : node.children)
            keyed.emplace_back(FoldCase(fNodes[child].path + (fNodes[child].isDir ? "/" : "")), child);
        std::stable_sort(keyed.begin(), keyed.end(), [this](const auto& a, const auto& b) {
            const int c = strcoll(a.first.c_str(), b.first.c_str());
            if (c != 0)
                return c < 0;
            return fNodes[a.second].path < fNodes[b.second].path;
        });
        for (size_t i = 0; i < keyed.size(); i++)
            node.children[i] = keyed[i].second;
    }

    std::vector<Node> fNodes;
    std::map<const DiskFS*, std::string> fFolderNames;
};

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
        dierr = fpDiskFS->Initialize(fpDiskImg.get(), DiskFS::kInitModeFull);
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
    if (fpDiskFS == nullptr)
        return;
    TreeBuilder builder;
    fVolumeFolders.clear();
    builder.NameSubVolumes(fpDiskFS.get());
    builder.AddVolume(fpDiskFS.get(), 0, &fVolumeFolders);
    fEntries = builder.Flatten();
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
