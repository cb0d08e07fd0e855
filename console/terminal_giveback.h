#pragma once
// The give-back and job control: the terminal given back as the shell expects it, at the
// end and for a stop signal, and taken again at the continue in the foreground.
#include "console/terminal_owner.h"

namespace console::terminal {

// The thread stopped, the screen given back, the modes of program start; under the lock.
void restore_locked(owner& o);
// A stop signal, and SIGCONT: see platform::on_signal_suspend.
void release();
bool retake();

}  // namespace console::terminal
