/*
 * OstrelLog.h: where the catalog modules write their text lines.
 *
 * By default every line goes to the standard error stream: the application sends standard error to
 * its log file. The command line keeps its standard error for its own messages and installs a sink
 * that drops the lines unless it is asked for them.
 */
#ifndef KORVANE_CATALOG_OSTRELLOG_H
#define KORVANE_CATALOG_OSTRELLOG_H

void OstrelLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

/* Receives each formatted line (with the newline its format had). */
using OstrelLogSink = void (*)(const char* line);

/* Installs a sink (null restores standard error); returns the previous one. */
OstrelLogSink SetOstrelLogSink(OstrelLogSink sink);

#endif  // KORVANE_CATALOG_OSTRELLOG_H
