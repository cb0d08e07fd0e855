// tapdump on a journal: its packets listed with line, time, gap and condition, every byte
// value in a form of its own, so that the listing reads back to the bytes; a pcapng file that
// is no journal of ours, one cut short or one with a block no journal has, refused with its
// reason and the numbers of what is wrong.
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testkit/capture_run.h"
#include "testkit/gtest.h"
#include "testkit/journals.h"

namespace e2e {
namespace {

using namespace testkit;

using namespace std::string_literals;

constexpr uint64_t t0 = 1767000000ull * 1000000000ull;  // 2025-12-29 09:20:00 UTC
constexpr uint64_t ms = 1000000;

// Another program's section: its application and link type in place of ours.
std::string others_journal(const std::vector<journal_entry>& packets, std::string_view application,
                           uint16_t link_type) {
  std::string out = journal_of(packets);
  size_t at = out.find("twintap");
  out.replace(at, 7, std::string(application).substr(0, 7));
  size_t idb = out.find("COM1") - 12;  // the link type leads the description's body
  out[idb] = static_cast<char>(link_type & 0xFF);
  out[idb + 1] = static_cast<char>(link_type >> 8);
  return out;
}

piped_result list(const std::string& journal, std::vector<std::string> options = {}) {
  scratch_dir dir;
  write_file(dir.file("journal.pcapng"), journal);
  launch how;
  how.args = std::move(options);
  how.args.push_back(dir.file("journal.pcapng"));
  how.env = {"TZ=UTC"};
  return run_piped(binary("tapdump"), how);
}

// Each line's bytes as the listing gives them, its escapes undone; continuation lines carry
// on the packet before.
std::pair<std::string, std::string> listed_bytes(const std::string& listing, size_t text_at) {
  std::pair<std::string, std::string> lines;
  size_t at = 0, end;
  while ((end = listing.find('\n', at)) != std::string::npos) {
    std::string row = listing.substr(at, end - at);
    at = end + 1;
    std::string& into = row[0] == '2' ? lines.second : lines.first;
    for (size_t i = text_at; i < row.size(); ++i) {
      if (row[i] != '\\') {
        into += row[i];
        continue;
      }
      char e = row[++i];
      if (e == 'x') {
        into += static_cast<char>(std::stoi(row.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        into += e == 'r' ? '\r' : e == 'n' ? '\n' : e == 't' ? '\t' : e;
      }
    }
  }
  return lines;
}

struct journal_case {
  const char* name;
  std::vector<std::string> options;
  std::string listing;
};
void PrintTo(const journal_case& c, std::ostream* os) {
  *os << c.name;
}

class TapdumpJournal : public testing::TestWithParam<journal_case> {};

const std::vector<journal_entry> exchange = {
    {0, t0, "AT\r", ""},
    {1, t0 + 12 * ms + 500000, "\r\nOK\r\n", ""},
    {0, t0 + 1012 * ms + 501000, std::string("\0", 1), "break"},
    {0, t0 + 1013 * ms, "\\\x7f\x80\xff\t", ""},
};

TEST_P(TapdumpJournal, ListsPacketByPacket) {
  const journal_case& c = GetParam();
  piped_result r = list(journal_of(exchange), c.options);
  EXPECT_TRUE(exited_with(r.exit, 0));
  EXPECT_EQ(r.out, c.listing);
  EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TapdumpJournal,
    testing::Values(
        journal_case{"FromTheFirstPacket",
                     {},
                     "1  0.000000  +0.000000  AT\\r\n"
                     "2  0.012500  +0.012500  \\r\\nOK\\r\\n\n"
                     "1  1.012501  +1.000001  [break]  \\x00\n"
                     "1  1.013000  +0.000499  \\\\\\x7f\\x80\\xff\\t\n"},
        journal_case{"WallClock",
                     {"--wall-clock"},
                     "1  2025-12-29 09:20:00.000000  +0.000000  AT\\r\n"
                     "2  2025-12-29 09:20:00.012500  +0.012500  \\r\\nOK\\r\\n\n"
                     "1  2025-12-29 09:20:01.012501  +1.000001  [break]  \\x00\n"
                     "1  2025-12-29 09:20:01.013000  +0.000499  \\\\\\x7f\\x80\\xff\\t\n"},
        journal_case{"Hex",
                     {"--hex"},
                     "1  0.000000  +0.000000  41 54 0d                             AT\\r\n"
                     "2  0.012500  +0.012500  0d 0a 4f 4b 0d 0a                    \\r\\nOK\\r\\n\n"
                     "1  1.012501  +1.000001  [break]  00                                   \\x00\n"
                     "1  1.013000  +0.000499  5c 7f 80 ff 09                       "
                     "\\\\\\x7f\\x80\\xff\\t\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Every value on both lines, in packets long enough to take several output lines: the
// listing reads back to the bytes, and no output line is wider than a terminal.
TEST(TapdumpJournalBytes, EveryValueReadsBackWhole) {
  std::vector<journal_entry> packets;
  std::string want[2];
  for (int k = 0; k < 40; ++k) {
    std::string bytes;
    for (int i = 0; i < 7 * k + 1; ++i) bytes += static_cast<char>((k * 31 + i * 13) & 0xFF);
    if (k == 0)
      for (int v = 0; v < 256; ++v) bytes += static_cast<char>(v);
    packets.push_back(
        {static_cast<uint32_t>(k % 2), t0 + static_cast<uint64_t>(k) * ms, bytes, ""});
    want[k % 2] += bytes;
  }
  piped_result r = list(journal_of(packets));
  EXPECT_TRUE(exited_with(r.exit, 0));
  EXPECT_EQ(r.err, "");
  auto [line1, line2] = listed_bytes(r.out, 24);
  EXPECT_TRUE(same_bytes(want[0], line1)) << "line 1";
  EXPECT_TRUE(same_bytes(want[1], line2)) << "line 2";
  for (size_t at = 0, end; (end = r.out.find('\n', at)) != std::string::npos; at = end + 1)
    EXPECT_LT(end - at, 80u) << r.out.substr(at, end - at);
}

// Another program's pcapng file is not listed as ours; a journal cut short is listed as far as
// it is whole, then the reason. Both end with status 2.
TEST(TapdumpJournalBytes, NoJournalOfOursOrACutOneSaysWhy) {
  piped_result other = list(others_journal(exchange, "dumpcap", 1));
  EXPECT_TRUE(exited_with(other.exit, 2));
  EXPECT_EQ(other.out, "");
  EXPECT_TRUE(other.err.starts_with("Failed to read input file "));
  EXPECT_TRUE(other.err.ends_with(": a pcapng file, but no journal of twintap\n")) << other.err;

  std::string cut = journal_of(exchange);
  cut.resize(cut.size() - 10);
  piped_result r = list(cut);
  EXPECT_TRUE(exited_with(r.exit, 2));
  EXPECT_EQ(r.out,
            "1  0.000000  +0.000000  AT\\r\n"
            "2  0.012500  +0.012500  \\r\\nOK\\r\\n\n"
            "1  1.012501  +1.000001  [break]  \\x00\n");
  size_t last = journal_of({exchange.begin(), exchange.end() - 1}).size();
  EXPECT_TRUE(r.err.ends_with(": the file ends inside the block at offset " + std::to_string(last) +
                              ", of length " + std::to_string(journal_of(exchange).size() - last) +
                              "\n"))
      << r.err;
}

// A 32-bit field of a journal, in the writing host's order, as the journal has them.
std::string with_field(std::string journal, size_t at, uint32_t value) {
  std::memcpy(journal.data() + at, &value, 4);
  return journal;
}

struct crafted_case {
  std::string name;
  std::string journal;
  std::vector<std::string> options;
  std::string listing;
  std::string reason;  // why the rest is refused, after the file's name; none: listed whole
};

// Journals made to look as no writer of ours makes them: a comment as long as an option
// can be, controls in comments and in interfaces' names, a clock set back between two runs,
// a section of another version, a block of a length no block can have. Each is listed with
// nothing of it reaching the terminal raw, or refused with status 2 and the numbers of what
// is wrong, after what came before it.
std::vector<crafted_case> crafted_cases() {
  const std::string x(65535, 'x');
  std::string csi;
  for (int i = 0; i < 65535; ++i) csi += "\\x9b";
  const std::vector<journal_entry> two = {{0, t0, "AT\r", ""}, {1, t0 + ms, "OK", ""}};
  const std::string base = journal_of(two);
  const size_t first = journal_of({}).size();  // the first packet's block
  const std::string at = std::to_string(first);
  const std::string aa(60, 'a');
  return {
      {"CommentOfTheLongestOption",
       journal_of({{0, t0, "AT\r", x}, two[1]}),
       {},
       "1  0.000000  +0.000000  [" + x + "]  AT\\r\n2  0.001000  +0.001000  OK\n",
       ""},
      {"CommentOfTheLongestOptionWithHex",
       journal_of({{0, t0, "AT\r", std::string(65535, '\x9b')}}),
       {"--hex"},
       "1  0.000000  +0.000000  [" + csi + "]  41 54 0d " + std::string(28, ' ') + "AT\\r\n",
       ""},
      {"ControlsInAComment",
       journal_of({{0, t0, "AT\r", "\x1b[2J\r\n1  9.999999  +0.000000  forged\\x41]\x7f"}}),
       {},
       R"(1  0.000000  +0.000000  [\x1b[2J\x0d\x0a1  9.999999  +0.000000  forged\\x41\x5d\x7f]  AT\r)"
       "\n",
       ""},
      {"ControlsInNamesOfLines",
       journal_of({{0, t0, aa, ""}, {1, t0, "b", ""}, {2, t0, "c", ""}, {3, t0, "d", ""}},
                  {"COM\x1b[2J /dev/pts/90", "COM\\", "CO", "COM2\r\n"}),
       {},
       R"(\x1b  0.000000  +0.000000  )" + aa.substr(0, 52) + "\n" + R"(\x1b)" +
           std::string(23, ' ') + aa.substr(52) + "\n" + R"(\\  0.000000  +0.000000  b)" +
           "\n?  0.000000  +0.000000  c\n2  0.000000  +0.000000  d\n",
       ""},
      {"ClockSetBackBetweenTwoRuns",
       journal_of({{0, t0, "A", ""}, {1, t0 + 1000 * ms, "B", ""}}) +
           journal_of({{0, t0 - 3250 * ms, "C", ""}, {1, t0 - 3000 * ms, "D", ""}}),
       {},
       "1  0.000000  +0.000000  A\n2  1.000000  +1.000000  B\n"
       "1  -3.250000  -4.250000  C\n2  -3.000000  +0.250000  D\n",
       ""},
      {"SectionOfMajorVersion2",
       with_field(base, 12, 2),  // the major version, and the minor after it 0
       {},
       "",
       "the section header at offset 0 has major version 2, not 1"},
      {"SecondSectionOfMajorVersion0",
       base + with_field(journal_of(two), 12, 0),
       {},
       "1  0.000000  +0.000000  AT\\r\n2  0.001000  +0.001000  OK\n",
       "the section header at offset " + std::to_string(base.size()) +
           " has major version 0, not 1"},
      {"SectionHeaderShorterThanItsFields",
       with_field(base, 4, 12),
       {},
       "",
       "the section header at offset 0 has a length of 12 < 28"},
      {"PacketBlockShorterThanItsFields",
       with_field(with_field(base, first + 4, 28), first + 24, 28),
       {},
       "",
       "the enhanced packet block at offset " + at + " has a length of 28 < 32"},
      {"LengthNoMultipleOf4",
       with_field(base, first + 4, 42),
       {},
       "",
       "the enhanced packet block at offset " + at + " has a length of 42, not a multiple of 4"},
      {"LengthPastTheLargest",
       with_field(base, first + 4, 1u << 30),
       {},
       "",
       "the enhanced packet block at offset " + at + " has a length of 1073741824 > 16777216"},
      {"LengthsAtStartAndEndDiffer",
       with_field(base, first + 36, 44),
       {},
       "",
       "the enhanced packet block at offset " + at +
           " has a length of 40 at its start and 44 at its end"},
      {"CapturedLengthPastItsBlock",
       with_field(base, first + 20, 100),
       {},
       "",
       "the packet at offset " + at +
           " has a captured length of 100, past the end of its block of 40"},
      {"PacketOfAnInterfaceNotDescribed",
       with_field(base, first + 8, 7),
       {},
       "",
       "the packet at offset " + at + " is of interface 7, where its section describes 2"},
  };
}

TEST(TapdumpJournalCrafted, ListedSafelyOrRefusedWithTheNumbers) {
  for (const crafted_case& c : crafted_cases()) {
    SCOPED_TRACE(c.name);
    piped_result r = list(c.journal, c.options);
    EXPECT_TRUE(same_bytes(c.listing, r.out));
    if (c.reason.empty()) {
      EXPECT_TRUE(exited_with(r.exit, 0));
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_TRUE(exited_with(r.exit, 2));
      EXPECT_TRUE(r.err.starts_with("Failed to read input file ")) << r.err;
      EXPECT_TRUE(r.err.ends_with(": " + c.reason + "\n")) << r.err;
    }
  }
}

// The example of a journal's listing, as the man page and the README give it: the lines after
// its command up to the example's end, groff's escapes undone for the page.
std::string documented_example(const char* path, const std::string& command, const std::string& end,
                               size_t indent) {
  std::ifstream doc(path);
  std::string example;
  bool in = false;
  for (std::string line; std::getline(doc, line);) {
    if (line == command) {
      in = true;
    } else if (in && line == end) {
      break;
    } else if (in) {
      for (auto [from, to] : {std::pair{"\\e", "\\"}, {"\\(ga", "`"}, {"\\(ha", "^"}})
        for (size_t at = 0; (at = line.find(from, at)) != std::string::npos; at += std::strlen(to))
          line.replace(at, std::strlen(from), to);
      example += line.substr(std::min(indent, line.size())) + "\n";
    }
  }
  return example;
}

// A Modbus RTU read of two holding registers and its answer 19.23 ms later, CRCs included:
// the documents list it as the program does.
TEST(TapdumpJournalDocuments, ModbusExampleIsWhatItPrints) {
  std::vector<journal_entry> poll = {
      {0, t0, "\x01\x03\x00\x00\x00\x02\xc4\x0b"s, ""},
      {1, t0 + 19230000, "\x01\x03\x04\x00\x2a\x01\x1b\x9a\x60"s, ""},
  };
  piped_result r = list(journal_of(poll));
  EXPECT_TRUE(exited_with(r.exit, 0));
  ASSERT_NE(r.out, "");
  EXPECT_EQ(documented_example(TAPDUMP_PAGE, "$ tapdump journal.pcapng", ".EE", 0), r.out);
  EXPECT_EQ(documented_example(README, "    $ tapdump journal.pcapng", "", 4), r.out);
}

// A journal twintap wrote, listed: each line's bytes as they were sent, all 256 values.
TEST(TapdumpJournalBytes, ListsWhatTwintapJournalled) {
  scratch_dir d;
  std::string journal = d.file("journal.pcapng");
  capture_run run("9600", {}, 25, 80, {}, {"TWINTAP_JOURNAL=" + journal});
  ASSERT_TRUE(run.start());
  std::string sent[2];
  for (int v = 0; v < 256; ++v) {
    sent[0] += static_cast<char>(v);
    sent[1] += static_cast<char>(255 - v);
  }
  ASSERT_TRUE(run.line(1).write(sent[0]));
  ASSERT_TRUE(run.line(2).write(sent[1]));
  // Every byte has been read once the journal's listing holds them all.
  auto listed = [&] {
    launch how;
    how.args = {journal};
    return listed_bytes(run_piped(binary("tapdump"), how).out, 24);
  };
  ASSERT_TRUE(run.prog().wait_until(
      [&] {
        auto [line1, line2] = listed();
        return line1 == sent[0] && line2 == sent[1];
      },
      default_timeout, "the journal's listing to hold every byte"));
  EXPECT_TRUE(exited_with(run.stop(), 0));
  auto [line1, line2] = listed();
  EXPECT_TRUE(same_bytes(sent[0], line1)) << "line 1";
  EXPECT_TRUE(same_bytes(sent[1], line2)) << "line 2";
}

}  // namespace
}  // namespace e2e
