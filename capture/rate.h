#pragma once
// The command line's baud rate, and the line settings beyond the PC's own.
#include <cstdint>

#include "hardware/bios_serial.h"

namespace capture {

// The decimal conversion of "%d": leading white space, an optional sign, digits up to the
// first non-digit. False when no digit stands where the number begins or the number does
// not fit in 16 bits.
bool read_rate(const char* text, int16_t& rate);

// The rate bits (BIOS initialisation byte, bits 7-5) of a rate of the table, else 0.
int16_t rate_bits(int16_t rate);

// What a program beyond the BIOS writes to a UART: the rate's divisor of the board's clock
// (the rate at divisor 1), and the line control register's format bits.
struct line_setting {
  int32_t rate = 0;
  uint8_t line_control = 0x03;  // 8 data bits, no parity, 1 stop bit
  uint16_t divisor = 0;         // 0: the BIOS sets the rate
  uint32_t clock = hardware::pc_clock_rate;
};

// The same conversion as read_rate, in 32 bits.
bool read_wide_rate(const char* text, int32_t& rate);

// Any rate a PC's UART makes of its clock, 115200 over a divisor (50 to 115200, to the
// nearest baud), and above 115200 any rate, made by a faster clock: false for any other.
bool any_rate(int32_t rate, line_setting& setting);

// A line format such as 8E1: 5 to 8 data bits; parity N, E, O, M (mark) or S (space), in
// either case; 1 or 2 stop bits. False for anything else.
bool read_format(const char* text, uint8_t& line_control);

// The BIOS's rate bits for the setting: its own rate's, or 9600's where the divisor follows.
int16_t setting_bits(const line_setting& setting);

// True where the setting is the PC's own: a rate of the table, 8N1.
bool pc_own(const line_setting& setting);

}  // namespace capture
