#pragma once
// The BIOS keyboard buffer and the console input behind getch.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "console/key_decoder.h"

namespace console {

class keyboard {
 public:
  // The PC's sixteen words, one of which always stays free.
  static constexpr int capacity = 15;

  // A key from the terminal: false when the buffer is full, and the key is not taken. The
  // terminal holds it (and reads no more) until a take makes room and calls on_room.
  bool put(uint16_t code);
  void on_room(void (*room)());
  // The terminal's input has ended: every wait from now on ends at once. hung_up: it was a
  // terminal, which went away; a wait for a key then ends the run instead (hung_up()).
  void end_input(bool hung_up = false);
  bool hung_up();
  // A capture loop reads this keyboard through the BIOS service: there Ctrl-C is a key like
  // any other, elsewhere it is the break.
  void set_polled() { polled_.store(true, std::memory_order_relaxed); }
  bool polled() const { return polled_.load(std::memory_order_relaxed); }
  // A terminating signal during a capture: peek and take report F10 ahead of any key waiting,
  // once. A program that polls the keyboard is in its capture loop, and F10 ends that loop
  // the way that writes out what it showed; a signal there must not throw that away.
  void stop();

  // Whether getch would wait now: no key (nor a pending scan code, nor a stop) waits and
  // the input goes on.
  bool would_wait();

  // Whether peek would find a key or a stop, without a lock.
  bool key_waits() const { return waiting_.load(std::memory_order_acquire); }
  // _bios_keybrd(1): 0 when no key waits, else its code, left waiting.
  uint16_t peek();
  // _bios_keybrd(0): waits for a key and takes it; 0 when the input has ended.
  uint16_t take();
  // getch: waits for a key; its character, or 0 for an extended key whose scan code then
  // stays pending for the next getch, unseen by peek and take. -1 for Ctrl-C (the break);
  // 0 when the input has ended, hangup when it ended by a hang-up.
  static constexpr int hangup = -2;
  int getch();

 private:
  bool wait_for_key(std::unique_lock<std::mutex>& guard);
  // Caller holds lock_.
  void note_waiting() { waiting_.store(count_ > 0 || stopped_, std::memory_order_release); }

  std::mutex lock_;
  std::condition_variable arrived_;
  uint16_t codes_[capacity] = {};
  int head_ = 0;
  int count_ = 0;
  int pending_scan_ = -1;
  bool ended_ = false;
  bool hung_up_ = false;
  bool stopped_ = false;
  std::atomic<void (*)()> room_{nullptr};
  std::atomic<bool> polled_{false};
  // Whether peek would find a key or a stop: a capture loop looks once a pass, nearly always
  // in vain, and that look takes no lock.
  std::atomic<bool> waiting_{false};
};

// The keyboard that the console services read; the terminal thread fills it.
keyboard& key_buffer();

// Tests: a scripted keyboard of their own. nullptr gives the console back its own.
void install_keyboard(keyboard* kb);

}  // namespace console
