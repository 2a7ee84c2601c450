// SPDX-License-Identifier: Apache-2.0
// The gateway's log lines: the syslog priority when standard error is the
// journal's stream, the local time and the level's name otherwise.
#include "log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <regex>
#include <string>

#include "fixture.h"

namespace {

// Sets an environment variable for a scope, and puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied into a string before Set runs, since a later setenv or unsetenv may
    // overwrite or free what getenv points to.
    if (const char* old = getenv(name)) old_ = old;
    Set(value);
  }
  // An empty optional means the variable was not set, so it is removed again; one that was set to
  // an empty text comes back as that.
  ~ScopedEnv() { Set(old_ ? old_->c_str() : nullptr); }
  void Set(const char* value) {
    if (value)
      setenv(name_, value, 1);
    else
      unsetenv(name_);
    // localtime_r need not look at TZ again by itself, so a change to it takes effect only after
    // tzset. For other variables the call changes nothing.
    tzset();
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Log, JournalStreamIsTheDeviceAndInodeOfTheFd) {
  TempDir dir;
  const std::string file = dir.Write("stream", "");
  const int fd = open(file.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  const std::string dev = std::to_string(st.st_dev);
  const std::string ino = std::to_string(st.st_ino);
  const struct {
    std::optional<std::string> value;
    bool journal;
  } cases[] = {
      {std::nullopt, false},
      {dev + ":" + ino, true},
      {dev + ":" + std::to_string(st.st_ino + 1), false},  // another file
      {std::to_string(st.st_dev + 1) + ":" + ino, false},
      {dev + ":" + ino + "x", false},
      {dev, false},
      {"", false},
  };
  ScopedEnv env("JOURNAL_STREAM", nullptr);
  for (const auto& c : cases) {
    env.Set(c.value ? c.value->c_str() : nullptr);
    EXPECT_EQ(gw::IsJournalStream(fd), c.journal) << c.value.value_or("unset");
  }
  close(fd);
}

TEST(Log, LinesOutsideTheJournalCarryTheLocalTime) {
  struct tm utc = {};
  utc.tm_year = 2026 - 1900;
  utc.tm_mon = 11;
  utc.tm_mday = 21;
  utc.tm_hour = 1;
  utc.tm_min = 2;
  utc.tm_sec = 3;
  // timegm takes the fields as UTC whatever TZ says, so the cases share one instant and differ
  // only in how it is written.
  const auto when = std::chrono::system_clock::from_time_t(timegm(&utc)) +
                    std::chrono::milliseconds(4);
  // POSIX writes TZ offsets as hours west, so CST-8 is eight hours east: 01:02:03 UTC becomes
  // 09:02:03+08:00, and EST5 falls back to 20:02:03 on the day before.
  const struct {
    const char* tz;
    gw::Level level;
    bool journal;
    const char* line;
  } cases[] = {
      {"CST-8", gw::Level::info, false,
       "2026-12-21T09:02:03.004+08:00 info: text\n"},
      {"EST5", gw::Level::warning, false,
       "2026-12-20T20:02:03.004-05:00 warning: text\n"},
      {"IST-5:30", gw::Level::debug, false,
       "2026-12-21T06:32:03.004+05:30 debug: text\n"},
      {"UTC0", gw::Level::notice, false,
       "2026-12-21T01:02:03.004+00:00 notice: text\n"},
      {"CST-8", gw::Level::error, true, "<3>text\n"},
      {"CST-8", gw::Level::info, true, "<6>text\n"},
  };
  ScopedEnv env("TZ", nullptr);
  for (const auto& c : cases) {
    env.Set(c.tz);
    EXPECT_EQ(gw::LogLine(c.level, c.journal, when, "text"), c.line) << c.tz;
  }
}

// The program itself, with JOURNAL_STREAM left over from a service it was
// started under (its standard error is a pipe here, not the journal).
TEST(Log, TheGatewayStampsItsLinesOutsideTheJournal) {
  gwtest::Site site(1, gwtest::LineKind::none);
  GatewayProcess& gateway =
      site.Start(site.Config({"voltage-a"}, "").Metrics(site.metrics_port()),
                 {}, {"JOURNAL_STREAM=1:1"});
  ASSERT_TRUE(gateway.WaitForLog(" starting\n")) << gateway.err();
  EXPECT_EQ(gateway.Stop(SIGTERM), 0);
  const std::string err = gateway.err();
  // regex_match has to cover the whole line, so text before the time fails as surely as a missing
  // level.
  const std::regex stamped(
      "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}"
      "[+-][0-9]{2}:[0-9]{2} (error|warning|notice|info|debug): .*");
  size_t lines = 0;
  // Each pass takes the text up to the next newline and steps over it; a last line without a
  // newline is neither checked nor counted.
  for (size_t at = 0, end; (end = err.find('\n', at)) != std::string::npos;
       at = end + 1, ++lines)
    EXPECT_TRUE(std::regex_match(err.substr(at, end - at), stamped))
        << err.substr(at, end - at);
  EXPECT_GE(lines, 2u) << err;
}

}  // namespace
