#include "hardware/uart.h"

namespace hardware {

uint8_t uart::read(uint8_t reg) {
  switch (reg & 7) {
    case rbr: {
      // Reading the receiver buffer clears data ready; an empty buffer gives its last byte.
      lsr_ &= static_cast<uint8_t>(~lsr_dr);
      update_irq();
      return rbr_;
    }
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

void uart::write(uint8_t reg, uint8_t value) {
  switch (reg & 7) {
    case rbr:
      // The lines are only listened to: a byte for the transmitter goes nowhere.
      break;
    case ier:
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
      break;
  }
}

void uart::receive(uint8_t byte) {
  rbr_ = byte;
  lsr_ |= lsr_dr;
  update_irq();
}

}  // namespace hardware
