#pragma once
// The master 8259A interrupt controller as the PC's BIOS leaves it: edge-triggered, fixed
// priority (IRQ0 highest, so IRQ3 before IRQ4), no slave. Command register at 0x20, mask
// register at 0x21. Initialisation command words are not modelled.
#include <array>
#include <bit>
#include <cstdint>

#include "hardware/irq_line.h"

namespace hardware {

class pic {
 public:
  static constexpr uint16_t command_port = 0x20;
  static constexpr uint16_t mask_port = 0x21;
  // The mask a PC's BIOS leaves: timer, keyboard, cascade and floppy enabled, the serial
  // ports, IRQ5 and IRQ7 masked.
  static constexpr uint8_t bios_mask = 0xB8;

  pic();
  pic(const pic&) = delete;
  pic& operator=(const pic&) = delete;

  // Inline: every handler run acknowledges, ends and raises a request.
  uint8_t read(uint16_t port) const {
    if (port == mask_port) return imr_;
    return read_isr_ ? isr_ : irr_;
  }
  void write(uint16_t port, uint8_t value) {
    if (port == mask_port) {
      imr_ = value;
      return;
    }
    if (value & 0x10) return;  // ICW1: the controller is initialised once, by the BIOS
    if (value & 0x08) {
      // OCW3: which register a read of the command port gives.
      if (value & 0x02) read_isr_ = value & 0x01;
      return;
    }
    // OCW2: non-specific EOI (0x20) ends the highest-priority interrupt in service, a
    // specific EOI (0x60 + n) ends interrupt n.
    switch (value & 0xE0) {
      case 0x20:
        isr_ &= static_cast<uint8_t>(isr_ - 1);  // the lowest bit set: the highest priority
        break;
      case 0x60:
        isr_ &= static_cast<uint8_t>(~(1u << (value & 7)));
        break;
      default:
        break;
    }
  }

  // A device's request input, by its bit in the registers (1 << n for input n).
  void set_input(uint8_t bit, bool level) {
    bool was = levels_ & bit;
    if (level) {
      levels_ |= bit;
      // Edge-triggered: only a rising edge raises a request.
      if (!was) irr_ |= bit;
    } else {
      levels_ &= static_cast<uint8_t>(~bit);
      // A request whose line has dropped before the acknowledge is not delivered.
      irr_ &= static_cast<uint8_t>(~bit);
    }
  }
  irq_line& input(int n) { return inputs_[n]; }

  // The request that goes to the processor now, or -1: the highest-priority one that is
  // unmasked and not below one in service.
  int pending() const {
    unsigned ready = irr_ & static_cast<uint8_t>(~imr_);
    if (ready == 0) return -1;
    int n = std::countr_zero(ready);
    // Nothing at or below an interrupt in service.
    if (isr_ != 0 && std::countr_zero(static_cast<unsigned>(isr_)) <= n) return -1;
    return n;
  }
  // The processor's interrupt acknowledge of pending(): in service, request cleared.
  void acknowledge(int n) {
    uint8_t bit = static_cast<uint8_t>(1u << n);
    isr_ |= bit;
    irr_ &= static_cast<uint8_t>(~bit);
  }

  uint8_t imr() const { return imr_; }

 private:
  class line : public irq_line {
   public:
    void attach(pic* p, int n) {
      pic_ = p;
      bit_ = static_cast<uint8_t>(1u << n);
    }
    void set(bool high) final { pic_->set_input(bit_, high); }

   private:
    pic* pic_ = nullptr;
    uint8_t bit_ = 0;
  };

  uint8_t irr_ = 0;
  uint8_t imr_ = bios_mask;
  uint8_t isr_ = 0;
  uint8_t levels_ = 0;
  bool read_isr_ = false;
  std::array<line, 8> inputs_;
};

}  // namespace hardware
