#include "hardware/machine.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "hardware/bios_serial.h"
#include "hardware/cpu.h"
#include "hardware/signals.h"

namespace hardware {
namespace {

// The machine whose interrupt thread is running a handler on this thread: the handler's port
// accesses already hold the bus.
thread_local machine* serving = nullptr;

constexpr uint8_t first_irq_vector = 0x08;

}  // namespace

machine::machine(std::string com1, std::string com2)
    : lines_{line(pic_.input(4), 4, 0x3F8, std::move(com1)),
             line(pic_.input(3), 3, 0x2F8, std::move(com2))} {
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  // The interrupt thread must not take the terminating signals: it inherits the mask.
  signals_init();
  thread_ = std::thread([this] { run(); });
}

machine::~machine() {
  shutdown();
  ::close(wake_fd_);
  // The host devices get their settings back and are closed as the lines go.
}

void machine::shutdown() {
  {
    std::lock_guard lock(bus_);
    stopping_ = true;
  }
  kick();
  if (thread_.joinable()) thread_.join();
}

bus* machine::interrupting() {
  return serving;
}

int machine::open(unsigned number) {
  if (number < 1 || number > 2) return ENODEV;
  std::lock_guard lock(bus_);
  line& l = lines_[number - 1];
  if (l.tty.is_open()) return 0;
  if (l.path.empty()) return ENOENT;
  return l.tty.open(l.path);
}

machine::line* machine::line_at(uint16_t port) {
  for (line& l : lines_) {
    if (port >= l.base && port < l.base + 8) return &l;
  }
  return nullptr;
}

uint8_t machine::port_read(uint16_t port) {
  if (line* l = line_at(port)) return l->port.read(static_cast<uint8_t>(port - l->base));
  if (port == pic::command_port || port == pic::mask_port) return pic_.read(port);
  return 0xFF;  // nothing answers: the bus floats high
}

void machine::port_write(uint16_t port, uint8_t value) {
  if (line* l = line_at(port)) {
    uint8_t reg = static_cast<uint8_t>(port - l->base);
    uint8_t before = l->port.modem_control();
    l->port.write(reg, value);
    uint8_t after = l->port.modem_control();
    if (reg == uart::mcr && (before ^ after) & (uart::mcr_dtr | uart::mcr_rts)) {
      l->tty.set_modem_lines(after & uart::mcr_dtr, after & uart::mcr_rts);
    }
    return;
  }
  if (port == pic::command_port || port == pic::mask_port) pic_.write(port, value);
}

uint8_t machine::read(uint16_t port) {
  if (serving == this) return port_read(port);
  std::lock_guard lock(bus_);
  uint8_t value = port_read(port);
  // Reading a receiver buffer empties it for the next byte.
  if (line* l = line_at(port); l && port == l->base + uart::rbr) kick();
  return value;
}

void machine::write(uint16_t port, uint8_t value) {
  if (serving == this) {
    port_write(port, value);
    return;
  }
  std::lock_guard lock(bus_);
  port_write(port, value);
  // An enable, an unmask or an EOI may let a waiting request through.
  kick();
}

void machine::set_vector(uint8_t vector, isr handler) {
  if (serving == this) {
    vectors_[vector] = handler;
    return;
  }
  std::lock_guard lock(bus_);
  vectors_[vector] = handler;
}

isr machine::get_vector(uint8_t vector) {
  if (serving == this) return vectors_[vector];
  std::lock_guard lock(bus_);
  return vectors_[vector];
}

unsigned machine::serialcom(unsigned service, unsigned port, uint8_t data) {
  if (port > 1) return 0;
  std::unique_lock lock(bus_, std::defer_lock);
  if (serving != this) lock.lock();
  line& l = lines_[port];
  switch (service) {
    case 0:
      l.port.set_line_control(serial_init_lcr(data));
      if (l.tty.is_open()) {
        // The receiver holds one character and the next overwrites it: of what waited, the
        // last byte is in the receiver buffer with data ready, the ones before are gone as in
        // an overrun. Taken before the line is programmed, so that whatever arrives once it
        // is programmed follows that byte.
        int last = l.tty.drain();
        if (last < 0 && !l.fifo.empty()) last = l.fifo.back().byte;
        if (l.tty.initialise(serial_init_format(data)) == 0) {
          l.fifo.clear();
          if (last >= 0) l.port.receive(static_cast<uint8_t>(last));
          l.initialised = true;
          kick();
        }
      }
      [[fallthrough]];
    case 3:
      return static_cast<unsigned>(l.port.read(uart::lsr)) << 8 | l.tty.modem_status();
    default:
      // Nothing is ever sent, and the BIOS's polled receive is not used: a time-out.
      return 0x8000u | static_cast<unsigned>(l.port.read(uart::lsr)) << 8;
  }
}

void machine::receive(unsigned number, uint8_t byte) {
  if (number < 1 || number > 2) return;
  std::lock_guard lock(bus_);
  lines_[number - 1].fifo.push_back({next_seq_++, byte});
  kick();
}

// The signal thread comes here while the foreground may be opening a device: the bus keeps
// it from reading a device half opened.
void machine::put_back_devices() {
  std::lock_guard lock(bus_);
  for (line& l : lines_) l.tty.put_back();
}

bool machine::line_alive(unsigned number) {
  if (number < 1 || number > 2) return false;
  std::lock_guard lock(bus_);
  return lines_[number - 1].alive;
}

bool machine::will_interrupt(const line& l) const {
  return l.port.irq_level() && !(pic_.imr() & (1u << l.irq_number));
}

// Each empty receiver buffer takes the next byte of its line, the older read first. While
// one line's byte is on its way to the processor the other line's waits, so that the
// controller's priority cannot reorder bytes that were read one after the other; a line
// whose byte cannot interrupt (disabled, masked) holds up nobody.
void machine::refill() {
  for (;;) {
    line* next = nullptr;
    for (line& l : lines_) {
      if (l.port.data_ready() || l.fifo.empty()) continue;
      if (!next || l.fifo.front().seq < next->fifo.front().seq) next = &l;
    }
    if (!next) return;
    const line& other = next == &lines_[0] ? lines_[1] : lines_[0];
    if (other.port.data_ready() && will_interrupt(other)) return;
    next->port.receive(next->fifo.front().byte);
    next->fifo.pop_front();
  }
}

// The processor takes the pending request and runs the handler of its vector.
bool machine::serve() {
  int irq = pic_.pending();
  if (irq < 0) return false;
  pic_.acknowledge(irq);
  isr handler = vectors_[first_irq_vector + irq];
  if (handler == nullptr) {
    /* The BIOS's handler for an unexpected interrupt masks it and ends it. */
    pic_.write(pic::mask_port, static_cast<uint8_t>(pic_.imr() | (1u << irq)));
    pic_.write(pic::command_port, 0x20);
    return true;
  }
  serving = this;
  handler();
  serving = nullptr;
  return true;
}

void machine::read_device(line& l, short revents) {
  if (revents & POLLNVAL) {
    l.alive = false;
    return;
  }
  uint8_t block[read_block];
  size_t room = fifo_size - l.fifo.size();
  ssize_t n = ::read(l.tty.fd(), block, room < read_block ? room : read_block);
  if (n > 0) {
    uint64_t seq = next_seq_++;
    for (ssize_t i = 0; i < n; ++i) l.fifo.push_back({seq, block[i]});
    return;
  }
  // End of file, an I/O error, or a hang-up with nothing left to read: the device is gone,
  // and waiting on it again would only wake this thread for nothing.
  if (n == 0 || (errno != EAGAIN && errno != EINTR) || (revents & (POLLHUP | POLLERR))) {
    l.alive = false;
  }
}

void machine::kick() {
  uint64_t one = 1;
  if (::write(wake_fd_, &one, sizeof one) < 0) {
    // The counter is already non-zero: the thread wakes anyway.
  }
}

void machine::run() {
  std::vector<pollfd> fds;
  std::vector<line*> polled;
  unsigned turn = 0;
  for (;;) {
    bool ran = false;
    fds.clear();
    polled.clear();
    {
      std::lock_guard lock(bus_);
      if (stopping_) return;
      // Every byte that can reach the processor now goes, one handler run after another,
      // before the devices are looked at again: a flood costs a poll a block, not a byte.
      for (;;) {
        refill();
        if (!serve()) break;
        ran = true;
      }
      fds.push_back({wake_fd_, POLLIN, 0});
      for (line& l : lines_) {
        if (l.initialised && l.alive && l.fifo.size() < fifo_size) {
          fds.push_back({l.tty.fd(), POLLIN, 0});
          polled.push_back(&l);
        }
      }
    }
    if (ran) wake();
    // After handler runs only look: the next block may be waiting already.
    int ready = poll(fds.data(), fds.size(), ran ? 0 : -1);
    wakeups_.fetch_add(1, std::memory_order_relaxed);
    if (ready <= 0) continue;
    if (fds[0].revents & POLLIN) {
      uint64_t count;
      if (::read(wake_fd_, &count, sizeof count) < 0) {
        // Already drained.
      }
    }
    // One block from each device that has data, the first device taking turns, so that
    // neither line starves the other while its buffer drains.
    std::lock_guard lock(bus_);
    ++turn;
    for (size_t k = 0; k < polled.size(); ++k) {
      size_t i = (k + turn) % polled.size();
      if (fds[i + 1].revents) read_device(*polled[i], fds[i + 1].revents);
    }
  }
}

}  // namespace hardware
