// A terminal smaller than the text screen shows a view of it that follows the cursor
// (painter.cpp). Said once, before the banner, so that nobody takes the part for the whole.
#include <unistd.h>

#include <cstdio>

#include "console/console.h"
#include "console/terminal_owner.h"
#include "console/terminfo.h"
#include "console/video.h"

namespace console {

void note_terminal_size() {
  int high = 0, wide = 0;
  if (!isatty(STDOUT_FILENO) || !terminal::terminal_size(high, wide)) return;
  if (wide >= screen_columns && high >= screen_rows) return;
  // Plain text is written where the cursor cannot be placed: there is no screen to view.
  if (!read_terminfo(nullptr).addressable) return;
  std::fprintf(stderr,
               "The terminal is %d x %d: a view of the %d x %d screen follows the cursor.\n", wide,
               high, screen_columns, screen_rows);
}

}  // namespace console
