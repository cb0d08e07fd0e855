#pragma once
// What tests look at inside a machine, which the programs never ask.
#include <cstdint>

#include "hardware/machine.h"

namespace hardware {

struct machine_probe {
  // False once the host device of COM1 or COM2 has gone away (hang-up, I/O error).
  static bool line_alive(machine& m, unsigned number) {
    bool there = false;
    m.lost(number, there);
    return there;
  }
  // How many times the interrupt thread has come back from waiting.
  static uint64_t wakeups(const machine& m) { return m.wakeups_.load(std::memory_order_relaxed); }
  // How many times a lost line's path has been tried again.
  static uint64_t looks(const machine& m) { return m.looks_.load(std::memory_order_relaxed); }
};

}  // namespace hardware
