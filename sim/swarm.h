// SPDX-License-Identifier: Apache-2.0
// Many cellular DTUs on one thread: each dials its host at 127.0.0.1:PORT
// (a listen:// line of its own), sends its registration text on every
// connection, its heartbeat text while idle, dials again after a drop, and
// carries a bus of its own meters, whose answers it paces at the DTU's bit
// rate. It behaves as a ConnectLine with a Bus behind it does, but all the
// DTUs share one thread (epoll, non-blocking sockets, one timer each), so
// that a head-end of a thousand DTUs costs a thread, not a thousand.
//
// What it keeps of the exchanges is bounded: per DTU the latest
// `keep_exchanges` of them (what goes on the wire, the meters' pauses),
// enough for a bench to set each cycle against its floor.
#ifndef DLT645_SIM_SWARM_H
#define DLT645_SIM_SWARM_H

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "connect_line.h"
#include "line.h"
#include "meter.h"

namespace dlt645sim {

struct SwarmDtu {
  int port = 0;     // dials 127.0.0.1:port
  DtuOptions dtu;   // registration, heartbeat and their timings
  int baud = 9600;  // pace of the replies and the requests; 0: at once
  // A DTU gathers the bus's bytes into packets: while a reply comes in, at
  // most one every packet_ms (its last byte always at its own time), so
  // that the host sees no gap near a byte gap limit; 0 forwards each piece
  // a meter sends whole, once its last byte is in, as a DTU with a packing
  // time does.
  int packet_ms = 5;
  // The first dial waits this long after Start(): DTUs that come up at
  // different times rather than all at once.
  int first_dial_ms = 0;
  // Answers in place of the DTU's bus (a test's hang-up, say); empty: the
  // bus answers.
  Line::Responder responder;
};

// One exchange as the DTU saw it. Times are steady-clock microseconds.
struct SwarmExchange {
  int64_t arrived_us = 0;  // the request was in
  int64_t done_us = 0;     // the reply's last byte was handed to the socket
  int meter = -1;          // on the DTU's bus: the first one addressed
  int bytes = 0;           // on the wire, both ways, wake-up bytes included
  int64_t floor_us = 0;    // the bytes at 11 bits a character + the pauses
};

// How late the swarm's thread was on its timers: whether it kept up.
struct SwarmLateness {
  uint64_t timers = 0;  // fired
  int64_t total_us = 0;
  int64_t max_us = 0;
};

struct SwarmStats {
  int connections = 0;     // made so far
  uint64_t exchanges = 0;  // requests answered (or not, by a silent meter)
  uint64_t heartbeats = 0;
};

class Swarm {
 public:
  // `keep_exchanges`: how many of the latest exchanges each DTU keeps.
  explicit Swarm(size_t keep_exchanges = 1024);
  ~Swarm();
  Swarm(const Swarm&) = delete;
  Swarm& operator=(const Swarm&) = delete;

  // DTUs are added, and meters to their buses, before Start().
  size_t Add(SwarmDtu dtu);
  Bus& bus(size_t dtu);
  size_t size() const { return dtus_.size(); }

  // Dials every DTU's host on the swarm's thread; Stop() ends it (also
  // done on destruction) and hangs every DTU up.
  void Start();
  void Stop();

  // Thread-safe while the swarm runs.
  SwarmStats stats(size_t dtu);
  std::vector<SwarmExchange> exchanges(size_t dtu);
  // DTUs with a connection now.
  size_t connected();
  SwarmLateness lateness();

 private:
  struct Dtu;
  using Time = int64_t;  // steady-clock microseconds

  void Run();
  void Arm(size_t i, Time at);
  void Disarm(size_t i);
  void Fire(size_t i, Time now);
  void Dial(size_t i, Time now);
  void Dialled(size_t i, Time now);
  void Readable(size_t i, Time now);
  void Writable(size_t i);
  void Drop(size_t i, Time now);
  void NextRequest(size_t i, Time now);
  void Play(size_t i, Time now);
  void Queue(size_t i, const uint8_t* bytes, size_t n);
  void Flush(size_t i);
  void Watch(size_t i, uint32_t events);

  const size_t keep_;
  std::vector<std::unique_ptr<Dtu>> dtus_;
  int epoll_ = -1;
  int wake_ = -1;                             // readable once Stop() is called
  std::set<std::pair<Time, size_t>> timers_;  // (when, DTU), one per DTU
  std::mutex mu_;  // the DTUs' records (stats, exchanges) and connected_
  size_t connected_ = 0;
  SwarmLateness lateness_;
  std::thread thread_;
};

}  // namespace dlt645sim

#endif
