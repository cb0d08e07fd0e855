/*
 * Holds both ends of a pseudo-terminal as one serial line. The constructor opens them; write then
 * sends through the master by way of write_all, while pending, programmed and speed query the
 * slave. A descriptor of -1 marks an end that is not open, which these methods check first.
 */
#include "testkit/pty_line.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "wire/line_termios.h"

namespace testkit {

bool write_all(int fd, std::string_view bytes, std::chrono::steady_clock::time_point deadline) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    // A full line or an interrupted call is retried until the deadline; bytes already sent stay
    // sent on failure.
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, 100);
  }
  return true;
}

pty_line::pty_line() {
  if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) {
    report_failure(std::string("openpty: ") + std::strerror(errno));
    return;
  }
  fcntl(master_, F_SETFD, FD_CLOEXEC);
  fcntl(slave_, F_SETFD, FD_CLOEXEC);
  // Without O_NONBLOCK a full line would block inside write, and write_all could not keep its
  // deadline.
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  termios raw{};
  tcgetattr(slave_, &raw);
  cfmakeraw(&raw);
  tcsetattr(slave_, TCSANOW, &raw);
  path_ = ttyname(slave_);
}

pty_line::~pty_line() {
  unplug();
  if (slave_ >= 0) ::close(slave_);
}

check pty_line::write(std::string_view bytes, std::chrono::milliseconds timeout) {
  if (master_ < 0) return check::fail() << "line " << path_ << " is unplugged";
  if (write_all(master_, bytes, std::chrono::steady_clock::now() + scaled(timeout)))
    return check::pass();
  return check::fail() << "line " << path_ << " did not take " << bytes.size()
                       << " bytes: " << std::strerror(errno);
}

int pty_line::pending() const {
  // Stays -1 if the slave is closed or the ioctl fails, unlike 0 for an empty line.
  int n = -1;
  if (slave_ >= 0) ioctl(slave_, FIONREAD, &n);
  return n;
}

bool pty_line::programmed() const {
  termios t{};
  return slave_ >= 0 && tcgetattr(slave_, &t) == 0 && (t.c_cflag & CLOCAL);
}

unsigned pty_line::speed() const {
  wire::line_termios t;
  return slave_ >= 0 && wire::get_line_termios(slave_, t) == 0 ? wire::line_speed(t) : 0;
}

void pty_line::unplug() {
  if (master_ >= 0) ::close(master_);
  // Lets the destructor call this again without closing a reused descriptor number.
  master_ = -1;
}

}  // namespace testkit
