#pragma once
// Standard output where it is not a colour terminal: the program's thread puts characters into
// a block, which goes out when it is full, at most a frame after a character was put (a clock
// thread sends what waits), before every key wait and on every way out.
#include <atomic>
#include <cstddef>
#include <mutex>
#include <string_view>

namespace console {

class plain_stream {
 public:
  static constexpr size_t block_size = 1 << 16;

  // The program's thread alone: appends, and commit makes what was put visible to the
  // clock and the way out.
  void put(char ch) {
    if (used_ == block_size) send_full();
    block_[used_++] = ch;
  }
  void put(std::string_view text) {
    for (char ch : text) put(ch);
  }
  void commit() {
    filled_.store(used_, std::memory_order_release);
    if (!due_.load(std::memory_order_relaxed)) wake_clock();
  }

  // Sends what was committed; from any thread.
  void flush();

  // The errno of the write that failed, 0 while every write worked. Once the output has
  // failed, what is put is dropped: a display that is gone shows nothing.
  int error() const { return error_.load(std::memory_order_relaxed); }

 private:
  void wake_clock();
  void send_full();
  void send_locked(size_t end);

  std::mutex lock_;                // sending: by the program's thread, the clock or the way out
  std::atomic<size_t> filled_{0};  // committed
  size_t sent_ = 0;                // under lock_
  size_t used_ = 0;                // the program's thread's
  std::atomic<bool> due_{false};   // the clock has something to send
  std::atomic<int> error_{0};
  std::once_flag clock_;
  char block_[block_size] = {};
};

// The console's standard output. Its destructor does nothing, so the way out can send what is
// left however late it runs.
extern plain_stream plain_output;
inline plain_stream& plain() {
  return plain_output;
}

}  // namespace console
