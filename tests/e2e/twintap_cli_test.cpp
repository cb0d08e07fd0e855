// twintap's command line: the failures found before the banner, run without a terminal.
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testkit/gtest.h"
#include "testkit/program.h"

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

// One failure of the command line: the arguments (with a port, the device that stands for
// it), the status and message, and the capture file left behind.
struct cli_case {
  std::string name;
  std::vector<std::string> args;
  int status;
  std::string out;  // "{dev}" stands for the bad device
  // cap.bin after the run; none: the directory stays empty.
  std::optional<std::string> file;
  std::optional<std::string> earlier = {};  // cap.bin before the run
  int bad_port = 0;                         // 1 or 2: that port is dev, the other a good line
  std::string dev = {};                     // "{dir}" stands for the scratch directory
};
void PrintTo(const cli_case& c, std::ostream* os) {
  *os << c.name;
}

std::string open_failure(const std::string& name) {
  return "Failed to open output file " + name + "\n";
}

std::string port_failure(int port, const char* reason) {
  return "Failed to open serial port COM" + std::to_string(port) + " ({dev}): " + reason + "\n";
}

// A rate as a test name.
std::string rate_name(int k, const std::string& rate) {
  std::string name;
  for (char c : rate) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return "BadRate" + std::to_string(k) + "_" + name;
}

std::vector<cli_case> cli_cases() {
  // Fewer than two arguments: the usage, and no file made. The file is looked at before the
  // rate, and its name is reported as typed.
  std::vector<cli_case> cases = {
      {"UsageNoArgument", {}, 1, usage, std::nullopt},
      {"UsageRateOnly", {"9600"}, 1, usage, std::nullopt},
      {"UsageFileOnly", {"cap.bin"}, 1, usage, std::nullopt},
      {"OutputGoodRate",
       {"9600", "missing/cap.bin"},
       2,
       open_failure("missing/cap.bin"),
       std::nullopt},
      {"OutputNoRate",
       {"fast", "missing/cap.bin"},
       2,
       open_failure("missing/cap.bin"),
       std::nullopt},
      {"OutputBadRate",
       {"9601", "./no/such/dir/x.cap"},
       2,
       open_failure("./no/such/dir/x.cap"),
       std::nullopt},
      {"OutputThirdArgument",
       {"1200", "missing/cap.bin", "extra"},
       2,
       open_failure("missing/cap.bin"),
       std::nullopt},
  };
  // A bad rate leaves the file empty, an earlier capture too.
  int k = 0;
  for (std::string rate :
       {"9601", "-300", "0x4B0", "110", "150", "fast", "75136", "", "-9600", " ", "19200"}) {
    cases.push_back({rate_name(k, rate), {rate, "cap.bin"}, 3, bad_rate, ""});
    ++k;
  }
  cases.push_back({"BadRateEmptiesAnExistingFile",
                   {"9601", "cap.bin", "ignored"},
                   3,
                   bad_rate,
                   "",
                   "an earlier capture"});
  // A port that cannot be used, with the other one good.
  auto port = [](std::string name, int bad, std::string dev, const char* reason) {
    return cli_case{
        std::move(name), {"9600", "cap.bin"}, 4, port_failure(bad, reason), "", std::nullopt, bad,
        std::move(dev)};
  };
  cases.push_back(port("Com1Missing", 1, "/nonexistent/ttyX", "No such file or directory"));
  cases.push_back(port("Com1Directory", 1, "{dir}", "Is a directory"));
  cases.push_back(port("Com1NotATerminal", 1, "/dev/null", "Inappropriate ioctl for device"));
  cases.push_back(port("Com2Missing", 2, "/nonexistent/ttyY", "No such file or directory"));
  cases.push_back(port("Com2NotATerminal", 2, "/dev/null", "Inappropriate ioctl for device"));
  return cases;
}

class TwintapCommandLine : public testing::TestWithParam<cli_case> {};

TEST_P(TwintapCommandLine, FailsWithItsStatusAndMessage) {
  const cli_case& c = GetParam();
  scratch_dir dir;
  pty_line good;
  if (c.earlier) write_file(dir.file("cap.bin"), *c.earlier);
  std::string dev = c.dev == "{dir}" ? dir.path() : c.dev;
  std::string com1 = c.bad_port == 1 ? dev : c.bad_port == 2 ? good.path() : "";
  std::string com2 = c.bad_port == 2 ? dev : c.bad_port == 1 ? good.path() : "";
  piped_result r = run_in(dir, c.args, com1, com2);
  EXPECT_TRUE(exited_with(r.exit, c.status));
  std::string out = c.out;
  if (size_t at = out.find("{dev}"); at != std::string::npos) out.replace(at, 5, dev);
  EXPECT_EQ(r.out, out);
  EXPECT_EQ(r.err, "");
  if (c.file)
    EXPECT_EQ(read_file(dir.file("cap.bin")), *c.file);
  else
    EXPECT_TRUE(files_in(dir.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, TwintapCommandLine, testing::ValuesIn(cli_cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace e2e
