#pragma once
// The tagged byte: one captured character and the line it came on. Bits 6-0 are the data as
// the receiver delivered it, bit 7 the line tag (clear: line 1, COM1; set: line 2, COM2).
#include <cstdint>

namespace format {

constexpr uint8_t line_tag = 0x80;
constexpr uint8_t data_bits = 0x7F;

// The received byte's bit 7 is replaced by the tag.
constexpr uint8_t tag_line1(uint8_t received) {
  return received & data_bits;
}
constexpr uint8_t tag_line2(uint8_t received) {
  return received | line_tag;
}

// 1 or 2.
constexpr int line_of(uint8_t tagged) {
  return (tagged & line_tag) ? 2 : 1;
}
constexpr uint8_t data_of(uint8_t tagged) {
  return tagged & data_bits;
}

}  // namespace format
