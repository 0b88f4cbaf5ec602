/*
 * KVNTree.cpp: tree nodes and tree building.
 */
#include "KVNTree.h"

#include "FileTypeConverter.h"
#include "MacRoman.h"
#include "StoredNames.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string_view>
#include <unordered_map>

namespace {

// Turns catalog records into a sorted folder tree. A DataRecord becomes a KVNTreeRecord with
// decoded path, types, access and dates, and a KVNTreeObject takes those values over as display
// texts. KVNTree::build files each node below a temporary root by walking its path, creating
// absent folders on the way. A folder's own record has to come before the records inside it,
// because a folder made for a path is not merged with a node added later. Lists own their children
// through shared pointers, while the parent link is a raw pointer that must be kept in step.
constexpr uint32_t kDirectoryType = 0x0F;

/* The path with one more component, as a host path join does it ("/" + "A" is "/A"). */
std::string AppendComponent(std::string path, const std::string& name)
{
    // A folder path already ends in a slash; removing it first lets "DOCS/" and "CHAP1" join as
    // "DOCS/CHAP1". A lone "/" is kept.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    if (path.empty())
        return name;
    if (path == "/")
        return "/" + name;
    return path + "/" + name;
}

std::string_view LastComponent(std::string_view path)
{
    size_t end = path.size();
    while (end > 1 && path[end - 1] == '/')
        end--;
    size_t slash = path.rfind('/', end == 0 ? 0 : end - 1);
    if (slash == std::string_view::npos)
        return path.substr(0, end);
    return path.substr(slash + 1, end - slash - 1);
}

/* The order of two byte keys, as CompareSortKeys gives it for their characters (all below 0x80)
 * as wide texts: eight bytes at a time, read as big-endian numbers so that the first differing
 * byte decides. */
inline int CompareNarrowKeys(const char* a, size_t aLength, const char* b, size_t bLength)
{
    const size_t common = std::min(aLength, bLength);
    size_t i = 0;
    for (; i + 8 <= common; i += 8) {
        uint64_t x, y;
        memcpy(&x, a + i, 8);
        memcpy(&y, b + i, 8);
        if (x != y) {
            x = __builtin_bswap64(x);
            y = __builtin_bswap64(y);
            return x < y ? -1 : 1;
        }
    }
    for (; i < common; i++) {
        if (a[i] != b[i])
            return (unsigned char) a[i] < (unsigned char) b[i] ? -1 : 1;
    }
    return aLength < bLength ? -1 : (aLength > bLength ? 1 : 0);
}

/* The order of the children of a folder: their whole paths' collation keys. */
int CompareSortKeys(std::wstring_view a, std::wstring_view b)
{
    const int cmp = a.compare(b);
    return cmp < 0 ? -1 : (cmp > 0 ? 1 : 0);
}

DataRecord EmptyFolderRecord()
{
    // Static, because the returned record holds only a pointer to it.
    static char kEmpty[] = "";
    DataRecord rec = {};
    rec.pathName = kEmpty;
    rec.fileType = kDirectoryType;
    rec.isLeaf = false;
    return rec;
}

}  // namespace

/* ---------------------------------------------------------------------------------------------- */

BaseTreeObject::BaseTreeObject() : fNodeTitle("Untitled"), fChildren(std::vector<std::shared_ptr<BaseTreeObject>>())
{
}

void BaseTreeObject::CopyBaseInto(BaseTreeObject* target) const
{
    target->fNodeTitle = fNodeTitle;
    target->fIsLeaf = fIsLeaf;
    // The copy names the source's parent but is not entered in that parent's list.
    target->fParentObject = fParentObject;
    if (fChildren) {
        target->fChildren.emplace();
        for (const auto& child : *fChildren) {
            // copy() is virtual, so each child keeps its own class; the parent link it brings
            // along still names the source node and is replaced next.
            std::shared_ptr<BaseTreeObject> c = child->copy();
            c->fParentObject = target;
            target->fChildren->push_back(std::move(c));
        }
    } else {
        target->fChildren.reset();
    }
}

std::shared_ptr<BaseTreeObject> BaseTreeObject::copy() const
{
    auto node = std::make_shared<BaseTreeObject>();
    CopyBaseInto(node.get());
    return node;
}

std::vector<std::string> BaseTreeObject::keysForEncoding() const
{
    return { "isLeaf", "children", "parentObject" };
}

void BaseTreeObject::setChildren(const std::vector<std::shared_ptr<BaseTreeObject>>* children)
{
    if (children == nullptr) {
        fChildren.reset();
        return;
    }
    // Collected in a local list first, so a caller may pass this node's own children(): it is read
    // to the end before fChildren is replaced.
    std::vector<std::shared_ptr<BaseTreeObject>> copies;
    for (const auto& child : *children) {
        std::shared_ptr<BaseTreeObject> c = child->copy();
        c->fParentObject = this;
        copies.push_back(std::move(c));
    }
    fChildren = std::move(copies);
}

void BaseTreeObject::setIsLeaf(std::optional<bool> leaf)
{
    fIsLeaf = leaf.value_or(false);
    if (fIsLeaf)
        fChildren.reset();
    else if (!fChildren)
        fChildren.emplace();
}

size_t BaseTreeObject::countOfChildren() const
{
    return fIsLeaf || !fChildren ? 0 : fChildren->size();
}

std::shared_ptr<BaseTreeObject> BaseTreeObject::objectInChildrenAtIndex(size_t index) const
{
    if (fIsLeaf || !fChildren || index >= fChildren->size())
        return nullptr;
    return (*fChildren)[index];
}

// An index equal to the count appends. Neither the parent link nor the sort order is looked after
// here; addChildObject does both.
void BaseTreeObject::insertObject(std::shared_ptr<BaseTreeObject> object, size_t index)
{
    if (fIsLeaf || !fChildren || !object || index > fChildren->size())
        return;
    fChildren->insert(fChildren->begin() + (long) index, std::move(object));
}

// The removed node keeps its parent link, so a caller that still holds the node must reset it
// before this parent goes away.
void BaseTreeObject::removeObjectFromChildrenAtIndex(size_t index)
{
    if (fIsLeaf || !fChildren || index >= fChildren->size())
        return;
    fChildren->erase(fChildren->begin() + (long) index);
}

void BaseTreeObject::replaceObjectInChildrenAtIndex(size_t index, std::shared_ptr<BaseTreeObject> object)
{
    if (fIsLeaf || !fChildren || !object || index >= fChildren->size())
        return;
    (*fChildren)[index] = std::move(object);
}

/* ---------------------------------------------------------------------------------------------- */

KVNTreeRecord::KVNTreeRecord(const DataRecord* record, uint32_t /*diskFormat*/)
{
    // The record's path is already in tree form: "/" between components that keep no "/".
    const std::string bytes = record->pathName != nullptr ? record->pathName : "";
    pathName = MacRomanToUTF8(bytes);
    fileName = LastComponent(pathName);
    displayName = DisplayName(MacRomanToUTF8(NameFromPathComponent(LastComponent(bytes), record->fsFormat)));
    isLeaf = record->isLeaf;
    if (isLeaf) {
        TypeDictionary dict =
            FileTypeConverter::convertFileType(record->fileType, record->auxType, record->fsFormat);
        fileTypeText = dict.fileTypes;
        auxTypeText = dict.auxTypes;
        format = dict.fileSystem;
    } else {
        fileTypeText = "DIR";
    }
    // 0 is a file system without dates (DOS, CP/M): no date, not 1 January 1970.
    if (record->createWhen != 0)
        creationDate = record->createWhen;
    if (record->modWhen != 0)
        modificationDate = record->modWhen;
    size = record->totalLength;
    access = FileTypeConverter::convertAccess(record->access);
}

/* ---------------------------------------------------------------------------------------------- */

KVNTreeObject::KVNTreeObject(const KVNTreeRecord& record)
{
    fPathName = record.isLeaf ? record.pathName : record.pathName + "/";
    fFileName = record.fileName;
    DisplayTexts& texts = EditTexts();
    texts.displayName = record.displayName;
    texts.fileTypeText = record.fileTypeText;
    texts.auxTypeText = record.auxTypeText;
    texts.creationDate = DateText(record.creationDate);
    texts.modificationDate = DateText(record.modificationDate);
    texts.fileSystemTxt = record.format;
    fSize = record.size;
    texts.access = record.isLeaf ? record.access : std::string();
    setIsLeaf(record.isLeaf);
    UpdateSortKey();
}

const KVNTreeObject::DisplayTexts& KVNTreeObject::Texts() const
{
    static const DisplayTexts kNone;
    return fTexts ? *fTexts : kNone;
}

KVNTreeObject::DisplayTexts& KVNTreeObject::EditTexts()
{
    if (!fTexts)
        fTexts = std::make_unique<DisplayTexts>();
    return *fTexts;
}

std::string KVNTreeObject::DateText(std::optional<int64_t> when)
{
    if (!when)
        return std::string();
    time_t t = (time_t) *when;
    struct tm tm;
    // localtime_r returns null when the year does not fit into struct tm; such a time is shown
    // like a missing one.
    if (localtime_r(&t, &tm) == nullptr)
        return std::string();
    char buf[32];
    strftime(buf, sizeof(buf), "%Y-%m-%d", &tm);
    return buf;
}

std::shared_ptr<KVNTreeObject> KVNTreeObject::treeObjectWithRecord(const DataRecord* record)
{
    KVNTreeRecord rec(record, record->fsFormat);
    return std::make_shared<KVNTreeObject>(rec);
}

std::shared_ptr<KVNTreeObject> KVNTreeObject::listingObjectWithRecord(const DataRecord* record)
{
    return listingObject(record->pathName != nullptr ? record->pathName : "", record->isLeaf);
}

std::shared_ptr<KVNTreeObject> KVNTreeObject::listingObject(std::string_view path, bool isLeaf)
{
    auto node = std::make_shared<KVNTreeObject>();
    node->fPathName = MacRomanToUTF8(path);
    node->fFileName = LastComponent(node->fPathName);
    if (!isLeaf)
        node->fPathName += '/';
    node->setIsLeaf(isLeaf);
    node->UpdateSortKey();
    return node;
}

std::shared_ptr<KVNTreeObject> KVNTreeObject::rootTreeObject()
{
    DataRecord rec = EmptyFolderRecord();
    return treeObjectWithRecord(&rec);
}

void KVNTreeObject::CopyInto(KVNTreeObject* target) const
{
    CopyBaseInto(target);
    target->fPathName = fPathName;
    target->fFileName = fFileName;
    target->fTexts = fTexts ? std::make_unique<DisplayTexts>(*fTexts) : nullptr;
    target->fSize = fSize;
    target->fSortKey = fSortKey;
    target->fKeepsArrivalOrder = fKeepsArrivalOrder;
}

std::shared_ptr<BaseTreeObject> KVNTreeObject::copy() const
{
    auto node = std::make_shared<KVNTreeObject>();
    CopyInto(node.get());
    return node;
}

// CopyInto does not read this list, so a new property has to be added in both places.
std::vector<std::string> KVNTreeObject::keysForEncoding() const
{
    std::vector<std::string> keys = BaseTreeObject::keysForEncoding();
    for (const char* key : { "fileName", "pathName", "fileTypeText", "auxTypeText", "creationDate",
                             "modificationDate", "fileSystemTxt", "size", "access" })
        keys.push_back(key);
    return keys;
}

// The node is not moved within its parent's list. Changing the path of a filed node can therefore
// break the order that addChildObject's binary search relies on.
void KVNTreeObject::setPathName(const std::string& path)
{
    fPathName = path;
    UpdateSortKey();
}

void KVNTreeObject::UpdateSortKey()
{
    fSortKey = CollationKey(fPathName);
}

int KVNTreeObject::compare(const KVNTreeObject& other) const
{
    return CompareSortKeys(fSortKey, other.fSortKey);
}

KVNTreeObject* KVNTreeObject::childAt(size_t index) const
{
    // The child itself, without a counted copy of its pointer: walks of large trees call this per node.
    if (fIsLeaf || !fChildren || index >= fChildren->size())
        return nullptr;
    return static_cast<KVNTreeObject*>((*fChildren)[index].get());
}

bool KVNTreeObject::addChildObject(std::shared_ptr<KVNTreeObject> child)
{
    if (fIsLeaf || !fChildren || !child)
        return false;
    child->setParentObject(this);
    if (fKeepsArrivalOrder) {
        fChildren->push_back(std::move(child));
        return true;
    }
    // Inserting after the last node that does not sort after the child keeps the list sorted, as
    // re-sorting after an append would (a stable sort keeps equal nodes in insertion order).
    auto pos = std::upper_bound(fChildren->begin(), fChildren->end(), child,
                                [](const std::shared_ptr<BaseTreeObject>& a, const std::shared_ptr<BaseTreeObject>& b) {
                                    return static_cast<const KVNTreeObject&>(*a).compare(
                                               static_cast<const KVNTreeObject&>(*b)) < 0;
                                });
    fChildren->insert(pos, std::move(child));
    return true;
}

bool KVNTreeObject::AppendChild(std::shared_ptr<KVNTreeObject> child)
{
    if (fIsLeaf || !fChildren || !child)
        return false;
    child->setParentObject(this);
    fChildren->push_back(std::move(child));
    return true;
}

void KVNTreeObject::SortChildrenDeep()
{
    if (fIsLeaf || !fChildren)
        return;
    // The stable sort of the arrival order is the order that inserting each child in turn gives.
    if (!fKeepsArrivalOrder)
        std::stable_sort(fChildren->begin(), fChildren->end(),
                         [](const std::shared_ptr<BaseTreeObject>& a, const std::shared_ptr<BaseTreeObject>& b) {
                             return static_cast<const KVNTreeObject&>(*a).compare(
                                        static_cast<const KVNTreeObject&>(*b)) < 0;
                         });
    for (const auto& child : *fChildren)
        static_cast<KVNTreeObject*>(child.get())->SortChildrenDeep();
}

KVNTreeObject* KVNTreeObject::childDirectoryWithName(const std::string& name, bool createIfNotPresent)
{
    return FindFolder(name, createIfNotPresent, true);
}

KVNTreeObject* KVNTreeObject::FindFolder(const std::string& name, bool createIfNotPresent, bool keepSorted)
{
    // Folders of one name under one parent sort equal, so the first found is the first that came,
    // in arrival order as in sorted order.
    if (fChildren) {
        for (const auto& c : *fChildren) {
            auto* node = static_cast<KVNTreeObject*>(c.get());
            if (!node->isLeaf() && node->fFileName == name)
                return node;
        }
    }
    if (!createIfNotPresent || fIsLeaf)
        return nullptr;
    std::shared_ptr<KVNTreeObject> folder = MakeFolder(name);
    KVNTreeObject* result = folder.get();
    if (!(keepSorted ? addChildObject(std::move(folder)) : AppendChild(std::move(folder))))
        return nullptr;
    return result;
}

std::shared_ptr<KVNTreeObject> KVNTreeObject::MakeFolder(const std::string& name) const
{
    DataRecord rec = EmptyFolderRecord();
    KVNTreeRecord record(&rec, 0);
    record.pathName = AppendComponent(fPathName, name);
    record.fileName = name;
    record.displayName = name;
    record.fileTypeText = "DIR";
    record.auxTypeText.clear();
    record.format.clear();
    record.isLeaf = false;
    record.creationDate.reset();
    record.modificationDate.reset();
    auto folder = std::make_shared<KVNTreeObject>(record);
    DisplayTexts& texts = folder->EditTexts();
    texts.creationDate = creationDate();
    texts.modificationDate = modificationDate();
    texts.fileSystemTxt.clear();
    return folder;
}

namespace {

/* The path of the folder a node goes in: its own path without its last component (a folder's
 * trailing "/" does not count); empty at the top level. */
std::string_view ParentPath(std::string_view nodePath)
{
    std::string_view path = nodePath;
    while (!path.empty() && path.back() == '/')
        path.remove_suffix(1);
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

/* A tree path without the leading "/" of a made-up folder or the trailing "/" of a folder. */
std::string_view CleanTreePath(std::string_view path)
{
    const size_t start = path.find_first_not_of('/');
    if (start == std::string_view::npos)
        return std::string_view();
    return path.substr(start, path.find_last_not_of('/') - start + 1);
}

/* Calls visit with each "/"-separated component of a folder path, empty ones left out, until it returns false. */
template <typename Visit>
bool ForEachComponent(std::string_view path, Visit visit)
{
    size_t start = 0;
    while (start < path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        if (end > start && !visit(path.substr(start, end - start)))
            return false;
        start = end + 1;
    }
    return true;
}

}  // namespace

KVNTreeObject* KVNTreeObject::WalkToFolder(KVNTreeObject* root, std::string_view parentPath, bool keepSorted)
{
    KVNTreeObject* folder = root;
    ForEachComponent(parentPath, [&](std::string_view name) {
        folder = folder->FindFolder(std::string(name), true, keepSorted);
        return folder != nullptr;
    });
    return folder;
}

bool KVNTreeObject::addToRootObject(KVNTreeObject* root)
{
    KVNTreeObject* folder = WalkToFolder(root, ParentPath(fPathName), true);
    if (folder == nullptr)
        return false;
    return folder->addChildObject(std::static_pointer_cast<KVNTreeObject>(shared_from_this()));
}

std::vector<std::shared_ptr<KVNTreeObject>> KVNTree::build(const std::vector<std::shared_ptr<KVNTreeObject>>& nodes)
{
    return buildUnder(KVNTreeObject::rootTreeObject(), nodes);
}

std::vector<std::shared_ptr<KVNTreeObject>> KVNTree::buildUnder(const std::shared_ptr<KVNTreeObject>& root,
                                                                const std::vector<std::shared_ptr<KVNTreeObject>>& nodes)
{
    // Each node is appended to its folder and every folder sorted once at the end, which gives the
    // order that adding the nodes one by one keeps, at a cost per node that does not grow with the
    // folder. The folder of each parent path is kept once found: folders are never removed here,
    // and the first folder of a name stays the one a walk finds.
    std::unordered_map<std::string_view, KVNTreeObject*> folderAt;
    folderAt.reserve(nodes.size() / 4 + 8);
    for (const auto& node : nodes) {
        const std::string_view parentPath = ParentPath(node->fPathName);
        KVNTreeObject* folder;
        if (parentPath.empty()) {
            folder = root.get();
        } else {
            auto it = folderAt.find(parentPath);
            if (it != folderAt.end()) {
                folder = it->second;
            } else {
                folder = KVNTreeObject::WalkToFolder(root.get(), parentPath, false);
                if (folder != nullptr)
                    folderAt.emplace(parentPath, folder);
            }
        }
        if (folder != nullptr)
            folder->AppendChild(node);
    }
    root->SortChildrenDeep();
    std::vector<std::shared_ptr<KVNTreeObject>> top;
    top.reserve(root->countOfChildren());
    for (size_t i = 0; i < root->countOfChildren(); i++) {
        auto node = std::static_pointer_cast<KVNTreeObject>(root->objectInChildrenAtIndex(i));
        node->setParentObject(nullptr);
        top.push_back(std::move(node));
    }
    return top;
}

/* ---------------------------------------------------------------------------------------------- */

namespace {

constexpr size_t kListingBlock = 64 * 1024;

}  // namespace

KVNListing::KVNListing(size_t expected)
{
    fNodes.reserve(expected + 64);  // the root and a few made-up folders
    // The collecting root, as KVNTree::build's: a folder at "/".
    AddNode("/", false, 1, 0, false, -1);
}

template <typename Char>
Char* KVNListing::Allocate(size_t count)
{
    const size_t bytes = count * sizeof(Char);
    size_t pad = (alignof(Char) - (uintptr_t) fFree % alignof(Char)) % alignof(Char);
    if (fFree == nullptr || pad + bytes > fFreeLeft) {
        const size_t size = std::max(kListingBlock, bytes + alignof(Char));
        fBlocks.push_back(std::make_unique_for_overwrite<char[]>(size));
        fFree = fBlocks.back().get();
        fFreeLeft = size;
        pad = (alignof(Char) - (uintptr_t) fFree % alignof(Char)) % alignof(Char);
    }
    auto* at = reinterpret_cast<Char*>(fFree + pad);
    fFree += pad + bytes;
    fFreeLeft -= pad + bytes;
    return at;
}

template <typename Char>
std::basic_string_view<Char> KVNListing::Store(std::basic_string_view<Char> text)
{
    Char* at = Allocate<Char>(text.size());
    std::copy(text.begin(), text.end(), at);
    return std::basic_string_view<Char>(at, text.size());
}

uint32_t KVNListing::AddNode(std::string_view pathName, bool stored, size_t nameAt, size_t nameLength, bool isLeaf,
                             long record)
{
    Node node;
    const std::string_view path = stored ? pathName : Store(pathName);
    node.path = path.data();
    node.pathLength = (uint32_t) path.size();
    node.nameAt = (uint32_t) nameAt;
    node.nameLength = (uint32_t) nameLength;
    // An ASCII path's key in a code-point locale is its lowered bytes, kept a byte each.
    char* key = Allocate<char>(pathName.size());
    if (fCollator.WriteQuickKey(pathName, key)) {
        node.key = key;
        node.keyLength = (uint32_t) pathName.size();
        node.narrowKey = 1;
    } else {
        // The room taken stays unused: a key of another form is stored whole.
        fKey.clear();
        fCollator.AppendKey(&fKey, pathName);
        const std::wstring_view stored = Store(std::wstring_view(fKey));
        node.key = stored.data();
        node.keyLength = (uint32_t) stored.size();
        node.narrowKey = 0;
    }
    node.record = (int32_t) record;
    node.folder = isLeaf ? kNoFolder : (uint32_t) fChildren.size();
    if (!isLeaf)
        fChildren.emplace_back();
    fNodes.push_back(node);
    return (uint32_t) (fNodes.size() - 1);
}

uint32_t KVNListing::FindFolder(uint32_t parent, std::string_view name)
{
    // The first folder of the name that came, as KVNTreeObject::FindFolder finds it.
    for (uint32_t child : fChildren[fNodes[parent].folder]) {
        if (fNodes[child].folder != kNoFolder && fNodes[child].fileName() == name)
            return child;
    }
    // A folder with no record, named as KVNTreeObject::MakeFolder names it.
    const std::string path = AppendComponent(std::string(fNodes[parent].pathName()), std::string(name)) + "/";
    const uint32_t folder = AddNode(path, false, path.size() - 1 - name.size(), name.size(), false, -1);
    fChildren[fNodes[parent].folder].push_back(folder);
    return folder;
}

uint32_t KVNListing::WalkToFolder(std::string_view parentPath)
{
    uint32_t folder = 0;
    ForEachComponent(parentPath, [&](std::string_view name) {
        folder = FindFolder(folder, name);
        return true;
    });
    return folder;
}

void KVNListing::add(std::string_view path, bool isLeaf, long record)
{
    // The node listingObject makes: the path as UTF-8, a folder's with "/" after it. An ASCII
    // path, which reads the same in both, goes straight into the blocks.
    std::string_view pathName;
    bool stored = false;
    if (std::all_of(path.begin(), path.end(), [](char c) { return (unsigned char) c < 0x80; })) {
        char* at = Allocate<char>(path.size() + (isLeaf ? 0 : 1));
        std::copy(path.begin(), path.end(), at);
        if (!isLeaf)
            at[path.size()] = '/';
        pathName = std::string_view(at, path.size() + (isLeaf ? 0 : 1));
        stored = true;
    } else {
        fPath.clear();
        AppendMacRomanAsUTF8(&fPath, path);
        if (!isLeaf)
            fPath += '/';
        pathName = fPath;
    }
    const std::string_view fileName = LastComponent(pathName.substr(0, pathName.size() - (isLeaf ? 0 : 1)));
    const size_t nameAt = (size_t) (fileName.data() - pathName.data());
    const uint32_t node = AddNode(pathName, stored, nameAt, fileName.size(), isLeaf, record);
    // Filed in its folder as KVNTree::buildUnder files it.
    const std::string_view parentPath = ParentPath(fNodes[node].pathName());
    uint32_t folder = 0;
    if (!parentPath.empty() && parentPath == fLastParentPath) {
        // Entries of one folder mostly come one after another.
        folder = fLastFolder;
    } else if (!parentPath.empty()) {
        auto it = fFolderAt.find(parentPath);
        if (it != fFolderAt.end()) {
            folder = it->second;
        } else {
            folder = WalkToFolder(parentPath);
            fFolderAt.emplace(parentPath, folder);
        }
        fLastParentPath = parentPath;
        fLastFolder = folder;
    }
    fChildren[fNodes[folder].folder].push_back(node);
}

uint32_t KVNListing::CountSubtree(uint32_t node)
{
    uint32_t count = 1;
    if (fNodes[node].folder != kNoFolder) {
        for (uint32_t child : fChildren[fNodes[node].folder])
            count += CountSubtree(child);
    }
    fSubtree[node] = count;
    return count;
}

int KVNListing::CompareNodeKeys(const Node& a, const Node& b)
{
    if (!a.narrowKey && !b.narrowKey)
        return CompareSortKeys(std::wstring_view((const wchar_t*) a.key, a.keyLength),
                               std::wstring_view((const wchar_t*) b.key, b.keyLength));
    // Characters below 0x80 order the same as bytes and as wide characters.
    if (a.narrowKey && b.narrowKey)
        return CompareNarrowKeys((const char*) a.key, a.keyLength, (const char*) b.key, b.keyLength);
    // One of each: the narrow key's bytes compared as the wide characters they stand for.
    auto at = [](const Node& n, size_t i) {
        return n.narrowKey ? (wchar_t) ((const unsigned char*) n.key)[i] : ((const wchar_t*) n.key)[i];
    };
    const size_t common = std::min<size_t>(a.keyLength, b.keyLength);
    for (size_t i = 0; i < common; i++) {
        const wchar_t x = at(a, i), y = at(b, i);
        if (x != y)
            return x < y ? -1 : 1;
    }
    return a.keyLength < b.keyLength ? -1 : (a.keyLength > b.keyLength ? 1 : 0);
}

void KVNListing::Walk(uint32_t node, int depth, long parentRecord, size_t* pIndex,
                      const std::function<void(const Entry&)>& visit)
{
    Entry entry;
    entry.path = CleanTreePath(fNodes[node].pathName());
    entry.name = fNodes[node].fileName();
    entry.depth = depth;
    entry.isLeaf = fNodes[node].folder == kNoFolder;
    entry.record = fNodes[node].record;
    entry.parentRecord = parentRecord;
    entry.subtreeEnd = *pIndex + fSubtree[node];
    visit(entry);
    ++*pIndex;
    if (fNodes[node].folder != kNoFolder) {
        for (uint32_t child : fChildren[fNodes[node].folder])
            Walk(child, depth + 1, fNodes[node].record, pIndex, visit);
    }
}

void KVNListing::build(const std::function<void(const Entry&)>& visit)
{
    // Each folder sorted once, ties in arrival order, as KVNTreeObject::SortChildrenDeep sorts; a
    // folder that came in order (as a catalog kept in key order gives it) is left as it is.
    const auto before = [this](uint32_t a, uint32_t b) {
        const Node& x = fNodes[a];
        const Node& y = fNodes[b];
        if (x.narrowKey && y.narrowKey)
            return CompareNarrowKeys((const char*) x.key, x.keyLength, (const char*) y.key, y.keyLength) < 0;
        return CompareNodeKeys(x, y) < 0;
    };
    for (std::vector<uint32_t>& children : fChildren) {
        if (!std::is_sorted(children.begin(), children.end(), before))
            std::stable_sort(children.begin(), children.end(), before);
    }
    fSubtree.assign(fNodes.size(), 0);
    size_t index = 0;
    for (uint32_t top : fChildren[fNodes[0].folder]) {
        CountSubtree(top);
        Walk(top, 0, -1, &index, visit);
    }
}
