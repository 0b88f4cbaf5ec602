/*
 * PreviewTree.cpp: the preview's tree nodes and tree building.
 */
#include "PreviewTree.h"

#include "MacRoman.h"
#include "PreviewTypeConverter.h"

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <cwctype>

namespace Preview {

namespace {

/* UTF-8 as code points; a byte that does not start a well-formed sequence stands for itself. */
std::wstring DecodeUTF8(const std::string& text)
{
    std::wstring out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const unsigned char lead = (unsigned char) text[i];
        const size_t extra = lead >= 0xf0 ? 3 : lead >= 0xe0 ? 2 : lead >= 0xc0 ? 1 : 0;
        uint32_t cp = extra == 0 ? lead : (uint32_t) (lead & (0x3f >> extra));
        bool wellFormed = i + extra < text.size();
        for (size_t k = 1; wellFormed && k <= extra; k++) {
            const unsigned char cont = (unsigned char) text[i + k];
            wellFormed = (cont & 0xc0) == 0x80;
            cp = cp << 6 | (cont & 0x3f);
        }
        if (!wellFormed) {
            out += (wchar_t) lead;
            i++;
        } else {
            out += (wchar_t) cp;
            i += extra + 1;
        }
    }
    return out;
}

/* A key whose plain ordering is the locale's case-insensitive ordering of the text. */
std::wstring CollationKey(const std::string& text)
{
    std::wstring folded = DecodeUTF8(text);
    for (wchar_t& ch : folded)
        ch = (wchar_t) towlower((wint_t) ch);
    const size_t need = wcsxfrm(nullptr, folded.c_str(), 0);
    if (need == (size_t) -1)
        return folded;
    std::wstring key(need + 1, L'\0');
    wcsxfrm(key.data(), folded.c_str(), key.size());
    key.resize(need);
    return key;
}

std::string LastComponent(const std::string& path)
{
    size_t end = path.size();
    while (end > 0 && path[end - 1] == '/')
        end--;
    const size_t slash = end == 0 ? std::string::npos : path.rfind('/', end - 1);
    const size_t start = slash == std::string::npos ? 0 : slash + 1;
    return path.substr(start, end - start);
}

/* The path with one more component ("" and "X" give "X", "A/" and "X" give "A/X"). */
std::string AppendComponent(std::string path, const std::string& name)
{
    while (!path.empty() && path.back() == '/')
        path.pop_back();
    return path.empty() ? name : path + "/" + name;
}

}  // namespace

/* ---------------------------------------------------------------------------------------------- */

BaseTreeObject::BaseTreeObject() : fNodeTitle("Untitled"), fChildren(std::in_place)
{
}

std::vector<std::string> BaseTreeObject::keysForEncoding() const
{
    return { "isLeaf", "children", "parentObject" };
}

void BaseTreeObject::setIsLeaf(bool leaf)
{
    fIsLeaf = leaf;
    if (leaf)
        fChildren.reset();
    else if (!fChildren)
        fChildren.emplace();
}

size_t BaseTreeObject::countOfChildren() const
{
    return fChildren ? fChildren->size() : 0;
}

std::shared_ptr<BaseTreeObject> BaseTreeObject::objectInChildrenAtIndex(size_t index) const
{
    if (!fChildren || index >= fChildren->size())
        return nullptr;
    return (*fChildren)[index];
}

/* ---------------------------------------------------------------------------------------------- */

KVNTreeRecord::KVNTreeRecord(const DataRecord* record, uint32_t /*diskFormat*/)
{
    pathName = MacRomanToUTF8(record->pathName != nullptr ? record->pathName : "");
    fileName = LastComponent(pathName);
    isLeaf = record->isLeaf;
    if (isLeaf) {
        const TypeDictionary dict =
            FileTypeConverter::convertFileType(record->fileType, record->auxType, record->fsFormat);
        fileTypeText = dict.fileType;
        auxTypeText = dict.auxType;
    } else {
        fileTypeText = "DIR";
    }
    // A time of 0 is the loader's "no date" (DOS 3.3 keeps none): the page leaves the cell empty
    // rather than show the start of 1970.
    if (record->createWhen != 0)
        creationDateTime = record->createWhen;
    if (record->modWhen != 0)
        modificationDateTime = record->modWhen;
    totalSize = fileSize((uint32_t) record->totalLength);
}

std::string KVNTreeRecord::fileSize(uint32_t size)
{
    static const struct {
        uint32_t unit;
        const char* name;
    } kUnits[] = { { 1u << 30, "GB" }, { 1u << 20, "MB" }, { 1u << 10, "KB" } };
    double value = size;
    const char* unitName = "bytes";
    for (const auto& u : kUnits) {
        if (size >= u.unit) {
            value = (double) size / u.unit;
            unitName = u.name;
            break;
        }
    }
    // One fraction digit at most, and none when it would be zero: 1 KB, 1.5 KB. printf writes the
    // decimal mark of the user's numeric locale.
    char number[64];
    snprintf(number, sizeof(number), "%.1f", value);
    std::string text = number;
    const char* mark = localeconv()->decimal_point;
    const std::string zeroTail = std::string(mark != nullptr && *mark != '\0' ? mark : ".") + "0";
    if (text.size() > zeroTail.size() && text.compare(text.size() - zeroTail.size(), zeroTail.size(), zeroTail) == 0)
        text.resize(text.size() - zeroTail.size());
    return text + " " + unitName;
}

/* ---------------------------------------------------------------------------------------------- */

KVNTreeObject::KVNTreeObject(const KVNTreeRecord& record)
{
    fPathName = record.pathName;
    if (!record.isLeaf && (fPathName.empty() || fPathName.back() != '/'))
        fPathName += "/";
    fFileName = record.fileName;
    fFileTypeText = record.fileTypeText;
    fCreationDateTime = DateText(record.creationDateTime);
    fModificationDateTime = DateText(record.modificationDateTime);
    fTotalSize = record.isLeaf ? record.totalSize : std::string();
    setIsLeaf(record.isLeaf);
    fSortKey = CollationKey(fPathName);
}

std::shared_ptr<KVNTreeObject> KVNTreeObject::rootTreeObject()
{
    KVNTreeRecord record;
    record.pathName = "/";
    record.fileTypeText = "DIR";
    record.isLeaf = false;
    auto root = std::make_shared<KVNTreeObject>(record);
    root->setPathName(std::string());
    root->fFileName.clear();
    root->fKeepsArrivalOrder = true;
    return root;
}

std::vector<std::string> KVNTreeObject::keysForEncoding() const
{
    std::vector<std::string> keys = BaseTreeObject::keysForEncoding();
    for (const char* key : { "fileName", "pathName", "fileTypeText", "creationDateTime", "modificationDateTime",
                             "nodeID", "parentNodeID", "levelNumber" })
        keys.push_back(key);
    return keys;
}

std::string KVNTreeObject::DateText(std::optional<int64_t> when)
{
    if (!when)
        return std::string();
    const time_t t = (time_t) *when;
    struct tm tm;
    if (localtime_r(&t, &tm) == nullptr)
        return std::string();
    char buf[32];
    strftime(buf, sizeof(buf), "%Y-%m-%d", &tm);
    return buf;
}

void KVNTreeObject::setPathName(const std::string& path)
{
    fPathName = path;
    fSortKey = CollationKey(fPathName);
}

int KVNTreeObject::compare(const KVNTreeObject& other) const
{
    const int cmp = fSortKey.compare(other.fSortKey);
    return cmp < 0 ? -1 : (cmp > 0 ? 1 : 0);
}

KVNTreeObject* KVNTreeObject::childAt(size_t index) const
{
    return static_cast<KVNTreeObject*>(objectInChildrenAtIndex(index).get());
}

bool KVNTreeObject::addChildObject(std::shared_ptr<KVNTreeObject> child)
{
    if (!fChildren || !child)
        return false;
    child->setParentObject(this);
    if (fKeepsArrivalOrder) {
        fChildren->push_back(std::move(child));
        return true;
    }
    // Inserting after the last child that does not sort after the new one gives the order a stable
    // re-sort after appending would give.
    auto pos = std::upper_bound(fChildren->begin(), fChildren->end(), child.get(),
                                [](const KVNTreeObject* node, const std::shared_ptr<BaseTreeObject>& b) {
                                    return node->compare(static_cast<const KVNTreeObject&>(*b)) < 0;
                                });
    fChildren->insert(pos, std::move(child));
    return true;
}

KVNTreeObject* KVNTreeObject::childDirectoryWithName(const std::string& name, bool createIfNotPresent)
{
    if (fChildren) {
        for (const auto& c : *fChildren) {
            auto* node = static_cast<KVNTreeObject*>(c.get());
            if (!node->isLeaf() && node->fFileName == name)
                return node;
        }
    }
    if (!createIfNotPresent || fIsLeaf)
        return nullptr;

    KVNTreeRecord record;
    record.pathName = AppendComponent(fPathName, name) + "/";
    record.fileName = name;
    record.fileTypeText = "DIR";
    record.isLeaf = false;
    auto folder = std::make_shared<KVNTreeObject>(record);
    KVNTreeObject* result = folder.get();
    if (!addChildObject(std::move(folder)))
        return nullptr;
    return result;
}

bool KVNTreeObject::addToRootObject(KVNTreeObject* root)
{
    // The node's own path without its last component; a folder's trailing "/" does not count.
    std::string path = fPathName;
    while (!path.empty() && path.back() == '/')
        path.pop_back();
    const size_t slash = path.rfind('/');
    const std::string parentPath = slash == std::string::npos ? std::string() : path.substr(0, slash);

    KVNTreeObject* folder = root;
    size_t start = 0;
    while (folder != nullptr && start < parentPath.size()) {
        size_t end = parentPath.find('/', start);
        if (end == std::string::npos)
            end = parentPath.size();
        if (end > start)
            folder = folder->childDirectoryWithName(parentPath.substr(start, end - start), true);
        start = end + 1;
    }
    if (folder == nullptr)
        return false;
    return folder->addChildObject(shared_from_this());
}

std::vector<std::shared_ptr<KVNTreeObject>>
KVNTree::buildMultipleRoots(const std::vector<std::shared_ptr<KVNTreeObject>>& nodes)
{
    std::shared_ptr<KVNTreeObject> root = KVNTreeObject::rootTreeObject();
    for (const auto& node : nodes)
        node->addToRootObject(root.get());
    std::vector<std::shared_ptr<KVNTreeObject>> top;
    top.reserve(root->countOfChildren());
    for (size_t i = 0; i < root->countOfChildren(); i++) {
        auto node = std::static_pointer_cast<KVNTreeObject>(root->objectInChildrenAtIndex(i));
        node->setParentObject(nullptr);
        top.push_back(std::move(node));
    }
    return top;
}

}  // namespace Preview
