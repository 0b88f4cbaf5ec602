/*
 * CliReference.cpp: the manual page and the completion words, from the CLI11 definitions.
 */
#include "CliReference.h"

#include "CreateVerb.h"

#include <cstdio>

namespace korvane {

namespace {

/* Text made safe for roff: backslashes and hyphens escaped, no line starting with a control dot. */
std::string Roff(const std::string& text)
{
    std::string out;
    for (char ch : text) {
        if (ch == '\\')
            out += "\\e";
        else if (ch == '-')
            out += "\\-";
        else
            out += ch;
    }
    // \& prints nothing but comes first on the line, so roff no longer reads a leading dot or
    // apostrophe as a request: ".po" becomes "\&.po". The test for empty has to precede the reads
    // of out[0].
    if (!out.empty() && (out[0] == '.' || out[0] == '\''))
        out.insert(0, "\\&");
    return out;
}

// The verbs that the page and the completions show. Given a filter, CLI11 goes through the defined
// subcommands rather than those found on the command line, and an empty group is its mark for a
// hidden one.
std::vector<const CLI::App*> Verbs(const CLI::App& app)
{
    return app.get_subcommands([](const CLI::App* sub) { return !sub->get_group().empty(); });
}

// Searches the listed verbs alone, so a hidden verb's name gives null just as an unknown one does.
// The match is exact, case included, and the result points into app.
const CLI::App* FindVerb(const CLI::App& app, const std::string& name)
{
    for (const CLI::App* verb : Verbs(app)) {
        if (verb->get_name() == name)
            return verb;
    }
    return nullptr;
}

// The help option is left out because the page describes it once under OPTIONS for the program and
// every verb; an empty group hides an option.
bool IsListed(const CLI::App& verb, const CLI::Option* opt)
{
    return opt != verb.get_help_ptr() && !opt->get_group().empty();
}

/* "-l, --long" or "--fs TEXT"; a positional's own name. */
std::string OptionNames(const CLI::Option* opt)
{
    if (!opt->nonpositional())
        return opt->get_name(true, false);
    std::string names;
    for (const std::string& s : opt->get_snames())
        names += (names.empty() ? "-" : ", -") + s;
    for (const std::string& l : opt->get_lnames())
        names += (names.empty() ? "--" : ", --") + l;
    // A flag takes no value, so its maximum is 0 and it gets no type word.
    if (opt->get_items_expected_max() > 0)
        names += " " + opt->get_type_name();
    return names;
}

/* The verb's synopsis: korvane VERB [OPTIONS] IMAGE [PATH...] */
std::string Synopsis(const CLI::App& verb)
{
    std::string line = "korvane " + verb.get_name();
    // Two passes over the options: the first only finds out whether [OPTIONS] is wanted, so that
    // it stands before the positionals whatever order they were defined in.
    bool hasOptions = false;
    for (const CLI::Option* opt : verb.get_options()) {
        if (IsListed(verb, opt) && opt->nonpositional())
            hasOptions = true;
    }
    if (hasOptions)
        line += " [OPTIONS]";
    for (const CLI::Option* opt : verb.get_options()) {
        if (!IsListed(verb, opt) || opt->nonpositional())
            continue;
        std::string word = opt->get_name(true, false);
        // The dots are added before the brackets, so an optional argument that takes many words
        // reads [PATH...] and a required single one reads IMAGE.
        if (opt->get_items_expected_max() > 1)
            word += "...";
        line += " " + (opt->get_required() ? word : "[" + word + "]");
    }
    return line;
}

// Already roff, and joined to the page without Roff(), which would make its backslashes print.
// Text edited here needs its hyphens escaped by hand, and the final newline has to stay so that
// the request after it starts a line.
constexpr const char* kIntro = R"(.SH DESCRIPTION
korvane reads, creates and changes Apple II disk images: sector and nibble dumps, 2IMG, DiskCopy,
NuFX archives and gzip or ZIP wrappers, holding DOS 3.3, ProDOS, Pascal, CP/M, HFS or FAT volumes,
partition maps and volumes nested inside others. Every verb opens the image, does its work through
the same operations as the desktop program, korvane\-gui(1), and writes the image back whole.
.PP
Paths inside an image join names with "/", without a leading "/" (DOCS/CHAPTER1); names are matched
without regard to case. Every stored name is written as one path component by one rule, the same in
every verb, in ls \-\-json, in catalog and in the names of extracted files. On HFS a "/" in a name is
written ":" (DropStuff w:EE 4.0). On every other file system "%" is written %25, "/" is written %2F
and a control character is written "%" and its two hex digits (control\-G is %07); a ":" stays a ":".
Read back, "%" and two hex digits stand for that character, so a path that ls prints always finds its
file; adding a host file reverses the rule for its name.
.PP
Volumes inside an image (partitions, the halves of a dual\-volume floppy, DOS volumes inside a ProDOS
disk) appear as folders named "_" and the volume name, such as _DOS001/HELLO. CP/M files carry their
user number (0:README.TXT).
.PP
A name read from an image never reaches outside the destination folder of extract. Resource forks and
Finder type and creator codes travel in the extended attributes user.com.apple.ResourceFork and
user.com.apple.FinderInfo, or in an AppleDouble "._NAME" file where the host file system refuses them.
.PP
A damaged file keeps the length its directory gives; info names it and why, ls \-l and ls \-\-json
mark it, cat refuses it, and extract writes every file that reads, names each damaged one and exits 1.
)";

constexpr const char* kTail = R"(.SH EXIT STATUS
.TP
.B 0
Success.
.TP
.B 1
Failure; each problem is one line "korvane: IMAGE: MESSAGE" on standard error.
.TP
.B 2
Usage error (an unknown verb or option, a missing argument).
.SH ENVIRONMENT
.TP
.B KORVANE_DEBUG
When set to a non\-empty value, the library's diagnostic lines go to standard error as well.
.TP
.B LC_ALL, LC_COLLATE, LANG
Order of names and form of dates in listings.
.TP
.B DISPLAY, WAYLAND_DISPLAY, QT_QPA_PLATFORM
Where korvane gui opens its windows; without any of them it exits 1 with "no display".
.SH EXAMPLES
.TP
korvane info disk.po
What the image is: container, geometry, file system, free space and notes.
.TP
korvane ls \-l disk.po DOCS
The folder DOCS with types, lengths and dates.
.TP
korvane cat disk.po DOCS/README > README.txt
One file's data fork on standard output.
.TP
korvane create new.po \-\-fs prodos \-\-size 800k \-\-name WORK
A new 800 KB ProDOS volume named WORK.
.TP
korvane add new.po notes.txt pictures/ \-\-to DOCS
Host files and folders copied into the folder DOCS.
.TP
korvane extract disk.po \-C out
Everything copied out into the host folder out.
.SH SEE ALSO
korvane\-gui(1), korvane\-preview(1), korvane\-metadata(1)
)";

}  // namespace

// Text from the definitions and the version goes through Roff(); the requests around it are
// literal. Each piece ends in a newline, because roff sees a request only at the start of a line.
std::string ManPage(const CLI::App& app, const std::string& version)
{
    std::string page = ".TH KORVANE 1 \"\" \"korvane " + Roff(version) + "\" \"User Commands\"\n";
    page += ".SH NAME\nkorvane \\- " + Roff(app.get_description()) + "\n";
    page += ".SH SYNOPSIS\n.B korvane\n.I VERB\n[\\fIOPTIONS\\fR] [\\fIARGUMENTS\\fR]\n.br\n";
    page += ".B korvane\n\\-\\-version | \\-\\-help\n";
    page += kIntro;
    page += ".SH OPTIONS\n.TP\n.B \\-h, \\-\\-help\nPrint the help (of the program, or of one verb) and exit.\n";
    page += ".TP\n.B \\-\\-version\nPrint \"korvane " + Roff(version) + "\" and exit.\n";
    page += ".SH VERBS\n";
    for (const CLI::App* verb : Verbs(app)) {
        page += ".SS " + Roff(verb->get_name()) + "\n";
        page += ".B " + Roff(Synopsis(*verb)) + "\n.PP\n" + Roff(verb->get_description()) + "\n";
        for (const CLI::Option* opt : verb->get_options()) {
            if (!IsListed(*verb, opt))
                continue;
            // .TP takes the next line as the tag and what follows as its indented text, so an
            // entry is one tag line and then the description.
            page += ".TP\n.B " + Roff(OptionNames(opt)) + "\n";
            std::string text = opt->get_description();
            // A positional needs no such mark: the synopsis already shows it without brackets.
            if (opt->get_required() && opt->nonpositional())
                text += " (required)";
            page += Roff(text.empty() ? "(no description)" : text) + "\n";
        }
    }
    page += kTail;
    return page;
}

// Collects the words first and prints them at the end, so an unknown topic writes nothing to
// standard output.
int PrintCompletionWords(const CLI::App& app, const std::vector<std::string>& topic)
{
    std::vector<std::string> words;
    // Null for a missing, unknown or hidden verb; the branches that need a verb then fail their
    // test and the call ends in the unknown-topic branch with 2.
    const CLI::App* verb = topic.size() >= 2 ? FindVerb(app, topic[1]) : nullptr;
    if (topic.size() == 1 && topic[0] == "verbs") {
        for (const CLI::App* v : Verbs(app))
            words.push_back(v->get_name());
    } else if (topic.size() == 1 && topic[0] == "fs") {
        words = CreatableFileSystemNames();
    } else if (topic.size() == 1 && topic[0] == "formats") {
        words = CreatableContainerNames();
    } else if (topic.size() == 2 && topic[0] == "options" && verb != nullptr) {
        for (const CLI::Option* opt : verb->get_options()) {
            // Unlike IsListed, this test keeps the help option, so its names are completed too.
            if (!opt->nonpositional() || opt->get_group().empty())
                continue;
            for (const std::string& l : opt->get_lnames())
                words.push_back("--" + l);
            for (const std::string& s : opt->get_snames())
                words.push_back("-" + s);
        }
    } else if (topic.size() == 3 && topic[0] == "positional" && verb != nullptr) {
        // The last argument may take many words; those past it all belong to it.
        const CLI::Option* found = nullptr;
        long index = std::strtol(topic[2].c_str(), nullptr, 10);
        for (const CLI::Option* opt : verb->get_options()) {
            if (opt->nonpositional() || opt->get_group().empty())
                continue;
            found = opt;
            // With index 1 and two arguments, the first test sees 1 and leaves 0, the second sees
            // 0 and leaves -1, and the loop breaks. A negative index therefore means the position
            // asked for was reached.
            if (index-- <= 0)
                break;
        }
        // When the loop ran out instead, found is the last argument and is named only if it takes
        // many words; otherwise nothing is printed and the status is still 0.
        if (found != nullptr && (index < 0 || found->get_items_expected_max() > 1))
            words.push_back(found->get_name(true, false));
    } else {
        fprintf(stderr, "korvane: --complete: unknown topic\n");
        return 2;
    }
    for (const std::string& w : words)
        printf("%s\n", w.c_str());
    return 0;
}

}  // namespace korvane
