#include "hardware/signals.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace hardware {
namespace {

// The terminal and the serial devices each put back their own settings.
constexpr int max_restores = 4;
std::atomic<void (*)()> restore_hooks[max_restores];
std::atomic<void (*)()> resize_hook{nullptr};
std::atomic<void (*)()> stop_hook{nullptr};
std::atomic<int> deferred{0};

sigset_t taken_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGWINCH);
  return set;
}

void restore_terminal() {
  for (auto& hook : restore_hooks)
    if (auto restore = hook.load()) restore();
}

// Ends the process by the default action of sig, as if it had never been blocked.
[[noreturn]] void die_by(int sig) {
  restore_terminal();
  signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(sig);
  std::_Exit(128 + sig);
}

void at_exit() {
  if (int sig = deferred.load()) die_by(sig);
}

void signal_thread(sigset_t set) {
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (sig == SIGWINCH) {
      if (auto resize = resize_hook.load()) resize();
      continue;
    }
    auto stop = stop_hook.load();
    int expected = 0;
    if (stop && deferred.compare_exchange_strong(expected, sig)) {
      stop();
      continue;
    }
    die_by(sig);
  }
}

}  // namespace

void signals_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    sigset_t set = taken_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // A file size limit met while the capture is written is a write error to report, not an
    // end that leaves the terminal raw.
    signal(SIGXFSZ, SIG_IGN);
    std::atexit(at_exit);
    std::thread(signal_thread, set).detach();
  });
}

void on_signal_restore(void (*restore)()) {
  for (auto& hook : restore_hooks) {
    void (*empty)() = nullptr;
    if (hook.compare_exchange_strong(empty, restore) || empty == restore) return;
  }
}
void on_signal_resize(void (*resize)()) {
  resize_hook.store(resize);
}
void on_signal_stop(void (*stop)()) {
  stop_hook.store(stop);
}
void end_by_signal(int sig) {
  die_by(sig);
}

}  // namespace hardware
