#pragma once
// The stand-in PC: two UARTs (COM1 at 0x3F8 on IRQ4, COM2 at 0x2F8 on IRQ3), the 8259A, the
// interrupt vector table and the BIOS serial service, with the host's serial devices on the
// UARTs' line side and one interrupt thread that runs the handlers.
//
// The interrupt thread waits on the host devices, reads what they have in blocks into a small
// FIFO per line (the rest waits in the kernel's buffer), hands the bytes to the UARTs in the
// order in which it read them, and runs the handler of the highest-priority deliverable
// request, one at a time. It holds the bus for a handler's whole run, and every port access of
// the foreground takes the bus, as if the handler ran with interrupts disabled. A hold that
// ends on the frame grid's tick is ended by the halted foreground when it wakes for the tick,
// as a processor woken from hlt by its timer serves what is pending: the same read and the
// same handler runs, under the bus, on the foreground's thread, where the machine is lent to
// the halt (platform/halt_work.h).
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "hardware/bus.h"
#include "hardware/pic.h"
#include "hardware/ports.h"
#include "hardware/uart.h"
#include "platform/halt_work.h"
#include "platform/wake_event.h"
#include "wire/host_tty.h"
#include "wire/read_observer.h"

namespace hardware {

class machine : public bus {
 public:
  // COM1 and COM2 are the host devices at these paths, opened by open(); an empty path is a
  // port with nothing on its line. calls: what their devices call on the host.
  explicit machine(std::string com1 = {}, std::string com2 = {}, wire::host_calls calls = {});
  ~machine() override;
  machine(const machine&) = delete;
  machine& operator=(const machine&) = delete;

  // The host device of COM1 or COM2 (number 1 or 2), and its open without programming it: 0,
  // or the errno of the call that failed.
  const char* device(unsigned number) override;
  int open(unsigned number) override;
  // Whether COM1's or COM2's open device refuses a rate or line format (host_tty::refuses).
  int refuses(unsigned number, unsigned baud, uint8_t line_control) override;

  // Every read of the host devices, and each line's programming, goes to o as well from now
  // on (nullptr: to none); o outlives its observation.
  void observe(wire::read_observer* o);

  // How many times COM1's or COM2's device went away during the run, and whether it is
  // there now.
  unsigned lost(unsigned number, bool& back);

  uint8_t read(uint16_t port) override;
  void write(uint16_t port, uint8_t value) override;
  void set_vector(uint8_t vector, handler routine) override;
  handler get_vector(uint8_t vector) override;
  unsigned serialcom(unsigned service, unsigned port, uint8_t data) override;

  // The line side of COM1 or COM2: bytes arrive as if its host device had delivered them in
  // one read (as many as its buffer has room for).
  void receive(unsigned number, const uint8_t* bytes, size_t n);
  void receive(unsigned number, uint8_t byte) { receive(number, &byte, 1); }

  // The host devices' settings as found at open, put back; they stay open.
  void put_back_devices();

  // How long the interrupt side holds off its next wait on a line after a short read, so
  // that the bytes behind it come in one read, as a 16550's FIFO gathers them. By default
  // (until_tick) a hold ends on the frame grid's next tick (platform/frame_grid.h), which the
  // display's latency allows; a journal shortens it to keep its times true. Any other length
  // is a hold of its own length; zero: no hold.
  static constexpr std::chrono::nanoseconds until_tick = std::chrono::nanoseconds::max();
  void set_read_hold(std::chrono::nanoseconds hold);

  // The holds that end on the tick, lent to a halted foreground's work to end
  // (platform/halt_work.h); shutdown takes them back. Unlent, the interrupt thread's timer
  // ends them.
  void serve_at_halt(platform::halt_work& work);

  // Takes back what serve_at_halt lent, then stops and joins the interrupt thread; the
  // destructor does it too. Handlers reach the machine through the bus interface, so a class
  // derived from it calls this first in its destructor.
  void shutdown();

  // The machine whose interrupt thread is running a handler on the calling thread, else
  // nullptr: a handler's port accesses go to the machine that runs it.
  static machine* interrupting() { return serving_; }

  // A running handler's own port accesses: the interrupt thread holds the bus already, and
  // whatever they let through is served after the handler returns, so they need neither the
  // lock nor a kick, nor the bus's dispatch. Most go straight to the devices (hardware/pc.h,
  // handler_devices); these take the ones that reach the host device, and all of them on a
  // machine that routes them through the bus.
  uint8_t handler_read(uint16_t port) { return through_bus_ ? read(port) : port_read(port); }
  void handler_write(uint16_t port, uint8_t value) {
    if (through_bus_)
      write(port, value);
    else
      port_write(port, value);
  }

 protected:
  // A machine that watches the handlers' port accesses through read and write has them go
  // that way.
  void route_handlers_through_bus() {
    std::lock_guard lock(bus_);
    through_bus_ = true;
  }

 private:
  friend struct machine_probe;  // hardware/machine_probe.h
  static constexpr size_t fifo_size = 8192;
  // A line's bytes read from its device and not yet in its receiver buffer, with the read
  // each came in (it orders the bytes of both lines): fixed rings of the bytes and of the
  // reads, so a byte costs no allocation and one byte of room. A byte that finds it full is
  // lost, as in a full host buffer.
  class fifo_ring {
   public:
    bool empty() const { return count_ == 0; }
    size_t size() const { return count_; }
    uint8_t front() const { return bytes_[head_]; }
    uint64_t front_seq() const { return front_seq_; }
    uint8_t back() const { return bytes_[(head_ + count_ - 1) % fifo_size]; }
    // The bytes of read seq, as many as there is room for.
    void push_back(uint64_t seq, const uint8_t* bytes, size_t n) {
      n = std::min(n, fifo_size - count_);
      if (n == 0) return;
      size_t at = (head_ + count_) % fifo_size;
      size_t first = std::min(n, fifo_size - at);
      std::memcpy(&bytes_[at], bytes, first);
      std::memcpy(&bytes_[0], bytes + first, n - first);
      count_ += n;
      // Each read holds a byte at least, so there are never more reads than bytes.
      if (read_count_ == 0) {
        front_seq_ = seq;
        front_left_ = n;
      }
      reads_[(read_head_ + read_count_++) % fifo_size] = {seq, n};
    }
    void pop_front() {
      head_ = (head_ + 1) % fifo_size;
      --count_;
      if (--front_left_ == 0) {
        read_head_ = (read_head_ + 1) % fifo_size;
        if (--read_count_ != 0) {
          front_seq_ = reads_[read_head_].seq;
          front_left_ = reads_[read_head_].size;
        }
      }
    }
    void clear() { head_ = count_ = read_head_ = read_count_ = front_left_ = 0; }

   private:
    struct read {
      uint64_t seq;
      size_t size;  // its bytes
    };
    std::array<uint8_t, fifo_size> bytes_;
    std::array<read, fifo_size> reads_;
    size_t head_ = 0;
    size_t count_ = 0;
    size_t read_head_ = 0;
    size_t read_count_ = 0;
    // The oldest read's, kept apart: every byte handed over looks at them.
    uint64_t front_seq_ = 0;
    size_t front_left_ = 0;
  };
  struct line {
    line(pic& controller, int n, uint16_t b, std::string p, wire::host_calls calls)
        : chip({controller, n}), base(b), path(std::move(p)), tty(calls) {}
    pc_uart chip;  // the line's 8250, on its input of the controller
    uint16_t base;
    std::string path;
    wire::host_tty tty;
    fifo_ring fifo;
    bool initialised = false;  // by the BIOS: from then on its device is read
    unsigned baud = 0;         // the host device's, as the UART's registers last set it
    uint8_t format = 0x03;     // and its format, as the line control register's low bits
    bool alive = true;
    unsigned lost = 0;  // times its device went away
    int watched = -1;   // the descriptor the interrupt thread waits on, else -1
  };
  static constexpr size_t read_block = 8192;
  // A read that brings this much finds the line faster than any hold should wait for: it is
  // read on at once. A pseudo-terminal's line discipline hands over at most 4 KiB a read, and
  // held after each a line streaming alone at a high rate would be read at 4 KiB a frame,
  // and a fast adapter's line would overflow the host's buffers.
  static constexpr size_t streaming_read = 1024;
  static constexpr uint16_t com1_base = port_devices::com1_base;
  static constexpr uint16_t com2_base = port_devices::com2_base;

  std::unique_lock<std::mutex> take_bus();
  line* line_at(uint16_t port) {
    if (pc_uart* u = devices_.uart_at(port)) return u == &lines_[0].chip ? &lines_[0] : &lines_[1];
    return nullptr;
  }
  // Every port access, the foreground's and a handler's, decoded by devices_.
  uint8_t port_read(uint16_t port) { return devices_.read(port); }
  void port_write(uint16_t port, uint8_t value) {
    if (!devices_.write(port, value)) {
      if ((port & 7) == uart::mcr)
        modem_control_write(*line_at(port), value);
      else
        line_control_write(*line_at(port), value);
    }
  }
  static constexpr uint8_t line_format_bits = 0x3F;
  static wire::serial_format register_format(const line& l);
  void modem_control_write(line& l, uint8_t value);
  void line_control_write(line& l, uint8_t value);
  void programmed(line& l, const wire::serial_format& format);
  bool will_interrupt(const line& l) const;
  void refill();
  bool serve();
  unsigned serve_all();
  size_t read_device(line& l, uint32_t events, bool& more, bool held = false);
  bool hold_end(const line& l, std::chrono::steady_clock::time_point read_at,
                std::chrono::steady_clock::time_point last_bytes,
                std::chrono::steady_clock::time_point& end, bool& on_tick) const;
  void settle_holds(const size_t got[2], const bool more[2], bool other,
                    std::chrono::steady_clock::time_point read_at);
  bool tick();
  void watch(line& l, bool wanted);
  void lose(line& l);
  void look_for_lost();
  void kick();
  void run();

  static inline thread_local machine* serving_ = nullptr;

  std::mutex bus_;
  pic pic_;
  std::array<line, 2> lines_;
  port_devices devices_{&lines_[0].chip, &lines_[1].chip, &pic_};
  std::array<handler, 256> vectors_{};
  uint64_t next_seq_ = 0;
  bool stopping_ = false;
  platform::wake_event wakeup_;  // ends the interrupt thread's wait
  int epoll_fd_ = -1;
  int hold_timer_ = -1;  // a timerfd: its expiry ends a hold
  int look_timer_ = -1;  // a timerfd, set only while a line is lost: its path is tried again
  // The holds, under the bus: the interrupt thread ends them, or the halted foreground at its
  // tick. The line whose next wait is held off after a short read, else -1. One line at most:
  // the other is waited on, and its first byte ends the hold, so the order across the lines
  // stays the order in which the bytes came.
  int held_ = -1;
  std::chrono::steady_clock::time_point hold_until_{};
  bool held_alone_ = false;  // the hold was taken while the other line was quiet
  bool tick_hold_ = false;   // it ends on the frame grid's tick: the foreground's to end
  bool timing_ = false;      // the hold's timer is set
  std::chrono::steady_clock::time_point timer_at_{};  // to this
  // Each line's last read that brought bytes.
  std::chrono::steady_clock::time_point last_bytes_[2] = {
      std::chrono::steady_clock::time_point::min(), std::chrono::steady_clock::time_point::min()};
  std::atomic<uint64_t> wakeups_{0};
  std::atomic<uint64_t> looks_{0};
  wire::read_observer* observer_ = nullptr;  // under the bus
  bool through_bus_ = false;                 // under the bus
  std::atomic<int64_t> read_hold_ns_{until_tick.count()};
  std::thread thread_;
  // What serve_at_halt lends, and to whom.
  struct tick_reads final : platform::halt_work::device_reads {
    machine& pc;
    explicit tick_reads(machine& m) : pc(m) {}
    bool serve_tick() override { return pc.tick(); }
  } tick_reads_{*this};
  std::atomic<platform::halt_work*> halt_{nullptr};
};

}  // namespace hardware
