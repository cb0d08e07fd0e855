#pragma once
// What the console needs to know of a terminal type, from its terminfo entry.
#include <string>

#include "console/key_decoder.h"

namespace console {

struct terminal_caps {
  bool known = false;        // the entry exists
  int short_of = 0;          // the errno when it could not be read for want of a resource
  bool addressable = false;  // the cursor can be placed: a full screen
  bool colour = false;       // a full screen with 8 colours or more
  key_table key_sequences;
  std::string clear;  // clear the screen, cursor to the top left
  std::string rmkx;   // keypad transmit mode off
};

// The entry of term (nullptr: the TERM of the environment); an unknown term gives known false
// and an empty key table. Leaves the terminal library's current terminal as it was.
terminal_caps read_terminfo(const char* term);

}  // namespace console
