/*
 * Reads and sets a serial line's rate through the kernel's termios2, translating between plain
 * numbers and the speed codes in c_cflag. Both directions of the translation share one table, and
 * a rate outside it travels as BOTHER, with the number itself in the speed fields.
 */
#include "tools/any_rate.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace tools {
namespace {

struct speed_entry {
  uint64_t baud;
  unsigned code;
};
constexpr speed_entry speeds[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

uint64_t rate_of(unsigned code, unsigned given) {
  if (code == BOTHER) return given;
  for (const auto& s : speeds)
    if (s.code == code) return s.baud;
  // B0, like any code outside the table, ends here with the number the kernel reported.
  return given;
}

}  // namespace

bool line_rates(int fd, uint64_t& in, uint64_t& out) {
  termios2 t;
  if (ioctl(fd, TCGETS2, &t) != 0) return false;
  unsigned out_code = t.c_cflag & CBAUD;
  // A zero input code means that input follows output, so out has to be worked out before in.
  unsigned in_code = (t.c_cflag >> IBSHIFT) & CBAUD;
  out = rate_of(out_code, t.c_ospeed);
  in = in_code == 0 ? out : rate_of(in_code, t.c_ispeed);
  return true;
}

bool set_line_rate(int fd, uint64_t baud) {
  termios2 t;
  if (ioctl(fd, TCGETS2, &t) != 0) return false;
  unsigned code = BOTHER;
  for (const auto& s : speeds)
    if (s.baud == baud) code = s.code;
  // The input code stays 0 after this, so the one code set next governs both directions.
  t.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
  t.c_cflag |= code;
  // Under BOTHER these fields carry the rate: 31250 matches no entry and goes out as 31250. The
  // rate must fit speed_t's 32 bits.
  t.c_ispeed = t.c_ospeed = static_cast<speed_t>(baud);
  return ioctl(fd, TCSETS2, &t) == 0;
}

}  // namespace tools
