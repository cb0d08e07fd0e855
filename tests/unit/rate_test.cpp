// The command line's baud rate: the decimal conversion and the rate table.
#include <gtest/gtest.h>

#include "capture/rate.h"

namespace {

TEST(Rate, ConversionAndTable) {
  struct {
    const char* text;
    int16_t bits;  // 0: "Not a valid Baud rate!"
  } cases[] = {
      {"300", 0x40},
      {"600", 0x60},
      {"1200", 0x80},
      {"2400", 0xA0},
      {"4800", 0xC0},
      {"9600", 0xE0},
      {"+1200", 0x80},
      {"01200", 0x80},
      {"9600x", 0xE0},
      {" \t9600", 0xE0},
      {"9601", 0},
      {"-300", 0},
      {"0x4B0", 0},
      {"110", 0},
      {"150", 0},
      {"fast", 0},
      {"", 0},
      {"+", 0},
      {"- 300", 0},
      {"x9600", 0},
      {"75136", 0},
      {"65536", 0},
      {"9600000000000000000000", 0},
      {"0", 0},
  };
  for (const auto& c : cases) {
    int16_t rate = 0;
    // A failed conversion and a rate missing from the table both give 0, so a case does not tell
    // which step refused it. "9601" fits 16 bits and fails only in the table, while "75136" is
    // 65536 + 9600 and would pass as 9600 if the conversion wrapped.
    int16_t bits = capture::read_rate(c.text, rate) ? capture::rate_bits(rate) : 0;
    EXPECT_EQ(bits, c.bits) << '"' << c.text << '"';
  }
}

TEST(Rate, SixteenBitRangeIsKeptAndNothingBeyond) {
  int16_t rate = 0;
  EXPECT_TRUE(capture::read_rate("32767", rate));
  EXPECT_EQ(rate, 32767);
  EXPECT_TRUE(capture::read_rate("-32768", rate));
  EXPECT_EQ(rate, -32768);
  EXPECT_FALSE(capture::read_rate("32768", rate));
  EXPECT_FALSE(capture::read_rate("-32769", rate));
  // This succeeds with 0, overwriting the -32768 left from above; the table is what refuses
  // "0x4B0" on a command line.
  EXPECT_TRUE(capture::read_rate("0x4B0", rate)) << "digits up to the first non-digit";
  EXPECT_EQ(rate, 0);
}

}  // namespace
