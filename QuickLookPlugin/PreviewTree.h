/*
 * PreviewTree.h: the preview's variant of the application's folder tree (KVNTree.h), as a thin
 * layer over it: only what the page needs differently. Its KVNTreeRecord takes the preview's type
 * texts and adds the size text; its KVNTreeObject adds the row identifiers the page numbering gives
 * it, has an empty root that keeps the top-level entries in the image's catalog order (a folder
 * that has no record of its own stands where its first content came), and makes up folders with
 * no dates of their own.
 *
 * Paths, sorting inside folders and the path rule for names are the application tree's.
 *
 * Calls the application's tree and the preview type texts. Called by the preview document.
 */
#ifndef KORVANE_QUICKLOOK_PREVIEWTREE_H
#define KORVANE_QUICKLOOK_PREVIEWTREE_H

#include "KVNTree.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Preview {

using BaseTreeObject = ::BaseTreeObject;

/* The page texts of one DataRecord, built once. */
class KVNTreeRecord : public ::KVNTreeRecord {
public:
    KVNTreeRecord() = default;
    /* The format argument is not used: the record's own fsFormat decides the type texts. */
    KVNTreeRecord(const DataRecord* record, uint32_t diskFormat);

    /* "1023 bytes", "1.5 KB", "1 MB", "2 GB": at most one fraction digit, the locale's decimal mark. */
    static std::string fileSize(uint32_t size);

    std::string totalSize;  // fileSize of the record's totalLength
};

/* One node of the previewed tree. */
class KVNTreeObject : public ::KVNTreeObject {
public:
    KVNTreeObject() = default;
    explicit KVNTreeObject(const KVNTreeRecord& record);

    /* A new, empty folder node with an empty path that keeps its children in arrival order. */
    static std::shared_ptr<KVNTreeObject> rootTreeObject();

    std::vector<std::string> keysForEncoding() const override;

    /* A child as a preview node; null past the end or on a leaf. */
    KVNTreeObject* childAt(size_t index) const { return static_cast<KVNTreeObject*>(::KVNTreeObject::childAt(index)); }
    KVNTreeObject* parent() const { return static_cast<KVNTreeObject*>(fParentObject); }

    const std::string& creationDateTime() const { return creationDate(); }
    const std::string& modificationDateTime() const { return modificationDate(); }
    const std::string& totalSize() const { return fTotalSize; }

    /* Row identifiers, empty until the page numbers the tree; levelNumber counts from 0 at the top. */
    const std::string& nodeID() const { return fNodeID; }
    void setNodeID(const std::string& id) { fNodeID = id; }
    const std::string& parentNodeID() const { return fParentNodeID; }
    void setParentNodeID(const std::string& id) { fParentNodeID = id; }
    unsigned levelNumber() const { return fLevelNumber; }
    void setLevelNumber(unsigned level) { fLevelNumber = level; }

protected:
    /* A made-up folder of the page: no dates, no size. */
    std::shared_ptr<::KVNTreeObject> MakeFolder(const std::string& name) const override;

private:
    std::string fTotalSize;
    std::string fNodeID;
    std::string fParentNodeID;
    unsigned fLevelNumber = 0;
};

class KVNTree {
public:
    /* The top-level nodes in catalog order, with no parent; the root that collected them is dropped. */
    static std::vector<std::shared_ptr<KVNTreeObject>>
    buildMultipleRoots(const std::vector<std::shared_ptr<KVNTreeObject>>& nodes);
};

}  // namespace Preview

#endif  // KORVANE_QUICKLOOK_PREVIEWTREE_H
