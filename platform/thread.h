#pragma once
// The one way a thread of the program starts.
#include <functional>
#include <thread>

namespace platform {

// Runs body on a new thread named name (a literal of at most 15 characters: what ps -L, top -H
// and gdb show). The thread takes none of the signals that the signal thread takes: they are
// blocked in the caller first, and the thread inherits the mask. A thread that cannot be had
// is a std::system_error that names it ("terminal thread: Resource temporarily unavailable");
// uncaught, it ends the run with its message and status 6.
std::thread start_thread(const char* name, std::function<void()> body);

}  // namespace platform
