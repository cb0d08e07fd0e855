// The recorder's benchmarks for bench/run: tapcap, or the peer jpnevulator, reading many
// pseudo-terminal lines, paced or flooded, with what it cost and whether every byte arrived,
// printed as "name value" lines.
//
//   capbench paced LINES BAUD SECONDS [--peer]   each line paced at BAUD (10 bits a byte)
//   capbench flood LINES BYTES [--peer]          each line written as fast as it takes bytes
//   capbench ring BAUD SECONDS KB                two lines paced into a ring of KB files
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pcapng/pcapng.h"
#include "testkit/files.h"
#include "testkit/process.h"
#include "testkit/pty_line.h"

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "capbench: %s\n", why.c_str());
  std::exit(1);
}

void report(const char* name, double value) {
  std::printf("%s %.6g\n", name, value);
}

// The byte at offset i of line k: every value, a pattern that no shift or swap keeps.
uint8_t value(size_t k, uint64_t i) {
  return static_cast<uint8_t>(i * 131 + k * 17 + (i >> 8));
}

std::string pattern(size_t k, uint64_t from, size_t n) {
  std::string s(n, '\0');
  for (size_t j = 0; j < n; ++j) s[j] = static_cast<char>(value(k, from + j));
  return s;
}

struct recorder_run {
  recorder_run(const std::vector<std::unique_ptr<testkit::pty_line>>& lines, bool peer,
               const std::string& out, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv;
    std::vector<std::string> paths;
    for (const auto& l : lines) paths.push_back(l->path());
    if (peer) {
      argv = {"jpnevulator", "--read"};
      for (const auto& p : paths) argv.insert(argv.end(), {"--tty", p});
      run = std::make_unique<testkit::child>(argv, "/dev/null", out);
    } else {
      argv = {testkit::binary("tapcap"), "-q", "-w", out};
      argv.insert(argv.end(), extra.begin(), extra.end());
      argv.insert(argv.end(), paths.begin(), paths.end());
      run = std::make_unique<testkit::child>(argv);
    }
    if (!testkit::eventually([&] { return testkit::has_open(run->pid(), paths); }, 10s, 5ms))
      fail(std::string(peer ? "jpnevulator" : "tapcap") + " did not open every line");
  }
  std::unique_ptr<testkit::child> run;
};

// Each line's bytes in a journal's files, by interface in the order of the command line.
std::vector<std::string> journal_lines(const std::vector<std::string>& files, size_t count) {
  std::vector<std::string> out(count);
  for (const auto& path : files) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) fail("cannot read " + path);
    pcapng::reader r(f);
    pcapng::packet p;
    while (r.next(p)) {
      size_t k = p.interface % count;  // each file describes the lines in their order
      out[k].append(reinterpret_cast<const char*>(p.data), p.size);
    }
    if (!r.error().empty()) fail(path + ": " + r.error());
    std::fclose(f);
  }
  return out;
}

size_t lost_bytes(const std::vector<std::string>& got, const std::vector<uint64_t>& sent) {
  size_t lost = 0;
  for (size_t k = 0; k < got.size(); ++k) {
    std::string want = pattern(k, 0, sent[k]);
    if (got[k] != want) lost += want.size() > got[k].size() ? want.size() - got[k].size() : 1;
  }
  return lost;
}

std::vector<std::unique_ptr<testkit::pty_line>> make_lines(size_t count) {
  std::vector<std::unique_ptr<testkit::pty_line>> lines;
  for (size_t k = 0; k < count; ++k) lines.push_back(std::make_unique<testkit::pty_line>());
  return lines;
}

// Every line's bytes taken by its reader, or the bench fails.
void wait_read(const std::vector<std::unique_ptr<testkit::pty_line>>& lines) {
  auto all_read = [&] {
    return std::all_of(lines.begin(), lines.end(), [](auto& l) { return l->pending() == 0; });
  };
  if (!testkit::eventually(all_read, 10s)) fail("the lines were not read to their ends");
}

// Every line paced at baud for seconds, in slices of 10 ms: the bytes sent on each.
std::vector<uint64_t> pace(const std::vector<std::unique_ptr<testkit::pty_line>>& lines,
                           unsigned baud, double seconds, const std::function<void()>& every) {
  std::vector<uint64_t> sent(lines.size(), 0);
  auto start = steady::now();
  auto tick = start;
  auto sample = start;
  while (steady::now() - start < std::chrono::duration<double>(seconds)) {
    tick += 10ms;
    double elapsed = std::chrono::duration<double>(tick - start).count();
    auto due = static_cast<uint64_t>(elapsed * baud / 10);
    for (size_t k = 0; k < lines.size(); ++k) {
      if (due <= sent[k]) continue;
      if (auto w = lines[k]->write(pattern(k, sent[k], due - sent[k])); !w) fail(w.message());
      sent[k] = due;
    }
    if (steady::now() - sample >= 1s) {
      sample = steady::now();
      every();
    }
    std::this_thread::sleep_until(tick);
  }
  return sent;
}

double cpu_seconds(pid_t pid) {
  return static_cast<double>(testkit::usage_of(pid).ticks) /
         static_cast<double>(sysconf(_SC_CLK_TCK));
}

int paced(size_t count, unsigned baud, double seconds, bool peer) {
  testkit::scratch_dir d;
  auto lines = make_lines(count);
  std::string out = d.file("out");
  recorder_run r(lines, peer, out);
  pid_t pid = r.run->pid();
  double cpu0 = cpu_seconds(pid);
  long rss_early = 0, rss_late = 0, samples = 0;
  // The journal's 4 MiB buffer is touched page by page over its first lap (23 s at 184 KB/s):
  // memory is judged flat from 30 s on.
  long early_at = seconds >= 60 ? 30 : 3;
  auto sent = pace(lines, baud, seconds, [&] {
    long now = testkit::resident_kib(pid).first;
    if (++samples == early_at) rss_early = now;
    rss_late = now;
  });
  // Everything sent has been read before the end is asked for.
  wait_read(lines);
  double cpu = cpu_seconds(pid) - cpu0;
  r.run->stop();
  uint64_t total = 0;
  for (uint64_t s : sent) total += s;
  report("lines", static_cast<double>(count));
  report("bytes_sent", static_cast<double>(total));
  report("cpu_seconds", cpu);
  report("cpu_percent", 100 * cpu / seconds);
  report("rss_early_at_s", static_cast<double>(early_at));
  report("rss_early_kib", static_cast<double>(rss_early));
  report("rss_late_kib", static_cast<double>(rss_late));
  if (!peer)
    report("bytes_lost", static_cast<double>(lost_bytes(journal_lines({out}, count), sent)));
  return 0;
}

int flood(size_t count, uint64_t bytes, bool peer) {
  testkit::scratch_dir d;
  auto lines = make_lines(count);
  std::string out = d.file("out");
  recorder_run r(lines, peer, out);
  pid_t pid = r.run->pid();
  long long read0 = testkit::bytes_read(pid);
  auto start = steady::now();
  {
    std::vector<std::jthread> writers;
    for (size_t k = 0; k < count; ++k)
      writers.emplace_back([&, k] {
        constexpr size_t chunk = 65536;
        for (uint64_t at = 0; at < bytes; at += chunk)
          if (auto w = lines[k]->write(pattern(k, at, std::min<uint64_t>(chunk, bytes - at))); !w)
            fail(w.message());
      });
  }
  uint64_t total = bytes * count;
  if (!testkit::eventually(
          [&] { return static_cast<uint64_t>(testkit::bytes_read(pid) - read0) >= total; }, 120s,
          1ms))
    fail("the flood was not read");
  double seconds = std::chrono::duration<double>(steady::now() - start).count();
  r.run->stop();
  report("bytes", static_cast<double>(total));
  report("seconds", seconds);
  report("mb_per_s", static_cast<double>(total) / seconds / 1e6);
  if (!peer) {
    std::vector<uint64_t> sent(count, bytes);
    report("bytes_lost", static_cast<double>(lost_bytes(journal_lines({out}, count), sent)));
  }
  return 0;
}

int ring(unsigned baud, double seconds, unsigned kb) {
  testkit::scratch_dir d;
  auto lines = make_lines(2);
  recorder_run r(lines, false, d.file("ring.pcapng"), {"-b", "filesize:" + std::to_string(kb)});
  auto sent = pace(lines, baud, seconds, [] {});
  wait_read(lines);
  ::kill(r.run->pid(), SIGTERM);
  r.run->wait();
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(d.path()))
    files.push_back(e.path().string());
  std::sort(files.begin(), files.end());
  size_t unreadable = 0;
  for (const auto& f : files) {
    for (const char* tool : {"tshark", "capinfos"}) {
      std::vector<std::string> argv = {tool, "-r", f};
      if (std::string(tool) == "capinfos") argv = {tool, f};
      testkit::child c(argv, "/dev/null", "/dev/null", "/dev/null");
      testkit::exit_result end = c.wait();
      if (!end.exited || end.status != 0) ++unreadable;
    }
  }
  report("files", static_cast<double>(files.size()));
  report("bytes_sent", static_cast<double>(sent[0] + sent[1]));
  report("bytes_lost_or_doubled", static_cast<double>(lost_bytes(journal_lines(files, 2), sent)));
  report("files_unreadable", static_cast<double>(unreadable));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  bool peer = std::find(args.begin(), args.end(), "--peer") != args.end();
  if (args.size() >= 4 && args[0] == "paced")
    return paced(std::stoul(args[1]), static_cast<unsigned>(std::stoul(args[2])),
                 std::stod(args[3]), peer);
  if (args.size() >= 3 && args[0] == "flood")
    return flood(std::stoul(args[1]), std::stoull(args[2]), peer);
  if (args.size() >= 4 && args[0] == "ring")
    return ring(static_cast<unsigned>(std::stoul(args[1])), std::stod(args[2]),
                static_cast<unsigned>(std::stoul(args[3])));
  fail(
      "usage: capbench paced LINES BAUD SECONDS [--peer] | flood LINES BYTES [--peer] | ring "
      "BAUD SECONDS KB");
}
