#include "console/plain_stream.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <system_error>
#include <thread>
#include <type_traits>

#include "console/frame.h"
#include "platform/bounded_write.h"
#include "platform/retry.h"
#include "platform/signals.h"
#include "platform/thread.h"

namespace console {
namespace {

void send_at_way_out() {
  plain().flush_at_way_out();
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

void plain_stream::never_wait() {
  std::lock_guard guard(lock_);
  if (never_wait_.load(std::memory_order_relaxed)) return;
  if (int own = platform::own_description(STDOUT_FILENO); own >= 0) out_fd_ = own;
  never_wait_.store(true, std::memory_order_release);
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
    state_.fetch_and(~due);
    // A capture's output that is full is sent on as it takes it, never waited for under the
    // lock.
    for (;;) {
      {
        std::lock_guard guard(lock_);
        const bool now = never_wait_.load(std::memory_order_acquire);
        if (send_locked(filled_.load(), now ? way::try_now : way::wait)) break;
      }
      pollfd room{out_fd_, POLLOUT, 0};
      platform::retry_interrupted([&] { return poll(&room, 1, -1); });
    }
  }
}

bool plain_stream::put_one_elsewhere(char ch) {
  return put_one(ch);
}

void plain_stream::flush() {
  std::lock_guard guard(lock_);
  const bool now = never_wait_.load(std::memory_order_acquire);
  send_locked(filled_.load(), now ? way::bounded : way::wait);
}

void plain_stream::flush_at_way_out() {
  // A thread blocked in its write holds the lock: it has the bound to finish, once.
  static std::atomic<bool> held_for_good{false};
  if (held_for_good.load()) return;
  std::unique_lock guard(lock_, std::try_to_lock);
  auto since = std::chrono::steady_clock::now();
  while (!guard.owns_lock()) {
    auto bound = platform::writes_cut() ? std::chrono::milliseconds(100) : platform::stall_bound();
    if (std::chrono::steady_clock::now() - since >= bound) {
      held_for_good.store(true);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    guard.try_lock();
  }
  send_locked(filled_.load(), way::bounded);
}

size_t plain_stream::send_full() {
  std::lock_guard guard(lock_);
  // A capture drops what its output cannot take now: the block is the bound of what waits.
  if (never_wait_.load(std::memory_order_acquire)) {
    if (!send_locked(used_, way::try_now)) drop(used_);
  } else {
    send_locked(used_, way::wait);
  }
  sent_ = used_ = 0;
  filled_.store(0);
  return 0;
}

// Caller holds lock_. Counts the characters up to end that will not be sent: a UTF-8
// glyph's continuation bytes are no characters of their own.
void plain_stream::drop(size_t end) {
  unsigned long long n = 0;
  for (size_t at = sent_; at < end; ++at) n += (block_[at] & 0xC0) != 0x80;
  dropped_.fetch_add(n, std::memory_order_relaxed);
  sent_ = end;
}

void plain_stream::fail(int err) {
  error_.store(err);
  state_.fetch_or(failed);
  look_at_.store(0, std::memory_order_relaxed);
}

// Caller holds lock_. False where the output takes no more now (try_now), the rest left.
bool plain_stream::send_locked(size_t end, way how) {
  // The capture's description never blocks; at the way out another program's is made one.
  int fd = never_wait_.load(std::memory_order_acquire) ? out_fd_ : STDOUT_FILENO;
  int own = -1;
  if (how == way::bounded && fd == STDOUT_FILENO && sent_ < end)
    fd = own = platform::own_description(STDOUT_FILENO);
  if (fd < 0) fd = STDOUT_FILENO;
  bool all = true;
  while (sent_ < end) {
    if (error_.load(std::memory_order_relaxed) != 0) {
      sent_ = end;
      break;
    }
    const char* from = reinterpret_cast<const char*>(block_) + sent_;
    if (how == way::bounded) {
      size_t written = 0;
      int err = platform::bounded_write(fd, from, end - sent_, platform::stall_bound(), written);
      sent_ += written;
      if (err == ETIMEDOUT) {
        drop(end);
        fail(err);
        // Nothing on the way out, a message or a stream's flush, waits for it from now on.
        platform::never_block_on_stdout();
      } else if (err != 0) {
        fail(err);
      }
      continue;
    }
    ssize_t n = platform::retry_interrupted([&] { return ::write(fd, from, end - sent_); });
    if (n > 0) {
      sent_ += static_cast<size_t>(n);
    } else if (n < 0 && errno == EAGAIN && how == way::wait) {
      // Standard output's description is another's and non-blocking: waited for all the same.
      pollfd room{fd, POLLOUT, 0};
      platform::retry_interrupted([&] { return poll(&room, 1, -1); });
    } else if (n < 0 && errno == EAGAIN) {
      all = false;
      break;
    } else {
      fail(n < 0 ? errno : EIO);
    }
  }
  if (own >= 0) close(own);
  return all;
}

}  // namespace console
