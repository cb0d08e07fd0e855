#pragma once
// A line's rate by termios2, where the B constants end: kept apart from <termios.h>, whose
// struct termios the kernel's header would clash with.
#include <cstdint>

namespace tools {

// The line's receiving and sending rates; false when they cannot be read.
bool line_rates(int fd, uint64_t& in, uint64_t& out);
// Both directions at baud (its B constant where it has one, else the rate itself), the other
// settings as they are: false, with errno, when the device refuses.
bool set_line_rate(int fd, uint64_t baud);

}  // namespace tools
