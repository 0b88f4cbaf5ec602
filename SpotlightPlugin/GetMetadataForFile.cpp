/*
 * GetMetadataForFile.cpp: the metadata importer's attribute builder.
 */
#include "GetMetadataForFile.h"

#include "KVNDocument.h"
#include "MacRoman.h"

#include <sys/stat.h>

#include <ctime>

const char kItemNamesKey[] = "org_korvane_ItemNames";
const char kItemModDatesKey[] = "org_korvane_ItemModDates";

// Returns an empty string when the time cannot be broken down, for example when its year does not
// fit in tm; the caller still stores that entry, so the dates stay in step with the names.
std::string FormatItemDate(int64_t when)
{
    const time_t t = (time_t) when;
    struct tm local = {};
    if (localtime_r(&t, &local) == nullptr)
        return std::string();
    char buf[64];
    // The month name follows the LC_TIME locale in force, and len is 0 if the text does not fit
    // buf.
    const size_t len = strftime(buf, sizeof(buf), "%d %b %Y", &local);
    return std::string(buf, len);
}

// Nothing is written to attributes until the document has opened, so every false return leaves
// them as they were.
bool GetMetadataForFile(void* thisInterface, MetadataAttributes* attributes, const char* contentTypeUTI,
                        const char* pathToFile)
{
    (void) thisInterface;
    (void) contentTypeUTI;

    struct stat sb;
    if (pathToFile == nullptr || stat(pathToFile, &sb) != 0)
        return false;

    std::unique_ptr<KVNDocument> doc = KVNDocument::initWithURL(pathToFile);
    if (doc == nullptr)
        return false;

    std::vector<std::string> names;
    std::vector<std::string> dates;
    names.reserve(doc->recCount());
    dates.reserve(doc->recCount());
    // Each pass adds one entry to both lists, so index i means the same record in each.
    for (uint32_t i = 0; i < doc->recCount(); i++) {
        const DataRecord& rec = doc->dataRecs()[i];
        names.push_back(MacRomanToUTF8(rec.pathName));
        dates.push_back(FormatItemDate(rec.modWhen));
    }
    attributes->org_korvane_ItemNames = std::move(names);
    attributes->org_korvane_ItemModDates = std::move(dates);

    std::vector<std::pair<std::string, std::string>> fields;
    // These fields are extras: when they cannot be read, the title and publishers stay unset and
    // the result is still true.
    if (DiskImgLib::DiskImg::ReadContainerFields(pathToFile, &fields)) {
        const std::string title = DiskImgLib::DiskImg::FindContainerField(fields, "meta.title");
        const std::string publisher = DiskImgLib::DiskImg::FindContainerField(fields, "meta.publisher");
        if (!title.empty())
            attributes->kMDItemTitle = title;
        if (!publisher.empty()) {
            // META lists several values with '|'.
            std::vector<std::string> publishers;
            size_t start = 0;
            // "A||B" gives "A", skips the empty piece between the bars, then gives "B". After a
            // trailing bar start equals the size, where substr still returns an empty string.
            while (start <= publisher.size()) {
                const size_t bar = publisher.find('|', start);
                const std::string one = publisher.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
                if (!one.empty())
                    publishers.push_back(one);
                if (bar == std::string::npos)
                    break;
                start = bar + 1;
            }
            attributes->kMDItemPublishers = std::move(publishers);
        }
    }
    return true;
}
