/*
 * CliReference.h: what the command line says about itself, taken from its own option definitions
 * so that it cannot drift from what the program accepts: the korvane(1) manual page (roff) and the
 * words the shell completions ask for.
 *
 * Calls CLI11 and CreateVerb (the file systems and containers create knows). Called by main, for
 * the hidden first arguments --help-man and --complete.
 */
#ifndef KORVANE_CLI_CLIREFERENCE_H
#define KORVANE_CLI_CLIREFERENCE_H

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

namespace korvane {

/* The korvane(1) page in roff: every verb with its arguments and options, and the fixed sections. */
std::string ManPage(const CLI::App& app, const std::string& version);

/*
 * The words a completion asks for, one per line, on standard output. Topics:
 *   verbs                 every verb
 *   options VERB          the options of a verb (long and short names)
 *   positional VERB N     the name of the verb's N-th argument (0 = the first after the verb)
 *   fs | formats          what create takes for --fs and --format
 * Returns the exit status (2 for an unknown topic or verb).
 */
int PrintCompletionWords(const CLI::App& app, const std::vector<std::string>& topic);

}  // namespace korvane

#endif  // KORVANE_CLI_CLIREFERENCE_H
