/*
 * KVNTreePaths.h: positions in a main window's tree and the image paths derived from them. A
 * position is an index path (the row at each level from the top); a node's image path is made of
 * the names of its ancestors and its own, never of what a user typed. Also the in-place edits of
 * the tree that the window makes after a transfer whose result it knows: removing nodes, moving
 * them, inserting new ones, and repairing links, paths and order afterwards.
 *
 * Qt-free. Calls the tree classes of the model. Called by the main window, its item model and the
 * transfer planner.
 */
#ifndef KORVANE_GUI_KVNTREEPATHS_H
#define KORVANE_GUI_KVNTREEPATHS_H

#include "KVNTree.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

using KVNNodeList = std::vector<std::shared_ptr<KVNTreeObject>>;
using KVNIndexPath = std::vector<size_t>;

class KVNTreePaths {
public:
    /* Names of the ancestors from the top down and of the node, joined by "/": DOCS/OLD/NOTE. */
    static std::string pathnameAtNode(const KVNTreeObject* node);

    /* Each name along the index path followed by "/": DOCS/OLD/; the top level gives "". */
    static std::string dropDestinationPath(const KVNNodeList& roots, const KVNIndexPath& indexPath);

    /* The node at the index path; null for the empty path or a position that does not exist. */
    static KVNTreeObject* nodeAtIndexPath(const KVNNodeList& roots, const KVNIndexPath& indexPath);
    static std::shared_ptr<KVNTreeObject> sharedNodeAtIndexPath(const KVNNodeList& roots, const KVNIndexPath& indexPath);

    /* Where the node is; empty when it is not in this tree. */
    static KVNIndexPath indexPathOfNode(const KVNNodeList& roots, const KVNTreeObject* node);

    /* The row of a node among its siblings; npos when it is not there. */
    static size_t rowOfNode(const KVNNodeList& roots, const KVNTreeObject* node);

    /* Walking up from the node (itself included) meets the ancestor. */
    static bool treeNodeIsDescendantOfNode(const KVNTreeObject* node, const KVNTreeObject* ancestor);

    /*
     * For each name, the index path of the first child of the folder (the top level for the empty
     * path) whose name is exactly that name; names without one are passed over.
     */
    static std::vector<KVNIndexPath> indexPathsOfNodes(const KVNNodeList& roots, const std::vector<std::string>& names,
                                                       const KVNIndexPath& folder);

    /* Untitled1, Untitled2, ... */
    static std::string makeUntitledName(unsigned n);

    /* Sets every node's parent and path (a folder's with a trailing "/") from its place in the tree. */
    static void fixLinksAndPaths(KVNNodeList& roots);

    /* Removes the nodes at the index paths (given as they are before any removal). */
    static void removeNodesAtIndexPaths(KVNNodeList& roots, std::vector<KVNIndexPath> indexPaths);

    /*
     * Moves the nodes to the end of the folder's children (or of the top level for none), last
     * first, as the drop does; a node that holds the folder stays where it is.
     */
    static void moveNodes(KVNNodeList& roots, const std::vector<KVNTreeObject*>& nodes, KVNTreeObject* folder);

    /* Inserts the new nodes, last first, at the end of the folder's children (or of the top level for none). */
    static void insertNodes(KVNNodeList& roots, const KVNNodeList& nodes, KVNTreeObject* folder);

    /* The node whose image path is this path (compared exactly); null when none. */
    static KVNTreeObject* nodeWithPath(const KVNNodeList& roots, const std::string& path);

    /* Sorts every folder's children (and the top level) by the nodes' compare(). */
    static void sortTree(KVNNodeList& roots);

    /* One line per node in pre-order: two spaces per level, then the name (no trailing "/"). */
    static std::vector<std::string> catalog(const KVNNodeList& roots);

    /* Every node in pre-order with its depth. */
    struct Visit {
        KVNTreeObject* node;
        int depth;
    };
    static std::vector<Visit> preOrder(const KVNNodeList& roots);
};

#endif  // KORVANE_GUI_KVNTREEPATHS_H
