#include "capture/rate.h"

#include <cerrno>
#include <cstdlib>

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

}  // namespace

bool read_rate(const char* text, int16_t& rate) {
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(text, &end, 10);
  if (end == text) return false;
  // Out of 16 bits: rejected, so that 75136 cannot wrap round to 9600.
  if (errno == ERANGE || value < INT16_MIN || value > INT16_MAX) return false;
  rate = static_cast<int16_t>(value);
  return true;
}

int16_t rate_bits(int16_t rate) {
  for (const auto& entry : rate_table)
    if (entry.rate == rate) return entry.bits;
  return 0;
}

}  // namespace capture
