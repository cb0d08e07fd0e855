#pragma once
// The foreground of a capture: the live display and the watch for F10.
#include <cstdint>

namespace capture {

// Colour text mode 3 and wrapping on; nothing else is drawn.
void screen_start();

// The most bytes shown between two looks at the keyboard: the console takes its locks once a
// pass, and a flood still has F10 seen within microseconds.
constexpr int pass_bytes = 256;

// Shows every byte the receivers store, counting it in m, until F10; then stops the
// receivers and returns. F10 stops it after the pass of bytes being drawn.
void capture_loop(int32_t& m);

}  // namespace capture
