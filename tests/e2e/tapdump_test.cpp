// tapdump end to end: small files and their listings, with and without --hex, and the ways
// it fails.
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

// What tapdump lists for every_value() on one line.
std::string every_value_listing(char line) {
  std::string n = std::string(1, line) + "  ";
  return n + "^@^A^B^C^D^E^F^G^H^I^J\n" + n +
         "^K^L^M^N^O^P^Q^R^S^T^U^V^W^X^Y^Z^[^\\^]^^^_ !\"#$%&'()*+,-./0123456789:;<=>?@A\n" + n +
         "BCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~^?\n";
}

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

TEST_P(TapdumpListing, ListsEachRunOnALineOfItsOwn) {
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
        listing_case{"EveryValueOnLine1", every_value(), {}, every_value_listing('1')},
        listing_case{"EveryValueOnLine2", tagged(2, every_value()), {}, every_value_listing('2')},
        // A caret pair that would pass the width starts the next output line whole.
        listing_case{
            "RunAcrossTheWidth",
            std::string(80, 'x') + std::string(75, 'y') + "\r",
            {},
            "1  " + std::string(76, 'x') + "\n1  xxxx" + std::string(72, 'y') + "\n1  yyy^M\n"},
        listing_case{"LineFeedEndsARunTheLineGoesOn",
                     "a\nb\n\n"s + tagged(2, "\n"),
                     {},
                     "1  a^J\n1  b^J\n1  ^J\n2  ^J\n"},
        listing_case{"LastRunWithoutALineFeed", "ok"s + tagged(2, "no"), {}, "1  ok\n2  no\n"},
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

const std::string usage = "Usage: tapdump [--hex] FILE\n";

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
