// twintap's live display and capture file: traffic written into the lines' pseudo-terminals
// and read back from the screen and from the file.
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "testkit/capture_run.h"
#include "testkit/gtest.h"
#include "testkit/link_run.h"

namespace e2e {
namespace {

using namespace testkit;

using namespace std::string_literals;

constexpr int screen_cells = 80 * 25;

// Code points in a UTF-8 text: the cells it takes on screen.
size_t cells_of(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

struct step {
  int line;
  std::string bytes;
  std::string shows;  // the cells it adds, in UTF-8
};

struct display_case {
  const char* name;
  std::vector<step> steps;
};
void PrintTo(const display_case& c, std::ostream* os) {
  *os << c.name;
}

class TwintapDisplay : public testing::TestWithParam<display_case> {};

// Each step is waited for on screen before the next is sent, so the order of the lines'
// bytes is known; the file must hold them in that order, tagged by line.
TEST_P(TwintapDisplay, ShowsEachLineInItsColourAndWritesWhatItShowed) {
  capture_run run;
  program& p = run.prog();
  ASSERT_TRUE(run.start());
  std::string screen;
  std::vector<int> line_of_cell;
  std::string file;
  for (const step& s : GetParam().steps) {
    ASSERT_TRUE(run.line(s.line).write(s.bytes));
    screen += s.shows;
    line_of_cell.insert(line_of_cell.end(), cells_of(s.shows), s.line);
    file += tagged(s.line, s.bytes);
    std::string want = screen + std::string(screen_cells - line_of_cell.size(), ' ');
    ASSERT_TRUE(p.wait_for([&] { return p.screen_run() == want; }, default_timeout,
                           "\"" + screen + "\" on an otherwise blank screen"));
  }
  for (size_t i = 0; i < line_of_cell.size(); ++i) {
    int row = static_cast<int>(i / 80), column = static_cast<int>(i % 80);
    cell_info c = p.cell(row, column);
    EXPECT_TRUE(c.bg.is_index(line_of_cell[i] == 1 ? ansi_blue : ansi_red))
        << "cell " << row << "," << column << " of line " << line_of_cell[i] << " has background "
        << c.bg;
    EXPECT_TRUE(c.fg.is_index(ansi_light_grey))
        << "cell " << row << "," << column << " has text colour " << c.fg;
    EXPECT_EQ(c.width, 1) << "cell " << row << "," << column;
  }
  EXPECT_EQ(p.cursor().row, static_cast<int>(line_of_cell.size() / 80));
  EXPECT_EQ(p.cursor().column, static_cast<int>(line_of_cell.size() % 80));
  EXPECT_TRUE(exited_with(run.stop(), 0));
  ASSERT_TRUE(run.file_bytes());
  EXPECT_TRUE(same_bytes(file, *run.file_bytes()));
  EXPECT_TRUE(run.terminal_restored());
}

INSTANTIATE_TEST_SUITE_P(
    Traffic, TwintapDisplay,
    testing::Values(
        display_case{"Line2CrLfAsCarets", {{2, "OK\r\n", "OK^M^J"}}},
        display_case{"Line1OnBlue", {{1, "AT\r", "AT^M"}}},
        display_case{"LinesInterleaved",
                     {{1, "ab", "ab"}, {2, "CD", "CD"}, {1, "\x01", "^A"}, {2, "e", "e"}}},
        display_case{"DelIsOneHouseCell",
                     {{1, "\x7F", "\u2302"}, {2, "\xFF", "\u2302"}, {1, "x", "x"}}},
        display_case{"Bit7IsReplacedByTheTag", {{1, "\xC1\x8D", "A^M"}, {2, "\x41\x0D", "A^M"}}},
        display_case{"CaretPairs", {{1, "\x00\x1B\x1F"s, "^@^[^_"}, {2, "\x80\x9A\x1A", "^@^Z^Z"}}},
        display_case{"CaretPairWrapsAtColumn80",
                     {{1, std::string(79, 'w'), std::string(79, 'w')}, {2, "\r", "^M"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A full screen, then rows enough to scroll it by three, in one write: whichever frames the
// terminal gets, it ends showing the screen as the text rules leave it, each cell in its
// line's colour (the terminal library is told to move the rows that scrolled, and only the
// rows that came in are written).
TEST(TwintapScroll, RowsScrolledUpShowWhatTheyShowedAndTheNewRowsInTheirColours) {
  capture_run run;
  program& p = run.prog();
  ASSERT_TRUE(run.start());
  // Row r of the first write in letters of its own, so that a row one off shows.
  std::string first;
  for (int r = 0; r < 24; ++r) first += std::string(80, static_cast<char>('a' + r));
  first += std::string(40, 'Y');
  ASSERT_TRUE(run.line(1).write(first));
  std::string want = first + std::string(40, ' ');
  ASSERT_TRUE(p.wait_for([&] { return p.screen_run() == want; }, default_timeout,
                         "a screen of line 1 with half a row free"));
  std::string second =
      std::string(40, 'Z') + std::string(80, '0') + std::string(80, '1') + std::string(10, '2');
  ASSERT_TRUE(run.line(2).write(second));
  // Three rows went up; the last is line 2's ten cells on a row opened in its colour.
  std::string all = first + second;
  want = all.substr(3 * 80) + std::string(70, ' ');
  ASSERT_TRUE(p.wait_for([&] { return p.screen_run() == want; }, default_timeout,
                         "the screen scrolled by three rows"));
  for (int r = 0; r < 25; ++r) {
    for (int c = 0; c < 80; ++c) {
      size_t at = static_cast<size_t>((r + 3) * 80 + c);
      bool line2 = at >= first.size();
      SCOPED_TRACE(testing::Message() << "row " << r << ", column " << c);
      ASSERT_TRUE(p.cell(r, c).bg.is_index(line2 ? ansi_red : ansi_blue)) << p.cell(r, c).bg;
    }
  }
  EXPECT_TRUE(exited_with(run.stop(), 0));
}

// What arrived at the banner waits in the receiver: the line's first byte is the last of it,
// the ones before were overrun.
TEST(TwintapWaiting, TheLastByteFromTheBannerIsTheLinesFirst) {
  capture_run run;
  program& p = run.prog();
  ASSERT_TRUE(run.wait_prompt());
  ASSERT_TRUE(run.line(1).write("XYZ"));
  ASSERT_TRUE(p.wait_until([&] { return run.line(1).pending() == 3; }, default_timeout,
                           "XYZ waiting on line 1"));
  ASSERT_TRUE(run.start(key::f1, capture_screen::drawn_at_once));
  ASSERT_TRUE(
      p.wait_for([&] { return shown_by_line(p).line1 == "Z"; }, default_timeout, "the waiting Z"));
  ASSERT_TRUE(run.line(2).write("A"));
  std::string want = "ZA" + std::string(screen_cells - 2, ' ');
  ASSERT_TRUE(p.wait_for([&] { return p.screen_run() == want; }, default_timeout, "ZA alone"));
  EXPECT_TRUE(exited_with(run.stop(), 0));
  EXPECT_EQ(run.file_bytes(), "\x5A\xC1"s);
  EXPECT_TRUE(run.terminal_restored());
}

TEST(TwintapKeys, KeysOtherThanF10AreDroppedAndShowNothing) {
  capture_run run;
  program& p = run.prog();
  ASSERT_TRUE(run.start());
  const std::string dropped = "aZ"s + std::string(key::enter) + std::string(key::ctrl_c) +
                              std::string(key::shift_f10) + std::string(key::ctrl_f10) +
                              std::string(key::alt_f10) + std::string(key::f1) +
                              std::string(key::up) + " q";
  // The capture loop runs once a byte is shown: from then on it takes the keys, Ctrl-C among
  // them, where before its first look at the keyboard Ctrl-C is still the break.
  std::string screen = "w";
  ASSERT_TRUE(run.line(1).write(screen));
  ASSERT_TRUE(
      p.wait_for([&] { return p.screen_run() == screen + std::string(screen_cells - 1, ' '); },
                 default_timeout, "the first byte shown"));
  for (std::string_view byte : {"x", "y"}) {
    p.send(dropped);
    ASSERT_TRUE(run.line(1).write(byte));
    screen += byte;
    std::string want = screen + std::string(screen_cells - screen.size(), ' ');
    ASSERT_TRUE(p.wait_for([&] { return p.screen_run() == want; }, default_timeout,
                           "\"" + screen + "\" alone"));
  }
  EXPECT_TRUE(p.alt_screen());
  EXPECT_TRUE(exited_with(run.stop(), 0));
  EXPECT_EQ(run.file_bytes(), "wxy");
  EXPECT_TRUE(run.terminal_restored());
}

class TwintapUnplug : public testing::TestWithParam<int> {};

TEST_P(TwintapUnplug, TheOtherLineGoesOn) {
  const int gone = GetParam(), other = 3 - gone;
  capture_run run;
  program& p = run.prog();
  ASSERT_TRUE(run.start());
  ASSERT_TRUE(run.line(gone).write("g"));
  ASSERT_TRUE(p.wait_for([&] { return p.screen_contains("g"); }, default_timeout,
                         "the unplugged line's g"));
  run.line(gone).unplug();
  ASSERT_TRUE(run.line(other).write("o1"));
  ASSERT_TRUE(p.wait_for([&] { return p.screen_contains("go1"); }, default_timeout, "go1"));
  ASSERT_TRUE(run.line(other).write("o2"));
  ASSERT_TRUE(p.wait_for([&] { return p.screen_contains("go1o2"); }, default_timeout, "go1o2"));
  EXPECT_TRUE(exited_with(run.stop(), 0));
  EXPECT_EQ(run.file_bytes(), tagged(gone, "g") + tagged(other, "o1o2"));
  EXPECT_TRUE(run.terminal_restored());
}

INSTANTIATE_TEST_SUITE_P(Lines, TwintapUnplug, testing::Values(1, 2),
                         [](const auto& info) { return "Line" + std::to_string(info.param); });

// Printable data without space or the marker characters, bit 7 set at random: the line's
// UART passes bit 7 on and the handler replaces it by the tag.
std::string flood_data(unsigned seed, size_t n) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> ch(0x21, 0x7A), bit7(0, 1);
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>(ch(rng) | (bit7(rng) ? 0x80 : 0));
  return s;
}

std::string masked(std::string_view bytes) {
  return tagged(1, bytes);
}

// A line's last bytes; no proper prefix of a marker is also its suffix, so a screen that
// shows only the tail of a marker is told apart from one that shows only its head.
const std::string end_marker = std::string(15, '{') + "~";
const std::string sync_marker = std::string(7, '}') + "|";

// The line's last shown cells are its marker, whole or its tail.
bool ends_with_marker(const std::string& shown, const std::string& marker) {
  return !shown.empty() && (shown.ends_with(marker) || marker.ends_with(shown));
}

TEST(TwintapFlood, BothLinesAtFullSpeedLoseNothing) {
  constexpr size_t per_line = 30000;
  capture_run run;
  program& p = run.prog();
  ASSERT_TRUE(run.start());
  std::string sent[3] = {{},
                         flood_data(1, per_line - end_marker.size()) + end_marker,
                         flood_data(2, per_line - end_marker.size()) + end_marker};
  testing::AssertionResult wrote[3] = {testing::AssertionSuccess(), testing::AssertionSuccess(),
                                       testing::AssertionSuccess()};
  {
    std::jthread w1([&] { wrote[1] = run.line(1).write(sent[1]); });
    std::jthread w2([&] { wrote[2] = run.line(2).write(sent[2]); });
  }
  ASSERT_TRUE(wrote[1]);
  ASSERT_TRUE(wrote[2]);

  // Done when each line's visible cells end in its marker; a line with no cell left on screen
  // (the other one has scrolled it away) is synchronised afterwards with a marker of its own,
  // which nothing can scroll away since the other line has ended.
  bool visible[3] = {};
  ASSERT_TRUE(p.wait_for(
      [&] {
        shown_lines s = shown_by_line(p);
        bool e1 = s.line1.empty(), e2 = s.line2.empty();
        visible[1] = !e1;
        visible[2] = !e2;
        return (e1 || ends_with_marker(s.line1, masked(end_marker))) &&
               (e2 || ends_with_marker(s.line2, masked(end_marker))) && !(e1 && e2);
      },
      default_timeout, "both lines' last bytes"));
  for (int line = 1; line <= 2; ++line) {
    if (visible[line]) continue;
    ASSERT_TRUE(run.line(line).write(sync_marker));
    sent[line] += sync_marker;
    ASSERT_TRUE(p.wait_for(
        [&] {
          shown_lines s = shown_by_line(p);
          return (line == 1 ? s.line1 : s.line2).ends_with(sync_marker);
        },
        default_timeout, "the sync marker"));
  }
  EXPECT_EQ(shown_by_line(p).other, "");

  EXPECT_TRUE(exited_with(run.stop(), 0));
  std::optional<std::string> file = run.file_bytes();
  ASSERT_TRUE(file);
  EXPECT_EQ(file->size(), sent[1].size() + sent[2].size());
  std::string got[3];
  for (unsigned char b : *file) got[b & 0x80 ? 2 : 1] += static_cast<char>(b & 0x7F);
  EXPECT_TRUE(same_bytes(masked(sent[1]), got[1])) << "line 1";
  EXPECT_TRUE(same_bytes(masked(sent[2]), got[2])) << "line 2";
}

// The 80 x 25 screen sits at the top left of a larger terminal and comes back whole after
// the terminal has been made smaller and larger again.
TEST(TwintapTerminalSize, LargerTerminalShowsTheScreenTopLeftAndResizeRedraws) {
  capture_run run("9600", {}, 30, 100);
  program& p = run.prog();
  ASSERT_TRUE(run.start());
  std::string data;
  for (int i = 0; i < 1800; ++i) data += static_cast<char>('A' + (i * 7 + i / 80) % 26);
  ASSERT_TRUE(run.line(1).write(data.substr(0, 1700)));
  ASSERT_TRUE(p.wait_for([&] { return shown_by_line(p).line1.size() == 1700; }, default_timeout,
                         "line 1's 1700 cells"));
  ASSERT_TRUE(run.line(2).write(data.substr(1700)));
  ASSERT_TRUE(p.wait_for([&] { return shown_by_line(p).line2.size() == 100; }, default_timeout,
                         "all 1800 cells"));
  auto expected_row = [&](int r) {
    return r * 80 >= 1800 ? std::string() : data.substr(r * 80, 80);
  };
  auto picture_whole = [&] {
    for (int r = 0; r < 30; ++r)
      if (p.row_text(r) != expected_row(r)) return false;
    return true;
  };
  EXPECT_TRUE(picture_whole()) << p.screen_dump();
  EXPECT_TRUE(p.cell(22, 39).bg.is_index(ansi_red));
  EXPECT_TRUE(p.cell(21, 19).bg.is_index(ansi_blue));
  EXPECT_TRUE(p.cell(21, 20).bg.is_index(ansi_red));
  for (int r = 0; r < 30; ++r)
    for (int c = 80; c < 100; ++c)
      ASSERT_FALSE(p.cell(r, c).bg.is_index(ansi_blue)) << r << "," << c;

  // The smaller terminal loses cells on this side; only a redraw brings them back.
  size_t before = p.raw_size();
  p.resize(20, 60);
  ASSERT_TRUE(p.wait_output_beyond(before));
  p.resize(30, 100);
  ASSERT_TRUE(p.wait_for(picture_whole, default_timeout, "the whole screen redrawn"));
  EXPECT_TRUE(p.cell(22, 39).bg.is_index(ansi_red));
  EXPECT_TRUE(p.cell(0, 0).bg.is_index(ansi_blue));

  ASSERT_TRUE(run.line(2).write("!"));
  ASSERT_TRUE(p.wait_for([&] { return p.row_text(22) == expected_row(22) + "!"; }, default_timeout,
                         "the capture going on"));
  EXPECT_TRUE(exited_with(run.stop(), 0));
  EXPECT_TRUE(same_bytes(tagged(1, data.substr(0, 1700)) + tagged(2, data.substr(1700) + "!"),
                         run.file_bytes().value_or("")));
}

// --- the link simulator's pattern, as the README runs it ---

// linksim --check on a capture: its exit status, what it said in out.
int linksim_check(const std::string& file, const std::string& out) {
  child check({binary("linksim"), "--check", file}, "/dev/null", out, out);
  exit_result end = check.wait();
  return end.exited ? end.status : 128 + end.signal;
}

// The README's example: the pattern at the line rate, F10 while it flows; the file holds
// what was shown, gap-free on both lines, and nothing says a lap.
TEST(TwintapLink, APacedPatternGivesACaptureThatChecks) {
  scratch_dir dir;
  link_run link({"--mode", "paced", "--wait-for-rate"}, dir.file("link.env"));
  ASSERT_TRUE(link.started());
  capture_run run(given_lines{link.com1(), link.com2()}, dir.file("paced.cap"));
  program& p = run.prog();
  ASSERT_TRUE(run.start(key::f1, capture_screen::drawn_at_once));
  // A while: the screen filled, at 960 bytes a second on each line.
  ASSERT_TRUE(p.wait_for([&] { return p.cursor().row == 24; }, default_timeout, "a screenful"));
  EXPECT_TRUE(exited_with(run.stop(), 0));
  std::string file = run.file_bytes().value_or("");
  EXPECT_GE(file.size(), 1000u) << "a screenful, carets taking two cells";
  std::string said = dir.file("check.txt");
  EXPECT_EQ(linksim_check(dir.file("paced.cap"), said), 0) << read_file(said).value_or("");
  EXPECT_FALSE(p.screen_contains("were never shown")) << p.screen_dump();
}

// The pattern as fast as the lines take it, F10 while it floods: the display may fall a whole
// ring behind, and then the file holds only what was shown after the lap, which can be
// nothing. Without a lap a file after a flood of many rings holds a ring less the backlog at
// F10, never nothing: an empty one comes of a lap, and the run says so.
TEST(TwintapLink, AFloodThatLeavesTheFileEmptySaysSo) {
  scratch_dir dir;
  link_run link({"--mode", "pattern"}, dir.file("link.env"));
  ASSERT_TRUE(link.started());
  capture_run run(given_lines{link.com1(), link.com2()}, dir.file("flood.cap"));
  program& p = run.prog();
  ASSERT_TRUE(run.start(key::f1, capture_screen::drawn_at_once));
  // Many rings' worth read from the lines (and a little else: the terminal's description).
  ASSERT_TRUE(
      p.wait_until([&] { return p.bytes_read() > 16 * 65536; }, default_timeout, "the flood read"));
  EXPECT_TRUE(exited_with(run.stop(), 0));
  std::string file = run.file_bytes().value_or("");
  const bool said = p.screen_contains("characters were never shown: the display fell a whole");
  if (file.empty()) {
    EXPECT_TRUE(said) << p.screen_dump();
  }
}

}  // namespace
}  // namespace e2e
