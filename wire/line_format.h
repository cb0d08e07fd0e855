#pragma once
// A line's format: its rate, word length, parity and stop bits, and the code that the host
// devices, the journal and the UART's line control register share for it.
#include <cstdint>

namespace wire {

struct serial_format {
  unsigned baud;
  int data_bits;
  char parity;  // 'N', 'O', 'E', 'M' (mark) or 'S' (space)
  int stop_bits;
  bool operator==(const serial_format&) const = default;
};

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

// The nanoseconds a character of that format takes at baud; a line not yet programmed counts
// as 9600 baud.
constexpr uint64_t character_ns(unsigned baud, uint8_t lcr) {
  return uint64_t{1'000'000'000} * character_bits(lcr) / (baud ? baud : 9600);
}

}  // namespace wire
