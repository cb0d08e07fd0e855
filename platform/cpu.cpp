#include "platform/cpu.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>

namespace platform {
namespace {
// The event count, a plain word the kernel can wait on. A halt is one futex wait and a wake
// one futex wake: the library's atomic wait spins and yields first, which costs more system
// calls than the wait itself when the events come a byte at a time.
alignas(std::atomic_ref<uint32_t>::required_alignment) uint32_t event_word = 0;
std::atomic_ref<uint32_t> events() {
  return std::atomic_ref<uint32_t>(event_word);
}
// Foregrounds in hlt: a wake with nobody halted costs no system call. Both sides use
// sequentially consistent order, so either the waker sees the sleeper or the sleeper sees
// the new count before it blocks.
std::atomic<int> sleepers{0};
std::atomic<uint64_t> sleeps{0};

void futex(int op, uint32_t value) {
  syscall(SYS_futex, &event_word, op, value, nullptr, nullptr, 0);
}
}  // namespace

uint32_t hlt_arm() {
  return events().load(std::memory_order_acquire);
}

void hlt(uint32_t seen) {
  if (events().load(std::memory_order_acquire) != seen) return;
  sleeps.fetch_add(1, std::memory_order_relaxed);
  sleepers.fetch_add(1);
  // The kernel compares the word before it sleeps: a wake in between returns at once. A
  // signal or a spurious return looks again.
  while (events().load() == seen) futex(FUTEX_WAIT_PRIVATE, seen);
  sleepers.fetch_sub(1);
}

void wake() {
  events().fetch_add(1);
  if (sleepers.load() > 0) futex(FUTEX_WAKE_PRIVATE, INT_MAX);
}

bool halted() {
  return sleepers.load() > 0;
}

uint64_t halts() {
  return sleeps.load(std::memory_order_relaxed);
}

}  // namespace platform
