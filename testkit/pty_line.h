#pragma once
// One serial line: a pseudo-terminal whose slave a program opens as COM1 or COM2 and whose
// master the caller writes the line's traffic into. The slave is set raw and kept open here,
// so the line stays up whatever the program does with its own descriptor; closing the
// master unplugs it.
#include <chrono>
#include <string>
#include <string_view>

#include "testkit/check.h"
#include "testkit/process.h"

namespace testkit {

class pty_line {
 public:
  pty_line();
  ~pty_line();
  pty_line(const pty_line&) = delete;
  pty_line& operator=(const pty_line&) = delete;

  const std::string& path() const { return path_; }
  int master() const { return master_; }

  // Writes all of bytes as fast as the line takes them.
  check write(std::string_view bytes, std::chrono::milliseconds timeout = default_timeout);
  void unplug();
  // Bytes received on the line that no one has read yet.
  int pending() const;
  // The reader has programmed the line as the BIOS initialisation does: CLOCAL, which the
  // line does not have before.
  bool programmed() const;
  // The rate the line is set to, any rate (termios2), 0 when it cannot be read.
  unsigned speed() const;

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

// Writes all of bytes to a non-blocking descriptor, waiting for room up to the deadline.
bool write_all(int fd, std::string_view bytes, std::chrono::steady_clock::time_point deadline);

}  // namespace testkit
