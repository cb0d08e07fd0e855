#include "wire/line_termios.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cstddef>
#include <cstring>

namespace wire {
namespace {

static_assert(sizeof(line_termios) == sizeof(termios2));
static_assert(offsetof(line_termios, ispeed) == offsetof(termios2, c_ispeed));
static_assert(other_speed == BOTHER);

struct speed_entry {
  uint32_t baud;
  uint32_t code;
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

}  // namespace

uint32_t speed_code(uint32_t baud) {
  for (const auto& s : speeds)
    if (s.baud == baud) return s.code;
  return BOTHER;
}

void set_line_speed(line_termios& t, uint32_t baud) {
  // The input rate follows the output rate (IBSHIFT field 0).
  t.cflag &= ~static_cast<uint32_t>(CBAUD | CIBAUD);
  t.cflag |= speed_code(baud);
  t.ispeed = t.ospeed = baud;
}

uint32_t line_speed(const line_termios& t) {
  uint32_t code = t.cflag & CBAUD;
  if (code == BOTHER) return t.ispeed ? t.ispeed : t.ospeed;
  for (const auto& s : speeds)
    if (s.code == code) return s.baud;
  return t.ispeed;
}

int get_line_termios(int fd, line_termios& t) {
  termios2 k;
  if (ioctl(fd, TCGETS2, &k) < 0) return -1;
  std::memcpy(static_cast<void*>(&t), &k, sizeof k);
  return 0;
}

int set_line_termios(int fd, const line_termios& t) {
  termios2 k;
  std::memcpy(&k, &t, sizeof k);
  return ioctl(fd, TCSETS2, &k);
}

}  // namespace wire
