#pragma once
// How a tagged byte is drawn: the background shows the line (blue for line 1, red for
// line 2), the data shows as itself, or in caret notation below 0x20.
#include <cstdint>

namespace format {

constexpr int32_t line1_background = 1;  // blue
constexpr int32_t line2_background = 4;  // red

// Runs before each write that show_tagged makes; nullptr is the empty step.
using before_write = void (*)();

void show_tagged(uint8_t tagged, before_write step);

}  // namespace format
