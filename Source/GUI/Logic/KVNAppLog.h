/*
 * KVNAppLog.h: the application's log file "messages.log" in the folder Korvane of the
 * application-support folder, to which the standard error stream is sent while the program runs;
 * flushing it for the log viewer, and clearing it.
 *
 * Qt-free. Calls stdio and std::filesystem. Called by the application object and the tests (which
 * hand it a stream of their own instead of standard error).
 */
#ifndef KORVANE_GUI_KVNAPPLOG_H
#define KORVANE_GUI_KVNAPPLOG_H

#include <cstdio>
#include <optional>
#include <string>

class KVNAppLog {
public:
    /* The stream that is redirected: standard error unless another is given. */
    explicit KVNAppLog(FILE* stream = stderr) : fStream(stream) {}

    /*
     * The log file inside supportFolder/Korvane, creating the folder when missing. Nothing (with
     * the alert's message in *alertMessage) when a file stands in the folder's place or the folder
     * cannot be made.
     */
    static std::optional<std::string> urlOfLogFile(const std::string& supportFolder, std::string* alertMessage);

    /* Reopens the stream on the file for appending, creating it; false when that fails. */
    bool open(const std::string& logPath);

    bool isOpen() const { return fLogFilePtr != nullptr; }
    const std::string& path() const { return fPath; }

    /* Writes out what is buffered (before the log viewer opens the file). */
    void flush();
    /* Cuts the file to length 0; later lines are written from the start. */
    bool clear();
    void close();

    static const char* const kFileInPlaceInformative;  // "All messages will be send to the system log."

private:
    FILE* fStream;
    FILE* fLogFilePtr = nullptr;
    std::string fPath;
};

#endif  // KORVANE_GUI_KVNAPPLOG_H
