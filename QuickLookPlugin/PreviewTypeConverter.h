/*
 * PreviewTypeConverter.h: the preview's own type texts. The page shows a file's type abbreviation
 * and aux type; file systems other than ProDOS, DOS 3.3, Pascal and HFS keep types the page cannot
 * name, so their files read NON $0000.
 *
 * Uses the application's type abbreviation table and four-character code text (Source/Model), which
 * both programs share. Called by the preview tree.
 */
#ifndef KORVANE_QUICKLOOK_PREVIEWTYPECONVERTER_H
#define KORVANE_QUICKLOOK_PREVIEWTYPECONVERTER_H

#include <cstdint>
#include <string>

namespace Preview {

/* Key names of the preview's type dictionary. */
extern const char kKVNFileType[];    // "FileType"
extern const char kKVNAuxType[];     // "AuxType"
extern const char kKVNFileSystem[];  // "FileSystem"

/* The type dictionary: one text per key above. */
struct TypeDictionary {
    std::string fileType;
    std::string auxType;
    std::string fileSystem;
};

class FileTypeConverter {
public:
    /* The abbreviation of a type 0 to 255 ("$0D" where there is none), "???" above. */
    static std::string stringWithFileType(uint32_t fileType);

    /*
     * Type and aux texts of an entry on a volume of the given FSFormat. HFS files with a type code
     * of 256 or more show both codes as quoted four-character texts.
     */
    static TypeDictionary convertFileType(uint32_t fileType, uint32_t auxType, uint32_t diskFormat);
};

}  // namespace Preview

#endif  // KORVANE_QUICKLOOK_PREVIEWTYPECONVERTER_H
