/*
 * VerbsCheck.h: check (the consistency of each volume of an image, and --fix-bitmap) and convert
 * (the volume of one image into another container or order).
 *
 * Calls the disk-image library. Called by main.
 */
#ifndef KORVANE_CLI_VERBSCHECK_H
#define KORVANE_CLI_VERBSCHECK_H

#include "CliSupport.h"

#include <CLI/CLI.hpp>

namespace korvane {

/* Adds check and convert; the chosen one stores its action in *pAction. */
void AddCheckVerbs(CLI::App& app, VerbAction* pAction);

}  // namespace korvane

#endif  // KORVANE_CLI_VERBSCHECK_H
