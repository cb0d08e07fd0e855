#pragma once
// The 8250/16450 UART of one serial line, as much of it as the receivers and the BIOS use:
// receiver buffer, interrupt enable, line control, modem control and line status.
#include <cstdint>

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
        // Reading the receiver buffer clears data ready; an empty buffer gives its last byte.
        lsr_ &= static_cast<uint8_t>(~lsr_dr);
        update_irq();
        return rbr_;
      case ier:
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
      case ier:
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
      default:
        // The lines are only listened to: a byte for the transmitter goes nowhere.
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
  // The BIOS initialisation programs the line format (and the divisor, which is the host's).
  void set_line_control(uint8_t value) { lcr_ = value; }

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
};

using uart = basic_uart<line_output>;
// The PC's: COM1 and COM2 on inputs of its controller.
using pc_uart = basic_uart<pic_output>;

}  // namespace hardware
