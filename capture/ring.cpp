#include "capture/ring.h"

#include <atomic>

namespace capture {
namespace {

alignas(16) uint8_t ring_block[ring_size];

// Written by the handlers: the byte first, then the counts with release, so the loop that
// acquires the offset or the stored count finds the byte in place.
std::atomic<uint16_t> store_offset{0};
uint16_t show_offset = 0;
// Bytes stored since the reset.
std::atomic<uint64_t> stored{0};
// The foreground's: how many bytes were stored before the one at the show position, and
// where the bytes shown without a break began. A backlog of more than a ring laps the show
// position; the bytes it overtook are never shown, so the write-out must not take the
// bytes before the lap for shown ones.
uint64_t show_at = 0;
uint64_t shown_from = 0;

}  // namespace

void ring_reset() {
  show_offset = 0;
  show_at = 0;
  shown_from = 0;
  stored.store(0, std::memory_order_relaxed);
  store_offset.store(0, std::memory_order_release);
}

void ring_put(uint8_t tagged) {
  uint16_t at = store_offset.load(std::memory_order_relaxed);
  // Byte-wide atomic: a handler a lap ahead may overwrite a byte the loop is reading.
  std::atomic_ref<uint8_t>(ring_block[at]).store(tagged, std::memory_order_relaxed);
  stored.store(stored.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  store_offset.store(static_cast<uint16_t>(at + 1), std::memory_order_release);
}

bool ring_take(uint8_t& tagged) {
  if (store_offset.load(std::memory_order_acquire) == show_offset) return false;
  uint64_t now = stored.load(std::memory_order_acquire);
  if (now - show_at > ring_size) {
    // Lapped: the byte here is the newest one stored at this offset.
    show_at += (now - 1 - show_at) / ring_size * ring_size;
    shown_from = show_at;
  }
  tagged = std::atomic_ref<uint8_t>(ring_block[show_offset++]).load(std::memory_order_relaxed);
  ++show_at;
  return true;
}

bool ring_write(std::FILE* stream) {
  // The ring holds the last ring_size bytes stored; of those, the shown ones are the bytes
  // from shown_from up to the show position. The backlog is never written.
  uint64_t now = stored.load(std::memory_order_acquire);
  uint64_t first = now > ring_size ? now - ring_size : 0;
  if (first < shown_from) first = shown_from;
  bool ok = true;
  for (uint64_t k = first; k < show_at; ++k) {
    ok &= std::fputc(ring_block[static_cast<uint16_t>(k)], stream) != EOF;
  }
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
