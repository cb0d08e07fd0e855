#include "console/tty_modes.h"

#include <errno.h>
#include <unistd.h>

namespace console {
namespace {

void set_modes(int fd, const termios& modes) {
  while (tcsetattr(fd, TCSADRAIN, &modes) != 0 && errno == EINTR) {
  }
}

}  // namespace

void tty_modes::save() {
  if (saved_) return;
  saved_ = true;
  input_tty_ = tcgetattr(STDIN_FILENO, &input_) == 0;
  output_tty_ = tcgetattr(STDOUT_FILENO, &output_) == 0;
}

bool tty_modes::enter_raw() {
  save();
  termios raw;
  if (!input_tty_ || tcgetattr(STDIN_FILENO, &raw) != 0) return false;
  // Ctrl-C, Ctrl-Z and Ctrl-S arrive as keys; Enter arrives as the carriage return it is.
  raw.c_lflag &= ~(ICANON | ECHO | ECHONL | ISIG | IEXTEN);
  raw.c_iflag &= ~(IXON | ICRNL | INLCR | IGNCR);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  set_modes(STDIN_FILENO, raw);
  return true;
}

void tty_modes::restore() {
  if (input_tty_) set_modes(STDIN_FILENO, input_);
  if (output_tty_) set_modes(STDOUT_FILENO, output_);
}

}  // namespace console
