#pragma once
// The text-screen and keyboard services of the PC run-time library, by their classic names.
// Integers are 16-bit, as on the PC; the colour of _setbkcolor is 32-bit.
#include <atomic>
#include <cstdint>

#include "console/keyboard.h"
#include "console/plain_stream.h"
#include "console/video.h"
#include "platform/halt_work.h"

namespace console {

namespace detail {
// The video memory that video() gives, once it is made or installed: _setbkcolor reaches it
// without a call.
extern std::atomic<video_memory*> video_now;
video_memory& video_first();
// What _outtext's short ways need to know: neither a test's video memory nor colour text mode
// set, so the text goes to standard output as plain characters.
extern std::atomic<bool> plain_way;
// The background while the text goes plain, where nothing is drawn with it: the own video
// memory's, kept here so that setting it once a byte is one store that aliases nothing the
// caller's loop holds, of the colour as given (bits 0-2 count where it is read). The program
// thread's alone; handed back whenever the way changes.
extern int32_t plain_background;
void outtext(const char* text);
void outtext_one(unsigned char ch);
[[gnu::noinline]] void output_failed(int err);
// What the plain stream's short way asked for: the clock woken, or its error reported.
[[gnu::noinline]] void plain_attention();
// The keyboard a capture loop polls, once it has polled it through the whole service.
extern std::atomic<keyboard*> polled_keys;
uint16_t bios_keybrd(uint16_t service);
}  // namespace detail

// 3: colour text, 80 x 25; returns the rows (25), or 0 when standard output is not a terminal
// that can place the cursor (then nothing changes and _outtext writes plain characters to
// standard output).
// -1: back to the mode of program start: the terminal's normal screen, cleared, cursor top
// left, its modes as they were.
int16_t _setvideomode(int16_t mode);

// 1: text that reaches the right edge goes on at the start of the next row. Returns the
// previous setting.
int16_t _wrapon(int16_t wrap);

// Background of later text; only bits 0-2 count. Returns the previous background.
inline int32_t _setbkcolor(int32_t color) {
  if (detail::plain_way.load(std::memory_order_relaxed)) {
    int32_t previous = detail::plain_background & 0x07;
    detail::plain_background = color;
    return previous;
  }
  video_memory* v = detail::video_now.load(std::memory_order_acquire);
  return (v ? *v : detail::video_first()).set_background(color);
}

// Writes a zero-terminated text at the text position by the rules of the PC text screen.
// One character, as show_tagged writes nearly every time, goes a short way here, in the
// caller: a printable one to standard output, or any into the video memory while this thread
// holds it for a pass.
inline void _outtext(const char* text) {
  auto ch = static_cast<unsigned char>(text[0]);
  if (ch != 0 && text[1] != '\0') {
    detail::outtext(text);
    return;
  }
  // One character, or none.
  if (detail::plain_way.load(std::memory_order_relaxed)) {
    if (ch >= 0x20 && ch < 0x7F) {
      if (plain().put_one(static_cast<char>(ch))) [[unlikely]]
        detail::plain_attention();
      return;
    }
  } else if (video_memory* v = video_memory::held_here(); v != nullptr && ch != 0) {
    v->put_held(ch);
    return;
  }
  // The text itself is not passed on, so the caller's need not be in memory.
  detail::outtext_one(ch);
}

// Not of the PC's library: _setbkcolor(background), then _outtext of the character first
// where `when`, then of ch, with before(true) ahead of each write, as show_tagged writes a
// byte (a caret first, or not), with one look at the way for all three.
// To standard output first is put with no branch on `when`, and before(when) is run in its
// place: a byte's data decides it, which no predictor can guess, and the two puts keep the
// stream's place in a register. The video memory takes the branch, as a write there costs it.
template <class Before>
inline void outtext_pair(int32_t background, bool when, char first, char ch, Before&& before) {
  if (detail::plain_way.load(std::memory_order_relaxed)) {
    detail::plain_background = background;
    before(when);
    if (plain().pair_wants_attention()) [[unlikely]]
      detail::plain_attention();
    size_t at = plain().put_if(when, first);
    before(true);
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7F) [[likely]] {
      if (plain().put_one_at(at, ch)) [[unlikely]]
        detail::plain_attention();
      return;
    }
    detail::outtext_one(c);
    return;
  }
  _setbkcolor(background);
  if (when) {
    before(true);
    const char text[2] = {first, 0};
    _outtext(text);
  }
  before(true);
  const char text[2] = {ch, 0};
  _outtext(text);
}

// 1: 0 when no key waits, else its code, left waiting. 0: waits for a key and takes it.
// A key code is the scan code in the high byte and the character in the low byte.
// The capture loop's look after each byte it drew, nearly always in vain, is a short way in
// the caller: no lock taken, and its pass of the video memory goes on.
inline uint16_t _bios_keybrd(uint16_t service) {
  if (service == 1) {
    if (keyboard* kb = detail::polled_keys.load(std::memory_order_relaxed);
        kb != nullptr && !kb->key_waits()) {
      video_memory* v = video_memory::held_here();
      if (v == nullptr || v->pass_goes_on()) return 0;
    }
  }
  return detail::bios_keybrd(service);
}

// Waits for a key from the console input, without echo: its character, or 0 and then, at the
// next call, the scan code of an extended key. Ctrl-C here ends the program through SIGINT,
// with the terminal restored first.
int getch();

// Not of the PC's library: the keys as a pager takes them, for a program whose key waits only
// pace what it shows. With neither standard input nor standard output a terminal there are
// none: every wait ends at once, as with no terminal at all, and nothing is read from
// standard input. Else, as for every program, they come from standard input where it is a
// terminal, or from the controlling terminal. Before the first service of the console.
void keys_as_a_pager();

// Not of the PC's library: a terminal too small for the 80 x 25 screen, which shows a view of
// it, is named in one line on standard error.
void note_terminal_size();

// Not of the PC's library: a frame the terminal owes, left for the program's next change, is
// drawn by its halt at a tick that brought nothing (platform/halt_work.h), not by a woken
// terminal thread.
void draw_at_halt(platform::halt_work& work);

}  // namespace console
