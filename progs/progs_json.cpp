// SPDX-License-Identifier: Apache-2.0
#include "progs_json.h"

#include <cstdio>
#include <ctime>

namespace progs {

namespace {

constexpr int64_t kMsPerSecond = 1000;
constexpr long kNsPerMs = 1000000;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool IsJsonNumber(const char* t) {
  if (*t == '-') ++t;
  if (*t == '0') {
    // A leading zero stands alone: "007" stops at its second 0 and fails the end check.
    ++t;
  } else if (*t >= '1' && *t <= '9') {
    while (IsDigit(*t)) ++t;
  } else {
    return false;
  }
  if (*t == '.') {
    ++t;
    if (!IsDigit(*t)) return false;
    while (IsDigit(*t)) ++t;
  }
  return *t == '\0';
}

void AppendFixed(std::string* out, const dlt645_value& v) {
  char text[64];
  snprintf(text, sizeof text, "%.*f", v.decimals, v.number);
  *out += text;
}

void AppendNumber(std::string* out, const dlt645_value& v) {
  if (IsJsonNumber(v.text)) {
    *out += v.text;
  } else {
    AppendFixed(out, v);
  }
}

std::string UtcTime(int64_t ms) {
  time_t seconds = time_t(ms / kMsPerSecond);
  int millis = int(ms % kMsPerSecond);
  // Division truncates toward zero, so times before the epoch leave a negative remainder: -1 ms
  // gives second 0 and -1, which becomes second -1 and 999 ms.
  if (millis < 0) {
    millis += int(kMsPerSecond);
    --seconds;
  }
  tm utc{};
  gmtime_r(&seconds, &utc);
  char text[80];
  snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ",
           utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
           utc.tm_min, utc.tm_sec, millis);
  return text;
}

std::string UtcNow() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return UtcTime(int64_t(now.tv_sec) * kMsPerSecond + now.tv_nsec / kNsPerMs);
}

namespace {

// How many bytes the UTF-8 sequence that `lead` begins takes, and the range
// its second byte must be in (the first continuation byte is where
// overlong forms, surrogates and code points past U+10FFFF show); 0 for a
// byte that begins none.
struct Lead {
  int length;
  unsigned char low, high;  // of the second byte
};

Lead LeadOf(unsigned char c) {
  if (c >= 0xC2 && c <= 0xDF) return {2, 0x80, 0xBF};
  if (c == 0xE0) return {3, 0xA0, 0xBF};
  if (c == 0xED) return {3, 0x80, 0x9F};
  if (c >= 0xE1 && c <= 0xEF) return {3, 0x80, 0xBF};
  if (c == 0xF0) return {4, 0x90, 0xBF};
  if (c >= 0xF1 && c <= 0xF3) return {4, 0x80, 0xBF};
  if (c == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

// The bytes of the well-formed sequence at `at`, or 0; *bad is then where
// the text goes on (the longest start of a sequence is replaced as one,
// as readers that replace do).
size_t SequenceAt(std::string_view s, size_t at, size_t* bad) {
  const Lead lead = LeadOf(static_cast<unsigned char>(s[at]));
  if (lead.length == 0) {
    *bad = at + 1;
    return 0;
  }
  for (int n = 1; n < lead.length; ++n) {
    const size_t i = at + size_t(n);
    const unsigned char low = n == 1 ? lead.low : 0x80;
    const unsigned char high = n == 1 ? lead.high : 0xBF;
    if (i >= s.size() || static_cast<unsigned char>(s[i]) < low ||
        static_cast<unsigned char>(s[i]) > high) {
      *bad = i;
      return 0;
    }
  }
  return size_t(lead.length);
}

// The escapes of the bytes below 0x20 that have a short one.
char ShortEscape(unsigned char c) {
  switch (c) {
    case '\b':
      return 'b';
    case '\t':
      return 't';
    case '\n':
      return 'n';
    case '\f':
      return 'f';
    case '\r':
      return 'r';
    default:
      return 0;
  }
}

}  // namespace

// The text nlohmann::json writes (short escapes where there are, "\u00xx"
// in lower case for the other control bytes, U+FFFD for what is not
// UTF-8): the gateway's documents and state messages read as they did
// when it wrote them with it.
void AppendJsonString(std::string* out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out->reserve(out->size() + s.size() + 2);
  *out += '"';
  size_t plain = 0;  // the start of the bytes not yet copied
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      size_t next = 0;
      if (const size_t n = SequenceAt(s, i, &next)) {
        i += n;
        continue;
      }
      out->append(s, plain, i - plain);
      *out += "\xEF\xBF\xBD";
      plain = i = next;
      continue;
    }
    out->append(s, plain, i - plain);
    *out += '\\';
    if (c == '"' || c == '\\') {
      *out += char(c);
    } else if (const char e = ShortEscape(c)) {
      *out += e;
    } else {
      *out += "u00";
      *out += kHex[c >> 4];
      *out += kHex[c & 0xF];
    }
    plain = ++i;
  }
  out->append(s, plain, s.size() - plain);
  *out += '"';
}

std::string JsonString(std::string_view s) {
  std::string out;
  AppendJsonString(&out, s);
  return out;
}

}  // namespace progs
