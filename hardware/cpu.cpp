#include "hardware/cpu.h"

#include <atomic>

namespace hardware {
namespace {
std::atomic<uint32_t> events{0};
// Foregrounds in hlt: a wake with nobody halted costs no system call. Both sides use
// sequentially consistent order, so either the waker sees the sleeper or the sleeper sees
// the new count before it blocks.
std::atomic<int> sleepers{0};
std::atomic<uint64_t> sleeps{0};
}  // namespace

uint32_t hlt_arm() {
  return events.load(std::memory_order_acquire);
}

void hlt(uint32_t seen) {
  if (events.load(std::memory_order_acquire) != seen) return;
  sleeps.fetch_add(1, std::memory_order_relaxed);
  sleepers.fetch_add(1);
  events.wait(seen);
  sleepers.fetch_sub(1);
}

void wake() {
  events.fetch_add(1);
  if (sleepers.load() > 0) events.notify_all();
}

uint64_t halts() {
  return sleeps.load(std::memory_order_relaxed);
}

}  // namespace hardware
