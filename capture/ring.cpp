#include "capture/ring.h"

#include <atomic>

namespace capture {
namespace {

alignas(16) uint8_t ring_block[ring_size];

// Written by the handlers: the byte first, then the offset with release, so the loop that
// acquires the offset finds the byte in place.
std::atomic<uint16_t> store_offset{0};
uint16_t show_offset = 0;
// Bytes stored since the reset. It tells the write-out whether the ring has lapped once
// already, which the shown count alone cannot when the backlog straddles the first lap.
std::atomic<uint64_t> stored{0};

}  // namespace

void ring_reset() {
  show_offset = 0;
  stored.store(0, std::memory_order_relaxed);
  store_offset.store(0, std::memory_order_release);
}

void ring_put(uint8_t tagged) {
  uint16_t at = store_offset.load(std::memory_order_relaxed);
  // Byte-wide atomic: a handler a lap ahead may overwrite a byte the loop is reading.
  std::atomic_ref<uint8_t>(ring_block[at]).store(tagged, std::memory_order_relaxed);
  stored.store(stored.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  store_offset.store(static_cast<uint16_t>(at + 1), std::memory_order_release);
}

bool ring_take(uint8_t& tagged) {
  if (store_offset.load(std::memory_order_acquire) == show_offset) return false;
  tagged = std::atomic_ref<uint8_t>(ring_block[show_offset++]).load(std::memory_order_relaxed);
  return true;
}

bool ring_write(std::FILE* stream, int32_t m) {
  bool ok = true;
  uint16_t at = store_offset.load(std::memory_order_acquire);
  // A whole ring shown, or one stored: the ring from the store position holds the oldest
  // bytes. Checking the stored count too keeps newer, unshown bytes out of the head of the
  // file when the backlog straddles the first lap.
  bool lapped =
      m == ring_size || stored.load(std::memory_order_relaxed) >= static_cast<uint64_t>(ring_size);
  if (!lapped) {
    at = 0;
  } else {
    // The oldest byte goes out untested, so a full ring that was caught up gives all of it.
    ok &= std::fputc(ring_block[at++], stream) != EOF;
  }
  while (at != show_offset) ok &= std::fputc(ring_block[at++], stream) != EOF;
  store_offset.store(at, std::memory_order_relaxed);
  return ok;
}

uint16_t ring_store_offset() {
  return store_offset.load(std::memory_order_acquire);
}
uint16_t ring_show_offset() {
  return show_offset;
}
uint64_t ring_stored() {
  return stored.load(std::memory_order_relaxed);
}

}  // namespace capture
