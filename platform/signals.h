#pragma once
// The signals a program takes, and the one way out that every ending takes once.
//
// The signals are blocked in every thread and taken by one thread with sigwait, which can do
// what a signal handler may not: give the terminal back, wake the idle wait, ask the capture
// to stop. What each does is one table in signals.cpp:
//
//   SIGINT, SIGTERM, SIGHUP, SIGQUIT  during a capture: the capture stops as on F10, and once
//                                     its file is written the process ends by the signal;
//                                     otherwise the way out runs and the process ends by it.
//                                     Any of them after the first (or after F10) changes
//                                     nothing but that a stuck output is given up at once.
//                                     One that was ignored at the start stays ignored.
//   SIGTSTP, SIGTTIN, SIGTTOU         the terminal is given back, then the process stops.
//   SIGCONT                           the terminal is taken again and redrawn whole; in the
//                                     background (bg) the process stops again instead.
//   SIGWINCH                          the display follows the new size.
//   SIGPIPE, SIGXFSZ                  ignored: the write that failed reports it.
//
// The way out runs the hooks the modules registered (flush the plain output, put the serial
// devices back, give the terminal back), once, from whichever ending comes first: exit, a
// terminating signal, or a resource that could not be had.

#include <cstdio>

namespace platform {

// Blocks the signals in the calling thread and starts the signal thread. Call before any
// other thread of the program is created, so that they inherit the mask; later calls do
// nothing.
void signals_init();

// A resource that cannot be had is reported on standard error instead of standard output: for
// a program whose standard output is its data (tapcap -w -). Call before signals_init.
void report_failures_on_stderr();

// Blocks the signals that the signal thread takes in the calling thread, so that the threads
// it starts inherit the mask (platform/thread.h does this for every thread it starts).
void block_taken_signals();

// Adds a step to the way out. Steps run in the order they were added, on the thread that
// ends the process; each must be safe from any thread.
void on_way_out(void (*step)());

// Runs on SIGWINCH.
void on_signal_resize(void (*resize)());

// While a stop is set, SIGINT, SIGTERM, SIGHUP and SIGQUIT call it instead of ending the
// process, and the process ends by that signal when the program exits with status 0 (a
// failure status stands).
void on_signal_stop(void (*stop)());

// F10 has ended the capture: an end signal from now on changes nothing (the status is F10's),
// but that an output which does not move is given up at once. After an end signal, nothing.
void ended_by_key();

// The terminal given back for a stop signal and taken again after it. retake answers false
// when it could not take it, the process being in the background: the process stops again.
void on_signal_suspend(void (*release)(), bool (*retake)());

// The terminal fd is this process's controlling terminal, and another job has it. A terminal
// that hung up, or is not ours, has no foreground to wait for.
bool in_background(int fd);

// Stops the process, as a write to the terminal from the background does (SIGTTOU), until it
// is continued in the foreground: the way a program that needs the terminal waits for it.
// With only_tostop, only where the terminal stops such writes (stty tostop).
void wait_for_foreground(int fd, bool only_tostop = false);

// The signal was ignored when the program started (nohup, a background job of a script):
// it stays so, as the end signals do then.
bool ignored_at_start(int sig);

// Runs the way out and ends the process by the default action of sig (the break at a key
// wait, a reader of the output that went away). When another thread is already ending the
// process, waits for that instead.
[[noreturn]] void end_by_signal(int sig);

// Runs the way out, then prints message on stream and ends with status.
[[noreturn]] void end_with(int status, std::FILE* stream, const char* message);

}  // namespace platform
