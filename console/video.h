#pragma once
// Video memory of the colour text screen: 80 x 25 cells of 16 bits, the character in the low
// byte and the attribute (text colour + 16 x background) in the high byte.
#include <atomic>
#include <cstdint>
#include <mutex>

namespace console {

constexpr int screen_columns = 80;
constexpr int screen_rows = 25;
constexpr uint16_t blank_cell = 0x0720;

struct screen_image {
  uint16_t cells[screen_rows][screen_columns];
  int row;  // text position and cursor, from 0
  int column;
};

class video_memory {
 public:
  video_memory() { reset(); }

  // The state after the switch to mode 3: blank light grey on black cells, text position at
  // the top left, text colour 7, background 0, wrapping on.
  void reset();
  int32_t set_background(int32_t color);
  int16_t set_wrap(int16_t wrap);
  void outtext(const char* text);

  uint16_t cell(int row, int column) const;
  int row() const;
  int column() const;
  uint8_t attribute() const;

  // The terminal side: a copy of the screen and whether it changed since the last copy.
  bool take_changes(screen_image& image);
  // Whether anything changed since the last copy, without taking one.
  bool has_changes() const { return changed_.load(); }
  // Called on the first change after a copy (the terminal thread's wake-up).
  void set_change_hook(void (*hook)()) { change_hook_ = hook; }

 private:
  void put(uint8_t ch);
  void new_line();
  void changed();
  uint8_t attribute_locked() const;

  mutable std::mutex lock_;
  screen_image image_;
  uint8_t text_colour_ = 7;
  // Set and drawn with by the program's thread alone: no lock for it, once a byte.
  std::atomic<uint8_t> background_{0};
  bool wrap_ = true;
  std::atomic<bool> changed_{true};
  void (*change_hook_)() = nullptr;
};

// The video memory that _setbkcolor and _outtext write while colour text mode is on.
video_memory& video();

// Tests: route _setbkcolor and _outtext into vm as in colour text mode, with no terminal.
// nullptr gives the console back its own.
void install_video(video_memory* vm);

}  // namespace console
