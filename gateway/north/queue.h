// SPDX-License-Identifier: Apache-2.0
// queue.h - the MQTT sink's bounded memory queue: what waits for the
// broker, in order, and which of it the library has (in flight, waiting
// for PUBACK). Messages read from the spool are in it too, beyond the
// bound, which the spool keeps.
//
// Not locked: the sink's lock guards it, as it guards the connection's
// state and the spool feeder's (mqtt.h).
#ifndef DLT645_GATEWAY_NORTH_QUEUE_H
#define DLT645_GATEWAY_NORTH_QUEUE_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace gw {

struct OutMessage {
  std::string topic;
  std::string payload;
  bool retain = false;
  int mid = 0;           // set once handed to the library
  int64_t spool_id = 0;  // in the spool; 0: not spooled
};

class MessageQueue {
 public:
  // Hands a message to the library: its mid set, true; false: refused
  // for good (it is taken off and counted as dropped).
  using Publish = std::function<bool(OutMessage&)>;
  // Called for each message taken off (acknowledged or refused).
  using Removed = std::function<void(const OutMessage&)>;

  MessageQueue(size_t limit, Removed removed);

  // A message of the sink's own. Once `limit` of them wait, the oldest
  // not yet handed over is dropped (when all are, the new one), counted.
  void Push(std::string topic, std::string payload, bool retain);
  // One read from the spool (spool_id set).
  void PushSpooled(OutMessage m);
  // What a predecessor had not delivered, in front, the bound applied.
  void PushFront(std::vector<OutMessage> front);
  // Hands waiting messages to `publish` while fewer than the window are in
  // flight; not while `may_send` is false or the library resends.
  void Pump(bool may_send, const Publish& publish);
  // The PUBACK of `mid`: its message taken off.
  void Acked(int mid);
  // A new session: the library sends those in flight again first, and new
  // ones wait until they are acknowledged, to keep the order.
  void Reconnected() { resending_ = inflight_ > 0; }
  // The state messages (not retained, not spooled) moved to *out, oldest
  // first; the queue left empty.
  void Release(std::vector<OutMessage>* out);

  // Dropped elsewhere (the spool's bound, a cycle waiting for a spool that
  // refuses), counted here; the first after the queue last drained is
  // logged by the caller when this says so.
  void AddDropped(uint64_t n) { dropped_ += n; }
  bool MarkDropping();

  size_t size() const { return queue_.size(); }
  bool empty() const { return queue_.empty(); }
  size_t inflight() const { return inflight_; }
  size_t spooled() const { return spooled_; }
  size_t limit() const { return limit_; }
  uint64_t dropped() const { return dropped_; }

 private:
  void Remove(size_t index);
  void DropOldest();

  const size_t limit_;
  const size_t window_;  // messages handed to the library at a time
  const Removed removed_;
  // The first inflight_ are with the library, the others wait their turn.
  std::deque<OutMessage> queue_;
  size_t inflight_ = 0;
  bool resending_ = false;
  size_t spooled_ = 0;  // spooled messages in queue_
  uint64_t dropped_ = 0;
  bool dropping_ = false;  // a drop was logged since the queue last drained
};

}  // namespace gw

#endif
