#pragma once
// The terminal's picture of the video memory: the PC attributes as the terminal's colours (or
// normal and reverse video where it has none), and each frame written as what differs from
// the last one, in the terminal's own sequences from its description; on a terminal smaller
// than the screen, the part around the cursor. The painter keeps what the terminal has (its
// cells, colours and cursor), so it sends each colour only where it changes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "console/video.h"

namespace console::terminal {

// The sequences a terminal's description gives for drawing, expanded and without padding.
struct screen_caps {
  bool colour = false;
  bool colours16 = false;         // bright foregrounds as colours, else bold
  bool auto_margins = false;      // a character in the last column wraps the cursor
  bool waits_to_wrap = false;     // and the wrap waits for the next character
  bool erases_in_colour = false;  // an erase or scroll fills with the background set (bce)
  std::string cup[screen_rows][screen_columns];
  std::string fg[16];  // by PC colour; empty without colours
  std::string bg[8];
  std::string sgr0, bold, reverse;  // reverse: rev, else standout
  std::string reverse_off;          // standout's end, for a terminal without sgr0
  std::string cuf1, cub1;
  std::string cuf[screen_columns + 1];  // parameterised steps, by count; empty where none
  std::string cub[screen_columns + 1];
  std::string ech[screen_columns + 1];  // blanks erased in place, by count
  std::string csr;                      // raw, with its two parameters
  std::string ind;
  std::string smcup, rmcup, cnorm, clear, rmkx, sc, rc;
  std::string smam, rmam, ich1;

  // The description of term (nullptr: TERM); none where the cursor cannot be placed.
  static std::optional<screen_caps> load(const char* term);
  // The scroll region from row top to row bottom.
  std::string region(int top, int bottom) const;
};

class painter {
 public:
  painter(const screen_caps& caps, bool utf8);
  // What the terminal shows is not known (a resize, frames dropped, a stop): the next frame
  // draws all of it.
  void invalidate();
  // The terminal's own size, which may be larger than the screen.
  void set_terminal_size(int rows, int columns);
  // The terminal taken: the alternate screen, the cursor shown, cleared in its own colours.
  void take(std::string& out);
  // Cleared in the terminal's own colours; the next frame draws all of it.
  void clear(std::string& out);
  // The terminal given back: its colours, its whole scroll region, the normal screen; cleared
  // with the cursor home where clear_it.
  void give_back(std::string& out, bool clear_it);
  // One frame's bytes, appended to out.
  void paint(const screen_image& image, std::string& out);

 private:
  struct rendition {
    int8_t fg = -1;  // -1: the terminal's own
    int8_t bg = -1;
    bool bold = false;
    bool reverse = false;
    bool operator==(const rendition&) const = default;
  };
  // Where the terminal's cursor is and which rendition it writes with; -1: not known.
  struct pen {
    int row = -1;
    int column = -1;
    rendition has;
    bool known = false;
  };
  void move(pen& p, std::string& out, int row, int column) const;
  void set(pen& p, std::string& out, uint8_t attribute) const;
  void put(pen& p, std::string& out, int row, int column, const uint16_t* now) const;
  int erased(pen& p, std::string& out, int row, int column, const uint16_t* now,
             const bool* pending, int wide) const;
  template <typename Final>
  void step_over(pen& p, std::string& out, int row, int column, const uint16_t* now,
                 Final final) const;
  void row_in_order(pen& p, std::string& out, int row, const uint16_t* now, const bool* write,
                    int wide) const;
  void row_by_rendition(pen& p, std::string& out, int row, const uint16_t* now, const bool* write,
                        int wide) const;
  bool follow_cursor(const screen_image& image, int high, int wide);
  void follow_scroll(const screen_image& image, std::string& out);

  const screen_caps& caps_;
  std::string glyph_[256];
  rendition wanted_[256];  // by PC attribute
  bool valid_ = false;
  screen_image shown_{};
  int top_ = 0;  // the screen cell at the terminal's top left
  int left_ = 0;
  bool stale_[screen_rows] = {};  // rows that show nothing of shown_ (scrolled in)
  bool region_set_ = false;       // the scroll region is the screen's rows
  pen pen_;
  std::string in_order_, by_rendition_;  // a row both ways, the shorter sent
  int terminal_rows_ = screen_rows;
  int terminal_columns_ = screen_columns;
};

// A capability as the terminal takes it with no terminal library behind it.
std::string without_padding(std::string_view cap);

}  // namespace console::terminal
