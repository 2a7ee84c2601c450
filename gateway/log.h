// log.h - one line per event on standard error. Under systemd (the
// JOURNAL_STREAM variable set) each line starts with its syslog priority,
// <3> to <7>, which journald turns into the entry's level; elsewhere with
// the level's name.
#ifndef DLT645_GATEWAY_LOG_H
#define DLT645_GATEWAY_LOG_H

namespace gw {

enum class Level { error = 3, warning = 4, notice = 5, info = 6, debug = 7 };

// Lines below `level` are dropped (info by default; --verbose: debug).
void SetLogLevel(Level level);
bool LogEnabled(Level level);
void Log(Level level, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

}  // namespace gw

#endif
