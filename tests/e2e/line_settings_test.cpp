// twintap beyond the PC's own rates and format, opted into by TWINTAP_RATES=any and
// TWINTAP_FORMAT: the banner, the rate each line is set to after the key (a pseudo-terminal
// keeps the rate, not the format), what the journal says of each line, and the refusals.
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "pcapng/pcapng.h"
#include "testkit/capture_run.h"
#include "testkit/gtest.h"
#include "testkit/journals.h"

namespace e2e {
namespace {

using namespace testkit;

// Builds the whole text expected up to the key prompt when the banner spells out rate and format.
// It is compared for equality with the raw terminal output, so each carriage return, space and
// blank line counts.
std::string rate_line(const std::string& words) {
  return "\r\nPROTOCOL ANALYSER using COM1 and COM2:\r\n\r\n" + words +
         "\r\n          (Use function key 'F10' to exit)\r\n\r\n" + std::string(prompt);
}

// One accepted setting and what it must lead to. A case name becomes part of the test's name, so
// it has to be unique and made of letters and digits.
struct setting_case {
  std::string name;
  // The argument as typed, which need not be a clean number: "9600x" is run as 9600.
  std::string rate;
  std::vector<std::string> env;
  std::string rate_words;  // the banner's rate line; empty: the PC's own banner
  // Checked in two places: the speed of both pseudo-terminals after the key, and the speed of both
  // journal interfaces.
  unsigned baud;
  std::string description;  // of the journal's interfaces
  std::string data;         // sent on line 1, as it is captured
};
// Found by GoogleTest through the argument's namespace; without it a failing case would be printed
// as raw bytes.
void PrintTo(const setting_case& c, std::ostream* os) {
  *os << c.name;
}

class TwintapLineSettings : public testing::TestWithParam<setting_case> {};

TEST_P(TwintapLineSettings, BannerDevicesAndJournalSayWhatWasSet) {
  const setting_case& c = GetParam();
  // Declared before the run, so it is destroyed after it and the journal's directory outlasts the
  // program.
  scratch_dir journal_dir;
  std::string journal = journal_dir.file("journal.pcapng");
  std::vector<std::string> env = c.env;
  env.push_back("TWINTAP_JOURNAL=" + journal);
  capture_run run(c.rate, {}, 25, 80, {}, env);
  program& p = run.prog();
  ASSERT_TRUE(run.wait_prompt());
  // Compared before the key is sent, while the output is still just banner and prompt.
  EXPECT_EQ(p.raw_output(), c.rate_words.empty() ? banner(c.rate) : rate_line(c.rate_words));
  ASSERT_TRUE(run.start(key::enter));
  // The BIOS's rate comes first, the program's own right after it.
  ASSERT_TRUE(
      p.wait_until([&] { return run.line(1).speed() == c.baud && run.line(2).speed() == c.baud; },
                   default_timeout, "both lines at the rate"));
  ASSERT_TRUE(run.line(1).write(c.data));
  // Stopping before the bytes are on the screen would leave it to timing whether the capture file
  // holds them.
  ASSERT_TRUE(p.wait_for([&] { return shown_by_line(p).line1 == c.data; }, default_timeout,
                         "line 1's bytes"));
  EXPECT_TRUE(exited_with(run.stop(), 0));
  EXPECT_EQ(run.file_bytes(), c.data);
  std::vector<pcapng::interface> lines = read_journal(journal).interfaces;
  // Fatal on a mismatch, because the two entries are indexed below.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].name, "COM1 " + run.line(1).path());
  EXPECT_EQ(lines[1].name, "COM2 " + run.line(2).path());
  for (const auto& i : lines) {
    EXPECT_EQ(i.speed, c.baud);
    EXPECT_EQ(i.description, c.description);
  }
}

// Opens the rates and leaves the format unset; the accepted cases that use it alone expect 8N1.
const std::vector<std::string> any = {"TWINTAP_RATES=any"};
// The format goes in unchecked, so the refusals can pass malformed ones such as 8X1.
std::vector<std::string> any_with(const std::string& format) {
  return {"TWINTAP_RATES=any", "TWINTAP_FORMAT=" + format};
}

// The PC's own banner stays only while both rate and format are the PC's: 4800 with 8n1 keeps it,
// and the journal writes that format as 8N1, but 9600 with 8E1 gets the worded line although 9600
// needs no opt-in.
INSTANTIATE_TEST_SUITE_P(
    Cases, TwintapLineSettings,
    testing::Values(
        setting_case{"PcsOwnRateWithAny", "9600x", any, "", 9600, "8N1", "pc"},
        setting_case{
            "PcsOwnRateAndFormatNamed", "4800", {"TWINTAP_FORMAT=8n1"}, "", 4800, "8N1", "named"},
        setting_case{"EvenParityAtATableRate",
                     "9600",
                     {"TWINTAP_FORMAT=8E1"},
                     "9600 Baud, 8 bits even parity, and 1 stop bit.",
                     9600,
                     "8E1",
                     "even"},
        setting_case{"ModbusAt19200", "19200", any_with("8E1"),
                     "19200 Baud, 8 bits even parity, and 1 stop bit.", 19200, "8E1", "modbus"},
        setting_case{"TwoStopBitsAt57600", "57600", any_with("8N2"),
                     "57600 Baud, 8 bits no-parity, and 2 stop bits.", 57600, "8N2", "two"},
        setting_case{"AConsoleAt115200", "115200", any,
                     "115200 Baud, 8 bits no-parity, and 1 stop bit.", 115200, "8N1", "console"},
        setting_case{"SevenBitsMarkAt1200", "1200", any_with("7M1"),
                     "1200 Baud, 7 bits mark parity, and 1 stop bit.", 1200, "7M1", "mark"},
        setting_case{"AnAdapterAt921600", "921600", any_with("8O1"),
                     "921600 Baud, 8 bits odd parity, and 1 stop bit.", 921600, "8O1", "fast"},
        setting_case{"ARateWithoutAConstant", "250000", any_with("8N2"),
                     "250000 Baud, 8 bits no-parity, and 2 stop bits.", 250000, "8N2", "dmx"}),
    [](const auto& info) { return info.param.name; });

struct refusal_case {
  std::string name;
  std::string rate;
  std::vector<std::string> env;
  // All of standard output, final newline included, so a banner printed ahead of the message would
  // fail the comparison.
  std::string out;
};
void PrintTo(const refusal_case& c, std::ostream* os) {
  *os << c.name;
}

class TwintapLineRefusals : public testing::TestWithParam<refusal_case> {};

// Refused before the banner, status 3, the capture file left empty.
TEST_P(TwintapLineRefusals, EndsWithStatusThreeAndItsMessage) {
  const refusal_case& c = GetParam();
  scratch_dir dir;
  // Both ports exist, so a refusal cannot be blamed on a line that would not open.
  pty_line com1, com2;
  launch how;
  // A relative name, resolved against the working directory set below and read back through the
  // same directory.
  how.args = {c.rate, "cap.bin"};
  how.cwd = dir.path();
  how.com1 = com1.path();
  how.com2 = com2.path();
  how.env = c.env;
  piped_result r = run_piped(binary("twintap"), how);
  EXPECT_TRUE(exited_with(r.exit, 3));
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(dir.file("cap.bin")), "");
  EXPECT_FALSE(com1.programmed());
  EXPECT_FALSE(com2.programmed());
}

const std::string bad_rate = "Not a valid Baud rate!\n";

// Cases with two possible complaints fix the order of the checks: 57000 with 8X1 reports the rate,
// not the format. 4294967296 is 2^32, which would wrap to 0 in 32 bits, so it must be rejected and
// not truncated.
INSTANTIATE_TEST_SUITE_P(
    Cases, TwintapLineRefusals,
    testing::Values(
        // Without the opt-in the table stands, whatever the format.
        refusal_case{"TableOnlyWithoutAny", "19200", {}, bad_rate},
        refusal_case{"TableOnlyWithAFormat", "19200", {"TWINTAP_FORMAT=8E1"}, bad_rate},
        refusal_case{
            "EmptyOptInsAreUnset", "19200", {"TWINTAP_RATES=", "TWINTAP_FORMAT="}, bad_rate},
        refusal_case{"NotADivisorOfTheClock", "57000", any, bad_rate},
        refusal_case{"BelowFifty", "45", any, bad_rate},
        refusal_case{"NoNumber", "fast", any, bad_rate},
        refusal_case{"Negative", "-115200", any, bad_rate},
        refusal_case{"BeyondThirtyTwoBits", "4294967296", any, bad_rate},
        refusal_case{
            "NineDataBits", "9600", {"TWINTAP_FORMAT=9N1"}, "Not a valid line format: 9N1\n"},
        refusal_case{"NoSuchParity", "115200", any_with("8X1"), "Not a valid line format: 8X1\n"},
        refusal_case{"ThreeStopBits", "115200", any_with("8N3"), "Not a valid line format: 8N3\n"},
        refusal_case{"TheRateFirst", "57000", any_with("8X1"), bad_rate},
        refusal_case{"RatesIsAnyOrNothing",
                     "9600",
                     {"TWINTAP_RATES=all"},
                     "Not a valid TWINTAP_RATES (any, or unset): all\n"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace e2e
