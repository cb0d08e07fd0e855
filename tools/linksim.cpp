// linksim: stands for a monitored RS-232 link. Each direction of the link is the master side
// of a pseudo-terminal; its slave is what twintap opens as COM1 (line 1, the terminal's
// transmit side) or COM2 (line 2, the modem's). With --devices it writes to two serial devices
// instead, for a bench with real cables. `linksim --check FILE` checks a capture of the
// pattern.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "tools/any_rate.h"
#include "tools/pattern.h"

namespace {

using nanos = int64_t;
constexpr nanos second = 1'000'000'000;
constexpr nanos millisecond = 1'000'000;
constexpr nanos never = std::numeric_limits<nanos>::max();

// One character's bit times: start bit, data bits, parity bit, stop bits; ten on an 8N1
// line (--format sets them).
int64_t bits_per_byte = 10;
// The most generated for a line in one turn, so both lines take turns.
constexpr size_t turn_bytes = 16384;
// A line that has fallen this far behind its schedule (nobody read it) starts again from now
// rather than sending the backlog faster than its rate.
constexpr nanos max_lag = 50 * millisecond;
// After the last byte, how long the readers' queues must stay empty before the end: a
// pseudo-terminal drops what its slave has not read when its master closes.
constexpr nanos drained_for = 100 * millisecond;
constexpr nanos drain_poll = 10 * millisecond;
// How often the lines' rate is looked at while the link waits for the reader to set it.
constexpr nanos rate_poll = 10 * millisecond;
// A blocked line is tried again this often even without POLLOUT, so that a flood goes on
// where the master's wake-up does not come (seen once under TSan: a line stood a minute).
constexpr nanos blocked_retry = 20 * millisecond;

const char usage_text[] =
    "Usage: linksim [--mode conversation|pattern|paced] [--baud N] [--bytes N] [--seconds N]\n"
    "               [--env-file PATH] [--parity] [--format F] [--wait-for-rate]\n"
    "               [--devices A B]\n"
    "       linksim --check FILE\n"
    "Stands for both directions of a serial link: two pseudo-terminals to use as COM1 and\n"
    "COM2, named on one line \"TWINTAP_COM1=... TWINTAP_COM2=...\" once they are ready.\n"
    "  --mode M         conversation (default): a terminal and a modem, paced at the baud rate;\n"
    "                   pattern: a checkable pattern, as fast as the lines take it;\n"
    "                   paced: the pattern at the baud rate\n"
    "  --baud N         line rate, any that the lines take (default 9600)\n"
    "  --format F       line format, such as 8N1 (the default), 8E1 or 7O2: the bit times a\n"
    "                   byte is paced at, and a device's format (a pseudo-terminal has none)\n"
    "  --bytes N        end after N bytes on each line, once the reader has taken them\n"
    "  --seconds N      end after N seconds\n"
    "  --env-file PATH  also write the COM1/COM2 line to PATH when the lines are ready\n"
    "  --parity         7 data bits and a parity bit: odd on line 1, even on line 2\n"
    "  --wait-for-rate  send nothing until the reader has set both lines to --baud, as\n"
    "                   twintap does when its capture starts\n"
    "  --devices A B    write line 1 to device A and line 2 to device B (raw, at --baud in\n"
    "                   --format)\n"
    "                   instead of pseudo-terminals\n"
    "  --check FILE     check a capture of the pattern: exit 0 if neither line has a gap\n"
    "  --help           show this and exit\n";

enum class mode { conversation, pattern, paced };

struct options {
  mode kind = mode::conversation;
  uint64_t baud = 9600;
  uint64_t bytes = 0;  // 0: no end by count
  double seconds = 0;  // 0: no end by time
  std::string env_file;
  bool parity = false;
  // --format: data bits, parity (N, O, E, M, S) and stop bits.
  int data_bits = 8;
  char format_parity = 'N';
  int stop_bits = 1;
  bool wait_for_rate = false;
  std::string device[2];
  bool devices = false;
  std::string check;
};

volatile sig_atomic_t stop_signal = 0;
void on_signal(int sig) {
  stop_signal = sig;
}

nanos now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * second + ts.tv_nsec;
}

// The time at which byte k of a line paced at `baud` starts, from the line's start: rounded
// up, so that bytes_by counts the byte at that time.
nanos byte_time(uint64_t k, uint64_t baud) {
  unsigned __int128 bit_nanos = static_cast<unsigned __int128>(k) * bits_per_byte * second;
  return static_cast<nanos>((bit_nanos + baud - 1) / baud);
}

// How many bytes of a line paced at `baud` have started by `t` after its start.
uint64_t bytes_by(nanos t, uint64_t baud) {
  if (t < 0) return 0;
  return static_cast<uint64_t>(static_cast<unsigned __int128>(t) * baud /
                               (bits_per_byte * second)) +
         1;
}

// ---- the conversation: one cycle of a terminal talking to a modem, and then to a host ----

struct timed_byte {
  nanos at;
  uint8_t value;
};

struct script {
  std::vector<timed_byte> line[2];
  nanos cycle = 0;
};

class script_writer {
 public:
  explicit script_writer(uint64_t baud) : baud_(baud) {}

  // How a line-2 party echoes what is typed on line 1.
  enum class echo { modem, host, hidden };

  void pause(nanos ms) { cursor_ += ms * millisecond; }

  // `text` on line `n` (0 or 1) after `delay` ms, at the line rate.
  void say(int n, std::string_view text, nanos delay = 0) {
    cursor_ = put(n, cursor_ + delay * millisecond, text);
  }

  // A person typing `text` on line 1, each key echoed on line 2.
  void type(std::string_view text, echo how) {
    for (char c : text) {
      nanos at = cursor_ + keystroke();
      nanos sent = put(0, at, std::string_view(&c, 1));
      std::string back(1, c);
      if (c == '\r' && how != echo::modem)
        back = "\r\n";
      else if (how == echo::hidden)
        back.clear();
      // The far side answers a millisecond after the whole character has arrived.
      if (!back.empty()) put(1, sent + millisecond, back);
      cursor_ = at;
    }
    cursor_ = std::max(free_[0], free_[1]);
  }

  script done(nanos rest_ms) {
    s_.cycle = std::max(free_[0], free_[1]) + rest_ms * millisecond;
    return std::move(s_);
  }

 private:
  nanos put(int n, nanos at, std::string_view text) {
    nanos start = std::max(at, free_[n]);
    for (size_t i = 0; i < text.size(); ++i)
      s_.line[n].push_back({start + byte_time(i, baud_), static_cast<uint8_t>(text[i])});
    free_[n] = start + byte_time(text.size(), baud_);
    return free_[n];
  }

  // 80 to 240 ms between keys, from a fixed sequence so every cycle reads the same.
  nanos keystroke() {
    seed_ = seed_ * 1103515245u + 12345u;
    return (80 + (seed_ >> 16) % 160) * millisecond;
  }

  uint64_t baud_;
  uint32_t seed_ = 2024;
  nanos cursor_ = 0;
  nanos free_[2] = {0, 0};
  script s_;
};

script conversation(uint64_t baud) {
  using echo = script_writer::echo;
  script_writer w(baud);
  const int modem = 1;
  w.pause(300);
  w.type("AT\r", echo::modem);
  w.say(modem, "\r\nOK\r\n", 20);
  w.pause(700);
  w.type("ATZ\r", echo::modem);
  w.say(modem, "\r\nOK\r\n", 250);
  w.pause(900);
  w.type("ATDT5551234\r", echo::modem);
  w.say(modem, "\r\nCONNECT " + std::to_string(baud) + "\r\n", 3000);
  w.say(modem, "\r\nHarbour Lights BBS\r\n\r\nlogin: ", 1200);
  w.pause(1500);
  w.type("guest\r", echo::host);
  w.say(modem, "Password: ", 150);
  w.pause(1200);
  w.type("sailor\r", echo::hidden);
  w.say(modem, "Last login: Tue Mar  4 21:17:02 from ttyS1\r\n$ ", 600);
  w.pause(2000);
  w.type("ls\r", echo::host);
  w.say(modem, "README  files  mail\r\n$ ", 80);
  w.pause(1800);
  w.type("exit\r", echo::host);
  w.say(modem, "logout\r\n", 100);
  // The escape wants a second of silence on both sides of it.
  w.pause(1000);
  w.say(0, "+++");
  w.say(modem, "\r\nOK\r\n", 1000);
  w.pause(600);
  w.type("ATH\r", echo::modem);
  w.say(modem, "\r\nNO CARRIER\r\n", 200);
  return w.done(4000);
}

// ---- the lines ----

enum class parity { none, odd, even };

uint8_t with_parity(uint8_t b, parity p) {
  if (p == parity::none) return b;
  b &= 0x7F;
  bool odd_ones = std::popcount(b) & 1;
  bool bit = p == parity::odd ? !odd_ones : odd_ones;
  return static_cast<uint8_t>(b | (bit ? 0x80 : 0));
}

struct line {
  int number = 0;  // 1 or 2
  int fd = -1;     // the pseudo-terminal's master, or the device
  int hold = -1;   // our own descriptor of the slave
  std::string path;
  bool device = false;
  termios saved{};
  bool restore = false;

  pattern::generator gen{pattern::line1_seed};
  parity par = parity::none;
  uint64_t made = 0;     // bytes produced, pending ones included
  uint64_t written = 0;  // bytes the line has taken
  std::vector<uint8_t> pending;
  size_t off = 0;
  nanos slip = 0;  // how far its schedule has been moved on, when nobody read it
  bool blocked = false;
};

struct simulator {
  options opt;
  line lines[2];
  script conv;
  nanos start = 0;
  bool failed = false;
};

int retry_ioctl(int fd, unsigned long request, int* value) {
  int r;
  do r = ioctl(fd, request, value);
  while (r < 0 && errno == EINTR);
  return r;
}

bool set_nonblocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// With --wait-for-rate the slaves start at a rate that is not --baud, so that only the
// reader's own setting of --baud starts the link.
speed_t idle_speed(uint64_t baud) {
  return baud == 50 ? B75 : B50;
}

bool open_pty(line& l, speed_t speed) {
  l.fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  char name[128];
  if (l.fd < 0 || grantpt(l.fd) != 0 || unlockpt(l.fd) != 0 ||
      ptsname_r(l.fd, name, sizeof name) != 0 || !set_nonblocking(l.fd)) {
    std::fprintf(stderr, "linksim: cannot open a pseudo-terminal: %s\n", std::strerror(errno));
    return false;
  }
  l.path = name;
  // Holding the slave open keeps the pair up while the reader closes and opens it again, and
  // the master's writes queue for the reader instead of failing. Raw, so the slave neither
  // echoes the traffic back nor translates it.
  l.hold = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  termios t;
  if (l.hold < 0 || tcgetattr(l.hold, &t) != 0) {
    std::fprintf(stderr, "linksim: cannot open %s: %s\n", name, std::strerror(errno));
    return false;
  }
  cfmakeraw(&t);
  if (speed != B0) cfsetspeed(&t, speed);
  tcsetattr(l.hold, TCSANOW, &t);
  return true;
}

// Any rate, read and set as termios2 has it, where the B constants end.
bool rate_is(const line& l, uint64_t baud) {
  uint64_t in = 0, out = 0;
  return tools::line_rates(l.hold, in, out) && in == baud && out == baud;
}

tcflag_t format_flags(const options& opt) {
  tcflag_t flags = opt.data_bits == 5   ? CS5
                   : opt.data_bits == 6 ? CS6
                   : opt.data_bits == 7 ? CS7
                                        : CS8;
  if (opt.format_parity != 'N') flags |= PARENB;
  if (opt.format_parity == 'O' || opt.format_parity == 'M') flags |= PARODD;
  if (opt.format_parity == 'M' || opt.format_parity == 'S') flags |= CMSPAR;
  if (opt.stop_bits == 2) flags |= CSTOPB;
  return flags;
}

bool open_device(line& l, const std::string& path, const options& opt) {
  uint64_t baud = opt.baud;
  l.path = path;
  l.device = true;
  do l.fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  while (l.fd < 0 && errno == EINTR);
  if (l.fd < 0 || tcgetattr(l.fd, &l.saved) != 0) {
    std::fprintf(stderr, "linksim: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  l.restore = true;
  termios t = l.saved;
  cfmakeraw(&t);
  t.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
  t.c_cflag |= format_flags(opt) | CREAD | CLOCAL;
  t.c_iflag &= ~(IXON | IXOFF | IXANY);
  if (tcsetattr(l.fd, TCSANOW, &t) != 0 || !tools::set_line_rate(l.fd, baud)) {
    std::fprintf(stderr, "linksim: cannot set %s to %" PRIu64 " baud %d%c%d: %s\n", path.c_str(),
                 baud, opt.data_bits, opt.format_parity, opt.stop_bits, std::strerror(errno));
    return false;
  }
  return true;
}

// On a stop, what the device still holds is dropped, so the close does not wait for it.
void close_line(line& l, bool flush) {
  if (l.fd >= 0) {
    if (l.device) {
      if (flush) tcflush(l.fd, TCOFLUSH);
      if (l.restore) tcsetattr(l.fd, TCSANOW, &l.saved);
    }
    close(l.fd);
    l.fd = -1;
  }
  if (l.hold >= 0) close(l.hold);
  l.hold = -1;
}

// Written under another name and renamed, so a reader never sees half of it.
bool write_env_file(const std::string& path, const std::string& text) {
  std::string tmp = path + ".XXXXXX";
  int fd = mkstemp(tmp.data());
  if (fd < 0) {
    std::fprintf(stderr, "linksim: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  fchmod(fd, 0644);
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = close(fd) == 0 && ok;
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    std::fprintf(stderr, "linksim: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

// ---- what a line sends, and when ----

uint64_t limit_of(const simulator& k) {
  return k.opt.bytes ? k.opt.bytes : std::numeric_limits<uint64_t>::max();
}

// When byte `i` of line `l` of the conversation is due (before any slip).
nanos conversation_time(const simulator& k, const line& l, uint64_t i) {
  const auto& bytes = k.conv.line[l.number - 1];
  return k.start + static_cast<nanos>(i / bytes.size()) * k.conv.cycle + bytes[i % bytes.size()].at;
}

uint8_t conversation_byte(const simulator& k, const line& l, uint64_t i) {
  const auto& bytes = k.conv.line[l.number - 1];
  return bytes[i % bytes.size()].value;
}

// Bytes per wake-up in paced mode: about a millisecond's worth, at least one.
uint64_t batch_of(uint64_t baud) {
  return std::max<uint64_t>(1, baud / bits_per_byte / 1000);
}

// A late schedule moves on: both lines of the conversation together, so the exchange stays
// in order; a paced line on its own.
void catch_up(simulator& k, line& l, nanos due, nanos t) {
  if (due >= t - max_lag) return;
  nanos late = t - due;
  if (k.opt.kind == mode::conversation) {
    for (line& other : k.lines) other.slip += late;
  } else {
    l.slip += late;
  }
}

// How many bytes line `l` is to send by `t`.
uint64_t due_count(simulator& k, line& l, nanos t) {
  uint64_t room = std::min<uint64_t>(turn_bytes, limit_of(k) - l.made);
  switch (k.opt.kind) {
    case mode::pattern:
      return room;
    case mode::paced: {
      catch_up(k, l, k.start + l.slip + byte_time(l.made, k.opt.baud), t);
      uint64_t by = bytes_by(t - k.start - l.slip, k.opt.baud);
      return by > l.made ? std::min(room, by - l.made) : 0;
    }
    case mode::conversation: {
      catch_up(k, l, conversation_time(k, l, l.made) + l.slip, t);
      uint64_t n = 0;
      while (n < room && conversation_time(k, l, l.made + n) + l.slip <= t) ++n;
      return n;
    }
  }
  return 0;
}

// When line `l` next has bytes to send, if it has none now.
nanos next_due(const simulator& k, const line& l) {
  switch (k.opt.kind) {
    case mode::pattern:
      return 0;
    case mode::paced:
      return k.start + l.slip + byte_time(l.made + batch_of(k.opt.baud) - 1, k.opt.baud);
    case mode::conversation:
      return conversation_time(k, l, l.made) + l.slip;
  }
  return never;
}

void produce(simulator& k, line& l, uint64_t n) {
  l.pending.resize(n);
  l.off = 0;
  for (uint64_t i = 0; i < n; ++i) {
    uint8_t b =
        k.opt.kind == mode::conversation ? conversation_byte(k, l, l.made + i) : l.gen.next();
    l.pending[i] = with_parity(b, l.par);
  }
  l.made += n;
}

// Writes what is pending until the line takes no more. False on a failed line.
bool send(line& l) {
  while (l.off < l.pending.size()) {
    ssize_t n = write(l.fd, l.pending.data() + l.off, l.pending.size() - l.off);
    if (n > 0) {
      l.off += static_cast<size_t>(n);
      l.written += static_cast<uint64_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      l.blocked = true;
      return true;
    } else {
      std::fprintf(stderr, "linksim: line %d (%s): %s\n", l.number, l.path.c_str(),
                   n < 0 ? std::strerror(errno) : "write took nothing");
      return false;
    }
  }
  l.blocked = false;
  l.pending.clear();
  l.off = 0;
  return true;
}

// Whatever comes back (a device's loop-back, a reader that writes) is read and dropped, so
// it never fills a buffer that could hold up the traffic.
void discard_input(line& l) {
  char buf[4096];
  while (read(l.fd, buf, sizeof buf) > 0) {
  }
}

// Has the reader taken everything that was written?
bool drained(const line& l) {
  int queued = 0;
  if (l.device) return retry_ioctl(l.fd, TIOCOUTQ, &queued) == 0 && queued == 0;
  return retry_ioctl(l.hold, FIONREAD, &queued) == 0 && queued == 0;
}

class waiter {
 public:
  waiter() : timer_(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)) {
    sigset_t block;
    sigemptyset(&block);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&block, sig);
    sigprocmask(SIG_BLOCK, &block, &unblocked_);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigdelset(&unblocked_, sig);
  }
  ~waiter() {
    if (timer_ >= 0) close(timer_);
  }
  bool ok() const { return timer_ >= 0; }

  // Sleeps until the absolute time `until`, a line's room for more (POLLOUT for a blocked
  // line) or a signal; the signals are let in only here, so none is missed between turns.
  // False if a device reports a failure.
  bool wait(simulator& k, nanos until) {
    pollfd fds[3];
    fds[0] = {timer_, POLLIN, 0};
    for (int n = 0; n < 2; ++n) {
      line& l = k.lines[n];
      fds[n + 1] = {l.fd, static_cast<short>(POLLIN | (l.blocked ? POLLOUT : 0)), 0};
    }
    itimerspec at{};
    nanos t = now();
    timespec zero{0, 0};
    const timespec* timeout = nullptr;
    if (until <= t) {
      timeout = &zero;
    } else if (until != never) {
      at.it_value = {static_cast<time_t>(until / second), static_cast<long>(until % second)};
      timerfd_settime(timer_, TFD_TIMER_ABSTIME, &at, nullptr);
    }
    int r = ppoll(fds, 3, timeout, &unblocked_);
    if (r < 0) return true;  // a signal: the caller looks at it
    if (fds[0].revents & POLLIN) {
      uint64_t expired;
      [[maybe_unused]] ssize_t n = read(timer_, &expired, sizeof expired);
    }
    itimerspec off{};
    timerfd_settime(timer_, 0, &off, nullptr);
    for (int n = 0; n < 2; ++n) {
      line& l = k.lines[n];
      short ev = fds[n + 1].revents;
      if (ev & POLLIN) discard_input(l);
      if (l.device && (ev & (POLLERR | POLLHUP | POLLNVAL))) {
        std::fprintf(stderr, "linksim: line %d (%s): the device failed\n", l.number,
                     l.path.c_str());
        return false;
      }
    }
    return true;
  }

 private:
  int timer_;
  sigset_t unblocked_;
};

// Runs the link until its bytes are sent and read, its time is up or a signal comes. False
// if a line failed.
bool run(simulator& k) {
  waiter w;
  if (!w.ok()) {
    std::fprintf(stderr, "linksim: cannot make a timer: %s\n", std::strerror(errno));
    return false;
  }
  k.start = now();
  nanos end = k.opt.seconds > 0 ? k.start + static_cast<nanos>(k.opt.seconds * second) : never;
  uint64_t limit = limit_of(k);

  // A monitor sets the rate when its capture starts: what the link said before that would be
  // lost to it, so the conversation begins then, from its first byte.
  if (k.opt.wait_for_rate) {
    while (!rate_is(k.lines[0], k.opt.baud) || !rate_is(k.lines[1], k.opt.baud)) {
      if (stop_signal) return true;
      nanos t = now();
      if (t >= end) return true;
      if (!w.wait(k, std::min(end, t + rate_poll))) return false;
    }
    k.start = now();
  }

  // Sending.
  for (;;) {
    if (stop_signal) return true;
    nanos t = now();
    if (t >= end) return true;
    nanos wake = end;
    bool done = true;
    for (line& l : k.lines) {
      if (!l.blocked && l.pending.empty() && l.made < limit) {
        uint64_t n = due_count(k, l, t);
        if (n) produce(k, l, n);
      }
      if (!l.pending.empty() && !l.blocked && !send(l)) return false;
      if (l.made < limit || !l.pending.empty()) done = false;
      if (!l.blocked && l.pending.empty() && l.made < limit) wake = std::min(wake, next_due(k, l));
    }
    if (done) break;
    for (const line& l : k.lines)
      if (l.blocked) wake = std::min(wake, t + blocked_retry);
    if (!w.wait(k, wake)) return false;
    // A blocked line is tried again on the next turn; a write that still takes nothing sets
    // it blocked again.
    for (line& l : k.lines) l.blocked = false;
  }

  // Draining: the reader is to have everything before the masters close.
  nanos empty_since = never;
  for (;;) {
    if (stop_signal) return true;
    nanos t = now();
    if (t >= end) return true;
    if (drained(k.lines[0]) && drained(k.lines[1])) {
      if (empty_since == never) empty_since = t;
      if (t - empty_since >= drained_for) return true;
    } else {
      empty_since = never;
    }
    if (!w.wait(k, std::min(end, t + drain_poll))) return false;
  }
}

// ---- the command line ----

bool parse_count(const char* s, uint64_t& out) {
  if (!s || !*s || *s == '-' || *s == '+') return false;
  char* end;
  errno = 0;
  unsigned long long v = std::strtoull(s, &end, 10);
  if (errno || *end || v == 0) return false;
  out = v;
  return true;
}

bool parse_seconds(const char* s, double& out) {
  if (!s || !*s) return false;
  char* end;
  errno = 0;
  double v = std::strtod(s, &end);
  if (errno || *end || !(v > 0) || v > 1e9) return false;
  out = v;
  return true;
}

// 0: run; 1: --help; 2: a bad command line (already reported).
int parse(int argc, char** argv, options& opt) {
  auto bad = [](const std::string& why) {
    std::fprintf(stderr, "linksim: %s\n%s", why.c_str(), usage_text);
    return 2;
  };
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--help") {
      return 1;
    } else if (a == "--mode") {
      const char* v = value();
      std::string m = v ? v : "";
      if (m == "conversation")
        opt.kind = mode::conversation;
      else if (m == "pattern")
        opt.kind = mode::pattern;
      else if (m == "paced")
        opt.kind = mode::paced;
      else
        return bad("--mode takes conversation, pattern or paced");
    } else if (a == "--baud") {
      if (!parse_count(value(), opt.baud) || opt.baud > 100'000'000)
        return bad("--baud takes a rate from 1 to 100000000");
    } else if (a == "--bytes") {
      if (!parse_count(value(), opt.bytes)) return bad("--bytes takes a count above 0");
    } else if (a == "--seconds") {
      if (!parse_seconds(value(), opt.seconds)) return bad("--seconds takes a time above 0");
    } else if (a == "--env-file") {
      const char* v = value();
      if (!v || !*v) return bad("--env-file takes a path");
      opt.env_file = v;
    } else if (a == "--parity") {
      opt.parity = true;
    } else if (a == "--format") {
      const char* v = value();
      std::string f = v ? v : "";
      char p =
          f.size() == 3 ? static_cast<char>(std::toupper(static_cast<unsigned char>(f[1]))) : 0;
      if (f.size() != 3 || f[0] < '5' || f[0] > '8' ||
          std::string_view("NOEMS").find(p) == std::string_view::npos || p == 0 ||
          (f[2] != '1' && f[2] != '2'))
        return bad(
            "--format takes data bits 5 to 8, parity N, O, E, M or S and stop bits 1 or 2, such as "
            "8E1");
      opt.data_bits = f[0] - '0';
      opt.format_parity = p;
      opt.stop_bits = f[2] - '0';
    } else if (a == "--wait-for-rate") {
      opt.wait_for_rate = true;
    } else if (a == "--devices") {
      const char* d1 = value();
      const char* d2 = value();
      if (!d1 || !d2) return bad("--devices takes two devices");
      opt.device[0] = d1;
      opt.device[1] = d2;
      opt.devices = true;
    } else if (a == "--check") {
      const char* v = value();
      if (!v) return bad("--check takes a capture file");
      opt.check = v;
    } else {
      return bad("unknown option " + a);
    }
  }
  if (opt.devices && !opt.env_file.empty())
    return bad("--env-file names pseudo-terminals; with --devices there are none");
  if (opt.devices && opt.wait_for_rate)
    return bad("--wait-for-rate waits for a reader of pseudo-terminals; --devices sets the rate");
  if ((opt.devices || opt.wait_for_rate) && opt.baud > UINT32_MAX)
    return bad("--baud " + std::to_string(opt.baud) + " is not a rate a serial device can take");
  bits_per_byte = 1 + opt.data_bits + (opt.format_parity != 'N') + opt.stop_bits;
  return 0;
}

int check_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "linksim: cannot read %s: %s\n", path.c_str(), std::strerror(errno));
    return 2;
  }
  // Read as it goes: a journal of any length takes no more memory than a capture.
  pattern::capture_check check;
  std::vector<char> block(1 << 16);
  while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0)
    check.feed({reinterpret_cast<const uint8_t*>(block.data()), static_cast<size_t>(in.gcount())});
  if (in.bad()) {
    std::fprintf(stderr, "linksim: cannot read %s\n", path.c_str());
    return 2;
  }
  pattern::capture_report c = check.result();
  for (int n = 0; n < 2; ++n) {
    std::string where;
    const pattern::report& r = c.line[n];
    if (!r.ok() && r.kind != pattern::fault::empty)
      where = ", offset " + std::to_string(c.offset[n]) + " in the file";
    std::printf("line %d: %s%s\n", n + 1, pattern::describe(r).c_str(), where.c_str());
  }
  return c.ok() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  simulator k;
  int parsed = parse(argc, argv, k.opt);
  if (parsed == 1) {
    std::fputs(usage_text, stdout);
    return 0;
  }
  if (parsed == 2) return 2;
  if (!k.opt.check.empty()) return check_file(k.opt.check);

  // A reader of our standard output that has gone away must not end us before the summary.
  signal(SIGPIPE, SIG_IGN);
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);

  if (k.opt.kind == mode::conversation) k.conv = conversation(k.opt.baud);
  for (int n = 0; n < 2; ++n) {
    line& l = k.lines[n];
    l.number = n + 1;
    l.gen = pattern::generator(n == 0 ? pattern::line1_seed : pattern::line2_seed);
    if (k.opt.parity) l.par = n == 0 ? parity::odd : parity::even;
  }

  bool ok = true;
  for (int n = 0; n < 2 && ok; ++n) {
    line& l = k.lines[n];
    ok = k.opt.devices ? open_device(l, k.opt.device[n], k.opt)
                       : open_pty(l, k.opt.wait_for_rate ? idle_speed(k.opt.baud) : B0);
  }
  bool env_written = false;
  if (ok && !k.opt.devices) {
    std::string names =
        "TWINTAP_COM1=" + k.lines[0].path + " TWINTAP_COM2=" + k.lines[1].path + "\n";
    ok = k.opt.env_file.empty() || (env_written = write_env_file(k.opt.env_file, names));
    if (ok) {
      std::fputs(names.c_str(), stdout);
      std::fflush(stdout);
    }
  }
  bool ran = ok;
  if (ok) ok = run(k);
  for (line& l : k.lines) close_line(l, stop_signal != 0 || !ok);
  // The names are gone with the pseudo-terminals; a later pair may get them.
  if (env_written) unlink(k.opt.env_file.c_str());

  if (!ran) return 1;
  std::printf("linksim: wrote %" PRIu64 " bytes on line 1 and %" PRIu64 " bytes on line 2\n",
              k.lines[0].written, k.lines[1].written);
  std::fflush(stdout);
  return ok ? 0 : 1;
}
