// The link simulator: its pattern and checker, and the program itself on its pseudo-terminals
// (or, for --devices, on pseudo-terminals that the test makes).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testkit/files.h"
#include "testkit/gtest.h"
#include "testkit/process.h"
#include "tools/pattern.h"
#include "wire/line_termios.h"

namespace {

std::vector<uint8_t> run_of(uint16_t seed, size_t n) {
  pattern::generator g(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = g.next();
  return v;
}

// ---- the pattern ----

// The checker rests on this: every pair of bytes but (0, 0) occurs exactly once a period, so
// two bytes tell the position and only a loss of a whole number of periods can hide.
TEST(Pattern, EveryPairOccursOnceAPeriod) {
  std::vector<uint8_t> v = run_of(pattern::line1_seed, pattern::period + 2);
  std::set<uint16_t> pairs;
  for (size_t i = 0; i + 1 < pattern::period + 1; ++i) {
    ASSERT_LE(v[i], 0x7F);
    pairs.insert(pattern::register_of(v[i], v[i + 1]));
  }
  EXPECT_EQ(pairs.size(), pattern::period);
  EXPECT_EQ(pairs.count(0), 0u);
  EXPECT_EQ(v[pattern::period], v[0]);
  EXPECT_EQ(v[pattern::period + 1], v[1]);
  for (size_t i = 2; i < v.size(); ++i)
    ASSERT_EQ(pattern::next_after(v[i - 2], v[i - 1]), v[i]) << "at " << i;
}

struct check_case {
  const char* name;
  std::vector<uint8_t> (*make)(std::vector<uint8_t>);
  pattern::fault kind;
  size_t at;
  uint32_t length;
};

constexpr size_t fault_at = 5000;

std::vector<uint8_t> clean(std::vector<uint8_t> v) {
  return v;
}
std::vector<uint8_t> tail(std::vector<uint8_t> v) {
  return {v.begin() + 12345, v.end()};
}
std::vector<uint8_t> drop_one(std::vector<uint8_t> v) {
  v.erase(v.begin() + fault_at);
  return v;
}
std::vector<uint8_t> drop_128(std::vector<uint8_t> v) {
  v.erase(v.begin() + fault_at, v.begin() + fault_at + 128);
  return v;
}
std::vector<uint8_t> drop_4096(std::vector<uint8_t> v) {
  v.erase(v.begin() + fault_at, v.begin() + fault_at + 4096);
  return v;
}
// A whole ring of 64 KiB lost: found, its length told modulo the period.
std::vector<uint8_t> drop_65536(std::vector<uint8_t> v) {
  v.erase(v.begin() + fault_at, v.begin() + fault_at + 65536);
  return v;
}
std::vector<uint8_t> repeat_one(std::vector<uint8_t> v) {
  v.insert(v.begin() + fault_at, v[fault_at - 1]);
  return v;
}
std::vector<uint8_t> repeat_300(std::vector<uint8_t> v) {
  std::vector<uint8_t> again(v.begin() + fault_at - 300, v.begin() + fault_at);
  v.insert(v.begin() + fault_at, again.begin(), again.end());
  return v;
}
std::vector<uint8_t> swap_two(std::vector<uint8_t> v) {
  std::swap(v[fault_at], v[fault_at + 1]);
  return v;
}
std::vector<uint8_t> flip_bit(std::vector<uint8_t> v) {
  v[fault_at] ^= 0x10;
  return v;
}
std::vector<uint8_t> last_wrong(std::vector<uint8_t> v) {
  v.back() ^= 0x01;
  return v;
}
// Bit 7 is a parity bit or nothing: the pattern is in the low 7 bits alone.
std::vector<uint8_t> high_bits(std::vector<uint8_t> v) {
  for (size_t i = 0; i < v.size(); ++i)
    if (std::popcount(i) & 1) v[i] |= 0x80;
  return v;
}
std::vector<uint8_t> nothing(std::vector<uint8_t>) {
  return {};
}
std::vector<uint8_t> zero_pair(std::vector<uint8_t> v) {
  v[0] = v[1] = 0;
  return v;
}

const check_case check_cases[] = {
    {"clean run", clean, pattern::fault::none, 0, 0},
    {"tail from mid-pattern", tail, pattern::fault::none, 0, 0},
    {"one byte dropped", drop_one, pattern::fault::gap, fault_at, 1},
    {"128 bytes dropped", drop_128, pattern::fault::gap, fault_at, 128},
    {"4096 bytes dropped", drop_4096, pattern::fault::gap, fault_at, 4096},
    {"65536 bytes dropped", drop_65536, pattern::fault::gap, fault_at, 65536 % pattern::period},
    {"one byte repeated", repeat_one, pattern::fault::repeat, fault_at, 1},
    {"300 bytes repeated", repeat_300, pattern::fault::repeat, fault_at, 300},
    {"two bytes swapped", swap_two, pattern::fault::swap, fault_at, 0},
    {"one bit changed", flip_bit, pattern::fault::mismatch, fault_at, 0},
    {"last byte wrong", last_wrong, pattern::fault::mismatch, 80000 - 1, 0},
    {"bit 7 set here and there", high_bits, pattern::fault::none, 0, 0},
    {"no bytes", nothing, pattern::fault::empty, 0, 0},
    {"starts with two zeros", zero_pair, pattern::fault::mismatch, 1, 0},
};

TEST(Pattern, CheckFindsTheFirstFault) {
  const std::vector<uint8_t> run = run_of(pattern::line1_seed, 80000);
  for (const check_case& c : check_cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> data = c.make(run);
    pattern::report r = pattern::check(data);
    EXPECT_EQ(r.kind, c.kind) << pattern::describe(r);
    EXPECT_EQ(r.bytes, data.size());
    if (c.kind != pattern::fault::none && c.kind != pattern::fault::empty) {
      EXPECT_EQ(r.at, c.at) << pattern::describe(r);
      EXPECT_EQ(r.found, data[c.at] & 0x7F);
    }
    if (c.kind == pattern::fault::gap || c.kind == pattern::fault::repeat) {
      EXPECT_EQ(r.length, c.length) << pattern::describe(r);
    }
  }
}

// Two lines interleaved in one capture, in runs of a changing length: each line is checked on
// its own, and a fault is placed at its byte in the capture.
std::vector<uint8_t> interleave(const std::vector<uint8_t>& one, const std::vector<uint8_t>& two) {
  std::vector<uint8_t> tagged;
  size_t i = 0, j = 0;
  uint32_t seed = 7;
  while (i < one.size() || j < two.size()) {
    seed = seed * 1103515245u + 12345u;
    size_t run = (seed >> 16) % 9;
    bool first = (seed >> 28) & 1;
    for (size_t k = 0; k < run; ++k) {
      if (first && i < one.size()) tagged.push_back(one[i++] & 0x7F);
      if (!first && j < two.size()) tagged.push_back(two[j++] | 0x80);
    }
  }
  return tagged;
}

TEST(Pattern, CaptureChecksEachLineOnItsOwn) {
  std::vector<uint8_t> one = run_of(pattern::line1_seed, 20000);
  std::vector<uint8_t> two = run_of(pattern::line2_seed, 30000);
  two.erase(two.begin(), two.begin() + 777);  // a tail, as the ring keeps

  pattern::capture_report whole = pattern::check_capture(interleave(one, two));
  EXPECT_TRUE(whole.ok()) << pattern::describe(whole.line[0]) << " / "
                          << pattern::describe(whole.line[1]);
  EXPECT_EQ(whole.line[0].bytes, one.size());
  EXPECT_EQ(whole.line[1].bytes, two.size());

  std::vector<uint8_t> damaged = two;
  damaged.erase(damaged.begin() + 9000, damaged.begin() + 9003);
  std::vector<uint8_t> capture = interleave(one, damaged);
  pattern::capture_report c = pattern::check_capture(capture);
  EXPECT_TRUE(c.line[0].ok()) << pattern::describe(c.line[0]);
  EXPECT_EQ(c.line[1].kind, pattern::fault::gap) << pattern::describe(c.line[1]);
  EXPECT_EQ(c.line[1].at, 9000u);
  EXPECT_EQ(c.line[1].length, 3u);
  ASSERT_LT(c.offset[1], capture.size());
  EXPECT_EQ(capture[c.offset[1]], damaged[9000] | 0x80);
  size_t before = 0;
  for (size_t k = 0; k < c.offset[1]; ++k) before += capture[k] >> 7;
  EXPECT_EQ(before, 9000u);

  // A capture with one line silent is no pass.
  EXPECT_FALSE(pattern::check_capture(interleave(one, {})).ok());
}

// ---- the program ----

using clock_type = std::chrono::steady_clock;
constexpr auto deadline_span = std::chrono::seconds(60);

// linksim itself, its output read through pipes as it runs.
class linksim_run : public testkit::piped_program {
 public:
  explicit linksim_run(std::vector<std::string> args)
      : piped_program(LINKSIM_BIN, with_args(std::move(args)), "/dev/null", false) {}

  // The first line of its standard output, waited for.
  std::string first_line() {
    wait_output([](const std::string& out) { return out.find('\n') != std::string::npos; });
    return out().substr(0, out().find('\n'));
  }

 private:
  static testkit::launch with_args(std::vector<std::string> args) {
    testkit::launch how;
    how.args = std::move(args);
    return how;
  }
};

testkit::check exited_with(const linksim_run& c, int code) {
  return testkit::exited_with(c.end(), code);
}

// "TWINTAP_COM1=/dev/pts/5 TWINTAP_COM2=/dev/pts/6" as a map.
std::map<std::string, std::string> assignments(const std::string& text) {
  std::map<std::string, std::string> m;
  std::istringstream in(text);
  for (std::string word; in >> word;) {
    auto eq = word.find('=');
    if (eq != std::string::npos) m[word.substr(0, eq)] = word.substr(eq + 1);
  }
  return m;
}

std::string wait_for_file(const std::string& path) {
  auto until = clock_type::now() + deadline_span;
  std::string text;
  while ((text = testkit::read_file(path).value_or("")).empty() && clock_type::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return text;
}

// Reads both lines until each holds `n` bytes or the deadline passes; `tagged` gets them in
// the order they came, as a capture would.
struct reader {
  int fd[2] = {-1, -1};
  std::vector<uint8_t> line[2];
  std::vector<uint8_t> tagged;

  bool open_lines(const std::string& one, const std::string& two) {
    // No termios change: a flush there would drop what is already queued.
    fd[0] = open(one.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    fd[1] = open(two.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    return fd[0] >= 0 && fd[1] >= 0;
  }
  void read_until(size_t n0, size_t n1) {
    auto until = clock_type::now() + deadline_span;
    while ((line[0].size() < n0 || line[1].size() < n1) && clock_type::now() < until) {
      pollfd p[2] = {{fd[0], POLLIN, 0}, {fd[1], POLLIN, 0}};
      poll(p, 2, 100);
      for (int k = 0; k < 2; ++k) {
        size_t goal = k ? n1 : n0;
        if (!(p[k].revents & POLLIN) || line[k].size() >= goal) continue;
        uint8_t buf[8192];
        ssize_t got = read(fd[k], buf, std::min(sizeof buf, goal - line[k].size()));
        for (ssize_t i = 0; i < got; ++i) {
          line[k].push_back(buf[i]);
          tagged.push_back(k ? (buf[i] | 0x80) : (buf[i] & 0x7F));
        }
      }
    }
  }
  ~reader() {
    for (int f : fd)
      if (f >= 0) close(f);
  }
};

struct flood_case {
  const char* name;
  std::vector<std::string> args;
  size_t bytes;
  bool parity;
};

// The pattern, flooded or paced, from its first byte to its last, and the end by itself once
// the reader has it all; the env file and the standard output name the same lines.
TEST(Linksim, PatternReachesTheReaderWhole) {
  const flood_case cases[] = {
      {"flooded", {"--mode", "pattern"}, 200000, false},
      {"paced", {"--mode", "paced", "--baud", "2000000"}, 20000, false},
      {"with parity", {"--mode", "pattern", "--parity"}, 50000, true},
  };
  for (const flood_case& fc : cases) {
    SCOPED_TRACE(fc.name);
    testkit::scratch_dir tmp;
    std::string env = tmp.file("env");
    std::vector<std::string> args = fc.args;
    args.insert(args.end(), {"--bytes", std::to_string(fc.bytes), "--env-file", env});
    linksim_run c(args);
    std::string env_text = wait_for_file(env);
    std::string line = c.first_line();
    EXPECT_EQ(env_text, line + "\n");
    auto com = assignments(env_text);
    ASSERT_EQ(com.size(), 2u) << env_text;
    reader r;
    ASSERT_TRUE(r.open_lines(com["TWINTAP_COM1"], com["TWINTAP_COM2"])) << env_text;
    r.read_until(fc.bytes, fc.bytes);

    for (int k = 0; k < 2; ++k) {
      SCOPED_TRACE(k == 0 ? "line 1" : "line 2");
      ASSERT_EQ(r.line[k].size(), fc.bytes);
      pattern::report rep = pattern::check(r.line[k]);
      EXPECT_TRUE(rep.ok()) << pattern::describe(rep);
      // From the very first byte: nothing written before the reader came was lost.
      std::vector<uint8_t> low(r.line[k]);
      for (auto& b : low) b &= 0x7F;
      EXPECT_EQ(low, run_of(k == 0 ? pattern::line1_seed : pattern::line2_seed, fc.bytes));
      if (fc.parity) {
        for (size_t i = 0; i < r.line[k].size(); ++i)
          ASSERT_EQ(std::popcount(r.line[k][i]) & 1, k == 0 ? 1 : 0) << "at " << i;
      } else {
        for (size_t i = 0; i < r.line[k].size(); ++i) ASSERT_LT(r.line[k][i], 0x80);
      }
    }

    ASSERT_FALSE(c.wait_exit().timed_out);
    EXPECT_TRUE(exited_with(c, 0)) << c.err();
    std::string n = std::to_string(fc.bytes);
    EXPECT_NE(c.out().find("wrote " + n + " bytes on line 1 and " + n + " bytes on line 2"),
              std::string::npos)
        << c.out();
    EXPECT_NE(access(env.c_str(), F_OK), 0) << "the env file outlives its lines";

    // The capture as read, checked by the program, then with one byte of line 2 gone.
    std::string cap = tmp.file("capture");
    std::ofstream(cap, std::ios::binary)
        .write(reinterpret_cast<const char*>(r.tagged.data()), r.tagged.size());
    linksim_run ok({"--check", cap});
    ASSERT_FALSE(ok.wait_exit().timed_out);
    EXPECT_TRUE(exited_with(ok, 0)) << ok.out() << ok.err();
    std::vector<uint8_t> damaged = r.tagged;
    size_t seen = 0;
    for (size_t i = 0; i < damaged.size(); ++i)
      if ((damaged[i] & 0x80) && ++seen == fc.bytes / 2) {
        damaged.erase(damaged.begin() + i);
        break;
      }
    std::ofstream(cap, std::ios::binary)
        .write(reinterpret_cast<const char*>(damaged.data()), damaged.size());
    linksim_run bad({"--check", cap});
    ASSERT_FALSE(bad.wait_exit().timed_out);
    EXPECT_TRUE(exited_with(bad, 1)) << bad.out() << bad.err();
    EXPECT_NE(bad.out().find("line 2: gap of 1 bytes"), std::string::npos) << bad.out();
  }
}

// A flood that nobody ends by count ends on SIGINT or SIGTERM, with status 0 and the lines
// closed behind it.
TEST(Linksim, SignalEndsAFlood) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    linksim_run c({"--mode", "pattern"});
    auto com = assignments(c.first_line());
    ASSERT_EQ(com.size(), 2u) << c.out();
    reader r;
    ASSERT_TRUE(r.open_lines(com["TWINTAP_COM1"], com["TWINTAP_COM2"]));
    r.read_until(100000, 100000);
    ASSERT_EQ(r.line[0].size(), 100000u);
    ASSERT_EQ(r.line[1].size(), 100000u);
    ASSERT_EQ(kill(c.pid(), sig), 0);
    ASSERT_FALSE(c.wait_exit().timed_out) << "still running after the signal";
    EXPECT_TRUE(exited_with(c, 0)) << c.end() << c.err();
    EXPECT_NE(c.out().find("linksim: wrote "), std::string::npos) << c.out();
    // The masters are closed: the slaves come to their end instead of waiting for more.
    for (int k = 0; k < 2; ++k) {
      uint8_t buf[4096];
      ssize_t n;
      while ((n = read(r.fd[k], buf, sizeof buf)) > 0) {
      }
      EXPECT_TRUE(n == 0 || errno == EIO) << strerror(errno);
    }
  }
}

// The two sides of the conversation: each line stops after its --bytes and the run then ends.
TEST(Linksim, ConversationOpensWithTheModemCommands) {
  linksim_run c({"--baud", "115200", "--bytes", "9"});
  auto com = assignments(c.first_line());
  ASSERT_EQ(com.size(), 2u) << c.out();
  reader r;
  ASSERT_TRUE(r.open_lines(com["TWINTAP_COM1"], com["TWINTAP_COM2"]));
  r.read_until(9, 9);
  EXPECT_EQ(std::string(r.line[0].begin(), r.line[0].end()), "AT\rATZ\rAT");
  EXPECT_EQ(std::string(r.line[1].begin(), r.line[1].end()), "AT\r\r\nOK\r\n");
  ASSERT_FALSE(c.wait_exit().timed_out);
  EXPECT_TRUE(exited_with(c, 0)) << c.err();
}

// With --wait-for-rate the link says nothing until the reader has set both lines to --baud,
// and then the conversation begins from its first byte. Left unset, the link ends by its
// --seconds having sent nothing, where the conversation's first key is due at 0.3 s.
TEST(Linksim, ConversationWaitsForTheReadersRate) {
  struct rate_case {
    const char* name;
    bool set[2];
  };
  const rate_case cases[] = {
      {"neither line set", {false, false}},
      {"line 1 alone set", {true, false}},
      {"both lines set", {true, true}},
  };
  for (const rate_case& rc : cases) {
    SCOPED_TRACE(rc.name);
    bool talks = rc.set[0] && rc.set[1];
    std::vector<std::string> args = {"--wait-for-rate", "--baud", "115200"};
    if (talks)
      args.insert(args.end(), {"--bytes", "3"});
    else
      args.insert(args.end(), {"--seconds", "1"});
    linksim_run c(args);
    auto com = assignments(c.first_line());
    ASSERT_EQ(com.size(), 2u) << c.out();
    reader r;
    ASSERT_TRUE(r.open_lines(com["TWINTAP_COM1"], com["TWINTAP_COM2"]));
    for (int k = 0; k < 2; ++k) {
      termios t;
      ASSERT_EQ(tcgetattr(r.fd[k], &t), 0);
      EXPECT_NE(cfgetospeed(&t), B115200) << "the lines start at the rate waited for";
      if (!rc.set[k]) continue;
      cfsetspeed(&t, B115200);
      ASSERT_EQ(tcsetattr(r.fd[k], TCSANOW, &t), 0);
    }
    if (talks) {
      r.read_until(3, 3);
      EXPECT_EQ(std::string(r.line[0].begin(), r.line[0].end()), "AT\r");
      EXPECT_EQ(std::string(r.line[1].begin(), r.line[1].end()), "AT\r");
    }
    ASSERT_FALSE(c.wait_exit().timed_out);
    EXPECT_TRUE(exited_with(c, 0)) << c.err();
    EXPECT_NE(c.out().find(talks ? "wrote 3 bytes on line 1 and 3 bytes on line 2"
                                 : "wrote 0 bytes on line 1 and 0 bytes on line 2"),
              std::string::npos)
        << c.out();
  }
}

// Any rate a reader sets, one without a B constant too (termios2), starts the link.
TEST(Linksim, ConversationWaitsForAnyRate) {
  linksim_run c({"--wait-for-rate", "--baud", "250000", "--format", "8N2", "--bytes", "3"});
  auto com = assignments(c.first_line());
  ASSERT_EQ(com.size(), 2u) << c.out();
  reader r;
  ASSERT_TRUE(r.open_lines(com["TWINTAP_COM1"], com["TWINTAP_COM2"]));
  for (int k = 0; k < 2; ++k) {
    wire::line_termios t;
    ASSERT_EQ(wire::get_line_termios(r.fd[k], t), 0);
    EXPECT_NE(wire::line_speed(t), 250000u);
    wire::set_line_speed(t, 250000);
    ASSERT_EQ(wire::set_line_termios(r.fd[k], t), 0);
  }
  r.read_until(3, 3);
  EXPECT_EQ(std::string(r.line[0].begin(), r.line[0].end()), "AT\r");
  ASSERT_FALSE(c.wait_exit().timed_out);
  EXPECT_TRUE(exited_with(c, 0)) << c.err();
}

// With --devices the program writes to the devices named, raw, and gives back their settings.
TEST(Linksim, DevicesCarryThePattern) {
  int master[2];
  int slave[2];
  std::string name[2];
  termios before[2];
  for (int k = 0; k < 2; ++k) {
    master[k] = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master[k], 0);
    ASSERT_EQ(grantpt(master[k]), 0);
    ASSERT_EQ(unlockpt(master[k]), 0);
    name[k] = ptsname(master[k]);
    slave[k] = open(name[k].c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave[k], 0);
    ASSERT_EQ(tcgetattr(slave[k], &before[k]), 0);
    fcntl(master[k], F_SETFL, O_NONBLOCK);
  }
  // A cooked line would turn each line feed of the pattern into two bytes.
  ASSERT_TRUE(before[0].c_oflag & OPOST);

  const size_t n = 30000;
  linksim_run c({"--mode", "pattern", "--baud", "115200", "--bytes", std::to_string(n), "--devices",
                 name[0], name[1]});
  reader r;
  r.fd[0] = master[0];
  r.fd[1] = master[1];
  r.read_until(n, n);
  ASSERT_FALSE(c.wait_exit().timed_out);
  EXPECT_TRUE(exited_with(c, 0)) << c.err();
  EXPECT_EQ(c.out().find("TWINTAP_COM"), std::string::npos) << c.out();
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(k == 0 ? "line 1" : "line 2");
    ASSERT_EQ(r.line[k].size(), n);
    EXPECT_EQ(r.line[k], run_of(k == 0 ? pattern::line1_seed : pattern::line2_seed, n));
    termios after;
    ASSERT_EQ(tcgetattr(slave[k], &after), 0);
    EXPECT_EQ(after.c_oflag, before[k].c_oflag);
    EXPECT_EQ(after.c_lflag, before[k].c_lflag);
    EXPECT_EQ(after.c_cflag, before[k].c_cflag);
    close(slave[k]);
  }
}

TEST(Linksim, HelpAndBadCommandLines) {
  linksim_run help({"--help"});
  ASSERT_FALSE(help.wait_exit().timed_out);
  EXPECT_TRUE(exited_with(help, 0));
  EXPECT_EQ(help.out().rfind("Usage: linksim", 0), 0u) << help.out();
  EXPECT_NE(help.out().find("--devices A B"), std::string::npos);
  EXPECT_EQ(help.err(), "");

  const std::vector<std::vector<std::string>> bad = {
      {"--frobnicate"},
      {"--mode", "chatter"},
      {"--mode"},
      {"--baud", "0"},
      {"--baud", "fast"},
      {"--bytes", "-5"},
      {"--seconds", "soon"},
      {"--devices", "/dev/null"},
      {"--env-file", "/tmp/x", "--devices", "a", "b"},
      {"--wait-for-rate", "--devices", "a", "b"},
      {"--wait-for-rate", "--baud", "5000000000"},
      {"--format", "9N1"},
      {"--format", "8X1"},
      {"--format", "8N3"},
      {"--format"},
  };
  for (const auto& args : bad) {
    std::string line;
    for (const auto& a : args) line += a + " ";
    SCOPED_TRACE(line);
    linksim_run c(args);
    ASSERT_FALSE(c.wait_exit().timed_out);
    EXPECT_TRUE(exited_with(c, 2)) << c.end();
    EXPECT_NE(c.err().find("Usage: linksim"), std::string::npos) << c.err();
    EXPECT_EQ(c.out(), "");
  }
}

}  // namespace
