// The journal: what the interrupt side puts reaches the file as pcapng, in order and whole at
// the close, in packets split as bursts are; what finds the buffer full or cannot be written
// is counted, never written twice; a journal that could cost the user data is refused.
#include "hardware/journal.h"

#include <fcntl.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "format/pcapng.h"
#include "gtest/gtest.h"
#include "hardware/host_tty.h"

namespace {

struct scratch {
  std::string dir;
  scratch() {
    char pattern[] = "/tmp/twintap-journal-XXXXXX";
    dir = ::mkdtemp(pattern);
  }
  ~scratch() { std::system(("rm -rf '" + dir + "'").c_str()); }
  std::string file(const char* name) const { return dir + "/" + name; }
};

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

struct packet {
  unsigned line;  // from the interface's name
  uint64_t time_ns;
  std::string bytes;
  std::string comment;
};

struct journal_file {
  std::vector<std::string> applications;  // one a section
  std::vector<format::pcapng::interface> interfaces;
  std::vector<packet> packets;
  std::string error;
};

journal_file read_journal(std::FILE* in) {
  journal_file j;
  format::pcapng::reader r(in);
  format::pcapng::packet p;
  uint32_t section = 0;
  while (r.next(p)) {
    if (p.section != section) {
      section = p.section;
      j.applications.push_back(r.application_of_section());
    }
    j.interfaces = r.interfaces();
    const std::string& name = r.interfaces()[p.interface].name;
    j.packets.push_back({name.starts_with("COM2") ? 2u : 1u, p.time_ns,
                         std::string(reinterpret_cast<const char*>(p.data), p.size),
                         std::string(p.comment)});
  }
  j.error = r.error();
  return j;
}

journal_file read_journal(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return {{}, {}, {}, "cannot open"};
  journal_file j = read_journal(f);
  std::fclose(f);
  return j;
}

// Each line's bytes, in the order they came.
std::string line_bytes(const journal_file& j, unsigned line) {
  std::string s;
  for (const packet& p : j.packets)
    if (p.line == line) s += p.bytes;
  return s;
}

constexpr uint64_t ms = 1000000;
constexpr uint64_t t0 = 1767000000ull * 1000000000ull;

void put(hardware::journal& j, unsigned line, uint64_t t, const std::string& bytes,
         uint8_t conditions = 0) {
  j.put(line, t, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), conditions);
}

// A journal of a run whose lines are programmed (COM1 on /dev/pts/5, COM2 on /dev/pts/6, 9600
// baud) and then read: each read 40 ms after the one before, from t0.
journal_file journal_of_run(const std::vector<std::pair<unsigned, std::string>>& reads) {
  scratch s;
  std::string path = s.file("journal.pcapng");
  hardware::journal j;
  EXPECT_EQ(j.open(path.c_str(), nullptr, nullptr), 0);
  j.line_programmed(1, "/dev/pts/5", 9600);
  j.line_programmed(2, "/dev/pts/6", 9600);
  uint64_t t = t0;
  for (const auto& [line, bytes] : reads) {
    put(j, line, t, bytes);
    t += 40 * ms;
  }
  int error = -1;
  EXPECT_EQ(j.close(error), 0u);
  EXPECT_EQ(error, 0);
  return read_journal(path);
}

TEST(Journal, IsPcapngWithANamedInterfaceForEachLine) {
  journal_file f = journal_of_run({{2, "answer first"}, {1, "then a command"}});
  EXPECT_EQ(f.error, "");
  ASSERT_EQ(f.applications, std::vector<std::string>{"twintap"});
  // Each line is described as it is programmed, not as its first packet comes.
  ASSERT_EQ(f.interfaces.size(), 2u);
  EXPECT_EQ(f.interfaces[0].name, "COM1 /dev/pts/5");
  EXPECT_EQ(f.interfaces[1].name, "COM2 /dev/pts/6");
  for (const auto& i : f.interfaces) {
    EXPECT_EQ(i.link_type, format::pcapng::link_type);
    EXPECT_EQ(i.speed, 9600u);
    EXPECT_EQ(i.units, 1000000000u);
  }
  ASSERT_EQ(f.packets.size(), 2u);
  EXPECT_EQ(f.packets[0].line, 2u);
  EXPECT_EQ(f.packets[0].time_ns, t0);
  EXPECT_EQ(f.packets[0].bytes, "answer first");
  EXPECT_EQ(f.packets[1].line, 1u);
  EXPECT_EQ(f.packets[1].time_ns, t0 + 40 * ms);
}

// A line that never speaks is still in the file with its device and rate: the journal says
// what was watched, not only what was heard.
TEST(Journal, ASilentLineIsAnInterfaceToo) {
  journal_file f = journal_of_run({{2, "only line 2"}});
  EXPECT_EQ(f.error, "");
  ASSERT_EQ(f.interfaces.size(), 2u);
  EXPECT_EQ(f.interfaces[0].name, "COM1 /dev/pts/5");
  EXPECT_EQ(f.interfaces[1].name, "COM2 /dev/pts/6");
  ASSERT_EQ(f.packets.size(), 1u);
  EXPECT_EQ(f.packets[0].line, 2u);
}

// Reads of one line make one packet until a pause longer than the gap, a read of the other
// line, or a marked byte; the packet's time is its first read's.
struct burst_case {
  const char* name;
  const char* gap;  // TWINTAP_GAP, or nullptr: 3.5 characters at 9600 baud, 3.6 ms
  std::vector<std::pair<unsigned, uint64_t>> reads;  // line, time after t0 in microseconds
  std::vector<std::pair<unsigned, std::string>> packets;
};
void PrintTo(const burst_case& c, std::ostream* os) {
  *os << c.name;
}
class JournalBursts : public testing::TestWithParam<burst_case> {};

TEST_P(JournalBursts, SplitWhereTheLineSaysSo) {
  const burst_case& c = GetParam();
  scratch s;
  std::string path = s.file("journal.pcapng");
  hardware::journal j;
  ASSERT_EQ(j.open(path.c_str(), nullptr, c.gap), 0);
  j.line_programmed(1, "/dev/pts/1", 9600);
  j.line_programmed(2, "/dev/pts/2", 9600);
  char next = 'a';
  for (auto [line, us] : c.reads) put(j, line, t0 + us * 1000, std::string(1, next++));
  int error;
  EXPECT_EQ(j.close(error), 0u);
  journal_file f = read_journal(path);
  std::vector<std::pair<unsigned, std::string>> got;
  for (const packet& p : f.packets) got.emplace_back(p.line, p.bytes);
  EXPECT_EQ(got, c.packets);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JournalBursts,
    testing::Values(
        burst_case{"TwoMillisecondsApartIsOne", nullptr, {{1, 0}, {1, 2000}}, {{1, "ab"}}},
        burst_case{
            "TenMillisecondsApartIsTwo", nullptr, {{1, 0}, {1, 10000}}, {{1, "a"}, {1, "b"}}},
        burst_case{"TheOtherLineBetweenIsThree",
                   nullptr,
                   {{1, 0}, {2, 1000}, {1, 2000}},
                   {{1, "a"}, {2, "b"}, {1, "c"}}},
        burst_case{"GapOfFifty", "50", {{1, 0}, {1, 40000}, {1, 100000}}, {{1, "ab"}, {1, "c"}}},
        burst_case{"GapZeroIsARead", "0", {{1, 0}, {1, 0}, {2, 0}}, {{1, "a"}, {1, "b"}, {2, "c"}}},
        // A line that never pauses is cut each period, so that it reaches the file.
        burst_case{
            "APeriodAtMost", "1000", {{1, 0}, {1, 300000}, {1, 600000}}, {{1, "ab"}, {1, "c"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Journal, MarkedByteIsAPacketOfItsOwnNamedInItsComment) {
  using namespace hardware::condition;
  scratch s;
  std::string path = s.file("journal.pcapng");
  hardware::journal j;
  ASSERT_EQ(j.open(path.c_str(), nullptr, "100"), 0);
  put(j, 1, t0, "before");
  put(j, 1, t0 + ms, std::string(1, '\0'), line_break);
  put(j, 1, t0 + ms, "Q", bad_byte | overrun);
  put(j, 1, t0 + ms, "after");
  int error;
  EXPECT_EQ(j.close(error), 0u);
  journal_file f = read_journal(path);
  ASSERT_EQ(f.packets.size(), 4u);
  EXPECT_EQ(f.packets[0].comment, "");
  EXPECT_EQ(f.packets[1].bytes, std::string(1, '\0'));
  EXPECT_EQ(f.packets[1].comment, "break");
  EXPECT_EQ(f.packets[2].bytes, "Q");
  EXPECT_EQ(f.packets[2].comment, "overrun, framing or parity error");
  EXPECT_EQ(f.packets[3].bytes, "after");
  // A line never described still has an interface.
  EXPECT_EQ(f.interfaces.at(0).name, "COM1");
}

// Every value of both lines, in reads as large as the machine's, after what an earlier run
// left in the file: its section goes on, its interfaces and packets untouched.
TEST(Journal, CarriesOnAnEarlierJournalAndKeepsEveryByteWhole) {
  scratch s;
  std::string path = s.file("journal.pcapng");
  {
    hardware::journal earlier;
    ASSERT_EQ(earlier.open(path.c_str(), nullptr, nullptr), 0);
    put(earlier, 1, t0, "earlier");
    int error;
    EXPECT_EQ(earlier.close(error), 0u);
  }
  std::string before = contents(path);
  hardware::journal j;
  ASSERT_EQ(j.open(path.c_str(), nullptr, nullptr), 0);
  std::string want[3];
  for (size_t i = 0; i < 1000; ++i) {
    unsigned line = 1 + i % 2;
    std::string read;
    for (size_t k = 0; k < 1 + (i * 37) % 2048; ++k) read += static_cast<char>((i * 7 + k) & 0xFF);
    put(j, line, t0 + i * 100 * ms, read);
    want[line] += read;
  }
  int error = -1;
  EXPECT_EQ(j.close(error), 0u);
  EXPECT_EQ(error, 0);
  ASSERT_TRUE(contents(path).starts_with(before));
  journal_file f = read_journal(path);
  EXPECT_EQ(f.error, "");
  EXPECT_EQ(f.applications.size(), 1u);
  ASSERT_EQ(f.interfaces.size(), 3u);
  EXPECT_EQ(f.interfaces[0].name, "COM1");
  ASSERT_FALSE(f.packets.empty());
  EXPECT_EQ(f.packets[0].bytes, "earlier");
  f.packets.erase(f.packets.begin());
  EXPECT_TRUE(line_bytes(f, 1) == want[1]) << line_bytes(f, 1).size() << " of " << want[1].size();
  EXPECT_TRUE(line_bytes(f, 2) == want[2]) << line_bytes(f, 2).size() << " of " << want[2].size();
  for (const packet& p : f.packets) EXPECT_LE(p.bytes.size(), hardware::journal::packet_bound);
}

TEST(Journal, FailedWritesCountEveryByteAsLost) {
  hardware::journal j;
  ASSERT_EQ(j.open("/dev/full", nullptr, nullptr), 0);
  for (size_t i = 0; i < 50; ++i) put(j, 1 + i % 2, t0 + i * ms, std::string(100, 'x'));
  int error = 0;
  EXPECT_EQ(j.close(error), 5000u);
  EXPECT_EQ(error, ENOSPC);
  // A second close, as the way out makes after the program's own, changes nothing.
  EXPECT_EQ(j.close(error), 5000u);
}

// Refusals: each leaves the files as they were, and a file made for the journal goes again.
TEST(Journal, RefusesWhatWouldCostTheUserData) {
  scratch s;
  std::string capture = s.file("cap.bin");
  std::ofstream(capture, std::ios::binary) << "a morning's capture";
  ASSERT_EQ(::symlink(capture.c_str(), s.file("link").c_str()), 0);
  ASSERT_EQ(::link(capture.c_str(), s.file("hard").c_str()), 0);
  ASSERT_EQ(::symlink(s.file("new.bin").c_str(), s.file("dangling").c_str()), 0);
  int master, slave;
  char tty[128];
  ASSERT_EQ(openpty(&master, &slave, tty, nullptr, nullptr), 0);
  ASSERT_EQ(::mkfifo(s.file("fifo").c_str(), 0600), 0);
  std::ofstream(s.file("notes.txt")) << "not a journal";
  {
    hardware::journal cut;
    ASSERT_EQ(cut.open(s.file("cut.pcapng").c_str(), nullptr, nullptr), 0);
    put(cut, 1, t0, "a packet cut short by a kill");
    int error;
    cut.close(error);
    ::truncate(s.file("cut.pcapng").c_str(),
               static_cast<off_t>(contents(s.file("cut.pcapng")).size() - 6));
  }
  const std::string cut_short = contents(s.file("cut.pcapng"));
  const struct {
    std::string journal, capture;
    int error;
  } table[] = {
      {s.file("missing/journal"), capture, ENOENT},
      {s.dir, capture, EISDIR},
      // A FIFO that nobody reads fails at once instead of waiting for a reader.
      {s.file("fifo"), capture, ENXIO},
      {capture, capture, EEXIST},
      {s.dir + "/./cap.bin", capture, EEXIST},
      {s.file("link"), capture, EEXIST},
      {s.file("hard"), capture, EEXIST},
      // Neither is there yet: the same file to be.
      {s.file("new.bin"), s.dir + "/../" + s.dir.substr(5) + "/new.bin", EEXIST},
      {s.file("dangling"), s.file("new.bin"), EEXIST},
      // Its packets would be sent out of that line.
      {tty, capture, EPERM},
      {"/dev/tty", capture, EPERM},
      {s.file("journal"), capture, EINVAL},  // with a gap that is no number
      // Bytes that are no journal of ours, or one whose end is cut: what came after them
      // could not be read.
      {s.file("notes.txt"), capture, EILSEQ},
      {capture, s.file("other.bin"), EILSEQ},
      {s.file("cut.pcapng"), capture, EILSEQ},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.journal);
    hardware::journal j;
    EXPECT_EQ(
        j.open(row.journal.c_str(), row.capture.c_str(), row.error == EINVAL ? "5ms" : nullptr),
        row.error);
    EXPECT_FALSE(j.is_open());
  }
  EXPECT_EQ(contents(capture), "a morning's capture");
  EXPECT_EQ(contents(s.file("notes.txt")), "not a journal");
  EXPECT_EQ(contents(s.file("cut.pcapng")), cut_short);
  EXPECT_FALSE(exists(s.file("new.bin")));
  EXPECT_FALSE(exists(s.file("journal")));
  ::close(master);
  ::close(slave);
}

// One run a journal: a second fails at once while the first holds it.
TEST(Journal, IsHeldForOneRun) {
  scratch s;
  std::string path = s.file("journal.pcapng");
  hardware::journal first, second;
  ASSERT_EQ(first.open(path.c_str(), nullptr, nullptr), 0);
  EXPECT_EQ(second.open(path.c_str(), nullptr, nullptr), EWOULDBLOCK);
  int error;
  first.close(error);
  hardware::journal third;
  EXPECT_EQ(third.open(path.c_str(), nullptr, nullptr), 0);
}

// A journal on a FIFO whose reader has not read yet.
struct JournalOnAFifo : testing::Test {
  void SetUp() override {
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(j.open(path.c_str(), nullptr, nullptr), 0);
  }
  void TearDown() override { ::close(reader); }
  scratch s;
  std::string path = s.file("fifo");
  int reader = -1;
  hardware::journal j;
};

// A reader that does not keep up: the writer stalls on a full pipe, the buffer fills, and
// what finds it full is lost. Every byte is either read or counted.
TEST_F(JournalOnAFifo, ABufferThatFillsLosesTheRestAndCountsIt) {
  constexpr size_t reads = 4096, per_read = 2048;  // twice the buffer; a pipe holds far less
  const std::string read(per_read, 'r');
  for (size_t i = 0; i < reads; ++i) put(j, 1, t0 + i * 100 * ms, read);

  // Read all there is while the journal closes, then the end of the pipe.
  ::fcntl(reader, F_SETFL, 0);
  std::string got;
  std::thread drain([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(reader, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  int error = -1;
  uint64_t lost = j.close(error);
  drain.join();
  EXPECT_GT(lost, 0u);
  EXPECT_EQ(error, 0);
  std::FILE* in = fmemopen(got.data(), got.size(), "rb");
  ASSERT_NE(in, nullptr);
  journal_file f = read_journal(in);
  std::fclose(in);
  EXPECT_EQ(f.error, "");
  std::string bytes = line_bytes(f, 1);
  EXPECT_EQ(bytes.size() + lost, reads * per_read);
  // Nothing is lost before the buffer has filled once.
  EXPECT_GE(bytes.size(), hardware::journal::capacity / 2);
}

// A reader that stops reading: the close waits for it a bounded time once nothing moves,
// then gives up, the bytes not written counted as lost.
TEST_F(JournalOnAFifo, AReaderThatStopsCannotHoldTheClose) {
  for (size_t i = 0; i < 200; ++i) put(j, 1, t0 + i * 100 * ms, std::string(2048, 's'));
  int error = -1;
  uint64_t lost = j.close(error);
  EXPECT_GT(lost, 0u);
  EXPECT_EQ(error, 0);
}

}  // namespace
