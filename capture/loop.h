#pragma once
// The foreground of a capture: the live display and the watch for F10.
#include <cstdint>

namespace capture {

// Colour text mode 3 and wrapping on; nothing else is drawn.
void screen_start();

// Shows every byte the receivers store, counting it in m, until F10; then stops the
// receivers and returns. One byte a turn and a look at the keyboard after it: F10 stops it
// behind the byte being drawn.
void capture_loop(int32_t& m);

}  // namespace capture
