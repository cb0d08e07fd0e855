#pragma once
// Video memory of the colour text screen: 80 x 25 cells of 16 bits, the character in the low
// byte and the attribute (text colour + 16 x background) in the high byte.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

namespace console {

constexpr int screen_columns = 80;
constexpr int screen_rows = 25;
constexpr uint16_t blank_cell = 0x0720;

struct screen_image {
  uint16_t cells[screen_rows][screen_columns];
  int row;  // text position and cursor, from 0
  int column;

  // The mode set's picture: every cell blank, the cursor home.
  void blank() {
    std::fill(&cells[0][0], &cells[0][0] + screen_rows * screen_columns, blank_cell);
    row = column = 0;
  }
};

class video_memory {
 public:
  video_memory() { reset(); }
  ~video_memory() { end_hold(); }
  video_memory(const video_memory&) = delete;
  video_memory& operator=(const video_memory&) = delete;

  // The state after the switch to mode 3: blank light grey on black cells, text position at
  // the top left, text colour 7, background 0, wrapping on.
  void reset();
  int32_t set_background(int32_t color) {
    int32_t previous = background_;
    background_ = static_cast<uint8_t>(color & 0x07);
    return previous;
  }
  int16_t set_wrap(int16_t wrap);
  void outtext(const char* text);
  // The program thread's writes in bulk: the lock is taken at the first and kept until
  // end_hold, which announces the change, so that a pass of many bytes takes it once. The
  // holder's own looks at the memory in between do not wait for it.
  void outtext_held(const char* text) {
    if (held_here_ != this) take_hold();
    for (; *text; ++text) put(static_cast<uint8_t>(*text));
    held_change_ = true;
  }
  // One character of a held pass, as outtext_held writes it: a store and a mark.
  void put_held(uint8_t ch) {
    put(ch);
    held_change_ = true;
  }
  void end_hold();
  // A look at the keys that found none, by a program that holds a pass: true where the pass
  // goes on (the turn drew something, and the pass is short enough that a frame's take waits
  // little for it), else the caller ends it, which announces its changes.
  static constexpr int pass_turns = 256;
  bool pass_goes_on() {
    if (!held_change_ || ++turns_ == pass_turns) return false;
    held_change_ = false;
    pass_change_ = true;
    return true;
  }
  // The video memory whose lock this thread holds for a pass, or nullptr.
  static video_memory* held_here() { return held_here_; }

  uint16_t cell(int row, int column) const;
  int row() const;
  int column() const;
  uint8_t attribute() const;

  // The terminal side: a copy of the screen and whether it changed since the last copy (the
  // holder's own take counts the changes of its pass).
  bool take_changes(screen_image& image);
  // Whether anything changed since the last copy, without taking one.
  bool has_changes() const { return changed_.load(); }
  // Called on the first change after a copy (the terminal thread's wake-up), and on the next
  // change after one that asked for it again (call_again, from the hook, on the writer's
  // thread).
  void set_change_hook(void (*hook)()) { change_hook_ = hook; }
  void call_again() { again_ = true; }

 private:
  // Caller holds lock_. The common character goes straight into its cell; a line end, a
  // position past the edge and the end of a row take the rare way.
  void put(uint8_t ch) {
    if (ch == 0x0A || ch == 0x0D || column_ >= screen_columns) [[unlikely]] {
      put_rare(ch);
      return;
    }
    line_[column_] = static_cast<uint16_t>(ch | attribute_locked() << 8);
    if (++column_ == screen_columns && wrap_) [[unlikely]]
      wrap_line();
  }
  // Caller holds lock_. The cells of the screen's row, whose rows are a ring: a scroll
  // moves where the top row is, not the cells.
  uint16_t* line_of(int row) { return rows_[(top_ + row) % screen_rows]; }
  const uint16_t* line_of(int row) const { return rows_[(top_ + row) % screen_rows]; }
  void put_rare(uint8_t ch);
  void wrap_line();
  void take_hold();
  void new_line();
  void changed();
  uint8_t attribute_locked() const { return static_cast<uint8_t>(text_colour_ + 16 * background_); }
  // The lock, or nothing where the calling thread holds it already.
  std::unique_lock<std::mutex> guard() const;

  mutable std::mutex lock_;
  std::atomic<std::thread::id> holder_{};
  // What a write looks at to know its thread holds the lock: no call, no shared line.
  static inline constinit thread_local video_memory* held_here_ = nullptr;
  bool held_change_ = false;  // the holder's alone: since the last look at the keys
  bool pass_change_ = false;  // the same, earlier in the pass
  int turns_ = 0;
  uint16_t rows_[screen_rows][screen_columns];
  int top_ = 0;  // the ring's row that is the screen's first
  int row_ = 0;  // text position and cursor, from 0
  int column_ = 0;
  uint16_t* line_ = rows_[0];  // the cells of row_
  uint8_t text_colour_ = 7;
  // Set and drawn with by the program's thread alone: no lock for it, once a byte, and no
  // look at the previous one where the caller does not use it.
  uint8_t background_ = 0;
  bool wrap_ = true;
  std::atomic<bool> changed_{true};
  void (*change_hook_)() = nullptr;
  bool again_ = false;  // the writer's thread's
};

// The video memory that _setbkcolor and _outtext write while colour text mode is on.
video_memory& video();

// Tests: route _setbkcolor and _outtext into vm as in colour text mode, with no terminal.
// nullptr gives the console back its own.
void install_video(video_memory* vm);

}  // namespace console
