#include "console/keyboard.h"

#include "platform/cpu.h"

namespace console {

bool keyboard::put(uint16_t code) {
  {
    std::lock_guard guard(lock_);
    if (count_ == capacity) return false;
    codes_[(head_ + count_) % capacity] = code;
    ++count_;
    note_waiting();
  }
  arrived_.notify_all();
  platform::wake();
  return true;
}

void keyboard::on_room(void (*room)()) {
  room_.store(room);
}

void keyboard::end_input(bool hung_up) {
  {
    std::lock_guard guard(lock_);
    ended_ = true;
    hung_up_ = hung_up;
  }
  arrived_.notify_all();
  platform::wake();
}

void keyboard::stop() {
  {
    std::lock_guard guard(lock_);
    stopped_ = true;
    note_waiting();
  }
  arrived_.notify_all();
  platform::wake();
}

bool keyboard::would_wait() {
  std::lock_guard guard(lock_);
  return pending_scan_ < 0 && count_ == 0 && !stopped_ && !ended_;
}

bool keyboard::hung_up() {
  std::lock_guard guard(lock_);
  return hung_up_;
}

uint16_t keyboard::peek() {
  if (!waiting_.load(std::memory_order_acquire)) return 0;
  std::lock_guard guard(lock_);
  if (stopped_) return key_f10;
  return count_ ? codes_[head_] : 0;
}

// Caller holds guard. True when a key (or a stop) waits, false when the input has ended
// without one.
bool keyboard::wait_for_key(std::unique_lock<std::mutex>& guard) {
  auto ready = [this] { return count_ > 0 || stopped_ || ended_; };
  arrived_.wait(guard, ready);
  return count_ > 0 || stopped_;
}

uint16_t keyboard::take() {
  std::unique_lock guard(lock_);
  if (!wait_for_key(guard)) return 0;
  if (stopped_) {
    stopped_ = false;
    note_waiting();
    return key_f10;
  }
  uint16_t code = codes_[head_];
  head_ = (head_ + 1) % capacity;
  bool was_full = count_-- == capacity;
  note_waiting();
  guard.unlock();
  if (auto room = room_.load(); room && was_full) room();
  return code;
}

int keyboard::getch() {
  {
    std::lock_guard guard(lock_);
    if (pending_scan_ >= 0) {
      int scan = pending_scan_;
      pending_scan_ = -1;
      return scan;
    }
  }
  uint16_t code = take();
  if (code == 0) {
    std::lock_guard guard(lock_);
    return hung_up_ ? hangup : 0;
  }
  uint8_t ch = code & 0xFF;
  if (ch == 0x03) return -1;
  // A key with no character is extended. The keyboard service gives the grey keys with 0 as
  // well, so 0xE0 is the character alpha.
  if (ch == 0x00) {
    std::lock_guard guard(lock_);
    pending_scan_ = code >> 8;
  }
  return ch;
}

}  // namespace console
