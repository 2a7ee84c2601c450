// SPDX-License-Identifier: Apache-2.0
// The kernel RS-485 mode as the library asks for it: the flags and delays
// of TIOCSRS485, and no such request while the mode is off.
//
// A pty refuses TIOCSRS485, so this program defines ioctl itself: the
// library calls it through its procedure linkage table, and the
// executable's definition comes first in the lookup, so the library's calls
// land here. TIOCSRS485 is recorded and answered with success; every other
// request goes to the C library's function as it is. Sanitizer runtimes
// intercept ioctl themselves, so this program is built without them.
#include <dlfcn.h>
#include <linux/serial.h>
#include <stdarg.h>
#include <string.h>
#include <sys/ioctl.h>

#include "api_support.h"
#include "test_support.h"

namespace {

using IoctlFn = int (*)(int, unsigned long, ...);

// With a 64-bit time_t on a 32-bit target, the C library's header renames
// ioctl, and the definition below with it.
#ifdef __USE_TIME_BITS64
constexpr char kIoctlSymbol[] = "__ioctl_time64";
#else
constexpr char kIoctlSymbol[] = "ioctl";
#endif

IoctlFn RealIoctl() {
  static const IoctlFn real =
      reinterpret_cast<IoctlFn>(dlsym(RTLD_NEXT, kIoctlSymbol));
  return real;
}

// The TIOCSRS485 requests seen, and the last one's record. Only the
// thread that connects makes them.
int g_rs485_calls = 0;
struct serial_rs485 g_rs485;

}  // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
  va_list args;
  va_start(args, request);
  void* arg = va_arg(args, void*);
  va_end(args);
  if (request == TIOCSRS485) {
    ++g_rs485_calls;
    memcpy(&g_rs485, arg, sizeof g_rs485);
    return 0;
  }
  return RealIoctl()(fd, request, arg);
}

namespace {

// Voltage A of meter 000000000001: 230.0 V.
const uint32_t kVoltageA = 0x02010100;

class Rs485Mode : public testing::Test {
 protected:
  void SetUp() override {
    g_rs485_calls = 0;
    memset(&g_rs485, 0xA5, sizeof g_rs485);
  }
};

TEST_F(Rs485Mode, TheLibrarysCallsComeHere) {
  ASSERT_NE(RealIoctl(), nullptr);
  EXPECT_EQ(dlsym(RTLD_DEFAULT, kIoctlSymbol), reinterpret_cast<void*>(&ioctl));
}

struct ModeCase {
  const char* what;
  int enable;
  int before_ms;
  int after_ms;
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.what; }

class Rs485Connect : public Rs485Mode,
                     public testing::WithParamInterface<ModeCase> {};

TEST_P(Rs485Connect, AsksTheKernelForExactlyTheModeSet) {
  const ModeCase& c = GetParam();
  ScriptedLine meter(Script{Send(ItemReply(3, {0x00, 0x23}))});
  Ctx ctx(dlt645_new(meter.path()));
  ASSERT_TRUE(ctx);
  ASSERT_EQ(dlt645_set_rs485(ctx.get(), c.enable, c.before_ms, c.after_ms),
            DLT645_OK);
  ASSERT_EQ(dlt645_connect(ctx.get()), DLT645_OK)
      << "errno " << dlt645_errno(ctx.get());
  if (c.enable) {
    ASSERT_EQ(g_rs485_calls, 1);
    // RTS on while sending, off after: RTS_AFTER_SEND stays clear.
    EXPECT_EQ(g_rs485.flags,
              uint32_t{SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND})
        << std::hex << g_rs485.flags;
    EXPECT_EQ(g_rs485.delay_rts_before_send, uint32_t(c.before_ms));
    EXPECT_EQ(g_rs485.delay_rts_after_send, uint32_t(c.after_ms));
  } else {
    EXPECT_EQ(g_rs485_calls, 0);
  }
  dlt645_value v;
  EXPECT_EQ(dlt645_read(ctx.get(), kMeterAddrText, kVoltageA, &v, 1), 1);
  EXPECT_EQ(v.error, DLT645_OK);
  EXPECT_EQ(v.number, 230.0);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, Rs485Connect,
    testing::Values(ModeCase{"on with delays 5 and 7 ms", 1, 5, 7},
                    ModeCase{"on with the longest delays", 1, 1000, 1000},
                    ModeCase{"off with delays given", 0, 5, 7}),
    ByWhat());

}  // namespace
