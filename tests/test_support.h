// SPDX-License-Identifier: Apache-2.0
// Helpers shared by the test files: a reading with its standard output,
// standard error and wall time captured, and hex text for byte strings.
#ifndef DLT645_TESTS_TEST_SUPPORT_H
#define DLT645_TESTS_TEST_SUPPORT_H

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

#include "dlt645.h"
#include "scripted_line.h"

constexpr char kBanner[] = "by www.example.com@2023.3\r\n ";

struct Outcome {
  float value;
  std::string out;  // standard output of the call
  std::string err;  // standard error of the call
  double ms;        // wall time
};

inline Outcome Read(int item, char* address, char* device, int baud = 2400) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  auto t0 = std::chrono::steady_clock::now();
  float v = readItem645(item, baud, address, device);
  auto t1 = std::chrono::steady_clock::now();
  std::string err = testing::internal::GetCapturedStderr();
  std::string out = testing::internal::GetCapturedStdout();
  return {v, out, err,
          std::chrono::duration<double, std::milli>(t1 - t0).count()};
}

inline Outcome Read(int item, ScriptedLine& meter, int baud = 2400) {
  return Read(item, kMeterAddrText, meter.path(), baud);
}

// The date of `t` in local time, as the simulated meters' clocks show it.
inline std::string LocalDate(time_t t) {
  struct tm tm;
  localtime_r(&t, &tm);
  char text[16];
  strftime(text, sizeof text, "%Y-%m-%d", &tm);
  return text;
}

inline std::string Hex(const Bytes& b) {
  std::string s;
  char two[4];
  for (uint8_t x : b) {
    snprintf(two, sizeof two, "%s%02X", s.empty() ? "" : " ", x);
    s += two;
  }
  return s;
}

// A test name from a case description: "wrong check sum" -> WrongCheckSum.
inline std::string CaseName(const char* what) {
  std::string name;
  bool word_start = true;
  for (const char* c = what; *c; ++c) {
    if (isalnum(static_cast<unsigned char>(*c))) {
      name += word_start ? char(toupper(static_cast<unsigned char>(*c))) : *c;
      word_start = false;
    } else {
      word_start = true;
    }
  }
  return name;
}

// Names parameterised cases by their `what`.
struct ByWhat {
  template <class Case>
  std::string operator()(const testing::TestParamInfo<Case>& info) const {
    return CaseName(info.param.what);
  }
};

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// The usual answer of the test meter to an item: value bytes `value`.
inline Bytes ItemReply(int item, Bytes value) {
  TestReply r;
  r.di = ItemDi(item);
  r.value = std::move(value);
  return TestFrame(r);
}

// SIGALRM every 20 ms on the thread that calls Start(), while it lives.
// Constructed before any other thread starts (the meter's thread then
// starts with the signal blocked), so that only that thread takes it; the
// handler is installed without SA_RESTART, so that every wait in the
// library is cut short.
class Interrupter {
 public:
  Interrupter() {
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm, &saved_mask_);
    struct sigaction sa = {};
    sa.sa_handler = [](int) {};
    sigaction(SIGALRM, &sa, &saved_action_);
  }
  void Start() {
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_UNBLOCK, &alarm, nullptr);
    itimerval every = {{0, 20000}, {0, 20000}};
    setitimer(ITIMER_REAL, &every, nullptr);
  }
  ~Interrupter() {
    itimerval off = {};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &saved_action_, nullptr);
    pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr);
  }
  Interrupter(const Interrupter&) = delete;
  Interrupter& operator=(const Interrupter&) = delete;

 private:
  sigset_t saved_mask_;
  struct sigaction saved_action_;
};

#endif
