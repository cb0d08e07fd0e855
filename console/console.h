#pragma once
// The text-screen and keyboard services of the PC run-time library, by their classic names.
// Integers are 16-bit, as on the PC; the colour of _setbkcolor is 32-bit.
#include <atomic>
#include <cstdint>

#include "console/plain_stream.h"
#include "console/video.h"

namespace console {

namespace detail {
// The video memory that video() gives, once it is made or installed: _setbkcolor reaches it
// without a call.
extern std::atomic<video_memory*> video_now;
video_memory& video_first();
// What _outtext's short way needs to know: a test's video memory, and colour text mode set.
extern video_memory* installed_video;
extern std::atomic<bool> colour_asked;
void outtext(const char* text);
[[gnu::noinline]] void output_failed(int err);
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
  video_memory* v = detail::video_now.load(std::memory_order_acquire);
  return (v ? *v : detail::video_first()).set_background(color);
}

// Writes a zero-terminated text at the text position by the rules of the PC text screen.
// One printable character to standard output, as show_tagged writes nearly every time to a
// file or a pipe, goes the short way here, in the caller.
inline void _outtext(const char* text) {
  auto ch = static_cast<unsigned char>(text[0]);
  if (detail::installed_video == nullptr && !detail::colour_asked.load(std::memory_order_relaxed) &&
      ch >= 0x20 && ch < 0x7F && text[1] == '\0') {
    plain_stream& out = plain();
    out.put(static_cast<char>(ch));
    out.commit();
    if (int err = out.error(); err != 0) [[unlikely]]
      detail::output_failed(err);
    return;
  }
  detail::outtext(text);
}

// 1: 0 when no key waits, else its code, left waiting. 0: waits for a key and takes it.
// A key code is the scan code in the high byte and the character in the low byte.
uint16_t _bios_keybrd(uint16_t service);

// Waits for a key from the console input, without echo: its character, or 0 and then, at the
// next call, the scan code of an extended key. Ctrl-C here ends the program through SIGINT,
// with the terminal restored first.
int getch();

// Not of the PC's library: a terminal too small for the 80 x 25 screen, which shows a view of
// it, is named in one line on standard error.
void note_terminal_size();

}  // namespace console
