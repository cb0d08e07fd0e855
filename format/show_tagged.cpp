#include "format/show_tagged.h"

namespace format {

// The capture loop's way, into the video memory: one branch on the data, as a write there
// takes one anyway.
void show_tagged(uint8_t tagged, before_write step) {
  const shown_byte& byte = shown_bytes[tagged];
  console::_setbkcolor(byte.background);
  if (byte.control) {
    if (step) step();
    console::_outtext(caret_text);
  }
  if (step) step();
  // Made where it is written: the compiler sees its terminator where _outtext looks.
  const char s[2] = {byte.shown, 0};
  console::_outtext(s);
}

}  // namespace format
