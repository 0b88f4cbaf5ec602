/*
 * KVNTreePaths.cpp: index paths, image paths and in-place edits of a window's tree.
 */
#include "KVNTreePaths.h"

#include <algorithm>

namespace {

// Converts between nodes, index paths and name paths in a tree of shared nodes, and edits that
// tree in place. The caller passes the list of top-level nodes on each call, and no state is kept
// between calls. A null parent or folder stands for the top level, which is why so many functions
// choose between that list and a folder's children. Lookups go up through parent links or down
// through child rows. Moves and insertions set the parent link but do not rewrite stored path
// names, so fixLinksAndPaths has to follow before those paths are relied on.
std::shared_ptr<KVNTreeObject> ChildShared(const KVNTreeObject* folder, size_t index)
{
    return std::static_pointer_cast<KVNTreeObject>(folder->objectInChildrenAtIndex(index));
}

/* Detaches the node from its siblings and returns the owning pointer. */
std::shared_ptr<KVNTreeObject> Detach(KVNNodeList& roots, KVNTreeObject* node)
{
    // The node's own parent link decides which list is searched. If that list does not hold the
    // node, nothing changes and the caller gets null.
    KVNTreeObject* parent = node->parent();
    if (parent == nullptr) {
        for (auto it = roots.begin(); it != roots.end(); ++it) {
            if (it->get() == node) {
                // The pointer is copied before the erase. If the list held the last reference,
                // erasing first would destroy the node that is about to be returned.
                std::shared_ptr<KVNTreeObject> owned = *it;
                roots.erase(it);
                return owned;
            }
        }
        return nullptr;
    }
    for (size_t i = 0; i < parent->countOfChildren(); i++) {
        if (parent->childAt(i) == node) {
            std::shared_ptr<KVNTreeObject> owned = ChildShared(parent, i);
            parent->removeObjectFromChildrenAtIndex(i);
            return owned;
        }
    }
    return nullptr;
}

/* Appends to the end of the folder's children, or of the top level when there is no folder. */
void Append(KVNNodeList& roots, KVNTreeObject* folder, std::shared_ptr<KVNTreeObject> node)
{
    if (folder == nullptr) {
        // The parent link is set while the pointer still holds the node, because the move on the
        // next line empties it.
        node->setParentObject(nullptr);
        roots.push_back(std::move(node));
    } else {
        node->setParentObject(folder);
        folder->insertObject(std::move(node), folder->countOfChildren());
    }
}

bool NodeLess(const std::shared_ptr<KVNTreeObject>& a, const std::shared_ptr<KVNTreeObject>& b)
{
    // Nodes that compare equal are less in neither direction, so the stable sorts that use this
    // keep them in their existing order.
    return a->compare(*b) < 0;
}

// Works from the top down, because a child's path starts with its parent's stored path and that
// must be correct already. A top-level folder DOCS gets "DOCS/", and a leaf NOTE inside it then
// gets "DOCS/NOTE".
void FixNode(KVNTreeObject* node, KVNTreeObject* parent)
{
    node->setParentObject(parent);
    std::string path = parent != nullptr ? parent->pathName() + node->fileName() : node->fileName();
    if (!node->isLeaf())
        path += "/";
    node->setPathName(path);
    for (size_t i = 0; i < node->countOfChildren(); i++)
        FixNode(node->childAt(i), node);
}

void SortChildren(KVNTreeObject* folder)
{
    const size_t count = folder->countOfChildren();
    if (count == 0)
        return;
    // The children are copied out, sorted and written back slot by slot. The copies also keep
    // nodes alive: with children B, A, slot 0 is overwritten with A while B is held only here,
    // until slot 1 receives it.
    KVNNodeList kids;
    kids.reserve(count);
    for (size_t i = 0; i < count; i++)
        kids.push_back(ChildShared(folder, i));
    std::stable_sort(kids.begin(), kids.end(), NodeLess);
    for (size_t i = 0; i < count; i++) {
        folder->replaceObjectInChildrenAtIndex(i, kids[i]);
        SortChildren(kids[i].get());
    }
}

}  // namespace

std::string KVNTreePaths::pathnameAtNode(const KVNTreeObject* node)
{
    if (node == nullptr)
        return std::string();
    // Parent links lead upwards, so the names are gathered from the node to the top and then read
    // in reverse.
    std::vector<const KVNTreeObject*> chain;
    for (const KVNTreeObject* n = node; n != nullptr; n = n->parent())
        chain.push_back(n);
    std::string path;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        // The separator goes in only between names, so the result has no leading "/". Even for a
        // folder it has no trailing one, unlike the stored path that FixNode sets.
        if (!path.empty())
            path += "/";
        path += (*it)->fileName();
    }
    return path;
}

std::string KVNTreePaths::dropDestinationPath(const KVNNodeList& roots, const KVNIndexPath& indexPath)
{
    std::string path;
    const KVNTreeObject* level = nullptr;
    for (size_t row : indexPath) {
        const KVNTreeObject* node = nullptr;
        if (level == nullptr)
            node = row < roots.size() ? roots[row].get() : nullptr;
        else
            node = level->childAt(row);
        // A position with no node ends the walk, and the names gathered so far are still returned.
        // With two top-level nodes, the index path {5} gives an empty string.
        if (node == nullptr)
            break;
        path += node->fileName() + "/";
        level = node;
    }
    return path;
}

KVNTreeObject* KVNTreePaths::nodeAtIndexPath(const KVNNodeList& roots, const KVNIndexPath& indexPath)
{
    // The temporary shared pointer is gone when this returns, so the raw pointer is valid only as
    // long as the tree keeps the node.
    return sharedNodeAtIndexPath(roots, indexPath).get();
}

std::shared_ptr<KVNTreeObject> KVNTreePaths::sharedNodeAtIndexPath(const KVNNodeList& roots,
                                                                   const KVNIndexPath& indexPath)
{
    if (indexPath.empty() || indexPath[0] >= roots.size())
        return nullptr;
    std::shared_ptr<KVNTreeObject> node = roots[indexPath[0]];
    for (size_t i = 1; i < indexPath.size() && node; i++) {
        // Each row is checked before the child is fetched. In a top-level folder with two
        // children, {0, 2} gives null, since the last valid row is 1.
        if (indexPath[i] >= node->countOfChildren())
            return nullptr;
        node = ChildShared(node.get(), indexPath[i]);
    }
    return node;
}

// Compares pointers, not names, so siblings with equal names are told apart. As in Detach, the
// parent link picks the list to search.
size_t KVNTreePaths::rowOfNode(const KVNNodeList& roots, const KVNTreeObject* node)
{
    if (node == nullptr)
        return std::string::npos;
    const KVNTreeObject* parent = node->parent();
    if (parent == nullptr) {
        for (size_t i = 0; i < roots.size(); i++) {
            if (roots[i].get() == node)
                return i;
        }
        return std::string::npos;
    }
    for (size_t i = 0; i < parent->countOfChildren(); i++) {
        if (parent->childAt(i) == node)
            return i;
    }
    return std::string::npos;
}

KVNIndexPath KVNTreePaths::indexPathOfNode(const KVNNodeList& roots, const KVNTreeObject* node)
{
    KVNIndexPath path;
    // Rows are found from the node upwards and reversed at the end. A node at row 1, in a folder
    // at row 0, in a top-level folder at row 2, pushes 1, 0, 2 and ends as {2, 0, 1}.
    for (const KVNTreeObject* n = node; n != nullptr; n = n->parent()) {
        const size_t row = rowOfNode(roots, n);
        // One level that cannot be found discards the whole path, so a caller never gets a partial
        // position.
        if (row == std::string::npos)
            return KVNIndexPath();
        path.push_back(row);
    }
    std::reverse(path.begin(), path.end());
    return path;
}

bool KVNTreePaths::treeNodeIsDescendantOfNode(const KVNTreeObject* node, const KVNTreeObject* ancestor)
{
    // A null ancestor gives false, because the loop stops before it compares a null pointer.
    for (const KVNTreeObject* n = node; n != nullptr; n = n->parent()) {
        if (n == ancestor)
            return true;
    }
    return false;
}

std::vector<KVNIndexPath> KVNTreePaths::indexPathsOfNodes(const KVNNodeList& roots,
                                                          const std::vector<std::string>& names,
                                                          const KVNIndexPath& folder)
{
    std::vector<KVNIndexPath> result;
    const KVNTreeObject* parent = folder.empty() ? nullptr : nodeAtIndexPath(roots, folder);
    // A null parent means the top level further down, so a folder path that leads nowhere has to
    // leave here. Otherwise the top level would be searched in its place.
    if (!folder.empty() && parent == nullptr)
        return result;
    const size_t count = parent == nullptr ? roots.size() : parent->countOfChildren();
    // Results follow the order of the names, not of the rows, and a name given twice yields the
    // same index path twice.
    for (const std::string& name : names) {
        for (size_t i = 0; i < count; i++) {
            const KVNTreeObject* child = parent == nullptr ? roots[i].get() : parent->childAt(i);
            if (child->fileName() == name) {
                KVNIndexPath ip = folder;
                ip.push_back(i);
                result.push_back(std::move(ip));
                break;
            }
        }
    }
    return result;
}

std::string KVNTreePaths::makeUntitledName(unsigned n)
{
    return "Untitled" + std::to_string(n);
}

void KVNTreePaths::fixLinksAndPaths(KVNNodeList& roots)
{
    for (auto& node : roots)
        FixNode(node.get(), nullptr);
}

void KVNTreePaths::removeNodesAtIndexPaths(KVNNodeList& roots, std::vector<KVNIndexPath> indexPaths)
{
    // Resolve every position first: removing one node shifts the rows of its later siblings.
    std::vector<KVNTreeObject*> nodes;
    for (const KVNIndexPath& ip : indexPaths) {
        if (KVNTreeObject* node = nodeAtIndexPath(roots, ip))
            nodes.push_back(node);
    }
    // A node inside another node being removed goes with it.
    std::vector<std::shared_ptr<KVNTreeObject>> keepAlive;
    // With DOCS and its child OLD both listed, only DOCS is detached. A node counts as its own
    // descendant, hence the test against itself. The detached nodes are held until the function
    // returns, so the raw pointers still to be examined stay valid. A position listed twice finds
    // nothing to detach the second time.
    for (KVNTreeObject* node : nodes) {
        bool inside = false;
        for (KVNTreeObject* other : nodes) {
            if (other != node && treeNodeIsDescendantOfNode(node, other))
                inside = true;
        }
        if (!inside)
            keepAlive.push_back(Detach(roots, node));
    }
}

void KVNTreePaths::moveNodes(KVNNodeList& roots, const std::vector<KVNTreeObject*>& nodes, KVNTreeObject* target)
{
    // Each node is appended in turn, so A, B, C arrive as C, B, A.
    for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
        // Moving a folder into itself or into something below it would cut that branch off from
        // the tree and link it in a circle.
        if (target != nullptr && treeNodeIsDescendantOfNode(target, *it))
            continue;
        std::shared_ptr<KVNTreeObject> owned = Detach(roots, *it);
        if (owned)
            Append(roots, target, std::move(owned));
    }
}

void KVNTreePaths::insertNodes(KVNNodeList& roots, const KVNNodeList& nodes, KVNTreeObject* target)
{
    // The pointer is copied, so the caller's list and the tree share ownership of each new node.
    for (auto it = nodes.rbegin(); it != nodes.rend(); ++it)
        Append(roots, target, *it);
}

KVNTreeObject* KVNTreePaths::nodeWithPath(const KVNNodeList& roots, const std::string& path)
{
    std::string p = path;
    // Trailing slashes are dropped so that "DOCS/OLD/" and "DOCS/OLD" find the same node. A path
    // of slashes alone becomes empty and gives null.
    while (!p.empty() && p.back() == '/')
        p.pop_back();
    if (p.empty())
        return nullptr;
    const KVNTreeObject* level = nullptr;
    size_t start = 0;
    KVNTreeObject* found = nullptr;
    // For "DOCS/OLD" the first pass takes positions 0 to 4 and the second 5 to 8. The start then
    // becomes 9, past the length of 8, and the loop ends.
    while (start <= p.size()) {
        size_t end = p.find('/', start);
        if (end == std::string::npos)
            end = p.size();
        const std::string name = p.substr(start, end - start);
        const bool last = end == p.size();
        found = nullptr;
        const size_t count = level == nullptr ? roots.size() : level->countOfChildren();
        for (size_t i = 0; i < count && found == nullptr; i++) {
            KVNTreeObject* child = level == nullptr ? roots[i].get() : level->childAt(i);
            // Before the last name only a folder can match, so a leaf with the same name as a
            // folder does not block the way down.
            if (child->fileName() == name && (last || !child->isLeaf()))
                found = child;
        }
        if (found == nullptr)
            return nullptr;
        level = found;
        start = end + 1;
    }
    return found;
}

void KVNTreePaths::sortTree(KVNNodeList& roots)
{
    // Sorting can change rows, so index paths taken earlier may point to other nodes afterwards.
    std::stable_sort(roots.begin(), roots.end(), NodeLess);
    for (auto& node : roots)
        SortChildren(node.get());
}

std::vector<KVNTreePaths::Visit> KVNTreePaths::preOrder(const KVNNodeList& roots)
{
    std::vector<Visit> out;
    std::vector<Visit> stack;
    // Pushed in reverse because the stack gives back the last entry first. With top-level nodes A
    // and D, and B and C inside A, the order comes out as A, B, C, D.
    for (auto it = roots.rbegin(); it != roots.rend(); ++it)
        stack.push_back({ it->get(), 0 });
    while (!stack.empty()) {
        Visit v = stack.back();
        stack.pop_back();
        out.push_back(v);
        for (size_t i = v.node->countOfChildren(); i > 0; i--)
            stack.push_back({ v.node->childAt(i - 1), v.depth + 1 });
    }
    return out;
}

std::vector<std::string> KVNTreePaths::catalog(const KVNNodeList& roots)
{
    std::vector<std::string> lines;
    // The depth starts at 0 for the top level, so those names are not indented.
    for (const Visit& v : preOrder(roots))
        lines.push_back(std::string((size_t) v.depth * 2, ' ') + v.node->fileName());
    return lines;
}
