#pragma once
// The capture ring: 64 KiB of tagged bytes between the receivers' handlers (producers) and
// the capture loop (consumer). Positions are 16-bit offsets, so the wrap is free.
#include <cstdint>
#include <cstdio>

namespace capture {

constexpr int32_t ring_size = 65536;

// Show and store positions back to the ring start, the stored count to 0.
void ring_reset();

// Interrupt context only: stores the byte at the store position and advances it.
void ring_put(uint8_t tagged);

// Foreground only: the byte at the show position, advancing it; false when the ring is empty.
bool ring_take(uint8_t& tagged);

// The shown count: one more, capped at one whole ring.
inline void count_shown(int32_t& m) {
  if (m < ring_size) ++m;
}

// The write-out, after the receivers are stopped: the shown bytes that the ring still holds,
// oldest first, to the stream, and never a byte of the backlog. The ring keeps its own
// exact counts for this; the capped shown count m cannot tell a backlog of a whole ring from
// none, but bounds the file. False when a byte could not be written.
bool ring_write(std::FILE* stream, int32_t m);

// After the stop: the bytes that were never shown because the display fell a whole ring
// behind (a lap: the handlers stored over them before the loop came to them), and so are in
// no capture file; with them a backlog at the stop of a whole ring or more, which has
// overwritten what was shown before it. A smaller backlog at the stop is not counted.
uint64_t ring_never_shown();

}  // namespace capture
