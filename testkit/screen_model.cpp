/*
 * Models a text screen as 16-bit cells, character and attribute together, to work out what a run
 * of tagged bytes should leave on it. Bytes become one or two cells each, and put places them,
 * wrapping and scrolling as it goes.
 */
#include "testkit/screen_model.h"

#include <algorithm>

namespace testkit {

namespace {

// The caret rule, once: each cell of one tagged byte to out.
template <typename Out>
void each_cell(uint8_t tagged, Out out) {
  int line = tagged & 0x80 ? 2 : 1;
  uint8_t d = tagged & 0x7F;
  if (d < 0x20) {
    out(shown_cell{'^', line});
    d = static_cast<uint8_t>(d + 0x40);
  }
  out(shown_cell{d, line});
}

}  // namespace

std::vector<shown_cell> cells_of(std::string_view tagged) {
  std::vector<shown_cell> cells;
  for (unsigned char b : tagged) each_cell(b, [&](shown_cell c) { cells.push_back(c); });
  return cells;
}

screen_model screen_after(const std::vector<shown_cell>& cells, size_t k) {
  constexpr size_t screenful = screen_model::rows * screen_model::columns;
  size_t from = 0;
  // Skips whole rows that would have scrolled away, so columns still line up. One screenful plus
  // up to a row less one cell is replayed, which includes the last scroll. k must not exceed the
  // number of cells.
  if (k >= screenful) {
    size_t scrolls = (k - screenful) / screen_model::columns + 1;
    from = (scrolls - 1) * screen_model::columns;
  }
  screen_model m;
  for (size_t i = from; i < k; ++i) m.put(cells[i]);
  return m;
}

void screen_model::reset() {
  cells_.fill(0x0720);
  row = column = 0;
  background = 0;
  wrap = true;
}

void screen_model::line_feed() {
  column = 0;
  if (row + 1 < rows) {
    ++row;
    return;
  }
  std::copy(cells_.begin() + columns, cells_.end(), cells_.begin());
  std::fill(cells_.end() - columns, cells_.end(), static_cast<uint16_t>(0x20 | attribute()));
}

void screen_model::put(uint8_t ch) {
  if (ch == '\n') return line_feed();
  if (ch == '\r') {
    column = 0;
    return;
  }
  if (column == columns) return;  // wrapping off: cut at the edge
  cells_[row * columns + column] = ch | attribute();
  // Wraps as soon as the last column is filled, so filling the bottom right cell already scrolls.
  if (++column == columns && wrap) line_feed();
}

void screen_model::text(std::string_view s) {
  for (char c : s) put(static_cast<uint8_t>(c));
}

void screen_model::put(shown_cell cell) {
  background = cell.line == 2 ? 4 : 1;
  put(cell.ch);
}

void screen_model::show(uint8_t tagged) {
  each_cell(tagged, [this](shown_cell c) { put(c); });
}

void screen_model::set_wrap(bool on) {
  wrap = on;
  // A column left at the edge would make put drop everything that follows.
  if (wrap && column == columns) line_feed();
}

std::string screen_model::row_text(int r) const {
  std::string s;
  for (int c = 0; c < columns; ++c) s += static_cast<char>(character(r, c));
  // On a blank row the search gives npos, and npos + 1 is 0, so the whole string goes.
  return s.erase(s.find_last_not_of(' ') + 1);
}

}  // namespace testkit
