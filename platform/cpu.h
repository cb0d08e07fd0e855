#pragma once
// The processor's halt and wake-up. Every interrupt handler run, every key and every
// terminating signal moves one event count; a foreground that found nothing to do halts
// until it moves, like `hlt` on a PC, so an idle program costs no processor time.
#include <cstdint>

namespace platform {

// Loads the event count. Arm this before looking for work: whatever happens after it makes
// the following hlt return at once.
uint32_t hlt_arm();

// Waits until the event count differs from seen.
void hlt(uint32_t seen);

// Platform side: one event happened (a handler ran, a key arrived, a stop was asked for).
void wake();

// Whether a foreground is halted now: a wake that finds none costs nothing, so the
// interrupt side only ever holds back a wake for one that sleeps.
bool halted();

// How many times hlt actually slept: tests check that an idle wait does not spin.
uint64_t halts();

}  // namespace platform
