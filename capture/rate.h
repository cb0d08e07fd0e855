#pragma once
// The command line's baud rate.
#include <cstdint>

namespace capture {

// The decimal conversion of "%d": leading white space, an optional sign, digits up to the
// first non-digit. False when no digit stands where the number begins or the number does
// not fit in 16 bits.
bool read_rate(const char* text, int16_t& rate);

// The rate bits (BIOS initialisation byte, bits 7-5) of a rate of the table, else 0.
int16_t rate_bits(int16_t rate);

}  // namespace capture
