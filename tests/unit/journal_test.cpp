// The journal: what the interrupt side puts reaches the file as pcapng, in order and whole at
// the close, in packets split as bursts are; what finds the buffer full or cannot be written
// is counted, never written twice; a journal that could cost the user data is refused.
#include "wire/journal.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "gtest/gtest.h"
#include "pcapng/pcapng.h"
#include "platform/bounded_write.h"
#include "wire/host_tty.h"

namespace wire {
void PrintTo(const journal_refused& r, std::ostream* os) {
  *os << "refusal " << static_cast<int>(r.why) << " (" << words_of(r) << ")";
}
}  // namespace wire

namespace {

using wire::journal_refusal;
using wire::journal_refused;
constexpr journal_refused opened{};
constexpr journal_refused refused(journal_refusal why) {
  return {why};
}
constexpr journal_refused sys(int error) {
  return {journal_refusal::system, error};
}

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
  std::vector<pcapng::interface> interfaces;
  std::vector<packet> packets;
  std::string error;
};

journal_file read_journal(std::FILE* in) {
  journal_file j;
  pcapng::reader r(in);
  pcapng::packet p;
  uint32_t section = 0;
  while (r.next(p)) {
    if (p.section != section) {
      section = p.section;
      j.applications.push_back(r.application_of_section());
    }
    j.interfaces = r.interfaces();
    const std::string& name = r.interfaces()[p.interface].name;
    // COMn's number; a named line (a recorder's) counts as line 1.
    unsigned line = name.starts_with("COM") && name.size() > 3 ? unsigned(name[3] - '0') : 1u;
    j.packets.push_back({line, p.time_ns,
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

void put(wire::journal& j, unsigned line, uint64_t t, const std::string& bytes,
         uint8_t conditions = 0) {
  j.put(line, t, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), conditions);
}

// A journal of a run whose lines are programmed (COM1 on /dev/pts/5, COM2 on /dev/pts/6, 9600
// baud) and then read: each read 40 ms after the one before, from t0.
journal_file journal_of_run(const std::vector<std::pair<unsigned, std::string>>& reads) {
  scratch s;
  std::string path = s.file("journal.pcapng");
  wire::journal j;
  EXPECT_EQ(j.open(path.c_str(), nullptr, nullptr), opened);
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
    EXPECT_EQ(i.link_type, pcapng::link_type);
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

// Reads of one line make one packet until a pause of that line longer than the gap, or a
// marked byte, whatever the other line does meanwhile; the packet's time is its first read's,
// and the packets are in the order of their times.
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
  wire::journal j;
  ASSERT_EQ(j.open(path.c_str(), nullptr, c.gap), opened);
  j.line_programmed(1, "/dev/pts/1", 9600);
  j.line_programmed(2, "/dev/pts/2", 9600);
  j.line_programmed(3, "/dev/pts/3", 9600);  // silent but in the cases of three lines
  char next = 'a';
  for (auto [line, us] : c.reads) put(j, line, t0 + us * 1000, std::string(1, next++));
  int error;
  EXPECT_EQ(j.close(error), 0u);
  journal_file f = read_journal(path);
  std::vector<std::pair<unsigned, std::string>> got;
  for (const packet& p : f.packets) got.emplace_back(p.line, p.bytes);
  EXPECT_EQ(got, c.packets);
  for (size_t k = 0; k < f.packets.size(); ++k) {
    const packet& p = f.packets[k];
    ASSERT_FALSE(p.bytes.empty());
    size_t first = static_cast<size_t>(p.bytes[0] - 'a');
    ASSERT_LT(first, c.reads.size());
    EXPECT_EQ(p.time_ns, t0 + c.reads[first].second * 1000) << "packet " << k;
    if (k > 0) {
      EXPECT_GE(p.time_ns, f.packets[k - 1].time_ns) << "packet " << k;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JournalBursts,
    testing::Values(
        burst_case{"TwoMillisecondsApartIsOne", nullptr, {{1, 0}, {1, 2000}}, {{1, "ab"}}},
        burst_case{
            "TenMillisecondsApartIsTwo", nullptr, {{1, 0}, {1, 10000}}, {{1, "a"}, {1, "b"}}},
        burst_case{"TheOtherLineBetweenEndsNeither",
                   nullptr,
                   {{1, 0}, {2, 1000}, {1, 2000}},
                   {{1, "ac"}, {2, "b"}}},
        // Both lines at once, byte for byte: each line's frame stays whole.
        burst_case{"OverlappingFramesEachWhole",
                   nullptr,
                   {{1, 0},
                    {2, 500},
                    {1, 1000},
                    {2, 1500},
                    {1, 2000},
                    {2, 2500},
                    {1, 3000},
                    {2, 10000},
                    {1, 10500},
                    {2, 11000},
                    {1, 11500}},
                   {{1, "aceg"}, {2, "bdf"}, {2, "hj"}, {1, "ik"}}},
        // A short frame inside a long one of the other line ends first, and waits for it.
        burst_case{"AnEarlierFrameGoesFirst",
                   nullptr,
                   {{1, 0},
                    {2, 500},
                    {1, 1000},
                    {1, 2000},
                    {1, 3000},
                    {1, 4000},
                    {1, 5000},
                    {1, 6000},
                    {1, 20000}},
                   {{1, "acdefgh"}, {2, "b"}, {1, "i"}}},
        // Ended by the same read: the one begun first goes first, though it ended second.
        burst_case{"EndedTogetherInTheOrderBegun",
                   nullptr,
                   {{1, 0}, {1, 1000}, {2, 1500}, {1, 10000}},
                   {{1, "ab"}, {2, "c"}, {1, "d"}}},
        // A line that never pauses holds the other's frames no longer than a period.
        burst_case{"AStreamingLineHoldsTheOtherAPeriodAtMost",
                   "1000",
                   {{1, 0}, {2, 1000}, {1, 300000}, {1, 600000}, {2, 700000}},
                   {{1, "ac"}, {2, "b"}, {1, "d"}, {2, "e"}}},
        // More lines than two, each framed alone, all in the order of their first bytes.
        burst_case{"ThreeLinesEachWholeInTheOrderBegun",
                   nullptr,
                   {{1, 0}, {2, 500}, {3, 1000}, {1, 1500}, {3, 2000}, {2, 2500}, {1, 20000}},
                   {{1, "ad"}, {2, "bf"}, {3, "ce"}, {1, "g"}}},
        burst_case{"AThirdLinesFrameWaitsForAnEarlierOne",
                   nullptr,
                   {{1, 0},
                    {3, 500},
                    {1, 1000},
                    {1, 2000},
                    {1, 3000},
                    {1, 4000},
                    {1, 5000},
                    {1, 6000},
                    {1, 20000}},
                   {{1, "acdefgh"}, {3, "b"}, {1, "i"}}},
        burst_case{"GapOfFifty", "50", {{1, 0}, {1, 40000}, {1, 100000}}, {{1, "ab"}, {1, "c"}}},
        burst_case{"GapZeroIsARead", "0", {{1, 0}, {1, 0}, {2, 0}}, {{1, "a"}, {1, "b"}, {2, "c"}}},
        // A line that never pauses is cut each period, so that it reaches the file.
        burst_case{
            "APeriodAtMost", "1000", {{1, 0}, {1, 300000}, {1, 600000}}, {{1, "ab"}, {1, "c"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A read at the end of a hold brings bytes that may have come since the line's read before:
// the pause after them counts from the earliest they can have ended (a character a byte after
// that read), so that a hold, up to half the gap, cannot join two frames; a line that streams
// through its holds stays one packet.
TEST(Journal, AHoldCannotHideAPause) {
  const struct {
    const char* name;
    std::vector<std::tuple<uint64_t, std::string, bool>> reads;  // microseconds, bytes, held
    std::vector<std::string> packets;
  } cases[] = {
      // "b" may have ended at 1042 us: 3700 us of silence before "c", more than the gap.
      {"PauseAfterAHeldRead",
       {{0, "a", false}, {1750, "b", true}, {4742, "c", false}},
       {"ab", "c"}},
      {"StreamingThroughHolds",
       {{0, "a", false},
        {1750, "bc", true},
        {3500, "de", true},
        {5250, "fg", true},
        {8000, "h", false}},
       {"abcdefgh"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scratch s;
    std::string path = s.file("journal.pcapng");
    wire::journal j;
    ASSERT_EQ(j.open(path.c_str(), nullptr, nullptr), opened);
    j.line_programmed(1, "/dev/pts/1", 9600);
    for (const auto& [us, bytes, held] : c.reads)
      j.put(1, t0 + us * 1000, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), 0,
            held);
    int error;
    EXPECT_EQ(j.close(error), 0u);
    std::vector<std::string> got;
    for (const packet& p : read_journal(path).packets) got.push_back(p.bytes);
    EXPECT_EQ(got, c.packets);
  }
}

// A recorder's lines: interfaces named by their labels, and what befell a line a packet of no
// bytes between that line's bytes, in its time's place among the other lines' packets.
TEST(Journal, LabelsNameTheInterfacesAndNotesArePacketsInTheirPlace) {
  scratch s;
  std::string path = s.file("journal.pcapng");
  wire::journal j;
  j.set_labels({"BUS", "PLC"});
  ASSERT_EQ(j.open(path.c_str(), nullptr, nullptr), opened);
  j.line_programmed(1, "/dev/pts/5", 9600);
  j.line_programmed(2, "/dev/pts/6", 9600);
  put(j, 1, t0, "ab");
  put(j, 2, t0 + 500000, "x");
  // Line 2's frame began before the note and goes on: the note waits for it.
  j.note(1, t0 + 1 * ms, "line lost");
  put(j, 2, t0 + 2 * ms, "y");
  j.note(1, t0 + 50 * ms, "line back");
  put(j, 1, t0 + 51 * ms, "cd");
  int error;
  EXPECT_EQ(j.close(error), 0u);
  journal_file f = read_journal(path);
  ASSERT_EQ(f.interfaces.size(), 2u);
  EXPECT_EQ(f.interfaces[0].name, "BUS /dev/pts/5");
  EXPECT_EQ(f.interfaces[1].name, "PLC /dev/pts/6");
  std::vector<std::tuple<std::string, std::string, uint64_t>> got;
  for (const packet& p : f.packets) got.emplace_back(p.bytes, p.comment, p.time_ns - t0);
  using row = std::tuple<std::string, std::string, uint64_t>;
  EXPECT_EQ(got, (std::vector<row>{{"ab", "", 0},
                                   {"xy", "", 500000},
                                   {"", "line lost", 1 * ms},
                                   {"", "line back", 50 * ms},
                                   {"cd", "", 51 * ms}}));
  EXPECT_EQ(j.packets(1), 4u);
  EXPECT_EQ(j.packets(2), 1u);
}

// Each interface carries its line's rate and format as last programmed before it is in the
// file: the BIOS's rate, then the program's own, as a program sets them.
TEST(Journal, InterfacesCarryTheRateAndFormatThatWereSet) {
  const struct {
    unsigned baud;
    uint8_t format;
    const char* description;
  } table[] = {{9600, 0x03, "8N1"}, {115200, 0x1B, "8E1"}, {19200, 0x07, "8N2"},
               {300, 0x0E, "7O2"},  {921600, 0x2B, "8M1"}, {1000000, 0x38, "5S1"},
               {57600, 0x3D, "6S2"}};
  for (const auto& row : table) {
    SCOPED_TRACE(row.description);
    scratch s;
    std::string path = s.file("journal.pcapng");
    wire::journal j;
    ASSERT_EQ(j.open(path.c_str(), nullptr, nullptr), opened);
    j.line_programmed(1, "/dev/pts/5", 9600);
    j.line_programmed(2, "/dev/pts/6", 9600);
    j.line_programmed(1, "/dev/pts/5", row.baud, row.format);
    j.line_programmed(2, "/dev/pts/6", row.baud, row.format);
    put(j, 2, t0, "first");
    put(j, 1, t0 + ms, "second");
    // The pause before this read ends both bursts: the lines are described.
    put(j, 1, t0 + 900 * ms, "third");
    // Once described, a line keeps its interface.
    j.line_programmed(1, "/dev/pts/5", 4800, 0x1A);
    put(j, 1, t0 + 1800 * ms, "fourth");
    int error;
    EXPECT_EQ(j.close(error), 0u);
    journal_file f = read_journal(path);
    EXPECT_EQ(f.error, "");
    ASSERT_EQ(f.interfaces.size(), 2u);
    EXPECT_EQ(f.interfaces[0].name, "COM1 /dev/pts/5");
    EXPECT_EQ(f.interfaces[1].name, "COM2 /dev/pts/6");
    for (const auto& i : f.interfaces) {
      EXPECT_EQ(i.speed, row.baud);
      EXPECT_EQ(i.description, row.description);
    }
    EXPECT_EQ(f.packets.size(), 4u);
  }
}

// The gap by default: 3.5 characters of the line's own format (eleven bits for 8E1) up to
// 19200 baud, and Modbus RTU's fixed 1.75 ms above.
TEST(Journal, TheDefaultGapIsThreeAndAHalfCharactersOfTheFormat) {
  const struct {
    unsigned baud;
    uint8_t format;
    uint64_t gap_us;
  } table[] = {
      {9600, 0x03, 3646},  {9600, 0x1B, 4010},   {9600, 0x1F, 4375},
      {1200, 0x02, 26250}, {19200, 0x03, 1823},  {19200, 0x1B, 2005},
      {38400, 0x03, 1750}, {115200, 0x1B, 1750}, {921600, 0x03, 1750},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(std::to_string(row.baud) + " " + std::to_string(row.format));
    scratch s;
    std::string path = s.file("journal.pcapng");
    wire::journal j;
    ASSERT_EQ(j.open(path.c_str(), nullptr, nullptr), opened);
    j.line_programmed(1, "/dev/pts/1", row.baud, row.format);
    // Reads are held at most half the gap, so that no pause longer is hidden.
    EXPECT_NEAR(2 * j.longest_read_hold(row.baud, row.format).count() / 1000.0,
                static_cast<double>(row.gap_us), 1.0);
    // A pause a little shorter than the gap joins, one a little longer parts.
    uint64_t t = t0;
    for (const char* bytes : {"a", "b", "c"}) {
      put(j, 1, t, bytes);
      t += (bytes[0] == 'a' ? row.gap_us - 20 : row.gap_us + 20) * 1000;
    }
    int error;
    EXPECT_EQ(j.close(error), 0u);
    journal_file f = read_journal(path);
    ASSERT_EQ(f.packets.size(), 2u);
    EXPECT_EQ(f.packets[0].bytes, "ab");
    EXPECT_EQ(f.packets[1].bytes, "c");
  }
}

TEST(Journal, MarkedByteIsAPacketOfItsOwnNamedInItsComment) {
  using namespace wire::condition;
  scratch s;
  std::string path = s.file("journal.pcapng");
  wire::journal j;
  ASSERT_EQ(j.open(path.c_str(), nullptr, "100"), opened);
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
    wire::journal earlier;
    ASSERT_EQ(earlier.open(path.c_str(), nullptr, nullptr), opened);
    put(earlier, 1, t0, "earlier");
    int error;
    EXPECT_EQ(earlier.close(error), 0u);
  }
  std::string before = contents(path);
  wire::journal j;
  ASSERT_EQ(j.open(path.c_str(), nullptr, nullptr), opened);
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
  for (const packet& p : f.packets) EXPECT_LE(p.bytes.size(), wire::journal::packet_bound);
}

TEST(Journal, FailedWritesCountEveryByteAsLost) {
  wire::journal j;
  ASSERT_EQ(j.open("/dev/full", nullptr, nullptr), opened);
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
    wire::journal cut;
    ASSERT_EQ(cut.open(s.file("cut.pcapng").c_str(), nullptr, nullptr), opened);
    put(cut, 1, t0, "a packet cut short by a kill");
    int error;
    cut.close(error);
    ::truncate(s.file("cut.pcapng").c_str(),
               static_cast<off_t>(contents(s.file("cut.pcapng")).size() - 6));
  }
  const std::string cut_short = contents(s.file("cut.pcapng"));
  std::string other_version;
  pcapng::put_section_header(other_version);
  other_version[12] = 2;  // its major version
  std::ofstream(s.file("v2.pcapng"), std::ios::binary) << other_version;
  const struct {
    std::string journal, capture;
    journal_refused error;
  } table[] = {
      {s.file("missing/journal"), capture, sys(ENOENT)},
      {s.dir, capture, sys(EISDIR)},
      // A FIFO that nobody reads fails at once instead of waiting for a reader.
      {s.file("fifo"), capture, refused(journal_refusal::nobody_reads)},
      {capture, capture, refused(journal_refusal::capture_file)},
      {s.dir + "/./cap.bin", capture, refused(journal_refusal::capture_file)},
      {s.file("link"), capture, refused(journal_refusal::capture_file)},
      {s.file("hard"), capture, refused(journal_refusal::capture_file)},
      // Neither is there yet: the same file to be.
      {s.file("new.bin"), s.dir + "/../" + s.dir.substr(5) + "/new.bin",
       refused(journal_refusal::capture_file)},
      {s.file("dangling"), s.file("new.bin"), refused(journal_refusal::capture_file)},
      // Its packets would be sent out of that line.
      {tty, capture, refused(journal_refusal::terminal_or_disk)},
      {"/dev/tty", capture, refused(journal_refusal::terminal_or_disk)},
      {s.file("journal"), capture,
       refused(journal_refusal::gap_not_a_number)},  // with a gap that is no number
      // Bytes that are no journal of ours, or one whose end is cut: what came after them
      // could not be read.
      {s.file("notes.txt"), capture, refused(journal_refusal::not_a_journal)},
      {capture, s.file("other.bin"), refused(journal_refusal::not_a_journal)},
      {s.file("cut.pcapng"), capture, refused(journal_refusal::not_a_journal)},
      {s.file("v2.pcapng"), capture,
       refused(journal_refusal::not_a_journal)},  // a format of which we know nothing
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.journal);
    wire::journal j;
    EXPECT_EQ(j.open(row.journal.c_str(), row.capture.c_str(),
                     row.error.why == journal_refusal::gap_not_a_number ? "5ms" : nullptr),
              row.error);
    EXPECT_FALSE(j.is_open());
  }
  EXPECT_EQ(contents(capture), "a morning's capture");
  EXPECT_EQ(contents(s.file("notes.txt")), "not a journal");
  EXPECT_EQ(contents(s.file("cut.pcapng")), cut_short);
  EXPECT_EQ(contents(s.file("v2.pcapng")), other_version);
  EXPECT_FALSE(exists(s.file("new.bin")));
  EXPECT_FALSE(exists(s.file("journal")));
  ::close(master);
  ::close(slave);
}

// One run a journal: a second fails at once while the first holds it.
TEST(Journal, IsHeldForOneRun) {
  scratch s;
  std::string path = s.file("journal.pcapng");
  wire::journal first, second;
  ASSERT_EQ(first.open(path.c_str(), nullptr, nullptr), opened);
  EXPECT_EQ(second.open(path.c_str(), nullptr, nullptr), refused(journal_refusal::held));
  int error;
  first.close(error);
  wire::journal third;
  EXPECT_EQ(third.open(path.c_str(), nullptr, nullptr), opened);
}

// Two runs start on the same journal: the other run comes in between this one's open and its
// lock. Whatever this one makes of it, the file the name leads to afterwards is whole.
struct between_case {
  const char* name;
  bool there_before;      // the file is there (empty, as a run that made it leaves it) before
  void (*between)();      // the other run, between this one's open and its lock
  journal_refused error;  // this run's open
  const char* in_file;    // what the file holds at the end: the one run's bytes that stayed
};
void PrintTo(const between_case& c, std::ostream* os) {
  *os << c.name;
}

namespace between {
std::string path;
wire::journal* other = nullptr;
void (*action)() = nullptr;
int lock(int fd, int operation) {
  // Once: the other run's own open locks as usual.
  wire::journal::set_lock_calls(nullptr);
  action();
  return ::flock(fd, operation);
}
}  // namespace between

class JournalBetweenOpenAndLock : public testing::TestWithParam<between_case> {};

TEST_P(JournalBetweenOpenAndLock, NeverLosesTheFileOfTheRunThatHoldsIt) {
  const between_case& c = GetParam();
  scratch s;
  between::path = s.file("journal.pcapng");
  wire::journal other, run;
  between::other = &other;
  between::action = c.between;
  if (c.there_before) std::ofstream(between::path, std::ios::binary).flush();
  wire::journal::set_lock_calls(between::lock);
  EXPECT_EQ(run.open(between::path.c_str(), nullptr, nullptr), c.error);
  wire::journal::set_lock_calls(nullptr);
  put(run, 1, t0, "this run's");
  put(other, 2, t0, "the other run's");
  int error;
  run.close(error);
  other.close(error);
  journal_file f = read_journal(between::path);
  EXPECT_EQ(f.error, "");
  ASSERT_EQ(f.packets.size(), 1u);
  EXPECT_EQ(f.packets[0].bytes, c.in_file);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JournalBetweenOpenAndLock,
    testing::Values(
        // This run made the file; the other opens it and locks first. The refused run must
        // not take away the file the other now writes.
        between_case{"TheOtherLocksTheFileThisOneMade", false,
                     [] {
                       EXPECT_EQ(between::other->open(between::path.c_str(), nullptr, nullptr),
                                 opened);
                     },
                     refused(journal_refusal::held), "the other run's"},
        // A run that made the file refused it and took it away: a lock on what is no longer
        // the file would journal into nothing.
        between_case{"TheFileIsTakenAway", true,
                     [] { EXPECT_EQ(::unlink(between::path.c_str()), 0); }, opened, "this run's"},
        // ... and another run made it again meanwhile, and holds it.
        between_case{"TheFileIsTakenAwayAndMadeAgain", true,
                     [] {
                       EXPECT_EQ(::unlink(between::path.c_str()), 0);
                       EXPECT_EQ(between::other->open(between::path.c_str(), nullptr, nullptr),
                                 opened);
                     },
                     refused(journal_refusal::held), "the other run's"}),
    [](const auto& info) { return std::string(info.param.name); });

// The gap is whole milliseconds up to a day; above, the refusal says so, apart from text that
// is no number.
TEST(Journal, GapIsWholeMillisecondsUpToADay) {
  const struct {
    const char* gap;
    journal_refused error;
  } table[] = {
      {"0", opened},
      {"86400000", opened},
      {"86400001", refused(journal_refusal::gap_too_long)},
      {"18446744073709551616",
       refused(journal_refusal::gap_too_long)},  // beyond any count of milliseconds
      {"5ms", refused(journal_refusal::gap_not_a_number)},
      {"-1", refused(journal_refusal::gap_not_a_number)},
      {" 5", refused(journal_refusal::gap_not_a_number)},
      {"1.5", refused(journal_refusal::gap_not_a_number)},
  };
  static_assert(wire::journal::longest_gap_ms == 86400000);
  for (const auto& row : table) {
    SCOPED_TRACE(row.gap);
    scratch s;
    wire::journal j;
    EXPECT_EQ(j.open(s.file("journal.pcapng").c_str(), nullptr, row.gap), row.error);
    EXPECT_EQ(j.is_open(), !row.error);
    EXPECT_EQ(exists(s.file("journal.pcapng")), !row.error);
  }
}

// Where each block of a pcapng file ends, by the lengths the blocks give.
std::vector<size_t> block_ends(const std::string& file) {
  std::vector<size_t> ends;
  for (size_t at = 0; at + 8 <= file.size();) {
    uint32_t length;
    std::memcpy(&length, file.data() + at + 4, 4);
    at += length;
    ends.push_back(at);
  }
  return ends;
}

// A full disk or a file size limit met anywhere in the journal, part way through a block or
// at its end: the loss is counted exactly, the file is cut back to its last whole block, and
// a later run goes on with it. The limit (RLIMIT_FSIZE, SIGXFSZ ignored) is set for this
// process alone while the journal runs.
TEST(Journal, AWriteThatFailsLeavesTheFileWholeForTheNextRun) {
  scratch s;
  const std::string earlier_path = s.file("earlier.pcapng");
  {
    wire::journal earlier;
    ASSERT_EQ(earlier.open(earlier_path.c_str(), nullptr, nullptr), opened);
    put(earlier, 2, t0, "an earlier run's");
    int error;
    earlier.close(error);
  }
  const std::string earlier = contents(earlier_path);
  // Each read a packet of its own, far apart.
  const std::vector<std::string> reads = {"first packet", std::string(300, 'b'), "third",
                                          std::string(5000, 'd')};
  auto run = [&](const std::string& path, size_t limit, uint64_t& lost, int& error) {
    wire::journal j;
    rlimit before;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    rlimit during = before;
    during.rlim_cur = limit;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &during), 0);
    EXPECT_EQ(j.open(path.c_str(), nullptr, nullptr), opened);
    j.line_programmed(1, "/dev/pts/5", 9600);
    j.line_programmed(2, "/dev/pts/6", 9600);
    for (size_t k = 0; k < reads.size(); ++k) put(j, 1, t0 + k * 1000 * ms, reads[k]);
    lost = j.close(error);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
  };
  ::signal(SIGXFSZ, SIG_IGN);
  for (bool carried_on : {false, true}) {
    const std::string before = carried_on ? earlier : "";
    std::string whole_run;
    {
      std::string path = s.file("whole.pcapng");
      if (carried_on) std::ofstream(path, std::ios::binary) << earlier;
      uint64_t lost;
      int error;
      run(path, RLIM_INFINITY, lost, error);
      ASSERT_EQ(lost, 0u);
      whole_run = contents(path);
      ::unlink(path.c_str());
    }
    ASSERT_TRUE(whole_run.starts_with(before));
    std::vector<size_t> ends = block_ends(whole_run);
    ASSERT_EQ(ends.back(), whole_run.size());
    // Limits inside each block of the run, a byte past its start and a byte short of its end,
    // and at its very end.
    std::vector<size_t> limits;
    for (size_t k = 0, start = 0; k < ends.size(); start = ends[k++]) {
      if (ends[k] <= before.size()) continue;
      for (size_t limit : {start + 1, ends[k] - 1, ends[k]})
        if (limit < whole_run.size()) limits.push_back(limit);
    }
    for (size_t limit : limits) {
      SCOPED_TRACE((carried_on ? "after an earlier run, limit " : "limit ") +
                   std::to_string(limit));
      std::string path = s.file(("cut" + std::to_string(limit) + ".pcapng").c_str());
      if (carried_on) std::ofstream(path, std::ios::binary) << earlier;
      uint64_t lost;
      int error;
      run(path, limit, lost, error);
      EXPECT_EQ(error, EFBIG);
      size_t kept = before.size();
      for (size_t end : ends)
        if (end <= limit) kept = std::max(kept, end);
      std::string file = contents(path);
      EXPECT_EQ(file, whole_run.substr(0, kept)) << file.size() << " bytes, " << kept << " kept";
      journal_file cut = read_journal(path);
      EXPECT_EQ(cut.error, "");
      size_t written = 0;
      for (const packet& p : cut.packets)
        if (p.line == 1) written += p.bytes.size();
      size_t sent = 0;
      for (const std::string& r : reads) sent += r.size();
      EXPECT_EQ(lost, sent - written);

      // Room again: the next run goes on where the whole blocks end.
      wire::journal next;
      ASSERT_EQ(next.open(path.c_str(), nullptr, nullptr), opened);
      put(next, 2, t0 + 9000 * ms, "once there is room");
      EXPECT_EQ(next.close(error), 0u);
      EXPECT_EQ(error, 0);
      journal_file f = read_journal(path);
      EXPECT_EQ(f.error, "");
      ASSERT_FALSE(f.packets.empty());
      EXPECT_EQ(f.packets.back().bytes, "once there is room");
      EXPECT_EQ(f.packets.size(), cut.packets.size() + 1);
      EXPECT_TRUE(contents(path).starts_with(file));
    }
  }
}

// A journal on a FIFO whose reader has not read yet.
struct JournalOnAFifo : testing::Test {
  void SetUp() override {
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(j.open(path.c_str(), nullptr, nullptr), opened);
  }
  void TearDown() override { ::close(reader); }
  scratch s;
  std::string path = s.file("fifo");
  int reader = -1;
  wire::journal j;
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
  EXPECT_GE(bytes.size(), wire::journal::capacity / 2);
}

// A reader that stops reading: the close waits for it a bounded time once nothing moves,
// then gives up, the bytes not written counted as lost.
TEST_F(JournalOnAFifo, AReaderThatStopsCannotHoldTheClose) {
  platform::shorten_stall_bound(std::chrono::milliseconds{200});
  for (size_t i = 0; i < 200; ++i) put(j, 1, t0 + i * 100 * ms, std::string(2048, 's'));
  int error = -1;
  uint64_t lost = j.close(error);
  EXPECT_GT(lost, 0u);
  EXPECT_EQ(error, 0);
}

// The interface's name as the writer makes it and the lister reads its line back; a name
// that begins with no COM port names no line.
TEST(JournalInterfaceName, NamesTheLineForTheLister) {
  struct named {
    unsigned line;
    std::string_view device;
    std::string name;
  };
  for (const named& n : {named{1, "/dev/pts/90", "COM1 /dev/pts/90"}, named{2, "", "COM2"},
                         named{2, "/dev/pts/7", "COM2 /dev/pts/7"}}) {
    EXPECT_EQ(pcapng::interface_name(n.line, n.device), n.name);
    EXPECT_EQ(pcapng::interface_line(n.name), static_cast<char>('0' + n.line)) << n.name;
  }
  for (std::string_view other : {"", "COM", "eth0", "com1 /dev/pts/91", "LINE1"})
    EXPECT_EQ(pcapng::interface_line(other), std::nullopt) << other;
}

}  // namespace
