// One terminal thread owns the user's terminal while the console uses it: it sees that the
// video memory is drawn at most once a frame (the picture itself is console/painter.h's), and
// turns the bytes of standard input into key codes, so the program never blocks on a slow
// terminal. The program's threads (and the signal thread, for the restore) start and stop it
// under one lock. While it runs, the painter is called by the terminal thread, or by the
// program's thread for a frame due at its change, under the frame lock and never waiting
// for it. What they share is the owner's (terminal_owner.h). Here: the taking; the session
// loop, the output channel and the give-back are rooms of their own.
#include "console/terminal.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "console/glyphs.h"
#include "console/keyboard.h"
#include "console/plain_stream.h"
#include "console/terminal_giveback.h"
#include "console/terminal_output.h"
#include "console/terminal_owner.h"
#include "console/terminal_session.h"
#include "platform/cpu.h"
#include "platform/exit_status.h"
#include "platform/lasting.h"
#include "platform/signals.h"

namespace console::terminal {

// The way out may run on any thread while the process exits: lasting.
owner& the_owner() {
  static platform::lasting<owner> o;
  return *o;
}

void kick() {
  the_owner().wakeup.signal();
}

bool terminal_size(int& high, int& wide) {
  winsize size{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_row == 0 || size.ws_col == 0)
    return false;
  high = size.ws_row;
  wide = size.ws_col;
  return true;
}

// The painter is told how large the terminal is; without a size, as large as the screen.
void tell_size(painter& paint) {
  int high = screen_rows, wide = screen_columns;
  terminal_size(high, wide);
  paint.set_terminal_size(high, wide);
}

namespace {

// The terminal library reads the terminal's description, and the C library its locale, with a
// descriptor of their own and no word when they find none: without one to spare the run ends
// for want of it, rather than going on as if the terminal had no description.
void need_descriptor(const char* what) {
  int spare = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (spare < 0 && platform::status::short_of(errno))
    throw std::system_error(errno, std::generic_category(), what);
  if (spare >= 0) close(spare);
}

// The keys' descriptor, found once: /dev/tty is opened at most once a run.
void find_keys(owner& o) {
  static std::once_flag once;
  std::call_once(once, [&o] {
    if (isatty(STDIN_FILENO)) {
      o.keys_terminal = true;
      return;
    }
    // Given input and output that are no terminal, a pager writes the whole text: the user
    // asked for no terminal, and would see nothing of its waits.
    if (o.pager && !isatty(STDOUT_FILENO)) {
      o.no_keys = true;
      return;
    }
    int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty < 0 && platform::status::short_of(errno))
      throw std::system_error(errno, std::generic_category(), "the terminal's keys");
    if (tty < 0) return;
    o.keys_fd = tty;
    o.keys_terminal = true;
  });
}

using platform::in_background;
// The modes and the screen are the foreground job's: a program started with & stops before
// it takes them, as the kernel would stop it for the change, and goes on after fg.
using platform::wait_for_foreground;

void prepare_locked(owner& o) {
  if (o.prepared) return;
  o.prepared = true;
  // The terminal thread must not take the terminating signals: it inherits the mask.
  platform::signals_init();
  // Built before the exit handler is registered, so they outlive it.
  video();
  key_buffer();
  need_descriptor("the terminal's description");
  o.utf8 = locale_is_utf8();
  o.caps = read_terminfo(nullptr);
  if (o.caps.short_of)
    throw std::system_error(o.caps.short_of, std::generic_category(), "the terminal's description");
  o.decoder.emplace(o.caps.key_sequences);
  o.latest.blank();
  find_keys(o);
  o.modes.save(o.keys_fd);
  video().set_change_hook(on_change);
  key_buffer().on_room(kick);
  platform::on_way_out(restore);
  platform::on_signal_resize(on_resize);
  platform::on_signal_suspend(release, retake);
}

// The screen taken with the terminal's own sequences: false where its description has no
// cursor address.
bool open_screen(owner& o) {
  errno = 0;
  o.drawing_caps = screen_caps::load(std::getenv("TERM"));
  // Short of descriptors or memory the description cannot be read: a resource, not a
  // terminal without a cursor.
  if (!o.drawing_caps && platform::status::short_of(errno))
    throw std::system_error(errno, std::generic_category(), "the terminal's screen");
  if (!o.drawing_caps) return false;
  o.paint.emplace(*o.drawing_caps, o.utf8);
  tell_size(*o.paint);
  o.paint->take(o.pending);
  return true;
}

}  // namespace

bool colour_on() {
  return the_owner().colour.load(std::memory_order_acquire);
}

bool colour_start() {
  owner& o = the_owner();
  wait_for_foreground(STDOUT_FILENO);
  std::lock_guard guard(o.lock);
  prepare_locked(o);
  std::fflush(stdout);
  if (o.screen()) {
    video().reset();
    return true;
  }
  if (!isatty(STDOUT_FILENO) || !o.caps.addressable) return false;
  stop_locked(o);
  open_outputs(o);
  need_descriptor("the terminal's screen");
  if (!open_screen(o)) {
    close_outputs(o);
    start_locked(o);
    return false;
  }
  o.modes.enter_raw();
  o.reads_keys = true;
  video().reset();
  // The mode set's blank screen is the first frame, whatever comes before the next: every
  // run starts from the same picture.
  // The picture is the reset's, made here: taking it from the video memory would arm its
  // change hook before the terminal thread waits for it.
  o.latest.blank();
  o.paint->paint(o.latest, o.pending);
  o.colour.store(true, std::memory_order_release);
  start_locked(o);
  o.keys_ready.store(true, std::memory_order_release);
  return true;
}

void keys_as_a_pager() {
  the_owner().pager = true;
}

void keys_start() {
  owner& o = the_owner();
  if (o.keys_ready.load(std::memory_order_acquire)) return;
  find_keys(o);
  wait_for_foreground(o.keys_fd);
  std::lock_guard guard(o.lock);
  prepare_locked(o);
  if (o.no_keys && !o.input_over) {
    // As at the end of an input: no thread reads standard input, which may be the file shown.
    o.input_over = true;
    key_buffer().end_input();
  }
  if (!o.reads_keys) {
    o.reads_keys = true;
    o.modes.enter_raw();
    stop_locked(o);
    start_locked(o);
  }
  o.keys_ready.store(true, std::memory_order_release);
}

void restore() {
  plain().flush_at_way_out();
  owner& o = the_owner();
  std::lock_guard guard(o.lock);
  if (!o.prepared) return;
  restore_locked(o);
}

bool end_mode() {
  plain().flush();
  owner& o = the_owner();
  std::lock_guard guard(o.lock);
  if (!o.prepared) return true;
  bool shown = o.screen();
  restore_locked(o);
  // A mode set clears the screen: one that got the plain stream is cleared too, where it
  // can be, after what the stream still holds.
  if (!shown && !o.caps.clear.empty() && !plain().given_up() && isatty(STDOUT_FILENO)) {
    std::fflush(stdout);
    write_bounded(o, without_padding(o.caps.clear));
  }
  return !o.abandoned;
}

void before_key_wait() {
  owner& o = the_owner();
  if (o.owed.exchange(false)) kick();
}

}  // namespace console::terminal
