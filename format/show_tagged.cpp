#include "format/show_tagged.h"

namespace format {

// The capture loop's way, into the video memory: one branch on the data, as a write there
// takes one anyway.
void show_tagged(uint8_t tagged, before_write step) {
  console::_setbkcolor((tagged & line_tag) ? line2_background : line1_background);
  uint8_t shown = data_of(tagged);
  if (is_control(shown)) {
    if (step) step();
    console::_outtext(caret_text);
    shown = static_cast<uint8_t>(caret_char(shown));
  }
  if (step) step();
  // Made where it is written: the compiler sees its terminator where _outtext looks.
  const char s[2] = {static_cast<char>(shown), 0};
  console::_outtext(s);
}

}  // namespace format
