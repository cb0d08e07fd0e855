#pragma once
// The display's frame: what the program draws reaches the terminal, or the plain output, at
// most this long after it was drawn while it keeps changing.
#include <chrono>

namespace console {

inline constexpr std::chrono::milliseconds frame{16};

}  // namespace console
