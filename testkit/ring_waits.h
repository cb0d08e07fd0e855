#pragma once
// Waits on the ring filled by a machine's interrupt thread, for the receiver tests. A header
// over the capture library, which those tests link.
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "capture/ring.h"

namespace testkit {

// Waits for a state, not for a time: the deadline only keeps a broken build from hanging.
inline bool eventually(const std::function<bool()>& done) {
  using namespace std::chrono_literals;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(100us);
  }
  return true;
}

inline bool stored(uint64_t n) {
  return eventually([n] { return capture::ring_stored() >= n; });
}

// Everything the ring holds, taken.
inline std::vector<uint8_t> ring_bytes() {
  std::vector<uint8_t> bytes;
  for (uint8_t t; capture::ring_take(t);) bytes.push_back(t);
  return bytes;
}

}  // namespace testkit
