#pragma once
// The PC BIOS serial initialisation byte (INT 14h function 00h): bits 7-5 the rate, bits 4-3
// the parity (x0 none, 01 odd, 11 even), bit 2 the stop bits (0: one, 1: two), bits 1-0 the
// word length (00: five bits ... 11: eight bits).
#include <cstdint>

namespace hardware {

struct serial_format {
  unsigned baud;
  int data_bits;
  char parity;  // 'N', 'O', 'E', 'M' (mark) or 'S' (space)
  int stop_bits;
  bool operator==(const serial_format&) const = default;
};

constexpr unsigned bios_rates[8] = {110, 150, 300, 600, 1200, 2400, 4800, 9600};

constexpr serial_format serial_init_format(uint8_t data) {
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

// The format of a line control register value: bits 1-0 the word length, bit 2 two stop
// bits, bit 3 parity on, bit 4 even, bit 5 stuck (mark, or space when even).
constexpr serial_format line_control_format(unsigned baud, uint8_t lcr) {
  char parity = 'N';
  if (lcr & 0x08) {
    bool even = lcr & 0x10;
    parity = (lcr & 0x20) ? (even ? 'S' : 'M') : (even ? 'E' : 'O');
  }
  return {baud, 5 + (lcr & 0x03), parity, (lcr & 0x04) ? 2 : 1};
}

// The line control register value of a format, as line_control_format reads it.
constexpr uint8_t format_line_control(const serial_format& f) {
  uint8_t lcr = static_cast<uint8_t>((f.data_bits - 5) & 0x03);
  if (f.stop_bits == 2) lcr |= 0x04;
  if (f.parity != 'N') lcr |= 0x08;
  if (f.parity == 'E' || f.parity == 'S') lcr |= 0x10;
  if (f.parity == 'M' || f.parity == 'S') lcr |= 0x20;
  return lcr;
}

// The bit times a character of that format takes: start, data, parity, stop.
constexpr unsigned character_bits(uint8_t lcr) {
  return 1u + 5u + (lcr & 0x03u) + ((lcr & 0x08) ? 1u : 0u) + ((lcr & 0x04) ? 2u : 1u);
}

}  // namespace hardware
