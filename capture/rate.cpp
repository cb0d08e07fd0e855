#include "capture/rate.h"

namespace capture {
namespace {

struct rate_entry {
  int16_t rate;
  int16_t bits;
};

// BIOS codes 000 (110 baud) and 001 (150 baud) are not offered.
constexpr rate_entry rate_table[] = {
    {300, 0x40}, {600, 0x60}, {1200, 0x80}, {2400, 0xA0}, {4800, 0xC0}, {9600, 0xE0},
};

bool is_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

bool read_rate(const char* text, int16_t& rate) {
  while (is_space(*text)) ++text;
  bool negative = *text == '-';
  if (*text == '+' || *text == '-') ++text;
  if (!is_digit(*text)) return false;
  long value = 0;
  for (; is_digit(*text); ++text) {
    value = value * 10 + (*text - '0');
    // Out of 16 bits: rejected, so that 75136 cannot wrap round to 9600.
    if (value > 32768) return false;
  }
  if (negative) value = -value;
  if (value > 32767) return false;
  rate = static_cast<int16_t>(value);
  return true;
}

int16_t rate_bits(int16_t rate) {
  for (const auto& entry : rate_table)
    if (entry.rate == rate) return entry.bits;
  return 0;
}

}  // namespace capture
