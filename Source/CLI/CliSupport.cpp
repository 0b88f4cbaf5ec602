/*
 * CliSupport.cpp: exit codes, error lines, library start-up and text forms for the command line.
 */
#include "CliSupport.h"

#include "FileTypeConverter.h"
#include "MacRoman.h"
#include "ModelLog.h"
#include "OstrelLog.h"
#include "VolumeCheck.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>

#include <climits>
#include <unistd.h>

using namespace DiskImgLib;

namespace korvane {

namespace {

// Gives the command line its library start-up, its error lines with their exit codes, and its
// texts for types, access bits and dates. LibrarySession sets this flag from the environment and
// installs DebugHandler, which reads the flag on each library message. The formatting functions
// share no state and can be called in any order.
bool gDebugToStderr = false;

void DebugHandler(const char* file, int line, const char* msg)
{
    if (!gDebugToStderr)
        return;
    // Keeps what follows the last slash, so a full source path prints as its file name.
    const char* base = file != nullptr ? strrchr(file, '/') : nullptr;
    fprintf(stderr, "[%s:%d] %s\n", base != nullptr ? base + 1 : (file != nullptr ? file : "?"), line,
            msg != nullptr ? msg : "");
}

/* The catalog modules' lines, on standard error only when asked for. */
void OstrelLine(const char* line)
{
    if (gDebugToStderr)
        fputs(line, stderr);
}

/* Four bytes of a type or creator code as text; bytes that are not printable show as '.'. */
std::string FourCharCode(uint32_t code)
{
    std::string raw;
    // Takes the high byte first, so 0x54455854 reads "TEXT". Bytes from 0x80 up pass through and
    // are converted from Mac Roman.
    for (int shift = 24; shift >= 0; shift -= 8) {
        const auto b = (uint8_t) (code >> shift);
        raw += (b < 0x20 || b == 0x7F) ? '.' : (char) b;
    }
    return MacRomanToUTF8(raw);
}

}  // namespace

namespace {
std::string gOnlyVerb;
}  // namespace

void SetOnlyVerb(const std::string& name)
{
    gOnlyVerb = name;
}

bool WantVerb(const char* name)
{
    return gOnlyVerb.empty() || gOnlyVerb == name;
}

int Fail(const std::string& image, const std::string& message)
{
    fprintf(stderr, "korvane: %s: %s\n", image.c_str(), message.c_str());
    return kExitFailure;
}

std::string DOSCatalogLoopReason(DiskImg* pImg)
{
    if (pImg->GetFSFormat() != DiskImg::kFormatUnknown)
        return std::string();
    const DiskImg::SectorOrder order = pImg->GetSectorOrder();
    std::string where;
    if (FindDOSCatalogLoop(pImg, &where) == kDIErrNone)
        return "the catalog's sector chain loops: " + where;
    // The search reads the disk as DOS 3.3; an image that is not one is shown as it was analysed.
    pImg->OverrideFormat(pImg->GetPhysicalFormat(), DiskImg::kFormatUnknown, order);
    return std::string();
}

int UsageError(const std::string& message)
{
    fprintf(stderr, "korvane: %s\nRun 'korvane --help' for usage.\n", message.c_str());
    return kExitUsage;
}

LibrarySession::LibrarySession()
{
    const char* env = getenv("KORVANE_DEBUG");
    gDebugToStderr = env != nullptr && env[0] != '\0';
    // Every failure the user should see gets its own "korvane: IMAGE: ..." line; the library's,
    // the catalog modules' and the model's own lines are for debugging.
    Global::SetDebugMsgHandler(DebugHandler);
    SetOstrelLogSink(OstrelLine);
    if (!gDebugToStderr)
        SetLogSink([](const std::string&) {});
    fInitErr = Global::AppInit();
}

LibrarySession::~LibrarySession()
{
    Global::AppCleanup();
}

namespace {

bool IsProgram(const std::filesystem::path& path)
{
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec) && access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string FindCompanionProgram(const char* name, std::string* self)
{
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n > 0) {
        buf[n] = '\0';
        *self = buf;
        const std::filesystem::path beside = std::filesystem::path(*self).parent_path() / name;
        if (IsProgram(beside))
            return beside.string();
    }
    // Empty PATH entries are skipped: they would mean the current folder, which is no place to
    // take a program from unasked.
    const char* path = getenv("PATH");
    const std::string dirs = path != nullptr ? path : "";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        const std::string dir = dirs.substr(start, end - start);
        if (!dir.empty() && IsProgram(std::filesystem::path(dir) / name))
            return (std::filesystem::path(dir) / name).string();
        start = end + 1;
    }
    return std::string();
}

int ExecCompanionProgram(const char* name, std::vector<std::string> args)
{
    std::string self = "korvane";
    const std::string program = FindCompanionProgram(name, &self);
    if (program.empty()) {
        fprintf(stderr, "korvane: cannot start %s: it is neither beside %s nor on PATH\n", name, self.c_str());
        return kExitFailure;
    }
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    fflush(stdout);
    execv(program.c_str(), argv.data());
    // Only reached when the program could not be started.
    fprintf(stderr, "korvane: cannot start %s: %s\n", program.c_str(), strerror(errno));
    return kExitFailure;
}

std::string SizeText(uint64_t bytes)
{
    char buf[32];
    if (bytes < 1024)
        snprintf(buf, sizeof(buf), "%llu B", (unsigned long long) bytes);
    else if (bytes < 1024 * 1024)
        snprintf(buf, sizeof(buf), "%.1f KB", bytes / 1024.0);
    else
        snprintf(buf, sizeof(buf), "%.1f MB", bytes / (1024.0 * 1024.0));
    return buf;
}

std::string ProgressBarText(double fraction)
{
    fraction = fraction < 0 ? 0 : fraction > 1 ? 1 : fraction;
    const int width = 30;
    const int filled = (int) (fraction * width + 0.5);
    char pct[8];
    snprintf(pct, sizeof(pct), "%3d%%", (int) (fraction * 100 + 0.5));
    return std::string(pct) + " [" + std::string(filled, '#') + std::string(width - filled, '.') + "]";
}

std::string FSFormatName(DiskImg::FSFormat format)
{
    // The library's table has no display string for Gutenberg disks.
    if (format == DiskImg::kFormatGutenberg)
        return "Gutenberg";
    return DiskImg::ToString(format);
}

std::string FourCharCodeText(uint32_t code)
{
    return FourCharCode(code);
}

std::pair<uint32_t, uint32_t> MacCodesOf(uint32_t fileType, uint32_t auxType)
{
    // 'p', the type byte and the aux type, with creator 'pdos': the codes that carry a ProDOS type
    // whole (a PSYS or PS16 entry, also shown as SYS or S16, comes back in this form).
    constexpr uint32_t kCreatorPdos = 0x70646F73;
    const bool proDOSTyped = fileType <= 0xff && auxType <= 0xffff && (fileType != 0 || auxType != 0);
    if (!proDOSTyped)
        return { fileType, auxType };
    return { 0x70000000u | fileType << 16 | auxType, kCreatorPdos };
}

namespace {

/*
 * DOS 3.3's catalog letters for the ProDOS types its files are shown with. The second A and B
 * types list as A and B, as CATALOG shows them; a letter read back means the first.
 */
const struct {
    uint32_t type;
    const char* letter;
} kDOSTypeLetters[] = { { 0x04, "T" }, { 0xFA, "I" }, { 0xFC, "A" }, { 0x06, "B" },
                        { 0xF2, "S" }, { 0xFE, "R" }, { 0xF3, "A" }, { 0xF4, "B" } };

bool IsDOS(DiskImg::FSFormat format)
{
    return format == DiskImg::kFormatDOS33 || format == DiskImg::kFormatDOS32;
}

}  // namespace

bool ParseDOSTypeLetter(DiskImg::FSFormat volumeFormat, const std::string& text, uint32_t* pType)
{
    if (!IsDOS(volumeFormat))
        return false;
    for (const auto& row : kDOSTypeLetters) {
        if (text.size() == 1 && toupper((unsigned char) text[0]) == row.letter[0]) {
            *pType = row.type;
            return true;
        }
    }
    return false;
}

std::string FileTypeName(DiskImg::FSFormat volumeFormat, uint32_t fileType)
{
    if (IsDOS(volumeFormat)) {
        for (const auto& row : kDOSTypeLetters) {
            if (row.type == fileType)
                return row.letter;
        }
    }
    const FSFacts* pFS = FindFSFacts(volumeFormat);
    if (fileType > 0xFF || (pFS != nullptr && pFS->types == TypeFamily::kMacCodes))
        return FourCharCode(fileType);
    return gFileTypeNames[fileType];
}

std::string FormatFileType(uint32_t fileType)
{
    // One byte is the limit: 0x04 gives "$04", while 0x100 and above are read as four characters.
    if (fileType > 0xFF)
        return FourCharCode(fileType);
    char buf[8];
    snprintf(buf, sizeof(buf), "$%02X", (unsigned) fileType);
    return buf;
}

std::string FormatAuxType(uint32_t auxType)
{
    if (auxType > 0xFFFF)
        return FourCharCode(auxType);
    char buf[8];
    snprintf(buf, sizeof(buf), "$%04X", (unsigned) auxType);
    return buf;
}

std::string FormatAccess(uint32_t access)
{
    static const struct {
        uint32_t bit;
        char letter;
    } kBits[] = { { 0x80, 'd' }, { 0x40, 'n' }, { 0x20, 'b' }, { 0x04, 'i' }, { 0x02, 'w' }, { 0x01, 'r' } };
    std::string out;
    // Table order is output order, so 0xC3 gives "dn--wr".
    for (const auto& b : kBits)
        out += (access & b.bit) != 0 ? b.letter : '-';
    return out;
}

std::string FormatLocalDate(int64_t when)
{
    if (when == 0)
        return "-";
    const time_t t = (time_t) when;
    struct tm tmv = {};
    // Fails when the year does not fit struct tm; the result then reads like a missing date.
    if (localtime_r(&t, &tmv) == nullptr)
        return "-";
    char buf[32];
    strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M", &tmv);
    return buf;
}

std::string FormatUTCDate(int64_t when)
{
    char buf[kUTCDateMax];
    return std::string(buf, WriteUTCDate(buf, when));
}

namespace {

/* The length of "yyyy-mm-ddThh:mm:ssZ". */
constexpr size_t kUTCDayTextLength = 20;

/* WriteUTCDate without the kept text. */
size_t FormatUTCDateText(char* pBuf, int64_t when)
{
    // Listings format two dates per entry: the civil date comes from the calendar arithmetic
    // and the digits are written directly, which costs a small part of strftime's work.
    using namespace std::chrono;
    const sys_seconds tp{ seconds{ when } };
    const sys_days day = floor<days>(tp);
    const year_month_day ymd{ day };
    const int year = (int) ymd.year();
    if (year >= 1000 && year <= 9999) {
        const int64_t secs = (tp - day).count();
        const int fields[] = { year / 100, year % 100, (int) (unsigned) ymd.month(), (int) (unsigned) ymd.day(),
                               (int) (secs / 3600), (int) (secs / 60 % 60), (int) (secs % 60) };
        static constexpr char kPattern[] = "0000-00-00T00:00:00Z";
        static constexpr int kAt[] = { 0, 2, 5, 8, 11, 14, 17 };
        memcpy(pBuf, kPattern, sizeof(kPattern) - 1);
        for (size_t i = 0; i < std::size(fields); i++) {
            pBuf[kAt[i]] = (char) ('0' + fields[i] / 10);
            pBuf[kAt[i] + 1] = (char) ('0' + fields[i] % 10);
        }
        return sizeof(kPattern) - 1;
    }
    // Other years as strftime writes them.
    const time_t t = (time_t) when;
    struct tm tmv = {};
    if (gmtime_r(&t, &tmv) == nullptr)
        return 0;
    return strftime(pBuf, kUTCDateMax, "%Y-%m-%dT%H:%M:%SZ", &tmv);
}

}  // namespace

size_t WriteUTCDate(char* pBuf, int64_t when)
{
    if (when == 0)
        return 0;
    // Entries written one after another mostly fall on one day, and an entry made and last
    // changed at one time gives the same text twice: the last day's text is kept, and only the
    // time of day is written for another time in it.
    thread_local int64_t lastDay = INT64_MIN;
    thread_local char lastText[kUTCDateMax];
    const int64_t day = when >= 0 ? when / 86400 : -((-when + 86399) / 86400);
    if (day == lastDay) {
        const int64_t secs = when - day * 86400;
        memcpy(pBuf, lastText, kUTCDayTextLength);
        const int fields[] = { (int) (secs / 3600), (int) (secs / 60 % 60), (int) (secs % 60) };
        for (size_t i = 0; i < std::size(fields); i++) {
            pBuf[11 + 3 * i] = (char) ('0' + fields[i] / 10);
            pBuf[12 + 3 * i] = (char) ('0' + fields[i] % 10);
        }
        return kUTCDayTextLength;
    }
    const size_t length = FormatUTCDateText(pBuf, when);
    // Only the fixed form (years 1000 to 9999) is kept.
    if (length == kUTCDayTextLength && pBuf[4] == '-' && pBuf[19] == 'Z') {
        lastDay = day;
        memcpy(lastText, pBuf, length);
    }
    return length;
}


}  // namespace korvane
