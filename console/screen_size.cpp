// A terminal smaller than the text screen shows a view of it that follows the cursor
// (painter.cpp). Said once, before the banner, so that nobody takes the part for the whole.
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

#include "console/console.h"
#include "console/terminfo.h"
#include "console/video.h"

namespace console {

void note_terminal_size() {
  winsize size{};
  if (!isatty(STDOUT_FILENO) || ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_row == 0 ||
      size.ws_col == 0)
    return;
  if (size.ws_col >= screen_columns && size.ws_row >= screen_rows) return;
  // Plain text is written where the cursor cannot be placed: there is no screen to view.
  if (!read_terminfo(nullptr).addressable) return;
  std::fprintf(stderr,
               "The terminal is %u x %u: a view of the %d x %d screen follows the cursor.\n",
               size.ws_col, size.ws_row, screen_columns, screen_rows);
}

}  // namespace console
