/*
 * VerbsMount.h: mount and umount, an image as a folder of the host. mount starts korvane-mount
 * (its own program, so that only mounting loads the FUSE library); umount asks the host's
 * fusermount3 to let go of the folder.
 *
 * Calls CliSupport. Called by main.
 */
#ifndef KORVANE_CLI_VERBSMOUNT_H
#define KORVANE_CLI_VERBSMOUNT_H

#include "CliSupport.h"

#include <CLI/CLI.hpp>

namespace korvane {

/* Adds mount and umount; the chosen one stores its action in *pAction. */
void AddMountVerbs(CLI::App& app, VerbAction* pAction);

}  // namespace korvane

#endif  // KORVANE_CLI_VERBSMOUNT_H
