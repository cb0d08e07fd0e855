#pragma once
// The PC's 80 x 25 colour text screen as its rules describe it, kept apart from the console's
// own bookkeeping, so that a test can hold the real screen against it: characters fill the
// rows from the text position, wrap at the right edge when wrapping is on (else are cut
// there), and writing past the bottom row scrolls the screen up one row, the new bottom row
// blank in the colour of that write. A cell is a character in the low byte and light grey on
// the background in the high byte, as in the PC's video memory.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace testkit {

// One write of a shown byte: a character of the PC's font on one line's colour.
struct shown_cell {
  uint8_t ch;  // 0x20-0x7F
  int line;    // 1 or 2
};

// The writes that tagged bytes make, in order: a control character as '^' and the letter
// 0x40 above it, else the character, each on its line.
std::vector<shown_cell> cells_of(std::string_view tagged);

class screen_model {
 public:
  static constexpr int rows = 25;
  static constexpr int columns = 80;

  screen_model() { reset(); }
  // The screen of a fresh mode: blank on black, the position at the top left, wrapping on.
  void reset();

  // One character as _outtext writes it: a line feed or carriage return moves the position.
  void put(uint8_t ch);
  void text(std::string_view s);
  // A tagged byte as the display shows it: its cells (cells_of) on its line's background,
  // line 1 blue, line 2 red.
  void show(uint8_t tagged);
  void put(shown_cell cell);
  // _wrapon: wrapping turned on with the position at the edge goes on at the next row.
  void set_wrap(bool on);

  uint16_t cell(int row, int column) const { return cells_[row * columns + column]; }
  const std::array<uint16_t, rows * columns>& cells() const { return cells_; }
  uint8_t character(int row, int column) const { return cell(row, column) & 0xFF; }
  int background_of(int row, int column) const { return (cell(row, column) >> 12) & 7; }
  // The characters of a row, trailing blanks removed.
  std::string row_text(int row) const;

  int row = 0;
  int column = 0;
  int32_t background = 0;
  bool wrap = true;

 private:
  uint16_t attribute() const { return static_cast<uint16_t>((7 + 16 * background) << 8); }
  void line_feed();

  std::array<uint16_t, rows * columns> cells_;
};

// The screen after the first k of cells, written from a fresh screen. Only the last screenful
// counts: the model starts a row before the last scroll, so that the blank row it opened has
// the colour of the write that scrolled, and a long capture costs no more than a short one.
screen_model screen_after(const std::vector<shown_cell>& cells, size_t k);

}  // namespace testkit
