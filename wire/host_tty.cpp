#include "wire/host_tty.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/retry.h"

namespace wire {
namespace {

using platform::retry_interrupted;

tcflag_t size_of(int data_bits) {
  switch (data_bits) {
    case 5:
      return CS5;
    case 6:
      return CS6;
    case 7:
      return CS7;
    default:
      return CS8;
  }
}

// Every byte kept as it came: no line editing, no signal characters, no translation; on a
// device that marks, a break and a byte with a framing or parity error marked (PARMRK), and
// so a data byte 0xFF doubled, which marked_input undoes.
void raw_input(line_termios& t, bool marks) {
  t.iflag &= ~(IGNBRK | BRKINT | IGNPAR | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY |
               IMAXBEL | IUTF8 | PARMRK | INPCK);
  if (marks) t.iflag |= PARMRK | INPCK;
  t.lflag &= ~(ECHO | ECHOE | ECHOK | ECHONL | ECHOCTL | ECHOPRT | ECHOKE | ICANON | ISIG | IEXTEN |
               TOSTOP);
  t.cc[VMIN] = 1;
  t.cc[VTIME] = 0;
}

// The bits of a line format in the control flags.
constexpr tcflag_t format_bits = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB;

// The format's control flags: N none, O odd, E even, M mark (stick parity, odd), S space.
tcflag_t format_flags(const serial_format& format) {
  tcflag_t flags = size_of(format.data_bits);
  switch (format.parity) {
    case 'O':
      flags |= PARENB | PARODD;
      break;
    case 'E':
      flags |= PARENB;
      break;
    case 'M':
      flags |= PARENB | CMSPAR | PARODD;
      break;
    case 'S':
      flags |= PARENB | CMSPAR;
      break;
    default:
      break;
  }
  if (format.stop_bits == 2) flags |= CSTOPB;
  return flags;
}

int get_settings(const host_calls& calls, int fd, line_termios& t) {
  return retry_interrupted(
      [&] { return calls.settings ? calls.settings(fd, false, t) : get_line_termios(fd, t); });
}
int set_settings(const host_calls& calls, int fd, line_termios t) {
  return retry_interrupted(
      [&] { return calls.settings ? calls.settings(fd, true, t) : set_line_termios(fd, t); });
}

// The device number of the controlling terminal (/proc/self/stat's tty_nr), 0 for none.
dev_t controlling_terminal() {
  char text[1024];
  int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return 0;
  text[n] = 0;
  // After the command's name, which may hold anything: state, ppid, pgrp, session, tty_nr.
  const char* after = std::strrchr(text, ')');
  char state;
  int ppid, pgrp, session;
  unsigned tty = 0;
  if (after == nullptr ||
      std::sscanf(after + 1, " %c %d %d %d %u", &state, &ppid, &pgrp, &session, &tty) != 5)
    return 0;
  return makedev((tty >> 8) & 0xFFF, (tty & 0xFF) | ((tty >> 12) & 0xFFF00));
}

// A port that is one of this program's own terminals (standard input, output or error, or
// the controlling terminal, /dev/tty itself included) would be set raw under the user's feet.
bool own_terminal(int fd) {
  struct stat port;
  if (fstat(fd, &port) != 0 || !S_ISCHR(port.st_mode)) return false;
  if (port.st_rdev == makedev(5, 0) || port.st_rdev == controlling_terminal()) return true;
  for (int own = STDIN_FILENO; own <= STDERR_FILENO; ++own) {
    struct stat st;
    if (fstat(own, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == port.st_rdev) return true;
  }
  return false;
}

int modem(const host_calls& calls, int fd, unsigned long request, int* bits) {
  return retry_interrupted(
      [&] { return calls.modem ? calls.modem(fd, request, bits) : ioctl(fd, request, bits); });
}

// Pseudo-terminals and some adapters have no modem lines: that is not a fault.
void modem_ioctl(const host_calls& calls, int fd, unsigned long request, int bits) {
  modem(calls, fd, request, &bits);
}

// The overruns the driver counted on the device (the UART's and its own buffer's), or -1
// where it counts none (a pseudo-terminal).
long long overrun_count(const host_calls& calls, int fd) {
  if (calls.overruns) return calls.overruns(fd);
  serial_icounter_struct counts{};
  if (ioctl(fd, TIOCGICOUNT, &counts) < 0) return -1;
  return static_cast<long long>(counts.overrun) + counts.buf_overrun;
}

// A pseudo-terminal's slave (the UNIX 98 majors): it has no break and no parity to mark,
// and unmarked its input takes the line discipline's raw path, a block copied at once
// instead of a byte at a time (a flood's reads cost a good part less).
bool pseudo_terminal(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  return pseudo_terminal_major(major(st.st_rdev));
}

}  // namespace

size_t marked_input::decode(const uint8_t* in, size_t n, uint8_t* out, marked_byte* marks,
                            size_t& marked) {
  size_t count = 0;
  marked = 0;
  size_t i = 0;
  if (state_ == plain) {
    // What comes before the first \377 comes as it is: a flood's whole read, found with one
    // search and, decoded in place, not even moved.
    const void* mark = std::memchr(in, 0xFF, n);
    count = i = mark ? static_cast<size_t>(static_cast<const uint8_t*>(mark) - in) : n;
    if (out != in) std::memmove(out, in, count);
  }
  for (; i < n; ++i) {
    uint8_t b = in[i];
    switch (state_) {
      case plain:
        if (b == 0xFF)
          state_ = after_377;
        else
          out[count++] = b;
        break;
      case after_377:
        if (b == 0x00) {
          state_ = after_377_0;
          break;
        }
        if (b == 0xFF) {
          out[count++] = 0xFF;
        } else {
          // The driver sends nothing else after a lone \377: the byte is kept, marked as
          // damaged, and the \377 goes, so that a read never decodes to more than it holds
          // (the \377 may have come in the read before).
          marks[marked++] = {count, condition::bad_byte};
          out[count++] = b;
        }
        state_ = plain;
        break;
      case after_377_0:
        marks[marked++] = {count, b == 0x00 ? condition::line_break : condition::bad_byte};
        out[count++] = b;
        state_ = plain;
        break;
    }
  }
  return count;
}

host_tty::host_tty(host_calls calls) : calls_(calls) {}
host_tty::~host_tty() {
  close();
}

int host_tty::open(const std::string& path) {
  close();
  // Never the controlling terminal, and no wait for carrier.
  int fd = retry_interrupted(
      [&] { return ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); });
  if (fd < 0) return errno;
  line_termios saved;
  if (!isatty(fd) || wire::get_settings(calls_, fd, saved) < 0) {
    int err = errno == EINVAL ? ENOTTY : errno;
    ::close(fd);
    return err ? err : ENOTTY;
  }
  if (own_terminal(fd)) {
    ::close(fd);
    return EBUSY;
  }
  // The port is this run's alone: a second monitor, or a terminal program that locks, fails
  // at once instead of each getting part of the bytes.
  if (retry_interrupted([&] { return flock(fd, LOCK_EX | LOCK_NB); }) < 0) {
    int err = errno;
    ::close(fd);
    return err;
  }
  ioctl(fd, TIOCEXCL);
  fd_ = fd;
  struct stat node;
  comes_back_ = !(::lstat(path.c_str(), &node) == 0 && S_ISCHR(node.st_mode) &&
                  pseudo_terminal_major(major(node.st_rdev)));
  saved_ = saved;
  // A device without modem lines refuses this; then there are none to put back.
  saved_lines_ = -1;
  if (int bits = 0; modem(calls_, fd_, TIOCMGET, &bits) == 0) saved_lines_ = bits;

  // Nothing is ever sent on a line. Until the BIOS initialisation a canonical-mode device
  // would still echo what it receives (a pseudo-terminal echoes it back onto the line), ring
  // the bell when its buffer is full, or send XOFF, and it would edit or translate what
  // waits for the receiver: turn all of that off now. The rate and format stay as found.
  // A stand-in read delivers what a real port marks.
  marks_ = !pseudo_terminal(fd_) || calls_.read != nullptr;
  line_termios quiet = saved_;
  raw_input(quiet, marks_);
  set_settings(quiet);

  // Linux raises DTR and RTS on open; nothing is asserted before the capture starts.
  modem_ioctl(calls_, fd_, TIOCMBIC, TIOCM_DTR | TIOCM_RTS);
  return 0;
}

int host_tty::get_settings(line_termios& t) const {
  return wire::get_settings(calls_, fd_, t);
}
int host_tty::set_settings(line_termios t) const {
  return wire::set_settings(calls_, fd_, t);
}

int host_tty::initialise(const serial_format& format) {
  if (fd_ < 0) return EBADF;
  line_termios t;
  if (get_settings(t) < 0) return errno;
  programmed(t, format);
  if (set_settings(t) < 0) return errno;
  overruns_ = overrun_count(calls_, fd_);
  return 0;
}

void host_tty::programmed(line_termios& t, const serial_format& format) const {
  raw_input(t, marks_);
  t.oflag &= ~OPOST;
  t.cflag &= ~(format_bits | CRTSCTS);
  t.cflag |= format_flags(format) | CREAD | CLOCAL;
  set_line_speed(t, format.baud);
}

int host_tty::refuses(const serial_format& format) {
  if (fd_ < 0) return refused_rate | refused_format;
  // A pseudo-terminal has no line: it keeps any rate it is given, and nothing is tried on
  // it, so that its other side never sees a rate before the capture starts.
  if (pseudo_terminal(fd_) && calls_.settings == nullptr) return 0;
  line_termios now;
  if (get_settings(now) < 0) return refused_rate | refused_format;
  line_termios want = now;
  programmed(want, format);
  int refused = 0;
  line_termios got;
  if (set_settings(want) < 0 || get_settings(got) < 0) {
    // Told no outright: the rate alone in the PC's own format tells which it was.
    serial_format plain{format.baud, 8, 'N', 1};
    line_termios rate_only = now;
    programmed(rate_only, plain);
    refused = set_settings(rate_only) < 0 || get_settings(got) < 0 || line_speed(got) != format.baud
                  ? refused_rate
                  : refused_format;
  } else {
    // A driver that cannot set something sets what it can and says so in what it keeps.
    tcflag_t compared = pseudo_terminal(fd_) ? format_bits & ~(CSIZE | PARENB) : format_bits;
    if (line_speed(got) != format.baud) refused |= refused_rate;
    if ((got.cflag & compared) != (want.cflag & compared)) refused |= refused_format;
  }
  set_settings(now);
  return refused;
}

bool host_tty::overran() {
  if (overruns_ < 0) return false;
  long long now = overrun_count(calls_, fd_);
  bool more = now > overruns_;
  overruns_ = now;
  return more;
}

ssize_t host_tty::receive(uint8_t* out, size_t room, size_t& count, marked_byte* marks,
                          size_t& marked) {
  count = marked = 0;
  // An overrun counted before this read marks its first byte.
  overrun_owed_ |= overran();
  ssize_t n = calls_.read ? calls_.read(fd_, out, room) : ::read(fd_, out, room);
  if (n <= 0) return n;
  // Decoding never makes more bytes than it reads, so it works in place; the marks start one
  // place on, to leave room for the overrun's. Unmarked input is as it came.
  count = marks_ ? input_.decode(out, static_cast<size_t>(n), out, marks + 1, marked)
                 : static_cast<size_t>(n);
  if (overrun_owed_ && count > 0) {
    overrun_owed_ = false;
    if (marked > 0 && marks[1].at == 0) {
      marks[1].conditions |= condition::overrun;
    } else {
      marks[0] = {0, condition::overrun};
      ++marked;
      return n;
    }
  }
  // No overrun mark in front: the marks move down into place.
  for (size_t k = 0; k < marked; ++k) marks[k] = marks[k + 1];
  return n;
}

int host_tty::drain() {
  if (fd_ < 0) return -1;
  int last = -1;
  uint8_t block[4096];
  // Bounded, so that a line in full flow cannot hold the caller here: what comes after
  // stays for the reader.
  for (size_t taken = 0; taken < 65536;) {
    ssize_t n = retry_interrupted([&] { return ::read(fd_, block, sizeof block); });
    if (n <= 0) break;
    last = block[n - 1];
    taken += static_cast<size_t>(n);
  }
  // What comes next starts afresh; the last byte read is the mark's byte in each of the
  // marked forms.
  input_.reset();
  return last;
}

void host_tty::set_modem_lines(bool dtr, bool rts) {
  if (fd_ < 0) return;
  int on = (dtr ? TIOCM_DTR : 0) | (rts ? TIOCM_RTS : 0);
  int off = (TIOCM_DTR | TIOCM_RTS) & ~on;
  if (on) modem_ioctl(calls_, fd_, TIOCMBIS, on);
  if (off) modem_ioctl(calls_, fd_, TIOCMBIC, off);
}

uint8_t host_tty::modem_status() {
  int bits = 0;
  if (fd_ < 0 || modem(calls_, fd_, TIOCMGET, &bits) < 0) return 0;
  return static_cast<uint8_t>(((bits & TIOCM_CTS) ? 0x10 : 0) | ((bits & TIOCM_DSR) ? 0x20 : 0) |
                              ((bits & TIOCM_RI) ? 0x40 : 0) | ((bits & TIOCM_CD) ? 0x80 : 0));
}

void host_tty::put_back() {
  if (fd_ < 0) return;
  // A device that has gone away refuses these, and that is all right.
  set_settings(saved_);
  if (saved_lines_ >= 0) modem_ioctl(calls_, fd_, TIOCMSET, saved_lines_);
  ioctl(fd_, TIOCNXCL);
}

void host_tty::close() {
  if (fd_ < 0) return;
  // Nothing was sent, so there is nothing to drain: the settings go back at once.
  put_back();
  ::close(fd_);
  fd_ = -1;
}

}  // namespace wire
