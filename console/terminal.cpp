// One terminal thread owns the user's terminal while the console uses it: it sees that the
// video memory is drawn at most once a frame (the picture itself is console/painter.h's), and
// turns the bytes of standard input into key codes, so the program never blocks on a slow
// terminal. The program's threads (and the signal thread, for the restore) start and stop it
// under one lock. While it runs, the terminal library is called by the terminal thread, or by
// the program's thread for a frame due at its change, under the frame lock and never waiting
// for it. What they share is the owner's.
#include "console/terminal.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "console/frame.h"
#include "console/glyphs.h"
#include "console/key_decoder.h"
#include "console/keyboard.h"
#include "console/painter.h"
#include "console/plain_stream.h"
#include "console/terminfo.h"
#include "console/tty_modes.h"
#include "console/video.h"
#include "platform/bounded_write.h"
#include "platform/cpu.h"
#include "platform/exit_status.h"
#include "platform/frame_grid.h"
#include "platform/halt_work.h"
#include "platform/lasting.h"
#include "platform/retry.h"
#include "platform/signals.h"
#include "platform/thread.h"
#include "platform/wake_event.h"

namespace console::terminal {
namespace {

using clock = std::chrono::steady_clock;
using platform::retry_interrupted;
using std::chrono::milliseconds;

class session;

// The terminal's owner: the thread and what its life needs.
struct owner {
  // Where the program's threads, the signal thread and the terminal thread meet.
  std::atomic<bool> colour{false};      // colour text mode is on
  std::atomic<bool> keys_ready{false};  // keys_start has nothing to do until the next restore
  std::atomic<bool> stop_asked{false};  // the terminal thread is to end
  // The terminal thread waits for a change with no frame due: only then does a change wake
  // it. While the screen keeps changing the frame clock wakes it, so the program's writes
  // cost no system call.
  std::atomic<bool> idle{false};
  std::atomic<bool> resized{false};
  // The program's change came too early for a frame while it streams: the program draws it
  // at its next change, or when its halt's next tick brings nothing, or hands it to the
  // terminal thread before it waits for a key. The terminal thread is not woken for it.
  std::atomic<bool> owed{false};
  // Ends the terminal thread's poll. It lives as long as the process, as the owner does: a
  // signal may wake the thread while the process exits.
  platform::wake_event wakeup;

  // Everything below is the terminal thread's while it runs, else the lock holder's.
  // Recursive: a thread that cannot be started ends the run from under the lock, and the way
  // out gives the terminal back on the same thread.
  std::recursive_mutex lock;
  bool prepared = false;
  bool utf8 = false;
  terminal_caps caps;
  tty_modes modes;
  std::optional<key_decoder> decoder;
  // The program takes keys: the terminal in raw mode, its input read by the terminal thread.
  bool reads_keys = false;
  bool input_over = false;
  // Where the keys come from: standard input, or the controlling terminal where standard
  // input is not a terminal (as pagers do); standard input again with no terminal at all.
  // A pager whose input and output are both no terminal has none (no_keys).
  int keys_fd = STDIN_FILENO;
  bool keys_terminal = false;
  bool pager = false;
  bool no_keys = false;
  bool suspended = false;  // given back for a stop signal, to be taken again
  // The screen is taken: its description and the painter, which writes each frame into
  // pending. Frames go to the terminal through a description of our own (out_fd),
  // non-blocking, as the terminal takes them: a terminal that stops reading holds back the
  // frames, never the thread or the keys. Frames due while some wait are dropped (skipped),
  // and the next one drawn whole.
  bool screen = false;
  std::optional<screen_caps> drawing_caps;
  std::optional<painter> paint;
  int out_fd = -1;
  bool own_out = false;  // out_fd is a description of our own, else standard output itself
  std::string pending;
  bool skipped = false;
  bool abandoned = false;  // the terminal took nothing for the bound: given up
  screen_image latest;     // the video memory as last drawn, kept across a stop
  std::thread thread;

  // A frame is painted by the terminal thread, or by the program's thread where its change
  // finds one due: it is awake then anyway, and the terminal thread need not wake for it.
  // One at a time, under this lock, which the program's thread only ever tries; it guards
  // the painter, the frame state above and the drawing session's.
  std::mutex frame_lock;
  session* drawing = nullptr;  // under frame_lock: the session that draws, while it runs
};

// The way out may run on any thread while the process exits: lasting.
owner& the_owner() {
  static platform::lasting<owner> o;
  return *o;
}

void kick() {
  the_owner().wakeup.signal();
}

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

std::string without_padding(std::string_view cap);

void follow_size(owner& o) {
  tell_size(*o.paint);
  o.paint->clear(o.pending);
}

// The next frame after one drawn at last: on the frame grid, when the program's thread has
// woken after the tick and shown what the interrupt side read at it. The terminal thread
// draws one the program's thread did not a little later.
clock::time_point next_frame(clock::time_point last) {
  return platform::next_tick(last, platform::foreground_lag);
}
clock::time_point terminal_frame(clock::time_point last) {
  return next_frame(last) + (platform::display_lag - platform::foreground_lag);
}

// As much of what waits as the terminal takes now, without waiting: true when all of it went.
// A terminal that has gone away (EIO) shows nothing: what waits is dropped.
bool send_now(owner& o) {
  while (!o.pending.empty()) {
    size_t piece = o.pending.size();
    if (!o.own_out) {
      // Standard output itself, which may block: only what poll says it takes.
      pollfd p{o.out_fd, POLLOUT, 0};
      if (poll(&p, 1, 0) <= 0) return false;
      piece = std::min<size_t>(piece, PIPE_BUF);
    }
    ssize_t n = retry_interrupted([&] { return write(o.out_fd, o.pending.data(), piece); });
    if (n > 0) {
      o.pending.erase(0, static_cast<size_t>(n));
    } else if (n < 0 && errno == EAGAIN) {
      return false;
    } else {
      o.pending.clear();
    }
  }
  return true;
}

// One life of the terminal thread, from its start to its stop: it waits for a change, a key
// or a frame due, reads the keys, and draws the frames.
class session {
 public:
  session(owner& o, bool draws, bool reads) : o_(o), draws_(draws), reads_(reads), redraw_(draws) {
    if (draws) tell_size(*o.paint);
  }

  void run() {
    struct drawing {
      owner& o;
      drawing(owner& o, session* s) : o(o) {
        std::lock_guard frame(o.frame_lock);
        o.drawing = s;
      }
      ~drawing() {
        std::lock_guard frame(o.frame_lock);
        o.drawing = nullptr;
      }
    } drawn(o_, draws_ ? this : nullptr);
    for (;;) {
      bool input = wait();
      if (o_.stop_asked.load()) {
        // What the program wrote last reaches the terminal before it is given back, where it
        // takes frames; the give-back sends it with a bound.
        std::lock_guard frame(o_.frame_lock);
        if (draws_ && send_now(o_) && (redraw_ || o_.skipped || video().has_changes())) {
          video().take_changes(o_.latest);
          paint_frame();
        }
        return;
      }
      clock::time_point now = clock::now();
      deliver();
      if (!read_keys(input, now)) return;
      if (draws_) {
        std::lock_guard frame(o_.frame_lock);
        draw(now);
      }
    }
  }

  // The program's thread, under the frame lock, after its first change since a frame: the
  // frame, where one is due and nothing else waits for the terminal thread (a redraw, a
  // resize, a terminal that has not taken the last frame, standard output itself, which
  // may block). Left to the terminal thread, or owed: too early, and then the program comes
  // back with its next change (on_change), and its halt at the next tick.
  enum class outcome { drawn, left, owed };
  outcome draw_for_program(clock::time_point now) {
    if (redraw_ || o_.skipped || !o_.pending.empty() || o_.resized.load() || !o_.own_out)
      return outcome::left;
    if (now < next_frame(last_frame_)) return outcome::owed;
    // A program that has not halted since the last frame it drew has bytes waiting behind
    // this change (a flood): a frame on its thread would hold them up, and a screen that
    // scrolls whole is a long frame. The terminal thread draws it beside the program.
    uint64_t halts = platform::halts();
    if (halts == program_halts_) return outcome::left;
    if (video().take_changes(o_.latest)) {
      paint_frame();
      last_frame_ = now;
      program_halts_ = halts;
    }
    // The next change comes through here again: the terminal thread looks on no clock.
    busy_ = false;
    return outcome::drawn;
  }

 private:
  // Until a wake-up, input, a frame due or the decoder's time for a lone escape: whether
  // standard input has something.
  bool wait() {
    clock::time_point now = clock::now();
    std::optional<clock::time_point> until;
    auto no_later = [&until](clock::time_point t) { until = until ? std::min(*until, t) : t; };
    // While the terminal takes nothing, only its taking again (or a key, a stop) wakes the
    // thread: the frames due meanwhile are dropped.
    bool stalled = false;
    if (draws_) {
      std::lock_guard frame(o_.frame_lock);
      stalled = !o_.pending.empty();
      if (!stalled && !redraw_ && !busy_) {
        // Announced before the last look, so a change after it either is seen here or kicks.
        o_.idle.store(true);
        if (video().has_changes()) o_.idle.store(false);
      }
      if (!stalled && (redraw_ || busy_ || video().has_changes()))
        no_later(terminal_frame(last_frame_));
    }
    if (reads_ && o_.decoder->pending()) no_later(last_tick_ + o_.decoder->time_left());
    pollfd fds[3] = {{o_.wakeup.fd(), POLLIN, 0}, {o_.keys_fd, POLLIN, 0}, {o_.out_fd, POLLOUT, 0}};
    // Without a wake-up descriptor (none could be made) the thread looks a frame at a time.
    if (fds[0].fd < 0) no_later(now + frame);
    // Keys that the keyboard buffer could not take yet wait here, and the rest in the
    // terminal's input: nothing more is read until a take makes room.
    bool keys = reads_ && !o_.input_over && !awaits_stop_ && held_.empty();
    // Not looked at: a descriptor of -1 is left out by poll.
    if (!keys) fds[1].fd = -1;
    if (!stalled) fds[2].fd = -1;
    // To the microsecond: a frame falls where the grid puts it, not at the next millisecond.
    timespec timeout{};
    if (until) timeout = platform::as_timespec(std::max(clock::duration::zero(), *until - now));
    if (ppoll(fds, 3, until ? &timeout : nullptr, nullptr) < 0) fds[0].revents = fds[1].revents = 0;
    o_.idle.store(false);
    if (fds[0].revents & POLLIN) o_.wakeup.clear();
    return keys && fds[1].revents;
  }

  // The keys that came, and those the decoder's clock completes, into the keyboard buffer.
  // False when the input is over and there is nothing to draw.
  bool read_keys(bool input, clock::time_point now) {
    auto elapsed = std::chrono::floor<milliseconds>(now - last_tick_);
    last_tick_ += elapsed;
    keys_in_.clear();
    bool ended = false;
    if (input) {
      ssize_t got = read(o_.keys_fd, bytes_, sizeof bytes_);
      if (got > 0) {
        o_.decoder->feed(std::string_view(bytes_, static_cast<size_t>(got)), elapsed, keys_in_);
      } else if (got < 0 && errno == EIO && in_background(o_.keys_fd)) {
        // A read from the background, with SIGTTIN blocked: taken as the signal, which gives
        // the terminal back and stops; the session after the continue reads again.
        kill(getpid(), SIGTTIN);
        awaits_stop_ = true;
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        o_.decoder->advance(elapsed, keys_in_);
        o_.decoder->finish(keys_in_);
        ended = true;
      }
    } else if (reads_) {
      o_.decoder->advance(elapsed, keys_in_);
    }
    held_.insert(held_.end(), keys_in_.begin(), keys_in_.end());
    deliver();
    if (ended) {
      o_.input_over = true;
      // A terminal that ends its input has gone away: no key, but the end of the run.
      key_buffer().end_input(o_.keys_terminal);
      if (!draws_) return false;
    }
    return true;
  }

  // The keys held, into the keyboard buffer as far as it takes them. Outside a capture
  // Ctrl-C is the break at any moment, a wait for input of its own included: SIGINT, and no
  // key after it reaches the program.
  void deliver() {
    keyboard& kb = key_buffer();
    while (!held_.empty() && !broken_) {
      uint16_t code = held_.front();
      if ((code & 0xFF) == 0x03 && !kb.polled() && !platform::ignored_at_start(SIGINT)) {
        kill(getpid(), SIGINT);
        broken_ = true;
      } else if (!kb.put(code)) {
        return;
      }
      held_.pop_front();
    }
  }

  // A change after a quiet spell is drawn at once; while the screen keeps changing, a frame a
  // tick of the frame grid, and the last one follows within a frame. Under a flood the capture loop
  // halts between bytes, and a frame (or a wake-up) for each would cost far more than the
  // bytes themselves.
  void draw(clock::time_point now) {
    if (o_.resized.exchange(false)) {
      follow_size(o_);
      redraw_ = true;
    }
    // A frame due while the terminal still has the last one to take is dropped.
    bool due = redraw_ || busy_ || video().has_changes();
    if (!send_now(o_)) {
      if (due) o_.skipped = true;
      return;
    }
    if ((due || o_.skipped) && now >= terminal_frame(last_frame_)) {
      busy_ = video().take_changes(o_.latest);
      if (busy_ || redraw_ || o_.skipped) {
        paint_frame();
        last_frame_ = now;
      }
      redraw_ = false;
    }
  }

  // One frame and on to the terminal as far as it takes it. After frames were dropped the
  // whole screen is drawn, as a terminal that was paused needs.
  void paint_frame() {
    if (o_.skipped) {
      o_.paint->invalidate();
      o_.skipped = false;
    }
    o_.paint->paint(o_.latest, o_.pending);
    send_now(o_);
  }

  owner& o_;
  const bool draws_;
  const bool reads_;
  bool redraw_;        // the first frame, and after a resize
  bool busy_ = false;  // the last frame drew a change: the next is looked for on the clock
  uint64_t program_halts_ = UINT64_MAX;  // the program's halts when it drew its last frame
  bool awaits_stop_ = false;             // read in the background: the stop ends this session
  clock::time_point last_frame_ = clock::now() - frame;
  clock::time_point last_tick_ = clock::now();
  std::vector<uint16_t> keys_in_;
  std::deque<uint16_t> held_;
  bool broken_ = false;  // Ctrl-C was the break: the end is under way
  char bytes_[512];
};

void start_locked(owner& o) {
  if (o.thread.joinable()) return;
  bool draws = o.screen;
  bool reads = o.reads_keys && !o.input_over;
  if (!draws && !reads) return;
  o.stop_asked.store(false);
  o.thread =
      platform::start_thread("terminal", [&o, draws, reads] { session(o, draws, reads).run(); });
}

void stop_locked(owner& o) {
  if (!o.thread.joinable()) return;
  o.stop_asked.store(true);
  o.wakeup.signal();
  o.thread.join();
}

// The video memory's first change after a frame was taken, on the program's thread: drawn
// at once where a frame is due, else left to the terminal thread, woken if it waits for
// nothing.
void on_change() {
  owner& o = the_owner();
  o.owed.store(false, std::memory_order_relaxed);
  {
    std::unique_lock frame(o.frame_lock, std::try_to_lock);
    if (frame && o.drawing) {
      switch (o.drawing->draw_for_program(clock::now())) {
        case session::outcome::drawn:
          // What the terminal did not take yet goes as it takes it.
          if (!o.pending.empty()) kick();
          return;
        case session::outcome::owed:
          o.owed.store(true, std::memory_order_relaxed);
          video().call_again();
          return;
        case session::outcome::left:
          break;
      }
    }
  }
  if (o.idle.load()) kick();
}

// A frame left for the next change, drawn by the program's halt at a tick that brought
// nothing, on its thread.
struct owed_drawing final : platform::halt_work::owed_frame {
  void draw_owed() override {
    if (the_owner().owed.load(std::memory_order_relaxed)) on_change();
  }
};

void on_resize() {
  the_owner().resized.store(true);
  kick();
}

void release();
bool retake();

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
  std::fill(&o.latest.cells[0][0], &o.latest.cells[0][0] + screen_rows * screen_columns,
            blank_cell);
  o.latest.row = o.latest.column = 0;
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
  o.drawing_caps = screen_caps::load(std::getenv("TERM"));
  if (!o.drawing_caps) return false;
  o.paint.emplace(*o.drawing_caps, o.utf8);
  tell_size(*o.paint);
  o.paint->take(o.pending);
  return true;
}

[[noreturn]] void out_of(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// The terminal's description of our own.
void open_outputs(owner& o) {
  o.out_fd = platform::own_description(STDOUT_FILENO);
  o.own_out = o.out_fd >= 0;
  if (!o.own_out && platform::status::short_of(errno)) out_of("the terminal's screen");
  if (!o.own_out) o.out_fd = STDOUT_FILENO;
}

void close_outputs(owner& o) {
  if (o.own_out) close(o.out_fd);
  o.out_fd = -1;
  o.own_out = false;
  o.pending.clear();
  o.skipped = false;
}

// A terminal that took nothing for the bound is given up: standard output and error, where
// they are that terminal, get a description of their own that never blocks, so that no
// message or stream flush on the way out waits for it.
void abandon(owner& o) {
  o.abandoned = true;
  platform::never_block_on_stdout();
}

// Bytes for the terminal with the bound; false when it was given up.
bool write_bounded(owner& o, std::string_view out) {
  if (out.empty()) return true;
  int own = -1;
  int fd = o.out_fd;
  if (fd < 0) fd = own = platform::own_description(STDOUT_FILENO);
  if (fd < 0) fd = STDOUT_FILENO;
  int err = platform::bounded_write(fd, out.data(), out.size());
  if (own >= 0) close(own);
  if (err == ETIMEDOUT) {
    abandon(o);
    return false;
  }
  return true;
}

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
  o.screen = false;
  close_outputs(o);
}

void restore_locked(owner& o) {
  stop_locked(o);
  // Modes already given back (by an earlier call, or for a stop) are the shell's now: a job
  // ended in the background must not set them under the shell's line editor.
  const bool taken = o.screen || o.reads_keys;
  if (o.screen) close_screen_locked(o);
  if (!o.suspended && taken) o.modes.restore();
  o.reads_keys = false;
  o.suspended = false;
  o.keys_ready.store(false, std::memory_order_release);
}

// A capability as the terminal takes it with no terminal library behind it: the padding
// ($<5>) is for the library to time, not to send.
std::string without_padding(std::string_view cap) {
  std::string out;
  for (size_t i = 0; i < cap.size(); ++i) {
    if (cap.substr(i, 2) == "$<") {
      if (size_t end = cap.find('>', i); end != std::string_view::npos) {
        i = end;
        continue;
      }
    }
    out += cap[i];
  }
  return out;
}

// A stop signal: the terminal goes back as the shell expects it (normal screen, the modes of
// program start, cursor shown); the program goes on writing the video memory meanwhile.
void release() {
  owner& o = the_owner();
  std::lock_guard guard(o.lock);
  if (!o.prepared || o.suspended) return;
  stop_locked(o);
  if (o.screen) leave_screen_locked(o, false);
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
  if (o.screen) {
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
  if (o.screen) {
    video().reset();
    return true;
  }
  if (!isatty(STDOUT_FILENO) || !o.caps.addressable) return false;
  stop_locked(o);
  open_outputs(o);
  need_descriptor("the terminal's screen");
  o.screen = open_screen(o);
  if (!o.screen) {
    close_outputs(o);
    start_locked(o);
    return false;
  }
  // After the library's own settings: it leaves the signal keys on.
  o.modes.enter_raw();
  o.reads_keys = true;
  video().reset();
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
  bool shown = o.screen;
  restore_locked(o);
  // A mode set clears the screen: one that got the plain stream is cleared too, where it
  // can be, after what the stream still holds.
  if (!shown && !o.caps.clear.empty() && !plain().given_up() && isatty(STDOUT_FILENO)) {
    std::fflush(stdout);
    write_bounded(o, without_padding(o.caps.clear));
  }
  return !o.abandoned;
}

void draw_at_halt(platform::halt_work& work) {
  static owed_drawing frame;
  work.lend(frame);
}

void before_key_wait() {
  owner& o = the_owner();
  if (o.owed.exchange(false)) kick();
}

}  // namespace console::terminal
