// SPDX-License-Identifier: Apache-2.0
// peer.cpp - a listen:// context's DTU: the texts it sends, waiting for
// its connection, and what the context knows of it.
#include <poll.h>
#include <stdlib.h>
#include <string.h>

#include "context.h"
#include "deadline.h"
#include "dlt645_link.h"
#include "dlt645api.h"
#include "internal.h"
#include "waitset.h"

using namespace dlt645;
using namespace dlt645::api;

namespace {

static_assert(DLT645_MAX_PEER_TEXT <= kMaxListenText,
              "the link keeps every text");
static_assert(DLT645_MAX_ALLOW_FROM == kMaxAllowFrom &&
                  DLT645_MAX_ALLOW_FROM_TEXT == kMaxAllowFromText,
              "the header's limits are the link's");
static_assert(sizeof(dlt645_peer_info::peer) == sizeof(PeerState::peer) &&
                  sizeof(dlt645_peer_info::refused_peer) ==
                      sizeof(PeerState::refused_peer),
              "addresses are copied whole");

size_t text_len(const char* text) { return text != nullptr ? strlen(text) : 0; }

// Sets `to`, which has room for DLT645_MAX_PEER_TEXT bytes and the end, to
// `text` (NULL for none).
int set_text(dlt645_ctx* ctx, char* to, const char* text) {
  const size_t len = text_len(text);
  return change_setting(ctx, len <= size_t(DLT645_MAX_PEER_TEXT), [&] {
    if (len > 0) memcpy(to, text, len);
    to[len] = '\0';
  });
}

}  // namespace

namespace dlt645::api {

int wait_peer_start(dlt645_ctx* ctx, int timeout_ms) {
  op_begin(ctx, OpKind::wait_peer);
  if (ctx->kind != DeviceKind::listen ||
      !in_range(timeout_ms, 0, DLT645_MAX_WAIT_PEER_MS))
    return DLT645_EARG;
  if (!ctx->connected) return DLT645_ENOTCONN;
  ctx->op.deadline = now_ms() + timeout_ms;
  waitset_clear(&ctx->waits);
  return wait_peer_step(ctx);
}

// Connections taken as they come: DLT645_OK once a DTU's is the line,
// else the listening socket and the candidates watched until one of them
// has something, a registration runs out, the time, or a cancel.
int wait_peer_step(dlt645_ctx* ctx) {
  WaitSet* ws = &ctx->waits;
  const bool canceled = waitset_revents(ws, ctx->link.cancel_fd) != 0;
  if (ctx->link.ops->take_peer(&ctx->link)) return DLT645_OK;
  if (canceled) return DLT645_ECANCELED;
  if (now_ms() >= ctx->op.deadline) return DLT645_ETIMEOUT;
  waitset_clear(ws);
  ctx->link.ops->watch_peers(&ctx->link, ws);
  waitset_add(ws, ctx->link.cancel_fd, POLLIN);
  waitset_due(ws, ctx->op.deadline);
  return DLT645_EINPROGRESS;
}

}  // namespace dlt645::api

extern "C" {

int dlt645_set_registration(dlt645_ctx* ctx, const char* text) {
  return set_text(ctx, ctx->registration, text);
}

const char* dlt645_get_registration(const dlt645_ctx* ctx) {
  return ctx->registration;
}

int dlt645_set_heartbeat(dlt645_ctx* ctx, const char* text) {
  return set_text(ctx, ctx->heartbeat, text);
}

const char* dlt645_get_heartbeat(const dlt645_ctx* ctx) {
  return ctx->heartbeat;
}

int dlt645_set_allow_from(dlt645_ctx* ctx, const char* list) {
  return change_setting(ctx, allow_from_valid(list), [&] {
    char* copy = nullptr;
    if (const size_t len = text_len(list); len > 0) {
      copy = static_cast<char*>(malloc(len + 1));
      if (copy == nullptr) return DLT645_EIO;
      memcpy(copy, list, len + 1);
    }
    free(ctx->allow_from);
    ctx->allow_from = copy;
    return DLT645_OK;
  });
}

const char* dlt645_get_allow_from(const dlt645_ctx* ctx) {
  return ctx->allow_from != nullptr ? ctx->allow_from : "";
}

int dlt645_wait_peer(dlt645_ctx* ctx, int timeout_ms) {
  return op_call(ctx, op_run, wait_peer_start, timeout_ms);
}

int dlt645_start_wait_peer(dlt645_ctx* ctx, int timeout_ms) {
  return op_call(ctx, op_started, wait_peer_start, timeout_ms);
}

int dlt645_peer(const dlt645_ctx* ctx, dlt645_peer_info* out) {
  if (ctx->kind != DeviceKind::listen || out == nullptr) return DLT645_EARG;
  PeerState s = {};
  if (ctx->connected) ctx->link.ops->peer_state(&ctx->link, &s);
  memset(out, 0, sizeof *out);
  out->connected = s.connected ? 1 : 0;
  memcpy(out->peer, s.peer, sizeof out->peer);
  out->since = s.since;
  out->accepted = s.accepted;
  out->refused = s.refused;
  memcpy(out->refused_peer, s.refused_peer, sizeof out->refused_peer);
  out->not_allowed = uint32_t(s.not_allowed);
  out->held_off = uint32_t(s.held_off);
  out->takeovers = uint32_t(s.takeovers);
  return DLT645_OK;
}

}  // extern "C"
