#include "hardware/pic.h"

#include <bit>

namespace hardware {

pic::pic() {
  for (int n = 0; n < 8; ++n) inputs_[n].attach(this, n);
}

uint8_t pic::read(uint16_t port) {
  if (port == mask_port) return imr_;
  return read_isr_ ? isr_ : irr_;
}

void pic::write(uint16_t port, uint8_t value) {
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

void pic::set_irq(int n, bool level) {
  uint8_t bit = static_cast<uint8_t>(1u << n);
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

int pic::pending() const {
  unsigned ready = irr_ & static_cast<uint8_t>(~imr_);
  if (ready == 0) return -1;
  int n = std::countr_zero(ready);
  // Nothing at or below an interrupt in service.
  if (isr_ != 0 && std::countr_zero(static_cast<unsigned>(isr_)) <= n) return -1;
  return n;
}

void pic::acknowledge(int n) {
  uint8_t bit = static_cast<uint8_t>(1u << n);
  isr_ |= bit;
  irr_ &= static_cast<uint8_t>(~bit);
}

}  // namespace hardware
