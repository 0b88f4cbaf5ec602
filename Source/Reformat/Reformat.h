/*
 * Reformat.h: turns a file's bytes into something a person can read or look at (text, BASIC listings,
 * pictures, hex dumps, disassembly, AppleWorks documents, resource lists), and host text back into
 * Apple II files. One table of converters, each saying whether it applies to a file and how well; the
 * command line, the windows' viewer and the preview program all choose from it.
 *
 * Calls the converter units of this folder (Text, Basic, Pictures, Disasm, HexDump, AppleWorks,
 * Resources) and the Mac OS Roman table. Called by the programs. No Qt here.
 */
#ifndef KORVANE_REFORMAT_REFORMAT_H
#define KORVANE_REFORMAT_REFORMAT_H

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace DiskImgLib {
class A2File;
}

namespace korvane::reformat {

/* The file system a file came from: it decides text rules and how types read. */
enum class SourceSystem { Unknown, DOS, ProDOS, Pascal, CPM, HFS, MSDOS };

/* The system for one of the disk-image library's file-system formats (DiskImg::FSFormat). */
SourceSystem SourceSystemForFSFormat(int fsFormat);

/* What is known of a file besides its bytes. */
struct FileFacts {
    std::string name;
    uint32_t fileType = 0;  // ProDOS type, or an HFS four-character code
    uint32_t auxType = 0;   // ProDOS aux type (the load address of a DOS binary), or the HFS creator
    SourceSystem system = SourceSystem::Unknown;
    bool rsrcFork = false;  // the bytes are a resource fork
};

/* A converter family, as `--as` names them. */
enum class Family { Text, Basic, Picture, Hex, Disasm, Document, Resource };

struct Output {
    bool isPicture = false;
    std::string text;          // UTF-8, LF line ends (when !isPicture)
    std::vector<uint8_t> png;  // a PNG file (when isPicture)
    std::string extension;     // suffix for an exported file: ".txt", ".bas.txt", ".png", ".csv"
};

/* One converter of the table. */
struct Converter {
    const char* id;     // stable short name: "applesoft", "hires-color", ...
    const char* label;  // what the viewer's switch shows
    Family family;
    /* 0 when the converter does not apply; higher is a better fit. Looks at facts and bytes only. */
    int (*fit)(const FileFacts& facts, std::span<const uint8_t> data);
    /* false with a message (no file name) when the bytes are not what the converter reads. */
    bool (*convert)(const FileFacts& facts, std::span<const uint8_t> data, Output* pOut, std::string* pError);
};

/* The facts of a file of a mounted volume. */
FileFacts FactsOfFile(const DiskImgLib::A2File* pFile, bool rsrcFork);

/* A whole fork in memory; false with the reason when it cannot be read or is longer than maxLength. */
bool ReadFork(DiskImgLib::A2File* pFile, bool rsrcFork, size_t maxLength, std::vector<uint8_t>* pData,
              std::string* pError);

/* Every converter, in no particular order. */
std::span<const Converter> AllConverters();

/* The converters that apply to a file, best fit first (the hex dump always applies, last). */
std::vector<const Converter*> ApplicableConverters(const FileFacts& facts, std::span<const uint8_t> data);

/* The best converter of one family, or null when none of that family applies. */
const Converter* BestOfFamily(const FileFacts& facts, std::span<const uint8_t> data, Family family);

/*
 * The best converter when it gives a readable form worth a file or a link of its own (text, a listing,
 * a picture, a document, a resource list); null when only a hex dump or a disassembly applies.
 */
const Converter* ReadableConverter(const FileFacts& facts, std::span<const uint8_t> data);

/* The converter with an id, or null. */
const Converter* FindConverter(const std::string& id);

/* Runs a converter; a converter that fails leaves *pOut empty. */
bool Convert(const Converter& conv, const FileFacts& facts, std::span<const uint8_t> data, Output* pOut,
             std::string* pError);

}  // namespace korvane::reformat

#endif  // KORVANE_REFORMAT_REFORMAT_H
