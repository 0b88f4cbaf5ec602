/*
 * KVNTree.h: the folder tree of an image. KVNTreeRecord holds the display values of one catalog
 * record; KVNTreeObject is one node of the tree (a file or a folder) with ready-made texts;
 * KVNTree builds the tree from the nodes of one load, synthesising folders that have no record.
 *
 * Paths in the tree use "/" between components and carry no volume name: DOCS/CHAP1; a folder's
 * node path ends in "/". Each component is a stored name written by the path rule of StoredNames.h. Children of every folder stay sorted by compare(): the whole pathName,
 * compared case-insensitively under the user's locale.
 *
 * Calls FileTypeConverter and the Mac OS Roman conversion. Called by the document, the command line
 * and the GUI's item model.
 */
#ifndef KORVANE_MODEL_KVNTREE_H
#define KORVANE_MODEL_KVNTREE_H

#include "KVNReader.h"
#include "StoredNames.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

/* Generic tree node. */
class BaseTreeObject : public std::enable_shared_from_this<BaseTreeObject> {
public:
    BaseTreeObject();
    virtual ~BaseTreeObject() = default;

    /* A deep copy: the children are copied too and point at the copy. */
    virtual std::shared_ptr<BaseTreeObject> copy() const;
    /* The properties that copying transfers; subclasses append their own. */
    virtual std::vector<std::string> keysForEncoding() const;

    const std::string& nodeTitle() const { return fNodeTitle; }
    void setNodeTitle(const std::string& title) { fNodeTitle = title; }

    /* The children list; none for a leaf. */
    const std::vector<std::shared_ptr<BaseTreeObject>>* children() const { return fChildren ? &*fChildren : nullptr; }
    /* Stores a deep copy of the list (each child copied). */
    void setChildren(const std::vector<std::shared_ptr<BaseTreeObject>>* children);

    BaseTreeObject* parentObject() const { return fParentObject; }
    void setParentObject(BaseTreeObject* parent) { fParentObject = parent; }

    bool isLeaf() const { return fIsLeaf; }
    /* No value counts as false. A leaf drops its children list; a folder gets an empty one. */
    void setIsLeaf(std::optional<bool> leaf);

    /* Children accessors; on a leaf they do nothing (count 0, no object). */
    size_t countOfChildren() const;
    std::shared_ptr<BaseTreeObject> objectInChildrenAtIndex(size_t index) const;
    void insertObject(std::shared_ptr<BaseTreeObject> object, size_t index);
    void removeObjectFromChildrenAtIndex(size_t index);
    void replaceObjectInChildrenAtIndex(size_t index, std::shared_ptr<BaseTreeObject> object);

protected:
    void CopyBaseInto(BaseTreeObject* target) const;

    std::string fNodeTitle;
    std::optional<std::vector<std::shared_ptr<BaseTreeObject>>> fChildren;
    BaseTreeObject* fParentObject = nullptr;
    bool fIsLeaf = false;
};

/* The display values of one DataRecord, built once. */
class KVNTreeRecord {
public:
    KVNTreeRecord() = default;
    /* The format argument is not used: the record's own fsFormat decides the type texts. */
    KVNTreeRecord(const DataRecord* record, uint32_t diskFormat);

    std::string pathName;      // the record's tree path, Mac OS Roman decoded
    std::string fileName;      // last component of pathName
    std::string displayName;   // the stored name itself, as a person reads it (DisplayName)
    bool isLeaf = false;
    std::string fileTypeText;  // "DIR" for a folder
    std::string auxTypeText;   // empty for a folder
    std::string format;        // file system text; empty for a folder
    std::optional<int64_t> creationDate;
    std::optional<int64_t> modificationDate;
    uint64_t size = 0;
    std::string access;        // "dnbiwr" letters
};

/* One node of the displayed tree. */
class KVNTreeObject : public BaseTreeObject {
public:
    KVNTreeObject() = default;
    explicit KVNTreeObject(const KVNTreeRecord& record);

    /* A node from a catalog record. */
    static std::shared_ptr<KVNTreeObject> treeObjectWithRecord(const DataRecord* record);
    /*
     * A node with the record's path, name and kind only, no display texts or dates: for a listing
     * that shows the catalog's own fields and needs the tree only for its order and folders.
     */
    static std::shared_ptr<KVNTreeObject> listingObjectWithRecord(const DataRecord* record);
    /* The same from a tree path in the volume's character set. */
    static std::shared_ptr<KVNTreeObject> listingObject(std::string_view path, bool isLeaf);
    /* A new, empty folder node (path "/") to collect a tree. */
    static std::shared_ptr<KVNTreeObject> rootTreeObject();

    std::shared_ptr<BaseTreeObject> copy() const override;
    std::vector<std::string> keysForEncoding() const override;

    /*
     * Appends the node, makes this node its parent and keeps the children sorted (or in arrival
     * order, for a root that keeps it); false on a leaf.
     */
    bool addChildObject(std::shared_ptr<KVNTreeObject> child);
    /* Files this node under the root, creating missing folders. */
    bool addToRootObject(KVNTreeObject* root);
    /* The child folder (not a file) with exactly this name, created when asked. */
    KVNTreeObject* childDirectoryWithName(const std::string& name, bool createIfNotPresent);
    /* <0, 0, >0 ordering of the two whole pathNames, case-insensitive under the user's locale. */
    int compare(const KVNTreeObject& other) const;

    /* A child as a tree node. */
    KVNTreeObject* childAt(size_t index) const;
    KVNTreeObject* parent() const { return static_cast<KVNTreeObject*>(fParentObject); }

    const std::string& pathName() const { return fPathName; }
    void setPathName(const std::string& path);
    const std::string& fileName() const { return fFileName; }
    void setFileName(const std::string& name) { fFileName = name; }
    /* The stored name as the windows show it; fileName is its path component. */
    const std::string& displayName() const { return Texts().displayName; }
    void setDisplayName(const std::string& name) { EditTexts().displayName = name; }
    const std::string& fileTypeText() const { return Texts().fileTypeText; }
    void setFileTypeText(const std::string& text) { EditTexts().fileTypeText = text; }
    const std::string& auxTypeText() const { return Texts().auxTypeText; }
    void setAuxTypeText(const std::string& text) { EditTexts().auxTypeText = text; }
    const std::string& creationDate() const { return Texts().creationDate; }
    void setCreationDate(const std::string& text) { EditTexts().creationDate = text; }
    const std::string& modificationDate() const { return Texts().modificationDate; }
    void setModificationDate(const std::string& text) { EditTexts().modificationDate = text; }
    const std::string& fileSystemTxt() const { return Texts().fileSystemTxt; }
    void setFileSystemTxt(const std::string& text) { EditTexts().fileSystemTxt = text; }
    uint64_t size() const { return fSize; }
    void setSize(uint64_t size) { fSize = size; }
    const std::string& access() const { return Texts().access; }
    void setAccess(const std::string& text) { EditTexts().access = text; }

    /* "yyyy-MM-dd" of a time in the host's time zone; empty for no time. */
    static std::string DateText(std::optional<int64_t> when);

protected:
    friend class KVNTree;

    /* Appends a child, making this node its parent, for a build that sorts every folder at its end. */
    bool AppendChild(std::shared_ptr<KVNTreeObject> child);
    /* childDirectoryWithName; a folder it makes is appended when keepSorted is false. */
    KVNTreeObject* FindFolder(const std::string& name, bool createIfNotPresent, bool keepSorted);
    /* Sorts the children of this node and of every folder below it as addChildObject keeps them. */
    void SortChildrenDeep();
    /* The folder under root at a "/"-separated path, found or made component by component. */
    static KVNTreeObject* WalkToFolder(KVNTreeObject* root, std::string_view parentPath, bool keepSorted);

    /*
     * The folder childDirectoryWithName makes for a name that has no record: this node's path with
     * the name appended, "DIR", this node's date texts. A variant of the tree makes its own.
     */
    virtual std::shared_ptr<KVNTreeObject> MakeFolder(const std::string& name) const;
    void CopyInto(KVNTreeObject* target) const;
    void UpdateSortKey();

    std::string fPathName;
    std::string fFileName;
    /* The texts the windows show; a listing's nodes have none (all empty) and keep no room for them. */
    struct DisplayTexts {
        std::string displayName;
        std::string fileTypeText;
        std::string auxTypeText;
        std::string creationDate;
        std::string modificationDate;
        std::string fileSystemTxt;
        std::string access;
    };
    const DisplayTexts& Texts() const;
    DisplayTexts& EditTexts();

    std::unique_ptr<DisplayTexts> fTexts;
    uint64_t fSize = 0;
    std::wstring fSortKey;  // collation key of the case-folded pathName
    bool fKeepsArrivalOrder = false;  // children in the order they came instead of sorted
};

/*
 * The tree's order and folders for a listing, without its nodes: paths go in in the order of one
 * load, entries come out in pre-order exactly as KVNTree::build and a walk of its result give them
 * (the same folders made up, the same comparison, ties in arrival order), each naming the record
 * it came from. Texts live in blocks owned by the listing, one allocation per block, not per entry.
 */
class KVNListing {
public:
    struct Entry {
        std::string_view path;  // UTF-8, no leading or trailing "/"
        std::string_view name;  // last component, as the tree names the node
        int depth = 0;          // 0 at the top level
        bool isLeaf = false;
        long record = -1;       // the index given to add(); -1 for a folder the tree made up
        long parentRecord = -1; // the record of the folder it lies in; -1 at the top or under a made-up one
        size_t subtreeEnd = 0;  // index one past this entry's last descendant
    };

    /* expected: about how many records will be added (room is made for them at once). */
    explicit KVNListing(size_t expected = 0);
    KVNListing(const KVNListing&) = delete;
    KVNListing& operator=(const KVNListing&) = delete;

    /* A record's tree path in the volume's character set, as KVNTreeObject::listingObject takes it. */
    void add(std::string_view path, bool isLeaf, long record);
    /*
     * Sorts what was added and gives visit every entry in pre-order, the n-th call the entry at
     * index n; the entries' texts stay valid while the listing lives.
     */
    void build(const std::function<void(const Entry&)>& visit);

private:
    /* Texts in the blocks, held as pointers and 32-bit lengths: a node per entry, kept small. */
    struct Node {
        const char* path;           // as the tree node's: a folder's ends in "/"
        const void* key;            // wchar_t, or one byte a character when narrowKey
        uint32_t pathLength;
        uint32_t keyLength : 31;
        uint32_t narrowKey : 1;     // a quick key, every character below 0x80, kept as bytes
        uint32_t nameAt;            // the file name, within the path
        uint32_t nameLength;
        int32_t record;
        uint32_t folder;            // index into fChildren for a folder; kNoFolder for a leaf

        std::string_view pathName() const { return std::string_view(path, pathLength); }
        std::string_view fileName() const { return std::string_view(path + nameAt, nameLength); }
    };
    /* The order of two nodes' keys, as CompareSortKeys gives it for the keys as wide texts. */
    static int CompareNodeKeys(const Node& a, const Node& b);
    static constexpr uint32_t kNoFolder = UINT32_MAX;

    template <typename Char>
    Char* Allocate(size_t count);
    template <typename Char>
    std::basic_string_view<Char> Store(std::basic_string_view<Char> text);
    /* A node for the path (already in the blocks when stored), its name the given part of it. */
    uint32_t AddNode(std::string_view pathName, bool stored, size_t nameAt, size_t nameLength, bool isLeaf,
                     long record);
    uint32_t FindFolder(uint32_t parent, std::string_view name);
    uint32_t WalkToFolder(std::string_view parentPath);
    uint32_t CountSubtree(uint32_t node);
    void Walk(uint32_t node, int depth, long parentRecord, size_t* pIndex, const std::function<void(const Entry&)>& visit);

    std::vector<std::unique_ptr<char[]>> fBlocks;
    char* fFree = nullptr;
    size_t fFreeLeft = 0;
    std::vector<Node> fNodes;                        // fNodes[0] is the collecting root
    std::vector<std::vector<uint32_t>> fChildren;    // per folder, in arrival order until build
    std::unordered_map<std::string_view, uint32_t> fFolderAt;  // the folder of each parent path found
    std::string_view fLastParentPath;                       // the last one asked for, and its folder
    uint32_t fLastFolder = 0;
    std::string fPath;
    std::wstring fKey;
    Collator fCollator;
    std::vector<uint32_t> fSubtree;                  // per node: itself and everything below it
};

class KVNTree {
public:
    /* The top-level nodes, sorted, with no parent; the root that collected them is dropped. */
    static std::vector<std::shared_ptr<KVNTreeObject>> build(const std::vector<std::shared_ptr<KVNTreeObject>>& nodes);
    /* The same under a given collecting root (a variant of the tree brings its own). */
    static std::vector<std::shared_ptr<KVNTreeObject>> buildUnder(const std::shared_ptr<KVNTreeObject>& root,
                                                                  const std::vector<std::shared_ptr<KVNTreeObject>>& nodes);
};

#endif  // KORVANE_MODEL_KVNTREE_H
