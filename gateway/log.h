// SPDX-License-Identifier: Apache-2.0
// log.h - one line per event on standard error. When standard error is the
// journal's stream (systemd names it in JOURNAL_STREAM) each line starts
// with its syslog priority, <3> to <7>, which journald turns into the
// entry's level; elsewhere with the local time (ISO 8601, milliseconds,
// the offset from UTC) and the level's name.
#ifndef DLT645_GATEWAY_LOG_H
#define DLT645_GATEWAY_LOG_H

#include <chrono>
#include <string>

namespace gw {

enum class Level { error = 3, warning = 4, notice = 5, info = 6, debug = 7 };

// Lines below `level` are dropped (info by default; --verbose: debug).
void SetLogLevel(Level level);
bool LogEnabled(Level level);
void Log(Level level, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Whether `fd` is the stream JOURNAL_STREAM ("DEVICE:INODE") names. A
// program started from a shell of a service inherits the variable with
// another standard error: that is not the journal.
bool IsJournalStream(int fd);

// One line as Log writes it, newline included: "<6>TEXT" for the journal,
// "2026-12-21T09:02:03.004+08:00 info: TEXT" elsewhere.
std::string LogLine(Level level, bool journal,
                    std::chrono::system_clock::time_point when,
                    const char* text);

}  // namespace gw

#endif
