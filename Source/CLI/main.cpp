/*
 * korvane: the command line for Apple II disk images.
 *
 * Each verb group registers its subcommands; the one chosen on the command line leaves its action,
 * which runs once the library has started. Exit status 0 on success, 1 on failure (with
 * "korvane: IMAGE: MESSAGE" on standard error), 2 on a usage error.
 */
#include "CliSupport.h"
#include "CreateVerb.h"
#include "ReadVerbs.h"
#include "VerbsEdit.h"
#include "VerbsTransfer.h"

#include <CLI/CLI.hpp>

#include <clocale>
#include <cstdio>
#include <iostream>

int main(int argc, char** argv)
{
    // Names are ordered and dates written the way the user's locale does it.
    setlocale(LC_ALL, "");

    CLI::App app("Read, create and change Apple II disk images.", "korvane");
    app.require_subcommand(1);
    app.fallthrough(false);

    korvane::VerbAction action;
    korvane::AddReadVerbs(app, &action);
    korvane::AddCreateVerb(app, &action);
    korvane::AddTransferVerbs(app, &action);
    korvane::AddEditVerbs(app, &action);

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::Success& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        return korvane::UsageError(e.what());
    }
    if (!action)
        return korvane::UsageError("no verb given");

    korvane::LibrarySession library;
    if (library.GetInitError() != DiskImgLib::kDIErrNone) {
        fprintf(stderr, "korvane: cannot start the disk-image library: %s\n",
                DiskImgLib::DIStrError(library.GetInitError()));
        return korvane::kExitFailure;
    }
    return action();
}
