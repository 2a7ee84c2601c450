// SPDX-License-Identifier: Apache-2.0
// The status page as served: its header fields and what the document may
// and may not hold (the browser's view is status_page_browser_test.cpp).
#include "web/status_page.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace {

std::string Header(const gw::HttpResponse& r, const std::string& name) {
  for (const auto& [n, v] : r.headers)
    if (n == name) return v;
  return "";
}

TEST(StatusPage, StrictPolicyAndHeaders) {
  const gw::HttpResponse r = gw::StatusPage();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(Header(r, "X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(Header(r, "Cache-Control"), "no-store");
  const std::string csp = Header(r, "Content-Security-Policy");
  // Every directive, and the inline script and style allowed by their
  // hashes only (44 characters of base64 for 32 bytes).
  const std::string hash = "'sha256-[A-Za-z0-9+/]{43}='";
  EXPECT_TRUE(
      std::regex_match(csp, std::regex("default-src 'none'; script-src " +
                                       hash + "; style-src " + hash +
                                       "; connect-src 'self'; img-src 'none'; "
                                       "base-uri 'none'; form-action 'none'; "
                                       "frame-ancestors 'none'")))
      << csp;
  EXPECT_EQ(csp.find("unsafe"), std::string::npos) << csp;
}

TEST(StatusPage, DocumentIsSelfContainedAndReadOnly) {
  const std::string page = gw::StatusPage().body;
  ASSERT_EQ(page.rfind("<!doctype html>", 0), 0u);
  const struct {
    const char* pattern;
    const char* why;
  } forbidden[] = {
      {"https?:|[\"'(]//", "an external URL"},
      {"\\b(src|href|action)\\s*=", "something loaded or linked"},
      {"@import|url\\(", "a style fetched"},
      {"innerHTML|outerHTML|insertAdjacentHTML|document\\.write",
       "markup made from text"},
      {"\\beval\\b|new Function|setTimeout\\(\"", "code made from text"},
      {"<(form|input|button|select|textarea|iframe)\\b", "a control"},
      {"\\son[a-z]+\\s*=", "an inline event handler"},
      {"method\\s*:", "a request other than GET"},
  };
  for (const auto& f : forbidden) {
    std::smatch m;
    EXPECT_FALSE(std::regex_search(page, m, std::regex(f.pattern)))
        << f.why << ": " << m.str(0);
  }
  // One script and one style, both inline; the only thing fetched.
  EXPECT_EQ(page.find("<script>"), page.rfind("<script"));
  EXPECT_EQ(page.find("<style>"), page.rfind("<style"));
  EXPECT_NE(page.find("fetch(\"/status.json\""), std::string::npos);
  EXPECT_EQ(page.find("fetch("), page.rfind("fetch("));
}

}  // namespace
