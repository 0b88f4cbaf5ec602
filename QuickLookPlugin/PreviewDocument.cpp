/*
 * PreviewDocument.cpp: the preview document, the tree numbering and the table rows.
 */
#include "PreviewDocument.h"

#include "OstrelModule.h"

#include <cstdio>

using namespace DiskImgLib;

namespace Preview {

namespace {

// Turns the records of one opened image into the rows of the preview table. KVNDocument holds the
// request that owns the records, and buildTree makes nodes from them, links them into top-level
// trees and numbers them in page order. preRenderedTable runs buildTree itself and then walks the
// numbered list, so it needs no earlier call. The log handler is shared by the whole process, and
// lines go to standard error while it is empty.
PreviewLogHandler gLogHandler;

void PreviewLog(const std::string& line)
{
    if (gLogHandler)
        gLogHandler(line);
    else
        fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace

// Works in one pass, so the ampersands it adds are not escaped again. The apostrophe passes
// unchanged, so the result suits only text and double-quoted attributes, as preRenderedTable
// writes them.
std::string HTMLEscape(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        switch (ch) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += ch; break;
        }
    }
    return out;
}

PreviewLogHandler SetPreviewLogHandler(PreviewLogHandler handler)
{
    PreviewLogHandler previous = std::move(gLogHandler);
    gLogHandler = std::move(handler);
    return previous;
}

/* ---------------------------------------------------------------------------------------------- */

std::unique_ptr<KVNDocument> KVNDocument::initWithURL(const std::string& path, DIError* pErr)
{
    std::unique_ptr<PlatterRequest> request = PlatterRequest::open(path, pErr, PreviewLog);
    if (!request)
        return nullptr;
    std::unique_ptr<KVNDocument> doc(new KVNDocument);
    doc->fURL = path;
    doc->fRequest = std::move(request);
    return doc;
}

void KVNDocument::buildTree()
{
    std::vector<std::shared_ptr<KVNTreeObject>> nodes;
    nodes.reserve(recCount());
    for (uint32_t i = 0; i < recCount(); i++) {
        KVNTreeRecord record(&dataRecs()[i], getDiskFormat());
        nodes.push_back(std::make_shared<KVNTreeObject>(record));
    }
    // Replacing the roots can free the previous tree, which leaves the old raw pointers in
    // fTreeTableList dangling until the clear below.
    fRoots = KVNTree::buildMultipleRoots(nodes);

    fTreeTableList.clear();
    fTreeTableList.reserve(nodes.size());
    for (const auto& root : fRoots)
        depthFirst(root.get());
}

// Looks the node up among its parent's children, or among fRoots when it has no parent, then lets
// Number do the rest.
void KVNDocument::depthFirst(KVNTreeObject* node)
{
    size_t position = 0;
    if (const KVNTreeObject* parent = node->parent()) {
        while (position < parent->countOfChildren() && parent->childAt(position) != node)
            position++;
    } else {
        while (position < fRoots.size() && fRoots[position].get() != node)
            position++;
    }
    Number(node, position);
}

void KVNDocument::Number(KVNTreeObject* node, size_t position)
{
    const KVNTreeObject* parent = node->parent();
    char step[32];
    snprintf(step, sizeof(step), "-%lu", (unsigned long) position);
    node->setParentNodeID(parent != nullptr ? parent->nodeID() : std::string());
    // The parent must already be numbered, since its ID and level are extended here: the third
    // root is id-2 at level 0, and its first child id-2-0 at level 1.
    node->setNodeID((parent != nullptr ? parent->nodeID() : std::string("id")) + step);
    node->setLevelNumber(parent != nullptr ? parent->levelNumber() + 1 : 0);
    fTreeTableList.push_back(node);
    if (node->isLeaf())
        return;
    // Children are numbered from their index here; depthFirst would find the same position.
    for (size_t i = 0; i < node->countOfChildren(); i++)
        Number(node->childAt(i), i);
}

std::string KVNDocument::preRenderedTable()
{
    buildTree();
    std::string rows;
    for (const KVNTreeObject* node : fTreeTableList) {
        rows += "<tr data-tt-id=\"" + HTMLEscape(node->nodeID()) + "\"";
        // Top-level rows leave the attribute out, because their parent ID is empty and would match
        // no row.
        if (node->parent() != nullptr)
            rows += " data-tt-parent-id=\"" + HTMLEscape(node->parentNodeID()) + "\"";
        rows += ">\n<td>" + HTMLEscape(node->fileName()) + "</td>\n";
        if (node->isLeaf()) {
            rows += "<td>" + HTMLEscape(node->fileTypeText()) + "</td>\n";
            rows += "<td>" + HTMLEscape(node->modificationDateTime()) + "</td>\n";
            rows += "<td>" + HTMLEscape(node->totalSize()) + "</td>\n";
        } else {
            rows += "<td>DIR</td>\n";
        }
        rows += "</tr>\n";
    }
    return rows;
}

}  // namespace Preview
