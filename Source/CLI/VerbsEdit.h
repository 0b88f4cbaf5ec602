/*
 * VerbsEdit.h: the verbs that change one entry or the volume in place: mkdir, settype, setaccess
 * and rename-volume, through the document's path operations.
 *
 * Calls TransferRunner (to open documents) and the model. Called by main.
 */
#ifndef KORVANE_CLI_VERBSEDIT_H
#define KORVANE_CLI_VERBSEDIT_H

#include "CliSupport.h"

#include <CLI/CLI.hpp>

#include <cstdint>
#include <string>

namespace korvane {

/* Adds mkdir, settype, setaccess and rename-volume; the chosen one stores its action in *pAction. */
void AddEditVerbs(CLI::App& app, VerbAction* pAction);

/* A file type: hex ("06", "$06", "0x06") or a type abbreviation ("BIN"); on HFS also a four-character code. */
bool ParseFileType(const std::string& text, bool hfs, uint32_t* pType);
/* An aux type: hex up to $FFFF; on HFS also a four-character creator code. */
bool ParseAuxType(const std::string& text, bool hfs, uint32_t* pAux);
/*
 * Access bits: letters from "dnbiwr" in either case ('-' for a clear bit, never alone), changes to
 * current such as "+w", "-w", "+l" (lock: no destroy, rename or write) and "-l", or hex with "$" or
 * "0x", or plain hex.
 */
bool ParseAccess(const std::string& text, uint32_t current, uint32_t* pAccess);

}  // namespace korvane

#endif  // KORVANE_CLI_VERBSEDIT_H
