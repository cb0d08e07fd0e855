// twintap's settings beyond the PC's own, TWINTAP_RATES=any with the rate argument and
// TWINTAP_FORMAT, against independent readings: a rate is taken exactly when some divisor of
// the PC's clock makes it to the nearest baud, or it lies above that clock, and the UART
// then makes the rate asked for; a format is taken exactly when it is three characters
// [5-8][NOEMS][12] (parity in either case) and prints back as given; tapcap's --format reads
// the same formats, in capitals, to the same line control register.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "capture/rate.h"
#include "hardware/bios_serial.h"
#include "recorder/options.h"
#include "wire/line_format.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& text) {
  std::fprintf(stderr, "fuzz_line_setting: %s for \"%s\"\n", what, text.c_str());
  std::abort();
}

bool reference_wide(const char* text, int32_t& rate) {
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(text, &end, 10);
  if (end == text || errno == ERANGE || value < INT32_MIN || value > INT32_MAX) return false;
  rate = static_cast<int32_t>(value);
  return true;
}

// Whether some divisor of the PC's clock makes rate to the nearest baud.
bool reference_made(int32_t rate) {
  for (unsigned d = 1; d <= 65535; ++d) {
    unsigned made = hardware::divided_rate(hardware::pc_clock_rate, d);
    if (made == static_cast<unsigned>(rate)) return true;
    if (made < static_cast<unsigned>(rate)) return false;
  }
  return false;
}

// How far divisor d misses rate, in the clock's units.
int64_t miss(int32_t rate, unsigned d) {
  return std::llabs(static_cast<int64_t>(hardware::pc_clock_rate) - static_cast<int64_t>(d) * rate);
}

bool same(const capture::line_setting& a, const capture::line_setting& b) {
  return a.rate == b.rate && a.line_control == b.line_control && a.divisor == b.divisor &&
         a.clock == b.clock;
}

void check_rate(const std::string& text) {
  int32_t wide = 0x5A5A5A5A;
  bool read = capture::read_wide_rate(text.c_str(), wide);
  int32_t want = 0;
  if (read != reference_wide(text.c_str(), want)) fail(read ? "a rate read" : "no rate read", text);
  if (!read) {
    if (wide != 0x5A5A5A5A) fail("rate written without a rate", text);
    return;
  }
  if (wide != want) fail("wrong rate", text);

  // A setting with a format already in it, as twintap's is not; the rate must not touch it.
  const capture::line_setting before{1234, 0x1B, 77, 4321};
  capture::line_setting line = before;
  bool taken = capture::any_rate(wide, line);
  bool want_taken = wide > 115200 || (wide >= 50 && reference_made(wide));
  if (taken != want_taken)
    fail(taken ? "a rate no UART makes taken" : "a UART's rate refused", text);
  if (!taken) {
    if (!same(line, before)) fail("setting changed by a refused rate", text);
    return;
  }
  if (line.rate != wide || line.line_control != before.line_control)
    fail("setting not the rate asked for", text);
  int16_t bits = capture::setting_bits(line);
  if (bits == 0 || (bits & 0x1F) != 0) fail("no BIOS rate bits", text);
  if (line.divisor == 0) {
    // The BIOS sets it: a rate of its table, at the PC's clock.
    if (line.clock != hardware::pc_clock_rate ||
        capture::rate_bits(static_cast<int16_t>(wide)) == 0 ||
        bits != capture::rate_bits(static_cast<int16_t>(wide)))
      fail("BIOS left a rate outside its table", text);
  } else {
    if (hardware::divided_rate(line.clock, line.divisor) != static_cast<unsigned>(wide))
      fail("divisor makes another rate", text);
    if (wide > 115200 ? line.clock != static_cast<uint32_t>(wide) || line.divisor != 1
                      : line.clock != hardware::pc_clock_rate)
      fail("neither the PC's clock nor the faster one", text);
    // Of the divisors that make the rate, the one nearest to it.
    unsigned d = line.divisor;
    if (wide <= 115200 && (miss(wide, d - 1) < miss(wide, d) || miss(wide, d + 1) < miss(wide, d)))
      fail("not the nearest divisor", text);
    if (bits != 0xE0) fail("a divisor after another BIOS rate than 9600", text);
  }
  // The PC's own: a rate of its table in 8N1, and nothing else.
  if (capture::pc_own(line) != (line.divisor == 0 && line.line_control == 0x03))
    fail("PC's own wrong", text);
  line.line_control = 0x03;
  if (capture::pc_own(line) != (line.divisor == 0)) fail("PC's own wrong in 8N1", text);
}

bool reference_format(const std::string& text, bool capitals) {
  if (text.size() != 3 || text[0] < '5' || text[0] > '8' || (text[2] != '1' && text[2] != '2'))
    return false;
  const char* parities = capitals ? "NOEMS" : "NOEMSnoems";
  return text[1] != '\0' && std::strchr(parities, text[1]) != nullptr;
}

void check_format(const std::string& value) {
  // The environment's value is a C string.
  std::string text = value.substr(0, std::strlen(value.c_str()));
  uint8_t lcr = 0xA5;
  bool read = capture::read_format(text.c_str(), lcr);
  if (read != reference_format(text, false)) fail(read ? "a format read" : "no format read", text);
  if (!read && lcr != 0xA5) fail("line control written without a format", text);
  if (read) {
    if (lcr & 0xC0) fail("line control beyond its format bits", text);
    wire::serial_format f = wire::line_control_format(0, lcr);
    std::string printed = std::to_string(f.data_bits) + f.parity + std::to_string(f.stop_bits);
    std::string upper = text;
    upper[1] = static_cast<char>(upper[1] & ~0x20);
    if (printed != upper) fail("format printed otherwise", text);
    if (wire::format_line_control(f) != lcr) fail("format to line control and back", text);
  }

  // tapcap takes the whole argument, zero bytes and all.
  wire::serial_format was{19200, 7, 'E', 2}, f = was;
  bool recorded = recorder::read_format(value, f);
  if (recorded != reference_format(value, true))
    fail(recorded ? "tapcap read a format" : "tapcap read no format", value);
  if (!recorded) {
    if (!(f == was)) fail("tapcap's format written without a format", value);
    return;
  }
  if (f.baud != was.baud) fail("tapcap's format changed the rate", value);
  if (!read || wire::format_line_control(f) != lcr) fail("tapcap's format unlike twintap's", value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The rate argument, then after the first zero byte the format.
  std::string input(reinterpret_cast<const char*>(data), size);
  size_t cut = input.find('\0');
  std::string rate = input.substr(0, cut);
  std::string format = cut == std::string::npos ? input : input.substr(cut + 1);
  check_rate(rate.substr(0, std::strlen(rate.c_str())));
  check_format(format);
  return 0;
}
