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
    // A text that does not convert and a number missing from the table both end as 0, which no
    // table rate has as its bits. 9601 converts and fails in the table; 75136 is 65536 + 9600, so
    // a conversion that merely dropped the high bits would take it for 9600.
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
  // The conversion stops at the x and succeeds with 0, so the same text in the table test above is
  // turned down by rate_bits, not by read_rate.
  EXPECT_TRUE(capture::read_rate("0x4B0", rate)) << "digits up to the first non-digit";
  EXPECT_EQ(rate, 0);
}

// Beyond the table: any rate a PC's UART makes of its clock, and above 115200 a faster clock.
TEST(Rate, AnyRateIsADivisorOfTheClockOrAFasterClock) {
  struct {
    const char* text;
    bool valid;
    uint16_t divisor;  // 0: the BIOS's own rate
    uint32_t clock;
    // A rate outside the BIOS table carries the bits of 9600, 0xE0; its divisor and clock tell it
    // apart.
    int16_t bits;
  } cases[] = {
      {"9600", true, 0, 115200, 0xE0},
      {"300", true, 0, 115200, 0x40},
      {"19200", true, 6, 115200, 0xE0},
      {"14400", true, 8, 115200, 0xE0},
      {"28800", true, 4, 115200, 0xE0},
      {"38400", true, 3, 115200, 0xE0},
      {"57600", true, 2, 115200, 0xE0},
      {"115200", true, 1, 115200, 0xE0},
      {"50", true, 2304, 115200, 0xE0},
      {"110", true, 1047, 115200, 0xE0},
      {"150", true, 768, 115200, 0xE0},
      {"7200", true, 16, 115200, 0xE0},
      {"230400", true, 1, 230400, 0xE0},
      {"921600", true, 1, 921600, 0xE0},
      {"1000000", true, 1, 1000000, 0xE0},
      {"+019200x", true, 6, 115200, 0xE0},
      {"49", false, 0, 0, 0},
      {"57000", false, 0, 0, 0},
      {"100000", false, 0, 0, 0},
      {"76800", false, 0, 0, 0},
      {"0", false, 0, 0, 0},
      {"-19200", false, 0, 0, 0},
      {"fast", false, 0, 0, 0},
      {"99999999999", false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    capture::line_setting s;
    int32_t rate = 0;
    bool valid = capture::read_wide_rate(c.text, rate) && capture::any_rate(rate, s);
    ASSERT_EQ(valid, c.valid);
    // The zeros in the refused rows are placeholders and are not compared.
    if (!valid) continue;
    EXPECT_EQ(s.rate, rate);
    EXPECT_EQ(s.divisor, c.divisor);
    EXPECT_EQ(s.clock, c.clock);
    EXPECT_EQ(capture::setting_bits(s), c.bits);
    // The rate the UART makes of it is the rate asked for.
    uint32_t divisor = s.divisor ? s.divisor : 115200 / static_cast<uint32_t>(rate);
    // Division rounded to nearest, since a divisor may not be exact: 110 has 1047, and (115200 +
    // 523) / 1047 gives 110. 57000 has no such divisor: 2 makes 57600 and 3 makes 38400.
    EXPECT_EQ((s.clock + divisor / 2) / divisor, static_cast<uint32_t>(rate));
  }
}

TEST(Rate, LineFormatsAsTheLineControlRegisterHasThem) {
  struct {
    const char* text;
    // Wider than the register, so that -1 stays apart from 5N1, whose valid value is 0x00.
    int line_control;  // -1: no format
  } cases[] = {
      {"8N1", 0x03}, {"8E1", 0x1B}, {"8O1", 0x0B}, {"8N2", 0x07}, {"7E1", 0x1A},
      {"7o2", 0x0E}, {"5N1", 0x00}, {"6S1", 0x39}, {"8M1", 0x2B}, {"8s2", 0x3F},
      {"9N1", -1},   {"4N1", -1},   {"8X1", -1},   {"8N3", -1},   {"8N0", -1},
      {"8N", -1},    {"8N1 ", -1},  {"", -1},      {"8N15", -1},  {"E81", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // No row expects 0x55, so a call that reports success without storing a value fails, even for
    // 5N1.
    uint8_t line_control = 0x55;
    bool valid = capture::read_format(c.text, line_control);
    EXPECT_EQ(valid, c.line_control >= 0);
    if (valid) {
      EXPECT_EQ(line_control, c.line_control);
    }
  }
}

TEST(Rate, ThePcsOwnSettingsAreATableRateIn8N1) {
  capture::line_setting s;
  ASSERT_TRUE(capture::any_rate(9600, s));
  EXPECT_TRUE(capture::pc_own(s));
  // 8E1: the rate is still the table's 9600, so the format alone must turn the answer.
  s.line_control = 0x1B;
  EXPECT_FALSE(capture::pc_own(s));
  ASSERT_TRUE(capture::any_rate(19200, s));
  // Back to 8N1, because s is reused after holding 8E1; now only the rate, 19200 with its own
  // divisor, can make the answer false.
  s.line_control = 0x03;
  EXPECT_FALSE(capture::pc_own(s));
}

}  // namespace
