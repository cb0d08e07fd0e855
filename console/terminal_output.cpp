#include "console/terminal_output.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <system_error>

#include "platform/bounded_write.h"
#include "platform/exit_status.h"
#include "platform/retry.h"
#include "platform/signals.h"

namespace console::terminal {
namespace {

using platform::retry_interrupted;

[[noreturn]] void out_of(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// A terminal that took nothing for the bound is given up: standard output and error, where
// they are that terminal, get a description of their own that never blocks, so that no
// message or stream flush on the way out waits for it.
void abandon(owner& o) {
  o.abandoned = true;
  platform::never_block_on_stdout();
}

}  // namespace

// As much of what waits as the terminal takes now, without waiting: true when all of it went.
// A terminal that has gone away (EIO) shows nothing: what waits is dropped.
bool send_now(owner& o) {
  while (!o.pending.empty()) {
    size_t piece = o.pending.size();
    if (!o.own_out) {
      // Standard output itself, which may block: only what poll says it takes.
      pollfd p{o.out_fd, POLLOUT, 0};
      if (poll(&p, 1, 0) <= 0) return false;
      piece = std::min<size_t>(piece, PIPE_BUF);
    }
    ssize_t n = retry_interrupted([&] { return write(o.out_fd, o.pending.data(), piece); });
    if (n > 0) {
      o.pending.erase(0, static_cast<size_t>(n));
    } else if (n < 0 && errno == EAGAIN) {
      return false;
    } else {
      o.pending.clear();
    }
  }
  return true;
}

// The terminal's description of our own.
void open_outputs(owner& o) {
  o.out_fd = platform::own_description(STDOUT_FILENO);
  o.own_out = o.out_fd >= 0;
  if (!o.own_out && platform::status::short_of(errno)) out_of("the terminal's screen");
  if (!o.own_out) o.out_fd = STDOUT_FILENO;
}

void close_outputs(owner& o) {
  if (o.own_out) close(o.out_fd);
  o.out_fd = -1;
  o.own_out = false;
  o.pending.clear();
  o.skipped = false;
}

// Bytes for the terminal with the bound; false when it was given up.
bool write_bounded(owner& o, std::string_view out) {
  if (out.empty()) return true;
  int own = -1;
  int fd = o.out_fd;
  if (fd < 0) fd = own = platform::own_description(STDOUT_FILENO);
  if (fd < 0) fd = STDOUT_FILENO;
  int err = platform::bounded_write(fd, out.data(), out.size());
  if (own >= 0) close(own);
  if (err == ETIMEDOUT) {
    abandon(o);
    return false;
  }
  return true;
}

}  // namespace console::terminal
