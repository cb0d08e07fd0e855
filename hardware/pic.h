#pragma once
// The master 8259A interrupt controller as the PC's BIOS leaves it: edge-triggered, fixed
// priority (IRQ0 highest, so IRQ3 before IRQ4), no slave. Command register at 0x20, mask
// register at 0x21. Initialisation command words are not modelled.
#include <array>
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

  uint8_t read(uint16_t port);
  void write(uint16_t port, uint8_t value);

  // A device's request input n.
  void set_irq(int n, bool level);
  irq_line& input(int n) { return inputs_[n]; }

  // The request that goes to the processor now, or -1: the highest-priority one that is
  // unmasked and not below one in service.
  int pending() const;
  // The processor's interrupt acknowledge of pending(): in service, request cleared.
  void acknowledge(int n);

  uint8_t imr() const { return imr_; }

 private:
  class line : public irq_line {
   public:
    void attach(pic* p, int n) {
      pic_ = p;
      n_ = n;
    }
    void set(bool high) final { pic_->set_irq(n_, high); }

   private:
    pic* pic_ = nullptr;
    int n_ = 0;
  };

  uint8_t irr_ = 0;
  uint8_t imr_ = bios_mask;
  uint8_t isr_ = 0;
  uint8_t levels_ = 0;
  bool read_isr_ = false;
  std::array<line, 8> inputs_;
};

}  // namespace hardware
