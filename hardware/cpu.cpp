#include "hardware/cpu.h"

#include <atomic>

namespace hardware {
namespace {
std::atomic<uint32_t> events{0};
std::atomic<uint64_t> sleeps{0};
std::atomic<void (*)()> before_halt{nullptr};
}  // namespace

uint32_t hlt_arm() {
  return events.load(std::memory_order_acquire);
}

void hlt(uint32_t seen) {
  if (events.load(std::memory_order_acquire) != seen) return;
  if (auto hook = before_halt.load(std::memory_order_acquire)) hook();
  sleeps.fetch_add(1, std::memory_order_relaxed);
  events.wait(seen, std::memory_order_acquire);
}

void wake() {
  events.fetch_add(1, std::memory_order_release);
  events.notify_all();
}

void set_before_halt(void (*hook)()) {
  before_halt.store(hook, std::memory_order_release);
}

uint64_t halts() {
  return sleeps.load(std::memory_order_relaxed);
}

}  // namespace hardware
