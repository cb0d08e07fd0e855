#include "platform/start.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "platform/bounded_write.h"
#include "platform/signals.h"

namespace platform {

void start_process(broken_pipe pipe) {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    int null = open("/dev/null", O_RDWR);
    if (null >= 0 && null != fd) {
      dup2(null, fd);
      close(null);
    }
  }
  signal(SIGPIPE, pipe == broken_pipe::reported ? SIG_IGN : SIG_DFL);
  // Every program's bounded writes, tapcap's and tapdump's as well as the screens'.
  stall_bound_from_environment();
  wait_for_foreground(STDOUT_FILENO, true);
}

}  // namespace platform
