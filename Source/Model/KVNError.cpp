/*
 * KVNError.cpp: error objects and the attribute key names.
 */
#include "KVNError.h"

#include "FileAttributes.h"

// Builds errors from library codes or alert texts and picks the title to show by domain, so a
// library error must carry exactly this domain text.
const char* const DiskImgLibErrorDomain = "org.korvane.DiskImgLib";
const char* const KVNCocoaErrorDomain = "org.korvane.Cocoa";
const char* const KVNAlertErrorDomain = "org.korvane.Alert";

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
    // A null message becomes empty text, since constructing a std::string from a null pointer is
    // undefined.
    return errorWithCode(code, message != nullptr ? message : "");
}

KVNError KVNError::errorWithCode(DiskImgLib::DIError code, const std::string& text)
{
    return KVNError(DiskImgLibErrorDomain, (int64_t) code, "Ostrel Error:" + text, text);
}

KVNError KVNError::alertWithTitle(std::string title, std::string message)
{
    return KVNError(KVNAlertErrorDomain, 0, std::move(title), std::move(message));
}

std::string KVNError::alertTitle() const
{
    // The description of a library error already contains the text alertMessage returns, so a
    // fixed title avoids showing it twice; every other domain, the host-style one included, gives
    // its description.
    return fDomain == DiskImgLibErrorDomain ? std::string("Ostrel Error") : fDescription;
}
