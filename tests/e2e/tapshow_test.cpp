// tapshow end to end: the command line, the colour screen with its pauses read back through
// libvterm, the keys at a wait, and the plain mode when standard output is not a terminal.
#include <signal.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testkit/capture_run.h"
#include "testkit/gtest.h"
#include "testkit/screen_model.h"

namespace e2e {
namespace {

using namespace testkit;

using namespace std::string_literals;

const std::string usage = "\nDisplay Protocol Analyser data file: TAPSHOW <source.ext>\n";

// What reaches a terminal for a message printed in text mode.
std::string on_terminal(std::string_view text) {
  std::string out;
  for (char c : text) out += c == '\n' ? "\r\n"s : std::string(1, c);
  return out;
}

// A write's character as the terminal shows it: the PC font's 0x7F is a house.
std::string glyph(uint8_t ch) {
  return ch == 0x7F ? utf8(house) : std::string(1, static_cast<char>(ch));
}

// The 80 x 25 text screen after the first k writes as the terminal shows it: each cell's
// glyph, and the line whose colour it has (0: black).
struct picture {
  struct cell {
    std::string ch;  // empty: blank
    int line = 0;    // colour: 0 black, else the line's
  };
  cell cells[25][80];

  std::string row_text(int r) const {
    std::string s;
    for (const cell& c : cells[r]) s += c.ch.empty() ? " " : c.ch;
    return s.erase(s.find_last_not_of(' ') + 1);
  }
};

picture after_writes(const std::vector<shown_cell>& w, size_t k) {
  screen_model screen = screen_after(w, k);
  picture pic;
  for (int r = 0; r < 25; ++r)
    for (int c = 0; c < 80; ++c) {
      uint8_t ch = screen.character(r, c);
      int background = screen.background_of(r, c);
      pic.cells[r][c] = {ch == ' ' ? "" : glyph(ch), background == 1 ? 1 : background == 4 ? 2 : 0};
    }
  return pic;
}

bool shows_text(const program& p, const picture& pic) {
  for (int r = 0; r < 25; ++r)
    if (p.row_text(r) != pic.row_text(r)) return false;
  return true;
}

// The colour of every cell that a line has coloured, written or blank.
testing::AssertionResult shows_colours(const program& p, const picture& pic) {
  for (int r = 0; r < 25; ++r)
    for (int c = 0; c < 80; ++c) {
      const picture::cell& want = pic.cells[r][c];
      if (want.line == 0) continue;
      colour bg = p.cell(r, c).bg;
      if (!bg.is_index(want.line == 1 ? ansi_blue : ansi_red))
        return testing::AssertionFailure()
               << "cell " << r << "," << c << " of line " << want.line << " has background " << bg;
    }
  return testing::AssertionSuccess();
}

class tapshow_run {
 public:
  explicit tapshow_run(std::string_view bytes, int rows = 25, int columns = 80) {
    write_file(file(), bytes);
    launch how;
    how.args = {file()};
    how.rows = rows;
    how.columns = columns;
    prog_ = std::make_unique<program>(binary("tapshow"), how);
  }
  std::string file() const { return dir_.file("cap.bin"); }
  program& prog() { return *prog_; }

  testing::AssertionResult wait_picture(const picture& pic, std::string_view what) {
    return prog_->wait_for([&] { return prog_->alt_screen() && shows_text(*prog_, pic); },
                           default_timeout, what);
  }
  testing::AssertionResult terminal_restored() {
    if (auto r = same_modes(prog_->termios_before(), prog_->termios_now()); !r) return r;
    if (prog_->alt_screen()) return testing::AssertionFailure() << "still on the alternate screen";
    if (!prog_->cursor_visible()) return testing::AssertionFailure() << "the cursor is hidden";
    return testing::AssertionSuccess();
  }

 private:
  scratch_dir dir_;
  std::unique_ptr<program> prog_;
};

// Printable bytes, rows alternately from line 1 and line 2.
std::string printable(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i)
    s += static_cast<char>((0x21 + (i * 7) % 94) | ((i / 80) % 2 ? 0x80 : 0));
  return s;
}

// Cells up to the last one written.
size_t cells_shown(const program& p) {
  std::string run = p.screen_run();
  run.erase(run.find_last_not_of(' ') + 1);
  size_t n = 0;
  for (unsigned char c : run) n += (c & 0xC0) != 0x80;
  return n;
}

// --- the command line ---

struct failure_case {
  const char* name;
  std::vector<std::string> args;  // "{dir}" stands for a scratch directory
  std::string message;            // %s: the first argument
  int status;
};
void PrintTo(const failure_case& c, std::ostream* os) {
  *os << c.name;
}

class TapshowFailure : public testing::TestWithParam<failure_case> {};

// The failures before the screen set-up leave the terminal untouched: the message is all
// that reaches it.
TEST_P(TapshowFailure, PrintsItsMessageAndEnds) {
  const failure_case& c = GetParam();
  scratch_dir dir;
  launch how;
  for (const std::string& a : c.args) how.args.push_back(a == "{dir}" ? dir.path() : a);
  std::string message = c.message;
  if (auto at = message.find("%s"); at != std::string::npos) message.replace(at, 2, how.args.at(0));
  program p(binary("tapshow"), how);
  EXPECT_TRUE(exited_with(p.wait_exit(), c.status));
  EXPECT_EQ(p.raw_output(), on_terminal(message));
  EXPECT_TRUE(same_modes(p.termios_before(), p.termios_now()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TapshowFailure,
    testing::Values(
        failure_case{"NoArgument", {}, usage, 1},
        failure_case{"TwoArguments", {"a.cap", "b.cap"}, usage, 1},
        failure_case{"NoSuchFile", {"/nonexistent/cap.bin"}, "\nFailed to open input file %s\n", 1},
        failure_case{"NoSuchRelativeFile", {"missing.cap"}, "\nFailed to open input file %s\n", 1},
        failure_case{"Directory", {"{dir}"}, "\nFailed to open input file %s\n", 1}),
    [](const auto& info) { return std::string(info.param.name); });

// A read that fails while the file is shown (the process's own memory at address 0, which is
// never mapped): the screen is given back before the message.
TEST(TapshowReadFailure, EndsWithStatus2AndTheTerminalRestored) {
  launch how;
  how.args = {"/proc/self/mem"};
  program p(binary("tapshow"), how);
  EXPECT_TRUE(exited_with(p.wait_exit(), 2));
  EXPECT_TRUE(
      p.raw_output().ends_with(on_terminal("\nFailed to read input file /proc/self/mem\n")));
  EXPECT_EQ(p.row_text(1), "Failed to read input file /proc/self/mem");
  EXPECT_FALSE(p.alt_screen());
  EXPECT_TRUE(p.cursor_visible());
  EXPECT_TRUE(same_modes(p.termios_before(), p.termios_now()));
}

// --- the colour screen ---

TEST(TapshowScreen, EmptyFileShowsTheBlankScreenUntilAKey) {
  tapshow_run run("");
  program& p = run.prog();
  ASSERT_TRUE(run.wait_picture(picture{}, "the blank colour screen"));
  EXPECT_TRUE(p.running());
  p.send("k");
  EXPECT_TRUE(exited_with(p.wait_exit(), 0));
  EXPECT_TRUE(run.terminal_restored());
  EXPECT_TRUE(screen_blank(p));
  EXPECT_EQ(p.cursor().row, 0);
  EXPECT_EQ(p.cursor().column, 0);
}

struct render_case {
  const char* name;
  std::string bytes;
  std::string shows;  // the screen as one run, UTF-8
};
void PrintTo(const render_case& c, std::ostream* os) {
  *os << c.name;
}

class TapshowRendering : public testing::TestWithParam<render_case> {};

// Every byte is drawn to the last, each on its line's colour; the file has no byte that ends
// it early, and its line ends start no new screen line.
TEST_P(TapshowRendering, ShowsEveryByteInCaretNotation) {
  const render_case& c = GetParam();
  tapshow_run run(c.bytes);
  program& p = run.prog();
  std::vector<shown_cell> w = cells_of(c.bytes);
  picture pic = after_writes(w, w.size());
  ASSERT_TRUE(run.wait_picture(pic, "the file's bytes"));
  std::string run_text;
  for (const shown_cell& cell : w) run_text += glyph(cell.ch);
  EXPECT_EQ(run_text, c.shows);  // the model agrees with the case as written
  EXPECT_TRUE(p.screen_run().starts_with(c.shows));
  EXPECT_TRUE(shows_colours(p, pic));
  EXPECT_EQ(p.cell(0, 0).width, 1);
  EXPECT_TRUE(p.running());
  p.send("k");
  EXPECT_TRUE(exited_with(p.wait_exit(), 0));
  EXPECT_TRUE(run.terminal_restored());
}

INSTANTIATE_TEST_SUITE_P(
    Files, TapshowRendering,
    testing::Values(render_case{"SubAndLineEnds", "AB\r\n\x1A\r\nCD\x1A\x1A", "AB^M^J^Z^M^JCD^Z^Z"},
                    render_case{"LineEndsOfLine2", "\xCF\xCB\x8D\x8A", "OK^M^J"},
                    render_case{"FFIsARedHouse", "\xFF", "\u2302"},
                    render_case{"FFDoesNotEndTheFile",
                                "a\xFF\xFF"
                                "b\x7F",
                                "a\u2302\u2302b\u2302"},
                    render_case{"NulOnBothLines", "\x00\x80"s, "^@^@"},
                    render_case{"LettersOnBothLines", "A\xC1^@", "AA^@"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TapshowPaging, Exactly1999WritesFillAllButTheLastCellWithNoPause) {
  std::string bytes = printable(1999);
  tapshow_run run(bytes);
  program& p = run.prog();
  picture pic = after_writes(cells_of(bytes), 1999);
  ASSERT_TRUE(run.wait_picture(pic, "1999 cells"));
  EXPECT_EQ(p.row_text(24).size(), 79u);
  EXPECT_TRUE(shows_colours(p, pic));
  p.send("k");  // the final wait, not a pause
  EXPECT_TRUE(exited_with(p.wait_exit(), 0));
  EXPECT_TRUE(run.terminal_restored());
}

TEST(TapshowPaging, Write2000WaitsForAKeyThenScrollsOneLine) {
  std::string bytes = printable(2000);
  bytes.back() = static_cast<char>(bytes.back() | 0x80);  // red at the end of a blue row
  tapshow_run run(bytes);
  program& p = run.prog();
  std::vector<shown_cell> w = cells_of(bytes);
  picture paused = after_writes(w, 1999);
  ASSERT_TRUE(run.wait_picture(paused, "the pause after 1999 writes"));
  EXPECT_TRUE(shows_colours(p, paused));
  EXPECT_TRUE(p.running());

  p.send("k");
  picture scrolled = after_writes(w, 2000);
  ASSERT_TRUE(run.wait_picture(scrolled, "byte 2000 and the scroll"));
  // The new bottom row is blank in the colour of the byte that scrolled.
  EXPECT_EQ(scrolled.cells[24][0].line, 2);
  EXPECT_TRUE(p.cell(24, 0).bg.is_index(ansi_red));
  EXPECT_TRUE(p.cell(23, 78).bg.is_index(ansi_blue));
  EXPECT_TRUE(p.cell(23, 79).bg.is_index(ansi_red));
  EXPECT_TRUE(shows_colours(p, scrolled));
  EXPECT_TRUE(p.running());

  p.send("k");
  EXPECT_TRUE(exited_with(p.wait_exit(), 0));
  EXPECT_TRUE(run.terminal_restored());
}

// xterm erases and scrolls in the colour last set: on a larger terminal each page scrolls in
// both lines' colours, and outside the 80 x 25 screen the terminal stays as it was. The shell
// has the whole terminal again afterwards.
TEST(TapshowPaging, NothingIsDrawnOutsideTheScreenOfALargerTerminal) {
  std::string bytes = printable(4001);
  tapshow_run run(bytes, 40, 100);
  program& p = run.prog();
  std::vector<shown_cell> w = cells_of(bytes);
  for (size_t shown : {1999u, 3999u, 4001u}) {
    picture pic = after_writes(w, shown);
    ASSERT_TRUE(p.wait_for(
        [&] {
          return p.alt_screen() && shows_text(p, pic) && shows_colours(p, pic) &&
                 nothing_outside_the_screen(p);
        },
        default_timeout, std::to_string(shown) + " writes, and nothing outside the screen"))
        << nothing_outside_the_screen(p) << "\n"
        << shows_colours(p, pic);
    p.send("k");
  }
  EXPECT_TRUE(exited_with(p.wait_exit(), 0));
  EXPECT_TRUE(run.terminal_restored());
  EXPECT_TRUE(scrolls_whole_terminal(p));
}

// 1000 control bytes make 2000 writes: the pause falls between the caret and the character
// of the last byte.
TEST(TapshowPaging, PauseFallsBetweenCaretAndCharacter) {
  std::string bytes(1000, '\r');
  tapshow_run run(bytes);
  program& p = run.prog();
  std::vector<shown_cell> w = cells_of(bytes);
  picture paused = after_writes(w, 1999);
  ASSERT_TRUE(run.wait_picture(paused, "999 pairs and a caret"));
  EXPECT_TRUE(p.row_text(24).ends_with("^M^"));
  EXPECT_TRUE(p.running());
  p.send("k");
  ASSERT_TRUE(run.wait_picture(after_writes(w, 2000), "the last M and the scroll"));
  EXPECT_TRUE(p.row_text(23).ends_with("^M^M"));
  EXPECT_EQ(p.row_text(24), "");
  EXPECT_TRUE(p.cell(24, 0).bg.is_index(ansi_blue));
  p.send("k");
  EXPECT_TRUE(exited_with(p.wait_exit(), 0));
  EXPECT_TRUE(run.terminal_restored());
}

TEST(TapshowPaging, EveryFurther2000thWritePausesAgain) {
  std::string bytes = printable(4001);
  tapshow_run run(bytes);
  program& p = run.prog();
  std::vector<shown_cell> w = cells_of(bytes);
  for (size_t pause : {1999u, 3999u}) {
    ASSERT_TRUE(run.wait_picture(after_writes(w, pause),
                                 "the pause after " + std::to_string(pause) + " writes"));
    EXPECT_TRUE(p.running());
    p.send("k");
  }
  ASSERT_TRUE(run.wait_picture(after_writes(w, 4001), "all 4001 writes"));
  p.send("k");
  EXPECT_TRUE(exited_with(p.wait_exit(), 0));
}

// A key the PC has no character for (a function, cursor or editing key, Alt with a key, a
// character outside its code page, a sequence with no name) gives getch two codes, so one
// press ends two waits; every other key gives one code and ends one.
struct paging_key {
  const char* name;
  std::string bytes;
  int waits;  // the waits one press ends
};
void PrintTo(const paging_key& k, std::ostream* os) {
  *os << k.name;
}

const paging_key paging_keys[] = {
    {"F1", std::string(key::f1), 2},
    {"CtrlShiftF1", "\x1b[1;6P", 2},
    {"Up", std::string(key::up), 2},
    {"AltX", "\x1bx", 2},
    {"CharacterOutsideTheCodePage", "\xE4\xB8\xAD", 2},
    {"Euro", "\xE2\x82\xAC", 2},
    {"UnknownSequence", "\x1b[99~", 2},
    {"Letter", "k", 1},
    {"EAcute", "\xC3\xA9", 1},
    {"Enter", std::string(key::enter), 1},
};

class TapshowPagingKey : public testing::TestWithParam<paging_key> {};

TEST_P(TapshowPagingKey, OnePressEndsAsManyWaitsAsItGivesCodes) {
  const paging_key& k = GetParam();
  std::string bytes = printable(4001);
  tapshow_run run(bytes);
  program& p = run.prog();
  std::vector<shown_cell> w = cells_of(bytes);
  ASSERT_TRUE(run.wait_picture(after_writes(w, 1999), "the first pause"));
  p.send(k.bytes);
  if (k.waits == 1) {
    ASSERT_TRUE(run.wait_picture(after_writes(w, 3999), "the second pause"));
    p.send("k");
  }
  // Past the second pause with no other key.
  ASSERT_TRUE(run.wait_picture(after_writes(w, 4001), "all 4001 writes"));
  EXPECT_TRUE(p.running());
  p.send("k");
  EXPECT_TRUE(exited_with(p.wait_exit(), 0));
  EXPECT_TRUE(run.terminal_restored());
}

INSTANTIATE_TEST_SUITE_P(Keys, TapshowPagingKey, testing::ValuesIn(paging_keys),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TapshowKeys, CtrlCAtAPauseEndsBySigintWithTheTerminalRestored) {
  std::string bytes = printable(2500);
  tapshow_run run(bytes);
  program& p = run.prog();
  ASSERT_TRUE(run.wait_picture(after_writes(cells_of(bytes), 1999), "the pause"));
  p.send(key::ctrl_c);
  EXPECT_TRUE(killed_by(p.wait_exit(), SIGINT));
  EXPECT_TRUE(run.terminal_restored());
}

// What twintap showed live, tapshow shows from the file: same cells, same colours.
TEST(TapshowReplay, ShowsACaptureAsTheLiveDisplayShowedIt) {
  capture_run capture;
  program& live = capture.prog();
  ASSERT_TRUE(capture.start());
  std::string traffic[] = {"ATZ\r", "\r\nOK\r\n", "ATDT555\x7F\r", "\r\nCONNECT 9600\r\n"};
  size_t cells = 0;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(capture.line(i % 2 + 1).write(traffic[i]));
    for (unsigned char b : traffic[i]) cells += b < 0x20 ? 2 : 1;
    ASSERT_TRUE(live.wait_for([&] { return cells_shown(live) >= cells; }, default_timeout,
                              "the traffic so far"));
  }
  struct seen {
    std::string text;
    std::vector<colour> bg;
  } shown;
  for (int r = 0; r < 25; ++r) shown.text += live.row_text(r) + "\n";
  for (size_t i = 0; i < cells; ++i) shown.bg.push_back(live.cell(i / 80, i % 80).bg);
  ASSERT_TRUE(exited_with(capture.stop(), 0));

  launch how;
  how.args = {capture.file()};
  program replay(binary("tapshow"), how);
  ASSERT_TRUE(replay.wait_for(
      [&] {
        std::string text;
        for (int r = 0; r < 25; ++r) text += replay.row_text(r) + "\n";
        return replay.alt_screen() && text == shown.text;
      },
      default_timeout, "the live screen again"));
  for (size_t i = 0; i < cells; ++i) {
    colour bg = replay.cell(i / 80, i % 80).bg;
    EXPECT_EQ(bg.type, shown.bg[i].type) << "cell " << i;
    EXPECT_EQ(bg.index, shown.bg[i].index) << "cell " << i;
  }
  replay.send("k");
  EXPECT_TRUE(exited_with(replay.wait_exit(), 0));
}

// --- the plain mode ---

struct plain_case {
  const char* name;
  std::string bytes;
};
void PrintTo(const plain_case& c, std::ostream* os) {
  *os << c.name;
}

class TapshowPlain : public testing::TestWithParam<plain_case> {};

// Standard output not a terminal and standard input at its end: the caret text (0x7F as the
// font's glyph, in the UTF-8 locale), and the waits end at once.
TEST_P(TapshowPlain, WritesTheCaretTextAndRunsThrough) {
  scratch_dir dir;
  write_file(dir.file("cap.bin"), GetParam().bytes);
  launch how;
  how.args = {dir.file("cap.bin")};
  piped_result r = run_piped(binary("tapshow"), how);
  EXPECT_TRUE(exited_with(r.exit, 0));
  std::string want;
  for (const shown_cell& w : cells_of(GetParam().bytes)) want += glyph(w.ch);
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(Files, TapshowPlain,
                         testing::Values(plain_case{"Empty", ""},
                                         plain_case{"Small",
                                                    "AT\r\xCF\xCB\x8D\x8A\x1A\x00 x\x7F\xFF"s},
                                         plain_case{"PastTwoPauses", printable(4500)}),
                         [](const auto& info) { return std::string(info.param.name); });

// With standard input a terminal, the plain mode still pauses every 2000 writes: standard
// output, a file here, holds exactly the first 1999 writes until a key.
TEST(TapshowPlainOnATerminal, PausesEvery2000Writes) {
  scratch_dir dir;
  std::string bytes = printable(2100);
  write_file(dir.file("cap.bin"), bytes);
  launch how;
  how.args = {"-c", "exec \"$0\" \"$1\" > \"$2\"", binary("tapshow"), dir.file("cap.bin"),
              dir.file("out.txt")};
  program p("/bin/sh", how);
  auto out_size = [&] { return read_file(dir.file("out.txt")).value_or("").size(); };
  ASSERT_TRUE(p.wait_until([&] { return out_size() >= 1999; }, default_timeout,
                           "1999 writes in the output"));
  std::string text;
  for (const shown_cell& w : cells_of(bytes)) text += glyph(w.ch);
  EXPECT_EQ(read_file(dir.file("out.txt")), text.substr(0, 1999));
  EXPECT_TRUE(p.running());
  p.send("k");
  ASSERT_TRUE(p.wait_until([&] { return out_size() >= 2100; }, default_timeout,
                           "all writes in the output"));
  EXPECT_TRUE(p.running());
  p.send("k");
  EXPECT_TRUE(exited_with(p.wait_exit(), 0));
  EXPECT_EQ(read_file(dir.file("out.txt")), text);
  EXPECT_TRUE(same_modes(p.termios_before(), p.termios_now()));
}

}  // namespace
}  // namespace e2e
