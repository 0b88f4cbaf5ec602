/*
 * PreviewTree.h: the preview's folder tree. KVNTreeRecord holds the texts the page shows for one
 * catalog record; KVNTreeObject is one node (a file or a folder) that also carries the row
 * identifiers the page numbering gives it; KVNTree builds the top-level nodes from one load of
 * records, synthesising folders that have no record of their own.
 *
 * Paths use "/" between components; a folder's node path ends in "/". Children of every folder stay
 * sorted by compare(): the whole pathName, case-insensitively under the user's locale. The top-level
 * entries keep the order of the image's catalog (a folder that has no record of its own stands
 * where its first content came).
 *
 * Calls the preview type texts and the Mac OS Roman conversion. Called by the preview document.
 */
#ifndef KORVANE_QUICKLOOK_PREVIEWTREE_H
#define KORVANE_QUICKLOOK_PREVIEWTREE_H

#include "KVNReader.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Preview {

class KVNTreeObject;

/* Generic tree node: children (none for a leaf) and a non-owning link to the parent. */
class BaseTreeObject {
public:
    BaseTreeObject();
    virtual ~BaseTreeObject() = default;
    BaseTreeObject(const BaseTreeObject&) = delete;
    BaseTreeObject& operator=(const BaseTreeObject&) = delete;

    /* The properties an archive of the node would carry; subclasses append their own. */
    virtual std::vector<std::string> keysForEncoding() const;

    const std::string& nodeTitle() const { return fNodeTitle; }
    void setNodeTitle(const std::string& title) { fNodeTitle = title; }

    bool isLeaf() const { return fIsLeaf; }
    /* A leaf drops its children list; a folder gets an empty one. */
    void setIsLeaf(bool leaf);

    BaseTreeObject* parentObject() const { return fParentObject; }
    void setParentObject(BaseTreeObject* parent) { fParentObject = parent; }

    /* On a leaf: a count of 0 and no object. */
    size_t countOfChildren() const;
    std::shared_ptr<BaseTreeObject> objectInChildrenAtIndex(size_t index) const;

protected:
    std::string fNodeTitle;
    std::optional<std::vector<std::shared_ptr<BaseTreeObject>>> fChildren;
    BaseTreeObject* fParentObject = nullptr;
    bool fIsLeaf = false;
};

/* The page texts of one DataRecord, built once. */
class KVNTreeRecord {
public:
    KVNTreeRecord() = default;
    /* The format argument is not used: the record's own fsFormat decides the type texts. */
    KVNTreeRecord(const DataRecord* record, uint32_t diskFormat);

    /* "1023 bytes", "1.5 KB", "1 MB", "2 GB": at most one fraction digit, the locale's decimal mark. */
    static std::string fileSize(uint32_t size);

    std::string pathName;      // Mac OS Roman decoded, every ":" replaced by "/"
    std::string fileName;      // last component of pathName
    bool isLeaf = false;
    std::string fileTypeText;  // "DIR" for a folder
    std::string auxTypeText;   // empty for a folder
    std::optional<int64_t> creationDateTime;  // none when the record has no date (0)
    std::optional<int64_t> modificationDateTime;
    std::string totalSize;     // fileSize of the record's totalLength
};

/* One node of the previewed tree. */
class KVNTreeObject : public BaseTreeObject, public std::enable_shared_from_this<KVNTreeObject> {
public:
    KVNTreeObject() = default;
    explicit KVNTreeObject(const KVNTreeRecord& record);

    /* A new, empty folder node with an empty path, to collect a tree. */
    static std::shared_ptr<KVNTreeObject> rootTreeObject();

    std::vector<std::string> keysForEncoding() const override;

    /*
     * Appends the node and makes this node its parent; false on a leaf. The children stay sorted,
     * except under the collecting root, which keeps them in arrival order.
     */
    bool addChildObject(std::shared_ptr<KVNTreeObject> child);
    /* Files this node under the root, creating missing folders; false when no folder was found. */
    bool addToRootObject(KVNTreeObject* root);
    /* The child folder (not a file) with exactly this name, created when asked. */
    KVNTreeObject* childDirectoryWithName(const std::string& name, bool createIfNotPresent);
    /* <0, 0, >0 ordering of the two whole pathNames, case-insensitive under the user's locale. */
    int compare(const KVNTreeObject& other) const;

    /* A child as a tree node; null past the end or on a leaf. */
    KVNTreeObject* childAt(size_t index) const;
    KVNTreeObject* parent() const { return static_cast<KVNTreeObject*>(fParentObject); }

    const std::string& pathName() const { return fPathName; }
    void setPathName(const std::string& path);
    const std::string& fileName() const { return fFileName; }
    void setFileName(const std::string& name) { fFileName = name; }
    const std::string& fileTypeText() const { return fFileTypeText; }
    const std::string& creationDateTime() const { return fCreationDateTime; }
    const std::string& modificationDateTime() const { return fModificationDateTime; }
    const std::string& totalSize() const { return fTotalSize; }

    /* Row identifiers, empty until the page numbers the tree; levelNumber counts from 0 at the top. */
    const std::string& nodeID() const { return fNodeID; }
    void setNodeID(const std::string& id) { fNodeID = id; }
    const std::string& parentNodeID() const { return fParentNodeID; }
    void setParentNodeID(const std::string& id) { fParentNodeID = id; }
    unsigned levelNumber() const { return fLevelNumber; }
    void setLevelNumber(unsigned level) { fLevelNumber = level; }

    /* "yyyy-MM-dd" of a time in the host's time zone; empty for no time. */
    static std::string DateText(std::optional<int64_t> when);

private:
    std::string fPathName;
    std::string fFileName;
    std::string fFileTypeText;
    std::string fCreationDateTime;
    std::string fModificationDateTime;
    std::string fTotalSize;
    std::string fNodeID;
    std::string fParentNodeID;
    unsigned fLevelNumber = 0;
    bool fKeepsArrivalOrder = false;  // the collecting root
    std::wstring fSortKey;  // collation key of the case-folded pathName
};

class KVNTree {
public:
    /* The top-level nodes in catalog order, with no parent; the root that collected them is dropped. */
    static std::vector<std::shared_ptr<KVNTreeObject>>
    buildMultipleRoots(const std::vector<std::shared_ptr<KVNTreeObject>>& nodes);
};

}  // namespace Preview

#endif  // KORVANE_QUICKLOOK_PREVIEWTREE_H
