#pragma once
// The processor's halt and wake-up. Every interrupt handler run, every key and every
// terminating signal moves one event count; a foreground that found nothing to do halts
// until it moves, like `hlt` on a PC, so an idle program costs no processor time.
//
// A halt's first stretch ends on the frame grid (platform/frame_grid.h), a little after the
// next tick: an interrupt that comes meanwhile and can wait for it (wake_on_tick) moves the
// count without waking the foreground, which finds it at the tick. So while bytes stream the
// foreground wakes once a frame, whatever the interrupt side does; a halt with nothing at the
// tick goes on until the next event, which then wakes it at once.
#include <atomic>
#include <cstdint>

namespace platform {

namespace detail {
// The event count, a plain word the kernel can wait on (cpu.cpp).
alignas(std::atomic_ref<uint32_t>::required_alignment) extern uint32_t event_word;
}  // namespace detail

// Loads the event count. Arm this before looking for work: whatever happens after it makes
// the following hlt return at once. Once a turn of the capture loop: in the caller.
inline uint32_t hlt_arm() {
  return std::atomic_ref<uint32_t>(detail::event_word).load(std::memory_order_acquire);
}

// Waits until the event count differs from seen. At its ticks it does the work given to
// halt_with (platform/halt_work.h): the held device reads first, and where the tick brought
// nothing, the owed frame.
void hlt(uint32_t seen);

// Platform side: one event happened (a key arrived, a stop was asked for, many bytes wait).
void wake();

// An event that may wait for the tick a halted foreground wakes at (a handler ran): it wakes
// only a foreground whose halt found nothing at its tick, as after a quiet spell.
void wake_on_tick();

// How many times hlt actually slept: tests check that an idle wait does not spin, and the
// interrupt side counts the bytes a halted foreground has not taken since its latest halt.
uint64_t halts();

}  // namespace platform
