/*
 * PreviewTypeConverter.cpp: the preview's type texts.
 */
#include "PreviewTypeConverter.h"

#include "DiskImg.h"
#include "FileTypeConverter.h"

#include <cstdio>

using DiskImgLib::DiskImg;

namespace Preview {

// Turns an entry's numeric type and aux type into display texts, with the family of its file
// system deciding how the numbers are read. Cases that return early fill all three texts
// themselves; the others set only the file system and share the formatting at the end.
const char kKVNFileType[] = "FileType";
const char kKVNAuxType[] = "AuxType";
const char kKVNFileSystem[] = "FileSystem";

std::string FileTypeConverter::stringWithFileType(uint32_t fileType)
{
    // The leading colons select the application's class; without them this method would call
    // itself without end.
    return ::FileTypeConverter::stringWithFileType(fileType);
}

TypeDictionary FileTypeConverter::convertFileType(uint32_t fileType, uint32_t auxType, uint32_t diskFormat)
{
    TypeDictionary dict;
    char aux[16];
    switch (::FileTypeConverter::typeFamily(diskFormat)) {
    case DiskImgLib::TypeFamily::kAppleII:
        dict.fileSystem = "ProDOS";
        break;
    case DiskImgLib::TypeFamily::kMacCodes:
        if (fileType > 0xff) {
            // HFS keeps the type and creator codes in these fields.
            dict.fileType = ::FileTypeConverter::fileTypeForHFSTypeCode(fileType);
            dict.auxType = ::FileTypeConverter::fileTypeForHFSTypeCode(auxType);
            dict.fileSystem = DiskImg::ToString((DiskImg::FSFormat) diskFormat);
            return dict;
        }
        dict.fileSystem = "ProDOS";
        break;
    case DiskImgLib::TypeFamily::kNone:
        dict.fileType = stringWithFileType(0);
        dict.auxType = "$0000";
        dict.fileSystem = "Unknown";
        return dict;
    }
    // Four digits are a minimum: 0x801 gives $0801, and a full 32-bit value takes eight, which
    // still fits the buffer.
    snprintf(aux, sizeof(aux), "$%04X", auxType);
    dict.fileType = stringWithFileType(fileType);
    dict.auxType = aux;
    return dict;
}

}  // namespace Preview
