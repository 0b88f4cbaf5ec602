/*
 * CliSupport.h: what every verb of the korvane command line shares: exit codes, the error and
 * usage lines, the library's start and stop with the debug-message handler, and the text forms of
 * types, access bits and dates.
 *
 * Calls the disk-image library's globals. Called by main and by each verb group.
 */
#ifndef KORVANE_CLI_CLISUPPORT_H
#define KORVANE_CLI_CLISUPPORT_H

#include "DiskImg.h"

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace korvane {

constexpr int kExitOK = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

/* The action of the verb the user chose; each verb group stores one while the line is parsed. */
using VerbAction = std::function<int()>;

/*
 * Building a verb's options costs more than the rest of a call's start, so main names the verb of
 * the command line before the groups are built, and each group builds only a verb for which
 * WantVerb is true: that one, or every verb while none is named (help, the manual page, the
 * completions, an unknown word).
 */
void SetOnlyVerb(const std::string& name);
bool WantVerb(const char* name);

/* Writes "korvane: IMAGE: MESSAGE" to standard error and returns kExitFailure. */
int Fail(const std::string& image, const std::string& message);

/*
 * Why an image on which no file system was recognised is refused: "the catalog's sector chain
 * loops: track 17 sector 5 links back to track 17 sector 12" when it holds a DOS 3.3 catalog whose
 * chain turns back (the image is then left with a generic DOS-order format), else empty.
 */
std::string DOSCatalogLoopReason(DiskImgLib::DiskImg* pImg);

/* Writes "korvane: MESSAGE" and a pointer to the help to standard error; returns kExitUsage. */
int UsageError(const std::string& message);

/*
 * Starts the library for the life of the object. The library's debug messages, the catalog modules'
 * lines and the model's log lines stay silent unless the environment variable KORVANE_DEBUG is set
 * to a non-empty value (then they go to stderr).
 */
class LibrarySession {
public:
    LibrarySession();
    ~LibrarySession();
    LibrarySession(const LibrarySession&) = delete;
    LibrarySession& operator=(const LibrarySession&) = delete;

    DiskImgLib::DIError GetInitError() const { return fInitErr; }

private:
    DiskImgLib::DIError fInitErr;
};

/*
 * A program that comes with this one (korvane-gui, korvane-mount): beside this program first, so
 * that a build folder or an installation starts its own set, then on PATH; empty when it is in
 * neither. *self receives this program's path when it is known.
 */
std::string FindCompanionProgram(const char* name, std::string* self);

/*
 * Replaces this process with that companion program, given the arguments after its name (no shell).
 * Returns kExitFailure, with a message naming the program, only when it is missing or cannot start.
 */
int ExecCompanionProgram(const char* name, std::vector<std::string> args);

/* "12 B", "3.4 KB", "5.6 MB". */
std::string SizeText(uint64_t bytes);

/* "NN% [#####.....]": how far a long job has come, for a progress line on a terminal. */
std::string ProgressBarText(double fraction);

/* The file-system name to show; also for formats that have no display string of their own. */
std::string FSFormatName(DiskImgLib::DiskImg::FSFormat format);

/* "$XX" for a ProDOS-style type, or the four characters of an HFS type code. */
std::string FormatFileType(uint32_t fileType);

/* Four bytes as the characters of a Macintosh type or creator code ('.' for unprintable bytes). */
std::string FourCharCodeText(uint32_t code);

/*
 * The type and creator codes an HFS entry holds. The library shows an entry typed for ProDOS ('p'
 * and the type, creator 'pdos') by its ProDOS type and aux type; this gives the codes back.
 */
std::pair<uint32_t, uint32_t> MacCodesOf(uint32_t fileType, uint32_t auxType);

/*
 * A file type as users of the volume know it: DOS 3.3's letters (T, I, A, B, S, R), an HFS
 * type code, or the ProDOS abbreviation (TXT, BIN, SYS, BAS...; "$XX" where there is none).
 */
std::string FileTypeName(DiskImgLib::DiskImg::FSFormat volumeFormat, uint32_t fileType);

/* A DOS 3.3 catalog letter (T, I, A, B, S, R, either case) as its ProDOS type; false elsewhere. */
bool ParseDOSTypeLetter(DiskImgLib::DiskImg::FSFormat volumeFormat, const std::string& text, uint32_t* pType);

/* "$XXXX" for a ProDOS-style aux type, or the four characters of an HFS creator code. */
std::string FormatAuxType(uint32_t auxType);

/* Access bits as six letters "dnbiwr", '-' for each bit that is clear. */
std::string FormatAccess(uint32_t access);

/* A time as "yyyy-mm-dd hh:mm" in the local time zone; "-" for 0 (no date kept). */
std::string FormatLocalDate(int64_t when);

/* A time as "yyyy-mm-ddThh:mm:ssZ" in UTC; empty for 0 (no date kept). */
std::string FormatUTCDate(int64_t when);
/* The same written to a buffer of kUTCDateMax bytes (no terminating NUL), for listings that
 * write many; its length, 0 for 0. */
constexpr size_t kUTCDateMax = 32;
size_t WriteUTCDate(char* pBuf, int64_t when);

}  // namespace korvane

#endif  // KORVANE_CLI_CLISUPPORT_H
