/*
 * KVNDocument.cpp: the metadata importer's document.
 */
#include "KVNDocument.h"

#include <cstdio>

std::unique_ptr<KVNDocument> KVNDocument::initWithURL(const std::string& path)
{
    std::unique_ptr<PlatterRequest> request = PlatterRequest::open(
        path, nullptr, [](const std::string& line) { fprintf(stderr, "%s\n", line.c_str()); });
    if (!request)
        return nullptr;
    // The constructor is private, out of reach of make_unique, so this member calls new itself.
    std::unique_ptr<KVNDocument> doc(new KVNDocument);
    doc->fURL = path;
    // The document now owns the request that dataRecs() and recCount() read.
    doc->fRequest = std::move(request);
    return doc;
}
