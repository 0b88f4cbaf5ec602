/*
 * OstrelLog.h: where the catalog modules write their text lines.
 *
 * Every line goes to the standard error stream: the command line keeps standard output for listings
 * and file bytes, and the application sends standard error to its log file.
 */
#ifndef KORVANE_CATALOG_OSTRELLOG_H
#define KORVANE_CATALOG_OSTRELLOG_H

void OstrelLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

#endif  // KORVANE_CATALOG_OSTRELLOG_H
