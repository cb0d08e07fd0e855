#pragma once
// A frame as the terminal library wrote it, with the colours and attributes sent only where a
// character or an erase needs them and only as far as they differ from what the terminal has:
// the library sends both colours at every change of pair and a reset at the end of every
// frame. For terminals whose colour and attribute sequences are ECMA-48's SGR. Where the
// terminal steps its cursor as ECMA-48 does, a row's cells may go one rendition first and
// the last cell's rendition after, stepping over each other's cells, where that is shorter.
// On a terminal larger than the library's screen, no erase or scroll in a colour reaches past
// the screen: the terminal erases with the colour last set (bce) and the library knows only
// its own screen.
#include <cstddef>
#include <string>
#include <string_view>

namespace console::terminal {

class sgr_filter {
 public:
  // The cursor steps the terminal has in ECMA-48's form.
  struct steps {
    bool forward = false;    // ESC [ C
    bool forward_n = false;  // ESC [ n C
    bool backspace = false;  // BS
    bool back = false;       // ESC [ D
    bool back_n = false;     // ESC [ n D
  };
  // Cells may go out of order with these steps; utf8: a character is UTF-8's, else a byte.
  void set_steps(const steps& s, bool utf8);
  // The library draws rows x columns at the top left of a terminal of terminal_rows x
  // terminal_columns, whose cursor address is ECMA-48's. Where the terminal is larger, an
  // erase in a colour is kept to the screen (erase-character, or spaces where the terminal
  // has none) and a scroll goes in the terminal's own colours, so that the rest of the
  // terminal stays blank in them.
  void keep_within(int rows, int columns, int terminal_rows, int terminal_columns,
                   bool erases_characters);
  // Rewrites out from `from` on: one frame's bytes. What the terminal has is carried from
  // one frame to the next: a filter is for one run of frames, all of whose bytes reach the
  // terminal through it, in order. What the frame leaves set at its end (the library's reset)
  // is not sent. column and row: where the frame finds the cursor, -1 where not known;
  // width: the library's columns, at whose last a character may wrap.
  void tidy(std::string& out, size_t from, int column = -1, int width = 0, int row = -1);

 private:
  struct rendition {
    int fg = -1;  // -1: the terminal's default
    int bg = -1;
    unsigned attrs = 0;  // a bit for each SGR attribute 1 to 9
    bool operator==(const rendition&) const = default;
  };
  struct shown {
    rendition has;  // what the terminal has, where known
    bool known = false;
  };
  // A character of the row run waiting to go: its bytes and its rendition.
  struct cell {
    rendition r;
    char bytes[4];
    unsigned char size;
  };
  bool apply(std::string_view params);
  void settle(std::string& to) { settle(want_, term_, to); }
  static void settle(const rendition& want, shown& t, std::string& to);
  size_t settle_size(const rendition& want, const shown& t);
  void flush(std::string& to);
  void step(std::string& to, int n) const;
  void moved(char final, std::string_view params);
  bool tracks() const { return reorders_ || wider_ || taller_; }
  void reset(std::string& to);
  int blank(std::string& to, int column, int n) const;
  void go_to(std::string& to, int row, int column) const;
  bool kept_within(char final, std::string_view params, std::string_view sequence, std::string& to);
  bool may_scroll(char c) const;
  void line_down(char c);
  void push(std::string_view params);
  void put_back(std::string& to);

  rendition want_;  // what the library has set: what the next character is to have
  shown term_;
  steps steps_;
  bool reorders_ = false;
  bool utf8_ = false;
  // The row run: characters in consecutive columns from where the cursor was, held until
  // something else comes, then sent in order or one rendition after the other.
  cell run_[256];
  int run_size_ = 0;
  int column_ = -1;  // the cursor's column, -1 where not known
  int row_ = -1;     // and its row
  int width_ = 0;
  // The library's screen, where the terminal is larger (wider, taller) than it.
  int rows_ = 0;
  int columns_ = 0;
  bool wider_ = false;
  bool taller_ = false;
  bool erases_characters_ = false;
  int terminal_columns_ = 0;
  // Cells of a row that inserts pushed past the screen's edge; the row -1 where not known.
  int pushed_ = 0;
  int pushed_row_ = -1;
  // The scroll region's rows as last set; bottom -1: the terminal's last, or not known.
  int top_ = 0;
  int bottom_ = -1;
  std::string frame_;    // the frame as the library wrote it
  std::string scratch_;  // a run sent by rendition, to be weighed against it in order
  struct change {
    shown from;
    rendition to;
    size_t size = 0;
  };
  change changes_[2];  // the last rendition changes weighed, and their sizes
  unsigned next_change_ = 0;
  std::string probe_;
  char charset_ = 0;        // the G0 character set the terminal has, 0 where not known
  bool inserting_ = false;  // the terminal's insert mode is on: a character moves the rest
  bool off_ = false;        // a frame had what this does not read: frames go as they are
};

}  // namespace console::terminal
