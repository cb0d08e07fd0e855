/*
 * Turns the command line's rate and line format texts into the values the serial start-up needs.
 * Texts are parsed and range-checked first; a rate is then either looked up in the BIOS table or
 * worked into a clock and divisor. A divisor of 0 marks a table rate, and the later queries on a
 * setting rely on that mark.
 */
#include "capture/rate.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "hardware/bios_serial.h"
#include "wire/line_format.h"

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

// The lowest rate offered: Linux's lowest, as a PC's divisor 2304.
constexpr int32_t lowest_rate = 50;

bool read_number(const char* text, long low, long high, long& value) {
  char* end = nullptr;
  // strtol sets errno on overflow but never clears it. Where long is 32 bits, an overflowing
  // number comes back clamped to INT32_MAX and would pass the range test alone.
  errno = 0;
  value = std::strtol(text, &end, 10);
  if (end == text) return false;
  return errno != ERANGE && value >= low && value <= high;
}

}  // namespace

bool read_rate(const char* text, int16_t& rate) {
  long value;
  // Out of 16 bits: rejected, so that 75136 cannot wrap round to 9600.
  if (!read_number(text, INT16_MIN, INT16_MAX, value)) return false;
  rate = static_cast<int16_t>(value);
  return true;
}

bool read_wide_rate(const char* text, int32_t& rate) {
  long value;
  if (!read_number(text, INT32_MIN, INT32_MAX, value)) return false;
  rate = static_cast<int32_t>(value);
  return true;
}

bool any_rate(int32_t rate, line_setting& setting) {
  if (rate < lowest_rate) return false;
  // Worked on a copy, so a refused rate leaves the caller's setting untouched.
  line_setting s = setting;
  s.rate = rate;
  s.clock = hardware::pc_clock_rate;
  if (rate > static_cast<int32_t>(hardware::pc_clock_rate)) {
    s.clock = static_cast<uint32_t>(rate);
    s.divisor = 1;
  } else {
    // The divisor nearest the rate, which must make it back to the nearest baud.
    auto divisor = hardware::divided_rate(hardware::pc_clock_rate, static_cast<unsigned>(rate));
    // 100000 gives divisor 1, which makes 115200, so it is refused; 19200 gives 6 and comes back
    // exactly.
    if (hardware::divided_rate(hardware::pc_clock_rate, divisor) != static_cast<unsigned>(rate))
      return false;
    // The 9600 bound comes first because the cast would cut a larger rate to 16 bits.
    s.divisor = rate <= 9600 && rate_bits(static_cast<int16_t>(rate)) != 0
                    ? 0
                    : static_cast<uint16_t>(divisor);
  }
  setting = s;
  return true;
}

bool read_format(const char* text, uint8_t& line_control) {
  if (text == nullptr || std::strlen(text) != 3) return false;
  char bits = text[0],
       parity = static_cast<char>(std::toupper(static_cast<unsigned char>(text[1]))),
       stop = text[2];
  if (bits < '5' || bits > '8' || (stop != '1' && stop != '2')) return false;
  if (std::strchr("NOEMS", parity) == nullptr) return false;  // text[1] is no NUL: length 3
  line_control = wire::format_line_control({0, bits - '0', parity, stop - '0'});
  return true;
}

int16_t setting_bits(const line_setting& setting) {
  if (setting.divisor != 0 || setting.rate > 9600) return 0xE0;
  return rate_bits(static_cast<int16_t>(setting.rate));
}

bool pc_own(const line_setting& setting) {
  return setting.divisor == 0 && setting.line_control == 0x03;
}

// 0 can mean "not found" because no table entry has bits of 0.
int16_t rate_bits(int16_t rate) {
  for (const auto& entry : rate_table)
    if (entry.rate == rate) return entry.bits;
  return 0;
}

}  // namespace capture
