// Fuzz target: the reply parser fed arbitrary bytes, a field at a time.
// Whatever it accepts must be a whole frame, taken from the input as it
// stands, with a correct check sum, a reply's control code, the requested
// address and identifier, and the result buffer must hold exactly its value
// bytes with the offset removed, zero bytes after them.
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const FuzzQuestion q = fuzz_question(data[0]);
  const FuzzItem& item = kFuzzItems[q.item - 1];

  ReplyParser parser;
  reply_begin(&parser, q.addr, item.di);
  memset(ret_buf, 0x5A, sizeof ret_buf);  // what an earlier reply left
  size_t pos = 1;
  RxStatus status = RxStatus::more;
  while (status == RxStatus::more && pos < size) {
    const int awaited = reply_awaits(&parser);
    FUZZ_CHECK(awaited >= 1 && awaited <= kBufLen);
    const size_t n =
        size - pos < size_t(awaited) ? size - pos : size_t(awaited);
    status = reply_feed(&parser, data + pos, int(n));
    pos += n;
  }
  if (status != RxStatus::done) return 0;

  const uint8_t* f = parser.frame;
  const int len = parser.frame_len;
  FUZZ_CHECK(len >= 16 && len <= kBufLen);
  // The frame is the last len bytes consumed, byte for byte.
  FUZZ_CHECK(pos >= size_t(len) + 1);
  FUZZ_CHECK(memcmp(f, data + pos - len, len) == 0);
  const int data_len = f[9];
  FUZZ_CHECK(len == 12 + data_len);
  FUZZ_CHECK(f[0] == 0x68 && f[7] == 0x68);
  FUZZ_CHECK((f[8] & 0x80) && !(f[8] & 0x40) && !(f[8] & 0x20));
  FUZZ_CHECK(data_len >= 4 && data_len <= 116);
  unsigned sum = 0;
  for (int i = 0; i < 10 + data_len; ++i) sum += f[i];
  FUZZ_CHECK(uint8_t(sum) == f[10 + data_len]);
  FUZZ_CHECK(fuzz_address_matches(q.addr, f + 1));
  FUZZ_CHECK(fuzz_di_matches(item.di, f + 10));
  for (int i = 0; i < kBufLen; ++i) {
    const uint8_t want = i < data_len - 4 ? uint8_t(f[14 + i] - 0x33) : 0;
    FUZZ_CHECK(ret_buf[i] == want);
  }
  return 0;
}
