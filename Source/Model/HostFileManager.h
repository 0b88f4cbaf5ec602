/*
 * HostFileManager.h: the host file system as the application sees it: attributes of a path (size,
 * dates, type and creator codes), free space, reading files and their resource forks, creating
 * folders and files that carry those attributes, removing paths.
 *
 * On Linux a resource fork lives in the extended attribute user.com.apple.ResourceFork, type and
 * creator in user.com.apple.FinderInfo (32 bytes: type, creator, the rest zero), the creation date
 * in user.korvane.creationDate (decimal seconds since 1970, because Linux cannot set a birth time)
 * and, where the type and creator codes cannot give them back, the exact Apple II type, aux type and
 * access in user.korvane.info (hex digits "FF2000E3"). Where the destination refuses user
 * attributes, or a resource fork too large for an attribute there, the facts go to an AppleDouble
 * sidecar "._NAME" as well. Reading takes the attributes first, then a sidecar.
 *
 * Safety: files are written unnamed (O_TMPFILE) and linked under their name when complete, or
 * where the host cannot, to a temporary name in their folder and renamed when complete, so a
 * failed or interrupted write never leaves a half-written file under a final name; below a destination root no symbolic link is
 * followed and no "." or ".." component is accepted.
 *
 * Calls POSIX (openat, mkdirat, linkat, renameat, fsetxattr, futimens, statx, statvfs). Called by the file
 * operations, the command line and the tests.
 */
#ifndef KORVANE_MODEL_HOSTFILEMANAGER_H
#define KORVANE_MODEL_HOSTFILEMANAGER_H

#include "FileAttributes.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

extern const char* const kResourceForkXattr;   // "user.com.apple.ResourceFork"
extern const char* const kFinderInfoXattr;     // "user.com.apple.FinderInfo"
extern const char* const kCreationDateXattr;   // "user.korvane.creationDate"
extern const char* const kFileInfoXattr;       // "user.korvane.info"

/*
 * Writes below one destination folder. The root itself is taken as the caller named it (the user
 * chose it); every component below it is opened without following symbolic links and created when
 * missing. Paths outside the root are resolved from their own parent folder, which is taken as given.
 * Keeps the last folder it opened, so that writing many files into one folder opens it once.
 */
class HostDestination {
public:
    explicit HostDestination(std::string root = std::string());
    ~HostDestination();
    HostDestination(const HostDestination&) = delete;
    HostDestination& operator=(const HostDestination&) = delete;

    /*
     * A file holding the data, with the attributes' dates, type and creator codes, Apple II
     * information and, when given and not empty, the resource fork. Replaces an existing file of
     * that name (not a folder); written unnamed or under a temporary name, and named when complete.
     * One HostDestination serves one thread; several may write below the same root at once.
     */
    bool createFile(const std::string& path, const uint8_t* data, size_t length, const FileAttributes* attrs,
                    const std::vector<uint8_t>* rsrcFork, std::string* error);

    /* A folder (an existing one is accepted), with the attributes' dates; missing parents are made. */
    bool createDirectory(const std::string& path, const FileAttributes* attrs, std::string* error);

    /* Sets the modification date (and kept creation date) of an existing entry without following links. */
    bool setDates(const std::string& path, const FileAttributes& attrs, std::string* error);

    const std::string& root() const { return fRoot; }

private:
    int OpenParent(const std::string& path, bool createMissing, std::string* leaf, std::string* error);

    std::string fRoot;
    std::string fCachedDir;
    int fCachedFd = -1;
    bool fNoUnnamedFiles = false;  // the destination makes no unnamed files (O_TMPFILE) or cannot link them
};

class HostFileManager {
public:
    static HostFileManager& defaultManager();

    /*
     * Test switch: act as if every destination refused user extended attributes, so that the
     * AppleDouble sidecar is written. Also on when KORVANE_FORCE_APPLEDOUBLE is set in the environment.
     */
    static void SetForceAppleDouble(bool force);
    static bool GetForceAppleDouble();

    /*
     * Test switch: write every file under a named temporary file and rename it, as on a host
     * without unnamed files (O_TMPFILE). Takes effect for HostDestinations made afterwards.
     */
    static void SetAvoidUnnamedFiles(bool avoid);

    bool fileExistsAtPath(const std::string& path, bool* pIsDirectory = nullptr) const;

    /*
     * isDirectory, fileSize (0 for a folder), both dates, and when the file carries them the HFS type
     * and creator codes and the exact Apple II type, aux type and access (fileTypes, auxTypes,
     * filePermissions). Follows a final symbolic link, like reading the file does.
     */
    std::optional<FileAttributes> attributesOfItemAtPath(const std::string& path, std::string* error) const;

    /* Free and total bytes of the file system holding the path (or its nearest existing parent). */
    std::optional<FileSystemAttributes> attributesOfFileSystemForPath(const std::string& path,
                                                                      std::string* error) const;

    /* The whole file. */
    std::optional<std::vector<uint8_t>> contentsAtPath(const std::string& path, std::string* error) const;

    /*
     * Length of the resource fork (the attribute, else the sidecar's entry); 0 when there is none,
     * -1 with the reason in *error when it cannot be read. Does not follow a final symbolic link.
     */
    long long resourceForkLengthAtPath(const std::string& path, std::string* error) const;
    std::optional<std::vector<uint8_t>> resourceForkAtPath(const std::string& path, std::string* error) const;

    /* Creates the file through a HostDestination with no root (see there). */
    bool createFileAtPath(const std::string& path, const std::vector<uint8_t>& contents,
                          const FileAttributes* attrs, std::string* error,
                          const std::vector<uint8_t>* rsrcFork = nullptr);

    bool createDirectoryAtPath(const std::string& path, bool withIntermediateDirectories,
                               const FileAttributes* attrs, std::string* error);

    /* Removes a file, or a folder with everything inside; a symbolic link itself, never its target. */
    bool removeItemAtPath(const std::string& path, std::string* error);
};

/*
 * The extended attributes (name and value) an exported file carries for these host attributes, as
 * a file written here gets them: Finder info, Apple II information, kept creation date. The resource
 * fork is not among them.
 */
std::vector<std::pair<std::string, std::vector<uint8_t>>> ExportedAttributeValues(const FileAttributes& hostAttrs);

/*
 * Takes the facts of one such attribute back into host attributes (type and creator codes, Apple II
 * information, creation date); false for a name that is none of them or a value that does not parse.
 */
bool ApplyExportedAttributeValue(const std::string& name, const std::vector<uint8_t>& value, FileAttributes* hostAttrs);

/* The 32 bytes of Finder information for the host attributes' type and creator codes; none without codes. */
std::optional<std::array<uint8_t, 32>> FinderInfoFor(const FileAttributes* hostAttrs);

/* The text of the host's errno value. */
std::string ErrnoText(int err);

#endif  // KORVANE_MODEL_HOSTFILEMANAGER_H
