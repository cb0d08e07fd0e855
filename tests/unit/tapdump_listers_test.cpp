#include "dump/listers.h"

#include <cstdio>
#include <string>
#include <vector>

#include "format/tagged.h"
#include "gtest/gtest.h"
#include "pcapng/pcapng.h"

namespace {

// Line 2's bytes as the capture stores them.
std::string two(std::string_view bytes) {
  std::string s(bytes);
  for (char& c : s) c = static_cast<char>(c | 0x80);
  return s;
}

// n caret pairs of ^A.
std::string carets(int n) {
  std::string s;
  for (int k = 0; k < n; ++k) s += "^A";
  return s;
}

const uint8_t* data(const std::string& s) {
  return reinterpret_cast<const uint8_t*>(s.data());
}

// What a listing writes, through a sink on a file of its own.
template <typename F>
std::string listed(F&& list) {
  std::FILE* out = std::tmpfile();
  if (out == nullptr) return "no temporary file";
  {
    dump::sink s(out);
    list(s);
    if (!s.finish()) return "the sink failed";
  }
  std::string got;
  std::rewind(out);
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) got.append(buf, n);
  std::fclose(out);
  return got;
}

// A capture file's listing, its bytes handed over in blocks cut at `cuts` (offsets, rising):
// a block's end falls anywhere in a file, and a listing carries its state across.
enum class way { text, runs, hex };
std::string list_capture(way w, const std::string& bytes, const std::vector<size_t>& cuts = {}) {
  return listed([&](dump::sink& s) {
    dump::lister runs(s, w == way::hex);
    dump::text_lister text(s);
    size_t from = 0;
    auto put = [&](size_t to) {
      if (w == way::text)
        text.put(data(bytes) + from, to - from);
      else
        runs.put(data(bytes) + from, to - from);
      from = to;
    };
    for (size_t cut : cuts) put(cut);
    put(bytes.size());
    if (w == way::text)
      text.finish();
    else
      runs.finish();
  });
}

struct capture_case {
  const char* name;
  way w;
  std::string bytes;
  std::string listing;
};

// Written out by hand from the rules: a line of text ends after a line feed, after a carriage
// return that the line's next character does not follow as CR or LF, at 76 columns, and where
// the other line ends one that began later; runs end where the other line begins, after a line
// feed and at the width; --hex gives the offset and the data bytes, the tag left out.
const capture_case capture_cases[] = {
    {"Empty", way::text, "", ""},
    {"AnEchoedCommand", way::text, "A" + two("A") + "T" + two("T") + "\r" + two("\r\r\nOK\r\n"),
     "1  AT^M\n2  AT^M^M^J\n2  OK^M^J\n"},
    {"APromptAnswered", way::text, two("login: ") + "guest\r" + two("\r\nPassword: ") + "x\r",
     "2  login: \n1  guest^M\n2  ^M^J\n2  Password: \n1  x^M\n"},
    {"ACarriageReturnThenText", way::text, "a\rb\r\r\nc", "1  a^M\n1  b^M^M^J\n1  c\n"},
    {"TheWidth", way::text, std::string(77, 'w'), "1  " + std::string(76, 'w') + "\n1  w\n"},
    {"ACaretPairAtTheWidth", way::text, std::string(75, 'w') + "\x1b",
     "1  " + std::string(75, 'w') + "\n1  ^[\n"},
    {"ControlsAndDelete", way::text, std::string("\x00\x7f\x1f", 3), "1  ^@^?^_\n"},
    {"RunsByTurns", way::runs, "A" + two("A") + "T" + two("T") + "\n",
     "1  A\n2  A\n1  T\n2  T\n1  ^J\n"},
    {"RunsEndAfterALineFeed", way::runs, "ab\ncd", "1  ab^J\n1  cd\n"},
    {"RunsAtTheWidth", way::runs, std::string(39, '\x01'), "1  " + carets(38) + "\n1  ^A\n"},
    {"HexRuns", way::hex, "AB" + two("C"),
     "1  00000000  41 42" + std::string(32, ' ') + "AB\n2  00000002  43" + std::string(35, ' ') +
         "C\n"},
    {"HexRunsOfTwelve", way::hex, std::string(13, 'z'),
     "1  00000000  7a 7a 7a 7a 7a 7a 7a 7a 7a 7a 7a 7a  zzzzzzzzzzzz\n1  0000000c  7a" +
         std::string(35, ' ') + "z\n"},
};

void PrintTo(const capture_case& c, std::ostream* os) {
  *os << c.name;
}

class CaptureListing : public testing::TestWithParam<capture_case> {};

TEST_P(CaptureListing, IsTheSameWhereverTheBlocksEnd) {
  const capture_case& c = GetParam();
  EXPECT_EQ(list_capture(c.w, c.bytes), c.listing);
  for (size_t cut = 0; cut <= c.bytes.size(); ++cut)
    EXPECT_EQ(list_capture(c.w, c.bytes, {cut}), c.listing) << "a block ends at " << cut;
  std::vector<size_t> every;
  for (size_t k = 1; k < c.bytes.size(); ++k) every.push_back(k);
  EXPECT_EQ(list_capture(c.w, c.bytes, every), c.listing) << "a byte a block";
}

INSTANTIATE_TEST_SUITE_P(Files, CaptureListing, testing::ValuesIn(capture_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A journal made in memory and listed: the times from the first packet and the gaps, a clock
// set back shown as negative, the condition escaped, a long packet carried on under its line,
// an interface that names no line shown as '?'.
struct packet_spec {
  uint32_t interface;
  uint64_t time_ns;
  std::string bytes;
  std::string comment;
};

std::string list_journal(const std::vector<packet_spec>& packets, bool hex) {
  std::string file;
  pcapng::put_section_header(file);
  pcapng::put_interface(file, pcapng::interface_name(1, "/dev/pts/90"), 9600);
  pcapng::put_interface(file, pcapng::interface_name(2, "/dev/pts/91"), 9600);
  pcapng::put_interface(file, "eth0", 9600);
  for (const packet_spec& p : packets)
    pcapng::put_packet(file, p.interface, p.time_ns, data(p.bytes), p.bytes.size(), p.comment);
  std::FILE* in = ::fmemopen(file.data(), file.size(), "rb");
  if (in == nullptr) return "no memory file";
  std::string error = "not listed";
  std::string got = listed([&](dump::sink& s) {
    pcapng::reader r(in);
    dump::journal_lister l(s, hex, false);
    if (l.list(r, error)) error.clear();
  });
  std::fclose(in);
  return error.empty() ? got : "failed: " + error;
}

constexpr uint64_t t0 = 1700000000000000000ull;
constexpr uint64_t ms = 1000000;

TEST(JournalListing, PacketsAsTheRulesSpellThem) {
  const struct {
    const char* name;
    std::vector<packet_spec> packets;
    bool hex;
    std::string listing;
  } table[] = {
      {"APollAndItsAnswer",
       {{0, t0, std::string("\x01\x03\x00\x00\x00\x02\xc4\x0b", 8), ""},
        {1, t0 + 19230 * 1000, std::string("\x01\x03\x04\x00*\x01\x1b\x9a`", 9), ""}},
       false,
       "1  0.000000  +0.000000  \\x01\\x03\\x00\\x00\\x00\\x02\\xc4\\x0b\n"
       "2  0.019230  +0.019230  \\x01\\x03\\x04\\x00*\\x01\\x1b\\x9a`\n"},
      {"EscapesOfText",
       {{0, t0, "a\\b\r\n\t~\x7f", ""}},
       false,
       "1  0.000000  +0.000000  a\\\\b\\r\\n\\t~\\x7f\n"},
      {"AClockSetBack",
       {{0, t0, "x", ""}, {1, t0 + 2500 * ms, "y", ""}, {0, t0 - 3250 * ms, "z", ""}},
       false,
       "1  0.000000  +0.000000  x\n"
       "2  2.500000  +2.500000  y\n"
       "1  -3.250000  -5.750000  z\n"},
      {"AConditionEscaped",
       {{1, t0, "Q", "framing] or\x1b[2J"}},
       false,
       "2  0.000000  +0.000000  [framing\\x5d or\\x1b[2J]  Q\n"},
      {"AnInterfaceThatNamesNoLine", {{2, t0, "e", ""}}, false, "?  0.000000  +0.000000  e\n"},
      {"ALongPacket",
       {{0, t0, std::string(60, 'p'), ""}},
       false,
       "1  0.000000  +0.000000  " + std::string(52, 'p') + "\n1" + std::string(23, ' ') +
           std::string(8, 'p') + "\n"},
      {"Hex",
       {{0, t0, "AB", ""}},
       true,
       "1  0.000000  +0.000000  41 42" + std::string(32, ' ') + "AB\n"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(list_journal(row.packets, row.hex), row.listing);
  }
}

}  // namespace
