/*
 * KVNDocumentStatus.h: what the main window says about its image besides the tree: why a document
 * cannot be changed, the remarks the library left while reading it, and the flat list of its files
 * that the search tab shows.
 *
 * Qt-free. Calls the document, the disk-image library and the catalog loader. Called by the main
 * window.
 */
#ifndef KORVANE_GUI_KVNDOCUMENTSTATUS_H
#define KORVANE_GUI_KVNDOCUMENTSTATUS_H

#include "KVNDocument.h"

#include <optional>
#include <string>
#include <vector>

class KVNDocumentStatus {
public:
    /* Every reason the document is read-only, in words for a person; empty when it may change. */
    static std::vector<std::string> readOnlyReasons(const KVNDocument& doc, bool openedForReadingOnly);

    /* The image's notes, one per line (warnings keep their mark). */
    static std::vector<std::string> notes(const KVNDocument& doc);

    /* readFileEntries: a record for each file of the volume (folders left out), in record order. */
    static std::optional<std::vector<KVNTreeRecord>> readFileEntries(const KVNDocument& doc);
};

#endif  // KORVANE_GUI_KVNDOCUMENTSTATUS_H
