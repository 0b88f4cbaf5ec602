/*
 * KVNError.cpp: error objects and the attribute key names.
 */
#include "KVNError.h"

#include "FileAttributes.h"

const char* const DiskImgLibErrorDomain = "org.korvane.DiskImgLib";
const char* const KVNCocoaErrorDomain = "org.korvane.Cocoa";

const char* const KVNFileTypes = "KVNFileTypes";
const char* const KVNAuxTypes = "KVNAuxTypes";
const char* const KVNFilePermissions = "KVNFilePermissions";
const char* const KVNFileSystem = "KVNFileSystem";
const char* const NumberItems = "NumberItems";
const char* const FileFormatKey = "FileFormat";
const char* const SectorOrderKey = "SectorOrder";
const char* const FSFormatKey = "FileSystemFormat";
const char* const Dos33VolumeKey = "Dos33Volume";

KVNError KVNError::errorWithCode(DiskImgLib::DIError code)
{
    const char* message = DiskImgLib::DIStrError(code);
    return errorWithCode(code, message != nullptr ? message : "");
}

KVNError KVNError::errorWithCode(DiskImgLib::DIError code, const std::string& text)
{
    return KVNError(DiskImgLibErrorDomain, (int64_t) code, "Ostrel Error:" + text, text);
}
