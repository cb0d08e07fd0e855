/*
 * Runs the lent device reads under the same lock that lending takes, so serve_tick itself must not
 * lend or take back.
 */
#include "platform/halt_work.h"

namespace platform {

void halt_work::lend(device_reads& reads) {
  std::lock_guard hold(reads_lock_);
  reads_ = &reads;
}

void halt_work::take_back(device_reads& reads) {
  std::lock_guard hold(reads_lock_);
  if (reads_ == &reads) reads_ = nullptr;
}

bool halt_work::serve_device_reads() {
  std::lock_guard hold(reads_lock_);
  return reads_ && reads_->serve_tick();
}

}  // namespace platform
