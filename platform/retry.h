#pragma once
// A call that a signal may interrupt (read, write, open, flock, tcsetattr, ...): made again
// while it fails with EINTR, so that its caller sees only a real result. Never close: its
// descriptor is gone whatever it answers.
#include <cerrno>

namespace platform {

template <typename Call>
auto retry_interrupted(Call call) {
  decltype(call()) result;
  do result = call();
  while (result < 0 && errno == EINTR);
  return result;
}

}  // namespace platform
