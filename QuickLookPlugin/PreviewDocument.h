/*
 * PreviewDocument.h: the preview's document: one image file, opened through the plug-ins' catalog
 * module, with all its catalog records loaded, turned into a numbered folder tree and rendered as
 * the rows of the page's tree table. It lives for one request; destroying it frees the records,
 * closes the image and stops the library.
 *
 * Rows carry data-tt-id and data-tt-parent-id: "id-1-2" is the third child of the second top-level
 * entry. Every value put into a row is HTML-escaped, so names from an image cannot change the page.
 *
 * Calls OstrelModule and the preview tree. Called by the page builder (GeneratePreviewForURL).
 */
#ifndef KORVANE_QUICKLOOK_PREVIEWDOCUMENT_H
#define KORVANE_QUICKLOOK_PREVIEWDOCUMENT_H

#include "DiskImg.h"
#include "KVNReader.h"
#include "OstrelModule.h"
#include "PreviewTree.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Preview {

/* &, <, > and " as character references; everything else unchanged. */
std::string HTMLEscape(std::string_view text);

/*
 * Where the document's log line goes: standard error unless a handler is installed. Returns the
 * previous handler (empty for standard error).
 */
using PreviewLogHandler = std::function<void(const std::string& line)>;
PreviewLogHandler SetPreviewLogHandler(PreviewLogHandler handler);

class KVNDocument {
public:
    /*
     * Opens the image at the path and loads its records; null when the open fails or no records
     * can be read. *pErr (when given) receives the open's error, or kDIErrNone when the image
     * opened but gave no records.
     */
    static std::unique_ptr<KVNDocument> initWithURL(const std::string& path, DiskImgLib::DIError* pErr = nullptr);

    KVNDocument(const KVNDocument&) = delete;
    KVNDocument& operator=(const KVNDocument&) = delete;

    const std::string& url() const { return fURL; }
    const DataRecord* dataRecs() const { return fRequest->records(); }
    uint32_t recCount() const { return fRequest->count(); }

    /* Builds the tree from the records and numbers it into treeTableList. */
    void buildTree();
    /* Numbers the node by its position among its siblings and appends it, then its contents. */
    void depthFirst(KVNTreeObject* node);
    /* buildTree, then one table row per node in page order. */
    std::string preRenderedTable();

    /* The nodes in page order (pre-order: each folder directly followed by its contents). */
    const std::vector<KVNTreeObject*>& treeTableList() const { return fTreeTableList; }
    /* The top-level nodes; they own the tree. */
    const std::vector<std::shared_ptr<KVNTreeObject>>& roots() const { return fRoots; }

private:
    KVNDocument() = default;
    void Number(KVNTreeObject* node, size_t position);

    std::string fURL;
    std::vector<std::shared_ptr<KVNTreeObject>> fRoots;  // texts only: may outlive the records
    std::unique_ptr<PlatterRequest> fRequest;
    std::vector<KVNTreeObject*> fTreeTableList;
};

}  // namespace Preview

#endif  // KORVANE_QUICKLOOK_PREVIEWDOCUMENT_H
