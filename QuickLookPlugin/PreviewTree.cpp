/*
 * PreviewTree.cpp: what the preview's tree does differently from the application's.
 */
#include "PreviewTree.h"

#include "PreviewTypeConverter.h"

#include <clocale>
#include <cstdio>

namespace Preview {

// Adds the preview's texts and node type on top of the application's tree. A record gets its type
// and size texts here, a KVNTreeObject copies what it shows, and buildMultipleRoots hands the
// nodes to the base tree builder under a temporary root. The builder works with base pointers, so
// each node it meets, made-up folders included, has to be a preview node for the casts back to
// hold.
KVNTreeRecord::KVNTreeRecord(const DataRecord* record, uint32_t diskFormat) : ::KVNTreeRecord(record, diskFormat)
{
    if (isLeaf) {
        const TypeDictionary dict =
            FileTypeConverter::convertFileType(record->fileType, record->auxType, record->fsFormat);
        fileTypeText = dict.fileType;
        auxTypeText = dict.auxType;
    }
    totalSize = fileSize((uint32_t) record->totalLength);
}

std::string KVNTreeRecord::fileSize(uint32_t size)
{
    static const struct {
        // Largest unit first, since the first match ends the loop. The unit is chosen before
        // rounding: 2560 gives 2.5 KB, and 1048575 stays in KB and prints as 1024 KB.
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
    // Has to use the same decimal mark as snprintf, or the zero would stay. Byte counts lose their
    // fraction here too: 512.0 becomes 512.
    const std::string zeroTail = std::string(mark != nullptr && *mark != '\0' ? mark : ".") + "0";
    if (text.size() > zeroTail.size() && text.compare(text.size() - zeroTail.size(), zeroTail.size(), zeroTail) == 0)
        text.resize(text.size() - zeroTail.size());
    return text + " " + unitName;
}

/* ---------------------------------------------------------------------------------------------- */

KVNTreeObject::KVNTreeObject(const KVNTreeRecord& record) : ::KVNTreeObject(record)
{
    // The record has a size text for folders as well; it is dropped here.
    fTotalSize = record.isLeaf ? record.totalSize : std::string();
}

std::shared_ptr<KVNTreeObject> KVNTreeObject::rootTreeObject()
{
    KVNTreeRecord record;
    record.fileTypeText = "DIR";
    record.isLeaf = false;
    auto root = std::make_shared<KVNTreeObject>(record);
    root->setPathName(std::string());
    root->setFileName(std::string());
    root->fKeepsArrivalOrder = true;
    return root;
}

// Overrides the base method so that made-up folders are preview nodes too, which the unchecked
// casts in childAt and parent rely on. The name is appended to this node's path with nothing put
// between them; under the empty root path the name alone is the path.
std::shared_ptr<::KVNTreeObject> KVNTreeObject::MakeFolder(const std::string& name) const
{
    KVNTreeRecord record;
    record.pathName = pathName().empty() ? name : pathName() + name;
    record.fileName = name;
    record.displayName = name;
    record.fileTypeText = "DIR";
    record.isLeaf = false;
    return std::make_shared<KVNTreeObject>(record);
}

std::vector<std::string> KVNTreeObject::keysForEncoding() const
{
    // Starts from the BaseTreeObject list, not that of the direct base class, so the keys added
    // below are the full set for a tree node.
    std::vector<std::string> keys = BaseTreeObject::keysForEncoding();
    for (const char* key : { "fileName", "pathName", "fileTypeText", "creationDateTime", "modificationDateTime",
                             "nodeID", "parentNodeID", "levelNumber" })
        keys.push_back(key);
    return keys;
}

std::vector<std::shared_ptr<KVNTreeObject>>
KVNTree::buildMultipleRoots(const std::vector<std::shared_ptr<KVNTreeObject>>& nodes)
{
    // Every node of this tree is a preview node: the records', the root and the made-up folders.
    const std::vector<std::shared_ptr<::KVNTreeObject>> top = ::KVNTree::buildUnder(
        KVNTreeObject::rootTreeObject(), std::vector<std::shared_ptr<::KVNTreeObject>>(nodes.begin(), nodes.end()));
    std::vector<std::shared_ptr<KVNTreeObject>> out;
    out.reserve(top.size());
    // The cast is unchecked and shares ownership with the builder's pointers, so the nodes outlive
    // the temporary root.
    for (const auto& node : top)
        out.push_back(std::static_pointer_cast<KVNTreeObject>(node));
    return out;
}

}  // namespace Preview
