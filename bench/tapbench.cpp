// The benchmark driver of bench/run: runs twintap on a pseudo-terminal read back through
// libvterm (testkit/), or the peer jpnevulator with its output in a file, on
// pseudo-terminal lines, and prints what it measured as "name value" lines.
//
//   tapbench idle SECONDS [--peer]
//   tapbench flood LINKSIM BYTES_PER_LINE [--peer | --floor | --journal]
//   tapbench paced LINKSIM BAUD [--seconds SECONDS]
//   tapbench longrun LINKSIM SECONDS [--baud BAUD] [--sample SECONDS] [--journal]
//   tapbench latency SECONDS [--baud BAUD] [--both]
//   tapbench linerate LINKSIM SECONDS [--baud BAUD]
//   tapbench side LINKSIM SECONDS [--baud BAUD] [--half [--burst BYTES]] [--gap MS]
//   tapbench timing SECONDS [--baud BAUD]
//   tapbench live SECONDS
//   tapbench tty COMMAND [ARGS...]
//   tapbench make-capture BYTES FILE
#include <dirent.h>
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "format/tagged.h"
#include "pcapng/pcapng.h"
#include "testkit/capture_run.h"
#include "testkit/link_run.h"
#include "testkit/program.h"
#include "tools/pattern.h"

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "tapbench: %s\n", why.c_str());
  std::exit(1);
}

void report(const char* name, double value) {
  if (value == std::floor(value) && std::fabs(value) < 1e15)
    std::printf("%s %.0f\n", name, value);
  else
    std::printf("%s %.6g\n", name, value);
}
void report(const char* name, const std::string& value) {
  std::printf("%s %s\n", name, value.c_str());
}

double seconds_since(steady::time_point t) {
  return std::chrono::duration<double>(steady::now() - t).count();
}

// --- what the kernel knows of a process ---

// What a process has cost so far, in seconds and switches.
struct cost {
  double cpu = 0;         // user + system, seconds
  double run = 0;         // time on a processor, seconds, summed over the threads
  uint64_t switches = 0;  // context switches, voluntary and not, summed over the threads
};

cost cost_of(pid_t pid) {
  testkit::process_usage u = testkit::usage_of(pid);
  return {static_cast<double>(u.ticks) / static_cast<double>(sysconf(_SC_CLK_TCK)),
          static_cast<double>(u.run_ns) / 1e9, static_cast<uint64_t>(u.wakeups)};
}

// System calls a process makes while `seconds` pass, counted by perf on the kernel's
// syscall tracepoints (all of them, and the writes); -1 where perf cannot count them. Runs
// in the background: start, then collect.
class syscall_count {
 public:
  syscall_count(pid_t pid, double seconds, const std::string& out_path)
      : out_(out_path),
        perf_({"perf", "stat", "-x,", "-e", "raw_syscalls:sys_enter", "-e",
               "syscalls:sys_enter_write", "-o", out_path, "-p", std::to_string(pid), "--", "sleep",
               std::to_string(seconds)},
              "/dev/null", "/dev/null", "/dev/null") {}
  double collect() {
    if (!testkit::exited_with(perf_.wait(), 0)) return -1;
    return count_of("raw_syscalls:sys_enter");
  }
  // Of the collected run: the writes alone.
  double writes() const { return count_of("syscalls:sys_enter_write"); }

 private:
  double count_of(const char* event) const {
    std::istringstream lines(testkit::read_file(out_).value_or(""));
    std::string line;
    while (std::getline(lines, line)) {
      if (line.find(event) == std::string::npos) continue;
      try {
        return std::stod(line.substr(0, line.find(',')));
      } catch (const std::exception&) {
        return -1;
      }
    }
    return -1;
  }

  std::string out_;
  testkit::child perf_;
};

// --- the peer ---

// jpnevulator --read on both lines, its dump into out_path, standard input at its end.
class peer {
 public:
  peer(const std::string& com1, const std::string& com2, const std::string& out_path,
       const std::vector<std::string>& options = {})
      : run_(with_options({"jpnevulator", "--read", "--tty", com1, "--tty", com2}, options),
             "/dev/null", out_path) {
    if (!testkit::eventually([&] { return testkit::has_open(run_.pid(), {com1, com2}); }, 10s, 5ms))
      fail("jpnevulator did not open both lines");
  }
  pid_t pid() const { return run_.pid(); }
  void stop() { run_.stop(); }

 private:
  static std::vector<std::string> with_options(std::vector<std::string> argv,
                                               const std::vector<std::string>& options) {
    argv.insert(argv.end(), options.begin(), options.end());
    return argv;
  }
  testkit::child run_;
};

// The bytes of each line in a jpnevulator dump: a line naming a device starts that device's
// bytes, the others are hex bytes.
std::array<std::vector<uint8_t>, 2> parse_dump(const std::string& path, const std::string& com1,
                                               const std::string& com2) {
  std::array<std::vector<uint8_t>, 2> lines;
  std::ifstream in(path);
  std::string text;
  std::vector<uint8_t>* into = nullptr;
  while (std::getline(in, text)) {
    if (text == com1) {
      into = &lines[0];
      continue;
    }
    if (text == com2) {
      into = &lines[1];
      continue;
    }
    if (!into) continue;
    for (size_t k = 0; k + 1 < text.size(); k += 3)
      into->push_back(static_cast<uint8_t>(std::stoul(text.substr(k, 2), nullptr, 16)));
  }
  return lines;
}

// --- twintap on a terminal ---

// Beyond the PC's own rates twintap is told to take any.
std::vector<std::string> journal_env(const std::string& journal, const std::string& gap,
                                     uint64_t baud) {
  std::vector<std::string> env;
  if (baud != 9600) env.push_back("TWINTAP_RATES=any");
  if (!journal.empty()) env.push_back("TWINTAP_JOURNAL=" + journal);
  if (!journal.empty() && !gap.empty()) env.push_back("TWINTAP_GAP=" + gap);
  return env;
}

// twintap through the kit on lines of the bench's own; a failure ends the benchmark.
class capture_session : public testkit::capture_run {
 public:
  // journal: the file TWINTAP_JOURNAL names, or none.
  // gap: TWINTAP_GAP's value with the journal, or the journal's own. baud: both lines' rate.
  capture_session(const std::string& com1, const std::string& com2, const std::string& file,
                  const std::string& journal = {}, const std::string& gap = {},
                  uint64_t baud = 9600)
      : capture_run(testkit::given_lines{com1, com2}, file, journal_env(journal, gap, baud), {},
                    std::to_string(baud)) {}

  pid_t pid() { return prog().pid(); }

  // The prompt, a key, and the capture screen (traffic may draw on it at once).
  void start() {
    if (testkit::check r =
            capture_run::start(testkit::key::f1, testkit::capture_screen::drawn_at_once);
        !r)
      fail("twintap did not start its capture: " + r.message() + "\n" + prog().screen_dump());
  }

  void stop() {
    testkit::exit_result r = capture_run::stop();
    if (!r.exited || r.status != 0) {
      std::ostringstream why;
      why << "twintap ended with " << r;
      fail(why.str());
    }
  }
};

// --- the link simulator ---

// linksim on two pseudo-terminals of its own.
class link_simulator : public testkit::link_run {
 public:
  link_simulator(const std::string& linksim, const std::vector<std::string>& args,
                 const std::string& env_file)
      : link_run(args, env_file, linksim, 10s) {
    if (!started()) fail("the link simulator wrote no port map");
  }
};

// --- the measurements ---

struct scratch {
  testkit::scratch_dir dir;
  std::string file(const char* name) const { return dir.file(name); }
};

int idle(double seconds, bool use_peer) {
  testkit::pty_line com1, com2;
  scratch s;
  cost before, after;
  auto window = [&](pid_t pid) {
    before = cost_of(pid);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    after = cost_of(pid);
  };
  if (use_peer) {
    peer p(com1.path(), com2.path(), s.file("dump.txt"));
    window(p.pid());
  } else {
    capture_session run(com1.path(), com2.path(), s.file("cap.bin"));
    run.start();
    window(run.pid());
    run.stop();
  }
  report("seconds", seconds);
  report("cpu_s", after.cpu - before.cpu);
  report("run_s", after.run - before.run);
  report("cpu_percent", 100 * (after.run - before.run) / seconds);
  report("switches_per_s", static_cast<double>(after.switches - before.switches) / seconds);
  return 0;
}

// --- the pattern ---

// Bytes first .. first + count - 1 (from 0) of a line's pattern, as linksim sends them.
std::vector<uint8_t> pattern_bytes(int line, uint64_t first, uint64_t count) {
  pattern::generator gen(line == 1 ? pattern::line1_seed : pattern::line2_seed);
  for (uint64_t k = 0; k < first % pattern::period; ++k) gen.next();
  std::vector<uint8_t> out(count);
  for (auto& b : out) b = gen.next();
  return out;
}

// linksim --check on a capture: whether both lines are gap-free, and what it said.
std::pair<bool, std::string> check_capture(const std::string& linksim, const std::string& file) {
  std::string command = linksim + " --check '" + file + "' 2>&1";
  FILE* out = popen(command.c_str(), "r");
  if (!out) fail("cannot run linksim --check");
  std::string text;
  char buf[512];
  while (std::fgets(buf, sizeof buf, out)) text += buf;
  int status = pclose(out);
  std::replace(text.begin(), text.end(), '\n', ';');
  while (!text.empty() && text.back() == ';') text.pop_back();
  return {WIFEXITED(status) && WEXITSTATUS(status) == 0, text};
}

// The capture's lines: each one present gap-free and ending with the last byte sent on it. A
// line may be missing from a full file when the other line's last 65536 bytes came after
// its end (a flood drains one pseudo-terminal's buffer after the other's).
struct tail_check {
  bool gap_free = true;
  bool at_end = true;
  std::string what;
};
tail_check check_tail(const std::string& file, uint64_t sent) {
  tail_check t;
  std::string bytes = testkit::read_file(file).value_or("");
  std::array<std::vector<uint8_t>, 2> lines;
  for (char c : bytes) lines[(c & 0x80) ? 1 : 0].push_back(static_cast<uint8_t>(c & 0x7F));
  for (int n = 0; n < 2; ++n) {
    t.what += "line " + std::to_string(n + 1) + ": ";
    if (lines[n].empty()) {
      bool full = bytes.size() == 65536;
      t.gap_free &= full;
      t.what += full ? "not in the last 65536 bytes; " : "no bytes; ";
      continue;
    }
    pattern::report r = pattern::check(lines[n]);
    uint64_t tail = std::min<uint64_t>(8, lines[n].size());
    auto want = pattern_bytes(n + 1, sent - tail, tail);
    bool end = std::equal(want.begin(), want.end(), lines[n].end() - static_cast<long>(tail));
    t.gap_free &= r.ok();
    t.at_end &= end;
    t.what += pattern::describe(r) +
              (end ? ", to the last byte sent; " : ", NOT to the last byte sent; ");
  }
  t.what.resize(t.what.size() - 2);
  return t;
}

// --- throughput ---

// Both lines flooded with the pattern, as fast as the reader takes it.
// The journal's packets as the handlers would have tagged them, in the journal's order, in a
// file beside it: what the capture checks take. The path of that file.
std::string journal_tagged(const std::string& journal) {
  std::string tagged_path = journal + ".tagged";
  std::FILE* in = std::fopen(journal.c_str(), "rb");
  std::string tagged;
  if (in != nullptr) {
    pcapng::reader r(in);
    pcapng::packet p;
    while (r.next(p)) {
      bool two = r.interfaces()[p.interface].name.starts_with("COM2");
      for (uint32_t k = 0; k < p.size; ++k)
        tagged +=
            static_cast<char>(two ? format::tag_line2(p.data[k]) : format::tag_line1(p.data[k]));
    }
    std::fclose(in);
  }
  testkit::write_file(tagged_path, tagged);
  return tagged_path;
}

// With the journal on, the journal is checked too: every byte of the flood, both lines
// gap-free to the last byte sent.
int flood(const std::string& linksim, uint64_t per_line, bool use_peer, bool journal, bool floor) {
  scratch s;
  link_simulator sim(linksim, {"--mode", "pattern", "--bytes", std::to_string(per_line)},
                     s.file("env"));
  const double mb = 2.0 * static_cast<double>(per_line) / 1e6;
  // linksim ends once the reader has had everything for this long.
  const double drained_for = 0.1;
  // The lines drained by the reader: how long it took and what it cost.
  auto drained_by = [&](pid_t pid) {
    auto t0 = steady::now();
    cost u0 = cost_of(pid);
    int status = sim.wait();
    double drain = seconds_since(t0) - drained_for;
    cost u1 = cost_of(pid);
    report("linksim_status", status);
    report("megabytes", mb);
    report("drain_s", drain);
    report("drain_MBps", mb / drain);
    report("cpu_s", u1.cpu - u0.cpu);
    report("cpu_ms_per_MB", 1000 * (u1.run - u0.run) / mb);
  };
  if (floor) {
    // The minimal reader's output holds both lines' blocks as they came: all of it must be
    // there.
    testkit::child reader({testkit::binary("minread"), sim.com1(), sim.com2(), s.file("out")});
    if (!testkit::eventually(
            [&] {
              return testkit::has_open(reader.pid(), {sim.com1(), sim.com2()});
            },
            10s, 5ms))
      fail("the minimal reader did not open both lines");
    drained_by(reader.pid());
    reader.stop();
    size_t got = testkit::read_file(s.file("out")).value_or("").size();
    report("complete", got == 2 * per_line ? "yes" : "no");
    return got == 2 * per_line ? 0 : 1;
  }
  if (use_peer) {
    std::string dump = s.file("dump.txt");
    peer p(sim.com1(), sim.com2(), dump);
    drained_by(p.pid());
    p.stop();
    auto lines = parse_dump(dump, sim.com1(), sim.com2());
    bool complete = true;
    std::string what;
    for (int n = 0; n < 2; ++n) {
      pattern::report r = pattern::check(lines[n]);
      auto want = pattern_bytes(n + 1, per_line - 8, 8);
      bool at_end =
          lines[n].size() >= 8 && std::equal(want.begin(), want.end(), lines[n].end() - 8);
      complete &= r.ok() && at_end;
      what += "line " + std::to_string(n + 1) + ": " + pattern::describe(r) +
              (at_end ? ", to the last byte sent" : ", NOT to the last byte sent") + ";";
    }
    what.pop_back();
    report("complete", complete ? "yes" : "no");
    report("check", what);
    return complete ? 0 : 1;
  }
  capture_session run(sim.com1(), sim.com2(), s.file("cap.bin"),
                      journal ? s.file("journal.bin") : "");
  run.start();
  drained_by(run.pid());
  auto [rss, hwm] = testkit::resident_kib(run.pid());
  // F10 as soon as the lines are drained: the capture file ends with the last byte shown, so
  // it ends with the last byte sent on each line only if the display had caught up.
  run.stop();
  auto [linksim_ok, linksim_says] = check_capture(linksim, s.file("cap.bin"));
  tail_check tc = check_tail(s.file("cap.bin"), per_line);
  bool gap_free = tc.gap_free;
  bool at_end = tc.at_end;
  std::string what = tc.what;
  report("peak_rss_kib", static_cast<double>(hwm));
  report("capture_bytes",
         static_cast<double>(testkit::read_file(s.file("cap.bin")).value_or("").size()));
  report("gap_free", gap_free ? "yes" : "no");
  report("ends_at_last_byte", at_end ? "yes" : "no");
  report("rss_kib", static_cast<double>(rss));
  report("check", what);
  report("linksim_check", linksim_says);
  bool journal_ok = true;
  if (journal) {
    std::string tagged_journal = journal_tagged(s.file("journal.bin"));
    std::string bytes = testkit::read_file(tagged_journal).value_or("");
    tail_check jc = check_tail(tagged_journal, per_line);
    auto [journal_checked, journal_says] = check_capture(linksim, tagged_journal);
    journal_ok = jc.gap_free && jc.at_end && journal_checked;
    report("journal_bytes", static_cast<double>(bytes.size()));
    report("journal_complete", journal_ok ? "yes" : "no");
    report("journal_check", journal_says);
  }
  return gap_free && at_end && journal_ok ? 0 : 1;
}

// F10 on a paced run, then the link simulator stopped (the lines went on after F10, only for
// as long as the pseudo-terminals' buffers took it): what it wrote to each line, whether the
// capture file is gap-free (and what its check says), and its length.
struct paced_end {
  std::array<uint64_t, 2> written;
  bool gap_free;
  std::string what;
  size_t length;
};
paced_end end_paced(capture_session& run, link_simulator& sim, const std::string& linksim,
                    const std::string& file) {
  run.stop();
  kill(sim.pid(), SIGTERM);
  sim.wait();
  auto [gap_free, what] = check_capture(linksim, file);
  return {sim.written(), gap_free, what, testkit::read_file(file).value_or("").size()};
}

// Both lines paced at one rate: F10 while the traffic still flows, so the capture file's
// length tells the backlog (65536 less it), and its check tells whether the ring lapped.
int paced(const std::string& linksim, uint64_t baud, double seconds) {
  scratch s;
  link_simulator sim(
      linksim,
      {"--mode", "paced", "--baud", std::to_string(baud), "--seconds", std::to_string(seconds + 5)},
      s.file("env"));
  capture_session run(sim.com1(), sim.com2(), s.file("cap.bin"));
  run.start();
  cost u0 = cost_of(run.pid());
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  cost u1 = cost_of(run.pid());
  auto [written, gap_free, what, length] = end_paced(run, sim, linksim, s.file("cap.bin"));
  double rate = 2.0 * static_cast<double>(baud) / 10;
  double sent_rate = static_cast<double>(written[0] + written[1]) / (seconds + 0);
  report("target_Bps", rate);
  report("sent_Bps", sent_rate);
  report("capture_bytes", static_cast<double>(length));
  report("backlog_at_f10", 65536.0 - static_cast<double>(length));
  report("cpu_percent", 100 * (u1.run - u0.run) / seconds);
  report("gap_free", gap_free ? "yes" : "no");
  report("check", what);
  bool kept_up = sent_rate >= 0.98 * rate;
  report("kept_up", kept_up ? "yes" : "no");
  return gap_free && kept_up && length > 65536 - 4096 ? 0 : 1;
}

// --- the long run ---

// With the journal on, the journal must be gap-free and end with the capture file: every
// byte shown was journalled, and the display had caught up at F10.
int longrun(const std::string& linksim, double seconds, uint64_t baud, double every, bool journal) {
  scratch s;
  link_simulator sim(linksim,
                     {"--mode", "paced", "--baud", std::to_string(baud), "--seconds",
                      std::to_string(seconds + 30)},
                     s.file("env"));
  capture_session run(sim.com1(), sim.com2(), s.file("cap.bin"),
                      journal ? s.file("journal.bin") : "", {}, baud);
  run.start();
  auto t0 = steady::now();
  cost u0 = cost_of(run.pid());
  long rss_min = -1, rss_max = -1, rss_first = -1, rss_last = -1;
  for (int k = 1; seconds_since(t0) < seconds; ++k) {
    std::this_thread::sleep_until(t0 + std::chrono::duration_cast<steady::duration>(
                                           std::chrono::duration<double>(k * every)));
    long rss = testkit::resident_kib(run.pid()).first;
    if (rss_first < 0) rss_first = rss;
    rss_last = rss;
    rss_min = rss_min < 0 ? rss : std::min(rss_min, rss);
    rss_max = std::max(rss_max, rss);
  }
  double elapsed = seconds_since(t0);
  cost u1 = cost_of(run.pid());
  auto [written, gap_free, what, length] = end_paced(run, sim, linksim, s.file("cap.bin"));
  report("seconds", elapsed);
  report("baud", static_cast<double>(baud));
  report("bytes_sent", static_cast<double>(written[0] + written[1]));
  report("rss_first_kib", static_cast<double>(rss_first));
  report("rss_last_kib", static_cast<double>(rss_last));
  report("rss_min_kib", static_cast<double>(rss_min));
  report("rss_max_kib", static_cast<double>(rss_max));
  report("cpu_s", u1.cpu - u0.cpu);
  report("cpu_percent", 100 * (u1.run - u0.run) / elapsed);
  report("capture_bytes", static_cast<double>(length));
  report("gap_free", gap_free ? "yes" : "no");
  report("check", what);
  bool journal_ok = true;
  if (journal) {
    std::string tagged_journal = journal_tagged(s.file("journal.bin"));
    std::string bytes = testkit::read_file(tagged_journal).value_or("");
    std::string capture = testkit::read_file(s.file("cap.bin")).value_or("");
    auto [journal_checked, journal_says] = check_capture(linksim, tagged_journal);
    // The capture file is the last bytes shown; after them the journal holds what the
    // handlers stored that F10 left unshown (the display runs up to a frame behind).
    size_t at = capture.empty() ? std::string::npos : bytes.rfind(capture);
    bool tail = at != std::string::npos && bytes.size() - at - capture.size() < 4096;
    journal_ok = journal_checked && tail;
    report("journal_bytes", static_cast<double>(bytes.size()));
    report("journal_gap_free", journal_checked ? "yes" : "no");
    report("journal_ends_with_capture", tail ? "yes" : "no");
    report("journal_after_capture",
           tail ? static_cast<double>(bytes.size() - at - capture.size()) : -1.0);
    report("journal_check", journal_says);
  }
  return gap_free && journal_ok ? 0 : 1;
}

// --- at the line rate ---

// Each thread's processor time between two looks at a process's threads.
std::string thread_costs(const std::vector<std::pair<std::string, double>>& th0,
                         const std::vector<std::pair<std::string, double>>& th1) {
  std::string per_thread;
  for (auto& [name, t] : th1) {
    auto before = std::find_if(th0.begin(), th0.end(), [&](auto& x) { return x.first == name; });
    double from = before == th0.end() ? 0 : before->second;
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s%s %.3f s", per_thread.empty() ? "" : ", ", name.c_str(),
                  t - from);
    per_thread += buf;
  }
  return per_thread;
}

// Both lines paced at `baud` for twintap and, at the same time on two lines of its own, for
// the peer: processor time, wake-ups and system calls of each over the same window.
int linerate(const std::string& linksim, double seconds, uint64_t baud) {
  scratch s;
  const std::vector<std::string> args = {
      "--mode", "paced", "--baud", std::to_string(baud), "--seconds", std::to_string(seconds + 30)};
  link_simulator ours_sim(linksim, args, s.file("env.ours"));
  link_simulator peer_sim(linksim, args, s.file("env.peer"));
  capture_session run(ours_sim.com1(), ours_sim.com2(), s.file("cap.bin"), {}, {}, baud);
  run.start();
  peer p(peer_sim.com1(), peer_sim.com2(), s.file("dump.txt"));
  // Both on their way first: the screen filled, the peer's first lines out.
  std::this_thread::sleep_for(1s);
  syscall_count ours_calls(run.pid(), seconds, s.file("perf.ours"));
  syscall_count peer_calls(p.pid(), seconds, s.file("perf.peer"));
  auto t0 = steady::now();
  cost o0 = cost_of(run.pid()), p0 = cost_of(p.pid());
  auto th0 = testkit::thread_times(run.pid());
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  cost o1 = cost_of(run.pid()), p1 = cost_of(p.pid());
  auto th1 = testkit::thread_times(run.pid());
  double elapsed = seconds_since(t0);
  double ours_syscalls = ours_calls.collect(), peer_syscalls = peer_calls.collect();
  run.stop();
  p.stop();
  auto [gap_free, what] = check_capture(linksim, s.file("cap.bin"));
  const double bytes = 2.0 * static_cast<double>(baud) / 10 * elapsed;
  report("seconds", elapsed);
  report("bytes", std::round(bytes));
  auto side = [&](const char* who, const cost& a, const cost& b, double calls) {
    std::string w = who;
    report((w + "_cpu_percent").c_str(), 100 * (b.run - a.run) / elapsed);
    report((w + "_wakeups_per_s").c_str(), static_cast<double>(b.switches - a.switches) / elapsed);
    report((w + "_syscalls_per_byte").c_str(), calls < 0 ? -1 : calls / bytes);
  };
  side("ours", o0, o1, ours_syscalls);
  side("peer", p0, p1, peer_syscalls);
  report("cpu_ratio", (o1.run - o0.run) / std::max(1e-9, p1.run - p0.run));
  report("ours_threads", thread_costs(th0, th1));
  report("gap_free", gap_free ? "yes" : "no");
  report("check", what);
  return gap_free ? 0 : 1;
}

// --- side by side, one pacer ---

// Every program on two pseudo-terminal lines of its own, all fed the same bytes at the same
// moments by one pacer: twintap, twintap with the journal on, the peer, and the floor (the
// minimal passive reader, the same reader sleeping 16 ms after each wake-up, and the same
// reader holding off its reads by half the journal's gap while bytes come). Full duplex
// paces both lines at `baud`; half duplex one line at a time, in bursts taking turns. Each
// program's processor time, wake-ups and system calls over the same window.
int side(const std::string& linksim, double seconds, uint64_t baud, bool half, uint64_t burst,
         const std::string& gap) {
  scratch s;
  struct two_lines {
    testkit::pty_line com1, com2;
  };
  enum { ours, journalled, peer_at, floor_at, floor_sleeping, floor_held, programs };
  const char* names[programs] = {"ours",  "journal",        "peer",
                                 "floor", "floor_sleeping", "floor_held"};
  std::array<two_lines, programs> lines;
  capture_session run(lines[ours].com1.path(), lines[ours].com2.path(), s.file("cap.bin"), {}, {},
                      baud);
  capture_session jrun(lines[journalled].com1.path(), lines[journalled].com2.path(),
                       s.file("jcap.bin"), s.file("journal.bin"), gap, baud);
  run.start();
  jrun.start();
  peer p(lines[peer_at].com1.path(), lines[peer_at].com2.path(), s.file("dump.txt"));
  auto reader = [&](int at, std::vector<std::string> extra) {
    std::vector<std::string> argv = {testkit::binary("minread")};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.insert(argv.end(), {lines[at].com1.path(), lines[at].com2.path(),
                             s.file(("floor." + std::to_string(at) + ".out").c_str())});
    auto c = std::make_unique<testkit::child>(argv);
    if (!testkit::eventually(
            [&] {
              return testkit::has_open(c->pid(), {lines[at].com1.path(), lines[at].com2.path()});
            },
            10s, 5ms))
      fail("the minimal reader did not open both lines");
    return c;
  };
  auto fl = reader(floor_at, {});
  auto fs = reader(floor_sleeping, {"--sleep-ms", "16"});
  // The journal's bound on a hold, half its gap: TWINTAP_GAP's, or 3.5 characters at baud
  // (1.75 ms above 19200).
  const double gap_us = !gap.empty()   ? std::stod(gap) * 1000
                        : baud > 19200 ? 1750
                                       : 35e6 / static_cast<double>(baud);
  auto fh = reader(floor_held, {"--hold-us", std::to_string(static_cast<long>(gap_us / 2))});
  const pid_t pids[programs] = {run.pid(), jrun.pid(), p.pid(), fl->pid(), fs->pid(), fh->pid()};

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> paced{0};  // bytes sent to each program so far
  std::thread pacer([&] {
    pattern::generator gen[2] = {pattern::generator(pattern::line1_seed),
                                 pattern::generator(pattern::line2_seed)};
    const auto tick = std::chrono::duration<double>(10.0 / static_cast<double>(baud));
    auto start = steady::now();
    for (uint64_t k = 0; !stop.load(std::memory_order_relaxed); ++k) {
      std::this_thread::sleep_until(start + std::chrono::duration_cast<steady::duration>(tick * k));
      for (int n = 0; n < 2; ++n) {
        if (half && (k / burst) % 2 != static_cast<uint64_t>(n)) continue;
        char b = static_cast<char>(gen[n].next());
        for (auto& l : lines)
          testkit::write_all(n ? l.com2.master() : l.com1.master(), std::string_view(&b, 1),
                             steady::now() + 1s);
        paced.fetch_add(1, std::memory_order_relaxed);
      }
    }
  });
  // All on their way first: the screens filled, the peer's first lines out.
  std::this_thread::sleep_for(2s);
  std::vector<std::unique_ptr<syscall_count>> calls;
  for (int k = 0; k < programs; ++k)
    calls.push_back(std::make_unique<syscall_count>(pids[k], seconds,
                                                    s.file(("perf." + std::to_string(k)).c_str())));
  std::array<cost, programs> u0, u1;
  for (int k = 0; k < programs; ++k) u0[k] = cost_of(pids[k]);
  uint64_t b0 = paced.load();
  size_t out0 = run.prog().raw_size();
  auto th0 = testkit::thread_times(run.pid());
  auto t0 = steady::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  for (int k = 0; k < programs; ++k) u1[k] = cost_of(pids[k]);
  double elapsed = seconds_since(t0);
  double bytes = static_cast<double>(paced.load() - b0);
  size_t out1 = run.prog().raw_size();
  auto th1 = testkit::thread_times(run.pid());
  std::array<double, programs> syscalls;
  for (int k = 0; k < programs; ++k) syscalls[k] = calls[k]->collect();
  double ours_writes = calls[ours]->writes();
  stop = true;
  pacer.join();
  run.stop();
  jrun.stop();
  p.stop();
  fl->stop();
  fs->stop();
  fh->stop();
  auto [gap_free, what] = check_capture(linksim, s.file("cap.bin"));
  auto [jgap_free, jwhat] = check_capture(linksim, journal_tagged(s.file("journal.bin")));
  report("seconds", elapsed);
  report("bytes", bytes);
  const double peer_run = std::max(1e-9, u1[peer_at].run - u0[peer_at].run);
  for (int k = 0; k < programs; ++k) {
    std::string w = names[k];
    double run_s = u1[k].run - u0[k].run;
    report((w + "_cpu_percent").c_str(), 100 * run_s / elapsed);
    report((w + "_x_peer").c_str(), run_s / peer_run);
    report((w + "_wakeups_per_byte").c_str(),
           static_cast<double>(u1[k].switches - u0[k].switches) / bytes);
    report((w + "_syscalls_per_byte").c_str(), syscalls[k] < 0 ? -1 : syscalls[k] / bytes);
  }
  // What the painter sent for each byte shown (each byte fills one cell), and its writes.
  report("ours_terminal_bytes_per_cell", static_cast<double>(out1 - out0) / bytes);
  report("ours_writes_per_s", ours_writes < 0 ? -1 : ours_writes / elapsed);
  report("ours_threads", thread_costs(th0, th1));
  report("gap_free", gap_free ? "yes" : "no");
  report("check", what);
  report("journal_gap_free", jgap_free ? "yes" : "no");
  report("journal_check", jwhat);
  return gap_free && jgap_free ? 0 : 1;
}

// --- the time error ---

// The host's wall clock, as both programs stamp their reads.
double wall_seconds() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Where each packet of a line begins in its bytes (counted from 0), and its time in seconds.
using starts = std::array<std::vector<std::pair<uint64_t, double>>, 2>;

starts journal_starts(const std::string& path) {
  starts out;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) fail("no journal at " + path);
  pcapng::reader r(f);
  pcapng::packet p;
  uint64_t at[2] = {0, 0};
  while (r.next(p)) {
    int line = r.interfaces()[p.interface].name.starts_with("COM2") ? 1 : 0;
    out[line].emplace_back(at[line], static_cast<double>(p.time_ns) * 1e-9);
    at[line] += p.size;
  }
  std::fclose(f);
  return out;
}

// The same of a jpnevulator dump with --timing-print: a line "YYYY-MM-DD HH:MM:SS.uuuuuu: DEVICE"
// (local time) begins a run of that device's bytes.
starts dump_starts(const std::string& path, const std::string& com1, const std::string& com2,
                   uint64_t (&at)[2]) {
  starts out;
  std::ifstream in(path);
  std::string text;
  at[0] = at[1] = 0;
  int line = -1;
  while (std::getline(in, text)) {
    size_t colon = text.find(": /");
    if (colon != std::string::npos) {
      std::string device = text.substr(colon + 2);
      line = device == com1 ? 0 : device == com2 ? 1 : -1;
      std::tm when{};
      const char* rest = strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &when);
      if (line < 0 || rest == nullptr || *rest != '.') fail("unreadable dump line: " + text);
      when.tm_isdst = -1;
      double t = static_cast<double>(std::mktime(&when)) + std::stod(std::string("0") + rest);
      out[line].emplace_back(at[line], t);
      continue;
    }
    if (line < 0) continue;
    for (size_t k = 0; k + 1 < text.size(); k += 3) ++at[line];
  }
  return out;
}

// A master that polls and a slave that answers, paced at baud on a tapped link that both
// twintap (with the journal) and the peer read: a request of 8 bytes every 50 ms, an answer
// of 5 to 40 after a turnaround of 0.3 to 6 ms, every fourth begun while its request still
// goes. Each byte goes to both, the order of the two writes taking turns, each write's time
// kept as the truth. For each frame (a line's first byte after a silence longer than the
// gap), the time from its write to the packet (twintap) or the timed run (the peer) that
// begins with it; the turnarounds apart: a frame begun within 10 ms of the other line.
int timing(double seconds, uint64_t baud) {
  scratch s;
  testkit::pty_line o1, o2, p1, p2;
  capture_session run(o1.path(), o2.path(), s.file("cap.bin"), s.file("journal.pcapng"));
  run.start();
  const double character = 10.0 / static_cast<double>(baud);
  const double gap = 3.5 * character;
  peer p(p1.path(), p2.path(), s.file("dump.txt"),
         {"--timing-print", "--timing-delta=" + std::to_string(static_cast<long>(gap * 1e6))});
  // One byte on each line first, so that both have read before the measured run (the peer's
  // dump is written out only at its end).
  for (auto* l : {&o1, &o2, &p1, &p2})
    if (!l->write("W")) fail("a line took no byte");
  if (!testkit::eventually(
          [&] {
            auto shown = testkit::shown_by_line(run.prog());
            return shown.line1 == "W" && shown.line2 == "W";
          },
          10s, 5ms))
    fail("twintap did not show the first bytes");
  std::this_thread::sleep_for(200ms);

  struct event {
    double at;
    int line;
    uint8_t byte;
  };
  std::vector<event> events;
  std::mt19937 rng(7);
  auto uniform = [&](double a, double b) { return std::uniform_real_distribution<>(a, b)(rng); };
  auto count = [&](int a, int b) { return std::uniform_int_distribution<>(a, b)(rng); };
  int cycle = 0;
  for (double t = 0; t < seconds;) {
    for (int k = 0; k < 8; ++k)
      events.push_back({t + k * character, 0, static_cast<uint8_t>(count(0, 255))});
    double start = ++cycle % 4 == 0 ? t + uniform(2, 5) * character
                                    : t + 8 * character + uniform(0.0003, 0.006);
    int n = count(5, 40);
    for (int k = 0; k < n; ++k)
      events.push_back({start + k * character, 1, static_cast<uint8_t>(count(0, 255))});
    t = std::max(t + 0.05, start + n * character + 0.005);
  }
  std::stable_sort(events.begin(), events.end(),
                   [](const event& a, const event& b) { return a.at < b.at; });
  // Each byte's write times: to twintap's line, to the peer's.
  std::array<std::vector<std::pair<double, double>>, 2> truth;
  auto t0 = steady::now();
  bool turn = false;
  for (const event& e : events) {
    std::this_thread::sleep_until(
        t0 + std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(e.at)));
    int ours_fd = e.line ? o2.master() : o1.master();
    int peer_fd = e.line ? p2.master() : p1.master();
    double ours_t, peer_t;
    auto put = [&](int fd, double& t) {
      if (::write(fd, &e.byte, 1) != 1) fail("a write to a line failed");
      t = wall_seconds();
    };
    turn = !turn;
    if (turn) {
      put(ours_fd, ours_t);
      put(peer_fd, peer_t);
    } else {
      put(peer_fd, peer_t);
      put(ours_fd, ours_t);
    }
    truth[e.line].emplace_back(ours_t, peer_t);
  }
  std::this_thread::sleep_for(300ms);
  run.stop();
  p.stop();
  uint64_t dumped[2];
  starts theirs = dump_starts(s.file("dump.txt"), p1.path(), p2.path(), dumped);
  if (dumped[0] != truth[0].size() + 1 || dumped[1] != truth[1].size() + 1)
    fail("the peer dumped " + std::to_string(dumped[0]) + " and " + std::to_string(dumped[1]) +
         " bytes of " + std::to_string(truth[0].size() + 1) + " and " +
         std::to_string(truth[1].size() + 1));

  starts ours = journal_starts(s.file("journal.pcapng"));
  // Each frame's error in milliseconds, for each program; all, and the turnarounds alone.
  std::vector<double> errors[2][2];
  size_t frames = 0, unmatched[2] = {0, 0};
  // The silence before each frame that is not one of its own, in milliseconds.
  std::vector<double> silences[2];
  for (int line = 0; line < 2; ++line) {
    const auto& mine = truth[line];
    const auto& other = truth[1 - line];
    for (size_t k = 0; k < mine.size(); ++k) {
      if (k > 0 && mine[k].first - mine[k - 1].first <= gap) continue;
      ++frames;
      // Whether the other line's last byte before it came within 10 ms.
      auto before =
          std::lower_bound(other.begin(), other.end(), mine[k],
                           [](const auto& a, const auto& b) { return a.first < b.first; });
      bool turnaround = before != other.begin() && mine[k].first - (before - 1)->first < 0.010;
      const uint64_t index = k + 1;  // the first byte of each line came before
      const starts* found[2] = {&ours, &theirs};
      for (int who = 0; who < 2; ++who) {
        const auto& list = (*found[who])[line];
        auto at = std::lower_bound(list.begin(), list.end(), std::make_pair(index, -1e300));
        if (at == list.end() || at->first != index) {
          ++unmatched[who];
          if (k > 0) silences[who].push_back((mine[k].first - mine[k - 1].first) * 1e3);
          continue;
        }
        double sent_at = who ? mine[k].second : mine[k].first;
        double e = (at->second - sent_at) * 1e3;
        errors[who][0].push_back(e);
        if (turnaround) errors[who][1].push_back(e);
      }
    }
  }
  auto quantile = [](std::vector<double> v, double q) {
    if (v.empty()) return -1.0;
    std::sort(v.begin(), v.end());
    size_t at = static_cast<size_t>(std::ceil(q * static_cast<double>(v.size()))) - 1;
    return v[std::min(at, v.size() - 1)];
  };
  report("frames", static_cast<double>(frames));
  const char* who_name[2] = {"ours", "peer"};
  const char* set_name[2] = {"", "_turnaround"};
  for (int who = 0; who < 2; ++who) {
    std::string w = who_name[who];
    report((w + "_frames_unmatched").c_str(), static_cast<double>(unmatched[who]));
    report((w + "_unmatched_silence_max_ms").c_str(), quantile(silences[who], 1.0));
    for (int set = 0; set < 2; ++set) {
      std::string name = w + set_name[set];
      report((name + "_frames").c_str(), static_cast<double>(errors[who][set].size()));
      report((name + "_p50_ms").c_str(), quantile(errors[who][set], 0.50));
      report((name + "_p99_ms").c_str(), quantile(errors[who][set], 0.99));
      report((name + "_max_ms").c_str(), quantile(errors[who][set], 1.0));
    }
  }
  return 0;
}

// A FIFO as the journal, read as it comes: a frame on a line every 100 ms, the lines taking
// turns; for each, the time from its end (its last byte's write and the gap) to the moment the
// reader has its packet.
int live(double seconds) {
  scratch s;
  const std::string fifo = s.file("j");
  if (mkfifo(fifo.c_str(), 0600) != 0) fail("no FIFO");
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (reader < 0) fail("no FIFO reader");
  testkit::pty_line com1, com2;
  capture_session run(com1.path(), com2.path(), s.file("cap.bin"), fifo);
  run.start();
  fcntl(reader, F_SETFL, 0);
  std::FILE* in = fdopen(reader, "rb");
  std::vector<double> seen_at;
  std::thread taker([&] {
    pcapng::reader r(in);
    pcapng::packet p;
    while (r.next(p)) seen_at.push_back(wall_seconds());
  });
  const double gap = 3.5 * 10.0 / 9600;
  std::vector<double> ended;
  auto start = steady::now();
  for (int k = 0; std::chrono::duration<double>(steady::now() - start).count() < seconds; ++k) {
    std::this_thread::sleep_until(start + k * 100ms);
    if (!(k % 2 ? com2 : com1).write("frame " + std::to_string(k))) fail("a write failed");
    ended.push_back(wall_seconds() + gap);
  }
  std::this_thread::sleep_for(300ms);
  run.stop();
  taker.join();
  std::fclose(in);
  if (seen_at.size() != ended.size())
    fail("the reader had " + std::to_string(seen_at.size()) + " packets of " +
         std::to_string(ended.size()));
  std::vector<double> late;
  for (size_t k = 0; k < ended.size(); ++k) late.push_back((seen_at[k] - ended[k]) * 1e3);
  std::sort(late.begin(), late.end());
  report("packets", static_cast<double>(late.size()));
  report("p50_ms", late[late.size() / 2]);
  report("p99_ms", late[std::min(late.size() - 1, late.size() * 99 / 100)]);
  report("max_ms", late.back());
  return 0;
}

// --- display latency ---

// Line 1 paced at `baud` with printable bytes (with `both`, line 2 as well, the lines taking
// turns); for each, the time from its write to the master until its cell shows on the
// terminal.
int latency(double seconds, uint64_t baud, bool both) {
  testkit::pty_line com1, com2;
  scratch s;
  // twintap at the lines' rate where it is above the PC's, else at 9600: the quiet run's
  // bytes come seldom on a line set as usual.
  capture_session run(com1.path(), com2.path(), s.file("cap.bin"), {}, {},
                      std::max<uint64_t>(baud, 9600));
  run.start();
  const int lines = both ? 2 : 1;
  const size_t count = static_cast<size_t>(lines * seconds * static_cast<double>(baud) / 10);
  const auto period = std::chrono::duration<double>(10.0 / static_cast<double>(baud) / lines);
  auto char_of = [](size_t k) { return static_cast<char32_t>(0x21 + k % 94); };
  // Where byte k shows once it is the latest: the screen fills to its last cell, then each
  // further row of 80 scrolls it up by one row.
  auto cell_of = [](size_t k) -> std::pair<int, int> {
    size_t at = k < 1999 ? k : ((k - 1999) % 80 == 0 ? 1919 : 1919 + (k - 1999) % 80);
    return {static_cast<int>(at / 80), static_cast<int>(at % 80)};
  };
  std::vector<steady::time_point> sent_at(count);
  std::vector<double> took(count, -1);
  std::atomic<size_t> sent{0};
  std::thread writer([&] {
    auto start = steady::now();
    for (size_t k = 0; k < count; ++k) {
      std::this_thread::sleep_until(start +
                                    std::chrono::duration_cast<steady::duration>(period * k));
      char c = static_cast<char>(char_of(k));
      sent_at[k] = steady::now();
      int master = both && k % 2 ? com2.master() : com1.master();
      while (::write(master, &c, 1) != 1) std::this_thread::sleep_for(100us);
      sent.store(k + 1, std::memory_order_release);
    }
  });
  size_t seen = 0;  // bytes seen so far
  auto moved = steady::now();
  bool all{run.prog().wait_for(
      [&] {
        size_t n = sent.load(std::memory_order_acquire);
        auto now = steady::now();
        // Both lines: the last bytes may end in an order no pair swap explains, and are
        // never timed; the screen has stopped moving once they are all drawn.
        if (both && n == count && now - moved > 2s) return true;
        // Bytes of the two lines that came in one read may show in either order: the pair
        // shown the other way round is shown too.
        auto at = [&](size_t k) {
          auto [row, column] = cell_of(k);
          return run.prog().cell(row, column).codepoint;
        };
        for (size_t k = n; k > seen; --k) {
          bool shown =
              at(k - 1) == char_of(k - 1) ||
              (both && k >= 2 && at(k - 1) == char_of(k - 2) && at(k - 2) == char_of(k - 1));
          if (!shown) continue;
          for (size_t j = seen; j < k; ++j)
            took[j] = std::chrono::duration<double>(now - sent_at[j]).count();
          seen = k;
          moved = now;
          break;
        }
        return seen == count;
      },
      std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000) + 30000), "every byte shown")};
  writer.join();
  run.stop();
  // All but a tail of at most 1% of the bytes timed.
  if (!all || seen < count - count / 100)
    fail("not every byte showed on the screen (" + std::to_string(seen) + " of " +
         std::to_string(count) + ")");
  took.resize(seen);
  std::sort(took.begin(), took.end());
  auto quantile = [&](double q) { return 1000 * took[static_cast<size_t>(q * (seen - 1))]; };
  report("samples", static_cast<double>(seen));
  report("sent", static_cast<double>(count));
  report("median_ms", quantile(0.5));
  report("p99_ms", quantile(0.99));
  report("max_ms", 1000 * took.back());
  return 0;
}

// --- to a terminal ---

// A command with its output on a terminal of 80 x 25 that takes everything as fast as it
// comes (a pseudo-terminal whose master is drained), no controlling terminal and standard
// input at its end, as a viewer is run in a script: the wall time to its end.
int to_terminal(const std::vector<std::string>& argv) {
  int master = -1, slave = -1;
  winsize size{};
  size.ws_row = 25;
  size.ws_col = 80;
  if (openpty(&master, &slave, nullptr, nullptr, &size) != 0) fail("no pseudo-terminal");
  std::atomic<bool> done{false};
  std::atomic<uint64_t> drained{0};
  std::thread drain([&] {
    std::vector<char> buf(1 << 16);
    for (;;) {
      ssize_t n = ::read(master, buf.data(), buf.size());
      if (n > 0) {
        drained.fetch_add(static_cast<uint64_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (done.load()) return;
      // The slave closed by everyone: nothing more comes.
      return;
    }
  });
  auto t0 = steady::now();
  pid_t pid = fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    setsid();
    int in = ::open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(slave, 1);
    dup2(slave, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  ::close(slave);
  int status = 0;
  waitpid(pid, &status, 0);
  double took = seconds_since(t0);
  done = true;
  drain.join();
  ::close(master);
  report("seconds", took);
  report("terminal_bytes", static_cast<double>(drained.load()));
  report("status", WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}

// --- a capture file for the viewer ---

// Tagged pattern bytes of both lines, in runs of alternating length, as a flood leaves them.
int make_capture(uint64_t size, const std::string& path) {
  std::array<std::vector<uint8_t>, 2> period = {pattern_bytes(1, 0, pattern::period),
                                                pattern_bytes(2, 0, pattern::period)};
  for (uint8_t& b : period[1]) b |= 0x80;
  FILE* out = std::fopen(path.c_str(), "wb");
  if (!out) fail("cannot write " + path);
  std::vector<uint8_t> buf;
  buf.reserve(1 << 20);
  std::array<size_t, 2> at = {0, 0};
  uint64_t done = 0;
  for (int run = 0; done < size; ++run) {
    int n = run & 1;
    size_t length = std::min<uint64_t>(n ? 23 + run % 40 : 37 + run % 29, size - done);
    for (size_t k = 0; k < length; ++k) {
      buf.push_back(period[n][at[n]]);
      at[n] = (at[n] + 1) % pattern::period;
    }
    done += length;
    if (buf.size() >= (1 << 20) - 128) {
      std::fwrite(buf.data(), 1, buf.size(), out);
      buf.clear();
    }
  }
  std::fwrite(buf.data(), 1, buf.size(), out);
  if (std::fclose(out) != 0) fail("cannot write " + path);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto flag = [&](const char* name) {
    auto it = std::find(args.begin(), args.end(), name);
    if (it == args.end()) return false;
    args.erase(it);
    return true;
  };
  auto option = [&](const char* name, const std::string& fallback) {
    auto it = std::find(args.begin(), args.end(), name);
    if (it == args.end() || it + 1 == args.end()) return fallback;
    std::string value = *(it + 1);
    args.erase(it, it + 2);
    return value;
  };
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  signal(SIGPIPE, SIG_IGN);
  // Options first, so that what is left is the command and its operands.
  const bool use_peer = flag("--peer");
  const bool use_floor = flag("--floor");
  const bool flag_both = flag("--both");
  const bool journal = flag("--journal");
  const bool half = flag("--half");
  const uint64_t baud = std::stoull(option("--baud", "9600"));
  const double seconds = std::stod(option("--seconds", "3"));
  const double every = std::stod(option("--sample", "10"));
  const uint64_t burst = std::stoull(option("--burst", "64"));
  const std::string gap = option("--gap", "");
  if (args.empty()) fail("no command");
  const std::string command = args[0];
  const size_t operands = args.size() - 1;
  if (command == "idle") return idle(operands >= 1 ? std::stod(args[1]) : 10, use_peer);
  if (command == "flood" && operands >= 2)
    return flood(args[1], std::stoull(args[2]), use_peer, journal, use_floor);
  if (command == "paced" && operands >= 2) return paced(args[1], std::stoull(args[2]), seconds);
  if (command == "longrun" && operands >= 2)
    return longrun(args[1], std::stod(args[2]), baud, every, journal);
  if (command == "latency")
    return latency(operands >= 1 ? std::stod(args[1]) : 10, baud, flag_both);
  if (command == "linerate" && operands >= 2) return linerate(args[1], std::stod(args[2]), baud);
  if (command == "side" && operands >= 2)
    return side(args[1], std::stod(args[2]), baud, half, burst, gap);
  if (command == "live") return live(operands >= 1 ? std::stod(args[1]) : 10);
  if (command == "timing") return timing(operands >= 1 ? std::stod(args[1]) : 20, baud);
  if (command == "tty" && operands >= 1) return to_terminal({args.begin() + 1, args.end()});
  if (command == "make-capture" && operands >= 2)
    return make_capture(std::stoull(args[1]), args[2]);
  fail("unknown command or missing arguments: " + command);
}
