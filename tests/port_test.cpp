// SPDX-License-Identifier: Apache-2.0
// The port: line settings as the meter sees them, descriptors on every path,
// and readings from several threads at once.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "proc_stats.h"
#include "test_support.h"

namespace {

Bytes VoltageAnswer() { return ItemReply(3, {0x00, 0x23}); }

struct SpeedCase {
  int baud;
  speed_t setting;
};

void PrintTo(const SpeedCase& c, std::ostream* os) { *os << c.baud; }

class LineSettings : public testing::TestWithParam<SpeedCase> {};

TEST_P(LineSettings, RawEightDataBitsAtTheSpeed) {
  ScriptedLine meter(Script{Send(VoltageAnswer())});
  Outcome o = Read(3, meter, GetParam().baud);
  ASSERT_EQ(o.value, 230.0f) << o.err;
  const termios t = meter.requests().at(0).line;
  EXPECT_EQ(cfgetospeed(&t), GetParam().setting);
  EXPECT_EQ(cfgetispeed(&t), GetParam().setting);
  EXPECT_EQ(t.c_cflag & CSIZE, tcflag_t(CS8));
  EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), tcflag_t(CLOCAL | CREAD));
  EXPECT_EQ(t.c_cflag & (CSTOPB | PARODD | CRTSCTS), 0u);
  // Parity checking on input; a pty drops PARENB itself, a UART keeps it.
  EXPECT_EQ(t.c_iflag, tcflag_t(INPCK));
  EXPECT_EQ(t.c_oflag, 0u);
  EXPECT_EQ(t.c_lflag, 0u);
  EXPECT_EQ(t.c_cc[VMIN], 1);
  EXPECT_EQ(t.c_cc[VTIME], 0);
}

INSTANTIATE_TEST_SUITE_P(
    Speeds, LineSettings,
    testing::Values(SpeedCase{1200, B1200}, SpeedCase{2400, B2400},
                    SpeedCase{4800, B4800}, SpeedCase{9600, B9600},
                    SpeedCase{115200, B115200}, SpeedCase{460800, B460800},
                    SpeedCase{19200, B2400}, SpeedCase{38400, B2400},
                    SpeedCase{57600, B2400}, SpeedCase{230400, B2400},
                    SpeedCase{0, B2400}, SpeedCase{-9600, B2400}),
    [](const testing::TestParamInfo<SpeedCase>& info) {
      return (info.param.baud < 0 ? "Minus" : "") +
             std::to_string(std::abs(info.param.baud));
    });

TEST(LineSettings, EarlierSettingsDoNotSurvive) {
  ScriptedLine meter(Script{Send(VoltageAnswer())});
  {
    int fd = open(meter.path(), O_RDWR | O_NOCTTY);
    termios t;
    tcgetattr(fd, &t);
    t.c_lflag |= ICANON | ECHO;
    t.c_oflag |= OPOST | ONLCR;
    t.c_iflag |= ICRNL | IXON;
    t.c_cflag |= CSTOPB;
    tcsetattr(fd, TCSANOW, &t);
    close(fd);
  }
  ASSERT_EQ(Read(3, meter).value, 230.0f);
  const termios t = meter.requests().at(0).line;
  EXPECT_EQ(t.c_lflag, 0u);
  EXPECT_EQ(t.c_oflag, 0u);
  EXPECT_EQ(t.c_iflag, tcflag_t(INPCK));
  EXPECT_EQ(t.c_cflag & CSTOPB, 0u);
}

TEST(LineSettings, SettingsThatCannotBeApplied) {
  // Without the meter clearing INPCK, the second opening re-applies exactly
  // the settings the pty already holds, which the C library refuses.
  ScriptedLine meter(ScriptedLine::Fixed({Send(VoltageAnswer())}),
                     /*clear_inpck=*/false);
  ASSERT_EQ(Read(3, meter).value, 230.0f);
  Outcome o = Read(3, meter);
  EXPECT_EQ(o.value, -1.0f);
  EXPECT_EQ(o.err,
            "com set error: Invalid argument\n"
            "设置串口通讯参数失败: Invalid argument");
}

TEST(Descriptors, ClosedOnEveryPath) {
  // One meter answering in turn: a good reply, a wrong check sum, an
  // abnormal reply, a bad length; then the paths that reach no meter.
  int served = 0;
  ScriptedLine meter([&](const Request&) {
    TestReply r;
    r.di = ItemDi(3);
    r.value = {0x00, 0x23};
    switch (served++ % 4) {
      case 1:
        r.sum_delta = 1;
        break;
      case 2:
        r.control = 0xD1;
        break;
      case 3:
        r.length = 2;
        break;
      default:
        break;
    }
    return Script{Send(TestFrame(r))};
  });
  char missing[] = "/nonexistent";
  char regular[] = "/tmp/dlt645-regular-XXXXXX";  // opens read-write
  const int regular_fd = mkstemp(regular);
  ASSERT_GE(regular_fd, 0);
  close(regular_fd);
  char short_address[] = "0001";
  const int before = SteadyDescriptors();
  int good = 0;
  for (int i = 0; i < 100; ++i) {
    Outcome o = Read(3, meter);
    good += o.value == 230.0f;
    Read(3, kMeterAddrText, missing);
    Read(3, kMeterAddrText, regular);
    Read(3, short_address, meter.path());
    ScriptedLine idle(Script{});  // see ItemOutsideTheTableSendsNothing
    Read(0, idle);
  }
  unlink(regular);
  EXPECT_EQ(good, 25);
  EXPECT_EQ(SteadyDescriptors(), before);
  EXPECT_EQ(meter.request_count(), 100u);
}

// Waits until at least n bytes wait in the input queue of the line at
// `path` (opening it drops nothing); false after 5 s.
bool InputQueued(const char* path, int n) {
  const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  const auto give_up =
      std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int queued = 0;
  while ((ioctl(fd, FIONREAD, &queued) != 0 || queued < n) &&
         std::chrono::steady_clock::now() < give_up)
    usleep(5 * 1000);
  close(fd);
  return queued >= n;
}

TEST(PendingInput, DroppedWhenThePortOpens) {
  // The meter answers the first reading after the call has given up; its
  // answer waits in the port's input queue. The second reading asks the
  // same meter the same question, so only the flush at opening keeps the
  // old answer from becoming the new reading.
  const Bytes late = ItemReply(3, {0x00, 0x99});  // 990.0 V
  int served = 0;  // counted on the meter's thread
  ScriptedLine meter([&](const Request&) {
    if (served++ == 0) return Script{Pause(700), Send(late)};
    return Script{Send(VoltageAnswer())};
  });
  ASSERT_EQ(Read(3, meter).value, -1.0f);
  ASSERT_TRUE(InputQueued(meter.path(), int(late.size())));
  Outcome o = Read(3, meter);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.value, 230.0f);
}

TEST(Descriptors, ZeroIsAPortLikeAnyOther) {
  ScriptedLine meter(Script{Send(VoltageAnswer())});
  int saved_stdin = dup(0);
  ASSERT_GE(saved_stdin, 0);
  close(0);
  Outcome o = Read(3, meter);
  bool zero_open = fcntl(0, F_GETFD) != -1;
  dup2(saved_stdin, 0);
  close(saved_stdin);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.value, 230.0f);
  EXPECT_FALSE(zero_open) << "descriptor 0 leaked";
}

TEST(Descriptors, NotInheritedAcrossExec) {
  // Look at every descriptor on the pty while the reading is in progress:
  // the meter's own and the library's port. The meter's thread and this one
  // share the counts under a lock.
  std::mutex mu;
  int on_path = 0, inheritable = 0;
  std::string path;
  ScriptedLine meter([&](const Request&) {
    std::lock_guard<std::mutex> lock(mu);
    for (int fd = 0; fd < 1024; ++fd) {
      char link[64], target[256];
      snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
      ssize_t n = readlink(link, target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      if (path != target) continue;
      ++on_path;
      if (!(fcntl(fd, F_GETFD) & FD_CLOEXEC)) ++inheritable;
    }
    return Script{Send(VoltageAnswer())};
  });
  {
    std::lock_guard<std::mutex> lock(mu);
    path = meter.path();
  }
  ASSERT_EQ(Read(3, meter).value, 230.0f);
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_GE(on_path, 2);
  EXPECT_EQ(inheritable, 0);
}

TEST(Descriptors, PortNeverBecomesTheControllingTerminal) {
  // A session leader without a terminal acquires the first tty it opens
  // unless O_NOCTTY says otherwise; then a hang-up would send it SIGHUP.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setsid();
    int status = 3;
    {
      ScriptedLine meter(Script{Send(VoltageAnswer())});
      if (readItem645(3, 2400, kMeterAddrText, meter.path()) == 230.0f) {
        int tty = open("/dev/tty", O_RDWR | O_NOCTTY);
        status = tty < 0 ? 0 : 1;
      }
    }
    _exit(status);
  }
  int status = -1;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the port became the controlling "
                                       "terminal; 3: the reading failed";
}

TEST(Threads, ReadingsOnSeveralPortsAtOnce) {
  // Each meter has its own value; a reading that came back with another
  // thread's bytes, or a torn result buffer, would show as a wrong value.
  constexpr int kPorts = 8;
  constexpr int kRounds = 25;
  std::vector<std::unique_ptr<ScriptedLine>> meters;
  for (int i = 0; i < kPorts; ++i) {
    uint8_t tens = uint8_t(((i + 1) / 10) << 4 | ((i + 1) % 10));
    meters.push_back(std::make_unique<ScriptedLine>([tens](const Request& req) {
      TestReply r;
      r.di = FrameDi(req.frame);
      r.value = {tens, 0x02, 0x00, 0x00};             // 2.0x kWh
      if (r.di == ItemDi(3)) r.value = {tens, 0x23};  // 230.x V
      return Script{Send(TestFrame(r))};
    }));
  }
  std::vector<int> wrong(kPorts, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kPorts; ++i) {
    threads.emplace_back([&, i] {
      const float voltage = float((2300 + i + 1) / 10.0);
      const float energy = float((200 + i + 1) / 100.0);
      for (int k = 0; k < kRounds; ++k) {
        int item = k % 2 == 0 ? 3 : 1;
        float v = readItem645(item, 9600, kMeterAddrText, meters[i]->path());
        float want = item == 3 ? voltage : energy;
        if (v != want) ++wrong[i];
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kPorts; ++i) EXPECT_EQ(wrong[i], 0) << "port " << i;
}

}  // namespace
