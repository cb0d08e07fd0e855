#include "console/terminal_giveback.h"

#include <unistd.h>

#include <string>

#include "console/terminal_output.h"
#include "console/terminal_session.h"
#include "platform/signals.h"

namespace console::terminal {
namespace {

using platform::in_background;

// The normal screen: keypad transmit off, cursor shown, and cleared with the cursor home
// where the program is done with the terminal.
void leave_screen_locked(owner& o, bool clear) {
  std::string out = std::move(o.pending);
  o.pending.clear();
  // A frame cut short by the stall is finished first; the frames dropped are not drawn.
  o.skipped = false;
  tell_size(*o.paint);
  o.paint->give_back(out, clear);
  write_bounded(o, out);
}

void close_screen_locked(owner& o) {
  o.colour.store(false);
  // Given back for a stop already: the terminal is the shell's.
  if (!o.suspended) leave_screen_locked(o, true);
  o.paint.reset();
  o.drawing_caps.reset();
  close_outputs(o);
}

}  // namespace

void restore_locked(owner& o) {
  stop_locked(o);
  // Modes already given back (by an earlier call, or for a stop) are the shell's now: a job
  // ended in the background must not set them under the shell's line editor.
  const bool taken = o.screen() || o.reads_keys;
  if (o.screen()) close_screen_locked(o);
  if (!o.suspended && taken) o.modes.restore();
  o.reads_keys = false;
  o.suspended = false;
  o.keys_ready.store(false, std::memory_order_release);
}

// A stop signal: the terminal goes back as the shell expects it (normal screen, the modes of
// program start, cursor shown); the program goes on writing the video memory meanwhile.
void release() {
  owner& o = the_owner();
  std::lock_guard guard(o.lock);
  if (!o.prepared || o.suspended) return;
  stop_locked(o);
  if (o.screen()) leave_screen_locked(o, false);
  o.modes.restore();
  o.suspended = true;
}

// SIGCONT: in the foreground again, the terminal is taken as it was before the stop and the
// whole screen drawn anew. A job continued in the background (bg) leaves it given back and
// answers false, to be stopped again until fg continues it.
bool retake() {
  owner& o = the_owner();
  std::lock_guard guard(o.lock);
  if (!o.prepared) return true;
  int tty = isatty(STDOUT_FILENO) ? STDOUT_FILENO : o.keys_fd;
  if (isatty(tty) && in_background(tty)) return !o.suspended;
  stop_locked(o);
  if (o.screen()) {
    // The alternate screen again, cleared, and every cell drawn; sent by the terminal thread
    // as the terminal takes it.
    tell_size(*o.paint);
    o.paint->take(o.pending);
  }
  if (o.reads_keys) o.modes.enter_raw();
  o.suspended = false;
  start_locked(o);
  return true;
}

}  // namespace console::terminal
