// SPDX-License-Identifier: Apache-2.0
#include "scripted_line.h"

#include <algorithm>

// The constants and builders behind the scripted meter: its address, the item identifiers, the
// voltage request and question, and reply frames. VoltageRequest uses the library's own builder,
// while TestFrame assembles its bytes by hand, so replies do not depend on the code under test.
const Bytes kMeterAddr = {0x01, 0, 0, 0, 0, 0};
char kMeterAddrText[] = "000000000001";

// Items count from 1, and the caller must keep to 1 to 7, as the index is not checked. Item 3
// gives 00 01 01 02, which is 0x02010100.
Bytes ItemDi(int item) {
  static const Bytes kDi[] = {
      {0x00, 0x00, 0x00, 0x00}, {0x00, 0x01, 0x02, 0x02},
      {0x00, 0x01, 0x01, 0x02}, {0x00, 0x01, 0x03, 0x02},
      {0x00, 0x01, 0x06, 0x02}, {0x02, 0x00, 0x80, 0x02},
      {0x00, 0x01, 0x04, 0x02}};
  return kDi[item - 1];
}

Bytes VoltageRequest() {
  const Bytes di = ItemDi(3);
  uint8_t request[dlt645::kMaxRequestLen];
  const int n = dlt645::build_request(kMeterAddr.data(), dlt645::kReadData,
                                      di.data(), int(di.size()), 4, request);
  return Bytes(request, request + n);
}

dlt645::Question VoltageQuestion() {
  const Bytes di = ItemDi(3);
  dlt645::Question q = {};
  std::copy(kMeterAddr.begin(), kMeterAddr.end(), q.addr);
  q.function = dlt645::kReadData;
  q.di_len = dlt645::kDiLen;
  std::copy(di.begin(), di.end(), q.di);
  q.max_data_len = 116;
  q.min_data_len = 4;
  return q;
}

Bytes TestFrame(const TestReply& r) {
  Bytes f(r.preamble, 0xFE);
  size_t start = f.size();
  f.push_back(0x68);
  f.insert(f.end(), r.addr.begin(), r.addr.end());
  f.push_back(0x68);
  f.push_back(r.control);
  // An override changes only this byte, not the data written, and the check sum below still covers
  // it.
  int length = r.length >= 0 ? r.length : int(r.di.size() + r.value.size());
  f.push_back(uint8_t(length));
  for (uint8_t b : r.di) f.push_back(uint8_t(b + 0x33));
  for (uint8_t b : r.value) f.push_back(uint8_t(b + 0x33));
  // Summed from the first 0x68, without the preamble, and cut to 8 bits: 230.0 V from the default
  // address sums to 0x2C1, so C1 is sent.
  unsigned sum = 0;
  for (size_t i = start; i < f.size(); ++i) sum += f[i];
  f.push_back(uint8_t(sum + r.sum_delta));
  f.push_back(r.end);
  return f;
}
