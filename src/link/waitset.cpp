// SPDX-License-Identifier: Apache-2.0
// waitset.cpp - the descriptors a step waits for, as a poll() list and as
// an epoll descriptor kept in line with it.
#include "waitset.h"

#include <errno.h>
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include "deadline.h"

namespace dlt645 {

namespace {

int find(const Watch* list, int len, int fd) {
  for (int i = 0; i < len; ++i) {
    if (list[i].fd == fd) return i;
  }
  return -1;
}

uint32_t epoll_events(short events) {
  uint32_t e = 0;
  if (events & POLLIN) e |= EPOLLIN;
  if (events & POLLOUT) e |= EPOLLOUT;
  return e;
}

// EPOLLERR and EPOLLHUP are reported without being asked for, so they are translated here but have
// no place in epoll_events().
short poll_events(uint32_t e) {
  short r = 0;
  if (e & EPOLLIN) r |= POLLIN;
  if (e & EPOLLOUT) r |= POLLOUT;
  if (e & EPOLLERR) r |= POLLERR;
  if (e & EPOLLHUP) r |= POLLHUP;
  return r;
}

// On false, errno is epoll_ctl()'s. The descriptor stored in data.fd is what waitset_collect()
// later matches events by.
bool control(int epoll_fd, int op, int fd, short events) {
  struct epoll_event ev = {};
  ev.events = epoll_events(events);
  ev.data.fd = fd;
  return epoll_ctl(epoll_fd, op, fd, &ev) == 0;
}

// The last entry fills the gap, so order is not kept and a loop that removes must look at index i
// again.
void remove_at(Watch* list, int* len, int i) { list[i] = list[--*len]; }

}  // namespace

bool waitset_open(WaitSet* ws) {
  waitset_close(ws);
  ws->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  return ws->epoll_fd >= 0;
}

void waitset_close(WaitSet* ws) {
  if (ws->epoll_fd >= 0) close(ws->epoll_fd);
  ws->epoll_fd = -1;
  ws->held_len = 0;
  waitset_clear(ws);
}

void waitset_clear(WaitSet* ws) {
  ws->want_len = 0;
  ws->until = -1;
}

// A negative fd counts as success, so a caller may pass a descriptor it does not have. Adding one
// fd for POLLIN and then POLLOUT leaves a single entry with both, as epoll takes a descriptor only
// once.
bool waitset_add(WaitSet* ws, int fd, short events) {
  if (fd < 0) return true;
  const int i = find(ws->want, ws->want_len, fd);
  if (i >= 0) {
    ws->want[i].events = short(ws->want[i].events | events);
    return true;
  }
  if (ws->want_len == kMaxWatched) return false;
  ws->want[ws->want_len++] = {fd, events, 0};
  return true;
}

void waitset_due(WaitSet* ws, int64_t when) {
  // The earliest time wins: 500, then 300, then 400 leaves 300.
  if (ws->until < 0 || when < ws->until) ws->until = when;
}

// Only differences reach the kernel: with 3 and 4 held and 4 and 5 wanted, 3 is deleted and 5
// added. A refused change does not stop the others, and a refused add or modify is not noted in
// held, so the next commit tries it again.
bool waitset_commit(WaitSet* ws) {
  if (ws->epoll_fd < 0) return true;
  bool ok = true;
  int err = 0;
  // What is held and no longer wanted goes; what changed is modified.
  for (int i = 0; i < ws->held_len;) {
    const int w = find(ws->want, ws->want_len, ws->held[i].fd);
    if (w < 0) {
      // Already closed (and so gone from the set) is no failure.
      if (!control(ws->epoll_fd, EPOLL_CTL_DEL, ws->held[i].fd, 0) &&
          errno != EBADF && errno != ENOENT) {
        ok = false;
        err = errno;
      }
      remove_at(ws->held, &ws->held_len, i);
      continue;
    }
    if (ws->held[i].events != ws->want[w].events) {
      if (control(ws->epoll_fd, EPOLL_CTL_MOD, ws->held[i].fd,
                  ws->want[w].events)) {
        ws->held[i].events = ws->want[w].events;
      } else {
        ok = false;
        err = errno;
      }
    }
    ++i;
  }
  for (int w = 0; w < ws->want_len; ++w) {
    if (find(ws->held, ws->held_len, ws->want[w].fd) >= 0) continue;
    if (control(ws->epoll_fd, EPOLL_CTL_ADD, ws->want[w].fd,
                ws->want[w].events)) {
      // There is room: after the first loop held contains only wanted descriptors, and want is no
      // longer than held can be.
      ws->held[ws->held_len++] = ws->want[w];
    } else {
      ok = false;
      err = errno;
    }
  }
  // Calls made after the failure may have changed errno.
  if (!ok) errno = err;
  return ok;
}

int waitset_poll(WaitSet* ws) {
  struct pollfd p[kMaxWatched];
  for (int i = 0; i < ws->want_len; ++i)
    p[i] = {ws->want[i].fd, ws->want[i].events, 0};
  const int ready =
      poll(p, nfds_t(ws->want_len), ws->until < 0 ? -1 : ms_until(ws->until));
  // After a timeout or a failure each entry is cleared, so no earlier result is taken for a new
  // one.
  for (int i = 0; i < ws->want_len; ++i)
    ws->want[i].revents = ready > 0 ? p[i].revents : 0;
  return ready;
}

int waitset_collect(WaitSet* ws) {
  // epoll_wait() names only the ready descriptors; the others would keep their old revents.
  waitset_consumed(ws);
  // Nothing held: a wait for time alone (a paced line's sleep), woken by
  // its timer, asks the kernel nothing.
  if (ws->epoll_fd < 0 || ws->held_len == 0) return 0;
  struct epoll_event ev[kMaxWatched];
  const int ready = epoll_wait(ws->epoll_fd, ev, kMaxWatched, 0);
  for (int k = 0; k < ready; ++k) {
    // An event for a descriptor still held but no longer in the list is dropped.
    const int i = find(ws->want, ws->want_len, ev[k].data.fd);
    if (i >= 0) ws->want[i].revents = poll_events(ev[k].events);
  }
  return ready;
}

short waitset_revents(const WaitSet* ws, int fd) {
  if (fd < 0) return 0;
  const int i = find(ws->want, ws->want_len, fd);
  return i >= 0 ? ws->want[i].revents : 0;
}

void waitset_consumed(WaitSet* ws) {
  for (int i = 0; i < ws->want_len; ++i) ws->want[i].revents = 0;
}

// Must run before the close. If 7 were closed and a new descriptor got the same number,
// waitset_commit() would find 7 in held and never register the new one.
void waitset_forget(WaitSet* ws, int fd) {
  if (fd < 0) return;
  int i = find(ws->want, ws->want_len, fd);
  if (i >= 0) remove_at(ws->want, &ws->want_len, i);
  i = find(ws->held, ws->held_len, fd);
  if (i >= 0) {
    control(ws->epoll_fd, EPOLL_CTL_DEL, fd, 0);
    remove_at(ws->held, &ws->held_len, i);
  }
}

// A time already past gives 0, never a negative number, which would mean waiting without end. With
// until at 1500, now 1200 gives 300 and now 1600 gives 0; waits too long for an int are capped.
int waitset_timeout_ms(const WaitSet* ws, int64_t now) {
  if (ws->until < 0) return -1;
  const int64_t left = ws->until - now;
  if (left <= 0) return 0;
  return left > 0x7FFFFFFF ? 0x7FFFFFFF : int(left);
}

}  // namespace dlt645
