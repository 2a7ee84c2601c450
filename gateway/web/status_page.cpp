// SPDX-License-Identifier: Apache-2.0
#include "web/status_page.h"

#include <string>

#include "status_page_html.h"

namespace gw {

namespace {

// A SHA-256 in hexadecimal as a CSP source: 'sha256-' and its base64.
std::string HashSource(const char* hex) {
  static const char kBase64[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes;
  for (const char* p = hex; p[0] != '\0' && p[1] != '\0'; p += 2)
    bytes += char(std::stoi(std::string(p, 2), nullptr, 16));
  std::string out = "'sha256-";
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t n = bytes.size() - i < 3 ? bytes.size() - i : 3;
    unsigned v = 0;
    for (size_t k = 0; k < 3; ++k)
      v = v << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    for (size_t k = 0; k < 4; ++k)
      out += k <= n ? kBase64[(v >> (18 - 6 * k)) & 63] : '=';
  }
  return out + "'";
}

}  // namespace

HttpResponse StatusPage() {
  // Only the page's own script and style run, it talks to this gateway
  // alone, and nothing frames it or submits from it.
  static const std::string policy =
      "default-src 'none'; script-src " + HashSource(kScriptSha256) +
      "; style-src " + HashSource(kStyleSha256) +
      "; connect-src 'self'; img-src 'none'; base-uri 'none'; "
      "form-action 'none'; frame-ancestors 'none'";
  HttpResponse r;
  r.content_type = "text/html; charset=utf-8";
  r.headers = {{"Content-Security-Policy", policy},
               {"X-Content-Type-Options", "nosniff"},
               {"Cache-Control", "no-store"},
               {"Referrer-Policy", "no-referrer"}};
  r.body = kPageHtml;
  return r;
}

}  // namespace gw
