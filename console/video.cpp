#include "console/video.h"

#include <algorithm>

namespace console {

void video_memory::reset() {
  {
    auto held = guard();
    std::fill(&rows_[0][0], &rows_[0][0] + screen_rows * screen_columns, blank_cell);
    top_ = 0;
    row_ = 0;
    column_ = 0;
    line_ = line_of(0);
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
    if (wrap_ && column_ == screen_columns) {
      column_ = 0;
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
  bool change = held_change_ || pass_change_;
  held_change_ = pass_change_ = false;
  turns_ = 0;
  lock_.unlock();
  if (change) changed();
}

// Caller holds lock_.
void video_memory::put_rare(uint8_t ch) {
  if (ch == 0x0A) {
    column_ = 0;
    new_line();
    return;
  }
  if (ch == 0x0D) {
    column_ = 0;
    return;
  }
  // Without wrapping, text beyond the right edge is cut off; wrapping turned on again goes
  // on at the next row.
  if (!wrap_) return;
  wrap_line();
  put(ch);
}

void video_memory::wrap_line() {
  column_ = 0;
  new_line();
}

// Caller holds lock_. From the bottom row the screen scrolls up; the opened row is blank in
// the attribute in force.
void video_memory::new_line() {
  if (row_ < screen_rows - 1) {
    line_ = line_of(++row_);
    return;
  }
  top_ = (top_ + 1) % screen_rows;
  line_ = line_of(row_);
  std::fill(line_, line_ + screen_columns, static_cast<uint16_t>(0x20 | attribute_locked() << 8));
}

void video_memory::changed() {
  // Sequentially consistent, as the terminal thread's look at it after it announced its
  // idle wait: either the thread sees the change or the hook sees the thread idle.
  if ((!changed_.exchange(true) || again_) && change_hook_) {
    again_ = false;
    change_hook_();
  }
}

uint16_t video_memory::cell(int row, int column) const {
  auto held = guard();
  return line_of(row)[column];
}

int video_memory::row() const {
  auto held = guard();
  return row_;
}

int video_memory::column() const {
  auto held = guard();
  return column_;
}

uint8_t video_memory::attribute() const {
  auto held = guard();
  return attribute_locked();
}

bool video_memory::take_changes(screen_image& image) {
  bool pass = held_here_ == this && (held_change_ || pass_change_);
  if (pass) held_change_ = pass_change_ = false;
  if (!changed_.exchange(false, std::memory_order_acq_rel) && !pass) return false;
  auto held = guard();
  for (int r = 0; r < screen_rows; ++r)
    std::copy(line_of(r), line_of(r) + screen_columns, image.cells[r]);
  image.row = row_;
  image.column = column_;
  return true;
}

}  // namespace console
