// tapdump end to end: small files and their listings, by lines of text, by runs and with
// --hex, the man page's example, and the ways it fails.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testkit/capture_run.h"
#include "testkit/gtest.h"

namespace e2e {
namespace {

using namespace testkit;

using namespace std::string_literals;

// Every data value in order: the controls, the printable characters, DEL.
std::string every_value() {
  std::string s;
  for (int i = 0; i < 0x80; ++i) s += static_cast<char>(i);
  return s;
}

// What tapdump --runs lists for every_value() on one line.
std::string every_value_listing(char line) {
  std::string n = std::string(1, line) + "  ";
  return n + "^@^A^B^C^D^E^F^G^H^I^J\n" + n +
         "^K^L^M^N^O^P^Q^R^S^T^U^V^W^X^Y^Z^[^\\^]^^^_ !\"#$%&'()*+,-./0123456789:;<=>?@A\n" + n +
         "BCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~^?\n";
}

// `count` output lines of `line`, each all `width` copies of `c`.
std::string full_lines(char line, char c, size_t count, size_t width = 76) {
  std::string s;
  for (size_t k = 0; k < count; ++k)
    s += std::string(1, line) + "  " + std::string(width, c) + "\n";
  return s;
}

// One output line of --hex: the line, the offset, the bytes in hex padded to twelve, the text.
std::string hex_line(char line, unsigned offset, const std::string& data) {
  char head[16];
  std::snprintf(head, sizeof head, "%c  %08x  ", line, offset);
  std::string hex;
  for (unsigned char c : data) {
    char pair[4];
    std::snprintf(pair, sizeof pair, "%02x ", c & 0x7F);
    hex += pair;
  }
  hex.resize(37, ' ');
  return head + hex + data + "\n";
}

// A file's first read takes this much; the listing goes on in the next.
constexpr size_t block = 65536;

struct listing_case {
  const char* name;
  std::string bytes;
  std::vector<std::string> options;
  std::string listing;
};
void PrintTo(const listing_case& c, std::ostream* os) {
  *os << c.name;
}

class TapdumpListing : public testing::TestWithParam<listing_case> {};

TEST_P(TapdumpListing, ListsTheFileAsShown) {
  const listing_case& c = GetParam();
  scratch_dir dir;
  write_file(dir.file("cap.bin"), c.bytes);
  launch how;
  how.args = c.options;
  how.args.push_back(dir.file("cap.bin"));
  piped_result r = run_piped(binary("tapdump"), how);
  EXPECT_TRUE(exited_with(r.exit, 0));
  EXPECT_EQ(r.out, c.listing);
  EXPECT_EQ(r.err, "");
  // Under 80 columns, every one.
  for (size_t at = 0, end; (end = r.out.find('\n', at)) != std::string::npos; at = end + 1)
    EXPECT_LT(end - at, 80u) << r.out.substr(at, end - at);
}

const std::string conversation =
    "AT\r"s + tagged(2, "AT\r\r\nOK\r\n") + "ATDT5551234\r" + tagged(2, "ATDT5551234\r\r\n");

// A modem that echoes each key as it comes, as a capture of the demo begins: each byte of
// line 1 followed by its echo on line 2, then the modem's answer.
std::string echoed(const std::string& typed, const std::string& answer) {
  std::string s;
  for (char c : typed) s += std::string(1, c) + tagged(2, std::string(1, c));
  return s + tagged(2, answer);
}
const std::string echoed_typing = echoed("AT\r", "\r\nOK\r\n") + echoed("ATZ\r", "\r\nOK\r\n");
const std::string echoed_listing =
    "1  AT^M\n"
    "2  AT^M^M^J\n"
    "2  OK^M^J\n"
    "1  ATZ^M\n"
    "2  ATZ^M^M^J\n"
    "2  OK^M^J\n";

INSTANTIATE_TEST_SUITE_P(
    Files, TapdumpListing,
    testing::Values(
        listing_case{"Empty", "", {}, ""},
        listing_case{"BothLines",
                     conversation,
                     {},
                     "1  AT^M\n"
                     "2  AT^M^M^J\n"
                     "2  OK^M^J\n"
                     "1  ATDT5551234^M\n"
                     "2  ATDT5551234^M^M^J\n"},
        listing_case{"EveryValueOnLine1", every_value(), {"--runs"}, every_value_listing('1')},
        listing_case{
            "EveryValueOnLine2", tagged(2, every_value()), {"--runs"}, every_value_listing('2')},
        // As text, the carriage return ends a line too.
        listing_case{
            "EveryValueAsText",
            tagged(2, every_value()),
            {},
            "2  ^@^A^B^C^D^E^F^G^H^I^J\n2  ^K^L^M\n"
            "2  ^N^O^P^Q^R^S^T^U^V^W^X^Y^Z^[^\\^]^^^_ !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFG\n"
            "2  HIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~^?\n"},
        // A caret pair that would pass the width starts the next output line whole.
        listing_case{
            "RunAcrossTheWidth",
            std::string(80, 'x') + std::string(75, 'y') + "\r",
            {},
            "1  " + std::string(76, 'x') + "\n1  xxxx" + std::string(72, 'y') + "\n1  yyy^M\n"},
        // A caret pair one column short of the width.
        listing_case{"CaretPairPastTheWidth",
                     std::string(75, 'x') + "\x1by\r\n",
                     {},
                     "1  " + std::string(75, 'x') + "\n1  ^[y^M^J\n"},
        listing_case{"CaretPairPastTheWidthAsRuns",
                     std::string(75, 'x') + "\x1by\r\n",
                     {"--runs"},
                     "1  " + std::string(75, 'x') + "\n1  ^[y^M^J\n"},
        // 65535 = 862 x 76 + 23. A line's text, and its CR LF, go on across the reads.
        listing_case{"CarriageReturnEndsTheBlock",
                     std::string(block - 1, 'a') + "\r\nb",
                     {},
                     full_lines('1', 'a', 862) + "1  " + std::string(23, 'a') + "^M^J\n1  b\n"},
        listing_case{"CarriageReturnEndsTheBlockThenText",
                     std::string(block - 1, 'a') + "\rb" + tagged(2, "c"),
                     {},
                     full_lines('1', 'a', 862) + "1  " + std::string(23, 'a') + "^M\n1  b\n2  c\n"},
        listing_case{"TextAcrossTheBlockEnd",
                     std::string(block + 4, 'a') + tagged(2, "\n"),
                     {},
                     full_lines('1', 'a', 862) + "1  " + std::string(28, 'a') + "\n2  ^J\n"},
        listing_case{"RunAcrossTheBlockEnd",
                     std::string(block + 4, 'a') + tagged(2, "\n"),
                     {"--runs"},
                     full_lines('1', 'a', 862) + "1  " + std::string(28, 'a') + "\n2  ^J\n"},
        listing_case{"HexAcrossTheBlockEnd",
                     std::string(block + 1, 'a') + tagged(2, "b"),
                     {"--hex"},
                     [] {
                       std::string s;
                       for (unsigned at = 0; at < block + 1; at += 12)
                         s += hex_line('1', at,
                                       std::string(std::min<size_t>(12, block + 1 - at), 'a'));
                       return s + hex_line('2', block + 1, "b");
                     }()},
        listing_case{"LineFeedEndsARunTheLineGoesOn",
                     "a\nb\n\n"s + tagged(2, "\n"),
                     {},
                     "1  a^J\n1  b^J\n1  ^J\n2  ^J\n"},
        listing_case{"LastRunWithoutALineFeed", "ok"s + tagged(2, "no"), {}, "1  ok\n2  no\n"},
        listing_case{"EchoedTyping", echoed_typing, {}, echoed_listing},
        // The same as runs: a new output line at every change of line.
        listing_case{"EchoedTypingAsRuns",
                     echoed("AT\r", "\r\nOK\r\n"),
                     {"--runs"},
                     "1  A\n2  A\n1  T\n2  T\n1  ^M\n2  ^M^M^J\n2  OK^M^J\n"},
        // A carriage return ends a line of text at the next character that is no line end.
        listing_case{"CarriageReturnsEndLinesOfText",
                     "ATZ\rATH\r\r\nok\r\n"s,
                     {},
                     "1  ATZ^M\n1  ATH^M^M^J\n1  ok^M^J\n"},
        // A prompt that the other line answers is printed when the answer's line ends; the
        // answer, when the prompting line goes on with a line of its own.
        listing_case{"PromptAndAnswer",
                     tagged(2, "Password: ") + "sailor\r" + tagged(2, "\r\nLast login\r\n$ "),
                     {},
                     "2  Password: \n1  sailor^M\n2  ^M^J\n2  Last login^M^J\n2  $ \n"},
        // A line left open while the other runs on is printed, in its place, when the other
        // reaches the width; what each then has left comes at the end in the order it began.
        listing_case{"OtherLineRunsOnPastTheWidth",
                     "ab"s + tagged(2, std::string(80, 'x')) + "c",
                     {},
                     "1  ab\n2  " + std::string(76, 'x') + "\n2  xxxx\n1  c\n"},
        listing_case{"Hex",
                     conversation,
                     {"--hex"},
                     "1  00000000  41 54 0d                             AT^M\n"
                     "2  00000003  41 54 0d 0d 0a                       AT^M^M^J\n"
                     "2  00000008  4f 4b 0d 0a                          OK^M^J\n"
                     "1  0000000c  41 54 44 54 35 35 35 31 32 33 34 0d  ATDT5551234^M\n"
                     "2  00000018  41 54 44 54 35 35 35 31 32 33 34 0d  ATDT5551234^M\n"
                     "2  00000024  0d 0a                                ^M^J\n"},
        // The data bytes, the tag left out; 12 to a line.
        listing_case{"HexEveryClass",
                     "\x00\x1b\x7f x"s + tagged(2, "\x00\x1b\x7f x"s) + std::string(14, 'z'),
                     {"--hex"},
                     "1  00000000  00 1b 7f 20 78                       ^@^[^? x\n"
                     "2  00000005  00 1b 7f 20 78                       ^@^[^? x\n"
                     "1  0000000a  7a 7a 7a 7a 7a 7a 7a 7a 7a 7a 7a 7a  zzzzzzzzzzzz\n"
                     "1  00000016  7a 7a                                zz\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The man page's example is what the program prints for the start of a capture of the demo.
TEST(TapdumpManPage, ExampleIsWhatItPrints) {
  std::ifstream page(TAPDUMP_PAGE);
  ASSERT_TRUE(page) << TAPDUMP_PAGE;
  std::string example;
  bool in = false;
  for (std::string line; std::getline(page, line);) {
    if (line == "$ tapdump cap.bin") {
      in = true;
    } else if (in && line == ".EE") {
      break;
    } else if (in) {
      for (size_t at; (at = line.find("\\(ha")) != std::string::npos;) line.replace(at, 4, "^");
      example += line + "\n";
    }
  }
  EXPECT_EQ(example, echoed_listing);

  scratch_dir dir;
  write_file(dir.file("cap.bin"), echoed_typing);
  launch how;
  how.args = {dir.file("cap.bin")};
  piped_result r = run_piped(binary("tapdump"), how);
  EXPECT_TRUE(exited_with(r.exit, 0));
  EXPECT_EQ(r.out, example);
}

// The option may also follow the file's name.
TEST(TapdumpOptions, HexAfterTheName) {
  scratch_dir dir;
  write_file(dir.file("cap.bin"), "A\xC2");
  launch how;
  how.args = {dir.file("cap.bin"), "--hex"};
  piped_result r = run_piped(binary("tapdump"), how);
  EXPECT_TRUE(exited_with(r.exit, 0));
  EXPECT_EQ(r.out, "1  00000000  41" + std::string(35, ' ') + "A\n2  00000001  42" +
                       std::string(35, ' ') + "B\n");
}

struct failure_case {
  const char* name;
  std::vector<std::string> args;  // "{dir}": a scratch directory, "{file}": a file in it
  std::string stdout_path;
  int status;
  std::string message;  // the start of standard error; %s: the first argument
};
void PrintTo(const failure_case& c, std::ostream* os) {
  *os << c.name;
}

class TapdumpFailure : public testing::TestWithParam<failure_case> {};

TEST_P(TapdumpFailure, SaysWhyOnStandardErrorWithItsStatus) {
  const failure_case& c = GetParam();
  scratch_dir dir;
  write_file(dir.file("cap.bin"), conversation);
  launch how;
  for (const std::string& a : c.args)
    how.args.push_back(a == "{dir}" ? dir.path() : a == "{file}" ? dir.file("cap.bin") : a);
  how.stdout_path = c.stdout_path;
  std::string message = c.message;
  if (auto at = message.find("%s"); at != std::string::npos) message.replace(at, 2, how.args.at(0));
  piped_result r = run_piped(binary("tapdump"), how);
  EXPECT_TRUE(exited_with(r.exit, c.status));
  EXPECT_TRUE(r.err.starts_with(message)) << r.err;
  EXPECT_EQ(r.out, "");
}

const std::string usage = "Usage: tapdump [--runs | --hex] [--wall-clock] [-f | --follow] FILE\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, TapdumpFailure,
    testing::Values(
        failure_case{"NoArgument", {}, "", 1, usage},
        failure_case{"TwoFiles", {"a.cap", "b.cap"}, "", 1, usage},
        failure_case{"UnknownOption", {"-x", "a.cap"}, "", 1, usage},
        failure_case{"MissingFile",
                     {"/nonexistent/cap.bin"},
                     "",
                     1,
                     "Failed to open input file %s: No such file or directory\n"},
        // Write-only even for the superuser.
        failure_case{"Unreadable",
                     {"/proc/sys/vm/drop_caches"},
                     "",
                     1,
                     "Failed to open input file %s: Permission denied\n"},
        failure_case{
            "Directory", {"{dir}"}, "", 1, "Failed to open input file %s: Is a directory\n"},
        // Opens, but its first read fails.
        failure_case{"ReadFails",
                     {"/proc/self/mem"},
                     "",
                     2,
                     "Failed to read input file %s: Input/output error\n"},
        failure_case{"OutputFull",
                     {"{file}"},
                     "/dev/full",
                     3,
                     "Failed to write standard output: No space left on device\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Closed at the start, standard output is /dev/null: the file opened takes no stream's number,
// so the listing goes nowhere instead of into the file.
TEST(TapdumpStreams, WithoutStandardOutputTheListingGoesNowhere) {
  scratch_dir dir;
  write_file(dir.file("cap.bin"), "AT\r");
  launch how;
  how.args = {dir.file("cap.bin")};
  how.closed = {STDOUT_FILENO};
  piped_result r = run_piped(binary("tapdump"), how);
  EXPECT_TRUE(exited_with(r.exit, 0));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(dir.file("cap.bin")), "AT\r");
}

}  // namespace
}  // namespace e2e
