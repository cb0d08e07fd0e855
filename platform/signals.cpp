#include "platform/signals.h"

#include "platform/bounded_write.h"
#include "platform/exit_status.h"
#include "platform/thread.h"

#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>

namespace platform {
namespace {

enum class action {
  end,      // during a capture: stop it, end by the signal after the write-out; else end now
  suspend,  // give the terminal back, stop; SIGCONT takes it again
  resume,   // take the terminal again and redraw it, where it was given back
  resize,   // follow the terminal's new size
  ignore,   // the write that failed reports it
};

struct rule {
  int sig;
  action does;
};

// Every signal the programs take and what it does. An end signal that comes after the first
// (during the write-out, say) changes nothing.
constexpr rule rules[] = {
    {SIGINT, action::end},       // Ctrl-C from outside the raw terminal, kill -INT
    {SIGTERM, action::end},      // kill
    {SIGHUP, action::end},       // the terminal closed
    {SIGQUIT, action::end},      // kill -QUIT: as SIGTERM, and no core file
    {SIGTSTP, action::suspend},  // kill -TSTP
    {SIGTTIN, action::suspend},  // a read from the terminal in the background
    {SIGTTOU, action::suspend},  // a write or mode change in the background
    {SIGCONT, action::resume},   // fg, bg, kill -CONT
    {SIGWINCH, action::resize},  // the terminal resized
    {SIGPIPE, action::ignore},   // the reader of the output went away
    {SIGXFSZ, action::ignore},   // the file size limit met by the write-out
};

constexpr int max_steps = 8;
std::atomic<void (*)()> steps[max_steps];
std::atomic<void (*)()> resize_hook{nullptr};
std::atomic<void (*)()> stop_hook{nullptr};
std::atomic<void (*)()> release_hook{nullptr};
std::atomic<bool (*)()> retake_hook{nullptr};
// The first end signal of a capture, for the exit; key_ended once F10 has ended it.
constexpr int key_ended = -1;
std::atomic<int> deferred{0};
// The end signals ignored at the start, by number.
std::atomic<uint64_t> ignored_mask{0};
// Some thread is running the way out: nobody else starts it, and no signal interrupts it.
std::atomic<bool> ending{false};
thread_local bool ending_here = false;
// The signal thread is there, and how many SIGCONTs it has acted on.
std::atomic<bool> signal_thread_runs{false};
std::atomic<unsigned> continued{0};

sigset_t taken_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (const rule& r : rules)
    if (r.does != action::ignore) sigaddset(&set, r.sig);
  return set;
}

action action_of(int sig) {
  for (const rule& r : rules)
    if (r.sig == sig) return r.does;
  return action::ignore;
}

bool claim() {
  if (ending.exchange(true)) return false;
  ending_here = true;
  return true;
}

[[noreturn]] void park() {
  for (;;) pause();
}

void way_out() {
  for (auto& step : steps)
    if (auto run = step.load()) run();
}

void deliver(int sig) {
  signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(sig);
  pthread_sigmask(SIG_BLOCK, &one, nullptr);
}

// Ends the process by the default action of sig, as if it had never been blocked. A quit
// asked for is not a fault: no core file.
[[noreturn]] void die_by(int sig) {
  if (sig == SIGQUIT) {
    rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
  }
  deliver(sig);
  std::_Exit(128 + sig);
}

// A stop signal stops the whole process. The kernel drops the job-control signals for a
// process group that no shell of its session watches; a stop asked for by kill still stops.
void stop_process(int sig) {
  pid_t parent = getppid();
  bool watched = getsid(parent) == getsid(0) && getpgid(parent) != getpgrp();
  if (watched)
    deliver(sig);
  else
    kill(getpid(), SIGSTOP);
}

bool was_ignored(int sig) {
  return sig < 64 && (ignored_mask.load(std::memory_order_relaxed) >> sig & 1);
}

void take_end(int sig) {
  if (was_ignored(sig)) return;
  // A later one changes nothing but that an output which does not move is given up at once.
  if (ending.load() || deferred.load()) {
    cut_writes();
    return;
  }
  if (auto stop = stop_hook.load()) {
    deferred.store(sig);
    stop();
    return;
  }
  if (!claim()) return;
  way_out();
  die_by(sig);
}

void signal_thread(sigset_t set) {
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    switch (action_of(sig)) {
      case action::end:
        take_end(sig);
        break;
      case action::suspend:
        if (auto release = release_hook.load(); release && !ending.load()) release();
        stop_process(sig);
        break;
      case action::resume:
        // Continued in the background (bg) with the terminal given back: stopped again, as a
        // program that needs the terminal there is, so that the job shows as stopped and fg
        // continues it.
        // One that is ending (kill %1 sends SIGTERM, then SIGCONT) goes on to its end.
        if (auto retake = retake_hook.load();
            retake && !ending.load() && !deferred.load() && !retake())
          stop_process(SIGTTOU);
        continued.fetch_add(1);
        break;
      case action::resize:
        if (auto resize = resize_hook.load()) resize();
        break;
      case action::ignore:
        break;
    }
  }
}

// A failure status stands; an exit with status 0 after an end signal of the capture ends by
// that signal.
void at_exit(int status, void*) {
  if (!claim()) {
    if (!ending_here) park();
    return;
  }
  way_out();
  if (status == 0)
    if (int sig = deferred.load(); sig > 0) die_by(sig);
}

std::string failure_of(std::exception_ptr e) {
  if (!e) return "an unknown error";
  try {
    std::rethrow_exception(e);
  } catch (const std::bad_alloc&) {
    return "out of memory";
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
  }
  return "an unknown error";
}

std::atomic<bool> failures_on_stderr{false};

// What could not be had (a thread, memory, a descriptor) ends the run with a message, the
// terminal given back, instead of an abort that leaves it raw.
[[noreturn]] void on_terminate() {
  std::string message =
      "\nFailed to get what the run needs: " + failure_of(std::current_exception()) + "\n";
  end_with(status::no_resource, failures_on_stderr.load() ? stderr : stdout, message.c_str());
}

}  // namespace

void signals_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::set_terminate(on_terminate);
    uint64_t ignored = 0;
    for (const rule& r : rules) {
      struct sigaction was = {};
      if (r.does == action::end && sigaction(r.sig, nullptr, &was) == 0 &&
          was.sa_handler == SIG_IGN)
        ignored |= uint64_t{1} << r.sig;
      if (r.does == action::ignore) signal(r.sig, SIG_IGN);
    }
    ignored_mask.store(ignored);
    on_exit(at_exit, nullptr);
    start_thread("signal", [] { signal_thread(taken_signals()); }).detach();
    signal_thread_runs.store(true);
  });
}

void report_failures_on_stderr() {
  failures_on_stderr.store(true);
}

void block_taken_signals() {
  sigset_t set = taken_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void on_way_out(void (*step)()) {
  for (auto& slot : steps) {
    void (*empty)() = nullptr;
    if (slot.compare_exchange_strong(empty, step) || empty == step) return;
  }
}
void on_signal_resize(void (*resize)()) {
  resize_hook.store(resize);
}
void on_signal_stop(void (*stop)()) {
  stop_hook.store(stop);
}
void ended_by_key() {
  int none = 0;
  deferred.compare_exchange_strong(none, key_ended);
}
void on_signal_suspend(void (*release)(), bool (*retake)()) {
  release_hook.store(release);
  retake_hook.store(retake);
}

bool ignored_at_start(int sig) {
  return was_ignored(sig);
}

bool in_background(int fd) {
  pid_t foreground = tcgetpgrp(fd);
  return foreground > 0 && foreground != getpgrp();
}

void wait_for_foreground(int fd, bool only_tostop) {
  for (;;) {
    if (!isatty(fd) || !in_background(fd)) return;
    termios modes;
    if (only_tostop && (tcgetattr(fd, &modes) != 0 || !(modes.c_lflag & TOSTOP))) return;
    unsigned seen = continued.load();
    stop_process(SIGTTOU);
    // Continued: the signal thread takes first what was sent meanwhile (kill %1 sends SIGTERM,
    // then SIGCONT), so that the job is not stopped again under the way out that starts.
    for (int look = 0;
         look < 100 && signal_thread_runs.load() && continued.load() == seen && !ending.load();
         ++look)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (ending.load() && !ending_here) park();
  }
}

void end_by_signal(int sig) {
  if (claim())
    way_out();
  else if (!ending_here)
    park();
  die_by(sig);
}

void end_with(int status, std::FILE* stream, const char* message) {
  if (claim())
    way_out();
  else if (!ending_here)
    park();
  std::fputs(message, stream);
  std::fflush(stream);
  std::_Exit(status);
}

}  // namespace platform
