// The least a passive reader of two lines can do, as the floor the benchmarks measure the
// programs against: epoll on both lines, and each read written to the output as it is, one
// write a read. With --sleep-ms it sleeps that long after each wake-up, so that what came
// meanwhile is taken in one read. With --hold-us it reads at once on a wake-up, then, as long
// as the lines keep bringing bytes, sleeps that long before it looks again, without a wait
// on the lines: the least a reader pays that holds off its reads by a bound, as twintap
// with a journal holds at most half the journal's gap.
//
//   minread [--sleep-ms N | --hold-us N] LINE1 LINE2 OUT
#include <fcntl.h>
#include <sys/epoll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "minread: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

int open_line(const char* path) {
  int fd = ::open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) fail(path);
  termios t{};
  if (tcgetattr(fd, &t) == 0) {
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    tcsetattr(fd, TCSANOW, &t);
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  long sleep_ms = 0, hold_us = 0;
  int at = 1;
  if (argc > 2 && std::string(argv[1]) == "--sleep-ms") {
    sleep_ms = std::strtol(argv[2], nullptr, 10);
    at = 3;
  } else if (argc > 2 && std::string(argv[1]) == "--hold-us") {
    hold_us = std::strtol(argv[2], nullptr, 10);
    at = 3;
  }
  if (argc - at != 3) {
    std::fprintf(stderr, "usage: minread [--sleep-ms N | --hold-us N] LINE1 LINE2 OUT\n");
    return 2;
  }
  int lines[2] = {open_line(argv[at]), open_line(argv[at + 1])};
  int out = ::open(argv[at + 2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) fail(argv[at + 2]);
  int ep = epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) fail("epoll");
  for (int k = 0; k < 2; ++k) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u32 = static_cast<uint32_t>(k);
    if (epoll_ctl(ep, EPOLL_CTL_ADD, lines[k], &e) < 0) fail("epoll_ctl");
  }
  const timespec nap = {sleep_ms / 1000, (sleep_ms % 1000) * 1000000};
  const timespec hold = {hold_us / 1000000, (hold_us % 1000000) * 1000};
  char buf[4096];
  epoll_event ready[2];
  // The lines that are ready, read, each read written out: whether any brought bytes.
  auto take = [&](int n) {
    bool brought = false;
    for (int k = 0; k < n; ++k) {
      ssize_t got = ::read(lines[ready[k].data.u32], buf, sizeof buf);
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) std::exit(0);
      if (got > 0 && ::write(out, buf, static_cast<size_t>(got)) != got) fail("write");
      brought |= got > 0;
    }
    return brought;
  };
  for (;;) {
    int n = epoll_wait(ep, ready, 2, -1);
    if (n < 0 && errno != EINTR) fail("epoll_wait");
    if (sleep_ms > 0) nanosleep(&nap, nullptr);
    bool brought = take(n);
    while (hold_us > 0 && brought) {
      nanosleep(&hold, nullptr);
      n = epoll_wait(ep, ready, 2, 0);
      if (n < 0 && errno != EINTR) fail("epoll_wait");
      brought = n > 0 && take(n);
    }
  }
}
