/*
 * KVNDocumentStatus.cpp: read-only reasons, notes and the search list of a document.
 */
#include "KVNDocumentStatus.h"

#include "DiskImg.h"

#include <unistd.h>

using namespace DiskImgLib;

// Collects the reasons in display order: the missing write permission first, then those
// KVNDocument finds. A changeable document returns early, whatever openedForReadingOnly says.
std::vector<std::string> KVNDocumentStatus::readOnlyReasons(const KVNDocument& doc, bool openedForReadingOnly)
{
    std::vector<std::string> reasons;
    if (!doc.isReadOnly())
        return reasons;
    if (openedForReadingOnly)
        reasons.push_back("you may not write the image file");
    const std::vector<std::string> found = KVNDocument::readOnlyReasons(
        doc.diskImg(), doc.diskFS(),
        std::string("this program cannot change ") + DiskImg::ToString((DiskImg::FSFormat) doc.diskFormat()) +
            " volumes");
    reasons.insert(reasons.end(), found.begin(), found.end());
    // An empty list means the document may change, so a read-only one must get at least this
    // general reason.
    if (reasons.empty())
        reasons.push_back("the library opened the image for reading only");
    return reasons;
}

std::vector<std::string> KVNDocumentStatus::notes(const KVNDocument& doc)
{
    return KVNDocument::noteLines(doc.diskImg());
}

// No value means the contents could not be loaded; a volume holding only folders gives an empty
// list instead.
std::optional<std::vector<KVNTreeRecord>> KVNDocumentStatus::readFileEntries(const KVNDocument& doc)
{
    DiskFS* fs = doc.diskFS();
    if (fs == nullptr)
        return std::nullopt;
    uint32_t count = 0;
    DIError err = kDIErrNone;
    DataRecord* records = LoadDiskFSContents(fs, "", &count, &err);
    if (err != kDIErrNone || records == nullptr)
        return std::nullopt;
    std::vector<KVNTreeRecord> files;
    for (uint32_t i = 0; i < count; i++) {
        if (records[i].isLeaf)
            files.emplace_back(&records[i], records[i].fsFormat);
    }
    // The array may be released only after the loop, which builds each KVNTreeRecord from a
    // pointer into it.
    FreeDataRecords(records, count);
    return files;
}
