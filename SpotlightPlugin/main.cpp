/*
 * korvane-metadata: prints the search attributes of one disk image, the names of every file and
 * folder inside it and their modification dates. Prints nothing and exits 1 when the image yields
 * no attributes; exits 2 on a usage error.
 */
#include "GetMetadataForFile.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <clocale>
#include <cstdio>
#include <iostream>

namespace {

// An empty list prints its key line alone.
void PrintArray(const char* key, const std::vector<std::string>& values)
{
    std::cout << key << ":\n";
    for (const std::string& value : values)
        std::cout << "  " << value << "\n";
}

}  // namespace

int main(int argc, char** argv)
{
    // A program starts in the "C" locale; without this call, made before any date is formatted,
    // month names would ignore the user's settings.
    setlocale(LC_ALL, "");

    CLI::App app("Print the search attributes of an Apple II disk image.", "korvane-metadata");
    std::string image;
    bool json = false;
    app.add_option("IMAGE", image, "Disk image file")->required();
    app.add_flag("--json", json, "Print the attributes as one JSON object");
    try {
        // CallForHelp derives from ParseError, so its handler has to come first, or --help would
        // exit with 2.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::cout << app.help();
        return 0;
    } catch (const CLI::ParseError& e) {
        std::cerr << "korvane-metadata: " << e.what() << "\n";
        return 2;
    }

    MetadataAttributes attributes;
    // Success means both arrays are set, so they are dereferenced below without a test; the title
    // and publishers are tested first.
    if (!GetMetadataForFile(nullptr, &attributes, nullptr, image.c_str()))
        return 1;

    if (json) {
        // The ordered form keeps keys as inserted, where the plain json type would sort them.
        nlohmann::ordered_json out = nlohmann::ordered_json::object();
        out[kItemNamesKey] = *attributes.org_korvane_ItemNames;
        out[kItemModDatesKey] = *attributes.org_korvane_ItemModDates;
        if (attributes.kMDItemTitle)
            out["kMDItemTitle"] = *attributes.kMDItemTitle;
        if (attributes.kMDItemPublishers)
            out["kMDItemPublishers"] = *attributes.kMDItemPublishers;
        // Letters outside ASCII are written as they are, and invalid UTF-8 becomes U+FFFD where
        // the default handler would throw.
        std::cout << out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    } else {
        PrintArray(kItemNamesKey, *attributes.org_korvane_ItemNames);
        PrintArray(kItemModDatesKey, *attributes.org_korvane_ItemModDates);
        if (attributes.kMDItemTitle)
            PrintArray("kMDItemTitle", { *attributes.kMDItemTitle });
        if (attributes.kMDItemPublishers)
            PrintArray("kMDItemPublishers", *attributes.kMDItemPublishers);
    }
    // Flushing first lets a failed write, such as to a full disk, show in the stream state and so
    // in the exit code.
    std::cout.flush();
    return std::cout.good() ? 0 : 1;
}
