#include "platform/bounded_write.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>

#include "platform/retry.h"

namespace platform {
namespace {

using clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Once cut, an output that has not yet taken bytes after a wait still gets this long to move
// again; one that has (a reader that reads, however slowly) keeps the whole bound.
constexpr milliseconds cut_grace{100};
// How often a wait looks whether the writes were cut meanwhile.
constexpr milliseconds look_gap{20};

std::atomic<bool> cut{false};
std::atomic<milliseconds::rep> bound{default_stall_bound.count()};

milliseconds bound_now(milliseconds stall, bool reads) {
  return cut.load(std::memory_order_relaxed) && !reads ? std::min(cut_grace, stall) : stall;
}

}  // namespace

milliseconds stall_bound() {
  return milliseconds{bound.load(std::memory_order_relaxed)};
}

void shorten_stall_bound(milliseconds shorter) {
  if (shorter <= milliseconds{0}) return;
  auto now = bound.load(std::memory_order_relaxed);
  while (shorter.count() < now &&
         !bound.compare_exchange_weak(now, shorter.count(), std::memory_order_relaxed)) {
  }
}

void stall_bound_from_environment() {
  const char* v = std::getenv("TWINTAP_STALL_MS");
  if (v == nullptr) return;
  char* end = nullptr;
  errno = 0;
  long ms = std::strtol(v, &end, 10);
  if (errno == 0 && end != v && *end == '\0') shorten_stall_bound(milliseconds{ms});
}

void cut_writes() {
  cut.store(true, std::memory_order_relaxed);
}
bool writes_cut() {
  return cut.load(std::memory_order_relaxed);
}

int own_description(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !(S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode))) return -1;
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return -1;
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  return open(path.c_str(), (flags & O_ACCMODE) | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
}

void never_block_on_stdout() {
  struct stat out;
  if (fstat(STDOUT_FILENO, &out) != 0) return;
  for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_rdev != out.st_rdev || st.st_ino != out.st_ino) continue;
    if (int own = own_description(fd); own >= 0) {
      dup2(own, fd);
      close(own);
    }
  }
}

int bounded_write(int fd, const void* data, std::size_t size) {
  std::size_t written;
  return bounded_write(fd, data, size, stall_bound(), written);
}

int bounded_write(int fd, const void* data, std::size_t size, milliseconds stall,
                  std::size_t& written) {
  const char* at = static_cast<const char*>(data);
  written = 0;
  clock::time_point moved = clock::now();
  int flags = fcntl(fd, F_GETFL);
  const bool blocking = flags >= 0 && !(flags & O_NONBLOCK);
  // A non-blocking descriptor is written first and waited for once it is full; a blocking
  // one only once poll says it takes bytes.
  bool wait = blocking;
  // Whether the output was found full, and whether it has taken bytes after that.
  bool was_full = false;
  bool reads = false;
  while (size > 0) {
    while (wait) {
      // Given up only when the output takes nothing at the deadline: a late look is no stall.
      clock::duration left = moved + bound_now(stall, reads) - clock::now();
      pollfd p{fd, POLLOUT, 0};
      auto slice = std::clamp(std::chrono::ceil<milliseconds>(left), milliseconds{0}, look_gap);
      int n = poll(&p, 1, static_cast<int>(slice.count()));
      if (n < 0 && errno != EINTR) return errno;
      wait = n <= 0;
      was_full = was_full || wait;
      if (wait && left <= clock::duration::zero()) return ETIMEDOUT;
    }
    // What poll promises a pipe without blocking; a terminal takes at least as much.
    std::size_t piece = blocking ? std::min<std::size_t>(size, PIPE_BUF) : size;
    ssize_t n = retry_interrupted([&] { return write(fd, at, piece); });
    if (n > 0) {
      at += n;
      size -= static_cast<std::size_t>(n);
      written += static_cast<std::size_t>(n);
      moved = clock::now();
      reads = reads || was_full;
      // A write that took less than it was given found the output full: a slow writer may
      // never meet the full output in a wait, its reader having read before it came back.
      was_full = was_full || static_cast<std::size_t>(n) < piece;
      wait = blocking;
      continue;
    }
    if (n < 0 && errno != EAGAIN) return errno;
    if (n == 0) return EIO;
    wait = was_full = true;
  }
  return 0;
}

}  // namespace platform
