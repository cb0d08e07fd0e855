// twintap's command line: the failures found before the banner, run without a terminal.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testkit/gtest.h"
#include "testkit/terminal.h"

namespace e2e {
namespace {

using namespace testkit;

const std::string usage = "Protocol Analyser usage is: TWINTAP <baud_rate> <file_out.ext>\n";
const std::string bad_rate = "Not a valid Baud rate!\n";

std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  return names;
}

piped_result run_in(const scratch_dir& dir, std::vector<std::string> args, std::string com1 = {},
                    std::string com2 = {}) {
  launch how;
  how.args = std::move(args);
  how.cwd = dir.path();
  how.com1 = std::move(com1);
  how.com2 = std::move(com2);
  return run_piped(binary("twintap"), how);
}

struct usage_case {
  const char* name;
  std::vector<std::string> args;
};
void PrintTo(const usage_case& c, std::ostream* os) {
  *os << c.name;
}

class TwintapUsage : public testing::TestWithParam<usage_case> {};

TEST_P(TwintapUsage, PrintsUsageAndCreatesNoFile) {
  scratch_dir dir;
  piped_result r = run_in(dir, GetParam().args);
  EXPECT_TRUE(exited_with(r.exit, 1));
  EXPECT_EQ(r.out, usage);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(files_in(dir.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, TwintapUsage,
                         testing::Values(usage_case{"NoArgument", {}},
                                         usage_case{"RateOnly", {"9600"}},
                                         usage_case{"FileOnly", {"cap.bin"}}),
                         [](const auto& info) { return std::string(info.param.name); });

struct open_case {
  const char* name;
  std::vector<std::string> args;
};
void PrintTo(const open_case& c, std::ostream* os) {
  *os << c.name;
}

class TwintapOutputFile : public testing::TestWithParam<open_case> {};

// The name is reported as typed, and the file is looked at before the rate.
TEST_P(TwintapOutputFile, MissingDirectoryFailsWithStatus2) {
  scratch_dir dir;
  piped_result r = run_in(dir, GetParam().args);
  EXPECT_TRUE(exited_with(r.exit, 2));
  EXPECT_EQ(r.out, "Failed to open output file " + GetParam().args[1] + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(files_in(dir.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, TwintapOutputFile,
                         testing::Values(open_case{"GoodRate", {"9600", "missing/cap.bin"}},
                                         open_case{"NoRate", {"fast", "missing/cap.bin"}},
                                         open_case{"BadRate", {"9601", "./no/such/dir/x.cap"}},
                                         open_case{"ThirdArgument",
                                                   {"1200", "missing/cap.bin", "extra"}}),
                         [](const auto& info) { return std::string(info.param.name); });

class TwintapBadRate : public testing::TestWithParam<std::string> {};

TEST_P(TwintapBadRate, RejectedWithStatus3AndEmptyFile) {
  scratch_dir dir;
  piped_result r = run_in(dir, {GetParam(), "cap.bin"});
  EXPECT_TRUE(exited_with(r.exit, 3));
  EXPECT_EQ(r.out, bad_rate);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(dir.file("cap.bin")), std::string());
}

INSTANTIATE_TEST_SUITE_P(Rates, TwintapBadRate,
                         testing::Values("9601", "-300", "0x4B0", "110", "150", "fast", "75136", "",
                                         "-9600", " ", "19200"),
                         [](const auto& info) {
                           std::string name;
                           for (char c : info.param)
                             name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return "Arg" + std::to_string(info.index) + "_" + name;
                         });

TEST(TwintapBadRate, EmptiesAnExistingFile) {
  scratch_dir dir;
  write_file(dir.file("cap.bin"), "an earlier capture");
  piped_result r = run_in(dir, {"9601", "cap.bin", "ignored"});
  EXPECT_TRUE(exited_with(r.exit, 3));
  EXPECT_EQ(r.out, bad_rate);
  EXPECT_EQ(read_file(dir.file("cap.bin")), std::string());
}

struct port_case {
  const char* name;
  int bad_port;     // 1 or 2
  std::string dev;  // "{dir}" stands for the scratch directory
  const char* reason;
};
void PrintTo(const port_case& c, std::ostream* os) {
  *os << c.name;
}

class TwintapSerialPort : public testing::TestWithParam<port_case> {};

TEST_P(TwintapSerialPort, UnusableDeviceFailsWithStatus4) {
  const port_case& c = GetParam();
  scratch_dir dir;
  pty_line good;
  std::string dev = c.dev == "{dir}" ? dir.path() : c.dev;
  piped_result r = c.bad_port == 1 ? run_in(dir, {"9600", "cap.bin"}, dev, good.path())
                                   : run_in(dir, {"9600", "cap.bin"}, good.path(), dev);
  EXPECT_TRUE(exited_with(r.exit, 4));
  EXPECT_EQ(r.out, "Failed to open serial port COM" + std::to_string(c.bad_port) + " (" + dev +
                       "): " + c.reason + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(dir.file("cap.bin")), std::string());
}

INSTANTIATE_TEST_SUITE_P(
    Devices, TwintapSerialPort,
    testing::Values(port_case{"Com1Missing", 1, "/nonexistent/ttyX", "No such file or directory"},
                    port_case{"Com1Directory", 1, "{dir}", "Is a directory"},
                    port_case{"Com1NotATerminal", 1, "/dev/null", "Inappropriate ioctl for device"},
                    port_case{"Com2Missing", 2, "/nonexistent/ttyY", "No such file or directory"},
                    port_case{"Com2NotATerminal", 2, "/dev/null",
                              "Inappropriate ioctl for device"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
