#include "console/painter.h"

#include <term.h>

#include <algorithm>
#include <climits>
#include <iterator>
#include <string_view>

#include "console/glyphs.h"

namespace console::terminal {
namespace {

// The PC's colour order is not the terminal's: PC 1 is blue, ANSI 1 red.
constexpr short pc_colours[8] = {COLOR_BLACK, COLOR_BLUE,    COLOR_GREEN,  COLOR_CYAN,
                                 COLOR_RED,   COLOR_MAGENTA, COLOR_YELLOW, COLOR_WHITE};

// Whether a terminal capability, given n, is the sequence expected.
bool gives(const char* cap, int n, const std::string& expected) {
  const char* s = tigetstr(cap);
  if (s == nullptr || s == reinterpret_cast<char*>(-1)) return false;
  const char* out = tiparm(s, n);
  return out != nullptr && expected == out;
}

// The terminal's colours and the attributes the painter uses are the ECMA-48 SGR sequences
// the filter writes in their place.
bool renditions_are_sgr() {
  if (!gives("setaf", 1, "\x1b[31m") || !gives("setab", 1, "\x1b[41m")) return false;
  if (COLORS >= 16 && (!gives("setaf", 9, "\x1b[91m") || !gives("setab", 9, "\x1b[101m")))
    return false;
  const char* reset = tigetstr("sgr0");
  if (reset == nullptr || reset == reinterpret_cast<char*>(-1)) return false;
  std::string r = reset;
  return r.find("\x1b[m") != std::string::npos || r.find("\x1b[0m") != std::string::npos;
}

bool cap_is(const char* cap, const char* expected) {
  const char* s = tigetstr(cap);
  return s != nullptr && s != reinterpret_cast<char*>(-1) && std::string_view(s) == expected;
}

// The cursor steps the terminal has in the form ECMA-48 gives them, which the filter writes
// to step over cells of another rendition.
sgr_filter::steps ecma_steps() {
  sgr_filter::steps s;
  s.forward = cap_is("cuf1", "\x1b[C");
  s.forward_n = gives("cuf", 2, "\x1b[2C");
  s.backspace = cap_is("cub1", "\b");
  s.back = cap_is("cub1", "\x1b[D");
  s.back_n = gives("cub", 2, "\x1b[2D");
  return s;
}

}  // namespace

void painter::tidy(std::string& out, size_t from) {
  if (ecma_ < 0) {
    ecma_ = !mono_ && renditions_are_sgr();
    if (ecma_ && !in_order_) sgr_.set_steps(ecma_steps(), utf8_);
    // The filter keeps erases inside the screen with ECMA-48's cursor address.
    keeps_within_ = ecma_ && cap_is("cup", "\x1b[%i%p1%d;%p2%dH");
    erases_characters_ = gives("ech", 5, "\x1b[5X");
  }
  if (!ecma_) return;
  if (keeps_within_)
    sgr_.keep_within(LINES, COLS, terminal_rows_, terminal_columns_, erases_characters_);
  sgr_.tidy(out, from, frame_column_, COLS, frame_row_);
}

// Pairs are made as cells need them: a terminal with 8 colours may have fewer pairs than the
// 128 combinations, but a screen uses few.
short painter::pair_for(int fg, int bg) {
  short& pair = pairs_[fg][bg];
  if (pair) return pair;
  if (next_pair_ >= COLOR_PAIRS || next_pair_ > SHRT_MAX) return pairs_[7][bg];
  short ink = static_cast<short>(pc_colours[fg & 7] + (fg >= 8 && COLORS >= 16 ? 8 : 0));
  init_pair(static_cast<short>(next_pair_), ink, pc_colours[bg]);
  pair = static_cast<short>(next_pair_++);
  return pair;
}

// A cell as the library is to show it.
cchar_t painter::shown_as(uint16_t cell) {
  int attribute = cell >> 8;
  int fg = attribute & 0x0F;
  int bg = attribute >> 4 & 0x07;
  wchar_t text[2] = {static_cast<wchar_t>(pc_glyph(cell & 0xFF, utf8_)), 0};
  cchar_t shown;
  if (mono_) {
    // As a monochrome adapter shows the colours: a background from red up (line 2's) in
    // reverse video, the darker ones (line 1's blue) normal.
    setcchar(&shown, text, (bg & 4 ? mono_ : A_NORMAL) | (fg >= 8 ? A_BOLD : A_NORMAL), 0, nullptr);
  } else {
    setcchar(&shown, text, fg >= 8 && COLORS < 16 ? A_BOLD : A_NORMAL, pair_for(fg, bg), nullptr);
  }
  return shown;
}

// A terminal smaller than the screen shows the part around the cursor. Downwards the view
// moves as far as the cursor would leave it at the bottom, as a terminal scrolls. Sideways it
// stays still while the cursor is inside it and moves by half its width when the cursor
// leaves it, so the text does not slide under the reader with every character; after a wrap
// it is back at the left. A larger terminal shows the screen at its top left. True when the
// view moved.
bool painter::follow_cursor(const screen_image& image, int high, int wide) {
  int top = std::clamp(image.row - high + 1, 0, screen_rows - high);
  int step = std::max(1, wide / 2);
  int left = std::clamp(left_, 0, screen_columns - wide);
  if (image.column >= left + wide)
    left = std::min(image.column - wide + step, screen_columns - wide);
  else if (image.column < left)
    left = std::max(image.column - (wide - step), 0);
  bool moved = top != top_ || left != left_;
  top_ = top;
  left_ = left;
  return moved;
}

// A busy screen scrolls: most of what it shows is what it showed, some rows higher. The
// terminal library moves those rows itself (and the terminal with them), so only the rows
// that came in are written, not every cell of the screen.
void painter::follow_scroll(const screen_image& image) {
  auto same_row = [&](int now, int was) {
    return std::equal(image.cells[now], image.cells[now] + screen_columns, shown_.cells[was]);
  };
  if (same_row(0, 0)) return;
  for (int k = 1; k < screen_rows - 1; ++k) {
    bool moved = true;
    for (int r = 0; r + k < screen_rows - 1 && moved; ++r) moved = same_row(r, r + k);
    if (!moved) continue;
    scrollok(stdscr, TRUE);
    wscrl(stdscr, k);
    scrollok(stdscr, FALSE);
    std::copy(&shown_.cells[k][0], &shown_.cells[0][0] + screen_rows * screen_columns,
              &shown_.cells[0][0]);
    // The rows opened at the bottom show the library's blank, not what shown_ holds there.
    for (int r = 0; r < screen_rows; ++r) stale_[r] = r >= screen_rows - k;
    return;
  }
}

void painter::paint(const screen_image& image) {
  int high = std::min(screen_rows, LINES);
  int wide = std::min(screen_columns, COLS);
  frame_column_ = cursor_column_;
  frame_row_ = cursor_row_;
  if (high <= 0 || wide <= 0) return;
  // Inserting or deleting a character moves the rest of the terminal's row, past the screen
  // where it is wider.
  idcok(stdscr, terminal_columns_ <= COLS);
  // Every cell of the terminal shows another one of the screen: all are written, and the
  // terminal library sends only what differs from what it shows.
  if (follow_cursor(image, high, wide)) valid_ = false;
  std::fill(std::begin(stale_), std::end(stale_), false);
  if (valid_ && high == screen_rows && wide == screen_columns) follow_scroll(image);
  for (int r = 0; r < high; ++r) {
    const uint16_t* now = &image.cells[top_ + r][left_];
    const uint16_t* was = &shown_.cells[top_ + r][left_];
    const bool whole = !valid_ || stale_[r];
    // Most rows of a frame are as the last one left them.
    if (!whole && std::equal(now, now + wide, was)) continue;
    // Each run of changed cells goes to the library in one call.
    for (int c = 0; c < wide;) {
      if (!whole && now[c] == was[c]) {
        ++c;
        continue;
      }
      int from = c;
      for (; c < wide && (whole || now[c] != was[c]); ++c) run_[c - from] = shown_as(now[c]);
      mvwadd_wchnstr(stdscr, r, from, run_, c - from);
    }
  }
  shown_ = image;
  valid_ = true;
  wmove(stdscr, image.row - top_, image.column - left_);
  wnoutrefresh(stdscr);
  doupdate();
  cursor_column_ = image.column - left_;
  cursor_row_ = image.row - top_;
}

}  // namespace console::terminal
