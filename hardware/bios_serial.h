#pragma once
// The PC BIOS serial initialisation byte (INT 14h function 00h): bits 7-5 the rate, bits 4-3
// the parity (x0 none, 01 odd, 11 even), bit 2 the stop bits (0: one, 1: two), bits 1-0 the
// word length (00: five bits ... 11: eight bits).
#include <cstdint>

#include "wire/line_format.h"

namespace hardware {

constexpr unsigned bios_rates[8] = {110, 150, 300, 600, 1200, 2400, 4800, 9600};

constexpr wire::serial_format serial_init_format(uint8_t data) {
  char parity = (data & 0x08) == 0 ? 'N' : (data & 0x10) ? 'E' : 'O';
  return {bios_rates[data >> 5], 5 + (data & 0x03), parity, (data & 0x04) ? 2 : 1};
}

// The line control register value the BIOS programs: its low five bits are laid out as the
// UART's word length, stop bit, parity enable and even parity bits.
constexpr uint8_t serial_init_lcr(uint8_t data) {
  return data & 0x1F;
}

// The rate at divisor 1 of a PC's UART: its 1.8432 MHz clock over 16 samples a bit.
constexpr unsigned pc_clock_rate = 115200;

// The divisor the BIOS writes for its rate: 1047 for 110 baud, 12 for 9600.
constexpr uint16_t serial_init_divisor(uint8_t data) {
  return static_cast<uint16_t>(pc_clock_rate / bios_rates[data >> 5]);
}

// The rate a divisor makes of a clock (the rate at divisor 1), to the nearest baud; 0 for
// divisor 0, which makes none.
constexpr unsigned divided_rate(unsigned clock_rate, unsigned divisor) {
  return divisor ? (clock_rate + divisor / 2) / divisor : 0;
}

}  // namespace hardware
