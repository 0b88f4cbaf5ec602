/*
 * PreviewViews.h: the converted views of the page written to a folder: for each file of the image's
 * volume and of the volumes inside it (partitions, hidden DOS volumes) that reads as text, a BASIC program, a picture or a document, the converted file as an
 * attachment ("view-N.txt" or "view-N.png") and, as the row's last cell, a link to it. The page the
 * preview request answers stays as it is; only the folder form gets the views.
 *
 * Calls the preview document (which opens the image), the catalog records and the Reformat library.
 * Called by korvane-preview.
 */
#ifndef KORVANE_QUICKLOOK_PREVIEWVIEWS_H
#define KORVANE_QUICKLOOK_PREVIEWVIEWS_H

#include "GeneratePreviewForURL.h"
#include "PreviewDocument.h"

namespace Preview {

/* Adds the views of the image's files to the page's attachments and their links to the page. */
void AddConvertedViews(const std::string& image, std::string* pPage,
                       std::map<std::string, PreviewAttachment>* pAttachments);

}  // namespace Preview

#endif  // KORVANE_QUICKLOOK_PREVIEWVIEWS_H
