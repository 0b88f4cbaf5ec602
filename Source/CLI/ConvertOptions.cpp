/*
 * ConvertOptions.cpp: cat --as, extract --convert, add --convert and --tokenize.
 */
#include "ConvertOptions.h"

#include "Basic.h"
#include "CliSupport.h"
#include "FileAttributes.h"
#include "FileTypeConverter.h"
#include "HostFileManager.h"
#include "ImageSession.h"
#include "Reformat.h"
#include "Text.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

using namespace DiskImgLib;
namespace rf = korvane::reformat;

namespace korvane {

namespace {

constexpr size_t kMaxConvertLength = 64 * 1024 * 1024;
constexpr uint32_t kTypeTXT = 0x04;
constexpr uint32_t kTypePascalText = 0x03;
constexpr uint32_t kTypeBAS = 0xFC;
constexpr uint32_t kApplesoftBase = 0x0801;

/* The converter a mode names for a file; null with the reason when none applies. */
const rf::Converter* ChooseConverter(const std::string& mode, const rf::FileFacts& f, std::span<const uint8_t> d,
                                     bool toTerminal, const std::string& who, std::string* pError)
{
    if (mode == "auto") {
        const std::vector<const rf::Converter*> list = rf::ApplicableConverters(f, d);
        if (list.empty())
            return nullptr;
        // A picture is not for a terminal: its hex dump is shown there, with a word on how to get it.
        if (toTerminal && list.front()->family == rf::Family::Picture) {
            fprintf(stderr, "korvane: %s: a picture (%s); showing its hex dump: write it with --as png > FILE.png\n",
                    who.c_str(), list.front()->label);
            // CatConverted refuses a picture converter on a terminal; this switch to hex lets auto
            // still show something there, while an explicit png is refused.
            return rf::FindConverter("hex");
        }
        return list.front();
    }
    // Family words are tried before converter ids, so "hex" given as a mode goes through
    // BestOfFamily, although it also serves as an id above.
    struct { const char* mode; rf::Family family; } const kFamilies[] = {
        { "text", rf::Family::Text }, { "basic", rf::Family::Basic }, { "png", rf::Family::Picture },
        { "hex", rf::Family::Hex }, { "disasm", rf::Family::Disasm },
    };
    for (const auto& m : kFamilies) {
        if (mode == m.mode) {
            const rf::Converter* c = rf::BestOfFamily(f, d, m.family);
            if (!c)
                *pError = "no " + mode + " conversion for a file of this type";
            return c;
        }
    }
    const rf::Converter* c = rf::FindConverter(mode);
    if (!c)
        *pError = "unknown conversion \"" + mode + "\"";
    return c;
}

// Nothing to write counts as success without touching data, which may be null for an empty vector.
// A short count from fwrite means failure.
bool WriteAll(const void* data, size_t len)
{
    return len == 0 || fwrite(data, 1, len, stdout) == len;
}

}  // namespace

// CLI11 keeps a reference to *pMode and fills it during the parse, so the string must live at
// least that long.
void AddCatAsOption(CLI::App* cmd, std::string* pMode)
{
    std::string ids;
    for (const rf::Converter& c : rf::AllConverters())
        ids += std::string(ids.empty() ? "" : ", ") + c.id;
    // An unknown mode is a usage error, found before the image is opened.
    auto known = [](const std::string& mode) -> std::string {
        // Keep these words in step with ChooseConverter and CatIsRaw: a family added there but not
        // here is rejected unless a converter has that id. An empty string tells CLI11 that the
        // value is accepted.
        static const char* const kModes[] = { "auto", "text", "basic", "png", "hex", "disasm", "raw" };
        for (const char* m : kModes) {
            if (mode == m)
                return std::string();
        }
        return rf::FindConverter(mode) != nullptr ? std::string() : "unknown conversion \"" + mode + "\"";
    };
    cmd->add_option("--as", *pMode,
                    "auto, text, basic, png, hex, disasm or raw (default: raw on a pipe, auto on a terminal); "
                    "or one converter: " + ids)
        ->check(CLI::Validator(known, "MODE"));
}

// No mode means raw on a pipe or a file; on a terminal CatConverted turns the empty mode into
// "auto". ChooseConverter has no branch for raw, so this has to be asked first.
bool CatIsRaw(const std::string& mode)
{
    return mode == "raw" || (mode.empty() && !isatty(STDOUT_FILENO));
}

// Reads the fork, picks a converter from its facts and bytes, converts in memory and only then
// writes, so a failed conversion puts nothing on standard output.
int CatConverted(const std::string& image, const std::string& path, A2File* pFile, bool rsrcFork,
                 const std::string& modeIn)
{
    const std::string mode = modeIn.empty() ? "auto" : modeIn;
    const bool toTerminal = isatty(STDOUT_FILENO) != 0;
    std::vector<uint8_t> data;
    std::string error;
    if (!rf::ReadFork(pFile, rsrcFork, kMaxConvertLength, &data, &error))
        return Fail(image, path + ": " + error);
    const rf::FileFacts facts = rf::FactsOfFile(pFile, rsrcFork);
    const rf::Converter* conv = ChooseConverter(mode, facts, data, toTerminal, image + ": " + path, &error);
    if (!conv)
        return Fail(image, path + ": " + error);
    // Only a picture converter chosen explicitly gets here; auto has already switched to hex.
    if (conv->family == rf::Family::Picture && toTerminal)
        return Fail(image, path + ": a picture (PNG) is not written to a terminal; redirect the output to a file");
    rf::Output out;
    if (!rf::Convert(*conv, facts, data, &out, &error))
        return Fail(image, path + ": " + error);
    const bool ok = out.isPicture ? WriteAll(out.png.data(), out.png.size()) : WriteAll(out.text.data(), out.text.size());
    // stdio may hold the bytes until the flush, so a full disk can show up only here. After a
    // failed write the flush is skipped, and errno still belongs to that write.
    if (!ok || fflush(stdout) != 0)
        return Fail(image, std::string("standard output: ") + strerror(errno));
    return kExitOK;
}

// Without the option *pMode stays as it was, and an empty mode converts nothing. A bare --convert
// gives "beside" through the default string; a word other than the two is a usage error.
void AddExtractConvertOption(CLI::App* cmd, std::string* pMode)
{
    cmd->add_option("--convert", *pMode,
                    "Also write text, BASIC listings and pictures converted (NAME.txt, NAME.bas.txt, NAME.png): "
                    "beside the exported files, or instead of them")
        ->expected(0, 1)
        ->default_str("beside")
        ->check(CLI::IsMember({ "beside", "instead" }));
}

// Runs after the export: src[i] is a path in the image and dest[i] the host file written for it,
// which "instead" removes again. A problem with one file is reported and the loop goes on, with
// the status left at kExitFailure.
int WriteConvertedExtracts(const std::string& image, const std::vector<std::string>& src,
                           const std::vector<std::string>& dest, const std::string& root, const std::string& mode)
{
    if (mode.empty())
        return kExitOK;
    ImageSession session;
    std::string error;
    if (!session.Open(image, true, &error))
        return Fail(image, error);
    int status = kExitOK;
    HostDestination out(root);
    for (size_t i = 0; i < src.size() && i < dest.size(); i++) {
        const long idx = session.FindEntry(src[i]);
        // Missing entries, folders and entries without a file are passed over without an error.
        // The test on idx comes first because a negative one must not be used as an index.
        if (idx < 0 || session.GetEntries()[(size_t) idx].isDir || !session.GetEntries()[(size_t) idx].file)
            continue;
        A2File* pFile = session.GetEntries()[(size_t) idx].file;
        std::vector<uint8_t> data;
        if (!rf::ReadFork(pFile, false, kMaxConvertLength, &data, &error)) {
            status = Fail(image, src[i] + ": " + error);
            continue;
        }
        const rf::FileFacts facts = rf::FactsOfFile(pFile, false);
        const rf::Converter* conv = rf::ReadableConverter(facts, data);
        // Having no readable form is not an error: the file stays as exported, even with
        // "instead".
        if (!conv)
            continue;
        rf::Output converted;
        if (!rf::Convert(*conv, facts, data, &converted, &error)) {
            status = Fail(image, src[i] + ": not converted: " + error);
            continue;
        }
        const std::vector<uint8_t> bytes =
            converted.isPicture ? converted.png : std::vector<uint8_t>(converted.text.begin(), converted.text.end());
        const std::string target = dest[i] + converted.extension;
        if (!out.createFile(target, bytes.data(), bytes.size(), nullptr, nullptr, &error)) {
            status = Fail(image, target + ": " + error);
            continue;
        }
        // The exported file goes only once its converted copy has been written, so a failure above
        // leaves it in place. Its AppleDouble companion goes too: for out/HELLO that is
        // out/._HELLO. A removal that fails does not change the status.
        if (mode == "instead") {
            std::filesystem::path p(dest[i]);
            const std::string sidecar = (p.parent_path() / ("._" + p.filename().string())).string();
            std::string ignored;
            HostFileManager::defaultManager().removeItemAtPath(dest[i], &ignored);
            if (HostFileManager::defaultManager().fileExistsAtPath(sidecar))
                HostFileManager::defaultManager().removeItemAtPath(sidecar, &ignored);
        }
    }
    return status;
}

/* ---------------------------------------------------------------------------------------------- */
/* add */

ImportConversion::~ImportConversion()
{
    // The paths Prepare puts in the list point into this folder, so the object must live until the
    // files have been added. The error_code form reports a failed removal without throwing a
    // filesystem error from the destructor.
    if (!fTempDir.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(fTempDir, ec);
    }
}

void AddImportConvertOptions(CLI::App* cmd, ImportConversion* pConv)
{
    cmd->add_flag("--convert", pConv->text,
                  "Files are host text: store them as the volume's text files (CR line ends; high bit on DOS; "
                  "Pascal pages)");
    cmd->add_flag("--tokenize", pConv->tokenize, "Files are Applesoft BASIC source: store them as programs");
}

namespace {

/* The volume a folder of the image belongs to. */
DiskFS* VolumeOfFolder(ImageSession& session, const std::string& to)
{
    // A path that is not found, or an entry with no DiskFS, falls back to the session's own
    // DiskFS. That may be null, which Prepare checks.
    const long idx = session.FindEntry(to);
    if (idx >= 0 && session.GetEntries()[(size_t) idx].diskFS)
        return session.GetEntries()[(size_t) idx].diskFS;
    return session.GetDiskFS();
}

// Each suffix is tried once, in this order, so two can go: HELLO.bas.txt loses .txt, then .bas,
// and becomes HELLO, while A.txt.bas becomes A.txt. A name that is only a suffix, such as .txt, is
// kept whole.
std::string StripSuffixes(std::string name)
{
    for (const char* suffix : { ".txt", ".bas", ".TXT", ".BAS" }) {
        const std::string s = suffix;
        if (name.size() > s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0)
            name.resize(name.size() - s.size());
    }
    return name;
}

}  // namespace

// Replaces each regular file's path in *pHostPaths with that of a converted copy in a temporary
// folder. A file that fails keeps its own path in the list and makes the status kExitFailure, so
// the caller has to look at the status before adding. With neither flag set, the text conversion
// runs.
int ImportConversion::Prepare(const std::string& image, const std::string& to, std::vector<std::string>* pHostPaths)
{
    if (text && tokenize)
        return UsageError("add: choose one of --convert and --tokenize");
    ImageSession session;
    std::string error;
    if (!session.Open(image, true, &error))
        return Fail(image, error);
    DiskFS* pFS = VolumeOfFolder(session, to);
    if (!pFS)
        return Fail(image, "no file system recognised on this image");
    const rf::SourceSystem system = rf::SourceSystemForFSFormat(pFS->GetDiskImg()->GetFSFormat());

    // mkdtemp replaces the six X's in place, so it needs a writable string. fTempDir is set only
    // after it succeeds, so the destructor does not go after a folder that was not made.
    std::string templ = (std::filesystem::temp_directory_path() / "korvane-import-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr)
        return Fail(image, "cannot make a temporary folder: " + ErrnoText(errno));
    fTempDir = templ;

    int status = kExitOK;
    for (std::string& host : *pHostPaths) {
        std::error_code ec;
        if (!std::filesystem::is_regular_file(host, ec))
            continue;  // folders (and errors, reported by add) pass as they are
        std::optional<std::vector<uint8_t>> contents = HostFileManager::defaultManager().contentsAtPath(host, &error);
        if (!contents) {
            status = Fail(image, host + ": " + error);
            continue;
        }
        const std::string source(contents->begin(), contents->end());
        if (source.find('\0') != std::string::npos) {
            status = Fail(image, host + ": holds NUL bytes, so it is not text; not added");
            continue;
        }
        std::vector<uint8_t> bytes;
        // Each branch below has to set both types, because they are dereferenced afterwards to
        // work out the HFS codes.
        FileAttributes attrs;
        size_t replaced = 0;
        if (tokenize) {
            std::vector<rf::TokenizeError> errors;
            // A tokenized Applesoft line starts with the address of the next line, so the base
            // address, $0801, is part of the result and has to agree with the aux type stored
            // below.
            if (!rf::TokenizeApplesoft(source, &bytes, &errors, (uint16_t) kApplesoftBase)) {
                for (const rf::TokenizeError& e : errors)
                    Fail(image, host + ": line " + std::to_string(e.sourceLine) + ": " + e.message);
                status = Fail(image, host + ": does not tokenize; not added");
                continue;
            }
            attrs.fileTypes = kTypeBAS;
            attrs.auxTypes = kApplesoftBase;
        } else if (system == rf::SourceSystem::DOS) {
            bytes = rf::HostTextToDOS(source, &replaced);
            attrs.fileTypes = kTypeTXT;
            attrs.auxTypes = 0;
        } else if (system == rf::SourceSystem::Pascal) {
            if (!rf::HostTextToPascal(source, &bytes, &replaced, &error)) {
                status = Fail(image, host + ": " + error + "; not added");
                continue;
            }
            attrs.fileTypes = kTypePascalText;
            attrs.auxTypes = 0;
        } else if (system == rf::SourceSystem::CPM || system == rf::SourceSystem::MSDOS) {
            bytes = rf::HostTextToCPM(source, &replaced);
            attrs.fileTypes = kTypeTXT;
            attrs.auxTypes = 0;
        } else {
            bytes = rf::HostTextToProDOS(source, &replaced);
            attrs.fileTypes = kTypeTXT;
            attrs.auxTypes = 0;
        }
        // Replaced characters only cause a notice; the file is still prepared and the status is
        // unchanged. Tokenizing leaves the count at 0.
        if (replaced > 0)
            fprintf(stderr, "korvane: %s: %s: %zu characters with no Apple II form became '?'\n", image.c_str(),
                    host.c_str(), replaced);
        // The type travels as the codes and exact values an exported file carries, so add reads it back.
        const HFSCodes codes = FileTypeConverter::hfsCodesForFileType(*attrs.fileTypes, *attrs.auxTypes,
                                                                      (uint32_t) pFS->GetDiskImg()->GetFSFormat());
        attrs.fileHFSTypeCode = codes.typeCode;
        attrs.fileHFSCreatorCode = codes.creatorCode;
        const std::string name = StripSuffixes(std::filesystem::path(host).filename().string());
        const std::string temp = fTempDir + "/" + name;
        if (!HostFileManager::defaultManager().createFileAtPath(temp, bytes, &attrs, &error)) {
            status = Fail(image, temp + ": " + error);
            continue;
        }
        host = temp;
    }
    return status;
}

}  // namespace korvane
