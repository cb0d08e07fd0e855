#include "format/show_tagged.h"

#include "console/console.h"
#include "format/tagged.h"

namespace format {
namespace {
constexpr char cont_sym[2] = {caret, 0};
}  // namespace

void show_tagged(uint8_t tagged, before_write step) {
  console::_setbkcolor((tagged & line_tag) ? line2_background : line1_background);
  uint8_t shown = data_of(tagged);
  if (is_control(shown)) {
    if (step) step();
    console::_outtext(cont_sym);
    shown = static_cast<uint8_t>(caret_char(shown));
  }
  if (step) step();
  // Made where it is written: the compiler sees its terminator where _outtext looks.
  const char s[2] = {static_cast<char>(shown), 0};
  console::_outtext(s);
}

}  // namespace format
