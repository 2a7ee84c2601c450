// SPDX-License-Identifier: Apache-2.0
// context.h - what a context holds: the line's settings, the link, and
// what the exchanges need between calls. Shared by the files of the API
// (internal.h lists them); callers see only the opaque dlt645_ctx.
#ifndef DLT645_API_CONTEXT_H
#define DLT645_API_CONTEXT_H

#include <stdint.h>

#include <atomic>

#include "dictionary.h"
#include "dlt645_link.h"
#include "dlt645api.h"
#include "exchange.h"
#include "frame.h"
#include "parser.h"
#include "plan.h"
#include "waitset.h"

namespace dlt645 {
// A reply longer than one frame comes in follow-up frames.
constexpr int kMaxAssembled = 1024;
}  // namespace dlt645

enum class DeviceKind { serial, tcp, listen };

namespace dlt645::api {

// A new context's first-byte timeout (a scan left at it waits what the
// line's speed needs instead).
constexpr int kDefaultFirstByteMs = 500;

// The request machine: one request and its reply, sent again while it
// draws no reply at all and the retries allow.
struct Transact {
  const uint8_t* request;  // the owner's, valid until the machine ends
  int request_len;
  Question q;
  int attempt;
  ExchangeDrive drive;
};

// The read machine: an identifier's values with its follow-up frames,
// into the context's assembly buffer.
struct Assembly {
  uint8_t addr[kAddrLen];
  uint32_t di;
  int seq;  // of the reply awaited: 1 for the first
  // The follow-up frames a record may take, counted at the first that
  // comes (0 before).
  int most_frames;
  int meter_error;
  uint8_t data[kDiLen + kSeqLen];
  uint8_t request[kMaxRequestLen];
  Transact t;
};

// The operation a context has in progress: what started it keeps its
// arguments here; each step (dlt645_advance, or the blocking call's loop)
// goes on from its stage.
enum class OpKind : uint8_t {
  none,
  connect,
  read,
  read_list,
  read_clock,
  broadcast,
  wait_peer,
  scan  // dlt645_read_address and dlt645_scan: blocking only
};

struct Operation {
  OpKind kind;
  int stage;
  // What the operation took of the settings as it began (op_begin), used
  // for its length: the settings may only change between operations, and
  // a step never looks at them again for these.
  Edition edition;
  dlt645_trace_fn trace;
  void* trace_user;
  uint8_t addr[kAddrLen];
  Assembly assembly;
  // The exchange under way, for an abandon: null when none is.
  ExchangeDrive* exchange;
  // A listen:// line's waiting connections have been taken in this
  // operation, and no exchange has failed since: the next exchange only
  // looks whether the line is up.
  bool peer_taken;
  // read
  uint32_t di;
  const Entry* entry;  // null for a block
  bool block;
  dlt645_value* out;
  size_t max;
  // read_list: each item's entry (null for one the dictionary lacks) and
  // whether it is still to be read, in one allocation.
  const uint32_t* dis;
  size_t n;
  const Entry** entries;
  bool* pending;
  Plan plan;
  Step step;
  // read_clock
  dlt645_clock* clock;
  dlt645_value date, time;
  const Entry* date_entry;
  const Entry* time_entry;
  double read_at;
  int hour, minute, second;
  // broadcast
  uint8_t request[kMaxRequestLen];
  ExchangeDrive drive;
  // connect
  TcpConnect tcp;
  // wait_peer
  int64_t deadline;
};

}  // namespace dlt645::api

struct dlt645_ctx {
  char* device;
  DeviceKind kind;
  int baud;
  char parity;
  bool rs485;
  int rts_before_ms, rts_after_ms;
  int first_byte_ms, gap_ms, exchange_ms, connect_ms;
  int preamble;
  int edition;   // DLT645_EDITION_2007 or _1997
  int pause_ms;  // DLT645_PAUSE_AUTO, or 0 to 10000
  int retries;
  // listen://: the texts a DTU sends first and between exchanges ("" for
  // none).
  char registration[DLT645_MAX_PEER_TEXT + 1];
  char heartbeat[DLT645_MAX_PEER_TEXT + 1];
  // listen://: the peers taken (dlt645_set_allow_from), malloc'd; null for
  // any.
  char* allow_from;
  // The trace as set: an operation calls the one it began with.
  dlt645_trace_fn trace;
  void* trace_user;

  dlt645::Link link;
  bool connected;
  // The last exchange, to settle_addr, got no reply: one may still come,
  // so the next request that such a reply could seem to answer waits for
  // a quiet line.
  bool settle;
  uint8_t settle_addr[dlt645::kAddrLen];
  int last_errno;
  int last_meter_error;
  // The address of a meter whose frame came in place of the reply, in the
  // last exchange that drew only others' ("" for none).
  char heard_instead[2 * dlt645::kAddrLen + 1];
  uint64_t exchanges;
  // Taken by every call that uses or changes the line or the settings
  // (ContextClaim); a call that finds it taken answers DLT645_EBUSY. A
  // context is made by calloc, and a zeroed atomic is a free one.
  std::atomic<bool> busy;
  // When the last exchange ended (now_ms()), for the pause before the
  // next request; 0 before the first.
  int64_t quiet_since;
  // now_us() when the last request had left and when its exchange ended.
  int64_t sent_us, ended_us;

  dlt645::Memory memory;  // what list reads have learnt of each meter

  dlt645::ReplyParser parser;
  uint8_t assembled[dlt645::kMaxAssembled];
  int assembled_len;

  // What the operation in progress waits for; its epoll descriptor is
  // dlt645_get_fd's. The link tells it of every descriptor it closes.
  dlt645::WaitSet waits;
  // The operation's trace, for the exchange machine (frame_observer).
  dlt645::Observer observer;
  dlt645::api::Operation op;
};

// Holds a context for the length of a call: held() is false when another
// call has it, and that call is left alone.
class ContextClaim {
 public:
  explicit ContextClaim(dlt645_ctx* ctx)
      : ctx_(ctx),
        held_(!ctx->busy.exchange(true, std::memory_order_acquire)) {}
  ~ContextClaim() {
    if (held_) ctx_->busy.store(false, std::memory_order_release);
  }
  ContextClaim(const ContextClaim&) = delete;
  ContextClaim& operator=(const ContextClaim&) = delete;
  bool held() const { return held_; }

 private:
  dlt645_ctx* ctx_;
  bool held_;
};

#endif
