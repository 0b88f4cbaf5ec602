/*
 * OstrelLog.cpp: the catalog modules' text lines, on standard error.
 */
#include "OstrelLog.h"

#include <cstdarg>
#include <cstdio>

void OstrelLog(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fflush(stderr);
}
