// SPDX-License-Identifier: Apache-2.0
#include "log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace gw {

namespace {

// Atomic, as threads may log while another sets the level. Levels numbered up to this one pass.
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

// JOURNAL_STREAM holds "device:inode" of the journal's socket. It is inherited even where the
// output was redirected, so the numbers are compared with the descriptor itself.
bool IsJournalStream(int fd) {
  const char* stream = getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  uintmax_t device, inode;
  int used = 0;
  // %n does not count in the result, hence 2; it shows whether the text ended after the second
  // number.
  if (sscanf(stream, "%" SCNuMAX ":%" SCNuMAX "%n", &device, &inode, &used) !=
          2 ||
      stream[used] != '\0')
    return false;
  struct stat st;
  return fstat(fd, &st) == 0 && uintmax_t(st.st_dev) == device &&
         uintmax_t(st.st_ino) == inode;
}

std::string LogLine(Level level, bool journal,
                    std::chrono::system_clock::time_point when,
                    const char* text) {
  std::string line;
  if (journal) {
    // The journal adds time and level itself and needs only the number in front.
    line = "<" + std::to_string(static_cast<int>(level)) + ">";
  } else {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    const auto ms =
        duration_cast<milliseconds>(when.time_since_epoch()).count();
    time_t seconds = time_t(ms / 1000);
    long milli = long(ms % 1000);
    // Before 1970 the remainder is negative: -1 ms gives second 0 and -1, corrected to second -1
    // and 999.
    if (milli < 0) {
      milli += 1000;
      --seconds;
    }
    struct tm local;
    localtime_r(&seconds, &local);
    char stamp[64];
    const size_t n = strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
    const long offset = local.tm_gmtoff / 60;  // minutes east of UTC
    // The sign is printed apart, as -30 / 60 is 0 and would lose it: -210 minutes gives "-03:30".
    const long away = offset < 0 ? -offset : offset;
    snprintf(stamp + n, sizeof stamp - n, ".%03ld%c%02ld:%02ld ", milli,
             offset < 0 ? '-' : '+', away / 60, away % 60);
    line = stamp;
    line += LevelName(level);
    line += ": ";
  }
  line += text;
  line += '\n';
  return line;
}

void Log(Level level, const char* format, ...) {
  if (!LogEnabled(level)) return;
  // Found out once, at the first line logged.
  static const bool journal = IsJournalStream(STDERR_FILENO);
  char text[1024];
  va_list args;
  va_start(args, format);
  // Longer messages are cut to 1023 bytes.
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // One write per line, so that lines of several threads never mix.
  const std::string line =
      LogLine(level, journal, std::chrono::system_clock::now(), text);
  fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace gw
