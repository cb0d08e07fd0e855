// The console services: the video memory and keyboard buffer of the stand-in PC, shown on and
// fed from the user's terminal; plain characters on standard output where that is not a
// terminal that can place the cursor.
#include "console/console.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "console/files.h"
#include "console/glyphs.h"
#include "console/keyboard.h"
#include "console/plain_stream.h"
#include "console/terminal.h"
#include "console/utf8.h"
#include "console/video.h"
#include "platform/exit_status.h"
#include "platform/lasting.h"
#include "platform/signals.h"

namespace console {
using detail::output_failed;
namespace {
video_memory* installed_video = nullptr;
// Colour text mode was set and not yet left: only then can the terminal show it, and a
// character for standard output is not held up asking it.
std::atomic<bool> colour_asked{false};
}  // namespace
std::atomic<bool> detail::plain_way{true};
int32_t detail::plain_background = 0;
namespace {
video_memory& own_video();
// Before the way may change: the background set while the text went plain is the own video
// memory's again, as if set there.
void background_to_video() {
  if (detail::plain_way.load(std::memory_order_relaxed))
    own_video().set_background(detail::plain_background);
}
void set_plain_way() {
  bool plain = installed_video == nullptr && !colour_asked.load();
  if (plain) detail::plain_background = own_video().attribute() >> 4;
  detail::plain_way.store(plain, std::memory_order_relaxed);
}

keyboard* installed_keyboard = nullptr;
std::atomic<bool> stop_registered{false};

void stop_capture() {
  key_buffer().stop();
}

// The keys come from the terminal unless a test scripts them.
void need_keys() {
  if (installed_keyboard == nullptr) terminal::keys_start();
}

// The terminal took nothing for the bound and was given up. A capture has written its file:
// the mode set fails (0) and the program reports the loss; any other program ends as when
// its output cannot be written.
[[gnu::noinline]] int16_t terminal_given_up() {
  if (!stop_registered.load(std::memory_order_relaxed)) output_failed(ETIMEDOUT);
  std::fprintf(stderr, "\nFailed to write standard output: %s\n", std::strerror(ETIMEDOUT));
  std::fflush(stderr);
  return 0;
}

// A capture's plain output that did not keep up: what it dropped, in one line.
void note_not_shown() {
  if (unsigned long long n = plain().dropped(); n != 0) {
    std::fprintf(stderr, "\n%llu characters were not shown: standard output did not take them\n",
                 n);
    std::fflush(stderr);
  }
}

void check_output() {
  if (int err = plain().error(); err != 0) [[unlikely]]
    output_failed(err);
}

// The mode in force when colour text mode is refused: the characters go to standard output
// as they are, but for the pictures the screen font gives the codes that are not text.
// Standard output is the program thread's alone: the characters go into its block unlocked.
[[gnu::noinline]] void plain_glyph(plain_stream& out, uint8_t ch) {
  static const bool utf8 = locale_is_utf8();
  std::string glyph;
  append_utf8(glyph, pc_glyph(ch, utf8));
  out.put(glyph);
}
// A text a byte at a time is the common case (tapshow to a file): this is small enough to be
// inlined where it is called, the glyphs and the colour text screen are not.
inline void plain_out(const char* text) {
  plain_stream& out = plain();
  for (; *text; ++text) {
    uint8_t ch = static_cast<uint8_t>(*text);
    if ((ch >= 0x20 && ch < 0x7F) || ch == 0x0A || ch == 0x0D) {
      out.put(static_cast<char>(ch));
    } else {
      plain_glyph(out, ch);
    }
  }
  out.commit();
  check_output();
}

}  // namespace

void detail::plain_attention() {
  plain().attend();
  check_output();
}

// A program that polls the keyboard is capturing: its display may go away and the capture
// goes on, showing nothing. Any other program is shown to be read, so its output failing ends
// it: quietly by SIGPIPE when the reader went away, as cat does, else with a message.
void detail::output_failed(int err) {
  if (stop_registered.load(std::memory_order_relaxed)) return;
  if (err == EPIPE) platform::end_by_signal(SIGPIPE);
  std::string message =
      "\nFailed to write standard output: " + std::string(std::strerror(err)) + "\n";
  platform::end_with(platform::status::output_write, stderr, message.c_str());
}

// The signal and terminal threads may still reach the console's own screen and keyboard
// while the process exits: they are lasting.
namespace {
video_memory& own_video() {
  static platform::lasting<video_memory> own;
  return *own;
}
}  // namespace
video_memory& video() {
  return installed_video ? *installed_video : own_video();
}
std::atomic<video_memory*> detail::video_now{nullptr};
video_memory& detail::video_first() {
  video_memory& v = video();
  video_memory* none = nullptr;
  if (&v == &own_video()) video_now.compare_exchange_strong(none, &v, std::memory_order_release);
  return v;
}
void install_video(video_memory* vm) {
  background_to_video();
  video().end_hold();
  installed_video = vm;
  set_plain_way();
  detail::video_now.store(vm ? vm : &own_video(), std::memory_order_release);
}

keyboard& key_buffer() {
  static platform::lasting<keyboard> own;
  return installed_keyboard ? *installed_keyboard : *own;
}
void install_keyboard(keyboard* kb) {
  installed_keyboard = kb;
  detail::polled_keys.store(nullptr, std::memory_order_relaxed);
}

namespace {
// _outtext keeps the video memory's lock from one call to the next (video_out); every other
// service ends that pass first, so a program takes the lock once a pass of many bytes (the
// capture loop's pass, tapshow's screenful), and nothing it waits for can wait for the lock.
void end_pass() {
  video().end_hold();
}
}  // namespace

int16_t _setvideomode(int16_t mode) {
  background_to_video();
  end_pass();
  if (mode == 3) {
    if (!terminal::colour_start()) return 0;
    colour_asked.store(true, std::memory_order_relaxed);
    set_plain_way();
    // A program that ends in the middle of a pass: registered after the terminal's own way
    // out, so it runs before that one paints the last frame.
    static const bool ends_pass_at_exit = [] { return std::atexit(end_pass) == 0; }();
    (void)ends_pass_at_exit;
    return screen_rows;
  }
  if (mode == -1) {
    colour_asked.store(false, std::memory_order_relaxed);
    set_plain_way();
    bool shown = terminal::end_mode();
    // The last of the plain text went out with the mode: a failure is the program's to
    // report before it ends.
    check_output();
    int16_t rows = shown && !plain().given_up() ? screen_rows : terminal_given_up();
    note_not_shown();
    return rows;
  }
  return 0;
}

int16_t _wrapon(int16_t wrap) {
  end_pass();
  return video().set_wrap(wrap);
}

namespace {
// A program holds the lock of its writes from one to the next until it calls another
// service: everything it waits for (a key, the end) is behind one, and the frame's take
// waits for a pass at most. Not so where it reads a pipe or a terminal, whose read may wait
// between two writes as long as the writer takes: then it takes the lock once a write,
// unless it polls the keyboard (the capture loop), which reads nothing but the keys.
[[gnu::noinline]] void video_out(const char* text) {
  if (key_buffer().polled() || !reads_may_wait())
    video().outtext_held(text);
  else
    video().outtext(text);
}
}  // namespace

// The way of every text that the short way in console.h does not take.
void detail::outtext(const char* text) {
  if (installed_video || (colour_asked.load(std::memory_order_relaxed) && terminal::colour_on())) {
    video_out(text);
    return;
  }
  plain_out(text);
}

// One character, or none where ch is 0.
void detail::outtext_one(unsigned char ch) {
  const char text[2] = {static_cast<char>(ch), 0};
  outtext(text);
}

std::atomic<keyboard*> detail::polled_keys{nullptr};

uint16_t detail::bios_keybrd(uint16_t service) {
  end_pass();
  // Before the keys are read: from now on Ctrl-C is a key, as the BIOS gives it.
  key_buffer().set_polled();
  need_keys();
  if (service == 1) {
    // Only a program that polls the keyboard sits in a capture loop: from then on a
    // terminating signal ends the capture as F10 does, so what it showed is written out.
    if (!stop_registered.load(std::memory_order_relaxed) && !stop_registered.exchange(true)) {
      platform::on_signal_stop(stop_capture);
      // What the capture shows never holds it up.
      if (detail::plain_way.load(std::memory_order_relaxed)) plain().never_wait();
    }
    detail::polled_keys.store(&key_buffer(), std::memory_order_relaxed);
    return key_buffer().peek();
  }
  terminal::before_key_wait();
  uint16_t code = key_buffer().take();
  // F10 in the capture loop ends the capture: a signal during the write-out changes nothing.
  if (code == key_f10 && stop_registered.load(std::memory_order_relaxed)) platform::ended_by_key();
  return code;
}

void keys_as_a_pager() {
  terminal::keys_as_a_pager();
}

void draw_at_halt(platform::halt_work& work) {
  terminal::draw_at_halt(work);
}

int getch() {
  // A prompt without a line end is on the screen before the wait.
  // Raw mode first, so that no key pressed at the prompt is echoed.
  end_pass();
  // What was put goes with the wait, the first of a pair whose second is after it too.
  plain().commit();
  need_keys();
  std::fflush(stdout);
  // A wait that returns at once (the input has ended, a key was typed ahead) leaves the
  // plain text to the frame clock: tapshow's output to a file pauses every screenful, and a
  // write for each would cost more than the text.
  if (key_buffer().would_wait()) {
    plain().flush();
    check_output();
  }
  terminal::before_key_wait();
  int ch = key_buffer().getch();
  // A terminal that went away is no key: the run ends as SIGHUP ends it, or with status 0
  // where SIGHUP is ignored (nohup), never by going on.
  if (ch == keyboard::hangup) {
    if (platform::ignored_at_start(SIGHUP)) platform::end_with(platform::status::ok, stdout, "");
    platform::end_by_signal(SIGHUP);
  }
  if (ch < 0) platform::end_by_signal(SIGINT);
  return ch;
}

}  // namespace console
