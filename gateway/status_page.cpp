/*
 * Answers with a fixed, title-only HTML page whose policy forbids loading any subresource.
 */
#include "status_page.h"

namespace gw {

HttpResponse StatusPage() {
  HttpResponse r;
  r.content_type = "text/html; charset=utf-8";
  r.headers = {{"Content-Security-Policy", "default-src 'none'"}};
  r.body = "<!doctype html><title>dlt645-gateway</title>\n";
  return r;
}

}  // namespace gw
