#include "format/show_tagged.h"

#include "console/console.h"
#include "format/tagged.h"

namespace format {
namespace {
constexpr char cont_sym[2] = {caret, 0};
}  // namespace

void show_tagged(uint8_t tagged, before_write step) {
  console::_setbkcolor((tagged & line_tag) ? line2_background : line1_background);
  // The text of one character: the compiler sees its terminator where _outtext looks.
  char s[2] = {static_cast<char>(data_of(tagged)), 0};
  if (is_control(static_cast<uint8_t>(s[0]))) {
    if (step) step();
    console::_outtext(cont_sym);
    s[0] = caret_char(static_cast<uint8_t>(s[0]));
  }
  if (step) step();
  console::_outtext(s);
}

}  // namespace format
