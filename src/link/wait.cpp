// SPDX-License-Identifier: Apache-2.0
// wait.cpp - what every link shares: the waits, the line's descriptor
// polled beside the caller's cancel descriptor, so that another thread (or
// a signal handler, with write()) can end any wait at once; and the peer
// operations of a line that is the one opened.
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include "deadline.h"
#include "dlt645_link.h"
#include "waitset.h"

namespace dlt645 {

namespace {

// poll() on fds[0 .. n-1] and, where set, the link's cancel descriptor
// (fds has room for n + 1), until `deadline`: canceled when that is
// readable (whatever else is), ok when one of fds has events (their
// revents say which), timeout when the deadline passes or a signal ends
// the wait, error (link->err) when poll() fails.
LinkStatus poll_line(Link* link, struct pollfd* fds, int n, int64_t deadline) {
  int count = n;
  if (link->cancel_fd >= 0) fds[count++] = {link->cancel_fd, POLLIN, 0};
  const int ready = poll(fds, nfds_t(count), ms_until(deadline));
  if (ready < 0) {
    if (errno == EINTR) return LinkStatus::timeout;
    link->err = errno;
    return LinkStatus::error;
  }
  // POLLHUP (a pipe whose writers have gone) reads at once too.
  if (count > n && fds[n].revents != 0) return LinkStatus::canceled;
  return ready == 0 ? LinkStatus::timeout : LinkStatus::ok;
}

}  // namespace

LinkStatus link_wait(Link* link, int64_t deadline) {
  LinkWait w;
  const LinkStatus s = link->ops->await_input(link, deadline, now_ms(), &w);
  if (s != LinkStatus::timeout) return s;
  struct pollfd p[2] = {{w.fd, w.events, 0}};
  const LinkStatus polled = poll_line(link, p, 1, w.until);
  if (polled == LinkStatus::canceled || polled == LinkStatus::error)
    return polled;
  return link->ops->input_event(
      link, polled == LinkStatus::ok ? p[0].revents : 0, now_ms());
}

void link_close_fd(Link* link, int fd) {
  if (fd < 0) return;
  if (link->waits != nullptr) waitset_forget(link->waits, fd);
  close(fd);
}

bool link_canceled(Link* link) {
  if (link->cancel_fd < 0) return false;
  struct pollfd p = {link->cancel_fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0 && p.revents != 0;
}

// Whether the line is open is for its opener to know (it closes it); for
// the peer, the line is there.
bool opened_take_peer(Link*) { return true; }

bool opened_line_up(const Link*) { return true; }

void opened_watch_peers(Link*, WaitSet*) {}

void opened_peer_state(const Link*, PeerState* out) {
  memset(out, 0, sizeof *out);
}

}  // namespace dlt645
