#pragma once
// The display's frame: what the program draws reaches the terminal, or the plain output, at
// most this long after it was drawn while it keeps changing.
#include "platform/frame_grid.h"

namespace console {

inline constexpr std::chrono::milliseconds frame = platform::frame;

}  // namespace console
