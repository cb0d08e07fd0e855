#include "console/tty_modes.h"

#include <errno.h>
#include <unistd.h>

#include "platform/retry.h"

namespace console {
namespace {

// At once, not after the output drained: a terminal that has stopped reading must not hold
// the keys' modes, nor the way out. What was written is processed as it was written.
void set_modes(int fd, const termios& modes) {
  platform::retry_interrupted([&] { return tcsetattr(fd, TCSANOW, &modes); });
}

}  // namespace

void tty_modes::save(int input_fd) {
  if (saved_) return;
  saved_ = true;
  input_fd_ = input_fd;
  input_tty_ = tcgetattr(input_fd_, &input_) == 0;
  output_tty_ = tcgetattr(STDOUT_FILENO, &output_) == 0;
}

bool tty_modes::enter_raw() {
  termios raw;
  if (!saved_ || !input_tty_ || tcgetattr(input_fd_, &raw) != 0) return false;
  // Ctrl-C, Ctrl-Z and Ctrl-S arrive as keys; Enter arrives as the carriage return it is.
  raw.c_lflag &= ~(ICANON | ECHO | ECHONL | ISIG | IEXTEN);
  raw.c_iflag &= ~(IXON | ICRNL | INLCR | IGNCR);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  set_modes(input_fd_, raw);
  return true;
}

void tty_modes::restore() {
  if (input_tty_) set_modes(input_fd_, input_);
  if (output_tty_) set_modes(STDOUT_FILENO, output_);
}

}  // namespace console
