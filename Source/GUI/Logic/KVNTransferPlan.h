/*
 * KVNTransferPlan.h: how a transfer is prepared before anything is queued. Entries become two
 * parallel lists of source and destination paths (a folder before its contents, each child under
 * its folder's destination); deletions list contents before their folder; host folders dropped into
 * an image are walked, hidden entries left out; and the names arriving at a destination are checked
 * for clashes with one shared replace question.
 *
 * Qt-free. Calls the tree classes, the type conversion's text ordering and std::filesystem. Called
 * by the main window's copy, paste, drag and drop code.
 */
#ifndef KORVANE_GUI_KVNTRANSFERPLAN_H
#define KORVANE_GUI_KVNTRANSFERPLAN_H

#include "KVNTreePaths.h"

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

/* Entry i of sources goes to entry i of destinations. */
struct KVNPathLists {
    std::vector<std::string> sources;
    std::vector<std::string> destinations;

    void clear()
    {
        sources.clear();
        destinations.clear();
    }
    bool empty() const { return sources.empty(); }
    void add(const std::string& src, const std::string& dest)
    {
        sources.push_back(src);
        destinations.push_back(dest);
    }
};

/* The replace question and its answers. */
enum class KVNReplaceAnswer { kReplace, kStop, kDontReplace };

struct KVNReplaceQuestion {
    std::string name;
    bool offerDontReplace = false;
    bool offerApplyToAll = false;
};

struct KVNReplaceReply {
    KVNReplaceAnswer answer = KVNReplaceAnswer::kStop;
    bool applyToAll = false;  // the "Apply to All" box was checked
};

/* The outcome of a clash check. */
struct KVNClashResult {
    bool abandon = false;         // stop: nothing is to be transferred
    bool duplicateNames = false;  // two entries would land on the same path (abandoned)
    std::vector<size_t> copyFilesIndexes;     // positions that do not clash
    std::vector<size_t> replaceFilesIndexes;  // clashing positions the user chose to replace
};

extern const char* const kKVNDuplicateTitle;    // "Duplicate files/folders"
extern const char* const kKVNDuplicateMessage;  // "There is at least one identical pathname in your selection"

/* The replace question's text for a name. */
std::string KVNReplaceMessage(const std::string& name);

class KVNTransferPlan {
public:
    using ExistsFunction = std::function<bool(const std::string& path)>;
    /* The form in which two destination paths are the same entry (the volume's case and name rules). */
    using KeyFunction = std::function<std::string(const std::string& path)>;
    using AskFunction = std::function<KVNReplaceReply(const KVNReplaceQuestion& question)>;

    /* A path with one more component: "" + N is N, "A/" + N is A/N, "A" + N is A/N. */
    static std::string appendComponent(const std::string& folder, const std::string& name);
    static std::string lastComponent(const std::string& path);

    /*
     * Sorts the names arriving at the folder into clashes and free positions, asking about each
     * clash in ascending order ("Don't Replace" only when more than one name is moving, "Apply to
     * All" for every clash but the last when there are several).
     */
    static KVNClashResult checkForDuplicates(const std::vector<std::string>& names, const std::string& destFolder,
                                             const ExistsFunction& exists, const KeyFunction& key,
                                             const AskFunction& ask);

    /* No two paths have the same key. */
    static bool arePathnamesUnique(const std::vector<std::string>& paths, const KeyFunction& key);

    /*
     * A node moving inside its image to the folder path (such as DOCS/ or ""): a file is listed
     * unless it would land where it is (then false); a folder is listed, then its contents.
     */
    static bool copyItemAtNode(const KVNTreeObject* node, const std::string& destFolder, KVNPathLists* lists);
    static bool copyFileAtPath(const std::string& srcPath, const std::string& destFolder, KVNPathLists* lists);

    /* A node copied to another image's folder path; a folder with its contents. */
    static void copyItemAtNodeToDocument(const KVNTreeObject* node, const std::string& destFolder, KVNPathLists* lists);

    /* A node exported to a host folder; names from the image become safe host names. */
    static void copyItemAtNodeToHost(const KVNTreeObject* node, const std::string& hostFolder, KVNPathLists* lists);

    /* A host path imported as the folder path followed by the relative path. */
    static void copyFileAtPath(const std::string& hostPath, const std::string& destFolder, const std::string& relPath,
                               KVNPathLists* lists);

    /*
     * A dropped host path: listed under its own name and, for a folder, everything below it whose
     * own name does not begin with "." (hidden folders are not entered), a folder before its
     * contents, in name order. Folders reached through symbolic links are not entered.
     */
    static void listHostItem(const std::string& hostPath, const std::string& destFolder, KVNPathLists* lists);

    /* The node's paths for a delete: a folder's contents (recursively) before the folder. */
    static void deleteItemAtNode(const KVNTreeObject* node, std::vector<std::string>* paths);

    /* Descending text order, so that contents come before the folders that hold them. */
    static void sortPostOrder(std::vector<std::string>* paths);

    /*
     * A name from an image as a host file name that stays inside its folder: "/" and NUL become
     * "_"; an empty name, "." and ".." have their dots replaced by "_".
     */
    static std::string safeHostName(const std::string& name);
};

#endif  // KORVANE_GUI_KVNTRANSFERPLAN_H
