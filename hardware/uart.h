#pragma once
// The 8250/16450 UART of one serial line, as much of it as the receivers and the BIOS use:
// receiver buffer, interrupt enable, divisor latch, line control, modem control and line
// status.
//
// Its baud clock is the PC's (the rate at divisor 1 is 115200) unless a program sets it
// faster, as on the serial cards with a 16C650 or 16C950 and a faster crystal, and on those
// with a clock synthesizer: as on a 16C950, an indexed control register is written with its
// index in the scratch register and its value at the line status register's address; this
// board's clock, the rate at divisor 1, is the four bytes at clock_index (lowest first).
// The line runs at that rate over the divisor, in the format of the line control register.
#include <cstdint>

#include "hardware/bios_serial.h"
#include "hardware/irq_line.h"
#include "hardware/pic.h"

namespace hardware {

// The registers and bits, the same for every UART.
struct uart_registers {
  // Register offsets from the I/O base.
  static constexpr uint8_t rbr = 0;  // receiver buffer (read), transmitter holding (write)
  static constexpr uint8_t ier = 1;
  static constexpr uint8_t iir = 2;
  static constexpr uint8_t lcr = 3;
  static constexpr uint8_t mcr = 4;
  static constexpr uint8_t lsr = 5;
  static constexpr uint8_t msr = 6;
  static constexpr uint8_t scr = 7;
  // With the divisor latch open (the line control register's top bit), the first two
  // offsets are the divisor's low and high bytes.
  static constexpr uint8_t dll = 0;
  static constexpr uint8_t dlm = 1;
  static constexpr uint8_t icr = 5;  // an indexed control register's value (write)

  static constexpr uint8_t lcr_dlab = 0x80;
  static constexpr uint8_t clock_index = 0x80;

  static constexpr uint8_t ier_rx = 0x01;  // received data available
  static constexpr uint8_t mcr_dtr = 0x01;
  static constexpr uint8_t mcr_rts = 0x02;
  static constexpr uint8_t mcr_out2 = 0x08;  // on the PC, gates the interrupt onto its IRQ line
  static constexpr uint8_t lsr_dr = 0x01;    // data ready
};

// Where a UART's interrupt output goes: a line that anything may listen to,
struct line_output {
  line_output(irq_line& l) : line(&l) {}  // NOLINT: a line is an output
  void set(bool high) const { line->set(high); }
  irq_line* line;
};
// or wired straight to an input of the PC's controller, driven without a call through a line:
// this runs twice a byte.
struct pic_output {
  pic_output(pic& p, int input) : controller(&p), bit(static_cast<uint8_t>(1u << input)) {}
  void set(bool high) const { controller->set_input(bit, high); }
  pic* controller;
  uint8_t bit;
};

template <class Output>
class basic_uart : public uart_registers {
 public:
  explicit basic_uart(Output out) : out_(out) {}
  const Output& output() const { return out_; }

  // Inline: a handler's port accesses come here for every byte.
  [[gnu::always_inline]] uint8_t read(uint8_t reg) {
    switch (reg & 7) {
      case rbr:
        if (lcr_ & lcr_dlab) [[unlikely]]
          return static_cast<uint8_t>(divisor_);
        // Reading the receiver buffer clears data ready; an empty buffer gives its last byte.
        lsr_ &= static_cast<uint8_t>(~lsr_dr);
        update_irq();
        return rbr_;
      case ier:
        if (lcr_ & lcr_dlab) [[unlikely]]
          return static_cast<uint8_t>(divisor_ >> 8);
        return ier_;
      case iir:
        // Only the received-data interrupt is modelled: 0x04 while it is pending, else 0x01.
        return (ier_ & ier_rx) && data_ready() ? 0x04 : 0x01;
      case lcr:
        return lcr_;
      case mcr:
        return mcr_;
      case lsr:
        return lsr_;
      case msr:
        return 0;
      default:
        return scr_;
    }
  }
  [[gnu::always_inline]] void write(uint8_t reg, uint8_t value) {
    switch (reg & 7) {
      case rbr:
        // The lines are only listened to: a byte for the transmitter goes nowhere.
        if (lcr_ & lcr_dlab) divisor_ = static_cast<uint16_t>((divisor_ & 0xFF00) | value);
        break;
      case ier:
        if (lcr_ & lcr_dlab) [[unlikely]] {
          divisor_ = static_cast<uint16_t>((divisor_ & 0x00FF) | value << 8);
          break;
        }
        // A handler re-arms it with the value it has, every byte: then nothing changes.
        if ((value & 0x0F) == ier_) break;
        ier_ = value & 0x0F;
        update_irq();
        break;
      case lcr:
        lcr_ = value;
        break;
      case mcr:
        mcr_ = value & 0x1F;
        update_irq();
        break;
      case scr:
        scr_ = value;
        break;
      case icr:
        if (unsigned k = scr_ - clock_index; k < 4) {
          clock_ &= ~(uint32_t{0xFF} << (8 * k));
          clock_ |= uint32_t{value} << (8 * k);
        }
        break;
      default:
        break;
    }
  }

  // Line side: a character has been received into the receiver buffer, over the one there
  // if it was not read yet (an overrun). While interrupts run, the machine hands over a byte
  // only when the buffer is empty.
  void receive(uint8_t byte) {
    rbr_ = byte;
    lsr_ |= lsr_dr;
    update_irq();
  }
  bool data_ready() const { return lsr_ & lsr_dr; }
  bool irq_level() const { return level_; }
  uint8_t modem_control() const { return mcr_; }
  // The BIOS initialisation programs the line format and the divisor.
  void set_line_control(uint8_t value) { lcr_ = value; }
  void set_divisor(uint16_t value) { divisor_ = value; }
  uint8_t line_control() const { return lcr_; }
  uint16_t divisor() const { return divisor_; }
  // The rate at divisor 1.
  uint32_t clock_rate() const { return clock_; }

 private:
  [[gnu::always_inline]] void update_irq() {
    // Without OUT2 the PC's interrupt buffer leaves the IRQ line floating low. The three
    // bits taken together without a branch: this runs twice a byte.
    static_assert(ier_rx == 1 && lsr_dr == 1 && mcr_out2 == 8);
    bool high = ier_ & lsr_ & (mcr_ >> 3) & 1;
    if (high == level_) return;
    level_ = high;
    out_.set(high);
  }

  Output out_;
  uint8_t rbr_ = 0;
  uint8_t ier_ = 0;
  uint8_t lcr_ = 0;
  uint8_t mcr_ = 0;
  uint8_t lsr_ = 0x60;  // transmitter empty: nothing is ever sent
  uint8_t scr_ = 0;
  bool level_ = false;
  uint16_t divisor_ = 0;
  uint32_t clock_ = pc_clock_rate;
};

using uart = basic_uart<line_output>;
// The PC's: COM1 and COM2 on inputs of its controller.
using pc_uart = basic_uart<pic_output>;

}  // namespace hardware
