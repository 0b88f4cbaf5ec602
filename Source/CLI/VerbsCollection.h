/*
 * VerbsCollection.h: the verbs over a whole collection of images: index and search, through the
 * collection index.
 *
 * Calls korvane-index, through the request it reads. Called by main.
 */
#ifndef KORVANE_CLI_VERBSCOLLECTION_H
#define KORVANE_CLI_VERBSCOLLECTION_H

#include "CliSupport.h"

#include <CLI/CLI.hpp>

namespace korvane {

/* Adds index and search; the chosen one stores its action in *pAction. */
void AddCollectionVerbs(CLI::App& app, VerbAction* pAction);

}  // namespace korvane

#endif  // KORVANE_CLI_VERBSCOLLECTION_H
