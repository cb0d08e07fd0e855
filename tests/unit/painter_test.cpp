// The painter's frames, read back through a terminal emulator: every cell and the cursor as
// the video memory has them, on terminals of several kinds, with each colour sent only where
// it changes and nothing drawn outside the screen of a larger terminal.
#include "console/painter.h"

#include <gtest/gtest.h>

#include <clocale>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "console/glyphs.h"
#include "console/video.h"
#include "format/show_tagged.h"
#include "testkit/vterm_screen.h"

namespace {

using console::blank_cell;
using console::screen_columns;
using console::screen_image;
using console::screen_rows;
using console::terminal::painter;
using console::terminal::screen_caps;

constexpr uint16_t blue = 0x17 << 8;  // line 1's cells
constexpr uint16_t red = 0x47 << 8;   // line 2's

// A terminal of the given type and size with a painter that has taken it; what the painter
// sends is read by a terminal emulator.
class painted {
 public:
  painted(const char* term, int rows = screen_rows, int columns = screen_columns)
      : term_(rows, columns, nullptr) {
    std::setlocale(LC_ALL, "C.UTF-8");
    caps_ = screen_caps::load(term);
    if (!caps_) return;
    paint_.emplace(*caps_, true);
    paint_->set_terminal_size(rows, columns);
    std::string opening;
    paint_->take(opening);
    term_.feed(opening.data(), opening.size());
  }
  bool ready() const { return paint_.has_value(); }
  bool mono() const { return !caps_->colour; }

  // One frame: the bytes it sent.
  std::string frame(const screen_image& image) {
    std::string bytes;
    paint_->paint(image, bytes);
    term_.feed(bytes.data(), bytes.size());
    return bytes;
  }
  const testkit::vterm_screen& terminal() const { return term_; }

 private:
  std::optional<screen_caps> caps_;
  std::optional<painter> paint_;
  testkit::vterm_screen term_;
};

// Where the terminal does not show the image's characters, each attribute in one look of its
// own (colours and reverse video; without colours, line 2's backgrounds in reverse video and
// the rest normal), and its cursor: the first cell that differs, else empty.
std::string differs(const screen_image& image, const testkit::vterm_screen& t, bool mono) {
  std::map<int, std::string> look;
  std::map<std::string, int> attribute_of;
  for (int r = 0; r < screen_rows; ++r) {
    for (int c = 0; c < screen_columns; ++c) {
      uint16_t cell = image.cells[r][c];
      int kind = mono ? (cell >> 12 & 4) : cell >> 8;
      testkit::cell_info shown = t.cell(r, c);
      std::ostringstream as;
      if (mono)
        as << (shown.reverse ? "reverse" : "normal");
      else
        as << shown.fg << '/' << shown.bg << (shown.reverse ? "r" : "");
      auto [was, fresh] = look.try_emplace(kind, as.str());
      auto [other, first] = attribute_of.try_emplace(as.str(), kind);
      // An erased cell has no character: a blank.
      char32_t ch = shown.codepoint ? shown.codepoint : U' ';
      if (ch != console::pc_glyph(cell & 0xFF, true) || was->second != as.str() ||
          other->second != kind)
        return "cell " + std::to_string(r) + "," + std::to_string(c);
    }
  }
  if (t.cursor().row != image.row || t.cursor().column != image.column) return "cursor";
  return {};
}

// Outside the screen's 80 x 25, the first cell that is not blank in the terminal's own
// colours, else empty.
std::string drawn_outside(const testkit::vterm_screen& t) {
  for (int r = 0; r < t.rows(); ++r) {
    for (int c = 0; c < t.columns(); ++c) {
      if (r < screen_rows && c < screen_columns) continue;
      testkit::cell_info shown = t.cell(r, c);
      if ((shown.codepoint && shown.codepoint != U' ') || !shown.bg.is_default() || shown.reverse)
        return "cell " + std::to_string(r) + "," + std::to_string(c);
    }
  }
  return {};
}

screen_image blank_screen() {
  screen_image image;
  std::fill(&image.cells[0][0], &image.cells[0][0] + screen_rows * screen_columns, blank_cell);
  image.row = image.column = 0;
  return image;
}

// Cells from (row, column) on, the cursor after them.
void put(screen_image& image, int row, int column, uint16_t colour, const std::string& text) {
  for (char ch : text)
    image.cells[row][column++] = static_cast<uint16_t>(colour | static_cast<uint8_t>(ch));
  image.row = row;
  image.column = column;
}

struct terminal_case {
  const char* term;
  int rows, columns;
};
void PrintTo(const terminal_case& t, std::ostream* os) {
  *os << t.term << ' ' << t.columns << 'x' << t.rows;
}

// Both lines through the video memory as the capture loop shows them, caret pairs and
// scrolling included, frame after frame: every screen as the video memory has it, and a
// larger terminal blank outside it, whatever colour the frames leave set (the emulator
// erases and scrolls in it).
class PainterOnTerminal : public testing::TestWithParam<terminal_case> {};

TEST_P(PainterOnTerminal, ShowsEveryFrameAndNothingOutsideTheScreen) {
  const terminal_case& t = GetParam();
  painted p(t.term, t.rows, t.columns);
  ASSERT_TRUE(p.ready());
  console::video_memory vm;
  console::install_video(&vm);
  screen_image image;
  uint32_t seed = 7;
  // Over two screenfuls, in frames of 16 bytes a line.
  for (int frame = 0; frame < 120; ++frame) {
    for (int k = 0; k < 32; ++k) {
      seed = seed * 1103515245 + 12345;
      format::show_tagged(static_cast<uint8_t>((seed >> 16 & 0x7F) | (k & 1) << 7), nullptr);
    }
    vm.take_changes(image);
    p.frame(image);
    ASSERT_EQ(differs(image, p.terminal(), p.mono()), "") << "after frame " << frame;
    ASSERT_EQ(drawn_outside(p.terminal()), "") << "after frame " << frame;
  }
  console::install_video(nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Terminals, PainterOnTerminal,
    testing::Values(terminal_case{"xterm-256color", 25, 80}, terminal_case{"linux", 25, 80},
                    terminal_case{"screen", 25, 80}, terminal_case{"tmux-256color", 25, 80},
                    // Without a scroll region, and wrapping at once at the last cell.
                    terminal_case{"ansi", 25, 80},
                    // Without colours: reverse video, and standout's end without a reset.
                    terminal_case{"vt100", 25, 80}, terminal_case{"xterm-mono", 25, 80},
                    terminal_case{"xterm-256color", 40, 100},
                    terminal_case{"xterm-256color", 25, 100}, terminal_case{"ansi", 40, 100}),
    [](const auto& info) {
      std::string name = info.param.term;
      std::replace(name.begin(), name.end(), '-', '_');
      return name + "_" + std::to_string(info.param.columns) + "x" +
             std::to_string(info.param.rows);
    });

// The sequences as a terminal takes them: in the PC's colour order, without the padding a
// library would time; no screen where the cursor cannot be placed.
TEST(ScreenCaps, ReadsTheDescriptionAsTheTerminalTakesIt) {
  std::optional<screen_caps> xterm = screen_caps::load("xterm-256color");
  ASSERT_TRUE(xterm);
  EXPECT_TRUE(xterm->colour && xterm->colours16 && xterm->erases_in_colour);
  EXPECT_EQ(xterm->cup[0][0], "\x1b[1;1H");
  EXPECT_EQ(xterm->cup[24][79], "\x1b[25;80H");
  EXPECT_EQ(xterm->fg[1], "\x1b[34m");   // PC blue
  EXPECT_EQ(xterm->fg[12], "\x1b[91m");  // PC light red
  EXPECT_EQ(xterm->bg[4], "\x1b[41m");   // PC red
  EXPECT_EQ(xterm->ech[5], "\x1b[5X");
  EXPECT_EQ(xterm->region(0, 24), "\x1b[1;25r");

  std::optional<screen_caps> vt100 = screen_caps::load("vt100");
  ASSERT_TRUE(vt100);
  EXPECT_FALSE(vt100->colour);
  EXPECT_EQ(vt100->reverse, "\x1b[7m");
  EXPECT_EQ(vt100->cup[2][3], "\x1b[3;4H");
  EXPECT_EQ(vt100->fg[1], "");

  // Eight colours: a bright foreground is the colour with bold.
  std::optional<screen_caps> linux_console = screen_caps::load("linux");
  ASSERT_TRUE(linux_console);
  EXPECT_FALSE(linux_console->colours16);
  EXPECT_EQ(linux_console->fg[12], "\x1b[31m");

  EXPECT_FALSE(screen_caps::load("dumb"));
  EXPECT_FALSE(screen_caps::load("no-such-terminal-here"));
}

// The terminal keeps the colours last set: a frame sends a colour only where it changes.
TEST(PainterColours, SentOnlyWhereTheyChange) {
  painted p("xterm-256color");
  ASSERT_TRUE(p.ready());
  screen_image image = blank_screen();
  p.frame(image);
  struct step {
    const char* name;
    uint16_t colour;
    const char* text;
    const char* sent;  // the colour the frame sends, nullptr for none
  };
  const step steps[] = {
      {"line 1", blue, "ab", "\x1b[44m"},       {"more of line 1", blue, "cd", nullptr},
      {"line 2", red, "EF", "\x1b[41m"},        {"more of line 2", red, "GH", nullptr},
      {"line 1 again", blue, "ij", "\x1b[44m"},
  };
  int column = 0;
  for (const step& s : steps) {
    SCOPED_TRACE(s.name);
    put(image, 0, column, s.colour, s.text);
    column += 2;
    std::string bytes = p.frame(image);
    if (s.sent) {
      EXPECT_NE(bytes.find(s.sent), std::string::npos) << bytes;
      EXPECT_EQ(bytes.find(s.sent), bytes.rfind(s.sent)) << bytes;
    } else {
      EXPECT_EQ(bytes.find('m'), std::string::npos) << bytes;
    }
    EXPECT_EQ(differs(image, p.terminal(), false), "");
  }
  // A frame that changes nothing sends nothing but the cursor, where it moved.
  EXPECT_EQ(p.frame(image), "");
}

// The lines taking turns cell by cell: each line's cells go in one colour, stepping over the
// other's, in fewer bytes than a colour change at every cell.
TEST(PainterColours, TakingTurnsCostsLessThanAChangeACell) {
  painted p("xterm-256color");
  ASSERT_TRUE(p.ready());
  screen_image image = blank_screen();
  p.frame(image);
  for (int c = 0; c < 40; ++c)
    image.cells[3][c] = static_cast<uint16_t>((c % 2 ? red : blue) | ('a' + c % 26));
  image.row = 3;
  image.column = 40;
  std::string bytes = p.frame(image);
  EXPECT_EQ(differs(image, p.terminal(), false), "");
  // A change of background is five bytes, a character one.
  EXPECT_LT(bytes.size(), 40u * 6);
}

}  // namespace

namespace {

// The terminal's last cell: a terminal that wraps at once would scroll as it is written, so
// it is written one cell to the left and pushed into place by an insert, or with the margins
// off; one that waits to wrap takes it as it is.
TEST(PainterCorner, TheLastCellScrollsNoTerminal) {
  struct corner_case {
    const char* term;
    const char* sent;  // what the frame must send; nullptr: the cell written in place
  };
  for (const corner_case& t :
       {corner_case{"ansi", "Z\x1b[D\x1b[1@"}, corner_case{"xterm-256color", nullptr}}) {
    SCOPED_TRACE(t.term);
    painted p(t.term);
    ASSERT_TRUE(p.ready());
    screen_image image = blank_screen();
    p.frame(image);
    image.cells[24][78] = static_cast<uint16_t>(blue | 'Y');
    image.cells[24][79] = static_cast<uint16_t>(blue | 'Z');
    std::string bytes = p.frame(image);
    EXPECT_EQ(differs(image, p.terminal(), p.mono()), "");
    if (t.sent)
      EXPECT_NE(bytes.find(t.sent), std::string::npos) << bytes;
    else
      EXPECT_NE(bytes.find("YZ"), std::string::npos) << bytes;
  }
}

}  // namespace
