#pragma once
// The frame grid: a tick every frame on the steady clock, the same for every thread. While
// one line streams, one thread wakes a frame: the halted foreground wakes a little after the
// tick, ends the line's hold there (platform/cpu.h, the tick service: it reads the line and
// runs the handlers as the interrupt side would), shows what came and draws the frame; the
// interrupt side ends a hold itself only where the other line speaks or no foreground came;
// the terminal thread draws a little after that only a frame the foreground did not. Nothing
// of it runs while the lines are quiet.
#include <time.h>

#include <chrono>

namespace platform {

using steady = std::chrono::steady_clock;

inline constexpr std::chrono::milliseconds frame{16};
// How long after the tick the foreground and the terminal thread come: time for the
// interrupt side to read and run the handlers, and for the foreground to show the bytes and
// draw. One that finds nothing yet waits for the next change instead, as after a quiet spell.
inline constexpr std::chrono::microseconds foreground_lag{1000};
inline constexpr std::chrono::microseconds display_lag{2500};

// The first moment lag after a tick that is later than t.
inline steady::time_point next_tick(steady::time_point t, steady::duration lag = {}) {
  steady::duration since = t.time_since_epoch() - lag;
  return steady::time_point((since / frame + 1) * frame + lag);
}

// A length of time, or a moment on the steady clock (CLOCK_MONOTONIC, the clock of the
// kernel's absolute waits) as its time since the epoch, as the kernel takes it.
inline timespec as_timespec(steady::duration d) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

}  // namespace platform
