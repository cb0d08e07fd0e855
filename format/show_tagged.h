#pragma once
// How a tagged byte is drawn: the background shows the line (blue for line 1, red for
// line 2), the data shows as itself, or in caret notation below 0x20.
#include <array>
#include <concepts>
#include <cstdint>

#include "console/console.h"
#include "format/tagged.h"

namespace format {

constexpr int32_t line1_background = 1;  // blue
constexpr int32_t line2_background = 4;  // red

// Caret notation: a control character (data below 0x20) shows as a caret and the character
// 0x40 above it, a carriage return as ^M.
constexpr char caret = '^';
constexpr bool is_control(uint8_t data) {
  return data < 0x20;
}
constexpr char caret_char(uint8_t data) {
  return static_cast<char>(data + 0x40);
}
inline constexpr char caret_text[2] = {caret, 0};

// Runs before each write that show_tagged makes; nullptr is the empty step.
using before_write = void (*)();

void show_tagged(uint8_t tagged, before_write step);

// How each tagged byte shows, looked up: three loads where working it out takes a dozen
// instructions a byte.
struct alignas(4) shown_byte {  // four bytes: an entry is a scaled index away
  uint8_t background;
  bool control;  // shown as a caret pair
  char shown;    // the character, or the second of the pair
};
inline constexpr auto shown_bytes = [] {
  std::array<shown_byte, 256> table{};
  for (int tagged = 0; tagged < 256; ++tagged) {
    auto data = data_of(static_cast<uint8_t>(tagged));
    table[tagged] = {
        static_cast<uint8_t>((tagged & line_tag) ? line2_background : line1_background),
        is_control(data), is_control(data) ? caret_char(data) : static_cast<char>(data)};
  }
  return table;
}();

// The same with a step inlined where it is called, so that what it counts stays in the
// caller's registers. It runs before each write that may come, told whether it does: the
// caret of a caret pair is written with no branch on whether the byte is a control character.
template <std::invocable<bool> Step>
inline void show_tagged(uint8_t tagged, Step&& step) {
  const shown_byte& byte = shown_bytes[tagged];
  console::outtext_pair(byte.background, byte.control, caret, byte.shown, step);
}

}  // namespace format
