/*
 * korvane: the command line for Apple II disk images.
 *
 * Each verb group registers its subcommands; the one chosen on the command line leaves its action,
 * which runs once the library has started. Exit status 0 on success, 1 on failure (with
 * "korvane: IMAGE: MESSAGE" on standard error), 2 on a usage error. The gui verb hands its images
 * to the windows program, korvane-gui, which takes this process's place.
 */
#include "CliReference.h"
#include "CliSupport.h"
#include "CreateVerb.h"
#include "ReadVerbs.h"
#include "VerbsCheck.h"
#include "VerbsCollection.h"
#include "VerbsEdit.h"
#include "VerbsMount.h"
#include "VerbsTransfer.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

namespace {

constexpr const char* kGuiProgram = "korvane-gui";

bool IsSet(const char* name)
{
    const char* value = getenv(name);
    return value != nullptr && value[0] != '\0';
}

/*
 * Whether the windows have somewhere to appear: an X or Wayland display, or a Qt platform the user
 * chose (offscreen, for one). Without any, the windows program would abort inside Qt.
 */
bool HaveDisplay()
{
    return IsSet("DISPLAY") || IsSet("WAYLAND_DISPLAY") || IsSet("QT_QPA_PLATFORM");
}

/* korvane gui [IMAGE...]: replaces this process with korvane-gui (no shell) opening the images. */
int RunGui(const std::vector<std::string>& images)
{
    if (!HaveDisplay()) {
        fprintf(stderr, "korvane: no display (neither DISPLAY nor WAYLAND_DISPLAY is set); the windows cannot open\n");
        return korvane::kExitFailure;
    }
    // Absolute paths, so that no image name can read as one of the program's own options.
    std::vector<std::string> args;
    for (const std::string& image : images) {
        std::error_code ec;
        const std::filesystem::path absolute = std::filesystem::absolute(image, ec);
        if (ec)
            return korvane::Fail(image, "cannot make the path absolute: " + ec.message());
        args.push_back(absolute.string());
    }
    return korvane::ExecCompanionProgram(kGuiProgram, args);
}

/* The number of single-letter edits that turn a into b. */
size_t EditDistance(const std::string& a, const std::string& b)
{
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); j++)
        row[j] = j;
    for (size_t i = 1; i <= a.size(); i++) {
        size_t diag = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); j++) {
            const size_t up = row[j];
            row[j] = std::min({ row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1) });
            diag = up;
        }
    }
    return row[b.size()];
}

/* "unknown verb 'foo'", with the nearest verb when one is close enough to be a slip. */
int UnknownVerb(const CLI::App& app, const std::string& word)
{
    std::string best;
    size_t bestDistance = SIZE_MAX;
    for (const CLI::App* verb : app.get_subcommands([](const CLI::App*) { return true; })) {
        const size_t d = EditDistance(word, verb->get_name());
        if (d < bestDistance) {
            bestDistance = d;
            best = verb->get_name();
        }
    }
    std::string message = "unknown verb '" + word + "'";
    if (!best.empty() && bestDistance <= std::max<size_t>(2, word.size() / 3))
        message += "; did you mean '" + best + "'?";
    return korvane::UsageError(message);
}

const CLI::App* FindVerb(const CLI::App& app, const std::string& name)
{
    for (const CLI::App* verb : app.get_subcommands([](const CLI::App*) { return true; })) {
        if (verb->get_name() == name)
            return verb;
    }
    return nullptr;
}

/* korvane help [VERB]: the program's help, or one verb's. */
int RunHelp(const CLI::App& app, const std::vector<std::string>& topic)
{
    if (topic.empty()) {
        fputs(app.help().c_str(), stdout);
        return korvane::kExitOK;
    }
    const CLI::App* verb = FindVerb(app, topic[0]);
    if (verb == nullptr)
        return UnknownVerb(app, topic[0]);
    fputs(verb->help(app.get_name()).c_str(), stdout);
    return korvane::kExitOK;
}

}  // namespace

int main(int argc, char** argv)
{
    // The user's locale decides how names outside ASCII are lower-cased and measured, the decimal
    // point and the language of system error texts. Only the categories the program reads are
    // loaded: each is a file the C library opens and maps, and the others (money, paper, names,
    // addresses, telephones, measurement, identification) change nothing this program writes.
    for (int category : { LC_CTYPE, LC_NUMERIC, LC_TIME, LC_COLLATE, LC_MESSAGES })
        setlocale(category, "");

    CLI::App app("Read, create and change Apple II disk images.", "korvane");
    app.require_subcommand(1);
    app.fallthrough(false);

    // Building a verb's options costs more than the rest of start-up, so a first word that can
    // name a verb is the only verb built, and only the groups up to the one that holds it are
    // built. Help, the manual page, the completions and a word that names no verb get them all;
    // the version needs none.
    using AddVerbs = void (*)(CLI::App&, korvane::VerbAction*);
    static constexpr AddVerbs kVerbGroups[] = {
        korvane::AddReadVerbs, korvane::AddCreateVerb, korvane::AddTransferVerbs,
        korvane::AddEditVerbs, korvane::AddMountVerbs, korvane::AddCollectionVerbs,
        korvane::AddCheckVerbs,
    };
    const char* first = argc >= 2 ? argv[1] : "";
    const bool versionOnly = argc == 2 && strcmp(first, "--version") == 0;
    const bool mayNameVerb = first[0] != '\0' && first[0] != '-' && strcmp(first, "help") != 0;
    auto haveFirst = [&]() {
        if (!mayNameVerb)
            return false;
        const CLI::App& built = app;
        return !built.get_subcommands([&](const CLI::App* c) { return c->check_name(first); }).empty();
    };
    korvane::VerbAction action;
    auto addGroups = [&]() {
        for (AddVerbs add : kVerbGroups) {
            if (versionOnly || haveFirst())
                break;
            add(app, &action);
        }
    };
    if (mayNameVerb)
        korvane::SetOnlyVerb(first);
    addGroups();
    const bool onlyVerb = mayNameVerb && haveFirst();
    if (mayNameVerb && !onlyVerb) {
        korvane::SetOnlyVerb("");
        addGroups();
    }

    // gui and help are listed with the verbs (help, manual page, completions); not needed when the
    // command line names another verb.
    std::vector<std::string> guiImages;
    CLI::App* gui = nullptr;
    std::vector<std::string> helpTopic;
    if (!onlyVerb) {
        gui = app.add_subcommand("gui", "Open the images in the desktop application, korvane-gui.");
        gui->add_option("images", guiImages, "Disk images to open");
        // Answered before parsing below.
        CLI::App* help = app.add_subcommand("help", "Show the help of the program, or of one verb");
        help->add_option("VERB", helpTopic, "The verb to explain")->expected(0, 1);
    }

    app.set_version_flag("--version", std::string("korvane ") + KORVANE_VERSION, "Print the version and exit");

    // Hidden first arguments for the manual page and the shell completions, read from the
    // definitions above so that neither can drift from what the program accepts.
    if (argc >= 2 && strcmp(argv[1], "--help-man") == 0) {
        fputs(korvane::ManPage(app, KORVANE_VERSION).c_str(), stdout);
        return fflush(stdout) == 0 ? korvane::kExitOK : korvane::kExitFailure;
    }
    if (argc >= 2 && strcmp(argv[1], "--complete") == 0)
        return korvane::PrintCompletionWords(app, std::vector<std::string>(argv + 2, argv + argc));

    // The first word that is not an option names the verb; a slip gets the nearest verb, not CLI11's
    // "A subcommand is required".
    if (argc >= 2 && argv[1][0] != '-' && FindVerb(app, argv[1]) == nullptr)
        return UnknownVerb(app, argv[1]);
    // Answered before parsing: once a verb is parsed, CLI11's help is that verb's.
    // ("help --help" is left to the parser.)
    if (argc >= 2 && strcmp(argv[1], "help") == 0 && (argc == 2 || argv[2][0] != '-')) {
        if (argc > 3)
            return korvane::UsageError("help takes at most one verb");
        return RunHelp(app, std::vector<std::string>(argv + 2, argv + argc));
    }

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
    // The windows program starts the library itself.
    if (gui != nullptr && gui->parsed())
        return RunGui(guiImages);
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
