// SPDX-License-Identifier: Apache-2.0
#include "progs_net.h"

namespace progs {

namespace {

constexpr size_t kMaxPortDigits = 5;
constexpr int kMaxPort = 65535;

// Characters no host name nor address has, which a mistyped URL brings
// (a path, credentials, a bracket of an IPv6 address misplaced).
bool IsHostText(std::string_view host) {
  for (const char c : host)
    if (c == '/' || c == '@' || c == '[' || c == ']' || c <= ' ' || c == 0x7F)
      return false;
  return true;
}

// ":PORT" into *port; "" is `form`'s default port, if it has one.
bool ParsePort(std::string_view rest, const HostPortForm& form, int* port) {
  if (rest.empty()) {
    *port = form.default_port;
    return form.default_port > 0;
  }
  const std::string_view digits = rest.substr(1);
  if (rest[0] != ':' || digits.empty() || digits.size() > kMaxPortDigits)
    return false;
  int n = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  *port = n;
  return n <= kMaxPort && (n > 0 || form.free_port);
}

}  // namespace

bool SplitHostPort(std::string_view text, std::string* host, int* port,
                   const HostPortForm& form) {
  std::string_view name, rest;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return false;
    name = text.substr(1, close - 1);
    rest = text.substr(close + 1);
  } else {
    const size_t colon = text.rfind(':');
    name = text.substr(0, colon);
    rest = colon == std::string_view::npos ? "" : text.substr(colon);
    // An IPv6 address without brackets: its last group reads as a port.
    if (name.find(':') != std::string_view::npos) return false;
  }
  int number = 0;
  if (!IsHostText(name) || (name.empty() && !form.any_host) ||
      !ParsePort(rest, form, &number))
    return false;
  *host = name;
  *port = number;
  return true;
}

}  // namespace progs
