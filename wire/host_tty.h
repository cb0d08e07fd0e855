#pragma once
// A host serial device standing as one serial line (the stand-in PC's or tapcap's). It owns
// the descriptor and the device's settings as found at open, which it puts back when it closes.
#include <sys/types.h>
#include <cstdint>
#include <string>

#include "wire/line_format.h"
#include "wire/line_termios.h"

namespace wire {

// The host's calls that a device makes where a test stands in for what a pseudo-terminal
// lacks; each nullptr: the system's own.
struct host_calls {
  // The modem-line requests (TIOCMGET, TIOCMSET, TIOCMBIS, TIOCMBIC), for a device that has
  // the lines; nullptr: ioctl.
  int (*modem)(int fd, unsigned long request, int* bits) = nullptr;
  // The reads of what the device received, delivering what a real port marks: with one, the
  // device's input is marked whatever the device is. nullptr: read.
  ssize_t (*read)(int fd, void* buf, size_t size) = nullptr;
  // The device's count of overruns (TIOCGICOUNT), -1 where it keeps none; nullptr: ioctl.
  long long (*overruns)(int fd) = nullptr;
  // The settings handed to the device (set true) and read from it (set false), as one that
  // records them or refuses some: a pseudo-terminal forces eight data bits and no parity, so
  // a format is seen only here. nullptr: TCSETS2 and TCGETS2.
  int (*settings)(int fd, bool set, line_termios& t) = nullptr;
};

// The major device numbers of the UNIX 98 pseudo-terminals' slaves.
constexpr bool pseudo_terminal_major(unsigned major) {
  return major >= 136 && major <= 143;
}

// What a device reports of a byte beside the byte itself, one bit each.
namespace condition {
constexpr uint8_t line_break = 0x01;  // received as a 0x00
constexpr uint8_t bad_byte = 0x02;    // a framing or parity error (the device does not say which)
constexpr uint8_t overrun = 0x04;     // bytes were lost before this one, in the UART or driver
}  // namespace condition

struct marked_byte {
  size_t at;  // in the decoded bytes
  uint8_t conditions;
};

// A device's input as the terminal driver marks it (PARMRK): \377 \377 is a data byte 0xFF,
// \377 \0 \0 a break, \377 \0 X a byte X received with a framing or parity error. Decoded into
// what the UART's receiver holds, a break as 0x00 and a bad byte as it came, with the places
// of the marked ones; a mark split between two reads is finished by the next. A \377 before
// any other byte, which the driver never sends, marks that byte as a bad one.
class marked_input {
 public:
  // The n bytes at in, decoded to out (room for n): how many there are. marks (room for
  // n / 2 + 1) gets the marked ones, marked their count.
  size_t decode(const uint8_t* in, size_t n, uint8_t* out, marked_byte* marks, size_t& marked);
  void reset() { state_ = plain; }

 private:
  enum : uint8_t { plain, after_377, after_377_0 } state_ = plain;
};

class host_tty {
 public:
  explicit host_tty(host_calls calls = {});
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
  // Whether a device gone from the path of the last open may be looked for there again: not
  // where the path is a pseudo-terminal's own node, whose number, once free, goes to another
  // terminal; a link to one (a by-id name) is followed again.
  bool may_come_back() const { return comes_back_; }

  // Raw mode in the given format with the receiver on, modem status lines and flow control
  // off; what the device received before stays. 0 or the errno of the failing call. A
  // format with parity is read with the parity checked, a bad byte marked as a framing
  // error is.
  int initialise(const serial_format& format);

  // Whether the device takes the format's rate and its line format, tried and read back, its
  // settings then as they were: 0, or refused_rate and refused_format for what it did not
  // take. A pseudo-terminal has no line: it keeps any rate, and is not tried without a
  // stand-in for its settings; with one, only what a pseudo-terminal keeps is compared.
  static constexpr int refused_rate = 1;
  static constexpr int refused_format = 2;
  int refuses(const serial_format& format);

  // One read of what the device has, up to room bytes, decoded as marked_input does where
  // the device marks its input (not a pseudo-terminal, which has nothing to mark): the
  // read's own result (0 at end of file, -1 with errno), count the decoded bytes and marks
  // (room for room / 2 + 2) the marked ones. Where the device counts overruns, one since the
  // last read marks the first byte of this one.
  ssize_t receive(uint8_t* out, size_t room, size_t& count, marked_byte* marks, size_t& marked);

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
  bool overran();
  int get_settings(line_termios& t) const;
  int set_settings(line_termios t) const;
  // t as initialise programs it for format, raw and with the receiver on.
  void programmed(line_termios& t, const serial_format& format) const;

  host_calls calls_;
  bool comes_back_ = true;
  int fd_ = -1;
  marked_input input_;
  bool marks_ = true;  // its input marked (PARMRK): all but a pseudo-terminal
  // The device's overrun count (TIOCGICOUNT) when last looked at; -1 where it keeps none.
  long long overruns_ = -1;
  bool overrun_owed_ = false;  // counted, and no byte has come since to carry it
  line_termios saved_;
  int saved_lines_ = -1;  // TIOCMGET at open, -1 where the device has no modem lines
};

}  // namespace wire
