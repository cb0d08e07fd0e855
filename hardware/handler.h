#pragma once
// An interrupt handler as the vector table holds it.
namespace hardware {

using handler = void (*)();

}  // namespace hardware
