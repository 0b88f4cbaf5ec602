/*
 * KVNTransferPlan.cpp: path lists, host folder walks and the clash check of a transfer.
 */
#include "KVNTransferPlan.h"

#include "FileTypeConverter.h"

#include <algorithm>
#include <filesystem>
#include <set>

namespace fs = std::filesystem;

// Works out which paths a transfer or delete will touch, without copying or deleting anything. The
// recursive functions walk an image's tree or a host folder and append to lists owned by the
// caller, so several items can be gathered by repeated calls. Destination folders inside an image
// are joined by plain concatenation and must be empty or end in "/", while host folders go through
// appendComponent. The clash check reaches the destination and the user through callbacks alone.
const char* const kKVNDuplicateTitle = "Duplicate files/folders";
const char* const kKVNDuplicateMessage = "There is at least one identical pathname in your selection";

std::string KVNReplaceMessage(const std::string& name)
{
    return "An older item named \u201C" + name +
           "\u201D already exists at this location. Do you want to replace it with the newer one you\u2019re moving?";
}

std::string KVNTransferPlan::appendComponent(const std::string& folder, const std::string& name)
{
    if (folder.empty())
        return name;
    if (folder.back() == '/')
        return folder + name;
    return folder + "/" + name;
}

// Trailing slashes are dropped first, so "A/B/" gives "B". The loop leaves a lone "/" in place,
// and its last component is empty.
std::string KVNTransferPlan::lastComponent(const std::string& path)
{
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    const size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

bool KVNTransferPlan::arePathnamesUnique(const std::vector<std::string>& paths, const KeyFunction& key)
{
    std::set<std::string> seen;
    for (const std::string& path : paths) {
        // Without a key function the paths are compared as they stand.
        if (!seen.insert(key ? key(path) : path).second)
            return false;
    }
    return true;
}

KVNClashResult KVNTransferPlan::checkForDuplicates(const std::vector<std::string>& names,
                                                   const std::string& destFolder, const ExistsFunction& exists,
                                                   const KeyFunction& key, const AskFunction& ask)
{
    KVNClashResult result;
    std::vector<std::string> destPaths;
    destPaths.reserve(names.size());
    for (const std::string& name : names)
        destPaths.push_back(appendComponent(destFolder, name));

    // Comes before any lookup or question, so the user is not asked about a transfer that cannot
    // go ahead.
    if (!arePathnamesUnique(destPaths, key)) {
        result.abandon = true;
        result.duplicateNames = true;
        return result;
    }

    // The question is asked until an answer comes with "Apply to All" checked.
    bool runAgain = true;
    KVNReplaceAnswer appliedToAll = KVNReplaceAnswer::kStop;

    // The clashes are collected in full before the first question, because the buttons offered
    // depend on how many there are.
    std::vector<size_t> clashes;
    for (size_t i = 0; i < destPaths.size(); i++) {
        if (exists(destPaths[i]))
            clashes.push_back(i);
        else
            result.copyFilesIndexes.push_back(i);
    }
    const bool several = clashes.size() > 1;
    for (size_t c = 0; c < clashes.size(); c++) {
        const size_t pos = clashes[c];
        KVNReplaceAnswer answer;
        if (runAgain) {
            KVNReplaceQuestion q;
            q.name = names[pos];
            // Counts the names being moved, not the clashes. With three names clashing at 0 and 2,
            // the first question offers both extras and the second offers "Don't Replace" but not
            // "Apply to All".
            q.offerDontReplace = names.size() > 1;
            q.offerApplyToAll = several && c + 1 < clashes.size();
            const KVNReplaceReply reply = ask(q);
            answer = reply.answer;
            // A checked box counts only if it was offered, whatever the callback returns.
            if (q.offerApplyToAll && reply.applyToAll) {
                runAgain = false;
                appliedToAll = answer;
            }
        } else {
            answer = appliedToAll;
        }
        if (answer == KVNReplaceAnswer::kStop) {
            // Stopping gives up the whole transfer, so the free positions and the replacements
            // already agreed to are cleared too.
            result.abandon = true;
            result.copyFilesIndexes.clear();
            result.replaceFilesIndexes.clear();
            return result;
        }
        // A position answered with "Don't Replace" ends up in neither list, which is how the
        // caller knows to skip it.
        if (answer == KVNReplaceAnswer::kReplace)
            result.replaceFilesIndexes.push_back(pos);
    }
    return result;
}

bool KVNTransferPlan::copyFileAtPath(const std::string& srcPath, const std::string& destFolder, KVNPathLists* lists)
{
    const std::string dest = destFolder + lastComponent(srcPath);
    // Moving "DOCS/NOTE" to "DOCS/" yields the same path, so there is nothing to do.
    if (dest == srcPath)
        return false;
    lists->add(srcPath, dest);
    return true;
}

bool KVNTransferPlan::copyItemAtNode(const KVNTreeObject* node, const std::string& destFolder, KVNPathLists* lists)
{
    if (node == nullptr)
        return false;
    if (node->isLeaf())
        return copyFileAtPath(KVNTreePaths::pathnameAtNode(node), destFolder, lists);
    const std::string dest = destFolder + node->fileName();
    lists->add(KVNTreePaths::pathnameAtNode(node), dest);
    // The folder's new path becomes the children's destination; their results are ignored, and a
    // folder reports true.
    for (size_t i = 0; i < node->countOfChildren(); i++)
        copyItemAtNode(node->childAt(i), dest + "/", lists);
    return true;
}

void KVNTransferPlan::copyItemAtNodeToDocument(const KVNTreeObject* node, const std::string& destFolder,
                                               KVNPathLists* lists)
{
    if (node == nullptr)
        return;
    const std::string src = KVNTreePaths::pathnameAtNode(node);
    const std::string dest = destFolder + lastComponent(src);
    lists->add(src, dest);
    for (size_t i = 0; i < node->countOfChildren(); i++)
        copyItemAtNodeToDocument(node->childAt(i), dest + "/", lists);
}

void KVNTransferPlan::copyItemAtNodeToHost(const KVNTreeObject* node, const std::string& hostFolder,
                                           KVNPathLists* lists)
{
    if (node == nullptr)
        return;
    // Names are cleaned at every level before joining, so an entry called "A/B" becomes the single
    // component "A_B" rather than a folder and a file.
    const std::string dest = appendComponent(hostFolder, safeHostName(node->fileName()));
    lists->add(KVNTreePaths::pathnameAtNode(node), dest);
    for (size_t i = 0; i < node->countOfChildren(); i++)
        copyItemAtNodeToHost(node->childAt(i), dest, lists);
}

void KVNTransferPlan::copyFileAtPath(const std::string& hostPath, const std::string& destFolder,
                                     const std::string& relPath, KVNPathLists* lists)
{
    lists->add(hostPath, destFolder + relPath);
}

namespace {

void WalkHostFolder(const fs::path& folder, const std::string& destPrefix, KVNPathLists* lists)
{
    std::vector<fs::directory_entry> entries;
    std::error_code ec;
    // The error_code forms keep an unreadable folder from throwing; entries read before an error
    // are still used.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        entries.push_back(*it);
    // Directory iteration has no specified order, so sorting makes the resulting lists repeatable.
    std::sort(entries.begin(), entries.end(),
              [](const fs::directory_entry& a, const fs::directory_entry& b) { return a.path().filename() < b.path().filename(); });
    for (const fs::directory_entry& entry : entries) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name[0] == '.')
            continue;
        const std::string dest = destPrefix + "/" + name;
        lists->add(entry.path().string(), dest);
        std::error_code e2;
        // is_directory follows symbolic links, hence the separate link test. A link to a folder is
        // listed but not entered, which also prevents endless recursion through a link to a
        // parent.
        if (entry.is_directory(e2) && !entry.is_symlink(e2))
            WalkHostFolder(entry.path(), dest, lists);
    }
}

}  // namespace

void KVNTransferPlan::listHostItem(const std::string& hostPath, const std::string& destFolder, KVNPathLists* lists)
{
    std::string trimmed = hostPath;
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    const std::string name = lastComponent(trimmed);
    copyFileAtPath(trimmed, destFolder, name, lists);
    std::error_code ec;
    // symlink_status does not follow a link, so a dropped link to a folder is listed without its
    // contents, as in the walk below it.
    const fs::file_status st = fs::symlink_status(trimmed, ec);
    if (!ec && fs::is_directory(st))
        WalkHostFolder(trimmed, destFolder + name, lists);
}

void KVNTransferPlan::deleteItemAtNode(const KVNTreeObject* node, std::vector<std::string>* paths)
{
    if (node == nullptr)
        return;
    for (size_t i = 0; i < node->countOfChildren(); i++)
        deleteItemAtNode(node->childAt(i), paths);
    // Added after the children, so that a folder is already empty when its turn comes.
    paths->push_back(KVNTreePaths::pathnameAtNode(node));
}

void KVNTransferPlan::sortPostOrder(std::vector<std::string>* paths)
{
    // std::sort needs a strict ordering: equal paths compare as 0 and must give false, so "<= 0"
    // would be wrong here.
    std::sort(paths->begin(), paths->end(),
              [](const std::string& a, const std::string& b) { return postOrderSort(a, b) < 0; });
}

std::string KVNTransferPlan::safeHostName(const std::string& name)
{
    std::string out;
    out.reserve(name.size());
    for (char ch : name)
        out += (ch == '/' || ch == '\0') ? '_' : ch;
    if (out.empty())
        return "_";
    // Only these two whole names are changed: ".." becomes "__", while ".profile" keeps its dot.
    if (out == "." || out == "..")
        std::replace(out.begin(), out.end(), '.', '_');
    return out;
}
