#pragma once
// The session loop: one life of the terminal thread, which waits for a change, a key or a
// frame due, reads the keys and draws the frames; and the program's side of a frame.
#include "console/terminal_owner.h"

namespace console::terminal {

// The terminal thread started where it has something to do, and stopped; under the lock.
void start_locked(owner& o);
void stop_locked(owner& o);
// The video memory's first change after a frame was taken, on the program's thread.
void on_change();
void on_resize();

}  // namespace console::terminal
