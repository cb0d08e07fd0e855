// One terminal thread owns the user's terminal while the console uses it: it draws the video
// memory with the PC colours at most once a frame, and turns the bytes of standard input into
// key codes, so the program never blocks on a slow terminal. The program's threads (and the
// signal thread, for the restore) start and stop it under one lock; only the terminal thread
// calls the terminal library while it runs.
#include "console/terminal.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "console/glyphs.h"
#include "console/keyboard.h"
#include "console/keys.h"
#include "console/plain_stream.h"
#include "console/raw_mode.h"
#include "console/terminfo.h"
#include "console/video.h"
#include "platform/cpu.h"
#include "platform/signals.h"

#define NCURSES_NOMACROS 1
#include <curses.h>
#include <term.h>

namespace console::terminal {
namespace {

using clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds frame_gap{16};

// Where the program's threads, the signal thread and the terminal thread meet.
std::atomic<bool> colour{false};      // colour text mode is on
std::atomic<bool> keys_on{false};     // keys_start has run since the last restore
std::atomic<bool> stop_asked{false};  // the terminal thread is to end
std::atomic<bool> unshown{false};     // the video memory changed since the last frame
// The terminal thread waits for a change with no frame due: only then does a change wake it.
// While the screen keeps changing the frame clock wakes it, so the program's writes cost
// no system call.
std::atomic<bool> idle{false};
std::atomic<bool> resized{false};
std::atomic<int> wake_fd{-1};  // eventfd that ends the terminal thread's poll

void kick() {
  int fd = wake_fd.load(std::memory_order_acquire);
  uint64_t one = 1;
  if (fd >= 0 && write(fd, &one, sizeof one) < 0) {
    // The counter is only full when the thread has a wake-up waiting anyway.
  }
}

// Everything below is the terminal thread's while it runs, else the lock holder's.
struct owner {
  // Recursive: a thread that cannot be started ends the run from under the lock, and the way
  // out gives the terminal back on the same thread.
  std::recursive_mutex lock;
  bool prepared = false;
  bool utf8 = false;
  attr_t mono = 0;  // the screen has no colours: see painter
  terminal_caps caps;
  tty_modes modes;
  std::optional<key_decoder> decoder;
  bool wants_keys = false;
  bool input_over = false;
  bool suspended = false;  // given back for a stop signal, to be taken again
  SCREEN* screen = nullptr;
  screen_image latest;  // the video memory as last drawn, kept across a stop
  std::thread thread;
};

// The way out may run on any thread while the process exits: never destroyed.
owner& the_owner() {
  alignas(owner) static unsigned char storage[sizeof(owner)];
  static owner* o = ::new (storage) owner();
  return *o;
}

// The PC's colour order is not the terminal's: PC 1 is blue, ANSI 1 red.
constexpr short pc_colours[8] = {COLOR_BLACK, COLOR_BLUE,    COLOR_GREEN,  COLOR_CYAN,
                                 COLOR_RED,   COLOR_MAGENTA, COLOR_YELLOW, COLOR_WHITE};

class painter {
 public:
  // mono: the attribute that stands for a light background where the terminal has no
  // colours; 0 on a colour terminal.
  painter(bool utf8, attr_t mono) : utf8_(utf8), mono_(mono) {}
  void invalidate() { valid_ = false; }
  void paint(const screen_image& image);

 private:
  short pair_for(int fg, int bg);
  bool follow_cursor(const screen_image& image, int high, int wide);
  void follow_scroll(const screen_image& image);

  bool utf8_;
  attr_t mono_;
  bool valid_ = false;
  screen_image shown_{};
  short pairs_[16][8] = {};
  int next_pair_ = 1;
  int top_ = 0;  // the screen cell at the terminal's top left
  int left_ = 0;
  bool stale_[screen_rows] = {};  // rows that show nothing of shown_ (scrolled in)
};

// Pairs are made as cells need them: a terminal with 8 colours may have fewer pairs than the
// 128 combinations, but a screen uses few.
short painter::pair_for(int fg, int bg) {
  short& pair = pairs_[fg][bg];
  if (pair) return pair;
  if (next_pair_ >= COLOR_PAIRS || next_pair_ > SHRT_MAX) return pairs_[7][bg];
  short ink = static_cast<short>(pc_colours[fg & 7] + (fg >= 8 && COLORS >= 16 ? 8 : 0));
  init_pair(static_cast<short>(next_pair_), ink, pc_colours[bg]);
  pair = static_cast<short>(next_pair_++);
  return pair;
}

// A terminal smaller than the screen shows the part around the cursor: the view moves as far
// as the cursor would leave it on the right or at the bottom, and the cursor moves only on in
// reading order, so this is a matter of where it is, not of which frames showed it. A larger
// terminal shows the screen at its top left. True when the view moved.
bool painter::follow_cursor(const screen_image& image, int high, int wide) {
  int top = std::clamp(image.row - high + 1, 0, screen_rows - high);
  int left = std::clamp(image.column - wide + 1, 0, screen_columns - wide);
  bool moved = top != top_ || left != left_;
  top_ = top;
  left_ = left;
  return moved;
}

// A busy screen scrolls: most of what it shows is what it showed, some rows higher. The
// terminal library moves those rows itself (and the terminal with them), so only the rows
// that came in are written, not every cell of the screen.
void painter::follow_scroll(const screen_image& image) {
  auto same_row = [&](int now, int was) {
    return std::equal(image.cells[now], image.cells[now] + screen_columns, shown_.cells[was]);
  };
  if (same_row(0, 0)) return;
  for (int k = 1; k < screen_rows - 1; ++k) {
    bool moved = true;
    for (int r = 0; r + k < screen_rows - 1 && moved; ++r) moved = same_row(r, r + k);
    if (!moved) continue;
    scrollok(stdscr, TRUE);
    wscrl(stdscr, k);
    scrollok(stdscr, FALSE);
    std::copy(&shown_.cells[k][0], &shown_.cells[0][0] + screen_rows * screen_columns,
              &shown_.cells[0][0]);
    // The rows opened at the bottom show the library's blank, not what shown_ holds there.
    for (int r = 0; r < screen_rows; ++r) stale_[r] = r >= screen_rows - k;
    return;
  }
}

void painter::paint(const screen_image& image) {
  int high = std::min(screen_rows, LINES);
  int wide = std::min(screen_columns, COLS);
  if (high <= 0 || wide <= 0) return;
  // Every cell of the terminal shows another one of the screen: all are written, and the
  // terminal library sends only what differs from what it shows.
  if (follow_cursor(image, high, wide)) valid_ = false;
  std::fill(std::begin(stale_), std::end(stale_), false);
  if (valid_ && high == screen_rows && wide == screen_columns) follow_scroll(image);
  for (int r = 0; r < high; ++r) {
    for (int c = 0; c < wide; ++c) {
      uint16_t cell = image.cells[top_ + r][left_ + c];
      if (valid_ && !stale_[r] && shown_.cells[top_ + r][left_ + c] == cell) continue;
      int attribute = cell >> 8;
      int fg = attribute & 0x0F;
      int bg = attribute >> 4 & 0x07;
      wchar_t text[2] = {static_cast<wchar_t>(pc_glyph(cell & 0xFF, utf8_)), 0};
      cchar_t shown;
      if (mono_) {
        // As a monochrome adapter shows the colours: a background from red up (line 2's) in
        // reverse video, the darker ones (line 1's blue) normal.
        setcchar(&shown, text, (bg & 4 ? mono_ : A_NORMAL) | (fg >= 8 ? A_BOLD : A_NORMAL), 0,
                 nullptr);
      } else {
        setcchar(&shown, text, fg >= 8 && COLORS < 16 ? A_BOLD : A_NORMAL, pair_for(fg, bg),
                 nullptr);
      }
      // The bottom-right cell reports an error (the cursor cannot move on) but is written.
      mvwadd_wch(stdscr, r, c, &shown);
    }
  }
  shown_ = image;
  valid_ = true;
  wmove(stdscr, image.row - top_, image.column - left_);
  wnoutrefresh(stdscr);
  doupdate();
}

// Only the 80 x 25 screen is ever drawn, so the terminal library keeps no more than that,
// however large the terminal says it is.
bool drawn_size(int& high, int& wide) {
  winsize size{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_row == 0 || size.ws_col == 0)
    return false;
  high = std::min<int>(size.ws_row, screen_rows);
  wide = std::min<int>(size.ws_col, screen_columns);
  return true;
}

void follow_size() {
  int high, wide;
  if (drawn_size(high, wide)) resizeterm(high, wide);
  wclear(stdscr);
}

int poll_wait(clock::duration d) {
  if (d <= clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<milliseconds>(d).count();
  return static_cast<int>(std::min<decltype(ms)>(ms, INT_MAX));
}

void run(owner& o, bool draws, bool reads) {
  pthread_setname_np(pthread_self(), "terminal");
  painter paint(o.utf8, o.mono);
  screen_image& latest = o.latest;
  bool redraw = draws;  // the first frame, and after a resize
  clock::time_point last_frame = clock::now() - frame_gap;
  clock::time_point last_tick = clock::now();
  std::vector<uint16_t> keys_in;
  char bytes[512];

  bool busy = false;  // the last frame drew a change: the next is looked for on the clock
  for (;;) {
    clock::time_point now = clock::now();
    int timeout = -1;
    if (draws && !redraw && !busy) {
      // Announced before the last look, so a change after it either is seen here or kicks.
      idle.store(true);
      if (unshown.load()) idle.store(false);
    }
    if (draws && (redraw || busy || unshown.load()))
      timeout = poll_wait(last_frame + frame_gap - now);
    if (reads && o.decoder->pending()) {
      int esc = poll_wait(o.decoder->time_left() - (now - last_tick));
      timeout = timeout < 0 ? esc : std::min(timeout, esc);
    }
    pollfd fds[2] = {{wake_fd.load(), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    // Without a wake-up descriptor (none could be made) the thread looks a frame at a time.
    if (fds[0].fd < 0 && (timeout < 0 || timeout > frame_gap.count()))
      timeout = static_cast<int>(frame_gap.count());
    nfds_t count = reads && !o.input_over ? 2 : 1;
    if (poll(fds, count, timeout) < 0) fds[0].revents = fds[1].revents = 0;
    idle.store(false);
    if (fds[0].revents & POLLIN) {
      uint64_t n;
      if (read(fds[0].fd, &n, sizeof n) < 0) {
        // Another reader cannot exist; a spurious wake-up reads nothing.
      }
    }
    if (stop_asked.load()) {
      // What the program wrote last reaches the terminal before it is given back.
      if (draws && (redraw || unshown.load())) {
        unshown.store(false);
        video().take_changes(latest);
        paint.paint(latest);
      }
      return;
    }

    now = clock::now();
    auto elapsed = std::chrono::floor<milliseconds>(now - last_tick);
    last_tick += elapsed;
    keys_in.clear();
    bool ended = false;
    if (count == 2 && fds[1].revents) {
      ssize_t got = read(STDIN_FILENO, bytes, sizeof bytes);
      if (got > 0) {
        o.decoder->feed(std::string_view(bytes, static_cast<size_t>(got)), elapsed, keys_in);
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        o.decoder->advance(elapsed, keys_in);
        o.decoder->finish(keys_in);
        ended = true;
      }
    } else if (reads) {
      o.decoder->advance(elapsed, keys_in);
    }
    for (uint16_t code : keys_in) keys().put(code);
    if (ended) {
      o.input_over = true;
      keys().end_input();
      if (!draws) return;
    }

    if (!draws) continue;
    if (resized.exchange(false)) {
      follow_size();
      paint.invalidate();
      redraw = true;
    }
    // A change after a quiet spell is drawn at once; while the screen keeps changing, a frame
    // a gap on the clock, and the last one follows within a gap. Under a flood the capture loop
    // halts between bytes, and a frame (or a wake-up) for each would cost far more than the
    // bytes themselves.
    if ((redraw || busy || unshown.load()) && now >= last_frame + frame_gap) {
      unshown.store(false);
      busy = video().take_changes(latest);
      if (busy || redraw) {
        paint.paint(latest);
        last_frame = now;
      }
      redraw = false;
    }
  }
}

void start_locked(owner& o) {
  if (o.thread.joinable()) return;
  bool draws = o.screen != nullptr;
  bool reads = o.wants_keys && !o.input_over;
  if (!draws && !reads) return;
  stop_asked.store(false);
  try {
    o.thread = std::thread(run, std::ref(o), draws, reads);
  } catch (const std::system_error& e) {
    throw std::system_error(e.code(), "terminal thread");
  }
}

void stop_locked(owner& o) {
  if (!o.thread.joinable()) return;
  stop_asked.store(true);
  kick();
  o.thread.join();
}

// The video memory's first change after a frame was taken.
void on_change() {
  unshown.store(true);
  if (idle.load()) kick();
}

void on_resize() {
  resized.store(true);
  kick();
}

void release();
void retake();

void prepare_locked(owner& o) {
  if (o.prepared) return;
  o.prepared = true;
  // The terminal thread must not take the terminating signals: it inherits the mask.
  platform::signals_init();
  // Built before the exit handler is registered, so they outlive it.
  video();
  keys();
  o.utf8 = locale_is_utf8();
  o.caps = read_terminfo(nullptr);
  o.decoder.emplace(o.caps.keys);
  std::fill(&o.latest.cells[0][0], &o.latest.cells[0][0] + screen_rows * screen_columns,
            blank_cell);
  o.latest.row = o.latest.column = 0;
  wake_fd.store(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  o.modes.save();
  video().set_change_hook(on_change);
  platform::on_way_out(restore);
  platform::on_signal_resize(on_resize);
  platform::on_signal_suspend(release, retake);
}

SCREEN* open_screen(owner& o) {
  // The terminal library takes these signals where they are left at their default. The
  // signal thread takes the first three; the library's stop handler would draw from
  // whichever thread the signal hits, in the middle of a frame.
  constexpr int library_signals[] = {SIGINT, SIGTERM, SIGWINCH, SIGTSTP};
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction saved[std::size(library_signals)];
  for (size_t i = 0; i < std::size(library_signals); ++i)
    sigaction(library_signals[i], &ignore, &saved[i]);
  // The library sizes its screens from LINES and COLUMNS where they are set.
  int high, wide;
  bool sized = drawn_size(high, wide);
  std::optional<std::string> lines_was, columns_was;
  if (sized) {
    if (const char* v = std::getenv("LINES")) lines_was = v;
    if (const char* v = std::getenv("COLUMNS")) columns_was = v;
    setenv("LINES", std::to_string(high).c_str(), 1);
    setenv("COLUMNS", std::to_string(wide).c_str(), 1);
  }
  SCREEN* screen = newterm(std::getenv("TERM"), stdout, stdin);
  if (sized) {
    for (auto [name, was] : {std::pair{"LINES", &lines_was}, std::pair{"COLUMNS", &columns_was}}) {
      if (*was)
        setenv(name, (*was)->c_str(), 1);
      else
        unsetenv(name);
    }
  }
  for (size_t i = 0; i < std::size(library_signals); ++i)
    sigaction(library_signals[i], &saved[i], nullptr);
  if (screen == nullptr) return nullptr;
  set_term(screen);
  o.mono = 0;
  if (!o.caps.colour || !has_colors() || start_color() != OK)
    o.mono = o.caps.reverse ? A_REVERSE : A_STANDOUT;
  typeahead(-1);  // a frame is never cut short by keys waiting
  curs_set(1);
  return screen;
}

std::string* expanded = nullptr;
int collect(int ch) {
  *expanded += static_cast<char>(ch);
  return ch;
}

void write_all(std::string_view out) {
  while (!out.empty()) {
    ssize_t n = write(STDOUT_FILENO, out.data(), out.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    out.remove_prefix(static_cast<size_t>(n));
  }
}

// The normal screen: keypad transmit off, cursor shown, and cleared with the cursor home
// where the program is done with the terminal.
void leave_screen_locked(owner& o, bool clear) {
  endwin();  // leaves the alternate screen
  std::string out;
  expanded = &out;
  for (const std::string* cap : {&o.caps.rmkx, &o.caps.cnorm, &o.caps.clear}) {
    if (!cap->empty() && (clear || cap != &o.caps.clear)) tputs(cap->c_str(), 1, collect);
  }
  expanded = nullptr;
  write_all(out);
}

void close_screen_locked(owner& o) {
  colour.store(false);
  // Given back for a stop already: the terminal is the shell's.
  if (!o.suspended) leave_screen_locked(o, true);
  delscreen(o.screen);
  o.screen = nullptr;
}

void restore_locked(owner& o) {
  stop_locked(o);
  if (o.screen) close_screen_locked(o);
  if (!o.suspended) o.modes.restore();
  o.wants_keys = false;
  o.suspended = false;
  keys_on.store(false, std::memory_order_release);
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
// whole screen drawn anew. A job continued in the background waits for the shell's next
// SIGCONT, which comes with fg.
void retake() {
  owner& o = the_owner();
  std::lock_guard guard(o.lock);
  if (!o.prepared) return;
  int tty = isatty(STDOUT_FILENO) ? STDOUT_FILENO : STDIN_FILENO;
  if (isatty(tty) && tcgetpgrp(tty) != getpgrp()) return;
  stop_locked(o);
  if (o.screen) {
    // The first update after endwin takes the terminal again: the library's modes and the
    // alternate screen; a cleared screen makes it send every cell.
    clearok(curscr, TRUE);
    wnoutrefresh(stdscr);
    doupdate();
  }
  if (o.wants_keys) o.modes.enter_raw();
  o.suspended = false;
  unshown.store(true);
  start_locked(o);
}

}  // namespace

bool colour_on() {
  return colour.load(std::memory_order_acquire);
}

bool colour_start() {
  owner& o = the_owner();
  std::lock_guard guard(o.lock);
  prepare_locked(o);
  std::fflush(stdout);
  if (o.screen) {
    video().reset();
    return true;
  }
  if (!isatty(STDOUT_FILENO) || !o.caps.addressable) return false;
  stop_locked(o);
  o.screen = open_screen(o);
  if (o.screen == nullptr) {
    start_locked(o);
    return false;
  }
  // After the library's own settings: it leaves the signal keys on.
  o.modes.enter_raw();
  o.wants_keys = true;
  video().reset();
  unshown.store(true);
  colour.store(true, std::memory_order_release);
  start_locked(o);
  keys_on.store(true, std::memory_order_release);
  return true;
}

void keys_start() {
  if (keys_on.load(std::memory_order_acquire)) return;
  owner& o = the_owner();
  std::lock_guard guard(o.lock);
  prepare_locked(o);
  if (!o.wants_keys) {
    o.wants_keys = true;
    o.modes.enter_raw();
    stop_locked(o);
    start_locked(o);
  }
  keys_on.store(true, std::memory_order_release);
}

void restore() {
  plain().flush();
  owner& o = the_owner();
  std::lock_guard guard(o.lock);
  if (!o.prepared) return;
  restore_locked(o);
}

void end_mode() {
  plain().flush();
  owner& o = the_owner();
  std::lock_guard guard(o.lock);
  if (!o.prepared) return;
  bool shown = o.screen != nullptr;
  restore_locked(o);
  // A mode set clears the screen: one that got the plain stream is cleared too, where it
  // can be, after what the stream still holds.
  if (!shown && !o.caps.clear.empty() && isatty(STDOUT_FILENO)) {
    std::fflush(stdout);
    write_all(without_padding(o.caps.clear));
  }
}

}  // namespace console::terminal
