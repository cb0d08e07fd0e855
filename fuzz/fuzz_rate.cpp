// The command line's rate conversion against an independent reading: strtol in base 10 takes
// exactly what "%d" takes (white space, a sign, digits up to the first non-digit), and a
// number outside 16 bits is refused rather than wrapped onto a table entry.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "capture/rate.h"

namespace {

struct expected_rate {
  bool has_rate;
  int16_t rate;
};

expected_rate reference_read(const char* text) {
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(text, &end, 10);
  if (end == text) return {false, 0};
  if (errno == ERANGE || value < INT16_MIN || value > INT16_MAX) return {false, 0};
  return {true, static_cast<int16_t>(value)};
}

int16_t reference_bits(int16_t rate) {
  switch (rate) {
    case 300:
      return 0x40;
    case 600:
      return 0x60;
    case 1200:
      return 0x80;
    case 2400:
      return 0xA0;
    case 4800:
      return 0xC0;
    case 9600:
      return 0xE0;
    default:
      return 0;
  }
}

[[noreturn]] void fail(const char* what, const std::string& text) {
  std::fprintf(stderr, "fuzz_rate: %s for \"%s\"\n", what, text.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The argument as main receives it: a C string, cut at the first zero byte.
  std::string text(reinterpret_cast<const char*>(data), size);
  text.resize(std::strlen(text.c_str()));

  // A value the conversion must leave alone when there is no rate.
  int16_t rate = 0x5A5A;
  bool has_rate = capture::read_rate(text.c_str(), rate);
  expected_rate want = reference_read(text.c_str());
  if (has_rate != want.has_rate) fail(has_rate ? "a rate read" : "no rate read", text);
  if (!has_rate && rate != 0x5A5A) fail("rate written without a rate", text);
  if (has_rate && rate != want.rate) fail("wrong rate", text);

  // The table, both for the rate read and for the raw 16-bit value at the input's start.
  int16_t raw = size >= 2 ? static_cast<int16_t>(data[0] | data[1] << 8) : 0;
  for (int16_t r : {rate, raw})
    if (capture::rate_bits(r) != reference_bits(r)) fail("wrong rate bits", std::to_string(r));
  return 0;
}
