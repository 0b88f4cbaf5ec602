/*
 * VerbsTransfer.h: the verbs that copy and move entries: extract (image to a host folder), add
 * (host files and folders into an image), cp (between images or inside one), mv (move or rename
 * inside an image) and rm (delete, folders with their contents). Each runs the model's transfer
 * operations, with a progress bar and a clean Ctrl-C.
 *
 * Calls TransferRunner and the model. Called by main.
 */
#ifndef KORVANE_CLI_VERBSTRANSFER_H
#define KORVANE_CLI_VERBSTRANSFER_H

#include "CliSupport.h"

#include <CLI/CLI.hpp>

namespace korvane {

/* Adds extract, add, cp, mv and rm; the chosen one stores its action in *pAction. */
void AddTransferVerbs(CLI::App& app, VerbAction* pAction);

}  // namespace korvane

#endif  // KORVANE_CLI_VERBSTRANSFER_H
