/*
 * FileAttributes.h: the attribute dictionaries that the document, the type conversion and the file
 * operations pass around, as typed structs with one optional member per key, and the key names.
 *
 * Calls nothing. Used by FileTypeConverter, HostFileManager, KVNDocument and the file operations.
 */
#ifndef KORVANE_MODEL_FILEATTRIBUTES_H
#define KORVANE_MODEL_FILEATTRIBUTES_H

#include <cstdint>
#include <optional>
#include <string>

/* Key names, for messages and for code that wants to name a member. */
extern const char* const KVNFileTypes;        // "KVNFileTypes"
extern const char* const KVNAuxTypes;         // "KVNAuxTypes"
extern const char* const KVNFilePermissions;  // "KVNFilePermissions"
extern const char* const KVNFileSystem;       // "KVNFileSystem"
extern const char* const NumberItems;         // "NumberItems"
extern const char* const FileFormatKey;       // "FileFormat"
extern const char* const SectorOrderKey;      // "SectorOrder"
extern const char* const FSFormatKey;         // "FileSystemFormat"
extern const char* const Dos33VolumeKey;      // "Dos33Volume"

/*
 * Attributes of one entry, in an image or on the host. Dates are seconds since 1970 (UTC); a file
 * system that keeps no date reports 0.
 */
struct FileAttributes {
    std::optional<uint32_t> fileTypes;            // KVNFileTypes: file type (HFS: the type code)
    std::optional<uint32_t> auxTypes;             // KVNAuxTypes: aux type (HFS: the creator code)
    std::optional<uint32_t> filePermissions;      // KVNFilePermissions: access bits
    std::optional<int64_t> fileCreationDate;      // NSFileCreationDate
    std::optional<int64_t> fileModificationDate;  // NSFileModificationDate
    std::optional<uint64_t> fileSize;             // NSFileSize: data plus resource fork
    std::optional<uint64_t> fileAllocatedSize;    // the bytes actually stored (less for sparse files)
    std::optional<std::string> fileSystem;        // KVNFileSystem: file system text
    std::optional<uint32_t> fileHFSTypeCode;      // NSFileHFSTypeCode
    std::optional<uint32_t> fileHFSCreatorCode;   // NSFileHFSCreatorCode
    std::optional<bool> isDirectory;              // NSFileType: a folder or not (host attributes)
};

/* Result of the document's folderInformationAtPath. */
struct FolderInformation {
    std::optional<int64_t> fileCreationDate;
    std::optional<int64_t> fileModificationDate;
    std::optional<uint32_t> numberItems;  // NumberItems: every entry inside, at any depth
    std::optional<uint64_t> fileSize;     // sum of the sizes of the files inside
};

/* Attributes of a new image (createPlatterAtPath). */
struct NewImageAttributes {
    std::optional<uint32_t> fileFormat;   // FileFormatKey: DiskImg::FileFormat
    std::optional<uint32_t> sectorOrder;  // SectorOrderKey: DiskImg::SectorOrder
    std::optional<uint32_t> fsFormat;     // FSFormatKey: DiskImg::FSFormat
    std::optional<uint32_t> dos33Volume;  // Dos33VolumeKey: DOS volume number
    /* CreateFormatKey: the creation format by its name ("woz", "nib"), which lays the image down in
       its own geometry (a nibble disk's tracks); without it, blocks of the file format and order. */
    std::optional<std::string> createFormat;
};

/* Attributes of a host file system (NSFileSystemFreeSize and its total). */
struct FileSystemAttributes {
    std::optional<uint64_t> systemFreeSize;
    std::optional<uint64_t> systemSize;
};

#endif  // KORVANE_MODEL_FILEATTRIBUTES_H
