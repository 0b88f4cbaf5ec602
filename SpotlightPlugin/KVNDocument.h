/*
 * KVNDocument.h: the metadata importer's document: one image file, opened through the plug-ins'
 * catalog module, with all its catalog records loaded. It lives for one request only; destroying it
 * frees the records, closes the image and stops the library.
 *
 * Calls OstrelModule (its PlatterRequest holds the image and records). Called by the attribute builder (GetMetadataForFile).
 */
#ifndef KORVANE_SPOTLIGHT_KVNDOCUMENT_H
#define KORVANE_SPOTLIGHT_KVNDOCUMENT_H

#include "KVNReader.h"
#include "OstrelModule.h"

#include <cstdint>
#include <memory>
#include <string>

class KVNDocument {
public:
    /* Opens the image at the path and loads its records; null when either step fails. */
    static std::unique_ptr<KVNDocument> initWithURL(const std::string& path);

    KVNDocument(const KVNDocument&) = delete;
    KVNDocument& operator=(const KVNDocument&) = delete;

    const std::string& url() const { return fURL; }
    const DataRecord* dataRecs() const { return fRequest->records(); }
    uint32_t recCount() const { return fRequest->count(); }

private:
    KVNDocument() = default;

    std::string fURL;
    std::unique_ptr<PlatterRequest> fRequest;
};

#endif  // KORVANE_SPOTLIGHT_KVNDOCUMENT_H
