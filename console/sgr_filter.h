#pragma once
// A frame as the terminal library wrote it, with the colours and attributes sent only where a
// character or an erase needs them and only as far as they differ from what the terminal has:
// the library sends both colours at every change of pair and a reset at the end of every
// frame. For terminals whose colour and attribute sequences are ECMA-48's SGR. Where the
// terminal steps its cursor as ECMA-48 does, a row's cells may go one rendition first and
// the last cell's rendition after, stepping over each other's cells, where that is shorter.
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
  // Rewrites out from `from` on: one frame's bytes. What the terminal has is carried from
  // one frame to the next: a filter is for one run of frames, all of whose bytes reach the
  // terminal through it, in order. What the frame leaves set at its end (the library's reset)
  // is not sent. column: where the frame finds the cursor in its row, -1 where not known;
  // width: the terminal's columns, at whose last a character may wrap.
  void tidy(std::string& out, size_t from, int column = -1, int width = 0);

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
  int width_ = 0;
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
