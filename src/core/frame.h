// SPDX-License-Identifier: Apache-2.0
// frame.h - the DL/T 645 frame: its bytes, its limits, the request a master
// sends, and what the 1997 and 2007 editions of the protocol do differently
// with it.
//
// A frame on the line is
//   [FE...] 68 A0..A5 68 C L DATA CS 16
// with the address least significant byte first, every DATA byte 0x33 higher
// than its value, and CS the 8-bit sum from the first 68 through the last
// DATA byte. Nothing here touches a descriptor: the codec only fills buffers.
//
// The protocol core is shared by the compatibility library, which must need
// nothing but the C library: no exceptions, no RTTI, no allocation, no
// objects that need construction at run time.
#ifndef DLT645_CORE_FRAME_H
#define DLT645_CORE_FRAME_H

#include <stdint.h>

namespace dlt645 {

constexpr uint8_t kWakeUp = 0xFE;      // preamble byte before a frame
constexpr uint8_t kFrameStart = 0x68;  // both start bytes
constexpr uint8_t kEndCode = 0x16;
constexpr uint8_t kDataOffset = 0x33;  // added to DATA bytes on the line
constexpr uint8_t kWildcard = 0xAA;    // address byte any meter answers
constexpr uint8_t kBroadcast = 0x99;   // every byte: all meters, no reply

// Control byte: direction, abnormal reply, follow-up frames, function.
constexpr uint8_t kCtrlFromMeter = 0x80;
constexpr uint8_t kCtrlAbnormal = 0x40;
constexpr uint8_t kCtrlFollowUp = 0x20;
constexpr uint8_t kCtrlFunction = 0x1F;

// Functions a master asks for (2007).
constexpr uint8_t kReadData = 0x11;
constexpr uint8_t kReadFollowUp = 0x12;
constexpr uint8_t kReadAddress = 0x13;
// Both editions: the time-setting broadcast, which no meter answers.
constexpr uint8_t kBroadcastTime = 0x08;

constexpr int kAddrLen = 6;
constexpr int kDiLen = 4;    // the longest identifier (2007)
constexpr int kSeqLen = 1;   // sequence byte of a follow-up exchange
constexpr int kTimeLen = 6;  // ss mm hh DD MM YY of the broadcast

// The two editions share the frame, the offset, the sum, the wake-up bytes
// and the addresses; their read functions and identifiers differ.
enum class Edition : uint8_t { e2007, e1997 };

struct EditionInfo {
  uint8_t read;        // read data: 0x11 / 0x01
  uint8_t follow_up;   // read follow-up data: 0x12 / 0x02
  int di_len;          // identifier bytes: 4 / 2
  bool follow_up_seq;  // follow-up requests and replies carry a sequence
                       // byte (2007) or only the identifier (1997)
  int di_digits;       // hexadecimal digits of an identifier's text
};
const EditionInfo& edition_info(Edition e);

// Frame layout from the first start byte.
constexpr int kFrameAddrAt = 1;
constexpr int kFrameSecondStartAt = kFrameAddrAt + kAddrLen;  // 7
constexpr int kFrameControlAt = kFrameSecondStartAt + 1;      // 8
constexpr int kFrameLengthAt = kFrameControlAt + 1;           // 9
constexpr int kFrameDataAt = kFrameLengthAt + 1;              // 10
// Start, address, start, control, length before DATA; sum and end after.
constexpr int kFrameOverhead = kFrameDataAt + 2;  // 12

// Data lengths: a read reply holds at most 200 bytes.
constexpr int kMaxDataLen = 200;
constexpr int kMaxFrameLen = kFrameOverhead + kMaxDataLen;
// Wake-up bytes a master puts before its request (four is usual).
constexpr int kMaxPreamble = 4;
constexpr int kMaxRequestData =
    kDiLen + kSeqLen > kTimeLen ? kDiLen + kSeqLen : kTimeLen;
constexpr int kMaxRequestLen = kMaxPreamble + kFrameOverhead + kMaxRequestData;

// The meter's error byte in an abnormal reply (L = 1).
constexpr uint8_t kErrOther = 0x01;
constexpr uint8_t kErrNoData = 0x02;
constexpr uint8_t kErrPassword = 0x04;
constexpr uint8_t kErrSpeed = 0x08;
constexpr uint8_t kErrYearZones = 0x10;
constexpr uint8_t kErrDayPeriods = 0x20;
constexpr uint8_t kErrTariffs = 0x40;

// A data identifier as one number, the most significant byte on top: DI3
// DI2 DI1 DI0 (0x02010100 is voltage A in 2007), DI1 DI0 (0xB611 in 1997);
// on the line DI0 goes first.
inline uint8_t di_byte(uint32_t di, int i) {
  return static_cast<uint8_t>(di >> (8 * i));
}
inline void di_to_bytes(uint32_t di, uint8_t* out, int len = kDiLen) {
  for (int i = 0; i < len; ++i) out[i] = di_byte(di, i);
}
inline uint32_t di_from_bytes(const uint8_t* in, int len = kDiLen) {
  uint32_t di = 0;
  for (int i = len - 1; i >= 0; --i) di = di << 8 | in[i];
  return di;
}

// The 8-bit sum of n bytes.
uint8_t check_sum(const uint8_t* bytes, int n);

// A request frame: `preamble` wake-up bytes (0 to 4), then the frame to
// `addr` (line order) with `control` and `data` (values; the offset is added
// here). Returns the length written to `out`, which holds kMaxRequestLen
// bytes, or 0 when the arguments do not fit.
int build_request(const uint8_t addr[kAddrLen], uint8_t control,
                  const uint8_t* data, int data_len, int preamble,
                  uint8_t* out);

// The value of a hexadecimal digit, either case; -1 for another character.
int hex_digit(char c);

// Address text, 12 hexadecimal digits with the most significant byte first
// ("000000123456"), into line order; false unless it is exactly that.
bool address_from_text(const char* text, uint8_t addr[kAddrLen]);
// Whether a request may go to `addr` and be answered: every byte two
// decimal digits or the wildcard, and not the broadcast address.
bool address_is_answerable(const uint8_t addr[kAddrLen]);
// Line order into 12 upper-case hexadecimal digits and a terminating zero.
void address_to_text(const uint8_t addr[kAddrLen], char text[2 * kAddrLen + 1]);

}  // namespace dlt645

#endif
