// twintap's journal: the wire as the host devices delivered it, all 8 bits of each line with
// the times of their reads, in the pcapng file TWINTAP_JOURNAL names, read back with tshark
// and capinfos as well as with our own reader; the journals that would cost the user data
// refused, and one whose reader stops unable to hold the run.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "pcapng/pcapng.h"
#include "testkit/capture_run.h"
#include "testkit/gtest.h"
#include "testkit/journals.h"

namespace e2e {
namespace {

using namespace testkit;

using namespace std::string_literals;

uint64_t wall_clock_ns() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

// Each line's bytes, in the order they came; the line is known by its interface's name.
std::string line_bytes(const std::vector<journal_packet>& packets, int line) {
  std::string s;
  for (const journal_packet& p : packets)
    if (p.interface.starts_with("COM" + std::to_string(line) + " ")) s += p.bytes;
  return s;
}

// A capture whose journal is journal.pcapng in a directory of its own.
struct journal_run {
  // earlier: what the journal holds before the run, written before twintap opens it.
  explicit journal_run(std::vector<std::string> env = {}, const std::string& earlier = "") {
    if (!earlier.empty()) write_file(journal, earlier);
    env.push_back("TWINTAP_JOURNAL=" + journal);
    run = std::make_unique<capture_run>("9600", "", 25, 80, std::vector<std::string>{}, env);
  }
  scratch_dir journal_dir;
  std::string journal = journal_dir.file("journal.pcapng");
  std::unique_ptr<capture_run> run;

  std::vector<journal_packet> packets() const { return read_journal(journal).packets; }
  // Waits until the journal holds want on each line; the writer gets there without any key.
  testing::AssertionResult wait_lines(const std::string& line1, const std::string& line2) {
    auto r = run->prog().wait_until(
        [&] {
          auto p = packets();
          return line_bytes(p, 1) == line1 && line_bytes(p, 2) == line2;
        },
        default_timeout, "the journal to hold what was sent");
    if (!r) {
      auto p = packets();
      return r << "line 1: " << same_bytes(line1, line_bytes(p, 1))
               << "\nline 2: " << same_bytes(line2, line_bytes(p, 2));
    }
    return r;
  }
};

// Every byte value, the same for a seed.
std::string every_value_data(unsigned seed, size_t n) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> value(0, 255);
  std::string s;
  for (size_t i = 0; i < 256 && i < n; ++i) s += static_cast<char>(i);
  while (s.size() < n) s += static_cast<char>(value(rng));
  return s;
}

TEST(TwintapJournal, FloodOfEveryValueIsJournalledWholeAsTsharkReadsIt) {
  constexpr size_t per_line = 100000;
  journal_run j;
  ASSERT_TRUE(j.run->start());
  std::string sent[3] = {{}, every_value_data(1, per_line), every_value_data(2, per_line)};
  testing::AssertionResult wrote[3] = {testing::AssertionSuccess(), testing::AssertionSuccess(),
                                       testing::AssertionSuccess()};
  {
    std::jthread w1([&] { wrote[1] = j.run->line(1).write(sent[1]); });
    std::jthread w2([&] { wrote[2] = j.run->line(2).write(sent[2]); });
  }
  ASSERT_TRUE(wrote[1]);
  ASSERT_TRUE(wrote[2]);
  ASSERT_TRUE(j.wait_lines(sent[1], sent[2]));
  EXPECT_TRUE(exited_with(j.run->stop(), 0));

  std::vector<journal_packet> packets;
  ASSERT_TRUE(tshark_reading(j.journal, packets));
  EXPECT_TRUE(same_bytes(sent[1], line_bytes(packets, 1))) << "line 1";
  EXPECT_TRUE(same_bytes(sent[2], line_bytes(packets, 2))) << "line 2";
  // The interfaces are named after their ports and devices; times never go back.
  for (size_t i = 0; i < packets.size(); ++i) {
    SCOPED_TRACE("packet " + std::to_string(i));
    EXPECT_TRUE(packets[i].interface == "COM1 " + j.run->line(1).path() ||
                packets[i].interface == "COM2 " + j.run->line(2).path())
        << packets[i].interface;
    if (i > 0) {
      ASSERT_GE(packets[i].time_ns, packets[i - 1].time_ns);
    }
  }
  EXPECT_TRUE(capinfos_reads(j.journal));
  // The capture file is what the screen showed last, tagged: each line's share of it is a
  // piece of that line in the journal. Across the lines the capture keeps the order of the
  // reads, the journal whole packets, each at its first byte, so the two may interleave apart.
  std::optional<std::string> capture = j.run->file_bytes();
  ASSERT_TRUE(capture);
  EXPECT_GT(capture->size(), 0u);
  std::string shown[3];
  for (char c : *capture) shown[static_cast<unsigned char>(c) & 0x80 ? 2 : 1] += c;
  for (int k : {1, 2}) {
    EXPECT_NE(tagged(k, line_bytes(packets, k)).find(shown[k]), std::string::npos) << "line " << k;
  }
}

// Bursts as the line makes them: bytes 5 ms apart are one packet, 200 ms apart two, and a
// byte on the other line between ends neither. Margins are wide (a gap of 100 ms), and only
// the packets' shape is asserted, never a time.
TEST(TwintapJournal, BurstsAreSplitByTheirOwnLinesGap) {
  journal_run j({"TWINTAP_GAP=100"});
  ASSERT_TRUE(j.run->start());
  const struct {
    int line;
    const char* bytes;
    int pause_ms;  // before the next
  } steps[] = {{1, "A", 5}, {1, "B", 200}, {1, "C", 5}, {2, "x", 5}, {1, "D", 0}};
  uint64_t sent_at[5];
  for (size_t k = 0; k < std::size(steps); ++k) {
    sent_at[k] = wall_clock_ns();
    ASSERT_TRUE(j.run->line(steps[k].line).write(steps[k].bytes));
    std::this_thread::sleep_for(std::chrono::milliseconds(steps[k].pause_ms));
  }
  ASSERT_TRUE(j.wait_lines("ABCD", "x"));
  uint64_t seen_at = wall_clock_ns();
  EXPECT_TRUE(exited_with(j.run->stop(), 0));
  std::vector<journal_packet> packets;
  ASSERT_TRUE(tshark_reading(j.journal, packets));
  std::vector<std::string> shape;
  for (const journal_packet& p : packets) shape.push_back(p.interface.substr(0, 4) + " " + p.bytes);
  EXPECT_EQ(shape, (std::vector<std::string>{"COM1 AB", "COM1 CD", "COM2 x"}));
  // Each packet's time is its first byte's read: after it was sent, before it was seen.
  if (packets.size() == 3) {
    const size_t first_of[] = {0, 2, 3};
    for (size_t k = 0; k < 3; ++k) {
      EXPECT_GE(packets[k].time_ns, sent_at[first_of[k]]) << "packet " << k;
      EXPECT_LE(packets[k].time_ns, seen_at) << "packet " << k;
    }
  }
  EXPECT_TRUE(capinfos_reads(j.journal));
}

// An earlier run's journal goes on: its packets stay in front, the new lines are interfaces
// added to its section. Each exchange goes out only once the one before is in the journal,
// so the order is known packet by packet.
TEST(TwintapJournal, PacedExchangesAreAppendedInTheirOrder) {
  scratch_dir earlier_dir;
  std::string earlier =
      journal_of({{0, 1700000000000000000ull, "OK\r\n", ""}}, {"COM2 /dev/pts/91"});
  // A gap wide enough that a loaded host's split of one write into two reads stays one packet.
  journal_run j({"TWINTAP_GAP=100"}, earlier);
  program& p = j.run->prog();
  ASSERT_TRUE(j.run->start());
  std::string line1, line2 = "OK\r\n";  // the earlier session's
  for (int i = 0; i < 3; ++i) {
    std::string command = "AT" + std::to_string(i) + "\r\xff";
    std::string answer = "\r\nOK \x80" + std::to_string(i) + "\r\n";
    ASSERT_TRUE(j.run->line(1).write(command));
    line1 += command;
    ASSERT_TRUE(j.wait_lines(line1, line2));
    ASSERT_TRUE(j.run->line(2).write(answer));
    line2 += answer;
    ASSERT_TRUE(j.wait_lines(line1, line2));
  }
  ASSERT_TRUE(p.wait_for([&] { return shown_by_line(p).line2.ends_with("2^M^J"); }, default_timeout,
                         "the last answer"));
  EXPECT_TRUE(exited_with(j.run->stop(), 0));
  EXPECT_TRUE(read_file(j.journal).value_or("").starts_with(earlier));
  std::vector<journal_packet> packets;
  ASSERT_TRUE(tshark_reading(j.journal, packets));
  ASSERT_EQ(packets.size(), 7u);
  EXPECT_EQ(packets[0].interface, "COM2 /dev/pts/91");
  EXPECT_EQ(packets[0].bytes, "OK\r\n");
  for (size_t k = 1; k < 7; ++k) {
    int i = static_cast<int>(k - 1) / 2;
    bool command = (k - 1) % 2 == 0;
    EXPECT_EQ(packets[k].bytes, command ? "AT" + std::to_string(i) + "\r\xff"
                                        : "\r\nOK \x80" + std::to_string(i) + "\r\n");
    EXPECT_TRUE(packets[k].interface.starts_with(command ? "COM1 " : "COM2 "));
  }
  EXPECT_TRUE(capinfos_reads(j.journal));
}

// Frames sent on both lines as a table says, round by round: each frame on its line from its
// start on, a byte every pace. A round ends once the screen shows all of it, and a silence of
// two gaps parts it from the next, so that only the line's own pauses can part its frames.
struct timed_frame {
  int line;
  std::string bytes;
  int start_ms;  // after the round's start
  int pace_ms;   // between its bytes
};
struct framing_case {
  const char* name;
  std::vector<std::vector<timed_frame>> rounds;
};
void PrintTo(const framing_case& c, std::ostream* os) {
  *os << c.name;
}
class TwintapJournalFraming : public testing::TestWithParam<framing_case> {};

// Every frame is one packet of its line, as tshark reads it, stamped at its first byte's
// coming: after it was sent and within a bound that a loaded machine keeps (the benchmark
// measures the real error); the file in strict time order, as capinfos checks.
TEST_P(TwintapJournalFraming, EachFrameIsOnePacketAtItsFirstBytesTime) {
  const framing_case& c = GetParam();
  const auto gap = scaled(std::chrono::milliseconds(60));
  const auto bound = scaled(std::chrono::milliseconds(20));
  journal_run j({"TWINTAP_GAP=" + std::to_string(gap.count())});
  program& p = j.run->prog();
  ASSERT_TRUE(j.run->start());
  struct sent_frame {
    int line;
    std::string bytes;
    uint64_t sent_at;
  };
  std::vector<sent_frame> sent;
  std::string shown[3];
  for (const auto& round : c.rounds) {
    std::vector<uint64_t> at(round.size());
    std::vector<testing::AssertionResult> wrote(round.size(), testing::AssertionSuccess());
    {
      auto start = std::chrono::steady_clock::now();
      std::vector<std::jthread> senders;
      for (size_t k = 0; k < round.size(); ++k)
        senders.emplace_back([&, k] {
          const timed_frame& f = round[k];
          std::this_thread::sleep_until(start + std::chrono::milliseconds(f.start_ms));
          at[k] = wall_clock_ns();
          for (char byte : f.bytes) {
            if (!(wrote[k] = j.run->line(f.line).write(std::string(1, byte)))) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(f.pace_ms));
          }
        });
    }
    for (size_t k = 0; k < round.size(); ++k) {
      ASSERT_TRUE(wrote[k]);
      sent.push_back({round[k].line, round[k].bytes, at[k]});
      shown[round[k].line] += round[k].bytes;
    }
    ASSERT_TRUE(p.wait_for(
        [&] {
          shown_lines s = shown_by_line(p);
          return s.line1.size() == shown[1].size() && s.line2.size() == shown[2].size();
        },
        default_timeout, "the round shown"));
    std::this_thread::sleep_for(2 * gap);
  }
  std::string lines[3];
  for (const sent_frame& f : sent) lines[f.line] += f.bytes;
  ASSERT_TRUE(j.wait_lines(lines[1], lines[2]));
  EXPECT_TRUE(exited_with(j.run->stop(), 0));

  std::vector<journal_packet> packets;
  ASSERT_TRUE(tshark_reading(j.journal, packets));
  EXPECT_EQ(packets.size(), sent.size());
  for (const sent_frame& f : sent) {
    SCOPED_TRACE("line " + std::to_string(f.line) + " frame " + f.bytes);
    std::string port = "COM" + std::to_string(f.line) + " ";
    auto found = std::find_if(packets.begin(), packets.end(), [&](const journal_packet& q) {
      return q.interface.starts_with(port) && q.bytes == f.bytes;
    });
    ASSERT_NE(found, packets.end()) << "no packet of exactly the frame";
    EXPECT_GE(found->time_ns, f.sent_at);
    EXPECT_LE(found->time_ns, f.sent_at + std::chrono::nanoseconds(bound).count());
  }
  for (size_t i = 1; i < packets.size(); ++i) EXPECT_GE(packets[i].time_ns, packets[i - 1].time_ns);
  said order = run_helper({"capinfos", "-o", j.journal});
  EXPECT_TRUE(exited_with(order.end, 0));
  EXPECT_NE(order.out.find("Strict time order:   True"), std::string::npos) << order.out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TwintapJournalFraming,
    testing::Values(
        // Both directions at once, as a master that polls again while the answer comes.
        framing_case{"OverlappingFramesOfBothLines",
                     {{{1, "poll-1:abcdefgh", 0, 3}, {2, "answer-1:ABCDEFGH", 8, 3}},
                      {{2, "answer-2:IJKLMNOP", 0, 3}, {1, "poll-2:ijklmnop", 5, 3}},
                      {{1, "poll-3:qrstuvwx", 0, 2}, {2, "answer-3:QRSTUVWX", 1, 2}}}},
        // The first byte after the other line: an answer right after its request.
        framing_case{"AnAnswerRightAfterItsRequest",
                     {{{1, "request", 0, 1}, {2, "response", 9, 1}},
                      {{2, "unasked", 0, 1}, {1, "reply", 9, 1}}}},
        // A frame of one line while the other streams, and the streaming line's next frame
        // after its own silence.
        framing_case{"AFrameWhileTheOtherStreamsAndAfterASilence",
                     {{{2, "streaming-line-two-streaming-line-two", 0, 1}, {1, "poke", 12, 1}},
                      {{2, "after-its-silence", 0, 1}}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The payload dissectors the README's table names, each on a journal of the traffic it
// decodes: tshark, told which one reads user type 0, finds in each packet what was sent.
struct dissector_case {
  const char* name;
  const char* dissector;
  std::vector<std::string> preferences;           // more of tshark's -o
  std::vector<std::pair<int, std::string>> sent;  // line, bytes, in turn
  std::string filter;                             // tshark's -Y, or all packets
  std::vector<std::string> fields;
  std::vector<std::string> rows;  // tshark's fields of each packet shown, tab-separated
};
void PrintTo(const dissector_case& c, std::ostream* os) {
  *os << c.name;
}
class TwintapJournalDissectors : public testing::TestWithParam<dissector_case> {};

TEST_P(TwintapJournalDissectors, DecodeTheJournalsPackets) {
  const dissector_case& c = GetParam();
  journal_run j({"TWINTAP_GAP=50"});
  program& p = j.run->prog();
  ASSERT_TRUE(j.run->start());
  std::string lines[3];
  for (const auto& [line, bytes] : c.sent) {
    ASSERT_TRUE(j.run->line(line).write(bytes));
    lines[line] += bytes;
    // Each goes once the one before is shown, and after a silence longer than the gap.
    ASSERT_TRUE(p.wait_for(
        [&] {
          shown_lines s = shown_by_line(p);
          return s.line1.size() >= lines[1].size() && s.line2.size() >= lines[2].size();
        },
        default_timeout, "the bytes shown"));
    std::this_thread::sleep_for(scaled(std::chrono::milliseconds(120)));
  }
  ASSERT_TRUE(j.wait_lines(lines[1], lines[2]));
  EXPECT_TRUE(exited_with(j.run->stop(), 0));
  std::vector<std::string> argv = {"tshark", "-r", j.journal, "-o",
                                   "uat:user_dlts:\"User 0 (DLT=147)\",\"" +
                                       std::string(c.dissector) + "\",\"0\",\"\",\"0\",\"\""};
  for (const std::string& pref : c.preferences) argv.insert(argv.end(), {"-o", pref});
  if (!c.filter.empty()) argv.insert(argv.end(), {"-Y", c.filter});
  argv.insert(argv.end(), {"-T", "fields"});
  for (const std::string& f : c.fields) argv.insert(argv.end(), {"-e", f});
  said tshark = run_helper(argv);
  ASSERT_TRUE(exited_with(tshark.end, 0)) << tshark.err;
  std::istringstream out(tshark.out);
  std::vector<std::string> rows;
  for (std::string row; std::getline(out, row);) rows.push_back(row);
  EXPECT_EQ(rows, c.rows);
}

// A Modbus poll and its answer; PPP's two LCP peers, each asking; a modem's answer to an AT
// command; any bytes at all, as data.
const std::string ppp_request_1 =
    "\x7e\xff\x7d\x23\xc0\x21\x7d\x21\x7d\x21\x7d\x20\x7d\x2e\x7d\x21\x7d\x24\x7d\x25\xdc\x7d\x25"
    "\x7d\x26\x7d\x32\x34\x56\x78\x6e\x4e\x7e";
const std::string ppp_request_2 =
    "\x7e\xff\x7d\x23\xc0\x21\x7d\x21\x7d\x27\x7d\x20\x7d\x2e\x7d\x21\x7d\x24\x7d\x25\xdc\x7d\x25"
    "\x7d\x26\xca\xfe\xba\xbe\xc3\xd4\x7e";

INSTANTIATE_TEST_SUITE_P(
    Table, TwintapJournalDissectors,
    testing::Values(dissector_case{"Data",
                                   "data",
                                   {},
                                   {{1, "\x00\x01\x7f\x80\xff"s}, {2, "any\r\n"}},
                                   "",
                                   {"data.data"},
                                   {"00017f80ff", "616e790d0a"}},
                    dissector_case{"ModbusRtu",
                                   "mbrtu",
                                   {"mbrtu.crc_verification:TRUE"},
                                   {{1, "\x01\x03\x00\x00\x00\x02\xc4\x0b"s},
                                    {2, "\x01\x03\x04\x00\x2a\x01\x1b\x9a\x60"s}},
                                   "",
                                   {"mbrtu.unit_id", "modbus.func_code", "mbrtu.crc16.status"},
                                   {"1\t3\t1", "1\t3\t1"}},
                    dissector_case{
                        "PppLcp",
                        "ppp_raw_hdlc",
                        {"ppp.fcs_type:16-Bit"},
                        {{1, ppp_request_1}, {2, ppp_request_2}},
                        "",
                        {"ppp.protocol", "ppp.code", "lcp.opt.magic_number", "ppp.fcs.status"},
                        {"0xc021\t1\t0x12345678\t1", "0xc021\t1\t0xcafebabe\t1"}},
                    dissector_case{"ModemAnswersAtCommands",
                                   "at",
                                   {},
                                   {{1, "AT+CSQ\r"}, {2, "\r\n+CSQ: 21,99\r\n\r\nOK\r\n"}},
                                   "frame.interface_name contains \"COM2\"",
                                   {"at.cmd"},
                                   {"+CSQ,OK"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A FIFO as the journal, a reader on it as the README shows it: each packet reaches the
// reader while twintap still runs, and the reader ends with the FIFO's end.
struct live_case {
  const char* name;
  std::vector<std::string> reader;  // the FIFO's path follows
  std::vector<std::string> after;   // and then these
  // How the reader shows the bytes of a packet.
  std::string (*shown)(const std::string& bytes);
};
void PrintTo(const live_case& c, std::ostream* os) {
  *os << c.name;
}
class TwintapJournalLive : public testing::TestWithParam<live_case> {};

TEST_P(TwintapJournalLive, EachPacketReachesTheReaderWhileTwintapRuns) {
  const live_case& c = GetParam();
  scratch_dir dir;
  const std::string fifo = dir.file("j");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  // A reader that takes nothing, so that twintap's open and first writes do not race the
  // reader's open (tshark's capture child opens it a while after tshark starts).
  int holder = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  std::vector<std::string> argv = c.reader;
  argv.push_back(fifo);
  argv.insert(argv.end(), c.after.begin(), c.after.end());
  child reader(argv, "/dev/null", dir.file("out"), dir.file("err"));
  capture_run run("9600", {}, 25, 80, {}, {"TWINTAP_JOURNAL=" + fifo});
  ASSERT_TRUE(run.start());
  const std::pair<int, std::string> frames[] = {{1, "live one"}, {2, "and its answer"}};
  for (const auto& frame : frames) {
    const std::string& bytes = frame.second;
    ASSERT_TRUE(run.line(frame.first).write(bytes));
    ASSERT_TRUE(eventually(
        [&] {
          return read_file(dir.file("out")).value_or("").find(c.shown(bytes)) != std::string::npos;
        },
        default_timeout))
        << bytes << " not seen; the reader wrote:\n"
        << read_file(dir.file("out")).value_or("") << read_file(dir.file("err")).value_or("");
    EXPECT_TRUE(run.prog().running());
  }
  EXPECT_TRUE(exited_with(run.stop(), 0));
  EXPECT_TRUE(exited_with(reader.wait(), 0)) << read_file(dir.file("err")).value_or("");
  ::close(holder);
}

std::string as_hex(const std::string& bytes) {
  std::string hex;
  for (unsigned char b : bytes) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  return hex;
}
std::string as_text(const std::string& bytes) {
  return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Readers, TwintapJournalLive,
    testing::Values(live_case{"Tshark",
                              {"tshark", "-l", "-i"},
                              {"-T", "fields", "-e", "frame.time_epoch", "-e",
                               "frame.interface_name", "-e", "data"},
                              as_hex},
                    live_case{"TapdumpFollow", {binary("tapdump"), "-f"}, {}, as_text}),
    [](const auto& info) { return std::string(info.param.name); });

// The README's Wireshark line as it stands, the window drawn off screen: the capture file
// Wireshark keeps in its temporary folder gets each packet while twintap runs, and the
// capture ends whole with the FIFO's end.
TEST(TwintapJournalLive, WiresharkShowsEachPacketWhileTwintapRuns) {
  scratch_dir dir;
  const std::string fifo = dir.file("j"), tmp = dir.file("tmp");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
  // As above: twintap's open does not race Wireshark's capture child.
  int holder = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  child wireshark(
      {"env", "QT_QPA_PLATFORM=offscreen", "HOME=" + dir.path(),
       "XDG_CONFIG_HOME=" + dir.file("config"), "TMPDIR=" + tmp, "wireshark", "-k", "-i", fifo},
      "/dev/null", dir.file("wireshark.out"), dir.file("wireshark.out"));
  auto captured = [&] {
    std::vector<journal_packet> packets;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(tmp, ec))
      if (entry.path().extension() == ".pcapng") {
        (void)tshark_reading(entry.path().string(), packets);
        break;
      }
    return packets;
  };
  capture_run run("9600", {}, 25, 80, {}, {"TWINTAP_JOURNAL=" + fifo});
  ASSERT_TRUE(run.start());
  const std::pair<int, std::string> frames[] = {{1, "live one"}, {2, "and its answer"}};
  for (size_t k = 0; k < std::size(frames); ++k) {
    ASSERT_TRUE(run.line(frames[k].first).write(frames[k].second));
    // Each look runs tshark: a look every 50 ms, not back to back.
    ASSERT_TRUE(eventually([&] { return captured().size() > k; }, default_timeout, 50ms))
        << frames[k].second << "\n"
        << read_file(dir.file("wireshark.out")).value_or("");
    EXPECT_TRUE(run.prog().running());
  }
  EXPECT_TRUE(exited_with(run.stop(), 0));
  std::vector<journal_packet> packets = captured();
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0].interface, "COM1 " + run.line(1).path());
  EXPECT_EQ(packets[0].bytes, "live one");
  EXPECT_EQ(packets[1].interface, "COM2 " + run.line(2).path());
  EXPECT_EQ(packets[1].bytes, "and its answer");
  // Wireshark stays open on what it captured, as it does for a user.
  EXPECT_TRUE(wireshark.running());
  ::kill(wireshark.pid(), SIGKILL);
  wireshark.wait();
  ::close(holder);
}

// Bytes the screen shows are in the journal's buffer, however little of it the writer has
// written out: F10 or a signal at once after they are shown leaves all of them in the file.
class TwintapJournalWayOut : public testing::TestWithParam<int> {};

TEST_P(TwintapJournalWayOut, WritesEveryByteShownBeforeTheEnd) {
  const int sig = GetParam();
  journal_run j;
  program& p = j.run->prog();
  ASSERT_TRUE(j.run->start());
  const std::string first = "first-line-bytes-" + std::string(300, 'a'),
                    second = "second-line-" + std::string(200, 'b');
  ASSERT_TRUE(j.run->line(1).write(first));
  ASSERT_TRUE(p.wait_for([&] { return shown_by_line(p).line1 == first; }, default_timeout,
                         "line 1's bytes shown"));
  ASSERT_TRUE(j.run->line(2).write(second));
  ASSERT_TRUE(p.wait_for([&] { return shown_by_line(p).line2 == second; }, default_timeout,
                         "line 2's bytes shown"));
  if (sig == 0) {
    EXPECT_TRUE(exited_with(j.run->stop(), 0));
  } else {
    p.signal(sig);
    EXPECT_TRUE(killed_by(p.wait_exit(), sig));
  }
  journal_reading r = read_journal(j.journal);
  EXPECT_EQ(r.error, "");
  EXPECT_TRUE(same_bytes(first, line_bytes(r.packets, 1)));
  EXPECT_TRUE(same_bytes(second, line_bytes(r.packets, 2)));
  EXPECT_EQ(j.run->file_bytes(), tagged(1, first) + tagged(2, second));
}

INSTANTIATE_TEST_SUITE_P(Endings, TwintapJournalWayOut, testing::Values(0, SIGTERM, SIGHUP),
                         [](const auto& info) {
                           return info.param == 0 ? std::string("F10")
                                                  : std::string(sigabbrev_np(info.param));
                         });

// What the writer had written before the kill is all there, and nothing else but the head
// of what came after.
TEST(TwintapJournal, SigkillKeepsWhatWasWrittenOut) {
  journal_run j;
  program& p = j.run->prog();
  ASSERT_TRUE(j.run->start());
  const std::string first = "written before the kill", answer = "and its answer";
  ASSERT_TRUE(j.run->line(1).write(first));
  ASSERT_TRUE(j.run->line(2).write(answer));
  ASSERT_TRUE(j.wait_lines(first, answer));
  const std::string second = "sent just before the kill";
  ASSERT_TRUE(j.run->line(1).write(second));
  ASSERT_TRUE(p.wait_for([&] { return shown_by_line(p).line1.ends_with("sentjustbeforethekill"); },
                         default_timeout, "the last bytes"));
  p.signal(SIGKILL);
  EXPECT_TRUE(killed_by(p.wait_exit(), SIGKILL));
  auto packets = j.packets();
  std::string got = line_bytes(packets, 1);
  EXPECT_TRUE(got.starts_with(first)) << same_bytes(first, got);
  EXPECT_TRUE((first + second).starts_with(got)) << same_bytes(first + second, got);
  EXPECT_EQ(line_bytes(packets, 2), answer);
}

// A journal whose writes fail loses its bytes, counted and reported once the terminal is
// back; the capture file is written whole all the same.
TEST(TwintapJournal, FullDiskIsReportedWithStatus5AndTheCaptureWritten) {
  capture_run run("9600", {}, 25, 80, {}, {"TWINTAP_JOURNAL=/dev/full"});
  program& p = run.prog();
  ASSERT_TRUE(run.start());
  ASSERT_TRUE(run.line(1).write("nineteen bytes lost"));
  ASSERT_TRUE(p.wait_for([&] { return shown_by_line(p).line1 == "nineteenbyteslost"; },
                         default_timeout, "line 1's bytes"));
  ASSERT_TRUE(run.line(2).write("ok"));
  ASSERT_TRUE(p.wait_for([&] { return shown_by_line(p).line2 == "ok"; }, default_timeout,
                         "line 2's bytes"));
  EXPECT_TRUE(exited_with(run.stop(), 5));
  EXPECT_TRUE(p.raw_output().ends_with(
      "Failed to write journal file /dev/full: 21 bytes lost (No space left on device)\r\n"))
      << p.raw_output();
  EXPECT_TRUE(run.terminal_restored());
  EXPECT_EQ(run.file_bytes(), tagged(1, "nineteen bytes lost") + tagged(2, "ok"));
}

// The journal meets a file size limit part way through a packet: the loss is reported, the
// file is cut back to its last whole block, tapdump and capinfos read it whole, and the next
// run goes on with it once there is room.
TEST(TwintapJournal, AFileSizeLimitLeavesAWholeJournalForTheNextRun) {
  scratch_dir d;
  const std::string journal = d.file("journal.pcapng");
  const std::string sent(100, 'L');
  std::string described;
  {
    pty_line com1, com2;
    pcapng::put_section_header(described);
    pcapng::put_interface(described, "COM1 " + com1.path(), 9600, "8N1");
    pcapng::put_interface(described, "COM2 " + com2.path(), 9600, "8N1");
    // Room for the lines' descriptions and a piece of the first packet; the capture file,
    // one byte a byte, fits.
    const unsigned long limit = described.size() + 20;
    ASSERT_LT(sent.size(), limit);
    capture_run run(given_lines{com1.path(), com2.path()}, d.file("cap.bin"),
                    {"TWINTAP_JOURNAL=" + journal}, {{RLIMIT_FSIZE, limit}});
    program& p = run.prog();
    ASSERT_TRUE(run.start());
    ASSERT_TRUE(p.wait_until([&] { return com1.programmed() && com2.programmed(); },
                             default_timeout, "both lines programmed"));
    ASSERT_TRUE(com1.write(sent));
    ASSERT_TRUE(p.wait_for([&] { return shown_by_line(p).line1 == sent; }, default_timeout,
                           "line 1's bytes"));
    EXPECT_TRUE(exited_with(run.stop(), 5));
    EXPECT_TRUE(p.raw_output().ends_with("Failed to write journal file " + journal +
                                         ": 100 bytes lost (File too large)\r\n"))
        << p.raw_output();
    EXPECT_EQ(run.file_bytes(), tagged(1, sent));
  }
  EXPECT_EQ(read_file(journal), described);
  launch how;
  how.args = {journal};
  piped_result listed = run_piped(binary("tapdump"), how);
  EXPECT_TRUE(exited_with(listed.exit, 0));
  EXPECT_EQ(listed.err, "");
  EXPECT_TRUE(capinfos_reads(journal));

  const std::string later = "once there is room";
  {
    capture_run run("9600", {}, 25, 80, {}, {"TWINTAP_JOURNAL=" + journal});
    ASSERT_TRUE(run.start());
    ASSERT_TRUE(run.line(2).write(later));
    ASSERT_TRUE(
        run.prog().wait_until([&] { return line_bytes(read_journal(journal).packets, 2) == later; },
                              default_timeout, "the later run's bytes journalled"));
    EXPECT_TRUE(exited_with(run.stop(), 0));
  }
  EXPECT_TRUE(read_file(journal).value_or("").starts_with(described));
  std::vector<journal_packet> packets;
  ASSERT_TRUE(tshark_reading(journal, packets));
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_TRUE(packets[0].interface.starts_with("COM2 ")) << packets[0].interface;
  EXPECT_EQ(packets[0].bytes, later);
  EXPECT_TRUE(capinfos_reads(journal));
}

// COM1 is a name for a device that goes away: its loss and its return are journalled in their
// place among its bytes, the device behind the name again set up as the line was, the other
// line recorded throughout; the end names the line on standard error, the status as ever.
TEST(TwintapJournal, LineThatGoesAwayIsNotedTakenUpAgainAndNamedAtTheEnd) {
  struct end_case {
    bool comes_back;
    std::string line1;  // COM1's packets, notes in brackets
    std::string said;   // on standard error
  };
  const end_case cases[] = {
      {true, "before|[line lost]|[line back]|after|", "was lost 1 time and came back"},
      {false, "before|[line lost]|", "was lost and did not come back"},
  };
  for (const end_case& c : cases) {
    SCOPED_TRACE(c.said);
    scratch_dir d;
    const std::string journal = d.file("journal.pcapng");
    pty_line other;
    auto first = std::make_unique<pty_line>();
    const std::string link = d.file("com1");
    ASSERT_EQ(::symlink(first->path().c_str(), link.c_str()), 0);
    capture_run run(given_lines{link, other.path()}, d.file("cap.bin"),
                    {"TWINTAP_JOURNAL=" + journal}, {}, "4800");
    program& p = run.prog();
    ASSERT_TRUE(run.start());
    ASSERT_TRUE(p.wait_until([&] { return first->programmed() && other.programmed(); },
                             default_timeout, "both lines programmed"));
    auto journalled = [&](const std::string& line1, const std::string& line2) {
      return p.wait_until(
          [&] {
            auto got = read_journal(journal).packets;
            return line_bytes(got, 1) == line1 && line_bytes(got, 2) == line2;
          },
          default_timeout, "the journal to hold what was sent");
    };
    auto noted = [&](const std::string& what) {
      return p.wait_until(
          [&] {
            for (const journal_packet& k : read_journal(journal).packets)
              if (k.interface.starts_with("COM1 ") && k.comment == what) return true;
            return false;
          },
          default_timeout, what);
    };
    ASSERT_TRUE(first->write("before"));
    ASSERT_TRUE(other.write("one"));
    ASSERT_TRUE(journalled("before", "one"));
    // The far end hangs up: COM1 is lost, COM2 goes on.
    first->unplug();
    ASSERT_TRUE(noted("line lost"));
    ASSERT_TRUE(other.write("two"));
    ASSERT_TRUE(journalled("before", "onetwo"));
    std::unique_ptr<pty_line> second;
    std::string line1 = "before";
    if (c.comes_back) {
      // Another device behind the same name: programmed at the line's rate, then read on.
      second = std::make_unique<pty_line>();
      const std::string fresh = link + ".new";
      ASSERT_EQ(::symlink(second->path().c_str(), fresh.c_str()), 0);
      ASSERT_EQ(::rename(fresh.c_str(), link.c_str()), 0);
      ASSERT_TRUE(noted("line back"));
      EXPECT_TRUE(second->programmed());
      EXPECT_EQ(second->speed(), 4800u);
      ASSERT_TRUE(second->write("after"));
      line1 += "after";
    }
    ASSERT_TRUE(other.write("three"));
    ASSERT_TRUE(journalled(line1, "onetwothree"));
    ASSERT_TRUE(p.wait_for([&] { return shown_by_line(p).line1 == line1; }, default_timeout,
                           "COM1's bytes shown"));
    EXPECT_TRUE(exited_with(run.stop(), 0));
    EXPECT_NE(p.raw_output().find("COM1 (" + link + ") " + c.said + "\r\n"), std::string::npos)
        << p.raw_output();
    EXPECT_EQ(p.raw_output().find("COM2 ("), std::string::npos) << p.raw_output();

    std::string seen;
    uint64_t last = 0;
    for (const journal_packet& k : read_journal(journal).packets) {
      if (!k.interface.starts_with("COM1 ")) continue;
      seen += (k.comment.empty() ? k.bytes : "[" + k.comment + "]") + "|";
      EXPECT_GE(k.time_ns, last) << seen;
      last = k.time_ns;
    }
    EXPECT_EQ(seen, c.line1);
    // tshark reads the notes' packets as well.
    std::vector<journal_packet> read;
    ASSERT_TRUE(tshark_reading(journal, read));
    EXPECT_EQ(line_bytes(read, 1), line1);
    EXPECT_EQ(line_bytes(read, 2), "onetwothree");
  }
}

// Both write-outs fail: each is reported, the capture file first, and the status is 5.
TEST(TwintapJournal, FailedCaptureAndJournalAreBothReported) {
  capture_run run("9600", "/dev/full", 25, 80, {}, {"TWINTAP_JOURNAL=/dev/full"});
  program& p = run.prog();
  ASSERT_TRUE(run.start());
  ASSERT_TRUE(run.line(1).write("lost"));
  ASSERT_TRUE(p.wait_for([&] { return shown_by_line(p).line1 == "lost"; }, default_timeout,
                         "line 1's bytes"));
  EXPECT_TRUE(exited_with(run.stop(), 5));
  EXPECT_TRUE(p.raw_output().ends_with(
      "Failed to write output file /dev/full\r\n"
      "Failed to write journal file /dev/full: 4 bytes lost (No space left on device)\r\n"))
      << p.raw_output();
  EXPECT_TRUE(run.terminal_restored());
}

// A reader that stops reading: F10 writes the capture file and gives the terminal back, the
// journal's write-out waits a bounded time once nothing moves, and the run ends with the
// loss reported and the ports put back.
TEST(TwintapJournal, AStalledReaderCannotHoldTheRun) {
  scratch_dir d;
  std::string fifo = d.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  capture_run run("9600", {}, 25, 80, {},
                  {"TWINTAP_JOURNAL=" + fifo, std::string(short_stall_bound)});
  program& p = run.prog();
  ASSERT_TRUE(run.start());
  // More than the pipe holds, in packets of their own (every read).
  const std::string flood = every_value_data(3, 200000);
  ASSERT_TRUE(run.line(1).write(flood));
  ASSERT_TRUE(p.wait_for([&] { return shown_by_line(p).line1.size() > 1000; }, default_timeout,
                         "the flood shown"));
  exit_result end = run.stop();
  EXPECT_TRUE(exited_with(end, 5));
  EXPECT_NE(p.raw_output().find("Failed to write journal file " + fifo + ": "), std::string::npos)
      << p.raw_output();
  EXPECT_TRUE(p.raw_output().ends_with(" bytes lost (it did not keep up with the lines)\r\n"))
      << p.raw_output();
  EXPECT_TRUE(run.terminal_restored());
  EXPECT_FALSE(run.line(1).programmed()) << "COM1 put back";
  EXPECT_FALSE(run.line(2).programmed()) << "COM2 put back";
  std::optional<std::string> capture = run.file_bytes();
  ASSERT_TRUE(capture);
  // A display a whole ring behind at F10 writes nothing, and says so.
  EXPECT_TRUE(capture->size() > 0 ||
              p.raw_output().find(" characters were never shown: ") != std::string::npos)
      << p.raw_output();
  ::close(reader);
}

struct open_case {
  const char* name;
  std::string journal;  // "{dir}" stands for the scratch directory, "{com1}" for COM1's device
  bool com1_missing;
  bool fifo;  // the journal made a FIFO that nobody reads
  std::string gap;
  int status;
  std::string message;  // %s: the journal
};
void PrintTo(const open_case& c, std::ostream* os) {
  *os << c.name;
}

class TwintapJournalOpen : public testing::TestWithParam<open_case> {};

// Checked before the capture file is opened, and so before the ports and the banner: nothing
// but the message, the capture file as it was.
TEST_P(TwintapJournalOpen, FailsBeforeTheCaptureFileIsTouched) {
  const open_case& c = GetParam();
  scratch_dir dir;
  pty_line com1, com2;
  write_file(dir.file("cap.bin"), "a morning's capture");
  write_file(dir.file("notes.txt"), "not a journal");
  ASSERT_EQ(symlink("cap.bin", dir.file("link.bin").c_str()), 0);
  launch how;
  how.args = {"9600", "cap.bin"};
  how.cwd = dir.path();
  how.com1 = c.com1_missing ? "/nonexistent/ttyX" : com1.path();
  how.com2 = com2.path();
  std::string journal = c.journal;
  if (journal.starts_with("{dir}")) journal.replace(0, 5, dir.path());
  if (journal == "{com1}") journal = com1.path();
  if (c.fifo) {
    ASSERT_EQ(mkfifo(journal.c_str(), 0600), 0) << std::strerror(errno);
  }
  how.env = {"TWINTAP_JOURNAL=" + journal};
  if (!c.gap.empty()) how.env.push_back("TWINTAP_GAP=" + c.gap);
  std::string message = c.message;
  if (auto at = message.find("%s"); at != std::string::npos) message.replace(at, 2, journal);
  piped_result r = run_piped(binary("twintap"), how);
  EXPECT_TRUE(exited_with(r.exit, c.status));
  EXPECT_EQ(r.out, message);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(dir.file("cap.bin")), "a morning's capture");
  EXPECT_EQ(read_file(dir.file("notes.txt")), "not a journal");
  EXPECT_EQ(com1.pending(), 0) << "nothing sent on COM1";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TwintapJournalOpen,
    testing::Values(
        open_case{"MissingDirectory", "/nonexistent/journal.pcapng", false, false, "", 2,
                  "Failed to open journal file %s: No such file or directory\n"},
        open_case{"Directory", "{dir}", false, false, "", 2,
                  "Failed to open journal file %s: Is a directory\n"},
        // Its appends would be mixed into the capture file, which its open would empty.
        open_case{"TheCaptureFile", "cap.bin", false, false, "", 2,
                  "Failed to open journal file %s: It is the capture file\n"},
        open_case{"TheCaptureFileByAnotherName", "{dir}/./cap.bin", false, false, "", 2,
                  "Failed to open journal file %s: It is the capture file\n"},
        open_case{"TheCaptureFileByALink", "{dir}/link.bin", false, false, "", 2,
                  "Failed to open journal file %s: It is the capture file\n"},
        // Its packets would be sent out of COM1: twintap never transmits.
        open_case{"ASerialLine", "{com1}", false, false, "", 2,
                  "Failed to open journal file %s: It is a terminal, a serial device or a disk\n"},
        // What came after its bytes could not be read as one journal.
        open_case{"AFileThatIsNoJournal", "{dir}/notes.txt", false, false, "", 2,
                  "Failed to open journal file %s: It holds no journal of twintap, or one cut "
                  "short\n"},
        // Refused at once, not waited on before the banner.
        open_case{"FifoWithoutAReader", "{dir}/fifo", false, true, "", 2,
                  "Failed to open journal file %s: Nobody reads the FIFO\n"},
        open_case{"AGapThatIsNoNumber", "{dir}/journal.pcapng", false, false, "5ms", 2,
                  "Failed to open journal file %s: TWINTAP_GAP is no number of milliseconds\n"},
        open_case{"AGapAboveADay", "{dir}/journal.pcapng", false, false, "86400001", 2,
                  "Failed to open journal file %s: TWINTAP_GAP is more than a day (86400000 "
                  "milliseconds)\n"},
        open_case{"BeforeThePorts", "/nonexistent/journal.pcapng", true, false, "", 2,
                  "Failed to open journal file %s: No such file or directory\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A journal is one run's: a second run on it fails at once, its own capture file untouched.
TEST(TwintapJournal, ASecondRunOnTheJournalFailsAtOnce) {
  journal_run j;
  ASSERT_TRUE(j.run->start());
  scratch_dir dir;
  pty_line com1, com2;
  write_file(dir.file("cap.bin"), "another capture");
  launch how;
  how.args = {"9600", dir.file("cap.bin")};
  how.com1 = com1.path();
  how.com2 = com2.path();
  how.env = {"TWINTAP_JOURNAL=" + j.journal};
  piped_result r = run_piped(binary("twintap"), how);
  EXPECT_TRUE(exited_with(r.exit, 2));
  EXPECT_EQ(r.out, "Failed to open journal file " + j.journal + ": Another run holds it\n");
  EXPECT_EQ(read_file(dir.file("cap.bin")), "another capture");
  ASSERT_TRUE(j.run->line(1).write("still journalled"));
  ASSERT_TRUE(j.wait_lines("still journalled", ""));
  EXPECT_TRUE(exited_with(j.run->stop(), 0));
}

}  // namespace
}  // namespace e2e
