/*
 * ReadVerbs.h: the verbs that only read an image: info, ls, catalog and cat. Each opens its image
 * read-only, so a read never changes the image file and works on files the user cannot write.
 *
 * Calls ImageSession and CliSupport. Called by main.
 */
#ifndef KORVANE_CLI_READVERBS_H
#define KORVANE_CLI_READVERBS_H

#include "CliSupport.h"

#include <CLI/CLI.hpp>

namespace korvane {

/* Adds info, ls, catalog and cat; the chosen one stores its action in *pAction. */
void AddReadVerbs(CLI::App& app, VerbAction* pAction);

}  // namespace korvane

#endif  // KORVANE_CLI_READVERBS_H
