#include "platform/wake_event.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace platform {

wake_event::wake_event() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

wake_event::~wake_event() {
  if (fd_ >= 0) ::close(fd_);
}

void wake_event::signal() const {
  uint64_t one = 1;
  if (fd_ >= 0 && ::write(fd_, &one, sizeof one) < 0) {
    // The counter is only full when a wake-up is waiting anyway.
  }
}

void wake_event::clear() const {
  uint64_t count;
  if (fd_ >= 0 && ::read(fd_, &count, sizeof count) < 0) {
    // Already cleared: a spurious wake-up reads nothing.
  }
}

}  // namespace platform
