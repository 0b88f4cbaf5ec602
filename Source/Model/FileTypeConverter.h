/*
 * FileTypeConverter.h: every rule for showing, editing and translating file types: the type
 * abbreviations, the texts for type, aux type, file system and access bits, the mapping between
 * Apple II types and host HFS type and creator codes in both directions, the value transformer that
 * names a file system, the input formatters for hexadecimal aux types and four-character codes, and
 * two text operations (first run of characters from a set, reversed ordering for post-order lists).
 *
 * A four-character code is an unsigned 32-bit number whose most significant byte is the first
 * character ('TEXT' is 0x54455854). On HFS volumes the file type holds the type code and the aux
 * type the creator code, and no mapping is made.
 *
 * Stateless; calls the Mac OS Roman conversion. Called by the tree, the document, the file
 * operations, the command line and the GUI.
 */
#ifndef KORVANE_MODEL_FILETYPECONVERTER_H
#define KORVANE_MODEL_FILETYPECONVERTER_H

#include "FileAttributes.h"

#include "DiskImg.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>

/* The 256 three-character type abbreviations; "$XX" where a type has none. */
extern const char* const gFileTypeNames[256];

/* The type dictionary: texts under KVNFileTypes, KVNAuxTypes and KVNFileSystem. */
struct TypeDictionary {
    std::string fileTypes;
    std::string auxTypes;
    std::string fileSystem;
};

/* Host HFS codes of an entry. */
struct HFSCodes {
    uint32_t typeCode = 0;
    uint32_t creatorCode = 0;
};

/* Apple II type and aux type of an entry. */
struct AppleIIType {
    uint32_t fileType = 0;
    uint32_t auxType = 0;
};

constexpr uint32_t MakeFourCC(char a, char b, char c, char d)
{
    return (uint32_t) (uint8_t) a << 24 | (uint32_t) (uint8_t) b << 16 | (uint32_t) (uint8_t) c << 8 | (uint8_t) d;
}

class FileTypeConverter {
public:
    /* The table entry for 0 to 255, "???" above. */
    static std::string stringWithFileType(uint32_t fileType);

    /* Type, aux type and file system texts of an entry on a volume of the given FSFormat. */
    static TypeDictionary convertFileType(uint32_t fileType, uint32_t auxType, uint32_t diskFormat);

    /* "ProDOS", "DOS 3.3", "Pascal", "HFS" or "Unknown". */
    static std::string fileSystemText(uint32_t diskFormat);
    /* The kind of types a file system keeps, from the library's table. */
    static DiskImgLib::TypeFamily typeFamily(uint32_t diskFormat);

    /* Six characters "dnbiwr", '-' for each clear bit (0xC3 gives dn--wr). */
    static std::string convertAccess(uint32_t access);

    /* The host codes of an Apple II type: unchanged on HFS, mapped elsewhere. */
    static HFSCodes hfsCodesForFileType(uint32_t fileType, uint32_t auxType, uint32_t diskFormat);

    /* Apple II type to HFS type code, and the creator, for every file system but HFS. */
    static uint32_t getTypeCodeForFileType(uint32_t fileType, uint32_t auxType);
    static uint32_t getCreatorCodeForFileType(uint32_t fileType, uint32_t auxType);

    /* HFS type and creator to Apple II type and aux type, for every file system but HFS. */
    static AppleIIType mapHfsTypes(uint32_t typeCode, uint32_t creatorCode);

    /* A copy of image attributes with the host type and creator codes added (copying out). */
    static FileAttributes osxFileAttributesFromFileSystemFormat(const FileAttributes& attrs, uint32_t diskFormat);

    /*
     * A copy of host attributes with the image's type, aux type and access (0xC3) set from the host
     * codes (copying in). When the host file also carries its exact Apple II information
     * (fileTypes, auxTypes, filePermissions, read from its kept attributes) that information wins:
     * its access always, its type and aux type when they map to the same host codes as the file
     * carries, so that a type changed by another host tool still counts.
     */
    static FileAttributes osxFileAttributesToFileSystemFormat(const FileAttributes& hostAttrs, uint32_t diskFormat);
    /*
     * An entry's attributes as another volume takes them: through the host's type and creator
     * codes, as an export followed by an import would give them, so that a copy between images and
     * an import map types alike (HFS "TEXT" becomes a ProDOS text file either way).
     */
    static FileAttributes attributesFromFileSystemFormat(const FileAttributes& attrs, uint32_t srcFormat,
                                                         uint32_t destFormat);

    /* The host's text for a four-character code: the four characters between single quotes. */
    static std::string fileTypeForHFSTypeCode(uint32_t code);
};

/* Turns a number holding an FSFormat into its file system text; one way only. */
class DiskFormatTransformer {
public:
    static bool allowsReverseTransformation() { return false; }
    static const char* transformedValueClass() { return "text"; }
    std::optional<std::string> transformedValue(const std::optional<uint32_t>& value) const;
};

/* The value a formatter is given to show: nothing, a number, or a text. */
using FormatterValue = std::variant<std::monostate, uint32_t, std::string>;

/* Text field formatter for an aux type in hexadecimal. */
class HexFormatter {
public:
    static const char* const kHexDigits;  // "0123456789abcdefABCDEF"

    /* A number as four lowercase hex digits; a text unchanged; anything else nothing. */
    std::string stringForObjectValue(const FormatterValue& value) const;
    std::string editingStringForObjectValue(const FormatterValue& value) const { return stringForObjectValue(value); }

    /* The value of the first run of hex digits; false (with nothing stored) when there is none. */
    bool getObjectValue(std::optional<uint32_t>* pValue, const std::string& text, std::string* pError) const;

    /* Refuses 5 or more characters (no message) and any non-hex character (with a message). */
    bool isPartialStringValid(const std::string& partial, std::string* pError) const;

    static std::optional<uint32_t> numberFromHexString(const std::string& text);
};

/* Text field formatter for a four-character type or creator code. */
class MacTypeFormatter {
public:
    std::string stringForObjectValue(const FormatterValue& value) const;
    bool getObjectValue(std::string* pValue, const std::string& text, std::string* pError) const;

    /*
     * Refuses more than 4 characters (no message); a non-alphanumeric character writes a line to
     * standard output, sounds the beep and is refused with a message.
     */
    bool isPartialStringValid(const std::string& partial, std::string* pError) const;

    /* The beep; the GUI installs the host's. Returns the previous one. */
    static std::function<void()> SetBeepHandler(std::function<void()> beep);
};

/* Position and length of the first run of characters of the text that are in the set (npos, 0 when none). */
std::pair<size_t, size_t> rangeOfCharactersFromSet(const std::string& text, const std::string& set);

/* The reverse of the ordinary text ordering: <0, 0, >0 as compare(other, text) would give. */
int postOrderSort(const std::string& text, const std::string& other);

#endif  // KORVANE_MODEL_FILETYPECONVERTER_H
