#pragma once
// What tests and benchmarks look at in the ring, which the programs never ask: the positions
// and the count of bytes stored since the reset.
#include <cstdint>

namespace capture {

uint16_t ring_store_offset();
uint16_t ring_show_offset();
uint64_t ring_stored();

}  // namespace capture
