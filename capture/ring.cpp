#include "capture/ring.h"

#include <algorithm>
#include <atomic>

#include "capture/ring_probe.h"

namespace capture {
namespace {

// Written by the handlers: the byte first, then the counts with release, so the loop that
// acquires the offset or the stored count finds the byte in place. What the handlers write
// and what the loop writes sit in cache lines of their own (and apart from the bytes), so
// that neither side's writes take a line from under the other a byte at a time.
struct alignas(64) handlers_side {
  std::atomic<uint16_t> store_offset{0};
  // Bytes stored since the reset.
  std::atomic<uint64_t> stored{0};
} handlers;
struct alignas(64) loop_side {
  uint16_t show_offset = 0;
  // How far the loop takes before it looks at the handlers' side again: the store offset
  // as it last acquired it, at most takes_per_look past the show position then. A look a
  // byte would move the handlers' line to the loop for every byte; the bytes up to there
  // are in place, and a lap since is seen at the next look. A take costs a compare.
  uint16_t take_end = 0;
  // The show position at the last look, and how many bytes were stored before the one
  // there: the count at the show position follows from the two, without a count a byte.
  uint16_t looked_offset = 0;
  uint64_t looked_at = 0;
  // Where the bytes shown without a break began. A backlog of more than a ring laps the
  // show position; the bytes it overtook are never shown, so the write-out must not take
  // the bytes before the lap for shown ones.
  uint64_t shown_from = 0;
  // The bytes the laps overtook, never shown.
  uint64_t overtaken = 0;
} loop;
// The ring's positions and counts by the names the run sequence gives them, wherever the
// cache lines above keep them; what only the loop's reading ahead needs is named by its side.
std::atomic<uint16_t>& store_offset = handlers.store_offset;
std::atomic<uint64_t>& stored = handlers.stored;
uint16_t& show_offset = loop.show_offset;
uint64_t& shown_from = loop.shown_from;

// How many bytes were stored before the one at the show position.
uint64_t show_at() {
  return loop.looked_at + static_cast<uint16_t>(show_offset - loop.looked_offset);
}

// Bytes the loop takes between two looks at the handlers' side.
constexpr uint16_t takes_per_look = 64;

// The loop's look at the handlers' side: false when there is nothing to take.
bool look() {
  uint64_t at = show_at();
  uint16_t end = store_offset.load(std::memory_order_acquire);
  uint64_t now = stored.load(std::memory_order_acquire);
  loop.looked_offset = show_offset;
  loop.take_end = show_offset;
  if (end != show_offset) {
    if (now - at > ring_size) {
      // Lapped: the byte here is the newest one stored at this offset.
      uint64_t skipped = (now - 1 - at) / ring_size * ring_size;
      at += skipped;
      loop.overtaken += skipped;
      shown_from = at;
    }
    auto ahead = static_cast<uint16_t>(end - show_offset);
    loop.take_end = static_cast<uint16_t>(show_offset + std::min(ahead, takes_per_look));
  }
  loop.looked_at = at;
  return loop.take_end != show_offset;
}

// 16-byte aligned as the block always was; on lines of its own too.
alignas(64) uint8_t ring_block[ring_size];

}  // namespace

void ring_reset() {
  show_offset = 0;
  shown_from = 0;
  loop.overtaken = 0;
  loop.take_end = 0;
  loop.looked_offset = 0;
  loop.looked_at = 0;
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
  if (show_offset == loop.take_end && !look()) return false;
  tagged = std::atomic_ref<uint8_t>(ring_block[show_offset++]).load(std::memory_order_relaxed);
  return true;
}

bool ring_write(std::FILE* stream, int32_t m) {
  // The ring holds the last ring_size bytes stored; of those, the shown ones are the bytes
  // from shown_from up to the show position. The backlog is never written, and the file
  // never holds more than the shown count.
  uint64_t now = stored.load(std::memory_order_acquire);
  uint64_t shown_to = show_at();
  uint64_t first = now > ring_size ? now - ring_size : 0;
  if (first < shown_from) first = shown_from;
  if (first < shown_to && shown_to - first > static_cast<uint64_t>(m)) first = shown_to - m;
  bool ok = true;
  for (uint64_t k = first; k < shown_to; ++k) {
    ok &= std::fputc(ring_block[static_cast<uint16_t>(k)], stream) != EOF;
  }
  return ok;
}

uint64_t ring_never_shown() {
  // A backlog of a whole ring at the stop has overwritten what was shown before it.
  uint64_t behind = stored.load(std::memory_order_acquire) - show_at();
  return loop.overtaken + (behind >= ring_size ? behind : 0);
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
