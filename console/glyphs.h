#pragma once
// The PC screen font: which picture each of the 256 character codes shows.
#include <cstdint>

namespace console {

// Shown where the terminal's character set has no picture for a code.
constexpr char32_t glyph_stand_in = U'?';

// The code point that shows ch as the PC's code page 437 font does (0x7F is the house,
// U+2302). Without UTF-8 only the printable ASCII codes have their own picture; the rest show
// the stand-in.
char32_t pc_glyph(uint8_t ch, bool utf8);

// The code above 0x7F that the PC font shows as cp, or 0 when there is none.
uint8_t pc_code(char32_t cp);

// Whether the character set of the locale (LC_CTYPE from the environment) is UTF-8. The
// first call sets LC_CTYPE from the environment.
bool locale_is_utf8();

}  // namespace console
