// The painter's frames, read back through a terminal emulator: a frame that sends one
// rendition's cells first and the others' after shows what the same frame sent left to right
// shows, in fewer bytes where the renditions alternate.
#include "console/painter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <map>
#include <optional>
#include <sstream>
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

constexpr uint16_t blue = 0x17 << 8;  // line 1's cells
constexpr uint16_t red = 0x47 << 8;   // line 2's

// A terminal of the given type behind the terminal library, as the terminal's owner opens
// it, with a painter; what the painter sends is read by a terminal emulator.
class painted {
 public:
  painted(const char* term, bool in_order) {
    std::setlocale(LC_ALL, "C.UTF-8");
    if (pipe(out_) != 0) return;
    fcntl(out_[0], F_SETFL, O_NONBLOCK);
    fcntl(out_[1], F_SETPIPE_SZ, 1 << 20);
    library_ = fdopen(out_[1], "w");
    keys_ = std::fopen("/dev/null", "r");
    setenv("LINES", "25", 1);
    setenv("COLUMNS", "80", 1);
    screen_ = newterm(term, library_, keys_);
    if (screen_ == nullptr) return;
    set_term(screen_);
    endwin();
    doupdate();
    attr_t mono = 0;
    if (!has_colors() || start_color() != OK) mono = A_REVERSE;
    paint_.emplace(true, mono, in_order);
    std::string opening;
    take(opening);
    term_.feed(opening.data(), opening.size());
  }
  ~painted() {
    if (screen_) {
      set_term(screen_);
      endwin();
      delscreen(screen_);
    }
    if (library_) std::fclose(library_);
    if (keys_) std::fclose(keys_);
    close(out_[0]);
  }
  bool ready() const { return paint_.has_value(); }

  // One frame: the bytes it sent.
  std::string frame(const screen_image& image) {
    set_term(screen_);
    paint_->paint(image);
    std::string bytes;
    take(bytes);
    paint_->tidy(bytes, 0);
    term_.feed(bytes.data(), bytes.size());
    return bytes;
  }
  const testkit::vterm_screen& terminal() const { return term_; }

 private:
  void take(std::string& bytes) {
    std::fflush(library_);
    char block[16384];
    for (ssize_t n; (n = read(out_[0], block, sizeof block)) > 0;)
      bytes.append(block, static_cast<size_t>(n));
  }

  int out_[2] = {-1, -1};
  std::FILE* library_ = nullptr;
  std::FILE* keys_ = nullptr;
  SCREEN* screen_ = nullptr;
  std::optional<console::terminal::painter> paint_;
  testkit::vterm_screen term_{25, 80, nullptr};
};

// Every cell (character, colours, reverse video) and the cursor, as one text to compare.
std::string seen(const testkit::vterm_screen& t) {
  std::ostringstream out;
  for (int r = 0; r < t.rows(); ++r) {
    out << r << ':';
    for (int c = 0; c < t.columns(); ++c) {
      testkit::cell_info cell = t.cell(r, c);
      out << ' ' << static_cast<uint32_t>(cell.codepoint) << ' ' << cell.fg << '/' << cell.bg
          << (cell.reverse ? "r" : "");
    }
    out << '\n';
  }
  out << "cursor " << t.cursor().row << ',' << t.cursor().column
      << (t.cursor_visible() ? " shown" : " hidden");
  return out.str();
}

// Where the terminal does not show the image's characters, each attribute in one look of its
// own (colours and reverse video, as seen() writes them), and its cursor: the first cell that
// differs, else empty.
std::string differs(const screen_image& image, const testkit::vterm_screen& t) {
  std::map<int, std::string> look;
  std::map<std::string, int> attribute_of;
  for (int r = 0; r < screen_rows; ++r) {
    for (int c = 0; c < screen_columns; ++c) {
      uint16_t cell = image.cells[r][c];
      testkit::cell_info shown = t.cell(r, c);
      std::ostringstream as;
      as << shown.fg << '/' << shown.bg << (shown.reverse ? "r" : "");
      auto [was, fresh] = look.try_emplace(cell >> 8, as.str());
      auto [other, first] = attribute_of.try_emplace(as.str(), cell >> 8);
      // An erased cell has no character: a blank.
      char32_t ch = shown.codepoint ? shown.codepoint : U' ';
      if (ch != console::pc_glyph(cell & 0xFF, true) || was->second != as.str() ||
          other->second != cell >> 8)
        return "cell " + std::to_string(r) + "," + std::to_string(c);
    }
  }
  if (t.cursor().row != image.row || t.cursor().column != image.column) return "cursor";
  return {};
}

screen_image blank_screen() {
  screen_image image;
  std::fill(&image.cells[0][0], &image.cells[0][0] + screen_rows * screen_columns, blank_cell);
  image.row = image.column = 0;
  return image;
}

// Cells from (row, column) on, wrapping at the row's end, taking turns between the lines as
// both lines streaming do; a caret pair keeps its two cells on its line.
void put(screen_image& image, int& row, int& column, uint16_t colour, const std::string& text) {
  for (char ch : text) {
    image.cells[row][column] = static_cast<uint16_t>(colour | static_cast<uint8_t>(ch));
    if (++column == screen_columns) {
      column = 0;
      row = (row + 1) % screen_rows;
    }
  }
  image.row = row;
  image.column = column;
}

struct frame_case {
  const char* name;
  int row, column;  // where the first frame's cells begin
  // Each frame's pieces, taking turns: line 1, line 2, line 1 ...
  std::vector<std::vector<std::string>> frames;
};
void PrintTo(const frame_case& f, std::ostream* os) {
  *os << f.name;
}

// Both painters draw the same frames; after each the two terminals show the same. Where the
// lines take turns cell by cell the frames sent by rendition are the shorter.
class PainterOrder : public testing::TestWithParam<frame_case> {};

TEST_P(PainterOrder, ShowsWhatTheFramesInOrderShow) {
  const frame_case& f = GetParam();
  painted by_rendition("xterm-256color", false);
  painted in_order("xterm-256color", true);
  ASSERT_TRUE(by_rendition.ready() && in_order.ready());
  screen_image image = blank_screen();
  int row = f.row, column = f.column;
  image.row = row;
  image.column = column;
  size_t sent = 0, sent_in_order = 0;
  for (size_t k = 0; k < f.frames.size(); ++k) {
    for (size_t i = 0; i < f.frames[k].size(); ++i)
      put(image, row, column, i % 2 ? red : blue, f.frames[k][i]);
    sent += by_rendition.frame(image).size();
    sent_in_order += in_order.frame(image).size();
    ASSERT_EQ(seen(by_rendition.terminal()), seen(in_order.terminal())) << "after frame " << k;
  }
  EXPECT_LT(sent, sent_in_order);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, PainterOrder,
    testing::Values(
        frame_case{"AlternatingRun", 3, 0, {{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}}},
        frame_case{"CaretPairs",
                   3,
                   10,
                   {{"^A", "b", "^C", "^D", "e", "^F", "g", "h", "^I"}, {"j", "^K", "l", "m"}}},
        // The row's last cell: the cursor waits there to wrap, and the next frame goes on in
        // the next row.
        frame_case{"RunEndingAtColumn80",
                   5,
                   70,
                   {{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}, {"k", "l", "m", "n"}}},
        frame_case{"RunAcrossRows",
                   5,
                   74,
                   {{"a", "b", "c", "d", "^E", "f", "g", "^H", "i", "j", "k"}, {"l", "m"}}},
        // The bottom-right cell, which the library writes its own way.
        frame_case{"RunAtTheBottomRight", 24, 72, {{"a", "b", "c", "d", "e", "f", "g", "^H"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Both lines through the video memory as the capture loop shows them, caret pairs and
// scrolling included, frame after frame, on terminals of several kinds: every screen as the
// frames in order leave it.
TEST(PainterOrder, ScreenfulsOfBothLinesShowAsInOrder) {
  for (const char* term : {"xterm-256color", "linux", "screen"}) {
    SCOPED_TRACE(term);
    painted by_rendition(term, false);
    painted in_order(term, true);
    ASSERT_TRUE(by_rendition.ready() && in_order.ready());
    console::video_memory vm;
    console::install_video(&vm);
    screen_image image;
    uint32_t seed = 7;
    size_t sent = 0, sent_in_order = 0;
    // Over two screenfuls, in frames of 16 bytes a line.
    for (int frame = 0; frame < 120; ++frame) {
      for (int k = 0; k < 32; ++k) {
        seed = seed * 1103515245 + 12345;
        format::show_tagged(static_cast<uint8_t>((seed >> 16 & 0x7F) | (k & 1) << 7), nullptr);
      }
      vm.take_changes(image);
      sent += by_rendition.frame(image).size();
      sent_in_order += in_order.frame(image).size();
      ASSERT_EQ(seen(by_rendition.terminal()), seen(in_order.terminal()))
          << "after frame " << frame;
      ASSERT_EQ(differs(image, in_order.terminal()), "") << "after frame " << frame;
    }
    console::install_video(nullptr);
    EXPECT_LT(sent, sent_in_order);
  }
}

}  // namespace
