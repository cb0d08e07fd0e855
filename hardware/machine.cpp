#include "hardware/machine.h"

#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "hardware/bios_serial.h"
#include "platform/cpu.h"
#include "platform/frame_grid.h"
#include "platform/signals.h"
#include "platform/thread.h"

namespace hardware {
namespace {

constexpr uint8_t first_irq_vector = 0x08;

// Interrupt moderation, as a real machine's controller does it: while bytes keep coming, a
// halted foreground is woken at the frame grid's tick (platform/cpu.h), well inside a display
// frame, and at once for the first bytes after a quiet spell. Every handler still runs as its
// byte comes; only the foreground's wake-up waits. At 9600 baud on both lines a byte comes
// every half millisecond, and waking the foreground for each costs more than everything else.
using clock = std::chrono::steady_clock;
// A flood stores a ring's worth well within a frame: the foreground is woken at once when
// this many bytes wait for it, so that the backlog stays far below a lap while it sleeps, and
// at high paced rates what waits unshown stays a few hundred bytes (at 9600 baud a frame
// brings thirty).
constexpr unsigned wake_batch = 256;
// How long after its tick a hold that ends there waits for a foreground that does not come.
constexpr auto tick_hold_slack = 3 * platform::frame;

// The time of one character of the line's format at its rate.
clock::duration character_time(unsigned baud, uint8_t format) {
  return std::chrono::nanoseconds(wire::character_ns(baud, format));
}

// A descriptor's registration for the interrupt thread's wait: data is what the wait reports.
bool watch_fd(int epoll_fd, int fd, uint32_t data) {
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.u32 = data;
  return epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &e) == 0;
}

// What the interrupt thread's wait reports for the kick and for the hold's timer; a line's
// device reports its number.
constexpr uint32_t kicked = 0;
constexpr uint32_t hold_expired = 3;
constexpr uint32_t look_expired = 4;
// How often a lost line's path is tried again.
constexpr long look_again_ns = 200'000'000;

}  // namespace

machine::machine(std::string com1, std::string com2, wire::host_calls calls)
    : lines_{line(pic_, 4, com1_base, std::move(com1), calls),
             line(pic_, 3, com2_base, std::move(com2), calls)} {
  if (!wakeup_.valid()) throw std::system_error(errno, std::generic_category(), "eventfd");
  // The set of descriptors waited on is kept by the kernel: a wait that comes back for every
  // byte costs no registration each time. A hold ends on a timer of its own, to the
  // microsecond: a wait's own time-out counts whole milliseconds.
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  hold_timer_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  look_timer_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  auto close_both = [this] {
    if (epoll_fd_ >= 0) ::close(epoll_fd_);
    if (hold_timer_ >= 0) ::close(hold_timer_);
    if (look_timer_ >= 0) ::close(look_timer_);
  };
  if (epoll_fd_ < 0 || hold_timer_ < 0 || look_timer_ < 0 ||
      !watch_fd(epoll_fd_, wakeup_.fd(), kicked) ||
      !watch_fd(epoll_fd_, hold_timer_, hold_expired) ||
      !watch_fd(epoll_fd_, look_timer_, look_expired)) {
    int e = errno;
    close_both();
    throw std::system_error(e, std::generic_category(), "epoll");
  }
  // The signal thread runs before the interrupt thread, which leaves the signals to it.
  platform::signals_init();
  try {
    thread_ = platform::start_thread("interrupt", [this] { run(); });
  } catch (const std::system_error&) {
    close_both();
    throw;
  }
}

machine::~machine() {
  shutdown();
  ::close(epoll_fd_);
  ::close(hold_timer_);
  ::close(look_timer_);
  // The host devices get their settings back and are closed as the lines go.
}

void machine::serve_at_halt(platform::halt_work& work) {
  if (platform::halt_work* was = halt_.exchange(&work)) was->take_back(tick_reads_);
  work.lend(tick_reads_);
}

void machine::shutdown() {
  if (platform::halt_work* work = halt_.exchange(nullptr)) work->take_back(tick_reads_);
  {
    std::lock_guard lock(bus_);
    stopping_ = true;
  }
  kick();
  if (thread_.joinable()) thread_.join();
}

const char* machine::device(unsigned number) {
  if (number < 1 || number > 2) return "";
  return lines_[number - 1].path.c_str();
}

int machine::open(unsigned number) {
  if (number < 1 || number > 2) return ENODEV;
  std::lock_guard lock(bus_);
  line& l = lines_[number - 1];
  if (l.tty.is_open()) return 0;
  if (l.path.empty()) return ENOENT;
  return l.tty.open(l.path);
}

void machine::observe(wire::read_observer* o) {
  std::lock_guard lock(bus_);
  observer_ = o;
}

unsigned machine::lost(unsigned number, bool& back) {
  back = false;
  if (number < 1 || number > 2) return 0;
  std::lock_guard lock(bus_);
  const line& l = lines_[number - 1];
  back = l.alive;
  return l.lost;
}

// The format and rate of the line as its UART's registers say.
wire::serial_format machine::register_format(const line& l) {
  return wire::line_control_format(divided_rate(l.chip.clock_rate(), l.chip.divisor()),
                                   l.chip.line_control() & line_format_bits);
}

// The host device gets what the registers say; a divisor takes effect as its latch closes,
// not byte by byte while it is written.
void machine::line_control_write(line& l, uint8_t value) {
  l.chip.write(uart::lcr, value);
  if ((value & uart::lcr_dlab) || !l.initialised) return;
  wire::serial_format format = register_format(l);
  if (format.baud == 0 || (format.baud == l.baud && (value & line_format_bits) == l.format)) return;
  if (l.tty.initialise(format) == 0) programmed(l, format);
}

void machine::programmed(line& l, const wire::serial_format& format) {
  l.baud = format.baud;
  l.format = l.chip.line_control() & line_format_bits;
  auto number = static_cast<unsigned>(&l - &lines_[0] + 1);
  if (observer_) observer_->line_programmed(number, l.path, format.baud, l.format);
}

int machine::refuses(unsigned number, unsigned baud, uint8_t line_control) {
  if (number < 1 || number > 2)
    return wire::host_tty::refused_rate | wire::host_tty::refused_format;
  std::lock_guard lock(bus_);
  return lines_[number - 1].tty.refuses(
      wire::line_control_format(baud, line_control & line_format_bits));
}

// DTR and RTS go out to the host device's modem lines.
void machine::modem_control_write(line& l, uint8_t value) {
  uint8_t before = l.chip.modem_control();
  l.chip.write(uart::mcr, value);
  uint8_t after = l.chip.modem_control();
  if ((before ^ after) & (uart::mcr_dtr | uart::mcr_rts)) {
    l.tty.set_modem_lines(after & uart::mcr_dtr, after & uart::mcr_rts);
  }
}

// A foreground access takes the bus; a handler's own accesses come on the interrupt thread,
// which holds it already.
std::unique_lock<std::mutex> machine::take_bus() {
  std::unique_lock lock(bus_, std::defer_lock);
  if (serving_ != this) lock.lock();
  return lock;
}

uint8_t machine::read(uint16_t port) {
  auto lock = take_bus();
  uint8_t value = port_read(port);
  // Reading a receiver buffer empties it for the next byte.
  if (lock.owns_lock())
    if (line* l = line_at(port); l && port == l->base + uart::rbr) kick();
  return value;
}

void machine::write(uint16_t port, uint8_t value) {
  auto lock = take_bus();
  port_write(port, value);
  // An enable, an unmask or an EOI may let a waiting request through.
  if (lock.owns_lock()) kick();
}

void machine::set_vector(uint8_t vector, handler routine) {
  auto lock = take_bus();
  vectors_[vector] = routine;
}

handler machine::get_vector(uint8_t vector) {
  auto lock = take_bus();
  return vectors_[vector];
}

unsigned machine::serialcom(unsigned service, unsigned port, uint8_t data) {
  if (port > 1) return 0;
  auto lock = take_bus();
  line& l = lines_[port];
  switch (service) {
    case 0:
      l.chip.set_divisor(serial_init_divisor(data));
      l.chip.set_line_control(serial_init_lcr(data));
      if (l.tty.is_open()) {
        // The receiver holds one character and the next overwrites it: of what waited, the
        // last byte is in the receiver buffer with data ready, the ones before are gone as in
        // an overrun. Taken before the line is programmed, so that whatever arrives once it
        // is programmed follows that byte.
        int last = l.tty.drain();
        if (last < 0 && !l.fifo.empty()) last = l.fifo.back();
        wire::serial_format format = register_format(l);
        if (l.tty.initialise(format) == 0) {
          l.fifo.clear();
          programmed(l, format);
          if (last >= 0) {
            auto byte = static_cast<uint8_t>(last);
            l.chip.receive(byte);
            if (observer_) observer_->put(port + 1, wire::wall_clock_ns(), &byte, 1, 0, false);
          }
          l.initialised = true;
          kick();
        }
      }
      [[fallthrough]];
    case 3:
      return static_cast<unsigned>(l.chip.read(uart::lsr)) << 8 | l.tty.modem_status();
    default:
      // Nothing is ever sent, and the BIOS's polled receive is not used: a time-out.
      return 0x8000u | static_cast<unsigned>(l.chip.read(uart::lsr)) << 8;
  }
}

void machine::receive(unsigned number, const uint8_t* bytes, size_t n) {
  if (number < 1 || number > 2 || n == 0) return;
  std::lock_guard lock(bus_);
  lines_[number - 1].fifo.push_back(next_seq_++, bytes, n);
  kick();
}

// The signal thread comes here while the foreground may be opening a device: the bus keeps
// it from reading a device half opened.
void machine::put_back_devices() {
  std::lock_guard lock(bus_);
  for (line& l : lines_) l.tty.put_back();
}

bool machine::will_interrupt(const line& l) const {
  return l.chip.irq_level() && !(pic_.imr() & l.chip.output().bit);
}

// Each empty receiver buffer takes the next byte of its line, the older read first. While
// one line's byte is on its way to the processor the other line's waits, so that the
// controller's priority cannot reorder bytes that were read one after the other; a line
// whose byte cannot interrupt (disabled, masked) holds up nobody.
void machine::refill() {
  for (;;) {
    line* next = nullptr;
    for (line& l : lines_) {
      if (l.chip.data_ready() || l.fifo.empty()) continue;
      if (!next || l.fifo.front_seq() < next->fifo.front_seq()) next = &l;
    }
    if (!next) return;
    const line& other = next == &lines_[0] ? lines_[1] : lines_[0];
    if (other.chip.data_ready() && will_interrupt(other)) return;
    next->chip.receive(next->fifo.front());
    next->fifo.pop_front();
    // Its byte on its way holds up the other line's: nothing more to hand over.
    if (will_interrupt(*next)) return;
  }
}

// The processor takes the pending request and runs the handler of its vector.
bool machine::serve() {
  int irq = pic_.pending();
  if (irq < 0) return false;
  pic_.acknowledge(irq);
  handler routine = vectors_[first_irq_vector + irq];
  if (routine == nullptr) {
    // The BIOS's handler for an unexpected interrupt masks it and ends it.
    pic_.write(pic::mask_port, static_cast<uint8_t>(pic_.imr() | (1u << irq)));
    pic_.write(pic::command_port, 0x20);
    return true;
  }
  routine();
  return true;
}

// Every byte that can reach the processor now goes, one handler run after another; the
// handlers' port accesses reach this machine all along. How many ran.
unsigned machine::serve_all() {
  serving_ = this;
  handler_devices = through_bus_ ? nullptr : &devices_;
  unsigned runs = 0;
  for (;;) {
    refill();
    if (!serve()) break;
    ++runs;
  }
  handler_devices = nullptr;
  serving_ = nullptr;
  return runs;
}

// When a hold of the line's next wait after a read at read_at ends (its bytes last came at
// last_bytes): false for no hold. One
// that ends less than a character after the read gathers nothing, and costs a wake-up of its
// own. Under the bus.
bool machine::hold_end(const line& l, clock::time_point read_at, clock::time_point last_bytes,
                       clock::time_point& end, bool& on_tick) const {
  auto hold = std::chrono::nanoseconds(read_hold_ns_.load(std::memory_order_relaxed));
  if (hold.count() <= 0) return false;
  clock::duration character = character_time(l.baud, l.format);
  on_tick = hold == until_tick;
  end = on_tick ? platform::next_tick(read_at + character) : read_at + hold;
  // A hold longer than half the journal's gap could join bursts that a pause parts, and
  // hold up the first byte of the next: it ends within that of the line's last bytes. Its end
  // is the timer's, to the microsecond, even where the tick comes first: the foreground wakes
  // a little after the tick.
  if (observer_) {
    end = std::min(end,
                   std::min(read_at, last_bytes) + observer_->longest_read_hold(l.baud, l.format));
    on_tick = false;
  }
  return end - read_at >= character;
}

void machine::set_read_hold(std::chrono::nanoseconds hold) {
  read_hold_ns_.store(std::max<int64_t>(0, hold.count()), std::memory_order_relaxed);
}

// One block from the device: the bytes read, or 0; more: the read brought as much as a line
// streaming faster than a hold should wait for (or filled the room), and is followed by the
// next at once.
size_t machine::read_device(line& l, uint32_t events, bool& more, bool held) {
  uint8_t block[read_block];
  wire::marked_byte marks[read_block / 2 + 2];
  size_t room = fifo_size - l.fifo.size();
  // A full FIFO leaves the device's bytes behind.
  more = room == 0;
  if (room == 0) return 0;
  size_t count = 0, marked = 0;
  ssize_t n = l.tty.receive(block, room < read_block ? room : read_block, count, marks, marked);
  if (n > 0) {
    more = static_cast<size_t>(n) >= std::min({room, read_block, streaming_read});
    uint64_t seq = next_seq_++;
    l.fifo.push_back(seq, block, count);
    if (observer_ && count > 0) {
      // The time of the read: the wire as the host saw it.
      auto number = static_cast<unsigned>(&l - &lines_[0] + 1);
      observer_->put_read(number, wire::wall_clock_ns(), block, count, marks, marked, held);
    }
    return static_cast<size_t>(n);
  }
  // End of file, an I/O error, or a hang-up with nothing left to read: the device is gone,
  // and waiting on it again would only wake this thread for nothing.
  if (n == 0 || (errno != EAGAIN && errno != EINTR) || (events & (EPOLLHUP | EPOLLERR))) lose(l);
  return 0;
}

// The line's device is closed and its path tried again on the timer, which runs only while
// a line is lost. Under the bus.
void machine::lose(line& l) {
  if (!l.alive) return;
  watch(l, false);
  l.alive = false;
  ++l.lost;
  l.tty.close();
  if (observer_)
    observer_->line_event(static_cast<unsigned>(&l - &lines_[0] + 1), wire::wall_clock_ns(),
                          wire::lost_note);
  if (!l.tty.may_come_back()) return;
  itimerspec every{};
  every.it_value.tv_nsec = every.it_interval.tv_nsec = look_again_ns;
  timerfd_settime(look_timer_, 0, &every, nullptr);
}

// A lost line whose path opens again is set up as its UART's registers say, and read on.
// Under the bus.
void machine::look_for_lost() {
  uint64_t expiries;
  while (::read(look_timer_, &expiries, sizeof expiries) > 0) {
  }
  looks_.fetch_add(1, std::memory_order_relaxed);
  bool still_lost = false;
  for (line& l : lines_) {
    if (l.alive || !l.tty.may_come_back()) continue;
    if (l.tty.open(l.path) != 0 ||
        l.tty.initialise(wire::line_control_format(l.baud, l.format)) != 0) {
      l.tty.close();
      still_lost = true;
      continue;
    }
    uint8_t mcr = l.chip.modem_control();
    l.tty.set_modem_lines(mcr & uart::mcr_dtr, mcr & uart::mcr_rts);
    l.alive = true;
    if (observer_)
      observer_->line_event(static_cast<unsigned>(&l - &lines_[0] + 1), wire::wall_clock_ns(),
                            wire::back_note);
  }
  if (!still_lost) {
    itimerspec off{};
    timerfd_settime(look_timer_, 0, &off, nullptr);
  }
}

// Waits on the line's device from now on, or no longer. A device that cannot be waited on
// is as good as gone.
void machine::watch(line& l, bool wanted) {
  int fd = wanted ? l.tty.fd() : -1;
  if (fd == l.watched) return;
  if (l.watched >= 0) epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, l.watched, nullptr);
  l.watched = -1;
  if (fd < 0) return;
  if (watch_fd(epoll_fd_, fd, &l == &lines_[0] ? 1 : 2))
    l.watched = fd;
  else
    lose(l);
}

void machine::kick() {
  wakeup_.signal();
}

// After the reads of a pass (got, more: a line's bytes, and whether it has more at once),
// which line is held next; other: the pass ended a hold for the other line's byte. A line
// that alone had bytes, a few, is held: what comes behind them is read at the hold's end. A
// line that came back empty was quiet, and is waited on again, so the first byte after a
// quiet spell is read at once. A line whose byte ended the hold of a line that streamed alone
// takes the turn, as a response follows its request, and is held at once. While both lines
// stream, one is held and the other's bytes end its hold, each taking the held line's bytes
// first: those came before it, and a wake-up reads the bytes of both lines that came since the
// last, where waking for each line's byte would cost two. Under the bus.
void machine::settle_holds(const size_t got[2], const bool more[2], bool other,
                           clock::time_point read_at) {
  const int ended = other && held_alone_ ? held_ : -1;
  const int paired = other && !held_alone_ ? held_ : -1;
  held_ = -1;
  tick_hold_ = false;
  for (int i = 0; i < 2; ++i)
    if (got[i]) last_bytes_[i] = read_at;
  for (int i = 0; i < 2 && held_ < 0; ++i) {
    const line& l = lines_[i];
    if (more[i] || !l.alive) continue;
    const clock::time_point recent = read_at - 2 * character_time(l.baud, l.format);
    bool alone = got[i] && !got[1 - i] && last_bytes_[1 - i] <= recent;
    bool taken = got[i] && ended == 1 - i;
    bool both = last_bytes_[i] > recent && last_bytes_[1 - i] > recent &&
                (paired == i || (paired < 0 && got[i] && !got[1 - i]));
    bool on_tick = false;
    if ((alone || taken || both) && hold_end(l, read_at, last_bytes_[i], hold_until_, on_tick)) {
      held_ = i;
      held_alone_ = alone;
      tick_hold_ = on_tick;
    }
  }
  // The timer is set for the new hold, or stopped after the last; either way an expiry it
  // still reports is gone. A hold that ends on the tick is the halted foreground's to end when
  // it wakes a little after it; the timer ends it only where no foreground came for a few
  // frames (one busy, or none halting), and is moved on only when the hold has come within
  // half a frame of it, not at every tick; one left later than that by an earlier, longer
  // hold is moved in. A timer that cannot be set holds nothing. A hold to the same moment as
  // the one set, as while both lines stream, needs no call.
  clock::time_point timer = hold_until_;
  if (tick_hold_)
    timer = timing_ && timer_at_ >= hold_until_ + platform::frame / 2 &&
                    timer_at_ <= hold_until_ + tick_hold_slack
                ? timer_at_
                : hold_until_ + tick_hold_slack;
  if ((held_ >= 0 || timing_) && !(held_ >= 0 && timing_ && timer == timer_at_)) {
    itimerspec at{};
    if (held_ >= 0) at.it_value = platform::as_timespec(timer.time_since_epoch());
    if (timerfd_settime(hold_timer_, TFD_TIMER_ABSTIME, &at, nullptr) != 0) held_ = -1;
    timing_ = held_ >= 0;
    timer_at_ = timer;
  }
}

// The halted foreground at its tick: a hold that ends on the tick ends here, on the thread that
// is awake for the frame anyway, and the interrupt thread sleeps on. Its bytes are read and
// their handlers run as the interrupt thread would; a line that is no longer held is handed
// back to the interrupt thread's wait. True while a hold waits for a later tick.
bool machine::tick() {
  std::lock_guard lock(bus_);
  if (stopping_ || held_ < 0 || !tick_hold_) return false;
  clock::time_point now = clock::now();
  if (now < hold_until_) return true;
  const auto i = static_cast<size_t>(held_);
  size_t got[2] = {0, 0};
  bool more[2] = {false, false};
  got[i] = read_device(lines_[i], 0, more[i], true);
  settle_holds(got, more, false, now);
  if (serve_all()) platform::wake_on_tick();
  if (held_ != static_cast<int>(i)) kick();
  return held_ >= 0 && tick_hold_;
}

void machine::run() {
  unsigned turn = 0;
  // Handler runs since the foreground's latest halt began: bytes it has not taken.
  unsigned owed = 0;
  uint64_t halts_seen = platform::halts();
  for (;;) {
    unsigned ran = 0;
    {
      std::lock_guard lock(bus_);
      if (stopping_) return;
      // Every byte that can reach the processor now goes before the devices are looked at
      // again: a flood costs a wait a block, not a byte.
      ran = serve_all();
      for (size_t i = 0; i < lines_.size(); ++i) {
        line& l = lines_[i];
        watch(l, l.initialised && l.alive && l.fifo.size() < fifo_size &&
                     static_cast<int>(i) != held_);
      }
    }
    if (ran) {
      // A foreground that halted again has taken what came before.
      if (uint64_t h = platform::halts(); h != halts_seen) {
        halts_seen = h;
        owed = 0;
      }
      owed += ran;
      if (owed >= wake_batch) {
        platform::wake();
        owed = 0;
      } else {
        platform::wake_on_tick();
      }
    }
    epoll_event ready[4];
    int n = epoll_wait(epoll_fd_, ready, 4, -1);
    wakeups_.fetch_add(1, std::memory_order_relaxed);
    uint32_t events[2] = {0, 0};
    bool expired = false;
    bool look = false;
    for (int k = 0; k < n; ++k) {
      if (ready[k].data.u32 == kicked) {
        wakeup_.clear();
      } else if (ready[k].data.u32 == hold_expired) {
        expired = true;
      } else if (ready[k].data.u32 == look_expired) {
        look = true;
      } else {
        events[ready[k].data.u32 - 1] = ready[k].events;
      }
    }
    std::lock_guard lock(bus_);
    if (look) look_for_lost();
    // An expiry seen before the foreground ended the hold at its tick belongs to that hold.
    if (expired && !(timing_ && clock::now() >= timer_at_)) expired = false;
    // A hold ends when it is over or when the other line has a byte; the held line's bytes
    // came first and are read first.
    const int held = held_;
    bool other = held >= 0 && events[1 - held] != 0;
    bool hold_over = held >= 0 && (other || expired);
    if (n <= 0 && !hold_over) continue;
    size_t got[2] = {0, 0};
    bool more[2] = {false, false};
    auto take = [&](size_t i, uint32_t ev, bool was_held) {
      got[i] = read_device(lines_[i], ev, more[i], was_held);
    };
    if (hold_over) take(static_cast<size_t>(held), 0, true);
    // One block from each device that has data, the first device taking turns, so that
    // neither line starves the other while its buffer drains.
    ++turn;
    for (size_t k = 0; k < lines_.size(); ++k) {
      size_t i = (k + turn) % lines_.size();
      if (events[i]) take(i, events[i], false);
    }
    if (held >= 0 && !hold_over) continue;
    settle_holds(got, more, other, clock::now());
  }
}

}  // namespace hardware
