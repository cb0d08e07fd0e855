#pragma once
// The modes of the user's terminal: kept from first use, put back on every way out, and raw
// input (no line editing, echo, signal keys or flow control) while the console reads keys.
#include <termios.h>

namespace console {

class tty_modes {
 public:
  // Remembers the modes of standard input and output where they are terminals. Only the
  // first call counts: those are the modes of program start.
  void save();
  // Standard input raw, from its modes now (the terminal library may have changed them).
  // False when standard input is not a terminal.
  bool enter_raw();
  // The modes of program start again.
  void restore();

 private:
  bool saved_ = false;
  bool input_tty_ = false;
  bool output_tty_ = false;
  termios input_{};
  termios output_{};
};

}  // namespace console
