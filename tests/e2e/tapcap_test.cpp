// tapcap: the recorder run as a service or a script runs it, on pseudo-terminals, its journals
// read back with tshark, capinfos and our own reader: lines in their order, the ring, a line
// that goes and comes back, the refusals and the exit statuses.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testkit/files.h"
#include "testkit/gtest.h"
#include "testkit/journals.h"
#include "testkit/process.h"
#include "testkit/program.h"
#include "testkit/pty_line.h"

namespace e2e {
namespace {

using namespace testkit;

// The packets' bytes with a line's consecutive packets joined: how the wire went, line by
// line, whatever the gap made of each line's run.
std::vector<std::pair<std::string, std::string>> turns(const std::vector<journal_packet>& packets) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const journal_packet& p : packets) {
    if (!p.comment.empty()) continue;
    if (!out.empty() && out.back().first == p.interface)
      out.back().second += p.bytes;
    else
      out.emplace_back(p.interface, p.bytes);
  }
  return out;
}

std::string all_bytes(const std::vector<journal_packet>& packets) {
  std::string s;
  for (const journal_packet& p : packets) s += p.bytes;
  return s;
}

// One tapcap run on pseudo-terminal lines, its standard output and error read as it runs.
struct tapcap_run {
  explicit tapcap_run(std::vector<std::string> args) {
    launch how;
    how.args = std::move(args);
    prog = std::make_unique<piped_program>(binary("tapcap"), how);
  }
  // Waits until every line is set up: the journal is open by then.
  testing::AssertionResult wait_programmed(const std::vector<pty_line*>& lines) {
    bool ok = eventually([&] {
      return std::all_of(lines.begin(), lines.end(), [](pty_line* l) { return l->programmed(); });
    });
    if (ok) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "tapcap did not set its lines up: " << prog->err();
  }
  const exit_result& stop(int sig = SIGTERM) {
    ::kill(prog->pid(), sig);
    return prog->wait_exit();
  }
  std::unique_ptr<piped_program> prog;
};

// The lines' bytes in a journal's files (prefix: every file of the directory that begins so),
// in the files' order.
std::string recorded(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().starts_with(prefix)) files.push_back(e.path().string());
  std::sort(files.begin(), files.end());
  std::string bytes;
  for (const auto& f : files) bytes += all_bytes(read_journal(f).packets);
  return bytes;
}

// Sends each turn's bytes on its line, the next only once the journal has them, so that the
// wire's order across the lines is known: a pseudo-terminal's input can wait in the kernel
// for a while after the write, where another line's would overtake it.
testing::AssertionResult send_turns(const std::vector<pty_line*>& lines,
                                    const std::vector<std::pair<size_t, std::string>>& sent,
                                    const std::function<size_t()>& recorded_size) {
  size_t total = 0;
  for (const auto& [k, bytes] : sent) {
    if (auto w = lines[k]->write(bytes); !w) return testing::AssertionFailure() << w;
    total += bytes.size();
    if (!eventually([&] { return recorded_size() >= total; }))
      return testing::AssertionFailure() << "turn on line " << k << " not recorded";
  }
  return testing::AssertionSuccess();
}

TEST(Tapcap, LinesAreJournalledExactlyAndInOrder) {
  for (size_t count : {1u, 2u, 4u}) {
    SCOPED_TRACE(std::to_string(count) + " lines");
    scratch_dir d;
    std::vector<std::unique_ptr<pty_line>> owned;
    std::vector<pty_line*> lines;
    std::vector<std::string> args = {"-q", "-w", d.file("j.pcapng")};
    std::vector<std::string> names;
    for (size_t k = 0; k < count; ++k) {
      owned.push_back(std::make_unique<pty_line>());
      lines.push_back(owned.back().get());
      // The first line named, the others by default.
      std::string name = k == 0 ? "BUS" : "LINE" + std::to_string(k + 1);
      names.push_back(name + " " + lines[k]->path());
      args.push_back(k == 0 ? lines[k]->path() + "=BUS" : lines[k]->path());
    }
    tapcap_run run(args);
    ASSERT_TRUE(run.wait_programmed(lines));
    std::vector<std::pair<size_t, std::string>> sent;
    std::vector<std::pair<std::string, std::string>> want;
    for (int turn = 0; turn < 12; ++turn) {
      size_t k = static_cast<size_t>(turn) % count;
      std::string bytes;
      for (int i = 0; i < 20 + turn; ++i) bytes += static_cast<char>((turn * 37 + i * 11) & 0xFF);
      sent.emplace_back(k, bytes);
      if (!want.empty() && want.back().first == names[k])
        want.back().second += bytes;
      else
        want.emplace_back(names[k], bytes);
    }
    ASSERT_TRUE(send_turns(lines, sent, [&] { return recorded(d.path(), "j.").size(); }));
    const exit_result& end = run.stop();
    // A signal ends the run by that signal once the journal is written whole.
    EXPECT_TRUE(killed_by(end, SIGTERM)) << run.prog->err();
    std::vector<journal_packet> packets;
    ASSERT_TRUE(tshark_reading(d.file("j.pcapng"), packets));
    EXPECT_EQ(turns(packets), want);
    EXPECT_TRUE(capinfos_reads(d.file("j.pcapng")));
    // Every line is an interface in the order given, whether it spoke or not.
    EXPECT_EQ(read_journal(d.file("j.pcapng")).interface_names(), names);
  }
}

// Whether a stream read so far holds a journal whose packets carry want.
// The rate and format given reach each device and each line's interface: its if_speed, and
// the format in its description.
TEST(Tapcap, RateAndFormatReachTheDevicesAndTheInterfaces) {
  const struct {
    const char* rate;
    const char* format;
    unsigned speed;
  } table[] = {{"19200", "8E1", 19200}, {"115200", "7O2", 115200}, {"921600", "8N1", 921600}};
  for (const auto& row : table) {
    SCOPED_TRACE(std::string(row.rate) + " " + row.format);
    scratch_dir d;
    pty_line a, b;
    std::string journal = d.file("j.pcapng");
    tapcap_run run(
        {"-q", "--rate", row.rate, "--format", row.format, "-w", journal, a.path(), b.path()});
    ASSERT_TRUE(run.wait_programmed({&a, &b}));
    EXPECT_EQ(a.speed(), row.speed);
    EXPECT_EQ(b.speed(), row.speed);
    ASSERT_TRUE(a.write("x"));
    ASSERT_TRUE(eventually([&] { return read_journal(journal).packets.size() == 1; }));
    EXPECT_TRUE(killed_by(run.stop(), SIGTERM));
    journal_reading r = read_journal(journal);
    EXPECT_EQ(r.error, "");
    ASSERT_EQ(r.interfaces.size(), 2u);
    for (const auto& i : r.interfaces) {
      EXPECT_EQ(i.speed, row.speed);
      EXPECT_EQ(i.description, row.format);
    }
  }
}

bool stream_holds(const std::string& out, const std::string& want) {
  if (out.empty()) return want.empty();
  std::FILE* f = fmemopen(const_cast<char*>(out.data()), out.size(), "rb");
  if (f == nullptr) return false;
  journal_reading r = read_journal(f);
  std::fclose(f);
  return all_bytes(r.packets) == want;
}

// The ring's files in the order they were made.
std::vector<std::string> ring_files(const scratch_dir& d, const std::string& prefix) {
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(d.path()))
    if (e.path().filename().string().starts_with(prefix)) files.push_back(e.path().string());
  std::sort(files.begin(), files.end());
  return files;
}

TEST(Tapcap, DefaultNameAndAnEarlierJournalGoingOn) {
  scratch_dir d;
  pty_line line;
  std::string journal;
  for (const std::string& bytes : {std::string("first run"), std::string("second run")}) {
    SCOPED_TRACE(bytes);
    launch how;
    how.cwd = d.path();
    // The first run names no file: tapcap_YYYYmmdd_HHMMSS.pcapng where it runs.
    how.args = {"-q", line.path()};
    if (!journal.empty()) how.args = {"-q", "-w", journal, line.path() + "=AGAIN"};
    piped_program run(binary("tapcap"), how);
    ASSERT_TRUE(eventually([&] { return line.programmed(); }));
    if (journal.empty()) {
      std::vector<std::string> files = ring_files(d, "tapcap_");
      ASSERT_EQ(files.size(), 1u);
      journal = files[0];
      std::string base = std::filesystem::path(journal).filename().string();
      EXPECT_EQ(base.size(), std::string("tapcap_20270105_021500.pcapng").size()) << base;
      EXPECT_TRUE(base.ends_with(".pcapng")) << base;
      EXPECT_EQ(base[15], '_') << base;
    }
    std::string before = recorded(d.path(), "tapcap_");
    ASSERT_TRUE(line.write(bytes));
    ASSERT_TRUE(eventually([&] { return recorded(d.path(), "tapcap_") == before + bytes; }));
    ::kill(run.pid(), SIGTERM);
    EXPECT_TRUE(killed_by(run.wait_exit(), SIGTERM));
  }
  // One journal: the second run's line an interface after the first's.
  std::vector<journal_packet> packets;
  ASSERT_TRUE(tshark_reading(journal, packets));
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0].interface, "LINE1 " + line.path());
  EXPECT_EQ(packets[0].bytes, "first run");
  EXPECT_EQ(packets[1].interface, "AGAIN " + line.path());
  EXPECT_EQ(packets[1].bytes, "second run");
}

TEST(Tapcap, StandardOutputCarriesPacketsWhileTheRunGoesOn) {
  pty_line line;
  tapcap_run run({"-q", "-w", "-", line.path()});
  ASSERT_TRUE(run.wait_programmed({&line}));
  ASSERT_TRUE(line.write("first"));
  // The reader has the packet while tapcap still runs: no end, no signal.
  ASSERT_TRUE(
      run.prog->wait_output([&](const std::string& out) { return stream_holds(out, "first"); }));
  ASSERT_TRUE(line.write("second"));
  ASSERT_TRUE(run.prog->wait_output(
      [&](const std::string& out) { return stream_holds(out, "firstsecond"); }));
  EXPECT_TRUE(killed_by(run.stop(), SIGTERM));
}

TEST(Tapcap, FifoCarriesPacketsWhileTheRunGoesOn) {
  scratch_dir d;
  std::string fifo = d.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The reader is there first, as Wireshark's pipe interface is.
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  pty_line line;
  tapcap_run run({"-q", "-w", fifo, line.path()});
  ASSERT_TRUE(run.wait_programmed({&line}));
  std::string got;
  auto read_has = [&](const std::string& want) {
    return eventually([&] {
      char chunk[4096];
      ssize_t n;
      while ((n = ::read(reader, chunk, sizeof chunk)) > 0)
        got.append(chunk, static_cast<size_t>(n));
      return stream_holds(got, want);
    });
  };
  ASSERT_TRUE(line.write("one"));
  ASSERT_TRUE(read_has("one"));
  ASSERT_TRUE(line.write("two"));
  ASSERT_TRUE(read_has("onetwo"));
  EXPECT_TRUE(killed_by(run.stop(), SIGTERM));
  ::close(reader);
}

TEST(Tapcap, RingSwitchesUnderLoadWithoutLosingOrSplittingAPacket) {
  scratch_dir d;
  pty_line a, b;
  tapcap_run run(
      {"-q", "-w", d.file("ring.pcapng"), "-b", "filesize:8", a.path() + "=A", b.path() + "=B"});
  ASSERT_TRUE(run.wait_programmed({&a, &b}));
  std::vector<std::pair<size_t, std::string>> sent;
  std::string want_a, want_b;
  for (int turn = 0; turn < 120; ++turn) {
    std::string bytes(300, static_cast<char>(turn));
    sent.emplace_back(turn % 2, bytes);
    (turn % 2 ? want_b : want_a) += bytes;
  }
  ASSERT_TRUE(send_turns({&a, &b}, sent, [&] { return recorded(d.path(), "ring_").size(); }));
  EXPECT_TRUE(killed_by(run.stop(), SIGTERM)) << run.prog->err();
  std::vector<std::string> files = ring_files(d, "ring_");
  ASSERT_GE(files.size(), 4u);
  std::string got_a, got_b;
  for (size_t n = 0; n < files.size(); ++n) {
    SCOPED_TRACE(files[n]);
    // dumpcap's naming: PREFIX_NNNNN_YYYYmmddHHMMSS.pcapng, numbered from 1.
    std::string base = std::filesystem::path(files[n]).filename().string();
    char number[24];
    std::snprintf(number, sizeof number, "%05zu", n + 1);
    EXPECT_EQ(base.substr(0, 11), std::string("ring_") + number + "_") << base;
    EXPECT_EQ(base.size(), std::string("ring_00001_20270105020644.pcapng").size()) << base;
    std::vector<journal_packet> packets;
    ASSERT_TRUE(tshark_reading(files[n], packets));
    EXPECT_TRUE(capinfos_reads(files[n]));
    // Each file a whole journal: every line's interface, each packet whole in one file.
    journal_reading r = read_journal(files[n]);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.interface_names(), (std::vector<std::string>{"A " + a.path(), "B " + b.path()}));
    // A file ends at the first packet that reaches the size, not beyond it.
    if (n + 1 < files.size()) {
      EXPECT_LT(std::filesystem::file_size(files[n]), 8000u + 4096u + 64u);
    }
    for (const journal_packet& p : packets)
      (p.interface.starts_with("A ") ? got_a : got_b) += p.bytes;
  }
  EXPECT_EQ(got_a, want_a);
  EXPECT_EQ(got_b, want_b);
}

// The process has ended (a zombie not yet reaped counts): its lines are read no more.
bool ended(pid_t pid) {
  std::optional<std::string> stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  size_t close = stat->rfind(')');
  return close == std::string::npos || stat->substr(close + 2, 1) == "Z";
}

// With --gap 0 each read is a packet: every turn, read before the next is sent, one packet.
std::string turn_bytes(size_t k) {
  return std::string(100, static_cast<char>('a' + k % 26));
}

TEST(Tapcap, StopConditionsEndTheRunWithWholeFiles) {
  struct stop_case {
    std::vector<std::string> args;
    size_t files_left;       // the files at the end
    size_t packets_written;  // over all of them: the first so many turns
  };
  const stop_case cases[] = {
      {{"-a", "packets:5"}, 1, 5},
      // 1000 bytes reached ends a file at its next packet: 7 packets of 132 bytes a file.
      {{"-b", "filesize:1", "-a", "files:3"}, 3, 21},
      {{"-b", "filesize:1", "-a", "packets:10"}, 2, 10},
  };
  for (const stop_case& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    SCOPED_TRACE(label);
    scratch_dir d;
    pty_line line;
    std::vector<std::string> args = {"-q", "--gap", "0", "-w", d.file("s.pcapng")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(line.path());
    tapcap_run run(args);
    ASSERT_TRUE(run.wait_programmed({&line}));
    // Turns until the run ends by itself, a few more than it takes.
    size_t sent = 0;
    for (; sent < c.packets_written + 5 && !ended(run.prog->pid()); ++sent) {
      ASSERT_TRUE(line.write(turn_bytes(sent)));
      size_t want = (sent + 1) * 100;
      ASSERT_TRUE(eventually(
          [&] { return recorded(d.path(), "s").size() >= want || ended(run.prog->pid()); }));
    }
    // Not ended before the last packet it keeps was sent; it may end before the next is.
    EXPECT_GE(sent, c.packets_written);
    // A stop condition ends the run with status 0.
    EXPECT_TRUE(exited_with(run.prog->wait_exit(), 0)) << run.prog->err();
    std::vector<std::string> files = ring_files(d, "s");
    EXPECT_EQ(files.size(), c.files_left);
    std::string got, want;
    for (size_t k = 0; k < c.packets_written; ++k) want += turn_bytes(k);
    for (const auto& f : files) {
      std::vector<journal_packet> packets;
      ASSERT_TRUE(tshark_reading(f, packets)) << f;
      got += all_bytes(packets);
    }
    EXPECT_EQ(got, want);
  }
}

TEST(Tapcap, RingSwitchesOnTimeAndTheRunStopsOnTime) {
  // A file a second (from its start, or on the clock), three files, then the run ends.
  for (const char* ring : {"duration:1", "interval:1"}) {
    SCOPED_TRACE(ring);
    scratch_dir d;
    pty_line line;
    tapcap_run run(
        {"-q", "--gap", "0", "-w", d.file("t.pcapng"), "-b", ring, "-a", "files:3", line.path()});
    ASSERT_TRUE(run.wait_programmed({&line}));
    std::string sent;
    for (size_t k = 0; !ended(run.prog->pid()); ++k) {
      ASSERT_TRUE(line.write(turn_bytes(k)));
      sent += turn_bytes(k);
      ASSERT_TRUE(
          eventually([&] { return recorded(d.path(), "t_") == sent || ended(run.prog->pid()); }));
    }
    EXPECT_TRUE(exited_with(run.prog->wait_exit(), 0)) << run.prog->err();
    std::vector<std::string> files = ring_files(d, "t_");
    ASSERT_EQ(files.size(), 3u);
    for (const auto& f : files) EXPECT_TRUE(capinfos_reads(f));
    // Every turn read before the end is in one file, in order; the last may have come after.
    std::string got = recorded(d.path(), "t_");
    EXPECT_TRUE(sent.starts_with(got) && sent.size() - got.size() <= 100) << got.size();
  }
  {
    // -a duration alone: the run ends by itself with a whole file.
    scratch_dir d;
    pty_line line;
    tapcap_run run({"-q", "-a", "duration:1", "-w", d.file("a.pcapng"), line.path()});
    ASSERT_TRUE(run.wait_programmed({&line}));
    EXPECT_TRUE(exited_with(run.prog->wait_exit(), 0)) << run.prog->err();
    EXPECT_TRUE(capinfos_reads(d.file("a.pcapng")));
    EXPECT_EQ(read_journal(d.file("a.pcapng")).interface_names(),
              std::vector<std::string>{"LINE1 " + line.path()});
  }
}

TEST(Tapcap, StopAtAFileSizeEndsAtThePacketThatReachesIt) {
  scratch_dir d;
  pty_line line;
  tapcap_run run({"-q", "--gap", "0", "-w", d.file("f.pcapng"), "-a", "filesize:1", line.path()});
  ASSERT_TRUE(run.wait_programmed({&line}));
  size_t sent = 0;
  for (; sent < 20 && !ended(run.prog->pid()); ++sent) {
    ASSERT_TRUE(line.write(turn_bytes(sent)));
    size_t want = (sent + 1) * 100;
    ASSERT_TRUE(eventually(
        [&] { return recorded(d.path(), "f.").size() >= want || ended(run.prog->pid()); }));
  }
  EXPECT_TRUE(exited_with(run.prog->wait_exit(), 0)) << run.prog->err();
  EXPECT_LT(sent, 20u);
  // 1000 bytes reached with the last packet, not before it: a packet is 100 bytes and 32 more.
  auto size = std::filesystem::file_size(d.file("f.pcapng"));
  EXPECT_GE(size, 1000u);
  EXPECT_LT(size - 132, 1000u);
  EXPECT_TRUE(capinfos_reads(d.file("f.pcapng")));
}

TEST(Tapcap, RingKeepsTheNewestFiles) {
  scratch_dir d;
  pty_line line;
  tapcap_run run({"-q", "--gap", "0", "-w", d.file("k.pcapng"), "-b", "filesize:1", "-b", "files:2",
                  line.path()});
  ASSERT_TRUE(run.wait_programmed({&line}));
  for (size_t k = 0; k < 30; ++k) {
    ASSERT_TRUE(line.write(turn_bytes(k)));
    // Older files go: the newest end with this turn, after the one before it.
    std::string last = (k ? turn_bytes(k - 1) : "") + turn_bytes(k);
    ASSERT_TRUE(eventually([&] { return recorded(d.path(), "k_").ends_with(last); }));
  }
  EXPECT_TRUE(killed_by(run.stop(), SIGTERM)) << run.prog->err();
  std::vector<std::string> files = ring_files(d, "k_");
  ASSERT_EQ(files.size(), 2u);
  // The two newest: numbers 4 and 5 of 30 turns at 7 a file, and the last turns in them.
  EXPECT_TRUE(std::filesystem::path(files[0]).filename().string().starts_with("k_00004_"))
      << files[0];
  EXPECT_TRUE(std::filesystem::path(files[1]).filename().string().starts_with("k_00005_"))
      << files[1];
  std::string got, want;
  for (size_t k = 21; k < 30; ++k) want += turn_bytes(k);
  for (const auto& f : files) got += all_bytes(read_journal(f).packets);
  EXPECT_EQ(got, want);
}

TEST(Tapcap, LineThatGoesAndComesBackIsNotedAndRecordedAfter) {
  scratch_dir d;
  pty_line other;
  auto first = std::make_unique<pty_line>();
  std::string link = d.file("by-id");
  ASSERT_EQ(::symlink(first->path().c_str(), link.c_str()), 0);
  tapcap_run run({"-q", "-w", d.file("j.pcapng"), link + "=BUS", other.path() + "=OTHER"});
  ASSERT_TRUE(run.wait_programmed({first.get(), &other}));
  auto size = [&] { return recorded(d.path(), "j.").size(); };
  ASSERT_TRUE(send_turns({first.get(), &other}, {{0, "before"}, {1, "one"}}, size));
  // The adapter is pulled: its line is noted lost, the other line goes on.
  first->unplug();
  auto noted = [&](const std::string& what) {
    return eventually([&] {
      for (const journal_packet& p : read_journal(d.file("j.pcapng")).packets)
        if (p.comment == what) return true;
      return false;
    });
  };
  ASSERT_TRUE(noted("line lost"));
  ASSERT_TRUE(send_turns({&other}, {{0, "two"}}, size));
  // It comes back under the same name, another device behind it.
  auto second = std::make_unique<pty_line>();
  std::string fresh = link + ".new";
  ASSERT_EQ(::symlink(second->path().c_str(), fresh.c_str()), 0);
  ASSERT_EQ(::rename(fresh.c_str(), link.c_str()), 0);
  ASSERT_TRUE(run.wait_programmed({second.get()}));
  ASSERT_TRUE(noted("line back"));
  ASSERT_TRUE(send_turns({second.get(), &other}, {{0, "after"}, {1, "three"}}, size));
  EXPECT_TRUE(killed_by(run.stop(), SIGTERM)) << run.prog->err();

  std::vector<journal_packet> packets;
  ASSERT_TRUE(tshark_reading(d.file("j.pcapng"), packets));
  std::vector<std::string> bus;
  std::string other_bytes;
  for (const journal_packet& p : packets) {
    if (p.interface == "BUS " + link)
      bus.push_back(p.comment.empty() ? p.bytes : "[" + p.comment + "]");
    else if (p.interface == "OTHER " + other.path())
      other_bytes += p.bytes;
    else
      ADD_FAILURE() << "interface " << p.interface;
  }
  EXPECT_EQ(bus, (std::vector<std::string>{"before", "[line lost]", "[line back]", "after"}));
  EXPECT_EQ(other_bytes, "onetwothree");
}

// The statuses of the table: each refusal and failure with its message on standard error.
TEST(Tapcap, RefusalsAndFailuresEndWithTheirStatusAndMessage) {
  scratch_dir d;
  pty_line line;
  write_file(d.file("text.txt"), "not a journal\n");
  std::string fifo = d.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string held = d.file("held.pcapng");
  int holder = ::open(held.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  std::string exists = d.file("exists.pcapng");
  write_file(exists, "");
  struct failure {
    std::vector<std::string> args;
    int status;
    std::string message;  // the start of standard error
  };
  const std::string out = d.file("out.pcapng");
  const failure cases[] = {
      {{}, 1, "No line to record"},
      {{"-x", line.path()}, 1, "Unknown option: -x"},
      {{"-b", "size:3", line.path()}, 1, "Not a valid -b: size:3"},
      {{"-a", "packets:0", line.path()}, 1, "Not a valid -a: packets:0"},
      {{"-b", "files:3", line.path()}, 1, "files: needs"},
      {{"-w", "-", "-b", "filesize:10", line.path()}, 1, "A ring of files needs -w FILE"},
      {{"--gap", "x", line.path()}, 1, "Not a valid gap: x"},
      {{"--rate", "fast", line.path()}, 3, "Not a valid rate: fast"},
      {{"--format", "9N1", line.path()}, 3, "Not a valid line format: 9N1"},
      {{"-w", line.path(), line.path()},
       2,
       "Failed to open output file " + line.path() + ": It is a terminal, a serial device"},
      {{"-w", d.file("text.txt"), line.path()},
       2,
       "Failed to open output file " + d.file("text.txt") + ": It holds no journal"},
      {{"-w", fifo, line.path()}, 2, "Failed to open output file " + fifo + ": Nobody reads"},
      {{"-w", held, line.path()}, 2, "Failed to open output file " + held + ": Another run"},
      {{"-w", d.file("no/such.pcapng"), line.path()}, 2, "Failed to open output file"},
      {{"-w", exists, "-a", "packets:3", line.path()},
       2,
       "Failed to open output file " + exists + ": It exists"},
      {{"-w", out, "/dev/null=N"}, 4, "Failed to open serial line N (/dev/null): "},
      {{"-w", out, line.path(), d.file("gone")},
       4,
       "Failed to open serial line LINE2 (" + d.file("gone") + "): No such file"},
  };
  for (const failure& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    SCOPED_TRACE(label);
    launch how;
    how.args = c.args;
    piped_result r = run_piped(binary("tapcap"), how);
    EXPECT_TRUE(exited_with(r.exit, c.status)) << r.err;
    EXPECT_TRUE(r.err.starts_with(c.message)) << r.err;
    EXPECT_EQ(r.out, "");
  }
  ::close(holder);
  // A refused output is left as it was.
  EXPECT_EQ(read_file(d.file("text.txt")), "not a journal\n");
}

TEST(Tapcap, WantOfMemoryIsReportedOnStandardErrorNotInTheJournal) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's run-time does not start under this limit";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  GTEST_SKIP() << "a sanitizer's run-time does not start under this limit";
#endif
#endif
  if (std::getenv("TWINTAP_E2E_WRAPPER") != nullptr) GTEST_SKIP() << "valgrind needs more";
  pty_line line;
  launch how;
  how.args = {"-q", "-w", "-", line.path()};
  how.limits = {{RLIMIT_AS, 16ul << 20}};
  piped_result r = run_piped(binary("tapcap"), how);
  EXPECT_TRUE(exited_with(r.exit, 6)) << r.err;
  EXPECT_NE(r.err.find("Failed to get what the run needs: "), std::string::npos) << r.err;
  // Standard output is the journal: no text in it.
  EXPECT_EQ(r.out.find("Failed"), std::string::npos);
}

TEST(Tapcap, WriteLossAndLinesGoneEndWithTheirStatus) {
  {
    // /dev/full takes nothing: the bytes are counted lost, status 5.
    pty_line line;
    tapcap_run run({"-q", "-w", "/dev/full", line.path()});
    ASSERT_TRUE(run.wait_programmed({&line}));
    long long before = bytes_read(run.prog->pid());
    ASSERT_TRUE(line.write("lost bytes"));
    // tapcap has read them: they are lost in the writes, not in the kernel.
    ASSERT_TRUE(eventually([&] { return bytes_read(run.prog->pid()) >= before + 10; }));
    const exit_result& end = run.stop();
    EXPECT_TRUE(exited_with(end, 5));
    EXPECT_NE(run.prog->err().find("Failed to write output file /dev/full: "), std::string::npos)
        << run.prog->err();
  }
  {
    // Every line gone for longer than --give-up ends the run, status 7, the journal whole.
    scratch_dir d;
    auto line = std::make_unique<pty_line>();
    tapcap_run run({"-q", "--give-up", "1", "-w", d.file("g.pcapng"), line->path()});
    ASSERT_TRUE(run.wait_programmed({line.get()}));
    ASSERT_TRUE(line->write("last"));
    ASSERT_TRUE(eventually([&] { return recorded(d.path(), "g.") == "last"; }));
    line->unplug();
    const exit_result& end = run.prog->wait_exit();
    EXPECT_TRUE(exited_with(end, 7)) << run.prog->err();
    EXPECT_NE(run.prog->err().find("Every line gone"), std::string::npos) << run.prog->err();
    journal_reading r = read_journal(d.file("g.pcapng"));
    EXPECT_EQ(r.error, "");
    ASSERT_EQ(r.packets.size(), 2u);
    EXPECT_EQ(r.packets[0].bytes, "last");
    EXPECT_EQ(r.packets[1].comment, "line lost");
  }
}

TEST(Tapcap, SignalsWriteAWholeFileAndSummary) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    scratch_dir d;
    pty_line line;
    tapcap_run run({"-w", d.file("j.pcapng"), line.path() + "=L"});
    ASSERT_TRUE(run.wait_programmed({&line}));
    std::string bytes(3000, 'x');
    long long before = bytes_read(run.prog->pid());
    ASSERT_TRUE(line.write(bytes));
    ASSERT_TRUE(eventually([&] { return bytes_read(run.prog->pid()) >= before + 3000; }));
    // The signal comes before the writer's period: what was read is in the file all the same.
    EXPECT_TRUE(killed_by(run.stop(sig), sig));
    journal_reading r = read_journal(d.file("j.pcapng"));
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(all_bytes(r.packets), bytes);
    EXPECT_TRUE(capinfos_reads(d.file("j.pcapng")));
    // Not a terminal: no status line, but the summary.
    EXPECT_EQ(run.prog->err(),
              "L 3000 B 1 pk 0 cond (" + line.path() + ")\nWritten: " + d.file("j.pcapng") + "\n");
  }
}

TEST(Tapcap, StatusLineOnATerminalAndNoneWithQuiet) {
  scratch_dir d;
  pty_line line;
  launch how;
  how.cwd = d.path();
  how.args = {"-w", "j.pcapng", line.path() + "=L"};
  program run(binary("tapcap"), how);
  ASSERT_TRUE(eventually([&] { return line.programmed(); }));
  ASSERT_TRUE(run.wait_screen_contains("L 0 B 0 pk 0 cond -> j.pcapng"));
  ASSERT_TRUE(line.write("hello"));
  // Refreshed while the run goes on: the bytes, then the packet once the gap has ended it.
  ASSERT_TRUE(run.wait_screen_contains("L 5 B 1 pk 0 cond -> j.pcapng"));
  run.signal(SIGTERM);
  EXPECT_TRUE(killed_by(run.wait_exit(), SIGTERM));
  // The summary below the status line.
  EXPECT_TRUE(run.screen_contains("L 5 B 1 pk 0 cond (" + line.path() + ")"));
  EXPECT_TRUE(run.screen_contains("Written: j.pcapng"));

  launch quiet = how;
  quiet.args = {"-q", "-w", "q.pcapng", line.path()};
  program silent(binary("tapcap"), quiet);
  ASSERT_TRUE(eventually([&] { return line.programmed(); }));
  ASSERT_TRUE(line.write("quiet"));
  ASSERT_TRUE(eventually([&] { return recorded(d.path(), "q.") == "quiet"; }));
  silent.signal(SIGTERM);
  EXPECT_TRUE(killed_by(silent.wait_exit(), SIGTERM));
  EXPECT_EQ(silent.raw_output(), "");
}

TEST(Tapcap, StatusLineLongerThanTheTerminalIsCutToItsWidth) {
  scratch_dir d;
  std::vector<std::unique_ptr<pty_line>> owned;
  std::vector<pty_line*> lines;
  launch how;
  how.cwd = d.path();
  how.args = {"-w", "j.pcapng"};
  for (int k = 0; k < 4; ++k) {
    owned.push_back(std::make_unique<pty_line>());
    lines.push_back(owned.back().get());
    how.args.push_back(lines.back()->path() + "=LONGNAME" + std::to_string(k));
  }
  program run(binary("tapcap"), how);
  ASSERT_TRUE(eventually([&] {
    return std::all_of(lines.begin(), lines.end(), [](pty_line* l) { return l->programmed(); });
  }));
  ASSERT_TRUE(run.wait_screen_contains("LONGNAME0 0 B 0 pk 0 cond | LONGNAME1"));
  ASSERT_TRUE(lines[0]->write("x"));
  ASSERT_TRUE(run.wait_screen_contains("LONGNAME0 1 B"));
  // Refreshed in place: one row, nothing wrapped below it.
  EXPECT_EQ(run.row_text(1).find_first_not_of(' '), std::string::npos) << run.screen_dump();
  // One column short of the width: the cursor stays on the row.
  EXPECT_EQ(run.row_text(0).size(), 79u);
  run.signal(SIGTERM);
  EXPECT_TRUE(killed_by(run.wait_exit(), SIGTERM));
}

}  // namespace
}  // namespace e2e
