// SPDX-License-Identifier: Apache-2.0
// async.cpp - operations driven by an event loop: the context's one
// descriptor and timeout, dlt645_advance stepping the operation in
// progress, dlt645_abandon ending it. The blocking calls run the same
// operations to their end (op_run), so both ways take one path.

#include <poll.h>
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

int op_step(dlt645_ctx* ctx) {
  switch (ctx->op.kind) {
    case OpKind::connect:
      return connect_step(ctx);
    case OpKind::read:
      return read_step(ctx);
    case OpKind::read_list:
      return read_list_step(ctx);
    case OpKind::read_clock:
      return read_clock_step(ctx);
    case OpKind::broadcast:
      return broadcast_step(ctx);
    case OpKind::wait_peer:
      return wait_peer_step(ctx);
    case OpKind::scan:  // run to its end by its start
    case OpKind::none:
      break;
  }
  return DLT645_OK;
}

// What an idle context watches: a listen:// line's listener and the
// connections still to register, so that DTUs are taken between
// operations.
void watch_idle(dlt645_ctx* ctx) {
  waitset_clear(&ctx->waits);
  if (ctx->connected) ctx->link.ops->watch_peers(&ctx->link, &ctx->waits);
  waitset_commit(&ctx->waits);
}

}  // namespace

namespace dlt645::api {

void op_begin(dlt645_ctx* ctx, OpKind kind) {
  Operation& op = ctx->op;
  op.kind = kind;
  op.edition =
      ctx->edition == DLT645_EDITION_1997 ? Edition::e1997 : Edition::e2007;
  op.trace = ctx->trace;
  op.trace_user = ctx->trace_user;
}

void op_end(dlt645_ctx* ctx) {
  if (ctx->op.kind == OpKind::read_list) read_list_end(ctx);
  ctx->op.kind = OpKind::none;
  ctx->op.exchange = nullptr;
  ctx->op.peer_taken = false;
  watch_idle(ctx);
}

int op_started(dlt645_ctx* ctx, int rc) {
  if (rc != DLT645_EINPROGRESS) {
    op_end(ctx);
    return rc;
  }
  waitset_commit(&ctx->waits);
  return rc;
}

int op_run(dlt645_ctx* ctx, int rc) {
  rc = run_to_end(ctx, rc, [&] { return op_step(ctx); });
  op_end(ctx);
  return rc;
}

}  // namespace dlt645::api

extern "C" {

int dlt645_get_fd(const dlt645_ctx* ctx) { return ctx->waits.epoll_fd; }

int dlt645_get_timeout(const dlt645_ctx* ctx) {
  return waitset_timeout_ms(&ctx->waits, now_ms());
}

int dlt645_advance(dlt645_ctx* ctx) {
  ContextClaim claim(ctx);
  if (!claim.held()) return DLT645_EBUSY;
  waitset_collect(&ctx->waits);
  if (ctx->op.kind == OpKind::none) {
    // Between operations: DTUs dialling in are taken.
    if (ctx->connected) ctx->link.ops->take_peer(&ctx->link);
    watch_idle(ctx);
    return DLT645_OK;
  }
  return op_started(ctx, op_step(ctx));
}

void dlt645_abandon(dlt645_ctx* ctx) {
  ContextClaim claim(ctx);
  if (!claim.held() || ctx->op.kind == OpKind::none) return;
  ExchangeDrive* d = ctx->op.exchange;
  if (d != nullptr && !exchange_done(&d->m)) {
    exchange_abandon(d);
    // A reply may still come: the next request waits for a quiet line, as
    // after a timeout.
    ctx->settle = true;
    memset(ctx->settle_addr, kWildcard, kAddrLen);
    ctx->quiet_since = now_ms();
  }
  if (ctx->op.kind == OpKind::connect)
    tcp_connect_end(&ctx->link, &ctx->op.tcp);
  op_end(ctx);
}

}  // extern "C"
