// SPDX-License-Identifier: Apache-2.0
// wait.cpp - the waits of every link: the line's descriptor polled beside
// the caller's cancel descriptor, so that another thread (or a signal
// handler, with write()) can end any wait at once.
#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include "deadline.h"
#include "link.h"
#include "waitset.h"

namespace dlt645 {

LinkStatus link_poll(Link* link, struct pollfd* fds, int n, int64_t deadline) {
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

LinkStatus link_sleep(Link* link, int64_t deadline) {
  struct pollfd p[1];
  for (;;) {
    const LinkStatus s = link_poll(link, p, 0, deadline);
    if (s == LinkStatus::canceled) return s;
    if (now_ms() >= deadline) return LinkStatus::ok;
  }
}

LinkStatus link_wait(Link* link, int64_t deadline) {
  LinkWait w;
  const LinkStatus s = link->ops->await_input(link, deadline, now_ms(), &w);
  if (s != LinkStatus::timeout) return s;
  struct pollfd p[2] = {{w.fd, w.events, 0}};
  const LinkStatus polled = link_poll(link, p, 1, w.until);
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

}  // namespace dlt645
