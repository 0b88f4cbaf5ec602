/*
 * KVNDocument.h: the metadata importer's document: one image file, opened through the plug-ins'
 * catalog module, with all its catalog records loaded. It lives for one request only; destroying it
 * frees the records, closes the image and stops the library.
 *
 * Calls OstrelModule. Called by the attribute builder (GetMetadataForFile).
 */
#ifndef KORVANE_SPOTLIGHT_KVNDOCUMENT_H
#define KORVANE_SPOTLIGHT_KVNDOCUMENT_H

#include "KVNReader.h"

#include <cstdint>
#include <memory>
#include <string>

class KVNDocument {
public:
    /* Opens the image at the path and loads its records; null when either step fails. */
    static std::unique_ptr<KVNDocument> initWithURL(const std::string& path);

    ~KVNDocument();
    KVNDocument(const KVNDocument&) = delete;
    KVNDocument& operator=(const KVNDocument&) = delete;

    const std::string& url() const { return fURL; }
    const DataRecord* dataRecs() const { return fDataRecs; }
    uint32_t recCount() const { return fRecCount; }

private:
    KVNDocument() = default;

    std::string fURL;
    DataRecord* fDataRecs = nullptr;
    uint32_t fRecCount = 0;
};

#endif  // KORVANE_SPOTLIGHT_KVNDOCUMENT_H
