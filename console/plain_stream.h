#pragma once
// Standard output where it is not a colour terminal: the program's thread puts characters into
// a block, which goes out when it is full, at most a frame after a character was put (a clock
// thread sends what waits), before every key wait and on every way out.
//
// A program that shows what it reads waits for a slow reader as long as it takes, as cat
// does. A capture never waits for its output (never_wait): what the output has not taken
// when the block is full is dropped and counted, and the end gives it the bound of
// platform/bounded_write.h.
#include <atomic>
#include <cerrno>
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
    size_t at = used_;
    if (at == block_size) [[unlikely]]
      at = send_full();
    block_[at] = static_cast<char8_t>(ch);
    used_ = at + 1;
  }
  void put(std::string_view text) {
    for (char ch : text) put(ch);
  }
  // Nothing new put, nothing to do: the clock is not started for it.
  void commit() {
    if (used_ == filled_.load(std::memory_order_relaxed)) return;
    filled_.store(used_, std::memory_order_release);
    if (!(state_.load(std::memory_order_relaxed) & due)) wake_clock();
  }
  // put and commit of one character, the common case, in a few instructions: whether the
  // stream wants attend() (the clock to wake) or the error looked at.
  bool put_one(char ch) {
    put(ch);
    filled_.store(used_, std::memory_order_release);
    return state_.load(std::memory_order_relaxed) != due;
  }
  // Two characters of which the first may count or not, with no branch on it. First one look
  // for both, whether the stream wants attend(): no room for two, the clock asleep, a write
  // failed. Then put_if puts ch, counted where `when`, and answers where the next character
  // goes; put_one_at puts there (or at the end, where more was put in between, answering as
  // put_one does), and commits both. The first is the program's thread's until then: a wait
  // for a key commits it.
  bool pair_wants_attention() const { return used_ >= look_at_.load(std::memory_order_relaxed); }
  size_t put_if(bool when, char ch) {
    // Room for two: the look saw it, or attend() made it.
    size_t at = used_;
    block_[at] = static_cast<char8_t>(ch);
    at += when;
    used_ = at;
    return at;
  }
  bool put_one_at(size_t at, char ch) {
    // Where more was put in between, put_one; never `at = used_` here, which would make the
    // place a load of what put_if stored and the loop's chain twice as long.
    if (at != used_) [[unlikely]]
      return put_one_elsewhere(ch);
    // Where used_ is still at, it is below block_size: put_if left room for it.
    block_[at] = static_cast<char8_t>(ch);
    used_ = ++at;
    filled_.store(at, std::memory_order_release);
    return false;
  }
  // Room for a pair, and the clock awake.
  void attend() {
    if (used_ > block_size - 2) [[unlikely]]
      send_full();
    if (!(state_.load(std::memory_order_relaxed) & due)) wake_clock();
  }

  // A capture's output from now on: no write waits for it. The program's thread, once.
  void never_wait();
  // Sends what was committed: as long as it takes, or for a capture within the bound; the
  // program's thread.
  void flush();
  // The same at the way out, from any thread: a write that waits for a reader that does not
  // read (and holds the stream) is given the bound, then given up.
  void flush_at_way_out();

  // The characters dropped because the output did not take them in time.
  unsigned long long dropped() const { return dropped_.load(std::memory_order_relaxed); }
  // The output took nothing for the bound and was given up.
  bool given_up() const { return error() == ETIMEDOUT; }

  // The errno of the write that failed, 0 while every write worked. Once the output has
  // failed, what is put is dropped: a display that is gone shows nothing.
  int error() const { return error_.load(std::memory_order_relaxed); }

 private:
  // state_: the clock has something to send; a write failed.
  static constexpr int due = 1;
  static constexpr int failed = 2;

  // How a send goes: as long as the output takes, as far as it takes now, or within the bound.
  enum class way { wait, try_now, bounded };

  [[gnu::noinline]] bool put_one_elsewhere(char ch);
  void wake_clock();
  void run_clock();
  size_t send_full();
  bool send_locked(size_t end, way how);
  void fail(int err);
  void drop(size_t end);

  std::mutex lock_;                // sending: by the program's thread, the clock or the way out
  std::atomic<size_t> filled_{0};  // committed
  size_t sent_ = 0;                // under lock_
  size_t used_ = 0;                // the program's thread's
  std::atomic<int> state_{0};
  // Where a pair put looks first: one short of the block's end while the clock is due and
  // every write worked, else 0. Set by wake_clock before `due`, cleared by the clock before
  // it clears `due` and by a write that fails.
  std::atomic<size_t> look_at_{0};
  std::atomic<int> error_{0};
  std::atomic<unsigned long long> dropped_{0};
  // A capture's: set once, before the writes that read it; the output's own description
  // that never blocks (or standard output itself where it cannot have one).
  std::atomic<bool> never_wait_{false};
  int out_fd_ = 1;
  std::once_flag clock_;
  // Not char: a char store may alias anything, and the caller's loop would load its own
  // variables again after every character put.
  char8_t block_[block_size] = {};
};

// The console's standard output. Its destructor does nothing, so the way out can send what is
// left however late it runs.
extern plain_stream plain_output;
inline plain_stream& plain() {
  return plain_output;
}

}  // namespace console
