// SPDX-License-Identifier: Apache-2.0
// Fuzz target: the gateway's HTTP request parser, as its server's loop
// drives it. The input arrives in chunks of a size and under a bound on
// the head that its first byte picks; every request the parser takes must
// be one a handler may see (a method and a path without blanks or line
// ends, the path from '/'), or an error among those the server answers;
// it takes only whole heads within the bound, each from the input as it
// stands, and refuses a head past the bound without taking it. A Host it
// lets through is one the names serve, one it refuses is not; and the
// names judge a value alike in either case.
#include <stdint.h>

#include <cctype>
#include <string>

#include "fuzz_check.h"
#include "web/http.cpp"

namespace {

bool Clean(const std::string& s) {
  return s.find_first_of(" \r\n") == std::string::npos;
}

std::string Upper(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const gw::HostNames names({"gw.example.net"}, "127.0.0.1");
  const size_t chunk = 1 + (data[0] & 0x3F);
  const size_t max_request = size_t(128) << (data[0] >> 6);  // 128 to 1024
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);

  // The names, on the input as a Host value.
  FUZZ_CHECK(names.Serves(input) == names.Serves(Upper(input)));

  std::string in;
  size_t fed = 0;
  while (fed < input.size()) {
    const size_t n = std::min(chunk, input.size() - fed);
    in.append(input, fed, n);
    fed += n;
    for (;;) {
      const std::string before = in;
      gw::Head h;
      const bool took = gw::TakeRequest(&in, max_request, names, &h);
      const size_t blank = before.find_first_not_of("\r\n");
      const std::string rest =
          blank == std::string::npos ? "" : before.substr(blank);
      if (!took) {
        // Waiting: nothing but the empty lines taken, no whole head, and
        // within the bound.
        FUZZ_CHECK(in == rest);
        FUZZ_CHECK(gw::HeadEnd(in) == std::string::npos);
        FUZZ_CHECK(in.size() <= max_request);
        break;
      }
      if (h.status == 431) {
        FUZZ_CHECK(in == rest && in.size() > max_request);
        return 0;  // the connection closes
      }
      // A whole head within the bound, taken from the front.
      const size_t used = rest.size() - in.size();
      FUZZ_CHECK(used > 0 && used <= max_request);
      FUZZ_CHECK(rest.compare(used, std::string::npos, in) == 0);
      FUZZ_CHECK(gw::HeadEnd(rest) == used);
      const std::string head = rest.substr(0, used);
      FUZZ_CHECK(head.back() == '\n');
      switch (h.status) {
        case 0:
          FUZZ_CHECK(!h.request.method.empty() && Clean(h.request.method));
          FUZZ_CHECK(!h.request.path.empty() && h.request.path[0] == '/');
          FUZZ_CHECK(Clean(h.request.path) && Clean(h.request.query));
          FUZZ_CHECK(h.request.path.find('?') == std::string::npos);
          FUZZ_CHECK(!h.has_host || names.Serves(h.host));
          break;
        case 421:
          FUZZ_CHECK(h.has_host && !names.Serves(h.host));
          break;
        case 400:
        case 505:
          break;
        default:
          FUZZ_CHECK(!"a status the server does not answer with");
      }
      if (in.empty()) break;
    }
  }
  return 0;
}
