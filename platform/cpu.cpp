#include "platform/cpu.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>

#include "platform/cpu_probe.h"
#include "platform/frame_grid.h"
#include "platform/halt_work.h"

namespace platform {
// A halt is one futex wait and a wake one futex wake: the library's atomic wait spins and
// yields first, which costs more system calls than the wait itself when the events come a
// byte at a time.
alignas(std::atomic_ref<uint32_t>::required_alignment) uint32_t detail::event_word = 0;
namespace {
using detail::event_word;
std::atomic_ref<uint32_t> events() {
  return std::atomic_ref<uint32_t>(event_word);
}
// Foregrounds in hlt, and of them those past their tick: a wake with nobody to wake costs no
// system call. Both sides use sequentially consistent order, so either the waker sees the
// sleeper or the sleeper sees the new count before it blocks.
std::atomic<int> sleepers{0};
std::atomic<int> past_tick{0};
std::atomic<uint64_t> sleeps{0};

// Waits while the word is seen, until woken or until the steady clock reaches until (when
// given): false once that time has come.
bool futex_wait(uint32_t seen, const timespec* until) {
  if (until == nullptr) {
    syscall(SYS_futex, &event_word, FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
    return true;
  }
  // The steady clock is CLOCK_MONOTONIC, the clock of an absolute bitset wait.
  long r = syscall(SYS_futex, &event_word, FUTEX_WAIT_BITSET_PRIVATE, seen, until, nullptr,
                   FUTEX_BITSET_MATCH_ANY);
  return !(r < 0 && errno == ETIMEDOUT);
}

// What halt_with gave: the only work a halt does but wait.
std::atomic<halt_work*> lent{nullptr};

void futex_wake() {
  syscall(SYS_futex, &event_word, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}
}  // namespace

void hlt(uint32_t seen) {
  if (events().load(std::memory_order_acquire) != seen) return;
  sleeps.fetch_add(1, std::memory_order_relaxed);
  sleepers.fetch_add(1);
  // The kernel compares the word before it sleeps: a wake in between returns at once. A
  // signal or a spurious return looks again.
  // Interrupts that waited for the tick moved the count without a wake; the tick's own work
  // is done then whatever the count says, since the foreground is awake for it anyway.
  halt_work* work = lent.load();
  for (bool later = true; later;) {
    timespec tick = as_timespec(next_tick(steady::now(), foreground_lag).time_since_epoch());
    bool at_tick = false;
    while (events().load() == seen && !at_tick) at_tick = !futex_wait(seen, &tick);
    later = at_tick && work && work->serve_device_reads();
    if (at_tick && work && events().load() == seen) work->draw_owed_frame();
    later = later && events().load() == seen;
  }
  if (events().load() == seen) {
    past_tick.fetch_add(1);
    while (events().load() == seen) futex_wait(seen, nullptr);
    past_tick.fetch_sub(1);
  }
  sleepers.fetch_sub(1);
}

void wake() {
  events().fetch_add(1);
  if (sleepers.load() > 0) futex_wake();
}

void wake_on_tick() {
  events().fetch_add(1);
  if (past_tick.load() > 0) futex_wake();
}

void halt_with(halt_work* work) {
  lent.store(work);
}

bool halted() {
  return sleepers.load() > 0;
}

uint64_t halts() {
  return sleeps.load(std::memory_order_relaxed);
}

}  // namespace platform
