/*
 * ModelLog.cpp: the log sink.
 */
#include "ModelLog.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>


namespace {

// Formats printf-style text into strings and passes log lines to a replaceable sink, or to
// standard error when none is set. KVNLog copies the sink under the lock and calls it after the
// release, so a sink may call SetLogSink without a deadlock. Several threads may therefore be
// inside the sink at once.
std::mutex gSinkLock;
LogSink gSink;

std::string VStringPrintf(const char* format, va_list args)
{
    va_list copy;
    // The first vsnprintf uses up the list it is given, so it gets a copy and args stays fresh for
    // the second pass.
    va_copy(copy, args);
    char small[512];
    int len = vsnprintf(small, sizeof(small), format, copy);
    va_end(copy);
    if (len < 0)
        return std::string();
    if ((size_t) len < sizeof(small))
        return std::string(small, (size_t) len);
    // Lengths of 512 and up land here; the extra byte takes the terminating null and is then
    // trimmed off.
    std::string out((size_t) len + 1, '\0');
    vsnprintf(out.data(), out.size(), format, args);
    out.resize((size_t) len);
    return out;
}

}  // namespace

LogSink SetLogSink(LogSink sink)
{
    std::lock_guard<std::mutex> lock(gSinkLock);
    LogSink old = std::move(gSink);
    gSink = std::move(sink);
    return old;
}

void KVNLog(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string line = VStringPrintf(format, args);
    va_end(args);

    LogSink sink;
    {
        std::lock_guard<std::mutex> lock(gSinkLock);
        sink = gSink;
    }
    if (sink) {
        sink(line);
    } else {
        fprintf(stderr, "%s\n", line.c_str());
        fflush(stderr);
    }
}

std::string StringPrintf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string out = VStringPrintf(format, args);
    va_end(args);
    return out;
}

