// SPDX-License-Identifier: Apache-2.0
// waitset.h - what an operation on a link waits for right now: a few
// descriptors, each with the events wanted, and a time. The set is filled
// afresh at every step of a non-blocking driver and then waited on in one
// of two ways:
//   - by a blocking caller with waitset_poll(), a poll() on the list, or
//   - by an event loop on the set's epoll descriptor (waitset_open()),
//     which holds exactly the list (level-triggered): readable when one of
//     them is ready, so one descriptor stands for the whole line. Before the
//     driver runs, waitset_collect() learns which of them are.
// Either way the driver finds what happened with waitset_revents().
//
// The epoll descriptor cannot tell a closed descriptor from a new one of
// the same number, so whoever closes a descriptor that may be in the set
// says so first (waitset_forget, or link_close_fd in dlt645_link.h).
#ifndef DLT645_LINK_WAITSET_H
#define DLT645_LINK_WAITSET_H

#include <stdint.h>

namespace dlt645 {

// The line, the cancel descriptor, a listener and its connections still
// to register (listen.cpp keeps at most 8), with room to spare.
constexpr int kMaxWatched = 16;

struct Watch {
  int fd;
  short events;   // POLLIN, POLLOUT
  short revents;  // what the last poll or collect found
};

struct WaitSet {
  int epoll_fd = -1;  // -1: none (blocking use only)
  Watch want[kMaxWatched];
  int want_len = 0;
  // What the epoll descriptor holds now.
  Watch held[kMaxWatched];
  int held_len = 0;
  int64_t until = -1;  // when the step is due without an event; -1: never
};

// Makes the epoll descriptor (closed on exec): false with errno on failure.
bool waitset_open(WaitSet* ws);
// Closes it; the set is empty after.
void waitset_close(WaitSet* ws);

// Empties the list (nothing watched, no time) for a step to fill.
void waitset_clear(WaitSet* ws);
// Watches fd (ignored when negative) for events, merged with an entry of
// the same descriptor. False when the list is full.
bool waitset_add(WaitSet* ws, int fd, short events);
// The step is due by `when` at the latest.
void waitset_due(WaitSet* ws, int64_t when);
// Brings the epoll descriptor (where made) in line with the list: false
// with errno when the kernel refuses a change.
bool waitset_commit(WaitSet* ws);

// Polls the list until `until` (a signal may end it early), filling each
// entry's revents: the number ready, 0 on timeout, -1 (errno) on failure.
int waitset_poll(WaitSet* ws);
// Asks the epoll descriptor, without waiting, which entries are ready.
int waitset_collect(WaitSet* ws);
// What the last poll or collect found for fd (0 when not in the list).
short waitset_revents(const WaitSet* ws, int fd);
// Clears every entry's revents, once the driver has taken them.
void waitset_consumed(WaitSet* ws);

// fd is about to be closed: dropped from the list and the epoll descriptor.
void waitset_forget(WaitSet* ws, int fd);

// Milliseconds until `until` from `now`, rounded up (once that many have
// passed, the time has), -1 for none.
int waitset_timeout_ms(const WaitSet* ws, int64_t now);

}  // namespace dlt645

#endif
