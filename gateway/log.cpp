#include "log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace gw {

namespace {

std::atomic<int> g_level{static_cast<int>(Level::info)};

const char* LevelName(Level level) {
  switch (level) {
    case Level::error:
      return "error";
    case Level::warning:
      return "warning";
    case Level::notice:
      return "notice";
    case Level::info:
      return "info";
    case Level::debug:
      return "debug";
  }
  return "info";
}

}  // namespace

void SetLogLevel(Level level) { g_level = static_cast<int>(level); }

bool LogEnabled(Level level) { return static_cast<int>(level) <= g_level; }

void Log(Level level, const char* format, ...) {
  if (!LogEnabled(level)) return;
  static const bool journal = getenv("JOURNAL_STREAM") != nullptr;
  char text[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // One write per line, so that lines of several threads never mix.
  std::string line =
      journal ? "<" + std::to_string(static_cast<int>(level)) + ">"
              : std::string(LevelName(level)) + ": ";
  line += text;
  line += '\n';
  fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace gw
