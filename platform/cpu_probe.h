#pragma once
// What tests and benchmarks look at in the processor's halt, which the programs never ask.
namespace platform {

// Whether a foreground is halted now.
bool halted();

}  // namespace platform
