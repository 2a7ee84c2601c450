// SPDX-License-Identifier: Apache-2.0
// Fuzz target: the whole path from reply bytes to the float result. The
// reply bytes arrive on a line that then reports end of input, the reading
// runs the real exchange loop on it, and its result must be what an
// independent decoding of the same bytes gives: the value of the first
// frame that answers the question, or -1.0 when the bytes hold none that
// the exchange may accept.
#include "fuzz_common.h"

namespace {

// Decodes the whole input at once, the way the exchange must: skip bytes
// before a start byte (more than 8 wake-up bytes end it), take a frame
// apart, pass over frames that answer another question (a master's frame,
// another address, another identifier), and stop at the first that answers
// this one: a normal reply gives its value, any other reply nothing.
bool decode(const uint8_t* in, size_t n, const FuzzQuestion& q, float* out) {
  const FuzzItem& item = kFuzzItems[q.item - 1];
  size_t pos = 0;
  for (;;) {
    int wake_ups = 0;
    for (;;) {
      if (pos >= n) return false;
      const uint8_t b = in[pos++];
      if (b == 0x68) break;
      if (b == 0xFE && ++wake_ups > 8) return false;
    }
    const uint8_t* f = in + pos - 1;
    const size_t left = n - (pos - 1);
    if (left < 10 || f[7] != 0x68) return false;
    const uint8_t control = f[8];
    const int data_len = f[9];
    const bool from_meter = control & 0x80;
    const bool abnormal = control & 0x40;
    // A normal or follow-up reply of the addressed meter below 4 bytes,
    // anything above 116.
    if (from_meter && !abnormal && fuzz_address_matches(q.addr, f + 1) &&
        data_len < 4)
      return false;
    if (data_len > 116 || left < size_t(12 + data_len)) return false;
    unsigned sum = 0;
    for (int i = 0; i < 10 + data_len; ++i) sum += f[i];
    if (uint8_t(sum) != f[10 + data_len]) return false;
    pos += size_t(11 + data_len);
    if (!from_meter || !fuzz_address_matches(q.addr, f + 1)) continue;
    if (abnormal) return false;
    if (!fuzz_di_matches(item.di, f + 10)) continue;
    if (control & 0x20) return false;  // more to follow: not a final answer

    uint8_t v[4] = {0, 0, 0, 0};
    for (int i = 0; i < item.bytes && i < data_len - 4; ++i)
      v[i] = uint8_t(f[14 + i] - 0x33);
    const bool negative = v[item.bytes - 1] & 0x80;
    v[item.bytes - 1] &= 0x7F;
    long x = 0;
    for (int i = item.bytes - 1; i >= 0; --i) {
      const int high = v[i] >> 4, low = v[i] & 0x0F;
      if (high > 9 || low > 9) return false;
      x = x * 100 + high * 10 + low;
    }
    if (negative) x = -x;
    *out = float(double(x * item.multiplier) / item.divisor);
    return true;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  const FuzzQuestion q = fuzz_question(data[0]);

  FuzzLine line;
  fuzz_line_open(&line, data + 1, size - 1, fuzz_chunk(data[0]));
  const float got = read_item(&line.link, q.item, q.addr, now_ms() + 60000);

  float want = -1.0f;
  decode(data + 1, size - 1, q, &want);
  FUZZ_CHECK(memcmp(&got, &want, sizeof got) == 0 || got == want);
  return 0;
}
