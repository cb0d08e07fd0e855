#include "console/terminfo.h"

#include <unistd.h>

#include <cerrno>

#include "platform/exit_status.h"

#define NCURSES_NOMACROS 1
#include <curses.h>
#include <term.h>

namespace console {
namespace {

std::string string_capability(const char* name) {
  const char* value = tigetstr(name);
  if (value == nullptr || value == reinterpret_cast<const char*>(-1)) return {};
  return value;
}

}  // namespace

terminal_caps read_terminfo(const char* term) {
  terminal_caps caps;
  TERMINAL* previous = cur_term;
  int err = 0;
  errno = 0;
  if (setupterm(term, STDERR_FILENO, &err) != OK) {
    // Short of descriptors or memory, no entry can be read: that is no terminal without one.
    if (platform::status::short_of(errno)) caps.short_of = errno;
    return caps;
  }
  caps.known = true;
  caps.key_sequences = key_table_from(string_capability);
  caps.clear = string_capability("clear");
  caps.rmkx = string_capability("rmkx");
  bool sets_colours = !string_capability("setaf").empty() && !string_capability("setab").empty();
  bool sets_old_colours = !string_capability("setf").empty() && !string_capability("setb").empty();
  caps.addressable = !string_capability("cup").empty();
  caps.colour = tigetnum("colors") >= 8 && (sets_colours || sets_old_colours) && caps.addressable;
  // setupterm reuses the current terminal when it already describes this one.
  if (TERMINAL* mine = cur_term; mine != previous) {
    set_curterm(previous);
    del_curterm(mine);
  }
  return caps;
}

}  // namespace console
