#pragma once
// The user's terminal behind the console: the colour text screen drawn from the video memory,
// and the keys of standard input as BIOS key codes in the keyboard buffer.
#include "platform/halt_work.h"

namespace console::terminal {

// Colour text mode: true when standard output is a terminal that can place the cursor; then
// the full screen (the alternate one where there is one) shows the video memory (reset here),
// in reverse video for line 2 where the terminal has no colours, and keys are read. False
// changes nothing.
bool colour_start();
bool colour_on();

// console::keys_as_a_pager: before the keys' source is found.
void keys_as_a_pager();

// The console needs keys: standard input raw (where it is a terminal) and read into the
// keyboard buffer from now on. Cheap once done.
void keys_start();

// The terminal as it was at program start: the normal screen cleared with the cursor at the
// top left (after colour text mode), the cursor shown, keypad transmit off, the modes of
// program start. Safe from any thread and more than once; runs at exit and before a
// terminating signal ends the process.
void restore();

// _setvideomode(-1): restore, and a terminal that showed the plain stream is cleared too
// where its description says how. False when the terminal took nothing for the bound of
// platform/bounded_write.h and was given up (its modes are put back all the same).
bool end_mode();

// console::draw_at_halt.
void draw_at_halt(platform::halt_work& work);

// Before the program waits for a key: a frame it left for its next change is the terminal
// thread's to draw meanwhile.
void before_key_wait();

}  // namespace console::terminal
