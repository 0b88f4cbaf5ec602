/*
 * ModelLog.h: the application's log lines (the texts the operations and the document write when
 * something goes wrong), sent to one replaceable sink.
 *
 * Calls nothing. Called by every unit of the model. The default sink writes each line to standard
 * error; the GUI sends standard error to its log file, the command line installs its own sink.
 */
#ifndef KORVANE_MODEL_MODELLOG_H
#define KORVANE_MODEL_MODELLOG_H

#include <functional>
#include <string>


using LogSink = std::function<void(const std::string& line)>;

/* Installs a sink (an empty one restores standard error); returns the previous one. */
LogSink SetLogSink(LogSink sink);

/* One log line, printf style, without the trailing newline. */
void KVNLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

/* printf into a std::string. */
std::string StringPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));


#endif  // KORVANE_MODEL_MODELLOG_H
