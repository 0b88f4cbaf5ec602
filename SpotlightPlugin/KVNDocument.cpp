/*
 * KVNDocument.cpp: the metadata importer's document.
 */
#include "KVNDocument.h"

#include "OstrelModule.h"

#include <cstdio>

using namespace DiskImgLib;

std::unique_ptr<KVNDocument> KVNDocument::initWithURL(const std::string& path)
{
    InitOstrelModule();

    // The document is only made once the image has given its records, so that its destructor
    // (which closes the image and stops the library) runs exactly once per request.
    if (OpenPlatter(path.c_str()) != kDIErrNone) {
        ClosePlatter();
        ShutdownOstrelModule();
        return nullptr;
    }
    uint32_t count = 0;
    DataRecord* records = LoadDiskContents(&count);
    if (records == nullptr) {
        fprintf(stderr, "Problem reading records from the disk image\n");
        ClosePlatter();
        ShutdownOstrelModule();
        return nullptr;
    }

    std::unique_ptr<KVNDocument> doc(new KVNDocument);
    doc->fURL = path;
    doc->fDataRecs = records;
    doc->fRecCount = count;
    return doc;
}

KVNDocument::~KVNDocument()
{
    FreeDataRecords(fDataRecs, fRecCount);
    fDataRecs = nullptr;
    ClosePlatter();
    ShutdownOstrelModule();
}
