#pragma once
// The terminal's picture of the video memory: the PC attributes as the terminal's colours (or
// normal and reverse video where it has none), the colour pairs made as cells need them, and
// each frame written as what differs from the last one; on a terminal smaller than the screen,
// the part around the cursor. Only the terminal thread uses it, with the terminal library's
// screen current.
#define NCURSES_NOMACROS 1
#include <curses.h>

#include <string>

#include "console/sgr_filter.h"
#include "console/video.h"

namespace console::terminal {

class painter {
 public:
  // mono: the attribute that stands for a light background where the terminal has no
  // colours; 0 on a colour terminal. in_order: each frame's cells left to right, as the
  // terminal library sends them.
  painter(bool utf8, attr_t mono, bool in_order = false)
      : utf8_(utf8), mono_(mono), in_order_(in_order) {}
  // The terminal changed under the picture (a resize): the next frame draws all of it.
  void invalidate() {
    valid_ = false;
    cursor_column_ = cursor_row_ = -1;
  }
  // The terminal's own size, which may be larger than the library's screen.
  void set_terminal_size(int rows, int columns) {
    terminal_rows_ = rows;
    terminal_columns_ = columns;
  }
  void paint(const screen_image& image);
  // The library's bytes of the frame just painted (out from `from` on), with each colour sent
  // only where it changes and no reset ending the frame, where the terminal's colours are
  // ECMA-48's; as they are on any other.
  void tidy(std::string& out, size_t from);

 private:
  short pair_for(int fg, int bg);
  cchar_t shown_as(uint16_t cell);
  bool follow_cursor(const screen_image& image, int high, int wide);
  void follow_scroll(const screen_image& image);

  bool utf8_;
  attr_t mono_;
  bool in_order_;
  bool valid_ = false;
  screen_image shown_{};
  short pairs_[16][8] = {};
  int next_pair_ = 1;
  int top_ = 0;  // the screen cell at the terminal's top left
  int left_ = 0;
  bool stale_[screen_rows] = {};  // rows that show nothing of shown_ (scrolled in)
  int ecma_ = -1;                 // whether the terminal's renditions are SGR's, -1: not asked
  bool keeps_within_ = false;     // and the filter keeps erases inside the screen
  bool erases_characters_ = false;
  sgr_filter sgr_;
  cchar_t run_[screen_columns];  // a row's changed cells on their way to the library
  // Where the last frame left the terminal's cursor, and where this one found it; -1: not
  // known (before the first, after a resize).
  int cursor_column_ = -1;
  int frame_column_ = -1;
  int cursor_row_ = -1;
  int frame_row_ = -1;
  int terminal_rows_ = 0;
  int terminal_columns_ = 0;
};

}  // namespace console::terminal
