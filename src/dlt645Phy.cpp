// dlt645Phy.cpp - one DL/T 645-2007 read-data exchange per call.
//
// Data flows through this file top to bottom: the address text becomes six
// address bytes, the request frame is built from a template, the serial line
// is opened and configured, the reply is taken apart by a byte-fed parser
// inside a thin poll() loop, and the value bytes are turned into a float.
//
// The library must not need the C++ runtime: no exceptions, no RTTI, no
// library facilities beyond the C library, and no objects that need
// construction or destruction at run time (thread-local storage included).

#include <assert.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "dlt645.h"

namespace {

// ---------------------------------------------------------------------------
// Protocol bytes and limits.

constexpr unsigned char kWakeUp = 0xFE;      // preamble byte before a frame
constexpr unsigned char kFrameStart = 0x68;  // both start bytes of a frame
constexpr unsigned char kEndCode = 0x16;
constexpr unsigned char kReadData = 0x11;  // control code of a read request
// Added to every data byte on the line, taken off again on receipt.
constexpr unsigned char kDataOffset = 0x33;
constexpr unsigned char kWildcard = 0xAA;  // address byte any meter answers

// Control code bits of a reply.
constexpr unsigned char kCtrlFromSlave = 0x80;
constexpr unsigned char kCtrlAbnormal = 0x40;
constexpr unsigned char kCtrlFollowUp = 0x20;

constexpr int kAddrLen = 6;
constexpr int kDiLen = 4;
constexpr int kBufLen = 128;  // receive, frame and result buffers

// A frame is start, address, start, control, length, data, check sum, end.
constexpr int kFrameOverhead = 1 + kAddrLen + 1 + 1 + 1 + 1 + 1;
constexpr int kFrameAddrAt = 1;
constexpr int kFrameDataAt = 1 + kAddrLen + 1 + 1 + 1;
constexpr int kMinDataLen = kDiLen;
constexpr int kMaxDataLen = kBufLen - kFrameOverhead;  // 116
constexpr int kMaxWakeUps = 8;
// Bit 7 of the most significant byte of a value field is its sign.
constexpr unsigned char kSignBit = 0x80;

// A meter has 500 ms to answer and to go on sending; 10 ms of slack.
constexpr int64_t kSilenceLimitMs = 510;
// Whatever the line delivers, a call ends within 3 s; the exchange gets what
// is left of this budget after opening the port, the rest is for closing.
constexpr int64_t kCallBudgetMs = 2800;

// Request: preamble, start, address, start, control, length, identifier,
// check sum, end. The zero bytes are filled in per request.
constexpr unsigned char kRequestTemplate[] = {
    kWakeUp, kWakeUp, kWakeUp, kWakeUp, kFrameStart, 0,         0,
    0,       0,       0,       0,       kFrameStart, kReadData, kDiLen,
    0,       0,       0,       0,       0,           kEndCode};
constexpr int kRequestLen = sizeof kRequestTemplate;  // 20
constexpr int kReqAddrAt = 5;
constexpr int kReqDiAt = 14;
constexpr int kReqSumFrom = 4;  // check sum covers the frame from its start
constexpr int kReqSumAt = 18;

// ---------------------------------------------------------------------------
// Messages (standard error).

constexpr char kBanner[] = "by www.example.com@2023.3\r\n ";

constexpr char kMsgBadAddress[] = "电表地址必须是 12 个十六进制字符\n";
constexpr char kMsgNoDevice[] = "没有指定串口设备\n";
constexpr char kMsgOpen[] = "无法打开串口设备 `%s': %s\n";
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
// Per-thread state that outlives one exchange: the result buffer handed back
// by dlt645_read, the text buffer of dlt645_bcd2str and the wake-up count.

thread_local unsigned char ret_buf[kBufLen];
thread_local char buf[kBufLen];
thread_local int fe_read_count;

// ---------------------------------------------------------------------------
// Clock: milliseconds on the monotonic clock, immune to time-of-day steps.

int64_t microtime() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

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
// significant byte first.
bool address_from_text(const char* text, unsigned char addr[kAddrLen]) {
  if (text == nullptr || strnlen(text, 2 * kAddrLen) < 2 * kAddrLen) {
    fputs(kMsgBadAddress, stderr);
    return false;
  }
  for (int i = 0; i < kAddrLen; ++i)
    addr[i] = static_cast<unsigned char>(
        twoCharToIntByte(text + 2 * (kAddrLen - 1 - i)));
  return true;
}

// ---------------------------------------------------------------------------
// Request.

void build_request(const unsigned char addr[kAddrLen],
                   const unsigned char di[kDiLen],
                   unsigned char out[kRequestLen]) {
  memcpy(out, kRequestTemplate, kRequestLen);
  memcpy(out + kReqAddrAt, addr, kAddrLen);
  for (int i = 0; i < kDiLen; ++i)
    out[kReqDiAt + i] = static_cast<unsigned char>(di[i] + kDataOffset);
  unsigned sum = 0;
  for (int i = kReqSumFrom; i < kReqSumAt; ++i) sum += out[i];
  out[kReqSumAt] = static_cast<unsigned char>(sum);
}

// ---------------------------------------------------------------------------
// Serial line.

struct SpeedRow {
  int bits_per_s;
  speed_t setting;
};
constexpr SpeedRow kSpeeds[] = {{1200, B1200},     {2400, B2400},
                                {4800, B4800},     {9600, B9600},
                                {115200, B115200}, {460800, B460800}};
constexpr speed_t kDefaultSpeed = B2400;

speed_t speed_setting(int speed) {
  for (const SpeedRow& row : kSpeeds)
    if (row.bits_per_s == speed) return row.setting;
  return kDefaultSpeed;
}

// Raw mode from a zeroed record: nothing of the device's earlier settings
// survives. VMIN 1 with VTIME 0 makes poll() report every arriving byte;
// reads stay non-blocking through O_NONBLOCK.
int set_opt(int fd, int speed, int bits, char parity, int stop) {
  struct termios tio;
  if (tcgetattr(fd, &tio) != 0) {
    const int err = errno;  // for the caller's report, whatever perror does
    perror("SetupSerial 1");
    errno = err;
    return -1;
  }
  memset(&tio, 0, sizeof tio);
  tio.c_cflag |= CLOCAL | CREAD;
  tio.c_cflag &= ~CSIZE;
  if (bits == 7) tio.c_cflag |= CS7;
  if (bits == 8) tio.c_cflag |= CS8;
  switch (parity) {
    case 'O':
      tio.c_cflag |= PARENB | PARODD;
      tio.c_iflag |= INPCK;
      break;
    case 'E':
      tio.c_iflag |= INPCK;
      tio.c_cflag |= PARENB;
      tio.c_cflag &= ~PARODD;
      break;
    case 'N':
      tio.c_cflag &= ~PARENB;
      break;
    default:
      break;
  }
  speed_t setting = speed_setting(speed);
  cfsetispeed(&tio, setting);
  cfsetospeed(&tio, setting);
  if (stop == 1) tio.c_cflag &= ~CSTOPB;
  if (stop == 2) tio.c_cflag |= CSTOPB;
  tio.c_cc[VTIME] = 0;
  tio.c_cc[VMIN] = 1;
  tcflush(fd, TCIFLUSH);
  if (tcsetattr(fd, TCSANOW, &tio) != 0) {
    const int err = errno;
    perror("com set error");
    errno = err;
    return -1;
  }
  return 0;
}

// Returns the descriptor, or -1. O_NONBLOCK keeps open() from waiting for
// carrier detect; the descriptor is put back into blocking mode for the
// request, and the exchange makes it non-blocking again for the reply.
int dlt645_open(const char* path, int speed, int bits, char parity, int stop) {
  int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    fprintf(stderr, kMsgOpen, path, strerror(errno));
    return -1;
  }
  if (set_opt(fd, speed, bits, parity, stop) != 0) {
    fprintf(stderr, kMsgSetup, strerror(errno));
    close(fd);
    return -1;
  }
  // No other status flag was asked for: clearing them all clears O_NONBLOCK.
  fcntl(fd, F_SETFL, 0);
  return fd;
}

int dlt645_close(int fd) { return close(fd); }

// ---------------------------------------------------------------------------
// Reply parser. It is fed the bytes of one field at a time and tells how many
// it awaits next; it owns no descriptor, so it can be driven from anywhere.

enum class RxState {
  hunting,
  address,
  second_start,
  control,
  length,
  data,
  check_sum,
  end
};
enum class RxStatus { more, done, failed };

struct ReplyParser {
  unsigned char want_addr[kAddrLen];
  unsigned char want_di[kDiLen];
  RxState state;
  int awaited;                   // bytes of the current field
  int nread;                     // of which have arrived
  unsigned char d[kBufLen];      // the current field
  unsigned char frame[kBufLen];  // the frame from its start byte on
  int frame_len;
};

void reply_expect(ReplyParser* p, RxState state, int awaited) {
  p->state = state;
  p->awaited = awaited;
  p->nread = 0;
}

void reply_begin(ReplyParser* p, const unsigned char addr[kAddrLen],
                 const unsigned char di[kDiLen]) {
  memcpy(p->want_addr, addr, kAddrLen);
  memcpy(p->want_di, di, kDiLen);
  p->frame_len = 0;
  fe_read_count = 0;
  reply_expect(p, RxState::hunting, 1);
}

int reply_awaits(const ReplyParser* p) { return p->awaited - p->nread; }

// A frame answers this request only if it comes from the addressed meter
// (request bytes AA match any byte) and echoes the requested identifier.
bool reply_is_ours(const ReplyParser* p) {
  const unsigned char* addr = p->frame + kFrameAddrAt;
  for (int i = 0; i < kAddrLen; ++i)
    if (p->want_addr[i] != kWildcard && p->want_addr[i] != addr[i])
      return false;
  const unsigned char* di = p->frame + kFrameDataAt;
  for (int i = 0; i < kDiLen; ++i)
    if (static_cast<unsigned char>(di[i] - kDataOffset) != p->want_di[i])
      return false;
  return true;
}

RxStatus reply_field(ReplyParser* p) {
  const unsigned char b = p->d[0];
  if (p->state != RxState::hunting) {
    memcpy(p->frame + p->frame_len, p->d, p->awaited);
    p->frame_len += p->awaited;
  }
  switch (p->state) {
    case RxState::hunting:
      if (b == kWakeUp) {
        if (++fe_read_count > kMaxWakeUps) {
          fputs(kMsgWakeUps, stderr);
          return RxStatus::failed;
        }
      } else if (b == kFrameStart) {
        p->frame[0] = b;
        p->frame_len = 1;
        fe_read_count = 0;
        reply_expect(p, RxState::address, kAddrLen);
        return RxStatus::more;
      }
      reply_expect(p, RxState::hunting, 1);
      return RxStatus::more;
    case RxState::address:
      reply_expect(p, RxState::second_start, 1);
      return RxStatus::more;
    case RxState::second_start:
      if (b != kFrameStart) {
        fprintf(stderr, kMsgSecondStart, b);
        return RxStatus::failed;
      }
      reply_expect(p, RxState::control, 1);
      return RxStatus::more;
    case RxState::control:
      if (!(b & kCtrlFromSlave) || (b & kCtrlAbnormal) || (b & kCtrlFollowUp))
        return RxStatus::failed;  // not a normal, final reply: silent
      reply_expect(p, RxState::length, 1);
      return RxStatus::more;
    case RxState::length:
      if (b < kMinDataLen) {
        fputs(kMsgShortData, stderr);
        return RxStatus::failed;
      }
      if (b > kMaxDataLen) {
        fprintf(stderr, kMsgLongData, b);
        return RxStatus::failed;
      }
      memset(ret_buf, 0, sizeof ret_buf);
      reply_expect(p, RxState::data, b);
      return RxStatus::more;
    case RxState::data:
      for (int i = kDiLen; i < p->awaited; ++i)
        ret_buf[i - kDiLen] = static_cast<unsigned char>(p->d[i] - kDataOffset);
      reply_expect(p, RxState::check_sum, 1);
      return RxStatus::more;
    case RxState::check_sum: {
      unsigned sum = 0;
      for (int i = 0; i < p->frame_len - 1; ++i) sum += p->frame[i];
      if (static_cast<unsigned char>(sum) != b) {
        fprintf(stderr, kMsgCheckSum, sum & 0xFF, b);
        return RxStatus::failed;
      }
      reply_expect(p, RxState::end, 1);
      return RxStatus::more;
    }
    case RxState::end:
      break;
  }
  // A whole, well-formed frame. If it answers another question (a late reply
  // to an earlier request, another meter on the bus), pass it over.
  if (!reply_is_ours(p)) {
    reply_expect(p, RxState::hunting, 1);
    return RxStatus::more;
  }
  return RxStatus::done;
}

// Feeds n bytes, at most reply_awaits(p), of the current field.
RxStatus reply_feed(ReplyParser* p, const unsigned char* bytes, int n) {
  memcpy(p->d + p->nread, bytes, n);
  p->nread += n;
  if (p->nread < p->awaited) return RxStatus::more;
  return reply_field(p);
}

// ---------------------------------------------------------------------------
// Exchange: the request out, then the reply in through the parser. Returns
// ret_buf or null; reports every failure but the silent ones. `deadline` is
// the monotonic time by which the exchange must be over.

unsigned char* dlt645_read(int fd, const unsigned char* addr,
                           const unsigned char* di, int64_t deadline) {
  unsigned char request[kRequestLen];
  build_request(addr, di, request);

  ssize_t sent = write(fd, request, kRequestLen);
  if (sent <= 0) {
    fprintf(stderr, kMsgWrite, strerror(errno));
    return nullptr;
  }
  if (sent != kRequestLen) {
    fprintf(stderr, kMsgShortWrite, static_cast<int>(sent), kRequestLen);
    return nullptr;
  }
  // The meter's time to answer starts once the request has left the port.
  while (tcdrain(fd) != 0 && errno == EINTR) {
  }
  fcntl(fd, F_SETFL, O_NONBLOCK);

  ReplyParser parser;
  reply_begin(&parser, addr, di);
  int64_t last_activity = microtime();

  for (;;) {
    unsigned char in[kBufLen];
    ssize_t n = read(fd, in, reply_awaits(&parser));
    int64_t now = microtime();
    if (n > 0) {
      last_activity = now;
      fflush(stdout);
      RxStatus status = reply_feed(&parser, in, static_cast<int>(n));
      if (status == RxStatus::done) return ret_buf;
      if (status == RxStatus::failed) return nullptr;
    } else if (n == 0 || errno == EIO) {
      fputs(kMsgHangUp, stderr);
      return nullptr;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      fprintf(stderr, kMsgRead, strerror(errno));
      return nullptr;
    }

    if (now - last_activity > kSilenceLimitMs) {
      fputs(kMsgSilence, stderr);
      return nullptr;
    }
    if (now >= deadline) {
      fputs(kMsgTooSlow, stderr);
      return nullptr;
    }
    if (n > 0) continue;  // more may be queued already

    int64_t wait = last_activity + kSilenceLimitMs + 1 - now;
    if (deadline - now < wait) wait = deadline - now;
    struct pollfd pfd = {fd, POLLIN, 0};
    int ready = poll(&pfd, 1, static_cast<int>(wait));
    if (ready < 0 && errno != EINTR) {
      fprintf(stderr, kMsgRead, strerror(errno));
      return nullptr;
    }
    // An error or hang-up with nothing left to read would wake poll() at
    // once, again and again: the line is gone.
    if (ready > 0 && !(pfd.revents & POLLIN)) {
      if (pfd.revents & POLLNVAL) {
        fprintf(stderr, kMsgRead, strerror(EBADF));
      } else {
        fputs(kMsgHangUp, stderr);
      }
      return nullptr;
    }
  }
}

// ---------------------------------------------------------------------------
// Value.

// Sign character and 2 * len digits, most significant byte first. The sign is
// bit 7 of the last (most significant) byte.
char* dlt645_bcd2str(const unsigned char* src, int len) {
  // The comparison is unsigned on purpose: a negative len fails it too.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
  assert(len * 2 < sizeof(buf) - 1);
#pragma GCC diagnostic pop
  memset(buf, 0, sizeof buf);
  unsigned char copy[kBufLen / 2];
  memcpy(copy, src, len);
  buf[0] = '0';
  if (copy[len - 1] & kSignBit) {
    copy[len - 1] &= static_cast<unsigned char>(~kSignBit);
    buf[0] = '-';
  }
  for (int i = 0; i < len; ++i)
    snprintf(buf + 1 + 2 * i, 3, "%02x", copy[len - 1 - i]);
  return buf;
}

bool is_decimal(const char* text) {
  for (const char* c = text + 1; *c != '\0'; ++c)
    if (*c < '0' || *c > '9') return false;
  return true;
}

struct ItemRow {
  unsigned char di[kDiLen];  // DI0..DI3, without the line offset
  int bytes;                 // value bytes converted
  long multiplier;           // integer factor applied before dividing
  double divisor;
};

// Indexed by item number - 1.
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

// One reading on an open port: the exchange for the item's identifier and
// the conversion of its value bytes. -1.0 for an item outside the table
// (nothing is sent) and on any failure.
float read_item(int fd, int item, const unsigned char addr[kAddrLen],
                int64_t deadline) {
  if (item < 1 || item > kItemCount) return -1.0f;
  const ItemRow& row = kItems[item - 1];
  const unsigned char* value = dlt645_read(fd, addr, row.di, deadline);
  if (value == nullptr) return -1.0f;
  const char* text = dlt645_bcd2str(value, row.bytes);
  if (!is_decimal(text)) {
    fprintf(stderr, kMsgNotBcd, text);
    return -1.0f;
  }
  long v = atol(text);
  return static_cast<float>(static_cast<double>(v * row.multiplier) /
                            row.divisor);
}

}  // namespace

float readItem645(int item, int baud, char* address, char* device) {
  const int64_t deadline = microtime() + kCallBudgetMs;

  unsigned char addr[kAddrLen];
  const bool addr_ok = address_from_text(address, addr);
  fputs(kBanner, stdout);
  if (!addr_ok) return -1.0f;
  if (device == nullptr) {
    fputs(kMsgNoDevice, stderr);
    return -1.0f;
  }

  int fd = dlt645_open(device, baud, 8, 'E', 1);
  if (fd < 0) return -1.0f;
  float result = read_item(fd, item, addr, deadline);
  dlt645_close(fd);
  return result;
}
