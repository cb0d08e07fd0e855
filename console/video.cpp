#include "console/video.h"

#include <algorithm>

namespace console {

void video_memory::reset() {
  {
    auto held = guard();
    std::fill(&image_.cells[0][0], &image_.cells[0][0] + screen_rows * screen_columns, blank_cell);
    image_.row = 0;
    image_.column = 0;
    text_colour_ = 7;
    background_ = 0;
    wrap_ = true;
  }
  changed();
}

int16_t video_memory::set_wrap(int16_t wrap) {
  int16_t previous;
  bool moved = false;
  {
    auto held = guard();
    previous = wrap_ ? 1 : 0;
    wrap_ = wrap != 0;
    // Turned on while the position is held past the right edge: the wrap happens now, so the
    // cursor never stands outside the screen with wrapping on.
    if (wrap_ && image_.column == screen_columns) {
      image_.column = 0;
      new_line();
      moved = true;
    }
  }
  if (moved) changed();
  return previous;
}

void video_memory::outtext(const char* text) {
  {
    auto held = guard();
    for (; *text; ++text) put(static_cast<uint8_t>(*text));
  }
  changed();
}

std::unique_lock<std::mutex> video_memory::guard() const {
  // Only this thread ever stores its own id here: a relaxed look cannot mistake another's.
  if (holder_.load(std::memory_order_relaxed) == std::this_thread::get_id()) return {};
  return std::unique_lock(lock_);
}

void video_memory::take_hold() {
  if (holder_.load(std::memory_order_relaxed) != std::this_thread::get_id()) {
    lock_.lock();
    holder_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  held_here_ = this;
}

void video_memory::end_hold() {
  if (held_here_ == this) held_here_ = nullptr;
  if (holder_.load(std::memory_order_relaxed) != std::this_thread::get_id()) return;
  holder_.store(std::thread::id(), std::memory_order_relaxed);
  bool change = held_change_;
  held_change_ = false;
  lock_.unlock();
  if (change) changed();
}

// Caller holds lock_.
void video_memory::put_rare(uint8_t ch) {
  if (ch == 0x0A) {
    image_.column = 0;
    new_line();
    return;
  }
  if (ch == 0x0D) {
    image_.column = 0;
    return;
  }
  // Without wrapping, text beyond the right edge is cut off; wrapping turned on again goes
  // on at the next row.
  if (!wrap_) return;
  wrap_line();
  put(ch);
}

void video_memory::wrap_line() {
  image_.column = 0;
  new_line();
}

// Caller holds lock_. From the bottom row the screen scrolls up; the opened row is blank in
// the attribute in force.
void video_memory::new_line() {
  if (image_.row < screen_rows - 1) {
    ++image_.row;
    return;
  }
  std::copy(&image_.cells[1][0], &image_.cells[0][0] + screen_rows * screen_columns,
            &image_.cells[0][0]);
  std::fill(&image_.cells[screen_rows - 1][0], &image_.cells[screen_rows - 1][0] + screen_columns,
            static_cast<uint16_t>(0x20 | attribute_locked() << 8));
}

void video_memory::changed() {
  // Sequentially consistent, as the terminal thread's look at it after it announced its
  // idle wait: either the thread sees the change or the hook sees the thread idle.
  if (!changed_.exchange(true) && change_hook_) change_hook_();
}

uint16_t video_memory::cell(int row, int column) const {
  auto held = guard();
  return image_.cells[row][column];
}

int video_memory::row() const {
  auto held = guard();
  return image_.row;
}

int video_memory::column() const {
  auto held = guard();
  return image_.column;
}

uint8_t video_memory::attribute() const {
  auto held = guard();
  return attribute_locked();
}

bool video_memory::take_changes(screen_image& image) {
  bool pass = held_here_ == this && held_change_;
  if (pass) held_change_ = false;
  if (!changed_.exchange(false, std::memory_order_acq_rel) && !pass) return false;
  auto held = guard();
  image = image_;
  return true;
}

}  // namespace console
