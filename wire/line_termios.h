#pragma once
// A serial device's settings as Linux keeps them (termios2): the flags and the rate as a
// number, so that a rate with no B constant is set too (BOTHER). Kept apart from <termios.h>,
// whose struct termios the kernel's header would clash with; the flags are the same bits.
#include <cstdint>

namespace wire {

struct line_termios {
  uint32_t iflag = 0;
  uint32_t oflag = 0;
  uint32_t cflag = 0;
  uint32_t lflag = 0;
  uint8_t line = 0;
  uint8_t cc[19] = {};
  uint32_t ispeed = 0;
  uint32_t ospeed = 0;
};

// The speed field's value for a rate given in ispeed and ospeed.
constexpr uint32_t other_speed = 0x1000;

// The B constant of a rate that has one (B50 ... B4000000), else other_speed.
uint32_t speed_code(uint32_t baud);
// Both directions at baud: its B constant where it has one, else the rate itself.
void set_line_speed(line_termios& t, uint32_t baud);
// The receiving rate, whichever way it was set.
uint32_t line_speed(const line_termios& t);

// TCGETS2 and TCSETS2 (now): 0, or -1 with errno.
int get_line_termios(int fd, line_termios& t);
int set_line_termios(int fd, const line_termios& t);

}  // namespace wire
