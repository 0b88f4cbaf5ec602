/*
 * KVNAppLog.cpp: the log file that standard error is sent to.
 */
#include "KVNAppLog.h"

#include "ModelLog.h"

#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

namespace fs = std::filesystem;

const char* const KVNAppLog::kFileInPlaceInformative = "All messages will be send to the system log.";

std::optional<std::string> KVNAppLog::urlOfLogFile(const std::string& supportFolder, std::string* alertMessage)
{
    const std::string folder = supportFolder + "/Korvane";
    std::error_code ec;
    const fs::file_status st = fs::status(folder, ec);
    if (fs::exists(st) && !fs::is_directory(st)) {
        if (alertMessage != nullptr)
            *alertMessage = StringPrintf("A file (not folder) with the name \"Korvane\" exists at the location\n%s.",
                                         supportFolder.c_str());
        return std::nullopt;
    }
    if (!fs::exists(st)) {
        fs::create_directories(folder, ec);
        if (ec || !fs::is_directory(folder)) {
            if (alertMessage != nullptr)
                *alertMessage = StringPrintf("Creating the folder %s\n failed", folder.c_str());
            return std::nullopt;
        }
    }
    return folder + "/messages.log";
}

bool KVNAppLog::open(const std::string& logPath)
{
    // The descriptor under the stream is replaced, so that everything written to it, through the
    // stream or directly, lands in the file. Appending keeps earlier runs' lines.
    const int fd = ::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    fflush(fStream);
    if (dup2(fd, fileno(fStream)) < 0) {
        ::close(fd);
        return false;
    }
    ::close(fd);
    setvbuf(fStream, nullptr, _IOLBF, 0);
    fLogFilePtr = fStream;
    fPath = logPath;
    return true;
}

void KVNAppLog::flush()
{
    if (fLogFilePtr != nullptr)
        fflush(fLogFilePtr);
}

bool KVNAppLog::clear()
{
    if (fLogFilePtr == nullptr)
        return false;
    fflush(fLogFilePtr);
    // With appending, the next line goes to the new end: the start of the file.
    const bool ok = ftruncate(fileno(fLogFilePtr), 0) == 0;
    fseek(fLogFilePtr, 0, SEEK_SET);
    return ok;
}

void KVNAppLog::close()
{
    if (fLogFilePtr != nullptr)
        fflush(fLogFilePtr);
    fLogFilePtr = nullptr;
}
