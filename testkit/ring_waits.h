#pragma once
// Waits on the ring filled by a machine's interrupt thread, for the receiver tests. A header
// over the capture library, which those tests link.
#include <cstdint>
#include <vector>

#include "capture/ring.h"
#include "capture/ring_probe.h"
#include "testkit/process.h"

namespace testkit {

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
