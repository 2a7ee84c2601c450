// peer.cpp - a listen:// context's DTU: the texts it sends, waiting for
// its connection, and what the context knows of it.
#include <string.h>

#include "context.h"
#include "deadline.h"
#include "dlt645api.h"
#include "link.h"

using namespace dlt645;

extern "C" {

int dlt645_set_registration(dlt645_ctx* ctx, const char* text) {
  (void)ctx;
  (void)text;
  return DLT645_EARG;  // stub
}

int dlt645_set_heartbeat(dlt645_ctx* ctx, const char* text) {
  (void)ctx;
  (void)text;
  return DLT645_EARG;  // stub
}

int dlt645_wait_peer(dlt645_ctx* ctx, int timeout_ms) {
  (void)ctx;
  (void)timeout_ms;
  return DLT645_EARG;  // stub
}

int dlt645_peer(const dlt645_ctx* ctx, dlt645_peer_info* out) {
  (void)ctx;
  (void)out;
  return DLT645_EARG;  // stub
}

}  // extern "C"
