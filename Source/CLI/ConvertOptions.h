/*
 * ConvertOptions.h: the conversions the transfer verbs offer: `cat --as` (a file's contents as text,
 * a listing, a picture, hex or a disassembly), `extract --convert` (converted copies beside or instead
 * of the exported files) and `add --convert` / `add --tokenize` (host text and Applesoft source made
 * into the destination volume's text files and programs).
 *
 * Calls the Reformat library, ImageSession and the host file manager. Called by ReadVerbs (cat) and
 * VerbsTransfer (extract, add).
 */
#ifndef KORVANE_CLI_CONVERTOPTIONS_H
#define KORVANE_CLI_CONVERTOPTIONS_H

#include "DiskImg.h"

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

namespace korvane {

/* Adds `--as MODE` to cat; an empty mode means raw on a pipe, auto on a terminal. */
void AddCatAsOption(CLI::App* cmd, std::string* pMode);

/* true when the mode asks for the fork's bytes as they are. */
bool CatIsRaw(const std::string& mode);

/* Writes one fork of a file converted by the mode to standard output; returns the exit code. */
int CatConverted(const std::string& image, const std::string& path, DiskImgLib::A2File* pFile, bool rsrcFork,
                 const std::string& mode);

/* Adds `--convert[=beside|instead]` to extract. */
void AddExtractConvertOption(CLI::App* cmd, std::string* pMode);

/*
 * After an extract: for each exported file (image path src[i] written to host path dest[i]) that a
 * text, BASIC, picture or document converter reads, writes the converted file beside it (NAME.txt,
 * NAME.bas.txt, NAME.png), and with "instead" removes the exported original. Returns the exit code.
 */
int WriteConvertedExtracts(const std::string& image, const std::vector<std::string>& src,
                           const std::vector<std::string>& dest, const std::string& root, const std::string& mode);

/* What `add` converts on the way in; the temporary files it makes go with it. */
class ImportConversion {
public:
    ImportConversion() = default;
    ~ImportConversion();
    ImportConversion(const ImportConversion&) = delete;
    ImportConversion& operator=(const ImportConversion&) = delete;

    bool text = false;      // --convert: host text becomes the volume's text file
    bool tokenize = false;  // --tokenize: Applesoft source becomes a program

    bool Active() const { return text || tokenize; }

    /*
     * Replaces each host file in *pHostPaths by a converted copy in a temporary folder, named without
     * its .txt/.bas suffix and carrying the new file type. Folders are added as they are. Returns the
     * exit code (kExitOK when every file converted).
     */
    int Prepare(const std::string& image, const std::string& to, std::vector<std::string>* pHostPaths);

private:
    std::string fTempDir;
};

void AddImportConvertOptions(CLI::App* cmd, ImportConversion* pConv);

}  // namespace korvane

#endif  // KORVANE_CLI_CONVERTOPTIONS_H
