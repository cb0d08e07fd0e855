#pragma once
// The stand-in PC's I/O port decode: COM1's UART at 0x3F8, COM2's at 0x2F8, the 8259A's
// command and mask registers at 0x20 and 0x21. Inline, so that a handler's accesses at
// constant ports come down to the register each one reaches.
#include <cstdint>

#include "hardware/pic.h"
#include "hardware/uart.h"

namespace hardware {

struct port_devices {
  static constexpr uint16_t com1_base = 0x3F8;
  static constexpr uint16_t com2_base = 0x2F8;

  pc_uart* com1;
  pc_uart* com2;
  pic* controller;

  // Each UART decodes the eight ports from its base, a multiple of eight.
  [[gnu::always_inline]] pc_uart* uart_at(uint16_t port) const {
    unsigned base = port & ~7u;
    if (base == com1_base) return com1;
    if (base == com2_base) return com2;
    return nullptr;
  }
  [[gnu::always_inline]] uint8_t read(uint16_t port) const {
    if (pc_uart* u = uart_at(port)) return u->read(port & 7);
    if (port == pic::command_port || port == pic::mask_port) return controller->read(port);
    return 0xFF;  // nothing answers: the bus floats high
  }
  // False for the writes the devices cannot take alone: a modem control register, whose
  // DTR and RTS reach the host device, and a line control register, whose format and (as the
  // divisor latch closes) rate do.
  [[gnu::always_inline]] bool write(uint16_t port, uint8_t value) const {
    if (pc_uart* u = uart_at(port)) {
      if ((port & 7) == uart::mcr || (port & 7) == uart::lcr) return false;
      u->write(port & 7, value);
    } else if (port == pic::command_port || port == pic::mask_port) {
      controller->write(port, value);
    }
    return true;
  }
};

// The devices of the machine whose interrupt thread is running a handler on this thread,
// while it does, else nullptr: the handler's port accesses go straight to them (the machine
// holds its bus for the whole run).
inline thread_local const port_devices* handler_devices = nullptr;

}  // namespace hardware
