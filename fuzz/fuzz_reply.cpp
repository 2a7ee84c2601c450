// SPDX-License-Identifier: Apache-2.0
// Fuzz target: the compatibility reader's exchange, its reply arriving from
// arbitrary bytes as fast as it asks for them. Whatever it accepts must be
// a whole frame, taken from the input as it stands, with a correct check
// sum, a normal reply's control code, the requested address and
// identifier, and the value bytes it hands on must be exactly the frame's
// bytes after the identifier with the offset removed.
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const FuzzQuestion q = fuzz_question(data[0]);
  const FuzzItem& item = kFuzzItems[q.item - 1];

  FuzzLine line;
  fuzz_line_open(&line, data + 1, size - 1, fuzz_chunk(data[0]));
  ReplyParser parser;
  const ReplyParser* p =
      dlt645_read(&line.link, q.addr, item.di, now_ms() + 60000, &parser);
  if (p == nullptr) return 0;
  FUZZ_CHECK(p == &parser);

  const uint8_t* f = parser.frame;
  const int len = parser.frame_len;
  FUZZ_CHECK(len >= 16 && len <= 128);
  // The frame is the input as it stands, byte for byte, ending within the
  // latest read (what came after it in that read is dropped).
  const size_t used = line.pos;
  FUZZ_CHECK(used >= size_t(len));
  bool found = false;
  for (size_t end = used;
       !found && end + line.last_got > used && end >= size_t(len); --end)
    found = memcmp(f, data + 1 + end - len, len) == 0;
  FUZZ_CHECK(found);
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
  FUZZ_CHECK(reply_values_len(p) == data_len - 4);
  const uint8_t* values = reply_values(p);
  for (int i = 0; i < data_len - 4; ++i)
    FUZZ_CHECK(values[i] == uint8_t(f[14 + i] - 0x33));
  return 0;
}
