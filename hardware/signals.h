#pragma once
// SIGINT, SIGTERM, SIGHUP and SIGWINCH are blocked in every thread and taken by one thread
// with sigwait, which can do what a signal handler may not: restore the terminal, wake the
// idle wait, ask the capture to stop.

namespace hardware {

// Blocks the signals in the calling thread and starts the signal thread. Call before any
// other thread of the program is created, so that they inherit the mask; later calls do
// nothing.
void signals_init();

// Adds a restore (the user's terminal, the serial devices' settings) that runs before the
// process ends by a signal. Each must be safe to run more than once and from any thread.
void on_signal_restore(void (*restore)());

// Runs on SIGWINCH.
void on_signal_resize(void (*resize)());

// While a stop is set, SIGINT, SIGTERM and SIGHUP call it instead of ending the process, and
// the process ends by that signal's default action when the program exits. A second signal
// ends the process at once.
void on_signal_stop(void (*stop)());

// Restores the terminal and ends the process by the default action of sig (the break at a
// key wait).
[[noreturn]] void end_by_signal(int sig);

}  // namespace hardware
