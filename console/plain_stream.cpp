/*
 * Writes the block to standard output from the program's thread, a detached clock thread or the
 * way out. Each route ends in send_locked under lock_, which moves sent_ up to the end given. The
 * first wake_clock sets up the exit hook and the thread.
 */
#include "console/plain_stream.h"

#include <errno.h>
#include <unistd.h>

#include <chrono>
#include <system_error>
#include <thread>
#include <type_traits>

#include "console/frame.h"
#include "platform/retry.h"
#include "platform/signals.h"
#include "platform/thread.h"

namespace console {
namespace {

void send_at_way_out() {
  plain().flush();
}

}  // namespace

static_assert(std::is_trivially_destructible_v<plain_stream>);
constinit plain_stream plain_output;

void plain_stream::wake_clock() {
  std::call_once(clock_, [this] {
    // The clock must not take the signals, and the way out sends what is left.
    platform::signals_init();
    platform::on_way_out(send_at_way_out);
    platform::start_thread("output", [this] { run_clock(); }).detach();
  });
  // With used_ at 65534 a pair still fits, in places 65534 and 65535; at 65535 it does not.
  look_at_.store(block_size - 1, std::memory_order_relaxed);
  if (state_.fetch_or(due) & failed) look_at_.store(0, std::memory_order_relaxed);
  state_.notify_one();
}

void plain_stream::run_clock() {
  for (;;) {
    int state = state_.load();
    if (!(state & due)) {
      state_.wait(state);
      continue;
    }
    std::this_thread::sleep_for(frame);
    look_at_.store(0, std::memory_order_relaxed);
    // Cleared before the flush: a commit landing between a flush and a later clear would find due
    // set and wake nobody.
    state_.fetch_and(~due);
    flush();
  }
}

bool plain_stream::put_one_elsewhere(char ch) {
  return put_one(ch);
}

void plain_stream::flush() {
  std::lock_guard guard(lock_);
  send_locked(filled_.load());
}

size_t plain_stream::send_full() {
  std::lock_guard guard(lock_);
  // Up to used_, not filled_: the block restarts at 0, so uncommitted characters must go too.
  send_locked(used_);
  sent_ = used_ = 0;
  filled_.store(0);
  return 0;
}

void plain_stream::send_locked(size_t end) {
  while (sent_ < end) {
    if (error_.load(std::memory_order_relaxed) != 0) {
      sent_ = end;
      return;
    }
    ssize_t n = platform::retry_interrupted([&] {
      return ::write(STDOUT_FILENO, reinterpret_cast<const char*>(block_) + sent_, end - sent_);
    });
    if (n > 0) {
      sent_ += static_cast<size_t>(n);
    } else {
      // A write of 0 bytes counts as EIO, or the loop could spin; the next turn drops the rest.
      error_.store(n < 0 ? errno : EIO);
      state_.fetch_or(failed);
      look_at_.store(0, std::memory_order_relaxed);
    }
  }
}

}  // namespace console
