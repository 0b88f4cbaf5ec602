/*
 * OstrelLog.cpp: the catalog modules' text lines, on standard error or to an installed sink.
 */
#include "OstrelLog.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>

namespace {

std::atomic<OstrelLogSink> gSink{ nullptr };

}  // namespace

OstrelLogSink SetOstrelLogSink(OstrelLogSink sink)
{
    return gSink.exchange(sink);
}

void OstrelLog(const char* format, ...)
{
    const OstrelLogSink sink = gSink.load();
    va_list args;
    va_start(args, format);
    if (sink == nullptr) {
        vfprintf(stderr, format, args);
        fflush(stderr);
    } else {
        va_list copy;
        va_copy(copy, args);
        const int len = vsnprintf(nullptr, 0, format, copy);
        va_end(copy);
        std::string line(len > 0 ? (size_t) len : 0, '\0');
        if (len > 0)
            vsnprintf(line.data(), line.size() + 1, format, args);
        sink(line.c_str());
    }
    va_end(args);
}
