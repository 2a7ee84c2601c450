// SPDX-License-Identifier: Apache-2.0
// Readings through readItem645 against the scripted meter: the request on
// the line, the values the item table makes of reply bytes, and the inputs a
// caller can get wrong.
#include <fcntl.h>
#include <unistd.h>

#include "test_support.h"

namespace {

// Each test sets up a pty with a scripted reply, or a device that must fail, calls readItem645
// through Read, and checks the Outcome: the value, standard output and standard error. Where the
// request matters too, the meter's record of what arrived is compared or counted. Value bytes are
// written least significant first and without the line offset, which TestFrame adds. A failed
// reading is -1, so the error text is what tells one failure from another.
struct ItemCase {
  int item;
  const char* request;  // for address 000000123456
  Bytes value;          // value bytes before the line offset
  float expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ItemCase; without it a failing case would be shown as raw bytes.
void PrintTo(const ItemCase& c, std::ostream* os) { *os << c.item; }

class ItemTable : public testing::TestWithParam<ItemCase> {};

// Checks both directions for each item. The reply carries the address asked for in line order, 56
// 34 12 00 00 00, and the item's own identifier. For item 4, 00 50 82 reads as 82 50 00 from the
// top; bit 7 is the sign, leaving 025000, which with one decimal is -2500.0.
TEST_P(ItemTable, RequestAndValue) {
  const ItemCase& c = GetParam();
  char address[] = "000000123456";
  ScriptedLine meter([&](const Request& req) {
    TestReply r;
    r.addr = {0x56, 0x34, 0x12, 0, 0, 0};
    r.di = ItemDi(c.item);
    r.value = c.value;
    (void)req;
    return Script{Send(TestFrame(r))};
  });
  Outcome o = Read(c.item, address, meter.path());
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out, kBanner);
  EXPECT_FLOAT_EQ(o.value, c.expected);
  // An ASSERT, because requests()[0] below needs an entry to exist; it also shows that a good
  // reply causes no second request.
  ASSERT_EQ(meter.request_count(), 1u);
  EXPECT_EQ(Hex(meter.requests()[0].raw), c.request);
}

INSTANTIATE_TEST_SUITE_P(
    EachItem, ItemTable,
    testing::Values(
        ItemCase{1,
                 "FE FE FE FE 68 56 34 12 00 00 00 68 11 04 33 33 33 33 4D 16",
                 {0x23, 0x54, 0x01, 0x00},
                 154.23f},
        ItemCase{2,
                 "FE FE FE FE 68 56 34 12 00 00 00 68 11 04 33 34 35 35 52 16",
                 {0x45, 0x23, 0x01},
                 12.345f},
        ItemCase{3,
                 "FE FE FE FE 68 56 34 12 00 00 00 68 11 04 33 34 34 35 51 16",
                 {0x20, 0x21},
                 212.0f},
        ItemCase{4,
                 "FE FE FE FE 68 56 34 12 00 00 00 68 11 04 33 34 36 35 53 16",
                 {0x00, 0x50, 0x82},
                 -2500.0f},
        ItemCase{5,
                 "FE FE FE FE 68 56 34 12 00 00 00 68 11 04 33 34 39 35 56 16",
                 {0x56, 0x09},
                 0.956f},
        ItemCase{6,
                 "FE FE FE FE 68 56 34 12 00 00 00 68 11 04 35 33 B3 35 D1 16",
                 {0x00, 0x50},
                 50.0f},
        ItemCase{7,
                 "FE FE FE FE 68 56 34 12 00 00 00 68 11 04 33 34 37 35 54 16",
                 {0x34, 0x12, 0x00},
                 123.4f}),
    [](const testing::TestParamInfo<ItemCase>& info) {
      // Parameter names may hold only letters, digits and underscores and must be unique, so an
      // item number may appear only once in the table.
      return "Item" + std::to_string(info.param.item);
    });

struct ValueCase {
  const char* what;
  int item;
  Bytes value;
  float expected;
};

void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.what; }

class Values : public testing::TestWithParam<ValueCase> {};

// Compares exactly, so each result must be the very float of the literal. Energy 799999.99 has no
// such float and becomes 800000. Bit 7 is a sign only for some items: 00 85 is 8500, or 850.0, as
// a voltage, but -5.0 as a frequency. The zero with a sign passes as either 0 or -0, which compare
// equal.
TEST_P(Values, Scaled) {
  const ValueCase& c = GetParam();
  ScriptedLine meter(Script{Send(ItemReply(c.item, c.value))});
  Outcome o = Read(c.item, meter);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.value, c.expected) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Conversion, Values,
    testing::Values(
        ValueCase{"voltage ignores bit 7 of its second byte",
                  3,
                  {0x00, 0x85},
                  850.0f},
        ValueCase{"voltage converts a third value byte",
                  3,
                  {0x00, 0x30, 0x01},
                  1300.0f},
        ValueCase{"frequency carries a sign", 6, {0x00, 0x85}, -5.0f},
        ValueCase{"energy is single precision",
                  1,
                  {0x99, 0x99, 0x99, 0x79},
                  800000.0f},
        ValueCase{"negative energy", 1, {0x78, 0x56, 0x34, 0x92}, -123456.78f},
        ValueCase{
            "short field: missing high bytes are 0", 1, {0x23, 0x54}, 54.23f},
        ValueCase{"bytes beyond the item's width are ignored",
                  5,
                  {0x00, 0x10, 0x99, 0x99},
                  1.0f},
        ValueCase{"no value bytes at all is 0", 2, {}, 0.0f},
        ValueCase{"sign on a zero value", 5, {0x00, 0x80}, 0.0f},
        ValueCase{"largest reactive power", 7, {0x99, 0x99, 0x79}, 79999.9f},
        ValueCase{"negative reactive power", 7, {0x99, 0x99, 0xF9}, -79999.9f}),
    ByWhat());

// The letters sit in different half-bytes and in both bytes, so checking only one position would
// not pass. This plain TEST belongs to the suite Values, apart from Conversion/Values made from
// the table above, so the two do not clash over their fixtures.
TEST(Values, DigitAboveNineIsNotAReading) {
  // 3A 01 would read as 13 if the text were cut at the first letter.
  for (Bytes value :
       {Bytes{0x3A, 0x01}, Bytes{0x00, 0x0F}, Bytes{0xA0, 0x00}}) {
    ScriptedLine meter(Script{Send(ItemReply(6, value))});
    Outcome o = Read(6, meter);
    EXPECT_EQ(o.value, -1.0f) << Hex(value);
    // rfind from position 0 matches only at the start; the digits after the prefix differ by case,
    // and one full message is compared below.
    EXPECT_EQ(o.err.rfind("站点返回的数值不是合法的 BCD 码: ", 0), 0u) << o.err;
  }
  ScriptedLine meter(Script{Send(ItemReply(6, {0x3A, 0x01}))});
  EXPECT_EQ(Read(6, meter).err, "站点返回的数值不是合法的 BCD 码: 0013a\n");
}

TEST(Address, TextGoesOutLeastSignificantByteFirst) {
  // Lower-case and upper-case hexadecimal are the same address.
  for (const char* text : {"00000012abcd", "00000012ABCD"}) {
    ScriptedLine meter([](const Request& req) {
      TestReply r;
      // The address is echoed from the request, so a wrong byte order shows in the comparison of
      // sent below and not as a reply from a stranger.
      r.addr = FrameAddress(req.frame);
      r.di = ItemDi(3);
      r.value = {0x00, 0x23};
      return Script{Send(TestFrame(r))};
    });
    // The address is passed as a writable char*, so the literal is copied first.
    std::string copy = text;
    Outcome o = Read(3, &copy[0], meter.path());
    EXPECT_EQ(o.value, 230.0f);
    ASSERT_EQ(meter.request_count(), 1u);
    Bytes frame = meter.requests()[0].frame;
    Bytes sent = FrameAddress(frame);
    EXPECT_EQ(Hex(sent), "CD AB 12 00 00 00") << text;
  }
}

TEST(Address, OnlyTwelveCharactersAreRead) {
  // A longer string is fine; the characters after the 12th do not matter.
  ScriptedLine meter(Script{Send(ItemReply(3, {0x00, 0x23}))});
  char address[] = "000000000001FFFF";
  EXPECT_EQ(Read(3, address, meter.path()).value, 230.0f);
}

// Each row has a single fault and is otherwise usable, so the message can come only from that
// fault. The short address has 11 characters, one too few.
TEST(Inputs, RefusedBeforeAnyPortIsOpened) {
  ScriptedLine meter(Script{Send(ItemReply(3, {0x00, 0x23}))});
  char short_address[] = "00000000001";
  struct Case {
    char* address;
    char* device;
    const char* message;
  } cases[] = {
      {nullptr, meter.path(), "电表地址必须是 12 个十六进制字符\n"},
      {short_address, meter.path(), "电表地址必须是 12 个十六进制字符\n"},
      {kMeterAddrText, nullptr, "没有指定串口设备\n"},
  };
  for (const Case& c : cases) {
    Outcome o = Read(3, c.address, c.device);
    EXPECT_EQ(o.value, -1.0f);
    EXPECT_EQ(o.err, c.message);
    EXPECT_EQ(o.out, kBanner);
  }
  // Gives a request sent by mistake time to reach the meter; counting at once could miss it.
  usleep(50 * 1000);
  EXPECT_EQ(meter.request_count(), 0u);
}

TEST(Inputs, ItemOutsideTheTableSendsNothing) {
  // The port is opened and configured, so each case gets a pty of its own:
  // without a request, the test meter cannot reset the settings for the
  // next opening.
  for (int item : {0, 8, -1, 1000}) {
    // A good voltage reply is ready, so an item wrongly sent as a voltage request could return 230
    // and not the -1 expected. 0 and 8 are the nearest numbers outside items 1 to 7.
    ScriptedLine meter(Script{Send(ItemReply(3, {0x00, 0x23}))});
    Outcome o = Read(item, meter);
    EXPECT_EQ(o.value, -1.0f);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, kBanner);
    usleep(20 * 1000);
    EXPECT_EQ(meter.request_count(), 0u);
  }
}

TEST(Inputs, DeviceThatCannotBeOpened) {
  char device[] = "/nonexistent/ttyS9";
  Outcome o = Read(1, kMeterAddrText, device);
  EXPECT_EQ(o.value, -1.0f);
  EXPECT_EQ(o.err,
            "无法打开串口设备 `/nonexistent/ttyS9': No such file or "
            "directory\n");
  EXPECT_EQ(o.out, kBanner);
}

TEST(Inputs, DeviceThatIsNotATerminal) {
  // mkstemp writes the final name over the X's, so this must be a writable array. A regular file
  // opens without trouble, and the failure comes later, when the terminal settings are asked for.
  char path[] = "/tmp/dlt645-not-a-tty-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  Outcome o = Read(1, kMeterAddrText, path);
  // Removed before the checks, so the file does not stay behind when one fails.
  unlink(path);
  EXPECT_EQ(o.value, -1.0f);
  EXPECT_EQ(o.err,
            "SetupSerial 1: Inappropriate ioctl for device\n"
            "设置串口通讯参数失败: Inappropriate ioctl for device");
}

// The whole of standard output is compared, so a second banner would fail, both after a good
// reading and after a failed opening.
TEST(Banner, OncePerCallOnStandardOutput) {
  ScriptedLine meter(Script{Send(ItemReply(6, {0x00, 0x50}))});
  Outcome ok = Read(6, meter);
  EXPECT_EQ(ok.out, kBanner);
  char device[] = "/nonexistent";
  EXPECT_EQ(Read(6, kMeterAddrText, device).out, kBanner);
}

}  // namespace
