// twintap and tapshow on the terminal types people have set while their terminal sends what
// xterm sends: F10 ends a capture whatever the description says, every key ends a wait, a
// terminal without colours tells the lines apart by reverse video, one that cannot place the
// cursor gets the plain stream, and a small terminal shows the part around the cursor.
#include <signal.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "testkit/capture_run.h"
#include "testkit/gtest.h"

namespace e2e {
namespace {

using namespace testkit;

enum class shows { colour, mono, plain };

struct terminal_case {
  const char* name;
  const char* term;  // TERM=type, or TERM alone for none at all
  shows display;
  capture_screen screen;
};
void PrintTo(const terminal_case& c, std::ostream* os) {
  *os << c.name;
}

const terminal_case terminals[] = {
    {"vt100", "TERM=vt100", shows::mono, capture_screen::normal},
    // Its alternate screen is mode 47, which the harness's terminal does not keep apart.
    {"xterm_mono", "TERM=xterm-mono", shows::mono, capture_screen::normal},
    {"ansi", "TERM=ansi", shows::colour, capture_screen::normal},
    {"dumb", "TERM=dumb", shows::plain, capture_screen::plain},
    {"no_TERM", "TERM", shows::plain, capture_screen::plain},
    {"unknown_TERM", "TERM=no-such-terminal", shows::plain, capture_screen::plain},
};

// The cells of each line as the display tells them apart: by colour, or on a terminal
// without colours line 1 in normal video and line 2 in reverse video.
shown_lines lines_on(const program& p, shows display) {
  return shown_by_line(p, display == shows::mono);
}

bool all_blank_and_home(const program& p) {
  return screen_blank(p) && p.cursor().row == 0 && p.cursor().column == 0;
}

// Keys that end nothing in a capture, as xterm and rxvt send them: F10 with modifiers, single
// and several, Konsole's Shift-F1, a character beyond ASCII, sequences no table names.
const std::string dropped_keys =
    std::string(key::shift_f10) + std::string(key::ctrl_f10) + std::string(key::alt_f10) +
    "\x1b[21;6~\x1b[21;9~\x1b[21;4~" +
    "\x1b[21$\x1b[21^\x1b[21@\x1bO2P\xC3\xA9\xE4\xB8\xAD\x1b[99~\x1b[25~q";

class TwintapOnTerminal : public testing::TestWithParam<terminal_case> {};

TEST_P(TwintapOnTerminal, TellsTheLinesApartAndOnlyF10EndsTheCapture) {
  const terminal_case& t = GetParam();
  capture_run run("9600", {}, 25, 80, {}, {t.term});
  program& p = run.prog();
  ASSERT_TRUE(run.start(key::f1, t.screen));
  // Each step is seen before the next is sent: on a screen, or as plain text behind the prompt
  // (the plain stream writes the cells out as they come).
  const bool screen = t.display != shows::plain;
  std::string shown;
  auto traffic = [&](int line, std::string_view bytes, std::string_view cells) {
    if (auto r = run.line(line).write(bytes); !r) return r;
    shown += cells;
    if (!screen)
      return p.wait_for([&] { return p.raw_output() == banner("9600") + shown; }, default_timeout,
                        shown);
    std::string want = shown + std::string(80 * 25 - shown.size(), ' ');
    return p.wait_for([&] { return p.screen_run() == want; }, default_timeout, shown);
  };
  ASSERT_TRUE(traffic(1, "ab", "ab"));
  ASSERT_TRUE(traffic(2, "CD", "CD"));
  ASSERT_TRUE(traffic(1, "\r", "^M"));
  if (screen) {
    shown_lines s = lines_on(p, t.display);
    EXPECT_EQ(s.line1, "ab^M");
    EXPECT_EQ(s.line2, "CD");
    EXPECT_EQ(s.other, "");
  }
  // Nothing of the keys is shown, and the capture goes on.
  long long read_before = p.bytes_read();
  p.send(dropped_keys);
  ASSERT_TRUE(traffic(2, "x", "x"));
  ASSERT_TRUE(p.wait_until(
      [&] { return p.bytes_read() >= read_before + static_cast<long long>(dropped_keys.size()); },
      default_timeout, "the keys read"));
  if (screen) {
    EXPECT_EQ(lines_on(p, t.display).line2, "CDx");
  }
  EXPECT_TRUE(p.running());

  EXPECT_TRUE(exited_with(run.stop(), 0));
  std::string file = run.file_bytes().value_or("");
  EXPECT_TRUE(run.terminal_restored());
  EXPECT_EQ(file, tagged(1, "ab") + tagged(2, "CD") + "\r" + tagged(2, "x"));
  if (screen) {
    // The end of the screen mode clears the screen.
    EXPECT_TRUE(all_blank_and_home(p)) << p.screen_dump();
  } else {
    // The text behind the prompt, and nothing else: no screen, no clear.
    EXPECT_EQ(p.raw_output(), banner("9600") + "abCD^Mx");
  }
}

INSTANTIATE_TEST_SUITE_P(Terminals, TwintapOnTerminal, testing::ValuesIn(terminals),
                         [](const auto& info) { return std::string(info.param.name); });

class TapshowOnTerminal : public testing::TestWithParam<terminal_case> {};

TEST_P(TapshowOnTerminal, ShowsTheLinesApartAndAnyKeyEnds) {
  const terminal_case& t = GetParam();
  scratch_dir dir;
  write_file(dir.file("cap.bin"), tagged(1, "ab") + tagged(2, "CD") + "\r");
  launch how;
  how.args = {dir.file("cap.bin")};
  how.env = {t.term};
  program p(binary("tapshow"), how);
  if (t.display == shows::plain) {
    // The text is out before the final wait.
    ASSERT_TRUE(
        p.wait_for([&] { return p.raw_output() == "abCD^M"; }, default_timeout, "the plain text"));
  } else {
    ASSERT_TRUE(p.wait_for(
        [&] {
          shown_lines s = lines_on(p, t.display);
          return p.alt_screen() == (t.screen == capture_screen::alternate) &&
                 p.row_text(0) == "abCD^M" && s.line1 == "ab^M" && s.line2 == "CD" &&
                 s.other.empty();
        },
        default_timeout, "line 1's ab^M and line 2's CD told apart"));
  }
  p.send("\x1b[1;6P");  // Ctrl-Shift-F1
  EXPECT_TRUE(exited_with(p.wait_exit(), 0));
  EXPECT_TRUE(same_modes(p.termios_before(), p.termios_now()));
  EXPECT_FALSE(p.alt_screen());
  if (t.display == shows::plain)
    EXPECT_EQ(p.raw_output(), "abCD^M");
  else
    EXPECT_TRUE(all_blank_and_home(p)) << p.screen_dump();
}

INSTANTIATE_TEST_SUITE_P(Terminals, TapshowOnTerminal, testing::ValuesIn(terminals),
                         [](const auto& info) { return std::string(info.param.name); });

// A terminal that can clear but not place the cursor gets the plain stream, and is cleared at
// the end as a mode set clears the screen.
TEST(TapshowPlainStream, ClearedAtTheEndWhereTheTerminalCanClear) {
  scratch_dir dir;
  write_file(dir.file("clearonly.src"),
             "clearonly|clears but cannot place the cursor,\n"
             "\tam, cols#80, lines#24, clear=\\E[H\\E[2J$<50>,\n");
  launch compile;
  compile.args = {"-o", dir.file("terminfo"), dir.file("clearonly.src")};
  ASSERT_TRUE(exited_with(run_piped("/usr/bin/tic", compile).exit, 0));
  write_file(dir.file("cap.bin"), tagged(1, "ab") + tagged(2, "CD"));
  launch how;
  how.args = {dir.file("cap.bin")};
  how.env = {"TERM=clearonly", "TERMINFO=" + dir.file("terminfo")};
  program p(binary("tapshow"), how);
  ASSERT_TRUE(
      p.wait_for([&] { return p.raw_output() == "abCD"; }, default_timeout, "the plain text"));
  p.send("k");
  EXPECT_TRUE(exited_with(p.wait_exit(), 0));
  EXPECT_EQ(p.raw_output(), "abCD\x1b[H\x1b[2J");
  EXPECT_TRUE(all_blank_and_home(p)) << p.screen_dump();
  EXPECT_TRUE(same_modes(p.termios_before(), p.termios_now()));
}

// A terminal without reverse video draws line 2 in standout. The entry has no sgr either, as
// the terminal library would draw every attribute through it.
TEST(TapshowMono, StandoutWhereTheTerminalHasNoReverseVideo) {
  scratch_dir dir;
  write_file(dir.file("standout.src"),
             "standoutonly|places the cursor and has standout but no reverse video,\n"
             "\tam, cols#80, lines#25, clear=\\E[H\\E[2J, cup=\\E[%i%p1%d;%p2%dH,\n"
             "\tsmso=\\E[7m, rmso=\\E[27m,\n");
  launch compile;
  compile.args = {"-o", dir.file("terminfo"), dir.file("standout.src")};
  ASSERT_TRUE(exited_with(run_piped("/usr/bin/tic", compile).exit, 0));
  write_file(dir.file("cap.bin"), tagged(1, "ab") + tagged(2, "CD") + "\r");
  launch how;
  how.args = {dir.file("cap.bin")};
  how.env = {"TERM=standoutonly", "TERMINFO=" + dir.file("terminfo")};
  program p(binary("tapshow"), how);
  ASSERT_TRUE(p.wait_for(
      [&] {
        shown_lines s = lines_on(p, shows::mono);
        return p.row_text(0) == "abCD^M" && s.line1 == "ab^M" && s.line2 == "CD" && s.other.empty();
      },
      default_timeout, "line 2's CD in standout"));
  p.send("k");
  EXPECT_TRUE(exited_with(p.wait_exit(), 0));
  EXPECT_TRUE(all_blank_and_home(p)) << p.screen_dump();
  EXPECT_TRUE(same_modes(p.termios_before(), p.termios_now()));
}

// Every complete input from the keyboard is a key at a wait.
struct any_key {
  const char* name;
  std::string bytes;
};
void PrintTo(const any_key& k, std::ostream* os) {
  *os << k.name;
}

const any_key any_keys[] = {
    {"CtrlShiftF1", "\x1b[1;6P"},
    {"AltShiftF2", "\x1b[1;4Q"},
    {"CtrlShiftF10", "\x1b[21;6~"},
    {"CtrlUp", "\x1b[1;5A"},
    {"F13", "\x1b[25~"},
    {"RxvtShiftF11", "\x1b[23$"},
    {"RxvtCtrlShiftF12", "\x1b[24@"},
    {"KonsoleShiftF1", "\x1bO2P"},
    {"EAcute", "\xC3\xA9"},
    {"CharacterOutsideTheCodePage", "\xE4\xB8\xAD"},
};

class TwintapPromptKey : public testing::TestWithParam<any_key> {};

TEST_P(TwintapPromptKey, StartsTheCapture) {
  capture_run run;
  ASSERT_TRUE(run.start(GetParam().bytes));
  EXPECT_TRUE(exited_with(run.stop(), 0));
  EXPECT_TRUE(run.terminal_restored());
}

INSTANTIATE_TEST_SUITE_P(Keys, TwintapPromptKey, testing::ValuesIn(any_keys),
                         [](const auto& info) { return std::string(info.param.name); });

class TapshowWaitKey : public testing::TestWithParam<any_key> {};

TEST_P(TapshowWaitKey, EndsTheFinalWait) {
  scratch_dir dir;
  write_file(dir.file("cap.bin"), "k");
  launch how;
  how.args = {dir.file("cap.bin")};
  program p(binary("tapshow"), how);
  ASSERT_TRUE(p.wait_for([&] { return p.alt_screen() && p.row_text(0) == "k"; }, default_timeout,
                         "the file shown"));
  p.send(GetParam().bytes);
  EXPECT_TRUE(exited_with(p.wait_exit(), 0));
  EXPECT_TRUE(same_modes(p.termios_before(), p.termios_now()));
}

INSTANTIATE_TEST_SUITE_P(Keys, TapshowWaitKey, testing::ValuesIn(any_keys),
                         [](const auto& info) { return std::string(info.param.name); });

// --- a terminal smaller than the screen ---

// The text screen after n printable writes: wrapped at column 80, scrolled as soon as the
// bottom-right cell is written.
struct text_screen {
  const std::string& data;
  size_t n;

  int scrolled() const { return std::max(0, static_cast<int>(n / 80) - 24); }
  int row() const { return static_cast<int>(n / 80) - scrolled(); }
  int column() const { return static_cast<int>(n % 80); }
  std::string cells(int r, int c, int count) const {
    std::string s;
    for (int i = 0; i < count; ++i) {
      size_t at = static_cast<size_t>(r + scrolled()) * 80 + static_cast<size_t>(c + i);
      s += at < n ? data[at] : ' ';
    }
    return s.erase(s.find_last_not_of(' ') + 1);
  }
};

// The terminal shows the screen's cells from (top, left) on, the cursor among them.
testing::AssertionResult shows_view(const program& p, const text_screen& s, int top, int left) {
  for (int r = 0; r < p.rows(); ++r) {
    std::string want = r < 25 ? s.cells(top + r, left, std::min(80, p.columns())) : "";
    if (p.row_text(r) != want)
      return testing::AssertionFailure() << "row " << r << ": \"" << p.row_text(r) << "\"";
  }
  position at = p.cursor();
  if (at.row != s.row() - top || at.column != s.column() - left)
    return testing::AssertionFailure() << "cursor at " << at.row << "," << at.column;
  return testing::AssertionSuccess();
}

// A terminal smaller than the screen is named in one line on standard error before the
// banner, which stays as it is; a large enough one, or one that gets the plain stream, is not.
TEST(TwintapSmallTerminal, IsNamedBeforeTheBanner) {
  struct size_case {
    int rows, columns;
    const char* term;
    bool named;
  };
  const size_case cases[] = {
      {20, 60, "TERM=xterm-256color", true},   {20, 100, "TERM=xterm-256color", true},
      {24, 80, "TERM=xterm-256color", true},   {25, 80, "TERM=xterm-256color", false},
      {40, 120, "TERM=xterm-256color", false}, {20, 60, "TERM=dumb", false},
  };
  for (const size_case& c : cases) {
    std::string size = std::to_string(c.columns) + " x " + std::to_string(c.rows);
    SCOPED_TRACE(size + " " + c.term);
    capture_run run("9600", {}, c.rows, c.columns, {}, {c.term});
    ASSERT_TRUE(run.wait_prompt());
    std::string note = c.named ? "The terminal is " + size +
                                     ": a view of the 80 x 25 screen follows the cursor.\r\n"
                               : "";
    EXPECT_EQ(run.prog().raw_output(), note + banner("9600"));
    bool plain = std::string(c.term) == "TERM=dumb";
    ASSERT_TRUE(run.start(key::f1, plain ? capture_screen::plain : capture_screen::alternate));
    EXPECT_TRUE(exited_with(run.stop(), 0));
  }
}

// The view follows the cursor down, and sideways by half its width when the cursor leaves it,
// still while the cursor is inside; it is right at once after a resize.
TEST(TwintapSmallTerminal, ShowsTheCellsAroundTheCursor) {
  capture_run run("9600", {}, 20, 60);
  program& p = run.prog();
  ASSERT_TRUE(run.start());
  std::string data;
  for (int i = 0; i < 2100; ++i) data += static_cast<char>('A' + (i * 7 + i / 80) % 26);
  // Each step: the terminal resized where its size differs, the data written up to n.
  struct step {
    size_t n;  // cells written by then
    int rows, columns;
    int top, left;
    const char* what;
  };
  constexpr size_t bottom = 25 * 80;
  const step steps[] = {
      {50, 20, 60, 0, 0, "the first row, the cursor in view"},
      {62, 20, 60, 0, 20, "the view moved right by half its width, up to the screen's edge"},
      {79, 20, 60, 0, 20, "still while the cursor is inside it"},
      {85, 20, 60, 0, 0, "back at the left on the next row"},
      {22 * 80 + 30, 20, 60, 3, 0, "the view moved down with the cursor"},
      {bottom + 10, 20, 60, 5, 0, "the bottom of the scrolled screen"},
      {bottom + 10, 25, 80, 0, 0, "the whole screen after the resize"},
      {bottom + 10, 20, 60, 5, 0, "the view around the cursor after the resize"},
      // Narrower still, the half-width steps show: 15 columns at a time on a terminal of 30.
      {bottom + 10, 20, 30, 5, 0, "the cursor in view after the resize"},
      {bottom + 35, 20, 30, 5, 20, "a step of 15 past the cursor's leaving"},
      {bottom + 49, 20, 30, 5, 20, "still while the cursor is inside it"},
      {bottom + 50, 20, 30, 5, 35, "the next step"},
      {bottom + 50, 20, 60, 5, 20, "as far right as the wider terminal allows"},
  };
  size_t sent = 0;
  for (const step& s : steps) {
    if (s.rows != p.rows() || s.columns != p.columns()) p.resize(s.rows, s.columns);
    ASSERT_TRUE(run.line(1).write(data.substr(sent, s.n - sent)));
    sent = s.n;
    text_screen screen{data, s.n};
    ASSERT_TRUE(
        p.wait_for([&] { return shows_view(p, screen, s.top, s.left); }, default_timeout, s.what));
  }
  // Line 2 keeps its colour in the view.
  ASSERT_TRUE(run.line(2).write("!"));
  ASSERT_TRUE(p.wait_for([&] { return p.cell(19, 30).codepoint == U'!'; }, default_timeout,
                         "line 2's byte"));
  EXPECT_TRUE(p.cell(19, 30).bg.is_index(ansi_red));
  EXPECT_TRUE(p.cell(19, 29).bg.is_index(ansi_blue));
  EXPECT_TRUE(exited_with(run.stop(), 0));
  EXPECT_EQ(run.file_bytes(), data.substr(0, sent) + tagged(2, "!"));
  EXPECT_TRUE(run.terminal_restored());
}

// --- a terminal larger than the screen ---

// The harness's terminal erases and scrolls in the colour last set, as xterm does, whatever
// the description says: outside the 80 x 25 screen the terminal stays as it was, through
// scrolls in both lines' colours and a resize; inside, the row a scroll opens is blank in the
// colour of the byte that scrolled. Afterwards the shell has the whole terminal again.
struct large_case {
  const char* name;
  const char* term;
  capture_screen screen;
};
void PrintTo(const large_case& c, std::ostream* os) {
  *os << c.name;
}

class TwintapLargeTerminal : public testing::TestWithParam<large_case> {};

TEST_P(TwintapLargeTerminal, NothingIsDrawnOutsideTheScreen) {
  capture_run run("9600", {}, 40, 100, {}, {GetParam().term});
  program& p = run.prog();
  ASSERT_TRUE(run.start(key::f1, GetParam().screen));
  ASSERT_TRUE(nothing_outside_the_screen(p));
  std::string data, file;
  std::vector<int> line_of;
  struct step {
    int line;
    size_t count;
    int rows, columns;  // the terminal's size for this step
    const char* what;
  };
  const step steps[] = {
      {1, 1990, 40, 100, "a screen nearly full"},
      {2, 60, 40, 100, "a scroll by line 2's byte"},
      {2, 30, 30, 120, "the whole screen again after a resize"},
      {1, 120, 30, 120, "two scrolls by line 1's bytes"},
      {2, 45, 40, 100, "a scroll by line 2's byte after a resize"},
  };
  for (const step& s : steps) {
    SCOPED_TRACE(s.what);
    if (s.rows != p.rows() || s.columns != p.columns()) p.resize(s.rows, s.columns);
    std::string bytes;
    for (size_t i = 0; i < s.count; ++i) {
      bytes += static_cast<char>('A' + (data.size() + bytes.size()) * 7 % 26);
      line_of.push_back(s.line);
    }
    ASSERT_TRUE(run.line(s.line).write(bytes));
    data += bytes;
    file += tagged(s.line, bytes);
    text_screen screen{data, data.size()};
    // The row a scroll opened is blank in the colour of the byte that scrolled.
    const size_t scroller = (data.size() / 80) * 80 - 1;
    const int opened = data.size() >= 2000 ? line_of[scroller] : 0;
    auto tail_coloured = [&] {
      return opened == 0 || p.cell(24, 79).bg.is_index(opened == 1 ? ansi_blue : ansi_red);
    };
    ASSERT_TRUE(p.wait_for(
        [&] {
          return shows_view(p, screen, 0, 0) && tail_coloured() && nothing_outside_the_screen(p);
        },
        default_timeout, s.what))
        << nothing_outside_the_screen(p);
    // The last written cell has its line's colour.
    position at = p.cursor();
    int last_row = at.column == 0 ? at.row - 1 : at.row;
    int last_column = at.column == 0 ? 79 : at.column - 1;
    EXPECT_TRUE(p.cell(last_row, last_column).bg.is_index(s.line == 1 ? ansi_blue : ansi_red));
  }
  if (GetParam().screen == capture_screen::alternate) {
    // Given back for a stop and taken again: the screen is drawn whole, and nothing outside it.
    p.signal(SIGTSTP);
    ASSERT_TRUE(p.wait_until([&] { return p.stopped(); }, default_timeout, "the program stopped"));
    ASSERT_TRUE(p.wait_for([&] { return !p.alt_screen(); }, default_timeout, "the shell's screen"));
    p.signal(SIGCONT);
    text_screen screen{data, data.size()};
    ASSERT_TRUE(p.wait_for(
        [&] {
          return p.alt_screen() && shows_view(p, screen, 0, 0) && nothing_outside_the_screen(p);
        },
        default_timeout, "the screen taken again"))
        << nothing_outside_the_screen(p);
  }
  // Whatever the frames sent after the last look is on the screen by the time this is.
  ASSERT_TRUE(run.line(1).write("!"));
  ASSERT_TRUE(p.wait_for([&] { return p.cell(24, 5).codepoint == U'!'; }, default_timeout,
                         "line 1's last byte"));
  EXPECT_TRUE(nothing_outside_the_screen(p));

  EXPECT_TRUE(exited_with(run.stop(), 0));
  EXPECT_TRUE(same_bytes(file + tagged(1, "!"), run.file_bytes().value_or("")));
  EXPECT_TRUE(run.terminal_restored());
  EXPECT_TRUE(all_blank_and_home(p)) << p.screen_dump();
  EXPECT_TRUE(scrolls_whole_terminal(p));
}

INSTANTIATE_TEST_SUITE_P(
    Terminals, TwintapLargeTerminal,
    testing::Values(
        large_case{"xterm_256color", "TERM=xterm-256color", capture_screen::alternate},
        // No erase-character, bce or xenl in its description: the library writes blanks, and
        // the screen's last cell by an insert, which pushes a cell past the screen's edge.
        large_case{"tmux_256color", "TERM=tmux-256color", capture_screen::alternate},
        // No alternate screen: the capture is drawn on the banner's.
        large_case{"linux", "TERM=linux", capture_screen::normal}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
