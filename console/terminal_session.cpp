#include "console/terminal_session.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>
#include <vector>

#include "console/frame.h"
#include "console/keyboard.h"
#include "console/terminal.h"
#include "console/terminal_output.h"
#include "platform/cpu.h"
#include "platform/frame_grid.h"
#include "platform/halt_work.h"
#include "platform/signals.h"
#include "platform/thread.h"

namespace console::terminal {
namespace {

using clock = std::chrono::steady_clock;
using platform::in_background;
using std::chrono::milliseconds;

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

}  // namespace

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
  bool draws = o.screen();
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

namespace {

// A frame left for the next change, drawn by the program's halt at a tick that brought
// nothing, on its thread.
struct owed_drawing final : platform::halt_work::owed_frame {
  void draw_owed() override {
    if (the_owner().owed.load(std::memory_order_relaxed)) on_change();
  }
};

}  // namespace

void draw_at_halt(platform::halt_work& work) {
  static owed_drawing frame;
  work.lend(frame);
}

void on_resize() {
  the_owner().resized.store(true);
  kick();
}

}  // namespace console::terminal
