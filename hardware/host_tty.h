#pragma once
// A host serial device standing as one of the PC's serial lines. It owns the descriptor and
// the device's settings as found at open, which it puts back when it closes.
#include <cstdint>
#include <memory>
#include <string>

#include "hardware/bios_serial.h"

struct termios;

namespace hardware {

// The modem-line requests (TIOCMGET, TIOCMSET, TIOCMBIS, TIOCMBIC) go to ioctl, or to a
// stand-in for a device that has the lines, which a pseudo-terminal has not: for tests.
using modem_call = int (*)(int fd, unsigned long request, int* bits);
void set_modem_calls(modem_call call);  // nullptr: ioctl

class host_tty {
 public:
  host_tty();
  ~host_tty();
  host_tty(const host_tty&) = delete;
  host_tty& operator=(const host_tty&) = delete;

  // Opens the device for this run alone (an exclusive open and an advisory lock) without
  // programming its rate or format, its input raw from then on: 0, or the errno of the call
  // that failed (ENOTTY for a device that is not a terminal, EWOULDBLOCK for one that another
  // program holds, EBUSY for one of this program's own terminals).
  int open(const std::string& path);
  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Raw mode in the given format with the receiver on, modem status lines and flow control
  // off; what the device received before stays. 0 or the errno of the failing call.
  int initialise(const serial_format& format);

  // Reads away what the device holds: its last byte, or -1 when it held none.
  int drain();

  // DTR and RTS, where the device has them.
  void set_modem_lines(bool dtr, bool rts);

  // The modem status register's upper four bits (CTS, DSR, RI, DCD); 0 where the device has
  // no modem lines.
  uint8_t modem_status();

  // Puts the settings and modem lines found at open back and lets others open the device
  // again, leaving it open (the way out, which runs no destructor).
  void put_back();

  // Puts the settings back and closes the device.
  void close();

 private:
  int fd_ = -1;
  std::unique_ptr<::termios> saved_;
  int saved_lines_ = -1;  // TIOCMGET at open, -1 where the device has no modem lines
};

}  // namespace hardware
