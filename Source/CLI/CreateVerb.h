/*
 * CreateVerb.h: the create verb: a new image file in a chosen container and size, formatted with
 * a chosen file system (or left blank), through the library's CreateImage and FormatImage.
 *
 * Calls the disk-image library and CliSupport. Called by main.
 */
#ifndef KORVANE_CLI_CREATEVERB_H
#define KORVANE_CLI_CREATEVERB_H

#include "CliSupport.h"

#include <CLI/CLI.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace korvane {

/* Adds create; when chosen it stores its action in *pAction. */
void AddCreateVerb(CLI::App& app, VerbAction* pAction);

/*
 * Reads a size: a plain whole number is a block count; a number (fractions allowed) followed by
 * b, k, m or g is bytes, KB, MB or GB and must come to whole bytes. False for anything else.
 */
bool ParseImageSize(const std::string& text, uint64_t* pBytes);

/* What --fs and --format take, from the library's tables, in their order. */
std::vector<std::string> CreatableFileSystemNames();
std::vector<std::string> CreatableContainerNames();

}  // namespace korvane

#endif  // KORVANE_CLI_CREATEVERB_H
