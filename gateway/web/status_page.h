// SPDX-License-Identifier: Apache-2.0
// status_page.h - the gateway's status page: one self-contained HTML
// document (its styles and script inline, nothing fetched from elsewhere)
// that shows /status.json and refreshes itself from it every few seconds.
#ifndef DLT645_GATEWAY_STATUS_PAGE_H
#define DLT645_GATEWAY_STATUS_PAGE_H

#include "web/http.h"

namespace gw {

// GET / : the page, with its Content-Security-Policy.
HttpResponse StatusPage();

}  // namespace gw

#endif
