#include "recorder/reader_watch.h"

#include <poll.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/thread.h"

namespace recorder {

bool is_stream(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

reader_watch::reader_watch(int fd, void (*gone)()) {
  if (fd < 0 || !is_stream(fd) || !stop_.valid()) return;
  thread_ = platform::start_thread("reader watch", [this, fd, gone] { run(fd, gone); });
}

reader_watch::~reader_watch() {
  if (!thread_.joinable()) return;
  stop_.signal();
  thread_.join();
}

void reader_watch::run(int fd, void (*gone)()) {
  // No events asked of the output: a pipe without readers reports POLLERR, a socket whose
  // peer closed POLLHUP, and neither comes for a reader that is only slow.
  pollfd fds[2] = {{fd, 0, 0}, {stop_.fd(), POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[1].revents) return;
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
      gone();
      return;
    }
  }
}

}  // namespace recorder
