// context.h - what a context holds: the line's settings, the link, and
// what the exchanges need between calls. Shared by the files of the API
// (internal.h lists them); callers see only the opaque dlt645_ctx.
#ifndef DLT645_API_CONTEXT_H
#define DLT645_API_CONTEXT_H

#include <stdint.h>

#include <atomic>

#include "dlt645api.h"
#include "frame.h"
#include "link.h"
#include "parser.h"
#include "plan.h"

namespace dlt645 {
// A reply longer than one frame comes in follow-up frames.
constexpr int kMaxAssembled = 1024;
// The registration and heartbeat texts of a listen:// line, at most.
constexpr int kMaxPeerText = 64;
}  // namespace dlt645

enum class DeviceKind { serial, tcp, listen };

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
  char registration[dlt645::kMaxPeerText + 1];
  char heartbeat[dlt645::kMaxPeerText + 1];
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
