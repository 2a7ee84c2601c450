// SPDX-License-Identifier: Apache-2.0
// dlt645Phy.cpp - readItem645: one DL/T 645-2007 read-data exchange per
// call, on the protocol core and the serial link.
//
// Data flows through this file top to bottom: the address text becomes six
// address bytes, the serial line is opened and configured, the request goes
// out and the reply comes in through the shared exchange, and the value
// bytes are turned into a float. Every typed result of the link and the
// core becomes this library's message on standard error.
//
// The library must not need the C++ runtime: no exceptions, no RTTI, no
// library facilities beyond the C library, and no objects that need
// construction or destruction at run time (thread-local storage included).

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "deadline.h"
#include "dlt645.h"
#include "dlt645_link.h"
#include "exchange.h"
#include "format.h"
#include "frame.h"
#include "parser.h"

namespace {

using namespace dlt645;

// ---------------------------------------------------------------------------
// Limits of this reader.

// The reply's data must fit the 128-byte buffers this reader always had.
constexpr int kLegacyBufLen = 128;
constexpr int kLegacyMaxDataLen = kLegacyBufLen - kFrameOverhead;  // 116
constexpr int kMinDataLen = kDiLen;
constexpr int kRequestPreamble = 4;
// A meter has 500 ms to answer and to go on sending; 10 ms of slack.
constexpr int kSilenceLimitMs = 510;
// Whatever the line does, a call ends within 3 s; the exchange, writing
// included, gets what is left of this budget after opening the port, the
// rest is for closing.
constexpr int64_t kCallBudgetMs = 2800;

// ---------------------------------------------------------------------------
// Messages (standard error).

constexpr char kBanner[] = "by www.example.com@2023.3\r\n ";

constexpr char kMsgBadAddress[] = "电表地址必须是 12 个十六进制字符\n";
constexpr char kMsgNoDevice[] = "没有指定串口设备\n";
constexpr char kMsgOpen[] = "无法打开串口设备 `%s': %s\n";
constexpr char kMsgNotATerminal[] = "SetupSerial 1: %s\n";  // as perror writes
constexpr char kMsgSettingsRefused[] = "com set error: %s\n";
constexpr char kMsgSetup[] = "设置串口通讯参数失败: %s";
constexpr char kMsgWrite[] = "发送数据帧失败: %s\n";
constexpr char kMsgShortWrite[] =
    "未能发送完整的数据帧，本次只发送了 %d/%d 字节，请重试\n";
constexpr char kMsgSilence[] = "站点超过 500ms 没有继续发送数据，站点异常\n";
constexpr char kMsgTooSlow[] = "站点 3 秒内没有发送完整的应答，站点异常\n";
constexpr char kMsgRead[] = "读取数据时发生错误: %s\n";
constexpr char kMsgHangUp[] = "串口设备已断开（读到输入结束），站点无法访问\n";
constexpr char kMsgWakeUps[] = "站点发送了超过 8 个 0xfe，认为站点异常\n";
constexpr char kMsgSecondStart[] =
    "站点没有发送控制指令开始的 0x68 起始符，站点发送的数据是 %02x\n";
constexpr char kMsgShortData[] = "站点返回的数据长度小于 4，这应该是不合法的\n";
constexpr char kMsgLongData[] =
    "站点返回的数据长度 %d 超过 116，这应该是不合法的\n";
constexpr char kMsgCheckSum[] =
    "站点返回的数据帧校验和错误，计算得到 %02x，站点发送的是 %02x\n";
constexpr char kMsgNotBcd[] = "站点返回的数值不是合法的 BCD 码: %s\n";

// ---------------------------------------------------------------------------
// Per-thread state that outlives one call: the text buffer of
// dlt645_bcd2str.

thread_local char buf[kLegacyBufLen];

// ---------------------------------------------------------------------------
// Address text.

int c2d(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  if (u >= '0' && u <= '9') return u - '0';
  if (u >= 'a' && u <= 'f') return u - 'a' + 10;
  if (u >= 'A' && u <= 'F') return u - 'A' + 10;
  return u;  // not hexadecimal: its own code, the caller keeps 8 bits
}

int twoCharToIntByte(const char* p) { return 16 * c2d(p[0]) + c2d(p[1]); }

// The text is most significant byte first; the line wants the least
// significant byte first. Only the length is checked: the characters are
// taken as they come.
bool address_from_caller(const char* text, uint8_t addr[kAddrLen]) {
  if (text == nullptr || strnlen(text, 2 * kAddrLen) < 2 * kAddrLen) {
    fputs(kMsgBadAddress, stderr);
    return false;
  }
  for (int i = 0; i < kAddrLen; ++i)
    addr[i] =
        static_cast<uint8_t>(twoCharToIntByte(text + 2 * (kAddrLen - 1 - i)));
  return true;
}

// ---------------------------------------------------------------------------
// Serial line.

// The speeds this reader configures; any other value gives 2400 bit/s.
constexpr int kSpeeds[] = {1200, 2400, 4800, 9600, 115200, 460800};
constexpr int kDefaultSpeed = 2400;

int line_speed(int speed) {
  for (int s : kSpeeds)
    if (s == speed) return s;
  return kDefaultSpeed;
}

// Returns true with the link open, or reports why not.
bool dlt645_open(Link* link, const char* path, int speed, int bits, char parity,
                 int stop) {
  SerialSettings s = {};
  s.bits_per_s = line_speed(speed);
  serial_speed(s.bits_per_s, &s.speed);
  s.bits = bits;
  s.parity = parity;
  s.stop = stop;
  switch (serial_open(link, path, s)) {
    case OpenStatus::ok:
      return true;
    case OpenStatus::no_device:
      fprintf(stderr, kMsgOpen, path, strerror(link->err));
      return false;
    case OpenStatus::not_a_terminal:
      fprintf(stderr, kMsgNotATerminal, strerror(link->err));
      break;
    case OpenStatus::settings_refused:
      fprintf(stderr, kMsgSettingsRefused, strerror(link->err));
      break;
    default:
      break;
  }
  fprintf(stderr, kMsgSetup, strerror(link->err));
  return false;
}

void dlt645_close(Link* link) { link->ops->close(link); }

// ---------------------------------------------------------------------------
// Exchange: the request out, the reply in. Returns the parser's reply, or
// null after reporting every failure but the silent ones.

void flush_results(void*) { fflush(stdout); }

void report(const ExchangeResult& r, const ReplyParser& p, int request_len) {
  switch (r.status) {
    case ExchangeStatus::ok:
      break;
    case ExchangeStatus::write_failed:
      fprintf(stderr, kMsgWrite, strerror(r.err));
      break;
    case ExchangeStatus::write_timeout:
      fprintf(stderr, kMsgWrite, strerror(ETIMEDOUT));
      break;
    case ExchangeStatus::write_short:
      fprintf(stderr, kMsgShortWrite, r.sent, request_len);
      break;
    case ExchangeStatus::no_answer:
    case ExchangeStatus::gap:
    case ExchangeStatus::others:
      fputs(kMsgSilence, stderr);
      break;
    case ExchangeStatus::too_slow:
      fputs(kMsgTooSlow, stderr);
      break;
    case ExchangeStatus::read_failed:
      fprintf(stderr, kMsgRead, strerror(r.err));
      break;
    case ExchangeStatus::hang_up:
      fputs(kMsgHangUp, stderr);
      break;
    case ExchangeStatus::canceled:  // never: this reader sets no cancel fd
      break;
    case ExchangeStatus::bad_frame:
      switch (p.failure) {
        case RxFailure::wake_ups:
          fputs(kMsgWakeUps, stderr);
          break;
        case RxFailure::second_start:
          fprintf(stderr, kMsgSecondStart, p.found);
          break;
        case RxFailure::short_data:
          fputs(kMsgShortData, stderr);
          break;
        case RxFailure::long_data:
          fprintf(stderr, kMsgLongData, p.found);
          break;
        case RxFailure::check_sum:
          fprintf(stderr, kMsgCheckSum, p.computed, p.found);
          break;
        case RxFailure::end_code:  // not examined by this reader
        case RxFailure::none:
          break;
      }
      break;
  }
}

const ReplyParser* dlt645_read(Link* link, const uint8_t addr[kAddrLen],
                               const uint8_t di[kDiLen], int64_t deadline,
                               ReplyParser* parser) {
  uint8_t request[kMaxRequestLen];
  const int n =
      build_request(addr, kReadData, di, kDiLen, kRequestPreamble, request);

  Question q = {};
  memcpy(q.addr, addr, kAddrLen);
  q.function = kReadData;
  q.match_function = false;  // bits 4..0 of a reply are not examined
  q.di_len = kDiLen;
  memcpy(q.di, di, kDiLen);
  q.max_data_len = kLegacyMaxDataLen;
  q.min_data_len = kMinDataLen;
  reply_begin(parser, q);

  const Limits limits = {kSilenceLimitMs, kSilenceLimitMs, deadline, 0};
  const Observer observer = {nullptr, flush_results, nullptr};
  // Input left from before this call was dropped when the port was opened.
  const ExchangeResult r =
      exchange(link, request, n, false, parser, limits, &observer);
  report(r, *parser, n);
  if (r.status != ExchangeStatus::ok) return nullptr;
  // Not a normal, final reply (an abnormal one, or one that announces
  // follow-up frames): a silent failure.
  if (parser->kind != ReplyKind::normal) return nullptr;
  return parser;
}

// ---------------------------------------------------------------------------
// Value.

// Sign character and 2 * len digits, most significant byte first, for the
// report of a value that is not BCD. The sign is bit 7 of the last (most
// significant) byte. Null for a length the buffer cannot hold.
char* dlt645_bcd2str(const uint8_t* src, int len) {
  if (len < 1 || len * 2 >= int(sizeof buf) - 1) return nullptr;
  memset(buf, 0, sizeof buf);
  uint8_t copy[kLegacyBufLen / 2];
  memcpy(copy, src, size_t(len));
  buf[0] = '0';
  if (copy[len - 1] & 0x80) {
    copy[len - 1] &= 0x7F;
    buf[0] = '-';
  }
  for (int i = 0; i < len; ++i)
    snprintf(buf + 1 + 2 * i, 3, "%02x", copy[len - 1 - i]);
  return buf;
}

struct ItemRow {
  uint8_t di[kDiLen];  // DI0..DI3, without the line offset
  int bytes;           // value bytes converted; the sign is in the last
  long multiplier;     // integer factor applied before dividing
  double divisor;
};

// Indexed by item number - 1. The voltage converts three bytes of a
// two-byte field: the third is 0 in a standard reply, so the voltage has a
// sign only where a meter sends a non-standard three-byte field.
constexpr ItemRow kItems[] = {
    {{0x00, 0x00, 0x00, 0x00}, 4, 1, 100.0},       // energy, kWh
    {{0x00, 0x01, 0x02, 0x02}, 3, 1, 1000.0},      // phase A current, A
    {{0x00, 0x01, 0x01, 0x02}, 3, 1, 10.0},        // phase A voltage, V
    {{0x00, 0x01, 0x03, 0x02}, 3, 1000, 10000.0},  // active power, kW -> W
    {{0x00, 0x01, 0x06, 0x02}, 2, 1, 1000.0},      // power factor
    {{0x02, 0x00, 0x80, 0x02}, 2, 1, 100.0},       // frequency, Hz
    {{0x00, 0x01, 0x04, 0x02}, 3, 1000, 10000.0},  // reactive, kvar -> var
};
constexpr int kItemCount = sizeof kItems / sizeof kItems[0];
constexpr int kMaxItemBytes = 4;

// One reading on an open port: the exchange for the item's identifier and
// the conversion of its value bytes. -1.0 for an item outside the table
// (nothing is sent) and on any failure.
float read_item(Link* link, int item, const uint8_t addr[kAddrLen],
                int64_t deadline) {
  if (item < 1 || item > kItemCount) return -1.0f;
  const ItemRow& row = kItems[item - 1];
  ReplyParser parser;
  if (dlt645_read(link, addr, row.di, deadline, &parser) == nullptr)
    return -1.0f;
  // Bytes beyond the value field read as 0; bytes beyond the row's width
  // are not converted.
  uint8_t value[kMaxItemBytes] = {0, 0, 0, 0};
  const int have = reply_values_len(&parser);
  memcpy(value, reply_values(&parser),
         size_t(have < row.bytes ? have : row.bytes));
  int64_t v = 0;
  if (!bcd_to_int(value, row.bytes, true, &v)) {
    fprintf(stderr, kMsgNotBcd, dlt645_bcd2str(value, row.bytes));
    return -1.0f;
  }
  return static_cast<float>(static_cast<double>(v * row.multiplier) /
                            row.divisor);
}

}  // namespace

float readItem645(int item, int baud, char* address, char* device) {
  const int64_t deadline = now_ms() + kCallBudgetMs;

  uint8_t addr[kAddrLen];
  const bool addr_ok = address_from_caller(address, addr);
  fputs(kBanner, stdout);
  if (!addr_ok) return -1.0f;
  if (device == nullptr) {
    fputs(kMsgNoDevice, stderr);
    return -1.0f;
  }

  Link link;
  if (!dlt645_open(&link, device, baud, 8, 'E', 1)) return -1.0f;
  const float result = read_item(&link, item, addr, deadline);
  dlt645_close(&link);
  return result;
}
