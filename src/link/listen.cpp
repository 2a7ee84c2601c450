// listen.cpp - a DTU that dials in, as a link.
#include <string.h>

#include "link.h"

namespace dlt645 {

namespace {
constexpr char kScheme[] = "listen://";
constexpr int kSchemeLen = sizeof kScheme - 1;
}  // namespace

bool is_listen_url(const char* device) {
  return device != nullptr && strncmp(device, kScheme, kSchemeLen) == 0;
}

OpenStatus listen_open(Link* link, const char* url, const ListenSettings& s) {
  (void)link;
  (void)url;
  (void)s;
  return OpenStatus::bad_address;  // stub
}

bool listen_has_peer(Link* link) {
  (void)link;
  return false;
}

bool listen_wait_peer(Link* link, int64_t deadline) {
  (void)link;
  (void)deadline;
  return false;
}

void listen_peer_state(const Link* link, PeerState* out) {
  (void)link;
  memset(out, 0, sizeof *out);
}

}  // namespace dlt645
