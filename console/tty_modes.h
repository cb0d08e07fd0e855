#pragma once
// The modes of the user's terminal: kept from first use, put back on every way out, and raw
// input (no line editing, echo, signal keys or flow control) while the console reads keys.
#include <termios.h>

namespace console {

class tty_modes {
 public:
  // Remembers the modes of the keys' terminal (standard input, or the controlling terminal
  // where that is not one) and of standard output where they are terminals. Only the first
  // call counts: those are the modes of program start.
  void save(int input_fd);
  // The keys' terminal raw, from its modes now (the terminal library may have changed them).
  // False when it is not a terminal.
  bool enter_raw();
  // The modes of program start again.
  void restore();

 private:
  bool saved_ = false;
  int input_fd_ = 0;
  bool input_tty_ = false;
  bool output_tty_ = false;
  termios input_{};
  termios output_{};
};

}  // namespace console
