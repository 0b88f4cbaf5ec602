/*
 * GetMetadataForFile.h: the metadata importer's attribute builder. For one image file it reports
 * the path names of every file and folder inside and their modification dates as text, so that a
 * desktop search for a file name finds the image holding it.
 *
 * Calls the importer's document (KVNDocument) and the Mac OS Roman conversion. Called by the
 * korvane-metadata program.
 */
#ifndef KORVANE_SPOTLIGHT_GETMETADATAFORFILE_H
#define KORVANE_SPOTLIGHT_GETMETADATAFORFILE_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

/* The importer's two attribute keys. */
extern const char kItemNamesKey[];     // "org_korvane_ItemNames"
extern const char kItemModDatesKey[];  // "org_korvane_ItemModDates"

/* The attribute dictionary the builder adds to: one member per key, named after it. */
struct MetadataAttributes {
    std::optional<std::vector<std::string>> org_korvane_ItemNames;
    std::optional<std::vector<std::string>> org_korvane_ItemModDates;
    std::optional<std::string> kMDItemTitle;                     // from the container's record (WOZ META)
    std::optional<std::vector<std::string>> kMDItemPublishers;
};

/*
 * Adds both arrays (one entry per record, in record order) and returns true; returns false and
 * adds nothing when the file's attributes cannot be read or it holds no recognised volume. The
 * content type is not looked at; the interface pointer is kept for the host's calling shape.
 */
bool GetMetadataForFile(void* thisInterface, MetadataAttributes* attributes, const char* contentTypeUTI,
                        const char* pathToFile);

/* A modification time as "dd MMM yyyy" in the current locale and time zone. */
std::string FormatItemDate(int64_t when);

#endif  // KORVANE_SPOTLIGHT_GETMETADATAFORFILE_H
